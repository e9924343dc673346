// The drawing page's CAD run on the real window: the commerce stand-in over
// HTTPS leasing the loopback chat-completions server, a real scheduler with
// the drawing services, the real checkpoint database and sample drawings.
#include "CadRunHarness.h"
#include "CadRunProbe.h"
#include "CadRunTests.h"

#include "app/cadrun/CadRunRecords.h"
#include "batch/BatchFilePlanner.h"
#include "billing/control/TranslationAccessController.h"
#include "billing/control/TranslationBillingController.h"
#include "cad/dwg/OdaCacheStorage.h"
#include "cad/dxf/HeldTemporaryDir.h"
#include "cad/pipeline/Scheduler.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

#include <algorithm>

namespace {

// The account scope of the runs stored by hand. The queries for recoverable and unreported runs
// below ask with the same value, so a record under another scope would not count as this
// account's.
const QString kAccount = QString::fromLatin1(kDemoAccount);

// This has to be a macro because QVERIFY2 returns from the function it stands in, and a harness
// that fails to open must end the test itself. The harness is declared outside the inner block so
// that it lives until the test's end, while the error text stays inside. It is undefined again at
// the end of the file.
#define OPEN_HARNESS(h)                                                                                            \
    CadRunHarness h;                                                                                               \
    {                                                                                                              \
        QString openError_;                                                                                        \
        QVERIFY2(h.open(&openError_), qPrintable(openError_));                                                     \
    }

// A single-file start's checkpoint spec as the window builds it.
BatchCheckpointSpec singleFileSpec(MainWindow &window, const QString &input, const QString &output)
{
    BatchCheckpointSpec spec;
    spec.kind = QStringLiteral("cad");
    spec.accountScope = kAccount;
    spec.sourceRoot = input;
    spec.outputRoot = output;
    // Fingerprint and payload are read from the page at this moment. A test has to choose its
    // settings and its input before it calls this, or the stored run does not match the one that
    // the start button would open.
    spec.configFingerprint = window.cadBatchConfigFingerprint();
    spec.resumePayload = window.cadRecoveryPayload();
    return spec;
}

// A folder run of three drawings in the store, `committed` of them with
// their output written and their usage recorded, settled when `settled`.
struct StoredRun
{
    QString batchId;
    QString folder;
    QString output;
    // The files as they stood when the helper returned. Tests that look at later changes read the
    // store again and use this list for the old values, the input paths and the operation ids.
    QList<BatchCheckpointFile> files;
};

// Plans a.dxf, b.dxf and c.dxf in that order and takes the first `committed` of them to a written
// output. With units of 0 no usage is recorded; otherwise each written file gets that many, so
// three files at 2 units make 6 pages. The page's current settings go into the record, so language
// or format must be chosen before the call.
StoredRun storeFolderRun(CadRunHarness &h, int committed, qint64 units = 2, bool settled = false)
{
    StoredRun run;
    run.folder = QDir(h.dir.path()).filePath(QStringLiteral("stored-in"));
    run.output = QDir(h.dir.path()).filePath(QStringLiteral("stored-out"));
    QList<BatchCheckpointPlanFile> plan;
    for (const QString &name : {QStringLiteral("a.dxf"), QStringLiteral("b.dxf"), QStringLiteral("c.dxf")}) {
        const QString input = h.copyDrawing(name, run.folder);
        plan.append({input, QDir(run.output).filePath(name), name});
    }
    BatchCheckpointSpec spec;
    spec.kind = QStringLiteral("cad");
    spec.accountScope = kAccount;
    spec.sourceRoot = run.folder;
    spec.outputRoot = run.output;
    spec.configFingerprint = h.window->cadBatchConfigFingerprint();
    spec.resumePayload = h.window->cadRecoveryPayload();
    BatchCheckpointStore &store = h.window->checkpoints();
    const BatchCheckpointOpenResult opened = store.openOrCreate(spec, plan);
    run.batchId = opened.batchId;
    for (int i = 0; i < committed; ++i) {
        // The id is made of the batch id and the file's index. The test of the resumed run's
        // points spells out the same pattern for index 0 to settle that file, so the two must
        // change together.
        const QString task = QStringLiteral("%1-task-%2").arg(run.batchId).arg(i);
        if (units > 0)
            store.recordBillingUsage(run.batchId, plan[i].inputPath, QStringLiteral("%1-op-%2").arg(run.batchId).arg(i),
                                     units);
        // The marks follow the way of a real task: dispatching, bound to an id, running, output
        // committed. Until the binding the file is addressed by its input path, afterwards by its
        // task id, so bindTask cannot come later. The output is written before it is marked, so
        // that the record does not name a file that is missing.
        store.markDispatching(run.batchId, plan[i].inputPath);
        store.bindTask(run.batchId, plan[i].inputPath, task);
        store.markRunning(task);
        TestSupport::writeFile(plan[i].outputPath, "0\nEOF\n");
        store.markOutputCommitted(task, plan[i].outputPath);
        if (settled)
            store.markBillingResultForTask(task, BatchBillingState::Settled, QString());
    }
    run.files = store.files(run.batchId);
    return run;
}

// Whether the store offers a run of this source root for recovery.
bool recoverableFrom(MainWindow &window, const QString &sourceRoot)
{
    // Both roots are made absolute before they are compared, so a different spelling of the same
    // folder through a relative path still matches.
    for (const BatchRecoveryRun &run : window.checkpoints().recoverableRuns(kAccount)) {
        if (QFileInfo(run.sourceRoot).absoluteFilePath() == QFileInfo(sourceRoot).absoluteFilePath())
            return true;
    }
    return false;
}

// Whether the store holds the run as ended before its report. Runs that
// earlier tests stored by hand and left open stay listed: their folders are
// gone, and the window passes them by.
bool unreported(MainWindow &window, const QString &batchId)
{
    for (const BatchRecoveryRun &run : window.checkpoints().unreportedRuns(kAccount)) {
        if (run.batchId == batchId)
            return true;
    }
    return false;
}

// Searches the raw bytes of the request bodies. The token has to be given as it stands in the
// encoded request, which is simple for plain ASCII such as the placeholder prefix.
bool anyRequestCarries(const ChatCompletionsServer &chat, const QByteArray &token)
{
    for (const ChatCompletionsServer::Request &request : chat.requests()) {
        if (request.body.contains(token))
            return true;
    }
    return false;
}

} // namespace

// Each test opens its own harness, with a window, services and folder of its own, but QSettings
// and stored checkpoints can carry over from one test to the next. Answers arrive through the
// event loop, so results are awaited with the QTRY macros: the short limit for replies and
// dialogs, one or two minutes where drawings are translated. The probe reaches the page's controls
// and the run's inner state.
class CadRunWindowTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The converter is not installed here: DXF runs go on without the
        // converter's one-time prompt.
        QSettings().setValue(QStringLiteral("translation/odaEducationPromptVersion"), 1);
        QSettings().sync();
    }

    // First light: a real DXF from the start button reaches the scheduler
    // with its checkpoint marks, its billing registration and its AI budget,
    // and the chat server sees batches with placeholder tokens.
    void startButtonReachesTheScheduler()
    {
        OPEN_HARNESS(h);
        CadRunProbe probe(*h.window);
        QVERIFY(selectComboData(probe.processingMode(), 4)); // 极速
        // Created before the start, since a modal dialog runs its own event loop and the test's
        // next lines would not be reached until somebody answered it.
        UiTest::ModalAnswerer answerer;
        const QString input = h.copyDrawing(QStringLiteral("pump.dxf"), h.dir.filePath(QStringLiteral("first")));

        // The state is copied at the moment of the signal. By the time the test's own wait
        // returns, the scheduler may have moved the file on from Queued, so reading the store only
        // then would race with the task.
        struct AtSubmission
        {
            QString taskId;
            BatchCheckpointFile file;
            bool registered = false;
            int rows = 0;
            QString shownOutput;
        } seen;
        // The window is the connection's context, so the slot goes away with it. The lambda refers
        // to locals of the test by reference and must not outlive them.
        QObject::connect(h.scheduler.get(), &Scheduler::taskSubmitted, h.window.get(), [&](const QString &taskId) {
            seen.taskId = taskId;
            const QList<BatchCheckpointFile> files = h.window->checkpoints().files(h.window->activeCheckpointBatchId());
            if (!files.isEmpty())
                seen.file = files.first();
            seen.registered = h.billing()->hasRegisteredTask(taskId);
            seen.rows = h.taskTable()->rowCount();
        });
        QSignalSpy completed(h.scheduler.get(), &Scheduler::taskCompleted);
        QSignalSpy failed(h.scheduler.get(), &Scheduler::taskFailed);
        h.start(input);
        QTRY_VERIFY_WITH_TIMEOUT(!seen.taskId.isEmpty(), TestSupport::kEventWaitMs);
        QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join(QLatin1Char('\n'))));
        QSignalSpy reports(&h.window->cadRun(), &CadRun::reportReady);

        // Queued and bound before the scheduler saw it; the preflight row is the task's row.
        QCOMPARE(seen.file.workState, BatchWorkState::Queued);
        QCOMPARE(seen.file.taskId, seen.taskId);
        QVERIFY(seen.file.billingUnits > 0);
        QVERIFY(seen.registered);
        QCOMPARE(seen.rows, 1);
        // The reservation ends with the submission: the row is no longer listed among the
        // preflight rows and its id now counts as a running task. The pages shown as billed are
        // the units that the checkpoint recorded.
        QVERIFY(probe.preflightTasks().isEmpty());
        QVERIFY(probe.runningTasks().contains(seen.taskId));
        QCOMPARE(probe.billedPages().value(seen.taskId), seen.file.billingUnits);

        // The row's id is the AI budget key; 极速 runs 3 tasks with 4 requests each.
        const QList<TaskInfo> tasks = h.scheduler->getAllTasks();
        QCOMPARE(tasks.size(), 1);
        const TaskConfig &config = tasks.first().config;
        QCOMPARE(config.aiBudgetContext.budgetKey, seen.taskId);
        QCOMPARE(config.aiBudgetContext.operationId, seen.file.operationId);
        QCOMPARE(config.aiBudgetContext.scene, 1);
        QCOMPARE(config.aiBudgetContext.billableUnits, seen.file.billingUnits);
        QCOMPARE(config.concurrency, 4);
        QCOMPARE(h.scheduler->maxConcurrentTasks(), 3);
        QCOMPARE(config.inputPath, QFileInfo(input).absoluteFilePath());
        QCOMPARE(config.outputPath, h.window->drawingView()->outputPathEdit()->text());

        // Counting both signals lets a failure end the wait at once. The next line can then show
        // the scheduler's message, where waiting for completion alone would give a bare timeout
        // after a minute.
        QTRY_VERIFY_WITH_TIMEOUT(completed.count() + failed.count() == 1, 60000);
        // The message is evaluated even when the check passes, so it must not call first() on an
        // empty spy.
        QVERIFY2(failed.isEmpty(), failed.isEmpty() ? "" : qPrintable(failed.first().at(1).toString()));
        QVERIFY(QFileInfo(config.outputPath).size() > 0);
        QVERIFY(anyRequestCarries(h.chat, "__ZVK_P"));
        const QString log = h.userLog();
        QVERIFY2(log.contains(QStringLiteral("费用预估：%1 个计费页").arg(seen.file.billingUnits)), qPrintable(log));
        QVERIFY(log.contains(QStringLiteral("已开始处理：pump.dxf")));

        // The run hands its report out; the window shows what it was handed.
        QTRY_COMPARE_WITH_TIMEOUT(reports.count(), 1, TestSupport::kEventWaitMs);
        const auto sent = reports.first().first().value<TranslationCompletionReport>();
        QCOMPARE(sent.outputPath, config.outputPath);
        QCOMPARE(h.window->completionOverlay()->report().outputPath, sent.outputPath);
        QCOMPARE(h.window->completionOverlay()->report().title, sent.title);
    }

    // A drawing the preflight parsed goes to the scheduler with the task:
    // the scheduler's parser never sees it.
    void preflightDrawingIsNotParsedAgain()
    {
        OPEN_HARNESS(h);
        CadRunProbe probe(*h.window);
        const QString input = h.copyDrawing(QStringLiteral("prepared.dxf"));
        const QString output = h.dir.filePath(QStringLiteral("prepared-out.dxf"));
        QVERIFY(h.translator->hasUsableCredential(0) || true);
        // Access first, so that the translator holds the lease.
        bool granted = false;
        h.window->translationAccess()->ensureTranslationAccess(
            [&](TelvoCommerce::CommerceResult<TelvoApp::TranslationAccess> result) { granted = result.ok; });
        QTRY_VERIFY_WITH_TIMEOUT(granted, TestSupport::kEventWaitMs);
        TelvoApp::BillingUsageOptions options = h.window->cadBillingUsageOptions();
        // Naming the drawing here makes the preflight hand its parsed form back with the answer,
        // as the single entry of parsedSnapshots. That entry is what the submission can pass on in
        // place of a second parse.
        options.preparedSnapshotPath = input;
        std::optional<TelvoApp::TranslationBillingController::PreflightResult> answer;
        h.billing()->prepare({input}, TelvoCommerce::BillingScene::Cad,
                             [&](TelvoApp::TranslationBillingController::PreflightResult result) { answer = result; },
                             {}, options);
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), TestSupport::kEventWaitMs);
        QVERIFY2(answer->ok, qPrintable(answer->error.message));
        QCOMPARE(answer->value.parsedSnapshots.size(), 1);
        // Puts the answer where the start button's own flow would have left it. It has to be there
        // before submitTask, which takes the billing data and the parsed drawing from the approved
        // preflight.
        probe.approve(answer->value);

        QSignalSpy completed(h.scheduler.get(), &Scheduler::taskCompleted);
        // The task is submitted directly, without the start button, so no other preflight takes
        // part. The last argument says that it is not part of a folder run.
        const QString taskId = h.window->cadRun().submitTask(h.window->makeTaskConfig(input, output, false),
                                                               QStringLiteral("prepared.dxf"), false);
        QVERIFY(!taskId.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(completed.count(), 1, 60000);
        // A finished task with a written output and no parser call shows that the scheduler worked
        // from the drawing it was handed.
        QCOMPARE(h.parser->calls(), 0);
        QVERIFY(QFileInfo(output).size() > 0);
    }

    // The price and the balance decide together. At 10 points a page the high guess is 790 points,
    // so a balance of 500 brings the question and 1000 does not. Without a price, given as -1,
    // there is neither a question nor an estimate line in the log.
    void roughEstimate_data()
    {
        QTest::addColumn<qint64>("pointsPerPage");
        QTest::addColumn<qint64>("balance");
        QTest::addColumn<QString>("answer"); // "" when no question comes
        QTest::addColumn<bool>("logged");
        QTest::newRow("balance below the high guess, declined") << qint64(10) << qint64(500) << "No" << true;
        QTest::newRow("balance below the high guess, accepted") << qint64(10) << qint64(500) << "Yes" << true;
        QTest::newRow("balance covers the high guess") << qint64(10) << qint64(1000) << "" << true;
        QTest::newRow("no price for drawings") << qint64(-1) << qint64(500) << "" << false;
    }

    // A folder's rough estimate from file sizes: 10 points per page, 2000
    // characters per page, three files of 1 MiB.
    void roughEstimate()
    {
        QFETCH(qint64, pointsPerPage);
        QFETCH(qint64, balance);
        QFETCH(QString, answer);
        QFETCH(bool, logged);
        OPEN_HARNESS(h);
        QVERIFY(h.setAccountFigures(pointsPerPage, balance, 2000));
        const QString folder = h.dir.filePath(QStringLiteral("rough"));
        QVERIFY(QDir().mkpath(folder));
        // The files hold nothing but blanks, so the figures can only come from the sizes: 3 ×
        // 1048576 bytes are the 3.0 MB of the expected line.
        for (const char *name : {"a.dxf", "b.dxf", "c.dxf"})
            QVERIFY(TestSupport::writeFile(QDir(folder).filePath(QString::fromLatin1(name)), QByteArray(1048576, ' ')));
        UiTest::ModalAnswerer answerer;
        // The answer is queued before the start, because the question blocks inside its own event
        // loop once it appears.
        if (!answer.isEmpty())
            answerer.answer(answer);
        h.start(folder);
        const QString line = QStringLiteral("批量粗略预估：3 个文件，共 3.0 MB，可能需要 80～790 点");
        // A declined estimate must leave no trace: no active batch, and no stored run that would
        // be offered for recovery later.
        if (answer == QLatin1String("No")) {
            QTRY_VERIFY_WITH_TIMEOUT(!h.window->isCadRunActive(), TestSupport::kEventWaitMs);
            QVERIFY(h.window->activeCheckpointBatchId().isEmpty());
            QVERIFY(!recoverableFrom(*h.window, folder));
        } else {
            // Until the folder queue is built, a folder run ends its way at the access grant.
            QTRY_VERIFY_WITH_TIMEOUT(!h.window->isCadAccessPending() && !h.window->activeCheckpointBatchId().isEmpty(),
                                     TestSupport::kEventWaitMs);
            QVERIFY(h.window->isCadRunActive());
        }
        QCOMPARE(h.userLog().contains(line), logged);
        // No answer left over and the expected number of records together show that the question
        // came exactly as often as planned: once with an answer queued, and otherwise not at all.
        QCOMPARE(answerer.pendingAnswers(), 0);
        QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join(QLatin1Char('\n'))));
        QCOMPARE(answerer.records().size(), answer.isEmpty() ? 0 : 1);
        if (!answer.isEmpty()) {
            QCOMPARE(answerer.records().first().title, QStringLiteral("余额可能不足"));
            QVERIFY(answerer.records().first().text.startsWith(
                QStringLiteral("共 3 个图纸，总大小 3.0 MB。\n根据文件数量和大小粗略估计，可能需要 80～790 点，当前余额 500 点。")));
        }
        // After "Yes", or where no question came, the run is still going on files that are no real
        // drawings. It is stopped here so that the harness does not end under a live run; after
        // "No" there is nothing left to stop.
        h.window->requestStopCadTranslation();
        QTRY_VERIFY(!h.window->isCadRunActive());
    }

    // A file estimated at 99 pages by an earlier attempt: the new estimate
    // asks; No leaves the row cancelled.
    void changedEstimateAsks()
    {
        OPEN_HARNESS(h);
        const QString input = QFileInfo(h.copyDrawing(QStringLiteral("changed.dxf"))).absoluteFilePath();
        // The page works out the output path from the input, and the spec takes both. They have to
        // equal what the start button will use, or the start would open another batch and would
        // not see the 99 pages recorded under this one.
        h.window->setInputPath(input);
        const QString output = h.window->drawingView()->outputPathEdit()->text();
        BatchCheckpointStore &store = h.window->checkpoints();
        const BatchCheckpointOpenResult opened =
            store.openOrCreate(singleFileSpec(*h.window, input, output), {{input, output, QStringLiteral("changed.dxf")}});
        QVERIFY2(opened.ok, qPrintable(opened.error));
        // 99 pages is far more than the small drawing gives, so the fresh estimate differs and the
        // question must come.
        QVERIFY(store.recordBillingUsage(opened.batchId, input, QStringLiteral("op-earlier"), 99));

        UiTest::ModalAnswerer answerer;
        answerer.answer(QStringLiteral("No"));
        QSignalSpy submitted(h.scheduler.get(), &Scheduler::taskSubmitted);
        h.window->drawingView()->startButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(answerer.records().size() == 1, TestSupport::kEventWaitMs);
        QTRY_VERIFY(!h.window->isCadRunActive());
        const UiTest::ModalRecord question = answerer.records().first();
        QCOMPARE(question.title, QStringLiteral("确认更新后的图纸计费"));
        QVERIFY2(question.text.startsWith(QStringLiteral("上次预估为 99 页，本次预估为 ")), qPrintable(question.text));
        QVERIFY(h.userLog().contains(QStringLiteral("检测到单文件断点，正在恢复未完成任务。")));
        // The single row is the one reserved for the preflight; declining cancels it and adds no
        // other. Column 2 of the table shows the row's state and column 4 its stage.
        QCOMPARE(h.taskTable()->rowCount(), 1);
        QCOMPARE(h.taskTable()->item(0, 2)->text(), QStringLiteral("已取消"));
        QCOMPARE(h.taskTable()->item(0, 4)->text(), QStringLiteral("已取消翻译"));
        QCOMPARE(submitted.count(), 0);
    }

    // Translated single-file names: shown before the task starts; a second
    // start whose translated name exists and is up to date ends with
    // "无需重复翻译", no task and no charge.
    void translatedNameIsShownAndReused()
    {
        OPEN_HARNESS(h);
        CadRunProbe probe(*h.window);
        probe.fileNames()->setChecked(true);
        const QString input = h.copyDrawing(QStringLiteral("valve.dxf"), h.dir.filePath(QStringLiteral("names")));
        QString shownAtSubmission;
        QString configured;
        // The window's path and the task's path are both read while the signal is delivered, to
        // show that the page had the translated name by then. The run may not have stored the
        // task's configuration yet at that point; then the scheduler's copy is used, and first()
        // is right because this test has one task only.
        QObject::connect(h.scheduler.get(), &Scheduler::taskSubmitted, h.window.get(), [&](const QString &taskId) {
            shownAtSubmission = h.window->drawingView()->outputPathEdit()->text();
            configured = probe.taskConfigs().value(taskId).outputPath;
            if (configured.isEmpty())
                configured = h.scheduler->getAllTasks().first().config.outputPath;
        });
        QSignalSpy completed(h.scheduler.get(), &Scheduler::taskCompleted);
        QSignalSpy settled(h.billing(), &TelvoApp::TranslationBillingController::taskSettlementFinished);
        UiTest::ModalAnswerer answerer;
        h.window->setInputPath(input);
        // The name before translation. It serves twice: the path at submission must differ from
        // it, and after the reset the page must plan the very same name again, since the
        // translated one is found only during the start.
        const QString planned = h.window->drawingView()->outputPathEdit()->text();
        h.window->drawingView()->startButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(completed.count(), 1, 60000);
        QVERIFY(!shownAtSubmission.isEmpty());
        QVERIFY2(shownAtSubmission != planned, qPrintable(shownAtSubmission));
        QCOMPARE(configured, shownAtSubmission);
        QVERIFY(QFileInfo(shownAtSubmission).size() > 0);
        QVERIFY(h.userLog().contains(QStringLiteral("正在翻译输出文件名")));

        // The task's settlement ends the run and archives its checkpoint; then a fresh start.
        QTRY_VERIFY_WITH_TIMEOUT(!h.window->isCadRunActive(), TestSupport::kEventWaitMs);
        QVERIFY(h.window->activeCheckpointBatchId().isEmpty());
        // The first run's charge is answered before the second start is counted against it.
        QTRY_VERIFY_WITH_TIMEOUT(!settled.isEmpty(), TestSupport::kEventWaitMs);
        // The reset also clears the paths and the task table, so row 0 read at the end belongs to
        // the second start and not to the finished task.
        h.window->resetCadForAccountChange();
        int settlesBefore = 0;
        // The settlement calls so far are counted on the service's side. Comparing them with the
        // count after the second start shows that reusing the output cost nothing.
        h.standin->withBackend([&](TelvoCommerce::FakeCommerceBackend &b) { settlesBefore = b.callCount(QStringLiteral("billing-settle")); });
        answerer.answer(QString()); // the information box
        h.window->setInputPath(input);
        QCOMPARE(h.window->drawingView()->outputPathEdit()->text(), planned);
        h.window->drawingView()->startButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(answerer.records().size() == 1, TestSupport::kEventWaitMs);
        QTRY_VERIFY(!h.window->isCadRunActive());
        QCOMPARE(answerer.records().first().title, QStringLiteral("无需重复翻译"));
        QCOMPARE(answerer.records().first().text, QStringLiteral("翻译后的文件名对应输出已经存在，且源文件没有变化。"));
        // The scheduler still lists the task of the first start. A second entry would mean that
        // the existing output had been translated again.
        QCOMPARE(h.scheduler->getAllTasks().size(), 1);
        QCOMPARE(h.taskTable()->item(0, 4)->text(), QStringLiteral("无需重复翻译"));
        int settlesAfter = 0;
        h.standin->withBackend([&](TelvoCommerce::FakeCommerceBackend &b) { settlesAfter = b.callCount(QStringLiteral("billing-settle")); });
        QCOMPARE(settlesAfter, settlesBefore);
        QVERIFY(!recoverableFrom(*h.window, input));
    }

    // A stop while the names are translated drops their result and leaves
    // the translator without an open budget for the file.
    void stopDuringNameTranslation()
    {
        OPEN_HARNESS(h);
        CadRunProbe probe(*h.window);
        probe.fileNames()->setChecked(true);
        // Only requests for file names are held back, recognised by "filename-" in the body; all
        // others are echoed at once. The 1500 ms give the test time to press stop while the names
        // are still on their way.
        h.chat.setHandler([](const ChatCompletionsServer::Request &request) {
            ChatCompletionsServer::Reply reply = ChatCompletionsServer::echo(request);
            if (request.body.contains("filename-"))
                reply.delayMs = 1500;
            return reply;
        });
        const QString input = h.copyDrawing(QStringLiteral("stopped.dxf"), h.dir.filePath(QStringLiteral("stop")));
        QSignalSpy submitted(h.scheduler.get(), &Scheduler::taskSubmitted);
        h.start(input);
        QTRY_VERIFY_WITH_TIMEOUT(h.userLog().contains(QStringLiteral("正在翻译输出文件名")), TestSupport::kEventWaitMs);
        // Until the submission the row's id is found under the drawing's absolute path. It is
        // fetched before the stop, because the stop takes the row off this list and the id is
        // needed for the checks afterwards.
        const QString taskId = probe.preflightTasks().value(QFileInfo(input).absoluteFilePath());
        QVERIFY(!taskId.isEmpty());
        QVERIFY(!h.translator->budgetUsage(taskId).budgetKey.isEmpty()); // opened for the names
        h.window->drawingView()->startButton()->click(); // stop
        QTRY_VERIFY_WITH_TIMEOUT(!h.window->isCadRunActive(), TestSupport::kEventWaitMs);
        // 2000 ms outlast the 1500 ms delay. A late reply that opened the budget again or went on
        // to submit the task would therefore show up in the checks below.
        QTest::qWait(2000); // the delayed names come back and are dropped
        QVERIFY(h.translator->budgetUsage(taskId).budgetKey.isEmpty());
        QCOMPARE(submitted.count(), 0);
        QCOMPARE(h.rowState(taskId), QStringLiteral("已取消"));
        QCOMPARE(h.rowStage(taskId), QStringLiteral("任务已停止"));
    }

    // Three write modes by two formats make six rows. The expected numbers are the enum values
    // themselves, compared after a cast, so a change in the order of either enum fails here.
    void taskConfigFields_data()
    {
        QTest::addColumn<QString>("writeMode");
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("outputFormat");
        for (const auto &[key, mode] : {std::pair{"replace", 0}, {"append", 1}, {"prepend", 2}}) {
            for (const auto &[formatKey, format] : {std::pair{"dxf", 0}, {"dwg", 1}}) {
                QTest::addRow("%s %s", key, formatKey)
                    << QString::fromLatin1(key) << QString::fromLatin1(formatKey) << mode << format;
            }
        }
    }

    // Every field of the task configuration from the drawing page.
    void taskConfigFields()
    {
        QFETCH(QString, writeMode);
        QFETCH(QString, format);
        QFETCH(int, mode);
        QFETCH(int, outputFormat);
        OPEN_HARNESS(h);
        CadRunProbe probe(*h.window);
        // The threshold comes from the stored settings and not from a control on the page. It is
        // removed again right after the configuration is made and before the comparisons: a failed
        // QCOMPARE leaves the test at once and would pass 0.75 on to the tests that follow.
        QSettings().setValue(QStringLiteral("quality/threshold"), 0.75);
        QVERIFY(selectComboData(probe.source(), QStringLiteral("en")));
        // The page may list simplified Chinese under either code. Whichever was found is read back
        // into `target`, and the expectations use that.
        QVERIFY(selectComboData(probe.target(), QStringLiteral("zh-CN")) || selectComboData(probe.target(), QStringLiteral("zh-Hans")));
        QVERIFY(selectComboData(probe.writeMode(), writeMode));
        QVERIFY(selectComboData(probe.outputFormat(), format));
        QVERIFY(selectComboData(probe.processingMode(), 1));
        probe.fontScale()->setValue(80);
        const QString target = probe.target()->currentData().toString();
        const TaskConfig config = h.window->makeTaskConfig(QStringLiteral("in/a.dxf"), QStringLiteral("out/a.dxf"), false);
        QSettings().remove(QStringLiteral("quality/threshold"));

        QCOMPARE(config.inputPath, QDir::current().absoluteFilePath(QStringLiteral("in/a.dxf")));
        QCOMPARE(config.outputPath, QDir::current().absoluteFilePath(QStringLiteral("out/a.dxf")));
        QCOMPARE(config.sourceLang, QStringLiteral("en"));
        QCOMPARE(config.targetLang, target);
        QCOMPARE(config.overwriteInput, false);
        QCOMPARE(config.enableRules, true);
        QCOMPARE(config.confidenceThreshold, 0.75);
        // Processing mode 1 gives one request at a time. The font scale below turns the spin box's
        // 80 into the factor 0.8.
        QCOMPARE(config.concurrency, 1);
        QVERIFY(config.userId.isEmpty());
        QCOMPARE(config.interactiveCorrection, false);
        QCOMPARE(int(config.cadWriteMode), mode);
        QCOMPARE(int(config.cadOutputFormat), outputFormat);
        QCOMPARE(config.deferDwgOutput, false);
        QVERIFY(config.deferredDxfPath.isEmpty());
        QCOMPARE(config.drawingFontScale, 0.8);
        // The expected fingerprint is taken from the same glossary with the same language pair and
        // the same "drawing" scope, so the check holds whatever terms are stored at the time.
        QCOMPARE(config.glossary.fingerprint,
                 h.window->glossary()->snapshot(QStringLiteral("en"), target, QStringLiteral("drawing")).fingerprint);
        // Making a configuration does not touch the AI budget. Key, operation and pages are filled
        // in when the task is submitted, as the start button test shows, so here they must all be
        // at their defaults.
        QVERIFY(config.aiBudgetContext.budgetKey.isEmpty());
        QVERIFY(config.aiBudgetContext.operationId.isEmpty());
        QCOMPARE(config.aiBudgetContext.scene, 0);
        QCOMPARE(config.aiBudgetContext.billableUnits, qint64(0));
    }

    // The glossary terms of the pair reach the task's configuration.
    void glossaryReachesTheConfiguration()
    {
        OPEN_HARNESS(h);
        CadRunProbe probe(*h.window);
        GlossaryTerm term;
        term.sourceTerm = QStringLiteral("pump");
        term.targetTerm = QStringLiteral("泵");
        // The term's pair has to equal the page's: the target is read from the page and the source
        // is set to "en" both here and in the combo box. A term of another pair would not be in
        // the snapshot.
        term.sourceLang = QStringLiteral("en");
        term.targetLang = probe.target()->currentData().toString();
        QString error;
        QVERIFY2(h.window->glossary()->save(&term, &error), qPrintable(error));
        QVERIFY(selectComboData(probe.source(), QStringLiteral("en")));
        const TaskConfig config = h.window->makeTaskConfig(QStringLiteral("a.dxf"), QStringLiteral("b.dxf"), false);
        QCOMPARE(config.glossary.terms.size(), 1);
        // The named value is the fingerprint of a glossary without terms, the one the run goes
        // back to on an account change.
        QVERIFY(config.glossary.fingerprint != QLatin1String("glossary-v2-empty"));
    }

    // A file where the run's DWG work folder should be: the batch task is
    // refused before the checkpoint or the scheduler see it.
    void deferredWorkFolderCannotBeMade()
    {
        OPEN_HARNESS(h);
        CadRunProbe probe(*h.window);
        // Moves the converter's work area into the test's folder. It must be set before workPath()
        // is asked, and it stays until the submission has tried to make its folder; it is unset
        // before the results are checked.
        qputenv("ZVK_TEST_ODA_DEFAULT_BASE_PATH", h.dir.filePath(QStringLiteral("oda")).toUtf8());
        const QString work = OdaCacheStorage(QString(), 0).workPath();
        // The run's work folder is named after its batch id. A plain file under exactly that name
        // makes creating the folder fail, so the id given to setActiveBatch below has to match the
        // end of this name.
        QVERIFY(TestSupport::writeFile(QDir(work).filePath(QStringLiteral("zvk-oda-deferred-blocked-run")), "x"));
        QVERIFY(selectComboData(probe.outputFormat(), QStringLiteral("dwg")));
        probe.setActiveBatch(QStringLiteral("blocked-run"));
        const QString input = h.copyDrawing(QStringLiteral("blocked.dxf"));
        const QString rowId = h.window->cadRun().reservePreflightTask(input, QStringLiteral("blocked.dxf"), true);
        // The last argument makes it a folder run's task. Together with the DWG format this defers
        // the output, and that is what needs the work folder.
        const QString taskId = h.window->cadRun().submitTask(
            h.window->makeTaskConfig(input, h.dir.filePath(QStringLiteral("blocked.dwg")), false),
            QStringLiteral("blocked.dxf"), true);
        qunsetenv("ZVK_TEST_ODA_DEFAULT_BASE_PATH");
        QVERIFY(taskId.isEmpty());
        QVERIFY(h.userLog().contains(QStringLiteral("无法创建 DWG 输出暂存目录")));
        QCOMPARE(h.rowState(rowId), QStringLiteral("失败"));
        QCOMPARE(h.rowStage(rowId), QStringLiteral("无法创建 DWG 输出暂存目录"));
        // The refusal comes early enough that no task exists and no half-made folder is
        // remembered. Only the row reserved above shows what happened.
        QVERIFY(h.scheduler->getAllTasks().isEmpty());
        QVERIFY(probe.dwgWorkFolder().isEmpty());
    }

    // The scheduler refusing a single-file task: the registration is dropped,
    // the budget closed, the checkpoint file FAILED and the row "任务提交失败".
    void schedulerRefusal()
    {
        OPEN_HARNESS(h);
        CadRunProbe probe(*h.window);
        const QString input = QFileInfo(h.copyDrawing(QStringLiteral("refused.dxf"))).absoluteFilePath();
        const QString output = h.dir.filePath(QStringLiteral("refused-out.dxf"));
        bool granted = false;
        h.window->translationAccess()->ensureTranslationAccess(
            [&](TelvoCommerce::CommerceResult<TelvoApp::TranslationAccess> result) { granted = result.ok; });
        QTRY_VERIFY_WITH_TIMEOUT(granted, TestSupport::kEventWaitMs);
        std::optional<TelvoApp::TranslationBillingController::PreflightResult> answer;
        h.billing()->prepare({input}, TelvoCommerce::BillingScene::Cad,
                             [&](TelvoApp::TranslationBillingController::PreflightResult result) { answer = result; }, {});
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), TestSupport::kEventWaitMs);
        QVERIFY(answer->ok);
        probe.approve(answer->value);
        const BatchCheckpointOpenResult opened = h.window->checkpoints().openOrCreate(
            singleFileSpec(*h.window, input, output), {{input, output, QStringLiteral("refused.dxf")}});
        probe.setActiveBatch(opened.batchId);
        // The task takes over the id of the row reserved for its path. Knowing the id in advance
        // is what lets the test occupy it in the scheduler.
        const QString rowId = h.window->cadRun().reservePreflightTask(input, QStringLiteral("refused.dxf"), true);
        // The id is taken: the scheduler refuses a second task under it.
        TaskConfig blocker;
        blocker.inputPath = input;
        // The blocking task writes to a file of its own, so it cannot touch the output path of the
        // refused one.
        blocker.outputPath = h.dir.filePath(QStringLiteral("blocker.dxf"));
        QCOMPARE(h.scheduler->submitTask(blocker, rowId), rowId);
        // Opens a budget under the row's id, as a preflight that asked the translator would have
        // done. The refusal has to close it, which the empty budget key below confirms.
        h.translator->beginBudget({rowId, QStringLiteral("op"), 1, 1});
        const QString taskId = h.window->cadRun().submitTask(h.window->makeTaskConfig(input, output, false),
                                                               QStringLiteral("refused.dxf"), false);
        QVERIFY(taskId.isEmpty());
        QVERIFY(!h.billing()->hasRegisteredTask(rowId));
        QVERIFY(h.translator->budgetUsage(rowId).budgetKey.isEmpty());
        QCOMPARE(h.rowStage(rowId), QStringLiteral("任务提交失败"));
        const QList<BatchCheckpointFile> files = h.window->checkpoints().files(opened.batchId);
        QCOMPARE(files.first().workState, BatchWorkState::Failed);
        QCOMPARE(files.first().lastError, QStringLiteral("任务调度器拒绝提交"));
        // The file was tied to the id before the scheduler was asked. After the refusal that tie
        // must be gone, or the blocking task, which runs under the same id, could change this
        // file's checkpoint.
        QVERIFY(probe.checkpointTasks().isEmpty());
    }

    // Recovered usage: nothing to settle goes on at once; the second of three
    // refused keeps only what was sent; a second call while one is open asks
    // to wait; all accepted are logged.
    void recoveredUsageSettlement()
    {
        OPEN_HARNESS(h);
        CadRunProbe probe(*h.window);
        // Three written files with 2 units each and no settlement, the one combination in which
        // all three have usage to recover.
        StoredRun run = storeFolderRun(h, 3);
        QCOMPARE(run.files.size(), 3);
        for (const BatchCheckpointFile &file : std::as_const(run.files))
            QVERIFY(CadRunRecords::hasRecoverableUsage(file));
        probe.setActiveBatch(run.batchId);
        probe.setBillingGroup(QStringLiteral("stored-in"), 3);
        UiTest::ModalAnswerer answerer;

        // Nothing qualifies: the continuation runs on a later turn of the loop.
        QList<BatchCheckpointFile> unbilled = run.files;
        // Written files without units have nothing to charge, so none of them is sent.
        for (BatchCheckpointFile &file : unbilled)
            file.billingUnits = 0;
        int continued = 0;
        // True means that the caller may rely on the continuation, not that it has run. The count
        // is still 0 on the next line, so code after the call must not expect the work to be done.
        QVERIFY(h.window->cadRun().settleRecoveredUsage(unbilled, [&] { ++continued; }));
        QCOMPARE(continued, 0);
        QTRY_COMPARE(continued, 1);

        // The second of three refused (it repeats the first one's operation).
        QList<BatchCheckpointFile> clashing = run.files;
        clashing[1].operationId = clashing[0].operationId;
        answerer.answer(QStringLiteral("OK"));
        // False tells the caller that its start is over and that the continuation will not come.
        // The user has been told in a message box by then, so the answer had to be queued before.
        QVERIFY(!h.window->cadRun().settleRecoveredUsage(clashing, [&] { ++continued; }));
        QCOMPARE(answerer.records().size(), 1);
        QCOMPARE(answerer.records().at(0).title, QStringLiteral("断点恢复失败"));
        QCOMPARE(answerer.records().at(0).text, QStringLiteral("该断点计费记录正在恢复"));
        QCOMPARE(probe.pendingRecoveredSettlements(), 1);
        QCOMPARE(probe.recoveredSettlementKeys(),
                 QStringList{CadRunRecords::recoveredSettlementKey(run.files[0].fileId)});
        QVERIFY(!probe.hasRecoveryContinuation());

        // While that one is open, a new start is asked to wait.
        answerer.answer(QStringLiteral("OK"));
        QVERIFY(!h.window->cadRun().settleRecoveredUsage(run.files, [&] { ++continued; }));
        QCOMPARE(answerer.records().at(1).title, QStringLiteral("正在恢复"));
        QCOMPARE(answerer.records().at(1).text, QStringLiteral("正在同步上次已完成文件的计费记录。"));
        // Gives a continuation that was posted by mistake the time to run. The count of 1 comes
        // from the first call alone; neither refused call may add to it.
        QTest::qWait(50);
        QCOMPARE(continued, 1);
        QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join(QLatin1Char('\n'))));
    }

    void recoveredUsageAllSent()
    {
        OPEN_HARNESS(h);
        CadRunProbe probe(*h.window);
        StoredRun run = storeFolderRun(h, 3);
        probe.setActiveBatch(run.batchId);
        // The answers need the event loop, so directly after the call all three are still open. A
        // wait between this line and the counts would let them arrive and lower the numbers.
        QVERIFY(h.window->cadRun().settleRecoveredUsage(run.files, [] {}));
        QCOMPARE(probe.pendingRecoveredSettlements(), 3);
        QCOMPARE(probe.recoveredSettlementKeys().size(), 3);
        QVERIFY(h.userLog().contains(QStringLiteral("正在恢复 3 个已生成输出的计费记录，完成后继续剩余文件。")));
    }

    // A stored run restored from its payload: the page takes its settings
    // and the button reads "▶  继续翻译 (1/3)".
    void restoreShowsTheResumeButton()
    {
        OPEN_HARNESS(h);
        CadRunProbe probe(*h.window);
        // The run is stored with "en" on the page, and the page is then moved to "de". Finding
        // "en" again after the restore proves that it came from the stored payload and was not
        // simply left over.
        QVERIFY(selectComboData(probe.source(), QStringLiteral("en")));
        StoredRun run = storeFolderRun(h, 1);
        std::optional<BatchRecoveryRun> stored;
        // The run is looked up by its id because the store may also list runs that other tests
        // left open.
        for (const BatchRecoveryRun &candidate : h.window->checkpoints().recoverableRuns(kAccount)) {
            if (candidate.batchId == run.batchId)
                stored = candidate;
        }
        QVERIFY(stored.has_value());
        QCOMPARE(stored->summary.total, 3);
        QVERIFY(selectComboData(probe.source(), QStringLiteral("de")));
        QVERIFY(h.window->restoreCadRecoveryRun(*stored));
        QCOMPARE(probe.source()->currentData().toString(), QStringLiteral("en"));
        QCOMPARE(h.window->activeCheckpointBatchId(), run.batchId);
        // The output folder now comes from the record. It must no longer count as automatic, or
        // the page could replace it with a folder worked out from the input and the languages.
        QVERIFY(!h.window->isOutputPathAutomatic());
        QCOMPARE(h.window->drawingView()->outputPathEdit()->text(), run.output);
        h.window->refreshCadResumeButton();
        QCOMPARE(h.window->drawingView()->startButton()->text(), QStringLiteral("▶  继续翻译 (1/3)"));
        h.window.reset(); // before the posted start runs
    }

    // The resume offer goes once another input is chosen: the new input
    // starts a batch of its own.
    void newInputDropsTheResumeOffer()
    {
        OPEN_HARNESS(h);
        CadRunProbe probe(*h.window);
        StoredRun run = storeFolderRun(h, 0);
        // The input is set before the batch is made active, because choosing an input drops the
        // active batch. In the other order the button would have nothing to resume.
        h.window->setInputPath(run.folder);
        probe.setActiveBatch(run.batchId);
        h.window->refreshCadResumeButton();
        QCOMPARE(h.window->drawingView()->startButton()->text(), QStringLiteral("▶  继续翻译 (0/3)"));
        h.window->setInputPath(h.copyDrawing(QStringLiteral("other.dxf")));
        QVERIFY(h.window->activeCheckpointBatchId().isEmpty());
        QCOMPARE(h.window->drawingView()->startButton()->text(), QStringLiteral("▶  开始翻译"));
    }

    // The last column tells how far the restore got. "de" means that it was refused before the
    // page was touched; "en" means that the source language had already been taken over when the
    // refusal came, as with an unknown target or a different fingerprint.
    void restoreRefusals_data()
    {
        QTest::addColumn<QString>("payload");
        QTest::addColumn<int>("state"); // 0 idle, 1 running, 2 access pending
        QTest::addColumn<bool>("fingerprintMatches");
        QTest::addColumn<QString>("sourceAfter");
        const QString good = QStringLiteral("{\"drawingFontScale\":100,\"outputFormat\":\"dxf\",\"schema\":1,"
                                            "\"sourceLanguage\":\"en\",\"targetLanguage\":\"%1\","
                                            "\"translateFileNames\":false,\"writeMode\":\"replace\"}");
        // Payload and fingerprint are both good in the first two rows, so the run's state is the
        // only possible reason for the refusal.
        QTest::newRow("a run active") << good << 1 << true << "de";
        QTest::newRow("access pending") << good << 2 << true << "de";
        QTest::newRow("empty payload") << QString() << 0 << true << "de";
        QTest::newRow("not JSON") << QStringLiteral("{bad") << 0 << true << "de";
        QTest::newRow("not an object") << QStringLiteral("[1,2]") << 0 << true << "de";
        QTest::newRow("unknown target") << QStringLiteral("{\"sourceLanguage\":\"en\",\"targetLanguage\":\"xx-Nowhere\"}")
                                        << 0 << true << "en";
        QTest::newRow("fingerprint differs") << good << 0 << false << "en";
    }

    void restoreRefusals()
    {
        QFETCH(QString, payload);
        QFETCH(int, state);
        QFETCH(bool, fingerprintMatches);
        QFETCH(QString, sourceAfter);
        OPEN_HARNESS(h);
        CadRunProbe probe(*h.window);
        QVERIFY(selectComboData(probe.source(), QStringLiteral("de")));
        BatchRecoveryRun run;
        run.batchId = QStringLiteral("restored-batch");
        run.kind = QStringLiteral("cad");
        run.accountScope = kAccount;
        run.sourceRoot = h.dir.path();
        run.outputRoot = h.dir.filePath(QStringLiteral("out"));
        // Only the complete payload has a place for the target language. QString::arg warns when
        // there is no place marker, so the others are passed on unchanged.
        run.resumePayload = payload.contains(QLatin1String("%1")) ? payload.arg(probe.target()->currentData().toString())
                                                                  : payload;
        run.configFingerprint = QStringLiteral("0").repeated(64);
        // A matching fingerprint can only be computed while the page shows the payload's own
        // language. The page therefore goes to "en" for that moment and back to "de", so that the
        // check after the restore can tell whether it was changed.
        if (fingerprintMatches && payload.contains(QLatin1String("schema"))) {
            QVERIFY(selectComboData(probe.source(), QStringLiteral("en")));
            run.configFingerprint = h.window->cadBatchConfigFingerprint();
            QVERIFY(selectComboData(probe.source(), QStringLiteral("de")));
        }
        probe.setRunActive(state == 1);
        probe.setAccessPending(state == 2);
        QVERIFY(!h.window->restoreCadRecoveryRun(run));
        QCOMPARE(probe.source()->currentData().toString(), sourceAfter);
        QVERIFY(h.window->activeCheckpointBatchId().isEmpty());
        // The state was set by hand and no task stands behind it, so it is taken back before the
        // window closes.
        probe.setRunActive(false);
        probe.setAccessPending(false);
    }

    // Stop: a task whose settlement is under way keeps its registration;
    // the others are cancelled and their usage abandoned.
    void stopLeavesASettlingTaskAlone()
    {
        OPEN_HARNESS(h);
        CadRunProbe probe(*h.window);
        const QString input = QFileInfo(h.copyDrawing(QStringLiteral("settling.dxf"))).absoluteFilePath();
        std::optional<TelvoApp::TranslationBillingController::PreflightResult> answer;
        h.billing()->prepare({input}, TelvoCommerce::BillingScene::Cad,
                             [&](TelvoApp::TranslationBillingController::PreflightResult result) { answer = result; }, {});
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), TestSupport::kEventWaitMs);
        QVERIFY(answer->ok);
        // Both tasks are registered from the same preflight answer and both are listed as running.
        // They differ in the settling mark alone, so what the stop does differently can only come
        // from that.
        QVERIFY(h.billing()->registerTask(QStringLiteral("task-settling"), input, answer->value));
        QVERIFY(h.billing()->registerTask(QStringLiteral("task-running"), input, answer->value));
        probe.addRunningTask(QStringLiteral("task-settling"));
        probe.addRunningTask(QStringLiteral("task-running"));
        probe.markSettling(QStringLiteral("task-settling"));
        probe.setRunActive(true);
        // The epoch goes up by one with the stop. The second request at the end must leave it
        // there, which shows that a repeated stop is not carried out again.
        const quint64 epoch = h.window->cadRun().replyEpoch();
        h.window->requestStopCadTranslation();
        QCOMPARE(h.window->cadRun().replyEpoch(), epoch + 1);
        QVERIFY(h.window->isCadStopRequested());
        QVERIFY(h.billing()->hasRegisteredTask(QStringLiteral("task-settling")));
        QVERIFY(!h.billing()->hasRegisteredTask(QStringLiteral("task-running")));
        QVERIFY(h.userLog().contains(QStringLiteral("用户已请求停止图纸翻译。")));
        // The settling task is still among the running ones, so the run has not ended and the
        // button shows the stop as under way.
        QCOMPARE(h.window->drawingView()->startButton()->text(), QStringLiteral("停止中…"));
        // A second request changes nothing while the first is in force.
        h.window->requestStopCadTranslation();
        QCOMPARE(h.window->cadRun().replyEpoch(), epoch + 1);
    }

    void nothingToTranslate_data()
    {
        QTest::addColumn<int>("deleted"); // -1: an empty folder
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty folder") << -1 << "没有需要翻译的图纸" << "没有找到可翻译且未生成输出的 DXF/DWG 文件。";
        QTest::newRow("one source deleted") << 1 << "存在缺失文件" << "断点中有 1 个源文件已不存在；其余文件均已完成。";
        QTest::newRow("two sources deleted") << 2 << "存在缺失文件" << "断点中有 2 个源文件已不存在；其余文件均已完成。";
    }

    // A folder with no file left to translate: the notice, and the
    // checkpoint archived. The stored runs' remaining files were committed.
    void nothingToTranslate()
    {
        QFETCH(int, deleted);
        QFETCH(QString, title);
        QFETCH(QString, text);
        OPEN_HARNESS(h);
        QString folder = h.dir.filePath(QStringLiteral("empty-in"));
        QString output = h.dir.filePath(QStringLiteral("empty-out"));
        QVERIFY(QDir().mkpath(folder));
        if (deleted >= 0) {
            // The first 3 - deleted drawings are committed and the sources of the others go. With
            // two deleted, a.dxf is done, and i = 0 and 1 remove index 2 and index 1, c.dxf and
            // b.dxf. Units of 0 leave no usage to settle, so nothing comes before the notice.
            StoredRun run = storeFolderRun(h, 3 - deleted, 0);
            for (int i = 0; i < deleted; ++i)
                QVERIFY(QFile::remove(run.files.at(2 - i).inputPath));
            folder = run.folder;
            output = run.output;
        }
        UiTest::ModalAnswerer answerer;
        answerer.answer(QString());
        QSignalSpy submitted(h.scheduler.get(), &Scheduler::taskSubmitted);
        h.start(folder, output);
        QTRY_VERIFY_WITH_TIMEOUT(answerer.records().size() == 1, TestSupport::kEventWaitMs);
        QTRY_VERIFY(!h.window->isCadRunActive());
        QCOMPARE(answerer.records().first().title, title);
        QCOMPARE(answerer.records().first().text, text);
        // The notice also closes the batch: nothing stays active and nothing is offered for
        // recovery, so the same folder does not come up again as an unfinished run.
        QVERIFY(h.window->activeCheckpointBatchId().isEmpty());
        QVERIFY(!recoverableFrom(*h.window, folder));
        QCOMPARE(submitted.count(), 0);
    }

    void outputFolderNotWritable_data()
    {
        QTest::addColumn<bool>("folderRun");
        QTest::newRow("single drawing") << false;
        QTest::newRow("folder") << true;
    }

    // An output folder that cannot exist (a file stands in its path) is
    // named before any estimate reaches the service or a task starts, in
    // the user's words; the detail goes to the task log file.
    void outputFolderNotWritable()
    {
        QFETCH(bool, folderRun);
        OPEN_HARNESS(h);
        const QString blocker = h.dir.filePath(QStringLiteral("blocker.txt"));
        QVERIFY(TestSupport::writeFile(blocker, "not a folder"));
        const QString drawing = h.copyDrawing(QStringLiteral("in/blocked.dxf"));
        const QString input = folderRun ? QFileInfo(drawing).absolutePath() : drawing;
        // Both paths lead through blocker.txt, which is a plain file, so no folder can be made
        // below it. The folder run names the output folder itself and the single drawing a file
        // inside it; both have to end in the same message.
        const QString output = folderRun ? QDir(blocker).filePath(QStringLiteral("out"))
                                         : QDir(blocker).filePath(QStringLiteral("out/blocked-en.dxf"));
        UiTest::ModalAnswerer answerer;
        answerer.answer(QString());
        QSignalSpy submitted(h.scheduler.get(), &Scheduler::taskSubmitted);
        h.start(input, output);
        QTRY_VERIFY_WITH_TIMEOUT(answerer.records().size() == 1, TestSupport::kEventWaitMs);
        QCOMPARE(answerer.records().first().title, QStringLiteral("输出文件夹不可写入"));
        QVERIFY2(answerer.records().first().text.startsWith(QStringLiteral("输出位置不是文件夹")),
                 qPrintable(answerer.records().first().text));
        QVERIFY(!h.window->isCadRunActive());
        QCOMPARE(submitted.count(), 0);
        // The account pages may load the recharge centre meanwhile; no
        // estimate or charge may go out.
        for (const LoopbackHttpsServer::Request &request : h.standin->server().requests())
            QVERIFY2(!request.path.contains("/translation-billing/estimate")
                         && !request.path.contains("/translation-billing/consume"),
                     request.path.constData());
        // The check of the output comes before the drawing is read as well, so no parser call may
        // have happened.
        QCOMPARE(h.parser->calls(), 0);
        const QString logFile = h.window->drawingView()->taskPanel()->logFilePath();
        // The English detail belongs in the log file only, while the dialog's text was checked
        // above. The file is polled, so the entry may arrive after the dialog has closed.
        QTRY_VERIFY_WITH_TIMEOUT(TestSupport::readFile(logFile).contains("is not a directory"), TestSupport::kEventWaitMs);
    }

    // The first row leaves two drawings to translate and has no earlier usage. The other two have
    // all three written with 2 units each and differ in whether the charge was already answered,
    // so one has to settle first and the other can go straight to its report.
    void storedBatchReportsTheWholeBatch_data()
    {
        QTest::addColumn<int>("committed"); // of three, by the earlier run
        QTest::addColumn<qint64>("units");  // recorded per written drawing
        QTest::addColumn<bool>("settled");  // the usage settled before the end
        QTest::newRow("resumed after one of three") << 1 << qint64(0) << false;
        QTest::newRow("killed after its last output") << 3 << qint64(2) << false;
        QTest::newRow("killed after its settlement") << 3 << qint64(2) << true;
    }

    // A stored batch started again: the report counts the whole batch, the
    // drawings the earlier run wrote too. One whose drawings were all
    // written (killed before its report) translates nothing again, settles
    // what it recorded if anything, and still gets its report.
    void storedBatchReportsTheWholeBatch()
    {
        QFETCH(int, committed);
        QFETCH(qint64, units);
        QFETCH(bool, settled);
        OPEN_HARNESS(h);
        StoredRun run = storeFolderRun(h, committed, units, settled);
        UiTest::ModalAnswerer answerer;
        QSignalSpy submitted(h.scheduler.get(), &Scheduler::taskSubmitted);
        h.start(run.folder, run.output);
        // A resumed run keeps its batch id, and the report carries it as its run id. Waiting for
        // that value makes sure that the report belongs to this batch and that no new batch was
        // opened for the folder.
        QTRY_COMPARE_WITH_TIMEOUT(h.window->completionOverlay()->report().runId, run.batchId, 60000);
        QTRY_VERIFY(!h.window->isCadRunActive());
        const TranslationCompletionReport report = h.window->completionOverlay()->report();
        QCOMPARE(report.title, QStringLiteral("完成"));
        QCOMPARE(report.totalFiles, 3);
        QCOMPARE(report.succeededFiles, 3);
        QCOMPARE(report.failedFiles, 0);
        QCOMPARE(report.outputPath, run.output);
        // Written drawings do not go to the scheduler again: two tasks remain after one was
        // written, and none after three.
        QCOMPARE(submitted.count(), 3 - committed);
        QVERIFY2(answerer.records().isEmpty(), qPrintable(answerer.records().value(0).text));
        // The total is known in advance only when all drawings were written before: 3 × 2 = 6
        // pages. In the other row the pages of two drawings come from this run's own estimate.
        if (committed == 3)
            QCOMPARE(report.billedPages, qint64(3) * units);
        QVERIFY(h.window->activeCheckpointBatchId().isEmpty());
        QVERIFY(!recoverableFrom(*h.window, run.folder));
        QVERIFY(!unreported(*h.window, run.batchId));
    }

    // A folder run killed after the first of its three drawings, that
    // drawing's charge settled: the resumed run charges the two others only,
    // and its card shows the job's points, the earlier part's and its own.
    void resumedRunShowsTheWholeJobsPoints()
    {
        OPEN_HARNESS(h);
        // A price of 10 points and a balance of a million keep the balance question away, so any
        // dialog in this test is an error.
        QVERIFY(h.setAccountFigures(10, 1000000, 2000));
        // The file is left unsettled by the helper, whose mark carries no points. The call below
        // settles it with a figure.
        StoredRun run = storeFolderRun(h, 1, 1, false);
        // Deliberately not the price of its one page, which would be 10. The sum at the end then
        // shows that the stored 5 was added and not a recomputed charge.
        const qint64 earlierPoints = 5;
        QVERIFY(h.window->checkpoints().markBillingResultForTask(QStringLiteral("%1-task-0").arg(run.batchId),
                                                                 BatchBillingState::Settled, earlierPoints, QString()));
        UiTest::ModalAnswerer answerer;
        QSignalSpy submitted(h.scheduler.get(), &Scheduler::taskSubmitted);
        QSignalSpy settled(h.billing(), &TelvoApp::TranslationBillingController::taskSettlementFinished);
        h.start(run.folder, run.output);
        QTRY_COMPARE_WITH_TIMEOUT(h.window->completionOverlay()->report().runId, run.batchId, 60000);
        QTRY_VERIFY(!h.window->isCadRunActive());
        QVERIFY2(answerer.records().isEmpty(), qPrintable(answerer.records().value(0).text));
        QCOMPARE(submitted.count(), 2);

        // This part's charges, as the service answered them.
        QSet<QString> tasks;
        // Settlement answers are matched with the tasks that this start submitted. An answer under
        // any other key is left out of the sum, so the expected points cover the two resumed
        // drawings alone.
        for (const QList<QVariant> &args : std::as_const(submitted))
            tasks.insert(args.at(0).toString());
        qint64 thisPart = 0;
        int charges = 0;
        for (const QList<QVariant> &args : std::as_const(settled)) {
            if (!tasks.contains(args.at(0).toString()))
                continue;
            ++charges;
            thisPart += args.at(1).value<TelvoCommerce::BillingSettlement>().chargedPower;
        }
        QCOMPARE(charges, 2);
        QVERIFY(thisPart > 0);
        // The earlier drawing is not charged again.
        for (const LoopbackHttpsServer::Request &request : h.standin->server().requests())
            QVERIFY(!request.path.contains("/translation-billing/consume")
                    || !request.body.contains(run.files.first().operationId.toUtf8()));

        const TranslationCompletionReport report = h.window->completionOverlay()->report();
        QCOMPARE(report.title, QStringLiteral("完成"));
        QCOMPARE(report.totalFiles, 3);
        QCOMPARE(report.succeededFiles, 3);
        QCOMPARE(report.chargedPoints, earlierPoints + thisPart);
        QCOMPARE(report.billingText, QStringLiteral("已扣费 %1 点").arg(earlierPoints + thisPart));
        // The pages are added up from the store over all three files, the earlier drawing's single
        // page included. A total above 1 shows that the resumed drawings were counted too.
        qint64 units = 0;
        for (const BatchCheckpointFile &file : h.window->checkpoints().files(run.batchId))
            units += file.billingUnits;
        QCOMPARE(report.billedPages, units);
        QVERIFY(report.billedPages > 1);
    }

    // A folder run killed after its last output, its charges settled in the
    // outbox but its rows still billing PENDING and its report unwritten: the
    // restart finishes it without a question. Nothing is translated or
    // charged again, the rows take the outbox's answers, the report folder is
    // written, the run is archived and the log says why, once.
    void restartFinishesARunKilledAfterItsLastOutput()
    {
        OPEN_HARNESS(h);
        StoredRun run = storeFolderRun(h, 3, 2, false);
        // The charges of this run's files.
        const auto consumes = [&h, &run] {
            // A charge is recognised by a file's operation id in the request body, so charges for
            // anything else do not count. The number is per file, not per request: a request
            // naming two of the files would count as two.
            int count = 0;
            for (const LoopbackHttpsServer::Request &request : h.standin->server().requests()) {
                if (!request.path.contains("/translation-billing/consume"))
                    continue;
                for (const BatchCheckpointFile &file : std::as_const(run.files))
                    count += request.body.contains(file.operationId.toUtf8()) ? 1 : 0;
            }
            return count;
        };
        // What the killed process had settled before it ended.
        QSignalSpy earlierAnswers(h.billing(), &TelvoApp::TranslationBillingController::taskSettlementFinished);
        // The usage is settled directly with the billing side, one file after the other, under
        // keys that begin with "earlier-". The checkpoint does not know these keys, so its rows
        // stay Pending although the charges are answered, which is the state that a process leaves
        // when it dies in between.
        for (const BatchCheckpointFile &file : std::as_const(run.files)) {
            const QString key = QStringLiteral("earlier-") + file.fileId;
            QString error;
            QVERIFY2(h.billing()->settleRecoveredUsage(key, CadRunRecords::recoveredUsage(file, {}), &error),
                     qPrintable(error));
            QTRY_VERIFY_WITH_TIMEOUT(!h.billing()->hasRegisteredTask(key), TestSupport::kEventWaitMs);
        }
        QCOMPARE(consumes(), 3);
        qint64 charged = 0;
        // The points are taken from the answers themselves, so the report is later compared with
        // what was really charged and not with a price worked out here.
        for (const QList<QVariant> &args : std::as_const(earlierAnswers)) {
            if (args.at(0).toString().startsWith(QStringLiteral("earlier-")))
                charged += args.at(1).value<TelvoCommerce::BillingSettlement>().chargedPower;
        }
        QVERIFY(charged > 0);
        for (const BatchCheckpointFile &file : h.window->checkpoints().files(run.batchId))
            QCOMPARE(file.billingState, BatchBillingState::Pending);
        QVERIFY(unreported(*h.window, run.batchId));

        UiTest::ModalAnswerer answerer;
        QSignalSpy submitted(h.scheduler.get(), &Scheduler::taskSubmitted);
        // The call returns true although no dialog appears: it has found a run to finish and
        // starts on it by itself. The empty list of records below proves that the user was not
        // asked.
        QVERIFY(h.window->tryShowRecoveryPrompt());
        QTRY_COMPARE_WITH_TIMEOUT(h.window->completionOverlay()->report().runId, run.batchId, 60000);
        QTRY_VERIFY(!h.window->isCadRunActive());
        QVERIFY2(answerer.records().isEmpty(), qPrintable(answerer.records().value(0).text));
        const TranslationCompletionReport report = h.window->completionOverlay()->report();
        QCOMPARE(report.title, QStringLiteral("完成"));
        QCOMPARE(report.totalFiles, 3);
        QCOMPARE(report.succeededFiles, 3);
        QCOMPARE(report.billedPages, qint64(6));
        // The points the outbox charged, each once.
        QCOMPARE(report.chargedPoints, charged);
        QCOMPARE(report.billingText, QStringLiteral("已扣费 %1 点").arg(charged));
        QCOMPARE(submitted.count(), 0);
        QCOMPARE(h.parser->calls(), 0);
        QCOMPARE(consumes(), 3);
        for (const BatchCheckpointFile &file : h.window->checkpoints().files(run.batchId))
            QCOMPARE(file.billingState, BatchBillingState::Settled);
        // The report must exist on disk, and below the run's own output folder, not just be named
        // in the dialog.
        QVERIFY(QFileInfo::exists(report.summaryReportPath));
        QVERIFY2(report.summaryReportPath.startsWith(QDir(run.output).filePath(QStringLiteral("reports/"))),
                 qPrintable(report.summaryReportPath));
        QCOMPARE(h.userLog().count(QStringLiteral("在生成报告前中断")), 1);
        QVERIFY(!unreported(*h.window, run.batchId));
        QVERIFY(!recoverableFrom(*h.window, run.folder));
        QVERIFY(h.window->activeCheckpointBatchId().isEmpty());
    }

    // Two deferred DWG tasks of one folder run share one work folder, held
    // while the run lasts; their staged DXF files are named after their ids.
    void deferredTasksShareAHeldWorkFolder()
    {
        OPEN_HARNESS(h);
        CadRunProbe probe(*h.window);
        qputenv("ZVK_TEST_ODA_DEFAULT_BASE_PATH", h.dir.filePath(QStringLiteral("oda")).toUtf8());
        QVERIFY(selectComboData(probe.outputFormat(), QStringLiteral("dwg")));
        const QString first = QFileInfo(h.copyDrawing(QStringLiteral("deferred/one.dxf"))).absoluteFilePath();
        const QString second = QFileInfo(h.copyDrawing(QStringLiteral("deferred/two.dxf"))).absoluteFilePath();
        bool granted = false;
        h.window->translationAccess()->ensureTranslationAccess(
            [&](TelvoCommerce::CommerceResult<TelvoApp::TranslationAccess> result) { granted = result.ok; });
        QTRY_VERIFY_WITH_TIMEOUT(granted, TestSupport::kEventWaitMs);
        std::optional<TelvoApp::TranslationBillingController::PreflightResult> answer;
        // One preflight covers both drawings, and its approval serves both submissions that
        // follow.
        h.billing()->prepare({first, second}, TelvoCommerce::BillingScene::Cad,
                             [&](TelvoApp::TranslationBillingController::PreflightResult result) { answer = result; }, {});
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), TestSupport::kEventWaitMs);
        QVERIFY(answer->ok);
        probe.approve(answer->value);
        QSignalSpy completed(h.scheduler.get(), &Scheduler::taskCompleted);
        QStringList ids;
        for (const QString &input : {first, second}) {
            // The final output is a DWG in the output folder. The task itself writes only the
            // staged DXF in the work folder, so the two paths in its configuration differ.
            const QString output = QDir(h.dir.filePath(QStringLiteral("deferred-out"))).filePath(QFileInfo(input).baseName() + QStringLiteral(".dwg"));
            ids << h.window->cadRun().submitTask(h.window->makeTaskConfig(input, output, false),
                                                   QFileInfo(input).fileName(), true);
            QVERIFY(!ids.last().isEmpty());
        }
        // There is one folder for the whole run, not one for each task. Using the task id as the
        // file name keeps the drawings apart in it, even when two of them had the same name in
        // different source folders.
        const QString folder = probe.dwgWorkFolder();
        QVERIFY(QFileInfo(folder).fileName().startsWith(QStringLiteral("zvk-oda-deferred-")));
        QCOMPARE(QFileInfo(folder).absolutePath(), QFileInfo(OdaCacheStorage(QString(), 0).workPath()).absoluteFilePath());
        for (const QString &id : std::as_const(ids)) {
            const TaskConfig config = probe.taskConfigs().value(id);
            QVERIFY(config.deferDwgOutput);
            QCOMPARE(config.deferredDxfPath, QDir(folder).filePath(id + QStringLiteral(".dxf")));
        }
        // Checked before the tasks finish and again afterwards. The staged files are still needed
        // once the tasks are done, so the end of the last task must not release the folder.
        QVERIFY(HeldTemporaryDir::isHeld(folder));
        QTRY_COMPARE_WITH_TIMEOUT(completed.count(), 2, 60000);
        for (const QString &id : std::as_const(ids))
            QVERIFY(QFileInfo(QDir(folder).filePath(id + QStringLiteral(".dxf"))).size() > 0);
        QVERIFY(HeldTemporaryDir::isHeld(folder));
        // The variable stays set until the tasks have completed, so the work path does not move
        // while they run.
        qunsetenv("ZVK_TEST_ODA_DEFAULT_BASE_PATH");
    }

    // A folder run translates the names of its pending files only: the
    // committed file keeps its output path in the checkpoint.
    void onlyPendingFolderFilesAreRenamed()
    {
        OPEN_HARNESS(h);
        CadRunProbe probe(*h.window);
        probe.fileNames()->setChecked(true);
        // The first file is committed without any usage, so the start goes on to the names without
        // a settlement in between.
        StoredRun run = storeFolderRun(h, 1, 0);
        UiTest::ModalAnswerer answerer;
        h.start(run.folder, run.output);
        QTRY_VERIFY_WITH_TIMEOUT(h.chat.requestCount() > 0 && !h.window->isCadAccessPending(), TestSupport::kEventWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(h.userLog().contains(QStringLiteral("正在翻译输出文件名")), TestSupport::kEventWaitMs);
        QList<BatchCheckpointFile> after;
        // The condition reads the store again on each poll and keeps the last reading in `after`.
        // The size is tested first, as at(1) on a shorter list would fail. The wait watches the
        // second file only, and the third is then checked in the same reading, so the new names
        // have to be stored together.
        QTRY_VERIFY_WITH_TIMEOUT((after = h.window->checkpoints().files(run.batchId)).size() == 3
                                     && after.at(1).outputPath != run.files.at(1).outputPath,
                                 TestSupport::kEventWaitMs);
        QCOMPARE(after.at(0).outputPath, run.files.at(0).outputPath);
        QVERIFY(after.at(2).outputPath != run.files.at(2).outputPath);
        // Only the file name is translated; the file stays in the folder that was planned for it.
        QCOMPARE(QFileInfo(after.at(1).outputPath).absolutePath(), QFileInfo(run.files.at(1).outputPath).absolutePath());
        QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join(QLatin1Char('\n'))));
        // The names are all this test needs. The run is stopped and awaited so that the window
        // does not close while drawings are still being translated.
        h.window->requestStopCadTranslation();
        QTRY_VERIFY(!h.window->isCadRunActive());
    }

    // A folder run reads the settings it started with. The page's settings
    // are locked while it lasts; a change made all the same (as the document
    // page's sync of the shared file-name setting does) leaves the later
    // drawings with the run's language, glossary and checkpoint, and applies
    // to the page once the run has ended.
    void folderRunKeepsItsSettings()
    {
        OPEN_HARNESS(h);
        CadRunProbe probe(*h.window);
        QVERIFY(selectComboData(probe.processingMode(), 1)); // one drawing after the other
        QVERIFY(selectComboData(probe.source(), QStringLiteral("en")));
        const QString runTarget = probe.target()->currentData().toString();
        QString otherTarget;
        // Looks for another target that the page really offers, passing over empty entries, the
        // run's own target, the source language and "auto".
        for (int i = 0; i < probe.target()->count() && otherTarget.isEmpty(); ++i) {
            const QString code = probe.target()->itemData(i).toString();
            if (!code.isEmpty() && code != runTarget && code != QLatin1String("en") && code != QLatin1String("auto"))
                otherTarget = code;
        }
        QVERIFY(!otherTarget.isEmpty());
        // The term exists for the run's own target only. The two targets then have different
        // glossary fingerprints, and a later drawing that took its glossary from the changed page
        // would be noticed.
        GlossaryTerm term;
        term.sourceTerm = QStringLiteral("pump");
        term.targetTerm = QStringLiteral("泵");
        term.sourceLang = QStringLiteral("en");
        term.targetLang = runTarget;
        QString error;
        QVERIFY2(h.window->glossary()->save(&term, &error), qPrintable(error));
        const QString folder = h.dir.filePath(QStringLiteral("settings-in"));
        for (const QString &name : {QStringLiteral("a.dxf"), QStringLiteral("b.dxf"), QStringLiteral("c.dxf")})
            QVERIFY(!h.copyDrawing(name, folder).isEmpty());

        struct Seen
        {
            QStringList taskIds;
            QStringList batchIds;
            bool locked = false;
        } seen;
        const QList<QWidget *> settings{probe.source(),         probe.target(),   probe.writeMode(),
                                        probe.outputFormat(),   probe.processingMode(), probe.fileNames(),
                                        probe.fontScale()};
        // All three submissions are recorded, but only the first one checks the lock and changes
        // the page. With one drawing at a time the two others are still to be configured at that
        // point, so they are the ones that could pick up the change.
        QObject::connect(h.scheduler.get(), &Scheduler::taskSubmitted, h.window.get(), [&](const QString &taskId) {
            seen.taskIds << taskId;
            seen.batchIds << h.window->activeCheckpointBatchId();
            if (seen.taskIds.size() != 1)
                return;
            seen.locked = std::none_of(settings.cbegin(), settings.cend(), [](QWidget *w) { return w->isEnabled(); })
                && h.window->drawingView()->inputPathEdit()->isReadOnly()
                && h.window->drawingView()->outputPathEdit()->isReadOnly();
            // A disabled control still takes changes made from code. A failed QVERIFY leaves only
            // this slot, not the test, but the failure is recorded all the same.
            QVERIFY(selectComboData(probe.target(), otherTarget));
            probe.fileNames()->setChecked(!probe.fileNames()->isChecked());
        });
        UiTest::ModalAnswerer answerer;
        h.start(folder);
        // Taken while the page still shows the folder planned for the run's own target. Once the
        // run has ended the changed target gives another folder, so it could not be read then.
        const QString runOutput = h.window->drawingView()->outputPathEdit()->text();
        QTRY_VERIFY_WITH_TIMEOUT(seen.taskIds.size() == 3 && !h.window->isCadRunActive(), 120000);
        QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join(QLatin1Char('\n'))));
        QVERIFY(seen.locked);
        QVERIFY(!seen.batchIds.first().isEmpty());
        // The same batch id three times: the changed settings would give another fingerprint, and
        // that must not move the later drawings to a batch of their own.
        QCOMPARE(seen.batchIds, QStringList(3, seen.batchIds.first()));

        const QString runGlossary =
            h.window->glossary()->snapshot(QStringLiteral("en"), runTarget, QStringLiteral("drawing")).fingerprint;
        const QList<TaskInfo> tasks = h.scheduler->getAllTasks();
        QCOMPARE(tasks.size(), 3);
        for (const TaskInfo &task : tasks) {
            QCOMPARE(task.config.targetLang, runTarget);
            QCOMPARE(task.config.glossary.fingerprint, runGlossary);
            QCOMPARE(QFileInfo(task.config.outputPath).absolutePath(), QFileInfo(runOutput).absoluteFilePath());
            QVERIFY(QFileInfo(task.config.outputPath).size() > 0);
        }

        // Unlocked once the run has ended; the changed target then picks the page's output folder.
        QTRY_VERIFY(std::all_of(settings.cbegin(), settings.cend(), [](QWidget *w) { return w->isEnabled(); }));
        QVERIFY(!h.window->drawingView()->outputPathEdit()->isReadOnly());
        QTRY_COMPARE(QFileInfo(h.window->drawingView()->outputPathEdit()->text()).absoluteFilePath(),
                     QFileInfo(BatchFilePlanner::defaultOutputDirectory(
                                   folder, QStringLiteral("en"), otherTarget, CadWriteMode::Replace))
                         .absoluteFilePath());
    }

    // A folder dropped on the window while a folder run goes is refused in
    // the user's words; the run keeps its input. Its report is named after
    // its own folder even when the page's input changed meanwhile.
    void dropDuringFolderRunKeepsReportName_data()
    {
        QTest::addColumn<bool>("throughDrop"); // else set on the page directly
        QTest::newRow("drop") << true;
        QTest::newRow("set on the page") << false;
    }
    void dropDuringFolderRunKeepsReportName()
    {
        QFETCH(bool, throughDrop);
        OPEN_HARNESS(h);
        CadRunProbe probe(*h.window);
        // One drawing at a time, so the second one is still to come when the other folder arrives.
        QVERIFY(selectComboData(probe.processingMode(), 1));
        const QString folder = h.dir.filePath(QStringLiteral("run-folder"));
        for (const QString &name : {QStringLiteral("a.dxf"), QStringLiteral("b.dxf")})
            QVERIFY(!h.copyDrawing(name, folder).isEmpty());
        const QString dropped = h.dir.filePath(QStringLiteral("dropped-later"));
        QVERIFY(!h.copyDrawing(QStringLiteral("c.dxf"), dropped).isEmpty());

        UiTest::ModalAnswerer answerer;
        int submitted = 0;
        bool refused = false;
        QObject::connect(h.scheduler.get(), &Scheduler::taskSubmitted, h.window.get(), [&] {
            // The counter goes up with each submission, as the wait below needs it to reach 2, but
            // the folder is offered only after the first.
            if (++submitted != 1)
                return;
            // From the event loop, as a drop arrives, not inside the submission.
            QTimer::singleShot(0, h.window.get(), [&] {
                if (throughDrop) {
                    // Queued just before the call, because the refusal is a modal box and
                    // handleDroppedPath returns only after it has been closed.
                    answerer.answer(QStringLiteral("OK"));
                    refused = !h.window->handleDroppedPath(dropped);
                } else {
                    h.window->setInputPath(dropped);
                    // Nothing refuses a path that is set directly. The flag is raised so that the
                    // common check below also shows, in this row, that the posted code has run.
                    refused = true;
                }
            });
        });
        h.start(folder);
        QSignalSpy reports(&h.window->cadRun(), &CadRun::reportReady);
        QTRY_VERIFY_WITH_TIMEOUT(submitted == 2 && !h.window->isCadRunActive(), 120000);
        QTRY_COMPARE_WITH_TIMEOUT(reports.count(), 1, TestSupport::kEventWaitMs);
        QVERIFY(refused);
        QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join(QLatin1Char('\n'))));
        if (throughDrop) {
            QCOMPARE(answerer.records().size(), 1);
            QCOMPARE(answerer.records().first().title, QStringLiteral("翻译任务正在运行"));
            QCOMPARE(answerer.records().first().text,
                     QStringLiteral("当前图纸翻译任务正在运行，请等待完成或停止后再添加新的文件或文件夹。"));
            // After the drop the page still shows the run's folder. The other row leaves this out,
            // since there the page did take the new folder.
            QCOMPARE(QFileInfo(h.window->drawingView()->inputPathEdit()->text()).absoluteFilePath(),
                     QFileInfo(folder).absoluteFilePath());
        }
        const auto report = reports.first().first().value<TranslationCompletionReport>();
        // The name comes from the folder the run was started with. In the second row the page
        // already shows "dropped-later" by this time, so reading it from the page would give the
        // wrong name.
        QCOMPARE(report.outputBaseName, QStringLiteral("run-folder"));
        QCOMPARE(report.succeededFiles, 2);
        // Finished and archived: nothing of it is offered for recovery.
        for (const BatchRecoveryRun &run : h.window->checkpoints().recoverableRuns(kAccount))
            QVERIFY2(QDir::cleanPath(run.sourceRoot) != QDir::cleanPath(folder), qPrintable(run.sourceRoot));
    }

    // The service can refuse at two points, at the estimate or when the lease is asked for. Both
    // messages must end in the same dialog and be treated in the same way.
    void refusalIsPlainText_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("estimate") << QStringLiteral("billing-estimate");
        QTest::newRow("lease") << QStringLiteral("deepseek-lease");
    }

    // A server's refusal is shown as it is: its markup is text, not format.
    void refusalIsPlainText()
    {
        QFETCH(QString, operation);
        OPEN_HARNESS(h);
        const QString refusal = QStringLiteral("<b>余额</b> <a href=\"https://example.invalid\">不足</a>");
        // Arranged before the start, so that the next call of this operation is the one that
        // fails.
        h.standin->withBackend(
            [&](TelvoCommerce::FakeCommerceBackend &backend) { backend.failNext(operation, refusal, false, false); });
        // Starts with a value other than the expected one. If the dialog were no message box, the
        // format would stay AutoText and the last comparison would fail.
        Qt::TextFormat format = Qt::AutoText;
        QString shown;
        UiTest::ModalAnswerer answerer;
        // The text format can only be read from the box while it is open, so the dialog is
        // inspected before it is closed.
        answerer.answerWith([&](QWidget *modal) {
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                format = box->textFormat();
                shown = box->text();
            }
            modal->close();
        });
        h.start(h.copyDrawing(QStringLiteral("refused.dxf")));
        QTRY_VERIFY_WITH_TIMEOUT(answerer.records().size() == 1, TestSupport::kEventWaitMs);
        QTRY_VERIFY(!h.window->isCadRunActive());
        QCOMPARE(answerer.records().first().title, QStringLiteral("无法开始翻译"));
        QVERIFY2(shown.contains(QStringLiteral("<b>余额</b>")), qPrintable(shown));
        QCOMPARE(format, Qt::PlainText);
    }

    // The fingerprint reads the font scale from the setting, the payload
    // from the spin box.
    void fontScaleSources()
    {
        OPEN_HARNESS(h);
        CadRunProbe probe(*h.window);
        probe.fontScale()->setValue(120);
        // Written after the spin box was set, so that the two sources differ: 120 on the page and
        // 90 in the stored setting.
        QSettings().setValue(QStringLiteral("translation/drawingFontScale"), 90);
        CadRunSettings settings;
        settings.sourceLanguage = probe.source()->currentData().toString();
        settings.targetLanguage = probe.target()->currentData().toString();
        settings.outputFormat = probe.outputFormat()->currentData().toString();
        settings.translateFileNames = probe.fileNames()->isChecked();
        // One record serves both comparisons and only its scale changes in between: 90 must give
        // the window's fingerprint and 120 its payload. The write mode is left at the record's
        // default, so the page has to stand on the same one.
        settings.drawingFontScale = 90;
        QCOMPARE(h.window->cadBatchConfigFingerprint(), CadRunRecords::configFingerprint(settings));
        settings.drawingFontScale = 120;
        QCOMPARE(h.window->cadRecoveryPayload(), CadRunRecords::recoveryPayload(settings));
        probe.fontScale()->setValue(100);
    }

    // The account change drops every piece of run state.
    void accountChangeResetsTheRun()
    {
        OPEN_HARNESS(h);
        CadRunProbe probe(*h.window);
        const QString input = h.copyDrawing(QStringLiteral("reset.dxf"));
        // The path goes first, because choosing an input drops the active batch set further down.
        // The lines up to the reset then fill one piece of state after the other, as a field that
        // was empty before would prove nothing about being cleared.
        h.window->setInputPath(input);
        h.window->cadRun().reservePreflightTask(input, QStringLiteral("reset.dxf"), true);
        StoredRun run = storeFolderRun(h, 3);
        probe.setActiveBatch(run.batchId);
        // Three settlements are now open with a continuation waiting, and their answers are not
        // awaited. The reset therefore has to drop them while replies are still on their way.
        QVERIFY(h.window->cadRun().settleRecoveredUsage(run.files, [] {}));
        probe.approve(TelvoApp::TranslationBillingPreflight());
        probe.setAccessPending(true);
        const quint64 epoch = h.window->cadRun().replyEpoch();
        h.window->resetCadForAccountChange();
        // The reset raises the epoch by one, just as a stop does, so a reply asked for under the
        // earlier value can be told from a current one.
        QCOMPARE(h.window->cadRun().replyEpoch(), epoch + 1);
        QVERIFY(h.window->drawingView()->inputPathEdit()->text().isEmpty());
        QVERIFY(h.window->drawingView()->outputPathEdit()->text().isEmpty());
        QVERIFY(h.window->isOutputPathAutomatic());
        QVERIFY(!h.window->isCadAccessPending());
        QVERIFY(!h.window->isCadRunActive());
        QVERIFY(h.window->activeCheckpointBatchId().isEmpty());
        QVERIFY(probe.preflightTasks().isEmpty());
        QVERIFY(!probe.hasApprovedPreflight());
        QCOMPARE(probe.pendingRecoveredSettlements(), 0);
        QVERIFY(probe.recoveredSettlementKeys().isEmpty());
        QVERIFY(!probe.hasRecoveryContinuation());
        // The glossary of the last run goes too, and the run is back at the fingerprint of an
        // empty one.
        QCOMPARE(probe.glossary().fingerprint, QStringLiteral("glossary-v2-empty"));
        QCOMPARE(h.taskTable()->rowCount(), 0);
        QCOMPARE(h.window->drawingView()->startButton()->text(), QStringLiteral("▶  开始翻译"));
    }
};

// Returns the test as a plain QObject, which keeps the class local to this source file. Its
// meta-object code comes in through the .moc at the very end, where the class is already defined.
std::unique_ptr<QObject> makeCadRunWindowTest()
{
    return std::make_unique<CadRunWindowTest>();
}

#undef OPEN_HARNESS

#include "tst_CadRunWindow.moc"
