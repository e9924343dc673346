/*
 * Keeps translations, recovery entries and budget counters in one SQLite file and runs the
 * statements on a single thread. A public call checks its arguments, wraps a worker method in a
 * lambda and gives it to runOnDatabaseThread, which queues it and blocks until the thread has
 * answered. serve owns the worker and with it the connection, which Qt ties to the thread that
 * made it; the worker's fields need no lock for the same reason. Worker operations pass through
 * ensureOpen, so the next call retries a failed open. Batches of writes share one transaction.
 */
#include "translation/resources/TranslationCache.h"
#include "translation/resources/TranslationCacheFiles.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

const char kDriver[] = "QSQLITE";

// The columns of the two entry tables: their CREATE statements are made of
// these, and a file's tables are checked against them as PRAGMA table_info
// reads them back (name, declared type, NOT NULL, key).
struct EntryColumn
{
    const char *name;
    const char *type;
    bool notNull;
    bool key;
    const char *defaultValue; // null: none
};
// cache_key has notNull false because SQLite reports a TEXT primary key declared without NOT NULL
// as nullable. Changing a name, type or flag here makes existing files fail checkEntryTableShape,
// which gets them moved aside as damaged.
constexpr EntryColumn kEntryColumns[] = {
    {"cache_key", "TEXT", false, true, nullptr},
    {"original_text", "TEXT", true, false, nullptr},
    {"translated_text", "TEXT", true, false, nullptr},
    {"confidence", "REAL", true, false, nullptr},
    {"created_at", "INTEGER", true, false, "(unixepoch())"},
};

// The result begins "CREATE TABLE IF NOT EXISTS translation_cache (cache_key TEXT PRIMARY KEY,
// original_text TEXT NOT NULL, ". The table name is pasted into the text because SQL cannot bind
// names, so it has to be one of the constants.
QString entryTableStatement(const char *table)
{
    QStringList columns;
    for (const EntryColumn &column : kEntryColumns) {
        QString made = QLatin1String(column.name) + QLatin1Char(' ') + QLatin1String(column.type);
        if (column.key)
            made += QLatin1String(" PRIMARY KEY");
        if (column.notNull)
            made += QLatin1String(" NOT NULL");
        // SQLite wants an expression used as a default in parentheses; the column's entry supplies
        // them.
        if (column.defaultValue)
            made += QLatin1String(" DEFAULT ") + QLatin1String(column.defaultValue);
        columns.append(made);
    }
    return QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2)")
        .arg(QLatin1String(table), columns.join(QLatin1String(", ")));
}

// IF NOT EXISTS leaves an existing table as it is. A column added here therefore also has to go
// into kLateBudgetColumns, from which migrateBudgetColumns adds it to older files as INTEGER NOT
// NULL DEFAULT 0.
const char kCreateBudgetStatement[] =
    "CREATE TABLE IF NOT EXISTS translation_budget_recovery (operation_id TEXT PRIMARY KEY, policy_version TEXT "
    "NOT NULL, scene INTEGER NOT NULL, billable_units INTEGER NOT NULL, first_estimated INTEGER NOT NULL, "
    "first_actual INTEGER NOT NULL, first_input INTEGER NOT NULL DEFAULT 0, first_output INTEGER NOT NULL DEFAULT "
    "0, first_cache_hit INTEGER NOT NULL DEFAULT 0, first_cache_miss INTEGER NOT NULL DEFAULT 0, retry_limit "
    "INTEGER NOT NULL, retry_estimated INTEGER NOT NULL, retry_actual INTEGER NOT NULL, retry_requests INTEGER NOT "
    "NULL, retry_input INTEGER NOT NULL DEFAULT 0, retry_output INTEGER NOT NULL DEFAULT 0, retry_cache_hit "
    "INTEGER NOT NULL DEFAULT 0, retry_cache_miss INTEGER NOT NULL DEFAULT 0, retry_units INTEGER NOT NULL, "
    "blocked_requests INTEGER NOT NULL, budget_exhausted INTEGER NOT NULL, shadow_would_block INTEGER NOT NULL, "
    "detail_observed INTEGER NOT NULL DEFAULT 0, detail_incomplete INTEGER NOT NULL DEFAULT 0, updated_at INTEGER "
    "NOT NULL DEFAULT (unixepoch()))";

// Columns added after the first release of translation_budget_recovery.
const char *const kLateBudgetColumns[] = {
    "first_input",  "first_output",  "first_cache_hit",  "first_cache_miss", "retry_input",
    "retry_output", "retry_cache_hit", "retry_cache_miss", "detail_observed",  "detail_incomplete",
};

// loadBudgetUsage reads these columns by position, so the list and the reads have to change
// together.
const char kLoadBudgetStatement[] =
    "SELECT policy_version,scene,billable_units,first_estimated,first_actual,first_input,first_output,"
    "first_cache_hit,first_cache_miss,retry_limit,retry_estimated,retry_actual,retry_input,retry_output,"
    "retry_cache_hit,retry_cache_miss,retry_requests,retry_units,blocked_requests,budget_exhausted,"
    "shadow_would_block,detail_observed,detail_incomplete FROM translation_budget_recovery WHERE operation_id=?";

// Every counter and flag keeps the largest value ever stored: a resumed run
// may report less than its predecessor, but usage never shrinks.
const char kStoreBudgetStatement[] =
    "INSERT OR REPLACE INTO translation_budget_recovery(operation_id,policy_version,scene,billable_units,"
    "first_estimated,first_actual,first_input,first_output,first_cache_hit,first_cache_miss,retry_limit,"
    "retry_estimated,retry_actual,retry_input,retry_output,retry_cache_hit,retry_cache_miss,retry_requests,"
    "retry_units,blocked_requests,budget_exhausted,shadow_would_block,detail_observed,detail_incomplete,"
    "updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,unixepoch()) ON CONFLICT(operation_id) "
    "DO UPDATE SET policy_version=excluded.policy_version,scene=excluded.scene,billable_units=max(billable_units,"
    "excluded.billable_units),first_estimated=max(first_estimated,excluded.first_estimated),first_actual=max("
    "first_actual,excluded.first_actual),first_input=max(first_input,excluded.first_input),first_output=max("
    "first_output,excluded.first_output),first_cache_hit=max(first_cache_hit,excluded.first_cache_hit),"
    "first_cache_miss=max(first_cache_miss,excluded.first_cache_miss),retry_limit=max(retry_limit,"
    "excluded.retry_limit),retry_estimated=max(retry_estimated,excluded.retry_estimated),retry_actual=max("
    "retry_actual,excluded.retry_actual),retry_input=max(retry_input,excluded.retry_input),retry_output=max("
    "retry_output,excluded.retry_output),retry_cache_hit=max(retry_cache_hit,excluded.retry_cache_hit),"
    "retry_cache_miss=max(retry_cache_miss,excluded.retry_cache_miss),retry_requests=max(retry_requests,"
    "excluded.retry_requests),retry_units=max(retry_units,excluded.retry_units),blocked_requests=max("
    "blocked_requests,excluded.blocked_requests),budget_exhausted=max(budget_exhausted,excluded.budget_exhausted),"
    "shadow_would_block=max(shadow_would_block,excluded.shadow_would_block),detail_observed=max(detail_observed,"
    "excluded.detail_observed),detail_incomplete=max(detail_incomplete,excluded.detail_incomplete),"
    "updated_at=unixepoch()";

const char kCacheTable[] = "translation_cache";
const char kRecoveryTable[] = "translation_recovery";
const char *const kEntryTables[] = {kCacheTable, kRecoveryTable};

// REPLACE overwrites the row of the same key and renews created_at. bindResult fills the four
// placeholders in this order and serves the recovery insert as well, so both statements must keep
// it.
const char kCacheInsert[] =
    "INSERT OR REPLACE INTO translation_cache (cache_key, original_text, translated_text, confidence, "
    "created_at) VALUES (?, ?, ?, ?, unixepoch())";

const char kRecoveryInsert[] =
    "INSERT OR REPLACE INTO translation_recovery (cache_key, original_text, translated_text, confidence, "
    "created_at) VALUES (?, ?, ?, ?, unixepoch())";

// The gate for both entry tables: no key, a failed result or an empty translation means nothing is
// written. TranslationCache::store answers such an entry with false, while the batches skip it and
// carry on.
bool storable(const QString &key, const TranslationResult &result)
{
    return !key.isEmpty() && result.success && !result.translatedText.isEmpty();
}

void bindResult(QSqlQuery &query, const QString &key, const TranslationResult &result)
{
    query.bindValue(0, key);
    query.bindValue(1, result.sourceText);
    query.bindValue(2, result.translatedText);
    query.bindValue(3, result.confidence);
}

} // namespace

// An entry that cannot be stored is dropped without a sign, and the batch can still succeed.
// Entries keep the order of the calls: a remove followed by a store of the same key ends with the
// key stored.
void TranslationCacheBatch::store(const QString &key, const TranslationResult &result)
{
    if (storable(key, result))
        m_entries.append({Action::Store, key, result});
}

void TranslationCacheBatch::remove(const QString &key)
{
    if (!key.isEmpty())
        m_entries.append({Action::Remove, key, {}});
}

void TranslationCacheBatch::removeRecovery(const QString &key)
{
    if (!key.isEmpty())
        m_entries.append({Action::RemoveRecovery, key, {}});
}

// ---------------------------------------------------------------------------

TranslationCacheWorker::TranslationCacheWorker(const QString &path, const QString &name)
    : databasePath(path), connectionName(name)
{
}

// The worker is a local of serve, so this closes the connection on the thread that opened it.
TranslationCacheWorker::~TranslationCacheWorker()
{
    closeConnection();
}

// Returns false in every case, so that a caller can record the error and leave in one statement.
bool TranslationCacheWorker::fail(const QSqlQuery &query)
{
    lastError = query.lastError().text();
    return false;
}

// Opens the file on first use; afterwards ready makes this a single test. A Failed outcome is left
// for the next call to retry. A Damaged one gets a single fresh start per call, without a loop,
// should the new file fail as well.
bool TranslationCacheWorker::ensureOpen()
{
    if (ready)
        return true;
    const OpenOutcome outcome = openAndCheck();
    if (outcome != OpenOutcome::Damaged)
        return outcome == OpenOutcome::Ready;
    // A damaged file would fail every call for good, and with it caching and
    // the recovery of interrupted runs: it is kept for inspection under
    // another name and the cache starts afresh.
    const QString reason = lastError;
    const QString aside = moveDamagedFileAside();
    if (aside.isEmpty())
        return false;
    recoveryNotice = QStringLiteral("The translation cache %1 was damaged (%2). It was moved to %3 and a new, "
                                    "empty cache was created.")
                         .arg(QDir::toNativeSeparators(databasePath), reason, QDir::toNativeSeparators(aside));
    return openAndCheck() == OpenOutcome::Ready;
}

namespace {

// SQLITE_CORRUPT and SQLITE_NOTADB, as the driver reports them.
bool isDamage(const QSqlError &error)
{
    // Other codes, such as those for a locked or unreadable file, must not count as damage, or an
    // intact file would be moved aside.
    const QString code = error.nativeErrorCode();
    return code == QLatin1String("11") || code == QLatin1String("26");
}

} // namespace

// Goes through open, integrity check, table shape, log mode, creation of tables and late columns,
// in that order. The first four belong to a newly opened connection. If a CREATE statement fails
// with an ordinary error, the connection stays open and the next call resumes at the CREATE
// statements.
TranslationCacheWorker::OpenOutcome TranslationCacheWorker::openAndCheck()
{
    // The handle stays valid after a failed open, so a retry does not register the same connection
    // name twice.
    if (!m_db.isValid()) {
        m_db = QSqlDatabase::addDatabase(QString::fromLatin1(kDriver), connectionName);
        m_db.setDatabaseName(databasePath);
    }
    if (!m_db.isOpen()) {
        // SQLite reads little or nothing of the file at this point, so a broken header usually
        // shows up first in the quick_check below.
        if (!m_db.open()) {
            lastError = m_db.lastError().text();
            return isDamage(m_db.lastError()) ? OpenOutcome::Damaged : OpenOutcome::Failed;
        }
        // Once per cache: it reads the whole file, 67 ms for 10.8 MiB of
        // 42,000 entries against 0.5 ms for a bare open (bench_translation_cache).
        QSqlQuery check(m_db);
        if (!check.exec(QStringLiteral("PRAGMA quick_check"))) {
            lastError = check.lastError().text();
            const bool damaged = isDamage(check.lastError());
            closeConnection();
            return damaged ? OpenOutcome::Damaged : OpenOutcome::Failed;
        }
        const QString verdict = check.next() ? check.value(0).toString() : QString();
        // An unfinished read would keep SQLite from changing the journal mode further down.
        check.finish();
        // An intact file answers with the single row "ok". Otherwise the rows describe what was
        // found, and the first of them becomes the error text.
        if (verdict != QLatin1String("ok")) {
            lastError = verdict.isEmpty() ? QStringLiteral("integrity check gave no answer") : verdict;
            closeConnection();
            return OpenOutcome::Damaged;
        }
        // A table of the same name but another shape (another program's
        // file, a hand-made one) would fail every lookup and store for good:
        // it is damage too, found before anything here writes to the file.
        for (const char *table : kEntryTables) {
            const OpenOutcome shape = checkEntryTableShape(QLatin1String(table));
            if (shape != OpenOutcome::Ready) {
                closeConnection();
                return shape;
            }
        }
        useWriteAheadLog();
    }
    QStringList statements;
    for (const char *table : kEntryTables)
        statements.append(entryTableStatement(table));
    statements.append(QString::fromLatin1(kCreateBudgetStatement));
    for (const QString &statement : std::as_const(statements)) {
        QSqlQuery query(m_db);
        if (!query.exec(statement)) {
            if (lastError.isEmpty())
                lastError = query.lastError().text();
            return isDamage(query.lastError()) ? OpenOutcome::Damaged : OpenOutcome::Failed;
        }
    }
    if (!migrateBudgetColumns())
        return OpenOutcome::Failed;
    // Set last, so that a failure in a step above sends the next call through this method again.
    ready = true;
    lastError.clear();
    return OpenOutcome::Ready;
}

// Renames the file, then its logs, and returns the new path. If the file itself cannot be renamed,
// the result is empty, lastError is set and the logs stay with their file. For cache.sqlite the
// name is cache.damaged-STAMP.sqlite, STAMP being the local time to the second, and
// cache.damaged-STAMP-2.sqlite if that is taken.
QString TranslationCacheWorker::moveDamagedFileAside()
{
    // The connection has to go first: Windows refuses to rename a file that is open, and elsewhere
    // a live connection would go on using the moved file.
    closeConnection();
    const QFileInfo file(databasePath);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString suffix = file.suffix().isEmpty() ? QString() : QLatin1Char('.') + file.suffix();
    QString aside;
    for (int n = 1; aside.isEmpty(); ++n) {
        const QString candidate = file.dir().filePath(QStringLiteral("%1.damaged-%2%3%4")
                                                          .arg(file.completeBaseName(), stamp,
                                                               n > 1 ? QStringLiteral("-%1").arg(n) : QString(),
                                                               suffix));
        // The -wal name is tested too, since a stray log under it would be taken for the log of
        // the moved file.
        if (!QFileInfo::exists(candidate) && !QFileInfo::exists(candidate + QLatin1String("-wal")))
            aside = candidate;
    }
    QFile damaged(databasePath);
    if (!damaged.rename(aside)) {
        lastError = QStringLiteral("the damaged cache could not be moved aside: %1").arg(damaged.errorString());
        return {};
    }
    // The log files belong to the damaged file: a new file must not replay them.
    for (const char *log : {"-wal", "-shm"}) {
        const QString from = databasePath + QLatin1String(log);
        if (QFileInfo::exists(from) && !QFile::rename(from, aside + QLatin1String(log)))
            QFile::remove(from);
    }
    return aside;
}

// In the default journal mode every commit waited for the disk: 3.4 ms per
// store, 32,453 syncs in one test run. With the log and synchronous=NORMAL a
// commit is a write to the log, made durable at the next checkpoint.
void TranslationCacheWorker::useWriteAheadLog()
{
    QSqlQuery query(m_db);
    // SQLite does not report a refused mode as an error. The statement answers with the mode now
    // in force, so that answer has to be read and compared.
    const bool logged = query.exec(QStringLiteral("PRAGMA journal_mode=WAL")) && query.next()
                        && query.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0;
    query.finish();
    // Where the log cannot be used (a volume without shared memory, a file
    // another process holds open in the old mode) every commit keeps its sync.
    if (logged)
        query.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
}

// Compares the rows of table_info with kEntryColumns in order; fields 1, 2, 3 and 5 are name,
// type, NOT NULL and key position. Types are compared in upper case, names exactly as written, and
// defaults not at all.
TranslationCacheWorker::OpenOutcome TranslationCacheWorker::checkEntryTableShape(const QString &table)
{
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table))) {
        lastError = query.lastError().text();
        return isDamage(query.lastError()) ? OpenOutcome::Damaged : OpenOutcome::Failed;
    }
    QStringList found;
    bool same = true;
    int index = 0;
    while (query.next()) {
        const QString name = query.value(1).toString();
        const QString type = query.value(2).toString().toUpper();
        const bool notNull = query.value(3).toInt() != 0;
        const bool key = query.value(5).toInt() != 0;
        found.append(QStringLiteral("%1 %2").arg(name, type).trimmed());
        // The index test comes first so that a sixth column does not read past the five expected
        // ones. An extra or missing column then shows in the count, 6 or 4 against 5.
        same = same && index < int(std::size(kEntryColumns)) && name == QLatin1String(kEntryColumns[index].name)
            && type == QLatin1String(kEntryColumns[index].type) && notNull == kEntryColumns[index].notNull
            && key == kEntryColumns[index].key;
        ++index;
    }
    query.finish();
    // No table yet: the CREATE statement makes it.
    if (index == 0 || (same && index == int(std::size(kEntryColumns))))
        return OpenOutcome::Ready;
    lastError = QStringLiteral("the %1 table has another shape (%2)").arg(table, found.join(QStringLiteral(", ")));
    return OpenOutcome::Damaged;
}

// Works by name and adds just what is missing, so it can run at every open. If it stops half way,
// the next attempt finds the columns already added and goes on with the rest.
bool TranslationCacheWorker::migrateBudgetColumns()
{
    QSqlQuery info(m_db);
    if (!info.exec(QStringLiteral("PRAGMA table_info(translation_budget_recovery)")))
        return fail(info);
    QSet<QString> columns;
    while (info.next())
        columns.insert(info.value(1).toString());
    info.finish();
    for (const char *column : kLateBudgetColumns) {
        const QString name = QString::fromLatin1(column);
        if (columns.contains(name))
            continue;
        QSqlQuery alter(m_db);
        // SQLite accepts a new NOT NULL column only with a default that is not null; rows written
        // earlier then read as 0.
        if (!alter.exec(QStringLiteral("ALTER TABLE translation_budget_recovery ADD COLUMN %1 %2")
                            .arg(name, QStringLiteral("INTEGER NOT NULL DEFAULT 0"))))
            return fail(alter);
    }
    return true;
}

// The order counts: prepared statements go before the connection they belong to, and the member
// handle is released before removeDatabase, which warns while a handle is still alive. A second
// call finds the handle invalid and returns early.
void TranslationCacheWorker::closeConnection()
{
    ready = false;
    m_statements.clear();
    if (!m_db.isValid())
        return;
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName);
}

// Statements are prepared once per SQL text, so each table name has its own. The pointer refers to
// the stored copy: use it before asking for another statement, and not after closeConnection,
// which clears the store. A failed preparation gives null and sets lastError.
QSqlQuery *TranslationCacheWorker::statement(const QString &sql)
{
    auto it = m_statements.find(sql);
    if (it != m_statements.end())
        return &it.value();
    QSqlQuery query(m_db);
    if (!query.prepare(sql)) {
        fail(query);
        return nullptr;
    }
    return &m_statements.insert(sql, query).value();
}

// False stands for a miss as well as a failure; a miss leaves both result and lastError as they
// were.
bool TranslationCacheWorker::lookup(const QString &table, const QString &key, TranslationResult *result)
{
    if (!ensureOpen())
        return false;
    QSqlQuery *query = statement(
        QStringLiteral("SELECT original_text, translated_text, confidence FROM %1 WHERE cache_key = ?").arg(table));
    if (!query)
        return false;
    query->bindValue(0, key);
    if (!query->exec())
        return fail(*query);
    const bool hit = query->next();
    if (hit) {
        result->sourceText = query->value(0).toString();
        result->translatedText = query->value(1).toString();
        result->confidence = query->value(2).toDouble();
        result->success = true;
    }
    // Reset the statement so that it holds no read lock between calls.
    query->finish();
    return hit;
}

// store and remove open the file if needed. writeStore and writeRemove expect it open, which lets
// storeBatch call them inside its transaction.
bool TranslationCacheWorker::store(const QString &key, const TranslationResult &result)
{
    return ensureOpen() && writeStore(key, result);
}

bool TranslationCacheWorker::remove(const QString &table, const QString &key)
{
    return ensureOpen() && writeRemove(table, key);
}

// Accepts the null that statement returns on failure, whose error is already recorded by then.
bool TranslationCacheWorker::run(QSqlQuery *query)
{
    if (!query)
        return false;
    const bool ok = query->exec() || fail(*query);
    // Reset the statement so that it holds no lock between calls.
    query->finish();
    return ok;
}

bool TranslationCacheWorker::writeStore(const QString &key, const TranslationResult &result)
{
    QSqlQuery *query = statement(QString::fromLatin1(kCacheInsert));
    if (query)
        bindResult(*query, key, result);
    return run(query);
}

bool TranslationCacheWorker::writeRemove(const QString &table, const QString &key)
{
    QSqlQuery *query = statement(QStringLiteral("DELETE FROM %1 WHERE cache_key = ?").arg(table));
    if (query)
        query->bindValue(0, key);
    return run(query);
}

bool TranslationCacheWorker::beginTransaction()
{
    if (m_db.transaction())
        return true;
    lastError = m_db.lastError().text();
    return false;
}

// Commits when ok is true and rolls back otherwise; the result is true just when the commit
// worked. With ok false, lastError keeps the message of the statement that failed.
bool TranslationCacheWorker::endTransaction(bool ok)
{
    if (ok && m_db.commit())
        return true;
    if (ok)
        lastError = m_db.lastError().text();
    // A failed COMMIT can leave the transaction open; never leave it half done.
    m_db.rollback();
    return false;
}

// All or nothing: one failed insert undoes the whole list. Pairs that are not storable are skipped
// and do not count as failures. The single transaction also means one commit for the list instead
// of one per row.
bool TranslationCacheWorker::storeRecoveryBatch(const QList<QPair<QString, TranslationResult>> &pairs)
{
    if (!ensureOpen() || !beginTransaction())
        return false;
    bool ok = true;
    for (qsizetype i = 0; ok && i < pairs.size(); ++i) {
        if (!storable(pairs[i].first, pairs[i].second))
            continue;
        QSqlQuery *query = statement(QString::fromLatin1(kRecoveryInsert));
        if (query)
            bindResult(*query, pairs[i].first, pairs[i].second);
        ok = run(query);
    }
    return endTransaction(ok);
}

// Applies the entries in the order they were added. The first failure stops the loop and undoes
// the earlier ones, so storing a translation and removing its recovery entry in one batch take
// effect together or not at all.
bool TranslationCacheWorker::storeBatch(const TranslationCacheBatch &batch)
{
    if (!ensureOpen() || !beginTransaction())
        return false;
    bool ok = true;
    for (const TranslationCacheBatch::Entry &entry : batch.entries()) {
        switch (entry.action) {
        case TranslationCacheBatch::Action::Store:
            ok = writeStore(entry.key, entry.result);
            break;
        case TranslationCacheBatch::Action::Remove:
            ok = writeRemove(QString::fromLatin1(kCacheTable), entry.key);
            break;
        case TranslationCacheBatch::Action::RemoveRecovery:
            ok = writeRemove(QString::fromLatin1(kRecoveryTable), entry.key);
            break;
        }
        if (!ok)
            break;
    }
    return endTransaction(ok);
}

// An operation without a row gives false, with summary untouched and no new error text; a failed
// statement gives false and sets lastError.
bool TranslationCacheWorker::loadBudgetUsage(const QString &operationId, AiBudgetUsageSummary *summary)
{
    if (!ensureOpen())
        return false;
    QSqlQuery query(m_db);
    query.prepare(QString::fromLatin1(kLoadBudgetStatement));
    query.bindValue(0, operationId);
    if (!query.exec())
        return fail(query);
    if (!query.next())
        return false;
    // c walks through the columns: each helper reads one and steps on, so the assignments below
    // must stay in the order of kLoadBudgetStatement. Column 0 is policy_version, because
    // operation_id is not selected.
    int c = 0;
    auto i64 = [&query, &c] { return query.value(c++).toLongLong(); };
    auto i32 = [&query, &c] { return query.value(c++).toInt(); };
    auto flag = [&query, &c] { return query.value(c++).toLongLong() != 0; };
    summary->operationId = operationId;
    summary->policyVersion = query.value(c++).toString();
    summary->scene = i32();
    summary->billableUnits = i64();
    summary->firstPassEstimatedTokens = i64();
    summary->firstPassActualTokens = i64();
    summary->firstPassInputTokens = i64();
    summary->firstPassOutputTokens = i64();
    summary->firstPassCacheHitTokens = i64();
    summary->firstPassCacheMissTokens = i64();
    summary->retryTokenLimit = i64();
    summary->retryEstimatedTokens = i64();
    summary->retryActualTokens = i64();
    summary->retryInputTokens = i64();
    summary->retryOutputTokens = i64();
    summary->retryCacheHitTokens = i64();
    summary->retryCacheMissTokens = i64();
    summary->retryRequests = i32();
    summary->retryUnits = i32();
    summary->blockedRetryRequests = i32();
    summary->budgetExhausted = flag();
    summary->shadowWouldBlock = flag();
    summary->detailObserved = flag();
    summary->detailIncomplete = flag();
    return true;
}

// Merges with the stored row instead of overwriting it: with retry_requests at 5, a summary that
// says 3 leaves 5, and one that says 7 makes it 7. policy_version, scene and updated_at take the
// new values.
bool TranslationCacheWorker::storeBudgetUsage(const AiBudgetUsageSummary &s)
{
    if (!ensureOpen())
        return false;
    QSqlQuery query(m_db);
    query.prepare(QString::fromLatin1(kStoreBudgetStatement));
    // One value for each of the 24 placeholders, in the column order of kStoreBudgetStatement. The
    // flags are bound as 0 or 1, so that max() keeps a flag once it has been set.
    const QVariantList values = {
        s.operationId,           s.policyVersion,           s.scene,
        s.billableUnits,         s.firstPassEstimatedTokens, s.firstPassActualTokens,
        s.firstPassInputTokens,  s.firstPassOutputTokens,   s.firstPassCacheHitTokens,
        s.firstPassCacheMissTokens, s.retryTokenLimit,      s.retryEstimatedTokens,
        s.retryActualTokens,     s.retryInputTokens,        s.retryOutputTokens,
        s.retryCacheHitTokens,   s.retryCacheMissTokens,    s.retryRequests,
        s.retryUnits,            s.blockedRetryRequests,    int(s.budgetExhausted),
        int(s.shadowWouldBlock), int(s.detailObserved),     int(s.detailIncomplete),
    };
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values[i]);
    return query.exec() || fail(query);
}

// ---------------------------------------------------------------------------

// The calls waiting for the database thread, in the order they came.
//
// A hand-off through the kernel costs a wake-up each way; on a busy machine
// (bench_translation_cache, load 12 on 8 cores) that was 50 us per call for
// a 16 us lookup. Both sides therefore look for the other's answer for a
// short while before they sleep: a caller whose statement is quick, and a
// thread that gets calls back to back, never wait in the kernel.
// Hand-offs go through std::mutex and atomics, which ThreadSanitizer sees.
struct TranslationCacheQueue
{
    // Lives on the stack of the waiting caller while the queue holds a bare pointer to it, so the
    // caller must not return before finished is set.
    struct Call
    {
        // Points at the caller's own function object, which may refer to the caller's locals. Both
        // stay valid because the caller blocks.
        const std::function<bool(TranslationCacheWorker &)> *function = nullptr;
        std::condition_variable answered;
        std::atomic<bool> finished = false;
        bool result = false;  // written before `finished`
        bool sleeping = false; // the caller waits on `answered`; under the mutex
    };

    std::mutex mutex;
    std::condition_variable posted;
    std::deque<Call *> calls;
    // A hint that ends the thread's spin early. Decisions are taken on calls under the mutex, so
    // relaxed ordering is enough.
    std::atomic<int> queued = 0; // calls.size(), readable without the mutex
    // Read and written under the mutex. It lets a caller leave out the notify while the thread is
    // spinning or busy.
    bool threadSleeping = false;
    bool stopping = false;
    std::thread::id threadId;
    TranslationCacheWorker *worker = nullptr; // set by the thread before it serves any call

    // Spins with yields until `ready` or `spinNs` have passed.
    template<typename Ready>
    static bool spin(Ready ready, qint64 spinNs)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(spinNs);
        // The clock is read once in 16 rounds, at i = 15, 31, 47 and so on, so the time limit can
        // be overrun by a few yields.
        for (int i = 0;; ++i) {
            if (ready())
                return true;
            if ((i & 15) == 15 && std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::yield();
        }
    }

    // Runs on the database thread until `stopping`; calls still queued then
    // are answered false.
    static void serve(const std::shared_ptr<TranslationCacheQueue> &queue, const QString &databasePath,
                      const QString &connectionName)
    {
        QThread::currentThread()->setObjectName(QStringLiteral("TranslationCacheDatabase"));
        // Declared before the lock and so destroyed after it: the mutex is already released while
        // the connection closes.
        TranslationCacheWorker worker(databasePath, connectionName);
        std::unique_lock lock(queue->mutex);
        queue->worker = &worker;
        for (;;) {
            if (queue->calls.empty() && !queue->stopping) {
                // The mutex is free during the spin; otherwise no caller could post the call that
                // the spin is looking for.
                lock.unlock();
                spin([&queue] { return queue->queued.load(std::memory_order_relaxed) > 0; }, kThreadSpinNs);
                lock.lock();
                queue->threadSleeping = true;
                // The condition is tested before sleeping, so a call posted between the spin and
                // this line is not missed. The spin does not watch stopping, which is noticed here
                // once the spin has run out.
                queue->posted.wait(lock, [&queue] { return queue->stopping || !queue->calls.empty(); });
                queue->threadSleeping = false;
            }
            if (queue->stopping)
                break;
            Call *call = queue->calls.front();
            queue->calls.pop_front();
            queue->queued.fetch_sub(1, std::memory_order_relaxed);
            // The function runs without the mutex, so other threads can queue calls during a slow
            // statement. The call itself stays valid because its caller is still waiting.
            lock.unlock();
            const bool result = (*call->function)(worker);
            lock.lock();
            answer(call, result);
        }
        // The mutex is still held here. Without these answers, callers that queued before stopping
        // was set would wait for ever.
        for (Call *call : std::as_const(queue->calls))
            answer(call, false);
        queue->calls.clear();
        queue->queued.store(0);
        queue->worker = nullptr;
    }

    // Under the mutex. Once it sees `finished` the caller may destroy the
    // call: nothing of it is touched after.
    static void answer(Call *call, bool result)
    {
        // sleeping is read before finished is set, because a spinning caller may return at once
        // and take the call with it. A sleeping caller has to regain the mutex, held here, before
        // it can leave, so answered still exists for the notify.
        call->result = result;
        const bool sleeping = call->sleeping;
        call->finished.store(true, std::memory_order_release);
        if (sleeping)
            call->answered.notify_one();
    }

    // In nanoseconds: the thread looks for 50 us and a caller for 100 us before going to sleep.
    static constexpr qint64 kThreadSpinNs = 50000;
    static constexpr qint64 kCallerSpinNs = 100000;
};

// Returns after the first attempt to open the file has ended. A failure is not reported here;
// lastError tells of it.
TranslationCache::TranslationCache(const QString &databasePath)
{
    m_databasePath = TranslationCacheFiles::databasePath(databasePath, QStringLiteral("translation-cache.sqlite"));
    // Qt keeps connection names for the whole process. The random part keeps two caches apart even
    // when they use the same file.
    const QString connectionName = QStringLiteral("zvk-translation-cache-%1")
                                       .arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    m_queue = std::make_shared<TranslationCacheQueue>();
    {
        // serve stops at this mutex until threadId is written, so calls made later from the
        // database thread are recognised. The thread receives its own copy of the shared pointer,
        // which keeps the queue alive after the cache is gone.
        std::lock_guard lock(m_queue->mutex);
        m_thread = std::thread(&TranslationCacheQueue::serve, m_queue, m_databasePath, connectionName);
        m_queue->threadId = m_thread.get_id();
    }

    // A failed open leaves the worker not ready; every later call tries again.
    runOnDatabaseThread([](TranslationCacheWorker &worker) { return worker.ensureOpen(); });
}

TranslationCache::~TranslationCache()
{
    // A function running on the database thread may be what destroys the cache. The close then
    // runs at once instead of queuing, and calls still waiting are answered false when serve sees
    // stopping.
    const bool onDatabaseThread = std::this_thread::get_id() == m_thread.get_id();
    // Queued behind every call already waiting, which are answered first.
    runOnDatabaseThread([](TranslationCacheWorker &worker) {
        worker.closeConnection();
        return true;
    });
    {
        std::lock_guard lock(m_queue->mutex);
        m_queue->stopping = true;
    }
    m_queue->posted.notify_one();
    // The thread cannot wait for itself: it ends once the running call returns.
    if (onDatabaseThread)
        m_thread.detach();
    else
        m_thread.join();
}

// Returns the SHA-256 as 64 hex characters. The separator after each part makes a = "ab", b = "c"
// differ from a = "a", b = "bc". Changing the parts, their order or the leading tag turns the
// entries already stored into misses.
QString TranslationCache::makeKey(const TranslationRequest &request, const QString &a, const QString &b) const
{
    static const char separator = '\x1f';
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const QString parts[] = {QStringLiteral("zvk-cache-v1"), a, b, request.sourceLanguage,
                             request.targetLanguage, request.text, request.context};
    for (const QString &part : parts) {
        hash.addData(part.toUtf8());
        hash.addData(QByteArrayView(&separator, 1));
    }
    // An empty profile and "cad" share one key. Another profile adds its name to the hash and so
    // has entries of its own.
    if (!request.profile.isEmpty() && request.profile != QLatin1String("cad")) {
        hash.addData(QByteArrayView("profile="));
        hash.addData(request.profile.toUtf8());
        hash.addData(QByteArrayView(&separator, 1));
    }
    return QString::fromLatin1(hash.result().toHex());
}

// Returns the function's own answer after it has run, so callers may capture their locals by
// reference. False also means that the cache is shutting down.
bool TranslationCache::runOnDatabaseThread(const std::function<bool(TranslationCacheWorker &)> &function) const
{
    // Nothing of this object is touched once the call is queued: the cache
    // may be destroyed while this caller waits.
    const std::shared_ptr<TranslationCacheQueue> queue = m_queue;
    std::unique_lock lock(queue->mutex);
    // A function that calls the cache again is already on the database thread, and queuing would
    // make that thread wait for itself. The inner function therefore runs directly, in the middle
    // of the outer call.
    if (std::this_thread::get_id() == queue->threadId) {
        TranslationCacheWorker *worker = queue->worker;
        lock.unlock();
        return worker && function(*worker);
    }
    // Once stopping is set the thread serves no further calls, so one queued now might never be
    // answered.
    if (queue->stopping)
        return false;
    TranslationCacheQueue::Call call;
    call.function = &function;
    // Behind other calls the answer is far off: spinning would only take
    // the processor from the thread that serves them.
    const bool next = queue->calls.empty();
    queue->calls.push_back(&call);
    queue->queued.fetch_add(1, std::memory_order_relaxed);
    if (queue->threadSleeping)
        queue->posted.notify_one();
    // An empty queue says nothing about a call that is already running; if that one takes long,
    // the spin's time limit sends this caller to sleep.
    if (next) {
        lock.unlock();
        // The result is read here without the mutex. The acquire pairs with the release in answer,
        // which makes the result written before it visible.
        if (TranslationCacheQueue::spin([&call] { return call.finished.load(std::memory_order_acquire); },
                                        TranslationCacheQueue::kCallerSpinNs))
            return call.result;
        lock.lock();
    }
    // Set under the mutex that answer also needs: either answer sees the flag and notifies, or it
    // has already finished, which the wait tests before sleeping.
    call.sleeping = true;
    call.answered.wait(lock, [&call] { return call.finished.load(std::memory_order_acquire); });
    return call.result;
}

// The worker writes straight into the caller's result, which needs no lock because the caller is
// blocked meanwhile.
bool TranslationCache::lookup(const QString &key, TranslationResult *result)
{
    if (!result || key.isEmpty())
        return false;
    return runOnDatabaseThread([&key, result](TranslationCacheWorker &worker) {
        return worker.lookup(QStringLiteral("translation_cache"), key, result);
    });
}

// False covers a refused entry as well as a failed write; a refused one leaves lastError
// unchanged.
bool TranslationCache::store(const QString &key, const TranslationResult &result)
{
    if (!storable(key, result))
        return false;
    return runOnDatabaseThread([&](TranslationCacheWorker &worker) { return worker.store(key, result); });
}

bool TranslationCache::remove(const QString &key)
{
    if (key.isEmpty())
        return false;
    return runOnDatabaseThread([&key](TranslationCacheWorker &worker) {
        return worker.remove(QStringLiteral("translation_cache"), key);
    });
}

// An empty batch succeeds without a trip to the database thread.
bool TranslationCache::storeBatch(const TranslationCacheBatch &batch)
{
    if (batch.isEmpty())
        return true;
    return runOnDatabaseThread([&batch](TranslationCacheWorker &worker) { return worker.storeBatch(batch); });
}

namespace {

// One hand-off serves the whole list, so calls from other threads do not come between the lookups.
// Misses, empty keys and failed lookups are simply absent from found, which is not cleared first:
// earlier entries stay unless their key is hit again.
void lookupAll(const TranslationCache &cache, const char *table, const QStringList &keys,
               QHash<QString, TranslationResult> *found)
{
    if (!found || keys.isEmpty())
        return;
    cache.runOnDatabaseThread([table, &keys, found](TranslationCacheWorker &worker) {
        const QString name = QString::fromLatin1(table);
        for (const QString &key : keys) {
            TranslationResult result;
            if (!key.isEmpty() && worker.lookup(name, key, &result))
                found->insert(key, result);
        }
        return true;
    });
}

} // namespace

void TranslationCache::lookupBatch(const QStringList &keys, QHash<QString, TranslationResult> *found)
{
    lookupAll(*this, kCacheTable, keys, found);
}

void TranslationCache::lookupRecoveryBatch(const QStringList &keys, QHash<QString, TranslationResult> *found)
{
    lookupAll(*this, kRecoveryTable, keys, found);
}

bool TranslationCache::lookupRecovery(const QString &key, TranslationResult *result)
{
    if (!result || key.isEmpty())
        return false;
    return runOnDatabaseThread([&key, result](TranslationCacheWorker &worker) {
        return worker.lookup(QStringLiteral("translation_recovery"), key, result);
    });
}

bool TranslationCache::storeRecoveryBatch(const QList<QPair<QString, TranslationResult>> &pairs)
{
    if (pairs.isEmpty())
        return true;
    return runOnDatabaseThread(
        [&pairs](TranslationCacheWorker &worker) { return worker.storeRecoveryBatch(pairs); });
}

bool TranslationCache::removeRecovery(const QString &key)
{
    if (key.isEmpty())
        return false;
    return runOnDatabaseThread([&key](TranslationCacheWorker &worker) {
        return worker.remove(QStringLiteral("translation_recovery"), key);
    });
}

// The id is trimmed here and in storeBudgetUsage, so " run-7 " and "run-7" address the same row.
bool TranslationCache::loadBudgetUsage(const QString &operationId, AiBudgetUsageSummary *summary)
{
    const QString id = operationId.trimmed();
    if (!summary || id.isEmpty())
        return false;
    return runOnDatabaseThread(
        [&id, summary](TranslationCacheWorker &worker) { return worker.loadBudgetUsage(id, summary); });
}

bool TranslationCache::storeBudgetUsage(const AiBudgetUsageSummary &summary)
{
    // The copy carries the trimmed id, and the lambda can refer to it because this call blocks
    // until the row is written.
    AiBudgetUsageSummary trimmed = summary;
    trimmed.operationId = summary.operationId.trimmed();
    if (trimmed.operationId.isEmpty())
        return false;
    return runOnDatabaseThread(
        [&trimmed](TranslationCacheWorker &worker) { return worker.storeBudgetUsage(trimmed); });
}

// Hands the notice out once: the swap leaves the worker's text empty, so a second call returns
// nothing until another file has been moved aside.
QString TranslationCache::takeRecoveryNotice()
{
    QString notice;
    runOnDatabaseThread([&notice](TranslationCacheWorker &worker) {
        notice.swap(worker.recoveryNotice);
        return true;
    });
    return notice;
}

// Waits its turn like the other calls, so the text may belong to another thread's call that failed
// in between. A later successful statement does not clear it; a successful open does.
QString TranslationCache::lastError() const
{
    QString error;
    runOnDatabaseThread([&error](TranslationCacheWorker &worker) {
        error = worker.lastError;
        return true;
    });
    return error;
}
