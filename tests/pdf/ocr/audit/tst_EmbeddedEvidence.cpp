/*
 * Checks how text that a PDF itself states, in annotations or native text runs, becomes placed
 * text on a rendered page. One group of tests works on a generated drawing, shx-labels.pdf,
 * through a shared parser or the doctool program, and compares whole results. The other group
 * paints small bitmaps with known ink and calls a single function with table rows near its limits.
 * The shared parser and temporary directory are set up by initTestCase, so the drawing tests
 * depend on it, while the painted tests bring their own input. Result boxes are raster pixels with
 * y growing downwards; PDF matrices are in points with y growing upwards.
 */
#include "AuditTests.h"

#include "../regions/RegionTests.h"
#include "../scan/ScanTests.h"

#include "pdf/ocr/scan/EmbeddedTextEvidence.h"
#include "pdf/ocr/scan/PageClassification.h"
#include "support/TestSupport.h"

#include <QRegularExpression>
#include <QTest>

#include <cmath>

using plexa::ocr::TextRegion;
using plexa::pdf::PageBitmap;
using plexa::scan_pdf::ReconstructedText;
using namespace plexa::scan_pdf;

// Both string types serve as QTest column types, which travel as metatypes. The macro has to stand
// at global scope, ahead of the first addColumn or QFETCH that uses the type.
Q_DECLARE_METATYPE(std::wstring)
Q_DECLARE_METATYPE(std::string)

namespace {

// The page size sets the limits that shapes_data straddles: 85% of 1200 is 1020 px of width, 12%
// of 800 is 96 px of height.
constexpr int kPageWidth = 1200;
constexpr int kPageHeight = 800;

// A label of ten glyph boxes: ink [100, 276) x [100, 124) on a 1200 x 800
// page. Its annotation box (96, 94)-(280, 140) is tall enough for the glyph
// sides not to count as rules.
PageBitmap labelPage()
{
    PageBitmap page = AuditTests::pointPage(kPageWidth, kPageHeight);
    // Ten boxes of 14 px with 4 px between them take 10 * 18 - 4 = 176 px, which gives the right
    // edge at 276.
    RegionTests::glyphRow(page, 100, 100, 10, 14, 4, 24);
    return page;
}

// Thirty glyph boxes 10 x 20 px, 2 px apart, at (100, 100); inside the box
// (95, 95)-(463, 125) every term of the score is at its ceiling.
PageBitmap denseRowPage()
{
    PageBitmap page = AuditTests::pointPage(600, 300);
    // The row takes 30 * 12 - 2 = 358 px, so its ink ends at x 458 and y 120 and leaves 5 px of
    // paper on all four sides of the scored box.
    RegionTests::glyphRow(page, 100, 100, 30, 10, 2, 20);
    return page;
}

// Builds a text whose own box equals its evidence box. Tests that move one of the two afterwards
// can tell which box a function reads or changes.
ReconstructedText evidenceText(double x0, double y0, double x1, double y1)
{
    ReconstructedText t = AuditTests::text("ABCDEFGHIJ", x0, y0, x1, y1, 1.0);
    t.from_embedded_evidence = true;
    t.evidence_x0 = x0;
    t.evidence_y0 = y0;
    t.evidence_x1 = x1;
    t.evidence_y1 = y1;
    return t;
}

// Runs the built command-line tool as a separate process, so its exit code and printed output are
// tested along with the library code behind it. The program has to be present in the test binary
// directory.
TestSupport::ProcessResult doctool(const QStringList &args)
{
    return TestSupport::run(TestSupport::binDir() + QStringLiteral("/doctool"), args);
}

class EmbeddedEvidenceTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QTest runs this slot before the others and skips them if it fails, so later slots can use
    // parser_ without checking that the drawing was opened.
    void initTestCase()
    {
        tmp_ = TestSupport::makeTempDir();
        const QString error = ScanTests::makeFixturePdfs(tmp_->path());
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(parser_.open(tmp_->filePath(QStringLiteral("shx-labels.pdf")).toStdString()));
    }

    // The CAD export rendered at 450 dpi: four labels stand, four
    // annotations are refused, and the label whose box also holds hatching
    // is refused by the first ownership pass and recovered by the second.
    void exportedDrawing()
    {
        PageBitmap page;
        // PDF units are 1/72 inch, so 450 dpi is a scale of 6.25 pixels per point.
        QVERIFY(parser_.render_page(0, 450.0 / 72.0, page));
        const auto evidence = parser_.embedded_text_evidence(0);
        // Eight annotations go in; the four texts and four rejections checked below account for
        // all of them.
        QCOMPARE(evidence.size(), std::size_t(8));
        const EmbeddedSourceTextResult result = reconstruct_embedded_source_text(evidence, page);
        QStringList texts;
        // Gathered in result order, so that the comparisons after the loop also pin the order of
        // the texts and which of them carries the flag.
        QList<bool> deferred;
        for (const ReconstructedText &t : result.texts) {
            texts << QString::fromStdString(t.text);
            deferred << t.deferred;
            QVERIFY(t.from_embedded_evidence);
            QCOMPARE(t.confidence, 1.0);
            QVERIFY(t.ownership_refined);
            // Narrowed inside the evidence box's whole pixels.
            QVERIFY2(t.x0 >= std::floor(t.evidence_x0) && t.x1 <= std::ceil(t.evidence_x1)
                         && t.y0 >= std::floor(t.evidence_y0) && t.y1 <= std::ceil(t.evidence_y1),
                     t.text.c_str());
            QVERIFY(t.ink_red < 80 && t.ink_green < 80 && t.ink_blue < 80);
        }
        QCOMPARE(texts, QStringList({"HOLE DIA 25", "TOL +/- 0.1 MM", "NOTES", "FLANGE PLATE"}));
        // The label recovered by the second pass comes last in the result and keeps its deferred
        // flag, which lets callers tell it from the labels that passed at once.
        QCOMPARE(deferred, QList<bool>({false, false, false, true}));
        // A recovered label is not counted as rejected: it shows up under deferred and recovered,
        // and the rejections stay at four.
        QCOMPARE(result.rejected, std::uint64_t(4));
        QCOMPARE(result.deferred, std::uint64_t(1));
        QCOMPARE(result.recovered, std::uint64_t(1));
        // The recovered label lost the hatching below its line.
        const ReconstructedText &flange = result.texts.back();
        // The 10 px margin demands a real cut. A box that merely rounded its lower edge would
        // still pass the whole-pixel check above but fail here.
        QVERIFY(flange.y1 < flange.evidence_y1 - 10);
    }

    // Expects the same four labels as exportedDrawing, now through the printed report: one line
    // per accepted text, then a line of totals. The page argument counts from 1, whereas the
    // parser's page index counts from 0.
    void evidenceCommand()
    {
        const TestSupport::ProcessResult r =
            doctool({"ocr", "evidence", tmp_->filePath(QStringLiteral("shx-labels.pdf")), "1"});
        QCOMPARE(r.exitCode, 0);
        const QStringList lines = QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 5);
        // Four box numbers with one decimal, the deferred flag and the text, separated by tabs.
        // The repeated group is capture 1, so the text is capture 2.
        const QRegularExpression row(QStringLiteral("^(\\d+\\.\\d\\t){4}[01]\\t(.+)$"));
        QStringList texts;
        for (int i = 0; i < 4; ++i) {
            const QRegularExpressionMatch m = row.match(lines[i]);
            QVERIFY2(m.hasMatch(), qPrintable(lines[i]));
            texts << m.captured(2);
        }
        QCOMPARE(texts, QStringList({"HOLE DIA 25", "TOL +/- 0.1 MM", "NOTES", "FLANGE PLATE"}));
        // Field 4 follows the four box numbers and is the deferred flag, set for the recovered
        // label.
        QVERIFY(lines[3].split(QLatin1Char('\t'))[4] == QLatin1String("1"));
        QCOMPARE(lines[4], QStringLiteral("accepted=4 rejected=4 deferred=1 recovered=1"));
        // A call without the page argument exits with 2. A page number or a file that cannot be
        // used exits with 1.
        QCOMPARE(doctool({"ocr", "evidence", tmp_->filePath(QStringLiteral("shx-labels.pdf"))}).exitCode, 2);
        QCOMPARE(doctool({"ocr", "evidence", tmp_->filePath(QStringLiteral("shx-labels.pdf")), "2"}).exitCode, 1);
        QCOMPARE(doctool({"ocr", "evidence", tmp_->filePath(QStringLiteral("missing.pdf")), "1"}).exitCode, 1);
    }

    // The page's native runs: the title gives a wide box, the revision mark
    // turned 90 degrees a tall one.
    void nativeRunsOfExport()
    {
        // Receives what the parser reports for the page: the signals used for classification, the
        // native text runs and the page size needed to place those runs on a raster.
        SignalConsumer consumer;
        QVERIFY(parser_.parse_page(0, consumer));
        // A born-digital drawing of over 80 paths with two native runs.
        QVERIFY(consumer.signals.path_objects > 80);
        QCOMPARE(classify_page(consumer.signals), PageKind::born_digital);
        QCOMPARE(consumer.native_text_runs.size(), std::size_t(2));
        PageBitmap page;
        QVERIFY(parser_.render_page(0, 150.0 / 72.0, page));
        const auto boxes =
            estimate_native_text_object_bounds(consumer.native_text_runs, page, consumer.page_width, consumer.page_height);
        QCOMPARE(boxes.size(), std::size_t(2));
        const double s = 150.0 / 72.0;
        QVERIFY(boxes[0].x1 - boxes[0].x0 > 3 * (boxes[0].y1 - boxes[0].y0));
        // Positions in points are scaled to the raster, and the box only has to span them. The
        // bounds are padded estimates, so exact edges are left to nativeBounds.
        QVERIFY(boxes[0].x0 < 40 * s && boxes[0].x1 > 100 * s && boxes[0].y0 < 250 * s && boxes[0].y1 > 250 * s);
        QVERIFY(boxes[1].y1 - boxes[1].y0 > 1.4 * (boxes[1].x1 - boxes[1].x0));
        QVERIFY(boxes[1].x0 < 380 * s && boxes[1].x1 > 370 * s && boxes[1].y1 > 200 * s && boxes[1].y0 < 180 * s);
    }

    // Each row gives annotation contents and the text they should become. Symbol codes are spelled
    // out in ASCII words, with a space put in where the code touched a digit: "45%%d" becomes "45
    // DEG".
    void contents_data()
    {
        QTest::addColumn<std::wstring>("contents");
        QTest::addColumn<std::string>("text"); // empty: rejected
        QTest::newRow("diameter") << std::wstring(L"HOLE %%c25") << std::string("HOLE DIA 25");
        QTest::newRow("leading diameter") << std::wstring(L"%%C25 BORE") << std::string("DIA 25 BORE");
        QTest::newRow("plus/minus") << std::wstring(L"TOL %%p0.1 MM") << std::string("TOL +/- 0.1 MM");
        QTest::newRow("degree") << std::wstring(L"ANGLE 45%%d") << std::string("ANGLE 45 DEG");
        // Underline and overline codes switch a style and stand for no character, so they vanish.
        // Codes are accepted in either case, as the capital O in the next row shows.
        QTest::newRow("underline") << std::wstring(L"%%uNOTES%%u") << std::string("NOTES");
        QTest::newRow("overline") << std::wstring(L"%%OCOVER%%o") << std::string("COVER");
        // A percent pair that forms no known code is kept as written, both at the end of the
        // string and before an unknown letter.
        QTest::newRow("pair at the end") << std::wstring(L"RATIO%%") << std::string("RATIO%%");
        QTest::newRow("unknown code") << std::wstring(L"FEED%%x RATE") << std::string("FEED%%x RATE");
        // A tab becomes a space, and the run of two control characters and a space collapses into
        // one space. That space in the literal also ends the hex escape, which would otherwise
        // swallow the E and F.
        QTest::newRow("control bytes") << std::wstring(L"AB\tCD\x01\x02 EF") << std::string("AB CD EF");
        QTest::newRow("four letters") << std::wstring(L"ABCD") << std::string("ABCD");
        QTest::newRow("cjk letters") << std::wstring(L"技术要求") << std::string("技术要求");
        // Letters are counted, not characters: "BOX 12" has six characters but three letters and
        // is refused, while "ABCD" is enough.
        QTest::newRow("three letters") << std::wstring(L"BOX 12") << std::string();
        QTest::newRow("diameter sign and digits") << std::wstring(L"\u00d825") << std::string();
        // Has plenty of letters, so the break is what refuses it. The doubled backslash puts a
        // literal backslash and P into the contents.
        QTest::newRow("paragraph break") << std::wstring(L"LINE ONE\\PLINE TWO") << std::string();
        QTest::newRow("small paragraph break") << std::wstring(L"LINE ONE\\pLINE TWO") << std::string();
        QTest::newRow("line feed") << std::wstring(L"LINE ONE\nLINE TWO") << std::string();
    }
    // The box and the ink are the same for every row, so the contents alone decide between one
    // text and one rejection.
    void contents()
    {
        QFETCH(std::wstring, contents);
        QFETCH(std::string, text);
        const PageBitmap page = labelPage();
        const auto result =
            reconstruct_embedded_source_text({AuditTests::annotation(contents, 96, 94, 280, 140, kPageHeight)}, page);
        if (text.empty()) {
            QCOMPARE(result.texts.size(), std::size_t(0));
            QCOMPARE(result.rejected, std::uint64_t(1));
            return;
        }
        QCOMPARE(result.texts.size(), std::size_t(1));
        QCOMPARE(result.texts[0].text, text);
        QCOMPARE(result.rejected, std::uint64_t(0));
        // The evidence box has to come back at the coordinates given to the annotation helper,
        // whatever happened to the text's own box.
        QCOMPARE(result.texts[0].evidence_y0, 94.0);
        QCOMPARE(result.texts[0].evidence_x1, 280.0);
    }

    void shapes_data()
    {
        QTest::addColumn<QList<double>>("box"); // raster pixels
        QTest::addColumn<bool>("accepted");
        QTest::newRow("label") << QList<double>{96, 94, 280, 140} << true;
        QTest::newRow("6.9 px wide") << QList<double>{100, 94, 106.9, 130} << false;
        QTest::newRow("twice as high as wide") << QList<double>{100, 60, 150, 160} << false;
        // 1030 px against the limit of 1020.
        QTest::newRow("wider than 85% of the page") << QList<double>{20, 94, 1050, 130} << false;
        // 100 px against the limit of 96.
        QTest::newRow("taller than 12% of the page") << QList<double>{96, 40, 280, 140} << false;
        // Has the same 184 x 46 px size as the accepted label, so the lack of ink is the only
        // difference.
        QTest::newRow("blank paper") << QList<double>{500, 394, 684, 440} << false;
    }
    void shapes()
    {
        QFETCH(QList<double>, box);
        QFETCH(bool, accepted);
        const auto result = reconstruct_embedded_source_text(
            {AuditTests::annotation(L"ABCD EFGH", box[0], box[1], box[2], box[3], kPageHeight)}, labelPage());
        QCOMPARE(result.texts.size(), std::size_t(accepted ? 1 : 0));
        QCOMPARE(result.rejected, std::uint64_t(accepted ? 0 : 1));
    }

    // The bitmap still holds its label ink and only page_height is zeroed. Both annotations must
    // be counted as rejected; an empty result with no count would lose them from the totals.
    void unusablePage()
    {
        PageBitmap page = labelPage();
        page.page_height = 0;
        const auto result = reconstruct_embedded_source_text(
            {AuditTests::annotation(L"ABCD EFGH", 96, 94, 280, 140, kPageHeight),
             AuditTests::annotation(L"IJKL MNOP", 96, 94, 280, 140, kPageHeight)},
            page);
        QVERIFY(result.texts.empty());
        QCOMPARE(result.rejected, std::uint64_t(2));
    }

    // A score of -1 means refused outright, as opposed to a low score. The box column holds x0,
    // y0, x1, y1 and the region score.
    void score_data()
    {
        QTest::addColumn<int>("paint"); // 0 blank, 1 solid bar, 2 dense glyph row, 3 the row crossed by a rule
        QTest::addColumn<QList<double>>("box");
        QTest::addColumn<double>("expected");
        QTest::newRow("blank paper") << 0 << QList<double>{90, 90, 310, 150, 1} << -1.0;
        QTest::newRow("solid bar") << 1 << QList<double>{90, 90, 310, 150, 1} << -1.0;
        QTest::newRow("under 7 px high") << 2 << QList<double>{95, 105, 463, 111, 1} << -1.0;
        QTest::newRow("text line") << 2 << QList<double>{95, 95, 463, 125, 1} << 1.0;
        // Same ink and box as the row above, so the difference of 0.38 is the full weight of the
        // region score. The prefilter's thresholdScore test relies on that weight.
        QTest::newRow("text line, region score 0") << 2 << QList<double>{95, 95, 463, 125, 0} << 0.62;
        // Two rule rows over a crop of 368 + 30 px.
        QTest::newRow("crossed by a full-width rule") << 3 << QList<double>{95, 95, 463, 125, 1} << 1.0 - 2.5 / 398;
    }
    void score()
    {
        QFETCH(int, paint);
        QFETCH(QList<double>, box);
        QFETCH(double, expected);
        PageBitmap page = paint >= 2 ? denseRowPage() : AuditTests::pointPage(600, 300);
        if (paint == 1)
            RegionTests::fill(page, 100, 100, 300, 140);
        // The rule is 2 px high and spans the box from edge to edge. The expected score falls only
        // to about 0.9937, so a crossing rule costs little and does not refuse the line.
        if (paint == 3)
            RegionTests::fill(page, 95, 110, 463, 112);
        const double got = score_raster_text_evidence(page, TextRegion{box[0], box[1], box[2], box[3], box[4]});
        // Compared with a tolerance because the score is computed in floating point.
        QVERIFY2(std::fabs(got - expected) < 1e-9, qPrintable(QStringLiteral("%1 != %2").arg(got).arg(expected)));
    }

    void retainDeferred_data()
    {
        QTest::addColumn<int>("change"); // 0 none, 1 not deferred, 2 confidence 0.73, 3 not narrowed, 4 narrow aspect, 5 over blank paper
        QTest::addColumn<bool>("kept");
        QTest::addColumn<int>("retained");
        QTest::addColumn<int>("dropped");
        QTest::newRow("confirmed") << 0 << true << 1 << 0;
        // A text that was not deferred passes through and counts neither as retained nor as
        // dropped.
        QTest::newRow("not deferred: copied") << 1 << true << 0 << 0;
        QTest::newRow("ownership 0.73") << 2 << false << 0 << 1;
        QTest::newRow("not narrowed") << 3 << false << 0 << 1;
        QTest::newRow("character aspect below 0.38") << 4 << false << 0 << 1;
        QTest::newRow("blank paper") << 5 << false << 0 << 1;
    }
    // Starts from a text that passes and spoils one property per row, so a failing row points at
    // one condition.
    void retainDeferred()
    {
        QFETCH(int, change);
        QFETCH(bool, kept);
        QFETCH(int, retained);
        QFETCH(int, dropped);
        const PageBitmap page = labelPage();
        ReconstructedText t = evidenceText(96, 96, 280, 128);
        t.deferred = change != 1;
        t.ownership_refined = change != 3;
        // 0.74 is kept and 0.73 dropped, which brackets the confidence limit.
        t.ownership_confidence = change == 2 ? 0.73 : 0.74;
        // The box is 184 x 32 px. Ten characters give 184 / 10 / 32 = 0.575, these 37 give about
        // 0.155, so the two fall on either side of 0.38.
        if (change == 4)
            t.text = "ABCDEFGHIJKLMNOPQRSTUVWXYZ ABCDEFGHIJ";
        // Moves the text box to bare paper but leaves the evidence box on the ink. The text is
        // dropped, so the check looks at the text's own box.
        if (change == 5) {
            t.x0 = 500;
            t.x1 = 684;
        }
        // Both counters start at 9, a value no row expects, to show that the call overwrites them
        // and does not add to them.
        std::uint64_t r = 9, d = 9;
        const auto out = retain_verified_deferred_embedded_text(page.pixels, page.width, page.height, {t}, &r, &d);
        QCOMPARE(out.size(), std::size_t(kept ? 1 : 0));
        QCOMPARE(int(r), retained);
        QCOMPARE(int(d), dropped);
    }

    void separateLines_data()
    {
        QTest::addColumn<QList<double>>("upper"); // box of the text listed second
        QTest::addColumn<QList<double>>("lower"); // box of the text listed first
        QTest::addColumn<bool>("evidence");
        QTest::addColumn<double>("upperY1");
        QTest::addColumn<double>("lowerY0");
        // The lines share the band from 120 to 140 and are cut at its middle, 130.
        QTest::newRow("half a line") << QList<double>{0, 100, 200, 140} << QList<double>{0, 120, 200, 160} << true
                                     << 130.0 << 130.0;
        // The tops differ by 0.5 px, so these are neighbours on one line and stay as they are.
        QTest::newRow("same line level") << QList<double>{0, 100, 200, 140} << QList<double>{100, 100.5, 300, 140.5}
                                         << true << 140.0 << 100.5;
        // The shared band is 102 to 105 with its middle at 103.5. A cut there would leave 3.5 px
        // of each line, so neither is changed.
        QTest::newRow("a half under 4 px") << QList<double>{0, 100, 200, 105} << QList<double>{0, 102, 200, 107}
                                           << true << 105.0 << 102.0;
        // The boxes share 50 of their 200 px of width, too little to count as lines above one
        // another.
        QTest::newRow("little horizontal overlap") << QList<double>{0, 100, 200, 140}
                                                   << QList<double>{150, 120, 350, 160} << true << 140.0 << 120.0;
        QTest::newRow("OCR texts") << QList<double>{0, 100, 200, 140} << QList<double>{0, 120, 200, 160} << false
                                   << 140.0 << 120.0;
    }
    void separateLines()
    {
        QFETCH(QList<double>, upper);
        QFETCH(QList<double>, lower);
        QFETCH(bool, evidence);
        QFETCH(double, upperY1);
        QFETCH(double, lowerY0);
        // The lower line is listed first, so the function has to find out which text is on top and
        // leave the list order alone.
        std::vector<ReconstructedText> texts{evidenceText(lower[0], lower[1], lower[2], lower[3]),
                                             evidenceText(upper[0], upper[1], upper[2], upper[3])};
        for (ReconstructedText &t : texts)
            t.from_embedded_evidence = evidence;
        separate_overlapping_embedded_text_lines(texts);
        QCOMPARE(texts[1].y1, upperY1);
        QCOMPARE(texts[0].y0, lowerY0);
        // Only the facing edges may move. The outer edges and the evidence box keep their values.
        QCOMPARE(texts[1].y0, upper[1]);
        QCOMPARE(texts[0].y1, lower[3]);
        QCOMPARE(texts[0].evidence_y0, lower[1]);
    }

    // Boxes are padded on each side by 0.38 of their unpadded pixel height. Upright, the text is
    // 13.6 pt or 27.2 px high, giving 10.336 px, so the left edge is 20 - 10.336 = 9.664. Turned,
    // it is 88.8 px high, giving 33.744 px.
    void nativeBounds_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("fontSize");
        QTest::addColumn<QList<double>>("matrix");
        QTest::addColumn<QList<double>>("box"); // empty: no box
        // Page 100 x 200 pt at 2 px per point. "AB": 1.48 em; y from -2.8 to 10.8 pt.
        QTest::newRow("upright") << "AB" << 10.0 << QList<double>{1, 0, 0, 1, 10, 50}
                                 << QList<double>{9.664, 268.064, 59.936, 315.936};
        // Turned 90 degrees: x from 50 - 10.8 to 50 + 2.8 pt, y from 50 to 50 + 44.4 pt.
        QTest::newRow("turned 90 degrees") << "ABCDEF" << 10.0 << QList<double>{0, 1, -1, 0, 50, 50}
                                           << QList<double>{78.4 - 33.744, 211.2 - 33.744, 105.6 + 33.744,
                                                            300 + 33.744};
        QTest::newRow("font size 0") << "AB" << 0.0 << QList<double>{1, 0, 0, 1, 10, 50} << QList<double>{};
        QTest::newRow("empty text") << "" << 10.0 << QList<double>{1, 0, 0, 1, 10, 50} << QList<double>{};
        // At the 7.4 pt per letter of the rows above, eleven letters come to 81.4 of 100 pt.
        QTest::newRow("wider than 80% of the page") << "ABCDEFGHJKL" << 10.0 << QList<double>{1, 0, 0, 1, 0, 50}
                                                    << QList<double>{};
        // Eight letters come to 59.2 of 200 pt, or 29.6%. The limit applies before padding: the
        // accepted turned row is 44.4 pt or 22.2% high, although its padded box covers about 39%
        // of the page.
        QTest::newRow("taller than 25% of the page") << "ABCDEFGH" << 10.0 << QList<double>{0, 1, -1, 0, 50, 50}
                                                     << QList<double>{};
    }
    void nativeBounds()
    {
        QFETCH(QString, text);
        QFETCH(double, fontSize);
        QFETCH(QList<double>, matrix);
        QFETCH(QList<double>, box);
        plexa::pdf::TextRun run;
        run.text = text.toStdWString();
        run.font_size = fontSize;
        for (int i = 0; i < 6; ++i)
            run.matrix[i] = matrix[i];
        const PageBitmap page = RegionTests::page(200, 400);
        const auto boxes = estimate_native_text_object_bounds({run}, page, 100, 200);
        QCOMPARE(boxes.size(), std::size_t(box.isEmpty() ? 0 : 1));
        if (box.isEmpty())
            return;
        const QList<double> got{boxes[0].x0, boxes[0].y0, boxes[0].x1, boxes[0].y1};
        for (int i = 0; i < 4; ++i)
            QVERIFY2(std::fabs(got[i] - box[i]) < 1e-6, qPrintable(QStringLiteral("%1: %2 != %3").arg(i).arg(got[i]).arg(box[i])));
        QCOMPARE(boxes[0].score, 1.0);
        // A page width of 0 gives no scale from points to pixels, and the result is empty.
        QVERIFY(estimate_native_text_object_bounds({run}, page, 0, 200).empty());
    }

private:
    // Declared before parser_ and so destroyed after it: the directory outlives the parser that
    // opened a file in it.
    std::unique_ptr<QTemporaryDir> tmp_;
    plexa::pdf::PdfiumParser parser_;
};

} // namespace

// The test class is local to this file, so the runner gets it through this factory as a plain
// QObject.
std::unique_ptr<QObject> makeEmbeddedEvidenceTest()
{
    return std::make_unique<EmbeddedEvidenceTest>();
}

#include "tst_EmbeddedEvidence.moc"
