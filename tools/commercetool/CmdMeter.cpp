// commercetool meter: measures the billable units of files on this machine,
// offline, as the billing preflight would, and can record every result in
// shadow-metering reports.

#include "CommerceTool.h"
#include "GlossaryCsvFile.h"

#include "billing/meter/BillingUsageMeter.h"
#include "billing/shadow/BillingShadowReportWriter.h"

#include <QCommandLineParser>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

using namespace TelvoApp;

namespace {

// Measures files one after another and prints a JSON line for each, with an optional report
// written alongside. The options are first turned into a meter policy, usage options and perhaps a
// report writer; the paths are then expanded into one flat file list. That list's order matters,
// since a file's position in it becomes its task id in the report. A file that fails does not stop
// the run, but it does decide the exit code.
const char kUsage[] = "meter [--cad-chars N] [--doc-chars N] [--excel-chars N] [--policy-version V] [--from L] "
                      "[--to L] [--rules FILE] [--glossary CSV] [--shadow-report DIR] PATH...";

// The regular files under a folder, recursively, in relative-path order;
// hidden entries and symlinked folders are left out.
QStringList filesUnder(const QString &folder)
{
    QStringList relative;
    const QDir root(folder);
    // Without the FollowSymlinks flag the iterator does not descend into linked folders, which
    // also keeps a link cycle from trapping the walk.
    QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const QString path = root.relativeFilePath(info.filePath());
        // The test looks at the path below the given folder, at every level: ".env" and
        // "a/.cache/x.txt" are dropped, "a.b/c.txt" stays. A folder that itself lies under a
        // hidden one can still be measured, because its own location is not part of the relative
        // path.
        if (!info.isFile() || path.startsWith(QLatin1Char('.')) || path.contains(QLatin1String("/.")))
            continue;
        relative.append(path);
    }
    // The iterator promises no order, so sorting makes repeated runs list the same files alike. It
    // compares whole path strings, case-sensitively: "B.txt" comes before "a.txt", and "a-b/x"
    // before "a/x", since "-" sorts before "/".
    relative.sort();
    QStringList files;
    for (const QString &path : std::as_const(relative))
        files.append(QFileInfo(root.filePath(path)).absoluteFilePath());
    return files;
}

// Failed and successful measurements get the same set of keys, so a reader tests "ok" and not
// whether a key is present. QJsonObject orders its keys itself; the order of the entries here has
// no effect.
QJsonObject measurementJson(const BillingUsageMeasurement &m)
{
    return QJsonObject{
        {QStringLiteral("ok"), m.ok},
        {QStringLiteral("scene"), BillingUsageMeter::sceneName(m.scene)},
        {QStringLiteral("billableUnits"), m.billableUnits},
        {QStringLiteral("normalizedRequestUnits"), m.normalizedRequestUnits},
        {QStringLiteral("billableCharacters"), m.billableCharacters},
        {QStringLiteral("charactersPerPage"), m.charactersPerPage},
        {QStringLiteral("billableContainers"), m.billableContainers},
        {QStringLiteral("fallbackUsed"), m.fallbackUsed},
        {QStringLiteral("convertedCadSnapshotUsed"), m.convertedCadSnapshotUsed},
        {QStringLiteral("inputFormat"), m.inputFormat},
        {QStringLiteral("algorithmVersion"), m.algorithmVersion},
        {QStringLiteral("policyVersion"), m.policyVersion},
        {QStringLiteral("code"), m.code},
        {QStringLiteral("message"), m.message},
        {QStringLiteral("errorCode"), m.errorCode},
        {QStringLiteral("errorMessage"), m.errorMessage},
    };
}

// Options, thresholds and glossary are all checked before the first file is measured, so a usage
// error comes before any measurement line. The backend in the context is not used.
int runMeter(const CommerceTool::Context &context, const QStringList &args)
{
    QCommandLineParser parser;
    // Makes "-from" mean the same as "--from" instead of a row of one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const char *name : {"cad-chars", "doc-chars", "excel-chars", "policy-version", "from", "to", "rules",
                             "glossary", "shadow-report"})
        parser.addOption({QString::fromLatin1(name), QString(), QStringLiteral("VALUE")});
    // The parser skips the first list entry as the program name. The command name fills that
    // place; without it the first real argument would be lost.
    if (!parser.parse(QStringList{context.command} + args))
        return CommerceTool::usageError(context, parser.errorText());
    if (parser.positionalArguments().isEmpty())
        return CommerceTool::usageError(context, QStringLiteral("give at least one PATH"));

    TelvoCommerce::BillingMeterPolicy policy;
    // Pairs each option with the policy field it sets, so one loop parses all three. An option
    // that is not given leaves the policy's own default in place.
    const std::pair<const char *, qint64 *> thresholds[] = {{"cad-chars", &policy.cadCharsPerPage},
                                                            {"doc-chars", &policy.documentCharsPerPage},
                                                            {"excel-chars", &policy.excelCharsPerPage}};
    for (const auto &[name, value] : thresholds) {
        const QString option = QString::fromLatin1(name);
        if (!parser.isSet(option))
            continue;
        // The conversion takes the whole text or fails: "1200" is accepted, while "12x" clears the
        // flag and ends the command.
        bool number = false;
        *value = parser.value(option).toLongLong(&number);
        if (!number)
            return CommerceTool::usageError(context, QStringLiteral("--%1 needs a whole number").arg(option));
    }
    policy.version = parser.value(QStringLiteral("policy-version"));

    BillingUsageOptions options;
    options.sourceLanguage = parser.value(QStringLiteral("from"));
    options.targetLanguage = parser.value(QStringLiteral("to"));
    options.protectionRulesPath = parser.value(QStringLiteral("rules"));
    // Comes after the two languages are set, because the loader takes them as arguments.
    if (parser.isSet(QStringLiteral("glossary"))) {
        QString error;
        if (!ToolSupport::loadGlossaryCsv(parser.value(QStringLiteral("glossary")), options.sourceLanguage,
                                          options.targetLanguage, &options.glossary, &error))
            return CommerceTool::usageError(context, error);
    }

    // Stays null without --shadow-report, and the later steps test the pointer to know whether a
    // report is wanted.
    std::unique_ptr<BillingShadowReportWriter> writer;
    if (parser.isSet(QStringLiteral("shadow-report"))) {
        BillingShadowReportWriter::Options writerOptions;
        writerOptions.directory = parser.value(QStringLiteral("shadow-report"));
        writerOptions.enabled = true;
        writer = std::make_unique<BillingShadowReportWriter>(writerOptions);
    }

    QStringList files;
    // Only real folders are expanded. A linked folder, a missing path or a hidden file named
    // directly goes into the list as it is, and the meter's result for it is printed. Duplicates
    // are kept: a file given twice is measured twice under two task ids.
    for (const QString &path : parser.positionalArguments()) {
        const QFileInfo info(path);
        if (info.isDir() && !info.isSymLink())
            files += filesUnder(path);
        else
            files.append(info.absoluteFilePath());
    }

    // An empty list, such as from an empty folder, leaves this true, and the command ends with
    // Done.
    bool allOk = true;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QString &file = files.at(i);
        const BillingUsageMeasurement measured = BillingUsageMeter::measureFile(file, policy, options);
        allOk = allOk && measured.ok;
        ToolSupport::printJsonLine(
            QJsonObject{{QStringLiteral("measurement"), measurementJson(measured)}, {QStringLiteral("path"), file}});
        if (!writer)
            continue;
        // The report names no file: the task id is the file's position.
        const QString taskId = QStringLiteral("meter-%1").arg(i + 1);
        QString error;
        // Failures are recorded too, by their error code, so the task ids in the report have no
        // gaps: the third file is "meter-3" whether or not the first two succeeded.
        const bool recorded = measured.ok ? writer->recordMeasurement(taskId, measured, &error)
                                          : writer->recordFailure(taskId, measured.errorCode, &error);
        // A result that could not be recorded fails the command even though its measurement was
        // good and is already printed. The loop still goes on to the next file.
        if (!recorded) {
            ToolSupport::printError(QStringLiteral("commercetool meter: %1").arg(error));
            allOk = false;
        }
    }
    if (writer)
        ToolSupport::printJsonLine(QJsonObject{
            {QStringLiteral("shadowReport"), QJsonObject{{QStringLiteral("csv"), writer->currentCsvPath()},
                                                         {QStringLiteral("jsonl"), writer->currentJsonlPath()}}}});
    return allOk ? CommerceTool::Done : CommerceTool::Failed;
}

// kUsage is a constant array, initialised before this call can run, so the registration can rely
// on it.
const bool meterRegistered = CommerceTool::registerCommand("meter", kUsage, &runMeter);

} // namespace
