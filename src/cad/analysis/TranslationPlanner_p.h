#pragma once

// Internal to the planner and its tests.

#include "records/TextEntity.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// Properties the planner reads back from the entities it annotated.
inline const QString kPlannerUnprocessedText = QStringLiteral("unprocessedText");
inline const QString kPlannerPlainMTextProjection = QStringLiteral("plainMTextProjection");

// The source text a result reports: the text before pre-processing when
// there was any, else the entity's text.
QString plannedSourceText(const TextEntity &entity);

// Contexts and request texts are compact JSON, members in key order.
QString compactJson(const QJsonObject &object);

// What the nearby-text search needs of every entity of a drawing, read once,
// with the entities bucketed by the scopes the search compares (block insert,
// or section and block definition). A plan asks for the neighbours of many
// entities; reading the property maps once per drawing instead of once per
// pair keeps that linear in the bucket sizes.
class NearbyTextIndex
{
public:
    explicit NearbyTextIndex(const QList<TextEntity> &entities);

    // TranslationPlanner::nearbyTexts for entity `index` of the list given to
    // the constructor.
    QStringList nearbyTexts(qsizetype index, bool sameLayerOnly) const;
    // The same for an entity that need not be in the list.
    QStringList nearbyTexts(const TextEntity &entity, bool sameLayerOnly) const;

private:
    struct Item
    {
        QString id;
        QString text;
        QString key;         // TranslationPlanner::normalizedKey(text)
        QString layer;
        QString layerFolded;
        QString insertHandle;
        QString scope;       // dxfSection + U+001F + blockName
        double x = 0.0;
        double y = 0.0;
        int sequence = -1;
        bool blank = false;
    };

    // A uniform grid over the items of one large scope, so that a search
    // visits the cells around the entity instead of the whole drawing
    // (bench_cad_planner, 50,000 texts of which 15,000 need their own
    // nearby texts: 9.8 s CPU scanning the scope per text, 3.0 s with the
    // grid). Only occupied cells are stored, so a stray text far away costs
    // nothing.
    struct Grid
    {
        double originX = 0.0;
        double originY = 0.0;
        double cell = 1.0;
        qsizetype maxRing = 0;                            // beyond it a search scans instead
        QHash<quint64, std::vector<qsizetype>> cells;     // ascending item indexes
        std::vector<qsizetype> elsewhere;                 // items without a usable position
        QHash<QString, qsizetype> itemsPerLayer;          // by folded layer name
    };
    struct Bucket
    {
        QList<qsizetype> items;                    // ascending
        std::shared_ptr<const Grid> grid;          // for large buckets
    };

    static Item itemFor(const TextEntity &entity);
    std::shared_ptr<const Grid> gridFor(const QList<qsizetype> &items) const;
    QStringList search(const Item &self, const QString &attributeTag, const QString &attributePrompt,
                       bool sameLayerOnly) const;

    std::vector<Item> m_items;
    QList<QString> m_attributeTags;
    QList<QString> m_attributePrompts;
    QHash<QString, Bucket> m_byInsert;
    QHash<QString, Bucket> m_byScope;
};
