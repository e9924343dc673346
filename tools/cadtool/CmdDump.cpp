/*
 * Parses one drawing and prints either one JSON line per text or, with --stats, a single line of
 * figures about the parse. Results go to stdout while warnings and errors go to stderr, so the
 * output stays readable as JSON Lines. Status 2 means wrong usage, 1 a failed parse.
 */
#include "CadTool.h"

#include "cad/dxf/NativeDxfParser.h"

#include <QJsonObject>

namespace {

int runDump(const QStringList &args)
{
    bool stats = false;
    QString path;
    for (const QString &arg : args) {
        // The option may stand before or after the file.
        if (arg == QLatin1String("--stats")) {
            stats = true;
        } else if (path.isEmpty() && !arg.startsWith(QLatin1String("--"))) {
            // Only the first plain argument is taken as the path; a second one, or an unknown
            // option, ends in the usage message.
            path = arg;
        } else {
            CadTool::printError(QStringLiteral("usage: cadtool dump [--stats] FILE"));
            return 2;
        }
    }
    if (path.isEmpty()) {
        CadTool::printError(QStringLiteral("usage: cadtool dump [--stats] FILE"));
        return 2;
    }

    const NativeDxfParser parser;
    const ParseResult result = parser.parse(path);
    // Damage the read went past: the texts are listed, the user hears of it.
    for (const DxfReadError &warning : result.warnings)
        CadTool::printError(QStringLiteral("warning: ") + warning.message);
    // The figures are printed for a failed parse too, with success false and the error message,
    // and the status is still 1.
    if (stats) {
        QJsonObject object;
        object.insert(QStringLiteral("success"), result.success);
        object.insert(QStringLiteral("errorMessage"), result.errorMessage);
        object.insert(QStringLiteral("entityCount"), result.entityCount);
        object.insert(QStringLiteral("indexedSize"), result.indexedSize);
        object.insert(QStringLiteral("sha256"), QString::fromLatin1(result.indexedSha256.toHex()));
        object.insert(QStringLiteral("dxfVersion"), result.dxfVersion);
        // The handle is written in upper-case hexadecimal, so 255 becomes "FF".
        object.insert(QStringLiteral("maxHandle"), QString::number(result.maxHandle, 16).toUpper());
        object.insert(QStringLiteral("axisSegments"), result.axisSegments.size());
        object.insert(QStringLiteral("elapsedMs"), result.elapsedMs);
        CadTool::printJsonLine(object);
    } else if (result.success) {
        for (const TextEntity &entity : result.entities) {
            QJsonObject object;
            object.insert(QStringLiteral("id"), entity.id);
            // A property the entity does not have comes out as an empty string, so each line has
            // the same fields.
            object.insert(QStringLiteral("entityType"), entity.properties.value(QStringLiteral("entityType")).toString());
            object.insert(QStringLiteral("text"), entity.text);
            object.insert(QStringLiteral("layer"), entity.layer);
            object.insert(QStringLiteral("style"), entity.style);
            object.insert(QStringLiteral("dxfSection"), entity.properties.value(QStringLiteral("dxfSection")).toString());
            object.insert(QStringLiteral("blockName"), entity.properties.value(QStringLiteral("blockName")).toString());
            object.insert(QStringLiteral("x"), entity.x);
            object.insert(QStringLiteral("y"), entity.y);
            object.insert(QStringLiteral("height"), entity.height);
            CadTool::printJsonLine(object);
        }
    }
    // Without --stats a failed parse lists no texts, and this message and the status are what
    // report it.
    if (!result.success) {
        CadTool::printError(result.errorMessage);
        return 1;
    }
    return 0;
}

const bool dumpRegistered = CadTool::registerCommand("dump", "dump [--stats] FILE", &runDump);

} // namespace
