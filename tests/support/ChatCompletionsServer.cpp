/*
 * Gives tests a chat-completions provider: it turns JSON into replies, takes the translator's JSON
 * out of requests, and computes whole answers such as echo and pdfEcho. A request that reaches the
 * handler is wrapped as a Request, its user message is parsed, and the Reply goes back to the
 * wrapped server. Scripts, handler and log are all kept through m_server, the one field of the
 * class. The constructor installs echo, which leaves a test to call start() and then read url().
 */
#include "support/ChatCompletionsServer.h"

#include "support/PdfPseudoTranslation.h"

#include <QJsonDocument>
#include <QRegularExpression>

// The content goes in as a JSON string, not as an object, so items() and pdfTranslations()
// serialise theirs first and a client has to parse twice.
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
    // An empty usage leaves the key out altogether, so a test can play a provider that reports no
    // figures.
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
    // The base is named in full because a bare dropped() here would call this method again.
    return LoopbackHttpsServer::Reply::dropped();
}

ChatCompletionsServer::Reply ChatCompletionsServer::Reply::huge(qint64 bytes, qint64 contentLength)
{
    return LoopbackHttpsServer::Reply::huge(bytes, contentLength);
}

// Takes the first user message and ignores later ones. Bad JSON or a missing key gives an empty
// array, since Qt's JSON accessors return empty values instead of failing.
QJsonArray ChatCompletionsServer::Request::items() const
{
    const QJsonArray messages = QJsonDocument::fromJson(body).object().value(QStringLiteral("messages")).toArray();
    for (const QJsonValue &message : messages) {
        const QJsonObject object = message.toObject();
        if (object.value(QStringLiteral("role")).toString() != QLatin1String("user"))
            continue;
        const QString content = object.value(QStringLiteral("content")).toString();
        const qsizetype newline = content.indexOf(QLatin1Char('\n'));
        // The JSON starts after the first line of the content. Without a newline indexOf gives -1,
        // and mid(0) then parses the whole content.
        return QJsonDocument::fromJson(content.mid(newline + 1).toUtf8()).object().value(QStringLiteral("items")).toArray();
    }
    return {};
}

ChatCompletionsServer::Reply ChatCompletionsServer::Reply::pdfTranslations(const QJsonArray &translations,
                                                                          const QJsonObject &usage)
{
    const QByteArray content =
        QJsonDocument(QJsonObject{{QStringLiteral("translations"), translations}}).toJson(QJsonDocument::Compact);
    return completion(QString::fromUtf8(content), QStringLiteral("stop"), usage);
}

// Here the whole content must be JSON. Content that begins with a plain line, as items() allows,
// does not parse and gives an empty object, by which pseudoTranslation() tells the two kinds of
// request apart.
QJsonObject ChatCompletionsServer::Request::pdfUserContent() const
{
    const QJsonArray messages = QJsonDocument::fromJson(body).object().value(QStringLiteral("messages")).toArray();
    for (const QJsonValue &message : messages) {
        const QJsonObject object = message.toObject();
        if (object.value(QStringLiteral("role")).toString() == QLatin1String("user"))
            return QJsonDocument::fromJson(object.value(QStringLiteral("content")).toString().toUtf8()).object();
    }
    return {};
}

QJsonArray ChatCompletionsServer::Request::pdfUnits() const
{
    return pdfUserContent().value(QStringLiteral("units")).toArray();
}

ChatCompletionsServer::ChatCompletionsServer() : ChatCompletionsServer(quint16(0)) {}

ChatCompletionsServer::ChatCompletionsServer(quint16 port)
    : m_server(LoopbackHttpsServer::Options{LoopbackHttpsServer::Transport::Tls, QByteArray(), port})
{
    reset();
}

bool ChatCompletionsServer::start(QString *error)
{
    return m_server.start(error);
}

QString ChatCompletionsServer::caCertificateFile()
{
    return LoopbackHttpsServer::caCertificateFile();
}

QUrl ChatCompletionsServer::url() const
{
    // The port is asked for at each call; when the system picks it, it is known only after start()
    // has succeeded.
    return QUrl(QStringLiteral("https://127.0.0.1:%1/chat/completions").arg(m_server.port()));
}

void ChatCompletionsServer::enqueue(const Reply &reply)
{
    m_server.enqueue(reply);
}

void ChatCompletionsServer::setHandler(Handler handler)
{
    // A null handler means the default, which is how reset() gets echo back; an empty
    // std::function would throw when called.
    if (!handler)
        handler = [](const Request &request) { return echo(request); };
    // The handler runs on the server's thread, so what it captures must stay alive while it is
    // installed and be guarded if the test's thread uses it too.
    m_server.setHandler([handler = std::move(handler)](const LoopbackHttpsServer::Request &request) {
        return LoopbackHttpsServer::Reply(handler(Request(request)));
    });
}

void ChatCompletionsServer::reset()
{
    // The base is reset first, so that echo is in place at the end whatever that call does to the
    // handler.
    m_server.reset();
    setHandler(nullptr);
}

void ChatCompletionsServer::setBlackHole(bool on)
{
    m_server.setBlackHole(on);
}

void ChatCompletionsServer::setKeepAlive(bool on)
{
    m_server.setKeepAlive(on);
}

int ChatCompletionsServer::connectionCount() const
{
    return m_server.connectionCount();
}

QList<ChatCompletionsServer::Request> ChatCompletionsServer::requests() const
{
    // Kept in a local because begin() and end() must come from the same list; two calls to
    // requests() would give two.
    const QList<LoopbackHttpsServer::Request> logged = m_server.requests();
    return QList<Request>(logged.begin(), logged.end());
}

int ChatCompletionsServer::requestCount() const
{
    return m_server.requestCount();
}

int ChatCompletionsServer::inFlight() const
{
    return m_server.inFlight();
}

int ChatCompletionsServer::maxInFlight() const
{
    return m_server.maxInFlight();
}

void ChatCompletionsServer::release()
{
    m_server.release();
}

int ChatCompletionsServer::heldCount() const
{
    return m_server.heldCount();
}

// Each item names its own target: text Pump for target de becomes de:Pump. The id is passed on as
// a JSON value, so a number stays a number. Without items the reply is an empty list, not an
// error.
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
    // The full header value, scheme included, since nothing is cut from it.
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

ChatCompletionsServer::Reply ChatCompletionsServer::pdfEcho(const Request &request)
{
    const QJsonObject user = request.pdfUserContent();
    const QString target = user.value(QStringLiteral("target_language")).toString();
    QJsonArray out;
    qint64 outBytes = 0;
    for (const QJsonValue &value : user.value(QStringLiteral("units")).toArray()) {
        const QJsonObject unit = value.toObject();
        QStringList tokens;
        for (const QJsonValue &token : unit.value(QStringLiteral("protected_tokens")).toArray())
            tokens.append(token.toString());
        const QString text = PdfPseudoTranslation::translate(unit.value(QStringLiteral("text")).toString(), tokens, target);
        // Counts UTF-8 bytes, not characters, so it is in the same measure as request.body.size().
        outBytes += text.toUtf8().size();
        out.append(QJsonObject{{QStringLiteral("id"), unit.value(QStringLiteral("id"))}, {QStringLiteral("text"), text}});
    }
    // Adding 1 keeps both figures above zero: a body of 400 bytes gives 101, no output gives 1.
    return Reply::pdfTranslations(out, usage(request.body.size() / 4 + 1, outBytes / 4 + 1));
}

ChatCompletionsServer::Reply ChatCompletionsServer::pseudoTranslation(const Request &request)
{
    if (!request.pdfUnits().isEmpty())
        return pdfEcho(request);
    static const QRegularExpression token(QStringLiteral(R"(__Z[VW]K_[PG]\d+__)"));
    QJsonArray out;
    for (const QJsonValue &value : request.items()) {
        const QJsonObject item = value.toObject();
        const QString target = item.value(QStringLiteral("target_language")).toString();
        const QString text = item.value(QStringLiteral("text")).toString();
        QJsonValue translated;
        if (target == QLatin1String("industry-classification")) {
            translated = QJsonObject{{QStringLiteral("industry_code"), QStringLiteral("general")},
                                     {QStringLiteral("confidence"), 0.5},
                                     {QStringLiteral("evidence"), QJsonArray()}};
        } else {
            QStringList tokens;
            // No token list is read from an item, so the tokens are found in its text; one that
            // occurs twice is listed twice.
            for (auto match = token.globalMatch(text); match.hasNext();)
                tokens.append(match.next().captured());
            translated = PdfPseudoTranslation::translate(text, tokens, target);
        }
        out.append(QJsonObject{{QStringLiteral("id"), item.value(QStringLiteral("id"))},
                               {QStringLiteral("translated"), translated}});
    }
    // The completion figure follows the number of items, not their length: 3 items give 49.
    return Reply::items(out, usage(request.body.size() / 4 + 1, 16 * out.size() + 1));
}

QJsonObject ChatCompletionsServer::usage(qint64 prompt, qint64 completion)
{
    // Halving rounds down and the miss takes the rest, so an odd prompt still adds up: 101 splits
    // into 50 and 51.
    const qint64 hit = prompt / 2;
    return QJsonObject{
        {QStringLiteral("prompt_tokens"), prompt},
        {QStringLiteral("completion_tokens"), completion},
        {QStringLiteral("total_tokens"), prompt + completion},
        {QStringLiteral("prompt_cache_hit_tokens"), hit},
        {QStringLiteral("prompt_cache_miss_tokens"), prompt - hit},
    };
}
