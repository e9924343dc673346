#include "CadTool.h"

#include "batch/BatchFilePlanner.h"
#include "batch/InputPathClassifier.h"

#include <QDir>
#include <QJsonObject>

// cadtool plan-folder --from L --to L --mode M [--format dxf|dwg] INPUT_DIR OUTPUT_DIR:
// the folder plan of a CAD run, one JSON object per file of the input folder.
namespace {

const char planFolderUsageText[]
    = "plan-folder --from L --to L --mode replace|append|prepend|0|1|2 [--format dxf|dwg] "
      "INPUT_DIR OUTPUT_DIR";

int planFolderUsageError(const QString &message)
{
    CadTool::printError(QStringLiteral("plan-folder: ") + message);
    CadTool::printError(QStringLiteral("usage: cadtool ") + QLatin1String(planFolderUsageText));
    return 2;
}

QString actionName(BatchFileDecision::Action action)
{
    switch (action) {
    case BatchFileDecision::Action::Translate:
        return QStringLiteral("translate");
    case BatchFileDecision::Action::Skip:
        return QStringLiteral("skip");
    case BatchFileDecision::Action::Ignore:
        break;
    }
    return QStringLiteral("ignore");
}

int runPlanFolder(const QStringList &args)
{
    QString from;
    QString to;
    QString mode;
    QString format = QStringLiteral("dxf");
    QStringList folders;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        const bool hasValue = i + 1 < args.size();
        if (hasValue && arg == QLatin1String("--from"))
            from = args.at(++i);
        else if (hasValue && arg == QLatin1String("--to"))
            to = args.at(++i);
        else if (hasValue && arg == QLatin1String("--mode"))
            mode = args.at(++i);
        else if (hasValue && arg == QLatin1String("--format"))
            format = args.at(++i);
        else if (arg.startsWith(QLatin1String("--")))
            return planFolderUsageError(QStringLiteral("unexpected argument '%1'").arg(arg));
        else
            folders.append(arg);
    }
    if (from.isEmpty() || to.isEmpty() || mode.isEmpty() || folders.size() != 2)
        return planFolderUsageError(
            QStringLiteral("--from, --to, --mode, INPUT_DIR and OUTPUT_DIR are required"));
    const QStringList modes = {QStringLiteral("replace"), QStringLiteral("append"), QStringLiteral("prepend")};
    qsizetype modeIndex = modes.indexOf(mode);
    if (modeIndex < 0 && (mode == u"0" || mode == u"1" || mode == u"2"))
        modeIndex = mode.toInt(); // the CadWriteMode value
    if (modeIndex < 0)
        return planFolderUsageError(QStringLiteral("unknown mode '%1'").arg(mode));
    if (format != QLatin1String("dxf") && format != QLatin1String("dwg"))
        return planFolderUsageError(QStringLiteral("unknown format '%1'").arg(format));

    const BatchFilePlanExplained explained = BatchFilePlanner::explainPlan(
        folders.at(0), folders.at(1), from, to, CadWriteMode(modeIndex),
        format == QLatin1String("dwg") ? CadOutputFormat::Dwg : CadOutputFormat::Dxf);
    if (!explained.plan.ok) {
        CadTool::printError(explained.plan.error);
        return 1;
    }
    int counts[3] = {0, 0, 0};
    for (const BatchFileDecision &decision : explained.decisions) {
        ++counts[int(decision.action)];
        CadTool::printJsonLine(QJsonObject{
            {QStringLiteral("input"), decision.inputPath},
            {QStringLiteral("output"), decision.outputPath},
            {QStringLiteral("kind"), InputPathClassifier::classify(decision.inputPath)},
            {QStringLiteral("action"), actionName(decision.action)},
            {QStringLiteral("reason"), decision.reason},
        });
    }
    // The summary goes to stderr, so stdout stays one object per file; an
    // empty folder then still answers.
    CadTool::printError(QStringLiteral("plan-folder: %1 file(s) in %2: %3 to translate, %4 skipped, %5 ignored")
                            .arg(explained.decisions.size())
                            .arg(QDir::toNativeSeparators(explained.plan.inputRoot))
                            .arg(counts[int(BatchFileDecision::Action::Translate)])
                            .arg(counts[int(BatchFileDecision::Action::Skip)])
                            .arg(counts[int(BatchFileDecision::Action::Ignore)]));
    return 0;
}

const bool planFolderRegistered
    = CadTool::registerCommand("plan-folder", planFolderUsageText, &runPlanFolder);

} // namespace
