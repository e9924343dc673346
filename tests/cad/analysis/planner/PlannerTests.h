#pragma once

#include "cad/analysis/TranslationPlanner.h"
#include "support/ScriptedTranslator.h"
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
std::unique_ptr<QObject> makeKeptCodesTest();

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

// Answers a request with its text prefixed by "<target>:".
TranslationResult targetPrefixed(const TranslationRequest &request);

// The scripted translator, answering targetPrefixed() unless given an answer.
class FunctionTranslator : public ScriptedTranslator
{
public:
    explicit FunctionTranslator(Answer answer = targetPrefixed)
        : ScriptedTranslator(std::move(answer))
    {
    }
};
