#pragma once

#include "records/TextEntity.h"
#include "records/TranslationTypes.h"
#include "records/GlossaryTypes.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

// One text-group variant carried by a request: how to undo its protection and
// which entities take the restored translation.
struct TranslationPlanMapping
{
    QByteArray protectionContext;                    // opaque, from the protection unit
    QList<GlossaryReplacement> glossaryReplacements; // in the matcher's order
    QList<qsizetype> entityIndexes;                  // into TranslationPlan::entities, ascending
};

// Everything one request's translation is copied onto. Several mappings when
// groups or variants protected to the same request.
struct TranslationPlanUnit
{
    QString requestId;
    QList<TranslationPlanMapping> mappings;
};

// The translation of one drawing as planned: requests for the model, results
// decided locally, and how to map answers back onto every entity. A plain
// value. When ok is true, every entity has exactly one direct result or sits in
// exactly one mapping; request ids are "t000000", "t000001", ... by position.
struct TranslationPlan
{
    QList<TextEntity> entities;                  // input order, texts as parsed, annotated
    QList<TranslationRequest> requests;
    QList<TranslationResult> directResults;      // in the order decided
    QHash<QString, TranslationPlanUnit> units;   // by request id
    int entityCount = 0;
    int uniqueTextCount = 0;
    int fullyProtectedCount = 0;
    int alreadyTargetCount = 0;
    int bilingualSelectionCount = 0;
    int exactDictionaryHitCount = 0;
    int fuzzyHintUnitCount = 0;
    int contextVariantCount = 0;
    int fragmentGroupCount = 0;
    int apiUnitCount = 0;
    bool ok = false;
    QString error;
};
