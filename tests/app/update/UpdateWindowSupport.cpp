#include "UpdateWindowSupport.h"

#include "commerce/services/AccountService.h"
#include "commerce/services/PlatformSecretStore.h"
#include "support/EventWait.h"
#include "ui/commerce/AuthDialog.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/commerce/CommerceShell.h"

#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QTest>

BuildSettings updateTestSettings(const CommerceStandin *standin)
{
    BuildSettings settings = BuildSettings::defaults();
    settings.productWebSite = QUrl(QStringLiteral("https://www.example.com"));
    settings.installerDownloadHost = QStringLiteral("downloads.example.com");
    settings.odaGuideOrigin = QUrl(QStringLiteral("https://127.0.0.1:9"));
    settings.odaPackageHost = QStringLiteral("127.0.0.1");
    if (standin) {
        settings.commerceBaseUrl = standin->baseUrl();
        settings.commerceAppKey = standin->appKey();
    }
    return settings;
}

// One static store serves every window of the program, so callers must not delete it and it
// outlives them all.
TelvoCommerce::ISecretStore *updateTestKeyring()
{
    static TelvoCommerce::PlatformSecretStore store;
    return &store;
}

// Neither wait reports a timeout: the window is returned regardless, and a test that depends on
// the finished check has to verify it.
std::unique_ptr<MainWindow> openUpdateWindow(const BuildSettings &settings, bool waitForAutomaticCheck)
{
    auto window = std::make_unique<MainWindow>(nullptr, updateTestKeyring(), nullptr, settings);
    window->show();
    window->activateWindow();
    auto *signIn = window->shell()->signInDialog();
    // The coordinator opens it on a later turn of the loop, unless a saved
    // session was restored at its start.
    if (!window->coordinator()->accountService()->isAuthenticated())
        QTest::qWaitFor([signIn] { return signIn->isVisible(); }, TestSupport::kEventWaitMs);
    if (signIn->isVisible())
        signIn->reject();
    window->activateWindow();
    if (waitForAutomaticCheck)
        QTest::qWaitFor([&window] { return !window->isAutomaticUpdateCheckRunning(); },
                        TestSupport::kEventWaitMs);
    return window;
}

// The manifest goes under "data", next to code 20000 and success true, so callers pass only the
// inner object.
LoopbackHttpsServer::Reply manifestReply(const QJsonObject &manifest, int delayMs)
{
    LoopbackHttpsServer::Reply reply = LoopbackHttpsServer::Reply::json(
        200, QJsonDocument(QJsonObject{{"code", 20000}, {"success", true}, {"data", manifest}})
                 .toJson(QJsonDocument::Compact));
    reply.delayMs = delayMs;
    return reply;
}

// Matches the route anywhere in the path, so a prefix before it does not matter, and keeps the
// order of the server's list.
QList<LoopbackHttpsServer::Request> updateRequests(CommerceStandin &standin)
{
    QList<LoopbackHttpsServer::Request> found;
    for (const LoopbackHttpsServer::Request &request : standin.server().requests()) {
        if (request.path.contains("/app-update/latest"))
            found << request;
    }
    return found;
}

// Null both when no update dialog is open and when it has no label of that name.
QLabel *dialogLabel(MainWindow &window, const char *name)
{
    return window.currentUpdateDialog() ? window.currentUpdateDialog()->findChild<QLabel *>(QLatin1String(name))
                                        : nullptr;
}

QPushButton *dialogButton(MainWindow &window, const char *name)
{
    return window.currentUpdateDialog() ? window.currentUpdateDialog()->findChild<QPushButton *>(QLatin1String(name))
                                        : nullptr;
}

// Empty text stands in for a missing dialog or label, so tests can poll this before the dialog
// exists.
QString statusTitle(MainWindow &window)
{
    QLabel *label = dialogLabel(window, "updateStatusTitle");
    return label ? label->text() : QString();
}

QString statusMessage(MainWindow &window)
{
    QLabel *label = dialogLabel(window, "updateStatusMessage");
    return label ? label->text() : QString();
}
