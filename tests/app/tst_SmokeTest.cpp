// The packaging self-test of the embedded browser.

#include "AppTests.h"

#include "app/startup/WebEngineSmokeTest.h"

#include "support/LoopbackHttpsServer.h"

#include <QTest>

namespace {

// Each test hands runWebEngineSmokeTest the default build settings, with or without options, and
// compares the int it returns with one named result. The options change just what the test needs:
// the page, the script, the address or the time limit.
class SmokeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void packagedPagePasses()
    {
        // The real snapshot script and QR renderer on the packaged page.
        QCOMPARE(runWebEngineSmokeTest(BuildSettings::defaults()), int(SmokeTestPassed));
    }

    // The first row swaps the page and the other two swap the script. A bad link, a map without
    // qrUrl and a plain number must all end in the same result, SmokeTestNoQrCode.
    void refusedLinkGives22_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("script");
        // The renderer draws https and alipay: links only.
        QTest::newRow("plain http link")
            << QStringLiteral("<!doctype html><a id=\"qr-code\" href=\"http://qr.pay.example.com/telvo-packaged-smoke\">pay</a>")
            << QString();
        QTest::newRow("no qrUrl in the result") << QString() << QStringLiteral("({ href: location.href })");
        QTest::newRow("result not a map") << QString() << QStringLiteral("42");
    }

    void refusedLinkGives22()
    {
        QFETCH(QString, page);
        QFETCH(QString, script);
        WebEngineSmokeTestOptions options;
        options.pageHtml = page;
        options.script = script;
        QCOMPARE(runWebEngineSmokeTest(BuildSettings::defaults(), options), int(SmokeTestNoQrCode));
    }

    void failedLoadGives21()
    {
        WebEngineSmokeTestOptions options;
        // A loopback port nobody listens on: the connection is refused.
        options.pageUrl = QUrl(QStringLiteral("http://127.0.0.1:1/"));
        QCOMPARE(runWebEngineSmokeTest(BuildSettings::defaults(), options), int(SmokeTestLoadFailed));
    }

    void unfinishedPageGives20()
    {
        // Declared ahead of the run so that it outlives it. The server does listen, unlike the
        // port in failedLoadGives21, but its handler returns a reply marked never, so the load
        // neither succeeds nor fails.
        LoopbackHttpsServer server({LoopbackHttpsServer::Transport::PlainHttp, {}, 0});
        QVERIFY(server.start());
        LoopbackHttpsServer::Reply never;
        never.never = true;
        server.setHandler([never](const LoopbackHttpsServer::Request &) { return never; });
        WebEngineSmokeTestOptions options;
        options.pageUrl = server.baseUrl();
        // Only this limit ends the run, so it also sets how long the test takes, about half a
        // second.
        options.timeoutMs = 500;
        QCOMPARE(runWebEngineSmokeTest(BuildSettings::defaults(), options), int(SmokeTestTimedOut));
    }
};

} // namespace

std::unique_ptr<QObject> makeSmokeTest()
{
    return std::make_unique<SmokeTest>();
}

#include "tst_SmokeTest.moc"
