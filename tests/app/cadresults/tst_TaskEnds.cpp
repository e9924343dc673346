// A CAD task's end on the real window: the row, the logs, the checkpoint
// marks, the settlement of its usage through the real billing controller on
// the offline backend, its failure note and the end of the run.
#include "ResultsHarness.h"
#include "ResultsTests.h"

#include "../cadrun/CadRunProbe.h"

#include "batch/CadFailureArtifactWriter.h"
#include "billing/control/TranslationBillingController.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/BillingService.h"
#include "support/CommerceStandin.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/views/TranslationCompletionDialog.h"

#include <QFile>
#include <QFileInfo>
#include <QtTest>

// Each test opens its own harness and window, then emits the scheduler's signals by hand, so the
// moment and the content of every end are the test's choice. The harness is declared before the
// probe that refers to its window, and a backend before the harness that is given it, so that
// destruction runs in the opposite order and neither is left pointing at something gone.
class TaskEndsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The first progress marks the file RUNNING; completion without usage
    // commits the output, finishes the row and ends the single-file run.
    void completedWithoutUsage()
    {
        ResultsHarness h;
        OPEN_RESULTS(h);
        CadRunProbe probe(*h.window);
        // The empty spec sets no units, so there is nothing to settle and the completion below may
        // finish the row and the run at once.
        const QString task = h.book(QStringLiteral("plain.dxf"), {});
        Q_EMIT h.scheduler.taskProgress(task, 40, QStringLiteral("翻译中"));
        QCOMPARE(h.checkpointFile(task).workState, BatchWorkState::Running);
        QCOMPARE(h.rowState(task), QStringLiteral("进行中"));
        QCOMPARE(h.rowProgress(task), 40);

        // The checks after this emit follow without turning the event loop, so the output commit,
        // the row, the report and the end of the run all have to happen inside the signal's own
        // call. Work moved to a later event would fail here.
        Q_EMIT h.scheduler.taskCompleted(task, h.completedResult(task));
        QCOMPARE(h.rowState(task), QStringLiteral("已完成"));
        QCOMPARE(h.rowProgress(task), 100);
        // The file's record is still found by its task although the run is over and no batch is
        // active any more.
        const BatchCheckpointFile file = h.checkpointFile(task);
        QCOMPARE(file.workState, BatchWorkState::OutputCommitted);
        QVERIFY(h.userLog().contains(QStringLiteral("翻译完成：plain.dxf")));
        QVERIFY(h.userLog().contains(QStringLiteral("检查通过，输出文件已生成")));
        QVERIFY(h.window->completionOverlay()->isVisible());
        QVERIFY(probe.runningTasks().isEmpty());
        QVERIFY(probe.taskConfigs().isEmpty());
        QVERIFY(!h.window->isCadRunActive());
        QVERIFY(h.window->activeCheckpointBatchId().isEmpty()); // archived
    }

    // Registered usage is settled through the real controller and the offline
    // backend: the row waits at 96, the answer sets SETTLED and the balance line.
    void completedSettles()
    {
        ResultsHarness h;
        OPEN_RESULTS(h);
        CadRunProbe probe(*h.window);
        ResultsHarness::Task spec;
        spec.units = 1;
        const QString task = h.book(QStringLiteral("billed.dxf"), spec);
        // The spy is attached before the completion, so an answer is counted however soon it
        // comes.
        QSignalSpy settled(billingOf(*h.window), &TelvoApp::TranslationBillingController::taskSettlementFinished);
        Q_EMIT h.scheduler.taskCompleted(task, h.completedResult(task));
        // The next four checks see the gap between the completion and the answer, before any event
        // is processed: 96 instead of 100, the task among the settling ones and the run still
        // active. A wait placed ahead of them would let the answer in and lose that state.
        QCOMPARE(h.rowStage(task), QStringLiteral("正在结算计费"));
        QCOMPARE(h.rowProgress(task), 96);
        QVERIFY(probe.settlingTasks().contains(task));
        QVERIFY(h.window->isCadRunActive());
        QTRY_COMPARE_WITH_TIMEOUT(settled.count(), 1, TestSupport::kEventWaitMs);
        QCOMPARE(h.rowState(task), QStringLiteral("已完成"));
        const BatchCheckpointFile file = h.checkpointFile(task);
        QCOMPARE(file.workState, BatchWorkState::OutputCommitted);
        QCOMPARE(file.billingState, BatchBillingState::Settled);
        // Only the words ahead of the amount are compared, as this test does not fix the price.
        // The figure it does fix is the page count: one unit booked gives one billed page in the
        // report.
        QVERIFY2(h.userLog().contains(QStringLiteral("已扣除 ")), qPrintable(h.userLog()));
        QVERIFY(!h.window->isCadRunActive());
        const TranslationCompletionReport report = h.window->completionOverlay()->report();
        QCOMPARE(report.tone, TranslationCompletionReport::Success);
        QVERIFY2(report.billingText.startsWith(QStringLiteral("已扣费 ")), qPrintable(report.billingText));
        QCOMPARE(report.billedPages, qint64(1));
    }

    // A batch drawing's writer notes name entity handles only: the batch's
    // notes (the folder summary's hints) say which drawing each is in.
    void batchNotesNameTheirDrawing()
    {
        ResultsHarness h;
        OPEN_RESULTS(h);
        CadRunProbe probe(*h.window);
        h.openRun({QStringLiteral("noted.dxf"), QStringLiteral("other.dxf")});
        ResultsHarness::Task batch;
        batch.batch = true;
        const QString task = h.book(QStringLiteral("noted.dxf"), batch);
        // This drawing is booked but never ended, so the counters and notes read below come from
        // noted.dxf alone.
        h.book(QStringLiteral("other.dxf"), batch);
        TaskResult result = h.completedResult(task);
        // Two notes in one string, parted by a line break, one for handle 2F and one for handle
        // 31. They have to come back as a single list entry in which each line carries the
        // drawing's name; a name put only before the first line would leave the second without its
        // drawing.
        result.write.warnings = QStringLiteral("实体 2F 的坐标或字高超出可计算范围，未写入对照译文。\n实体 31 的坐标或字高超出可计算范围，未写入对照译文。");
        Q_EMIT h.scheduler.taskCompleted(task, result);
        // The count is of drawings, not of notes: the two notes above make one degraded drawing.
        QTRY_COMPARE_WITH_TIMEOUT(probe.batchDegraded(), 1, TestSupport::kEventWaitMs);
        QCOMPARE(probe.batchWarnings(),
                 QStringList{QStringLiteral("noted.dxf：实体 2F 的坐标或字高超出可计算范围，未写入对照译文。\n"
                                            "noted.dxf：实体 31 的坐标或字高超出可计算范围，未写入对照译文。")});
    }

    // Each settlement status leaves its billing state on the file and its
    // line in the log; the answer comes from the controller's signal, the
    // backend's own never arrives.
    void settlementStatus_data()
    {
        // The status is a plain int so that a number outside the handled ones, such as 9, can go
        // the same way. An empty logLine asks that no billing line appears.
        QTest::addColumn<int>("status");
        QTest::addColumn<BatchBillingState>("state");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<QString>("title");
        QTest::newRow("0 nothing to charge") << 0 << BatchBillingState::Settled << QString() << QStringLiteral("完成");
        // The 7 and the 93 are the charge and the balance that settlementStatus() puts into every
        // answer.
        QTest::newRow("1 settled") << 1 << BatchBillingState::Settled << QStringLiteral("已扣除 7 点，当前余额 93 点")
                                   << QStringLiteral("完成");
        QTest::newRow("2 queued") << 2 << BatchBillingState::Deferred << QStringLiteral("计费记录已进入待重试队列")
                                  << QStringLiteral("待同步");
        QTest::newRow("3 held") << 3 << BatchBillingState::Deferred << QStringLiteral("计费记录已进入待重试队列")
                                << QStringLiteral("待同步");
        QTest::newRow("4 rejected") << 4 << BatchBillingState::Rejected << QStringLiteral("计费结算被后台拒绝")
                                    << QStringLiteral("待确认");
        // An unknown status leaves the billing Pending and writes no billing line, yet the task
        // still finishes: the row is done and the report has the ordinary title.
        QTest::newRow("9 unknown") << 9 << BatchBillingState::Pending << QString() << QStringLiteral("完成");
    }

    void settlementStatus()
    {
        QFETCH(int, status);
        QFETCH(BatchBillingState, state);
        QFETCH(QString, logLine);
        QFETCH(QString, title);
        TelvoCommerce::FakeCommerceBackend backend;
        backend.setDelayMs(0);
        ResultsHarness h(&backend);
        OPEN_RESULTS(h);
        // The order counts: with no delay the window opens on quick answers, and only then do
        // 600000 ms, ten minutes, hold back the backend's settlement, so that the answer emitted
        // below is the first one the task gets.
        backend.setDelayMs(600000);
        CadRunProbe probe(*h.window);
        ResultsHarness::Task spec;
        spec.units = 2;
        const QString task = h.book(QStringLiteral("status.dxf"), spec);
        Q_EMIT h.scheduler.taskCompleted(task, h.completedResult(task));
        QVERIFY(probe.settlingTasks().contains(task));
        // Taken after the completion and before the answer. Cutting the later log at this length
        // leaves just what the answer added, so lines written while the settlement began can
        // neither satisfy nor spoil the checks. This relies on the log growing only at its end.
        const QString logBefore = h.userLog();

        TelvoCommerce::BillingSettlement settlement;
        settlement.status = status;
        settlement.chargedPower = 7;
        settlement.remainingBalance = 93;
        settlement.hasRemainingBalance = true;
        Q_EMIT billingOf(*h.window)->taskSettlementFinished(task, settlement);
        QCOMPARE(h.checkpointFile(task).billingState, state);
        QCOMPARE(h.rowState(task), QStringLiteral("已完成"));
        const TranslationCompletionReport report = h.window->completionOverlay()->report();
        QCOMPARE(report.runId, task);
        QCOMPARE(report.title, title);
        // The report passes on the 7 points whatever the status, deferred and rejected included;
        // it is the title that tells the cases apart.
        QCOMPARE(report.chargedPoints, qint64(7));
        const QString added = h.userLog().mid(logBefore.size());
        if (logLine.isEmpty()) {
            QVERIFY2(!added.contains(QStringLiteral("BILLING")) && !added.contains(QStringLiteral("计费")),
                     qPrintable(added));
        } else {
            QVERIFY2(added.contains(logLine), qPrintable(added));
        }
        // A second answer for the same task changes nothing.
        settlement.status = 4;
        // Status 4 would turn the state to Rejected if it were handled again, so a row that
        // expects Settled, Deferred or Pending shows that the first answer stands.
        Q_EMIT billingOf(*h.window)->taskSettlementFinished(task, settlement);
        QCOMPARE(h.checkpointFile(task).billingState, state);
    }

    // The commerce stand-in over HTTPS answering the settlement: an
    // unavailable service (503, and again on the retry) leaves the billing
    // to be synchronised, a refusal leaves it to be confirmed.
    void standinStatuses_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<BatchBillingState>("state");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("503") << 503 << QByteArray("{\"code\":503,\"message\":\"维护中\"}") << BatchBillingState::Deferred
                             << QStringLiteral("待同步") << QStringLiteral("翻译完成，账单待同步");
        QTest::newRow("refused") << 200
                                 << QByteArray("{\"code\":\"BILLING_REJECTED\",\"message\":\"扣费被拒绝\",\"success\":false}")
                                 << BatchBillingState::Rejected << QStringLiteral("待确认")
                                 << QStringLiteral("翻译完成，扣费待确认");
    }

    void standinStatuses()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, body);
        QFETCH(BatchBillingState, state);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        // Declared first so that it goes last: the window is destroyed before the backend it uses,
        // and the backend before the server it talks to.
        CommerceStandin standin;
        QString error;
        QVERIFY2(standin.start(&error), qPrintable(error));
        TelvoCommerce::HttpCommerceBackend backend(standin.clientOptions());
        ResultsHarness h(&backend);
        OPEN_RESULTS(h);
        ResultsHarness::Task spec;
        spec.units = 2;
        const QString task = h.book(QStringLiteral("standin.dxf"), spec);
        const QString consume = QStringLiteral("/translation-billing/consume");
        // Both replies are queued before the completion that sends the request. The second is for
        // the retry after a 503; with one reply only, the retry would not meet the prepared
        // answer.
        standin.enqueueFor(consume, LoopbackHttpsServer::Reply::json(httpStatus, body));
        standin.enqueueFor(consume, LoopbackHttpsServer::Reply::json(httpStatus, body));
        TelvoCommerce::BillingService *service = h.window->coordinator()->billingService();
        // Two spies at two levels: the service's signal tells that an attempt was answered, the
        // controller's that the task has its result. After a first 503 the former has fired and
        // the latter has not, which is how the branch below knows that a retry is due.
        QSignalSpy answers(service, &TelvoCommerce::BillingService::settlementReady);
        QSignalSpy finished(billingOf(*h.window), &TelvoApp::TranslationBillingController::taskSettlementFinished);
        Q_EMIT h.scheduler.taskCompleted(task, h.completedResult(task));
        // wait() counts only a signal that arrives while it runs, so the answer must come through
        // the event loop and not within the emit above.
        QVERIFY(answers.wait(TestSupport::kEventWaitMs));
        if (finished.isEmpty()) {
            // A first "retry later" is retried once before the task hears of
            // it; the account page's retry sends it now.
            service->flushOutbox(true);
            QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, TestSupport::kEventWaitMs);
        }
        QCOMPARE(h.checkpointFile(task).billingState, state);
        const TranslationCompletionReport report = h.window->completionOverlay()->report();
        QCOMPARE(report.runId, task);
        QCOMPARE(int(report.tone), 4);
        QCOMPARE(report.title, title);
        QCOMPARE(report.subtitle, subtitle);
    }

    // The failure's code follows its kind, never its words; a batch task's
    // note lies beside its expected output, a single task's note goes into
    // its report.
    void failureCodes_data()
    {
        // The converterMessage column picks the sentence expected in the log. It is apart from the
        // code because a missing converter and a failed conversion share CAD-C101, but only the
        // missing converter tells the user to look for the program.
        QTest::addColumn<CadFailureKind>("kind");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("converterMessage");
        QTest::newRow("converter required") << CadFailureKind::ConverterMissing
                                            << QStringLiteral("DWG parsing requires ODA File Converter.")
                                            << QStringLiteral("CAD-C101") << true;
        QTest::newRow("conversion") << CadFailureKind::Conversion << QStringLiteral("could not read the dwg header")
                                    << QStringLiteral("CAD-C101") << false;
        // The words point to the converter but the kind does not, so the code stays CAD-T101. The
        // full disk row does the same with DXF in its text; a choice made by searching the message
        // would fail both.
        QTest::newRow("unclassified naming the converter")
            << CadFailureKind::Unclassified << QStringLiteral("ODA File Converter is not installed")
            << QStringLiteral("CAD-T101") << false;
        QTest::newRow("full disk naming DXF") << CadFailureKind::DiskFull
                                              << QStringLiteral("Could not write translated DXF data.")
                                              << QStringLiteral("CAD-T101") << false;
        QTest::newRow("translation") << CadFailureKind::Task << QStringLiteral("AI retry budget exhausted")
                                     << QStringLiteral("CAD-T101") << false;
    }

    void failureCodes()
    {
        QFETCH(CadFailureKind, kind);
        QFETCH(QString, error);
        QFETCH(QString, code);
        QFETCH(bool, converterMessage);
        const QString converterText =
            QStringLiteral("未找到 ODA File Converter，无法读取 DWG。请在“设置”中自动查找或选择 ODA 程序文件。");
        const QString generalText = QStringLiteral("图纸翻译未完成，请稍后重试；如仍失败，请联系技术支持。");
        ResultsHarness h;
        OPEN_RESULTS(h);
        CadRunProbe probe(*h.window);
        // The run holds three drawings so that it can be watched at each stage: a.dxf fails first,
        // b.dxf keeps the run open meanwhile, and single.dxf is the last to end.
        h.openRun({QStringLiteral("a.dxf"), QStringLiteral("b.dxf"), QStringLiteral("single.dxf")});
        ResultsHarness::Task batch;
        batch.batch = true;
        const QString first = h.book(QStringLiteral("a.dxf"), batch);
        const QString second = h.book(QStringLiteral("b.dxf"), batch);
        // A progress of 30 comes first so that the failed row can be seen to keep it, neither
        // falling to 0 nor jumping to 100.
        Q_EMIT h.scheduler.taskProgress(first, 30, QString());
        Q_EMIT h.scheduler.taskFailed(first, error, kind);

        QCOMPARE(h.rowState(first), QStringLiteral("失败"));
        QCOMPARE(h.rowProgress(first), 30);
        QCOMPARE(h.checkpointFile(first).workState, BatchWorkState::Failed);
        QVERIFY(h.userLog().contains(converterMessage ? converterText : generalText));
        QCOMPARE(probe.batchFailures().size(), 1);
        const CadFailureArtifact note = probe.batchFailures().first();
        QCOMPARE(note.code, code);
        QCOMPARE(note.stage, code == QLatin1String("CAD-C101") ? QStringLiteral("图纸转换") : QStringLiteral("图纸翻译"));
        // The name comes from the writer's own function, so the test does not repeat its scheme.
        // The next check fixes the folder independently: the output's.
        QCOMPARE(note.artifactPath, CadFailureArtifactWriter::artifactPath(h.input(first), h.output(first)));
        QCOMPARE(QFileInfo(note.artifactPath).absolutePath(), QFileInfo(h.output(first)).absolutePath());
        QVERIFY(QFile::exists(note.artifactPath));
        // Reads the file itself, as the note in memory could hold the right code while the written
        // one does not.
        QVERIFY(TestSupport::readFile(note.artifactPath).contains(code.toUtf8()));
        QCOMPARE(probe.batchEnded(), 1);
        QCOMPARE(probe.batchFailed(), 1);
        QVERIFY(probe.batchTasks().contains(second));
        QVERIFY(h.window->isCadRunActive());

        // The single task: its note joins the failures of the report shown.
        ResultsHarness::Task single;
        const QString alone = h.book(QStringLiteral("single.dxf"), single);
        // Cancelling b.dxf ends the batch's last open task, so the failure that follows is the
        // last end of the run and the report shown is that of single.dxf.
        Q_EMIT h.scheduler.taskCancelled(second);
        Q_EMIT h.scheduler.taskFailed(alone, error, kind);
        const TranslationCompletionReport report = h.window->completionOverlay()->report();
        QCOMPARE(report.tone, TranslationCompletionReport::Failed);
        // Two drawings have failed by now, but the report lists one: the failure of a.dxf stays
        // with the batch.
        QCOMPARE(report.failures.size(), 1);
        QCOMPARE(report.failures.first().code, code);
        QVERIFY(QFile::exists(report.failures.first().artifactPath));
        QVERIFY(!h.window->isCadRunActive());
    }

    // Cancelled: CANCELLED in the checkpoint, the row, and the run ends.
    void cancelled()
    {
        ResultsHarness h;
        OPEN_RESULTS(h);
        CadRunProbe probe(*h.window);
        const QString task = h.book(QStringLiteral("stop.dxf"), {});
        // The progress makes the task a running one first, so the cancel has a started row and
        // checkpoint entry to close.
        Q_EMIT h.scheduler.taskProgress(task, 10, QString());
        Q_EMIT h.scheduler.taskCancelled(task);
        QCOMPARE(h.rowState(task), QStringLiteral("已取消"));
        QCOMPARE(h.checkpointFile(task).workState, BatchWorkState::Cancelled);
        QCOMPARE(h.window->completionOverlay()->report().tone, TranslationCompletionReport::Cancelled);
        QVERIFY(probe.runningTasks().isEmpty());
        QVERIFY(!h.window->isCadRunActive());
        QVERIFY(h.window->activeCheckpointBatchId().isEmpty());
    }
};

// The class is local to this .cpp, so the runner gets it through this function and owns the
// returned object. Being a Q_OBJECT class defined here, it also needs the moc include at the end.
std::unique_ptr<QObject> makeTaskEndsTest()
{
    return std::make_unique<TaskEndsTest>();
}

#include "tst_TaskEnds.moc"
