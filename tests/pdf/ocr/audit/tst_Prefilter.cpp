/*
 * Tests the steps that thin out OCR candidates before recognition results are used, and the step
 * that matches recognized texts to vector outline labels. The prefilter tests build an
 * OcrRegionPlan, let one function shrink it in place, and then check the surviving entries
 * together with the counters and log of a PageRewriteReport. Regions survive either as primary,
 * through a layout origin and a wordy reading, or as visual candidates, through the ink under them
 * and within a budget. Text placement is compared as compact strings, written by listOf and parsed
 * by textsOf.
 */
#include "AuditTests.h"

#include "../regions/RegionTests.h"

#include "pdf/ocr/scan/EmbeddedTextEvidence.h"
#include "pdf/ocr/scan/OutlinePrefilter.h"

#include <QTest>

#include <cmath>

using plexa::ocr::RecognizedText;
using plexa::ocr::TextRegion;
using plexa::pdf::PageBitmap;
using namespace plexa::scan_pdf;

namespace {

// The plan is a set of parallel vectors in which one index means one region, so every addition has
// to push to all four. Readings all get confidence 0.9, and the region starts out as not
// secondary.
void addRegion(OcrRegionPlan &plan, const TextRegion &region, bool layout, std::vector<std::string> readings = {})
{
    plan.regions.push_back(region);
    plan.from_layout.push_back(layout);
    plan.secondary_candidate.push_back(false);
    std::vector<RecognizedText> texts;
    for (std::string &r : readings)
        texts.push_back(RecognizedText{std::move(r), 0.9});
    plan.readings.push_back(std::move(texts));
}

// Twenty text lines of glyph boxes, 40 px apart, each inside the box
// (95, 95 + 40k)-(463, 125 + 40k) that scores 1.0 (0.62 at region score 0).
PageBitmap twentyLines()
{
    // The last line, k = 19, has its box at y 855 to 885, so 900 px of height holds all twenty.
    PageBitmap page = RegionTests::page(600, 900);
    for (int k = 0; k < 20; ++k)
        RegionTests::glyphRow(page, 100, 100 + 40 * k, 30, 10, 2, 20);
    return page;
}

TextRegion lineRegion(int k, double score = 1.0)
{
    // Has to stay in step with twentyLines: the offset 95 and the pitch 40 are also used by budget
    // to turn a region back into its line number.
    return TextRegion{95, 95.0 + 40 * k, 463, 125.0 + 40 * k, score};
}

// A layout region on blank paper read as four letters: primary.
TextRegion blankRegion(int k)
{
    // Lies to the right of x 458, where the ink of twentyLines ends. At 3 px high it is also under
    // the 7 px that the raster score demands, so it cannot survive on looks. The pitch of 4 px
    // keeps the regions apart, up to y 169 for k = 39.
    return TextRegion{500, 10.0 + 4 * k, 590, 13.0 + 4 * k, 1.0};
}

// Texts written "TEXT@x0,y0,x1,y1" and joined by '|'; read back the same way,
// each with its ink colour as "#RRGGBB".
std::vector<ReconstructedText> textsOf(const QString &list)
{
    std::vector<ReconstructedText> out;
    // Empty items are skipped, so an empty string stands for no texts. An item needs its '@' and
    // four numbers, since at() asserts on an index out of range.
    for (const QString &item : list.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
        const QStringList parts = item.split(QLatin1Char('@'));
        const QStringList box = parts.at(1).split(QLatin1Char(','));
        ReconstructedText t;
        t.text = parts.at(0).toStdString();
        t.confidence = 0.9;
        t.x0 = box.at(0).toDouble(), t.y0 = box.at(1).toDouble();
        t.x1 = box.at(2).toDouble(), t.y1 = box.at(3).toDouble();
        // 40 is 28 in hex, so a text whose colour was left alone reads back as #282828.
        t.ink_red = t.ink_green = t.ink_blue = 40; // as sampled off anti-aliased ink
        out.push_back(t);
    }
    return out;
}

QString listOf(const std::vector<ReconstructedText> &texts)
{
    QStringList out;
    // Colours are printed as two hex digits with a leading zero. The chained arg calls would treat
    // a percent sign with a digit inside the text as a place marker, so test texts must not
    // contain one.
    for (const ReconstructedText &t : texts)
        out << QStringLiteral("%1@%2,%3,%4,%5#%6%7%8")
                   .arg(QString::fromStdString(t.text))
                   .arg(t.x0)
                   .arg(t.y0)
                   .arg(t.x1)
                   .arg(t.y1)
                   .arg(t.ink_red, 2, 16, QLatin1Char('0'))
                   .arg(t.ink_green, 2, 16, QLatin1Char('0'))
                   .arg(t.ink_blue, 2, 16, QLatin1Char('0'));
    return out.join(QLatin1Char('|'));
}

// Needs no set-up slot: every test builds its own plan, page and report.
class PrefilterTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The rows bracket two aspect limits. Thin boxes pass at 20 and fail at 21.7, while a 10 px
    // wide box still passes at 70 and a box of aspect 125 fails. Sides below 1 px are measured as
    // 1, so 0.5 x 25 counts as aspect 25.
    void shapes_data()
    {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<bool>("stays");
        QTest::newRow("10 x 700, aspect 70") << 10.0 << 700.0 << true;
        QTest::newRow("6 x 130, thin, aspect 21.7") << 6.0 << 130.0 << false;
        QTest::newRow("5 x 100, thin, aspect 20") << 5.0 << 100.0 << true;
        QTest::newRow("1000 x 8, aspect 125") << 1000.0 << 8.0 << false;
        QTest::newRow("0.5 x 0.5, measured 1 x 1") << 0.5 << 0.5 << true;
        QTest::newRow("0.5 x 25, measured 1 x 25") << 0.5 << 25.0 << false;
    }
    // Puts the tested region between two ordinary ones. When it is dropped, the last entry has to
    // move down in all parallel vectors at once, which the size, reading and score checks verify.
    void shapes()
    {
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(bool, stays);
        OcrRegionPlan plan;
        addRegion(plan, {0, 0, 100, 30, 0.9}, true, {"FIRST"});
        addRegion(plan, {10, 40, 10 + width, 40 + height, 0.8}, false, {"SHAPE"});
        // Gives the middle entry a flag that its neighbours lack, so a vector that slipped by one
        // place would show.
        plan.secondary_candidate[1] = true;
        addRegion(plan, {0, 900, 100, 930, 0.7}, false, {"LAST"});
        PageRewriteReport report;
        // Starting from 3 shows that the function adds to the count left by earlier steps.
        report.rejected_candidates = 3;
        drop_implausible_region_shapes(plan, report);
        QCOMPARE(report.rejected_candidates, std::uint64_t(stays ? 3 : 4));
        QCOMPARE(plan.regions.size(), std::size_t(stays ? 3 : 2));
        QCOMPARE(plan.from_layout.size(), plan.regions.size());
        QCOMPARE(plan.secondary_candidate.size(), plan.regions.size());
        QCOMPARE(plan.readings.size(), plan.regions.size());
        QCOMPARE(plan.readings.back().front().text, std::string("LAST"));
        QCOMPARE(plan.regions.back().score, 0.7);
        if (stays) {
            QCOMPARE(plan.readings[1].front().text, std::string("SHAPE"));
            QVERIFY(plan.secondary_candidate[1]);
            QVERIFY(!plan.from_layout[1]);
        }
    }

    // A region stays as primary only from the layout with a reading of more
    // than three letters; on blank paper nothing else survives.
    void primary_data()
    {
        QTest::addColumn<bool>("layout");
        QTest::addColumn<QStringList>("readings");
        QTest::addColumn<bool>("primary");
        // One long enough reading is sufficient, even if it is not the first.
        QTest::newRow("four ASCII letters") << true << QStringList{"AB", "ABCD"} << true;
        QTest::newRow("CJK letters") << true << QStringList{"技术要求"} << true;
        QTest::newRow("two letters and two digits") << true << QStringList{"AB12"} << false;
        // Each reading has two letters. Together they would make four, so the refusal shows that
        // letters are not added up across readings.
        QTest::newRow("non-ASCII and ASCII letter") << true << QStringList{"éA", "AB12"} << false;
        QTest::newRow("no reading") << true << QStringList{} << false;
        QTest::newRow("detected region") << false << QStringList{"ABCDEFGH"} << false;
    }
    // The page is blank, so the visual route is closed and the outcome depends on origin and
    // readings alone.
    void primary()
    {
        QFETCH(bool, layout);
        QFETCH(QStringList, readings);
        QFETCH(bool, primary);
        std::vector<std::string> texts;
        for (const QString &r : readings)
            texts.push_back(r.toStdString());
        OcrRegionPlan plan;
        addRegion(plan, blankRegion(0), layout, texts);
        PageRewriteReport report;
        prefilter_residual_outline_candidates(plan, RegionTests::page(600, 300), report);
        QCOMPARE(plan.regions.size(), std::size_t(primary ? 1 : 0));
        QCOMPARE(report.rejected_candidates, std::uint64_t(primary ? 0 : 1));
        QCOMPARE(report.secondary_recall, std::uint64_t(0));
        if (primary)
            QVERIFY(!plan.secondary_candidate[0]);
    }

    // Twenty visual candidates: ten at 0.62 first in plan order, ten at 1.0
    // after them; the budget admits the best, in plan order among equals.
    void budget_data()
    {
        // The rows fit a target of 20 regions in all: 20 less the primaries, but at most 12. With
        // 9 primaries that gives 11. With 24 or 31 the target is already passed and 4 are still
        // admitted, while 40 leave room for none.
        QTest::addColumn<int>("primaries");
        QTest::addColumn<int>("admitted");
        QTest::newRow("0 primary") << 0 << 12;
        QTest::newRow("8 primary") << 8 << 12;
        QTest::newRow("9 primary") << 9 << 11;
        QTest::newRow("24 primary") << 24 << 4;
        QTest::newRow("31 primary") << 31 << 4;
        QTest::newRow("40 primary") << 40 << 0;
    }
    void budget()
    {
        QFETCH(int, primaries);
        QFETCH(int, admitted);
        OcrRegionPlan plan;
        // The reading "AB" is too short for a primary, and these regions do not come from the
        // layout, so they compete by score. Region score 0 gives 0.62 and 1 gives 1.0, both above
        // the threshold of 0.48.
        for (int k = 0; k < 20; ++k)
            addRegion(plan, lineRegion(k, k < 10 ? 0.0 : 1.0), false, {"AB"});
        for (int k = 0; k < primaries; ++k)
            addRegion(plan, blankRegion(k), true, {"WORD"});
        PageRewriteReport report;
        prefilter_residual_outline_candidates(plan, twentyLines(), report);
        QCOMPARE(report.secondary_recall, std::uint64_t(admitted));
        QCOMPARE(report.rejected_candidates, std::uint64_t(20 - admitted));
        QCOMPARE(plan.regions.size(), std::size_t(primaries + admitted));
        // Admitted: the 1.0 lines from the first on, then the 0.62 lines.
        std::vector<int> lines;
        for (std::size_t i = 0; i < plan.regions.size(); ++i) {
            // The secondary flag marks exactly the regions admitted by their looks.
            QCOMPARE(bool(plan.secondary_candidate[i]), !plan.from_layout[i]);
            if (!plan.from_layout[i])
                lines.push_back(int(std::lround((plan.regions[i].y0 - 95) / 40)));
        }
        std::vector<int> expected;
        for (int k = 0; k < 20; ++k)
            if ((k >= 10 && k < 10 + admitted) || (k < 10 && k < admitted - 10))
                expected.push_back(k);
        QCOMPARE(lines, expected);
    }

    // The visual threshold is inclusive: a region score is found that puts a
    // sparse line at exactly 0.48; one step below it is refused.
    void thresholdScore()
    {
        PageBitmap page = RegionTests::page(800, 200);
        // Gaps of 40 px between boxes of 10 px make the row too sparse to reach 0.48 without help
        // from the region score.
        RegionTests::glyphRow(page, 100, 100, 10, 10, 40, 20);
        TextRegion region{95, 95, 565, 125, 0.0};
        const double base = score_raster_text_evidence(page, region);
        QVERIFY2(base > 0 && base < 0.48, qPrintable(QString::number(base)));
        // The region score enters the total with weight 0.38, so this solves base + 0.38 * score =
        // 0.48.
        region.score = (0.48 - base) / 0.38;
        // Rounding can leave the solved value slightly off, so the score is moved by single
        // representable steps until the total equals 0.48 exactly.
        for (int step = 0; step < 16 && score_raster_text_evidence(page, region) != 0.48; ++step)
            region.score = std::nextafter(region.score, score_raster_text_evidence(page, region) < 0.48 ? 1.0 : 0.0);
        QCOMPARE(score_raster_text_evidence(page, region), 0.48);
        for (const bool below : {false, true}) {
            TextRegion r = region;
            // Several neighbouring region scores can round to the same total, so the loop steps
            // down until the total itself falls below 0.48.
            if (below) {
                while (score_raster_text_evidence(page, r) >= 0.48)
                    r.score = std::nextafter(r.score, 0.0);
            }
            OcrRegionPlan plan;
            addRegion(plan, r, false);
            PageRewriteReport report;
            prefilter_residual_outline_candidates(plan, page, report);
            QCOMPARE(plan.regions.size(), std::size_t(below ? 0 : 1));
            QCOMPARE(report.secondary_recall, std::uint64_t(below ? 0 : 1));
        }
    }

    // When no region would survive, the prefilter must leave the plan as it was, readings and
    // origins included, and hand the choice to the later gates. The rejection count has to stay at
    // its earlier 5 as well.
    void fallback()
    {
        OcrRegionPlan plan;
        // Blank paper and two letters close both routes for all three regions, including the one
        // from the layout.
        for (int k = 0; k < 3; ++k)
            addRegion(plan, blankRegion(k), k == 0, {"AB"});
        PageRewriteReport report;
        report.rejected_candidates = 5;
        run_residual_outline_prefilter(plan, RegionTests::page(600, 300), report);
        QCOMPARE(plan.regions.size(), std::size_t(3));
        QCOMPARE(plan.readings[2].front().text, std::string("AB"));
        QVERIFY(plan.from_layout[0]);
        QCOMPARE(report.rejected_candidates, std::uint64_t(5));
        QCOMPARE(report.log,
                 std::vector<std::string>(
                     {"residual outline OCR linguistic prefilter retained 0 candidates; falling back to "
                      "recognition-stage gates",
                      "residual outline OCR retained 3 of 3 primary/visual text candidates (secondary recall=0)"}));
    }

    // A 100 pt page on a 200 px raster: a red label of two words (pixels
    // 20..120 x 20..40, four inked stretches) and a black one of two
    // stretches (20..80 x 100..120).
    void outlineLabels_data()
    {
        QTest::addColumn<QString>("texts");
        QTest::addColumn<QString>("settled");
        QTest::addColumn<int>("dropped");
        // The box grows to cover both the text and the label: x 22 to 118 becomes 20 to 120, while
        // y 18 to 42 already encloses the label's 20 to 40. The colour is taken from the label.
        QTest::newRow("read as one")
            << "TWO WORDS@22,18,118,42" << "TWO WORDS@20,18,120,42#d90000" << 0;
        // The pieces are listed right to left, and the joined text still reads left to right.
        QTest::newRow("read in two pieces")
            << "WORDS@78,18,122,42|TWO@18,18,62,42" << "TWO WORDS@18,18,122,42#d90000" << 0;
        // The stretches between x 20 and 60 stay uncovered, so replacing the label would lose a
        // word. The text is dropped instead.
        QTest::newRow("one piece of two read") << "WORDS@78,18,122,42" << "" << 1;
        QTest::newRow("a text on no label") << "NOTE@150,150,190,170" << "NOTE@150,150,190,170#282828" << 0;
        // PUMP ends at x 50, but the black label has a second stretch from 54 to 80. Each label is
        // settled on its own, so the red one still gets its text.
        QTest::newRow("both labels, one partly")
            << "TWO WORDS@18,18,122,42|PUMP@18,98,50,122"
            << "TWO WORDS@18,18,122,42#d90000" << 1;
        // The text stays in one piece and takes the colour of the red label, the first in the
        // list.
        QTest::newRow("one text over both labels")
            << "TWO WORDS PUMP ROOM@18,18,122,122" << "TWO WORDS PUMP ROOM@18,18,122,122#d90000" << 0;
        // The boxes share only 10 x 2 px, too little to tie the text to the label.
        QTest::newRow("a touch at the edge is no touch")
            << "NOTE@110,38,190,60" << "NOTE@110,38,190,60#282828" << 0;
    }
    void outlineLabels()
    {
        QFETCH(QString, texts);
        QFETCH(QString, settled);
        QFETCH(int, dropped);
        plexa::pdf::OutlineLabel red;
        // Labels are given in points with y upwards. At 2 px per point, y 80 to 90 becomes (100 -
        // 90) * 2 = 20 to (100 - 80) * 2 = 40 px.
        red.x_min = 10, red.x_max = 60, red.y_min = 80, red.y_max = 90, red.rgb = 0xd90000;
        // The four inked stretches in points. The wider gap from 30 to 40 lies between the two
        // words.
        red.spans = {{10, 20}, {22, 30}, {40, 50}, {52, 60}};
        plexa::pdf::OutlineLabel black;
        black.x_min = 10, black.x_max = 40, black.y_min = 40, black.y_max = 50, black.rgb = 0;
        black.spans = {{10, 25}, {27, 40}};
        // Starts at a value no row expects, so a count of 0 has to be written by the call.
        std::size_t count = 99;
        const auto out = settle_texts_on_outline_labels(textsOf(texts), {red, black}, 200, 200, 100, 100, count);
        QCOMPARE(listOf(out), settled);
        QCOMPARE(int(count), dropped);
    }

    // A label is replaced only by a sure reading holding at least one
    // character per inked stretch; texts read at 0.9.
    void outlineLabelsNeedSureReadings_data()
    {
        QTest::addColumn<QString>("texts");
        QTest::addColumn<double>("minConfidence");
        QTest::addColumn<QString>("settled");
        QTest::newRow("sure and whole") << "TWO WORDS@22,18,118,42" << 0.75 << "TWO WORDS@20,18,120,42#d90000";
        // Covers the whole label, but two characters cannot account for four stretches.
        QTest::newRow("garbled, fewer letters than stretches") << "TW@18,18,122,42" << 0.75 << "";
        QTest::newRow("two pieces short together") << "T@18,18,62,42|W@78,18,122,42" << 0.75 << "";
        // The texts are read at 0.9, so a minimum of 0.95 makes them unsure without any change to
        // text or box.
        QTest::newRow("unsure") << "TWO WORDS@22,18,118,42" << 0.95 << "";
        QTest::newRow("an unsure text on no label stays") << "NOTE@150,150,190,170" << 0.95
                                                          << "NOTE@150,150,190,170#282828";
    }
    void outlineLabelsNeedSureReadings()
    {
        QFETCH(QString, texts);
        QFETCH(double, minConfidence);
        QFETCH(QString, settled);
        plexa::pdf::OutlineLabel red;
        red.x_min = 10, red.x_max = 60, red.y_min = 80, red.y_max = 90, red.rgb = 0xd90000;
        red.spans = {{10, 20}, {22, 30}, {40, 50}, {52, 60}};
        std::size_t count = 99;
        const std::vector<ReconstructedText> in = textsOf(texts);
        // Passes the minimum confidence explicitly, whereas outlineLabels runs with the default.
        const auto out = settle_texts_on_outline_labels(in, {red}, 200, 200, 100, 100, count, minConfidence);
        QCOMPARE(listOf(out), settled);
        // An empty outcome means that all input texts were dropped, two of them in the row with
        // two pieces. In the other rows none may be counted.
        QCOMPARE(count, settled.isEmpty() ? in.size() : std::size_t(0));
    }

    // One region for each outcome: a visual candidate on a text line, a detected region on blank
    // paper that is refused, and a primary from the layout. As something survives, the log holds
    // the summary line without the fallback message.
    void retainedLine()
    {
        OcrRegionPlan plan;
        addRegion(plan, lineRegion(0), false);
        addRegion(plan, blankRegion(1), false);
        addRegion(plan, blankRegion(2), true, {"WORDS"});
        PageRewriteReport report;
        run_residual_outline_prefilter(plan, twentyLines(), report);
        QCOMPARE(plan.regions.size(), std::size_t(2));
        QCOMPARE(report.rejected_candidates, std::uint64_t(1));
        QCOMPARE(report.log, std::vector<std::string>({"residual outline OCR retained 2 of 3 primary/visual text "
                                                       "candidates (secondary recall=1)"}));
    }
};

} // namespace

// Hands the file-local test class to the runner as a QObject.
std::unique_ptr<QObject> makePrefilterTest()
{
    return std::make_unique<PrefilterTest>();
}

#include "tst_Prefilter.moc"
