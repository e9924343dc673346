#include "support/ChatCompletionsServer.h"

#include "support/TestSupport.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QMetaObject>
#include <QMutexLocker>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace {

struct Certificates
{
    QList<QSslCertificate> ca;
    QSslCertificate server;
    QSslKey key;
    QString caFile;
    QString error;
};

// One certificate set per process, made on first use.
const Certificates &certificates()
{
    static const Certificates made = [] {
        Certificates c;
        // Kept for the whole run, so other processes can be pointed at ca.pem.
        static QTemporaryDir dir;
        if (!dir.isValid()) {
            c.error = QStringLiteral("no temporary folder");
            return c;
        }
        const QString script = TestSupport::sourceDir() + QStringLiteral("/tests/support/make-test-cert.sh");
        const TestSupport::ProcessResult result = TestSupport::run(QStringLiteral("sh"), {script, dir.path()});
        if (result.exitCode != 0) {
            c.error = QStringLiteral("make-test-cert.sh failed: %1").arg(QString::fromUtf8(result.err));
            return c;
        }
        c.caFile = dir.filePath(QStringLiteral("ca.pem"));
        c.ca = QSslCertificate::fromPath(c.caFile);
        const QList<QSslCertificate> server = QSslCertificate::fromPath(dir.filePath(QStringLiteral("server.pem")));
        if (!server.isEmpty())
            c.server = server.first();
        QFile keyFile(dir.filePath(QStringLiteral("server.key")));
        if (keyFile.open(QIODevice::ReadOnly))
            c.key = QSslKey(keyFile.readAll(), QSsl::Ec);
        if (c.ca.isEmpty() || c.server.isNull() || c.key.isNull())
            c.error = QStringLiteral("could not read the generated certificates");
        return c;
    }();
    return made;
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

// Lives on the server thread; one connection carries one request.
class ChatCompletionsListener : public QTcpServer
{
public:
    explicit ChatCompletionsListener(ChatCompletionsServer *owner) : m_owner(owner) {}

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (m_owner->accepted()) {
            // Held open and ignored until the server closes.
            auto *ignored = new QTcpSocket(this);
            if (!ignored->setSocketDescriptor(descriptor))
                delete ignored;
            return;
        }
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        const Certificates &c = certificates();
        socket->setLocalCertificate(c.server);
        socket->setPrivateKey(c.key);
        auto buffer = std::make_shared<QByteArray>();
        auto state = std::make_shared<int>(0); // 0 reading, 1 waiting to answer, 2 answered
        connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer, state] {
            buffer->append(socket->readAll());
            if (*state == 0)
                tryHandle(socket, buffer, state);
        });
        connect(socket, &QSslSocket::disconnected, socket, [this, socket, state] {
            if (*state == 1) {
                *state = 2;
                m_owner->finished();
            }
            socket->deleteLater();
        });
        socket->startServerEncryption();
    }

private:
    void tryHandle(QSslSocket *socket, const std::shared_ptr<QByteArray> &buffer, const std::shared_ptr<int> &state)
    {
        const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        ChatCompletionsServer::Request request;
        const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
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
        if (buffer->size() < headerEnd + 4 + length)
            return;
        request.body = buffer->mid(headerEnd + 4, length);
        *state = 1;

        const ChatCompletionsServer::Reply reply = m_owner->replyFor(request);
        if (reply.never)
            return; // answered only by the client giving up
        if (reply.dropAfterRead) {
            *state = 2;
            m_owner->finished();
            socket->abort();
            return;
        }
        const auto answer = [this, socket, state, reply] {
            if (*state != 1)
                return;
            QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' '
                + (reply.reason.isEmpty() ? reasonPhrase(reply.status) : reply.reason)
                + "\r\nContent-Type: application/json\r\n";
            if (reply.contentLength != -2)
                head += "Content-Length: "
                    + QByteArray::number(reply.contentLength >= 0 ? reply.contentLength : reply.body.size()) + "\r\n";
            head += "Connection: close\r\n";
            for (const auto &header : reply.headers)
                head += header.first + ": " + header.second + "\r\n";
            socket->write(head + "\r\n" + reply.body);
            if (reply.contentLength > reply.body.size())
                return; // the rest never comes; the client gives up
            *state = 2;
            socket->disconnectFromHost();
            m_owner->finished();
        };
        if (reply.delayMs > 0)
            QTimer::singleShot(reply.delayMs, socket, answer);
        else
            answer();
    }

    ChatCompletionsServer *m_owner;
};

ChatCompletionsServer::Reply ChatCompletionsServer::Reply::completion(const QString &content,
                                                                      const QString &finishReason,
                                                                      const QJsonObject &usage)
{
    QJsonObject body{
        {QStringLiteral("id"), QStringLiteral("chatcmpl-test")},
        {QStringLiteral("object"), QStringLiteral("chat.completion")},
        {QStringLiteral("choices"),
         QJsonArray{QJsonObject{
             {QStringLiteral("index"), 0},
             {QStringLiteral("message"),
              QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")}, {QStringLiteral("content"), content}}},
             {QStringLiteral("finish_reason"), finishReason},
         }}},
    };
    if (!usage.isEmpty())
        body.insert(QStringLiteral("usage"), usage);
    Reply reply;
    reply.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return reply;
}

ChatCompletionsServer::Reply ChatCompletionsServer::Reply::items(const QJsonArray &items, const QJsonObject &usage)
{
    const QByteArray content = QJsonDocument(QJsonObject{{QStringLiteral("items"), items}}).toJson(QJsonDocument::Compact);
    return completion(QString::fromUtf8(content), QStringLiteral("stop"), usage);
}

ChatCompletionsServer::Reply ChatCompletionsServer::Reply::error(int status, const QString &message)
{
    Reply reply;
    reply.status = status;
    reply.body = QJsonDocument(QJsonObject{{QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), message}}}})
                     .toJson(QJsonDocument::Compact);
    return reply;
}

ChatCompletionsServer::Reply ChatCompletionsServer::Reply::dropped()
{
    Reply reply;
    reply.dropAfterRead = true;
    return reply;
}

ChatCompletionsServer::Reply ChatCompletionsServer::Reply::huge(qint64 bytes, qint64 contentLength)
{
    Reply reply;
    reply.body = QByteArray(bytes, 'x');
    reply.contentLength = contentLength;
    return reply;
}

QByteArray ChatCompletionsServer::Request::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

QJsonArray ChatCompletionsServer::Request::items() const
{
    const QJsonArray messages = QJsonDocument::fromJson(body).object().value(QStringLiteral("messages")).toArray();
    for (const QJsonValue &message : messages) {
        const QJsonObject object = message.toObject();
        if (object.value(QStringLiteral("role")).toString() != QLatin1String("user"))
            continue;
        const QString content = object.value(QStringLiteral("content")).toString();
        const qsizetype newline = content.indexOf(QLatin1Char('\n'));
        return QJsonDocument::fromJson(content.mid(newline + 1).toUtf8()).object().value(QStringLiteral("items")).toArray();
    }
    return {};
}

ChatCompletionsServer::ChatCompletionsServer() = default;

ChatCompletionsServer::~ChatCompletionsServer()
{
    if (m_thread) {
        QMetaObject::invokeMethod(m_listener, [this] { delete m_listener; }, Qt::BlockingQueuedConnection);
        m_thread->quit();
        m_thread->wait();
        delete m_thread;
    }
}

bool ChatCompletionsServer::start(QString *error)
{
    const Certificates &c = certificates();
    if (!c.error.isEmpty()) {
        if (error)
            *error = c.error;
        return false;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!configuration.caCertificates().contains(c.ca.first())) {
        configuration.addCaCertificates(c.ca);
        QSslConfiguration::setDefaultConfiguration(configuration);
    }

    m_startMs = QDateTime::currentMSecsSinceEpoch();
    m_thread = new QThread;
    m_listener = new ChatCompletionsListener(this);
    m_listener->moveToThread(m_thread);
    m_thread->start();
    bool listening = false;
    QMetaObject::invokeMethod(
        m_listener,
        [this, &listening] {
            listening = m_listener->listen(QHostAddress::LocalHost, 0);
            m_port = m_listener->serverPort();
        },
        Qt::BlockingQueuedConnection);
    if (!listening && error)
        *error = QStringLiteral("cannot listen on 127.0.0.1");
    return listening;
}

QString ChatCompletionsServer::caCertificateFile()
{
    return certificates().caFile;
}

QUrl ChatCompletionsServer::url() const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1/chat/completions").arg(m_port));
}

void ChatCompletionsServer::enqueue(const Reply &reply)
{
    QMutexLocker lock(&m_mutex);
    m_script.append(reply);
}

void ChatCompletionsServer::setHandler(Handler handler)
{
    QMutexLocker lock(&m_mutex);
    m_handler = std::move(handler);
}

void ChatCompletionsServer::reset()
{
    QMutexLocker lock(&m_mutex);
    m_script.clear();
    m_handler = nullptr;
    m_requests.clear();
    m_maxInFlight = m_inFlight;
    m_connections = 0;
    m_blackHole = false;
}

void ChatCompletionsServer::setBlackHole(bool on)
{
    QMutexLocker lock(&m_mutex);
    m_blackHole = on;
}

int ChatCompletionsServer::connectionCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_connections;
}

bool ChatCompletionsServer::accepted()
{
    QMutexLocker lock(&m_mutex);
    ++m_connections;
    return m_blackHole;
}

QList<ChatCompletionsServer::Request> ChatCompletionsServer::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

int ChatCompletionsServer::requestCount() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_requests.size());
}

int ChatCompletionsServer::inFlight() const
{
    QMutexLocker lock(&m_mutex);
    return m_inFlight;
}

int ChatCompletionsServer::maxInFlight() const
{
    QMutexLocker lock(&m_mutex);
    return m_maxInFlight;
}

ChatCompletionsServer::Reply ChatCompletionsServer::replyFor(Request &request)
{
    Handler handler;
    Reply reply;
    bool scripted = false;
    {
        QMutexLocker lock(&m_mutex);
        request.receivedMs = QDateTime::currentMSecsSinceEpoch() - m_startMs;
        request.inFlightAtArrival = ++m_inFlight;
        m_maxInFlight = std::max(m_maxInFlight, m_inFlight);
        m_requests.append(request);
        if (!m_script.isEmpty()) {
            reply = m_script.takeFirst();
            scripted = true;
        } else {
            handler = m_handler;
        }
    }
    if (scripted)
        return reply;
    return handler ? handler(request) : echo(request);
}

void ChatCompletionsServer::finished()
{
    QMutexLocker lock(&m_mutex);
    m_inFlight = std::max(0, m_inFlight - 1);
}

ChatCompletionsServer::Reply ChatCompletionsServer::echo(const Request &request, const QJsonObject &usage)
{
    QJsonArray out;
    for (const QJsonValue &value : request.items()) {
        const QJsonObject item = value.toObject();
        const QString translated = item.value(QStringLiteral("target_language")).toString() + QLatin1Char(':')
            + item.value(QStringLiteral("text")).toString();
        QJsonObject answer;
        answer.insert(QStringLiteral("id"), item.value(QStringLiteral("id")));
        answer.insert(QStringLiteral("translated"), translated);
        out.append(answer);
    }
    return Reply::items(out, usage);
}

ChatCompletionsServer::Reply ChatCompletionsServer::echoKey(const Request &request, int status)
{
    const QString key = QString::fromLatin1(request.header("Authorization"));
    if (status != 200) {
        Reply reply = Reply::error(status, QStringLiteral("invalid api key: ") + key);
        reply.reason = "Key " + request.header("Authorization");
        return reply;
    }
    QJsonArray out;
    for (const QJsonValue &value : request.items()) {
        const QJsonObject item = value.toObject();
        const QString translated = item.value(QStringLiteral("text")).toString() + QStringLiteral(" (") + key + QLatin1Char(')');
        QJsonObject answer;
        answer.insert(QStringLiteral("id"), item.value(QStringLiteral("id")));
        answer.insert(QStringLiteral("translated"), translated);
        out.append(answer);
    }
    return Reply::items(out);
}

QJsonObject ChatCompletionsServer::usage(qint64 prompt, qint64 completion)
{
    const qint64 hit = prompt / 2;
    return QJsonObject{
        {QStringLiteral("prompt_tokens"), prompt},
        {QStringLiteral("completion_tokens"), completion},
        {QStringLiteral("total_tokens"), prompt + completion},
        {QStringLiteral("prompt_cache_hit_tokens"), hit},
        {QStringLiteral("prompt_cache_miss_tokens"), prompt - hit},
    };
}
