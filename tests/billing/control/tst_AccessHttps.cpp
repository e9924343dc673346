#include "BillingControlTests.h"

#include "billing/control/TranslationAccessController.h"
#include "commerce/services/DeepSeekLeaseService.h"
#include "support/ChatCompletionsServer.h"
#include "support/CommerceStandinWire.h"
#include "support/EventWait.h"
#include "translation/client/DeepSeekTranslator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace BillingControlTests;
using TelvoApp::TranslationAccess;
using TelvoApp::TranslationAccessController;
using AccessResult = CommerceResult<TranslationAccess>;

namespace {

// A value of the test's own, so finding it in the authorization header shows that the translator
// used the leased key.
const QByteArray kLeaseKey = QByteArrayLiteral("sk-lease-loopback-e2e");
const QString kLeasePath = QStringLiteral("/v2/deepseek/key-lease");

// Access on the real services over HTTPS: the stand-in leases the loopback
// chat-completions server with a key of its own.
struct AccessRig
{
    explicit AccessRig(const QUrl &chatUrl)
        : standin([&] {
              CommerceStandin::Options options;
              options.leaseUrl = chatUrl;
              options.leaseKey = kLeaseKey;
              return options;
          }()),
          standinStarted(standin.start()),
          backend(standin.clientOptions()),
          account(&backend),
          leases(&account, &backend),
          controller(&account, &leases, &translator)
    {
        controller.setCredentialInstallationEnabled(true);
    }

    bool signIn() { return standinStarted && signInDemo(account); }

    std::optional<AccessResult> access()
    {
        // Stays empty if nothing answers in time, so callers test the optional before the result
        // in it.
        std::optional<AccessResult> answer;
        controller.ensureTranslationAccess([&answer](AccessResult r) { answer = std::move(r); });
        (void)QTest::qWaitFor([&] { return answer.has_value(); }, TestSupport::kEventWaitMs);
        return answer;
    }

    int leaseRequests()
    {
        int n = 0;
        // Counted from what the server received, so a lease reused on the client side adds
        // nothing.
        for (const LoopbackHttpsServer::Request &r : standin.server().requests())
            n += r.path.endsWith(kLeasePath.toUtf8()) ? 1 : 0;
        return n;
    }

    CommerceStandin standin;
    bool standinStarted;
    HttpCommerceBackend backend;
    AccountService account;
    DeepSeekLeaseService leases;
    DeepSeekTranslator translator;
    TranslationAccessController controller;
};

QList<TranslationRequest> oneText()
{
    TranslationRequest request;
    request.id = QStringLiteral("a");
    request.text = QStringLiteral("pump station");
    request.sourceLanguage = QStringLiteral("en");
    request.targetLanguage = QStringLiteral("zh");
    return {request};
}

} // namespace

class AccessHttpsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_chat.start(&error), qPrintable(error));
    }

    // The server outlives the single test, and one test leaves a handler behind that answers 401.
    void init() { m_chat.reset(); }

    // The leased key reaches the chat server as the bearer; a 401 there
    // drops the lease, and the next access leases a newer generation.
    void leasedKeyTranslatesAndARejectionRenewsIt()
    {
        AccessRig rig(m_chat.url());
        QVERIFY(rig.signIn());
        const std::optional<AccessResult> first = rig.access();
        QVERIFY(first && first->ok);
        const quint64 generation = first->value.credentialGeneration;
        QVERIFY(generation >= 1);
        // The grant must name the account it belongs to, using the same scope that billing uses.
        QCOMPARE(first->value.accountScope, rig.account.stableAccountScopeForBillingService());
        QVERIFY(!first->value.localFallback);
        QCOMPARE(rig.translator.credentialGeneration(), generation);

        // The reply carries the id "a" that oneText() sends, which is how the translation is
        // matched to its request.
        m_chat.enqueue(ChatCompletionsServer::Reply::items(
            QJsonArray{QJsonObject{{"id", "a"}, {"translated", QStringLiteral("泵站")}}}));
        QList<TranslationResult> results = rig.translator.translateBatch(oneText());
        QCOMPARE(results.size(), 1);
        QVERIFY2(results.first().success, qPrintable(results.first().errorMessage));
        QCOMPARE(results.first().translatedText, QStringLiteral("泵站"));
        QCOMPARE(m_chat.requests().last().header("authorization"), QByteArray("Bearer ") + kLeaseKey);

        // From here on the server turns the key down, as it would a revoked one.
        m_chat.setHandler([](const ChatCompletionsServer::Request &) {
            return ChatCompletionsServer::Reply::error(401, QStringLiteral("invalid key"));
        });
        results = rig.translator.translateBatch(oneText());
        QCOMPARE(results.first().errorCode, QStringLiteral("CREDENTIAL_REJECTED"));
        // The rejection shows up in the batch result first; the lease service is given time to
        // drop its lease, so this is awaited.
        QVERIFY(QTest::qWaitFor([&] { return !rig.leases.currentLeaseForInternalUse().has_value(); }, TestSupport::kEventWaitMs));
        QCOMPARE(rig.translator.credentialGeneration(), quint64(0));

        // Taken after the rejection, so the final comparison counts just the request made by the
        // next access.
        const int leasesBefore = rig.leaseRequests();
        const std::optional<AccessResult> renewed = rig.access();
        QVERIFY(renewed && renewed->ok);
        // Generations grow, so work that still carries the old number can be told from work under
        // the new key.
        QVERIFY(renewed->value.credentialGeneration > generation);
        QCOMPARE(rig.translator.credentialGeneration(), renewed->value.credentialGeneration);
        QCOMPARE(rig.leaseRequests(), leasesBefore + 1);
    }

    // Signed out while the stand-in holds the lease reply: the caller is
    // told, and the late lease is installed nowhere.
    void signOutDuringAHeldLeaseReply()
    {
        AccessRig rig(m_chat.url());
        QVERIFY(rig.signIn());
        // A lease with nothing wrong in it: right key, right scope, an hour to run. If it is not
        // installed, the sign-out is the reason.
        DeepSeekCredentialLease lease;
        lease.apiKey = kLeaseKey;
        lease.chatCompletionsUrl = m_chat.url();
        lease.expiresAt = QDateTime::currentDateTimeUtc().addSecs(3600);
        lease.accountScope = rig.account.stableAccountScopeForBillingService();
        LoopbackHttpsServer::Reply held = LoopbackHttpsServer::Reply::json(
            200, QJsonDocument(QJsonObject{{"code", 0}, {"message", "ok"}, {"data", CommerceStandinWire::lease(lease)}})
                     .toJson());
        held.holdUntilReleased = true;
        rig.standin.enqueueFor(kLeasePath, held);

        std::optional<AccessResult> answer;
        rig.controller.ensureTranslationAccess([&answer](AccessResult r) { answer = std::move(r); });
        // Waits until the request has reached the server, so the sign-out falls between request
        // and reply.
        QVERIFY(QTest::qWaitFor([&] { return rig.standin.heldCount() == 1; }, TestSupport::kEventWaitMs));
        rig.account.logout();
        // The caller is answered while the reply is still held; the sign-out alone ends the wait.
        QVERIFY(QTest::qWaitFor([&] { return answer.has_value(); }, TestSupport::kEventWaitMs));
        QVERIFY(!answer->ok);
        QCOMPARE(answer->error.code, QStringLiteral("ACCOUNT_CHANGED"));
        rig.standin.releaseHeld();
        // Gives the released reply time to travel back, so the checks below would notice a late
        // installation.
        QTest::qWait(300);
        QCOMPARE(rig.translator.credentialGeneration(), quint64(0));
        QVERIFY(!rig.translator.hasUsableCredential(0));
        QVERIFY(!rig.leases.currentLeaseForInternalUse().has_value());
    }

private:
    ChatCompletionsServer m_chat;
};

std::unique_ptr<QObject> makeAccessHttpsTest()
{
    return std::make_unique<AccessHttpsTest>();
}

#include "tst_AccessHttps.moc"
