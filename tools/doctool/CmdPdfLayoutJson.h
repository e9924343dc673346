#pragma once

#include "pdf/reader/TextLayoutTypes.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>

// What the layout subcommands share: standard input as JSON, corners in and out.
namespace DocTool {

// Standard input whole.
QByteArray readStandardInput();

// Non-empty lines of JSON Lines input, each an object; false with a message
// naming the line when one is not.
bool parseJsonLines(const QByteArray &input, QList<QJsonObject> *objects, QString *error);

// [[x,y],[x,y],[x,y],[x,y]]; false when the value has another shape.
bool readCorners(const QJsonValue &value, plexa::translation::layout::LayoutCorners *corners);
QJsonArray cornersJson(const plexa::translation::layout::LayoutCorners &corners);

// The fields a line piece and a native part share: "index", "text", "corners",
// "angle", "size", "color", "objectIndex" (-1 when missing).
template<typename Piece>
bool readPieceFields(const QJsonObject &o, Piece *piece, QString *error)
{
    piece->index = std::uint64_t(o.value("index").toInteger());
    piece->text = o.value("text").toString().toStdString();
    if (!readCorners(o.value("corners"), &piece->corners)) {
        *error = QStringLiteral("\"corners\" must be four [x,y] points");
        return false;
    }
    piece->angle = o.value("angle").toDouble();
    piece->size = o.value("size").toDouble();
    piece->color = std::uint32_t(o.value("color").toInteger());
    piece->object_index = std::int32_t(o.value("objectIndex").toInteger(-1));
    return true;
}

} // namespace DocTool
