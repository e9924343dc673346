/*
 * Builds small drawings, changes them in ways a test can reason about and runs the text analysis
 * on them. A drawing comes from text() entries or from loadFixture(), may pass through one or more
 * of the transforms, and then goes to analyse(), whose result is keyed by text id. That key lets
 * results be compared even after the entities were reordered. The transforms take their drawing by
 * value, so the caller's own stays as it was and calls can be nested.
 */
#include "FragmentTestHelpers.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace FragmentTests {

TextEntity text(const QString &id, const QString &content, double x, double y, double height,
    const QVariantMap &properties)
{
    TextEntity entity;
    entity.id = id;
    entity.text = content;
    entity.x = x;
    entity.y = y;
    entity.height = height;
    entity.properties.insert(QStringLiteral("entityType"), QStringLiteral("TEXT"));
    entity.properties.insert(QStringLiteral("dxfSection"), QStringLiteral("ENTITIES"));
    // Runs after the defaults, and insert replaces an existing key, so a caller can turn the TEXT
    // into another entity type or move it to another section.
    for (auto it = properties.cbegin(); it != properties.cend(); ++it)
        entity.properties.insert(it.key(), it.value());
    return entity;
}

// The roles come first because the detector takes them as input.
Analysis analyse(const EntityListFixtures::EntityList &drawing)
{
    const QList<CadTextRoleAssessment> roles = CadTextRoleClassifier::classify(drawing.texts);
    const QList<CadFragmentAssessment> fragments
        = CadFragmentContextDetector::detect(drawing.texts, roles, drawing.segments);
    Analysis analysis;
    // Both result lists are read by the index of the text, so they must have one entry per text in
    // the same order. If two texts share an id, the later one replaces the earlier.
    for (qsizetype i = 0; i < drawing.texts.size(); ++i) {
        analysis.roles.insert(drawing.texts.at(i).id, roles.at(i));
        analysis.fragments.insert(drawing.texts.at(i).id, fragments.at(i));
    }
    return analysis;
}

EntityListFixtures::EntityList loadFixture(const QString &name)
{
    EntityListFixtures::EntityList drawing;
    QString error;
    if (!EntityListFixtures::load(EntityListFixtures::fixturePath(name), &drawing, &error))
        qWarning("%s", qPrintable(error));
    return drawing;
}

QHash<QString, QStringList> groups(const Analysis &analysis)
{
    QHash<QString, QStringList> result;
    for (auto it = analysis.fragments.cbegin(); it != analysis.fragments.cend(); ++it) {
        if (it->isFragment)
            result[it->groupId].append(it.key());
    }
    // QHash iterates in no fixed order; sorting makes the member lists comparable between runs.
    for (QStringList &members : result)
        members.sort();
    return result;
}

EntityListFixtures::EntityList translated(EntityListFixtures::EntityList drawing, double dx, double dy)
{
    for (TextEntity &t : drawing.texts) {
        t.x += dx;
        t.y += dy;
    }
    for (CadAxisSegment &s : drawing.segments) {
        s.x1 += dx;
        s.x2 += dx;
        s.y1 += dy;
        s.y2 += dy;
    }
    return drawing;
}

EntityListFixtures::EntityList rotated(EntityListFixtures::EntityList drawing, double degrees)
{
    const double t = degrees * std::numbers::pi / 180.0;
    const double c = std::cos(t);
    const double s = std::sin(t);
    // Turns a point counter-clockwise about the origin; 90 degrees take (1, 0) to (0, 1). The new
    // x is held back in nx because y still needs the old one.
    const auto turn = [c, s](double &x, double &y) {
        const double nx = x * c - y * s;
        y = x * s + y * c;
        x = nx;
    };
    for (TextEntity &entity : drawing.texts) {
        turn(entity.x, entity.y);
        // A text without a rotation reads as 0. The sum is not reduced to one turn: 350 plus 20 is
        // stored as 370.
        const double rotation = entity.properties.value(QStringLiteral("rotation")).toDouble();
        entity.properties.insert(QStringLiteral("rotation"), rotation + degrees);
    }
    for (CadAxisSegment &segment : drawing.segments) {
        turn(segment.x1, segment.y1);
        turn(segment.x2, segment.y2);
    }
    return drawing;
}

// Only coordinates and heights change; lengths kept in the properties keep their value.
EntityListFixtures::EntityList scaled(EntityListFixtures::EntityList drawing, double factor)
{
    for (TextEntity &t : drawing.texts) {
        t.x *= factor;
        t.y *= factor;
        t.height *= factor;
    }
    for (CadAxisSegment &s : drawing.segments) {
        s.x1 *= factor;
        s.y1 *= factor;
        s.x2 *= factor;
        s.y2 *= factor;
    }
    return drawing;
}

EntityListFixtures::EntityList shuffled(EntityListFixtures::EntityList drawing, quint32 seed)
{
    // The same seed gives the same order again, so a failing shuffle can be repeated.
    QRandomGenerator random(seed);
    std::shuffle(drawing.texts.begin(), drawing.texts.end(), random);
    std::shuffle(drawing.segments.begin(), drawing.segments.end(), random);
    return drawing;
}

QString describe(const CadFragmentAssessment &record)
{
    if (!record.isFragment)
        return QStringLiteral("(none)");
    // The free text is filled in last and by a single call, so a "%8" inside a drawing's text is
    // not taken for a placeholder.
    return QStringLiteral("%1 %2 pos %3 conf %4 companions [%5] evidence [%6] rebuilt '%7'%8%9")
        .arg(record.relation, record.groupId)
        .arg(record.position)
        .arg(record.confidence)
        .arg(record.companionTexts.join(QStringLiteral(", ")), record.evidence.join(QStringLiteral(", ")),
            record.reconstructedText, record.preserveSourceGroup ? QStringLiteral(" preserve") : QString(),
            record.repairOnly ? QStringLiteral(" repairOnly") : QString());
}

} // namespace FragmentTests
