/*
 * Checks the small decisions that support or reject recognised text: which ink colour a box holds,
 * whether it begins with a diameter sign, whether a text is believable for its box, and whether a
 * lone character may stand. The first two read pixels, so their cases paint a Raster and pass its
 * buffer with a box given by its left, top, right and bottom edges. The last two need only text
 * and numbers and run from data tables. Every case builds its own input, so the order of the tests
 * does not matter.
 */
#include "ScanTests.h"

#include "pdf/ocr/scan/OcrEvidenceTests.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace plexa::scan_pdf;
using plexa::ocr::TextRegion;

namespace {

// An RGBA canvas stored row by row, four bytes to a pixel. The public buffer goes straight to the
// functions under test, and some cases shorten a copy of it.
struct Raster
{
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels;

    Raster(int w, int h, unsigned char r = 255, unsigned char g = 255, unsigned char b = 255)
        : width(w), height(h), pixels(std::size_t(w) * std::size_t(h) * 4)
    {
        // The vector starts out as zeros; this fill sets the background and makes each pixel
        // opaque.
        fill(0, 0, w, h, r, g, b);
    }
    // Does not check bounds, so callers must keep x and y inside the canvas.
    void set(int x, int y, unsigned char r, unsigned char g, unsigned char b)
    {
        unsigned char *p = pixels.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = 255;
    }
    // x1 and y1 are exclusive: fill(5, 10, 10, 14) paints 5 × 4 = 20 pixels.
    void fill(int x0, int y0, int x1, int y1, unsigned char r, unsigned char g, unsigned char b)
    {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                set(x, y, r, g, b);
    }
};

// Joins the channels into one string, so a single QCOMPARE covers all three and prints them when
// it fails.
QString ink(const InkColor &c) { return QStringLiteral("%1,%2,%3").arg(c.red).arg(c.green).arg(c.blue); }

// A ring of radius r around (cx, cy), optionally crossed by the lower-left to upper-right slash.
void drawDiameter(Raster &raster, int cx, int cy, int r, bool slash)
{
    for (int y = cy - r - 2; y <= cy + r + 2; ++y)
        for (int x = cx - r - 2; x <= cx + r + 2; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            // Pixels within 1 of the radius form the ring, which is why the loops go 2 past r.
            if (std::fabs(d - r) <= 1.0)
                raster.set(x, y, 0, 0, 0);
            // y grows downwards, so the points where the two offsets cancel run from lower left to
            // upper right. With r = 10 the offset (8, -8) is 11.3 from the centre and still drawn,
            // which carries the slash across the ring.
            if (slash && std::abs((x - cx) + (y - cy)) <= 1 && d <= r + 1.5)
                raster.set(x, y, 0, 0, 0);
        }
}

class EvidenceTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void foreground()
    {
        // The box holds 60 × 30 = 1800 pixels.
        const TextRegion box{10, 10, 70, 40, 0};
        // Without dark pixels the answer falls back to black: white and the 200 grey give 0,0,0,
        // while a uniform 100 grey is taken as ink and returned as it is.
        QCOMPARE(ink(estimate_text_foreground(Raster(100, 50).pixels, 100, 50, box)), QStringLiteral("0,0,0"));
        QCOMPARE(ink(estimate_text_foreground(Raster(100, 50, 100, 100, 100).pixels, 100, 50, box)),
                 QStringLiteral("100,100,100"));
        QCOMPARE(ink(estimate_text_foreground(Raster(100, 50, 200, 200, 200).pixels, 100, 50, box)),
                 QStringLiteral("0,0,0"));

        Raster black(100, 50);
        black.fill(20, 20, 60, 26, 0, 0, 0);
        QCOMPARE(ink(estimate_text_foreground(black.pixels, 100, 50, box)), QStringLiteral("0,0,0"));
        Raster red(100, 50);
        // The stroke covers 240 of the 1800 pixels, yet its exact colour comes back, so the white
        // paper must not be mixed into the estimate.
        red.fill(20, 20, 60, 26, 200, 10, 20);
        QCOMPARE(ink(estimate_text_foreground(red.pixels, 100, 50, box)), QStringLiteral("200,10,20"));

        // Unusable rasters.
        std::vector<unsigned char> shortBuffer = black.pixels;
        shortBuffer.pop_back();
        QCOMPARE(ink(estimate_text_foreground(shortBuffer, 100, 50, box)), QStringLiteral("0,0,0"));
        QCOMPARE(ink(estimate_text_foreground(black.pixels, 0, 50, box)), QStringLiteral("0,0,0"));
        // (2^31 - 1) squared leaves 1 in 32 bits, so a size check done in int could accept this
        // buffer.
        QCOMPARE(ink(estimate_text_foreground(black.pixels, 0x7FFFFFFF, 0x7FFFFFFF, box)), QStringLiteral("0,0,0"));
    }

    void foregroundBoxRightOfRaster()
    {
        // Only the last column is sampled: paint it blue, leave the rest black.
        Raster raster(40, 20, 0, 0, 0);
        raster.fill(39, 0, 40, 20, 10, 20, 230);
        QCOMPARE(ink(estimate_text_foreground(raster.pixels, 40, 20, TextRegion{100, 2, 160, 12, 0})),
                 QStringLiteral("10,20,230"));
        // NaN edges do not reach outside the raster.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // The result is not compared; the call only has to return without reading outside the
        // buffer.
        estimate_text_foreground(raster.pixels, 40, 20, TextRegion{nan, nan, nan, nan, 0});
    }

    void foregroundSamplesLargeBoxes()
    {
        // 2000 × 1000 box: step sqrt(2e6 / 4096) = 22; the dark median survives sampling.
        Raster raster(2000, 1000);
        // Two rows in four are dark. As 22 % 4 is 2, rows sampled 22 apart alternate between ink
        // and paper, whichever comes first.
        for (int y = 0; y < 1000; y += 4)
            raster.fill(0, y, 2000, y + 2, 30, 40, 50);
        QCOMPARE(ink(estimate_text_foreground(raster.pixels, 2000, 1000, TextRegion{0, 0, 2000, 1000, 0})),
                 QStringLiteral("30,40,50"));
    }

    // The same box is used throughout, so only the ink differs from case to case. The sign needs
    // both ring and slash: the ring alone, as in a letter O or a zero, is refused.
    void diameter()
    {
        Raster withSlash(80, 40);
        drawDiameter(withSlash, 15, 20, 10, true);
        withSlash.fill(35, 10, 38, 31, 0, 0, 0); // a digit after the sign, outside the window
        QVERIFY(region_starts_with_diameter_symbol(withSlash.pixels, 80, 40, TextRegion{3, 8, 78, 32, 0}));

        Raster ring(80, 40);
        drawDiameter(ring, 15, 20, 10, false);
        QVERIFY(!region_starts_with_diameter_symbol(ring.pixels, 80, 40, TextRegion{3, 8, 78, 32, 0}));

        Raster bar(80, 40);
        // 26 pixels of ink, more than the minimum, but only one row high.
        bar.fill(4, 20, 30, 21, 0, 0, 0);
        QVERIFY(!region_starts_with_diameter_symbol(bar.pixels, 80, 40, TextRegion{3, 8, 78, 32, 0}));

        Raster one(80, 40);
        // As tall as the sign but far too narrow: 4 / 22 is 0.18.
        one.fill(10, 9, 14, 31, 0, 0, 0); // 4 × 22: ratio 0.18
        QVERIFY(!region_starts_with_diameter_symbol(one.pixels, 80, 40, TextRegion{3, 8, 78, 32, 0}));

        Raster few(80, 40);
        few.fill(5, 10, 10, 14, 0, 0, 0); // 20 px: enough ink
        few.set(9, 13, 255, 255, 255);    // 19 px: not enough
        QVERIFY(!region_starts_with_diameter_symbol(few.pixels, 80, 40, TextRegion{3, 8, 78, 32, 0}));

        // The pixels are those of the accepted case, but 80 × 41 needs 13 120 bytes and the buffer
        // has 12 800.
        QVERIFY(!region_starts_with_diameter_symbol(withSlash.pixels, 80, 41, TextRegion{3, 8, 78, 32, 0}));
    }

    void credibility_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        // Five vote counts in the order of the function's arguments. One vote at position 0, 2 or
        // 4 makes the text credible; votes at 1 and 3 change nothing.
        QTest::addColumn<QList<int>>("support");
        QTest::addColumn<bool>("credible");
        QTest::newRow("lone I thin") << QByteArray("I") << 40.0 << 10.0 << QList<int>{0, 0, 0, 0, 0} << false;
        QTest::newRow("independent vote") << QByteArray("I") << 40.0 << 10.0 << QList<int>{0, 0, 1, 0, 0} << true;
        QTest::newRow("general vote") << QByteArray("I") << 40.0 << 10.0 << QList<int>{1, 0, 0, 0, 0} << true;
        QTest::newRow("contextual vote") << QByteArray("I") << 40.0 << 10.0 << QList<int>{0, 0, 0, 0, 1} << true;
        QTest::newRow("english and advisory ignored") << QByteArray("I") << 40.0 << 10.0 << QList<int>{0, 3, 0, 3, 0}
                                                      << false;
        QTest::newRow("three letters") << QByteArray("ABC") << 40.0 << 10.0 << QList<int>{0, 0, 0, 0, 0} << true;
        // 25 / 10 is exactly 2.5 and already too elongated, and a tall box counts like a wide one.
        // The next row, at 2.49, passes.
        QTest::newRow("tall box") << QByteArray("1") << 10.0 << 25.0 << QList<int>{0, 0, 0, 0, 0} << false;
        QTest::newRow("just under 2.5") << QByteArray("1") << 24.9 << 10.0 << QList<int>{0, 0, 0, 0, 0} << true;
        QTest::newRow("dashes square") << QByteArray("--") << 10.0 << 10.0 << QList<int>{0, 0, 0, 0, 0} << true;
        QTest::newRow("empty thin") << QByteArray() << 40.0 << 10.0 << QList<int>{0, 0, 0, 0, 0} << false;
        QTest::newRow("non-ascii") << QByteArray("中") << 40.0 << 10.0 << QList<int>{0, 0, 0, 0, 0} << true;
    }
    void credibility()
    {
        QFETCH(QByteArray, text);
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(QList<int>, support);
        QFETCH(bool, credible);
        const TextRegion box{5, 5, 5 + width, 5 + height, 0};
        QCOMPARE(is_credible_ocr_text_evidence(text.toStdString(), box, support[0], support[1], support[2], support[3],
                                               support[4]),
                 credible);
    }

    // The confidence limit applies to a text of exactly one character, which must also be an ASCII
    // letter or digit. Longer text, empty text and structured text pass whatever the confidence.
    void loneCharacters_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("structured");
        QTest::addColumn<double>("confidence");
        QTest::addColumn<bool>("safe");
        QTest::newRow("A sure") << QByteArray("A") << false << 0.97 << true;
        // The limit is inclusive: 0.97 passes and 0.969 does not.
        QTest::newRow("A unsure") << QByteArray("A") << false << 0.969 << false;
        QTest::newRow("7 sure") << QByteArray("7") << false << 0.99 << true;
        QTest::newRow("dash") << QByteArray("-") << false << 0.99 << false;
        QTest::newRow("chinese") << QByteArray("中") << false << 0.99 << false;
        // Two bytes but one character in UTF-8, so counting bytes would wrongly treat it as longer
        // text.
        QTest::newRow("latin-1 letter") << QByteArray("\xC3\xA9") << false << 0.99 << false;
        QTest::newRow("two") << QByteArray("AB") << false << 0.1 << true;
        QTest::newRow("empty") << QByteArray() << false << 0.0 << true;
        QTest::newRow("structured") << QByteArray("-") << true << 0.0 << true;
        // Every ordered comparison with NaN is false, so the check has to ask whether the
        // confidence reaches the limit, not whether it falls below.
        QTest::newRow("nan") << QByteArray("A") << false << std::numeric_limits<double>::quiet_NaN() << false;
        // The literal is split because a hex escape takes every hex digit that follows, and A is
        // one.
        QTest::newRow("bad byte then A") << QByteArray("\xC3" "A") << false << 0.99 << true;
    }
    void loneCharacters()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, structured);
        QFETCH(double, confidence);
        QFETCH(bool, safe);
        QCOMPARE(is_safe_isolated_text_character(text.toStdString(), structured, confidence), safe);
    }
};

} // namespace

std::unique_ptr<QObject> makeEvidenceTest() { return std::make_unique<EvidenceTest>(); }

#include "tst_EvidenceTests.moc"
