#pragma once

#include "records/TranslationTypes.h"

#include <QList>
#include <QString>

#include <functional>

// The one machine-translation provider of the system. A translation never
// throws: every request gets a result, in request order.
class ITranslator
{
public:
    using ProgressCallback = std::function<void(int current, int total)>;
    using BatchDoneCallback = std::function<void(const QList<TranslationResult> &batchResults)>;

    virtual ~ITranslator() = default;

    virtual TranslationResult translate(const TranslationRequest &request) = 0;
    virtual QList<TranslationResult> translateBatch(const QList<TranslationRequest> &requests) = 0;
    virtual QList<TranslationResult> translateBatchWithProgress(const QList<TranslationRequest> &requests,
                                                                const ProgressCallback &progress) = 0;
    virtual QList<TranslationResult> translateBatchWithProgressLimited(const QList<TranslationRequest> &requests,
                                                                       int maxConcurrent,
                                                                       const ProgressCallback &progress) = 0;
    // The callbacks run on worker threads, possibly at the same time.
    virtual QList<TranslationResult> translateBatchWithCheckpoint(const QList<TranslationRequest> &requests,
                                                                  int maxConcurrent,
                                                                  const ProgressCallback &progress,
                                                                  const BatchDoneCallback &batchDone) = 0;
    // Goes into cache keys, so that another endpoint or model never reuses
    // translations.
    virtual QString cacheIdentity() const = 0;
    virtual int plannedBatchCount(const QList<TranslationRequest> &requests) const = 0;

    // AI retry budget of one file.
    virtual void beginBudget(const AiBudgetContext &context) = 0;
    virtual void restoreBudgetUsage(const QString &budgetKey, const AiBudgetUsageSummary &usage) = 0;
    virtual AiBudgetUsageSummary budgetUsage(const QString &budgetKey) const = 0;
    virtual AiBudgetUsageSummary finishBudget(const QString &budgetKey) = 0;
};
