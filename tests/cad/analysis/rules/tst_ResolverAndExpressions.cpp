/*
 * Checks two text classifiers against tables of examples: one picks the lines already in the
 * target language out of a bilingual text, the other finds the Chinese fragments that stand beside
 * protection placeholders. Qt Test takes the rows of each _data slot and runs the slot of the same
 * name once per row; that slot makes one static call and compares the fields of its result. Rows
 * share no state, so they can be added or reordered freely. The last slot pins the version strings
 * of both classifiers.
 */
#include "RulesTests.h"

#include "cad/analysis/CadBilingualTextResolver.h"
#include "cad/analysis/CadTechnicalExpressionClassifier.h"

#include <QTest>

class ResolverAndExpressionsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void resolve_data();
    void resolve();
    void assess_data();
    void assess();
    void fingerprints();
};

void ResolverAndExpressionsTest::resolve_data()
{
    // Column names and types must match the QFETCH lines in resolve(), which look them up by name
    // at run time.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    // In these rows 0 means undecided, with empty text and zero counts; 1 means the whole text is
    // already in the target language; 2 means that some of its lines were picked.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("resolved");
    QTest::addColumn<int>("sourceLines");
    QTest::addColumn<int>("targetLines");

    // The font name in the format code is Latin, yet the text counts as purely Chinese, so letters
    // inside format codes must not be weighed. The codes stay in the result.
    const QString chinese = QStringLiteral("{\\fSimSun|b0;配电箱 1号}");
    QTest::newRow("Chinese, target zh-CN") << chinese << "auto" << "zh-CN" << 1 << chinese << 0 << 1;
    QTest::newRow("Chinese, target zh-TW") << chinese << "en" << "zh-TW" << 1 << chinese << 0 << 1;
    QTest::newRow("Chinese, target de") << chinese << "auto" << "de" << 0 << QString() << 0 << 0;
    // Two Han paragraphs stay undecided, while two English ones below are accepted whole and count
    // as one target line.
    QTest::newRow("two Chinese paragraphs") << QStringLiteral("配电箱\\P总开关") << "auto" << "zh" << 0 << QString()
                                            << 0 << 0;
    QTest::newRow("two English paragraphs") << QStringLiteral("Main pump\\PSpare pump") << "auto" << "en" << 1
                                            << QStringLiteral("Main pump\\PSpare pump") << 0 << 1;
    QTest::newRow("digits only") << QStringLiteral("1200 / 300") << "auto" << "en" << 0 << QString() << 0 << 0;
    // The two languages share one line, and selection works on whole lines.
    QTest::newRow("one part, mixed") << QStringLiteral("Main pump 水泵") << "auto" << "en" << 0 << QString() << 0 << 0;
    // The same text is used in both directions; swapping the languages picks the other line.
    QTest::newRow("bilingual to en") << QStringLiteral("配电箱\\PDistribution box") << "zh" << "en" << 2
                                     << QStringLiteral("Distribution box") << 1 << 1;
    QTest::newRow("bilingual to zh") << QStringLiteral("配电箱\\PDistribution box") << "en" << "zh" << 2
                                     << QStringLiteral("配电箱") << 1 << 1;
    // AB does not make a line English when Han stands beside it, but does in the next row, where
    // it is the whole line.
    QTest::newRow("two Latin letters among Han") << QStringLiteral("配电箱\\PAB配电") << "zh" << "en" << 0 << QString()
                                                 << 0 << 0;
    QTest::newRow("two Latin letters alone") << QStringLiteral("配电箱\\PAB") << "zh" << "en" << 2
                                             << QStringLiteral("AB") << 1 << 1;
    QTest::newRow("parity picks a source line")
        << QStringLiteral("配电箱\\PDistribution box\\P总开关\\P总A开关") << "zh" << "en" << 2
        << QStringLiteral("Distribution box\\P总A开关") << 3 << 1;
    QTest::newRow("alternating") << QStringLiteral("配电箱\\PBox\\P总开关\\PMain switch") << "zh" << "en" << 2
                                 << QStringLiteral("Box\\PMain switch") << 2 << 2;
    // Odd lines (配电箱, Main switch) and even lines (Box, 总开关) hold one English line each, so
    // position decides nothing and the two English lines are taken.
    QTest::newRow("tie keeps target lines") << QStringLiteral("配电箱\\PBox\\PMain switch\\P总开关") << "zh" << "en"
                                            << 2 << QStringLiteral("Box\\PMain switch") << 2 << 2;
    // Of four parts, one counts as source and two as target; the empty one is in neither count.
    QTest::newRow("empty part counts, never selected")
        << QStringLiteral("配电箱\\P\\PBox\\PMain switch") << "zh" << "en" << 2 << QStringLiteral("Box\\PMain switch")
        << 1 << 2;
    // Keeping Box alone would leave its opening brace without the closing one, which is on the
    // dropped line.
    QTest::newRow("brace on a dropped line") << QStringLiteral("{\\C1;Box\\P配电箱}") << "zh" << "en" << 0 << QString()
                                             << 0 << 0;
    // Caret-J, CRLF and a bare line feed all split lines like \P, and the kept lines are joined
    // again with \P.
    QTest::newRow("caret-J and CRLF") << QStringLiteral("配电箱^JBox\r\n总开关\nSwitch") << "zh" << "en" << 2
                                      << QStringLiteral("Box\\PSwitch") << 2 << 2;

    // A dropped line must not take a number, standard or code with it; marks
    // made of letters and digits are no English words.
    QTest::newRow("standard only on the Chinese line")
        << QStringLiteral("\\A1;DO NOT SCALE DRAWING\\P\\H0.7x;焊缝探伤按 GB/T 11345\\~%%c20") << "zh-CN" << "en" << 0
        << QString() << 0 << 0;
    QTest::newRow("code only on the Chinese line, no digits") << QStringLiteral("Weld inspection\\P焊缝探伤按GB/T标准")
                                                              << "zh-CN" << "en" << 0 << QString() << 0 << 0;
    QTest::newRow("figures on a line of their own") << QStringLiteral("配电箱\\PDistribution box\\P1200")
                                                    << "zh" << "en" << 0 << QString() << 0 << 0;
    QTest::newRow("a grade and a diameter are no English")
        << QStringLiteral("备注\\P材料：Q235B Ø20") << "zh-CN" << "en" << 0 << QString() << 0 << 0;
    // %%c20 and Ø20 must be read as the same mark, or the kept line would seem to lack the
    // diameter.
    QTest::newRow("the kept line gives them too") << QStringLiteral("材料：Q235B %%c20\\PMaterial: Q235B Ø20")
                                                  << "zh-CN" << "en" << 2 << QStringLiteral("Material: Q235B Ø20")
                                                  << 1 << 1;
    QTest::newRow("English line over a Chinese one, to zh") << QStringLiteral("Pump room P-101\\P水泵房 P-101")
                                                            << "en" << "zh-CN" << 2 << QStringLiteral("水泵房 P-101")
                                                            << 1 << 1;
    // The counterpart of the row above: P-101 is missing from the Chinese line, so that line
    // cannot stand for both.
    QTest::newRow("a code the kept line lacks, to zh") << QStringLiteral("Pump P-101\\P水泵房") << "en" << "zh-CN"
                                                       << 0 << QString() << 0 << 0;

    // Letters cannot tell two languages of one script apart.
    QTest::newRow("Spanish to English, all Latin") << QStringLiteral("Puerta principal") << "es" << "en" << 0
                                                   << QString() << 0 << 0;
    // Hauptpumpe is Latin like the English target, so its script does not show that it is already
    // translated.
    QTest::newRow("German to English, bilingual") << QStringLiteral("Hauptpumpe\\P水泵") << "de" << "en" << 0
                                                  << QString() << 0 << 0;
    // The text is that of the Spanish row. With no named source to conflict with, Latin letters
    // are enough for English.
    QTest::newRow("auto source decides") << QStringLiteral("Puerta principal") << "auto" << "en" << 1
                                         << QStringLiteral("Puerta principal") << 0 << 1;
    QTest::newRow("empty source decides") << QStringLiteral("Main door") << "" << "en-US" << 1
                                          << QStringLiteral("Main door") << 0 << 1;
    // A Russian source would be Cyrillic, so Latin text can be taken as the target.
    QTest::newRow("Russian source, English target") << QStringLiteral("Main door") << "ru" << "en" << 1
                                                    << QStringLiteral("Main door") << 0 << 1;
    QTest::newRow("Ukrainian to Russian") << QStringLiteral("Головний насос") << "uk" << "ru" << 0 << QString() << 0
                                          << 0;
    // Both languages write with Han characters, and so do the two forms of Chinese in the next
    // row.
    QTest::newRow("Japanese to Chinese") << QStringLiteral("配電盤") << "ja" << "zh" << 0 << QString() << 0 << 0;
    QTest::newRow("Simplified to Traditional") << QStringLiteral("配电箱") << "zh-CN" << "zh-TW" << 0 << QString()
                                               << 0 << 0;
    // Serbian is written in Cyrillic and in Latin, so Cyrillic text may still be the source.
    QTest::newRow("Serbian, two scripts") << QStringLiteral("Главна пумпа") << "sr" << "ru" << 0 << QString() << 0
                                          << 0;
}

void ResolverAndExpressionsTest::resolve()
{
    QFETCH(QString, text);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(int, kind);
    QFETCH(QString, resolved);
    QFETCH(int, sourceLines);
    QFETCH(int, targetLines);
    const CadBilingualTextResolution resolution = CadBilingualTextResolver::resolve(text, from, to);
    QCOMPARE(resolution.kind, kind);
    // QString() in a row equals an empty string here, so the rows do not tell null from empty.
    QCOMPARE(resolution.text, resolved);
    QCOMPARE(resolution.sourceLineCount, sourceLines);
    QCOMPARE(resolution.targetLineCount, targetLines);
}

void ResolverAndExpressionsTest::assess_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    // The expected fragments in order of appearance; assess() derives the other expected fields
    // from whether this list is empty.
    QTest::addColumn<QStringList>("fragments");   // empty: not detected

    // Fifteen different characters, so the first twelve and the last twelve make two distinct
    // fragments further down.
    const QString han15 = QStringLiteral("一二三四五六七八九十甲乙丙丁戊");
    QTest::newRow("placeholder and Han") << QStringLiteral("__ZVK_P1__钢筋") << "zh" << "en"
                                         << QStringList{QStringLiteral("钢筋")};
    QTest::newRow("no placeholder") << QStringLiteral("钢筋 d=25mm") << "zh" << "en" << QStringList();
    // A Chinese target is recognised despite case, underscore or surrounding spaces. An empty or
    // auto target also gives no detection.
    for (const char *target : {"zh", "zh-CN", "ZH_tw", " zh ", "", "auto"})
        QTest::addRow("target '%s'", target) << QStringLiteral("__ZVK_P1__钢筋") << "zh" << QString::fromLatin1(target)
                                             << QStringList();
    QTest::newRow("target en-US") << QStringLiteral("__ZVK_P1__钢筋") << "zh" << "en-US"
                                  << QStringList{QStringLiteral("钢筋")};
    for (const char *source : {"en", "ru"})
        QTest::addRow("source '%s'", source) << QStringLiteral("__ZVK_P1__钢筋") << QString::fromLatin1(source) << "en"
                                             << QStringList();
    // A source that is unknown or Chinese is examined, while a named other language, as in the
    // loop above, rules detection out.
    for (const char *source : {"", "und", "auto", "zh", "zh-Hans"})
        QTest::addRow("source '%s' examined", source) << QStringLiteral("__ZVK_P1__钢筋") << QString::fromLatin1(source)
                                                      << "en" << QStringList{QStringLiteral("钢筋")};
    // Tokens have a P and a G form; with both removed just the figure is left.
    QTest::newRow("no Han") << QStringLiteral("__ZVK_P1__ 25 __ZVK_G0001__") << "zh" << "en" << QStringList();
    QTest::newRow("run cut to 12") << QStringLiteral("__ZVK_P0__") + han15 << "zh" << "en" << QStringList{han15.left(12)};
    // There are five runs, and 壬癸 is the one left out.
    QTest::newRow("four fragments at most")
        << QStringLiteral("甲乙 __ZVK_P0__ 丙丁 __ZVK_P1__ 戊己 __ZVK_P2__ 庚辛 __ZVK_P3__ 壬癸") << "zh" << "en"
        << QStringList{QStringLiteral("甲乙"), QStringLiteral("丙丁"), QStringLiteral("戊己"), QStringLiteral("庚辛")};
    // The digits part the runs. Three runs of 12 make 36 characters, and the two of 钢筋 would make
    // 38, so it is left out although a fourth fragment would still be allowed.
    QTest::newRow("length budget") << QStringLiteral("__ZVK_P0__") + han15.left(12) + QStringLiteral("1")
                                          + han15.right(12) + QStringLiteral("2") + QStringLiteral("一二三四五六七八九十甲丙")
                                          + QStringLiteral("3钢筋")
                                   << "zh" << "en"
                                   << QStringList{han15.left(12), han15.right(12),
                                                  QStringLiteral("一二三四五六七八九十甲丙")};
    QTest::newRow("repeated run listed once") << QStringLiteral("钢筋 __ZVK_P0__ 钢筋") << "zh" << "en"
                                              << QStringList{QStringLiteral("钢筋")};
    // The tokens are removed, not replaced: runs on both sides of one join.
    QTest::newRow("runs joined across a token") << QStringLiteral("钢筋__ZVK_P0__钢筋") << "zh" << "en"
                                                << QStringList{QStringLiteral("钢筋钢筋")};
    QTest::newRow("blank text") << QStringLiteral("   ") << "zh" << "en" << QStringList();
    // A supplementary Han character is never split in two.
    const QString rare = QString(12, QChar(0x4E00)).left(11) + QString::fromUcs4(U"\U00020000");
    // `rare` has 11 characters of one UTF-16 unit and a last one of two, 13 units in all. A cut at
    // 12 would halve the pair, so the fragment ends at 11.
    QTest::newRow("surrogate pair at the cut") << QStringLiteral("__ZVK_P0__") + rare << "zh" << "en"
                                               << QStringList{rare.left(11)};
}

void ResolverAndExpressionsTest::assess()
{
    QFETCH(QString, text);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QStringList, fragments);
    const CadTechnicalExpressionAssessment assessment = CadTechnicalExpressionClassifier::assess(text, from, to);
    // An empty list stands for "not detected", and then kind and script must be empty as well.
    QCOMPARE(assessment.detected, !fragments.isEmpty());
    QCOMPARE(assessment.sourceFragments, fragments);
    QCOMPARE(assessment.kind, fragments.isEmpty() ? QString() : QStringLiteral("mixed_technical_expression"));
    QCOMPARE(assessment.sourceScript, fragments.isEmpty() ? QString() : QStringLiteral("Han"));
}

void ResolverAndExpressionsTest::fingerprints()
{
    // The strings are compared whole, so raising a version means changing it here too.
    QCOMPARE(CadBilingualTextResolver::semanticFingerprint(), QStringLiteral("cad-bilingual-target-selector-v2"));
    QCOMPARE(CadTechnicalExpressionClassifier::semanticFingerprint(), QStringLiteral("cad-tech-expression-v2"));
}

std::unique_ptr<QObject> makeResolverAndExpressionsTest()
{
    // The caller becomes the owner; the class itself is not declared in a header.
    return std::make_unique<ResolverAndExpressionsTest>();
}

#include "tst_ResolverAndExpressions.moc"
