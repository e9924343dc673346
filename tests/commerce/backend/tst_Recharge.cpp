// Points catalog, orders and payment intents: the amount reader in exact
// cents, order status words, the payment URL rule, and the wire.

#include "BillingTests.h"

#include "commerce/backend/CommerceBillingReaders.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace TelvoCommerce;
using Reply = LoopbackHttpsServer::Reply;

namespace {

// Adds the payment hosts to the common options; the URL, intent and order tests rely on exactly
// these two entries.
HttpCommerceBackendOptions paymentOptions(const QUrl &base)
{
    HttpCommerceBackendOptions options = commerceOptions(base);
    // The first entry has blanks, a leading dot and capitals on purpose: the paymentUrl rows
    // expect it to match pay.example and its subdomains all the same.
    options.allowedPaymentHosts = {QStringLiteral("  .Pay.Example "), QStringLiteral("openapi.alipay.com")};
    return options;
}

} // namespace

// Reader tests pass JSON straight to the reader functions, while wire tests run an
// HttpCommerceBackend against one loopback HTTPS server shared by the whole class. A wire test
// queues its replies in the order the backend will ask for them, awaits the callback, then checks
// both the result and the logged requests. initTestCase has to start the server before any test
// reads its base URL.
class RechargeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the other slots; if it fails, Qt Test skips them all instead of reporting a
    // failure for each.
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
    }

    // Runs before each test and each data row, so replies left in the queue cannot answer the next
    // one and log[0] is the current row's first request.
    void init() { m_server.reset(); }

    void amount_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<qint64>("cents");
        QTest::newRow("yuan 12.5") << j("{'amount':12.5}") << qint64(1250);
        QTest::newRow("yuan 19.99") << j("{'price':19.99}") << qint64(1999);
        // The double nearest 1.005 lies slightly below it, so multiplying by 100 and rounding
        // would give 100. Working on the decimal digits gives 100.5, which rounds to 101.
        QTest::newRow("yuan 1.005 in decimal") << j("{'price':1.005}") << qint64(101);
        // The same trap: 0.285 * 100 is 28.499999999999996 in doubles, yet 29 cents is expected.
        QTest::newRow("yuan 0.285") << j("{'price':0.285}") << qint64(29);
        // Halves round away from zero, so -100.5 becomes -101.
        QTest::newRow("yuan -1.005") << j("{'price':-1.005}") << qint64(-101);
        QTest::newRow("text 1,299") << j("{'price':'1,299'}") << qint64(129900);
        QTest::newRow("text 1e2") << j("{'price':'1e2'}") << qint64(10000);
        QTest::newRow("text .5") << j("{'price':'.5'}") << qint64(50);
        // A readable cents field wins even when it is 0; testing for a non-zero value would
        // wrongly fall through to 10 yuan.
        QTest::newRow("cents 0 wins over yuan") << j("{'amountCents':0,'amount':10}") << qint64(0);
        QTest::newRow("cents text") << j("{'priceCents':'1,250'}") << qint64(1250);
        // A cents field that cannot be read does not end the search: 3 yuan gives 300.
        QTest::newRow("cents unreadable, yuan read") << j("{'amountCents':'n/a','amount':3}") << qint64(300);
        QTest::newRow("nested yuan") << j("{'sku':{'sellPrice':'8.8'}}") << qint64(880);
        // Out of range, unreadable and missing amounts all give 0, so a caller cannot tell them
        // from a real price of 0.
        QTest::newRow("out of range") << j("{'price':'99999999999999999999'}") << qint64(0);
        QTest::newRow("not a number") << j("{'price':'free'}") << qint64(0);
        QTest::newRow("nothing") << j("{}") << qint64(0);
    }

    void amount()
    {
        QFETCH(QByteArray, json);
        QFETCH(qint64, cents);
        QCOMPARE(jsonAmountCents(value(json)), cents);
    }

    void orderStatus_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("status");
        // Held as int, which Qt Test can store in a column and print without further declarations.
        const int pending = int(CommerceOrderStatus::Pending), paid = int(CommerceOrderStatus::Paid),
                  closed = int(CommerceOrderStatus::Closed), failed = int(CommerceOrderStatus::Failed);
        QTest::newRow("PAID_SUCCESS") << j("{'status':'PAID_SUCCESS'}") << paid;
        QTest::newRow("number 1") << j("{'payStatus':1}") << paid;
        // The isPaid flag outranks the status word, even one that says closed.
        QTest::newRow("isPaid true") << j("{'isPaid':true,'status':'closed'}") << paid;
        // Status words are recognised inside longer ones, which is why the denying words below
        // need care.
        QTest::newRow("closed_by_user") << j("{'status':'closed_by_user'}") << closed;
        QTest::newRow("failed") << j("{'state':'FAILED'}") << failed;
        QTest::newRow("已支付") << j("{'status':'已支付'}") << paid;
        QTest::newRow("waiting") << j("{'status':'WAIT_BUYER_PAY'}") << pending;
        // An order read on its own without any state is pending; an entry of the order list is
        // treated differently, see the "no state" row further down.
        QTest::newRow("empty") << j("{}") << pending;
        // Words that deny payment are no payment.
        QTest::newRow("unpaid") << j("{'status':'UNPAID'}") << pending;
        // Contains "success", as "incomplete" contains "complete" and "unfinished" contains
        // "finished": a plain search for the paid words would report these as paid.
        QTest::newRow("unsuccessful") << j("{'status':'unsuccessful'}") << pending;
        QTest::newRow("incomplete") << j("{'status':'incomplete'}") << pending;
        QTest::newRow("unfinished") << j("{'status':'unfinished'}") << pending;
        QTest::newRow("not_paid") << j("{'status':'not_paid'}") << pending;
        QTest::newRow("NOT PAID") << j("{'status':'NOT PAID'}") << pending;
        QTest::newRow("NotPaid") << j("{'status':'NotPaid'}") << pending;
        // The Chinese words carry the same trap: 未支付 and 待支付 share 支付 with the paid 已支付, and 未成功
        // contains 成功.
        QTest::newRow("未支付") << j("{'status':'未支付'}") << pending;
        QTest::newRow("待支付") << j("{'status':'待支付'}") << pending;
        QTest::newRow("未成功") << j("{'status':'未成功'}") << pending;
        // Waiting states of the service and the payment providers.
        QTest::newRow("pending") << j("{'status':'pending'}") << pending;
        QTest::newRow("NOTPAY") << j("{'tradeState':'x','payStatus':'NOTPAY'}") << pending;
        QTest::newRow("USERPAYING") << j("{'payStatus':'USERPAYING'}") << pending;
        // Contains PAID, so the waiting part has to outweigh it.
        QTest::newRow("WAIT_PAID") << j("{'status':'WAIT_PAID'}") << pending;
        QTest::newRow("待付款") << j("{'status':'待付款'}") << pending;
        QTest::newRow("number 0") << j("{'payStatus':0}") << pending;
        QTest::newRow("text 0") << j("{'payStatus':'0'}") << pending;
    }

    // The status endpoint is missing and the order list answers: only a
    // listed order whose state says paid (or that has no state at all, a
    // plain recharge record) confirms; any other state keeps it waiting.
    void confirmationThroughTheListNeedsAPaidState_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("status");
        const int pending = int(CommerceOrderStatus::Pending), paid = int(CommerceOrderStatus::Paid);
        // The literal serves as the row name and, decoded from UTF-8, as the state, since one of
        // them is Chinese.
        for (const char *waiting : {"pending", "WAIT_BUYER_PAY", "NOTPAY", "待付款", "0", "UNPAID", "created"})
            QTest::newRow(waiting) << QString::fromUtf8(waiting) << pending;
        QTest::newRow("closed") << QStringLiteral("closed") << int(CommerceOrderStatus::Closed);
        QTest::newRow("TRADE_SUCCESS") << QStringLiteral("TRADE_SUCCESS") << paid;
        QTest::newRow("1") << QStringLiteral("1") << paid;
        // An empty string makes the test send an entry without any state field.
        QTest::newRow("no state") << QString() << paid;
    }

    void confirmationThroughTheListNeedsAPaidState()
    {
        QFETCH(QString, state);
        QFETCH(int, status);
        HttpCommerceBackend backend(paymentOptions(m_server.baseUrl()));
        // id and orderNo differ, and the call below asks for "N-1", so the entry must be found by
        // its order number.
        QJsonObject entry{{"id", "o-1"}, {"orderNo", "N-1"}, {"amount", "9.90"}};
        // "0" travels as a number in payStatus, the other states as text in status, so both fields
        // are covered. With an empty state neither is added.
        if (state == QLatin1String("0"))
            entry.insert("payStatus", 0);
        else if (!state.isEmpty())
            entry.insert("status", state);
        const QJsonObject list{{"code", 0}, {"data", QJsonObject{{"records", QJsonArray{entry}}}}};
        m_server.reset();
        // The first reply answers the status query; its 404 sends the backend on to the order
        // list, which gets the second reply.
        m_server.enqueue(Reply::json(404, "{}"));
        m_server.enqueue(Reply::json(200, QJsonDocument(list).toJson(QJsonDocument::Compact)));
        const auto result = awaitResult<CommerceOrder>([&](auto cb) { backend.confirmCommerceOrder("t", "N-1", cb); });
        QVERIFY(result.ok);
        QCOMPARE(int(result.value.status), status);
    }

    void orderStatus()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, status);
        // The fallback id is left empty because only the status is compared.
        QCOMPARE(int(readCommerceOrder(value(json), ProductKind::PointsRecharge, QString()).status), status);
    }

    void orderFields()
    {
        // With no order number in the reply, the id fills that field too, and the display name
        // comes from the product kind.
        CommerceOrder order = readCommerceOrder(value(j("{'id':'o1','amount':'6'}")), ProductKind::PointsRecharge, "f");
        QCOMPARE(order.id, QStringLiteral("o1"));
        QCOMPARE(order.orderNumber, QStringLiteral("o1"));
        QCOMPARE(order.displayName, QStringLiteral("点数充值"));
        QCOMPARE(order.amountCents, qint64(600));
        // Here the number field fills the missing id, so the fallback stays unused. The two times
        // show that seconds and milliseconds are told apart by size, as number or as text.
        order = readCommerceOrder(value(j("{'orderSn':'S9','createTime':1700000000,'payTime':'1700000000123'}")),
                                  ProductKind::PointsRecharge, QStringLiteral("fallback"));
        QCOMPARE(order.id, QStringLiteral("S9"));
        QCOMPARE(order.createdAt.toSecsSinceEpoch(), 1700000000);
        QCOMPARE(order.paidAt.toMSecsSinceEpoch(), 1700000000123);
        // Neither an id nor a number is present, so the fallback is used; the blank planId stays
        // blank and is not replaced.
        order = readCommerceOrder(value(j("{'planId':''}")), ProductKind::PointsRecharge, QStringLiteral("fallback"));
        QCOMPARE(order.id, QStringLiteral("fallback"));
        QVERIFY(order.planId.isEmpty());
    }

    void catalogPayType_data()
    {
        QTest::addColumn<QByteArray>("ways");
        QTest::addColumn<int>("payType");
        // The rule these rows pin down: type 2 is taken as soon as it is met, otherwise the last
        // entry whose isDefault is the number 1, otherwise 1.
        QTest::newRow("2 wins over a default 1")
            << j("[{'payType':1,'isDefault':1},{'payType':2}]") << 2;
        QTest::newRow("last default wins") << j("[{'payType':3,'isDefault':1},{'payType':4,'isDefault':1}]") << 4;
        // Marks of another JSON type are ignored, so neither 3 nor 4 is chosen and the result
        // falls back to 1.
        QTest::newRow("text or boolean marks do not count")
            << j("[{'payType':3,'isDefault':'1'},{'payType':4,'isDefault':true}]") << 1;
        QTest::newRow("2 stops the walk") << j("[{'payType':2},{'payType':5,'isDefault':1}]") << 2;
        QTest::newRow("empty") << j("[]") << 1;
        QTest::newRow("missing") << j("null") << 1;
    }

    void catalogPayType()
    {
        QFETCH(QByteArray, ways);
        QFETCH(int, payType);
        // The smallest plan that is kept, an id and a positive amount, since the pay type can be
        // observed only on a plan.
        QJsonObject reply{{QStringLiteral("rechargeRule"), QJsonArray{QJsonObject{{"id", "p"}, {"amount", 1}}}}};
        const QJsonValue list = value(ways);
        // A null column stands for a reply without the key at all, unlike the empty list in the
        // row before it.
        if (!list.isNull())
            reply.insert(QStringLiteral("payWayList"), list);
        const CommerceCatalog catalog = readCommerceCatalog(reply);
        QCOMPARE(catalog.plans.size(), 1);
        QCOMPARE(catalog.plans[0].payType, payType);
    }

    void catalogPlans()
    {
        // Six plans go in and three come out. The second has no id, 'z' costs 0 because its cents
        // field wins over the 10 yuan, and 'n' has a negative price.
        const CommerceCatalog catalog = readCommerceCatalog(value(j(
            "{'data':{'plans':[{'id':'a','amount':12.5,'power':1000,'givePower':100},"
            "{'amount':5},{'id':'z','amountCents':0,'amount':10},{'id':'n','price':-1},"
            "{'planId':'b','price':'1,299','label':'大','canPurchase':'false','validDays':'30'},"
            "{'rechargeID':'c','priceCents':100,'canPurchase':false,'purchaseRestrictionReason':'限购'}]}}")));
        QCOMPARE(catalog.plans.size(), 3);
        QCOMPARE(catalog.plans[0].id, QStringLiteral("a"));
        QCOMPARE(catalog.plans[0].amountCents, qint64(1250));
        // Without a label the name is built from the points: 1000 plus 100 given on top makes
        // 1100.
        QCOMPARE(catalog.plans[0].name, QStringLiteral("1100 点"));
        QCOMPARE(catalog.plans[1].id, QStringLiteral("b"));
        QCOMPARE(catalog.plans[1].amountCents, qint64(129900));
        // This plan has canPurchase as the text 'false', which does not block it; the JSON value
        // false in the third plan does.
        QVERIFY(catalog.plans[1].canPurchase);
        QCOMPARE(catalog.plans[1].validityDays, 30);
        QCOMPARE(catalog.plans[1].name, QStringLiteral("大"));
        QVERIFY(!catalog.plans[2].canPurchase);
        QCOMPARE(catalog.plans[2].restrictionMessage, QStringLiteral("限购"));
    }

    void paymentUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("pattern host") << "https://pay.example/x" << true;
        QTest::newRow("subdomain") << "https://a.b.PAY.example/x" << true;
        // Ends with the letters of an allowed host, so a suffix match must begin at a dot; the
        // next row rules out matching at the front.
        QTest::newRow("same letters, no dot") << "https://evilpay.example/x" << false;
        QTest::newRow("pattern as prefix") << "https://pay.example.evil.com/" << false;
        // Accepted although paymentOptions does not list it: the service's own host is allowed
        // too.
        QTest::newRow("service host") << "https://127.0.0.1/pay" << true;
        QTest::newRow("second entry") << "https://openapi.alipay.com/gateway.do" << true;
        // User information is refused even on an allowed host.
        QTest::newRow("user information") << "https://u@pay.example/x" << false;
        QTest::newRow("http") << "http://pay.example/x" << false;
        QTest::newRow("alipay scheme") << "alipays://platformapi/startapp" << false;
        // The alipay scheme is accepted in any letter case and without the host list; "alipays"
        // above is a different scheme and is refused.
        QTest::newRow("alipay app") << "ALIPAY://platformapi/startapp?x=1" << true;
        QTest::newRow("alipay with user information") << "alipay://u@x" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("unlisted") << "https://other.example/" << false;
    }

    void paymentUrl()
    {
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        HttpCommerceBackend backend(paymentOptions(m_server.baseUrl()));
        QCOMPARE(backend.paymentUrlAllowed(QUrl(url, QUrl::TolerantMode)), allowed);
    }

    void createOrder()
    {
        m_server.enqueue(Reply::json(200, j("{'code':0,'data':{'orderNo':'N1','amount':'9.9','status':'unpaid'}}")));
        // A successful reply without any order id, used by the second call below.
        m_server.enqueue(Reply::json(200, j("{'code':0,'data':{'amount':1}}")));
        HttpCommerceBackend backend(paymentOptions(m_server.baseUrl()));
        PurchaseRequest purchase;
        purchase.planId = QStringLiteral("plan-7");
        purchase.payType = 2;
        auto result = awaitResult<CommerceOrder>([&](auto cb) { backend.createCommerceOrder("tok", purchase, cb); });
        QVERIFY(result.ok);
        QCOMPARE(result.value.id, QStringLiteral("N1"));
        // The reply names no plan, so this value can come only from the request.
        QCOMPARE(result.value.planId, QStringLiteral("plan-7"));
        QCOMPARE(result.value.amountCents, qint64(990));
        QCOMPARE(result.value.status, CommerceOrderStatus::Pending);
        // Success without an id must become an error, since the later payment and confirmation
        // calls both need an order id.
        result = awaitResult<CommerceOrder>([&](auto cb) { backend.createCommerceOrder("tok", purchase, cb); });
        QCOMPARE(result.error.code, QStringLiteral("ORDER_MISSING_ID"));
        QCOMPARE(result.error.message, QStringLiteral("后台创建订单成功但未返回订单 ID"));
        const auto log = m_server.requests();
        QCOMPARE(log[0].method, QByteArray("POST"));
        QCOMPARE(log[0].path, kPrefix + "/translation-billing/recharge/submit-order");
        // The extra parentheses keep the preprocessor from splitting the braced object at its
        // commas into several macro arguments.
        QCOMPARE(requestBody(log[0]), (QJsonObject{{"id", "plan-7"}, {"payType", 2}}));
    }

    void intent_data()
    {
        // An empty code marks a row that must succeed; url is then the expected payment URL.
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("url");
        // The outer single quotes stand for JSON string quotes and are swapped in the "form alone"
        // row. The attribute quotes are already escaped, so they survive as \" inside that string.
        const QString form = QStringLiteral(
            "'<form action=\\\"https://openapi.alipay.com/gateway.do\\\" method=post><input name=a value=1></form>'");
        // Here data is a plain string instead of an object; it is taken as the URL once its blanks
        // are trimmed.
        QTest::newRow("bare string") << QByteArray("\" https://pay.example/q \"") << QString() << QString()
                                     << "https://pay.example/q";
        QTest::newRow("alipay only") << j("{'payUrl':'alipay://platformapi/startapp?x=1'}") << QString() << QString()
                                     << "alipay://platformapi/startapp?x=1";
        QTest::newRow("qrCode object") << j("{'qrCode':{'code_url':'https://qr.pay.example/1'}}") << QString()
                                       << QString() << "https://qr.pay.example/1";
        // A refused URL and a missing one give the same code and message, as the next two rows
        // show.
        QTest::newRow("http refused") << j("{'payUrl':'http://pay.example/q'}") << "PAYMENT_URL_REJECTED"
                                      << "后台未返回可用的支付宝支付信息" << QString();
        QTest::newRow("unlisted host refused") << j("{'url':'https://evilpay.example/q'}") << "PAYMENT_URL_REJECTED"
                                               << "后台未返回可用的支付宝支付信息" << QString();
        QTest::newRow("nothing") << j("{}") << "PAYMENT_URL_REJECTED" << "后台未返回可用的支付宝支付信息" << QString();
        // A bad form fails the whole intent; the backend must not drop it and go on with the
        // acceptable URL.
        QTest::newRow("form to an unlisted host, allowed URL")
            << j("{'payUrl':'https://pay.example/q','payForm':'<form action=https://evil.example/ method=post></form>'}")
            << "PAYMENT_FORM_REJECTED" << "支付表单未通过安全域名校验" << QString();
        // Same code as the row above but another message, because the target is refused for not
        // being HTTPS rather than for its host.
        QTest::newRow("form refused by the sanitiser")
            << j("{'payForm':'<form action=http://pay.example/ method=post></form>'}") << "PAYMENT_FORM_REJECTED"
            << "支付表单的 HTTPS 目标地址无效" << QString();
        // A form that passes is enough by itself, so the expected URL is empty.
        QTest::newRow("form alone") << QByteArray("{\"paymentForm\":" + form.toUtf8().replace('\'', '"') + "}")
                                    << QString() << QString() << QString();
    }

    void intent()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(QString, url);
        // The column is spliced in unparsed, which lets a row supply a string as well as an
        // object.
        m_server.enqueue(Reply::json(200, "{\"code\":0,\"data\":" + data + "}"));
        HttpCommerceBackend backend(paymentOptions(m_server.baseUrl()));
        const auto result =
            awaitResult<PaymentIntent>([&](auto cb) { backend.createPaymentIntent("tok", QStringLiteral("o-1"), 2, cb); });
        QCOMPARE(result.error.code, code);
        QCOMPARE(result.error.message, message);
        const auto log = m_server.requests();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].path, kPrefix + "/translation-billing/recharge/prepay");
        QCOMPARE(requestBody(log[0]), (QJsonObject{{"orderId", "o-1"}, {"payType", 2}}));
        // A refused intent must carry no data, so that a caller who overlooks the error finds
        // nothing to submit. The success checks below do not apply to it.
        if (!code.isEmpty()) {
            QVERIFY(result.value.paymentForm.isEmpty() && result.value.orderId.isEmpty());
            return;
        }
        QCOMPARE(result.value.orderId, QStringLiteral("o-1"));
        QCOMPARE(result.value.paymentUrl.toString(), url);
        // Picks out the "form alone" row by its key; the refused forms use payForm and have
        // returned above.
        if (data.contains("paymentForm")) {
            QVERIFY(result.value.paymentForm.startsWith(QStringLiteral("<form action=\"https://openapi.alipay.com")));
            QCOMPARE(result.value.paymentFormAction, QUrl(QStringLiteral("https://openapi.alipay.com/gateway.do")));
        }
    }

    void confirm()
    {
        HttpCommerceBackend backend(paymentOptions(m_server.baseUrl()));
        // The reply has a state but no id, so the order must take the id that was asked for.
        m_server.enqueue(Reply::json(200, j("{'code':0,'data':{'payStatus':'SUCCESS'}}")));
        auto result = awaitResult<CommerceOrder>([&](auto cb) { backend.confirmCommerceOrder("t", "a b&c", cb); });
        QVERIFY(result.ok);
        QCOMPARE(result.value.id, QStringLiteral("a b&c"));
        QCOMPARE(result.value.status, CommerceOrderStatus::Paid);
        // Unescaped, the & would end the orderId parameter and the server would look up "a b".
        // value(0) gives an empty entry when nothing was logged, so the comparison fails instead
        // of an index check.
        QCOMPARE(m_server.requests().value(0).path, kPrefix + "/pay/getPayResult?orderId=a%20b%26c&from=recharge");

        // Not found: the order list decides, by order number as well as id.
        const QByteArray list = j("{'code':0,'data':{'records':[{'id':'x1','orderNo':'N-1','status':'TRADE_SUCCESS'},"
                                  "{'id':'x2','orderNo':'N-2','status':'UNPAID'}]}}");
        // Counts callbacks: the two requests behind one confirmation must report a single result.
        int calls = 0;
        for (const char *id : {"N-1", "x1"}) {
            m_server.reset();
            m_server.enqueue(Reply::json(404, "{}"));
            m_server.enqueue(Reply::json(200, list));
            result = awaitResult<CommerceOrder>([&](auto cb) { backend.confirmCommerceOrder("t", id, cb); }, &calls);
            QCOMPARE(calls, 1);
            QVERIFY(result.ok);
            // Asking by "N-1" still returns the listed id, not the text that was asked for.
            QCOMPARE(result.value.id, QStringLiteral("x1"));
            QCOMPARE(result.value.status, CommerceOrderStatus::Paid);
            // Entry 1 is the second request. The fallback asks for one page of 100 orders.
            QCOMPARE(m_server.requests().value(1).path, kPrefix + "/translation-billing/recharge/orders?page=1&pageSize=100");
        }
        // An entry whose status denies payment is not reported paid.
        m_server.reset();
        m_server.enqueue(Reply::json(404, "{}"));
        m_server.enqueue(Reply::json(200, list));
        result = awaitResult<CommerceOrder>([&](auto cb) { backend.confirmCommerceOrder("t", "N-2", cb); });
        QVERIFY(result.ok);
        QCOMPARE(result.value.status, CommerceOrderStatus::Pending);
        m_server.reset();
        m_server.enqueue(Reply::json(404, "{}"));
        m_server.enqueue(Reply::json(200, list));
        // Matching is case-sensitive, so "n-1" does not find "N-1". A list that was read but lacks
        // the order gives ORDER_NOT_FOUND.
        result = awaitResult<CommerceOrder>([&](auto cb) { backend.confirmCommerceOrder("t", "n-1", cb); });
        QCOMPARE(result.error.code, QStringLiteral("ORDER_NOT_FOUND"));
        QCOMPARE(result.error.message, QStringLiteral("支付订单不存在"));
        m_server.reset();
        m_server.enqueue(Reply::json(404, "{}"));
        // When the list itself fails, its error is passed on as retryable; reporting the order as
        // missing would be wrong, since nothing was learned about it.
        m_server.enqueue(Reply::json(503, "{}"));
        result = awaitResult<CommerceOrder>([&](auto cb) { backend.confirmCommerceOrder("t", "N-1", cb); });
        QCOMPARE(result.error.code, QStringLiteral("HTTP_503"));
        QVERIFY(result.error.retryable);
        m_server.reset();
        // Of the failures tried here, the 404 leads to the list; a 500 is reported at once, which
        // the single request proves.
        m_server.enqueue(Reply::json(500, "{}"));
        result = awaitResult<CommerceOrder>([&](auto cb) { backend.confirmCommerceOrder("t", "N-1", cb); });
        QCOMPARE(result.error.code, QStringLiteral("HTTP_500"));
        QCOMPARE(m_server.requestCount(), 1);
    }

    void orderList()
    {
        // Mixes second counts, an ISO date and no date. The result is sorted newest first (2023,
        // 2022, 2020) with the undated order last, and the entry with a blank number and no id is
        // dropped.
        const QList<CommerceOrder> orders = readCommerceOrders(value(j(
            "{'page':{'list':[{'id':'old','createdAt':1600000000,'status':'closed'},{'orderNo':'','status':'paid'},"
            "{'id':'undated','status':'failed'},{'id':'new','createdAt':1700000000,'status':'not_paid'},"
            "{'id':'mid','createdAt':'2022-01-01T00:00:00Z','status':'待支付'}]}}")));
        QStringList ids;
        // Joins id and status number, so one comparison covers order, selection and state: 0 is
        // pending, 2 closed and 3 failed.
        for (const CommerceOrder &order : orders)
            ids.append(order.id + QLatin1Char(':') + QString::number(int(order.status)));
        // A listed order is what its state says; only the closed and failed
        // ones keep those states, none of them reads as paid.
        QCOMPARE(ids, (QStringList{"new:0", "mid:0", "old:2", "undated:3"}));
    }

private:
    // One server lives as long as the test object; tests build their backends from its base URL
    // after initTestCase has started it.
    LoopbackHttpsServer m_server{prefixedServerOptions()};
};

// Passes ownership of the test object to the caller, who sees it as a plain QObject.
std::unique_ptr<QObject> makeRechargeTest()
{
    return std::make_unique<RechargeTest>();
}

#include "tst_Recharge.moc"
