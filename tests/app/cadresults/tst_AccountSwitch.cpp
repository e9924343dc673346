// Another account signing in while a drawing task ends: the switch waits
// until the task's settlement has answered, so the task's report, its
// checkpoint billing state and the run's end belong to the account that ran it.
#include "ResultsHarness.h"
#include "ResultsTests.h"

#include "../cadrun/CadRunProbe.h"

#include "billing/control/TranslationBillingController.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/views/TranslationCompletionDialog.h"

#include <QtTest>

namespace {

#define OPEN(h)                                                                                                    \
    {                                                                                                              \
        QString openError_;                                                                                        \
        QVERIFY2((h).open(&openError_), qPrintable(openError_));                                                   \
    }

TelvoApp::TranslationBillingController *billingOf(MainWindow &window)
{
    return window.findChild<TelvoApp::TranslationBillingController *>();
}

// A second account registers and signs in; returns once the account
// service is in its hands.
void signInAnother(ResultsHarness &h)
{
    TelvoCommerce::AuthRequest other;
    other.mode = TelvoCommerce::AuthMode::Register;
    other.account = QStringLiteral("second-user");
    other.password = QStringLiteral("another-pass-9");
    TelvoCommerce::AccountService *account = h.window->coordinator()->accountService();
    account->authenticate(other);
    QTest::qWaitFor([&] { return account->isAuthenticated() && !account->isBusy()
                                 && account->stableUserId() != QLatin1String(kResultsAccount); },
                    15000);
}

} // namespace

class AccountSwitchTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Another account signs in while the task runs: the task guard lets go
    // of the task when the scheduler reports its end, before the window has
    // taken the result, and the settlement answers later still.
    void switchWaitsForTheTaskEnd()
    {
        TelvoCommerce::FakeCommerceBackend backend;
        backend.setDelayMs(0);
        ResultsHarness h(&backend);
        OPEN(h);
        CadRunProbe probe(*h.window);
        ResultsHarness::Task spec;
        spec.units = 0; // nothing to charge: no account pays for another's task here
        const QString task = h.book(QStringLiteral("switch.dxf"), spec);
        signInAnother(h);
        QVERIFY(h.window->isAccountScopeSwitchPending());
        QCOMPARE(h.window->currentAccountScope(), QString::fromLatin1(kResultsAccount));

        struct AtAnswer
        {
            QString scope;
            QString reportRun;
            BatchBillingState billing = BatchBillingState::None;
        } seen;
        // Connected after the window: runs once the window has taken the answer.
        QObject::connect(billingOf(*h.window), &TelvoApp::TranslationBillingController::taskSettlementFinished,
                         h.window.get(), [&](const QString &) {
                             seen.scope = h.window->currentAccountScope();
                             seen.reportRun = h.window->completionOverlay()->report().runId;
                             seen.billing = h.checkpointFile(task).billingState;
                         });
        Q_EMIT h.scheduler.taskCompleted(task, h.completedResult(task));
        QTRY_VERIFY_WITH_TIMEOUT(!h.window->isAccountScopeSwitchPending(), 15000);
        QCOMPARE(seen.scope, QString::fromLatin1(kResultsAccount));
        QCOMPARE(seen.billing, BatchBillingState::Settled);
        QCOMPARE(seen.reportRun, task);
        QVERIFY(h.window->currentAccountScope() != QLatin1String(kResultsAccount));
        QVERIFY(probe.runningTasks().isEmpty());
        QVERIFY(!h.window->isCadRunActive());
    }

    // A real sign-in of another account while the settlement's answer is
    // still out: the billing service holds the row for its own account and
    // says so, the task ends DEFERRED and the switch happens; nothing waits
    // for an answer that cannot come.
    void signInWhileTheAnswerIsOut()
    {
        TelvoCommerce::FakeCommerceBackend backend;
        backend.setDelayMs(0);
        ResultsHarness h(&backend);
        OPEN(h);
        ResultsHarness::Task spec;
        spec.units = 2;
        const QString task = h.book(QStringLiteral("held.dxf"), spec);
        backend.setDelayMs(600000);
        Q_EMIT h.scheduler.taskCompleted(task, h.completedResult(task));
        QCOMPARE(h.rowStage(task), QStringLiteral("正在结算计费"));
        backend.setDelayMs(0);

        BatchBillingState atAnswer = BatchBillingState::None;
        int status = -1;
        QObject::connect(billingOf(*h.window), &TelvoApp::TranslationBillingController::taskSettlementFinished,
                         h.window.get(), [&](const QString &, const TelvoCommerce::BillingSettlement &settlement) {
                             status = settlement.status;
                             atAnswer = h.checkpointFile(task).billingState;
                         });
        signInAnother(h);
        QTRY_VERIFY_WITH_TIMEOUT(!h.window->currentAccountScope().isEmpty()
                                     && h.window->currentAccountScope() != QLatin1String(kResultsAccount),
                                 15000);
        QCOMPARE(status, 3);
        QCOMPARE(atAnswer, BatchBillingState::Deferred);
        QCOMPARE(h.window->completionOverlay()->report().runId, task);
        QVERIFY(!h.window->isCadRunActive());
    }
};

std::unique_ptr<QObject> makeAccountSwitchTest()
{
    return std::make_unique<AccountSwitchTest>();
}

#include "tst_AccountSwitch.moc"
