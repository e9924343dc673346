// Invoice endpoints: the application checks in their order, both not-found
// fallbacks, the encoded detail path, and the record reader.

#include "BillingTests.h"

#include "commerce/backend/CommerceBillingReaders.h"

#include <QJsonArray>

using namespace TelvoCommerce;
using Reply = LoopbackHttpsServer::Reply;

namespace {

// Stores the texts exactly as given, so blank and padded values reach the backend and its own
// trimming and checks are what gets tested.
InvoiceApplication application(const QString &email, int type, const QString &title, const QString &taxNo,
                               const QStringList &orders)
{
    InvoiceApplication a;
    a.email = email;
    a.invoiceType = type;
    a.title = title;
    a.taxNo = taxNo;
    for (const QString &id : orders)
        a.items.append(InvoiceApplicationItem{InvoiceOrderType::Recharge, id});
    return a;
}

} // namespace

// One local HTTPS server serves the whole class, while tests that need a backend create their own
// against its address. Replies are queued in advance and the request log is examined afterwards.
class InvoiceTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before all tests. If the server does not start, the failure here makes Qt Test
    // skip the rest, and the message gives the server's reason.
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
    }

    // Runs before each test and each data row, so request counts start at zero.
    void init() { m_server.reset(); }

    // Rows with two faults fix the order of the checks: email, then title, then tax number, then
    // the item list. Only the first fault found is reported.
    void checks_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("taxNo");
        QTest::addColumn<QStringList>("orders");
        QTest::addColumn<QString>("code");
        const QStringList one{QStringLiteral("o1")};
        QTest::newRow("no dot after @") << "a@bcn" << 0 << "t" << "" << one << "INVALID_INVOICE_EMAIL";
        QTest::newRow("space inside") << "a b@c.cn" << 0 << "t" << "" << one << "INVALID_INVOICE_EMAIL";
        QTest::newRow("nothing before @") << "@c.cn" << 0 << "t" << "" << one << "INVALID_INVOICE_EMAIL";
        QTest::newRow("email and title bad") << "x" << 0 << " " << "" << one << "INVALID_INVOICE_EMAIL";
        QTest::newRow("blank title") << "a@c.cn" << 0 << "  " << "" << one << "INVALID_INVOICE_TITLE";
        // The tax number and the item list are both wrong here, and the tax number has to win.
        QTest::newRow("company, blank tax no, no items") << "a@c.cn" << 1 << "t" << " " << QStringList()
                                                         << "INVALID_INVOICE_TAX_NO";
        QTest::newRow("no items") << "a@c.cn" << 0 << "t" << "" << QStringList() << "INVOICE_ITEMS_EMPTY";
        // The first id is valid, so this fails only if the check goes through the whole list.
        QTest::newRow("second item blank") << "a@c.cn" << 0 << "t" << "" << QStringList{"o1", " "}
                                           << "INVALID_INVOICE_ORDER";
    }

    void checks()
    {
        QFETCH(QString, email);
        QFETCH(int, type);
        QFETCH(QString, title);
        QFETCH(QString, taxNo);
        QFETCH(QStringList, orders);
        QFETCH(QString, code);
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        int calls = 0;
        // Stays true while submitInvoiceApplication is still running. Even a fault found without
        // any request must be reported after the call has returned, so that callers are not
        // re-entered from their own call.
        bool inside = true;
        const auto result = awaitResult<InvoiceRecord>([&](auto cb) {
            backend.submitInvoiceApplication("t", application(email, type, title, taxNo, orders),
                                             [&inside, cb](CommerceResult<InvoiceRecord> r) {
                                                 // A failed QVERIFY returns from this lambda only, so
                                                 // cb would not run and the outer test would get no
                                                 // result from it.
                                                 QVERIFY(!inside);
                                                 cb(std::move(r));
                                             });
            inside = false;
        }, &calls);
        QCOMPARE(calls, 1);
        QCOMPARE(result.error.code, code);
        QVERIFY(!result.error.retryable && !result.error.authenticationExpired);
        // Invalid applications are stopped before anything is sent.
        QCOMPARE(m_server.requestCount(), 0);
    }

    void submission()
    {
        // The not-found reply to the short path makes the backend repeat the request under the
        // longer one, which takes the second queued reply.
        m_server.enqueue(Reply::json(404, j("{'message':'Cannot POST'}")));
        m_server.enqueue(Reply::json(200, j("{'code':0,'data':{'id':'r1','status':'processing'}}")));
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        InvoiceApplication a = application(QStringLiteral("  me@corp.cn "), 0, QStringLiteral(" 某公司 "),
                                           QStringLiteral("TAX1"), {QStringLiteral(" o1 "), QStringLiteral("o2")});
        int calls = 0;
        const auto result =
            awaitResult<InvoiceRecord>([&](auto cb) { backend.submitInvoiceApplication("t", a, cb); }, &calls);
        // The caller gets one answer; the failed first attempt stays hidden.
        QCOMPARE(calls, 1);
        QVERIFY(result.ok);
        QCOMPARE(result.value.id, QStringLiteral("r1"));
        QCOMPARE(result.value.status, InvoiceRecordStatus::Processing);
        const auto log = m_server.requests();
        QCOMPARE(log.size(), 2);
        QCOMPARE(log[0].path, kPrefix + "/invoice/request");
        QCOMPARE(log[1].path, kPrefix + "/translation-billing/invoice/request");
        // Email, title and order ids arrive trimmed, and the tax number TAX1 is sent empty because
        // type 0 is a personal request. Both attempts must carry this same body.
        const QJsonObject expected{
            {"email", "me@corp.cn"}, {"invoiceType", "PERSONAL"}, {"title", "某公司"}, {"taxNo", ""}, {"remark", ""},
            {"items", QJsonArray{QJsonObject{{"orderType", "RECHARGE"}, {"orderId", "o1"}},
                                 QJsonObject{{"orderType", "RECHARGE"}, {"orderId", "o2"}}}}};
        QCOMPARE(requestBody(log[1]), expected);
        QCOMPARE(requestBody(log[0]), expected);
    }

    void detailPathAndFallbacks()
    {
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        int calls = 0;
        // No reply is queued, so both paths have to end as not found, and only then is the route
        // error reported.
        auto result = awaitResult<InvoiceRecord>(
            [&](auto cb) { backend.fetchInvoiceRecordDetail("t", QStringLiteral(" a/b c~é "), cb); }, &calls);
        QCOMPARE(calls, 1);
        QCOMPARE(result.error.code, QStringLiteral("INVOICE_ROUTE_NOT_FOUND"));
        QVERIFY(!result.error.retryable);
        const auto log = m_server.requests();
        QCOMPARE(log.size(), 2);
        // The outer spaces are trimmed before encoding. The slash becomes %2F so that the id stays
        // a single path segment, the inner space becomes %20, the tilde is left alone, and é is
        // written as its UTF-8 bytes C3 A9.
        QCOMPARE(log[0].path, kPrefix + "/invoice/my-requests/a%2Fb%20c~%C3%A9");
        QCOMPARE(log[1].path, kPrefix + "/translation-billing/invoice/my-requests/a%2Fb%20c~%C3%A9");

        m_server.reset();
        result = awaitResult<InvoiceRecord>([&](auto cb) { backend.fetchInvoiceRecordDetail("t", "  ", cb); });
        QCOMPARE(result.error.code, QStringLiteral("INVALID_INVOICE_REQUEST_ID"));
        QCOMPARE(m_server.requestCount(), 0);

        // Any other failure of the short path ends the operation.
        m_server.enqueue(Reply::json(500, "{}"));
        const auto list = awaitResult<QList<InvoiceRecord>>([&](auto cb) { backend.fetchInvoiceRecords("t", cb); });
        QCOMPARE(list.error.code, QStringLiteral("HTTP_500"));
        // A single request shows that a server error, unlike a 404, does not lead to the second
        // path.
        QCOMPARE(m_server.requestCount(), 1);

        m_server.reset();
        m_server.enqueue(Reply::json(404, "{}"));
        // The first order has only an id and an amount in text: 10.01 becomes 1001 cents, the
        // order number falls back to the id, and the name to a default. The second has no id and
        // is dropped.
        m_server.enqueue(Reply::json(200, j("{'code':0,'data':{'orders':[{'id':'o1','amount':'10.01'},{'name':'x'}]}}")));
        const auto available =
            awaitResult<InvoiceAvailableOrders>([&](auto cb) { backend.fetchInvoiceAvailableOrders("t", cb); });
        QVERIFY(available.ok);
        QCOMPARE(available.value.rechargeOrders.size(), 1);
        QCOMPARE(available.value.rechargeOrders[0].amountCents, qint64(1001));
        QCOMPARE(available.value.rechargeOrders[0].orderNo, QStringLiteral("o1"));
        QCOMPARE(available.value.rechargeOrders[0].displayName, QStringLiteral("点数充值"));
        // value(1) gives an empty entry if the second request is missing, so the comparison fails
        // without an out-of-range access.
        QCOMPARE(m_server.requests().value(1).path, kPrefix + "/translation-billing/invoice/available-orders");
    }

    // Each summary entry reads id:requestNo:status:type, with status and type as numbers.
    void records_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("summary");
        // Both spellings of cancelled give status 5 and the unknown word archived gives 0. A
        // missing request number falls back to the id, but not the reverse, hence the empty id
        // before R3. The entry with neither is dropped.
        QTest::newRow("cancelled spellings, type words")
            << j("{'records':[{'id':'1','status':'Cancelled','type':'company'},{'id':'2','state':'canceled',"
                 "'invoiceType':2},{'requestNo':'R3','status':'archived','invoiceType':'personal'},{'title':'no id'}]}")
            << "1:1:5:1,2:2:5:0,:R3:0:0";
        QTest::newRow("data.records") << j("{'data':{'records':[{'id':'9','status':'SENT','invoiceType':'COMPANY'}]}}")
                                      << "9:9:3:1";
        // The id may also arrive as invoiceRequestId, and a missing invoice type reads as 0.
        QTest::newRow("page.list") << j("{'page':{'list':[{'invoiceRequestId':'7','status':'rejected'}]}}")
                                   << "7:7:4:0";
        QTest::newRow("empty") << j("{'records':[]}") << "";
    }

    void records()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, summary);
        QStringList parts;
        for (const InvoiceRecord &r : readInvoiceRecords(value(reply)))
            parts.append(QStringLiteral("%1:%2:%3:%4").arg(r.id, r.requestNo).arg(int(r.status)).arg(r.invoiceType));
        QCOMPARE(parts.join(QLatin1Char(',')), summary);
    }

    void recordItems()
    {
        const InvoiceRecord r = readInvoiceRecord(value(j(
            "{'id':'1','items':[{'orderId':'o1','payTime':1700000000},{'name':'no id'}],"
            "'rechargeOrders':[{'orderId':'o1'}],'sentAt':'2024-05-01 08:00:00','rejectReason':'dup'}")));
        // Items are gathered from both lists without removing duplicates, so o1 appears twice,
        // while the entry without an order id is left out.
        QCOMPARE(r.items.size(), 2);
        QCOMPARE(r.items[0].orderId, QStringLiteral("o1"));
        QCOMPARE(r.items[1].orderId, QStringLiteral("o1"));
        // A numeric payment time is read as seconds since the epoch, whereas sentAt comes as date
        // text.
        QCOMPARE(r.items[0].paidAt.toSecsSinceEpoch(), 1700000000);
        QVERIFY(r.sentAt.isValid());
        QCOMPARE(r.rejectReason, QStringLiteral("dup"));
    }

private:
    LoopbackHttpsServer m_server{prefixedServerOptions()};
};

std::unique_ptr<QObject> makeInvoiceTest()
{
    return std::make_unique<InvoiceTest>();
}

#include "tst_Invoices.moc"
