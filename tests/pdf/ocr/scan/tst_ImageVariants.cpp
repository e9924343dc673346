/*
 * Checks the images derived from a text crop and the analysis that steers them. Small crops are
 * compared with values worked out by hand, the windowed variants with a slower reference, and the
 * other ways of making variants with the plain make_ocr_variants. A variant's place in the result
 * equals its kind: 0 original, 1 percentile stretch, 2 local contrast, 3 adaptive binary, and the
 * tests index by these numbers. Crops hold three bytes per pixel without alpha, and noise comes
 * from fixed seeds, so every run sees the same pixels.
 */
#include "ScanTests.h"

#include "pdf/ocr/scan/OcrImageVariants.h"
#include "pdf/ocr/scan/OcrImageVariants_p.h"

#include <QTest>

#include <algorithm>
#include <cmath>

using namespace plexa::scan_pdf;
using plexa::ocr::TextCrop;

namespace {

// With equal channels the luma is the grey value itself, because the weights 299, 587 and 114 add
// up to 1000.
TextCrop greyCrop(int width, int height, std::uint8_t grey)
{
    return TextCrop{std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * 3, grey), width, height};
}

// x1 and y1 are exclusive, and nothing is clipped to the crop.
void fill(TextCrop &crop, int x0, int y0, int x1, int y1, std::uint8_t grey)
{
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int c = 0; c < 3; ++c)
                crop.pixels[(std::size_t(y) * std::size_t(crop.width) + std::size_t(x)) * 3 + std::size_t(c)] = grey;
}

// Reads the first channel only, which is enough where all three are equal.
std::uint8_t at(const TextCrop &crop, int x, int y)
{
    return crop.pixels[(std::size_t(y) * std::size_t(crop.width) + std::size_t(x)) * 3];
}

// Columns right of a black-to-white edge at `edge` whose local contrast differs from far white.
int reachRightOfEdge(const TextCrop &image, int edge, int y)
{
    // The last column stands for untouched white, so the crop must be wide enough that the window
    // there does not touch the edge.
    const std::uint8_t far = at(image, image.width - 1, y);
    int reach = 0;
    while (edge + reach < image.width && at(image, edge + reach, y) != far)
        ++reach;
    return reach;
}

// The windows as summed-area tables of doubles, pixel by pixel: what the
// running sums of the variants must reproduce exactly.
std::vector<std::uint8_t> referenceWindows(const TextCrop &crop, bool binary, const ImageAnalysis &a)
{
    // The tables have one extra row and column of zeros, so a window starting at 0 needs no
    // special case.
    const std::size_t w = std::size_t(crop.width), h = std::size_t(crop.height), stride = w + 1;
    std::vector<double> sums(stride * (h + 1)), squares(stride * (h + 1));
    std::vector<int> grey(w * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const std::uint8_t *p = crop.pixels.data() + (y * w + x) * 3;
            // Integer division drops the fraction: pure red gives 76245 / 1000 = 76.
            const int g = int((299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u);
            grey[y * w + x] = g;
            // Adds the table above and the table to the left, then takes off the corner both
            // contain. The sums are whole numbers far below 2^53, so doubles hold them exactly.
            sums[(y + 1) * stride + x + 1] = g + sums[y * stride + x + 1] + sums[(y + 1) * stride + x] - sums[y * stride + x];
            squares[(y + 1) * stride + x + 1] = double(g) * g + squares[y * stride + x + 1]
                                                + squares[(y + 1) * stride + x] - squares[y * stride + x];
        }
    const std::size_t r = binary ? detail::adaptive_binary_radius(w, h) : detail::local_contrast_radius(w, h);
    // The sum over columns x0 to x1 - 1 and rows y0 to y1 - 1, taken from four corners of the
    // table.
    const auto box = [&](const std::vector<double> &t, std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1) {
        return t[y1 * stride + x1] - t[y0 * stride + x1] - t[y1 * stride + x0] + t[y0 * stride + x0];
    };
    std::vector<std::uint8_t> out(w * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            // The indices are unsigned, so x - r is computed only when it cannot go below zero. At
            // the border the window shrinks: for x = 2 and r = 6 it covers columns 0 to 8.
            const std::size_t x0 = x > r ? x - r : 0, x1 = std::min(x + r + 1, w);
            const std::size_t y0 = y > r ? y - r : 0, y1 = std::min(y + r + 1, h);
            // Counts the pixels really inside the window, so means at the border are not pulled
            // towards 0.
            const double n = double((x1 - x0) * (y1 - y0));
            const double m = box(sums, x0, y0, x1, y1) / n;
            const int g = grey[y * w + x];
            if (!binary) {
                // A pixel equal to its local mean becomes 235, a light paper tone. One that is 100
                // darker becomes 100 with the gain of 1.35, or 35 with the gain of 2 used for low
                // contrast.
                out[y * w + x] = std::uint8_t(std::clamp(std::round((g - m) * (a.low_contrast ? 2.0 : 1.35) + 235), 0.0, 255.0));
                continue;
            }
            // Rounding can make the variance of a flat window slightly negative, and the square
            // root of that would be NaN.
            const double s = std::sqrt(std::max(box(squares, x0, y0, x1, y1) / n - m * m, 0.0));
            // The threshold drops where there is little variation. With s = 0 it is 0.8 m, so a
            // flat grey of 128 is compared with 102.4 and counts as light; at s = 128 it equals
            // the mean.
            const bool light = g >= m * (1 + 0.2 * (s / 128 - 1));
            // On a dark background the comparison is inverted, so light text comes out as 0, just
            // like dark text on light paper.
            out[y * w + x] = light != a.dark_background ? 255 : 0;
        }
    return out;
}

class ImageVariantsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A crop with no width or a short buffer gives an empty list. Its analysis keeps neutral
    // values, with the full range of 255 and a light background, instead of failing.
    void unusable()
    {
        QVERIFY(make_ocr_variants(greyCrop(0, 10, 0), true).empty());
        TextCrop shortCrop = greyCrop(10, 10, 128);
        shortCrop.pixels.pop_back();
        QVERIFY(make_ocr_variants(shortCrop, true).empty());
        const ImageAnalysis a = analyze_image(shortCrop);
        QCOMPARE(a.low, 0);
        QCOMPARE(a.median, 0);
        QCOMPARE(a.high, 255);
        QCOMPARE(a.contrast_range, 255.0);
        QVERIFY(a.light_background);
        QVERIFY(!a.low_contrast);
        QVERIFY(!a.dark_background);
    }

    void uniformGrey()
    {
        const TextCrop crop = greyCrop(50, 30, 128);
        const ImageAnalysis a = analyze_image(crop);
        QCOMPARE(a.low, 128);
        QCOMPARE(a.median, 128);
        QCOMPARE(a.high, 128);
        QVERIFY(a.low_contrast);
        const std::vector<OcrImageVariant> variants = make_ocr_variants(crop, true);
        QCOMPARE(variants.size(), std::size_t(4));
        const char *names[] = {"original", "percentile-stretch", "local-contrast", "adaptive-binary"};
        // The stretch has no range to work with and leaves 128. Every pixel equals its local mean,
        // which gives 235, and lies above the binary threshold, which gives 255.
        const std::uint8_t values[] = {128, 128, 235, 255};
        for (std::size_t k = 0; k < 4; ++k) {
            QCOMPARE(variants[k].kind, std::uint8_t(k));
            QCOMPARE(variants[k].name, std::string(names[k]));
            QCOMPARE(variants[k].image.width, 50);
            QCOMPARE(variants[k].image.height, 30);
            const std::vector<std::uint8_t> expected(50 * 30 * 3, values[k]);
            QVERIFY2(variants[k].image.pixels == expected, names[k]);
        }
        // The flag governs only the adaptive binary image; the other three are always made for a
        // usable crop.
        QCOMPARE(make_ocr_variants(crop, false).size(), std::size_t(3));
    }

    // Grainy paper with less than 2% ink: both ends of the stretch are
    // paper, so the paper stays as it is rather than becoming a page of noise.
    // With a line of ink in it the range holds ink and is stretched.
    void grainyPaperIsNotStretched()
    {
        TextCrop crop = greyCrop(100, 100, 250);
        // Every seventh pixel, about 14 % of them, gets a value from 226 to 255; the rest stay at
        // 250. Pixel (1, 0) has index 1 and is therefore plain paper in both checks.
        for (int i = 0; i < 100 * 100; i += 7)
            fill(crop, i % 100, i / 100, i % 100 + 1, i / 100 + 1, std::uint8_t(226 + (i * 13) % 30));
        std::vector<OcrImageVariant> variants = make_ocr_variants(crop, false);
        QCOMPARE(at(variants[1].image, 1, 0), std::uint8_t(250));
        // 80 × 10 is 800 of 10 000 pixels, or 8 %, so the low end of the range now falls in the
        // ink.
        fill(crop, 10, 40, 90, 50, 20);
        variants = make_ocr_variants(crop, false);
        QCOMPARE(at(variants[1].image, 50, 45), std::uint8_t(0));
        QVERIFY(at(variants[1].image, 1, 0) > 250);
    }

    void whiteTextOnBlack()
    {
        TextCrop crop = greyCrop(100, 40, 0);
        fill(crop, 20, 15, 80, 25, 255);
        const ImageAnalysis a = analyze_image(crop);
        QVERIFY(a.dark_background);
        const std::vector<OcrImageVariant> variants = make_ocr_variants(crop, true);
        // The percentile stretch and the adaptive binary image are the two checked for inverted
        // text.
        for (std::size_t k : {std::size_t(1), std::size_t(3)}) {
            // Row 10 is close enough to the text at row 15: with a radius of 8 its window spans
            // rows 2 to 18, four of them white. The mean is 60, and black falls below the
            // threshold.
            QCOMPARE(at(variants[k].image, 50, 10), std::uint8_t(255)); // background by the text comes out light
            QCOMPARE(at(variants[k].image, 50, 20), std::uint8_t(0));  // text comes out dark
        }
    }

    void colourAndGradient()
    {
        TextCrop crop = greyCrop(4, 1, 0);
        // Pixels: red, black, white, grey; red spreads its channels by 255.
        crop.pixels = {255, 0, 0, 0, 0, 0, 255, 255, 255, 100, 100, 100};
        const ImageAnalysis a = analyze_image(crop);
        // One pixel of four is coloured; black, white and grey have equal channels.
        QCOMPARE(a.colour_ratio, 0.25);
        // Lumas 76, 0, 255, 100: differences 76, 255, 155 over three pairs.
        QCOMPARE(a.mean_gradient, (76.0 + 255.0 + 155.0) / 3.0);
    }

    // For an even count the lower of the two middle values is the median.
    void twoPixelMedian()
    {
        TextCrop crop = greyCrop(2, 1, 200);
        fill(crop, 1, 0, 2, 1, 40);
        QCOMPARE(analyze_image(crop).median, 40);
    }

    // Expected radii of both windows. Crops 40 and 107 pixels high give the same pair, and the two
    // radii grow differently on the large crop.
    void radii_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("contrast");
        QTest::addColumn<int>("binary");
        QTest::newRow("100x40") << 100 << 40 << 6 << 8;
        QTest::newRow("2000x1800") << 2000 << 1800 << 40 << 32;
        QTest::newRow("108 and 160") << 400 << 160 << 8 << 8;
        QTest::newRow("just below 108") << 400 << 107 << 6 << 8;
    }
    void radii()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, contrast);
        QFETCH(int, binary);
        // The casts give both sides the type int, as QCOMPARE expects matching types.
        QCOMPARE(int(detail::local_contrast_radius(std::size_t(width), std::size_t(height))), contrast);
        QCOMPARE(int(detail::adaptive_binary_radius(std::size_t(width), std::size_t(height))), binary);
    }

    void windowsMatchSummedAreaTables_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("paper");
        QTest::addColumn<int>("ink");
        QTest::newRow("dark text on light") << 230 << 170 << 220 << 30;
        QTest::newRow("light text on dark") << 181 << 97 << 40 << 230;
        QTest::newRow("faint") << 120 << 300 << 150 << 135;
    }
    void windowsMatchSummedAreaTables()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, paper);
        QFETCH(int, ink);
        TextCrop crop = greyCrop(width, height, std::uint8_t(paper));
        std::uint32_t seed = 12345;
        // Each byte gets its own offset from -10 to 10, so the channels differ and the luma
        // weights matter. The offset uses the upper bits of the seed, since the low bits of such a
        // generator repeat quickly.
        for (std::uint8_t &b : crop.pixels) {
            seed = seed * 1103515245u + 12345u;
            b = std::uint8_t(std::clamp(int(b) + int((seed >> 16) % 21) - 10, 0, 255));
        }
        for (int y = 10; y + 8 < height; y += 17)
            for (int x = 8; x + 5 < width; x += 9)
                fill(crop, x, y, x + 2 + (x / 9) % 4, y + 8, std::uint8_t(ink));
        const ImageAnalysis a = analyze_image(crop);
        const std::vector<OcrImageVariant> variants = make_ocr_variants(crop, true);
        for (const bool binary : {false, true}) {
            const std::vector<std::uint8_t> expected = referenceWindows(crop, binary, a);
            const TextCrop &got = variants[binary ? 3 : 2].image;
            int differing = 0;
            // The variant repeats its grey in three channels, so only the first is compared.
            // Counting the mismatches shows how far off a failing run is.
            for (std::size_t i = 0; i < expected.size(); ++i)
                differing += got.pixels[i * 3] != expected[i] ? 1 : 0;
            QCOMPARE(differing, 0);
        }
    }

    // The local-contrast window reaches exactly its radius past a black-to-white edge.
    // Given the crop's luma plane, the variants are byte for byte the ones
    // made from the crop alone, whatever the analysis decides (stretch or
    // not, dark paper, low contrast) and whatever storage they reuse.
    void variantsOfLumaPlane_data()
    {
        QTest::addColumn<int>("paper");
        QTest::addColumn<int>("ink");
        QTest::addColumn<int>("grain");
        QTest::addColumn<bool>("colour");
        QTest::newRow("print on white") << 250 << 20 << 6 << false;
        QTest::newRow("white on black") << 15 << 230 << 6 << false;
        QTest::newRow("faint pencil") << 200 << 170 << 2 << false;
        QTest::newRow("grainy copier") << 220 << 40 << 60 << false;
        QTest::newRow("red stamp on cream") << 235 << 60 << 10 << true;
    }
    void variantsOfLumaPlane()
    {
        QFETCH(int, paper);
        QFETCH(int, ink);
        QFETCH(int, grain);
        QFETCH(bool, colour);
        TextCrop crop = greyCrop(331, 207, std::uint8_t(paper));
        std::uint32_t noise = 7;
        for (std::size_t i = 0; i < crop.pixels.size(); i += 3) {
            noise = noise * 1103515245u + 12345u;
            const std::size_t x = (i / 3) % 331, y = (i / 3) / 331;
            // Strokes form blocks 9 wide and 13 high that shift from row to row, and the last 15
            // of every 40 rows stay plain paper.
            const bool stroke = (x / 9 + y / 13) % 5 == 0 && y % 40 < 25;
            // The noise is scaled to the grain: a grain of 60 gives offsets from -30 to 29.
            const int v = std::clamp((stroke ? ink : paper) + int((noise >> 16) % 256) * grain / 256 - grain / 2, 0, 255);
            crop.pixels[i] = std::uint8_t(v);
            // In colour, paper of 235 becomes 235, 235, 211 and a stroke of 60 becomes 60, 20, 54,
            // so a plane copied from one channel would not match the luma.
            crop.pixels[i + 1] = std::uint8_t(colour && stroke ? v / 3 : v);
            crop.pixels[i + 2] = std::uint8_t(colour ? v * 9 / 10 : v);
        }
        const std::vector<OcrImageVariant> expected = make_ocr_variants(crop, false);

        std::vector<std::uint8_t> grey;
        detail::luma_plane(crop, grey);
        QCOMPARE(grey.size(), std::size_t(331 * 207));
        // Spot checks every 97th pixel; 97 does not divide the width of 331, so the samples move
        // across the columns.
        for (std::size_t i = 0; i < grey.size(); i += 97) {
            const std::uint8_t *p = crop.pixels.data() + i * 3;
            QCOMPARE(int(grey[i]), int((299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u));
        }
        // The old contents have four images of another shape, so the call must drop the fourth and
        // resize the others without leaving old pixels behind.
        std::vector<OcrImageVariant> variants = make_ocr_variants(greyCrop(40, 700, 128), true); // storage to reuse
        // The call takes its crop by move, so a copy is given up and crop stays usable below.
        TextCrop moved = crop;
        detail::make_ocr_variants_of_luma(std::move(moved), grey, variants);
        QCOMPARE(variants.size(), expected.size());
        for (std::size_t k = 0; k < variants.size(); ++k) {
            QCOMPARE(variants[k].kind, expected[k].kind);
            QCOMPARE(variants[k].name, expected[k].name);
            QCOMPARE(variants[k].image.width, expected[k].image.width);
            QCOMPARE(variants[k].image.height, expected[k].image.height);
            QVERIFY2(variants[k].image.pixels == expected[k].image.pixels, variants[k].name.c_str());
        }
        // A plane that is not the crop's size makes nothing.
        grey.pop_back();
        // variants still holds three images here, so a refused plane has to clear them.
        detail::make_ocr_variants_of_luma(TextCrop(crop), grey, variants);
        QVERIFY(variants.empty());
    }

    // The first kinds alone are the same images as the first of all kinds.
    void firstVariants_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("original") << 1;
        QTest::newRow("and stretch") << 2;
        QTest::newRow("and local contrast") << 3;
        QTest::newRow("all four") << 4;
    }
    void firstVariants()
    {
        QFETCH(int, count);
        TextCrop crop = greyCrop(173, 61, 226);
        fill(crop, 10, 12, 150, 20, 30);
        fill(crop, 40, 30, 44, 58, 90);
        const std::vector<OcrImageVariant> all = make_ocr_variants(crop, true);
        QCOMPARE(all.size(), std::size_t(4));
        // A copy is passed because the function consumes its crop; the comparison with all four
        // kinds covers names, sizes and pixels.
        const std::vector<OcrImageVariant> first = detail::make_first_ocr_variants(TextCrop(crop), std::size_t(count));
        QCOMPARE(first.size(), std::size_t(count));
        for (std::size_t k = 0; k < first.size(); ++k) {
            QCOMPARE(first[k].kind, all[k].kind);
            QCOMPARE(first[k].name, all[k].name);
            QVERIFY(first[k].image.width == all[k].image.width && first[k].image.height == all[k].image.height);
            QVERIFY2(first[k].image.pixels == all[k].image.pixels, first[k].name.c_str());
        }
        // An unusable crop gives no images, whatever count is asked for.
        QVERIFY(detail::make_first_ocr_variants(greyCrop(0, 10, 0), std::size_t(count)).empty());
    }

    void contrastWindowReach()
    {
        // The two sizes have contrast radii of 6 and 40, as listed in radii_data.
        for (const QSize size : {QSize(100, 40), QSize(2000, 1800)}) {
            TextCrop crop = greyCrop(size.width(), size.height(), 255);
            fill(crop, 0, 0, size.width() / 2, size.height(), 0);
            const std::vector<OcrImageVariant> variants = make_ocr_variants(crop, false);
            // With radius 6 and the edge at 50, columns 50 to 55 still see black, while the window
            // of column 56 starts at 50. At radius 40 one black column in 81 still lifts the
            // result from 235 to 239, so the last affected column can be told from far white.
            QCOMPARE(reachRightOfEdge(variants[2].image, size.width() / 2, size.height() / 2),
                     int(detail::local_contrast_radius(std::size_t(size.width()), std::size_t(size.height()))));
        }
    }
};

} // namespace

std::unique_ptr<QObject> makeImageVariantsTest() { return std::make_unique<ImageVariantsTest>(); }

#include "tst_ImageVariants.moc"
