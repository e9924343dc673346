/*
 * Drives RechargeService through catalog loading, purchase, payment confirmation, refusals and
 * account changes. Two tests talk to a local HTTPS server; the others that need a service use an
 * offline backend whose replies can be edited or made to fail. A recorder turns the service's
 * signals into short texts in order of arrival, and comparing such lists catches a missing, extra
 * or misplaced signal. Taking the list empties it, so a comparison covers what happened since the
 * last take, and a test has to wait for the last event it expects before taking.
 */
#include "AccountTestSupport.h"
#include "ServiceTests.h"

#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/RechargeService.h"
#include "support/CommerceStandin.h"
#include "support/EventWait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace TelvoCommerce;
using namespace AccountTests;

namespace {

// The offline backend with the replies these tests bend: catalog, order and
// intent edits, and confirmation failures in a queue.
class RechargeBackend : public FakeCommerceBackend
{
public:
    // The three tweaks edit successful replies just before the service receives them. They stay in
    // force until replaced, unlike the failure queues, and an empty function leaves replies as
    // they are.
    std::function<void(CommerceCatalog &)> catalogTweak;
    std::function<void(CommerceOrder &)> orderTweak;
    std::function<void(PaymentIntent &)> intentTweak;
    // Used up from the front, one entry per order request; once the queue is empty, the base class
    // answers again.
    QList<CommerceError> orderFailures;
    QList<CommerceError> confirmFailures;
    // Filled before a queued failure is looked at, so failed requests are recorded too. An empty
    // list therefore proves that the service refused a purchase without asking the backend.
    QList<PurchaseRequest> purchases;

    void fetchCommerceCatalog(const QString &token, CommerceCallback<CommerceCatalog> callback) override
    {
        // The result is taken by value so that the tweak can change it and it can then be moved on
        // to the caller.
        FakeCommerceBackend::fetchCommerceCatalog(token, [this, callback](CommerceResult<CommerceCatalog> r) {
            if (r.ok && catalogTweak)
                catalogTweak(r.value);
            callback(std::move(r));
        });
    }
    void createCommerceOrder(const QString &token, const PurchaseRequest &request,
                             CommerceCallback<CommerceOrder> callback) override
    {
        purchases.append(request);
        // A queued failure skips the base class, so no order comes into being and orderTweak is
        // not run.
        if (!orderFailures.isEmpty())
            return failLater(orderFailures.takeFirst(), std::move(callback));
        FakeCommerceBackend::createCommerceOrder(token, request, [this, callback](CommerceResult<CommerceOrder> r) {
            if (r.ok && orderTweak)
                orderTweak(r.value);
            callback(std::move(r));
        });
    }
    void createPaymentIntent(const QString &token, const QString &orderId, int payType,
                             CommerceCallback<PaymentIntent> callback) override
    {
        FakeCommerceBackend::createPaymentIntent(token, orderId, payType,
                                                 [this, callback](CommerceResult<PaymentIntent> r) {
                                                     if (r.ok && intentTweak)
                                                         intentTweak(r.value);
                                                     callback(std::move(r));
                                                 });
    }
    void confirmCommerceOrder(const QString &token, const QString &orderId,
                              CommerceCallback<CommerceOrder> callback) override
    {
        if (confirmFailures.isEmpty())
            return FakeCommerceBackend::confirmCommerceOrder(token, orderId, std::move(callback));
        // The base class is not reached on this path, so the call is counted here to keep
        // callCount() in step with the attempts made.
        count(QStringLiteral("commerce-confirm-order"));
        failLater(confirmFailures.takeFirst(), std::move(callback));
    }

private:
    // Serves both order creation and confirmation, since both answer with a CommerceOrder. It
    // passes on the retryable and authenticationExpired flags, which decide whether a poll goes on
    // and whether the profile is asked for again.
    void failLater(const CommerceError &e, CommerceCallback<CommerceOrder> callback)
    {
        deliver(std::move(callback), CommerceResult<CommerceOrder>::failure(e.code, e.message, e.retryable,
                                                                            e.authenticationExpired));
    }

    SettleWatch m_watch{this};
};

// Every signal of one recharge service, in order, as short texts.
struct RechargeEvents
{
    // The service is the context object of the connections, so they end with it. The lambdas hold
    // this, so a recorder must stay where it was built; a copy would receive nothing.
    explicit RechargeEvents(RechargeService *s)
    {
        // Builds a slot for a bool signal that writes 1 or 0 after the name, as in "busy:1". Only
        // the pointer to the name is kept, which is fine for the string literals passed here.
        const auto flag = [this](const char *name) {
            return [this, name](bool on) { events.append(QStringLiteral("%1:%2").arg(QLatin1String(name)).arg(on)); };
        };
        QObject::connect(s, &RechargeService::catalogLoadingChanged, s, flag("catalogLoading"));
        // Only the number of plans is recorded: "catalog:1" after a load, "catalog:0" once a
        // logout has cleared it.
        QObject::connect(s, &RechargeService::catalogChanged, s, [this](const CommerceCatalog &c) {
            events.append(QStringLiteral("catalog:%1").arg(c.plans.size()));
        });
        QObject::connect(s, &RechargeService::ordersLoadingChanged, s, flag("ordersLoading"));
        QObject::connect(s, &RechargeService::ordersChanged, s, [this](const QList<CommerceOrder> &o) {
            events.append(QStringLiteral("orders:%1").arg(o.size()));
        });
        QObject::connect(s, &RechargeService::purchaseBusyChanged, s, flag("busy"));
        QObject::connect(s, &RechargeService::purchaseReady, s, [this](const PurchaseSession &session) {
            // Stored before the text is added, so a test that has seen "ready" can read the
            // session.
            this->session = session;
            events.append(QStringLiteral("ready"));
        });
        QObject::connect(s, &RechargeService::purchaseFailed, s,
                         [this](const QString &m) { events.append(QStringLiteral("purchaseFailed:") + m); });
        QObject::connect(s, &RechargeService::paymentConfirmingChanged, s, flag("confirming"));
        QObject::connect(s, &RechargeService::paymentConfirmed, s, [this](const CommerceOrder &o, const QString &m) {
            confirmed = o;
            events.append(QStringLiteral("confirmed:") + m);
        });
        QObject::connect(s, &RechargeService::paymentConfirmationFailed, s,
                         [this](const QString &m) { events.append(QStringLiteral("confirmFailed:") + m); });
        // The last digit is the error flag: ":0" is a plain notice, ":1" an error.
        QObject::connect(s, &RechargeService::commerceMessageChanged, s, [this](const QString &m, bool error) {
            events.append(QStringLiteral("message:%1:%2").arg(m).arg(error));
        });
    }
    // Clears the texts only. session and confirmed survive, so a test can still use the order id
    // after taking the events.
    QStringList take() { return std::exchange(events, {}); }
    // Runs the event loop until the exact text is in the list, and returns at once if it is
    // already there. An old event can thus satisfy a new wait, so take() has to come before the
    // action whose event is awaited.
    bool waitFor(const QString &event, int ms = 10000)
    {
        return QTest::qWaitFor([&] { return events.contains(event); }, ms);
    }
    QStringList events;
    PurchaseSession session;
    CommerceOrder confirmed;
};

// RechargeSigned in on the offline backend, with the catalog loaded.
struct RechargeSigned
{
    // The tweak is set before the first catalog request, so the catalog a test starts with is
    // already edited. The events of sign-in and loading are thrown away, and tests begin with an
    // empty list.
    explicit RechargeSigned(std::function<void(CommerceCatalog &)> catalogTweak = {})
        : account(&backend), recharge(&account, &backend), events(&recharge)
    {
        backend.catalogTweak = std::move(catalogTweak);
        account.start();
        account.authenticate(demoSignIn());
        settle();
        recharge.refreshCatalog();
        events.waitFor(QStringLiteral("message:套餐已同步:0"));
        events.take();
    }
    // The order of the members matters: they are built from the top, each handing its address to
    // the ones below, and destroyed from the bottom, so the backend outlives both services and the
    // account outlives the recharge service.
    RechargeBackend backend;
    AccountService account;
    RechargeService recharge;
    RechargeEvents events;
};

// The one plan in the test catalog: 1000 points for 990 cents.
const QString kPlan = QStringLiteral("points-1000");

// The text sent after an attempt that found the order still unpaid while more attempts are left.
// The last attempt sends the failure text instead, so a limit of 3 yields at most progress(1, 3)
// and progress(2, 3).
QString progress(int attempt, int of)
{
    return QStringLiteral("message:支付结果确认中（%1/%2）:0").arg(attempt).arg(of);
}

class RechargeServiceTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The whole road over HTTPS: catalog, purchase, a poll that sees the
    // order pending twice, the balance credited.
    void purchaseAndConfirmOverHttps()
    {
        CommerceStandin standin;
        QString error;
        QVERIFY2(standin.start(&error), qPrintable(error));
        HttpCommerceBackendOptions options = standin.clientOptions();
        options.allowedPaymentHosts = {CommerceStandin::paymentHost()};
        HttpCommerceBackend backend(options);
        AccountService account(&backend);
        RechargeService recharge(&account, &backend);
        RechargeEvents events(&recharge);
        account.start();
        account.authenticate(demoSignIn());
        QVERIFY(QTest::qWaitFor([&] { return account.isAuthenticated() && !account.isBusy(); }, TestSupport::kEventWaitMs));
        // The balance is waited for on its own, so that the later check for 1000 more points
        // starts from a loaded value.
        QVERIFY(QTest::qWaitFor([&] { return account.accountState().balancePoints > 0; }, TestSupport::kEventWaitMs));
        const qint64 balance = account.accountState().balancePoints;
        events.take();

        // Starts the catalog and the order list together. The two waits do not assume which one
        // finishes first, and so the events are dropped without being compared.
        recharge.refreshAll();
        QVERIFY(events.waitFor(QStringLiteral("ordersLoading:0")));
        QVERIFY(events.waitFor(QStringLiteral("message:套餐已同步:0")));
        QCOMPARE(recharge.catalog().plans.size(), 1);
        QVERIFY(recharge.orders().isEmpty());
        events.take();

        // The blanks around the id are trimmed before the plan is looked up.
        recharge.purchasePoints(QStringLiteral("  points-1000 "));
        recharge.purchasePoints(kPlan); // while busy: refused, no second order
        // Compared without waiting, because these three events are sent inside the two calls
        // themselves. The refusal is only a message; it neither sends "purchaseFailed" nor ends
        // the purchase under way.
        QCOMPARE(events.take(), (QStringList{QStringLiteral("busy:1"), QStringLiteral("message:创建订单中...:0"),
                                             QStringLiteral("message:支付信息正在生成，请勿重复点击:1")}));
        // A successful purchase reloads the order list, and "orders:1" is the last event of that,
        // so the session is filled in by now.
        QVERIFY(events.waitFor(QStringLiteral("orders:1")));
        const PurchaseSession session = events.session;
        QCOMPARE(events.take(),
                 (QStringList{QStringLiteral("busy:0"), QStringLiteral("ready"),
                              QStringLiteral("message:订单已创建：%1:0").arg(session.order.orderNumber),
                              QStringLiteral("ordersLoading:1"), QStringLiteral("ordersLoading:0"),
                              QStringLiteral("orders:1")}));
        int orderRequests = 0;
        standin.withBackend([&](FakeCommerceBackend &b) { orderRequests = b.callCount("commerce-create-order"); });
        QCOMPARE(orderRequests, 1);
        QCOMPARE(session.order.planId, kPlan);
        QCOMPARE(session.order.amountCents, 990);
        QCOMPARE(session.intent.orderId, session.order.id);
        QCOMPARE(session.intent.paymentUrl.scheme(), QStringLiteral("https"));
        QCOMPARE(session.intent.paymentUrl.host(), CommerceStandin::paymentHost());
        QVERIFY(!session.intent.localTest);

        // Two pending answers with a limit of three attempts and no delay: attempts 1 and 2 report
        // progress, and attempt 3 finds the order paid.
        standin.withBackend([](FakeCommerceBackend &b) { b.setPaymentConfirmationPendingAttempts(2); });
        recharge.setPaymentConfirmationPolicy(3, 0);
        recharge.confirmPayment(QStringLiteral(" %1 ").arg(session.order.id));
        QVERIFY(events.waitFor(QStringLiteral("confirmed:支付已确认")));
        // confirming drops to 0 before the result is announced. The service then reloads catalog
        // and orders by itself, and only the starts of those reloads belong to this list.
        QCOMPARE(events.take(), (QStringList{QStringLiteral("confirming:1"), progress(1, 3), progress(2, 3),
                                             QStringLiteral("confirming:0"), QStringLiteral("confirmed:支付已确认"),
                                             QStringLiteral("catalogLoading:1"), QStringLiteral("ordersLoading:1")}));
        QCOMPARE(events.confirmed.status, CommerceOrderStatus::Paid);
        // The points arrive through the account service, and no event of the recorder carries
        // them, so the account state is polled here.
        QVERIFY(QTest::qWaitFor([&] { return account.accountState().balancePoints == balance + 1000; }, TestSupport::kEventWaitMs));
        QVERIFY(events.waitFor(QStringLiteral("orders:1")));
        QCOMPARE(recharge.orders().value(0).status, CommerceOrderStatus::Paid);
    }

    // The service's status endpoint is missing, so the order list answers
    // for the order; an entry in a waiting state is never taken as paid.
    void unpaidInTheListIsNeverConfirmed_data()
    {
        // The column holds a QJsonValue rather than a text so that the number 0 and the string "0"
        // are both tried.
        QTest::addColumn<QJsonValue>("state");
        for (const char *waiting : {"UNPAID", "pending", "WAIT_BUYER_PAY", "NOTPAY", "待付款", "0"})
            QTest::newRow(waiting) << QJsonValue(QString::fromUtf8(waiting));
        QTest::newRow("number 0") << QJsonValue(0);
    }

    void unpaidInTheListIsNeverConfirmed()
    {
        QFETCH(QJsonValue, state);
        CommerceStandin standin;
        QString error;
        QVERIFY2(standin.start(&error), qPrintable(error));
        HttpCommerceBackend backend(standin.clientOptions());
        AccountService account(&backend);
        RechargeService recharge(&account, &backend);
        RechargeEvents events(&recharge);
        account.start();
        account.authenticate(demoSignIn());
        QVERIFY(QTest::qWaitFor([&] { return account.isAuthenticated() && !account.isBusy(); }, TestSupport::kEventWaitMs));
        // Requests left over from the sign-in must be finished first, or they would use up the
        // replies queued below.
        QVERIFY(TestSupport::waitUntilQuiet([&] { return TestSupport::networkIdle(&backend); }));
        events.take();

        // The record carries the same id that confirmPayment() is given, so the order is found in
        // the list and the outcome rests on its status alone.
        const QJsonObject unpaid{{"code", 0}, {"message", "ok"},
                                 {"data", QJsonObject{{"records", QJsonArray{QJsonObject{
                                                          {"orderId", "o-77"}, {"orderNo", "N77"},
                                                          {"status", state}, {"amount", "9.90"}}}}}}};
        const QByteArray listBody = QJsonDocument(unpaid).toJson(QJsonDocument::Compact);
        // Each attempt uses two replies in this order: 404 for the status request, then 200 with
        // the list. Two attempts need four, which matches the limit set below.
        for (int attempt = 0; attempt < 2; ++attempt) {
            standin.server().enqueue(LoopbackHttpsServer::Reply::json(404, R"({"message":"not found"})"));
            standin.server().enqueue(LoopbackHttpsServer::Reply::json(200, listBody));
        }
        recharge.setPaymentConfirmationPolicy(2, 0);
        recharge.confirmPayment(QStringLiteral("o-77"));
        QVERIFY(events.waitFor(QStringLiteral("confirmFailed:暂未收到支付确认，请稍后重试")));
        // Attempt 1 reports progress and attempt 2 is the last, so it ends the poll. The order
        // list is reloaded after a failed poll as well.
        QCOMPARE(events.take(), (QStringList{QStringLiteral("confirming:1"), progress(1, 2),
                                             QStringLiteral("confirming:0"),
                                             QStringLiteral("confirmFailed:暂未收到支付确认，请稍后重试"),
                                             QStringLiteral("ordersLoading:1")}));
    }

    // Order and intent are completed from the plan and the order.
    void purchaseCompletesOrderAndIntent()
    {
        RechargeSigned f;
        // An empty plan id, an amount of 0 and a kind other than points recharge are all replaced
        // from the chosen plan, and so is this display name.
        f.backend.orderTweak = [](CommerceOrder &o) {
            o.displayName = QStringLiteral("点数充值");
            o.planId.clear();
            o.amountCents = 0;
            o.kind = ProductKind(7);
        };
        // The ids come back from the order. The amount of -1 ends as 990, the same as in the
        // order, whose own 0 was replaced too.
        f.backend.intentTweak = [](PaymentIntent &i) {
            i.orderId.clear();
            i.orderNumber = QStringLiteral("");
            i.amountCents = -1;
        };
        f.recharge.purchasePoints(QStringLiteral("\tpoints-1000\n"));
        QVERIFY(f.events.waitFor(QStringLiteral("ready")));
        QCOMPARE(f.backend.purchases.value(0).planId, kPlan);
        const PurchaseSession &s = f.events.session;
        QCOMPARE(s.order.displayName, QStringLiteral("1,000 点"));
        QCOMPARE(s.order.planId, kPlan);
        QCOMPARE(s.order.amountCents, 990);
        QCOMPARE(s.order.kind, ProductKind::PointsRecharge);
        QCOMPARE(s.intent.orderId, s.order.id);
        QCOMPARE(s.intent.orderNumber, s.order.orderNumber);
        QCOMPARE(s.intent.amountCents, 990);
        // The offline backend's intent is marked as a local test, while the one fetched over HTTPS
        // is not.
        QVERIFY(s.intent.localTest);
    }

    void purchaseRefusals_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("canPurchase");
        QTest::addColumn<QString>("restriction");
        QTest::addColumn<QString>("plan");
        QTest::addColumn<QStringList>("expected");
        // The plan id is a real one, but logging out has emptied the catalog, so the answer is "no
        // such plan" rather than a request to sign in.
        QTest::newRow("unknown plan, signed out")
            << false << true << "" << "points-1000" << QStringList{"purchaseFailed:充值套餐不存在，请刷新后重试"};
        QTest::newRow("case matters") << true << true << "" << "POINTS-1000"
                                      << QStringList{"purchaseFailed:充值套餐不存在，请刷新后重试"};
        // A restricted plan is refused with its own text if it has one, otherwise with a general
        // sentence.
        QTest::newRow("restricted, no text")
            << true << false << "" << "points-1000" << QStringList{"purchaseFailed:当前用户不可购买该套餐"};
        QTest::newRow("restricted, own text")
            << true << false << "仅限新用户" << "points-1000" << QStringList{"purchaseFailed:仅限新用户"};
    }
    void purchaseRefusals()
    {
        QFETCH(bool, signedIn);
        QFETCH(bool, canPurchase);
        QFETCH(QString, restriction);
        QFETCH(QString, plan);
        QFETCH(QStringList, expected);
        // The lambda refers to the row's variables, and the fixture keeps it for later catalog
        // loads. They must be declared before the fixture so that they outlive it.
        RechargeSigned f([&](CommerceCatalog &c) {
            c.plans[0].canPurchase = canPurchase;
            c.plans[0].restrictionMessage = restriction;
        });
        if (!signedIn) {
            f.account.logout();
            settle();
            f.events.take();
        }
        f.recharge.purchasePoints(plan);
        // No "busy:1" comes first: the refusal happens inside the call, before a purchase starts,
        // and so the list is complete without waiting.
        QCOMPARE(f.events.take(), expected);
        QCOMPARE(f.backend.purchases.size(), 0);
    }

    // If there is a form, its action alone decides and the URL is ignored: an http action fails
    // even next to an https URL, and an https action passes with no URL at all. The alipay scheme,
    // in capitals or not, is accepted for a URL but not for a form action. With neither form nor
    // URL the intent does not pass.
    void paymentSafetyCheck_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("secure");
        QTest::newRow("https url") << "https://pay.example.com/x" << "" << "" << true;
        QTest::newRow("alipay in capitals") << "ALIPAY://platformapi/startapp?x=1" << "" << "" << true;
        QTest::newRow("http url") << "http://pay.example.com/x" << "" << "" << false;
        QTest::newRow("no url") << "" << "" << "" << false;
        QTest::newRow("https form") << "" << "<form>" << "https://pay.example.com/g" << true;
        QTest::newRow("http form, https url") << "https://pay.example.com/x" << "<form>" << "http://pay.example.com/g"
                                              << false;
        QTest::newRow("alipay form action") << "" << "<form>" << "alipay://x" << false;
    }
    void paymentSafetyCheck()
    {
        QFETCH(QString, url);
        QFETCH(QString, form);
        QFETCH(QString, action);
        QFETCH(bool, secure);
        PaymentIntent intent;
        intent.paymentUrl = QUrl(url);
        intent.paymentForm = form;
        intent.paymentFormAction = QUrl(action);
        QCOMPARE(paymentIntentIsSecure(intent), secure);
    }

    void insecureIntentAndFailuresEndThePurchase()
    {
        RechargeSigned f;
        // The form sends the payment to an http address, so the intent is refused whatever its URL
        // is.
        f.backend.intentTweak = [](PaymentIntent &i) {
            i.paymentForm = QStringLiteral("<form></form>");
            i.paymentFormAction = QUrl(QStringLiteral("http://pay.example.com/gateway"));
        };
        f.recharge.purchasePoints(kPlan);
        QVERIFY(f.events.waitFor(QStringLiteral("purchaseFailed:支付信息未通过 HTTPS 安全校验")));
        // The order was created, yet "ready" is missing: the session is not handed out when the
        // check fails, and busy is released before the failure is announced.
        QCOMPARE(f.events.take(), (QStringList{QStringLiteral("busy:1"), QStringLiteral("message:创建订单中...:0"),
                                               QStringLiteral("busy:0"),
                                               QStringLiteral("purchaseFailed:支付信息未通过 HTTPS 安全校验")}));

        // An expired sign-in on the order: the failure, then a profile
        // request that lets the account service see the lost session.
        f.backend.intentTweak = {};
        // Signing in has already asked for the profile, so the count is taken first and only the
        // difference is checked.
        const int profileRequests = f.backend.callCount(QStringLiteral("profile"));
        // The last two values are retryable, false, and authenticationExpired, true; the second is
        // what leads to the extra profile request.
        f.backend.orderFailures.append(CommerceError{QStringLiteral("AUTH_EXPIRED"), QStringLiteral("登录已过期"), false, true});
        f.recharge.purchasePoints(kPlan);
        QVERIFY(f.events.waitFor(QStringLiteral("purchaseFailed:登录已过期")));
        // mid(2) skips "busy:1" and the order creation message, which the first half of the test
        // has checked.
        QCOMPARE(f.events.take().mid(2), (QStringList{QStringLiteral("busy:0"), QStringLiteral("purchaseFailed:登录已过期")}));
        QCOMPARE(f.backend.callCount(QStringLiteral("profile")), profileRequests + 1);
    }

    void pendingPollRunsOutOfAttempts()
    {
        RechargeSigned f;
        // Far more pending answers than the ten attempts allowed, so the limit is what ends the
        // poll.
        f.backend.setPaymentConfirmationPendingAttempts(100);
        f.recharge.purchasePoints(kPlan);
        QVERIFY(f.events.waitFor(QStringLiteral("orders:1")));
        f.events.take();
        f.recharge.setPaymentConfirmationPolicy(10, 0);
        f.recharge.confirmPayment(f.events.session.order.id);
        f.recharge.confirmPayment(f.events.session.order.id); // while polling: nothing at all
        // The reload of the orders starts after the failure is sent, so once it shows up the
        // events compared below are all present.
        QVERIFY(f.events.waitFor(QStringLiteral("ordersLoading:1")));
        QStringList expected{QStringLiteral("confirming:1")};
        // Ten attempts give nine progress texts, because the tenth turns into the failure.
        for (int attempt = 1; attempt <= 9; ++attempt)
            expected.append(progress(attempt, 10));
        expected << QStringLiteral("confirming:0") << QStringLiteral("confirmFailed:暂未收到支付确认，请稍后重试")
                 << QStringLiteral("ordersLoading:1");
        QCOMPARE(f.events.take(), expected);
        // Exactly ten requests show that the second confirmPayment() neither sent one of its own
        // nor restarted the count.
        QCOMPARE(f.backend.callCount(QStringLiteral("commerce-confirm-order")), 10);
    }

    void confirmationFailures_data()
    {
        QTest::addColumn<bool>("retryable");
        QTest::addColumn<QStringList>("expected");
        // An error that cannot be retried ends the poll on attempt 1 of 3 and shows the backend's
        // own text instead of the "not received yet" one.
        QTest::newRow("not retryable: ends at once")
            << false << QStringList{"confirming:1", "confirming:0", "confirmFailed:网关错误"};
        // The single queued error counts as attempt 1 and reports progress like a pending order;
        // attempt 2 reaches the base class and finds the order paid.
        QTest::newRow("retryable: the poll goes on")
            << true << QStringList{"confirming:1", "message:支付结果确认中（1/3）:0", "confirming:0",
                                   "confirmed:支付已确认", "catalogLoading:1", "ordersLoading:1"};
    }
    void confirmationFailures()
    {
        QFETCH(bool, retryable);
        QFETCH(QStringList, expected);
        RechargeSigned f;
        f.recharge.purchasePoints(kPlan);
        QVERIFY(f.events.waitFor(QStringLiteral("orders:1")));
        f.events.take();
        f.backend.confirmFailures.append(CommerceError{QStringLiteral("HTTP_502"), QStringLiteral("网关错误"), retryable, false});
        f.recharge.setPaymentConfirmationPolicy(3, 0);
        f.recharge.confirmPayment(f.events.session.order.id);
        // Index 2 is the failure in the first row and "confirming:0" in the second, which follows
        // the progress text there. Both mark the end of the poll.
        QVERIFY(f.events.waitFor(expected.at(2)));
        settle();
        // After settle() the list may also hold the ends of later reloads, so only as many events
        // as expected are compared from the front.
        QCOMPARE(f.events.take().mid(0, expected.size()), expected);
    }

    // Clamped policy, and an account change in the middle of a poll.
    void accountChangeEndsThePoll()
    {
        RechargeSigned f;
        f.backend.setPaymentConfirmationPendingAttempts(100);
        f.recharge.purchasePoints(kPlan);
        QVERIFY(f.events.waitFor(QStringLiteral("orders:1")));
        f.events.take();
        // Both values are above their upper bounds and are cut down to them. The long delay keeps
        // the poll between attempts 1 and 2 while the test signs out.
        f.recharge.setPaymentConfirmationPolicy(100, 100000); // 30 attempts, a minute apart
        f.recharge.confirmPayment(f.events.session.order.id);
        QVERIFY(f.events.waitFor(progress(1, 30)));
        // Puts an order request out just before the logout. Its reply must be dropped:
        // "ordersLoading:0" appears below, but no "orders:1".
        f.recharge.refreshOrders();
        f.account.logout();
        settle();
        // The logout ends loading and confirming first and then publishes the empty catalog and
        // order list. The poll ends silently, without a "confirmFailed".
        QCOMPARE(f.events.take(), (QStringList{QStringLiteral("confirming:1"), progress(1, 30),
                                               QStringLiteral("ordersLoading:1"), QStringLiteral("ordersLoading:0"),
                                               QStringLiteral("confirming:0"), QStringLiteral("catalog:0"),
                                               QStringLiteral("orders:0")}));
        QVERIFY(f.recharge.catalog().plans.isEmpty());
        // Still one request, so the waiting second attempt was cancelled and did not fire after
        // the logout.
        QCOMPARE(f.backend.callCount(QStringLiteral("commerce-confirm-order")), 1);

        // Values below the range are raised: 0 attempts becomes 1.
        f.recharge.setPaymentConfirmationPolicy(0, -5); // one attempt
        f.account.authenticate(demoSignIn());
        settle();
        // The session kept by the recorder still holds the order id, although the service dropped
        // its own orders at the logout.
        f.recharge.confirmPayment(f.events.session.order.id);
        QVERIFY(f.events.waitFor(QStringLiteral("confirmFailed:暂未收到支付确认，请稍后重试")));
        // With a single attempt the first pending answer is also the last, so no progress text may
        // appear in any form; the search is for the common start of these texts.
        QVERIFY(!f.events.events.join(QLatin1Char('|')).contains(QStringLiteral("支付结果确认中")));

        // RechargeSigned out while a confirmation request is out: its reply is dropped.
        settle();
        f.recharge.setPaymentConfirmationPolicy(5, 0);
        // The failed poll above started a reload of the orders. It has been left to finish, and
        // its events are removed so that they do not mix with the next list.
        f.events.take();
        f.recharge.confirmPayment(f.events.session.order.id);
        // Called without returning to the event loop, so the confirmation request cannot have been
        // answered yet.
        f.account.logout();
        settle();
        QCOMPARE(f.events.take(), (QStringList{QStringLiteral("confirming:1"), QStringLiteral("confirming:0"),
                                               QStringLiteral("catalog:0"), QStringLiteral("orders:0")}));
    }

    void signedOutAndOverlappingRefreshes()
    {
        RechargeSigned f;
        // Both calls announce loading, but only one reply is used: a newer refresh replaces the
        // older one, so a single "catalogLoading:0" and a single catalog follow.
        f.recharge.refreshCatalog();
        f.recharge.refreshCatalog();
        QVERIFY(f.events.waitFor(QStringLiteral("catalog:1")));
        settle();
        QCOMPARE(f.events.take(), (QStringList{QStringLiteral("catalogLoading:1"), QStringLiteral("catalogLoading:1"),
                                               QStringLiteral("catalogLoading:0"), QStringLiteral("catalog:1"),
                                               QStringLiteral("message:套餐已同步:0")}));

        f.backend.failNext(QStringLiteral("commerce-catalog"), QStringLiteral("服务繁忙"), false, true);
        f.recharge.refreshCatalog();
        QVERIFY(f.events.waitFor(QStringLiteral("message:服务繁忙:1")));
        // A failed refresh reports the error and keeps the catalog loaded earlier, so the plans
        // stay available.
        QCOMPARE(f.recharge.catalog().plans.size(), 1);

        f.account.logout();
        settle();
        f.events.take();
        // Signed out, refreshAll() gives one message for both of its parts, and none of the three
        // calls raises a loading or confirming flag. The order id need not exist, because the
        // sign-in is checked first.
        f.recharge.refreshAll();
        f.recharge.confirmPayment(QStringLiteral("fake-order-1"));
        f.recharge.refreshOrders();
        settle();
        QCOMPARE(f.events.take(), (QStringList{QStringLiteral("message:请先登录账号后再刷新充值信息:1"),
                                               QStringLiteral("message:请先登录账号后再确认支付:1"),
                                               QStringLiteral("message:请先登录账号后再加载充值订单:1")}));
    }
};

} // namespace

std::unique_ptr<QObject> makeRechargeServiceTest()
{
    return std::make_unique<RechargeServiceTest>();
}

#include "tst_RechargeService.moc"
