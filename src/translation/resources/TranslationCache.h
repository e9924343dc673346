#pragma once

#include "translation/client/TranslationTypes.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <functional>

class QThread;

// Lives on the cache's database thread and runs every statement there. The
// connection is opened lazily and used by no other thread.
class TranslationCacheWorker : public QObject
{
public:
    TranslationCacheWorker(const QString &databasePath, const QString &connectionName);
    ~TranslationCacheWorker() override;

    // Opens the database and checks the schema once; later calls cost one flag test.
    bool ensureOpen();
    // Closes and forgets the connection; the worker is not ready afterwards.
    void closeConnection();

    bool lookup(const QString &table, const QString &key, TranslationResult *result);
    bool store(const QString &key, const TranslationResult &result);
    bool remove(const QString &table, const QString &key);
    bool storeRecoveryBatch(const QList<QPair<QString, TranslationResult>> &pairs);
    bool loadBudgetUsage(const QString &operationId, AiBudgetUsageSummary *summary);
    bool storeBudgetUsage(const AiBudgetUsageSummary &summary);

    QString databasePath;
    QString connectionName;
    QString lastError;
    bool ready = false;

private:
    bool migrateBudgetColumns();
    bool fail(const QSqlQuery &query);
    // The statement prepared once and kept for reuse; null when preparing failed.
    QSqlQuery *statement(const QString &sql);

    QSqlDatabase m_db;
    QHash<QString, QSqlQuery> m_statements;
};

// Persistent cache of machine translations, with the recovery records of
// interrupted runs. One database thread per cache; callers on any thread
// block until that thread has run their statement.
class TranslationCache
{
public:
    // Empty path: "translation-cache.sqlite" in the application data folder.
    explicit TranslationCache(const QString &databasePath = QString());
    ~TranslationCache();

    TranslationCache(const TranslationCache &) = delete;
    TranslationCache &operator=(const TranslationCache &) = delete;

    // 64 lower-case hex digits; `a` and `b` are the caller's identities of
    // the translator and of the rules that shaped the request.
    QString makeKey(const TranslationRequest &request, const QString &a, const QString &b) const;

    bool lookup(const QString &key, TranslationResult *result);
    bool store(const QString &key, const TranslationResult &result);
    bool remove(const QString &key);

    bool lookupRecovery(const QString &key, TranslationResult *result);
    bool storeRecoveryBatch(const QList<QPair<QString, TranslationResult>> &pairs);
    bool removeRecovery(const QString &key);

    bool loadBudgetUsage(const QString &operationId, AiBudgetUsageSummary *summary);
    bool storeBudgetUsage(const AiBudgetUsageSummary &summary);

    QString lastError() const;
    QString databasePath() const { return m_databasePath; }

    // Runs `function` with the worker on the database thread and returns its
    // result; inline when already on that thread, so nested use cannot dead-lock.
    bool runOnDatabaseThread(const std::function<bool(TranslationCacheWorker &)> &function) const;

private:
    QString m_databasePath;
    QThread *m_thread = nullptr;
    TranslationCacheWorker *m_worker = nullptr;
};
