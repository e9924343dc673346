/*
 * Follows texts through the steps before and after translation. PreProcessor applies the
 * correction rules to the entities and keeps the parsed text in a property; PostProcessor matches
 * the results to the entities by id, settles the confidence, applies the rules to confident
 * translations and picks out those that need review. Both work without a rule engine, which is
 * handed to them by pointer. The last tests store corrections through LearningEngine in a LearnDB
 * and use a suggested rule in the rule engine.
 */
#include "RulesTests.h"

#include "support/TestSupport.h"
#include "translation/rules/ConfidenceEvaluator.h"
#include "translation/rules/LearningEngine.h"
#include "translation/rules/PostProcessor.h"
#include "translation/rules/PreProcessor.h"
#include "translation/rules/RuleEngine.h"
#include "translation/resources/LearnDB.h"

#include <QDateTime>
#include <QTest>

#include <cmath>

namespace {

// Expected on successful results with clearly low confidence. Results of 0.75 and 0.8 go to review
// without it.
const QString kLowConfidence = QStringLiteral("Low confidence; manual review required.");

// The source text is wrong on purpose: the processor has to replace it with the one from the
// entity, and a test would show it if that did not happen.
TranslationResult makeResult(const QString &id, const QString &translation, double confidence, bool success = true)
{
    TranslationResult result;
    result.id = id;
    result.sourceText = QStringLiteral("stale source");
    result.translatedText = translation;
    result.confidence = confidence;
    result.success = success;
    return result;
}

// The entityType property is what sets such an entity apart from plain text, for which the visible
// text is not worked out.
TextEntity makeMText(const QString &id, const QString &text)
{
    TextEntity entity = makeEntity(id, text);
    entity.properties.insert(QStringLiteral("entityType"), QStringLiteral("mtext"));
    return entity;
}

bool fuzzyEqual(double a, double b)
{
    return std::abs(a - b) < 1e-9;
}

class ProcessorsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void preProcessWithoutRules()
    {
        // Sets skip so that the test can tell a flag that is passed through from one that is reset
        // when no rule applies.
        TextEntity entity = makeEntity("A1", "VALVE", "PIPE");
        entity.skip = true;
        const QList<TextEntity> input {entity, makeEntity("A2", "")};

        // A processor without an engine and one whose engine holds no rules have to behave alike,
        // so both go through the same checks.
        PreProcessor unwired;
        RuleEngine emptyEngine;
        PreProcessor wired;
        wired.setRuleEngine(&emptyEngine);
        for (const PreProcessor *processor : {&unwired, &wired}) {
            const QList<TextEntity> out = processor->process(input, "u1");
            QCOMPARE(out.size(), 2);
            for (qsizetype i = 0; i < out.size(); ++i) {
                QCOMPARE(out.at(i).id, input.at(i).id);
                QCOMPARE(out.at(i).text, input.at(i).text);
                QCOMPARE(out.at(i).skip, input.at(i).skip);
                // The key list has to be exactly this one, so that no trace of applied rules or
                // forced format is left when nothing applied.
                QCOMPARE(out.at(i).properties.keys(), QStringList({"unprocessedText"}));
                QCOMPARE(out.at(i).properties.value("unprocessedText").toString(), input.at(i).text);
            }
        }
        // The processor works on copies; the caller's entities do not gain the property.
        QVERIFY(input.first().properties.isEmpty());
    }

    void preProcessAppliesRules()
    {
        RuleEngine engine;
        // The higher priority runs first and changes the text to "new name". The second rule still
        // applies although its condition asks for "old name", so conditions look at the text as it
        // came in and not at the rewritten one.
        engine.addRule(makeRule("rename", "TEXT_EXACT", "old name", "REPLACE_TEXT", "new name", 2));
        engine.addRule(makeRule("format", "TEXT_EXACT", "old name", "FORCE_FORMAT", {}, 1));
        // The layer in the rule is "notes" and that of the entity "NOTES": the comparison ignores
        // case, as it does for the texts above.
        engine.addRule(makeRule("notes", "LAYER_IS", "notes", "SKIP_TRANSLATE", {}));
        engine.addRule(makeRule("tag", "TEXT_STARTS_WITH", "P-", "ADD_SUFFIX", " (pump)", 0, "u1"));
        PreProcessor processor;
        processor.setRuleEngine(&engine);

        TextEntity skipped = makeEntity("3", "P-101");
        skipped.skip = true; // a rule that applies without skipping clears the flag
        const QList<TextEntity> out = processor.process(
            {makeEntity("1", "Old Name"), makeEntity("2", "remark", "NOTES"), skipped, makeEntity("4", "other")}, "u1");

        QCOMPARE(out.at(0).text, QStringLiteral("new name"));
        QCOMPARE(out.at(0).properties.value("unprocessedText").toString(), QStringLiteral("Old Name"));
        // The ids are listed in the order of application, priority 2 before priority 1.
        QCOMPARE(out.at(0).properties.value("appliedPreRuleIds").toStringList(), QStringList({"rename", "format"}));
        QCOMPARE(out.at(0).properties.value("forceFormat"), QVariant(true));
        QVERIFY(!out.at(0).skip);

        // Skipping marks the entity and leaves its text alone.
        QCOMPARE(out.at(1).text, QStringLiteral("remark"));
        QVERIFY(out.at(1).skip);
        QVERIFY(!out.at(1).properties.contains("forceFormat"));

        QCOMPARE(out.at(2).text, QStringLiteral("P-101 (pump)"));
        QVERIFY(!out.at(2).skip);

        // The property is missing, not empty, when no rule applied.
        QVERIFY(!out.at(3).properties.contains("appliedPreRuleIds"));

        // The user's rule stays out of another user's pass.
        QCOMPARE(processor.process({makeEntity("3", "P-101")}, "u2").first().text, QStringLiteral("P-101"));
    }

    void failedResultGoesToReview()
    {
        ConfidenceEvaluator evaluator;
        PostProcessor processor;
        processor.setConfidenceEvaluator(&evaluator);
        // Carries a confidence of 0.9 despite the failure, to show that the value is not trusted
        // and becomes 0.
        TranslationResult failed = makeResult("1", QString(), 0.9, false);
        failed.errorCode = QStringLiteral("NETWORK");
        failed.errorMessage = QStringLiteral("BATCH: timeout");
        const PostProcessResult out = processor.process({makeEntity("1", "Valve")}, {failed}, "u1");
        QCOMPARE(out.results.size(), 1);
        // The failed result stays in the main list and is also listed for review, so the caller
        // loses no entry.
        QCOMPARE(out.reviewResults.size(), 1);
        QCOMPARE(out.results.first().confidence, 0.0);
        // The original cause is kept and not covered by the low-confidence message.
        QCOMPARE(out.results.first().errorMessage, QStringLiteral("BATCH: timeout"));
        QCOMPARE(out.results.first().sourceText, QStringLiteral("Valve"));
        QCOMPARE(out.reviewResults.first().errorMessage, QStringLiteral("BATCH: timeout"));
    }

    void confidenceAndReview_data()
    {
        // The final confidence is the lower of the incoming value and the evaluator's score, with
        // an incoming 0 taken as not given and counted as 1. The last two columns say whether the
        // result goes to review and whether it also gets the low-confidence message.
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("translation");
        QTest::addColumn<double>("incoming");
        QTest::addColumn<double>("confidence");
        QTest::addColumn<bool>("reviewed");
        QTest::addColumn<bool>("message");
        // "阀体组件" keeps the length within bounds: the evaluator scores 1.
        QTest::newRow("0 counts as 1") << "Valve" << "阀体组件" << 0.0 << 1.0 << false << false;
        QTest::newRow("0.95 confident") << "Valve" << "阀体组件" << 0.95 << 0.95 << false << false;
        // Too low to pass but not low enough for the message, so review and message have separate
        // limits.
        QTest::newRow("0.75 review") << "Valve" << "阀体组件" << 0.75 << 0.75 << true << false;
        QTest::newRow("0.5 low") << "Valve" << "阀体组件" << 0.5 << 0.5 << true << true;
        // Half the format codes lost: the evaluator scores 0.8.
        QTest::newRow("score below incoming 0") << "%%c10 %%c20" << "%%c10 20" << 0.0 << 0.8 << true << false;
        // The evaluator gives 0.8 as in the row above, so the incoming 0.55 is the lower value and
        // wins.
        QTest::newRow("incoming below score") << "%%c10 %%c20" << "%%c10 20" << 0.55 << 0.55 << true << true;
        // A blank translation scores 0, which overrides even an incoming 0.99.
        QTest::newRow("empty translation") << "Valve" << " " << 0.99 << 0.0 << true << true;
    }

    void confidenceAndReview()
    {
        QFETCH(QString, source);
        QFETCH(QString, translation);
        QFETCH(double, incoming);
        QFETCH(double, confidence);
        QFETCH(bool, reviewed);
        QFETCH(bool, message);
        ConfidenceEvaluator evaluator;
        PostProcessor processor;
        processor.setConfidenceEvaluator(&evaluator);
        const PostProcessResult out =
            processor.process({makeEntity("1", source)}, {makeResult("1", translation, incoming)}, "u1");
        QCOMPARE(out.results.size(), 1);
        const TranslationResult &result = out.results.first();
        QVERIFY2(fuzzyEqual(result.confidence, confidence), qPrintable(QString::number(result.confidence)));
        QCOMPARE(result.sourceText, source);
        QCOMPARE(result.translatedText, translation);
        QCOMPARE(out.reviewResults.size(), reviewed ? 1 : 0);
        QCOMPARE(result.errorMessage, message ? kLowConfidence : QString());
        // No rule engine is set, so nothing could have changed the translation.
        QVERIFY(out.corrections.isEmpty());
    }

    void sourceTextComesFromTheEntity()
    {
        TextEntity rewritten = makeEntity("1", "rewritten");
        // The property takes precedence over the entity's current text, because a rule may have
        // rewritten that text before translation.
        rewritten.properties.insert("unprocessedText", "as parsed");
        PostProcessor processor;
        // Entities and results are in a different order, so they can be matched by id only. Of the
        // two entities with id 2 the last one counts. A result with no entity stays in the list,
        // with an empty source text.
        const PostProcessResult out = processor.process(
            {makeEntity("2", "first"), rewritten, makeEntity("2", "last")},
            {makeResult("1", "t", 0.95), makeResult("2", "t", 0.95), makeResult("orphan", "t", 0.95)}, "u1");
        QCOMPARE(out.results.size(), 3);
        QCOMPARE(out.results.at(0).sourceText, QStringLiteral("as parsed"));
        QCOMPARE(out.results.at(1).sourceText, QStringLiteral("last"));
        QCOMPARE(out.results.at(2).sourceText, QString());
        QCOMPARE(out.results.at(2).id, QStringLiteral("orphan"));
    }

    // An engine that is connected but empty has to leave even a confident translation as it is.
    void emptyRuleListNeverCorrects()
    {
        RuleEngine engine;
        ConfidenceEvaluator evaluator;
        PostProcessor processor;
        processor.setRuleEngine(&engine);
        processor.setConfidenceEvaluator(&evaluator);
        const PostProcessResult out =
            processor.process({makeEntity("1", "Valve")}, {makeResult("1", "阀体组件", 0.99)}, "u1");
        QVERIFY(out.corrections.isEmpty());
        QCOMPARE(out.results.first().translatedText, QStringLiteral("阀体组件"));
    }

    void rulesTouchUpConfidentTranslations()
    {
        RuleEngine engine;
        engine.addRule(makeRule("unit", "TEXT_ENDS_WITH", "mm", "ADD_SUFFIX", " (metric)", 1));
        engine.addRule(makeRule("dim", "LAYER_IS", "DIM", "ADD_PREFIX", "D:", 0));
        // An empty search text is contained in any text, so this rule applies to every entity but
        // changes no wording.
        engine.addRule(makeRule("flag", "TEXT_CONTAINS", "", "FORCE_FORMAT", {}, 0, "u1"));
        PostProcessor processor; // no evaluator: the incoming confidence counts
        processor.setRuleEngine(&engine);

        // Entity 1 meets all three rules. Entity 2 would meet the unit rule, but its 0.8 is not
        // enough for rules to be applied. Entity 3 meets just the flag rule.
        const QList<TextEntity> entities {makeEntity("1", "Length 12 mm", "DIM"), makeEntity("2", "Width 5 mm"),
                                          makeEntity("3", "Note")};
        // Taken before the call as a lower bound for the record's time stamp.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const PostProcessResult out = processor.process(
            entities, {makeResult("1", "长度 12 mm", 0.95), makeResult("2", "宽度 5 mm", 0.8), makeResult("3", "注", 0.95)},
            "u1");

        // The unit rule with priority 1 adds the suffix first, then the dim rule adds the prefix.
        QCOMPARE(out.results.at(0).translatedText, QStringLiteral("D:长度 12 mm (metric)"));
        QCOMPARE(out.results.at(1).translatedText, QStringLiteral("宽度 5 mm"));
        QCOMPARE(out.results.at(2).translatedText, QStringLiteral("注")); // applied, text unchanged
        QCOMPARE(out.reviewResults.size(), 1);
        QCOMPARE(out.reviewResults.first().id, QStringLiteral("2"));
        QVERIFY(out.reviewResults.first().errorMessage.isEmpty());

        // Only a changed text makes a record, so entity 3 has none although a rule applied to it.
        QCOMPARE(out.corrections.size(), 1);
        const CorrectionRecord &record = out.corrections.first();
        // 32 hex digits and 4 hyphens: the text form of a UUID without braces.
        QCOMPARE(record.id.size(), 36);
        QCOMPARE(record.userId, QStringLiteral("u1"));
        QCOMPARE(record.entityHandle, QStringLiteral("1"));
        QCOMPARE(record.originalText, QStringLiteral("Length 12 mm"));
        QCOMPARE(record.aiTranslation, QStringLiteral("长度 12 mm"));
        QCOMPARE(record.userCorrectedText, QStringLiteral("D:长度 12 mm (metric)"));
        // Names the applied rules in their order, including flag, which left the text as it was.
        QCOMPARE(record.reason, QStringLiteral("rules:unit,dim,flag"));
        QVERIFY(record.timestamp >= before);
        // The processor is given neither task, file nor category, so the record leaves these
        // fields empty.
        QVERIFY(record.taskId.isEmpty() && record.filePath.isEmpty() && record.category.isEmpty());
        QVERIFY(!record.highPriority);
    }

    void formattedMTextIsRatedOnVisibleText()
    {
        RuleEngine engine;
        // Matches any text and adds an exclamation mark, so the mark in a result tells whether the
        // rules were allowed to touch it.
        engine.addRule(makeRule("mark", "TEXT_CONTAINS", "", "ADD_SUFFIX", "!"));
        ConfidenceEvaluator evaluator;
        PostProcessor processor;
        processor.setRuleEngine(&engine);
        processor.setConfidenceEvaluator(&evaluator);

        const TextEntity entity = makeMText("M1", "{\\fArial|b0;Hello}\\PWorld");
        // The raw translation has an unclosed brace; its visible text does not.
        const QString coded = QStringLiteral("{\\fArial|b0;Bonjour\\PMonde");
        const PostProcessResult out = processor.process({entity}, {makeResult("M1", coded, 0.0)}, "u1");
        // Rated on the raw text, the unclosed brace would lower the character check to 0.3. The
        // score of 1 shows that the visible text was used.
        QVERIFY(fuzzyEqual(out.results.first().confidence, 1.0));
        QCOMPARE(out.results.first().translatedText, coded);
        QCOMPARE(out.results.first().sourceText, entity.text);
        // The confidence is high and the rule matches, yet nothing is added: a translation with
        // formatting codes of this kind is left as it came.
        QVERIFY(out.corrections.isEmpty());
        QVERIFY(out.reviewResults.isEmpty());

        // A plain translation of the same MTEXT is not projected and may be touched up.
        const PostProcessResult plain =
            processor.process({entity}, {makeResult("M1", QStringLiteral("Bonjour Monde"), 0.0)}, "u1");
        // The entity is formatted, but the translation is not, and that is what decides whether
        // the rules may apply.
        QCOMPARE(plain.results.first().translatedText, QStringLiteral("Bonjour Monde!"));
        QCOMPARE(plain.corrections.size(), 1);

        // A translation that carries the source's stacked fraction back is
        // plain: rated on what it shows, and touched up like one.
        const TextEntity stacked = makeMText("M2", "2{\\H0.7x;\\S1#2;}\" TYP.");
        const PostProcessResult fraction = processor.process(
            {stacked}, {makeResult("M2", QStringLiteral("2{\\H0.7x;\\S1#2;}\" 典型."), 0.0)}, "u1");
        QVERIFY(fuzzyEqual(fraction.results.first().confidence, 1.0));
        // The fraction codes come back unchanged, and the mark is added behind the last character
        // of the text.
        QCOMPARE(fraction.results.first().translatedText, QStringLiteral("2{\\H0.7x;\\S1#2;}\" 典型.!"));
        QCOMPARE(fraction.corrections.size(), 1);
    }

    void preAndPostTogether()
    {
        RuleEngine engine;
        // Replaces the source before translation. In the second pass the same rule must not
        // overwrite the finished translation with "Centerline", which the empty list of
        // corrections confirms at the end.
        engine.addRule(makeRule("expand", "TEXT_EXACT", "CL", "REPLACE_TEXT", "Centerline"));
        PreProcessor pre;
        pre.setRuleEngine(&engine);
        ConfidenceEvaluator evaluator;
        PostProcessor post;
        post.setRuleEngine(&engine);
        post.setConfidenceEvaluator(&evaluator);

        const QList<TextEntity> entities = pre.process({makeEntity("1", "CL")}, "u1");
        QCOMPARE(entities.first().text, QStringLiteral("Centerline"));
        const PostProcessResult out = post.process(entities, {makeResult("1", "中心线", 0.0)}, "u1");
        // The result names the text from the drawing and not the expanded form that was
        // translated.
        QCOMPARE(out.results.first().sourceText, QStringLiteral("CL"));
        // Rated against the parsed text "CL": 3 / 2 is within bounds.
        QVERIFY(fuzzyEqual(out.results.first().confidence, 1.0));
        QVERIFY(out.corrections.isEmpty());
    }

    void learningEngineFeedsTheStore()
    {
        // Declared first and thus destroyed last, after the store whose database file lies in this
        // directory.
        auto dir = TestSupport::makeTempDir();
        // Shared with the learning engine, so the test can read the stored rows and the last error
        // directly.
        auto store = std::make_shared<LearnDB>(dir->filePath("learning.sqlite"));
        LearningEngine learning(store);

        CorrectionRecord record;
        record.userId = QStringLiteral("u1");
        record.entityHandle = QStringLiteral("1F");
        record.originalText = QStringLiteral("Pump");
        record.aiTranslation = QStringLiteral("抽水机");
        record.userCorrectedText = QStringLiteral("泵");
        record.category = QStringLiteral("terminology");
        // The same record goes in three times without an id. Each call has to add a row of its
        // own, as the count of 4 below confirms; merged rows would spoil the count of occurrences.
        for (int i = 0; i < 3; ++i)
            QVERIFY2(learning.recordCorrection(record), qPrintable(store->lastError()));
        // Keeps the user and the machine translation and changes only the source and the corrected
        // text, so it forms a second group with one occurrence.
        CorrectionRecord other = record;
        other.originalText = QStringLiteral("Valve");
        other.userCorrectedText = QStringLiteral("阀");
        QVERIFY(learning.recordCorrection(other));

        const QList<CorrectionRecord> stored = store->getCorrections("u1");
        QCOMPARE(stored.size(), 4);
        QCOMPARE(stored.first().aiTranslation, QStringLiteral("抽水机"));

        // Corrections count for their own user: u2 gets nothing even with a minimum of 1.
        QVERIFY(learning.suggestions("u2", 1).isEmpty());
        // The minimum is inclusive. Pump with 3 corrections reaches it, while Valve with 1 does
        // not.
        const QList<CorrectionRuleSuggestion> suggestions = learning.suggestions("u1", 3);
        QCOMPARE(suggestions.size(), 1);
        const CorrectionRuleSuggestion &suggestion = suggestions.first();
        QCOMPARE(suggestion.occurrences, 3);
        QVERIFY(fuzzyEqual(suggestion.confidence, 0.8));
        QCOMPARE(suggestion.rule.conditionType, QStringLiteral("TEXT_EXACT"));
        QCOMPARE(suggestion.rule.actionType, QStringLiteral("REPLACE_TEXT"));

        // The suggested rule works in the rule engine.
        RuleEngine engine;
        engine.addRule(suggestion.rule);
        // The correction was stored for "Pump", and the suggested rule also takes "pump", since an
        // exact match ignores case.
        QCOMPARE(engine.applyRules(makeEntity("1", "pump"), "u1").text, QStringLiteral("泵"));
        // With the minimum lowered to 1, the single correction for Valve is suggested as well.
        QCOMPARE(learning.suggestions("u1", 1).size(), 2);
    }

    void learningEngineWithoutStore()
    {
        // A null store is allowed: recording reports failure through its return value, and asking
        // for suggestions gives an empty list.
        LearningEngine learning(nullptr);
        CorrectionRecord record;
        record.userId = QStringLiteral("u1");
        QVERIFY(!learning.recordCorrection(record));
        QVERIFY(learning.suggestions("u1", 1).isEmpty());
    }
};

} // namespace

// Hands main the test class, which is local to this source.
std::unique_ptr<QObject> makeProcessorsTest()
{
    return std::make_unique<ProcessorsTest>();
}

#include "tst_Processors.moc"
