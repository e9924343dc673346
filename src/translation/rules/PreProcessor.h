#pragma once

#include <QList>
#include <QString>

struct TextEntity;
class RuleEngine;

// Runs the correction rules over the parsed texts before translation,
// keeping each text as parsed in "unprocessedText".
class PreProcessor
{
public:
    void setRuleEngine(RuleEngine *engine); // not owned

    // One entity per input entity, in input order; the input is not changed.
    QList<TextEntity> process(const QList<TextEntity> &entities, const QString &userId) const;

private:
    RuleEngine *m_ruleEngine = nullptr;
};
