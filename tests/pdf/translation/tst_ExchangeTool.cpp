#include "PdfTranslationTests.h"

#include "support/ChatCompletionsServer.h"
#include "support/PdfPseudoTranslation.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace {

const QByteArray kKey = "sk-tool-secret-98765";

QString doctool()
{
    return TestSupport::binDir() + QStringLiteral("/doctool");
}

QJsonObject parseLine(const QByteArray &line)
{
    return QJsonDocument::fromJson(line).object();
}

} // namespace

// doctool pdf exchange and pdf tokens, run as programs against the loopback service.
class ExchangeToolTest : public QObject
{
    Q_OBJECT

    ChatCompletionsServer m_server;

    TestSupport::ProcessResult exchange(const QByteArray &input, QStringList extra = {})
    {
        QStringList args{"pdf",       "exchange", "--endpoint", m_server.url().toString(), "--key-env",
                         "ZVK_PDF_TEST_KEY", "--ca-file", ChatCompletionsServer::caCertificateFile()};
        args += extra;
        return TestSupport::run(doctool(), args, input, 60000,
                                {QStringLiteral("ZVK_PDF_TEST_KEY=") + QString::fromLatin1(kKey)});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_server.start());
        m_server.setKeepAlive(true);
    }

    void init()
    {
        m_server.reset();
        m_server.setHandler(&ChatCompletionsServer::pdfEcho);
    }

    void translatesOneRequest()
    {
        const QByteArray input = R"({"source_language":"en","target_language":"zh-CN","glossary":{"Pump":"泵"},
            "units":[{"id":"p0001-r0001","index":0,"type":"text_line","text":"Cooling pump P-101A"},
                     {"id":"p0001-r0002","index":0,"text":"info@acme.com"}]})";
        const TestSupport::ProcessResult result = exchange(input, {"--protect", "--retries", "0"});
        QCOMPARE(result.exitCode, 0);
        const QJsonObject out = parseLine(result.out.trimmed());
        QCOMPARE(out.value("ok").toBool(), true);
        QCOMPARE(out.value("validation").toString(), QString());
        const QJsonObject translations = out.value("translations").toObject();
        QCOMPARE(translations.value("p0001-r0001").toString(),
                 PdfPseudoTranslation::translate(QStringLiteral("Cooling pump P-101A"), QStringList{"P-101A"}, QStringLiteral("zh-CN")));
        QCOMPARE(translations.value("p0001-r0002").toString(), QStringLiteral("info@acme.com"));
        QCOMPARE(out.value("usage").toObject().value("requests").toInt(), 1);
        QCOMPARE(out.value("usage").toObject().value("cache_consistent").toBool(), true);
        QCOMPARE(out.value("diagnostics").toObject().value("attempts").toInt(), 1);
        QVERIFY(out.value("diagnostics").toObject().contains("attempt_s_sum"));
        const QJsonArray units = m_server.requests().first().pdfUnits();
        QCOMPARE(units[0].toObject().value("protected_tokens").toArray(), QJsonArray{"P-101A"});
        QCOMPARE(units[1].toObject().value("type").toString(), QStringLiteral("text_line"));
        QVERIFY(!result.out.contains(kKey) && !result.err.contains(kKey));
    }

    void failureExitsOne()
    {
        m_server.enqueue(ChatCompletionsServer::Reply::error(401, "key " + QString::fromLatin1(kKey) + " refused"));
        const TestSupport::ProcessResult result =
            exchange(R"({"source_language":"en","target_language":"zh-CN","units":[{"id":"a","text":"Pump"}]})");
        QCOMPARE(result.exitCode, 1);
        const QJsonObject out = parseLine(result.out.trimmed());
        QCOMPARE(out.value("ok").toBool(), false);
        QVERIFY(out.value("error").toString().startsWith("DeepSeek authentication failed (HTTP 401): key [key removed]"));
        QCOMPARE(out.value("validation").toString(), out.value("error").toString());
        QVERIFY(result.err.contains("DeepSeek authentication failed"));
        QVERIFY(!result.out.contains(kKey) && !result.err.contains(kKey));
    }

    void dryRunSendsNothing()
    {
        const TestSupport::ProcessResult result =
            TestSupport::run(doctool(), {"pdf", "exchange", "--dry-run", "--model", "m-1"},
                             R"({"source_language":"zh-CN","target_language":"en","units":[{"id":"a","text":"阀门"}]})");
        QCOMPARE(result.exitCode, 0);
        const QList<QByteArray> lines = result.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        const QStringList names{"current", "openai-compatible", "minimal"};
        for (int route = 0; route < 3; ++route) {
            const QJsonObject line = parseLine(lines[route]);
            QCOMPARE(line.value("route").toInt(), route);
            QCOMPARE(line.value("name").toString(), names[route]);
            QCOMPARE(line.value("body").toObject().value("model").toString(), QStringLiteral("m-1"));
        }
        QCOMPARE(m_server.connectionCount(), 0);
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no endpoint") << QStringList{"pdf", "exchange", "--key-env", "X"};
        QTest::newRow("unknown option") << QStringList{"pdf", "exchange", "--dry-run", "--bogus"};
        QTest::newRow("bad retries") << QStringList{"pdf", "exchange", "--dry-run", "--retries", "many"};
        QTest::newRow("tokens with an argument") << QStringList{"pdf", "tokens", "x"};
    }

    void usageErrors()
    {
        QFETCH(QStringList, args);
        QCOMPARE(TestSupport::run(doctool(), args, "{}").exitCode, 2);
    }

    void tokens()
    {
        const TestSupport::ProcessResult result = TestSupport::run(
            doctool(), {"pdf", "tokens"}, "{\"text\":\"Pump P-101A, 12mm\"}\n{\"text\":\"E-mail: a@b.com\"}\n");
        QCOMPARE(result.exitCode, 0);
        const QList<QByteArray> lines = result.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        QCOMPARE(parseLine(lines[0]).value("tokens").toArray(), (QJsonArray{"12", "P-101A"}));
        QCOMPARE(parseLine(lines[0]).value("expected").toString(), QString());
        QCOMPARE(parseLine(lines[1]).value("expected").toString(), QStringLiteral("email address"));
    }
};

std::unique_ptr<QObject> makeExchangeToolTest()
{
    return std::make_unique<ExchangeToolTest>();
}

#include "tst_ExchangeTool.moc"
