#pragma once

#include "cad/analysis/TranslationPlanner.h"
#include "translation/client/ITranslator.h"
#include "translation/resources/CadLocalDictionary.h"
#include "translation/resources/RuleProtectionUnit.h"

#include <QAtomicInt>
#include <QObject>
#include <QVariantMap>

#include <functional>
#include <memory>

std::unique_ptr<QObject> makePlanKeysTest();
std::unique_ptr<QObject> makeNearbyTextsTest();
std::unique_ptr<QObject> makeFinalizeTest();
std::unique_ptr<QObject> makeIndustryTest();
std::unique_ptr<QObject> makePlanCreationTest();
std::unique_ptr<QObject> makeRoundTripTest();
std::unique_ptr<QObject> makeCadToolPlanTest();

TextEntity textEntity(const QString &id, const QString &text, double x = 0.0, double y = 0.0,
                      const QString &layer = QStringLiteral("0"), const QVariantMap &properties = {});

// Why a plan breaks the invariants of a usable plan; empty when it keeps them.
QString planViolation(const TranslationPlan &plan);
// Plans `entities`, translates every request through `translator`,
// finalises, and says what went wrong: a missing or failed result, a token
// left over, a protected span or glossary term that did not come back
// byte-identical. Empty when the round trip holds.
QString roundTripViolation(const TranslationPlanner &planner, const TranslationPlan &plan, ITranslator &translator);

// The rules and dictionary the application installs.
std::shared_ptr<RuleProtectionUnit> installedProtection();
std::shared_ptr<CadLocalDictionary> installedDictionary();

// A protection unit that hands the installed rules' outputs through a
// function that may spoil them: the faults a broken unit could show.
class TamperedProtection : public IProtectionUnit
{
public:
    using Tamper = std::function<void(QList<ProtectionOutput> &)>;
    TamperedProtection(std::shared_ptr<const IProtectionUnit> inner, Tamper tamper);
    QList<ProtectionOutput> protectBatch(const QList<ProtectionInput> &inputs) const override;
    QList<RestoreOutput> restoreBatch(const QList<RestoreInput> &inputs) const override;
    SanitizedContext sanitizeContext(const QStringList &contextTexts) const override;
    QString fingerprint() const override;
    mutable QAtomicInt protectCalls;

private:
    std::shared_ptr<const IProtectionUnit> m_inner;
    Tamper m_tamper;
};

// Answers every request at once through a function (by default the text
// itself, prefixed with "<target>:"), counting the requests it saw.
class FunctionTranslator : public ITranslator
{
public:
    using Answer = std::function<TranslationResult(const TranslationRequest &)>;
    explicit FunctionTranslator(Answer answer = {});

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
    QString cacheIdentity() const override;
    int plannedBatchCount(const QList<TranslationRequest> &requests) const override;
    void beginBudget(const AiBudgetContext &context) override;
    void restoreBudgetUsage(const QString &budgetKey, const AiBudgetUsageSummary &usage) override;
    AiBudgetUsageSummary budgetUsage(const QString &budgetKey) const override;
    AiBudgetUsageSummary finishBudget(const QString &budgetKey) override;

    QList<TranslationRequest> seen;

private:
    Answer m_answer;
};
