#pragma once

#include "translation/client/ITranslator.h"
#include "translation/client/TranslationTypes.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// The test objects of the translate stage and its repairs, run one after
// another by main().
std::unique_ptr<QObject> makeRepairContextTest();
std::unique_ptr<QObject> makeRepairTest();
std::unique_ptr<QObject> makeReportTest();
std::unique_ptr<QObject> makeTranslateStageTest();
std::unique_ptr<QObject> makeTranslateDrawingTest();

// A translator that answers translateBatch from a script and records every
// call, so that tests can count the calls the bounded repairs make. The
// network path is tested against the loopback server instead.
class ScriptedTranslator : public ITranslator
{
public:
    using Script = std::function<QList<TranslationResult>(const QList<TranslationRequest> &)>;

    explicit ScriptedTranslator(Script script = {});

    // Every request answered as "[T]" + its text.
    static TranslationResult echo(const TranslationRequest &request, const QString &translation = {},
                                  double confidence = 0.9);

    QList<QList<TranslationRequest>> calls() const;

    // Progress reports of translateBatchWithCheckpoint (done counts); by
    // default one report of every request.
    QList<int> progressReports;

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
    QString cacheIdentity() const override { return QStringLiteral("scripted"); }
    int plannedBatchCount(const QList<TranslationRequest> &requests) const override;
    void beginBudget(const AiBudgetContext &) override {}
    void restoreBudgetUsage(const QString &, const AiBudgetUsageSummary &) override {}
    AiBudgetUsageSummary budgetUsage(const QString &) const override { return {}; }
    AiBudgetUsageSummary finishBudget(const QString &) override { return {}; }

private:
    Script m_script;
    mutable QMutex m_mutex;
    QList<QList<TranslationRequest>> m_calls;
};

TranslationRequest repairRequest(const QString &id, const QString &text, const QString &source,
                                 const QString &target, const QString &context = {});
