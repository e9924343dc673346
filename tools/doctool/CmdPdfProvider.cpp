/*
 * Turns command-line flags and a JSON request into calls on one translation client and reports
 * each step as a line of JSON. runProvider checks flags first, then reads stdin, then loads the CA
 * file, so a usage mistake ends with status 2 before any input is consumed. The client's worker
 * threads and the calling thread share one print lambda behind a mutex. Problems from the
 * preflight and the repeated calls gather in note, which decides the exit status after all the
 * output is out.
 */
#include "CmdPdfLayoutJson.h"
#include "DocTool.h"
#include "PdfProviderJson.h"

#include "pdf/translation/UnitIsolation.h"
#include "pdf/translation/client/TelvoPdfDeepSeekLeaseClient.h"

#include <QJsonDocument>

#include <mutex>

// doctool pdf provider: one PDF provider request on stdin, translated by the
// PDF chat-completions client (batches on its worker pool, repairs, memory
// cache) and printed as JSON Lines: log lines (serialised, the workers log
// too), progress, the preflight and one response per call. The key is read
// from the named environment variable and never printed.
namespace {

using namespace plexa::translation;

// Options with a value are looked up as "NAME=value" strings, and the first match wins. The '=' is
// part of the test, so --max-units cannot match a longer name that starts the same way. An absent
// option and one with an empty value both give an empty string.
QString pdfProviderFlagValue(const QStringList &flags, const QString &name)
{
    for (const QString &flag : flags) {
        if (flag.startsWith(name + QLatin1Char('=')))
            return flag.mid(name.size() + 1);
    }
    return {};
}

// Returns the exit status too, so callers can write return pdfProviderUsage(). Status 2 means a
// wrong command line; failures after that point return 1.
int pdfProviderUsage()
{
    DocTool::printError(QStringLiteral(
        "usage: doctool pdf provider --endpoint URL --key-env NAME [--ca-file PEM] [--model M] [--from L --to L] "
        "[--concurrency N] [--max-units N] [--max-bytes N] [--retries N] [--protect] [--preflight] [--isolation] "
        "[--repeat N] < REQUEST.json"));
    return 2;
}

// A whole number in [low, high] from an option, or `fallback` when absent.
bool numberOption(const QStringList &flags, const QString &name, long long low, long long high, long long *value)
{
    const QString text = pdfProviderFlagValue(flags, name);
    // An absent option leaves *value alone, so the caller has to put the default there first. That
    // default is not checked against the range.
    if (text.isEmpty())
        return true;
    bool ok = false;
    *value = text.toLongLong(&ok);
    // *value is already overwritten when the check fails, so a caller must stop on false and not
    // use it. With a range of 0 to 64, "64" passes, while "65", "-1" and "4x" are refused.
    return ok && *value >= low && *value <= high;
}

int runProvider(const QStringList &args)
{
    const DocTool::Options options = DocTool::parseOptions(
        args, {QStringLiteral("--protect"), QStringLiteral("--preflight"), QStringLiteral("--isolation")},
        {QStringLiteral("--endpoint"), QStringLiteral("--key-env"), QStringLiteral("--ca-file"),
         QStringLiteral("--model"), QStringLiteral("--from"), QStringLiteral("--to"), QStringLiteral("--concurrency"),
         QStringLiteral("--max-units"), QStringLiteral("--max-bytes"), QStringLiteral("--retries"),
         QStringLiteral("--repeat")});
    // The command works on stdin only, so file arguments and a page number are refused as usage
    // errors.
    if (!options.error.isEmpty() || !options.positional.isEmpty() || options.page != 0)
        return pdfProviderUsage();
    const QString endpoint = pdfProviderFlagValue(options.flags, QStringLiteral("--endpoint"));
    const QString keyEnv = pdfProviderFlagValue(options.flags, QStringLiteral("--key-env"));
    if (endpoint.isEmpty() || keyEnv.isEmpty())
        return pdfProviderUsage();

    // Starts from the client's own defaults; an option replaces a field only when it has a
    // non-empty value.
    TelvoPdf::TelvoPdfDeepSeekLeaseClient::Options client;
    client.endpoint = QUrl(endpoint);
    if (const QString model = pdfProviderFlagValue(options.flags, QStringLiteral("--model"));
        !model.isEmpty())
        client.model = model;
    if (const QString from = pdfProviderFlagValue(options.flags, QStringLiteral("--from")); !from.isEmpty())
        client.sourceLanguage = from;
    if (const QString to = pdfProviderFlagValue(options.flags, QStringLiteral("--to")); !to.isEmpty())
        client.targetLanguage = to;
    // Held as long long so that the range check sees the full number typed, before the casts below
    // narrow it to the field types.
    long long concurrency = client.concurrency;
    long long maxUnits = (long long)client.maxUnitsPerBatch;
    long long maxBytes = (long long)client.maxCharactersPerBatch;
    long long retries = client.transportRetries;
    long long repeat = 1;
    // Zero is accepted for the first four, but --repeat starts at 1 so that at least one
    // translation call is made. The first bad number ends the chain.
    if (!numberOption(options.flags, QStringLiteral("--concurrency"), 0, 64, &concurrency)
        || !numberOption(options.flags, QStringLiteral("--max-units"), 0, 1000000, &maxUnits)
        || !numberOption(options.flags, QStringLiteral("--max-bytes"), 0, 1LL << 40, &maxBytes)
        || !numberOption(options.flags, QStringLiteral("--retries"), 0, 10, &retries)
        || !numberOption(options.flags, QStringLiteral("--repeat"), 1, 1000, &repeat))
        return pdfProviderUsage();
    client.concurrency = int(concurrency);
    client.maxUnitsPerBatch = std::size_t(maxUnits);
    client.maxCharactersPerBatch = std::size_t(maxBytes);
    client.transportRetries = int(retries);

    QJsonParseError parseError;
    const QJsonDocument input = QJsonDocument::fromJson(DocTool::readStandardInput(), &parseError);
    // Empty input fails as a parse error, and a top-level array is refused by isObject.
    if (parseError.error != QJsonParseError::NoError || !input.isObject()) {
        DocTool::printError(QStringLiteral("pdf provider: the request must be one JSON object"));
        return 1;
    }
    TranslationRequest request;
    QString error;
    if (!DocTool::readTranslationRequest(input.object(), options.flags.contains(QStringLiteral("--protect")), &request,
                                         &error)) {
        DocTool::printError(QStringLiteral("pdf provider: ") + error);
        return 1;
    }
    const QString caFile = pdfProviderFlagValue(options.flags, QStringLiteral("--ca-file"));
    // Done before the client is constructed, so the extra certificate is in place before any
    // request goes out.
    if (!caFile.isEmpty() && !ToolSupport::trustCaFile(caFile, &error)) {
        DocTool::printError(QStringLiteral("pdf provider: ") + error);
        return 1;
    }
    // An unset variable gives an empty key here, and the run goes on with it.
    client.apiKey = qgetenv(keyEnv.toLocal8Bit().constData());

    // Workers log while the caller prints: one line at a time.
    std::mutex printing;
    // The callbacks below hold this lambda and the mutex by reference. Both are declared before
    // provider and so are destroyed after it; keep that order, since worker threads may still log
    // while the provider exists.
    const auto print = [&printing](const QJsonObject &line) {
        std::lock_guard lock(printing);
        DocTool::printJsonLine(line);
    };
    client.log = [&print](const QString &level, const QString &message) {
        print(QJsonObject{{"event", "log"}, {"level", level}, {"message", message}});
    };
    client.progress = [&print](int firstIndex, std::size_t done, std::size_t batches, std::size_t uniqueDone,
                               std::size_t unique, std::size_t submitted, std::size_t hits) {
        print(QJsonObject{{"event", "progress"}, {"firstIndex", firstIndex}, {"batchesDone", qint64(done)},
                          {"batches", qint64(batches)}, {"uniqueDone", qint64(uniqueDone)}, {"unique", qint64(unique)},
                          {"submitted", qint64(submitted)}, {"cacheHits", qint64(hits)}});
    };
    // Built only once the options and both callbacks are filled in. The same object serves the
    // preflight and each repeat, so cached results from one round can show up as cacheHits in the
    // next.
    TelvoPdf::TelvoPdfDeepSeekLeaseClient provider(client);

    bool allGood = true;
    QString firstProblem;
    // Keeps the first problem for the final error message and remembers that something failed.
    // allGood must be tested before it is cleared, or the first text would never be stored.
    const auto note = [&allGood, &firstProblem](const QString &problem) {
        if (problem.isEmpty())
            return;
        if (allGood)
            firstProblem = problem;
        allGood = false;
    };
    if (options.flags.contains(QStringLiteral("--preflight"))) {
        const TranslationResponse checked = provider.preflight();
        // The preflight has no units of its own, so its response is formatted against an empty
        // request.
        QJsonObject line = DocTool::translationResponseJson(TranslationRequest(), checked);
        line.insert("event", "preflight");
        line.insert("validation", QString::fromStdString(checked.ok ? std::string() : checked.error));
        print(line);
        // A failed preflight does not stop the translation calls below; it only makes the final
        // status 1.
        note(QString::fromStdString(checked.ok ? std::string() : checked.error));
    }
    for (long long i = 0; i < repeat; ++i) {
        QJsonObject line;
        if (options.flags.contains(QStringLiteral("--isolation"))) {
            // In this mode success is judged by the list of failed units. The other branch goes by
            // the "validation" text, where an empty string means the response holds.
            const IsolatedTranslation isolated = translate_with_isolation(provider, request, true);
            line = DocTool::isolatedTranslationJson(isolated);
            if (!isolated.failures.empty())
                note(QStringLiteral("%1 unit(s) failed").arg(isolated.failures.size()));
        } else {
            line = DocTool::translationResponseJson(request, provider.translate(request));
            note(line.value(QLatin1String("validation")).toString());
        }
        line.insert("event", "response");
        print(line);
    }
    // Reached after all the rounds have run and printed. With --repeat 3 and a failure in round 2,
    // there are still three response lines, then one error and status 1.
    if (!allGood) {
        DocTool::printError(QStringLiteral("pdf provider: ") + firstProblem);
        return 1;
    }
    return 0;
}

// Registration happens while static objects are initialised, before main runs; the constant exists
// only for that side effect.
const bool pdfProviderRegistered = DocTool::registerCommand("pdf", "provider",
    "pdf provider --endpoint URL --key-env NAME [--ca-file PEM] [--model M] [--from L --to L] [--concurrency "
    "N] "
    "[--max-units N] [--max-bytes N] [--retries N] [--protect] [--preflight] [--isolation] [--repeat N]",
    &runProvider);

} // namespace
