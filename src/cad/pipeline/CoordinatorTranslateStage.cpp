/*
 * Turns a drawing's text entities into one translation result per entity. A plan groups the
 * entities into units; each unit is answered from the cache, from the recovery records or by the
 * translator, and then passes protection recovery, quality repair, semantic repair and a final
 * gate. The passes share one list of unit results and rebuild the entity results from it whenever
 * it changes. Their order matters: later passes rely on the ids, codes and verdicts that earlier
 * ones left in the fields. What the task must remember is written back to it, and good answers end
 * in the main cache.
 */
#include "cad/pipeline/CoordinatorTranslateStage.h"

#include "cad/analysis/CadBilingualTextResolver.h"
#include "cad/analysis/CadMissedTranslationDetector.h"
#include "cad/analysis/IndustryDetector.h"
#include "cad/analysis/TranslationPlanner.h"
#include "cad/analysis/TranslationQualityRules.h"
#include "cad/dxf/MTextPlainTextProjection.h"
#include "cad/pipeline/CadRepairJudgement.h"
#include "cad/pipeline/CadUnresolvedResolver.h"
#include "cad/pipeline/Coordinator.h"
#include "cad/pipeline/ProtectionRecovery.h"
#include "cad/pipeline/TranslationFailureAccounting.h"
#include "translation/client/ITranslator.h"
#include "translation/resources/GlossaryMatcher.h"
#include "translation/resources/ICadDictionary.h"
#include "translation/resources/IProtectionUnit.h"
#include "translation/resources/TranslationCache.h"

#include <mutex>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QStringList>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// Caps the diagnostic lines written one per failed unit. With 27 failures, translatePending lists
// 20 and adds a single line saying that 7 more were omitted.
constexpr int kDetailedFailureLines = 20;

using CadRepairJudgement::writeBack;

QString joinedReasons(const TranslationQualityReview &review)
{
    return review.retryReasons().join(QStringLiteral("; "));
}

// Same text when trimmed, white-space runs collapsed and case ignored.
bool sameSimplified(const QString &a, const QString &b)
{
    return a.simplified().compare(b.simplified(), Qt::CaseInsensitive) == 0;
}

// Order counts as well as content: both lists must hold equal results at equal positions. The
// four-iterator form of std::equal also returns false for lists of different length, so no size
// check is needed first. refinalize relies on this to decide whether the costly mapping can be
// skipped, so a field that finalize reads has to be compared here too.
bool sameResults(const QList<TranslationResult> &a, const QList<TranslationResult> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const TranslationResult &x, const TranslationResult &y) {
        return x.id == y.id && x.success == y.success && x.translatedText == y.translatedText
            && x.confidence == y.confidence && x.errorCode == y.errorCode && x.errorMessage == y.errorMessage
            && x.sourceText == y.sourceText;
    });
}

// A property the entity lacks gives an empty string, because an invalid QVariant converts to one.
QString propertyText(const TextEntity &entity, const char *key)
{
    return entity.properties.value(QLatin1String(key)).toString();
}

// Stores the recovery records of finished batches, and the AI budget used so
// far, on one background thread, so that the translator's workers go on with
// their next batch instead of waiting for the disk. Batches that finish while
// a write runs are stored together in the next one. A run killed meanwhile
// loses at most the records still queued: those units are sent again.
// Measured with bench_cad_translate_drawing (1 s per batch, 4 in flight):
// waiting for the two commits of every batch added ~80 ms to each round.
class RecoveryCheckpointWriter
{
public:
    // The cache and the translator are held as shared pointers because the drain task uses both
    // from the pool's thread and they must outlive it.
    RecoveryCheckpointWriter(std::shared_ptr<TranslationCache> cache, std::shared_ptr<ITranslator> translator,
                             QString budgetKey)
        : m_cache(std::move(cache))
        , m_translator(std::move(translator))
        , m_budgetKey(std::move(budgetKey))
    {
        // With a single thread, a drain started while the previous one is still returning waits
        // its turn, so two drains never write at once.
        m_pool.setMaxThreadCount(1);
    }

    // Members are destroyed in reverse order of declaration, so the mutex and the queue go before
    // the pool. Waiting here first makes sure no drain still touches them.
    ~RecoveryCheckpointWriter() { finish(); }

    // Any thread.
    void add(const QList<QPair<QString, TranslationResult>> &pairs)
    {
        std::lock_guard locker(m_mutex);
        m_queue.append(pairs);
        // Batches are counted apart from their pairs because a batch without a single good answer
        // still used AI budget, and that usage has to be stored as well.
        ++m_batches;
        // A running drain will see the new pairs in its next loop, so starting another is
        // needless. The flag is read under the same lock that drain holds when it clears it, so no
        // batch can fall between the two.
        if (m_draining)
            return;
        m_draining = true;
        m_pool.start([this] { drain(); });
    }

    // Returns once everything added so far is stored. The pool's own wait is
    // invisible to ThreadSanitizer; taking the mutex after it is not.
    void finish()
    {
        // Covers the batches added before the call. A batch added from another thread during the
        // wait may start a new drain, so callers finish only when no more batches can come.
        m_pool.waitForDone();
        std::lock_guard locker(m_mutex);
    }

private:
    // Takes the whole queue under the lock and writes it without the lock, so add never waits for
    // the disk. If three batches finish during one write, the next loop stores the three together.
    void drain()
    {
        for (;;) {
            QList<QPair<QString, TranslationResult>> pairs;
            {
                std::lock_guard locker(m_mutex);
                // The empty check and the clearing of the flag share one lock. If the flag were
                // cleared later, an add in between would see a drain that is about to end and its
                // batch would stay queued.
                if (m_batches == 0) {
                    m_draining = false;
                    return;
                }
                pairs.swap(m_queue);
                m_batches = 0;
            }
            // Can be empty although batches were counted, when none of their answers was good. The
            // budget usage below is stored all the same.
            if (!pairs.isEmpty())
                m_cache->storeRecoveryBatch(pairs);
            // An empty budget context keeps no usage.
            if (!m_budgetKey.trimmed().isEmpty())
                m_cache->storeBudgetUsage(m_translator->budgetUsage(m_budgetKey));
        }
    }

    const std::shared_ptr<TranslationCache> m_cache;
    const std::shared_ptr<ITranslator> m_translator;
    const QString m_budgetKey;
    QThreadPool m_pool;
    std::mutex m_mutex;
    QList<QPair<QString, TranslationResult>> m_queue;
    int m_batches = 0;
    bool m_draining = false;
};

// The translator's batch callback that hands each finished batch's good
// answers, under their cache keys, to `writer`.
ITranslator::BatchDoneCallback recoveryCheckpoint(const std::shared_ptr<RecoveryCheckpointWriter> &writer,
                                                  const QHash<QString, QString> &cacheKeys,
                                                  const QHash<QString, TranslationRequest> &requestsById)
{
    // The hashes are captured by value and the writer by shared pointer, so the callback stays
    // valid on the translator's threads whatever happens to the caller's copies.
    return [writer, keys = cacheKeys, requests = requestsById](const QList<TranslationResult> &batch) {
        QList<QPair<QString, TranslationResult>> pairs;
        // Each answer is copied because its source text may be filled in below, while the batch
        // itself belongs to the translator.
        for (TranslationResult answer : batch) {
            // Failed and empty answers are not recorded, so their units are sent again after an
            // interrupted run.
            if (!answer.success || answer.translatedText.isEmpty())
                continue;
            if (answer.sourceText.isEmpty())
                answer.sourceText = requests.value(answer.id).text;
            pairs.append({keys.value(answer.id), answer});
        }
        writer->add(pairs);
    };
}

} // namespace

// Sorts an error code into a coarse class for the diagnostics. The tests run in order and the
// first match wins: a code with the CREDENTIAL_ prefix is "credential" even if it also contains
// NETWORK, and one with both BATCH and NETWORK is "batch_item_mapping". An empty or unknown code
// ends as "translation_failure".
QString failureClass(const QString &errorCode)
{
    if (errorCode == QLatin1String("AI_RETRY_BUDGET_EXCEEDED") || errorCode == QLatin1String("AI_BUDGET_POLICY_INVALID"))
        return QStringLiteral("budget");
    if (errorCode.startsWith(QLatin1String("CREDENTIAL_")))
        return QStringLiteral("credential");
    // The order of this table decides between words that occur in the same code. These words are
    // matched anywhere and without regard to case, unlike the budget and credential tests above.
    static const std::pair<const char *, const char *> words[] = {
        {"BATCH", "batch_item_mapping"}, {"NETWORK", "network"}, {"UPSTREAM", "upstream"}, {"RATE", "rate_limit"}};
    for (const auto &[word, name] : words) {
        if (errorCode.contains(QLatin1String(word), Qt::CaseInsensitive))
            return QLatin1String(name);
    }
    return QStringLiteral("translation_failure");
}

// Gives a unit a short tag for diagnostics: the first 10 hex digits, or 40 bits, of a SHA-256 over
// task and unit id. The same unit keeps its tag through one task, so its failure line and its
// recovery line can be matched, while another task gives it a different tag.
QString unitDigest(const QString &taskId, const QString &unitId)
{
    const QByteArray digest =
        QCryptographicHash::hash((taskId + QLatin1Char('|') + unitId).toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(10));
}

// Builds the source and translation pairs that the semantic review compares, one per unit and in
// the order of `units`, so callers may index both lists alike. Where the plan allows it, the
// request's text is replaced by the entity's own text and the protected and glossary parts are put
// back into the translation. A unit that can't be looked up or restored keeps the plain request
// text or the answer as it came.
QList<CadSemanticReviewText> semanticReviewTexts(const TranslationPlan &plan, const IProtectionUnit *protection,
                                                 const QList<std::pair<TranslationRequest, TranslationResult>> &units)
{
    QList<CadSemanticReviewText> pairs;
    pairs.reserve(units.size());
    QList<RestoreInput> restores;
    QList<qsizetype> restoredPairs;
    for (const auto &[request, answer] : units) {
        // Appended before any check can skip the unit. Without this default pair the result would
        // be shorter than the input and later pairs would shift to the wrong unit.
        pairs.append({request.text, answer.translatedText});
        const auto unit = plan.units.constFind(request.id);
        if (unit == plan.units.cend() || unit->mappings.isEmpty() || unit->mappings.first().entityIndexes.isEmpty())
            continue;
        // The first entity of the first mapping stands for the whole unit. Other entities of the
        // unit may have other replacements, but one pair per unit is enough for the review.
        const TranslationPlanMapping &mapping = unit->mappings.first();
        const qsizetype index = mapping.entityIndexes.first();
        if (index < 0 || index >= plan.entities.size())
            continue;
        const TextEntity &entity = plan.entities.at(index);
        const QVariant unprocessed = entity.properties.value(QStringLiteral("unprocessedText"));
        pairs.last().sourceText = unprocessed.isValid() ? unprocessed.toString() : entity.text;
        if (!protection || !answer.success)
            continue;
        // Glossary terms are put back first, and the result is what the protection restore works
        // on. A unit whose glossary step fails is left out of the batch.
        const GlossaryRestoreResult glossary =
            GlossaryMatcher::restore(answer.translatedText, mapping.glossaryReplacements);
        if (!glossary.ok)
            continue;
        restores.append(RestoreInput{request.id, glossary.text, mapping.protectionContext});
        // Restores skip some units, so each one remembers the position of its pair. If units 0 and
        // 2 of three are restored, this list holds 0 and 2, and the second output goes to pair 2.
        restoredPairs.append(pairs.size() - 1);
    }
    // One call for all units: the protection unit spreads a batch over its
    // threads, and a call per unit costs a hand-off each.
    if (!restores.isEmpty()) {
        const QList<RestoreOutput> restored = protection->restoreBatch(restores);
        // Both bounds are checked, so a reply of another length than the request can't write past
        // either list. A failed restore leaves the model's text in its pair.
        for (qsizetype i = 0; i < restored.size() && i < restoredPairs.size(); ++i) {
            if (restored.at(i).success)
                pairs[restoredPairs.at(i)].translatedText = restored.at(i).text;
        }
    }
    return pairs;
}

CadSemanticReviewText semanticReviewText(const TranslationPlan &plan, const IProtectionUnit *protection,
                                         const TranslationRequest &request, const TranslationResult &answer)
{
    // Taking the first element is valid because one unit in always gives one pair out.
    return semanticReviewTexts(plan, protection, {{request, answer}}).first();
}

// Decides which stored answers may be used without asking the model again. An answer must be a
// success, pass the quality rules without a blocking issue and then pass the missed-translation
// review. The returned list has one entry per request, and a request without a matching answer
// stays false. The texts in `answers` are replaced by the reviewed text, even for answers that are
// then refused.
QList<bool> acceptStoredResults(const TranslationPlan &plan, const IProtectionUnit *protection,
                                const QList<TranslationRequest> &requests, QList<TranslationResult> *answers)
{
    QList<bool> accepted(requests.size(), false);
    QList<std::pair<TranslationRequest, TranslationResult>> reviewed;
    // Maps each reviewed pair back to its request, since failed and blocked answers are left out
    // of the batch. If request 0 is blocked and request 1 is not, pair 0 belongs to request 1.
    QList<qsizetype> reviewedIndexes;
    for (qsizetype i = 0; i < requests.size() && i < answers->size(); ++i) {
        TranslationResult &answer = (*answers)[i];
        const TranslationRequest &request = requests.at(i);
        if (!answer.success)
            continue;
        const TranslationQualityReview review = TranslationQualityRules::review(
            request.text, answer.translatedText, request.sourceLanguage, request.targetLanguage);
        // Written before the blocking check, so that the semantic review and the caller both see
        // the text as the rules left it.
        answer.translatedText = review.text;
        if (review.hasBlockingIssue())
            continue;
        reviewed.append({request, answer});
        reviewedIndexes.append(i);
    }
    const QList<CadSemanticReviewText> pairs = semanticReviewTexts(plan, protection, reviewed);
    for (qsizetype j = 0; j < pairs.size(); ++j) {
        const TranslationRequest &request = reviewed.at(j).first;
        accepted[reviewedIndexes.at(j)] = CadMissedTranslationDetector::review(pairs.at(j).sourceText,
                                                                              pairs.at(j).translatedText,
                                                                              request.sourceLanguage,
                                                                              request.targetLanguage)
                                              .status
            != 2;
    }
    return accepted;
}

// Single-answer form of acceptStoredResults. A null answer is refused; otherwise the reviewed text
// is copied back to the caller whether or not the answer is accepted.
bool acceptStoredResult(const TranslationPlan &plan, const IProtectionUnit *protection,
                        const TranslationRequest &request, TranslationResult *answer)
{
    if (!answer)
        return false;
    QList<TranslationResult> answers{*answer};
    const bool accepted = acceptStoredResults(plan, protection, {request}, &answers).first();
    *answer = answers.first();
    return accepted;
}

namespace {

const QString kInfo = QStringLiteral("INFO");
const QString kWarning = QStringLiteral("WARNING");
const QString kError = QStringLiteral("ERROR");

} // namespace

// The translate step of one task: its passes as members, the units, answers
// and verdicts they hand on to one another as fields. Made and run once by
// Coordinator::stepTranslate; what the task keeps (industry, repair counts,
// records, refused entities) is written back to it.
class Coordinator::TranslateStage
{
public:
    // The entities and axis segments are kept by reference and the services as plain pointers, so
    // the object must not outlive the call that made it. The translator and the cache may be null.
    TranslateStage(Coordinator &task, const QList<TextEntity> &entities, const QList<CadAxisSegment> &axisSegments)
        : m_task(task)
        , m_entities(entities)
        , m_axisSegments(axisSegments)
        , m_budgetKey(task.m_config.aiBudgetContext.budgetKey)
        , m_translator(task.m_services.translator.get())
        , m_cache(task.m_services.translationCache.get())
        , m_planner(task.m_services.protectionUnit, task.m_services.cadDictionary)
    {
        m_stageTimer.start();
    }

    // The order is fixed by what each pass reads. Protection recovery needs entity results, so
    // refinalize runs before it. The final gate is the last pass that changes unit results, so the
    // reports and the cache write-back come after it. recordRetainedUnits also fills the index of
    // entity results that writeBackToCache reads. If makePlan throws, none of the later passes
    // run.
    QList<TranslationResult> run()
    {
        tellReplacedCache();
        detectIndustry();
        makePlan();
        serveStoredAnswers();
        translatePending();
        refinalize();
        recoverProtection();
        repairQuality();
        repairSemantics();
        applyFinalGate();
        collectRefusedEntities();
        recordRetainedUnits();
        writeBackToCache();
        Q_EMIT m_task.stageCompleted(QStringLiteral("translate"), m_stageTimer.elapsed());
        Q_EMIT m_task.progressChanged(75, QStringLiteral("Translating"));
        return m_stageResults;
    }

private:
    void diagnostic(const QString &level, const QString &message) { Q_EMIT m_task.diagnosticMessage(level, message); }

    // A damaged cache file replaced at its opening is told once, by the
    // first run that uses the cache.
    void tellReplacedCache()
    {
        // The notice is taken from the cache, not just read. Without a cache the string is empty
        // and nothing is told.
        if (const QString notice = m_cache ? m_cache->takeRecoveryNotice() : QString(); !notice.isEmpty()) {
            Q_EMIT m_task.logMessage(kWarning, QStringLiteral("翻译缓存文件已损坏，已移到一旁并新建空缓存：%1").arg(notice));
            diagnostic(kWarning, notice);
        }
    }

    void detectIndustry()
    {
        // Formatted texts are reduced to what a reader of the drawing sees, so that format codes
        // don't count as words. Their line breaks become spaces, which keeps one entity as one
        // text. Blank entities are left out.
        QList<QString> detectionTexts;
        for (const TextEntity &entity : m_entities) {
            if (entity.text.trimmed().isEmpty())
                continue;
            if (MTextPlainTextProjection::requiresPlainTextRewrite(entity))
                detectionTexts.append(
                    MTextPlainTextProjection::visibleText(entity.text).replace(QLatin1Char('\n'), QLatin1Char(' ')));
            else
                detectionTexts.append(entity.text);
        }
        Q_EMIT m_task.progressChanged(27, QStringLiteral("Analyzing drawing industry"));
        Q_EMIT m_task.logMessage(kInfo, QStringLiteral("正在识别图纸文字和专业术语"));
        // A reference into the task, so the result outlives this stage. Planning, semantic repair
        // and the retained records read it from there.
        IndustryDetectionResult &industry = m_task.m_industry;
        industry = IndustryDetector::detect(m_translator, m_cache, detectionTexts, QStringLiteral("cad_drawing"),
                                            m_task.m_config.sourceLang, m_budgetKey);
        // The confidence is a fraction shown as a percentage with two decimals: 0.8734 becomes
        // 87.34.
        const QString confidence = QString::number(industry.confidence * 100.0, 'f', 2);
        if (industry.applied)
            diagnostic(kInfo, QStringLiteral("Industry terminology enabled: %1 (%2% confidence; %3 verified "
                                             "evidence items)")
                                  .arg(industry.name, confidence)
                                  .arg(industry.evidence.size()));
        else
            diagnostic(kInfo,
                       QStringLiteral("Industry terminology not applied; using general translation (%1, confidence %2%)")
                           .arg(industry.reason, confidence));
    }

    // Throws std::runtime_error when planning fails.
    void makePlan()
    {
        const TaskConfig &config = m_task.m_config;
        const IndustryDetectionResult &industry = m_task.m_industry;
        m_plan = m_planner.createPlan(m_entities, config.sourceLang, config.targetLang, industry.code, industry.applied,
                                      config.glossary, config.cadWriteMode, m_axisSegments);
        if (!m_plan.ok)
            throw std::runtime_error(m_plan.error.toUtf8().toStdString());
        // Must come before serveStoredAnswers, which computes the cache keys from these requests
        // and keeps copies of them. A change made to the plan's requests afterwards would not
        // reach the copies that the repair passes use.
        IndustryDetector::applyToRequests(&m_plan.requests, industry);
        for (TranslationRequest &request : m_plan.requests) {
            request.budgetKey = m_budgetKey;
            request.kind = AiRequestKind::Initial;
        }
        diagnostic(kInfo,
                   QStringLiteral("Translation plan: %1 entities -> %2 unique texts -> %3 API units; %4 fully protected, "
                                  "%5 already in target language, %6 bilingual target selections, %7 exact dictionary "
                                  "hit(s), %8 fuzzy hint unit(s), %9 context variants, %10 fragment context group(s)")
                       .arg(m_plan.entityCount)
                       .arg(m_plan.uniqueTextCount)
                       .arg(m_plan.apiUnitCount)
                       .arg(m_plan.fullyProtectedCount)
                       .arg(m_plan.alreadyTargetCount)
                       .arg(m_plan.bilingualSelectionCount)
                       .arg(m_plan.exactDictionaryHitCount)
                       .arg(m_plan.fuzzyHintUnitCount)
                       .arg(m_plan.contextVariantCount)
                       .arg(m_plan.fragmentGroupCount));
        Q_EMIT m_task.logMessage(kInfo, QStringLiteral("正在翻译图纸文字"));
        Q_EMIT m_task.progressChanged(30, QStringLiteral("Planning translation"));

        // Counts the entities behind each unit over all of its mappings: mappings of 3 and 2
        // entities give 5. The counts go into the failure diagnostics and to the semantic
        // resolver. A unit without entities counts as 1.
        for (auto it = m_plan.units.cbegin(); it != m_plan.units.cend(); ++it) {
            int count = 0;
            for (const TranslationPlanMapping &mapping : it->mappings)
                count += int(mapping.entityIndexes.size());
            m_mappedEntityCounts.insert(it.key(), std::max(1, count));
        }
    }

    int mappedCount(const QString &id) const { return m_mappedEntityCounts.value(id, 1); }

    // Answers from the cache and the recovery records; the units without
    // one are left pending.
    void serveStoredAnswers()
    {
        const CadTaskServices &services = m_task.m_services;
        const QString identity = m_translator ? m_translator->cacheIdentity() : QString();
        // Joins the fingerprints of the services, rules and glossary that shape or judge an
        // answer. It goes into each cache key, so answers made under other rules are not found
        // under the new key. The positions are fixed, and an absent service leaves its place
        // empty.
        const QString fingerprint = QStringList{
            services.protectionUnit ? services.protectionUnit->fingerprint() : QString(),
            services.cadDictionary ? services.cadDictionary->fingerprint() : QString(),
            TranslationQualityRules::semanticFingerprint(),
            CadMissedTranslationDetector::semanticFingerprint(),
            CadBilingualTextResolver::semanticFingerprint(),
            MTextPlainTextProjection::semanticFingerprint(),
            m_task.m_config.glossary.fingerprint,
        }.join(QLatin1Char('|'));

        // Stored answers are looked up first and checked together: the review
        // pairs of all of them take one protection batch.
        enum class Store { None, Cache, Recovery };
        // One entry per request, in plan order, while the two lists below hold only the requests
        // that had a stored answer. The second loop needs this list to walk both in step.
        QList<Store> stores;
        QList<TranslationRequest> storedRequests;
        QList<TranslationResult> storedAnswers;
        for (const TranslationRequest &request : std::as_const(m_plan.requests)) {
            const QString key = m_cache ? m_cache->makeKey(request, identity, fingerprint) : QString();
            m_cacheKeys.insert(request.id, key);
            m_requestsById.insert(request.id, request);
            TranslationResult stored;
            Store store = Store::None;
            // The main cache is asked first; the recovery records count only when it has nothing.
            if (m_cache && m_cache->lookup(key, &stored))
                store = Store::Cache;
            else if (m_cache && m_cache->lookupRecovery(key, &stored))
                store = Store::Recovery;
            stores.append(store);
            if (store != Store::None) {
                // Later passes match answers by this plan's unit ids and read this request's text,
                // so both are set here whatever the record holds.
                stored.id = request.id;
                stored.sourceText = request.text;
                storedRequests.append(request);
                storedAnswers.append(stored);
            }
        }
        const QList<bool> accepted =
            acceptStoredResults(m_plan, services.protectionUnit.get(), storedRequests, &storedAnswers);
        // Advances only for requests that had a stored answer. With stores of Cache, None,
        // Recovery, the third request reads entry 1 of the accepted list.
        qsizetype storedIndex = 0;
        for (qsizetype i = 0; i < m_plan.requests.size(); ++i) {
            const TranslationRequest &request = m_plan.requests.at(i);
            bool served = false;
            if (stores.at(i) != Store::None) {
                const qsizetype j = storedIndex++;
                const QString key = m_cacheKeys.value(request.id);
                if (accepted.at(j)) {
                    m_unitResults.append(storedAnswers.at(j));
                    served = true;
                    // An answer from the recovery records still has to reach the main cache.
                    if (stores.at(i) == Store::Recovery)
                        m_writeBackSet.insert(request.id);
                } else if (stores.at(i) == Store::Cache) {
                    // A refused record is removed from the store it came from, so the next run
                    // doesn't find and refuse it again. The unit then becomes pending like one
                    // that was never stored.
                    m_cache->remove(key);
                } else {
                    m_cache->removeRecovery(key);
                }
            }
            if (!served) {
                m_pending.append(request);
                // Pending units are marked for the main cache in advance. Whether the answer is
                // really stored is decided at the end, in writeBackToCache.
                m_writeBackSet.insert(request.id);
            }
        }
        m_planned = int(m_plan.requests.size());
        // Each planned unit is either served or pending, so the difference is the number served.
        // askTranslator adds it to the finished count for its progress.
        m_cached = m_planned - int(m_pending.size());
        Q_EMIT m_task.storedAnswersServed(m_cached);
        if (m_cached > 0)
            diagnostic(kInfo, QStringLiteral("Translation cache: %1 hit(s), %2 API unit(s) remaining")
                                  .arg(m_cached)
                                  .arg(m_pending.size()));
    }

    // The network pass over the pending units, each finished batch kept in
    // the recovery records as it comes.
    void translatePending()
    {
        if (m_pending.isEmpty())
            return;
        diagnostic(kInfo, QStringLiteral("Network plan: %1 uncached API unit(s) in %2 JSON batch(es), "
                                         "processed with bounded parallelism")
                              .arg(m_pending.size())
                              .arg(m_translator ? m_translator->plannedBatchCount(m_pending) : 0));
        // Without a translator the pending units still get answers, all of them failures, so the
        // later passes find a result for each unit.
        const QList<TranslationResult> answers = m_translator ? askTranslator() : unansweredPending();
        const int valid = int(std::count_if(answers.begin(), answers.end(),
                                             [](const TranslationResult &answer) { return answer.success; }));
        diagnostic(valid == answers.size() ? kInfo : kError,
                   QStringLiteral("Network results: %1/%2 API unit(s) valid").arg(valid).arg(answers.size()));
        for (const TranslationResult &answer : std::as_const(answers)) {
            if (answer.success)
                continue;
            // Kept with the original error code. restoreUnansweredFailures puts this answer back
            // if no repair succeeds, and tellSemanticRepair reports from it. The size is tested
            // after the insertion, so the 20th failure is still listed.
            m_initialFailures.insert(answer.id, answer);
            if (m_initialFailures.size() <= kDetailedFailureLines)
                diagnostic(kWarning, QStringLiteral("AI unit %1 initial_failure=%2, mapped_entities=%3")
                                         .arg(unitDigest(m_task.m_taskId, answer.id), failureClass(answer.errorCode))
                                         .arg(mappedCount(answer.id)));
        }
        if (m_initialFailures.size() > kDetailedFailureLines)
            diagnostic(kWarning, QStringLiteral("%1 additional failed AI unit(s) omitted from detailed diagnostics")
                                     .arg(m_initialFailures.size() - kDetailedFailureLines));
        m_unitResults.append(answers);
    }

    // Sends the pending units and returns when they are answered and the recovery records are on
    // disk. Only called with a translator. Checkpoints need a cache; without one the callback
    // stays empty.
    QList<TranslationResult> askTranslator()
    {
        // Maps finished units to the range from 30 to 75 percent, counting those served from
        // storage as done. With 200 planned, 50 served and 40 finished, 45 * 90 / 200 is 20.25,
        // which rounds to 20 and shows 50 percent. A count beyond the plan is held at 75, and so
        // is an empty plan.
        const auto progress = [task = &m_task, cached = m_cached, planned = m_planned](int done, int) {
            int percent = 75;
            if (planned > 0) {
                const double x = 45.0 * double(done + cached) / double(planned);
                const int d = int(std::lround(x));
                percent = d > 45 ? 75 : d <= 0 ? 30 : 30 + d;
            }
            Q_EMIT task->progressChanged(percent, QStringLiteral("Translating %1/%2 unique units")
                                                      .arg(done + cached)
                                                      .arg(planned));
        };
        const CadTaskServices &services = m_task.m_services;
        ITranslator::BatchDoneCallback checkpoint;
        std::shared_ptr<RecoveryCheckpointWriter> recoveryWriter;
        if (services.translationCache) {
            recoveryWriter =
                std::make_shared<RecoveryCheckpointWriter>(services.translationCache, services.translator, m_budgetKey);
            checkpoint = recoveryCheckpoint(recoveryWriter, m_cacheKeys, m_requestsById);
        }
        const QList<TranslationResult> answers =
            m_translator->translateBatchWithCheckpoint(m_pending, m_task.m_config.concurrency, progress, checkpoint);
        // The queued records must be stored before the stage goes on. writeBackToCache removes the
        // recovery records at the end, and a write still waiting then would bring removed ones
        // back.
        if (recoveryWriter)
            recoveryWriter->finish();
        return answers;
    }

    // Gives each pending unit a failure with its id and source text, so that it can be matched,
    // counted and reported like a failure from the network.
    QList<TranslationResult> unansweredPending() const
    {
        QList<TranslationResult> answers;
        for (const TranslationRequest &request : std::as_const(m_pending)) {
            TranslationResult missing;
            missing.id = request.id;
            missing.sourceText = request.text;
            missing.errorCode = QStringLiteral("CONFIG_NO_TRANSLATOR");
            missing.errorMessage = QStringLiteral("No translator is configured for this task.");
            answers.append(missing);
        }
        return answers;
    }

    // Mapping the units back onto the entities is the costliest step after the
    // network pass (~0.2 ms per entity); it is redone only when a pass
    // changed the unit results.
    void refinalize()
    {
        // The first call finds no entity results and always finalizes. Later calls return at once
        // if the unit results equal those used last time, so a pass may call this freely after it
        // might have changed something.
        if (!m_stageResults.isEmpty() && sameResults(m_unitResults, m_finalizedUnits))
            return;
        m_stageResults = m_planner.finalize(m_plan, m_unitResults);
        // Kept as a snapshot because the passes change m_unitResults in place, which leaves no
        // other trace of what was finalized.
        m_finalizedUnits = m_unitResults;
    }

    // Searches by id and returns a copy, so changing the result doesn't change the list. An
    // unknown id gives a default-constructed result with an empty text.
    TranslationResult unitResultById(const QString &id) const
    {
        for (const TranslationResult &result : std::as_const(m_unitResults)) {
            if (result.id == id)
                return result;
        }
        return TranslationResult();
    }

    // Takes over one recovery round's results, codes and messages. It can run twice in a stage;
    // for a parent met both times the later code and message replace the earlier ones. Callers
    // must refinalize afterwards, since the unit results have changed.
    void mergeRecovery(const ProtectionRecoveryOutcome &outcome)
    {
        for (const TranslationResult &result : outcome.results)
            writeBack(&m_unitResults, result);
        m_retainedParents.unite(outcome.retainedParents);
        for (auto it = outcome.failureCodes.cbegin(); it != outcome.failureCodes.cend(); ++it)
            m_protectionCodes.insert(it.key(), it.value());
        for (auto it = outcome.failureMessages.cbegin(); it != outcome.failureMessages.cend(); ++it) {
            m_protectionMessages.insert(it.key(), it.value());
            // The lost mark follows the message. A parent marked in the first recovery loses the
            // mark if the second one gives it a message without reporting lost protection.
            if (outcome.protectionLost.contains(it.key()))
                m_protectionLost.insert(it.key());
            else
                m_protectionLost.remove(it.key());
        }
    }

    // The first pass of protection recovery over the units whose restore
    // failed.
    void recoverProtection()
    {
        // Needs current entity results: the failure of a restore shows only after the units were
        // mapped back onto their entities.
        const QList<TranslationRequest> candidates =
            collectProtectionRecoveryCandidates(m_plan, m_unitResults, m_stageResults);
        if (candidates.isEmpty())
            return;
        for (const TranslationRequest &candidate : std::as_const(candidates)) {
            m_refusedUnits.insert(candidate.id);
            // A candidate may have been served from the main cache, in which case it isn't marked
            // yet. Without the mark its recovered answer would not replace the stored one.
            m_writeBackSet.insert(candidate.id);
            // Saved before the merge overwrites it. If the unit stays retained, this text is
            // reported as its first result.
            m_beforeRecovery.insert(candidate.id, unitResultById(candidate.id).translatedText);
        }
        diagnostic(kWarning, QStringLiteral("Protection validation failed for %1 API unit(s); pooling their "
                                            "natural-language segments for bounded recovery")
                                 .arg(candidates.size()));
        const ProtectionRecoveryOutcome outcome = recoverProtectedSegments(m_translator, candidates, &m_recoveryRounds);
        mergeRecovery(outcome);
        refinalize();
        // Collected again after the merge, because this number tells how many units still fail,
        // not how many the recovery worked on.
        const qsizetype remaining = collectProtectionRecoveryCandidates(m_plan, m_unitResults, m_stageResults).size();
        diagnostic(remaining > 0 ? kError : kInfo,
                   QStringLiteral("Protection recovery used %1 pooled batch round(s); %2 parent unit(s) retained source "
                                  "fragments and %3 unit(s) still failed strict placeholder validation")
                       .arg(outcome.rounds)
                       .arg(outcome.retainedParents.size())
                       .arg(remaining));
    }

    // The quality gate, the final gate and the cache write-back review the
    // same answers again; the rules are pure, so a review is made once.
    TranslationQualityReview reviewOf(const TranslationRequest &request, const QString &translation)
    {
        // The separator keeps id and text apart. Without it, id "u1" with text "2x" and id "u12"
        // with text "x" would share a key and one would get the other's review. The text is part
        // of the key, so a changed answer is reviewed anew.
        const QString key = request.id + QChar(0x1F) + translation;
        auto found = m_reviews.constFind(key);
        if (found == m_reviews.cend())
            found = m_reviews.insert(key, TranslationQualityRules::review(request.text, translation,
                                                                          request.sourceLanguage,
                                                                          request.targetLanguage));
        return *found;
    }

    // The quality gate and one repair batch for the answers it refused.
    void repairQuality()
    {
        m_repairTimer.start();
        // Snapshot from before the quality pass changes anything. It supplies the first
        // translation for reports and the answer to fall back to when a repaired unit breaks its
        // placeholders.
        QHash<QString, TranslationResult> preReview;
        for (const TranslationResult &result : std::as_const(m_unitResults))
            preReview.insert(result.id, result);
        QList<TranslationRequest> repairs;
        QSet<QString> repairedSet;
        for (TranslationResult &answer : m_unitResults) {
            const auto request = m_requestsById.constFind(answer.id);
            // Retained parents are skipped because they hold source fragments on purpose, which
            // the protection recovery left there and the semantic repair judges later.
            if (!answer.success || request == m_requestsById.cend() || m_retainedParents.contains(answer.id))
                continue;
            const TranslationQualityReview review = reviewOf(*request, answer.translatedText);
            // The rules may correct a text without blocking it, so their version is kept even when
            // no repair is asked for.
            answer.translatedText = review.text;
            if (!review.hasBlockingIssue())
                continue;
            TranslationRequest repair = *request;
            repair.profile = QStringLiteral("cad-quality-repair");
            repair.kind = AiRequestKind::QualityRepair;
            // The repair request carries the refused text and the reasons in its context, so the
            // model is told what to change. Id and source text stay those of the original request.
            repair.context = TranslationQualityRules::repairContext(request->context, answer.translatedText, review);
            repairs.append(repair);
            repairedSet.insert(answer.id);
        }
        if (repairs.isEmpty())
            return;
        QHash<QString, TranslationResult> repairAnswers;
        if (m_translator) {
            for (const TranslationResult &answer : m_translator->translateBatch(repairs))
                repairAnswers.insert(answer.id, answer);
        }
        for (const TranslationRequest &repair : std::as_const(repairs)) {
            // The translator may leave a repair unanswered. Id and source text are set here, so
            // even a default result is written to the right unit.
            TranslationResult answer = repairAnswers.value(repair.id);
            answer.id = repair.id;
            answer.sourceText = repair.text;
            if (answer.success) {
                const TranslationQualityReview review = TranslationQualityRules::review(
                    repair.text, answer.translatedText, repair.sourceLanguage, repair.targetLanguage);
                answer.translatedText = review.text;
                if (review.hasBlockingIssue()) {
                    // A repair that still blocks becomes a failure and replaces the first answer.
                    // The later passes then treat the unit as untranslated instead of taking
                    // refused text for a translation.
                    answer.success = false;
                    answer.errorMessage =
                        QStringLiteral("Translation quality repair failed: %1").arg(joinedReasons(review));
                }
            }
            writeBack(&m_unitResults, answer);
        }
        diagnostic(kWarning, QStringLiteral("Universal quality rules rejected %1 deduplicated unit(s); "
                                            "retried only those units in one bounded repair batch")
                                 .arg(repairs.size()));
        m_writeBackSet.unite(repairedSet);
        m_refusedUnits.unite(repairedSet);
        // The repaired texts may have lost placeholders that the first answers still had. That
        // shows only in fresh entity results, which the candidate search below reads.
        refinalize();

        const QList<TranslationRequest> candidates =
            collectProtectionRecoveryCandidates(m_plan, m_unitResults, m_stageResults);
        for (const TranslationRequest &candidate : std::as_const(candidates))
            m_refusedUnits.insert(candidate.id);
        // Both recovery passes draw on the same round counter. The second one runs only if the
        // first left a round.
        if (!candidates.isEmpty() && m_recoveryRounds > 0) {
            for (const TranslationRequest &candidate : std::as_const(candidates)) {
                m_beforeRecovery.insert(candidate.id, preReview.value(candidate.id).translatedText);
                m_writeBackSet.insert(candidate.id);
            }
            mergeRecovery(recoverProtectedSegments(m_translator, candidates, &m_recoveryRounds));
        } else if (!candidates.isEmpty()) {
            // No round is left, so a unit whose repair broke its placeholders goes back to its
            // answer from before the quality pass, if that was a success. The semantic repair and
            // the final gate still judge it.
            for (const TranslationRequest &candidate : std::as_const(candidates)) {
                const auto snapshot = preReview.constFind(candidate.id);
                if (snapshot != preReview.cend() && snapshot->success)
                    writeBack(&m_unitResults, *snapshot);
            }
        }
        refinalize();
    }

    // The review pairs of the current answers, made in one batch; an answer
    // the repair changes is reviewed on its own.
    QHash<QString, CadSemanticReviewText> currentReviewPairs(const IProtectionUnit *protection) const
    {
        // The key has the same form as in reviewOf: unit id, separator, translated text. An answer
        // the resolver has changed therefore misses and is never judged by an old pair. Answers
        // without a known request are left out.
        QHash<QString, CadSemanticReviewText> reviewPairs;
        QList<std::pair<TranslationRequest, TranslationResult>> units;
        for (const TranslationResult &answer : std::as_const(m_unitResults)) {
            const auto request = m_requestsById.constFind(answer.id);
            if (request != m_requestsById.cend())
                units.append({*request, answer});
        }
        const QList<CadSemanticReviewText> pairs = semanticReviewTexts(m_plan, protection, units);
        for (qsizetype i = 0; i < units.size(); ++i)
            reviewPairs.insert(units.at(i).first.id + QChar(0x1F) + units.at(i).second.translatedText, pairs.at(i));
        return reviewPairs;
    }

    // The bounded semantic repair, then the retained protection parents and
    // the units the model never answered joined to its verdict.
    void repairSemantics()
    {
        QList<TranslationRequest> resolverRequests;
        for (const TranslationRequest &request : std::as_const(m_plan.requests)) {
            // A parent whose recovery ended with a stop code is not offered to the resolver. Other
            // retained parents are, and may still be repaired or accepted.
            const bool excluded =
                m_retainedParents.contains(request.id) && isRecoveryStopCode(m_protectionCodes.value(request.id));
            if (!excluded)
                resolverRequests.append(request);
        }
        const IProtectionUnit *protection = m_task.m_services.protectionUnit.get();
        const QHash<QString, CadSemanticReviewText> reviewPairs = currentReviewPairs(protection);
        const TranslationPlan &plan = m_plan;
        // Captures local variables by reference, so it is valid only while resolve runs. Prepared
        // pairs serve the answers that haven't changed; a failed or changed answer gets its pair
        // made on the spot.
        const CadSemanticReviewCallback reviewCallback = [&plan, protection, &reviewPairs](
                                                             const TranslationRequest &request,
                                                             const TranslationResult &answer) {
            const auto found = answer.success ? reviewPairs.constFind(request.id + QChar(0x1F) + answer.translatedText)
                                              : reviewPairs.cend();
            if (found != reviewPairs.cend())
                return *found;
            return semanticReviewText(plan, protection, request, answer);
        };
        const IndustryDetectionResult &industry = m_task.m_industry;
        m_resolution = CadUnresolvedResolver::resolve(m_translator, m_task.m_services.cadDictionary.get(),
                                                      resolverRequests, &m_unitResults, industry.code,
                                                      industry.applied, m_mappedEntityCounts, reviewCallback);
        // Runs before the counts and sets of m_resolution are reported or used, since it adds the
        // parents the resolver was never asked about.
        keepRetainedParents();
        m_task.m_semanticRepairPrioritizedCount = m_resolution.prioritizedCount;
        m_task.m_semanticRepairRepairedCount = m_resolution.repairedCount;
        m_task.m_semanticRepairAcceptedWithNoteCount = int(m_resolution.acceptedWithNote.size());
        m_writeBackSet.unite(m_resolution.repaired);
        // Has to follow keepRetainedParents, because it takes units out of the retained sets
        // filled there. The diagnostics come last and so count the final state.
        restoreUnansweredFailures();
        tellSemanticRepair();
    }

    // The protection parents the semantic repair neither repaired nor
    // accepted stay retained with the recovery's code and message.
    void keepRetainedParents()
    {
        // What remains after both subtractions is the set the final gate skips and the refused
        // entities include. With parents A, B and C, A repaired and B accepted with a note, only C
        // stays.
        m_stillRetained = m_retainedParents;
        m_stillRetained.subtract(m_resolution.repaired);
        m_stillRetained.subtract(m_resolution.acceptedWithNote);
        for (const QString &id : std::as_const(m_stillRetained)) {
            m_resolution.retained.insert(id);
            // Replaces what the resolver may have noted as the first translation. It saw the text
            // after recovery, which already contained source fragments.
            m_resolution.initialTranslations.insert(id, m_beforeRecovery.value(id));
            const QString code = m_protectionCodes.value(id);
            m_resolution.codes.insert(id, code.isEmpty() ? QStringLiteral("CAD_PROTECTION_SEGMENT_PARTIAL") : code);
            m_resolution.messages.insert(id, m_protectionMessages.value(id));
            m_resolution.details.insert(id, m_protectionMessages.value(id));
            // The resolver's own mark is overruled in both directions, so that it agrees with the
            // code and message set above.
            if (m_protectionLost.contains(id))
                m_resolution.protectionLost.insert(id);
            else
                m_resolution.protectionLost.remove(id);
        }
        if (!m_retainedParents.isEmpty())
            diagnostic(kInfo, QStringLiteral("Terminal protection semantic recovery: %1 candidate unit(s), %2 "
                                             "recovered or accepted, %3 retained")
                                  .arg(m_retainedParents.size())
                                  .arg(m_retainedParents.size() - m_stillRetained.size())
                                  .arg(m_stillRetained.size()));
    }

    // A unit the model never answered (connection, HTTP or reply failure)
    // and the repair pass could not translate either stays a failure, held
    // against the task's failure limit: a copy of its source is no answer.
    void restoreUnansweredFailures()
    {
        for (auto it = m_initialFailures.cbegin(); it != m_initialFailures.cend(); ++it) {
            const TranslationResult now = unitResultById(it.key());
            // Success alone is not enough: a unit kept in its source language is also marked
            // successful and is told apart by its error code.
            if (now.success && now.errorCode != QLatin1String("CAD_RETAINED_SOURCE"))
                continue;
            writeBack(&m_unitResults, it.value());
            // Without these removals the unit would count both as a failure and as retained, and
            // would get a record for review although there is nothing to review.
            m_resolution.retained.remove(it.key());
            m_stillRetained.remove(it.key());
        }
    }

    void tellSemanticRepair()
    {
        if (!m_initialFailures.isEmpty()) {
            int listed = 0;
            for (auto it = m_initialFailures.cbegin();
                 it != m_initialFailures.cend() && listed < kDetailedFailureLines; ++it, ++listed) {
                // Success means a real translation here, because restoreUnansweredFailures has
                // already turned copies of the source back into failures.
                const bool recovered = unitResultById(it.key()).success;
                diagnostic(recovered ? kInfo : kWarning,
                           QStringLiteral("AI unit %1 recovery=%2, initial_failure=%3, mapped_entities=%4")
                               .arg(unitDigest(m_task.m_taskId, it.key()),
                                    recovered ? QStringLiteral("recovered") : QStringLiteral("retained"),
                                    failureClass(it->errorCode))
                               .arg(mappedCount(it.key())));
            }
        }
        diagnostic(kInfo, QStringLiteral("CAD semantic repair: %1 prioritized unit(s), %2 API attempt(s), %3 "
                                         "repaired, %4 retained for review (%5 ms).")
                              .arg(m_resolution.prioritizedCount)
                              .arg(m_resolution.attemptCount)
                              .arg(m_resolution.repairedCount)
                              .arg(m_resolution.retained.size())
                              .arg(m_repairTimer.elapsed() + m_resolution.elapsedMs));
    }

    // Last check of each successful answer, needed because the recovery and repair passes may have
    // changed texts since the quality gate. Units still retained are exempt, as they hold source
    // text on purpose. A blocking issue turns the answer into a failure, with no further repair.
    void applyFinalGate()
    {
        for (TranslationResult &answer : m_unitResults) {
            const auto request = m_requestsById.constFind(answer.id);
            if (!answer.success || request == m_requestsById.cend() || m_stillRetained.contains(answer.id))
                continue;
            const TranslationQualityReview review = reviewOf(*request, answer.translatedText);
            answer.translatedText = review.text;
            if (review.hasBlockingIssue()) {
                answer.success = false;
                answer.errorMessage =
                    QStringLiteral("Translation failed universal quality validation: %1").arg(joinedReasons(review));
                m_refusedUnits.insert(answer.id);
            }
        }
        // After this the entity results no longer change, which the pointers in m_stageById depend
        // on.
        refinalize();
    }

    // The entities of refused units that ended untranslated.
    void collectRefusedEntities()
    {
        QSet<QString> &rejected = m_task.m_rejectedEntityIds;
        rejected.clear();
        // Being refused once isn't enough: a unit repaired later is passed over. What counts is
        // how it ended, as a failure, as a copy of its source or as a retained parent.
        for (const QString &id : std::as_const(m_refusedUnits)) {
            const TranslationResult now = unitResultById(id);
            const bool untranslated = !now.success || now.errorCode == QLatin1String("CAD_RETAINED_SOURCE")
                || m_stillRetained.contains(id);
            if (!untranslated)
                continue;
            for (const TranslationPlanMapping &mapping : m_plan.units.value(id).mappings) {
                for (const qsizetype index : mapping.entityIndexes) {
                    // One refused unit adds all entities of all its mappings. Indexes outside the
                    // plan's entity list are ignored.
                    if (index >= 0 && index < m_plan.entities.size())
                        rejected.insert(m_plan.entities.at(index).id);
                }
            }
        }
    }

    // Records of the retained units, one per entity.
    void recordRetainedUnits()
    {
        QList<UnresolvedTranslationRecord> &records = m_task.m_unresolvedRecords;
        records.clear();
        // Filled before the early return below, because writeBackToCache needs the index even when
        // no unit was retained.
        m_stageById.clear();
        for (const TranslationResult &result : std::as_const(m_stageResults))
            m_stageById.insert(result.id, &result);
        if (m_resolution.retained.isEmpty())
            return;
        QSet<QString> recordedEntities;
        for (const TranslationRequest &request : std::as_const(m_plan.requests)) {
            if (!m_resolution.retained.contains(request.id))
                continue;
            const TranslationPlanUnit unit = m_plan.units.value(request.id);
            for (const TranslationPlanMapping &mapping : unit.mappings) {
                for (const qsizetype index : mapping.entityIndexes) {
                    if (index < 0 || index >= m_plan.entities.size())
                        continue;
                    const TextEntity &entity = m_plan.entities.at(index);
                    // An entity that belongs to several retained units gets one record, from the
                    // first of them in plan order.
                    if (recordedEntities.contains(entity.id))
                        continue;
                    recordedEntities.insert(entity.id);
                    records.append(retainedRecord(request, entity));
                }
            }
        }
    }

    UnresolvedTranslationRecord retainedRecord(const TranslationRequest &request, const TextEntity &entity) const
    {
        UnresolvedTranslationRecord record;
        record.inputFile = m_task.m_config.inputPath;
        record.outputFile = m_task.m_config.outputPath;
        record.handle = entity.id;
        record.layer = entity.layer;
        record.blockName = propertyText(entity, "blockName");
        record.attributeTag = propertyText(entity, "attributeTag");
        // The text from before processing is preferred when the entity carries it, so the record
        // shows what the drawing contained. semanticReviewTexts chooses its source in the same
        // way.
        const QVariant unprocessed = entity.properties.value(QStringLiteral("unprocessedText"));
        record.sourceText = unprocessed.isValid() ? unprocessed.toString() : entity.text;
        record.industryCode = m_task.m_industry.code;
        record.firstResult = m_resolution.initialTranslations.value(request.id);
        // Entity results are found by entity id, not unit id. An entity without one gets an empty
        // final text and is recorded as keeping its original.
        const TranslationResult *stage = m_stageById.value(entity.id);
        record.finalText = stage ? stage->translatedText : QString();
        const QString code = m_resolution.codes.value(request.id);
        // The message is preferred when the unit has an entry, even an empty one; the details are
        // used only without such an entry.
        const QString detail = m_resolution.messages.contains(request.id) ? m_resolution.messages.value(request.id)
                                                                          : m_resolution.details.value(request.id);
        const QString budgetReason = budgetRetentionReason(code);
        const bool budgetStop = !budgetReason.isEmpty();
        // A budget stop is the reason also of a unit kept for review with a
        // first translation.
        if (budgetStop)
            record.reasonKind = UnresolvedReasonKind::AiBudgetStop;
        else if (m_resolution.protectionLost.contains(request.id))
            record.reasonKind = UnresolvedReasonKind::ProtectionLost;
        // A final text that is present and differs from the source is a translation worth
        // reviewing. Source "PUMP" with final text "pump " counts as the same, since case and
        // outer spaces are ignored, and is recorded as a kept original.
        const bool reviewWanted =
            !record.finalText.trimmed().isEmpty() && !sameSimplified(record.finalText, record.sourceText);
        if (reviewWanted) {
            record.detail = QStringLiteral("cad_semantic_translation_review: %1").arg(detail);
            record.retentionReason = QStringLiteral("translation_review");
        } else {
            record.detail = QStringLiteral("cad_semantic_quality_retained_original: %1").arg(detail);
            // The budget is named as the retention reason only where the original was kept. A
            // record for review keeps "translation_review" and shows a budget stop through its
            // reason kind.
            if (budgetStop)
                record.retentionReason = budgetReason;
        }
        return record;
    }

    // Good answers to the main cache, recovery records dropped.
    void writeBackToCache()
    {
        if (!m_cache)
            return;
        QHash<QString, TranslationResult> unitById;
        for (const TranslationResult &result : std::as_const(m_unitResults)) {
            // Keeps the first result for an id, which is the one unitResultById would find too.
            if (!unitById.contains(result.id))
                unitById.insert(result.id, result);
        }
        // One transaction for the whole drawing: a commit per unit costs a
        // disk sync each, ~9 s for 300 units (bench_cad_translate_drawing).
        TranslationCacheBatch batch;
        for (const TranslationRequest &request : std::as_const(m_plan.requests)) {
            const QString key = m_cacheKeys.value(request.id);
            const TranslationResult answer = unitById.value(request.id);
            // Stays true for a unit without entities. Otherwise one missing or failed entity
            // result is enough to clear it, since an answer that can't be applied to all its
            // places should not be served from the cache again.
            bool allEntitiesGood = true;
            const TranslationPlanUnit unit = m_plan.units.value(request.id);
            for (const TranslationPlanMapping &mapping : unit.mappings) {
                for (const qsizetype index : mapping.entityIndexes) {
                    const TranslationResult *stage = index >= 0 && index < m_plan.entities.size()
                        ? m_stageById.value(m_plan.entities.at(index).id)
                        : nullptr;
                    allEntitiesGood = allEntitiesGood && stage && stage->success;
                }
            }
            const TranslationQualityReview review = reviewOf(request, answer.translatedText);
            // Retained units are never stored, not even with a usable text, so the next run tries
            // them again.
            if (m_resolution.retained.contains(request.id)) {
                batch.remove(key);
            } else if (allEntitiesGood) {
                // An answer served from the main cache and unchanged since is not in the
                // write-back set. It meets neither branch, so its stored record is left as it is.
                if (answer.success && !review.hasBlockingIssue() && m_writeBackSet.contains(request.id))
                    batch.store(key, answer);
                else if (review.hasBlockingIssue())
                    batch.remove(key);
            } else {
                batch.remove(key);
            }
            // Done for each unit whatever its outcome. The recovery records serve only an
            // interrupted run, and this one has reached its end.
            batch.removeRecovery(key);
        }
        m_cache->storeBatch(batch);
    }

    Coordinator &m_task;
    const QList<TextEntity> &m_entities;
    const QList<CadAxisSegment> &m_axisSegments;
    const QString m_budgetKey;
    ITranslator *const m_translator;
    TranslationCache *const m_cache;
    const TranslationPlanner m_planner;
    QElapsedTimer m_stageTimer;
    QElapsedTimer m_repairTimer; // from the quality gate to the end of the semantic repair

    TranslationPlan m_plan;
    QHash<QString, int> m_mappedEntityCounts; // entities per unit, at least 1
    // Computed once per unit and used for the lookup, the recovery records and the write-back, so
    // all three address the same record.
    QHash<QString, QString> m_cacheKeys;
    // The initial requests, unchanged by repairs. The gates review against their source text and
    // languages, and repair requests are copied from them.
    QHash<QString, TranslationRequest> m_requestsById;
    QList<TranslationRequest> m_pending; // units no stored answer served
    int m_planned = 0;
    int m_cached = 0;
    // Units whose answer goes to the main cache once it passes the gates.
    QSet<QString> m_writeBackSet;

    QList<TranslationResult> m_unitResults; // one per unit: stored answers, then the network's
    QList<TranslationResult> m_stageResults; // one per entity, from the last refinalize
    QList<TranslationResult> m_finalizedUnits; // the unit results m_stageResults was made of
    QHash<QString, const TranslationResult *> m_stageById; // into m_stageResults, once it no longer changes

    // The network pass's failures.
    QHash<QString, TranslationResult> m_initialFailures; // the network pass's failed answers by unit id

    // Protection recovery.
    int m_recoveryRounds = 2;
    // Units that protection recovery left with source fragments. Fixed once the recovery passes
    // are done; m_stillRetained is what the semantic repair leaves of it.
    QSet<QString> m_retainedParents;
    QHash<QString, QString> m_protectionCodes;
    QHash<QString, QString> m_protectionMessages;
    QSet<QString> m_protectionLost; // beside the message each parent keeps
    // Translated text of each recovery candidate from before its recovery, for the first result in
    // its record.
    QHash<QString, QString> m_beforeRecovery;

    // Units whose answer a check refused (broken placeholders, a blocking
    // quality issue): held against the failure limit when they end without
    // a translation, whatever stopped their repair.
    QSet<QString> m_refusedUnits;
    // Reviews by unit id and translated text. Entries never go stale, because a changed text has
    // another key.
    QHash<QString, TranslationQualityReview> m_reviews;
    // Verdict of the semantic repair, then adjusted by keepRetainedParents and
    // restoreUnansweredFailures. The records and the cache write-back read it after that.
    CadUnresolvedResolution m_resolution;
    QSet<QString> m_stillRetained;
};

QList<TranslationResult> Coordinator::stepTranslate(const QList<TextEntity> &entities,
                                                    const QList<CadAxisSegment> &axisSegments)
{
    // The stage lives only for this statement, so the references it holds to the arguments stay
    // valid throughout the run. The results are returned by value and don't depend on it.
    return TranslateStage(*this, entities, axisSegments).run();
}
