// The edges of a CAD task's end on the real window: refused settlements, a
// checkpoint that cannot take the output, a file that cannot be marked
// running, deferred DWG outputs, recovered settlements and the row texts.
#include "ResultsHarness.h"
#include "ResultsTests.h"

#include "../cadrun/CadRunProbe.h"

#include "app/cadrun/CadRunRecords.h"
#include "billing/control/TranslationBillingController.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"
#include "ui/views/TranslationCompletionDialog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

namespace {

// Settle calls the backend has seen.
int settleCalls(TelvoCommerce::FakeCommerceBackend &backend)
{
    return backend.callCount(QStringLiteral("billing-settle"));
}

} // namespace

// Each test has a harness of its own and emits the scheduler's signals itself. The window handles
// them before the emit returns, so many checks follow directly; waits are used where an answer
// comes through the backend or the event loop.
class TaskEdgesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The controller refuses to settle a second task of an operation whose
    // settlement is under way: the task fails, its output stays.
    void settlementRefused_data()
    {
        // Both ways of running are tried because they report differently: a single task ends in
        // the completion report, a batch task in the batch's messages and counters.
        QTest::addColumn<bool>("batch");
        QTest::newRow("single") << false;
        QTest::newRow("batch") << true;
    }

    void settlementRefused()
    {
        QFETCH(bool, batch);
        TelvoCommerce::FakeCommerceBackend backend;
        backend.setDelayMs(0);
        ResultsHarness h(&backend);
        OPEN_RESULTS(h);
        // Raised only after open(), because the sign-in needs quick answers. Ten minutes outlasts
        // the test, so the first settlement cannot finish in between.
        backend.setDelayMs(600000); // the first settlement stays under way
        CadRunProbe probe(*h.window);
        // Both files are listed up front. Otherwise book() would open a new run for the second one
        // and make that the active batch.
        h.openRun({QStringLiteral("first.dxf"), QStringLiteral("second.dxf")});
        ResultsHarness::Task task;
        task.batch = batch;
        task.units = 2;
        // The shared id causes the clash: without it each task would get an operation of its own
        // and the second settlement would be accepted.
        task.operationId = QStringLiteral("op-shared");
        const QString first = h.book(QStringLiteral("first.dxf"), task);
        const QString second = h.book(QStringLiteral("second.dxf"), task);
        Q_EMIT h.scheduler.taskCompleted(first, h.completedResult(first));
        // Without the first task still settling there would be nothing to refuse, so this is
        // checked before the second one ends.
        QVERIFY(probe.settlingTasks().contains(first));

        const TaskResult result = h.completedResult(second);
        Q_EMIT h.scheduler.taskCompleted(second, result);
        QCOMPARE(h.rowState(second), QStringLiteral("失败"));
        QCOMPARE(h.rowStage(second), QStringLiteral("计费结算失败"));
        // The bar stays short of 100: the output is written, but the task did not end well.
        QCOMPARE(h.rowProgress(second), 96);
        const QString refusal = QStringLiteral("该翻译任务正在结算");
        QVERIFY2(h.userLog().contains(refusal), qPrintable(h.userLog()));
        QVERIFY(QFileInfo(result.write.outputPath).size() > 0);
        QVERIFY(!probe.settlingTasks().contains(second));
        QVERIFY(!probe.runningTasks().contains(second));
        QVERIFY(!probe.checkpointTasks().contains(second));
        // The output is committed before the settlement is asked for, so the refusal fails the row
        // but leaves the file's work state as committed.
        QCOMPARE(h.checkpointFile(second).workState, BatchWorkState::OutputCommitted);
        if (batch) {
            // The batch keeps the controller's refusal as its message and counts one failure. The
            // pages are not listed as billed, since no settlement was accepted for them.
            QCOMPARE(probe.batchMessages(), QStringList{refusal});
            QVERIFY(!probe.billedPages().contains(second));
            QCOMPARE(probe.batchFailed(), 1);
        } else {
            // The report belongs to the second task although the first is still open, and the
            // refusal is its only hint.
            const TranslationCompletionReport report = h.window->completionOverlay()->report();
            QCOMPARE(report.runId, second);
            QCOMPARE(report.tone, TranslationCompletionReport::Failed);
            QCOMPARE(report.hints, QStringList{refusal});
        }
        QVERIFY(h.window->isCadRunActive()); // the first one still settles
    }

    // The checkpoint no longer holds the task's file: the output stays on
    // disk unbilled, the task fails with the store's message.
    void checkpointCommitFails_data()
    {
        QTest::addColumn<bool>("batch");
        QTest::newRow("single") << false;
        QTest::newRow("batch") << true;
    }

    void checkpointCommitFails()
    {
        QFETCH(bool, batch);
        TelvoCommerce::FakeCommerceBackend backend;
        backend.setDelayMs(0);
        ResultsHarness h(&backend);
        OPEN_RESULTS(h);
        CadRunProbe probe(*h.window);
        ResultsHarness::Task spec;
        spec.batch = batch;
        spec.units = 3;
        const QString task = h.book(QStringLiteral("lost.dxf"), spec);
        // Gives the later reservedTotal() check something to show: the 30 must be back to 0
        // although the task failed. A single task reserves nothing, so there the total is 0
        // anyway.
        if (batch)
            probe.reserve(task, 30);
        // Another hand takes the file's row from the task.
        QVERIFY(h.window->checkpoints().markFileFailed(h.batchId, h.input(task), QStringLiteral("taken")));
        // Taken after sign-in and booking, so only calls made by the task's end can change it.
        const int settlesBefore = settleCalls(backend);

        const TaskResult result = h.completedResult(task);
        Q_EMIT h.scheduler.taskCompleted(task, result);
        QCOMPARE(h.rowState(task), QStringLiteral("失败"));
        QCOMPARE(h.rowStage(task), QStringLiteral("断点提交失败"));
        QCOMPARE(h.rowProgress(task), 96);
        QVERIFY(QFileInfo(result.write.outputPath).size() > 0);
        // The registration is dropped with the failure, so nothing is left under this id that
        // could be settled later.
        QVERIFY(!billingOf(*h.window)->hasRegisteredTask(task));
        // Lets the event loop run, so that a settle call queued by the completion would reach the
        // backend before the count is compared.
        QTest::qWait(50);
        QCOMPARE(settleCalls(backend), settlesBefore);
        // The store's wording is not fixed here: the test takes the single message and looks for
        // the same text in the user log. Single tasks leave their message in this list too.
        QCOMPARE(probe.batchMessages().size(), 1);
        QVERIFY(h.userLog().contains(probe.batchMessages().first()));
        QCOMPARE(probe.reservedTotal(), 0);
        QVERIFY(probe.runningTasks().isEmpty());
        QVERIFY(probe.taskConfigs().isEmpty());
        // Only a batch task counts as a batch failure; a single one leaves the counter at 0.
        QCOMPARE(probe.batchFailed(), batch ? 1 : 0);
        QCOMPARE(h.window->isCadRunActive(), false);
    }

    // A file that cannot be marked RUNNING is tried again at the next
    // progress, with a log line each time, and the task goes on.
    void markRunningIsRetried()
    {
        ResultsHarness h;
        OPEN_RESULTS(h);
        ResultsHarness::Task spec;
        // The checkpoint file exists but has no task bound to it, so marking it as running by task
        // id finds nothing to mark.
        spec.bound = false;
        const QString task = h.book(QStringLiteral("late.dxf"), spec);
        const QString before = h.userLog();
        Q_EMIT h.scheduler.taskProgress(task, 10, QStringLiteral("解析"));
        Q_EMIT h.scheduler.taskProgress(task, 20, QStringLiteral("翻译"));
        // Cutting off the text that was there before leaves only the new lines: two progress
        // signals, two failed attempts, two lines.
        const QStringList errors = h.userLog().mid(before.size()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(errors.size(), 2);
        // The row follows the progress even while the checkpoint cannot, so the user sees the task
        // at 20.
        QCOMPARE(h.rowState(task), QStringLiteral("进行中"));
        QCOMPARE(h.rowProgress(task), 20);

        // From here the file can be found by task id. The signal at 30 marks it without a log
        // line, and the one at 40 must leave the log alone as well.
        h.bind(task);
        const QString bound = h.userLog();
        Q_EMIT h.scheduler.taskProgress(task, 30, QStringLiteral("翻译"));
        QCOMPARE(h.checkpointFile(task).workState, BatchWorkState::Running);
        QCOMPARE(h.userLog(), bound);
        Q_EMIT h.scheduler.taskProgress(task, 40, QStringLiteral("翻译"));
        QCOMPARE(h.userLog(), bound); // marked once
    }

    // The numbers are cast to TaskStatus as they are. The last two, 6 and -1, have no text of
    // their own and must read as unknown rather than as a neighbouring state.
    void rowStates_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("state");
        QTest::newRow("0") << 0 << QStringLiteral("等待中");
        QTest::newRow("1") << 1 << QStringLiteral("进行中");
        QTest::newRow("2") << 2 << QStringLiteral("已暂停");
        QTest::newRow("3") << 3 << QStringLiteral("已完成");
        QTest::newRow("4") << 4 << QStringLiteral("失败");
        QTest::newRow("5") << 5 << QStringLiteral("已取消");
        QTest::newRow("6") << 6 << QStringLiteral("未知");
        QTest::newRow("-1") << -1 << QStringLiteral("未知");
    }

    void rowStates()
    {
        QFETCH(int, status);
        QFETCH(QString, state);
        ResultsHarness h;
        OPEN_RESULTS(h);
        const QString task = h.book(QStringLiteral("row.dxf"), {});
        // Set on the window directly, so that values no scheduler signal here carries can be tried
        // too.
        h.window->updateTaskStatus(task, TaskStatus(status), 50, QStringLiteral("阶段"), -1);
        QCOMPARE(h.rowState(task), state);
    }

    // Ending a task the batch does not hold counts nothing.
    void unknownBatchTaskCountsNothing()
    {
        ResultsHarness h;
        OPEN_RESULTS(h);
        CadRunProbe probe(*h.window);
        ResultsHarness::Task spec;
        spec.batch = true;
        const QString task = h.book(QStringLiteral("held.dxf"), spec);
        // Failed and cancelled each have a counter besides the one for ended tasks, so both are
        // tried. The id has to be checked before any of the three is raised.
        h.window->cadRun().finishBatchTask(QStringLiteral("not-a-batch-task"), TaskStatus::Failed);
        h.window->cadRun().finishBatchTask(QStringLiteral("not-a-batch-task"), TaskStatus::Cancelled);
        QCOMPARE(probe.batchEnded(), 0);
        QCOMPARE(probe.batchFailed(), 0);
        QCOMPARE(probe.batchCancelled(), 0);
        // The task the batch does hold must not be removed in place of the unknown one.
        QVERIFY(probe.batchTasks().contains(task));
    }

    // A translated task waiting for its DWG output keeps only the counts
    // of its results, and gives up its translation slot.
    void deferredDwgTaskWaits()
    {
        ResultsHarness h;
        OPEN_RESULTS(h);
        CadRunProbe probe(*h.window);
        ResultsHarness::Task spec;
        spec.batch = true;
        spec.deferredDwg = true;
        const QString task = h.book(QStringLiteral("pump.dxf"), spec);
        // Read from the configuration because output() would give the DWG path, and the translated
        // drawing is still a DXF at this point.
        const QString staged = probe.taskConfigs().value(task).deferredDxfPath;
        TaskResult result = h.completedResult(task, staged);
        // The repeated text is what makes the two counts differ. By letters alone, the total is 8
        // + 8 + 5 = 21 and the unique count 8 + 5 = 13; with three different texts they would be
        // equal.
        for (const QString &text : {QStringLiteral("Pump room"), QStringLiteral("Pump room"), QStringLiteral("Valve")}) {
            TranslationResult item;
            item.sourceText = text;
            item.success = true;
            result.results.append(item);
        }
        Q_EMIT h.scheduler.taskCompleted(task, result);
        const TaskResult kept = probe.deferredResults().value(task);
        // The list is emptied to keep a waiting task small, so both counts have to be taken from
        // it first.
        QVERIFY(kept.results.isEmpty());
        QVERIFY(kept.naturalLanguageCharacters > kept.uniqueNaturalLanguageCharacters);
        QVERIFY(kept.uniqueNaturalLanguageCharacters > 0);
        QCOMPARE(probe.deferredOrder(), QStringList{task});
        // Parked tasks are held apart from the batch's active ones; this move is what frees the
        // slot for another translation.
        QVERIFY(probe.parkedBatchTasks().contains(task));
        QVERIFY(!probe.batchTasks().contains(task));
        QVERIFY(!probe.runningTasks().contains(task));
        QCOMPARE(probe.batchProgress().value(task), 96);
        QCOMPARE(h.rowStage(task), QStringLiteral("已翻译，等待生成 DWG 输出"));
        // The DWG output is still to be made from this file, so it has to outlive the end of the
        // translation.
        QVERIFY(QFile::exists(staged));
    }

    // Completed while the run stops: the staged DXF goes and the task
    // counts as cancelled.
    void deferredDwgTaskWhileStopping_data()
    {
        QTest::addColumn<bool>("batch");
        QTest::newRow("single") << false;
        QTest::newRow("batch") << true;
    }

    void deferredDwgTaskWhileStopping()
    {
        QFETCH(bool, batch);
        ResultsHarness h;
        OPEN_RESULTS(h);
        CadRunProbe probe(*h.window);
        // One run for both files, so the two bookings share the active batch and the stop covers
        // both.
        h.openRun({QStringLiteral("stopping.dxf"), QStringLiteral("other.dxf")});
        ResultsHarness::Task spec;
        spec.batch = batch;
        spec.deferredDwg = true;
        const QString task = h.book(QStringLiteral("stopping.dxf"), spec);
        ResultsHarness::Task plain;
        plain.batch = batch;
        const QString other = h.book(QStringLiteral("other.dxf"), plain); // keeps the run going
        const QString staged = probe.taskConfigs().value(task).deferredDxfPath;
        // Set before the completion arrives: the scheduler reports success, but the stop decides
        // how the task ends.
        probe.setStopRequested();
        Q_EMIT h.scheduler.taskCompleted(task, h.completedResult(task, staged));
        // No DWG will be made from the staged DXF any more, so it is removed and no deferred
        // result is kept for it.
        QVERIFY(!QFile::exists(staged));
        QVERIFY(probe.deferredResults().isEmpty());
        QCOMPARE(h.rowState(task), QStringLiteral("已取消"));
        QCOMPARE(h.checkpointFile(task).workState, BatchWorkState::Cancelled);
        if (batch) {
            // A cancelled task counts as ended as well, so both counters show 1 while the other
            // task still runs.
            QCOMPARE(probe.batchCancelled(), 1);
            QCOMPARE(probe.batchEnded(), 1);
        } else {
            QCOMPARE(h.window->completionOverlay()->report().runId, task);
            QCOMPARE(h.window->completionOverlay()->report().tone, TranslationCompletionReport::Cancelled);
        }
        // The stop request has to last until the final task has ended. Cleared earlier, the other
        // task would end as if no stop had been asked for; its cancellation then ends the run and
        // resets the request.
        QVERIFY(h.window->isCadStopRequested());
        Q_EMIT h.scheduler.taskCancelled(other);
        QVERIFY(!h.window->isCadRunActive());
        QVERIFY(!h.window->isCadStopRequested());
    }

    // Two recovered settlements through the real controller: the rejected
    // one is stored REJECTED with its reason, the other SETTLED, and the
    // run goes on once, after the second answer.
    void recoveredSettlements()
    {
        TelvoCommerce::FakeCommerceBackend backend;
        backend.setDelayMs(0);
        ResultsHarness h(&backend);
        OPEN_RESULTS(h);
        // The third file gets no usage and no output. It is passed along with the others to show
        // that it neither settles nor holds up the run.
        h.openRun({QStringLiteral("r1.dxf"), QStringLiteral("r2.dxf"), QStringLiteral("r3.dxf")});
        BatchCheckpointStore &store = h.window->checkpoints();
        QList<BatchCheckpointFile> files = store.files(h.batchId);
        QCOMPARE(files.size(), 3);
        // Takes two files step by step to a committed output with 2 units unpaid. Their task ids,
        // stored-0 and stored-1, were never booked in this window, so only the checkpoint store
        // knows them.
        for (int i = 0; i < 2; ++i) {
            const BatchCheckpointFile &file = files.at(i);
            const QString task = QStringLiteral("stored-%1").arg(i);
            QVERIFY(store.recordBillingUsage(h.batchId, file.inputPath, QStringLiteral("op-stored-%1").arg(i), 2));
            store.markDispatching(h.batchId, file.inputPath);
            store.bindTask(h.batchId, file.inputPath, task);
            store.markRunning(task);
            TestSupport::writeFile(file.outputPath, "0\nEOF\n");
            QVERIFY(store.markOutputCommitted(task, file.outputPath));
        }
        // Read again because the first list is a copy from before the loop and shows neither the
        // usage nor the committed outputs.
        files = store.files(h.batchId);
        // Applies to the next settle call only, so the first file is refused and the second goes
        // through; the expectations below rely on that order.
        backend.failNext(QStringLiteral("billing-settle"), QStringLiteral("拒绝"), false, false);
        int continued = 0;
        QVERIFY(h.window->cadRun().settleRecoveredUsage(files, [&] { ++continued; }));
        // Reads the store at each call, so the wait below sees the answers as they are written.
        auto stateOf = [&](int i) { return store.files(h.batchId).at(i); };
        QTRY_VERIFY_WITH_TIMEOUT(stateOf(0).billingState != BatchBillingState::Pending
                                     && stateOf(1).billingState != BatchBillingState::Pending,
                                 TestSupport::kEventWaitMs);
        QCOMPARE(stateOf(0).billingState, BatchBillingState::Rejected);
        // The stored reason is the window's own sentence, not the text the backend gave with its
        // refusal.
        QCOMPARE(stateOf(0).lastError, QStringLiteral("后台拒绝恢复计费记录"));
        QCOMPARE(stateOf(1).billingState, BatchBillingState::Settled);
        QCOMPARE(stateOf(1).lastError, QString());
        QCOMPARE(CadRunProbe(*h.window).pendingRecoveredSettlements(), 0);
        // The callback may come a little after the second answer is stored, hence the wait. The 20
        // ms that follow give a second call time to show, which a check at the first 1 would miss.
        QTRY_COMPARE(continued, 1);
        QTest::qWait(20);
        QCOMPARE(continued, 1);
    }

    // The scheduler's log lines name the task by its row's file, an unknown
    // one by its id's first 8 characters; shadow measurements are logged
    // only for a task with a row.
    void logLines()
    {
        ResultsHarness h;
        OPEN_RESULTS(h);
        const QString task = h.book(QStringLiteral("logged.dxf"), {});
        Q_EMIT h.scheduler.logMessage(task, QStringLiteral("INFO"), QStringLiteral("已解析 12 个文字"));
        // This id was never booked, so there is no row to take a file name from; its first 8
        // characters, 01234567, stand in the brackets instead.
        Q_EMIT h.scheduler.logMessage(QStringLiteral("0123456789abcdef"), QStringLiteral("INFO"), QStringLiteral("孤立"));
        QVERIFY(h.userLog().contains(QStringLiteral("[logged.dxf] 已解析 12 个文字")));
        QVERIFY(h.userLog().contains(QStringLiteral("[01234567] 孤立")));

        // The four numbers all differ, so two values swapped in the log line would show.
        TelvoApp::BillingUsageMeasurement measurement;
        measurement.ok = true;
        measurement.billableUnits = 3;
        measurement.normalizedRequestUnits = 4;
        measurement.billableCharacters = 1800;
        measurement.billableContainers = 2;
        measurement.algorithmVersion = QStringLiteral("meter-v2");
        // Adds the closing sentence about the converted snapshot to the line expected below.
        measurement.convertedCadSnapshotUsed = true;
        h.window->logShadowMeasurement(task, measurement);
        // Shadow metering is support detail: the diagnostic log only.
        QVERIFY(!h.userLog().contains(QLatin1String("meter-v2")));
        QVERIFY2(h.diagnosticLog().contains(QStringLiteral(
                     "Task %1: cad / meter-v2 measured 3 raw unit(s), 4 normalized request unit(s), 1800 billable "
                     "character(s), 2 container(s). Observation only; no points were deducted. Measured from the "
                     "pipeline's converted CAD snapshot.")
                                          .arg(task.left(8))),
                 qPrintable(h.diagnosticLog()));
        // Neither a measurement nor a failure for an id without a row may add to the user log.
        const QString before = h.userLog();
        h.window->logShadowMeasurement(QStringLiteral("no-row"), measurement);
        h.window->logShadowFailure(QStringLiteral("no-row"), QStringLiteral("E1"), QStringLiteral("x"));
        QCOMPARE(h.userLog(), before);
        // With a row, the failure reaches the diagnostic log with its code and message, and the
        // user log still shows nothing of it.
        h.window->logShadowFailure(task, QStringLiteral("MEASURE_FAILED"), QStringLiteral("unreadable"));
        QVERIFY(!h.userLog().contains(QLatin1String("MEASURE_FAILED")));
        QVERIFY(h.diagnosticLog().contains(QStringLiteral("Task %1 measurement failed [MEASURE_FAILED]: unreadable; "
                                                    "translation was not blocked and no billing request was sent.")
                                         .arg(task.left(8))));
    }

    // An answer for a task that neither settles nor recovers is ignored.
    void strayAnswerChangesNothing()
    {
        ResultsHarness h;
        OPEN_RESULTS(h);
        CadRunProbe probe(*h.window);
        const QString task = h.book(QStringLiteral("stray.dxf"), {});
        const QString row = h.rowState(task);
        TelvoCommerce::BillingSettlement settlement;
        // A status other than the default, so the answer would leave a trace if the window took
        // it.
        settlement.status = 4;
        // Emitted on the real controller, so the window receives it like a true answer. The first
        // id is a running task that has not begun to settle; the second belongs to no task at all.
        Q_EMIT billingOf(*h.window)->taskSettlementFinished(task, settlement);
        Q_EMIT billingOf(*h.window)->taskSettlementFinished(QStringLiteral("cad-checkpoint-none"), settlement);
        QCOMPARE(h.rowState(task), row);
        QCOMPARE(h.checkpointFile(task).billingState, BatchBillingState::None);
        // The task goes on running: a stray answer must not end it or leave a settlement entry
        // behind.
        QVERIFY(probe.runningTasks().contains(task));
        QVERIFY(probe.settlements().isEmpty());
    }
};

// The class is known only in this file, so main() receives it as a plain QObject and owns it from
// then on.
std::unique_ptr<QObject> makeTaskEdgesTest()
{
    return std::make_unique<TaskEdgesTest>();
}

#include "tst_TaskEdges.moc"
