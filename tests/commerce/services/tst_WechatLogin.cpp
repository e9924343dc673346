/*
 * Plays WeChat sign-in through an AccountService built on a test backend and an in-memory secret
 * store, and compares the events it reports as short strings. A sign-in has two halves: asking for
 * the page URL yields a set of expected states, and the page's callback then brings a code with
 * one state. The cases follow how that set is filled, matched, used up and dropped. Tests that
 * need a service make a new one, so no expected state passes from one test to the next.
 */
#include "AccountTestSupport.h"
#include "ServiceTests.h"

#include "commerce/services/AccountSessionStorage_p.h"
#include "commerce/services/SecretStoreNames.h"

#include <QJsonArray>
#include <QTest>

using namespace AccountTests;

namespace {

// Puts inner under that many "data" keys: 2 levels give data.data.inner, 0 levels give inner
// itself.
QJsonObject nested(int levels, const QJsonObject &inner)
{
    QJsonObject object = inner;
    for (int i = 0; i < levels; ++i)
        object = QJsonObject{{QStringLiteral("data"), object}};
    return object;
}

struct WechatFixture
{
    WechatFixture() : service(&backend), events(&service)
    {
        service.setSecretStore(&store);
        service.start();
        // Drops whatever start() recorded, so that a later take() holds just the events of the
        // test's own calls.
        events.take();
    }
    // Asks for the URL; returns the expected states, or the failure text.
    QStringList start(const QJsonObject &reply)
    {
        backend.wechatReply = reply;
        service.startWechatLogin();
        settle();
        return events.take();
    }
    // Declaration order matters: the service takes a pointer to the backend and the recorder one
    // to the service. Members are destroyed in reverse, so the service goes before the backend and
    // the store it was given.
    TestBackend backend;
    MemorySecretStore store;
    AccountService service;
    EventRecorder events;
};

// Filled by one arg() call. A state such as a%20b brings a %20 into the text, which a second arg()
// would take for a place marker.
const QString kUrl = QStringLiteral("https://open.weixin.qq.com/connect/qrconnect?appid=wx1&state=%1#wechat_redirect");

class WechatLoginTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before every test function and data row, so each gets a secret service
    // name of its own.
    void init() { setApplicationSecretIdentifier(uniqueSecretService(QStringLiteral("wechat"))); }
    void cleanup() { setApplicationSecretIdentifier(QString()); }

    void findJsonValueSearchesFourLevels()
    {
        const QJsonObject inner{{QStringLiteral("url"), QStringLiteral("u")}};
        // The root is depth 0, so a key inside four wrappers sits at depth 4 and is still found; a
        // fifth wrapper puts it out of reach and the result is null.
        QCOMPARE(findJsonValue(nested(4, inner), {QStringLiteral("url")}, 0).toString(), QStringLiteral("u"));
        QVERIFY(findJsonValue(nested(5, inner), {QStringLiteral("url")}, 0).isNull());
        // A level is looked at before the objects below it; false counts as a value, null does not.
        const QJsonObject object{{QStringLiteral("a"), QJsonObject{{QStringLiteral("k"), 1}}},
                                 {QStringLiteral("k"), false},
                                 {QStringLiteral("n"), QJsonValue::Null}};
        // n is asked for first but holds null, so the search goes on to k, where the false of the
        // top level wins over the 1 inside a.
        QCOMPARE(findJsonValue(object, {QStringLiteral("n"), QStringLiteral("k")}, 0), QJsonValue(false));
        QVERIFY(findJsonValue(QJsonArray{1}, {QStringLiteral("k")}, 0).isNull());
    }

    void stateVariants()
    {
        QSet<QString> states;
        // The outer spaces go first. The set then holds the trimmed text, its percent-decoded
        // form, and that form with spaces turned into plus signs. A plus is not turned into a
        // space, so "a b c" is absent.
        addWechatStateVariants(states, QStringLiteral(" a%20b+c "));
        QCOMPARE(states, QSet<QString>({"a%20b+c", "a b+c", "a+b+c"}));
        states.clear();
        addWechatStateVariants(states, QStringLiteral("   "));
        QVERIFY(states.isEmpty());
    }

    // The rows show where the URL and the states may sit in a reply. The number 5 under url is
    // chosen before loginUrl is looked at, so the valid URL beside it does not help. States come
    // from the URL and from the reply's own fields together, and the recorder lists them in sorted
    // order: space, percent sign, plus.
    void urlReplies_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QStringList>("events");
        const QString ok = kUrl.arg("s1");
        QTest::newRow("two levels down")
            << nested(2, {{"loginUrl", ok}}) << QStringList({"wechat:s1"});
        QTest::newRow("five levels down")
            << nested(5, {{"authUrl", ok}}) << QStringList({"finished:0:后台未返回微信授权链接"});
        QTest::newRow("first key present decides")
            << QJsonObject{{"url", 5}, {"loginUrl", ok}} << QStringList({"finished:0:后台未返回微信授权链接"});
        QTest::newRow("no state anywhere")
            << QJsonObject{{"authUrl", "https://open.weixin.qq.com/connect/qrconnect?appid=wx1"}}
            << QStringList({"finished:0:后台未返回 OAuth state，无法安全发起微信登录"});
        QTest::newRow("encoded space")
            << QJsonObject{{"authUrl", kUrl.arg("a%20b")}} << QStringList({"wechat:a b|a%20b|a+b"});
        QTest::newRow("url state and oauthState")
            << QJsonObject{{"authUrl", ok}, {"oauthState", "s2"}} << QStringList({"wechat:s1|s2"});
        QTest::newRow("sessionState only")
            << QJsonObject{{"data", QJsonObject{{"authUrl", "https://open.weixin.qq.com/x"}, {"sessionState", "s3"}}}}
            << QStringList({"wechat:s3"});
    }

    void urlReplies()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QStringList, events);
        WechatFixture f;
        QCOMPARE(f.start(reply), events);
    }

    void urlRequestFailure()
    {
        WechatFixture f;
        // The failure is armed before the request, and its text must reach the finished event
        // unchanged.
        f.backend.failNext(QStringLiteral("wechat-login-url"), QStringLiteral("微信服务不可用"), false, false);
        QCOMPARE(f.start({}), QStringList({"finished:0:微信服务不可用"}));
    }

    void acceptedStatesAreUsedOnce_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("encoded") << QStringLiteral("a%20b");
        QTest::newRow("plus") << QStringLiteral("a+b");
    }

    void acceptedStatesAreUsedOnce()
    {
        QFETCH(QString, state);
        WechatFixture f;
        f.start({{"authUrl", kUrl.arg("a%20b")}});
        // Either spelling fits the expected set made from a%20b. The code is padded to show that
        // it is trimmed before it reaches the backend.
        f.service.authenticateWithWechatCode(QStringLiteral(" code-1 "), state);
        settle();
        QVERIFY(f.events.events.contains("finished:1:登录成功"));
        QCOMPARE(f.backend.wechatCodes, QStringList({"code-1"}));
        // WeChat whatever the server reports.
        QCOMPARE(f.service.accountState().authenticationProvider, AuthenticationProvider::Wechat);
        const QByteArray stored = f.store.items.value(sessionService() + "\nactive-session-v1");
        QCOMPARE(decodeStoredSession(stored).profile.authenticationProvider, AuthenticationProvider::Wechat);

        // Clears the events of the successful sign-in, so that the repeat's refusal stands alone.
        f.events.take();
        // The first callback used up the whole expected set, so the same state now fails. The
        // refusal is reported before the call returns, which is why no settle() is needed.
        f.service.authenticateWithWechatCode(QStringLiteral("code-2"), state);
        QCOMPARE(f.events.take(), QStringList({"finished:0:微信登录 state 校验失败，请重新发起登录"}));
    }

    void rejectedStateClearsTheExpectedOnes()
    {
        WechatFixture f;
        f.start({{"authUrl", kUrl.arg("s1")}});
        f.service.authenticateWithWechatCode(QStringLiteral("c"), QStringLiteral("forged"));
        // This state was the right one, but the forged callback before it emptied the set, so it
        // is refused as well.
        f.service.authenticateWithWechatCode(QStringLiteral("c"), QStringLiteral("s1"));
        QCOMPARE(f.events.take(), QStringList({"finished:0:微信登录 state 校验失败，请重新发起登录",
                                               "finished:0:微信登录 state 校验失败，请重新发起登录"}));
        // Settles first, so that a request sent with a delay would show up in the list of codes.
        settle();
        QVERIFY(f.backend.wechatCodes.isEmpty());
    }

    void callbackWithoutCodeKeepsThePageOpen()
    {
        WechatFixture f;
        f.start({{"authUrl", kUrl.arg("s1")}});
        // A blank code is refused without using up the state, unlike a wrong state, so the second
        // callback with s1 still signs in.
        f.service.authenticateWithWechatCode(QStringLiteral("  "), QStringLiteral("s1"));
        QCOMPARE(f.events.take(), QStringList({"finished:0:微信登录回调缺少 code"}));
        f.service.authenticateWithWechatCode(QStringLiteral("c"), QStringLiteral("s1"));
        settle();
        QVERIFY(f.service.isAuthenticated());
    }

    void callbackDuringSignInIsIgnored()
    {
        WechatFixture f;
        f.start({{"authUrl", kUrl.arg("s1")}});
        f.backend.hold = true;
        f.service.authenticate(demoSignIn());
        f.events.take();
        // While the password sign-in is held open, the callback reports nothing at all, not even a
        // failure.
        f.service.authenticateWithWechatCode(QStringLiteral("c"), QStringLiteral("s1"));
        QVERIFY(f.events.take().isEmpty());
    }

    void cancelAndPageError()
    {
        WechatFixture f;
        f.start({{"authUrl", kUrl.arg("s1")}});
        // Cancelling drops the expected state and adds no event of its own: the two events below
        // come from the late callback and the page error.
        f.service.cancelWechatLogin();
        f.service.authenticateWithWechatCode(QStringLiteral("c"), QStringLiteral("s1"));
        f.service.reportWechatLoginError(QStringLiteral("页面加载失败"));
        QCOMPARE(f.events.take(), QStringList({"finished:0:微信登录 state 校验失败，请重新发起登录",
                                               "finished:0:页面加载失败"}));
    }

    void stateCheck()
    {
        TestBackend backend;
        AccountService service(&backend);
        QVERIFY(!service.isWechatOAuthStateAllowed(QStringLiteral("s"), {}));
        QVERIFY(!service.isWechatOAuthStateAllowed(QStringLiteral(" "), {QStringLiteral(" ")}));
        // The check is one-way. A received "a b" also stands for "a+b", but a received "a+b" does
        // not stand for "a b". An empty expected set allows nothing, and a blank state is refused
        // even when the same blank is expected.
        QVERIFY(service.isWechatOAuthStateAllowed(QStringLiteral("a b"), {QStringLiteral("a+b")}));
        QVERIFY(!service.isWechatOAuthStateAllowed(QStringLiteral("a+b"), {QStringLiteral("a b")}));
    }
};

} // namespace

std::unique_ptr<QObject> makeWechatLoginTest()
{
    return std::make_unique<WechatLoginTest>();
}

#include "tst_WechatLogin.moc"
