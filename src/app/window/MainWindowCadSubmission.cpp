// The configuration of one CAD task from the drawing page: the run's own
// settings while one is under way, else the page's. GUI thread only.
#include "app/window/MainWindow.h"

TaskConfig MainWindow::makeTaskConfig(const QString &inputPath, const QString &outputPath, bool unused) const
{
    Q_UNUSED(unused);
    return m_cadRun->taskConfigFor(cadRunSettings(), inputPath, outputPath);
}
