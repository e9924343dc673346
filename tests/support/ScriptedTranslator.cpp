/*
 * Answers requests from the script, the per-request answer or the echo fallback, and logs what was
 * asked. The translating methods all end in translateBatch, which records the requests and then
 * answers them; the progress and checkpoint forms call their callbacks once the results exist. The
 * log, the counter and the open budgets share one mutex. A budget is opened by beginBudget, may be
 * raised by restoreBudgetUsage and is removed by finishBudget, with the trimmed key as its
 * identity.
 */
#include "ScriptedTranslator.h"

#include <QMutexLocker>

#include <algorithm>

ScriptedTranslator::ScriptedTranslator(Script script)
    : script(std::move(script))
{
}

ScriptedTranslator::ScriptedTranslator(Answer answer)
    : answer(std::move(answer))
{
}

TranslationResult ScriptedTranslator::echo(const TranslationRequest &request, const QString &translation,
                                           double confidence)
{
    TranslationResult result;
    result.id = request.id;
    result.sourceText = request.text;
    // Tests for null, not empty: an empty but non-null string gives an empty translation, while
    // the default turns "Hello" into "[T]Hello".
    result.translatedText = translation.isNull() ? QStringLiteral("[T]") + request.text : translation;
    result.confidence = confidence;
    result.success = true;
    return result;
}

QList<QList<TranslationRequest>> ScriptedTranslator::calls() const
{
    QMutexLocker lock(&m_mutex);
    return m_calls;
}

// Takes no lock itself, since calls() locks the same non-recursive mutex and returns a copy. With
// keepCalls off this stays empty while requestCount still grows.
QList<TranslationRequest> ScriptedTranslator::requests() const
{
    QList<TranslationRequest> all;
    for (const QList<TranslationRequest> &call : calls())
        all.append(call);
    return all;
}

int ScriptedTranslator::requestCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

QStringList ScriptedTranslator::budgetEvents() const
{
    QMutexLocker lock(&m_mutex);
    return m_budgetEvents;
}

TranslationResult ScriptedTranslator::translate(const TranslationRequest &request)
{
    // If the script returns an empty list, value(0) gives a default-constructed result instead of
    // failing.
    return translateBatch({request}).value(0);
}

QList<TranslationResult> ScriptedTranslator::translateBatch(const QList<TranslationRequest> &requests)
{
    {
        // The lock covers only the recording. It is released before the script or answer runs, so
        // these may call calls() or requestCount() without a deadlock.
        QMutexLocker lock(&m_mutex);
        m_requests += int(requests.size());
        if (keepCalls)
            m_calls.append(requests);
    }
    // The script's list is returned as it is: ids are not filled in and its length is not compared
    // with the requests.
    if (script)
        return script(requests);
    QList<TranslationResult> results;
    results.reserve(requests.size());
    for (const TranslationRequest &request : requests) {
        if (!answer) {
            results.append(echo(request));
            continue;
        }
        TranslationResult result = answer(request);
        if (result.id.isEmpty())
            result.id = request.id;
        results.append(result);
    }
    return results;
}

QList<TranslationResult> ScriptedTranslator::translateBatchWithProgress(const QList<TranslationRequest> &requests,
                                                                        const ProgressCallback &progress)
{
    // The concurrency value has no effect, as the work runs on the calling thread.
    return translateBatchWithCheckpoint(requests, 1, progress, {});
}

QList<TranslationResult> ScriptedTranslator::translateBatchWithProgressLimited(
    const QList<TranslationRequest> &requests, int maxConcurrent, const ProgressCallback &progress)
{
    return translateBatchWithCheckpoint(requests, maxConcurrent, progress, {});
}

QList<TranslationResult> ScriptedTranslator::translateBatchWithCheckpoint(const QList<TranslationRequest> &requests,
                                                                          int maxConcurrent,
                                                                          const ProgressCallback &progress,
                                                                          const BatchDoneCallback &batchDone)
{
    Q_UNUSED(maxConcurrent);
    const QList<TranslationResult> results = translateBatch(requests);
    // The checkpoint gets the whole batch at once, before the first progress report, and is called
    // for an empty batch too.
    if (batchDone)
        batchDone(results);
    if (!progress)
        return results;
    // Counts results, so a script that answers 2 of 3 requests reports 2 of 3.
    if (progressReports.isEmpty())
        progress(int(results.size()), int(requests.size()));
    // With reports {1, 3} and three requests, progress receives (1, 3) and then (3, 3). An empty
    // list skips the loop.
    for (const int done : std::as_const(progressReports))
        progress(done, int(requests.size()));
    return results;
}

// Agrees with translateBatchWithCheckpoint, which handles all requests as one batch.
int ScriptedTranslator::plannedBatchCount(const QList<TranslationRequest> &requests) const
{
    return requests.isEmpty() ? 0 : 1;
}

void ScriptedTranslator::beginBudget(const AiBudgetContext &context)
{
    QMutexLocker lock(&m_mutex);
    // Logged with the key as given and before the blank check, so a blank key leaves an event but
    // opens no budget.
    m_budgetEvents.append(QStringLiteral("begin:") + context.budgetKey);
    if (context.budgetKey.trimmed().isEmpty())
        return;
    // Reuses an entry that is already open, so a second begin keeps its retry count.
    AiBudgetUsageSummary &usage = m_openBudgets[context.budgetKey.trimmed()];
    usage.budgetKey = context.budgetKey.trimmed();
    usage.operationId = context.operationId;
    usage.policyVersion = QStringLiteral("scripted-policy");
}

void ScriptedTranslator::restoreBudgetUsage(const QString &budgetKey, const AiBudgetUsageSummary &usage)
{
    QMutexLocker lock(&m_mutex);
    m_budgetEvents.append(QStringLiteral("restore:%1:%2").arg(budgetKey).arg(usage.retryRequests));
    const auto found = m_openBudgets.find(budgetKey.trimmed());
    // The maximum keeps an older record from lowering the count: 3 restored with 2 stays 3. For a
    // key that is not open, only the event is logged.
    if (found != m_openBudgets.end())
        found->retryRequests = std::max(found->retryRequests, usage.retryRequests);
}

AiBudgetUsageSummary ScriptedTranslator::budgetUsage(const QString &budgetKey) const
{
    QMutexLocker lock(&m_mutex);
    return m_openBudgets.value(budgetKey.trimmed());
}

AiBudgetUsageSummary ScriptedTranslator::finishBudget(const QString &budgetKey)
{
    QMutexLocker lock(&m_mutex);
    m_budgetEvents.append(QStringLiteral("finish:") + budgetKey);
    // Removes the budget, so a later budgetUsage for the key returns a default summary.
    AiBudgetUsageSummary usage = m_openBudgets.take(budgetKey.trimmed());
    // A key that was not open still gets a summary that names it.
    if (usage.budgetKey.isEmpty())
        usage.budgetKey = budgetKey.trimmed();
    usage.retryRequests += 1;
    return usage;
}
