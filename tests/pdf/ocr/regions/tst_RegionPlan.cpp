#include "RegionTests.h"

#include "pdf/ocr/scan/RegionPlan.h"

#include <QTest>

using namespace plexa::scan_pdf;
using plexa::ocr::RecognizedText;
using plexa::ocr::TextRegion;

Q_DECLARE_METATYPE(std::vector<RecognizedText>)
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

StructuredLayoutWord word(std::string text, double x0, double x1, std::uint64_t variant, double confidence = 0.95)
{
    return {x0, 0, x1, 20, confidence, std::move(text), confidence, variant};
}

// A wide line read alike by both variants, word by word.
StructuredLayoutRegion mixedLine(const std::vector<std::string> &texts)
{
    StructuredLayoutRegion r{0, 0, 400, 20, 0.95, {}, {}};
    std::string line;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        line += (k ? " " : "") + texts[k];
        for (std::uint64_t v = 0; v < 2; ++v)
            r.words.push_back(word(texts[k], 100.0 * double(k) + double(v), 100.0 * double(k) + 80, v));
    }
    r.readings = {{line, 0.95}, {line, 0.93}};
    return r;
}

std::vector<std::string> firstReadings(const std::vector<StructuredLayoutRegion> &regions)
{
    std::vector<std::string> out;
    for (const auto &r : regions)
        out.push_back(r.readings.empty() ? std::string() : r.readings[0].text);
    return out;
}

} // namespace

class RegionPlanTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void consensus_data()
    {
        QTest::addColumn<std::vector<RecognizedText>>("readings");
        QTest::addColumn<double>("threshold");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("confidence");
        QTest::newRow("two agree, best kept")
            << std::vector<RecognizedText>{{"ABC 12", 0.91}, {"abc  12", 0.95}} << 0.9 << "abc 12" << 0.95;
        QTest::newRow("read once") << std::vector<RecognizedText>{{"ABC 12", 0.99}} << 0.9 << QString() << 0.0;
        QTest::newRow("below the threshold")
            << std::vector<RecognizedText>{{"ABC", 0.85}, {"ABC", 0.8}} << 0.9 << QString() << 0.0;
        QTest::newRow("tie: first key wins")
            << std::vector<RecognizedText>{{"BBB", 0.95}, {"AAA", 0.95}, {"BBB", 0.9}, {"AAA", 0.9}} << 0.9 << "AAA"
            << 0.95;
        QTest::newRow("empty keys skipped")
            << std::vector<RecognizedText>{{"--", 0.99}, {"--", 0.99}} << 0.9 << QString() << 0.0;
    }
    void consensus()
    {
        QFETCH(std::vector<RecognizedText>, readings);
        QFETCH(double, threshold);
        QFETCH(QString, text);
        QFETCH(double, confidence);
        const auto agreed = consensus_reading(readings, threshold);
        QCOMPARE(agreed.has_value(), !text.isEmpty());
        if (agreed) {
            QCOMPARE(QString::fromStdString(agreed->text), text);
            QCOMPARE(agreed->confidence, confidence);
        }
    }

    void splitMixed_data()
    {
        QTest::addColumn<std::vector<std::string>>("words");
        QTest::addColumn<std::vector<std::string>>("pieces");
        QTest::newRow("leading code")
            << std::vector<std::string>{"P-101A", "CENTRIFUGAL", "PUMP"}
            << std::vector<std::string>{"P-101A", "CENTRIFUGAL PUMP"};
        QTest::newRow("trailing code")
            << std::vector<std::string>{"CENTRIFUGAL", "PUMP", "P-101A"}
            << std::vector<std::string>{"CENTRIFUGAL PUMP", "P-101A"};
        QTest::newRow("natural text stays")
            << std::vector<std::string>{"GENERAL", "NOTES"} << std::vector<std::string>{"GENERAL NOTES"};
    }
    void splitMixed()
    {
        QFETCH(std::vector<std::string>, words);
        QFETCH(std::vector<std::string>, pieces);
        const auto out = split_mixed_layout_regions({mixedLine(words)});
        QCOMPARE(firstReadings(out), pieces);
        if (pieces.size() > 1) {
            // Fragments carry their text twice and no words, so they agree on themselves.
            for (const auto &fragment : out) {
                QCOMPARE(fragment.readings.size(), std::size_t(2));
                QVERIFY(fragment.words.empty());
                QVERIFY(consensus_reading(fragment.readings, 0.9).has_value());
            }
            QCOMPARE(out[0].x0, 0.0);
            QCOMPARE(out.back().x1, 280.0);
        }
    }

    void mixedRegionsLeftWhole()
    {
        const std::vector<std::string> words{"P-101A", "CENTRIFUGAL", "PUMP"};
        auto disagree = mixedLine(words);
        disagree.words.back().text = "PUMF";
        auto lowConfidence = mixedLine(words);
        lowConfidence.words.back().text_confidence = 0.5;
        auto narrow = mixedLine(words);
        narrow.x1 = 29;
        auto oneVariant = mixedLine(words);
        oneVariant.readings.pop_back();
        const auto out = split_mixed_layout_regions({disagree, lowConfidence, narrow, oneVariant});
        QCOMPARE(out.size(), std::size_t(4));
        for (const auto &r : out)
            QCOMPARE(r.words.size(), std::size_t(6));
    }

    // A detected line the layout cut into pieces: cells it read stand; a
    // piece it could not read (a Latin reader over Chinese glyphs) gives the
    // line back whole, and every piece inside it goes.
    void unreadPiecesGiveTheLineBack()
    {
        const std::vector<TextRegion> line{{10, 10, 400, 40, 0.9}};
        const std::vector<StructuredLayoutRegion> cells{
            {10, 12, 150, 38, 0.9, {{"Flange", 0.9}}, {}},
            {200, 12, 320, 38, 0.9, {{"DN50", 0.85}}, {}},
        };
        OcrRegionPlan plan = build_ocr_region_plan(line, cells);
        QCOMPARE(plan.from_layout, (std::vector<bool>{true, true}));
        // Cells cut from a row keep the layout's wide margins.
        QCOMPARE(plan.took_detected, (std::vector<bool>{false, false}));
        std::vector<StructuredLayoutRegion> junk = cells;
        junk[0].readings = {{"#4#}", 0.31}};
        junk.push_back({10, 100, 200, 130, 0.9, {{"NEXT LINE", 0.9}}, {}});
        plan = build_ocr_region_plan(line, junk);
        QCOMPARE(plan.from_layout, (std::vector<bool>{false, true}));
        QCOMPARE(plan.took_detected, (std::vector<bool>{false, false}));
        QCOMPARE(plan.regions[0].x1, 400.0);
        QVERIFY(plan.readings[0].empty());
        QCOMPARE(plan.regions[1].y0, 100.0);
    }

    void planAbsorbsDropsAndOrders()
    {
        const std::vector<StructuredLayoutRegion> layout{
            {10, 10, 200, 30, 0.7, {{"LINE ONE", 0.7}}, {}},
            {10, 40, 200, 60, 0.6, {{"LINE TWO", 0.6}}, {}},
        };
        const std::vector<TextRegion> detected{
            {12, 12, 205, 29, 0.9},  // one line: absorbed
            {10, 10, 200, 60, 0.95}, // both lines: dropped
            {300, 13, 350, 33, 0.5}, // nothing: kept
            {20, 5, 100, 45, 0.99},  // one line, twice as tall: dropped
        };
        const OcrRegionPlan plan = build_ocr_region_plan(detected, layout);
        QCOMPARE(plan.regions.size(), std::size_t(3));
        QCOMPARE(plan.from_layout, (std::vector<bool>{true, false, true}));
        // Only the layout line that took over a detected line is cut with
        // the detector's margins.
        QCOMPARE(plan.took_detected, (std::vector<bool>{true, false, false}));
        QCOMPARE(plan.secondary_candidate, (std::vector<bool>{false, false, false}));
        QCOMPARE(plan.readings.size(), std::size_t(3));
        QCOMPARE(plan.regions[0].x1, 205.0);
        QCOMPARE(plan.regions[0].score, 0.9);
        QCOMPARE(plan.readings[0][0].text, std::string("LINE ONE"));
        QCOMPARE(plan.regions[1].x0, 300.0);
        QVERIFY(plan.readings[1].empty());
        QCOMPARE(plan.regions[2].score, 0.6);
    }

    void planOrderIsFixedForChainedTops()
    {
        // Tolerance 5: a near b, b near c, a and c apart.
        const OcrRegionPlan plan = build_ocr_region_plan(
            {{300, 0, 360, 10, 0.9}, {200, 4, 260, 14, 0.8}, {100, 8, 160, 18, 0.7}}, {});
        QCOMPARE(plan.regions[0].x0, 200.0);
        QCOMPARE(plan.regions[1].x0, 300.0);
        QCOMPARE(plan.regions[2].x0, 100.0);
    }

    void bypass_data()
    {
        QTest::addColumn<double>("threshold");
        QTest::addColumn<int>("left");
        QTest::newRow("0.75 uses 0.9") << 0.75 << 2;
        QTest::newRow("0.95 used as given") << 0.95 << 3;
    }
    void bypass()
    {
        QFETCH(double, threshold);
        QFETCH(int, left);
        OcrRegionPlan plan = build_ocr_region_plan(
            {{0, 100, 50, 120, 0.9}},
            {{0, 0, 100, 20, 0.93, {{"DN50", 0.93}, {"dn 50", 0.9}}, {}},
             {0, 40, 100, 60, 0.93, {{"GENERAL NOTES", 0.93}, {"GENERAL NOTES", 0.93}}, {}}});
        PageRewriteReport report;
        report.role_immutable = 1;
        bypass_immutable_layout_regions(plan, report, threshold);
        QCOMPARE(int(plan.regions.size()), left);
        QCOMPARE(int(plan.readings.size()), left);
        QCOMPARE(int(plan.from_layout.size()), left);
        QCOMPARE(int(plan.took_detected.size()), left);
        QCOMPARE(int(plan.secondary_candidate.size()), left);
        QCOMPARE(report.bypassed_pre, std::uint64_t(3 - left));
        QCOMPARE(report.role_immutable, std::uint64_t(4 - left));
        QCOMPARE(plan.regions.back().y0, 100.0);
    }
};

std::unique_ptr<QObject> makeRegionPlanTest()
{
    return std::make_unique<RegionPlanTest>();
}

#include "tst_RegionPlan.moc"
