// The account shell with its coordinator over HTTPS against the commerce
// stand-in, the session kept in the real keyring of the test's D-Bus session.

#include "ShellTests.h"

#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/PlatformSecretStore.h"
#include "support/CommerceStandin.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/commerce/AccountPage.h"
#include "ui/commerce/CommerceShell.h"
#include "ui/commerce/MemberServicePage.h"

#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

using namespace TelvoCommerce;

namespace {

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
};

std::unique_ptr<QObject> makeShellStandinTest()
{
    return std::make_unique<ShellStandinTest>();
}

#include "tst_ShellStandin.moc"
