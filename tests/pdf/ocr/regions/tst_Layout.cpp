/*
 * Checks how line and word readings of a page become layout regions, and how a region is cut where
 * a vertical rule crosses it. A scripted engine stands in for real OCR: it numbers the calls it
 * gets, and a lambda in the test returns the boxes for each number. The layout builder thus runs
 * on known input, and the tests look at the regions, their ranked readings, their words and the
 * log. Pages come from RegionTests, with rules painted in where a cut is wanted.
 */
#include "RegionTests.h"

#include "pdf/ocr/scan/StructuredLayout.h"

#include <QTest>

#include <functional>
#include <stdexcept>

using namespace plexa::scan_pdf;
using plexa::ocr::TextRegion;

// These let the rule positions and piece edges serve as table columns; Qt Test stores the cells in
// QVariant.
Q_DECLARE_METATYPE(std::vector<double>)
Q_DECLARE_METATYPE(std::vector<int>)

namespace {

using Items = std::vector<StructuredOcrWord>;

// Answers the line and word passes of each variant from a script:
// call 0 lines and 1 words of the first variant, 2 and 3 of the second.
class ScriptedStructuredEngine : public IStructuredOcrEngine
{
public:
    std::function<Items(int call)> answer;
    std::vector<plexa::ocr::OcrOptions> options;

    Items recognize_structured(const plexa::ocr::TextCrop &, const plexa::ocr::OcrOptions &opts) override
    {
        // The number of options recorded so far is the call number, so options[n] belongs to call
        // n. Recording comes before answering: a script that throws still uses up its number, and
        // the next call gets the following one.
        const int call = static_cast<int>(options.size());
        options.push_back(opts);
        return answer(call);
    }
};

// Takes the confidence last so that it can be left out, but the struct holds it right after the
// text.
StructuredOcrWord w(std::string text, double x0, double y0, double x1, double y1, double confidence = 0.8)
{
    return {std::move(text), confidence, x0, y0, x1, y1};
}

// The engine lives just for this call, so a test that needs the recorded options has to build its
// own. The log is handed back on request, for tests that expect a failure.
std::vector<StructuredLayoutRegion> layout(const plexa::pdf::PageBitmap &page, std::function<Items(int)> answer,
                                           std::vector<std::string> *logOut = nullptr)
{
    ScriptedStructuredEngine engine;
    engine.answer = std::move(answer);
    std::vector<std::string> log;
    auto regions = build_structured_ocr_layout(page, engine, "ch+en", log);
    if (logOut)
        *logOut = log;
    return regions;
}

// Keeps the order of the readings, so comparisons also check their ranking.
std::vector<std::string> readingsOf(const StructuredLayoutRegion &r)
{
    std::vector<std::string> out;
    for (const auto &reading : r.readings)
        out.push_back(reading.text);
    return out;
}

} // namespace

class LayoutTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void lineReadOnBothVariantsIsOneRegion()
    {
        const auto page = RegionTests::page(600, 200);
        ScriptedStructuredEngine engine;
        engine.answer = [](int call) {
            const double c = call < 2 ? 0.8 : 0.9;
            const double dx = call < 2 ? 0 : 2;
            if (call % 2 == 0)
                return Items{w(call < 2 ? "GENERAL  NOTES" : "GENERAL NOTE5", 10 + dx, 10, 200 + dx, 30 + dx / 2, c)};
            return Items{w("NOTES", 110 + dx, 10, 200 + dx, 30, c), w("GENERAL", 10 + dx, 10, 100 + dx, 30, c)};
        };
        std::vector<std::string> log;
        const auto regions = build_structured_ocr_layout(page, engine, "ch+en", log);
        QVERIFY(log.empty());
        QCOMPARE(engine.options.size(), std::size_t(4));
        QCOMPARE(engine.options[0].granularity, plexa::ocr::OcrGranularity::block);
        QCOMPARE(engine.options[1].granularity, plexa::ocr::OcrGranularity::word);
        QCOMPARE(engine.options[1].language, std::string("ch+en"));
        QCOMPARE(regions.size(), std::size_t(1));
        const auto &r = regions[0];
        QCOMPARE(r.confidence, 0.9);
        // The more confident reading comes first, and the double space of the other has been
        // reduced to one.
        QCOMPARE(readingsOf(r), (std::vector<std::string>{"GENERAL NOTE5", "GENERAL NOTES"}));
        QCOMPARE(r.words.size(), std::size_t(4));
        QCOMPARE(r.words[0].text, std::string("GENERAL"));
        // The words of both variants are kept, those of the second variant first here, and within
        // it GENERAL stands before NOTES again.
        QCOMPARE(r.words[0].variant_index, 1u);
        QCOMPARE(r.words[2].variant_index, 0u);
        // The region is the union of both boxes: left edge 10 from the first variant, right edge
        // 202 and bottom 31 from the second.
        QCOMPARE(r.x0, 10.0);
        QCOMPARE(r.x1, 202.0);
        QCOMPARE(r.y1, 31.0);
    }

    void lineNeedsTwoPrintableBytes()
    {
        const auto page = RegionTests::page(600, 200);
        const auto regions = layout(page, [](int call) {
            // The first text is three bytes outside ASCII and stays. The second has one byte left
            // once its spaces are ignored, so it gives no region.
            if (call == 0)
                return Items{w("\xe8\xaf\xb4", 10, 10, 40, 30), w(" A ", 10, 100, 40, 120)};
            return Items{};
        });
        QCOMPARE(regions.size(), std::size_t(1));
        QCOMPARE(readingsOf(regions[0]), std::vector<std::string>{"\xe8\xaf\xb4"});
    }

    void lineCrossingARuleBecomesTwoRegions()
    {
        auto page = RegionTests::page(600, 200);
        RegionTests::fill(page, 300, 0, 302, 200);
        const auto regions = layout(page, [](int call) {
            if (call == 0)
                return Items{w("ITEM 12 PCS", 100, 50, 500, 70)};
            if (call == 1)
                return Items{w("ITEM", 110, 50, 160, 70, 0.7), w("12", 200, 50, 240, 70, 0.6),
                             w("PCS", 320, 50, 380, 70, 0.9)};
            return Items{};
        });
        QCOMPARE(regions.size(), std::size_t(2));
        // The text of each side is put together from the words lying there, since the line reading
        // spans the rule. The reading takes its weakest word, min(0.7, 0.6) = 0.6.
        QCOMPARE(readingsOf(regions[0]), std::vector<std::string>{"ITEM 12"});
        QCOMPARE(regions[0].readings[0].confidence, 0.6);
        QCOMPARE(regions[0].x1, 299.0);
        QCOMPARE(readingsOf(regions[1]), std::vector<std::string>{"PCS"});
        QCOMPARE(regions[1].x0, 301.0);
        // The region keeps the 0.8 of the line it was cut from, not the 0.9 of its word PCS.
        QCOMPARE(regions[1].confidence, 0.8);
    }

    void orphanWordsBeyondTheLineReach()
    {
        const auto page = RegionTests::page(600, 200);
        const auto regions = layout(page, [](int call) {
            if (call == 0)
                return Items{w("NOTE ONE", 10, 10, 200, 30)};
            // The line box ends at x = 200. Y2 starts 20 px beyond it and becomes a region of its
            // own with its own confidence, while the blank word at 400 gives nothing.
            if (call == 1)
                return Items{w("NOTE", 10, 10, 90, 30), w("ONE", 100, 10, 200, 30), w("X1", 202, 12, 226, 28, 0.5),
                             w("Y2", 220, 12, 250, 28, 0.4), w("  ", 400, 12, 450, 28)};
            return Items{};
        });
        QCOMPARE(regions.size(), std::size_t(2));
        QCOMPARE(readingsOf(regions[1]), std::vector<std::string>{"Y2"});
        QCOMPARE(regions[1].words.size(), std::size_t(1));
        QCOMPARE(regions[1].confidence, 0.4);
        // X1 lies within the line's reach but right of its box: neither an orphan nor one of its words.
        QCOMPARE(regions[0].words.size(), std::size_t(2));
    }

    void halvesOfALineRejoined_data()
    {
        QTest::addColumn<double>("lowerConfidence");
        QTest::addColumn<int>("regions");
        QTest::newRow("both firm") << 0.9 << 2;
        QTest::newRow("one firm") << 0.5 << 3;
    }
    void halvesOfALineRejoined()
    {
        QFETCH(double, lowerConfidence);
        QFETCH(int, regions);
        const auto page = RegionTests::page(600, 200);
        const auto result = layout(page, [&](int call) {
            // Two boxes of equal width and height, 1 px apart, as when one line was read as two
            // halves.
            if (call == 0)
                return Items{w("UPPER HALF", 10, 10, 200, 30, 0.9), w("LOWER HALF", 10, 31, 200, 51, lowerConfidence)};
            return Items{};
        });
        QCOMPARE(int(result.size()), regions);
        // The joined region is added after the two halves, which stay. It spans both, from 10 to
        // 51, takes the higher confidence and has no readings, because neither half's text covers
        // it.
        if (regions == 3) {
            QCOMPARE(result[2].y0, 10.0);
            QCOMPARE(result[2].y1, 51.0);
            QCOMPARE(result[2].confidence, 0.9);
            QVERIFY(result[2].readings.empty());
        }
    }

    void failingVariantIsLogged()
    {
        const auto page = RegionTests::page(600, 200);
        std::vector<std::string> log;
        const auto regions = layout(
            page,
            [](int call) {
                // The exception must not leave the builder: its message goes to the log behind a
                // fixed prefix, and what a later call returns still becomes a region.
                if (call == 0)
                    throw std::runtime_error("engine gone");
                if (call == 1)
                    return Items{w("LINE TWO", 10, 10, 200, 30)};
                return Items{};
            },
            &log);
        QCOMPARE(log, std::vector<std::string>{"structured OCR layout failed: engine gone"});
        QCOMPARE(regions.size(), std::size_t(1));
        QCOMPARE(readingsOf(regions[0]), std::vector<std::string>{"LINE TWO"});
    }

    void shortBitmapGivesNothing()
    {
        auto page = RegionTests::page(600, 200);
        // 100 bytes are far too few for 600 x 200 pixels. The builder must notice before it calls
        // the engine, and the splitter must return the region uncut.
        page.pixels.resize(100);
        bool called = false;
        const auto regions = layout(page, [&](int) {
            called = true;
            return Items{w("LINE", 10, 10, 200, 30)};
        });
        QVERIFY(regions.empty());
        QVERIFY(!called);
        QCOMPARE(split_text_region_at_vertical_rules(page, {0, 0, 50, 20, 0.5}).size(), std::size_t(1));
    }

    void cutsAtRules_data()
    {
        QTest::addColumn<std::vector<int>>("rules"); // x of 2 px wide rules
        QTest::addColumn<int>("ruleHeight");
        QTest::addColumn<std::vector<double>>("edges"); // x0, x1 of each piece
        QTest::newRow("no rule") << std::vector<int>{} << 200 << std::vector<double>{100, 500};
        QTest::newRow("one rule") << std::vector<int>{300} << 200 << std::vector<double>{100, 299, 301, 500};
        QTest::newRow("rule too short") << std::vector<int>{300} << 49 << std::vector<double>{100, 500};
        // The region is 20 px high and a rule needs 2.5 times that, 50 px, to cut it. The row
        // above is one pixel short.
        QTest::newRow("rule 2.5 heights") << std::vector<int>{300} << 50 << std::vector<double>{100, 299, 301, 500};
        // A cut at 110 would leave a piece of about 10 px at the left end, so the region stays
        // whole.
        QTest::newRow("rule near the start") << std::vector<int>{110} << 200 << std::vector<double>{100, 500};
        // The cuts leave about 8 px between the rules, too narrow for a piece, so the result jumps
        // from 299 to 311.
        QTest::newRow("narrow piece dropped") << std::vector<int>{300, 310} << 200
                                              << std::vector<double>{100, 299, 311, 500};
    }
    void cutsAtRules()
    {
        QFETCH(std::vector<int>, rules);
        QFETCH(int, ruleHeight);
        QFETCH(std::vector<double>, edges);
        auto page = RegionTests::page(600, 200);
        for (int x : rules)
            RegionTests::fill(page, x, 30, x + 2, 30 + ruleHeight);
        std::vector<double> got;
        // Pieces come from left to right and differ in x alone: score and top must be those of the
        // uncut region.
        for (const TextRegion &piece : split_text_region_at_vertical_rules(page, {100, 50, 500, 70, 0.7})) {
            got.push_back(piece.x0);
            got.push_back(piece.x1);
            QCOMPARE(piece.score, 0.7);
            QCOMPARE(piece.y0, 50.0);
        }
        QCOMPARE(got, edges);
    }
};


// Passes ownership to the caller, which needs no more than the QObject interface.
std::unique_ptr<QObject> makeLayoutTest()
{
    return std::make_unique<LayoutTest>();
}

#include "tst_Layout.moc"
