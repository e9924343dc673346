/*
 * Runs each submitted task as a job on a thread pool and keeps an entry for it in m_tasks.
 * Submission builds the entry and its coordinator, registers both, wires the signals and starts
 * the job; runTask then carries the task from its first status check to its end signal. The
 * cancel, pause and resume calls go through moveTask, which changes the recorded status before the
 * coordinator is told. The entries are shared between calling threads and pool threads, so m_mutex
 * guards their changing fields, and it is not held while signals are emitted or coordinators are
 * asked to act.
 */
#include "cad/pipeline/Scheduler.h"
#include "base/ThreadSanitizerHandOff.h"

#include "cad/dxf/IParser.h"
#include "cad/dxf/IWriter.h"
#include "cad/pipeline/Coordinator.h"
#include "translation/client/ITranslator.h"
#include "translation/rules/PostProcessor.h"
#include "translation/rules/PreProcessor.h"
#include "translation/resources/ICadDictionary.h"
#include "translation/resources/IProtectionUnit.h"
#include "translation/resources/TranslationCache.h"

#include <QMutexLocker>
#include <QUuid>

#include <algorithm>
#include <functional>


namespace {

// The address the hand-off is announced on; the job reads nothing before it.
char poolHandOff;

} // namespace

Scheduler::Scheduler(QObject *parent)
    : QObject(parent)
{
    m_pool.setMaxThreadCount(3);
    // Registered so that these types can be carried by queued connections, which Qt uses when a
    // signal crosses from a pool thread to a receiver in another thread.
    qRegisterMetaType<PreparedCadSource>();
    qRegisterMetaType<TaskResult>();
    qRegisterMetaType<TaskStatus>();
    qRegisterMetaType<TextEntity>();
}

Scheduler::~Scheduler()
{
    // The contexts are copied out so that the mutex is free during waitForDone: runTask locks it
    // to record its outcome, and waiting with it held would deadlock. The wait itself is needed
    // because the jobs capture this and use its members.
    QList<std::shared_ptr<TaskContext>> contexts;
    {
        QMutexLocker lock(&m_mutex);
        contexts = m_tasks.values();
    }
    for (const std::shared_ptr<TaskContext> &context : std::as_const(contexts))
        context->coordinator->requestCancel();
    m_pool.waitForDone();
}

QString Scheduler::submitTask(const TaskConfig &config, const QString &taskId)
{
    return submitPreparedTask(config, taskId, nullptr);
}

QString Scheduler::submitPreparedTask(const TaskConfig &config, const QString &taskId,
                                      std::shared_ptr<const ParseResult> prepared)
{
    QString id = taskId.trimmed();
    if (id.isEmpty())
        id = QUuid::createUuid().toString(QUuid::WithoutBraces);

    // Owned jointly by m_tasks and the job's closure, and it keeps the coordinator alive in turn.
    auto context = std::make_shared<TaskContext>();
    context->taskId = id;
    context->config = config;
    context->status = TaskStatus::Queued;
    context->progress = 0;
    context->stage = QStringLiteral("Queued");

    auto coordinator = std::make_shared<Coordinator>(config);
    coordinator->setTaskId(id);
    coordinator->setPreparedCadParse(std::move(prepared));
    context->coordinator = coordinator;

    {
        // The check for a used id and the insertion share one lock, so two submissions of the same
        // id cannot both pass. A refused submission returns before anything is connected, emitted
        // or queued.
        QMutexLocker lock(&m_mutex);
        if (!m_services.isComplete() || m_tasks.contains(id))
            return QString();
        coordinator->setServices(m_services);
        m_tasks.insert(id, context);
    }

    // Connecting and announcing come before the pool start, so no coordinator signal is missed and
    // taskSubmitted is emitted ahead of any signal the job causes.
    connectCoordinator(id, coordinator.get());
    Q_EMIT taskSubmitted(id);

    // The job is built before the release, so that all it carries is covered.
    std::function<void()> job = [this, id, context] {
        ZVK_TSAN_ACQUIRE(&poolHandOff);
        runTask(id, context);
    };
    // Pairs with the acquire at the head of the job, and must stay ahead of start, after which the
    // job may already be running.
    ZVK_TSAN_RELEASE(&poolHandOff);
    m_pool.start(std::move(job));
    return id;
}

void Scheduler::connectCoordinator(const QString &id, Coordinator *coordinator)
{
    // With this as context object, Qt queues the lambda to the scheduler's thread when the
    // coordinator emits from a pool thread. The lambdas capture the id and not the TaskContext:
    // the context owns the coordinator, whose connections would otherwise own the context, and
    // neither would be freed.
    connect(coordinator, &Coordinator::progressChanged, this, [this, id](int percent, const QString &stage) {
        {
            // The inner scope releases the mutex before the emit, since a directly connected slot
            // may call getStatus, which locks the same non-recursive mutex.
            QMutexLocker lock(&m_mutex);
            const auto found = m_tasks.constFind(id);
            if (found != m_tasks.cend()) {
                found.value()->progress = percent;
                found.value()->stage = stage;
            }
        }
        Q_EMIT taskProgress(id, percent, stage);
    });
    connect(coordinator, &Coordinator::correctionNeeded, this,
            [this, id](const TextEntity &entity, const QString &translation, QObject *callbackContext) {
                Q_EMIT taskCorrectionNeeded(id, entity, translation, callbackContext);
            });
    connect(coordinator, &Coordinator::logMessage, this,
            [this, id](const QString &level, const QString &message) { Q_EMIT logMessage(id, level, message); });
    connect(coordinator, &Coordinator::diagnosticMessage, this, [this, id](const QString &level, const QString &message) {
        Q_EMIT diagnosticMessage(id, level, message);
    });
    connect(coordinator, &Coordinator::storedAnswersServed, this,
            [this, id](int units) { Q_EMIT taskStoredAnswersServed(id, units); });
    connect(coordinator, &Coordinator::sourcePrepared, this,
            [this, id](const PreparedCadSource &source) { Q_EMIT taskSourcePrepared(id, source); });
}

void Scheduler::runTask(const QString &id, const std::shared_ptr<TaskContext> &context)
{
    Coordinator &coordinator = *context->coordinator;
    {
        QMutexLocker lock(&m_mutex);
        // Reached when cancelTask came while the job was still waiting for a thread. The task then
        // ends without execute, but still releases its state and emits its end signal, both after
        // the unlock.
        if (context->status == TaskStatus::Cancelled) {
            lock.unlock();
            coordinator.releaseTaskState();
            Q_EMIT taskCancelled(id);
            return;
        }
        // A task paused while queued keeps its Paused status here, and execute is still entered.
        if (context->status != TaskStatus::Paused) {
            context->status = TaskStatus::Running;
            context->stage = QStringLiteral("Starting");
        }
    }

    std::shared_ptr<ITranslator> translator;
    std::shared_ptr<TranslationCache> cache;
    {
        // Local shared pointers keep both services alive for the whole run, even if a setter
        // replaces them meanwhile, and the budget is closed on the same translator that opened it.
        QMutexLocker lock(&m_mutex);
        translator = m_services.translator;
        cache = m_services.translationCache;
    }

    const AiBudgetContext &budget = context->config.aiBudgetContext;
    if (translator) {
        translator->beginBudget(budget);
        if (cache) {
            // Usage stored earlier is looked up by operationId but restored under budgetKey. This
            // happens before execute, so earlier use is handed over before this run makes its
            // requests.
            AiBudgetUsageSummary stored;
            if (cache->loadBudgetUsage(budget.operationId, &stored))
                translator->restoreBudgetUsage(budget.budgetKey, stored);
        }
    }

    TaskResult result = coordinator.execute();
    // A finished task keeps only its entry and its coordinator: holding the
    // prepared parse (and its snapshot folder) for the whole session would
    // grow memory and disk with every drawing of a run.
    coordinator.releaseTaskState();

    if (translator) {
        result.aiUsage = translator->finishBudget(budget.budgetKey);
        if (cache)
            cache->storeBudgetUsage(result.aiUsage);
    }

    {
        QMutexLocker lock(&m_mutex);
        // The status returned by execute replaces the recorded one, even a Cancelled set during
        // the run: a cancel that arrives too late to affect execute ends as Completed.
        context->status = result.status;
        context->errorMessage = result.errorMessage;
        if (result.status == TaskStatus::Completed) {
            context->progress = 100;
            context->stage = QStringLiteral("Completed");
        }
    }

    // One end signal is emitted per run; default takes Failed and any status other than the two
    // named.
    switch (result.status) {
    case TaskStatus::Cancelled:
        Q_EMIT taskCancelled(id);
        break;
    case TaskStatus::Completed:
        Q_EMIT taskCompleted(id, result);
        break;
    default:
        Q_EMIT taskFailed(id, result.errorMessage, result.failureKind);
        break;
    }
}

std::shared_ptr<Coordinator> Scheduler::moveTask(const QString &taskId, bool (*allowed)(TaskStatus),
                                                 TaskStatus to, const QString &stage)
{
    // Test and change happen under one lock, so the status cannot move in between. The shared
    // pointer returned lets the caller use the coordinator after the lock is gone.
    QMutexLocker lock(&m_mutex);
    const auto found = m_tasks.constFind(taskId);
    if (found == m_tasks.cend() || !allowed(found.value()->status))
        return nullptr;
    TaskContext &context = *found.value();
    context.status = to;
    context.stage = stage;
    return context.coordinator;
}

void Scheduler::cancelTask(const QString &taskId)
{
    // Cancelled is not excluded, so a repeated cancel asks the coordinator again. Having no
    // captures, the lambda converts to the plain function pointer moveTask takes.
    const auto notEnded = [](TaskStatus status) {
        return status != TaskStatus::Completed && status != TaskStatus::Failed;
    };
    if (const auto coordinator = moveTask(taskId, notEnded, TaskStatus::Cancelled, QStringLiteral("Cancelling")))
        coordinator->requestCancel();
}

void Scheduler::pauseTask(const QString &taskId)
{
    const auto pausable = [](TaskStatus status) {
        return status == TaskStatus::Queued || status == TaskStatus::Running;
    };
    if (const auto coordinator = moveTask(taskId, pausable, TaskStatus::Paused, QStringLiteral("Paused")))
        coordinator->requestPause();
}

void Scheduler::resumeTask(const QString &taskId)
{
    const auto paused = [](TaskStatus status) { return status == TaskStatus::Paused; };
    if (const auto coordinator = moveTask(taskId, paused, TaskStatus::Running, QStringLiteral("Resuming")))
        coordinator->requestResume();
}

TaskStatus Scheduler::getStatus(const QString &taskId) const
{
    QMutexLocker lock(&m_mutex);
    const auto found = m_tasks.constFind(taskId);
    return found != m_tasks.cend() ? found.value()->status : TaskStatus::Failed;
}

QList<TaskInfo> Scheduler::getAllTasks() const
{
    QMutexLocker lock(&m_mutex);
    QList<TaskInfo> infos;
    infos.reserve(m_tasks.size());
    for (const std::shared_ptr<TaskContext> &context : m_tasks) {
        TaskInfo info;
        info.taskId = context->taskId;
        info.config = context->config;
        info.status = context->status;
        info.progress = context->progress;
        info.stage = context->stage;
        info.errorMessage = context->errorMessage;
        infos.append(info);
    }
    return infos;
}

void Scheduler::setMaxConcurrentTasks(int count)
{
    // For example, 0 becomes 1 and 40 becomes 16.
    m_pool.setMaxThreadCount(std::clamp(count, 1, 16));
}

int Scheduler::maxConcurrentTasks() const
{
    return m_pool.maxThreadCount();
}
