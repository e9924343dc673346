/*
 * Checks how a PDF page is sorted into scanned, mixed, born-digital or unknown. Measurements flow
 * one way: a parser feeds text, paths and images to a SignalConsumer, the consumer sums them into
 * PageSignals, and classify_page turns those into a kind. Each stage is tested alone with made-up
 * values, and then the whole chain runs on PDF files, with the image list compared to the output
 * of pdfimages. In the hand-fed cases begin_page comes before the page content and end_page before
 * the signals are read. The generated PDFs are shared by the rows of the file test, while language
 * selection and copying of reports are checked separately.
 */
#include "ScanTests.h"

#include "pdf/ocr/scan/PageClassification.h"
#include "pdf/ocr/scan/ScanRecords.h"
#include "support/TestSupport.h"

#include <QRegularExpression>
#include <QTest>

using namespace plexa::scan_pdf;

Q_DECLARE_METATYPE(plexa::scan_pdf::PageKind)

namespace {

// Also keeps the pixel sizes of the images, to hold them against pdfimages.
class RecordingConsumer : public SignalConsumer
{
public:
    // The base call must stay, since it does the counting that classification and the image total
    // in realFiles() rely on. Sizes are noted in the order of the calls, which is later compared
    // with the order of pdfimages.
    void add_image(const plexa::pdf::ImageInfo &image) override
    {
        pixelSizes << QStringLiteral("%1x%2").arg(image.pixel_width).arg(image.pixel_height);
        SignalConsumer::add_image(image);
    }
    QStringList pixelSizes;
};

// Width and height are the placed size in points, and the pixel sizes belong to the raster; the
// resolution follows from the two. 50 points across 500 pixels is 500 / 50 * 72 = 720 dpi.
plexa::pdf::ImageInfo placedImage(double width, double height, int pixelWidth, int pixelHeight)
{
    plexa::pdf::ImageInfo image;
    image.width = width;
    image.height = height;
    image.pixel_width = pixelWidth;
    image.pixel_height = pixelHeight;
    return image;
}

class PageClassificationTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void classify_data()
    {
        QTest::addColumn<int>("chars");
        QTest::addColumn<int>("texts");
        QTest::addColumn<int>("paths");
        QTest::addColumn<int>("images");
        QTest::addColumn<double>("share");
        QTest::addColumn<double>("largest");
        QTest::addColumn<PageKind>("kind");
        // With all four counts at zero the page is unknown, even though both shares claim full
        // coverage: the counts are decisive here.
        QTest::newRow("nothing") << 0 << 0 << 0 << 0 << 1.0 << 1.0 << PageKind::unknown;
        // Up to three characters do not make a page mixed when an image fills it. The next row has
        // four characters over 80% and is mixed.
        QTest::newRow("three chars over a page image") << 3 << 1 << 0 << 1 << 1.0 << 1.0 << PageKind::scanned;
        QTest::newRow("four chars over 80%") << 4 << 1 << 0 << 1 << 0.8 << 0.8 << PageKind::mixed;
        // With two text objects the image share decides: 0.8 is mixed, while 0.85 and 0.9 are
        // scanned. The row at exactly 0.85 shows that the limit itself counts as scanned.
        QTest::newRow("two texts over 80%") << 2 << 2 << 0 << 1 << 0.8 << 0.8 << PageKind::mixed;
        QTest::newRow("two texts over 90%") << 2 << 2 << 0 << 1 << 0.9 << 0.9 << PageKind::scanned;
        QTest::newRow("two texts at 85%") << 2 << 2 << 0 << 1 << 0.85 << 0.85 << PageKind::scanned;
        // The largest image is held at 0.54, just below the 0.55 that would make a page scanned by
        // itself, so the total area and the number of paths decide. Here 80 paths and 0.7 give
        // mixed; with area 0.6 the page is born-digital, and with 79 paths it is scanned.
        QTest::newRow("busy, area 0.7") << 0 << 0 << 80 << 2 << 0.7 << 0.54 << PageKind::mixed;
        QTest::newRow("busy, area 0.6") << 0 << 0 << 80 << 2 << 0.6 << 0.54 << PageKind::born_digital;
        QTest::newRow("79 paths, area 0.7") << 0 << 0 << 79 << 2 << 0.7 << 0.54 << PageKind::scanned;
        // Even 500 paths do not outweigh one image covering 90% of the page.
        QTest::newRow("many paths, dominant image") << 0 << 0 << 500 << 1 << 0.9 << 0.9 << PageKind::scanned;
        // The limit of 0.55 for the largest image is inclusive; 0.549 in the next row falls short
        // and gives born-digital.
        QTest::newRow("largest 0.55") << 0 << 0 << 0 << 1 << 0.55 << 0.55 << PageKind::scanned;
        QTest::newRow("largest 0.549") << 0 << 0 << 0 << 1 << 0.549 << 0.549 << PageKind::born_digital;
        QTest::newRow("text page") << 800 << 40 << 3 << 0 << 0.0 << 0.0 << PageKind::born_digital;
        QTest::newRow("paths only") << 0 << 0 << 1 << 0 << 0.0 << 0.0 << PageKind::born_digital;
    }
    void classify()
    {
        QFETCH(int, chars);
        QFETCH(int, texts);
        QFETCH(int, paths);
        QFETCH(int, images);
        QFETCH(double, share);
        QFETCH(double, largest);
        QFETCH(PageKind, kind);
        PageSignals s;
        // The table columns are int to keep the rows short, while the counters in PageSignals are
        // unsigned 64-bit values, hence the casts.
        s.visible_characters = std::uint64_t(chars);
        s.text_objects = std::uint64_t(texts);
        s.path_objects = std::uint64_t(paths);
        s.images = std::uint64_t(images);
        s.image_area_share = share;
        s.largest_image_share = largest;
        QCOMPARE(classify_page(s), kind);
    }

    void kindNames()
    {
        QCOMPARE(QByteArray(page_kind_name(PageKind::scanned)), QByteArray("scanned"));
        QCOMPARE(QByteArray(page_kind_name(PageKind::mixed)), QByteArray("mixed"));
        QCOMPARE(QByteArray(page_kind_name(PageKind::born_digital)), QByteArray("born-digital"));
        QCOMPARE(QByteArray(page_kind_name(PageKind::unknown)), QByteArray("unknown"));
        QCOMPARE(QByteArray(page_kind_name(static_cast<PageKind>(7))), QByteArray("unknown"));
    }

    void languageProfile_data()
    {
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<int>("profile");
        QTest::newRow("ru") << QByteArray("ru") << 1;
        // Case is ignored and a region after '-' or '_' is cut off, so "RU-ru" and "rus_RU" select
        // the same profile as "ru".
        QTest::newRow("RU-ru") << QByteArray("RU-ru") << 1;
        QTest::newRow("rus_RU") << QByteArray("rus_RU") << 1;
        QTest::newRow("Russian") << QByteArray("Russian") << 1;
        // The full name matches only when it stands alone; unlike the short codes, it does not
        // take a suffix.
        QTest::newRow("russian-federation") << QByteArray("russian-federation") << 0;
        QTest::newRow("auto") << QByteArray("auto") << 0;
        QTest::newRow("en") << QByteArray("en") << 0;
        QTest::newRow("empty") << QByteArray() << 0;
        // Nothing stands before the separator, so there is no language to match and the default
        // profile 0 is used.
        QTest::newRow("-ru") << QByteArray("-ru") << 0;
        QTest::newRow("ru with a high byte") << QByteArray("r\xC3\xBA") << 0;
    }
    void languageProfile()
    {
        QFETCH(QByteArray, code);
        QFETCH(int, profile);
        QCOMPARE(select_scan_ocr_language_profile(std::string_view(code.constData(), std::size_t(code.size()))), profile);
    }

    void consumerMeasures()
    {
        SignalConsumer consumer;
        consumer.begin_page(100, 200);
        QCOMPARE(consumer.page_area, 20000.0);
        plexa::pdf::TextStyle visible;
        plexa::pdf::TextStyle hidden;
        hidden.visible = false;
        plexa::pdf::TextRun spaces;
        // White space counts as a text object but adds no visible characters. The run is still
        // kept in native_text_runs, because its font size is above zero.
        spaces.text = L"   \t";
        spaces.font_size = 10;
        consumer.add_text(spaces, visible);
        plexa::pdf::TextRun words;
        // Four of the five characters are visible: a, b, c and the Chinese one, without the space.
        // They are the whole of visible_characters below, as the second, hidden pass of the same
        // run adds nothing.
        words.text = L"ab c\u4E2D";
        words.font_size = 0; // counted, not kept
        consumer.add_text(words, visible);
        consumer.add_text(words, hidden);
        plexa::pdf::TextRun empty;
        // An empty run with a usable font size raises the object count to three but is not stored,
        // so the run of blanks remains the single entry in native_text_runs.
        empty.font_size = 12;
        consumer.add_text(empty, visible);
        const plexa::pdf::PathOp ops[3] = {};
        // Each call is one path object whatever its length, and the operations are summed
        // separately: two objects with 3 + 2 = 5 operations.
        consumer.add_path(ops, 3, plexa::pdf::PathStyle{});
        consumer.add_path(ops, 2, plexa::pdf::PathStyle{});
        // Two images of equal area: the later one's resolution is kept.
        consumer.add_image(placedImage(50, 40, 500, 400));   // 720 dpi
        // The area is taken without its sign, so 40 * 50 equals the 2000 of the first image and
        // this one replaces it as the largest. Its resolution cannot be worked out from a negative
        // width, which is why largest_image_dpi is expected to be 0.
        consumer.add_image(placedImage(-40, 50, 100, 100));  // same area, dpi unknown (negative width)
        consumer.add_image(placedImage(10, 10, 10, 10));
        consumer.end_page();
        const PageSignals &s = consumer.signals;
        QCOMPARE(s.text_objects, std::uint64_t(3));
        QCOMPARE(s.visible_characters, std::uint64_t(4));
        QCOMPARE(consumer.native_text_runs.size(), std::size_t(1));
        QVERIFY(consumer.native_text_runs.front().text == spaces.text);
        QCOMPARE(s.path_objects, std::uint64_t(2));
        QCOMPARE(s.path_operations, std::uint64_t(5));
        QCOMPARE(s.images, std::uint64_t(3));
        QCOMPARE(s.largest_image_dpi, 0.0);
        // 2000 of 20000 square points is 0.1 for the largest image. The total adds all three: 2000
        // + 2000 + 100 = 4100.
        QCOMPARE(s.largest_image_share, 0.1);
        QCOMPARE(s.image_area_share, 4100.0 / 20000.0);

        SignalConsumer dpi;
        dpi.begin_page(100, 100);
        // The two directions differ: 300 pixels over 72 points is 300 dpi, 100 pixels over 36
        // points is 200 dpi. The lower value is reported. The area is 72 * 36 = 2592 of 10000.
        dpi.add_image(placedImage(72, 36, 300, 100));
        dpi.end_page();
        QCOMPARE(dpi.signals.largest_image_dpi, 200.0);
        QCOMPARE(dpi.signals.image_area_share, 0.2592);
    }

    void zeroWidthPage()
    {
        SignalConsumer consumer;
        // A page without width has no area to divide by, so both shares must come out as 0 and not
        // as infinity or NaN. The image is still counted, which is why the page is born-digital
        // and not unknown.
        consumer.begin_page(0, 842);
        consumer.add_image(placedImage(595, 842, 100, 100));
        consumer.end_page();
        QCOMPARE(consumer.signals.image_area_share, 0.0);
        QCOMPARE(consumer.signals.largest_image_share, 0.0);
        QCOMPARE(classify_page(consumer.signals), PageKind::born_digital);
    }

    void realFiles_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("kinds");
        QTest::newRow("scan") << QStringLiteral("scan.pdf") << QStringList{"scanned", "scanned"};
        QTest::newRow("scan with OCR layer") << QStringLiteral("scan-ocr-layer.pdf") << QStringList{"scanned", "scanned"};
        QTest::newRow("text over 80%") << QStringLiteral("text-over-80.pdf") << QStringList{"mixed"};
        QTest::newRow("text over 90%") << QStringLiteral("text-over-90.pdf") << QStringList{"scanned"};
        QTest::newRow("drawing") << QStringLiteral("drawing.pdf") << QStringList{"born-digital"};
        QTest::newRow("empty") << QStringLiteral("empty.pdf") << QStringList{"unknown"};
        // Absolute paths name files installed on the system. Their empty list of kinds tells
        // realFiles() to apply a general rule instead of comparing page by page.
        QTest::newRow("libtasn1 manual") << QStringLiteral("/usr/share/doc/libtasn1-doc/libtasn1.pdf") << QStringList{};
        QTest::newRow("mime spec") << QStringLiteral("/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf")
                                   << QStringList{};
    }
    void realFiles()
    {
        QFETCH(QString, file);
        QFETCH(QStringList, kinds);
        // The PDFs are generated by the first row that runs and reused by the others. The error
        // text is kept as a member, so if generation fails, every later row reports it too instead
        // of trying again.
        if (!fixtures_) {
            fixtures_ = TestSupport::makeTempDir();
            fixtureError_ = ScanTests::makeFixturePdfs(fixtures_->path());
        }
        QVERIFY2(fixtureError_.isEmpty(), qPrintable(fixtureError_));
        const QString path = file.startsWith(QLatin1Char('/')) ? file : fixtures_->filePath(file);
        plexa::pdf::PdfiumParser parser;
        QVERIFY2(parser.open(path.toStdString()), qPrintable(path));
        QStringList got;
        QStringList sizes;
        int images = 0;
        bool anyText = false;
        for (int page = 0; page < parser.page_count(); ++page) {
            // Each page gets a new consumer, so counts from one page cannot leak into the next;
            // the totals for the file are gathered outside the loop.
            RecordingConsumer consumer;
            QVERIFY(parser.parse_page(page, consumer));
            got << QString::fromLatin1(page_kind_name(classify_page(consumer.signals)));
            images += int(consumer.signals.images);
            sizes += consumer.pixelSizes;
            anyText = anyText || consumer.signals.text_objects > 0;
            if (file == QLatin1String("scan-ocr-layer.pdf") && page == 0) {
                QCOMPARE(consumer.signals.text_objects, std::uint64_t(0)); // 3 Tr text is not visible
                QCOMPARE(consumer.native_text_runs.size(), std::size_t(0));
            }
            // Both files carry the same two text objects, so their different kinds can be traced
            // to the share of the page that the image covers.
            if (file.startsWith(QLatin1String("text-over")))
                QCOMPARE(consumer.signals.text_objects, std::uint64_t(2));
            if (file == QLatin1String("drawing.pdf"))
                QVERIFY(consumer.signals.path_objects > 80);
        }
        if (kinds.isEmpty()) {
            // Debian's manuals: every page with content is born-digital.
            QVERIFY(anyText);
            // Pages with nothing on them are unknown and may occur in a manual, so they are set
            // aside. The check after it is needed because two empty lists would compare equal and
            // the test would pass without a single classified page.
            got.removeAll(QStringLiteral("unknown"));
            QVERIFY(!got.isEmpty());
            QCOMPARE(got, QStringList(got.size(), QStringLiteral("born-digital")));
        } else {
            QCOMPARE(got, kinds);
        }

        // Image counts and pixel sizes as poppler lists them.
        const TestSupport::ProcessResult list = TestSupport::run(QStringLiteral("pdfimages"), {QStringLiteral("-list"), path});
        QCOMPARE(list.exitCode, 0);
        QStringList expected;
        // The listing opens with a header and a ruled line, which are skipped.
        const QStringList lines = QString::fromUtf8(list.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(2);
        for (const QString &line : lines) {
            const QStringList f = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
            // The columns are page, number, type, width and height. Entries of another type, such
            // as soft masks, are left out, because only real images are to be matched.
            if (f.size() > 4 && f[2] == QLatin1String("image"))
                expected << f[3] + QLatin1Char('x') + f[4];
        }
        QCOMPARE(images, int(expected.size()));
        // Comparing the lists and not just the counts also fixes the order of the images across
        // all pages.
        QCOMPARE(sizes, expected);
    }

    void reportsCopyDeeply()
    {
        RewriteResult result;
        PageRewriteReport report;
        report.kind = PageKind::scanned;
        report.texts.push_back(ReconstructedText{"DN50", 0.9, 1, 2, 3, 4});
        report.log.push_back("page structure analysis failed; page preserved");
        result.pages.push_back(report);
        RewriteResult copy = result;
        // The original is changed at two depths after the copy, a string inside a nested vector
        // and a whole vector. The copy must show neither change, so reports may not share storage.
        result.pages.front().texts.front().text = "changed";
        result.pages.front().log.clear();
        QCOMPARE(copy.pages.front().texts.front().text, std::string("DN50"));
        QCOMPARE(copy.pages.front().log.size(), std::size_t(1));
        // A default report must start as unknown with counters at zero, so that a page never
        // analysed is not mistaken for a classified one.
        QCOMPARE(PageRewriteReport{}.kind, PageKind::unknown);
        QCOMPARE(PageSignals{}.images, std::uint64_t(0));
    }

private:
    // Held as a member so that the directory outlives a single row; it is created on demand in
    // realFiles() and released with the test object.
    std::unique_ptr<QTemporaryDir> fixtures_;
    QString fixtureError_;
};

} // namespace

std::unique_ptr<QObject> makePageClassificationTest() { return std::make_unique<PageClassificationTest>(); }

#include "tst_PageClassification.moc"
