/*
 * Checks the search for source-language words that survived unchanged in a translation, and the
 * repair request built from its result. Table rows give a source, its translation, both language
 * codes and the fragments that may stay; the review must return the leftovers in source order
 * together with a fixed reason. A second table tests when a range of text counts as a technical
 * code and may be kept. The last slots feed a review result into the repair context and run the
 * same review through the doctool program.
 */
#include "OfficeTextTests.h"

#include "office/DocumentMissedTranslationDetector.h"

#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

// Has no fields, so the slots do not depend on one another. Q_OBJECT in a .cpp file needs the moc
// include at the end here as well.
class MissedTranslationReviewTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void review_data()
    {
        // Five of the six columns before the end could be mixed up without a type error, since the
        // first four are all strings and the two lists have one type. The order is source,
        // translation, from, to, allowed fragments, result.
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("translated");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QStringList>("protectedFragments");
        QTest::addColumn<QStringList>("fragments");

        // 压力表 was translated and 温度计 was not, so just the second is reported; a partly good
        // translation does not hide the rest.
        QTest::newRow("one of two Chinese terms kept")
            << QStringLiteral("压力表 温度计") << QStringLiteral("pressure gauge and 温度计") << QStringLiteral("zh-CN")
            << QStringLiteral("en") << QStringList() << QStringList{QStringLiteral("温度计")};
        // A lone ideograph is too short to prove anything. 压力表 is gone from the translation, and
        // the remaining 表 is ignored.
        QTest::newRow("single ideograph is no run") << QStringLiteral("压力表，表") << QStringLiteral("pressure gauge 表")
                                                    << QStringLiteral("zh") << QStringLiteral("en") << QStringList()
                                                    << QStringList();
        // Cyrillic needs at least three letters: вал is reported, while и and по stay in the
        // translation without notice.
        QTest::newRow("two Cyrillic letters are no run")
            << QStringLiteral("Насос и вал, по") << QStringLiteral("Pump и вал, по") << QStringLiteral("ru")
            << QStringLiteral("en") << QStringList() << QStringList{QStringLiteral("вал")};
        // Both codes belong to Chinese, where unchanged text may well be the right translation, so
        // nothing is reported.
        QTest::newRow("same family") << QStringLiteral("压力表") << QStringLiteral("压力表") << QStringLiteral("zh-CN")
                                     << QStringLiteral("zh-TW") << QStringList() << QStringList();
        // The text is plainly untranslated, yet the result is empty, because this target language
        // is not one the review handles.
        QTest::newRow("unknown target") << QStringLiteral("压力表") << QStringLiteral("压力表") << QStringLiteral("zh-CN")
                                        << QStringLiteral("de") << QStringList() << QStringList();
        QTest::newRow("English source is not reviewed") << QStringLiteral("pressure gauge")
                                                        << QStringLiteral("pressure gauge") << QStringLiteral("en")
                                                        << QStringLiteral("ru") << QStringList() << QStringList();
        // With auto the language is taken from the letters: three ideographs against the two
        // letters P and I. Were the digit counted as well, it would be a tie.
        QTest::newRow("auto, more ideographs than letters")
            << QStringLiteral("压力表 PI-1") << QStringLiteral("压力表 PI-1") << QStringLiteral("auto") << QStringLiteral("en")
            << QStringList() << QStringList{QStringLiteral("压力表")};
        // Two ideographs against two letters decide nothing, and without a source language there
        // is no review.
        QTest::newRow("auto, tie is unknown") << QStringLiteral("压力 ab") << QStringLiteral("压力 ab")
                                              << QStringLiteral("auto") << QStringLiteral("en") << QStringList()
                                              << QStringList();
        // The two tokens contain eight Latin letters, more than the three ideographs. They have to
        // be removed before counting, or the text would not be taken for Chinese.
        QTest::newRow("tokens do not count for detection")
            << QStringLiteral("__ZWK_P0__ __ZWK_G12__ 压力表") << QStringLiteral("压力表") << QStringLiteral("")
            << QStringLiteral("en") << QStringList() << QStringList{QStringLiteral("压力表")};
        // ГОСТ alone would be a run of four Cyrillic letters. It is left out because it is part of
        // a code with a digit, which is meant to stay.
        QTest::newRow("Cyrillic technical code kept") << QStringLiteral("Сталь по ГОСТ-2.307")
                                                      << QStringLiteral("Steel per ГОСТ-2.307") << QStringLiteral("ru")
                                                      << QStringLiteral("en") << QStringList() << QStringList();
        QTest::newRow("quoted identifier kept")
            << QStringLiteral("Фидер \"ШИНА-1А\" питает насос") << QStringLiteral("Feeder \"ШИНА-1А\" supplies the pump")
            << QStringLiteral("ru") << QStringLiteral("en") << QStringList() << QStringList();
        // This row and the next have the same source and translation. The name is reported just
        // when it is missing from the list of protected fragments.
        QTest::newRow("protected fragment blanked") << QStringLiteral("Компания Телво поставляет")
                                                    << QStringLiteral("The company Телво supplies") << QStringLiteral("ru")
                                                    << QStringLiteral("en") << QStringList{QStringLiteral("Телво")}
                                                    << QStringList();
        QTest::newRow("same without the fragment") << QStringLiteral("Компания Телво поставляет")
                                                   << QStringLiteral("The company Телво supplies") << QStringLiteral("ru")
                                                   << QStringLiteral("en") << QStringList()
                                                   << QStringList{QStringLiteral("Телво")};
        // The comparison ignores letter case, but the report uses the spelling of the source, so
        // НАСОС is listed as Насос.
        QTest::newRow("letter case") << QStringLiteral("Насос") << QStringLiteral("The НАСОС unit") << QStringLiteral("ru")
                                     << QStringLiteral("en") << QStringList() << QStringList{QStringLiteral("Насос")};
        // U+F901 is a compatibility form that normalizes to 更. Compared unit by unit, the two
        // words would differ and the leftover would be missed.
        QTest::newRow("compatibility ideograph") << QStringLiteral("更新") << QStringLiteral("update \uF901新")
                                                 << QStringLiteral("zh") << QStringLiteral("en") << QStringList()
                                                 << QStringList{QStringLiteral("更新")};
        // Words are judged one at a time: насос is found between the tab and the line feed, while
        // вала does not occur. The double blank in the source does not tie the two together.
        QTest::newRow("spacing inside the translation") << QStringLiteral("Насос  вала")
                                                        << QStringLiteral("The\tнасос \n unit") << QStringLiteral("ru")
                                                        << QStringLiteral("en") << QStringList()
                                                        << QStringList{QStringLiteral("Насос")};
        // Once the tokens and blanks are taken away the translation is empty, so no source word
        // can be left in it.
        QTest::newRow("translation of tokens only") << QStringLiteral("压力表") << QStringLiteral(" __ZWK_P0__ __ZWK_G1__ ")
                                                    << QStringLiteral("zh") << QStringLiteral("en") << QStringList()
                                                    << QStringList();
        // The unpaired surrogate must not stop the search. It also separates the two terms, so 温度计
        // is found by itself and not as the tail of a run of six ideographs.
        QTest::newRow("unpaired surrogate in the source")
            << QStringLiteral("__ZWK_P0__压力表") + QChar(0xDC00) + QStringLiteral("温度计") << QStringLiteral("温度计")
            << QStringLiteral("zh") << QStringLiteral("en") << QStringList() << QStringList{QStringLiteral("温度计")};
        // The result follows the source, where 温度计 comes first, although the translation has the
        // terms the other way round. Its second occurrence is not listed again.
        QTest::newRow("first appearance, no repeats")
            << QStringLiteral("温度计 压力表 温度计") << QStringLiteral("压力表 温度计") << QStringLiteral("zh")
            << QStringLiteral("ru") << QStringList() << QStringList{QStringLiteral("温度计"), QStringLiteral("压力表")};
    }

    void review()
    {
        QFETCH(QString, source);
        QFETCH(QString, translated);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QStringList, protectedFragments);
        QFETCH(QStringList, fragments);
        const DocumentMissedTranslationReview review =
            DocumentMissedTranslationDetector::review(source, translated, from, to, protectedFragments);
        // Compares lists, so order and repeats count as well as content.
        QCOMPARE(review.untranslatedFragments, fragments);
        // The reason goes with the fragments: it is empty exactly when the list is empty.
        QCOMPARE(review.reason, fragments.isEmpty()
                                    ? QString()
                                    : QStringLiteral("source-language fragment remained unchanged in Office translation"));
    }

    void rangeIsPreservable_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("range");
        // Added to the length of the range, so a row can move the end without naming other text: 1
        // goes one unit past it and -4 takes all four letters of MAIN away.
        QTest::addColumn<int>("extra");
        QTest::addColumn<bool>("preservable");
        QTest::newRow("inside a Cyrillic code") << QStringLiteral("Сталь ГОСТ-2.307 ok") << QStringLiteral("ГОСТ") << 0 << true;
        QTest::newRow("whole Cyrillic code") << QStringLiteral("Сталь ГОСТ-2.307 ok") << QStringLiteral("ГОСТ-2.307") << 0
                                             << true;
        // The code is 10 units long. With length 11 the range also takes the blank after it, and a
        // range that is partly outside a code must not be kept.
        QTest::newRow("past the code") << QStringLiteral("Сталь ГОСТ-2.307 ok") << QStringLiteral("ГОСТ-2.307") << 1 << false;
        QTest::newRow("plain word") << QStringLiteral("Сталь ГОСТ-2.307 ok") << QStringLiteral("Сталь") << 0 << false;
        // Outside quotes a code needs a digit, so ГОСТ-А does not count. In quotes MAIN-BUS is
        // accepted without one, as the next row shows.
        QTest::newRow("code without a digit") << QStringLiteral("Сталь ГОСТ-А ok") << QStringLiteral("ГОСТ") << 0 << false;
        QTest::newRow("inside a quoted identifier") << QStringLiteral("A «MAIN-BUS» b") << QStringLiteral("MAIN") << 0 << true;
        // The quotes are not enough by themselves: the identifier also needs three capitals in a
        // row, and Main-bus has just one.
        QTest::newRow("quoted, no three capitals") << QStringLiteral("A \"Main-bus\" b") << QStringLiteral("Main") << 0
                                                   << false;
        // 4 - 4 gives length 0. An empty range within a code is accepted, so callers get no
        // special answer for it.
        QTest::newRow("empty range inside") << QStringLiteral("A «MAIN-BUS» b") << QStringLiteral("MAIN") << -4 << true;
    }

    void rangeIsPreservable()
    {
        QFETCH(QString, text);
        QFETCH(QString, range);
        QFETCH(int, extra);
        const qint64 start = text.indexOf(range);
        // indexOf returns -1 when the range does not occur in the text. Stopping here keeps a
        // mistyped row from passing that on as a start position.
        QVERIFY(start >= 0);
        QTEST(TelvoDocumentTechnicalText::rangeIsPreservable(text, start, range.size() + extra), "preservable");
    }

    void repairContext()
    {
        // "gauge" replaced the first term, which leaves 温度计 as the single fragment that the repair
        // object below must carry.
        const DocumentMissedTranslationReview review = DocumentMissedTranslationDetector::review(
            QStringLiteral("压力表 温度计"), QStringLiteral("gauge 温度计"), QStringLiteral("zh"), QStringLiteral("en"), {});
        const QJsonObject root = QJsonDocument::fromJson(
            DocumentMissedTranslationDetector::repairContext(QStringLiteral("unit 4"), QStringLiteral("gauge 温度计"), review)
                .toUtf8()).object();
        // "unit 4" is not a JSON object, so it is kept as a string under its own key.
        QCOMPARE(root.value(QStringLiteral("original_context")).toString(), QStringLiteral("unit 4"));
        const QJsonObject repair = root.value(QStringLiteral("partial_translation_repair")).toObject();
        QCOMPARE(repair.value(QStringLiteral("previous_translation")).toString(), QStringLiteral("gauge 温度计"));
        QCOMPARE(repair.value(QStringLiteral("untranslated_source_fragments")).toArray(), QJsonArray{QStringLiteral("温度计")});
        QCOMPARE(repair.value(QStringLiteral("reason")).toString(), review.reason);
        // The rule version in the request is the same string as the fingerprint checked next, so
        // the two have to be changed together.
        QCOMPARE(repair.value(QStringLiteral("rule_version")).toString(),
                 QStringLiteral("document-partial-missed-translation-v2"));
        QCOMPARE(DocumentMissedTranslationDetector::semanticFingerprint(),
                 QStringLiteral("document-partial-missed-translation-v2"));
        // A context that is already a JSON object is extended in place: its number stays a number
        // at the top level and no wrapped copy is added.
        const QJsonObject kept = QJsonDocument::fromJson(
            DocumentMissedTranslationDetector::repairContext(QStringLiteral("{\"unit\":4}"), QString(), review).toUtf8())
                                     .object();
        QCOMPARE(kept.value(QStringLiteral("unit")).toInt(), 4);
        QVERIFY(!kept.contains(QStringLiteral("original_context")));
    }

    void doctoolReview()
    {
        // Two records with the same texts; the second is written over two literals and adds the
        // allowed fragment. The Cyrillic letters sit in plain byte strings, so the source must be
        // compiled as UTF-8 to give valid JSON.
        const QByteArray input =
            "{\"source\":\"Компания Телво поставляет\",\"translated\":\"The company Телво supplies\"}\n"
            "{\"source\":\"Компания Телво поставляет\",\"translated\":\"The company Телво supplies\","
            "\"protectedFragments\":[\"Телво\"]}\n";
        const QString doctool = TestSupport::binDir() + QStringLiteral("/doctool");
        const TestSupport::ProcessResult run = TestSupport::run(
            doctool, {QStringLiteral("office"), QStringLiteral("review"), QStringLiteral("--from"), QStringLiteral("ru"),
                      QStringLiteral("--to"), QStringLiteral("en")},
            input);
        QCOMPARE(run.exitCode, 0);
        const QList<QByteArray> lines = run.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        // Whole objects are compared, so an additional key in the output would fail here, while
        // the order of the keys does not matter.
        QCOMPARE(QJsonDocument::fromJson(lines.at(0)).object(),
                 QJsonObject({{QStringLiteral("untranslatedFragments"), QJsonArray{QStringLiteral("Телво")}},
                              {QStringLiteral("reason"),
                               QStringLiteral("source-language fragment remained unchanged in Office translation")}}));
        // A record without findings still gets its own line with both keys, which keeps output
        // lines matched to input lines.
        QCOMPARE(QJsonDocument::fromJson(lines.at(1)).object(),
                 QJsonObject({{QStringLiteral("untranslatedFragments"), QJsonArray()}, {QStringLiteral("reason"), QString()}}));

        // The array itself is well formed but holds a number. Its elements must be checked too,
        // and the message gives the line, counted from 1.
        const TestSupport::ProcessResult bad = TestSupport::run(
            doctool, {QStringLiteral("office"), QStringLiteral("review"), QStringLiteral("--from"), QStringLiteral("ru"),
                      QStringLiteral("--to"), QStringLiteral("en")},
            "{\"source\":\"a\",\"translated\":\"b\",\"protectedFragments\":[1]}\n");
        QCOMPARE(bad.exitCode, 1);
        QVERIFY2(bad.err.contains("line 1: \"protectedFragments\" must be an array of strings"), bad.err.constData());
        // Leaving out --to is a usage error, told apart by exit code 2 from the bad record above.
        const TestSupport::ProcessResult usage =
            TestSupport::run(doctool, {QStringLiteral("office"), QStringLiteral("review"), QStringLiteral("--from"),
                                       QStringLiteral("ru")});
        QCOMPARE(usage.exitCode, 2);
    }
};

} // namespace

// The only way to the class from other source files, as it lives in an unnamed namespace;
// ownership passes to the caller.
std::unique_ptr<QObject> makeMissedTranslationReviewTest()
{
    return std::make_unique<MissedTranslationReviewTest>();
}

#include "tst_review.moc"
