/*
 * Pins the translation quality rules in two ways. Tables of replies state the exact issue codes
 * and the review text that must come back, and random texts go through a production routine and a
 * simpler reference that have to agree. The remaining slots check how issues turn into retry or
 * blocking flags, how a retry request is packed into JSON, and the names used there. Table slots
 * run once for each row of their _data partner, and the random slots use fixed seeds, so a failure
 * can be repeated.
 */
#include "RulesTests.h"

#include "translation/client/QualityScript.h"
#include "cad/analysis/TranslationQualityRules.h"
#include "cad/analysis/TranslationQualityRules_p.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

namespace {

using Code = TranslationQualityIssueCode;

// Keeps the order in which the issues were reported, so the tables fix the order as well as the
// set of codes.
QList<int> codesOf(const TranslationQualityReview &review)
{
    QList<int> codes;
    for (const TranslationQualityIssue &issue : review.issues)
        codes.append(int(issue.code));
    return codes;
}

// The unit search exactly as the rule reads: every unit length in turn,
// normalised first, then compared code unit by code unit.
qsizetype naiveRepeatedUnitLength(const QString &text, qsizetype minimum)
{
    const qsizetype n = text.size();
    // A unit longer than half the text cannot occur twice, so the search ends at n / 2. Short
    // units come first, which makes the result the shortest one that qualifies. For abcabcab and a
    // minimum of 3, lengths 1 and 2 are skipped and 3 is returned, since the tail ab is a cut
    // copy.
    for (qsizetype i = 1; i <= n / 2; ++i) {
        // Only the length test uses the normalised unit. With a minimum of 4, abc four times over
        // gives 6 and not 3, because abc is too short and abcabc is the next unit that fits.
        if (TranslationQualityRulesPrivate::qualityText(QStringView(text).first(i)).size() < minimum)
            continue;
        bool repeats = true;
        // The first unit equals itself, so comparing starts at i. The index k % i wraps around,
        // which lets the last copy be incomplete.
        for (qsizetype k = i; repeats && k < n; ++k)
            repeats = text.at(k) == text.at(k % i);
        if (repeats)
            return i;
    }
    return 0;
}

} // namespace

class QualityRulesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void review_data();
    void review();
    void issueFlagsFollowTheirCode();
    void repetitionSearchMatchesTheRuleOnRandomInput();
    void normalisationInPiecesMatchesQt();
    void codeScannerMatchesThePatterns();
    void repairContext_data();
    void repairContext();
    void names();
};

void QualityRulesTest::review_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("translation");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    // The numbers are the enum values: 0 empty, 1 invalid characters, 2 lost bracket, 3 returned
    // unchanged, 4 too much source script, 5 target script missing, 6 repetition collapsed, 7
    // wrong language. Inserting an enum value in the middle would shift them all.
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<QString>("text");   // expected review text; "=" for the translation unchanged

    const QString han = QStringLiteral("配电箱安装位置");
    // Blanks and a tab count as an empty translation, but the review text is still handed back
    // untouched.
    QTest::newRow("blank translation") << QStringLiteral("Pump") << QStringLiteral("  \t ") << "en" << "zh"
                                       << QList<int>{0} << "=";
    // The repeating unit is 15 characters long with its trailing blank, and the third copy lacks
    // that blank. The blank is trimmed from the collapsed text.
    QTest::newRow("phrase three times") << QStringLiteral("Check the valve before use")
                                        << QStringLiteral("Ventil prüfen! Ventil prüfen! Ventil prüfen!") << "en"
                                        << "de" << QList<int>{6} << QStringLiteral("Ventil prüfen!");
    // The unit has 12 characters and fits three times into 41. The last 5, a cut fourth copy, are
    // dropped with the repeats.
    QTest::newRow("unit cut short") << QStringLiteral("Open the gate")
                                    << QStringLiteral("Tor öffnen; Tor öffnen; Tor öffnen; Tor ö") << "en" << "de"
                                    << QList<int>{6} << QStringLiteral("Tor öffnen;");
    // Five letters given twice are too short a unit to be collapsed, since real words can repeat
    // like this.
    QTest::newRow("short unit kept") << QStringLiteral("Hello there") << QStringLiteral("HalloHallo") << "en"
                                     << "de" << QList<int>{} << "=";
    // The source repeats itself as well, so a repeating translation is taken as faithful and left
    // alone.
    QTest::newRow("repeating source") << QStringLiteral("abcdabcdabcd")
                                      << QStringLiteral("Ventil prüfen! Ventil prüfen!") << "en" << "de"
                                      << QList<int>{} << "=";
    // Length is measured after normalisation, so a unit of nothing but markup never reaches the
    // minimum. The reply is not reported as empty either.
    QTest::newRow("markup repeated 400 times") << QStringLiteral("Pump")
                                               << QStringLiteral("\\P__ZVK_P1__").repeated(400) << "en" << "de"
                                               << QList<int>{} << "=";
    // Tab, line feed and carriage return are the control characters that may appear. The bell in
    // the next row is rejected.
    QTest::newRow("tab lf cr pass") << QStringLiteral("Pump") << QStringLiteral("Pumpe\t1\r\n2") << "en" << "de"
                                    << QList<int>{} << "=";
    QTest::newRow("bell") << QStringLiteral("Pump room") << QStringLiteral("Pumpe\u0007") << "en" << "de"
                          << QList<int>{1} << "=";
    QTest::newRow("replacement char") << QStringLiteral("Pump") << QStringLiteral("Pu\uFFFDmpe") << "en" << "de"
                                      << QList<int>{1} << "=";
    QTest::newRow("lone surrogate, later rules run")
        << QStringLiteral("Main pump (spare)") << QString(QStringLiteral("Pumpe (Reserve") + QChar(0xD800)) << "en"
        << "de" << QList<int>{1, 2} << "=";
    QTest::newRow("lost closing bracket") << QStringLiteral("Pump (spare)") << QStringLiteral("Pumpe (Reserve")
                                          << "en" << "de" << QList<int>{2} << "=";
    // The reply has the same open bracket as its source, so nothing was lost. The bracket rule
    // judges against the source and not the reply alone.
    QTest::newRow("unbalanced source") << QStringLiteral("Pump (spare") << QStringLiteral("Pumpe (Reserve") << "en"
                                       << "de" << QList<int>{} << "=";
    QTest::newRow("quotes ignored") << QStringLiteral("Pump \"A\"") << QStringLiteral("Pumpe \"A") << "en" << "de"
                                    << QList<int>{} << "=";
    // The region is ignored, so both codes mean Chinese and returning the text unchanged is
    // correct.
    QTest::newRow("zh-CN to zh-TW") << han << han << "zh-CN" << "zh-TW" << QList<int>{} << "=";
    QTest::newRow("en to en-GB") << QStringLiteral("Check the pump now") << QStringLiteral("Check the pump now")
                                 << "en" << "en-GB" << QList<int>{} << "=";
    QTest::newRow("auto never same language") << han << han << "auto" << "auto" << QList<int>{} << "=";
    // This row and the next four hold text that is rightly kept as it is: addresses, a company
    // name and codes. Seven unchanged English words would otherwise be judged.
    QTest::newRow("web address") << QStringLiteral("see www.example.com for the manual")
                                 << QStringLiteral("see www.example.com for the manual") << "en" << "zh"
                                 << QList<int>{} << "=";
    QTest::newRow("e-mail") << QStringLiteral("write to pat@example.org today")
                            << QStringLiteral("write to pat@example.org today") << "en" << "zh" << QList<int>{}
                            << "=";
    QTest::newRow("company") << QStringLiteral("Acme Pumps GmbH") << QStringLiteral("Acme Pumps GmbH") << "en"
                             << "zh" << QList<int>{} << "=";
    QTest::newRow("part number") << QStringLiteral("AHU-01/B") << QStringLiteral("AHU-01/B") << "en" << "zh"
                                 << QList<int>{} << "=";
    QTest::newRow("letter-digit code") << QStringLiteral("Ab12 Cd34 ef") << QStringLiteral("Ab12 Cd34 ef") << "en"
                                       << "zh" << QList<int>{} << "=";
    // One unchanged text breaks three rules at once: it equals its source, it is all Han, and it
    // has no Latin letters.
    QTest::newRow("Chinese unchanged to English") << han << han << "zh" << "en" << QList<int>{3, 4, 5} << "=";
    // Two short words could be a name, so they are let through. The third word in the next row is
    // what brings the codes.
    QTest::newRow("two short words not judged") << QStringLiteral("Main hall") << QStringLiteral("Main hall")
                                                << "en" << "zh" << QList<int>{} << "=";
    QTest::newRow("three words judged") << QStringLiteral("Check the pump") << QStringLiteral("Check the pump")
                                        << "en" << "zh" << QList<int>{3, 4, 5} << "=";
    // A single word can be judged too if it is long and in lower case, here 13 letters.
    QTest::newRow("long lower-case word judged") << QStringLiteral("refrigeration")
                                                 << QStringLiteral("refrigeration") << "en" << "zh"
                                                 << QList<int>{3, 4, 5} << "=";
    // The reply has three Han characters against six Latin letters in AHU and FCU. Without masking
    // the kept codes, the Latin letters would outweigh the translation.
    QTest::newRow("kept codes masked") << QStringLiteral("Supply fan AHU1 FCU2")
                                       << QStringLiteral("送风机 AHU1 FCU2") << "en" << "zh" << QList<int>{} << "=";
    // With no Han character in the reply, the codes are not masked. Code 3 is absent because one
    // word did change.
    QTest::newRow("no target script, no masking") << QStringLiteral("Supply fan AHU1 FCU2")
                                                  << QStringLiteral("Supply ventilator AHU1 FCU2") << "en" << "zh"
                                                  << QList<int>{4, 5} << "=";
    // The script of the source text decides here, so the result equals that of the zh to en row
    // above.
    QTest::newRow("auto source takes dominant script") << han << han << "auto" << "en" << QList<int>{3, 4, 5}
                                                       << "=";
    // An auto target leaves nothing to measure the reply against, so even unchanged text raises no
    // code.
    QTest::newRow("auto target stops") << han << han << "zh" << "auto" << QList<int>{} << "=";
    QTest::newRow("placeholders and MTEXT codes ignored")
        << QStringLiteral("{\\fArial;配电箱}\\P__ZVK_P0__安装位置") << QStringLiteral("Distribution box __ZVK_P0__ location")
        << "zh" << "en" << QList<int>{} << "=";
    QTest::newRow("underscore region code") << han << QStringLiteral("Место установки щита") << "zh" << "ru_RU"
                                            << QList<int>{} << "=";

    // Japanese, Korean and other non-Latin targets have script rules of their own.
    QTest::newRow("zh to ja with kana") << han << QStringLiteral("配電盤の設置位置") << "zh" << "ja" << QList<int>{}
                                        << "=";
    QTest::newRow("zh to ja kanji only") << han << QStringLiteral("配電盤設置位置") << "zh" << "ja-JP"
                                         << QList<int>{} << "=";
    // Han characters belong to both languages, so codes 4 and 5 cannot tell them apart and only
    // the unchanged text is reported. Korean, two rows below, gets all three.
    QTest::newRow("zh to ja unchanged") << han << han << "zh" << "ja" << QList<int>{3} << "=";
    QTest::newRow("zh to ko") << han << QStringLiteral("배전반 설치 위치") << "zh" << "ko" << QList<int>{} << "=";
    QTest::newRow("zh to ko unchanged") << han << han << "zh" << "ko" << QList<int>{3, 4, 5} << "=";
    QTest::newRow("en to ja") << QStringLiteral("Install the pump here") << QStringLiteral("ここにポンプを設置する")
                              << "en" << "ja" << QList<int>{} << "=";
    QTest::newRow("en to ko") << QStringLiteral("Install the pump here")
                              << QStringLiteral("여기에 펌프를 설치하십시오") << "en" << "ko" << QList<int>{} << "=";
    // Two Han characters satisfy the target script, but four kana from the source remain. As the
    // kana are the source language, this is code 4 and not the third-language code 7.
    QTest::newRow("ja to zh leaves kana") << QStringLiteral("ポンプを設置する") << QStringLiteral("安装ポンプを")
                                          << "ja" << "zh" << QList<int>{4} << "=";
    QTest::newRow("ja to zh") << QStringLiteral("ポンプを設置する") << QStringLiteral("安装水泵") << "ja" << "zh"
                              << QList<int>{} << "=";
    QTest::newRow("ja to en unchanged") << QStringLiteral("ポンプを設置する") << QStringLiteral("ポンプを設置する")
                                        << "ja" << "en" << QList<int>{3, 4, 5} << "=";
    QTest::newRow("en to el") << QStringLiteral("Install the pump here")
                              << QStringLiteral("Εγκαταστήστε την αντλία εδώ") << "en" << "el" << QList<int>{} << "=";
    QTest::newRow("en to el unchanged") << QStringLiteral("Install the pump here")
                                        << QStringLiteral("Install the pump here") << "en" << "el"
                                        << QList<int>{3, 4, 5} << "=";
    QTest::newRow("en to kk") << QStringLiteral("Install the pump here") << QStringLiteral("Сорғыны осында орнатыңыз")
                              << "en" << "kk" << QList<int>{} << "=";
    QTest::newRow("en to tg unchanged") << QStringLiteral("Install the pump here")
                                        << QStringLiteral("Install the pump here") << "en" << "tg"
                                        << QList<int>{3, 4, 5} << "=";
    // A reply in a third language blocks (7); names, codes and signs the
    // reply carries do not make it one.
    QTest::newRow("Cyrillic for English") << han << QStringLiteral("Место установки распределительного щита") << "zh"
                                          << "en" << QList<int>{5, 7} << "=";
    // The Latin letters inside the placeholder must not pass for English. If they did, code 5
    // would be missing.
    QTest::newRow("Cyrillic around a kept placeholder")
        << QStringLiteral("配电箱__ZVK_P0__安装位置") << QStringLiteral("Щит __ZVK_P0__ место установки") << "zh" << "en"
        << QList<int>{5, 7} << "=";
    QTest::newRow("katakana for Chinese") << QStringLiteral("Cooling water supply pump")
                                          << QStringLiteral("クーリングウォーターポンプ") << "en" << "zh-CN"
                                          << QList<int>{5, 7} << "=";
    // 設置 supplies two Han characters, so the target script is present and code 5 stays away. The
    // nine kana around them still show that the reply is Japanese.
    QTest::newRow("mostly kana for Chinese") << QStringLiteral("Install the pump here")
                                             << QStringLiteral("ここにポンプを設置する") << "en" << "zh"
                                             << QList<int>{7} << "=";
    QTest::newRow("English for Russian") << han << QStringLiteral("Distribution box installation location") << "zh"
                                         << "ru" << QList<int>{5, 7} << "=";
    QTest::newRow("Chinese for Russian") << QStringLiteral("Install the pump here") << QStringLiteral("在此安装水泵")
                                         << "en" << "ru" << QList<int>{5, 7} << "=";
    // A company name in Latin letters lacks Cyrillic, hence code 5, but a name does not make the
    // reply a foreign one, so it is not blocked.
    QTest::newRow("company name in Latin for Russian") << QStringLiteral("西门子配电箱") << QStringLiteral("Siemens AG")
                                                       << "zh" << "ru" << QList<int>{5} << "=";
    QTest::newRow("Latin name in Japanese") << QStringLiteral("西门子控制柜接线") << QStringLiteral("Siemens 制御盤の配線")
                                            << "zh" << "ja" << QList<int>{} << "=";
    // ГОСТ already stands in the source, so its Cyrillic letters are a kept reference and no third
    // language.
    QTest::newRow("Cyrillic standard from the source") << QStringLiteral("Steel pipe to ГОСТ 8732")
                                                       << QStringLiteral("钢管 ГОСТ 8732") << "en" << "zh"
                                                       << QList<int>{} << "=";
    // The ohm sign is a Greek letter by script. It counts as a sign here, so the reply is short of
    // English but not written in Greek.
    QTest::newRow("Greek sign alone") << QStringLiteral("电阻十欧姆") << QStringLiteral("10 Ω") << "zh" << "en"
                                      << QList<int>{5} << "=";
    QTest::newRow("Greek signs beside English") << QStringLiteral("电阻与角度值") << QStringLiteral("Resistance Ω, angle α β")
                                                << "zh" << "en" << QList<int>{} << "=";
    // Digits belong to no script, so they can show that Han is missing but not that another
    // language was used.
    QTest::newRow("digits only for Chinese") << QStringLiteral("Cooling water supply pump") << QStringLiteral("12.5")
                                             << "en" << "zh" << QList<int>{5} << "=";
    // Equal base languages switch off the third-language rule too. The same kind of reply from
    // English to zh-CN gets codes 5 and 7 above.
    QTest::newRow("katakana zh-CN to zh-TW") << han << QStringLiteral("ポンプ設置") << "zh-CN" << "zh-TW"
                                             << QList<int>{} << "=";
    QTest::newRow("Japanese answer for Japanese") << QStringLiteral("Install the pump here")
                                                  << QStringLiteral("ポンプをここに設置") << "en" << "ja-JP"
                                                  << QList<int>{} << "=";
    // For a target whose script has no rule, even four unchanged words raise nothing, so such
    // languages get no protection against untranslated replies.
    QTest::newRow("script the rules do not know") << QStringLiteral("Install the pump here")
                                                  << QStringLiteral("Install the pump here") << "en" << "ta"
                                                  << QList<int>{} << "=";
}

void QualityRulesTest::review()
{
    QFETCH(QString, source);
    QFETCH(QString, translation);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QList<int>, codes);
    QFETCH(QString, text);
    const TranslationQualityReview review = TranslationQualityRules::review(source, translation, from, to);
    QCOMPARE(codesOf(review), codes);
    // A repetition is the one case in the table where the returned text differs from the reply.
    QCOMPARE(review.text, text == QLatin1String("=") ? translation : text);
}

void QualityRulesTest::issueFlagsFollowTheirCode()
{
    const TranslationQualityReview unchanged =
        TranslationQualityRules::review(QStringLiteral("配电箱安装位置"), QStringLiteral("配电箱安装位置"),
                                        QStringLiteral("zh"), QStringLiteral("en"));
    // A retry and a block are separate flags: unchanged text is worth another attempt but is not
    // refused.
    QVERIFY(unchanged.needsRetry());
    QVERIFY(!unchanged.hasBlockingIssue());
    // The reasons come in the order of codes 3, 4 and 5.
    QCOMPARE(unchanged.retryReasons(),
             QStringList({QStringLiteral("natural-language source was returned unchanged"),
                          QStringLiteral("too much source-language script remains in the translation"),
                          QStringLiteral("expected target-language script is missing")}));

    const TranslationQualityReview empty = TranslationQualityRules::review(
        QStringLiteral("Pump"), QString(), QStringLiteral("en"), QStringLiteral("de"));
    QVERIFY(empty.hasBlockingIssue());
    // An empty reply blocks and still gives a retry reason, so the flags do not exclude each
    // other.
    QCOMPARE(empty.retryReasons(), QStringList{QStringLiteral("translation is empty")});

    // A reply in another language is refused, not merely retried.
    const TranslationQualityReview foreign =
        TranslationQualityRules::review(QStringLiteral("配电箱安装位置"), QStringLiteral("Место установки щита"),
                                        QStringLiteral("zh"), QStringLiteral("en"));
    QVERIFY(foreign.hasBlockingIssue());
    // The language issue is added after the script issues, which is why it is looked for at the
    // end of the list.
    QCOMPARE(foreign.retryReasons().last(), QStringLiteral("translation is written in a language other than the target"));

    const TranslationQualityReview repeated = TranslationQualityRules::review(
        QStringLiteral("Open the gate"), QStringLiteral("Tor öffnen; Tor öffnen; Tor"), QStringLiteral("en"),
        QStringLiteral("de"));
    // QCOMPARE leaves the slot on failure, so first() below is not reached with an empty list.
    QCOMPARE(repeated.issues.size(), 1);
    QCOMPARE(repeated.issues.first().message, QStringLiteral("exact repeated model output was collapsed"));
    // The collapse has already repaired the text, so the issue is kept as a note and asks for
    // nothing.
    QVERIFY(!repeated.needsRetry());
    QVERIFY(!repeated.hasBlockingIssue());
}

void QualityRulesTest::repetitionSearchMatchesTheRuleOnRandomInput()
{
    // Alphabet with the pieces of tokens, codes and blanks, so that units of
    // every normalised length occur.
    const QString alphabet = QStringLiteral("ab _\\P%ZVK1\u00E9\u3000");
    // The fixed seed gives the same texts on each run.
    QRandomGenerator random(20261217);
    int repeated = 0;
    for (int round = 0; round < 4000; ++round) {
        QString unit;
        // bounded() excludes its upper limit, so units are 1 to 12 characters long and copies
        // below run from 1 to 6.
        const int unitLength = 1 + int(random.bounded(12));
        for (int i = 0; i < unitLength; ++i)
            unit.append(alphabet.at(random.bounded(int(alphabet.size()))));
        QString text;
        const int copies = 1 + int(random.bounded(6));
        for (int i = 0; i < copies; ++i)
            text.append(unit);
        // The tail is at most one character short of a full unit, so cut copies and clean repeats
        // both occur.
        text.append(unit.left(int(random.bounded(unitLength))));
        // About a quarter of the texts get one character overwritten, which usually breaks the
        // repetition and tests near misses. The text has at least one character, so the index is
        // valid.
        if (random.bounded(4) == 0)
            text[random.bounded(int(text.size()))] = alphabet.at(random.bounded(int(alphabet.size())));
        // Two minimums on the same text make units of 4 to 7 normalised characters count once as
        // long enough and once as too short.
        for (qsizetype minimum : {4, 8}) {
            const qsizetype expected = naiveRepeatedUnitLength(text, minimum);
            // Adding the bool counts the hits, up to two in a round.
            repeated += expected > 0;
            QCOMPARE(TranslationQualityRulesPrivate::repeatedUnitLength(text, minimum), expected);
        }
    }
    // If nearly all texts gave 0, the two searches would agree without proving much. This guards
    // the alphabet and the lengths against such a change.
    QVERIFY2(repeated > 500, "the random inputs should repeat often");
}

void QualityRulesTest::normalisationInPiecesMatchesQt()
{
    // Characters that compose with their neighbours, jamo, compatibility
    // forms, a supplementary letter: long texts are normalised in pieces.
    const QString alphabet = QString::fromUcs4(U"ae \u0301\u0320\u2003\uD6D6\u1100\u1161\u11A8\u3131\u314F"
                                               U"\uFF76\uFF9E\u304B\u3099\uFB01\u00C5\u212B\u0BC6\u0BBE"
                                               U"\u4E00\u0439\u0306\U0001D400");
    // Cutting a text between か and the voiced mark U+3099 would leave two characters where Qt
    // composes one. Random order puts such pairs at many positions, including those where a piece
    // may end.
    QRandomGenerator random(17);
    for (int round = 0; round < 300; ++round) {
        QString text;
        const int length = 200 + int(random.bounded(2000));
        // The length is counted in UTF-16 units. U+1D400 takes two of them, so a text can end one
        // unit over the target.
        while (text.size() < length) {
            // Drawing from the UCS-4 form picks whole characters. Indexing the QString could pick
            // half of the surrogate pair of U+1D400.
            const char32_t c = alphabet.toUcs4().at(random.bounded(int(alphabet.toUcs4().size())));
            // The explicit length is needed because c is a single value without a terminating
            // zero.
            text += QString::fromUcs4(&c, 1);
        }
        QCOMPARE(compatibilityNormalized(text), text.normalized(QString::NormalizationForm_KC));
    }
}

void QualityRulesTest::codeScannerMatchesThePatterns()
{
    struct Case
    {
        // The two strings list the letters allowed after %% and those whose code runs to a
        // semicolon. The first flag goes with a bare \P in the pattern, the second with the
        // braces.
        MtextCodeSet codes;
        QRegularExpression pattern;
    };
    // The sets differ in how they treat \P. For the text \Pa; the first leaves a; behind, the
    // second removes everything up to the semicolon, and the third leaves the text alone.
    const Case cases[] = {
        {{"cCdDpP", "ACFHQTWacfhqtw", true, false},
         QRegularExpression(QStringLiteral("%%[cCdDpP]|\\\\P|\\\\[ACFHQTWacfhqtw][^;]*;|\\\\[LlOoKkXx]"))},
        {{"cCdDpPuUoOkK", "ACFHQTWPSacfhqtwps", false, true},
         QRegularExpression(QStringLiteral("%%[cCdDpPuUoOkK]|\\\\[ACFHQTWPSacfhqtwps][^;]*;|\\\\[LlOoKkXx]|[{}]"))},
        {{"cCdDpP", "ACFHQTWacfhqtw", false, true},
         QRegularExpression(QStringLiteral("%%[cCdDpP]|\\\\[ACFHQTWacfhqtw][^;]*;|\\\\[LlOoKkXx]|[{}]"))},
    };
    // Percent sign, backslash and semicolon stand twice to be drawn more often, so that complete
    // codes turn up in short texts.
    const QString alphabet = QStringLiteral("%%\\\\;;{}PpAfSuLlxcdk1 \u00E9");
    QRandomGenerator random(5);
    for (int round = 0; round < 3000; ++round) {
        QString text;
        // Lengths run from 0 to 39, so the empty text and codes cut off at the end are covered.
        const int length = int(random.bounded(40));
        for (int i = 0; i < length; ++i)
            text.append(alphabet.at(random.bounded(int(alphabet.size()))));
        for (const Case &c : cases) {
            QString expected = text;
            // The pattern removes in one pass and does not look again at what moves together. With
            // the second set, %{%c loses its brace and leaves %%c, and the scanner has to leave it
            // too.
            expected.remove(c.pattern);
            QCOMPARE(removeMtextCodes(text, c.codes), expected);
        }
    }
}

void QualityRulesTest::repairContext_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("expected");
    // QJsonObject sorts its keys, so the expected text has them in alphabetical order. The rule
    // version is the same string as the fingerprint checked in names(), and both must change
    // together.
    const QString repair = QStringLiteral(
        "\"quality_repair\":{\"previous_translation\":\"old\",\"rule_version\":\"universal-translation-quality-v2\","
        "\"violations\":[\"invalid_characters\",\"unchanged_natural_language\"]}");
    // The existing keys survive, and the new one lands between a and role because of the sorting.
    QTest::newRow("object keeps its keys") << QStringLiteral("{\"role\":\"title\",\"a\":[1]}")
                                           << QStringLiteral("{\"a\":[1],") + repair + QStringLiteral(",\"role\":\"title\"}");
    QTest::newRow("plain text kept") << QStringLiteral("near the pump")
                                     << QStringLiteral("{\"original_context\":\"near the pump\",") + repair + QStringLiteral("}");
    // This is valid JSON but has no keys to add to, so it is kept as a string like plain text.
    QTest::newRow("array is not an object") << QStringLiteral("[1]")
                                            << QStringLiteral("{\"original_context\":\"[1]\",") + repair + QStringLiteral("}");
    // Without any context there is nothing to preserve, so no original_context key is written.
    // Blanks count as no context in the next row.
    QTest::newRow("empty") << QString() << QStringLiteral("{") + repair + QStringLiteral("}");
    QTest::newRow("blank") << QStringLiteral("  ") << QStringLiteral("{") + repair + QStringLiteral("}");
    // A second repair overwrites the first under the same key, so repeated retries do not nest or
    // pile up.
    QTest::newRow("earlier repair replaced") << QStringLiteral("{\"quality_repair\":\"x\"}")
                                             << QStringLiteral("{") + repair + QStringLiteral("}");
}

void QualityRulesTest::repairContext()
{
    QFETCH(QString, context);
    QFETCH(QString, expected);
    TranslationQualityReview review;
    review.text = QStringLiteral("old");
    // The repetition comes first in the list, yet the expected violations leave it out and keep
    // the order of the other two.
    for (Code code : {Code::ExactRepeatedOutput, Code::InvalidCharacters, Code::UnchangedNaturalLanguage}) {
        TranslationQualityIssue issue;
        issue.code = code;
        // The flag is set by hand because these issues do not come from review(). It decides which
        // codes are passed on as violations.
        issue.retry = code != Code::ExactRepeatedOutput;
        review.issues.append(issue);
    }
    QCOMPARE(TranslationQualityRules::repairContext(context, QStringLiteral("old"), review), expected);
}

void QualityRulesTest::names()
{
    QCOMPARE(TranslationQualityRules::issueCodeName(Code::EmptyTranslation), QStringLiteral("empty_translation"));
    QCOMPARE(TranslationQualityRules::issueCodeName(Code::ExactRepeatedOutput), QStringLiteral("exact_repeated_output"));
    QCOMPARE(TranslationQualityRules::issueCodeName(Code::WrongTargetLanguage), QStringLiteral("wrong_target_language"));
    // 8 is one past the last code and -1 one before the first. Both must give a name instead of
    // reading outside a table.
    QCOMPARE(TranslationQualityRules::issueCodeName(TranslationQualityIssueCode(8)), QStringLiteral("unknown"));
    QCOMPARE(TranslationQualityRules::issueCodeName(TranslationQualityIssueCode(-1)), QStringLiteral("unknown"));
    // Raising this version also means changing the expected JSON in repairContext_data().
    QCOMPARE(TranslationQualityRules::semanticFingerprint(), QStringLiteral("universal-translation-quality-v2"));
    QVERIFY(TranslationQualityRules::isCompanyIdentifier(QStringLiteral("Acme Trading Co. Ltd")));
    // The name is recognised through its MTEXT font code and braces, and in capitals as well.
    QVERIFY(TranslationQualityRules::isCompanyIdentifier(QStringLiteral("{\\fArial;ACME TRADING LTD}")));
    QVERIFY(!TranslationQualityRules::isCompanyIdentifier(QStringLiteral("Lighting layout")));
    // The word boundary after "S.A." needs a letter or digit next.
    QVERIFY(!TranslationQualityRules::isCompanyIdentifier(QStringLiteral("ACME S.A. Panama")));
}

std::unique_ptr<QObject> makeQualityRulesTest()
{
    return std::make_unique<QualityRulesTest>();
}

#include "tst_QualityRules.moc"
