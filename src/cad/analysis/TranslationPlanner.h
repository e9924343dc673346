#pragma once

#include "cad/analysis/TranslationPlan.h"
#include "cad/dxf/CadAxisSegment.h"
#include "records/TextEntity.h"
#include "records/TaskConfig.h"
#include "records/TranslationTypes.h"
#include "records/GlossaryTypes.h"
#include "translation/resources/ICadDictionary.h"
#include "translation/resources/IProtectionUnit.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

// Turns the text entities of one drawing into deduplicated, protected,
// context-carrying requests and maps the answers back onto every entity.
//
// Holds its protection unit and dictionary and nothing else: every operation
// is const, and one planner may serve any number of plans on any thread, as
// far as the two services allow concurrent const use. Nothing throws;
// createPlan reports failure through TranslationPlan::ok and error.
class TranslationPlanner
{
public:
    // A null protection unit makes every plan fail; a null dictionary is
    // never consulted.
    TranslationPlanner(std::shared_ptr<const IProtectionUnit> protection,
                       std::shared_ptr<const ICadDictionary> dictionary);

    // Grouping key: NFKC, white space simplified, case-folded.
    static QString normalizedKey(const QString &text);
    // Identity of a request inside one plan: 64 lower-case hex digits.
    static QString requestKey(const QString &text, const QString &context, const QString &sourceLanguage,
                              const QString &targetLanguage, const QString &fingerprint);

    // industryCode and industryTerminologyApplied go to the dictionary only;
    // axisSegments go to the fragment detector.
    TranslationPlan createPlan(const QList<TextEntity> &entities, const QString &sourceLanguage,
                               const QString &targetLanguage, const QString &industryCode,
                               bool industryTerminologyApplied, const GlossarySnapshot &glossary,
                               CadWriteMode writeMode, const QList<CadAxisSegment> &axisSegments) const;

    // One result per entity of the plan, in entity order. For plans with ok true.
    QList<TranslationResult> finalize(const TranslationPlan &plan, const QList<TranslationResult> &results) const;

    // Up to 4 context texts for one entity: its attribute tag and prompt,
    // then the nearest texts of the same insert or block, nearest first.
    QStringList nearbyTexts(const TextEntity &entity, const QList<TextEntity> &entities, bool sameLayerOnly) const;

private:
    std::shared_ptr<const IProtectionUnit> m_protection;
    std::shared_ptr<const ICadDictionary> m_dictionary;
};
