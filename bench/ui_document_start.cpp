// Starting a document folder run: a generated tree of 10,000 documents in
// 1,000 folders, the page in a bilingual mode (so that the start plans the
// tree for its bilingual check and again for the input fingerprint) and a
// signed-out account, so that the press ends at the sign-in request. The
// press runs on the GUI thread, so its wall time is also the event-loop
// stall it causes. Beside it, `find IN -type f -printf '%s %T@\n'` over the
// same tree. Best of 5 runs each, file system cache warm.
// Target: each scan of the tree at most 2x find (the press scans twice).
//
// usage: bench_ui_document_start

#include "billing/control/TranslationAccessController.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "office/DocumentScheduler.h"
#include "ui/document/DocumentTranslationPage.h"

#include "BenchSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kFiles = 10000;
constexpr int kFolders = 1000;
constexpr int kRuns = 5;

bool makeTree(const QString &in)
{
    static const char *const suffixes[] = {"docx", "xlsx", "pptx"};
    for (int i = 0; i < kFiles; ++i) {
        const int folder = i % kFolders;
        const QString dir = in + QStringLiteral("/p%1/q%2").arg(folder % 10).arg(folder / 10);
        if (i < kFolders && !QDir().mkpath(dir))
            return false;
        QFile file(dir + QStringLiteral("/Document %1.").arg(i) + QLatin1String(suffixes[i % 3]));
        if (!file.open(QIODevice::WriteOnly) || file.write("x") != 1)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Telvo"));
    QCoreApplication::setApplicationName(QStringLiteral("Telvo Bench"));
    QTemporaryDir scratch;
    const QString in = QFileInfo(scratch.filePath(QStringLiteral("in"))).absoluteFilePath();
    std::printf("generating %d files in %d folders ...\n", kFiles, kFolders);
    if (!scratch.isValid() || !makeTree(in)) {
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
        auto *mode = page.findChild<QComboBox *>(QStringLiteral("documentWriteMode"));
        mode->setCurrentIndex(mode->findData(2));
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
    return 0;
}
