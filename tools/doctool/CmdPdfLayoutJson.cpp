/*
 * Turns standard input into JSON objects and layout corners to and from JSON for the layout
 * subcommands. parseJsonLines and readCorners return false at the first bad value and may by then
 * have filled part of their output, so a caller must drop that output on false.
 */
#include "CmdPdfLayoutJson.h"

#include "DocTool.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cstdio>

QByteArray DocTool::readStandardInput()
{
    // Input that cannot be opened gives the same empty bytes as empty input.
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return {};
    return in.readAll();
}

bool DocTool::parseJsonLines(const QByteArray &input, QList<QJsonObject> *objects, QString *error)
{
    const QList<QByteArray> lines = input.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Also removes the carriage return left at the end of a line by CRLF input.
        const QByteArray line = lines.at(i).trimmed();
        if (line.isEmpty())
            continue;
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
        if (!document.isObject()) {
            *error = QStringLiteral("line %1: %2")
                         .arg(i + 1)
                         .arg(parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                            : QStringLiteral("not a JSON object"));
            return false;
        }
        objects->append(document.object());
    }
    return true;
}

bool DocTool::readCorners(const QJsonValue &value, plexa::translation::layout::LayoutCorners *corners)
{
    const QJsonArray points = value.toArray();
    if (!value.isArray() || points.size() != 4)
        return false;
    for (qsizetype k = 0; k < 4; ++k) {
        const QJsonArray point = points.at(k).toArray();
        // isDouble holds for every JSON number, so 3 and 3.5 both pass while the string "3" is
        // refused.
        if (point.size() != 2 || !point.at(0).isDouble() || !point.at(1).isDouble())
            return false;
        (*corners)[std::size_t(k)] = {point.at(0).toDouble(), point.at(1).toDouble()};
    }
    return true;
}

// Writes the corners in their stored order, in the shape that readCorners accepts.
QJsonArray DocTool::cornersJson(const plexa::translation::layout::LayoutCorners &corners)
{
    QJsonArray array;
    for (const auto &p : corners)
        array.append(points({p[0], p[1]}));
    return array;
}
