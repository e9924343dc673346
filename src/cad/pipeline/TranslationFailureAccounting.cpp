/*
 * Decides whether failed translations fail the whole task or are kept as source text with a record
 * for each. accountTranslationFailures counts in a first pass over the results and compares the
 * count with translationFailureLimit; a second pass rewrites results and builds records only when
 * the limit holds. budgetRetentionReason defines which error codes are budget refusals, both for
 * the counting and for the records. The remaining helpers count unresolved records, word the
 * notice and find an entity's source text.
 */
#include "cad/pipeline/TranslationFailureAccounting.h"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace {

// A code counts as a refusal exactly when it has a retention reason, so a code added to
// budgetRetentionReason also becomes exempt from the limit when a budget key is set.
bool isBudgetRefusal(const TranslationResult &result)
{
    return !budgetRetentionReason(result.errorCode).isEmpty();
}

} // namespace

QString budgetRetentionReason(const QString &errorCode)
{
    if (errorCode == QLatin1String("AI_RETRY_BUDGET_EXCEEDED"))
        return QStringLiteral("budget_exhausted_retained_original");
    if (errorCode == QLatin1String("AI_BUDGET_POLICY_INVALID"))
        return QStringLiteral("budget_policy_invalid_retained_original");
    return {};
}

int unresolvedTextCount(const QList<UnresolvedTranslationRecord> &records)
{
    // Several records may name one text, so handles are counted once; records with an empty handle
    // count together as one.
    QSet<QString> handles;
    for (const UnresolvedTranslationRecord &record : records)
        handles.insert(record.handle);
    return int(handles.size());
}

QString unresolvedTextsWarning(const QList<UnresolvedTranslationRecord> &records, qsizetype textCount)
{
    const int count = unresolvedTextCount(records);
    if (count == 0)
        return {};
    return QStringLiteral("%1 of %2 texts were left unresolved (kept as source text or marked for review); "
                          "see the unresolved report.")
        .arg(count)
        .arg(textCount);
}

QString entityUnprocessedText(const TextEntity &entity)
{
    // A property that is present but empty still wins over entity.text.
    const auto found = entity.properties.constFind(QStringLiteral("unprocessedText"));
    return found != entity.properties.cend() ? found.value().toString() : entity.text;
}

int translationFailureLimit(qsizetype resultCount)
{
    // Adding 49 rounds the division up: 50 results give 1, 51 give 2. The bounds then turn 0 into
    // 1 and hold 1001 results, which would give 21, at 20.
    const qsizetype perFifty = (resultCount + 49) / 50;
    return int(std::min<qsizetype>(20, std::max<qsizetype>(1, perFifty)));
}

FailureAccountingOutcome accountTranslationFailures(QList<TranslationResult> *results,
                                                    const QList<TextEntity> &entities,
                                                    const TaskConfig &config,
                                                    const QString &industryCode,
                                                    const QSet<QString> &rejected)
{
    FailureAccountingOutcome outcome;
    const qsizetype n = results->size();
    // Only texts the budget itself refused are exempt from the limit: a
    // budget stop must not hide network or answer failures of other texts.
    const bool budgetKeySet = !config.aiBudgetContext.budgetKey.isEmpty();
    // Kept apart from firstRejection so that the task's error can prefer the message of a counted
    // failure and use a rejection's only when there is none.
    QString firstError;
    QString firstRejection;
    QSet<QString> rejectedSeen;
    for (const TranslationResult &result : std::as_const(*results)) {
        // Tested before the success flag, so a result already kept as successful but carrying a
        // budget code also sets budgetStop.
        if (isBudgetRefusal(result))
            outcome.budgetStop = true;
        // An id that occurs in several results is treated as refused only at its first occurrence,
        // so one refused text is not held against the limit twice on that ground.
        const bool refused = rejected.contains(result.id) && !rejectedSeen.contains(result.id);
        if (refused)
            rejectedSeen.insert(result.id);
        if (result.success) {
            // Refused but marked successful, so failureCount misses it and rejectedCount takes it.
            // A refused result that failed is counted below instead, which keeps the two counts
            // from overlapping.
            if (refused) {
                ++outcome.rejectedCount;
                if (firstRejection.isEmpty())
                    firstRejection = result.errorMessage;
            }
            continue;
        }
        ++outcome.failureCount;
        // A refused answer whose repair the budget stopped is still refused.
        if (budgetKeySet && isBudgetRefusal(result) && !refused)
            continue;
        ++outcome.countedFailures;
        if (firstError.isEmpty())
            firstError = result.errorMessage;
    }
    outcome.countedFailures += outcome.rejectedCount;
    outcome.limit = translationFailureLimit(n);
    // Reaching the limit is still allowed. With 100 results the limit is 2: one failure and one
    // rejected text pass, while one failure and two rejected texts make 3 and fail the task.
    if (outcome.countedFailures > outcome.limit) {
        outcome.taskFails = true;
        outcome.errorMessage = QStringLiteral("%1 of %2 text translations failed. No output was written. %3")
                                   .arg(outcome.failureCount + outcome.rejectedCount)
                                   .arg(n)
                                   .arg(firstError.isEmpty() ? firstRejection : firstError);
        outcome.diagnostic = outcome.errorMessage;
        return outcome;
    }
    if (outcome.failureCount == 0)
        return outcome;

    QHash<QString, qsizetype> entityById;
    for (qsizetype i = 0; i < entities.size(); ++i)
        entityById.insert(entities.at(i).id, i); // a repeated id: the later entity wins
    TextEntity noEntity; // a result without its entity gets a record with empty fields
    noEntity.layer.clear();

    for (TranslationResult &result : *results) {
        if (result.success)
            continue;
        const auto found = entityById.constFind(result.id);
        const TextEntity &entity = found != entityById.cend() ? entities.at(found.value()) : noEntity;
        const QString source = entityUnprocessedText(entity);
        // Copied before errorMessage is overwritten below, so that the record's detail holds the
        // bare reason without the fallback prefix.
        const QString reason = result.errorMessage;

        result.sourceText = source;
        result.translatedText = source;
        result.confidence = 0.0;
        result.success = true;
        result.errorMessage = QStringLiteral("cad_api_fallback: %1").arg(reason);

        UnresolvedTranslationRecord record;
        record.inputFile = config.inputPath;
        record.outputFile = config.outputPath;
        record.handle = entity.id;
        record.layer = entity.layer;
        record.blockName = entity.properties.value(QStringLiteral("blockName")).toString();
        record.attributeTag = entity.properties.value(QStringLiteral("attributeTag")).toString();
        record.sourceText = source;
        record.finalText = source;
        record.detail = reason.isEmpty()
            ? QStringLiteral("api_translation_failed_retained_original")
            : QStringLiteral("api_translation_failed_retained_original: %1").arg(reason);
        record.industryCode = industryCode;
        // The errorCode survives the rewrite above and can still be read here. A budget reason
        // takes precedence: a refused text that also lost protected tokens is recorded as
        // AiBudgetStop.
        if (const QString budget = budgetRetentionReason(result.errorCode); !budget.isEmpty()) {
            record.retentionReason = budget;
            record.reasonKind = UnresolvedReasonKind::AiBudgetStop;
        } else {
            record.retentionReason = QStringLiteral("unresolved_translation");
            if (result.protectedTokensLost)
                record.reasonKind = UnresolvedReasonKind::ProtectionLost;
        }
        outcome.records.append(record);
    }

    // The number shown covers every kept failure, exempt ones included, so it may be above the
    // limit. One budget refusal among the results is enough to select the safeguard wording.
    outcome.diagnostic = QStringLiteral("%1 CAD translation failure(s) were retained as original text%2. "
                                        "The drawing will be written, and the items will be included in "
                                        "the unresolved report.")
                             .arg(outcome.failureCount)
                             .arg(outcome.budgetStop
                                      ? QStringLiteral(" after AI retry safeguards stopped further requests")
                                      : QStringLiteral(" below the 2%/20-unit safety threshold"));
    return outcome;
}
