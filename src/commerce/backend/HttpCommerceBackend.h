#pragma once

#include "commerce/backend/ICommerceBackend.h"

#include <QDateTime>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

namespace TelvoCommerce {

struct HttpCommerceBackendOptions
{
    QUrl baseUrl;           // https; may end in a path prefix
    QString appKey;         // sent with every request
    QString clientApp;
    QString clientAppName;
    QString clientVersion;
    QStringList allowedPaymentHosts;
    int timeoutMs = 15000;               // clamped to 1000..120000
    int maxResponseBytes = 2 * 1024 * 1024; // clamped to 1024..16 MiB
    bool allowInsecureLocalhost = false; // plain http to a loopback host
    bool allowCredentialInstallation = true;
};

// The commerce client over HTTPS with JSON bodies. GUI thread only; nothing
// is locked. Qt's TLS defaults are used as they are; redirects are never
// followed (a redirect would carry the bearer token along). Nothing here
// writes a token, key or body to a log or a message.
class HttpCommerceBackend : public ICommerceBackend
{
    Q_OBJECT

public:
    enum class Method { Get = 0, Post = 1, Patch = 2 };

    HttpCommerceBackend(HttpCommerceBackendOptions options, QObject *parent = nullptr);
    ~HttpCommerceBackend() override;

    // The options of the application: client "telvocad", the application's
    // name and version, 15 s time-out, 2 MiB reply limit, https only.
    static HttpCommerceBackendOptions applicationOptions(const QString &baseUrlText, const QString &appKey);

    // The options as clamped and normalised at construction.
    const HttpCommerceBackendOptions &options() const { return m_options; }
    bool configurationIsValid(QString *error = nullptr) const;
    QUrl endpointUrl(const QString &path) const;
    bool allowsCredentialInstallation() const override;

    // Sends one request; `path` may carry a query. Get sends no body. The
    // callback runs once, later, from the event loop.
    void request(const QString &path, Method method, const QString &accessToken, const QJsonObject &body,
                 CommerceCallback<QJsonValue> callback);
    // The service's clock as the Date header of the reply being handled gave
    // it (read inside a request's callback); invalid when it sent none.
    QDateTime lastReplyDate() const { return m_lastReplyDate; }
    // `request` over the paths in order while the service answers "not found".
    void requestWithNotFoundFallback(const QStringList &paths, Method method, const QString &accessToken,
                                     const QJsonObject &body, CommerceCallback<QJsonValue> callback);

    // Hands a result made before sending to the event loop; dropped when the
    // backend is destroyed first.
    template <typename T>
    void postResult(CommerceCallback<T> callback, CommerceResult<T> result)
    {
        QTimer::singleShot(0, this, [callback = std::move(callback), result = std::move(result)]() mutable {
            callback(std::move(result));
        });
    }

    void authenticate(const AuthRequest &request, CommerceCallback<AccountSession> callback) override;
    void requestAuthenticationSms(const QString &mobile, AuthMode mode, CommerceCallback<bool> callback) override;
    void requestWechatLoginUrl(CommerceCallback<QJsonObject> callback) override;
    void requestWechatSession(const QString &code, CommerceCallback<AccountSession> callback) override;
    void logout(const QString &accessToken, CommerceCallback<bool> callback) override;
    void fetchProfile(const QString &accessToken, CommerceCallback<AccountProfile> callback) override;
    void fetchStartupMessages(const QString &accessToken, CommerceCallback<QList<AppStartupMessage>> callback) override;
    void updateNickname(const QString &accessToken, const QString &nickname,
                        CommerceCallback<AccountFieldUpdate> callback) override;
    void requestPhoneBindSms(const QString &accessToken, const QString &mobile, CommerceCallback<bool> callback) override;
    void bindPhone(const QString &accessToken, const QString &mobile, const QString &code,
                   CommerceCallback<AccountFieldUpdate> callback) override;
    void fetchLedger(const QString &accessToken, const LedgerQuery &query, CommerceCallback<LedgerPage> callback) override;
    void acquireDeepSeekCredential(const QString &accessToken,
                                   CommerceCallback<DeepSeekCredentialLease> callback) override;
    void fetchCommerceCatalog(const QString &accessToken, CommerceCallback<CommerceCatalog> callback) override;
    void createCommerceOrder(const QString &accessToken, const PurchaseRequest &request,
                             CommerceCallback<CommerceOrder> callback) override;
    void createPaymentIntent(const QString &accessToken, const QString &orderId, int payType,
                             CommerceCallback<PaymentIntent> callback) override;
    void confirmCommerceOrder(const QString &accessToken, const QString &orderId,
                              CommerceCallback<CommerceOrder> callback) override;
    void fetchCommerceOrders(const QString &accessToken, CommerceCallback<QList<CommerceOrder>> callback) override;
    void fetchInvoiceAvailableOrders(const QString &accessToken,
                                     CommerceCallback<InvoiceAvailableOrders> callback) override;
    void submitInvoiceApplication(const QString &accessToken, const InvoiceApplication &application,
                                  CommerceCallback<InvoiceRecord> callback) override;
    void fetchInvoiceRecords(const QString &accessToken, CommerceCallback<QList<InvoiceRecord>> callback) override;
    void fetchInvoiceRecordDetail(const QString &accessToken, const QString &requestId,
                                  CommerceCallback<InvoiceRecord> callback) override;
    void estimateBilling(const QString &accessToken, const UsageDescriptor &usage,
                         CommerceCallback<BillingEstimate> callback) override;
    void settleBilling(const QString &accessToken, const UsageDescriptor &usage, const QString &idempotencyKey,
                       CommerceCallback<BillingSettlement> callback) override;

    // The authentication-expired rule over a status, a code and a message.
    static bool isAuthenticationExpired(int httpStatus, const QString &code, const QString &message);

    // Whether a payment URL may reach the payment dialog: "alipay:" URLs, or
    // https without user information on the service's host, an allowed
    // payment host, or a subdomain of either.
    bool paymentUrlAllowed(const QUrl &url) const;

private:
    void handleReply(QNetworkReply *reply, const QByteArray &body, quint64 serial,
                     const CommerceCallback<QJsonValue> &callback);

    HttpCommerceBackendOptions m_options;
    QNetworkAccessManager *m_network = nullptr;
    quint64 m_requestCounter = 0;
    QDateTime m_lastReplyDate;
};

} // namespace TelvoCommerce
