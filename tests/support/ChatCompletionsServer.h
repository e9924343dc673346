#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QThread;
class ChatCompletionsListener;

// A chat-completions service on 127.0.0.1 over TLS for tests. Its certificate
// is made for the run (make-test-cert.sh) and trusted through Qt's default SSL
// configuration of the test process. It answers from a queue of scripted
// replies, then from a handler (by default every item is translated as
// "<target>:" + text), and records each request and the requests in flight.
class ChatCompletionsServer
{
public:
    struct Reply
    {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        int delayMs = 0;
        bool never = false;     // keep the connection open and never answer
        // Close the connection once the request is read, without answering:
        // the client cannot tell whether the request was processed.
        bool dropAfterRead = false;
        // The Content-Length announced: -1 the body's size; -2 none (the body
        // ends with the connection). A length above the body's size leaves the
        // connection open after the body, as a reply still arriving.
        qint64 contentLength = -1;
        QByteArray reason;      // status line text; empty: the usual one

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
    };

    struct Request
    {
        QByteArray method;
        QByteArray path;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        qint64 receivedMs = 0;  // since the server started
        int inFlightAtArrival = 0;

        QByteArray header(const QByteArray &name) const;
        // The "items" the translator sent in the user message.
        QJsonArray items() const;
    };

    using Handler = std::function<Reply(const Request &)>;

    ChatCompletionsServer();
    ~ChatCompletionsServer();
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

    // The usual answer: every item translated as "<target_language>:" + text.
    static Reply echo(const Request &request, const QJsonObject &usage = {});
    // A hostile answer that repeats the request's Authorization header: in
    // every translation for status 200, else in the error message and the
    // status line.
    static Reply echoKey(const Request &request, int status = 200);

    // A black hole: connections are accepted and then ignored (no TLS
    // handshake, nothing read, nothing answered), as behind a firewall
    // that swallows the traffic.
    void setBlackHole(bool on);
    // TCP connections accepted since the last reset.
    int connectionCount() const;
    static QJsonObject usage(qint64 prompt, qint64 completion);

private:
    friend class ChatCompletionsListener;
    // Called on the server thread.
    Reply replyFor(Request &request);
    void finished();
    // Counts a new connection; true when it is to be ignored.
    bool accepted();

    QThread *m_thread = nullptr;
    ChatCompletionsListener *m_listener = nullptr;
    quint16 m_port = 0;

    mutable QMutex m_mutex;
    QList<Reply> m_script;
    Handler m_handler;
    QList<Request> m_requests;
    int m_inFlight = 0;
    int m_maxInFlight = 0;
    int m_connections = 0;
    bool m_blackHole = false;
    qint64 m_startMs = 0;
};
