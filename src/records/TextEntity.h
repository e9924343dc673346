#pragma once

#include "records/TextProperties.h"

#include <QMetaType>
#include <QString>

// One translatable text of a drawing, as the DXF parser extracted it.
// `properties` carries the DXF facts of the entity ("entityType",
// "dxfSection", "rotation", "attachmentPoint", ...); it reads like a
// QVariantMap and is built as one only when a caller asks for the whole.
struct TextEntity
{
    QString id;        // entity handle as written; sub-texts "<handle>~TX0000"
    QString text;      // decoded, \U+ / \M+ resolved; MTEXT codes kept
    double x = 0.0;
    double y = 0.0;
    QString layer = QStringLiteral("0");
    QString style = QStringLiteral("STANDARD");
    double width = 0.0;
    double height = 0.0;
    bool skip = false;
    TextProperties properties;
};

Q_DECLARE_TYPEINFO(TextEntity, Q_RELOCATABLE_TYPE);

Q_DECLARE_METATYPE(TextEntity)
