/*
 * Answers HTTP requests from tests on a thread of its own. The listener turns an accepted socket
 * into a connection object, cuts whole requests off its buffer, asks replyFor() for the reply and
 * lets the connection send it at once, later, in chunks or not at all. Sockets, connections and
 * held replies belong to the server thread, so release(), reset() and heldCount() hop there with
 * blocking calls. Scripts, handlers, the request log and the counters are shared with the test's
 * threads under m_mutex. Replies can be set up before start(), which must succeed before a client
 * can connect.
 */
#include "support/LoopbackHttpsServer.h"

#include "support/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMetaObject>
#include <QMutexLocker>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>

// The link between responders and the listener. The server owns it and responders hold it weakly,
// so a responder kept past the server's end finds either no core or a null listener and does
// nothing.
struct LoopbackCore
{
    QMutex mutex;
    LoopbackListener *listener = nullptr; // null once the server shuts down
};

namespace {

// A non-empty error means the other fields may be missing or partly filled, so check it first.
struct Certificates
{
    QList<QSslCertificate> ca;
    QSslCertificate server;
    QSslKey key;
    QString caFile;
    QString error;
};

// Runs the script, then reads back ca.pem, server.pem and server.key from the folder. A failure at
// one of these steps comes back in error instead of being thrown.
Certificates makeCertificates(const QString &folder)
{
    Certificates c;
    if (!QDir().mkpath(folder)) {
        c.error = QStringLiteral("no temporary folder");
        return c;
    }
    const QString script = TestSupport::sourceDir() + QStringLiteral("/tests/support/make-test-cert.sh");
    const TestSupport::ProcessResult result = TestSupport::run(QStringLiteral("sh"), {script, folder});
    if (result.exitCode != 0) {
        c.error = QStringLiteral("make-test-cert.sh failed: %1").arg(QString::fromUtf8(result.err));
        return c;
    }
    const QDir dir(folder);
    c.caFile = dir.filePath(QStringLiteral("ca.pem"));
    c.ca = QSslCertificate::fromPath(c.caFile);
    const QList<QSslCertificate> server = QSslCertificate::fromPath(dir.filePath(QStringLiteral("server.pem")));
    if (!server.isEmpty())
        c.server = server.first();
    QFile keyFile(dir.filePath(QStringLiteral("server.key")));
    // The key is parsed as an elliptic curve key; one of another type would read as null and end
    // in the error below.
    if (keyFile.open(QIODevice::ReadOnly))
        c.key = QSslKey(keyFile.readAll(), QSsl::Ec);
    if (c.ca.isEmpty() || c.server.isNull() || c.key.isNull())
        c.error = QStringLiteral("could not read the generated certificates");
    return c;
}

// Kept for the whole run, so other processes can be pointed at ca.pem.
QTemporaryDir &certificateFolder()
{
    static QTemporaryDir dir;
    return dir;
}

// One certificate set of each kind per process, made on first use.
const Certificates &certificates(bool trusted)
{
    // Static locals are initialised once even when threads race. start() asks for the set its
    // transport needs, so the server thread later finds it made and does not run the script during
    // a handshake.
    static const Certificates trustedSet = makeCertificates(certificateFolder().filePath(QStringLiteral("trusted")));
    if (trusted)
        return trustedSet;
    static const Certificates untrustedSet = makeCertificates(certificateFolder().filePath(QStringLiteral("untrusted")));
    return untrustedSet;
}

// The default keeps a status line complete for codes not listed: 418 gives "HTTP/1.1 418 Status"
// unless the reply brings its own reason.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

} // namespace

// One connection: one request, or one after another with keep-alive; lives on
// the server thread, owned by the listener.
class LoopbackConnection : public QObject
{
public:
    // Reading goes to Waiting when a whole request is taken, and to Answered when it is done with.
    // Keep-alive goes back to Reading. A request counts as in flight while its connection is
    // Waiting.
    enum class State { Reading, Waiting, Answered };

    LoopbackConnection(LoopbackHttpsServer *owner, QTcpSocket *socket, quint64 id, QObject *parent)
        : QObject(parent), m_owner(owner), m_socket(socket), m_id(id)
    {
        // The socket was made without a parent; from here on it is deleted with the connection.
        socket->setParent(this);
    }

    // Called when a kept-alive connection is ready for its next request.
    void setOnReady(std::function<void()> onReady) { m_onReady = std::move(onReady); }

    QTcpSocket *socket() const { return m_socket; }
    quint64 id() const { return m_id; }
    State state() const { return m_state; }
    void setWaiting() { m_state = State::Waiting; }

    // Sends the reply unless one was sent already.
    void answer(const LoopbackHttpsServer::Reply &reply)
    {
        // The state stays Waiting during a delay, so m_scheduled is what turns away a second
        // answer in that time.
        if (m_state != State::Waiting || m_scheduled)
            return;
        if (reply.never)
            return; // answered only by the client giving up
        if (reply.dropAfterRead) {
            // Counted as finished before abort(), so the disconnect it causes finds nothing left
            // to count in peerClosed().
            finish();
            m_socket->abort();
            return;
        }
        m_scheduled = true;
        if (reply.delayMs > 0)
            QTimer::singleShot(reply.delayMs, this, [this, reply] { sendNow(reply); });
        else
            sendNow(reply);
    }

    // The peer went away.
    void peerClosed()
    {
        // The stream was cut short. The written count includes the head, so a peer that left
        // before the head was out would give a negative body count, hence the floor of 0.
        if (m_streamLeft > 0) {
            m_owner->addStreamed(std::max<qint64>(0, m_written - m_headBytes), true);
            m_streamLeft = 0;
        }
        if (m_state == State::Waiting)
            finish();
    }

private:
    // The state check makes the in-flight count drop once per request, whichever of the reply, the
    // drop or the disconnect comes first.
    void finish()
    {
        if (m_state == State::Answered)
            return;
        m_state = State::Answered;
        m_owner->finished();
    }

    void sendNow(const LoopbackHttpsServer::Reply &reply)
    {
        // The peer may have gone during the delay; peerClosed() has then moved the state on.
        if (m_state != State::Waiting)
            return;
        const bool stream = reply.streamBytes > 0;
        const qint64 bodySize = stream ? reply.streamBytes : reply.body.size();
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' '
            + (reply.reason.isEmpty() ? reasonPhrase(reply.status) : reply.reason) + "\r\n";
        if (!reply.contentType.isEmpty())
            head += "Content-Type: " + reply.contentType + "\r\n";
        // With a 20-byte body, -1 announces 20, 100 announces 100 and -2 leaves the header out.
        if (reply.contentLength != -2)
            head += "Content-Length: " + QByteArray::number(reply.contentLength >= 0 ? reply.contentLength : bodySize)
                + "\r\n";
        // The connection can be reused only if the client can tell where the body ends. With a
        // 20-byte body, -1 passes the length test, while 100 fails it because 80 bytes would still
        // be owed.
        const bool keep = !stream && !reply.closeConnection && reply.contentLength <= reply.body.size()
            && reply.contentLength != -2 && m_owner->keepAlive();
        head += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
        for (const auto &header : reply.headers)
            head += header.first + ": " + header.second + "\r\n";
        head += "\r\n";
        if (stream) {
            m_headBytes = head.size();
            m_streamLeft = reply.streamBytes;
            m_chunk = QByteArray(std::max(1, reply.streamChunkBytes), 'x');
            // Connected before the first write so that m_written covers the head and the body from
            // their first byte.
            connect(m_socket, &QTcpSocket::bytesWritten, this, [this](qint64 bytes) {
                m_written += bytes;
                pump();
            });
            if (auto *ssl = qobject_cast<QSslSocket *>(m_socket))
                connect(ssl, &QSslSocket::encryptedBytesWritten, this, [this] { pump(); });
            m_socket->write(head);
            pump();
            return;
        }
        m_socket->write(head + reply.body);
        // The state stays Waiting, so the request remains in flight until the peer closes and
        // peerClosed() finishes it.
        if (reply.contentLength > reply.body.size())
            return; // the rest never comes; the client gives up
        finish();
        if (keep) {
            // State and flag are reset before m_onReady() because that call may take the next
            // request from the buffer and answer it at once, re-entering this method.
            m_state = State::Reading;
            m_scheduled = false;
            if (m_onReady)
                m_onReady();
            return;
        }
        m_socket->disconnectFromHost();
    }

    // One chunk at a time, so what was written is what the peer's
    // connection took, not what sits in our buffer.
    void pump()
    {
        // Runs again on each bytesWritten signal and goes on only when the last chunk has left.
        // 150000 bytes in chunks of 65536 go out as 65536, 65536 and 18928.
        if (m_streamLeft <= 0 || m_socket->bytesToWrite() > 0)
            return;
        // Over TLS, bytes leave the plain buffer as soon as they are encrypted, so the encrypted
        // buffer must be empty as well. That is why encryptedBytesWritten also calls pump().
        if (auto *ssl = qobject_cast<QSslSocket *>(m_socket); ssl && ssl->encryptedBytesToWrite() > 0)
            return;
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            return;
        const qint64 n = std::min<qint64>(m_streamLeft, m_chunk.size());
        m_streamLeft -= n;
        m_socket->write(m_chunk.constData(), n);
        if (m_streamLeft == 0) {
            m_streamLeft = -1; // written out; counted when it has left
            // Slots run in the order they were connected, so the earlier one has already added
            // these bytes to m_written when this one reads it. Only then is the stream counted and
            // the connection closed.
            connect(m_socket, &QTcpSocket::bytesWritten, this, [this] {
                if (m_streamLeft == -1 && m_socket->bytesToWrite() == 0) {
                    m_streamLeft = 0;
                    m_owner->addStreamed(m_written - m_headBytes, false);
                    finish();
                    m_socket->disconnectFromHost();
                }
            });
        }
    }

    LoopbackHttpsServer *m_owner;
    QTcpSocket *m_socket;
    quint64 m_id;
    State m_state = State::Reading;
    bool m_scheduled = false;
    // Above 0: body bytes not yet given to the socket. -1: all given but not all gone. 0: no
    // stream, or its end is counted.
    qint64 m_streamLeft = 0;
    // Counts the head too; m_headBytes is subtracted to get the body bytes.
    qint64 m_written = 0;
    qint64 m_headBytes = 0;
    QByteArray m_chunk;
    std::function<void()> m_onReady;
};

// Lives on the server thread.
class LoopbackListener : public QTcpServer
{
public:
    LoopbackListener(LoopbackHttpsServer *owner, LoopbackHttpsServer::Options options,
                     std::weak_ptr<LoopbackCore> core)
        : m_owner(owner), m_options(std::move(options)), m_core(std::move(core))
    {
    }

    // Looks the connection up by id, so an answer for a client that has already left is dropped.
    void answer(quint64 id, const LoopbackHttpsServer::Reply &reply)
    {
        if (LoopbackConnection *connection = m_connections.value(id))
            connection->answer(reply);
    }

    void release()
    {
        // The list is emptied before answering: on a kept-alive connection an answer can pull in
        // the next request, which may be held in turn. It then goes into the fresh list and waits
        // for the next release().
        const QList<QPair<quint64, LoopbackHttpsServer::Reply>> held = std::exchange(m_held, {});
        for (const auto &[id, reply] : held) {
            LoopbackHttpsServer::Reply open = reply;
            open.holdUntilReleased = false;
            answer(id, open);
        }
    }

    // Drops the replies but not their connections, which stay open and in flight until the peer
    // closes.
    void forgetHeld() { m_held.clear(); }
    int heldCount() const { return int(m_held.size()); }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        // accepted() counts the connection in either case. The switch is read once per connection,
        // so changing it later leaves open connections as they are.
        if (m_owner->accepted()) {
            // Held open and ignored until the server closes.
            auto *ignored = new QTcpSocket(this);
            if (!ignored->setSocketDescriptor(descriptor))
                delete ignored;
            return;
        }
        const bool tls = m_options.transport != LoopbackHttpsServer::Transport::PlainHttp;
        QTcpSocket *socket = tls ? new QSslSocket : new QTcpSocket;
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        const quint64 id = ++m_lastId;
        auto *connection = new LoopbackConnection(m_owner, socket, id, this);
        m_connections.insert(id, connection);
        // Shared by the two callbacks below. It keeps a request that has only partly arrived, and
        // bytes that come in while an earlier request is still being answered.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, connection, [this, connection, buffer] {
            buffer->append(connection->socket()->readAll());
            if (connection->state() == LoopbackConnection::State::Reading)
                tryHandle(connection, *buffer);
        });
        // Bytes already buffered cause no new readyRead, so a next request that came early has to
        // be looked for here.
        connection->setOnReady([this, connection, buffer] {
            if (!buffer->isEmpty())
                tryHandle(connection, *buffer);
        });
        // Also fires when the server closes the connection itself. Deletion is put off because the
        // signal comes from the socket, a child of the connection.
        connect(socket, &QTcpSocket::disconnected, connection, [this, connection] {
            connection->peerClosed();
            m_connections.remove(connection->id());
            connection->deleteLater();
        });
        if (tls) {
            auto *ssl = static_cast<QSslSocket *>(socket);
            const Certificates &c = certificates(m_options.transport == LoopbackHttpsServer::Transport::Tls);
            ssl->setLocalCertificate(c.server);
            ssl->setPrivateKey(c.key);
            ssl->startServerEncryption();
        }
    }

private:
    // Takes one whole request off the front of `buffer`, if there is one.
    void tryHandle(LoopbackConnection *connection, QByteArray &buffer)
    {
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        LoopbackHttpsServer::Request request;
        // Splitting at the line feed leaves a carriage return at the end of each line, which
        // trimmed() removes.
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.path = requestLine.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon < 0)
                continue;
            const QByteArray name = lines[i].left(colon).trimmed();
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                length = value.toLongLong();
        }
        // With the blank line found at offset 80 and a Content-Length of 20, 80 + 4 + 20 = 104
        // bytes are needed. With fewer, the buffer stays untouched and the next readyRead tries
        // again. Without the header the length is 0.
        if (buffer.size() < headerEnd + 4 + length)
            return;
        request.body = buffer.mid(headerEnd + 4, length);
        request.connection = connection->id();
        // The request leaves the buffer and the state becomes Waiting before a reply is sought:
        // answer() ignores other states, and an immediate answer may re-enter this method with the
        // same buffer.
        buffer.remove(0, headerEnd + 4 + length);
        connection->setWaiting();

        LoopbackHttpsServer::Responder responder;
        responder.m_core = m_core;
        responder.m_connection = connection->id();
        bool deferred = false;
        const LoopbackHttpsServer::Reply reply = m_owner->replyFor(request, responder, &deferred);
        if (deferred)
            return;
        if (reply.holdUntilReleased) {
            // Kept by connection id, not by pointer, since the client may leave before release().
            m_held.append({connection->id(), reply});
            return;
        }
        connection->answer(reply);
    }

    LoopbackHttpsServer *m_owner;
    LoopbackHttpsServer::Options m_options;
    std::weak_ptr<LoopbackCore> m_core;
    // Raised before use, so the first connection is 1, and not reused while the server lives.
    quint64 m_lastId = 0;
    QHash<quint64, QPointer<LoopbackConnection>> m_connections;
    QList<QPair<quint64, LoopbackHttpsServer::Reply>> m_held;
};

void LoopbackHttpsServer::Responder::answer(const Reply &reply) const
{
    const std::shared_ptr<LoopbackCore> core = m_core.lock();
    if (!core)
        return;
    // Held over the null check and the posting, so the destructor cannot clear and delete the
    // listener in between. The call is queued, so it does not wait for the reply to be sent.
    QMutexLocker lock(&core->mutex);
    LoopbackListener *listener = core->listener;
    if (!listener)
        return;
    const quint64 id = m_connection;
    QMetaObject::invokeMethod(listener, [listener, id, reply] { listener->answer(id, reply); }, Qt::QueuedConnection);
}

LoopbackHttpsServer::Reply LoopbackHttpsServer::Reply::dropped()
{
    Reply reply;
    reply.dropAfterRead = true;
    return reply;
}

// huge(10, 1000) sends 10 bytes and leaves the client waiting for the other 990.
LoopbackHttpsServer::Reply LoopbackHttpsServer::Reply::huge(qint64 bytes, qint64 contentLength)
{
    Reply reply;
    reply.body = QByteArray(bytes, 'x');
    reply.contentLength = contentLength;
    return reply;
}

LoopbackHttpsServer::Reply LoopbackHttpsServer::Reply::json(int status, const QByteArray &body)
{
    Reply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

// The first match wins, ignoring case. An absent header and an empty one both give an empty value;
// hasHeader() tells them apart.
QByteArray LoopbackHttpsServer::Request::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

bool LoopbackHttpsServer::Request::hasHeader(const QByteArray &name) const
{
    return std::any_of(headers.begin(), headers.end(),
                       [&name](const auto &h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
}

LoopbackHttpsServer::LoopbackHttpsServer() = default;

LoopbackHttpsServer::LoopbackHttpsServer(Options options) : m_options(std::move(options)) {}

LoopbackHttpsServer::~LoopbackHttpsServer()
{
    if (m_thread) {
        {
            // The lock is let go before the blocking call. A handler on the server thread may be
            // waiting for it in Responder::answer(), and holding on would deadlock both threads.
            QMutexLocker lock(&m_core->mutex);
            m_core->listener = nullptr;
        }
        // The listener and its sockets live on the server thread and must be deleted there, while
        // its event loop still runs. The thread object itself goes only after wait().
        QMetaObject::invokeMethod(m_listener, [this] { delete m_listener; }, Qt::BlockingQueuedConnection);
        m_thread->quit();
        m_thread->wait();
        delete m_thread;
    }
}

bool LoopbackHttpsServer::start(QString *error)
{
    const Certificates &trusted = certificates(true);
    // Plain HTTP uses the trusted set here too, so a certificate failure stops start() for each
    // transport.
    const Certificates &used = certificates(m_options.transport != Transport::UntrustedTls);
    for (const Certificates *c : {&trusted, &used}) {
        if (!c->error.isEmpty()) {
            if (error)
                *error = c->error;
            return false;
        }
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // The check above guarantees a CA in the list. The default configuration is shared by the
    // whole process, so a second server must not add the CA again.
    if (!configuration.caCertificates().contains(trusted.ca.first())) {
        configuration.addCaCertificates(trusted.ca);
        QSslConfiguration::setDefaultConfiguration(configuration);
    }

    m_startMs = QDateTime::currentMSecsSinceEpoch();
    m_core = std::make_shared<LoopbackCore>();
    m_thread = new QThread;
    m_listener = new LoopbackListener(this, m_options, m_core);
    // No lock is needed, as the server thread has not started and no responder exists yet.
    m_core->listener = m_listener;
    m_listener->moveToThread(m_thread);
    m_thread->start();
    bool listening = false;
    // Blocking, because the lambda writes to a local variable and port() must be valid once
    // start() returns.
    QMetaObject::invokeMethod(
        m_listener,
        [this, &listening] {
            listening = m_listener->listen(QHostAddress::LocalHost, m_options.port);
            m_port = m_listener->serverPort();
        },
        Qt::BlockingQueuedConnection);
    if (!listening && error)
        *error = QStringLiteral("cannot listen on 127.0.0.1");
    return listening;
}

quint16 LoopbackHttpsServer::port() const
{
    return m_port;
}

// Nothing is put between the port and the prefix, so the prefix needs its own leading slash.
QUrl LoopbackHttpsServer::baseUrl() const
{
    const QString scheme = m_options.transport == Transport::PlainHttp ? QStringLiteral("http") : QStringLiteral("https");
    return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(m_port).arg(QString::fromUtf8(m_options.pathPrefix)));
}

QString LoopbackHttpsServer::caCertificateFile()
{
    return certificates(true).caFile;
}

QString LoopbackHttpsServer::untrustedCaCertificateFile()
{
    return certificates(false).caFile;
}

void LoopbackHttpsServer::enqueue(const Reply &reply)
{
    QMutexLocker lock(&m_mutex);
    m_script.append(reply);
}

void LoopbackHttpsServer::setHandler(Handler handler)
{
    QMutexLocker lock(&m_mutex);
    m_handler = std::move(handler);
}

void LoopbackHttpsServer::setResponder(DeferredHandler responder)
{
    QMutexLocker lock(&m_mutex);
    m_responder = std::move(responder);
}

void LoopbackHttpsServer::reset()
{
    // Done before taking m_mutex: the server thread may be waiting for that mutex in replyFor()
    // and could then never run this call.
    if (m_listener)
        QMetaObject::invokeMethod(m_listener, [this] { m_listener->forgetHeld(); }, Qt::BlockingQueuedConnection);
    QMutexLocker lock(&m_mutex);
    m_script.clear();
    m_handler = nullptr;
    m_responder = nullptr;
    m_requests.clear();
    // Requests still open will call finished() later, so the in-flight count is kept. With two
    // open, the maximum starts again from 2.
    m_maxInFlight = m_inFlight;
    m_connections = 0;
    m_blackHole = false;
    m_streamed = 0;
    m_streamsCutShort = 0;
}

// Waits for the server thread, so calling it from a handler, which runs on that thread, would
// deadlock. The same goes for reset() and heldCount().
void LoopbackHttpsServer::release()
{
    if (m_listener)
        QMetaObject::invokeMethod(m_listener, [this] { m_listener->release(); }, Qt::BlockingQueuedConnection);
}

int LoopbackHttpsServer::heldCount() const
{
    int held = 0;
    if (m_listener)
        QMetaObject::invokeMethod(m_listener, [this, &held] { held = m_listener->heldCount(); },
                                  Qt::BlockingQueuedConnection);
    return held;
}

void LoopbackHttpsServer::setBlackHole(bool on)
{
    QMutexLocker lock(&m_mutex);
    m_blackHole = on;
}

void LoopbackHttpsServer::setKeepAlive(bool on)
{
    QMutexLocker lock(&m_mutex);
    m_keepAlive = on;
}

bool LoopbackHttpsServer::keepAlive() const
{
    QMutexLocker lock(&m_mutex);
    return m_keepAlive;
}

int LoopbackHttpsServer::connectionCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_connections;
}

bool LoopbackHttpsServer::accepted()
{
    QMutexLocker lock(&m_mutex);
    ++m_connections;
    return m_blackHole;
}

QList<LoopbackHttpsServer::Request> LoopbackHttpsServer::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

int LoopbackHttpsServer::requestCount() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_requests.size());
}

int LoopbackHttpsServer::inFlight() const
{
    QMutexLocker lock(&m_mutex);
    return m_inFlight;
}

int LoopbackHttpsServer::maxInFlight() const
{
    QMutexLocker lock(&m_mutex);
    return m_maxInFlight;
}

qint64 LoopbackHttpsServer::streamedBytes() const
{
    QMutexLocker lock(&m_mutex);
    return m_streamed;
}

int LoopbackHttpsServer::streamsCutShort() const
{
    QMutexLocker lock(&m_mutex);
    return m_streamsCutShort;
}

// Logs the request first, so one that ends in a 404 is recorded too, then picks the source of the
// reply.
LoopbackHttpsServer::Reply LoopbackHttpsServer::replyFor(Request &request, const Responder &responder, bool *deferred)
{
    // Copied under the lock and called without it, so a handler can use requestCount() or
    // enqueue() without deadlock, and replacing it does not disturb a call in progress.
    Handler handler;
    DeferredHandler later;
    {
        QMutexLocker lock(&m_mutex);
        request.receivedMs = QDateTime::currentMSecsSinceEpoch() - m_startMs;
        // The request counts itself: with two others unanswered it gets 3.
        request.inFlightAtArrival = ++m_inFlight;
        m_maxInFlight = std::max(m_maxInFlight, m_inFlight);
        m_requests.append(request);
        // With the prefix "/v1", "/v1/models" goes on, while "/v1" and "/v10/x" get 404. Such a
        // request uses up no scripted reply.
        if (!m_options.pathPrefix.isEmpty() && !request.path.startsWith(QByteArray(m_options.pathPrefix + '/')))
            return Reply::json(404, QByteArrayLiteral("{\"message\":\"route not found\"}"));
        if (!m_script.isEmpty())
            return m_script.takeFirst();
        handler = m_handler;
        later = m_responder;
    }
    if (handler)
        return handler(request);
    // The empty reply returned here is ignored; deferred tells the listener to leave the
    // connection waiting for the responder.
    if (later) {
        *deferred = true;
        later(request, responder);
        return {};
    }
    return Reply::json(404, QByteArrayLiteral("{\"message\":\"route not found\"}"));
}

void LoopbackHttpsServer::finished()
{
    QMutexLocker lock(&m_mutex);
    m_inFlight = std::max(0, m_inFlight - 1);
}

// Called once at the end of a stream, so the total does not move while one is running.
void LoopbackHttpsServer::addStreamed(qint64 bytes, bool cutShort)
{
    QMutexLocker lock(&m_mutex);
    m_streamed += bytes;
    if (cutShort)
        ++m_streamsCutShort;
}
