// The account shell with its coordinator over HTTPS against the commerce
// stand-in, the session kept in the real keyring of the test's D-Bus session.

#include "ShellTests.h"
#include "UiCommerceTests.h"

#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/BackendConnectivityMonitor.h"
#include "commerce/services/InvoiceService.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/services/PlatformSecretStore.h"
#include "commerce/services/RechargeService.h"
#include "support/CommerceStandin.h"
#include "support/EventWait.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/commerce/AccountPage.h"
#include "ui/commerce/CommerceShell.h"
#include "ui/commerce/InvoicePanel.h"
#include "ui/commerce/MemberServicePage.h"
#include "ui/commerce/SettingsPage.h"

#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QWebEngineView>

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
        TestSupport::kEventWaitMs);
}

// Signs demo in by password and waits for the account to settle.
bool signInDemo(CommerceShell &shell, CommerceCoordinator &coordinator)
{
    coordinator.accountService()->authenticate(demoPasswordSignIn());
    bool seen = false;
    return waitForAuthenticated(shell, *coordinator.accountService(), true, &seen);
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
            QVERIFY(signInDemo(shell, coordinator));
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

    // Signed in as demo, buying "points-1000" from the service page: the
    // payment dialog shows the stand-in's payment link, "我已完成支付" is
    // confirmed after the stand-in answered "pending" twice, and the balance
    // grows by the plan's points. The paid order then goes through the
    // invoice panel as an application.
    void buyPointsAndApplyForInvoice()
    {
        CommerceStandin standin{CommerceStandin::Options{}};
        QString error;
        QVERIFY2(standin.start(&error), qPrintable(error));
        HttpCommerceBackend backend(standin.clientOptions());
        CommerceShell shell;
        shell.resize(1000, 700);
        CommerceCoordinator coordinator(&shell, &backend);
        RechargeService *recharge = coordinator.rechargeService();
        recharge->setPaymentConfirmationPolicy(5, 0);
        shell.show();
        coordinator.start(false);
        QVERIFY(signInDemo(shell, coordinator));
        QTRY_VERIFY(shell.accountState().authenticated);
        const qint64 before = coordinator.accountService()->accountState().balancePoints;

        shell.showPage(CommerceShell::Page::MemberService);
        MemberServicePage *page = shell.servicePage();
        QTRY_COMPARE_WITH_TIMEOUT(page->selectedRechargePlanId(), QStringLiteral("points-1000"), TestSupport::kEventWaitMs);
        qint64 credit = -1;
        for (const CommercePlan &plan : recharge->catalog().plans) {
            if (plan.id == QStringLiteral("points-1000"))
                credit = plan.points + plan.bonusPoints;
        }
        QVERIFY(credit > 0);

        QSignalSpy ready(recharge, &RechargeService::purchaseReady);
        auto *buy = page->findChild<QPushButton *>(QStringLiteral("commerceBuyPoints"));
        QVERIFY(buy && buy->isEnabled());
        QTest::mouseClick(buy, Qt::LeftButton);
        QDialog *dialog = page->paymentDialog();
        QVERIFY(dialog && dialog->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, TestSupport::kEventWaitMs);
        auto *confirm = dialog->findChild<QPushButton *>(QStringLiteral("commerceConfirmPayment"));
        QVERIFY(confirm);
        QTRY_VERIFY(confirm->isEnabled());
        QCOMPARE(confirm->text(), QStringLiteral("我已完成支付"));
        // The stand-in's session is a payment link: drawn as a QR code here,
        // no cashier page loaded.
        QVERIFY(page->paymentView()->isHidden());
        QVERIFY(dialog->findChild<QLabel *>(QStringLiteral("commercePaymentQrCode"))
                    ->property("paymentQrModuleCount").toInt() >= 21);

        standin.withBackend([](FakeCommerceBackend &b) { b.setPaymentConfirmationPendingAttempts(2); });
        int confirmsBefore = 0;
        standin.withBackend([&](FakeCommerceBackend &b) { confirmsBefore = b.callCount(QStringLiteral("commerce-confirm-order")); });
        QSignalSpy confirmed(recharge, &RechargeService::paymentConfirmed);
        QSignalSpy failed(recharge, &RechargeService::paymentConfirmationFailed);
        QTest::mouseClick(confirm, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(confirmed.count(), 1, TestSupport::kEventWaitMs);
        QCOMPARE(failed.count(), 0);
        int confirms = 0;
        standin.withBackend([&](FakeCommerceBackend &b) { confirms = b.callCount(QStringLiteral("commerce-confirm-order")); });
        QCOMPARE(confirms - confirmsBefore, 3);
        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QTRY_COMPARE_WITH_TIMEOUT(coordinator.accountService()->accountState().balancePoints, before + credit, TestSupport::kEventWaitMs);
        QTRY_COMPARE(shell.accountState().balancePoints, before + credit);

        // The invoice application for the order just paid.
        QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("commerceOpenInvoice")), Qt::LeftButton);
        InvoicePanel *panel = page->invoicePanel();
        QVERIFY(panel);
        const auto boxes = [panel] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return panel->findChildren<QCheckBox *>(QStringLiteral("commerceInvoiceOrderCheckbox"));
        };
        const QString orderId = confirmed.first().first().value<CommerceOrder>().id;
        QTRY_VERIFY_WITH_TIMEOUT(!boxes().isEmpty(), TestSupport::kEventWaitMs);
        QCheckBox *mine = nullptr;
        for (QCheckBox *box : boxes()) {
            if (box->property("invoiceOrderKey").toString() == QStringLiteral("RECHARGE:") + orderId)
                mine = box;
        }
        QVERIFY2(mine, qPrintable(orderId));
        mine->click();
        panel->findChild<QLineEdit *>(QStringLiteral("commerceInvoiceEmail"))->setText(QStringLiteral("finance@example.com"));
        panel->findChild<QLineEdit *>(QStringLiteral("commerceInvoiceTitle"))->setText(kCompany);
        QSignalSpy submitted(coordinator.invoiceService(), &InvoiceService::applicationSubmitted);
        QTest::mouseClick(panel->findChild<QPushButton *>(QStringLiteral("commerceInvoiceSubmit")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(submitted.count(), 1, TestSupport::kEventWaitMs);
        QTRY_COMPARE(panel->currentView(), int(InvoicePanel::RecordsView));
        QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("commerceInvoiceMessage"))->text(),
                 QStringLiteral("发票申请已提交，可在申请记录中查看进度。"));
        const InvoiceRecord record = submitted.first().first().value<InvoiceRecord>();
        QVERIFY(record.requestNo.startsWith(QStringLiteral("INV")));
        auto *records = panel->findChild<QTableWidget *>(QStringLiteral("commerceInvoiceRecordsTable"));
        // The records reload after the submission; the new application shows among them.
        const auto rowOf = [records, &record] {
            for (int row = 0; row < records->rowCount(); ++row) {
                if (records->item(row, 0) && records->item(row, 0)->text() == record.requestNo)
                    return row;
            }
            return -1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(rowOf() >= 0, TestSupport::kEventWaitMs);
        QCOMPARE(records->item(rowOf(), 2)->text(), QStringLiteral("待处理"));
        QCOMPARE(record.amountCents, confirmed.first().first().value<CommerceOrder>().amountCents);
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
        QVERIFY(signInDemo(shell, coordinator));
        QTRY_COMPARE(standin->server().inFlight(), 0);

        standin.reset(); // stopped
        QSignalSpy probes(monitor, &BackendConnectivityMonitor::probeRequested);
        Q_EMIT shell.backendConnectionRetryRequested();
        QCOMPARE(probes.count(), 1);
        auto *banner = shell.findChild<QFrame *>(QStringLiteral("commerceBackendConnectionBanner"));
        QVERIFY(banner);
        QTRY_COMPARE_WITH_TIMEOUT(banner->property("connectionState").toString(), QStringLiteral("offline"), TestSupport::kEventWaitMs);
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
        QTRY_COMPARE_WITH_TIMEOUT(banner->property("connectionState").toString(), QStringLiteral("recovered"), TestSupport::kEventWaitMs);
        QVERIFY(banner->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!banner->isVisible(), TestSupport::kEventWaitMs);
    }
};

std::unique_ptr<QObject> makeShellStandinTest()
{
    return std::make_unique<ShellStandinTest>();
}

#include "tst_ShellStandin.moc"
