#pragma once

#include "records/DocumentTaskTypes.h"

#include <QFuture>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <memory>

class ITranslator;
class TranslationCache;

// Runs document tasks, one per file, on a pool of its own (1 to 8 threads,
// 2 at start): a path with the suffix pdf (any case) through the PDF document
// engine, every other path through DocumentEngine (which refuses what is not
// an Office package). For an Office task the body opens the file's AI retry
// budget before the engine runs and closes and stores it afterwards, whatever
// the outcome; PDF tasks open none (their engine fills the usage).
//
// Threads: the setters, submitTask and cancelTask are called from the GUI
// thread. taskSubmitted is emitted on the caller's thread, every other signal
// on the pool thread that runs the task; receivers use queued connections.
// Every accepted task ends with exactly one of taskCompleted, taskFailed and
// taskCancelled; a set cancel flag wins over the engine's result. What a
// body throws (std::bad_alloc included) fails its task with a message.
//
// The destructor sets every cancel flag and waits for the pool without a
// time limit: a task in a translator batch call returns only when that call
// does, so closing takes up to one translation pass.
class DocumentScheduler : public QObject
{
    Q_OBJECT

public:
    explicit DocumentScheduler(QObject *parent = nullptr);
    ~DocumentScheduler() override;

    // Not owned; must outlive the scheduler. Tasks already queued keep the
    // services they were submitted with.
    void setTranslator(ITranslator *translator);
    void setTranslationCache(std::shared_ptr<TranslationCache> cache);
    // Clamped to 1 ... 8.
    void setMaxConcurrentTasks(int count);
    int maxConcurrentTasks() const;

    // The id the task runs under (trimmed; a new UUID without braces for a
    // blank one), or an empty string when nothing was queued: a service is
    // missing or a task under that id has not ended yet. A refusal emits nothing.
    QString submitTask(const DocumentTaskConfig &config, const QString &taskId);
    // Ignored for an id that is not running or queued.
    void cancelTask(const QString &taskId);

Q_SIGNALS:
    void taskSubmitted(const QString &taskId);
    void taskProgress(const QString &taskId, int percent, const QString &stage);
    void taskCompleted(const QString &taskId, const DocumentTaskResult &result);
    void taskFailed(const QString &taskId, const QString &errorMessage);
    void taskCancelled(const QString &taskId);
    void logMessage(const QString &taskId, const QString &level, const QString &message);
    // PDF tasks only: the "PDF PERF" and "PDF QUALITY" lines.
    void diagnosticLogMessage(const QString &taskId, const QString &level, const QString &message);

private:
    // Shared by the task table, the queued body and its cancellation
    // callback, so the flag outlives the table entry.
    struct TaskContext
    {
        std::atomic<bool> cancelled{false};
        QFuture<void> run;
    };

    void runTask(const DocumentTaskConfig &config, const QString &taskId, const std::shared_ptr<TaskContext> &context,
                 ITranslator *translator, const std::shared_ptr<TranslationCache> &cache);

    QMutex m_mutex; // translator, cache and task table; never held while an engine runs or a signal is emitted
    ITranslator *m_translator = nullptr;
    std::shared_ptr<TranslationCache> m_cache;
    QHash<QString, std::shared_ptr<TaskContext>> m_tasks;
    QThreadPool m_pool; // last member: destroyed first, after the destructor's wait
};
