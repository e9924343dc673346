// The WeChat sign-in window in the embedded browser, against loopback pages
// on *.localhost names (Chromium maps them to 127.0.0.1).

#include "support/LoopbackHttpsServer.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"
#include "ui/commerce/CommerceShell.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>
#include <QSignalSpy>
#include <QTest>

#include <vector>

using namespace TelvoCommerce;

class WeChatDialogTest : public QObject
{
    Q_OBJECT

    LoopbackHttpsServer m_server;
    BuildSettings m_settings;

    QString origin(const char *host) const
    {
        return QStringLiteral("https://%1:%2").arg(QString::fromLatin1(host)).arg(m_server.port());
    }

    // The authorisation page: it sends the browser on to the query's "to".
    QString authorize(const QString &target) const
    {
        return origin("open.wechat.localhost") + QStringLiteral("/connect?to=")
               + QString::fromLatin1(QUrl::toPercentEncoding(target));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_settings = BuildSettings::defaults();
        m_settings.serviceDomain = QStringLiteral("svc.localhost");
        m_settings.productWebSite = QUrl(QStringLiteral("https://www.product.localhost"));
        m_settings.wechatOAuthHost = QStringLiteral("open.wechat.localhost");
        m_settings.wechatDomain = QStringLiteral("wechat.localhost");
        m_settings.wechatInternationalDomain = QStringLiteral("wechat-intl.localhost");
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
        m_server.setHandler([](const LoopbackHttpsServer::Request &request) {
            LoopbackHttpsServer::Reply reply;
            reply.contentType = "text/html; charset=utf-8";
            const QUrl url(QString::fromLatin1("https://x" + request.path));
            if (url.path() == QLatin1String("/connect")) {
                const QString to = QUrlQuery(url).queryItemValue(QStringLiteral("to"), QUrl::FullyDecoded);
                reply.body = "<html><body>authorize<script>location.href = "
                             + QJsonDocument(QJsonArray{to}).toJson(QJsonDocument::Compact).mid(1).chopped(1) + ";</script></body></html>";
                return reply;
            }
            reply.body = "<html><body>page</body></html>";
            return reply;
        });
    }

    void callbackSignsInWithTheStateAsReceived()
    {
        CommerceShell shell(m_settings);
        shell.show();
        QSignalSpy captured(&shell, &CommerceShell::wechatLoginCodeCaptured);
        QSignalSpy canceled(&shell, &CommerceShell::wechatLoginCanceled);
        const QString callback =
            origin("svc.localhost") + QStringLiteral("/login/oauth-callback?code=C1&state=ab%2Bc%20d");
        QElapsedTimer started;
        started.start();
        shell.openWechatLogin(authorize(callback), {QStringLiteral("ab+c+d")});
        QVERIFY(shell.wechatDialog());
        QCOMPARE(shell.wechatDialog()->size(), QSize(320, 480));
        // A second link while the window is up only raises it.
        QPointer<QDialog> first = shell.wechatDialog();
        shell.openWechatLogin(authorize(callback), {QStringLiteral("other")});
        QCOMPARE(shell.wechatDialog(), first.data());
        QVERIFY(captured.wait(60000));
        qInfo("first WeChat window: browser start to callback %lld ms", started.elapsed());
        QCOMPARE(captured.count(), 1);
        QCOMPARE(captured.at(0).at(0).toString(), QStringLiteral("C1"));
        QCOMPARE(captured.at(0).at(1).toString(), QStringLiteral("ab+c d"));
        QTRY_VERIFY(first.isNull() || !first->isVisible());
        QVERIFY(!shell.wechatDialog());
        QCOMPARE(canceled.count(), 0);
    }

    void callbackOnAnotherHostIsRefused()
    {
        CommerceShell shell(m_settings);
        shell.show();
        QSignalSpy captured(&shell, &CommerceShell::wechatLoginCodeCaptured);
        QSignalSpy errors(&shell, &CommerceShell::wechatLoginError);
        QSignalSpy canceled(&shell, &CommerceShell::wechatLoginCanceled);
        const QString foreign = origin("evil.localhost") + QStringLiteral("/login/oauth-callback?code=C2&state=S");
        shell.openWechatLogin(authorize(foreign), {QStringLiteral("S")});
        QDialog *dialog = shell.wechatDialog();
        QVERIFY(dialog);
        QTest::qWait(1500);
        QCOMPARE(captured.count(), 0);
        QCOMPARE(errors.count(), 0);
        dialog->reject();
        QCOMPARE(canceled.count(), 1);
        QVERIFY(!shell.wechatDialog());
    }

    void errorCallbackReportsTheError()
    {
        CommerceShell shell(m_settings);
        shell.show();
        QSignalSpy errors(&shell, &CommerceShell::wechatLoginError);
        QSignalSpy canceled(&shell, &CommerceShell::wechatLoginCanceled);
        const QString callback = origin("svc.localhost") + QStringLiteral("/login/oauth-callback?error=access_denied");
        shell.openWechatLogin(authorize(callback), {QStringLiteral("S")});
        QVERIFY(errors.wait(30000));
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("微信登录失败：access_denied"));
        QTRY_VERIFY(!shell.wechatDialog());
        QCOMPARE(canceled.count(), 0);
    }
};

int main(int argc, char **argv)
{
    UiTest::isolateEnvironment();
    // Tests only: the loopback server's certificate names 127.0.0.1.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    flags += " --disable-gpu --ignore-certificate-errors";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.trimmed());
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    UiTest::installUrlHandlers();
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(std::make_unique<WeChatDialogTest>());
    return TestSupport::runTestObjects(tests, argc, argv);
}

#include "tst_WeChatDialog.moc"
