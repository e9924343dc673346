#include "CadTool.h"
#include "translation/resources/RuleProtectionUnit.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

// cadtool protect [--rules FILE]: one drawing text per input line, one JSON
// object per output line.
namespace {

QStringList inputLines()
{
    QStringList lines = CadTool::readAllStdin().split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString &line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    return lines;
}

int runProtect(const QStringList &args)
{
    QString rulesPath = QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/rules/cad-protection.json");
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--rules") && i + 1 < args.size()) {
            rulesPath = args.at(++i);
        } else {
            CadTool::printError(QStringLiteral("protect: unexpected argument '%1'").arg(args.at(i)));
            return 2;
        }
    }
    const RuleProtectionUnit unit(rulesPath);
    if (unit.fingerprint().isEmpty()) {
        CadTool::printError(unit.lastError());
        return 1;
    }

    QList<ProtectionInput> inputs;
    const QStringList lines = inputLines();
    for (qsizetype i = 0; i < lines.size(); ++i)
        inputs.append(ProtectionInput{QString::number(i), lines.at(i), QString(), QString()});
    const QList<ProtectionOutput> outputs = unit.protectBatch(inputs);
    for (qsizetype i = 0; i < outputs.size(); ++i) {
        const ProtectionOutput &output = outputs.at(i);
        if (!output.success) {
            CadTool::printError(output.error);
            return 1;
        }
        QJsonObject line;
        line.insert(QStringLiteral("text"), lines.at(i));
        line.insert(QStringLiteral("mode"), output.mode);
        line.insert(QStringLiteral("protectedText"), output.protectedText);
        line.insert(QStringLiteral("tokens"), QJsonDocument::fromJson(output.protectionContext).object());
        line.insert(QStringLiteral("needsTranslation"), output.mode != 0);
        CadTool::printJsonLine(line);
    }
    return 0;
}

const bool protectRegistered = CadTool::registerCommand(
    "protect", "protect [--rules FILE]   protect drawing texts read line by line from stdin", &runProtect);

} // namespace
