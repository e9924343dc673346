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

bool sameResults(const QList<TranslationResult> &a, const QList<TranslationResult> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const TranslationResult &x, const TranslationResult &y) {
        return x.id == y.id && x.success == y.success && x.translatedText == y.translatedText
            && x.confidence == y.confidence && x.errorCode == y.errorCode && x.errorMessage == y.errorMessage
            && x.sourceText == y.sourceText;
    });
}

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
    RecoveryCheckpointWriter(std::shared_ptr<TranslationCache> cache, std::shared_ptr<ITranslator> translator,
                             QString budgetKey)
        : m_cache(std::move(cache))
        , m_translator(std::move(translator))
        , m_budgetKey(std::move(budgetKey))
    {
        m_pool.setMaxThreadCount(1);
    }

    ~RecoveryCheckpointWriter() { finish(); }

    // Any thread.
    void add(const QList<QPair<QString, TranslationResult>> &pairs)
    {
        std::lock_guard locker(m_mutex);
        m_queue.append(pairs);
        ++m_batches;
        if (m_draining)
            return;
        m_draining = true;
        m_pool.start([this] { drain(); });
    }

    // Returns once everything added so far is stored. The pool's own wait is
    // invisible to ThreadSanitizer; taking the mutex after it is not.
    void finish()
    {
        m_pool.waitForDone();
        std::lock_guard locker(m_mutex);
    }

private:
    void drain()
    {
        for (;;) {
            QList<QPair<QString, TranslationResult>> pairs;
            {
                std::lock_guard locker(m_mutex);
                if (m_batches == 0) {
                    m_draining = false;
                    return;
                }
                pairs.swap(m_queue);
                m_batches = 0;
            }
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

} // namespace

QString failureClass(const QString &errorCode)
{
    if (errorCode == QLatin1String("AI_RETRY_BUDGET_EXCEEDED") || errorCode == QLatin1String("AI_BUDGET_POLICY_INVALID"))
        return QStringLiteral("budget");
    if (errorCode.startsWith(QLatin1String("CREDENTIAL_")))
        return QStringLiteral("credential");
    static const std::pair<const char *, const char *> words[] = {
        {"BATCH", "batch_item_mapping"}, {"NETWORK", "network"}, {"UPSTREAM", "upstream"}, {"RATE", "rate_limit"}};
    for (const auto &[word, name] : words) {
        if (errorCode.contains(QLatin1String(word), Qt::CaseInsensitive))
            return QLatin1String(name);
    }
    return QStringLiteral("translation_failure");
}

QString unitDigest(const QString &taskId, const QString &unitId)
{
    const QByteArray digest =
        QCryptographicHash::hash((taskId + QLatin1Char('|') + unitId).toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(10));
}

QList<CadSemanticReviewText> semanticReviewTexts(const TranslationPlan &plan, const IProtectionUnit *protection,
                                                 const QList<std::pair<TranslationRequest, TranslationResult>> &units)
{
    QList<CadSemanticReviewText> pairs;
    pairs.reserve(units.size());
    QList<RestoreInput> restores;
    QList<qsizetype> restoredPairs;
    for (const auto &[request, answer] : units) {
        pairs.append({request.text, answer.translatedText});
        const auto unit = plan.units.constFind(request.id);
        if (unit == plan.units.cend() || unit->mappings.isEmpty() || unit->mappings.first().entityIndexes.isEmpty())
            continue;
        const TranslationPlanMapping &mapping = unit->mappings.first();
        const qsizetype index = mapping.entityIndexes.first();
        if (index < 0 || index >= plan.entities.size())
            continue;
        const TextEntity &entity = plan.entities.at(index);
        const QVariant unprocessed = entity.properties.value(QStringLiteral("unprocessedText"));
        pairs.last().sourceText = unprocessed.isValid() ? unprocessed.toString() : entity.text;
        if (!protection || !answer.success)
            continue;
        const GlossaryRestoreResult glossary =
            GlossaryMatcher::restore(answer.translatedText, mapping.glossaryReplacements);
        if (!glossary.ok)
            continue;
        restores.append(RestoreInput{request.id, glossary.text, mapping.protectionContext});
        restoredPairs.append(pairs.size() - 1);
    }
    // One call for all units: the protection unit spreads a batch over its
    // threads, and a call per unit costs a hand-off each.
    if (!restores.isEmpty()) {
        const QList<RestoreOutput> restored = protection->restoreBatch(restores);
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
    return semanticReviewTexts(plan, protection, {{request, answer}}).first();
}

QList<bool> acceptStoredResults(const TranslationPlan &plan, const IProtectionUnit *protection,
                                const QList<TranslationRequest> &requests, QList<TranslationResult> *answers)
{
    QList<bool> accepted(requests.size(), false);
    QList<std::pair<TranslationRequest, TranslationResult>> reviewed;
    QList<qsizetype> reviewedIndexes;
    for (qsizetype i = 0; i < requests.size() && i < answers->size(); ++i) {
        TranslationResult &answer = (*answers)[i];
        const TranslationRequest &request = requests.at(i);
        if (!answer.success)
            continue;
        const TranslationQualityReview review = TranslationQualityRules::review(
            request.text, answer.translatedText, request.sourceLanguage, request.targetLanguage);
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

QList<TranslationResult> Coordinator::stepTranslate(const QList<TextEntity> &entities,
                                                    const QList<CadAxisSegment> &axisSegments)
{
    QElapsedTimer stageTimer;
    stageTimer.start();
    const auto info = QStringLiteral("INFO");
    const auto warning = QStringLiteral("WARNING");
    const auto errorLevel = QStringLiteral("ERROR");
    const QString budgetKey = m_config.aiBudgetContext.budgetKey;
    ITranslator *translator = m_services.translator.get();
    TranslationCache *cache = m_services.translationCache.get();
    // A damaged cache file replaced at its opening is told once, by the
    // first run that uses the cache.
    if (const QString notice = cache ? cache->takeRecoveryNotice() : QString(); !notice.isEmpty()) {
        Q_EMIT logMessage(warning, QStringLiteral("翻译缓存文件已损坏，已移到一旁并新建空缓存：%1").arg(notice));
        Q_EMIT diagnosticMessage(warning, notice);
    }

    // 1. Industry.
    QList<QString> detectionTexts;
    for (const TextEntity &entity : entities) {
        if (entity.text.trimmed().isEmpty())
            continue;
        if (MTextPlainTextProjection::requiresPlainTextRewrite(entity))
            detectionTexts.append(
                MTextPlainTextProjection::visibleText(entity.text).replace(QLatin1Char('\n'), QLatin1Char(' ')));
        else
            detectionTexts.append(entity.text);
    }
    Q_EMIT progressChanged(27, QStringLiteral("Analyzing drawing industry"));
    Q_EMIT logMessage(info, QStringLiteral("正在识别图纸文字和专业术语"));
    m_industry = IndustryDetector::detect(translator, cache, detectionTexts, QStringLiteral("cad_drawing"),
                                          m_config.sourceLang, budgetKey);
    const QString confidence = QString::number(m_industry.confidence * 100.0, 'f', 2);
    if (m_industry.applied)
        Q_EMIT diagnosticMessage(info, QStringLiteral("Industry terminology enabled: %1 (%2% confidence; %3 verified "
                                                      "evidence items)")
                                           .arg(m_industry.name, confidence)
                                           .arg(m_industry.evidence.size()));
    else
        Q_EMIT diagnosticMessage(
            info, QStringLiteral("Industry terminology not applied; using general translation (%1, confidence %2%)")
                      .arg(m_industry.reason, confidence));

    // 2. Plan.
    const TranslationPlanner planner(m_services.protectionUnit, m_services.cadDictionary);
    TranslationPlan plan = planner.createPlan(entities, m_config.sourceLang, m_config.targetLang, m_industry.code,
                                              m_industry.applied, m_config.glossary, m_config.cadWriteMode,
                                              axisSegments);
    if (!plan.ok)
        throw std::runtime_error(plan.error.toUtf8().toStdString());
    IndustryDetector::applyToRequests(&plan.requests, m_industry);
    for (TranslationRequest &request : plan.requests) {
        request.budgetKey = budgetKey;
        request.kind = AiRequestKind::Initial;
    }
    Q_EMIT diagnosticMessage(
        info, QStringLiteral("Translation plan: %1 entities -> %2 unique texts -> %3 API units; %4 fully protected, %5 "
                             "already in target language, %6 bilingual target selections, %7 exact dictionary hit(s), "
                             "%8 fuzzy hint unit(s), %9 context variants, %10 fragment context group(s)")
                  .arg(plan.entityCount)
                  .arg(plan.uniqueTextCount)
                  .arg(plan.apiUnitCount)
                  .arg(plan.fullyProtectedCount)
                  .arg(plan.alreadyTargetCount)
                  .arg(plan.bilingualSelectionCount)
                  .arg(plan.exactDictionaryHitCount)
                  .arg(plan.fuzzyHintUnitCount)
                  .arg(plan.contextVariantCount)
                  .arg(plan.fragmentGroupCount));
    Q_EMIT logMessage(info, QStringLiteral("正在翻译图纸文字"));
    Q_EMIT progressChanged(30, QStringLiteral("Planning translation"));

    QHash<QString, int> mappedEntityCounts;
    for (auto it = plan.units.cbegin(); it != plan.units.cend(); ++it) {
        int count = 0;
        for (const TranslationPlanMapping &mapping : it->mappings)
            count += int(mapping.entityIndexes.size());
        mappedEntityCounts.insert(it.key(), std::max(1, count));
    }
    const auto mappedCount = [&](const QString &id) { return mappedEntityCounts.value(id, 1); };

    // 3. Stored answers.
    const QString identity = translator ? translator->cacheIdentity() : QString();
    const QString fingerprint = QStringList{
        m_services.protectionUnit ? m_services.protectionUnit->fingerprint() : QString(),
        m_services.cadDictionary ? m_services.cadDictionary->fingerprint() : QString(),
        TranslationQualityRules::semanticFingerprint(),
        CadMissedTranslationDetector::semanticFingerprint(),
        CadBilingualTextResolver::semanticFingerprint(),
        MTextPlainTextProjection::semanticFingerprint(),
        m_config.glossary.fingerprint,
    }.join(QLatin1Char('|'));

    QList<TranslationResult> unitResults;
    QHash<QString, QString> cacheKeys;
    QHash<QString, TranslationRequest> requestsById;
    QSet<QString> writeBackSet;
    QList<TranslationRequest> pending;
    // Stored answers are looked up first and checked together: the review
    // pairs of all of them take one protection batch.
    enum class Store { None, Cache, Recovery };
    QList<Store> stores;
    QList<TranslationRequest> storedRequests;
    QList<TranslationResult> storedAnswers;
    for (const TranslationRequest &request : std::as_const(plan.requests)) {
        const QString key = cache ? cache->makeKey(request, identity, fingerprint) : QString();
        cacheKeys.insert(request.id, key);
        requestsById.insert(request.id, request);
        TranslationResult stored;
        Store store = Store::None;
        if (cache && cache->lookup(key, &stored))
            store = Store::Cache;
        else if (cache && cache->lookupRecovery(key, &stored))
            store = Store::Recovery;
        stores.append(store);
        if (store != Store::None) {
            stored.id = request.id;
            stored.sourceText = request.text;
            storedRequests.append(request);
            storedAnswers.append(stored);
        }
    }
    const QList<bool> accepted =
        acceptStoredResults(plan, m_services.protectionUnit.get(), storedRequests, &storedAnswers);
    qsizetype storedIndex = 0;
    for (qsizetype i = 0; i < plan.requests.size(); ++i) {
        const TranslationRequest &request = plan.requests.at(i);
        bool served = false;
        if (stores.at(i) != Store::None) {
            const qsizetype j = storedIndex++;
            const QString key = cacheKeys.value(request.id);
            if (accepted.at(j)) {
                unitResults.append(storedAnswers.at(j));
                served = true;
                // An answer from the recovery records still has to reach the main cache.
                if (stores.at(i) == Store::Recovery)
                    writeBackSet.insert(request.id);
            } else if (stores.at(i) == Store::Cache) {
                cache->remove(key);
            } else {
                cache->removeRecovery(key);
            }
        }
        if (!served) {
            pending.append(request);
            writeBackSet.insert(request.id);
        }
    }
    const int planned = int(plan.requests.size());
    const int cached = planned - int(pending.size());
    if (cached > 0)
        Q_EMIT diagnosticMessage(info, QStringLiteral("Translation cache: %1 hit(s), %2 API unit(s) remaining")
                                           .arg(cached)
                                           .arg(pending.size()));

    // 4. Network pass.
    QHash<QString, QString> failedUnits;
    QHash<QString, TranslationResult> initialFailures;
    QStringList failedOrder;
    if (!pending.isEmpty()) {
        Q_EMIT diagnosticMessage(info, QStringLiteral("Network plan: %1 uncached API unit(s) in %2 JSON batch(es), "
                                                      "processed with bounded parallelism")
                                           .arg(pending.size())
                                           .arg(translator ? translator->plannedBatchCount(pending) : 0));
        QList<TranslationResult> answers;
        if (translator) {
            const auto progress = [this, cached, planned](int done, int) {
                int percent = 75;
                if (planned > 0) {
                    const double x = 45.0 * double(done + cached) / double(planned);
                    const int d = int(std::lround(x));
                    percent = d > 45 ? 75 : d <= 0 ? 30 : 30 + d;
                }
                Q_EMIT progressChanged(percent, QStringLiteral("Translating %1/%2 unique units")
                                                    .arg(done + cached)
                                                    .arg(planned));
            };
            ITranslator::BatchDoneCallback checkpoint;
            std::shared_ptr<RecoveryCheckpointWriter> recoveryWriter;
            if (m_services.translationCache) {
                recoveryWriter = std::make_shared<RecoveryCheckpointWriter>(
                    m_services.translationCache, m_services.translator, budgetKey);
                checkpoint = [recoveryWriter, keys = cacheKeys,
                              requests = requestsById](const QList<TranslationResult> &batch) {
                    QList<QPair<QString, TranslationResult>> pairs;
                    for (TranslationResult answer : batch) {
                        if (!answer.success || answer.translatedText.isEmpty())
                            continue;
                        if (answer.sourceText.isEmpty())
                            answer.sourceText = requests.value(answer.id).text;
                        pairs.append({keys.value(answer.id), answer});
                    }
                    recoveryWriter->add(pairs);
                };
            }
            answers = translator->translateBatchWithCheckpoint(pending, m_config.concurrency, progress, checkpoint);
            if (recoveryWriter)
                recoveryWriter->finish();
        } else {
            for (const TranslationRequest &request : std::as_const(pending)) {
                TranslationResult missing;
                missing.id = request.id;
                missing.sourceText = request.text;
                missing.errorCode = QStringLiteral("CONFIG_NO_TRANSLATOR");
                missing.errorMessage = QStringLiteral("No translator is configured for this task.");
                answers.append(missing);
            }
        }
        const int valid = int(std::count_if(answers.begin(), answers.end(),
                                             [](const TranslationResult &answer) { return answer.success; }));
        Q_EMIT diagnosticMessage(valid == answers.size() ? info : errorLevel,
                                 QStringLiteral("Network results: %1/%2 API unit(s) valid").arg(valid).arg(answers.size()));
        for (const TranslationResult &answer : std::as_const(answers)) {
            if (answer.success)
                continue;
            failedUnits.insert(answer.id, answer.errorCode);
            initialFailures.insert(answer.id, answer);
            failedOrder.append(answer.id);
            if (failedOrder.size() <= kDetailedFailureLines)
                Q_EMIT diagnosticMessage(warning, QStringLiteral("AI unit %1 initial_failure=%2, mapped_entities=%3")
                                                      .arg(unitDigest(m_taskId, answer.id),
                                                           failureClass(answer.errorCode))
                                                      .arg(mappedCount(answer.id)));
        }
        if (failedOrder.size() > kDetailedFailureLines)
            Q_EMIT diagnosticMessage(warning,
                                     QStringLiteral("%1 additional failed AI unit(s) omitted from detailed diagnostics")
                                         .arg(failedOrder.size() - kDetailedFailureLines));
        unitResults.append(answers);
    }

    // Mapping the units back onto the entities is the costliest step after the
    // network pass (~0.2 ms per entity); it is redone only when a pass
    // changed the unit results.
    QList<TranslationResult> stageResults;
    QList<TranslationResult> finalizedUnits;
    const auto refinalize = [&] {
        if (!stageResults.isEmpty() && sameResults(unitResults, finalizedUnits))
            return;
        stageResults = planner.finalize(plan, unitResults);
        finalizedUnits = unitResults;
    };
    refinalize();

    // 5. Protection recovery, first pass.
    int recoveryRounds = 2;
    QSet<QString> retainedParents;
    QHash<QString, QString> protectionCodes;
    QHash<QString, QString> protectionMessages;
    QSet<QString> protectionLost; // beside the message each parent keeps
    QHash<QString, QString> beforeRecovery;
    const auto unitResultById = [&unitResults](const QString &id) {
        for (const TranslationResult &result : std::as_const(unitResults)) {
            if (result.id == id)
                return result;
        }
        return TranslationResult();
    };
    const auto mergeRecovery = [&](const ProtectionRecoveryOutcome &outcome) {
        for (const TranslationResult &result : outcome.results)
            writeBack(&unitResults, result);
        retainedParents.unite(outcome.retainedParents);
        for (auto it = outcome.failureCodes.cbegin(); it != outcome.failureCodes.cend(); ++it)
            protectionCodes.insert(it.key(), it.value());
        for (auto it = outcome.failureMessages.cbegin(); it != outcome.failureMessages.cend(); ++it) {
            protectionMessages.insert(it.key(), it.value());
            if (outcome.protectionLost.contains(it.key()))
                protectionLost.insert(it.key());
            else
                protectionLost.remove(it.key());
        }
    };
    // Units whose answer a check refused (broken placeholders, a blocking
    // quality issue): held against the failure limit when they end without
    // a translation, whatever stopped their repair.
    QSet<QString> refusedUnits;
    QList<TranslationRequest> candidates = collectProtectionRecoveryCandidates(plan, unitResults, stageResults);
    if (!candidates.isEmpty()) {
        for (const TranslationRequest &candidate : std::as_const(candidates)) {
            refusedUnits.insert(candidate.id);
            writeBackSet.insert(candidate.id);
            beforeRecovery.insert(candidate.id, unitResultById(candidate.id).translatedText);
        }
        Q_EMIT diagnosticMessage(warning, QStringLiteral("Protection validation failed for %1 API unit(s); pooling their "
                                                         "natural-language segments for bounded recovery")
                                              .arg(candidates.size()));
        const ProtectionRecoveryOutcome outcome = recoverProtectedSegments(translator, candidates, &recoveryRounds);
        mergeRecovery(outcome);
        refinalize();
        const qsizetype remaining = collectProtectionRecoveryCandidates(plan, unitResults, stageResults).size();
        Q_EMIT diagnosticMessage(remaining > 0 ? errorLevel : info,
                                 QStringLiteral("Protection recovery used %1 pooled batch round(s); %2 parent unit(s) "
                                                "retained source fragments and %3 unit(s) still failed strict "
                                                "placeholder validation")
                                     .arg(outcome.rounds)
                                     .arg(outcome.retainedParents.size())
                                     .arg(remaining));
    }

    // 6. Quality gate and one repair batch.
    QElapsedTimer repairTimer;
    repairTimer.start();
    QHash<QString, TranslationResult> preReview;
    for (const TranslationResult &result : std::as_const(unitResults))
        preReview.insert(result.id, result);
    // The quality gate, the final gate and the cache write-back review the
    // same answers again; the rules are pure, so a review is made once.
    QHash<QString, TranslationQualityReview> reviews;
    const auto reviewOf = [&reviews](const TranslationRequest &request, const QString &translation) {
        const QString key = request.id + QChar(0x1F) + translation;
        auto found = reviews.constFind(key);
        if (found == reviews.cend())
            found = reviews.insert(key, TranslationQualityRules::review(request.text, translation,
                                                                        request.sourceLanguage,
                                                                        request.targetLanguage));
        return *found;
    };
    QList<TranslationRequest> repairs;
    QSet<QString> repairedSet;
    for (TranslationResult &answer : unitResults) {
        const auto request = requestsById.constFind(answer.id);
        if (!answer.success || request == requestsById.cend() || retainedParents.contains(answer.id))
            continue;
        const TranslationQualityReview review = reviewOf(*request, answer.translatedText);
        answer.translatedText = review.text;
        if (!review.hasBlockingIssue())
            continue;
        TranslationRequest repair = *request;
        repair.profile = QStringLiteral("cad-quality-repair");
        repair.kind = AiRequestKind::QualityRepair;
        repair.context = TranslationQualityRules::repairContext(request->context, answer.translatedText, review);
        repairs.append(repair);
        repairedSet.insert(answer.id);
    }
    if (!repairs.isEmpty()) {
        QHash<QString, TranslationResult> repairAnswers;
        if (translator) {
            for (const TranslationResult &answer : translator->translateBatch(repairs))
                repairAnswers.insert(answer.id, answer);
        }
        for (const TranslationRequest &repair : std::as_const(repairs)) {
            TranslationResult answer = repairAnswers.value(repair.id);
            answer.id = repair.id;
            answer.sourceText = repair.text;
            if (answer.success) {
                const TranslationQualityReview review = TranslationQualityRules::review(
                    repair.text, answer.translatedText, repair.sourceLanguage, repair.targetLanguage);
                answer.translatedText = review.text;
                if (review.hasBlockingIssue()) {
                    answer.success = false;
                    answer.errorMessage = QStringLiteral("Translation quality repair failed: %1").arg(joinedReasons(review));
                }
            }
            writeBack(&unitResults, answer);
        }
        Q_EMIT diagnosticMessage(warning, QStringLiteral("Universal quality rules rejected %1 deduplicated unit(s); "
                                                         "retried only those units in one bounded repair batch")
                                              .arg(repairs.size()));
        writeBackSet.unite(repairedSet);
        refusedUnits.unite(repairedSet);
        refinalize();

        candidates = collectProtectionRecoveryCandidates(plan, unitResults, stageResults);
        for (const TranslationRequest &candidate : std::as_const(candidates))
            refusedUnits.insert(candidate.id);
        if (!candidates.isEmpty() && recoveryRounds > 0) {
            for (const TranslationRequest &candidate : std::as_const(candidates)) {
                beforeRecovery.insert(candidate.id, preReview.value(candidate.id).translatedText);
                writeBackSet.insert(candidate.id);
            }
            mergeRecovery(recoverProtectedSegments(translator, candidates, &recoveryRounds));
        } else if (!candidates.isEmpty()) {
            for (const TranslationRequest &candidate : std::as_const(candidates)) {
                const auto snapshot = preReview.constFind(candidate.id);
                if (snapshot != preReview.cend() && snapshot->success)
                    writeBack(&unitResults, *snapshot);
            }
        }
        refinalize();
    }

    // 7. Bounded semantic repair.
    QList<TranslationRequest> resolverRequests;
    for (const TranslationRequest &request : std::as_const(plan.requests)) {
        const bool excluded =
            retainedParents.contains(request.id) && isRecoveryStopCode(protectionCodes.value(request.id));
        if (!excluded)
            resolverRequests.append(request);
    }
    const IProtectionUnit *protection = m_services.protectionUnit.get();
    // The review pairs of the current answers, made in one batch; an answer
    // the repair changes is reviewed on its own.
    QHash<QString, CadSemanticReviewText> reviewPairs;
    {
        QList<std::pair<TranslationRequest, TranslationResult>> units;
        for (const TranslationResult &answer : std::as_const(unitResults)) {
            const auto request = requestsById.constFind(answer.id);
            if (request != requestsById.cend())
                units.append({*request, answer});
        }
        const QList<CadSemanticReviewText> pairs = semanticReviewTexts(plan, protection, units);
        for (qsizetype i = 0; i < units.size(); ++i)
            reviewPairs.insert(units.at(i).first.id + QChar(0x1F) + units.at(i).second.translatedText, pairs.at(i));
    }
    const CadSemanticReviewCallback reviewCallback = [&plan, protection, &reviewPairs](
                                                         const TranslationRequest &request,
                                                         const TranslationResult &answer) {
        const auto found = answer.success ? reviewPairs.constFind(request.id + QChar(0x1F) + answer.translatedText)
                                          : reviewPairs.cend();
        if (found != reviewPairs.cend())
            return *found;
        return semanticReviewText(plan, protection, request, answer);
    };
    CadUnresolvedResolution resolution =
        CadUnresolvedResolver::resolve(translator, m_services.cadDictionary.get(), resolverRequests,
                                       &unitResults, m_industry.code, m_industry.applied, mappedEntityCounts,
                                       reviewCallback);
    QSet<QString> stillRetained = retainedParents;
    stillRetained.subtract(resolution.repaired);
    stillRetained.subtract(resolution.acceptedWithNote);
    for (const QString &id : std::as_const(stillRetained)) {
        resolution.retained.insert(id);
        resolution.initialTranslations.insert(id, beforeRecovery.value(id));
        const QString code = protectionCodes.value(id);
        resolution.codes.insert(id, code.isEmpty() ? QStringLiteral("CAD_PROTECTION_SEGMENT_PARTIAL") : code);
        resolution.messages.insert(id, protectionMessages.value(id));
        resolution.details.insert(id, protectionMessages.value(id));
        if (protectionLost.contains(id))
            resolution.protectionLost.insert(id);
        else
            resolution.protectionLost.remove(id);
    }
    if (!retainedParents.isEmpty())
        Q_EMIT diagnosticMessage(info, QStringLiteral("Terminal protection semantic recovery: %1 candidate unit(s), %2 "
                                                      "recovered or accepted, %3 retained")
                                           .arg(retainedParents.size())
                                           .arg(retainedParents.size() - stillRetained.size())
                                           .arg(stillRetained.size()));
    m_semanticRepairPrioritizedCount = resolution.prioritizedCount;
    m_semanticRepairRepairedCount = resolution.repairedCount;
    m_semanticRepairAcceptedWithNoteCount = int(resolution.acceptedWithNote.size());
    writeBackSet.unite(resolution.repaired);
    // A unit the model never answered (connection, HTTP or reply failure)
    // and the repair pass could not translate either stays a failure, held
    // against the task's failure limit: a copy of its source is no answer.
    for (auto it = initialFailures.cbegin(); it != initialFailures.cend(); ++it) {
        const TranslationResult now = unitResultById(it.key());
        if (now.success && now.errorCode != QLatin1String("CAD_RETAINED_SOURCE"))
            continue;
        writeBack(&unitResults, it.value());
        resolution.retained.remove(it.key());
        stillRetained.remove(it.key());
    }
    if (!failedUnits.isEmpty()) {
        int listed = 0;
        for (auto it = failedUnits.cbegin(); it != failedUnits.cend() && listed < kDetailedFailureLines; ++it, ++listed) {
            const bool recovered = unitResultById(it.key()).success;
            Q_EMIT diagnosticMessage(recovered ? info : warning,
                                     QStringLiteral("AI unit %1 recovery=%2, initial_failure=%3, mapped_entities=%4")
                                         .arg(unitDigest(m_taskId, it.key()),
                                              recovered ? QStringLiteral("recovered") : QStringLiteral("retained"),
                                              failureClass(it.value()))
                                         .arg(mappedCount(it.key())));
        }
    }
    Q_EMIT diagnosticMessage(info, QStringLiteral("CAD semantic repair: %1 prioritized unit(s), %2 API attempt(s), %3 "
                                                  "repaired, %4 retained for review (%5 ms).")
                                       .arg(resolution.prioritizedCount)
                                       .arg(resolution.attemptCount)
                                       .arg(resolution.repairedCount)
                                       .arg(resolution.retained.size())
                                       .arg(repairTimer.elapsed() + resolution.elapsedMs));

    // 8. Final gate.
    for (TranslationResult &answer : unitResults) {
        const auto request = requestsById.constFind(answer.id);
        if (!answer.success || request == requestsById.cend() || stillRetained.contains(answer.id))
            continue;
        const TranslationQualityReview review = reviewOf(*request, answer.translatedText);
        answer.translatedText = review.text;
        if (review.hasBlockingIssue()) {
            answer.success = false;
            answer.errorMessage =
                QStringLiteral("Translation failed universal quality validation: %1").arg(joinedReasons(review));
            refusedUnits.insert(answer.id);
        }
    }
    refinalize();

    m_rejectedEntityIds.clear();
    for (const QString &id : std::as_const(refusedUnits)) {
        const TranslationResult now = unitResultById(id);
        const bool untranslated = !now.success || now.errorCode == QLatin1String("CAD_RETAINED_SOURCE")
            || stillRetained.contains(id);
        if (!untranslated)
            continue;
        for (const TranslationPlanMapping &mapping : plan.units.value(id).mappings) {
            for (const qsizetype index : mapping.entityIndexes) {
                if (index >= 0 && index < plan.entities.size())
                    m_rejectedEntityIds.insert(plan.entities.at(index).id);
            }
        }
    }

    // 9. Records of the retained units, one per entity.
    m_unresolvedRecords.clear();
    QHash<QString, const TranslationResult *> stageById;
    for (const TranslationResult &result : std::as_const(stageResults))
        stageById.insert(result.id, &result);
    if (!resolution.retained.isEmpty()) {
        QSet<QString> recordedEntities;
        for (const TranslationRequest &request : std::as_const(plan.requests)) {
            if (!resolution.retained.contains(request.id))
                continue;
            const TranslationPlanUnit unit = plan.units.value(request.id);
            for (const TranslationPlanMapping &mapping : unit.mappings) {
                for (const qsizetype index : mapping.entityIndexes) {
                    if (index < 0 || index >= plan.entities.size())
                        continue;
                    const TextEntity &entity = plan.entities.at(index);
                    if (recordedEntities.contains(entity.id))
                        continue;
                    recordedEntities.insert(entity.id);
                    UnresolvedTranslationRecord record;
                    record.inputFile = m_config.inputPath;
                    record.outputFile = m_config.outputPath;
                    record.handle = entity.id;
                    record.layer = entity.layer;
                    record.blockName = propertyText(entity, "blockName");
                    record.attributeTag = propertyText(entity, "attributeTag");
                    const QVariant unprocessed = entity.properties.value(QStringLiteral("unprocessedText"));
                    record.sourceText = unprocessed.isValid() ? unprocessed.toString() : entity.text;
                    record.industryCode = m_industry.code;
                    record.firstResult = resolution.initialTranslations.value(request.id);
                    const TranslationResult *stage = stageById.value(entity.id);
                    record.finalText = stage ? stage->translatedText : QString();
                    const QString code = resolution.codes.value(request.id);
                    const QString detail = resolution.messages.contains(request.id)
                        ? resolution.messages.value(request.id)
                        : resolution.details.value(request.id);
                    if (resolution.protectionLost.contains(request.id))
                        record.reasonKind = UnresolvedReasonKind::ProtectionLost;
                    const bool reviewWanted =
                        !record.finalText.trimmed().isEmpty() && !sameSimplified(record.finalText, record.sourceText);
                    if (reviewWanted) {
                        record.detail = QStringLiteral("cad_semantic_translation_review: %1").arg(detail);
                        record.retentionReason = QStringLiteral("translation_review");
                    } else {
                        record.detail = QStringLiteral("cad_semantic_quality_retained_original: %1").arg(detail);
                        if (code == QLatin1String("AI_RETRY_BUDGET_EXCEEDED")) {
                            record.retentionReason = QStringLiteral("budget_exhausted_retained_original");
                            record.reasonKind = UnresolvedReasonKind::AiBudgetStop;
                        } else if (code == QLatin1String("AI_BUDGET_POLICY_INVALID")) {
                            record.retentionReason = QStringLiteral("budget_policy_invalid_retained_original");
                            record.reasonKind = UnresolvedReasonKind::AiBudgetStop;
                        }
                    }
                    m_unresolvedRecords.append(record);
                }
            }
        }
    }

    // 10. Cache write-back: good answers to the main cache, recovery records dropped.
    if (cache) {
        QHash<QString, TranslationResult> unitById;
        for (const TranslationResult &result : std::as_const(unitResults)) {
            if (!unitById.contains(result.id))
                unitById.insert(result.id, result);
        }
        // One transaction for the whole drawing: a commit per unit costs a
        // disk sync each, ~9 s for 300 units (bench_cad_translate_drawing).
        TranslationCacheBatch writeBack;
        for (const TranslationRequest &request : std::as_const(plan.requests)) {
            const QString key = cacheKeys.value(request.id);
            const TranslationResult answer = unitById.value(request.id);
            bool allEntitiesGood = true;
            const TranslationPlanUnit unit = plan.units.value(request.id);
            for (const TranslationPlanMapping &mapping : unit.mappings) {
                for (const qsizetype index : mapping.entityIndexes) {
                    const TranslationResult *stage = index >= 0 && index < plan.entities.size()
                        ? stageById.value(plan.entities.at(index).id)
                        : nullptr;
                    allEntitiesGood = allEntitiesGood && stage && stage->success;
                }
            }
            const TranslationQualityReview review = reviewOf(request, answer.translatedText);
            if (resolution.retained.contains(request.id)) {
                writeBack.remove(key);
            } else if (allEntitiesGood) {
                if (answer.success && !review.hasBlockingIssue() && writeBackSet.contains(request.id))
                    writeBack.store(key, answer);
                else if (review.hasBlockingIssue())
                    writeBack.remove(key);
            } else {
                writeBack.remove(key);
            }
            writeBack.removeRecovery(key);
        }
        cache->storeBatch(writeBack);
    }

    Q_EMIT stageCompleted(QStringLiteral("translate"), stageTimer.elapsed());
    Q_EMIT progressChanged(75, QStringLiteral("Translating"));
    return stageResults;
}
