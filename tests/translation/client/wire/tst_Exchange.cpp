// One batch on the wire: request shape, attempts and back-off, failure codes,
// redirects, time limits and the strict reading of replies.

#include "WireTests.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTest>

#include <atomic>

using Reply = ChatCompletionsServer::Reply;

namespace {

// The ids a and b and the texts alpha and beta are fixed, so the scripted replies below can name
// them. Only the profile varies. The kind is left at the default of wireRequest, and tests that
// need another one set it on the returned list.
QList<TranslationRequest> pair(const QString &profile = QStringLiteral("cad"))
{
    return {wireRequest(QStringLiteral("a"), QStringLiteral("alpha"), profile),
            wireRequest(QStringLiteral("b"), QStringLiteral("beta"), profile)};
}

} // namespace

// Most tests script m_server first and then call translateNetworkBatch through internals(). That
// sends one batch, so the number of requests the server saw is the number of attempts. Those
// counts are compared as absolute values, which means each test and each data row relies on
// m_server starting with no recorded requests and no replies left in its queue. The time limit
// test reads the policy only, and the refused connection test aims at a closed port.
class ExchangeTest : public WireTest
{
    Q_OBJECT

private Q_SLOTS:
    void requestShapeAndBackoff()
    {
        auto translator = wireTranslator(m_server, 100);
        // Two replies are scripted for three attempts. Once the queue is empty the server answers
        // by itself with "fr:" and the source text, which is why the third attempt succeeds with
        // fr:alpha.
        m_server.enqueue(Reply::error(503, QStringLiteral("busy")));
        m_server.enqueue(Reply::error(503, QStringLiteral("busy")));
        const QList<TranslationRequest> batch = pair();
        const DeepSeekTranslator::Settings settings = translator->settings();
        const QList<TranslationResult> results = internals(*translator).translateNetworkBatch(batch, settings);

        QCOMPARE(results.size(), 2);
        QVERIFY(results[0].success);
        QCOMPARE(results[0].translatedText, QStringLiteral("fr:alpha"));
        QCOMPARE(results[0].confidence, 0.9);
        const QList<ChatCompletionsServer::Request> requests = m_server.requests();
        QCOMPARE(requests.size(), 3);
        // The expected body is built from the same batch and settings as the call, and all three
        // requests are compared with it. A retry must therefore repeat the first body byte for
        // byte.
        const QByteArray payload = DeepSeekTranslator::requestPayload(batch, settings);
        for (const auto &request : requests) {
            QCOMPARE(request.method, QByteArray("POST"));
            QCOMPARE(request.path, QByteArray("/chat/completions"));
            QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
            QCOMPARE(request.header("Authorization"), QByteArray("Bearer sk-loopback-test"));
            QCOMPARE(request.body, payload);
        }
        // 100 ms after the first attempt, 200 ms after the second.
        QVERIFY2(requests[1].receivedMs - requests[0].receivedMs >= 95, "first back-off too short");
        // Both bounds sit 5 ms below the nominal pause, and there is no upper bound, so a slow
        // machine does not fail the test. A second pause that stayed at 100 ms instead of doubling
        // would fall short of 195.
        QVERIFY2(requests[2].receivedMs - requests[1].receivedMs >= 195, "second back-off too short");
    }

    void attempts_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QList<int>>("statuses");
        // May be one more than the number of statuses: the last attempt then finds the queue empty
        // and gets the server's own good answer. {503, 503} with 3 requests ends in success, {429,
        // 429, 429} with 3 requests ends in failure.
        QTest::addColumn<int>("expectedRequests");
        QTest::addColumn<QString>("expectedCode"); // empty = success
        QTest::addColumn<QString>("expectedMessage");

        // The kind travels through the table as an int, and attempts() casts it back to
        // AiRequestKind.
        const auto initial = int(AiRequestKind::Initial);
        const auto repair = int(AiRequestKind::QualityRepair);
        const auto protection = int(AiRequestKind::ProtectionRepair);
        QTest::newRow("cad 503 503 200") << "cad" << initial << QList<int>{503, 503} << 3 << "" << "";
        QTest::newRow("cad 429 x3") << "cad" << initial << QList<int>{429, 429, 429} << 3
                                    << "TRANSLATION_RATE_LIMITED" << "HTTP 429: scripted 429";
        QTest::newRow("cad 500 x3") << "cad" << initial << QList<int>{500, 500, 500} << 3
                                    << "TRANSLATION_UPSTREAM_ERROR" << "HTTP 500: scripted 500";
        // An empty profile gets the same three attempts as cad. Had it been treated as an unknown
        // profile with a single attempt, the count would be 1.
        QTest::newRow("blank profile is cad") << "" << initial << QList<int>{503, 503, 503} << 3
                                              << "TRANSLATION_UPSTREAM_ERROR" << "HTTP 503: scripted 503";
        QTest::newRow("document 502 then ok") << "document" << initial << QList<int>{502} << 2 << "" << "";
        // For a quality repair the status decides. A 500 ends the batch at once, while a 429 in
        // the next rows allows one more attempt, two in all.
        QTest::newRow("quality repair 500 is not resent")
            << "cad-quality-repair" << repair << QList<int>{500} << 1 << "TRANSLATION_UPSTREAM_ERROR"
            << "HTTP 500: scripted 500";
        QTest::newRow("quality repair 429 is resent") << "cad-quality-repair" << repair << QList<int>{429} << 2 << ""
                                                      << "";
        // The second 429 uses up the last attempt, so the batch fails after two requests where a
        // first pass would go on to a third.
        QTest::newRow("soft repair 429 x2") << "cad-soft-quality-repair" << repair << QList<int>{429, 429} << 2
                                            << "TRANSLATION_RATE_LIMITED" << "HTTP 429: scripted 429";
        // The profile here is plain cad, which gets three attempts on a first pass. The single
        // attempt comes from the kind alone, so a policy that looked only at the profile would
        // fail this row.
        QTest::newRow("protection repair 503") << "cad" << protection << QList<int>{503} << 1
                                               << "TRANSLATION_UPSTREAM_ERROR" << "HTTP 503: scripted 503";
        QTest::newRow("protection repair 429 then ok") << "cad" << protection << QList<int>{429} << 2 << "" << "";
        // Here it is the other way round: the kind is Initial, and the filename profile alone
        // takes away every retry, even the one after a 429 that repairs still have.
        QTest::newRow("filename 503") << "filename" << initial << QList<int>{503} << 1
                                      << "TRANSLATION_UPSTREAM_ERROR" << "HTTP 503: scripted 503";
        QTest::newRow("filename 429") << "filename" << initial << QList<int>{429} << 1 << "TRANSLATION_RATE_LIMITED"
                                      << "HTTP 429: scripted 429";
        // 401 and 403 share one code of their own, apart from the other 4xx answers, and are not
        // retried although cad has attempts left.
        QTest::newRow("401") << "cad" << initial << QList<int>{401} << 1 << "CREDENTIAL_REJECTED"
                             << "HTTP 401: scripted 401";
        QTest::newRow("403") << "cad" << initial << QList<int>{403} << 1 << "CREDENTIAL_REJECTED"
                             << "HTTP 403: scripted 403";
        // The code is the same as for a 400. What sets a rejected size apart is the BATCH prefix
        // in the message and the failure kind, which attempts() expects to be Batch for this
        // status.
        QTest::newRow("413") << "cad" << initial << QList<int>{413} << 1 << "TRANSLATION_HTTP_ERROR"
                             << "BATCH: DeepSeek rejected the batch size: scripted 413";
        QTest::newRow("400") << "cad" << initial << QList<int>{400} << 1 << "TRANSLATION_HTTP_ERROR"
                             << "HTTP 400: scripted 400";
    }

    void attempts()
    {
        QFETCH(QString, profile);
        QFETCH(int, kind);
        QFETCH(QList<int>, statuses);
        QFETCH(int, expectedRequests);
        QFETCH(QString, expectedCode);
        QFETCH(QString, expectedMessage);

        auto translator = wireTranslator(m_server);
        for (int status : statuses)
            m_server.enqueue(Reply::error(status, QStringLiteral("scripted %1").arg(status)));
        QList<TranslationRequest> batch = pair(profile);
        for (TranslationRequest &request : batch)
            request.kind = AiRequestKind(kind);
        const QList<TranslationResult> results = internals(*translator).translateNetworkBatch(batch, translator->settings());

        // Checked before the results because a surplus attempt would reach the server's own good
        // answer. A second try for "filename 429", for example, would turn the expected failure
        // into a success.
        QCOMPARE(m_server.requestCount(), expectedRequests);
        QCOMPARE(results.size(), 2);
        for (int i = 0; i < 2; ++i) {
            // Results keep the order of the requests and carry their id and source text on failure
            // too, so a caller can match them without looking at success.
            QCOMPARE(results[i].id, batch[i].id);
            QCOMPARE(results[i].sourceText, batch[i].text);
            QCOMPARE(results[i].success, expectedCode.isEmpty());
            QCOMPARE(results[i].errorCode, expectedCode);
            QCOMPARE(results[i].errorMessage, expectedMessage);
            // Only a rejected size is worth halving the batch for.
            const TranslationFailureKind failure = expectedCode.isEmpty() ? TranslationFailureKind::None
                : statuses.last() == 413                                   ? TranslationFailureKind::Batch
                                                                           : TranslationFailureKind::Item;
            // An empty expected code is tested before statuses.last() is read, so the status
            // matters only for failing rows. Those rows must list at least one status, and the
            // last one is the one that decided the outcome.
            QCOMPARE(results[i].failureKind, failure);
            if (!results[i].success) {
                // A failed item must not carry text or confidence that a caller could mistake for
                // a usable translation.
                QVERIFY(results[i].translatedText.isEmpty());
                QCOMPARE(results[i].confidence, 0.0);
            }
        }
    }

    void timeLimits()
    {
        DeepSeekTranslator::Settings settings;
        settings.timeoutMs = 90000;
        // settings is captured by reference, so the change to 5000 further down applies to the
        // later call without building a new lambda. attemptPolicy is asked directly, and no
        // request is sent.
        const auto limit = [&](const QString &profile, AiRequestKind kind) {
            return DeepSeekTranslatorInternals::attemptPolicy({wireRequest(QStringLiteral("x"), QStringLiteral("y"), profile, kind)},
                                                     settings);
        };
        // 18000 ms acts as a ceiling for repairs and file names: with 90000 configured they get
        // 18000, while the ordinary cad pass below keeps the full 90000.
        QCOMPARE(limit(QStringLiteral("cad-quality-repair"), AiRequestKind::QualityRepair).timeLimitMs, 18000);
        QCOMPARE(limit(QStringLiteral("document-quality-repair"), AiRequestKind::QualityRepair).timeLimitMs, 18000);
        QCOMPARE(limit(QStringLiteral("filename"), AiRequestKind::Initial).timeLimitMs, 18000);
        QCOMPARE(limit(QStringLiteral("cad"), AiRequestKind::Initial).timeLimitMs, 90000);
        settings.timeoutMs = 5000;
        // A configured limit below the ceiling wins. With 5000 the repair gets 5000 and is not
        // raised to 18000.
        QCOMPARE(limit(QStringLiteral("cad-quality-repair"), AiRequestKind::QualityRepair).timeLimitMs, 5000);
    }

    void redirectIsNotFollowed()
    {
        // A second live server is the redirect target. It would record the request if the
        // translator followed the Location header, so its count of zero is real evidence and not
        // just the result of an unreachable address.
        ChatCompletionsServer elsewhere;
        QVERIFY(elsewhere.start());
        auto translator = wireTranslator(m_server);
        Reply redirect = Reply::error(302, QStringLiteral("moved"));
        redirect.headers.append({QByteArrayLiteral("Location"), elsewhere.url().toEncoded()});
        m_server.enqueue(redirect);
        const QList<TranslationResult> results = internals(*translator).translateNetworkBatch(pair(), translator->settings());
        // The cad profile would allow three attempts after a 503, but a redirect ends the batch
        // after one.
        QCOMPARE(m_server.requestCount(), 1);
        // Following the redirect would hand the texts of the batch to an address that is not the
        // configured one.
        QCOMPARE(elsewhere.requestCount(), 0);
        QVERIFY(!results[0].success);
        QCOMPARE(results[0].errorCode, QStringLiteral("TRANSLATION_REDIRECT_REFUSED"));
        QCOMPARE(results[0].errorMessage, QStringLiteral("HTTP 302: redirect refused"));
    }

    void replyNeverComes()
    {
        auto translator = wireTranslator(m_server);
        Reply never;
        never.never = true;
        m_server.enqueue(never);
        DeepSeekTranslator::Settings settings = translator->settings();
        // The filename profile has a single attempt, so the 400 ms are waited out once and no
        // back-off is added. The 5000 ms bound below only has to show that the call returns by its
        // own limit.
        settings.timeoutMs = 400;
        QElapsedTimer clock;
        clock.start();
        const QList<TranslationResult> results = internals(*translator).translateNetworkBatch(pair(QStringLiteral("filename")), settings);
        QVERIFY(clock.elapsed() < 5000);
        QCOMPARE(m_server.requestCount(), 1);
        QVERIFY(!results[0].success);
        QCOMPARE(results[0].errorCode, QStringLiteral("TRANSLATION_NETWORK_ERROR"));
        // Status 0 stands for no HTTP answer at all. The rest of the message is left open here, so
        // only the prefix is compared.
        QVERIFY(results[0].errorMessage.startsWith(QLatin1String("HTTP 0: ")));

        // A slow reply inside the limit is taken.
        m_server.reset();
        // Both ids have to be answered, because an item missing from the reply would be reported
        // as omitted and fail the check below.
        Reply slow = Reply::items(QJsonArray{QJsonObject{{"id", "a"}, {"translated", "A"}},
                                             QJsonObject{{"id", "b"}, {"translated", "B"}}});
        slow.delayMs = 300;
        m_server.enqueue(slow);
        // The limit is raised from 400 to 3000 so that the 300 ms delay stays far inside it. The
        // earlier limit would leave only 100 ms for everything else.
        settings.timeoutMs = 3000;
        const QList<TranslationResult> slowResults = internals(*translator).translateNetworkBatch(pair(), settings);
        QVERIFY(slowResults[0].success && slowResults[1].success);
    }

    void refusedConnection()
    {
        // Listening on port 0 lets the system choose a free port. Closing the server again leaves
        // that port without a listener, so a connection to it is refused at once and no time limit
        // has to run out.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();

        auto translator = wireTranslator(m_server);
        QVERIFY(installPolicy(*translator, m_server, generousPolicy(1)));
        DeepSeekTranslator::Settings settings = translator->settings();
        settings.apiUrl = QUrl(QStringLiteral("https://127.0.0.1:%1/chat/completions").arg(port));

        // Not delivered: a repair batch is resent once, on the reservation it holds.
        translator->beginBudget({QStringLiteral("file"), QStringLiteral("op"), 1, 10});
        QList<TranslationRequest> repair = pair(QStringLiteral("cad-quality-repair"));
        for (TranslationRequest &request : repair) {
            request.kind = AiRequestKind::QualityRepair;
            // The key must equal the one given to beginBudget, because the state read back below
            // is looked up under it.
            request.budgetKey = QStringLiteral("file");
        }
        const QList<TranslationResult> results = internals(*translator).translateNetworkBatch(repair, settings);
        QCOMPARE(results[0].errorCode, QStringLiteral("TRANSLATION_NETWORK_ERROR"));
        DeepSeekTranslator::BudgetState state = internals(*translator).budgetState(QStringLiteral("file"));
        // Both attempts count as requests, but the estimate is booked once. If the batch were
        // estimated at 500 tokens, the state would show 2 requests and 500 tokens, not 1000.
        QCOMPARE(state.retryRequests, 2);
        QCOMPARE(state.retryEstimatedTokens, internals(*translator).estimateRequestTokens(repair, settings));
        QCOMPARE(state.retryCommittedTokens, qint64(0)); // the undelivered reservation is given back

        // A file name is tried once.
        translator->finishBudget(QStringLiteral("file"));
        // The budget is finished and begun again under the same key, so the figures checked below
        // belong to the file names and not to the repair batch before them.
        translator->beginBudget({QStringLiteral("file"), QStringLiteral("op"), 1, 10});
        QList<TranslationRequest> names = pair(QStringLiteral("filename"));
        for (TranslationRequest &request : names)
            request.budgetKey = QStringLiteral("file");
        internals(*translator).translateNetworkBatch(names, settings);
        state = internals(*translator).budgetState(QStringLiteral("file"));
        // File names are sent as a first pass, so their one attempt is charged there. A second
        // attempt would show up as a retry request.
        QCOMPARE(state.retryRequests, 0);
        QCOMPARE(state.firstPassEstimatedTokens, internals(*translator).estimateRequestTokens(names, settings));
    }

    void credentialChecks()
    {
        auto translator = wireTranslator(m_server);
        DeepSeekTranslator::Settings settings = translator->settings();
        // Only the local copy loses its key. The translator keeps its own, which is why the
        // settings can be fetched afresh for the lease case below.
        settings.apiKey.clear();
        QList<TranslationResult> results = internals(*translator).translateNetworkBatch(pair(), settings);
        // The second result is checked to show that the failure is spread over the whole batch and
        // does not stop at the first item.
        QCOMPARE(results[1].errorCode, QStringLiteral("CREDENTIAL_MISSING"));
        QCOMPARE(results[1].errorMessage, QStringLiteral("CONFIG: DeepSeek API key is not configured."));

        settings = translator->settings();
        settings.leased = true;
        // An expiry one second in the past is enough to refuse the call, even though the key
        // itself is still set in these settings.
        settings.leaseExpiresAt = QDateTime::currentDateTimeUtc().addSecs(-1);
        results = internals(*translator).translateNetworkBatch(pair(), settings);
        QCOMPARE(results[0].errorCode, QStringLiteral("CREDENTIAL_EXPIRED"));
        QCOMPARE(results[0].errorMessage, QStringLiteral("CONFIG: DeepSeek credential lease has expired."));
        // Covers both calls above: a missing key and an expired lease are found before anything is
        // sent.
        QCOMPARE(m_server.requestCount(), 0);
        // No requests give no results. The empty list is neither an error nor a single failed
        // entry.
        QVERIFY(internals(*translator).translateNetworkBatch({}, translator->settings()).isEmpty());
    }

    void rejectedLeaseIsDroppedOnce()
    {
        auto translator = wireTranslator(m_server);
        // The 5 is the credential generation that the signal must report when the server rejects
        // the key.
        QVERIFY(installPolicy(*translator, m_server, AiBudgetPolicy(), 5));
        // Batches of one turn the pair into two requests, and the limit of 2 below lets them run
        // side by side. Both can then report the same rejected lease, which is the case under
        // test.
        translator->setBatchSize(1);
        // A handler answers each request alike, whichever comes first. A queue with a single 401
        // would let the other request succeed.
        m_server.setHandler([](const ChatCompletionsServer::Request &) {
            return Reply::error(401, QStringLiteral("invalid key"));
        });
        // With a direct connection the lambda runs in the thread that emits the signal, which may
        // be a worker, hence the atomic counter. A queued call would wait for an event loop and
        // could still be pending when the count is compared.
        std::atomic<int> rejected{0};
        QObject::connect(translator.get(), &DeepSeekTranslator::credentialRejected, translator.get(),
                         [&rejected](quint64 generation) {
                             if (generation == 5)
                                 ++rejected;
                         },
                         Qt::DirectConnection);
        const QList<TranslationResult> results = translator->translateBatchWithProgressLimited(pair(), 2, {});
        QCOMPARE(m_server.requestCount(), 2);
        QCOMPARE(results[0].errorCode, QStringLiteral("CREDENTIAL_REJECTED"));
        QCOMPARE(results[1].errorCode, QStringLiteral("CREDENTIAL_REJECTED"));
        // Two requests were rejected, yet the lease is dropped and announced once. Afterwards the
        // generation is back at 0 and no key is left.
        QCOMPARE(rejected.load(), 1);
        QCOMPARE(translator->credentialGeneration(), quint64(0));
        QVERIFY(!translator->hasApiKey());
    }

    void replyReading_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QByteArray>("rawBody");      // used as it is when set
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("finishReason");
        QTest::addColumn<QStringList>("expected");    // per request: translation, or "!" + message start

        // The blanks around the first A are deliberate: the expected value is "A", so translations
        // must be trimmed.
        const QString ok = QStringLiteral(R"({"items":[{"id":"a","translated":" A "},{"id":"b","translated":"B"}]})");
        QTest::newRow("plain") << "cad" << QByteArray() << ok << "stop" << QStringList{"A", "B"};
        QTest::newRow("extra id ignored")
            << "cad" << QByteArray()
            << R"({"items":[{"id":"a","translated":"A"},{"id":"c","translated":"C"},{"id":"b","translated":"B"}]})"
            << "stop" << QStringList{"A", "B"};
        // The code fence is not stripped, although the JSON inside it is valid. The expected text
        // ends in a colon and a blank because the details that follow are not compared.
        QTest::newRow("fenced") << "cad" << QByteArray() << "```json\n" + ok + "\n```" << "stop"
                                << QStringList{"!BATCH: DeepSeek batch content was not valid JSON: ",
                                               "!BATCH: DeepSeek batch content was not valid JSON: "};
        // This is valid JSON, but the content has to be an object at the top level, so it gets the
        // same message as a syntax error.
        QTest::newRow("array content") << "cad" << QByteArray() << "[1,2]" << "stop"
                                       << QStringList{"!BATCH: DeepSeek batch content was not valid JSON: ",
                                                      "!BATCH: DeepSeek batch content was not valid JSON: "};
        // The content is complete and would be accepted with "stop". The finish reason alone
        // rejects the reply.
        QTest::newRow("truncated") << "cad" << QByteArray() << ok << "length"
                                   << QStringList{"!BATCH: DeepSeek batch response was truncated",
                                                  "!BATCH: DeepSeek batch response was truncated"};
        // Nothing tells whether A or A2 is meant, and the whole reply is refused, including the
        // unambiguous item b.
        QTest::newRow("duplicate id")
            << "cad" << QByteArray()
            << R"({"items":[{"id":"a","translated":"A"},{"id":"a","translated":"A2"},{"id":"b","translated":"B"}]})"
            << "stop"
            << QStringList{"!BATCH: DeepSeek returned duplicate or empty item ids",
                           "!BATCH: DeepSeek returned duplicate or empty item ids"};
        // A numeric id is not converted to the text "1". It counts as an empty id and so spoils
        // the whole reply.
        QTest::newRow("non-string id")
            << "cad" << QByteArray() << R"({"items":[{"id":1,"translated":"A"},{"id":"b","translated":"B"}]})"
            << "stop"
            << QStringList{"!BATCH: DeepSeek returned duplicate or empty item ids",
                           "!BATCH: DeepSeek returned duplicate or empty item ids"};
        // A missing item fails alone and a keeps its translation, unlike the duplicate and empty
        // ids above.
        QTest::newRow("missing id") << "cad" << QByteArray() << R"({"items":[{"id":"a","translated":"A"}]})"
                                    << "stop" << QStringList{"A", "!BATCH: DeepSeek omitted item b"};
        QTest::newRow("number translated")
            << "cad" << QByteArray() << R"({"items":[{"id":"a","translated":"A"},{"id":"b","translated":7}]})"
            << "stop" << QStringList{"A", "!BATCH: DeepSeek omitted item b"};
        // Trimming leaves nothing of the two blanks, so the item is treated as if it had not been
        // returned.
        QTest::newRow("blank translated")
            << "cad" << QByteArray() << R"({"items":[{"id":"a","translated":"A"},{"id":"b","translated":"  "}]})"
            << "stop" << QStringList{"A", "!BATCH: DeepSeek omitted item b"};
        // The raw body replaces the whole completion, so the content and finish reason columns
        // have no effect in this row and the next.
        QTest::newRow("no choices") << "cad" << QByteArray(R"({"choices":[]})") << "" << ""
                                    << QStringList{"!BATCH: DeepSeek returned an invalid completion response",
                                                   "!BATCH: DeepSeek returned an invalid completion response"};
        QTest::newRow("not json") << "cad" << QByteArray("<html>") << "" << ""
                                  << QStringList{"!BATCH: DeepSeek returned an invalid completion response",
                                                 "!BATCH: DeepSeek returned an invalid completion response"};
        // Only the industry-detection profile accepts an object as a translation. It is turned
        // into compact JSON text, and confidence comes first because QJsonObject keeps its keys
        // sorted. A plain string still passes unchanged.
        QTest::newRow("industry object")
            << "industry-detection" << QByteArray()
            << R"({"items":[{"id":"a","translated":{"industry_code":"hvac","confidence":0.8}},{"id":"b","translated":"plain"}]})"
            << "stop" << QStringList{R"({"confidence":0.8,"industry_code":"hvac"})", "plain"};
        QTest::newRow("object outside industry")
            << "cad" << QByteArray() << R"({"items":[{"id":"a","translated":{"x":1}},{"id":"b","translated":"B"}]})"
            << "stop" << QStringList{"!BATCH: DeepSeek omitted item a", "B"};
    }

    void replyReading()
    {
        QFETCH(QString, profile);
        QFETCH(QByteArray, rawBody);
        QFETCH(QString, content);
        QFETCH(QString, finishReason);
        QFETCH(QStringList, expected);

        auto translator = wireTranslator(m_server);
        Reply reply = Reply::completion(content, finishReason);
        if (!rawBody.isEmpty())
            reply.body = rawBody;
        m_server.enqueue(reply);
        const QList<TranslationRequest> batch = pair(profile);
        const QList<TranslationResult> results = internals(*translator).translateNetworkBatch(batch, translator->settings());
        // An unusable reply with status 200 is not retried at this level, even for cad with its
        // three attempts.
        QCOMPARE(m_server.requestCount(), 1);
        QCOMPARE(results.size(), 2);
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(results[i].id, batch[i].id);
            QCOMPARE(results[i].sourceText, batch[i].text);
            if (expected[i].startsWith(QLatin1Char('!'))) {
                QVERIFY(!results[i].success);
                // mid(1) drops the marker, and the rest is compared as a prefix, since some
                // messages continue with details the table does not list.
                QVERIFY2(results[i].errorMessage.startsWith(expected[i].mid(1)), qPrintable(results[i].errorMessage));
                // Even a single omitted item is marked Batch, so asking again with fewer items is
                // worthwhile. The error code stays empty, unlike for HTTP failures.
                QCOMPARE(results[i].failureKind, TranslationFailureKind::Batch);
                QVERIFY(results[i].errorCode.isEmpty());
                QVERIFY(results[i].translatedText.isEmpty());
                QCOMPARE(results[i].confidence, 0.0);
            } else {
                QVERIFY(results[i].success);
                QCOMPARE(results[i].translatedText, expected[i]);
            }
        }
    }

    void sameTextAsSourceAndUsageOfRejectedReply()
    {
        auto translator = wireTranslator(m_server);
        translator->beginBudget({QStringLiteral("doc"), QStringLiteral("op"), 2, 1});
        QList<TranslationRequest> batch = pair();
        for (TranslationRequest &request : batch)
            request.budgetKey = QStringLiteral("doc");
        // Item a comes back identical to its source text. It still succeeds, but its confidence is
        // 0.7 instead of the usual 0.9.
        m_server.enqueue(Reply::items(QJsonArray{QJsonObject{{"id", "a"}, {"translated", "alpha"}},
                                                 QJsonObject{{"id", "b"}, {"translated", "B"}}}));
        QList<TranslationResult> results = internals(*translator).translateNetworkBatch(batch, translator->settings());
        QCOMPARE(results[0].confidence, 0.7);
        QCOMPARE(results[1].confidence, 0.9);

        // A fenced reply is rejected, but its tokens still count.
        m_server.enqueue(Reply::completion(QStringLiteral("```json\n{}\n```"), QStringLiteral("stop"),
                                           ChatCompletionsServer::usage(100, 20)));
        results = internals(*translator).translateNetworkBatch(batch, translator->settings());
        QVERIFY(!results[0].success);
        const AiBudgetUsageSummary usage = translator->budgetUsage(QStringLiteral("doc"));
        // 100 input and 20 output tokens make 120. Reading the usage only after the content had
        // been accepted would leave this at 0, since the reply is refused.
        QCOMPARE(usage.firstPassActualTokens, qint64(120));
        QCOMPARE(usage.firstPassInputTokens, qint64(100));
        QVERIFY(usage.detailObserved);
    }
};

// Returning a QObject pointer lets the caller run the test without seeing the class, which is
// defined only here. For the same reason the generated moc file is included below: Q_OBJECT stands
// in a source file and not in a header.
std::unique_ptr<QObject> makeExchangeTest()
{
    return std::make_unique<ExchangeTest>();
}

#include "tst_Exchange.moc"
