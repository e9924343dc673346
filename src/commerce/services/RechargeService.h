#pragma once

#include "commerce/backend/CommerceRecords.h"
#include "commerce/backend/CommerceResult.h"
#include "commerce/services/PurchaseSession.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace TelvoCommerce {

class AccountService;
class ICommerceBackend;

// Points recharge of the signed-in account: the catalog, the recharge
// orders, a purchase (order, then payment intent) and the poll that waits
// for the order to be reported paid. Replies of an older account generation
// or of an older request of the same kind change nothing and emit nothing.
// GUI thread only; the backend answers later from the event loop.
class RechargeService : public QObject
{
    Q_OBJECT

public:
    RechargeService(AccountService *accountService, ICommerceBackend *backend, QObject *parent = nullptr);

    CommerceCatalog catalog() const { return m_catalog; }
    QList<CommerceOrder> orders() const { return m_orders; }
    bool purchaseBusy() const { return m_purchaseBusy; }
    // attempts 1..30, interval 0..60000 ms; 10 and 3000 ms unless set.
    void setPaymentConfirmationPolicy(int attempts, int intervalMs);

public Q_SLOTS:
    void refreshAll();
    void refreshCatalog();
    void refreshOrders();
    void purchasePoints(const QString &planId);
    void confirmPayment(const QString &orderId);

Q_SIGNALS:
    void catalogLoadingChanged(bool loading);
    void catalogChanged(const TelvoCommerce::CommerceCatalog &catalog);
    void ordersLoadingChanged(bool loading);
    void ordersChanged(const QList<TelvoCommerce::CommerceOrder> &orders);
    void purchaseBusyChanged(bool busy);
    void purchaseReady(const TelvoCommerce::PurchaseSession &session);
    void purchaseFailed(const QString &message);
    void paymentConfirmingChanged(bool busy);
    void paymentConfirmed(const TelvoCommerce::CommerceOrder &order, const QString &message);
    void paymentConfirmationFailed(const QString &message);
    void commerceMessageChanged(const QString &message, bool error);

private:
    bool ensureAuthenticated(const QString &action);
    void confirmPaymentAttempt(const QString &orderId, quint64 generation, quint64 serial, int attempt);
    void handleFailure(const CommerceError &error, const std::function<void()> &reaction);
    void resetForAccountChange();
    void requestIntent(const CommerceOrder &order, int payType, quint64 serial);
    void finishPurchase(const CommerceOrder &order, CommerceResult<PaymentIntent> result);
    // Wraps onReply so that it runs only while this service lives, the
    // account generation is `generation` and the serial is still `expected`.
    template <typename T, typename OnReply>
    std::function<void(CommerceResult<T>)> currentOnly(quint64 RechargeService::*serial, quint64 expected,
                                                       quint64 generation, OnReply onReply);

    AccountService *m_accountService;
    ICommerceBackend *m_backend;
    CommerceCatalog m_catalog;
    QList<CommerceOrder> m_orders;
    bool m_catalogLoading = false;
    bool m_ordersLoading = false;
    bool m_purchaseBusy = false;
    bool m_paymentConfirming = false;
    quint64 m_accountGeneration = 0;
    quint64 m_catalogSerial = 0;
    quint64 m_ordersSerial = 0;
    quint64 m_purchaseSerial = 0;
    quint64 m_confirmationSerial = 0;
    int m_confirmationAttempts = 10;
    int m_confirmationIntervalMs = 3000;
};

// Whether the payment information of an intent may be shown: a form must
// post to https, a bare payment URL must be https or alipay.
bool paymentIntentIsSecure(const PaymentIntent &intent);

} // namespace TelvoCommerce
