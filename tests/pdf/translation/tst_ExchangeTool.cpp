/*
 * Runs the doctool program as a child process against a loopback server held by the test object,
 * then checks its exit code, the JSON lines it prints and the requests the server recorded. The
 * server starts once for the class, and init() clears it before each test, so request counts hold
 * per test. A test may queue a reply or replace the handler, but must do so before it starts the
 * program. The key reaches the child through its environment, and three tests search both output
 * streams for it.
 */
#include "PdfTranslationTests.h"

#include "support/ChatCompletionsServer.h"
#include "support/PdfPseudoTranslation.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace {

// Searched for byte for byte in raw program output, so it has to be text that could not turn up
// there by chance.
const QByteArray kToolKey = "sk-tool-secret-98765";

QString doctool()
{
    return TestSupport::binDir() + QStringLiteral("/doctool");
}

// A line that does not hold a JSON object gives an empty object instead of an error. Its values
// then read as 0, false or an empty string, and the comparisons with real values fail.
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

    // Passes only the name of the environment variable on the command line and its value in the
    // child's environment, so the key is not among the arguments. The extra options follow the
    // fixed ones.
    TestSupport::ProcessResult exchange(const QByteArray &input, QStringList extra = {})
    {
        QStringList args{"pdf",       "exchange", "--endpoint", m_server.url().toString(), "--key-env",
                         "ZVK_PDF_TEST_KEY", "--ca-file", ChatCompletionsServer::caCertificateFile()};
        args += extra;
        return TestSupport::run(doctool(), args, input, 60000,
                                {QStringLiteral("ZVK_PDF_TEST_KEY=") + QString::fromLatin1(kToolKey)});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_server.start());
        m_server.setKeepAlive(true);
    }

    void init()
    {
        // Qt Test calls init() before each test function and each data row. The echo handler is
        // set after the reset because providerIsolation() installs its own, which would otherwise
        // answer the tests that follow.
        m_server.reset();
        m_server.setHandler(&ChatCompletionsServer::pdfEcho);
    }

    void translatesOneRequest()
    {
        // The input gives no protected tokens, and the second unit has no type. The checks on the
        // recorded request below therefore show values that the program filled in itself.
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
        // Both units travel in one request, and with no retries allowed that is also the only
        // attempt.
        QCOMPARE(out.value("usage").toObject().value("requests").toInt(), 1);
        QCOMPARE(out.value("usage").toObject().value("cache_consistent").toBool(), true);
        QCOMPARE(out.value("diagnostics").toObject().value("attempts").toInt(), 1);
        QVERIFY(out.value("diagnostics").toObject().contains("attempt_s_sum"));
        // Reads what the server received, not what the tool printed: P-101A was marked because of
        // --protect, and the missing type became text_line.
        const QJsonArray units = m_server.requests().first().pdfUnits();
        QCOMPARE(units[0].toObject().value("protected_tokens").toArray(), QJsonArray{"P-101A"});
        QCOMPARE(units[1].toObject().value("type").toString(), QStringLiteral("text_line"));
        QVERIFY(!result.out.contains(kToolKey) && !result.err.contains(kToolKey));
    }

    void failureExitsOne()
    {
        // The refusal quotes the key back, so the test can show that the program cuts it out of
        // the error text before printing it.
        m_server.enqueue(ChatCompletionsServer::Reply::error(401, "key " + QString::fromLatin1(kToolKey) + " refused"));
        const TestSupport::ProcessResult result =
            exchange(R"({"source_language":"en","target_language":"zh-CN","units":[{"id":"a","text":"Pump"}]})");
        // A translation that fails gives 1, while a command line that cannot be used gives 2, as
        // in usageErrors().
        QCOMPARE(result.exitCode, 1);
        const QJsonObject out = parseLine(result.out.trimmed());
        QCOMPARE(out.value("ok").toBool(), false);
        QVERIFY(out.value("error").toString().startsWith("DeepSeek authentication failed (HTTP 401): key [key removed]"));
        QCOMPARE(out.value("validation").toString(), out.value("error").toString());
        QVERIFY(result.err.contains("DeepSeek authentication failed"));
        QVERIFY(!result.out.contains(kToolKey) && !result.err.contains(kToolKey));
    }

    // Bypasses exchange() because a dry run has to work without an endpoint, key or certificate
    // file. It prints one request body for each route, in route order.
    void dryRunSendsNothing()
    {
        const TestSupport::ProcessResult result =
            TestSupport::run(doctool(), {"pdf", "exchange", "--dry-run", "--model", "m-1"},
                             R"({"source_language":"zh-CN","target_language":"en","units":[{"id":"a","text":"阀门"}]})");
        QCOMPARE(result.exitCode, 0);
        const QList<QByteArray> lines = result.out.trimmed().split('\n');
        // Must come before the loop: a failed QCOMPARE leaves the function, so lines[route] is not
        // read past the end.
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

    // The first row leaves out --dry-run because a dry run is accepted without an endpoint. The
    // next two include it, so that the missing endpoint cannot be the reason for their refusal.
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

    // 1,000 units through the client, twice: the second time from its memory cache.
    void providerRepeats()
    {
        // Ids count pages and regions from 1, while index counts from 0: n = 257 gives p0003-r0058
        // with index 2. The number in the text makes all 1000 texts different, so none is merged
        // with another as a duplicate.
        QJsonArray units;
        for (int n = 0; n < 1000; ++n)
            units.append(QJsonObject{{"id", QStringLiteral("p%1-r%2").arg(n / 100 + 1, 4, 10, QChar('0')).arg(n % 100 + 1, 4, 10, QChar('0'))},
                                     {"index", n / 100},
                                     {"text", QStringLiteral("Drain valve %1").arg(n)}});
        const QByteArray input = QJsonDocument(QJsonObject{{"source_language", "en"}, {"target_language", "zh-CN"},
                                                           {"units", units}})
                                     .toJson(QJsonDocument::Compact);
        // Both passes run in one process through --repeat, since a memory cache would not outlive
        // the program.
        const TestSupport::ProcessResult result = TestSupport::run(
            doctool(),
            {"pdf", "provider", "--endpoint", m_server.url().toString(), "--key-env", "ZVK_PDF_TEST_KEY", "--ca-file",
             ChatCompletionsServer::caCertificateFile(), "--concurrency", "4", "--protect", "--preflight", "--repeat",
             "2"},
            input, 120000, {QStringLiteral("ZVK_PDF_TEST_KEY=") + QString::fromLatin1(kToolKey)});
        QCOMPARE(result.exitCode, 0);
        QList<QJsonObject> responses;
        QList<QJsonObject> progress;
        // A bad event adds 100 instead of 1, so the totals of 1 and 3 below can be reached only by
        // that many good events and no bad one.
        int preflights = 0;
        int logs = 0;
        for (const QByteArray &line : result.out.trimmed().split('\n')) {
            const QJsonObject o = parseLine(line);
            // A line that is not valid JSON gives an empty event name and ends in the QFAIL
            // branch, as does an unknown event.
            const QString event = o.value("event").toString();
            if (event == "response")
                responses.append(o);
            else if (event == "progress")
                progress.append(o);
            else if (event == "preflight")
                preflights += o.value("ok").toBool() ? 1 : 100;
            else if (event == "log")
                logs += o.value("level").toString() == "INFO" ? 1 : 100;
            else
                QFAIL(line.constData());
        }
        QCOMPARE(preflights, 1);
        QCOMPARE(logs, 3); // the batches line of the preflight and of each call
        QCOMPARE(responses.size(), 2);
        QCOMPARE(responses[0].value("translations").toObject().size(), 1000);
        // 1000 units in 50 requests is 20 units a request. The preflight probe is not counted in
        // this figure.
        QCOMPARE(responses[0].value("diagnostics").toObject().value("attempts").toInt(), 50);
        QCOMPARE(responses[1].value("diagnostics").toObject().value("memory_cache_hits").toInt(), 1000);
        QCOMPARE(responses[1].value("translations"), responses[0].value("translations"));
        // One preflight request, 50 for the first pass and none for the second.
        QCOMPARE(m_server.requestCount(), 1 + 50);
        // The last report belongs to the second pass, where the cache answers every unit and no
        // batch is left to send.
        QCOMPARE(progress.last().value("cacheHits").toInt(), 1000);
        QCOMPARE(progress.last().value("batches").toInt(), 0);
        QVERIFY(!result.out.contains(kToolKey) && !result.err.contains(kToolKey));
    }

    void providerIsolation()
    {
        m_server.setHandler([](const ChatCompletionsServer::Request &sent) {
            // The whole request gets a malformed answer, so isolation splits it.
            if (sent.pdfUnits().size() < 4)
                return ChatCompletionsServer::pdfEcho(sent);
            // Names a twice and leaves out b, c and d. The parts made by the split have fewer than
            // four units and go to the echo handler instead.
            const QJsonObject twice{{"id", "a"}, {"text", "泵"}};
            return ChatCompletionsServer::Reply::pdfTranslations({twice, twice}, ChatCompletionsServer::usage(10, 5));
        });
        const QByteArray input = R"({"source_language":"en","target_language":"zh-CN","units":[
            {"id":"a","text":"Cooling pump"},{"id":"b","text":"Relief valve"},{"id":"c","text":"Day tank"},
            {"id":"d","text":"Floor drain"}]})";
        const TestSupport::ProcessResult result = TestSupport::run(
            doctool(),
            {"pdf", "provider", "--endpoint", m_server.url().toString(), "--key-env", "ZVK_PDF_TEST_KEY", "--ca-file",
             ChatCompletionsServer::caCertificateFile(), "--isolation", "--retries", "0"},
            input, 60000, {QStringLiteral("ZVK_PDF_TEST_KEY=") + QString::fromLatin1(kToolKey)});
        // Other events may be printed before the response, so only the last line is read.
        const QJsonObject response = parseLine(result.out.trimmed().split('\n').last());
        QCOMPARE(response.value("event").toString(), QStringLiteral("response"));
        QCOMPARE(response.value("translations").toObject().size(), 4);
        QCOMPARE(response.value("failures").toObject().size(), 0);
        // One split of the four units makes two further calls that carry all four again. With the
        // first request that gives the three requests counted below.
        QCOMPARE(response.value("diagnostics").toObject().value("isolation_splits").toInt(), 1);
        QCOMPARE(response.value("diagnostics").toObject().value("isolation_calls").toInt(), 2);
        QCOMPARE(response.value("diagnostics").toObject().value("isolation_resubmitted_units").toInt(), 4);
        QCOMPARE(m_server.requestCount(), 3);
        QCOMPARE(result.exitCode, 0);
    }

    void tokens()
    {
        // The command reads one JSON object a line and answers each with a line of its own,
        // without any server.
        const TestSupport::ProcessResult result = TestSupport::run(
            doctool(), {"pdf", "tokens"}, "{\"text\":\"Pump P-101A, 12mm\"}\n{\"text\":\"E-mail: a@b.com\"}\n");
        QCOMPARE(result.exitCode, 0);
        const QList<QByteArray> lines = result.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        // The tokens do not come in text order: 12 is listed first though it stands after P-101A.
        // The extra parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        QCOMPARE(parseLine(lines[0]).value("tokens").toArray(), (QJsonArray{"12", "P-101A"}));
        QCOMPARE(parseLine(lines[0]).value("expected").toString(), QString());
        QCOMPARE(parseLine(lines[1]).value("expected").toString(), QStringLiteral("email address"));
    }
};

// The class is defined in this source file, so callers get it as a plain QObject that they own.
// For the same reason the moc output is included at the end.
std::unique_ptr<QObject> makeExchangeToolTest()
{
    return std::make_unique<ExchangeToolTest>();
}

#include "tst_ExchangeTool.moc"
