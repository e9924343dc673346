/*
 * Exercises the round trip that document text makes around a translation: control runs at both
 * ends are cut off, spans that must not change are swapped for numbered tokens, and both are put
 * back into the translated text. Qt Test pairs a slot with the function of the same name plus
 * _data and runs the slot once per row, so most cases are table rows. Other slots compare the fast
 * span search with a reference search over a text corpus, or run the doctool program and read its
 * JSON lines. The tests share no state, and the factory at the end hands the suite to its caller.
 */
#include "OfficeTextTests.h"

#include "office/DocumentProtection.h"
#include "office/DocumentTextPatterns_p.h"

#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace DocumentTextPatterns;

namespace {

// Keeps the order of the replacements, so a row's list has to name its spans from token 0 upwards.
// Comparing plain strings lets a failed QTEST show the first differing span.
QStringList spansOf(const ProtectedDocumentText &p)
{
    QStringList spans;
    for (const DocumentProtectionToken &r : p.replacements)
        spans.append(r.span);
    return spans;
}

// Printable form of a text for failure messages (controls, NUL and
// surrogates as \uXXXX).
QString describe(const QString &text)
{
    QString shown;
    for (QChar c : QStringView(text).left(120)) {
        if (c.unicode() < 0x20 || c.isSurrogate() || c.category() == QChar::Other_NotAssigned)
            shown += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

// Holds no fields and no init slot, so a single test can be run alone or in another order. Because
// Q_OBJECT stands in a .cpp file, the moc output has to be included at the bottom; without it the
// meta-object code is missing at link time.
class DocumentProtectionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyPatternCompilesWithItsOptions()
    {
        // These three patterns must be compiled without Unicode properties and all the others with
        // them. A pattern added without that option needs its name here, or the comparison in the
        // loop fails.
        const QStringList plain = {QStringLiteral("leading control"), QStringLiteral("trailing control"),
                                   QStringLiteral("remaining token")};
        const QList<PatternCheck> checks = checkAll();
        // The exact count makes a new or removed pattern show up here, since the loop by itself
        // would also pass on a shorter list.
        QCOMPARE(checks.size(), 9);
        for (const PatternCheck &check : checks) {
            QVERIFY2(check.error.isEmpty(), qPrintable(check.name + QStringLiteral(": ") + check.error));
            QCOMPARE(check.unicodeProperties, !plain.contains(check.name));
        }
        // A pattern that compiles but lost a branch would protect nothing.
        QCOMPARE(spans(QStringLiteral("See P-101A"), SpanSet::Strict).size(), 1);
        // The Technical set is tried with Cyrillic letters inside guillemets, which the Latin code
        // in the check above does not reach.
        QCOMPARE(spans(QStringLiteral("«ШИНА-1А»"), SpanSet::Technical).size(), 1);
    }

    // The values of a row are streamed in the order of the columns. QTestData checks their types
    // but not their meaning, so swapping two neighbouring strings such as leading and trailing
    // goes unnoticed until the comparison.
    void protect_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("strict");
        QTest::addColumn<QString>("protectedText");
        QTest::addColumn<QStringList>("spans");
        QTest::addColumn<QString>("leading");
        QTest::addColumn<QString>("trailing");
        QTest::addColumn<bool>("fullyProtected");

        // Tokens are numbered from 0 in the order their spans appear in the text, so t0 stands for
        // the leftmost span in every row.
        const QString t0 = QStringLiteral("__ZWK_P0__");
        const QString t1 = QStringLiteral("__ZWK_P1__");
        // Control characters at the two ends get no token. They leave the text and are stored
        // apart, which is why the span list is empty although two characters are gone.
        QTest::newRow("tab and line feed cut off") << QStringLiteral("\tInstall the pump.\n") << true
                                                   << QStringLiteral("Install the pump.") << QStringList() << QStringLiteral("\t")
                                                   << QStringLiteral("\n") << false;
        // When nothing but controls is left, the whole run goes to the leading part and the
        // trailing part stays empty. Filling both would write the run twice on restore. The empty
        // rest counts as fully protected.
        QTest::newRow("control runs only") << QStringLiteral("\r\n\t") << true << QString() << QStringList()
                                           << QStringLiteral("\r\n\t") << QString() << true;
        // Controls between words cannot be cut off, so they become a token, in light mode too. The
        // pair \r\n is one span; two tokens would let a translation separate the halves.
        QTest::newRow("inner line break") << QStringLiteral("Line one\r\nLine two") << false
                                          << QStringLiteral("Line one") + t0 + QStringLiteral("Line two")
                                          << QStringList{QStringLiteral("\r\n")} << QString() << QString() << false;
        QTest::newRow("standard only") << QStringLiteral("GB/T 1804-2000") << true << t0
                                       << QStringList{QStringLiteral("GB/T 1804-2000")} << QString() << QString() << true;
        // The span takes in the outer blanks as well, so the protected text is the bare token and
        // restoring it brings the blanks back.
        QTest::newRow("N/A") << QStringLiteral(" N / A ") << true << t0 << QStringList{QStringLiteral(" N / A ")}
                             << QString() << QString() << true;
        QTest::newRow("code with separators") << QStringLiteral("A-12/3") << true << t0
                                              << QStringList{QStringLiteral("A-12/3")} << QString() << QString() << true;
        // This row and the next differ just in the mode: strict turns a sheet name into a token,
        // light leaves it to be translated.
        QTest::newRow("sheet name, strict") << QStringLiteral("Sheet1") << true << t0
                                            << QStringList{QStringLiteral("Sheet1")} << QString() << QString() << true;
        QTest::newRow("sheet name, light") << QStringLiteral("Sheet1") << false << QStringLiteral("Sheet1")
                                           << QStringList() << QString() << QString() << false;
        // Two kinds of span in one text show that numbering follows position: the link comes first
        // and gets 0, the path gets 1, and the words between them stay as they are.
        QTest::newRow("link then path") << QStringLiteral("See https://example.com/a and /usr/local/bin now") << true
                                        << QStringLiteral("See ") + t0 + QStringLiteral(" and ") + t1 + QStringLiteral(" now")
                                        << QStringList{QStringLiteral("https://example.com/a"), QStringLiteral("/usr/local/bin")}
                                        << QString() << QString() << false;
        // Light mode still protects these six kinds of span. The colon after the mail address
        // stays outside the first span, and __KEEP__, which already has the shape of a marker, is
        // wrapped like the rest.
        QTest::newRow("address, placeholders, marker, token, light")
            << QStringLiteral("Mail a.b@example.org: ${name} {{id}} %2 __KEEP__ www.x.org") << false
            << QStringLiteral("Mail __ZWK_P0__: __ZWK_P1__ __ZWK_P2__ __ZWK_P3__ __ZWK_P4__ __ZWK_P5__")
            << QStringList{QStringLiteral("a.b@example.org"), QStringLiteral("${name}"), QStringLiteral("{{id}}"),
                           QStringLiteral("%2"), QStringLiteral("__KEEP__"), QStringLiteral("www.x.org")}
            << QString() << QString() << false;
        // Backslashes are doubled for C++, so the texts really hold C:\Data\f.txt and
        // \\srv\share\a.
        QTest::newRow("drive and share paths, light")
            << QStringLiteral("Open C:\\Data\\f.txt or \\\\srv\\share\\a") << false
            << QStringLiteral("Open ") + t0 + QStringLiteral(" or ") + t1
            << QStringList{QStringLiteral("C:\\Data\\f.txt"), QStringLiteral("\\\\srv\\share\\a")} << QString() << QString()
            << false;
        // The span covers the complete word and not just its first letters; a match cut short
        // would leave a torn word next to the token.
        QTest::newRow("word starting with a standard prefix") << QStringLiteral("ENGINE room") << true
                                                              << t0 + QStringLiteral(" room") << QStringList{QStringLiteral("ENGINE")}
                                                              << QString() << QString() << false;
        // This row and the two after it belong together. Inside a sentence 100×200 stays as it is,
        // while 100x200 with the letter x gets a token; a text that is nothing but 100×200 is
        // protected as a whole.
        QTest::newRow("size with the multiplication sign stays") << QStringLiteral("Panel 100×200 mm") << true
                                                                 << QStringLiteral("Panel 100×200 mm") << QStringList()
                                                                 << QString() << QString() << false;
        QTest::newRow("size with the letter x") << QStringLiteral("Panel 100x200 mm") << true
                                                << QStringLiteral("Panel ") + t0 + QStringLiteral(" mm")
                                                << QStringList{QStringLiteral("100x200")} << QString() << QString() << false;
        QTest::newRow("size alone") << QStringLiteral("100×200") << true << t0 << QStringList{QStringLiteral("100×200")}
                                    << QString() << QString() << true;
        // The code opens with a Cyrillic М, which looks just like the Latin letter. Retyping the
        // row on a Latin keyboard would quietly test a different case.
        QTest::newRow("Cyrillic technical code") << QStringLiteral("Болт М12-6g из стали") << true
                                                 << QStringLiteral("Болт ") + t0 + QStringLiteral(" из стали")
                                                 << QStringList{QStringLiteral("М12-6g")} << QString() << QString() << false;
        // The quotation marks belong to the span, so a translation cannot swap them for the quotes
        // of the target language.
        QTest::newRow("quoted identifier") << QStringLiteral("The \"MAIN-BUS\" feeder") << true
                                           << QStringLiteral("The ") + t0 + QStringLiteral(" feeder")
                                           << QStringList{QStringLiteral("\"MAIN-BUS\"")} << QString() << QString() << false;
        // The engine refuses such text outright; it is searched with U+FFFD in place.
        QTest::newRow("unpaired surrogate") << QStringLiteral("\tP-101A ") + QChar(0xD800) + QStringLiteral(" P-101B") << true
                                            << t0 + QStringLiteral(" ") + QChar(0xD800) + QStringLiteral(" ") + t1
                                            << QStringList{QStringLiteral("P-101A"), QStringLiteral("P-101B")}
                                            << QStringLiteral("\t") << QString() << true;
        // Full protection does not require the text to be a single token. With both tokens taken
        // out, just " / " is left here, which holds no word to translate; in the rows above,
        // leftovers such as " room" or "Panel  mm" make the flag false.
        QTest::newRow("only tokens left") << QStringLiteral("P-101A / P-101B") << true
                                          << t0 + QStringLiteral(" / ") + t1
                                          << QStringList{QStringLiteral("P-101A"), QStringLiteral("P-101B")} << QString()
                                          << QString() << true;
    }

    void protect()
    {
        QFETCH(QString, text);
        QFETCH(bool, strict);
        // Runs the row's text in the row's own mode; the QTEST lines below look up their column by
        // name, so a renamed column must be renamed here too.
        const ProtectedDocumentText p = DocumentProtection::protect(text, strict);
        QTEST(p.text, "protectedText");
        QTEST(spansOf(p), "spans");
        QTEST(p.leadingControl, "leading");
        QTEST(p.trailingControl, "trailing");
        QTEST(p.fullyProtected, "fullyProtected");
        // Protecting has to succeed for every row, including the one with an unpaired surrogate,
        // so there is no column for an error.
        QVERIFY(p.ok);
        QVERIFY(p.error.isEmpty());
        // A token's number must equal its index in the list. The rows for restoring rely on this
        // when they write __ZWK_P1__ for the second span of their source.
        for (qsizetype i = 0; i < p.replacements.size(); ++i)
            QCOMPARE(p.replacements.at(i).token, QStringLiteral("__ZWK_P%1__").arg(i));
    }

    // A row gives the source, what a translator might return for its protected form, the text
    // after restoring and the violations. Messages are compared word for word and in order.
    void restore_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("translated");
        QTest::addColumn<QString>("restored");
        QTest::addColumn<QStringList>("violations");

        // In strict mode this yields __ZWK_P0__ for the link and __ZWK_P1__ for the path; the
        // token rows below build on that.
        const QString twoTokens = QStringLiteral("See https://example.com/a and /usr/local/bin");
        // Reported after the more exact message whenever a token is still present in the result.
        const QString unresolved = QStringLiteral("Unresolved document protection token remains");
        // The translation arrives without tab or line feed, because the protected text had none.
        // Both come from the stored leading and trailing parts.
        QTest::newRow("controls around the translation") << QStringLiteral("\tInstall the pump.\n")
                                                         << QStringLiteral("Installer la pompe.")
                                                         << QStringLiteral("\tInstaller la pompe.\n") << QStringList();
        QTest::newRow("tokens in place") << twoTokens << QStringLiteral("Voir __ZWK_P0__ et __ZWK_P1__")
                                         << QStringLiteral("Voir https://example.com/a et /usr/local/bin") << QStringList();
        // One missing token stops the whole substitution: __ZWK_P0__ occurs exactly once and is
        // still left in place. It then counts as unresolved, which gives the second message.
        QTest::newRow("second token dropped")
            << twoTokens << QStringLiteral("Voir __ZWK_P0__") << QStringLiteral("Voir __ZWK_P0__")
            << QStringList{QStringLiteral("Protected document token __ZWK_P1__ occurred 0 times instead of once"), unresolved};
        // Both tokens occur once, so the counts are fine, but __ZWK_P1__ starts at 0 and
        // __ZWK_P0__ at 14. The break is reported at __ZWK_P1__, and again nothing is substituted.
        QTest::newRow("tokens swapped")
            << twoTokens << QStringLiteral("__ZWK_P1__ et __ZWK_P0__") << QStringLiteral("__ZWK_P1__ et __ZWK_P0__")
            << QStringList{QStringLiteral("Protected document token order changed at __ZWK_P1__"), unresolved};
        QTest::newRow("token duplicated")
            << twoTokens << QStringLiteral("__ZWK_P0__ __ZWK_P0__ __ZWK_P1__")
            << QStringLiteral("__ZWK_P0__ __ZWK_P0__ __ZWK_P1__")
            << QStringList{QStringLiteral("Protected document token __ZWK_P0__ occurred 2 times instead of once"), unresolved};
        // The two real tokens pass the count and order checks and are replaced. The extra
        // __ZWK_P7__ has no span to go back to, so it stays and is found by the search for
        // leftovers alone.
        QTest::newRow("token invented") << twoTokens << QStringLiteral("__ZWK_P0__ __ZWK_P1__ __ZWK_P7__")
                                        << QStringLiteral("https://example.com/a /usr/local/bin __ZWK_P7__")
                                        << QStringList{unresolved};
        // A failed restore still puts the controls back around the text. Since "pump" holds no
        // token at all, the message about unresolved tokens is absent.
        QTest::newRow("controls kept on failure") << QStringLiteral("\tP-101A\n") << QStringLiteral("pump")
                                                  << QStringLiteral("\tpump\n")
                                                  << QStringList{QStringLiteral(
                                                         "Protected document token __ZWK_P0__ occurred 0 times instead of once")};
        // A source span that looks like a token is put back once and is no leftover.
        QTest::newRow("span that looks like a token") << QStringLiteral("Keep __ZWK_P3__ here")
                                                      << QStringLiteral("Garder __ZWK_P0__ ici")
                                                      << QStringLiteral("Garder __ZWK_P3__ ici") << QStringList();
        // Span 0 is itself the text __ZWK_P1__. Replacing token 0 and then searching the result
        // for token 1 would give "__x__ und __x__", so text that was put back must not be searched
        // again.
        QTest::newRow("span that names a later token") << QStringLiteral("__ZWK_P1__ and __x__")
                                                       << QStringLiteral("__ZWK_P0__ und __ZWK_P1__")
                                                       << QStringLiteral("__ZWK_P1__ und __x__") << QStringList();
    }

    void restore()
    {
        QFETCH(QString, source);
        QFETCH(QString, translated);
        QFETCH(QStringList, violations);
        // The source is protected anew in strict mode, so the tokens in the translated column must
        // fit the strict numbering.
        const RestoredDocumentText r = DocumentProtection::restore(translated, DocumentProtection::protect(source, true));
        QTEST(r.text, "restored");
        QCOMPARE(r.violations, violations);
        // The flag and the list must agree: ok is true exactly when no violation was reported.
        QCOMPARE(r.ok, violations.isEmpty());
    }

    void restoreOfUntouchedTextGivesItBack()
    {
        const QStringList texts = OfficeTextCorpus::examples() + OfficeTextCorpus::fixtureUnitTexts()
            + OfficeTextCorpus::randomTexts(2000, 60, 45, false);
        // Without this check the test could pass on hardly any real document text if the fixtures
        // yielded nothing.
        QVERIFY(OfficeTextCorpus::fixtureUnitTexts().size() > 20);
        for (const QString &text : texts) {
            // Each text goes through both modes, because they choose different spans and each
            // choice must be reversible.
            for (bool strict : {true, false}) {
                const ProtectedDocumentText p = DocumentProtection::protect(text, strict);
                // The protected text plays the part of a perfect translation. Anything lost, added
                // or moved between the two calls shows as a difference from the source.
                const RestoredDocumentText r = DocumentProtection::restore(p.text, p);
                QVERIFY2(r.ok && r.text == text, qPrintable(describe(text) + QStringLiteral(" -> ") + describe(r.text)
                                                            + QStringLiteral(" ") + r.violations.join(QLatin1Char(';'))));
            }
        }
    }

    void reviewProtectedFragments_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("fragments");
        // Just the name inside the quotes is reported. The capitals before it open the text and
        // are left out, as the row with "AB test" shows in a simpler form.
        QTest::newRow("company in guillemets") << QStringLiteral("ООО «Телво Инжиниринг» поставляет насосы")
                                               << QStringList{QStringLiteral("Телво Инжиниринг")};
        // The name occurs twice but is listed once. АО is reported because its second occurrence
        // follows lower-case text; the first one, at the very start, would not count.
        QTest::newRow("company in straight quotes, twice")
            << QStringLiteral("АО \"Завод\" и АО \"Завод\"")
            << QStringList{QStringLiteral("Завод"), QStringLiteral("АО")};
        QTest::newRow("acronym at the start") << QStringLiteral("AB test") << QStringList();
        QTest::newRow("upper case before the acronym") << QStringLiteral("THE PLC") << QStringList();
        // HMI counts although PLC is the word before it, so lower case somewhere earlier is
        // enough. The second PLC adds nothing, since acronyms are listed once.
        QTest::newRow("acronyms after lower case") << QStringLiteral("Install the PLC, HMI and PLC")
                                                   << QStringList{QStringLiteral("PLC"), QStringLiteral("HMI")};
        // Five capitals are already too many, while the three of PLC are accepted.
        QTest::newRow("too long for an acronym") << QStringLiteral("the ABCDE unit") << QStringList();
        // Protected spans come first and keep their repeats, so P-1 is listed twice; the acronym
        // MCC is added after them.
        QTest::newRow("spans first, duplicates kept")
            << QStringLiteral("Pumps P-1 and P-1 by the MCC")
            << QStringList{QStringLiteral("P-1"), QStringLiteral("P-1"), QStringLiteral("MCC")};
    }

    void reviewProtectedFragments()
    {
        QFETCH(QString, text);
        QTEST(DocumentProtection::reviewProtectedFragments(text, true), "fragments");
    }

    void repairContext_data()
    {
        // The keys column lists names alphabetically, because QJsonObject::keys() returns them
        // sorted.
        QTest::addColumn<QString>("context");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("original");
        QTest::newRow("empty") << QString() << QStringList{QStringLiteral("protection_repair")} << QString();
        QTest::newRow("blank") << QStringLiteral("  ") << QStringList{QStringLiteral("protection_repair")} << QString();
        // Free text is stored under original_context exactly as given, with its outer blanks.
        QTest::newRow("not JSON") << QStringLiteral(" sheet Summary ")
                                  << QStringList{QStringLiteral("original_context"), QStringLiteral("protection_repair")}
                                  << QStringLiteral(" sheet Summary ");
        // Valid JSON is not enough to be merged: an array has no keys to extend, so it is kept as
        // plain text like any other string.
        QTest::newRow("JSON array") << QStringLiteral("[1]")
                                    << QStringList{QStringLiteral("original_context"), QStringLiteral("protection_repair")}
                                    << QStringLiteral("[1]");
        // An object keeps its own keys at the top level and gains protection_repair beside them.
        // There is no original_context then, and reading a missing value with toString() gives the
        // empty string in the last column.
        QTest::newRow("JSON object") << QStringLiteral("{\"part\":\"word/document.xml\"}")
                                     << QStringList{QStringLiteral("part"), QStringLiteral("protection_repair")} << QString();
    }

    void repairContext()
    {
        QFETCH(QString, context);
        // Gives two tokens, and "Voir" below contains neither. The required_tokens list therefore
        // comes from the protected text and not from the failed translation.
        const ProtectedDocumentText p = DocumentProtection::protect(QStringLiteral("See P-1 and P-2"), true);
        const QStringList violations{QStringLiteral("Unresolved document protection token remains")};
        const QString json = DocumentProtection::repairContext(context, QStringLiteral("Voir"), p, violations);
        // The context must stay on a single line, so compact JSON is needed; the indented form
        // would add line breaks.
        QVERIFY(!json.contains(QLatin1Char('\n')));
        const QJsonObject root = QJsonDocument::fromJson(json.toUtf8()).object();
        QTEST(root.keys(), "keys");
        QTEST(root.value(QStringLiteral("original_context")).toString(), "original");
        const QJsonObject repair = root.value(QStringLiteral("protection_repair")).toObject();
        QCOMPARE(repair.value(QStringLiteral("previous_translation")).toString(), QStringLiteral("Voir"));
        QCOMPARE(repair.value(QStringLiteral("required_tokens")).toArray(),
                 QJsonArray({QStringLiteral("__ZWK_P0__"), QStringLiteral("__ZWK_P1__")}));
        QCOMPARE(repair.value(QStringLiteral("violations")).toArray(), QJsonArray::fromStringList(violations));
        // The instruction is pinned word for word, so a change of wording in the code must be
        // repeated here. The same goes for the fingerprint below.
        QCOMPARE(repair.value(QStringLiteral("instruction")).toString(),
                 QStringLiteral("Return every required token exactly once; never invent, omit, duplicate, rename, "
                                "reorder or translate a token."));
        QCOMPARE(DocumentProtection::fingerprint(), QStringLiteral("document-protection-v7"));
    }

    // The guarded search against the patterns as written.
    void guardedSearchFindsTheSameSpans()
    {
        const QStringList texts = OfficeTextCorpus::examples() + OfficeTextCorpus::fixtureUnitTexts()
            + OfficeTextCorpus::randomTexts(3000, 120, 7, false) + OfficeTextCorpus::longRuns(3000);
        for (const QString &text : texts) {
            // The sets use different patterns, so a shortcut that is right for one may skip a
            // match in another.
            for (SpanSet set : {SpanSet::Strict, SpanSet::Light, SpanSet::Technical}) {
                const QList<Span> fast = spans(text, set);
                const QList<Span> reference = referenceSpans(text, set);
                // Start, length and order must all agree. The first difference ends the test, and
                // its message lists both results as half-open ranges: a span at 4 with length 6
                // prints as [4,10).
                if (fast != reference) {
                    QString detail;
                    for (const Span &s : reference)
                        detail += QStringLiteral(" ref[%1,%2)").arg(s.start).arg(s.start + s.length);
                    for (const Span &s : fast)
                        detail += QStringLiteral(" got[%1,%2)").arg(s.start).arg(s.start + s.length);
                    QFAIL(qPrintable(describe(text) + detail));
                }
            }
        }
    }

    void doctoolProtect()
    {
        // The doubled backslashes reach the program as JSON escapes, so its parser makes the tab
        // and line feed inside the text. The single \n are real line ends between records. The
        // blank line in the middle must be skipped, which leaves two records.
        const QByteArray input = "{\"text\":\"\\tSee P-101A at https://example.com/a\\n\",\"translated\":\"Voir __ZWK_P0__ sur __ZWK_P1__\"}\n"
                                 "\n{\"text\":\"Sheet1\"}\n";
        for (const bool light : {false, true}) {
            const TestSupport::ProcessResult run = TestSupport::run(
                TestSupport::binDir() + QStringLiteral("/doctool"),
                light ? QStringList{QStringLiteral("office"), QStringLiteral("protect"), QStringLiteral("--light")}
                      : QStringList{QStringLiteral("office"), QStringLiteral("protect")},
                input);
            QCOMPARE(run.exitCode, 0);
            // Trimming removes the last line end; otherwise split would return an empty third
            // entry.
            const QList<QByteArray> lines = run.out.trimmed().split('\n');
            // QCOMPARE leaves the function on a mismatch, so at(0) and at(1) are reached just when
            // both lines exist.
            QCOMPARE(lines.size(), 2);
            const QJsonObject first = QJsonDocument::fromJson(lines.at(0)).object();
            const QJsonObject sheet = QJsonDocument::fromJson(lines.at(1)).object();
            QCOMPARE(first.value(QStringLiteral("leadingControl")).toString(), QStringLiteral("\t"));
            QCOMPARE(first.value(QStringLiteral("trailingControl")).toString(), QStringLiteral("\n"));
            QCOMPARE(sheet.value(QStringLiteral("fullyProtected")).toBool(), !light);
            // The second record has no translation, so there is nothing to restore and the key
            // must be absent, not empty.
            QVERIFY(!sheet.contains(QStringLiteral("restored")));
            const QJsonObject restored = first.value(QStringLiteral("restored")).toObject();
            if (light) {
                // Light mode leaves P-101A alone, so the link becomes __ZWK_P0__. The given
                // translation also uses __ZWK_P1__, which was not handed out in this mode, and
                // restoring must therefore report a failure.
                QCOMPARE(first.value(QStringLiteral("text")).toString(), QStringLiteral("See P-101A at __ZWK_P0__"));
                QCOMPARE(restored.value(QStringLiteral("ok")).toBool(), false);
            } else {
                QCOMPARE(first.value(QStringLiteral("text")).toString(), QStringLiteral("See __ZWK_P0__ at __ZWK_P1__"));
                QCOMPARE(first.value(QStringLiteral("tokens")).toArray().at(1).toObject().value(QStringLiteral("span")),
                         QStringLiteral("https://example.com/a"));
                QCOMPARE(first.value(QStringLiteral("fragments")).toArray(),
                         QJsonArray({QStringLiteral("P-101A"), QStringLiteral("https://example.com/a")}));
                // In strict mode both tokens fit, and the tab and line feed return although the
                // translation had neither.
                QCOMPARE(restored.value(QStringLiteral("text")).toString(),
                         QStringLiteral("\tVoir P-101A sur https://example.com/a\n"));
                QCOMPARE(restored.value(QStringLiteral("ok")).toBool(), true);
                QCOMPARE(restored.value(QStringLiteral("violations")).toArray(), QJsonArray());
            }
        }
        const TestSupport::ProcessResult bad = TestSupport::run(
            TestSupport::binDir() + QStringLiteral("/doctool"), {QStringLiteral("office"), QStringLiteral("protect")},
            "{\"text\":\"a\"}\n{\"text\":3}\n");
        QCOMPARE(bad.exitCode, 1);
        QVERIFY2(bad.err.contains("line 2: \"text\" must be a string"), bad.err.constData());
        // Strict is the default and has no switch of its own. An unknown option is a usage error
        // with code 2, distinct from the 1 for bad input.
        const TestSupport::ProcessResult usage = TestSupport::run(
            TestSupport::binDir() + QStringLiteral("/doctool"),
            {QStringLiteral("office"), QStringLiteral("protect"), QStringLiteral("--strict")});
        QCOMPARE(usage.exitCode, 2);
    }
};

} // namespace

// The class sits in an unnamed namespace, so other source files can reach it just through this
// function. The caller owns the returned object.
std::unique_ptr<QObject> makeDocumentProtectionTest()
{
    return std::make_unique<DocumentProtectionTest>();
}

#include "tst_protection.moc"
