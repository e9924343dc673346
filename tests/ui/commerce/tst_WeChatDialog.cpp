// The WeChat sign-in window in the embedded browser, against loopback pages
// on *.localhost names (Chromium maps them to 127.0.0.1).

#include "support/EventWait.h"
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

#include <algorithm>
#include <vector>

using namespace TelvoCommerce;

// One loopback server and one set of settings serve the whole class, while each test builds its
// own CommerceShell. A typical run opens the authorisation page, whose script sends the browser to
// a callback link, and the test then watches the shell's captured, error and canceled signals.
class WeChatDialogTest : public QObject
{
    Q_OBJECT

    LoopbackHttpsServer m_server;
    BuildSettings m_settings;
    int m_mark = 0; // requests before the running test

    QString origin(const char *host) const
    {
        // The port is read from the server on each call, so the links are usable only after
        // initTestCase() has started it.
        return QStringLiteral("https://%1:%2").arg(QString::fromLatin1(host)).arg(m_server.port());
    }

    // The authorisation page: it sends the browser on to the query's "to".
    QString authorize(const QString &target) const
    {
        // The target is encoded as a whole so that its own ? and & stay inside "to". Left bare,
        // the &state=S of a callback would become a parameter of /connect and be lost on the way.
        return origin("open.wechat.localhost") + QStringLiteral("/connect?to=")
               + QString::fromLatin1(QUrl::toPercentEncoding(target));
    }

    // A page on `host` that runs `js`.
    QString running(const char *host, const QString &js) const
    {
        return origin(host) + QStringLiteral("/run?js=") + QString::fromLatin1(QUrl::toPercentEncoding(js));
    }

    // The query is appended untouched, so callers write it already percent-encoded, which lets the
    // data rows decide exactly what the browser receives.
    QString callback(const QString &query) const
    {
        return origin("svc.localhost") + QStringLiteral("/login/oauth-callback?") + query;
    }

    bool requested(const QByteArray &pathPart) const
    {
        // The server's log grows over the whole class, so requests before m_mark are skipped: with
        // a mark of 40 the search starts at the 41st. The match is on the raw path and query, so
        // text that sits percent-encoded inside another link, such as result%3D, does not count.
        const QList<LoopbackHttpsServer::Request> requests = m_server.requests().mid(m_mark);
        return std::any_of(requests.cbegin(), requests.cend(),
                           [&](const LoopbackHttpsServer::Request &r) { return r.path.contains(pathPart); });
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
        // When initTestCase() fails, QTest runs none of the test functions, so a server that
        // cannot start gives one clear error instead of many timeouts.
        QVERIFY2(m_server.start(&error), qPrintable(error));
        m_server.setHandler([](const LoopbackHttpsServer::Request &request) {
            LoopbackHttpsServer::Reply reply;
            reply.contentType = "text/html; charset=utf-8";
            // The request holds just a path and query; the dummy scheme and host make it a full
            // URL that QUrl can split.
            const QUrl url(QString::fromLatin1("https://x" + request.path));
            // A page that runs the script it is given.
            if (url.path().startsWith(QLatin1String("/run"))) {
                // The branch tests for a prefix, so /run/login/oauth-callback is served here too,
                // which lets a test run a script on a page whose path also counts as a callback.
                const QString js = QUrlQuery(url).queryItemValue(QStringLiteral("js"), QUrl::FullyDecoded);
                reply.body = "<html><body>run<script>" + js.toUtf8() + "</script></body></html>";
                return reply;
            }
            if (url.path() == QLatin1String("/connect")) {
                const QString to = QUrlQuery(url).queryItemValue(QStringLiteral("to"), QUrl::FullyDecoded);
                reply.body = "<html><body>authorize<script>location.href = "
                             + QJsonDocument(QJsonArray{to}).toJson(QJsonDocument::Compact).mid(1).chopped(1) + ";</script></body></html>";
                return reply;
            }
            // Other paths get this plain page, including the callback itself, so the browser
            // always has something to load.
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
        // The callback's state decodes to "ab+c d" while the issued one is "ab+c+d". They must
        // still match, a space standing for a plus, and the signal must carry the received form,
        // not the issued one.
        shell.openWechatLogin(authorize(callback), {QStringLiteral("ab+c+d")});
        QVERIFY(shell.wechatDialog());
        QCOMPARE(shell.wechatDialog()->size(), QSize(320, 480));
        // A second link while the window is up only raises it.
        QPointer<QDialog> first = shell.wechatDialog();
        // The second call brings a different state on purpose. If it replaced the first list, the
        // callback's state would no longer match and no code would be captured.
        shell.openWechatLogin(authorize(callback), {QStringLiteral("other")});
        QCOMPARE(shell.wechatDialog(), first.data());
        // The long limit allows for starting the browser engine, which happens in this test as the
        // first in the class to open a page.
        QVERIFY(captured.wait(60000));
        qInfo("first WeChat window: browser start to callback %lld ms", started.elapsed());
        QCOMPARE(captured.count(), 1);
        QCOMPARE(captured.at(0).at(0).toString(), QStringLiteral("C1"));
        QCOMPARE(captured.at(0).at(1).toString(), QStringLiteral("ab+c d"));
        // The dialog may be deleted or merely hidden once it is done; the QPointer turns null in
        // the first case, so both are accepted.
        QTRY_VERIFY(first.isNull() || !first->isVisible());
        QVERIFY(!shell.wechatDialog());
        // Closing after a successful sign-in must not be reported as a cancellation as well.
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
        // There is no signal to wait for when nothing should happen, so the test gives the
        // redirect time to arrive and then checks that neither a code nor an error was reported.
        QTest::qWait(1500);
        QCOMPARE(captured.count(), 0);
        QCOMPARE(errors.count(), 0);
        // Stands for the user closing the window: one cancellation, reported before reject()
        // returns, and the shell lets go of the dialog.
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
        QVERIFY(errors.wait(TestSupport::kEventWaitMs));
        // With no description in the query the bare error code ends the message; the "description
        // only" row below covers the opposite case.
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("微信登录失败：access_denied"));
        QTRY_VERIFY(!shell.wechatDialog());
        QCOMPARE(canceled.count(), 0);
    }

    // The callback's query as the browser delivers it: what is missing or
    // unexpected ends the sign-in with its message, percent-encoded values
    // are compared and handed on decoded.
    void callbackQueries_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("states");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("state");
        // Rows that expect an error leave code and state empty, because the test reads those
        // columns only on success.
        QTest::newRow("no code") << "state=S" << QStringList{"S"} << "微信登录回调缺少 code" << "" << "";
        QTest::newRow("no state") << "code=C" << QStringList{"S"} << "微信登录 state 校验失败，请重新发起登录" << "" << "";
        QTest::newRow("state not issued")
            << "code=C&state=T" << QStringList{"S"} << "微信登录 state 校验失败，请重新发起登录" << "" << "";
        QTest::newRow("description only")
            << "error_description=user%20denied" << QStringList{"S"} << "微信登录失败：user denied" << "" << "";
        // Traced through: C%2B1 becomes C+1, and a%2Fb%3D%E4%B8%AD becomes a/b=中. That is the
        // second state in the list, so a match with any issued state is enough, not just the
        // first.
        QTest::newRow("percent-decoded")
            << "code=C%2B1&state=a%2Fb%3D%E4%B8%AD" << QStringList{"x", "a/b=中"} << "" << "C+1" << "a/b=中";
    }

    void callbackQueries()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, states);
        QFETCH(QString, error);
        CommerceShell shell(m_settings);
        shell.show();
        QSignalSpy captured(&shell, &CommerceShell::wechatLoginCodeCaptured);
        QSignalSpy errors(&shell, &CommerceShell::wechatLoginError);
        QSignalSpy canceled(&shell, &CommerceShell::wechatLoginCanceled);
        shell.openWechatLogin(authorize(callback(query)), states);
        QVERIFY(shell.wechatDialog());
        // Waiting for either signal lets a wrong outcome fail at once in the comparisons below,
        // instead of running into the timeout.
        QTRY_VERIFY_WITH_TIMEOUT(captured.count() + errors.count() > 0, TestSupport::kEventWaitMs);
        QTRY_VERIFY(!shell.wechatDialog());
        if (error.isEmpty()) {
            QCOMPARE(errors.count(), 0);
            QCOMPARE(captured.count(), 1);
            // QTEST fetches the expected value from the named column itself, so code and state
            // need no QFETCH above.
            QTEST(captured.at(0).at(0).toString(), "code");
            QTEST(captured.at(0).at(1).toString(), "state");
        } else {
            QCOMPARE(captured.count(), 0);
            QCOMPARE(errors.count(), 1);
            QCOMPARE(errors.at(0).at(0).toString(), error);
        }
        QCOMPARE(canceled.count(), 0);
    }

    // The callback page changing its URL again (to another callback) is
    // not a second sign-in.
    void urlChangesAfterTheCallbackAreIgnored()
    {
        CommerceShell shell(m_settings);
        shell.show();
        QSignalSpy captured(&shell, &CommerceShell::wechatLoginCodeCaptured);
        QSignalSpy errors(&shell, &CommerceShell::wechatLoginError);
        QSignalSpy canceled(&shell, &CommerceShell::wechatLoginCanceled);
        m_mark = m_server.requestCount();
        const QString again = callback(QStringLiteral("code=C3&state=S"));
        // The script changes the URL twice: replaceState() swaps in the C2 callback without
        // loading anything, then location.href loads the C3 one. Each looks like a valid callback
        // with the right state, so only the shell's own bookkeeping can keep them from counting.
        const QString js = QStringLiteral("history.replaceState(null, '', '/login/oauth-callback?code=C2&state=S');"
                                          "location.href = '%1';").arg(again);
        // The first callback is served by the runner page under the callback path.
        const QString first = origin("svc.localhost") + QStringLiteral("/run/login/oauth-callback?code=C1&state=S&js=")
                              + QString::fromLatin1(QUrl::toPercentEncoding(js));
        // The first link has to satisfy both sides: its path contains /login/oauth-callback, so
        // the shell takes code C1 from it, and it begins with /run, so the server answers with the
        // script.
        shell.openWechatLogin(authorize(first), {QStringLiteral("S")});
        QVERIFY(captured.wait(TestSupport::kEventWaitMs));
        // Leaves time for a late second capture, error or cancellation to show up before the
        // counts are checked.
        QTest::qWait(1000);
        QCOMPARE(captured.count(), 1);
        QCOMPARE(captured.at(0).at(0).toString(), QStringLiteral("C1"));
        QCOMPARE(errors.count(), 0);
        QCOMPARE(canceled.count(), 0);
        QVERIFY(!shell.wechatDialog());
    }

    // A script's window.open makes no window and loads nothing, and the
    // window stays open until closed.
    void windowOpenIsRefused()
    {
        CommerceShell shell(m_settings);
        shell.show();
        QSignalSpy captured(&shell, &CommerceShell::wechatLoginCodeCaptured);
        QSignalSpy errors(&shell, &CommerceShell::wechatLoginError);
        QSignalSpy canceled(&shell, &CommerceShell::wechatLoginCanceled);
        // Taken before the window opens, so requested() ignores callbacks that earlier tests
        // loaded from the same server.
        m_mark = m_server.requestCount();
        // The page reports what window.open() returned by moving to /run?result=opened or
        // /run?result=refused, which the test then reads from the server's log.
        const QString js = QStringLiteral("var w = window.open('%1');"
                                          "location.replace('/run?result=' + (w ? 'opened' : 'refused'));")
                               .arg(callback(QStringLiteral("code=W&state=S")));
        shell.openWechatLogin(running("open.wechat.localhost", js), {QStringLiteral("S")});
        QDialog *dialog = shell.wechatDialog();
        QVERIFY(dialog);
        // Waits for either report and checks which one came afterwards, so an opened window fails
        // immediately and not after the full timeout.
        QTRY_VERIFY_WITH_TIMEOUT(requested("result="), TestSupport::kEventWaitMs);
        QVERIFY(requested("result=refused"));
        // A window opened in spite of the report would load its page a little later, so the log is
        // checked for the callback only after this pause.
        QTest::qWait(500);
        QVERIFY(!requested("/login/oauth-callback"));
        QCOMPARE(captured.count(), 0);
        QCOMPARE(errors.count(), 0);
        QCOMPARE(shell.wechatDialog(), dialog);
        // Closing by hand is what ends this sign-in, and it counts as one cancellation.
        dialog->reject();
        QCOMPARE(canceled.count(), 1);
    }
};

// The order of the steps matters: the environment and the application attribute have to be in
// place before QApplication and the browser engine read them.
int main(int argc, char **argv)
{
    UiTest::isolateEnvironment();
    // Tests only: the loopback server's certificate names 127.0.0.1.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // Appended to flags already in the environment, so a caller's own switches still apply; the
    // leading space separates the two and trimmed() removes it when the variable was unset.
    flags += " --disable-gpu --ignore-certificate-errors";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.trimmed());
    // Qt WebEngine needs shared OpenGL contexts, and Qt honours this attribute only when it is set
    // before the application object is created.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    UiTest::installUrlHandlers();
    // Declared after the application, so the test objects and the server they own are destroyed
    // while it still exists.
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(std::make_unique<WeChatDialogTest>());
    return TestSupport::runTestObjects(tests, argc, argv);
}

#include "tst_WeChatDialog.moc"
