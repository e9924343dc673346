#pragma once

#include "records/TaskConfig.h"
#include "cad/pipeline/TaskResult.h"

#include <QFuture>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtGlobal>

// One line of a task's audit trail.
struct AuditRecord
{
    QString taskId;
    QString userId;    // empty: the logger's user id
    QString stage;
    QString level;     // "INFO" or "ERROR"
    QString message;
    QVariant data;
    qint64 timestamp = 0; // ms since the epoch; 0 or less: now
    qint64 durationMs = 0;
};

// Summary of one task's audit file.
struct AuditTaskReport
{
    QString taskId;
    qint64 totalDurationMs = 0;
    QMap<QString, qint64> stageDurations;
    int totalEntities = 0;
    int translatedEntities = 0;
    int failedEntities = 0;
    QStringList errors;
};

// Audit trail of CAD tasks: one JSON Lines file per task under "audit" of
// the application data folder, appended in the background on the global
// thread pool. Any thread may log. The lines of one logger reach the file in
// the order they were logged (one writer job drains a queue), and a line
// that cannot be written is reported through writeFailed and writeErrors()
// instead of being lost silently.
class AuditLogger : public QObject
{
    Q_OBJECT

public:
    explicit AuditLogger(QObject *parent = nullptr);
    ~AuditLogger() override; // waits for every pending write

    void setLogDirectory(const QString &folder);
    void setUserId(const QString &userId);
    QString logPath(const QString &taskId) const;

    void log(const AuditRecord &record);
    void logTaskStart(const QString &taskId, const TaskConfig &config);
    void logTaskEnd(const QString &taskId, const TaskResult &result);

    void waitForWrites() const;
    QList<AuditRecord> getTaskLogs(const QString &taskId) const;
    AuditTaskReport generateReport(const QString &taskId) const;

    // Lines that could not be written so far, one message each.
    QStringList writeErrors() const;

Q_SIGNALS:
    // Emitted when a record is queued, before it reaches the file.
    void recordWritten(AuditRecord record);
    // Emitted on the writer thread when a line could not be written.
    void writeFailed(QString taskId, QString path, QString error);

private:
    struct PendingLine
    {
        QString taskId;
        QString path;
        QByteArray line;
    };

    void drainQueue();

    mutable QMutex mutex;
    mutable QList<QFuture<void>> pendingWrites;
    QString logDirectory;
    QString userId;
    QList<PendingLine> queue;
    bool draining = false;
    QStringList errors;
};

Q_DECLARE_METATYPE(AuditRecord)
