// Runs driven by the run object alone, with no window: the real scheduler,
// translator, billing and access services against the commerce stand-in and
// the loopback chat-completions server. A folder run submits its drawings,
// takes their ends and settlements, closes its checkpoint and reports; a
// single drawing's run estimates, asks, gets access and submits. Each says
// its steps as signals in order.
#include "CadRunTests.h"

#include "app/CadRunInternals.h"
#include "app/cadrun/CadRun.h"
#include "app/cadrun/CadRunRecords.h"
#include "batch/BatchCheckpointStore.h"
#include "billing/control/TranslationAccessController.h"
#include "billing/control/TranslationBillingController.h"
#include "cad/dxf/CadWriterRouter.h"
#include "cad/dxf/NativeDxfParser.h"
#include "cad/pipeline/Scheduler.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/BillingOutboxRepository.h"
#include "commerce/services/BillingService.h"
#include "commerce/services/DeepSeekLeaseService.h"
#include "support/ChatCompletionsServer.h"
#include "support/CommerceStandin.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/CadLocalDictionary.h"
#include "translation/resources/GlossaryRepository.h"
#include "translation/resources/RuleProtectionUnit.h"
#include "translation/resources/TranslationCache.h"
#include "translation/rules/PostProcessor.h"
#include "translation/rules/PreProcessor.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Points the lease at the loopback chat server, so a translator that holds the lease sends its
// requests there and not to the real service.
CommerceStandin::Options standinOptions(const QUrl &chatUrl)
{
    CommerceStandin::Options options;
    options.leaseUrl = chatUrl;
    options.leaseKey = QByteArrayLiteral("sk-cadrun-drive");
    return options;
}

// The services a window would lend a run, each on its real implementation;
// the account is signed in and the translator holds its lease.
struct DriveRig
{
    explicit DriveRig(ChatCompletionsServer &chat)
        : standin(standinOptions(chat.url())),
          standinStarted(standin.start()),
          backend(standin.clientOptions()),
          account(&backend),
          outbox(dir.filePath(QStringLiteral("outbox.sqlite"))),
          billingService(&account, &backend, &outbox, true),
          leases(&account, &backend),
          access(&account, &leases, &translator),
          billing(&billingService),
          store(dir.filePath(QStringLiteral("checkpoints.sqlite"))),
          glossary(dir.filePath(QStringLiteral("glossary.sqlite")), nullptr)
    {
        access.setCredentialInstallationEnabled(true);
        scheduler.setParser(std::make_shared<NativeDxfParser>());
        // The translator is a member of the rig, so the shared pointer gets a deleter that does
        // nothing; the default one would delete an object that was not allocated on its own.
        scheduler.setTranslator(std::shared_ptr<ITranslator>(&translator, [](ITranslator *) {}));
        scheduler.setWriter(std::make_shared<CadWriterRouter>());
        scheduler.setPreProcessor(std::make_shared<PreProcessor>());
        scheduler.setPostProcessor(std::make_shared<PostProcessor>());
        scheduler.setProtectionUnit(std::make_shared<RuleProtectionUnit>(
            QDir(TestSupport::sourceDir()).filePath(QStringLiteral("resources/rules/cad-protection.json"))));
        scheduler.setCadDictionary(std::make_shared<CadLocalDictionary>());
        // The cache file lies in the rig's own temporary folder, so no test is answered from
        // translations that another one stored.
        scheduler.setTranslationCache(
            std::make_shared<TranslationCache>(dir.filePath(QStringLiteral("cache.sqlite"))));
    }

    // Brings the services to the state a run expects: signed in, network quiet, glossary scoped to
    // the account, access granted. It gives up with false at the first step that fails or times
    // out. A test that translates nothing can leave it out, as runWithoutSettingsEndsItself does.
    bool open()
    {
        if (!standinStarted)
            return false;
        TelvoCommerce::AuthRequest request;
        request.mode = TelvoCommerce::AuthMode::PasswordLogin;
        request.account = QStringLiteral("demo");
        request.password = TelvoCommerce::FakeCommerceBackendOptions().demoPassword;
        account.authenticate(request);
        // Being authenticated is not the end of the sign-in, as follow-up requests may still be
        // under way. The second wait lasts until the account and the backend are both quiet, so
        // that none of them falls into the run under test.
        if (!QTest::qWaitFor([&] { return account.isAuthenticated() && !account.isBusy(); }, TestSupport::kEventWaitMs)
            || !TestSupport::waitUntilQuiet([&] { return !account.isBusy() && TestSupport::networkIdle(&backend); }))
            return false;
        QString error;
        if (!glossary.setAccountScope(account.stableUserId(), &error))
            return false;
        // Empty means that no answer has come yet. The wait below therefore ends on a refusal as
        // well as on a grant, and the final *granted tells the two apart.
        std::optional<bool> granted;
        access.ensureTranslationAccess(
            [&granted](TelvoCommerce::CommerceResult<TelvoApp::TranslationAccess> result) { granted = result.ok; });
        return QTest::qWaitFor([&] { return granted.has_value(); }, TestSupport::kEventWaitMs) && *granted;
    }

    // Lends pointers to the rig's members, so the rig must outlive each run built on them. The
    // fields not listed here, such as recoveredUsage and account, keep their defaults;
    // restartReportsTheEarlierRun fills them in itself.
    CadRunServices services() { return CadRunServices{&store, &billing, &scheduler, &translator, &glossary, &access}; }

    int settlements()
    {
        int count = 0;
        // The callback writes to a local variable, so this relies on withBackend having run it by
        // the time it returns.
        standin.withBackend(
            [&count](TelvoCommerce::FakeCommerceBackend &b) { count = b.callCount(QStringLiteral("billing-settle")); });
        return count;
    }

    // Declared first and so destroyed last: the databases and drawings are still on disk while the
    // services that use them shut down.
    QTemporaryDir dir;
    CommerceStandin standin;
    bool standinStarted = false;
    TelvoCommerce::HttpCommerceBackend backend;
    TelvoCommerce::AccountService account;
    TelvoCommerce::BillingOutboxRepository outbox;
    TelvoCommerce::BillingService billingService;
    TelvoCommerce::DeepSeekLeaseService leases;
    // Declared before access and scheduler, which both hold its address, so it is still alive when
    // they are destroyed.
    DeepSeekTranslator translator;
    TelvoApp::TranslationAccessController access;
    TelvoApp::TranslationBillingController billing;
    Scheduler scheduler;
    BatchCheckpointStore store;
    GlossaryRepository glossary;
};

// The sample R12 drawing with one text to translate.
QString writeDrawing(const QString &path)
{
    QByteArray bytes =
        TestSupport::readFile(QDir(TestSupport::fixturesDir()).filePath(QStringLiteral("cad/example_r12.dxf")));
    // Matches the fixture's text as a whole line, once for each kind of line ending, since a
    // checkout may have either. In a file with uniform endings just one of the two finds its text;
    // if neither does, the drawing is written with its old words.
    bytes.replace("\nAlia linio.\r\n", "\nPump P-101 DN150, 2 x 150 mm\r\n");
    bytes.replace("\nAlia linio.\n", "\nPump P-101 DN150, 2 x 150 mm\n");
    QDir().mkpath(QFileInfo(path).absolutePath());
    // An empty path tells the caller that the drawing could not be written.
    return TestSupport::writeFile(path, bytes) ? path : QString();
}

} // namespace

// A folder of two drawings, or one drawing, and a run over it, its steps
// recorded as it says them.
struct DriveRun
{
    // Folder gives plant/a.dxf and plant/sub/b.dxf with the output under plant_out; Single gives
    // pump.dxf with the output out/pump_zh.dxf. The subfolder makes relative names such as
    // sub/b.dxf part of what the folder tests check.
    enum Input { Folder, Single };
    // Drawings a run over the same input wrote before are kept as they are.
    explicit DriveRun(DriveRig &rig, Input kind = Folder, std::optional<CadRunServices> services = std::nullopt)
        : input(rig.dir.filePath(kind == Folder ? QStringLiteral("plant") : QStringLiteral("pump.dxf"))),
          output(rig.dir.filePath(kind == Folder ? QStringLiteral("plant_out") : QStringLiteral("out/pump_zh.dxf")))
    {
        const QStringList drawings = kind == Folder ? QStringList{QDir(input).filePath(QStringLiteral("a.dxf")),
                                                                  QDir(input).filePath(QStringLiteral("sub/b.dxf"))}
                                                    : QStringList{input};
        for (const QString &drawing : drawings) {
            // restartReportsTheEarlierRun builds a second DriveRun over the same folder; writing
            // the drawings again would give that run inputs with new time stamps.
            if (!QFileInfo::exists(drawing))
                writeDrawing(drawing);
        }
        CadRunSettings settings;
        settings.sourceLanguage = QStringLiteral("en");
        settings.targetLanguage = QStringLiteral("zh-CN");
        settings.inputPath = input;
        settings.outputPath = output;
        // The path is fixed by the test, so the written drawing can be looked for under output.
        settings.outputPathAutomatic = false;
        // Services passed in replace the rig's set as a whole, so a test that adds a field starts
        // from rig.services() and changes the copy.
        run = std::make_unique<CadRun>(settings, services.value_or(rig.services()));
        CadRun *r = run.get();
        // The row is the first word of a task, and its name is stored here for the steps that
        // follow. A task that was submitted without a row would show up in the trace with an empty
        // name.
        QObject::connect(r, &CadRun::taskRowAdded, r, [this](const QString &taskId, const QString &name, CadRowSelect) {
            names.insert(taskId, name);
            steps << QStringLiteral("measure ") + name;
        });
        QObject::connect(r, &CadRun::taskSubmitted, r, [this](const QString &taskId, const TaskConfig &) {
            steps << QStringLiteral("submit ") + names.value(taskId);
        });
        // Statuses other than Completed leave no step, so a drawing that never finishes is noticed
        // by its missing "written" step.
        QObject::connect(r, &CadRun::taskStatusChanged, r,
                         [this](const QString &taskId, TaskStatus status, int, const QString &, qint64) {
                             if (status == TaskStatus::Completed)
                                 steps << QStringLiteral("written ") + names.value(taskId);
                         });
        QObject::connect(r, &CadRun::taskEnded, r,
                         [this](const QString &taskId) { steps << QStringLiteral("ended ") + names.value(taskId); });
        // Batch end, checkpoint closing, idle and report are recorded apart from each other,
        // because the tests check their order and not just that each one came.
        QObject::connect(r, &CadRun::batchEndReached, r, [this] { steps << QStringLiteral("batch end"); });
        QObject::connect(r, &CadRun::stopAsked, r, [this] { steps << QStringLiteral("stop asked"); });
        QObject::connect(r, &CadRun::checkpointRunClosed, r, [this] { steps << QStringLiteral("checkpoint closed"); });
        QObject::connect(r, &CadRun::runIdle, r, [this](bool stopped) {
            steps << (stopped ? QStringLiteral("idle after stop") : QStringLiteral("idle"));
        });
        QObject::connect(r, &CadRun::reportReady, r, [this](const TranslationCompletionReport &report) {
            reports << report;
            steps << QStringLiteral("report");
        });
        // One entry joins state and stage with a space, for example "Cancelled 已取消翻译", so a test
        // can look for the pair in one comparison.
        QObject::connect(r, &CadRun::taskRowChanged, r,
                         [this](const QString &, const QString &state, int, const QString &stage) {
                             rows << state + QLatin1Char(' ') + stage;
                         });
        // A declined charge and a declined estimate are answers of the user and get steps of their
        // own; the other kinds become "failed" and their title. That lets the tests search for the
        // prefix "failed" to catch real errors without tripping over a refusal. The archive flag
        // is recorded with a declined charge, because folderRunAsksCharge checks that the run asks
        // for its checkpoint run to be archived.
        QObject::connect(r, &CadRun::failed, r, [this](const CadRunFailure &failure) {
            if (failure.kind == CadRunFailure::Kind::ChargeDeclined)
                steps << (failure.archive ? QStringLiteral("charge declined, archive") : QStringLiteral("charge declined"));
            else
                steps << (failure.kind == CadRunFailure::Kind::EstimateDeclined ? QStringLiteral("declined")
                                                                                 : QStringLiteral("failed ") + failure.title);
        });
        // Answered while the request is said, as the window's box does.
        QObject::connect(r, &CadRun::changedEstimateToConfirm, r, [this](qint64 recorded, qint64 units, qint64) {
            steps << QStringLiteral("asks estimate %1 -> %2").arg(recorded).arg(units);
            if (estimateAnswer)
                run->answerChangedEstimate(*estimateAnswer);
        });
        QObject::connect(r, &CadRun::chargeToConfirm, r, [this](const CadRoughEstimate &estimate, qint64 balance) {
            // The wording and the order of the three numbers must stay in step with the text that
            // folderRunAsksCharge puts together for its comparison.
            steps << QStringLiteral("asks charge %1 files, up to %2 points, balance %3")
                         .arg(estimate.files)
                         .arg(estimate.highPoints)
                         .arg(balance);
            if (chargeAnswer)
                run->answerCharge(*chargeAnswer);
        });
        // Recorded as the bare word "asks", which folderRunSignalsItsSteps compares in full. The
        // handler gives no answer, so this question stays open in the tests.
        QObject::connect(r, &CadRun::changedUnitsToConfirm, r, [this] { steps << QStringLiteral("asks"); });
        QObject::connect(r, &CadRun::balancePaused, r, [this] { steps << QStringLiteral("paused"); });
        // Log and diagnostic lines share one list, so a test finds a message by its text whichever
        // of the two signals carried it.
        QObject::connect(r, &CadRun::logLine, r, [this](const QString &, const QString &text) { log << text; });
        QObject::connect(r, &CadRun::diagnosticLine, r, [this](const QString &, const QString &text) { log << text; });
        // After the listeners above: each step is recorded before the run
        // takes the next one.
        run->attachScheduler(&rig.scheduler);
    }

    // The text printed when a check fails: all steps first, then all log lines. The two parts are
    // each in order, but a log line's place says nothing about the steps around it.
    QString trace() const { return (steps + log).join(QLatin1Char('\n')); }

    QString input;
    QString output;
    // The connected lambdas capture this, so a DriveRun has to stay where it was built and must
    // not be moved.
    std::unique_ptr<CadRun> run;
    QStringList steps;
    QHash<QString, QString> names; // task id -> relative input
    QList<TranslationCompletionReport> reports;
    QStringList log;
    QStringList rows; // state and stage of each row change
    // Set before the run starts. An empty value means that the question is recorded as a step but
    // gets no answer from here.
    std::optional<bool> estimateAnswer;
    std::optional<bool> chargeAnswer;
};

// Each test builds what it needs afresh, so they share no state and can run in any order. Within a
// test the order of declaration matters: chat server, rig, run, so that each outlives what borrows
// from it. The tests enter the run at different points. checkStart stands at the click and goes
// through the whole start, while confirmFolderCharge, estimateSingle and startFolder come later,
// so a test that calls one of them first opens the checkpoint run and sets the flags itself.
class CadRunDriveTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Two drawings of a folder: each is measured, submitted, written and
    // settled before the batch ends; the checkpoint closes before the
    // report, which comes last and counts both; nothing asks the user.
    void folderRunSignalsItsSteps()
    {
        ChatCompletionsServer chat;
        QString error;
        QVERIFY2(chat.start(&error), qPrintable(error));
        DriveRig rig(chat);
        QVERIFY(rig.open());
        DriveRun drive(rig);
        CadRun &run = *drive.run;
        QStringList &steps = drive.steps;
        const QList<TranslationCompletionReport> &reports = drive.reports;
        const QString &output = drive.output;
        // The DriveRun constructor has attached the scheduler, and this is what makes the answer
        // true; runWithoutSettingsEndsItself checks it before and after that call.
        QVERIFY(run.drivesItself());

        // Entering at startFolder skips the start checks, so the test opens the checkpoint run by
        // hand. The text "drive" takes the place of the configuration fingerprint and the recovery
        // payload stays empty, which is enough here because nothing is resumed from them.
        const CadRun::CheckpointOpen opened =
            CadRunInternals::openCheckpointRun(run, rig.account.stableUserId(), QStringLiteral("drive"), QString());
        QVERIFY2(opened.ok, qPrintable(opened.failure.text));
        QCOMPARE(opened.opened.files.size(), 2);
        QVERIFY(!run.checkpointRun().isEmpty());
        run.setRunning(true, false);
        run.startFolder();

        // Waits for the report because it is the last new step of a folder run; a run that gets
        // stuck earlier fails here with its steps and log printed.
        QTRY_VERIFY2_WITH_TIMEOUT(reports.size() == 1, qPrintable(drive.trace()), TestSupport::kEventWaitMs);
        for (const QString &step : std::as_const(steps))
            QVERIFY2(!step.startsWith(QLatin1String("failed")) && step != QLatin1String("asks")
                         && step != QLatin1String("paused"),
                     qPrintable(drive.trace()));
        // The steps of the two drawings may interleave, so the order is checked within each
        // drawing and not between them.
        for (const QString name : {QStringLiteral("a.dxf"), QStringLiteral("sub/b.dxf")}) {
            // indexOf gives -1 for a missing step. Checking the first index against 0 is enough,
            // since the chain of comparisons forces the later ones above it: with measure at 0 and
            // no submit step, 0 < -1 fails.
            const qsizetype measure = steps.indexOf(QStringLiteral("measure ") + name);
            const qsizetype submit = steps.indexOf(QStringLiteral("submit ") + name);
            const qsizetype written = steps.indexOf(QStringLiteral("written ") + name);
            const qsizetype ended = steps.indexOf(QStringLiteral("ended ") + name);
            // The scheduler's end comes before the settlement that writes the
            // drawing off.
            QVERIFY2(measure >= 0 && measure < submit && submit < ended && ended < written
                         && written < steps.indexOf(QStringLiteral("batch end")),
                     qPrintable(steps.join(QStringLiteral(" | "))));
        }
        const qsizetype batchEnd = steps.indexOf(QStringLiteral("batch end"));
        // The loop above has already shown that batchEnd is not -1. The four steps must be direct
        // neighbours, so even a repeated idle between them would fail the comparison.
        QCOMPARE(steps.mid(batchEnd, 4), (QStringList{QStringLiteral("batch end"), QStringLiteral("idle"),
                                                      QStringLiteral("checkpoint closed"), QStringLiteral("report")}));
        // Later checks of an idle run only say so again.
        for (const QString &step : steps.mid(batchEnd + 4))
            QCOMPARE(step, QStringLiteral("idle"));
        QCOMPARE(reports.first().succeededFiles, 2);
        QCOMPARE(reports.first().failedFiles, 0);
        for (const BatchCheckpointFile &file : opened.opened.files) {
            // The slash is part of the prefix, so a sibling folder such as plant_out2 would not
            // pass as the output folder.
            QVERIFY2(file.outputPath.startsWith(output + QLatin1Char('/')), qPrintable(file.outputPath));
            QVERIFY2(QFileInfo::exists(file.outputPath), qPrintable(file.outputPath));
        }
        // The batch's checkpoint run was archived: a later start is offered
        // nothing of it to resume or report.
        for (const BatchRecoveryRun &stored : rig.store.recoverableRuns(rig.account.stableUserId()))
            QVERIFY(stored.batchId != opened.opened.batchId);
        for (const BatchRecoveryRun &stored : rig.store.unreportedRuns(rig.account.stableUserId()))
            QVERIFY(stored.batchId != opened.opened.batchId);
        QVERIFY(run.checkpointRun().isEmpty());
        QVERIFY(!run.isActive());
    }

    // A folder run killed after its last output, before its usage was
    // settled or its report made, is started again: from the click the run
    // signs in, finds its checkpoint run with nothing left to translate,
    // settles each written drawing's recorded usage once, reports the earlier
    // run's drawings and archives the checkpoint run; nothing is measured,
    // submitted or asked.
    void restartReportsTheEarlierRun()
    {
        ChatCompletionsServer chat;
        QString error;
        QVERIFY2(chat.start(&error), qPrintable(error));
        DriveRig rig(chat);
        QVERIFY(rig.open());
        // Declared before the run that gets its address through services, so it is still there
        // when that run is destroyed.
        CadRecoveredUsage recovered;
        CadRunServices services = rig.services();
        services.recoveredUsage = &recovered;
        // Price and balance keep their defaults, which is enough here: no drawing is left to
        // measure, so no estimate is compared with the balance.
        services.account = [&rig] {
            CadAccountFigures figures;
            figures.authenticated = true;
            figures.scope = rig.account.stableUserId();
            return figures;
        };

        // The killed run: both drawings written, their usage recorded only.
        QString batchId;
        {
            // The inner block ends this run before the next one is built on the same rig. What it
            // leaves behind is in the checkpoint store and on disk, as after a process that has
            // died.
            DriveRun killed(rig);
            const CadRunSettings &settings = *killed.run->settings();
            // Uses the fingerprint and the payload derived from the run's own settings, unlike the
            // tests that pass "drive". The second run has the same settings and must recognise
            // this checkpoint run as its own.
            const CadRun::CheckpointOpen opened =
                CadRunInternals::openCheckpointRun(*killed.run, rig.account.stableUserId(),
                                                   CadRun::configFingerprint(settings), CadRun::recoveryPayload(settings));
            QVERIFY2(opened.ok, qPrintable(opened.failure.text));
            batchId = opened.opened.batchId;
            int i = 0;
            // Takes each drawing through the store by hand and stops before its usage is settled:
            // one unit recorded under op-killed-0 or op-killed-1, dispatched, bound to a task id,
            // running, output committed. The binding has to come before markRunning and
            // markOutputCommitted, because those two find the drawing by its task id.
            for (const BatchCheckpointFile &file : opened.opened.files) {
                const QString task = QStringLiteral("killed-%1").arg(i);
                QVERIFY(rig.store.recordBillingUsage(batchId, file.inputPath, QStringLiteral("op-killed-%1").arg(i), 1));
                rig.store.markDispatching(batchId, file.inputPath);
                rig.store.bindTask(batchId, file.inputPath, task);
                rig.store.markRunning(task);
                QDir().mkpath(QFileInfo(file.outputPath).absolutePath());
                // A DXF with nothing but its end marker will do, since no task is submitted that
                // would parse it.
                QVERIFY(TestSupport::writeFile(file.outputPath, "0\nEOF\n"));
                QVERIFY(rig.store.markOutputCommitted(task, file.outputPath));
                ++i;
            }
            // Without this an empty file list would slip through, and the restart would have
            // nothing to settle or report.
            QCOMPARE(i, 2);
        }
        // Read after the staging, so the difference below belongs to the restarted run alone.
        const int settledBefore = rig.settlements();

        DriveRun drive(rig, DriveRun::Folder, services);
        CadRun &run = *drive.run;
        // Both spies are in place before checkStart, since signals sent during that call would
        // otherwise be lost.
        QSignalSpy archived(&run, &CadRun::checkpointRunEnded);
        QSignalSpy submitted(&rig.scheduler, &Scheduler::taskSubmitted);
        // The converter is present and its notice has been seen, so no question holds up the
        // start.
        run.checkStart(CadConverterState{true, true});
        QTRY_VERIFY2_WITH_TIMEOUT(drive.reports.size() == 1, qPrintable(drive.trace()), TestSupport::kEventWaitMs);

        // The full list is compared, so a measure, submit or question step would fail it.
        // Archiving leaves no step in this case and is checked through the checkpointRunEnded spy.
        QCOMPARE(drive.steps, (QStringList{QStringLiteral("idle"), QStringLiteral("report")}));
        // The numbers come from the stored run: 2 drawings done, 0 waiting, 0 with a missing
        // source.
        QVERIFY2(drive.log.contains(QStringLiteral("检测到文件夹断点：已完成 2，待处理 0，源文件缺失 0。")),
                 qPrintable(drive.trace()));
        QVERIFY2(drive.log.contains(QStringLiteral("正在恢复 2 个已生成输出的计费记录，完成后继续剩余文件。")),
                 qPrintable(drive.trace()));
        QVERIFY2(drive.log.contains(QStringLiteral("上次运行已完成 2 个图纸，本次不会再次翻译或扣点。")),
                 qPrintable(drive.trace()));
        QCOMPARE(drive.reports.first().succeededFiles, 2);
        // One settle call for each of the two drawings; a drawing settled twice would give
        // settledBefore + 3.
        QCOMPARE(rig.settlements(), settledBefore + 2);
        for (const BatchCheckpointFile &file : rig.store.files(batchId))
            QCOMPARE(file.billingState, BatchBillingState::Settled);
        // The count and the map are kept side by side, so both have to be back at nothing once the
        // last settlement is in.
        QCOMPARE(recovered.pending, 0);
        QVERIFY(recovered.settlements.isEmpty());
        QCOMPARE(archived.count(), 1);
        QVERIFY(run.checkpointRun().isEmpty());
        for (const BatchRecoveryRun &stored : rig.store.unreportedRuns(rig.account.stableUserId()))
            QVERIFY(stored.batchId != batchId);
        QCOMPARE(submitted.count(), 0);
        QVERIFY(!run.isActive());
        QVERIFY(!run.isAccessPending());
    }

    // A stop while the first drawing is being measured: no drawing reaches
    // the scheduler, the stop is said once, a second stop is refused, and
    // the run ends as stopped, its checkpoint run archived by itself.
    void stopWhileMeasuring()
    {
        ChatCompletionsServer chat;
        QString error;
        QVERIFY2(chat.start(&error), qPrintable(error));
        DriveRig rig(chat);
        QVERIFY(rig.open());
        DriveRun drive(rig);
        CadRun &run = *drive.run;
        const CadRun::CheckpointOpen opened =
            CadRunInternals::openCheckpointRun(run, rig.account.stableUserId(), QStringLiteral("drive"), QString());
        QVERIFY2(opened.ok, qPrintable(opened.failure.text));
        QSignalSpy archived(&run, &CadRun::checkpointRunEnded);
        run.setRunning(true, false);
        run.startFolder();
        // Checked without waiting, so the step must be there when startFolder returns. As no
        // events are handled between here and stop(), the measurement is still under way when the
        // stop comes.
        QVERIFY2(drive.steps.contains(QStringLiteral("measure a.dxf")), qPrintable(drive.trace()));
        QVERIFY(run.stop());
        QVERIFY(!run.stop());
        QTRY_VERIFY2_WITH_TIMEOUT(drive.steps.contains(QStringLiteral("idle after stop")), qPrintable(drive.trace()),
                                  TestSupport::kEventWaitMs);
        // The measurement's answer, cut off, changes nothing once it comes.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.billing.isPreparing(), TestSupport::kEventWaitMs);
        // Handles whatever the late answer has queued, so that a step it caused would be in the
        // list before the comparison.
        QCoreApplication::processEvents();
        // Compared as a whole: sub/b.dxf is never measured, and neither a submission, a batch end
        // nor a report may appear.
        QCOMPARE(drive.steps, (QStringList{QStringLiteral("measure a.dxf"), QStringLiteral("stop asked"),
                                           QStringLiteral("idle after stop")}));
        QVERIFY(!run.isActive());
        QCOMPARE(archived.count(), 1);
        QVERIFY(run.checkpointRun().isEmpty());
        for (const BatchRecoveryRun &stored : rig.store.recoverableRuns(rig.account.stableUserId()))
            QVERIFY(stored.batchId != opened.opened.batchId);
    }

    // The page's run, built with the window's services but no settings,
    // takes its own steps too: asked whether it is idle, it ends itself.
    void runWithoutSettingsEndsItself()
    {
        ChatCompletionsServer chat;
        QString error;
        QVERIFY2(chat.start(&error), qPrintable(error));
        DriveRig rig(chat);
        // The rig is not opened, since this run translates nothing and needs no account. It is
        // built without a DriveRun, because that always passes settings.
        CadRun run(rig.services());
        QVERIFY(!run.drivesItself());
        run.attachScheduler(&rig.scheduler);
        QVERIFY(run.drivesItself());
        QSignalSpy idle(&run, &CadRun::runIdle);
        run.setRunning(true, false);
        // Emitted from outside to stand for any part of the run that asks for the check. No wait
        // follows, so the attached run has to answer within the emit.
        Q_EMIT run.idleCheckNeeded();
        QCOMPARE(idle.count(), 1);
        QVERIFY(!run.isActive());
    }

    // An account change while the drawing is being measured: the run drops
    // everything of the leaving account at once, refers to no checkpoint run
    // and takes the measurement's late answer as nothing.
    void accountChangeWhileMeasuring()
    {
        ChatCompletionsServer chat;
        QString error;
        QVERIFY2(chat.start(&error), qPrintable(error));
        DriveRig rig(chat);
        QVERIFY(rig.open());
        DriveRun drive(rig, DriveRun::Single);
        CadRun &run = *drive.run;
        const CadRun::CheckpointOpen opened =
            CadRunInternals::openCheckpointRun(run, rig.account.stableUserId(), QStringLiteral("drive"), QString());
        QVERIFY2(opened.ok, qPrintable(opened.failure.text));
        QSignalSpy submitted(&rig.scheduler, &Scheduler::taskSubmitted);
        run.setRunning(true, false);
        run.setAccessPending(true);
        run.estimateSingle(CadRun::checkpointWork(opened.opened.files));
        // Makes sure that the account change really falls into the measurement; if it were over
        // already, the checks below would pass without testing anything.
        QVERIFY(rig.billing.isPreparing());

        run.resetForAccountChange();
        QVERIFY(!run.isActive());
        QVERIFY(!run.isAccessPending());
        QVERIFY(run.checkpointRun().isEmpty());
        QVERIFY(run.preflightTasks().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.billing.isPreparing(), TestSupport::kEventWaitMs);
        QCoreApplication::processEvents();
        // The late answer only lets the emptied run say it is idle.
        QCOMPARE(drive.steps.first(), QStringLiteral("measure pump.dxf"));
        // An empty rest passes as well, since the run need not say idle at all. A submission, a
        // report, a question or a failure would not pass.
        for (const QString &step : drive.steps.mid(1))
            QVERIFY2(step == QStringLiteral("idle"), qPrintable(drive.trace()));
        QCOMPARE(submitted.count(), 0);
        QVERIFY(!run.approvedPreflight());
    }

    // One drawing an earlier attempt estimated at 99 pages: the new estimate
    // is asked about. Yes: access, submission, the written drawing, its
    // settlement and report, then idle. No: the run ends before anything is
    // submitted, written or charged.
    void singleRunAsksChangedEstimate_data()
    {
        QTest::addColumn<bool>("accepted");
        QTest::newRow("accepted") << true;
        QTest::newRow("refused") << false;
    }
    void singleRunAsksChangedEstimate()
    {
        QFETCH(bool, accepted);
        ChatCompletionsServer chat;
        QString error;
        QVERIFY2(chat.start(&error), qPrintable(error));
        DriveRig rig(chat);
        QVERIFY(rig.open());
        DriveRun drive(rig, DriveRun::Single);
        CadRun &run = *drive.run;
        const QStringList &steps = drive.steps;
        const CadRun::CheckpointOpen opened =
            CadRunInternals::openCheckpointRun(run, rig.account.stableUserId(), QStringLiteral("drive"), QString());
        QVERIFY2(opened.ok, qPrintable(opened.failure.text));
        QCOMPARE(opened.opened.files.size(), 1);
        const QString input = opened.opened.files.first().inputPath;
        // Gives the drawing the history of an earlier attempt with 99 units. The measurement
        // arrives at 1, so the two figures differ and the run has to ask "99 -> 1".
        QVERIFY(rig.store.recordBillingUsage(opened.opened.batchId, input, QStringLiteral("op-earlier"), 99));
        // The files are read from the store again, because opened.opened.files is a copy from
        // before the 99 units were recorded and would not contain them.
        const CadRun::CheckpointWork work = CadRun::checkpointWork(rig.store.files(opened.opened.batchId, &error));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(work.recordedUnits, qint64(99));
        const int settledBefore = rig.settlements();
        QSignalSpy submitted(&rig.scheduler, &Scheduler::taskSubmitted);
        drive.estimateAnswer = accepted;

        // As the window leaves it after the sign-in: running, access pending.
        run.setRunning(true, false);
        run.setAccessPending(true);
        run.estimateSingle(work);

        if (!accepted) {
            QTRY_VERIFY2_WITH_TIMEOUT(steps.contains(QStringLiteral("declined")), qPrintable(drive.trace()),
                                      TestSupport::kEventWaitMs);
            QCoreApplication::processEvents();
            // After the refusal there is no idle, submission or report, and handling the queued
            // events above has not added one.
            QCOMPARE(steps, (QStringList{QStringLiteral("measure pump.dxf"), QStringLiteral("asks estimate 99 -> 1"),
                                         QStringLiteral("declined")}));
            QCOMPARE(drive.rows.last(), QStringLiteral("Cancelled 已取消翻译"));
            QVERIFY(!run.isActive());
            QVERIFY(!run.isAccessPending());
            QCOMPARE(submitted.count(), 0);
            // Looks at the scheduler's own list as well, so a task taken in without the
            // taskSubmitted signal would be noticed too.
            QVERIFY(rig.scheduler.getAllTasks().isEmpty());
            QVERIFY(!QFileInfo::exists(drive.output));
            QVERIFY(!run.approvedPreflight());
            QCOMPARE(rig.settlements(), settledBefore);
            return;
        }
        // Waits for both steps, because a single drawing says idle after its report, whereas a
        // folder run says it before.
        QTRY_VERIFY2_WITH_TIMEOUT(drive.reports.size() == 1 && steps.contains(QStringLiteral("idle")),
                                  qPrintable(drive.trace()), TestSupport::kEventWaitMs);
        // Only the relative order is checked, so other steps may lie between these; "ended
        // pump.dxf" is left out of the list. indexOf finds the first occurrence, which means that
        // an idle said before the report fails the loop.
        const QStringList order{QStringLiteral("measure pump.dxf"), QStringLiteral("asks estimate 99 -> 1"),
                                QStringLiteral("submit pump.dxf"), QStringLiteral("written pump.dxf"),
                                QStringLiteral("report"), QStringLiteral("idle")};
        for (qsizetype i = 1; i < order.size(); ++i)
            QVERIFY2(steps.indexOf(order.at(i - 1)) >= 0 && steps.indexOf(order.at(i - 1)) < steps.indexOf(order.at(i)),
                     qPrintable(steps.join(QStringLiteral(" | "))));
        for (const QString &step : steps)
            QVERIFY2(!step.startsWith(QLatin1String("failed")), qPrintable(drive.trace()));
        // The preflight row became the task: measured, approved, then the task's own.
        QVERIFY2(drive.rows.contains(QStringLiteral("Running 正在核验余额与翻译权限")),
                 qPrintable(drive.rows.join(QStringLiteral(" | "))));
        QCOMPARE(submitted.count(), 1);
        QCOMPARE(drive.reports.first().succeededFiles, 1);
        QVERIFY(QFileInfo(drive.output).size() > 0);
        // One settlement for one drawing: the 99 units noted for the earlier attempt do not lead
        // to a second call.
        QCOMPARE(rig.settlements(), settledBefore + 1);
        QVERIFY(!run.isActive());
        QVERIFY(!run.isAccessPending());
        QVERIFY(drive.log.contains(QStringLiteral("已开始处理：pump.dxf")));
    }

    // A folder whose rough estimate exceeds the balance, from the account's
    // own price and metering: the run asks before anything is measured.
    // Yes: the recovered usage is settled first, then access, and both
    // drawings are submitted, written, settled and reported. No: the run
    // ends asking to archive its checkpoint run, with nothing measured,
    // submitted, written or charged.
    void folderRunAsksCharge_data()
    {
        QTest::addColumn<bool>("accepted");
        QTest::newRow("accepted") << true;
        QTest::newRow("refused") << false;
    }
    void folderRunAsksCharge()
    {
        QFETCH(bool, accepted);
        ChatCompletionsServer chat;
        QString error;
        QVERIFY2(chat.start(&error), qPrintable(error));
        DriveRig rig(chat);
        QVERIFY(rig.open());
        DriveRun drive(rig);
        CadRun &run = *drive.run;
        const QStringList &steps = drive.steps;
        const CadRun::CheckpointOpen opened =
            CadRunInternals::openCheckpointRun(run, rig.account.stableUserId(), QStringLiteral("drive"), QString());
        QVERIFY2(opened.ok, qPrintable(opened.failure.text));
        const CadRun::CheckpointWork work = CadRun::checkpointWork(opened.opened.files);
        QCOMPARE(work.pending.size(), 2);

        // The account's price and metering as the services report them.
        rig.standin.withBackend([](TelvoCommerce::FakeCommerceBackend &fake) {
            fake.editProfile(QStringLiteral("demo"), [](TelvoCommerce::AccountProfile &profile) {
                // Fixed values above zero: the check on the figures further down requires both,
                // and the wait after the refresh recognises the new profile by exactly these
                // numbers.
                profile.cadPowerPerPage = 1;
                profile.meterPolicy.cadCharsPerPage = 2000;
            });
        });
        // The change was made on the server side alone; the client keeps its older figures until
        // it fetches the profile again.
        rig.account.refreshAll();
        QTRY_VERIFY_WITH_TIMEOUT(rig.account.accountState().cadPowerPerPage == 1
                                     && rig.billingService.meteringPolicy().cadCharsPerPage == 2000,
                                 TestSupport::kEventWaitMs);
        // The figures can be there while other requests of the refresh are still running. Waiting
        // for quiet keeps those out of the run.
        QVERIFY(TestSupport::waitUntilQuiet(
            [&rig] { return !rig.account.isBusy() && TestSupport::networkIdle(&rig.backend); }));
        const TelvoCommerce::AccountViewState state = rig.account.accountState();
        CadAccountFigures figures;
        figures.authenticated = state.authenticated;
        figures.pointsPerPage = state.cadPowerPerPage;
        figures.charsPerPage = rig.billingService.meteringPolicy().cadCharsPerPage;
        QVERIFY(figures.authenticated && figures.pointsPerPage > 0 && figures.charsPerPage > 0);
        QList<qint64> sizes;
        // The rough estimate is made from file sizes alone, which is why the run can ask before a
        // single drawing has been parsed.
        for (const QString &path : work.pending)
            sizes << QFileInfo(path).size();
        const CadRoughEstimate estimate =
            CadRunRecords::roughEstimate(sizes, figures.pointsPerPage, figures.charsPerPage);
        // One point below the upper bound is the smallest shortfall that makes the run ask: with
        // an upper bound of 10 points the balance would be 9.
        figures.balancePoints = estimate.highPoints - 1;
        const QString asks = QStringLiteral("asks charge 2 files, up to %1 points, balance %2")
                                 .arg(estimate.highPoints)
                                 .arg(figures.balancePoints);

        const int settledBefore = rig.settlements();
        QSignalSpy submitted(&rig.scheduler, &Scheduler::taskSubmitted);
        drive.chargeAnswer = accepted;
        run.setRunning(true, false);
        run.setAccessPending(true);
        // The last argument is called after a yes and receives the rest of the start as next. It
        // records its own step, which shows that recovered usage gets its turn before the run goes
        // on; if it did not call next, the drawings would never be submitted.
        run.confirmFolderCharge(work.pending, figures, [&drive](std::function<void()> next) {
            drive.steps << QStringLiteral("settle recovered");
            next();
        });

        if (!accepted) {
            // Compared without waiting, so question, answer and refusal must all have happened
            // inside confirmFolderCharge.
            QCOMPARE(steps, (QStringList{asks, QStringLiteral("charge declined, archive")}));
            QCoreApplication::processEvents();
            QCOMPARE(steps.size(), 2);
            QVERIFY(!run.isActive());
            QVERIFY(!run.isAccessPending());
            QCOMPARE(submitted.count(), 0);
            QVERIFY(rig.scheduler.getAllTasks().isEmpty());
            QVERIFY(!QFileInfo::exists(drive.output));
            // No measurement is open either: the refusal came before the billing side was given
            // any work.
            QVERIFY(!rig.billing.isPreparing());
            QCOMPARE(rig.settlements(), settledBefore);
            // A late answer is no second answer.
            run.answerCharge(true);
            QCOMPARE(steps.size(), 2);
            return;
        }
        QTRY_VERIFY2_WITH_TIMEOUT(drive.reports.size() == 1, qPrintable(drive.trace()), TestSupport::kEventWaitMs);
        // These two must be the very first steps, so nothing can have been measured before the
        // answer and the recovered usage.
        QCOMPARE(steps.mid(0, 2), (QStringList{asks, QStringLiteral("settle recovered")}));
        for (const QString &step : steps)
            QVERIFY2(!step.startsWith(QLatin1String("failed")) && !step.startsWith(QLatin1String("charge declined")),
                     qPrintable(drive.trace()));
        for (const QString name : {QStringLiteral("a.dxf"), QStringLiteral("sub/b.dxf")})
            QVERIFY2(steps.contains(QStringLiteral("submit ") + name), qPrintable(drive.trace()));
        QCOMPARE(submitted.count(), 2);
        QCOMPARE(drive.reports.first().succeededFiles, 2);
        QCOMPARE(rig.settlements(), settledBefore + 2);
        // Sizes are shown in units of 1048576 bytes with one decimal, so 1572864 bytes would read
        // 1.5 MB. The text is built from the same estimate as the question, which ties the logged
        // range to what was asked.
        QVERIFY(drive.log.contains(QStringLiteral("批量粗略预估：2 个文件，共 %1 MB，可能需要 %2～%3 点")
                                       .arg(QString::number(double(estimate.bytes) / 1048576.0, 'f', 1))
                                       .arg(estimate.lowPoints)
                                       .arg(estimate.highPoints)));
        QVERIFY(!run.isActive());
    }

    // The click's questions, asked by the run from its own settings before
    // anything is signed in: a missing converter, then the bilingual mode,
    // each answered by its call. A DWG input without the converter never
    // starts, whatever the answer; a DXF-only run may go on after the
    // converter notice; bilingual output is asked unless the source is
    // automatic, which is refused first. Nothing is opened or submitted
    // until the checks pass.
    void startAsksItsQuestions_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("writeMode");
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("converterAvailable");
        QTest::addColumn<bool>("noticeShown");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QStringList>("steps");
        // The digit is the requirement that converterMissing carries: 1 when the input cannot be
        // handled without the converter, 0 when it is a notice the user may pass over.
        const QString asksDwg = QStringLiteral("asks converter 1");
        const QString asksNotice = QStringLiteral("asks converter 0");
        const QString asksBilingual = QStringLiteral("asks bilingual");
        // Checks passed, the run signs in itself; without an access service
        // it ends there, nothing opened.
        const QString checked = QStringLiteral("checked");
        const QString signIn = QStringLiteral("ended Access 账户服务未就绪");
        // The values are file, write mode, source language, converter available, notice shown,
        // answer and expected steps. The one answer is given to each question that a row raises.
        QTest::newRow("DWG, no converter, later")
            << "pump.dwg" << "replace" << "en" << false << true << false
            << QStringList{asksDwg, QStringLiteral("ended ConverterMissing")};
        // The prepend mode would raise the bilingual question as well. That it does not appear
        // shows that the converter is dealt with first and that a yes does not lift a DWG over it.
        QTest::newRow("DWG, no converter, any answer")
            << "pump.dwg" << "prepend" << "en" << false << true << true
            << QStringList{asksDwg, QStringLiteral("ended ConverterMissing")};
        QTest::newRow("DXF, first notice, go on")
            << "pump.dxf" << "replace" << "en" << false << false << true << QStringList{asksNotice, checked, signIn};
        QTest::newRow("DXF, first notice, later")
            << "pump.dxf" << "replace" << "en" << false << false << false
            << QStringList{asksNotice, QStringLiteral("ended ConverterMissing")};
        QTest::newRow("DXF, notice seen") << "pump.dxf" << "replace" << "en" << false << true << true
                                          << QStringList{checked, signIn};
        // Both questions in one start: the yes to the notice leads on to the bilingual question,
        // and the same yes answers that one.
        QTest::newRow("notice, then bilingual yes")
            << "pump.dxf" << "append" << "en" << false << false << true
            << QStringList{asksNotice, asksBilingual, checked, signIn};
        QTest::newRow("bilingual no") << "pump.dxf" << "prepend" << "en" << true << false << false
                                      << QStringList{asksBilingual, QStringLiteral("ended BilingualDeclined")};
        QTest::newRow("bilingual, automatic source")
            << "pump.dxf" << "append" << "auto" << true << true << true
            << QStringList{QStringLiteral("ended SourceLanguage 请选择源语言")};
    }
    void startAsksItsQuestions()
    {
        QFETCH(QString, file);
        QFETCH(QString, writeMode);
        QFETCH(QString, source);
        QFETCH(bool, converterAvailable);
        QFETCH(bool, noticeShown);
        QFETCH(bool, answer);
        QFETCH(QStringList, steps);
        QTemporaryDir dir;
        const QString input = dir.filePath(file);
        // The DXF rows get these bytes too, although they are a DWG version tag and no DXF
        // content. Those rows still reach "checked", so the start checks do not depend on a
        // readable drawing.
        QVERIFY(TestSupport::writeFile(input, QByteArrayLiteral("AC1015")));
        CadRunSettings settings;
        settings.sourceLanguage = source;
        settings.targetLanguage = QStringLiteral("zh-CN");
        settings.writeMode = writeMode;
        settings.inputPath = input;
        settings.outputPath = dir.filePath(QStringLiteral("out/pump_zh.dxf"));
        // Neither services nor a scheduler are given, so the questions have to come from the
        // settings and the converter state alone.
        CadRun run(settings, CadRunServices{});
        QStringList seen;
        std::optional<BatchFilePlan> passedPlan;
        QObject::connect(&run, &CadRun::converterMissing, &run, [&](const QString &path, int requirement) {
            QCOMPARE(path, input);
            seen << QStringLiteral("asks converter %1").arg(requirement);
            run.answerConverterMissing(answer);
        });
        QObject::connect(&run, &CadRun::bilingualModeToConfirm, &run, [&] {
            seen << QStringLiteral("asks bilingual");
            run.answerBilingualMode(answer);
        });
        QObject::connect(&run, &CadRun::startChecked, &run, [&](const QString &, const std::optional<BatchFilePlan> &plan) {
            seen << QStringLiteral("checked");
            passedPlan = plan;
        });
        QObject::connect(&run, &CadRun::failed, &run, [&](const CadRunFailure &failure) {
            // Kinds that no row expects become "other", so an unexpected failure shows up as a
            // difference in the step list.
            const QString kind = failure.kind == CadRunFailure::Kind::ConverterMissing ? QStringLiteral("ConverterMissing")
                : failure.kind == CadRunFailure::Kind::BilingualDeclined           ? QStringLiteral("BilingualDeclined")
                : failure.kind == CadRunFailure::Kind::SourceLanguage              ? QStringLiteral("SourceLanguage")
                : failure.kind == CadRunFailure::Kind::Access                      ? QStringLiteral("Access")
                                                                                   : QStringLiteral("other");
            seen << QStringLiteral("ended ") + kind
                    + (failure.title.isEmpty() ? QString() : QStringLiteral(" ") + failure.title);
            // Refused before anything was opened: nothing to archive.
            QVERIFY(!failure.archive);
            // A message box and a title go together: a missing source language or access service
            // has both, while the user's own refusals end the run without either.
            QCOMPARE(failure.box == CadRunFailure::Box::None, failure.title.isEmpty());
        });
        run.checkStart(CadConverterState{converterAvailable, noticeShown});
        // No wait is needed, because the handlers answer within the signals and the whole chain of
        // questions unfolds inside checkStart.
        QCOMPARE(seen, steps);
        // Holds for the rows that pass the checks too: a single drawing is handed on without a
        // batch plan, unlike the folder in folderStartCarriesItsPlan.
        QVERIFY(!passedPlan);
        QVERIFY(!run.isActive());
        QVERIFY(!run.isAccessPending());
        QVERIFY(run.checkpointRun().isEmpty());
        QVERIFY(!QFileInfo::exists(settings.outputPath));
        // An answer nobody asked for changes nothing.
        run.answerConverterMissing(true);
        run.answerBilingualMode(true);
        QCOMPARE(seen, steps);
    }

    // A folder's checks hand its plan on; a DWG in the folder without the
    // converter stops it at its question, "later" starting nothing.
    void folderStartCarriesItsPlan_data()
    {
        QTest::addColumn<bool>("withDwg");
        QTest::newRow("DXF only") << false;
        QTest::newRow("with a DWG") << true;
    }
    void folderStartCarriesItsPlan()
    {
        QFETCH(bool, withDwg);
        QTemporaryDir dir;
        const QString input = dir.filePath(QStringLiteral("plant"));
        QVERIFY(!writeDrawing(QDir(input).filePath(QStringLiteral("a.dxf"))).isEmpty());
        // The DWG lies in a subfolder, so the check has to look below the top level to find it.
        if (withDwg)
            QVERIFY(TestSupport::writeFile(QDir(input).filePath(QStringLiteral("sub/b.dwg")), QByteArrayLiteral("AC1015")));
        CadRunSettings settings;
        settings.sourceLanguage = QStringLiteral("en");
        settings.targetLanguage = QStringLiteral("zh-CN");
        settings.inputPath = input;
        settings.outputPath = dir.filePath(QStringLiteral("plant_out"));
        CadRun run(settings, CadRunServices{});
        QStringList seen;
        std::optional<BatchFilePlan> passedPlan;
        QObject::connect(&run, &CadRun::converterMissing, &run, [&](const QString &, int requirement) {
            seen << QStringLiteral("asks converter %1").arg(requirement);
            run.answerConverterMissing(false);
        });
        QObject::connect(&run, &CadRun::startChecked, &run, [&](const QString &, const std::optional<BatchFilePlan> &plan) {
            seen << QStringLiteral("checked");
            passedPlan = plan;
        });
        QObject::connect(&run, &CadRun::failed, &run, [&](const CadRunFailure &failure) {
            seen << (failure.kind == CadRunFailure::Kind::ConverterMissing ? QStringLiteral("ended ConverterMissing")
                                                                            : QStringLiteral("failed ") + failure.title);
        });
        // No converter, but the notice has been seen. A folder of DXF files therefore passes
        // without a question, while one DWG still brings up the question with requirement 1.
        run.checkStart(CadConverterState{false, true});
        if (withDwg) {
            QCOMPARE(seen, (QStringList{QStringLiteral("asks converter 1"), QStringLiteral("ended ConverterMissing")}));
            QVERIFY(!passedPlan);
            QVERIFY(run.checkpointRun().isEmpty());
            // The start time is set once the checks have passed, so a run stopped at its question
            // keeps 0, while the DXF folder below has a time above 0.
            QCOMPARE(run.startedMs(), qint64(0));
            return;
        }
        // The run signs in on its own after its checks; without an access
        // service it refuses there.
        QCOMPARE(seen, (QStringList{QStringLiteral("checked"), QStringLiteral("failed 账户服务未就绪")}));
        QVERIFY(!run.isActive());
        QVERIFY(!run.isAccessPending());
        QVERIFY(run.startedMs() > 0);
        QVERIFY(passedPlan && passedPlan->ok);
        QCOMPARE(passedPlan->items.size(), 1);
        QCOMPARE(passedPlan->items.first().inputPath, QDir(input).filePath(QStringLiteral("a.dxf")));
    }
};

// The class is defined in this source file and its meta object comes from the moc file included
// below, so main gets at the test through this function.
std::unique_ptr<QObject> makeCadRunDriveTest()
{
    return std::make_unique<CadRunDriveTest>();
}

#include "tst_CadRunDrive.moc"
