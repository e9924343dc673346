// The account shell with its coordinator over HTTPS against the commerce
// stand-in, the session kept in the real keyring of the test's D-Bus session.

#include "ShellTests.h"

#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/BackendConnectivityMonitor.h"
#include "commerce/services/InvoiceService.h"
#include "commerce/services/PlatformSecretStore.h"
#include "support/CommerceStandin.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/commerce/AccountPage.h"
#include "ui/commerce/CommerceShell.h"
#include "ui/commerce/MemberServicePage.h"
#include "ui/commerce/SettingsPage.h"

#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

using namespace TelvoCommerce;

namespace {

const QString kCompany = QStringLiteral("示例工程有限公司");

// Waits until the account is signed in (or out), noting whether the sign-in
// dialog showed meanwhile.
bool waitForAuthenticated(CommerceShell &shell, AccountService &account, bool wanted, bool *signInSeen)
{
    return QTest::qWaitFor(
        [&] {
            *signInSeen = *signInSeen || shell.isSignInVisible();
            return account.isAuthenticated() == wanted && !account.isBusy();
        },
        10000);
}

} // namespace

class ShellStandinTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<CommerceStandin> m_standin;
    std::unique_ptr<HttpCommerceBackend> m_backend;
    PlatformSecretStore m_keyring;

private Q_SLOTS:
    void initTestCase()
    {
        m_standin = std::make_unique<CommerceStandin>(CommerceStandin::Options{});
        QString error;
        QVERIFY2(m_standin->start(&error), qPrintable(error));
        m_backend = std::make_unique<HttpCommerceBackend>(m_standin->clientOptions());
        QVERIFY2(m_keyring.isAvailable(), "no keyring: run in the private D-Bus session of scripts/test");
    }

    // start(true) opens sign-in once; the session signed in is kept in the
    // keyring, so a restart restores it without a dialog; the logout guard
    // decides, and after a logout the next start asks again.
    void signInRestartAndLogout()
    {
        {
            CommerceShell shell;
            CommerceCoordinator coordinator(&shell, m_backend.get(), &m_keyring);
            shell.show();
            coordinator.start(true);
            QTRY_VERIFY(shell.isSignInVisible());
            AuthRequest demo;
            demo.account = QStringLiteral("demo");
            demo.password = QStringLiteral("kite-harbor77");
            coordinator.accountService()->authenticate(demo);
            bool seen = false;
            QVERIFY(waitForAuthenticated(shell, *coordinator.accountService(), true, &seen));
            QTRY_VERIFY(!shell.isSignInVisible());
            QTRY_COMPARE(shell.accountState().username, QStringLiteral("demo"));
            QVERIFY(shell.accountState().authenticated);
            // The account page shows the stand-in's ledger of demo.
            auto *ledger = shell.accountPage()->findChild<QTableWidget *>(QStringLiteral("commerceLedgerTable"));
            QVERIFY(ledger);
            QTRY_VERIFY(!ledger->findItems(QStringLiteral("CAD 图纸翻译扣费"), Qt::MatchExactly).isEmpty());
            // The service page loads the catalog when it is shown.
            shell.showPage(CommerceShell::Page::MemberService);
            QTRY_COMPARE(shell.servicePage()->selectedRechargePlanId(), QStringLiteral("points-1000"));
            // The settings page saves the invoice profile.
            shell.showPage(CommerceShell::Page::Settings);
            shell.settingsPage()->findChild<QLineEdit *>(QStringLiteral("commerceSettingsInvoiceCompany"))
                ->setText(kCompany);
            shell.settingsPage()->findChild<QPushButton *>(QStringLiteral("commerceInvoiceProfileSave"))->click();
            QTRY_COMPARE(coordinator.invoiceService()->profile().companyName, kCompany);
        }
        {
            CommerceShell shell;
            CommerceCoordinator coordinator(&shell, m_backend.get(), &m_keyring);
            shell.show();
            coordinator.start(true);
            bool seen = false;
            QVERIFY(waitForAuthenticated(shell, *coordinator.accountService(), true, &seen));
            QVERIFY2(!seen, "sign-in showed while the saved session was restored");
            QTest::qWait(100);
            QVERIFY(!shell.isSignInVisible());
            QCOMPARE(shell.accountState().username, QStringLiteral("demo"));
            QTRY_COMPARE(coordinator.invoiceService()->profile().companyName, kCompany);

            bool allow = false;
            coordinator.setLogoutAllowedCallback([&] { return allow; });
            Q_EMIT shell.logoutRequested();
            QVERIFY(coordinator.accountService()->isAuthenticated());
            QVERIFY(!shell.isSignInVisible());
            allow = true;
            Q_EMIT shell.logoutRequested();
            QVERIFY(!coordinator.accountService()->isAuthenticated());
            QTRY_VERIFY(shell.isSignInVisible());
            QVERIFY(!shell.accountState().authenticated);
            QTest::qWait(200); // the keyring forgets the session
        }
        CommerceShell shell;
        CommerceCoordinator coordinator(&shell, m_backend.get(), &m_keyring);
        shell.show();
        coordinator.start(true);
        QTRY_VERIFY(shell.isSignInVisible());
        QVERIFY(!coordinator.accountService()->isAuthenticated());
    }

    // The banner driven by the real monitor: the stand-in stopped, a retry
    // sends a probe and the banner turns to the offline look; restarted on
    // its port, the next probe shows "recovered", which then hides.
    void bannerFollowsTheStandin()
    {
        auto standin = std::make_unique<CommerceStandin>(CommerceStandin::Options{});
        QString error;
        QVERIFY2(standin->start(&error), qPrintable(error));
        CommerceStandin::Options again;
        again.appKey = standin->appKey();
        again.port = quint16(standin->baseUrl().port());
        HttpCommerceBackend backend(standin->clientOptions());
        CommerceShell shell;
        shell.resize(900, 600);
        CommerceCoordinator coordinator(&shell, &backend);
        shell.show();
        BackendConnectivityMonitor *monitor = coordinator.backendConnectivityMonitor();
        monitor->setFailureDebounceMs(0);
        monitor->setAutomaticRetryEnabled(false);
        coordinator.start(false);
        AuthRequest demo;
        demo.account = QStringLiteral("demo");
        demo.password = QStringLiteral("kite-harbor77");
        coordinator.accountService()->authenticate(demo);
        bool seen = false;
        QVERIFY(waitForAuthenticated(shell, *coordinator.accountService(), true, &seen));
        QTRY_COMPARE(standin->server().inFlight(), 0);

        standin.reset(); // stopped
        QSignalSpy probes(monitor, &BackendConnectivityMonitor::probeRequested);
        Q_EMIT shell.backendConnectionRetryRequested();
        QCOMPARE(probes.count(), 1);
        auto *banner = shell.findChild<QFrame *>(QStringLiteral("commerceBackendConnectionBanner"));
        QVERIFY(banner);
        QTRY_COMPARE_WITH_TIMEOUT(banner->property("connectionState").toString(), QStringLiteral("offline"), 10000);
        QVERIFY(banner->isVisible());
        // The colour of the offline banner, as the shell draws it when told directly.
        CommerceShell reference;
        reference.resize(900, 600);
        reference.show();
        reference.setBackendConnectionState(BackendConnectionState::Offline, QString());
        auto *expected = reference.findChild<QFrame *>(QStringLiteral("commerceBackendConnectionBanner"));
        const QPoint spot(4, banner->height() / 2);
        QCOMPARE(banner->grab().toImage().pixelColor(spot), expected->grab().toImage().pixelColor(spot));
        QVERIFY(banner->grab().toImage().pixelColor(spot) != shell.grab().toImage().pixelColor(QPoint(2, shell.height() - 2)));

        // Restarted on its port and key: the next probe gets an answer, the
        // banner says "recovered" and hides by itself after its 3 s.
        standin = std::make_unique<CommerceStandin>(again);
        QVERIFY2(standin->start(&error), qPrintable(error));
        Q_EMIT shell.backendConnectionRetryRequested();
        QCOMPARE(probes.count(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(banner->property("connectionState").toString(), QStringLiteral("recovered"), 10000);
        QVERIFY(banner->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!banner->isVisible(), 6000);
    }
};

std::unique_ptr<QObject> makeShellStandinTest()
{
    return std::make_unique<ShellStandinTest>();
}

#include "tst_ShellStandin.moc"
