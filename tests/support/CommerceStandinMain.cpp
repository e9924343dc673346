// commerce-standin [--port N] [--lease-url URL] [--messages FILE] [--update-manifest FILE]
//
// Serves the commerce endpoints from the offline backend on 127.0.0.1 over
// TLS, prints one JSON line with what a client needs (the test-only app key,
// the base URL, the CA file and the payment host), and serves until stdin
// closes or SIGTERM. A lease key for --lease-url comes only from the
// environment variable COMMERCE_STANDIN_LEASE_KEY.

#include "support/CommerceStandin.h"
#include "support/StandinProcess.h"

#include "ToolSupport.h"

#include <QCoreApplication>
#include <QJsonObject>

namespace {

int usage(const QString &message)
{
    ToolSupport::printError(QStringLiteral("commerce-standin: ") + message);
    ToolSupport::printError(QStringLiteral("usage: commerce-standin [--port N] [--lease-url URL] [--messages FILE] [--update-manifest FILE]"));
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
        } else if (option == QLatin1String("--update-manifest")) {
            QString error;
            options.updateManifest = CommerceStandin::readUpdateManifestFile(value, &error);
            if (options.updateManifest.isNull())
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

    return serveUntilStdinCloses(app, QJsonObject{
        {QStringLiteral("appKey"), standin.appKey()},
        {QStringLiteral("baseUrl"), standin.baseUrl().toString()},
        {QStringLiteral("caFile"), CommerceStandin::caCertificateFile()},
        {QStringLiteral("paymentHost"), CommerceStandin::paymentHost()},
    });
}
