/*
 * Pins what the missed-translation detector says about a source text, its translation and a
 * language pair. The review table covers three outcomes: status 0 has no reason, 1 has the
 * identifier reason, and 2 has either the unchanged or the fragment reason, of which the latter
 * alone lists leftovers. Two smaller tables cover the yes-or-no helpers for text already in the
 * target language and for file-path stamps. Qt Test calls a _data slot first and then runs its
 * partner once for each row, with no state carried between rows.
 */
#include "RulesTests.h"

#include "cad/analysis/CadMissedTranslationDetector.h"

#include <QTest>

namespace {

// Reasons are compared as whole strings, so a change of wording in the detector has to be repeated
// here.
const QString kIdentifier = QStringLiteral("protected-style identifier may remain unchanged");
const QString kUnchanged = QStringLiteral("model returned translatable CAD source text unchanged");
const QString kFragment = QStringLiteral("source-language fragment remained unchanged in CAD translation");

} // namespace

class MissedTranslationTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void review_data();
    void review();
    void alreadyTargetLanguage_data();
    void alreadyTargetLanguage();
    void auditMetadata_data();
    void auditMetadata();
    void fingerprint();
};

void MissedTranslationTest::review_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("translation");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QStringList>("fragments");

    QTest::newRow("empty source") << QString() << QStringLiteral("x") << "zh" << "en" << 0 << QString() << QStringList();
    // Nothing is left of this source once its markup is gone, so the translation is not judged at
    // all.
    QTest::newRow("only markup") << QStringLiteral("__ZVK_P0__ {\\fArial;}\\P") << QStringLiteral("配电箱") << "zh"
                                 << "en" << 0 << QString() << QStringList();
    // Letter case and the part after a hyphen are ignored, so en-US and EN are one language and
    // unchanged text is fine.
    QTest::newRow("same language") << QStringLiteral("配电箱") << QStringLiteral("配电箱") << "en-US" << "EN" << 0
                                   << QString() << QStringList();
    // Two equal auto codes are not taken as the same language, so the unchanged text is still
    // reported.
    QTest::newRow("auto to auto reviewed") << QStringLiteral("配电箱") << QStringLiteral("配电箱") << "auto" << "auto"
                                           << 2 << kUnchanged << QStringList();
    // en_US does not match en, so the pair counts as two languages and the texts are compared.
    // That comparison ignores letter case and the doubled blank.
    QTest::newRow("underscore is not a separator") << QStringLiteral("Main pump room")
                                                   << QStringLiteral("main  PUMP room") << "en_US" << "en" << 2
                                                   << kUnchanged << QStringList();
    QTest::newRow("MTEXT codes do not count") << QStringLiteral("{\\fArial;配电箱}") << QStringLiteral("配电箱")
                                              << "zh" << "en" << 2 << kUnchanged << QStringList();
    QTest::newRow("identifier unchanged") << QStringLiteral("AHU-1") << QStringLiteral("AHU-1") << "en" << "zh" << 1
                                          << kIdentifier << QStringList();
    QTest::newRow("Chinese unchanged") << QStringLiteral("配电箱") << QStringLiteral("配电箱") << "zh" << "en" << 2
                                       << kUnchanged << QStringList();
    // With an auto source, Chinese text for a Chinese target gets status 1, while the same text
    // from zh to en gets 2.
    QTest::newRow("already target") << QStringLiteral("配电箱") << QStringLiteral("配电箱") << "auto" << "zh" << 1
                                    << kIdentifier << QStringList();
    QTest::newRow("fragment left") << QStringLiteral("配电箱 总开关") << QStringLiteral("Distribution box 总开关")
                                   << "zh" << "en" << 2 << kFragment << QStringList{QStringLiteral("总开关")};
    // The source run 配电箱 does not survive whole, so the two Han characters that do are listed one
    // by one.
    QTest::newRow("single characters left") << QStringLiteral("配电箱 DB-1") << QStringLiteral("Distribution box 配电")
                                            << "zh" << "en" << 2 << kFragment
                                            << QStringList{QStringLiteral("配"), QStringLiteral("电")};
    // One Latin word left over from a three-word phrase is tolerated. The next row keeps all three
    // words together and is reported.
    QTest::newRow("one word of a phrase") << QStringLiteral("FIRE PUMP ROOM") << QStringLiteral("消防泵 ROOM") << "en"
                                          << "zh" << 0 << QString() << QStringList();
    QTest::newRow("whole phrase left") << QStringLiteral("FIRE PUMP ROOM")
                                       << QStringLiteral("FIRE PUMP ROOM 消防泵房") << "en" << "zh" << 2 << kFragment
                                       << QStringList{QStringLiteral("FIRE PUMP ROOM")};
    // The source word comes back whole, yet three letters are too few to count as a leftover.
    QTest::newRow("three letters below minimum") << QStringLiteral("Box") << QStringLiteral("Box 箱") << "en" << "zh"
                                                 << 0 << QString() << QStringList();
    QTest::newRow("codes kept") << QStringLiteral("Supply fan AHU") << QStringLiteral("送风机 AHU") << "en" << "zh"
                                << 0 << QString() << QStringList();
    QTest::newRow("company name kept") << QStringLiteral("Hydro Pumps Ltd: supply pump")
                                       << QStringLiteral("Hydro Pumps Ltd: 供水泵") << "en" << "zh" << 0 << QString()
                                       << QStringList();
    QTest::newRow("measurements removed") << QStringLiteral("管道 DN100 @ 1200mm AFFL")
                                          << QStringLiteral("Pipe DN100 @ 1200mm AFFL") << "zh" << "en" << 0
                                          << QString() << QStringList();
    // станция is one word of a longer source phrase and passes, as ROOM does above. In the next
    // row the colon makes насос a segment of its own, so its return is reported.
    QTest::newRow("Cyrillic word of a phrase") << QStringLiteral("Насосная станция") << QStringLiteral("Pumping станция")
                                               << "ru" << "en" << 0 << QString() << QStringList();
    QTest::newRow("Cyrillic segment left") << QStringLiteral("Насосная станция: насос")
                                           << QStringLiteral("Pumping station: насос") << "ru" << "en" << 2 << kFragment
                                           << QStringList{QStringLiteral("насос")};
    // An empty source language is worked out from the text. Two Han characters are enough, and in
    // the next row one is enough beside a placeholder.
    QTest::newRow("two Han characters infer Chinese") << QStringLiteral("水泵 P-1") << QStringLiteral("Pump P-1 水泵")
                                                      << "" << "en" << 2 << kFragment
                                                      << QStringList{QStringLiteral("水泵")};
    QTest::newRow("one Han character with placeholder") << QStringLiteral("泵__ZVK_P0__")
                                                        << QStringLiteral("泵 pump __ZVK_P0__") << "" << "ru" << 2
                                                        << kFragment << QStringList{QStringLiteral("泵")};
    // A field is filled in by the drawing; its words are no source left over.
    QTest::newRow("field kept") << QStringLiteral(R"(DATE %<\AcVar SaveDate \f "yyyy.MM.dd">%)")
                                << QStringLiteral(R"(日期 %<\AcVar SaveDate \f "yyyy.MM.dd">%)") << "en" << "zh" << 0
                                << QString() << QStringList();
    // The nested field has to be skipped up to its outer end mark, while the words outside it are
    // still searched.
    QTest::newRow("words beside a field") << QStringLiteral(R"(FIRE PUMP ROOM %<\AcExpr (%<\AcVar ctab>%)>%)")
                                          << QStringLiteral(R"(FIRE PUMP ROOM %<\AcExpr (%<\AcVar ctab>%)>% 消防泵房)")
                                          << "en" << "zh" << 2 << kFragment
                                          << QStringList{QStringLiteral("FIRE PUMP ROOM")};
    // 配 stands in both texts, but Japanese is written with Han characters too, so it is no sign of
    // a leftover. With the English target above, single characters were reported.
    QTest::newRow("Japanese target keeps Han") << QStringLiteral("配电箱 总开关")
                                               << QStringLiteral("配電盤 総開関") << "zh" << "ja" << 0 << QString()
                                               << QStringList();
}

void MissedTranslationTest::review()
{
    QFETCH(QString, source);
    QFETCH(QString, translation);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(int, status);
    QFETCH(QString, reason);
    QFETCH(QStringList, fragments);
    const CadMissedTranslationReview review = CadMissedTranslationDetector::review(source, translation, from, to);
    QCOMPARE(review.status, status);
    QCOMPARE(review.reason, reason);
    // This compares lists, so the order of the fragments is part of the expectation.
    QCOMPARE(review.untranslatedSourceFragments, fragments);
}

void MissedTranslationTest::alreadyTargetLanguage_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("expected");
    // A code such as DN100 does not spoil Chinese text, but an ordinary English word does. Two Han
    // characters suffice here, while the lone 泵 below fails.
    QTest::newRow("Chinese with code") << QStringLiteral("泵房 DN100") << "zh" << true;
    QTest::newRow("Chinese with keyword") << QStringLiteral("泵房 pump") << "zh" << false;
    QTest::newRow("one Han character") << QStringLiteral("泵") << "zh" << false;
    QTest::newRow("Chinese with Cyrillic") << QStringLiteral("泵房 Н") << "zh-CN" << false;
    QTest::newRow("Russian with code") << QStringLiteral("Насос Н-1") << "ru" << true;
    QTest::newRow("Russian with Han") << QStringLiteral("Насос 泵") << "ru" << false;
    // An English target gives false even for an English word, so the helper cannot serve as a
    // general same-language check.
    QTest::newRow("English target") << QStringLiteral("Pump") << "en" << false;
}

void MissedTranslationTest::alreadyTargetLanguage()
{
    QFETCH(QString, text);
    QFETCH(QString, to);
    QFETCH(bool, expected);
    QCOMPARE(CadMissedTranslationDetector::isAlreadyTargetLanguageTechnicalText(text, to), expected);
}

void MissedTranslationTest::auditMetadata_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("expected");
    // Three things must come together: a label such as FILE PATH, a folder such as Users or
    // Projects, and a .dwg name or a USER: field. The last three rows take away one of them each.
    QTest::newRow("file path") << QStringLiteral("FILE PATH: C:\\Users\\pat\\A-101.dwg") << true;
    // The paragraph code \P touches the drive letter, so the P must not be read as part of the
    // path.
    QTest::newRow("paragraph before drive") << QStringLiteral("FILE PATH\\PC:\\Projects\\A\\B.dwg") << true;
    QTest::newRow("source with stamp") << QStringLiteral("SOURCE D:\\\\Drawings\\x USER: pat") << true;
    QTest::newRow("no label") << QStringLiteral("C:\\Users\\pat\\A-101.dwg") << false;
    QTest::newRow("no project folder") << QStringLiteral("FILE PATH: C:\\Temp\\A-101.dwg") << false;
    QTest::newRow("no field") << QStringLiteral("FILE PATH: C:\\Users\\pat\\notes") << false;
}

void MissedTranslationTest::auditMetadata()
{
    QFETCH(QString, text);
    QFETCH(bool, expected);
    QCOMPARE(CadMissedTranslationDetector::isDrawingAuditMetadata(text), expected);
}

void MissedTranslationTest::fingerprint()
{
    // The string carries a version number, so raising it in the detector means changing it here as
    // well.
    QCOMPARE(CadMissedTranslationDetector::semanticFingerprint(), QStringLiteral("cad-partial-missed-translation-v7"));
}

std::unique_ptr<QObject> makeMissedTranslationTest()
{
    return std::make_unique<MissedTranslationTest>();
}

#include "tst_MissedTranslation.moc"
