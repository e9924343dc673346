/*
 * Sends one translation request read from standard input to the chat service and prints the
 * response with its validation. runExchange checks all options first, then parses the request, and
 * then either prints the bodies it would send or does the exchange. The client options are filled
 * in along the way, the key last, after the dry run has returned. Response and validation come
 * back as one JSON object, whose "validation" string decides the exit code.
 */
#include "CmdPdfLayoutJson.h"
#include "DocTool.h"
#include "PdfProviderJson.h"

#include "pdf/translation/client/PdfChatExchange.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>

#include <thread>

// doctool pdf exchange: one PDF provider request on stdin, one exchange with
// the chat-completions service on a worker thread, its response on stdout.
// The key is read from the named environment variable and never printed.
namespace {

using namespace plexa::translation;

// Gives the text after "NAME=" in the first flag that matches: "--retries=3" asked for "--retries"
// gives "3". The "=" in the test keeps a longer option name with the same beginning from matching.
// An absent option and an empty value both come back as an empty string.
QString pdfExchangeFlagValue(const QStringList &flags, const QString &name)
{
    for (const QString &flag : flags) {
        if (flag.startsWith(name + QLatin1Char('=')))
            return flag.mid(name.size() + 1);
    }
    return {};
}

// Returns the exit code as well, so a caller can print the usage and leave in one statement.
int pdfExchangeUsage()
{
    DocTool::printError(QStringLiteral("usage: doctool pdf exchange --endpoint URL --key-env NAME [--ca-file PEM] "
                                       "[--model M] [--retries N] [--protect] [--dry-run] < REQUEST.json"));
    return 2;
}

int runExchange(const QStringList &args)
{
    const DocTool::Options options = DocTool::parseOptions(
        args, {QStringLiteral("--protect"), QStringLiteral("--dry-run")},
        {QStringLiteral("--endpoint"), QStringLiteral("--key-env"), QStringLiteral("--ca-file"),
         QStringLiteral("--model"), QStringLiteral("--retries")});
    if (!options.error.isEmpty() || !options.positional.isEmpty() || options.page != 0)
        return pdfExchangeUsage();
    const bool dryRun = options.flags.contains(QStringLiteral("--dry-run"));
    const QString endpoint = pdfExchangeFlagValue(options.flags, QStringLiteral("--endpoint"));
    const QString keyEnv = pdfExchangeFlagValue(options.flags, QStringLiteral("--key-env"));
    // A dry run contacts nobody, so it needs neither an address nor a key.
    if (!dryRun && (endpoint.isEmpty() || keyEnv.isEmpty()))
        return pdfExchangeUsage();

    TelvoPdf::TelvoPdfDeepSeekLeaseClient::Options client;
    client.endpoint = QUrl(endpoint);
    const QString model = pdfExchangeFlagValue(options.flags, QStringLiteral("--model"));
    if (!model.isEmpty())
        client.model = model;
    const QString retries = pdfExchangeFlagValue(options.flags, QStringLiteral("--retries"));
    if (!retries.isEmpty()) {
        bool ok = false;
        // toInt gives 0 for text that is not a number, which would pass as a valid count, so ok is
        // tested along with the range. "0" to "10" are accepted; "abc" and "11" end in the usage
        // message.
        client.transportRetries = retries.toInt(&ok);
        if (!ok || client.transportRetries < 0 || client.transportRetries > 10)
            return pdfExchangeUsage();
    }

    QJsonParseError parseError;
    // Read after the options are checked, so that wrong usage is reported without waiting for
    // input.
    const QJsonDocument input = QJsonDocument::fromJson(DocTool::readStandardInput(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !input.isObject()) {
        DocTool::printError(QStringLiteral("pdf exchange: the request must be one JSON object"));
        return 1;
    }
    TranslationRequest request;
    QString error;
    if (!DocTool::readTranslationRequest(input.object(), options.flags.contains(QStringLiteral("--protect")),
                                         &request, &error)) {
        DocTool::printError(QStringLiteral("pdf exchange: ") + error);
        return 1;
    }

    // Prints the body each route would send for this request, one line per route from 0 up. It
    // returns before the certificate file and the key are touched.
    if (dryRun) {
        for (int route = 0; route < TelvoPdf::kChatRouteCount; ++route) {
            const auto which = TelvoPdf::ChatRoute(route);
            DocTool::printJsonLine(QJsonObject{
                {"route", route},
                {"name", TelvoPdf::chatRouteName(which)},
                {"body", QJsonDocument::fromJson(TelvoPdf::chatRouteBody(client, request, which)).object()},
            });
        }
        return 0;
    }

    const QString caFile = pdfExchangeFlagValue(options.flags, QStringLiteral("--ca-file"));
    // Done before the worker starts, so a bad certificate file ends the command before any request
    // is sent. No --ca-file leaves the trust settings as they are.
    if (!caFile.isEmpty() && !ToolSupport::trustCaFile(caFile, &error)) {
        DocTool::printError(QStringLiteral("pdf exchange: ") + error);
        return 1;
    }
    // The option carries the name of the variable, so the key itself does not appear in the
    // argument list.
    client.apiKey = qgetenv(keyEnv.toLocal8Bit().constData());

    TranslationResponse response;
    // The manager is created inside the thread because a QNetworkAccessManager may be used only
    // from the thread it belongs to. The lambda works on the locals of this function by reference,
    // so they must outlive the thread.
    std::thread worker([&] {
        QNetworkAccessManager manager;
        response = TelvoPdf::exchangeChatCompletions(client, request, manager);
    });
    // Must come before response is read: it ends the worker's writes to it, and a std::thread
    // destroyed while still joinable terminates the program.
    worker.join();

    const QJsonObject out = DocTool::translationResponseJson(request, response);
    DocTool::printJsonLine(out);
    // The JSON line is already out at this point, so a response that fails validation can still be
    // inspected. An empty string means there was nothing to object to.
    const QString validation = out.value(QLatin1String("validation")).toString();
    if (!validation.isEmpty()) {
        DocTool::printError(QStringLiteral("pdf exchange: ") + validation);
        return 1;
    }
    return 0;
}

const bool pdfExchangeRegistered = DocTool::registerCommand("pdf", "exchange",
    "pdf exchange --endpoint URL --key-env NAME [--ca-file PEM] [--model M] [--retries N] [--protect] "
    "[--dry-run]",
    &runExchange);

} // namespace
