// cadtool translate: translation requests as JSON Lines on stdin.
//   --dry-run  plans the batches and prints them with their exact request
//              bodies; nothing is sent.
//   --endpoint URL --key-env NAME  sends them through the translator to the
//              chat-completions endpoint (https only) with the key read from
//              the environment variable NAME, and prints one result line per
//              request in request order. --ca-file adds a CA certificate to
//              trust (the peer is always verified).

#include "CadTool.h"

#include "translation/client/DeepSeekTranslator.h"
#include "translation/client/TranslationBatching.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>

#include <cstdlib>

namespace {

const char kTranslateUsage[]
    = "translate (--dry-run | --endpoint URL --key-env NAME [--ca-file PEM] [--concurrency N]) "
      "--from LANG --to LANG [--profile PROFILE] < requests.jsonl";

struct TranslateOptions
{
    bool dryRun = false;
    QString from;
    QString to;
    QString profile = QStringLiteral("cad");
    QString endpoint;
    QString keyEnv;
    QString caFile;
    QString concurrency;
};

bool translateParseOptions(const QStringList &args, TranslateOptions *options, QString *error)
{
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == QLatin1String("--dry-run")) {
            options->dryRun = true;
            continue;
        }
        QString *target = arg == QLatin1String("--from") ? &options->from
                        : arg == QLatin1String("--to")   ? &options->to
                        : arg == QLatin1String("--profile") ? &options->profile
                        : arg == QLatin1String("--endpoint") ? &options->endpoint
                        : arg == QLatin1String("--key-env") ? &options->keyEnv
                        : arg == QLatin1String("--ca-file") ? &options->caFile
                        : arg == QLatin1String("--concurrency") ? &options->concurrency
                                                                : nullptr;
        if (!target) {
            *error = QStringLiteral("unknown argument '%1'").arg(arg);
            return false;
        }
        if (i + 1 >= args.size()) {
            *error = QStringLiteral("%1 needs a value").arg(arg);
            return false;
        }
        *target = args[++i];
    }
    if (options->from.trimmed().isEmpty() || options->to.trimmed().isEmpty()) {
        *error = QStringLiteral("--from and --to are required");
        return false;
    }
    return true;
}

// One request per non-blank line: {"id": ..., "text": ..., "context": optional
// object or string}.
bool readRequests(const QString &input, const TranslateOptions &options, QList<TranslationRequest> *requests,
                  QString *error)
{
    return CadTool::readJsonLines(
        input, QStringLiteral("not a JSON object"),
        [&](const QJsonObject &object, QString *problem) {
            const QJsonValue id = object.value(QLatin1String("id"));
            const QJsonValue text = object.value(QLatin1String("text"));
            const QJsonValue context = object.value(QLatin1String("context"));
            if (!id.isString() || !text.isString()) {
                *problem = QStringLiteral("\"id\" and \"text\" must be strings");
                return false;
            }
            TranslationRequest request;
            request.id = id.toString();
            request.text = text.toString();
            request.sourceLanguage = options.from;
            request.targetLanguage = options.to;
            request.profile = options.profile;
            if (context.isObject()) {
                request.context = QString::fromUtf8(QJsonDocument(context.toObject()).toJson(QJsonDocument::Compact));
            } else if (context.isString()) {
                request.context = context.toString();
            } else if (!context.isUndefined() && !context.isNull()) {
                *problem = QStringLiteral("\"context\" must be an object or a string");
                return false;
            }
            requests->append(request);
            return true;
        },
        error);
}

QJsonObject limitsJson(const RequestBatchLimits &limits)
{
    const bool unlimited = limits.maxResponseTokens == std::numeric_limits<qint64>::max();
    return QJsonObject{
        {QLatin1String("maxItems"), limits.maxItems},
        {QLatin1String("maxSourceCharacters"), limits.maxSourceCharacters},
        {QLatin1String("maxPayloadCharacters"), limits.maxPayloadCharacters},
        {QLatin1String("maxResponseTokens"), unlimited ? QJsonValue() : QJsonValue(limits.maxResponseTokens)},
        {QLatin1String("scriptAware"), limits.scriptAware},
    };
}

// One line per batch in sending order, then a summary line.
int runDryRun(const QList<TranslationRequest> &requests, const DeepSeekTranslator::Settings &settings)
{
    const QList<PlannedTranslationBatch> batches =
        planTranslationBatches(requests, settings.batchSize, settings.batchMaxCharacters, settings.maxTokens);
    int number = 0;
    for (const PlannedTranslationBatch &batch : batches) {
        QJsonArray ids;
        QJsonArray weights;
        for (const TranslationRequest &request : batch.requests) {
            ids.append(request.id);
            weights.append(requestWeight(request));
        }
        CadTool::printJsonLine(QJsonObject{
            {QLatin1String("batch"), ++number},
            {QLatin1String("batchClass"), batch.batchClass},
            {QLatin1String("ids"), ids},
            {QLatin1String("weights"), weights},
            {QLatin1String("limits"), limitsJson(batch.limits)},
            {QLatin1String("sourceCharacters"), batch.sourceCharacters},
            {QLatin1String("payloadCharacters"), batch.payloadCharacters},
            {QLatin1String("responseTokens"), batch.responseTokens},
            {QLatin1String("body"), QString::fromUtf8(DeepSeekTranslator::requestPayload(batch.requests, settings))},
        });
    }
    CadTool::printJsonLine(QJsonObject{
        {QLatin1String("batches"), int(batches.size())},
        {QLatin1String("requests"), int(requests.size())},
    });
    return 0;
}

// One result line per request, in request order. Exit 0 when every request
// was translated, 1 when any failed.
int runNetwork(const QList<TranslationRequest> &requests, const TranslateOptions &options)
{
    const QString fail = QStringLiteral("cadtool translate: %1");
    CadTool::ModelAccess access;
    QString error;
    if (!access.read(options.endpoint, options.keyEnv, &error)) {
        CadTool::printError(fail.arg(error));
        return 2;
    }
    int concurrency = 3;
    if (!options.concurrency.isEmpty()) {
        bool ok = false;
        concurrency = options.concurrency.toInt(&ok);
        if (!ok || concurrency < 1 || concurrency > 16) {
            CadTool::printError(fail.arg(QStringLiteral("--concurrency must be 1 to 16")));
            return 2;
        }
    }
    if (!options.caFile.isEmpty() && !CadTool::trustCaFile(options.caFile, &error)) {
        CadTool::printError(fail.arg(error));
        return 2;
    }

    DeepSeekTranslator translator;
    access.applyTo(&translator);
    const QList<TranslationResult> results = translator.translateBatchWithProgressLimited(requests, concurrency, {});
    bool allTranslated = true;
    for (const TranslationResult &result : results) {
        allTranslated = allTranslated && result.success;
        CadTool::printJsonLine(QJsonObject{
            {QLatin1String("id"), result.id},
            {QLatin1String("success"), result.success},
            {QLatin1String("translatedText"), result.translatedText},
            {QLatin1String("confidence"), result.confidence},
            {QLatin1String("errorCode"), result.errorCode},
            {QLatin1String("errorMessage"), result.errorMessage},
        });
    }
    return allTranslated ? 0 : 1;
}

int runTranslate(const QStringList &args)
{
    TranslateOptions options;
    QString error;
    if (!translateParseOptions(args, &options, &error)) {
        CadTool::printError(QStringLiteral("cadtool translate: %1\nusage: cadtool %2")
                                .arg(error, QLatin1String(kTranslateUsage)));
        return 2;
    }
    const bool network = !options.endpoint.isEmpty() || !options.keyEnv.isEmpty();
    if (!options.dryRun && !network) {
        CadTool::printError(
            QStringLiteral("cadtool translate: without --endpoint and --key-env only --dry-run is available; nothing was sent"));
        return 2;
    }
    if (network && (options.dryRun || options.endpoint.isEmpty() || options.keyEnv.isEmpty())) {
        CadTool::printError(QStringLiteral("cadtool translate: --endpoint and --key-env go together, without --dry-run"));
        return 2;
    }
    QList<TranslationRequest> requests;
    if (!readRequests(CadTool::readAllStdin(), options, &requests, &error)) {
        CadTool::printError(QStringLiteral("cadtool translate: %1").arg(error));
        return 1;
    }
    if (!network) {
        const DeepSeekTranslator translator;
        return runDryRun(requests, translator.settings());
    }
    return runNetwork(requests, options);
}

const bool translateRegistered = CadTool::registerCommand("translate", kTranslateUsage, &runTranslate);

} // namespace
