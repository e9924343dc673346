/*
 * Tests how access to the translator is granted, shared, refreshed and withdrawn, on the offline
 * backend with no network. A request runs from the controller to the lease service and on to the
 * backend; the lease that comes back is installed in the translator, and its credential generation
 * shows the tests whether a key is in place. The rig can hold or reshape lease replies, shift the
 * lease service's clock and emit account signals by hand, which puts each race at a chosen moment.
 * Answers reach callers through the event loop unless a cancellation delivers them, so the tests
 * spin the loop before they look.
 */
#include "BillingControlTests.h"

#include "billing/control/TranslationAccessController.h"

#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/DeepSeekLeaseService.h"
#include "translation/client/DeepSeekTranslator.h"
#include "support/EventWait.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using namespace TelvoCommerce;
using TelvoApp::TranslationAccess;
using TelvoApp::TranslationAccessController;
using AccessResult = CommerceResult<TranslationAccess>;

namespace {

// The offline backend whose lease replies a test shapes and may hold.
class LeaseBackend : public FakeCommerceBackend
{
public:
    int leaseRequests = 0;
    // Read when a reply arrives, not when the request is made, so it has to be set before the loop
    // delivers the reply.
    bool hold = false;
    QList<std::function<void()>> held;
    // Edits a successful lease before the lease service sees it; an empty function leaves the
    // lease as the backend made it.
    std::function<void(DeepSeekCredentialLease &)> shape;

    void acquireDeepSeekCredential(const QString &accessToken,
                                   CommerceCallback<DeepSeekCredentialLease> callback) override
    {
        // Counted on arrival, so held and failed requests count too.
        ++leaseRequests;
        // The shape is copied at request time, so a test can clear or replace it without changing
        // a reply already under way.
        auto shapeNow = shape;
        FakeCommerceBackend::acquireDeepSeekCredential(
            accessToken, [this, callback, shapeNow](CommerceResult<DeepSeekCredentialLease> result) {
                if (result.ok && shapeNow)
                    shapeNow(result.value);
                if (hold)
                    held.append([callback, result] { callback(result); });
                else
                    callback(result);
            });
    }

    void releaseAll()
    {
        // The list is emptied before the replies run, so a reply that leads to another held
        // request does not alter the list being walked.
        const auto replies = std::exchange(held, {});
        for (const auto &reply : replies)
            reply();
    }
};

struct ControllerRig
{
    // The lease service is declared ahead of the controller and so connects to the account first;
    // the account change test depends on that order. The clock function reads clockShift at each
    // call, so a test can move time on after the rig is built.
    ControllerRig()
        : leases(&account, &backend, nullptr, [this] { return QDateTime::currentDateTimeUtc().addSecs(clockShift); }),
          controller(&account, &leases, &translator),
          busy(&controller, &TranslationAccessController::accessBusyChanged),
          signInAsked(&controller, &TranslationAccessController::authenticationRequired)
    {
        // Without this a lease that arrives is not installed and the caller gets
        // LEASE_INSTALLATION_DISABLED.
        controller.setCredentialInstallationEnabled(true);
    }

    bool signIn() { return BillingControlTests::signInDemo(account, 5000); }

    // Asks for access; the answer lands in `results` under `label`.
    void ask(const QString &label)
    {
        const qsizetype before = results.size();
        controller.ensureTranslationAccess([this, label](AccessResult r) { results.append({label, r}); });
        QCOMPARE(results.size(), before); // never answered inside the call
    }

    bool waitAnswers(qsizetype n) { return QTest::qWaitFor([&] { return results.size() >= n; }, TestSupport::kEventWaitMs); }

    // Seconds added to the lease service's clock. Expiry times written by a shape use the real
    // clock, so raising this makes an existing lease look older.
    qint64 clockShift = 0;
    LeaseBackend backend;
    AccountService account{&backend};
    DeepSeekLeaseService leases;
    DeepSeekTranslator translator;
    TranslationAccessController controller;
    QSignalSpy busy;
    QSignalSpy signInAsked;
    QList<QPair<QString, AccessResult>> results;
};

} // namespace

class AccessControllerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void twoCallersShareOneLease()
    {
        ControllerRig rig;
        QVERIFY(rig.signIn());
        // Both requests are made before the event loop runs, so the second finds the first still
        // open and joins it.
        rig.ask("a");
        rig.ask("b");
        QVERIFY(rig.waitAnswers(2));
        QCOMPARE(rig.backend.leaseRequests, 1);
        QCOMPARE(rig.results.at(0).first, QStringLiteral("a"));
        QCOMPARE(rig.results.at(1).first, QStringLiteral("b"));
        const AccessResult &a = rig.results.at(0).second;
        QVERIFY(a.ok);
        QVERIFY(!a.value.localFallback && !a.value.accountScope.isEmpty() && a.value.credentialGeneration > 0);
        // The same generation for both callers shows that one installation served them, not two in
        // a row.
        QCOMPARE(rig.results.at(1).second.value.credentialGeneration, a.value.credentialGeneration);
        QCOMPARE(rig.translator.credentialGeneration(), a.value.credentialGeneration);
        // Two signals for two callers: busy goes on with the first request and off once, after the
        // shared answer.
        QCOMPARE(rig.busy.size(), 2);
        QCOMPARE(rig.busy.at(0).at(0).toBool(), true);
        QCOMPARE(rig.busy.at(1).at(0).toBool(), false);
        QVERIFY(!rig.controller.accessPending());
    }

    void installedLeaseReusedOnlyWhenFresh_data()
    {
        // A 10 min lease, asked again after the clock moved on.
        QTest::addColumn<int>("elapsed");
        QTest::addColumn<int>("newRequests");
        QTest::addColumn<bool>("newGeneration");
        // The lease lasts 600 s. After 30 s it has 570 s left and a recent policy, so it is
        // reused. After 120 s it still has 480 s left, but the policy is too old. After 400 s only
        // 200 s remain.
        QTest::newRow("policy 30 s old: no request") << 30 << 0 << false;
        QTest::newRow("policy 2 min old: forced refresh") << 120 << 1 << true;
        QTest::newRow("200 s left: new lease") << 400 << 1 << true;
    }

    void installedLeaseReusedOnlyWhenFresh()
    {
        QFETCH(int, elapsed);
        QFETCH(int, newRequests);
        QFETCH(bool, newGeneration);
        ControllerRig rig;
        QVERIFY(rig.signIn());
        rig.backend.shape = [](DeepSeekCredentialLease &l) { l.expiresAt = QDateTime::currentDateTimeUtc().addSecs(600); };
        rig.ask("first");
        QVERIFY(rig.waitAnswers(1));
        QVERIFY(rig.results.at(0).second.ok);
        const quint64 first = rig.translator.credentialGeneration();
        // The second lease keeps the backend's own expiry, so the row's elapsed time alone decides
        // whether a request is made.
        rig.backend.shape = {};
        rig.clockShift = elapsed;
        rig.ask("second");
        QVERIFY(rig.waitAnswers(2));
        QVERIFY(rig.results.at(1).second.ok);
        QCOMPARE(rig.backend.leaseRequests, 1 + newRequests);
        // Reuse must leave the installed generation alone, while a refresh must replace it even if
        // the old lease had not run out.
        QCOMPARE(rig.translator.credentialGeneration() != first, newGeneration);
        QCOMPARE(rig.results.at(1).second.value.credentialGeneration, rig.translator.credentialGeneration());
    }

    void signedOutAccessWaitsForSignIn()
    {
        ControllerRig rig;
        rig.ask("a");
        rig.ask("b");
        // Two waiting callers lead to one sign-in prompt.
        QCOMPARE(rig.signInAsked.size(), 1);
        // The short wait would let a wrongly posted answer arrive before the list is checked.
        QTest::qWait(20);
        QVERIFY(rig.results.isEmpty());
        QVERIFY(rig.signIn());
        QVERIFY(rig.waitAnswers(2));
        QVERIFY(rig.results.at(0).second.ok && rig.results.at(1).second.ok);
        QCOMPARE(rig.backend.leaseRequests, 1);
        QCOMPARE(rig.busy.size(), 2);
    }

    void failedSignInAnswersSignInCallersOnly()
    {
        ControllerRig rig;
        QList<CommerceResult<bool>> signIns;
        for (int i = 0; i < 2; ++i)
            rig.controller.ensureAuthentication([&signIns](CommerceResult<bool> r) { signIns.append(r); });
        rig.ask("access");
        QCOMPARE(rig.signInAsked.size(), 1);
        // Emitted by hand with an empty message, so the text checked below is the controller's own
        // default. No sign-in was attempted.
        Q_EMIT rig.account.authenticationFinished(false, QString());
        QCOMPARE(signIns.size(), 2);
        for (const CommerceResult<bool> &r : signIns) {
            QCOMPARE(r.error.code, QStringLiteral("AUTHENTICATION_FAILED"));
            QCOMPARE(r.error.message, QStringLiteral("登录失败"));
        }
        // A failed sign-in ends the callers that asked for a sign-in, but those that asked for
        // access stay queued.
        QVERIFY(rig.results.isEmpty() && rig.controller.accessPending());
        QVERIFY(rig.signIn()); // the access caller goes on after the next sign-in
        QVERIFY(rig.waitAnswers(1));
        QVERIFY(rig.results.at(0).second.ok);
    }

    void signedInAuthenticationIsPosted()
    {
        ControllerRig rig;
        QVERIFY(rig.signIn());
        bool answered = false;
        rig.controller.ensureAuthentication([&answered](CommerceResult<bool> r) { answered = r.ok && r.value; });
        // Even with the account signed in, the callback does not run inside the call; a caller may
        // finish its own setup first.
        QVERIFY(!answered);
        QVERIFY(QTest::qWaitFor([&] { return answered; }, TestSupport::kEventWaitMs));
        QCOMPARE(rig.signInAsked.size(), 0);
    }

    void cancelAndAccountChangeDropTheLateLease_data()
    {
        QTest::addColumn<bool>("accountChange");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("cancel, no reason") << false << QStringLiteral("ACCESS_CANCELLED") << QStringLiteral("已取消翻译凭据请求");
        // The lease service, wired first, fails its own waiting request before
        // the controller sees the change; its error reaches the caller unchanged.
        QTest::newRow("account change") << true << QStringLiteral("ACCOUNT_CHANGED") << QString();
    }

    void cancelAndAccountChangeDropTheLateLease()
    {
        QFETCH(bool, accountChange);
        QFETCH(QString, code);
        QFETCH(QString, message);
        ControllerRig rig;
        QVERIFY(rig.signIn());
        rig.backend.hold = true;
        rig.ask("a");
        // The request has to be at the backend before it is cancelled, otherwise there would be no
        // late reply to drop.
        QVERIFY(QTest::qWaitFor([&] { return !rig.backend.held.isEmpty(); }, TestSupport::kEventWaitMs));
        if (accountChange)
            Q_EMIT rig.account.accountScopeChanged(99);
        else
            rig.controller.cancelPendingAccess(QString());
        // Checked without spinning the loop: both ways of ending the request answer the caller at
        // once.
        QCOMPARE(rig.results.size(), 1);
        QCOMPARE(rig.results.at(0).second.error.code, code);
        // An empty message in the row means the text is not compared.
        if (!message.isEmpty())
            QCOMPARE(rig.results.at(0).second.error.message, message);
        // Now the late lease arrives. It must not answer the caller a second time, nor put a key
        // into the translator.
        rig.backend.releaseAll();
        QTest::qWait(50);
        QCOMPARE(rig.results.size(), 1);
        QCOMPARE(rig.translator.credentialGeneration(), quint64(0));
        QVERIFY(!rig.controller.accessPending());
        // With nothing pending, another cancel must not emit a busy change.
        const qsizetype signals_ = rig.busy.size();
        rig.controller.cancelPendingAccess(QStringLiteral("again"));
        QCOMPARE(rig.busy.size(), signals_);
    }

    void accountChangeCancelsAPostedGrant()
    {
        ControllerRig rig;
        QVERIFY(rig.signIn());
        // Installs a lease, so the next request is served without the backend and its answer is
        // merely queued.
        rig.ask("prime");
        QVERIFY(rig.waitAnswers(1));
        rig.ask("a"); // served from the installed lease, answer posted
        // Emitted before the loop runs again, while the grant is still queued. The key is gone
        // from the translator as soon as the signal returns.
        Q_EMIT rig.account.accountScopeChanged(99);
        QCOMPARE(rig.translator.credentialGeneration(), quint64(0));
        QCOMPARE(rig.results.size(), 2);
        // The lease service had no request waiting here, so the controller cancels the caller
        // itself. That is why the code differs from the ACCOUNT_CHANGED of a request still at the
        // backend.
        QCOMPARE(rig.results.at(1).second.error.code, QStringLiteral("ACCESS_CANCELLED"));
        QCOMPARE(rig.results.at(1).second.error.message, QStringLiteral("账户已变化，请重新发起翻译"));
        QTest::qWait(20);
        QCOMPARE(rig.results.size(), 2); // the posted grant is dropped
    }

    void refusedOrDisabledLeaseIsNotGranted_data()
    {
        QTest::addColumn<bool>("installation");
        QTest::addColumn<bool>("badKey");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("leaseKept");
        QTest::newRow("installation off") << false << false << QStringLiteral("LEASE_INSTALLATION_DISABLED") << true;
        QTest::newRow("key the translator refuses") << true << true << QStringLiteral("LEASE_INSTALL_FAILED") << false;
    }

    void refusedOrDisabledLeaseIsNotGranted()
    {
        QFETCH(bool, installation);
        QFETCH(bool, badKey);
        QFETCH(QString, code);
        QFETCH(bool, leaseKept);
        ControllerRig rig;
        QVERIFY(rig.signIn());
        if (badKey) // the lease service fills or checks the scope; the translator alone refuses a blank in a key
            rig.backend.shape = [](DeepSeekCredentialLease &l) { l.apiKey = QByteArrayLiteral("sk bad key"); };
        rig.ask("prime");
        // In the bad key row this first request is refused as well, so its answer is awaited but
        // not checked.
        QVERIFY(rig.waitAnswers(1));
        rig.controller.setCredentialInstallationEnabled(installation);
        // Turning installation off also removes a key that is already installed, without waiting
        // for the next request.
        if (!installation)
            QCOMPARE(rig.translator.credentialGeneration(), quint64(0));
        // Cleared so that the first entry is the answer to the next request.
        rig.results.clear();
        rig.clockShift = 120; // stale policy: a fresh lease arrives
        rig.ask("a");
        QVERIFY(rig.waitAnswers(1));
        QCOMPARE(rig.results.at(0).second.error.code, code);
        QVERIFY(!rig.results.at(0).second.error.retryable);
        // With installation off the lease itself is sound and stays with the service. A key the
        // translator refuses is dropped, so it is not offered again.
        QCOMPARE(rig.leases.currentLeaseForInternalUse().has_value(), leaseKept);
        QCOMPARE(rig.translator.credentialGeneration(), quint64(0));
    }

    void ownKeyIsNoGrantUnlessAllowed_data()
    {
        QTest::addColumn<bool>("allowed");
        QTest::newRow("default") << false;
        QTest::newRow("allowed") << true;
    }

    void ownKeyIsNoGrantUnlessAllowed()
    {
        QFETCH(bool, allowed);
        ControllerRig rig;
        rig.translator.setApiKey(QStringLiteral("sk-own-key"));
        if (allowed)
            rig.controller.setLocalFallbackAllowed(true);
        rig.ask("a");
        if (!allowed) {
            // By default a key of the user's own does not count as access, and the controller asks
            // for a sign-in as if there were none.
            QCOMPARE(rig.signInAsked.size(), 1);
            QTest::qWait(20);
            QVERIFY(rig.results.isEmpty());
            return;
        }
        QVERIFY(rig.waitAnswers(1));
        QVERIFY(rig.results.at(0).second.ok && rig.results.at(0).second.value.localFallback);
        // The user's own key is granted with nobody signed in and no lease requested.
        QCOMPARE(rig.backend.leaseRequests, 0);
    }
};

std::unique_ptr<QObject> makeAccessControllerTest()
{
    return std::make_unique<AccessControllerTest>();
}

#include "tst_AccessController.moc"
