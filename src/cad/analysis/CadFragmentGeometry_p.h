#pragma once

// Tests on single texts and pairs of texts that the fragment context detector
// decides with. Internal to this folder and its tests; not an API.
//
// Every test is a pure function; the shared patterns are built once,
// thread-safely, and only read afterwards. Texts whose coordinates, height or
// rotation are not finite are never base-eligible, so no grouping or sort
// downstream ever sees them.

#include "cad/analysis/CadTextRoleClassifier.h"
#include "cad/dxf/CadAxisSegment.h"
#include "records/TextEntity.h"

#include <QList>
#include <QString>

namespace CadFragmentGeometry {

// Position along the reading direction of a rotated text and across it
// (growing towards the lines above).
struct AxisPoint
{
    double along = 0.0;
    double line = 0.0;
};

// Cosine and sine of a text rotation, computed once per text.
struct Rotation
{
    double degrees = 0.0;
    double cosine = 1.0;
    double sine = 0.0;

    static Rotation fromDegrees(double degrees);
    AxisPoint project(double x, double y) const
    {
        return AxisPoint { x * cosine + y * sine, -x * sine + y * cosine };
    }
};

// A strict weak order that puts NaN after every number, so sorts stay defined
// even when an overflowing projection produces one.
inline bool orderedLess(double a, double b)
{
    if (a != a)
        return false;
    if (b != b)
        return true;
    return a < b;
}

QString propertyText(const TextEntity &entity, const QString &name); // trimmed, upper-cased
QString normalizedText(const QString &text); // NFKC, simplified
bool isHanUnit(QChar unit);
int hanUnitCount(const QString &text);

double textRotationDegrees(const TextEntity &entity);

bool endsSentence(const QString &text);
bool containsLineBreak(const QString &text);
bool hasTwoLetters(const QString &text);
bool looksLikeIdentifier(const QString &text);

// The facts of one text the tests read, taken from the entity once.
struct FragmentText
{
    QString id;
    QString stored; // the text as stored
    QString normalized; // NFKC, simplified
    QString entityType; // property texts: trimmed, upper-cased
    QString section;
    QString layout;
    QString block;
    QString paperSpace;
    QString insertHandle;
    QString layer;
    QString style;
    double x = 0.0;
    double y = 0.0;
    double height = 0.0;
    Rotation rotation;
    CadTextRoleAssessment role;
    bool baseEligible = false;
    bool candidate = false;
    bool cjkLine = false;

    AxisPoint at(const Rotation &r) const { return r.project(x, y); }
};

FragmentText readFragmentText(const TextEntity &entity, const CadTextRoleAssessment &role);

bool hasCompatibleLineMetrics(const FragmentText &a, const FragmentText &b);
bool sameCadScope(const FragmentText &a, const FragmentText &b);

// Where a drawn line would have to run to separate an upper from a lower text.
struct SeparatorWindow
{
    Rotation rotation; // the upper text's
    double height = 0.0;
    double lineTop = 0.0;
    double lineBottom = 0.0;
    double mid = 0.0;
    QString section; // empty: segments of every section count

    static SeparatorWindow between(const FragmentText &upper, const FragmentText &lower);
    // `sectionKey`: the segment's section, trimmed and upper-cased.
    bool separatedBy(const CadAxisSegment &segment, const QString &sectionKey) const;
};

bool hasAxisSeparatorBetween(
    const FragmentText &upper, const FragmentText &lower, const QList<CadAxisSegment> &segments);

// The table test of an upper and a lower line: texts beside each line, 3 to
// 80 heights away, whose along positions line up like the cells of a column.
class GridProbe
{
public:
    GridProbe(const FragmentText &upper, const FragmentText &lower);
    void consider(const FragmentText &other); // any text but the two lines
    bool aligned() const;

    const Rotation &rotation() const { return m_rotation; }
    double height() const { return m_height; }
    AxisPoint upperPoint() const { return m_upper; }
    AxisPoint lowerPoint() const { return m_lower; }

private:
    const FragmentText &m_upperText;
    Rotation m_rotation;
    double m_height = 0.0;
    AxisPoint m_upper;
    AxisPoint m_lower;
    QList<double> m_upperRow;
    QList<double> m_lowerRow;
};

// Visits every text once: the reference the detector's index must agree with.
bool hasGridNeighbours(qsizetype upper, qsizetype lower, const QList<FragmentText> &texts);

// The same tests on drawing entities.
bool isFragmentBaseEligible(const TextEntity &entity);
bool isFragmentCandidate(const TextEntity &entity, const CadTextRoleAssessment &role);
bool isCjkLineCandidate(const TextEntity &entity, const CadTextRoleAssessment &role);
bool hasCompatibleLineMetrics(const TextEntity &a, const TextEntity &b);
bool sameCadScope(const TextEntity &a, const TextEntity &b);
bool hasAxisSeparatorBetween(
    const TextEntity &upper, const TextEntity &lower, const QList<CadAxisSegment> &segments);
bool hasGridNeighbours(qsizetype upper, qsizetype lower, const QList<TextEntity> &texts,
    const QList<CadTextRoleAssessment> &roles);

} // namespace CadFragmentGeometry
