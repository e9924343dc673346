#include "AccountTestSupport.h"
#include "ServiceTests.h"

#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/PlatformSecretStore.h"
#include "commerce/services/SecretStoreNames.h"
#include "support/CommerceStandin.h"
#include "support/EventWait.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

using namespace AccountTests;

namespace {

// Searches everything recorded so far for the whole text, so an event from an earlier step
// satisfies it at once. Call take() first when the same text may already be there.
bool waitFor(const EventRecorder &events, const QString &event, int ms = 10000)
{
    return QTest::qWaitFor([&] { return events.events.contains(event); }, ms);
}

// The user is the one demoSignIn() signs in; only the nickname differs, so it shows which reply
// was applied.
QByteArray profileReply(const QString &nickname)
{
    const QJsonObject data{{"userId", "fake-user-1"}, {"username", "demo"}, {"nickname", nickname}};
    return QJsonDocument(QJsonObject{{"code", 0}, {"message", "ok"}, {"data", data}}).toJson(QJsonDocument::Compact);
}

// The account service on the HTTPS client, against the commerce stand-in,
// with the session in the real keyring of the test session.
class AccountHttpsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase() skips all test functions of this class.
        if (!m_keyring.isAvailable())
            QSKIP("No Secret Service: run through scripts/test");
    }

    void init()
    {
        // Must come before any use of the store, since sessionService() follows this identifier.
        setApplicationSecretIdentifier(uniqueSecretService(QStringLiteral("https")));
        m_standin = std::make_unique<CommerceStandin>();
        QString error;
        QVERIFY2(m_standin->start(&error), qPrintable(error));
    }

    void cleanup()
    {
        // Has to run before the identifier is reset, or sessionService() would name another item
        // and this one would stay in the keyring. The result is ignored because a test may have
        // removed the item already.
        m_keyring.remove(sessionService(), kAccount);
        setApplicationSecretIdentifier(QString());
        m_standin.reset();
    }

    // The first block ends without a sign-out, so the saved session outlives its service. The
    // second block builds a new service on the same keyring, as a restart of the program would.
    void signInStoreRestoreAndSignOut()
    {
        {
            HttpCommerceBackend backend(m_standin->clientOptions());
            AccountService service(&backend);
            EventRecorder events(&service);
            service.setSecretStore(&m_keyring);
            service.start();
            service.authenticate(demoSignIn());
            QVERIFY(waitFor(events, "finished:1:登录成功"));
            QVERIFY(waitFor(events, "message:资料已从后台同步:0"));
            const QByteArray bytes = m_keyring.read(sessionService(), kAccount).value;
            const QJsonObject stored = QJsonDocument::fromJson(bytes).object();
            QCOMPARE(stored.value("version").toInt(), 1);
            QCOMPARE(stored.value("accessToken").toString(), service.accessTokenForBackendService());
            // The saved time must carry milliseconds: an ending such as "12:00:00.250Z" matches,
            // "12:00:00Z" does not.
            QVERIFY(QRegularExpression(QStringLiteral("\\.\\d{3}Z$")).match(stored.value("expiresAt").toString()).hasMatch());
            QCOMPARE(stored.value("profile").toObject().value("userId").toString(), QStringLiteral("fake-user-1"));
            QVERIFY(!stored.value("profile").toObject().contains("meterPolicy"));
            const QString token = service.accessTokenForBackendService();
            // The access token must not show up in any recorded signal text.
            for (const QString &event : events.events)
                QVERIFY(!event.contains(token));
        }
        {
            HttpCommerceBackend backend(m_standin->clientOptions());
            AccountService service(&backend);
            EventRecorder events(&service);
            service.setSecretStore(&m_keyring);
            service.start();
            // Checked without running the event loop: the restore has to make the service busy
            // within start() itself.
            QVERIFY(service.isBusy());
            QVERIFY(waitFor(events, "finished:1:登录状态已恢复"));
            QVERIFY(waitFor(events, "ledgerLoading:0"));
            QVERIFY(service.isAuthenticated());
            service.logout();
            QVERIFY(waitFor(events, "message:已退出登录:0"));
        }
        int exitCode = -1;
        // Looks the item up with a separate program, so the check does not depend on the store
        // class under test. secret-tool ends with a non-zero code when nothing matches.
        secretTool({"lookup", "server", sessionService(), "user", kAccount}, {}, &exitCode);
        QVERIFY(exitCode != 0);
    }

    void restoreAnswered401()
    {
        // Has the layout the service saves, but with a token that no sign-in gave out.
        const QByteArray planted = "{\"accessToken\":\"no-such-token\",\"expiresAt\":\"\",\"profile\":"
                                   "{\"userId\":\"fake-user-1\"},\"version\":1}";
        QVERIFY(m_keyring.write(sessionService(), kAccount, planted).ok);
        HttpCommerceBackend backend(m_standin->clientOptions());
        AccountService service(&backend);
        EventRecorder events(&service);
        service.setSecretStore(&m_keyring);
        service.start();
        QVERIFY(waitFor(events, "finished:0:登录状态已过期，请重新登录"));
        QVERIFY(!service.isAuthenticated());
        // A refused token must also leave the keyring, or the next start would try it again. The
        // next test shows the opposite case: an unreachable server must not cost the user the
        // saved session.
        QCOMPARE(m_keyring.read(sessionService(), kAccount).error.code, QStringLiteral("SECRET_NOT_FOUND"));
    }

    void restoreWithServiceStopped()
    {
        const HttpCommerceBackendOptions options = m_standin->clientOptions();
        {
            HttpCommerceBackend backend(options);
            AccountService service(&backend);
            EventRecorder events(&service);
            service.setSecretStore(&m_keyring);
            service.start();
            service.authenticate(demoSignIn());
            QVERIFY(waitFor(events, "finished:1:登录成功"));
        }
        m_standin.reset(); // the service is gone: connections are refused
        HttpCommerceBackend backend(options);
        AccountService service(&backend);
        EventRecorder events(&service);
        service.setSecretStore(&m_keyring);
        service.start();
        QVERIFY(waitFor(events, "message:账户服务器暂时不可用，已保留本地登录状态:1"));
        QVERIFY(service.isAuthenticated());
        // Joined into one text to search for a part: contains() on the list itself compares whole
        // entries and would need the exact outcome and message.
        QVERIFY(!events.events.join(",").contains("finished:"));
        QVERIFY(m_keyring.read(sessionService(), kAccount).ok);
    }

    // Two announced refreshes whose replies come back in the reverse order:
    // only the later request's reply counts.
    void laterProfileRequestWins()
    {
        HttpCommerceBackend backend(m_standin->clientOptions());
        AccountService service(&backend);
        EventRecorder events(&service);
        service.setSecretStore(&m_keyring);
        service.start();
        service.authenticate(demoSignIn());
        QVERIFY(waitFor(events, "finished:1:登录成功"));
        QVERIFY(waitFor(events, "message:资料已从后台同步:0"));
        // Requests left over from the sign-in would take the replies queued below and disturb the
        // request count.
        QVERIFY(TestSupport::waitUntilQuiet([&] { return TestSupport::networkIdle(&backend); }));

        LoopbackHttpsServer::Reply slow = LoopbackHttpsServer::Reply::json(200, profileReply(QStringLiteral("旧的")));
        slow.holdUntilReleased = true;
        m_standin->server().enqueue(slow);
        m_standin->server().enqueue(LoopbackHttpsServer::Reply::json(200, profileReply(QStringLiteral("新的"))));
        // Drops the sync message of the sign-in; otherwise the wait for the same text further down
        // would succeed before the second refresh was answered.
        events.take();
        const int before = m_standin->server().requestCount();
        service.refreshProfile();
        // The first request takes the slow reply.
        QVERIFY(QTest::qWaitFor([&] { return m_standin->server().requestCount() == before + 1; }, TestSupport::kEventWaitMs));
        service.refreshProfile();
        QVERIFY(waitFor(events, "message:资料已从后台同步:0"));
        // Let go only after the newer reply was applied, so the older one arrives last and would
        // overwrite the nickname if it counted.
        m_standin->server().release();
        QVERIFY(TestSupport::waitUntilQuiet([&] { return TestSupport::networkIdle(&backend); }));
        QCOMPARE(service.accountState().nickname, QStringLiteral("新的"));
        // The dropped reply must not announce a sync either; a second message would make this 2.
        QCOMPARE(events.messages().count("资料已从后台同步"), 1);
    }

    // A sign-out while a reply is on its way: the reply of the older
    // generation changes nothing.
    void replyOfAnOlderGenerationIsDropped()
    {
        HttpCommerceBackend backend(m_standin->clientOptions());
        AccountService service(&backend);
        EventRecorder events(&service);
        service.setSecretStore(&m_keyring);
        service.start();
        service.authenticate(demoSignIn());
        QVERIFY(waitFor(events, "finished:1:登录成功"));
        QVERIFY(waitFor(events, "ledgerLoading:0"));
        QVERIFY(TestSupport::waitUntilQuiet([&] { return TestSupport::networkIdle(&backend); }));

        LoopbackHttpsServer::Reply held = LoopbackHttpsServer::Reply::json(200, profileReply(QStringLiteral("旧的")));
        held.holdUntilReleased = true;
        m_standin->server().enqueue(held);
        service.refreshProfile();
        // Makes sure the request has reached the server and its reply is being held. Without this
        // wait the sign-out could come before the request was even sent.
        QVERIFY(QTest::qWaitFor([&] { return m_standin->server().heldCount() == 1; }, TestSupport::kEventWaitMs));
        service.logout();
        // Clears what the sign-out itself emitted, so anything recorded from here on could only
        // come after it.
        events.take();
        m_standin->server().release();
        // The check for silence means something only once the late reply has come in and been
        // dealt with.
        QVERIFY(TestSupport::waitUntilQuiet([&] { return TestSupport::networkIdle(&backend); }));
        QVERIFY(events.events.isEmpty());
        QVERIFY(!service.isAuthenticated());
    }

private:
    // The same keyring serves all the tests of this class; the name chosen in init() keeps their
    // items apart.
    PlatformSecretStore m_keyring;
    std::unique_ptr<CommerceStandin> m_standin;
};

} // namespace

// The class is local to this file, so main() gets it through this function as a plain QObject.
std::unique_ptr<QObject> makeAccountHttpsTest()
{
    return std::make_unique<AccountHttpsTest>();
}

#include "tst_AccountHttps.moc"
