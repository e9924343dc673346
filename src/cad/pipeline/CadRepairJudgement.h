#pragma once

#include "cad/pipeline/CadFragmentRepair.h"
#include "cad/pipeline/CadRepairContext.h"
#include "cad/pipeline/UnresolvedTranslationRecord.h"
#include "records/TranslationTypes.h"

#include <QList>
#include <QString>

#include <functional>

// The review pair of a request and its answer, as the task judges it; may be empty.
using CadSemanticReviewCallback =
    std::function<CadSemanticReviewText(const TranslationRequest &, const TranslationResult &)>;

// The judgement of one candidate text of a unit that has to be retained.
struct CadRepairEvaluation
{
    TranslationResult result; // with the checked translation
    bool valid = false;       // structurally valid
    int tier = 0;             // 2 nothing missed, 1 the detector reports a missed translation
    int residualLength = 0;   // length of what stayed untranslated
};

// What the repair kept for one selected unit between dispatch and judgement.
struct CadRepairSelection
{
    TranslationRequest request;                        // unprojected
    TranslationResult firstResult;
    const CadFragmentRepairPlan *fragmentPlan = nullptr;         // may be null
    const CadTechnicalShellProjection *shellProjection = nullptr; // may be null
};

// Final results of the units the unresolved repair took on: accepted, accepted
// with a note, or retained (best valid text or source text) for review.
// Stateless; runs on the task's thread.
namespace CadRepairJudgement {

inline const QString kRetainedBestMessage =
    QStringLiteral("Missed translation unresolved; retained the best structurally valid text");

// Judges the unit's repair answer from `answers` (or its assembled fragment
// answer), writes the final result into `results` and fills `resolution`.
void judgeRepairAnswer(const CadRepairSelection &selection, const QHash<QString, TranslationResult> &answers,
                       const CadSemanticReviewCallback &semanticReview, CadUnresolvedResolution *resolution,
                       QList<TranslationResult> *results);
// The retained result of a unit that was never sent.
TranslationResult makeRetainedResult(const TranslationRequest &request, const TranslationResult &result,
                                     const QString &message);
CadRepairEvaluation evaluateRetainedCandidate(const TranslationRequest &request, const TranslationResult &result,
                                              const CadSemanticReviewCallback &semanticReview);

// The callback's pair when both texts are non-blank, else (request text, translation).
CadSemanticReviewText reviewPair(const TranslationRequest &request, const TranslationResult &result,
                                 const CadSemanticReviewCallback &semanticReview);
// The first result with the same id takes all fields; appended when none has it.
void writeBack(QList<TranslationResult> *results, const TranslationResult &result);

} // namespace CadRepairJudgement
