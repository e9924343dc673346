// 100,000 task-log lines through TranslationTaskPanel::appendLog with an
// account scope set, beside a plain loop that opens, appends and closes the
// same log file per line (the floor the file rule sets). Target: at most 2x
// the loop, and resident memory flat once the pane holds its last lines.

#include "BenchSupport.h"

#include "ui/views/TranslationTaskPanel.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextEdit>

#include <cstdio>

int main(int argc, char **argv)
{
    QTemporaryDir scratch;
    qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.path()));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int lines = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;

    TranslationTaskPanel panel;
    panel.setAccountScope(QStringLiteral("bench-account"));
    const QString text = QStringLiteral("drawing-%1.dxf: translated 42 texts <ok> R&D");

    // The floor: the same lines, each opened, appended and closed.
    const QString floorPath = scratch.filePath(QStringLiteral("floor.log"));
    // CPU seconds: on a shared machine waiting for a core does not count.
    double start = BenchSupport::processCpuSeconds();
    for (int i = 0; i < lines; ++i) {
        QFile file(floorPath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
            return 1;
        const QString line = QStringLiteral("[%1] [INFO] [USER] %2\n")
                                 .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                                      text.arg(i));
        file.write(line.toUtf8());
    }
    const double floorSeconds = BenchSupport::processCpuSeconds() - start;

    long rssAtFull = 0;
    start = BenchSupport::processCpuSeconds();
    for (int i = 0; i < lines; ++i) {
        panel.appendLog(QStringLiteral("INFO"), text.arg(i));
        if (i + 1 == 2 * TranslationTaskPanel::MaximumPaneLines)
            rssAtFull = BenchSupport::statusKiB("VmRSS");
    }
    const double panelSeconds = BenchSupport::processCpuSeconds() - start;
    const long rssAtEnd = BenchSupport::statusKiB("VmRSS");

    std::printf("appendLog x %d: %.3f CPU s; open-append-close loop: %.3f CPU s; ratio %.2f (target <= 2.00)\n", lines,
                panelSeconds, floorSeconds, panelSeconds / floorSeconds);
    std::printf("resident memory: %ld KiB once the pane is full, %ld KiB at the end (target: flat)\n", rssAtFull,
                rssAtEnd);
    std::printf("pane lines kept: %d; file bytes: %lld\n", panel.logEdit()->document()->blockCount(),
                QFileInfo(panel.logFilePath()).size());
    return 0;
}
