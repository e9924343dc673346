// cadtool plan: the translation plan of one drawing as one JSON object: its
// counters and the requests the model would get, with the entities each
// request answers. Parsed, protected and looked up with the installed rules
// and dictionary, and an optional glossary CSV. With --endpoint and --key-env
// the drawing's industry is detected first against that model, as a task does.

#include "CadTool.h"
#include "GlossaryCsvFile.h"

#include "cad/analysis/IndustryDetector.h"
#include "cad/analysis/TranslationPlanner.h"
#include "cad/dxf/NativeDxfParser.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/CadLocalDictionary.h"
#include "translation/resources/GlossaryMatcher.h"
#include "translation/resources/GlossaryRepository.h"
#include "translation/resources/RuleProtectionUnit.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

namespace {

const char kPlanUsage[]
    = "plan [--from L] [--to L] [--glossary CSV] [--endpoint URL --key-env NAME [--ca-file PEM]] FILE";

struct PlanOptions
{
    QString from = QStringLiteral("auto");
    QString to = QStringLiteral("zh-CN");
    QString glossary;
    QString endpoint;
    QString keyEnv;
    QString caFile;
    QString path;
};

bool planParseOptions(const QStringList &args, PlanOptions *options, QString *error)
{
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        QString *target = arg == QLatin1String("--from")       ? &options->from
                        : arg == QLatin1String("--to")         ? &options->to
                        : arg == QLatin1String("--glossary")   ? &options->glossary
                        : arg == QLatin1String("--endpoint")   ? &options->endpoint
                        : arg == QLatin1String("--key-env")    ? &options->keyEnv
                        : arg == QLatin1String("--ca-file")    ? &options->caFile
                                                               : nullptr;
        if (target) {
            if (i + 1 >= args.size()) {
                *error = QStringLiteral("%1 needs a value").arg(arg);
                return false;
            }
            *target = args.at(++i);
        } else if (options->path.isEmpty() && !arg.startsWith(QLatin1String("--"))) {
            options->path = arg;
        } else {
            *error = QStringLiteral("unexpected argument '%1'").arg(arg);
            return false;
        }
    }
    if (options->path.isEmpty()) {
        *error = QStringLiteral("no drawing given");
        return false;
    }
    if (options->from.trimmed().isEmpty() || options->to.trimmed().isEmpty()) {
        *error = QStringLiteral("--from and --to need a language");
        return false;
    }
    if (options->endpoint.isEmpty() != options->keyEnv.isEmpty()) {
        *error = QStringLiteral("--endpoint and --key-env go together");
        return false;
    }
    if (!options->caFile.isEmpty() && options->endpoint.isEmpty()) {
        *error = QStringLiteral("--ca-file goes with --endpoint");
        return false;
    }
    return true;
}

// The glossary of the run's direction, chosen from the CSV as the glossary
// store chooses it, through a store that lives only for this command.
bool planLoadGlossary(const PlanOptions &options, GlossarySnapshot *snapshot, QString *error)
{
    return ToolSupport::loadGlossaryCsv(options.glossary, options.from, options.to, snapshot, error);
}

// The industry verdict against the given model; code "" when none was given.
QJsonObject detectIndustry(const PlanOptions &options, const QList<TextEntity> &entities,
                           IndustryDetectionResult *result, QString *error)
{
    if (options.endpoint.isEmpty())
        return QJsonObject{{QStringLiteral("code"), QString()}, {QStringLiteral("confidence"), 0.0},
                           {QStringLiteral("applied"), false}};
    CadTool::ModelAccess access;
    if (!access.read(options.endpoint, options.keyEnv, error))
        return {};
    if (!options.caFile.isEmpty() && !CadTool::trustCaFile(options.caFile, error))
        return {};
    DeepSeekTranslator translator;
    access.applyTo(&translator);
    QList<QString> lines;
    lines.reserve(entities.size());
    for (const TextEntity &entity : entities)
        lines.append(entity.text);
    *result = IndustryDetector::detect(&translator, nullptr, lines, QStringLiteral("cad_drawing"), options.from);
    return QJsonObject{{QStringLiteral("code"), result->code}, {QStringLiteral("confidence"), result->confidence},
                       {QStringLiteral("applied"), result->applied}};
}

int runPlan(const QStringList &args)
{
    const QString fail = QStringLiteral("cadtool plan: %1");
    PlanOptions options;
    QString error;
    if (!planParseOptions(args, &options, &error)) {
        CadTool::printError(
            fail.arg(error) + QStringLiteral("\nusage: cadtool ") + QLatin1String(kPlanUsage));
        return 2;
    }
    const QString rules = QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/rules/");
    auto protection = std::make_shared<RuleProtectionUnit>(rules + QStringLiteral("cad-protection.json"));
    if (protection->fingerprint().isEmpty()) {
        CadTool::printError(fail.arg(protection->lastError()));
        return 1;
    }
    auto dictionary = std::make_shared<CadLocalDictionary>(rules + QStringLiteral("cad-dictionary.json"));
    if (!dictionary->isLoaded()) {
        CadTool::printError(fail.arg(dictionary->lastError()));
        return 1;
    }
    GlossarySnapshot glossary;
    if (!planLoadGlossary(options, &glossary, &error)) {
        CadTool::printError(fail.arg(error));
        return 1;
    }

    const NativeDxfParser parser;
    ParseResult parsed = parser.parse(options.path);
    for (const DxfReadError &warning : parsed.warnings)
        CadTool::printError(QStringLiteral("warning: ") + warning.message);
    if (!parsed.success) {
        CadTool::printError(fail.arg(parsed.errorMessage));
        return 1;
    }
    // As the task pipeline hands them over: each text knows its place.
    for (qsizetype i = 0; i < parsed.entities.size(); ++i)
        parsed.entities[i].properties.insert(QStringLiteral("sequenceIndex"), int(i));

    IndustryDetectionResult industry;
    const QJsonObject industryJson = detectIndustry(options, parsed.entities, &industry, &error);
    if (!error.isEmpty()) {
        CadTool::printError(fail.arg(error));
        return 2;
    }

    const TranslationPlanner planner(protection, dictionary);
    TranslationPlan plan = planner.createPlan(parsed.entities, options.from, options.to, industry.code,
                                              industry.applied, glossary, CadWriteMode::Replace, parsed.axisSegments);
    if (!plan.ok) {
        CadTool::printError(fail.arg(plan.error));
        return 1;
    }
    IndustryDetector::applyToRequests(&plan.requests, industry);

    QJsonArray requestList;
    for (const TranslationRequest &request : std::as_const(plan.requests)) {
        QJsonArray entityIds;
        for (const TranslationPlanMapping &mapping : plan.units.value(request.id).mappings) {
            for (const qsizetype index : mapping.entityIndexes)
                entityIds.append(plan.entities.at(index).id);
        }
        requestList.append(QJsonObject{{QStringLiteral("id"), request.id},
                                       {QStringLiteral("text"), request.text},
                                       {QStringLiteral("entityIds"), entityIds},
                                       {QStringLiteral("context"), request.context}});
    }
    CadTool::printJsonLine(QJsonObject{
        {QStringLiteral("texts"), plan.entityCount},
        {QStringLiteral("requests"), int(plan.requests.size())},
        {QStringLiteral("directResults"), int(plan.directResults.size())},
        {QStringLiteral("protectedTexts"), plan.fullyProtectedCount},
        {QStringLiteral("groups"), plan.uniqueTextCount},
        {QStringLiteral("industry"), industryJson},
        {QStringLiteral("requestList"), requestList},
    });
    return 0;
}

const bool planRegistered = CadTool::registerCommand("plan", kPlanUsage, &runPlan);

} // namespace
