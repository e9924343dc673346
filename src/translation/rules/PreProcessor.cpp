/*
 * Copies each entity, stores its parsed text, then lets the matching rules rewrite the copy or
 * mark it. PostProcessor reads the stored text back as the source.
 */
#include "translation/rules/PreProcessor.h"

#include "records/TextEntity.h"
#include "translation/rules/RuleEngine.h"

void PreProcessor::setRuleEngine(RuleEngine *engine)
{
    m_ruleEngine = engine;
}

QList<TextEntity> PreProcessor::process(const QList<TextEntity> &entities, const QString &userId) const
{
    QList<TextEntity> out;
    out.reserve(entities.size());
    for (const TextEntity &entity : entities) {
        TextEntity copy = entity;
        // Stored before the rules run and also when no engine is set, so the later lookup does not
        // depend on rules.
        copy.properties.insert(QStringLiteral("unprocessedText"), entity.text);
        if (m_ruleEngine) {
            const RuleApplication application = m_ruleEngine->applyRules(copy, userId);
            if (application.applied) {
                copy.text = application.text;
                copy.skip = application.skipTranslate;
                copy.properties.insert(QStringLiteral("appliedPreRuleIds"), application.appliedRuleIds);
                if (application.forceFormat)
                    copy.properties.insert(QStringLiteral("forceFormat"), true);
            }
        }
        out.append(copy);
    }
    return out;
}
