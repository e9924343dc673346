// Halving of batches that fail as a whole, and segmentation of long texts.

#include "WireTests.h"

#include "translation/client/TranslationBatching.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

using Reply = ChatCompletionsServer::Reply;

namespace {

// Han text of the given length; every `sentence` characters one ends with '。'.
QString hanText(int length, int sentence)
{
    // The text is the same on every call. The characters lie between U+4E00 and U+55CF, a range
    // without '。', so a sentence ends only where the first branch puts one.
    QString text;
    text.reserve(length);
    for (int i = 0; i < length; ++i) {
        // With a sentence length of 997 the full stops stand at indexes 996, 1993 and so on. A
        // length of 0 gives text without any break; testing it first also avoids a modulo by zero.
        if (sentence > 0 && (i + 1) % sentence == 0)
            text += QChar(0x3002);
        else
            text += QChar(0x4E00 + (i * 7) % 2000);
    }
    return text;
}

TranslationRequest longRequest(const QString &text)
{
    TranslationRequest request = wireRequest(QStringLiteral("t000001"), text, QStringLiteral("cad"),
                                             AiRequestKind::Initial, QStringLiteral("zh-Hans"), QStringLiteral("en"));
    // Length alone does not get a text segmented; this flag has to allow it, as whatIsNotSegmented
    // checks.
    request.segmentable = true;
    return request;
}

// Returns the complete echoed answer but with the finish reason "length". The content is intact,
// so only the finish reason can make the translator treat the batch as truncated.
Reply truncatedEcho(const ChatCompletionsServer::Request &request)
{
    Reply reply = ChatCompletionsServer::echo(request);
    const QJsonObject body = QJsonDocument::fromJson(reply.body).object();
    const QString content = body.value("choices").toArray().first().toObject().value("message").toObject().value("content").toString();
    return Reply::completion(content, QStringLiteral("length"));
}

// Segment boundaries (start offsets of every segment after the first).
QList<qsizetype> cuts(const QList<DeepSeekTranslator::LongTextSegment> &segments)
{
    // Each offset is where a segment's text ends, before its separator. For "ab", "\n", "cd" the
    // list is 2, and counting goes on from 3. Where the separator is empty, that offset is also
    // the start of the next segment.
    QList<qsizetype> out;
    qsizetype at = 0;
    for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
        at += segments[i].text.size();
        out.append(at);
        at += segments[i].separator.size();
    }
    return out;
}

// Rebuilds the source from the segments. Comparing the outcome with the original shows that
// splitting neither loses nor repeats a character, separators included.
QString joined(const QList<DeepSeekTranslator::LongTextSegment> &segments)
{
    QString text;
    for (const auto &segment : segments)
        text += segment.text + segment.separator;
    return text;
}

} // namespace

// These tests mostly call the translator's inner steps through internals(), so a batch reaches the
// halving code exactly as it was built, without first being cut by a run.
class ResilientTest : public WireTest
{
    Q_OBJECT

private Q_SLOTS:
    // Only single texts are answered in full here, so the batch of 30 has to be halved all the way
    // down before every text succeeds.
    void truncatedBatchIsHalvedToSingles()
    {
        auto translator = wireTranslator(m_server);
        QVERIFY(installPolicy(*translator, m_server, generousPolicy(1)));
        translator->beginBudget({QStringLiteral("f"), QStringLiteral("op"), 1, 100});
        QList<TranslationRequest> batch = wireRequests(30);
        // Usage is counted per budget key. The requests need the key of the budget begun above, or
        // the summary read at the end would not include them.
        for (TranslationRequest &request : batch)
            request.budgetKey = QStringLiteral("f");
        m_server.setHandler([](const ChatCompletionsServer::Request &request) {
            return request.items().size() > 1 ? truncatedEcho(request) : ChatCompletionsServer::echo(request);
        });
        const QList<TranslationResult> results = internals(*translator).translateResilientBatch(batch, translator->settings(), 0);
        QCOMPARE(results.size(), 30);
        for (int i = 0; i < 30; ++i) {
            QCOMPARE(results[i].id, batch[i].id);
            QVERIFY2(results[i].success, qPrintable(results[i].errorMessage));
            QCOMPARE(results[i].translatedText, QStringLiteral("fr:") + batch[i].text);
        }
        // A full binary tree of 30 leaves; every node below the root is a split retry.
        QCOMPARE(m_server.requestCount(), 59);
        const AiBudgetUsageSummary usage = translator->budgetUsage(QStringLiteral("f"));
        // The 30 single texts are the leaves and 29 truncated batches stand above them, 59
        // requests in all. Only the first is not a retry, which leaves 58.
        QCOMPARE(usage.retryRequests, 58);
        QVERIFY(!usage.shadowWouldBlock);
        const QList<ChatCompletionsServer::Request> requests = m_server.requests();
        // 30 is halved to 15 and 15. The first 15 is then cut into 7 and 8, and the 7 is sent
        // before the second 15.
        QCOMPARE(requests[1].items().size(), 15);
        QCOMPARE(requests[2].items().size(), 7); // depth first: the first half's halves come next
    }

    void depthLimits_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("expectedRequests");
        // Sizes go 64, 32, 16, 8, 4, 2 over depths 0 to 5. That is 1 + 2 + 4 + 8 + 16 + 32 = 63
        // requests, and the pairs at depth 5 are not split further.
        QTest::newRow("cad stops at depth 5") << "cad" << int(AiRequestKind::Initial) << 64 << 63;
        // Splits happen at depths 0 and 1 only: one batch of 8, two of 4 and four of 2 make 7
        // requests.
        QTest::newRow("quality repair halves at depths 0 and 1")
            << "cad-quality-repair" << int(AiRequestKind::QualityRepair) << 8 << 7;
        QTest::newRow("filename never") << "filename" << int(AiRequestKind::Initial) << 8 << 1;
        // The request kind decides here, not the profile: the same profile with an initial request
        // is halved in the first row, and a blank profile below changes nothing.
        QTest::newRow("protection repair never") << "cad" << int(AiRequestKind::ProtectionRepair) << 8 << 1;
        QTest::newRow("protection repair, blank profile") << " " << int(AiRequestKind::ProtectionRepair) << 8 << 1;
    }

    void depthLimits()
    {
        QFETCH(QString, profile);
        QFETCH(int, kind);
        QFETCH(int, size);
        QFETCH(int, expectedRequests);
        auto translator = wireTranslator(m_server);
        // Single texts are truncated too, so no reply ever succeeds and the depth limit alone
        // determines the number of requests.
        m_server.setHandler(&truncatedEcho);
        const QList<TranslationRequest> batch = wireRequests(size, profile, AiRequestKind(kind));
        const QList<TranslationResult> results = internals(*translator).translateResilientBatch(batch, translator->settings(), 0);
        QCOMPARE(m_server.requestCount(), expectedRequests);
        QCOMPARE(results.size(), size);
        // When halving gives up, every text still gets a result in its place, marked as a failure
        // of the whole batch.
        for (int i = 0; i < size; ++i) {
            QCOMPARE(results[i].id, batch[i].id);
            QCOMPARE(results[i].errorMessage, QStringLiteral("BATCH: DeepSeek batch response was truncated"));
            QCOMPARE(results[i].failureKind, TranslationFailureKind::Batch);
        }
    }

    // A reply that lacks some items is not a failure of the whole batch: the 28 translations that
    // came back are kept, and only the two missing texts are asked for again.
    void onlyOmittedItemsAreResent()
    {
        auto translator = wireTranslator(m_server);
        m_server.setHandler([](const ChatCompletionsServer::Request &request) {
            QJsonArray items;
            for (const QJsonValue &value : request.items()) {
                const QString id = value.toObject().value("id").toString();
                // The two ids are left out only while they share a request. Sent again as a pair
                // they would be missing once more and the count would rise above three, so the
                // test also shows that each goes out alone.
                if (request.items().size() > 1 && (id == QLatin1String("r05") || id == QLatin1String("r17")))
                    continue;
                items.append(QJsonObject{{"id", id}, {"translated", QString("ok " + id)}});
            }
            return Reply::items(items);
        });
        const QList<TranslationRequest> batch = wireRequests(30);
        const QList<TranslationResult> results = internals(*translator).translateResilientBatch(batch, translator->settings(), 0);
        // The full batch, then r05, then r17, in the order of the requests.
        QCOMPARE(m_server.requestCount(), 3);
        const QList<ChatCompletionsServer::Request> requests = m_server.requests();
        QCOMPARE(requests[1].items().size(), 1);
        QCOMPARE(requests[1].items().first().toObject().value("id").toString(), QStringLiteral("r05"));
        QCOMPARE(requests[2].items().first().toObject().value("id").toString(), QStringLiteral("r17"));
        for (int i = 0; i < 30; ++i) {
            QVERIFY(results[i].success);
            QCOMPARE(results[i].translatedText, QStringLiteral("ok ") + batch[i].id);
        }
    }

    // A 400 fails the texts without any halving, so the one queued error is the only reply used.
    // The message lacks the BATCH prefix that truncated and incomplete answers carry.
    void itemLevelFailureIsNotResent()
    {
        auto translator = wireTranslator(m_server);
        m_server.enqueue(Reply::error(400, QStringLiteral("bad request")));
        const QList<TranslationResult> results =
            internals(*translator).translateResilientBatch(wireRequests(6), translator->settings(), 0);
        QCOMPARE(m_server.requestCount(), 1);
        QCOMPARE(results.size(), 6);
        QCOMPARE(results[3].errorMessage, QStringLiteral("HTTP 400: bad request"));
    }

    // The split index balances weight, not the number of texts. It is the size of the first half.
    void balancedSplit()
    {
        const DeepSeekTranslator translator;
        QList<TranslationRequest> requests = wireRequests(3);
        requests.append(wireRequest(QStringLiteral("big"), QString(600, QLatin1Char('x'))));
        // Makes sure of the precondition: the big text outweighs the three small ones together, so
        // the most even cut is right before it, at index 3.
        QVERIFY(requestWeight(requests[3]) > 3 * requestWeight(requests[0]));
        QCOMPARE(internals(translator).balancedSplitIndex(requests), qsizetype(3));
        QCOMPARE(internals(translator).balancedSplitIndex(wireRequests(2)), qsizetype(1));
        // One text or none cannot be divided, and the index 0 says so: the first half would be
        // empty.
        QCOMPARE(internals(translator).balancedSplitIndex(wireRequests(1)), qsizetype(0));
        QCOMPARE(internals(translator).balancedSplitIndex({}), qsizetype(0));
        QCOMPARE(internals(translator).balancedSplitIndex(wireRequests(15)), qsizetype(7)); // a tie takes the smaller index
    }

    // Checks the choice of cuts in three texts: one with sentence ends, one without any break, and
    // one with a single line break.
    void longTextSegments()
    {
        const DeepSeekTranslator translator;
        const DeepSeekTranslator::Settings settings = translator.settings();
        // Twenty sentences of 997 characters make 19940, and 60 characters without a full stop
        // remain at the end.
        const QString text = hanText(20000, 997);
        const TranslationRequest request = longRequest(text);
        // Computed from the same request and settings as the split below, so the length check uses
        // the limit that applies to this text.
        const RequestBatchLimits limits =
            batchLimitsFor(request, settings.batchSize, settings.batchMaxCharacters, settings.maxTokens);
        const auto segments = internals(translator).splitLongTextRequest(request, settings);
        QVERIFY(segments.size() >= 3);
        QCOMPARE(joined(segments), text);
        for (qsizetype i = 0; i < segments.size(); ++i) {
            QVERIFY(segments[i].text.size() <= limits.maxSourceCharacters);
            // The last segment is exempt, because it ends with the text and here has no full stop
            // after its final 60 characters.
            if (i + 1 < segments.size())
                QVERIFY2(segments[i].text.endsWith(QChar(0x3002)), "cut away from a sentence end");
        }

        // No break at all: hard cuts, never inside a placeholder token.
        QString plain = hanText(20000, 0);
        // The cut is measured first so that the token can be laid across it.
        const qsizetype firstCut = internals(translator).splitLongTextRequest(longRequest(plain), settings).first().text.size();
        // The token has 11 characters and replaces 11, so the text keeps its length. It starts 4
        // characters before the old cut and ends 7 after it; the cut therefore has to move back by
        // 4, to the start of the token.
        plain.replace(firstCut - 4, 11, QStringLiteral("__ZVK_P12__"));
        const auto guarded = internals(translator).splitLongTextRequest(longRequest(plain), settings);
        QCOMPARE(joined(guarded), plain);
        QCOMPARE(guarded.first().text.size(), firstCut - 4);
        QVERIFY(guarded[1].text.startsWith(QLatin1String("__ZVK_P12__")));
        static const QRegularExpression token(QStringLiteral("__(?:ZVK|ZWK)_[A-Z]\\d+__"));
        for (qsizetype cut : cuts(guarded)) {
            for (auto it = token.globalMatch(plain); it.hasNext();) {
                // Both comparisons are strict: a cut at either edge of a token is allowed, only
                // one between its characters is not.
                const auto match = it.next();
                QVERIFY(!(match.capturedStart() < cut && cut < match.capturedEnd()));
            }
        }

        // CR LF: the cut falls before the LF.
        QString crlf = hanText(12000, 0);
        // Replaces two characters, so CR stands at index 7000 and LF at 7001.
        crlf.replace(7000, 2, QStringLiteral("\r\n"));
        const auto lines = internals(translator).splitLongTextRequest(longRequest(crlf), settings);
        // The first segment covers indexes 0 to 7000 and so ends with the CR. The LF becomes the
        // separator and belongs to neither text, yet joining restores the pair.
        QCOMPARE(lines.first().text.size(), 7001);
        QVERIFY(lines.first().text.endsWith(QLatin1Char('\r')));
        QCOMPARE(lines.first().separator, QStringLiteral("\n"));
        QCOMPARE(joined(lines), crlf);
    }

    // Each row that expects no segments differs from a segmentable request in one of the four
    // inputs, so that input alone is the reason.
    void whatIsNotSegmented_data()
    {
        QTest::addColumn<QString>("context");
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("segmentable");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<bool>("expectSegments");
        const int initial = int(AiRequestKind::Initial);
        // A context that holds nothing but the industry does not prevent segmentation; the rows
        // with another key or with plain words do.
        QTest::newRow("industry only") << R"({"industry":{"code":"hvac"}})" << initial << true << "cad" << true;
        QTest::newRow("blank profile") << "" << initial << true << " " << true;
        QTest::newRow("other context key") << R"({"industry":"x","cad_role":"note"})" << initial << true << "cad"
                                           << false;
        QTest::newRow("context not an object") << "plain words" << initial << true << "cad" << false;
        QTest::newRow("split retry") << "" << int(AiRequestKind::SplitRetry) << true << "cad" << false;
        QTest::newRow("not segmentable") << "" << initial << false << "cad" << false;
        QTest::newRow("document") << "" << initial << true << "document" << false;
    }

    void whatIsNotSegmented()
    {
        QFETCH(QString, context);
        QFETCH(int, kind);
        QFETCH(bool, segmentable);
        QFETCH(QString, profile);
        QFETCH(bool, expectSegments);
        const DeepSeekTranslator translator;
        // The same text is split in longTextSegments, so its length cannot be why a row stays
        // whole.
        TranslationRequest request = longRequest(hanText(20000, 997));
        request.context = context;
        request.kind = AiRequestKind(kind);
        request.segmentable = segmentable;
        request.profile = profile;
        const auto segments = internals(translator).splitLongTextRequest(request, translator.settings());
        QCOMPARE(segments.size() > 1, expectSegments);
        // An unsplit request comes back as one segment with the full text and no separator, not as
        // an empty list, so first() is valid here.
        if (!expectSegments) {
            QCOMPARE(segments.first().text, request.text);
            QVERIFY(segments.first().separator.isEmpty());
        }
    }

    // A long text goes in as one request and comes out as one result, with the segments visible
    // only on the wire.
    void segmentedTranslation()
    {
        auto translator = wireTranslator(m_server);
        const QString text = hanText(20000, 997);
        const TranslationRequest request = longRequest(text);
        // Splits the text separately with the same settings, to build the expected answer from the
        // same pieces.
        const auto segments = internals(*translator).splitLongTextRequest(request, translator->settings());
        const QList<TranslationResult> results =
            internals(*translator).translateResilientBatch({request}, translator->settings(), 0);
        QCOMPARE(results.size(), 1);
        QVERIFY(results[0].success);
        QVERIFY(results[0].errorCode.isEmpty());
        QCOMPARE(results[0].id, request.id);
        QCOMPARE(results[0].sourceText, text);
        QString expected;
        // The separators are put back from the source; only the segment texts are translated.
        for (const auto &segment : segments)
            expected += QStringLiteral("en:") + segment.text + segment.separator;
        QCOMPARE(results[0].translatedText, expected);
        // Planning counts the segments as well, so a progress total based on it matches the
        // requests really sent.
        QCOMPARE(m_server.requestCount(), translator->plannedBatchCount({request}));
        QVERIFY(m_server.requestCount() >= 3);
        QCOMPARE(m_server.requests().first().items().first().toObject().value("id").toString(),
                 QStringLiteral("t000001__mtext_0"));
    }

    // Shows what becomes of a long text when one segment, and then every segment, fails.
    void partialSegments()
    {
        auto translator = wireTranslator(m_server);
        m_server.setHandler([](const ChatCompletionsServer::Request &request) {
            QJsonArray items;
            for (const QJsonValue &value : request.items()) {
                const QJsonObject item = value.toObject();
                // The middle segment is left out of every reply, even when it is asked for alone,
                // so it stays missing for good.
                if (!item.value("id").toString().endsWith(QLatin1String("__mtext_1")))
                    items.append(QJsonObject{{"id", item.value("id")}, {"translated", QString("EN" + item.value("id").toString())}});
            }
            return Reply::items(items);
        });
        const TranslationRequest request = longRequest(hanText(20000, 997));
        const auto segments = internals(*translator).splitLongTextRequest(request, translator->settings());
        // The expected text below names the segments 0, 1 and 2 one by one, so the split has to
        // give exactly three.
        QCOMPARE(segments.size(), 3);
        const TranslationResult result = internals(*translator).translateSegmentedRequest(request, segments, translator->settings(), 0);
        QVERIFY(result.success);
        // A partial result counts as a success but carries its own code, the message of the
        // missing item and a confidence of at most 0.6. Callers that look only at the success flag
        // would miss the gap.
        QCOMPARE(result.errorCode, QStringLiteral("CAD_SEGMENT_PARTIAL"));
        QCOMPARE(result.errorMessage, QStringLiteral("BATCH: DeepSeek omitted item t000001__mtext_1"));
        QVERIFY(result.confidence <= 0.6);
        // The missing segment keeps its source text in its place, so no part of the original is
        // lost.
        QCOMPARE(result.translatedText, QStringLiteral("ENt000001__mtext_0") + segments[0].separator + segments[1].text
                                            + segments[1].separator + QStringLiteral("ENt000001__mtext_2"));

        // Nothing translated: a failure carrying the first code.
        m_server.reset();
        m_server.setHandler([](const ChatCompletionsServer::Request &) { return Reply::error(400, QStringLiteral("no")); });
        const TranslationResult failed = internals(*translator).translateSegmentedRequest(request, segments, translator->settings(), 0);
        QVERIFY(!failed.success);
        QVERIFY(failed.translatedText.isEmpty());
        QCOMPARE(failed.confidence, 0.0);
        QCOMPARE(failed.errorCode, QStringLiteral("TRANSLATION_HTTP_ERROR"));
        // Each of the three segments adds its own message, joined by "; " and not merged, even
        // though they are equal.
        QCOMPARE(failed.errorMessage, QStringLiteral("HTTP 400: no; HTTP 400: no; HTTP 400: no"));
    }
};

// Hands the test to the program as a QObject owned by the caller; the class itself is not declared
// in a header.
std::unique_ptr<QObject> makeResilientTest()
{
    return std::make_unique<ResilientTest>();
}

#include "tst_Resilient.moc"
