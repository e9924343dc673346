/*
 * Loads the recharge plans and orders, creates an order with its payment intent, and polls the
 * backend until a payment is confirmed or given up. Each request carries the account generation
 * and a serial of its kind, and currentOnly drops replies for which either has moved on. A
 * purchase runs from purchasePoints through requestIntent to finishPurchase under a single serial;
 * confirmPayment starts a separate poll by order id. An account change raises all the serials and
 * empties the cached lists. Slots may destroy the service while a signal is being sent, hence the
 * QPointer checks between steps.
 */
#include "commerce/services/RechargeService.h"

#include "commerce/backend/ICommerceBackend.h"
#include "commerce/services/AccountService.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace TelvoCommerce {

namespace {

bool hasScheme(const QUrl &url, std::initializer_list<QLatin1String> schemes)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    return std::any_of(schemes.begin(), schemes.end(), [&scheme](QLatin1String s) { return scheme == s; });
}

} // namespace

// A non-empty payment form decides alone: if its action is plain http the intent is refused, even
// when paymentUrl is https. The alipay scheme is accepted only for a payment URL, not for a form
// action.
bool paymentIntentIsSecure(const PaymentIntent &intent)
{
    if (!intent.paymentForm.isEmpty())
        return hasScheme(intent.paymentFormAction, {QLatin1String("https")});
    return hasScheme(intent.paymentUrl, {QLatin1String("https"), QLatin1String("alipay")});
}

RechargeService::RechargeService(AccountService *accountService, ICommerceBackend *backend, QObject *parent)
    : QObject(parent)
    , m_accountService(accountService)
    , m_backend(backend)
{
    connect(accountService, &AccountService::accountScopeChanged, this, [this](quint64 generation) {
        // The generation is stored before the reset, so a request that a slot starts during the
        // reset's signals already carries the new value.
        m_accountGeneration = generation;
        resetForAccountChange();
    });
}

void RechargeService::setPaymentConfirmationPolicy(int attempts, int intervalMs)
{
    // At least one attempt is always made. For example, (0, 90000) becomes 1 attempt with an
    // interval of 60000 ms.
    m_confirmationAttempts = std::clamp(attempts, 1, 30);
    m_confirmationIntervalMs = std::clamp(intervalMs, 0, 60000);
}

template <typename T, typename OnReply>
std::function<void(CommerceResult<T>)> RechargeService::currentOnly(quint64 RechargeService::*serial, quint64 expected,
                                                                    quint64 generation, OnReply onReply)
{
    // The caller raises the serial first and passes the new value as expected; the member pointer
    // lets the reply compare it with the current value. If two order loads take serials 4 and 5,
    // reply 4 is dropped without a signal and only reply 5 ends the loading state. The service
    // pointer is tested first because the other two checks read through it.
    QPointer<RechargeService> self(this);
    return [self, serial, expected, generation, onReply](CommerceResult<T> result) {
        if (!self || self->m_accountGeneration != generation || self.data()->*serial != expected)
            return;
        onReply(self.data(), std::move(result));
    };
}

bool RechargeService::ensureAuthenticated(const QString &action)
{
    if (m_accountService->isAuthenticated())
        return true;
    Q_EMIT commerceMessageChanged(QStringLiteral("请先登录账号后再%1").arg(action), true);
    return false;
}

void RechargeService::handleFailure(const CommerceError &error, const std::function<void()> &reaction)
{
    // The reaction emits signals, and a slot may delete this service, so the pointer is checked
    // again before a member is used.
    QPointer<RechargeService> self(this);
    if (reaction)
        reaction();
    // The profile request lets the account service notice the lost session.
    if (self && error.authenticationExpired)
        m_accountService->refreshProfile();
}

void RechargeService::refreshAll()
{
    // Checked here as well as in both calls below, so a signed-out user gets one message instead
    // of two.
    if (!ensureAuthenticated(QStringLiteral("刷新充值信息")))
        return;
    refreshCatalog();
    refreshOrders();
}

void RechargeService::refreshCatalog()
{
    if (!ensureAuthenticated(QStringLiteral("加载套餐")))
        return;
    const quint64 serial = ++m_catalogSerial;
    // Set before the request goes out, so that even a reply delivered during the call would leave
    // the flag false.
    m_catalogLoading = true;
    Q_EMIT catalogLoadingChanged(true);
    m_backend->fetchCommerceCatalog(
        m_accountService->accessTokenForBackendService(),
        currentOnly<CommerceCatalog>(&RechargeService::m_catalogSerial, serial, m_accountGeneration,
                                     [](RechargeService *self, CommerceResult<CommerceCatalog> result) {
                                         // Loading ends before the result is examined, so success
                                         // and failure both clear it.
                                         self->m_catalogLoading = false;
                                         Q_EMIT self->catalogLoadingChanged(false);
                                         if (!result.ok) {
                                             self->handleFailure(result.error, [self, message = result.error.message] {
                                                 Q_EMIT self->commerceMessageChanged(message, true);
                                             });
                                             return;
                                         }
                                         // Replaced only on success; after a failed refresh the
                                         // earlier catalogue stays and plans can still be looked
                                         // up in it.
                                         self->m_catalog = std::move(result.value);
                                         Q_EMIT self->catalogChanged(self->m_catalog);
                                         Q_EMIT self->commerceMessageChanged(QStringLiteral("套餐已同步"), false);
                                     }));
}

void RechargeService::refreshOrders()
{
    if (!ensureAuthenticated(QStringLiteral("加载充值订单")))
        return;
    const quint64 serial = ++m_ordersSerial;
    m_ordersLoading = true;
    Q_EMIT ordersLoadingChanged(true);
    m_backend->fetchCommerceOrders(
        m_accountService->accessTokenForBackendService(),
        currentOnly<QList<CommerceOrder>>(&RechargeService::m_ordersSerial, serial, m_accountGeneration,
                                          [](RechargeService *self, CommerceResult<QList<CommerceOrder>> result) {
                                              self->m_ordersLoading = false;
                                              Q_EMIT self->ordersLoadingChanged(false);
                                              // As with the catalogue, a failure leaves the
                                              // earlier order list in place.
                                              if (!result.ok) {
                                                  self->handleFailure(result.error,
                                                                      [self, message = result.error.message] {
                                                                          Q_EMIT self->commerceMessageChanged(message,
                                                                                                              true);
                                                                      });
                                                  return;
                                              }
                                              self->m_orders = std::move(result.value);
                                              Q_EMIT self->ordersChanged(self->m_orders);
                                          }));
}

void RechargeService::purchasePoints(const QString &planId)
{
    const QString id = planId.trimmed();
    // Only the loaded catalogue is searched, so before the first successful refreshCatalog every
    // id ends in purchaseFailed.
    const auto plan = std::find_if(m_catalog.plans.cbegin(), m_catalog.plans.cend(),
                                   [&id](const CommercePlan &p) { return p.id == id; });
    // The plan is looked up before the sign-in: an unknown plan is the
    // clearer message.
    if (plan == m_catalog.plans.cend()) {
        Q_EMIT purchaseFailed(QStringLiteral("充值套餐不存在，请刷新后重试"));
        return;
    }
    if (!plan->canPurchase) {
        Q_EMIT purchaseFailed(plan->restrictionMessage.isEmpty() ? QStringLiteral("当前用户不可购买该套餐")
                                                                 : plan->restrictionMessage);
        return;
    }
    if (!ensureAuthenticated(QStringLiteral("创建充值订单")))
        return;
    // One purchase at a time: the flag stays set across both the order request and the payment
    // intent request.
    if (m_purchaseBusy) {
        Q_EMIT commerceMessageChanged(QStringLiteral("支付信息正在生成，请勿重复点击"), true);
        return;
    }
    // Copied because plan points into m_catalog, which a refresh or an account change can replace
    // before the reply arrives.
    const CommercePlan chosen = *plan;
    m_purchaseBusy = true;
    Q_EMIT purchaseBusyChanged(true);
    Q_EMIT commerceMessageChanged(QStringLiteral("创建订单中..."), false);

    const quint64 serial = ++m_purchaseSerial;
    PurchaseRequest request;
    request.kind = ProductKind::PointsRecharge;
    request.planId = id;
    request.payType = chosen.payType;
    m_backend->createCommerceOrder(
        m_accountService->accessTokenForBackendService(), request,
        currentOnly<CommerceOrder>(
            &RechargeService::m_purchaseSerial, serial, m_accountGeneration,
            [id, chosen, payType = request.payType, serial](RechargeService *self, CommerceResult<CommerceOrder> result) {
                if (!result.ok) {
                    // The busy flag falls before purchaseFailed is sent, so a slot may start a new
                    // purchase straight away.
                    self->m_purchaseBusy = false;
                    Q_EMIT self->purchaseBusyChanged(false);
                    self->handleFailure(result.error, [self, message = result.error.message] {
                        Q_EMIT self->purchaseFailed(message);
                    });
                    return;
                }
                CommerceOrder order = std::move(result.value);
                order.kind = ProductKind::PointsRecharge;
                // Gaps in the backend's order are filled from the chosen plan. An order returned
                // with amount 0 for a plan of 990 cents continues with 990, while a positive
                // amount from the backend is kept.
                if (order.planId.isEmpty())
                    order.planId = id;
                // The generic name counts as missing too, so the order shows the name of the plan.
                if (order.displayName.isEmpty() || order.displayName == QStringLiteral("点数充值"))
                    order.displayName = chosen.name;
                if (order.amountCents <= 0)
                    order.amountCents = chosen.amountCents;
                // The same serial is passed on, which ties both replies to one purchase;
                // m_purchaseBusy stays true until finishPurchase.
                self->requestIntent(order, payType, serial);
            }));
}

void RechargeService::requestIntent(const CommerceOrder &order, int payType, quint64 serial)
{
    // While the purchase is busy no newer purchase starts, so only an
    // account change makes this reply stale.
    m_backend->createPaymentIntent(
        m_accountService->accessTokenForBackendService(), order.id, payType,
        currentOnly<PaymentIntent>(&RechargeService::m_purchaseSerial, serial, m_accountGeneration,
                                   [order](RechargeService *self, CommerceResult<PaymentIntent> result) {
                                       self->finishPurchase(order, std::move(result));
                                   }));
}

void RechargeService::finishPurchase(const CommerceOrder &order, CommerceResult<PaymentIntent> result)
{
    QPointer<RechargeService> self(this);
    // Cleared for every outcome before the result is looked at, so no path below can leave the
    // purchase busy.
    m_purchaseBusy = false;
    Q_EMIT purchaseBusyChanged(false);
    if (!self)
        return;
    if (!result.ok) {
        handleFailure(result.error, [this, message = result.error.message] { Q_EMIT purchaseFailed(message); });
        return;
    }
    PurchaseSession session{order, std::move(result.value)};
    PaymentIntent &intent = session.intent;
    // The intent is completed from the order, which may itself have been completed from the plan,
    // so the plan's amount can reach the payment dialog through both steps.
    if (intent.orderId.isEmpty())
        intent.orderId = order.id;
    if (intent.orderNumber.isEmpty())
        intent.orderNumber = order.orderNumber;
    if (intent.amountCents <= 0)
        intent.amountCents = order.amountCents;
    // Checked before purchaseReady, so a refused intent is not handed on. The order already exists
    // in the backend by then; only its payment is stopped.
    if (!paymentIntentIsSecure(intent)) {
        Q_EMIT purchaseFailed(QStringLiteral("支付信息未通过 HTTPS 安全校验"));
        return;
    }
    Q_EMIT purchaseReady(session);
    if (!self)
        return;
    Q_EMIT commerceMessageChanged(QStringLiteral("订单已创建：%1").arg(order.orderNumber), false);
    if (self)
        refreshOrders();
}

void RechargeService::confirmPayment(const QString &orderId)
{
    if (!ensureAuthenticated(QStringLiteral("确认支付")))
        return;
    // A second call during a running poll is ignored without a signal, even for a different order
    // id.
    if (m_paymentConfirming)
        return;
    m_paymentConfirming = true;
    Q_EMIT paymentConfirmingChanged(true);
    const quint64 serial = ++m_confirmationSerial;
    // The generation and serial are fixed here and passed to every attempt, which binds the whole
    // poll to the account it started under.
    confirmPaymentAttempt(orderId.trimmed(), m_accountGeneration, serial, 1);
}

void RechargeService::confirmPaymentAttempt(const QString &orderId, quint64 generation, quint64 serial, int attempt)
{
    m_backend->confirmCommerceOrder(
        m_accountService->accessTokenForBackendService(), orderId,
        currentOnly<CommerceOrder>(
            &RechargeService::m_confirmationSerial, serial, generation,
            [orderId, generation, serial, attempt](RechargeService *self, CommerceResult<CommerceOrder> result) {
                // Attempts count from 1: with a limit of 3, replies 1 and 2 may lead to another
                // try and reply 3 ends the poll. The limit is read on each reply, so a changed
                // policy also applies to a running poll.
                const bool attemptsLeft = attempt < self->m_confirmationAttempts;
                // Used by each branch that stops polling, before its result signal, so listeners
                // already see the confirmation as finished.
                const auto endPoll = [self] {
                    self->m_paymentConfirming = false;
                    Q_EMIT self->paymentConfirmingChanged(false);
                };
                QPointer<RechargeService> guard(self);
                const auto nextAttempt = [self, guard, orderId, generation, serial, attempt] {
                    Q_EMIT self->commerceMessageChanged(
                        QStringLiteral("支付结果确认中（%1/%2）").arg(attempt).arg(self->m_confirmationAttempts), false);
                    if (!guard)
                        return;
                    // The service is the timer's context: no attempt after it is gone.
                    QTimer::singleShot(self->m_confirmationIntervalMs, self, [self, orderId, generation, serial, attempt] {
                        // The account may have changed during the wait. currentOnly guards only
                        // replies, so the timer needs its own check before it sends another
                        // request.
                        if (self->m_accountGeneration != generation || self->m_confirmationSerial != serial
                            || !self->m_paymentConfirming)
                            return;
                        self->confirmPaymentAttempt(orderId, generation, serial, attempt + 1);
                    });
                };
                // Only the Paid status ends the poll with success; any other status in a good
                // reply is treated as still pending.
                if (result.ok && result.value.status == CommerceOrderStatus::Paid) {
                    endPoll();
                    if (guard)
                        Q_EMIT self->paymentConfirmed(result.value, QStringLiteral("支付已确认"));
                    if (!guard)
                        return;
                    // The account is reloaded before this service's own lists, and the guard is
                    // checked again in between because the call may run slots.
                    self->m_accountService->refreshAll();
                    if (guard)
                        self->refreshAll();
                } else if (result.ok && attemptsLeft) {
                    nextAttempt();
                } else if (result.ok) {
                    endPoll();
                    if (guard)
                        Q_EMIT self->paymentConfirmationFailed(QStringLiteral("暂未收到支付确认，请稍后重试"));
                    if (guard)
                        self->refreshOrders();
                } else if (result.error.retryable && attemptsLeft) {
                    // Retryable errors use up the same attempts as pending replies, so a mix of
                    // both cannot extend the poll.
                    nextAttempt();
                } else {
                    // Reached for an error that is not retryable, or for a retryable one on the
                    // last attempt.
                    endPoll();
                    if (guard)
                        self->handleFailure(result.error, [self, message = result.error.message] {
                            Q_EMIT self->paymentConfirmationFailed(message);
                        });
                }
            }));
}

void RechargeService::resetForAccountChange()
{
    // Raising the serials makes replies still under way stale and stops a confirmation timer that
    // is waiting for its next attempt.
    ++m_catalogSerial;
    ++m_ordersSerial;
    ++m_purchaseSerial;
    ++m_confirmationSerial;
    m_catalog = CommerceCatalog();
    m_orders.clear();
    // Dropped replies no longer clear their flags, so it is done here. A false signal goes out
    // only for a flag that was set: with just an order load under way, only
    // ordersLoadingChanged(false) is sent.
    const auto settle = [this](bool &flag, void (RechargeService::*changed)(bool)) {
        if (!flag)
            return;
        flag = false;
        Q_EMIT(this->*changed)(false);
    };
    settle(m_catalogLoading, &RechargeService::catalogLoadingChanged);
    settle(m_ordersLoading, &RechargeService::ordersLoadingChanged);
    settle(m_purchaseBusy, &RechargeService::purchaseBusyChanged);
    settle(m_paymentConfirming, &RechargeService::paymentConfirmingChanged);
    // Sent even if the lists were already empty, so views drop what they showed for the previous
    // account.
    Q_EMIT catalogChanged(m_catalog);
    Q_EMIT ordersChanged(m_orders);
}

} // namespace TelvoCommerce
