/*
 * Keeps a set of running task ids for each of two scheduler sides and announces changes in their
 * combined size. Binding a scheduler stores a cancel callback and connects its signals, which then
 * drive trackTask and finishTask. Those two and bind share one pattern: take the count, alter the
 * set, then let emitIfChanged compare.
 */
#include "ui/views/TaskActivityGuard.h"

#include "cad/pipeline/Scheduler.h"

#include <algorithm>

namespace TelvoApp {

TaskActivityGuard::TaskActivityGuard(QObject *parent)
    : QObject(parent)
{
}

void TaskActivityGuard::setCadScheduler(Scheduler *scheduler)
{
    if (!scheduler) {
        bind(Cad, nullptr, {}, {});
        return;
    }
    bind(Cad, scheduler, [scheduler](const QString &taskId) { scheduler->cancelTask(taskId); },
         [this, scheduler] { bindSignals(Cad, scheduler); });
}

void TaskActivityGuard::bind(TaskKind kind, QObject *scheduler, std::function<void(const QString &)> cancel,
                             const std::function<void()> &connectSignals)
{
    Side &bound = side(kind);
    // identity keeps the raw address after the QPointer has cleared itself, so passing null after
    // a scheduler was destroyed still gets past this test and drops its stale ids.
    if (bound.identity == scheduler && bound.scheduler == scheduler)
        return;
    if (bound.scheduler)
        disconnect(bound.scheduler, nullptr, this, nullptr);
    const int before = activeTaskCount();
    bound.ids.clear();
    bound.scheduler = scheduler;
    bound.identity = scheduler;
    bound.cancel = scheduler ? std::move(cancel) : std::function<void(const QString &)>();
    if (scheduler && connectSignals)
        connectSignals();
    emitIfChanged(before);
}

int TaskActivityGuard::activeTaskCount() const
{
    // An id known to both sides counts twice.
    return int(m_cad.ids.size() + m_document.ids.size());
}

QStringList TaskActivityGuard::activeTaskIds() const
{
    QStringList ids(m_cad.ids.cbegin(), m_cad.ids.cend());
    ids.append(QStringList(m_document.ids.cbegin(), m_document.ids.cend()));
    std::sort(ids.begin(), ids.end());
    return ids;
}

void TaskActivityGuard::cancelAll()
{
    for (Side *bound : {&m_cad, &m_document}) {
        if (!bound->scheduler || !bound->cancel)
            continue;
        // A snapshot: a scheduler may report a cancellation while we iterate.
        const QSet<QString> snapshot = bound->ids;
        // Copied as well, because a rebind during a callback would replace bound->cancel.
        const auto cancel = bound->cancel;
        for (const QString &taskId : snapshot)
            cancel(taskId);
    }
}

void TaskActivityGuard::trackTask(TaskKind kind, const QString &taskId)
{
    if (taskId.isEmpty())
        return;
    const int before = activeTaskCount();
    // Inserting a repeated id leaves the size unchanged, so no second signal goes out.
    side(kind).ids.insert(taskId);
    emitIfChanged(before);
}

void TaskActivityGuard::finishTask(TaskKind kind, const QString &taskId)
{
    const int before = activeTaskCount();
    side(kind).ids.remove(taskId);
    emitIfChanged(before);
}

QSet<QString> &TaskActivityGuard::tasks(TaskKind kind)
{
    // Edits through this reference bypass emitIfChanged and send no signal.
    return side(kind).ids;
}

const QSet<QString> &TaskActivityGuard::tasks(TaskKind kind) const
{
    return side(kind).ids;
}

void TaskActivityGuard::emitIfChanged(int before)
{
    const int after = activeTaskCount();
    if (after != before)
        Q_EMIT activeTaskCountChanged(after);
}

} // namespace TelvoApp
