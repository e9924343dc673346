/*
 * Runs probe_vector_page_edit_safety and probe_excluded_rect on pages built from short PDF content
 * streams. The probe tests pass a document, a page index and a scale, then read the returned
 * record: its error text, the flags measured, had_text and stable, and the pixel figures. Where a
 * test needs a particular regeneration it passes a callback as fourth argument, which shifts the
 * drawing, records the texts or reports failure. The PDF library has to be initialised before the
 * first page is loaded and destroyed after the last one, which initTestCase and cleanupTestCase
 * do.
 */
#include "NstreamTests.h"

#include "pdf/pdfapi/PdfEdit.h"
#include "pdf/reader/VectorEditProbe_p.h"
#include "support/PdfBuilder.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace NstreamTest;
namespace pa = plexa::pdfapi;
namespace nt = plexa::translation;

namespace {

const char *const kInvalid = "invalid PDF page or scale for vector edit safety probe";

// Forty grey bars across the page and a line of text.
std::string stripes()
{
    // Bars are 7 points wide at a pitch of 14, the last from x 566 to 573. They end at y 800, just
    // under the text baseline at 808, so most of the drawing lies well away from the text.
    std::string content = "0.3 g ";
    for (int i = 0; i < 40; ++i)
        content += std::to_string(20 + 14 * i) + " 40 7 760 re f ";
    return content + "0 g BT /F1 14 Tf 72 808 Td (Pump station) Tj ET";
}

// Regeneration that also moves every path by one point, as a faulty
// content writer would.
bool regenerateShifted(pa::Page *page)
{
    // Objects that are not paths, or whose matrix cannot be read, are passed over. A matrix that
    // cannot be written ends the run with false, which the probe would report as a failed
    // regeneration.
    for (int i = 0; i < pa::page_count_objects(page); ++i) {
        pa::PageObject *object = pa::page_get_object(page, i);
        pa::FsMatrix m;
        if (pa::page_obj_get_type(object) != pa::PAGEOBJ_PATH || !pa::page_obj_get_matrix(object, &m))
            continue;
        // The e entry is the horizontal translation. The bars are upright, so moving them sideways
        // changes both long edges of each bar; at scale 0.5 the shift is half a pixel.
        m.e += 1;
        if (!pa::page_obj_set_matrix(object, &m))
            return false;
    }
    return pa::page_generate_content(page);
}

} // namespace

// Q_OBJECT in a .cpp file needs the generated .moc included at the end of that file, otherwise the
// meta-object code is missing.
class VectorEditProbeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { pa::init_library(); }
    void cleanupTestCase() { pa::destroy_library(); }

    void invalidArguments_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<double>("scale");
        QTest::addColumn<bool>("nullDocument");
        QTest::newRow("no document") << 0 << 0.5 << true;
        QTest::newRow("index -1") << -1 << 0.5 << false;
        // The document has one page, so index 1 is the first one past the end.
        QTest::newRow("index = count") << 1 << 0.5 << false;
        QTest::newRow("scale 0") << 0 << 0.0 << false;
        QTest::newRow("negative scale") << 0 << -0.5 << false;
        QTest::newRow("infinite scale") << 0 << std::numeric_limits<double>::infinity() << false;
        QTest::newRow("NaN scale") << 0 << std::nan("") << false;
    }

    void invalidArguments()
    {
        QFETCH(int, index);
        QFETCH(double, scale);
        QFETCH(bool, nullDocument);
        LoadedPage loaded(helveticaPage(stripes()));
        const nt::VectorPageEditSafety result =
            nt::probe_vector_page_edit_safety(nullDocument ? nullptr : loaded.document(), index, scale);
        // All rows share one message, so a caller cannot tell from it which argument was refused.
        QCOMPARE(result.error, std::string(kInvalid));
        QVERIFY(!result.measured && !result.had_text && !result.stable);
    }

    void withoutText_data()
    {
        QTest::addColumn<QString>("content");
        QTest::newRow("drawing only") << "0 0 1 RG 10 w 50 50 m 500 500 l S";
        QTest::newRow("no content") << "";
    }

    void withoutText()
    {
        QFETCH(QString, content);
        LoadedPage loaded(helveticaPage(content.toStdString()));
        const nt::VectorPageEditSafety result = nt::probe_vector_page_edit_safety(loaded.document(), 0, 0.5);
        QVERIFY(result.error.empty());
        // A page without text counts as measured and stable although nothing was compared. Zero
        // compared pixels are an error only when there was text, as fullyExcludedPage shows.
        QVERIFY(result.measured && !result.had_text && result.stable);
        QCOMPARE(result.compared_pixels, std::uint64_t(0));
    }

    void regenerationKeepsTheDrawing()
    {
        LoadedPage loaded(helveticaPage(stripes()));
        const nt::VectorPageEditSafety result = nt::probe_vector_page_edit_safety(loaded.document(), 0, 0.5);
        QVERIFY2(result.error.empty(), result.error.c_str());
        QVERIFY(result.measured && result.had_text && result.stable);
        QCOMPARE(result.changed_pixel_ratio, 0.0);
        // The upper bound is strict because the pixels around the edited text are left out of the
        // comparison.
        QVERIFY(result.compared_pixels > 0 && result.compared_pixels < 298u * 421u);
        // The source document is only read.
        QCOMPARE(pa::get_page_count(loaded.document()), 1);
    }

    void movedDrawingIsUnstable()
    {
        LoadedPage loaded(helveticaPage(stripes()));
        // The callback takes the place of the regeneration used in the previous test; page and
        // scale are the same, so the shift alone makes the result unstable.
        const nt::VectorPageEditSafety result =
            nt::probe_vector_page_edit_safety(loaded.document(), 0, 0.5, regenerateShifted);
        QVERIFY2(result.error.empty(), result.error.c_str());
        QVERIFY(result.measured && result.had_text && !result.stable);
        QVERIFY(result.changed_pixel_ratio > 0.005);
    }

    void onlyTheFirstTextIsEdited()
    {
        LoadedPage loaded(helveticaPage("BT /F1 12 Tf 72 700 Td (First) Tj ET BT /F1 12 Tf 72 300 Td (Second) Tj ET"));
        std::vector<std::u16string> texts;
        // The callback runs after the probe has edited the page, so it sees the texts as they are
        // about to be written.
        const nt::VectorPageEditSafety result =
            nt::probe_vector_page_edit_safety(loaded.document(), 0, 0.5, [&texts](pa::Page *p) {
                for (int i = 0; i < pa::page_count_objects(p); ++i) {
                    // Starts zeroed, so an object for which nothing is written yields an empty
                    // string.
                    unsigned short buffer[64] = {};
                    pa::text_obj_get_text(pa::page_get_object(p, i), nullptr, buffer, sizeof buffer);
                    texts.emplace_back(reinterpret_cast<const char16_t *>(buffer));
                }
                // The page still has to be regenerated here; returning false would end the probe
                // with an error.
                return pa::page_generate_content(p);
            });
        QVERIFY2(result.error.empty(), result.error.c_str());
        QVERIFY(result.stable);
        // The first text has become a single space and the second is untouched. Two entries also
        // show that the callback ran once.
        QCOMPARE(texts, (std::vector<std::u16string>{u" ", u"Second"}));
    }

    void failedRegeneration()
    {
        LoadedPage loaded(helveticaPage(stripes()));
        const nt::VectorPageEditSafety result =
            nt::probe_vector_page_edit_safety(loaded.document(), 0, 0.5, [](pa::Page *) { return false; });
        QCOMPARE(result.error, std::string("could not rewrite vector edit safety probe page"));
        // The text is found before regeneration starts, so had_text is set while measured stays
        // false.
        QVERIFY(result.had_text && !result.measured && !result.stable);
    }

    void fullyExcludedPage()
    {
        // On a page of 12 x 12 points the margin of at least 6 points around the letter covers
        // everything, leaving no pixel to compare.
        LoadedPage loaded(helveticaPage("BT /F1 12 Tf 1 1 Td (M) Tj ET", 12, 12));
        const nt::VectorPageEditSafety result = nt::probe_vector_page_edit_safety(loaded.document(), 0, 0.5);
        QCOMPARE(result.error, std::string("vector edit safety probe had no comparable pixels"));
        QVERIFY(!result.measured && result.had_text && !result.stable);
        QCOMPARE(result.compared_pixels, std::uint64_t(0));
    }

    void margins_data()
    {
        QTest::addColumn<double>("boxHeight");
        QTest::addColumn<int>("margin");
        // The margin is twice the box height, held between 6 and 36: 2 gives 4 and is raised to 6,
        // 10 gives 20, 30 gives 60 and is cut to 36.
        QTest::newRow("2 pt high: at least 6") << 2.0 << 6;
        QTest::newRow("10 pt high: twice the height") << 10.0 << 20;
        QTest::newRow("30 pt high: at most 36") << 30.0 << 36;
    }

    void margins()
    {
        QFETCH(double, boxHeight);
        QFETCH(int, margin);
        LoadedPage loaded(helveticaPage("", 400, 400));
        // One pixel a point: the box (100, 200)-(150, 200 + h) grown by the margin.
        const std::optional<nt::ExcludedRect> rect =
            nt::probe_excluded_rect(loaded.page(), 100, 200, 150, 200 + boxHeight, 400, 400);
        QVERIFY(rect);
        QCOMPARE(rect->x0, 100 - margin);
        // The right and bottom edges lie one pixel further out than the margin. For the 10 point
        // box the rectangle is x 80 to 171 and y 170 to 221.
        QCOMPARE(rect->x1, 150 + margin + 1);
        // PDF y grows upwards and raster y downwards, so the top of the box gives y0 and its
        // bottom gives y1.
        QCOMPARE(rect->y0, 400 - int(200 + boxHeight) - margin);
        QCOMPARE(rect->y1, 400 - 200 + margin + 1);
        // Clamped to the rendering; a box off the page excludes nothing.
        const std::optional<nt::ExcludedRect> clamped = nt::probe_excluded_rect(loaded.page(), -50, -50, 500, 500, 400, 400);
        QVERIFY(clamped);
        QCOMPARE(clamped->x0, 0);
        QCOMPARE(clamped->x1, 400);
        QCOMPARE(clamped->y0, 0);
        QCOMPARE(clamped->y1, 400);
        // The box is 2 points high, so its margin is 6 and its right edge comes to about -54,
        // which is clamped to 0. The result is an empty rectangle, not a missing one.
        const std::optional<nt::ExcludedRect> outside = nt::probe_excluded_rect(loaded.page(), -100, 10, -60, 12, 400, 400);
        QVERIFY(outside);
        QCOMPARE(outside->x1, 0);
        // A coordinate that is not a number gives no rectangle at all, unlike a box off the page.
        QVERIFY(!nt::probe_excluded_rect(loaded.page(), std::nan(""), 0, 1, 1, 400, 400));
    }
};

std::unique_ptr<QObject> makeVectorEditProbeTest()
{
    return std::make_unique<VectorEditProbeTest>();
}

#include "tst_VectorEditProbe.moc"
