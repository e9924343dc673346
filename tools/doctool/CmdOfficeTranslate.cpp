/*
 * Translates one Office file with DocumentEngine and reports the run as JSON lines.
 * officeTranslateParse fills the options, connect prepares the translator, and runOfficeTranslate
 * adds certificates, glossary and cache before it starts the engine. The engine works with the
 * translator and the cache made here, so both have to outlive it. Problems with the arguments, the
 * endpoint or the key print the usage and return 2; later failures return 1.
 */
#include "DocTool.h"
#include "GlossaryCsvFile.h"
#include "ModelAccess.h"
#include "OfficeResultJson.h"

#include "office/DocumentEngine.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/TranslationCache.h"

#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdio>

// doctool office translate: one Office file translated end to end by the
// document engine against a chat-completions endpoint. Every progress and log
// callback is one JSON line, in the order the engine calls them; the last
// line is the task result. The key is read from the environment variable
// named on the command line and never printed.
namespace {

const char kOfficeTranslateUsage[]
    = "office translate --endpoint URL --key-env NAME [--ca-file PEM] --from L --to L "
      "[--mode replace|before|after] [--cache FILE] [--concurrency N] [--glossary CSV] "
      "[--font NAME] [--font-scale PERCENT] [--no-sheet-names] [--no-comments] [--no-numbering] "
      "[--no-consistency-repair] [--overwrite] IN OUT";

// Prints the problem first and the usage after it, and returns the exit status so that callers can
// return the call itself.
int officeTranslateUsage(const QString &problem = {})
{
    if (!problem.isEmpty())
        DocTool::printError(QStringLiteral("doctool office translate: ") + problem);
    DocTool::printError(QStringLiteral("usage: doctool ") + QLatin1String(kOfficeTranslateUsage));
    return 2;
}

struct OfficeTranslateOptions
{
    DocumentTaskConfig config;
    QString endpoint;
    QString keyEnv;
    QString caFile;
    QString cache;
    QString glossary;
};

// Empty when the options hold; else the problem.
QString officeTranslateParse(const QStringList &args, OfficeTranslateOptions *options)
{
    DocumentTaskConfig &config = options->config;
    // These three are kept as text during the loop and converted after it, so their errors appear
    // only once the file count and the required options have passed.
    QString mode;
    QString concurrency;
    QString fontScale;
    QStringList files;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        QString *value = arg == QLatin1String("--endpoint")      ? &options->endpoint
                         : arg == QLatin1String("--key-env")     ? &options->keyEnv
                         : arg == QLatin1String("--ca-file")     ? &options->caFile
                         : arg == QLatin1String("--from")        ? &config.sourceLanguage
                         : arg == QLatin1String("--to")          ? &config.targetLanguage
                         : arg == QLatin1String("--mode")        ? &mode
                         : arg == QLatin1String("--cache")       ? &options->cache
                         : arg == QLatin1String("--concurrency") ? &concurrency
                         : arg == QLatin1String("--glossary")    ? &options->glossary
                         : arg == QLatin1String("--font")        ? &config.targetFont
                         : arg == QLatin1String("--font-scale")  ? &fontScale
                                                                 : nullptr;
        if (value) {
            // The value is whatever comes next, even if it starts with dashes; only the end of the
            // list is an error.
            if (++i == args.size())
                return arg + QStringLiteral(" needs a value");
            *value = args.at(i);
        } else if (arg == QLatin1String("--no-sheet-names")) {
            config.translateSheetNames = false;
        } else if (arg == QLatin1String("--no-comments")) {
            config.includeCommentsAndNotes = false;
        } else if (arg == QLatin1String("--no-numbering")) {
            config.localizeWordNumbering = false;
        } else if (arg == QLatin1String("--no-consistency-repair")) {
            config.strictConsistencyRepair = false;
        } else if (arg == QLatin1String("--overwrite")) {
            config.overwrite = true;
        } else if (arg.startsWith(QLatin1String("--"))) {
            return QStringLiteral("unknown option ") + arg;
        } else {
            files.append(arg);
        }
    }
    if (files.size() != 2)
        return QStringLiteral("IN and OUT are required");
    if (options->endpoint.isEmpty() || options->keyEnv.isEmpty())
        return QStringLiteral("--endpoint and --key-env are required");
    // Trimming serves the test alone: a language of blanks is refused, but an accepted one is
    // stored as it was typed.
    if (config.sourceLanguage.trimmed().isEmpty() || config.targetLanguage.trimmed().isEmpty())
        return QStringLiteral("--from and --to are required");
    // An empty mode leaves the default of DocumentTaskConfig in place, and the same holds for the
    // two numbers below.
    if (!mode.isEmpty()) {
        if (mode == QLatin1String("replace"))
            config.mode = DocumentTranslationMode::Replace;
        else if (mode == QLatin1String("before"))
            config.mode = DocumentTranslationMode::Before;
        else if (mode == QLatin1String("after"))
            config.mode = DocumentTranslationMode::After;
        else
            return QStringLiteral("unknown mode ") + mode;
    }
    bool ok = true;
    if (!concurrency.isEmpty()) {
        config.processingConcurrency = concurrency.toInt(&ok);
        // Text that is not a number clears ok. The limits are inclusive, so 1 and 16 pass while 0
        // and 17 are refused.
        if (!ok || config.processingConcurrency < 1 || config.processingConcurrency > 16)
            return QStringLiteral("--concurrency must be 1 to 16");
    }
    if (!fontScale.isEmpty()) {
        // Takes a plain integer: `110` is accepted, `110%` is not.
        config.presentationFontScalePercent = fontScale.toInt(&ok);
        if (!ok)
            return QStringLiteral("--font-scale needs a whole number");
    }
    config.inputPath = files.at(0);
    config.outputPath = files.at(1);
    return {};
}

// The endpoint (https only) and the key of the environment variable, wiped
// once the translator holds it.
QString connect(const OfficeTranslateOptions &options, DeepSeekTranslator *translator)
{
    ToolSupport::ModelAccess access;
    QString problem;
    // applyTo runs only after a successful read; otherwise problem carries the reason back and the
    // translator stays as it was.
    if (access.read(options.endpoint, options.keyEnv, &problem))
        access.applyTo(translator);
    return problem;
}

int runOfficeTranslate(const QStringList &args)
{
    OfficeTranslateOptions options;
    if (const QString problem = officeTranslateParse(args, &options); !problem.isEmpty())
        return officeTranslateUsage(problem);
    DeepSeekTranslator translator;
    QString error;
    if (const QString problem = connect(options, &translator); !problem.isEmpty())
        return officeTranslateUsage(problem);
    // Has to come before the engine runs, since the certificates must be in place when the first
    // connection is made.
    if (!options.caFile.isEmpty() && !ToolSupport::trustCaFile(options.caFile, &error)) {
        DocTool::printError(QStringLiteral("doctool office translate: ") + error);
        return 1;
    }
    // Needs the languages from the parsed options and writes the glossary straight into the config
    // that the engine receives.
    if (!ToolSupport::loadGlossaryCsv(options.glossary, options.config.sourceLanguage,
                                      options.config.targetLanguage, &options.config.glossary, &error)) {
        DocTool::printError(QStringLiteral("doctool office translate: ") + error);
        return 1;
    }
    // Declared ahead of the cache and the engine because locals are destroyed in reverse order:
    // the temporary folder is removed after both are gone. It is created even when --cache is
    // given, but its validity matters only without that option.
    QTemporaryDir scratch;
    QString cachePath = options.cache;
    if (cachePath.isEmpty()) {
        if (!scratch.isValid()) {
            DocTool::printError(QStringLiteral("doctool office translate: no temporary folder for the cache"));
            return 1;
        }
        cachePath = scratch.filePath(QStringLiteral("document-translation-cache.sqlite"));
    }
    auto cache = std::make_shared<TranslationCache>(cachePath);

    // The callbacks below hold this local by reference, so they may be called only while this
    // function is still running.
    const auto print = &DocTool::printJsonLineNow;
    DocumentEngine engine(&translator, cache);
    const DocumentTaskResult result = engine.execute(
        options.config,
        [&print](int percent, const QString &stage) {
            print({{QStringLiteral("event"), QStringLiteral("progress")},
                   {QStringLiteral("percent"), percent},
                   {QStringLiteral("stage"), stage}});
        },
        [&print](const QString &level, const QString &message) {
            print({{QStringLiteral("event"), QStringLiteral("log")},
                   {QStringLiteral("level"), level},
                   {QStringLiteral("message"), message}});
        },
        {});
    QJsonObject line = DocTool::documentTaskResultJson(result);
    // Gives the result the same "event" member as progress and log lines, so a reader can tell the
    // kinds of line apart by that one key.
    line.insert(QStringLiteral("event"), QStringLiteral("result"));
    print(line);
    // A failed translation still prints its result line; the exit status repeats the success flag
    // for scripts.
    return result.success ? 0 : 1;
}

const bool officeTranslateRegistered
    = DocTool::registerCommand("office", "translate", kOfficeTranslateUsage, &runOfficeTranslate);

} // namespace
