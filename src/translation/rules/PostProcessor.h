#pragma once

#include "records/CorrectionTypes.h"
#include "records/TranslationTypes.h"

#include <QList>
#include <QString>

struct TextEntity;
class ConfidenceEvaluator;
class RuleEngine;

struct PostProcessResult
{
    QList<TranslationResult> results;       // every input result, processed, in input order
    QList<TranslationResult> reviewResults; // copies of those that need review
    QList<CorrectionRecord> corrections;    // one per automatic rule correction
};

// Rates the translations of a drawing's texts, lets the rules touch up the
// confident ones and sorts out those that need review.
class PostProcessor
{
public:
    void setRuleEngine(RuleEngine *engine);                  // not owned
    void setConfidenceEvaluator(ConfidenceEvaluator *evaluator); // not owned
    void setAutoApplyThreshold(double threshold);            // clamped to [0, 1]

    PostProcessResult process(const QList<TextEntity> &entities, const QList<TranslationResult> &results,
                              const QString &userId) const;

private:
    RuleEngine *m_ruleEngine = nullptr;
    ConfidenceEvaluator *m_evaluator = nullptr;
    // Rules touch up only translations at least this confident; the rest go to review.
    double autoApplyThreshold = 0.9;
};
