#pragma once

#include "commerce/backend/CommerceRecords.h"
#include "commerce/backend/CommerceResult.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>

#include <functional>

namespace TelvoCommerce {

template <typename T>
using CommerceCallback = std::function<void(CommerceResult<T>)>;

// Everything the system asks of the commerce service. GUI thread only.
//
// Delivery: an operation returns at once and never calls its callback inside
// the call (results found before sending are posted to the event loop); each
// call answers exactly once while the backend lives, from the event loop; a
// callback still pending when the backend is destroyed is dropped. Results
// arrive in the order the replies complete. Callbacks must not be empty.
class ICommerceBackend : public QObject
{
    Q_OBJECT

public:
    explicit ICommerceBackend(QObject *parent = nullptr) : QObject(parent) {}
    ~ICommerceBackend() override = default;

    // Whether leased credentials may reach the translator.
    virtual bool allowsCredentialInstallation() const { return false; }

    virtual void authenticate(const AuthRequest &request, CommerceCallback<AccountSession> callback) = 0;
    virtual void requestAuthenticationSms(const QString &mobile, AuthMode mode, CommerceCallback<bool> callback) = 0;
    virtual void requestWechatLoginUrl(CommerceCallback<QJsonObject> callback) = 0;
    virtual void requestWechatSession(const QString &code, CommerceCallback<AccountSession> callback) = 0;
    virtual void logout(const QString &accessToken, CommerceCallback<bool> callback) = 0;
    virtual void fetchProfile(const QString &accessToken, CommerceCallback<AccountProfile> callback) = 0;
    virtual void fetchStartupMessages(const QString &accessToken,
                                      CommerceCallback<QList<AppStartupMessage>> callback) = 0;
    virtual void updateNickname(const QString &accessToken, const QString &nickname,
                                CommerceCallback<AccountFieldUpdate> callback) = 0;
    virtual void requestPhoneBindSms(const QString &accessToken, const QString &mobile,
                                     CommerceCallback<bool> callback) = 0;
    virtual void bindPhone(const QString &accessToken, const QString &mobile, const QString &code,
                           CommerceCallback<AccountFieldUpdate> callback) = 0;
    virtual void fetchLedger(const QString &accessToken, const LedgerQuery &query,
                             CommerceCallback<LedgerPage> callback) = 0;
    virtual void acquireDeepSeekCredential(const QString &accessToken,
                                           CommerceCallback<DeepSeekCredentialLease> callback) = 0;
    virtual void fetchCommerceCatalog(const QString &accessToken, CommerceCallback<CommerceCatalog> callback) = 0;
    virtual void createCommerceOrder(const QString &accessToken, const PurchaseRequest &request,
                                     CommerceCallback<CommerceOrder> callback) = 0;
    virtual void createPaymentIntent(const QString &accessToken, const QString &orderId, int payType,
                                     CommerceCallback<PaymentIntent> callback) = 0;
    virtual void confirmCommerceOrder(const QString &accessToken, const QString &orderId,
                                      CommerceCallback<CommerceOrder> callback) = 0;
    virtual void fetchCommerceOrders(const QString &accessToken, CommerceCallback<QList<CommerceOrder>> callback) = 0;
    virtual void fetchInvoiceAvailableOrders(const QString &accessToken,
                                             CommerceCallback<InvoiceAvailableOrders> callback) = 0;
    virtual void submitInvoiceApplication(const QString &accessToken, const InvoiceApplication &application,
                                          CommerceCallback<InvoiceRecord> callback) = 0;
    virtual void fetchInvoiceRecords(const QString &accessToken, CommerceCallback<QList<InvoiceRecord>> callback) = 0;
    virtual void fetchInvoiceRecordDetail(const QString &accessToken, const QString &requestId,
                                          CommerceCallback<InvoiceRecord> callback) = 0;
    virtual void estimateBilling(const QString &accessToken, const UsageDescriptor &usage,
                                 CommerceCallback<BillingEstimate> callback) = 0;
    virtual void settleBilling(const QString &accessToken, const UsageDescriptor &usage,
                               const QString &idempotencyKey, CommerceCallback<BillingSettlement> callback) = 0;

Q_SIGNALS:
    // Emitted by the HTTPS backend once per handled reply, before its result
    // is delivered.
    void connectivityObserved(const TelvoCommerce::BackendConnectivityObservation &observation);
};

} // namespace TelvoCommerce
