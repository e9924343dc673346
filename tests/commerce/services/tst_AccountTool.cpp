#include "ServiceTests.h"

#include "commerce/services/AccountSessionStorage_p.h"
#include "commerce/services/PlatformSecretStore.h"
#include "commerce/services/SecretStoreNames.h"
#include "support/CommerceStandin.h"
#include "support/JsonLines.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace TelvoCommerce;

namespace {

// commercetool's account commands against the stand-in, with a keyring
// identifier of their own.
class AccountToolTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (!PlatformSecretStore().isAvailable())
            QSKIP("No Secret Service: run through scripts/test");
        QString error;
        QVERIFY2(m_standin.start(&error), qPrintable(error));
        m_appId = uniqueSecretService(QStringLiteral("tool"));
    }

    void cleanupTestCase()
    {
        // The tool got this identifier through --app-id. This process must set it as well before
        // it asks the store, or the removal would look under another name. The removal covers a
        // test that failed between sign-in and sign-out.
        setApplicationSecretIdentifier(m_appId);
        PlatformSecretStore().remove(accountSecretService(), QStringLiteral("active-session-v1"));
        setApplicationSecretIdentifier(QString());
    }

    // Follows one session through its life: none, signed in, used by separate runs of the tool,
    // removed. The last call must end with exit code 2 and without a JSON object, so it passes its
    // own expected exit code.
    void signInStatusCallsAndSignOut()
    {
        QJsonObject out = runTool({"status"});
        QCOMPARE(out.value("authenticated").toBool(), false);
        QCOMPARE(out.value("messages").toArray().size(), 0);

        out = runTool({"sign-in", "--mode", "password", "--account", "demo", "--password-env", "ZVK_TEST_PASSWORD"});
        QCOMPARE(out.value("ok").toBool(), true);
        QCOMPARE(out.value("message").toString(), QStringLiteral("登录成功"));
        QCOMPARE(out.value("persisted").toBool(), true);
        QCOMPARE(out.value("state").toObject().value("nickname").toString(), QStringLiteral("泰沃测试用户"));
        QCOMPARE(out.value("state").toObject().value("authenticationProvider").toInt(), 1);

        // Reads the entry itself, so that "persisted" is not taken on the tool's word. The
        // identifier is cleared before the first check, because a failed check leaves the function
        // at once.
        setApplicationSecretIdentifier(m_appId);
        CommerceResult<QByteArray> stored = PlatformSecretStore().read(accountSecretService(), "active-session-v1");
        setApplicationSecretIdentifier(QString());
        QVERIFY(stored.ok);
        const QStringView token = decodeStoredSession(stored.value).accessToken.view();
        m_token = token.toUtf8();
        QVERIFY(!m_token.isEmpty());

        out = runTool({"status"});
        QCOMPARE(out.value("authenticated").toBool(), true);
        QCOMPARE(out.value("userId").toString(), QStringLiteral("fake-user-1"));
        QCOMPARE(out.value("messages").toArray(), QJsonArray());

        // call and request take the saved session.
        out = runTool({"call", "profile"});
        QCOMPARE(out.value("value").toObject().value("userId").toString(), QStringLiteral("fake-user-1"));
        out = runTool({"ledger", "--page-size", "2"});
        QCOMPARE(out.value("ok").toBool(), true);
        QVERIFY(out.value("value").toObject().value("records").toArray().size() <= 2);

        out = runTool({"sign-out"});
        QCOMPARE(out, QJsonObject({{"message", "已退出登录"}, {"ok", true}, {"removed", true}}));
        out = runTool({"status"});
        QCOMPARE(out.value("authenticated").toBool(), false);
        // Nothing saved is left for call to take.
        QVERIFY(runTool({"call", "profile"}, 2).isEmpty());
    }

    void smsCodeAndWechatUrl()
    {
        QJsonObject out = runTool({"sms-code", "--mobile", "13800138000"});
        QCOMPARE(out, QJsonObject({{"message", "验证码已发送，5 分钟内有效"}, {"ok", true}}));

        const QJsonObject reply{{"code", 0}, {"message", "ok"},
                                {"data", QJsonObject{{"authUrl", "https://open.weixin.qq.com/connect/qrconnect?state=a%20b"}}}};
        // Queued before the tool starts, so that its request finds this reply. The state a%20b
        // must come out in three spellings: decoded, as received, and with a plus for the space.
        m_standin.server().enqueue(
            LoopbackHttpsServer::Reply::json(200, QJsonDocument(reply).toJson(QJsonDocument::Compact)));
        out = runTool({"wechat-url"});
        QCOMPARE(out.value("expectedStates").toArray(), QJsonArray({"a b", "a%20b", "a+b"}));
    }

    // A saved session restored against a plain http:// address: the client
    // refuses to send, and status names that rule, not a server outage.
    void statusNamesTheHttpsRule()
    {
        QJsonObject out = runTool({"sign-in", "--mode", "password", "--account", "demo", "--password-env", "ZVK_TEST_PASSWORD"});
        QCOMPARE(out.value("ok").toBool(), true);
        QUrl plain = m_standin.baseUrl();
        plain.setScheme(QStringLiteral("http"));
        // Counted after the sign-in, which sends requests of its own. An equal count afterwards
        // shows that the http run sent nothing.
        const int before = int(m_standin.server().requests().size());
        // runTool passes --base-url too, so the option occurs twice and the later one has to win.
        out = runTool({"--base-url", plain.toString(), "status"});
        QCOMPARE(out.value("messages").toArray(), QJsonArray({"账户后台必须使用 HTTPS，已保留本地登录状态"}));
        QCOMPARE(out.value("authenticated").toBool(), true);
        QCOMPARE(int(m_standin.server().requests().size()), before);
        QCOMPARE(runTool({"sign-out"}).value("removed").toBool(), true);
    }

private:
    // Runs commercetool; the last JSON line of its output.
    QJsonObject runTool(const QStringList &args, int expectedExit = 0)
    {
        const QStringList global = {"--base-url", m_standin.baseUrl().toString(), "--ca-file",
                                    CommerceStandin::caCertificateFile(), "--app-id", m_appId, "--wait-ms", "20000"};
        const TestSupport::ProcessResult result = TestSupport::run(
            TestSupport::binDir() + "/commercetool", global + args, {}, 60000,
            {"ZVK_COMMERCE_APP_KEY=" + m_standin.appKey(), "ZVK_TEST_PASSWORD=" + FakeCommerceBackendOptions().demoPassword});
        if (result.exitCode != expectedExit)
            qWarning() << args << result.exitCode << result.out << result.err;
        // On failure these macros return without a value, which a function returning QJsonObject
        // cannot do. The lambda takes that return: the failure is recorded and runTool still goes
        // on.
        [&] { QCOMPARE(result.exitCode, expectedExit); }();
        if (!m_token.isEmpty()) {
            [&] { QVERIFY(!result.out.contains(m_token)); }();
            [&] { QVERIFY(!result.err.contains(m_token)); }();
        }
        return TestSupport::lastJsonLine(result.out);
    }

    CommerceStandin m_standin;
    QString m_appId;
    // While this is empty runTool skips its output checks, since an empty array counts as
    // contained in every output.
    QByteArray m_token;
};

} // namespace

std::unique_ptr<QObject> makeAccountToolTest()
{
    return std::make_unique<AccountToolTest>();
}

#include "tst_AccountTool.moc"
