#pragma once

#include "pdf/reader/TextLayoutTypes.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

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

} // namespace DocTool
