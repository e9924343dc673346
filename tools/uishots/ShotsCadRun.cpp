// Shots of the drawing page's CAD run: the preflight rows of the task panel,
// the two estimate questions and the resume button of a stored folder run.

#include "ShotRegistry.h"

#include "app/cadrun/CadRunProbe.h"
#include "app/cadrun/CadRunRecords.h"
#include "app/window/MainWindow.h"
#include "batch/OutputNamePolicy.h"

#include <QDir>
#include <QFile>
#include <QMessageBox>

namespace {

// A folder of three drawings (empty files will do: nothing reads them here).
QString cadRunShotFolder(const QString &name)
{
    const QString folder = UiShots::userFolder(QStringLiteral("图纸/") + name);
    for (const QString &file : {QStringLiteral("总平面图.dxf"), QStringLiteral("泵房详图.dwg"), QStringLiteral("valve-schedule.dxf")}) {
        // Opening for writing truncates, so a second run over the same folder leaves the same
        // contents. The DWG gets the same short text as the DXF files.
        QFile out(QDir(folder).filePath(file));
        if (out.open(QIODevice::WriteOnly))
            out.write("0\nEOF\n");
    }
    return folder;
}

// Reserves a row for each of the three drawings, then moves two of them on: the plan to Running
// and the schedule to Failed. The DWG gets no update, so its row shows the state it was reserved
// in.
std::unique_ptr<QWidget> preflightRows()
{
    auto window = std::make_unique<MainWindow>(nullptr, nullptr);
    UiShots::signIn(*window);
    const QString folder = cadRunShotFolder(QStringLiteral("泵站改造"));
    window->setInputPath(folder);
    const QString plan = QDir(folder).filePath(QStringLiteral("总平面图.dxf"));
    const QString dwg = QDir(folder).filePath(QStringLiteral("泵房详图.dwg"));
    const QString schedule = QDir(folder).filePath(QStringLiteral("valve-schedule.dxf"));
    // The full path is the key that later updates use to find the row; the second argument is the
    // bare file name.
    window->cadRun().reservePreflightTask(plan, QStringLiteral("总平面图.dxf"), true);
    window->cadRun().reservePreflightTask(dwg, QStringLiteral("泵房详图.dwg"), false);
    window->cadRun().reservePreflightTask(schedule, QStringLiteral("valve-schedule.dxf"), false);
    window->cadRun().updatePreflightTask(plan, QStringLiteral("Running"), 2, QObject::tr("正在核验余额与翻译权限"), false);
    window->cadRun().updatePreflightTask(schedule, QStringLiteral("Failed"), 1, QObject::tr("图纸转换或计费核算失败"), false);
    return window;
}

// Stores a folder batch in which one of three drawings is finished, then points the window at that
// folder and batch so that the resume button has something to offer.
std::unique_ptr<QWidget> resumeButton()
{
    auto window = std::make_unique<MainWindow>(nullptr, nullptr);
    UiShots::signIn(*window);
    const QString folder = cadRunShotFolder(QStringLiteral("二期管网"));
    const QString output = OutputNamePolicy::defaultOutputDirectory(folder, QStringLiteral("zh-Hans"));
    QList<BatchCheckpointPlanFile> plan;
    // Sorting by name fixes which file comes first in the plan, and the first one is the file
    // committed below: valve-schedule.dxf, as Latin letters sort before the Chinese names.
    for (const QString &name : QDir(folder).entryList(QDir::Files, QDir::Name))
        plan.append({QDir(folder).filePath(name), QDir(output).filePath(name), name});
    // The fingerprint and the recovery payload come from this same window, so the stored batch
    // describes the settings the window has now.
    BatchCheckpointSpec spec{QStringLiteral("cad"), QStringLiteral("shots-account"), folder, output,
                             window->cadBatchConfigFingerprint(), window->cadRecoveryPayload()};
    BatchCheckpointStore &store = window->checkpoints();
    const BatchCheckpointOpenResult opened = store.openOrCreate(spec, plan);
    const QString committed = plan.first().inputPath;
    // The first file is walked through the stages in order: dispatched, bound to a task id,
    // running, committed. From markRunning() on the store is addressed by task id, so bindTask()
    // has to come before it.
    store.markDispatching(opened.batchId, committed);
    store.bindTask(opened.batchId, committed, QStringLiteral("shot-task"));
    store.markRunning(QStringLiteral("shot-task"));
    QDir().mkpath(output);
    QFile out(plan.first().outputPath);
    if (out.open(QIODevice::WriteOnly))
        out.write("0\nEOF\n");
    // Without this the file would stay open until the function returns, and its buffered text
    // might not be written when the output is marked as committed.
    out.close();
    store.markOutputCommitted(QStringLiteral("shot-task"), plan.first().outputPath);
    window->setInputPath(folder);
    CadRunProbe(*window).setActiveBatch(opened.batchId);
    // Comes last, when both the input path and the active batch id are set.
    window->refreshCadResumeButton();
    return window;
}

const bool cadRunRegistered = [] {
    UiShots::add({QStringLiteral("app-cad-preflight-rows"), preflightRows});
    UiShots::add({QStringLiteral("app-rough-estimate-question"), [] {
                      const qint64 mib = 1048576;
                      // Three drawings of 1 MiB each, 3145728 bytes together. The question has no
                      // parent, so the returned pointer is its sole owner.
                      return std::unique_ptr<QWidget>(MainWindow::makeCadRoughEstimateQuestion(
                          nullptr, CadRunRecords::roughEstimate({mib, mib, mib}, 10, 2000), 500));
                  }});
    UiShots::add({QStringLiteral("app-changed-estimate-question"), [] {
                      return std::unique_ptr<QWidget>(MainWindow::makeCadChangedEstimateQuestion(nullptr, 2, 3, 30));
                  }});
    UiShots::add({QStringLiteral("app-cad-resume-button"), resumeButton});
    return true;
}();

} // namespace
