/*
 * Appends audit records to a file chosen by task id, one JSON object per line, and reads such
 * files back into records or a summary. log() fills in missing fields, serializes on the calling
 * thread and queues the line under the member mutex; a pool job swaps the queue out and does the
 * disk writes. A process-wide file mutex guards the appends, and the member mutex is released
 * before disk access and before signals are emitted. Reading a task's file first waits for the
 * pending writes, so records logged earlier on the same thread are seen.
 */
#include "cad/pipeline/AuditLogger.h"
#include "base/ThreadSanitizerHandOff.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// Appends of every logger in the process, so lines never interleave.
QMutex &fileMutex()
{
    static QMutex mutex;
    return mutex;
}

// The stored name is the lower-case mode; any value other than Append or Prepend is recorded as
// "replace".
QString writeModeName(CadWriteMode mode)
{
    switch (mode) {
    case CadWriteMode::Append:
        return QStringLiteral("append");
    case CadWriteMode::Prepend:
        return QStringLiteral("prepend");
    default:
        return QStringLiteral("replace");
    }
}

// Compact JSON holds no raw line break (one inside a message is escaped as \n), so the newline
// added at the end is the sole separator. getTaskLogs() relies on that when it reads line by line.
QByteArray recordLine(const AuditRecord &record)
{
    // QJsonObject keeps its keys sorted, which gives the alphabetical order.
    QJsonObject object;
    object.insert(QStringLiteral("data"), QJsonValue::fromVariant(record.data));
    object.insert(QStringLiteral("durationMs"), record.durationMs);
    object.insert(QStringLiteral("level"), record.level);
    object.insert(QStringLiteral("message"), record.message);
    object.insert(QStringLiteral("stage"), record.stage);
    object.insert(QStringLiteral("taskId"), record.taskId);
    object.insert(QStringLiteral("timestamp"), record.timestamp);
    object.insert(QStringLiteral("userId"), record.userId);
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

AuditLogger::AuditLogger(QObject *parent)
    : QObject(parent)
{
    logDirectory = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                       .filePath(QStringLiteral("audit"));
    // Opening a QFile for append creates the file but not its folder, so the folder has to exist
    // before the first line is written.
    QDir().mkpath(logDirectory);
}

AuditLogger::~AuditLogger()
{
    // The pool job captures `this`. Waiting in the destructor body keeps the queue, the mutex and
    // the error list alive until the job has returned.
    waitForWrites();
}

// Applies to records logged from now on: a queued line already carries its full path. The folder
// is created outside the lock so that disk access doesn't hold up threads that are logging.
void AuditLogger::setLogDirectory(const QString &folder)
{
    {
        QMutexLocker locker(&mutex);
        logDirectory = folder;
    }
    QDir().mkpath(folder);
}

void AuditLogger::setUserId(const QString &id)
{
    QMutexLocker locker(&mutex);
    userId = id;
}

// Maps a task id to a plain file name: characters other than ASCII letters, digits, '_' and '-'
// become '_', so "job 7/a" gives "job_7_a.jsonl". Takes the non-recursive mutex itself, so a
// caller must not already hold it.
QString AuditLogger::logPath(const QString &taskId) const
{
    QString name = taskId;
    for (QChar &c : name) {
        const char16_t u = c.unicode();
        const bool kept = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_'
            || u == '-';
        if (!kept)
            c = QLatin1Char('_');
    }
    QMutexLocker locker(&mutex);
    return QDir(logDirectory).filePath(name + QStringLiteral(".jsonl"));
}

// Works on a copy so the defaults don't touch the caller's record. The mutex is taken twice, with
// a gap between, because logPath() locks it too.
void AuditLogger::log(const AuditRecord &record)
{
    AuditRecord completed = record;
    {
        QMutexLocker locker(&mutex);
        if (completed.userId.isEmpty())
            completed.userId = userId;
    }
    if (completed.timestamp <= 0)
        completed.timestamp = QDateTime::currentMSecsSinceEpoch();
    // Path and text are fixed here, on the calling thread; the writer job needs neither the record
    // nor the current folder.
    PendingLine line{completed.taskId, logPath(completed.taskId), recordLine(completed)};
    {
        QMutexLocker locker(&mutex);
        // One queue per logger, drained by one job at a time: a thread's
        // records reach the file in the order it logged them.
        queue.append(std::move(line));
        // drainQueue() clears this flag under the same mutex that guards its empty check. A line
        // appended here is therefore either picked up by the running job or finds the flag false
        // and starts a new one.
        if (!draining) {
            draining = true;
            // Finished futures are dropped whenever a job starts, which keeps the list from
            // growing with the number of records.
            QList<QFuture<void>> running;
            for (const QFuture<void> &future : std::as_const(pendingWrites)) {
                if (!future.isFinished())
                    running.append(future);
            }
            // The pool's hand-off is invisible to ThreadSanitizer: name it.
            ZVK_TSAN_RELEASE(this);
            running.append(QtConcurrent::run([this] {
                ZVK_TSAN_ACQUIRE(this);
                drainQueue();
            }));
            pendingWrites = running;
        }
    }
    // Emitted after the lock is released, so a directly connected slot may call back into the
    // logger without deadlock.
    Q_EMIT recordWritten(completed);
}

// Takes the whole queue in one swap and writes it unlocked, then looks again. If two lines arrive
// while three are being written, the next round takes those two, and the job ends on the first
// empty look.
void AuditLogger::drainQueue()
{
    for (;;) {
        QList<PendingLine> lines;
        {
            QMutexLocker locker(&mutex);
            if (queue.isEmpty()) {
                draining = false;
                return;
            }
            lines.swap(queue);
        }
        for (const PendingLine &line : std::as_const(lines)) {
            QString error;
            {
                // Held for one line at a time, so jobs of other loggers can get in between. The
                // file is declared after the locker and is thus closed before the mutex is
                // released.
                QMutexLocker fileLocker(&fileMutex());
                QFile file(line.path);
                // The flush is part of the test because write() may just fill a buffer; a full
                // disk can show up as late as the flush.
                if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
                    error = file.errorString();
                else if (file.write(line.line) != line.line.size() || !file.flush())
                    error = file.errorString();
            }
            if (!error.isEmpty()) {
                const QString message = QStringLiteral("%1: %2").arg(line.path, error);
                {
                    QMutexLocker locker(&mutex);
                    errors.append(message);
                }
                Q_EMIT writeFailed(line.taskId, line.path, error);
            }
        }
    }
}

void AuditLogger::logTaskStart(const QString &taskId, const TaskConfig &config)
{
    AuditRecord record;
    record.taskId = taskId;
    record.userId = config.userId;
    record.stage = QStringLiteral("task");
    record.level = QStringLiteral("INFO");
    record.message = QStringLiteral("Task started");
    record.data = QVariantMap{
        {QStringLiteral("inputPath"), config.inputPath},
        {QStringLiteral("outputPath"), config.outputPath},
        {QStringLiteral("sourceLang"), config.sourceLang},
        {QStringLiteral("targetLang"), config.targetLang},
        {QStringLiteral("cadWriteMode"), writeModeName(config.cadWriteMode)},
        {QStringLiteral("drawingFontScale"), config.drawingFontScale},
    };
    log(record);
}

void AuditLogger::logTaskEnd(const QString &taskId, const TaskResult &result)
{
    int translated = 0;
    int failed = 0;
    // The conditional picks which counter to increase, so the two add up to the number of results.
    for (const TranslationResult &translation : result.results)
        (translation.success ? translated : failed) += 1;
    AuditRecord record;
    record.taskId = taskId;
    record.stage = QStringLiteral("task");
    // Any status other than Completed is logged as ERROR, which makes generateReport() list this
    // record's message among the errors.
    record.level = result.status == TaskStatus::Completed ? QStringLiteral("INFO") : QStringLiteral("ERROR");
    record.message = result.errorMessage.isEmpty() ? QStringLiteral("Task finished") : result.errorMessage;
    // generateReport() looks these counts up by key, so a renamed key has to change in both
    // places.
    record.data = QVariantMap{
        {QStringLiteral("totalEntities"), result.parse.entityCount},
        {QStringLiteral("translatedEntities"), translated},
        {QStringLiteral("failedEntities"), failed},
        {QStringLiteral("status"), int(result.status)},
    };
    record.durationMs = result.elapsedMs;
    log(record);
}

void AuditLogger::waitForWrites() const
{
    QList<QFuture<void>> futures;
    {
        QMutexLocker locker(&mutex);
        // Copied so that the wait happens unlocked: the drain job needs this mutex to finish, and
        // waiting while holding it would deadlock.
        futures = pendingWrites;
    }
    for (QFuture<void> &future : futures)
        future.waitForFinished();
    // A drain's last step is under the mutex; taking it here makes the
    // futures' (uninstrumented) wait visible to ThreadSanitizer as well.
    QMutexLocker locker(&mutex);
}

QList<AuditRecord> AuditLogger::getTaskLogs(const QString &taskId) const
{
    waitForWrites();
    QList<AuditRecord> records;
    QFile file(logPath(taskId));
    if (!file.open(QIODevice::ReadOnly))
        return records;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        const QJsonDocument document = QJsonDocument::fromJson(line);
        // A blank or damaged line is skipped and the rest of the file is still read.
        if (!document.isObject())
            continue;
        const QJsonObject object = document.object();
        AuditRecord record;
        record.taskId = object.value(QStringLiteral("taskId")).toString();
        record.userId = object.value(QStringLiteral("userId")).toString();
        record.stage = object.value(QStringLiteral("stage")).toString();
        record.level = object.value(QStringLiteral("level")).toString();
        record.message = object.value(QStringLiteral("message")).toString();
        record.data = object.value(QStringLiteral("data")).toVariant();
        record.timestamp = object.value(QStringLiteral("timestamp")).toInteger();
        record.durationMs = object.value(QStringLiteral("durationMs")).toInteger();
        records.append(record);
    }
    return records;
}

AuditTaskReport AuditLogger::generateReport(const QString &taskId) const
{
    AuditTaskReport report;
    report.taskId = taskId;
    for (const AuditRecord &record : getTaskLogs(taskId)) {
        if (!record.stage.isEmpty() && record.durationMs > 0)
            report.stageDurations[record.stage] += record.durationMs;
        // The longest single duration, not the sum: records of 200, 300 and 900 ms give a total of
        // 900, while stageDurations adds up the durations within a stage.
        report.totalDurationMs = std::max(report.totalDurationMs, record.durationMs);
        const QVariantMap data = record.data.toMap();
        // When several records carry counts, the last one in the file wins.
        if (data.contains(QStringLiteral("totalEntities"))) {
            report.totalEntities = data.value(QStringLiteral("totalEntities")).toInt();
            report.translatedEntities = data.value(QStringLiteral("translatedEntities")).toInt();
            report.failedEntities = data.value(QStringLiteral("failedEntities")).toInt();
        }
        if (record.level.compare(QLatin1String("ERROR"), Qt::CaseInsensitive) == 0)
            report.errors.append(record.message);
    }
    return report;
}

// Returns a copy and doesn't wait; call waitForWrites() first to include lines still queued.
QStringList AuditLogger::writeErrors() const
{
    QMutexLocker locker(&mutex);
    return errors;
}
