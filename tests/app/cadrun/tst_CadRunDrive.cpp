// A folder run driven by the run object alone, with no window: the real
// scheduler, translator and billing services against the commerce stand-in
// and the loopback chat-completions server. The run submits its drawings,
// takes their ends and settlements, closes its checkpoint and reports, and
// says each step as a signal in order.
#include "CadRunTests.h"

#include "app/cadrun/CadRun.h"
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
        scheduler.setTranslator(std::shared_ptr<ITranslator>(&translator, [](ITranslator *) {}));
        scheduler.setWriter(std::make_shared<CadWriterRouter>());
        scheduler.setPreProcessor(std::make_shared<PreProcessor>());
        scheduler.setPostProcessor(std::make_shared<PostProcessor>());
        scheduler.setProtectionUnit(std::make_shared<RuleProtectionUnit>(
            QDir(TestSupport::sourceDir()).filePath(QStringLiteral("resources/rules/cad-protection.json"))));
        scheduler.setCadDictionary(std::make_shared<CadLocalDictionary>());
        scheduler.setTranslationCache(
            std::make_shared<TranslationCache>(dir.filePath(QStringLiteral("cache.sqlite"))));
    }

    bool open()
    {
        if (!standinStarted)
            return false;
        TelvoCommerce::AuthRequest request;
        request.mode = TelvoCommerce::AuthMode::PasswordLogin;
        request.account = QStringLiteral("demo");
        request.password = TelvoCommerce::FakeCommerceBackendOptions().demoPassword;
        account.authenticate(request);
        if (!QTest::qWaitFor([&] { return account.isAuthenticated() && !account.isBusy(); }, TestSupport::kEventWaitMs)
            || !TestSupport::waitUntilQuiet([&] { return !account.isBusy() && TestSupport::networkIdle(&backend); }))
            return false;
        QString error;
        if (!glossary.setAccountScope(account.stableUserId(), &error))
            return false;
        std::optional<bool> granted;
        access.ensureTranslationAccess(
            [&granted](TelvoCommerce::CommerceResult<TelvoApp::TranslationAccess> result) { granted = result.ok; });
        return QTest::qWaitFor([&] { return granted.has_value(); }, TestSupport::kEventWaitMs) && *granted;
    }

    CadRunServices services() { return CadRunServices{&store, &billing, &scheduler, &translator, &glossary}; }

    QTemporaryDir dir;
    CommerceStandin standin;
    bool standinStarted = false;
    TelvoCommerce::HttpCommerceBackend backend;
    TelvoCommerce::AccountService account;
    TelvoCommerce::BillingOutboxRepository outbox;
    TelvoCommerce::BillingService billingService;
    TelvoCommerce::DeepSeekLeaseService leases;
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
    bytes.replace("\nAlia linio.\r\n", "\nPump P-101 DN150, 2 x 150 mm\r\n");
    bytes.replace("\nAlia linio.\n", "\nPump P-101 DN150, 2 x 150 mm\n");
    QDir().mkpath(QFileInfo(path).absolutePath());
    return TestSupport::writeFile(path, bytes) ? path : QString();
}

} // namespace

// A folder of two drawings and a run over it, its steps recorded as it
// says them.
struct DriveRun
{
    explicit DriveRun(DriveRig &rig)
        : input(rig.dir.filePath(QStringLiteral("plant"))), output(rig.dir.filePath(QStringLiteral("plant_out")))
    {
        writeDrawing(QDir(input).filePath(QStringLiteral("a.dxf")));
        writeDrawing(QDir(input).filePath(QStringLiteral("sub/b.dxf")));
        CadRunSettings settings;
        settings.sourceLanguage = QStringLiteral("en");
        settings.targetLanguage = QStringLiteral("zh-CN");
        settings.inputPath = input;
        settings.outputPath = output;
        settings.outputPathAutomatic = false;
        run = std::make_unique<CadRun>(settings, rig.services());
        CadRun *r = run.get();
        QObject::connect(r, &CadRun::taskRowAdded, r, [this](const QString &taskId, const QString &name, CadRowSelect) {
            names.insert(taskId, name);
            steps << QStringLiteral("measure ") + name;
        });
        QObject::connect(r, &CadRun::taskSubmitted, r, [this](const QString &taskId, const TaskConfig &) {
            steps << QStringLiteral("submit ") + names.value(taskId);
        });
        QObject::connect(r, &CadRun::taskStatusChanged, r,
                         [this](const QString &taskId, TaskStatus status, int, const QString &, qint64) {
                             if (status == TaskStatus::Completed)
                                 steps << QStringLiteral("written ") + names.value(taskId);
                         });
        QObject::connect(r, &CadRun::taskEnded, r,
                         [this](const QString &taskId) { steps << QStringLiteral("ended ") + names.value(taskId); });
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
        QObject::connect(r, &CadRun::failed, r, [this](const CadRunFailure &failure) {
            steps << QStringLiteral("failed ") + failure.title;
        });
        QObject::connect(r, &CadRun::changedUnitsToConfirm, r, [this] { steps << QStringLiteral("asks"); });
        QObject::connect(r, &CadRun::balancePaused, r, [this] { steps << QStringLiteral("paused"); });
        QObject::connect(r, &CadRun::logLine, r, [this](const QString &, const QString &text) { log << text; });
        QObject::connect(r, &CadRun::diagnosticLine, r, [this](const QString &, const QString &text) { log << text; });
        // After the listeners above: each step is recorded before the run
        // takes the next one.
        run->attachScheduler(&rig.scheduler);
    }

    QString trace() const { return (steps + log).join(QLatin1Char('\n')); }

    QString input;
    QString output;
    std::unique_ptr<CadRun> run;
    QStringList steps;
    QHash<QString, QString> names; // task id -> relative input
    QList<TranslationCompletionReport> reports;
    QStringList log;
};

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
        QVERIFY(run.drivesItself());

        const CadRun::CheckpointOpen opened =
            run.openCheckpointRun(rig.account.stableUserId(), QStringLiteral("drive"), QString());
        QVERIFY2(opened.ok, qPrintable(opened.failure.text));
        QCOMPARE(opened.opened.files.size(), 2);
        QVERIFY(!run.checkpointRun().isEmpty());
        run.setRunning(true, false);
        run.startFolder();

        QTRY_VERIFY2_WITH_TIMEOUT(reports.size() == 1, qPrintable(drive.trace()), TestSupport::kEventWaitMs);
        for (const QString &step : std::as_const(steps))
            QVERIFY2(!step.startsWith(QLatin1String("failed")) && step != QLatin1String("asks")
                         && step != QLatin1String("paused"),
                     qPrintable(drive.trace()));
        for (const QString name : {QStringLiteral("a.dxf"), QStringLiteral("sub/b.dxf")}) {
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
        QCOMPARE(steps.mid(batchEnd, 4), (QStringList{QStringLiteral("batch end"), QStringLiteral("idle"),
                                                      QStringLiteral("checkpoint closed"), QStringLiteral("report")}));
        // Later checks of an idle run only say so again.
        for (const QString &step : steps.mid(batchEnd + 4))
            QCOMPARE(step, QStringLiteral("idle"));
        QCOMPARE(reports.first().succeededFiles, 2);
        QCOMPARE(reports.first().failedFiles, 0);
        for (const BatchCheckpointFile &file : opened.opened.files) {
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

    // A stop while the first drawing is being measured: no drawing reaches
    // the scheduler, the stop is said once, a second stop is refused, and
    // the run ends as stopped so its caller archives the checkpoint run.
    void stopWhileMeasuring()
    {
        ChatCompletionsServer chat;
        QString error;
        QVERIFY2(chat.start(&error), qPrintable(error));
        DriveRig rig(chat);
        QVERIFY(rig.open());
        DriveRun drive(rig);
        CadRun &run = *drive.run;
        QVERIFY(run.openCheckpointRun(rig.account.stableUserId(), QStringLiteral("drive"), QString()).ok);
        run.setRunning(true, false);
        run.startFolder();
        QVERIFY2(drive.steps.contains(QStringLiteral("measure a.dxf")), qPrintable(drive.trace()));
        QVERIFY(run.stop());
        QVERIFY(!run.stop());
        QTRY_VERIFY2_WITH_TIMEOUT(drive.steps.contains(QStringLiteral("idle after stop")), qPrintable(drive.trace()),
                                  TestSupport::kEventWaitMs);
        // The measurement's answer, cut off, changes nothing once it comes.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.billing.isPreparing(), TestSupport::kEventWaitMs);
        QCoreApplication::processEvents();
        QCOMPARE(drive.steps, (QStringList{QStringLiteral("measure a.dxf"), QStringLiteral("stop asked"),
                                           QStringLiteral("idle after stop")}));
        QVERIFY(!run.isActive());
        QVERIFY(!run.checkpointRun().isEmpty());
    }
};

std::unique_ptr<QObject> makeCadRunDriveTest()
{
    return std::make_unique<CadRunDriveTest>();
}

#include "tst_CadRunDrive.moc"
