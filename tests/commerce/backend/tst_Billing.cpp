// Billing estimate and settlement: the request id, the wire form of a usage
// (scene keys, counts, the three metadata keys and nothing else) and the
// reply readers.

#include "BillingTests.h"

#include "commerce/backend/CommerceBillingReaders.h"
#include "support/TestSupport.h"

#include <QJsonArray>

using namespace TelvoCommerce;
using Reply = LoopbackHttpsServer::Reply;

namespace {

// Builds a descriptor with the fixed operation id "op-1" and leaves customScene at its default; a
// test that needs another value for either sets it on the returned copy.
UsageDescriptor usage(BillingScene scene, qint64 units, const QVariantMap &metadata = {})
{
    UsageDescriptor u;
    u.operationId = QStringLiteral("op-1");
    u.scene = scene;
    u.units = units;
    u.metadata = metadata;
    return u;
}

} // namespace

// The slots are found and run by Qt Test through the meta-object, and a slot named with the suffix
// _data supplies the rows for the slot it is named after. Because the class with Q_OBJECT is
// defined in a .cpp, the moc output has to be included at the end of it.
class BillingTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the other slots. If the server cannot start, the failure here makes Qt Test
    // skip the remaining tests, and the error text is shown as the reason.
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
    }

    // Qt Test calls this before each test function and again before each data row, so the exact
    // request counts in bodies() and refusedLocally() don't include traffic from earlier ones.
    void init() { m_server.reset(); }

    // Pins both sides of the length limit: a trimmed key of 64 characters is used as it is, and
    // one of 65 is replaced by a digest.
    void requestId()
    {
        const QString key64(64, QLatin1Char('k'));
        // The padded input is 67 characters long but still comes back unhashed, so the length has
        // to be measured after trimming.
        QCOMPARE(settlementRequestId(QStringLiteral("  ") + key64 + QStringLiteral(" ")), key64);
        // 10 + 54 + 1 gives 65 UTF-16 units. The last character takes three bytes in UTF-8, so a
        // digest made over any other encoding would not match.
        const QString key65 = QStringLiteral("telvo-cad:") + QString(54, QLatin1Char('x')) + QStringLiteral("中");
        QCOMPARE(key65.size(), 65);
        // The expected digest is computed outside the C++ code, so the test does not simply repeat
        // the implementation.
        const TestSupport::ProcessResult python = TestSupport::runPython(
            QStringLiteral("import hashlib, sys\nprint('d-' + hashlib.sha256(sys.argv[1].encode('utf-8')).hexdigest()[:32])"),
            {key65});
        QCOMPARE(python.exitCode, 0);
        const QString expected = QString::fromUtf8(python.out).trimmed();
        // "d-" plus 32 hex digits is 34 characters; this also catches an empty or cut-off script
        // output before it is used as the expected value.
        QCOMPARE(expected.size(), 34);
        QCOMPARE(settlementRequestId(key65), expected);
        // Surrounding whitespace must not change the digest, otherwise the same key could settle
        // under two request ids.
        QCOMPARE(settlementRequestId(QStringLiteral(" ") + key65 + QStringLiteral("\t")), expected);
    }

    // Scenes are given as raw numbers so that a row can hold one outside the known set. The
    // expected strings keep their members in alphabetical order, because bodies() compares bytes.
    void bodies_data()
    {
        QTest::addColumn<int>("scene");
        QTest::addColumn<QString>("customScene");
        QTest::addColumn<QVariantMap>("metadata");
        QTest::addColumn<QByteArray>("estimate");
        QTest::addColumn<QByteArray>("settlement");
        const QVariantMap none;
        QTest::newRow("cad") << 0 << "" << none << j("{'pageCount':7,'scene':'cad'}")
                             << j("{'pageCount':7,'requestId':'key','scene':'cad'}");
        QTest::newRow("excel adds a4PageCount") << 2 << "" << none << j("{'a4PageCount':7,'pageCount':7,'scene':'excel'}")
                                                << j("{'a4PageCount':7,'pageCount':7,'requestId':'key','scene':'excel'}");
        QTest::newRow("document") << 1 << "" << none << j("{'pageCount':7,'scene':'document'}")
                                  << j("{'pageCount':7,'requestId':'key','scene':'document'}");
        QTest::newRow("pdf") << 4 << "" << none << j("{'pageCount':7,'scene':'pdf'}")
                             << j("{'pageCount':7,'requestId':'key','scene':'pdf'}");
        QTest::newRow("custom trimmed") << 3 << "  drawing-set " << none << j("{'pageCount':7,'scene':'drawing-set'}")
                                        << j("{'pageCount':7,'requestId':'key','scene':'drawing-set'}");
        // A custom name that is blank after trimming falls back to the literal 'custom', as does
        // the unknown scene number 9 in the next row.
        QTest::newRow("custom blank") << 3 << " " << none << j("{'pageCount':7,'scene':'custom'}")
                                      << j("{'pageCount':7,'requestId':'key','scene':'custom'}");
        QTest::newRow("unknown scene") << 9 << "" << none << j("{'pageCount':7,'scene':'custom'}")
                                       << j("{'pageCount':7,'requestId':'key','scene':'custom'}");
        // The text "1200" goes out as the number 1200 in both requests. The usage summary goes
        // only into the settlement, and the empty billingGroup is left out altogether.
        QTest::newRow("characters as text, other metadata stays home")
            << 0 << ""
            << QVariantMap{{"billableCharacters", "1200"}, {"fileName", "secret.dwg"}, {"userId", "u"},
                           {"aiUsageSummary", QVariantMap{{"tokens", 42}}}, {"billingGroup", QVariantMap()}}
            << j("{'characterCount':1200,'pageCount':7,'scene':'cad'}")
            << j("{'aiUsageSummary':{'tokens':42},'characterCount':1200,'pageCount':7,'requestId':'key','scene':'cad'}");
        // A character count is sent only when it is above zero; here and in the next two rows 0,
        // -5 and unreadable text drop the member without failing the request.
        QTest::newRow("characters 0") << 0 << "" << QVariantMap{{"billableCharacters", 0}}
                                      << j("{'pageCount':7,'scene':'cad'}")
                                      << j("{'pageCount':7,'requestId':'key','scene':'cad'}");
        QTest::newRow("characters -5, group kept")
            << 0 << "" << QVariantMap{{"billableCharacters", -5}, {"billingGroup", QVariantMap{{"id", "g"}}}}
            << j("{'pageCount':7,'scene':'cad'}")
            << j("{'billingGroup':{'id':'g'},'pageCount':7,'requestId':'key','scene':'cad'}");
        QTest::newRow("characters not a number") << 0 << "" << QVariantMap{{"billableCharacters", "many"}}
                                                 << j("{'pageCount':7,'scene':'cad'}")
                                                 << j("{'pageCount':7,'requestId':'key','scene':'cad'}");
    }

    // Over the wire: exactly these members and no other.
    void bodies()
    {
        QFETCH(int, scene);
        QFETCH(QString, customScene);
        QFETCH(QVariantMap, metadata);
        QFETCH(QByteArray, estimate);
        QFETCH(QByteArray, settlement);
        UsageDescriptor u = usage(BillingScene(scene), 7, metadata);
        u.customScene = customScene;
        m_server.setHandler([](const LoopbackHttpsServer::Request &) { return Reply::json(200, "{\"code\":0}"); });
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        QVERIFY(awaitResult<BillingEstimate>([&](auto cb) { backend.estimateBilling("t", u, cb); }).ok);
        // The padded key must arrive as 'key' in requestId. Each call is awaited before the next,
        // which fixes the estimate as log[0] and the settlement as log[1].
        QVERIFY(awaitResult<BillingSettlement>([&](auto cb) { backend.settleBilling("t", u, " key ", cb); }).ok);
        const auto log = m_server.requests();
        QCOMPARE(log.size(), 2);
        QCOMPARE(log[0].path, kPrefix + "/translation-billing/estimate");
        QCOMPARE(log[1].path, kPrefix + "/translation-billing/consume");
        QCOMPARE(compactJson(requestBody(log[0])), estimate);
        QCOMPARE(compactJson(requestBody(log[1])), settlement);
    }

    void estimateReply_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("expected"); // units,power,balance,after,known,afford,reason
        // The thousands separator is accepted, 12.5 rounds to 13, and 10 - 13 leaves -3. With no
        // verdict in the reply, that shortfall sets afford to 0 and supplies the default reason.
        QTest::newRow("short of points") << j("{'pageCount':'1,250','deductPower':12.5,'balance':10}")
                                         << "1250,13,10,-3,1,0,余额不足";
        // An explicit canAfford wins over the arithmetic, even though the balance after is -5.
        // Units are absent, so they fall back to the 7 passed in by estimateReply().
        QTest::newRow("service allows") << j("{'canAfford':true,'balance':0,'deductedPower':5}") << "7,5,0,-5,1,1,";
        QTest::newRow("nested power") << j("{'detail':{'deductedPower':4}}") << "7,4,0,0,0,1,";
        // With nothing to read, power falls back to the units, and an unknown balance counts as
        // affordable.
        QTest::newRow("empty") << j("{}") << "7,7,0,0,0,1,";
        QTest::newRow("array") << j("[1,2]") << "7,7,0,0,0,1,";
        QTest::newRow("unreadable balance") << j("{'balance':'lots','allowed':false,'message':'冻结'}")
                                            << "7,7,0,0,0,0,冻结";
        // 2.5 becomes 3 and -2.5 becomes -3, so the balance after is 100 - (-3) = 103.
        QTest::newRow("half away from zero") << j("{'units':2.5,'estimatedAmount':-2.5,'currentPower':'100'}")
                                             << "3,-3,100,103,1,1,";
    }

    void estimateReply()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, expected);
        const BillingEstimate e = readBillingEstimate(value(reply), 7);
        // Joining the fields into one string lets a single comparison cover them all and shows the
        // whole estimate when a row fails.
        QCOMPARE(QStringLiteral("%1,%2,%3,%4,%5,%6,%7")
                     .arg(e.units)
                     .arg(e.estimatedPower)
                     .arg(e.currentBalance)
                     .arg(e.balanceAfter)
                     .arg(int(e.balanceKnown))
                     .arg(int(e.canAfford))
                     .arg(e.reason),
                 expected);
    }

    void settlementReply()
    {
        BillingSettlement s = readBillingSettlement(value(j("{}")), 7, QStringLiteral(" k "));
        QCOMPARE(s, (BillingSettlement{1, QStringLiteral("k"), 7, 0, false, QString()}));
        // A remaining balance of 0 that is present sets the flag, unlike the missing one above,
        // which also reads as 0. The charge is accepted as text and the numeric record id becomes
        // text.
        s = readBillingSettlement(value(j("{'remainingPower':0,'chargedAmount':'3','recordId':88}")), 7, "k");
        QCOMPARE(s, (BillingSettlement{1, QStringLiteral("k"), 3, 0, true, QStringLiteral("88")}));
        s = readBillingSettlement(value(j("null")), 2, "k");
        QCOMPARE(s.chargedPower, 2);
        QVERIFY(!s.hasRemainingBalance);
    }

    void refusedLocally()
    {
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        // Shared by the four refused operations and compared with 1 after each, so awaitResult has
        // to restart the count every time. The check is that a refusal still reports back exactly
        // once.
        int calls = 0;
        const auto estimate =
            awaitResult<BillingEstimate>([&](auto cb) { backend.estimateBilling("t", usage(BillingScene::Cad, -1), cb); },
                                         &calls);
        QCOMPARE(calls, 1);
        QCOMPARE(estimate.error, (CommerceError{"INVALID_BILLING_UNITS", "计费单位不能小于 0", false, false}));
        UsageDescriptor blankOperation = usage(BillingScene::Cad, 1);
        blankOperation.operationId = QStringLiteral("  ");
        // Settlement is stricter than the estimate: zero units are refused here, as are an
        // operation id or a key that is only whitespace. All three share one error, and the value
        // stays default constructed.
        for (const auto &[u, key] : {std::pair{usage(BillingScene::Cad, 0), QStringLiteral("k")},
                                     std::pair{blankOperation, QStringLiteral("k")},
                                     std::pair{usage(BillingScene::Cad, 1), QStringLiteral("   ")}}) {
            const auto settled =
                awaitResult<BillingSettlement>([&](auto cb) { backend.settleBilling("t", u, key, cb); }, &calls);
            QCOMPARE(calls, 1);
            QCOMPARE(settled.error.code, QStringLiteral("INVALID_BILLING_SETTLEMENT"));
            QCOMPARE(settled.error.message, QStringLiteral("结算操作号、计费单位和幂等键不能为空"));
            QCOMPARE(settled.value, BillingSettlement());
        }
        // Proves that none of the four refusals sent a request; it has to stay ahead of the calls
        // below, which do reach the server.
        QCOMPARE(m_server.requestCount(), 0);
        // Zero units are estimated by the service like any other.
        m_server.enqueue(Reply::json(200, "{\"code\":0,\"data\":{}}"));
        QVERIFY(awaitResult<BillingEstimate>([&](auto cb) { backend.estimateBilling("t", usage(BillingScene::Cad, 0), cb); })
                    .ok);
        // Transport failures pass through with their flags.
        m_server.enqueue(Reply::json(401, "{\"message\":\"jwt expired\"}"));
        const auto expired = awaitResult<BillingSettlement>(
            [&](auto cb) { backend.settleBilling("t", usage(BillingScene::Cad, 1), "k", cb); });
        QCOMPARE(expired.error.code, QStringLiteral("HTTP_401"));
        QVERIFY(expired.error.authenticationExpired);
        QCOMPARE(expired.value, BillingSettlement());
    }

private:
    // One server serves all tests; its base URL is read inside the tests, after initTestCase() has
    // started it.
    LoopbackHttpsServer m_server{prefixedServerOptions()};
};

// The only way to obtain the test object from outside, since the class is not declared in a
// header; the caller owns the result.
std::unique_ptr<QObject> makeBillingTest()
{
    return std::make_unique<BillingTest>();
}

#include "tst_Billing.moc"
