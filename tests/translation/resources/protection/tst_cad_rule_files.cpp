/*
 * Two checker functions turn raw JSON bytes into a list of problem messages, and an empty list
 * means they found nothing. The test class feeds them small built documents with planted mistakes,
 * then runs them on the delivered files and loads those same files through RuleProtectionUnit and
 * CadLocalDictionary. A table of drawing texts then goes through protection and, where it applies,
 * back through restoration. The last two tests start the cadtool program and check its exit code,
 * its JSON lines and its error output.
 */
#include "support/TestSupport.h"
#include "translation/resources/CadLocalDictionary.h"
#include "translation/resources/RuleProtectionUnit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <algorithm>

// The delivered rule and dictionary files, checked as data, and the rule set
// run over real drawing texts.
namespace {

QString rulesPath()
{
    return TestSupport::sourceDir() + QStringLiteral("/resources/rules/cad-protection.json");
}

QString dictionaryPath()
{
    return TestSupport::sourceDir() + QStringLiteral("/resources/rules/cad-dictionary.json");
}

// One character of the script is enough, so mixed text such as "Дверь A1" counts as Cyrillic. The
// script name goes straight into the pattern and must be one the regex engine knows; an unknown
// name makes the pattern invalid, and then nothing matches.
bool hasScript(const QString &text, const char *script)
{
    const QRegularExpression rx(QStringLiteral("\\p{%1}").arg(QLatin1String(script)),
                                QRegularExpression::UseUnicodePropertiesOption);
    return rx.match(text).hasMatch();
}

// Collects every problem instead of stopping at the first, except when the bytes cannot be read as
// an object. A rule list that is absent reads as an empty array and adds no message.
QStringList protectionProblems(const QByteArray &bytes)
{
    QStringList problems;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // A root array parses without error, but the lists are looked up by name, so it is turned away
    // here as well.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {QStringLiteral("invalid JSON: %1").arg(error.errorString())};
    // Declared outside the loop over the lists, so an id must be unique across all three of them,
    // not just within its own.
    QSet<QString> ids;
    for (const char *list : {"wholeProtectionRules", "spanProtectionRules", "contextRequiredRules"}) {
        for (const QJsonValue &value : document.object().value(QLatin1String(list)).toArray()) {
            const QJsonObject rule = value.toObject();
            const QString id = rule.value(QStringLiteral("id")).toString();
            if (id.trimmed().isEmpty())
                problems.append(QStringLiteral("empty id in %1").arg(QLatin1String(list)));
            else if (ids.contains(id))
                problems.append(QStringLiteral("duplicate id %1").arg(id));
            ids.insert(id);
            // A rule without a caseSensitive flag reads as false and is compiled
            // case-insensitively.
            const QRegularExpression rx(rule.value(QStringLiteral("pattern")).toString(),
                                        rule.value(QStringLiteral("caseSensitive")).toBool()
                                            ? QRegularExpression::NoPatternOption
                                            : QRegularExpression::CaseInsensitiveOption);
            // Validity comes first because a pattern that does not compile cannot be matched. A
            // rule with no pattern at all reads as an empty string, which compiles and matches
            // empty text, so the second branch reports it.
            if (!rx.isValid())
                problems.append(QStringLiteral("pattern of %1 does not compile: %2").arg(id, rx.errorString()));
            else if (rx.match(QString()).hasMatch())
                problems.append(QStringLiteral("pattern of %1 matches the empty string").arg(id));
        }
    }
    return problems;
}

// Works like protectionProblems: unreadable input gives one message, anything else is gathered
// over the whole document. Entries are checked for metadata, flags, translations and aliases,
// ambiguous items for their source text alone.
QStringList dictionaryProblems(const QByteArray &bytes)
{
    QStringList problems;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {QStringLiteral("invalid JSON: %1").arg(error.errorString())};
    // Shared by translations, aliases and ambiguous items. A missing value is not a string, so it
    // is reported as an empty form. Chinese and Russian forms must show their own script, while
    // English has no script check because codes and symbols may stand there.
    const auto checkForm = [&problems](const QString &where, const QString &language, const QJsonValue &value) {
        const QString form = value.toString();
        if (!value.isString() || form.trimmed().isEmpty())
            problems.append(QStringLiteral("%1: empty %2 form").arg(where, language));
        else if (language == QLatin1String("zh-CN") && !hasScript(form, "Han"))
            problems.append(QStringLiteral("%1: zh-CN form without Han characters: %2").arg(where, form));
        else if (language == QLatin1String("ru") && !hasScript(form, "Cyrillic"))
            problems.append(QStringLiteral("%1: ru form without Cyrillic: %2").arg(where, form));
    };
    // Each entry needs a form in all three languages. Alias keys are compared with these exact
    // spellings after normalizedLanguage has been applied.
    const QStringList languages{QStringLiteral("zh-CN"), QStringLiteral("en"), QStringLiteral("ru")};
    QSet<QString> ids;
    for (const QJsonValue &value : document.object().value(QStringLiteral("entries")).toArray()) {
        const QJsonObject entry = value.toObject();
        const QString id = entry.value(QStringLiteral("id")).toString();
        if (id.trimmed().isEmpty())
            problems.append(QStringLiteral("entry without id"));
        else if (ids.contains(id))
            problems.append(QStringLiteral("duplicate id %1").arg(id));
        ids.insert(id);
        if (entry.value(QStringLiteral("industryCode")).toString().trimmed().isEmpty())
            problems.append(QStringLiteral("%1: no industry code").arg(id));
        // Asks the dictionary class itself which statuses count, so the test keeps no second list
        // of them.
        if (!CadLocalDictionary::approvedStatus(entry.value(QStringLiteral("status")).toString()))
            problems.append(QStringLiteral("%1: status not approved").arg(id));
        // The default of -1 makes a missing or non-numeric confidence fail the range check. The
        // range excludes 0 and includes 1.
        const double confidence = entry.value(QStringLiteral("confidence")).toDouble(-1);
        if (confidence <= 0 || confidence > 1)
            problems.append(QStringLiteral("%1: confidence out of range").arg(id));
        // The type is tested before the value because toBool gives false for a missing flag, which
        // would hide the gap. Both flags may be false, but not both true.
        if (!entry.value(QStringLiteral("standaloneSafe")).isBool() || !entry.value(QStringLiteral("contextRequired")).isBool())
            problems.append(QStringLiteral("%1: flags missing").arg(id));
        else if (entry.value(QStringLiteral("standaloneSafe")).toBool() && entry.value(QStringLiteral("contextRequired")).toBool())
            problems.append(QStringLiteral("%1: standalone-safe and context-required at once").arg(id));
        const QJsonObject translations = entry.value(QStringLiteral("translations")).toObject();
        for (const QString &language : languages)
            checkForm(id, language, translations.value(language));
        // Aliases are optional, since a missing object has nothing to walk through. An unknown
        // language is reported and its aliases are still checked for empty text.
        const QJsonObject aliases = entry.value(QStringLiteral("aliases")).toObject();
        for (auto it = aliases.begin(); it != aliases.end(); ++it) {
            const QString language = CadLocalDictionary::normalizedLanguage(it.key());
            if (!languages.contains(language))
                problems.append(QStringLiteral("%1: aliases for unknown language %2").arg(id, it.key()));
            for (const QJsonValue &alias : it.value().toArray())
                checkForm(id, language, alias);
        }
    }
    // These items are not given an id here, so their messages carry the fixed word "ambiguous" in
    // its place.
    for (const QJsonValue &value : document.object().value(QStringLiteral("ambiguous")).toArray()) {
        const QJsonObject item = value.toObject();
        checkForm(QStringLiteral("ambiguous"), CadLocalDictionary::normalizedLanguage(item.value(QStringLiteral("sourceLang")).toString()),
                  item.value(QStringLiteral("sourceText")));
    }
    return problems;
}

// Puts the given rule in the whole-text list beside a fixed rule with id r in the span list.
// Passing r therefore places one id in two different lists.
QByteArray rulesWith(const QString &pattern, const QString &id = QStringLiteral("r"))
{
    const QJsonArray rule{QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("pattern"), pattern}}};
    return QJsonDocument(QJsonObject{{QStringLiteral("wholeProtectionRules"), rule},
                                     {QStringLiteral("spanProtectionRules"),
                                      QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("r")},
                                                             {QStringLiteral("pattern"), QStringLiteral("x")}}}}})
        .toJson();
}

// Builds two entries with the same three forms, the first with id a. A secondId of a creates a
// duplicate, and a bad form shows up once for each entry, for example under a and again under b.
QByteArray dictionaryWith(const QString &zh, const QString &en, const QString &ru, const QString &secondId = QStringLiteral("b"))
{
    const auto entry = [&](const QString &id) {
        return QJsonObject{{QStringLiteral("id"), id},
                           {QStringLiteral("industryCode"), QStringLiteral("general")},
                           {QStringLiteral("status"), QStringLiteral("approved")},
                           {QStringLiteral("confidence"), 0.9},
                           {QStringLiteral("standaloneSafe"), false},
                           {QStringLiteral("contextRequired"), false},
                           {QStringLiteral("translations"),
                            QJsonObject{{QStringLiteral("zh-CN"), zh}, {QStringLiteral("en"), en}, {QStringLiteral("ru"), ru}}}};
    };
    return QJsonDocument(QJsonObject{{QStringLiteral("schemaVersion"), 1},
                                     {QStringLiteral("entries"), QJsonArray{entry(QStringLiteral("a")), entry(secondId)}}})
        .toJson();
}

} // namespace

// Qt Test finds the private slots through the meta-object. A slot whose name ends in _data fills
// the table for the slot it is named after, which then runs once per row.
class CadRuleFilesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row pairs a rules document with a dictionary document and names a piece of the message
    // that one of the checkers must produce.
    void checksCatchBadData_data()
    {
        QTest::addColumn<QByteArray>("rules");
        QTest::addColumn<QByteArray>("dictionary");
        QTest::addColumn<QString>("problem");
        const QByteArray goodRules = rulesWith(QStringLiteral("^x$"));
        const QByteArray goodDictionary = dictionaryWith(QStringLiteral("门"), QStringLiteral("DOOR"), QStringLiteral("Дверь"));
        QTest::newRow("rules not json") << QByteArray("{\"a\":") << goodDictionary << QStringLiteral("invalid JSON");
        QTest::newRow("dictionary not json") << goodRules << QByteArray("[") << QStringLiteral("invalid JSON");
        QTest::newRow("pattern does not compile") << rulesWith(QStringLiteral("(ab")) << goodDictionary
                                                  << QStringLiteral("does not compile");
        // The star allows zero digits, so this pattern compiles and still matches an empty string.
        QTest::newRow("pattern matches empty") << rulesWith(QStringLiteral("^\\d*$")) << goodDictionary
                                               << QStringLiteral("matches the empty string");
        QTest::newRow("duplicate rule id") << rulesWith(QStringLiteral("^x$"), QStringLiteral("r")) << goodDictionary
                                           << QStringLiteral("duplicate id r");
        QTest::newRow("duplicate entry id")
            << goodRules << dictionaryWith(QStringLiteral("门"), QStringLiteral("DOOR"), QStringLiteral("Дверь"), QStringLiteral("a"))
            << QStringLiteral("duplicate id a");
        // A space and a tab are not an empty string, so this row depends on the trimming in
        // checkForm.
        QTest::newRow("whitespace form") << goodRules
                                         << dictionaryWith(QStringLiteral("门"), QStringLiteral(" \t"), QStringLiteral("Дверь"))
                                         << QStringLiteral("empty en form");
        QTest::newRow("zh without Han") << goodRules
                                        << dictionaryWith(QStringLiteral("DOOR"), QStringLiteral("DOOR"), QStringLiteral("Дверь"))
                                        << QStringLiteral("zh-CN form without Han");
        QTest::newRow("ru without Cyrillic") << goodRules
                                             << dictionaryWith(QStringLiteral("门"), QStringLiteral("DOOR"), QStringLiteral("Dver"))
                                             << QStringLiteral("ru form without Cyrillic");
    }
    void checksCatchBadData()
    {
        QFETCH(QByteArray, rules);
        QFETCH(QByteArray, dictionary);
        QFETCH(QString, problem);
        // Both lists are joined and searched for a substring, so other messages may stand beside
        // the expected one. On failure the full text is printed.
        const QString all = (protectionProblems(rules) + dictionaryProblems(dictionary)).join(QLatin1Char('\n'));
        QVERIFY2(all.contains(problem), qPrintable(all));
    }

    // Goes over each delivered file twice, first as plain data and then through the class that
    // uses it.
    void deliveredFilesAreClean()
    {
        const QByteArray rules = TestSupport::readFile(rulesPath());
        const QByteArray dictionary = TestSupport::readFile(dictionaryPath());
        // Stops on an unreadable or empty file here, before the parser would report it as invalid
        // JSON.
        QVERIFY(!rules.isEmpty());
        QVERIFY(!dictionary.isEmpty());
        QCOMPARE(protectionProblems(rules), QStringList());
        QCOMPARE(dictionaryProblems(dictionary), QStringList());

        // An empty fingerprint is taken as the sign that the rules did not load, and lastError
        // then supplies the reason.
        const RuleProtectionUnit unit(rulesPath());
        QVERIFY2(!unit.fingerprint().isEmpty(), qPrintable(unit.lastError()));
        const CadLocalDictionary loaded(dictionaryPath());
        QVERIFY2(loaded.isLoaded(), qPrintable(loaded.lastError()));
    }

    void drawingTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QStringList>("spans");
        const QString path = TestSupport::sourceDir() + QStringLiteral("/tests/translation/resources/protection/data/drawing-texts.json");
        const QJsonArray rows = QJsonDocument::fromJson(TestSupport::readFile(path)).array();
        // Unreadable bytes, broken JSON and a root that is not an array all end up as an empty
        // array, so this one check covers them and names the path.
        QVERIFY2(!rows.isEmpty(), qPrintable(path));
        for (const QJsonValue &value : rows) {
            const QJsonObject row = value.toObject();
            QStringList spans;
            for (const QJsonValue &span : row.value(QStringLiteral("spans")).toArray())
                spans.append(span.toString());
            const QString text = row.value(QStringLiteral("text")).toString();
            // The drawing text doubles as the row name, which shows it in a failure. A missing
            // mode becomes -1 so that it is not mistaken for 0, a mode the test treats separately.
            QTest::newRow(qPrintable(text)) << text << row.value(QStringLiteral("mode")).toInt(-1) << spans;
        }
    }
    // Checks the mode, then the protected pieces in placeholder order, then that restoring gives
    // back the exact input.
    void drawingTexts()
    {
        QFETCH(QString, text);
        QFETCH(int, mode);
        QFETCH(QStringList, spans);
        // Static, so the rule file is loaded once on the first row and shared by the later ones.
        static const RuleProtectionUnit unit(rulesPath());
        QVERIFY2(!unit.fingerprint().isEmpty(), qPrintable(unit.lastError()));
        const ProtectionOutput out = unit.protectOne(ProtectionInput{QStringLiteral("1"), text, QString(), QString()});
        QVERIFY(out.success);
        QCOMPARE(out.mode, mode);

        const QJsonObject tokens = QJsonDocument::fromJson(out.protectionContext).object();
        QStringList keys = tokens.keys();
        // Object keys come back in text order, which puts __ZVK_P10__ before __ZVK_P2__. Dropping
        // the 7 leading characters and the 2 trailing underscores leaves 10 and 2, which sort as
        // numbers.
        std::sort(keys.begin(), keys.end(), [](const QString &a, const QString &b) {
            return a.mid(7).chopped(2).toInt() < b.mid(7).chopped(2).toInt();
        });
        QStringList got;
        for (const QString &key : keys)
            got.append(tokens.value(key).toString());
        QCOMPARE(got, spans);

        // Mode 0 skips the round trip; cadtoolProtect below pairs that mode with text that needs
        // no translation. For other modes the protected text and its context must be enough to
        // rebuild the original.
        if (mode != 0) {
            const QList<RestoreOutput> back =
                unit.restoreBatch({RestoreInput{QStringLiteral("1"), out.protectedText, out.protectionContext}});
            QVERIFY(back.first().success);
            QCOMPARE(back.first().text, text);
        }
    }

    // The first input line ends in CR LF and the second in LF alone, so the expected text also
    // shows that the carriage return is removed.
    void cadtoolProtect()
    {
        const QString cadtool = TestSupport::binDir() + QStringLiteral("/cadtool");
        const TestSupport::ProcessResult result = TestSupport::run(
            cadtool, {QStringLiteral("protect"), QStringLiteral("--rules"), rulesPath()},
            QStringLiteral("材料：Q235B\r\nØ25 H7/g6\n").toUtf8());
        QCOMPARE(result.exitCode, 0);
        // Trimming removes the final newline, which would otherwise add an empty third element to
        // the split.
        const QList<QByteArray> lines = result.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        const QJsonObject first = QJsonDocument::fromJson(lines.at(0)).object();
        QCOMPARE(first.value(QStringLiteral("text")).toString(), QStringLiteral("材料：Q235B"));
        QCOMPARE(first.value(QStringLiteral("mode")).toInt(), 1);
        // Only the steel grade is swapped for a placeholder, and the label before it stays
        // readable for translation.
        QCOMPARE(first.value(QStringLiteral("protectedText")).toString(), QStringLiteral("材料：__ZVK_P0__"));
        QCOMPARE(first.value(QStringLiteral("tokens")).toObject(),
                 (QJsonObject{{QStringLiteral("__ZVK_P0__"), QStringLiteral("Q235B")}}));
        QCOMPARE(first.value(QStringLiteral("needsTranslation")).toBool(), true);
        const QJsonObject second = QJsonDocument::fromJson(lines.at(1)).object();
        QCOMPARE(second.value(QStringLiteral("mode")).toInt(), 0);
        QCOMPARE(second.value(QStringLiteral("needsTranslation")).toBool(), false);

        // A lone opening brace cannot be parsed, so the run must end with code 1, give the reason
        // on the error stream and print no result for the supplied line.
        auto dir = TestSupport::makeTempDir();
        const QString broken = dir->filePath(QStringLiteral("broken.json"));
        QVERIFY(TestSupport::writeFile(broken, QByteArray("{")));
        const TestSupport::ProcessResult failed =
            TestSupport::run(cadtool, {QStringLiteral("protect"), QStringLiteral("--rules"), broken}, "x\n");
        QCOMPARE(failed.exitCode, 1);
        QVERIFY(failed.err.startsWith("Invalid protection rule JSON: "));
        QVERIFY(failed.out.isEmpty());
    }

    // "general notes" must be found directly, while "GENERAL NOTE", one letter shorter, must be
    // reported as not found and come with suggestions instead.
    void cadtoolLookup()
    {
        const QString cadtool = TestSupport::binDir() + QStringLiteral("/cadtool");
        const TestSupport::ProcessResult result = TestSupport::run(
            cadtool,
            {QStringLiteral("lookup"), QStringLiteral("--dictionary"), dictionaryPath(), QStringLiteral("--from"),
             QStringLiteral("en"), QStringLiteral("--to"), QStringLiteral("zh-CN")},
            "general notes\nGENERAL NOTE\n");
        QCOMPARE(result.exitCode, 0);
        const QList<QByteArray> lines = result.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        const QJsonObject exact = QJsonDocument::fromJson(lines.at(0)).object();
        QCOMPARE(exact.value(QStringLiteral("found")).toBool(), true);
        QCOMPARE(exact.value(QStringLiteral("standaloneSafe")).toBool(), true);
        QCOMPARE(exact.value(QStringLiteral("targetText")).toString(), QStringLiteral("总说明"));
        const QJsonObject near = QJsonDocument::fromJson(lines.at(1)).object();
        QCOMPARE(near.value(QStringLiteral("found")).toBool(), false);
        const QJsonArray suggestions = near.value(QStringLiteral("suggestions")).toArray();
        // The empty case is ruled out here because first() below needs at least one element. A
        // failed check leaves the test function at once.
        QVERIFY(!suggestions.isEmpty() && suggestions.size() <= 3);
        QCOMPARE(suggestions.first().toObject().value(QStringLiteral("targetText")).toString(), QStringLiteral("总说明"));
        // Only a lower bound is set, so the scoring may change as long as this near match stays at
        // 0.84 or above.
        QVERIFY(suggestions.first().toObject().value(QStringLiteral("score")).toDouble() >= 0.84);

        // No input text is passed, because a dictionary that cannot be opened must already end the
        // run with code 1.
        const TestSupport::ProcessResult missing = TestSupport::run(
            cadtool, {QStringLiteral("lookup"), QStringLiteral("--dictionary"), QStringLiteral("/nonexistent/d.json"),
                      QStringLiteral("--from"), QStringLiteral("en"), QStringLiteral("--to"), QStringLiteral("ru")});
        QCOMPARE(missing.exitCode, 1);
        QVERIFY(missing.err.startsWith("Cannot open CAD dictionary: "));
    }
};

// Supplies a main function without a GUI application, so the tests need no display. The moc
// include after it is needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(CadRuleFilesTest)
#include "tst_cad_rule_files.moc"
