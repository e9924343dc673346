#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

#include "support/LoopbackHttpsServer.h"

// A chat-completions service on 127.0.0.1 over TLS for tests: a layer on the
// shared LoopbackHttpsServer (certificates, listener and request log live
// there). It answers from a queue of scripted replies, then from a handler (by
// default every item is translated as "<target>:" + text), and records each
// request and the requests in flight.
class ChatCompletionsServer
{
public:
    struct Reply : LoopbackHttpsServer::Reply
    {
        Reply() = default;
        Reply(const LoopbackHttpsServer::Reply &reply) : LoopbackHttpsServer::Reply(reply) {}

        static Reply dropped();
        // A body of `bytes` filler bytes, announced as `contentLength`.
        static Reply huge(qint64 bytes, qint64 contentLength = -1);

        // A completion whose message content is `content`.
        static Reply completion(const QString &content, const QString &finishReason = QStringLiteral("stop"),
                                const QJsonObject &usage = {});
        // A completion whose content is {"items": items}.
        static Reply items(const QJsonArray &items, const QJsonObject &usage = {});
        // An error status with {"error":{"message": message}}.
        static Reply error(int status, const QString &message);
        // A completion of the PDF provider's wire: content {"translations": translations}.
        static Reply pdfTranslations(const QJsonArray &translations, const QJsonObject &usage = {});
    };

    struct Request : LoopbackHttpsServer::Request
    {
        Request() = default;
        Request(const LoopbackHttpsServer::Request &request) : LoopbackHttpsServer::Request(request) {}

        // The "items" the translator sent in the user message.
        QJsonArray items() const;
        // The PDF provider's user message: {"source_language", "target_language",
        // "glossary", "units"}, and its "units".
        QJsonObject pdfUserContent() const;
        QJsonArray pdfUnits() const;
    };

    using Handler = std::function<Reply(const Request &)>;

    ChatCompletionsServer();
    // On a fixed port (0: any free one).
    explicit ChatCompletionsServer(quint16 port);
    ChatCompletionsServer(const ChatCompletionsServer &) = delete;
    ChatCompletionsServer &operator=(const ChatCompletionsServer &) = delete;

    // Makes (once per process) and trusts the certificate, then listens.
    bool start(QString *error = nullptr);
    // https://127.0.0.1:<port>/chat/completions
    QUrl url() const;
    // The PEM file of the CA that signed the server certificate.
    static QString caCertificateFile();

    void enqueue(const Reply &reply);
    void setHandler(Handler handler);
    void reset();               // scripts, handler and records

    QList<Request> requests() const;
    int requestCount() const;
    int inFlight() const;
    int maxInFlight() const;
    // Replies given with holdUntilReleased wait for release() (from any
    // thread but the server's own, such as a handler's).
    void release();
    int heldCount() const;

    // The usual answer: every item translated as "<target_language>:" + text.
    static Reply echo(const Request &request, const QJsonObject &usage = {});
    // A hostile answer that repeats the request's Authorization header: in
    // every translation for status 200, else in the error message and the
    // status line.
    static Reply echoKey(const Request &request, int status = 200);
    // The PDF provider's usual answer: every unit pseudo-translated
    // (PdfPseudoTranslation.h) to the target language, with usage figures that
    // agree (total = prompt + completion, hit + miss = prompt).
    static Reply pdfEcho(const Request &request);
    // The answer of the end-to-end runs, for every request the application
    // sends: the PDF provider's units as pdfEcho; industry detection gets a
    // "general" verdict without evidence; every other item is
    // pseudo-translated to its target language (PdfPseudoTranslation.h),
    // its placeholder tokens (__ZVK_P1__, __ZWK_G2__, ...) kept as they are.
    static Reply pseudoTranslation(const Request &request);

    // A black hole: connections are accepted and then ignored (no TLS
    // handshake, nothing read, nothing answered), as behind a firewall
    // that swallows the traffic.
    void setBlackHole(bool on);
    // TCP connections accepted since the last reset.
    int connectionCount() const;
    // HTTP/1.1 keep-alive (LoopbackHttpsServer::setKeepAlive); each request
    // records the connection it came on.
    void setKeepAlive(bool on);
    static QJsonObject usage(qint64 prompt, qint64 completion);

private:
    LoopbackHttpsServer m_server;
};
