// commercetool call for the lease, recharge, invoice and billing operations,
// and sanitize-form, run as a process against scripted replies.

#include "BillingTests.h"

#include "support/TestSupport.h"

using Reply = LoopbackHttpsServer::Reply;

namespace {

// The child gets this through TEST_COMMERCE_TOKEN, while its command line carries just the
// variable's name. leaseIsRedacted searches both output streams for this exact text, so it has to
// stay unlike ordinary output.
const QByteArray kBillingToken = QByteArrayLiteral("tok-billing-789");
// The scripted lease reply hands out this key. Its length matters as well as its text, since the
// tool reports the byte count in place of the key.
const QByteArray kLeasedKey = QByteArrayLiteral("sk-leased-secret-456");

// Puts the global options before args, so a caller passes just the command and its own options.
// The base URL, key variable and CA file are fixed here, and input is handed to the process for
// commands such as sanitize-form that take their data that way.
TestSupport::ProcessResult runBillingTool(const QUrl &base, const QStringList &args, const QByteArray &input = {})
{
    const QStringList full{QStringLiteral("--base-url"), base.toString(), QStringLiteral("--app-key-env"),
                           QStringLiteral("TEST_COMMERCE_KEY"), QStringLiteral("--ca-file"),
                           LoopbackHttpsServer::caCertificateFile()};
    const QStringList environment{QStringLiteral("ZVK_COMMERCE_BASE_URL"), QStringLiteral("ZVK_COMMERCE_CA_FILE"),
                                  QStringLiteral("ZVK_COMMERCE_APP_KEY"), QStringLiteral("ZVK_COMMERCE_PAYMENT_HOSTS"),
                                  QStringLiteral("TEST_COMMERCE_KEY=") + kAppKey,
                                  QStringLiteral("TEST_COMMERCE_TOKEN=") + QString::fromLatin1(kBillingToken)};
    return TestSupport::run(TestSupport::binDir() + QStringLiteral("/commercetool"), full + args, input, 60000,
                            environment);
}

// Adds the token option behind the caller's arguments, so args starts with the operation name and
// must not name a token variable itself. sanitize-form is run without this wrapper, as it is a
// command of its own and not an operation of call.
QStringList call(const QStringList &args)
{
    return QStringList{QStringLiteral("call")} + args
        + QStringList{QStringLiteral("--token-env"), QStringLiteral("TEST_COMMERCE_TOKEN")};
}

// The JSON line holding "ok".
QJsonObject resultLine(const QByteArray &out)
{
    // A blank or non-JSON line parses to a null document, whose object is empty, so it is passed
    // over like a JSON line without "ok". If no line matches, the caller gets an empty object and
    // its comparisons fail on missing members instead of crashing.
    for (const QByteArray &line : out.split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.contains(QStringLiteral("ok")))
            return object;
    }
    return {};
}

} // namespace

class BillingToolTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A failed QVERIFY2 in initTestCase makes Qt Test skip the test functions, so a server
        // that did not start shows up as one error with its reason.
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
    }

    // Qt Test calls this before each test function. The tests read requests().value(0) and
    // requestCount(), which relies on the shared server starting without the previous test's log
    // and replies.
    void init() { m_server.reset(); }

    void leaseIsRedacted()
    {
        m_server.enqueue(Reply::json(200, "{\"code\":0,\"data\":{\"apiKey\":\"" + kLeasedKey
                                              + "\",\"baseUrl\":\"https://llm.example.com\",\"model\":\"m\"}}"));
        const TestSupport::ProcessResult run = runBillingTool(m_server.baseUrl(), call({QStringLiteral("lease")}));
        QCOMPARE(run.exitCode, 0);
        // The value object is taken from the "ok" line, so other lines printed around it do not
        // matter here.
        const QJsonObject value = resultLine(run.out).value(QStringLiteral("value")).toObject();
        QCOMPARE(value.value(QStringLiteral("apiKey")).toString(), QStringLiteral("[redacted]"));
        // "sk-leased-secret-456" is 20 bytes, so 20 is expected. The count comes from the key's
        // constant, which lets the key change without touching this line.
        QCOMPARE(value.value(QStringLiteral("apiKeyBytes")).toInt(), kLeasedKey.size());
        // The URL is not in the reply: the tool derives it by appending /chat/completions to the
        // baseUrl it was given.
        QCOMPARE(value.value(QStringLiteral("chatCompletionsUrl")).toString(),
                 QStringLiteral("https://llm.example.com/chat/completions"));
        // Checks the raw bytes of both streams, not the parsed value, so a key printed in another
        // member, another line or an error text is found too.
        QVERIFY(!run.out.contains(kLeasedKey) && !run.err.contains(kLeasedKey));
        QVERIFY(!run.out.contains(kBillingToken) && !run.err.contains(kBillingToken));
        QCOMPARE(m_server.requests().value(0).header("Authorization"), "Bearer " + kBillingToken);
    }

    void intentUsesPaymentHosts()
    {
        // The same reply serves both runs, so the differing outcome comes from the options and not
        // from the service.
        const QByteArray reply = j("{'code':0,'data':{'payUrl':'https://qr.pay.example/1'}}");
        m_server.enqueue(Reply::json(200, reply));
        TestSupport::ProcessResult run =
            runBillingTool(m_server.baseUrl(), call({"intent", "--order", "o-1", "--pay-type", "2"}));
        // The service answered with success here. The failure arises afterwards, when the host
        // qr.pay.example is not among the accepted payment hosts.
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(resultLine(run.out).value(QStringLiteral("code")).toString(), QStringLiteral("PAYMENT_URL_REJECTED"));
        m_server.enqueue(Reply::json(200, reply));
        // The entry .PAY.example accepts qr.pay.example: the leading dot covers hosts below that
        // domain and letter case is ignored. The first entry, x.example, does not match, so the
        // whole list has to be looked through.
        run = runBillingTool(m_server.baseUrl(), call({"intent", "--order", "o-1", "--payment-hosts", "x.example,.PAY.example"}));
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(resultLine(run.out).value(QStringLiteral("value")).toObject().value(QStringLiteral("paymentUrl")),
                 QJsonValue(QStringLiteral("https://qr.pay.example/1")));
        // Index 0 is the request of the rejected run, which shows that it was sent before the URL
        // was judged. The option text "2" must arrive as the number 2.
        QCOMPARE(requestBody(m_server.requests().value(0)), (QJsonObject{{"orderId", "o-1"}, {"payType", 2}}));
    }

    void invoiceSubmitKeepsOrderOfOrders()
    {
        // The service reports the status as a word, and the printed value holds a number:
        // PROCESSING becomes 1.
        m_server.enqueue(Reply::json(200, j("{'code':0,'data':{'id':'r1','status':'PROCESSING'}}")));
        // The orders are given as o2, then o1, so that sorting them by id would change the result
        // and fail the comparison of the items.
        const TestSupport::ProcessResult run = runBillingTool(
            m_server.baseUrl(), call({"invoice-submit", "--email", "a@b.cn", "--title", "T", "--company", "--tax-no",
                                      "91X", "--order", "o2", "--order", "o1"}));
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(resultLine(run.out).value(QStringLiteral("value")).toObject().value(QStringLiteral("status")).toInt(),
                 1);
        const QJsonObject body = requestBody(m_server.requests().value(0));
        QCOMPARE(body.value(QStringLiteral("invoiceType")).toString(), QStringLiteral("COMPANY"));
        // No order type is given on the command line, yet both items carry RECHARGE. Array
        // elements keep their order in JSON text, so comparing the compact form also checks the
        // sequence.
        QCOMPARE(compactJson(body.value(QStringLiteral("items"))),
                 j("[{'orderId':'o2','orderType':'RECHARGE'},{'orderId':'o1','orderType':'RECHARGE'}]"));
    }

    void estimateAndSettle()
    {
        m_server.enqueue(Reply::json(200, j("{'code':0,'data':{'deductPower':9,'balance':4}}")));
        TestSupport::ProcessResult run =
            runBillingTool(m_server.baseUrl(), call({"estimate", "--scene", "excel", "--units", "3", "--chars", "900"}));
        QCOMPARE(run.exitCode, 0);
        const QJsonObject estimate = resultLine(run.out).value(QStringLiteral("value")).toObject();
        // The balance after the charge is 4 - 9 = -5. It is printed as a negative number and not
        // cut off at 0, and the run still exits 0, because an unaffordable estimate is a valid
        // answer.
        QCOMPARE(estimate.value(QStringLiteral("balanceAfter")).toInt(), -5);
        QCOMPARE(estimate.value(QStringLiteral("canAfford")).toBool(), false);
        // The 3 units are sent twice, as a4PageCount and as pageCount. QJsonObject keeps its keys
        // sorted, so the expected text must list them alphabetically.
        QCOMPARE(compactJson(requestBody(m_server.requests().value(0))),
                 j("{'a4PageCount':3,'characterCount':900,'pageCount':3,'scene':'excel'}"));
        // No reply is queued for this run. Zero units pass the option parsing and fail as an
        // operation, hence exit 1 and a result line with a code.
        run = runBillingTool(m_server.baseUrl(), call({"settle", "--operation", "op", "--key", "k", "--scene", "cad",
                                                "--units", "0"}));
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(resultLine(run.out).value(QStringLiteral("code")).toString(),
                 QStringLiteral("INVALID_BILLING_SETTLEMENT"));
        // An unknown scene is a usage error and exits 2, unlike the settlement above, whose scene
        // cad was accepted.
        run = runBillingTool(m_server.baseUrl(), call({"estimate", "--scene", "cat", "--units", "3"}));
        QCOMPARE(run.exitCode, 2);
    }

    void sanitizeForm()
    {
        // The form is passed as process input. Its attributes are unquoted and the field has no
        // type, to show below that the output is rebuilt and not copied.
        TestSupport::ProcessResult run = runBillingTool(
            m_server.baseUrl(), {QStringLiteral("sanitize-form")},
            QByteArray("<form action=\"https://pay.example/g\" method=post><input name=a value=1></form>"));
        QCOMPARE(run.exitCode, 0);
        // The complete trimmed output has to be a single JSON object, so resultLine is not used.
        QJsonObject line = QJsonDocument::fromJson(run.out.trimmed()).object();
        QCOMPARE(line.value(QStringLiteral("action")).toString(), QStringLiteral("https://pay.example/g"));
        // The field name=a value=1 comes back quoted and as a hidden input.
        QVERIFY(line.value(QStringLiteral("html")).toString().contains(
            QStringLiteral("<input type=\"hidden\" name=\"a\" value=\"1\">")));
        // A form with an http action is refused as a whole: exit 1, an error text and no html to
        // show.
        run = runBillingTool(m_server.baseUrl(), {QStringLiteral("sanitize-form")}, QByteArray("<form action=http://x/>"));
        QCOMPARE(run.exitCode, 1);
        line = QJsonDocument::fromJson(run.out.trimmed()).object();
        QCOMPARE(line.value(QStringLiteral("error")).toString(), QStringLiteral("支付表单的 HTTPS 目标地址无效"));
        QCOMPARE(line.value(QStringLiteral("html")).toString(), QString());
        // Covers both runs above: the command works on its input alone although a base URL was
        // passed.
        QCOMPARE(m_server.requestCount(), 0);
    }

private:
    // One server serves the whole class. It is started in initTestCase and reset between tests,
    // not rebuilt.
    LoopbackHttpsServer m_server{prefixedServerOptions()};
};

// The class is defined in this source file, so other code can create the test just through this
// function and sees it as a plain QObject.
std::unique_ptr<QObject> makeBillingToolTest()
{
    return std::make_unique<BillingToolTest>();
}

#include "tst_BillingTool.moc"
