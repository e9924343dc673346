#pragma once

#include "records/CorrectionTypes.h"
#include "translation/resources/LearnDB.h"

#include <QList>
#include <QString>

#include <memory>

// Forwards user corrections to the correction store and reads the rules it
// suggests. Without a store nothing is recorded and nothing suggested.
class LearningEngine
{
public:
    explicit LearningEngine(std::shared_ptr<LearnDB> store);

    bool recordCorrection(const CorrectionRecord &record);
    QList<CorrectionRuleSuggestion> suggestions(const QString &userId, int minOccurrences) const;

private:
    std::shared_ptr<LearnDB> m_store;
};
