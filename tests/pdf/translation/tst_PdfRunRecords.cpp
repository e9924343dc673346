/*
 * Checks the starting values of the PDF translation records, the character count and the
 * completeness ratio. The records are built without arguments and compared field by field, so
 * changing a default means changing the expectation here too. The count is driven by a table of
 * raw UTF-8 bytes, valid and malformed. A factory at the end returns the fixture as a plain
 * QObject, since its class is local to this source.
 */
#include "PdfTranslationTests.h"

#include "pdf/translation/PdfRunRecords.h"

#include <QTest>

using namespace plexa::translation;

namespace {

class PdfRunRecordsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void defaults()
    {
        const PdfTranslateOptions options;
        QCOMPARE(options.source_language, std::string("auto"));
        QCOMPARE(options.target_language, std::string("zh-CN"));
        QCOMPARE(options.channel, 1);
        QCOMPARE(options.publication_threshold, 0.8);
        QCOMPARE(options.failure_policy, 0);
        QVERIFY(options.refuse_form_text);
        QVERIFY(options.native_stream);
        QVERIFY(options.translate_scanned_pages);
        QVERIFY(options.allow_scanned_only);
        QVERIFY(options.outline_ocr);
        QVERIFY(!options.protect_tokens);
        QVERIFY(!options.review_mode);
        QVERIFY(!options.allow_signed);
        QVERIFY(!options.overwrite);
        QVERIFY(options.ocr_model_dir.empty() && options.font_path.empty() && options.ocr_cache_dir.empty());
        QVERIFY(options.glossary.empty());
        QVERIFY(!options.progress);

        const PdfTranslateProgress progress;
        QCOMPARE(progress.page, -1);
        QCOMPARE(progress.page_count, 0);

        const PdfTranslateResult result;
        QVERIFY(!result.ok);
        QCOMPARE(result.rejection, 0);
        QCOMPARE(result.completeness, 1.0);
        QVERIFY(result.pages.empty());

        // A new report starts out as complete, and a new region as preserved, until something
        // lowers or replaces these values.
        const PdfPageReport page;
        QCOMPARE(page.completeness, 1.0);
        const PdfRegionReport region;
        QCOMPARE(region.status, std::string(region_preserved));
        QCOMPARE(region.line_measure, 1.0);
    }

    // Valid UTF-8 counts code points without ASCII blanks and controls, so "a b" gives 2.
    // Malformed text gives its length in bytes instead, blanks included: the bad continuation row
    // has 5 bytes, one of them a space, and expects 5.
    void countsCharacters_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<quint64>("chars");
        QTest::newRow("empty") << QByteArray() << quint64(0);
        QTest::newRow("space not counted") << QByteArray("a b") << quint64(2);
        QTest::newRow("controls and blanks") << QByteArray("\t\n \r") << quint64(0);
        QTest::newRow("two-byte") << QByteArray("\xC3\xA9t\xC3\xA9") << quint64(3);            // été
        QTest::newRow("three-byte") << QByteArray("\xE4\xB8\xAD\xE6\x96\x87") << quint64(2);   // 中文
        QTest::newRow("four-byte") << QByteArray("\xF0\x9F\x98\x80!") << quint64(2);
        QTest::newRow("no-break space counts") << QByteArray("\xC2\xA0") << quint64(1);
        QTest::newRow("stray continuation") << QByteArray("ab\x80") << quint64(3);
        QTest::newRow("cut sequence") << QByteArray("abc\xE4\xB8") << quint64(5);
        QTest::newRow("bad continuation") << QByteArray("\xC3(x y") << quint64(5);
        // These bytes would encode U+110000, one past the last code point, so they count as 4
        // bytes.
        QTest::newRow("above U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << quint64(4);
        QTest::newRow("five-byte lead") << QByteArray("\xF8\x88\x80\x80\x80") << quint64(5);
    }
    void countsCharacters()
    {
        QFETCH(QByteArray, text);
        QFETCH(quint64, chars);
        QCOMPARE(quint64(count_pdf_chars(std::string_view(text.constData(), std::size_t(text.size())))), chars);
    }

    void completenessWithoutSourceIsWhole()
    {
        // A zero second argument gives 1.0 whatever the first is, which avoids dividing by zero.
        // Otherwise the result is first over second: 3 / 4 = 0.75.
        QCOMPARE(pdf_completeness(0, 0), 1.0);
        QCOMPARE(pdf_completeness(5, 0), 1.0);
        QCOMPARE(pdf_completeness(3, 4), 0.75);
        QCOMPARE(pdf_completeness(0, 7), 0.0);
    }
};

} // namespace

std::unique_ptr<QObject> makePdfRunRecordsTest()
{
    return std::make_unique<PdfRunRecordsTest>();
}

#include "tst_PdfRunRecords.moc"
