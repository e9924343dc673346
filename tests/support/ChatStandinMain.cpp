// chat-standin [--port N]
//
// A chat-completions service on 127.0.0.1 over TLS that pseudo-translates
// every request (ChatCompletionsServer::pseudoTranslation): the translation
// service of the developer demo and of the end-to-end runs. Prints one JSON
// line {"baseUrl","caFile"} (baseUrl is the chat-completions endpoint) and
// serves until stdin closes or SIGTERM. Any key is accepted.

#include "support/ChatCompletionsServer.h"
#include "support/StandinProcess.h"

#include "ToolSupport.h"

#include <QCoreApplication>
#include <QJsonObject>

namespace {

int usage(const QString &message)
{
    ToolSupport::printError(QStringLiteral("chat-standin: ") + message);
    ToolSupport::printError(QStringLiteral("usage: chat-standin [--port N]"));
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    quint16 port = 0;
    QStringList args = app.arguments().mid(1);
    while (!args.isEmpty()) {
        const QString option = args.takeFirst();
        if (option != QLatin1String("--port"))
            return usage(QStringLiteral("unknown option '%1'").arg(option));
        bool ok = false;
        const uint value = args.isEmpty() ? 0 : args.takeFirst().toUInt(&ok);
        if (!ok || value > 65535)
            return usage(QStringLiteral("--port needs a port number"));
        port = quint16(value);
    }

    ChatCompletionsServer server(port);
    server.setHandler(&ChatCompletionsServer::pseudoTranslation);
    QString error;
    if (!server.start(&error)) {
        ToolSupport::printError(QStringLiteral("chat-standin: ") + error);
        return 1;
    }
    return serveUntilStdinCloses(app, QJsonObject{
        {QStringLiteral("baseUrl"), server.url().toString()},
        {QStringLiteral("caFile"), ChatCompletionsServer::caCertificateFile()},
    });
}
