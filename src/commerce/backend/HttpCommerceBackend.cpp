/*
 * Sends a JSON request to the commerce service and reduces whatever comes back to one result and
 * one connectivity observation. request checks the configuration, builds the headers and hangs a
 * timer, the upload and the received bytes on the QNetworkReply, so all of them go when the reply
 * goes. The timer and the size limit only mark the reply and abort it; the finished handler then
 * collects the rest and calls handleReply. There decide maps status, flags and body to an outcome,
 * the signal is emitted, and the callback runs last. requestWithNotFoundFallback repeats this path
 * by path.
 */
#include "commerce/backend/HttpCommerceBackend.h"

#include "product/AppIdentity.h"
#include "commerce/backend/CommerceJson.h"
#include "translation/client/SecretText.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>

#include <algorithm>
#include <cmath>

namespace TelvoCommerce {

namespace {

// Dynamic properties on the reply that record why it was aborted. They are set before abort(),
// because finished can be emitted from inside abort() and its handler reads them.
const char kTimedOut[] = "telvoTimedOut";
const char kTooLarge[] = "telvoResponseTooLarge";

// The serialised request body. Qt reads it in place while the upload runs,
// so it is overwritten only once the reply has finished, and again when the
// reply (its parent) goes.
class UploadBody : public QBuffer
{
public:
    explicit UploadBody(QByteArray bytes)
    {
        // Filled before open(), and moved rather than copied so that wipe() reaches the bytes that
        // were handed in.
        buffer() = std::move(bytes);
        open(QIODevice::ReadOnly);
    }
    ~UploadBody() override { wipe(); }

    void wipe()
    {
        // Closed first, so that Qt can read no more from the device while its bytes are
        // overwritten.
        if (isOpen())
            close();
        SecretText::wipe(buffer());
    }
};

// What Qt may hold of a reply between two reads.
constexpr qint64 kReadChunkBytes = 64 * 1024;

// The reply body read so far; refuses to grow past the limit.
class ReceivedBody : public QObject
{
public:
    explicit ReceivedBody(QObject *reply) : QObject(reply) {}

    // Appends what the reply holds; false (and nothing kept) past the limit.
    bool take(QNetworkReply *reply, qint64 limit)
    {
        // Once over the limit the answer stays false. A reply already closed by abort() is not
        // read again; what was collected before still counts, so the answer is true.
        if (tooLarge || !reply->isOpen())
            return !tooLarge;
        const qint64 available = reply->bytesAvailable();
        // Checked before reading, so the excess is never copied in. With a limit of 1024, 1000
        // bytes held and 24 waiting are accepted, while 25 waiting are refused.
        if (bytes.size() + available > limit) {
            tooLarge = true;
            bytes = QByteArray();
            return false;
        }
        bytes += reply->read(available);
        return true;
    }

    QByteArray bytes;
    bool tooLarge = false;
};

QString invalidJsonMessage(int status)
{
    return status >= 1 ? QStringLiteral("后台返回了非 JSON 响应（HTTP %1）").arg(status) : QStringLiteral("后台响应格式异常");
}

int failureKind(int status)
{
    // Status 0 means that no HTTP status was received. Any status outside the three gateway ones
    // counts as Reachable, even 404 or 500, because something did answer.
    if (status == 0)
        return BackendConnectivityObservation::Unreachable;
    if (status == 502 || status == 503 || status == 504)
        return BackendConnectivityObservation::GatewayBusy;
    return BackendConnectivityObservation::Reachable;
}

// The reply message: "message" (an array joined with "，"), else "error".
QString replyMessage(const QJsonObject &object)
{
    const QJsonValue message = object.value(QLatin1StringView("message"));
    if (message.isArray()) {
        QStringList parts;
        for (const QJsonValue &element : message.toArray()) {
            const QString text = jsonText(element);
            if (!text.isEmpty())
                parts.append(text);
        }
        // U+FF0C is the full-width comma, so ["a", "b"] becomes "a，b". Elements without text were
        // left out above and leave no empty place between commas.
        return parts.join(QChar(0xFF0C));
    }
    const QString text = jsonText(message);
    return text.isEmpty() ? jsonText(object.value(QLatin1StringView("error"))) : text;
}

bool envelopeSucceeded(const QJsonObject &object)
{
    // Only the JSON boolean true matches here; the string "true" or the number 1 does not, and the
    // code then decides.
    if (object.value(QLatin1StringView("success")) == QJsonValue(true))
        return true;
    // The NaN fallback equals none of the accepted codes, so an envelope without a usable code is
    // not taken for code 0. A code of 0, 200 or 20000 is enough even without "success".
    const double code = jsonNumber(object.value(QLatin1StringView("code")), std::nan(""));
    return code == 0 || code == 200 || code == 20000;
}

// What a finished reply turns into: the result for the caller's callback and the observation for
// the connectivity signal. The request serial and HTTP status are filled in later by handleReply.
struct Outcome
{
    CommerceResult<QJsonValue> result;
    BackendConnectivityObservation observation;
};

Outcome failed(int kind, QString code, QString message, bool retryable, bool authenticationExpired, bool withMessage)
{
    Outcome outcome;
    outcome.observation.kind = kind;
    // Copied here because the message is moved into the result below. With withMessage false the
    // text reaches only the caller, not the observers.
    if (withMessage)
        outcome.observation.message = message;
    outcome.result = CommerceResult<QJsonValue>::failure(std::move(code), std::move(message), retryable,
                                                         authenticationExpired);
    return outcome;
}

// The table of outcomes, first rule that applies.
Outcome decide(int status, const QByteArray &body, bool tooLarge, bool timedOut, const QString &errorText,
               qint64 maxBytes)
{
    // The size and time-out rules come before any parsing: an aborted reply leaves an empty or
    // cut-off body, which would otherwise be reported as invalid JSON.
    if (tooLarge || body.size() > maxBytes)
        return failed(status < 1 ? BackendConnectivityObservation::Unreachable : BackendConnectivityObservation::Reachable,
                      QStringLiteral("HTTP_RESPONSE_TOO_LARGE"), QStringLiteral("后台响应超过安全大小限制"), false,
                      false, false);
    if (timedOut)
        return failed(BackendConnectivityObservation::Unreachable, QStringLiteral("HTTP_TIMEOUT"),
                      QStringLiteral("连接后台服务器超时"), true, false, true);
    // Tested before the body, since a redirect need not carry JSON. Redirects arrive here as plain
    // replies because request sets the manual policy.
    if (status >= 300 && status <= 399)
        return failed(BackendConnectivityObservation::Reachable, QStringLiteral("HTTP_REDIRECT_REJECTED"),
                      QStringLiteral("后台返回了未允许的重定向"), false, false, false);

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // An empty body does not parse either, so a request that got no answer at all ends here with
    // status 0, as Unreachable and retryable. An HTML page sent with 502 gives GatewayBusy and is
    // retryable; the same page with 404 is Reachable and is not.
    if (parseError.error != QJsonParseError::NoError || !(document.isObject() || document.isArray()))
        return failed(failureKind(status), QStringLiteral("HTTP_INVALID_JSON"), invalidJsonMessage(status),
                      status == 0 || status >= 500, false, true);

    const QJsonValue replyValue = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    const QJsonObject object = document.object(); // empty for an array
    const QString code = jsonText(object.value(QLatin1StringView("code")));
    const QString message = replyMessage(object);

    if (status >= 200 && status <= 299) {
        Outcome outcome;
        // Without "code" and "success" there is no envelope, so an array or a bare object is
        // itself the data.
        if (!document.isObject()
            || (!object.contains(QLatin1StringView("code")) && !object.contains(QLatin1StringView("success")))) {
            outcome.result = CommerceResult<QJsonValue>::success(replyValue);
            return outcome;
        }
        if (envelopeSucceeded(object)) {
            const QJsonValue data = object.value(QLatin1StringView("data"));
            if (!data.isUndefined() && !data.isNull()) {
                outcome.result = CommerceResult<QJsonValue>::success(data);
                return outcome;
            }
            // Some replies put their fields beside the envelope instead of under "data".
            // {"code":0,"balance":5} yields {"balance":5}, and {"code":200,"message":"ok"} yields
            // an empty object, which is still a success.
            QJsonObject rest = object;
            for (const char *envelope : {"code", "success", "message", "error", "timestamp"})
                rest.remove(QLatin1StringView(envelope));
            outcome.result = CommerceResult<QJsonValue>::success(rest);
            return outcome;
        }
        // A refusal inside a 2xx reply. It is carried by the result alone; the observation keeps
        // its defaults, since the exchange itself worked.
        const QString failureCode = code.isEmpty() ? QStringLiteral("API_ERROR") : code;
        const QString failureMessage = message.isEmpty() ? QStringLiteral("后台返回业务错误") : message;
        const bool retryable = code == QLatin1String("408") || code == QLatin1String("425")
            || code == QLatin1String("429") || jsonNumber(object.value(QLatin1StringView("code")), 0) >= 500;
        outcome.result = CommerceResult<QJsonValue>::failure(
            failureCode, failureMessage, retryable,
            HttpCommerceBackend::isAuthenticationExpired(status, code, failureMessage));
        return outcome;
    }

    QString failureMessage = message;
    // The service's own words win over the generic text. The status decides the failure code even
    // when the body has a code of its own: a 403 with code "TOKEN_EXPIRED" is reported as
    // HTTP_403, with the authentication-expired flag set.
    if (failureMessage.isEmpty())
        failureMessage = status >= 1 ? QStringLiteral("后台请求失败（HTTP %1）").arg(status) : errorText;
    const QString failureCode = status >= 1 ? QStringLiteral("HTTP_%1").arg(status) : QStringLiteral("HTTP_NETWORK");
    return failed(failureKind(status), failureCode, failureMessage, status == 0 || status == 429 || status >= 500,
                  HttpCommerceBackend::isAuthenticationExpired(status, code, failureMessage), true);
}

// HTTP_404 comes from decide only when the 404 had a JSON body. The message is tested as well, so
// a 2xx envelope that says "Route not found" also counts.
bool isNotFound(const CommerceError &error)
{
    static const QRegularExpression notFound(QStringLiteral("route not found|not found"),
                                             QRegularExpression::CaseInsensitiveOption);
    return error.code == QLatin1String("HTTP_404") || notFound.match(error.message).hasMatch();
}

} // namespace

HttpCommerceBackend::HttpCommerceBackend(HttpCommerceBackendOptions options, QObject *parent)
    : ICommerceBackend(parent), m_options(std::move(options))
{
    // Out-of-range options are corrected, not refused: a time-out of 0 becomes 1000 ms. The
    // address is only normalised here; configurationIsValid judges it later, on each request.
    m_options.timeoutMs = std::clamp(m_options.timeoutMs, 1000, 120000);
    m_options.maxResponseBytes = std::clamp(m_options.maxResponseBytes, 1024, 16 * 1024 * 1024);
    QString base = m_options.baseUrl.toString(QUrl::FullyEncoded).trimmed();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    m_options.baseUrl = QUrl(base, QUrl::TolerantMode);
    m_network = new QNetworkAccessManager(this);
}

HttpCommerceBackend::~HttpCommerceBackend() = default;

HttpCommerceBackendOptions HttpCommerceBackend::applicationOptions(const QString &baseUrlText, const QString &appKey)
{
    HttpCommerceBackendOptions options;
    // The time-out, size limit, payment hosts and permission flags are left at the defaults of the
    // struct. The key is stored as given and trimmed where it is checked and sent.
    options.baseUrl = QUrl(baseUrlText.trimmed(), QUrl::TolerantMode);
    options.appKey = appKey;
    options.clientApp = QStringLiteral("telvocad");
    options.clientAppName = QString::fromLatin1(AppIdentity::applicationName);
    options.clientVersion = QString::fromLatin1(AppIdentity::applicationVersion);
    return options;
}

bool HttpCommerceBackend::configurationIsValid(QString *error) const
{
    const auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    const QUrl &url = m_options.baseUrl;
    if (!url.isValid())
        return fail(QStringLiteral("账户后台地址无效"));
    if (url.host(QUrl::FullyDecoded).isEmpty() || !url.userInfo().isEmpty() || url.hasFragment() || url.hasQuery())
        return fail(QStringLiteral("账户后台地址无效"));
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https")) {
        static const QStringList loopback{QStringLiteral("localhost"), QStringLiteral("127.0.0.1"), QStringLiteral("::1")};
        // Plain http needs both the option and a loopback host. This branch asks for no App Key;
        // the check below applies to https only.
        if (!(m_options.allowInsecureLocalhost && scheme == QLatin1String("http")
              && loopback.contains(url.host(QUrl::FullyDecoded).toLower())))
            return fail(QStringLiteral("账户后台必须使用 HTTPS"));
    } else if (m_options.appKey.trimmed().isEmpty()) {
        return fail(QStringLiteral("账户后台 App Key 未配置"));
    }
    // Cleared on success, so a string the caller reuses does not keep an earlier error.
    if (error)
        error->clear();
    return true;
}

QUrl HttpCommerceBackend::endpointUrl(const QString &path) const
{
    QString text = m_options.baseUrl.toString(QUrl::FullyEncoded);
    if (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    if (!path.startsWith(QLatin1Char('/')))
        text += QLatin1Char('/');
    return QUrl(text + path, QUrl::TolerantMode);
}

bool HttpCommerceBackend::allowsCredentialInstallation() const
{
    return m_options.allowCredentialInstallation && configurationIsValid();
}

void HttpCommerceBackend::request(const QString &path, Method method, const QString &accessToken,
                                  const QJsonObject &body, CommerceCallback<QJsonValue> callback)
{
    QString configurationError;
    // Refused before anything is sent, and through the event loop, so the callback does not run
    // inside this call. No serial is used up.
    if (!configurationIsValid(&configurationError)) {
        postResult(std::move(callback), CommerceResult<QJsonValue>::failure(QStringLiteral("HTTP_CONFIGURATION"),
                                                                           configurationError, false, false));
        return;
    }
    const quint64 serial = ++m_requestCounter;

    QNetworkRequest request(endpointUrl(path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json"));
    request.setRawHeader(QByteArrayLiteral("X-App-Key"), m_options.appKey.trimmed().toUtf8());
    request.setRawHeader(QByteArrayLiteral("X-Client-App"), m_options.clientApp.toUtf8());
    request.setRawHeader(QByteArrayLiteral("X-Client-App-Name"), m_options.clientAppName.toUtf8());
    request.setRawHeader(QByteArrayLiteral("X-Client-Platform"), QByteArrayLiteral("macos"));
    request.setRawHeader(QByteArrayLiteral("X-Client-Version"), m_options.clientVersion.toUtf8());
    if (!accessToken.isEmpty())
        request.setRawHeader(QByteArrayLiteral("Authorization"), "Bearer " + accessToken.toUtf8());
    // Qt's default policy follows redirects to the same or a safer scheme and
    // would send the bearer token along; every redirect is refused instead.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    QNetworkReply *reply = nullptr;
    UploadBody *upload = nullptr;
    if (method == Method::Get) {
        reply = m_network->get(request);
    } else {
        // Qt reads this device while sending, so it has to outlive the upload. It can be given to
        // the reply only afterwards, since the reply does not exist until the send call returns.
        upload = new UploadBody(QJsonDocument(body).toJson(QJsonDocument::Compact));
        reply = method == Method::Post ? m_network->post(request, upload)
                                       : m_network->sendCustomRequest(request, QByteArrayLiteral("PATCH"), upload);
        upload->setParent(reply);
    }

    // Started once and not restarted by arriving data, so it limits the whole exchange: with 15000
    // ms, a reply that still trickles in after 15 s is aborted.
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, reply, [reply] {
        reply->setProperty(kTimedOut, true);
        reply->abort();
    });
    timer->start(m_options.timeoutMs);

    // The body is drained into a buffer owned by the reply as it arrives,
    // through Qt's bounded read buffer, so an endless reply holds at most the
    // limit plus one read in memory before it is aborted.
    auto *received = new ReceivedBody(reply);
    reply->setReadBufferSize(kReadChunkBytes);
    const qint64 limit = m_options.maxResponseBytes;
    connect(reply, &QNetworkReply::readyRead, reply, [reply, received, limit] {
        // The property test keeps a later readyRead from aborting a second time.
        if (!received->take(reply, limit) && !reply->property(kTooLarge).toBool()) {
            reply->setProperty(kTooLarge, true);
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this,
            [this, guard = QPointer<HttpCommerceBackend>(this), reply, upload, received, serial,
             callback = std::move(callback)] {
                // The request body may hold credentials, so it is overwritten first, before the
                // guard can end the handler early. The pointer is still valid because the reply
                // owns the device.
                if (upload)
                    upload->wipe();
                if (!guard) {
                    reply->deleteLater();
                    return;
                }
                // Collects what arrived since the last readyRead. The limit is applied again, as
                // this last piece can be the one that exceeds it.
                if (!received->take(reply, m_options.maxResponseBytes))
                    reply->setProperty(kTooLarge, true);
                handleReply(reply, received->bytes, serial, callback);
            });
}

namespace {

// An HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT"; invalid for anything else.
QDateTime httpDate(const QByteArray &header)
{
    const QString text = QString::fromLatin1(header).trimmed();
    if (text.isEmpty())
        return {};
    // The C locale has English day and month names, whatever the language of the system.
    QDateTime time = QLocale::c().toDateTime(text, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (time.isValid()) {
        // The quoted 'GMT' is matched as plain text, so the parsed time is local. Changing the
        // zone keeps the fields: 08:49:37 stays 08:49:37, where toUTC() would shift it by the
        // local offset.
        time.setTimeZone(QTimeZone::utc()); // the fields are GMT
        return time;
    }
    // Accepts a numeric offset too: "Sun, 06 Nov 1994 16:49:37 +0800" becomes 08:49:37 UTC.
    time = QDateTime::fromString(text, Qt::RFC2822Date);
    return time.isValid() ? time.toUTC() : QDateTime();
}

} // namespace

void HttpCommerceBackend::handleReply(QNetworkReply *reply, const QByteArray &body, quint64 serial,
                                      const CommerceCallback<QJsonValue> &callback)
{
    // A missing attribute converts to 0, which decide and failureKind read as no answer.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool tooLarge = reply->property(kTooLarge).toBool();
    const bool timedOut = reply->property(kTimedOut).toBool();
    const QString errorText = reply->errorString();
    m_lastReplyDate = httpDate(reply->rawHeader("Date"));
    // Deletion waits for the event loop, so body, which lives in a child of the reply, is still
    // valid for decide below.
    reply->deleteLater();

    Outcome outcome = decide(status, body, tooLarge, timedOut, errorText, m_options.maxResponseBytes);
    outcome.observation.requestSerial = serial;
    outcome.observation.httpStatus = status;
    // Emitted before the callback, so observers know the connection state before the caller acts
    // on the result.
    Q_EMIT connectivityObserved(outcome.observation);
    // The callback may end this backend's owner: nothing of it is touched
    // after the call unless it still stands.
    const QPointer<HttpCommerceBackend> self(this);
    callback(std::move(outcome.result));
    // lastReplyDate is meant for use inside the callback; resetting it keeps a later reader from
    // taking an old time for the current one.
    if (self)
        self->m_lastReplyDate = QDateTime();
}

void HttpCommerceBackend::requestWithNotFoundFallback(const QStringList &paths, Method method,
                                                      const QString &accessToken, const QJsonObject &body,
                                                      CommerceCallback<QJsonValue> callback)
{
    if (paths.isEmpty()) {
        postResult(std::move(callback),
                   CommerceResult<QJsonValue>::failure(QStringLiteral("INVOICE_ROUTE_NOT_FOUND"),
                                                       QStringLiteral("后台发票接口尚未开放"), false, false));
        return;
    }
    // Each round sends the first path and carries the remaining ones along, so the paths are tried
    // one after another, never in parallel.
    const QStringList rest = paths.mid(1);
    request(paths.first(), method, accessToken, body,
            [guard = QPointer<HttpCommerceBackend>(this), rest, method, accessToken, body,
             callback = std::move(callback)](CommerceResult<QJsonValue> result) mutable {
                if (!guard)
                    return;
                // Any other failure ends the search. After a time-out, for example, the service
                // may already have acted on a POST, and sending it to the next path could repeat
                // the action.
                if (result.ok || !isNotFound(result.error)) {
                    callback(std::move(result));
                    return;
                }
                // Checked here so that the last "not found" gets its own explanation, and the
                // recursion does not reach the empty-list case above.
                if (rest.isEmpty()) {
                    callback(CommerceResult<QJsonValue>::failure(
                        QStringLiteral("INVOICE_ROUTE_NOT_FOUND"),
                        QStringLiteral("后台发票接口尚未开放：请确认后台已发布 /invoice 接口，或已把发票接口加入代理路由。"), false,
                        false));
                    return;
                }
                guard->requestWithNotFoundFallback(rest, method, accessToken, body, std::move(callback));
            });
}

bool HttpCommerceBackend::isAuthenticationExpired(int httpStatus, const QString &code, const QString &message)
{
    if (httpStatus == 401 || code == QLatin1String("401"))
        return true;
    static const QSet<QString> expiredCodes{
        QStringLiteral("AUTHEXPIRED"),    QStringLiteral("AUTHINVALID"),   QStringLiteral("INVALIDTOKEN"),
        QStringLiteral("JWTEXPIRED"),     QStringLiteral("SESSIONEXPIRED"), QStringLiteral("TOKENEXPIRED"),
        QStringLiteral("TOKENINVALID"),   QStringLiteral("UNAUTHORIZED")};
    static const QRegularExpression nonAlphanumeric(QStringLiteral("[^A-Z0-9]+"));
    // Upper-cased before the separators are removed, since the pattern keeps only A-Z and digits:
    // "token_expired" and "Token-Expired" both become "TOKENEXPIRED".
    QString normalised = code.trimmed().toUpper();
    normalised.remove(nonAlphanumeric);
    if (expiredCodes.contains(normalised))
        return true;
    // Catches services that explain themselves only in text. Subject and state may stand in either
    // order with up to 16 characters between them: "token has expired", "invalid token" and
    // "登录状态已失效" all match, whatever the HTTP status.
    static const QRegularExpression expiredMessage(
        QStringLiteral("unauthorized|(?:token|jwt|登录状态|会话|认证凭据).{0,16}(?:expired|invalid|过期|失效|无效)"
                       "|(?:expired|invalid|过期|失效|无效).{0,16}(?:token|jwt|登录状态|会话)"),
        QRegularExpression::CaseInsensitiveOption);
    return expiredMessage.match(message).hasMatch();
}

} // namespace TelvoCommerce
