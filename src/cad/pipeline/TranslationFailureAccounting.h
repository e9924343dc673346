#pragma once

#include "records/TextEntity.h"
#include "records/TaskConfig.h"
#include "cad/pipeline/UnresolvedTranslationRecord.h"
#include "records/TranslationTypes.h"

#include <QList>
#include <QSet>
#include <QString>

// What the coordinator does with the failed results of the translate step.
struct FailureAccountingOutcome
{
    bool taskFails = false;
    int failureCount = 0;       // results whose success flag is false
    int countedFailures = 0;    // those held against the limit, rejected texts included
    int rejectedCount = 0;      // refused texts held against the limit beyond failureCount's counted ones
    int limit = 0;
    bool budgetStop = false;    // some result was refused by the AI budget
    QString errorMessage;       // when the task fails
    QString diagnostic;         // "ERROR" text when it fails, "WARNING" text when failures were kept
    QList<UnresolvedTranslationRecord> records; // one per kept failure, in result order
};

// Up to min(20, max(1, ceil(n / 50))) failed texts are kept as their source
// text (rewritten in `results` as successful, "cad_api_fallback: <reason>")
// and recorded for review; more fail the task and leave `results` as they
// are. With a budget key set, texts the AI budget refused
// ("AI_RETRY_BUDGET_EXCEEDED", "AI_BUDGET_POLICY_INVALID") are always kept
// and not held against the limit; other failures still are.
//
// `rejected` names the results whose answers the translate stage refused
// (broken placeholders, a blocking quality issue such as a reply in another
// language) and that ended untranslated, kept as source or failed. Such a
// text is no more translated than one the service never answered: it is
// held against the same limit, also when the AI budget stopped its repair.
FailureAccountingOutcome accountTranslationFailures(QList<TranslationResult> *results,
                                                    const QList<TextEntity> &entities,
                                                    const TaskConfig &config,
                                                    const QString &industryCode,
                                                    const QSet<QString> &rejected = {});

// The retention reason of a text the AI budget refused ("AI_RETRY_BUDGET_EXCEEDED":
// "budget_exhausted_retained_original", "AI_BUDGET_POLICY_INVALID":
// "budget_policy_invalid_retained_original"); empty for any other error code.
QString budgetRetentionReason(const QString &errorCode);

// Distinct texts of `records` that keep their source text or wait for review.
int unresolvedTextCount(const QList<UnresolvedTranslationRecord> &records);

// The notice of a completed task that left texts unresolved; empty when none.
QString unresolvedTextsWarning(const QList<UnresolvedTranslationRecord> &records, qsizetype textCount);

// An entity's text before pre-processing: its "unprocessedText", else its text.
QString entityUnprocessedText(const TextEntity &entity);

// The number of failed texts a drawing of `resultCount` texts may keep.
int translationFailureLimit(qsizetype resultCount);
