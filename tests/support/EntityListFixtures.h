#pragma once

#include "cad/dxf/CadAxisSegment.h"
#include "records/TextEntity.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// Drawing texts written as JSON, for tests that need a small drawing without
// a DXF file. A file holds either a list of texts or an object
//   {"defaults": {...}, "texts": [...], "segments": [...]}
// where every text starts from "defaults". A text takes "id", "text", "x",
// "y", "layer", "style", "width", "height" and "skip" into the TextEntity
// fields; every other member ("entityType", "rotation", "dxfSection",
// "insertHandle", ...) becomes a property. Numbers may be given as "NaN",
// "Infinity" or "-Infinity". A segment takes "x1", "y1", "x2", "y2", "layer"
// and "dxfSection".
namespace EntityListFixtures {

struct EntityList
{
    QList<TextEntity> texts;
    QList<CadAxisSegment> segments;
};

// tests/data/cad-entities/<name>
QString fixturePath(const QString &name);

// False with *error set when the file is missing or malformed.
bool load(const QString &path, EntityList *out, QString *error);

// A list of text objects, each merged over `defaults`.
bool textsFromJson(
    const QJsonArray &array, const QJsonObject &defaults, QList<TextEntity> *out, QString *error);

} // namespace EntityListFixtures
