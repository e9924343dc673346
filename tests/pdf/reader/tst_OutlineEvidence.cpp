/*
 * Checks how vector paths are recognised as outlined lettering. Synthetic shapes go through
 * EvidencePage straight into an OutlineTextEvidenceCollector, while PDF pages reach it through a
 * consumer that forwards the walk's paths. In both cases the page size comes first, then the
 * paths, and finish() gives the counts, groups, labels and confidence. The tests go from single
 * shapes over rows and columns to whole pages, and also cover the rule that decides whether a page
 * qualifies for OCR.
 */
#include "ReaderTests.h"

#include "pdf/reader/OutlineTextEvidence.h"
#include "support/PdfBuilder.h"
#include "support/TestSupport.h"

#include <QRandomGenerator>
#include <QTest>

using namespace plexa::pdf;
using namespace ReaderTest;

namespace {

using Ops = std::vector<PathOp>;

// Kinds as used here: 0 starts a contour, 1 draws a line, 2 a curve with two control points before
// its end point, 3 is a rectangle and 4 closes. Points that a kind does not need stay zero.
PathOp op(std::uint8_t kind, double x1 = 0, double y1 = 0, double x2 = 0, double y2 = 0, double x3 = 0, double y3 = 0)
{
    return PathOp{kind, {{x1, y1}, {x2, y2}, {x3, y3}}};
}

// A closed curved letter of w × h at (x, y).
Ops letter(double x, double y, double w, double h)
{
    // The control points sit on the right-hand corners, so the points span exactly w × h:
    // letter(100, 100, 2, 3) reaches from (100, 100) to (102, 103).
    return {op(0, x, y), op(2, x + w, y, x + w, y + h, x, y + h), op(4)};
}

// An open polyline of three segments: a candidate, but not a complex one.
Ops stroke3(double x, double y, double w, double h)
{
    return {op(0, x, y), op(1, x + w, y), op(1, x + w, y + h), op(1, x, y + h)};
}

PathStyle filled()
{
    PathStyle s;
    s.fill = true;
    return s;
}

// The constructor starts the page, so add() can follow at once. The paths member counts every
// add(), also for shapes the collector turns down, and so serves as the page's number of path
// objects.
struct EvidencePage
{
    OutlineTextEvidenceCollector collector;
    std::size_t paths = 0;
    EvidencePage(double w, double h) { collector.begin_page({w, h}); }
    void add(const Ops &ops, const PathStyle &style = filled())
    {
        collector.add_path(ops.data(), ops.size(), style);
        ++paths;
    }
};

// The outline evidence of the reader's first page, as the page walk feeds it.
OutlineTextEvidence evidenceOfFirstPage(PdfiumParser &reader, bool *parsed = nullptr)
{
    // Only the page start and the paths are redirected. Text and images still go to the recording
    // base class, so a page of real text leaves the collector without glyph shapes.
    struct Forwarding : RecordingConsumer
    {
        OutlineTextEvidenceCollector collector;
        void begin_page(double w, double h) override { collector.begin_page({w, h}); }
        void add_path(const PathOp *ops, std::size_t count, const PathStyle &style) override
        {
            collector.add_path(ops, count, style);
        }
    } consumer;
    const bool ok = reader.parse_page(0, consumer);
    // The evidence is returned even when the walk fails; a caller that must tell a failed page
    // from an empty one passes the flag.
    if (parsed)
        *parsed = ok;
    return consumer.collector.finish();
}

// The page's text as outlines: every contour of every run a filled path.
OutlineTextEvidence outlinesOfText(const std::string &content, std::size_t *paths, OutlineTextEvidence *asText)
{
    PdfBuilder builder;
    auto page = builder.addPage(content);
    builder.addStandardFont(page, "/F1", "/Helvetica");
    QTemporaryDir dir;
    PdfiumParser reader;
    reader.open(writePdf(dir, builder.save()).toStdString());

    *asText = evidenceOfFirstPage(reader);

    EvidencePage outlines(595, 842);
    for (std::size_t run = 0;; ++run) {
        // The outlines exist only after a page walk, which evidenceOfFirstPage has done above. The
        // number of runs is not asked for: the first index without contours ends the loop.
        const auto contours = reader.run_glyph_outlines(run);
        if (contours.empty())
            break;
        for (const auto &contour : contours)
            outlines.add(contour);
    }
    *paths = outlines.paths;
    return outlines.collector.finish();
}

} // namespace

class OutlineEvidenceTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void glyphCandidates_data()
    {
        // The shape column is an index into the list in glyphCandidates(), so rows and list
        // entries must keep the same order.
        QTest::addColumn<double>("pageSide");
        QTest::addColumn<int>("shape");
        QTest::addColumn<int>("candidates");
        QTest::addColumn<int>("complex");
        // Shapes: see below.
        QTest::newRow("move and line") << 595.0 << 0 << 0 << 0;
        QTest::newRow("closed triangle") << 595.0 << 1 << 0 << 0;
        QTest::newRow("curved letter 2 x 3") << 595.0 << 2 << 1 << 1;
        QTest::newRow("rectangle operation") << 595.0 << 3 << 0 << 0;
        // A square drawn line by line counts as a rectangle does: no candidate. The next row adds
        // one corner at (5, 12), and that is enough to make it both a candidate and a complex one.
        QTest::newRow("square of four lines and a close") << 595.0 << 4 << 0 << 0;
        QTest::newRow("closed polygon of five lines") << 595.0 << 5 << 1 << 1;
        QTest::newRow("22 x 2 on 200 pt: limit is 24") << 200.0 << 6 << 1 << 1;
        QTest::newRow("25 x 2 on 200 pt") << 200.0 << 7 << 0 << 0;
        // The size limit does not simply grow with the page. Five times the 200 pt page would give
        // 5 × 24 = 120 and let a 90 pt shape through; the limit of 72 refuses it.
        QTest::newRow("90 x 10 on 1000 pt: limit is 72") << 1000.0 << 8 << 0 << 0;
        QTest::newRow("open polyline of three") << 595.0 << 9 << 1 << 0;
        QTest::newRow("non-finite point ignored") << 595.0 << 10 << 1 << 1;
    }
    void glyphCandidates()
    {
        QFETCH(double, pageSide);
        QFETCH(int, shape);
        QFETCH(int, candidates);
        QFETCH(int, complex);
        // Used for the second control point of the last shape. Its finite points (10, 10), (14,
        // 10) and (10, 15) still span 4 × 5, so the shape has to count like any other letter.
        const double inf = std::numeric_limits<double>::infinity();
        const std::vector<Ops> shapes = {
            {op(0, 1, 1), op(1, 5, 5)},
            {op(0, 0, 0), op(1, 6, 0), op(1, 3, 5), op(4)},
            letter(100, 100, 2, 3),
            {op(3, 0, 0, 10, 10)},
            {op(0, 0, 0), op(1, 10, 0), op(1, 10, 10), op(1, 0, 10), op(1, 0, 0), op(4)},
            {op(0, 0, 0), op(1, 10, 0), op(1, 10, 10), op(1, 5, 12), op(1, 0, 10), op(1, 0, 0), op(4)},
            letter(10, 10, 22, 2),
            letter(10, 10, 25, 2),
            letter(10, 10, 90, 10),
            stroke3(10, 10, 4, 5),
            {op(0, 10, 10), op(2, 14, 10, inf, 15, 10, 15), op(4)},
        };
        EvidencePage page(pageSide, pageSide);
        page.add(shapes.at(std::size_t(shape)));
        const auto e = page.collector.finish();
        QCOMPARE(int(e.glyph_candidates), candidates);
        QCOMPARE(int(e.complex_candidates), complex);
        // A single path was added, so the number of candidate paths can be no more than 1.
        QCOMPARE(int(e.candidate_paths), candidates > 0 ? 1 : 0);
    }

    // All three letters go to one collector, and finish() is called after each without resetting
    // it, so the expected counts are running totals: 0 for the thick stroke, 1 once the same path
    // is also filled, and still 1 after the dashed one.
    void strokeWidthAndDash()
    {
        PathStyle stroked;
        stroked.stroke = true;
        // For the 3 × 4 letter the limit is 0.45 × 3 = 1.35, so a stroke of 2 is too thick to be
        // lettering.
        stroked.page_width = 2; // above 0.45 × 3
        EvidencePage page(595, 842);
        page.add(letter(10, 10, 3, 4), stroked);
        QCOMPARE(page.collector.finish().glyph_candidates, std::size_t(0));
        stroked.fill = true;
        page.add(letter(10, 10, 3, 4), stroked);
        QCOMPARE(page.collector.finish().glyph_candidates, std::size_t(1));
        PathStyle dashed = filled();
        dashed.dash = {1, 1};
        page.add(letter(10, 10, 3, 4), dashed);
        QCOMPARE(page.collector.finish().glyph_candidates, std::size_t(1));
    }

    void rowsAndColumns_data()
    {
        // Five neighbours make a group and four do not. Being candidates is not enough either:
        // with one complex shape among five, the open polylines do not form a group.
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("complexCount");
        QTest::addColumn<double>("gapAfterFifth");
        QTest::addColumn<bool>("vertical");
        QTest::addColumn<int>("groups");
        QTest::newRow("five in a row") << 5 << 5 << 0.0 << false << 1;
        QTest::newRow("four in a row") << 4 << 4 << 0.0 << false << 0;
        QTest::newRow("five, one complex") << 5 << 1 << 0.0 << false << 0;
        QTest::newRow("ten with a wide gap after five") << 10 << 10 << 40.0 << false << 2;
        QTest::newRow("five in a column") << 5 << 5 << 0.0 << true << 1;
    }
    void rowsAndColumns()
    {
        QFETCH(int, count);
        QFETCH(int, complexCount);
        QFETCH(double, gapAfterFifth);
        QFETCH(bool, vertical);
        QFETCH(int, groups);
        EvidencePage page(595, 842);
        double along = 100;
        for (int i = 0; i < count; ++i) {
            // 6 × 8 glyphs (rows) or 8 × 6 (columns), 1 pt apart.
            const double x = vertical ? 300 : along, y = vertical ? along : 300;
            // Width and height are swapped for columns, so a glyph measures 6 along the run and 8
            // across it in both directions.
            const double w = vertical ? 8 : 6, h = vertical ? 6 : 8;
            page.add(i < complexCount ? letter(x, y, w, h) : stroke3(x, y, w, h));
            // The step is 6 for the glyph and 1 for the gap. The fifth glyph starts at 128 and
            // ends at 134; with the extra 40 the sixth starts at 175, a gap of 41 that splits ten
            // glyphs into two groups of five.
            along += 7 + (i == 4 ? gapAfterFifth : 0);
        }
        const auto e = page.collector.finish();
        QCOMPARE(int(e.groups), groups);
        QCOMPARE(int(e.boxes.size()), groups);
        for (const auto &box : e.boxes)
            QCOMPARE(box.vertical, vertical);
        // With a single group all glyphs belong to it, so members, grouped candidates and grouped
        // paths all equal count and the share is complete.
        if (groups == 1) {
            QCOMPARE(int(e.boxes[0].members), count);
            QCOMPARE(int(e.grouped_candidates), count);
            QCOMPARE(int(e.grouped_paths), count);
            QCOMPARE(e.grouped_path_share, 1.0);
        }
    }

    void emptyPage()
    {
        EvidencePage page(595, 842);
        const auto e = page.collector.finish();
        // These are counts, so a sum of zero means that each of them is zero.
        QCOMPARE(e.glyph_candidates + e.groups + e.grouped_candidates + e.run_paths, std::size_t(0));
        // Without paths there is nothing to divide by; the share must come out as 0, not as NaN.
        QCOMPARE(e.grouped_path_share, 0.0);
        QCOMPARE(e.confidence, 0.0);
        QVERIFY(e.boxes.empty());
        // Without a page size, paths are only counted.
        OutlineTextEvidenceCollector unsized;
        // One missing dimension is enough: the width is 0 although the height is valid.
        unsized.begin_page({0, 842});
        const Ops l = letter(10, 10, 3, 4);
        unsized.add_path(l.data(), l.size(), filled());
        QCOMPARE(unsized.finish().glyph_candidates, std::size_t(0));
    }

    void qualification_data()
    {
        // Both limits are inclusive: 0.48 on a page without native text, and 0.62 with 1200
        // characters spread over 16 zones. A page without path objects is refused even at 0.9.
        QTest::addColumn<int>("pathObjects");
        QTest::addColumn<double>("confidence");
        QTest::addColumn<int>("nativeChars");
        QTest::addColumn<int>("zones");
        QTest::addColumn<bool>("qualifies");
        QTest::newRow("no path objects") << 0 << 0.9 << 0 << 0 << false;
        QTest::newRow("at the threshold") << 100 << 0.48 << 0 << 0 << true;
        QTest::newRow("just below") << 100 << 0.479 << 0 << 0 << false;
        // Text everywhere raises the bar to 0.62.
        QTest::newRow("much native text") << 100 << 0.6 << 1200 << 16 << false;
        QTest::newRow("much native text, strong") << 100 << 0.62 << 1200 << 16 << true;
    }
    void qualification()
    {
        QFETCH(int, pathObjects);
        QFETCH(double, confidence);
        QFETCH(int, nativeChars);
        QFETCH(int, zones);
        QFETCH(bool, qualifies);
        // The evidence is filled in by hand, without a collector. The fixed counts meet the
        // remaining conditions, as the qualifying rows show, so the outcome depends on the four
        // columns alone.
        OutlineTextEvidence e;
        e.groups = 1;
        e.complex_candidates = 2;
        e.grouped_candidates = 12;
        e.run_paths = 2;
        e.confidence = confidence;
        QCOMPARE(qualifies_for_outline_ocr(e, std::size_t(pathObjects), std::size_t(nativeChars), std::size_t(zones)),
                 qualifies);
    }

    void outlineLetteringQualifiesAndTextDoesNot()
    {
        // Each Td is relative to the line before, which puts the baselines at 700, 670 and 640.
        const std::string content = "BT /F1 14 Tf 72 700 Td (Flange PN16 DN150 weld neck) Tj "
                                    "0 -30 Td (Gasket spiral wound) Tj 0 -30 Td (Bolt M20 x 90 grade 8.8) Tj ET";
        std::size_t paths = 0;
        OutlineTextEvidence asText;
        const OutlineTextEvidence e = outlinesOfText(content, &paths, &asText);
        // The three lines hold 58 characters besides spaces, each with at least one contour, so
        // more than 50 paths shows that the outlines were really collected.
        QVERIFY(paths > 50);
        QVERIFY2(e.groups >= 3, qPrintable(QString::number(e.groups)));
        QVERIFY2(e.confidence >= 0.48, qPrintable(QString::number(e.confidence)));
        QVERIFY(qualifies_for_outline_ocr(e, paths, 0, 0));
        // Every row box lies on one of the three lines of lettering.
        for (const auto &box : e.boxes) {
            if (box.vertical)
                continue;
            QVERIFY(box.x_min >= 71 && box.x_max <= 400);
            // Each range reaches from 5 below a baseline to 15 above it, for example 695 to 715
            // around 700. The ranges do not meet, so a box that joined two lines would fail.
            QVERIFY((box.y_min >= 695 && box.y_max <= 715) || (box.y_min >= 665 && box.y_max <= 685)
                    || (box.y_min >= 635 && box.y_max <= 655));
        }
        // The same page walked as text must give no evidence, since its letters arrive as text
        // runs and not as paths.
        QCOMPARE(asText.groups, std::size_t(0));
        QCOMPARE(asText.glyph_candidates, std::size_t(0));
    }

    // A plant layout plotted by cairo with its lettering as filled outlines:
    // each label, of one word or several, is one label in its own colour, and
    // the drawing's symbols never join a label.
    void labelsOfAPlottedDrawing_data()
    {
        // In drawing units, from the top, as the plot was drawn at half scale.
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("baseline");
        QTest::addColumn<double>("width");
        QTest::addColumn<uint>("rgb");
        QTest::addColumn<int>("spans");
        // The width is where cairo's ink extents of the text end.
        QTest::newRow("two words") << 60.0 << 120.0 << 134.0 << 0x000000u << 8;
        QTest::newRow("red") << 60.0 << 230.0 << 149.0 << 0xd90000u << 10; // the I is a bare rectangle
        QTest::newRow("blue") << 640.0 << 230.0 << 134.0 << 0x0033ccu << 9;
        QTest::newRow("three words") << 340.0 << 230.0 << 195.0 << 0x000000u << 16;
        QTest::newRow("five words") << 60.0 << 760.0 << 474.0 << 0x000000u << 31;
    }
    void labelsOfAPlottedDrawing()
    {
        QFETCH(double, x);
        QFETCH(double, baseline);
        QFETCH(double, width);
        // The table is in drawing units and the plot is at half scale: x 60 and width 134 become
        // 30 and 67, so the first label should end near 97.
        x /= 2, width /= 2;
        QFETCH(uint, rgb);
        QFETCH(int, spans);
        PdfiumParser reader;
        const QString plot = TestSupport::sourceDir() + QStringLiteral("/tests/pdf/translation/data/cairo-plot.pdf");
        QVERIFY(reader.open(plot.toStdString()));
        bool parsed = false;
        const OutlineTextEvidence e = evidenceOfFirstPage(reader, &parsed);
        QVERIFY(parsed);
        // Turns a baseline measured from the top into a page coordinate measured from the bottom:
        // for 120 it is (841.89 - 120) / 2 = 360.945.
        const double y = (841.89 - baseline) / 2;
        std::vector<OutlineLabel> onLine;
        // Takes every label that touches a thin band just above the baseline, up to 10 past the
        // expected end. A stray symbol or a split-off word would show up here as a second label.
        for (const OutlineLabel &label : e.labels)
            if (label.y_min < y + 4 && label.y_max > y + 2 && label.x_max > x && label.x_min < x + width + 10)
                onLine.push_back(label);
        QCOMPARE(onLine.size(), std::size_t(1));
        const OutlineLabel &label = onLine.front();
        QVERIFY2(label.x_min >= x && label.x_min < x + 2, qPrintable(QString::number(label.x_min)));
        // The right edge would give away a lost last word or a symbol joined to the label, even
        // though there is just one label on the line.
        QVERIFY2(std::abs(label.x_max - (x + width)) < 2, qPrintable(QString::number(label.x_max)));
        QVERIFY(label.y_min >= y - 0.5 && label.y_max < y + 10);
        QCOMPARE(label.rgb, std::uint32_t(rgb));
        QCOMPARE(int(label.spans.size()), spans);
        // Spans must be in ascending order with a gap between them; two that merely touch fail as
        // well.
        for (std::size_t i = 1; i < label.spans.size(); ++i)
            QVERIFY(label.spans[i].first > label.spans[i - 1].second);
    }

    // The grouping order is not transitive; any input must stay inside the lists.
    void adversarialInputStaysInBounds()
    {
        // The fixed seed makes every run use the same shapes, so a failure can be repeated.
        QRandomGenerator random(26);
        for (int round = 0; round < 20; ++round) {
            EvidencePage page(595, 842);
            for (int i = 0; i < 300; ++i) {
                const double size = 0.5 + random.bounded(40.0);
                // Centres creeping by just under the threshold make the order cyclic.
                const double x = random.bounded(595.0), y = round % 2 ? i * 0.19 * size : random.bounded(842.0);
                // Sizes run from 0.5 to 40.5 and widths from half to one and a half times the
                // height, which mixes shapes within and beyond the candidate limits.
                page.add(letter(x, y, size * (0.5 + random.bounded(1.0)), size));
            }
            const auto e = page.collector.finish();
            // Random shapes have no known grouping, so just the relations that hold for any input
            // are checked.
            QVERIFY(e.grouped_candidates <= e.glyph_candidates);
            // A NaN confidence fails here too, because both comparisons are false for it.
            QVERIFY(e.confidence >= 0 && e.confidence <= 1);
        }
    }
};

std::unique_ptr<QObject> makeOutlineEvidenceTest()
{
    return std::make_unique<OutlineEvidenceTests>();
}

#include "tst_OutlineEvidence.moc"
