/*
 * Finds drawing texts that are pieces of one word, sentence or paragraph and records for each its
 * group, relation, position and neighbouring texts. Detection reads the texts once, numbers their
 * CAD scopes, and runs four passes: vertical glyph runs, number slots, CJK paragraphs and wrapped
 * line pairs. The passes share one result list, and the later three leave alone what is already
 * grouped, so their order decides which relation a text gets. TextGrid and SegmentGrid merely
 * narrow the search; the exact tests on scope, spacing and drawn lines still decide, which is why
 * the plain and the indexed scan agree.
 */
#include "cad/analysis/CadFragmentContextDetector.h"
#include "cad/analysis/CadFragmentContextDetector_p.h"
#include "cad/analysis/CadFragmentGeometry_p.h"
#include "cad/analysis/CadTextRoleClassifier_p.h"

#include <QCryptographicHash>
#include <QHash>
#include <QMap>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>

using namespace CadFragmentGeometry;

namespace {

const QString separator = QStringLiteral(" | ");

// The parts are joined by the control character U+001F, so {"ab", "c"} and {"a", "bc"} give
// different digests. Sixteen hex digits keep 64 bits of the hash.
QString groupDigest(const QStringList &parts)
{
    const QByteArray bytes = parts.join(QChar(0x1F)).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(16));
}

// ---------------------------------------------------------------------------
// Grids. Every partner test of the passes bounds the distance between two
// texts by a multiple of their heights, and pairs only texts of one CAD scope
// with heights within 15 % of each other; so texts are filed by scope, by a
// height class (a quarter octave: compatible heights are never more than one
// class apart) and by a square cell a few class heights wide. A query returns
// a superset of the texts the exact tests can accept; the passes then apply
// those tests unchanged. bench_cad_fragments: 10,000 texts in 0.06 s this
// way, 1.06 s with every text tried against every other, same results.

struct Box
{
    double x0 = 0.0;
    double y0 = 0.0;
    double x1 = 0.0;
    double y1 = 0.0;

    // A box that is not finite cannot be turned into cells; the grids then read their members
    // directly instead.
    bool finite() const
    {
        return std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1);
    }
};

// The xy box of a rectangle given in reading-axis coordinates, widened by margin.
Box boxOfAxisRect(const Rotation &r, double a0, double a1, double l0, double l1, double margin)
{
    Box box { INFINITY, INFINITY, -INFINITY, -INFINITY };
    for (const double a : { a0, a1 }) {
        for (const double l : { l0, l1 }) {
            const double x = a * r.cosine - l * r.sine;
            const double y = a * r.sine + l * r.cosine;
            box.x0 = std::min(box.x0, x);
            box.x1 = std::max(box.x1, x);
            box.y0 = std::min(box.y0, y);
            box.y1 = std::max(box.y1, y);
        }
    }
    box.x0 -= margin;
    box.y0 -= margin;
    box.x1 += margin;
    box.y1 += margin;
    return box;
}

// The margin grows with the coordinates because their rounding error does: at x = 1000000, y = 0
// and radius 10 it is about 0.001. Without it a partner exactly at the limit could fall outside
// the queried cells.
Box boxAround(double x, double y, double radius)
{
    const double margin = radius * 1e-6 + 1e-9 * (std::abs(x) + std::abs(y));
    return Box { x - radius - margin, y - radius - margin, x + radius + margin, y + radius + margin };
}

// Rounds down, not towards zero, so -0.5 with cell 1 lands in cell -1 and not in cell 0 beside
// 0.5. The limit also keeps the conversion to qint64 in range.
qint64 cellIndex(double value, double cell)
{
    constexpr double limit = 4.0e15; // far cells merge; queries stay supersets
    return qint64(std::clamp(std::floor(value / cell), -limit, limit));
}

// Both grids use this key. TextGrid fills in the scope and height class; SegmentGrid puts its
// level into group and leaves heightClass at 0.
struct CellKey
{
    int group = 0;
    int heightClass = 0;
    qint64 cx = 0;
    qint64 cy = 0;
    friend bool operator==(const CellKey &, const CellKey &) = default;
};

// Has to hash the same fields that operator== compares, or equal keys would miss each other in the
// QHash.
size_t qHash(const CellKey &key, size_t seed = 0)
{
    return qHashMulti(seed, key.group, key.heightClass, key.cx, key.cy);
}

struct CellRange
{
    qint64 cx0, cy0, cx1, cy1;
    // Counted in double, since two spans near the cell limit would overflow qint64 when
    // multiplied.
    double count() const { return double(cx1 - cx0 + 1) * double(cy1 - cy0 + 1); }
};

CellRange cellRange(const Box &box, double cell)
{
    return CellRange { cellIndex(box.x0, cell), cellIndex(box.y0, cell), cellIndex(box.x1, cell),
        cellIndex(box.y1, cell) };
}

class TextGrid
{
public:
    // Height 2.5 gives class 5 and 3.0 gives class 6. The height must be above zero, as log2(0) is
    // minus infinity and has no int value.
    static int heightClass(double height) { return int(std::floor(std::log2(height) * 4)); }

    // Files each member under its scope and class, and in one cell by its position. cellHeights is
    // the cell width in text heights; the caller picks it to suit the reach of its queries.
    TextGrid(const QList<FragmentText> &texts, const QList<int> &scopes, const QList<qsizetype> &members,
        double cellHeights)
    {
        for (const qsizetype i : members) {
            const FragmentText &t = texts.at(i);
            const int cls = heightClass(t.height);
            Layer &layer = m_layers[qMakePair(scopes.at(i), cls)];
            if (layer.members.isEmpty()) {
                // Uses the upper end of the class as its height: class 5 ends at 2^(6/4) = 2.83,
                // so four heights make a cell 11.3 wide.
                layer.cell = cellHeights * std::exp2((cls + 1) / 4.0);
                m_classes[scopes.at(i)].append(cls);
            }
            layer.members.append(i);
            m_cells[CellKey { scopes.at(i), cls, cellIndex(t.x, layer.cell), cellIndex(t.y, layer.cell) }]
                .append(i);
        }
        for (QList<int> &classes : m_classes)
            std::sort(classes.begin(), classes.end());
    }

    // Members of one scope and of height classes lo..hi that may lie in the box, ascending.
    QList<qsizetype> collect(int scope, int lo, int hi, const Box &box) const
    {
        QList<qsizetype> out;
        for (const int cls : m_classes.value(scope)) {
            if (cls < lo || cls > hi)
                continue;
            // Needs no check for a missing layer, because the constructor adds a class to
            // m_classes at the moment it fills the first entry of that layer.
            const Layer &layer = m_layers.find(qMakePair(scope, cls)).value();
            const CellRange range = cellRange(box, layer.cell);
            // A query wider than the layer has texts reads the layer whole.
            if (!box.finite() || range.count() > double(layer.members.size())) {
                out += layer.members;
                continue;
            }
            // A text lies in one cell, so no index is collected twice.
            for (qint64 cx = range.cx0; cx <= range.cx1; ++cx) {
                for (qint64 cy = range.cy0; cy <= range.cy1; ++cy) {
                    const auto it = m_cells.constFind(CellKey { scope, cls, cx, cy });
                    if (it != m_cells.constEnd())
                        out += it.value();
                }
            }
        }
        // The passes settle ties in favour of the text met first, so the order has to be that of
        // the plain scan for both to give the same groups.
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    struct Layer
    {
        double cell = 1.0;
        QList<qsizetype> members;
    };
    QHash<QPair<int, int>, Layer> m_layers;
    QHash<int, QList<int>> m_classes;
    QHash<CellKey, QList<qsizetype>> m_cells;
};

// Drawn lines on a grid of levels (cells 4x wider per level); each line sits
// on the level where its box spans at most two cells each way.
class SegmentGrid
{
public:
    // Keeps a reference to segments, so the list must outlive the grid. baseCell is the cell width
    // of level 0.
    SegmentGrid(const QList<CadAxisSegment> &segments, double baseCell)
        : m_segments(segments)
    {
        m_sectionKeys.reserve(segments.size());
        for (qsizetype i = 0; i < segments.size(); ++i) {
            const CadAxisSegment &s = segments.at(i);
            // Added before the skip below, so the keys stay index for index with the segments.
            m_sectionKeys.append(s.dxfSection.trimmed().toUpper());
            // A line with a coordinate that is not finite lies along no reading direction.
            if (!std::isfinite(s.x1) || !std::isfinite(s.y1) || !std::isfinite(s.x2) || !std::isfinite(s.y2))
                continue;
            const Box box { std::min(s.x1, s.x2), std::min(s.y1, s.y2), std::max(s.x1, s.x2),
                std::max(s.y1, s.y2) };
            const double extent = std::max(box.x1 - box.x0, box.y1 - box.y0);
            int level = 0;
            double cell = baseCell;
            while (cell < extent && level < 48) {
                cell *= 4;
                ++level;
            }
            // A line too long for the last level is filed under no cell and tested in each query
            // that finds nothing sooner.
            if (!std::isfinite(extent) || !std::isfinite(cell) || cell < extent) {
                m_everywhere.append(i);
                continue;
            }
            Level &entry = m_levels[level];
            entry.cell = cell;
            entry.members.append(i);
            const CellRange range = cellRange(box, cell);
            for (qint64 cx = range.cx0; cx <= range.cx1; ++cx) {
                for (qint64 cy = range.cy0; cy <= range.cy1; ++cy)
                    m_cells[CellKey { level, 0, cx, cy }].append(i);
            }
        }
    }

    bool anySeparates(const SeparatorWindow &window) const
    {
        // No middle line can lie strictly between the two bounds.
        if (!(window.lineBottom < window.lineTop))
            return false;
        const double h = window.height;
        const double margin = 0.01 * h
            + 1e-9 * (std::abs(window.mid) + std::abs(window.lineTop) + std::abs(window.lineBottom));
        // A separating line runs within 0.05 h of its middle, which lies
        // between the bounds, and reaches the window along the text.
        const Box box = boxOfAxisRect(window.rotation, window.mid - 0.5 * h, window.mid + 0.5 * h,
            window.lineBottom - 0.05 * h, window.lineTop + 0.05 * h, margin);
        const auto separates
            = [&](qsizetype i) { return window.separatedBy(m_segments.at(i), m_sectionKeys.at(i)); };
        // Without a usable box the query falls back to testing the segments one by one.
        if (!box.finite()) {
            for (qsizetype i = 0; i < m_segments.size(); ++i) {
                if (separates(i))
                    return true;
            }
            return false;
        }
        for (auto level = m_levels.cbegin(); level != m_levels.cend(); ++level) {
            const CellRange range = cellRange(box, level->cell);
            // When the box covers more cells than the level has lines, testing the lines
            // themselves is less work than looking up the cells.
            if (range.count() > double(level->members.size())) {
                if (std::any_of(level->members.cbegin(), level->members.cend(), separates))
                    return true;
                continue;
            }
            // A line filed in several cells may be tested more than once; that does no harm, as
            // the question is just whether one line separates.
            for (qint64 cx = range.cx0; cx <= range.cx1; ++cx) {
                for (qint64 cy = range.cy0; cy <= range.cy1; ++cy) {
                    const auto it = m_cells.constFind(CellKey { level.key(), 0, cx, cy });
                    if (it != m_cells.constEnd() && std::any_of(it->cbegin(), it->cend(), separates))
                        return true;
                }
            }
        }
        return std::any_of(m_everywhere.cbegin(), m_everywhere.cend(), separates);
    }

private:
    struct Level
    {
        double cell = 1.0;
        QList<qsizetype> members;
    };
    const QList<CadAxisSegment> &m_segments;
    QList<QString> m_sectionKeys;
    QMap<int, Level> m_levels;
    QHash<CellKey, QList<qsizetype>> m_cells;
    QList<qsizetype> m_everywhere;
};

// ---------------------------------------------------------------------------

bool continuesLine(const QString &upper, const QString &lower)
{
    // lower must not be empty, as its first character is read. An opener counts even after a full
    // stop, since it is tested first. Otherwise one of the two lines needs six characters, so a
    // pair of short labels does not pass for running text.
    static const QString openers = QStringLiteral("，、；：）的了和与及并或而则均由在对为按应其此该本未");
    if (openers.contains(lower.at(0)))
        return true;
    if (upper.endsWith(QStringLiteral("。")) || upper.endsWith(QStringLiteral("！"))
        || upper.endsWith(QStringLiteral("？")))
        return false;
    return upper.size() >= 6 || lower.size() >= 6;
}

// Counts each kind of bracket by itself, so "(see [A)" is unclosed through its square bracket. The
// order is not looked at: ")(" passes as closed.
bool hasUnclosedGrouping(const QString &text)
{
    return text.count(QLatin1Char('(')) > text.count(QLatin1Char(')'))
        || text.count(QLatin1Char('[')) > text.count(QLatin1Char(']'))
        || text.count(QChar(0xFF08)) > text.count(QChar(0xFF09));
}

bool hasConnectorEnding(const QString &text)
{
    // The word boundary lets a final "of" match but not "roof". The Unicode option makes the
    // boundary work for Cyrillic words too, and the Han connectors stand outside it because
    // Chinese has no blanks between words.
    static const QRegularExpression pattern = CadTextRoleRules::compiledPattern(
        QStringLiteral(
            "(?:[,，、/:：;；\\-(]|\\b(?:and|or|of|to|for|with|in|on|at|by|from|as|the|a|an|de|del|la|"
            "el|y|e|o|en|con|para|por|du|des|et|ou|pour|avec|do|da|dos|das|com|em|und|oder|von|für|"
            "mit|im|der|die|das|и|или|для|с|в|на|из|по)|(?:和|与|及|或|并))\\s*$"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return pattern.match(text).hasMatch();
}

// Looks past leading blanks and opening brackets, so "(see note" counts as lower case. Scripts
// without letter case, such as Han, give false.
bool beginsLowerCase(const QString &text)
{
    static const QString openers = QStringLiteral("([{（");
    qsizetype i = 0;
    while (i < text.size() && (text.at(i).isSpace() || openers.contains(text.at(i))))
        ++i;
    if (i >= text.size())
        return false;
    // A surrogate pair is joined first, since half of one has no letter category.
    char32_t point = text.at(i).unicode();
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
        point = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
    if (point < 128)
        return point >= U'a' && point <= U'z';
    return QChar::category(point) == QChar::Letter_Lowercase;
}

struct Partner
{
    qsizetype index = -1;
    double score = 0.0;
};

struct WrappedPair
{
    qsizetype upper = -1;
    qsizetype lower = -1;
    double confidence = 0.0;
    QStringList reasons;
};

// Carries the state of one run. It refers to the caller's segment and result lists, so it must not
// outlive them, and it writes its findings straight into the result.
class Detection
{
public:
    Detection(const QList<TextEntity> &texts, const QList<CadTextRoleAssessment> &roles,
        const QList<CadAxisSegment> &segments, CadFragmentDetection::Scan scan,
        QList<CadFragmentAssessment> &result)
        : m_segments(segments)
        , m_indexed(scan == CadFragmentDetection::Scan::Indexed)
        , m_result(result)
    {
        m_texts.reserve(texts.size());
        m_scopes.reserve(texts.size());
        QHash<QString, int> scopeIds;
        for (qsizetype i = 0; i < texts.size(); ++i) {
            m_texts.append(readFragmentText(texts.at(i), roles.at(i)));
            const FragmentText &t = m_texts.last();
            int scope = -1;
            // Texts that agree in the seven fields of the key share a scope number. The grids file
            // texts by that number instead of comparing the strings again.
            if (t.baseEligible) {
                const QString key = QStringList { t.section, t.layout, t.block, t.paperSpace, t.insertHandle,
                    CadTextRoleRules::caseInsensitiveKey(t.layer),
                    CadTextRoleRules::caseInsensitiveKey(t.style) }
                                        .join(QChar(0x1F));
                // A new key gets the current size of the map, so numbers run 0, 1, 2; for a known
                // key the insert just stores its number again.
                scope = scopeIds.value(key, int(scopeIds.size()));
                scopeIds.insert(key, scope);
            }
            m_scopes.append(scope);
            if (t.candidate)
                m_candidates.append(i);
        }
        // Four heights per cell match the reach of four heights with which the paragraph and
        // wrapped-line passes query this grid, so such a query touches few cells.
        if (m_indexed)
            m_candidateGrid.emplace(m_texts, m_scopes, m_candidates, 4.0);
    }

    void glyphRuns();
    void numericSlots();
    void paragraphRuns();
    void wrappedLines();

private:
    bool grouped(qsizetype i) const { return m_result.at(i).isFragment; }

    // Ascending indexes of `pool` members that may lie within `radius` of
    // text i with a compatible height; every member for the plain scan.
    QList<qsizetype> near(
        const std::optional<TextGrid> &grid, const QList<qsizetype> &pool, qsizetype i, double radius) const
    {
        // The plain scan returns even texts of other scopes and sizes. The passes therefore repeat
        // the scope and metric tests on whatever comes back.
        if (!m_indexed)
            return pool;
        const FragmentText &t = m_texts.at(i);
        // Compatible heights differ by one class at most, so the classes on either side are
        // enough.
        const int cls = TextGrid::heightClass(t.height);
        return grid->collect(m_scopes.at(i), cls - 1, cls + 1, boxAround(t.x, t.y, radius));
    }

    bool separated(qsizetype upper, qsizetype lower)
    {
        if (m_segments.isEmpty())
            return false;
        if (!m_indexed)
            return hasAxisSeparatorBetween(m_texts.at(upper), m_texts.at(lower), m_segments);
        // The line grid is built on the first question that needs it, so a drawing in which no
        // pair gets this far does not pay for it. That is why this method is not const.
        if (!m_segmentGrid)
            m_segmentGrid.emplace(m_segments, 2.0 * medianHeight());
        return m_segmentGrid->anySeparates(SeparatorWindow::between(m_texts.at(upper), m_texts.at(lower)));
    }

    // Asks whether other candidates around the two lines are aligned with the pair, as the cells
    // of a table would be. The passes drop a pair for which this holds.
    bool gridNeighbours(qsizetype upper, qsizetype lower) const
    {
        if (!m_indexed)
            return hasGridNeighbours(upper, lower, m_texts);
        GridProbe probe(m_texts.at(upper), m_texts.at(lower));
        const double m = probe.height();
        const AxisPoint u = probe.upperPoint();
        const AxisPoint l = probe.lowerPoint();
        const double margin = 0.01 * m + 1e-9 * (std::abs(u.along) + std::abs(u.line) + std::abs(l.line));
        // The box reaches 80 heights to both sides along the text and a quarter height beyond the
        // two lines. What lies outside it is not offered to the probe.
        const Box box = boxOfAxisRect(probe.rotation(), u.along - 80 * m, u.along + 80 * m,
            std::min(u.line, l.line) - 0.25 * m, std::max(u.line, l.line) + 0.25 * m, margin);
        // The class range is left open, because nothing here limits the height of a neighbour.
        for (const qsizetype k : m_candidateGrid->collect(m_scopes.at(upper), INT_MIN, INT_MAX, box)) {
            if (k != upper && k != lower)
                probe.consider(m_texts.at(k));
        }
        return probe.aligned();
    }

    // With an even count this is the upper of the two middle heights: 2, 3, 5, 7 gives 5. The
    // fallback of 1.0 keeps the line grid's cell size above zero.
    double medianHeight() const
    {
        QList<double> heights;
        for (const FragmentText &t : m_texts) {
            if (t.baseEligible)
                heights.append(t.height);
        }
        if (heights.isEmpty())
            return 1.0;
        const auto middle = heights.begin() + heights.size() / 2;
        std::nth_element(heights.begin(), middle, heights.end());
        return *middle;
    }

    void makeGroup(const QList<qsizetype> &members, const QString &groupId, const QString &relation,
        double confidence, const QStringList &evidence);

    QList<FragmentText> m_texts;
    QList<int> m_scopes; // -1 for texts that take part in nothing
    QList<qsizetype> m_candidates; // ascending
    const QList<CadAxisSegment> &m_segments;
    const bool m_indexed;
    QList<CadFragmentAssessment> &m_result;
    // Filled in the indexed scan alone; near and gridNeighbours use it without a check once they
    // have tested m_indexed.
    std::optional<TextGrid> m_candidateGrid;
    std::optional<SegmentGrid> m_segmentGrid;
};

// Writes the fields that the members share; position and companions are left to the calling pass.
// It overwrites whatever a record held, so the passes check grouped first where an earlier pass
// may have been there.
void Detection::makeGroup(const QList<qsizetype> &members, const QString &groupId, const QString &relation,
    double confidence, const QStringList &evidence)
{
    for (const qsizetype i : members) {
        CadFragmentAssessment &record = m_result[i];
        record.isFragment = true;
        record.groupId = groupId;
        record.relation = relation;
        record.confidence = confidence;
        record.evidence = evidence;
    }
}

// Finds words written as a column of single Han characters. Glyphs are put into buckets by scope,
// height and rotation, cut into columns by their place along the text, and then into chains by
// their spacing down the column.
void Detection::glyphRuns()
{
    QHash<QString, QList<qsizetype>> buckets;
    for (qsizetype i = 0; i < m_texts.size(); ++i) {
        const FragmentText &t = m_texts.at(i);
        if (!t.baseEligible || t.entityType != QLatin1String("TEXT") || t.normalized.size() != 1
            || !isHanUnit(t.normalized.at(0)))
            continue;
        // Height to ten digits and rotation to two decimals are part of the key, so glyphs of
        // slightly different size do not join, although the other passes accept that.
        const QString key = QStringList { t.section, t.layout, t.block, t.paperSpace, t.insertHandle,
            t.layer.toUpper(), t.style.toUpper(), QString::number(t.height, 'g', 10),
            QString::number(t.rotation.degrees, 'f', 2), t.entityType }
                                .join(QChar(0x1F));
        buckets[key].append(i);
    }

    static const QStringList evidence
        = { QStringLiteral("single_han_glyphs"), QStringLiteral("same_cad_scope"),
              QStringLiteral("uniform_vertical_spacing"), QStringLiteral("no_axis_separator") };
    // The order of a QHash is not fixed, but a glyph sits in one bucket, so the order has no
    // effect on the groups. The list is copied because it is sorted below.
    for (QList<qsizetype> glyphs : std::as_const(buckets)) {
        if (glyphs.size() < 3)
            continue;
        std::stable_sort(glyphs.begin(), glyphs.end(), [this](qsizetype a, qsizetype b) {
            const FragmentText &ta = m_texts.at(a);
            const FragmentText &tb = m_texts.at(b);
            return orderedLess(ta.at(ta.rotation).along, tb.at(tb.rotation).along);
        });
        qsizetype start = 0;
        while (start < glyphs.size()) {
            const FragmentText &first = m_texts.at(glyphs.at(start));
            const Rotation r = first.rotation;
            const double h = first.height;
            const double firstAlong = first.at(r).along;
            QList<qsizetype> column { glyphs.at(start) };
            // The drift is measured from the first glyph of the column and not from the previous
            // one, so a column cannot creep sideways. For height 10 it may reach 1.2.
            qsizetype next = start + 1;
            while (next < glyphs.size()
                && std::abs(m_texts.at(glyphs.at(next)).at(r).along - firstAlong) <= 0.12 * h)
                column.append(glyphs.at(next++));
            start = next;
            if (column.size() < 3)
                continue;

            // The arguments are swapped to sort downwards: the upper text has the larger line
            // value, so the chain reads from top to bottom.
            std::stable_sort(column.begin(), column.end(), [this, &r](qsizetype a, qsizetype b) {
                return orderedLess(m_texts.at(b).at(r).line, m_texts.at(a).at(r).line);
            });
            qsizetype c = 0;
            while (c < column.size()) {
                QList<qsizetype> chain { column.at(c) };
                QList<double> gaps;
                while (c + 1 < column.size()) {
                    const double gap
                        = m_texts.at(column.at(c)).at(r).line - m_texts.at(column.at(c + 1)).at(r).line;
                    // For height 10 the gap has to lie between 7.8 and 13. The test is written as
                    // a negation so that a gap that is not a number ends the chain as well.
                    if (!(gap >= 0.78 * h && gap <= 1.3 * h) || separated(column.at(c), column.at(c + 1)))
                        break;
                    chain.append(column.at(++c));
                    gaps.append(gap);
                }
                // Moves to the glyph at which the chain broke, which may start the next one, so a
                // glyph belongs to one chain only.
                ++c;
                if (chain.size() < 3)
                    continue;
                double sum = 0.0;
                for (const double gap : std::as_const(gaps))
                    sum += gap;
                const double mean = sum / double(gaps.size());
                const auto [smallest, largest] = std::minmax_element(gaps.cbegin(), gaps.cend());
                // Gaps of 10, 10.5 and 11 spread by 1 / 10.5 = 0.095 and pass; gaps of 8 and 10
                // spread by 2 / 9 = 0.22 and fail. Three glyphs give at least two gaps, so the
                // mean is not divided by zero.
                if (!(mean > 0) || !((*largest - *smallest) / mean <= 0.18))
                    continue;

                QString reconstructed;
                QStringList ids;
                for (const qsizetype g : std::as_const(chain)) {
                    reconstructed += m_texts.at(g).normalized;
                    ids.append(m_texts.at(g).id);
                }
                makeGroup(chain,
                    CadFragmentDetection::fragmentGroupId(QStringLiteral("vertical_glyph_run"), ids),
                    QStringLiteral("vertical_glyph_run"), 0.99, evidence);
                // Positions count from the top, and every glyph of the chain carries the whole
                // word.
                for (qsizetype p = 0; p < chain.size(); ++p) {
                    CadFragmentAssessment &record = m_result[chain.at(p)];
                    record.position = int(p);
                    record.preserveSourceGroup = true;
                    record.reconstructedText = reconstructed;
                }
            }
        }
    }
}

// Finds sentences with a gap where a number belongs and lists the numbers nearby as companions.
// The sentence alone is marked; the numbers stay free and may serve another sentence too.
void Detection::numericSlots()
{
    QList<qsizetype> numeric;
    for (qsizetype i = 0; i < m_texts.size(); ++i) {
        const FragmentText &t = m_texts.at(i);
        if (t.baseEligible && t.normalized.size() <= 32 && CadFragmentDetection::isNumericText(t.normalized))
            numeric.append(i);
    }
    if (numeric.isEmpty())
        return;
    // Queries here reach 81 heights against 4 elsewhere, so this pass builds its own grid, holding
    // just the numbers, with wider cells.
    std::optional<TextGrid> grid;
    if (m_indexed)
        grid.emplace(m_texts, m_scopes, numeric, 32.0);

    static const QStringList evidence = { QStringLiteral("natural_text_numeric_slot"),
        QStringLiteral("nearby_numeric_specification"), QStringLiteral("same_cad_scope") };
    for (qsizetype s = 0; s < m_texts.size(); ++s) {
        const FragmentText &sentence = m_texts.at(s);
        if (grouped(s) || !sentence.baseEligible
            || !CadFragmentDetection::isNumericSlotSentence(sentence.stored))
            continue;
        const double h = sentence.height;
        const Rotation &r = sentence.rotation;
        const AxisPoint ps = sentence.at(r);
        QList<Partner> accepted;
        // The farthest accepted place is 80 heights along and 1.25 across, a distance of 80.01, so
        // a radius of 81 misses none.
        for (const qsizetype n : near(grid, numeric, s, 81 * h)) {
            const FragmentText &number = m_texts.at(n);
            if (n == s || !sameCadScope(sentence, number) || !hasCompatibleLineMetrics(sentence, number))
                continue;
            const AxisPoint pn = number.at(r);
            const double da = pn.along - ps.along;
            const double dl = pn.line - ps.line;
            // For height 2.5 a number on the line may stand 20 before the sentence's point or 200
            // after it. Off the line it must be within 25 along and 10 across.
            const bool onLine = da >= -8 * h && da <= 80 * h && std::abs(dl) <= 1.25 * h;
            const bool close = std::abs(da) <= 10 * h && std::abs(dl) <= 4 * h;
            if (onLine || close)
                accepted.append(Partner { n, std::hypot(da / h, dl / h) });
        }
        if (accepted.isEmpty())
            continue;
        // Keeps the four nearest, measured in text heights. The stable sort leaves equal distances
        // in text order, so the choice does not change from run to run.
        std::stable_sort(accepted.begin(), accepted.end(),
            [](const Partner &a, const Partner &b) { return orderedLess(a.score, b.score); });
        accepted.resize(std::min<qsizetype>(accepted.size(), 4));

        QStringList companions;
        // The sentence comes first and the numbers follow by distance; the digest depends on this
        // order.
        QStringList ids { sentence.id };
        for (const Partner &p : std::as_const(accepted)) {
            companions.append(m_texts.at(p.index).normalized);
            ids.append(m_texts.at(p.index).id);
        }
        makeGroup({ s }, CadFragmentDetection::fragmentGroupId(QStringLiteral("numeric_slot_context"), ids),
            QStringLiteral("numeric_slot_context"), 0.96, evidence);
        CadFragmentAssessment &record = m_result[s];
        record.position = 0;
        record.companionTexts = companions;
        record.companionText = companions.join(separator);
    }
}

// Links CJK lines that are each other's best neighbour and marks runs of three or more. below and
// above hold the best partner found so far in each direction, with its score.
void Detection::paragraphRuns()
{
    QHash<qsizetype, Partner> below;
    QHash<qsizetype, Partner> above;
    for (const qsizetype u : std::as_const(m_candidates)) {
        const FragmentText &upper = m_texts.at(u);
        if (grouped(u) || !upper.cjkLine)
            continue;
        const Rotation &r = upper.rotation;
        const AxisPoint pu = upper.at(r);
        // A pair passes with a gap up to 2.1 and a shift up to 2.5 heights, a distance of 3.27 of
        // the taller text. As heights differ by at most 15 %, four heights of the upper one cover
        // it.
        for (const qsizetype d : near(m_candidateGrid, m_candidates, u, 4 * upper.height)) {
            const FragmentText &lower = m_texts.at(d);
            if (d == u || grouped(d) || !lower.cjkLine || !sameCadScope(upper, lower)
                || !hasCompatibleLineMetrics(upper, lower))
                continue;
            const double h = std::max(upper.height, lower.height);
            const AxisPoint pd = lower.at(r);
            const double gap = pu.line - pd.line;
            const double shift = std::abs(pu.along - pd.along);
            // For height 10 the gap may be 7.5 to 21 and the shift up to 25, which leaves room for
            // a first line that is indented.
            if (!(gap >= 0.75 * h && gap <= 2.1 * h) || !(shift <= 2.5 * h))
                continue;
            if (!continuesLine(upper.normalized, lower.normalized))
                continue;
            // The tests that search other texts and lines cost the most, so they come after the
            // cheap ones.
            if (separated(u, d) || gridNeighbours(u, d))
                continue;
            // Lower is better: a gap of 1.35 heights without shift scores 0, and a gap of 1.5 with
            // a shift of 0.4 scores 0.15 + 0.26 = 0.41. Replacing on strictly less keeps the first
            // partner on a tie.
            const double score = std::abs(gap / h - 1.35) + 0.65 * shift / h;
            const auto bestBelow = below.constFind(u);
            if (bestBelow == below.constEnd() || score < bestBelow->score)
                below.insert(u, Partner { d, score });
            const auto bestAbove = above.constFind(d);
            if (bestAbove == above.constEnd() || score < bestAbove->score)
                above.insert(d, Partner { u, score });
        }
    }

    QHash<qsizetype, qsizetype> next;
    QHash<qsizetype, qsizetype> previous;
    // If A picks B below it but B prefers C above, the link is dropped. A line thus has at most
    // one next and one previous line, and runs cannot branch or share lines.
    for (auto it = below.cbegin(); it != below.cend(); ++it) {
        const auto back = above.constFind(it->index);
        if (back != above.constEnd() && back->index == it.key()) {
            next.insert(it.key(), it->index);
            previous.insert(it->index, it.key());
        }
    }
    QList<qsizetype> starts;
    // A run starts at a line that has a next line but no previous one. Sorting replaces the hash
    // order with text order.
    for (auto it = next.cbegin(); it != next.cend(); ++it) {
        if (!previous.contains(it.key()))
            starts.append(it.key());
    }
    std::sort(starts.begin(), starts.end());

    static const QStringList evidence
        = { QStringLiteral("cjk_natural_language"), QStringLiteral("mutual_nearest_vertical_neighbors"),
              QStringLiteral("same_cad_scope"), QStringLiteral("no_axis_or_grid_boundary") };
    for (const qsizetype start : std::as_const(starts)) {
        QList<qsizetype> run { start };
        QSet<qsizetype> visited { start };
        for (auto it = next.constFind(start); it != next.constEnd() && !visited.contains(it.value());
             it = next.constFind(it.value())) {
            run.append(it.value());
            visited.insert(it.value());
        }
        // Runs of two are left unmarked, so the wrapped-line pass can still take them up.
        if (run.size() < 3)
            continue;
        QStringList ids;
        for (const qsizetype i : std::as_const(run))
            ids.append(m_texts.at(i).id);
        makeGroup(run, CadFragmentDetection::fragmentGroupId(QStringLiteral("cjk_paragraph_run"), ids),
            QStringLiteral("paragraph_run_context"), 0.96, evidence);
        const qsizetype n = run.size();
        for (qsizetype i = 0; i < n; ++i) {
            const qsizetype first = std::max<qsizetype>(0, i - 2);
            const qsizetype last = std::min<qsizetype>(n - 1, i + 2);
            QStringList companions;
            for (qsizetype w = first; w <= last; ++w) {
                if (w != i)
                    companions.append(m_texts.at(run.at(w)).normalized);
            }
            CadFragmentAssessment &record = m_result[run.at(i)];
            record.position = int(i - first);
            record.companionTexts = companions;
            record.companionText = companions.join(separator);
            record.repairOnly = true;
        }
    }
}

// Finds pairs of lines in which the upper one runs on into the lower. Pairs are collected first
// and judged together afterwards, since a text that fits two partners can be noticed only once the
// list is complete.
void Detection::wrappedLines()
{
    QList<WrappedPair> pairs;
    for (const qsizetype i : std::as_const(m_candidates)) {
        const FragmentText &ti = m_texts.at(i);
        const Rotation &r = ti.rotation;
        for (const qsizetype j : near(m_candidateGrid, m_candidates, i, 4 * ti.height)) {
            // Takes each pair once; which of the two is the upper line is settled below.
            if (j <= i)
                continue;
            const FragmentText &tj = m_texts.at(j);
            if (!tj.candidate || !sameCadScope(ti, tj) || !hasCompatibleLineMetrics(ti, tj)
                || QString::compare(ti.normalized, tj.normalized, Qt::CaseInsensitive) == 0)
                continue;
            const AxisPoint pi = ti.at(r);
            const AxisPoint pj = tj.at(r);
            // On equal lines tj counts as the upper one, which does not matter because a gap of
            // zero is refused just below.
            const bool iUpper = pi.line > pj.line;
            const FragmentText &upper = iUpper ? ti : tj;
            const FragmentText &lower = iUpper ? tj : ti;
            const AxisPoint pu = iUpper ? pi : pj;
            const AxisPoint pl = iUpper ? pj : pi;
            const double h = std::max(ti.height, tj.height);
            const double gap = pu.line - pl.line;
            if (!(gap >= 0.75 * h && gap <= 2.1 * h) || endsSentence(upper.normalized))
                continue;

            // Closeness alone does not make a pair: at least one sign in the wording or the roles
            // is needed. The signs found become the evidence of the group.
            QStringList reasons;
            const bool unclosed = hasUnclosedGrouping(upper.normalized);
            if (unclosed)
                reasons.append(QStringLiteral("unclosed_grouping"));
            if (hasConnectorEnding(upper.normalized))
                reasons.append(QStringLiteral("connector_ending"));
            if (beginsLowerCase(lower.normalized))
                reasons.append(QStringLiteral("lowercase_continuation"));
            const CadTextRoleAssessment &ru = upper.role;
            const CadTextRoleAssessment &rl = lower.role;
            // Two values of the same title field may belong together without a sign in their
            // wording, so both roles must be nearly certain and must agree.
            const bool sameTitle = ru.confidence >= 0.95 && rl.confidence >= 0.95 && !ru.titleField.isEmpty()
                && ru.titleField == rl.titleField && ru.role == rl.role
                && (ru.role == CadTextRole::DrawingTitleValue || ru.role == CadTextRole::ProjectNameValue);
            if (sameTitle)
                reasons.append(QStringLiteral("same_verified_title_field"));
            if (reasons.isEmpty())
                continue;
            // An open bracket is strong evidence and allows more shift: for height 10 it is 6.5
            // instead of 3.5.
            if (!(std::abs(pu.along - pl.along) <= (unclosed ? 0.65 : 0.35) * h))
                continue;
            if (upper.normalized.size() + lower.normalized.size() > 300)
                continue;
            const qsizetype upperIndex = iUpper ? i : j;
            const qsizetype lowerIndex = iUpper ? j : i;
            if (separated(upperIndex, lowerIndex))
                continue;
            // A connector ending alone gives 0.9, and with a lower-case start 0.93. An open
            // bracket alone gives 0.94, and with a second sign 0.97.
            double confidence = (unclosed || sameTitle) ? 0.9 + 0.04 : 0.9;
            if (reasons.size() >= 2)
                confidence += 0.03;
            pairs.append(WrappedPair { upperIndex, lowerIndex, std::min(confidence, 0.99), reasons });
        }
    }
    // Runs on the pairs that are left, as it searches the surroundings of each one. It has to come
    // before the counting, so that table cells do not make a good pair ambiguous.
    pairs.removeIf([this](const WrappedPair &p) { return gridNeighbours(p.upper, p.lower); });

    QHash<qsizetype, int> pairCount;
    for (const WrappedPair &p : std::as_const(pairs)) {
        ++pairCount[p.upper];
        ++pairCount[p.lower];
    }
    // Of three lines A, B, C that pair as A-B and B-C, B counts twice and both pairs fall away.
    // Pairs with a text grouped earlier were counted too and can rule out another pair in the same
    // way.
    for (const WrappedPair &p : std::as_const(pairs)) {
        if (pairCount.value(p.upper) != 1 || pairCount.value(p.lower) != 1 || grouped(p.upper)
            || grouped(p.lower))
            continue;
        const FragmentText &upper = m_texts.at(p.upper);
        const FragmentText &lower = m_texts.at(p.lower);
        makeGroup({ p.upper, p.lower },
            CadFragmentDetection::wrappedLinesGroupId(upper.normalized, lower.normalized),
            QStringLiteral("wrapped_lines"), p.confidence, p.reasons);
        CadFragmentAssessment &top = m_result[p.upper];
        top.position = 0;
        // The companion is the stored text here, where the other passes give the normalized one.
        top.companionTexts = { lower.stored };
        top.companionText = lower.stored;
        CadFragmentAssessment &bottom = m_result[p.lower];
        bottom.position = 1;
        bottom.companionTexts = { upper.stored };
        bottom.companionText = upper.stored;
    }
}

} // namespace

namespace CadFragmentDetection {

QList<CadFragmentAssessment> detect(const QList<TextEntity> &texts, const QList<CadTextRoleAssessment> &roles,
    const QList<CadAxisSegment> &segments, Scan scan)
{
    // One blank record per text, so the result matches the input by index even when nothing is
    // found. Detection writes into this list by index and needs it at full size.
    QList<CadFragmentAssessment> result(texts.size());
    // Roles are read by text index, so a list of another length ends the work here with blank
    // records.
    if (texts.size() < 2 || roles.size() != texts.size())
        return result;
    Detection detection(texts, roles, segments, scan, result);
    detection.glyphRuns();
    detection.numericSlots();
    detection.paragraphRuns();
    detection.wrappedLines();
    return result;
}

// The ids enter the digest in the order given, so callers must pass them in a fixed order to get
// the same group id again.
QString fragmentGroupId(const QString &kind, const QStringList &memberIds)
{
    return groupDigest(QStringList { CadFragmentContextDetector::semanticFingerprint(), kind } + memberIds);
}

// Built from the words and not from the text ids, so pairs with the same wording share one id,
// whatever their letter case.
QString wrappedLinesGroupId(const QString &upperText, const QString &lowerText)
{
    return groupDigest({ CadFragmentContextDetector::semanticFingerprint(),
        normalizedText(upperText).toCaseFolded(), normalizedText(lowerText).toCaseFolded() });
}

// Accepts "%%c20", "-3,5 mm" and "100x50", but not "M20" or "10x20x30", as there is room for one
// multiplication only.
bool isNumericText(const QString &normalizedText)
{
    static const QRegularExpression pattern = CadTextRoleRules::compiledPattern(
        QStringLiteral("^(?:%%[cCdD])?[-+]?\\d+(?:[.,]\\d+)?(?:\\s*[xX\\x{00D7}]\\s*\\d+(?:[.,]\\d+)?)?"
                       "(?:\\s*(?:mm|cm|m|kg|g|A|V|kW|MPa))?$"),
        QRegularExpression::CaseInsensitiveOption);
    return normalizedText.size() <= 32 && pattern.match(normalizedText).hasMatch();
}

bool isNumericSlotSentence(const QString &text)
{
    // counted looks for a blank between one of four lead characters and a counting word. gap does
    // without the lead character but asks for two blanks, and for a blank, punctuation or the end
    // after the counting word.
    static const QRegularExpression counted = CadTextRoleRules::compiledPattern(QStringLiteral(
        "(?:\\x{5171}|\\x{6216}|\\x{7B2C}|\\x{6BCF})\\s+(?:\\x{6839}|\\x{80A1}|\\x{53F7}|\\x{4E2A}|"
        "\\x{5904}|\\x{5C42}|\\x{53F0}|\\x{5957}|\\x{7C73}|\\x{4EF6})"));
    static const QRegularExpression gap = CadTextRoleRules::compiledPattern(QStringLiteral(
        "\\s{2,}(?:\\x{6839}|\\x{80A1}|\\x{53F7}|\\x{4E2A}|\\x{5904}|\\x{5C42}|\\x{53F0}|\\x{5957}|"
        "\\x{7C73}|\\x{4EF6})(?:\\s|[.,;:\\x{3002}\\x{FF0C}\\x{FF1B}]|$)"));
    // NFKC turns full-width forms into plain ones, so an ideographic space becomes an ordinary
    // blank for the patterns. The caller passes the stored text, in which the blanks are the sign
    // being looked for.
    const QString nfkc = text.normalized(QString::NormalizationForm_KC);
    if (nfkc.size() > 220 || hanUnitCount(nfkc) < 1)
        return false;
    return counted.match(nfkc).hasMatch() || gap.match(nfkc).hasMatch();
}

} // namespace CadFragmentDetection

// Callers get the indexed scan; the plain one is reached through CadFragmentDetection::detect.
QList<CadFragmentAssessment> CadFragmentContextDetector::detect(const QList<TextEntity> &texts,
    const QList<CadTextRoleAssessment> &roles, const QList<CadAxisSegment> &segments)
{
    return CadFragmentDetection::detect(texts, roles, segments, CadFragmentDetection::Scan::Indexed);
}

QString CadFragmentContextDetector::semanticFingerprint()
{
    // Goes into both group id functions, so a new value changes the group ids even of drawings
    // that stayed the same.
    return QStringLiteral("cad-fragment-context-v3");
}
