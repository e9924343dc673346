// A hostile or broken service: connections dropped after the request was
// read, endless replies, replies that repeat the key, an endpoint that
// swallows all traffic, and calls that repeat a request id.

#include "WireTests.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QTest>

#include <algorithm>

using Reply = ChatCompletionsServer::Reply;

namespace {

// Must equal the key that wireTranslator sets up. With any other value the searches for a leaked
// key would find nothing and the tests would pass without proving anything.
const QString kLoopbackKey = QStringLiteral("sk-loopback-test");

QList<TranslationRequest> pairOf(const QString &profile, AiRequestKind kind = AiRequestKind::Initial)
{
    return {wireRequest(QStringLiteral("a"), QStringLiteral("alpha"), profile, kind),
            wireRequest(QStringLiteral("b"), QStringLiteral("beta"), profile, kind)};
}

// Searches the three text fields a service could influence, for the exact spelling only. A key
// broken up by blanks or invisible characters is not found here, so spacedOutKeyIsRefused checks
// for an empty translation instead.
bool leaksKey(const TranslationResult &result)
{
    return result.errorMessage.contains(kLoopbackKey) || result.translatedText.contains(kLoopbackKey)
        || result.errorCode.contains(kLoopbackKey);
}

} // namespace

// A handler is used where the service misbehaves on every request, a queued reply where it does so
// once and the server's own good answer may follow. Tests about a single batch call
// translateNetworkBatch. Those about halving, stopping a run or counting progress go through the
// public calls, because they concern more than one batch.
class HostileTest : public WireTest
{
    Q_OBJECT

private Q_SLOTS:
    // Qt re-sends a request by itself when the connection drops after the
    // request went out; each re-send is a paid model call the retry budget
    // never sees. One attempt must reach the service once.
    void droppedConnectionIsNotResent_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<int>("kind");
        // Equals the attempts the policy allows: three for a cad first pass, one for the others. A
        // hidden re-send by Qt would push the count above it.
        QTest::addColumn<int>("deliveries");
        QTest::newRow("cad") << "cad" << int(AiRequestKind::Initial) << 3;
        QTest::newRow("quality repair") << "cad-quality-repair" << int(AiRequestKind::QualityRepair) << 1;
        QTest::newRow("protection repair") << "cad" << int(AiRequestKind::ProtectionRepair) << 1;
        QTest::newRow("filename") << "filename" << int(AiRequestKind::Initial) << 1;
    }

    void droppedConnectionIsNotResent()
    {
        QFETCH(QString, profile);
        QFETCH(int, kind);
        QFETCH(int, deliveries);
        auto translator = wireTranslator(m_server);
        // With the handler in place every attempt is dropped. A single queued drop would let the
        // second cad attempt succeed.
        m_server.setHandler([](const ChatCompletionsServer::Request &) { return Reply::dropped(); });
        const QList<TranslationResult> results =
            internals(*translator).translateNetworkBatch(pairOf(profile, AiRequestKind(kind)), translator->settings());
        QCOMPARE(m_server.requestCount(), deliveries);
        QCOMPARE(results.size(), 2);
        QVERIFY(!results[0].success);
        QCOMPARE(results[0].errorCode, QStringLiteral("TRANSLATION_NETWORK_ERROR"));
        QVERIFY2(results[0].errorMessage.startsWith(QLatin1String("HTTP 0: ")), qPrintable(results[0].errorMessage));

        // A drop followed by a good answer: the next attempt gets it.
        if (deliveries > 1) {
            // Only rows with more than one attempt can recover. The reset removes the handler and
            // clears the count, so the 2 expected below are the drop and the good answer after it.
            m_server.reset();
            m_server.enqueue(Reply::dropped());
            const QList<TranslationResult> recovered =
                internals(*translator).translateNetworkBatch(pairOf(profile, AiRequestKind(kind)), translator->settings());
            QCOMPARE(m_server.requestCount(), 2);
            QVERIFY(recovered[0].success && recovered[1].success);
        }
    }

    // A reply larger than any batch answer is refused without reading it
    // all, and neither re-sent nor halved.
    void oversizedReplyIsRefused_data()
    {
        QTest::addColumn<qint64>("bodyBytes");
        QTest::addColumn<qint64>("contentLength");
        // Only 1024 bytes are meant as the body while 1 GiB is announced, so the refusal has to
        // come from the announced length. In the next row no length is given, and the limit must
        // be noticed while the data arrives.
        QTest::newRow("announced 1 GiB") << qint64(1024) << (qint64(1) << 30);
        QTest::newRow("17 MiB without length") << qint64(17) << qint64(-2);
        QTest::newRow("17 MiB announced") << qint64(17) << qint64(-1);
    }

    void oversizedReplyIsRefused()
    {
        QFETCH(qint64, bodyBytes);
        QFETCH(qint64, contentLength);
        // Small values in the table are MiB and are converted here: 17 shifted by 20 bits is
        // 17825792 bytes, just over the limit of 16 MiB or 16777216 bytes. The value 1024 is
        // already in bytes and stays as it is.
        if (bodyBytes < 1024)
            bodyBytes <<= 20;
        auto translator = wireTranslator(m_server);
        m_server.setHandler([=](const ChatCompletionsServer::Request &) { return Reply::huge(bodyBytes, contentLength); });
        const QList<TranslationRequest> requests = pairOf(QStringLiteral("cad"));
        // The public call is used because splitting a failed batch happens above
        // translateNetworkBatch. A count of one request then rules out both a retry and two
        // halves.
        const QList<TranslationResult> results = translator->translateBatch(requests);
        QCOMPARE(m_server.requestCount(), 1);
        QCOMPARE(results.size(), 2);
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(results[i].id, requests[i].id);
            QVERIFY(!results[i].success);
            QCOMPARE(results[i].errorCode, QStringLiteral("TRANSLATION_RESPONSE_TOO_LARGE"));
            // The status was 200, so the failure comes from the size alone.
            QCOMPARE(results[i].errorMessage, QStringLiteral("HTTP 200: DeepSeek reply exceeds 16 MiB"));
        }
    }

    // Whatever the service repeats of the key never leaves the translator.
    void echoedKeyIsRemoved_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("jsonBody");
        QTest::addColumn<QString>("code");
        QTest::newRow("401 message") << 401 << true << "CREDENTIAL_REJECTED";
        QTest::newRow("400 message") << 400 << true << "TRANSLATION_HTTP_ERROR";
        // The body is replaced by plain HTML without the key, so the echo is left only outside the
        // body.
        QTest::newRow("400 status line") << 400 << false << "TRANSLATION_HTTP_ERROR";
        QTest::newRow("413 message") << 413 << true << "TRANSLATION_HTTP_ERROR";
        // Here the key arrives as a translation in a successful reply. The item is refused with a
        // code of its own and not delivered with the key blanked out.
        QTest::newRow("translation") << 200 << true << "TRANSLATION_SECRET_ECHOED";
    }

    void echoedKeyIsRemoved()
    {
        QFETCH(int, status);
        QFETCH(bool, jsonBody);
        QFETCH(QString, code);
        auto translator = wireTranslator(m_server);
        m_server.setHandler([=](const ChatCompletionsServer::Request &request) {
            Reply reply = ChatCompletionsServer::echoKey(request, status);
            if (!jsonBody)
                reply.body = "<html>denied</html>";
            return reply;
        });
        const QList<TranslationResult> results =
            internals(*translator).translateNetworkBatch(pairOf(QStringLiteral("filename")), translator->settings());
        QCOMPARE(m_server.requestCount(), 1);
        QCOMPARE(results.size(), 2);
        for (const TranslationResult &result : results) {
            QVERIFY2(!leaksKey(result), qPrintable(result.errorMessage + QLatin1Char('|') + result.translatedText));
            QVERIFY(!result.success);
            QVERIFY(result.translatedText.isEmpty());
            QCOMPARE(result.errorCode, code);
        }
        // Removing the key must not cost the rest of the message, which tells the user what went
        // wrong. The HTML row and the 200 row have no such message to keep.
        if (jsonBody && status != 200)
            QVERIFY2(results[0].errorMessage.contains(QLatin1String("invalid api key")), qPrintable(results[0].errorMessage));
    }

    // The key spelt with blanks or zero-width characters inside it still
    // shows on the drawing: refused like the plain key.
    void spacedOutKeyIsRefused_data()
    {
        QTest::addColumn<QString>("echo");
        // U+200B and U+200D have no width, so the text looks exactly like the key although a plain
        // search does not match it.
        QTest::newRow("zero-width spaces") << QStringLiteral("sk-loop\u200bback-\u200dtest");
        QTest::newRow("blanks and a line break") << QStringLiteral("sk-loop back-\ntest");
        QTest::newRow("soft hyphen") << QStringLiteral("sk-loopback\u00ad-test");
    }

    void spacedOutKeyIsRefused()
    {
        QFETCH(QString, echo);
        auto translator = wireTranslator(m_server);
        // The key follows ordinary text, so finding it must not depend on it being the whole
        // translation. Item b is harmless and must survive, because the refusal applies to single
        // items.
        m_server.enqueue(Reply::items(QJsonArray{QJsonObject{{"id", "a"}, {"translated", QString(QStringLiteral("阿尔法 ") + echo)}},
                                                 QJsonObject{{"id", "b"}, {"translated", "贝塔"}}}));
        const QList<TranslationResult> results =
            internals(*translator).translateNetworkBatch(pairOf(QStringLiteral("cad")), translator->settings());
        QCOMPARE(results.size(), 2);
        QVERIFY(!results[0].success);
        QCOMPARE(results[0].errorCode, QStringLiteral("TRANSLATION_SECRET_ECHOED"));
        QVERIFY(results[0].translatedText.isEmpty());
        QVERIFY(results[1].success);
        QCOMPARE(results[1].translatedText, QStringLiteral("贝塔"));
    }

    // A message that puts the key where the length cut falls: the key goes
    // first, so no part of it is left before the cut.
    void keyAcrossTheCutIsRemoved_data()
    {
        QTest::addColumn<int>("lead");
        // The key has 16 characters. After 290 others it ends at 306, so a cut at 300 made before
        // the removal would leave "sk-loopbac", which no longer matches the full key and would
        // stay in the message.
        QTest::newRow("key ends past the cut") << 290;
        QTest::newRow("key starts at the cut") << 299;
        QTest::newRow("key before the cut") << 100;
    }

    void keyAcrossTheCutIsRemoved()
    {
        QFETCH(int, lead);
        auto translator = wireTranslator(m_server);
        m_server.enqueue(Reply::error(400, QString(lead, QLatin1Char('m')) + kLoopbackKey + QString(200, QLatin1Char('t'))));
        const QList<TranslationResult> results =
            internals(*translator).translateNetworkBatch(pairOf(QStringLiteral("filename")), translator->settings());
        QVERIFY(!results[0].success);
        const QString message = results[0].errorMessage;
        // Searching for the first four characters, "sk-l", also finds a stub that the cut has left
        // behind, where a search for the full key would miss it.
        QVERIFY2(!message.contains(kLoopbackKey.left(4)), qPrintable(message));
        // The limit applies to the server's text alone. The prefix comes on top, and the extra 1
        // is the ellipsis that marks the cut.
        QVERIFY2(message.size() <= QStringLiteral("HTTP 400: ").size() + DeepSeekTranslator::kMaxServerTextChars + 1,
                 qPrintable(message));
        QVERIFY2(message.endsWith(QChar(0x2026)), qPrintable(message));
    }

    void longServerMessageIsCut()
    {
        auto translator = wireTranslator(m_server);
        m_server.enqueue(Reply::error(400, QString(5000, QLatin1Char('m'))));
        const QList<TranslationResult> results =
            internals(*translator).translateNetworkBatch(pairOf(QStringLiteral("cad")), translator->settings());
        QVERIFY(!results[0].success);
        // 5000 characters arrive and fewer than 400 may remain, prefix included. The check below
        // makes sure that it is the beginning that is kept.
        QVERIFY2(results[0].errorMessage.size() < 400, qPrintable(QString::number(results[0].errorMessage.size())));
        QVERIFY(results[0].errorMessage.startsWith(QLatin1String("HTTP 400: mmm")));
    }

    // An endpoint that swallows every connection: each attempt waits out its
    // time limit. After a few in a row the run stops instead of sending the
    // rest of its batches into the same hole.
    void blackHoleStopsTheRun()
    {
        auto translator = wireTranslator(m_server);
        translator->setTimeoutMs(1000);
        // Batches of one make twelve batches out of twelve requests, and the run below sends at
        // most four at a time.
        translator->setBatchSize(1);
        m_server.setBlackHole(true);
        const QList<TranslationRequest> requests = wireRequests(12);
        QList<int> progress;
        QMutex mutex;
        const QList<TranslationResult> results = translator->translateBatchWithProgressLimited(
            requests, 4, [&](int done, int) {
                // The callback may be entered from several worker threads at once, so the list is
                // guarded.
                QMutexLocker lock(&mutex);
                progress.append(done);
            });
        QCOMPARE(results.size(), 12);
        int timedOut = 0;
        for (int i = 0; i < 12; ++i) {
            QCOMPARE(results[i].id, requests[i].id);
            QVERIFY(!results[i].success);
            QCOMPARE(results[i].errorCode, QStringLiteral("TRANSLATION_NETWORK_ERROR"));
            // Each item must fail in one of two ways: its own batch waited out the limit, or the
            // run was stopped before the item got an answer. Any other message fails the test.
            if (results[i].errorMessage == QLatin1String("HTTP 0: timed out after 1 s"))
                ++timedOut;
            else
                QCOMPARE(results[i].errorMessage,
                         QStringLiteral("HTTP 0: run stopped after %1 time-outs in a row")
                             .arg(DeepSeekTranslator::kTimeoutsBeforeStop));
        }
        // At least one batch has to report its own time-out, and no more than the four that were
        // under way together can do so.
        QVERIFY(timedOut >= 1 && timedOut <= 4);
        // The first wave of four and at most a re-send or two racing the
        // stop; without it, 36 attempts.
        QVERIFY2(m_server.connectionCount() <= 6, qPrintable(QString::number(m_server.connectionCount())));
        // Batches that the stop keeps from being sent still report progress, so the count reaches
        // 12. The highest value is compared and not the last, since parallel calls may arrive out
        // of order.
        QCOMPARE(progress.size(), 12);
        QCOMPARE(*std::max_element(progress.begin(), progress.end()), 12);
    }

    void timeOutIsNamed()
    {
        auto translator = wireTranslator(m_server);
        Reply never;
        never.never = true;
        m_server.enqueue(never);
        DeepSeekTranslator::Settings settings = translator->settings();
        // A fraction of a second is kept, giving "1.5 s", while the 1000 ms in
        // blackHoleStopsTheRun appear as "1 s" without a decimal.
        settings.timeoutMs = 1500;
        const QList<TranslationResult> results =
            internals(*translator).translateNetworkBatch(pairOf(QStringLiteral("filename")), settings);
        QCOMPARE(results[0].errorCode, QStringLiteral("TRANSLATION_NETWORK_ERROR"));
        QCOMPARE(results[0].errorMessage, QStringLiteral("HTTP 0: timed out after 1.5 s"));
    }

    // Requests that share an id are refused; progress and the planned batch
    // count are about the rest.
    void refusedDuplicatesLeaveProgressWhole()
    {
        auto translator = wireTranslator(m_server);
        translator->setBatchSize(2);
        QList<TranslationRequest> requests = wireRequests(7);
        // Both holders of a shared id are refused, not just the later one, so five of the seven
        // requests remain.
        requests[5].id = requests[0].id;
        QList<TranslationRequest> unique = requests;
        // The higher index goes first. Removing index 0 before it would shift the duplicate to
        // index 4, and the wrong request would be taken out.
        unique.removeAt(5);
        unique.removeAt(0);
        QCOMPARE(translator->plannedBatchCount(requests), translator->plannedBatchCount(unique));

        QList<QPair<int, int>> calls;
        QMutex mutex;
        const QList<TranslationResult> results = translator->translateBatchWithCheckpoint(
            requests, 1,
            [&](int done, int total) {
                QMutexLocker lock(&mutex);
                calls.append({done, total});
            },
            {});
        QCOMPARE(results.size(), 7);
        QCOMPARE(results[0].errorCode, QStringLiteral("DUPLICATE_REQUEST_ID"));
        QCOMPARE(m_server.requestCount(), translator->plannedBatchCount(unique));
        QVERIFY(!calls.isEmpty());
        // The total is 5 and not 7: refused requests are left out of it, so progress still ends at
        // its full value.
        QCOMPARE(calls.last(), qMakePair(5, 5));

        // Nothing left to send: reported like an empty run.
        calls.clear();
        m_server.reset();
        // Both requests share one id, so both are refused and no batch is planned.
        QList<TranslationRequest> twins = wireRequests(2);
        twins[1].id = twins[0].id;
        QCOMPARE(translator->plannedBatchCount(twins), 0);
        const QList<TranslationResult> refused = translator->translateBatchWithCheckpoint(
            twins, 2, [&](int done, int total) { calls.append({done, total}); }, {});
        QCOMPARE(refused.size(), 2);
        QCOMPARE(refused[1].errorCode, QStringLiteral("DUPLICATE_REQUEST_ID"));
        // Progress is still reported exactly once, as 0 of 0, so a caller waiting for a final call
        // gets one even though nothing was sent.
        QCOMPARE(calls, (QList<QPair<int, int>>{{0, 0}}));
        QCOMPARE(m_server.requestCount(), 0);
    }
};

// Hands the test out as a QObject, because the class itself is visible only in this source file.
std::unique_ptr<QObject> makeHostileTest()
{
    return std::make_unique<HostileTest>();
}

#include "tst_Hostile.moc"
