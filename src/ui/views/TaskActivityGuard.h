#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>

class Scheduler;

namespace TelvoApp {

// Which translation tasks still run in the CAD and the document scheduler,
// fed only by their signals (submitted, completed, failed, cancelled). Lives
// on the GUI thread; scheduler signals from pool threads arrive queued.
// The schedulers are not owned and must outlive their binding.
class TaskActivityGuard : public QObject
{
    Q_OBJECT

public:
    enum TaskKind { Cad = 0, Document = 1 };
    Q_ENUM(TaskKind)

    explicit TaskActivityGuard(QObject *parent = nullptr);

    // Re-binding forgets the tracked ids of that side (it cancels nothing).
    void setCadScheduler(Scheduler *scheduler);
    // Any scheduler with the four task signals and cancelTask(QString).
    template <typename DocumentSchedulerType>
    void setDocumentScheduler(DocumentSchedulerType *scheduler);
    void setDocumentScheduler(std::nullptr_t) { bind(Document, nullptr, {}, {}); }

    int activeTaskCount() const;
    bool hasActiveTasks() const { return activeTaskCount() > 0; }
    // Both sides, in plain case-sensitive ascending order.
    QStringList activeTaskIds() const;
    // Asks the schedulers to cancel every tracked id; the ids leave when the
    // schedulers report.
    void cancelAll();

    void trackTask(TaskKind kind, const QString &taskId);
    void finishTask(TaskKind kind, const QString &taskId);
    QSet<QString> &tasks(TaskKind kind);
    const QSet<QString> &tasks(TaskKind kind) const;

Q_SIGNALS:
    void activeTaskCountChanged(int count);

private:
    struct Side
    {
        QPointer<QObject> scheduler;
        const void *identity = nullptr;
        std::function<void(const QString &)> cancel;
        QSet<QString> ids;
    };

    template <typename S>
    void bindSignals(TaskKind kind, S *scheduler);
    void bind(TaskKind kind, QObject *scheduler, std::function<void(const QString &)> cancel,
              const std::function<void()> &connectSignals);
    Side &side(TaskKind kind) { return kind == Cad ? m_cad : m_document; }
    const Side &side(TaskKind kind) const { return kind == Cad ? m_cad : m_document; }
    void emitIfChanged(int before);

    Side m_cad;
    Side m_document;
};

template <typename S>
void TaskActivityGuard::bindSignals(TaskKind kind, S *scheduler)
{
    const auto finished = [this, kind](const QString &taskId) { finishTask(kind, taskId); };
    connect(scheduler, &S::taskSubmitted, this, [this, kind](const QString &taskId) { trackTask(kind, taskId); });
    connect(scheduler, &S::taskCompleted, this, finished);
    connect(scheduler, &S::taskFailed, this, finished);
    connect(scheduler, &S::taskCancelled, this, finished);
}

template <typename DocumentSchedulerType>
void TaskActivityGuard::setDocumentScheduler(DocumentSchedulerType *scheduler)
{
    if (!scheduler) {
        bind(Document, nullptr, {}, {});
        return;
    }
    bind(Document, scheduler, [scheduler](const QString &taskId) { scheduler->cancelTask(taskId); },
         [this, scheduler] { bindSignals(Document, scheduler); });
}

} // namespace TelvoApp
