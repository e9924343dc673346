/*
 * Matches each translation result to its entity by id, rates it, lets rules rewrite it when the
 * rating is high enough, and files it for the caller. The order matters: the confidence must be
 * settled before the rules run, since it decides whether they may, and it is not computed again
 * afterwards. A result for review is copied after the rules step, so both lists hold the same
 * final text.
 */
#include "translation/rules/PostProcessor.h"

#include "cad/dxf/MTextPlainTextProjection.h"
#include "records/TextEntity.h"
#include "translation/rules/ConfidenceEvaluator.h"
#include "translation/rules/RuleEngine.h"

#include <QDateTime>
#include <QHash>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace {

const QString kUnprocessedText = QStringLiteral("unprocessedText");

} // namespace

void PostProcessor::setRuleEngine(RuleEngine *engine)
{
    m_ruleEngine = engine;
}

void PostProcessor::setConfidenceEvaluator(ConfidenceEvaluator *evaluator)
{
    m_evaluator = evaluator;
}

void PostProcessor::setAutoApplyThreshold(double threshold)
{
    autoApplyThreshold = std::isnan(threshold) ? 0.0 : std::clamp(threshold, 0.0, 1.0);
}

PostProcessResult PostProcessor::process(const QList<TextEntity> &entities, const QList<TranslationResult> &results,
                                         const QString &userId) const
{
    QHash<QString, qsizetype> indexById;
    for (qsizetype i = 0; i < entities.size(); ++i)
        indexById.insert(entities.at(i).id, i); // the last of a shared id counts

    const double reviewThreshold = m_evaluator ? m_evaluator->getThreshold() : 0.6;
    // Stands in for a result whose id matches no entity; it lives outside the loop because the
    // reference below may bind to it.
    const TextEntity noEntity;

    PostProcessResult out;
    out.results.reserve(results.size());
    for (const TranslationResult &incoming : results) {
        TranslationResult result = incoming;
        const auto found = indexById.constFind(result.id);
        const TextEntity &entity = found != indexById.cend() ? entities.at(found.value()) : noEntity;

        // PreProcessor stores the parsed text under this key before its rules change the entity,
        // so the source is the text from before those rules.
        result.sourceText = entity.properties.contains(kUnprocessedText)
            ? entity.properties.value(kUnprocessedText).toString()
            : entity.text;

        // A failed result goes to both lists with confidence 0 and skips rating and rules.
        if (!result.success) {
            result.confidence = 0.0;
            out.reviewResults.append(result);
            out.results.append(result);
            continue;
        }

        // An MTEXT translated through its visible text is rated on visible texts.
        const bool plainRewrite = MTextPlainTextProjection::requiresPlainTextRewrite(entity);
        TextEntity evaluated = entity;
        evaluated.text = plainRewrite ? MTextPlainTextProjection::visibleText(entity.text) : result.sourceText;

        QString translation = result.translatedText;
        bool projected = false;
        if (plainRewrite) {
            // Kept codes (stacks, %%c) are rated as they show, like the source.
            projected = !MTextPlainTextProjection::isSafePlainTranslation(translation);
            translation = MTextPlainTextProjection::visibleText(translation);
        }

        if (m_evaluator) {
            const double score = m_evaluator->evaluate(evaluated, translation, QString()).score;
            // A confidence of 0 or less counts as not given and leaves the score to decide. Given
            // 0.95 and a score of 0.875, the result is 0.875.
            const double incomingConfidence = result.confidence > 0.0 ? result.confidence : 1.0;
            result.confidence = std::min(incomingConfidence, score);
        }

        if (!projected && m_ruleEngine && result.confidence >= autoApplyThreshold) {
            // Copying the entity keeps its layer and style, so rules with LAYER_IS or STYLE_IS
            // still match.
            TextEntity translated = evaluated;
            translated.text = result.translatedText;
            const RuleApplication application = m_ruleEngine->applyRules(translated, userId);
            // A rule that just sets a flag counts as applied but leaves the text equal, and then
            // no correction is recorded.
            if (application.applied && application.text != result.translatedText) {
                CorrectionRecord record;
                record.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
                record.userId = userId;
                record.entityHandle = result.id;
                record.originalText = result.sourceText;
                record.aiTranslation = result.translatedText;
                record.userCorrectedText = application.text;
                record.reason = QStringLiteral("rules:") + application.appliedRuleIds.join(QLatin1Char(','));
                record.timestamp = QDateTime::currentMSecsSinceEpoch();
                out.corrections.append(record);
                result.translatedText = application.text;
            }
        }

        if (result.confidence < autoApplyThreshold) {
            // With thresholds 0.9 and 0.6, a confidence of 0.7 goes to review without a message
            // and 0.5 goes with one.
            if (result.confidence < reviewThreshold)
                result.errorMessage = QStringLiteral("Low confidence; manual review required.");
            out.reviewResults.append(result);
        }
        out.results.append(result);
    }
    return out;
}
