#pragma once

#include "batch/BatchCheckpointTypes.h"

#include <QHash>
#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariantList>

// Checkpoints of multi-file runs in "batch-checkpoints.sqlite", so that an
// interrupted run resumes with its unfinished files and nothing is billed
// twice. Every call is synchronous and must come from the thread that made
// the first call (the GUI thread); the connection is private to the object.
// Another store object or process may use the same file: SQLite's locks
// arbitrate, and every change is one transaction.
// Failures come back as false (or an empty value) plus a Chinese text in the
// optional error out-parameter: the store's message, "：" and the driver's text.
class BatchCheckpointStore
{
public:
    // Blank path: "batch-checkpoints.sqlite" in the application data folder;
    // ":memory:" keeps the database in memory. Opens nothing yet.
    explicit BatchCheckpointStore(const QString &databasePath = QString());
    ~BatchCheckpointStore();

    BatchCheckpointStore(const BatchCheckpointStore &) = delete;
    BatchCheckpointStore &operator=(const BatchCheckpointStore &) = delete;

    QString databasePath() const { return m_databasePath; }
    QString connectionName() const { return m_connectionName; }

    // Opens and prepares the database once; every other call starts with it.
    bool ensureOpen(QString *error = nullptr);

    static QString normalizedPath(const QString &path);
    static QString jobKey(const BatchCheckpointSpec &spec);
    static QString newOperationId();
    static QString workStateKey(BatchWorkState state);
    static BatchWorkState workStateFromKey(const QString &key);
    static QString billingStateKey(BatchBillingState state);
    static BatchBillingState billingStateFromKey(const QString &key);

    // The run's files, ordered by relative path without regard to ASCII case.
    QList<BatchCheckpointFile> files(const QString &batchId, QString *error = nullptr);

    // Finds or creates the run of a planned batch, merges the plan and
    // reconciles every file of the run with the file system, in one transaction.
    BatchCheckpointOpenResult openOrCreate(const BatchCheckpointSpec &spec,
                                           const QList<BatchCheckpointPlanFile> &planFiles);

    // File transitions. Each is one transaction that changes exactly one row
    // (updatePendingOutputPath: any) together with the run's status, or nothing.
    bool recordBillingUsage(const QString &batchId, const QString &inputPath, const QString &operationId,
                            qint64 billingUnits, QString *error = nullptr);
    bool markDispatching(const QString &batchId, const QString &inputPath, QString *error = nullptr);
    // Refuses a task id that another file of any run already holds.
    bool bindTask(const QString &batchId, const QString &inputPath, const QString &taskId, QString *error = nullptr);
    bool markRunning(const QString &taskId, QString *error = nullptr);
    bool updatePendingOutputPath(const QString &batchId, const QString &inputPath, const QString &outputPath,
                                 QString *error = nullptr);
    bool markOutputCommitted(const QString &taskId, const QString &outputPath, QString *error = nullptr);
    bool markFailed(const QString &taskId, const QString &errorText, QString *error = nullptr);
    bool markFileFailed(const QString &batchId, const QString &inputPath, const QString &errorText,
                        QString *error = nullptr);
    bool markCancelled(const QString &taskId, QString *error = nullptr);
    bool markPending(const QString &batchId, const QString &inputPath, const QString &errorText,
                     QString *error = nullptr);
    // A file's charge settled as `state`, `chargedPoints` charged for it
    // (below 0: not known, kept as such).
    bool markBillingResultForTask(const QString &taskId, BatchBillingState state, qint64 chargedPoints,
                                  const QString &text, QString *error = nullptr);
    bool markBillingResultForFile(const QString &fileId, BatchBillingState state, qint64 chargedPoints,
                                  const QString &text, QString *error = nullptr);
    bool markBillingResultForTask(const QString &taskId, BatchBillingState state, const QString &text,
                                  QString *error = nullptr)
    {
        return markBillingResultForTask(taskId, state, -1, text, error);
    }
    bool markBillingResultForFile(const QString &fileId, BatchBillingState state, const QString &text,
                                  QString *error = nullptr)
    {
        return markBillingResultForFile(fileId, state, -1, text, error);
    }

    BatchCheckpointSummary summary(const QString &batchId, QString *error = nullptr);
    // Runs of the account with unfinished, already started files; newest first.
    QList<BatchRecoveryRun> recoverableRuns(const QString &accountScope, QString *error = nullptr);
    // Runs of the account left with nothing to do but never archived: the
    // process ended after the last output and before the report; newest first.
    QList<BatchRecoveryRun> unreportedRuns(const QString &accountScope, QString *error = nullptr);
    bool clearBatch(const QString &batchId, const QString &accountScope, QString *error = nullptr);
    bool finalizeBatch(const QString &batchId, const QString &accountScope, QString *error = nullptr);
    bool clearLatest(const BatchCheckpointSpec &spec, bool *cleared = nullptr, QString *error = nullptr);

private:
    // One change of batch_files: "UPDATE batch_files SET <set> WHERE <where>".
    struct Transition
    {
        QString message;
        QString set;
        QVariantList setValues;
        QString where;
        QVariantList whereValues;
        bool exactlyOne = true;
        bool refresh = false;
        // bindTask: the id may not be held by another file.
        QString exclusiveTaskId;
    };

    bool runTransition(const Transition &transition, QString *error);
    bool executeStateUpdate(const QString &keyColumn, const QString &keyValue, BatchWorkState state,
                            const QString &errorText, QString *error);
    bool updateBatchStatus(const QString &batchId, QString *error);
    QList<BatchRecoveryRun> selectRuns(const QString &condition, const QString &accountScope, QString *error);
    bool closeRun(const QString &sql, const QString &batchId, const QString &accountScope,
                  const QString &missingOwnerText, const QString &failureText, const QString &notFoundText,
                  QString *error);

    // Statements prepared once per connection, values bound in order.
    QSqlQuery *prepared(const QString &sql, QString *driverError);
    QSqlQuery *run(const QString &sql, const QVariantList &values, QString *driverError);
    bool begin(QString *driverError);
    void rollback();
    QList<BatchCheckpointFile> readFiles(const QString &batchId, QString *driverError);

    // Counts of runs kept in step with this object's own transitions and
    // dropped whenever another connection has committed (data_version).
    bool countsFor(const QString &batchId, BatchCheckpointSummary *counts, QString *driverError);
    bool syncCountsWithDatabase(QString *driverError);

    QString m_databasePath;
    QString m_connectionName;
    QSqlDatabase m_db;
    bool m_initialized = false;
    QHash<QString, QSqlQuery> m_statements;
    QHash<QString, BatchCheckpointSummary> m_counts;
    qint64 m_dataVersion = -1;
};
