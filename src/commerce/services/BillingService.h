#pragma once

#include "commerce/backend/CommerceRecords.h"
#include "commerce/backend/CommerceResult.h"
#include "commerce/backend/UsageDescriptor.h"
#include "commerce/services/BillingOutboxRepository.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

namespace TelvoCommerce {

class AccountService;
class ICommerceBackend;

// Prices and charges translation usage. Estimates go straight to the
// backend; settlements are first stored in the outbox under one idempotency
// key per operation, then sent, and retried after 5, 30, 120, 600 and then
// every 1800 s until the service confirms or refuses them. One retry timer
// aims at the earliest known retry; a flush sends one row at a time.
//
// GUI thread only; no locks. The account service, backend and repository are
// borrowed and must outlive the service. Several signals come during
// estimateUsage and settleUsage: connect before calling. Only a different
// account scope is an account change. An answer that arrives after one is
// dropped; the change has already put its row back for a retry under the same
// key, which is not sent again before that answer has come. A row is only
// ever sent with the session of the account it belongs to.
class BillingService : public QObject
{
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>;

    // The clock (UTC now by default) dates the retries; tests give one they move.
    BillingService(AccountService *accountService, ICommerceBackend *backend, BillingOutboxRepository *repository,
                   bool settlementEnabled, QObject *parent = nullptr, Clock clock = {});
    ~BillingService() override;

    bool settlementEnabled() const { return m_settlementEnabled; }
    BillingMeterPolicy meteringPolicy() const;
    BillingOutboxSummary outboxSummary() const { return m_summary; }
    // Settlement requests sent by this service whose answers have not come.
    // A process that means to end waits for openSettlementsAnswered first:
    // a row it leaves in flight is sent again by the next process at once,
    // while this request may still be open.
    bool hasOpenSettlements() const { return !m_inFlight.isEmpty(); }
    // Puts the rows of the requests still open back for a retry after their
    // retry delay (not at once: the service may still be answering them) and
    // drops their answers. The destructor does this; a crash leaves the rows
    // to the next process's recovery instead.
    void releaseOpenSettlements();
    // For a process about to end: no further request goes out (a settle is
    // stored and left for the next process); those open are still answered.
    void stopSending();
    // The outbox scope of the signed-in account; empty when signed out or
    // when the service gave no stable user id.
    QString signedInAccountScope() const;

    // Settles usage for the account that ran it. While that account is
    // signed in this is settleUsage. Otherwise the row is stored under that
    // account, settlementReady answers status 3 during the call, and the
    // row goes out with the account's next sign-in; no other session ever
    // sends it. An empty scope stands for the signed-in account.
    void settleUsageFor(const QString &accountScope, const TelvoCommerce::UsageDescriptor &usage);

public Q_SLOTS:
    void estimateUsage(const TelvoCommerce::UsageDescriptor &usage);
    // Settles usage for the signed-in account.
    void settleUsage(const TelvoCommerce::UsageDescriptor &usage);
    void flushOutbox(bool includeDeferred = false);
    void refreshOutboxSummary();

Q_SIGNALS:
    void estimateReady(const TelvoCommerce::UsageDescriptor &usage, const TelvoCommerce::BillingEstimate &estimate);
    void estimateFailed(const TelvoCommerce::UsageDescriptor &usage, const QString &code, const QString &message);
    void settlementReady(const TelvoCommerce::UsageDescriptor &usage,
                         const TelvoCommerce::BillingSettlement &settlement);
    void outboxSummaryChanged(const TelvoCommerce::BillingOutboxSummary &summary);
    void billingMessageChanged(const QString &message, bool error);
    void flushingChanged(bool flushing);
    // The last open settlement request has been answered.
    void openSettlementsAnswered();
    // The outbox file was damaged or deleted and has been made again; the
    // notice says what was kept. Once per recovery, from the event loop.
    void outboxRecovered(const QString &notice);

private:
    bool validateUsage(const UsageDescriptor &usage, bool requireOperationId, CommerceError *error);
    // owner empty: the signed-in account's.
    void settle(const UsageDescriptor &usage, const QString &owner);
    void sendRecord(const BillingOutboxRecord &row, bool fromFlush);
    void processNextFlush();
    void continueFlush(bool fromFlush);
    void finishRequest(const BillingOutboxRecord &row, const CommerceResult<BillingSettlement> &result,
                       bool fromFlush, quint64 generation);
    void scheduleNextDeferredRetry(const QString &scope);
    QDateTime retryAt(int attempt) const;
    void scheduleRetry(const QDateTime &when);
    void followAccountScope();
    void resetForAccountChange();
    void setSummary(const BillingOutboxSummary &summary);
    QDateTime now() const;
    void tellIfAllAnswered();

    static BillingSettlement settlementFromRecord(const BillingOutboxRecord &row);
    static QString idempotencyKey(const UsageDescriptor &usage, const QString &stage);

    AccountService *m_accountService;
    ICommerceBackend *m_backend;
    BillingOutboxRepository *m_repository;
    bool m_settlementEnabled;
    Clock m_clock;
    BillingOutboxSummary m_summary;
    quint64 m_accountGeneration = 0; // raised at each account change
    quint64 m_estimateSerial = 0;
    // The latest estimate whose answer is still out: an account change
    // drops that answer and tells its caller instead.
    std::optional<UsageDescriptor> m_estimateWaiting;
    // A request whose answer has not come; parked: its row was put back at an
    // account change and its answer will be dropped.
    struct OpenRequest
    {
        QString accountScope;
        int attemptCount = 0; // of the row once it was sent
        bool parked = false;
    };
    QHash<QString, OpenRequest> m_inFlight; // by idempotency key
    // The scope of the last account seen; a change of it resets the service.
    QString m_accountScope;
    QList<BillingOutboxRecord> m_flushQueue;
    bool m_flushing = false;
    bool m_stopped = false; // stopSending
    bool m_flushSettled = false; // the running flush confirmed a row
    QTimer *m_retryTimer; // child, single-shot
};

} // namespace TelvoCommerce
