// The WeChat sign-in window's checks that need no browser: which links count
// as the callback, and the links and states refused before a window opens.

#include "ShellTests.h"

#include "ui/commerce/CommerceShell.h"

#include <QSignalSpy>
#include <QTest>

using namespace TelvoCommerce;

namespace {

// Gives each role its own host, so a row that passes or fails points to one rule: the service
// domain and the product site may own the callback, the WeChat host may not.
BuildSettings wechatSettings()
{
    BuildSettings settings = BuildSettings::defaults();
    settings.serviceDomain = QStringLiteral("svc.localhost");
    settings.productWebSite = QUrl(QStringLiteral("https://www.product.localhost"));
    settings.wechatOAuthHost = QStringLiteral("open.wechat.localhost");
    settings.wechatDomain = QStringLiteral("wechat.localhost");
    settings.wechatInternationalDomain = QStringLiteral("wechat-intl.localhost");
    return settings;
}

} // namespace

class WeChatTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void callbackRecognised_data();
    void callbackRecognised();
    void refusedBeforeAnyWindow_data();
    void refusedBeforeAnyWindow();
};

// Each row changes one part of a link. Read together they fix the rules: https, an owning host,
// and a path that contains /login/oauth-callback.
void WeChatTest::callbackRecognised_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("callback");
    const QString q = QStringLiteral("?code=C&state=S");
    // The port plays no part in the decision; 8443 is accepted just like the default port.
    QTest::newRow("service domain") << "https://svc.localhost:8443/login/oauth-callback" + q << true;
    QTest::newRow("service subdomain") << "https://api.svc.localhost/login/oauth-callback" + q << true;
    QTest::newRow("product site") << "https://www.product.localhost/login/oauth-callback" + q << true;
    QTest::newRow("path inside a longer path") << "https://svc.localhost/app/login/oauth-callback/x" << true;
    // QUrl decodes %2D to a plain hyphen while parsing, so the path compares equal to the
    // unencoded one.
    QTest::newRow("percent-encoded path") << "https://svc.localhost/login/oauth%2Dcallback" << true;
    // QUrl lowers the case of hosts but keeps that of paths, which is why this row passes and the
    // /LOGIN row below does not.
    QTest::newRow("upper-case host") << "https://SVC.localhost/login/oauth-callback" << true;
    // The hosts that do not own the redirect, or plain http: refused.
    QTest::newRow("other host") << "https://evil.localhost/login/oauth-callback" + q << false;
    QTest::newRow("look-alike host") << "https://svc.localhost.evil.localhost/login/oauth-callback" << false;
    // A subdomain needs the dot: api.svc.localhost ends in .svc.localhost, evilsvc.localhost does
    // not.
    QTest::newRow("suffix without dot") << "https://evilsvc.localhost/login/oauth-callback" << false;
    QTest::newRow("wechat host") << "https://open.wechat.localhost/login/oauth-callback" + q << false;
    QTest::newRow("http on the service domain") << "http://svc.localhost/login/oauth-callback" + q << false;
    QTest::newRow("wrong case in path") << "https://svc.localhost/LOGIN/oauth-callback" << false;
    QTest::newRow("other path") << "https://svc.localhost/login/done" << false;
    // A space is not allowed in a host name, so QUrl yields an invalid URL.
    QTest::newRow("invalid") << "https://exa mple/login/oauth-callback" << false;
}

void WeChatTest::callbackRecognised()
{
    QFETCH(QString, url);
    QTEST(CommerceShell::isWechatOAuthCallback(QUrl(url), wechatSettings()), "callback");
}

void WeChatTest::refusedBeforeAnyWindow_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("states");
    QTest::addColumn<QString>("error");
    // The three link rows carry a state, so the link is their only fault; the last row has a good
    // https link, so the empty state list is what gets refused.
    QTest::newRow("no link") << "" << QStringList{"S"} << "未获取到微信授权链接";
    QTest::newRow("http link") << "http://open.wechat.localhost/connect" << QStringList{"S"} << "微信授权链接无效";
    QTest::newRow("not a link") << "://" << QStringList{"S"} << "微信授权链接无效";
    QTest::newRow("no states") << "https://open.wechat.localhost/connect" << QStringList{} << "微信登录 state 校验失败，无法开始授权";
}

void WeChatTest::refusedBeforeAnyWindow()
{
    QFETCH(QString, url);
    QFETCH(QStringList, states);
    CommerceShell shell(wechatSettings());
    // The spy has to exist before the call: the count is read right after it with no event loop in
    // between, so the error must be emitted synchronously.
    QSignalSpy errors(&shell, &CommerceShell::wechatLoginError);
    shell.openWechatLogin(url, states);
    QCOMPARE(errors.count(), 1);
    QTEST(errors.at(0).at(0).toString(), "error");
    // A refusal leaves no dialog behind, not even a hidden one.
    QVERIFY(!shell.wechatDialog());
}

std::unique_ptr<QObject> makeWeChatTest()
{
    return std::make_unique<WeChatTest>();
}

#include "tst_WeChat.moc"
