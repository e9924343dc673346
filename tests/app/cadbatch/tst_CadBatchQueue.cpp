// The folder queue of a CAD run on the real window: the commerce stand-in
// over HTTPS leasing the loopback chat-completions server, a real scheduler
// with the drawing services, the real checkpoint database and sample drawings.
#include "CadBatchProbe.h"
#include "CadRunHarness.h"

#include "app/cadrun/CadRunRecords.h"
#include "billing/control/TranslationAccessController.h"
#include "billing/control/TranslationBillingController.h"
#include "cad/pipeline/Scheduler.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"
#include "ui/views/SearchableLanguageComboBox.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>

namespace {

// A macro because QVERIFY2 returns from the function it stands in: a failed open has to end the
// test slot itself. The inner block confines the error string, while the harness stays alive to
// the end of the slot.
#define OPEN_HARNESS(h)                                                                                            \
    CadRunHarness h;                                                                                               \
    {                                                                                                              \
        QString openError_;                                                                                        \
        QVERIFY2(h.open(&openError_), qPrintable(openError_));                                                     \
    }

// Holds every chat-completions answer until opened, so that submitted tasks
// stay in flight for as long as a test needs.
struct ChatGate
{
    // The handler sleeps in a loop until this is set, so it has to run on another thread than the
    // test that sets it; hence the atomic.
    std::atomic<bool> open{false};

    void install(ChatCompletionsServer &chat)
    {
        // The handler keeps a pointer to the gate. The tests declare the gate before the harness,
        // so it is destroyed after the chat server that may still be calling it.
        chat.setHandler([this](const ChatCompletionsServer::Request &request) {
            while (!open.load())
                QThread::msleep(5);
            return ChatCompletionsServer::pseudoTranslation(request);
        });
    }
};

// A folder of `count` sample drawings named a.dxf, b.dxf, ...
QString makeFolder(CadRunHarness &h, const QString &name, int count)
{
    const QString folder = h.dir.filePath(name);
    // The letter is 'a' plus the index: a count of 3 gives a.dxf, b.dxf and c.dxf. Counts above 26
    // would run past the letters.
    for (int i = 0; i < count; ++i)
        h.copyDrawing(QString(QChar(u'a' + i)) + QStringLiteral(".dxf"), folder);
    return folder;
}

// The real preflight of one drawing, outside any run.
TelvoApp::TranslationBillingController::PreflightResult preflightOf(CadRunHarness &h, const QString &input)
{
    std::optional<TelvoApp::TranslationBillingController::PreflightResult> answer;
    // The answer comes through the callback while qWaitFor below spins the event loop; the
    // optional tells a missing answer from a failed one.
    h.billing()->prepare({input}, TelvoCommerce::BillingScene::Cad,
                         [&](TelvoApp::TranslationBillingController::PreflightResult result) { answer = result; }, {},
                         true);
    // A timeout becomes a failed result with its own code, so callers that check ok stop there
    // instead of reading an empty optional.
    if (!QTest::qWaitFor([&] { return answer.has_value(); }, TestSupport::kEventWaitMs))
        return TelvoApp::TranslationBillingController::PreflightResult::failure(
            QStringLiteral("TEST_TIMEOUT"), QStringLiteral("no preflight answer"), false, false);
    return *answer;
}

// Each submitted task is expected to end in one of three ways, so the sum tells how many are over:
// one completed, one failed and two cancelled make 4.
int endedTasks(const QSignalSpy &completed, const QSignalSpy &failed, const QSignalSpy &cancelled)
{
    return int(completed.count() + failed.count() + cancelled.count());
}

} // namespace

// The slots work at three depths. Some write the run's books through the probe and call one step,
// some feed a single preflight answer by hand, and the last ones start a whole folder and wait for
// its end. Each slot that needs a window opens its own harness, so no run state passes from one
// data row to the next.
class CadBatchQueueTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QSettings takes its place from the organization and application names that main() sets. The
    // value is written and synced before the first window is opened, so windows opened later find
    // it.
    void initTestCase()
    {
        QSettings().setValue(QStringLiteral("translation/odaEducationPromptVersion"), 1);
        QSettings().sync();
    }

    void progress_data()
    {
        QTest::addColumn<int>("planned");
        QTest::addColumn<int>("ended");
        QTest::addColumn<QList<int>>("running");
        QTest::addColumn<int>("expected");
        // 4 × 100 + 50 + 96 is 546, and 546 / 10 drops its fraction to 54.
        QTest::newRow("4 of 10 ended, two at 50 and 96") << 10 << 4 << QList<int>{50, 96} << 54;
        // 100 and -5 lie outside 0..99 and are left out, but the 7 counts: 407 / 10 gives 40. Had
        // the 100 been added, the bar would read 50.
        QTest::newRow("ended and negative entries add nothing") << 10 << 4 << QList<int>{100, -5, 7} << 40;
        // The ended count is capped at the planned 3, so 300 / 3 gives 100 and not 166.
        QTest::newRow("more ended than planned") << 3 << 5 << QList<int>{} << 100;
        // 99 / 4 gives 24: running tasks move the bar before the first one ends.
        QTest::newRow("nothing ended yet") << 4 << 0 << QList<int>{99, 0} << 24;
        // A planned count of zero cannot be divided by, so the bar has to keep the 17 that the
        // test sets beforehand.
        QTest::newRow("nothing planned leaves the bar") << 0 << 2 << QList<int>{50} << 17;
    }

    // The overall bar: min(planned, ended) × 100 plus each running task's
    // 0..99, divided by the planned count.
    void progress()
    {
        QFETCH(int, planned);
        QFETCH(int, ended);
        QFETCH(QList<int>, running);
        QFETCH(int, expected);
        OPEN_HARNESS(h);
        CadBatchProbe probe(*h.window);
        QProgressBar *bar = h.window->drawingView()->taskPanel()->progressBar();
        // A figure the other rows do not expect, so a bar that was not updated is told from one
        // that was computed.
        h.window->drawingView()->taskPanel()->setOverallProgress(17);
        QHash<QString, int> progress;
        for (int i = 0; i < running.size(); ++i)
            progress.insert(QStringLiteral("task-%1").arg(i), running.at(i));
        probe.setCounts(planned, ended);
        probe.setTaskProgress(progress);
        h.window->updateBatchProgress();
        QCOMPARE(bar->value(), expected);
    }

    void settlement_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("released");
        QTest::addColumn<bool>("deferred");
        QTest::addColumn<bool>("rejected");
        QTest::newRow("nothing to charge") << 0 << true << false << false;
        QTest::newRow("settled") << 1 << true << false << false;
        // Status 2 and 3 both keep the points reserved and mark the batch as deferred; status 4
        // keeps them too, but sets the rejected flag instead.
        QTest::newRow("queued for a retry") << 2 << false << true << false;
        QTest::newRow("held until sign-in") << 3 << false << true << false;
        QTest::newRow("rejected") << 4 << false << false << true;
    }

    // A settlement answer releases the task's points only when it is done;
    // the batch totals take the pages, the charge, the balance and the flags.
    void settlement()
    {
        QFETCH(int, status);
        QFETCH(bool, released);
        QFETCH(bool, deferred);
        QFETCH(bool, rejected);
        OPEN_HARNESS(h);
        CadBatchProbe probe(*h.window);
        // The two reservations make 35. Releasing t1 leaves the 5 of t2, which shows that only the
        // settled task's points are given back.
        probe.reserve(QStringLiteral("t1"), 30);
        probe.reserve(QStringLiteral("t2"), 5);
        TelvoCommerce::BillingSettlement answer;
        answer.status = status;
        answer.chargedPower = status == 1 ? 30 : 0;
        // The figure is filled in for every status, but the flag below is set for status 1 alone.
        // In the other rows the run must go by the flag and leave its balance unknown, read here
        // as -1.
        answer.remainingBalance = 470;
        answer.hasRemainingBalance = status == 1;
        h.window->cadRun().settleReservation(QStringLiteral("t1"), answer);
        // An id without a reservation must not change the total: it stays 5 or 35 after this
        // second call.
        h.window->cadRun().settleReservation(QStringLiteral("unknown"), answer);
        QCOMPARE(probe.reservedTotal(), released ? 5 : 35);
        QCOMPARE(probe.reserved().contains(QStringLiteral("t1")), !released);
        QCOMPARE(probe.knownBalance(), status == 1 ? 470 : -1);

        // accumulateBilling takes pages and settlement from the task's own entries, so they are
        // registered first. The id that was never registered adds nothing, and the pages stay at
        // 3.
        probe.setTaskBilling(QStringLiteral("t1"), 3, answer);
        h.window->cadRun().accumulateBilling(QStringLiteral("t1"));
        h.window->cadRun().accumulateBilling(QStringLiteral("never-registered"));
        QCOMPARE(probe.billedPages(), 3);
        QCOMPARE(probe.chargedPoints(), status == 1 ? 30 : 0);
        QCOMPARE(probe.batchBalance(), status == 1 ? 470 : -1);
        QCOMPARE(probe.billingDeferred(), deferred);
        QCOMPARE(probe.billingRejected(), rejected);
    }

    // More released than reserved never takes the total below 0.
    void reservationTotalStaysAtZero()
    {
        OPEN_HARNESS(h);
        CadBatchProbe probe(*h.window);
        // 40 and -60 make a total of -20. Releasing the 40 of t1 would bring it to -60, and the
        // expected 0 shows the lower bound at work.
        probe.reserve(QStringLiteral("t1"), 40);
        probe.reserve(QStringLiteral("t2"), -60); // a total already out of step
        TelvoCommerce::BillingSettlement settled;
        settled.status = 1;
        h.window->cadRun().settleReservation(QStringLiteral("t1"), settled);
        QCOMPARE(probe.reservedTotal(), 0);
    }

    void waitsOnlyForLiveReservations_data()
    {
        QTest::addColumn<bool>("taskRuns");
        QTest::addColumn<bool>("balanceKnown");
        QTest::addColumn<bool>("preflightStarts");
        // The only row that waits: the running task may still change what can be spent, and there
        // is no balance to reckon with.
        QTest::newRow("reserving task runs, no balance") << true << false << false;
        QTest::newRow("reserving task runs, balance known") << true << true << true;
        QTest::newRow("reserving task ended with a deferred settlement") << false << false << true;
    }

    // Without a known balance the next preflight waits for the points of a
    // task that still runs, but not for those of a task whose settlement was
    // deferred after it ended: that wait would never end.
    void waitsOnlyForLiveReservations()
    {
        QFETCH(bool, taskRuns);
        QFETCH(bool, balanceKnown);
        QFETCH(bool, preflightStarts);
        OPEN_HARNESS(h);
        CadBatchProbe probe(*h.window);
        const QString input = QFileInfo(h.copyDrawing(QStringLiteral("next.dxf"))).absoluteFilePath();
        probe.setRunActive(true);
        probe.queue({{input, h.dir.filePath(QStringLiteral("next-out.dxf")), QStringLiteral("next.dxf")}});
        probe.reserve(QStringLiteral("earlier"), 20);
        // Membership in the running set is all that separates a live reservation from one left
        // behind by an ended task; the reserved 20 points are the same in both cases.
        if (taskRuns)
            probe.addRunningTask(QStringLiteral("earlier"));
        probe.setKnownBalance(balanceKnown ? 500 : -1);
        probe.moveQueue();
        QCOMPARE(probe.preflightActive(), preflightStarts);
        // A preflight that starts takes its drawing off the queue, so one queued file becomes
        // none. A queue that waits leaves it in place for the next step.
        QCOMPARE(probe.queued(), preflightStarts ? 0 : 1);
        // Let a started preflight answer before the window goes.
        QTRY_VERIFY_WITH_TIMEOUT(!h.billing()->isPreparing(), TestSupport::kEventWaitMs);
    }

    void taskLimit_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("converting");
        QTest::addColumn<int>("limit");
        QTest::newRow("mode 1") << 1 << false << 1;
        QTest::newRow("mode 3") << 3 << false << 3;
        // The converting flag lowers the limit: the mode asks for 4 tasks, and 2 are allowed.
        QTest::newRow("mode 4 while drawings convert") << 4 << true << 2;
    }

    // Tasks held in flight by the chat server: the queue submits up to the
    // limit, then keeps the next approved drawing waiting.
    void taskLimit()
    {
        QFETCH(int, mode);
        QFETCH(bool, converting);
        QFETCH(int, limit);
        ChatGate gate;
        OPEN_HARNESS(h);
        // Declared after the harness, so it runs before the harness is torn down. When a check
        // fails and returns early, the gate still opens and no chat handler is left sleeping.
        const auto openGate = qScopeGuard([&] { gate.open = true; });
        gate.install(h.chat);
        // A balance this large keeps points from being what stops the queue; the task limit is the
        // only brake under test.
        QVERIFY(h.setAccountFigures(10, 1000000, 2000));
        CadBatchProbe probe(*h.window);
        QVERIFY(selectComboData(probe.processingMode(), mode));
        // Two drawings more than the limit fill both waiting places. With a limit of 3 there are 5
        // drawings: 3 submitted, 1 approved and pending, 1 still queued.
        const QString folder = makeFolder(h, QStringLiteral("limit-in"), limit + 2);
        UiTest::ModalAnswerer answerer;
        QSignalSpy completed(h.scheduler.get(), &Scheduler::taskCompleted);
        QSignalSpy failed(h.scheduler.get(), &Scheduler::taskFailed);
        QSignalSpy cancelled(h.scheduler.get(), &Scheduler::taskCancelled);
        h.start(folder);
        // Set directly in the books, so the lower limit can be tested without a conversion
        // running.
        probe.setPreconversionActive(converting);
        // Both conditions are needed: a pending drawing shows that the queue went past the last
        // submission and stopped, and the task count shows that it stopped at the limit.
        QTRY_VERIFY_WITH_TIMEOUT(probe.hasPendingFile() && probe.batchTaskCount() == limit, TestSupport::kEventWaitMs);
        QCOMPARE(probe.planned(), limit + 2);
        QCOMPARE(probe.queued(), 1);
        QCOMPARE(h.scheduler->getAllTasks().size(), limit);
        QVERIFY(h.userLog().contains(QStringLiteral("批量任务：待处理 %1 个图纸，已跳过 0 个已完成文件").arg(limit + 2)));
        // Nothing more goes out while the slots stay taken.
        QTest::qWait(100);
        QCOMPARE(h.scheduler->getAllTasks().size(), limit);
        QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join(QLatin1Char('\n'))));

        // The stop comes before the gate opens. In the other order finished tasks would free their
        // slots, the waiting drawings would go out, and more than `limit` tasks would end.
        h.window->requestStopCadTranslation();
        gate.open = true;
        QTRY_VERIFY_WITH_TIMEOUT(endedTasks(completed, failed, cancelled) == limit, 60000);
    }

    // The kind is the tail of the failure code, so P101 is reported as CAD-P101; "declined" has no
    // code because it counts as a cancellation. An empty log column means that no particular line
    // is expected.
    void preflightEnds_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<int>("failedFiles");
        QTest::addColumn<int>("cancelledFiles");
        QTest::addColumn<QString>("log");
        // Measuring reads the drawing first: an empty one fails there and is
        // filed under reading, not billing.
        QTest::newRow("drawing unreadable") << "P101" << "失败" << "图纸无法读取" << 1 << 0 << "a.dxf 无法读取：";
        QTest::newRow("no usage for the file") << "B102" << "失败" << "缺少精确计费结果" << 1 << 0
                                               << "a.dxf 缺少精确计费结果";
        QTest::newRow("checkpoint refuses the usage") << "R101" << "失败" << "无法保存计费断点" << 1 << 0
                                                      << "无法保存文件计费断点";
        QTest::newRow("changed estimate declined") << "declined" << "已取消" << "已取消翻译" << 0 << 1 << "";
        QTest::newRow("scheduler refuses") << "S101" << "失败" << "任务提交失败" << 1 << 0 << "无法提交 a.dxf";
    }

    // The ends of a queued drawing that never becomes a task: its row, the
    // batch counters and the user log.
    void preflightEnds()
    {
        QFETCH(QString, kind);
        QFETCH(QString, state);
        QFETCH(QString, stage);
        QFETCH(int, failedFiles);
        QFETCH(int, cancelledFiles);
        QFETCH(QString, log);
        OPEN_HARNESS(h);
        QVERIFY(h.setAccountFigures(10, 1000000, 2000));
        CadBatchProbe probe(*h.window);
        const QString folder = h.dir.filePath(QStringLiteral("ends-in"));
        const QString a = QFileInfo(h.copyDrawing(QStringLiteral("a.dxf"), folder)).absoluteFilePath();
        // Copied outside the batch folder and not listed in the checkpoint below, which lets it
        // serve as the foreign drawing of two cases.
        const QString other = QFileInfo(h.copyDrawing(QStringLiteral("other.dxf"))).absoluteFilePath();
        const QString output = QDir(h.dir.filePath(QStringLiteral("ends-out"))).filePath(QStringLiteral("a.dxf"));
        BatchCheckpointSpec spec;
        spec.kind = QStringLiteral("cad");
        spec.accountScope = QString::fromLatin1(kDemoAccount);
        spec.sourceRoot = folder;
        spec.outputRoot = QFileInfo(output).absolutePath();
        // The fingerprint comes from the window itself, so the checkpoint matches the settings
        // that the run works with.
        spec.configFingerprint = h.window->cadBatchConfigFingerprint();
        const BatchCheckpointOpenResult opened =
            h.window->checkpoints().openOrCreate(spec, {{a, output, QStringLiteral("a.dxf")}});
        QVERIFY2(opened.ok, qPrintable(opened.error));
        probe.setActiveBatch(opened.batchId);
        probe.setRunActive(true);
        // One planned and none ended: whichever way the drawing ends, the bar must reach 100 and
        // the batch must close.
        probe.setCounts(1, 0);
        bool granted = false;
        // No start has run in this test, so it asks for translation access itself and waits for
        // the grant before any answer is fed in.
        h.window->translationAccess()->ensureTranslationAccess(
            [&](TelvoCommerce::CommerceResult<TelvoApp::TranslationAccess> result) { granted = result.ok; });
        QTRY_VERIFY_WITH_TIMEOUT(granted, TestSupport::kEventWaitMs);

        UiTest::ModalAnswerer answerer;
        BatchFileItem item{a, output, QStringLiteral("a.dxf")};
        const QString rowId = h.window->cadRun().reservePreflightTask(a, item.relativeInputPath, true);
        // An empty file gives a real failed preflight, which is then handed in as the answer for
        // a.dxf. The row and the note are therefore those of a.dxf.
        if (kind == QLatin1String("P101")) {
            const QString cut = h.dir.filePath(QStringLiteral("empty.dxf"));
            QVERIFY(TestSupport::writeFile(cut, QByteArray()));
            const auto result = preflightOf(h, cut);
            QVERIFY(!result.ok);
            probe.answerPreflight(result, item, rowId);
        } else if (kind == QLatin1String("B102")) {
            // A successful answer, but for another drawing: it holds no usage under the path of
            // a.dxf.
            probe.answerPreflight(preflightOf(h, other), item, rowId);
        } else if (kind == QLatin1String("R101")) {
            // A drawing the run's checkpoint does not hold.
            item = {other, h.dir.filePath(QStringLiteral("other-out.dxf")), QStringLiteral("a.dxf")};
            // The replaced item gets a row of its own, so its state is checked here and the common
            // row check below is skipped. The display name stays a.dxf.
            const QString otherRow = h.window->cadRun().reservePreflightTask(other, item.relativeInputPath, true);
            probe.answerPreflight(preflightOf(h, other), item, otherRow);
            QCOMPARE(h.rowStage(otherRow), stage);
            QCOMPARE(h.rowState(otherRow), state);
        } else if (kind == QLatin1String("declined")) {
            // The checkpoint remembers 99 pages while the real preflight finds a different number,
            // so the run asks before it goes on. Answering No ends the drawing as cancelled, after
            // exactly one box.
            probe.setCheckpointUnits(a, 99);
            answerer.answer(QStringLiteral("No"));
            probe.answerPreflight(preflightOf(h, a), item, rowId);
            QCOMPARE(answerer.records().size(), 1);
            QCOMPARE(answerer.records().first().title, QStringLiteral("确认更新后的图纸计费"));
            QVERIFY(answerer.records().first().text.startsWith(QStringLiteral("a.dxf\n上次预估为 99 页，本次预估为 ")));
        } else {
            const auto result = preflightOf(h, a);
            QVERIFY(result.ok);
            // The drawing is set up as approved, with 25 points reserved. The refused submission
            // must give them back, which the zero total at the end of this branch shows.
            probe.reserve(rowId, 25);
            probe.setPending(item, result.value, rowId);
            // The id is taken: the scheduler refuses a second task under it.
            TaskConfig blocker;
            blocker.inputPath = h.dir.filePath(QStringLiteral("missing.dxf"));
            blocker.outputPath = h.dir.filePath(QStringLiteral("blocker.dxf"));
            QSignalSpy blockerFailed(h.scheduler.get(), &Scheduler::taskFailed);
            // The blocker's input does not exist, so it fails by itself. Waiting for that failure
            // keeps it from mixing with the end of the drawing under test, while its id remains
            // taken.
            QCOMPARE(h.scheduler->submitTask(blocker, rowId), rowId);
            QTRY_COMPARE(blockerFailed.count(), 1);
            probe.moveQueue();
            QCOMPARE(probe.reservedTotal(), 0);
        }
        if (kind != QLatin1String("R101")) {
            QCOMPARE(h.rowState(rowId), state);
            QCOMPARE(h.rowStage(rowId), stage);
        }
        // One end is counted once: failed and cancelled are 1 and 0 or 0 and 1, and the ended
        // count is 1 in either case.
        QCOMPARE(probe.ended(), 1);
        QCOMPARE(probe.failed(), failedFiles);
        QCOMPARE(probe.cancelled(), cancelledFiles);
        QVERIFY(!probe.hasPendingFile());
        QVERIFY(!probe.preflightActive());
        if (!log.isEmpty())
            QVERIFY2(h.userLog().contains(log), qPrintable(h.userLog()));
        QCOMPARE(h.window->drawingView()->taskPanel()->progressBar()->value(), 100);
        // A failed drawing leaves its note beside the output it should have had.
        const QString note = CadFailureArtifactWriter::artifactPath(item.inputPath, item.outputPath);
        QCOMPARE(QFileInfo(note).absolutePath(), QFileInfo(item.outputPath).absolutePath());
        // A cancelled drawing leaves neither a note on disk nor an entry in the failures; a failed
        // one leaves both, with the same code.
        QCOMPARE(QFileInfo::exists(note), failedFiles == 1);
        QCOMPARE(probe.failures().size(), failedFiles);
        if (failedFiles == 1) {
            QCOMPARE(probe.failures().first().code, QStringLiteral("CAD-") + kind);
            QVERIFY(QString::fromUtf8(TestSupport::readFile(note)).contains(QStringLiteral("CAD-") + kind));
        }
        // Nothing else runs or waits: the next scheduling step ends the batch.
        QTRY_VERIFY(h.userLog().contains(
            QStringLiteral("批量翻译完成：成功 0，失败 %1，已取消 %2").arg(failedFiles).arg(cancelledFiles)));
        QVERIFY(!h.window->isCadRunActive());
        QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join(QLatin1Char('\n'))));
        QTRY_VERIFY_WITH_TIMEOUT(!h.billing()->isPreparing(), TestSupport::kEventWaitMs);
    }

    void pauseForPoints_data()
    {
        QTest::addColumn<bool>("fromBox");
        QTest::newRow("start button after 稍后") << false;
        QTest::newRow("the box's own button") << true;
    }

    // A balance that covers one drawing of two: the second pauses the batch
    // with the counts; after a recharge the same drawing is priced again and
    // goes out.
    void pauseForPoints()
    {
        QFETCH(bool, fromBox);
        ChatGate gate;
        OPEN_HARNESS(h);
        // As in taskLimit, the gate must open before the harness goes, even when a check returns
        // early.
        const auto openGate = qScopeGuard([&] { gate.open = true; });
        gate.install(h.chat);
        CadBatchProbe probe(*h.window);
        const QString folder = makeFolder(h, QStringLiteral("pause-in"), 2);
        // The account is rich while the drawing is priced, so the real cost is known before the
        // balance is cut to fit it.
        QVERIFY(h.setAccountFigures(10, 1000000, 2000));
        const auto single = preflightOf(h, QDir(folder).filePath(QStringLiteral("a.dxf")));
        QVERIFY(single.ok);
        const qint64 points = single.value.estimate.estimatedPower;
        QVERIFY(points > 0);
        // One and a half times the price: at 10 points a drawing the balance is 15, which pays for
        // the first and leaves 5 for the second. Rounding does no harm, since a price of 1 gives a
        // balance of 1 and leaves 0.
        const qint64 balance = points + points / 2;
        QVERIFY(h.setAccountFigures(10, balance, 2000));

        UiTest::ModalAnswerer answerer;
        const QList<qint64> sizes{QFileInfo(QDir(folder).filePath(QStringLiteral("a.dxf"))).size(),
                                  QFileInfo(QDir(folder).filePath(QStringLiteral("b.dxf"))).size()};
        // The rough estimate from the file sizes may exceed the balance, and then the start asks
        // first. The Yes is queued just for that case, ahead of the answer to the pause box.
        if (balance < CadRunRecords::roughEstimate(sizes, 10, 2000).highPoints)
            answerer.answer(QStringLiteral("Yes"));
        QString pauseText;
        QString pauseTitle;
        QStringList buttons;
        answerer.answerWith([&](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            pauseTitle = box->windowTitle();
            pauseText = box->text();
            for (QAbstractButton *button : box->buttons())
                buttons.append(QStringLiteral("%1:%2").arg(button->text()).arg(int(box->buttonRole(button))));
            // Text and role are compared as sorted strings, so the test does not depend on the
            // order in which the box lists its buttons.
            buttons.sort();
            // The click resumes the batch, so the account has to be topped up before it. In the
            // other row the recharge follows later, before the start button is pressed.
            if (fromBox) {
                h.standin->withBackend([&](TelvoCommerce::FakeCommerceBackend &fake) {
                    fake.editProfile(QStringLiteral("demo"),
                                     [](TelvoCommerce::AccountProfile &profile) { profile.balancePoints = 1000000; });
                });
            }
            UiTest::clickButton(box, fromBox ? QStringLiteral("充值后继续") : QStringLiteral("稍后"));
        });
        QSignalSpy submitted(h.scheduler.get(), &Scheduler::taskSubmitted);
        h.start(folder);
        QTRY_VERIFY_WITH_TIMEOUT(!pauseTitle.isEmpty(), TestSupport::kEventWaitMs);
        QCOMPARE(pauseTitle, QStringLiteral("余额不足，任务已暂停"));
        // With a price of 10 and a balance of 15 the box names 10 needed and 5 available: the
        // points of the drawing in flight are already taken off, although nothing has been charged
        // yet.
        QCOMPARE(pauseText, QStringLiteral("已完成 0 个，正在处理 1 个，等待处理 1 个。\n\n当前文件预计需要 %1 点，当前可用于新任务 "
                                           "%2 点。\n充值后点击“充值后继续”，将从当前文件继续。")
                                .arg(points)
                                .arg(balance - points));
        QStringList expectedButtons{QStringLiteral("前往充值:%1").arg(int(QMessageBox::ActionRole)),
                                    QStringLiteral("充值后继续:%1").arg(int(QMessageBox::AcceptRole)),
                                    QStringLiteral("稍后:%1").arg(int(QMessageBox::RejectRole))};
        expectedButtons.sort();
        QCOMPARE(buttons, expectedButtons);
        QVERIFY(h.userLog().contains(QStringLiteral("余额不足，批量任务已暂停在：b.dxf")));
        if (!fromBox) {
            // After the box is put off the batch keeps its place: b.dxf is back in the queue, the
            // full balance is known, one task is out, and the start button has become the way to
            // resume.
            QVERIFY(probe.paused());
            QCOMPARE(probe.knownBalance(), balance);
            QCOMPARE(submitted.count(), 1);
            QCOMPARE(probe.queued(), 1);
            QPushButton *start = h.window->drawingView()->startButton();
            QCOMPARE(start->text(), QStringLiteral("充值后继续"));
            QVERIFY(h.setAccountFigures(10, 1000000, 2000));
            start->click();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!probe.paused(), TestSupport::kEventWaitMs);
        QVERIFY(h.userLog().contains(QStringLiteral("正在重新核验余额并继续批量任务")));
        QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join(QLatin1Char('\n'))));

        // The gate still holds both tasks' answers, so spies created here miss no ending.
        QSignalSpy completed(h.scheduler.get(), &Scheduler::taskCompleted);
        QSignalSpy failed(h.scheduler.get(), &Scheduler::taskFailed);
        gate.open = true;
        QTRY_VERIFY_WITH_TIMEOUT(!h.window->isCadRunActive(), 60000);
        QCOMPARE(completed.count() + failed.count(), 2);
        QVERIFY(h.userLog().contains(QStringLiteral("批量翻译完成：成功 2，失败 0，已取消 0")));
        QVERIFY(failed.isEmpty());
    }

    // Estimates that report no balance, and a first settlement the service
    // keeps answering 503: its points stay reserved while its charge waits in the
    // outbox, yet the next drawing goes on and the batch ends as awaiting sync.
    void deferredSettlementDoesNotHoldTheBatch()
    {
        OPEN_HARNESS(h);
        QVERIFY(h.setAccountFigures(10, 1000000, 2000));
        CadBatchProbe probe(*h.window);
        const QString folder = makeFolder(h, QStringLiteral("deferred-in"), 2);
        // The estimate carries pages, points and an affordable flag but no balance, so the run has
        // no figure to set against the points still reserved.
        const QByteArray estimate =
            R"({"code":0,"message":"ok","data":{"pageCount":1,"deductedPower":10,"canAfford":true,"reason":""}})";
        // One answer for each of the two drawings.
        for (int i = 0; i < 2; ++i)
            h.standin->enqueueFor(QStringLiteral("/translation-billing/estimate"),
                                  LoopbackHttpsServer::Reply::json(200, estimate));
        // The controller waits for the outbox's first retry before it reports the deferral.
        for (int i = 0; i < 2; ++i)
            h.standin->enqueueFor(QStringLiteral("/translation-billing/consume"),
                                  LoopbackHttpsServer::Reply::json(503, R"({"code":503,"message":"busy"})"));
        UiTest::ModalAnswerer answerer;
        QSignalSpy submitted(h.scheduler.get(), &Scheduler::taskSubmitted);
        h.start(folder);
        QTRY_VERIFY_WITH_TIMEOUT(!h.window->isCadRunActive(), 60000);
        // Both drawings were submitted: the points still held for the first did not keep the
        // second from being priced.
        QCOMPARE(submitted.count(), 2);
        // A charge that waits does not turn a translated drawing into a failure; the delay shows
        // in the retry line of the log and in the report's title.
        QVERIFY2(h.userLog().contains(QStringLiteral("批量翻译完成：成功 2，失败 0，已取消 0")), qPrintable(h.userLog()));
        QVERIFY2(h.userLog().contains(QStringLiteral("已进入待重试队列")), qPrintable(h.userLog()));
        const TranslationCompletionReport report = h.window->completionOverlay()->report();
        QCOMPARE(int(report.tone), 4);
        QCOMPARE(report.title, QStringLiteral("待同步"));
        QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join(QLatin1Char('\n'))));
    }
};

// main.cpp declares this function by hand and gets the test as a plain QObject, so the class can
// stay in this source. That is also why the moc output is included at the end.
std::unique_ptr<QObject> makeCadBatchQueueTest()
{
    return std::make_unique<CadBatchQueueTest>();
}

#undef OPEN_HARNESS

#include "tst_CadBatchQueue.moc"
