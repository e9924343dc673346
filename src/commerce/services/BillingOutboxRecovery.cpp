// The outbox's recovery from a damaged, deleted or replaced file, and the
// public operations that run through it. A damaged outbox would refuse every
// settlement for good, so the file is moved aside, the rows still readable go
// into a fresh one and the user is told once.
#include "commerce/services/BillingOutboxRepository.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

#include <sys/stat.h>

namespace TelvoCommerce {

namespace {

const QString kMemoryDatabase = QStringLiteral(":memory:");

// Every column, the sender's mark included, so that a row in flight stays
// with its live sender in the new file.
const char kCopiedColumns[] =
    "local_id, account_scope, idempotency_key, operation_id, scene, custom_scene, units, metadata_json, state, "
    "attempt_count, next_attempt_at_ms, created_at_ms, updated_at_ms, settled_at_ms, server_record_id, "
    "charged_power, remaining_balance, last_error_code, last_error_message, owner_id";
constexpr int kCopiedColumnCount = 20;

// The rows a scan reads before it meets the damage, from either end of the
// table: the pages before and after a damaged stretch both come back.
QList<QVariantList> readableRows(const QSqlDatabase &database)
{
    // Lets SQLite read a file shorter than its header says: cut files keep
    // the rows of their first pages.
    QSqlQuery(database).exec(QStringLiteral("PRAGMA writable_schema=ON"));
    QList<QVariantList> rows;
    QSet<QString> seen;
    for (const char *order : {"ASC", "DESC"}) {
        QSqlQuery query(database);
        query.setForwardOnly(true);
        if (!query.exec(QStringLiteral("SELECT %1 FROM billing_outbox ORDER BY rowid %2")
                            .arg(QString::fromLatin1(kCopiedColumns), QString::fromLatin1(order))))
            continue;
        while (query.next()) {
            QVariantList row;
            for (int column = 0; column < kCopiedColumnCount; ++column)
                row.append(query.value(column));
            const QString id = row.constFirst().toString();
            if (!id.isEmpty() && !seen.contains(id)) {
                seen.insert(id);
                rows.append(row);
            }
        }
    }
    return rows;
}

} // namespace

bool BillingOutboxRepository::isDamage(const QSqlError &error)
{
    // SQLITE_CORRUPT and SQLITE_NOTADB, as the driver reports them.
    const QString code = error.nativeErrorCode();
    return code == QLatin1String("11") || code == QLatin1String("26");
}

QString BillingOutboxRepository::quickCheck(const QSqlDatabase &database)
{
    QSqlQuery check(database);
    if (!check.exec(QStringLiteral("PRAGMA quick_check")))
        return isDamage(check.lastError()) ? check.lastError().text() : QStringLiteral("ok");
    const QString verdict = check.next() ? check.value(0).toString() : QString();
    return verdict.isEmpty() ? QStringLiteral("integrity check gave no answer") : verdict;
}

QByteArray BillingOutboxRepository::fileIdentity(const QString &path)
{
    struct stat info{};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return QByteArray::number(qulonglong(info.st_dev)) + ':' + QByteArray::number(qulonglong(info.st_ino));
}

bool BillingOutboxRepository::fileIsTheOpenOne() const
{
    return !m_fileIdentity.isEmpty() && fileIdentity(m_databasePath) == m_fileIdentity;
}

void BillingOutboxRepository::setRecoveryObserver(std::function<void(const QString &)> observer)
{
    m_recoveryObserver = std::move(observer);
}

CommerceResult<bool> BillingOutboxRepository::ensureOpen()
{
    const bool inMemory = m_databasePath == kMemoryDatabase;
    if (m_opened && m_database.isOpen()) {
        // A stat per operation: a deleted file takes the writes of the open
        // connection with it, silently.
        if (inMemory || m_healing || fileIsTheOpenOne())
            return CommerceResult<bool>::success(true);
        return heal(QStringLiteral("文件已被删除或替换"), false);
    }
    QString damage;
    const CommerceResult<bool> opened = openOnce(&damage);
    if (opened.ok || damage.isEmpty() || m_healing)
        return opened;
    return heal(damage, true);
}

QString BillingOutboxRepository::moveDamagedFileAside(QString *error) const
{
    const QFileInfo file(m_databasePath);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString suffix = file.suffix().isEmpty() ? QString() : QLatin1Char('.') + file.suffix();
    QString aside;
    for (int n = 1; aside.isEmpty(); ++n) {
        const QString candidate = file.dir().filePath(
            QStringLiteral("%1.damaged-%2%3%4")
                .arg(file.completeBaseName(), stamp, n > 1 ? QStringLiteral("-%1").arg(n) : QString(), suffix));
        if (!QFileInfo::exists(candidate) && !QFileInfo::exists(candidate + QLatin1String("-wal")))
            aside = candidate;
    }
    QFile damaged(m_databasePath);
    if (!damaged.rename(aside)) {
        *error = damaged.errorString();
        return {};
    }
    // The logs belong to the damaged file: the new one must not replay them.
    for (const char *log : {"-wal", "-shm"}) {
        const QString from = m_databasePath + QLatin1String(log);
        if (QFileInfo::exists(from) && !QFile::rename(from, aside + QLatin1String(log)))
            QFile::remove(from);
    }
    return aside;
}

CommerceResult<bool> BillingOutboxRepository::heal(const QString &reason, bool damaged)
{
    m_healing = true;
    const auto done = qScopeGuard([this] { m_healing = false; });
    const QList<QVariantList> rows = m_database.isOpen() ? readableRows(m_database) : QList<QVariantList>();
    m_opened = false;
    m_database.close();

    QString aside;
    QString why = reason;
    const auto moveAside = [&]() -> CommerceResult<bool> {
        QString error;
        aside = moveDamagedFileAside(&error);
        if (aside.isEmpty())
            return CommerceResult<bool>::failure(
                QStringLiteral("BILLING_DATABASE_DAMAGED"),
                QStringLiteral("计费 outbox 已损坏（%1），且无法移开：%2").arg(why, error), false, false);
        return CommerceResult<bool>::success(true);
    };
    // Another process may have healed the file already: its fresh file stays.
    if (damaged && QFileInfo::exists(m_databasePath) && (m_fileIdentity.isEmpty() || fileIsTheOpenOne())) {
        if (const CommerceResult<bool> moved = moveAside(); !moved.ok)
            return moved;
    }
    m_fileIdentity.clear();
    for (int round = 0;; ++round) {
        QString damage;
        const CommerceResult<bool> opened = openOnce(&damage);
        if (opened.ok)
            break;
        if (damage.isEmpty() || round > 0)
            return opened;
        // What now stands at the path (put there in place of the lost file)
        // is damaged as well.
        m_database.close();
        damaged = true;
        why = damage;
        if (const CommerceResult<bool> moved = moveAside(); !moved.ok)
            return moved;
    }

    int kept = 0;
    if (!rows.isEmpty()) {
        QSqlQuery begin(m_database);
        begin.exec(QStringLiteral("BEGIN IMMEDIATE"));
        for (const QVariantList &row : rows) {
            QSqlQuery insert(m_database);
            insert.prepare(QStringLiteral("INSERT OR IGNORE INTO billing_outbox(%1) VALUES(%2)")
                               .arg(QString::fromLatin1(kCopiedColumns),
                                    QStringList(kCopiedColumnCount, QStringLiteral("?")).join(u',')));
            for (const QVariant &value : row)
                insert.addBindValue(value);
            if (insert.exec() && insert.numRowsAffected() > 0)
                ++kept;
        }
        QSqlQuery commit(m_database);
        commit.exec(QStringLiteral("COMMIT"));
    }
    const QString notice =
        damaged ? QStringLiteral("本地计费记录文件已损坏（%1），已移至 %2 并新建，恢复了 %3 条记录")
                      .arg(reason, QDir::toNativeSeparators(aside.isEmpty() ? m_databasePath : aside))
                      .arg(kept)
                : QStringLiteral("本地计费记录文件已被删除或替换，已在原位置重建，保留了 %1 条记录").arg(kept);
    if (m_recoveryObserver)
        m_recoveryObserver(notice);
    return CommerceResult<bool>::success(true);
}

template <typename T, typename Operation>
CommerceResult<T> BillingOutboxRepository::healing(Operation operation)
{
    CommerceResult<T> result = operation();
    if (result.ok || m_healing || m_databasePath == kMemoryDatabase || !m_database.isOpen()
        || !(result.error.code.startsWith(QLatin1String("BILLING_OUTBOX_"))
             || result.error.code.startsWith(QLatin1String("BILLING_DATABASE_"))))
        return result;
    // A statement failed on a file that was open and sound: heal it only when
    // it has turned damaged since, which every later call would meet again.
    const QString verdict = quickCheck(m_database);
    if (verdict == QLatin1String("ok") || !heal(verdict, true).ok)
        return result;
    return operation();
}

CommerceResult<BillingOutboxRecord> BillingOutboxRepository::upsertPending(const QString &accountScope,
                                                                           const UsageDescriptor &usage,
                                                                           const QString &idempotencyKey)
{
    return healing<BillingOutboxRecord>([&] { return upsertPendingOnce(accountScope, usage, idempotencyKey); });
}

CommerceResult<QList<BillingOutboxRecord>> BillingOutboxRepository::find(const QString &accountScope,
                                                                         const QString &idempotencyKey)
{
    return healing<QList<BillingOutboxRecord>>([&] { return findOnce(accountScope, idempotencyKey); });
}

CommerceResult<QList<BillingOutboxRecord>> BillingOutboxRepository::readyRecords(const QString &accountScope,
                                                                                 bool includeDeferred)
{
    return healing<QList<BillingOutboxRecord>>([&] { return readyRecordsOnce(accountScope, includeDeferred); });
}

CommerceResult<QList<BillingOutboxRecord>> BillingOutboxRepository::records(const QString &accountScope)
{
    return healing<QList<BillingOutboxRecord>>([&] { return recordsOnce(accountScope); });
}

CommerceResult<bool> BillingOutboxRepository::markInFlight(const QString &accountScope, const QString &idempotencyKey)
{
    return healing<bool>([&] { return markInFlightOnce(accountScope, idempotencyKey); });
}

CommerceResult<bool> BillingOutboxRepository::markSettled(const QString &accountScope, const QString &idempotencyKey,
                                                          const BillingSettlement &settlement)
{
    return healing<bool>([&] { return markSettledOnce(accountScope, idempotencyKey, settlement); });
}

CommerceResult<bool> BillingOutboxRepository::markFailed(const QString &accountScope, const QString &idempotencyKey,
                                                         BillingOutboxState state, const CommerceError &error,
                                                         const QDateTime &nextAttemptAt)
{
    return healing<bool>([&] { return markFailedOnce(accountScope, idempotencyKey, state, error, nextAttemptAt); });
}

CommerceResult<bool> BillingOutboxRepository::releaseInFlight(const QString &accountScope,
                                                              const QString &idempotencyKey,
                                                              const CommerceError &error,
                                                              const QDateTime &nextAttemptAt)
{
    return healing<bool>([&] { return releaseInFlightOnce(accountScope, idempotencyKey, error, nextAttemptAt); });
}

CommerceResult<BillingOutboxSummary> BillingOutboxRepository::summary(const QString &accountScope)
{
    return healing<BillingOutboxSummary>([&] { return summaryOnce(accountScope); });
}

} // namespace TelvoCommerce
