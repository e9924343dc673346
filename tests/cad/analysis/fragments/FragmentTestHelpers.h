#pragma once

#include "cad/analysis/CadFragmentContextDetector.h"
#include "cad/analysis/CadTextRoleClassifier.h"
#include "support/EntityListFixtures.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QRandomGenerator>
#include <QString>
#include <QVariantMap>

#include <memory>

// Small drawings for the classifier and fragment tests.
namespace FragmentTests {

// A TEXT of the model space; `properties` are added over the defaults.
TextEntity text(const QString &id, const QString &content, double x, double y, double height = 2.5,
    const QVariantMap &properties = {});

// What the analysis of one drawing yields, per text id.
struct Analysis
{
    QHash<QString, CadTextRoleAssessment> roles;
    QHash<QString, CadFragmentAssessment> fragments;
};

Analysis analyse(const EntityListFixtures::EntityList &drawing);
// Loads tests/data/cad-entities/<name>; an empty list with a warning on failure.
EntityListFixtures::EntityList loadFixture(const QString &name);
// Group ids found in the drawing, each with its member ids (ascending).
QHash<QString, QStringList> groups(const Analysis &analysis);

// The same drawing moved, turned about the origin (points, text rotations
// and lines together), scaled (coordinates and heights), or reordered.
EntityListFixtures::EntityList translated(EntityListFixtures::EntityList drawing, double dx, double dy);
EntityListFixtures::EntityList rotated(EntityListFixtures::EntityList drawing, double degrees);
EntityListFixtures::EntityList scaled(EntityListFixtures::EntityList drawing, double factor);
EntityListFixtures::EntityList shuffled(EntityListFixtures::EntityList drawing, quint32 seed);

QString describe(const CadFragmentAssessment &record);

std::unique_ptr<QObject> makeRoleClassifierTest();
std::unique_ptr<QObject> makeFragmentGeometryTest();
std::unique_ptr<QObject> makeFragmentDetectorTest();
std::unique_ptr<QObject> makeFragmentPropertiesTest();
std::unique_ptr<QObject> makeClassifyCommandTest();

} // namespace FragmentTests
