/*
 * Drives a complete PDF translation from the command line and reports it as JSON events.
 * pdfTranslateParse fills a PdfTranslateArguments, whose config is the task handed to the engine;
 * the credential is added afterwards from the environment and wiped on the way out. The page count
 * is printed first, then the engine calls back with progress, log and diagnostic lines while it
 * works, and the result closes the stream. Both ways of running end in the same
 * DocumentTaskResult, from which the exit status is chosen.
 */
#include "DocTool.h"
#include "ModelAccess.h"
#include "OfficeResultJson.h"
#include "PdfReportJson.h"

#include "pdf/translation/engine/PdfDocumentEngine_p.h"
#include "pdf/translation/engine/PdfPageCount.h"
#include "translation/client/SecretText.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>

#include <cstdio>

// doctool pdf translate: one PDF counted as the billing preflight counts it,
// then translated end to end by the PDF document engine against a
// chat-completions endpoint. JSON Lines in call order: billing, progress,
// log, diagnostic, and last the task result. The key is read from the
// environment variable named on the command line and never printed. With
// --report the pipeline's page reports are written to FILE as
// {"event":"result","pages":[...]}, as check_output.py reads them.
namespace {

// Shared by the usage message and the command registration at the end, so the two cannot drift
// apart.
const char kPdfTranslateUsage[]
    = "pdf translate --endpoint URL --key-env NAME [--ca-file PEM] [--model M] --from L --to L "
      "[--channel 0|1|2] [--concurrency N] [--lease-seconds S] [--report FILE] [--overwrite] IN OUT";

// Prints the problem, if there is one, above the usage line and returns status 2 for the caller to
// pass on.
int pdfTranslateUsage(const QString &problem = {})
{
    if (!problem.isEmpty())
        DocTool::printError(QStringLiteral("doctool pdf translate: ") + problem);
    DocTool::printError(QStringLiteral("usage: doctool ") + QLatin1String(kPdfTranslateUsage));
    return 2;
}

// Model, languages, files, channel and concurrency go straight into config; the other members are
// what the command itself needs before and after the run.
struct PdfTranslateArguments
{
    DocumentTaskConfig config;
    QString endpoint;
    QString keyEnv;
    QString caFile;
    QString report;           // where the pipeline's page reports go
    qint64 leaseSeconds = -1; // no expiry
};

// Empty when the options hold; else the problem.
QString pdfTranslateParse(const QStringList &args, PdfTranslateArguments *options)
{
    DocumentTaskConfig &config = options->config;
    // The languages are emptied first so that a default in the config cannot stand in for a
    // missing --from or --to.
    config.sourceLanguage.clear();
    config.targetLanguage.clear();
    QString channel;
    QString concurrency;
    QString leaseSeconds;
    QStringList files;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        // Picks the variable that the option's value goes into; a null pointer means the argument
        // is not an option with a value. The value is the next argument, so "--model=x" is not
        // recognised here and ends as an unknown option.
        QString *value = arg == QLatin1String("--endpoint")        ? &options->endpoint
                         : arg == QLatin1String("--key-env")       ? &options->keyEnv
                         : arg == QLatin1String("--ca-file")       ? &options->caFile
                         : arg == QLatin1String("--model")         ? &config.credential.model
                         : arg == QLatin1String("--from")          ? &config.sourceLanguage
                         : arg == QLatin1String("--to")            ? &config.targetLanguage
                         : arg == QLatin1String("--channel")       ? &channel
                         : arg == QLatin1String("--concurrency")   ? &concurrency
                         : arg == QLatin1String("--lease-seconds") ? &leaseSeconds
                         : arg == QLatin1String("--report")        ? &options->report
                                                                   : nullptr;
        if (value) {
            // Steps on to the value and fails if the arguments have run out. Whatever follows is
            // taken as it stands, even if it begins with "--", and a repeated option keeps its
            // last value.
            if (++i == args.size())
                return arg + QStringLiteral(" needs a value");
            *value = args.at(i);
        } else if (arg == QLatin1String("--overwrite")) {
            config.overwrite = true;
        } else if (arg.startsWith(QLatin1String("--"))) {
            // A file whose name begins with "--" has to be given with a path, such as "./--a.pdf".
            // A single dash is not treated as an option.
            return QStringLiteral("unknown option ") + arg;
        } else {
            files.append(arg);
        }
    }
    if (files.size() != 2)
        return QStringLiteral("IN and OUT are required");
    if (options->endpoint.isEmpty() || options->keyEnv.isEmpty())
        return QStringLiteral("--endpoint and --key-env are required");
    // Trimming serves only the test; the languages are stored as typed.
    if (config.sourceLanguage.trimmed().isEmpty() || config.targetLanguage.trimmed().isEmpty())
        return QStringLiteral("--from and --to are required");
    bool ok = true;
    if (!channel.isEmpty()) {
        // An option that was not given skips its block, so the config's own default stays. Text
        // that is not a number makes ok false, which is tested before the range.
        config.pdfTranslationChannel = channel.toInt(&ok);
        if (!ok || config.pdfTranslationChannel < 0 || config.pdfTranslationChannel > 2)
            return QStringLiteral("--channel must be 0, 1 or 2");
    }
    if (!concurrency.isEmpty()) {
        config.processingConcurrency = concurrency.toInt(&ok);
        if (!ok || config.processingConcurrency < 1 || config.processingConcurrency > 16)
            return QStringLiteral("--concurrency must be 1 to 16");
    }
    if (!leaseSeconds.isEmpty()) {
        options->leaseSeconds = leaseSeconds.toLongLong(&ok);
        // Negative numbers are refused, so -1 can only mean that the option was absent. Zero is
        // allowed and gives a lease that expires at the moment it is made.
        if (!ok || options->leaseSeconds < 0)
            return QStringLiteral("--lease-seconds needs a whole number of seconds");
    }
    config.inputPath = files.at(0);
    config.outputPath = files.at(1);
    // The budget key and the operation id come from the file name alone: "/tmp/a.pdf" gives
    // "doctool:a.pdf". Files of the same name in different folders therefore share both.
    const QString operation = QStringLiteral("doctool:") + QFileInfo(config.inputPath).fileName();
    config.aiBudgetContext.budgetKey = operation;
    config.aiBudgetContext.operationId = operation;
    return {};
}

// Copies the usage summary field by field under the same names. First-pass and retry figures stay
// separate, and nothing is added up here.
QJsonObject aiUsageJson(const AiBudgetUsageSummary &pdfTranslateUsage)
{
    return { { QStringLiteral("budgetKey"), pdfTranslateUsage.budgetKey },
        { QStringLiteral("operationId"), pdfTranslateUsage.operationId },
        { QStringLiteral("policyVersion"), pdfTranslateUsage.policyVersion },
        { QStringLiteral("keyAlias"), pdfTranslateUsage.keyAlias },
        { QStringLiteral("poolId"), pdfTranslateUsage.poolId },
        { QStringLiteral("scene"), pdfTranslateUsage.scene },
        { QStringLiteral("billableUnits"), pdfTranslateUsage.billableUnits },
        { QStringLiteral("firstPassEstimatedTokens"), pdfTranslateUsage.firstPassEstimatedTokens },
        { QStringLiteral("firstPassActualTokens"), pdfTranslateUsage.firstPassActualTokens },
        { QStringLiteral("retryTokenLimit"), pdfTranslateUsage.retryTokenLimit },
        { QStringLiteral("retryEstimatedTokens"), pdfTranslateUsage.retryEstimatedTokens },
        { QStringLiteral("retryActualTokens"), pdfTranslateUsage.retryActualTokens },
        { QStringLiteral("retryRequests"), pdfTranslateUsage.retryRequests },
        { QStringLiteral("retryUnits"), pdfTranslateUsage.retryUnits },
        { QStringLiteral("blockedRetryRequests"), pdfTranslateUsage.blockedRetryRequests },
        { QStringLiteral("budgetExhausted"), pdfTranslateUsage.budgetExhausted },
        { QStringLiteral("shadowWouldBlock"), pdfTranslateUsage.shadowWouldBlock },
        { QStringLiteral("firstPassInputTokens"), pdfTranslateUsage.firstPassInputTokens },
        { QStringLiteral("firstPassOutputTokens"), pdfTranslateUsage.firstPassOutputTokens },
        { QStringLiteral("firstPassCacheHitTokens"), pdfTranslateUsage.firstPassCacheHitTokens },
        { QStringLiteral("firstPassCacheMissTokens"), pdfTranslateUsage.firstPassCacheMissTokens },
        { QStringLiteral("retryInputTokens"), pdfTranslateUsage.retryInputTokens },
        { QStringLiteral("retryOutputTokens"), pdfTranslateUsage.retryOutputTokens },
        { QStringLiteral("retryCacheHitTokens"), pdfTranslateUsage.retryCacheHitTokens },
        { QStringLiteral("retryCacheMissTokens"), pdfTranslateUsage.retryCacheMissTokens },
        { QStringLiteral("detailObserved"), pdfTranslateUsage.detailObserved },
        { QStringLiteral("detailIncomplete"), pdfTranslateUsage.detailIncomplete },
        { QStringLiteral("detailedTokenUsageReporting"), pdfTranslateUsage.detailedTokenUsageReporting } };
}

// Every field of the task result but taskId and reviewRecords, and the AI usage.
QJsonObject pdfTranslateResultJson(const DocumentTaskResult &result)
{
    // Starts from the shared result object and edits it, so a field added to
    // documentTaskResultJson appears here too unless it is removed below.
    QJsonObject line = DocTool::documentTaskResultJson(result);
    line.remove(QStringLiteral("taskId"));
    line.remove(QStringLiteral("reviewRecords"));
    line.insert(QStringLiteral("event"), QStringLiteral("result"));
    line.insert(QStringLiteral("aiUsage"), aiUsageJson(result.aiUsage));
    return line;
}

int runPdfTranslate(const QStringList &args)
{
    PdfTranslateArguments options;
    if (const QString problem = pdfTranslateParse(args, &options); !problem.isEmpty())
        return pdfTranslateUsage(problem);
    {
        // The block limits the life of access: it is gone as soon as the lease has been taken from
        // it.
        ToolSupport::ModelAccess access;
        QString problem;
        if (!access.read(options.endpoint, options.keyEnv, &problem))
            return pdfTranslateUsage(problem);
        // The lease replaces the whole credential, including the model that the parser stored
        // there, so the model is saved first and put back afterwards, even when it is empty.
        const QString model = options.config.credential.model;
        // With --lease-seconds 60 the expiry is one minute from now in UTC; an invalid QDateTime
        // stands for no expiry.
        options.config.credential = access.lease(options.leaseSeconds >= 0
                                                     ? QDateTime::currentDateTimeUtc().addSecs(options.leaseSeconds)
                                                     : QDateTime());
        options.config.credential.model = model;
    }
    // Set up once the credential is in place, so each return from here on wipes the key held in
    // options. The returns above happen before a key has been stored there.
    const auto wipeKey = qScopeGuard([&options] { SecretText::wipe(options.config.credential.apiKey); });
    QString error;
    // Must come before the engine makes its first connection.
    if (!options.caFile.isEmpty() && !ToolSupport::trustCaFile(options.caFile, &error)) {
        DocTool::printError(QStringLiteral("doctool pdf translate: ") + error);
        return 1;
    }

    const auto print = &DocTool::printJsonLineNow;
    // Builds a callback for one kind of event. The callback keeps kind as a bare pointer, so pass
    // only string literals, and it refers to print, which lives until the command returns.
    const auto event = [&print](const char *kind) {
        return [&print, kind](const QString &level, const QString &message) {
            print({{QStringLiteral("event"), QLatin1String(kind)},
                   {QStringLiteral("level"), level},
                   {QStringLiteral("message"), message}});
        };
    };

    // The count is only reported. If it fails, the billing line says so and the translation is
    // still attempted, so the outcome rests on the engine's result.
    const TelvoPdf::PdfPageCountResult count = TelvoPdf::countPdfPages(options.config.inputPath);
    print({{QStringLiteral("event"), QStringLiteral("billing")},
           {QStringLiteral("ok"), count.ok},
           {QStringLiteral("pages"), count.pages},
           {QStringLiteral("errorCode"), count.errorCode},
           {QStringLiteral("errorMessage"), count.errorMessage}});

    const TelvoPdf::PdfDocumentEngine::ProgressCallback progress = [&print](int percent, const QString &stage) {
        print({{QStringLiteral("event"), QStringLiteral("progress")},
               {QStringLiteral("percent"), percent},
               {QStringLiteral("stage"), stage}});
    };
    DocumentTaskResult result;
    if (options.report.isEmpty()) {
        result = TelvoPdf::PdfDocumentEngine().execute(options.config, progress, event("log"), {}, event("diagnostic"));
    } else {
        // The same run, keeping the pipeline's page reports for the output checks.
        plexa::translation::PdfTranslateResult pipeline;
        // The last argument is the function that runs the pipeline. This one calls the usual
        // runPdfPipeline, keeps a copy of what it returns and passes the same result on, so the
        // task goes as it would without --report. It writes to a local by reference, which is read
        // only after executePdfTask has returned.
        result = TelvoPdf::detail::executePdfTask(options.config, progress, event("log"), {},
            event("diagnostic"),
            [&pipeline](std::shared_ptr<plexa::translation::ITranslationClient> client, const std::string &in,
                const std::string &out, const plexa::translation::PdfTranslateOptions &runOptions) {
                pipeline = TelvoPdf::detail::runPdfPipeline(std::move(client), in, out, runOptions);
                return pipeline;
            });
        // If the task ends before the pipeline is run, pipeline is still in its initial state, and
        // the report is written from that.
        QJsonArray pages;
        for (const auto &page : pipeline.pages)
            pages.append(DocTool::pdfPageReportJson(page));
        QFile file(options.report);
        // The report is written for failed tasks as well. If it cannot be written, an error is
        // printed, but the exit status still follows the translation.
        if (!file.open(QIODevice::WriteOnly)
            || file.write(QJsonDocument(QJsonObject{{QStringLiteral("event"), QStringLiteral("result")},
                                                    {QStringLiteral("pages"), pages}})
                              .toJson(QJsonDocument::Compact))
                   < 0)
            DocTool::printError(QStringLiteral("doctool pdf translate: cannot write ") + options.report);
    }
    // Printed before the outcome is judged, so the result line also appears for failed runs.
    print(pdfTranslateResultJson(result));
    if (!result.success) {
        DocTool::printError(QStringLiteral("doctool pdf translate: ") + result.errorMessage);
        return 1;
    }
    // A review copy in place of OUT is not a translation of the file.
    if (result.needsReview
        && QFileInfo(result.outputPath).absoluteFilePath() != QFileInfo(options.config.outputPath).absoluteFilePath()) {
        // Absolute paths were compared, so "out.pdf" and its full path count as the same file. A
        // result that needs review but was written to OUT itself does not come here and goes on to
        // the normal status.
        DocTool::printError(QStringLiteral("doctool pdf translate: ") + result.errorMessage
                            + QStringLiteral("; review copy ") + result.outputPath);
        return 1;
    }
    // Status 3 marks a run that succeeded but has no translated content, so scripts can tell it
    // from 0. Status 1 is a failed run and 2 a wrong command line.
    return result.noTranslatedContent ? 3 : 0;
}

// Runs during static initialisation, which makes the command known before main starts.
const bool pdfTranslateRegistered
    = DocTool::registerCommand("pdf", "translate", kPdfTranslateUsage, &runPdfTranslate);

} // namespace
