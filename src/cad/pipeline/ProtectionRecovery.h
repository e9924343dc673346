#pragma once

#include "cad/analysis/TranslationPlan.h"
#include "translation/client/ITranslator.h"
#include "records/TranslationTypes.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

// What one protection-recovery call gives back: one rebuilt result per
// candidate, in candidate order, and which candidates kept source segments.
struct ProtectionRecoveryOutcome
{
    QList<TranslationResult> results;
    QSet<QString> retainedParents;
    QHash<QString, QString> failureCodes;    // for every retained parent
    QHash<QString, QString> failureMessages; // for every retained parent
    QSet<QString> protectionLost;            // retained parents a segment of which lost a protected token
    int rounds = 0;
};

// One piece of a candidate's text: a literal (a token, or text that needs no
// translation) or a natural-language segment translated on its own.
struct ProtectedTextPart
{
    QString literal;
    QString segmentId;
    QString leadingSpace;
    QString core;
    QString trailingSpace;
    bool isSegment = false;
};

struct ProtectedParentUnit
{
    TranslationRequest request;
    QList<ProtectedTextPart> parts;
    bool hasPlaceholder = false;
};

// Units whose placeholder tokens the model damaged are rebuilt from their own
// tokens and their natural-language segments, translated alone and pooled
// from all units into one batch per round. Runs on the task's thread; the
// only shared state is the compiled patterns.

// Requests, in plan order, of units that succeeded and hold a token but have
// at least one failed entity in the stage results.
QList<TranslationRequest> collectProtectionRecoveryCandidates(const TranslationPlan &plan,
                                                              const QList<TranslationResult> &unitResults,
                                                              const QList<TranslationResult> &stageResults);
// `roundsLeft` is shared by the calls of one task and only decreases; without
// a translator or rounds every segment keeps its source text.
ProtectionRecoveryOutcome recoverProtectedSegments(ITranslator *translator,
                                                   const QList<TranslationRequest> &candidates,
                                                   int *roundsLeft);
// Budget and credential refusals: never retried.
bool isRecoveryStopCode(const QString &errorCode);
// Appends one part for `run` to `unit`, and a segment request when it is one.
void splitProtectedRun(ProtectedParentUnit *unit, int *segmentCounter, QList<TranslationRequest> *segmentRequests,
                       const QString &run);
