/*
 * Holds the shared helpers and the entry point of the tests that talk to a loopback chat
 * completions server. WireTest starts the server once per test object and resets it before each
 * test function. The helpers build requests, a translator aimed at that server and leases with a
 * budget policy, and main() runs the test objects in a fixed order.
 */
#include "WireTests.h"

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTest>

#include <vector>

void WireTest::initTestCase()
{
    QString error;
    // A failure here makes QTest skip the object's test functions, so none of them runs against a
    // server that did not start.
    QVERIFY2(m_server.start(&error), qPrintable(error));
}

void WireTest::init()
{
    m_server.reset();
}

TranslationRequest wireRequest(const QString &id, const QString &text, const QString &profile, AiRequestKind kind,
                               const QString &source, const QString &target)
{
    TranslationRequest request;
    request.id = id;
    request.text = text;
    request.profile = profile;
    request.kind = kind;
    request.sourceLanguage = source;
    request.targetLanguage = target;
    return request;
}

QList<TranslationRequest> wireRequests(int n, const QString &profile, AiRequestKind kind)
{
    QList<TranslationRequest> requests;
    // Numbers are padded to two digits, so i = 7 gives "r07" and "valve 07". From 100 on they
    // simply grow longer, and the ids stay unique.
    for (int i = 0; i < n; ++i)
        requests.append(wireRequest(QStringLiteral("r%1").arg(i, 2, 10, QLatin1Char('0')),
                                    QStringLiteral("valve %1").arg(i, 2, 10, QLatin1Char('0')), profile, kind));
    return requests;
}

std::unique_ptr<DeepSeekTranslator> wireTranslator(const ChatCompletionsServer &server, int backoffMs)
{
    DeepSeekTranslator::Options options;
    options.retryBackoffBaseMs = backoffMs;
    auto translator = std::make_unique<DeepSeekTranslator>(options);
    translator->setApiUrl(server.url().toString());
    translator->setApiKey(QStringLiteral("sk-loopback-test"));
    return translator;
}

AiBudgetPolicy generousPolicy(int mode)
{
    AiBudgetPolicy policy;
    policy.version = QStringLiteral("server-v7");
    policy.enabled = true;
    policy.enforcementMode = mode;
    policy.retryEnabled = true;
    AiBudgetScenePolicy block;
    block.estimatedTokensPerBillingUnit = 1000;
    block.minRetryTokensPerFile = 1000000;
    block.maxRetryTokensPerFile = 10000000;
    block.maxRetryRequestsPerFile = 1000;
    block.maxRepairUnitsPerFile = 100000;
    // The four scenes share one block, so the profile of a request makes no difference to its
    // limits.
    policy.cad = policy.word = policy.excel = policy.pdf = block;
    return policy;
}

// Replaces the translator's own key and endpoint with those of the lease. The result must be
// checked, because an unacceptable snapshot, such as one with generation 0, is refused and its
// policy is not applied.
bool installPolicy(DeepSeekTranslator &translator, const ChatCompletionsServer &server, const AiBudgetPolicy &policy,
                   quint64 generation)
{
    DeepSeekCredentialSnapshot snapshot;
    snapshot.apiKey = QByteArrayLiteral("sk-leased-test");
    snapshot.chatCompletionsUrl = server.url();
    snapshot.expiresAt = QDateTime::currentDateTimeUtc().addSecs(3600);
    snapshot.accountScope = QStringLiteral("lease-1");
    snapshot.generation = generation;
    snapshot.keyAlias = QStringLiteral("alias-a");
    snapshot.poolId = QStringLiteral("pool-b");
    snapshot.policy = policy;
    return translator.installCredentialLease(snapshot);
}

int main(int argc, char **argv)
{
    // Created before the test objects and destroyed after them, since Qt's networking and event
    // handling need a living application object.
    QCoreApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeExchangeTest());
    tests.push_back(makeResilientTest());
    tests.push_back(makeParallelRunsTest());
    tests.push_back(makeBudgetTest());
    tests.push_back(makeCadToolNetworkTest());
    tests.push_back(makeHostileTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
