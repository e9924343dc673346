/*
 * Keeps the progress of batch runs in an SQLite database, one row per run and one per file, so
 * that an interrupted batch can be resumed. The connection and schema are set up on demand by
 * ensureOpen. Changes to a file's state are described as a Transition and carried out by
 * runTransition in one transaction, together with the run's counts and, on request, its status.
 * Prepared statements are shared by their SQL text, so a result must be read and finished before
 * the same text runs again. A run stays open until clearBatch or finalizeBatch sets cleared_at_ms.
 */
#include "batch/BatchCheckpointStore.h"
#include "batch/BatchCheckpointStore_p.h"

#include "translation/resources/GlossarySql.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QSqlError>
#include <QStandardPaths>

#include <array>

namespace {

using BatchCheckpointText::newUuid;
using BatchCheckpointText::withDriverText;

// readFiles reads these columns by position, 0 to 16, so a change of order here needs the same
// change there. COALESCE turns a missing task id into an empty text and unknown points into -1.
const char kFilesColumns[] =
    "SELECT file_id, batch_id, input_path, output_path, relative_input_path, source_size, source_modified_ms, "
    "operation_id, billing_units, work_state, billing_state, COALESCE(task_id,''), attempt_started_ms, "
    "output_size, output_modified_ms, last_error, COALESCE(charged_points,-1) FROM batch_files";

// The columns a transition's counts depend on, for the rows it touches.
const char kCountedColumns[] = "SELECT file_id,batch_id,work_state,billing_state,billing_units FROM batch_files";

// The position of a text is the numeric value of its enumerator, since keyOf and valueOf cast
// between the two. Reordering the texts would give stored rows another meaning. The first entry
// also serves as the fallback.
const std::array<const char *, 7> kWorkStateKeys = {"PENDING", "QUEUED", "RUNNING", "OUTPUT_COMMITTED",
                                                    "FAILED", "CANCELLED", "MISSING"};
// Same rule as above. countFile treats NONE and PENDING as unsettled, and the lookup in
// openOrCreate excludes the other three by name, so a new state has to be placed in both.
const std::array<const char *, 5> kBillingStateKeys = {"NONE", "PENDING", "SETTLED", "DEFERRED", "REJECTED"};

// Adds (sign 1) or removes (sign -1) one file from a run's counts.
void countFile(BatchCheckpointSummary &counts, BatchWorkState work, BatchBillingState billing, qint64 units,
               int sign)
{
    // Each file adds to the total and to exactly one of committed, failed, cancelled, missing and
    // pending, so these five sum to the total. unsettledBilling is a part of committed.
    counts.total += sign;
    switch (work) {
    case BatchWorkState::OutputCommitted:
        counts.committed += sign;
        // A committed file with 12 units and billing PENDING raises both committed and
        // unsettledBilling; with 0 units it raises committed alone.
        if (units > 0 && (billing == BatchBillingState::None || billing == BatchBillingState::Pending))
            counts.unsettledBilling += sign;
        break;
    case BatchWorkState::Failed:
        counts.failed += sign;
        break;
    case BatchWorkState::Cancelled:
        counts.cancelled += sign;
        break;
    case BatchWorkState::Missing:
        counts.missing += sign;
        break;
    // Queued and running files count as pending too: the number tells how many files are not
    // finished yet.
    default:
        counts.pending += sign;
        break;
    }
}

// A row as it stood before a transition's update, with what countFile needs to take it out of the
// counts again.
struct CountedRow
{
    // Finds the row again after the update, when the transition's own condition may no longer
    // match it, as with work_state='PENDING' once the state is QUEUED.
    QString fileId;
    QString batchId;
    BatchWorkState work;
    BatchBillingState billing;
    qint64 units;
};

} // namespace

// Nothing is opened or created on disk here; ensureOpen does that at first use. Qt registers
// connections by name, so the unique suffix keeps two stores in one process from replacing each
// other's connection.
BatchCheckpointStore::BatchCheckpointStore(const QString &databasePath)
    : m_databasePath(databasePath.trimmed())
    , m_connectionName(QStringLiteral("telvo-batch-checkpoint-%1").arg(newUuid()))
{
    if (m_databasePath.isEmpty()) {
        m_databasePath = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                             .filePath(QStringLiteral("batch-checkpoints.sqlite"));
    }
}

BatchCheckpointStore::~BatchCheckpointStore()
{
    // The order matters: Qt wants no query or database handle left when a connection is removed,
    // so the held statements go first, then the handle, then the registration.
    m_statements.clear();
    if (m_db.isValid()) {
        m_db.close();
        m_db = QSqlDatabase();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

// Gives one spelling per file, since rows are found by comparing path texts. An existing path has
// its links resolved; a path that does not exist has no canonical form and becomes a cleaned
// absolute one, so `/data/a/../b.txt` turns into `/data/b.txt`. Blank input gives an empty string.
QString BatchCheckpointStore::normalizedPath(const QString &path)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        return {};
    const QFileInfo info(trimmed);
    QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty())
        resolved = info.absoluteFilePath();
    return QDir::fromNativeSeparators(QDir::cleanPath(resolved));
}

// Identifies a job by five normalized parts, so extra spaces or another letter case in `kind` lead
// to the same run. The resume payload is not part of the key and may change between openings.
// Changing the parts or their normalization would leave stored runs unfindable.
QString BatchCheckpointStore::jobKey(const BatchCheckpointSpec &spec)
{
    const QStringList parts = {spec.kind.trimmed().toLower(), spec.accountScope.trimmed(),
                               normalizedPath(spec.sourceRoot), normalizedPath(spec.outputRoot),
                               spec.configFingerprint.trimmed()};
    // The separator keeps neighbouring parts apart: without it "ab" and "c" would hash like "a"
    // and "bc".
    return QString::fromLatin1(
        QCryptographicHash::hash(parts.join(QChar(0x1F)).toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString BatchCheckpointStore::newOperationId()
{
    return QStringLiteral("batch-%1").arg(newUuid());
}

namespace {

// The stored text of an enumeration value; the first text for a value outside it.
template<size_t N>
QString keyOf(const std::array<const char *, N> &keys, qint32 value)
{
    // The range check guards the array access: with 7 texts, the values -1 and 7 both give the
    // first one.
    return QString::fromLatin1(value >= 0 && value < qint32(N) ? keys[size_t(value)] : keys[0]);
}

// The value of a stored text, trimmed and upper-cased first; 0 when unknown.
template<size_t N>
qint32 valueOf(const std::array<const char *, N> &keys, const QString &key)
{
    // " queued " matches "QUEUED" and gives 1.
    const QString wanted = key.trimmed().toUpper();
    for (size_t i = 0; i < N; ++i) {
        if (wanted == QLatin1String(keys[i]))
            return qint32(i);
    }
    return 0;
}

} // namespace

QString BatchCheckpointStore::workStateKey(BatchWorkState state)
{
    return keyOf(kWorkStateKeys, qint32(state));
}

// A text that is not in the list reads as Pending, so such a file counts as still to be done.
BatchWorkState BatchCheckpointStore::workStateFromKey(const QString &key)
{
    return BatchWorkState(valueOf(kWorkStateKeys, key));
}

QString BatchCheckpointStore::billingStateKey(BatchBillingState state)
{
    return keyOf(kBillingStateKeys, qint32(state));
}

// An unknown text reads as None, which countFile treats as unsettled when the file is committed
// and has units.
BatchBillingState BatchCheckpointStore::billingStateFromKey(const QString &key)
{
    return BatchBillingState(valueOf(kBillingStateKeys, key));
}

// Prepares each SQL text once and hands out a pointer to the held statement. m_statements owns it,
// so callers must not delete it, and they are done with one result before running the next
// statement. A text that fails to prepare is not kept and is tried again on the next call.
QSqlQuery *BatchCheckpointStore::prepared(const QString &sql, QString *driverError)
{
    auto it = m_statements.find(sql);
    if (it != m_statements.end())
        return &it.value();
    QSqlQuery query(m_db);
    if (!query.prepare(sql)) {
        GlossarySql::setError(driverError, query.lastError().text());
        return nullptr;
    }
    return &m_statements.insert(sql, query).value();
}

// Binds the values in placeholder order and executes. On failure it returns null with the driver's
// text; on success it leaves driverError as it was, which lets callers such as openOrCreate test
// the text afterwards. Callers that read rows finish the query themselves.
QSqlQuery *BatchCheckpointStore::run(const QString &sql, const QVariantList &values, QString *driverError)
{
    QSqlQuery *query = prepared(sql, driverError);
    if (!query)
        return nullptr;
    // The text columns are NOT NULL: a null string is stored as an empty
    // one. Only an invalid QVariant stands for NULL.
    for (int i = 0; i < values.size(); ++i) {
        const QVariant &value = values.at(i);
        if (value.typeId() == QMetaType::QString && value.toString().isNull())
            query->bindValue(i, QStringLiteral(""));
        else
            query->bindValue(i, value);
    }
    if (!query->exec()) {
        GlossarySql::setError(driverError, query->lastError().text());
        // Resets the held statement so that the failed execution does not stay active until its
        // next use.
        query->finish();
        return nullptr;
    }
    return query;
}

bool BatchCheckpointStore::begin(QString *driverError)
{
    // IMMEDIATE takes the write lock at once: a deferred transaction that reads
    // first could not be upgraded once another connection has committed.
    QSqlQuery *query = run(QStringLiteral("BEGIN IMMEDIATE"), {}, driverError);
    // On true a transaction is open and must end in COMMIT or rollback. If another connection
    // holds the write lock, SQLite waits for up to the busy timeout set in ensureOpen before this
    // fails.
    return query != nullptr;
}

void BatchCheckpointStore::rollback()
{
    // A failed step may leave a held statement in the middle of its rows. Resetting them all first
    // ends those reads before the transaction is undone.
    for (auto it = m_statements.begin(); it != m_statements.end(); ++it)
        it.value().finish();
    QSqlQuery query(m_db);
    // The result is ignored because runTransition also comes here when BEGIN itself failed and
    // there is nothing to roll back.
    query.exec(QStringLiteral("ROLLBACK"));
    // The counts may have been read inside the rolled-back transaction.
    m_counts.clear();
}

// Can be called before every operation: once initialized it only clears the error text and
// returns. A failure leaves m_initialized false, so the next call tries the whole setup again,
// which works because each schema step first checks what already exists.
bool BatchCheckpointStore::ensureOpen(QString *error)
{
    GlossarySql::setError(error, QString());
    if (m_initialized && m_db.isOpen())
        return true;
    // An in-memory database has no directory to create and cannot use a write-ahead log.
    const bool inMemory = m_databasePath == QLatin1String(":memory:");
    if (!inMemory && !QDir().mkpath(QFileInfo(m_databasePath).absolutePath())) {
        GlossarySql::setError(error, QStringLiteral("无法创建断点数据库目录"));
        return false;
    }
    // The handle stays valid after a failed open, so a second call opens it again instead of
    // registering the same connection name twice.
    if (!m_db.isValid()) {
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
        m_db.setDatabaseName(m_databasePath);
        // Makes a statement wait up to 5000 ms for another connection's lock before it reports the
        // database as busy.
        m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    }
    if (!m_db.isOpen() && !m_db.open()) {
        GlossarySql::setError(error, withDriverText(QStringLiteral("无法打开断点数据库"), m_db.lastError().text()));
        return false;
    }
    {
        QSqlQuery pragma(m_db);
        // SQLite leaves foreign keys off for each new connection, and ON DELETE CASCADE depends on
        // them. The setting has no effect inside a transaction, so it comes before begin.
        pragma.exec(QStringLiteral("PRAGMA foreign_keys = ON"));
        if (!inMemory) {
            // In this mode readers do not block the writer, nor the writer the readers. It cannot
            // be switched on inside a transaction either.
            pragma.exec(QStringLiteral("PRAGMA journal_mode = WAL"));
            // Syncs the log at each commit, so a recorded state survives a loss of power and not
            // just a crash of the process.
            pragma.exec(QStringLiteral("PRAGMA synchronous = FULL"));
        }
    }
    QString driverError;
    // Creating, upgrading and repairing share one transaction: another process opening the same
    // file waits and then sees all of it or none.
    if (!begin(&driverError)) {
        GlossarySql::setError(error, withDriverText(QStringLiteral("无法初始化断点数据库"), driverError));
        return false;
    }
    const auto fail = [&](const char *message) {
        rollback();
        GlossarySql::setError(error, withDriverText(QString::fromUtf8(message), driverError));
        return false;
    };
    // UNIQUE(batch_id, input_path) is what lets the transitions address one file by its run and
    // path. task_id and charged_points may be NULL, meaning no task and unknown points. task_id
    // has no such constraint, so bindTask has runTransition check it.
    const QStringList schema = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS batch_runs (batch_id TEXT PRIMARY KEY, job_key TEXT NOT NULL, "
                       "kind TEXT NOT NULL, account_scope TEXT NOT NULL, source_root TEXT NOT NULL, output_root "
                       "TEXT NOT NULL, config_fingerprint TEXT NOT NULL, resume_payload TEXT NOT NULL DEFAULT '', "
                       "status TEXT NOT NULL, created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, "
                       "cleared_at_ms INTEGER)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS batch_runs_lookup_idx ON batch_runs(job_key, cleared_at_ms, "
                       "updated_at_ms)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS batch_files (file_id TEXT PRIMARY KEY, batch_id TEXT NOT NULL, "
                       "input_path TEXT NOT NULL, output_path TEXT NOT NULL, relative_input_path TEXT NOT NULL, "
                       "source_size INTEGER NOT NULL, source_modified_ms INTEGER NOT NULL, operation_id TEXT NOT "
                       "NULL, billing_units INTEGER NOT NULL DEFAULT 0, work_state TEXT NOT NULL, billing_state "
                       "TEXT NOT NULL, task_id TEXT, attempt_started_ms INTEGER NOT NULL DEFAULT 0, output_size "
                       "INTEGER NOT NULL DEFAULT 0, output_modified_ms INTEGER NOT NULL DEFAULT 0, last_error TEXT "
                       "NOT NULL DEFAULT '', charged_points INTEGER, created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, "
                       "FOREIGN KEY(batch_id) REFERENCES batch_runs(batch_id) ON DELETE CASCADE, "
                       "UNIQUE(batch_id, input_path))"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS batch_files_state_idx ON batch_files(batch_id, work_state, "
                       "billing_state)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS batch_files_task_idx ON batch_files(task_id)"),
    };
    for (const QString &sql : schema) {
        QSqlQuery query(m_db);
        if (!query.exec(sql)) {
            driverError = query.lastError().text();
            return fail("无法创建断点数据表");
        }
    }
    // Columns later versions added to tables an earlier version made. The
    // points of files an earlier version settled stay unknown (NULL).
    const struct
    {
        const char *table;
        const char *column;
        const char *definition;
    } added[] = {
        {"batch_runs", "resume_payload", "resume_payload TEXT NOT NULL DEFAULT ''"},
        {"batch_files", "charged_points", "charged_points INTEGER"},
    };
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so each added column is looked
    // up and appended if absent. A newly made table already has both and is skipped.
    for (const auto &column : added) {
        bool present = false;
        QSqlQuery info(m_db);
        if (!info.exec(QStringLiteral("PRAGMA table_info(%1)").arg(QLatin1String(column.table)))) {
            driverError = info.lastError().text();
            return fail("无法检查断点数据库版本");
        }
        // table_info returns one row per column, with the column's name at position 1.
        while (info.next())
            present = present || info.value(1).toString() == QLatin1String(column.column);
        if (present)
            continue;
        // Table and column names cannot be bound as values, so they are put into the text; they
        // come from the constant list above.
        QSqlQuery alter(m_db);
        if (!alter.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2")
                            .arg(QLatin1String(column.table), QLatin1String(column.definition)))) {
            driverError = alter.lastError().text();
            return fail("无法升级断点数据库");
        }
    }
    // Rows of the earlier version: a pending file without a task that carries an
    // error had failed. The reconciliation's own note on a vanished output marks
    // a file that is waiting to be translated again, not a failure.
    {
        // Runs at each initialization, not just after an upgrade. A PENDING row without a task and
        // with the error "x" becomes FAILED; one whose error is blank or equals the note stays
        // PENDING.
        QSqlQuery repair(m_db);
        repair.prepare(QStringLiteral("UPDATE batch_files SET work_state='FAILED',updated_at_ms=? WHERE "
                                      "work_state='PENDING' AND task_id IS NULL AND TRIM(last_error)<>'' AND "
                                      "last_error<>?"));
        repair.addBindValue(GlossarySql::nowMs());
        repair.addBindValue(BatchCheckpointText::staleOutputNote());
        if (!repair.exec()) {
            driverError = repair.lastError().text();
            return fail("无法修复旧版断点状态");
        }
    }
    QSqlQuery commit(m_db);
    if (!commit.exec(QStringLiteral("COMMIT"))) {
        driverError = commit.lastError().text();
        return fail("无法提交断点数据库初始化");
    }
    // Set only after the commit, so a rolled-back setup is not taken for a finished one.
    m_initialized = true;
    m_counts.clear();
    // No counts are held yet; -1 makes the first syncCountsWithDatabase see a difference and store
    // the current version.
    m_dataVersion = -1;
    return true;
}

// Does not open the database or start a transaction, so openOrCreate can use it inside its own. An
// empty list means either no rows or a failed read; only driverError tells them apart.
QList<BatchCheckpointFile> BatchCheckpointStore::readFiles(const QString &batchId, QString *driverError)
{
    QList<BatchCheckpointFile> list;
    // The order ignores the case of ASCII letters, so "B.txt" comes after "a.txt".
    QSqlQuery *query = run(QString::fromLatin1(kFilesColumns)
                               + QStringLiteral(" WHERE batch_id=? ORDER BY relative_input_path COLLATE NOCASE"),
                           {batchId}, driverError);
    if (!query)
        return list;
    while (query->next()) {
        BatchCheckpointFile file;
        file.fileId = query->value(0).toString();
        file.batchId = query->value(1).toString();
        file.inputPath = query->value(2).toString();
        file.outputPath = query->value(3).toString();
        file.relativeInputPath = query->value(4).toString();
        file.sourceSize = query->value(5).toLongLong();
        file.sourceModifiedMs = query->value(6).toLongLong();
        file.operationId = query->value(7).toString();
        file.billingUnits = query->value(8).toLongLong();
        file.workState = workStateFromKey(query->value(9).toString());
        file.billingState = billingStateFromKey(query->value(10).toString());
        file.taskId = query->value(11).toString();
        file.attemptStartedMs = query->value(12).toLongLong();
        file.outputSize = query->value(13).toLongLong();
        file.outputModifiedMs = query->value(14).toLongLong();
        file.lastError = query->value(15).toString();
        file.chargedPoints = query->value(16).toLongLong();
        list.append(file);
    }
    // Ends the read before the caller writes to the same table or commits.
    query->finish();
    return list;
}

// ensureOpen clears `error` first, so a text found in it afterwards belongs to this call. An
// unknown run gives an empty list without an error.
QList<BatchCheckpointFile> BatchCheckpointStore::files(const QString &batchId, QString *error)
{
    if (!ensureOpen(error))
        return {};
    QString driverError;
    QList<BatchCheckpointFile> list = readFiles(batchId, &driverError);
    if (!driverError.isEmpty())
        GlossarySql::setError(error, withDriverText(QStringLiteral("无法读取文件断点"), driverError));
    return list;
}

// Must come before held counts are used. If version 4 was remembered and the database now reports
// 5, another connection may have changed any run, so all held counts are dropped.
bool BatchCheckpointStore::syncCountsWithDatabase(QString *driverError)
{
    // data_version changes only when another connection commits; this
    // object's own commits keep the counts it holds exact.
    QSqlQuery *query = run(QStringLiteral("PRAGMA data_version"), {}, driverError);
    if (!query)
        return false;
    const qint64 version = query->next() ? query->value(0).toLongLong() : -1;
    query->finish();
    if (version != m_dataVersion)
        m_counts.clear();
    m_dataVersion = version;
    return true;
}

// Answers from the held counts when it can, otherwise reads them and holds them. A run without
// files gives zeros, which are held as well.
bool BatchCheckpointStore::countsFor(const QString &batchId, BatchCheckpointSummary *counts, QString *driverError)
{
    const auto cached = m_counts.constFind(batchId);
    if (cached != m_counts.constEnd()) {
        *counts = cached.value();
        return true;
    }
    // Grouped on the stored texts, which are mapped as `files` maps them.
    QSqlQuery *query = run(QStringLiteral("SELECT work_state,billing_state,billing_units>0,COUNT(*) FROM batch_files "
                                          "WHERE batch_id=? GROUP BY work_state,billing_state,billing_units>0"),
                           {batchId}, driverError);
    if (!query)
        return false;
    // Each group is counted once as a single file and then multiplied by its number of rows, so
    // countFile stays the one place that assigns states. Three committed rows with units and
    // billing PENDING add 3 to total, committed and unsettledBilling.
    BatchCheckpointSummary fresh;
    while (query->next()) {
        const int rows = query->value(3).toInt();
        BatchCheckpointSummary one;
        // The third column is the result of billing_units>0, so 0 or 1 stands in for the units;
        // countFile asks only whether they are above 0.
        countFile(one, workStateFromKey(query->value(0).toString()), billingStateFromKey(query->value(1).toString()),
                  query->value(2).toLongLong(), 1);
        fresh.total += rows * one.total;
        fresh.committed += rows * one.committed;
        fresh.pending += rows * one.pending;
        fresh.failed += rows * one.failed;
        fresh.cancelled += rows * one.cancelled;
        fresh.missing += rows * one.missing;
        fresh.unsettledBilling += rows * one.unsettledBilling;
    }
    query->finish();
    *counts = fresh;
    // When this is read inside a transaction the counts may include uncommitted changes, so
    // rollback has to clear them.
    m_counts.insert(batchId, fresh);
    return true;
}

// Checks for commits by other connections before it trusts held counts. A failure returns zeros
// together with an error text, so the text must be checked before the numbers are used.
BatchCheckpointSummary BatchCheckpointStore::summary(const QString &batchId, QString *error)
{
    BatchCheckpointSummary counts;
    if (!ensureOpen(error))
        return counts;
    QString driverError;
    if (!syncCountsWithDatabase(&driverError) || !countsFor(batchId, &counts, &driverError)) {
        GlossarySql::setError(error, withDriverText(QStringLiteral("无法读取文件断点"), driverError));
        return {};
    }
    return counts;
}

// Runs inside the caller's transaction and leaves the rollback to it. The counts must already
// include the change, because the status is derived from them.
bool BatchCheckpointStore::updateBatchStatus(const QString &batchId, QString *error)
{
    BatchCheckpointSummary counts;
    QString driverError;
    if (!countsFor(batchId, &counts, &driverError)) {
        GlossarySql::setError(error, withDriverText(QStringLiteral("无法读取文件断点"), driverError));
        return false;
    }
    // Failed, cancelled and missing files do not keep a run active: 2 committed and 1 failed with
    // none pending give COMPLETED. cleared_at_ms is not touched, so the run remains open until it
    // is archived.
    const QString status = counts.pending > 0 ? QStringLiteral("ACTIVE") : QStringLiteral("COMPLETED");
    if (!run(QStringLiteral("UPDATE batch_runs SET status=?,updated_at_ms=? WHERE batch_id=?"),
             {status, GlossarySql::nowMs(), batchId}, &driverError)) {
        GlossarySql::setError(error, withDriverText(QStringLiteral("无法更新批次断点状态"), driverError));
        return false;
    }
    return true;
}

// Carries out one change of file rows: it takes the write lock, checks the held counts and the
// task number, remembers the affected rows, updates them, corrects the counts and the status, and
// commits. A failure at any step after opening goes through `fail`, which undoes the change and
// drops the counts, so database and counts do not drift apart.
bool BatchCheckpointStore::runTransition(const Transition &transition, QString *error)
{
    if (!ensureOpen(error))
        return false;
    QString driverError;
    const auto fail = [&](const QString &text) {
        rollback();
        GlossarySql::setError(error, text);
        return false;
    };
    if (!begin(&driverError))
        return fail(withDriverText(transition.message, driverError));
    // Done under the write lock, so no other connection can commit between this check and the end
    // of the transaction.
    if (!syncCountsWithDatabase(&driverError))
        return fail(withDriverText(transition.message, driverError));

    // Tasks are later addressed by task_id alone, so one number must not belong to two files. The
    // first two whereValues have to be the run and the input path, in that order. If T1 belongs to
    // a.docx, binding it to b.docx is refused, while binding it to a.docx again passes.
    if (!transition.exclusiveTaskId.isEmpty()) {
        QVariantList values = {transition.exclusiveTaskId};
        values.append(transition.whereValues.mid(0, 2));
        QSqlQuery *held = run(QStringLiteral("SELECT 1 FROM batch_files WHERE task_id=? AND NOT (batch_id=? AND "
                                             "input_path=?) LIMIT 1"),
                              values, &driverError);
        if (!held)
            return fail(withDriverText(transition.message, driverError));
        const bool taken = held->next();
        held->finish();
        if (taken)
            return fail(withDriverText(transition.message, QStringLiteral("任务号已属于另一个文件")));
    }

    // The rows the change touches, before and after, keep the run counts exact.
    QList<CountedRow> before;
    // Uses the same condition as the update and runs before it, since the update may change the
    // very columns the condition tests.
    QSqlQuery *select = run(QString::fromLatin1(kCountedColumns) + QStringLiteral(" WHERE ") + transition.where,
                            transition.whereValues, &driverError);
    if (!select)
        return fail(withDriverText(transition.message, driverError));
    while (select->next()) {
        before.append({select->value(0).toString(), select->value(1).toString(),
                       workStateFromKey(select->value(2).toString()), billingStateFromKey(select->value(3).toString()),
                       select->value(4).toLongLong()});
    }
    select->finish();

    QSqlQuery *update = run(QStringLiteral("UPDATE batch_files SET ") + transition.set + QStringLiteral(" WHERE ")
                                + transition.where,
                            transition.setValues + transition.whereValues, &driverError);
    if (!update)
        return fail(withDriverText(transition.message, driverError));
    // Read at once, before another statement runs.
    const int changed = update->numRowsAffected();
    // No match usually means that the file is unknown or not in the state the transition starts
    // from; more than one means that the key was not unique. Both undo the update.
    if (transition.exactlyOne && changed != 1)
        return fail(withDriverText(transition.message, QString()));

    // A run whose counts are held gets the change's difference; one read
    // afresh inside the transaction already sees the change.
    QSet<QString> readAfresh;
    // Each touched row needs its own correction, but a run that was read afresh is already right
    // for all its rows, so its remaining rows are skipped.
    for (const CountedRow &row : std::as_const(before)) {
        if (readAfresh.contains(row.batchId))
            continue;
        if (!m_counts.contains(row.batchId)) {
            BatchCheckpointSummary counts;
            if (!countsFor(row.batchId, &counts, &driverError))
                return fail(withDriverText(transition.message, driverError));
            readAfresh.insert(row.batchId);
            continue;
        }
        QSqlQuery *after = run(QString::fromLatin1(kCountedColumns) + QStringLiteral(" WHERE file_id=?"),
                               {row.fileId}, &driverError);
        if (!after)
            return fail(withDriverText(transition.message, driverError));
        if (after->next()) {
            BatchCheckpointSummary &counts = m_counts[row.batchId];
            // The old state is taken out and the stored new one put in. From RUNNING to FAILED,
            // pending falls by 1 and failed rises by 1 while the total stays; from QUEUED to
            // RUNNING nothing changes.
            countFile(counts, row.work, row.billing, row.units, -1);
            countFile(counts, workStateFromKey(after->value(2).toString()),
                      billingStateFromKey(after->value(3).toString()), after->value(4).toLongLong(), 1);
        }
        after->finish();
    }

    // Follows the correction of the counts, from which the status is computed. The run of the
    // first row is the one refreshed; without a matching row there is no run to refresh.
    if (transition.refresh && !before.isEmpty()) {
        QString statusError;
        if (!updateBatchStatus(before.constFirst().batchId, &statusError))
            return fail(statusError);
    }
    // The counts were already changed in memory, so a failed commit must go through `fail`, which
    // clears them.
    if (!run(QStringLiteral("COMMIT"), {}, &driverError))
        return fail(withDriverText(transition.message, driverError));
    return true;
}

// Stores the operation id and units for a file without changing its state or billing state. The
// units decide later, in markOutputCommitted, whether billing is opened, so they have to be
// recorded before that call.
bool BatchCheckpointStore::recordBillingUsage(const QString &batchId, const QString &inputPath,
                                              const QString &operationId, qint64 billingUnits, QString *error)
{
    GlossarySql::setError(error, QString());
    const QString operation = operationId.trimmed();
    // Checked before the database is touched: 0 units or a blank operation id changes nothing.
    if (billingUnits <= 0 || operation.isEmpty()) {
        GlossarySql::setError(error, QStringLiteral("计费断点缺少操作号或计费单位"));
        return false;
    }
    Transition transition;
    transition.message = QStringLiteral("无法保存文件计费断点");
    transition.set = QStringLiteral("operation_id=?,billing_units=?,updated_at_ms=?");
    transition.setValues = {operation, billingUnits, GlossarySql::nowMs()};
    transition.where = QStringLiteral("batch_id=? AND input_path=?");
    transition.whereValues = {batchId, normalizedPath(inputPath)};
    return runTransition(transition, error);
}

// Moves a file from PENDING to QUEUED before it has a task number, which bindTask adds. Since the
// condition requires PENDING, a second dispatch of the same file matches no row.
bool BatchCheckpointStore::markDispatching(const QString &batchId, const QString &inputPath, QString *error)
{
    // Becomes attempt_started_ms, against which attemptProducedOutput compares an output found at
    // the next opening. It therefore has to be stored before the task can write its output.
    const qint64 now = GlossarySql::nowMs();
    Transition transition;
    transition.message = QStringLiteral("无法保存任务提交断点");
    transition.set = QStringLiteral("work_state='QUEUED',task_id=NULL,attempt_started_ms=?,last_error='',updated_at_ms=?");
    transition.setValues = {now, now};
    transition.where = QStringLiteral("batch_id=? AND input_path=? AND work_state='PENDING'");
    transition.whereValues = {batchId, normalizedPath(inputPath)};
    transition.refresh = true;
    return runTransition(transition, error);
}

// Expects the QUEUED state, so it belongs between markDispatching and markRunning. From then on
// the task number is enough to find the file. A blank number returns false with an empty error
// text.
bool BatchCheckpointStore::bindTask(const QString &batchId, const QString &inputPath, const QString &taskId,
                                    QString *error)
{
    GlossarySql::setError(error, QString());
    const QString task = taskId.trimmed();
    if (task.isEmpty())
        return false;
    Transition transition;
    transition.message = QStringLiteral("无法绑定任务断点");
    transition.set = QStringLiteral("task_id=?,updated_at_ms=?");
    transition.setValues = {task, GlossarySql::nowMs()};
    transition.where = QStringLiteral("batch_id=? AND input_path=? AND work_state='QUEUED'");
    transition.whereValues = {batchId, normalizedPath(inputPath)};
    // Turns on the ownership check in runTransition, which relies on whereValues starting with run
    // and path as set above.
    transition.exclusiveTaskId = task;
    return runTransition(transition, error);
}

// Sets state and error text for the rows with the given key, whatever state they are in. The
// status is refreshed because the pending count may change.
bool BatchCheckpointStore::executeStateUpdate(const QString &keyColumn, const QString &keyValue,
                                              BatchWorkState state, const QString &errorText, QString *error)
{
    Transition transition;
    transition.message = QStringLiteral("无法更新任务断点状态");
    transition.set = QStringLiteral("work_state=?,last_error=?,updated_at_ms=?");
    transition.setValues = {workStateKey(state), errorText,
                            GlossarySql::nowMs()};
    // The column name becomes part of the SQL text, so it must be a fixed name and not input; the
    // callers here pass task_id. The value itself is bound.
    transition.where = keyColumn + QStringLiteral("=?");
    transition.whereValues = {keyValue};
    transition.refresh = true;
    return runTransition(transition, error);
}

// The null error text is stored as an empty string by `run`, which removes an earlier message.
// QUEUED and RUNNING both count as pending, so the counts stay equal.
bool BatchCheckpointStore::markRunning(const QString &taskId, QString *error)
{
    return executeStateUpdate(QStringLiteral("task_id"), taskId, BatchWorkState::Running, QString(), error);
}

// Keeps task_id on the row, unlike markFileFailed, so the failed file can still be found by its
// task.
bool BatchCheckpointStore::markFailed(const QString &taskId, const QString &errorText, QString *error)
{
    return executeStateUpdate(QStringLiteral("task_id"), taskId, BatchWorkState::Failed, errorText, error);
}

bool BatchCheckpointStore::markCancelled(const QString &taskId, QString *error)
{
    return executeStateUpdate(QStringLiteral("task_id"), taskId, BatchWorkState::Cancelled, QString(), error);
}

// Changes the path only while the file is waiting and has no task; a file already dispatched keeps
// the path it was dispatched with.
bool BatchCheckpointStore::updatePendingOutputPath(const QString &batchId, const QString &inputPath,
                                                   const QString &outputPath, QString *error)
{
    Transition transition;
    transition.message = QStringLiteral("无法更新待处理文件的输出路径");
    transition.set = QStringLiteral("output_path=?,updated_at_ms=?");
    transition.setValues = {normalizedPath(outputPath), GlossarySql::nowMs()};
    transition.where = QStringLiteral("batch_id=? AND input_path=? AND work_state='PENDING' AND task_id IS NULL");
    transition.whereValues = {batchId, normalizedPath(inputPath)};
    // No matching row is an accepted outcome here, so true does not tell whether a path was
    // changed.
    transition.exactlyOne = false;
    return runTransition(transition, error);
}

// Records a finished output, but only after looking at the file itself, so a missing or empty one
// never becomes a committed row. Its size and time are taken from the same path that is stored.
bool BatchCheckpointStore::markOutputCommitted(const QString &taskId, const QString &outputPath, QString *error)
{
    GlossarySql::setError(error, QString());
    const QString output = normalizedPath(outputPath);
    const QFileInfo info(output);
    if (output.isEmpty() || !info.isFile() || info.size() <= 0) {
        GlossarySql::setError(error, QStringLiteral("完成输出不存在或为空"));
        return false;
    }
    Transition transition;
    transition.message = QStringLiteral("无法提交文件完成断点");
    // The CASE reads the units already on the row: 12 units open the billing as PENDING, 0 units
    // give NONE. The points are reset to unknown until a billing result arrives.
    transition.set = QStringLiteral("output_path=?,output_size=?,output_modified_ms=?,work_state='OUTPUT_COMMITTED',"
                                    "billing_state=CASE WHEN billing_units>0 THEN 'PENDING' ELSE 'NONE' END,"
                                    "charged_points=NULL,last_error='',updated_at_ms=?");
    transition.setValues = {output, info.size(), info.lastModified().toMSecsSinceEpoch(), GlossarySql::nowMs()};
    transition.where = QStringLiteral("task_id=?");
    transition.whereValues = {taskId};
    transition.refresh = true;
    return runTransition(transition, error);
}

// Fails a file by run and path, so it also serves one that never got a task number. Clearing
// task_id means that later calls for that task no longer find the row. A blank run or path returns
// false with an empty error text.
bool BatchCheckpointStore::markFileFailed(const QString &batchId, const QString &inputPath, const QString &errorText,
                                          QString *error)
{
    GlossarySql::setError(error, QString());
    const QString batch = batchId.trimmed();
    if (batch.isEmpty() || inputPath.trimmed().isEmpty())
        return false;
    Transition transition;
    transition.message = QStringLiteral("无法保存文件失败断点");
    transition.set = QStringLiteral("work_state='FAILED',task_id=NULL,last_error=?,updated_at_ms=?");
    transition.setValues = {errorText, GlossarySql::nowMs()};
    // Limited to unfinished states, so a late failure cannot overwrite a committed output.
    transition.where =
        QStringLiteral("batch_id=? AND input_path=? AND work_state IN ('PENDING','QUEUED','RUNNING')");
    transition.whereValues = {batch, normalizedPath(inputPath)};
    transition.refresh = true;
    return runTransition(transition, error);
}

// Puts a file back in the queue from whatever state it is in. The link to the task is removed,
// while operation id, units and attempt time stay as stored.
bool BatchCheckpointStore::markPending(const QString &batchId, const QString &inputPath, const QString &errorText,
                                       QString *error)
{
    Transition transition;
    transition.message = QStringLiteral("无法恢复待处理断点");
    transition.set = QStringLiteral("work_state='PENDING',task_id=NULL,last_error=?,updated_at_ms=?");
    transition.setValues = {errorText, GlossarySql::nowMs()};
    transition.where = QStringLiteral("batch_id=? AND input_path=?");
    transition.whereValues = {batchId, normalizedPath(inputPath)};
    transition.refresh = true;
    return runTransition(transition, error);
}

namespace {

// A charge below 0 is one the caller does not know: stored as NULL.
QVariant storedPoints(qint64 chargedPoints)
{
    // 0 is a known charge and is stored as 0. readFiles turns NULL back into -1, so the unknown
    // value survives a round trip.
    return chargedPoints >= 0 ? QVariant(chargedPoints) : QVariant();
}

} // namespace

// Stores the billing outcome for a committed file; in other states no row matches. With 12 units,
// going from PENDING to SETTLED lowers unsettledBilling by 1 through runTransition. The status
// needs no refresh, as it depends on the pending count alone.
bool BatchCheckpointStore::markBillingResultForTask(const QString &taskId, BatchBillingState state,
                                                    qint64 chargedPoints, const QString &text, QString *error)
{
    Transition transition;
    transition.message = QStringLiteral("无法保存计费完成断点");
    transition.set = QStringLiteral("billing_state=?,charged_points=?,last_error=?,updated_at_ms=?");
    transition.setValues = {billingStateKey(state), storedPoints(chargedPoints), text, GlossarySql::nowMs()};
    transition.where = QStringLiteral("task_id=? AND work_state='OUTPUT_COMMITTED'");
    transition.whereValues = {taskId};
    return runTransition(transition, error);
}

// The same change addressed by the primary key, so it also reaches a row whose task_id is NULL.
bool BatchCheckpointStore::markBillingResultForFile(const QString &fileId, BatchBillingState state,
                                                    qint64 chargedPoints, const QString &text, QString *error)
{
    Transition transition;
    transition.message = QStringLiteral("无法保存恢复计费断点");
    transition.set = QStringLiteral("billing_state=?,charged_points=?,last_error=?,updated_at_ms=?");
    transition.setValues = {billingStateKey(state), storedPoints(chargedPoints), text, GlossarySql::nowMs()};
    transition.where = QStringLiteral("file_id=? AND work_state='OUTPUT_COMMITTED'");
    transition.whereValues = {fileId};
    return runTransition(transition, error);
}

// Lists active runs with work left in which something has already begun. Four files that were
// never dispatched are not listed; once one has been queued, the run is. attempt_started_ms still
// shows this after reconcile has set such a file back to PENDING.
QList<BatchRecoveryRun> BatchCheckpointStore::recoverableRuns(const QString &accountScope, QString *error)
{
    return selectRuns(
        QStringLiteral("status='ACTIVE' AND EXISTS(SELECT 1 FROM batch_files pending WHERE "
                       "pending.batch_id=r.batch_id AND pending.work_state IN ('PENDING','QUEUED','RUNNING')) AND "
                       "EXISTS(SELECT 1 FROM batch_files started WHERE started.batch_id=r.batch_id AND "
                       "(started.work_state IN ('QUEUED','RUNNING','OUTPUT_COMMITTED','FAILED') OR "
                       "COALESCE(started.task_id,'')<>'' OR started.attempt_started_ms>0 OR "
                       "started.billing_units>0))"),
        accountScope, error);
}

// Needs no unfinished file and at least one committed one: 2 committed and 1 failed are listed, 3
// failed are not.
QList<BatchRecoveryRun> BatchCheckpointStore::unreportedRuns(const QString &accountScope, QString *error)
{
    // Every run that ends is archived right after its report, so one left
    // open with every file settled one way or the other never reported.
    return selectRuns(QStringLiteral("NOT EXISTS(SELECT 1 FROM batch_files pending WHERE "
                                     "pending.batch_id=r.batch_id AND pending.work_state IN "
                                     "('PENDING','QUEUED','RUNNING')) AND EXISTS(SELECT 1 FROM batch_files done "
                                     "WHERE done.batch_id=r.batch_id AND done.work_state='OUTPUT_COMMITTED')"),
                      accountScope, error);
}

// Shared query of the two lists above, newest run first. `condition` is inserted into the SQL as
// text and may use the alias `r`, so it must come from code; the account is bound. A blank account
// gives an empty list without an error.
QList<BatchRecoveryRun> BatchCheckpointStore::selectRuns(const QString &condition, const QString &accountScope,
                                                         QString *error)
{
    QList<BatchRecoveryRun> runs;
    if (!ensureOpen(error))
        return runs;
    const QString scope = accountScope.trimmed();
    if (scope.isEmpty())
        return runs;
    QString driverError;
    QSqlQuery *query = run(
        QStringLiteral("SELECT batch_id,kind,account_scope,source_root,output_root,config_fingerprint,resume_payload,"
                       "updated_at_ms FROM batch_runs r WHERE account_scope=? AND cleared_at_ms IS NULL AND ")
            + condition + QStringLiteral(" ORDER BY updated_at_ms DESC"),
        {scope}, &driverError);
    if (!query) {
        GlossarySql::setError(error, withDriverText(QStringLiteral("无法读取可恢复任务"), driverError));
        return runs;
    }
    while (query->next()) {
        BatchRecoveryRun recovery;
        recovery.batchId = query->value(0).toString();
        recovery.kind = query->value(1).toString();
        recovery.accountScope = query->value(2).toString();
        recovery.sourceRoot = query->value(3).toString();
        recovery.outputRoot = query->value(4).toString();
        recovery.configFingerprint = query->value(5).toString();
        recovery.resumePayload = query->value(6).toString();
        recovery.updatedAtMs = query->value(7).toLongLong();
        runs.append(recovery);
    }
    // The rows are copied and the read ended before the summaries run further statements.
    query->finish();
    for (BatchRecoveryRun &recovery : runs) {
        QString summaryError;
        recovery.summary = summary(recovery.batchId, &summaryError);
        // One failed summary discards the whole list, so a run is not shown with zero counts that
        // were never read.
        if (!summaryError.isEmpty()) {
            GlossarySql::setError(error, summaryError);
            return {};
        }
    }
    return runs;
}

// Shared body of clearBatch and finalizeBatch. `sql` must take four values in this order: cleared
// time, update time, run, account. A single UPDATE commits by itself, so no transaction is opened,
// and the held file counts stay valid because no file row changes.
bool BatchCheckpointStore::closeRun(const QString &sql, const QString &batchId, const QString &accountScope,
                                    const QString &missingOwnerText, const QString &failureText,
                                    const QString &notFoundText, QString *error)
{
    if (!ensureOpen(error))
        return false;
    const QString batch = batchId.trimmed();
    const QString scope = accountScope.trimmed();
    if (batch.isEmpty() || scope.isEmpty()) {
        GlossarySql::setError(error, missingOwnerText);
        return false;
    }
    const qint64 now = GlossarySql::nowMs();
    QString driverError;
    QSqlQuery *query = run(sql, {now, now, batch, scope}, &driverError);
    if (!query) {
        GlossarySql::setError(error, withDriverText(failureText, driverError));
        return false;
    }
    // Zero rows means that the run is unknown, belongs to another account or is already closed;
    // the condition on cleared_at_ms lets a run be closed once.
    if (query->numRowsAffected() != 1) {
        GlossarySql::setError(error, notFoundText);
        return false;
    }
    return true;
}

// Deletes nothing: the rows stay, and the set cleared_at_ms hides the run from openOrCreate,
// selectRuns and clearLatest.
bool BatchCheckpointStore::clearBatch(const QString &batchId, const QString &accountScope, QString *error)
{
    return closeRun(QStringLiteral("UPDATE batch_runs SET status='CLEARED',cleared_at_ms=?,updated_at_ms=? WHERE "
                                   "batch_id=? AND account_scope=? AND cleared_at_ms IS NULL"),
                    batchId, accountScope, QStringLiteral("无法确认断点记录所属账号"), QStringLiteral("无法清空断点记录"),
                    QStringLiteral("断点记录不存在或不属于当前账号"), error);
}

// Differs from clearBatch in the status it leaves, COMPLETED instead of CLEARED. Setting
// cleared_at_ms is also what takes the run off the list of unreportedRuns.
bool BatchCheckpointStore::finalizeBatch(const QString &batchId, const QString &accountScope, QString *error)
{
    return closeRun(QStringLiteral("UPDATE batch_runs SET status='COMPLETED',cleared_at_ms=?,updated_at_ms=? WHERE "
                                   "batch_id=? AND account_scope=? AND cleared_at_ms IS NULL"),
                    batchId, accountScope, QStringLiteral("无法确认已结束批次所属账号"),
                    QStringLiteral("无法归档已结束批次"), QStringLiteral("已结束批次不存在或已归档"), error);
}

// Closes the newest open run of a job; older open runs with the same key are left. Having nothing
// to close is a success, so `cleared` tells the two outcomes apart.
bool BatchCheckpointStore::clearLatest(const BatchCheckpointSpec &spec, bool *cleared, QString *error)
{
    if (cleared)
        *cleared = false;
    if (!ensureOpen(error))
        return false;
    QString driverError;
    QSqlQuery *query = run(QStringLiteral("SELECT batch_id FROM batch_runs WHERE job_key=? AND cleared_at_ms IS NULL "
                                          "ORDER BY updated_at_ms DESC LIMIT 1"),
                           {jobKey(spec)}, &driverError);
    if (!query) {
        GlossarySql::setError(error, withDriverText(QStringLiteral("无法查找待清空断点"), driverError));
        return false;
    }
    const QString batchId = query->next() ? query->value(0).toString() : QString();
    query->finish();
    if (batchId.isEmpty())
        return true;
    // The account is part of the job key, so the run found above carries the same trimmed account
    // that clearBatch checks.
    if (!clearBatch(batchId, spec.accountScope, error))
        return false;
    if (cleared)
        *cleared = true;
    return true;
}
