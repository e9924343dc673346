/*
 * Gives the service commands a signed-in account and shared option handling. A restore starts the
 * account service, runs the event loop until the service is no longer busy, and then judges
 * success by whether it is authenticated. Helpers that can fail return false and leave the process
 * status in *exit, so a caller returns that status without printing more.
 */
#include "SavedSession.h"

using namespace TelvoCommerce;

bool CommerceTool::SavedSession::restore(const Context &context, int *exit)
{
    QString message;
    // Keeps the latest error text for the failure line below. The lambda refers to a local while
    // the account outlives this call, so the connection must be removed before returning.
    const QMetaObject::Connection messages = QObject::connect(
        &account, &AccountService::profileMessageChanged, &account, [&message](const QString &text, bool error) {
            if (error)
                message = text;
        });
    account.start();
    const bool answered = waitForAnswer(context, [this] { return !account.isBusy(); });
    QObject::disconnect(messages);
    // waitForAnswer has already reported the timeout on stderr, so just the status is set here.
    if (!answered) {
        *exit = NoAnswer;
        return false;
    }
    if (account.isAuthenticated())
        return true;
    if (message.isEmpty())
        message = QStringLiteral("请先登录账号");
    ToolSupport::printJsonLine(QJsonObject{{QStringLiteral("message"), message}, {QStringLiteral("ok"), false}});
    ToolSupport::printError(
        QStringLiteral("commercetool %1: no saved session (run \"commercetool sign-in\")").arg(context.command));
    *exit = Failed;
    return false;
}

bool CommerceTool::parseCommandOptions(const Context &context, QCommandLineParser &parser, const QStringList &args,
                                       int *exit)
{
    // Makes "-seconds 5" mean the same as "--seconds 5" instead of a run of one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // The parser takes the first entry for the program name and skips it. Without the command in
    // front, the first real argument would be lost.
    if (!parser.parse(QStringList{context.command} + args)) {
        *exit = usageError(context, parser.errorText());
        return false;
    }
    if (!parser.positionalArguments().isEmpty()) {
        *exit = usageError(context, QStringLiteral("unknown argument '%1'").arg(parser.positionalArguments().first()));
        return false;
    }
    return true;
}

HttpCommerceBackendOptions CommerceTool::withPaymentHosts(const Context &context, const QString &hostsOption)
{
    HttpCommerceBackendOptions options = context.backend->options();
    const QString hosts = hostsOption.isEmpty() ? qEnvironmentVariable("ZVK_COMMERCE_PAYMENT_HOSTS") : hostsOption;
    // Empty parts are dropped, so "a,,b," gives a and b, and an empty text gives an empty list.
    options.allowedPaymentHosts = hosts.split(QLatin1Char(','), Qt::SkipEmptyParts);
    return options;
}
