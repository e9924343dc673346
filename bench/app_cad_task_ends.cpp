// 1,000 CAD task ends through the main window's handlers: a scheduler that
// runs no task (a worker thread emits its progress and completion signals,
// queued to the GUI thread as the real pool's are), the window's checkpoint
// store in its SQLite file and the offline billing backend settling each
// task. Beside it, in the same run, the checkpoint store's three marks of a
// task ending (markRunning, markOutputCommitted, markBillingResultForTask)
// alone, on a store file of its own. A 1 ms probe timer catches GUI stalls.
// Targets: the handlers' CPU time per task at most 2x the marks alone; the
// worst GUI stall under 50 ms.
// Usage: bench_app_cad_task_ends [TASKS]   (default 1000)

#include "BenchEventLoop.h"
#include "BenchSupport.h"

#include "../tests/app/cadresults/ResultsHarness.h"
#include "../tests/app/cadrun/CadRunProbe.h"

#include "batch/BatchCheckpointStore.h"
#include "billing/control/TranslationBillingController.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdio>

namespace {

// The store's marks of `tasks` task ends, alone; CPU seconds.
double storeMarksAlone(const QString &databasePath, const QString &folder, int tasks)
{
    BatchCheckpointStore store(databasePath);
    QDir().mkpath(folder + QStringLiteral("/in"));
    QDir().mkpath(folder + QStringLiteral("/out"));
    QList<BatchCheckpointPlanFile> plan;
    for (int i = 0; i < tasks; ++i) {
        const QString input = QStringLiteral("%1/in/f%2.dxf").arg(folder).arg(i);
        const QString output = QStringLiteral("%1/out/f%2.dxf").arg(folder).arg(i);
        TestSupport::writeFile(input, "0\nEOF\n");
        TestSupport::writeFile(output, "0\nEOF\n");
        plan.append({input, output, QStringLiteral("f%1.dxf").arg(i)});
    }
    const BatchCheckpointOpenResult opened = store.openOrCreate(
        {QStringLiteral("cad"), QStringLiteral("bench"), folder + QStringLiteral("/in"), folder + QStringLiteral("/out"),
         QStringLiteral("f").repeated(64), QStringLiteral("{}")},
        plan);
    for (int i = 0; i < tasks; ++i) {
        store.recordBillingUsage(opened.batchId, plan[i].inputPath, QStringLiteral("op-%1").arg(i), 1);
        store.markDispatching(opened.batchId, plan[i].inputPath);
        store.bindTask(opened.batchId, plan[i].inputPath, QStringLiteral("task-%1").arg(i));
    }
    const double before = BenchSupport::processCpuSeconds();
    for (int i = 0; i < tasks; ++i) {
        const QString task = QStringLiteral("task-%1").arg(i);
        store.markRunning(task);
        store.markOutputCommitted(task, plan[i].outputPath);
        store.markBillingResultForTask(task, BatchBillingState::Settled, QString());
    }
    return BenchSupport::processCpuSeconds() - before;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    UiTest::isolateEnvironment();
    QApplication app(argc, argv);
    qRegisterMetaType<TaskResult>();
    const int tasks = argc > 1 ? QByteArray(argv[1]).toInt() : 1000;

    TelvoCommerce::FakeCommerceBackend backend;
    backend.setDelayMs(0);
    ResultsHarness h(&backend);
    QString error;
    if (!h.open(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    // Enough points for every task's charge.
    backend.editProfile(QStringLiteral("demo"), [](TelvoCommerce::AccountProfile &profile) {
        profile.balancePoints = 100000000;
    });
    QStringList names;
    for (int i = 0; i < tasks; ++i)
        names << QStringLiteral("d%1.dxf").arg(i, 5, 10, QLatin1Char('0'));
    h.openRun(names);
    CadRunProbe probe(*h.window);
    probe.setBatchPlanned(tasks);
    QStringList ids;
    QList<TaskResult> results;
    for (const QString &name : std::as_const(names)) {
        ResultsHarness::Task spec;
        spec.batch = true;
        spec.units = 1;
        ids << h.book(name, spec);
        results << h.completedResult(ids.last());
    }

    if (qEnvironmentVariableIsSet("BENCH_HIDDEN"))
        h.window->hide();
    if (qEnvironmentVariableIsSet("BENCH_MAX"))
        h.window->showMaximized();
    const double storeSeconds = storeMarksAlone(h.dir.filePath(QStringLiteral("alone.sqlite")),
                                                h.dir.filePath(QStringLiteral("alone")), tasks);

    // The shown window's first frame (its shadow's one blur among it) is part
    // of showing the window, not of a task's end: painted before the span.
    if (h.window->isVisible()) {
        if (!QTest::qWaitForWindowExposed(h.window.get()))
            std::fprintf(stderr, "the window was not exposed\n");
        h.window->repaint();
        QCoreApplication::processEvents();
    }

    // The pool's side: each task reports progress, then its result.
    QThread worker;
    QObject emitter;
    emitter.moveToThread(&worker);
    worker.start();
    QElapsedTimer timer;
    BenchSupport::StallProbe stalls;
    const double cpuBefore = BenchSupport::processCpuSeconds();
    timer.start();
    stalls.start();
    // The next task ends once the window has taken the last one's settlement:
    // tasks of a pool end seconds apart, not in one burst.
    QSemaphore taken;
    std::atomic<int> stuck{-1};
    QObject::connect(h.window->findChild<TelvoApp::TranslationBillingController *>(),
                     &TelvoApp::TranslationBillingController::taskSettlementFinished, h.window.get(),
                     [&taken] { taken.release(); });
    QMetaObject::invokeMethod(&emitter, [&] {
        for (int i = 0; i < tasks; ++i) {
            Q_EMIT h.scheduler.taskProgress(ids[i], 50, QStringLiteral("翻译中"));
            Q_EMIT h.scheduler.taskCompleted(ids[i], results[i]);
            if (!taken.tryAcquire(1, 30000)) {
                stuck = i;
                return;
            }
        }
    });
    // The batch report empties the batch's counters: the run's end is when no task is left.
    const bool ended = QTest::qWaitFor(
        [&] { return (probe.runningTasks().isEmpty() && probe.batchTasks().isEmpty()) || stuck >= 0; }, 3600000);
    const double wallSeconds = timer.nsecsElapsed() / 1e9;
    stalls.stop();
    const double windowSeconds = BenchSupport::processCpuSeconds() - cpuBefore;
    worker.quit();
    worker.wait();
    if (stuck >= 0)
        std::fprintf(stderr, "task %d was not settled; its row: %s %s\n", stuck.load(), qPrintable(h.rowState(ids[stuck])),
                     qPrintable(h.rowStage(ids[stuck])));
    if (!ended || stuck >= 0) {
        std::fprintf(stderr, "%lld of %d tasks still settling, %lld running\n", qint64(probe.settlingTasks().size()),
                     tasks, qint64(probe.runningTasks().size()));
        return 1;
    }
    int settled = 0;
    for (const BatchCheckpointFile &file : h.window->checkpoints().files(h.batchId))
        settled += file.billingState == BatchBillingState::Settled ? 1 : 0;

    const double perTask = windowSeconds / tasks * 1e3;
    const double perTaskAlone = storeSeconds / tasks * 1e3;
    std::printf("tasks %d ended in %.3f s wall, %d settled in the checkpoint\n", tasks, wallSeconds, settled);
    std::printf("store marks alone: %.3f ms CPU per task\n", perTaskAlone);
    std::printf("window handlers: %.3f ms CPU per task (emitting thread included) = %.2fx the marks alone "
                "(target at most 2.00x)\n",
                perTask, perTask / perTaskAlone);
    std::printf("worst GUI stall %.1f ms (target under 50 ms)\n", stalls.worstNs() / 1e6);
    return 0;
}
