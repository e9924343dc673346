#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QThread;
class LoopbackListener;

// An HTTP service on 127.0.0.1 (port 0) for tests, served from a thread of its
// own inside the test process. It speaks TLS with a certificate made for the
// run (make-test-cert.sh) that start() trusts through Qt's default SSL
// configuration; a second, never-trusted certificate set and plain http exist
// for the tests that need them. Every request is logged. A request is answered
// from the queue of scripted replies, else by the handler, else by the
// responder (which may answer later, from any thread), else with 404.
class LoopbackHttpsServer
{
public:
    enum class Transport {
        Tls,          // certificate signed by the run's trusted CA
        UntrustedTls, // certificate for 127.0.0.1 signed by a CA nobody trusts
        PlainHttp,
    };

    struct Options
    {
        Transport transport = Transport::Tls;
        // Paths outside the prefix are answered 404 (and still logged);
        // baseUrl() ends with it.
        QByteArray pathPrefix;
        // 0: any free port.
        quint16 port = 0;
    };

    struct Reply
    {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray contentType = "application/json";
        int delayMs = 0;
        bool never = false;     // keep the connection open and never answer
        // Kept until release(), then answered.
        bool holdUntilReleased = false;
        // Close the connection once the request is read, without answering:
        // the client cannot tell whether the request was processed.
        bool dropAfterRead = false;
        // The Content-Length announced: -1 the body's size; -2 none (the body
        // ends with the connection). A length above the body's size leaves the
        // connection open after the body, as a reply still arriving.
        qint64 contentLength = -1;
        QByteArray reason;      // status line text; empty: the usual one
        // A body of this many filler bytes instead of `body`, written one
        // chunk at a time as the peer takes them (see streamedBytes()).
        qint64 streamBytes = 0;
        int streamChunkBytes = 64 * 1024;
        // Close the connection after this reply even when keep-alive is on.
        bool closeConnection = false;

        static Reply dropped();
        // A body of `bytes` filler bytes, announced as `contentLength`.
        static Reply huge(qint64 bytes, qint64 contentLength = -1);
        static Reply json(int status, const QByteArray &body);
    };

    struct Request
    {
        QByteArray method;
        QByteArray path;        // as sent, prefix included
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        qint64 receivedMs = 0;  // since the server started
        int inFlightAtArrival = 0;
        quint64 connection = 0; // which TCP connection carried it, from 1

        QByteArray header(const QByteArray &name) const;
        bool hasHeader(const QByteArray &name) const;
    };

    // Answers one request once; later calls are ignored. Usable from any
    // thread while the server lives.
    class Responder
    {
    public:
        void answer(const Reply &reply) const;

    private:
        friend class LoopbackListener;
        std::weak_ptr<struct LoopbackCore> m_core;
        quint64 m_connection = 0;
    };

    using Handler = std::function<Reply(const Request &)>;
    using DeferredHandler = std::function<void(const Request &, const Responder &)>;

    LoopbackHttpsServer();
    explicit LoopbackHttpsServer(Options options);
    ~LoopbackHttpsServer();
    LoopbackHttpsServer(const LoopbackHttpsServer &) = delete;
    LoopbackHttpsServer &operator=(const LoopbackHttpsServer &) = delete;

    // Makes (once per process) and trusts the run's certificate, then listens.
    bool start(QString *error = nullptr);
    quint16 port() const;
    // scheme://127.0.0.1:<port><pathPrefix>
    QUrl baseUrl() const;
    // The PEM file of the CA that signed the trusted server certificate, and
    // of the CA nobody trusts.
    static QString caCertificateFile();
    static QString untrustedCaCertificateFile();

    void enqueue(const Reply &reply);
    void setHandler(Handler handler);
    void setResponder(DeferredHandler responder);
    void reset();               // scripts, handlers, holds and records
    // Answers every held request.
    void release();
    int heldCount() const;

    QList<Request> requests() const;
    int requestCount() const;
    int inFlight() const;
    int maxInFlight() const;
    // Body bytes of streamed replies handed to the peer's connection before
    // the stream ended or the peer closed, since the last reset.
    qint64 streamedBytes() const;
    // Streams that ended because the peer closed first.
    int streamsCutShort() const;

    // A black hole: connections are accepted and then ignored (no TLS
    // handshake, nothing read, nothing answered), as behind a firewall
    // that swallows the traffic.
    void setBlackHole(bool on);
    // TCP connections accepted since the last reset.
    int connectionCount() const;
    // Off (the default): every reply says "Connection: close" and closes.
    // On: HTTP/1.1 keep-alive, a connection serves request after request
    // until a reply sets closeConnection or the peer closes. Kept by reset().
    void setKeepAlive(bool on);
    bool keepAlive() const;

private:
    friend class LoopbackListener;
    friend class LoopbackConnection;
    // Called on the server thread.
    bool accepted();
    Reply replyFor(Request &request, const Responder &responder, bool *deferred);
    void finished();
    void addStreamed(qint64 bytes, bool cutShort);

    Options m_options;
    QThread *m_thread = nullptr;
    LoopbackListener *m_listener = nullptr;
    std::shared_ptr<struct LoopbackCore> m_core;
    quint16 m_port = 0;

    mutable QMutex m_mutex;
    QList<Reply> m_script;
    Handler m_handler;
    DeferredHandler m_responder;
    QList<Request> m_requests;
    int m_inFlight = 0;
    int m_maxInFlight = 0;
    int m_connections = 0;
    bool m_blackHole = false;
    bool m_keepAlive = false;
    qint64 m_startMs = 0;
    qint64 m_streamed = 0;
    int m_streamsCutShort = 0;
};
