/*
 * Stands between a scheduler and its real translator, cache and chat endpoint so that tests can
 * see what happened and in what order. The translator and cache wrappers note each recorded call
 * in a shared CallLog, then pass it on to the real implementation, so behaviour stays real.
 * SignalLog collects what the scheduler emits, and PseudoService answers the model requests over
 * loopback. Calls and signals may arrive on several threads, so the lists sit behind mutexes and
 * the counters and switches are atomic; readers get copies.
 */
#include "SchedulerHarness.h"

#include "../run/OfficeRunSupport.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>

void CallLog::add(const QString &call)
{
    QMutexLocker lock(&m_mutex);
    m_calls.append(call);
}

QStringList CallLog::calls() const
{
    QMutexLocker lock(&m_mutex);
    // The copy is made while the lock is held, so a caller can walk the list while other threads
    // go on adding.
    return m_calls;
}

void CallLog::clear()
{
    QMutexLocker lock(&m_mutex);
    m_calls.clear();
}

QList<AiBudgetUsageSummary> RecordingTranslator::restored() const
{
    QMutexLocker lock(&m_mutex);
    return m_restored;
}

QList<AiBudgetUsageSummary> RecordingTranslator::finished() const
{
    QMutexLocker lock(&m_mutex);
    return m_finished;
}

void RecordingTranslator::called()
{
    // Logged before the hook runs, so a call whose hook throws still leaves its entry, though the
    // real translator is then never reached.
    m_log->add(QStringLiteral("translate"));
    if (onTranslate)
        onTranslate();
}

TranslationResult RecordingTranslator::translate(const TranslationRequest &request)
{
    called();
    return m_inner->translate(request);
}

// One entry per call, whatever the number of requests: a batch of 20 logs "translate" once. Calls
// the inner translator makes on itself don't come back through this wrapper.
QList<TranslationResult> RecordingTranslator::translateBatch(const QList<TranslationRequest> &requests)
{
    called();
    return m_inner->translateBatch(requests);
}

QList<TranslationResult> RecordingTranslator::translateBatchWithProgress(const QList<TranslationRequest> &requests,
                                                                         const ProgressCallback &progress)
{
    called();
    return m_inner->translateBatchWithProgress(requests, progress);
}

QList<TranslationResult> RecordingTranslator::translateBatchWithProgressLimited(
    const QList<TranslationRequest> &requests, int maxConcurrent, const ProgressCallback &progress)
{
    called();
    return m_inner->translateBatchWithProgressLimited(requests, maxConcurrent, progress);
}

QList<TranslationResult> RecordingTranslator::translateBatchWithCheckpoint(const QList<TranslationRequest> &requests,
                                                                           int maxConcurrent,
                                                                           const ProgressCallback &progress,
                                                                           const BatchDoneCallback &batchDone)
{
    called();
    return m_inner->translateBatchWithCheckpoint(requests, maxConcurrent, progress, batchDone);
}

void RecordingTranslator::beginBudget(const AiBudgetContext &context)
{
    m_log->add(QStringLiteral("beginBudget ") + context.budgetKey);
    const int open = ++m_open;
    // Raises the peak without a lock. With peak 1 and open 2, the exchange stores 2; if another
    // thread has stored 3 meanwhile, the exchange fails, reloads peak as 3, and the loop ends
    // because 2 > 3 is false. The peak therefore never falls.
    for (int peak = m_peak.load(); open > peak && !m_peak.compare_exchange_weak(peak, open);) {
    }
    m_inner->beginBudget(context);
}

void RecordingTranslator::restoreBudgetUsage(const QString &budgetKey, const AiBudgetUsageSummary &usage)
{
    m_log->add(QStringLiteral("restoreBudgetUsage ") + budgetKey);
    {
        // The inner block drops the lock before the call into the real translator, so readers of
        // the list don't wait for it.
        QMutexLocker lock(&m_mutex);
        m_restored.append(usage);
    }
    m_inner->restoreBudgetUsage(budgetKey, usage);
}

AiBudgetUsageSummary RecordingTranslator::finishBudget(const QString &budgetKey)
{
    m_log->add(QStringLiteral("finishBudget ") + budgetKey);
    const AiBudgetUsageSummary summary = m_inner->finishBudget(budgetKey);
    {
        QMutexLocker lock(&m_mutex);
        m_finished.append(summary);
    }
    // Lowered before the hook, so afterFinish already sees this budget as closed and its summary
    // in finished(). The mutex is free by then too; it is not recursive, so a hook calling
    // finished() under it would deadlock.
    --m_open;
    if (afterFinish)
        afterFinish(budgetKey);
    return summary;
}

bool RecordingCache::loadBudgetUsage(const QString &operationId, AiBudgetUsageSummary *summary)
{
    // Logged before the lookup, so the entry shows that a load was tried, not that it found
    // anything.
    m_log->add(QStringLiteral("loadBudgetUsage ") + operationId);
    return TranslationCache::loadBudgetUsage(operationId, summary);
}

bool RecordingCache::storeBudgetUsage(const AiBudgetUsageSummary &summary)
{
    m_log->add(QStringLiteral("storeBudgetUsage ") + summary.operationId);
    return TranslationCache::storeBudgetUsage(summary);
}

// The slots capture this and are not disconnected here, so the log must outlive the scheduler's
// last signal.
SignalLog::SignalLog(DocumentScheduler *scheduler)
{
    // No context object: every slot runs on the emitting thread.
    QObject::connect(scheduler, &DocumentScheduler::taskSubmitted,
                     [this](const QString &id) { add({QStringLiteral("taskSubmitted"), id, {}, {}}); });
    QObject::connect(scheduler, &DocumentScheduler::taskProgress, [this](const QString &id, int percent, const QString &stage) {
        add({QStringLiteral("taskProgress"), id, {QString::number(percent), stage}, {}});
    });
    QObject::connect(scheduler, &DocumentScheduler::taskCompleted, [this](const QString &id, const DocumentTaskResult &result) {
        add({QStringLiteral("taskCompleted"), id, {}, result});
    });
    QObject::connect(scheduler, &DocumentScheduler::taskFailed, [this](const QString &id, const QString &error) {
        add({QStringLiteral("taskFailed"), id, {error}, {}});
    });
    QObject::connect(scheduler, &DocumentScheduler::taskCancelled,
                     [this](const QString &id) { add({QStringLiteral("taskCancelled"), id, {}, {}}); });
    QObject::connect(scheduler, &DocumentScheduler::logMessage, [this](const QString &id, const QString &level, const QString &message) {
        add({QStringLiteral("logMessage"), id, {level, message}, {}});
    });
    QObject::connect(scheduler, &DocumentScheduler::diagnosticLogMessage,
                     [this](const QString &id, const QString &level, const QString &message) {
                         add({QStringLiteral("diagnosticLogMessage"), id, {level, message}, {}});
                     });
}

void SignalLog::add(Event event)
{
    // Has to be worked out here, in the slot, because only the emitting thread can identify
    // itself; a signal emitted from a pool thread gives false.
    event.onTestThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    QMutexLocker lock(&m_mutex);
    m_events.append(std::move(event));
}

QList<SignalLog::Event> SignalLog::events() const
{
    QMutexLocker lock(&m_mutex);
    return m_events;
}

QList<SignalLog::Event> SignalLog::events(const QString &signal) const
{
    QList<Event> found;
    // Loops over a snapshot. events() takes the lock itself, so holding it here as well would
    // deadlock.
    for (const Event &event : events()) {
        if (event.signal == signal)
            found.append(event);
    }
    return found;
}

QList<SignalLog::Event> SignalLog::ends() const
{
    QList<Event> found;
    for (const Event &event : events()) {
        // A task that ended twice would show up twice, since nothing is merged by id.
        if (event.signal == QLatin1String("taskCompleted") || event.signal == QLatin1String("taskFailed")
            || event.signal == QLatin1String("taskCancelled"))
            found.append(event);
    }
    return found;
}

int SignalLog::endCount() const
{
    return int(ends().size());
}

bool PseudoService::start(QString *error)
{
    // The handler reads holding and delayMs afresh for each request, so a test can change them
    // while the server runs; a reply already built keeps its old values.
    server.setHandler([this](const LoopbackHttpsServer::Request &request) -> LoopbackHttpsServer::Reply {
        ChatCompletionsServer::Reply reply = OfficeRun::pseudoReply(ChatCompletionsServer::Request(request));
        QJsonObject body = QJsonDocument::fromJson(reply.body).object();
        // Every reply reports the same usage, so a test can work out totals from the number of
        // requests: three replies add up to 360 and 90.
        body.insert(QStringLiteral("usage"), ChatCompletionsServer::usage(120, 30));
        reply.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
        reply.holdUntilReleased = holding.load();
        reply.delayMs = delayMs.load();
        return reply;
    });
    return server.start(error);
}

QUrl PseudoService::url() const
{
    // The port comes from the server, so call this after start() has succeeded.
    return QUrl(QStringLiteral("https://127.0.0.1:%1/chat/completions").arg(server.port()));
}

void PseudoService::letGo()
{
    // The flag is cleared before the release. In the other order, a request arriving between the
    // two steps would be held after the release had passed, and would stay waiting.
    holding.store(false);
    server.release();
}
