/*
 * Serves account, billing, invoice and update endpoints over loopback HTTPS by translating JSON
 * requests into calls on an offline backend and its results back into JSON. The server's responder
 * queues each request to the backend's thread, where State::serve checks it, looks for scripted or
 * held answers, and then tries the account and commerce routes. Answers go out through callbacks
 * that may outlive the call that started them. Scripts, held replies, the observer and the update
 * manifest are shared with the test's thread under one mutex. start() must run before requests can
 * be served.
 */
#include "support/CommerceStandin.h"

#include "support/CommerceStandinWire.h"

#include "product/AppIdentity.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRandomGenerator>
#include <QThread>
#include <QUrlQuery>

using namespace TelvoCommerce;
namespace Wire = CommerceStandinWire;

namespace {

// Given to the server as its base path and cut off by length in State::serve, so the route strings
// further down are written without it.
const QByteArray kPathPrefix = QByteArrayLiteral("/relayhub/proxy");
// Both spellings lead to the same invoice routes: serveCommerce strips whichever prefix matches
// and compares the rest.
const QString kShortInvoicePrefix = QStringLiteral("/invoice/");
const QString kLongInvoicePrefix = QStringLiteral("/translation-billing/invoice/");

using Reply = LoopbackHttpsServer::Reply;
using Request = LoopbackHttpsServer::Request;
using Responder = LoopbackHttpsServer::Responder;

Reply jsonReply(int status, const QJsonObject &body)
{
    return Reply::json(status, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

Reply routeNotFound()
{
    return jsonReply(404, QJsonObject{{QStringLiteral("message"), QStringLiteral("route not found")}});
}

Reply success(const QJsonValue &data)
{
    return jsonReply(200, QJsonObject{{QStringLiteral("code"), 0},
                                      {QStringLiteral("message"), QStringLiteral("ok")},
                                      {QStringLiteral("data"), data}});
}

// The offline code reaches the client: an expired sign-in as 401, a
// retryable failure as 503, anything else as a business failure.
Reply failure(const CommerceError &error)
{
    // Expiry is tested first, so an error that is both expired and retryable goes out as 401. In
    // the 401 and 503 replies error.code is replaced by a fixed code and just the message
    // survives; the business failure keeps both.
    if (error.authenticationExpired)
        return jsonReply(401, QJsonObject{{QStringLiteral("code"), QStringLiteral("TOKEN_EXPIRED")},
                                          {QStringLiteral("message"), error.message}});
    if (error.retryable)
        return jsonReply(503, QJsonObject{{QStringLiteral("code"), 503}, {QStringLiteral("message"), error.message}});
    return jsonReply(200, QJsonObject{{QStringLiteral("code"), error.code},
                                      {QStringLiteral("message"), error.message},
                                      {QStringLiteral("success"), false}});
}

// A callback of the offline backend that answers the request with its result.
template <typename T, typename Writer>
CommerceCallback<T> answering(const Responder &responder, Writer writer)
{
    // Responder and writer are captured by value because the backend may call back after the
    // serving function has returned. The writer runs on success alone, so it never sees the value
    // of a failed result.
    return [responder, writer](CommerceResult<T> result) {
        responder.answer(result.ok ? success(QJsonValue(writer(result.value))) : failure(result.error));
    };
}

// Lets yes/no results go through answering<bool>, which needs a writer for every type.
QJsonValue asIs(bool value)
{
    return value;
}

QString randomHexKey()
{
    // 32 bytes are filled as 8 words of 4 bytes and become 64 hex digits. The byte count must stay
    // a multiple of 4, or the tail would be left uninitialized.
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return QString::fromLatin1(bytes.toHex());
}

// The scheme is matched without regard to case: "bearer abc" gives "abc". A missing header,
// another scheme or a bare "Bearer" gives an empty token, which is passed on to the backend rather
// than refused here.
QString bearerToken(const Request &request)
{
    const QByteArray header = request.header("Authorization").trimmed();
    if (header.size() > 7 && header.left(7).compare("Bearer ", Qt::CaseInsensitive) == 0)
        return QString::fromUtf8(header.mid(7)).trimmed();
    return {};
}

} // namespace

// Everything behind the public class. Once started, the backend and the serve functions run on
// `thread`, while the public methods are called from other threads, so what both sides touch after
// the start goes through scriptMutex or a queued call.
struct CommerceStandin::State
{
    explicit State(Options o)
        : options(std::move(o)),
          server(std::make_unique<LoopbackHttpsServer>(
              LoopbackHttpsServer::Options{LoopbackHttpsServer::Transport::Tls, kPathPrefix, options.port})),
          backend(new FakeCommerceBackend(options.backend))
    {
        // Chosen at construction, so appKey() can be handed to a client before start().
        if (options.appKey.isEmpty())
            options.appKey = randomHexKey();
    }

    // On the backend's thread: one request, answered through the responder.
    void serve(const Request &request, const Responder &responder);
    bool serveAccount(const QString &path, const QByteArray &method, const QJsonObject &body, const QUrlQuery &query,
                      const QString &token, const Responder &responder);
    bool serveCommerce(const QString &path, const QByteArray &method, const QJsonObject &body,
                       const QUrlQuery &query, const QString &token, const Responder &responder);

    // A scripted reply for the path, or the held answer of a booked
    // settlement; true when the request is dealt with.
    bool serveScripted(const QString &path, const Request &request, const Responder &responder);

    // Must stay declared before server and backend: members are initialized in declaration order,
    // and both of those read options.
    Options options;
    std::unique_ptr<LoopbackHttpsServer> server;
    // Guards pathScripts, held, settlementsToHold, heldObserver and options.updateManifest. It is
    // not recursive, so it has to be released before running code that may lock it again.
    mutable QMutex scriptMutex;
    QHash<QString, QList<Reply>> pathScripts;
    // Requests still waiting for an answer, in the order they were held; releaseHeld() empties the
    // list.
    QList<QPair<Responder, Reply>> held;
    int settlementsToHold = 0;
    std::function<void(const QString &)> heldObserver;
    QThread thread;
    FakeCommerceBackend *backend; // moves to `thread` on start
};

// The order of the checks decides who sees a request. A wrong app key or a malformed body is
// answered before any script is used up, and so is a short invoice path while those routes are
// off. Scripts come next and therefore override the update manifest and the backend's routes.
void CommerceStandin::State::serve(const Request &request, const Responder &responder)
{
    if (request.header("X-App-Key") != options.appKey.toUtf8()) {
        responder.answer(jsonReply(403, QJsonObject{{QStringLiteral("code"), QStringLiteral("APP_KEY_INVALID")},
                                                    {QStringLiteral("message"), QStringLiteral("App Key 无效")}}));
        return;
    }
    // With the prefix cut, "/relayhub/proxy/pay/getPayResult?orderId=7" becomes the path
    // "/pay/getPayResult" and a query holding orderId=7.
    const QUrl url(QString::fromUtf8(request.path.mid(kPathPrefix.size())));
    const QString path = url.path(QUrl::FullyDecoded);
    const QUrlQuery query(url);
    QJsonObject body;
    // A blank body counts as an empty object, which lets GET requests through. Broken JSON and a
    // top-level array both get the 400.
    if (!request.body.trimmed().isEmpty()) {
        const QJsonDocument document = QJsonDocument::fromJson(request.body);
        if (!document.isObject()) {
            responder.answer(jsonReply(400, QJsonObject{{QStringLiteral("code"), QStringLiteral("BAD_REQUEST")},
                                                        {QStringLiteral("message"), QStringLiteral("请求体不是 JSON 对象")}}));
            return;
        }
        body = document.object();
    }
    if (path.startsWith(kShortInvoicePrefix) && !options.shortInvoiceRoutes) {
        responder.answer(routeNotFound());
        return;
    }
    if (serveScripted(path, request, responder))
        return;
    // Answered without the backend or a bearer token, so failures and delays scripted on the
    // backend do not affect it.
    if (request.method == "GET" && path == QLatin1String("/app-update/latest")) {
        // setUpdateManifest() may replace the manifest from another thread, so it is copied under
        // the lock and the reply is sent after unlocking.
        QMutexLocker lock(&scriptMutex);
        const QJsonValue manifest = options.updateManifest.isNull() ? QJsonValue(defaultUpdateManifest())
                                                                    : options.updateManifest;
        lock.unlock();
        responder.answer(jsonReply(200, QJsonObject{{QStringLiteral("code"), 200},
                                                    {QStringLiteral("message"), QStringLiteral("ok")},
                                                    {QStringLiteral("data"), manifest}}));
        return;
    }
    const QString token = bearerToken(request);
    // True means the route was recognized, not that the answer has been sent: the backend may
    // still deliver it later. The second table is tried when the first returns false, and 404
    // follows when both do.
    if (serveAccount(path, request.method, body, query, token, responder)
        || serveCommerce(path, request.method, body, query, token, responder))
        return;
    responder.answer(routeNotFound());
}

bool CommerceStandin::State::serveScripted(const QString &path, const Request &request, const Responder &responder)
{
    QMutexLocker lock(&scriptMutex);
    QList<Reply> &scripts = pathScripts[path];
    if (!scripts.isEmpty()) {
        // Each scripted reply is used once, first in, first out; when the list is empty, requests
        // for the path go on to the normal routes.
        const Reply reply = scripts.takeFirst();
        if (!reply.holdUntilReleased) {
            responder.answer(reply);
            return true;
        }
        held.append({responder, reply});
        // The observer is copied and called after unlocking, so it may itself call releaseHeld()
        // or enqueueFor(), which take the same mutex.
        const auto observer = heldObserver;
        lock.unlock();
        if (observer)
            observer(path);
        return true;
    }
    // Reached when the path has no script left, so a scripted settlement does not use up the hold
    // count.
    if (settlementsToHold <= 0 || path != QLatin1String("/translation-billing/consume") || request.method != "POST")
        return false;
    // Counts down per settlement: after holdSettlementAnswers(2) the third one takes the normal
    // route in serveCommerce.
    --settlementsToHold;
    const auto observer = heldObserver;
    lock.unlock();
    // Booked now; the answer is kept back until released.
    const UsageDescriptor usage = Wire::usage(QJsonDocument::fromJson(request.body).object());
    State *state = this;
    backend->settleBilling(bearerToken(request), usage, usage.operationId,
                           [state, responder](CommerceResult<BillingSettlement> result) {
                               // A failed settlement is held just like a booked one. The mutex has
                               // to be free by the time this callback runs, which is why it is
                               // unlocked before settleBilling is called.
                               const Reply reply = result.ok ? success(QJsonValue(Wire::settlement(result.value)))
                                                             : failure(result.error);
                               QMutexLocker relock(&state->scriptMutex);
                               state->held.append({responder, reply});
                           });
    if (observer)
        observer(path);
    return true;
}

// Matches method and path together, so a known path with the wrong method falls through to the
// 404.
bool CommerceStandin::State::serveAccount(const QString &path, const QByteArray &method, const QJsonObject &body,
                                          const QUrlQuery &query, const QString &token, const Responder &responder)
{
    // A missing field and one that is not a string both read as empty: {"mobile":138} gives "",
    // and the backend decides what to do with it.
    const auto text = [&body](const char *key) { return body.value(QString::fromLatin1(key)).toString(); };
    const bool get = method == "GET";
    const bool post = method == "POST";
    const auto sessionReply = answering<AccountSession>(responder, Wire::session);

    if (post && path == QLatin1String("/auth/login")) {
        // The fields are filled by position; those the login mode has no use for stay empty.
        AuthRequest auth{AuthMode::PasswordLogin, text("username"), {}, text("password"), {}, {}};
        backend->authenticate(auth, sessionReply);
    } else if (post && path == QLatin1String("/auth/sms/login")) {
        AuthRequest auth{AuthMode::SmsLogin, {}, text("mobile"), {}, {}, text("code")};
        backend->authenticate(auth, sessionReply);
    } else if (post && path == QLatin1String("/auth/register")) {
        AuthRequest auth{AuthMode::Register, text("username"), {}, text("password"), text("nickname"), {}};
        backend->authenticate(auth, sessionReply);
    } else if (post && path == QLatin1String("/auth/change-password")) {
        backend->changePassword(token, text("newPassword"), answering<bool>(responder, asIs));
    } else if (post && path == QLatin1String("/auth/sms/send-code")) {
        backend->requestAuthenticationSms(text("mobile"), AuthMode::SmsLogin, answering<bool>(responder, asIs));
    } else if (get && path == QLatin1String("/auth/wechat-open-login-url")) {
        backend->requestWechatLoginUrl(answering<QJsonObject>(responder, [](const QJsonObject &o) { return o; }));
    } else if (get && path == QLatin1String("/auth/oauth/session")) {
        backend->requestWechatSession(query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded), sessionReply);
    } else if (get && path == QLatin1String("/translation-billing/profile")) {
        backend->fetchProfile(token, answering<AccountProfile>(responder, Wire::profile));
    } else if (get && path == QLatin1String("/app-messages/latest")) {
        // The backend is still asked, so its failures reach the client, but on success its list is
        // replaced by the configured value. Anything other than an array or object is served as an
        // empty array.
        const QJsonValue messages = options.startupMessages;
        backend->fetchStartupMessages(
            token, answering<QList<AppStartupMessage>>(responder, [messages](const QList<AppStartupMessage> &) {
                return messages.isArray() || messages.isObject() ? messages : QJsonValue(QJsonArray());
            }));
    } else if (method == "PATCH" && path == QLatin1String("/user/update-field")) {
        // The route is recognized, so the refusal is a business failure with status 200; returning
        // false here would turn it into a 404.
        if (text("field") != QLatin1String("nickname")) {
            responder.answer(failure(CommerceError{QStringLiteral("FIELD_NOT_SUPPORTED"),
                                                   QStringLiteral("不支持修改该字段"), false, false}));
            return true;
        }
        backend->updateNickname(token, text("value"), answering<AccountFieldUpdate>(responder, Wire::fieldUpdate));
    } else if (post && path == QLatin1String("/user/phone/send-code")) {
        backend->requestPhoneBindSms(token, text("mobile"), answering<bool>(responder, asIs));
    } else if (post && path == QLatin1String("/user/phone/bind")) {
        backend->bindPhone(token, text("mobile"), text("code"),
                           answering<AccountFieldUpdate>(responder, Wire::fieldUpdate));
    } else if (get && path == QLatin1String("/translation-billing/account-records")) {
        backend->fetchLedger(token, Wire::ledgerQuery(query), answering<LedgerPage>(responder, Wire::ledgerPage));
    } else if (get && path == QLatin1String("/v2/deepseek/key-lease")) {
        const QUrl leaseUrl = options.leaseUrl;
        const QByteArray leaseKey = options.leaseKey;
        backend->acquireDeepSeekCredential(
            token, answering<DeepSeekCredentialLease>(responder, [leaseUrl, leaseKey](DeepSeekCredentialLease lease) {
                // URL and key are replaced independently, so setting one keeps the backend's value
                // for the other. This runs for a granted lease; a refusal goes out unchanged.
                if (leaseUrl.isValid())
                    lease.chatCompletionsUrl = leaseUrl;
                if (!leaseKey.isEmpty())
                    lease.apiKey = leaseKey;
                return Wire::lease(lease);
            }));
    } else {
        return false;
    }
    return true;
}

bool CommerceStandin::State::serveCommerce(const QString &path, const QByteArray &method, const QJsonObject &body,
                                           const QUrlQuery &query, const QString &token, const Responder &responder)
{
    const auto text = [&body](const char *key) { return body.value(QString::fromLatin1(key)).toString(); };
    const bool get = method == "GET";
    const bool post = method == "POST";
    // Stays empty for other paths, so no invoice branch matches them.
    // "/translation-billing/invoice/my-requests/42" leaves "my-requests/42", from which the detail
    // route takes the id "42".
    QString invoicePath;
    if (path.startsWith(kShortInvoicePrefix))
        invoicePath = path.mid(kShortInvoicePrefix.size());
    else if (path.startsWith(kLongInvoicePrefix))
        invoicePath = path.mid(kLongInvoicePrefix.size());

    if (get && path == QLatin1String("/translation-billing/recharge/center")) {
        backend->fetchCommerceCatalog(token, answering<CommerceCatalog>(responder, Wire::catalog));
    } else if (post && path == QLatin1String("/translation-billing/recharge/submit-order")) {
        PurchaseRequest purchase;
        purchase.planId = text("id");
        // Falls back to 1 when payType is missing or not a JSON number: the string "2" also yields
        // 1.
        purchase.payType = body.value(QStringLiteral("payType")).toInt(1);
        backend->createCommerceOrder(token, purchase, answering<CommerceOrder>(responder, Wire::order));
    } else if (post && path == QLatin1String("/translation-billing/recharge/prepay")) {
        backend->createPaymentIntent(token, text("orderId"), body.value(QStringLiteral("payType")).toInt(1),
                                     answering<PaymentIntent>(responder, Wire::paymentIntent));
    } else if (get && path == QLatin1String("/pay/getPayResult")) {
        backend->confirmCommerceOrder(token, query.queryItemValue(QStringLiteral("orderId"), QUrl::FullyDecoded),
                                      answering<CommerceOrder>(responder, Wire::order));
    } else if (get && path == QLatin1String("/translation-billing/recharge/orders")) {
        backend->fetchCommerceOrders(token, answering<QList<CommerceOrder>>(responder, Wire::orders));
    } else if (get && invoicePath == QLatin1String("available-orders")) {
        backend->fetchInvoiceAvailableOrders(
            token, answering<InvoiceAvailableOrders>(responder, Wire::invoiceAvailableOrders));
    } else if (post && invoicePath == QLatin1String("request")) {
        backend->submitInvoiceApplication(token, Wire::invoiceApplication(body),
                                          answering<InvoiceRecord>(responder, Wire::invoiceRecord));
    } else if (get && invoicePath == QLatin1String("my-requests")) {
        backend->fetchInvoiceRecords(token, answering<QList<InvoiceRecord>>(responder, Wire::invoiceRecords));
    } else if (get && invoicePath.startsWith(QLatin1String("my-requests/"))) {
        backend->fetchInvoiceRecordDetail(token, invoicePath.mid(int(qstrlen("my-requests/"))),
                                          answering<InvoiceRecord>(responder, Wire::invoiceRecord));
    } else if (post && path == QLatin1String("/translation-billing/estimate")) {
        backend->estimateBilling(token, Wire::usage(body), answering<BillingEstimate>(responder, Wire::estimate));
    } else if (post && path == QLatin1String("/translation-billing/consume")) {
        // The request id is both the operation and the idempotency key: a
        // repeated id is charged once and answered with the stored record.
        const UsageDescriptor usage = Wire::usage(body);
        backend->settleBilling(token, usage, usage.operationId,
                               answering<BillingSettlement>(responder, Wire::settlement));
    } else {
        return false;
    }
    return true;
}

CommerceStandin::CommerceStandin() : CommerceStandin(Options()) {}

CommerceStandin::CommerceStandin(Options options) : d(std::make_unique<State>(std::move(options))) {}

CommerceStandin::~CommerceStandin()
{
    // The server goes first, so no request reaches a backend being destroyed;
    // answers still queued for the backend's thread go with the backend.
    d->server.reset();
    if (d->thread.isRunning()) {
        QMetaObject::invokeMethod(d->backend, [this] { delete d->backend; }, Qt::BlockingQueuedConnection);
        d->thread.quit();
        d->thread.wait();
    } else {
        // Never started, so the backend has not been moved and can be deleted directly.
        delete d->backend;
    }
}

bool CommerceStandin::start(QString *error)
{
    if (d->thread.isRunning()) {
        if (error)
            *error = QStringLiteral("already started");
        return false;
    }
    d->thread.setObjectName(QStringLiteral("commerce-standin"));
    d->backend->moveToThread(&d->thread);
    d->thread.start();
    State *state = d.get();
    d->server->setResponder([state](const Request &request, const Responder &responder) {
        // Queuing to the backend makes its thread serve requests one after another. Request and
        // responder are copied into the call because it runs after the server's callback has
        // returned.
        QMetaObject::invokeMethod(state->backend, [state, request, responder] { state->serve(request, responder); },
                                  Qt::QueuedConnection);
    });
    return d->server->start(error);
}

QUrl CommerceStandin::baseUrl() const
{
    return d->server->baseUrl();
}

QString CommerceStandin::appKey() const
{
    return d->options.appKey;
}

QString CommerceStandin::caCertificateFile()
{
    return LoopbackHttpsServer::caCertificateFile();
}

QString CommerceStandin::paymentHost()
{
    return FakeCommerceBackend::paymentHost();
}

// Call after start() when the port is 0, since the real port is not known until the server
// listens. The payment hosts are replaced, not extended, leaving the offline host as the sole
// entry.
HttpCommerceBackendOptions CommerceStandin::clientOptions() const
{
    HttpCommerceBackendOptions options = HttpCommerceBackend::applicationOptions(baseUrl().toString(), appKey());
    options.allowedPaymentHosts = {paymentHost()};
    return options;
}

LoopbackHttpsServer &CommerceStandin::server()
{
    return *d->server;
}

// Before start() the action runs directly on the calling thread. Afterwards it is queued and
// waited for, which is what makes capturing it by reference valid. Called on the backend's own
// thread, for example from the held observer, the wait would never end.
void CommerceStandin::withBackend(const std::function<void(FakeCommerceBackend &)> &action)
{
    if (!d->thread.isRunning()) {
        action(*d->backend);
        return;
    }
    QMetaObject::invokeMethod(d->backend, [this, &action] { action(*d->backend); }, Qt::BlockingQueuedConnection);
}

// The path is compared exactly, decoded and without the query, and the method is ignored: a GET
// uses up a reply meant for a POST on the same path.
void CommerceStandin::enqueueFor(const QString &path, const LoopbackHttpsServer::Reply &reply)
{
    QMutexLocker lock(&d->scriptMutex);
    d->pathScripts[path].append(reply);
}

// Sets the count rather than adding to it. Zero stops further holding but leaves settlements
// already held waiting for releaseHeld().
void CommerceStandin::holdSettlementAnswers(int count)
{
    QMutexLocker lock(&d->scriptMutex);
    d->settlementsToHold = count;
}

void CommerceStandin::releaseHeld()
{
    QMutexLocker lock(&d->scriptMutex);
    // The list is taken out under the lock and answered outside it, in the order held. A request
    // held after this point waits for the next release.
    const QList<QPair<Responder, Reply>> held = std::exchange(d->held, {});
    lock.unlock();
    for (const auto &[responder, reply] : held) {
        Reply open = reply;
        // Cleared on a copy, so the responder receives a reply to send now rather than one marked
        // to wait.
        open.holdUntilReleased = false;
        responder.answer(open);
    }
}

// A held settlement is counted once the backend has delivered its result, which can be later than
// the arrival of the request.
int CommerceStandin::heldCount() const
{
    QMutexLocker lock(&d->scriptMutex);
    return int(d->held.size());
}

// Requests copy the observer as they are held, so a replacement applies from the next one on; an
// empty function turns the notice off.
void CommerceStandin::setHeldObserver(std::function<void(const QString &)> observer)
{
    QMutexLocker lock(&d->scriptMutex);
    d->heldObserver = std::move(observer);
}

// Null signals failure without ambiguity, because a parsed document is an array or an object. The
// error pointer may be null, and its text is left untouched on success.
QJsonValue CommerceStandin::readMessagesFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return QJsonValue::Null;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = QStringLiteral("%1 is no JSON: %2").arg(path, parseError.errorString());
        return QJsonValue::Null;
    }
    if (document.isArray())
        return document.array();
    return document.object();
}

QJsonValue CommerceStandin::readUpdateManifestFile(const QString &path, QString *error)
{
    // A read or parse failure comes back as null with the error already set and is passed through;
    // an array, valid for messages, is refused here.
    const QJsonValue value = readMessagesFile(path, error);
    if (value.isArray()) {
        if (error)
            *error = QStringLiteral("%1 is not a JSON object").arg(path);
        return QJsonValue::Null;
    }
    return value;
}

QJsonObject CommerceStandin::defaultUpdateManifest()
{
    const QString version = QString::fromLatin1(AppIdentity::applicationVersion);
    return QJsonObject{{QStringLiteral("version"), version},
                       {QStringLiteral("title"), QString(QStringLiteral("Telvo CAD Translator ") + version)},
                       {QStringLiteral("summary"), QStringLiteral("The version you are running.")}};
}

// Takes effect with the next update request. An empty object is not null, so it is served as it is
// instead of bringing back the default.
void CommerceStandin::setUpdateManifest(const QJsonValue &manifest)
{
    QMutexLocker lock(&d->scriptMutex);
    d->options.updateManifest = manifest;
}
