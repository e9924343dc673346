// The credential lease: URL normalisation, the budget policy's clamps, the
// expiry default, and that no failed result carries key bytes.

#include "BillingTests.h"

#include "commerce/backend/CommerceBillingReaders.h"

#include <QTimeZone>

#include <limits>

using namespace TelvoCommerce;
using Reply = LoopbackHttpsServer::Reply;

namespace {

// Runs the lease and policy readers on small JSON texts and the HTTP backend on canned replies,
// comparing what comes out with expected values. The table tests parse a row's JSON and call
// readCredentialLease or readAiBudgetPolicy directly, without a network. The two acquire tests
// queue a reply on a loopback HTTPS server, make the call through HttpCommerceBackend and look at
// the result handed to the callback. That server is the one piece of shared state: it starts once
// before the tests and is reset ahead of each of them, so replies have to be queued inside the
// test that uses them.
QJsonObject object(const QByteArray &json)
{
    // Text that does not parse gives an empty object and no error, so a mistyped row behaves like
    // "{}" and reads back the defaults.
    return QJsonDocument::fromJson(json).object();
}

// Lets one table with a double column cover fields of different types: a bool becomes 0 or 1, and
// the wide counters are cast. The dotted names are labels matched here, not paths looked up by
// reflection, so a row for another field needs a branch of its own first.
double policyField(const AiBudgetPolicy &p, const QString &name)
{
    if (name == QLatin1String("utf8BytesPerToken"))
        return p.utf8BytesPerToken;
    if (name == QLatin1String("safetyFactor"))
        return p.safetyFactor;
    // The mode is compared as its number: the rows expect 2 for "enforce", 1 for "shadow" and 0
    // for other text, so reordering those values breaks them.
    if (name == QLatin1String("enforcementMode"))
        return p.enforcementMode;
    if (name == QLatin1String("enabled"))
        return p.enabled;
    if (name == QLatin1String("retryEnabled"))
        return p.retryEnabled;
    if (name == QLatin1String("detailedTokenUsageReporting"))
        return p.detailedTokenUsageReporting;
    if (name == QLatin1String("cad.smallRetryRatio"))
        return p.cad.smallRetryRatio;
    if (name == QLatin1String("cad.largeRetryRatio"))
        return p.cad.largeRetryRatio;
    if (name == QLatin1String("cad.mediumThreshold"))
        return double(p.cad.mediumThreshold);
    if (name == QLatin1String("cad.estimatedTokensPerBillingUnit"))
        return double(p.cad.estimatedTokensPerBillingUnit);
    if (name == QLatin1String("cad.maxRetryRequestsPerFile"))
        return p.cad.maxRetryRequestsPerFile;
    if (name == QLatin1String("cad.maxRetryTokensPerFile"))
        return double(p.cad.maxRetryTokensPerFile);
    if (name == QLatin1String("word.mediumThreshold"))
        return double(p.word.mediumThreshold);
    if (name == QLatin1String("pdf.smallRetryRatio"))
        return p.pdf.smallRetryRatio;
    // Aborts the whole test program rather than failing one row, so a misspelt field name cannot
    // pass as some default value. It does not return, which is why no value follows it.
    qFatal("unknown policy field");
}

} // namespace

// Qt Test pairs each slot with the slot of the same name plus "_data" and runs it once per row.
// Q_OBJECT in a source file is what makes the moc include at the end necessary.
class LeaseTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A failed check here makes Qt Test skip every test function, so a server that cannot start is
    // reported once, with its own error text.
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
    }

    // Qt Test calls this before each data row as well as each plain test. acquireOverTheWire
    // relies on it, since it expects exactly one request in the log.
    void init() { m_server.reset(); }

    void chatCompletionsUrl_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("url");
        const QString bare = QStringLiteral("https://llm.example.com/chat/completions");
        QTest::newRow("bare host") << j("{'chatCompletionsUrl':'https://llm.example.com'}") << bare;
        QTest::newRow("bare host, slash") << j("{'chatCompletionsUrl':'https://llm.example.com/'}") << bare;
        QTest::newRow("bare host, slashes") << j("{'chatCompletionsUrl':'https://llm.example.com///'}")
                                            << bare;
        QTest::newRow("/v1") << j("{'chatCompletionsUrl':'https://llm.example.com/v1'}")
                             << "https://llm.example.com/v1/chat/completions";
        QTest::newRow("/v1/") << j("{'chatCompletionsUrl':'https://llm.example.com/api/v1/'}")
                              << "https://llm.example.com/api/v1/chat/completions";
        // The /v1 test is case-sensitive, so this path counts as complete and gets no suffix.
        QTest::newRow("/V1 is a path like any other") << j("{'chatCompletionsUrl':'https://h.example/V1'}")
                                                      << "https://h.example/V1";
        QTest::newRow("full path kept") << j("{'chatCompletionsUrl':'https://h.example/x/chat/completions//'}")
                                        << "https://h.example/x/chat/completions";
        // A value of spaces counts as absent. With both fallbacks present, baseURL is taken before
        // baseUrl.
        QTest::newRow("blank lets baseURL decide")
            << j("{'chatCompletionsUrl':'  ','baseURL':'https://b.example/v1','baseUrl':'https://c.example'}")
            << "https://b.example/v1/chat/completions";
        QTest::newRow("baseUrl last") << j("{'baseUrl':'https://c.example:8443'}")
                                      << "https://c.example:8443/chat/completions";
        // With no address at all the URL stays empty; the suffix must not be appended to nothing.
        QTest::newRow("nothing") << QByteArray("{}") << QString();
    }

    void chatCompletionsUrl()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, url);
        const DeepSeekCredentialLease lease = readCredentialLease(object(reply), QDateTime::currentDateTimeUtc());
        QCOMPARE(lease.chatCompletionsUrl.toString(), url);
        // Asks the QUrl itself, so the "nothing" row needs a really empty URL and not just one
        // that prints as an empty string.
        QCOMPARE(lease.chatCompletionsUrl.isEmpty(), url.isEmpty());
    }

    // Out-of-range input is handled in two ways, depending on the field: some values are held at
    // the nearest limit (40 bytes per token gives 16), others are dropped for the default (a
    // safety factor of 3.01 gives 1.15, not 3). Each row sets one member and reads one field.
    void policy_data()
    {
        QTest::addColumn<QByteArray>("policy");
        QTest::addColumn<QString>("field");
        QTest::addColumn<double>("value");
        // Below the lower limit the default 3 is used, not the limit itself, while a fraction
        // inside the range goes to a whole number, as 1.5 does to 2.
        QTest::newRow("bytes/token 0.9 -> 3") << j("{'utf8BytesPerToken':0.9}") << "utf8BytesPerToken" << 3.0;
        QTest::newRow("bytes/token 1.5 -> 2") << j("{'utf8BytesPerToken':1.5}") << "utf8BytesPerToken" << 2.0;
        QTest::newRow("bytes/token 40 -> 16") << j("{'utf8BytesPerToken':40}") << "utf8BytesPerToken" << 16.0;
        QTest::newRow("bytes/token text 4") << j("{'utf8BytesPerToken':'4'}") << "utf8BytesPerToken" << 4.0;
        // 1e300 does not fit an integer, and converting such a double is undefined in C++, so the
        // bound has to be applied before the conversion.
        QTest::newRow("bytes/token 1e300") << j("{'utf8BytesPerToken':1e300}") << "utf8BytesPerToken" << 16.0;
        QTest::newRow("bytes/token missing") << QByteArray("{}") << "utf8BytesPerToken" << 3.0;
        QTest::newRow("safety 3 kept") << j("{'safetyFactor':3}") << "safetyFactor" << 3.0;
        QTest::newRow("safety 3.01") << j("{'safetyFactor':3.01}") << "safetyFactor" << 1.15;
        QTest::newRow("safety 0.5") << j("{'safetyFactor':0.5}") << "safetyFactor" << 1.15;
        QTest::newRow("nested member not read") << j("{'inner':{'safetyFactor':2}}") << "safetyFactor"
                                                << 1.15;
        QTest::newRow("mode ENFORCE with spaces") << j("{'enforcementMode':'  ENFORCE '}")
                                                  << "enforcementMode" << 2.0;
        QTest::newRow("mode shadow") << j("{'enforcementMode':'Shadow'}") << "enforcementMode" << 1.0;
        QTest::newRow("mode other") << j("{'enforcementMode':'strict'}") << "enforcementMode" << 0.0;
        QTest::newRow("enabled yes") << j("{'enabled':'yes'}") << "enabled" << 1.0;
        QTest::newRow("enabled 1") << j("{'enabled':1}") << "enabled" << 1.0;
        QTest::newRow("enabled true") << j("{'enabled':true}") << "enabled" << 1.0;
        // An unknown word leaves the field's own default standing: off for enabled, but on for
        // retryEnabled in the next row.
        QTest::newRow("enabled unknown word") << j("{'enabled':'maybe'}") << "enabled" << 0.0;
        QTest::newRow("retry unknown word") << j("{'retryEnabled':'maybe'}") << "retryEnabled" << 1.0;
        QTest::newRow("retry no") << j("{'retryEnabled':'no'}") << "retryEnabled" << 0.0;
        // Ratios outside 0 to 1 fall back to the field's own default, 0.1 for small and 0.05 for
        // large. Zero is a real setting and must not be mistaken for a missing one.
        QTest::newRow("ratio 1.5") << j("{'scenes':{'cad':{'smallRetryRatio':1.5}}}") << "cad.smallRetryRatio"
                                   << 0.1;
        QTest::newRow("ratio -0.1") << j("{'scenes':{'cad':{'largeRetryRatio':-0.1}}}")
                                    << "cad.largeRetryRatio" << 0.05;
        QTest::newRow("ratio 0") << j("{'scenes':{'cad':{'smallRetryRatio':0}}}") << "cad.smallRetryRatio"
                                 << 0.0;
        QTest::newRow("threshold -1") << j("{'scenes':{'cad':{'mediumThreshold':-1}}}")
                                      << "cad.mediumThreshold" << 20000.0;
        QTest::newRow("threshold 0") << j("{'scenes':{'cad':{'mediumThreshold':0}}}") << "cad.mediumThreshold"
                                     << 0.0;
        QTest::newRow("tokens 2.5 -> 3") << j("{'scenes':{'cad':{'estimatedTokensPerBillingUnit':2.5}}}")
                                         << "cad.estimatedTokensPerBillingUnit" << 3.0;
        // 1e12 is beyond a 32-bit int, so the result is held at 2147483647 instead of wrapping.
        QTest::newRow("requests 1e12") << j("{'scenes':{'cad':{'maxRetryRequestsPerFile':1e12}}}")
                                       << "cad.maxRetryRequestsPerFile" << 2147483647.0;
        // The largest qint64 has no exact double and rounds to 2^63. policyField casts the field
        // in the same way, so both sides round alike.
        QTest::newRow("tokens 1e300 held at the top")
            << j("{'scenes':{'cad':{'maxRetryTokensPerFile':1e300}}}") << "cad.maxRetryTokensPerFile"
            << double(std::numeric_limits<qint64>::max());
        QTest::newRow("only cad: word default") << j("{'scenes':{'cad':{'mediumThreshold':5}}}")
                                                << "word.mediumThreshold" << 20000.0;
        // Scene names are matched by exact case: 'PDF' is not 'pdf', so its 0.5 is ignored and 0.1
        // stays.
        QTest::newRow("other scene name ignored") << j("{'scenes':{'PDF':{'smallRetryRatio':0.5}}}")
                                                  << "pdf.smallRetryRatio" << 0.1;
        QTest::newRow("scenes not an object") << j("{'scenes':[1]}") << "cad.mediumThreshold" << 20000.0;
    }

    void policy()
    {
        QFETCH(QByteArray, policy);
        QFETCH(QString, field);
        QFETCH(double, value);
        // QCOMPARE on doubles allows a tiny relative difference, which suits 1.15 or 0.05; an
        // expected 0.0 still only matches zero.
        QCOMPARE(policyField(readAiBudgetPolicy(object(policy)), field), value);
    }

    void leaseFields()
    {
        // A fixed clock makes the default expiry exact: 1700000000 plus 43200 seconds, twelve
        // hours, is 1700043200.
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc());
        DeepSeekCredentialLease lease = readCredentialLease(
            object(j("{'apiKey':'  sk-abc  ','model':'m1','apiKeyMasked':'sk-***','keyName':'k1','keyPool':'p9','userId':'u7','aiCostPolicy':{'version':'v3','safetyFactor':2}}")),
            now);
        QCOMPARE(lease.apiKey, QByteArray("sk-abc"));
        QCOMPARE(lease.model, QStringLiteral("m1"));
        QCOMPARE(lease.keyName, QStringLiteral("k1"));
        // The reply has no alias of its own, so the alias is filled from keyName.
        QCOMPARE(lease.keyAlias, QStringLiteral("k1"));
        QCOMPARE(lease.poolId, QStringLiteral("p9"));
        QCOMPARE(lease.accountScope, QStringLiteral("u7"));
        QCOMPARE(lease.policy.version, QStringLiteral("v3"));
        QCOMPARE(lease.policy.safetyFactor, 2.0);
        QCOMPARE(lease.generation, quint64(0));
        QCOMPARE(lease.expiresAt, now.addSecs(43200));

        // A numeric expiry is read as seconds since the epoch and replaces the default. The policy
        // here is text where an object belongs, so the safety factor is back at 1.15.
        lease = readCredentialLease(object(j("{'expiresAt':1800000000,'aiBudgetPolicy':'none'}")), now);
        QCOMPARE(lease.expiresAt, QDateTime::fromSecsSinceEpoch(1800000000, QTimeZone::utc()));
        QCOMPARE(lease.policy.safetyFactor, 1.15);
        // An expiry that cannot be read is treated like a missing one and gets the twelve hours.
        lease = readCredentialLease(object(j("{'expiresAt':'soon'}")), now);
        QCOMPARE(lease.expiresAt, now.addSecs(43200));
    }

    void acquireOverTheWire()
    {
        m_server.enqueue(Reply::json(
            200, j("{'code':0,'data':{'apiKey':'sk-live','chatCompletionsUrl':'https://llm.example.com/v1','model':'m'}}")));
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        // Counts how often the callback ran; one request has to report exactly once.
        int calls = 0;
        const auto result = awaitResult<DeepSeekCredentialLease>(
            [&](auto cb) { backend.acquireDeepSeekCredential(QStringLiteral("tok"), cb); }, &calls);
        QCOMPARE(calls, 1);
        QVERIFY(result.ok);
        QCOMPARE(result.value.apiKey, QByteArray("sk-live"));
        QCOMPARE(result.value.chatCompletionsUrl, QUrl(QStringLiteral("https://llm.example.com/v1/chat/completions")));
        const QList<LoopbackHttpsServer::Request> log = m_server.requests();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].method, QByteArray("GET"));
        QCOMPARE(log[0].path, kPrefix + "/v2/deepseek/key-lease");
        QCOMPARE(log[0].header("Authorization"), QByteArray("Bearer tok"));
    }

    // Neither a reply without key nor a failed reply that held one leaves
    // key bytes in the result.
    void failuresCarryNoKey_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("code");
        // The key is trimmed before it is tested, so spaces fail like a missing key even though
        // the reply's code is 0.
        QTest::newRow("blank key") << 200 << j("{'code':0,'data':{'apiKey':'   ','model':'m'}}")
                                   << "LEASE_MISSING_KEY";
        // This body has no code/data wrapper. Its keyName contains "sk-live" so that the message
        // check below would notice an error text that repeats fields of the reply.
        QTest::newRow("no key") << 200 << j("{'model':'m','keyName':'sk-live-name'}") << "LEASE_MISSING_KEY";
        // HTTP 200 with a non-zero code is still a failure, and that number becomes the error code
        // as text.
        QTest::newRow("business error with key")
            << 200 << j("{'code':4001,'message':'denied','data':{'apiKey':'sk-live'}}") << "4001";
        QTest::newRow("401 with key") << 401 << j("{'message':'token expired','apiKey':'sk-live'}")
                                      << "HTTP_401";
    }

    void failuresCarryNoKey()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, code);
        m_server.enqueue(Reply::json(status, body));
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        const auto result = awaitResult<DeepSeekCredentialLease>(
            [&](auto cb) { backend.acquireDeepSeekCredential(QStringLiteral("tok"), cb); });
        QVERIFY(!result.ok);
        QCOMPARE(result.error.code, code);
        QVERIFY(result.value.apiKey.isEmpty());
        // The other fields must be blank too: the first two rows send a model, so a half-filled
        // lease would show up here.
        QVERIFY(result.value.model.isEmpty() && result.value.keyName.isEmpty());
        QVERIFY(!result.error.message.contains(QStringLiteral("sk-live")));
        if (code == QLatin1String("LEASE_MISSING_KEY")) {
            QCOMPARE(result.error.message, QStringLiteral("DeepSeek key-lease 未返回 apiKey"));
            // A reply without a key is neither worth repeating nor a sign of an expired login, so
            // both flags stay off.
            QVERIFY(!result.error.retryable && !result.error.authenticationExpired);
        }
    }

private:
    LoopbackHttpsServer m_server{prefixedServerOptions()};
};

// The class is visible only in this source file, so callers get it as a QObject and own it through
// the returned pointer.
std::unique_ptr<QObject> makeLeaseTest()
{
    return std::make_unique<LeaseTest>();
}

#include "tst_Lease.moc"
