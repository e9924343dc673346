/*
 * Checks how PdfiumParser walks a PDF page and reports it to a consumer as a begin call, then
 * paths, texts and images, then an end call. Most tests write a small PDF with PdfBuilder and pass
 * it to Opened, which opens the file, walks page 0 and keeps the recorded calls and the stderr
 * text for the assertions. Glyph outlines are not part of those calls: they are asked of the
 * reader after the walk, by run index. Two table-driven tests skip the PDF and call the pixel and
 * colour helpers directly. The last two tests cover PDFs on disk, checking run text against the
 * pdfapi text layer, and the doctool command line.
 */
#include "ReaderTests.h"

#include "pdf/pdfapi/PdfApi.h"
#include "pdf/reader/PdfiumParser_p.h"
#include "support/PdfBuilder.h"
#include "support/TestSupport.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <cmath>
#include <stdexcept>

using namespace plexa::pdf;
using namespace ReaderTest;

namespace {

// A reader over one built file; the file lives as long as the fixture.
struct Opened
{
    // Members are destroyed in reverse order, so the reader goes before the directory that holds
    // its file. Keep dir declared first.
    QTemporaryDir dir;
    PdfiumParser reader;
    RecordingConsumer consumer;
    // Stays false both when the open fails and when the walk fails, so a test that needs to tell a
    // quiet page from an unread one checks this as well as errors.
    bool walked = false;
    std::string errors;

    // Does all the work in the constructor, so a test has only to build its PDF and look at the
    // results. Only page 0 is walked.
    explicit Opened(PdfBuilder &builder)
    {
        // An early return leaves the consumer without calls and errors empty.
        if (!reader.open(writePdf(dir, builder.save()).toStdString()))
            return;
        // Capture starts after the open, so errors holds only what the page walk wrote to stderr.
        // The text must be copied out here, because the capture ends with the constructor.
        StderrCapture capture;
        walked = reader.parse_page(0, consumer);
        errors = capture.text();
    }
};

// The tolerance is absolute, not relative, and the bound itself passes. A NaN on either side
// compares false, so a broken coordinate fails the test instead of slipping through.
bool near(double a, double b, double tolerance = 1e-4)
{
    return std::abs(a - b) <= tolerance;
}

// Debian's own PDF manuals, where installed.
QStringList debianPdfs()
{
    // Only paths that exist are returned. On a machine without these packages the list is empty
    // and the loops over it do nothing.
    QStringList out;
    for (const char *path : {"/usr/share/doc/libtasn1-doc/libtasn1.pdf",
                             "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"}) {
        if (QFileInfo::exists(QLatin1String(path)))
            out << QLatin1String(path);
    }
    return out;
}

// An axial shading that runs from red at x = 0 to blue at x = 100, given as the body of a resource
// that the page content paints with the sh operator.
const char *kShading = "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 100 0]"
                       " /Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >>";

// Throws from the add_text of the page's object number 3.
struct ThrowingConsumer : RecordingConsumer
{
    // Counts calls to add_text, including the one that throws.
    int texts = 0;
    void add_text(const TextRun &run, const TextStyle &style) override
    {
        // The post-increment makes the second call throw and lets later ones through again. The
        // throw comes before the base class records anything, so the refused run is missing from
        // calls.
        if (texts++ == 1)
            throw std::runtime_error("refused");
        RecordingConsumer::add_text(run, style);
    }
};

} // namespace

// QTest finds the tests through the private slots. A slot with the suffix _data runs first and
// fills a table, and the slot of the same name then runs once per row, reading the columns with
// QFETCH. Column names and types must match between the two. As the class lives in a .cpp file,
// its moc output is included at the end, after the definition.
class PageWalkTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rotatedPageMapsPoints_data()
    {
        QTest::addColumn<QString>("rotate");
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("y");
        // Media box 200 × 300, path point (10, 20).
        QTest::newRow("0") << "0" << 10.0 << 20.0;
        // Worked through: with x = 10, y = 20 and a displayed height of 200, the point lands at
        // (20, 200 - 10) = (20, 190).
        QTest::newRow("90") << "90" << 20.0 << 190.0;   // (y, H - x), H = 200 displayed
        QTest::newRow("180") << "180" << 190.0 << 280.0; // (W - x, H - y)
        QTest::newRow("270") << "270" << 280.0 << 10.0;  // (W - y, x), W = 300 displayed
    }
    void rotatedPageMapsPoints()
    {
        QFETCH(QString, rotate);
        QFETCH(double, x);
        QFETCH(double, y);
        PdfBuilder builder;
        auto page = builder.addPage("10 20 m 50 60 l S", 200, 300);
        builder.setPageKey(page, "/Rotate", rotate.toStdString());
        Opened o(builder);
        QVERIFY(o.walked);
        const auto &calls = o.consumer.calls;
        // Begin, one path, end. The index 1 used below relies on this count.
        QCOMPARE(calls.size(), std::size_t(3));
        QCOMPARE(calls.front().kind, std::string("begin"));
        // A quarter turn either way swaps the sides, so the 200 × 300 page is announced as 300 ×
        // 200, while 180 keeps its size.
        const bool turned = rotate == "90" || rotate == "270";
        QCOMPARE(calls.front().width, turned ? 300.0 : 200.0);
        QCOMPARE(calls.front().height, turned ? 200.0 : 300.0);
        QCOMPARE(calls.back().kind, std::string("end"));
        const auto &ops = calls[1].ops;
        QCOMPARE(ops.size(), std::size_t(2));
        QCOMPARE(int(ops[0].kind), 0);
        QVERIFY2(near(ops[0].points[0].x, x) && near(ops[0].points[0].y, y),
                 qPrintable(QStringLiteral("%1,%2").arg(ops[0].points[0].x).arg(ops[0].points[0].y)));
    }

    // The inner form's matrix applies first, then the outer one. Point (1, 1) is moved by (10, 20)
    // to (11, 21) and then doubled to (22, 42); (2, 2) goes through (12, 22) to (24, 44). The
    // reverse order would give (12, 22) for the first point.
    void formsNestAndComposeMatrices()
    {
        PdfBuilder builder;
        auto page = builder.addPage("/A Do");
        auto a = builder.addForm(page, "/A", "/B Do", "[0 0 500 500]", "[2 0 0 2 0 0]");
        builder.addForm(a, "/B", "1 1 m 2 2 l S", "[0 0 500 500]", "[1 0 0 1 10 20]");
        Opened o(builder);
        const auto paths = o.consumer.of("path");
        QCOMPARE(paths.size(), std::size_t(1));
        QVERIFY(near(paths[0]->ops[0].points[0].x, 22) && near(paths[0]->ops[0].points[0].y, 42));
        QVERIFY(near(paths[0]->ops[1].points[0].x, 24) && near(paths[0]->ops[1].points[0].y, 44));
    }

    // Each form draws one line at x = its own index and then calls the next, so the paths show how
    // deep the walk went. Sixteen paths with the last at x = 15 mean that X0 to X15 were entered
    // and X16 was not.
    void formsNestedTwentyDeepStopAfterSixteen()
    {
        PdfBuilder builder;
        PdfBuilder::Ref owner = builder.addPage("/X0 Do");
        // Each new form becomes the owner of the next, which puts /X1 in the resources of X0 and
        // so on. The last form calls nothing.
        for (int i = 0; i < 20; ++i) {
            const std::string next = i + 1 < 20 ? " /X" + std::to_string(i + 1) + " Do" : "";
            const std::string content = std::to_string(i) + " 0 m " + std::to_string(i) + " 5 l S" + next;
            owner = builder.addForm(owner, "/X" + std::to_string(i), content, "[0 0 500 500]");
        }
        Opened o(builder);
        const auto paths = o.consumer.of("path");
        QCOMPARE(paths.size(), std::size_t(16));
        QVERIFY(near(paths.back()->ops[0].points[0].x, 15));
        // The whole text is compared, so the message must come exactly once and no other may join
        // it.
        QCOMPARE(o.errors, std::string("pdfium: form recursion depth limit reached\n"));
    }

    // The kinds are the codes of PathOp: 0 for a move, 1 for a line, 2 for a curve and 4 for a
    // close. The last three columns describe the pen after the page matrix: its width along the
    // long axis, the ratio of short to long axis, and the angle of the long axis in degrees.
    void pathOperationsAndStyles_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QList<int>>("kinds");
        QTest::addColumn<bool>("stroke");
        QTest::addColumn<bool>("fill");
        QTest::addColumn<double>("pageWidth");
        QTest::addColumn<double>("axisRatio");
        QTest::addColumn<double>("axisAngle");
        QTest::newRow("closed rectangle") << QByteArray("0 0 m 10 0 l 10 10 l 0 10 l h S")
                                          << QList<int>{0, 1, 1, 1, 4} << true << false << 1.0 << 1.0 << 0.0;
        QTest::newRow("curve") << QByteArray("0 0 m 1 2 3 4 5 6 c S") << QList<int>{0, 2} << true << false << 1.0
                               << 1.0 << 0.0;
        // A pen of width 3 under a doubling of x becomes an ellipse 6 wide and 3 high: width 6,
        // ratio 3 / 6 = 0.5, long axis at 0 degrees.
        QTest::newRow("x scaled by 2") << QByteArray("q 2 0 0 1 0 0 cm 3 w 0 0 m 10 10 l S Q") << QList<int>{0, 1}
                                       << true << false << 6.0 << 0.5 << 0.0;
        // The long axis exactly vertical: 90, not the 0 of a vanished eigenvector row.
        QTest::newRow("y scaled by 2") << QByteArray("q 1 0 0 2 0 0 cm 3 w 0 0 m 10 10 l S Q") << QList<int>{0, 1}
                                       << true << false << 6.0 << 0.5 << 90.0;
        // The matrix is a doubling of x followed by a 30 degree turn: (2 cos 30, 2 sin 30) =
        // (1.732, 1) and (-sin 30, cos 30) = (-0.5, 0.866). The long axis turns with it.
        QTest::newRow("turned 30 degrees, x scaled by 2")
            << QByteArray("q 1.7320508 1 -0.5 0.8660254 0 0 cm 3 w 0 0 m 10 10 l S Q") << QList<int>{0, 1} << true
            << false << 6.0 << 0.5 << 30.0;
        // A round pen has no long axis, and the expected angle is then 0.
        QTest::newRow("uniform scale") << QByteArray("q 2 0 0 2 0 0 cm 3 w 0 0 m 10 10 l S Q") << QList<int>{0, 1}
                                       << true << false << 6.0 << 1.0 << 0.0;
        // Without a stroke the pen fields keep 1, 1 and 0, although the content sets a width of 3
        // and scales x.
        QTest::newRow("filled, unstroked") << QByteArray("q 2 0 0 1 0 0 cm 3 w 0 0 m 10 0 l 10 10 l f Q")
                                           << QList<int>{0, 1, 1} << false << true << 1.0 << 1.0 << 0.0;
    }
    void pathOperationsAndStyles()
    {
        QFETCH(QByteArray, content);
        QFETCH(QList<int>, kinds);
        QFETCH(bool, stroke);
        QFETCH(bool, fill);
        QFETCH(double, pageWidth);
        QFETCH(double, axisRatio);
        QFETCH(double, axisAngle);
        PdfBuilder builder;
        builder.addPage(content.toStdString());
        Opened o(builder);
        const auto paths = o.consumer.of("path");
        QCOMPARE(paths.size(), std::size_t(1));
        QList<int> got;
        for (const PathOp &op : paths[0]->ops)
            got << op.kind;
        QCOMPARE(got, kinds);
        const PathStyle &s = paths[0]->pathStyle;
        QCOMPARE(s.stroke, stroke);
        QCOMPARE(s.fill, fill);
        QVERIFY2(near(s.page_width, pageWidth), qPrintable(QString::number(s.page_width)));
        QVERIFY2(near(s.axis_ratio, axisRatio), qPrintable(QString::number(s.axis_ratio)));
        // The sign is dropped before comparing, so a vertical axis passes whether it is given as
        // 90 or -90.
        QVERIFY2(near(std::abs(s.axis_angle), axisAngle), qPrintable(QString::number(s.axis_angle)));
        QVERIFY(o.errors.empty());
    }

    // The q and Q pairs matter: they keep the red, the round cap and the dash of the line from
    // reaching the filled area, whose dash must be empty. The line sets no fill colour, so its
    // fill is the default black, index 7.
    void strokeParametersAndColours()
    {
        PdfBuilder builder;
        builder.addPage("q 1 0 0 RG 1 J 2 w [3 2] 0 d 0 0 m 10 0 l S Q "
                        "q 0.5 0.5 0.5 rg 0 0 m 10 0 l 10 10 l f* Q");
        Opened o(builder);
        const auto paths = o.consumer.of("path");
        QCOMPARE(paths.size(), std::size_t(2));
        const PathStyle &line = paths[0]->pathStyle;
        QCOMPARE(int(line.stroke_color), 1);
        QCOMPARE(int(line.fill_color), 7);
        QVERIFY(line.round_cap);
        QCOMPARE(line.width, 2.0);
        QCOMPARE(line.dash, (std::vector<double>{3, 2}));
        const PathStyle &area = paths[1]->pathStyle;
        QVERIFY(area.fill && area.even_odd && !area.stroke);
        QCOMPARE(int(area.fill_color), 8);
        QVERIFY(area.dash.empty());
    }

    void shadingGivesNothing()
    {
        PdfBuilder builder;
        auto page = builder.addPage("q /Sh1 sh Q 0 0 m 5 5 l S");
        builder.addResource(page, "/Shading", "/Sh1", kShading);
        Opened o(builder);
        // Begin, the one path after the shading, and end. The shading leaves neither a call nor a
        // message.
        QCOMPARE(o.consumer.calls.size(), std::size_t(3));
        QVERIFY(o.errors.empty());
    }

    // The first run is plain text. The second uses render mode 3, which paints nothing, yet must
    // still arrive with its text and with visible set to false. A path follows to show that it
    // takes no entry in the glyph store.
    void textRuns()
    {
        PdfBuilder builder;
        auto page = builder.addPage("BT /F1 12 Tf 72 700 Td (Hello) Tj ET "
                                    "BT 3 Tr 1 0 0 rg /F2 10 Tf 2 0 0 2 100 500 Tm (Hid) Tj ET "
                                    "0 0 m 5 5 l S");
        builder.addStandardFont(page, "/F1", "/Helvetica");
        builder.addStandardFont(page, "/F2", "/ABCDEF+Helvetica");
        Opened o(builder);
        const auto texts = o.consumer.of("text");
        QCOMPARE(texts.size(), std::size_t(2));
        const TextRun &hello = texts[0]->run;
        QCOMPARE(hello.text, std::wstring(L"Hello"));
        QCOMPARE(hello.font_name, std::string("Helvetica"));
        QCOMPARE(hello.font_size, 12.0);
        QVERIFY(near(hello.matrix[4], 72) && near(hello.matrix[5], 700));
        QVERIFY(texts[0]->textStyle.visible);
        QCOMPARE(int(texts[0]->textStyle.color), 7);
        const TextRun &hidden = texts[1]->run;
        QCOMPARE(hidden.text, std::wstring(L"Hid"));
        // The subset prefix stays part of the font name.
        QCOMPARE(hidden.font_name, std::string("ABCDEF+Helvetica"));
        // The matrix carries the scale of 2 from Tm, and the font size is not multiplied into it.
        QVERIFY(near(hidden.matrix[0], 2) && near(hidden.matrix[4], 100) && near(hidden.matrix[5], 500));
        QVERIFY(!texts[1]->textStyle.visible);
        QCOMPARE(int(texts[1]->textStyle.color), 1);
        // The run's own colour stays 7 here, while the style's colour follows the red fill set by
        // rg.
        QCOMPARE(int(hidden.color), 7);
        // One glyph-store entry per run, in order; Hello's first contour sits at its origin.
        QVERIFY(!o.reader.run_glyph_outlines(0).empty());
        QVERIFY(!o.reader.run_glyph_outlines(1).empty());
        // An index past the last run gives an empty result, not an error.
        QVERIFY(o.reader.run_glyph_outlines(2).empty());
        const auto contours = o.reader.run_glyph_outlines(0);
        double minX = 1e9, minY = 1e9;
        for (const auto &contour : contours) {
            // Every contour must open with a move. front() also needs each contour to be
            // non-empty.
            QCOMPARE(int(contour.front().kind), 0);
            for (const PathOp &op : contour) {
                // Only moves and lines count here; curves are left out, as their control points
                // need not lie on the outline. The bounds below allow for the small gap left of
                // the H and for round letters dipping just under the baseline at 700.
                if (op.kind == 0 || op.kind == 1)
                    minX = std::min(minX, op.points[0].x), minY = std::min(minY, op.points[0].y);
            }
        }
        QVERIFY2(minX > 72 && minX < 75 && minY > 699 && minY < 702, qPrintable(QStringLiteral("%1 %2").arg(minX).arg(minY)));
        QVERIFY(o.errors.empty());
    }

    void textOnARotatedPageCarriesThePageMatrix()
    {
        PdfBuilder builder;
        auto page = builder.addPage("BT /F1 12 Tf 72 100 Td (A) Tj ET", 200, 300);
        builder.setPageKey(page, "/Rotate", "90");
        builder.addStandardFont(page, "/F1", "/Helvetica");
        Opened o(builder);
        const auto texts = o.consumer.of("text");
        QCOMPARE(texts.size(), std::size_t(1));
        const double *m = texts[0]->run.matrix;
        // (72, 100) → (100, 200 - 72); the run turns a quarter clockwise.
        QVERIFY(near(m[4], 100) && near(m[5], 128));
        // The page turn sends (x, y) to (y, 200 - x), so the text's x direction (1, 0) becomes (0,
        // -1) and its y direction (0, 1) becomes (1, 0).
        QVERIFY(near(m[0], 0) && near(m[1], -1) && near(m[2], 1) && near(m[3], 0));
    }

    // Each glyph's outline lands on the layer's ink box of its character.
    void glyphOutlinesCoverTheCharacterBox()
    {
        PdfBuilder builder;
        // The four runs cover two plain placements, a stretch in x only, and a quarter turn, so a
        // matrix applied in the wrong order or with swapped terms shifts a box.
        auto page = builder.addPage("BT /F1 20 Tf 72 700 Td (H) Tj ET BT /F1 20 Tf 120 700 Td (A) Tj ET "
                                    "BT /F1 31 Tf 2 0 0 1 160 600 Tm (x) Tj ET BT /F1 20 Tf 0 1 -1 0 300 500 Tm (L) Tj ET");
        builder.addStandardFont(page, "/F1", "/Helvetica");
        Opened o(builder);
        const std::size_t runs = o.consumer.of("text").size();
        QCOMPARE(runs, std::size_t(4));
        std::vector<std::uint8_t> bytes;
        // Opens the same file a second time through pdfapi, so the expected boxes come from the
        // text layer and not from the reader under test.
        plexa::pdfapi::Document *doc = load_document_from_file(o.dir.filePath("t.pdf").toStdString(), bytes, nullptr);
        plexa::pdfapi::Page *p = plexa::pdfapi::load_page(doc, 0);
        plexa::pdfapi::TextPage *text = plexa::pdfapi::text_load_page(p);
        std::vector<int> drawn; // one drawn character per run
        for (int i = 0; i < plexa::pdfapi::text_count_chars(text); ++i) {
            // The text layer adds characters of its own, such as spaces and line breaks between
            // separate runs. Skipping them leaves one character per run, which lets drawn[run]
            // pair with the run index.
            if (plexa::pdfapi::text_is_generated(text, i) == 0)
                drawn.push_back(i);
        }
        QCOMPARE(drawn.size(), runs);
        for (std::size_t run = 0; run < runs; ++run) {
            double l = 1e9, r = -1e9, b = 1e9, t = -1e9;
            for (const auto &contour : o.reader.run_glyph_outlines(run)) {
                for (const PathOp &op : contour) {
                    // Number of points an operation carries: three for a curve, none for a close,
                    // one for a move or line. Reading more would take in unused slots of points.
                    const int n = op.kind == 2 ? 3 : op.kind == 4 ? 0 : 1;
                    for (int k = 0; k < n; ++k) {
                        l = std::min(l, op.points[k].x), r = std::max(r, op.points[k].x);
                        b = std::min(b, op.points[k].y), t = std::max(t, op.points[k].y);
                    }
                }
            }
            double cl = 0, cr = 0, cb = 0, ct = 0;
            QVERIFY(plexa::pdfapi::text_get_char_box(text, drawn[run], &cl, &cr, &cb, &ct));
            QVERIFY2(near(l, cl, 0.05) && near(r, cr, 0.05) && near(b, cb, 0.05) && near(t, ct, 0.05),
                     qPrintable(QStringLiteral("run %1: %2 %3 %4 %5 vs %6 %7 %8 %9")
                                    .arg(run).arg(l).arg(b).arg(r).arg(t).arg(cl).arg(cb).arg(cr).arg(ct)));
        }
        // Closed in the reverse order of loading: text page, page, document.
        plexa::pdfapi::text_close_page(text);
        plexa::pdfapi::close_page(p);
        plexa::pdfapi::close_document(doc);
    }

    // Only the code for b is mapped, to the pair D83D DE00, which must become the single character
    // U+1F600: 0x10000 + 0x3D × 0x400 + 0x200. This needs a wchar_t of 32 bits.
    void surrogatePairsBecomeOneCodePoint()
    {
        PdfBuilder builder;
        auto page = builder.addPage("BT /F1 12 Tf 72 700 Td (abc) Tj ET");
        builder.addResource(page, "/Font", "/F1",
                            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 97 /LastChar 99"
                            " /Widths [500 500 500] >>");
        builder.setToUnicode(page, "/F1", "begincmap 1 beginbfchar <62> <D83DDE00> endbfchar endcmap");
        Opened o(builder);
        const auto texts = o.consumer.of("text");
        QCOMPARE(texts.size(), std::size_t(1));
        QCOMPARE(texts[0]->run.text, std::wstring(L"a\U0001F600c"));

        // Unpaired halves are treated differently: a lone low half (DC00) is dropped, while a lone
        // high half (D800) is kept as it is. The valid pair at the end is still joined, so seven
        // units give five characters.
        const unsigned short lone[] = {0x41, 0xDC00, 0x42, 0xD800, 0x43, 0xD83D, 0xDE00};
        QCOMPARE(detail::decode_utf16(lone, 7), (std::wstring{L'A', L'B', wchar_t(0xD800), L'C', wchar_t(0x1F600)}));
    }

    // The page holds five objects, numbered from 0: two paths, two texts and a path. The second
    // text is number 3 and throws. The walk must report it, go on to the last path and still send
    // the end call, and parse_page must still return true.
    void throwingConsumerLosesOneObject()
    {
        PdfBuilder builder;
        auto page = builder.addPage("0 0 m 1 1 l S 0 0 m 2 2 l S BT /F1 9 Tf 9 9 Td (a) Tj ET "
                                    "BT /F1 9 Tf 9 19 Td (b) Tj ET 0 0 m 4 4 l S");
        builder.addStandardFont(page, "/F1", "/Helvetica");
        QTemporaryDir dir;
        PdfiumParser reader;
        QVERIFY(reader.open(writePdf(dir, builder.save()).toStdString()));
        // Built by hand instead of through Opened, whose consumer is a plain RecordingConsumer.
        ThrowingConsumer consumer;
        StderrCapture capture;
        QVERIFY(reader.parse_page(0, consumer));
        QCOMPARE(capture.text(), std::string("pdfium: object 3 parse failed: refused\n"));
        QCOMPARE(consumer.of("path").size(), std::size_t(3));
        QCOMPARE(consumer.of("text").size(), std::size_t(1));
        QCOMPARE(consumer.calls.back().kind, std::string("end"));
    }

    void imagesCarryPlacementAndPixels()
    {
        PdfBuilder builder;
        auto page = builder.addPage("q 40 0 0 20 100 200 cm /Im1 Do Q q 0 30 -30 0 300 300 cm /Im2 Do Q");
        // The length is passed because the pixels contain zero bytes, which would end a plain C
        // string early.
        builder.addImage(page, "/Im1", 2, 1, std::string("\xff\x00\x00\x00\x00\xff", 6));
        builder.addImage(page, "/Im2", 1, 1, std::string("\x80", 1), true);
        Opened o(builder);
        const auto images = o.consumer.of("image");
        QCOMPARE(images.size(), std::size_t(2));
        const ImageInfo &a = images[0]->image;
        QVERIFY(near(a.origin.x, 100) && near(a.origin.y, 200));
        QVERIFY(near(a.top_left.x, 100) && near(a.top_left.y, 220));
        QVERIFY(near(a.width, 40) && near(a.height, 20) && near(a.rotation, 0));
        QCOMPARE(a.pixel_width, 2);
        QCOMPARE(a.pixel_height, 1);
        QCOMPARE(a.rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 255}));
        // The matrix sends the image's x side to (0, 30): length 30, direction 90 degrees. The
        // single grey byte 0x80 is spread to 128, 128, 128 with full alpha.
        const ImageInfo &b = images[1]->image;
        QVERIFY(near(b.rotation, 90) && near(b.width, 30));
        QCOMPARE(b.rgba, (std::vector<std::uint8_t>{128, 128, 128, 255}));
        QVERIFY(o.errors.empty());
    }

    // Images are decoded up to the page's pixel limit; the one that would
    // pass it comes by geometry and pixel size alone, with a note.
    void imagesPastThePageLimitAreNotDecoded()
    {
        PdfBuilder builder;
        auto page = builder.addPage("q 100 0 0 100 0 0 cm /Im1 Do Q q 100 0 0 100 200 0 cm /Im2 Do Q");
        builder.addImage(page, "/Im1", 4000, 5000, std::string(20'000'000, '\x40'), true);
        // The limit counts the pixels of the whole page, not of one image. The first image takes
        // 4000 × 5000 = 20,000,000; the second would bring the sum to 40,004,000, just over
        // 40,000,000. Neither would pass the limit alone.
        builder.addImage(page, "/Im2", 4000, 5001, std::string(20'004'000, '\x40'), true);
        Opened o(builder);
        const auto images = o.consumer.of("image");
        QCOMPARE(images.size(), std::size_t(2));
        QCOMPARE(images[0]->image.rgba.size(), std::size_t(4000) * 5000 * 4);
        const ImageInfo &refused = images[1]->image;
        QVERIFY(refused.rgba.empty());
        QCOMPARE(refused.pixel_width, 4000);
        QCOMPARE(refused.pixel_height, 5001);
        QVERIFY(near(refused.width, 100));
        QCOMPARE(o.errors, std::string("pdfium: image of 4000 x 5001 pixels exceeds the page's decoding limit "
                                       "of 40000000 pixels, geometry only\n"));
    }

    // Each row converts one pixel. The source bytes come as blue, green, red, so red and blue
    // change places in the result. Format 3 ignores its fourth byte and gives alpha 255, while
    // format 4 keeps it as alpha.
    void bitmapRowsToRgba_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("rgba");
        QTest::newRow("gray") << 1 << QByteArray("\x40", 1) << QByteArray("\x40\x40\x40\xff", 4);
        QTest::newRow("bgr") << 2 << QByteArray("\x01\x02\x03", 3) << QByteArray("\x03\x02\x01\xff", 4);
        QTest::newRow("bgrx") << 3 << QByteArray("\x01\x02\x03\x09", 4) << QByteArray("\x03\x02\x01\xff", 4);
        QTest::newRow("bgra") << 4 << QByteArray("\x01\x02\x03\x09", 4) << QByteArray("\x03\x02\x01\x09", 4);
        // Colours are divided by alpha and rounded: with alpha 128, red 30 × 255 / 128 = 59.8
        // becomes 60 (0x3c), green 20 becomes 40 and blue 10 becomes 20.
        QTest::newRow("premultiplied") << 5 << QByteArray("\x0a\x14\x1e\x80", 4) << QByteArray("\x3c\x28\x14\x80", 4);
        // Alpha 0 must not lead to a division by zero; the colours pass through with only their
        // order changed.
        QTest::newRow("premultiplied alpha 0") << 5 << QByteArray("\x0a\x14\x1e\x00", 4)
                                               << QByteArray("\x1e\x14\x0a\x00", 4);
        QTest::newRow("premultiplied alpha 255") << 5 << QByteArray("\x0a\x14\x1e\xff", 4)
                                                 << QByteArray("\x1e\x14\x0a\xff", 4);
        // A colour above its alpha saturates instead of wrapping to its low 8 bits.
        QTest::newRow("premultiplied damaged") << 5 << QByteArray("\xc8\x10\x20\x40", 4)
                                               << QByteArray("\x80\x40\xff\x40", 4);
    }
    void bitmapRowsToRgba()
    {
        QFETCH(int, format);
        QFETCH(QByteArray, source);
        QFETCH(QByteArray, rgba);
        std::uint8_t out[4] = {0, 0, 0, 0};
        QVERIFY(detail::convert_row_to_rgba(reinterpret_cast<const std::uint8_t *>(source.constData()), format, 1, out));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(out), 4), rgba);
    }

    // Black and white share index 7, which is why default black strokes and texts elsewhere expect
    // 7.
    void nearestColourIndex_data()
    {
        QTest::addColumn<uint>("r");
        QTest::addColumn<uint>("g");
        QTest::addColumn<uint>("b");
        QTest::addColumn<int>("aci");
        QTest::newRow("black") << 0u << 0u << 0u << 7;
        QTest::newRow("white") << 255u << 255u << 255u << 7;
        QTest::newRow("dark red") << 200u << 10u << 10u << 1;
        QTest::newRow("grey 128") << 128u << 128u << 128u << 8;
        QTest::newRow("grey 100") << 100u << 100u << 100u << 250;
        QTest::newRow("olive") << 128u << 128u << 10u << 252;
        QTest::newRow("silver") << 190u << 190u << 190u << 9;
    }
    void nearestColourIndex()
    {
        QFETCH(uint, r);
        QFETCH(uint, g);
        QFETCH(uint, b);
        QFETCH(int, aci);
        QCOMPARE(int(nearest_aci(r, g, b)), aci);
    }

    // Every committed PDF walks quietly, and its runs hold the page's drawn text.
    void committedPdfsWalkQuietly()
    {
        QStringList files;
        QDirIterator it(TestSupport::sourceDir() + QStringLiteral("/tests/data/pdf"), {QStringLiteral("*.pdf")});
        while (it.hasNext())
            files << it.next();
        // Checked before the Debian files join the list, so they cannot make up for missing test
        // data.
        QVERIFY(files.size() >= 5);
        for (const QString &debian : debianPdfs())
            files << debian;
        for (const QString &path : files) {
            PdfiumParser reader;
            QVERIFY(reader.open(path.toStdString()));
            for (int p = 0; p < reader.page_count(); ++p) {
                RecordingConsumer consumer;
                // A fresh capture per page ties any message to the page that wrote it.
                StderrCapture capture;
                QVERIFY(reader.parse_page(p, consumer));
                QCOMPARE(capture.text(), std::string());
                std::wstring joined;
                for (const auto *t : consumer.of("text"))
                    joined += t->run.text;
                std::vector<std::uint8_t> bytes;
                plexa::pdfapi::Document *doc = load_document_from_file(path.toStdString(), bytes, nullptr);
                plexa::pdfapi::Page *page = plexa::pdfapi::load_page(doc, p);
                plexa::pdfapi::TextPage *text = plexa::pdfapi::text_load_page(page);
                std::wstring drawn;
                for (int i = 0; i < plexa::pdfapi::text_count_chars(text); ++i) {
                    // Characters the text layer made up have no counterpart in the page's runs, so
                    // only drawn ones enter the comparison. The order must match too, since both
                    // sides are joined into one string.
                    if (plexa::pdfapi::text_is_generated(text, i) == 0)
                        drawn.push_back(wchar_t(plexa::pdfapi::text_get_unicode(text, i)));
                }
                plexa::pdfapi::text_close_page(text);
                plexa::pdfapi::close_page(page);
                plexa::pdfapi::close_document(doc);
                QVERIFY2(joined == drawn, qPrintable(path + QStringLiteral(" page %1: ").arg(p + 1)
                                                     + QString::fromStdWString(joined) + QStringLiteral(" | ")
                                                     + QString::fromStdWString(drawn)));
                // The count is that of this page alone, so outlines left over from an earlier page
                // with more runs would show up here.
                QVERIFY(reader.run_glyph_outlines(consumer.of("text").size()).empty());
            }
        }
    }

    // Runs doctool as a separate process and reads its output as one JSON object per line, each
    // naming its call.
    void walkTool()
    {
        const QString doctool = TestSupport::binDir() + QStringLiteral("/doctool");
        const QString shapes = TestSupport::sourceDir() + QStringLiteral("/tests/data/pdf/cairo-shapes.pdf");
        const auto result = TestSupport::run(doctool, {"pdf", "walk", "--glyphs", shapes});
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.err.isEmpty(), result.err.constData());
        QStringList calls;
        for (const QByteArray &line : result.out.split('\n')) {
            if (!line.isEmpty())
                calls << QJsonDocument::fromJson(line).object().value("call").toString();
        }
        QVERIFY(calls.size() > 4);
        QCOMPARE(calls.first(), QStringLiteral("begin_page"));
        QVERIFY(calls.contains("add_path") && calls.contains("add_text") && calls.contains("add_image"));
        // The evidence must follow the end of the page directly. If both were missing, indexOf
        // would give -1 twice and 0 would not equal -1, so the check still fails.
        QCOMPARE(calls.indexOf("end_page") + 1, calls.indexOf("outline_evidence"));
        QVERIFY(result.out.contains("\"contours\":[[[0,"));
        // Every Debian PDF walks without a message.
        for (const QString &pdf : debianPdfs()) {
            const auto walked = TestSupport::run(doctool, {"pdf", "walk", pdf});
            QCOMPARE(walked.exitCode, 0);
            QVERIFY2(walked.err.isEmpty(), walked.err.constData());
        }
        // The exit codes differ by cause: 1 when page 9 is asked of this file, 2 when no file is
        // named.
        QCOMPARE(TestSupport::run(doctool, {"pdf", "walk", "--page", "9", shapes}).exitCode, 1);
        QCOMPARE(TestSupport::run(doctool, {"pdf", "walk"}).exitCode, 2);
    }
};

// Gives callers the tests as a plain QObject that they own, so the class itself can stay private
// to this source.
std::unique_ptr<QObject> makePageWalkTest()
{
    return std::make_unique<PageWalkTests>();
}

#include "tst_PageWalk.moc"
