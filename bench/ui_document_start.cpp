// Starting a document folder run: a generated tree of 10,000 documents (the
// Office packages' small DOCX, XLSX and PPTX fixtures) in 1,000 folders, the
// page in a bilingual mode (so that the start plans the tree for its
// bilingual check and again for the input fingerprint).
// 1. A signed-out account, so that the press ends at the sign-in request. The
//    press runs on the GUI thread, so its wall time is also the event-loop
//    stall it causes. Beside it, `find IN -type f -printf '%s %T@\n'` over
//    the same tree. Best of 5 runs each, file system cache warm.
//    Target: each scan of the tree at most 2x find (the press scans twice).
// 2. Signed in on the offline backend: the press through the checkpoint, the
//    glossary snapshot, the billing preflight (every file metered), the
//    translation access and the submission of every file to the document
//    scheduler (on the scripted translator, so that nothing leaves the
//    process). Once: the time to the last submission and the worst stall of
//    the event loop, caught by a 1 ms probe timer. Reported, no target.
//
// usage: bench_ui_document_start [FILES]   (default 10000, 10 per folder)

#include "batch/BatchCheckpointStore.h"
#include "billing/control/TranslationAccessController.h"
#include "billing/control/TranslationBillingController.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/BillingOutboxRepository.h"
#include "commerce/services/BillingService.h"
#include "commerce/services/DeepSeekLeaseService.h"
#include "office/DocumentScheduler.h"
#include "support/ScriptedTranslator.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/GlossaryRepository.h"
#include "translation/resources/TranslationCache.h"
#include "ui/document/DocumentTranslationPage.h"

#include "BenchEventLoop.h"
#include "BenchSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kRuns = 5;

bool makeTree(const QString &in, int files, int folders)
{
    static const char *const suffixes[] = {"docx", "xlsx", "pptx"};
    const QString fixtures = QStringLiteral(ZVK_BENCH_DIR "/../tests/office/data/");
    QByteArray documents[3];
    int n = 0;
    for (const char *name : {"notes.docx", "shared.xlsx", "slides.pptx"}) {
        QFile fixture(fixtures + QLatin1String(name));
        if (!fixture.open(QIODevice::ReadOnly))
            return false;
        documents[n++] = fixture.readAll();
    }
    for (int i = 0; i < files; ++i) {
        const int folder = i % folders;
        const QString dir = in + QStringLiteral("/p%1/q%2").arg(folder % 10).arg(folder / 10);
        if (i < folders && !QDir().mkpath(dir))
            return false;
        QFile file(dir + QStringLiteral("/Document %1.").arg(i) + QLatin1String(suffixes[i % 3]));
        if (!file.open(QIODevice::WriteOnly) || file.write(documents[i % 3]) != documents[i % 3].size())
            return false;
    }
    return true;
}

void setBilingual(DocumentTranslationPage &page)
{
    auto *mode = page.findChild<QComboBox *>(QStringLiteral("documentWriteMode"));
    mode->setCurrentIndex(mode->findData(2));
}

struct SubmissionFigures
{
    double firstSubmissionSeconds = -1;
    double lastSubmissionSeconds = -1;
    double worstStallSeconds = 0;
    int submitted = 0;
};

// The press of a signed-in account, up to the submission of the last file.
bool pressToLastSubmission(const QString &in, const QString &scratch, int files, SubmissionFigures *figures)
{
    using namespace TelvoCommerce;
    FakeCommerceBackend backend(FakeCommerceBackendOptions{});
    // Enough points for every file.
    backend.editProfile(QStringLiteral("demo"), [](AccountProfile &profile) { profile.balancePoints = 1000000000; });
    AccountService account(&backend);
    BillingOutboxRepository outbox(scratch + QStringLiteral("/billing-outbox.sqlite"));
    BillingService billingService(&account, &backend, &outbox, true);
    DeepSeekLeaseService leases(&account, &backend);
    DeepSeekTranslator translator;
    TelvoApp::TranslationAccessController access(&account, &leases, &translator);
    access.setCredentialInstallationEnabled(true);
    TelvoApp::TranslationBillingController billing(&billingService);
    BatchCheckpointStore store(scratch + QStringLiteral("/batch-checkpoints.sqlite"));
    const auto glossary = std::make_shared<GlossaryRepository>(scratch + QStringLiteral("/glossary-v2.sqlite"));
    ScriptedTranslator scripted;
    scripted.keepCalls = false;
    DocumentScheduler scheduler;
    scheduler.setTranslator(&scripted);
    scheduler.setTranslationCache(std::make_shared<TranslationCache>(scratch + QStringLiteral("/cache.sqlite")));

    AuthRequest request;
    request.mode = AuthMode::PasswordLogin;
    request.account = QStringLiteral("demo");
    request.password = FakeCommerceBackendOptions().demoPassword;
    account.authenticate(request);
    if (!QTest::qWaitFor([&] { return account.isAuthenticated() && !account.isBusy(); }, 15000)
        || !glossary->setAccountScope(account.stableUserId())) {
        std::fprintf(stderr, "demo did not sign in\n");
        return false;
    }

    DocumentTranslationPage page;
    page.setScheduler(&scheduler);
    page.setTranslator(&translator);
    page.setTranslationAccessController(&access);
    page.setBatchCheckpointContext(&store, &account);
    page.setTranslationBillingController(&billing);
    page.setGlossaryRepository(glossary);
    page.setTranslateFileNames(false);
    page.setInputPath(in);
    setBilingual(page);

    QElapsedTimer timer;
    QObject::connect(&scheduler, &DocumentScheduler::taskSubmitted, [&] {
        if (++figures->submitted == 1)
            figures->firstSubmissionSeconds = timer.nsecsElapsed() / 1e9;
        if (figures->submitted == files)
            figures->lastSubmissionSeconds = timer.nsecsElapsed() / 1e9;
    });
    BenchSupport::UnexpectedBoxCloser closer;
    BenchSupport::StallProbe probe;
    timer.start();
    probe.start();
    page.startTranslation();
    (void)QTest::qWaitFor([&] { return figures->submitted == files || !page.hasUnfinishedTranslation(); }, 1800000);
    probe.stop();
    figures->worstStallSeconds = probe.worstNs() / 1e9;
    // Stop the run; the scheduler cancels what has not run yet.
    if (page.hasUnfinishedTranslation()) {
        page.startTranslation();
        (void)QTest::qWaitFor([&] { return !page.hasUnfinishedTranslation(); }, 600000);
    }
    return figures->lastSubmissionSeconds >= 0;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Telvo"));
    QCoreApplication::setApplicationName(QStringLiteral("Telvo Bench"));
    const int files = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 10000;
    const int folders = std::max(1, files / 10);
    QTemporaryDir scratch;
    const QString in = QFileInfo(scratch.filePath(QStringLiteral("in"))).absoluteFilePath();
    std::printf("generating %d files in %d folders ...\n", files, folders);
    if (!scratch.isValid() || !makeTree(in, files, folders)) {
        std::fprintf(stderr, "cannot write the tree\n");
        return 1;
    }

    TelvoCommerce::FakeCommerceBackend backend(TelvoCommerce::FakeCommerceBackendOptions{});
    TelvoCommerce::AccountService account(&backend);
    TelvoApp::TranslationAccessController access(&account, nullptr, nullptr);
    DocumentScheduler scheduler;

    double bestPress = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        DocumentTranslationPage page;
        page.setScheduler(&scheduler);
        page.setTranslationAccessController(&access);
        page.setInputPath(in);
        setBilingual(page);
        bool asked = false;
        const auto connection = QObject::connect(&access, &TelvoApp::TranslationAccessController::authenticationRequired,
                                                 [&] { asked = true; });
        QElapsedTimer timer;
        timer.start();
        page.startTranslation();
        const double seconds = timer.nsecsElapsed() / 1e9;
        QObject::disconnect(connection);
        if (!asked) {
            std::fprintf(stderr, "the press did not reach the sign-in request\n");
            return 1;
        }
        access.cancelPendingAccess(QString());
        bestPress = std::min(bestPress, seconds);
        QCoreApplication::processEvents();
    }

    double bestFind = 1e9;
    for (int run = 0; run < kRuns; ++run)
        bestFind = std::min(bestFind, BenchSupport::runSeconds(QStringLiteral("find"),
                                                               {in, QStringLiteral("-type"), QStringLiteral("f"),
                                                                QStringLiteral("-printf"), QStringLiteral("%s %T@\\n")}));

    const double perScan = bestPress / 2.0;
    std::printf("press to sign-in request: %.3f s (the worst event-loop stall of the start)\n", bestPress);
    std::printf("per scan of the tree: %.3f s; find: %.3f s; ratio %.2fx (target at most 2x)\n", perScan, bestFind,
                perScan / bestFind);
    std::fflush(stdout);

    SubmissionFigures figures;
    if (!pressToLastSubmission(in, scratch.path(), files, &figures)) {
        std::fprintf(stderr, "the run submitted %d of %d files\n", figures.submitted, files);
        return 1;
    }
    std::printf("signed in, press to first submission %.3f s, to last submission (%d files) %.3f s; worst event-loop "
                "stall %.3f s (reported)\n",
                figures.firstSubmissionSeconds, figures.submitted, figures.lastSubmissionSeconds,
                figures.worstStallSeconds);
    return 0;
}
