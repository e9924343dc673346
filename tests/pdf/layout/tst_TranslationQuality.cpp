/*
 * Checks the rules that judge a translation by its characters and words: whether a text needs
 * translating, how much of the source was left standing, and whether a result passes at first,
 * after a targeted retry or as a final rescue. It also checks whether expected text can be found
 * again in extracted text. The language pair picks the rule: out of Chinese, leftover Han
 * characters and repeated words count, otherwise the long source words that were kept. The tables
 * give UTF-8 text together with the verdict and, where there is one, the ratio behind it.
 */
#include "LayoutTests.h"

#include "pdf/reader/TranslationQuality.h"

#include <QTest>

using namespace plexa::translation::quality;

namespace {

// Shared by the assessment and retry tests, so their expected results depend on it. Under these
// options words of four letters count, and a kept share of exactly 0.2 is already refused.
const TranslationQualityOptions kCallers{4, 0.2, 0.0};

// Converts the table's token list to the UTF-8 strings that the assessment takes.
std::vector<std::string> tokens(const QStringList &list)
{
    std::vector<std::string> out;
    for (const QString &s : list)
        out.push_back(s.toStdString());
    return out;
}

class TranslationQualityTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The part before the first "-" or "_" decides, in upper or lower case. A code can also be
    // neither Chinese nor Western, so one answer must not be derived by negating the other.
    void languageCodes_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("chinese");
        QTest::addColumn<bool>("western");
        QTest::newRow("zh-Hans") << "zh-Hans" << true << false;
        QTest::newRow("ZH_tw") << "ZH_tw" << true << false;
        QTest::newRow("yue") << "yue" << true << false;
        // The three-letter codes zho and cmn are not matched, while yue is.
        QTest::newRow("zho") << "zho" << false << false;
        QTest::newRow("cmn") << "cmn" << false << false;
        QTest::newRow("empty") << "" << false << false;
        QTest::newRow("en-GB") << "en-GB" << false << true;
        QTest::newRow("fil") << "fil" << false << true;
        QTest::newRow("RU") << "RU" << false << true;
        QTest::newRow("ja") << "ja" << false << false;
        QTest::newRow("ko") << "ko" << false << false;
        QTest::newRow("ar") << "ar" << false << false;
        // Nothing stands before the hyphen, so the code has no language and the later "en" is not
        // used.
        QTest::newRow("-en") << "-en" << false << false;
    }
    void languageCodes()
    {
        QFETCH(QString, code);
        QFETCH(bool, chinese);
        QFETCH(bool, western);
        QCOMPARE(language_is_chinese(code.toStdString()), chinese);
        QCOMPARE(language_uses_western_script(code.toStdString()), western);
    }

    // From Chinese to a Western language a text needs translating only if it holds a Han
    // character, so drawing codes and empty text can be left as they are. English to Chinese
    // answers true even for empty text, so callers must deal with that case themselves.
    void requiresTranslation_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("expected");
        QTest::newRow("codes only, zh to en") << "DN50 PN16 A-A" << "zh" << "en" << false;
        QTest::newRow("a Han character, zh to en") << "泵 DN50" << "zh-Hans" << "en-US" << true;
        QTest::newRow("empty, zh to en") << "" << "zh" << "en" << false;
        QTest::newRow("codes only, en to zh") << "DN50" << "en" << "zh" << true;
        QTest::newRow("empty, en to zh") << "" << "en" << "zh" << true;
        // The text holds no Han character, yet the answer is true, because Japanese is not a
        // Western target.
        QTest::newRow("Han, zh to ja") << "DN50" << "zh" << "ja" << true;
    }
    void requiresTranslation()
    {
        QFETCH(QString, text);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, expected);
        QCOMPARE(text_requires_translation_for_direction(text.toStdString(), from.toStdString(), to.toStdString()),
                 expected);
    }

    void directional_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("translation");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QStringList>("protectedTokens");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<double>("ratio");
        // DN50, 1:20 and A contain no word long enough to count, so an unchanged text is accepted
        // with ratio 0.
        QTest::newRow("no long word, repeated") << "DN50 1:20 A" << "DN50 1:20 A" << "en" << "zh" << QStringList{}
                                                << true << 0.0;
        // Protected words do not count as kept. Matching ignores case, and the token PUMP-1 also
        // protects the bare word PUMP.
        QTest::newRow("long words all protected") << "Install PUMP" << "Install PUMP" << "en" << "zh"
                                                  << QStringList{"install", "PUMP-1"} << true << 0.0;
        // Case and spacing are ignored, so this still counts as the same text.
        QTest::newRow("unchanged") << "Remove the cover" << " remove  the COVER " << "en" << "zh" << QStringList{}
                                   << false << 1.0;
        // Five words of four letters make 20 letters, of which pump keeps 4: 4 / 20 = 0.2. The
        // limit itself is refused.
        QTest::newRow("exactly 20 percent kept") << "pump seal ring bolt nuts" << "泵 pump 密封 环 螺栓" << "en"
                                                 << "zh" << QStringList{} << false << 0.2;
        QTest::newRow("nothing kept") << "pump seal ring bolt nuts" << "泵密封环螺栓螺母" << "en" << "zh"
                                      << QStringList{} << true << 0.0;
        // One pump in the translation accounts for one of the two in the source, so 4 of 8 letters
        // are kept and not all 8.
        QTest::newRow("a word kept once is used once") << "pump pump" << "pump 泵" << "en" << "zh" << QStringList{}
                                                        << false << 0.5;
        QTest::newRow("zh to en clean") << "泵壳" << "pump casing" << "zh" << "en" << QStringList{} << true << 0.0;
        // One of the two source Han characters is left, hence 0.5.
        QTest::newRow("zh to en one Han left") << "泵壳" << "pump 壳" << "zh" << "en" << QStringList{} << false
                                               << 0.5;
        // No Han is left, but there is no letter of the target language either. Acceptance
        // therefore cannot be read from the ratio alone.
        QTest::newRow("zh to en no letters") << "泵壳" << "123" << "zh" << "en" << QStringList{} << false << 0.0;
        QTest::newRow("zh to en source without Han") << "DN50" << "DN50" << "zh" << "en" << QStringList{} << true
                                                     << 0.0;
        // These four rows fix the limit for repetition. A word used three times is refused when it
        // makes up at least half of the words: 3 of 3 and 3 of 6 fail, 3 of 7 passes, and a word
        // used twice passes. The ratio stays 0 because it covers only leftover source text.
        QTest::newRow("zh to en one word three times") << "泵泵泵" << "pump pump pump" << "zh" << "en"
                                                       << QStringList{} << false << 0.0;
        QTest::newRow("zh to en a word twice") << "泵泵壳" << "pump pump casing" << "zh" << "en" << QStringList{}
                                               << true << 0.0;
        QTest::newRow("zh to en half of six") << "泵" << "pump pump pump casing housing seal" << "zh" << "en"
                                              << QStringList{} << false << 0.0;
        QTest::newRow("zh to en three of seven") << "泵" << "pump pump pump casing housing seal ring" << "zh"
                                                 << "en" << QStringList{} << true << 0.0;
        // Between two Western languages the kept words are judged in the same way. Pompe is not
        // pump, so nothing counts as kept.
        QTest::newRow("en to fr cross script rules") << "Remove the pump" << "Retirer la pompe" << "en" << "fr"
                                                     << QStringList{} << true << 0.0;
    }
    void directional()
    {
        QFETCH(QString, source);
        QFETCH(QString, translation);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QStringList, protectedTokens);
        QFETCH(bool, accepted);
        QFETCH(double, ratio);
        const auto a = assess_directional_translation(source.toStdString(), translation.toStdString(),
                                                      from.toStdString(), to.toStdString(), tokens(protectedTokens),
                                                      kCallers);
        QCOMPARE(a.accepted, accepted);
        // An absolute tolerance is used because many expected ratios are 0, where QCOMPARE's
        // relative comparison of doubles is unsuitable.
        QVERIFY2(std::fabs(a.ratio - ratio) < 1e-12, qPrintable(QString::number(a.ratio)));
    }

    // Pins the counts behind the ratio. Remove and valve have 6 + 5 = 11 letters, of which valve
    // keeps 5.
    void assessmentCounts()
    {
        auto a = assess_cross_script_translation("Remove the valve and pump 2x", "拆下 valve 泵", {"PUMP"}, kCallers);
        QCOMPARE(a.source_words, std::size_t(2)); // remove, valve: pump protected, 2x has a digit
        QCOMPARE(a.retained_source_words, std::size_t(1));
        QCOMPARE(a.source_word_chars, std::size_t(11));
        QCOMPARE(a.retained_source_word_chars, std::size_t(5));
        QCOMPARE(a.translation_han_chars, std::size_t(3));
        a = assess_directional_translation("泵壳", "Pumpengehäuse", "zh", "de", {}, kCallers);
        QCOMPARE(a.source_han_chars, std::size_t(2));
        // Counts characters and not bytes: ä takes two bytes in UTF-8 but is one of the 13
        // letters.
        QCOMPARE(a.translation_letters, std::size_t(13));
        QVERIFY(a.accepted);
    }

    // After a retry one kept word of four letters is tolerated if the translation also has Han
    // text. Keeping pump out of remove and pump is 4 / 10 = 0.4, well over the usual 0.2, so the
    // first row passes only by this exception. A longer word or a second one ends it.
    void targetedRetry_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("translation");
        QTest::addColumn<bool>("expected");
        QTest::newRow("one 4-letter word kept") << "Remove the pump" << "拆下 pump" << true;
        QTest::newRow("one 5-letter word kept") << "Remove the valve" << "拆下 valve" << false;
        QTest::newRow("two words kept") << "Remove pump seal" << "拆下 pump seal" << false;
        QTest::newRow("no Han") << "Remove the pump" << "take the pump" << false;
        QTest::newRow("unchanged") << "Remove the pump" << "remove the pump" << false;
        // Nothing is kept here, so the exception is not needed.
        QTest::newRow("plain assessment accepts") << "Remove the pump housing" << "拆下泵壳" << true;
    }
    void targetedRetry()
    {
        QFETCH(QString, source);
        QFETCH(QString, translation);
        QFETCH(bool, expected);
        QCOMPARE(acceptable_after_targeted_retry(source.toStdString(), translation.toStdString(), "en", "zh-Hans", {},
                                                 kCallers),
                 expected);
    }

    // The most lenient check, with a named verdict for each outcome. It takes no options, so
    // kCallers has no effect on these rows.
    void finalRescue_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("translation");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("verdict");
        // One Han character is too little to count as Chinese text. The row further down with two
        // gets past this check and fails on another.
        QTest::newRow("en-zh one Han") << "Remove" << "拆" << "en" << "zh" << "rejected_no_target";
        // This text has no Han character either, yet the verdict is unchanged, so that check has
        // to come before the one for target text.
        QTest::newRow("en-zh unchanged") << "Remove it" << "remove it" << "en" << "zh" << "rejected_unchanged";
        QTest::newRow("en-zh clean") << "Remove the pump" << "拆下泵" << "en" << "zh" << "success";
        // The source has 4 + 5 + 7 + 4 = 20 letters. Valve and housing are gone, which is 12, and
        // bolt and seal stay, a share of 0.4. With three Han characters that is enough for mixed;
        // the next row has two and is rejected.
        QTest::newRow("en-zh 12 letters away, 3 Han") << "bolt valve housing seal" << "螺栓 bolt 阀 seal" << "en"
                                                      << "zh" << "mixed";
        QTest::newRow("en-zh 12 letters away, 2 Han") << "bolt valve housing seal" << "栓 bolt 阀 seal" << "en"
                                                      << "zh" << "rejected_change";
        // Bolt, housing and seal stay: 15 / 20 = 0.75. Three Han characters do not make up for so
        // much kept text.
        QTest::newRow("en-zh share kept 0.75") << "bolt valve housing seal" << "阀 bolt housing seal 螺栓" << "en"
                                               << "zh" << "rejected_change";
        // Housing stays, so at most the three letters of cap were replaced.
        QTest::newRow("en-zh under 4 letters away") << "housing cap" << "外壳盖 housing" << "en" << "zh"
                                                    << "rejected_change";
        QTest::newRow("zh-en no letters") << "泵" << "123" << "zh" << "en" << "rejected_no_target";
        QTest::newRow("zh-en clean") << "泵" << "pump" << "zh" << "en" << "success";
        // Into English, a leftover Han character is rejected and not reported as mixed.
        QTest::newRow("zh-en Han left") << "泵壳" << "pump 壳" << "zh" << "en" << "rejected_change";
        QTest::newRow("en-fr clean") << "Remove the pump" << "Retirer la pompe" << "en" << "fr" << "success";
        QTest::newRow("en-fr kept") << "Remove the pump" << "Remove la pompe" << "en" << "fr" << "rejected_change";
    }
    void finalRescue()
    {
        QFETCH(QString, source);
        QFETCH(QString, translation);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, verdict);
        const FinalRescueVerdict v = assess_final_rescue_translation(source.toStdString(), translation.toStdString(),
                                                                     from.toStdString(), to.toStdString(), {});
        // Comparing names makes a failure readable and also pins the strings that
        // final_rescue_verdict_name returns.
        QCOMPARE(QString::fromLatin1(final_rescue_verdict_name(v)), verdict);
    }

    // The expected text only has to occur somewhere in the extracted text. Spaces are ignored
    // first, then punctuation as well. Byte arrays are used because some rows are not valid UTF-8
    // and would be altered by a QString.
    void searchable_data()
    {
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<QByteArray>("extracted");
        QTest::addColumn<bool>("found");
        // Text that is empty, or empty once its spaces are removed, counts as found in any input.
        QTest::newRow("empty") << QByteArray() << QByteArray("x") << true;
        QTest::newRow("all space") << QByteArray(" \t\xE3\x80\x80\xC2\xA0") << QByteArray() << true;
        QTest::newRow("space differs") << QByteArray("Pump casing") << QByteArray("xx Pumpcasing\n") << true;
        QTest::newRow("punctuation differs") << QByteArray("DN-50 pump") << QByteArray("DN50.pump") << true;
        QTest::newRow("single character, literal") << QByteArray("A") << QByteArray("xAy") << true;
        // Without its full stop only one character is left, too little for the loose comparison,
        // so a literal match would be needed.
        QTest::newRow("single character, not literal") << QByteArray("A.") << QByteArray("A") << false;
        QTest::newRow("Han with spaces") << QByteArray("泵壳") << QByteArray("泵 壳") << true;
        // While only spaces are ignored, an invalid byte is kept and has to match. In the next row
        // it disappears together with the punctuation, and the two remaining characters are enough
        // to match.
        QTest::newRow("invalid bytes copied") << QByteArray("泵\xFF壳") << QByteArray("a泵\xFF壳") << true;
        QTest::newRow("invalid bytes dropped late") << QByteArray("泵\xFF-壳") << QByteArray("泵壳") << true;
        QTest::newRow("different") << QByteArray("pump") << QByteArray("valve") << false;
    }
    void searchable()
    {
        QFETCH(QByteArray, expected);
        QFETCH(QByteArray, extracted);
        QFETCH(bool, found);
        QCOMPARE(searchable_text_equivalent(expected.toStdString(), extracted.toStdString()), found);
    }

    void invalidUtf8IsSkipped()
    {
        // A lead byte without its continuation is skipped, the rest decoded.
        QVERIFY(!text_requires_translation_for_direction("\xE6\xB3", "zh", "en"));
        // The first lead byte is skipped alone. The second begins a complete three-byte sequence,
        // which is decoded and counts as Han.
        QVERIFY(text_requires_translation_for_direction("\xE6\xE6\xB3\xB5", "zh", "en"));
        // Continuation bytes without a lead and a four-byte sequence cut short yield no character
        // at all.
        QVERIFY(!text_requires_translation_for_direction("\xB5\xB5\xF0\x9F\xFF", "zh", "en"));
        // Broken bytes in the source, the translation and a protected token change neither the
        // count nor the verdict.
        const auto a = assess_directional_translation("\xE6\xB3\xB5\xFF", "pump\xC3", "zh", "en", {"\xFE"}, kCallers);
        QCOMPARE(a.source_han_chars, std::size_t(1));
        QVERIFY(a.accepted);
        // With the broken bytes dropped only x is left, and a single character does not qualify
        // for the loose comparison.
        QVERIFY(!searchable_text_equivalent("\xC3\xC3x", "x"));
    }
};

} // namespace

// The only way to the test class from outside this file; ownership goes to the caller.
std::unique_ptr<QObject> makeTranslationQualityTest()
{
    return std::make_unique<TranslationQualityTest>();
}

#include "tst_TranslationQuality.moc"
