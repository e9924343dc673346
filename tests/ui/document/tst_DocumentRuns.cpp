#include "DocumentPageTests.h"
#include "DocumentRunRig.h"

#include "batch/BatchCheckpointStore.h"
#include "office/DocumentBatchPlanner.h"
#include "office/DocumentScheduler.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/document/DocumentRun.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"
#include "ui/views/OutputFolderCheck.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>

#include <unistd.h>

namespace {

// A fingerprint of a file on disk. The time is kept next to the hash, so a source rewritten with
// the same bytes is noticed too.
struct FileState
{
    QByteArray sha256;
    qint64 modifiedMs = 0;
    bool operator==(const FileState &) const = default;
};

// A file that can't be opened gives the default state, an empty hash and time 0. Two unreadable
// files therefore compare equal, so the file has to be known to exist before the first reading.
FileState stateOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return {QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex(),
            QFileInfo(path).lastModified().toMSecsSinceEpoch()};
}

// Queues `count` answers and opens nothing itself. It has to come before the call that shows the
// box, since that call blocks until the box is answered.
void answerOk(DocumentRunRig &rig, int count = 1)
{
    for (int i = 0; i < count; ++i)
        rig.answerer.answer(QStringLiteral("OK"));
}

// With no box shown it returns an empty record, so a comparison of its title fails with a readable
// message instead of reading the last item of an empty list.
UiTest::ModalRecord lastBox(DocumentRunRig &rig)
{
    const QList<UiTest::ModalRecord> records = rig.answerer.records();
    return records.isEmpty() ? UiTest::ModalRecord() : records.last();
}

// The page takes `root` as its input: a folder of one-paragraph
// documents, by name.
bool inputFolder(DocumentRunRig &rig, const QString &root, const QList<std::pair<QString, QString>> &documents)
{
    // All files are written before the page gets the folder. The names may hold a subfolder, and
    // the first failed write ends it with the page's input unchanged.
    for (const auto &[name, text] : documents)
        if (!writeOfficeFile(root + QLatin1Char('/') + name, {text}))
            return false;
    rig.page->setInputPath(root);
    return true;
}

// An output an earlier run wrote and committed before it was killed,
// unsettled: the file, its charge and its bound task.
struct EarlierOutput
{
    // The billing operation the charge is recorded under. Recovered charges carry it inside their
    // request id, which is how the tests find them again.
    QString operation;
    // The id the row is bound to. No task of this name exists in the scheduler; it stands for one
    // that died with the earlier process.
    QString task;
    qint64 units = 2;
    QByteArray content = "done";
    // Adds the running state between binding and commit; without it the row goes from bound
    // straight to committed.
    bool running = false; // the task got as far as running
};

bool commitEarlierOutput(DocumentRunRig &rig, const QString &batchId, const DocumentBatchItem &item,
                         const EarlierOutput &earlier, QString *error)
{
    // The && chain keeps the order a real run has and stops at the first failure: file on disk,
    // charge recorded, row dispatched, task bound, output committed last. The charge is recorded
    // but never marked settled, which is the state a resume has to deal with. If writing the file
    // fails, `error` isn't set.
    return TestSupport::writeFile(item.outputPath, earlier.content)
        && rig.store.recordBillingUsage(batchId, item.inputPath, earlier.operation, earlier.units, error)
        && rig.store.markDispatching(batchId, item.inputPath, error)
        && rig.store.bindTask(batchId, item.inputPath, earlier.task, error)
        && (!earlier.running || rig.store.markRunning(earlier.task, error))
        && rig.store.markOutputCommitted(earlier.task, item.outputPath, error);
}

// The page's part of a run without the page: the scheduler's and the
// billing's news go to the run, which the page no longer hears.
void wireRunAlone(DocumentRunRig &rig, DocumentRun &run)
{
    // The page lets go of both services first, so that only the run acts on their signals and no
    // event is handled twice.
    rig.page->setScheduler(nullptr);
    rig.page->setTranslationBillingController(nullptr);
    // Queued, so an event that the scheduler emits during a submission reaches the run from the
    // event loop, after the submitting call has returned its task id.
    QObject::connect(&rig.scheduler, &DocumentScheduler::taskProgress, &run, &DocumentRun::taskProgress,
                     Qt::QueuedConnection);
    QObject::connect(&rig.scheduler, &DocumentScheduler::taskCompleted, &run, &DocumentRun::taskCompleted,
                     Qt::QueuedConnection);
    QObject::connect(&rig.scheduler, &DocumentScheduler::taskFailed, &run, &DocumentRun::taskFailed,
                     Qt::QueuedConnection);
    QObject::connect(&rig.scheduler, &DocumentScheduler::taskCancelled, &run, &DocumentRun::taskCancelled,
                     Qt::QueuedConnection);
    QObject::connect(&rig.billing, &TelvoApp::TranslationBillingController::taskSettlementFinished, &run,
                     &DocumentRun::settlementFinished);
}

// Only pointers into the rig are handed over, so the rig has to outlive the run; the tests get
// this by declaring the rig first. The last service is left null.
DocumentRunServices runServices(DocumentRunRig &rig)
{
    return {&rig.store, rig.glossary.get(), &rig.account, &rig.billing, &rig.scheduler,
            &rig.translator, &rig.access, nullptr};
}

// Takes the message out of each recorded logLine, whose first argument is the level and whose
// second is the text.
QStringList texts(const QSignalSpy &lines)
{
    QStringList all;
    for (const QList<QVariant> &line : lines)
        all << line.at(1).toString();
    return all;
}

} // namespace

// One chat server serves all the tests and is started once, while each test builds its own rig
// with its own folder, store and page.
class DocumentRunsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A failure here makes Qt Test skip all test functions, so none of them runs against a server
    // that never came up.
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_chat.start(&error), qPrintable(error));
    }

    // Drops the stored page settings and what the server recorded, so each test, and each data
    // row, counts its own requests only.
    void init()
    {
        clearPageSettings();
        m_chat.reset();
    }

    void singleFileRun_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("scene");
        // The scene goes through the table as an int, so the column needs no metatype for the
        // enum; the test casts it back.
        QTest::newRow("docx") << "report.docx" << int(TelvoCommerce::BillingScene::Document);
        QTest::newRow("xlsx") << "sheet.xlsx" << int(TelvoCommerce::BillingScene::Excel);
    }
    // The plain case from start to finish, with the billing checks that go with it: one estimate
    // in the file type's scene, one charge, one report and an untouched source. Two more presses
    // of the button then have to be refused without any new request.
    void singleFileRun()
    {
        QFETCH(QString, name);
        QFETCH(int, scene);
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        const QString input = rig.dir.filePath("in/" + name);
        QVERIFY(writeOfficeFile(input, {"Open the main valve slowly.", "Record the outlet pressure."}));
        const FileState before = stateOf(input);
        rig.page->setInputPath(input);
        // Read before the run, as this is the path the page promised; the report has to name the
        // same one.
        const QString output = rig.probe->output()->text();
        QSignalSpy attempts(rig.page.get(), &DocumentTranslationPage::translationAttemptStarted);

        QVERIFY(rig.runToIdle());
        QVERIFY2(rig.answerer.failures().isEmpty(), qPrintable(rig.answerer.failures().join('\n')));
        QCOMPARE(attempts.count(), 1);
        // Comparing with a list of one item checks the number of estimates as well as the scene.
        QCOMPARE(rig.estimatedScenes(), QList<TelvoCommerce::BillingScene>{TelvoCommerce::BillingScene(scene)});
        QCOMPARE(rig.requestsTo(kConsumePath).size(), 1);
        // A single file is charged without a group. Folder runs add one that carries the folder's
        // name.
        QVERIFY(!rig.requestsTo(kConsumePath).first().contains("billingGroup"));
        QCOMPARE(rig.reports.size(), 1);
        const TranslationCompletionReport &report = rig.reports.first();
        QCOMPARE(report.title, QStringLiteral("完成"));
        QCOMPARE(int(report.tone), int(TranslationCompletionReport::Success));
        QCOMPARE(report.totalFiles, 1);
        QCOMPARE(report.succeededFiles, 1);
        QVERIFY(report.billedPages >= 1);
        // The wording depends on the points taken: with a charge the text names the number, and
        // with 0 points it says that nothing was charged.
        QCOMPARE(report.billingText, report.chargedPoints > 0
                                         ? QStringLiteral("已扣费 %1 点").arg(report.chargedPoints)
                                         : QStringLiteral("未产生扣费"));
        QCOMPARE(report.outputPath, output);
        QVERIFY(QFileInfo(output).size() > 0);
        // Equal hash and time show that the run only read its source.
        QCOMPARE(stateOf(input), before);
        QVERIFY(rig.userLog().contains(QStringLiteral("费用预估：预计扣除")));
        QVERIFY(rig.userLog().contains(QStringLiteral("翻译完成：%1").arg(QFileInfo(output).fileName())));
        QVERIFY(rig.probe->activeBatchId().isEmpty());
        // Nothing is left to resume once the file is committed and settled.
        QCOMPARE(rig.store.recoverableRuns(rig.scope()).size(), 0);
        QCOMPARE(rig.probe->start()->text(), QStringLiteral("▶  开始翻译"));

        // A second press changes nothing and charges nothing.
        answerOk(rig);
        rig.page->startTranslation();
        QCOMPARE(lastBox(rig).title, QStringLiteral("无需重复翻译"));
        QCOMPARE(lastBox(rig).text, QStringLiteral("输入文件未变化，当前输出已完成。本次不会再次提交任务或扣点。\n\n"
                                                   "如需重新翻译，请修改源文件、更换输出路径，或删除现有输出文件。"));
        // With the output gone the page can't say that the output is complete, so another box
        // comes up; but the input is unchanged, so this press doesn't start a run either.
        QVERIFY(QFile::remove(output));
        answerOk(rig);
        rig.page->startTranslation();
        QCOMPARE(lastBox(rig).title, QStringLiteral("无新文件"));
        QCOMPARE(lastBox(rig).text, QStringLiteral("未检测到新文件或文件内容变化，当前未触发新翻译。"));
        QCOMPARE(attempts.count(), 1);
        QCOMPARE(rig.requestsTo(kConsumePath).size(), 1);
    }

    // The run alone, no page: a real DOCX submitted by the run, checkpointed
    // and billed against the stand-ins; the run marks, settles and reports.
    void runDrivesItsFileWithoutThePage()
    {
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        // Both services are taken from the page, so nothing below can be the page's doing.
        rig.page->setScheduler(nullptr);
        rig.page->setTranslationBillingController(nullptr);
        const QString input = rig.dir.filePath("in/valves.docx");
        QVERIFY(writeOfficeFile(input, {"Open the main valve slowly.", "Record the outlet pressure."}));
        const QString output = rig.dir.filePath("out/valves_cn.docx");
        // This test calls submitTask() and never start(), so the steps of a preparation are done
        // by hand from here on: output folder, estimate, access, checkpoint, glossary snapshot and
        // start time.
        QVERIFY(QDir().mkpath(QFileInfo(output).absolutePath()));

        // Filled by a callback that comes later, so it is polled. It has to live until
        // submitTask(), which gets a pointer to the value in it.
        std::optional<TelvoApp::TranslationBillingPreflight> preflight;
        rig.billing.prepare({input}, TelvoCommerce::BillingScene::Document,
                            [&](const TelvoApp::TranslationBillingController::PreflightResult &result) {
                                QVERIFY2(result.ok, qPrintable(result.error.message));
                                preflight = result.value;
                            }, {});
        QTRY_VERIFY_WITH_TIMEOUT(preflight.has_value(), TestSupport::kEventWaitMs);
        bool granted = false;
        rig.access.ensureTranslationAccess(
            [&](const TelvoCommerce::CommerceResult<TelvoApp::TranslationAccess> &access) { granted = access.ok; });
        QTRY_VERIFY_WITH_TIMEOUT(granted, TestSupport::kEventWaitMs);

        DocumentRunSettings settings;
        settings.inputPath = input;
        settings.outputPath = output;
        settings.sourceLanguage = QStringLiteral("en");
        settings.targetLanguage = QStringLiteral("zh-Hans");
        settings.targetFont = QStringLiteral("Microsoft YaHei");
        DocumentRun run(settings, {&rig.store, rig.glossary.get(), &rig.account, &rig.billing, &rig.scheduler,
                                   &rig.translator, &rig.access, nullptr});
        // Fingerprint and recovery payload come from the run's own settings, so the checkpoint
        // describes the very configuration the run uses.
        const BatchCheckpointSpec spec{"document", rig.scope(), input, output, settings.configFingerprint(),
                                       settings.recoveryPayload()};
        const BatchCheckpointOpenResult opened = rig.store.openOrCreate(spec, {{input, output, "valves.docx"}});
        QVERIFY(opened.ok);
        // The run has to know its batch before it submits, since the states of its file are
        // written to that checkpoint. The glossary snapshot below is stored under the same id,
        // here an empty one.
        run.bindCheckpoint(opened.batchId);
        QVERIFY(rig.glossary->storeTaskSnapshot(opened.batchId, GlossarySnapshot{}));
        run.setStartedMs(QDateTime::currentMSecsSinceEpoch());
        QObject::connect(&rig.scheduler, &DocumentScheduler::taskProgress, &run, &DocumentRun::taskProgress,
                         Qt::QueuedConnection);
        QObject::connect(&rig.scheduler, &DocumentScheduler::taskCompleted, &run, &DocumentRun::taskCompleted,
                         Qt::QueuedConnection);
        QObject::connect(&rig.scheduler, &DocumentScheduler::taskFailed, &run, &DocumentRun::taskFailed,
                         Qt::QueuedConnection);
        QObject::connect(&rig.scheduler, &DocumentScheduler::taskCancelled, &run, &DocumentRun::taskCancelled,
                         Qt::QueuedConnection);
        QObject::connect(&rig.billing, &TelvoApp::TranslationBillingController::taskSettlementFinished, &run,
                         &DocumentRun::settlementFinished);
        // All the spies are attached before the submission, so that no early signal is missed.
        QSignalSpy reports(&run, &DocumentRun::fileFinished);
        QSignalSpy ended(&run, &DocumentRun::taskEnded);
        QSignalSpy written(&run, &DocumentRun::outputWritten);
        QSignalSpy archived(&run, &DocumentRun::checkpointArchived);
        QSignalSpy rows(&run, &DocumentRun::taskChanged);
        QSignalSpy lines(&run, &DocumentRun::logLine);
        QSignalSpy folders(&run, &DocumentRun::folderFinished);

        QSignalSpy added(&run, &DocumentRun::taskAdded);
        // Returns the new task's id, or an empty string when the run refuses the task. The
        // estimate is passed by address, and the refused case further down passes null there.
        const QString taskId = run.submitTask(settings.taskConfig(input, output), QStringLiteral("valves.docx"), false,
                                              &*preflight, QString());
        QVERIFY(!taskId.isEmpty());
        QCOMPARE(added.count(), 1);
        QCOMPARE(added.first().at(0).toString(), taskId);
        QCOMPARE(added.first().at(1).toString(), QStringLiteral("valves.docx"));
        QVERIFY(run.hasActiveTasks());

        // The scheduler's events are queued, so they arrive only while this wait runs the event
        // loop. The checks below don't wait again: report, archiving and settlement have to be
        // finished when taskEnded comes.
        QVERIFY(ended.wait(TestSupport::kEventWaitMs * 4));
        QCOMPARE(ended.count(), 1);
        QCOMPARE(written.count(), 1);
        QCOMPARE(archived.count(), 1);
        // This run has a file as its input, so it ends with a file report and never with a
        // folder's.
        QCOMPARE(folders.count(), 0);
        QCOMPARE(reports.count(), 1);
        const auto report = reports.first().first().value<TranslationCompletionReport>();
        QCOMPARE(report.title, QStringLiteral("完成"));
        QCOMPARE(report.succeededFiles, 1);
        QCOMPARE(report.outputPath, output);
        QVERIFY(report.billedPages >= 1);
        QCOMPARE(rig.requestsTo(kConsumePath).size(), 1);
        QVERIFY(QFileInfo(output).size() > 0);
        // The row's arguments are task id, status text and percent; the last update has to leave
        // it finished at 100.
        const QList<QVariant> lastRow = rows.last();
        QCOMPARE(lastRow.at(0).toString(), taskId);
        QCOMPARE(lastRow.at(1).toString(), QStringLiteral("完成"));
        QCOMPARE(lastRow.at(2).toInt(), 100);
        QStringList texts;
        for (const QList<QVariant> &line : std::as_const(lines))
            texts << line.at(1).toString();
        QVERIFY2(texts.contains(QStringLiteral("翻译完成：valves_cn.docx")), qPrintable(texts.join('\n')));
        QVERIFY(!run.hasActiveTasks());
        QVERIFY(!run.isAwaitingSettlement());
        QVERIFY(run.batchId().isEmpty());
        QCOMPARE(rig.store.recoverableRuns(rig.scope()).size(), 0);
        // The archived run's glossary goes with it.
        GlossarySnapshot left;
        // Loading has to fail here, as archiving the checkpoint also removes the snapshot that was
        // stored under its id.
        QVERIFY(!rig.glossary->loadTaskSnapshot(opened.batchId, &left));

        // Without an approved estimate the run takes no task: the row fails,
        // nothing goes to the scheduler.
        const QString other = rig.dir.filePath("in/pumps.docx");
        QVERIFY(writeOfficeFile(other, {"Start the pump."}));
        settings.inputPath = other;
        settings.outputPath = rig.dir.filePath("out/pumps_cn.docx");
        DocumentRun refused(settings, {&rig.store, rig.glossary.get(), &rig.account, &rig.billing, &rig.scheduler,
                                       &rig.translator, &rig.access, nullptr});
        const BatchCheckpointSpec otherSpec{"document", rig.scope(), other, settings.outputPath,
                                            settings.configFingerprint(), settings.recoveryPayload()};
        // The second run gets a checkpoint of its own, so that its one row shows what a refusal
        // leaves behind.
        const BatchCheckpointOpenResult otherOpened =
            rig.store.openOrCreate(otherSpec, {{other, settings.outputPath, "pumps.docx"}});
        QVERIFY(otherOpened.ok);
        refused.bindCheckpoint(otherOpened.batchId);
        QSignalSpy refusedLines(&refused, &DocumentRun::logLine);
        QSignalSpy refusedAdded(&refused, &DocumentRun::taskAdded);
        // A null estimate is the refusal under test. It gives an empty id, no taskAdded and one
        // ERROR line, and the checkpoint row becomes Failed instead of staying pending.
        QVERIFY(refused.submitTask(settings.taskConfig(other, settings.outputPath), QStringLiteral("pumps.docx"),
                                   false, nullptr, QString())
                    .isEmpty());
        QCOMPARE(refusedAdded.count(), 0);
        QVERIFY(!refused.hasActiveTasks());
        QCOMPARE(refusedLines.count(), 1);
        QCOMPARE(refusedLines.first().at(0).toString(), QStringLiteral("ERROR"));
        QCOMPARE(refusedLines.first().at(1).toString(), QStringLiteral("翻译任务缺少已通过的计费预估"));
        QString error;
        const QList<BatchCheckpointFile> rowsAfter = rig.store.files(otherOpened.batchId, &error);
        QCOMPARE(rowsAfter.size(), 1);
        QCOMPARE(int(rowsAfter.first().workState), int(BatchWorkState::Failed));
    }

    // The run from the click on, no page: it signs in, opens its checkpoint,
    // gets the estimate and access, submits its folder of real DOCX files,
    // writes, settles and ends its folder itself.
    void runPreparesItsFolderWithoutThePage()
    {
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        const QString root = rig.dir.filePath("pump-house");
        QVERIFY(writeOfficeFile(root + "/a.docx", {"Start the feed pump."}));
        // The second file lies in a subfolder, so the plan has to look below the top level to
        // reach the two files expected later.
        QVERIFY(writeOfficeFile(root + "/sub/b.docx", {"Close the cover slowly."}));
        DocumentRunSettings settings;
        settings.inputPath = root;
        // The planner gets the same languages and write mode as the settings, because the folder's
        // name is derived from them.
        settings.outputPath = DocumentBatchPlanner::defaultOutputDirectory(root, "en", "zh-Hans",
                                                                           DocumentTranslationMode::Replace);
        settings.folder = true;
        settings.sourceLanguage = QStringLiteral("en");
        settings.targetLanguage = QStringLiteral("zh-Hans");
        settings.targetFont = QStringLiteral("Microsoft YaHei");
        DocumentRun run(settings, runServices(rig));
        // Connected before start(), as the run hears of its tasks and charges only through these
        // signals.
        wireRunAlone(rig, run);
        QSignalSpy questions(&run, &DocumentRun::pdfConfirmationRequested);
        QSignalSpy attempts(&run, &DocumentRun::attemptStarted);
        QSignalSpy started(&run, &DocumentRun::preparationStarted);
        QSignalSpy opened(&run, &DocumentRun::checkpointOpened);
        QSignalSpy submitted(&run, &DocumentRun::submitted);
        QSignalSpy idle(&run, &DocumentRun::runIdle);
        QSignalSpy notices(&run, &DocumentRun::noticeRequested);
        QSignalSpy lines(&run, &DocumentRun::logLine);
        QSignalSpy folders(&run, &DocumentRun::folderFinished);
        bool frozen = false;
        // Looked up while the run is submitting, because this is when both are there: the run
        // still has its batch id, and the snapshot hasn't been removed with the archived
        // checkpoint. After the end the test could only see that it is gone.
        QObject::connect(&run, &DocumentRun::submitted, &run, [&] {
            GlossarySnapshot snapshot;
            frozen = rig.glossary->loadTaskSnapshot(run.batchId(), &snapshot);
        });

        // Checked with no event loop in between: start() itself announces the attempt and the
        // preparation, and leaves the run preparing while the services answer.
        run.start();
        QCOMPARE(questions.count(), 0); // no PDF among the inputs
        QCOMPARE(attempts.count(), 1);
        QCOMPARE(started.count(), 1);
        QVERIFY(run.isPreparing());
        // One wait covers sign-in, estimate, translation and settlement of both files, hence the
        // longer limit.
        QVERIFY(folders.wait(TestSupport::kEventWaitMs * 8));
        QCOMPARE(opened.count(), 1);
        QCOMPARE(submitted.count(), 1);
        QCOMPARE(notices.count(), 0);
        QCOMPARE(idle.count(), 0); // the folder's end is the page's cue
        QVERIFY(!run.isPreparing());
        QVERIFY(!run.hasActiveTasks());

        const QStringList log = texts(lines);
        // Searching a string list by regular expression needs the whole entry to match, which is
        // why the patterns end in ".*". A missing line gives -1, and the check below turns that
        // down for both: the estimate must be at 0 or later and the first task after it.
        const qsizetype estimate = log.indexOf(QRegularExpression(QStringLiteral("费用预估：预计扣除.*")));
        const qsizetype firstTask = log.indexOf(QRegularExpression(QStringLiteral("已开始处理：.*")));
        QVERIFY2(estimate >= 0 && firstTask > estimate, qPrintable(log.join('\n')));
        const QList<TelvoCommerce::BillingScene> scenes = rig.estimatedScenes();
        QVERIFY(!scenes.isEmpty());
        // all_of is true for an empty list, so the check for a non-empty one has to come first.
        QVERIFY(std::all_of(scenes.cbegin(), scenes.cend(),
                            [](auto scene) { return scene == TelvoCommerce::BillingScene::Document; }));
        const QList<QJsonObject> consumes = rig.requestsTo(kConsumePath);
        QCOMPARE(consumes.size(), 2);
        for (const QJsonObject &body : consumes)
            QCOMPARE(body.value("billingGroup").toObject().value("displayName").toString(),
                     QStringLiteral("pump-house"));

        // The second argument is a flag that has to be true here; the report itself travels as the
        // first.
        const auto report = folders.first().first().value<TranslationCompletionReport>();
        QVERIFY(folders.first().at(1).toBool());
        QCOMPARE(report.succeededFiles, 2);
        QCOMPARE(report.outputBaseName, QStringLiteral("pump-house"));
        // The run forgets its batch id when it archives the checkpoint, so the report's id is the
        // way to the rows that are read next.
        QVERIFY(!report.runId.isEmpty());
        QString error;
        const QList<BatchCheckpointFile> files = rig.store.files(report.runId, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(files.size(), 2);
        for (const BatchCheckpointFile &file : files) {
            QCOMPARE(int(file.workState), int(BatchWorkState::OutputCommitted));
            QCOMPARE(int(file.billingState), int(BatchBillingState::Settled));
            QVERIFY(QFileInfo(file.outputPath).size() > 0);
        }
        QCOMPARE(rig.store.recoverableRuns(rig.scope()).size(), 0);
        QVERIFY(run.batchId().isEmpty());
        // The glossary the run froze lasts as long as its checkpoint.
        QVERIFY(frozen);
        GlossarySnapshot left;
        QVERIFY(!rig.glossary->loadTaskSnapshot(report.runId, &left));
    }

    // The PDF question is the run's request: refused, nothing is asked of a
    // service, submitted or charged; answered yes, the run goes to its report.
    void runAsksItsPdfQuestion()
    {
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        const QString input = rig.dir.filePath("in/plan.pdf");
        QVERIFY(writeVectorPdf(input, "Pump station inlet valve"));
        DocumentRunSettings settings;
        settings.inputPath = input;
        settings.outputPath = rig.dir.filePath("in/plan_cn.pdf");
        settings.sourceLanguage = QStringLiteral("en");
        settings.targetLanguage = QStringLiteral("zh-Hans");
        // 0 is the vector channel, which has a question text of its own that warns about scanned
        // pages.
        settings.pdfChannel = 0;
        // Set by hand, as there is no page to look through the input; it makes start() ask before
        // it does anything else.
        settings.hasPdf = true;
        const QString vector = QStringLiteral("矢量模式只翻译 PDF 中可选取的文字，扫描页上的文字不会被识别翻译；"
                                              "如需翻译扫描页，请选择“智能模式”或“混合 OCR”。\n\n"
                                              "建议首次先测试少量文件。是否继续？");
        {
            // The block destroys the refused run before the next one is wired, so only one run at
            // a time listens to the scheduler and the billing.
            DocumentRun refused(settings, runServices(rig));
            wireRunAlone(rig, refused);
            QSignalSpy questions(&refused, &DocumentRun::pdfConfirmationRequested);
            QSignalSpy attempts(&refused, &DocumentRun::attemptStarted);
            QSignalSpy started(&refused, &DocumentRun::preparationStarted);
            refused.start();
            QCOMPARE(questions.count(), 1);
            QCOMPARE(questions.first().at(0).toString(), QStringLiteral("确认 PDF 翻译"));
            QCOMPARE(questions.first().at(1).toString(), vector);
            QCOMPARE(attempts.count(), 0); // nothing before the answer
            refused.answerPdfConfirmation(false);
            QCOMPARE(attempts.count(), 0);
            QCOMPARE(started.count(), 0);
            QVERIFY(!refused.isPreparing());
            QVERIFY(!refused.hasActiveTasks());
            // The "no" has closed the question, so a late "yes" has nothing to answer and must not
            // start the run after all.
            refused.answerPdfConfirmation(true); // one answer per question
            QCOMPARE(attempts.count(), 0);
        }
        // Counted before the second run starts, so each zero here belongs to the refused one.
        QCOMPARE(rig.requestsTo(kEstimatePath).size(), 0);
        QCOMPARE(rig.requestsTo(kConsumePath).size(), 0);
        QCOMPARE(rig.store.recoverableRuns(rig.scope()).size(), 0);
        QVERIFY(!QFileInfo::exists(settings.outputPath));

        DocumentRun run(settings, runServices(rig));
        wireRunAlone(rig, run);
        QSignalSpy questions(&run, &DocumentRun::pdfConfirmationRequested);
        QSignalSpy attempts(&run, &DocumentRun::attemptStarted);
        QSignalSpy reports(&run, &DocumentRun::fileFinished);
        QSignalSpy notices(&run, &DocumentRun::noticeRequested);
        run.start();
        QCOMPARE(questions.count(), 1);
        // Answering straight away would emit attemptStarted before wait() listens, and wait() only
        // ends on a new signal. The zero timer puts the answer into the event loop that wait()
        // runs.
        QTimer::singleShot(0, &run, [&run] { run.answerPdfConfirmation(true); }); // answered later, as a box does
        QVERIFY(attempts.wait(TestSupport::kEventWaitMs));
        QVERIFY(run.isPreparing());
        QVERIFY(reports.wait(TestSupport::kEventWaitMs * 8));
        QCOMPARE(attempts.count(), 1);
        QCOMPARE(notices.count(), 0);
        const auto report = reports.first().first().value<TranslationCompletionReport>();
        QCOMPARE(report.succeededFiles, 1);
        QCOMPARE(report.outputPath, settings.outputPath);
        QCOMPARE(rig.estimatedScenes(), QList<TelvoCommerce::BillingScene>{TelvoCommerce::BillingScene::Pdf});
        QCOMPARE(rig.requestsTo(kConsumePath).size(), 1);
        QVERIFY(QFileInfo(settings.outputPath).size() > 0);
        // The report comes before the checkpoint is archived, so the emptied batch id is polled
        // for instead of checked at once.
        QTRY_VERIFY_WITH_TIMEOUT(run.batchId().isEmpty(), TestSupport::kEventWaitMs);
        QCOMPARE(rig.store.recoverableRuns(rig.scope()).size(), 0);
    }

    // A folder with two DOCX files and an XLSX in a subfolder: three charges in one group, one
    // report for the whole folder, and an output tree that mirrors the subfolder.
    void folderRun()
    {
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        const QString root = rig.dir.filePath("项目");
        QVERIFY(writeOfficeFile(root + "/a.docx", {"Start the feed pump."}));
        QVERIFY(writeOfficeFile(root + "/b.docx", {"Close the cover."}));
        QVERIFY(writeOfficeFile(root + "/sub/c.xlsx", {"Pressure", "Flow rate"}));
        rig.page->setInputPath(root);
        const QString output = rig.probe->output()->text();
        QVERIFY(rig.runToIdle(120000));
        QVERIFY2(rig.answerer.failures().isEmpty(), qPrintable(rig.answerer.failures().join('\n')));
        const QList<TelvoCommerce::BillingScene> scenes = rig.estimatedScenes();
        QVERIFY(!scenes.isEmpty());
        // The controller estimates each file in its own scene.
        QVERIFY(scenes.contains(TelvoCommerce::BillingScene::Document));
        QVERIFY(!scenes.contains(TelvoCommerce::BillingScene::Pdf));
        const QList<QJsonObject> consumes = rig.requestsTo(kConsumePath);
        QCOMPARE(consumes.size(), 3);
        for (const QJsonObject &body : consumes) {
            // The group ties the single charges to their folder: each carries the folder's name
            // and the planned total of 3, not its own place in the run.
            const QJsonObject group = body.value("billingGroup").toObject();
            QCOMPARE(group.value("displayName").toString(), QStringLiteral("项目"));
            QCOMPARE(group.value("plannedFileCount").toInt(), 3);
        }
        QVERIFY2(rig.userLog().contains(QStringLiteral("批量文档完成：成功 3，失败 0，已取消 0，输出目录：%1")
                                            .arg(QDir::cleanPath(output))),
                 qPrintable(rig.userLog()));
        QCOMPARE(rig.reports.size(), 1);
        QCOMPARE(int(rig.reports.first().tone), int(TranslationCompletionReport::Success));
        QCOMPARE(rig.reports.first().totalFiles, 3);
        QCOMPARE(rig.reports.first().succeededFiles, 3);
        QCOMPARE(rig.reports.first().outputBaseName, QStringLiteral("项目"));
        // The output keeps the input's layout, so the subfolder has to exist there as well.
        QVERIFY(QFileInfo(output + "/sub").isDir());
        // A finished folder must not be offered for recovery, and the page must not keep its id
        // either.
        QCOMPARE(rig.store.recoverableRuns(rig.scope()).size(), 0);
        QVERIFY(rig.probe->activeBatchId().isEmpty());
    }

    // Each row ends in exactly one box and no attempt. The write mode after the press tells the
    // cases apart in which the page switched it from the one in which it left the choice to the
    // user.
    void startChecks_data()
    {
        QTest::addColumn<QString>("input");  // below the rig's folder; "" for none
        QTest::addColumn<QString>("output"); // "" keeps the automatic one; "-" empties it; "=" the input itself
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("modeAfter");
        const QString pdfSwitched = QStringLiteral("PDF 模式暂不支持对照翻译，已切换为“替换原文”。");
        QTest::newRow("no input") << "" << "-" << 0 << "输入异常" << "请选择待翻译的文档或文件夹。" << 0;
        QTest::newRow("missing input") << "gone.docx" << "" << 0 << "输入异常" << "请选择待翻译的文档或文件夹。" << 0;
        QTest::newRow("no output") << "docs/a.docx" << "-" << 0 << "输出异常" << "请输入输出路径。" << 0;
        QTest::newRow("xlsm") << "macro.xlsm" << "" << 0 << "输入异常" << "仅支持 DOCX、XLSX、PPTX 和 PDF。" << 0;
        // The suffixes are compared with each other, not with the list of supported types: XLSX is
        // supported, yet wrong for a DOCX input.
        QTest::newRow("suffix mismatch") << "docs/a.docx" << "out.XLSX" << 0 << "输出异常"
                                         << "输出文件后缀需与输入类型一致。" << 0;
        QTest::newRow("output is the input") << "docs/a.docx" << "=" << 0 << "无需重复翻译"
                                             << "输入文件未变化，当前输出已完成。本次不会再次提交任务或扣点。\n\n"
                                                "如需重新翻译，请修改源文件、更换输出路径，或删除现有输出文件。"
                                             << 0;
        // The link has another path but leads to the source itself, so writing to it would
        // overwrite the input. It gets the same answer as the input's own path.
        QTest::newRow("output is a link to the input")
            << "docs/a.docx" << "link.docx" << 0 << "无需重复翻译"
            << "输入文件未变化，当前输出已完成。本次不会再次提交任务或扣点。\n\n"
               "如需重新翻译，请修改源文件、更换输出路径，或删除现有输出文件。"
            << 0;
        // With nothing but PDFs the page can settle it alone: it switches to replace mode, says so
        // and stops there; the user has to press start again.
        QTest::newRow("pdf in a bilingual mode") << "one.pdf" << "" << 2 << "PDF 写入方式" << pdfSwitched << 0;
        QTest::newRow("all-pdf folder, bilingual") << "pdfs" << "" << 1 << "PDF 写入方式" << pdfSwitched << 0;
        // Here a switch would also change how the Office files are written, so the page asks the
        // user to choose and leaves mode 2 in place.
        QTest::newRow("mixed folder, bilingual")
            << "mixed" << "" << 2 << "混合文件夹不支持对照翻译"
            << "该文件夹同时包含 Office 文档和 PDF。\n\nPDF 模式暂不支持对照翻译。请选择“替换原文”处理全部文件，或者分别"
               "处理 Office 文档和 PDF。"
            << 2;
        QTest::newRow("empty folder") << "empty" << "" << 0 << "未发现可翻译文件" << "未发现可翻译的输入文件。" << 0;
        // "%1" stands for the rig's folder.
        QTest::newRow("output folder is a file")
            << "docs/a.docx" << "macro.xlsm/out/a.docx" << 0 << "输出异常"
            << "输出位置不是文件夹（路径中有同名文件）：%1/macro.xlsm/out" << 0;
        QTest::newRow("folder output under a file")
            << "pdfs" << "one.pdf/translated" << 0 << "输出异常"
            << "输出位置不是文件夹（路径中有同名文件）：%1/one.pdf/translated" << 0;
    }
    // Builds the same small tree for each row and then sets up the page from the row's columns.
    // The files hold one byte each, which is enough because every row is refused before a document
    // is opened.
    void startChecks()
    {
        QFETCH(QString, input);
        QFETCH(QString, output);
        QFETCH(int, mode);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(int, modeAfter);
        DocumentRunRig rig(m_chat);
        const QString base = rig.dir.path();
        QVERIFY(TestSupport::writeFile(base + "/docs/a.docx", "x"));
        QVERIFY(TestSupport::writeFile(base + "/macro.xlsm", "x"));
        QVERIFY(TestSupport::writeFile(base + "/one.pdf", "x"));
        QVERIFY(TestSupport::writeFile(base + "/pdfs/a.pdf", "x"));
        // The upper-case suffix in a subfolder has to count as a PDF; otherwise this folder would
        // not be all PDF.
        QVERIFY(TestSupport::writeFile(base + "/pdfs/sub/b.PDF", "x"));
        QVERIFY(TestSupport::writeFile(base + "/mixed/a.pdf", "x"));
        QVERIFY(TestSupport::writeFile(base + "/mixed/b.docx", "x"));
        QVERIFY(QDir().mkpath(base + "/empty"));
        QVERIFY(QFile::link(base + "/docs/a.docx", base + "/link.docx"));
        // Kept to show at the end that no row wrote to the source, which matters most for the rows
        // whose output is the input or a link to it.
        const QByteArray inputBytes = TestSupport::readFile(base + "/docs/a.docx");
        if (!input.isEmpty()) {
            rig.page->setInputPath(base + "/" + input);
        }
        // Chosen after the input on purpose. Taking a PDF in replace mode opens no box, so the
        // bilingual mode set now is first noticed by startTranslation(), and that is the box the
        // row expects.
        QVERIFY(selectComboData(rig.probe->writeMode(), mode));
        if (output == "-")
            rig.probe->output()->clear();
        else if (output == "=")
            rig.probe->output()->setText(base + "/" + input);
        else if (!output.isEmpty())
            rig.probe->output()->setText(base + "/" + output);
        QSignalSpy attempts(rig.page.get(), &DocumentTranslationPage::translationAttemptStarted);
        answerOk(rig);
        rig.page->startTranslation();
        QCOMPARE(rig.answerer.records().size(), 1);
        QCOMPARE(lastBox(rig).title, title);
        // Only texts with a placeholder get the folder; arg() on a string without one would log a
        // warning.
        QCOMPARE(lastBox(rig).text, text.contains(QLatin1String("%1")) ? text.arg(base) : text);
        QCOMPARE(rig.probe->writeMode()->currentData().toInt(), modeAfter);
        QCOMPARE(attempts.count(), 0);
        QVERIFY(!rig.probe->running());
        QCOMPARE(TestSupport::readFile(base + "/docs/a.docx"), inputBytes);
    }

    // A folder that refuses writing is named before any sign-in, charge or
    // work; the probe leaves nothing behind in a folder that takes it.
    void unwritableOutputFolder()
    {
        // The output path leads through a folder whose permissions allow reading and entering but
        // not writing. The press has to stop at the check, before an attempt is announced.
        DocumentRunRig rig(m_chat);
        const QString base = rig.dir.path();
        QVERIFY(TestSupport::writeFile(base + "/docs/a.docx", "x"));
        const QString locked = base + "/locked";
        QVERIFY(QDir().mkpath(locked));
        // Root writes through the mode bits: the immutable flag refuses it too.
        QVERIFY(QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner));
        // Runs on every way out, also when a check fails. It is declared after the rig and so runs
        // before the rig's temporary folder is removed, which a locked subfolder would prevent.
        const auto unlock = qScopeGuard([&locked] {
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), locked});
            QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        });
        // The user id is tested first, so chattr is only tried as root. If root can't set the
        // flag, the folder stays writable to it and the test has nothing to check, so it is
        // skipped.
        if (::geteuid() == 0 && QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), locked}) != 0)
            QSKIP("root without the immutable flag writes anywhere");
        rig.page->setInputPath(base + "/docs/a.docx");
        rig.probe->output()->setText(locked + "/sub/a.docx");
        QSignalSpy attempts(rig.page.get(), &DocumentTranslationPage::translationAttemptStarted);
        answerOk(rig);
        rig.page->startTranslation();
        QCOMPARE(lastBox(rig).title, QStringLiteral("输出异常"));
        // The message names the output's own folder, "sub", although that one doesn't exist yet
        // and its parent is what refuses the writing.
        QCOMPARE(lastBox(rig).text, QStringLiteral("没有写入输出文件夹的权限：%1/sub").arg(locked));
        QCOMPARE(attempts.count(), 0);
        QVERIFY(!rig.probe->running());
        QVERIFY(!QFileInfo::exists(locked + "/sub"));

        const QString open = base + "/open";
        QVERIFY(QDir().mkpath(open));
        // Two missing levels below a writable folder: the check has to find the nearest existing
        // one, report success and leave no trial file or folder there, hidden ones included.
        const OutputFolderCheck fine = checkOutputFolder(open + "/new/deeper");
        QVERIFY(fine.ok());
        QCOMPARE(QDir(open).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    // The question says what the chosen channel does with scanned pages.
    void pdfQuestion_data()
    {
        // The smart and the hybrid OCR channel share one text, as both read scanned pages; the
        // vector channel warns that it doesn't.
        QTest::addColumn<int>("channel");
        QTest::addColumn<QString>("scope");
        QTest::newRow("smart") << 2
                               << "支持矢量 PDF 及由软件直接导出的 PDF；扫描页会先识别文字再翻译，识别结果建议复核。";
        QTest::newRow("hybrid OCR") << 1
                                    << "支持矢量 PDF 及由软件直接导出的 PDF；扫描页会先识别文字再翻译，识别结果建议复核。";
        QTest::newRow("vector") << 0
                                << "矢量模式只翻译 PDF 中可选取的文字，扫描页上的文字不会被识别翻译；如需翻译扫描页，"
                                   "请选择“智能模式”或“混合 OCR”。";
    }
    void pdfQuestion()
    {
        QFETCH(int, channel);
        QFETCH(QString, scope);
        DocumentRunRig rig(m_chat);
        QVERIFY(writeVectorPdf(rig.dir.filePath("plan.pdf"), "Pump station"));
        rig.page->setInputPath(rig.dir.filePath("plan.pdf"));
        DocumentPageProbe probe(*rig.page);
        QVERIFY(selectComboData(probe.pdfChannel(), channel));
        QSignalSpy attempts(rig.page.get(), &DocumentTranslationPage::translationAttemptStarted);
        // The label is matched with its mnemonic mark, hence "&No". Answering no lets the test
        // read the question without running a translation.
        rig.answerer.answer(QStringLiteral("&No"));
        rig.page->startTranslation();
        QCOMPARE(lastBox(rig).title, QStringLiteral("确认 PDF 翻译"));
        QCOMPARE(lastBox(rig).text, scope + QStringLiteral("\n\n建议首次先测试少量文件。是否继续？"));
        QCOMPARE(attempts.count(), 0);
        QVERIFY(!rig.probe->running());
    }

    // The rig isn't signed in, so the run stops at the sign-in request and stays in preparation,
    // the state this test wants to stop it in.
    void stopWhileSignInPending()
    {
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.standinStarted);
        QVERIFY(writeOfficeFile(rig.dir.filePath("a.docx"), {"Close the valve."}));
        rig.page->setInputPath(rig.dir.filePath("a.docx"));
        QSignalSpy signInAsked(&rig.access, &TelvoApp::TranslationAccessController::authenticationRequired);
        rig.page->startTranslation();
        QVERIFY(rig.probe->preparing());
        QCOMPARE(rig.probe->start()->text(), QStringLiteral("▢  停止翻译"));
        // Polls the count instead of using the spy's wait(), which would miss a request that was
        // already made inside startTranslation().
        QVERIFY(QTest::qWaitFor([&] { return signInAsked.count() == 1; }, TestSupport::kEventWaitMs));
        // Stands for a batch the page has taken up again; the stop has to let go of it as well.
        rig.probe->activeBatchId() = "restored-batch";
        rig.page->startTranslation(); // the button now stops
        QVERIFY(rig.waitIdle(5000));
        QVERIFY(rig.answerer.records().isEmpty());
        QVERIFY(!rig.probe->running());
        QVERIFY(!rig.probe->stopping());
        QVERIFY(rig.probe->activeBatchId().isEmpty()); // archived
        QCOMPARE(rig.probe->start()->text(), QStringLiteral("▶  开始翻译"));
        QVERIFY(rig.userLog().contains(QStringLiteral("用户已请求停止文档翻译。")));
        // The stop came before access was given, so no estimate may have been asked for.
        QCOMPARE(rig.requestsTo(kEstimatePath).size(), 0);
    }

    // A resume with one output written but not charged and one file still open. The old charge has
    // to go out first, and then only the open file is estimated and translated.
    void resumeSettlesRecoveredOutputsFirst()
    {
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        const QString root = rig.dir.filePath("docs");
        QVERIFY(inputFolder(rig, root, {{"a.docx", "Open the main valve."}, {"b.docx", "Record the pressure."}}));
        const QString output = rig.probe->output()->text();

        // An earlier run of the same configuration produced a.docx's output
        // and was killed before it settled.
        DocumentBatchPlan plan;
        // Opened for the page's current input, output and configuration, so the start below finds
        // this checkpoint and resumes it instead of making a new one. The call also fills `plan`
        // with the folder's files.
        const BatchCheckpointOpenResult opened = rig.openFolderCheckpoint(root, output, &plan);
        QVERIFY2(opened.ok, qPrintable(opened.error));
        QCOMPARE(plan.items.size(), 2);
        QString error;
        // The content is no real DOCX, so it is easy to see at the end whether the resumed run
        // translated this file again and replaced it.
        QVERIFY2(commitEarlierOutput(rig, opened.batchId, plan.items.first(),
                                     {.operation = "op-recovered-1",
                                      .task = "killed-task",
                                      .units = 3,
                                      .content = "translated before",
                                      .running = true},
                                     &error),
                 qPrintable(error));

        QVERIFY(rig.runToIdle(120000));
        QVERIFY2(rig.answerer.failures().isEmpty(), qPrintable(rig.answerer.failures().join('\n')));
        const QString log = rig.userLog();
        QVERIFY2(log.contains(QStringLiteral("检测到文件夹断点：已完成 1，待处理 1，源文件缺失 0。")), qPrintable(log));
        QVERIFY(log.contains(QStringLiteral("正在恢复 1 个已生成输出的计费记录，完成后继续剩余文件。")));
        const QList<QJsonObject> consumes = rig.requestsTo(kConsumePath);
        QCOMPARE(consumes.size(), 2);
        // The recovered charge must be the first of the two. Its request id carries the old
        // operation between colons, which proves that the recorded operation was charged and not a
        // new one.
        QVERIFY(consumes.first().value("requestId").toString().contains(QStringLiteral(":op-recovered-1:")));
        // The group still counts both files of the folder, not just the one left to do.
        QCOMPARE(consumes.first().value("billingGroup").toObject().value("plannedFileCount").toInt(), 2);
        // Only the pending file was estimated and translated.
        QCOMPARE(rig.requestsTo(kEstimatePath).size(), 1);
        QCOMPARE(rig.reports.size(), 1);
        // The card counts the whole folder, the file the earlier run wrote too.
        QCOMPARE(rig.reports.first().totalFiles, 2);
        QCOMPARE(rig.reports.first().succeededFiles, 2);
        // Unchanged bytes: the committed output was kept and only its charge was made up for.
        QCOMPARE(TestSupport::readFile(plan.items.first().outputPath), QByteArray("translated before"));
        const QList<BatchCheckpointFile> files = rig.store.files(opened.batchId, &error);
        QCOMPARE(files.size(), 2);
        for (const BatchCheckpointFile &file : files) {
            QCOMPARE(int(file.workState), int(BatchWorkState::OutputCommitted));
            QCOMPARE(int(file.billingState), int(BatchBillingState::Settled));
        }
    }

    void resumedFolderShowsTheWholeJob_data()
    {
        // `written` is how many of the three files the earlier run finished, and `settledBefore`
        // whether their charges were answered too. With 3 written nothing is left to translate,
        // which takes another way through the page.
        QTest::addColumn<int>("written"); // of three, by the earlier run
        QTest::addColumn<bool>("settledBefore");
        QTest::newRow("killed before its charge settled") << 1 << false;
        QTest::newRow("killed after its charge settled") << 1 << true;
        QTest::newRow("killed after its last output") << 3 << false;
        QTest::newRow("killed after its last charge") << 3 << true;
    }

    // A folder run killed after some of its three documents: the resumed
    // run charges each document once, and its card shows the whole job, the
    // earlier part's files, units and points with its own. One killed after
    // its last output translates nothing and reports from its rows.
    void resumedFolderShowsTheWholeJob()
    {
        QFETCH(int, written);
        QFETCH(bool, settledBefore);
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        // Attached before any charge is made, so it also counts the ones settled on behalf of the
        // earlier run; the sum at the end needs all three.
        QSignalSpy settlements(&rig.billing, &TelvoApp::TranslationBillingController::taskSettlementFinished);
        const QString root = rig.dir.filePath("docs");
        QVERIFY(writeOfficeFile(root + "/a.docx", {"Open the main valve."}));
        QVERIFY(writeOfficeFile(root + "/b.docx", {"Record the pressure."}));
        QVERIFY(writeOfficeFile(root + "/c.docx", {"Close the cover."}));
        rig.page->setInputPath(root);
        const QString output = rig.probe->output()->text();

        DocumentBatchPlan plan;
        const BatchCheckpointOpenResult opened = rig.openFolderCheckpoint(root, output, &plan);
        QVERIFY2(opened.ok, qPrintable(opened.error));
        QCOMPARE(plan.items.size(), 3);
        QString error;
        // Each written file gets an operation and a task of its own, so that a double charge can
        // be traced to the file it belongs to.
        for (int i = 0; i < written; ++i) {
            const DocumentBatchItem &item = plan.items.at(i);
            const QString operation = QStringLiteral("op-earlier-%1").arg(i);
            const QString task = QStringLiteral("killed-task-%1").arg(i);
            QVERIFY2(commitEarlierOutput(rig, opened.batchId, item,
                                         {.operation = operation,
                                          .task = task,
                                          .units = 3,
                                          .content = "translated before",
                                          .running = true},
                                         &error),
                     qPrintable(error));
            if (!settledBefore)
                continue;
            // The earlier process had its answer and kept its points.
            TelvoCommerce::UsageDescriptor usage;
            usage.operationId = operation;
            usage.scene = TelvoCommerce::BillingScene::Document;
            usage.units = 3;
            // Taken before the call, as the answers of earlier rounds are in the same spy; the
            // wait is for one more than that.
            const int answers = settlements.count();
            QVERIFY2(rig.billing.settleRecoveredUsage(QStringLiteral("earlier-charge-%1").arg(i), usage, &error),
                     qPrintable(error));
            QTRY_COMPARE_WITH_TIMEOUT(settlements.count(), answers + 1, 30000);
            const auto answer = settlements.last().at(1).value<TelvoCommerce::BillingSettlement>();
            QCOMPARE(answer.status, 1);
            // The points from the answer are stored with the row. A resumed run doesn't charge
            // this file again, so the row is the one place it can learn them from for its report.
            QVERIFY(rig.store.markBillingResultForTask(task, BatchBillingState::Settled, answer.chargedPower,
                                                       QString(), &error));
        }

        // With all outputs written the start button isn't used; the run is handed to the page the
        // way the recovery offer does it, and it finishes without a press.
        if (written == 3) {
            // Nothing is left to translate: the run is finished from the
            // recovery offer.
            std::optional<BatchRecoveryRun> offered;
            // Searches by batch id, so that it takes exactly the run opened above and not just the
            // first one in the list.
            for (const BatchRecoveryRun &run : rig.store.unreportedRuns(rig.scope()))
                if (run.batchId == opened.batchId)
                    offered = run;
            QVERIFY(offered.has_value());
            QVERIFY(rig.page->restoreRecoveryRun(*offered));
            QTRY_COMPARE_WITH_TIMEOUT(rig.reports.size(), 1, 60000);
            QVERIFY(rig.waitIdle());
        } else {
            QVERIFY(rig.runToIdle(120000));
        }
        QVERIFY2(rig.answerer.failures().isEmpty(), qPrintable(rig.answerer.failures().join('\n')));
        // Charged once each: every earlier operation once, three charges in all.
        const QList<QJsonObject> consumes = rig.requestsTo(kConsumePath);
        // Three files, three charges, whether the earlier run or the resumed one sent them.
        QCOMPARE(consumes.size(), 3);
        for (int i = 0; i < written; ++i) {
            int charges = 0;
            for (const QJsonObject &body : consumes)
                charges += body.value("requestId").toString().contains(QStringLiteral(":op-earlier-%1:").arg(i)) ? 1 : 0;
            // The colons on both sides keep the match to this one operation; a missing charge
            // gives 0 and a repeated one 2.
            QCOMPARE(charges, 1);
        }
        // Estimates are for files still to be translated, so there are none exactly when the
        // earlier run wrote all three.
        QCOMPARE(rig.requestsTo(kEstimatePath).isEmpty(), written == 3);
        // Added up from the settlement answers themselves, independent of the report and the
        // store, and then compared with the card's points.
        qint64 charged = 0;
        for (const QList<QVariant> &args : std::as_const(settlements))
            charged += args.at(1).value<TelvoCommerce::BillingSettlement>().chargedPower;
        QCOMPARE(settlements.count(), 3);
        QVERIFY(charged > 0);

        QCOMPARE(rig.reports.size(), 1);
        const TranslationCompletionReport &report = rig.reports.first();
        QCOMPARE(report.runId, opened.batchId);
        QCOMPARE(report.title, QStringLiteral("完成"));
        QCOMPARE(report.totalFiles, 3);
        QCOMPARE(report.succeededFiles, 3);
        QCOMPARE(report.chargedPoints, charged);
        QCOMPARE(report.billingText, QStringLiteral("已扣费 %1 点").arg(charged));
        qint64 units = 0;
        for (const BatchCheckpointFile &file : rig.store.files(opened.batchId)) {
            QCOMPARE(int(file.billingState), int(BatchBillingState::Settled));
            units += file.billingUnits;
        }
        // The card's pages have to equal the units in the rows, the earlier run's files included.
        QCOMPARE(report.billedPages, units);
        // A lower bound: each earlier file was recorded with 3 units and each new one has at least
        // 1. With one file written that gives 3 + 2 = 5, with all three 9.
        QVERIFY(units >= 3 * written + (3 - written));
        // The report has been given, so the run must not be offered a second time.
        QCOMPARE(rig.store.unreportedRuns(rig.scope()).size(), 0);
    }

    // The output is written and only its settlement is open when the stop comes. Nothing is left
    // to cancel, so the file has to count as done, not as cancelled.
    void stopWhileOneTaskSettles()
    {
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        const QString root = rig.dir.filePath("docs");
        QVERIFY(writeOfficeFile(root + "/a.docx", {"Open the main valve."}));
        rig.page->setInputPath(root);
        // Holds back one answer, which fixes the moment of the stop: once heldCount() is 1, the
        // charge was sent and its answer can't have reached the page.
        rig.standin.holdSettlementAnswers(1);
        rig.page->startTranslation();
        QVERIFY(QTest::qWaitFor([&] { return rig.standin.heldCount() == 1; }, 60000));
        rig.page->startTranslation(); // stop
        QVERIFY(rig.probe->stopping());
        QCOMPARE(rig.probe->start()->text(), QStringLiteral("停止中…"));
        // Released only after the stopping state was checked, since the answer ends the run.
        rig.standin.releaseHeld();
        QVERIFY(rig.waitIdle(30000));
        QCOMPARE(rig.reports.size(), 1);
        QCOMPARE(rig.reports.first().succeededFiles, 1);
        QCOMPARE(rig.reports.first().title, QStringLiteral("完成"));
        QCOMPARE(rig.probe->start()->text(), QStringLiteral("▶  开始翻译"));
    }

    // With name translation on, the planned path is only a first proposal: the file ends up under
    // a new name in the same folder, nothing stays under the old one, and the field and the report
    // both show the new path.
    void outputNamesTranslated()
    {
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        const QString input = rig.dir.filePath("report.docx");
        QVERIFY(writeOfficeFile(input, {"Close the valve."}));
        rig.page->setTranslateFileNames(true);
        rig.page->setInputPath(input);
        // Read before the run, because the page replaces the field's text once the name is
        // translated.
        const QString planned = rig.probe->output()->text();
        QVERIFY(rig.runToIdle());
        QVERIFY2(rig.answerer.failures().isEmpty(), qPrintable(rig.answerer.failures().join('\n')));
        const QString renamed = rig.probe->output()->text();
        QVERIFY2(renamed != planned, qPrintable(renamed));
        QCOMPARE(QFileInfo(renamed).absolutePath(), QFileInfo(planned).absolutePath());
        QVERIFY(QFileInfo(renamed).size() > 0);
        QVERIFY(!QFileInfo::exists(planned));
        QCOMPARE(rig.reports.size(), 1);
        QCOMPARE(rig.reports.first().outputPath, renamed);
        QVERIFY(rig.userLog().contains(QStringLiteral("正在翻译输出文件名")));
        QVERIFY(rig.probe->pendingFileNameBudgetKey().isEmpty()); // adopted by the task

    }

    // A name the user chose outranks name translation: the switch is on, yet the file keeps the
    // chosen name and no translation of it is logged.
    void manualOutputKeepsItsName()
    {
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        const QString input = rig.dir.filePath("manual.docx");
        QVERIFY(writeOfficeFile(input, {"Open the cover."}));
        rig.page->setTranslateFileNames(true);
        // Only the save dialog is given a function, as it is the only one this test opens; the
        // other two stay empty.
        rig.page->setFileDialogs({}, {}, [&](QWidget *, const QString &, const QString &, const QString &) {
            return rig.dir.filePath("chosen.docx");
        });
        rig.page->setInputPath(input);
        rig.page->chooseOutput();
        QVERIFY(rig.runToIdle());
        QVERIFY(QFileInfo(rig.dir.filePath("chosen.docx")).size() > 0);
        QVERIFY(!rig.userLog().contains(QStringLiteral("正在翻译输出文件名")));
    }

    // Three files with concurrency 1 may never have two chat requests open at once; the server's
    // own highest count is the proof.
    void processingModeOneAtATime()
    {
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        const QString root = rig.dir.filePath("docs");
        for (const char *name : {"a.docx", "b.docx", "c.docx"})
            QVERIFY(writeOfficeFile(root + "/" + name, {QStringLiteral("Text of %1.").arg(name)}));
        rig.page->setProcessingConcurrency(1);
        rig.page->setInputPath(root);
        m_chat.reset();
        // The page's setting limits the files and this one the translator's requests. Both are set
        // to 1, so a single file can't send two requests side by side either.
        rig.translator.setMaxConcurrent(1);
        QVERIFY(rig.runToIdle(120000));
        QCOMPARE(rig.reports.size(), 1);
        QCOMPARE(rig.reports.first().succeededFiles, 3);
        QCOMPARE(m_chat.maxInFlight(), 1);
    }

    // Name translation is switched on and must have no effect for a PDF: no such line in the log,
    // and the output path stays as planned.
    void vectorPdfRun()
    {
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        const QString input = rig.dir.filePath("plan.pdf");
        QVERIFY(writeVectorPdf(input, "Pump station inlet valve"));
        rig.page->setTranslateFileNames(true);
        rig.page->setInputPath(input);
        const QString output = rig.probe->output()->text();
        m_chat.reset();
        // A PDF run asks before it starts, so the answer has to wait in the queue; without it the
        // run would stay at the box.
        rig.answerer.answer(QStringLiteral("&Yes"));
        QVERIFY(rig.runToIdle(120000));
        QCOMPARE(rig.answerer.records().first().title, QStringLiteral("确认 PDF 翻译"));
        QCOMPARE(rig.estimatedScenes(), QList<TelvoCommerce::BillingScene>{TelvoCommerce::BillingScene::Pdf});
        QCOMPARE(rig.reports.size(), 1);
        QVERIFY(!rig.userLog().contains(QStringLiteral("正在翻译输出文件名")));
        QCOMPARE(rig.probe->output()->text(), output);
        // The task called the chat server with the leased key.
        QVERIFY(m_chat.requestCount() >= 1);
        // Every request carries the key that came with the leased access, not one from the
        // settings.
        for (const ChatCompletionsServer::Request &request : m_chat.requests())
            QCOMPARE(request.header("authorization"), QByteArray("Bearer sk-lease-document-page"));
    }

    // Two committed outputs share one operation: the controller refuses the
    // second while the first is in flight. Only the first was sent; the
    // second is released at once, so the page is not left waiting for it.
    void recoveredSettlementRefusedPartway()
    {
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        const QString root = rig.dir.filePath("docs");
        QVERIFY(writeOfficeFile(root + "/a.docx", {"One."}));
        QVERIFY(writeOfficeFile(root + "/b.docx", {"Two."}));
        QVERIFY(writeOfficeFile(root + "/c.docx", {"Three."}));
        rig.page->setInputPath(root);
        const QString output = rig.probe->output()->text();
        DocumentBatchPlan plan;
        const BatchCheckpointOpenResult opened = rig.openFolderCheckpoint(root, output, &plan);
        QVERIFY2(opened.ok, qPrintable(opened.error));
        QString error;
        // Both files are recorded under the same operation, which is what makes the controller
        // turn down the second one while the first is still unanswered.
        for (int i = 0; i < 2; ++i) {
            const DocumentBatchItem &item = plan.items.at(i);
            const QString task = QStringLiteral("killed-%1").arg(i);
            QVERIFY2(commitEarlierOutput(rig, opened.batchId, item, {.operation = "op-shared", .task = task}, &error),
                     qPrintable(error));
        }
        rig.answerer.answer(QStringLiteral("OK"));
        rig.page->startTranslation();
        QVERIFY(QTest::qWaitFor([&] { return rig.answerer.records().size() == 1; }, TestSupport::kEventWaitMs));
        QCOMPARE(rig.answerer.records().first().title, QStringLiteral("断点恢复失败"));
        QCOMPARE(rig.answerer.records().first().text, QStringLiteral("该断点计费记录正在恢复"));
        // One settlement was sent and one is awaited. Had the refused one been counted too, the
        // page would wait for an answer that never comes.
        QCOMPARE(rig.probe->pendingRecoveredSettlements(), 1);
        QCOMPARE(rig.probe->recoveredSettlementCount(), 1);
        // The box comes up while the first charge is still open, so the page becomes idle only
        // after that answer is in.
        QVERIFY(rig.waitIdle(30000));
        QCOMPARE(rig.probe->pendingRecoveredSettlements(), 0);
        QVERIFY(!rig.probe->running());
        QCOMPARE(rig.requestsTo(kEstimatePath).size(), 0); // the run did not go on
        // The refused run stays for a later resume.
        QCOMPARE(rig.store.recoverableRuns(rig.scope()).size(), 1);
    }

    void accountChangeResetsThePage()
    {
        DocumentRunRig rig(m_chat);
        // The services have to be up but nobody signs in, so the run started below stays in
        // preparation.
        QVERIFY(rig.standinStarted);
        QVERIFY(writeOfficeFile(rig.dir.filePath("docs/a.docx"), {"One."}));
        rig.page->setInputPath(rig.dir.filePath("docs"));
        rig.page->startTranslation(); // waits for sign-in
        QVERIFY(rig.probe->preparing());
        QSignalSpy mode(rig.page.get(), &DocumentTranslationPage::inputModeChanged);
        // The preparing run goes with the account, and its answers with it.
        const QPointer<DocumentRun> preparing = rig.probe->run();
        rig.page->resetForAccountChange(QStringLiteral("user-2"));
        // The guarded pointer is null right after the call, so the reset destroys the run at once
        // and a later answer has no run to reach.
        QVERIFY(preparing.isNull());
        QVERIFY(!rig.probe->preparing());
        QVERIFY(!rig.probe->running());
        QVERIFY(rig.probe->input()->text().isEmpty());
        QVERIFY(!rig.page->folderInputMode());
        QCOMPARE(mode.count(), 1);
        // The task panel moves to the new account as well, so it no longer works in the old one's
        // scope.
        QCOMPARE(rig.probe->panel()->accountScope(), QStringLiteral("user-2"));
        // The cancelled sign-in answer arrives later and changes nothing.
        QTest::qWait(50);
        // After the short wait the late answer has had its chance; neither a box nor unfinished
        // work may have come from it.
        QVERIFY(rig.answerer.records().isEmpty());
        QVERIFY(!rig.page->hasUnfinishedTranslation());
    }

    // The account changes while the PDF question is open: the box's answer
    // goes nowhere, whatever it is; the run went with the account.
    void accountChangeWhilePdfQuestionOpen()
    {
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.standinStarted);
        QVERIFY(writeVectorPdf(rig.dir.filePath("plan.pdf"), "Pump station"));
        rig.page->setInputPath(rig.dir.filePath("plan.pdf"));
        QSignalSpy attempts(rig.page.get(), &DocumentTranslationPage::translationAttemptStarted);
        QSignalSpy signInAsked(&rig.access, &TelvoApp::TranslationAccessController::authenticationRequired);
        bool answered = false;
        // Runs inside startTranslation(), while the box holds it in a nested event loop. The
        // account is reset there first and "yes" is clicked afterwards, so the answer meets a page
        // whose run is already gone.
        rig.answerer.answerWith([&](QWidget *modal) {
            rig.page->resetForAccountChange(QStringLiteral("user-2"));
            auto *box = qobject_cast<QMessageBox *>(modal);
            QVERIFY(box && box->button(QMessageBox::Yes));
            box->button(QMessageBox::Yes)->click();
            answered = true;
        });
        rig.page->startTranslation();
        // startTranslation() returns only after the box has closed, so the handler must have run
        // by now; otherwise its checks would have been skipped unnoticed.
        QVERIFY(answered);
        QCOMPARE(rig.answerer.records().size(), 1);
        QCOMPARE(rig.answerer.records().first().title, QStringLiteral("确认 PDF 翻译"));
        QCOMPARE(attempts.count(), 0);
        QVERIFY(!rig.probe->running());
        QVERIFY(!rig.probe->preparing());
        QVERIFY(!rig.page->hasUnfinishedTranslation());
        QCOMPARE(rig.probe->start()->text(), QStringLiteral("▶  开始翻译"));
        QCOMPARE(rig.probe->panel()->accountScope(), QStringLiteral("user-2"));
        // A "yes" that still counted would go on to ask for a sign-in, as nobody is signed in
        // here.
        QCOMPARE(signInAsked.count(), 0);
        QCOMPARE(rig.requestsTo(kEstimatePath).size(), 0);
        QCOMPARE(rig.store.recoverableRuns(rig.scope()).size(), 0);
    }

    // A refused PDF question leaves the page's run as it was: a task of the
    // earlier run that ends late reports under that run, with its output,
    // not under the click that never started.
    void refusedPdfQuestionKeepsTheEarlierRun()
    {
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        QVERIFY(writeOfficeFile(rig.dir.filePath("a.docx"), {"Close the valve."}));
        rig.page->setInputPath(rig.dir.filePath("a.docx"));
        // Kept from the first run, because the page's field shows the PDF's output by the time the
        // late task ends.
        const QString docxOutput = QFileInfo(rig.probe->output()->text()).absoluteFilePath();
        QVERIFY(rig.runToIdle(120000));
        QCOMPARE(rig.reports.size(), 1);
        // A guarded pointer, so the test can tell a run that was kept from one that was deleted
        // and replaced.
        const QPointer<DocumentRun> earlier = rig.probe->run();

        QVERIFY(writeVectorPdf(rig.dir.filePath("plan.pdf"), "Pump station"));
        rig.page->setInputPath(rig.dir.filePath("plan.pdf"));
        const QString pdfOutput = QFileInfo(rig.probe->output()->text()).absoluteFilePath();
        // A task of the earlier run whose end has not come yet.
        rig.probe->activeTaskIds().insert(QStringLiteral("late"));
        // Set number, name and row are planted together, as a task the page knows has all three:
        // an entry among the active ids, a display name and a line in the panel.
        rig.probe->taskNames().insert(QStringLiteral("late"), QStringLiteral("a.docx"));
        rig.probe->panel()->addTask(QStringLiteral("late"), QStringLiteral("a.docx"), false);
        QSignalSpy attempts(rig.page.get(), &DocumentTranslationPage::translationAttemptStarted);
        rig.answerer.answer(QStringLiteral("&No"));
        rig.page->startTranslation();
        QCOMPARE(lastBox(rig).title, QStringLiteral("确认 PDF 翻译"));
        QCOMPARE(attempts.count(), 0);
        QVERIFY(earlier);
        // The refused click must not have put a new run in place of the old one, nor dropped the
        // task that is still open.
        QCOMPARE(rig.probe->run(), earlier.data());
        QVERIFY(rig.probe->activeTaskIds().contains(QStringLiteral("late")));

        // Emits the scheduler's signal directly, as no task of this id exists there. The report
        // has to go by the run that owns the task, not by the input now shown on the page.
        Q_EMIT rig.scheduler.taskFailed(QStringLiteral("late"), QStringLiteral("engine broke"));
        QTRY_COMPARE_WITH_TIMEOUT(rig.reports.size(), 2, TestSupport::kEventWaitMs);
        QCOMPARE(rig.reports.last().outputPath, docxOutput);
        QVERIFY(rig.reports.last().outputPath != pdfOutput);
        QCOMPARE(rig.probe->run(), earlier.data());
        QVERIFY(rig.waitIdle());
        QVERIFY2(rig.answerer.failures().isEmpty(), qPrintable(rig.answerer.failures().join('\n')));
        // The one estimate is the first run's; the refused PDF asked for none.
        QCOMPARE(rig.estimatedScenes(), QList<TelvoCommerce::BillingScene>{TelvoCommerce::BillingScene::Document});
    }

    // A run that ends before it asks anything of a service leaves the page
    // without the click's fingerprint.
    void runWithoutAccessGate()
    {
        // Ends at the first step that needs a service: the attempt is announced, then the missing
        // access controller stops it with a box.
        DocumentRunRig rig(m_chat);
        QVERIFY(writeOfficeFile(rig.dir.filePath("a.docx"), {"Close the valve."}));
        rig.page->setInputPath(rig.dir.filePath("a.docx"));
        // Taken away after the input is set, so it is the press that meets the missing controller.
        rig.page->setTranslationAccessController(nullptr);
        QSignalSpy attempts(rig.page.get(), &DocumentTranslationPage::translationAttemptStarted);
        rig.answerer.answer(QStringLiteral("OK"));
        rig.page->startTranslation();
        QCOMPARE(attempts.count(), 1);
        QCOMPARE(lastBox(rig).title, QStringLiteral("账户服务未就绪"));
        QCOMPARE(lastBox(rig).text, QStringLiteral("翻译凭据门禁未初始化。"));
        QVERIFY(!rig.probe->running());
        // A fingerprint left here would make the same input look already handled at the next
        // press.
        QVERIFY(rig.probe->pendingInputFingerprint().isEmpty());
        QCOMPARE(rig.probe->start()->text(), QStringLiteral("▶  开始翻译"));
    }

    // A stop or a mandatory update while the recovered settlements of a
    // folder whose every output was written still answer: the settlements
    // land, but the run neither reports nor shows a box. A stop archives the
    // run; an update leaves it to be taken up later.
    void endedWhileLastRecoveredOutputsSettle_data()
    {
        QTest::addColumn<bool>("stop");
        QTest::newRow("stop") << true;
        QTest::newRow("mandatory update") << false;
    }
    void endedWhileLastRecoveredOutputsSettle()
    {
        // Two written outputs with open charges and nothing to translate, ended while one answer
        // is held back. Both ways of ending share the checks; only the page's batch id tells them
        // apart.
        QFETCH(bool, stop);
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        const QString root = rig.dir.filePath("docs");
        QVERIFY(inputFolder(rig, root, {{"a.docx", "One."}, {"b.docx", "Two."}}));
        DocumentBatchPlan plan;
        const BatchCheckpointOpenResult opened = rig.openFolderCheckpoint(root, rig.probe->output()->text(), &plan);
        QVERIFY2(opened.ok, qPrintable(opened.error));
        QCOMPARE(plan.items.size(), 2);
        QString error;
        for (int i = 0; i < plan.items.size(); ++i) {
            const DocumentBatchItem &item = plan.items.at(i);
            const QString task = QStringLiteral("killed-%1").arg(i);
            // Separate operations, so both charges are accepted and under way at once.
            QVERIFY2(commitEarlierOutput(rig, opened.batchId, item,
                                         {.operation = QStringLiteral("op-%1").arg(i), .task = task}, &error),
                     qPrintable(error));
        }
        std::optional<BatchRecoveryRun> offered;
        for (const BatchRecoveryRun &run : rig.store.unreportedRuns(rig.scope()))
            if (run.batchId == opened.batchId)
                offered = run;
        QVERIFY(offered.has_value());

        // The run goes on only once both have answered: holding one holds it.
        rig.standin.holdSettlementAnswers(1);
        // Taking up the offered run starts its settlements without a press of the button.
        QVERIFY(rig.page->restoreRecoveryRun(*offered));
        QVERIFY(QTest::qWaitFor([&] { return rig.standin.heldCount() == 1; }, TestSupport::kEventWaitMs));
        QVERIFY(rig.probe->preparing());
        // During a run the start button stops it, and the page shows the stopping state until the
        // held answer is in. The update ends the preparation without a press.
        if (stop) {
            rig.page->startTranslation();
            QCOMPARE(rig.probe->start()->text(), QStringLiteral("停止中…"));
        } else {
            rig.page->setMandatoryUpdateRequired(true);
        }
        rig.standin.releaseHeld();
        QVERIFY(rig.waitIdle(30000));
        // What the last answer queued has run.
        bool flushed = false;
        QTimer::singleShot(0, rig.page.get(), [&flushed] { flushed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(flushed, TestSupport::kEventWaitMs);

        QVERIFY(!rig.probe->running());
        QVERIFY(!rig.probe->preparing());
        // Both outputs are done, so without the ending a report would be due here; an ended run
        // has to keep silent even though its charges succeed.
        QCOMPARE(rig.reports.size(), 0);
        QVERIFY(rig.answerer.records().isEmpty());
        QVERIFY(!rig.userLog().contains(QStringLiteral("上次运行已完成")));
        QCOMPARE(rig.requestsTo(kEstimatePath).size(), 0);
        // Both charges had gone out before the end and none is sent again.
        QCOMPARE(rig.requestsTo(kConsumePath).size(), 2);
        for (const BatchCheckpointFile &file : rig.store.files(opened.batchId, &error))
            QCOMPARE(int(file.billingState), int(BatchBillingState::Settled));
        // A stop lets go of the batch, while the update keeps its id so that the run can be taken
        // up later.
        QCOMPARE(rig.probe->activeBatchId().isEmpty(), stop);
    }

    // A stop while recovered outputs settle: the settlement still lands in
    // the checkpoint, then the page ends the run instead of hanging in
    // "停止中…".
    void stopWhileRecoveredOutputsSettle()
    {
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        const QString root = rig.dir.filePath("docs");
        QVERIFY(inputFolder(rig, root, {{"a.docx", "One."}, {"b.docx", "Two."}}));
        DocumentBatchPlan plan;
        const BatchCheckpointOpenResult opened =
            rig.openFolderCheckpoint(root, rig.probe->output()->text(), &plan);
        QVERIFY2(opened.ok, qPrintable(opened.error));
        QString error;
        // Only the first file is committed. The second is still to be translated, so a run that
        // ignored the stop would show up in the estimate count below.
        QVERIFY2(commitEarlierOutput(rig, opened.batchId, plan.items.first(), {.operation = "op-held", .task = "killed"},
                                     &error),
                 qPrintable(error));

        rig.standin.holdSettlementAnswers(1);
        rig.page->startTranslation();
        // From here on the charge is known to have been sent and its answer is held, so the stop
        // surely falls into the wait for it.
        QVERIFY(QTest::qWaitFor([&] { return rig.standin.heldCount() == 1; }, TestSupport::kEventWaitMs));
        rig.page->startTranslation(); // stop
        QCOMPARE(rig.probe->start()->text(), QStringLiteral("停止中…"));
        rig.standin.releaseHeld();
        QVERIFY(rig.waitIdle(30000));
        // Polled separately, as the running state may end a moment after the rig finds the page
        // idle.
        QVERIFY(QTest::qWaitFor([&] { return !rig.probe->running(); }, TestSupport::kEventWaitMs));
        QCOMPARE(rig.probe->start()->text(), QStringLiteral("▶  开始翻译"));
        QVERIFY(rig.probe->activeBatchId().isEmpty());
        QCOMPARE(rig.requestsTo(kEstimatePath).size(), 0);
        QVERIFY(rig.answerer.records().isEmpty());
        const QList<BatchCheckpointFile> files = rig.store.files(opened.batchId, &error);
        // The answer that came after the stop was still written to the row, so a later resume
        // won't charge this file again.
        QCOMPARE(int(files.first().billingState), int(BatchBillingState::Settled));
    }

    // The target switched after the estimate, while the run prepares: the
    // pickers are locked, and a change made to them anyway leaves every
    // request, output and the checkpoint with the run's language. The page
    // takes the change for the next run once this one has ended.
    void languageChangedWhilePreparing()
    {
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        QVERIFY(selectComboData(rig.probe->source(), QStringLiteral("en")));
        QVERIFY(selectComboData(rig.probe->target(), QStringLiteral("zh-Hans")));
        const QString root = rig.dir.filePath("docs");
        QVERIFY(inputFolder(rig, root, {{"a.docx", "Open the main valve."}, {"b.docx", "Record the pressure."}}));
        const QString output = rig.probe->output()->text();
        // Taken before the run and compared at the end, when the page has to show the fingerprint
        // of the changed settings instead.
        const QString fingerprint = rig.page->batchConfigFingerprint();
        // Every control that is part of the run's settings; they have to be locked during the run
        // and free after it, so both checks go over the same list.
        const QList<QWidget *> settings{rig.probe->source(),   rig.probe->target(),         rig.probe->writeMode(),
                                        rig.probe->font(),     rig.probe->fontScale(),      rig.probe->pdfChannel(),
                                        rig.probe->fileNames(), rig.probe->processingMode()};
        bool switched = false;
        bool locked = false;
        // The log is used as a clock: its text changes when the estimate line is added, and the
        // handler runs right then, in the middle of the preparation.
        QObject::connect(rig.probe->panel()->logEdit(), &QTextEdit::textChanged, rig.page.get(), [&] {
            if (switched || !rig.userLog().contains(QStringLiteral("费用预估：预计扣除")))
                return;
            // Set first, because the changes below could write to the log and call this handler
            // again.
            switched = true;
            locked = std::none_of(settings.cbegin(), settings.cend(), [](QWidget *w) { return w->isEnabled(); })
                && rig.probe->input()->isReadOnly() && rig.probe->output()->isReadOnly();
            // A disabled combo still takes a value set from code, so this gets past the lock and
            // tests the run's own hold on its settings.
            QVERIFY(selectComboData(rig.probe->target(), QStringLiteral("ar")));
            QVERIFY(selectComboData(rig.probe->writeMode(), 2));
        });
        QVERIFY(rig.runToIdle(120000));
        QVERIFY2(rig.answerer.failures().isEmpty(), qPrintable(rig.answerer.failures().join('\n')));
        QVERIFY(switched);
        QVERIFY(locked);

        QSet<QString> targets;
        for (const ChatCompletionsServer::Request &request : m_chat.requests())
            for (const QJsonValue &item : request.items())
                targets.insert(item.toObject().value("target_language").toString());
        // Collected from every item of every request, so a single one sent with the new language
        // would add a second entry.
        QCOMPARE(targets, QSet<QString>{QStringLiteral("zh-Hans")});
        QCOMPARE(rig.reports.size(), 1);
        QCOMPARE(rig.reports.first().succeededFiles, 2);
        QCOMPARE(QDir::cleanPath(rig.reports.first().outputPath), QDir::cleanPath(output));
        // Both files lie in the folder named at the start; had the switch got through, at least
        // one would have gone to another folder.
        QCOMPARE(QDir(output).entryList({"*.docx"}, QDir::Files).size(), 2);
        QCOMPARE(rig.store.recoverableRuns(rig.scope()).size(), 0);
        QCOMPARE(rig.requestsTo(kConsumePath).size(), 2);

        // Unlocked, and the change now applies to the page.
        QVERIFY(std::all_of(settings.cbegin(), settings.cend(), [](QWidget *w) { return w->isEnabled(); }));
        QCOMPARE(rig.probe->target()->currentData().toString(), QStringLiteral("ar"));
        // Polled, since the new path may be worked out only after the run has ended.
        QTRY_VERIFY(rig.probe->output()->text() != output);
        QVERIFY(rig.page->batchConfigFingerprint() != fingerprint);
    }

    // A folder dropped on the page while a folder run goes is refused with a
    // box; nor does a path set on the page reach the run. The run commits
    // and settles every file in its checkpoint, leaves nothing to recover and
    // names its report after its own folder.
    void dropDuringFolderRun_data()
    {
        QTest::addColumn<bool>("throughDrop"); // else set on the page directly
        QTest::newRow("drop") << true;
        QTest::newRow("set on the page") << false;
    }
    void dropDuringFolderRun()
    {
        QFETCH(bool, throughDrop);
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        const QString root = rig.dir.filePath("run-folder");
        const QString dropped = rig.dir.filePath("dropped-later");
        QVERIFY(writeOfficeFile(dropped + "/d.docx", {"Open the drain."}));
        QVERIFY(inputFolder(rig, root,
                            {{"a.docx", "Start the feed pump."}, {"b.docx", "Close the cover."}, {"c.xlsx", "Pressure"}}));
        const QString output = rig.probe->output()->text();

        bool tried = false;
        // Starts as true, so the check after the run also fails if the attempt was never made.
        bool accepted = true;
        // Waits for the first "started" line in the log, so the attempt falls into a time when
        // tasks are under way; `tried` limits it to one.
        QObject::connect(rig.probe->panel()->logEdit(), &QTextEdit::textChanged, rig.page.get(), [&] {
            if (tried || !rig.userLog().contains(QStringLiteral("已开始处理")))
                return;
            tried = true;
            // From the event loop, as a drop arrives, not inside the submission.
            QTimer::singleShot(0, rig.page.get(), [&] {
                if (throughDrop) {
                    rig.answerer.answer(QStringLiteral("OK"));
                    accepted = rig.page->acceptDroppedPath(dropped);
                } else {
                    rig.page->setInputPath(dropped);
                    // setInputPath() has no answer to check, so the flag is set by hand; for this
                    // row the proof is the unchanged input and output below.
                    accepted = false;
                }
            });
        });
        QVERIFY(rig.runToIdle(120000));
        QVERIFY(tried);
        QVERIFY(!accepted);
        QVERIFY2(rig.answerer.failures().isEmpty(), qPrintable(rig.answerer.failures().join('\n')));
        if (throughDrop) {
            QCOMPARE(rig.answerer.records().size(), 1);
            QCOMPARE(lastBox(rig).title, QStringLiteral("翻译任务正在运行"));
            // The refusal names the way out, to wait or to stop. The row that sets the path
            // directly gets no box at all.
            QCOMPARE(lastBox(rig).text,
                     QStringLiteral("当前文档翻译任务正在运行，请等待完成或停止后再添加新的文件或文件夹。"));
        } else {
            QVERIFY(rig.answerer.records().isEmpty());
        }
        // The page shows the folder as an absolute path, hence the conversion on the expected
        // side.
        QCOMPARE(rig.probe->input()->text(), QFileInfo(root).absoluteFilePath());
        QCOMPARE(rig.probe->output()->text(), output);

        QCOMPARE(rig.requestsTo(kConsumePath).size(), 3);
        QCOMPARE(rig.reports.size(), 1);
        QCOMPARE(rig.reports.first().succeededFiles, 3);
        QCOMPARE(rig.reports.first().outputBaseName, QStringLiteral("run-folder"));
        // The page has already let go of the batch, so the report's id is used to read the rows.
        const QString batchId = rig.reports.first().runId;
        QVERIFY(!batchId.isEmpty());
        QString error;
        // The three rows have to be committed and settled in this run's own checkpoint; a path
        // mixed in from the dropped folder would leave one of them open.
        const QList<BatchCheckpointFile> files = rig.store.files(batchId, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(files.size(), 3);
        for (const BatchCheckpointFile &file : files) {
            QCOMPARE(int(file.workState), int(BatchWorkState::OutputCommitted));
            QCOMPARE(int(file.billingState), int(BatchBillingState::Settled));
        }
        QCOMPARE(rig.store.recoverableRuns(rig.scope()).size(), 0);
        QVERIFY(rig.probe->activeBatchId().isEmpty());

        // Idle again, the page takes the dropped folder.
        QVERIFY(rig.page->acceptDroppedPath(dropped));
        QCOMPARE(rig.probe->input()->text(), QFileInfo(dropped).absoluteFilePath());
    }

    // Browsing, typing or clearing while a folder run goes changes nothing of
    // the run: the report still carries the run's folder name and output.
    void dropDuringFolderRunKeepsReportName()
    {
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        const QString root = rig.dir.filePath("项目甲");
        const QString other = rig.dir.filePath("其他");
        QVERIFY(writeOfficeFile(other + "/c.docx", {"Open the drain."}));
        QVERIFY(inputFolder(rig, root, {{"a.docx", "Start the feed pump."}, {"b.docx", "Close the cover."}}));
        const QString output = rig.probe->output()->text();
        // Counts the dialogs opened during the run. It has to stay 0: a working page refuses to
        // browse instead of opening a dialog and dropping the answer.
        int dialogs = 0;
        const auto dialog = [&](QWidget *, const QString &, const QString &, const QString &) {
            ++dialogs;
            return other;
        };
        rig.page->setFileDialogs(dialog, dialog, dialog);

        bool tried = false;
        QObject::connect(rig.probe->panel()->logEdit(), &QTextEdit::textChanged, rig.page.get(), [&] {
            if (tried || !rig.userLog().contains(QStringLiteral("已开始处理")))
                return;
            tried = true;
            // Put off to the event loop, as clearPage() opens a box that would otherwise run
            // inside the run's own log call.
            QTimer::singleShot(0, rig.page.get(), [&] {
                rig.page->chooseFolder();
                rig.page->chooseOutput();
                // Queued just before clearPage(), the only one of the three calls that may open a
                // box; the two before it have to return without one.
                rig.answerer.answer(QStringLiteral("OK"));
                rig.page->clearPage();
            });
        });
        QVERIFY(rig.runToIdle(120000));
        QVERIFY(tried);
        QVERIFY2(rig.answerer.failures().isEmpty(), qPrintable(rig.answerer.failures().join('\n')));
        QCOMPARE(dialogs, 0);
        QCOMPARE(lastBox(rig).title, QStringLiteral("翻译任务正在运行"));
        QCOMPARE(rig.reports.size(), 1);
        QCOMPARE(rig.reports.first().outputBaseName, QStringLiteral("项目甲"));
        QCOMPARE(QDir::cleanPath(rig.reports.first().outputPath), QDir::cleanPath(output));
        QCOMPARE(rig.reports.first().succeededFiles, 2);
        // Neither the folder the dialogs would have given nor the clearing has reached the input
        // field.
        QCOMPARE(rig.probe->input()->text(), QFileInfo(root).absoluteFilePath());
        QCOMPARE(rig.store.recoverableRuns(rig.scope()).size(), 0);
    }

private:
    // Passed by reference to each rig and therefore alive longer than any of them; its counters
    // are shared, which is why init() resets it.
    ChatCompletionsServer m_chat;
};

// The class is known to this source file only, so the runner gets its instance here, as a plain
// QObject that it owns.
std::unique_ptr<QObject> makeDocumentRunsTest()
{
    return std::make_unique<DocumentRunsTest>();
}

#include "tst_DocumentRuns.moc"
