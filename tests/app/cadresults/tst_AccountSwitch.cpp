// Another account signing in while a drawing task ends: the switch waits
// until the task's settlement has answered, so the task's report, its
// checkpoint billing state and the run's end belong to the account that ran it.
#include "ResultsHarness.h"
#include "ResultsTests.h"

#include "../cadrun/CadRunProbe.h"
#include "../cadrun/DemoSignIn.h"

#include "billing/control/TranslationBillingController.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/BillingOutboxRepository.h"
#include "support/CommerceStandin.h"
#include "support/EventWait.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/views/TranslationCompletionDialog.h"

#include <QDir>
#include <QStandardPaths>
#include <QtTest>

#include <optional>

namespace {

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
                    TestSupport::kEventWaitMs);
}

// The points balance the stand-in holds for an account (user name).
qint64 balanceOf(CommerceStandin &standin, const QString &identity)
{
    qint64 balance = -1;
    standin.withBackend([&](TelvoCommerce::FakeCommerceBackend &backend) {
        backend.editProfile(identity, [&](TelvoCommerce::AccountProfile &profile) { balance = profile.balancePoints; });
    });
    return balance;
}

// The window's outbox file, through a connection of its own.
QString outboxPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("commerce-billing-outbox.sqlite"));
}

// The window's outbox row of an operation under an account scope.
std::optional<TelvoCommerce::BillingOutboxRecord> outboxRow(const QString &scope, const QString &operationId)
{
    TelvoCommerce::BillingOutboxRepository repository(outboxPath());
    const auto rows = repository.records(scope);
    for (const TelvoCommerce::BillingOutboxRecord &row : rows.value) {
        if (row.usage.operationId == operationId)
            return row;
    }
    return std::nullopt;
}

// Rows that earlier tests of this process left waiting under the scope
// would go out at its next sign-in and blur its balance: refused for good.
void retireWaitingRows(const QString &scope)
{
    TelvoCommerce::BillingOutboxRepository repository(outboxPath());
    const TelvoCommerce::CommerceError retired{QStringLiteral("TEST_RETIRED"), QStringLiteral("retired"), false, false};
    for (const TelvoCommerce::BillingOutboxRecord &row : repository.records(scope).value) {
        if (row.state != TelvoCommerce::BillingOutboxState::Settled)
            repository.markFailed(scope, row.idempotencyKey, TelvoCommerce::BillingOutboxState::PermanentlyFailed,
                                  retired, QDateTime());
    }
}

enum class Away { AnotherAccount, SignedOut };

} // namespace

Q_DECLARE_METATYPE(Away)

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
        OPEN_RESULTS(h);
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
        QTRY_VERIFY_WITH_TIMEOUT(!h.window->isAccountScopeSwitchPending(), TestSupport::kEventWaitMs);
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
        OPEN_RESULTS(h);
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
                                 TestSupport::kEventWaitMs);
        QCOMPARE(status, 3);
        QCOMPARE(atAnswer, BatchBillingState::Deferred);
        QCOMPARE(h.window->completionOverlay()->report().runId, task);
        QVERIFY(!h.window->isCadRunActive());
    }

    // A task reserved under the demo account ends while that account's
    // session is gone: another account has signed in, or the sign-in expired.
    // Nobody else pays for it: the settlement waits in the outbox under the
    // account that ran the task, the task ends with its billing to be
    // synchronised, and the charge reaches that account when it signs in again.
    void settlesForTheAccountThatRanIt_data()
    {
        QTest::addColumn<Away>("away");
        QTest::newRow("another account signed in") << Away::AnotherAccount;
        QTest::newRow("signed out") << Away::SignedOut;
    }

    void settlesForTheAccountThatRanIt()
    {
        QFETCH(Away, away);
        const QString owner = QString::fromLatin1(kResultsAccount);
        retireWaitingRows(owner);
        CommerceStandin standin;
        QString error;
        QVERIFY2(standin.start(&error), qPrintable(error));
        TelvoCommerce::HttpCommerceBackend backend(standin.clientOptions());
        ResultsHarness h(&backend);
        OPEN_RESULTS(h);
        const qint64 ownerBefore = balanceOf(standin, QStringLiteral("demo"));
        ResultsHarness::Task spec;
        spec.units = 2;
        const QString task = h.book(QStringLiteral("owner.dxf"), spec);
        const QString operation = QStringLiteral("op-") + task;

        TelvoCommerce::AccountService *account = h.window->coordinator()->accountService();
        if (away == Away::AnotherAccount) {
            signInAnother(h);
            QVERIFY(account->isAuthenticated());
            standin.withBackend([](TelvoCommerce::FakeCommerceBackend &b) {
                b.editProfile(QStringLiteral("second-user"), [](TelvoCommerce::AccountProfile &p) {
                    p.balancePoints = 1000;
                });
            });
        } else {
            account->handleAuthenticationExpired(TelvoCommerce::CommerceError{
                QStringLiteral("TOKEN_EXPIRED"), QStringLiteral("登录状态已过期，请重新登录"), false, true});
            QVERIFY(!account->isAuthenticated());
        }
        QVERIFY(h.window->isAccountScopeSwitchPending());
        if (away == Away::AnotherAccount) {
            // Until the switch, no preflight is made under the other session.
            std::optional<TelvoApp::TranslationBillingController::PreflightResult> refused;
            billingOf(*h.window)->prepare({h.input(task)}, TelvoCommerce::BillingScene::Cad,
                                          [&](auto result) { refused = result; }, {});
            QVERIFY(refused.has_value());
            QCOMPARE(refused->error.code, QStringLiteral("BILLING_ACCOUNT_CHANGED"));
        }

        QSignalSpy finished(billingOf(*h.window), &TelvoApp::TranslationBillingController::taskSettlementFinished);
        Q_EMIT h.scheduler.taskCompleted(task, h.completedResult(task));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, TestSupport::kEventWaitMs);
        QCOMPARE(finished.first().at(1).value<TelvoCommerce::BillingSettlement>().status, 3);
        QCOMPARE(h.checkpointFile(task).billingState, BatchBillingState::Deferred);
        // The report is the owner's: no balance of the account signed in now.
        QCOMPARE(h.window->completionOverlay()->report().runId, task);
        QVERIFY(!h.window->completionOverlay()->report().balanceKnown);
        QTRY_VERIFY_WITH_TIMEOUT(!h.window->isAccountScopeSwitchPending(), TestSupport::kEventWaitMs);
        QVERIFY(h.window->currentAccountScope() != owner);

        // Nothing was charged to anyone yet; the row waits under its owner.
        QCOMPARE(balanceOf(standin, QStringLiteral("demo")), ownerBefore);
        if (away == Away::AnotherAccount)
            QCOMPARE(balanceOf(standin, QStringLiteral("second-user")), qint64(1000));
        std::optional<TelvoCommerce::BillingOutboxRecord> row = outboxRow(owner, operation);
        QVERIFY(row.has_value());
        QCOMPARE(row->state, TelvoCommerce::BillingOutboxState::Pending);
        QCOMPARE(row->attemptCount, 0);
        if (away == Away::AnotherAccount)
            QVERIFY(!outboxRow(account->stableUserId(), operation).has_value());

        // The owner signs in again: the outbox sends the row with the
        // owner's session, and only the owner pays.
        QVERIFY(signInDemo(*h.window, kResultsAccount));
        QTRY_COMPARE_WITH_TIMEOUT(balanceOf(standin, QStringLiteral("demo")), ownerBefore - 2, TestSupport::kEventWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const auto settled = outboxRow(owner, operation);
                return settled && settled->state == TelvoCommerce::BillingOutboxState::Settled;
            }(),
            TestSupport::kEventWaitMs);
        if (away == Away::AnotherAccount)
            QCOMPARE(balanceOf(standin, QStringLiteral("second-user")), qint64(1000));
    }
};

std::unique_ptr<QObject> makeAccountSwitchTest()
{
    return std::make_unique<AccountSwitchTest>();
}

#include "tst_AccountSwitch.moc"
