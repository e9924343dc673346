/*
 * Shows how an Office file would be split into translation requests. runPlan parses the options,
 * loads glossary and terms, extracts the text units and hands them to DocumentTranslationPlanner,
 * then prints the counters and the requests. Each stage needs the result of the one before, and
 * the first failure ends the run before anything goes out as JSON. Bad arguments return 2,
 * failures after that return 1.
 */
#include "DocTool.h"
#include "GlossaryCsvFile.h"

#include "office/DocumentTranslationPlanner.h"
#include "office/OoxmlDocument.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// doctool office plan [--from L] [--to L] [--glossary CSV] [--terms TERMS.json]
// [--no-sheet-names] [--no-comments] FILE: the repeated phrases and the
// deduplicated translation requests of an Office file, without any network.
// Line 1 holds the counters, the phrases and the dispositions; then one line
// per request with the keys of the units it answers. TERMS.json is an array
// of {"source", "target"} pairs, the agreed translations of phrases.
namespace {

// Leaves out the program name because the registration uses the same text; runPlan puts "usage:
// doctool " in front of it.
const char kOfficePlanUsage[]
    = "office plan [--from L] [--to L] [--glossary CSV] [--terms TERMS.json] [--no-sheet-names] "
      "[--no-comments] FILE";

struct PlanOptions
{
    DocumentTaskConfig config;
    // Path of the glossary CSV file, empty when the option is not given.
    QString glossary;
    // Path of the JSON file with the agreed terms; loadTerms takes an empty path as no terms.
    QString terms;
};

// Fills *options and returns false at the first argument that does not fit; the caller then prints
// the usage, so no reason is passed back. Languages are not required here: without --from or --to
// the config keeps its defaults. A repeated option overwrites the earlier value.
bool officePlanParse(const QStringList &args, PlanOptions *options)
{
    QStringList files;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        // Options that take a value are mapped to the string they fill, so one branch below stores
        // them all; nullptr means a switch, an unknown option or the file.
        QString *value = arg == QLatin1String("--from")       ? &options->config.sourceLanguage
                         : arg == QLatin1String("--to")       ? &options->config.targetLanguage
                         : arg == QLatin1String("--glossary") ? &options->glossary
                         : arg == QLatin1String("--terms")    ? &options->terms
                                                              : nullptr;
        if (value) {
            // Moves on to the value and checks the end in one step, so `--from` as the last
            // argument is refused before args.at(i) could run past the list.
            if (++i == args.size())
                return false;
            *value = args.at(i);
        } else if (arg == QLatin1String("--no-sheet-names")) {
            options->config.translateSheetNames = false;
        } else if (arg == QLatin1String("--no-comments")) {
            options->config.includeCommentsAndNotes = false;
        } else if (arg.startsWith(QLatin1String("--"))) {
            return false;
        } else {
            files.append(arg);
        }
    }
    if (files.size() != 1 || files.first().isEmpty())
        return false;
    options->config.inputPath = files.first();
    return true;
}

bool loadTerms(const QString &path, QList<DocumentTerm> *terms, QString *error)
{
    if (path.isEmpty())
        return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read '%1': %2").arg(path, file.errorString());
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // Covers two cases: text that does not parse gives a null document, and valid JSON may have an
    // object at its root. In the second case the parser has no error to report, so the message
    // names the expected shape as well.
    if (!document.isArray()) {
        *error = QStringLiteral("terms '%1': not a JSON array of {\"source\", \"target\"} (%2)")
                     .arg(path, parseError.errorString());
        return false;
    }
    const QJsonArray array = document.array();
    for (qsizetype i = 0; i < array.size(); ++i) {
        // An item that is not an object becomes an empty one here, so the member check below
        // refuses it too. The item number in the message counts from 0.
        const QJsonObject pair = array.at(i).toObject();
        if (!pair.value(QStringLiteral("source")).isString() || !pair.value(QStringLiteral("target")).isString()) {
            *error = QStringLiteral("terms '%1': item %2 needs string members \"source\" and \"target\"")
                         .arg(path)
                         .arg(i);
            return false;
        }
        // Pairs are appended as they are read, so *terms may hold the first ones when a later item
        // fails; runPlan drops the list in that case.
        terms->append({pair.value(QStringLiteral("source")).toString(), pair.value(QStringLiteral("target")).toString()});
    }
    return true;
}

int runPlan(const QStringList &args)
{
    PlanOptions options;
    if (!officePlanParse(args, &options)) {
        DocTool::printError(QStringLiteral("usage: doctool ") + QLatin1String(kOfficePlanUsage));
        return 2;
    }
    QString error;
    GlossarySnapshot glossary;
    QList<DocumentTerm> terms;
    // The terms are read only after the glossary has loaded, so error holds the message of the one
    // step that failed.
    if (!ToolSupport::loadGlossaryCsv(options.glossary, options.config.sourceLanguage, options.config.targetLanguage,
                                      &glossary, &error)
        || !loadTerms(options.terms, &terms, &error)) {
        DocTool::printError(error);
        return 1;
    }
    const DocumentModel model = OoxmlDocument::extract(options.config);
    if (!model.ok) {
        DocTool::printError(model.error);
        return 1;
    }
    const QStringList phrases = DocumentTranslationPlanner::repeatedPhrases(model.units);
    const DocumentTranslationPlan plan = DocumentTranslationPlanner::createPlan(
        model.units, options.config.sourceLanguage, options.config.targetLanguage, terms, glossary);
    if (!plan.ok) {
        DocTool::printError(plan.error);
        return 1;
    }

    // Indexed by the numeric value of DocumentUnitDisposition, so the four names printed below
    // must follow the order of the enumerators. For dispositions with the values 0, 0 and 2 the
    // counts are 2, 0, 1, 0. The range check keeps other values from writing outside the array.
    int counts[4] = {};
    for (const DocumentUnitDisposition disposition : plan.dispositions) {
        const int value = int(disposition);
        if (value >= 0 && value < 4)
            ++counts[value];
    }
    DocTool::printJsonLine({{QStringLiteral("units"), qint64(model.units.size())},
                            {QStringLiteral("canonicalSentences"), plan.canonicalCount},
                            {QStringLiteral("requests"), qint64(plan.requestCount())},
                            {QStringLiteral("phrases"), QJsonArray::fromStringList(phrases)},
                            {QStringLiteral("dispositions"),
                             QJsonObject{{QStringLiteral("translated"), counts[0]},
                                         {QStringLiteral("protectedOnly"), counts[1]},
                                         {QStringLiteral("noSourceScript"), counts[2]},
                                         {QStringLiteral("noLetters"), counts[3]}}}});
    for (qsizetype k = 0; k < plan.requestCount(); ++k) {
        const TranslationRequest &request = plan.request(k);
        QJsonArray unitKeys;
        // The indices refer to model.units, so the list must stay as it was when the plan was
        // created.
        for (const int i : plan.plannedRequests.unitIndices(k))
            unitKeys.append(model.units.at(i).key());
        DocTool::printJsonLine({{QStringLiteral("id"), request.id},
                                {QStringLiteral("text"), request.text},
                                {QStringLiteral("context"), QJsonDocument::fromJson(request.context.toUtf8()).object()},
                                {QStringLiteral("units"), unitKeys}});
    }
    return 0;
}

const bool officePlanRegistered = DocTool::registerCommand("office", "plan", kOfficePlanUsage, &runPlan);

} // namespace
