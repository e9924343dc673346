/*
 * Runs one subcommand per process. Commands enter a shared table during static initialization;
 * main() then reads the global options, finds the command, builds the HTTP backend and hands both
 * the backend and the remaining arguments to the runner through a Context. The runner's return
 * value becomes the exit status. The helpers defined here serve the runners: they turn the
 * backend's asynchronous callbacks into blocking waits, print results as JSON lines with errors on
 * stderr, and mask secrets before output.
 */
#include "CommerceTool.h"

#include "product/AppIdentity.h"
#include "commerce/services/BillingService.h"
#include "commerce/services/SecretStoreNames.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTimer>

#include <cstdio>

using namespace TelvoCommerce;

namespace {

// The table is built on first use. Commands register from static initializers in other source
// files, whose order is not fixed, so a plain global could still be unconstructed when the first
// one arrives.
ToolSupport::CommandTable<CommerceTool::Runner> &commands()
{
    static ToolSupport::CommandTable<CommerceTool::Runner> table;
    return table;
}

int usage()
{
    return commands().printUsage(QStringLiteral(
        "usage: commercetool [--base-url URL] [--app-key-env NAME] [--ca-file PEM] [--timeout-ms N]"
        " [--wait-ms N] [--app-id ID] COMMAND [ARGS...]\n"
        "  defaults: $ZVK_COMMERCE_BASE_URL, the key in $ZVK_COMMERCE_APP_KEY, $ZVK_COMMERCE_CA_FILE\n"
        "  exit: 0 done, 1 failed, 2 usage, 3 deferred, 4 no answer within --wait-ms"));
}

// For errors found before a command is known; usageError() needs a Context to name the command.
int usageFailure(const QString &message)
{
    ToolSupport::printError(QStringLiteral("commercetool: ") + message);
    return CommerceTool::Usage;
}

} // namespace

bool CommerceTool::registerCommand(const char *name, const char *usageText, Runner runner)
{
    return commands().add(name, usageText, runner);
}

int CommerceTool::usageError(const Context &context, const QString &message)
{
    // The two-argument form of arg() replaces both places in one pass, so a "%1" inside the
    // message stays as it is.
    ToolSupport::printError(QStringLiteral("commercetool %1: %2").arg(context.command, message));
    return Usage;
}

int CommerceTool::printFailure(const Context &context, const CommerceError &error)
{
    ToolSupport::printJsonLine(QJsonObject{{QStringLiteral("ok"), false},
                                           {QStringLiteral("code"), error.code},
                                           {QStringLiteral("message"), error.message},
                                           {QStringLiteral("retryable"), error.retryable},
                                           {QStringLiteral("authenticationExpired"), error.authenticationExpired}});
    ToolSupport::printError(QStringLiteral("commercetool %1: %2: %3").arg(context.command, error.code, error.message));
    return Failed;
}

void CommerceTool::printObservations(const Context &context)
{
    // The connection lasts as long as the backend. A second call would add another one and print
    // each observation twice.
    QObject::connect(context.backend, &ICommerceBackend::connectivityObserved,
                     [](const BackendConnectivityObservation &o) {
                         ToolSupport::printJsonLine(QJsonObject{
                             {QStringLiteral("observation"),
                              QJsonObject{{QStringLiteral("kind"), o.kind},
                                          {QStringLiteral("requestSerial"), qint64(o.requestSerial)},
                                          {QStringLiteral("httpStatus"), o.httpStatus},
                                          {QStringLiteral("message"), o.message}}}});
                     });
}

// Turns an asynchronous answer into a blocking call by polling, so it works for any condition and
// needs no signal for it. `done` runs repeatedly on this thread and should be cheap and free of
// side effects.
bool CommerceTool::waitForAnswer(const Context &context, const std::function<bool()> &done)
{
    // An answer that is already there returns at once, without starting the loop.
    if (done())
        return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&loop, &done] {
        if (done())
            loop.quit();
    });
    deadline.start(context.waitMs);
    // Tests the condition about every 5 ms, which bounds the delay between an answer and the
    // return.
    poll.start(5);
    loop.exec();
    // Either timer may have ended the loop. Testing again accepts an answer that arrived after the
    // last poll but before the deadline.
    if (done())
        return true;
    ToolSupport::printError(
        QStringLiteral("commercetool %1: no answer within %2 ms").arg(context.command).arg(context.waitMs));
    return false;
}

void CommerceTool::finishOpenSettlements(const Context &context, TelvoCommerce::BillingService &service)
{
    // Sending stops first, otherwise the event loop run by the wait could start new work and the
    // open settlements might never run out.
    service.stopSending();
    if (service.hasOpenSettlements())
        waitForAnswer(context, [&service] { return !service.hasOpenSettlements(); });
    // Called whether or not the wait succeeded, because whatever is still open at this point has
    // to be handed back before the process ends.
    service.releaseOpenSettlements();
}

// Walks arrays and objects recursively and builds a changed copy; the argument is left alone. The
// decision rests on member names and not on values, so a bare string is returned as it is.
QJsonValue CommerceTool::redacted(const QJsonValue &value)
{
    // Matches anywhere in a name and in any case: "accessToken", "api_key" and "ApiKey" are
    // masked, and so is a harmless "tokenCount".
    static const QRegularExpression secretName(QStringLiteral("token|secret|password|authorization|api.?key"),
                                               QRegularExpression::CaseInsensitiveOption);
    if (value.isArray()) {
        QJsonArray array;
        for (const QJsonValue &element : value.toArray())
            array.append(redacted(element));
        return array;
    }
    if (!value.isObject())
        return value;
    QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // A matching name hides its whole value, even an object or array, so nothing below it is
        // visited.
        if (secretName.match(it.key()).hasMatch())
            it.value() = QStringLiteral("[redacted]");
        else
            it.value() = redacted(it.value());
    }
    return object;
}

QString CommerceTool::secretFromEnvironment(const QString &name)
{
    return qEnvironmentVariable(name.toLocal8Bit().constData());
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QString::fromLatin1(AppIdentity::organizationName));
    QCoreApplication::setApplicationName(QString::fromLatin1(AppIdentity::applicationName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(AppIdentity::applicationVersion));

    // Environment values are read first and serve as defaults that the options below overwrite.
    // The app key option names a variable and does not take the key itself, which keeps the key
    // off the command line.
    QStringList args = app.arguments().mid(1);
    QString baseUrl = qEnvironmentVariable("ZVK_COMMERCE_BASE_URL");
    QString appKeyEnv = QStringLiteral("ZVK_COMMERCE_APP_KEY");
    QString caFile = qEnvironmentVariable("ZVK_COMMERCE_CA_FILE");
    int timeoutMs = 15000;
    int waitMs = 60000;
    // Global options come before the command.
    while (!args.isEmpty() && args.first().startsWith(QLatin1String("--"))) {
        const QString option = args.takeFirst();
        if (option == QLatin1String("--help"))
            return usage();
        // Apart from --help, each global option takes a value, so one at the end of the line is an
        // error.
        if (args.isEmpty())
            return usageFailure(QStringLiteral("%1 needs a value").arg(option));
        const QString value = args.takeFirst();
        // Stays true for options with text values, so the check after the chain concerns the
        // numeric ones.
        bool number = true;
        if (option == QLatin1String("--base-url"))
            baseUrl = value;
        else if (option == QLatin1String("--app-key-env"))
            appKeyEnv = value;
        else if (option == QLatin1String("--ca-file"))
            caFile = value;
        else if (option == QLatin1String("--timeout-ms"))
            timeoutMs = value.toInt(&number);
        else if (option == QLatin1String("--app-id"))
            TelvoCommerce::setApplicationSecretIdentifier(value);
        else if (option == QLatin1String("--wait-ms"))
            waitMs = value.toInt(&number);
        else
            return usageFailure(QStringLiteral("unknown option '%1'").arg(option));
        // toInt() clears `number` for text such as "5s", and zero or negative values fail the
        // range tests. timeoutMs starts at 15000, so its test can fail only on --timeout-ms
        // itself.
        if (!number || (option == QLatin1String("--wait-ms") && waitMs < 1) || timeoutMs < 1)
            return usageFailure(QStringLiteral("%1 needs a positive whole number").arg(option));
    }
    if (args.isEmpty())
        return usage();
    // A two-word command is tried first. With "call orders 1", a registered "call orders" runs
    // with the argument "1"; otherwise "call" runs with "orders" and "1".
    QString name = args.takeFirst();
    // "call OPERATION" may be a command of its own.
    if (name == QLatin1String("call") && !args.isEmpty() && commands().find("call " + args.first().toStdString()))
        name += QLatin1Char(' ') + args.takeFirst();
    const CommerceTool::Runner *runner = commands().find(name.toStdString());
    if (!runner) {
        ToolSupport::printError(QStringLiteral("commercetool: unknown command '%1'").arg(name));
        return usage();
    }
    // The CA file is loaded before the backend exists, so a bad file ends the run before any
    // request.
    if (!caFile.isEmpty()) {
        QString error;
        if (!ToolSupport::trustCaFile(caFile, &error))
            return usageFailure(error);
    }

    // Built as the application builds it: https only, client "telvocad".
    HttpCommerceBackendOptions options =
        HttpCommerceBackend::applicationOptions(baseUrl, CommerceTool::secretFromEnvironment(appKeyEnv));
    options.timeoutMs = timeoutMs;
    HttpCommerceBackend backend(options);

    // The context holds a plain pointer to the backend, which lives in main() and so outlasts the
    // runner.
    CommerceTool::Context context;
    context.command = name;
    context.backend = &backend;
    context.waitMs = waitMs;
    const int rc = (*runner)(context, args);
    std::fflush(stdout);
    return rc;
}
