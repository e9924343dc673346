/*
 * Gives the planner tests their shared helpers and runs the test objects in one process.
 * planViolation() judges a plan by itself, while roundTripViolation() carries a plan on through a
 * translator and finalize() and judges what comes back. Both stop at the first problem and return
 * it as text, so an empty string means success and a failing test can print the reason. The
 * installed protection rules and dictionary are each loaded once and then shared between tests, so
 * a test must not rely on having a fresh one.
 */
#include "PlannerTests.h"

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

#include <vector>

TextEntity textEntity(const QString &id, const QString &text, double x, double y, const QString &layer,
                      const QVariantMap &properties)
{
    TextEntity entity;
    entity.id = id;
    entity.text = text;
    entity.x = x;
    entity.y = y;
    entity.layer = layer;
    entity.height = 2.5;
    entity.properties = properties;
    // An entityType passed by the caller wins: {"entityType": "MTEXT"} stays as it is, and an
    // entity without the key becomes "TEXT".
    if (!entity.properties.contains(QStringLiteral("entityType")))
        entity.properties.insert(QStringLiteral("entityType"), QStringLiteral("TEXT"));
    return entity;
}

// The core rule is that each entity is placed exactly once, either by a direct result or by one
// mapping of one unit. The method counts both kinds of placement first and compares the sums per
// entity afterwards. It looks only at the plan's structure, not at the quality of any text.
QString planViolation(const TranslationPlan &plan)
{
    if (!plan.ok)
        return QStringLiteral("plan not ok: ") + plan.error;
    // Direct results name their entity by id while mappings use the index, so the two are counted
    // separately and joined per entity below.
    QHash<QString, int> directById;
    for (const TranslationResult &result : plan.directResults)
        ++directById[result.id];
    QList<int> mapped(plan.entities.size(), 0);
    for (auto unit = plan.units.cbegin(); unit != plan.units.cend(); ++unit) {
        if (unit->requestId != unit.key())
            return QStringLiteral("unit %1 names request %2").arg(unit.key(), unit->requestId);
        for (const TranslationPlanMapping &mapping : unit->mappings) {
            // Equal neighbours count as sorted, so a repeated index such as {2, 2} passes here.
            // The placement count catches it later, because mapped[2] becomes 2.
            if (!std::is_sorted(mapping.entityIndexes.cbegin(), mapping.entityIndexes.cend()))
                return QStringLiteral("entity indexes of %1 not ascending").arg(unit.key());
            for (const qsizetype index : mapping.entityIndexes) {
                // This has to come before the increment, which would otherwise index outside the
                // list.
                if (index < 0 || index >= mapped.size())
                    return QStringLiteral("index %1 out of range").arg(index);
                ++mapped[index];
            }
        }
    }
    qsizetype directEntities = 0;
    for (qsizetype i = 0; i < plan.entities.size(); ++i) {
        const int direct = directById.value(plan.entities.at(i).id);
        if (direct > 1)
            return QStringLiteral("entity %1 has %2 direct results").arg(plan.entities.at(i).id).arg(direct);
        // An entity that nobody placed gives 0 + 0 and one that is both direct and mapped gives 1
        // + 1; both are reported with their count.
        if (direct + mapped.at(i) != 1)
            return QStringLiteral("entity %1 (%2) is placed %3 times")
                .arg(plan.entities.at(i).id, plan.entities.at(i).text)
                .arg(direct + mapped.at(i));
        directEntities += direct;
    }
    // The sum covers only results whose id belongs to an entity. With three direct results, one of
    // them for an id the plan does not hold, the sum is 2 against 3.
    if (directEntities != plan.directResults.size())
        return QStringLiteral("direct results for unknown entities");
    // Equal sizes, together with the loop below that finds a unit under each request's id, make
    // requests and units match one to one.
    if (plan.units.size() != plan.requests.size() || plan.apiUnitCount != plan.requests.size())
        return QStringLiteral("%1 requests, %2 units, apiUnitCount %3")
            .arg(plan.requests.size())
            .arg(plan.units.size())
            .arg(plan.apiUnitCount);
    for (qsizetype i = 0; i < plan.requests.size(); ++i) {
        // Ids follow the position in the list, padded to six digits: request 12 must be "t000012".
        const QString expected = QStringLiteral("t%1").arg(i, 6, 10, QLatin1Char('0'));
        if (plan.requests.at(i).id != expected || !plan.units.contains(expected))
            return QStringLiteral("request %1 has id %2").arg(i).arg(plan.requests.at(i).id);
        if (plan.requests.at(i).context == QLatin1String("{}"))
            return QStringLiteral("empty context written as {}");
    }
    return {};
}

// Expects a plan that already passes planViolation(): an entity mapped twice would simply keep its
// last mapping in the lookup here.
QString roundTripViolation(const TranslationPlanner &planner, const TranslationPlan &plan, ITranslator &translator)
{
    const QList<TranslationResult> answers = translator.translateBatch(plan.requests);
    const QList<TranslationResult> results = planner.finalize(plan, answers);
    if (results.size() != plan.entities.size())
        return QStringLiteral("%1 results for %2 entities").arg(results.size()).arg(plan.entities.size());
    // The pointers refer to mappings inside `plan`, which is const and outlives this lookup, so
    // they stay valid without copying.
    QHash<qsizetype, const TranslationPlanMapping *> mappingOf;
    for (const TranslationPlanUnit &unit : plan.units) {
        for (const TranslationPlanMapping &mapping : unit.mappings) {
            for (const qsizetype index : mapping.entityIndexes)
                mappingOf.insert(index, &mapping);
        }
    }
    for (qsizetype i = 0; i < results.size(); ++i) {
        const TranslationResult &result = results.at(i);
        // Results are matched by position, so a correct set in the wrong order is a violation too.
        if (result.id != plan.entities.at(i).id)
            return QStringLiteral("result %1 has id %2").arg(i).arg(result.id);
        if (!result.success)
            return QStringLiteral("%1 failed: %2").arg(result.id, result.errorMessage);
        if (result.translatedText.contains(QLatin1String("__ZVK_")))
            return QStringLiteral("%1 kept a token: %2").arg(result.id, result.translatedText);
        // Entities decided directly have no mapping and thus no spans or terms to look for.
        const TranslationPlanMapping *mapping = mappingOf.value(i);
        if (!mapping)
            continue;
        // The context is a JSON object whose values are the original spans. A context that does
        // not parse gives an empty object, and then no span is checked.
        const QJsonObject spans = QJsonDocument::fromJson(mapping->protectionContext).object();
        for (auto span = spans.constBegin(); span != spans.constEnd(); ++span) {
            // Checks presence only: order and number of occurrences are not compared.
            if (!result.translatedText.contains(span.value().toString()))
                return QStringLiteral("%1 lost its protected span '%2': %3")
                    .arg(result.id, span.value().toString(), result.translatedText);
        }
        for (const GlossaryReplacement &replacement : mapping->glossaryReplacements) {
            if (!result.translatedText.contains(replacement.targetTerm))
                return QStringLiteral("%1 lost its glossary term '%2'").arg(result.id, replacement.targetTerm);
        }
    }
    return {};
}

// The static is built on the first call, and later calls return the same object, so the rules file
// is read once per process at most.
std::shared_ptr<RuleProtectionUnit> installedProtection()
{
    static const auto unit = std::make_shared<RuleProtectionUnit>(TestSupport::sourceDir()
                                                                  + QStringLiteral("/resources/rules/cad-protection.json"));
    return unit;
}

std::shared_ptr<CadLocalDictionary> installedDictionary()
{
    static const auto dictionary = std::make_shared<CadLocalDictionary>(
        TestSupport::sourceDir() + QStringLiteral("/resources/rules/cad-dictionary.json"));
    return dictionary;
}

TamperedProtection::TamperedProtection(std::shared_ptr<const IProtectionUnit> inner, Tamper tamper)
    : m_inner(std::move(inner))
    , m_tamper(std::move(tamper))
{
}

QList<ProtectionOutput> TamperedProtection::protectBatch(const QList<ProtectionInput> &inputs) const
{
    // Counts batches, not inputs: one call with three inputs adds 1. The counter is mutable
    // because this method is const.
    protectCalls.ref();
    QList<ProtectionOutput> outputs = m_inner->protectBatch(inputs);
    // Calling an empty std::function throws, so a unit made without a tamper function just passes
    // the outputs through.
    if (m_tamper)
        m_tamper(outputs);
    return outputs;
}

QList<RestoreOutput> TamperedProtection::restoreBatch(const QList<RestoreInput> &inputs) const
{
    // Restoring is forwarded untouched, which confines the spoiling to what protectBatch()
    // returns.
    return m_inner->restoreBatch(inputs);
}

SanitizedContext TamperedProtection::sanitizeContext(const QStringList &contextTexts) const
{
    return m_inner->sanitizeContext(contextTexts);
}

QString TamperedProtection::fingerprint() const
{
    // The inner fingerprint is kept, so a tampered unit cannot be told from the wrapped one by its
    // fingerprint.
    return m_inner->fingerprint();
}

// "Valve" with target zh-CN becomes "zh-CN:Valve". The request text is kept whole, so its tokens
// survive and can be restored.
TranslationResult targetPrefixed(const TranslationRequest &request)
{
    return ScriptedTranslator::echo(request, request.targetLanguage + QLatin1Char(':') + request.text);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Declared after the application object, so the tests are destroyed before it.
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makePlanKeysTest());
    tests.push_back(makeNearbyTextsTest());
    tests.push_back(makeFinalizeTest());
    tests.push_back(makeIndustryTest());
    tests.push_back(makePlanCreationTest());
    tests.push_back(makeRoundTripTest());
    tests.push_back(makeCadToolPlanTest());
    tests.push_back(makeKeptCodesTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
