// The configuration of one CAD task from the drawing page, and its
// submission: task id, deferred DWG staging, AI budget, checkpoint and billing
// bookkeeping, then the scheduler. GUI thread only.
#include "app/window/MainWindow.h"

#include "app/cadrun/CadRunLog.h"

#include "app/cadrun/CadRunRecords.h"
#include "billing/shadow/BillingShadowObserver.h"
#include "cad/dxf/ParseResult.h"
#include "cad/pipeline/Scheduler.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/GlossaryMatcher.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/views/SearchableLanguageComboBox.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QSpinBox>
#include <QUuid>

using CadRunLog::kError;

namespace {


} // namespace

TaskConfig MainWindow::makeTaskConfig(const QString &inputPath, const QString &outputPath, bool unused) const
{
    Q_UNUSED(unused);
    return m_cadRun->taskConfigFor(cadRunSettings(), inputPath, outputPath);
}

QString MainWindow::submitTranslationTask(const TaskConfig &configuration, const QString &displayName, bool batchTask)
{
    return m_cadRun->submitTask(configuration, displayName, batchTask);
}
