#pragma once

#include "commerce/backend/ICommerceBackend.h"

#include <QHash>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace TelvoCommerce {

// The demo sign-in secrets of the offline backend. Test data only: no release
// start path builds the offline backend.
struct FakeCommerceBackendOptions
{
    QString demoPassword = QStringLiteral("kite-harbor77");
    QString smsCode = QStringLiteral("804917");
};

// Answers every commerce operation from memory, with no network: one seeded
// demo account, its ledger, orders, invoices and settlements. Every operation
// applies its change inside the call and delivers its result delayMs later
// from the event loop. Test hooks arm failures and count calls. GUI thread only.
class FakeCommerceBackend : public ICommerceBackend
{
    Q_OBJECT

public:
    struct FakeUser
    {
        QString password;
        AccountProfile profile;
        QList<LedgerRecord> ledger;     // newest first
        QList<CommerceOrder> orders;    // newest first
        QList<InvoiceRecord> invoices;  // newest first
        QHash<QString, BillingSettlement> settlements; // by trimmed idempotency key
    };

    struct ForcedFailure
    {
        QString message;
        bool authenticationExpired = false;
        bool retryable = false;
    };

    explicit FakeCommerceBackend(QObject *parent = nullptr);
    explicit FakeCommerceBackend(const FakeCommerceBackendOptions &options, QObject *parent = nullptr);
    ~FakeCommerceBackend() override;

    void authenticate(const AuthRequest &request, CommerceCallback<AccountSession> callback) override;
    void requestAuthenticationSms(const QString &mobile, AuthMode mode, CommerceCallback<bool> callback) override;
    void requestWechatLoginUrl(CommerceCallback<QJsonObject> callback) override;
    void requestWechatSession(const QString &code, CommerceCallback<AccountSession> callback) override;
    void logout(const QString &accessToken, CommerceCallback<bool> callback) override;
    void fetchProfile(const QString &accessToken, CommerceCallback<AccountProfile> callback) override;
    void fetchStartupMessages(const QString &accessToken,
                              CommerceCallback<QList<AppStartupMessage>> callback) override;
    void updateNickname(const QString &accessToken, const QString &nickname,
                        CommerceCallback<AccountFieldUpdate> callback) override;
    void requestPhoneBindSms(const QString &accessToken, const QString &mobile,
                             CommerceCallback<bool> callback) override;
    void bindPhone(const QString &accessToken, const QString &mobile, const QString &code,
                   CommerceCallback<AccountFieldUpdate> callback) override;
    void fetchLedger(const QString &accessToken, const LedgerQuery &query,
                     CommerceCallback<LedgerPage> callback) override;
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

    // Test hooks.
    void failNext(const QString &operation, const QString &message, bool authenticationExpired, bool retryable);
    bool consumeFailure(const QString &operation, ForcedFailure *failure);
    int callCount(const QString &operation) const;
    void count(const QString &operation);
    void setDelayMs(int delayMs);
    // Results made but not yet delivered: a test waits for none left.
    int pendingReplies() const { return m_pendingReplies; }
    void setBillingMeterPolicy(const BillingMeterPolicy &policy);
    void setPaymentConfirmationPendingAttempts(int attempts);
    // Changes the stored profile (balance, prices, ...) of the account known
    // by `identity` (user name or phone); false when there is none. Clients
    // see the change at their next profile fetch.
    bool editProfile(const QString &identity, const std::function<void(AccountProfile &)> &edit);
    QString fixedSmsCode() const;
    // The demo secrets this backend accepts, for the hint shown to the user.
    const FakeCommerceBackendOptions &options() const { return m_options; }
    // The host of every payment URL this backend makes (under ".invalid").
    static QString paymentHost();

    // The password change that follows an SMS sign-in when a password is
    // reset over HTTP; the interface's reset does both in one call. Session
    // needed; fails "INVALID_PASSWORD" below 8 characters.
    void changePassword(const QString &accessToken, const QString &newPassword, CommerceCallback<bool> callback);

protected:
    // Hands `result` to `callback` delayMs later from the event loop.
    template <typename T>
    void deliver(CommerceCallback<T> callback, CommerceResult<T> result)
    {
        ++m_pendingReplies;
        QTimer::singleShot(m_delayMs, m_delayMs < 2000 ? Qt::PreciseTimer : Qt::CoarseTimer, this,
                           [this, callback = std::move(callback), result = std::move(result)]() mutable {
                               --m_pendingReplies;
                               callback(std::move(result));
                           });
    }

private:
    QString userKeyForIdentity(const QString &identity) const;
    FakeUser *userForToken(const QString &accessToken);
    const FakeUser *userForToken(const QString &accessToken) const;
    FakeUser *userForOrder(const QString &accessToken, const QString &orderId, CommerceOrder **order);
    AccountSession createSession(const QString &userKey);
    static bool isValidMobile(const QString &text);
    // Local midnights around the current date; a time's local date is
    // "today" when it falls in [todayStart, tomorrowStart).
    struct LocalDays
    {
        QDateTime todayStart, tomorrowStart, monthStart, nextMonthStart, weekStart;
        bool isToday(const QDateTime &time) const { return time >= todayStart && time < tomorrowStart; }
        bool isThisMonth(const QDateTime &time) const { return time >= monthStart && time < nextMonthStart; }
    };
    static LocalDays localDays();
    static bool matchesDate(const QDateTime &time, LedgerDateFilter filter, const LocalDays &days);
    static bool matchesSearch(const LedgerRecord &record, const QString &keyword);
    static LedgerPage summarize(const FakeUser &user);

    template <typename T>
    void fail(CommerceCallback<T> &callback, const QString &code, const QString &message)
    {
        deliver(std::move(callback), CommerceResult<T>::failure(code, message, false, false));
    }

    // Counts the call and delivers an armed failure when the operation
    // consults one. retryable: 0 false, 1 true, -1 the armed flag.
    template <typename T>
    bool startCall(const QString &operation, CommerceCallback<T> &callback, const QString &failureCode = {},
                   int retryable = 0, bool armedExpiry = true)
    {
        count(operation);
        ForcedFailure failure;
        if (failureCode.isEmpty() || !consumeFailure(operation, &failure))
            return false;
        deliver(std::move(callback),
                CommerceResult<T>::failure(failureCode, failure.message,
                                           retryable < 0 ? failure.retryable : retryable == 1,
                                           armedExpiry && failure.authenticationExpired));
        return true;
    }

    // The signed-in account of the token, or null after delivering AUTH_EXPIRED.
    template <typename T>
    FakeUser *sessionUser(const QString &accessToken, CommerceCallback<T> &callback)
    {
        FakeUser *user = userForToken(accessToken);
        if (!user)
            deliver(std::move(callback),
                    CommerceResult<T>::failure(QStringLiteral("AUTH_EXPIRED"),
                                               QStringLiteral("登录状态已过期，请重新登录"), false, true));
        return user;
    }

    QList<QString> takenInvoiceKeys(const FakeUser &user) const;
    BillingMeterPolicy defaultMeterPolicy() const;

    FakeCommerceBackendOptions m_options;
    QHash<QString, FakeUser> m_users;
    QStringList m_userOrder; // user keys in insertion order: identity look-ups must not depend on hash seeding
    QHash<QString, QString> m_sessions;
    QHash<QString, QString> m_loginSmsCodes;
    QHash<QString, QString> m_phoneBindSmsCodes;
    QHash<QString, ForcedFailure> m_forcedFailures;
    QHash<QString, int> m_callCounts;
    QList<CommercePlan> m_plans;
    int m_delayMs = 15;
    int m_pendingReplies = 0;
    qint64 m_nextSessionNumber = 1;
    qint64 m_nextOrderNumber = 1;
    qint64 m_nextInvoiceNumber = 1;
    int m_pendingConfirmationAttempts = 0;
};

} // namespace TelvoCommerce
