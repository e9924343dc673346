#include "CadTool.h"
#include "translation/resources/CadLocalDictionary.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

// cadtool lookup [--dictionary FILE] [--industry CODE] --from L --to L: looks
// each input line up in the CAD dictionary and prints the exact match and the
// best suggestions. --industry looks up as a run whose industry was adopted,
// so that the entries of that industry count too.
namespace {

int runLookup(const QStringList &args)
{
    QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/rules/cad-dictionary.json");
    QString from;
    QString to;
    QString industry;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (i + 1 < args.size() && arg == QLatin1String("--dictionary")) {
            path = args.at(++i);
        } else if (i + 1 < args.size() && arg == QLatin1String("--from")) {
            from = args.at(++i);
        } else if (i + 1 < args.size() && arg == QLatin1String("--to")) {
            to = args.at(++i);
        } else if (i + 1 < args.size() && arg == QLatin1String("--industry")) {
            industry = args.at(++i).trimmed();
            if (industry.isEmpty()) {
                CadTool::printError(QStringLiteral("lookup: --industry needs a code"));
                return 2;
            }
        } else {
            CadTool::printError(QStringLiteral("lookup: unexpected argument '%1'").arg(arg));
            return 2;
        }
    }
    if (from.isEmpty() || to.isEmpty()) {
        CadTool::printError(QStringLiteral("lookup: --from and --to are required"));
        return 2;
    }
    const CadLocalDictionary dictionary(path);
    if (!dictionary.isLoaded()) {
        CadTool::printError(dictionary.lastError());
        return 1;
    }

    QStringList lines = CadTool::readAllStdin().split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString &text : lines) {
        if (text.endsWith(QLatin1Char('\r')))
            text.chop(1);
        const CadDictionaryMatch match = dictionary.lookupExact(text, from, to, industry, !industry.isEmpty());
        QJsonArray suggestions;
        for (const CadDictionarySuggestion &suggestion : dictionary.suggestions(text, from, to, industry, !industry.isEmpty(), 3)) {
            suggestions.append(QJsonObject{{QStringLiteral("entryId"), suggestion.entryId},
                                           {QStringLiteral("targetText"), suggestion.targetText},
                                           {QStringLiteral("score"), suggestion.score}});
        }
        QJsonObject line;
        line.insert(QStringLiteral("text"), text);
        line.insert(QStringLiteral("found"), match.found);
        line.insert(QStringLiteral("standaloneSafe"), match.standaloneSafe);
        line.insert(QStringLiteral("targetText"), match.targetText);
        line.insert(QStringLiteral("suggestions"), suggestions);
        CadTool::printJsonLine(line);
    }
    return 0;
}

const bool lookupRegistered = CadTool::registerCommand("lookup",
    "lookup [--dictionary FILE] [--industry CODE] --from L --to L   look texts from stdin up in the CAD "
    "dictionary",
    &runLookup);

} // namespace
