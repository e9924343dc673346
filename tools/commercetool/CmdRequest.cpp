// commercetool request: one raw request through the transport, for probing
// the service and its envelope rules.

#include "CommerceTool.h"

#include <QJsonDocument>

using namespace TelvoCommerce;

namespace {

// Parses and checks the arguments in full before anything is sent, so a usage error never costs a
// request. Options and positional arguments may come in any order.
int runRequest(const CommerceTool::Context &context, const QStringList &arguments)
{
    QStringList args = arguments;
    QString tokenEnv;
    QByteArray bodyText;
    QStringList positional;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        // The next argument is taken as the value whatever it looks like: "--body --x" gives the
        // body text "--x". When an option is repeated, its last value wins.
        if (arg == QLatin1String("--token-env") || arg == QLatin1String("--body")) {
            if (args.isEmpty())
                return CommerceTool::usageError(context, QStringLiteral("%1 needs a value").arg(arg));
            if (arg == QLatin1String("--body"))
                bodyText = args.takeFirst().toUtf8();
            else
                tokenEnv = args.takeFirst();
        } else if (arg.startsWith(QLatin1String("--"))) {
            return CommerceTool::usageError(context, QStringLiteral("unknown option '%1'").arg(arg));
        } else {
            positional.append(arg);
        }
    }
    if (positional.size() != 2)
        return CommerceTool::usageError(context, QStringLiteral("usage: request GET|POST|PATCH PATH "
                                                                "[--token-env NAME] [--body JSON]"));
    const QString verb = positional.at(0).toUpper();
    HttpCommerceBackend::Method method;
    if (verb == QLatin1String("GET"))
        method = HttpCommerceBackend::Method::Get;
    else if (verb == QLatin1String("POST"))
        method = HttpCommerceBackend::Method::Post;
    else if (verb == QLatin1String("PATCH"))
        method = HttpCommerceBackend::Method::Patch;
    else
        return CommerceTool::usageError(context, QStringLiteral("method must be GET, POST or PATCH"));
    QJsonObject body;
    // An empty --body counts as none, and the request then gets an empty object. An array or a
    // bare value is refused because the backend takes a QJsonObject.
    if (!bodyText.isEmpty()) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(bodyText, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return CommerceTool::usageError(context, QStringLiteral("--body must be a JSON object"));
        body = document.object();
    }
    QString token;
    // A named variable that is empty ends the command instead of falling back to the saved
    // session, so a mistyped name cannot send the request as the signed-in account. Without the
    // option, an empty saved token is passed on as it is.
    if (!tokenEnv.isEmpty()) {
        token = CommerceTool::secretFromEnvironment(tokenEnv);
        if (token.isEmpty())
            return CommerceTool::usageError(
                context, QStringLiteral("environment variable %1 holds no token").arg(tokenEnv));
    } else {
        token = CommerceTool::savedAccessToken();
    }

    // Connected before the request, so that observations made during it are printed too.
    CommerceTool::printObservations(context);
    bool answered = false;
    CommerceResult<QJsonValue> result;
    // The callback writes into locals of this function. waitForAnswer tests the flag before it
    // starts its event loop, so an answer delivered inside request() counts as well.
    context.backend->request(positional.at(1), method, token, body, [&](CommerceResult<QJsonValue> r) {
        result = std::move(r);
        answered = true;
    });
    token.fill(QChar(0));
    if (!CommerceTool::waitForAnswer(context, [&answered] { return answered; }))
        return CommerceTool::NoAnswer;
    if (!result.ok)
        return CommerceTool::printFailure(context, result.error);
    // A raw answer can carry tokens, so it goes through redacted() before it is printed.
    ToolSupport::printJsonLine(
        QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("value"), CommerceTool::redacted(result.value)}});
    return CommerceTool::Done;
}

// The initializer runs for its side effect: it puts the command into the table that main()
// searches.
const bool requestRegistered = CommerceTool::registerCommand(
    "request", "request GET|POST|PATCH PATH [--token-env NAME] [--body JSON]", &runRequest);

} // namespace
