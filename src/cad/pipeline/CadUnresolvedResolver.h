#pragma once

#include "cad/pipeline/CadRepairJudgement.h"
#include "cad/pipeline/UnresolvedTranslationRecord.h"
#include "records/TranslationTypes.h"

#include <QHash>
#include <QList>
#include <QString>

class ICadDictionary;
class ITranslator;

// One unit waiting for repair.
struct CadRepairCandidate
{
    TranslationRequest request; // the repair request
    TranslationResult result;   // the unit's result after triage
    int score = 0;
};

// The last, bounded repair pass of a CAD task's translate stage: units whose
// answer failed or still leaves source text untranslated are fixed from the
// dictionary or the label table, or sent again (at most 8 translator calls,
// 12000 characters, a capacity of failed units), and what still fails is
// retained for review. Every change is written back into `results` by id.
// Stateless; runs on the task's thread and blocks it during translator calls.
class CadUnresolvedResolver
{
public:
    CadUnresolvedResolver() = delete;

    static CadUnresolvedResolution resolve(ITranslator *translator, const ICadDictionary *dictionary,
                                           const QList<TranslationRequest> &requests,
                                           QList<TranslationResult> *results, const QString &industryCode,
                                           bool industryApplied, const QHash<QString, int> &mappedEntityCounts,
                                           const CadSemanticReviewCallback &semanticReview);

    // min(20, max(2, ceil(n / 50))) failed units may become candidates.
    static int failedCandidateCapacity(int distinctRequests);
    static int candidateScore(const TranslationRequest &request, int mappedEntities);
};
