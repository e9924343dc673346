// cadtool translate against the loopback service: a whole drawing's texts,
// and the refusals of the networked form.

#include "WireTests.h"

#include "support/TestSupport.h"

#include <QJsonDocument>
#include <QTest>

namespace {

// The tests run the built command line program as a separate process, so arguments, environment,
// output and exit code are all exercised for real.
QString cadtool()
{
    return TestSupport::binDir() + QStringLiteral("/cadtool");
}

// The tool is told the name of this variable and reads the key from its environment, which keeps
// the key off the command line.
const QString kKeyVariable = QStringLiteral("ZVK_WIRE_TEST_KEY");
// A distinctive value, so that searching the tool's output for it gives a meaningful answer.
const QByteArray kCadToolKey = QByteArrayLiteral("sk-cadtool-secret");

// Splits output into one object per line and skips blank ones, such as the piece after the final
// line break. A line that is not a JSON object still yields an empty object, so it shows up in the
// size checks.
QList<QJsonObject> jsonLines(const QByteArray &out)
{
    QList<QJsonObject> lines;
    for (const QByteArray &line : out.split('\n')) {
        if (!line.trimmed().isEmpty())
            lines.append(QJsonDocument::fromJson(line).object());
    }
    return lines;
}

} // namespace

// Each case starts cadtool with JSON lines on its input and judges exit code, output and errors,
// plus what the loopback server received. Exit code 2 stands for a refused command line, 1 for a
// run whose translation failed.
class CadToolNetworkTest : public WireTest
{
    Q_OBJECT

private:
    // Without trust the test CA is left out and everything else stays the same, so the certificate
    // is the only difference between the two networked cases.
    QStringList translateArgs(bool trust) const
    {
        QStringList args{QStringLiteral("translate"), QStringLiteral("--endpoint"), m_server.url().toString(),
                         QStringLiteral("--key-env"), kKeyVariable, QStringLiteral("--from"), QStringLiteral("en"),
                         QStringLiteral("--to"), QStringLiteral("zh-Hans")};
        if (trust)
            args << QStringLiteral("--ca-file") << ChatCompletionsServer::caCertificateFile();
        return args;
    }

private Q_SLOTS:
    // Feeds the output of one cadtool command straight into another, so the dump format and the
    // input format of translate are checked against each other.
    void wholeDrawing()
    {
        ZVK_REQUIRE_FIXTURES(fixtures);
        const TestSupport::ProcessResult dump =
            TestSupport::run(cadtool(), {QStringLiteral("dump"), fixtures + QStringLiteral("/cad/example_r12.dxf")});
        QVERIFY2(dump.exitCode == 0, dump.err.constData());
        const QList<QJsonObject> texts = jsonLines(dump.out);
        // Guards the loop below, which would pass without checking anything if the dump were
        // empty.
        QVERIFY(texts.size() > 30);

        const TestSupport::ProcessResult r = TestSupport::run(cadtool(), translateArgs(true), dump.out, 120000,
                                                              {kKeyVariable + QLatin1Char('=') + QString::fromUtf8(kCadToolKey)});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        const QList<QJsonObject> results = jsonLines(r.out);
        QCOMPARE(results.size(), texts.size());
        for (qsizetype i = 0; i < texts.size(); ++i) {
            // Results must come back in input order with their ids, blank texts included.
            QCOMPARE(results[i].value("id").toString(), texts[i].value("id").toString());
            const QString text = texts[i].value("text").toString().trimmed();
            if (text.isEmpty())
                continue; // nothing for the service to translate
            QVERIFY2(results[i].value("success").toBool(), qPrintable(results[i].value("errorMessage").toString()));
            // The service answers with the target language in front of the text. Only the outer
            // blanks of the whole are trimmed: " PUMP " is expected as "zh-Hans: PUMP", with the
            // inner blank kept.
            QCOMPARE(results[i].value("translatedText").toString(),
                     QString(QStringLiteral("zh-Hans:") + texts[i].value("text").toString()).trimmed());
        }
        QVERIFY(m_server.requestCount() >= 1);
        // The key must reach the service in the header, and the check below makes sure it appears
        // in neither output stream.
        QCOMPARE(m_server.requests().first().header("Authorization"), QByteArray("Bearer ") + kCadToolKey);
        QVERIFY(!r.out.contains(kCadToolKey) && !r.err.contains(kCadToolKey));
    }

    void refusals_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        const QStringList base{QStringLiteral("translate"), QStringLiteral("--from"), QStringLiteral("en"),
                               QStringLiteral("--to"), QStringLiteral("zh-Hans"), QStringLiteral("--key-env"), kKeyVariable};
        QTest::newRow("plain http") << base + QStringList{QStringLiteral("--endpoint"), QStringLiteral("http://127.0.0.1:9/x")}
                                    << QString::fromUtf8(kCadToolKey) << 2 << QStringLiteral("--endpoint must be an https URL");
        // The empty value still sets the variable, so this covers a variable that exists but holds
        // nothing.
        QTest::newRow("no key in the environment")
            << base + QStringList{QStringLiteral("--endpoint"), QStringLiteral("https://127.0.0.1:9/x")} << QString() << 2
            << QStringLiteral("holds no key");
        // A line break inside a header value would end that header and start another, so the key
        // has to be turned down before any request is built.
        QTest::newRow("line break in the key")
            << base + QStringList{QStringLiteral("--endpoint"), QStringLiteral("https://127.0.0.1:9/x")}
            << QStringLiteral("sk-a\r\nX-Injected: 1") << 2 << QStringLiteral("other than printable ASCII");
        // Spelled out in full because the shared base already contains --key-env.
        QTest::newRow("endpoint without key variable")
            << QStringList{QStringLiteral("translate"), QStringLiteral("--from"), QStringLiteral("en"), QStringLiteral("--to"),
                           QStringLiteral("zh"), QStringLiteral("--endpoint"), QStringLiteral("https://127.0.0.1:9/x")}
            << QString::fromUtf8(kCadToolKey) << 2 << QStringLiteral("--endpoint and --key-env go together");
    }

    void refusals()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, key);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        const QStringList env{kKeyVariable + QLatin1Char('=') + key};
        // The input line is valid, so the refusal can only come from the arguments or the key. The
        // empty output shows that it happened before any text was handled.
        const TestSupport::ProcessResult r =
            TestSupport::run(cadtool(), args, QByteArray("{\"id\":\"a\",\"text\":\"b\"}\n"), 60000, env);
        QCOMPARE(r.exitCode, exitCode);
        QVERIFY2(QString::fromUtf8(r.err).contains(message), r.err.constData());
        QVERIFY(r.out.isEmpty());
    }

    void untrustedPeerIsRefused()
    {
        // Without the test CA the certificate does not verify: nothing reaches the service.
        const TestSupport::ProcessResult r =
            TestSupport::run(cadtool(), translateArgs(false), QByteArray("{\"id\":\"a\",\"text\":\"pump\"}\n"), 60000,
                             {kKeyVariable + QLatin1Char('=') + QString::fromUtf8(kCadToolKey)});
        // Unlike a refused command line, a failed connection still yields one result line per
        // text, with the error inside it.
        QCOMPARE(r.exitCode, 1);
        const QList<QJsonObject> results = jsonLines(r.out);
        QCOMPARE(results.size(), 1);
        QVERIFY(!results[0].value("success").toBool());
        QCOMPARE(results[0].value("errorCode").toString(), QStringLiteral("TRANSLATION_NETWORK_ERROR"));
        // The TLS handshake fails before an HTTP request is written, so neither the text nor the
        // key leaves the tool.
        QCOMPARE(m_server.requestCount(), 0);
    }
};

// Gives other code access to the class, which is defined only in this source file; ownership
// passes to the caller.
std::unique_ptr<QObject> makeCadToolNetworkTest()
{
    return std::make_unique<CadToolNetworkTest>();
}

#include "tst_CadToolNetwork.moc"
