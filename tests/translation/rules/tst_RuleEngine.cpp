/*
 * Exercises RuleEngine through Qt Test slots: matching a rule to a text entity, applying actions
 * in priority order, editing the list, and loading and saving it as JSON. A slot typically fills a
 * local engine through addRule or loadRules, then compares what applyRules, findMatchingRules or
 * getRules returns with fixed expectations. No engine outlives its slot, so the slots don't depend
 * on each other's order. The file slots work in temporary directories, and the last slot shares
 * one engine between several threads.
 */
#include "RulesTests.h"

#include "support/TestSupport.h"
#include "translation/rules/RuleEngine.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <atomic>
#include <csignal>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

// Rule objects as the rule file holds them, without the "enabled" key on the second.
QByteArray ruleObjectsJson()
{
    // The entries are uneven on purpose: condition and action types come in mixed case, 42 is no
    // object at all, and r2 leaves out several keys. ruleFileForms relies on these details when it
    // expects two rules with normalised types and default values.
    return R"([
      {"id": "r1", "name": "Prefix", "userId": "", "priority": 5, "enabled": true,
       "conditionType": "text_contains", "conditionValue": "valve",
       "actionType": "add_prefix", "actionValue": "V-", "createTime": 1700000000000, "updateTime": 1700000000001},
      42,
      {"id": "r2", "priority": 9, "conditionType": "LAYER_IS", "conditionValue": "DIM",
       "actionType": "SKIP_TRANSLATE"}
    ])";
}

// The rule an engine holds before a load replaces (or keeps) its list.
CorrectionRule previousRule()
{
    // The load tests tell the outcome by counting: with this one rule in the engine first, a count
    // of 1 after a failed load means the list was kept, while 0 means it was replaced by an empty
    // one.
    return makeRule("old", "TEXT_CONTAINS", "", "ADD_SUFFIX", "!");
}

// Qt Test runs the private slots as test functions, and a slot whose name ends in _data supplies
// the rows for the slot with the same base name. Because the class has Q_OBJECT and is defined in
// a .cpp file, the generated .moc must be included at the end of that file.
class RuleEngineTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void noRulesLeavesEntityUnchanged()
    {
        RuleEngine engine;
        const RuleApplication result = engine.applyRules(makeEntity(QStringLiteral("1"), QStringLiteral("Text")),
                                                         QStringLiteral("u1"));
        // With no rules the result still carries the entity's own text, so a caller can use
        // result.text without looking at applied first.
        QVERIFY(!result.applied);
        QCOMPARE(result.text, QStringLiteral("Text"));
        QVERIFY(result.appliedRuleIds.isEmpty());
        QVERIFY(!result.skipTranslate);
        QVERIFY(!result.forceFormat);
        QVERIFY(engine.findMatchingRules(makeEntity(QStringLiteral("1"), QStringLiteral("Text")), QString()).isEmpty());
    }

    void matches_data()
    {
        // The column names and types must agree with the QFETCH calls in matches(), since the
        // values are looked up by name at run time.
        QTest::addColumn<QString>("conditionType");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("expected");
        // An empty needle is contained in any text and also starts and ends it, so those three
        // conditions hold for "any". An exact match differs: it holds only when the text is empty
        // too.
        const QVariant empty = QString();
        QTest::newRow("contains ignores case") << "TEXT_CONTAINS" << QVariant("abc") << "xABCx" << true;
        QTest::newRow("contains misses") << "TEXT_CONTAINS" << QVariant("abd") << "xABCx" << false;
        QTest::newRow("lower-case type") << "text_contains" << QVariant("abc") << "xabcx" << true;
        QTest::newRow("exact") << "TEXT_EXACT" << QVariant("Valve") << "VALVE" << true;
        QTest::newRow("exact is whole text") << "TEXT_EXACT" << QVariant("Valve") << "VALVE 1" << false;
        QTest::newRow("starts") << "TEXT_STARTS_WITH" << QVariant("dn") << "DN50" << true;
        QTest::newRow("starts misses") << "TEXT_STARTS_WITH" << QVariant("50") << "DN50" << false;
        QTest::newRow("ends") << "TEXT_ENDS_WITH" << QVariant("mm") << "12 MM" << true;
        // The value is an int inside the QVariant and has to be compared as the string "50",
        // because a rule file may hold a bare number there.
        QTest::newRow("numeric value as string") << "TEXT_ENDS_WITH" << QVariant(50) << "DN50" << true;
        QTest::newRow("empty contains") << "TEXT_CONTAINS" << empty << "any" << true;
        QTest::newRow("empty starts") << "TEXT_STARTS_WITH" << empty << "any" << true;
        QTest::newRow("empty ends") << "TEXT_ENDS_WITH" << empty << "any" << true;
        QTest::newRow("empty exact, text") << "TEXT_EXACT" << empty << "any" << false;
        QTest::newRow("empty exact, empty text") << "TEXT_EXACT" << empty << "" << true;
        // The pattern .* would fit "any" if it were run as a regular expression, so the expected
        // false shows that an unrecognised condition type matches nothing.
        QTest::newRow("unknown type") << "TEXT_REGEX" << QVariant(".*") << "any" << false;
    }

    void matches()
    {
        QFETCH(QString, conditionType);
        QFETCH(QVariant, value);
        QFETCH(QString, text);
        QFETCH(bool, expected);
        // The action is only filler here; matches() is called on the class without an engine and
        // the rows vary just the condition and the text.
        const CorrectionRule rule = makeRule(QStringLiteral("r"), conditionType, value,
                                             QStringLiteral("ADD_SUFFIX"), QStringLiteral("!"));
        QCOMPARE(RuleEngine::matches(rule, makeEntity(QStringLiteral("1"), text)), expected);
    }

    void layerAndStyleConditions()
    {
        // Text, layer and style all differ, so a condition that read the wrong field would give
        // the wrong answer below.
        const TextEntity entity = makeEntity(QStringLiteral("1"), QStringLiteral("t"), QStringLiteral("DIM"),
                                             QStringLiteral("Romans"));
        const QString act = QStringLiteral("SKIP_TRANSLATE");
        QVERIFY(RuleEngine::matches(makeRule("a", "LAYER_IS", "dim", act, {}), entity));
        // The layer is compared as a whole: "dim" equals DIM when case is ignored, but "dimension"
        // does not, although it begins with the same letters.
        QVERIFY(!RuleEngine::matches(makeRule("b", "LAYER_IS", "dimension", act, {}), entity));
        QVERIFY(RuleEngine::matches(makeRule("c", "STYLE_IS", "ROMANS", act, {}), entity));
        // "t" is the entity's text, not its style, so this fails if STYLE_IS ever looks at the
        // text.
        QVERIFY(!RuleEngine::matches(makeRule("d", "STYLE_IS", "t", act, {}), entity));
    }

    void priorityOrderIsStable()
    {
        RuleEngine engine;
        const QString contains = QStringLiteral("TEXT_CONTAINS");
        const QString suffix = QStringLiteral("ADD_SUFFIX");
        // Rules are added out of priority order. Higher numbers run first, and the two rules with
        // priority 10 keep the order in which they were added.
        engine.addRule(makeRule("low", contains, "a", suffix, "-5", 5));
        engine.addRule(makeRule("first10", contains, "a", suffix, "-10a", 10));
        engine.addRule(makeRule("second10", contains, "a", suffix, "-10b", 10));
        engine.addRule(makeRule("neg", contains, "a", suffix, "-neg", -1));
        const RuleApplication result = engine.applyRules(makeEntity("1", "a"), QString());
        QCOMPARE(result.appliedRuleIds, QStringList({"first10", "second10", "low", "neg"}));
        // Each suffix goes on the output of the rule before it: "a" becomes "a-10a", then
        // "a-10a-10b", then "a-10a-10b-5", and at last gains "-neg". The text therefore shows the
        // order of application as well as the id list does.
        QCOMPARE(result.text, QStringLiteral("a-10a-10b-5-neg"));
    }

    void actionsAccumulate_data()
    {
        QTest::addColumn<QList<CorrectionRule>>("rules");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<bool>("skip");
        QTest::addColumn<bool>("force");
        const QString any = QStringLiteral("TEXT_CONTAINS");
        QTest::newRow("prefix then suffix wraps")
            << QList<CorrectionRule>{makeRule("p", any, "", "ADD_PREFIX", "<", 2), makeRule("s", any, "", "ADD_SUFFIX", ">", 1)}
            << "<t>" << QStringList{"p", "s"} << false << false;
        // The prefix first gives "<t", then the replacement overwrites it with "new". The id of
        // the first rule stays in the list even though its effect is gone.
        QTest::newRow("replace discards earlier work")
            << QList<CorrectionRule>{makeRule("p", any, "", "add_prefix", "<", 2), makeRule("r", any, "", "replace_text", "new", 1)}
            << "new" << QStringList{"p", "r"} << false << false;
        // Skip_Translate sets a flag and does not end the run: the rule after it is still applied
        // and recorded.
        QTest::newRow("flags keep the text")
            << QList<CorrectionRule>{makeRule("k", any, "", "Skip_Translate", {}), makeRule("f", any, "", "FORCE_FORMAT", {})}
            << "t" << QStringList{"k", "f"} << true << true;
        // An unknown action changes nothing and its id is left out, but the rules after it still
        // run, so "t" ends as "t!".
        QTest::newRow("unknown action is not recorded")
            << QList<CorrectionRule>{makeRule("x", any, "", "UPPERCASE", {}), makeRule("s", any, "", "ADD_SUFFIX", "!")}
            << "t!" << QStringList{"s"} << false << false;
    }

    void actionsAccumulate()
    {
        QFETCH(QList<CorrectionRule>, rules);
        QFETCH(QString, text);
        QFETCH(QStringList, ids);
        QFETCH(bool, skip);
        QFETCH(bool, force);
        RuleEngine engine;
        for (const CorrectionRule &rule : rules)
            engine.addRule(rule);
        const RuleApplication result = engine.applyRules(makeEntity("1", "t"), QString());
        // The applied flag has to agree with the id list: it is true exactly when at least one
        // rule was recorded.
        QCOMPARE(result.applied, !ids.isEmpty());
        QCOMPARE(result.text, text);
        QCOMPARE(result.appliedRuleIds, ids);
        QCOMPARE(result.skipTranslate, skip);
        QCOMPARE(result.forceFormat, force);
    }

    void onlyUnknownActionAppliesNothing()
    {
        RuleEngine engine;
        engine.addRule(makeRule("x", "TEXT_CONTAINS", "", "UPPERCASE", {}));
        // Matching looks at the condition and not at the action, so the rule is found here, yet
        // applyRules below reports nothing applied.
        QCOMPARE(engine.findMatchingRules(makeEntity("1", "t"), QString()).size(), 1);
        const RuleApplication result = engine.applyRules(makeEntity("1", "t"), QString());
        QVERIFY(!result.applied);
        QVERIFY(result.appliedRuleIds.isEmpty());
    }

    void disabledRulesNeverMatch()
    {
        RuleEngine engine;
        CorrectionRule rule = makeRule("off", "TEXT_CONTAINS", "", "ADD_SUFFIX", "!");
        rule.enabled = false;
        engine.addRule(rule);
        QVERIFY(!engine.applyRules(makeEntity("1", "t"), QString()).applied);
        // Disabling a rule takes it out of application only; getRules still lists it, so it can be
        // shown, saved or enabled again.
        QCOMPARE(engine.getRules(QString()).size(), 1);
    }

    void rulesApplyOnlyForTheirUser()
    {
        RuleEngine engine;
        engine.addRule(makeRule("mine", "TEXT_CONTAINS", "", "ADD_SUFFIX", "-u1", 0, "u1"));
        engine.addRule(makeRule("shared", "TEXT_CONTAINS", "", "ADD_PREFIX", "all-"));
        const TextEntity entity = makeEntity("1", "t");
        // A rule with a userId applies to that user alone, while one without applies to everyone.
        // The id is compared with case, which is why "U1" below gets just the shared rule.
        QCOMPARE(engine.applyRules(entity, "u1").appliedRuleIds, QStringList({"mine", "shared"}));
        QCOMPARE(engine.applyRules(entity, "u2").appliedRuleIds, QStringList({"shared"}));
        QCOMPARE(engine.applyRules(entity, QString()).appliedRuleIds, QStringList({"shared"}));
        QCOMPARE(engine.applyRules(entity, "U1").appliedRuleIds, QStringList({"shared"}));

        // An empty user id means different things in the two calls: getRules returns the rules of
        // all users, whereas applyRules above used only the shared ones.
        QCOMPARE(engine.getRules(QString()).size(), 2);
        QCOMPARE(engine.getRules("u1").size(), 2);
        const QList<CorrectionRule> forU2 = engine.getRules("u2");
        QCOMPARE(forU2.size(), 1);
        QCOMPARE(forU2.first().id, QStringLiteral("shared"));
    }

    void addUpdateRemove()
    {
        RuleEngine engine;
        CorrectionRule named = makeRule("keep-me", "TEXT_EXACT", "a", "REPLACE_TEXT", "b");
        named.createTime = 1000;
        QCOMPARE(engine.addRule(named), QStringLiteral("keep-me"));

        const QString generated = engine.addRule(makeRule(QString(), "TEXT_EXACT", "c", "REPLACE_TEXT", "d"));
        // A UUID written without braces has 36 characters: 32 hex digits and 4 hyphens.
        QCOMPARE(generated.size(), 36);
        QVERIFY(!generated.contains(QLatin1Char('{')));

        QList<CorrectionRule> rules = engine.getRules(QString());
        QCOMPARE(rules.size(), 2);
        // A createTime that is already set survives addRule, while updateTime is stamped afresh
        // and so ends up later than 1000.
        QCOMPARE(rules.at(0).createTime, Q_INT64_C(1000));
        QVERIFY(rules.at(0).updateTime > 1000);
        QVERIFY(rules.at(1).createTime > 0);
        QCOMPARE(rules.at(1).id, generated);

        // The replacement carries a different id and createTime on purpose. updateRule must keep
        // the stored values of both, or references to the rule and its age would change with an
        // edit; the other fields are taken over.
        CorrectionRule changed = makeRule("other-id", "text_exact", "x", "add_suffix", "!", 7, "u9");
        changed.createTime = 5;
        QVERIFY(engine.updateRule("keep-me", changed));
        rules = engine.getRules(QString());
        QCOMPARE(rules.at(0).id, QStringLiteral("keep-me"));
        QCOMPARE(rules.at(0).createTime, Q_INT64_C(1000));
        QCOMPARE(rules.at(0).priority, 7);
        QCOMPARE(rules.at(0).userId, QStringLiteral("u9"));
        // Editing keeps the spelling of the type as given, unlike loading from a file, which turns
        // it into upper case.
        QCOMPARE(rules.at(0).conditionType, QStringLiteral("text_exact"));
        // The user has to be u9, as the edited rule now belongs to that user. "X" equals "x"
        // without regard to case, and the suffix makes it "X!".
        QCOMPARE(engine.applyRules(makeEntity("1", "X"), "u9").text, QStringLiteral("X!"));
        QVERIFY(!engine.updateRule("missing", changed));

        QVERIFY(engine.removeRule(generated));
        QVERIFY(!engine.removeRule(generated));
        QCOMPARE(engine.getRules(QString()).size(), 1);
    }

    void ruleFileForms_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::newRow("bare array") << ruleObjectsJson();
        QTest::newRow("under rules") << QByteArray("{\"version\": 1, \"rules\": " + ruleObjectsJson() + "}");
        // The version number is not used to refuse a file: 7 must load just like 1.
        QTest::newRow("any version") << QByteArray("{\"version\": 7, \"rules\": " + ruleObjectsJson() + "}");
    }

    void ruleFileForms()
    {
        QFETCH(QByteArray, document);
        auto dir = TestSupport::makeTempDir();
        const QString path = dir->filePath("rules.json");
        QVERIFY(TestSupport::writeFile(path, document));
        RuleEngine engine;
        engine.addRule(previousRule());
        QVERIFY(engine.loadRules(path));

        const QList<CorrectionRule> rules = engine.getRules(QString());
        // The file has three entries and the engine held one rule before. Two remain because 42 is
        // dropped and the earlier rule is replaced, not merged.
        QCOMPARE(rules.size(), 2);
        QCOMPARE(rules.at(0).id, QStringLiteral("r1"));
        QCOMPARE(rules.at(0).conditionType, QStringLiteral("TEXT_CONTAINS"));
        QCOMPARE(rules.at(0).actionType, QStringLiteral("ADD_PREFIX"));
        QCOMPARE(rules.at(0).createTime, Q_INT64_C(1700000000000));
        QCOMPARE(rules.at(0).updateTime, Q_INT64_C(1700000000001));
        QCOMPARE(rules.at(1).id, QStringLiteral("r2"));
        // These are the values for keys that r2 lacks: enabled defaults to true, name to empty,
        // actionValue to null and createTime to 0.
        QVERIFY(rules.at(1).enabled);
        QVERIFY(rules.at(1).name.isEmpty());
        QVERIFY(rules.at(1).actionValue.isNull());
        QCOMPARE(rules.at(1).createTime, Q_INT64_C(0));

        const RuleApplication result = engine.applyRules(makeEntity("1", "Valve", "dim"), QString());
        // r2 has priority 9 and matches the layer "dim", so it comes before r1 with priority 5.
        // The skip flag it sets does not stop r1 from adding its prefix.
        QCOMPARE(result.appliedRuleIds, QStringList({"r2", "r1"}));
        QCOMPARE(result.text, QStringLiteral("V-Valve"));
        QVERIFY(result.skipTranslate);
    }

    void unusableRuleFiles_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("loads");
        QTest::addColumn<int>("count");
        // Bytes that can't be parsed make the load fail and leave the one earlier rule in place.
        // Valid JSON without a rules array, as in the last two rows, counts as a successful load
        // of zero rules and clears the list.
        QTest::newRow("not json") << QByteArray("{\"rules\": [") << false << 1;
        QTest::newRow("empty file") << QByteArray() << false << 1;
        QTest::newRow("object without rules") << QByteArray("{\"version\": 1}") << true << 0;
        QTest::newRow("rules not an array") << QByteArray("{\"rules\": {\"id\": \"x\"}}") << true << 0;
    }

    void unusableRuleFiles()
    {
        QFETCH(QByteArray, document);
        QFETCH(bool, loads);
        QFETCH(int, count);
        auto dir = TestSupport::makeTempDir();
        const QString path = dir->filePath("rules.json");
        QVERIFY(TestSupport::writeFile(path, document));
        RuleEngine engine;
        engine.addRule(previousRule());
        QCOMPARE(engine.loadRules(path), loads);
        QCOMPARE(engine.getRules(QString()).size(), count);
    }

    void missingRuleFileKeepsRules()
    {
        RuleEngine engine;
        engine.addRule(previousRule());
        auto dir = TestSupport::makeTempDir();
        // The directory exists but the file does not, so the load fails on opening and must not
        // touch the list.
        QVERIFY(!engine.loadRules(dir->filePath("absent.json")));
        QCOMPARE(engine.getRules(QString()).size(), 1);
    }

    void saveWritesEveryField()
    {
        RuleEngine engine;
        // The condition value is the number 12, not a string, so that the save can be checked for
        // keeping its JSON type.
        CorrectionRule rule = makeRule("r1", "TEXT_EXACT", 12, "REPLACE_TEXT", "twelve", 3, "u1");
        rule.description = QStringLiteral("numbers");
        rule.enabled = false;
        rule.createTime = 1234;
        engine.addRule(rule);
        engine.addRule(makeRule("r2", "LAYER_IS", "DIM", "SKIP_TRANSLATE", {}));

        auto dir = TestSupport::makeTempDir();
        const QString path = dir->filePath("rules.json");
        QVERIFY(engine.saveRules(path));
        const QByteArray bytes = TestSupport::readFile(path);
        QVERIFY(bytes.contains("\n    ")); // indented

        const QJsonObject root = QJsonDocument::fromJson(bytes).object();
        QCOMPARE(root.value("version").toInt(), 1);
        const QJsonArray array = root.value("rules").toArray();
        QCOMPARE(array.size(), 2);
        const QJsonObject first = array.at(0).toObject();
        QCOMPARE(first.keys().size(), 12);
        QCOMPARE(first.value("id").toString(), QStringLiteral("r1"));
        QCOMPARE(first.value("description").toString(), QStringLiteral("numbers"));
        QCOMPARE(first.value("userId").toString(), QStringLiteral("u1"));
        QCOMPARE(first.value("priority").toInt(), 3);
        // The default of true matters: if the key were missing, toBool would return true and the
        // comparison would fail.
        QCOMPARE(first.value("enabled").toBool(true), false);
        // toInt gives 0 for a JSON string, so 12 shows that the value was written as a number.
        QCOMPARE(first.value("conditionValue").toInt(), 12);
        QCOMPARE(first.value("actionValue").toString(), QStringLiteral("twelve"));
        QCOMPARE(first.value("createTime").toInteger(), Q_INT64_C(1234));
        // A missing key would read as undefined, for which isNull is false. This therefore
        // requires an explicit null in the file.
        QVERIFY(array.at(1).toObject().value("actionValue").isNull());

        RuleEngine reloaded;
        QVERIFY(reloaded.loadRules(path));
        const QList<CorrectionRule> before = engine.getRules(QString());
        const QList<CorrectionRule> after = reloaded.getRules(QString());
        QCOMPARE(after.size(), before.size());
        for (qsizetype i = 0; i < before.size(); ++i) {
            QCOMPARE(after.at(i).id, before.at(i).id);
            QCOMPARE(after.at(i).enabled, before.at(i).enabled);
            QCOMPARE(after.at(i).priority, before.at(i).priority);
            // Compared as strings because JSON does not keep the C++ number type, so the int 12
            // may come back as another numeric type.
            QCOMPARE(after.at(i).conditionValue.toString(), before.at(i).conditionValue.toString());
            QCOMPARE(after.at(i).actionValue.isNull(), before.at(i).actionValue.isNull());
            QCOMPARE(after.at(i).createTime, before.at(i).createTime);
            QCOMPARE(after.at(i).updateTime, before.at(i).updateTime);
        }
    }

    void failedSaveKeepsPreviousFile()
    {
        RuleEngine engine;
        engine.addRule(makeRule("r1", "TEXT_EXACT", "a", "REPLACE_TEXT", "b"));
        auto dir = TestSupport::makeTempDir();
        const QString path = dir->filePath("rules.json");
        QVERIFY(engine.saveRules(path));
        const QByteArray previous = TestSupport::readFile(path);

        // The condition texts alone add 200 times 40, or 8000, characters, so the new document is
        // sure to pass the limit set below, which leaves 64 bytes beyond the size of the first
        // file.
        for (int i = 0; i < 200; ++i)
            engine.addRule(makeRule(QString(), "TEXT_CONTAINS", QString(40, QLatin1Char('x')), "ADD_SUFFIX", "!"));

        // A file-size limit makes the write of the larger document fail part-way.
        rlimit saved {};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Writing past the limit raises SIGXFSZ, which ends the process by default. With the
        // signal ignored, the write returns an error instead, and saveRules can report it.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise
        // the soft one again afterwards.
        small.rlim_cur = rlim_t(previous.size() + 64);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        // The result is kept and checked later, since a failing QVERIFY returns from the slot at
        // once and would leave the limit in force for the whole process.
        const bool saved200 = engine.saveRules(path);
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);

        QVERIFY(!saved200);
        QCOMPARE(TestSupport::readFile(path), previous);
        // A failed save must not leave a partial or temporary file beside the old one.
        QCOMPARE(QDir(dir->path()).entryList(QDir::Files), QStringList({"rules.json"}));

        // saveRules does not create missing directories; it reports failure.
        QVERIFY(!engine.saveRules(dir->filePath("missing/rules.json")));
    }

    // Readers apply rules while a writer keeps replacing and editing the list;
    // every reader must see one whole rule list or the other.
    void applyWhileReloading()
    {
        auto dir = TestSupport::makeTempDir();
        const QString pathA = dir->filePath("a.json");
        const QString pathB = dir->filePath("b.json");
        {
            // These two engines serve just to write the files. File A turns "x" into "A:x"; file B
            // turns it into "x:B" and then "x:B:C", so a half-replaced list would show up in the
            // text or the ids.
            RuleEngine a;
            a.addRule(makeRule("a", "TEXT_CONTAINS", "", "ADD_PREFIX", "A:"));
            QVERIFY(a.saveRules(pathA));
            RuleEngine b;
            b.addRule(makeRule("b1", "TEXT_CONTAINS", "", "ADD_SUFFIX", ":B", 2));
            b.addRule(makeRule("b2", "TEXT_CONTAINS", "", "ADD_SUFFIX", ":C", 1));
            QVERIFY(b.saveRules(pathB));
        }

        RuleEngine engine;
        QVERIFY(engine.loadRules(pathA));
        std::atomic<bool> done {false};
        // The threads only count problems. The Qt Test macros return from the function they stand
        // in, which inside a lambda would not end the slot, so the counts are checked after the
        // joins.
        std::atomic<int> badResults {0};
        std::atomic<int> failedLoads {0};

        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([&] {
                const TextEntity entity = makeEntity("1", "x");
                while (!done.load()) {
                    const RuleApplication r = engine.applyRules(entity, "u1");
                    // The first two cases are the complete lists A and B. A text ending in "!"
                    // comes from the writer's temporary rule after its update. Anything else, such
                    // as "x:B" alone, counts as a torn list.
                    const bool ok = (r.text == QLatin1String("A:x") && r.appliedRuleIds == QStringList{"a"})
                        || (r.text == QLatin1String("x:B:C") && r.appliedRuleIds == QStringList{"b1", "b2"})
                        || (r.text == QLatin1String("x") && !r.applied)
                        || r.text.endsWith(QLatin1String("!"));
                    if (!ok)
                        ++badResults;
                    // The result is dropped; the call is there to copy out the list while the
                    // writer is changing it.
                    engine.getRules(QString());
                }
            });
        }
        std::thread writer([&] {
            for (int i = 0; i < 300; ++i) {
                // File A is already loaded, so round 0 starts with B and each later round
                // switches, which makes every load a real change of the list.
                if (!engine.loadRules(i % 2 ? pathA : pathB))
                    ++failedLoads;
                // The rule first matches only the text "nothing", so it has no effect on "x". The
                // update then makes it match "x", with priority -5 putting it after the file's
                // rules, and it is removed before the next load.
                const QString id = engine.addRule(makeRule(QString(), "TEXT_EXACT", "nothing", "ADD_SUFFIX", "!"));
                engine.updateRule(id, makeRule(id, "TEXT_EXACT", "x", "ADD_SUFFIX", "!", -5));
                engine.removeRule(id);
            }
            done = true;
        });
        // The writer sets done as its last step, and that lets the readers leave their loops. All
        // threads must be joined before the slot ends, because they hold references to its locals
        // and destroying a joinable std::thread terminates the program.
        writer.join();
        for (std::thread &reader : readers)
            reader.join();
        QCOMPARE(failedLoads.load(), 0);
        QCOMPARE(badResults.load(), 0);
    }
};

} // namespace

// The test class is in an unnamed namespace, so other source files can't name it and get it
// through this function instead. The caller owns the object, and a plain QObject is all that
// QTest::qExec needs.
std::unique_ptr<QObject> makeRuleEngineTest()
{
    return std::make_unique<RuleEngineTest>();
}

#include "tst_RuleEngine.moc"
