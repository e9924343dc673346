/*
 * Feeds synthetic pages to classify_engineering_raster and checks the verdict together with the
 * measures behind it. Small pages start out white and get ink at chosen places, so the expected
 * numbers can be worked out by hand; the larger pictures are QImages turned into bitmaps by the
 * shared helper. The cases follow a page through the classifier: unusable sizes, the blank limit,
 * the length of ink runs, then the score and the resolution limit. No page is shared between test
 * methods.
 */
#include "ScanTests.h"

#include "pdf/ocr/scan/EngineeringRaster.h"

#include <QImage>
#include <QRandomGenerator>
#include <QTest>

using namespace plexa::scan_pdf;
using plexa::pdf::PageBitmap;

namespace {

// Sets every byte to 255, alpha included. The size is multiplied as size_t, so it cannot overflow
// int.
PageBitmap whitePage(int width, int height)
{
    PageBitmap page;
    page.width = width;
    page.height = height;
    page.pixels.assign(std::size_t(width) * std::size_t(height) * 4, 255);
    return page;
}

// Blackens the colour bytes and leaves alpha alone. There is no bounds check: x and y must lie on
// the page.
void setInk(PageBitmap &page, int x, int y)
{
    std::uint8_t *p = page.pixels.data() + (std::size_t(y) * std::size_t(page.width) + std::size_t(x)) * 4;
    p[0] = p[1] = p[2] = 0;
}

// `count` isolated ink pixels, two apart on every fourth row, in no run.
void scatterDots(PageBitmap &page, int count)
{
    // Dots sit at x = 2, 5, 8 and so on in rows 2, 6, 10, so no two touch. A page that fills up
    // first gets fewer than count.
    int placed = 0;
    for (int y = 2; y < page.height && placed < count; y += 4)
        for (int x = 2; x < page.width - 2 && placed < count; x += 3, ++placed)
            setInk(page, x, y);
}

class EngineeringRasterTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A refused page still reports the dpi it was given, while its measures and score stay at
    // zero.
    void tooSmallOrShort()
    {
        const EngineeringRasterAssessment narrow = classify_engineering_raster(whitePage(63, 1000), 300);
        QCOMPARE(narrow.verdict, EngineeringRasterVerdict::not_engineering);
        QCOMPARE(narrow.dpi, 300.0);
        QCOMPARE(narrow.white_ratio, 0.0);
        QCOMPARE(narrow.score, 0);
        PageBitmap cut = whitePage(100, 100);
        // One byte short of width * height * 4 is enough for the page to go unmeasured.
        cut.pixels.pop_back();
        QCOMPARE(classify_engineering_raster(cut, 300).white_ratio, 0.0);
        // Sides whose product overflows 32 bits must not pass the size check.
        PageBitmap huge = whitePage(100, 100);
        // 0x10000 * 0x10000 is 2^32, which wraps to 0 in 32 bits, and a buffer of any length would
        // satisfy that.
        huge.width = 0x10000;
        huge.height = 0x10000;
        QCOMPARE(classify_engineering_raster(huge, 300).verdict, EngineeringRasterVerdict::not_engineering);
    }

    // The limit itself is no longer blank: 30 dots on 20 000 pixels give exactly 0.0015. A blank
    // page leaves white_cell_ratio at 0, so the 1.0 at the limit shows that the later measures
    // ran.
    void blankLimit()
    {
        const EngineeringRasterAssessment white = classify_engineering_raster(whitePage(200, 100), 300);
        QCOMPARE(white.verdict, EngineeringRasterVerdict::blank);
        QCOMPARE(white.white_ratio, 1.0);
        QCOMPARE(white.edge_density, 0.0);
        QCOMPARE(white.white_cell_ratio, 0.0);

        PageBitmap tenth = whitePage(200, 100); // 20 000 pixels: 0.1% is 20, 0.15% is 30
        scatterDots(tenth, 20);
        QCOMPARE(classify_engineering_raster(tenth, 300).verdict, EngineeringRasterVerdict::blank);
        PageBitmap limit = whitePage(200, 100);
        scatterDots(limit, 30);
        const EngineeringRasterAssessment atLimit = classify_engineering_raster(limit, 300);
        QCOMPARE(atLimit.ink_ratio, 0.0015);
        QVERIFY(atLimit.verdict != EngineeringRasterVerdict::blank);
        QCOMPARE(atLimit.white_cell_ratio, 1.0); // measured past the blank test
    }

    void runLength_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("horizontal");
        QTest::addColumn<int>("length");
        // The number of ink pixels expected to count as part of a line run.
        QTest::addColumn<int>("marked");
        // max(1800 / 180, 8) = 10; max(900 / 180, 8) = 8.
        QTest::newRow("row of 10") << 1800 << 100 << true << 10 << 10;
        QTest::newRow("row of 9") << 1800 << 100 << true << 9 << 0;
        QTest::newRow("row of 8 on a narrow page") << 900 << 100 << true << 8 << 8;
        QTest::newRow("row of 7 on a narrow page") << 900 << 100 << true << 7 << 0;
        QTest::newRow("column of 10") << 100 << 1800 << false << 10 << 10;
        QTest::newRow("column of 9") << 100 << 1800 << false << 9 << 0;
        // A negative length puts the column at the bottom, here rows 1790 to 1799, so no white
        // pixel follows to end the run.
        QTest::newRow("column to the bottom edge") << 100 << 1800 << false << -10 << 10;
    }
    void runLength()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(bool, horizontal);
        QFETCH(int, length);
        QFETCH(int, marked);
        PageBitmap page = whitePage(width, height);
        // The dots lift the page over the blank limit: 400 of 180 000 pixels is 0.22 %, against
        // 0.15 %.
        scatterDots(page, 400);
        // The run sits on a row (column) of its own, away from the dots.
        const int n = std::abs(length);
        for (int k = 0; k < n; ++k) {
            if (horizontal)
                setInk(page, 1 + k, height - 1);
            else
                setInk(page, width - 1, length < 0 ? height - n + k : 1 + k);
        }
        const EngineeringRasterAssessment a = classify_engineering_raster(page, 300);
        // line_run_ratio is relative to the ink, so multiplying by the ink count gives pixels
        // back: 10 / 410 of 410 ink pixels is 10. Rounding takes up the floating-point error.
        QCOMPARE(qRound(a.line_run_ratio * a.ink_ratio * width * height), marked);
    }

    // The same page is classified at two resolutions. At 134 dpi the measures match those at 200
    // dpi, but the score is 0 and the verdict changes. The helper needs its ScanTests:: prefix,
    // because inside the class lineDrawing names this slot.
    void lineDrawing()
    {
        const PageBitmap page = ScanTests::bitmapFromImage(ScanTests::lineDrawing(1400));
        const EngineeringRasterAssessment a = classify_engineering_raster(page, 200);
        QVERIFY2(a.score >= 7, qPrintable(QStringLiteral("score %1").arg(a.score)));
        QCOMPARE(a.verdict, EngineeringRasterVerdict::engineering_drawing);
        QCOMPARE(a.dpi, 200.0);

        const EngineeringRasterAssessment lowDpi = classify_engineering_raster(page, 134);
        QCOMPARE(lowDpi.verdict, EngineeringRasterVerdict::not_engineering);
        QCOMPARE(lowDpi.score, 0);
        QCOMPARE(lowDpi.white_ratio, a.white_ratio);
        QCOMPARE(lowDpi.edge_density, a.edge_density);
        QCOMPARE(lowDpi.white_cell_ratio, a.white_cell_ratio);
    }

    void notEngineering()
    {
        const QString skimage = ScanTests::skimagePage();
        // QSKIP returns from the method, so without the scanned page the gradient part does not
        // run either.
        if (skimage.isEmpty())
            QSKIP("python3-skimage is not installed");
        QImage text(skimage);
        QVERIFY(!text.isNull());
        const EngineeringRasterAssessment page = classify_engineering_raster(ScanTests::bitmapFromImage(text), 300);
        QCOMPARE(page.verdict, EngineeringRasterVerdict::not_engineering);

        QImage noisy(1400, 990, QImage::Format_RGB32);
        // The fixed seed gives the same noise on every run.
        QRandomGenerator random(7);
        for (int y = 0; y < noisy.height(); ++y)
            for (int x = 0; x < noisy.width(); ++x) {
                // A ramp from left to right with noise of -30 to 29 on top: at x = 700 the base is
                // 127, so v lies between 97 and 156.
                const int v = std::clamp(x * 255 / noisy.width() + int(random.bounded(60)) - 30, 0, 255);
                noisy.setPixel(x, y, qRgb(v, v, v));
            }
        const EngineeringRasterAssessment gradient = classify_engineering_raster(ScanTests::bitmapFromImage(noisy), 300);
        QCOMPARE(gradient.verdict, EngineeringRasterVerdict::not_engineering);
        QCOMPARE(gradient.score, 0);
    }

    void verdictNames()
    {
        QCOMPARE(QByteArray(engineering_raster_verdict_name(EngineeringRasterVerdict::engineering_drawing)),
                 QByteArray("engineering_drawing"));
        QCOMPARE(QByteArray(engineering_raster_verdict_name(EngineeringRasterVerdict::blank)), QByteArray("blank"));
        // A value outside the enumerators must still yield a name.
        QCOMPARE(QByteArray(engineering_raster_verdict_name(static_cast<EngineeringRasterVerdict>(9))),
                 QByteArray("not_engineering"));
    }
};

} // namespace

// The class is in an unnamed namespace, so other files can get an instance only through this
// factory. The .moc include below is needed because Q_OBJECT is used in a .cpp file.
std::unique_ptr<QObject> makeEngineeringRasterTest() { return std::make_unique<EngineeringRasterTest>(); }

#include "tst_EngineeringRaster.moc"
