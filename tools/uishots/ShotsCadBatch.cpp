// Shots of a CAD folder batch: the task panel while drawings run and wait,
// the page paused for points, the pause box of a batch short of points, and the batch's report.

#include "ShotRegistry.h"
#include "app/CadRunInternals.h"

#include "app/cadbatch/CadBatchProbe.h"
#include "app/cadrun/CadRun.h"
#include "app/cadrun/CadRunRecords.h"
#include "app/window/MainWindow.h"
#include "batch/CadFailureArtifactWriter.h"
#include "batch/OutputNamePolicy.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMessageBox>

namespace {

// Positions matter: batchPage() gives the first five their states by index, report() fails the
// last one, and the length is the batch total in both.
const QStringList kDrawings{QStringLiteral("总平面图.dxf"), QStringLiteral("泵房/泵房详图.dxf"),
                            QStringLiteral("泵房/valve-schedule.dxf"), QStringLiteral("管网/主干管.dxf"),
                            QStringLiteral("管网/支管节点.dxf"), QStringLiteral("说明.dxf")};

// A folder of the drawings above (empty files will do: nothing reads them here).
QString cadBatchShotFolder(const QString &name)
{
    const QString folder = UiShots::userFolder(QStringLiteral("图纸/") + name);
    for (const QString &file : kDrawings) {
        const QString path = QDir(folder).filePath(file);
        // Some drawings sit in subfolders, which must exist before the file can be opened for
        // writing.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile out(path);
        if (out.open(QIODevice::WriteOnly))
            out.write("0\nEOF\n");
    }
    return folder;
}

// The drawing page mid-batch. Paused: the fourth drawing came short of points
// at its preflight and waits for a recharge while the third still runs.
std::unique_ptr<QWidget> batchPage(bool paused)
{
    auto window = std::make_unique<MainWindow>(nullptr, nullptr);
    UiShots::signIn(*window);
    const QString folder = cadBatchShotFolder(QStringLiteral("厂区改造"));
    window->setInputPath(folder);
    TranslationTaskPanel *panel = window->drawingView()->taskPanel();
    CadBatchProbe probe(*window);
    // Five entries for six drawings: the last drawing has no task yet and shows only in the total.
    const QList<int> progress{100, 100, 62, 35, 0};
    const QStringList states{QStringLiteral("Completed"), QStringLiteral("Completed"), QStringLiteral("Running"),
                             QStringLiteral("Running"), QStringLiteral("Pending")};
    QHash<QString, int> running;
    for (int i = 0; i < progress.size(); ++i) {
        // The one argument fills both markers, so each task has its own id: i = 2 gives
        // 5f3a2c2e-0000-4000-8000-000000000002.
        const QString id = QStringLiteral("5f3a%1c2e-0000-4000-8000-00000000000%1").arg(i);
        // Paused, the batch has not got past the fourth drawing, so the fifth gets no task.
        if (paused && i == 4)
            break;
        panel->addTask(id, kDrawings.at(i), i == (paused ? 3 : 2));
        const bool waiting = paused && i == 3;
        const QString stage = i < 2   ? QObject::tr("已输出")
            : i == 2                 ? QObject::tr("正在翻译图纸文字")
            : waiting                ? QObject::tr("余额不足，等待充值")
            : i == 3                 ? QObject::tr("正在识别图纸文字和专业术语")
                                     : QObject::tr("精确计费完成，等待翻译");
        // The waiting drawing overrides its table entries, Running at 35, with Pending at 1. The
        // last argument is 8400 and 9700 for the two finished drawings and -1 for those without a
        // result.
        panel->updateTask(id, waiting ? QStringLiteral("Pending") : states.at(i), waiting ? 1 : progress.at(i), stage,
                          i < 2 ? 8400 + i * 1300 : -1);
        // Must match the rows shown as running: 62 and 35 normally, only 62 when paused, since the
        // fourth drawing is then waiting.
        if (i == 2 || (i == 3 && !paused))
            running.insert(id, progress.at(i));
    }
    panel->appendLog(QStringLiteral("INFO"), QObject::tr("批量任务：待处理 6 个图纸，已跳过 0 个已完成文件"));
    if (paused) {
        panel->appendLog(QStringLiteral("BILLING"), QObject::tr("正在精确核算：%1").arg(kDrawings.at(3)));
        panel->appendLog(QStringLiteral("WARNING"), QObject::tr("余额不足，批量任务已暂停在：%1").arg(kDrawings.at(3)));
        // Set on the run's queue before the window is refreshed below, so the refresh already
        // meets a paused batch.
        CadRunInternals::queue(window->cadRun()).pausedForBalance = true;
    } else {
        panel->appendLog(QStringLiteral("BILLING"), QObject::tr("正在精确核算：%1").arg(kDrawings.at(4)));
        panel->appendLog(QStringLiteral("BILLING"),
                         QObject::tr("%1：精确计费 2 个单位，预计 20 点").arg(kDrawings.at(4)));
    }
    // Six drawings in all, two finished: the two Completed rows above.
    probe.setCounts(int(kDrawings.size()), 2);
    probe.setTaskProgress(running);
    // Comes after the counts and the running tasks' progress, which have to be in place when the
    // window works out its batch progress.
    window->updateBatchProgress();
    window->setCadTranslationRunningUi(true, false);
    return window;
}

std::unique_ptr<QWidget> report()
{
    auto window = std::make_unique<MainWindow>(nullptr, nullptr);
    UiShots::signIn(*window);
    const QString folder = cadBatchShotFolder(QStringLiteral("厂区改造"));
    const QString output = OutputNamePolicy::defaultOutputDirectory(folder, QStringLiteral("zh-Hans"));
    window->setInputPath(folder);
    CadBatchProbe probe(*window);
    // The last drawing is the one that fails; its expected output has the same relative name below
    // the output folder.
    const QString failedInput = QDir(folder).filePath(kDrawings.at(5));
    const QString failedOutput = QDir(output).filePath(kDrawings.at(5));
    CadFailureArtifact note;
    note.inputPath = failedInput;
    note.expectedOutputPath = failedOutput;
    note.artifactPath = CadFailureArtifactWriter::artifactPath(failedInput, failedOutput);
    // Filed the way the run files a drawing that cannot be read.
    const CadRunRecords::PreflightFailure unread =
        CadRunRecords::preflightFailure(QStringLiteral("METER_DXF_PARSE_FAILED"), QStringLiteral("DXF file is empty"));
    note.stage = unread.stage;
    note.code = unread.code;
    note.reason = unread.reason;
    // All six count as processed, the failed one included; the failure is given separately, with
    // one note for the one failed drawing.
    probe.setCounts(int(kDrawings.size()), int(kDrawings.size()));
    probe.setFailed(1, {note});
    probe.setBatchOutput(output);
    probe.setBatchBilling(9, 90, 1410);
    // Puts the start 252,000 ms back, so that the run appears to have taken about 4 minutes 12
    // seconds.
    probe.setRunStarted(QDateTime::currentMSecsSinceEpoch() - 4 * 60 * 1000 - 12 * 1000);
    // Has to come last: the batch is completed with the counts, failures, billing and start time
    // set above.
    probe.completeBatch();
    return window;
}

// Registered during static initialization, so the lambdas put off building any window until the
// tool asks. They also bind the paused flag, as make takes no arguments.
const bool cadBatchRegistered = [] {
    UiShots::add({QStringLiteral("app-cad-batch-running"), [] { return batchPage(false); }});
    UiShots::add({QStringLiteral("app-cad-batch-paused-page"), [] { return batchPage(true); }});
    UiShots::add({QStringLiteral("app-cad-batch-paused"), [] {
                      // The box is made without a parent, so the unique_ptr is its only owner.
                      return std::unique_ptr<QWidget>(MainWindow::makeCadBatchBalancePause(nullptr, 3, 2, 7, 40, 12));
                  }});
    UiShots::add({QStringLiteral("app-cad-batch-report"), report});
    return true;
}();

} // namespace
