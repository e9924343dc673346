/*
 * Checks the text predicates behind the CAD translation rules with a table of short samples and
 * their expected verdicts. A row names its predicate, and one shared test body looks that name up
 * and calls it, so a new predicate needs a map entry and some rows. Markup stripping is checked
 * apart from the table, since it returns text and not a verdict.
 */
#include "RulesTests.h"

#include "cad/analysis/CadIdentifierTests.h"
#include "cad/analysis/CadMissedTranslationDetector.h"

#include <QTest>

#include <functional>

using namespace CadIdentifierTests;

namespace {

using Test = std::function<bool(const QString &)>;

// The hash is built once, on the first call. Its keys are the names used in the data rows.
const QHash<QString, Test> &testsByName()
{
    static const QHash<QString, Test> tests{
        {QStringLiteral("keyword"), isTranslatableKeyword},
        {QStringLiteral("containsKeyword"), containsTranslatableKeyword},
        {QStringLiteral("abbreviation"), isUppercaseAbbreviation},
        {QStringLiteral("tokens"), isTechnicalTokenSequence},
        {QStringLiteral("label"), isEngineeringLabel},
        {QStringLiteral("expression"), CadMissedTranslationDetector::isDeterministicEngineeringExpression},
        {QStringLiteral("latinTechnical"), latinRunsAreTechnical},
        {QStringLiteral("identifier"), isProtectedStyleIdentifier},
    };
    return tests;
}

} // namespace

class IdentifierTestsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stripsMarkup();
    void tests_data();
    void tests();
};

void IdentifierTestsTest::stripsMarkup()
{
    // The font code and the braces vanish, \P becomes a line break and the __ZVK_P3__ token
    // becomes one space, hence the blank before the m.
    QCOMPARE(stripCadMarkup(QStringLiteral("{\\fArial|b0;LEVEL 1}\\P__ZVK_P3__m")), QStringLiteral("LEVEL 1\n m"));
    QCOMPARE(stripCadMarkup(QStringLiteral("%%c100 %%U\\LA\\l__ZVK_G0012__")), QStringLiteral("100 A "));
    // A field can hold another field. The outer one is replaced as a whole by one blank, which
    // makes three with the blanks around it.
    QCOMPARE(stripCadMarkup(QStringLiteral(R"(No. %<\AcExpr (%<\AcVar ctab>%)>% of 4)")), QStringLiteral("No.   of 4"));
    // Full-width letters and digits are folded.
    QCOMPARE(stripCadMarkup(QStringLiteral("ＤＮ１００")), QStringLiteral("DN100"));
    QCOMPARE(preparedText(QStringLiteral("  {\\H2.5;A}\\P  B ")), QStringLiteral("A B"));
}

void IdentifierTestsTest::tests_data()
{
    QTest::addColumn<QString>("test");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("expected");

    auto row = [](const char *test, const QString &text, bool expected) {
        // The tag starts with the test name because a text can occur under several tests: AHU-1
        // fails as keyword and passes as identifier.
        QTest::addRow("%s %s", test, qPrintable(text)) << QString::fromLatin1(test) << text << expected;
    };
    for (const char *word : {"LEGNEDS", "legend", "Floor:", "(NOTE)", "Door-1", "FIRE EXIT", "{\\fArial;NOTES}"})
        row("keyword", QString::fromUtf8(word), true);
    for (const char *word : {"LEGENDARY", "AHU-1", "3F", "", "Straße"})
        row("keyword", QString::fromUtf8(word), false);
    row("containsKeyword", QStringLiteral("2-HOUR FIRE RATED"), true);
    row("containsKeyword", QStringLiteral("AHU-1 FCU-2"), false);

    for (const char *text : {"(HVAC)", "AHU 2", "U.S.A.", "MCC/"})
        row("abbreviation", QString::fromUtf8(text), true);
    for (const char *text : {"NOTE", "HVAC SYSTEM", "Hvac", ""})
        row("abbreviation", QString::fromUtf8(text), false);

    for (const char *text : {"PVC D110", "DN100 PN16", "HDPE SDR11", "AHU 2, FCU3"})
        row("tokens", QString::fromUtf8(text), true);
    // A single token is no sequence, so DN100 fails although DN100 PN16 passes.
    for (const char *text : {"MAIN HALL", "PVC PIPE", "DN100", "PVC drain", "AHU 2, FCU-3"})
        row("tokens", QString::fromUtf8(text), false);

    for (const char *text : {"32A TPN MCCB", "HT = 1.2m", "@ 1200mm AFFL", "A'", "B-", "DB-1.2+3", "MDB (SMDB)"})
        row("label", QString::fromUtf8(text), true);
    for (const char *text : {"DOOR HT=900mm", "32A TPN switch", ""})
        row("label", QString::fromUtf8(text), false);

    for (const char *text : {"C16 In=16A", "d=25mm", "Fe", "%%131HRB", "sin ∠", "a x b =", "(Mpa)", "Ø20/200",
                             "\u0093HRB"})
        row("expression", QString::fromUtf8(text), true);
    // A formula does not rescue a text with words in it: d=25mm passes above, but d=25 after a
    // Chinese word fails.
    for (const char *text : {"<HRB", "FLOOR 2=3", "钢筋 d=25", "Ø20 Сталь", "Main pump", "", "sin α", "(Note)"})
        row("expression", QString::fromUtf8(text), false);

    for (const char *text : {"管径DN100", "风管 400x200mm", "泵 AHU"})
        row("latinTechnical", QString::fromUtf8(text), true);
    // Text without any Latin run, such as 管径, gives false, so the predicate needs at least one
    // technical run.
    for (const char *text : {"管径 pipe", "管径", "泵房 ROOM"})
        row("latinTechnical", QString::fromUtf8(text), false);

    // Empty text counts as an identifier here, unlike in the other tests that have an empty row.
    for (const char *text : {"", "AA", "maxFlow", "Acme Trading Ltd", "REV. B", "J. K. Smith", "ABXXX", "S 1:100",
                             "F.F.L +3.50", "A - A", "<kPa>", "AHU-1", "www.example.com", "FCU(2.5KW)",
                             "400x200 SA @ 1200 CMH", "63A TPN", "(V, A, HZ)", "Ø100 CHW"})
        row("identifier", QString::fromUtf8(text), true);
    for (const char *text : {"DoorPanel", "Main pump room", "FIRE", "配电箱", "Notes"})
        row("identifier", QString::fromUtf8(text), false);
}

void IdentifierTestsTest::tests()
{
    QFETCH(QString, test);
    QFETCH(QString, text);
    QFETCH(bool, expected);
    // A name missing from the hash would yield an empty std::function, and calling that throws, so
    // row names must match the keys exactly.
    QCOMPARE(testsByName().value(test)(text), expected);
}

std::unique_ptr<QObject> makeIdentifierTestsTest()
{
    return std::make_unique<IdentifierTestsTest>();
}

#include "tst_IdentifierTests.moc"
