/*
 * Passes corrections and pattern queries straight to the shared store and holds no other state; a
 * null store gives false or an empty list.
 */
#include "translation/rules/LearningEngine.h"

#include <utility>

LearningEngine::LearningEngine(std::shared_ptr<LearnDB> store)
    : m_store(std::move(store))
{
}

bool LearningEngine::recordCorrection(const CorrectionRecord &record)
{
    return m_store ? m_store->recordCorrection(record) : false;
}

QList<CorrectionRuleSuggestion> LearningEngine::suggestions(const QString &userId, int minOccurrences) const
{
    if (!m_store)
        return {};
    return m_store->analyzePatterns(userId, minOccurrences);
}
