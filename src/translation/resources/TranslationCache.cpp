#include "translation/resources/TranslationCache.h"
#include "base/ThreadSanitizerHandOff.h"
#include "translation/resources/TranslationCacheFiles.h"

#include <QCryptographicHash>
#include <QMetaObject>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>
#include <QVariant>

namespace {

const char kDriver[] = "QSQLITE";

const char *const kCreateStatements[] = {
    "CREATE TABLE IF NOT EXISTS translation_cache (cache_key TEXT PRIMARY KEY, original_text TEXT NOT NULL, "
    "translated_text TEXT NOT NULL, confidence REAL NOT NULL, created_at INTEGER NOT NULL DEFAULT (unixepoch()))",
    "CREATE TABLE IF NOT EXISTS translation_recovery (cache_key TEXT PRIMARY KEY, original_text TEXT NOT NULL, "
    "translated_text TEXT NOT NULL, confidence REAL NOT NULL, created_at INTEGER NOT NULL DEFAULT (unixepoch()))",
    "CREATE TABLE IF NOT EXISTS translation_budget_recovery (operation_id TEXT PRIMARY KEY, policy_version TEXT "
    "NOT NULL, scene INTEGER NOT NULL, billable_units INTEGER NOT NULL, first_estimated INTEGER NOT NULL, "
    "first_actual INTEGER NOT NULL, first_input INTEGER NOT NULL DEFAULT 0, first_output INTEGER NOT NULL DEFAULT "
    "0, first_cache_hit INTEGER NOT NULL DEFAULT 0, first_cache_miss INTEGER NOT NULL DEFAULT 0, retry_limit "
    "INTEGER NOT NULL, retry_estimated INTEGER NOT NULL, retry_actual INTEGER NOT NULL, retry_requests INTEGER NOT "
    "NULL, retry_input INTEGER NOT NULL DEFAULT 0, retry_output INTEGER NOT NULL DEFAULT 0, retry_cache_hit "
    "INTEGER NOT NULL DEFAULT 0, retry_cache_miss INTEGER NOT NULL DEFAULT 0, retry_units INTEGER NOT NULL, "
    "blocked_requests INTEGER NOT NULL, budget_exhausted INTEGER NOT NULL, shadow_would_block INTEGER NOT NULL, "
    "detail_observed INTEGER NOT NULL DEFAULT 0, detail_incomplete INTEGER NOT NULL DEFAULT 0, updated_at INTEGER "
    "NOT NULL DEFAULT (unixepoch()))",
};

// Columns added after the first release of translation_budget_recovery.
const char *const kLateBudgetColumns[] = {
    "first_input",  "first_output",  "first_cache_hit",  "first_cache_miss", "retry_input",
    "retry_output", "retry_cache_hit", "retry_cache_miss", "detail_observed",  "detail_incomplete",
};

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

const char kRecoveryInsert[] =
    "INSERT OR REPLACE INTO translation_recovery (cache_key, original_text, translated_text, confidence, "
    "created_at) VALUES (?, ?, ?, ?, unixepoch())";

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

TranslationCacheWorker::TranslationCacheWorker(const QString &path, const QString &name)
    : databasePath(path), connectionName(name)
{
}

TranslationCacheWorker::~TranslationCacheWorker()
{
    closeConnection();
}

bool TranslationCacheWorker::fail(const QSqlQuery &query)
{
    lastError = query.lastError().text();
    return false;
}

bool TranslationCacheWorker::ensureOpen()
{
    if (ready)
        return true;
    if (!m_db.isValid()) {
        m_db = QSqlDatabase::addDatabase(QString::fromLatin1(kDriver), connectionName);
        m_db.setDatabaseName(databasePath);
    }
    if (!m_db.isOpen() && !m_db.open()) {
        lastError = m_db.lastError().text();
        return false;
    }
    for (const char *statement : kCreateStatements) {
        QSqlQuery query(m_db);
        if (!query.exec(QString::fromLatin1(statement))) {
            if (lastError.isEmpty())
                lastError = query.lastError().text();
            return false;
        }
    }
    if (!migrateBudgetColumns())
        return false;
    ready = true;
    lastError.clear();
    return true;
}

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
        if (!alter.exec(QStringLiteral("ALTER TABLE translation_budget_recovery ADD COLUMN %1 %2")
                            .arg(name, QStringLiteral("INTEGER NOT NULL DEFAULT 0"))))
            return fail(alter);
    }
    return true;
}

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

bool TranslationCacheWorker::store(const QString &key, const TranslationResult &result)
{
    if (!ensureOpen())
        return false;
    QSqlQuery *query = statement(QStringLiteral("INSERT OR REPLACE INTO translation_cache (cache_key, original_text, "
                                                "translated_text, confidence, created_at) VALUES (?, ?, ?, ?, "
                                                "unixepoch())"));
    if (!query)
        return false;
    bindResult(*query, key, result);
    const bool ok = query->exec() || fail(*query);
    query->finish();
    return ok;
}

bool TranslationCacheWorker::remove(const QString &table, const QString &key)
{
    if (!ensureOpen())
        return false;
    QSqlQuery *query = statement(QStringLiteral("DELETE FROM %1 WHERE cache_key = ?").arg(table));
    if (!query)
        return false;
    query->bindValue(0, key);
    const bool ok = query->exec() || fail(*query);
    query->finish();
    return ok;
}

bool TranslationCacheWorker::storeRecoveryBatch(const QList<QPair<QString, TranslationResult>> &pairs)
{
    if (!ensureOpen())
        return false;
    if (!m_db.transaction()) {
        lastError = m_db.lastError().text();
        return false;
    }
    {
        QSqlQuery query(m_db);
        bool ok = query.prepare(QString::fromLatin1(kRecoveryInsert));
        for (qsizetype i = 0; ok && i < pairs.size(); ++i) {
            if (!storable(pairs[i].first, pairs[i].second))
                continue;
            bindResult(query, pairs[i].first, pairs[i].second);
            ok = query.exec();
        }
        if (!ok) {
            fail(query);
            query.finish();
            m_db.rollback();
            return false;
        }
    }
    if (!m_db.commit()) {
        lastError = m_db.lastError().text();
        // A failed COMMIT can leave the transaction open; never leave it half done.
        m_db.rollback();
        return false;
    }
    return true;
}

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

bool TranslationCacheWorker::storeBudgetUsage(const AiBudgetUsageSummary &s)
{
    if (!ensureOpen())
        return false;
    QSqlQuery query(m_db);
    query.prepare(QString::fromLatin1(kStoreBudgetStatement));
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

TranslationCache::TranslationCache(const QString &databasePath)
{
    m_databasePath = TranslationCacheFiles::databasePath(databasePath, QStringLiteral("translation-cache.sqlite"));
    const QString connectionName = QStringLiteral("zvk-translation-cache-%1")
                                       .arg(QUuid::createUuid().toString(QUuid::WithoutBraces));

    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("TranslationCacheDatabase"));
    m_worker = new TranslationCacheWorker(m_databasePath, connectionName);
    m_worker->moveToThread(m_thread);
    QObject::connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();

    // A failed open leaves the worker not ready; every later call tries again.
    runOnDatabaseThread([](TranslationCacheWorker &worker) { return worker.ensureOpen(); });
}

TranslationCache::~TranslationCache()
{
    if (!m_thread)
        return;
    const bool onDatabaseThread = QThread::currentThread() == m_thread;
    if (m_worker && m_thread->isRunning()) {
        runOnDatabaseThread([](TranslationCacheWorker &worker) {
            worker.closeConnection();
            return true;
        });
    }
    m_thread->quit();
    if (onDatabaseThread) {
        // The thread cannot wait for itself: it is deleted once it has finished.
        QObject::connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
    } else {
        m_thread->wait();
        delete m_thread;
    }
    m_thread = nullptr;
    m_worker = nullptr;
}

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
    if (!request.profile.isEmpty() && request.profile != QLatin1String("cad")) {
        hash.addData(QByteArrayView("profile="));
        hash.addData(request.profile.toUtf8());
        hash.addData(QByteArrayView(&separator, 1));
    }
    return QString::fromLatin1(hash.result().toHex());
}

bool TranslationCache::runOnDatabaseThread(const std::function<bool(TranslationCacheWorker &)> &function) const
{
    if (!m_worker || !m_thread || !m_thread->isRunning())
        return false;
    TranslationCacheWorker *worker = m_worker;
    if (QThread::currentThread() == m_thread)
        return function(*worker);
    // Stays false when the call is dropped because the thread stopped first.
    // Nothing of this object is touched once the call is posted: the cache
    // may be destroyed while this caller waits.
    bool result = false;
    // The blocking call waits on Qt's own locks: name the hand-off both ways,
    // on the worker, which outlives every call.
    ZVK_TSAN_RELEASE(worker);
    const bool delivered = QMetaObject::invokeMethod(
        worker,
        [&result, &function, worker] {
            ZVK_TSAN_ACQUIRE(worker);
            result = function(*worker);
            ZVK_TSAN_RELEASE(worker);
        },
        Qt::BlockingQueuedConnection);
    ZVK_TSAN_ACQUIRE(worker);
    return delivered && result;
}

bool TranslationCache::lookup(const QString &key, TranslationResult *result)
{
    if (!result || key.isEmpty())
        return false;
    return runOnDatabaseThread([&key, result](TranslationCacheWorker &worker) {
        return worker.lookup(QStringLiteral("translation_cache"), key, result);
    });
}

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
    AiBudgetUsageSummary trimmed = summary;
    trimmed.operationId = summary.operationId.trimmed();
    if (trimmed.operationId.isEmpty())
        return false;
    return runOnDatabaseThread(
        [&trimmed](TranslationCacheWorker &worker) { return worker.storeBudgetUsage(trimmed); });
}

QString TranslationCache::lastError() const
{
    QString error;
    runOnDatabaseThread([&error](TranslationCacheWorker &worker) {
        error = worker.lastError;
        return true;
    });
    return error;
}
