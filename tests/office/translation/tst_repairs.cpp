/*
 * Checks the passes that mend a document's translation results after the main run: retrying failed
 * requests, restoring lost placeholders, evening out phrase renderings and measuring how much
 * source text is left. A typical test has the planner turn units into requests, writes the first
 * answers by hand, runs one pass against a scripted translator, then inspects the results, the
 * request sent, the cache, the warnings and the log. The fixture owns the cache, task result and
 * log that a pass writes to, and renews them before each data row, so counts and messages can be
 * compared exactly. Several tables use a null string as a signal, so null and empty are not
 * interchangeable there.
 */
#include "OfficeTranslationTests.h"

#include "office/DocumentCachedTranslation.h"
#include "office/DocumentRepairs.h"
#include "translation/resources/TranslationCache.h"

#include "support/ScriptedTranslator.h"
#include "support/TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace OfficeTranslationFixtures;
using namespace DocumentRepairs;

namespace {

const QString kZh = QStringLiteral("zh-CN");
const QString kEn = QStringLiteral("en");
const QString kCacheContext = QStringLiteral("office-repair-test");
// Renders the words of chineseSentences() with no Chinese left and no bracket open, so the
// delivery test expects it to be accepted and cached.
const QString kCleanLine = QStringLiteral("Distribution box main switch maintenance valve");
// Still holds 总开关, three Chinese letters. The delivery pass accepts such an answer but does not
// cache it, and the completeness review reports the three letters as residue.
const QString kPartial = QStringLiteral("Distribution box 总开关 maintenance valve");
// The bracket opens and never closes. That is the blocking structural issue which makes the
// delivery pass turn down an otherwise complete answer.
const QString kBroken = QStringLiteral("Distribution box (main switch maintenance valve");

// Distinct Chinese sentences, so that each is a request of its own.
QStringList chineseSentences(int count)
{
    // The shared wording gets one differing last character, U+4E00 plus twice the index: 一 for 0,
    // U+4E02 for 1, U+4E64 for 50. Tests that index requests by sentence position depend on this,
    // because equal texts could share a request; they check requestCount() against the sentence
    // count for the same reason.
    QStringList texts;
    for (int i = 0; i < count; ++i)
        texts.append(QStringLiteral("配电箱 总开关 检修阀门") + QChar(0x4e00 + 2 * i));
    return texts;
}

// Builds a failure by filling in only the id, source text and message. Success, origin and error
// code stay at their defaults, so a test that needs a particular code, such as the refused retry
// budget, sets it afterwards.
TranslationResult failed(const TranslationRequest &request, const QString &message)
{
    TranslationResult result;
    result.id = request.id;
    result.sourceText = request.text;
    result.errorMessage = message;
    return result;
}

// As the combined quality repair leaves a result it answered.
void spendQualityRepair(TranslationResult *result)
{
    // Message and origin are set together because the passes decide by the origin. With the
    // message alone the result would still count as an ordinary translation, and the "already
    // spent" rows would see a repair request go out.
    result->errorMessage = QStringLiteral("document_quality_repaired");
    result->origin = TranslationOrigin::QualityRepaired;
}

// Parses the request's context as a JSON object. Text that is not a JSON object gives an empty
// object, so a lookup in it yields empty values and the comparison that follows fails rather than
// crashing.
QJsonObject repairContext(const TranslationRequest &request)
{
    return QJsonDocument::fromJson(request.context.toUtf8()).object();
}

// One call of the log callback, kept as level and text so that tests can check both the wording
// and how serious the pass considered it.
struct LogLine
{
    QString level;
    QString message;
};

} // namespace

// QtTest pairs each slot with the slot of the same name ending in _data, and runs it once for
// every row that slot adds. Renaming one of a pair without the other leaves the test without its
// rows.
class DocumentRepairsTest : public QObject
{
    Q_OBJECT

private:
    // Declared before the cache, whose database file lies inside this directory. Members are
    // destroyed in reverse order, so the cache goes first even without cleanup().
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TranslationCache> m_cache;
    DocumentTaskResult m_result;
    QList<LogLine> m_log;

    // Wires a pass to the fixture: it reads and writes m_cache, reports into m_result and logs
    // into m_log. The context holds plain pointers and a callback that captures this, so it must
    // not outlive the fixture or the translator. An empty budgetKey means no retry budget, which
    // changes how the delivery pass applies its cap.
    Context context(ScriptedTranslator *translator, const QString &from, const QString &to,
                    const QString &budgetKey = {})
    {
        Context made;
        made.translator = translator;
        made.cache = m_cache.get();
        made.cacheContext = kCacheContext;
        made.budgetKey = budgetKey;
        made.sourceLanguage = from;
        made.targetLanguage = to;
        made.result = &m_result;
        made.log = [this](const QString &level, const QString &message) { m_log.append({level, message}); };
        return made;
    }

    // Looks a request up under the key built from the translator's identity and kCacheContext, the
    // same context string that context() hands to the passes. If the two differed, each lookup
    // would miss and the "not cached" expectations would pass without proving anything. On a miss,
    // out still receives whatever found holds, so read it only after a hit.
    bool cached(const ITranslator &translator, const TranslationRequest &request, TranslationResult *out = nullptr)
    {
        TranslationResult found;
        const bool hit = m_cache->lookup(
            DocumentCachedTranslation::documentCacheKey(*m_cache, request, translator.cacheIdentity(), kCacheContext),
            &found);
        if (out)
            *out = found;
        return hit;
    }

    // Returns the messages of one level in the order they were logged. The level must match
    // exactly, so comparing the whole list also proves that nothing else was logged at that level.
    QStringList logged(const QString &level) const
    {
        QStringList lines;
        for (const LogLine &line : m_log) {
            if (line.level == level)
                lines.append(line.message);
        }
        return lines;
    }

private Q_SLOTS:
    // QtTest calls this before every data row, not just once per test function. Without the reset,
    // apiUnits, warnings and log lines of one row would add up into the next, and a cache entry
    // stored by one row could answer another.
    void init()
    {
        m_dir = TestSupport::makeTempDir();
        m_cache = std::make_unique<TranslationCache>(m_dir->filePath(QStringLiteral("document-cache.sqlite")));
        m_result = DocumentTaskResult();
        m_log.clear();
    }

    // The cache is released before the directory, because QTemporaryDir deletes its contents when
    // destroyed and some platforms refuse to delete a database file that is still open.
    void cleanup()
    {
        m_cache.reset();
        m_dir.reset();
    }

    // The passes route on the origin set beside their marker; a marker's
    // words alone route nothing.
    void markers_data()
    {
        // The origin travels through the table as an int and is cast back in markers(). The rows
        // cover both directions: SourceKept counts as a fallback, the retried, repaired and
        // retained origins count as repaired, and Translated is neither, even when its message
        // reads exactly like a fallback marker.
        QTest::addColumn<int>("origin");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("fallback");
        QTest::addColumn<bool>("repaired");
        const auto row = [](const char *name, TranslationOrigin origin, const char *message, bool fallback,
                            bool repaired) {
            QTest::newRow(name) << int(origin) << QString::fromUtf8(message) << fallback << repaired;
        };
        row("none", TranslationOrigin::Translated, "", false, false);
        row("api fallback", TranslationOrigin::SourceKept, "document_api_fallback: HTTP 500", true, false);
        row("protection fallback", TranslationOrigin::SourceKept, "document_protection_fallback: lost __ZWK_P0__",
            true, false);
        row("delivery recovered", TranslationOrigin::DeliveryRetried, "document_delivery_recovered", false, true);
        row("protection repaired", TranslationOrigin::ProtectionRepaired, "document_protection_repaired", false,
            true);
        row("quality repaired", TranslationOrigin::QualityRepaired, "document_quality_repaired", false, true);
        // RepairRetained counts as repaired although the text did not get better. What matters is
        // that the one repair attempt has been used up.
        row("partial", TranslationOrigin::RepairRetained,
            "Partial Office translation remains after one repair attempt: 总开关", false, true);
        row("advisory quality", TranslationOrigin::RepairRetained,
            "Advisory quality repair request failed; retained the structurally valid initial translation", false,
            true);
        row("translator text that looks like a marker", TranslationOrigin::Translated,
            "document_api_fallback: HTTP 500", false, false);
        row("advisory consistency is neither", TranslationOrigin::Translated,
            "Advisory phrase-consistency repair failed; retained the initial translation", false, false);
    }

    void markers()
    {
        // Success is set to true for all rows, so the two predicates cannot be telling the results
        // apart by success or failure.
        QFETCH(int, origin);
        QFETCH(QString, message);
        QFETCH(bool, fallback);
        QFETCH(bool, repaired);
        TranslationResult result;
        result.success = true;
        result.errorMessage = message;
        result.origin = TranslationOrigin(origin);
        QCOMPARE(isFallbackResult(result), fallback);
        QCOMPARE(isRepairedResult(result), repaired);
    }

    void fallbackKeepsTheRequestText()
    {
        // A fallback is a success with zero confidence whose translation is the request text
        // itself, placeholder included. It has no error code, so later steps can write it out as
        // the unit's text while isFallbackResult() still recognises it.
        TranslationRequest request;
        request.id = QStringLiteral("doc0000007");
        request.text = QStringLiteral("Mail __ZWK_P0__ now");
        const TranslationResult made = fallbackResult(request, QStringLiteral("document_api_fallback: x"));
        QCOMPARE(made.id, request.id);
        QCOMPARE(made.sourceText, request.text);
        QCOMPARE(made.translatedText, request.text);
        QVERIFY(made.success);
        QCOMPARE(made.confidence, 0.0);
        QVERIFY(made.errorCode.isEmpty());
        QVERIFY(isFallbackResult(made));
    }

    void deliveryCap_data()
    {
        // The rows fit one retry per started block of 50 requests, up to a ceiling of 20: 50 gives
        // 1, 51 gives 2, 101 gives 3, 1000 gives exactly 20, and 5000 would give 100 but stays at
        // 20.
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("cap");
        QTest::newRow("1") << 1 << 1;
        QTest::newRow("50") << 50 << 1;
        QTest::newRow("51") << 51 << 2;
        QTest::newRow("100") << 100 << 2;
        QTest::newRow("101") << 101 << 3;
        QTest::newRow("1000") << 1000 << 20;
        QTest::newRow("5000") << 5000 << 20;
    }

    void deliveryCap()
    {
        QFETCH(int, requests);
        QFETCH(int, cap);
        QCOMPARE(deliveryRetryCap(requests), cap);
    }

    void countsLetters_data()
    {
        // Letters of any script count; digits, spaces and punctuation do not. "12.5 - 3/4 (mm)"
        // leaves the two m's, and "Aé 配电 Жд" gives 2 + 2 + 2 = 6.
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("letters");
        QTest::newRow("empty") << QString() << 0;
        QTest::newRow("digits and marks") << "12.5 - 3/4 (mm)" << 2;
        QTest::newRow("scripts") << "Aé 配电 Жд" << 6;
        // U+20000 takes two UTF-16 units in a QString but is one letter, so with the x the count
        // is 2. Counting QChar by QChar would get this wrong.
        QTest::newRow("outside the BMP") << QString::fromUcs4(U"\U00020000x") << 2;
    }

    void countsLetters()
    {
        QFETCH(QString, text);
        QFETCH(int, letters);
        QCOMPARE(countLetters(text), letters);
    }

    void translatableLetters_data()
    {
        // Unlike countLetters(), this count depends on the language pair and on protection. "Check
        // the pump" gives 5 + 3 + 4 = 12, while an e-mail address gives 0 although it is full of
        // letters, because it is to stay as it is.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<int>("letters");
        QTest::newRow("chinese source") << "配电箱总开关" << kZh << kEn << 6;
        QTest::newRow("only digits") << "12345" << kZh << kEn << 0;
        QTest::newRow("english source into chinese") << "Check the pump" << kEn << kZh << 12;
        QTest::newRow("protected address only") << "bob@example.com" << kEn << kZh << 0;
    }

    void translatableLetters()
    {
        QFETCH(QString, text);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(int, letters);
        QCOMPARE(translatableLetterCount(unit(0, text), from, to), letters);
    }

    // What a failed result of the main pass ends as, retried once.
    void deliveryRetry_data()
    {
        // A null answer makes the scripted retry fail with the row's errorCode. A null text means
        // the result must end as the request's own source text, which deliveryRetry() fills in
        // once the plan exists.
        QTest::addColumn<QString>("answer");        // null: the retry fails
        QTest::addColumn<QString>("errorCode");     // of a failed retry
        QTest::addColumn<QString>("message");       // of the final result
        QTest::addColumn<QString>("text");          // of the final result
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("retained");
        QTest::newRow("recovered") << kCleanLine << QString() << "document_delivery_recovered" << kCleanLine << true << false;
        QTest::newRow("recovered with a fragment left is not cached")
            << kPartial << QString() << "document_delivery_recovered" << kPartial << false << false;
        // An answer that arrives but is structurally broken is treated like no answer: the source
        // text is kept, and the message names the original HTTP 503 rather than the new problem.
        QTest::newRow("blocking issue keeps the first failure")
            << kBroken << QString() << "document_api_fallback: HTTP 503" << QString() << false << true;
        QTest::newRow("retry fails") << QString() << "HTTP_ERROR" << "document_api_fallback: HTTP 503" << QString()
                                     << false << true;
        // This error code alone changes the reported reason. Other failed retries keep the first
        // failure's message, while a refused budget says that the budget ran out.
        QTest::newRow("budget refused") << QString() << "AI_RETRY_BUDGET_EXCEEDED"
                                        << "document_api_fallback: AI retry budget exhausted" << QString() << false
                                        << true;
    }

    void deliveryRetry()
    {
        QFETCH(QString, answer);
        QFETCH(QString, errorCode);
        QFETCH(QString, message);
        QFETCH(QString, text);
        QFETCH(bool, stored);
        QFETCH(bool, retained);

        const QList<DocumentTextUnit> list = units(chineseSentences(3));
        const DocumentTranslationPlan plan = DocumentTranslationPlanner::createPlan(list, kZh, kEn, {}, {});
        // Later lines use index 1 for the unit, the request and the result alike. This holds only
        // while the planner makes one request per sentence, so it is checked first.
        QCOMPARE(plan.requestCount(), 3);
        QList<TranslationResult> results;
        for (const TranslationRequest &request : plan.requests())
            results.append(ScriptedTranslator::echo(request, kCleanLine));
        // Only the middle request fails. Its neighbours already have good answers, so a single
        // recorded request shows that the pass leaves them alone.
        results[1] = failed(plan.request(1), QStringLiteral("HTTP 503"));

        ScriptedTranslator translator([&](const TranslationRequest &request) {
            // The refusal says "no answer" on purpose: the final message must quote the first
            // failure, HTTP 503, and the different wording shows which of the two was kept.
            if (answer.isNull()) {
                TranslationResult refused = failed(request, QStringLiteral("no answer"));
                refused.errorCode = errorCode;
                return refused;
            }
            return ScriptedTranslator::echo(request, answer);
        });
        DocumentResultTable table(results);
        QCOMPARE(repairDelivery(context(&translator, kZh, kEn), plan, &table), StageEnd::Done);

        // The retry keeps the id and text of the planned request, so its answer can be put back in
        // the same place. What differs is the kind, the profile and an added delivery_repair
        // object that carries the reason and the instruction.
        QCOMPARE(translator.requestCount(), 1);
        const TranslationRequest asked = translator.requests().first();
        QCOMPARE(asked.id, plan.request(1).id);
        QCOMPARE(asked.text, plan.request(1).text);
        QCOMPARE(asked.kind, AiRequestKind::DeliveryRepair);
        QCOMPARE(asked.profile, QStringLiteral("document-quality-repair"));
        const QJsonObject repair = repairContext(asked).value(QStringLiteral("delivery_repair")).toObject();
        QCOMPARE(repair.value(QStringLiteral("reason")).toString(), QStringLiteral("HTTP 503"));
        QCOMPARE(repair.value(QStringLiteral("instruction")).toString(),
                 QStringLiteral("The earlier request produced no usable result. Return a complete translation for "
                                "this item once."));
        // The planned context stays beside the repair instruction.
        for (const QString &key : repairContext(plan.request(1)).keys())
            QVERIFY2(repairContext(asked).contains(key), qPrintable(key));
        QCOMPARE(m_result.apiUnits, 1);

        const TranslationResult &r = table.at(1);
        QVERIFY(r.success);
        QCOMPARE(r.errorMessage, message);
        QCOMPARE(r.translatedText, text.isNull() ? plan.request(1).text : text);
        // The lookup uses the planned request, not the retry, whose context has been extended. A
        // recovered answer must therefore be found where an ordinary run of the same request would
        // look for it.
        QCOMPARE(cached(translator, plan.request(1)), stored);
        QCOMPARE(table.at(0).errorMessage, QString());

        const QString summary = QStringLiteral(
                                    "1 Office translation failure(s) were considered for one bounded retry; %1 "
                                    "recovered and %2 retained their original text. The document will still be "
                                    "written, and fallback results are not cached.")
                                    .arg(retained ? 0 : 1)
                                    .arg(retained ? 1 : 0);
        // The summary is a warning in both outcomes. It becomes a review note, and is logged as
        // WARNING instead of INFO, only when a unit kept its source text.
        QCOMPARE(m_result.warnings, QStringList{summary});
        QCOMPARE(m_result.reviewNotes, retained ? QStringList{summary} : QStringList{});
        QCOMPARE(logged(retained ? QStringLiteral("WARNING") : QStringLiteral("INFO")), QStringList{summary});
    }

    void deliveryCapBoundsRetries_data()
    {
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("budgetKey");
        QTest::addColumn<int>("retries");
        // There are two failures. Forty requests allow a cap of 1, and since two exceed it,
        // neither is retried, rather than just the first. With a budget key both are retried
        // despite the cap; at 51 requests the cap is 2, so both fit without a key.
        QTest::newRow("40 without a budget key") << 40 << QString() << 0;
        QTest::newRow("40 with a budget key") << 40 << "budget-1" << 2;
        QTest::newRow("51 without a budget key") << 51 << QString() << 2;
    }

    void deliveryCapBoundsRetries()
    {
        QFETCH(int, requests);
        QFETCH(QString, budgetKey);
        QFETCH(int, retries);
        const QList<DocumentTextUnit> list = units(chineseSentences(requests));
        const DocumentTranslationPlan plan = DocumentTranslationPlanner::createPlan(list, kZh, kEn, {}, {});
        QCOMPARE(plan.requestCount(), requests);
        QList<TranslationResult> results;
        for (const TranslationRequest &request : plan.requests())
            results.append(ScriptedTranslator::echo(request, kCleanLine));
        // Two failures are the smallest number that tells a cap of 1 from a cap of 2. They lie
        // apart so that the failure list below also shows the order of units.
        results[3] = failed(plan.request(3), QStringLiteral("timeout"));
        results[17] = failed(plan.request(17), QStringLiteral("timeout"));

        ScriptedTranslator translator([](const TranslationRequest &request) {
            return ScriptedTranslator::echo(request, kCleanLine);
        });
        DocumentResultTable table(results);
        repairDelivery(context(&translator, kZh, kEn, budgetKey), plan, &table);
        QCOMPARE(translator.requestCount(), retries);
        QCOMPARE(m_result.apiUnits, retries);

        QStringList failures;
        // Finalizing shows what the skipped retries mean for the document. Without them both units
        // are still reported as failed under their keys; after recovery no failure is left.
        DocumentTranslationPlanner::finalize(list, plan, table, &failures, nullptr);
        if (retries == 0) {
            QCOMPARE(failures, (QStringList{list.at(3).key() + QStringLiteral(": timeout"),
                                            list.at(17).key() + QStringLiteral(": timeout")}));
            QVERIFY(m_result.warnings.isEmpty());
        } else {
            QVERIFY(failures.isEmpty());
            QCOMPARE(table.at(3).errorMessage, QStringLiteral("document_delivery_recovered"));
            QCOMPARE(table.at(17).errorMessage, QStringLiteral("document_delivery_recovered"));
        }
    }

    void deliveryStopsAtCancel()
    {
        const QList<DocumentTextUnit> list = units(chineseSentences(3));
        const DocumentTranslationPlan plan = DocumentTranslationPlanner::createPlan(list, kZh, kEn, {}, {});
        QList<TranslationResult> results;
        // All three requests fail, so a pass that ignored cancellation would send more than one
        // retry.
        for (const TranslationRequest &request : plan.requests())
            results.append(failed(request, QStringLiteral("timeout")));
        bool stop = false;
        ScriptedTranslator translator([&](const TranslationRequest &request) {
            // Cancellation is raised from inside the first retry, which imitates a user stopping
            // the task while a request is under way. The pass must notice before the next one.
            stop = true;
            return ScriptedTranslator::echo(request, kCleanLine);
        });
        // The budget key is needed here. Three requests allow a cap of 1, and without a key three
        // failures would go over it, so no retry would run and the cancel flag would never be
        // raised.
        Context made = context(&translator, kZh, kEn, QStringLiteral("budget"));
        made.cancelled = [&] { return stop; };
        DocumentResultTable table(results);
        QCOMPARE(repairDelivery(made, plan, &table), StageEnd::Cancelled);
        QCOMPARE(translator.requestCount(), 1);
    }

    // One request that lost its protected address, and what its repair does.
    void protectionRepair_data()
    {
        // The planner replaces the address with __ZWK_P0__, and an answer has to carry that token
        // so the address can be put back. The rows go through the outcomes: nothing lost,
        // repaired, repair failed, token lost again, structurally broken repair, and repair
        // already spent.
        QTest::addColumn<QString>("first");
        QTest::addColumn<bool>("qualitySpent"); // the first came from the quality repair
        QTest::addColumn<QString>("repair"); // null: the repair fails
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("logLevel");
        const QString request = QStringLiteral("Mail __ZWK_P0__ now");
        QTest::newRow("tokens kept") << "立即发邮件至__ZWK_P0__" << false << QString() << 0 << true
                                     << "立即发邮件至__ZWK_P0__" << QString() << false << QString();
        QTest::newRow("repaired") << "立即发邮件" << false << "立即发邮件至__ZWK_P0__" << 1 << true
                                  << "立即发邮件至__ZWK_P0__" << "document_protection_repaired" << true << "INFO";
        // A failed repair request leaves the first answer in the table with no fallback message.
        // The loss shows only in the WARNING log line at this stage.
        QTest::newRow("repair fails keeps the first") << "立即发邮件" << false << QString() << 1 << true
                                                      << "立即发邮件" << QString() << false << "WARNING";
        // The second answer replaces the first even though it lost the token too, so the table
        // holds 发邮件 and not 立即发邮件. It is not cached.
        QTest::newRow("repair loses the token again") << "立即发邮件" << false << "发邮件" << 1 << true
                                                      << "发邮件" << QString() << false << "WARNING";
        // The token is back, but the full-width bracket is never closed. The result becomes the
        // request text, token included, under a protection fallback message.
        QTest::newRow("repair with a blocking issue")
            << "立即发邮件" << false << "立即发邮件至__ZWK_P0__（" << 1 << true << request
            << "document_protection_fallback: repaired translation failed structural quality validation" << false
            << "WARNING";
        // A result that has already had its quality repair gets no second request. It goes
        // straight to the source text, and no log line is written.
        QTest::newRow("quality repair already spent")
            << "立即发邮件" << true << QString() << 0 << true << request
            << "document_protection_fallback: the single combined quality repair did not preserve protected content"
            << false << QString();
    }

    void protectionRepair()
    {
        QFETCH(QString, first);
        QFETCH(bool, qualitySpent);
        QFETCH(QString, repair);
        QFETCH(int, requests);
        QFETCH(bool, success);
        QFETCH(QString, text);
        QFETCH(QString, message);
        QFETCH(bool, stored);
        QFETCH(QString, logLevel);

        const QList<DocumentTextUnit> list =
            units({QStringLiteral("Mail bob@example.com now"), QStringLiteral("Check the pump")});
        const DocumentTranslationPlan plan = DocumentTranslationPlanner::createPlan(list, kEn, kZh, {}, {});
        QCOMPARE(plan.requestCount(), 2);
        QCOMPARE(plan.request(0).text, QStringLiteral("Mail __ZWK_P0__ now"));
        QList<TranslationResult> results = {ScriptedTranslator::echo(plan.request(0), first),
                                            ScriptedTranslator::echo(plan.request(1), QStringLiteral("检查泵"))};
        // The origin has to be set before the table is built from the list, since the pass reads
        // the table.
        if (qualitySpent)
            spendQualityRepair(&results[0]);
        ScriptedTranslator translator([&](const TranslationRequest &request) {
            return repair.isNull() ? failed(request, QStringLiteral("HTTP 500"))
                                   : ScriptedTranslator::echo(request, repair);
        });
        const ScriptedTranslator &identity = translator;
        // An entry that the repair must not trust any longer.
        if (requests > 0)
            QVERIFY(m_cache->store(DocumentCachedTranslation::documentCacheKey(*m_cache, plan.request(0),
                                                                             identity.cacheIdentity(), kCacheContext),
                                   results.at(0)));
        DocumentResultTable table(results);
        QCOMPARE(repairProtection(context(&translator, kEn, kZh), plan, &table), StageEnd::Done);

        QCOMPARE(translator.requestCount(), requests);
        QCOMPARE(m_result.apiUnits, requests);
        if (requests > 0) {
            const TranslationRequest asked = translator.requests().first();
            QCOMPARE(asked.kind, AiRequestKind::ProtectionRepair);
            QCOMPARE(asked.profile, QStringLiteral("document-quality-repair"));
            QCOMPARE(asked.text, plan.request(0).text);
            QVERIFY(asked.context != plan.request(0).context);
        }
        const TranslationResult &r = table.at(0);
        QCOMPARE(r.success, success);
        QCOMPARE(r.translatedText, text);
        QCOMPARE(r.errorMessage, message);
        TranslationResult hit;
        // For rows that sent a repair, a miss means the damaged entry is no longer served, and a
        // hit must carry the repaired text instead of the old one. For the two rows without a
        // request nothing was stored beforehand, so the miss shows that the pass added nothing.
        QCOMPARE(cached(translator, plan.request(0), &hit), stored);
        if (stored)
            QCOMPARE(hit.translatedText, text);
        QCOMPARE(table.at(1).translatedText, QStringLiteral("检查泵"));
        // This pass reports through the log and leaves the task's warnings empty in every row,
        // unlike the delivery pass.
        QVERIFY(m_result.warnings.isEmpty());
        if (logLevel.isEmpty()) {
            QVERIFY(m_log.isEmpty());
        } else {
            QCOMPARE(m_log.size(), 1);
            QCOMPARE(m_log.first().level, logLevel);
            QCOMPARE(m_log.first().message,
                     QStringLiteral("Office protection repair: 1 affected canonical sentence(s), %1 repaired; "
                                    "unresolved units will retain their original text instead of blocking output")
                         .arg(logLevel == QLatin1String("INFO") ? 1 : 0));
        }
    }

    void cutLineBreakIsRecoveredLocally()
    {
        // The source ends in a line break that the answer 检查泵 lacks. The pass can restore such
        // outer whitespace from the source itself, so the test expects an INFO line and no request
        // at all.
        const QList<DocumentTextUnit> list = units({QStringLiteral("Check the pump\n")});
        const DocumentTranslationPlan plan = DocumentTranslationPlanner::createPlan(list, kEn, kZh, {}, {});
        QCOMPARE(plan.requestCount(), 1);
        DocumentResultTable results = QList<TranslationResult>{ScriptedTranslator::echo(plan.request(0), QStringLiteral("检查泵"))};
        ScriptedTranslator translator;
        repairProtection(context(&translator, kEn, kZh), plan, &results);
        QCOMPARE(translator.requestCount(), 0);
        QCOMPARE(m_log.size(), 1);
        QCOMPARE(m_log.first().level, QStringLiteral("INFO"));
        QCOMPARE(m_log.first().message,
                 QStringLiteral("Recovered omitted leading/trailing Word layout whitespace for 1 canonical "
                                "sentence(s) locally"));
    }

    // Unit 0 lost the agreed rendering of "steel plate", unit 1 kept it.
    void consistency_data()
    {
        // The agreed rendering of "steel plate" is 钢板. Unit 0 starts with 焊接的板, which lacks it,
        // and the rows vary whether a repair is allowed and what it answers. A remaining
        // difference is only ever a warning, never a failure.
        QTest::addColumn<bool>("strict");
        QTest::addColumn<bool>("qualitySpent"); // the first came from the quality repair
        QTest::addColumn<QString>("repair"); // null: the repair fails
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("warnings");
        const QString advisory = QStringLiteral(
            "1 Office text unit(s) still use a different rendering of an automatically mined repeated phrase after "
            "one repair. This is advisory because valid inflection and word order can differ by language. "
            "Examples: steel plate");
        QTest::newRow("strict off") << false << false << QString() << 0 << "焊接的板"
                                    << QStringList{QStringLiteral(
                                           "1 Office text unit(s) use a different rendering of an automatically mined "
                                           "repeated phrase; strict consistency repair is disabled, so the "
                                           "translations were retained.")};
        QTest::newRow("repaired") << true << false << "焊接钢板" << 1 << "焊接钢板" << QStringList{};
        // The repaired text is kept although it still misses 钢板, because an answer that differs
        // from the term may still be valid. It adds the advisory warning.
        QTest::newRow("repair still differs") << true << false << "焊接板材" << 1 << "焊接板材"
                                              << QStringList{advisory};
        QTest::newRow("repair fails") << true << false << QString() << 1 << "焊接的板" << QStringList{advisory};
        // The spent quality repair excludes the unit from the check as a whole: no request is sent
        // and no warning is raised, although its text still differs.
        QTest::newRow("already repaired is not asked again")
            << true << true << QString() << 0 << "焊接的板" << QStringList{};
    }

    void consistency()
    {
        QFETCH(bool, strict);
        QFETCH(bool, qualitySpent);
        QFETCH(QString, repair);
        QFETCH(int, requests);
        QFETCH(QString, text);
        QFETCH(QStringList, warnings);

        const QList<DocumentTerm> terms = {{QStringLiteral("steel plate"), QStringLiteral("钢板")}};
        // Unit 0 writes "Steel Plate" with capitals while the term is in lower case, so the rows
        // that expect a repair or a warning also show that matching ignores case.
        const QList<DocumentTextUnit> list =
            units({QStringLiteral("Steel Plate welded"), QStringLiteral("steel plate cut")});
        const DocumentTranslationPlan plan = DocumentTranslationPlanner::createPlan(list, kEn, kZh, terms, {});
        QCOMPARE(plan.requestCount(), 2);
        QList<TranslationResult> results = {ScriptedTranslator::echo(plan.request(0), QStringLiteral("焊接的板")),
                                            ScriptedTranslator::echo(plan.request(1), QStringLiteral("切割钢板"))};
        if (qualitySpent)
            spendQualityRepair(&results[0]);
        // checkConsistency() works on units that are already finalized, so the planner's finalize
        // has to run first. The pass then updates this same object, and the final text is read
        // from it.
        Finalized finalized;
        finalized.byUnit =
            DocumentTranslationPlanner::finalize(list, plan, results, &finalized.failures, &finalized.warnings);

        ScriptedTranslator translator([&](const TranslationRequest &request) {
            return repair.isNull() ? failed(request, QStringLiteral("HTTP 500"))
                                   : ScriptedTranslator::echo(request, repair);
        });
        QCOMPARE(checkConsistency(context(&translator, kEn, kZh), list, plan, results, terms, strict, &finalized),
                 StageEnd::Done);
        QCOMPARE(translator.requestCount(), requests);
        QCOMPARE(m_result.apiUnits, requests);
        if (requests > 0) {
            const TranslationRequest asked = translator.requests().first();
            QCOMPARE(asked.id, plan.request(0).id);
            QCOMPARE(asked.kind, AiRequestKind::ConsistencyRepair);
            QCOMPARE(asked.profile, QStringLiteral("document-quality-repair"));
            QCOMPARE(repairContext(asked)
                         .value(QStringLiteral("consistency_repair"))
                         .toObject()
                         .value(QStringLiteral("instruction"))
                         .toString(),
                     QStringLiteral("Use the advisory consistency terms where semantically appropriate, with normal "
                                    "target-language inflection."));
        }
        const TranslationResult &r = finalized.byUnit.value(0);
        QCOMPARE(r.translatedText, text);
        // When the repair request fails, the first translation stays but is marked: the message
        // says so and the confidence is 0.5. Its origin is not a repair origin, as the matching
        // row in markers_data() shows.
        if (requests > 0 && repair.isNull()) {
            QCOMPARE(r.errorMessage,
                     QStringLiteral("Advisory phrase-consistency repair failed; retained the initial translation"));
            QCOMPARE(r.confidence, 0.5);
        }
        QCOMPARE(finalized.byUnit.value(1).translatedText, QStringLiteral("切割钢板"));
        QCOMPARE(m_result.warnings, warnings);
        QVERIFY(finalized.failures.isEmpty());
    }

    // A second finalize that reports a failure gives way to the first.
    void consistencyFallsBackToTheFirstFinalize()
    {
        // Unit 0 needs a consistency repair and unit 1 is a plain failure. The repair succeeds,
        // but finalizing again reports unit 1's timeout, so the whole set goes back to the first
        // outcome and unit 0 loses its 焊接钢板.
        const QList<DocumentTerm> terms = {{QStringLiteral("steel plate"), QStringLiteral("钢板")}};
        const QList<DocumentTextUnit> list =
            units({QStringLiteral("Steel plate welded"), QStringLiteral("Check the pump")});
        const DocumentTranslationPlan plan = DocumentTranslationPlanner::createPlan(list, kEn, kZh, terms, {});
        QCOMPARE(plan.requestCount(), 2);
        QList<TranslationResult> results = {ScriptedTranslator::echo(plan.request(0), QStringLiteral("焊接的板")),
                                            failed(plan.request(1), QStringLiteral("timeout"))};
        Finalized finalized;
        // Passing null for both lists keeps unit 1's failure out of finalized.failures, so the
        // check at the end shows that the pass did not add it there either.
        finalized.byUnit = DocumentTranslationPlanner::finalize(list, plan, results, nullptr, nullptr);
        const DocumentUnitResults first = finalized.byUnit;
        // A leftover warning is planted so that the test can see it cleared: the pass must leave
        // finalized.warnings empty.
        finalized.warnings = QStringList{QStringLiteral("earlier")};

        ScriptedTranslator translator([](const TranslationRequest &request) {
            return ScriptedTranslator::echo(request, QStringLiteral("焊接钢板"));
        });
        checkConsistency(context(&translator, kEn, kZh), list, plan, results, terms, true, &finalized);
        QCOMPARE(translator.requestCount(), 1);
        QCOMPARE(finalized.byUnit.size(), first.size());
        // Presence is compared besides text and success, because a unit that failed may have no
        // result at all, and the restored set must have the same gaps.
        for (qsizetype i = 0; i < first.size(); ++i) {
            QCOMPARE(finalized.byUnit.has(i), first.has(i));
            QCOMPARE(finalized.byUnit.value(i).translatedText, first.value(i).translatedText);
            QCOMPARE(finalized.byUnit.value(i).success, first.value(i).success);
        }
        QVERIFY(finalized.failures.isEmpty());
        QVERIFY(finalized.warnings.isEmpty());
        // Two warnings are expected: first the failed second finalize with unit 1's key, then the
        // advisory one, since the restored unit 0 again lacks 钢板.
        QCOMPARE(m_result.warnings.size(), 2);
        QCOMPARE(m_result.warnings.first(),
                 QStringLiteral("Phrase-consistency repair left 1 invalid unit(s); the initial translations will be "
                                "retained where possible. First issue: %1: timeout")
                     .arg(list.at(1).key()));
        QVERIFY(m_result.warnings.last().endsWith(QStringLiteral("Examples: steel plate")));
    }

    // Ten-letter units of a hundred letters; `fallbacks` of them kept their
    // source text.
    void completeness_data()
    {
        // The ratio is untranslated letters divided by translatable source letters, here always
        // out of 100. A share of 0.04 passes without review and 0.1 does not.
        QTest::addColumn<int>("fallbackLetters");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<bool>("needsReview");
        QTest::newRow("10 of 100") << 10 << 0.1 << true;
        QTest::newRow("4 of 100") << 4 << 0.04 << false;
        QTest::newRow("none") << 0 << 0.0 << false;
    }

    void completeness()
    {
        QFETCH(int, fallbackLetters);
        QFETCH(double, ratio);
        QFETCH(bool, needsReview);
        // Every sentence is ten letters; the first is split so that a
        // fallback of `fallbackLetters` letters is possible.
        QStringList texts;
        // Ten letters, split by fallbackLetters: 4 gives pieces of 4 and 6, while 10 gives the
        // whole sentence and an empty string. The total stays at ten either way, so with nine more
        // sentences the source always has 100 letters.
        const QString letters = QStringLiteral("配电箱总开关检修阀门");
        if (fallbackLetters > 0) {
            texts.append(letters.left(fallbackLetters));
            texts.append(letters.mid(fallbackLetters));
        } else {
            texts.append(letters);
        }
        for (int i = 1; i < 10; ++i)
            texts.append(letters);
        // Digits have no translatable letters, so this unit adds nothing to the 100.
        texts.append(QStringLiteral("12345"));
        const QList<DocumentTextUnit> list = units(texts);

        DocumentUnitResults finalized(list.size());
        // The last unit is a fallback in every row, even in "none". It must not raise the
        // untranslated count or produce a record, which shows that units without translatable
        // letters are passed over.
        const auto fallBack = [&](qsizetype i) {
            return (fallbackLetters > 0 && i == 0) || i == list.size() - 1; // digits only: no record
        };
        for (qsizetype i = 0; i < list.size(); ++i) {
            TranslationResult r;
            r.id = list.at(i).key();
            r.sourceText = list.at(i).text;
            r.translatedText = kCleanLine;
            r.success = true;
            if (fallBack(i)) {
                r.translatedText = list.at(i).text;
                r.errorMessage = QStringLiteral("document_api_fallback: timeout");
                r.origin = TranslationOrigin::SourceKept;
            }
            finalized.set(i, r);
        }
        // An earlier pass may have left notes. When the review finds too little untranslated text
        // to matter, it has to drop them, so notes are present exactly when needsReview is set.
        m_result.reviewNotes = {QStringLiteral("earlier note")};

        ScriptedTranslator translator;
        const QList<DocumentReviewRecord> records =
            reviewCompleteness(context(&translator, kZh, kEn), list, finalized);
        QCOMPARE(m_result.sourceCharacters, 100);
        QCOMPARE(m_result.untranslatedCharacters, fallbackLetters);
        QCOMPARE(m_result.untranslatedRatio, ratio);
        QCOMPARE(m_result.needsReview, needsReview);
        QCOMPARE(m_result.reviewNotes.isEmpty(), !needsReview);
        // A record does not depend on the verdict: the row with 4 of 100 letters needs no review
        // but still lists its fallback unit.
        QCOMPARE(records.size(), fallbackLetters > 0 ? 1 : 0);
        if (!records.isEmpty()) {
            // Source and final text are the same because the unit kept its source. The reason is
            // the marker alone, cut off before the colon, without the "timeout" detail.
            const DocumentReviewRecord expected{list.at(0).key(), list.at(0).partPath, list.at(0).text,
                                                list.at(0).text, QStringLiteral("document_api_fallback")};
            QCOMPARE(records.first(), expected);
        }
    }

    void partialResidueIsReviewed()
    {
        // The source has 3 + 3 + 4 = 10 letters, spaces not counted.
        const QList<DocumentTextUnit> list = units({QStringLiteral("配电箱 总开关 检修阀门")});
        DocumentUnitResults finalized(list.size());
        // The result is a plain success with no error message, so the residue has to be found by
        // reading the translated text, not from a marker.
        TranslationResult r;
        r.success = true;
        r.translatedText = kPartial;
        finalized.set(0, r);
        ScriptedTranslator translator;
        const QList<DocumentReviewRecord> records =
            reviewCompleteness(context(&translator, kZh, kEn), list, finalized);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first().reason, QStringLiteral("partial_source_fragment_residue: 总开关"));
        QCOMPARE(records.first().finalText, kPartial);
        // Only the fragment 总开关 counts as untranslated, not the whole unit: 3 of 10 letters, a
        // share of 0.3, which is above the 0.1 that already calls for review.
        QCOMPARE(m_result.untranslatedCharacters, 3);
        QCOMPARE(m_result.sourceCharacters, 10);
        QVERIFY(m_result.needsReview);
        const QString warning = QStringLiteral(
            "1 Office text unit(s) still contain untranslated source fragments after one repair attempt; output was "
            "retained and the affected results were excluded from cache. Examples: 配电箱 总开关 检修阀门 -> %1 "
            "[总开关]")
                                    .arg(kPartial);
        // The same sentence goes to the warnings, the review notes and the log, so a change of its
        // wording shows in all three.
        QCOMPARE(m_result.warnings, QStringList{warning});
        QCOMPARE(m_result.reviewNotes, QStringList{warning});
        QCOMPARE(logged(QStringLiteral("WARNING")), QStringList{warning});
    }
};

// Hands the suite out as a plain QObject owned by the caller, because the class is defined in this
// source file and cannot be named elsewhere. For the same reason the moc output is included at the
// end: it supplies the meta-object through which QtTest finds the slots.
std::unique_ptr<QObject> makeDocumentRepairsTest()
{
    return std::make_unique<DocumentRepairsTest>();
}

#include "tst_repairs.moc"
