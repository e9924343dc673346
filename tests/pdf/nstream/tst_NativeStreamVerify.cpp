/*
 * Builds small one-page PDFs in memory and checks how a rewritten page is judged against its
 * source. Most slots feed a source, a candidate and a set of target part ids through the local
 * verify helper, then compare the exact message, so a change of wording in the verifier breaks
 * them. The other slots call the mark readers and the scaled renderer directly, or pass null
 * pages. Slots ending in _data fill the table that the slot of the same name runs through row by
 * row. The PDF library is initialised before the first slot and destroyed after the last, since
 * pages are loaded in between.
 */
#include "NstreamTests.h"

#include "pdf/pdfapi/PdfEdit.h"
#include "pdf/reader/NativeStreamVerify.h"
#include "pdf/reader/ScaledPageRender_p.h"
#include "support/PdfBuilder.h"

#include <QTest>

using namespace NstreamTest;
using plexa::translation::NativeStreamPage;
namespace pa = plexa::pdfapi;
namespace nt = plexa::translation;

namespace {

// Two separate show operators in one text object, so a part can be removed while other text on the
// same line stays.
const std::string kLine = "BT /F1 12 Tf 72 700 Td (Hello) Tj ( World) Tj ET ";
// A blue stroke 20 units wide along y = 100, so it fills x 50 to 500 and y 90 to 110, well away
// from the text at y = 700.
const std::string kDrawing = "0 0 1 RG 20 w 50 100 m 500 100 l S ";

// Folds result and message into one string, so a single comparison in the callers covers both.
std::string verify(const Bytes &source, const Bytes &candidate, const std::set<int> &targets)
{
    LoadedPage a(source), b(candidate);
    // Starts non-empty so that a successful check has to clear the message itself; if it left the
    // string alone, the consistency test below would report it.
    std::string error = "stale";
    const bool ok = nt::verify_native_stream_page(a.page(), b.page(), targets, &error);
    // Success must come with an empty message and failure with a non-empty one; equality of the
    // two flags is the agreeing case.
    if (ok != error.empty())
        return "result and message disagree: " + error;
    return ok ? "ok" : error;
}

} // namespace

class NativeStreamVerifyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { pa::init_library(); }
    void cleanupTestCase() { pa::destroy_library(); }

    void markReaders_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<int>("part");
        QTest::addColumn<int>("replacement");
        auto row = [](const char *name, const char *content, int part, int replacement) {
            QTest::newRow(name) << QString::fromLatin1(content) << part << replacement;
        };
        row("id 0", "/TelvoNativeStreamPart << /Id 0 >> BDC BT /F1 12 Tf (A) Tj ET EMC", 0, -1);
        row("id 12", "/TelvoNativeStreamPart << /Id 12 >> BDC BT /F1 12 Tf (A) Tj ET EMC", 12, -1);
        // The id sits in the page's /Properties resources under /P0, which markReaders sets to 7,
        // so the reader has to follow the name.
        row("named properties", "/TelvoNativeStreamPart /P0 BDC BT /F1 12 Tf (A) Tj ET EMC", 7, -1);
        // A negative id reads as -1, the same answer as no mark at all, not as -3.
        row("negative", "/TelvoNativeStreamPart << /Id -3 >> BDC BT /F1 12 Tf (A) Tj ET EMC", -1, -1);
        row("no id", "/TelvoNativeStreamPart << /Other 3 >> BDC BT /F1 12 Tf (A) Tj ET EMC", -1, -1);
        // A real number is refused rather than cut down to 2.
        row("real id", "/TelvoNativeStreamPart << /Id 2.5 >> BDC BT /F1 12 Tf (A) Tj ET EMC", -1, -1);
        row("no properties", "/TelvoNativeStreamPart BMC BT /F1 12 Tf (A) Tj ET EMC", -1, -1);
        // Two nested part marks give no id even though both say 1: the object would belong to two
        // parts, so neither is picked.
        row("two marks", "/TelvoNativeStreamPart << /Id 1 >> BDC /TelvoNativeStreamPart << /Id 1 >> BDC "
                         "BT /F1 12 Tf (A) Tj ET EMC EMC", -1, -1);
        // The two kinds are read independently of each other, and the id 9 on the foreign /Span
        // mark is ignored.
        row("both kinds", "/Span << /Id 9 >> BDC /TelvoNativeStreamReplacement << /Id 4 >> BDC "
                          "/TelvoNativeStreamPart << /Id 2 >> BDC BT /F1 12 Tf (A) Tj ET EMC EMC EMC", 2, 4);
        row("unmarked", "BT /F1 12 Tf (A) Tj ET", -1, -1);
    }

    void markReaders()
    {
        QFETCH(QString, content);
        QFETCH(int, part);
        QFETCH(int, replacement);
        PdfBuilder builder;
        PdfBuilder::Ref ref = builder.addPage(content.toStdString());
        builder.addResource(ref, "/Font", "/F1", helveticaFont());
        builder.addResource(ref, "/Properties", "/P0", "<< /Id 7 >>");
        LoadedPage page(bytes(builder.save()));
        QVERIFY(page.page());
        // Each row draws a single text object; the count makes sure that object 0 below is that
        // text.
        QCOMPARE(pa::page_count_objects(page.page()), 1);
        pa::PageObject *object = pa::page_get_object(page.page(), 0);
        QCOMPARE(nt::native_stream_part_id(object), part);
        QCOMPARE(nt::native_stream_replacement_id(object), replacement);
    }

    void replacementMarkSurvivesSaving()
    {
        const Bytes overlay = overlayPage(u"Neu", 72, 700, 9);
        LoadedPage page(overlay);
        QCOMPARE(pa::page_count_objects(page.page()), 1);
        QCOMPARE(nt::native_stream_replacement_id(pa::page_get_object(page.page(), 0)), 9);
        // The readers must not mix the two kinds: a replacement mark of 9 leaves the part id at
        // -1.
        QCOMPARE(nt::native_stream_part_id(pa::page_get_object(page.page(), 0)), -1);
    }

    void rewritesPass()
    {
        const Bytes source = helveticaPage(kLine + kDrawing);
        const std::unique_ptr<NativeStreamPage> page = prepare(source);
        QVERIFY(page);
        // Marking changes nothing.
        QCOMPARE(verify(source, page->mapping_pdf(), {}), std::string("ok"));
        std::vector<std::uint8_t> written;
        std::string error;
        // An empty overlay means plain removal of part 0.
        QVERIFY(page->write({0}, {}, &written, &error));
        QCOMPARE(verify(page->mapping_pdf(), written, {0}), std::string("ok"));
        // Without its target the removal is a change.
        QCOMPARE(verify(page->mapping_pdf(), written, {}), std::string("native stream character sets changed"));
        // An overlay marked as replacement is edited text; unmarked it is not.
        QVERIFY(page->write({0}, overlayPage(u"Hola", 72, 700, 0), &written, &error));
        QCOMPARE(verify(page->mapping_pdf(), written, {0}), std::string("ok"));
        QVERIFY(page->write({0}, overlayPage(u"Hola", 72, 700, -1), &written, &error));
        QCOMPARE(verify(page->mapping_pdf(), written, {0}), std::string("native stream character sets changed"));
        // An overlay over the kept text hides it: its glyphs are masked, but
        // the drawing it covers is not.
        QVERIFY(page->write({0}, overlayPage(u"Hola", 60, 97, 0), &written, &error));
        QCOMPARE(verify(page->mapping_pdf(), written, {0}), std::string("ok"));
    }

    void craftedCandidates_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("candidate");
        QTest::addColumn<QString>("expected");
        auto row = [](const char *name, const Bytes &source, const Bytes &candidate, const char *expected) {
            QTest::newRow(name) << toQByteArray(source) << toQByteArray(candidate) << QString::fromLatin1(expected);
        };
        const Bytes base = helveticaPage(kLine + kDrawing);
        row("same", base, base, "ok");
        // The second string gains a trailing space, and spaces do not count as changed characters.
        row("a space more", base, helveticaPage("BT /F1 12 Tf 72 700 Td (Hello) Tj ( World ) Tj ET " + kDrawing),
            "ok");
        // Together with the next row this brackets the position tolerance: a shift of 0.01 passes,
        // one of 0.03 fails.
        row("moved 0.01", base, helveticaPage("BT /F1 12 Tf 72.01 700 Td (Hello) Tj ( World) Tj ET " + kDrawing), "ok");
        row("moved 0.03", base, helveticaPage("BT /F1 12 Tf 72.03 700 Td (Hello) Tj ( World) Tj ET " + kDrawing),
            "native stream moved non-target characters");
        // X occurs nowhere in "Hello World", so the set of characters itself differs. The next row
        // adds an H, which is already in the set, and therefore gets a different message.
        row("inserted new letter", base, helveticaPage(kLine + kDrawing + "BT /F1 12 Tf 300 300 Td (X) Tj ET"),
            "native stream character sets changed");
        row("inserted known letter", base, helveticaPage(kLine + kDrawing + "BT /F1 12 Tf 300 300 Td (H) Tj ET"),
            "native stream changed non-target characters");
        row("recoloured path", base, helveticaPage(kLine + "1 0 0 RG 20 w 50 100 m 500 100 l S "),
            "native stream changed drawing appearance outside edited glyphs");
        // Blue drops from 255 to about 230, a step of about 25 in one channel on 1.8 % of the
        // page, which stays within the limits.
        row("faint recolour", base, helveticaPage(kLine + "0 0 0.9 RG 20 w 50 100 m 500 100 l S "), "ok");
        row("rotated", base, helveticaPage(kLine + kDrawing, 595, 842, "/Rotate", "90"),
            "native stream page geometry changed");
        // The size tolerance lies between 0.005, which passes in a later row, and the 0.02 used
        // here.
        row("media box 0.02 off", base, helveticaPage(kLine + kDrawing, 595.02, 842),
            "native stream page geometry changed");
        row("media box 0.005 off", base, helveticaPage(kLine + kDrawing, 595.005, 842), "ok");
        // The crop box equals the media box, so the visible area is unchanged, yet adding the
        // entry already counts as a geometry change.
        row("crop box", base, helveticaPage(kLine + kDrawing, 595, 842, "/CropBox", "[0 0 595 842]"),
            "native stream page geometry changed");
    }

    void craftedCandidates()
    {
        QFETCH(QByteArray, source);
        QFETCH(QByteArray, candidate);
        QFETCH(QString, expected);
        // No targets are given, so every character on the page has to stay where it was.
        QCOMPARE(QString::fromStdString(verify(bytes(source), bytes(candidate), {})), expected);
    }

    void pixelLimits_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<bool>("passes");
        // About 1.8 % of the pixels change by 39 per channel: the share fails,
        // the mean (0.7) alone would pass.
        QTest::newRow("changed share") << "0.5 G 20 w 50 100 m 500 100 l S" << "0.35 G 20 w 50 100 m 500 100 l S"
                                       << false;
        // The line is 10 long instead of 450: 10 × 20 = 200 of about 501,000 square units, or 0.04
        // % of the page, with the same step of 39.
        QTest::newRow("few changed") << "0.5 G 20 w 50 100 m 60 100 l S" << "0.35 G 20 w 50 100 m 60 100 l S"
                                     << true;
        // Every pixel moves by about 13, none by more than 32: the mean fails.
        QTest::newRow("mean") << "0.9 g 0 0 595 842 re f" << "0.95 g 0 0 595 842 re f" << false;
        // 0.0002 × 255 is about 0.05, so a channel can differ by one level at most.
        QTest::newRow("small mean") << "0.9 g 0 0 595 842 re f" << "0.9002 g 0 0 595 842 re f" << true;
    }

    void pixelLimits()
    {
        QFETCH(QString, source);
        QFETCH(QString, candidate);
        QFETCH(bool, passes);
        // The text follows the drawing so that the full-page fill cannot cover it. It is the same
        // on both sides, which leaves the drawing as the one difference.
        QCOMPARE(verify(helveticaPage(source.toStdString() + " " + kLine),
                        helveticaPage(candidate.toStdString() + " " + kLine), {}),
                 std::string(passes ? "ok" : "native stream changed drawing appearance outside edited glyphs"));
    }

    // A 12 pt M is about 10 wide and 8.6 high, so its mask covers the whole 4 × 4 page. With no
    // pixel left to compare, the check must fail, although nothing but the target was removed.
    void fullyMaskedPage()
    {
        PdfBuilder builder;
        PdfBuilder::Ref ref = builder.addPage("BT /F1 12 Tf 0 0 Td (M) Tj ET", 4, 4);
        builder.addResource(ref, "/Font", "/F1", helveticaFont());
        const std::unique_ptr<NativeStreamPage> page = prepare(bytes(builder.save()));
        QVERIFY(page);
        std::vector<std::uint8_t> written;
        std::string error;
        QVERIFY(page->write({0}, {}, &written, &error));
        QCOMPARE(verify(page->mapping_pdf(), written, {0}),
                 std::string("native stream changed drawing appearance outside edited glyphs"));
    }

    void tinyPageRendersOnePixel()
    {
        LoadedPage page(helveticaPage("0 g 0 0 1 10 re f", 0.5, 10));
        nt::ScaledRendering rendering;
        QVERIFY(nt::render_scaled_page(page.page(), 0.5, &rendering));
        // 0.5 × 0.5 gives 0.25 pixels, which is raised to one so the image is never empty; the
        // height is simply 10 × 0.5 = 5.
        QCOMPARE(rendering.width, 1);
        QCOMPARE(rendering.height, 5);
        // Two empty pages also pass, so a page without characters is no error.
        QCOMPARE(verify(helveticaPage("", 0.5, 10), helveticaPage("", 0.5, 10), {}), std::string("ok"));
    }

    void missingPage()
    {
        LoadedPage page(helveticaPage(kLine));
        std::string error;
        // A null page on either side is reported as a geometry change instead of being
        // dereferenced.
        QVERIFY(!nt::verify_native_stream_page(nullptr, page.page(), {}, &error));
        QCOMPARE(error, std::string("native stream page geometry changed"));
        QVERIFY(!nt::verify_native_stream_page(page.page(), nullptr, {}, &error));
        // error still holds the message of the failed call above, so this also shows that success
        // clears it.
        QVERIFY(nt::verify_native_stream_page(page.page(), page.page(), {}, &error));
        QVERIFY(error.empty());
    }
};

std::unique_ptr<QObject> makeNativeStreamVerifyTest()
{
    return std::make_unique<NativeStreamVerifyTest>();
}

#include "tst_NativeStreamVerify.moc"
