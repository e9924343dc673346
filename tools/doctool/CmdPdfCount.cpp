/*
 * Counts the pages of each named file with TelvoPdf::countPdfPages and prints the results in
 * argument order. A file that fails gets its own line with the error and does not stop the others,
 * and the exit code sums up the run.
 */
#include "DocTool.h"

#include "pdf/translation/engine/PdfPageCount.h"

#include <QJsonObject>

// doctool pdf count FILE...: the billable pages of each file, one JSON line
// each, as the billing preflight counts them.
namespace {

const char kPdfCountUsage[] = "pdf count FILE...";

int runPdfCount(const QStringList &args)
{
    // The command has no options, so a leading "--" in first place is taken as wrong usage.
    if (args.isEmpty() || args.first().startsWith(QLatin1String("--"))) {
        DocTool::printError(QStringLiteral("usage: doctool ") + QLatin1String(kPdfCountUsage));
        return 2;
    }
    bool allOk = true;
    for (const QString &path : args) {
        const TelvoPdf::PdfPageCountResult count = TelvoPdf::countPdfPages(path);
        // Once one count has failed allOk stays false, so a later success cannot hide it from the
        // exit code.
        allOk = allOk && count.ok;
        DocTool::printJsonLine({{QStringLiteral("path"), path},
                                {QStringLiteral("ok"), count.ok},
                                {QStringLiteral("pages"), count.pages},
                                {QStringLiteral("errorCode"), count.errorCode},
                                {QStringLiteral("errorMessage"), count.errorMessage}});
    }
    return allOk ? 0 : 1;
}

const bool pdfCountRegistered = DocTool::registerCommand("pdf", "count", kPdfCountUsage, &runPdfCount);

} // namespace
