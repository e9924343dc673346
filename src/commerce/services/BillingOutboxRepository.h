#pragma once

#include "commerce/backend/CommerceRecords.h"
#include "commerce/backend/CommerceResult.h"
#include "commerce/backend/UsageDescriptor.h"

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QSqlDatabase>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>

class QSqlError;
class QSqlQuery;

namespace TelvoCommerce {

class BillingOutboxOwner;

// Stored as its upper-case key (BillingOutboxRepository::stateKey).
enum class BillingOutboxState : int {
    Pending = 0,
    InFlight = 1,
    PendingRetry = 2,
    NeedsAuthentication = 3,
    Settled = 4,
    PermanentlyFailed = 5,
};

// One outbox row as the rest of the system sees it.
struct BillingOutboxRecord
{
    QString localId;
    QString accountScope;
    QString idempotencyKey;
    UsageDescriptor usage{QString(), BillingScene::Custom, QString(), 0, {}};
    BillingOutboxState state = BillingOutboxState::Pending;
    int attemptCount = 0;
    QDateTime nextAttemptAt; // invalid: due now
    QDateTime createdAt;
    QDateTime updatedAt;
    QDateTime settledAt;
    QString serverRecordId;
    qint64 chargedPower = 0;
    qint64 remainingBalance = 0; // meaningful only with hasRemainingBalance
    bool hasRemainingBalance = false;
    QString lastErrorCode;
    QString lastErrorMessage;

    bool operator==(const BillingOutboxRecord &) const = default;
};

// The rows of one account scope, for the account page.
struct BillingOutboxSummary
{
    int pending = 0; // PENDING, PENDING_RETRY and NEEDS_AUTHENTICATION
    int inFlight = 0;
    int settled = 0;
    int permanentlyFailed = 0;
    QString lastErrorMessage; // of the most recently updated row that has one

    bool operator==(const BillingOutboxSummary &) const = default;
};

// The local SQLite table every settlement is written to before it is sent, so
// that no charge is lost on a crash, a network failure or an expired sign-in,
// and none is made twice (a row keeps one idempotency key for all attempts).
//
// Not a QObject; GUI thread only, no locks. The database opens lazily at the
// first operation. Other processes on the same file share it through SQLite
// (WAL, synchronous FULL, 5 s busy time-out): a row moved to IN_FLIGHT is
// claimed by this repository (BillingOutboxOwner_p.h), so no other sends it.
// Rows left IN_FLIGHT by an ended process are put back for a retry at the
// open and before each readyRecords; those of a live sender never are. Every
// failure is neither retryable nor authentication-expired.
class BillingOutboxRepository
{
public:
    using Clock = std::function<QDateTime()>;

    // Opens nothing. The clock (UTC now by default) stamps every row; tests
    // give one that moves so that times differ.
    explicit BillingOutboxRepository(QString databasePath, Clock clock = {});
    ~BillingOutboxRepository();

    BillingOutboxRepository(const BillingOutboxRepository &) = delete;
    BillingOutboxRepository &operator=(const BillingOutboxRepository &) = delete;

    QString databasePath() const;

    CommerceResult<bool> ensureOpen();
    // The row of that key: the existing one when its content matches (whatever
    // its state), else a new PENDING row. Metadata takes no part in the match.
    CommerceResult<BillingOutboxRecord> upsertPending(const QString &accountScope, const UsageDescriptor &usage,
                                                      const QString &idempotencyKey);
    CommerceResult<QList<BillingOutboxRecord>> find(const QString &accountScope, const QString &idempotencyKey);
    // Rows a flush may send, oldest first; without includeDeferred only those
    // due now. Puts back the rows of senders that have ended first.
    CommerceResult<QList<BillingOutboxRecord>> readyRecords(const QString &accountScope, bool includeDeferred);
    // Every row of the scope, oldest first, for display.
    CommerceResult<QList<BillingOutboxRecord>> records(const QString &accountScope);
    // Value: a sendable row moved to IN_FLIGHT and claimed by this repository.
    CommerceResult<bool> markInFlight(const QString &accountScope, const QString &idempotencyKey);
    // Value: the row is now SETTLED. Keeps the 500 most recently settled rows of the scope.
    CommerceResult<bool> markSettled(const QString &accountScope, const QString &idempotencyKey,
                                     const BillingSettlement &settlement);
    // state: PENDING_RETRY, NEEDS_AUTHENTICATION or PERMANENTLY_FAILED. Value: a row changed.
    CommerceResult<bool> markFailed(const QString &accountScope, const QString &idempotencyKey,
                                    BillingOutboxState state, const CommerceError &error,
                                    const QDateTime &nextAttemptAt);
    CommerceResult<BillingOutboxSummary> summary(const QString &accountScope);

    static QVariantMap sanitizedMetadata(const QVariantMap &metadata);
    static QString stateKey(BillingOutboxState state);
    static BillingOutboxState stateFromKey(const QString &text);

    static constexpr int settledRowsKept = 500;
    static constexpr int metadataLimitBytes = 16384;

private:
    CommerceResult<QList<BillingOutboxRecord>> select(const QString &where, const QVariantList &values,
                                                      const QString &orderBy);
    static BillingOutboxRecord readRecord(const QSqlQuery &query);
    qint64 nowMs() const;
    QString ownerId() const;
    QSqlError recoverRowsOfGoneOwners();

    QString m_databasePath;
    QString m_connectionName;
    Clock m_clock;
    QSqlDatabase m_database;
    bool m_opened = false;
    std::unique_ptr<BillingOutboxOwner> m_owner; // none in memory
};

} // namespace TelvoCommerce

Q_DECLARE_METATYPE(TelvoCommerce::BillingOutboxSummary)
