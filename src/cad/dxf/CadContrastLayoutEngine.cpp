#include "cad/dxf/CadContrastLayoutEngine.h"

#include "cad/dxf/CadChineseTextStyles.h"
#include "cad/dxf/CadContrastEntityRecords.h"
#include "cad/dxf/CadContrastRelease.h"
#include "cad/dxf/CadTextInk.h"
#include "cad/dxf/DxfLocationIndex.h"
#include "cad/dxf/DxfParts.h"
#include "cad/dxf/MTextPlainTextProjection.h"
#include "cad/dxf/MTextWritePlanner.h"

#include <QHash>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

bool isOneOf(QChar c, const char *letters)
{
    const char16_t u = c.unicode();
    return u < 0x80 && u != 0 && std::strchr(letters, char(u)) != nullptr;
}

// Removes "%%c"-style codes, "\H...;"-style codes (only where a ";" follows),
// "\L"-style switches and braces, left to right. A hand scan: the regular
// expression rescanned the rest of the text for every code without ";".
QString removeMTextCodes(const QString &text)
{
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    qsizetype semicolon = -1; // next ';' at or after the last search start; n when none
    for (qsizetype i = 0; i < n;) {
        const QChar c = text[i];
        if (c == QLatin1Char('%') && i + 2 < n && text[i + 1] == QLatin1Char('%') && isOneOf(text[i + 2], "cCdDpP")) {
            i += 3;
            continue;
        }
        if (c == QLatin1Char('\\') && i + 1 < n) {
            const QChar letter = text[i + 1];
            if (isOneOf(letter, "ACFHQTWacfhqtw")) {
                if (semicolon < i + 2) {
                    semicolon = text.indexOf(QLatin1Char(';'), i + 2);
                    if (semicolon < 0)
                        semicolon = n;
                }
                if (semicolon < n) {
                    i = semicolon + 1;
                    continue;
                }
            } else if (isOneOf(letter, "LlOoKkXx")) {
                i += 2;
                continue;
            }
        }
        if (c == QLatin1Char('{') || c == QLatin1Char('}')) {
            ++i;
            continue;
        }
        out.append(c);
        ++i;
    }
    return out;
}

bool mayHoldCodes(const QString &text)
{
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == '\\' || u == '%' || u == '{' || u == '}')
            return true;
    }
    return false;
}

// contrastComparisonKey and estimateTextWidth of a text already through
// stripMTextCodes.
QString comparisonKeyOfPlain(const QString &stripped)
{
    // ASCII and the CJK unified ideographs (assigned since Unicode 11) are
    // their own NFKC forms and case folds, compose with nothing, and the
    // ideographs are letters: such a text, the usual one, needs neither
    // pass. ASCII letters fold to lower case; other ASCII is no letter or
    // number.
    QString out(stripped.size(), Qt::Uninitialized);
    QChar *write = out.data();
    bool plain = true;
    for (QChar c : stripped) {
        const char16_t u = c.unicode();
        if (u < 0x80) {
            if (u >= 'A' && u <= 'Z')
                *write++ = QChar(u + 32);
            else if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9'))
                *write++ = c;
        } else if ((u >= 0x4E00 && u <= 0x9FEF) || (u >= 0x3400 && u <= 0x4DB5)) {
            *write++ = c;
        } else {
            plain = false;
            break;
        }
    }
    if (plain) {
        out.truncate(write - out.constData());
        return out;
    }
    out.clear();
    out.reserve(stripped.size());
    const QString folded = stripped.normalized(QString::NormalizationForm_KC).toCaseFolded();
    for (qsizetype i = 0; i < folded.size(); ++i) {
        const QChar c = folded.at(i);
        if (c.isHighSurrogate() && i + 1 < folded.size() && folded.at(i + 1).isLowSurrogate()) {
            if (QChar::isLetterOrNumber(QChar::surrogateToUcs4(c, folded.at(i + 1)))) {
                out.append(c);
                out.append(folded.at(i + 1));
            }
            ++i;
        } else if (c.isLetterOrNumber()) {
            out.append(c);
        }
    }
    return out;
}

double plainTextWidth(const QString &stripped, double height)
{
    double sum = 0.0;
    for (qsizetype i = 0; i < stripped.size(); ++i) {
        char32_t c = stripped.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < stripped.size() && stripped.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(stripped.at(i).unicode(), stripped.at(i + 1).unicode());
            ++i;
        }
        double w;
        if ((c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x3040 && c <= 0x30FF)
            || (c >= 0xAC00 && c <= 0xD7AF))
            w = 1.0;
        else if (c == '\t' || c == ' ')
            w = 0.3;
        else if (c == 'M' || c == 'W' || c == 'm' || c == 'w')
            w = 0.82;
        else if (c == 'I' || c == 'i' || c == 'l' || c == '1')
            w = 0.32;
        else if (c >= 'A' && c <= 'Z')
            w = 0.66;
        else if (c >= 'a' && c <= 'z')
            w = 0.55;
        else if (c >= '0' && c <= '9')
            w = 0.56;
        else if (c < 0x80)
            w = 0.36;
        else
            w = 0.62;
        sum += w;
    }
    return 1.12 * height * sum;
}

bool hasLetter(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i).unicode(), text.at(i + 1).unicode());
            ++i;
        }
        if (QChar::isLetter(c))
            return true;
    }
    return false;
}

double propertyDouble(const TextEntity &entity, const QString &name, double fallback = 0.0)
{
    const auto found = entity.properties.constFind(name);
    if (found == entity.properties.constEnd())
        return fallback;
    bool ok = false;
    const double value = found->toDouble(&ok);
    return ok ? value : fallback;
}

int propertyInt(const TextEntity &entity, const QString &name, int fallback = 0)
{
    const auto found = entity.properties.constFind(name);
    if (found == entity.properties.constEnd())
        return fallback;
    bool ok = false;
    const int value = found->toInt(&ok);
    return ok ? value : fallback;
}

bool propertyBool(const TextEntity &entity, const QString &name)
{
    return entity.properties.value(name).toBool();
}

QString propertyString(const TextEntity &entity, const QString &name)
{
    return entity.properties.value(name).toString();
}

QString contrastLayoutKey(const TextEntity &entity)
{
    return propertyString(entity, QStringLiteral("layoutName")) + QChar(0x1f)
        + propertyString(entity, QStringLiteral("blockName")) + QChar(0x1f)
        + QString::number(propertyInt(entity, QStringLiteral("paperSpace")));
}

// What the layout reads from a text's property map; `placement` carries
// the facts a placement copies as they are.
struct PropertyFacts
{
    bool isMText = false;
    qint32 attachmentPoint = 1;
    double lineSpacingFactor = 0.0;
    double actualHeight = 0.0;
    double definedHeight = 0.0;
    CadContrastPlacement placement;
};

PropertyFacts readFacts(const TextEntity &entity)
{
    PropertyFacts f;
    f.isMText = propertyString(entity, QStringLiteral("entityType")).compare(QLatin1String("MTEXT"), Qt::CaseInsensitive) == 0;
    f.attachmentPoint = propertyInt(entity, QStringLiteral("attachmentPoint"), 1);
    f.lineSpacingFactor = propertyDouble(entity, QStringLiteral("lineSpacingFactor"));
    f.actualHeight = propertyDouble(entity, QStringLiteral("actualHeight"));
    f.definedHeight = propertyDouble(entity, QStringLiteral("definedHeight"));
    CadContrastPlacement &p = f.placement;
    p.layoutName = propertyString(entity, QStringLiteral("layoutName"));
    p.paperSpace = propertyInt(entity, QStringLiteral("paperSpace"));
    p.z = propertyDouble(entity, QStringLiteral("sourceZ"));
    p.rotation = propertyDouble(entity, QStringLiteral("rotation"));
    p.usesDirectionVector = propertyBool(entity, QStringLiteral("mtextUsesDirectionVector"));
    p.directionX = propertyDouble(entity, QStringLiteral("mtextDirectionX"), 1.0);
    p.directionY = propertyDouble(entity, QStringLiteral("mtextDirectionY"));
    p.directionZ = propertyDouble(entity, QStringLiteral("mtextDirectionZ"));
    p.hasExtrusion = propertyBool(entity, QStringLiteral("hasExtrusion"));
    p.extrusionX = propertyDouble(entity, QStringLiteral("extrusionX"));
    p.extrusionY = propertyDouble(entity, QStringLiteral("extrusionY"));
    p.extrusionZ = propertyDouble(entity, QStringLiteral("extrusionZ"), 1.0);
    p.horizontalAlignment = propertyInt(entity, QStringLiteral("horizontalAlignment"));
    p.verticalAlignment = propertyInt(entity, QStringLiteral("verticalAlignment"));
    return f;
}

// The typed numbers of a parsed text, as its property map reads them.
void readNumbers(const DxfTextNumbers &n, PropertyFacts &f)
{
    f.lineSpacingFactor = n.value(DxfTextNumbers::LineSpacingFactor);
    f.actualHeight = n.value(DxfTextNumbers::Height43);
    f.definedHeight = f.actualHeight;
    CadContrastPlacement &p = f.placement;
    p.z = n.value(DxfTextNumbers::SourceZ);
    p.rotation = n.value(DxfTextNumbers::Rotation);
    const DxfTextNumbers::Rare *rare = n.rare();
    const bool direction = (n.flags & DxfTextNumbers::HasDirection) && rare;
    p.directionX = direction ? rare->direction[0] : 1.0;
    p.directionY = direction ? rare->direction[1] : 0.0;
    p.directionZ = direction ? rare->direction[2] : 0.0;
    const bool extrusion = (n.flags & DxfTextNumbers::HasExtrusion) && rare;
    p.extrusionX = extrusion ? rare->extrusion[0] : 0.0;
    p.extrusionY = extrusion ? rare->extrusion[1] : 0.0;
    p.extrusionZ = extrusion ? rare->extrusion[2] : 1.0;
}

// The facts of a text. A parsed text keeps its numbers typed and shares the
// map of its categorical facts with every text of its category: the
// categorical facts are read once per shared map (a few per drawing), the
// numbers straight from their fields; a text with a plain map is read key
// by key. Reading each text's map key by key was 40 % of a text-dense
// layout (bench_dxf_write_contrast).
class FactsCache
{
public:
    PropertyFacts of(const TextEntity &entity)
    {
        const DxfTextNumbers *numbers = entity.properties.numbers();
        if (!numbers)
            return readFacts(entity);
        PropertyFacts f = categoryOf(entity).facts;
        readNumbers(*numbers, f);
        return f;
    }

    // The text's layout, block and paper space as one key; its rotation.
    const QString &layoutKeyOf(const TextEntity &entity, double *rotation)
    {
        const DxfTextNumbers *numbers = entity.properties.numbers();
        if (!numbers) {
            *rotation = propertyDouble(entity, QStringLiteral("rotation"));
            m_plainKey = contrastLayoutKey(entity);
            m_lastValid = false;
            return m_plainKey;
        }
        *rotation = numbers->value(DxfTextNumbers::Rotation);
        const Slot &slot = categoryOf(entity);
        const QString &block = (numbers->flags & DxfTextNumbers::HasBlockName) ? numbers->blockName() : none();
        // Texts come in file order: neighbours share their block and category.
        if (!m_lastValid || !m_lastMap.isSharedWith(slot.map) || m_lastBlock != block) {
            m_lastMap = slot.map;
            m_lastBlock = block;
            m_lastKey = slot.facts.placement.layoutName + QChar(0x1f) + block + QChar(0x1f)
                + QString::number(slot.facts.placement.paperSpace);
            m_lastValid = true;
        }
        return m_lastKey;
    }

private:
    struct Slot
    {
        bool valid = false;
        QVariantMap map;
        PropertyFacts facts; // the categorical part only
    };

    static const QString &none()
    {
        static const QString empty;
        return empty;
    }

    // The categorical facts of a parsed text's shared map, read from the
    // map alone: the typed keys are never in it.
    const Slot &categoryOf(const TextEntity &entity)
    {
        const QVariantMap &shared = entity.properties.sharedPart();
        // Texts come in file order: most share the last one's category.
        if (m_slots[m_last].valid && m_slots[m_last].map.isSharedWith(shared))
            return m_slots[m_last];
        for (size_t i = 0; i < m_slots.size(); ++i) {
            if (m_slots[i].valid && m_slots[i].map.isSharedWith(shared)) {
                m_last = i;
                return m_slots[i];
            }
        }
        m_last = m_next;
        Slot &slot = m_slots[m_next];
        m_next = (m_next + 1) % m_slots.size();
        slot.map = shared;
        TextEntity categorical;
        categorical.properties = TextProperties(shared);
        slot.facts = readFacts(categorical);
        slot.valid = true;
        return slot;
    }

    // A drawing has a few dozen categories (type, layer, style, section):
    // too few slots re-read a map for most texts.
    std::array<Slot, 64> m_slots;
    size_t m_next = 0;
    size_t m_last = 0;
    QString m_plainKey;
    QVariantMap m_lastMap;
    QString m_lastBlock;
    QString m_lastKey;
    bool m_lastValid = false;
};

struct MTextExtent
{
    bool valid = false;
    int lines = 1;
    double height = 0.0;
    double above = 0.0;
    double below = 0.0;
};

MTextExtent measureMTextExtent(const TextEntity &entity, const PropertyFacts &facts, double h)
{
    MTextExtent extent;
    extent.height = h;
    if (!facts.isMText)
        return extent;
    extent.lines = CadContrastLayoutEngine::estimateLineCount(entity.text, h, entity.width);
    double f = facts.lineSpacingFactor;
    if (!(f > 0.0) || !std::isfinite(f))
        f = 1.0;
    f = std::clamp(f, 0.25, 4.0);
    double a = facts.actualHeight;
    if (a <= 0.0)
        a = facts.definedHeight;
    const double estimate = h + (extent.lines - 1) * h * 1.6666666666666667 * f;
    const double scaled = (a > 0.0 && std::isfinite(a) && entity.height > 0.0 && std::isfinite(entity.height))
        ? a * h / entity.height
        : 0.0;
    extent.height = std::max({h, estimate, scaled});
    extent.valid = scaled > 1.75 * h || extent.lines > 1;
    if (!extent.valid)
        return extent;
    const int p = facts.attachmentPoint;
    const double r = (p >= 7 && p <= 9) ? 1.0 : (p >= 4 && p <= 6) ? 0.5 : 0.0;
    extent.above = r * extent.height;
    extent.below = (1.0 - r) * extent.height;
    return extent;
}

struct GridLine
{
    double position = 0.0;
    double from = 0.0;
    double to = 0.0;
    double deviation = 0.0;
    // The largest `to` of the lines of its group up to this one (by `from`).
    double reach = 0.0;
};

struct EntityCell
{
    bool found = false;
    double left = 0.0;
    double right = 0.0;
    double top = 0.0;
    double bottom = 0.0;
};

// Whether a line of one position group [begin, end), sorted by `from`,
// counts. Only lines with across >= from - margin can count, and that test
// holds for a prefix of the group; the rest of the test is checked line by
// line from the end of that prefix, where a covering line usually is, and
// no further than the lines that still reach `across`: the lines of a grid
// repeated along the group (sheets side by side) end before it.
template<typename Iterator>
bool groupCounts(Iterator begin, Iterator end, double across, double tolerance, double margin)
{
    Iterator it = std::partition_point(begin, end, [&](const GridLine &line) { return across >= line.from - margin; });
    while (it != begin) {
        --it;
        if (it->reach + margin < across)
            return false;
        if (it->deviation <= tolerance && across >= it->from - margin && across <= it->to + margin)
            return true;
    }
    return false;
}

// Nearest counting line on each side of `v`: the lines are sorted by
// position (then by start), so walking outwards from v group by group, the
// first group with a counting line is the answer.
void nearestLines(const std::vector<GridLine> &lines, double v, double across, double reach, double tolerance,
                  double margin, bool *haveBelow, double *below, bool *haveAbove, double *above)
{
    const auto byPosition = [](const GridLine &line, double value) { return line.position < value; };
    const auto positionBefore = [](double value, const GridLine &line) { return value < line.position; };
    for (auto it = std::lower_bound(lines.begin(), lines.end(), v, byPosition);
         it != lines.end() && it->position <= v + reach;) {
        const auto groupEnd = std::upper_bound(it, lines.end(), it->position, positionBefore);
        if (groupCounts(it, groupEnd, across, tolerance, margin)) {
            *haveAbove = true;
            *above = it->position;
            break;
        }
        it = groupEnd;
    }
    // Lines at exactly v count on both sides.
    auto last = std::upper_bound(lines.begin(), lines.end(), v, positionBefore);
    while (last != lines.begin()) {
        const double position = std::prev(last)->position;
        if (position < v - reach)
            break;
        const auto groupBegin = std::lower_bound(lines.begin(), last, position, byPosition);
        if (groupCounts(groupBegin, last, across, tolerance, margin)) {
            *haveBelow = true;
            *below = position;
            break;
        }
        last = groupBegin;
    }
}

// Where a text's ink lies along its up vector, relative to its insertion
// point: from `low` to `high`.
struct InkSpan
{
    double low = 0.0;
    double high = 0.0;
};

// Where along its line a text runs from its insertion point: 1 from it
// (left), 2 around it (centre), 3 up to it (right); by an MTEXT's
// attachment point (group 71) or a TEXT's horizontal alignment (group 72:
// centre and middle are centred, right ends at the point, the rest start
// there).
int attachmentColumn(int attachment)
{
    return (attachment >= 1 && attachment <= 9) ? ((attachment - 1) % 3) + 1 : 1;
}

int alignmentColumn(int horizontal)
{
    return (horizontal == 1 || horizontal == 4) ? 2 : horizontal == 2 ? 3 : 1;
}

// The stretch of a line `width` long in `column`, from the insertion point,
// with `gap` more at both ends.
InkSpan columnSpan(int column, double width, double gap = 0.0)
{
    return column == 2 ? InkSpan{-width / 2 - gap, width / 2 + gap}
        : column == 3  ? InkSpan{-width - gap, gap}
                       : InkSpan{0.0 - gap, width + gap};
}

// Gap between the nearest inks of a source and its translation, in heights
// of the larger of the two.
constexpr double inkGap = 0.25;
// Smallest height a translation in a tight cell shrinks to, in source heights.
constexpr double minimumTightHeight = 0.15;

// Ink of a one-line TEXT of height h by its alignment (groups 72 and 73).
// Where renderers differ on the baseline (bottom, middle), both are covered.
InkSpan textSpan(int horizontal, int vertical, double h, const CadInkReach &reach)
{
    double baseLow = 0.0, baseHigh = 0.0;
    if (vertical == 3) {
        baseLow = baseHigh = -1.0; // cap top on the point
    } else if (vertical == 2) {
        baseLow = baseHigh = -0.5; // cap middle on the point
    } else if (vertical == 1) {
        baseHigh = 0.36; // descender line on the point
    } else if (horizontal == 4) {
        baseLow = -0.5; // middle of the caps or of the lower-case letters
        baseHigh = -0.36;
    }
    return InkSpan{(baseLow - reach.below) * h, (baseHigh + reach.above) * h};
}

struct IndexEntry
{
    qsizetype entity = 0;
    QString comparisonKey;
    size_t keyHash = 0;
    double rotation = 0.0;
    int layout = 0;
    bool pointText = true; // a one-line text, not an MTEXT
};

// Where a text's ink runs along its line, from its insertion point.
// `plain`: the text through stripMTextCodes.
InkSpan alongSpan(const TextEntity &entity, const QString &plain, const PropertyFacts &facts, double h);

// A text as the texts around it see it, derived once per text: where it
// stands, its cell, and its ink along its line and its up vector.
struct InkItem
{
    double x = 0.0;
    double y = 0.0;
    double rotation = 0.0;
    double height = 0.0; // at least 0.01
    InkSpan along;
    InkSpan across;
    qsizetype entity = 0;
    bool pointText = true;
};

// The items of one row of cells of one layout: [begin, end) of the item
// list, sorted by cell column.
struct InkBand
{
    int layout = 0;
    qint64 cy = 0;
    qsizetype begin = 0;
    qsizetype end = 0;
};

class ContrastLayout
{
public:
    ContrastLayout(const ParseResult &parse, const TaskConfig &config, const DxfLocationIndex &locations)
        : m_parse(parse)
        , m_config(config)
        , m_locations(locations)
        , m_textOnly(!dxfVersionHasSubclassMarkers(parse.dxfVersion))
    {
    }

    CadContrastLayoutPlan run(const QList<TranslationResult> &results, const CadContrastProgressCallback &progress);
    // Hands the indexes of a finished run to a pool thread to free.
    void releaseLater()
    {
        releaseCadContrastLater(std::move(m_entries), std::move(m_plainTexts), std::move(m_inkItems),
                                std::move(m_itemColumns), std::move(m_inkBands), std::move(m_horizontal), std::move(m_vertical),
                                std::move(m_textByKey), std::move(m_layoutIds));
    }

private:
    void buildIndex();
    bool hasNearbyTranslation(qsizetype entityIndex, const QString &k) const;
    bool matchesNear(const InkItem &item, const TextEntity &self, const QString &k, size_t kHash,
                     double theta, double r) const;
    EntityCell findEnclosingCell(const TextEntity &entity) const;
    InkSpan sourceInk(const TextEntity &entity, const QString &plainSource, const PropertyFacts &facts,
                      const CadContrastPlacement &p, const MTextExtent &extent) const;
    // What one thread of the layout keeps between texts.
    struct Caches
    {
        FactsCache facts;
        QHash<QString, CadFontInk> inkByStyle;
    };
    // One translated text and what became of it; its placement goes
    // straight to its place in the plan.
    struct Job
    {
        qsizetype entity = 0;
        qsizetype location = 0;
        qsizetype first = -1;     // the key's first location
        qsizetype placement = -1; // index in the plan's placements
        QString key;
        QString translation;
        QString plainTranslation; // through stripMTextCodes
        bool skippedUnchanged = false;
        bool skippedExisting = false;
        QStringList warnings;
        qint32 fallbacks = 0;
    };
    // The text, locations and translation of one result; entity -1 when
    // it is not to be placed.
    void find(const TranslationResult &result, Job &job) const;
    // Whether the text is passed over: its translation changes nothing,
    // or one stands near it already.
    void screen(Job &job) const;
    CadFontInk translationFont(const QString &style, Caches &caches) const;
    // Where the nearest ink of another text begins on the translation's
    // side of its source, along the up vector from the source's insertion
    // point; none within `reach` of the source's ink.
    std::optional<double> neighbourInk(qsizetype entityIndex, const InkSpan &source, const InkSpan &along,
                                       double ux, double uy, double reach, bool prepend) const;
    // Whether no other text's ink lies on the source's line within `along`;
    // with `own`, texts whose ink meets the source's own ink as it stands
    // (own->first across, own->second along) do not count.
    bool lineIsFree(qsizetype entityIndex, const InkSpan &source, const InkSpan &along, double ux,
                    double uy, const std::optional<std::pair<InkSpan, InkSpan>> &own = std::nullopt) const;
    // Calls visit(low, high, alongLow, alongHigh) with the ink, along the up
    // vector and along the line, of every
    // other text whose ink reaches into the box `across` x `along` around
    // the text's insertion point (the up vector, the line direction).
    // Calls visit(item) with every ink item of `layout` within the cell
    // numbers given, until it answers true. Only occupied rows are visited,
    // and in each only the columns asked for: a huge box costs no more than
    // the items it holds.
    template<typename Visit>
    bool anyItem(int layout, qint64 cx0, qint64 cx1, qint64 cy0, qint64 cy1, Visit &&visit) const;
    template<typename Visit>
    void forInkNear(qsizetype entityIndex, double ux, double uy, const InkSpan &across, const InkSpan &along,
                    Visit &&visit) const;
    CadFontInk fontOfStyle(const QString &style) const;
    // The ink of a text for its neighbours; false for a blank text, which
    // is no one's neighbour.
    // `plain`: the text through stripMTextCodes.
    bool neighbourInkOf(const TextEntity &entity, const QString &plain, FactsCache &facts, InkItem *item) const;
    // `plainSource` and `plainTranslation`: the texts through stripMTextCodes.
    // The placement without its handle; its warnings and fallbacks go to
    // `job`.
    CadContrastPlacement place(qsizetype entityIndex, const DxfTextLocation &location, const QString &key,
                               const QString &translation, const QString &plainSource,
                               const QString &plainTranslation, Job &job, Caches &caches) const;

    const ParseResult &m_parse;
    const TaskConfig &m_config;
    // The writer's index of the locations by key: a key's text is its last
    // location's (or, for a parse whose texts and locations differ, its
    // last text by m_textByKey).
    const DxfLocationIndex &m_locations;
    // Before R13 a drawing has no MTEXT: new texts are TEXT records only.
    const bool m_textOnly;
    QHash<QString, qsizetype> m_textByKey; // only when not aligned
    double m_cellSize = 16.0;
    std::vector<IndexEntry> m_entries;
    std::vector<QString> m_plainTexts; // each text through stripMTextCodes
    QHash<QString, int> m_layoutIds;
    // Every non-blank text's ink, by layout, cell row and cell column, so a
    // search reads rows of prepared items instead of re-deriving each
    // neighbour's ink from its string (that was 92 % of a text-dense append).
    // Blank texts have no comparison key either: the search for a nearby
    // translation reads the same rows.
    std::vector<InkItem> m_inkItems;
    // Each item's cell column beside it: a search finds a row's first
    // column in these 8-byte numbers instead of in the items, each a cache
    // line of its own.
    std::vector<qint64> m_itemColumns;
    std::vector<InkBand> m_inkBands;
    std::vector<GridLine> m_horizontal;
    std::vector<GridLine> m_vertical;
    quint64 m_handle = 1;
    QHash<QString, CadStyleFont> m_styleFonts;
};

InkSpan ContrastLayout::sourceInk(const TextEntity &entity, const QString &plainSource, const PropertyFacts &facts,
                                  const CadContrastPlacement &p, const MTextExtent &extent) const
{
    const double h = p.newSourceHeight;
    // The source's own font is not known: the fixed factors cover common
    // Latin and CJK fonts.
    if (!facts.isMText) {
        const QString &plain = plainSource;
        const CadInkReach reach = cadTextInkReach(plain, CadFontInk());
        double height = h;
        if (p.horizontalAlignment == 3 && entity.properties.contains(QStringLiteral("alignX"))) {
            // An aligned text takes the height that fits its width between
            // its two points, whatever its group 40 says (with a margin
            // for the width estimate).
            const double span = std::hypot(propertyDouble(entity, QStringLiteral("alignX")) - entity.x,
                                           propertyDouble(entity, QStringLiteral("alignY")) - entity.y);
            const double natural = CadContrastLayoutEngine::estimateTextWidth(plain, 1.0);
            if (natural > 0 && std::isfinite(span))
                height = std::max(height, 1.15 * span / natural);
        }
        return textSpan(p.horizontalAlignment, p.verticalAlignment, height, reach);
    }
    CadInkReach reach = cadTextInkReach(MTextPlainTextProjection::visibleText(entity.text), CadFontInk());
    double height = extent.height;
    if (entity.text.contains(QLatin1String("\\S"))) {
        // Stacked fractions: a line may grow to both parts' height, and the
        // lower part reaches below the baseline.
        height += 1.4 * h;
        reach.below = std::max(reach.below, 0.5);
    }
    // The box runs from the first line's cap top to the last baseline.
    const int a = facts.attachmentPoint;
    const double r = (a >= 7 && a <= 9) ? 1.0 : (a >= 4 && a <= 6) ? 0.5 : 0.0;
    return InkSpan{-(1.0 - r) * height - reach.below * h, r * height + (reach.above - 1.0) * h};
}

CadFontInk ContrastLayout::translationFont(const QString &style, Caches &caches) const
{
    // Most texts share a few styles: the answer is kept per style name.
    const auto known = caches.inkByStyle.constFind(style);
    if (known != caches.inkByStyle.constEnd())
        return *known;
    const CadFontInk ink = fontOfStyle(style);
    caches.inkByStyle.insert(style, ink);
    return ink;
}

CadFontInk ContrastLayout::fontOfStyle(const QString &style) const
{
    const auto found = m_styleFonts.constFind(style.trimmed().toUpper());
    if (found != m_styleFonts.constEnd() && found->chineseCapable) {
        if (!found->bigFont.trimmed().isEmpty())
            return cadBigFontInk();
        return cadTrueTypeFontInk(found->fontFile);
    }
    // The writer gives the translation a style with this font.
    return cadTrueTypeFontInk(QString::fromLatin1(cadChineseFontFile));
}

void ContrastLayout::buildIndex()
{
    const QList<TextEntity> &entities = m_parse.entities;
    // Each text's entry (comparison key, key hash, rotation, kind), code
    // strip, ink and layout key, in chunks on helper threads while this one
    // reads the style table, then on this one too; only the layout numbers
    // are given in order.
    const qsizetype count = entities.size();
    m_entries.resize(static_cast<size_t>(count));
    m_plainTexts.resize(static_cast<size_t>(count));
    std::vector<InkItem> inks(static_cast<size_t>(count));
    std::vector<char> inked(static_cast<size_t>(count), 0);
    std::vector<QString> layoutKeys(static_cast<size_t>(count));
    const bool aligned = m_parse.textLocations.size() == entities.size();
    const auto prepare = [this, &entities, &inks, &inked, &layoutKeys, aligned](qsizetype from, qsizetype to,
                                                                                FactsCache &facts) {
        for (qsizetype i = from; i < to; ++i) {
            const TextEntity &entity = entities.at(i);
            IndexEntry &entry = m_entries[size_t(i)];
            entry.entity = i;
            // The code strip once per text, for its key, its ink and its placement.
            QString &plain = m_plainTexts[size_t(i)];
            plain = CadContrastLayoutEngine::stripMTextCodes(entity.text);
            entry.comparisonKey = comparisonKeyOfPlain(plain);
            entry.keyHash = qHash(entry.comparisonKey);
            inked[size_t(i)] = neighbourInkOf(entity, plain, facts, &inks[size_t(i)]);
            layoutKeys[size_t(i)] = facts.layoutKeyOf(entity, &entry.rotation);
            entry.pointText = aligned ? m_parse.textLocations.at(i).entityType != QLatin1String("MTEXT")
                                      : !readFacts(entity).isMText;
        }
    };
    const int threads = count < 2048 ? 1 : std::clamp(QThread::idealThreadCount(), 2, 4);
    std::vector<double> heights;
    double tolerance = 1e-6;
    constexpr qsizetype chunk = 256;
    std::vector<FactsCache> facts(static_cast<size_t>(threads));
    DxfChunkRun run((count + chunk - 1) / chunk, threads, [&](int thread, qsizetype c) {
        prepare(c * chunk, std::min(count, (c + 1) * chunk), facts[size_t(thread)]);
        return true;
    });
    m_styleFonts = readCadStyleFonts(m_parse);
    if (!m_locations.alignedWithTexts()) {
        m_textByKey.reserve(entities.size());
        for (qsizetype i = 0; i < entities.size(); ++i)
            m_textByKey.insert(DxfLocationIndex::keyOf(entities.at(i).id), i);
    }
    heights.reserve(size_t(entities.size()));
    for (const TextEntity &entity : entities) {
        if (entity.height > 0.0 && std::isfinite(entity.height))
            heights.push_back(entity.height);
        if (std::isfinite(entity.height))
            tolerance = std::max(tolerance, 0.01 * std::max(entity.height, 0.01));
    }
    run.join();
    // One cell per search radius (4 heights) of the median text: a search
    // then reads at most 3 x 3 small cells instead of up to 2 x 2 cells four
    // times as wide, which held most of a dense drawing's texts
    // (bench_dxf_write_contrast: layout -48 %).
    if (!heights.empty()) {
        const auto middle = heights.begin() + qsizetype(heights.size() / 2);
        std::nth_element(heights.begin(), middle, heights.end());
        m_cellSize = std::max(4.0 * *middle, 0.01);
    }

    // Each inked text's layout, row and column, to sort by.
    struct Order
    {
        int layout;
        qint64 cy;
        qint64 cx;
        qsizetype entity;
    };
    std::vector<Order> order;
    order.reserve(size_t(entities.size()));
    // Neighbours share their layout: its number is looked up on a change.
    QString lastLayoutKey;
    int lastLayout = -1;
    for (qsizetype i = 0; i < entities.size(); ++i) {
        const TextEntity &entity = entities.at(i);
        IndexEntry &entry = m_entries[size_t(i)];
        const QString &layoutKey = layoutKeys[size_t(i)];
        if (lastLayout < 0 || layoutKey != lastLayoutKey) {
            auto layout = m_layoutIds.constFind(layoutKey);
            if (layout == m_layoutIds.constEnd())
                layout = m_layoutIds.insert(layoutKey, int(m_layoutIds.size()));
            lastLayoutKey = layoutKey;
            lastLayout = *layout;
        }
        entry.layout = lastLayout;
        if (inked[size_t(i)]) {
            InkItem &item = inks[size_t(i)];
            const qint64 cx = CadContrastLayoutEngine::cellNumber(entity.x, m_cellSize);
            item.rotation = entry.rotation;
            item.entity = i;
            item.pointText = entry.pointText;
            order.push_back(
                Order{entry.layout, CadContrastLayoutEngine::cellNumber(entity.y, m_cellSize), cx, i});
        }
    }
    releaseCadContrastLater(std::move(layoutKeys));
    {
        // Sort the items by layout, row and column, their keys side by side
        // (not through indices into two lists); each item is copied once,
        // into its sorted place; then one band per row.
        std::sort(order.begin(), order.end(), [](const Order &a, const Order &b) {
            if (a.layout != b.layout)
                return a.layout < b.layout;
            if (a.cy != b.cy)
                return a.cy < b.cy;
            return a.cx < b.cx;
        });
        m_inkItems.reserve(order.size());
        m_itemColumns.reserve(order.size());
        for (const Order &row : order) {
            if (m_inkBands.empty() || m_inkBands.back().layout != row.layout || m_inkBands.back().cy != row.cy)
                m_inkBands.push_back(
                    InkBand{row.layout, row.cy, qsizetype(m_inkItems.size()), qsizetype(m_inkItems.size())});
            m_inkItems.push_back(inks[size_t(row.entity)]);
            m_itemColumns.push_back(row.cx);
            m_inkBands.back().end = qsizetype(m_inkItems.size());
        }
    }

    for (const CadAxisSegment &segment : m_parse.axisSegments) {
        if (segment.dxfSection != QLatin1String("ENTITIES"))
            continue;
        const double dy = std::abs(segment.y2 - segment.y1);
        const double dx = std::abs(segment.x2 - segment.x1);
        if (dy <= tolerance)
            m_horizontal.push_back({(segment.y1 + segment.y2) / 2, std::min(segment.x1, segment.x2),
                                    std::max(segment.x1, segment.x2), dy});
        else if (dx <= tolerance)
            m_vertical.push_back({(segment.x1 + segment.x2) / 2, std::min(segment.y1, segment.y2),
                                  std::max(segment.y1, segment.y2), dx});
    }
    const auto byPosition = [](const GridLine &a, const GridLine &b) {
        return a.position != b.position ? a.position < b.position : a.from < b.from;
    };
    std::sort(m_horizontal.begin(), m_horizontal.end(), byPosition);
    std::sort(m_vertical.begin(), m_vertical.end(), byPosition);
    for (std::vector<GridLine> *lines : {&m_horizontal, &m_vertical}) {
        for (size_t i = 0; i < lines->size(); ++i) {
            GridLine &line = (*lines)[i];
            // Sorted by position: a line not after the one before is in its
            // group (or past a nan, where the reach only grows).
            const bool sameGroup = i > 0 && !((*lines)[i - 1].position < line.position);
            line.reach = sameGroup ? std::max((*lines)[i - 1].reach, line.to) : line.to;
        }
    }

    if (contrastRecordsWithoutHandles(m_parse)) {
        // New texts without handles: the reader numbers the texts that have
        // none 1, 2, ... in file order, and the writer puts the new texts
        // after all of them, so they get the next numbers.
        const quint64 last = m_parse.syntheticIds;
        m_handle = last < std::numeric_limits<quint64>::max() ? last + 1 : 1;
    } else {
        m_handle = m_parse.maxHandle == std::numeric_limits<quint64>::max() ? 1 : m_parse.maxHandle + 1;
    }
}

// Cheapest test first: position, then rotation, identity, and only then
// the keys, compared by hash and length before any character.
bool ContrastLayout::matchesNear(const InkItem &item, const TextEntity &self, const QString &k, size_t kHash,
                                 double theta, double r) const
{
    // The item holds the text's point and rotation: its entry and text are
    // read only for the few near enough.
    const double dx = item.x - self.x;
    const double dy = item.y - self.y;
    // |dx| > r means hypot(dx, dy) > r (or nan): never a match.
    if (std::abs(dx) > r || std::abs(dy) > r || !(std::hypot(dx, dy) <= r))
        return false;
    const double d = std::fmod(std::abs(item.rotation - theta), 360.0);
    if (!(std::min(d, 360.0 - d) <= 3.0))
        return false;
    const IndexEntry &entry = m_entries[size_t(item.entity)];
    const QString &e = entry.comparisonKey;
    if (e.isEmpty() || m_parse.entities.at(entry.entity).id == self.id)
        return false;
    if (e.size() == k.size())
        return entry.keyHash == kHash && e == k;
    if (e.size() < k.size())
        return e.size() >= 6 && k.contains(e);
    return k.size() >= 6 && e.contains(k);
}

// `k`: the translation's comparison key.
bool ContrastLayout::hasNearbyTranslation(qsizetype entityIndex, const QString &k) const
{
    if (k.size() < 2)
        return false;
    const TextEntity &entity = m_parse.entities.at(entityIndex);
    const IndexEntry &self = m_entries[size_t(entityIndex)];
    const double r = 4.0 * std::max(entity.height, 0.01);
    const double theta = self.rotation;
    const size_t kHash = qHash(k);
    const qint64 cx0 = CadContrastLayoutEngine::cellNumber(entity.x - r, m_cellSize);
    const qint64 cx1 = CadContrastLayoutEngine::cellNumber(entity.x + r, m_cellSize);
    const qint64 cy0 = CadContrastLayoutEngine::cellNumber(entity.y - r, m_cellSize);
    const qint64 cy1 = CadContrastLayoutEngine::cellNumber(entity.y + r, m_cellSize);
    if (cx1 < cx0 || cy1 < cy0)
        return false;
    return anyItem(self.layout, cx0, cx1, cy0, cy1, [&](const InkItem &item) {
        return matchesNear(item, entity, k, kHash, theta, r);
    });
}

template<typename Visit>
bool ContrastLayout::anyItem(int layout, qint64 cx0, qint64 cx1, qint64 cy0, qint64 cy1, Visit &&visit) const
{
    auto band = std::lower_bound(m_inkBands.begin(), m_inkBands.end(), std::make_pair(layout, cy0),
                                 [](const InkBand &b, const std::pair<int, qint64> &v) {
                                     return b.layout < v.first || (b.layout == v.first && b.cy < v.second);
                                 });
    for (; band != m_inkBands.end() && band->layout == layout && band->cy <= cy1; ++band) {
        const auto columns = m_itemColumns.begin();
        for (auto it = std::lower_bound(columns + band->begin, columns + band->end, cx0);
             it != columns + band->end && *it <= cx1; ++it) {
            if (visit(m_inkItems[size_t(it - columns)]))
                return true;
        }
    }
    return false;
}

EntityCell ContrastLayout::findEnclosingCell(const TextEntity &entity) const
{
    const double c = std::max(entity.height, 0.01);
    const double tc = std::max(0.01 * c, 1e-6);
    const double m = 0.75 * c;
    const double reach = 160.0 * c;
    EntityCell cell;
    bool top = false, bottom = false, left = false, right = false;
    nearestLines(m_horizontal, entity.y, entity.x, reach, tc, m, &bottom, &cell.bottom, &top, &cell.top);
    nearestLines(m_vertical, entity.x, entity.y, reach, tc, m, &left, &cell.left, &right, &cell.right);
    cell.found = top && bottom && left && right && cell.bottom < cell.top && cell.left < cell.right;
    return cell;
}

// Whether the location's value is read with MTEXT codes: everything but
// the one-line texts and attributes.
bool holdsMTextCodes(const DxfTextLocation &location)
{
    return location.entityType != QLatin1String("TEXT") && location.entityType != QLatin1String("ATTRIB")
        && location.entityType != QLatin1String("ATTDEF");
}

bool isFinitePlacement(const CadContrastPlacement &p)
{
    const double values[] = {p.x, p.y, p.z, p.rotation, p.directionX, p.directionY, p.directionZ,
                             p.extrusionX, p.extrusionY, p.extrusionZ, p.sourceHeight, p.newSourceHeight,
                             p.inlineScale, p.translationHeight, p.mtextWidth, p.lineStepX, p.lineStepY,
                             p.lineStepZ};
    return std::all_of(std::begin(values), std::end(values), [](double v) { return std::isfinite(v); });
}

// Where a text's ink runs along its line, from its insertion point.
InkSpan alongSpan(const TextEntity &entity, const QString &plain, const PropertyFacts &facts, double h)
{
    if (!facts.isMText)
        return columnSpan(alignmentColumn(facts.placement.horizontalAlignment), plainTextWidth(plain, h));
    double width = 0.0;
    const QStringList lines = MTextPlainTextProjection::visibleText(entity.text).split(QLatin1Char('\n'));
    for (const QString &line : lines)
        width = std::max(width, CadContrastLayoutEngine::estimateTextWidth(line, h));
    if (entity.width > 0.0)
        width = std::min(width, entity.width);
    return columnSpan(attachmentColumn(facts.attachmentPoint), width);
}

template<typename Visit>
void ContrastLayout::forInkNear(qsizetype entityIndex, double ux, double uy, const InkSpan &across,
                                const InkSpan &along, Visit &&visit) const
{
    const TextEntity &entity = m_parse.entities.at(entityIndex);
    const IndexEntry &self = m_entries[size_t(entityIndex)];
    const double vx = uy, vy = -ux; // along the line
    // Texts that start or end well outside the stretch may still reach
    // into it: the search runs wider than the stretch.
    const double margin = 24.0 * std::max(entity.height, 0.01);
    double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
    for (const double a : {along.low - margin, along.high + margin}) {
        for (const double b : {across.low, across.high}) {
            const double x = entity.x + a * vx + b * ux, y = entity.y + a * vy + b * uy;
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
        }
    }
    if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(y0) || !std::isfinite(y1))
        return;
    const auto consider = [&](const InkItem &item) {
        if (item.entity == entityIndex)
            return;
        const double turn = std::fmod(std::abs(item.rotation - self.rotation), 360.0);
        if (!(std::min(turn, 360.0 - turn) <= 3.0))
            return;
        const double dx = item.x - entity.x, dy = item.y - entity.y;
        const double du = dx * ux + dy * uy, dv = dx * vx + dy * vy;
        if (!std::isfinite(du) || !std::isfinite(dv))
            return;
        const double h = item.height;
        if (item.pointText && (du - 2.5 * h > across.high || du + 2.5 * h < across.low))
            return;
        if (!(dv + item.along.high > along.low && dv + item.along.low < along.high))
            return;
        const double low = du + item.across.low, high = du + item.across.high;
        if (high > across.low && low < across.high)
            visit(low, high, dv + item.along.low, dv + item.along.high);
    };
    const qint64 cx0 = CadContrastLayoutEngine::cellNumber(x0, m_cellSize);
    const qint64 cx1 = CadContrastLayoutEngine::cellNumber(x1, m_cellSize);
    const qint64 cy0 = CadContrastLayoutEngine::cellNumber(y0, m_cellSize);
    const qint64 cy1 = CadContrastLayoutEngine::cellNumber(y1, m_cellSize);
    if (cx1 < cx0 || cy1 < cy0)
        return;
    anyItem(self.layout, cx0, cx1, cy0, cy1, [&](const InkItem &item) {
        consider(item);
        return false;
    });
}

bool ContrastLayout::neighbourInkOf(const TextEntity &entity, const QString &plain, FactsCache &factsCache,
                                    InkItem *item) const
{
    if (entity.text.trimmed().isEmpty())
        return false;
    const double h = std::max(entity.height, 0.01);
    const PropertyFacts facts = factsCache.of(entity);
    item->x = entity.x;
    item->y = entity.y;
    item->height = h;
    item->along = alongSpan(entity, plain, facts, h);
    CadContrastPlacement q;
    q.newSourceHeight = h;
    q.horizontalAlignment = facts.placement.horizontalAlignment;
    q.verticalAlignment = facts.placement.verticalAlignment;
    item->across = sourceInk(entity, plain, facts, q, measureMTextExtent(entity, facts, h));
    return true;
}

std::optional<double> ContrastLayout::neighbourInk(qsizetype entityIndex, const InkSpan &source, const InkSpan &along,
                                                   double ux, double uy, double reach, bool prepend) const
{
    std::optional<double> limit;
    const InkSpan across = prepend ? InkSpan{source.high, source.high + reach} : InkSpan{source.low - reach, source.low};
    forInkNear(entityIndex, ux, uy, across, along, [&](double low, double high, double, double) {
        // Only texts on the translation's side of the source: a text beside
        // the source is not in the way of a text below or above it.
        const double middle = (low + high) / 2;
        if (prepend && middle > source.high)
            limit = std::min(limit.value_or(low), std::max(low, source.high));
        else if (!prepend && middle < source.low)
            limit = std::max(limit.value_or(high), std::min(high, source.low));
    });
    return limit;
}

bool ContrastLayout::lineIsFree(qsizetype entityIndex, const InkSpan &source, const InkSpan &along, double ux,
                                double uy, const std::optional<std::pair<InkSpan, InkSpan>> &own) const
{
    bool free = true;
    forInkNear(entityIndex, ux, uy, source, along, [&](double low, double high, double alongLow, double alongHigh) {
        const bool meetsOwn = own && high > own->first.low && low < own->first.high && alongHigh > own->second.low
            && alongLow < own->second.high;
        if (!meetsOwn)
            free = false;
    });
    return free;
}

CadContrastPlacement ContrastLayout::place(qsizetype entityIndex, const DxfTextLocation &location,
                                           const QString &key, const QString &translation,
                                           const QString &plainSource, const QString &plainTranslation, Job &job,
                                           Caches &caches) const
{
    const TextEntity &entity = m_parse.entities.at(entityIndex);
    const bool prepend = m_config.cadWriteMode == CadWriteMode::Prepend;
    PropertyFacts facts = caches.facts.of(entity);
    CadContrastPlacement p = std::move(facts.placement); // the rest of facts is read below
    p.key = key;
    p.sourceText = entity.text;
    p.translatedText = translation;
    p.entityType = location.entityType;
    p.layer = entity.layer.trimmed().isEmpty() ? QStringLiteral("0") : entity.layer.trimmed();
    p.style = entity.style.trimmed().isEmpty() ? QStringLiteral("STANDARD") : entity.style.trimmed();
    p.ownerHandle = location.ownerHandle;
    const double H = std::max(entity.height, 0.01);
    p.sourceHeight = H;
    const double Q = std::clamp(m_config.drawingFontScale, 0.4, 1.0);

    const bool newEntity = location.dxfSection == QLatin1String("ENTITIES") && location.blockName.isEmpty()
        && (location.entityType == QLatin1String("MTEXT") || location.entityType == QLatin1String("TEXT"))
        && location.entityStart >= 0 && location.entityEnd > location.entityStart;
    // The source's own value shows "source / translation": where no new
    // entity can stand. Never taller than the source: a text below the
    // 0.01 floor of H keeps its own height as the base.
    const bool mtextValue = holdsMTextCodes(location);
    const double inlineBase = entity.height > 0.0 && std::isfinite(entity.height) ? entity.height : H;
    // Built only for a text that may show it.
    std::optional<QString> shownText;
    const auto shown = [&]() -> const QString & {
        if (!shownText)
            shownText = CadContrastLayoutEngine::buildInlineContrastText(entity.text, translation,
                                                                         m_config.cadWriteMode, mtextValue);
        return *shownText;
    };
    std::optional<QString> shownPlainText; // without its codes, for measuring
    const auto shownPlain = [&]() -> const QString & {
        if (!shownPlainText)
            shownPlainText = CadContrastLayoutEngine::stripMTextCodes(shown());
        return *shownPlainText;
    };
    const double inlineHeight = std::min(Q, 0.68) * inlineBase;
    const auto makeInline = [&](double h) {
        p.kind = CadContrastPlacementKind::Inline;
        p.inlineScale = h / inlineBase;
        p.newSourceHeight = h;
        p.inlineText = shown();
        p.translationHeight = 1.0;
        p.mtextWidth = 0.0;
        p.textLines = 1;
        ++job.fallbacks;
        return p;
    };
    const double theta = qDegreesToRadians(p.rotation);
    double ux = -std::sin(theta), uy = std::cos(theta), uz = 0.0;
    if (p.usesDirectionVector) {
        const double dx = p.directionX, dy = p.directionY, dz = p.directionZ;
        const double nx = p.hasExtrusion ? p.extrusionX : 0.0;
        const double ny = p.hasExtrusion ? p.extrusionY : 0.0;
        const double nz = p.hasExtrusion ? p.extrusionZ : 1.0;
        const double dl = std::sqrt(dx * dx + dy * dy + dz * dz);
        const double nl = std::sqrt(nx * nx + ny * ny + nz * nz);
        if (dl > 1e-12 && nl > 1e-12) {
            const double ax = nx / nl, ay = ny / nl, az = nz / nl;
            const double bx = dx / dl, by = dy / dl, bz = dz / dl;
            const double cx = ay * bz - az * by, cy = az * bx - ax * bz, cz = ax * by - ay * bx;
            const double cl = std::sqrt(cx * cx + cy * cy + cz * cz);
            if (cl > 1e-12) {
                ux = cx / cl;
                uy = cy / cl;
                uz = cz / cl;
            }
        }
    }
    // Whether the shown line at height h meets no other text's ink.
    const auto inlineFitsAt = [&](double h, const std::optional<std::pair<InkSpan, InkSpan>> &own = std::nullopt) {
        const double width = plainTextWidth(shownPlain(), h);
        const int column = facts.isMText ? attachmentColumn(facts.attachmentPoint)
                                         : alignmentColumn(p.horizontalAlignment);
        // The shown line's own ink at its height, and the gap a new text
        // keeps from every other text's ink, around it and at its ends.
        const double gap = inkGap * h;
        const InkSpan line = columnSpan(column, width, gap);
        CadContrastPlacement shownAt = p;
        shownAt.newSourceHeight = h;
        InkSpan ink = sourceInk(entity, shownPlain(), facts, shownAt,
                                measureMTextExtent(entity, facts, h));
        ink.low -= gap;
        ink.high += gap;
        return lineIsFree(entityIndex, ink, line, ux, uy, own);
    };
    if (!newEntity) {
        // In a block, an attribute or a dimension the source's own line is
        // the only place; its neighbours are the texts in the same
        // coordinates (the block's own, or the layout's). The line shrinks
        // until it keeps a new text's clearance from them, down to the
        // smallest height a new text takes in a tight cell. A text that
        // already meets the source as it stands (drawn over it) is no
        // shrinking's to clear.
        CadContrastPlacement asItStands = p;
        asItStands.newSourceHeight = H;
        const std::optional<std::pair<InkSpan, InkSpan>> own = std::pair{
            sourceInk(entity, plainSource, facts, asItStands, measureMTextExtent(entity, facts, H)),
            alongSpan(entity, plainSource, facts, H)};
        double h = inlineHeight;
        if (std::abs(uz) < 1e-9 && !inlineFitsAt(h, own)) {
            const double smallest = minimumTightHeight * inlineBase;
            if (inlineFitsAt(smallest, own)) {
                double low = smallest;
                for (int i = 0; i < 24; ++i) {
                    const double middle = (low + h) / 2;
                    (inlineFitsAt(middle, own) ? low : h) = middle;
                }
                h = low;
            } else {
                h = smallest;
                p.warning = QStringLiteral("实体 %1 的对照空间较紧，译文已使用最小安全字号写入，建议检查局部排版。")
                                .arg(entity.id);
                job.warnings.append(p.warning);
            }
        }
        return makeInline(h);
    }

    const EntityCell cell = findEnclosingCell(entity);
    p.newSourceHeight = cell.found ? H * 0.54 : H * 0.6;
    p.translationHeight = Q * H;
    const MTextExtent extent = measureMTextExtent(entity, facts, p.newSourceHeight);
    const double ws = plainTextWidth(plainSource, H);
    const double wt = plainTextWidth(plainTranslation, p.translationHeight);
    const double U = cell.found ? std::max(4.0 * p.translationHeight, (cell.right - cell.left) - 0.6 * H)
                                : std::min(std::max(2.4 * std::max(ws, entity.width), 12.0 * p.translationHeight),
                                           42.0 * p.translationHeight);
    const bool mtext = !m_textOnly
        && (entity.text.contains(QLatin1String("\\P")) || entity.text.contains(QLatin1Char('\n'))
            || translation.contains(QLatin1Char('\n')) || location.entityType == QLatin1String("MTEXT")
            || translation.size() > 72 || wt > 1.08 * U);
    p.kind = mtext ? CadContrastPlacementKind::NewMText : CadContrastPlacementKind::NewText;
    p.mtextWidth = mtext ? U : 0.0;
    if (m_textOnly)
        p.textLines = std::max(qint32(1), qint32(contrastTextLines(translation).size()));
    const int lines = mtext ? std::max(1, CadContrastLayoutEngine::estimateLineCount(translation, p.translationHeight, U))
                            : p.textLines;


    // Ink of the two texts along the up vector, relative to their own
    // insertion points, in drawing units: the source at its new height, the
    // translation per unit of its height (it may still shrink below).
    const InkSpan source = sourceInk(entity, plainSource, facts, p, extent);
    const CadInkReach reach = cadTextInkReach(plainTranslation, translationFont(p.style, caches));
    const double tight = 1.3 * (lines - 1);
    const auto translationSpan = [&](double h) {
        if (p.kind == CadContrastPlacementKind::NewMText) {
            // Top row: the first line's cap top sits on the insertion point;
            // bottom row: the last baseline does.
            return prepend ? InkSpan{-reach.below * h, (reach.above + tight) * h}
                           : InkSpan{-(1.0 + tight + reach.below) * h, (reach.above - 1.0) * h};
        }
        // A new TEXT leaves out aligned and fit (72 = 3, 5): it sits on its
        // baseline. The lines of a TEXT stack follow the first downwards.
        const bool stretched = p.horizontalAlignment == 3 || p.horizontalAlignment == 5;
        InkSpan span =
            stretched ? textSpan(0, 0, h, reach) : textSpan(p.horizontalAlignment, p.verticalAlignment, h, reach);
        span.low -= tight * h;
        return span;
    };
    const auto gapFor = [&](double h) { return inkGap * std::max(p.newSourceHeight, h); };
    const double k = reach.above + reach.below + tight;
    const auto need = [&](double h) { return k * h + gapFor(h); };

    // Room between the source's ink and the cell line or the nearest ink of
    // another text on the translation's side, less a margin.
    std::optional<double> room;
    bool betweenTexts = false; // the room ends at another text's ink
    if (cell.found && std::abs(p.rotation) <= 3.0)
        room = prepend ? cell.top - (entity.y + uy * source.high) - 0.15 * H
                       : (entity.y + uy * source.low) - cell.bottom - 0.15 * H;
    if (std::abs(uz) < 1e-9) {
        const double width = p.kind == CadContrastPlacementKind::NewMText ? std::min(wt, U) : wt;
        const int column = p.kind == CadContrastPlacementKind::NewMText ? attachmentColumn(facts.attachmentPoint)
                                                                        : alignmentColumn(p.horizontalAlignment);
        const InkSpan along = columnSpan(column, width);
        if (const std::optional<double> ink =
                neighbourInk(entityIndex, source, along, ux, uy, need(p.translationHeight) + 0.15 * H, prepend)) {
            const double free = prepend ? *ink - source.high - 0.15 * H : source.low - *ink - 0.15 * H;
            if (!room || free < *room) {
                room = free;
                betweenTexts = true;
            }
        }
    }
    if (room) {
        if (need(p.translationHeight) > *room) {
            // Largest height whose ink and gap fit the room.
            double reduced = *room / (k + inkGap);
            if (reduced < p.newSourceHeight)
                reduced = (*room - inkGap * p.newSourceHeight) / k;
            if (reduced >= 0.4 * H) {
                p.translationHeight = reduced;
            } else if (betweenTexts && inlineFitsAt(inlineHeight)) {
                // Rows of texts too close for a readable translation between
                // them (a dense title block): the source line shows both,
                // where the line has room for them.
                return makeInline(inlineHeight);
            } else {
                p.translationHeight = std::max(reduced, minimumTightHeight * H);
                p.warning = QStringLiteral("实体 %1 的对照空间较紧，译文已使用最小安全字号写入，建议检查局部排版。")
                                .arg(entity.id);
                job.warnings.append(p.warning);
                ++job.fallbacks;
            }
        }
    }

    // The translation's nearest ink keeps a gap from the source's nearest ink.
    const InkSpan target = translationSpan(p.translationHeight);
    const double d = prepend ? source.high - target.low + gapFor(p.translationHeight)
                             : target.high - source.low + gapFor(p.translationHeight);
    const double s = prepend ? 1.0 : -1.0;
    p.x = entity.x + s * d * ux;
    p.y = entity.y + s * d * uy;
    p.z = p.z + s * d * uz;
    if (p.textLines > 1) {
        // The pitch of a new MTEXT's lines (spacing 0.78).
        const double pitch = 1.3 * p.translationHeight;
        p.lineStepX = -pitch * ux;
        p.lineStepY = -pitch * uy;
        p.lineStepZ = -pitch * uz;
    }

    const int column = attachmentColumn(facts.attachmentPoint);
    p.attachmentPoint = prepend ? column + 6 : column;
    return p;
}

void ContrastLayout::find(const TranslationResult &result, Job &job) const
{
    job.entity = -1;
    if (!result.success)
        return;
    QString translation = result.translatedText.trimmed();
    QString key = DxfLocationIndex::keyOf(result.id); // empty for a blank id
    if (key.isEmpty() || translation.isEmpty())
        return;
    // The key's text; its location: the last in ENTITIES, else the first.
    const DxfLocationIndex::Range range = m_locations.rangeOf(key);
    if (range.first < 0)
        return;
    const qsizetype entity = m_locations.alignedWithTexts() ? range.last : m_textByKey.value(key, -1);
    if (entity < 0)
        return;
    job.location = range.first;
    job.first = range.first;
    for (qsizetype j = m_locations.next(range.first); j >= 0; j = m_locations.next(j)) {
        if (m_parse.textLocations.at(j).dxfSection == QLatin1String("ENTITIES"))
            job.location = j;
    }
    job.key = std::move(key);
    // SHX fonts draw the source's %%c, not the Ø its visible text showed.
    job.translation = MTextPlainTextProjection::restoreSpecialCodes(translation, m_parse.entities.at(entity).text);
    job.entity = entity;
}

void ContrastLayout::screen(Job &job) const
{
    const QString &sourceKey = m_entries[size_t(job.entity)].comparisonKey;
    job.plainTranslation = CadContrastLayoutEngine::stripMTextCodes(job.translation);
    const QString targetKey = comparisonKeyOfPlain(job.plainTranslation);
    const QString &plainSource = m_plainTexts[size_t(job.entity)];
    if (sourceKey.isEmpty() || targetKey.isEmpty() || sourceKey == targetKey || !hasLetter(plainSource))
        job.skippedUnchanged = true;
    else if (hasNearbyTranslation(job.entity, targetKey))
        job.skippedExisting = true;
}

CadContrastLayoutPlan ContrastLayout::run(const QList<TranslationResult> &results,
                                          const CadContrastProgressCallback &progress)
{
    CadContrastLayoutPlan plan;
    buildIndex();
    const qsizetype count = results.size();
    // Small chunks from a shared counter: the texts' costs differ widely
    // (a crowded cell, a block's inline fallback).
    constexpr qsizetype chunk = 128;
    constexpr qsizetype parallelFrom = 512;
    const int threads = count < parallelFrom ? 1 : std::clamp(QThread::idealThreadCount(), 1, 4);
    std::vector<Caches> caches(static_cast<size_t>(threads));
    std::vector<Job> jobs(static_cast<size_t>(count));

    // Each result's text, location and translation, and whether it is
    // passed over, on the threads (each result's own lookups in the shared
    // index); a repeated result of a text costs its screening only.
    runDxfChunks((count + chunk - 1) / chunk, threads, [&](int, qsizetype c) {
        for (qsizetype j = c * chunk, to = std::min(count, (c + 1) * chunk); j < to; ++j) {
            Job &job = jobs[size_t(j)];
            find(results.at(j), job);
            if (job.entity >= 0)
                screen(job);
        }
        return true;
    });

    // In order: the first result of a text is placed, and its placement
    // has its index in the plan.
    qsizetype placed = 0;
    {
        std::vector<char> handled(size_t(m_parse.entities.size()), 0);
        for (Job &job : jobs) {
            if (job.entity < 0)
                continue;
            if (handled[size_t(job.entity)]) {
                job.entity = -1;
                continue;
            }
            handled[size_t(job.entity)] = 1;
            if (job.skippedUnchanged)
                ++plan.skippedUnchangedCount;
            else if (job.skippedExisting)
                ++plan.skippedExistingCount;
            else
                job.placement = placed++;
        }
    }

    // The placements on the threads, each straight into its place; the
    // progress in result order as the chunks are done.
    plan.placements.resize(placed);
    CadContrastPlacement *placements = plan.placements.data();
    qsizetype reported = 0;
    bool cancelled = false;
    const auto report = [&](qsizetype done) {
        for (; reported < done && !cancelled; ++reported) {
            if (progress && (reported % 64 == 0 || reported == count - 1) && !progress(reported, count))
                cancelled = true;
        }
        return !cancelled;
    };
    DxfChunkRun placing((count + chunk - 1) / chunk, threads, [&](int thread, qsizetype c) {
        for (qsizetype j = c * chunk, to = std::min(count, (c + 1) * chunk); j < to; ++j) {
            Job &job = jobs[size_t(j)];
            if (job.entity >= 0 && job.placement >= 0)
                placements[job.placement] = place(job.entity, m_parse.textLocations.at(job.location), job.key,
                                                  job.translation, m_plainTexts[size_t(job.entity)],
                                                  job.plainTranslation, job, caches[size_t(thread)]);
        }
        return true;
    });
    // After each of the caller's chunks: the progress up to the done prefix.
    const auto advance = [&] { return report(std::min(count, placing.donePrefix() * chunk)); };
    if (placing.join(advance))
        advance();
    if (cancelled) {
        plan.placements.clear();
        plan.errorMessage = QStringLiteral("Contrast layout cancelled.");
        plan.failureKind = CadFailureKind::Cancelled;
        return plan;
    }

    // Handles, counts and warnings in order, as one text after another
    // would have them.
    bool refused = false;
    plan.firstLocations.resize(size_t(placed), -1);
    for (const Job &job : jobs) {
        if (job.entity < 0 || job.placement < 0)
            continue;
        CadContrastPlacement &placement = placements[job.placement];
        plan.firstLocations[size_t(job.placement)] = job.first;
        if (!isFinitePlacement(placement)) {
            // Arithmetic on coordinates or heights near the double range
            // gave inf or nan, which no drawing can hold; its handle
            // stays free for the next placement.
            plan.warnings.append(QStringLiteral("实体 %1 的坐标或字高超出可计算范围，未写入对照译文。")
                                     .arg(m_parse.entities.at(job.entity).id));
            placement.kind = CadContrastPlacementKind::None;
            refused = true;
            continue;
        }
        plan.warnings.append(job.warnings);
        plan.fallbackCount += job.fallbacks;
        if (placement.kind != CadContrastPlacementKind::Inline) {
            placement.handle = QString::number(m_handle, 16).toUpper();
            if (placement.kind != CadContrastPlacementKind::None)
                plan.lastNewHandle = std::max(plan.lastNewHandle, contrastLastHandle(m_handle, placement.textLines));
            m_handle += quint64(placement.textLines);
        }
    }
    if (refused) {
        size_t kept = 0;
        for (qsizetype i = 0; i < plan.placements.size(); ++i) {
            if (plan.placements.at(i).kind != CadContrastPlacementKind::None)
                plan.firstLocations[kept++] = plan.firstLocations[size_t(i)];
        }
        plan.firstLocations.resize(kept);
        plan.placements.removeIf(
            [](const CadContrastPlacement &p) { return p.kind == CadContrastPlacementKind::None; });
    }
    releaseCadContrastLater(std::move(jobs));
    plan.success = true;
    return plan;
}

} // namespace

qint64 CadContrastLayoutEngine::cellNumber(double v, double cellSize)
{
    const double cell = std::floor(v / cellSize);
    if (std::isnan(cell))
        return 0;
    if (cell <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    if (cell >= 9223372036854775808.0)
        return std::numeric_limits<qint64>::max();
    return qint64(cell);
}

// Whether simplified() would give the text back as it is: no blank at
// either end and no blank but a single space between words. simplified()
// copies every text it is given, and most are already simple.
namespace {
bool isSimplified(const QString &text)
{
    bool afterBlank = true;
    for (const QChar c : text) {
        if (c.isSpace()) {
            if (afterBlank || c != QLatin1Char(' '))
                return false;
            afterBlank = true;
        } else {
            afterBlank = false;
        }
    }
    return !afterBlank || text.isEmpty();
}
} // namespace

QString CadContrastLayoutEngine::stripMTextCodes(const QString &text)
{
    if (!mayHoldCodes(text))
        return isSimplified(text) ? text : text.simplified();
    QString out = text;
    out.replace(QLatin1String("\\P"), QLatin1String("\n"));
    return removeMTextCodes(out).simplified();
}

QString CadContrastLayoutEngine::contrastComparisonKey(const QString &text)
{
    return comparisonKeyOfPlain(stripMTextCodes(text));
}

double CadContrastLayoutEngine::estimateTextWidth(const QString &text, double height)
{
    return plainTextWidth(stripMTextCodes(text), height);
}

int CadContrastLayoutEngine::estimateLineCount(const QString &text, double height, double width)
{
    QString visible = MTextPlainTextProjection::visibleText(text);
    visible.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    visible.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    const QStringList parts = visible.split(QLatin1Char('\n'));
    if (!(width > 0.5 * std::max(height, 0.01)))
        return std::max(1, int(parts.size()));
    double count = 0.0;
    for (const QString &part : parts)
        count += std::max(1.0, std::ceil(estimateTextWidth(part, height) / width));
    return int(std::clamp(count, 1.0, double(std::numeric_limits<int>::max())));
}

QString CadContrastLayoutEngine::buildInlineContrastText(const QString &source, const QString &translation,
                                                         CadWriteMode mode, bool mtextValue)
{
    QString shownTranslation;
    if (mtextValue) {
        shownTranslation = MTextPlainTextProjection::visibleText(translation).simplified();
        shownTranslation.replace(QLatin1String("\\"), QLatin1String("\\\\"));
        shownTranslation.replace(QLatin1String("{"), QLatin1String("\\{"));
        shownTranslation.replace(QLatin1String("}"), QLatin1String("\\}"));
    } else {
        shownTranslation = stripMTextCodes(translation);
    }
    // The source keeps its own codes (line breaks, heights, fonts); in an
    // MTEXT value a group of its own keeps them from reaching the
    // translation.
    const bool coded = mtextValue && (source.contains(QLatin1Char('\\')) || source.contains(QLatin1Char('{')));
    const QString shownSource = coded ? QLatin1Char('{') + source + QLatin1Char('}') : source;
    const QString separator = QStringLiteral(" / ");
    return mode == CadWriteMode::Prepend ? shownTranslation + separator + shownSource
                                         : shownSource + separator + shownTranslation;
}

QString CadContrastLayoutEngine::semanticVersion()
{
    return QStringLiteral("cad-contrast-layout-v11");
}

CadContrastLayoutPlan CadContrastLayoutEngine::build(const ParseResult &parse, const QList<TranslationResult> &results,
                                                     const TaskConfig &config,
                                                     const CadContrastProgressCallback &progress,
                                                     const DxfLocationIndex *locations)
{
    CadContrastLayoutPlan plan;
    if (!parse.success) {
        plan.errorMessage = parse.errorMessage;
        plan.failureKind = conversionFailureAround(parse.failureKind);
        return plan;
    }
    if (config.cadWriteMode == CadWriteMode::Replace) {
        plan.errorMessage = QStringLiteral("Contrast layout engine cannot build a replace-mode plan.");
        plan.failureKind = CadFailureKind::Task;
        return plan;
    }
    const QString language = config.sourceLang.trimmed();
    if (language.isEmpty() || language.compare(QLatin1String("auto"), Qt::CaseInsensitive) == 0) {
        plan.errorMessage = QStringLiteral("对照翻译必须明确选择源语言，不能使用自动识别。");
        plan.failureKind = CadFailureKind::Task;
        return plan;
    }
    std::optional<DxfLocationIndex> own;
    ContrastLayout layout(parse, config, locations ? *locations : own.emplace(parse));
    CadContrastLayoutPlan built = layout.run(results, progress);
    layout.releaseLater();
    return built;
}
