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
//
// A damaged file (SQLite finds it malformed, it is not a database, or it was
// cut to nothing) is moved aside as "<name>.damaged-<date>-<time>.sqlite",
// the rows that can still be read go into a fresh file, and the operation
// runs again there; a file deleted or replaced under the open connection is
// made again at its path with the rows the connection still reads. Either
// way the recovery observer hears it once. The file's integrity is checked
// only when the open or an operation fails, never at a sound open: the check
// reads the whole file.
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
    // Called once per recovery with a notice for the user, from inside the
    // operation that found the damage: it must not call back into the
    // repository.
    void setRecoveryObserver(std::function<void(const QString &notice)> observer);
    // The row of that key: the existing one when its content matches (whatever
    // its state), else a new PENDING row. Metadata takes no part in the match.
    CommerceResult<BillingOutboxRecord> upsertPending(const QString &accountScope, const UsageDescriptor &usage,
                                                      const QString &idempotencyKey);
    CommerceResult<QList<BillingOutboxRecord>> find(const QString &accountScope, const QString &idempotencyKey);
    // Rows a flush may send, oldest first; without includeDeferred only those
    // due now, which includes a next attempt further ahead than the longest
    // retry delay (stored under a clock that was ahead). Puts back the rows of
    // senders that have ended first.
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
    // A row this repository sent whose answer has not come (in flight, or
    // put back at an account change while its request stayed open), made
    // PENDING_RETRY due at nextAttemptAt by a sender that ends normally.
    // Value: a row changed; a row another sender has taken since is left alone.
    CommerceResult<bool> releaseInFlight(const QString &accountScope, const QString &idempotencyKey,
                                         const CommerceError &error, const QDateTime &nextAttemptAt);
    CommerceResult<BillingOutboxSummary> summary(const QString &accountScope);

    static QVariantMap sanitizedMetadata(const QVariantMap &metadata);
    static QString stateKey(BillingOutboxState state);
    static BillingOutboxState stateFromKey(const QString &text);

    static constexpr int settledRowsKept = 500;
    static constexpr int metadataLimitBytes = 16384;
    static constexpr qint64 longestRetryDelayMs = 1800 * 1000;

private:
    // The operations above on the file as it is; the public ones heal a
    // damaged file and run them once more.
    CommerceResult<BillingOutboxRecord> upsertPendingOnce(const QString &accountScope, const UsageDescriptor &usage,
                                                          const QString &idempotencyKey);
    CommerceResult<QList<BillingOutboxRecord>> findOnce(const QString &accountScope, const QString &idempotencyKey);
    CommerceResult<QList<BillingOutboxRecord>> readyRecordsOnce(const QString &accountScope, bool includeDeferred);
    CommerceResult<QList<BillingOutboxRecord>> recordsOnce(const QString &accountScope);
    CommerceResult<bool> markInFlightOnce(const QString &accountScope, const QString &idempotencyKey);
    CommerceResult<bool> markSettledOnce(const QString &accountScope, const QString &idempotencyKey,
                                         const BillingSettlement &settlement);
    CommerceResult<bool> markFailedOnce(const QString &accountScope, const QString &idempotencyKey,
                                        BillingOutboxState state, const CommerceError &error,
                                        const QDateTime &nextAttemptAt);
    CommerceResult<bool> releaseInFlightOnce(const QString &accountScope, const QString &idempotencyKey,
                                             const CommerceError &error, const QDateTime &nextAttemptAt);
    CommerceResult<BillingOutboxSummary> summaryOnce(const QString &accountScope);
    template <typename T, typename Operation>
    CommerceResult<T> healing(Operation operation);

    // damage: set to the reason when the file turned out damaged.
    CommerceResult<bool> openOnce(QString *damage);
    // Moves a damaged file aside (damaged) or finds a deleted one gone, and
    // opens a fresh one holding the rows still readable.
    CommerceResult<bool> heal(const QString &reason, bool damaged);
    bool fileIsTheOpenOne() const;
    QString moveDamagedFileAside(QString *error) const;
    static bool isDamage(const QSqlError &error);
    static QString quickCheck(const QSqlDatabase &database);
    static QByteArray fileIdentity(const QString &path);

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
    QByteArray m_fileIdentity; // device and inode of the open file
    bool m_healing = false;
    std::function<void(const QString &)> m_recoveryObserver;
};

} // namespace TelvoCommerce

Q_DECLARE_METATYPE(TelvoCommerce::BillingOutboxSummary)
