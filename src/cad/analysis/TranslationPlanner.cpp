/*
 * Gives requests their identity, finds the few drawing texts nearest to an entity, and spreads
 * request answers back over the entities of a plan. The neighbour index reads the property maps
 * once, sorts entities into buckets by insert handle and by section and block, and lays a grid
 * over large buckets. A search walks rings of grid cells outward and falls back to scanning the
 * whole bucket when the rings cannot prove their answer. Item numbers in buckets and grids are
 * positions in the list given to the constructor, so they hold for that list alone. Finalisation
 * restores glossary terms first, then protected content, and lets one slot per distinct id collect
 * the result.
 */
#include "cad/analysis/TranslationPlanner.h"

#include "cad/analysis/TranslationPlanner_p.h"
#include "cad/dxf/MTextPlainTextProjection.h"
#include "translation/client/LanguageCodes.h"
#include "translation/resources/GlossaryMatcher.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

namespace {

const QString kSequenceIndex = QStringLiteral("sequenceIndex");
const QString kDxfSection = QStringLiteral("dxfSection");
const QString kBlockName = QStringLiteral("blockName");
const QString kInsertHandle = QStringLiteral("insertHandle");
const QString kAttributeTag = QStringLiteral("attributeTag");
const QString kAttributePrompt = QStringLiteral("attributePrompt");

// Added to the distance of a text on another layer. A text of the entity's own layer 90,000 units
// away still ranks ahead of a foreign one at the same spot, which counts as 100,000.
constexpr double kOtherLayerPenalty = 100000.0;
// Stands in for the gap when either text has no sequence number, so at equal distance a text with
// a known, smaller gap goes first.
constexpr int kUnknownSequenceGap = 1000000;
constexpr qsizetype kMaxNearbyTexts = 4;

struct Neighbour
{
    double distance = 0.0;
    int gap = 0;
    qsizetype item = 0;
};

bool nearer(const Neighbour &a, const Neighbour &b)
{
    // The 1.0 is there because a relative comparison is useless near zero. Two infinite distances
    // do not compare equal here, nor is either less, so `before` then orders them by item index.
    if (qFuzzyCompare(1.0 + a.distance, 1.0 + b.distance))
        return a.gap < b.gap;
    return a.distance < b.distance;
}

// The order of a stable sort by `nearer`: equals keep list order, whatever
// order the grid visits them in.
bool before(const Neighbour &a, const Neighbour &b)
{
    return nearer(a, b) || (!nearer(b, a) && a.item < b.item);
}

// Below this many texts a plain scan is cheaper than a grid.
constexpr qsizetype kGridThreshold = 256;
// Average number of texts a cell should hold; gridFor derives the cell size from it.
constexpr qsizetype kItemsPerCell = 4;

} // namespace

QString plannedSourceText(const TextEntity &entity)
{
    // The lookup separates a missing property from an empty one: a stored empty string is returned
    // as it is and does not fall back to entity.text.
    const auto it = entity.properties.constFind(kPlannerUnprocessedText);
    return it != entity.properties.constEnd() ? it->toString() : entity.text;
}

QString compactJson(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

TranslationPlanner::TranslationPlanner(std::shared_ptr<const IProtectionUnit> protection,
                                       std::shared_ptr<const ICadDictionary> dictionary)
    : m_protection(std::move(protection))
    , m_dictionary(std::move(dictionary))
{
}

QString TranslationPlanner::normalizedKey(const QString &text)
{
    // Full-width "ＰＵＭＰ  01" and plain "pump 01" both give "pump 01", so they count as the same
    // text.
    return text.normalized(QString::NormalizationForm_KC).simplified().toCaseFolded();
}

QString TranslationPlanner::requestKey(const QString &text, const QString &context, const QString &sourceLanguage,
                                       const QString &targetLanguage, const QString &fingerprint)
{
    using namespace CadTranslationDirectionPolicy;
    // The prompt name is part of the hash, so texts that fall under different direction rules get
    // different keys even if all else is equal. The Russian case is tested first and wins if both
    // tests hold.
    const QString prompt = isExplicitChineseToRussian(text, sourceLanguage, targetLanguage)
        ? QStringLiteral("zvk-batch-prompt-zh-ru-v1-explicit")
        : isExplicitChineseToWestern(text, sourceLanguage, targetLanguage)
        ? QStringLiteral("zvk-batch-prompt-zh-western-v3-explicit")
        : QStringLiteral("zvk-batch-prompt-v1");
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The order of the parts is part of the identity: swapping two of them changes the keys.
    for (const QString *part : {&prompt, &sourceLanguage, &targetLanguage, &fingerprint, &text, &context}) {
        hash.addData(part->toUtf8());
        // The separator marks where a part ends. Without it, text "ab" with context "c" would hash
        // the same bytes as text "a" with context "bc".
        hash.addData(QByteArrayView("\x1f", 1));
    }
    return QString::fromLatin1(hash.result().toHex());
}

QStringList TranslationPlanner::nearbyTexts(const TextEntity &entity, const QList<TextEntity> &entities,
                                            bool sameLayerOnly) const
{
    // Builds an index over the whole list for a single question. To ask about many entities of one
    // drawing, keep one NearbyTextIndex and query it by position.
    return NearbyTextIndex(entities).nearbyTexts(entity, sameLayerOnly);
}

// ---------------------------------------------------------------------------
// Nearby texts

NearbyTextIndex::Item NearbyTextIndex::itemFor(const TextEntity &entity)
{
    Item item;
    item.id = entity.id;
    item.text = entity.text;
    item.blank = entity.text.trimmed().isEmpty();
    item.key = item.blank ? QString() : TranslationPlanner::normalizedKey(entity.text);
    item.layer = entity.layer;
    // Layers are compared in this folded form, so "Text" and "TEXT" are one layer.
    item.layerFolded = entity.layer.toCaseFolded();
    item.insertHandle = entity.properties.value(kInsertHandle).toString();
    // The separator keeps section "A" with block "BC" apart from section "AB" with block "C".
    item.scope = entity.properties.value(kDxfSection).toString() + QChar(0x1f)
        + entity.properties.value(kBlockName).toString();
    item.x = entity.x;
    item.y = entity.y;
    const auto sequence = entity.properties.constFind(kSequenceIndex);
    // -1 marks a missing number and makes the search use kUnknownSequenceGap. A property that is
    // present but not numeric becomes 0 and counts as a known position.
    item.sequence = sequence != entity.properties.constEnd() ? sequence->toInt() : -1;
    return item;
}

NearbyTextIndex::NearbyTextIndex(const QList<TextEntity> &entities)
{
    m_items.reserve(size_t(entities.size()));
    m_attributeTags.reserve(entities.size());
    m_attributePrompts.reserve(entities.size());
    for (qsizetype i = 0; i < entities.size(); ++i) {
        const TextEntity &entity = entities.at(i);
        m_items.push_back(itemFor(entity));
        m_attributeTags.append(entity.properties.value(kAttributeTag).toString());
        m_attributePrompts.append(entity.properties.value(kAttributePrompt).toString());
        const Item &item = m_items.back();
        // An entity with an insert handle goes into both maps. It searches among the texts of its
        // own insert, while entities without a handle can still find it through the shared scope.
        if (!item.insertHandle.isEmpty())
            m_byInsert[item.insertHandle].items.append(i);
        m_byScope[item.scope].items.append(i);
    }
    // Grids are built in a second pass because the decision needs the final size of each bucket,
    // and gridFor reads the finished items.
    for (QHash<QString, Bucket> *buckets : {&m_byInsert, &m_byScope}) {
        for (Bucket &bucket : *buckets) {
            if (bucket.items.size() >= kGridThreshold)
                bucket.grid = gridFor(bucket.items);
        }
    }
}

namespace {

// Cell coordinates of a position, when they fit the packed key.
bool cellOf(double x, double y, double originX, double originY, double cell, qint64 *cx, qint64 *cy)
{
    constexpr double kLimit = 1e9;
    // Rounding down, not towards zero, gives positions left of the origin their own cells: with
    // cells of 10, an offset of -1 lands in cell -1 and not in cell 0.
    const double u = std::floor((x - originX) / cell);
    const double v = std::floor((y - originY) / cell);
    // Written as negated comparisons so that NaN is refused along with infinite and huge values.
    // The limit also keeps cell numbers inside 32 bits, which cellKey relies on.
    if (!(std::abs(u) < kLimit) || !(std::abs(v) < kLimit))
        return false;
    *cx = qint64(u);
    *cy = qint64(v);
    return true;
}

quint64 cellKey(qint64 cx, qint64 cy)
{
    // Each number goes through a 32-bit unsigned type first; a negative row would otherwise spread
    // its sign bits over the column half. Column 1, row -1 gives 0x00000001FFFFFFFF.
    return (quint64(quint32(qint32(cx))) << 32) | quint64(quint32(qint32(cy)));
}

} // namespace

std::shared_ptr<const NearbyTextIndex::Grid> NearbyTextIndex::gridFor(const QList<qsizetype> &items) const
{
    std::vector<double> xs;
    std::vector<double> ys;
    xs.reserve(size_t(items.size()));
    ys.reserve(size_t(items.size()));
    for (const qsizetype index : items) {
        const Item &item = m_items[size_t(index)];
        // Texts without a finite position take no part in sizing the cells, but they are filed
        // under `elsewhere` further down.
        if (std::isfinite(item.x) && std::isfinite(item.y)) {
            xs.push_back(item.x);
            ys.push_back(item.y);
        }
    }
    // With too few usable positions there is no grid, and a null grid makes the search scan the
    // bucket.
    if (xs.size() < size_t(kGridThreshold))
        return nullptr;
    // Cells are sized by the bulk of the texts, so that a few far-off ones do
    // not make every cell huge.
    const auto quantile = [](std::vector<double> &values, double q) {
        // For 256 values, 0.02 picks sorted position 5 and 0.98 picks 249. The selection reorders
        // the vector, so xs and ys no longer pair up afterwards; nothing below needs them to.
        const auto at = values.begin() + qsizetype(q * double(values.size() - 1));
        std::nth_element(values.begin(), at, values.end());
        return *at;
    };
    auto grid = std::make_shared<Grid>();
    grid->originX = quantile(xs, 0.02);
    grid->originY = quantile(ys, 0.02);
    const double width = quantile(xs, 0.98) - grid->originX;
    const double height = quantile(ys, 0.98) - grid->originY;
    const double cells = double(items.size() / kItemsPerCell);
    // Gives each cell an equal share of the area: 400 texts over 1000 by 1000 units make 100 cells
    // of 100 by 100.
    double cell = std::sqrt(width * height / cells);
    // Texts on one horizontal or vertical line span no area, so the longer side is divided
    // instead: 1000 units into 100 cells gives 10.
    if (!(cell > 0.0))
        cell = std::max(width, height) / cells;
    constexpr double kMaxSide = 2048.0;
    // Caps the bulk of the texts at about 2048 cells per side. A strip of 1,000,000 by 1 units
    // with 100 cells would get cells of 100; this raises them to about 488.
    cell = std::max({cell, width / kMaxSide, height / kMaxSide});
    // Reached, for example, when the bulk of the texts share one position and both sides are zero.
    // A zero size would make cellOf divide by zero.
    if (!(cell > 0.0) || !std::isfinite(cell))
        cell = 1.0;
    grid->cell = cell;
    // Ring r costs 8r look-ups: past about the square root of the item count
    // a plain scan is cheaper.
    grid->maxRing = std::min(qsizetype(std::max(width, height) / cell),
                             qsizetype(std::sqrt(double(items.size())))) + 2;
    for (const qsizetype index : items) {
        const Item &item = m_items[size_t(index)];
        // Counts every item, with or without a cell, because the search also counts the texts from
        // `elsewhere` when it checks whether its own layer is exhausted.
        ++grid->itemsPerLayer[item.layerFolded];
        qint64 cx = 0;
        qint64 cy = 0;
        if (cellOf(item.x, item.y, grid->originX, grid->originY, cell, &cx, &cy))
            grid->cells[cellKey(cx, cy)].push_back(index);
        else
            grid->elsewhere.push_back(index);
    }
    return grid;
}

QStringList NearbyTextIndex::nearbyTexts(qsizetype index, bool sameLayerOnly) const
{
    // The index must be a position in the list given to the constructor; the three containers run
    // in parallel.
    return search(m_items.at(size_t(index)), m_attributeTags.at(index), m_attributePrompts.at(index), sameLayerOnly);
}

QStringList NearbyTextIndex::nearbyTexts(const TextEntity &entity, bool sameLayerOnly) const
{
    // An entity from outside the list is matched by its id: listed texts with the same id are
    // skipped as if they were the entity itself.
    Item self = itemFor(entity);
    self.key = TranslationPlanner::normalizedKey(entity.text);
    return search(self, entity.properties.value(kAttributeTag).toString(),
                  entity.properties.value(kAttributePrompt).toString(), sameLayerOnly);
}

QStringList NearbyTextIndex::search(const Item &self, const QString &attributeTag, const QString &attributePrompt,
                                    bool sameLayerOnly) const
{
    const QString selfKey = self.blank ? TranslationPlanner::normalizedKey(self.text) : self.key;
    QStringList result;
    // Tag and prompt come before neighbours and use up places. One that equals the entity's own
    // text after normalisation is dropped, so tag "PUMP" adds nothing to the text "pump".
    for (const QString *attribute : {&attributeTag, &attributePrompt}) {
        if (!attribute->trimmed().isEmpty() && TranslationPlanner::normalizedKey(*attribute) != selfKey
            && !result.contains(*attribute))
            result.append(*attribute);
    }

    // Only the nearest few survive, so keep a short sorted list instead of
    // sorting every candidate.
    const qsizetype wanted = kMaxNearbyTexts - result.size();
    const QHash<QString, Bucket> &buckets = self.insertHandle.isEmpty() ? m_byScope : m_byInsert;
    const auto bucket = buckets.constFind(self.insertHandle.isEmpty() ? self.scope : self.insertHandle);
    if (wanted <= 0 || bucket == buckets.constEnd())
        return result;
    QList<Neighbour> best;
    // One extra place, because a new neighbour is inserted before the last one is dropped.
    best.reserve(wanted + 1);
    const auto consider = [&](qsizetype index) {
        const Item &candidate = m_items[size_t(index)];
        if (candidate.blank || candidate.id == self.id)
            return;
        const bool otherLayer = candidate.layerFolded != self.layerFolded;
        // With sameLayerOnly, a text is shut out only when both layers are named. If one side has
        // no layer name the text stays a candidate, but still bears the penalty.
        if (otherLayer && sameLayerOnly && !self.layer.isEmpty() && !candidate.layer.isEmpty())
            return;
        // A neighbour with the entity's own text is passed over anyway.
        if (candidate.key == selfKey)
            return;
        const double dx = candidate.x - self.x;
        const double dy = candidate.y - self.y;
        Neighbour neighbour;
        neighbour.distance = std::sqrt(dx * dx + dy * dy) + (otherLayer ? kOtherLayerPenalty : 0.0);
        // A text without a usable position is the farthest of all, not a
        // value that compares false with everything.
        if (std::isnan(neighbour.distance))
            neighbour.distance = std::numeric_limits<double>::infinity();
        neighbour.gap = self.sequence >= 0 && candidate.sequence >= 0 ? std::abs(self.sequence - candidate.sequence)
                                                                      : kUnknownSequenceGap;
        neighbour.item = index;
        // Insertion from the back keeps `best` sorted at all times; the ring loop depends on the
        // last entry being the worst one kept.
        qsizetype at = best.size();
        while (at > 0 && before(neighbour, best.at(at - 1)))
            --at;
        // Can only hold when the list is already full and the candidate ranks behind all of it.
        if (at >= wanted)
            return;
        best.insert(at, neighbour);
        if (best.size() > wanted)
            best.removeLast();
    };

    const auto scan = [&] {
        // The scan may follow a ring search that has already filled the list. Without clearing,
        // those texts would be entered a second time.
        best.clear();
        for (const qsizetype index : bucket->items)
            consider(index);
    };
    const Grid *grid = bucket->grid.get();
    qint64 cx = 0;
    qint64 cy = 0;
    // An entity whose own position has no cell, such as NaN, has no centre to search from.
    if (!grid || !cellOf(self.x, self.y, grid->originX, grid->originY, grid->cell, &cx, &cy)) {
        scan();
    } else {
        // Rings of cells around the entity's cell, until nothing unvisited can
        // come nearer than the last neighbour kept. Other layers rank behind
        // by a constant, so once every text of the entity's own layer has been
        // seen, the rest need only be nearer than that.
        const qsizetype sameLayerTotal = grid->itemsPerLayer.value(self.layerFolded);
        qsizetype sameLayerSeen = 0;
        const auto visit = [&](qsizetype index) {
            if (m_items[size_t(index)].layerFolded == self.layerFolded)
                ++sameLayerSeen;
            consider(index);
        };
        // These texts belong to no cell, so no ring would ever reach them. They are offered first.
        for (const qsizetype index : grid->elsewhere)
            visit(index);
        const double ux = (self.x - grid->originX) / grid->cell;
        const double uy = (self.y - grid->originY) / grid->cell;
        bool settled = false;
        // In the example of 400 texts with cells of 100, the limit is min(10, 20) + 2 = 12 rings
        // around the centre cell.
        for (qint64 ring = 0; ring <= grid->maxRing && !settled; ++ring) {
            for (qint64 row = cy - ring; row <= cy + ring; ++row) {
                const bool edgeRow = row == cy - ring || row == cy + ring;
                // Walks just the border of the square, since the inside was done by earlier rings.
                // Ring 2 takes 5 cells in the top and bottom rows and 2 in each of the 3 rows
                // between, 16 in all.
                for (qint64 column = cx - ring; column <= cx + ring; column += edgeRow || ring == 0 ? 1 : 2 * ring) {
                    const auto cell = grid->cells.constFind(cellKey(column, row));
                    if (cell != grid->cells.constEnd()) {
                        for (const qsizetype index : *cell)
                            visit(index);
                    }
                }
            }
            // While places are free, any text further out could still get in.
            if (best.size() < wanted)
                continue;
            // Distance from the entity to the nearest side of the visited square. At ux 5.3 in
            // column 5, ring 1 reaches 1.3 cells to the left and 1.7 to the right; if no vertical
            // side is nearer and cells are 100, that is 130 units.
            const double reach = std::min({ux - double(cx - ring), double(cx + ring + 1) - ux, uy - double(cy - ring),
                                           double(cy + ring + 1) - uy})
                * grid->cell;
            // With a reach of 130, unvisited texts cost at least 130 while some of the own layer
            // are left, and at least 100,130 once they are all seen.
            const double unvisited = sameLayerSeen < sameLayerTotal ? reach : reach + kOtherLayerPenalty;
            // A margin well above the fuzzy comparison's, so that nothing left
            // unvisited could tie with the last one kept.
            settled = best.last().distance < unvisited - 1e-9 * (1.0 + unvisited);
        }
        // Few texts near a far-off entity: ask every text.
        if (!settled)
            scan();
    }
    for (const Neighbour &neighbour : std::as_const(best))
        result.append(m_items[size_t(neighbour.item)].text);
    return result;
}

// ---------------------------------------------------------------------------
// Finalisation

QList<TranslationResult> TranslationPlanner::finalize(const TranslationPlan &plan,
                                                      const QList<TranslationResult> &results) const
{
    // If two results carry the same request id, the later one replaces the earlier.
    QHash<QString, TranslationResult> byRequest;
    byRequest.reserve(results.size());
    for (const TranslationResult &result : results)
        byRequest.insert(result.id, result);
    // Each result goes straight into the slot of the first entity with its
    // id (later ones win); entities sharing an id are copied from it at the
    // end. A second table of every result by id was a fifth of a large
    // run's peak.
    const qsizetype count = plan.entities.size();
    QHash<QString, qsizetype> slotById;
    slotById.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        const QString &id = plan.entities.at(i).id;
        if (!slotById.contains(id))
            slotById.insert(id, i);
    }
    QList<TranslationResult> out(count);
    std::vector<bool> filled(size_t(count), false);
    // Ids that are not in the plan are ignored. A later call for the same id overwrites the
    // earlier result.
    const auto place = [&](const QString &id, TranslationResult &&result) {
        const auto slot = slotById.constFind(id);
        if (slot == slotById.constEnd())
            return;
        out[*slot] = std::move(result);
        filled[size_t(*slot)] = true;
    };
    // Direct results go in first, so a request that covers the same id overrides them.
    for (const TranslationResult &result : plan.directResults)
        place(result.id, TranslationResult(result));

    for (const TranslationRequest &request : plan.requests) {
        // A request without an answer yields a default-constructed result here, not an error.
        const TranslationResult r = byRequest.value(request.id);
        const QList<TranslationPlanMapping> mappings = plan.units.value(request.id).mappings;
        // A failed request is copied to each entity it covers, with that entity's own id and
        // source text, so the error details reach all of them.
        if (!r.success) {
            for (const TranslationPlanMapping &mapping : mappings) {
                for (const qsizetype index : mapping.entityIndexes) {
                    const TextEntity &entity = plan.entities.at(index);
                    TranslationResult copy = r;
                    copy.id = entity.id;
                    copy.sourceText = plannedSourceText(entity);
                    place(entity.id, std::move(copy));
                }
            }
            continue;
        }

        QList<GlossaryRestoreResult> glossary;
        QList<RestoreInput> inputs;
        glossary.reserve(mappings.size());
        inputs.reserve(mappings.size());
        for (qsizetype j = 0; j < mappings.size(); ++j) {
            // One answer serves several mappings, and each has its own glossary replacements.
            // Restoring therefore starts again from the untouched answer for each mapping.
            glossary.append(GlossaryMatcher::restore(r.translatedText, mappings.at(j).glossaryReplacements));
            inputs.append(RestoreInput{QString::number(j), glossary.last().text, mappings.at(j).protectionContext});
        }
        // One call covers all mappings of the request. Outputs are matched to inputs by position,
        // so they must come back in the same order; a short list is filled up with default outputs
        // below.
        const QList<RestoreOutput> outputs = m_protection ? m_protection->restoreBatch(inputs) : QList<RestoreOutput>();
        for (qsizetype j = 0; j < mappings.size(); ++j) {
            const RestoreOutput restored = j < outputs.size() ? outputs.at(j) : RestoreOutput();
            for (const qsizetype index : mappings.at(j).entityIndexes) {
                const TextEntity &entity = plan.entities.at(index);
                TranslationResult result;
                result.id = entity.id;
                result.sourceText = plannedSourceText(entity);
                result.confidence = r.confidence;
                result.errorCode = r.errorCode;
                // Both restoring steps must succeed. The text is still stored on failure, next to
                // the joined error messages.
                result.success = glossary.at(j).ok && restored.success;
                result.protectedTokensLost = restored.tokensLost;
                QStringList errors = restored.errors + glossary.at(j).errors;
                const bool projected = entity.properties.value(kPlannerPlainMTextProjection).toBool();
                // For a projected entity that kept its source, the text from before pre-processing
                // is reported, not the restored plain text.
                if (projected && r.errorCode == QLatin1String("CAD_RETAINED_SOURCE")) {
                    result.translatedText = result.sourceText;
                } else {
                    result.translatedText = restored.text;
                    // Only projected entities get this check: their requests carried plain text,
                    // and an answer with inline formatting is turned into a failure.
                    if (result.success && projected
                        && !MTextPlainTextProjection::isSafePlainTranslation(result.translatedText)) {
                        result.success = false;
                        errors.append(QStringLiteral("Projected MTEXT translation contains inline formatting"));
                    }
                }
                result.errorMessage = errors.join(QStringLiteral("; "));
                place(entity.id, std::move(result));
            }
        }
    }

    // The slot of an id is its lowest position, so it is settled before a later entity copies from
    // it. If nothing was placed there, each entity with that id gets its own failure message.
    for (qsizetype i = 0; i < count; ++i) {
        const TextEntity &entity = plan.entities.at(i);
        const qsizetype first = slotById.value(entity.id, i);
        if (filled[size_t(first)]) {
            if (first != i)
                out[i] = out.at(first);
            continue;
        }
        TranslationResult missing;
        missing.id = entity.id;
        missing.sourceText = entity.text;
        missing.errorMessage = QStringLiteral("Translation plan produced no result");
        out[i] = std::move(missing);
    }
    return out;
}
