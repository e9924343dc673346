/*
 * Checks a chat-completions exchange end to end against a loopback server, from the bytes of the
 * request to the translations, error text, usage counts and diagnostics that come back. A test
 * arranges the server's answer, by queue or by handler, then calls exchangeOnWorker, or starts
 * threads itself, to run the client away from the test thread. It then compares the response with
 * what the server recorded, so a request too many or too few shows up as well as a wrong result.
 * One server is shared, and init resets it before each run. Two tests need no exchange:
 * promptSentences and pseudoTranslation.
 */
#include "PdfTranslationTests.h"

#include "pdf/reader/TranslationQuality.h"
#include "pdf/translation/client/PdfChatExchange.h"
#include "support/ChatCompletionsServer.h"
#include "support/EventWait.h"
#include "support/LoopbackHttpsServer.h"
#include "support/PdfPseudoTranslation.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QSet>
#include <QTest>

#include <functional>
#include <thread>

using namespace plexa::translation;
using PdfTranslationTests::request;
using PdfTranslationTests::unit;
using TelvoPdf::TelvoPdfDeepSeekLeaseClient;

namespace {

// Twenty-two printable ASCII characters. echoedKeyFailsItsUnit and keyAcrossTheCutIsRemoved depend
// on its length and on its first letters, so a different key means working out their positions and
// search strings again.
const QByteArray kKey = "sk-pdf-test-0123456789";

// One exchange on a thread of its own with its own manager, as a worker runs it.
TranslationResponse exchangeOnWorker(const TelvoPdfDeepSeekLeaseClient::Options &options,
                                     const TranslationRequest &req)
{
    TranslationResponse response;
    // Capturing by reference holds only because the join comes before the return. The manager is
    // created inside the thread because a QObject belongs to the thread that makes it, and its
    // replies are delivered there.
    std::thread worker([&] {
        QNetworkAccessManager manager;
        response = TelvoPdf::exchangeChatCompletions(options, req, manager);
    });
    // The calling thread blocks here without an event loop, so the server has to answer from some
    // other thread, and a reply handler runs outside the test's own thread. The join also makes
    // the worker's write to response visible before it is returned.
    worker.join();
    return response;
}

QString dataPath(const QString &name)
{
    return TestSupport::sourceDir() + QStringLiteral("/tests/pdf/translation/data/") + name;
}

std::string repeat(char c, int n)
{
    // Parentheses select the count-and-character constructor; braces would prefer the initializer
    // list. n must not be negative, since the cast would turn it into a huge size.
    return std::string(std::size_t(n), c);
}

// Makes one unit per size, holding that many letters, so a test can steer the length behind
// chatMaxTokens without caring about content. A size of 0 gives a unit with empty text that still
// counts as a unit.
TranslationRequest sizedRequest(std::initializer_list<int> sizes, const std::string &source = "en",
                                const std::string &target = "zh-CN")
{
    TranslationRequest r = request({}, source, target);
    int n = 0;
    for (const int size : sizes) {
        TranslationUnit u;
        // The counter is raised before use, so the ids run p0001-r1001, p0001-r1002 and so on. It
        // restarts with each call, so units joined from two calls would share ids.
        u.id = "p0001-r" + std::to_string(1000 + ++n).substr(0);
        u.type = "text_line";
        u.text = repeat('a', size);
        r.units.push_back(u);
    }
    return r;
}

// Takes the reply by value and returns it, so it can be wrapped around raw() inside a data row.
ChatCompletionsServer::Reply withHeader(ChatCompletionsServer::Reply reply, const QByteArray &name,
                                        const QByteArray &value)
{
    reply.headers.append({name, value});
    return reply;
}

// Gives full control over status, body and type for replies that are not in the service's normal
// shape. Rows that pass an empty contentType expect an error message without a content-type part.
ChatCompletionsServer::Reply raw(int status, const QByteArray &body, const QByteArray &contentType = "application/json")
{
    ChatCompletionsServer::Reply reply;
    reply.status = status;
    reply.body = body;
    reply.contentType = contentType;
    return reply;
}

} // namespace

// Qt Test runs the private slots; a slot with a matching _data function runs once for each row
// that function adds. The m_server member lives as long as the test object, so what one run leaves
// on it would reach the next if init did not clear it.
class ChatExchangeTest : public QObject
{
    Q_OBJECT

    ChatCompletionsServer m_server;

    // The endpoint is read from the server, so initTestCase must have started it first. retries
    // counts repeats after the first attempt: 2 allows three attempts, as rateLimitedThreeTimes
    // shows.
    TelvoPdfDeepSeekLeaseClient::Options options(int retries = 2) const
    {
        TelvoPdfDeepSeekLeaseClient::Options o;
        o.apiKey = kKey;
        o.endpoint = m_server.url();
        o.transportRetries = retries;
        return o;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
        // parallelWorkers expects five exchanges to share one connection, which works only while
        // the server keeps connections open.
        m_server.setKeepAlive(true);
    }

    // Qt Test calls this before each test function and, where there is a data table, before each
    // row. Tests compare exact request and connection counts, so numbers carried over from an
    // earlier run would fail them.
    void init()
    {
        m_server.reset();
        // This is the answer a test gets if it arranges nothing, as in parallelWorkers. Tests that
        // need another one queue replies or set their own handler after this point.
        m_server.setHandler(&ChatCompletionsServer::pdfEcho);
        // The timeout that silentService sets outlasts that test, so it is put back here rather
        // than at the end of the test, where a failed check would skip it.
        TelvoPdf::setExchangeTimeoutForTesting(0);
    }

    void routeBodies_data()
    {
        QTest::addColumn<TranslationRequest>("req");
        QTest::addColumn<QString>("golden");
        QTest::addColumn<int>("maxTokens");
        // 2 x 150 + 48 x 3 = 444, raised to 512; the base prompt alone.
        QTest::newRow("small batch") << sizedRequest({100, 50, 0}) << "bodies-small" << 512;
        // One unit of ten letters gives 2 x 10 + 48 = 68, again raised to 512, so what this row
        // adds is the prompt and not the budget.
        TranslationRequest glossary = sizedRequest({10});
        glossary.glossary = {{"Pump", "泵"}};
        QTest::newRow("glossary adds the preserve sentence") << glossary << "bodies-glossary" << 512;
        TranslationRequest big = request({unit("p0002-r0001", "设备名称 P-101A"), unit("p0002-r0002", "阀门")}, "zh-CN",
                                         "en");
        // The 3000 letters alone give 2 x 3000 = 6000, above the 4096 expected, so this row pins
        // the upper bound as the first row pins the lower one.
        big.units.push_back(sizedRequest({3000}).units.front());
        QTest::newRow("chinese to english, tokens, 4096") << big << "bodies-zh-en" << 4096;
    }

    // Every route's body byte for byte, as built and as it reached the wire.
    void routeBodies()
    {
        QFETCH(TranslationRequest, req);
        QFETCH(QString, golden);
        QFETCH(int, maxTokens);
        QCOMPARE(TelvoPdf::chatMaxTokens(req), maxTokens);
        // Three 400 replies push the client through its three formats with one request each. An
        // accepted reply would end the exchange before the later bodies were sent.
        for (int i = 0; i < 3; ++i)
            m_server.enqueue(ChatCompletionsServer::Reply::error(400, QStringLiteral("bad format %1").arg(i)));
        const TranslationResponse response = exchangeOnWorker(options(), req);
        QVERIFY(!response.ok);
        const QList<ChatCompletionsServer::Request> sent = m_server.requests();
        // Both sizes are checked before the loop because it indexes the two lists by route.
        // QCOMPARE leaves the function on a mismatch, so the loop is not reached with a short
        // list.
        QCOMPARE(sent.size(), 3);
        const QJsonArray expected = QJsonDocument::fromJson(TestSupport::readFile(dataPath(golden + ".json"))).array();
        QCOMPARE(expected.size(), 3);
        for (int route = 0; route < 3; ++route) {
            // The body is also built directly, without the network, so a failure tells a change in
            // the builder apart from a change on the way out.
            const QByteArray built = TelvoPdf::chatRouteBody(options(), req, TelvoPdf::ChatRoute(route));
            // Parsing and writing the golden data again with Qt gives compact JSON with sorted
            // keys. Layout and key order in the data file therefore do not matter, while the bytes
            // of the sent body do.
            const QByteArray want = QJsonDocument(expected[route].toObject()).toJson(QJsonDocument::Compact);
            QCOMPARE(built, want);
            QCOMPARE(sent[route].body, want);
            QCOMPARE(sent[route].method, QByteArray("POST"));
            QCOMPARE(sent[route].path, QByteArray("/chat/completions"));
            QCOMPARE(sent[route].header("Content-Type"), QByteArray("application/json"));
            QCOMPARE(sent[route].header("Accept"), QByteArray("application/json"));
            QCOMPARE(sent[route].header("Authorization"), "Bearer " + kKey);
            QCOMPARE(sent[route].header("User-Agent"), QByteArray("Nerida-PDF-Translate/0.6.4"));
        }
    }

    void promptSentences()
    {
        const QString base = TelvoPdf::chatSystemPrompt(sizedRequest({5}));
        // Lengths are compared, not wording: 748 for the base, 188 more for Chinese to German, and
        // 226 more once a unit has protected tokens, 1162 in all. A reworded sentence that changes
        // length needs new numbers here.
        QCOMPARE(base.size(), 748);
        TranslationRequest western = sizedRequest({5}, "zh-CN", "de");
        QCOMPARE(TelvoPdf::chatSystemPrompt(western).size(), 748 + 188);
        western.units[0].protected_tokens = {"12"};
        QCOMPARE(TelvoPdf::chatSystemPrompt(western).size(), 748 + 188 + 226);
        // A Chinese source is not enough for the extra 188 characters: with Japanese as the target
        // the prompt stays at its base length.
        QCOMPARE(TelvoPdf::chatSystemPrompt(sizedRequest({5}, "zh", "ja")).size(), 748);
    }

    // Four workers, each with its manager, five exchanges each: all answered,
    // each worker on one kept-alive connection of its own.
    void parallelWorkers()
    {
        constexpr int kWorkers = 4;
        constexpr int kEach = 5;
        std::vector<std::thread> workers;
        // The outer vector gets its full size before the threads start and is not resized while
        // they run. Each worker appends only to its own inner vector, so no lock is needed.
        std::vector<std::vector<TranslationResponse>> responses(kWorkers);
        for (int w = 0; w < kWorkers; ++w) {
            // w is captured by value because the loop changes it while earlier threads are
            // running. responses can be a reference because the joins below come before it goes
            // out of scope.
            workers.emplace_back([this, w, &responses] {
                // One manager serves all five exchanges of a worker. A new one for each exchange
                // would open a new connection each time and break the counts below.
                QNetworkAccessManager manager;
                for (int k = 0; k < kEach; ++k) {
                    const std::string id = "w" + std::to_string(w) + "-" + std::to_string(k);
                    responses[w].push_back(TelvoPdf::exchangeChatCompletions(
                        options(), request({unit(id, "Cooling water pump " + std::to_string(k))}), manager));
                }
            });
        }
        // All threads are joined before the first check. A failed check returns from the function,
        // and destroying a thread that is still joinable would end the process.
        for (auto &worker : workers)
            worker.join();
        for (int w = 0; w < kWorkers; ++w) {
            for (int k = 0; k < kEach; ++k) {
                const TranslationResponse &r = responses[w][k];
                QVERIFY2(r.ok, r.error.c_str());
                const std::string id = "w" + std::to_string(w) + "-" + std::to_string(k);
                // The number at the end of the text is passed as the protected token, so for k = 3
                // the expected value is the pseudo-translation of the text ending in 3 with the
                // token 3 kept.
                QCOMPARE(QString::fromStdString(r.translations.at(id)),
                         PdfPseudoTranslation::translate(QString::fromStdString("Cooling water pump " + std::to_string(k)),
                                                         {QString::number(k)}, QStringLiteral("zh-CN")));
                QVERIFY(r.usage.reported && r.usage.cache_consistent && !r.usage.incomplete);
                QCOMPARE(r.diagnostics.attempts, std::uint64_t(1));
            }
        }
        QHash<QString, QSet<quint64>> connections;
        for (const auto &sent : m_server.requests()) {
            const QString id = sent.pdfUnits().first().toObject().value("id").toString();
            // The first two characters of an id such as w2-3 name the worker. This grouping needs
            // kWorkers to stay at ten or below, since w10 would be filed under w1.
            connections[id.left(2)].insert(sent.connection);
        }
        QCOMPARE(m_server.requestCount(), kWorkers * kEach);
        QCOMPARE(connections.size(), kWorkers);
        QSet<quint64> all;
        for (const auto &set : std::as_const(connections)) {
            QCOMPARE(set.size(), 1);
            all += set;
        }
        // Four sets of one connection add up to four only if no two workers shared one; a shared
        // connection would make the union smaller. The server's own count then rules out further
        // connections that carried no request.
        QCOMPARE(all.size(), kWorkers);
        QCOMPARE(m_server.connectionCount(), kWorkers);
    }

    void refusedBeforeAnyConnection_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("error");
        // An empty endpoint column means the valid address from options() is kept, so the key is
        // the only thing such a row can fail on.
        QTest::newRow("empty key") << QByteArray() << "" << "DeepSeek API key is empty";
        // A line break would make the rest of the key a header of its own.
        const QString unprintable = QStringLiteral("DeepSeek API key holds characters other than printable ASCII");
        QTest::newRow("key with CR LF") << QByteArray("sk-abc\r\nX-Injected: yes") << "" << unprintable;
        QTest::newRow("key with a space") << QByteArray("sk-abc def") << "" << unprintable;
        QTest::newRow("key with a tab") << QByteArray("sk-abc\t") << "" << unprintable;
        // The two escaped bytes are the UTF-8 form of one accented letter, both above 0x7F.
        QTest::newRow("key beyond ASCII") << QByteArray("sk-ab\xc3\xa9") << "" << unprintable;
        QTest::newRow("http") << kKey << "http://127.0.0.1:%1/chat/completions"
                              << "DeepSeek chat completions endpoint is invalid";
        QTest::newRow("no scheme") << kKey << "127.0.0.1:%1" << "DeepSeek chat completions endpoint is invalid";
    }

    void refusedBeforeAnyConnection()
    {
        QFETCH(QByteArray, key);
        QFETCH(QString, endpoint);
        QFETCH(QString, error);
        TelvoPdfDeepSeekLeaseClient::Options o = options();
        o.apiKey = key;
        // The real port is filled in, so a client that did connect would reach the running server
        // and be seen in the connection count.
        if (!endpoint.isEmpty())
            o.endpoint = QUrl(endpoint.arg(m_server.url().port()));
        const TranslationResponse r = exchangeOnWorker(o, request({unit("a", "Pump")}));
        QVERIFY(!r.ok);
        QCOMPARE(QString::fromStdString(r.error), error);
        // A refusal before sending counts neither as an attempt nor as a request in usage, which
        // sets it apart from a transport failure.
        QCOMPARE(r.diagnostics.attempts, std::uint64_t(0));
        QCOMPARE(r.usage.requests, std::uint64_t(0));
        QCOMPARE(m_server.connectionCount(), 0);
    }

    void failedStatuses_data()
    {
        using Reply = ChatCompletionsServer::Reply;
        QTest::addColumn<QList<ChatCompletionsServer::Reply>>("replies");
        QTest::addColumn<int>("retries");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<int>("fallbacks");
        QTest::addColumn<QStringList>("routesUsed");

        // The %1 for the route is left in place here and filled with the server's address in
        // failedStatuses.
        const QString prefix = QStringLiteral("DeepSeek rejected all compatible request formats (diagnostic v0.6.4, "
                                              "model=deepseek-v4-flash, route=%1). ");
        // Each 400 moves on to the next format, and the final message lists the three failures in
        // the order tried, divided by bars. The last reply has an empty body, which gets a wording
        // of its own instead of a blank detail.
        QTest::newRow("400 on every route")
            << QList<Reply>{Reply::error(400, "unknown field thinking"), Reply::error(400, "bad response_format"),
                            raw(400, "")}
            << 2
            << prefix
                   + "current: DeepSeek rejected the request format (HTTP 400): unknown field thinking, "
                     "content-type=application/json | openai-compatible: DeepSeek rejected the request format "
                     "(HTTP 400): bad response_format, content-type=application/json | minimal: DeepSeek rejected "
                     "the request format (HTTP 400): provider returned an empty error body, content-type=application/json"
            << 3 << 2 << QStringList{"thinking", "response_format", "model"};
        QTest::newRow("401 once")
            << QList<Reply>{raw(401, R"({"message":"bad key"})", "")} << 2
            << "DeepSeek authentication failed (HTTP 401): bad key" << 1 << 0 << QStringList{"thinking"};
        QTest::newRow("402 with detail, content type and trace id")
            << QList<Reply>{withHeader(raw(402, R"({"detail":"top up"})", "application/problem+json"), "x-ds-trace-id",
                                       "tr-42")}
            << 2
            << "DeepSeek account balance is insufficient (HTTP 402): top up, content-type=application/problem+json, "
               "trace-id=tr-42"
            << 1 << 0 << QStringList{"thinking"};
        // The line breaks and the run of spaces show that white space is collapsed before the cut,
        // and the 400 letters make sure the text is longer than 300. The content type is added
        // after the cut, so it survives in full.
        QByteArray html = "<html>\n  <head><title>500   Internal Server Error</title></head>\n<body>";
        html += QByteArray(400, 'x') + "</body></html>";
        QTest::newRow("html 500 simplified, then cut to 300 characters")
            << QList<Reply>{raw(500, html, "text/html")} << 0
            << "DeepSeek server error (HTTP 500): " + QString::fromUtf8(html).simplified().left(300) + QChar(0x2026)
                   + ", content-type=text/html"
            << 1 << 0 << QStringList{"thinking"};
        // The body is valid JSON but its message is blank, so the error gives the body's size
        // instead: the text counts 33 bytes.
        QTest::newRow("non-standard error body")
            << QList<Reply>{raw(418, R"({"error":{"message":""},"code":7})", "")} << 2
            << "DeepSeek request failed (HTTP 418): provider returned a non-standard error body (33 bytes)" << 1 << 0
            << QStringList{"thinking"};
        // An empty error column means the exchange must succeed. The refused first format leaves
        // two attempts and one fallback behind, and the translation comes from the second reply.
        QTest::newRow("422 then accepted on the next route")
            << QList<Reply>{Reply::error(422, "max_tokens"), Reply::pdfTranslations({QJsonObject{{"id", "a"}, {"text", "泵"}}})}
            << 2 << "" << 2 << 1 << QStringList{"thinking", "response_format"};
        // A service that quotes the key back does not get it into the message.
        QTest::newRow("key echoed") << QList<Reply>{Reply::error(403, "invalid key Bearer " + QString::fromLatin1(kKey))}
                                    << 2
                                    << "DeepSeek request failed (HTTP 403): invalid key Bearer [key removed], "
                                       "content-type=application/json"
                                    << 1 << 0 << QStringList{"thinking"};
    }

    void failedStatuses()
    {
        QFETCH(QList<ChatCompletionsServer::Reply>, replies);
        QFETCH(int, retries);
        QFETCH(QString, error);
        QFETCH(int, attempts);
        QFETCH(int, fallbacks);
        QFETCH(QStringList, routesUsed);
        for (const auto &reply : replies)
            m_server.enqueue(reply);
        const TranslationResponse r = exchangeOnWorker(options(retries), request({unit("a", "Pump")}));
        QCOMPARE(r.ok, error.isEmpty());
        // Only the row refused on every route carries %1. The others skip arg(), which would print
        // a warning about a missing place marker.
        QCOMPARE(QString::fromStdString(r.error),
                 error.contains(QLatin1String("%1")) ? error.arg(m_server.url().toString()) : error);
        QCOMPARE(int(r.diagnostics.attempts), attempts);
        QCOMPARE(int(r.diagnostics.compatibility_fallbacks), fallbacks);
        QCOMPARE(int(r.diagnostics.transport_retries), 0);
        QCOMPARE(m_server.requestCount(), attempts);
        const auto sent = m_server.requests();
        // Each string is looked for in the request of the same position, so the list checks that
        // formats were tried in order. Its length must not exceed the number of requests, which
        // the count check above ensures for these rows.
        for (int i = 0; i < routesUsed.size(); ++i)
            QVERIFY2(sent[i].body.contains(routesUsed[i].toUtf8()), qPrintable(routesUsed[i]));
        QCOMPARE(int(r.usage.requests), attempts);
        // retry_usage covers what follows the first attempt, changes of format included: three
        // attempts give 2 and a single one gives 0.
        QCOMPARE(int(r.retry_usage.requests), attempts - 1);
        QVERIFY(r.diagnostics.attempt_seconds > 0);
        if (r.ok)
            QCOMPARE(r.translations.at("a"), std::string("泵"));
    }

    // A redirect is refused after one request: the bearer key never follows
    // it to the server the Location names.
    void redirectNotFollowed()
    {
        // A real listening server is the target, so a client that followed the redirect would
        // succeed in connecting and raise its count above 0.
        ChatCompletionsServer elsewhere;
        QVERIFY(elsewhere.start());
        ChatCompletionsServer::Reply moved = raw(302, "", "");
        moved.headers.append(qMakePair(QByteArray("Location"), elsewhere.url().toEncoded()));
        m_server.enqueue(moved);
        const TranslationResponse r = exchangeOnWorker(options(2), request({unit("a", "Pump")}));
        QVERIFY(!r.ok);
        QCOMPARE(QString::fromStdString(r.error),
                 QStringLiteral("DeepSeek request failed (HTTP 302): provider returned an empty error body"));
        QCOMPARE(m_server.requestCount(), 1);
        QCOMPARE(int(r.diagnostics.attempts), 1);
        QCOMPARE(elsewhere.connectionCount(), 0);
    }

    // Repeated with back-off of 1 and then 2 seconds, then reported.
    void rateLimitedThreeTimes()
    {
        // Three replies match one attempt plus two repeats. The last one ends the exchange, so its
        // text is what the error reports.
        for (int i = 0; i < 3; ++i)
            m_server.enqueue(ChatCompletionsServer::Reply::error(429, QStringLiteral("slow down")));
        const TranslationResponse r = exchangeOnWorker(options(2), request({unit("a", "Pump")}));
        QVERIFY(!r.ok);
        QCOMPARE(QString::fromStdString(r.error),
                 QStringLiteral("DeepSeek concurrency limit reached (HTTP 429): slow down, content-type=application/json"));
        QCOMPARE(int(r.diagnostics.attempts), 3);
        QCOMPARE(int(r.diagnostics.transport_retries), 2);
        QCOMPARE(int(r.diagnostics.compatibility_fallbacks), 0);
        const auto sent = m_server.requests();
        QCOMPARE(sent.size(), 3);
        // The limits sit 50 ms below the nominal 1 and 2 seconds, which leaves room for timers
        // that fire a little early and for rounding of the timestamps.
        QVERIFY2(sent[1].receivedMs - sent[0].receivedMs >= 950, qPrintable(QString::number(sent[1].receivedMs)));
        QVERIFY2(sent[2].receivedMs - sent[1].receivedMs >= 1950, qPrintable(QString::number(sent[2].receivedMs)));
        // A rate limit repeats the same request and does not move on to another format, so the
        // first and last bodies are equal and no fallback is counted.
        QCOMPARE(sent[0].body, sent[2].body);
    }

    // A reply past 16 MiB is cut off as it arrives and asked for no second
    // time, neither re-sent nor in another format: it was processed and paid
    // for, and a broken service sends it again.
    void oversizedReplyRefused_data()
    {
        QTest::addColumn<qint64>("bodyBytes");
        QTest::addColumn<qint64>("contentLength");
        QTest::addColumn<int>("status");
        // Only 1024 bytes are sent under a header that promises 1 GiB, so the refusal has to come
        // from the announced length and not from counting what arrived.
        QTest::newRow("1 GiB announced") << qint64(1024) << (qint64(1) << 30) << 200;
        QTest::newRow("17 MiB announced") << (qint64(17) << 20) << qint64(-1) << 200;
        // With no length in the header the limit can take effect only by counting bytes as they
        // arrive. The next row does the same with status 500, since error pages are held to the
        // limit too.
        QTest::newRow("17 MiB without a length") << (qint64(17) << 20) << qint64(-2) << 200;
        QTest::newRow("17 MiB error page") << (qint64(17) << 20) << qint64(-2) << 500;
    }

    void oversizedReplyRefused()
    {
        QFETCH(qint64, bodyBytes);
        QFETCH(qint64, contentLength);
        QFETCH(int, status);
        // A handler answers each request alike, where a queued reply would serve just one. A
        // client that asked again would get the same oversized body and be caught by the request
        // count.
        m_server.setHandler([=](const ChatCompletionsServer::Request &) {
            ChatCompletionsServer::Reply reply = ChatCompletionsServer::Reply::huge(bodyBytes, contentLength);
            reply.status = status;
            return reply;
        });
        const TranslationResponse r = exchangeOnWorker(options(2), request({unit("a", "Pump")}));
        QVERIFY(!r.ok);
        QCOMPARE(QString::fromStdString(r.error), QStringLiteral("DeepSeek reply exceeds 16 MiB (HTTP %1)").arg(status));
        QCOMPARE(m_server.requestCount(), 1);
        QCOMPARE(int(r.diagnostics.attempts), 1);
        QCOMPARE(int(r.diagnostics.compatibility_fallbacks), 0);
        QCOMPARE(int(r.usage.requests), 1);
        // The reply was dropped before its usage could be read, so the one request is counted but
        // its token numbers are marked as not complete.
        QVERIFY(r.usage.incomplete);
    }

    // A reply that never ends: reading stops soon after the limit, whatever
    // the service goes on sending.
    void endlessReplyStopsAtTheLimit()
    {
        LoopbackHttpsServer endless;
        QString error;
        QVERIFY2(endless.start(&error), qPrintable(error));
        LoopbackHttpsServer::Reply reply;
        // One TiB in pieces of 256 KiB cannot finish within a test, so the exchange can end only
        // if the client stops reading.
        reply.streamBytes = qint64(1) << 40;
        reply.streamChunkBytes = 256 * 1024;
        reply.contentLength = -2;
        endless.setHandler([reply](const LoopbackHttpsServer::Request &) { return reply; });
        TelvoPdfDeepSeekLeaseClient::Options o = options(2);
        o.endpoint = endless.baseUrl();
        const TranslationResponse r = exchangeOnWorker(o, request({unit("a", "Pump")}));
        QVERIFY(!r.ok);
        QCOMPARE(QString::fromStdString(r.error), QStringLiteral("DeepSeek reply exceeds 16 MiB (HTTP 200)"));
        QCOMPARE(endless.requestCount(), 1);
        // The server notices the closed connection some time after the client has returned, so the
        // check is repeated until the wait runs out.
        QTRY_COMPARE_WITH_TIMEOUT(endless.streamsCutShort(), 1, TestSupport::kEventWaitMs);
        // The bound is 64 MiB and not 16 because the server may already have handed over data that
        // sat in socket buffers when the client stopped reading.
        QVERIFY2(endless.streamedBytes() < (qint64(64) << 20), qPrintable(QString::number(endless.streamedBytes())));
    }

    // Nothing ever comes back: three timed-out attempts, then the transport error.
    void silentService()
    {
        // Shortens the wait so that three timed-out attempts do not hold up the run; init sets it
        // back.
        TelvoPdf::setExchangeTimeoutForTesting(300);
        m_server.setHandler([](const ChatCompletionsServer::Request &) {
            ChatCompletionsServer::Reply reply;
            reply.never = true;
            return reply;
        });
        const TranslationResponse r = exchangeOnWorker(options(2), request({unit("a", "Pump")}));
        QVERIFY(!r.ok);
        QCOMPARE(QString::fromStdString(r.error), QStringLiteral("DeepSeek transport error: request timed out"));
        QCOMPARE(int(r.diagnostics.attempts), 3);
        QCOMPARE(int(r.diagnostics.transport_retries), 2);
        QCOMPARE(m_server.requestCount(), 3);
        QVERIFY(r.usage.incomplete);
        // Requests without an answer still count, because the service may have received and
        // charged for them. That is also why usage is marked incomplete.
        QCOMPARE(int(r.usage.requests), 3);
    }

    void answers_data()
    {
        using Reply = ChatCompletionsServer::Reply;
        QTest::addColumn<ChatCompletionsServer::Reply>("reply");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("kept"); // "id=text"
        QTest::addColumn<bool>("usageIncomplete");
        // A usage block without contradictions, so rows that carry it expect complete usage even
        // when the content of the reply is refused.
        const QJsonObject clean = ChatCompletionsServer::usage(100, 20);
        QTest::newRow("json fence")
            << Reply::completion("```json\n{\"translations\":[{\"id\":\"a\",\"text\":\"泵\"}]}\n```", "stop", clean) << ""
            << QStringList{"a=泵"} << false;
        QTest::newRow("plain fence around spaces")
            << Reply::completion("  ```\n{\"translations\":[{\"id\":\"a\",\"text\":\"泵\"}]}```  ", "stop", clean) << ""
            << QStringList{"a=泵"} << false;
        // The opening fence is taken off only together with the line feed after it. Here the
        // backticks stay, and the content fails as JSON although the object inside is valid.
        QTest::newRow("fence without a line feed")
            << Reply::completion("```{\"translations\":[]}```", "stop", clean)
            << "DeepSeek translation content is not valid JSON" << QStringList{} << false;
        // The content is whole and valid JSON, so the finish reason "length" alone makes this row
        // fail.
        QTest::newRow("truncated") << Reply::completion("{\"translations\":[{\"id\":\"a\",\"text\":\"泵\"}]}", "length", clean)
                                   << "DeepSeek batch response was truncated" << QStringList{} << false;
        // This body and the next two hold no usage that could be read, so they are the rows that
        // expect incomplete usage.
        QTest::newRow("malformed json") << raw(200, "{\"choices\":[") << "DeepSeek returned malformed response JSON"
                                        << QStringList{} << true;
        QTest::newRow("top level array") << raw(200, "[]") << "DeepSeek returned malformed response JSON"
                                         << QStringList{} << true;
        QTest::newRow("no choices") << raw(200, "{\"choices\":[]}") << "DeepSeek response has no choices"
                                    << QStringList{} << true;
        QTest::newRow("blank content") << Reply::completion(" \n ", "stop", clean)
                                       << "DeepSeek returned empty JSON content" << QStringList{} << false;
        QTest::newRow("content not json") << Reply::completion("Here you go", "stop", clean)
                                          << "DeepSeek translation content is not valid JSON" << QStringList{} << false;
        QTest::newRow("no translations") << Reply::completion("{\"items\":[]}", "stop", clean)
                                         << "DeepSeek JSON has no translations array" << QStringList{} << false;
        // Items are read in order and reading stops at the numeric id. The item before it is kept,
        // while the valid one for b after it is not, and the exchange as a whole still fails.
        QTest::newRow("invalid item keeps the earlier")
            << Reply::pdfTranslations({QJsonObject{{"id", "a"}, {"text", "泵"}}, QJsonObject{{"id", 7}, {"text", "x"}},
                                       QJsonObject{{"id", "b"}, {"text", "阀"}}},
                                      clean)
            << "DeepSeek returned an invalid translation item" << QStringList{"a=泵"} << false;
        // The first text for an id stays; the second neither replaces it nor is skipped quietly,
        // but ends the exchange with an error.
        QTest::newRow("duplicate id")
            << Reply::pdfTranslations({QJsonObject{{"id", "a"}, {"text", "泵"}}, QJsonObject{{"id", "a"}, {"text", "x"}}},
                                      clean)
            << "DeepSeek returned duplicate translation id: a" << QStringList{"a=泵"} << false;
        // The request asked for a and b, yet an empty text, an id nobody asked for and the absence
        // of b all pass. Code that uses the response has to check these itself.
        QTest::newRow("blank text and unknown id pass the exchange")
            << Reply::pdfTranslations({QJsonObject{{"id", "a"}, {"text", ""}}, QJsonObject{{"id", "zz"}, {"text", "x"}}},
                                      clean)
            << "" << QStringList{"a=", "zz=x"} << false;
    }

    // A 2xx answer is parsed once; what it fails on is final.
    void answers()
    {
        QFETCH(ChatCompletionsServer::Reply, reply);
        QFETCH(QString, error);
        QFETCH(QStringList, kept);
        QFETCH(bool, usageIncomplete);
        m_server.enqueue(reply);
        const TranslationResponse r = exchangeOnWorker(options(), request({unit("a", "Pump"), unit("b", "Valve")}));
        QCOMPARE(QString::fromStdString(r.error), error);
        QCOMPARE(r.ok, error.isEmpty());
        QStringList got;
        for (const auto &[id, text] : r.translations)
            got.append(QString::fromStdString(id + "=" + text));
        QCOMPARE(got, kept);
        // options() allows two repeats, so a count of 1 shows that a bad answer with status 200 is
        // neither sent again nor tried in another format.
        QCOMPARE(m_server.requestCount(), 1);
        QCOMPARE(int(r.usage.requests), 1);
        // Units are counted from the request, so the number is 2 even in rows where the reply
        // holds one translation or none.
        QCOMPARE(int(r.usage.units), 2);
        QCOMPARE(r.usage.incomplete, usageIncomplete);
        QCOMPARE(r.fallback_prompt_tokens, r.usage.prompt_tokens);
        QCOMPARE(r.fallback_completion_tokens, r.usage.completion_tokens);
    }

    // A translation that repeats the request's Authorization value would
    // draw the key on the page: its unit fails, the others stand.
    void echoedKeyFailsItsUnit_data()
    {
        QTest::addColumn<QString>("filler"); // put inside the key
        QTest::newRow("the header as sent") << QString();
        QTest::newRow("zero-width space inside") << QStringLiteral("\u200b");
        QTest::newRow("blank inside") << QStringLiteral(" ");
    }

    void echoedKeyFailsItsUnit()
    {
        QFETCH(QString, filler);
        // The handler takes the header from the request it received, so the echo matches what the
        // client really sent. It captures filler by value because it runs on another thread.
        m_server.setHandler([filler](const ChatCompletionsServer::Request &sent) {
            QString echoed = QString::fromLatin1(sent.header("Authorization"));
            // The header value is 29 characters, so the filler goes in at 29 / 2 + 4 = 18. Seven
            // of those are "Bearer " and the other eleven belong to the key, which puts the break
            // inside the key. An empty filler leaves the value as it was.
            echoed.insert(echoed.size() / 2 + 4, filler);
            return ChatCompletionsServer::Reply::pdfTranslations(
                {QJsonObject{{"id", "a"}, {"text", QString(QStringLiteral("泵 ") + echoed)}},
                 QJsonObject{{"id", "b"}, {"text", QStringLiteral("阀")}}},
                ChatCompletionsServer::usage(100, 20));
        });
        const TranslationResponse r = exchangeOnWorker(options(), request({unit("a", "Pump"), unit("b", "Valve")}));
        // The exchange still succeeds: the echo removes unit a from translations and records it in
        // failures, while b is delivered as usual.
        QVERIFY2(r.ok, r.error.c_str());
        QCOMPARE(r.translations.count("a"), std::size_t(0));
        QCOMPARE(QString::fromStdString(r.translations.at("b")), QStringLiteral("阀"));
        // rfind with position 0 tests for a prefix, so text after the code may change without
        // breaking this check.
        QVERIFY2(r.failures.count("a") && r.failures.at("a").rfind("TRANSLATION_SECRET_ECHOED", 0) == 0,
                 r.failures.count("a") ? r.failures.at("a").c_str() : "no failure");
        // The filler sits further along than the part searched for here, so a split key would be
        // found just like an unbroken one.
        for (const auto &[id, text] : r.translations)
            QVERIFY(text.find("sk-pdf") == std::string::npos);
        QCOMPARE(m_server.requestCount(), 1);
    }

    // The key is removed before the detail is cut: a key across the cut
    // leaves nothing of itself in the message.
    void keyAcrossTheCutIsRemoved_data()
    {
        QTest::addColumn<int>("lead");
        // The key covers positions 290 to 311 and the cut falls at 300. Cutting first would leave
        // its first ten characters, which no longer match the whole key and so would not be
        // removed.
        QTest::newRow("key ends past the cut") << 290;
        QTest::newRow("key before the cut") << 50;
    }

    void keyAcrossTheCutIsRemoved()
    {
        QFETCH(int, lead);
        m_server.enqueue(ChatCompletionsServer::Reply::error(
            403, QString(lead, QLatin1Char('m')) + QString::fromLatin1(kKey) + QString(300, QLatin1Char('t'))));
        const TranslationResponse r = exchangeOnWorker(options(0), request({unit("a", "Pump")}));
        QVERIFY(!r.ok);
        const QString error = QString::fromStdString(r.error);
        // The search uses only the first few letters, since a leftover piece would not contain the
        // whole key.
        QVERIFY2(!error.contains(QLatin1String("sk-p")), qPrintable(error));
        // Both rows stay well above 300 characters after the key is replaced, so the ellipsis
        // proves that the cut did take place.
        QVERIFY2(error.contains(QChar(0x2026)), qPrintable(error));
        QVERIFY2(error.startsWith(QLatin1String("DeepSeek request failed (HTTP 403): mmm")), qPrintable(error));
    }

    void usageFlags_data()
    {
        QTest::addColumn<QJsonObject>("usage");
        QTest::addColumn<int>("prompt");
        QTest::addColumn<int>("total");
        QTest::addColumn<bool>("reported");
        QTest::addColumn<bool>("cacheConsistent");
        QTest::addColumn<bool>("incomplete");
        // The counts agree with each other: 100 + 20 = 120 in total, and 60 cache hits + 40 misses
        // = 100 prompt tokens. The rows below change one field at a time.
        const QJsonObject full{{"prompt_tokens", 100}, {"completion_tokens", 20}, {"total_tokens", 120},
                               {"prompt_cache_hit_tokens", 60}, {"prompt_cache_miss_tokens", 40}};
        // Works on a copy, so each row starts from the full set. An undefined value stands for
        // leaving the field out.
        const auto with = [&full](const char *name, const QJsonValue &value) {
            QJsonObject u = full;
            if (value.isUndefined())
                u.remove(QLatin1String(name));
            else
                u.insert(QLatin1String(name), value);
            return u;
        };
        QTest::newRow("clean") << full << 100 << 120 << true << true << false;
        QTest::newRow("no cache counts")
            << with("prompt_cache_hit_tokens", QJsonValue::Undefined) << 100 << 120 << true << false << true;
        // 60 + 41 = 101 does not match the 100 prompt tokens, so the cache counts are marked
        // inconsistent while the token counts remain usable.
        QTest::newRow("cache counts disagree") << with("prompt_cache_miss_tokens", 41) << 100 << 120 << true << false << true;
        // The service says 121, but the result is 100 + 20 = 120: the sum of the parts wins. The
        // same sum fills in when the total is absent, and both cases mark usage as incomplete.
        QTest::newRow("total disagrees") << with("total_tokens", 121) << 100 << 120 << true << true << true;
        QTest::newRow("total absent") << with("total_tokens", QJsonValue::Undefined) << 100 << 120 << true << true << true;
        // The prompt count is kept, but the total stays 0 although the service sent 120, because
        // without a completion count usage does not count as reported.
        QTest::newRow("no completion count")
            << with("completion_tokens", QJsonValue::Undefined) << 100 << 0 << false << false << true;
        QTest::newRow("fractional prompt") << with("prompt_tokens", 100.5) << 0 << 0 << false << false << true;
        QTest::newRow("negative prompt") << with("prompt_tokens", -100) << 0 << 0 << false << false << true;
        QTest::newRow("prompt as text") << with("prompt_tokens", "100") << 0 << 0 << false << false << true;
        // JSON numbers are doubles here, and from 2^53 on a double can no longer tell neighbouring
        // integers apart. The value in this row is exactly 2^53, so that number itself is already
        // refused.
        QTest::newRow("beyond 2^53") << with("prompt_tokens", 9007199254740992.0) << 0 << 0 << false << false << true;
        QTest::newRow("no usage") << QJsonObject{} << 0 << 0 << false << false << true;
    }

    void usageFlags()
    {
        QFETCH(QJsonObject, usage);
        QFETCH(int, prompt);
        QFETCH(int, total);
        QFETCH(bool, reported);
        QFETCH(bool, cacheConsistent);
        QFETCH(bool, incomplete);
        m_server.enqueue(ChatCompletionsServer::Reply::pdfTranslations({QJsonObject{{"id", "a"}, {"text", "泵"}}}, usage));
        const TranslationResponse r = exchangeOnWorker(options(), request({unit("a", "Pump")}));
        // Faulty usage does not fail a translation; it shows only in the flags.
        QVERIFY(r.ok);
        QCOMPARE(int(r.usage.prompt_tokens), prompt);
        QCOMPARE(int(r.usage.total_tokens), total);
        QCOMPARE(r.usage.reported, reported);
        QCOMPARE(r.usage.cache_consistent, cacheConsistent);
        QCOMPARE(r.usage.incomplete, incomplete);
        QCOMPARE(int(r.usage.requests), 1);
        QCOMPARE(int(r.retry_usage.requests), 0);
        QCOMPARE(int(r.fallback_prompt_tokens), prompt);
    }

    // The loopback service's stand-in translation passes the language
    // checks both ways; an address or a company name left as it is, as a
    // model leaves it, fails them.
    void pseudoTranslation_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("unchanged");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("english label") << "Cooling water pump P-101A, 12mm" << "en" << "zh-CN" << false << true;
        QTest::newRow("caps heading") << "GENERAL NOTES" << "en" << "zh-CN" << false << true;
        QTest::newRow("chinese label") << "设备名称 P-101A" << "zh-CN" << "en" << false << true;
        QTest::newRow("chinese prose") << "冷却水泵，出口压力12bar" << "zh" << "de" << false << true;
        // Text that is just a code may stay as it is and still pass, unlike the two rows after it,
        // where words were left untranslated.
        QTest::newRow("code stays") << "DN50-PN16" << "en" << "zh-CN" << true << true;
        QTest::newRow("e-mail stays") << "E-mail address: info@acme.com" << "en" << "zh-CN" << true << false;
        QTest::newRow("company stays") << "ACME Holdings Ltd." << "en" << "zh-CN" << true << false;
    }

    void pseudoTranslation()
    {
        QFETCH(QString, text);
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(bool, unchanged);
        QFETCH(bool, accepted);
        const std::string s = text.toStdString();
        const std::vector<std::string> tokens = protected_translation_tokens(s);
        const std::string t = PdfPseudoTranslation::translate(s, tokens, target.toStdString());
        QCOMPARE(t == s, unchanged);
        // A second call must give the same text, because parallelWorkers works out its expected
        // values by calling translate again.
        QCOMPARE(PdfPseudoTranslation::translate(s, tokens, target.toStdString()), t);
        // The tokens found in the source must appear unaltered in the result, and the same list is
        // handed to the assessment below.
        for (const std::string &token : tokens)
            QVERIFY(t.find(token) != std::string::npos);
        const auto assessment = quality::assess_directional_translation(s, t, source.toStdString(),
                                                                        target.toStdString(), tokens, {});
        QVERIFY2(assessment.accepted == accepted, t.c_str());
    }
};

// The class is defined in this source file, so other code gets the test through this function as
// an owned QObject. The moc file included at the end must come after the class, whose Q_OBJECT
// code it holds.
std::unique_ptr<QObject> makeChatExchangeTest()
{
    return std::make_unique<ChatExchangeTest>();
}

#include "tst_ChatExchange.moc"
