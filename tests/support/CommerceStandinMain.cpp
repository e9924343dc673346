// commerce-standin [--port N] [--lease-url URL] [--messages FILE]
//
// Serves the commerce endpoints from the offline backend on 127.0.0.1 over
// TLS, prints one JSON line with what a client needs (the test-only app key,
// the base URL, the CA file and the payment host), and serves until stdin
// closes or SIGTERM. A lease key for --lease-url comes only from the
// environment variable COMMERCE_STANDIN_LEASE_KEY.

#include "support/CommerceStandin.h"

#include "ToolSupport.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

int usage(const QString &message)
{
    ToolSupport::printError(QStringLiteral("commerce-standin: ") + message);
    ToolSupport::printError(QStringLiteral("usage: commerce-standin [--port N] [--lease-url URL] [--messages FILE]"));
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    CommerceStandin::Options options;
    QStringList args = app.arguments().mid(1);
    while (!args.isEmpty()) {
        const QString option = args.takeFirst();
        if (args.isEmpty())
            return usage(option.startsWith(QLatin1String("--")) ? QStringLiteral("%1 needs a value").arg(option)
                                                                : QStringLiteral("unexpected '%1'").arg(option));
        const QString value = args.takeFirst();
        if (option == QLatin1String("--port")) {
            bool ok = false;
            const uint port = value.toUInt(&ok);
            if (!ok || port > 65535)
                return usage(QStringLiteral("--port needs a port number"));
            options.port = quint16(port);
        } else if (option == QLatin1String("--lease-url")) {
            options.leaseUrl = QUrl(value, QUrl::StrictMode);
            if (!options.leaseUrl.isValid() || options.leaseUrl.scheme() != QLatin1String("https"))
                return usage(QStringLiteral("--lease-url needs an https URL"));
            options.leaseKey = qgetenv("COMMERCE_STANDIN_LEASE_KEY");
        } else if (option == QLatin1String("--messages")) {
            QString error;
            options.startupMessages = CommerceStandin::readMessagesFile(value, &error);
            if (options.startupMessages.isNull())
                return usage(error);
        } else {
            return usage(QStringLiteral("unknown option '%1'").arg(option));
        }
    }

    CommerceStandin standin(options);
    QString error;
    if (!standin.start(&error)) {
        ToolSupport::printError(QStringLiteral("commerce-standin: ") + error);
        return 1;
    }

    // SIGTERM reaches the event loop through a socket pair; stdin reaching its
    // end (the parent went away or closed it) ends the run as well.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        std::perror("commerce-standin: socketpair");
        return 1;
    }
    QSocketNotifier terminate(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&terminate, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    std::signal(SIGTERM, onTerminate);
    std::signal(SIGINT, onTerminate);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&input, &app] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            app.quit();
        }
    });

    ToolSupport::printJsonLine(QJsonObject{
        {QStringLiteral("appKey"), standin.appKey()},
        {QStringLiteral("baseUrl"), standin.baseUrl().toString()},
        {QStringLiteral("caFile"), CommerceStandin::caCertificateFile()},
        {QStringLiteral("paymentHost"), CommerceStandin::paymentHost()},
    });
    std::fflush(stdout);
    return app.exec();
}
