#pragma once

#include "cad/dxf/TextEntity.h"
#include "cad/pipeline/TaskConfig.h"
#include "cad/pipeline/UnresolvedTranslationRecord.h"
#include "translation/client/TranslationTypes.h"

#include <QList>
#include <QString>

// What the coordinator does with the failed results of the translate step.
struct FailureAccountingOutcome
{
    bool taskFails = false;
    int failureCount = 0;       // results whose success flag is false
    int countedFailures = 0;    // those held against the limit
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
FailureAccountingOutcome accountTranslationFailures(QList<TranslationResult> *results,
                                                    const QList<TextEntity> &entities,
                                                    const TaskConfig &config,
                                                    const QString &industryCode);

// An entity's text before pre-processing: its "unprocessedText", else its text.
QString entityUnprocessedText(const TextEntity &entity);

// The number of failed texts a drawing of `resultCount` texts may keep.
int translationFailureLimit(qsizetype resultCount);
