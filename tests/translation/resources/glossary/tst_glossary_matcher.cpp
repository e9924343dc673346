/*
 * Checks that glossary terms in a text are swapped for numbered tokens, or give a direct
 * translation when a whole-mode term covers the text, and that the tokens turn back into target
 * terms afterwards. A list of terms becomes a snapshot, GlossaryMatcher::prepare adds its compiled
 * index, protect works on the text with it, and restore takes the replacements that protect
 * returned. Several tests run the same text through a twin snapshot without the accelerator and
 * demand equal results. The two engine tests check regular expression behaviour that the
 * accelerator depends on.
 */
#include "GlossaryTests.h"

#include "translation/resources/GlossaryMatchAccelerator.h"
#include "translation/resources/GlossaryMatcher.h"

#include <QRandomGenerator>
#include <QSet>
#include <QTest>

using GlossaryTests::term;

namespace {

// Builds a snapshot whose compiledIndex is filled in. Tests that call withoutPrefilter must start
// from here, since that helper dereferences the index.
GlossarySnapshot prepared(const QList<GlossaryTerm> &terms)
{
    GlossarySnapshot snapshot;
    snapshot.terms = terms;
    GlossaryMatcher::prepare(&snapshot);
    return snapshot;
}

// The same snapshot matched the straightforward way: every pattern tried on
// every text.
GlossarySnapshot withoutPrefilter(const GlossarySnapshot &snapshot)
{
    // The index is copied before its accelerator is dropped. A copied snapshot shares the index
    // pointer, so a reset in place would also strip the accelerator from the original, and both
    // sides of a comparison would run the same path.
    auto index = std::make_shared<GlossaryCompiledIndex>(*snapshot.compiledIndex);
    index->accelerator.reset();
    GlossarySnapshot copy = snapshot;
    copy.compiledIndex = index;
    return copy;
}

// Keeps the order of the replacements, so a test can check which terms won and in which order
// their tokens were numbered.
QStringList targetsOf(const GlossaryProtectionResult &result)
{
    QStringList targets;
    for (const GlossaryReplacement &r : result.replacements)
        targets.append(r.targetTerm);
    return targets;
}

const QString pumpRoom = QStringLiteral("PUMP ROOM");
const QString pumpRoomZh = QStringLiteral("泵房");

} // namespace

class GlossaryMatcherTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // In each row protectedText equals text when no token is expected, and direct is empty unless
    // a whole-mode term covers the text. A row with both unchanged text and empty direct therefore
    // means no match.
    void protectSingleTerm_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("protectedText");
        QTest::addColumn<QString>("direct");

        // The prefix passed to protect, then G and a number padded to four digits. One term
        // matched once always gives number 0000.
        const QString token = QStringLiteral("__ZVK_G0000__");
        QTest::newRow("whole in font code: direct, codes kept")
            << pumpRoom << "whole" << "{\\fArial;PUMP ROOM}" << "{\\fArial;PUMP ROOM}" << "{\\fArial;泵房}";
        // The run of two blanks inside the text matches the single blank of the term, while the
        // two leading blanks and the one trailing blank are carried over into the direct
        // translation.
        QTest::newRow("whole, two blanks: target with outer blanks")
            << pumpRoom << "whole" << "  PUMP  ROOM " << "  PUMP  ROOM " << "  泵房 ";
        // Differs from the first row only in the second blank, yet the result changes from a
        // direct translation to a token. That token replaces the whole text, font code and braces
        // included.
        QTest::newRow("whole, code and two blanks: one token")
            << pumpRoom << "whole" << "{\\fArial;PUMP  ROOM}" << token << "";
        QTest::newRow("whole, full-width letters")
            << pumpRoom << "whole" << "ＰＵＭＰ ＲＯＯＭ" << "ＰＵＭＰ ＲＯＯＭ" << "泵房";
        // The text holds a backslash and a capital P, not a line feed. It stands for the blank
        // between the two words, but the result is a token instead of a direct translation.
        QTest::newRow("whole, paragraph break is white space")
            << pumpRoom << "whole" << "PUMP\\PROOM" << token << "";
        QTest::newRow("whole, more text: no match")
            << pumpRoom << "whole" << "PUMP ROOM 2" << "PUMP ROOM 2" << "";
        // The token takes in the whole run of blanks and the line feed between the words, while
        // the text before the match stays as it is.
        QTest::newRow("phrase across blanks and line feed")
            << "pump room" << "phrase" << "A PUMP  \n ROOM" << "A " + token << "";
        QTest::newRow("exact differs in case") << "Pump" << "exact" << "PUMP 1" << "PUMP 1" << "";
        QTest::newRow("exact same case") << "Pump" << "exact" << "Pump 1" << token + " 1" << "";
        QTest::newRow("case-insensitive") << "Pump" << "case-insensitive" << "PUMP 1" << token + " 1" << "";
        // From here on the neighbours of a Latin term decide. A letter, an underscore or a Han
        // character touching it blocks the match; a hyphen or a bracket does not.
        QTest::newRow("boundary: plural") << "PUMP" << "phrase" << "PUMPS" << "PUMPS" << "";
        QTest::newRow("boundary: underscore") << "PUMP" << "phrase" << "PUMP_1" << "PUMP_1" << "";
        QTest::newRow("boundary: after Han") << "PUMP" << "phrase" << "水PUMP" << "水PUMP" << "";
        QTest::newRow("boundary: hyphen") << "PUMP" << "phrase" << "PUMP-1" << token + "-1" << "";
        QTest::newRow("boundary: brackets") << "PUMP" << "phrase" << "(PUMP)" << "(" + token + ")" << "";
        // An underscore normally blocks a match, but here it belongs to a protection token already
        // in the text, so the term next to it is still replaced and the older token stays intact.
        QTest::newRow("boundary: after protection token")
            << "PUMP" << "phrase" << "__ZVK_P0__PUMP" << "__ZVK_P0__" + token << "";
        QTest::newRow("boundary: before protection token")
            << "PUMP" << "phrase" << "PUMP__ZVK_P12__" << token + "__ZVK_P12__" << "";
        // Lower-case zvk does not make a protection token, so its underscores count as ordinary
        // ones and block the match.
        QTest::newRow("boundary: glued to non-token underscores")
            << "PUMP" << "phrase" << "__zvk__PUMP" << "__zvk__PUMP" << "";
        // Han text has no blanks between words, so a Han term matches inside a longer run and the
        // rest of the run is kept.
        QTest::newRow("Han term inside Han word") << "水泵" << "phrase" << "水泵房" << token + "房" << "";
        // Only the mode separates this from a direct translation: the term covers the whole text,
        // but it is a phrase term.
        QTest::newRow("phrase term is the whole text: token, not direct")
            << "pump" << "phrase" << "PUMP" << token << "";
    }
    // Runs once for each row. The target is 泵房 in all rows, so the expected replacement can be
    // written out once.
    void protectSingleTerm()
    {
        QFETCH(QString, source);
        QFETCH(QString, mode);
        QFETCH(QString, text);
        QFETCH(QString, protectedText);
        QFETCH(QString, direct);
        const GlossarySnapshot snapshot = prepared({term(source, pumpRoomZh, mode)});
        const GlossaryProtectionResult result = GlossaryMatcher::protect(text, snapshot, QStringLiteral("ZVK"));
        QCOMPARE(result.text, protectedText);
        QCOMPARE(result.directTranslation, direct);
        // Derived from the row instead of being a column of its own. A direct translation leaves
        // the text unchanged, so it must come with no replacements at all.
        const bool tokenMade = protectedText != text;
        QCOMPARE(result.replacements.size(), tokenMade ? 1 : 0);
        if (tokenMade)
            QCOMPARE(result.replacements.first(), (GlossaryReplacement{QStringLiteral("__ZVK_G0000__"), pumpRoomZh}));
        // The straightforward matcher agrees.
        const auto plain = GlossaryMatcher::protect(text, withoutPrefilter(snapshot), QStringLiteral("ZVK"));
        QCOMPARE(plain.text, result.text);
        QCOMPARE(plain.directTranslation, result.directTranslation);
    }

    // Both terms match at position 0. The shorter one stands first in the list, so a matcher that
    // took the first hit would give 泵 and leave ROOM behind.
    void longerMatchWins()
    {
        const GlossarySnapshot snapshot =
            prepared({term(QStringLiteral("PUMP"), QStringLiteral("泵")), term(pumpRoom, pumpRoomZh)});
        const auto result = GlossaryMatcher::protect(QStringLiteral("PUMP ROOM A"), snapshot, QStringLiteral("ZVK"));
        QCOMPARE(result.text, QStringLiteral("__ZVK_G0000__ A"));
        QCOMPARE(targetsOf(result), QStringList{pumpRoomZh});
    }

    // Both terms cover the same four letters. The exact term stands first and fits the case as
    // well, yet the one with priority 8 beats the one with priority 3.
    void higherPriorityWinsSameSpan()
    {
        const GlossarySnapshot snapshot =
            prepared({term(QStringLiteral("Pump"), QStringLiteral("低"), QStringLiteral("exact"), 3),
                      term(QStringLiteral("pump"), QStringLiteral("高"), QStringLiteral("case-insensitive"), 8)});
        const auto result = GlossaryMatcher::protect(QStringLiteral("Pump x"), snapshot, QStringLiteral("ZVK"));
        QCOMPARE(targetsOf(result), QStringList{QStringLiteral("高")});
    }

    // The terms are listed as valve, pump, tank but occur as pump, tank, valve. Numbers follow the
    // text, and replacements.at(i) holds the token numbered i. The other prefix, ZWK, shows that
    // the caller's value ends up in the token.
    void tokensNumberedInTextOrder()
    {
        const GlossarySnapshot snapshot = prepared({term(QStringLiteral("valve"), QStringLiteral("阀")),
                                                    term(QStringLiteral("pump"), QStringLiteral("泵")),
                                                    term(QStringLiteral("tank"), QStringLiteral("罐"))});
        const auto result =
            GlossaryMatcher::protect(QStringLiteral("pump to tank via valve"), snapshot, QStringLiteral("ZWK"));
        QCOMPARE(result.text, QStringLiteral("__ZWK_G0000__ to __ZWK_G0001__ via __ZWK_G0002__"));
        QCOMPARE(targetsOf(result), (QStringList{QStringLiteral("泵"), QStringLiteral("罐"), QStringLiteral("阀")}));
        QCOMPARE(result.replacements.at(2).token, QStringLiteral("__ZWK_G0002__"));
    }

    // An inactive term, a blank target and a blank source must each be ignored. A blank target
    // that was let through would erase valve from the translation.
    void skippedTerms()
    {
        GlossaryTerm inactive = term(QStringLiteral("pump"), QStringLiteral("泵"));
        inactive.active = false;
        const GlossarySnapshot snapshot = prepared({inactive, term(QStringLiteral("valve"), QStringLiteral("  ")),
                                                    term(QStringLiteral("  "), QStringLiteral("x"))});
        const auto result = GlossaryMatcher::protect(QStringLiteral("pump valve"), snapshot, QStringLiteral("ZVK"));
        QCOMPARE(result.text, QStringLiteral("pump valve"));
        QVERIFY(result.replacements.isEmpty());
    }

    void unpreparedSnapshotMatchesPrepared()
    {
        GlossarySnapshot raw;
        // The snapshot is left without prepare on purpose. The texts below cover repeated matches,
        // a text equal to the whole-mode term and a text without a match.
        raw.terms = {term(QStringLiteral("pump"), QStringLiteral("泵")), term(pumpRoom, pumpRoomZh, QStringLiteral("whole"))};
        const GlossarySnapshot ready = prepared(raw.terms);
        for (const QString &text : {QStringLiteral("pump A pump"), QStringLiteral("PUMP ROOM"), QStringLiteral("none")}) {
            const auto a = GlossaryMatcher::protect(text, raw, QStringLiteral("ZVK"));
            const auto b = GlossaryMatcher::protect(text, ready, QStringLiteral("ZVK"));
            QCOMPARE(a.text, b.text);
            QCOMPARE(a.replacements, b.replacements);
            QCOMPARE(a.directTranslation, b.directTranslation);
        }
        // Matching must not leave an index behind in the caller's snapshot.
        QVERIFY(!raw.compiledIndex);
    }

    // Each token has to occur exactly once in the translated text. The first case swaps the order,
    // as a translation may do, and is still fine.
    void restore()
    {
        const QList<GlossaryReplacement> replacements = {{QStringLiteral("__ZVK_G0000__"), QStringLiteral("泵")},
                                                         {QStringLiteral("__ZVK_G0001__"), QStringLiteral("阀")}};
        auto result = GlossaryMatcher::restore(QStringLiteral("__ZVK_G0001__ 和 __ZVK_G0000__"), replacements);
        QVERIFY(result.ok);
        QCOMPARE(result.text, QStringLiteral("阀 和 泵"));

        // A token that got lost makes ok false, but the tokens that are present are still
        // replaced, so the caller gets usable text along with the error.
        result = GlossaryMatcher::restore(QStringLiteral("只有 __ZVK_G0001__"), replacements);
        QVERIFY(!result.ok);
        QCOMPARE(result.text, QStringLiteral("只有 阀"));
        QCOMPARE(result.errors, QStringList{QStringLiteral("Glossary token __ZVK_G0000__ occurred 0 times")});

        // A token that occurs twice is left in the text at both places instead of being filled in
        // twice. The other token is restored as usual.
        result = GlossaryMatcher::restore(QStringLiteral("__ZVK_G0000__ __ZVK_G0000__ __ZVK_G0001__"), replacements);
        QVERIFY(!result.ok);
        QCOMPARE(result.text, QStringLiteral("__ZVK_G0000__ __ZVK_G0000__ 阀"));
        QCOMPARE(result.errors, QStringList{QStringLiteral("Glossary token __ZVK_G0000__ occurred 2 times")});

        result = GlossaryMatcher::restore(QStringLiteral("text"), {});
        QVERIFY(result.ok);
        QCOMPARE(result.text, QStringLiteral("text"));
    }

    // The second target contains the word pump, which is also a source term. Targets enter the
    // text only in restore, after matching is over, so that word stays English.
    void protectThenRestoreRoundTrip()
    {
        const GlossarySnapshot snapshot =
            prepared({term(QStringLiteral("pump"), QStringLiteral("泵")), term(QStringLiteral("水泵"), QStringLiteral("water pump"))});
        const auto result = GlossaryMatcher::protect(QStringLiteral("PUMP 和 水泵"), snapshot, QStringLiteral("ZVK"));
        const auto restored = GlossaryMatcher::restore(result.text, result.replacements);
        QVERIFY(restored.ok);
        QCOMPARE(restored.text, QStringLiteral("泵 和 water pump"));
    }

    // 10001 matches are numbered 0 to 10000. Number 9999 is the last with four digits; the next
    // one grows to five and must not be cut or wrap around.
    void manyTokensTakeMoreDigits()
    {
        const GlossarySnapshot snapshot = prepared({term(QStringLiteral("x"), QStringLiteral("y"))});
        const QString text = QStringLiteral("x ").repeated(10001);
        const auto result = GlossaryMatcher::protect(text, snapshot, QStringLiteral("ZVK"));
        QCOMPARE(result.replacements.size(), 10001);
        QCOMPARE(result.replacements.at(9999).token, QStringLiteral("__ZVK_G9999__"));
        QCOMPARE(result.replacements.at(10000).token, QStringLiteral("__ZVK_G10000__"));
    }

    // The direct scan relies on two facts of the regular expression engine in
    // use; both are checked over every code point.
    void engineWhiteSpaceSet()
    {
        const QRegularExpression space(QStringLiteral("\\s"), QRegularExpression::UseUnicodePropertiesOption);
        QString all;
        // Surrogates are left out because a lone one makes the string invalid UTF-16, and the
        // engine would then refuse to match the whole string.
        for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
            if (cp < 0xD800 || cp > 0xDFFF)
                all += QString::fromUcs4(&cp, 1);
        }
        QSet<char32_t> found;
        // A code point above U+FFFF takes two QChars, so the match is converted to UCS-4 before it
        // is recorded.
        for (auto it = space.globalMatch(all); it.hasNext();)
            found.insert(it.next().captured().toUcs4().first());
        // Compares in both directions, so a space the accelerator lacks and one it has in excess
        // both fail. The message names the first such code point, for example U+0020 for 0x20.
        for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
            if (found.contains(cp) != GlossaryMatchAccelerator::isPatternSpace(cp))
                QFAIL(qPrintable(QStringLiteral("U+%1").arg(quint32(cp), 4, 16, QLatin1Char('0'))));
        }
    }

    void engineCaselessAsciiPartners()
    {
        QString all;
        for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
            if (cp < 0xD800 || cp > 0xDFFF)
                all += QString::fromUcs4(&cp, 1);
        }
        // Covers the printable ASCII characters without the blank. Each is escaped, since
        // characters such as ( or * would otherwise be read as pattern syntax.
        for (char16_t c = 0x21; c < 0x7F; ++c) {
            const QRegularExpression one(QRegularExpression::escape(QString(QChar(c))),
                                         QRegularExpression::CaseInsensitiveOption
                                             | QRegularExpression::UseUnicodePropertiesOption);
            QStringList partners;
            for (auto it = one.globalMatch(all); it.hasNext();) {
                const QString matched = it.next().captured();
                // Collects what the caseless pattern matches besides the character itself. For k
                // these are K and the Kelvin sign U+212A, for s they are S and the long s U+017F,
                // and for a digit there are none.
                if (matched != QString(QChar(c)))
                    partners.append(matched);
            }
            QStringList expected;
            if (QChar(c).isLetter())
                expected.append(QString(QChar(c)).toUpper() == QString(QChar(c)) ? QString(QChar(c)).toLower() : QString(QChar(c)).toUpper());
            if (c == u'k' || c == u'K')
                expected.append(QStringLiteral("\u212A"));
            if (c == u's' || c == u'S')
                expected.append(QStringLiteral("\u017F"));
            partners.sort();
            expected.sort();
            QCOMPARE(partners, expected);
        }
    }

    // The anchor search must never hide a match the straightforward matcher
    // finds, also with letters whose case folding is unusual.
    void indexAgreesWithStraightforwardMatcher()
    {
        // Mixes letters with odd case pairs, several kinds of white space, format codes, tokens
        // and characters outside the basic plane. The last two entries are lone surrogates: side
        // by side in this order they form one valid character, otherwise the text is invalid
        // UTF-16, and both matchers must still agree.
        const QStringList pieces = {
            QStringLiteral("K"), QStringLiteral("k"), QStringLiteral("\u212A"), QStringLiteral("s"),
            QStringLiteral("\u017F"), QStringLiteral("σ"), QStringLiteral("ς"), QStringLiteral("Σ"),
            QStringLiteral("ß"), QStringLiteral("\u1E9E"), QStringLiteral("İ"), QStringLiteral("i"),
            QStringLiteral("ı"), QStringLiteral("𐐀"), QStringLiteral("𐐨"), QStringLiteral("Ａ"),
            QStringLiteral("a"), QStringLiteral("µ"), QStringLiteral("Μ"), QStringLiteral("水"),
            QStringLiteral("泵"), QStringLiteral("-"), QStringLiteral("_"), QStringLiteral(" "),
            QStringLiteral("  "), QStringLiteral("\n"), QStringLiteral("\\P"), QStringLiteral("{"),
            QStringLiteral("}"), QStringLiteral("\\fArial;"), QStringLiteral("__ZVK_P0__"), QStringLiteral("1"),
            QStringLiteral("pump"), QStringLiteral("PUMP"), QStringLiteral("Ǆ"), QStringLiteral("ǅ"),
            QStringLiteral("ǆ"), QStringLiteral("ϑ"), QStringLiteral("Θ"), QStringLiteral("ﬀ"),
            QStringLiteral("\u3000"), QStringLiteral("\u00A0"), QStringLiteral("\u0085"), QStringLiteral("\u2028"),
            QStringLiteral("\u180E"), QStringLiteral("\t"), QStringLiteral("①"), QStringLiteral("Ⓐ"),
            QStringLiteral("ⓐ"), QStringLiteral("±"), QStringLiteral("¥"), QStringLiteral("٣"),
            QStringLiteral("ｶ"), QStringLiteral("𠀀"), QStringLiteral("Ⅻ"), QStringLiteral("ⅻ"),
            QStringLiteral("é"), QStringLiteral("É"), QString(QChar(0xD800)), QString(QChar(0xDC00))};
        const QStringList modes = {QStringLiteral("phrase"), QStringLiteral("whole"), QStringLiteral("exact"),
                                   QStringLiteral("case-insensitive")};
        // The fixed seed repeats the same numbers on each run, so a failure can be reproduced.
        QRandomGenerator random(20240611);
        const auto randomText = [&](int maxPieces) {
            QString text;
            const int n = 1 + int(random.bounded(maxPieces));
            for (int i = 0; i < n; ++i)
                text += pieces.at(random.bounded(int(pieces.size())));
            return text;
        };
        QList<GlossaryTerm> terms;
        // Each term has a target of its own, t0 to t599, so a different winner shows up in the
        // replacements even when the span and the token are the same. Priorities run from 1 to 10.
        for (int i = 0; i < 600; ++i) {
            terms.append(term(randomText(4), QStringLiteral("t%1").arg(i), modes.at(random.bounded(int(modes.size()))),
                              1 + int(random.bounded(10))));
        }
        const GlossarySnapshot snapshot = prepared(terms);
        const GlossarySnapshot plain = withoutPrefilter(snapshot);
        // Counts texts that received at least one token. Without the lower limit checked at the
        // end, 6000 pairs of empty results would also pass as agreement.
        int withTokens = 0;
        for (int i = 0; i < 6000; ++i) {
            const QString text = randomText(12);
            const auto a = GlossaryMatcher::protect(text, snapshot, QStringLiteral("ZVK"));
            const auto b = GlossaryMatcher::protect(text, plain, QStringLiteral("ZVK"));
            QCOMPARE(a.text, b.text);
            QCOMPARE(a.replacements, b.replacements);
            QCOMPARE(a.directTranslation, b.directTranslation);
            withTokens += a.replacements.isEmpty() ? 0 : 1;
        }
        QVERIFY(withTokens > 500); // the data exercise the matcher
    }
};

GLOSSARY_TEST(GlossaryMatcherTest)
#include "tst_glossary_matcher.moc"
