/*
 * Checks how translateCached and translateRepeatedPhrases ask a translator, review its answers,
 * repair them and decide what the cache keeps. The tests of these calls script a
 * CheckpointingTranslator by request id, run the call on a cache database in a temporary
 * directory, then compare the results, the requests the translator saw and the cache content. An
 * entry is found again by a key built from the request, the translator identity and a context
 * string, so a lookup must use the same three as the run. Settled entries and the recovery records
 * of a broken-off run are looked up separately.
 */
#include "OfficeTranslationTests.h"

#include "office/DocumentCachedTranslation.h"
#include "office/DocumentMissedTranslationDetector.h"
#include "translation/resources/TranslationCache.h"

#include "cad/analysis/TranslationQualityRules.h"
#include "support/CheckpointingTranslator.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QMutex>
#include <QSet>
#include <QTest>

using namespace DocumentCachedTranslation;

namespace {

const QString kContext = QStringLiteral("office-test-context");
// Three terms separated by spaces, which kClean translates in the same order; a test can thus
// leave one or two of them in Chinese and know how many fragments the review should find.
const QString kSource = QStringLiteral("配电箱 总开关 检修阀门");
const QString kClean = QStringLiteral("Distribution box main switch maintenance valve");

// The id selects the scripted answer. The budget key stays empty unless a test also opens a budget
// or checks the key.
TranslationRequest request(const QString &id, const QString &text, const QString &budgetKey = {})
{
    TranslationRequest made;
    made.id = id;
    made.text = text;
    made.context = QStringLiteral("{\"locations\":[]}");
    made.sourceLanguage = QStringLiteral("zh-CN");
    made.targetLanguage = QStringLiteral("en");
    made.profile = QStringLiteral("document");
    made.budgetKey = budgetKey;
    return made;
}

// The two reviews look for different things: an unclosed bracket is a matter for the quality
// rules, a term left in Chinese one for the missed-translation detector. A text must pass both
// before a test expects it in the cache.
bool passesBothReviews(const TranslationRequest &r, const QString &translation)
{
    return !TranslationQualityRules::review(r.text, translation, r.sourceLanguage, r.targetLanguage).needsRetry()
        && DocumentMissedTranslationDetector::review(r.text, translation, r.sourceLanguage, r.targetLanguage, {})
               .untranslatedFragments.isEmpty();
}

// The bytes of the database and its write-ahead log: any write changes them.
QByteArray cacheFileBytes(const TranslationCache &cache)
{
    // In write-ahead mode SQLite commits to the "-wal" file first and moves the pages to the
    // database later, so the database file alone could look unchanged after a write.
    return TestSupport::readFile(cache.databasePath()) + TestSupport::readFile(cache.databasePath() + "-wal");
}

} // namespace

// Each test function, and each data row of one, starts with an empty cache: Qt Test calls init()
// before it and cleanup() after it.
class CachedTranslationTest : public QObject
{
    Q_OBJECT

private:
    // Declared before the cache because members are destroyed in reverse order: the database is
    // then closed before its directory is removed, even if cleanup() did not run.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TranslationCache> m_cache;

    // Builds the key as the run under test does, with kContext. Two translator objects with the
    // same cacheIdentity() therefore share entries, which the tests with a second run rely on.
    QString key(const ITranslator &translator, const TranslationRequest &r) const
    {
        return documentCacheKey(*m_cache, r, translator.cacheIdentity(), kContext);
    }

    // Looks for a settled entry only. On a miss, out is still overwritten, with whatever the
    // lookup left in the local result, so test the return value before reading it.
    bool cached(const ITranslator &translator, const TranslationRequest &r, TranslationResult *out = nullptr)
    {
        TranslationResult found;
        const bool hit = m_cache->lookup(key(translator, r), &found);
        if (out)
            *out = found;
        return hit;
    }

    // Uses the same key as cached() but asks for the recovery record. After an interrupted run
    // this can be true while cached() is false; after a completed run the tests expect no recovery
    // record at all.
    bool recoverable(const ITranslator &translator, const TranslationRequest &r)
    {
        TranslationResult found;
        return m_cache->lookupRecovery(key(translator, r), &found);
    }

private Q_SLOTS:
    void init()
    {
        m_dir = TestSupport::makeTempDir();
        m_cache = std::make_unique<TranslationCache>(m_dir->filePath(QStringLiteral("document-cache.sqlite")));
    }

    void cleanup()
    {
        // The cache goes first, since a directory holding an open database file cannot be deleted
        // on every platform.
        m_cache.reset();
        m_dir.reset();
    }

    void placeholderTokens_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("tokens");
        QTest::newRow("none") << "plain text" << QStringList{};
        // Tokens come back in text order with repeats kept, so the list can show a swapped or
        // doubled token, which a set would hide.
        QTest::newRow("order and repeats") << "__ZWK_P1__ a __ZWK_G0000__ b __ZWK_P1__"
                                           << QStringList{"__ZWK_P1__", "__ZWK_G0000__", "__ZWK_P1__"};
        // Three near misses: another prefix, a letter other than P or G, and a token without
        // digits.
        QTest::newRow("drawing tokens are not ours") << "__ZVK_P0__ __ZWK_X1__ __ZWK_P__" << QStringList{};
        // The four underscores in the middle belong two to each token; a match that took more than
        // its own two would lose the second token.
        QTest::newRow("joined") << "__ZWK_P0____ZWK_P1__" << QStringList{"__ZWK_P0__", "__ZWK_P1__"};
        // A high surrogate without its partner is ill-formed UTF-16; it must not hide the token
        // that follows.
        QTest::newRow("lone surrogate before") << QString(QChar(0xd800)) + "__ZWK_P2__" << QStringList{"__ZWK_P2__"};
    }

    void placeholderTokens()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, tokens);
        QCOMPARE(collectPlaceholderTokens(text), tokens);
    }

    // Two contexts are in play. The one inside the request, such as its locations or industry,
    // leaves the key unchanged, so equal text is found again wherever it stands. The context
    // passed as the last argument does change the key, as do the profile and the translator
    // identity.
    void cacheKeyLeavesTheContextOut()
    {
        const TranslationRequest r = request(QStringLiteral("doc0000000"), kSource);
        TranslationRequest otherContext = r;
        otherContext.context = QStringLiteral("{\"industry\":\"water\"}");
        TranslationRequest phrase = r;
        phrase.profile = QStringLiteral("document-phrase");
        const QString base = documentCacheKey(*m_cache, r, QStringLiteral("id"), kContext);
        QCOMPARE(base.size(), 64);
        QCOMPARE(documentCacheKey(*m_cache, otherContext, QStringLiteral("id"), kContext), base);
        QVERIFY(documentCacheKey(*m_cache, phrase, QStringLiteral("id"), kContext) != base);
        QVERIFY(documentCacheKey(*m_cache, r, QStringLiteral("other"), kContext) != base);
        QVERIFY(documentCacheKey(*m_cache, r, QStringLiteral("id"), kContext + "x") != base);
    }

    // One first answer c, one repair answer t (or a failed repair), and what
    // the request ends with.
    void qualityRepairOutcomes_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("repair"); // null: the repair fails
        QTest::addColumn<int>("repairs");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("confidence");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("origin");
        // The names count what is left in Chinese: oneLeft keeps one term, twoLeft two, and
        // otherLeft also one, but a different one. The text in broken has no Chinese left and
        // fails only through its unclosed bracket.
        const QString oneLeft = QStringLiteral("Distribution box 总开关 maintenance valve");
        const QString twoLeft = QStringLiteral("Distribution box 总开关 检修阀门");
        const QString otherLeft = QStringLiteral("Distribution box main switch 检修阀门");
        const QString broken = QStringLiteral("Distribution box (main switch maintenance valve");
        // The null repair makes any repair request fail, so a needless one would show in the
        // request count.
        QTest::newRow("clean: no repair") << kClean << QString() << 0 << true << kClean << 0.9 << QString()
            << int(TranslationOrigin::Translated);
        // Here the repair answer is worse than the first one: it has fewer Chinese terms but an
        // open bracket. The request fails, and the result carries the text of the repair, not the
        // first answer.
        QTest::newRow("repair breaks the text")
            << oneLeft << broken << 1 << false << broken << 0.9
            << "Translation quality repair failed: translation introduced unbalanced delimiters"
            << int(TranslationOrigin::Translated);
        // Two fragments go down to one, so the repair answer replaces the first. It is still
        // partial, which lowers the confidence to 0.5 and keeps it out of the cache.
        QTest::newRow("repair leaves fewer fragments")
            << twoLeft << oneLeft << 1 << true << oneLeft << 0.5
            << QStringLiteral("Partial Office translation remains after one repair attempt: 总开关")
            << int(TranslationOrigin::RepairRetained);
        // One fragment against one is no gain, so the first answer is returned. The message lists
        // the fragment left in the repair answer, not the one in the returned text.
        QTest::newRow("as many fragments: the first answer stays")
            << oneLeft << otherLeft << 1 << true << oneLeft << 0.5
            << QStringLiteral("Partial Office translation remains after one repair attempt: 检修阀门")
            << int(TranslationOrigin::RepairRetained);
        // A repaired result succeeds with a non-empty errorMessage, so that field alone does not
        // tell failure from success.
        QTest::newRow("repaired") << oneLeft << kClean << 1 << true << kClean << 0.9
                                  << "document_quality_repaired" << int(TranslationOrigin::QualityRepaired);
        // An open bracket blocks the first answer, so when the repair fails there is nothing to
        // fall back on: the text is empty, the confidence 0, and the message is that of the failed
        // repair request.
        QTest::newRow("repair fails after a blocking issue")
            << broken << QString() << 1 << false << QString() << 0.0 << "scripted failure of doc0000000"
            << int(TranslationOrigin::Translated);
        // Leftover Chinese is only advisory, so the same failed repair leaves the first answer
        // standing as a success with confidence 0.5.
        QTest::newRow("repair fails, advisory")
            << oneLeft << QString() << 1 << true << oneLeft << 0.5
            << "Advisory quality repair request failed; retained the structurally valid initial translation"
            << int(TranslationOrigin::RepairRetained);
    }

    // Runs one request through a fresh translator and cache and checks the result, the requests
    // sent and what stayed in the cache.
    void qualityRepairOutcomes()
    {
        QFETCH(QString, first);
        QFETCH(QString, repair);
        QFETCH(int, repairs);
        QFETCH(bool, success);
        QFETCH(QString, text);
        QFETCH(double, confidence);
        QFETCH(QString, message);
        QFETCH(int, origin);
        CheckpointingTranslator translator;
        const TranslationRequest r = request(QStringLiteral("doc0000000"), kSource);
        translator.answers.insert(r.id, first);
        // Tests for null, not for empty: an empty but non-null string would be scripted as a
        // repair answer instead of a failure.
        if (repair.isNull())
            translator.failedRepairIds.insert(r.id);
        else
            translator.repairAnswers.insert(r.id, repair);
        int hits = 0;
        int apiUnits = 0;
        const QList<TranslationResult> results =
            translateCached(&translator, m_cache.get(), {r}, kContext, &hits, &apiUnits, 2, {});
        QCOMPARE(results.size(), 1);
        const TranslationResult &result = results.first();
        QCOMPARE(result.id, r.id);
        QCOMPARE(result.sourceText, r.text);
        QCOMPARE(result.success, success);
        QCOMPARE(result.translatedText, text);
        QCOMPARE(result.confidence, confidence);
        QCOMPARE(result.errorMessage, message);
        QCOMPARE(result.origin, TranslationOrigin(origin));
        // The unit count covers the repair requests and leaves out the first one: a clean answer
        // gives 0 units although one request was sent.
        QCOMPARE(apiUnits, repairs);
        QCOMPARE(hits, 0);
        const QList<TranslationRequest> asked = translator.requests();
        QCOMPARE(asked.size(), 1 + repairs);
        if (repairs) {
            // The repair is sent after the first answer, so it is the last request recorded.
            const TranslationRequest &sent = asked.last();
            QCOMPARE(sent.profile, QStringLiteral("document-quality-repair"));
            QCOMPARE(sent.kind, AiRequestKind::QualityRepair);
            QCOMPARE(sent.id, r.id);
            // The repair context keeps the locations of the original request and must also differ
            // from it.
            QVERIFY2(sent.context.contains(QStringLiteral("locations")), qPrintable(sent.context));
            QVERIFY(sent.context != r.context);
        }
        // Only a result that passes both reviews stays; no recovery record.
        TranslationResult stored;
        // Success is not enough. With oneLeft retained, success is true but the detector still
        // finds a Chinese term, so the expected value is false.
        QCOMPARE(cached(translator, r, &stored), success && passesBothReviews(r, text));
        if (success && passesBothReviews(r, text))
            QCOMPARE(stored.translatedText, text);
        QVERIFY(!recoverable(translator, r));
    }

    // The source holds __ZWK_P0__ and then __ZWK_P1__. An answer with these tokens swapped or
    // missing is returned as it came, without a quality repair; whether it is stored depends on
    // the two reviews of its text.
    void tokensOutOfPlaceGetNoQualityRepair_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("stored");
        QTest::newRow("swapped") << "Box __ZWK_P1__ main switch __ZWK_P0__" << true;
        QTest::newRow("one missing") << "Box __ZWK_P0__ main switch" << true;
        // The leftover term alone would ask for a repair, as in the outcomes above. The missing
        // token rules that out, so the partial text is returned as a success but not stored.
        QTest::newRow("missing, Chinese left") << "Box __ZWK_P0__ 总开关" << false;
    }

    void tokensOutOfPlaceGetNoQualityRepair()
    {
        QFETCH(QString, answer);
        QFETCH(bool, stored);
        CheckpointingTranslator translator;
        const TranslationRequest r = request(QStringLiteral("doc0000000"),
                                             QStringLiteral("配电箱 __ZWK_P0__ 总开关 __ZWK_P1__"));
        translator.answers.insert(r.id, answer);
        int apiUnits = 0;
        const QList<TranslationResult> results =
            translateCached(&translator, m_cache.get(), {r}, kContext, nullptr, &apiUnits, 1, {});
        QCOMPARE(results.first().translatedText, answer);
        QVERIFY(results.first().success);
        QCOMPARE(apiUnits, 0);
        // One request in all: the first one, with no repair after it.
        QCOMPARE(translator.requestCount(), 1);
        QCOMPARE(cached(translator, r), stored);
    }

    // Plants the Chinese source as its own translation, so the lookup finds an entry that the
    // review must reject, and then lets the new request fail.
    void failedRequestStaysFailedAndLeavesTheCache()
    {
        CheckpointingTranslator translator;
        const TranslationRequest r = request(QStringLiteral("doc0000000"), kSource);
        translator.failedIds.insert(r.id);
        // A hit that fails the review is asked again; here the answer fails.
        QVERIFY(m_cache->store(key(translator, r), ScriptedTranslator::echo(r, kSource)));
        int apiUnits = 0;
        const QList<TranslationResult> results =
            translateCached(&translator, m_cache.get(), {r}, kContext, nullptr, &apiUnits, 1, {});
        QVERIFY(!results.first().success);
        QCOMPARE(results.first().errorMessage, QStringLiteral("scripted failure of doc0000000"));
        QCOMPARE(apiUnits, 0);
        // The rejected entry must be gone too; if it stayed, the next run would find the same bad
        // text again.
        QVERIFY(!cached(translator, r));
    }

    // Fills the cache with one run, then repeats it with a second translator that has no scripted
    // answers, so each text must come from the cache.
    void allHitsMakeNoBatchCall()
    {
        CheckpointingTranslator translator;
        QList<TranslationRequest> requests;
        for (int i = 0; i < 5; ++i) {
            // Pads the number to seven digits, so 3 gives doc0000003. The number at the end of the
            // text sets the requests apart, and the same number in the answer shows which request
            // a result belongs to.
            requests.append(request(QStringLiteral("doc%1").arg(i, 7, 10, QLatin1Char('0')),
                                    kSource + QString::number(i)));
        }
        for (int i = 0; i < 5; ++i)
            translator.answers.insert(requests.at(i).id, kClean + QString::number(i));
        int hits = 0;
        translateCached(&translator, m_cache.get(), requests, kContext, &hits, nullptr, 3, {});
        QCOMPARE(hits, 0);
        QCOMPARE(translator.requestCount(), 5);

        CheckpointingTranslator second;
        // Taken after the first run and before the second, so the comparison below covers only
        // what reading the hits does to the database.
        const QByteArray before = cacheFileBytes(*m_cache);
        QList<std::pair<int, int>> progress;
        const QList<TranslationResult> results = translateCached(
            &second, m_cache.get(), requests, kContext, &hits, nullptr, 3,
            [&progress](int done, int total) { progress.append({done, total}); });
        QCOMPARE(hits, 5);
        QCOMPARE(second.requestCount(), 0);
        QCOMPARE(second.checkpointCount(), 0);
        // With nothing to ask, progress is reported once, as 0 of 0; the five hits are not counted
        // in it.
        QCOMPARE(progress, (QList<std::pair<int, int>>{{0, 0}}));
        QCOMPARE(cacheFileBytes(*m_cache), before);
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(results.at(i).id, requests.at(i).id);
            // The id and source text must be those of the present request, whatever the stored
            // entry held.
            QCOMPARE(results.at(i).sourceText, requests.at(i).text);
            QCOMPARE(results.at(i).translatedText, kClean + QString::number(i));
        }
    }

    // Past one slice of requests: the answers keep the request order, a hit
    // in a later slice is still a hit, progress only grows and ends at the
    // whole count, and every slice reached the cache.
    void requestsGoInSlices()
    {
        CheckpointingTranslator translator;
        translator.batchSize = 256;
        // Three more than one slice, so the second slice is short but not empty.
        const int count = int(kRequestSlice) + 3;
        QList<TranslationRequest> requests;
        for (int i = 0; i < count; ++i) {
            requests.append(request(QStringLiteral("doc%1").arg(i, 7, 10, QLatin1Char('0')),
                                    kSource + QString::number(i)));
            translator.answers.insert(requests.last().id, kClean + QString::number(i));
        }
        // Index count - 2 is the middle one of the three requests in the second slice. A hit there
        // shows that later slices are looked up too, and that it takes its own place among the
        // asked answers.
        const TranslationRequest &stored = requests.at(count - 2);
        QVERIFY(m_cache->store(key(translator, stored), ScriptedTranslator::echo(stored, kClean + QString::number(count - 2))));
        int hits = 0;
        QList<std::pair<int, int>> progress;
        const QList<TranslationResult> results = translateCached(
            &translator, m_cache.get(), requests, kContext, &hits, nullptr, 3,
            [&progress](int done, int total) { progress.append({done, total}); });
        QCOMPARE(results.size(), count);
        for (int i = 0; i < count; ++i) {
            QCOMPARE(results.at(i).id, requests.at(i).id);
            QCOMPARE(results.at(i).translatedText, kClean + QString::number(i));
        }
        QCOMPARE(hits, 1);
        QCOMPARE(translator.requestCount(), count - 1);
        QVERIFY(!progress.isEmpty());
        // The total includes the one hit, unlike a run of hits only, which reports 0 of 0.
        QCOMPARE(progress.last(), std::make_pair(count, count));
        for (qsizetype i = 1; i < progress.size(); ++i) {
            QVERIFY(progress.at(i).first >= progress.at(i - 1).first);
            QCOMPARE(progress.at(i).second, count);
        }

        // A fresh translator gets a hit for every request only if the first run stored the answers
        // of both slices.
        CheckpointingTranslator second;
        hits = 0;
        translateCached(&second, m_cache.get(), requests, kContext, &hits, nullptr, 3, {});
        QCOMPARE(hits, count);
        QCOMPARE(second.requestCount(), 0);
    }

    // The rule stop counts the breaking answers of the whole task: a task
    // of two slices stops when their sum passes its limit (20 for 8,192
    // requests) even if no slice does alone, and asks no repair then; within
    // the limit every breaking answer gets its repair, the first slice's too.
    void ruleStopCountsTheWholeTask_data()
    {
        QTest::addColumn<int>("first");  // breaking answers in the first slice
        QTest::addColumn<int>("second"); // and in the second
        QTest::addColumn<bool>("stops");
        // The limit itself is still allowed: 10 + 10 = 20 does not stop the task, while 11 + 10 =
        // 21 does, although neither slice passes 20 alone.
        QTest::newRow("within the limit over both slices") << 10 << 10 << false;
        QTest::newRow("past the limit only over both slices") << 11 << 10 << true;
        QTest::newRow("past the limit in the first slice") << 21 << 0 << true;
        QTest::newRow("past the limit in the last slice") << 0 << 21 << true;
    }

    void ruleStopCountsTheWholeTask()
    {
        QFETCH(int, first);
        QFETCH(int, second);
        QFETCH(bool, stops);
        const int count = int(2 * kRequestSlice);
        // The rows are built around this limit. If the rule for it changes, this line fails first
        // and shows that the row numbers need to change as well.
        QCOMPARE(ruleFailureLimit(count), 20);
        CheckpointingTranslator translator;
        translator.batchSize = 512;
        QList<TranslationRequest> requests;
        // Holds request indexes: the breaking answers stand at the start of each slice, the second
        // group shifted by kRequestSlice.
        QSet<int> broken;
        for (int i = 0; i < first; ++i)
            broken.insert(i);
        for (int i = 0; i < second; ++i)
            broken.insert(int(kRequestSlice) + i);
        for (int i = 0; i < count; ++i) {
            requests.append(request(QStringLiteral("doc%1").arg(i, 7, 10, QLatin1Char('0')),
                                    kSource + QString::number(i)));
            const QString &id = requests.last().id;
            // The bracket that is never closed breaks a blocking rule, while the text has no
            // Chinese left to be reported besides.
            translator.answers.insert(id, broken.contains(i)
                                              ? QStringLiteral("Distribution box (main switch valve %1").arg(i)
                                              : kClean + QString::number(i));
            // The repair answer is scripted even in the rows that stop, so a repair sent by
            // mistake would succeed and show in the count below.
            if (broken.contains(i))
                translator.repairAnswers.insert(id, kClean + QString::number(i));
        }
        int apiUnits = 0;
        const QList<TranslationResult> results =
            translateCached(&translator, m_cache.get(), requests, kContext, nullptr, &apiUnits, 3, {});
        QCOMPARE(results.size(), count);
        int repairsAsked = 0;
        for (const TranslationRequest &asked : translator.requests())
            repairsAsked += asked.kind == AiRequestKind::QualityRepair ? 1 : 0;
        // All or nothing: either each breaking answer is repaired or none is, also when the limit
        // is passed only in the second slice. The repairs of the first slice must therefore wait
        // for the last one.
        QCOMPARE(repairsAsked, stops ? 0 : int(broken.size()));
        QCOMPARE(apiUnits, repairsAsked);
        for (int i = 0; i < count; ++i) {
            const TranslationResult &result = results.at(i);
            QCOMPARE(result.id, requests.at(i).id);
            // A stop fails only the breaking answers, with their own error code. The clean answers
            // of the same task still succeed, as the other branch checks.
            if (broken.contains(i) && stops) {
                QVERIFY(!result.success);
                QCOMPARE(result.errorCode, QString::fromLatin1(kRuleStopCode));
                QVERIFY2(result.errorMessage.startsWith(u"Translation failed the translation rules: "),
                         qPrintable(result.errorMessage));
                QVERIFY(!cached(translator, requests.at(i)));
            } else {
                QVERIFY2(result.success, qPrintable(result.errorMessage));
                QCOMPARE(result.translatedText, kClean + QString::number(i));
                QCOMPARE(result.errorMessage,
                         broken.contains(i) ? QStringLiteral("document_quality_repaired") : QString());
            }
        }
        // Held or not, no answer is left as a recovery record.
        for (const int i : std::as_const(broken))
            QVERIFY(!recoverable(translator, requests.at(i)));
    }

    // Stores one good and one half-translated entry under valid keys, so that only the review of
    // the stored text can tell them apart.
    void hitWithAnUntranslatedFragmentIsAskedAgain()
    {
        CheckpointingTranslator translator;
        const TranslationRequest good = request(QStringLiteral("doc0000000"), kSource);
        const TranslationRequest partial = request(QStringLiteral("doc0000001"), QStringLiteral("总开关 检修阀门"));
        QVERIFY(m_cache->store(key(translator, good), ScriptedTranslator::echo(good, kClean)));
        QVERIFY(m_cache->store(key(translator, partial),
                               ScriptedTranslator::echo(partial, QStringLiteral("main switch 检修阀门"))));
        translator.answers.insert(partial.id, QStringLiteral("main switch maintenance valve"));
        int hits = 0;
        const QList<TranslationResult> results =
            translateCached(&translator, m_cache.get(), {good, partial}, kContext, &hits, nullptr, 1, {});
        // A found entry that the review rejects does not count as a hit; it is asked again as a
        // normal first request.
        QCOMPARE(hits, 1);
        QCOMPARE(translator.requestCount(), 1);
        QCOMPARE(translator.requests().first().id, partial.id);
        QCOMPARE(results.at(0).translatedText, kClean);
        QCOMPARE(results.at(1).translatedText, QStringLiteral("main switch maintenance valve"));
        TranslationResult stored;
        // The new answer takes the place of the rejected entry under the same key.
        QVERIFY(cached(translator, partial, &stored));
        QCOMPARE(stored.translatedText, QStringLiteral("main switch maintenance valve"));
    }

    // A run that dies after its first batch keeps recovery records for the
    // finished results only; the next run takes them as hits, reviews them
    // (one is repaired) and settles them.
    void resumeAfterTheProcessDied()
    {
        QList<TranslationRequest> requests;
        for (int i = 0; i < 5; ++i) {
            requests.append(request(QStringLiteral("doc%1").arg(i, 7, 10, QLatin1Char('0')),
                                    kSource + QString::number(i), QStringLiteral("task-budget")));
        }
        CheckpointingTranslator dying;
        // The budget key must match the one in the requests. The usage is read back below by the
        // operation id, not by this key.
        dying.beginBudget(AiBudgetContext{QStringLiteral("task-budget"), QStringLiteral("operation-47"), 1, 10});
        // One batch of three covers requests 0 to 2, and the run dies after it, so 3 and 4 are
        // never answered. Within the batch, request 1 fails, 0 is partly translated and 2 is
        // clean.
        dying.batchSize = 3;
        dying.stopAfterBatches = 1;
        dying.failedIds.insert(requests.at(1).id);
        dying.answers.insert(requests.at(0).id, QStringLiteral("Distribution box 总开关 maintenance valve 0"));
        dying.answers.insert(requests.at(2).id, kClean + QStringLiteral(" 2"));
        int hits = 0;
        bool died = false;
        try {
            translateCached(&dying, m_cache.get(), requests, kContext, &hits, nullptr, 2, {});
        } catch (const SimulatedProcessDeath &) {
            died = true;
        }
        QVERIFY(died);
        QCOMPARE(dying.checkpointCount(), 1);
        // Checkpoints arrive on a thread other than the one that called translateCached, so code
        // run from them must not assume the caller's thread.
        QCOMPARE(dying.checkpointsOnCallingThread(), 0);
        const QList<bool> recovery = {recoverable(dying, requests.at(0)), recoverable(dying, requests.at(1)),
                                      recoverable(dying, requests.at(2)), recoverable(dying, requests.at(3)),
                                      recoverable(dying, requests.at(4))};
        // Requests 0 and 2 have records. Request 0 is kept although its text is partial, because
        // the run died before the review.
        QCOMPARE(recovery, (QList<bool>{true, false, true, false, false}));
        // Nothing is settled yet: a recovery record must not pass for a reviewed entry.
        for (const TranslationRequest &r : std::as_const(requests))
            QVERIFY(!cached(dying, r));
        AiBudgetUsageSummary usage;
        // The usage was saved along with the checkpoint, so the budget already spent is known
        // after the death of the run.
        QVERIFY(m_cache->loadBudgetUsage(QStringLiteral("operation-47"), &usage));
        QCOMPARE(usage.policyVersion, QStringLiteral("scripted-policy"));

        CheckpointingTranslator resumed;
        // Request 0 gets only a repair answer and request 2 none at all, so both must be taken
        // from their recovery records.
        for (const int i : {1, 3, 4})
            resumed.answers.insert(requests.at(i).id, kClean + QString::number(i));
        resumed.repairAnswers.insert(requests.at(0).id, kClean + QStringLiteral(" 0"));
        hits = 0;
        int apiUnits = 0;
        const QList<TranslationResult> results =
            translateCached(&resumed, m_cache.get(), requests, kContext, &hits, &apiUnits, 2, {});
        // Both recovered results count as hits, even request 0, which then needs the one repair
        // counted in apiUnits.
        QCOMPARE(hits, 2);
        QCOMPARE(apiUnits, 1);
        QStringList asked;
        for (const TranslationRequest &r : resumed.requests())
            asked.append(r.id + QLatin1Char(':') + r.profile);
        // The open requests are asked first, in their order; the repair of the recovered text
        // follows at the end.
        QCOMPARE(asked, (QStringList{"doc0000001:document", "doc0000003:document", "doc0000004:document",
                                     "doc0000000:document-quality-repair"}));
        QCOMPARE(results.at(0).translatedText, kClean + QStringLiteral(" 0"));
        QCOMPARE(results.at(0).errorMessage, QStringLiteral("document_quality_repaired"));
        QCOMPARE(results.at(2).translatedText, kClean + QStringLiteral(" 2"));
        for (const TranslationRequest &r : std::as_const(requests)) {
            // After a completed run each result has moved from recovery record to settled entry.
            QVERIFY(!recoverable(resumed, r));
            QVERIFY(cached(resumed, r));
        }
    }

    // The only request fails, so the checkpoint has no result worth a recovery record, but the
    // usage it carries must still be written.
    void checkpointOfFailuresOnlyStillSavesTheBudget()
    {
        CheckpointingTranslator translator;
        translator.beginBudget(AiBudgetContext{QStringLiteral("b"), QStringLiteral("operation-failed"), 1, 1});
        const TranslationRequest r = request(QStringLiteral("doc0000000"), kSource, QStringLiteral("b"));
        translator.failedIds.insert(r.id);
        translateCached(&translator, m_cache.get(), {r}, kContext, nullptr, nullptr, 1, {});
        QCOMPARE(translator.checkpointCount(), 1);
        AiBudgetUsageSummary usage;
        QVERIFY(m_cache->loadBudgetUsage(QStringLiteral("operation-failed"), &usage));
        QVERIFY(!recoverable(translator, r));
    }

    // Covers the three ways a phrase can end: kept as a term, dropped because a token was lost, or
    // failed. A phrase with nothing to translate is not asked at all.
    void phrasePass()
    {
        CheckpointingTranslator translator;
        // The second phrase is a bare standard number and is skipped. Ids count only the phrases
        // asked, so phrase000001 is the third phrase in this list and phrase000002 the fourth.
        const QStringList phrases = {QStringLiteral("检查离心泵壳体"), QStringLiteral("GB/T 1234-2008"),
                                     QStringLiteral("发送至 bob@example.com 的报告"), QStringLiteral("更换密封垫片")};
        translator.answers.insert(QStringLiteral("phrase000000"), QStringLiteral("check the pump housing"));
        translator.answers.insert(QStringLiteral("phrase000001"), QStringLiteral("report sent to someone"));
        translator.failedIds.insert(QStringLiteral("phrase000002"));
        IndustryDetectionResult industry;
        industry.applied = true;
        industry.code = QStringLiteral("water");
        industry.name = QStringLiteral("Water");
        int hits = 0;
        int apiUnits = 0;
        QStringList issues;
        const QList<DocumentTerm> terms = translateRepeatedPhrases(
            &translator, m_cache.get(), phrases, QStringLiteral("zh-CN"), QStringLiteral("en"), industry, &hits,
            &apiUnits, 2, {}, &issues, QStringLiteral("task-budget"));
        // Only the first phrase becomes a term; the other two that were asked leave an issue
        // instead.
        QCOMPARE(terms, (QList<DocumentTerm>{{QStringLiteral("检查离心泵壳体"), QStringLiteral("check the pump housing")}}));
        // For phrases the unit count covers the first requests, while in translateCached it counts
        // only the repairs.
        QCOMPARE(apiUnits, 3);
        QVERIFY(issues.size() >= 2);
        QVERIFY2(issues.first().contains(QStringLiteral("__ZWK_P0__")), qPrintable(issues.join('|')));
        QCOMPARE(issues.last(), QStringLiteral("scripted failure of phrase000002"));
        const QList<TranslationRequest> asked = translator.requests();
        QCOMPARE(asked.size(), 3);
        QCOMPARE(asked.at(1).id, QStringLiteral("phrase000001"));
        // The address is replaced by a token before the request is sent, and the answer must carry
        // the token back.
        QCOMPARE(asked.at(1).text, QStringLiteral("发送至 __ZWK_P0__ 的报告"));
        for (const TranslationRequest &r : asked) {
            QCOMPARE(r.profile, QStringLiteral("document-phrase"));
            QCOMPARE(r.budgetKey, QStringLiteral("task-budget"));
            QCOMPARE(r.kind, AiRequestKind::Initial);
            QVERIFY2(r.context.contains(QStringLiteral("industry")), qPrintable(r.context));
        }
        // The phrase that lost its token is not kept for the next run.
        const QString context = phraseCacheContext(industry);
        TranslationResult found;
        QVERIFY(!m_cache->lookup(documentCacheKey(*m_cache, asked.at(1), translator.cacheIdentity(), context), &found));
        QVERIFY(m_cache->lookup(documentCacheKey(*m_cache, asked.at(0), translator.cacheIdentity(), context), &found));

        // A second run: the kept phrase is a hit, the others are asked again.
        CheckpointingTranslator again;
        // This time the answer carries the token; the phrase is asked again because its earlier
        // answer was not stored.
        again.answers.insert(QStringLiteral("phrase000001"), QStringLiteral("report sent to __ZWK_P0__"));
        again.answers.insert(QStringLiteral("phrase000002"), QStringLiteral("replace the gasket"));
        hits = 0;
        translateRepeatedPhrases(&again, m_cache.get(), phrases, QStringLiteral("zh-CN"), QStringLiteral("en"),
                                 industry, &hits, nullptr, 2, {}, nullptr, QStringLiteral("task-budget"));
        QCOMPARE(hits, 1);
        QCOMPARE(again.requestCount(), 2);
    }

    // The context is part of the cache key. With the fingerprints of the protection, the quality
    // rules and the detector in it, a change to any of them makes old phrase entries miss, and so
    // does another industry.
    void phraseCacheContextNamesTheRules()
    {
        IndustryDetectionResult general;
        IndustryDetectionResult water;
        water.applied = true;
        water.code = QStringLiteral("water");
        const QString context = phraseCacheContext(general);
        QVERIFY(context.startsWith(DocumentProtection::fingerprint() + QStringLiteral("|phrase-v1|")
                                   + TranslationQualityRules::semanticFingerprint() + QLatin1Char('|')));
        QVERIFY(context.contains(DocumentMissedTranslationDetector::semanticFingerprint()));
        QVERIFY(phraseCacheContext(water) != context);
    }
};

// The class is local to this source file, so the runner gets it through this function as a plain
// QObject and owns it.
std::unique_ptr<QObject> makeCachedTranslationTest()
{
    return std::make_unique<CachedTranslationTest>();
}

#include "tst_cached.moc"
