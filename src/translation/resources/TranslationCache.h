#pragma once

#include "records/TranslationTypes.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <functional>
#include <memory>
#include <thread>

// The cache writes of one pass, kept in the order they were added and
// written by TranslationCache::storeBatch in one transaction.
class TranslationCacheBatch
{
public:
    enum class Action { Store, Remove, RemoveRecovery };
    struct Entry
    {
        Action action;
        QString key;
        TranslationResult result; // Store only
    };

    // The same rules as the single calls: results `store` would refuse
    // (failed, empty, no key) are left out.
    void store(const QString &key, const TranslationResult &result);
    void remove(const QString &key);
    void removeRecovery(const QString &key);

    const QList<Entry> &entries() const { return m_entries; }
    bool isEmpty() const { return m_entries.isEmpty(); }

private:
    QList<Entry> m_entries;
};

// Lives on the cache's database thread and runs every statement there. The
// connection is opened lazily and used by no other thread.
class TranslationCacheWorker
{
public:
    TranslationCacheWorker(const QString &databasePath, const QString &connectionName);
    ~TranslationCacheWorker();

    // Opens the database and checks it and the schema once; later calls
    // cost one flag test. A file SQLite finds damaged is moved aside and a
    // new one made in its place (recoveryNotice says so).
    bool ensureOpen();
    // Closes and forgets the connection; the worker is not ready afterwards.
    void closeConnection();

    bool lookup(const QString &table, const QString &key, TranslationResult *result);
    bool store(const QString &key, const TranslationResult &result);
    bool remove(const QString &table, const QString &key);
    bool storeRecoveryBatch(const QList<QPair<QString, TranslationResult>> &pairs);
    bool storeBatch(const TranslationCacheBatch &batch);
    bool loadBudgetUsage(const QString &operationId, AiBudgetUsageSummary *summary);
    bool storeBudgetUsage(const AiBudgetUsageSummary &summary);

    QString databasePath;
    QString connectionName;
    QString lastError;
    bool ready = false;
    // Set when a damaged file was moved aside; taken by TranslationCache.
    QString recoveryNotice;

private:
    enum class OpenOutcome { Ready, Failed, Damaged };
    OpenOutcome openAndCheck();
    // Moves the file and its log files aside under a dated name; returns the
    // new name of the file, empty (with lastError) when that failed.
    QString moveDamagedFileAside();
    bool migrateBudgetColumns();
    // Ready when the table is absent or holds the columns its CREATE
    // statement gives it and no others; Damaged (lastError says how it
    // differs) when not.
    OpenOutcome checkEntryTableShape(const QString &table);
    void useWriteAheadLog();
    bool beginTransaction();
    // Commits when `ok`, else (or when the commit fails) rolls back; returns
    // whether the transaction was committed.
    bool endTransaction(bool ok);
    bool writeStore(const QString &key, const TranslationResult &result);
    bool writeRemove(const QString &table, const QString &key);
    // Runs a prepared statement that returns no rows; false for null.
    bool run(QSqlQuery *query);
    bool fail(const QSqlQuery &query);
    // The statement prepared once and kept for reuse; null when preparing failed.
    QSqlQuery *statement(const QString &sql);

    QSqlDatabase m_db;
    QHash<QString, QSqlQuery> m_statements;
};

// Persistent cache of machine translations, with the recovery records of
// interrupted runs. One database thread per cache; callers on any thread
// block until that thread has run their statement.
//
// The file is kept in write-ahead-log mode with synchronous=NORMAL: a commit
// writes to the log without waiting for the disk. A crash of the program
// loses no committed write; a power cut may lose the last commits (never the
// file's consistency).
class TranslationCache
{
public:
    // Empty path: "translation-cache.sqlite" in the application data folder.
    explicit TranslationCache(const QString &databasePath = QString());
    // Virtual with the budget calls, so that tests can record those.
    virtual ~TranslationCache();

    TranslationCache(const TranslationCache &) = delete;
    TranslationCache &operator=(const TranslationCache &) = delete;

    // 64 lower-case hex digits; `a` and `b` are the caller's identities of
    // the translator and of the rules that shaped the request.
    QString makeKey(const TranslationRequest &request, const QString &a, const QString &b) const;

    bool lookup(const QString &key, TranslationResult *result);
    bool store(const QString &key, const TranslationResult &result);
    bool remove(const QString &key);
    // Every write of `batch`, in order, in one transaction: all or nothing.
    // True for an empty batch.
    bool storeBatch(const TranslationCacheBatch &batch);

    bool lookupRecovery(const QString &key, TranslationResult *result);
    // The regular entries or recovery records found among `keys`, by key, all
    // read in one call on the database thread (a call costs a thread
    // hand-off, many times one statement). Blank keys are skipped.
    void lookupBatch(const QStringList &keys, QHash<QString, TranslationResult> *found);
    void lookupRecoveryBatch(const QStringList &keys, QHash<QString, TranslationResult> *found);
    bool storeRecoveryBatch(const QList<QPair<QString, TranslationResult>> &pairs);
    bool removeRecovery(const QString &key);

    virtual bool loadBudgetUsage(const QString &operationId, AiBudgetUsageSummary *summary);
    virtual bool storeBudgetUsage(const AiBudgetUsageSummary &summary);

    QString lastError() const;
    QString databasePath() const { return m_databasePath; }
    // The English notice of a damaged file replaced by a new one, given
    // once: the first caller gets it, later callers an empty text.
    QString takeRecoveryNotice();

    // Runs `function` with the worker on the database thread and returns its
    // result; inline when already on that thread, so nested use cannot dead-lock.
    bool runOnDatabaseThread(const std::function<bool(TranslationCacheWorker &)> &function) const;

private:
    QString m_databasePath;
    // Shared with the database thread and every waiting caller, so that a
    // caller never needs the cache again once its call is queued.
    std::shared_ptr<struct TranslationCacheQueue> m_queue;
    std::thread m_thread;
};
