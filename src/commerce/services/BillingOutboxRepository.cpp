/*
 * Keeps usage charges in an SQLite table, one row per account scope and idempotency key, so that a
 * charge is still there after a restart until its settlement is recorded. A row is inserted as
 * PENDING, claimed as IN_FLIGHT under the repository's owner id, and then becomes SETTLED or
 * PERMANENTLY_FAILED or goes back to a waiting state. openOnce sets up the connection, the schema
 * and the recovery of interrupted rows; the database operations after it start with ensureOpen,
 * directly or through select and find. Recovery tells live senders from ended ones by their owner
 * marks and runs again before ready rows are listed. Metadata is filtered before it is stored.
 */
#include "commerce/services/BillingOutboxRepository.h"
#include "commerce/services/BillingOutboxOwner_p.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <memory>
#include <vector>

namespace TelvoCommerce {

namespace {

// With this path openOnce makes no directory, takes no owner lock, skips the file checks and does
// not ask for WAL.
const QString kMemoryPath = QStringLiteral(":memory:");

// openOnce runs these in order at every open that gets this far, so each must do nothing on a
// database that already has its object. The UNIQUE pair is what stops two processes from storing
// the same charge twice. owner_id is not listed here; addOwnerColumn adds it afterwards, for new
// and old tables alike.
const char *const kSchemaStatements[] = {
    "CREATE TABLE IF NOT EXISTS schema_meta (name TEXT PRIMARY KEY, version INTEGER NOT NULL)",
    "INSERT OR IGNORE INTO schema_meta(name, version) VALUES('billing_outbox', 1)",
    "CREATE TABLE IF NOT EXISTS billing_outbox (local_id TEXT PRIMARY KEY, account_scope TEXT NOT NULL, "
    "idempotency_key TEXT NOT NULL, operation_id TEXT NOT NULL, scene TEXT NOT NULL, "
    "custom_scene TEXT NOT NULL DEFAULT '', units INTEGER NOT NULL CHECK(units > 0), "
    "metadata_json TEXT NOT NULL DEFAULT '{}', state TEXT NOT NULL, attempt_count INTEGER NOT NULL DEFAULT 0, "
    "next_attempt_at_ms INTEGER, created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, "
    "settled_at_ms INTEGER, server_record_id TEXT, charged_power INTEGER, remaining_balance INTEGER, "
    "last_error_code TEXT, last_error_message TEXT, UNIQUE(account_scope, idempotency_key))",
    "CREATE INDEX IF NOT EXISTS billing_outbox_pending_idx ON billing_outbox(account_scope, state, "
    "next_attempt_at_ms)",
    // The summary's latest error, read at every settlement: without it the
    // query reads every row of the scope (up to the 500 settled ones kept).
    "CREATE INDEX IF NOT EXISTS billing_outbox_error_idx ON billing_outbox(account_scope, updated_at_ms) "
    "WHERE last_error_message IS NOT NULL AND last_error_message<>''",
};

// readRecord reads these by position, 0 to 18, so a column put in the middle shifts every index
// after it. owner_id is left out and therefore never reaches a record.
const char kColumns[] =
    "local_id, account_scope, idempotency_key, operation_id, scene, custom_scene, units, metadata_json, state, "
    "attempt_count, next_attempt_at_ms, created_at_ms, updated_at_ms, settled_at_ms, server_record_id, "
    "charged_power, remaining_balance, last_error_code, last_error_message";

// The position of each text is the numeric value of its BillingOutboxState, since stateKey and
// stateFromKey cast between the two. The same texts stand in stored rows and in the SQL below, so
// a changed spelling would no longer match existing rows.
const char *const kStateKeys[] = {"PENDING", "IN_FLIGHT", "PENDING_RETRY", "NEEDS_AUTHENTICATION", "SETTLED",
                                  "PERMANENTLY_FAILED"};

// The keys sanitizedUsageSummary lets through. They need a list of their own because many contain
// "token", which the general filter in sanitizedMetadata refuses.
const char *const kSummaryKeys[] = {
    "policyVersion", "keyAlias", "poolId", "scene", "billableUnits", "firstPassEstimatedTokens",
    "firstPassActualTokens", "retryTokenLimit", "retryEstimatedTokens", "retryActualTokens", "retryRequests",
    "retryUnits", "blockedRetryRequests", "budgetExhausted", "shadowWouldBlock", "detailedTokenUsageAvailable",
    "firstPassInputTokens", "firstPassOutputTokens", "firstPassCacheHitTokens", "firstPassCacheMissTokens",
    "retryInputTokens", "retryOutputTokens", "retryCacheHitTokens", "retryCacheMissTokens",
};

// No argument carries T, so the caller has to name it, as in fail<bool>(...).
template <typename T>
CommerceResult<T> fail(const char *code, const QString &message)
{
    return CommerceResult<T>::failure(QString::fromLatin1(code), message, false, false);
}

// "text：database error".
void rollbackTransaction(const QSqlDatabase &database)
{
    // The result is ignored because the callers already hold the error they will report. They
    // finish their failed statement before they come here.
    QSqlQuery query(database);
    query.exec(QStringLiteral("ROLLBACK"));
}

// Commits the open transaction, or rolls it back and gives the commit's error.
QSqlError commitOrRollback(const QSqlDatabase &database)
{
    // An invalid QSqlError, the default one, means success; callers test it with isValid().
    QSqlQuery commit(database);
    if (commit.exec(QStringLiteral("COMMIT")))
        return {};
    // Copied first, because finish() clears the query's error.
    const QSqlError error = commit.lastError();
    commit.finish();
    // A COMMIT refused because the database is busy leaves the transaction open in SQLite, and the
    // next BEGIN on this connection would then fail.
    rollbackTransaction(database);
    return error;
}

// Who is sending an IN_FLIGHT row; NULL in files of builds before it and in
// rows not in flight. Added in place: the table's other columns stay as they are.
QSqlError addOwnerColumn(const QSqlDatabase &database)
{
    // SQLite has no "ADD COLUMN IF NOT EXISTS", and adding a column twice is an error, so the
    // table's columns are read first.
    QSqlQuery columns(database);
    if (!columns.exec(QStringLiteral("PRAGMA table_info(billing_outbox)")))
        return columns.lastError();
    while (columns.next()) {
        // Column 1 of table_info is the column's name.
        if (columns.value(1).toString() == QLatin1String("owner_id"))
            return {};
    }
    columns.finish();
    QSqlQuery add(database);
    // With no default given, existing rows get NULL, which recoverRowsOfGoneOwners treats as a row
    // without an owner.
    if (!add.exec(QStringLiteral("ALTER TABLE billing_outbox ADD COLUMN owner_id TEXT")))
        return add.lastError();
    return {};
}

QString withDatabaseError(const QString &text, const QSqlError &error)
{
    return text + QStringLiteral("：") + error.text();
}

// Matching ignores case, so "PDF" gives Pdf. Any other text, an empty one included, gives Custom
// instead of an error, so a row with an unknown scene can still be read.
BillingScene sceneFromKey(const QString &text)
{
    const QString key = text.toLower();
    if (key == QLatin1String("cad"))
        return BillingScene::Cad;
    if (key == QLatin1String("document"))
        return BillingScene::Document;
    if (key == QLatin1String("excel"))
        return BillingScene::Excel;
    if (key == QLatin1String("pdf"))
        return BillingScene::Pdf;
    return BillingScene::Custom;
}

// Looks at the stored type, not at whether the value could be converted: 5 passes, the string "5"
// does not and is handled as text by the callers.
bool isPlainNumberOrBool(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return true;
    default:
        return false;
    }
}

// An invalid time becomes a typed null, stored as SQL NULL. For next_attempt_at_ms that means the
// row is due at once.
QVariant nullable(const QDateTime &time)
{
    return time.isValid() ? QVariant(time.toMSecsSinceEpoch()) : QVariant(QMetaType(QMetaType::LongLong));
}

// NULL would convert to 0 and read as 1 January 1970, so readRecord tests the columns that may be
// NULL before it calls this.
QDateTime utcFromMs(const QVariant &value)
{
    return QDateTime::fromMSecsSinceEpoch(value.toLongLong(), Qt::UTC);
}

// All or nothing: one bad field gives an empty map, and the caller then drops the whole group. For
// example id " g1 ", type "folder", displayName "a/b" and plannedFileCount 3 give "g1", "folder",
// "a b" and 3.
QVariantMap sanitizedBillingGroup(const QVariantMap &group)
{
    // Matches runs of slashes, backslashes and control characters, each of which becomes one blank
    // in the display name.
    static const QRegularExpression separators(QStringLiteral("[\\\\/\\x{0}-\\x{1f}\\x{7f}]+"));
    // One to 64 characters, the first a letter or digit. An id is cut to 64 before the match, so
    // its length alone never makes it fail.
    static const QRegularExpression idPattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._:-]{0,63}$"));
    const QString id = group.value(QStringLiteral("id")).toString().trimmed().left(64);
    const QString type = group.value(QStringLiteral("type")).toString().trimmed();
    QString displayName = group.value(QStringLiteral("displayName")).toString().trimmed();
    displayName.replace(separators, QStringLiteral(" "));
    // Runs after the replacement so that the new blanks collapse too. A name of nothing but
    // slashes ends up empty here and is refused below.
    displayName = displayName.simplified().left(160);
    bool isNumber = false;
    int plannedFileCount = group.value(QStringLiteral("plannedFileCount")).toInt(&isNumber);
    // A value that is no number counts as 0, which the range test of 1 to 100000 refuses.
    if (!isNumber)
        plannedFileCount = 0;
    if (type != QLatin1String("folder") || !idPattern.match(id).hasMatch() || displayName.isEmpty()
        || plannedFileCount < 1 || plannedFileCount > 100000)
        return {};
    return {{QStringLiteral("id"), id},
            {QStringLiteral("type"), type},
            {QStringLiteral("displayName"), displayName},
            {QStringLiteral("plannedFileCount"), plannedFileCount}};
}

// Walks the list of allowed keys and not the input, so unknown keys fall away without a test.
// Numbers and booleans pass under any listed key; text passes only under the four text keys, cut
// to 64 characters. A text key that is missing from the input is kept as an empty string.
QVariantMap sanitizedUsageSummary(const QVariantMap &summary)
{
    static const QStringList textKeys = {QStringLiteral("scene"), QStringLiteral("poolId"),
                                         QStringLiteral("keyAlias"), QStringLiteral("policyVersion")};
    QVariantMap kept;
    for (const char *name : kSummaryKeys) {
        const QString key = QString::fromLatin1(name);
        const QVariant value = summary.value(key);
        if (isPlainNumberOrBool(value))
            kept.insert(key, value);
        else if (textKeys.contains(key))
            kept.insert(key, value.toString().left(64));
    }
    return kept;
}

} // namespace

// Opens nothing; openOnce does that later. Qt keeps connection names per process, so the UUID lets
// several repositories, even on the same file, each have a connection of their own.
BillingOutboxRepository::BillingOutboxRepository(QString databasePath, Clock clock)
    : m_databasePath(std::move(databasePath))
    , m_connectionName(QStringLiteral("telvo-billing-outbox-%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces)))
    , m_clock(std::move(clock))
{
}

BillingOutboxRepository::~BillingOutboxRepository()
{
    // Without a valid handle no connection was registered under the name, so there is nothing to
    // remove.
    if (!m_database.isValid())
        return;
    m_database.close();
    // removeDatabase expects that no QSqlDatabase still refers to the connection, so the member
    // gives up its handle first.
    m_database = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

QString BillingOutboxRepository::databasePath() const
{
    return m_databasePath;
}

// markInFlightOnce writes this id into the row; releaseInFlightOnce and the recovery compare
// against it. It must not change while rows claimed under it are in flight.
QString BillingOutboxRepository::ownerId() const
{
    // In memory only this repository sees the rows.
    return m_owner ? m_owner->id() : m_connectionName;
}

// The timestamps written here and the due test in readyRecordsOnce share this source, so a
// supplied clock moves them together.
qint64 BillingOutboxRepository::nowMs() const
{
    return m_clock ? m_clock().toMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch();
}

// A failed call can be repeated: an owner or connection already set up is used again. damage must
// point to a string, which is filled only when the failure comes from a damaged file; other
// failures leave it as it was.
CommerceResult<bool> BillingOutboxRepository::openOnce(QString *damage)
{
    if (m_databasePath.trimmed().isEmpty())
        return fail<bool>("BILLING_DATABASE_PATH_EMPTY", QStringLiteral("计费 outbox 数据库路径为空"));
    const bool inMemory = m_databasePath == kMemoryPath;
    // SQLite creates a missing database file but not the directories above it.
    if (!inMemory && !QDir().mkpath(QFileInfo(m_databasePath).absolutePath()))
        return fail<bool>("BILLING_DATABASE_DIRECTORY", QStringLiteral("无法创建计费 outbox 目录"));
    // Taken before the database is opened, because the recovery below needs this repository's id
    // and its means to test the marks of other owners. m_owner is set only once the lock is held,
    // so a later call tries again after a failure.
    if (!inMemory && !m_owner) {
        auto owner = std::make_unique<BillingOutboxOwner>(m_databasePath);
        if (!owner->isHeld())
            return fail<bool>("BILLING_OUTBOX_OWNER", QStringLiteral("无法锁定计费 outbox 发送者"));
        m_owner = std::move(owner);
    }
    // addDatabase registers the name, so it runs only while there is no valid handle; a repeated
    // call keeps the connection.
    if (!m_database.isValid())
        m_database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    if (!m_database.isOpen()) {
        m_database.setDatabaseName(m_databasePath);
        // Connection options take effect when the database is opened, so they are set before
        // open(). The time is in milliseconds: a statement waits up to 5 seconds for another
        // process's lock.
        m_database.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        // SQLite takes an empty file for a new database; this repository never
        // leaves one, so its rows were cut away.
        const QFileInfo existing(m_databasePath);
        // Has to be measured before open(), which can itself create an empty file. A missing file
        // is a new database; one that exists with 0 bytes is reported as damage.
        const bool cutToNothing = !inMemory && existing.exists() && existing.size() == 0;
        if (!m_database.open()) {
            if (isDamage(m_database.lastError()))
                *damage = m_database.lastError().text();
            return fail<bool>("BILLING_DATABASE_OPEN",
                              withDatabaseError(QStringLiteral("无法打开计费 outbox"), m_database.lastError()));
        }
        if (!inMemory)
            m_fileIdentity = fileIdentity(m_databasePath);
        if (cutToNothing) {
            *damage = QStringLiteral("文件为空");
            return fail<bool>("BILLING_DATABASE_DAMAGED", QStringLiteral("计费 outbox 已损坏：文件为空"));
        }
        // No integrity check here: it reads the whole file at every start.
        // Damage shows as a failed statement below or in a later operation,
        // which checks the file then and heals it.
    }
    // The outcome of the pragmas is not checked: a volume without shared
    // memory keeps the rollback journal and still works.
    QStringList pragmas = {QStringLiteral("PRAGMA foreign_keys = ON")};
    // In WAL mode, synchronous FULL syncs the log at each commit, so a committed charge also
    // survives a power cut.
    if (!inMemory)
        pragmas << QStringLiteral("PRAGMA journal_mode = WAL") << QStringLiteral("PRAGMA synchronous = FULL");
    // These come before BEGIN because SQLite does not change the foreign key, journal or
    // synchronous setting inside a transaction.
    for (const QString &pragma : std::as_const(pragmas)) {
        QSqlQuery query(m_database);
        query.exec(pragma);
    }

    // IMMEDIATE takes the write lock at once and waits the busy time-out for
    // it. A deferred transaction that reads the schema and then writes fails
    // at once with "database is locked" while another process is writing.
    // A failed step of the open, told as damage too when the file is damaged.
    const auto failOpen = [damage](const char *code, const QString &what, const QSqlError &error) {
        if (isDamage(error))
            *damage = error.text();
        return fail<bool>(code, withDatabaseError(what, error));
    };
    {
        // From here to the commit, schema, owner column and recovery form one transaction: another
        // process sees all of it or nothing, and a failed step rolls everything back.
        QSqlQuery begin(m_database);
        if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE")))
            return failOpen("BILLING_DATABASE_TRANSACTION", QStringLiteral("无法初始化计费 outbox"), begin.lastError());
    }
    for (const char *statement : kSchemaStatements) {
        QSqlQuery query(m_database);
        if (!query.exec(QString::fromLatin1(statement))) {
            // Copied before finish(), which clears the query's error.
            const QSqlError error = query.lastError();
            query.finish();
            rollbackTransaction(m_database);
            return failOpen("BILLING_DATABASE_SCHEMA", QStringLiteral("无法创建计费 outbox 表"), error);
        }
    }
    // Has to follow the CREATE TABLE and come before the recovery, whose SQL names owner_id.
    if (const QSqlError error = addOwnerColumn(m_database); error.isValid()) {
        rollbackTransaction(m_database);
        return failOpen("BILLING_DATABASE_SCHEMA", QStringLiteral("无法创建计费 outbox 表"), error);
    }
    if (const QSqlError error = recoverRowsOfGoneOwners(); error.isValid()) {
        rollbackTransaction(m_database);
        return failOpen("BILLING_DATABASE_RECOVERY", QStringLiteral("无法恢复未完成的计费记录"), error);
    }
    if (const QSqlError error = commitOrRollback(m_database); error.isValid())
        return failOpen("BILLING_DATABASE_COMMIT", QStringLiteral("无法提交计费 outbox 初始化"), error);
    // Set only after the commit, so a failure in any step above does not mark the repository as
    // open.
    m_opened = true;
    // The schema's commit has written the file by now, a new one included.
    if (!inMemory && m_fileIdentity.isEmpty())
        m_fileIdentity = fileIdentity(m_databasePath);
    // Comes after the recovery, which asks the owner marks whether a sender has ended.
    if (m_owner)
        m_owner->removeStaleMarks();
    return CommerceResult<bool>::success(true);
}

// Works in two steps: it collects the owners of rows in flight that have ended, then puts all
// their rows back with one UPDATE. An invalid QSqlError means success, also when there was nothing
// to recover. openOnce calls it inside its transaction, readyRecordsOnce without opening one.
QSqlError BillingOutboxRepository::recoverRowsOfGoneOwners()
{
    // A row still IN_FLIGHT whose sender has ended may or may not have been
    // booked, so it goes out again under the same idempotency key. One whose
    // sender is alive is being sent right now: putting it back would send it
    // a second time while that request is open. A row without an owner was
    // left by a build that did not record one.
    QSqlQuery owners(m_database);
    owners.setForwardOnly(true);
    // This repository's own rows are left out, since they may be in the middle of a request. The
    // IS NULL test is needed because comparing NULL with <> is never true in SQL.
    owners.prepare(QStringLiteral("SELECT DISTINCT owner_id FROM billing_outbox WHERE state='IN_FLIGHT' "
                                  "AND (owner_id IS NULL OR owner_id<>?)"));
    owners.addBindValue(ownerId());
    if (!owners.exec())
        return owners.lastError();
    QStringList gone;
    bool unowned = false;
    // Keeps the taken lock files held until the method returns, and so past the UPDATE. Releasing
    // each one inside the loop would free it before its rows are put back.
    std::vector<std::unique_ptr<QLockFile>> takenMarks;
    while (owners.next()) {
        if (owners.isNull(0)) {
            unowned = true;
            continue;
        }
        // Where takeMarkOfGoneOwner gives no mark, the owner is not added and its rows stay
        // IN_FLIGHT.
        const QString owner = owners.value(0).toString();
        if (!m_owner) {
            gone.append(owner); // in memory: no other process can own a row
        } else if (std::unique_ptr<QLockFile> mark = m_owner->takeMarkOfGoneOwner(owner)) {
            gone.append(owner);
            takenMarks.push_back(std::move(mark));
        }
    }
    owners.finish();
    // Skips the write, and the write lock it needs, in the usual case; readyRecordsOnce comes
    // through here at each call.
    if (!unowned && gone.isEmpty())
        return {};
    // Two ended owners give "owner_id IS NULL OR owner_id IN (?,?)", with one mark for each id
    // bound below. With only unowned rows the first part stands alone, as an empty IN list is
    // avoided.
    QString condition = QStringLiteral("owner_id IS NULL");
    if (!gone.isEmpty())
        condition += QStringLiteral(" OR owner_id IN (%1)").arg(QStringList(gone.size(), QStringLiteral("?")).join(u','));
    QSqlQuery recovery(m_database);
    // The NULL next attempt makes the row due at once. attempt_count stays, since markInFlightOnce
    // has already counted the broken attempt. updated_at_ms stays too, so summaryOnce ranks this
    // message by the time of the claim.
    recovery.prepare(QStringLiteral(
        "UPDATE billing_outbox SET state='PENDING_RETRY', last_error_code='PROCESS_INTERRUPTED', "
        "last_error_message='上次结算发送未完成，等待使用相同幂等键重试', next_attempt_at_ms=NULL, owner_id=NULL "
        "WHERE state='IN_FLIGHT' AND (%1)").arg(condition));
    for (const QString &owner : std::as_const(gone))
        recovery.addBindValue(owner);
    if (!recovery.exec())
        return recovery.lastError();
    // The marks taken go with their QLockFile objects: those owners are gone for good.
    return {};
}

// Repeating a call is harmless: the same key with the same content returns the stored row in
// whatever state it is, even SETTLED. Different content under the key is a conflict: stored with 3
// units, a second call with 3 returns the row and one with 4 fails. Metadata is not compared.
CommerceResult<BillingOutboxRecord> BillingOutboxRepository::upsertPendingOnce(const QString &accountScope,
                                                                           const UsageDescriptor &usage,
                                                                           const QString &idempotencyKey)
{
    using Result = CommerceResult<BillingOutboxRecord>;
    const CommerceResult<bool> opened = ensureOpen();
    if (!opened.ok)
        return Result::failure(opened.error);
    const QString scope = accountScope.trimmed();
    const QString key = idempotencyKey.trimmed();
    const QString operationId = usage.operationId.trimmed();
    // Tested after trimming, so a key of blanks counts as missing. The unit test gives a clear
    // error before the table's CHECK(units > 0) would refuse the row.
    if (scope.isEmpty() || operationId.isEmpty() || key.isEmpty() || usage.units < 1)
        return fail<BillingOutboxRecord>("INVALID_BILLING_OUTBOX_RECORD",
                                         QStringLiteral("计费 outbox 缺少账户、操作号、计费单位或幂等键"));
    const QString scene = billingSceneName(usage.scene);
    const QString customScene = usage.customScene.trimmed();

    const CommerceResult<QList<BillingOutboxRecord>> existing = find(scope, key);
    if (!existing.ok)
        return Result::failure(existing.error);
    if (!existing.value.isEmpty()) {
        const BillingOutboxRecord &row = existing.value.constFirst();
        // Compared through the stored scene key, so an out-of-range scene
        // matches the "custom" row it was stored as.
        if (row.usage.operationId == operationId && billingSceneName(row.usage.scene) == scene
            && row.usage.customScene == customScene && row.usage.units == usage.units)
            return Result::success(row);
        return fail<BillingOutboxRecord>("BILLING_IDEMPOTENCY_CONFLICT", QStringLiteral("同一幂等键对应了不同的计费内容"));
    }

    // The size is taken after filtering and in UTF-8 bytes, so entries that are dropped do not
    // count and a Chinese character usually counts as three.
    const QByteArray json =
        QJsonDocument(QJsonObject::fromVariantMap(sanitizedMetadata(usage.metadata))).toJson(QJsonDocument::Compact);
    if (json.size() > metadataLimitBytes)
        return fail<BillingOutboxRecord>("BILLING_METADATA_TOO_LARGE", QStringLiteral("计费元数据超过 16 KiB 安全限制"));

    const qint64 now = nowMs();
    QSqlQuery insert(m_database);
    insert.prepare(QStringLiteral(
        "INSERT INTO billing_outbox(local_id, account_scope, idempotency_key, operation_id, scene, custom_scene, "
        "units, metadata_json, state, attempt_count, created_at_ms, updated_at_ms) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)"));
    // The order must follow the column list above, twelve values for twelve marks. An empty custom
    // scene is replaced by a literal "" because a null QString would be bound as NULL, which the
    // NOT NULL column refuses.
    const QVariantList values = {QUuid::createUuid().toString(QUuid::WithoutBraces),
                                 scope,
                                 key,
                                 operationId,
                                 scene,
                                 customScene.isEmpty() ? QStringLiteral("") : customScene,
                                 usage.units,
                                 QString::fromUtf8(json),
                                 stateKey(BillingOutboxState::Pending),
                                 0,
                                 now,
                                 now};
    for (const QVariant &value : values)
        insert.addBindValue(value);
    // Another process may have stored the same key since the lookup above. The UNIQUE constraint
    // then refuses this row and the insert error is returned.
    if (!insert.exec())
        return fail<BillingOutboxRecord>("BILLING_OUTBOX_INSERT",
                                         QStringLiteral("无法写入计费 outbox：%1").arg(insert.lastError().text()));
    insert.finish();

    // Read back so that the caller gets the row as stored, with filtered metadata and the
    // generated local id, and not a copy of the input.
    const CommerceResult<QList<BillingOutboxRecord>> stored = find(scope, key);
    if (!stored.ok)
        return fail<BillingOutboxRecord>("BILLING_OUTBOX_INSERT_READBACK", stored.error.message);
    if (stored.value.isEmpty())
        return fail<BillingOutboxRecord>("BILLING_OUTBOX_INSERT_READBACK", QStringLiteral("计费 outbox 写入后无法读取"));
    return Result::success(stored.value.constFirst());
}

// Gives at most one row, because scope and key are unique together. No match is a success with an
// empty list. The arguments are trimmed just as upsertPendingOnce trims them before storing.
CommerceResult<QList<BillingOutboxRecord>> BillingOutboxRepository::findOnce(const QString &accountScope,
                                                                         const QString &idempotencyKey)
{
    return select(QStringLiteral("account_scope=? AND idempotency_key=?"),
                  {accountScope.trimmed(), idempotencyKey.trimmed()}, QString());
}

CommerceResult<QList<BillingOutboxRecord>> BillingOutboxRepository::readyRecordsOnce(const QString &accountScope,
                                                                                 bool includeDeferred)
{
    // A sender that ended since this repository opened left its rows in flight.
    if (const CommerceResult<bool> opened = ensureOpen(); !opened.ok)
        return CommerceResult<QList<BillingOutboxRecord>>::failure(opened.error);
    if (const QSqlError error = recoverRowsOfGoneOwners(); error.isValid())
        return fail<QList<BillingOutboxRecord>>(
            "BILLING_DATABASE_RECOVERY", withDatabaseError(QStringLiteral("无法恢复未完成的计费记录"), error));
    // These are the same three states that markInFlightOnce accepts, so a row listed here can be
    // claimed unless it changes in between. IN_FLIGHT rows are left out because a sender holds
    // them.
    QString where = QStringLiteral("account_scope=? AND state IN ('PENDING','PENDING_RETRY','NEEDS_AUTHENTICATION')");
    QVariantList values = {accountScope.trimmed()};
    if (!includeDeferred) {
        // No delay is longer than the longest: a time beyond it was set by a
        // clock that was ahead and would hold the row back until then.
        const qint64 now = nowMs();
        where += QStringLiteral(" AND (next_attempt_at_ms IS NULL OR next_attempt_at_ms<=? OR next_attempt_at_ms>?)");
        // The order follows the two marks in the condition. If the longest delay were 60000 ms and
        // now 1000000, a row due at 1030000 would wait, while one due at 1060001 would be returned
        // at once.
        values << now << now + longestRetryDelayMs;
    }
    return select(where, values, QStringLiteral("created_at_ms ASC"));
}

// Gives the rows in every state, settled and failed ones included, oldest first.
CommerceResult<QList<BillingOutboxRecord>> BillingOutboxRepository::recordsOnce(const QString &accountScope)
{
    return select(QStringLiteral("account_scope=?"), {accountScope.trimmed()}, QStringLiteral("created_at_ms ASC"));
}

// Claims a row for sending. The state is tested and changed in one statement, so of two senders
// only one gets true. False means that the row does not exist, is already in flight or is
// finished, and the caller must not send it.
CommerceResult<bool> BillingOutboxRepository::markInFlightOnce(const QString &accountScope, const QString &idempotencyKey)
{
    const CommerceResult<bool> opened = ensureOpen();
    if (!opened.ok)
        return opened;
    QSqlQuery update(m_database);
    update.prepare(QStringLiteral(
        "UPDATE billing_outbox SET state='IN_FLIGHT', attempt_count=attempt_count+1, next_attempt_at_ms=NULL, "
        "updated_at_ms=?, owner_id=? WHERE account_scope=? AND idempotency_key=? "
        "AND state IN ('PENDING','PENDING_RETRY','NEEDS_AUTHENTICATION')"));
    update.addBindValue(nowMs());
    update.addBindValue(ownerId());
    update.addBindValue(accountScope.trimmed());
    update.addBindValue(idempotencyKey.trimmed());
    if (!update.exec())
        return fail<bool>("BILLING_OUTBOX_IN_FLIGHT",
                          withDatabaseError(QStringLiteral("无法更新计费发送状态"), update.lastError()));
    return CommerceResult<bool>::success(update.numRowsAffected() > 0);
}

// Sets SETTLED whatever state the row was in, so a confirmation that arrives after the recovery
// put the row back still counts. An unknown key changes nothing and gives a success holding false.
CommerceResult<bool> BillingOutboxRepository::markSettledOnce(const QString &accountScope, const QString &idempotencyKey,
                                                          const BillingSettlement &settlement)
{
    const CommerceResult<bool> opened = ensureOpen();
    if (!opened.ok)
        return opened;
    const QString scope = accountScope.trimmed();
    const QString key = idempotencyKey.trimmed();
    // One reading for both columns, so that settled_at_ms and updated_at_ms are equal.
    const qint64 now = nowMs();
    // The confirmation and its retention are one commit: one sync instead of
    // two on the GUI thread, and a crash keeps both or neither.
    {
        QSqlQuery begin(m_database);
        if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE")))
            return fail<bool>("BILLING_OUTBOX_SETTLED",
                              withDatabaseError(QStringLiteral("无法保存计费结算结果"), begin.lastError()));
    }
    QSqlQuery update(m_database);
    update.prepare(QStringLiteral(
        "UPDATE billing_outbox SET state='SETTLED', settled_at_ms=?, updated_at_ms=?, server_record_id=?, "
        "charged_power=?, remaining_balance=?, last_error_code=NULL, last_error_message=NULL, "
        "next_attempt_at_ms=NULL WHERE account_scope=? AND idempotency_key=?"));
    update.addBindValue(now);
    update.addBindValue(now);
    update.addBindValue(settlement.serverRecordId);
    update.addBindValue(settlement.chargedPower);
    // An unknown balance is stored as NULL to keep it apart from a balance of 0; readRecord sets
    // hasRemainingBalance from that difference.
    update.addBindValue(settlement.hasRemainingBalance ? QVariant(settlement.remainingBalance)
                                                       : QVariant(QMetaType(QMetaType::LongLong)));
    update.addBindValue(scope);
    update.addBindValue(key);
    if (!update.exec()) {
        // The error is copied before finish() clears it, and the rollback ends the transaction so
        // that the next BEGIN on this connection can succeed.
        const QSqlError error = update.lastError();
        update.finish();
        rollbackTransaction(m_database);
        return fail<bool>("BILLING_OUTBOX_SETTLED", withDatabaseError(QStringLiteral("无法保存计费结算结果"), error));
    }
    update.finish();

    // Only settled rows are ever deleted; a failure here leaves a few extra.
    // The count comes from the index; below the cap nothing is to go.
    QSqlQuery count(m_database);
    count.prepare(QStringLiteral("SELECT COUNT(*) FROM billing_outbox WHERE account_scope=? AND state='SETTLED'"));
    count.addBindValue(scope);
    // A count that cannot be read is treated as over the cap, so the DELETE runs anyway and finds
    // out for itself. If settledRowsKept is 500, the 500th settled row deletes nothing and the
    // 501st removes one.
    const bool overCap = !count.exec() || !count.next() || count.value(0).toLongLong() > settledRowsKept;
    count.finish();
    if (overCap) {
        QSqlQuery retention(m_database);
        // Keeps the most recently settled rows of this scope. The scope is bound twice because the
        // inner and the outer query each need it; without the inner one, newer rows of other
        // accounts would use up the limit.
        retention.prepare(QStringLiteral(
            "DELETE FROM billing_outbox WHERE account_scope=? AND state='SETTLED' AND local_id NOT IN "
            "(SELECT local_id FROM billing_outbox WHERE account_scope=? AND state='SETTLED' "
            "ORDER BY settled_at_ms DESC LIMIT %1)").arg(settledRowsKept));
        retention.addBindValue(scope);
        retention.addBindValue(scope);
        retention.exec();
        retention.finish();
    }
    {
        if (const QSqlError error = commitOrRollback(m_database); error.isValid()) {
            return fail<bool>("BILLING_OUTBOX_SETTLED",
                              withDatabaseError(QStringLiteral("无法保存计费结算结果"), error));
        }
    }

    // The retention may have taken the row itself (rows settled in the same
    // millisecond); its state alone says whether it is now SETTLED.
    QSqlQuery state(m_database);
    state.setForwardOnly(true);
    state.prepare(QStringLiteral("SELECT state FROM billing_outbox WHERE account_scope=? AND idempotency_key=?"));
    state.addBindValue(scope);
    state.addBindValue(key);
    if (!state.exec())
        return fail<bool>("BILLING_OUTBOX_SELECT",
                          QStringLiteral("无法读取计费 outbox：%1").arg(state.lastError().text()));
    return CommerceResult<bool>::success(state.next()
                                         && stateFromKey(state.value(0).toString()) == BillingOutboxState::Settled);
}

// Records a failed attempt. Only the three states tested below are accepted, as IN_FLIGHT and
// SETTLED need further columns that their own methods write. False means that no row has this
// scope and key.
CommerceResult<bool> BillingOutboxRepository::markFailedOnce(const QString &accountScope, const QString &idempotencyKey,
                                                         BillingOutboxState state, const CommerceError &error,
                                                         const QDateTime &nextAttemptAt)
{
    if (state != BillingOutboxState::PendingRetry && state != BillingOutboxState::NeedsAuthentication
        && state != BillingOutboxState::PermanentlyFailed)
        return fail<bool>("INVALID_BILLING_FAILURE_STATE", QStringLiteral("无效的计费失败状态"));
    const CommerceResult<bool> opened = ensureOpen();
    if (!opened.ok)
        return opened;
    QSqlQuery update(m_database);
    // owner_id is left in place on purpose of the later match: releaseInFlightOnce finds a
    // PENDING_RETRY row with the code ACCOUNT_CHANGED only while it still carries the owner.
    update.prepare(QStringLiteral(
        "UPDATE billing_outbox SET state=?, next_attempt_at_ms=?, updated_at_ms=?, last_error_code=?, "
        "last_error_message=? WHERE account_scope=? AND idempotency_key=?"));
    update.addBindValue(stateKey(state));
    // Without a valid time the column becomes NULL, and a row in a waiting state is then ready
    // again at once.
    update.addBindValue(nullable(nextAttemptAt));
    update.addBindValue(nowMs());
    // Code and message are cut to 128 and 1024 characters, which bounds what a long server reply
    // can add to the row.
    update.addBindValue(error.code.left(128));
    update.addBindValue(error.message.left(1024));
    update.addBindValue(accountScope.trimmed());
    update.addBindValue(idempotencyKey.trimmed());
    if (!update.exec())
        return fail<bool>("BILLING_OUTBOX_FAILURE",
                          withDatabaseError(QStringLiteral("无法保存计费失败状态"), update.lastError()));
    return CommerceResult<bool>::success(update.numRowsAffected() > 0);
}

// Puts back a row this repository claimed, either still in flight or already set to PENDING_RETRY
// because the account changed. The owner test keeps it from touching a row another sender has
// claimed since. Clearing owner_id means a second call finds nothing and gives false. The attempt
// stays counted.
CommerceResult<bool> BillingOutboxRepository::releaseInFlightOnce(const QString &accountScope,
                                                             const QString &idempotencyKey,
                                                             const CommerceError &error,
                                                             const QDateTime &nextAttemptAt)
{
    const CommerceResult<bool> opened = ensureOpen();
    if (!opened.ok)
        return opened;
    QSqlQuery update(m_database);
    update.prepare(QStringLiteral(
        "UPDATE billing_outbox SET state='PENDING_RETRY', next_attempt_at_ms=?, updated_at_ms=?, last_error_code=?, "
        "last_error_message=?, owner_id=NULL WHERE account_scope=? AND idempotency_key=? AND owner_id=? "
        "AND (state='IN_FLIGHT' OR (state='PENDING_RETRY' AND last_error_code='ACCOUNT_CHANGED'))"));
    update.addBindValue(nullable(nextAttemptAt));
    update.addBindValue(nowMs());
    update.addBindValue(error.code.left(128));
    update.addBindValue(error.message.left(1024));
    update.addBindValue(accountScope.trimmed());
    update.addBindValue(idempotencyKey.trimmed());
    update.addBindValue(ownerId());
    if (!update.exec())
        return fail<bool>("BILLING_OUTBOX_FAILURE",
                          withDatabaseError(QStringLiteral("无法保存计费失败状态"), update.lastError()));
    return CommerceResult<bool>::success(update.numRowsAffected() > 0);
}

// Counts by state, then adds the latest error message. Only a failed count makes the call fail.
CommerceResult<BillingOutboxSummary> BillingOutboxRepository::summaryOnce(const QString &accountScope)
{
    using Result = CommerceResult<BillingOutboxSummary>;
    const CommerceResult<bool> opened = ensureOpen();
    if (!opened.ok)
        return Result::failure(opened.error);
    const QString scope = accountScope.trimmed();
    BillingOutboxSummary counts;
    QSqlQuery query(m_database);
    query.prepare(QStringLiteral("SELECT state, COUNT(*) FROM billing_outbox WHERE account_scope=? GROUP BY state"));
    query.addBindValue(scope);
    if (!query.exec())
        return fail<BillingOutboxSummary>("BILLING_OUTBOX_SUMMARY",
                                          QStringLiteral("无法读取计费 outbox 汇总：%1").arg(query.lastError().text()));
    while (query.next()) {
        const int count = query.value(1).toInt();
        switch (stateFromKey(query.value(0).toString())) {
        case BillingOutboxState::InFlight:
            counts.inFlight += count;
            break;
        case BillingOutboxState::Settled:
            counts.settled += count;
            break;
        case BillingOutboxState::PermanentlyFailed:
            counts.permanentlyFailed += count;
            break;
        // Takes PENDING, PENDING_RETRY and NEEDS_AUTHENTICATION, plus texts stateFromKey does not
        // know. The groups are added up: 2, 1 and 1 rows in the three states give 4 pending.
        default:
            counts.pending += count;
            break;
        }
    }
    query.finish();

    QSqlQuery message(m_database);
    // The two tests on last_error_message repeat the condition of billing_outbox_error_idx; SQLite
    // uses a partial index only when the query implies its condition. Settled rows had their
    // message cleared, so an error that was overcome no longer shows.
    message.prepare(QStringLiteral(
        "SELECT last_error_message FROM billing_outbox WHERE account_scope=? AND last_error_message IS NOT NULL "
        "AND last_error_message<>'' ORDER BY updated_at_ms DESC LIMIT 1"));
    message.addBindValue(scope);
    // If this read fails or finds nothing, the message keeps its initial value and the counts are
    // still returned.
    if (message.exec() && message.next())
        counts.lastErrorMessage = message.value(0).toString();
    return Result::success(counts);
}

// Decides what metadata may be stored. Two nested entries have filters of their own; the rest is
// dropped by key name or reduced to a number, a boolean or short text.
QVariantMap BillingOutboxRepository::sanitizedMetadata(const QVariantMap &metadata)
{
    // Matches anywhere in the key and in any case, so "accessToken" and "api_key" are dropped, and
    // so is "contextId", because it contains "text".
    static const QRegularExpression secretKey(
        QStringLiteral("token|secret|password|authorization|credential|api.?key|content|text"),
        QRegularExpression::CaseInsensitiveOption);
    QVariantMap kept;
    for (auto it = metadata.cbegin(); it != metadata.cend(); ++it) {
        const QString &key = it.key();
        // Nested maps need their own branch: the general one below would turn a map into an empty
        // string.
        if (key == QLatin1String("billingGroup")) {
            const QVariantMap group = sanitizedBillingGroup(it.value().toMap());
            if (!group.isEmpty())
                kept.insert(key, group);
            continue;
        }
        if (key == QLatin1String("aiUsageSummary")) {
            const QVariantMap summary = sanitizedUsageSummary(it.value().toMap());
            if (!summary.isEmpty())
                kept.insert(key, summary);
            continue;
        }
        if (secretKey.match(key).hasMatch())
            continue;
        const QVariant &value = it.value();
        // The name test above saw the whole key, so a refused word past the 64th character still
        // counts. Keys that are equal after the cut share one entry, and the last one wins. Lists
        // and maps become empty text here.
        kept.insert(key.left(64), isPlainNumberOrBool(value) ? value : QVariant(value.toString().left(256)));
    }
    return kept;
}

// A value outside 0 to 5 gives "PENDING", so a bad cast cannot read past the table.
QString BillingOutboxRepository::stateKey(BillingOutboxState state)
{
    const int index = static_cast<int>(state);
    return QString::fromLatin1(kStateKeys[index >= 1 && index <= 5 ? index : 0]);
}

// Unknown text reads as Pending. The SQL conditions compare the stored text exactly, so such a row
// is counted as pending by summaryOnce but not returned by readyRecordsOnce.
BillingOutboxState BillingOutboxRepository::stateFromKey(const QString &text)
{
    const QString upper = text.toUpper();
    for (int index = 0; index < 6; ++index) {
        if (upper == QLatin1String(kStateKeys[index]))
            return static_cast<BillingOutboxState>(index);
    }
    return BillingOutboxState::Pending;
}

// Shared read behind the listing methods. where and orderBy become part of the SQL text, so they
// must be fixed strings from this class; anything that comes from a caller belongs in values, in
// the order of the marks.
CommerceResult<QList<BillingOutboxRecord>> BillingOutboxRepository::select(const QString &where,
                                                                           const QVariantList &values,
                                                                           const QString &orderBy)
{
    using Result = CommerceResult<QList<BillingOutboxRecord>>;
    const CommerceResult<bool> opened = ensureOpen();
    if (!opened.ok)
        return Result::failure(opened.error);
    // Both places are filled by one arg() call, so a "%1" inside the condition would not be
    // replaced in its turn.
    QString sql = QStringLiteral("SELECT %1 FROM billing_outbox WHERE %2").arg(QString::fromLatin1(kColumns), where);
    if (!orderBy.isEmpty())
        sql += QStringLiteral(" ORDER BY ") + orderBy;
    QSqlQuery query(m_database);
    // The rows are read once from first to last, so Qt need not keep those already passed.
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        return fail<QList<BillingOutboxRecord>>("BILLING_OUTBOX_SELECT",
                                                QStringLiteral("无法读取计费 outbox：%1").arg(query.lastError().text()));
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec())
        return fail<QList<BillingOutboxRecord>>("BILLING_OUTBOX_SELECT",
                                                QStringLiteral("无法读取计费 outbox：%1").arg(query.lastError().text()));
    QList<BillingOutboxRecord> rows;
    while (query.next())
        rows.append(readRecord(query));
    return Result::success(rows);
}

// The query must stand on a row and have been selected with kColumns, whose order the numbers
// below follow.
BillingOutboxRecord BillingOutboxRepository::readRecord(const QSqlQuery &query)
{
    BillingOutboxRecord record;
    record.localId = query.value(0).toString();
    record.accountScope = query.value(1).toString();
    record.idempotencyKey = query.value(2).toString();
    record.usage.operationId = query.value(3).toString();
    record.usage.scene = sceneFromKey(query.value(4).toString());
    record.usage.customScene = query.value(5).toString();
    record.usage.units = query.value(6).toLongLong();
    // Text that is not a JSON object leaves the metadata empty; the rest of the record is still
    // returned.
    const QJsonDocument metadata = QJsonDocument::fromJson(query.value(7).toString().toUtf8());
    if (metadata.isObject())
        record.usage.metadata = metadata.object().toVariantMap();
    record.state = stateFromKey(query.value(8).toString());
    record.attemptCount = query.value(9).toInt();
    if (!query.isNull(10))
        record.nextAttemptAt = utcFromMs(query.value(10));
    record.createdAt = utcFromMs(query.value(11));
    record.updatedAt = utcFromMs(query.value(12));
    if (!query.isNull(13))
        record.settledAt = utcFromMs(query.value(13));
    record.serverRecordId = query.value(14).toString();
    // NULL reads as 0, so a row that is not settled shows a charge of 0; the state tells the two
    // apart. Only the balance below has a flag for a missing value.
    record.chargedPower = query.value(15).toLongLong();
    if (!query.isNull(16)) {
        record.remainingBalance = query.value(16).toLongLong();
        record.hasRemainingBalance = true;
    }
    record.lastErrorCode = query.value(17).toString();
    record.lastErrorMessage = query.value(18).toString();
    return record;
}

} // namespace TelvoCommerce
