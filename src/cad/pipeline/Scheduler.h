#pragma once

#include "cad/dxf/ParseResult.h"
#include "records/TextEntity.h"
#include "cad/pipeline/CadTaskServices.h"
#include "records/TaskConfig.h"
#include "cad/pipeline/TaskResult.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <memory>

class Coordinator;

// What the scheduler knows of one task, as a value.
struct TaskInfo
{
    QString taskId;
    TaskConfig config;
    TaskStatus status = TaskStatus::Queued;
    int progress = 0;          // percent
    QString stage;
    QString errorMessage;
};

// The queue of CAD translation tasks: one per process, in the main thread.
// Each accepted task runs one Coordinator on the scheduler's own pool, which
// opens and closes the task's AI retry budget around it. Task entries are
// kept for the scheduler's lifetime (a task id is accepted once), but what a
// finished task held (its prepared parse and snapshot folder, its records)
// is released when it ends; its coordinator stays, as the target of late
// provideCorrection calls.
//
// Signals carry the task id first. The forwarded coordinator signals are
// emitted in the scheduler's thread; taskCompleted, taskFailed and
// taskCancelled come from the pool thread that ran the task.
class Scheduler : public QObject, public CadTaskServiceSetters<Scheduler>
{
    Q_OBJECT

public:
    explicit Scheduler(QObject *parent = nullptr);
    // Cancels every task and waits for the pool, without a time limit.
    ~Scheduler() override;

    // setParser ... setTranslationCache come from CadTaskServiceSetters.

    // The accepted id (trimmed, or a new UUID for a blank one), or an empty
    // string when a required service is missing or the id was used before.
    QString submitTask(const TaskConfig &config, const QString &taskId);
    QString submitPreparedTask(const TaskConfig &config, const QString &taskId,
                               std::shared_ptr<const ParseResult> prepared);

    void cancelTask(const QString &taskId);
    void pauseTask(const QString &taskId);
    void resumeTask(const QString &taskId);
    // Failed for an id that was never accepted.
    TaskStatus getStatus(const QString &taskId) const;
    // In ascending task-id order.
    QList<TaskInfo> getAllTasks() const;
    // Clamped to 1 ... 16.
    void setMaxConcurrentTasks(int count);
    int maxConcurrentTasks() const;

Q_SIGNALS:
    void taskSubmitted(const QString &taskId);
    void taskSourcePrepared(const QString &taskId, const PreparedCadSource &source);
    void taskProgress(const QString &taskId, int percent, const QString &stage);
    void taskCompleted(const QString &taskId, const TaskResult &result);
    // `kind` says what failed; Unclassified leaves it to the error's words.
    void taskFailed(const QString &taskId, const QString &error,
                    CadFailureKind kind = CadFailureKind::Unclassified);
    void taskCancelled(const QString &taskId);
    // callbackContext is the task's Coordinator: answer with provideCorrection.
    void taskCorrectionNeeded(const QString &taskId, const TextEntity &entity, const QString &translation,
                              QObject *callbackContext);
    void logMessage(const QString &taskId, const QString &level, const QString &message);
    void diagnosticMessage(const QString &taskId, const QString &level, const QString &message);
    // The units of the task's drawing that stored answers served.
    void taskStoredAnswersServed(const QString &taskId, int units);

private:
    friend class CadTaskServiceSetters<Scheduler>;
    template <typename Service>
    void storeService(std::shared_ptr<Service> CadTaskServices::*field, std::shared_ptr<Service> service)
    {
        QMutexLocker lock(&m_mutex);
        m_services.*field = std::move(service);
    }

    struct TaskContext
    {
        QString taskId;
        TaskConfig config;
        TaskStatus status = TaskStatus::Queued;   // fields from here to errorMessage: under m_mutex
        int progress = 0;
        QString stage;
        QString errorMessage;
        std::shared_ptr<Coordinator> coordinator;
    };

    void runTask(const QString &taskId, const std::shared_ptr<TaskContext> &context);
    void connectCoordinator(const QString &taskId, Coordinator *coordinator);
    // Moves a task whose status `allowed` accepts to `to`; its coordinator
    // then, else null (also for an unknown id).
    std::shared_ptr<Coordinator> moveTask(const QString &taskId, bool (*allowed)(TaskStatus), TaskStatus to,
                                          const QString &stage);

    mutable QMutex m_mutex;
    QMap<QString, std::shared_ptr<TaskContext>> m_tasks;
    QThreadPool m_pool;
    CadTaskServices m_services; // under m_mutex; each task's coordinator gets a copy
};
