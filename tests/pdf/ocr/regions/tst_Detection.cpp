/*
 * Tests the search for text regions on a page image: cutting it into tiles, running a detector on
 * up to three variants of each tile, and merging the boxes into reading order. ScriptedDetector
 * replaces the model and answers by call number. Calls go tile by tile, so where no variant is
 * skipped, calls 0 to 2 belong to the first tile and 3 to 5 to the next, or to the first quarter
 * if that tile is split. Further tests pass literal boxes and small bitmaps straight to the
 * merging, cropping, whitening and coverage functions.
 */
#include "RegionTests.h"

#include "pdf/ocr/scan/OcrImageVariants.h"
#include "pdf/ocr/scan/TextRegionDetection_p.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>

using namespace plexa::scan_pdf;
using plexa::ocr::TextCrop;
using plexa::ocr::TextRegion;

// Qt Test keeps table cells as QVariant, which needs these types declared as metatypes before
// addColumn and QFETCH use them.
Q_DECLARE_METATYPE(std::vector<int>)
Q_DECLARE_METATYPE(std::vector<double>)
Q_DECLARE_METATYPE(std::vector<TextRegion>)

namespace {

// Answers each call from a script: boxes in crop pixels, a truncation flag,
// or an exception.
class ScriptedDetector : public plexa::ocr::ITextDetector
{
public:
    // Call numbers start at 0 and run on over tiles and variants. Left unset, this function means
    // no boxes from any call.
    std::function<std::vector<TextRegion>(int call, const TextCrop &)> boxes;
    std::function<bool(int call)> truncated = [](int) { return false; };
    std::function<bool(int call)> fails = [](int) { return false; };
    std::vector<QSize> crops;
    std::vector<bool> keeps;      // each keep_working_memory call's argument
    std::vector<bool> keptAtCall; // whether memory was kept at each detect call

    // The crop and the memory state are recorded before the script may throw, so a failing call
    // still takes a number. The truncation flag is set before the throw as well, which leaves it
    // true after a failed call for the caller to ignore.
    std::vector<TextRegion> detect(const TextCrop &image) override
    {
        const int call = static_cast<int>(crops.size());
        crops.push_back(QSize(image.width, image.height));
        keptAtCall.push_back(!keeps.empty() && keeps.back());
        m_truncated = truncated(call);
        if (fails(call))
            throw std::runtime_error("model run failed");
        return boxes ? boxes(call, image) : std::vector<TextRegion>{};
    }
    bool last_detection_truncated() const override { return m_truncated; }
    void keep_working_memory(bool keep) override { keeps.push_back(keep); }

private:
    bool m_truncated = false;
};

// A grey page ruled with black lines, 4 px every 100 px: ink in every tile,
// and no variant a copy of the original (stretch and local contrast both
// lift the paper), so each tile costs three detector calls.
plexa::pdf::PageBitmap ruledPage(int width, int height)
{
    plexa::pdf::PageBitmap page = RegionTests::page(width, height, 200);
    // The first line is at y = 50, so a page has to be taller than that to hold any ink.
    for (int y = 50; y < height; y += 100)
        RegionTests::fill(page, 0, y, width, y + 4);
    return page;
}

int countLines(const std::vector<std::string> &log, const std::string &line)
{
    return static_cast<int>(std::count(log.begin(), log.end(), line));
}

} // namespace

class DetectionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void tileStarts_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("tile");
        QTest::addColumn<int>("overlap");
        QTest::addColumn<std::vector<int>>("starts");
        // The stride is tile less overlap, 1408. A tile at 1408 ends at 2944, short of 4000; the
        // next would end at 4352, so the last one is pulled back to 4000 - 1536 = 2464 and
        // overlaps its neighbour by more than asked.
        QTest::newRow("A4 width") << 4000 << 1536 << 128 << std::vector<int>{0, 1408, 2464};
        QTest::newRow("shorter than a tile") << 1000 << 1536 << 128 << std::vector<int>{0};
        QTest::newRow("exactly a tile") << 1536 << 1536 << 128 << std::vector<int>{0};
        // A tile of 0 is raised to 128, and the last start is 300 - 128 = 172.
        QTest::newRow("tile 0 is 128") << 300 << 0 << 0 << std::vector<int>{0, 128, 172};
        // The overlap is held to half a tile, 768; a stride of 536 would otherwise add tiles.
        QTest::newRow("overlap capped at half") << 4000 << 1536 << 1000 << std::vector<int>{0, 768, 1536, 2304, 2464};
        QTest::newRow("negative overlap") << 4000 << 1536 << -5 << std::vector<int>{0, 1536, 2464};
        // 1408 + 1536 is exactly 2944, so no further tile is added that would repeat the last.
        QTest::newRow("last stride lands on the edge") << 2944 << 1536 << 128 << std::vector<int>{0, 1408};
    }
    void tileStarts()
    {
        QFETCH(int, length);
        QFETCH(int, tile);
        QFETCH(int, overlap);
        QFETCH(std::vector<int>, starts);
        QCOMPARE(tile_starts(length, tile, overlap), starts);
    }

    // The empty area list stands for the whole page. Each call moves its box 1 px to the right, so
    // the first two overlap by 189 / 191 = 0.99 and merge. They are equally large, so none
    // replaces the best-scored box from call 0.
    void smallPageIsOneTileOfThreeVariants()
    {
        const auto page = ruledPage(1000, 800);
        ScriptedDetector detector;
        detector.boxes = [](int call, const TextCrop &) {
            return std::vector<TextRegion>{{10.0 + call, 20, 200.0 + call, 40, 0.9 - 0.1 * call}};
        };
        std::vector<std::string> log;
        DetectionStats stats;
        const auto regions = detect_regions(page, detector, 1536, 128, log, {}, &stats);
        QCOMPARE(stats.tiles, 1u);
        QCOMPARE(stats.inference_passes, 3u);
        QCOMPARE(detector.crops, (std::vector<QSize>(3, QSize(1000, 800))));
        QVERIFY(log.empty());
        // The three near-identical boxes merge into the best-scored one.
        QCOMPARE(regions.size(), std::size_t(1));
        QCOMPARE(regions[0].x0, 10.0);
        QCOMPARE(regions[0].score, 0.9);
    }

    void boxesMoveIntoPagePixelsAndClamp()
    {
        const auto page = ruledPage(2000, 300);
        ScriptedDetector detector;
        // Tiles start at 0 and 464; the second tile's box reaches past the page.
        detector.boxes = [](int call, const TextCrop &) {
            // Call 3 is the first on the second tile. Its box moves by 464 to 1964 and 2064, and
            // the right side is cut to the page width of 2000. The 2 x 2 px box is dropped in
            // spite of its high score.
            if (call == 3)
                return std::vector<TextRegion>{{1500, 10, 1600, 30, 0.8}, {1, 1, 3, 3, 0.99}};
            return std::vector<TextRegion>{};
        };
        std::vector<std::string> log;
        const auto regions = detect_regions(page, detector, 1536, 128, log, {}, nullptr);
        QCOMPARE(regions.size(), std::size_t(1));
        QCOMPARE(regions[0].x0, 1964.0);
        QCOMPARE(regions[0].x1, 2000.0);
        QCOMPARE(regions[0].y0, 10.0);
    }

    // A line across the edge of two tiles (starts 0 and 464 on a 2000 px
    // page): whole in the first, cut at x = 464 in the second. The cut piece
    // goes; a cut piece nothing whole covers stays. A word box inside its
    // line's box goes too.
    void tileCutsAndWordsYieldToTheirLine()
    {
        const auto page = ruledPage(2000, 300);
        ScriptedDetector detector;
        detector.boxes = [](int call, const TextCrop &) {
            // The word covers 180 x 36 of the line's 800 x 40 px, an IoU of 0.2. That is under the
            // merge limit of 0.45, so merging by overlap alone would keep both.
            if (call == 0) // first tile, original variant
                return std::vector<TextRegion>{{100, 40, 900, 80, 0.9}, {700, 42, 880, 78, 0.95}};
            // On the page the cut box runs from 464 to 900. It scores higher than the whole line,
            // 0.97 against 0.9, and still has to give way to it.
            if (call == 3) // second tile: the line's end cut at its left edge, and a lone cut piece
                return std::vector<TextRegion>{{0, 38, 436, 82, 0.97}, {0, 200, 100, 230, 0.9}};
            return std::vector<TextRegion>{};
        };
        std::vector<std::string> log;
        const auto regions = detect_regions(page, detector, 1536, 128, log, {}, nullptr);
        QCOMPARE(regions.size(), std::size_t(2));
        QCOMPARE(regions[0].x0, 100.0);
        QCOMPARE(regions[0].x1, 900.0);
        QCOMPARE(regions[1].x0, 464.0);
        QCOMPARE(regions[1].y0, 200.0);
        // Only line-shaped boxes take in their pieces.
        QVERIFY(same_line_piece({0, 0, 400, 40, 1}, {300, 5, 390, 35, 1}));
        // The outer box is square, not a line. The IoU of 0.44 is just under the merge limit, so
        // both boxes stay.
        QVERIFY(!same_line_piece({0, 0, 100, 100, 1}, {0, 0, 44, 100, 1}));
        // This box takes up three quarters of the line, too much for a piece. Its IoU of 0.75
        // leaves it to the ordinary merge.
        QVERIFY(!same_line_piece({0, 0, 400, 40, 1}, {0, 0, 300, 40, 1}));
    }

    // An area 2 px wide is dropped before tiling, so it does not even count as a tile; a tile of
    // plain paper does count, as a blank one.
    void narrowAreaMakesNoCall()
    {
        const auto page = RegionTests::page(1000, 800);
        ScriptedDetector detector;
        std::vector<std::string> log;
        DetectionStats stats;
        const auto regions = detect_regions(page, detector, 1536, 128, log, {{100, 100, 102, 600, 1}}, &stats);
        QVERIFY(regions.empty());
        QCOMPARE(stats.tiles, 0u);
        QCOMPARE(stats.inference_passes, 0u);
        QVERIFY(detector.crops.empty());
    }

    // One tile: plain paper costs no call; a variant that is the original
    // again (the stretch of white paper with under 2% ink) costs none either.
    void plainPaperAndCopiedVariantsAreNotRun_data()
    {
        QTest::addColumn<QString>("drawn");
        QTest::addColumn<int>("calls");
        QTest::addColumn<int>("blank");
        QTest::addColumn<int>("copies");
        QTest::newRow("white paper") << "paper" << 0 << 1 << 0;
        QTest::newRow("copier grain, sigma 18") << "grain" << 0 << 1 << 0;
        // The stroke has 200 of 300000 pixels, under 0.1%, so one variant equals the original and
        // two calls remain. In the next row the band fills 30 of 300 rows, a tenth of the page,
        // and no variant is a copy.
        QTest::newRow("2 px stroke at 60 levels") << "stroke" << 2 << 0 << 1;
        QTest::newRow("grey paper, black band") << "band" << 3 << 0 << 0;
    }
    void plainPaperAndCopiedVariantsAreNotRun()
    {
        QFETCH(QString, drawn);
        QFETCH(int, calls);
        QFETCH(int, blank);
        QFETCH(int, copies);
        auto page = RegionTests::page(1000, 300);
        std::mt19937 rng(18);
        std::normal_distribution<double> grain(0, 18);
        for (int y = 0; y < page.height; ++y) {
            for (int x = 0; x < page.width; ++x) {
                int grey = 255;
                if (drawn == QLatin1String("grain"))
                    grey = std::clamp(int(std::lround(235 + grain(rng))), 0, 255);
                else if (drawn == QLatin1String("stroke") && x >= 500 && x < 502 && y >= 100 && y < 200)
                    grey = 195;
                else if (drawn == QLatin1String("band"))
                    grey = y >= 100 && y < 130 ? 0 : 200;
                std::uint8_t *p = page.pixels.data() + (std::size_t(y) * page.width + x) * 4;
                p[0] = p[1] = p[2] = std::uint8_t(grey);
            }
        }
        ScriptedDetector detector;
        std::vector<std::string> log;
        DetectionStats stats;
        detect_regions(page, detector, 1536, 128, log, {}, &stats);
        QCOMPARE(int(detector.crops.size()), calls);
        QCOMPARE(int(stats.inference_passes), calls);
        QCOMPARE(int(stats.blank_tiles), blank);
        QCOMPARE(int(stats.copied_variants), copies);
        QCOMPARE(stats.tiles, 1u);
    }

    // A truncated tile is split in four, and its quarters once more: 1 + 4 + 16 = 21 tiles of
    // three calls each. Truncation is logged only where splitting ends, hence 16 lines and not 21.
    void truncatedTilesSplitTwoLevels()
    {
        const auto page = ruledPage(2000, 2000);
        ScriptedDetector detector;
        detector.truncated = [](int) { return true; };
        std::vector<std::string> log;
        DetectionStats stats;
        detect_regions(page, detector, 2000, 128, log, {}, &stats);
        QCOMPARE(stats.tiles, 21u);
        QCOMPARE(stats.inference_passes, 63u);
        QCOMPARE(countLines(log, "dense OCR subtile reached detector candidate limit"), 16);
        QCOMPARE(log.size(), std::size_t(16));
        // The first quadrant reaches the margin past the middle: 1000 + min(2000 / 8, 64).
        QCOMPARE(detector.crops[3], QSize(1064, 1064));
    }

    // One truncated call of three marks the tile. At 383 px wide it is not split although it is
    // 1000 px high, and the limit is logged once for the tile, not per variant.
    void narrowTruncatedTileIsNotSplit()
    {
        const auto page = ruledPage(383, 1000);
        ScriptedDetector detector;
        detector.truncated = [](int call) { return call == 1; };
        std::vector<std::string> log;
        DetectionStats stats;
        detect_regions(page, detector, 1536, 128, log, {}, &stats);
        QCOMPARE(stats.tiles, 1u);
        QCOMPARE(stats.inference_passes, 3u);
        QCOMPARE(log, std::vector<std::string>{"dense OCR subtile reached detector candidate limit"});
    }

    // A page's walk keeps the detector's working memory from its first call
    // to its end and then hands it back, once, whatever the calls did.
    void walkKeepsDetectorMemory_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QString>("calls"); // "plain", "failing", "truncated"
        QTest::addColumn<int>("detections");
        QTest::newRow("one tile") << 1000 << 800 << "plain" << 3;
        // The width gives starts 0 and 944, the height 0, 1408 and 1972: 2 x 3 tiles with three
        // calls each.
        QTest::newRow("six tiles") << 2480 << 3508 << "plain" << 18;
        QTest::newRow("a call fails") << 600 << 400 << "failing" << 3;
        // The first three calls are truncated, and the four quarters add 4 x 3 calls, 15 in all.
        QTest::newRow("tile split in four") << 2000 << 2000 << "truncated" << 15;
        // A width of 0 selects the white page. Memory is still kept and handed back, although no
        // detection runs.
        QTest::newRow("plain paper") << 0 << 0 << "plain" << 0;
    }
    void walkKeepsDetectorMemory()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QString, calls);
        QFETCH(int, detections);
        const auto page = width > 0 ? ruledPage(width, height) : RegionTests::page(800, 600);
        ScriptedDetector detector;
        detector.fails = [&](int call) { return calls == QLatin1String("failing") && call == 1; };
        detector.truncated = [&](int call) { return calls == QLatin1String("truncated") && call < 3; };
        std::vector<std::string> log;
        DetectionStats stats;
        detect_regions(page, detector, calls == QLatin1String("truncated") ? 2000 : 1536, 128, log, {}, &stats);
        QCOMPARE(int(detector.crops.size()), detections);
        QCOMPARE(detector.keptAtCall, std::vector<bool>(std::size_t(detections), true));
        QCOMPARE(detector.keeps, (std::vector<bool>{true, false}));
    }

    // Call 1 both throws and reports truncation. Had that report counted, the tile would have been
    // split or a second line logged, and the exact checks on tiles and log catch either. The boxes
    // of calls 0 and 2 survive.
    void failingVariantCostsOnlyItsBoxes()
    {
        const auto page = ruledPage(600, 400);
        ScriptedDetector detector;
        detector.fails = [](int call) { return call == 1; };
        // A failing call's truncation must not count either.
        detector.truncated = [](int call) { return call == 1; };
        detector.boxes = [](int call, const TextCrop &) {
            return std::vector<TextRegion>{{10, 100.0 * call, 100, 100.0 * call + 20, 0.5}};
        };
        std::vector<std::string> log;
        DetectionStats stats;
        const auto regions = detect_regions(page, detector, 1536, 128, log, {}, &stats);
        QCOMPARE(log, std::vector<std::string>{"text detector failed on percentile-stretch: model run failed"});
        QCOMPARE(stats.inference_passes, 3u);
        QCOMPARE(stats.tiles, 1u);
        QCOMPARE(regions.size(), std::size_t(2));
        QCOMPARE(regions[0].y0, 0.0);
        QCOMPARE(regions[1].y0, 200.0);
    }

    // The limit is inclusive: a width of 45 gives an IoU of 4500 / 10000 = 0.45. A width of 110
    // overlaps by 10000 / 11000 = 0.91; the larger box then takes over if its score is at least
    // 0.9 of the kept one, which 0.95 is and 0.85 is not.
    void mergeAbsorbsAndReplaces_data()
    {
        QTest::addColumn<double>("laterX1");
        QTest::addColumn<double>("laterScore");
        QTest::addColumn<int>("kept");
        QTest::addColumn<double>("keptX1");
        QTest::addColumn<double>("keptScore");
        // The first box is (0, 0, 100, 100) with score 1.
        QTest::newRow("IoU 0.45 absorbed") << 45.0 << 0.5 << 1 << 100.0 << 1.0;
        QTest::newRow("IoU 0.449 kept apart") << 44.9 << 0.5 << 2 << 100.0 << 1.0;
        QTest::newRow("larger at 0.95 replaces") << 110.0 << 0.95 << 1 << 110.0 << 0.95;
        QTest::newRow("larger at 0.85 dropped") << 110.0 << 0.85 << 1 << 100.0 << 1.0;
    }
    void mergeAbsorbsAndReplaces()
    {
        QFETCH(double, laterX1);
        QFETCH(double, laterScore);
        QFETCH(int, kept);
        QFETCH(double, keptX1);
        QFETCH(double, keptScore);
        // The lower-scored box is passed first, so the result has to come from sorting by score
        // and not from the input order.
        const auto merged = merge_detected_candidates({{0, 0, laterX1, 100, laterScore}, {0, 0, 100, 100, 1.0}});
        QCOMPARE(int(merged.size()), kept);
        QCOMPARE(merged[0].x1, keptX1);
        QCOMPARE(merged[0].score, keptScore);
    }

    // Boxes with tops close together are ordered by x0, others by y0. In the chained row that
    // gives b before a, c before b and a before c, a circle no sort can satisfy. The expected 200,
    // 300, 100 keeps b before a and a before c and gives up c before b.
    void readingOrder_data()
    {
        QTest::addColumn<std::vector<TextRegion>>("boxes");
        QTest::addColumn<std::vector<double>>("x0s"); // x0 of the result, in order
        QTest::newRow("tops 3 apart: by x0") << std::vector<TextRegion>{{200, 0, 260, 20, 0.9}, {100, 3, 160, 23, 0.8}}
                                             << std::vector<double>{100, 200};
        QTest::newRow("tops 12 apart: by y0")
            << std::vector<TextRegion>{{100, 12, 160, 32, 0.9}, {200, 0, 260, 20, 0.8}} << std::vector<double>{200, 100};
        // a near b, b near c, a and c apart: no strict weak order, one fixed answer.
        QTest::newRow("chained tolerance")
            << std::vector<TextRegion>{{300, 0, 360, 10, 0.9}, {200, 4, 260, 14, 0.8}, {100, 8, 160, 18, 0.7}}
            << std::vector<double>{200, 300, 100};
    }
    void readingOrder()
    {
        QFETCH(std::vector<TextRegion>, boxes);
        QFETCH(std::vector<double>, x0s);
        std::vector<double> got;
        for (const TextRegion &r : merge_detected_candidates(boxes))
            got.push_back(r.x0);
        QCOMPARE(got, x0s);
    }

    // Compares merge_detected_candidates with a direct scan on 300 random sets of 60 crowded
    // boxes. The fixed seed makes a failing round repeat on the next run.
    void mergeMatchesThePlainScan()
    {
        // The merge as first described: every kept box checked in order.
        const auto plain = [](std::vector<TextRegion> candidates) {
            // Ties keep their input order. Which boxes survive depends on the order they are taken
            // in, so an unstable sort could give another set.
            std::stable_sort(candidates.begin(), candidates.end(),
                             [](const TextRegion &a, const TextRegion &b) { return a.score > b.score; });
            const auto area = [](const TextRegion &r) {
                return std::max(r.x1 - r.x0, 0.0) * std::max(r.y1 - r.y0, 0.0);
            };
            std::vector<TextRegion> kept;
            for (const TextRegion &c : candidates) {
                bool absorbed = false;
                // The first kept box that overlaps enough settles the candidate's fate, even if a
                // later one overlaps it more.
                for (TextRegion &k : kept) {
                    const double i = std::max(std::min(k.x1, c.x1) - std::max(k.x0, c.x0), 0.0)
                        * std::max(std::min(k.y1, c.y1) - std::max(k.y0, c.y0), 0.0);
                    const double u = area(k) + area(c) - i;
                    // Written as !(u > 0) so that a zero or NaN union is skipped and never divided
                    // by.
                    if (!(u > 0) || i / u < 0.45)
                        continue;
                    // The replacement takes the old box's place in the list, so later candidates
                    // still meet the kept boxes in the same order. Its score may be lower than the
                    // one it replaces.
                    if ((c.x1 - c.x0) * (c.y1 - c.y0) > (k.x1 - k.x0) * (k.y1 - k.y0) && c.score >= 0.9 * k.score)
                        k = c;
                    absorbed = true;
                    break;
                }
                if (!absorbed)
                    kept.push_back(c);
            }
            return kept;
        };
        std::mt19937 rng(4711);
        std::uniform_real_distribution<double> pos(-20, 400);
        std::uniform_real_distribution<double> size(2, 150);
        std::uniform_real_distribution<double> score(0.3, 1.0);
        for (int round = 0; round < 300; ++round) {
            std::vector<TextRegion> candidates;
            for (int k = 0; k < 60; ++k) {
                const double x = pos(rng);
                const double y = pos(rng) / 4;
                // Rounding scores to steps of 0.05 makes ties common, which puts the order of
                // equal scores to the test.
                candidates.push_back({x, y, x + size(rng), y + size(rng) / 5, std::round(score(rng) * 20) / 20});
            }
            // Drop the reading order: compare the kept sets as the plain scan leaves them.
            auto got = merge_detected_candidates(candidates);
            auto want = plain(candidates);
            const auto key = [](const TextRegion &r) { return std::tuple(r.x0, r.y0, r.x1, r.y1, r.score); };
            std::sort(got.begin(), got.end(), [&](auto &a, auto &b) { return key(a) < key(b); });
            std::sort(want.begin(), want.end(), [&](auto &a, auto &b) { return key(a) < key(b); });
            QCOMPARE(got.size(), want.size());
            for (std::size_t i = 0; i < got.size(); ++i)
                QVERIFY(key(got[i]) == key(want[i]));
        }
    }

    // The four numbers are corners, clamped to the page: x 7 to 20 becomes 7 to 10 and y -3 to 2
    // becomes 0 to 2. That leaves 3 x 2 pixels of three bytes, 18 in all, and byte 3 is the red of
    // column 8, the first dark one. Corners in the wrong order give an empty crop.
    void cropClampsAndDropsAlpha()
    {
        auto page = RegionTests::page(10, 5);
        RegionTests::fill(page, 8, 0, 10, 5, 40);
        const TextCrop crop = crop_page_bitmap(page, 10, 5, 7, -3, 20, 2);
        QCOMPARE(crop.width, 3);
        QCOMPARE(crop.height, 2);
        QCOMPARE(crop.pixels.size(), std::size_t(18));
        QCOMPARE(int(crop.pixels[0]), 255);
        QCOMPARE(int(crop.pixels[3]), 40);
        QCOMPARE(crop_page_bitmap(page, 10, 5, 6, 3, 4, 4).pixels.size(), std::size_t(0));
        // A bitmap holding fewer bytes than its size says gives nothing.
        page.pixels.resize(20);
        // 20 bytes are left where 10 x 5 x 4 = 200 are needed.
        QCOMPARE(crop_page_bitmap(page, 10, 5, 0, 0, 10, 5).width, 0);
    }

    // Variants made into images of an earlier crop (larger, smaller, with or
    // without the binary one) equal those made afresh.
    void variantsIntoEarlierStorage_data()
    {
        QTest::addColumn<QSize>("earlier");
        QTest::addColumn<bool>("earlierBinary");
        QTest::addColumn<bool>("binary");
        QTest::newRow("none") << QSize() << false << true;
        QTest::newRow("larger") << QSize(400, 300) << true << false;
        QTest::newRow("smaller, binary before") << QSize(30, 20) << true << true;
        QTest::newRow("smaller, binary now") << QSize(30, 20) << false << true;
    }
    void variantsIntoEarlierStorage()
    {
        QFETCH(QSize, earlier);
        QFETCH(bool, earlierBinary);
        QFETCH(bool, binary);
        std::mt19937 rng(5);
        // Of each 97 bytes, 60 are light, from 230 to 249, and the rest take any value. The
        // generator runs on between calls, so the earlier crop differs from the tested one and
        // leftovers of it would show.
        const auto noisyCrop = [&](int width, int height) {
            TextCrop crop;
            crop.width = width;
            crop.height = height;
            for (int i = 0; i < width * height * 3; ++i)
                crop.pixels.push_back(std::uint8_t(i % 97 < 60 ? 230 + rng() % 20 : rng() % 256));
            return crop;
        };
        std::vector<OcrImageVariant> variants;
        // A default QSize is invalid, so the first row starts with an empty vector.
        if (earlier.isValid())
            make_ocr_variants(noisyCrop(earlier.width(), earlier.height()), earlierBinary, variants);
        const TextCrop crop = noisyCrop(200, 150);
        const auto fresh = make_ocr_variants(crop, binary);
        TextCrop moved = crop;
        // The overload with three arguments writes into the images already in variants. Equal
        // sizes afterwards show that a binary variant from the earlier crop is removed when it is
        // not wanted now.
        make_ocr_variants(std::move(moved), binary, variants);
        QCOMPARE(variants.size(), fresh.size());
        for (std::size_t k = 0; k < fresh.size(); ++k) {
            QCOMPARE(variants[k].name, fresh[k].name);
            QCOMPARE(variants[k].image.width, 200);
            QVERIFY(variants[k].image.pixels == fresh[k].image.pixels);
        }
    }

    // Edges are rounded outwards: 2.5 to 4.1 whitens columns 2 to 4, and 3.2 to 4.0 whitens row 3
    // alone. The second region has no width and changes nothing. The third is clamped and fills
    // row 9 from side to side.
    void whitenCoversOuterPixels()
    {
        auto page = RegionTests::page(10, 10, 0);
        whiten_regions(page, {{2.5, 3.2, 4.1, 4.0, 1}, {8, 8, 8.0, 9, 1}, {-5, 9.5, 30, 40, 1}});
        auto grey = [&](int x, int y) { return int(page.pixels[(std::size_t(y) * 10 + std::size_t(x)) * 4]); };
        QCOMPARE(grey(2, 3), 255);
        QCOMPARE(grey(4, 3), 255);
        QCOMPARE(grey(5, 3), 0);
        QCOMPARE(grey(2, 4), 0);
        QCOMPARE(grey(8, 8), 0); // empty after rounding
        QCOMPARE(grey(0, 9), 255);
        QCOMPARE(grey(9, 9), 255);
    }

    void coverageOfUnion_data()
    {
        QTest::addColumn<std::vector<TextRegion>>("regions");
        QTest::addColumn<double>("coverage");
        QTest::newRow("none") << std::vector<TextRegion>{} << 0.0;
        QTest::newRow("one quarter") << std::vector<TextRegion>{{0, 0, 50, 50, 1}} << 0.25;
        // Two squares of 2500 px share 25 x 25 = 625, so 4375 of 10000 pixels are covered.
        QTest::newRow("overlap counted once")
            << std::vector<TextRegion>{{0, 0, 50, 50, 1}, {25, 25, 75, 75, 1}} << (2500.0 * 2 - 625) / 10000;
        QTest::newRow("clamped to the page") << std::vector<TextRegion>{{-50, -50, 500, 500, 1}} << 1.0;
        QTest::newRow("stacked in one column")
            << std::vector<TextRegion>{{0, 0, 10, 10, 1}, {0, 10, 10, 20, 1}, {0, 30, 10, 40, 1}} << 0.03;
    }
    void coverageOfUnion()
    {
        QFETCH(std::vector<TextRegion>, regions);
        QFETCH(double, coverage);
        QCOMPARE(region_coverage(regions, 100, 100), coverage);
    }

    // Boxes come in points with y upwards and leave in pixels with y downwards: 150 to 160 on the
    // 200 pt page becomes (200 - 160) * 2 = 80 to 100. Padding grows with the thickness, 1.35
    // times it along the text and 0.85 times it across, so 20 px gives 27 and 17. The covered and
    // the empty box give no region.
    void outlineRegionsPadAndDropCovered()
    {
        plexa::pdf::OutlineTextEvidence evidence;
        // Points on a 100 x 200 pt page rendered at 2 px per point.
        evidence.boxes.push_back({10, 150, 60, 160, 8, false});  // horizontal, 20 px thick
        evidence.boxes.push_back({20, 152, 30, 158, 2, false});  // inside the first
        evidence.boxes.push_back({80, 20, 84, 90, 6, true});     // vertical, 8 px thick
        evidence.boxes.push_back({50, 50, 50, 60, 1, false});    // empty
        const auto page = RegionTests::page(200, 400);
        const auto regions = outline_text_regions(evidence, page, 100, 200);
        QCOMPARE(regions.size(), std::size_t(2));
        // Horizontal: run pad 27 left and right, cross pad 17 above and below.
        QCOMPARE(regions[0].x0, 0.0); // 20 - 27, clamped
        QCOMPARE(regions[0].y0, 80 - 17.0);
        QCOMPARE(regions[0].x1, 120 + 27.0);
        // Vertical: cross pad max(6.8, 4) sideways, run pad max(10.8, 6) along.
        QCOMPARE(regions[1].x0, 160 - 0.85 * 8);
        QCOMPARE(regions[1].y1, 360 + 1.35 * 8);
        // A page width of 0 gives no scale from points to pixels, so the result is empty.
        QVERIFY(outline_text_regions(evidence, page, 0, 200).empty());
    }
};

// RegionTests.h declares only this function, so the runner needs no sight of the class.
std::unique_ptr<QObject> makeDetectionTest()
{
    return std::make_unique<DetectionTest>();
}

#include "tst_Detection.moc"
