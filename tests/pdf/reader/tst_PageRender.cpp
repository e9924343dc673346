/*
 * Checks what a reader draws and reads from a page: bitmap sizes and colours, page text and
 * rotation, text kept in annotations, and the rating of extracted text. Most tests build a
 * document with PdfBuilder and open it through OpenedFile. Two go further and draw the same page
 * through the pdfapi layer: one compares every pixel with render_page, the other compares the ink
 * of a JBIG2 scan with its fax version, then draws it from several threads and after an edit.
 */
#include "ReaderTests.h"

#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfEdit.h"
#include "support/OcrModels.h"
#include "support/PdfBuilder.h"
#include "support/TestSupport.h"

#include <QDirIterator>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <thread>

using namespace plexa::pdf;
using namespace ReaderTest;

namespace {

// The constructor saves the builder, so pages, keys and annotations must be complete before it
// runs. The folder is declared before the reader and is therefore destroyed after it, which keeps
// the file in place as long as the reader lives. Tests look at ok before using the reader.
struct OpenedFile
{
    QTemporaryDir dir;
    PdfiumParser reader;
    bool ok = false;
    explicit OpenedFile(PdfBuilder &builder) { ok = reader.open(writePdf(dir, builder.save()).toStdString()); }
};

} // namespace

class PageRenderTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void renderSizes_data()
    {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<QString>("rotate");
        QTest::addColumn<double>("scale");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("pixelWidth");
        QTest::addColumn<int>("pixelHeight");
        QTest::newRow("letter at 2") << 612.0 << 792.0 << "0" << 2.0 << true << 1224 << 1584;
        // A quarter turn swaps the sides: 200 × 100 is drawn as 100 × 200.
        QTest::newRow("rotated 90") << 200.0 << 100.0 << "90" << 1.0 << true << 100 << 200;
        // 101 × 0.5 = 50.5 gives 51 and 51 × 0.5 = 25.5 gives 26, where rounding to even would
        // also give 26 but make the first 50.
        QTest::newRow("halves away from zero") << 101.0 << 51.0 << "0" << 0.5 << true << 51 << 26;
        // 100 × 0.001 = 0.1 would round to 0; a valid scale gives at least one pixel.
        QTest::newRow("under a pixel") << 100.0 << 100.0 << "0" << 0.001 << true << 1 << 1;
        QTest::newRow("scale 0") << 100.0 << 100.0 << "0" << 0.0 << false << 0 << 0;
        QTest::newRow("negative scale") << 100.0 << 100.0 << "0" << -1.0 << false << 0 << 0;
        // Beyond the int range: refused, not overflowed.
        QTest::newRow("huge scale") << 100.0 << 100.0 << "0" << 1e9 << false << 0 << 0;
        // Each side is 1,440,000 pixels and fits an int, but their product, about 2 × 10^12, does
        // not. The refusal must look at the whole bitmap and not just at its sides.
        QTest::newRow("too many pixels") << 14400.0 << 14400.0 << "0" << 100.0 << false << 0 << 0;
    }
    void renderSizes()
    {
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(QString, rotate);
        QFETCH(double, scale);
        QFETCH(bool, ok);
        QFETCH(int, pixelWidth);
        QFETCH(int, pixelHeight);
        PdfBuilder builder;
        auto page = builder.addPage("0 0 1 rg 0 0 10 10 re f", width, height);
        builder.setPageKey(page, "/Rotate", rotate.toStdString());
        OpenedFile o(builder);
        QVERIFY(o.ok);
        PageBitmap bitmap;
        // A leftover value, so that a refused render has to reset the bitmap to 0 × 0 to pass.
        bitmap.width = 77;
        QCOMPARE(o.reader.render_page(0, scale, bitmap), ok);
        QCOMPARE(bitmap.width, pixelWidth);
        QCOMPARE(bitmap.height, pixelHeight);
        // Four bytes per pixel and no padding between rows; a refused render leaves no pixels at
        // all.
        QCOMPARE(bitmap.pixels.size(), std::size_t(pixelWidth) * std::size_t(pixelHeight) * 4);
        if (ok) {
            // The page size is reported as displayed, in page units and without the scale, so a
            // quarter turn swaps it.
            const bool turned = rotate == "90";
            QCOMPARE(bitmap.page_width, turned ? height : width);
            QCOMPARE(bitmap.page_height, turned ? width : height);
        }
        // In the 1 × 1 bitmap the white corner and the blue square would share a single pixel.
        if (ok && pixelWidth > 20) {
            // Empty top right is opaque white; the filled corner at the bottom left is blue.
            const std::size_t topRight = std::size_t(pixelWidth - 1) * 4;
            QCOMPARE(bitmap.pixels[topRight], std::uint8_t(255));
            QCOMPARE(bitmap.pixels[topRight + 3], std::uint8_t(255));
            // The quarter turn moves the blue square away from the bottom left, so that corner is
            // checked on unrotated pages alone.
            if (rotate == "0") {
                const std::size_t bottomLeft = std::size_t(pixelHeight - 1) * std::size_t(pixelWidth) * 4;
                // Red is 0 and blue, two bytes further, is 255, which fixes the byte order as red,
                // green, blue, alpha.
                QCOMPARE(bitmap.pixels[bottomLeft], std::uint8_t(0));
                QCOMPARE(bitmap.pixels[bottomLeft + 2], std::uint8_t(255));
            }
        }
    }

    void refusalsLeaveEmptyResults()
    {
        PdfBuilder builder;
        builder.addPage("0 0 m 10 10 l S", 300, 400);
        OpenedFile o(builder);
        double w = -1, h = -1;
        QVERIFY(o.reader.page_size(0, w, h));
        QCOMPARE(w, 300.0);
        QCOMPARE(h, 400.0);
        // The document has one page, so these are an index below the range, the first one past its
        // end and one well beyond.
        for (int bad : {-1, 1, 5}) {
            // Set to -1 again for each index, so the zeros below must come from the refused call.
            w = h = -1;
            QVERIFY(!o.reader.page_size(bad, w, h));
            QCOMPARE(w, 0.0);
            QCOMPARE(h, 0.0);
            PageBitmap bitmap;
            QVERIFY(!o.reader.render_page(bad, 1, bitmap));
            QCOMPARE(o.reader.page_rotation(bad), 0);
            QVERIFY(o.reader.page_text(bad).empty());
            QVERIFY(o.reader.embedded_text_evidence(bad).empty());
        }
        // A page without a text layer's characters.
        QVERIFY(o.reader.page_text(0).empty());
        // Without a text page the free function gives an empty string too.
        QVERIFY(page_text_utf16(nullptr).empty());
    }

    void pageTextAndRotation()
    {
        PdfBuilder builder;
        auto page = builder.addPage("BT /F1 12 Tf 72 700 Td (Hello) Tj 0 -20 Td (World) Tj ET");
        builder.addStandardFont(page, "/F1", "/Helvetica");
        builder.setPageKey(page, "/Rotate", "270");
        OpenedFile o(builder);
        // Rotation is counted in quarter turns: 270 / 90 = 3.
        QCOMPARE(o.reader.page_rotation(0), 3);
        // The second line starts with its own Td, and the break between the two comes back as
        // carriage return and line feed.
        QCOMPARE(o.reader.page_text(0), std::wstring(L"Hello\r\nWorld"));
    }

    // render_page gives the layer's own rendering, pixel for pixel.
    void renderEqualsTheLayer()
    {
        using namespace plexa::pdfapi;
        QDirIterator it(TestSupport::sourceDir() + QStringLiteral("/tests/data/pdf"), {QStringLiteral("*.pdf")});
        while (it.hasNext()) {
            const QString path = it.next();
            PdfiumParser reader;
            QVERIFY(reader.open(path.toStdString()));
            // Declared outside the page loop because the document is read from these bytes until
            // close_document.
            std::vector<std::uint8_t> bytes;
            Document *doc = load_document_from_file(path.toStdString(), bytes, nullptr);
            QVERIFY(doc);
            for (int p = 0; p < reader.page_count(); ++p) {
                PageBitmap mine;
                QVERIFY(reader.render_page(p, 0.75, mine));
                Page *page = load_page(doc, p);
                // Takes its size from the reader's bitmap, so this test compares pixels and leaves
                // the size rules to renderSizes.
                Bitmap *theirs = bitmap_create(mine.width, mine.height, 1);
                // Painted opaque white first, since render_page also draws on white; otherwise the
                // empty parts of the page would differ.
                bitmap_fill_rect(theirs, 0, 0, mine.width, mine.height, 0xFFFFFFFF);
                render_page_bitmap(theirs, page, 0, 0, mine.width, mine.height, 0, 0);
                const auto *buffer = static_cast<const std::uint8_t *>(bitmap_get_buffer(theirs));
                const int stride = bitmap_get_stride(theirs);
                // The result is kept in a flag because QVERIFY leaves the function at once and
                // would skip the release of the bitmap and the page.
                bool same = true;
                for (int y = 0; y < mine.height && same; ++y) {
                    for (int x = 0; x < mine.width && same; ++x) {
                        // The layer's rows are stride bytes apart and may be padded, while the
                        // reader's rows follow each other directly.
                        const std::uint8_t *s = buffer + std::ptrdiff_t(y) * stride + x * 4;
                        const std::uint8_t *d = mine.pixels.data() + (std::size_t(y) * mine.width + x) * 4;
                        // The layer stores blue first and the reader red first, so bytes 0 and 2
                        // are compared crosswise.
                        same = d[0] == s[2] && d[1] == s[1] && d[2] == s[0] && d[3] == s[3];
                    }
                }
                bitmap_destroy(theirs);
                close_page(page);
                QVERIFY2(same, qPrintable(path + QStringLiteral(" page %1").arg(p + 1)));
            }
            close_document(doc);
        }
    }

    // A scan page stored as JBIG2 (a generic region coded MMR, which the
    // rendering engine draws blank) renders with its ink, the ink of the same
    // rows stored as Group 4 fax, also from several threads at once; a page
    // edited since renders so too.
    void jbig2ScanRendersItsInk()
    {
        QTemporaryDir dir;
        const auto scans = TestSupport::makeScans(dir.path(), {QStringLiteral("zh-en-a6")});
        QVERIFY2(scans.exitCode == 0, scans.err.constData());
        const QString script = TestSupport::sourceDir() + QStringLiteral("/tests/pdf/ocr/publish/make_pages.py");
        // Both files are made from the same scan, so the fax version can serve as the reference
        // for the ink.
        for (const char *mode : {"jbig2", "g4"}) {
            const auto made = TestSupport::run(TestSupport::python(),
                                               {script, QLatin1String(mode), dir.filePath(QStringLiteral("zh-en-a6.pdf")),
                                                dir.filePath(QLatin1String(mode) + QStringLiteral(".pdf"))});
            QVERIFY2(made.exitCode == 0, made.err.constData());
        }
        // A pixel counts as ink when its first byte is below 128. Comparing ink instead of exact
        // values leaves room for small differences in shade.
        const auto inkOf = [](const PageBitmap &b) {
            std::vector<char> ink(std::size_t(b.width) * std::size_t(b.height));
            for (std::size_t i = 0; i < ink.size(); ++i)
                ink[i] = b.pixels[i * 4] < 128;
            return ink;
        };
        // Index 0 holds the JBIG2 page and index 1 the fax page.
        std::vector<char> ink[2];
        for (int k = 0; k < 2; ++k) {
            PdfiumParser reader;
            QVERIFY(reader.open(dir.filePath(k ? QStringLiteral("g4.pdf") : QStringLiteral("jbig2.pdf")).toStdString()));
            PageBitmap bitmap;
            // Page units are 1/72 inch, so this scale draws at 150 pixels per inch.
            QVERIFY(reader.render_page(0, 150.0 / 72, bitmap));
            ink[k] = inkOf(bitmap);
        }
        QCOMPARE(ink[0].size(), ink[1].size());
        std::size_t black = 0, differ = 0;
        for (std::size_t i = 0; i < ink[1].size(); ++i) {
            black += ink[1][i];
            differ += ink[0][i] != ink[1][i];
        }
        // Without this floor two blank pages would agree with each other and pass.
        QVERIFY2(black > 2000, qPrintable(QString::number(black)));
        // Fewer than one pixel per 50 of the fax ink may differ: with 10,000 ink pixels, at most
        // 199.
        QVERIFY2(differ * 50 < black, qPrintable(QStringLiteral("%1 of %2 ink pixels differ").arg(differ).arg(black)));

        using namespace plexa::pdfapi;
        // Used for two documents in turn. The first must be closed before the second load
        // overwrites the bytes.
        std::vector<std::uint8_t> bytes;
        // Rendered from several threads at once, as page workers do: each
        // sees the one decoded copy, and the same pixels as a render alone.
        {
            Document *doc = load_document_from_file(dir.filePath(QStringLiteral("jbig2.pdf")).toStdString(), bytes, nullptr);
            QVERIFY(doc);
            constexpr int threads = 4;
            Page *pages[threads];
            Bitmap *bitmaps[threads];
            // Every thread gets its own page and bitmap, both prepared before the threads start;
            // what they share is the document.
            for (int t = 0; t < threads; ++t) {
                pages[t] = load_page(doc, 0);
                QVERIFY(pages[t]);
            }
            const int w = int(std::lround(get_page_width(pages[0]) * 150 / 72));
            const int h = int(std::lround(get_page_height(pages[0]) * 150 / 72));
            for (int t = 0; t < threads; ++t) {
                bitmaps[t] = bitmap_create(w, h, 0);
                bitmap_fill_rect(bitmaps[t], 0, 0, w, h, 0xFFFFFFFF);
            }
            std::vector<std::thread> running;
            for (int t = 0; t < threads; ++t)
                running.emplace_back([&, t] { render_page_bitmap(bitmaps[t], pages[t], 0, 0, w, h, 0, 0); });
            // All threads are joined before any bitmap is read.
            for (std::thread &thread : running)
                thread.join();
            // The bitmaps were created alike, so the stride of the first is used for all of them.
            const int stride = bitmap_get_stride(bitmaps[0]);
            const auto *first = static_cast<const std::uint8_t *>(bitmap_get_buffer(bitmaps[0]));
            std::size_t inked = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    inked += first[std::ptrdiff_t(y) * stride + x * 4] < 128;
            bool same = true;
            // Compares whole rows of each further bitmap with the first, so a single differing
            // byte is enough to fail.
            for (int t = 1; t < threads; ++t)
                same = same && std::equal(first, first + std::size_t(stride) * std::size_t(h),
                                          static_cast<const std::uint8_t *>(bitmap_get_buffer(bitmaps[t])));
            // Everything is released before the checks, because a failing QVERIFY returns from the
            // function.
            for (int t = 0; t < threads; ++t) {
                bitmap_destroy(bitmaps[t]);
                close_page(pages[t]);
            }
            close_document(doc);
            QVERIFY(same);
            // More than nine tenths of the fax ink must be there: 9,001 pixels or more for 10,000.
            // The threads agreeing with each other would not be enough, since they could all be
            // blank.
            QVERIFY2(inked * 10 > black * 9, qPrintable(QStringLiteral("%1 ink pixels, fax %2").arg(inked).arg(black)));
        }

        // Edited: the render reads the edited document's bytes.
        Document *doc = load_document_from_file(dir.filePath(QStringLiteral("jbig2.pdf")).toStdString(), bytes, nullptr);
        QVERIFY(doc);
        Page *page = load_page(doc, 0);
        PageObject *mark = page_obj_create_new_rect(0, 0, 20, 20);
        // Filled and without an outline, so the edit adds a solid square.
        QVERIFY(path_set_draw_mode(mark, FILLMODE_WINDING, false));
        page_insert_object(page, mark);
        // Writes the inserted square into the page's content; the render that follows then works
        // on a changed document.
        QVERIFY(page_generate_content(page));
        const int w = int(std::lround(get_page_width(page) * 150 / 72)), h = int(std::lround(get_page_height(page) * 150 / 72));
        Bitmap *bitmap = bitmap_create(w, h, 0);
        bitmap_fill_rect(bitmap, 0, 0, w, h, 0xFFFFFFFF);
        render_page_bitmap(bitmap, page, 0, 0, w, h, 0, 0);
        const auto *buffer = static_cast<const std::uint8_t *>(bitmap_get_buffer(bitmap));
        std::size_t edited = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                edited += buffer[std::ptrdiff_t(y) * bitmap_get_stride(bitmap) + x * 4] < 128;
        bitmap_destroy(bitmap);
        close_page(page);
        close_document(doc);
        // The square cannot pass this check alone: 20 units are about 42 pixels at this scale, so
        // it adds some 42 × 42 = 1,764, while more than 2,000 fax pixels ask for at least 1,800.
        QVERIFY2(edited * 10 > black * 9, qPrintable(QStringLiteral("%1 ink pixels, fax %2").arg(edited).arg(black)));
    }

    void shxAnnotations_data()
    {
        QTest::addColumn<QString>("annotation");
        QTest::addColumn<QString>("rotate");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QList<double>>("box");
        // The places take subtype, rectangle, title and contents. All four go into one arg() call,
        // so a percent sign in one value is not taken as a place for the next.
        const QString square = QStringLiteral("<< /Type /Annot /Subtype /%1 /Rect [%2] /T (%3) /Contents (%4) >>");
        auto annot = [&](const char *subtype, const char *rect, const char *title, const char *contents) {
            return square.arg(QLatin1String(subtype), QLatin1String(rect), QLatin1String(title), QLatin1String(contents));
        };
        QTest::newRow("plain") << annot("Square", "10 20 50 30", "AutoCAD SHX Text", "A-1") << "0" << true
                               << QList<double>{10, 20, 50, 30};
        // The doubled backslash leaves \n in the file, which is the PDF escape for a line break.
        // Title and contents are both expected to be trimmed.
        QTest::newRow("title with spaces and line break")
            << annot("Square", "10 20 50 30", "  AutoCAD SHX Text\\n", " A-1 ") << "0" << true
            << QList<double>{10, 20, 50, 30};
        // Spaces around the title are forgiven, a different case is not.
        QTest::newRow("title in other case") << annot("Square", "10 20 50 30", "autocad shx text", "A-1") << "0"
                                             << false << QList<double>{};
        QTest::newRow("circle") << annot("Circle", "10 20 50 30", "AutoCAD SHX Text", "A-1") << "0" << false
                                << QList<double>{};
        QTest::newRow("blank contents") << annot("Square", "10 20 50 30", "AutoCAD SHX Text", " \\t ") << "0"
                                        << false << QList<double>{};
        // Both x values are 10, so the rectangle has no area and gives no evidence.
        QTest::newRow("zero width") << annot("Square", "10 20 10 30", "AutoCAD SHX Text", "A-1") << "0" << false
                                    << QList<double>{};
        // The page is 200 × 300, so the box is cut to it: -10 becomes 0 and 330 becomes 300.
        QTest::newRow("partly outside") << annot("Square", "-10 20 50 330", "AutoCAD SHX Text", "A-1") << "0"
                                        << true << QList<double>{0, 20, 50, 300};
        // Starts at x = 250, to the right of the 200 wide page, so nothing is left after cutting.
        QTest::newRow("wholly outside") << annot("Square", "250 20 280 30", "AutoCAD SHX Text", "A-1") << "0"
                                        << false << QList<double>{};
        // (x0, y0)-(x1, y1) becomes (y0, H - x1)-(y1, H - x0) with H = 200 displayed.
        QTest::newRow("rotated 90") << annot("Square", "10 20 50 30", "AutoCAD SHX Text", "A-1") << "90" << true
                                    << QList<double>{20, 150, 30, 190};
    }
    void shxAnnotations()
    {
        QFETCH(QString, annotation);
        QFETCH(QString, rotate);
        QFETCH(bool, found);
        QFETCH(QList<double>, box);
        PdfBuilder builder;
        // The page has no content of its own, so any text found must come from the annotation.
        auto page = builder.addPage("", 200, 300);
        builder.setPageKey(page, "/Rotate", rotate.toStdString());
        builder.addAnnotation(page, annotation.toStdString());
        OpenedFile o(builder);
        const auto evidence = o.reader.embedded_text_evidence(0);
        QCOMPARE(evidence.size(), std::size_t(found ? 1 : 0));
        if (!found)
            return;
        QCOMPARE(evidence[0].text, std::wstring(L"A-1"));
        QCOMPARE(int(evidence[0].kind), 0);
        // The box is in displayed coordinates. For the rotated row, y 20 to 30 becomes x 20 to 30,
        // and x 10 to 50 becomes y 200 - 50 = 150 to 200 - 10 = 190.
        const QList<double> got{evidence[0].x_min, evidence[0].y_min, evidence[0].x_max, evidence[0].y_max};
        QCOMPARE(got, box);
    }

    void textQuality_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("font");
        QTest::addColumn<int>("rating");
        // The missing second text and the symbol font would each give 1, but an empty first text
        // is decided before them and gives 2.
        QTest::newRow("empty beats everything") << "" << "" << "Symbol" << 2;
        QTest::newRow("replacement character") << QStringLiteral("ab\uFFFDc") << "x" << "Helvetica" << 1;
        QTest::newRow("no second text") << "clean" << "" << "Helvetica" << 1;
        // Two of five characters are ordinary, and in the next row one of three; both are too few.
        // One of two, in the row after, is enough for 0.
        QTest::newRow("box drawing") << QStringLiteral("\u2500\u2502\u250Cab") << "x" << "Helvetica" << 1;
        QTest::newRow("private use") << QStringLiteral("\uE001\uE002a") << "x" << "Helvetica" << 1;
        QTest::newRow("half ordinary") << QStringLiteral("\u2500a") << "x" << "Helvetica" << 0;
        QTest::newRow("symbol font") << "clean" << "x" << "Symbol-Regular" << 1;
        // The font name is matched in part, so a subset prefix before the plus sign does not hide
        // it. The next row shows that capitals do not either.
        QTest::newRow("dingbats any case") << "clean" << "x" << "ABCDEF+ZapfDingbats" << 1;
        QTest::newRow("monotype") << "clean" << "x" << "MONOTYPE Sorts" << 1;
        QTest::newRow("clean") << "clean" << "x" << "Helvetica" << 0;
    }
    void textQuality()
    {
        QFETCH(QString, text);
        QFETCH(QString, second);
        QFETCH(QString, font);
        QFETCH(int, rating);
        QCOMPARE(assess_text_quality(text.toStdWString(), second.toStdWString(), font.toStdString()), rating);
    }
};

std::unique_ptr<QObject> makePageRenderTest()
{
    return std::make_unique<PageRenderTests>();
}

#include "tst_PageRender.moc"
