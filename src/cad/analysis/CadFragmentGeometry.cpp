/*
 * Reads each drawing text into a FragmentText and answers whether two such texts could be lines of
 * one broken-up sentence. readFragmentText sets the eligibility flags; the pair tests then compare
 * scope, rotation and height, look for a drawn line between the two, and look for neighbours
 * standing in columns as in a table. Distances are taken along the upper text's rotated axes and
 * scaled by the larger height, so the limits do not depend on drawing units. The overloads on
 * drawing entities convert their arguments and call the same tests.
 */
#include "cad/analysis/CadFragmentGeometry_p.h"
#include "cad/analysis/CadTextRoleClassifier_p.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace CadFragmentGeometry {

namespace {

// A role not listed here is refused, so a new CadTextRole value stays out of the candidates until
// it is added.
bool roleMayBeFragment(CadTextRole role)
{
    switch (role) {
    case CadTextRole::Unknown:
    case CadTextRole::DrawingTitleValue:
    case CadTextRole::ProjectNameValue:
    case CadTextRole::RoomName:
    case CadTextRole::GeneralText:
        return true;
    default:
        return false;
    }
}

} // namespace

Rotation Rotation::fromDegrees(double degrees)
{
    const double radians = degrees * std::numbers::pi / 180.0;
    return Rotation { degrees, std::cos(radians), std::sin(radians) };
}

QString propertyText(const TextEntity &entity, const QString &name)
{
    // A property that is not set reads as an empty string, so two texts that both lack it compare
    // as equal in sameCadScope.
    return entity.properties.value(name).toString().trimmed().toUpper();
}

QString normalizedText(const QString &text)
{
    return text.normalized(QString::NormalizationForm_KC).simplified();
}

bool isHanUnit(QChar unit)
{
    return unit.script() == QChar::Script_Han;
}

int hanUnitCount(const QString &text)
{
    return int(std::count_if(text.cbegin(), text.cend(), isHanUnit));
}

double textRotationDegrees(const TextEntity &entity)
{
    bool ok = false;
    const double raw = entity.properties.value(QStringLiteral("rotation")).toDouble(&ok);
    if (!ok)
        return 0.0;
    // fmod keeps the sign, so -90 becomes 270 and 450 becomes 90. An infinite value turns into NaN
    // here and is turned away by the finite test in readFragmentText.
    double degrees = std::fmod(raw, 360.0);
    if (degrees < 0)
        degrees += 360.0;
    return degrees;
}

bool endsSentence(const QString &text)
{
    static const QRegularExpression pattern
        = CadTextRoleRules::compiledPattern(QStringLiteral("[.!?。！？]\\s*$"));
    return pattern.match(text).hasMatch();
}

bool containsLineBreak(const QString &text)
{
    // Needs the stored text, because normalizedText turns newlines into blanks.
    return text.contains(QLatin1Char('\n')) || text.contains(QLatin1String("\\P"), Qt::CaseInsensitive);
}

bool hasTwoLetters(const QString &text)
{
    return CadTextRoleRules::letterCount(text) >= 2;
}

bool looksLikeIdentifier(const QString &text)
{
    // Asks for at least two groups and a digit somewhere: AHU-01 matches, while AHU-EF is left to
    // shortWord.
    static const QRegularExpression code = CadTextRoleRules::compiledPattern(
        QStringLiteral("^(?=.*\\d)[A-Z0-9]{1,12}(?:[-_./:][A-Z0-9]{1,12})+$"),
        QRegularExpression::CaseInsensitiveOption);
    // Up to four letters alone count as a code whatever their case, so Hall is refused as well as
    // FCU.
    static const QRegularExpression shortWord = CadTextRoleRules::compiledPattern(
        QStringLiteral("^[A-Z]{1,4}(?:[-_/][A-Z0-9]{1,8})?$"), QRegularExpression::CaseInsensitiveOption);
    const QString normalized = normalizedText(text);
    if (!hasTwoLetters(normalized))
        return true;
    return code.match(normalized).hasMatch() || shortWord.match(normalized).hasMatch();
}

FragmentText readFragmentText(const TextEntity &entity, const CadTextRoleAssessment &role)
{
    FragmentText t;
    t.id = entity.id;
    t.stored = entity.text;
    t.normalized = normalizedText(entity.text);
    t.entityType = propertyText(entity, QStringLiteral("entityType"));
    t.section = propertyText(entity, QStringLiteral("dxfSection"));
    t.layout = propertyText(entity, QStringLiteral("layoutName"));
    t.block = propertyText(entity, QStringLiteral("blockName"));
    t.paperSpace = propertyText(entity, QStringLiteral("paperSpace"));
    t.insertHandle = propertyText(entity, QStringLiteral("insertHandle"));
    t.layer = entity.layer;
    t.style = entity.style;
    t.x = entity.x;
    t.y = entity.y;
    t.height = entity.height;
    t.rotation = Rotation::fromDegrees(textRotationDegrees(entity));
    t.role = role;

    // Non-finite geometry cannot be placed beside anything; keeping such texts
    // out here keeps NaN out of every comparison and sort below.
    const bool finite = std::isfinite(entity.x) && std::isfinite(entity.y) && std::isfinite(entity.height)
        && std::isfinite(t.rotation.degrees);
    // An absent visibilityFlag reads as 0 and an absent drawingAuditMetadata as false, so a text
    // lacking them stays eligible. The role is not consulted, which lets callers ask for this flag
    // with an empty role.
    t.baseEligible = finite
        && (t.entityType == QLatin1String("TEXT") || t.entityType == QLatin1String("MTEXT")) && !entity.skip
        && !entity.properties.value(QStringLiteral("drawingAuditMetadata")).toBool()
        && entity.properties.value(QStringLiteral("visibilityFlag")).toInt() == 0 && entity.height > 0;
    // candidate implies baseEligible, and cjkLine implies candidate, so a test of the narrower
    // flag needs no test of the wider one.
    t.candidate = t.baseEligible && t.normalized.size() >= 2 && t.normalized.size() <= 220
        && !containsLineBreak(entity.text) && hasTwoLetters(t.normalized)
        && !looksLikeIdentifier(t.normalized) && roleMayBeFragment(role.role);
    t.cjkLine = t.candidate && t.entityType == QLatin1String("TEXT") && hanUnitCount(t.normalized) >= 2;
    return t;
}

bool hasCompatibleLineMetrics(const FragmentText &a, const FragmentText &b)
{
    // The difference is taken round the circle: 359.8 and 0.1 degrees differ by 359.7, and 360 -
    // 359.7 leaves 0.3, which passes.
    const double d = std::abs(a.rotation.degrees - b.rotation.degrees);
    // Written as a negated <= so that a NaN rotation is refused; a plain > would let it through.
    if (!(std::min(d, 360.0 - d) <= 0.5))
        return false;
    const double h = std::max(a.height, b.height);
    // Relative to the larger height: 2.6 against 3.0 gives 0.13 and passes, 2.5 against 3.0 gives
    // 0.17 and fails. Testing h first avoids a division by zero.
    return h > 0 && std::abs(a.height - b.height) / h <= 0.15;
}

bool sameCadScope(const FragmentText &a, const FragmentText &b)
{
    // Layer and style are kept as stored, hence the caseless comparison; propertyText has already
    // upper-cased the other fields.
    return a.section == b.section && a.layout == b.layout && a.block == b.block
        && a.paperSpace == b.paperSpace && a.insertHandle == b.insertHandle
        && QString::compare(a.layer, b.layer, Qt::CaseInsensitive) == 0
        && QString::compare(a.style, b.style, Qt::CaseInsensitive) == 0;
}

SeparatorWindow SeparatorWindow::between(const FragmentText &upper, const FragmentText &lower)
{
    SeparatorWindow w;
    w.rotation = upper.rotation;
    w.height = std::max(upper.height, lower.height);
    const AxisPoint u = upper.at(w.rotation);
    const AxisPoint l = lower.at(w.rotation);
    w.lineTop = u.line - 0.2 * w.height;
    w.lineBottom = l.line + 0.2 * w.height;
    w.mid = (u.along + l.along) / 2;
    w.section = upper.section;
    return w;
}

bool SeparatorWindow::separatedBy(const CadAxisSegment &segment, const QString &sectionKey) const
{
    if (!section.isEmpty() && sectionKey != section)
        return false;
    const AxisPoint p1 = rotation.project(segment.x1, segment.y1);
    const AxisPoint p2 = rotation.project(segment.x2, segment.y2);
    // Only a segment nearly parallel to the text counts: its ends may differ by a tenth of the
    // height across the lines, whatever its length.
    if (!(std::abs(p1.line - p2.line) <= 0.1 * height))
        return false;
    const double m = (p1.line + p2.line) / 2;
    if (!(m > lineBottom && m < lineTop))
        return false;
    // The segment need only reach within half a height of the middle of the two text positions.
    // With mid 50 and height 10, one from 0 to 45 counts and one from 0 to 44 does not.
    return std::min(p1.along, p2.along) <= mid + 0.5 * height
        && std::max(p1.along, p2.along) >= mid - 0.5 * height;
}

bool hasAxisSeparatorBetween(
    const FragmentText &upper, const FragmentText &lower, const QList<CadAxisSegment> &segments)
{
    if (segments.isEmpty())
        return false;
    const SeparatorWindow window = SeparatorWindow::between(upper, lower);
    for (const CadAxisSegment &segment : segments) {
        // separatedBy compares section keys exactly, so the segment's section is brought to the
        // form propertyText gives the texts.
        if (window.separatedBy(segment, segment.dxfSection.trimmed().toUpper()))
            return true;
    }
    return false;
}

namespace {

// Whether one value of each list lies within `tolerance` of the other.
bool hasAlignedPair(QList<double> first, QList<double> second, double tolerance)
{
    // NaN would break the ordering that std::sort and std::lower_bound rely on, so it is dropped
    // first.
    const auto isNan = [](double v) { return v != v; };
    first.removeIf(isNan);
    second.removeIf(isNan);
    if (first.isEmpty() || second.isEmpty() || !(tolerance >= 0))
        return false;
    // Only the searched list needs sorting; each value of the other is looked up in it by
    // bisection instead of being compared with every entry.
    std::sort(second.begin(), second.end());
    for (const double v : std::as_const(first)) {
        // A slightly wider range than the tolerance, then the exact test, so
        // rounding of v - tolerance never hides a pair.
        const double slack = 1e-9 * (std::abs(v) + tolerance);
        auto it = std::lower_bound(second.cbegin(), second.cend(), v - tolerance - slack);
        for (; it != second.cend() && *it <= v + tolerance + slack; ++it) {
            if (std::abs(*it - v) <= tolerance)
                return true;
        }
    }
    return false;
}

} // namespace

// Keeps a reference to `upper`, which must outlive the probe. Members are initialised in
// declaration order, so m_rotation is ready before the two points are projected with it.
GridProbe::GridProbe(const FragmentText &upper, const FragmentText &lower)
    : m_upperText(upper)
    , m_rotation(upper.rotation)
    , m_height(std::max(upper.height, lower.height))
    , m_upper(upper.at(m_rotation))
    , m_lower(lower.at(m_rotation))
{ }

void GridProbe::consider(const FragmentText &other)
{
    if (!other.candidate || !sameCadScope(m_upperText, other))
        return;
    const double m = m_height;
    const AxisPoint p = other.at(m_rotation);
    // Measured from the upper text for the lower row too. With a height of 2.5, a neighbour must
    // stand 7.5 to 200 units away, on either side.
    const double d = std::abs(p.along - m_upper.along);
    if (!(d >= 3 * m && d <= 80 * m))
        return;
    if (std::abs(p.line - m_upper.line) <= 0.25 * m)
        m_upperRow.append(p.along);
    if (std::abs(p.line - m_lower.line) <= 0.25 * m)
        m_lowerRow.append(p.along);
}

// Reads the rows gathered so far, so every neighbour must go through consider() first. At a height
// of 2.5, neighbours at 120 and 122 form a column, those at 120 and 123 do not.
bool GridProbe::aligned() const
{
    return hasAlignedPair(m_upperRow, m_lowerRow, m_height);
}

bool hasGridNeighbours(qsizetype upper, qsizetype lower, const QList<FragmentText> &texts)
{
    if (upper < 0 || lower < 0 || upper >= texts.size() || lower >= texts.size())
        return false;
    GridProbe probe(texts.at(upper), texts.at(lower));
    for (qsizetype k = 0; k < texts.size(); ++k) {
        if (k != upper && k != lower)
            probe.consider(texts.at(k));
    }
    return probe.aligned();
}

bool isFragmentBaseEligible(const TextEntity &entity)
{
    return readFragmentText(entity, {}).baseEligible;
}

bool isFragmentCandidate(const TextEntity &entity, const CadTextRoleAssessment &role)
{
    return readFragmentText(entity, role).candidate;
}

bool isCjkLineCandidate(const TextEntity &entity, const CadTextRoleAssessment &role)
{
    return readFragmentText(entity, role).cjkLine;
}

bool hasCompatibleLineMetrics(const TextEntity &a, const TextEntity &b)
{
    return hasCompatibleLineMetrics(readFragmentText(a, {}), readFragmentText(b, {}));
}

bool sameCadScope(const TextEntity &a, const TextEntity &b)
{
    return sameCadScope(readFragmentText(a, {}), readFragmentText(b, {}));
}

bool hasAxisSeparatorBetween(
    const TextEntity &upper, const TextEntity &lower, const QList<CadAxisSegment> &segments)
{
    return hasAxisSeparatorBetween(readFragmentText(upper, {}), readFragmentText(lower, {}), segments);
}

bool hasGridNeighbours(qsizetype upper, qsizetype lower, const QList<TextEntity> &texts,
    const QList<CadTextRoleAssessment> &roles)
{
    // Roles are matched to texts by position, so lists of different lengths cannot be paired.
    if (roles.size() != texts.size())
        return false;
    // All texts are converted on each call; a caller testing many pairs can convert once and use
    // the FragmentText overload.
    QList<FragmentText> facts;
    facts.reserve(texts.size());
    for (qsizetype i = 0; i < texts.size(); ++i)
        facts.append(readFragmentText(texts.at(i), roles.at(i)));
    return hasGridNeighbours(upper, lower, facts);
}

} // namespace CadFragmentGeometry
