/*
 * Writes protection rule files into a temporary directory, loads them into a RuleProtectionUnit
 * and checks what the unit does with short drawing texts. Protecting a text swaps its matched
 * spans for numbered tokens and returns a JSON context that maps the tokens back; restoring takes
 * the translated text with that context and puts the spans back or lists the reasons why it
 * cannot. The unit reads its rules through its constructor or load, and the tests tell a usable
 * unit from a failed one by its fingerprint and last error. Most expected values follow from the
 * small set built by standardRules, so changing a pattern there changes the results of many rows.
 */
#include "support/TestSupport.h"
#include "translation/resources/RuleProtectionUnit.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>

namespace {

// Builds one entry of a rule list. caseSensitive is written out even when it is false, so these
// files do not exercise an entry that lacks the key.
QJsonObject rule(const QString &id, const QString &pattern, bool caseSensitive = false)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("pattern"), pattern},
                       {QStringLiteral("caseSensitive"), caseSensitive}};
}

// Puts the three lists in one rule file. They are present even when empty, so a case that needs a
// list to be missing or of another type builds its JSON by hand. Arrays keep their order, which
// the tests of error order depend on.
QByteArray ruleFile(const QJsonArray &whole, const QJsonArray &spans, const QJsonArray &context = {})
{
    return QJsonDocument(QJsonObject{{QStringLiteral("ruleSetId"), QStringLiteral("test")},
                                     {QStringLiteral("version"), QStringLiteral("1")},
                                     {QStringLiteral("wholeProtectionRules"), whole},
                                     {QStringLiteral("spanProtectionRules"), spans},
                                     {QStringLiteral("contextRequiredRules"), context}})
        .toJson();
}

// A small rule set whose behaviour each case can follow by hand.
QByteArray standardRules()
{
    // The whole rule is anchored, so it takes "12" and "12.5" but not "12." or "REV 3". The span
    // patterns overlap on purpose: in "A12-34" digits finds 12 and 34 inside the match of code.
    // The context patterns take a lone Han character, or one followed by a number such as "孔 5".
    return ruleFile(QJsonArray{rule(QStringLiteral("whole-number"), QStringLiteral(R"(^\d+(?:\.\d+)?$)"))},
                    QJsonArray{rule(QStringLiteral("digits"), QStringLiteral(R"(\d+)")),
                               rule(QStringLiteral("diameter"), QStringLiteral(R"(Ø\d+(?:\s*H\d+)?)")),
                               rule(QStringLiteral("code"), QStringLiteral(R"([A-Z]\d+-\d+)"), true),
                               rule(QStringLiteral("mtext"), QStringLiteral(R"(\\P)"), true)},
                    QJsonArray{rule(QStringLiteral("single-han"), QStringLiteral(R"(^\p{Han}$)")),
                               rule(QStringLiteral("han-number"), QStringLiteral(R"(^\p{Han}\s*\d+$)"))});
}

// The language pair is fixed at zh-CN to en, so cases differ in text and id alone.
ProtectionInput input(const QString &text, const QString &id = QStringLiteral("t"))
{
    return ProtectionInput{id, text, QStringLiteral("zh-CN"), QStringLiteral("en")};
}

// Computes the expected fingerprint apart from the unit: 32 hash bytes as lower-case hex, which
// makes 64 characters.
QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

class ProtectionUnitTest : public QObject
{
    Q_OBJECT

private:
    // Replaced by init, so a path from write holds good within the current case only.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Returns the path so that the call can stand directly inside a constructor or load.
    QString write(const QString &name, const QByteArray &bytes)
    {
        const QString path = m_dir->filePath(name);
        // A check macro such as QVERIFY by default returns from its function without a value,
        // which does not fit a function returning QString, so a failed write ends the whole run
        // instead.
        if (!TestSupport::writeFile(path, bytes))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }
    // Needs m_dir, so it can be called once init has run.
    RuleProtectionUnit standardUnit() { return RuleProtectionUnit(write(QStringLiteral("std.json"), standardRules())); }
    // Sends one text through the batch call, since the tests look at single results.
    RestoreOutput restore(const RuleProtectionUnit &unit, const QString &translated, const QByteArray &context)
    {
        const QList<RestoreOutput> out = unit.restoreBatch({RestoreInput{QStringLiteral("r"), translated, context}});
        // value(0) yields a default-constructed result for an empty list, so a missing answer
        // fails the id comparison in the test instead of reading past the end.
        return out.value(0);
    }

private Q_SLOTS:
    // Qt Test calls init before each test function and also before each data row, so rows that
    // write the same name, rules.json, do not meet each other's files.
    void init() { m_dir = TestSupport::makeTempDir(); }

    // The error column holds only the start of the message, because the parser's or the regular
    // expression engine's own wording may follow it.
    void loadFailures_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error");
        const QJsonArray ok{rule(QStringLiteral("r"), QStringLiteral("x"))};
        QTest::newRow("not json") << QByteArray("{\"wholeProtectionRules\": [") << QStringLiteral("Invalid protection rule JSON: ");
        // This is valid JSON, but its top level is an array; it is refused with the same message
        // as text that does not parse.
        QTest::newRow("array document") << QByteArray("[]") << QStringLiteral("Invalid protection rule JSON: ");
        // An empty whole list counts as undefined, unlike an empty context list, which
        // fingerprintAndFailedReload shows to be accepted.
        QTest::newRow("empty whole list")
            << ruleFile({}, ok) << QStringLiteral("Protection rule set must define whole and span protection rules.");
        QTest::newRow("missing span list")
            << QJsonDocument(QJsonObject{{QStringLiteral("wholeProtectionRules"), ok}}).toJson()
            << QStringLiteral("Protection rule set must define whole and span protection rules.");
        // A string in place of a list ends in the same message as a missing list, not in a type
        // error of its own.
        QTest::newRow("rule list not an array")
            << QJsonDocument(QJsonObject{{QStringLiteral("wholeProtectionRules"), ok},
                                         {QStringLiteral("spanProtectionRules"), QStringLiteral("x")}})
                   .toJson()
            << QStringLiteral("Protection rule set must define whole and span protection rules.");
        // The pattern "x" compiles, so it is the empty id that makes this rule invalid. The
        // message quotes that id, hence the two adjacent quote marks.
        QTest::newRow("empty id")
            << ruleFile(ok, QJsonArray{rule(QString(), QStringLiteral("x"))})
            << QStringLiteral("Invalid protection pattern '': ");
        // Both "(a" and "[b" are unclosed. The prefix covers the first line of the message, so
        // this row shows that the whole rule is reported ahead of the context rule.
        QTest::newRow("two invalid in whole and context")
            << ruleFile(QJsonArray{rule(QStringLiteral("w1"), QStringLiteral("(a"))}, ok,
                        QJsonArray{rule(QStringLiteral("c1"), QStringLiteral("[b"))})
            << QStringLiteral("Invalid protection pattern 'w1': ");
    }
    void loadFailures()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        RuleProtectionUnit unit(write(QStringLiteral("rules.json"), bytes));
        // The constructor has no return value to report a failure, so the empty fingerprint and
        // the last error carry it.
        QVERIFY(unit.fingerprint().isEmpty());
        QVERIFY2(unit.lastError().startsWith(error), qPrintable(unit.lastError()));
        const ProtectionOutput out = unit.protectOne(input(QStringLiteral("abc")));
        QVERIFY(!out.success);
        // Mode 1 is also what an ordinary text without context gets, so a caller must look at
        // success before it relies on the mode.
        QCOMPARE(out.mode, 1);
        QCOMPARE(out.error, unit.lastError());
    }

    // Loading does not stop at the first bad rule: it collects one line for each, going from the
    // whole list to the context list. The valid span rule between them adds no line, so exactly
    // two are expected.
    void invalidRulesAreListedInArrayOrder()
    {
        const QByteArray bytes = ruleFile(QJsonArray{rule(QStringLiteral("w1"), QStringLiteral("(a"))},
                                          QJsonArray{rule(QStringLiteral("s1"), QStringLiteral("ok"))},
                                          QJsonArray{rule(QStringLiteral("c1"), QStringLiteral("[b"))});
        RuleProtectionUnit unit(write(QStringLiteral("rules.json"), bytes));
        const QStringList lines = unit.lastError().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.at(0).startsWith(QStringLiteral("Invalid protection pattern 'w1': ")));
        QVERIFY(lines.at(1).startsWith(QStringLiteral("Invalid protection pattern 'c1': ")));
    }

    void missingFileAndUnloadedUnit()
    {
        // The path is never written, so opening it fails.
        RuleProtectionUnit unit(m_dir->filePath(QStringLiteral("absent.json")));
        QVERIFY(unit.lastError().startsWith(QStringLiteral("Cannot open protection rules: ")));
        // Some detail has to follow the fixed prefix.
        QVERIFY(unit.lastError().size() > QStringLiteral("Cannot open protection rules: ").size());

        // A unit that never tried to load has no last error, which sets it apart from one whose
        // load failed. protectOne then supplies a message of its own and still passes the id
        // through, so the caller can match the failure to its request.
        RuleProtectionUnit empty;
        QVERIFY(empty.fingerprint().isEmpty());
        QVERIFY(empty.lastError().isEmpty());
        const ProtectionOutput out = empty.protectOne(input(QStringLiteral("abc"), QStringLiteral("id7")));
        QCOMPARE(out.id, QStringLiteral("id7"));
        QVERIFY(!out.success);
        QCOMPARE(out.error, QStringLiteral("Protection rules are not loaded"));
    }

    void fingerprintAndFailedReload()
    {
        const QByteArray bytes = standardRules();
        const QString path = write(QStringLiteral("a.json"), bytes);
        RuleProtectionUnit unit(path);
        QCOMPARE(unit.fingerprint(), sha256(bytes));
        QCOMPARE(unit.fingerprint().size(), 64);

        // The added line break and space leave the JSON content the same. The fingerprint is taken
        // over the raw bytes, so it changes all the same.
        const QString spaced = write(QStringLiteral("b.json"), bytes + "\n ");
        RuleProtectionUnit other(spaced);
        QVERIFY(!other.fingerprint().isEmpty());
        QVERIFY(other.fingerprint() != unit.fingerprint());

        // A refused file keeps the rule set in force.
        QVERIFY(!unit.load(write(QStringLiteral("bad.json"), QByteArray("nonsense"))));
        QCOMPARE(unit.fingerprint(), sha256(bytes));
        // "12" matches whole-number, so mode 0 shows that the old rules still work and not merely
        // that the old fingerprint was kept.
        QCOMPARE(unit.protectOne(input(QStringLiteral("12"))).mode, 0);
        // The failed load leaves its error behind while the unit stays usable, so a non-empty last
        // error does not by itself mean that no rules are loaded.
        QVERIFY(!unit.lastError().isEmpty());

        // An empty context list is accepted.
        const QJsonArray ok{rule(QStringLiteral("r"), QStringLiteral("x"))};
        RuleProtectionUnit noContext(write(QStringLiteral("c.json"), ruleFile(ok, ok, {})));
        QVERIFY2(!noContext.fingerprint().isEmpty(), qPrintable(noContext.lastError()));
    }

    void protectOne_data()
    {
        // The modes are 0 for a text that needs no translation, 1 for one that can be translated
        // alone and 2 for one that needs context. With mode 0 the protected text is empty and the
        // context is an empty object.
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("protectedText");
        QTest::addColumn<QString>("context");

        // The rule pattern allows no blanks, so it can match only because "  12.5 " is trimmed to
        // "12.5" first.
        QTest::newRow("whole after trimming") << QStringLiteral("  12.5 ") << 0 << QString() << QStringLiteral("{}");
        QTest::newRow("no span, alone") << QStringLiteral("Hole") << 1 << QStringLiteral("Hole") << QStringLiteral("{}");
        // Trimming serves the test against the anchored pattern; the protected text keeps its
        // outer blanks.
        QTest::newRow("no span, context") << QStringLiteral(" 孔 ") << 2 << QStringLiteral(" 孔 ") << QStringLiteral("{}");
        // The diameter match begins at position 5 and runs to the end of "H7". The digits matches,
        // 25 at 6 and 7 at 10, lie inside it, so a single token results.
        QTest::newRow("longer span at same start wins")
            << QStringLiteral("Bore Ø25 H7 here") << 1 << QStringLiteral("Bore __ZVK_P0__ here")
            << QStringLiteral(R"({"__ZVK_P0__":"Ø25 H7"})");
        // The code match starts at 5, ahead of 12 at 6 and 34 at 9, and both numbers are swallowed
        // by it.
        QTest::newRow("span inside a kept span is dropped")
            << QStringLiteral("Part A12-34 ok") << 1 << QStringLiteral("Part __ZVK_P0__ ok")
            << QStringLiteral(R"({"__ZVK_P0__":"A12-34"})");
        // Token 0 is the 7 at position 2 and token 1 is the code at position 4. The digits within
        // A1-2 use up no number.
        QTest::newRow("tokens in text order")
            << QStringLiteral("x 7 A1-2 y") << 1 << QStringLiteral("x __ZVK_P0__ __ZVK_P1__ y")
            << QStringLiteral(R"({"__ZVK_P0__":"7","__ZVK_P1__":"A1-2"})");
        // Once "Ø25 H7", "\P", 3 and 4 are taken out, only the code %%c, braces, blanks and
        // punctuation are left, so there is nothing to translate.
        QTest::newRow("spans, codes and punctuation only")
            << QStringLiteral("Ø25 H7\\P%%c{3}, 4.") << 0 << QString() << QStringLiteral("{}");
        // The same kind of leftover gives mode 1 here, because no span was found in the text. The
        // shortcut to mode 0 needs at least one span.
        QTest::newRow("same text without spans") << QStringLiteral("%%c{}, .") << 1 << QStringLiteral("%%c{}, .")
                                                 << QStringLiteral("{}");
        // No whole rule matches "REV 3". With the digit span removed, REV alone does not count as
        // text to translate.
        QTest::newRow("abbreviation and digits") << QStringLiteral("REV 3") << 0 << QString() << QStringLiteral("{}");
        // The word "notes" makes the text translatable again, and REV then stays in it as ordinary
        // text.
        QTest::newRow("abbreviation, digits and a word")
            << QStringLiteral("REV 3 notes") << 1 << QStringLiteral("REV __ZVK_P0__ notes")
            << QStringLiteral(R"({"__ZVK_P0__":"3"})");
        // REV counts as an abbreviation only as a word of its own, so REVA remains as text.
        QTest::newRow("abbreviation inside a word is kept")
            << QStringLiteral("REVA 3") << 1 << QStringLiteral("REVA __ZVK_P0__") << QStringLiteral(R"({"__ZVK_P0__":"3"})");
        // "孔 5" matches han-number, while "孔 __ZVK_P0__" would not, so the context test has to run
        // on the text before the tokens go in.
        QTest::newRow("context test sees the input")
            << QStringLiteral("孔 5") << 2 << QStringLiteral("孔 __ZVK_P0__") << QStringLiteral(R"({"__ZVK_P0__":"5"})");
    }
    void protectOne()
    {
        QFETCH(QString, text);
        QFETCH(int, mode);
        QFETCH(QString, protectedText);
        QFETCH(QString, context);
        const RuleProtectionUnit unit = standardUnit();
        const ProtectionOutput out = unit.protectOne(input(text, QStringLiteral("n1")));
        QVERIFY(out.success);
        QCOMPARE(out.id, QStringLiteral("n1"));
        // The output names the rule set that produced it by fingerprint.
        QCOMPARE(out.ruleSetFingerprint, unit.fingerprint());
        QCOMPARE(out.mode, mode);
        QCOMPARE(out.protectedText, protectedText);
        // Compared as text and not as parsed JSON, so the compact form and the order of the keys
        // count as well.
        QCOMPARE(QString::fromUtf8(out.protectionContext), context);
    }

    // A rule counts when its first match covers the whole text; the search does not go on to
    // another match of the same rule.
    void matchesAnyLooksAtFirstMatchOnly()
    {
        QList<RuleProtectionUnit::PatternRule> rules{
            {QStringLiteral("lazy"), QRegularExpression(QStringLiteral("a+?"))}};
        // The lazy pattern stops after one "a" of three, so its first match is too short.
        QVERIFY(!RuleProtectionUnit::matchesAny(rules, QStringLiteral("aaa")));
        QVERIFY(RuleProtectionUnit::matchesAny(rules, QStringLiteral("a")));
        // A later rule may still accept what an earlier one did not: the greedy pattern takes all
        // of "aaa".
        rules.append({QStringLiteral("greedy"), QRegularExpression(QStringLiteral("a+"))});
        QVERIFY(RuleProtectionUnit::matchesAny(rules, QStringLiteral("aaa")));
        // Both patterns first match at position 1 here, behind the "b", so neither covers the
        // text.
        QVERIFY(!RuleProtectionUnit::matchesAny(rules, QStringLiteral("baaa")));
    }

    void restore_data()
    {
        // The errors column is the full list in the order expected. In the failing rows the text
        // column equals the translated text, since a failed restore hands it back unchanged and
        // not half replaced.
        QTest::addColumn<QString>("translated");
        QTest::addColumn<QByteArray>("context");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("errors");

        const QByteArray two(R"({"__ZVK_P0__":"Ø25","__ZVK_P1__":"M8"})");
        QTest::newRow("restored") << QStringLiteral("孔 __ZVK_P0__ 与 __ZVK_P1__") << two
                                  << QStringLiteral("孔 Ø25 与 M8") << QStringList();
        // Both tokens occur exactly once, so there is no count error; the order alone is enough to
        // refuse the text.
        QTest::newRow("swapped order")
            << QStringLiteral("__ZVK_P1__ 与 __ZVK_P0__") << two << QStringLiteral("__ZVK_P1__ 与 __ZVK_P0__")
            << QStringList{QStringLiteral("Protected CAD token identity or relative order changed"),
                           QStringLiteral("Unresolved protection token remains")};
        // The sequence found is 0, 0, 1 against an expected 0, 1, which gives the order error next
        // to the count error.
        QTest::newRow("duplicated token")
            << QStringLiteral("__ZVK_P0__ __ZVK_P0__ __ZVK_P1__") << two
            << QStringLiteral("__ZVK_P0__ __ZVK_P0__ __ZVK_P1__")
            << QStringList{QStringLiteral("Protected CAD token identity or relative order changed"),
                           QStringLiteral("Protected token __ZVK_P0__ occurred 2 times instead of once"),
                           QStringLiteral("Unresolved protection token remains")};
        // Token 1 is intact but is not put back either, because token 0 is gone.
        QTest::newRow("dropped token")
            << QStringLiteral("only __ZVK_P1__") << two << QStringLiteral("only __ZVK_P1__")
            << QStringList{QStringLiteral("Protected CAD token identity or relative order changed"),
                           QStringLiteral("Protected token __ZVK_P0__ occurred 0 times instead of once"),
                           QStringLiteral("Unresolved protection token remains")};
        // An unreadable context ends the check with this single error, even though the text holds
        // no token.
        QTest::newRow("invalid context") << QStringLiteral("plain") << QByteArray("not json")
                                         << QStringLiteral("plain")
                                         << QStringList{QStringLiteral("Invalid opaque protection context")};
        QTest::newRow("array context") << QStringLiteral("plain") << QByteArray("[]") << QStringLiteral("plain")
                                       << QStringList{QStringLiteral("Invalid opaque protection context")};
        // An empty object is a valid context: no tokens are expected, so a plain text passes as it
        // is.
        QTest::newRow("empty context") << QStringLiteral("plain") << QByteArray("{}") << QStringLiteral("plain")
                                       << QStringList();
        // The context knows no token 3, so there is no count to complain about. It is the
        // sequence, one token found where none is expected, that gives it away.
        QTest::newRow("stray token")
            << QStringLiteral("a __ZVK_P3__") << QByteArray("{}") << QStringLiteral("a __ZVK_P3__")
            << QStringList{QStringLiteral("Protected CAD token identity or relative order changed"),
                           QStringLiteral("Unresolved protection token remains")};
        // Numeric order decides the expected sequence, string order the
        // replacement: token 10 is replaced first and brings back token 2.
        QTest::newRow("numeric sequence, string replacement order")
            << QStringLiteral("a __ZVK_P2__ b __ZVK_P10__")
            << QByteArray(R"({"__ZVK_P10__":"__ZVK_P2__","__ZVK_P2__":"x"})") << QStringLiteral("a x b x")
            << QStringList();
        // Overlapping copies share the underscores; they still count twice.
        QTest::newRow("overlapping copies")
            << QStringLiteral("__ZVK_P0__ZVK_P0__") << QByteArray(R"({"__ZVK_P0__":"Ø25"})")
            << QStringLiteral("__ZVK_P0__ZVK_P0__")
            << QStringList{QStringLiteral("Protected token __ZVK_P0__ occurred 2 times instead of once"),
                           QStringLiteral("Unresolved protection token remains")};
    }
    void restore()
    {
        QFETCH(QString, translated);
        QFETCH(QByteArray, context);
        QFETCH(QString, text);
        QFETCH(QStringList, errors);
        const RuleProtectionUnit unit = standardUnit();
        const RestoreOutput out = restore(unit, translated, context);
        QCOMPARE(out.id, QStringLiteral("r"));
        // The list is compared as a whole, so the order of the messages matters. In the
        // overlapping row no order error is expected, just the count of 2 and the leftover token.
        QCOMPARE(out.errors, errors);
        // Any entry in the list means failure. A refused context therefore fails too, although it
        // leaves tokensLost false.
        QCOMPARE(out.success, errors.isEmpty());
        QCOMPARE(out.text, text);
        // The report's protection code follows these two reasons, not the count of a token.
        QCOMPARE(out.tokensLost,
                 errors.contains(QStringLiteral("Protected CAD token identity or relative order changed"))
                     || errors.contains(QStringLiteral("Unresolved protection token remains")));
    }

    void batchesKeepOrderAndRoundTrip()
    {
        const RuleProtectionUnit unit = standardUnit();
        // Empty batches come back as empty lists and not as errors.
        QVERIFY(unit.protectBatch({}).isEmpty());
        QVERIFY(unit.restoreBatch({}).isEmpty());
        QList<ProtectionInput> inputs;
        // Item 5 reads "Bore Ø5 H7 depth 15\Pnext" and yields three tokens. The last two stand
        // side by side with no blank between them, so the round trip also covers adjacent tokens.
        for (int i = 0; i < 2000; ++i)
            inputs.append(input(QStringLiteral("Bore Ø%1 H7 depth %2\\Pnext").arg(i).arg(i * 3), QString::number(i)));
        const QList<ProtectionOutput> outputs = unit.protectBatch(inputs);
        // A wrong size ends the test here, before the loop uses the indexes of one list on the
        // other.
        QCOMPARE(outputs.size(), inputs.size());
        QList<RestoreInput> restores;
        for (int i = 0; i < outputs.size(); ++i) {
            // The id is the item's position, so results handed back in another order would show
            // up.
            QCOMPARE(outputs.at(i).id, QString::number(i));
            QCOMPARE(outputs.at(i).mode, 1);
            // Only the id, text and context are carried over, which is what a caller has to keep
            // between the two calls.
            restores.append(RestoreInput{outputs.at(i).id, outputs.at(i).protectedText, outputs.at(i).protectionContext});
        }
        const QList<RestoreOutput> restored = unit.restoreBatch(restores);
        QCOMPARE(restored.size(), inputs.size());
        for (int i = 0; i < restored.size(); ++i) {
            QVERIFY(restored.at(i).success);
            QCOMPARE(restored.at(i).text, inputs.at(i).text);
        }
    }

    void sanitizeContext()
    {
        const RuleProtectionUnit unit = standardUnit();
        const SanitizedContext empty = unit.sanitizeContext({});
        QVERIFY(empty.texts.isEmpty());
        // With no texts the fingerprint is the hash of zero bytes, not an empty string.
        QCOMPARE(empty.fingerprint, sha256(QByteArray()));

        // Three rules meet in this list: "42" is dropped because it is protected as a whole, the
        // second "Bore 5" is dropped as a duplicate, and the number in the first becomes a token.
        const SanitizedContext context = unit.sanitizeContext(
            {QStringLiteral("Bore 5"), QStringLiteral("42"), QStringLiteral("Bore 5"), QStringLiteral("Plate")});
        QCOMPARE(context.texts, (QStringList{QStringLiteral("Bore __ZVK_P0__"), QStringLiteral("Plate")}));
        // The fingerprint covers the cleaned texts in their order, joined by the control character
        // 1F. The literal works because P is not a hex digit; a text starting with a digit or with
        // A to F would be read as part of the escape.
        QCOMPARE(context.fingerprint, sha256(QStringLiteral("Bore __ZVK_P0__\x1FPlate").toUtf8()));
    }
};

// Creates a core application only, so the tests run without a display. The include after it
// supplies the meta-object code for a Q_OBJECT class declared in a source file.
QTEST_GUILESS_MAIN(ProtectionUnitTest)
#include "tst_protection_unit.moc"
