/*
 * Parses one drawing, assigns each text a role, detects fragments from texts, roles and line
 * segments, and prints one JSON line per text. Texts, roles and fragments are parallel lists
 * joined by index, so none may be reordered or filtered on its own.
 */
#include "CadTool.h"

#include "cad/analysis/CadFragmentContextDetector.h"
#include "cad/analysis/CadFragmentGeometry_p.h"
#include "cad/analysis/CadTextRoleClassifier.h"
#include "cad/dxf/MTextPlainTextProjection.h"
#include "cad/dxf/NativeDxfParser.h"

#include <QJsonObject>

namespace {

int runClassify(const QStringList &args)
{
    if (args.size() != 1 || args.first().startsWith(QLatin1String("--"))) {
        CadTool::printError(QStringLiteral("usage: cadtool classify FILE"));
        // Status 2 means wrong usage, 1 a failed parse.
        return 2;
    }
    const NativeDxfParser parser;
    const ParseResult result = parser.parse(args.first());
    if (!result.success) {
        CadTool::printError(result.errorMessage);
        return 1;
    }

    // The analysis reads what a reader sees of an MTEXT, as the translation plan does.
    QList<TextEntity> texts = result.entities;
    // Only this copy is rewritten; the output below takes the text from the untouched result.
    for (TextEntity &entity : texts) {
        if (MTextPlainTextProjection::requiresPlainTextRewrite(entity))
            entity.text = MTextPlainTextProjection::visibleText(entity.text);
    }
    // Roles come first because the fragment detection takes them as input.
    const QList<CadTextRoleAssessment> roles = CadTextRoleClassifier::classify(texts);
    const QList<CadFragmentAssessment> fragments
        = CadFragmentContextDetector::detect(texts, roles, result.axisSegments);
    for (qsizetype i = 0; i < texts.size(); ++i) {
        QJsonObject object;
        object.insert(QStringLiteral("id"), result.entities.at(i).id);
        object.insert(QStringLiteral("text"), result.entities.at(i).text);
        object.insert(QStringLiteral("role"), CadTextRoleClassifier::roleKey(roles.at(i).role));
        // A text outside any fragment gets an empty group, not a missing field.
        object.insert(QStringLiteral("fragmentGroup"),
            fragments.at(i).isFragment ? fragments.at(i).groupId : QString());
        object.insert(QStringLiteral("fragmentCandidate"),
            CadFragmentGeometry::isFragmentCandidate(texts.at(i), roles.at(i)));
        CadTool::printJsonLine(object);
    }
    return 0;
}

// Initializing this constant registers the command during static initialization.
const bool classifyRegistered = CadTool::registerCommand("classify", "classify FILE", &runClassify);

} // namespace
