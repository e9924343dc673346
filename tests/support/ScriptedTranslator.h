#pragma once

#include "translation/client/ITranslator.h"
#include "records/TranslationTypes.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <functional>

// A translator that answers from a script, on the calling thread, and
// records what it was asked, so that tests can count the calls a stage
// makes. The network path is tested against the loopback
// ChatCompletionsServer instead. Any thread; set the public members before
// the first translation.
class ScriptedTranslator : public ITranslator
{
public:
    using Answer = std::function<TranslationResult(const TranslationRequest &)>;
    using Script = std::function<QList<TranslationResult>(const QList<TranslationRequest> &)>;

    ScriptedTranslator() = default;
    explicit ScriptedTranslator(Script script);
    explicit ScriptedTranslator(Answer answer);

    // Answers a whole batch, as it comes; unset: every request goes to `answer`.
    Script script;
    // Answers one request; a blank id becomes the request's. Unset: echo().
    Answer answer;
    // Progress reports of translateBatchWithCheckpoint (done counts); by
    // default one report of every request.
    QList<int> progressReports;
    // Off: requests are counted, not kept (long runs).
    bool keepCalls = true;

    // A success of `translation`, by default "[T]" + the request's text.
    static TranslationResult echo(const TranslationRequest &request, const QString &translation = {},
                                  double confidence = 0.9);

    // The requests of every translate and translateBatch call, in call order.
    QList<QList<TranslationRequest>> calls() const;
    // The same requests, one list.
    QList<TranslationRequest> requests() const;
    int requestCount() const;
    // "begin:<key>", "restore:<key>:<retryRequests>", "finish:<key>" in call order.
    QStringList budgetEvents() const;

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
    QString cacheIdentity() const override { return QStringLiteral("scripted-translator"); }
    int plannedBatchCount(const QList<TranslationRequest> &requests) const override;

    void beginBudget(const AiBudgetContext &context) override;
    void restoreBudgetUsage(const QString &budgetKey, const AiBudgetUsageSummary &usage) override;
    AiBudgetUsageSummary budgetUsage(const QString &budgetKey) const override;
    // Adds one retry request, so that stored usage shows a change.
    AiBudgetUsageSummary finishBudget(const QString &budgetKey) override;

private:
    mutable QMutex m_mutex;
    QList<QList<TranslationRequest>> m_calls;
    int m_requests = 0;
    QStringList m_budgetEvents;
    QHash<QString, AiBudgetUsageSummary> m_openBudgets;
};
