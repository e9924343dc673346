#pragma once

#include "office/DocumentScheduler.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/client/ITranslator.h"
#include "translation/resources/TranslationCache.h"

#include "support/ChatCompletionsServer.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

// The scheduler's budget calls and the engine's model calls, in the order
// they happened, shared by the recording translator and cache.
class CallLog
{
public:
    void add(const QString &call);
    QStringList calls() const;
    void clear();

private:
    mutable QMutex m_mutex;
    QStringList m_calls;
};

// The real translator, recording the budget calls ("beginBudget <key>",
// "restoreBudgetUsage <key>", "finishBudget <key>"), each translation call
// ("translate") and how many budgets are open at once (one per running task).
class RecordingTranslator : public ITranslator
{
public:
    RecordingTranslator(DeepSeekTranslator *inner, CallLog *log) : m_inner(inner), m_log(log) {}

    // Runs on the pool thread after finishBudget, before the end signal.
    std::function<void(const QString &budgetKey)> afterFinish;
    // Runs at each translation call, before the real translator (may throw).
    std::function<void()> onTranslate;

    int openBudgets() const { return m_open.load(); }
    int peakOpenBudgets() const { return m_peak.load(); }
    QList<AiBudgetUsageSummary> restored() const;
    QList<AiBudgetUsageSummary> finished() const;

    TranslationResult translate(const TranslationRequest &request) override;
    QList<TranslationResult> translateBatch(const QList<TranslationRequest> &requests) override;
    QList<TranslationResult> translateBatchWithProgress(const QList<TranslationRequest> &requests,
                                                        const ProgressCallback &progress) override;
    QList<TranslationResult> translateBatchWithProgressLimited(const QList<TranslationRequest> &requests,
                                                               int maxConcurrent,
                                                               const ProgressCallback &progress) override;
    QList<TranslationResult> translateBatchWithCheckpoint(const QList<TranslationRequest> &requests,
                                                          int maxConcurrent, const ProgressCallback &progress,
                                                          const BatchDoneCallback &batchDone) override;
    QString cacheIdentity() const override { return m_inner->cacheIdentity(); }
    int plannedBatchCount(const QList<TranslationRequest> &requests) const override
    {
        return m_inner->plannedBatchCount(requests);
    }
    void beginBudget(const AiBudgetContext &context) override;
    void restoreBudgetUsage(const QString &budgetKey, const AiBudgetUsageSummary &usage) override;
    AiBudgetUsageSummary budgetUsage(const QString &budgetKey) const override
    {
        return m_inner->budgetUsage(budgetKey);
    }
    AiBudgetUsageSummary finishBudget(const QString &budgetKey) override;

private:
    void called();

    DeepSeekTranslator *m_inner;
    CallLog *m_log;
    std::atomic<int> m_open{0};
    std::atomic<int> m_peak{0};
    mutable QMutex m_mutex;
    QList<AiBudgetUsageSummary> m_restored;
    QList<AiBudgetUsageSummary> m_finished;
};

// The real SQLite cache, recording "loadBudgetUsage <operation>" and
// "storeBudgetUsage <operation>".
class RecordingCache : public TranslationCache
{
public:
    RecordingCache(const QString &path, CallLog *log) : TranslationCache(path), m_log(log) {}

    bool loadBudgetUsage(const QString &operationId, AiBudgetUsageSummary *summary) override;
    bool storeBudgetUsage(const AiBudgetUsageSummary &summary) override;

private:
    CallLog *m_log;
};

// Every signal of a scheduler as it is emitted (direct connections, so the
// emitting thread is known), safe to read from the test thread meanwhile.
class SignalLog
{
public:
    struct Event
    {
        QString signal; // the signal's name
        QString taskId;
        QStringList texts; // the text arguments after the id
        DocumentTaskResult result;
        bool onTestThread = false;
    };

    explicit SignalLog(DocumentScheduler *scheduler);

    QList<Event> events() const;
    QList<Event> events(const QString &signal) const;
    // taskCompleted, taskFailed and taskCancelled.
    QList<Event> ends() const;
    int endCount() const;

private:
    void add(Event event);

    mutable QMutex m_mutex;
    QList<Event> m_events;
};

// The loopback chat-completions service answering every item with
// OfficeRun::pseudo() and reporting token usage; holds its replies while
// `holding` is set, delays each by `delayMs`.
struct PseudoService
{
    LoopbackHttpsServer server;
    std::atomic<bool> holding{false};
    std::atomic<int> delayMs{0};

    bool start(QString *error);
    QUrl url() const;
    // Stops holding and answers the held requests.
    void letGo();
};
