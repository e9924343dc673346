/*
 * Exercises a PDF reading and writing layer through its C-style functions, with documents mostly
 * built in memory by PdfBuilder. A typical test writes a content stream, opens the saved bytes,
 * walks from document to page to page object or text page, and compares the numbers read with ones
 * worked out by hand. Library starts and stops are counted, so most test classes pair a start in
 * init() with a stop in cleanup() around each test function and data row. Handles sit in
 * unique_ptr wrappers, while bitmaps, annotations and loose image objects are released by hand.
 * The cross-check class instead runs the doctool program and Python scripts as separate processes
 * and judges them by exit code, and main() runs the classes one after another.
 */
#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfEdit.h"

#include "support/PdfBuilder.h"
#include "support/PdfFixtures.h"
#include "support/TestSupport.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QRegularExpression>
#include <QTest>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace plexa::pdfapi;

namespace {

// Stateless deleters let unique_ptr close these handles on the early returns that a failed QVERIFY
// or QCOMPARE makes. unique_ptr skips its deleter for a null pointer, so a refused load needs no
// special case.
struct DocumentCloser
{
    void operator()(Document *d) const { close_document(d); }
};
struct PageCloser
{
    void operator()(Page *p) const { close_page(p); }
};
using DocumentPtr = std::unique_ptr<Document, DocumentCloser>;
using PagePtr = std::unique_ptr<Page, PageCloser>;
// The text page is declared after its page wherever both are locals, so it is closed first when
// the scope ends.
struct TextPageCloser
{
    void operator()(TextPage *t) const { text_close_page(t); }
};
using TextPagePtr = std::unique_ptr<TextPage, TextPageCloser>;

// The loader gets a pointer into the caller's array, so callers keep the bytes in a named variable
// that outlives the document instead of passing a temporary. A refused load gives an empty
// DocumentPtr, which tests as false.
DocumentPtr open(const QByteArray &bytes, const char *password = nullptr)
{
    return DocumentPtr(load_mem_document(bytes.constData(), int(bytes.size()), password));
}

// The default size is A4 in points, 595 by 842, and several tests compare against these two
// numbers. The page draws one short line, so it also has one object to read and render.
QByteArray onePage(double width = 595, double height = 842)
{
    PdfBuilder builder;
    builder.addPage("0 0 m 10 10 l S", width, height);
    return builder.save();
}

} // namespace

// Covers loading, passwords, page indexes, signature counting, threading and the rule on who may
// include Qt. These tests look at handles and counts and barely touch the page's content.
class PdfApiDocumentTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls init() and cleanup() around each test function, and again for each row of a
    // data-driven one, so the use count is raised and dropped once per row.
    void init() { init_library(); }
    void cleanup() { destroy_library(); }

    // The count goes from base to base + 2 and then down by three stops to 0, which works out only
    // if base is 1, the start made by init(). A fourth stop must leave 0 and not reach -1.
    void startStopIsCountedAndSparesOpenDocuments()
    {
        // Read after init(), so it already includes this test's own start.
        const int base = library_use_count();
        init_library();
        init_library();
        QCOMPARE(library_use_count(), base + 2);
        const QByteArray bytes = onePage();
        DocumentPtr doc = open(bytes);
        QVERIFY(doc);
        destroy_library();
        destroy_library();
        destroy_library(); // the test's own start, now stopped too
        QCOMPARE(library_use_count(), 0);
        destroy_library(); // a stop without a start does nothing
        QCOMPARE(library_use_count(), 0);
        // The open document keeps working after the last stop.
        QCOMPARE(get_page_count(doc.get()), 1);
        // Loading a page here, at a use count of 0, shows that an open document does not depend on
        // the library still being started.
        PagePtr page(load_page(doc.get(), 0));
        QVERIFY(page);
        QCOMPARE(get_page_width_f(page.get()), 595.0f);
        init_library(); // matched by cleanup()
    }

    // Each row gives the file's bytes, the password to offer and whether a document should come
    // back. The rows that open hold exactly one page, which the test relies on when it checks the
    // page count.
    void loadRefusesWhatIsNoDocument_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("opens");
        const QByteArray good = onePage();
        PdfBuilder locked;
        locked.addPage("");
        // save() takes the user password first and the owner password second. The rows below show
        // that either one opens the file and that a wrong or missing one does not.
        const QByteArray userLocked = locked.save("secret", "owner");
        PdfBuilder ownerOnly;
        ownerOnly.addPage("");
        // With an empty user password the file is encrypted but opens for anybody, so the row that
        // uses it offers no password and still expects a document.
        const QByteArray emptyUser = ownerOnly.save("", "owner");
        QTest::newRow("plain") << good << QByteArray() << true;
        QTest::newRow("not a pdf") << QByteArray("hello, world\n") << QByteArray() << false;
        QTest::newRow("empty") << QByteArray() << QByteArray() << false;
        QTest::newRow("header only") << QByteArray("%PDF-1.7\n%%EOF\n") << QByteArray() << false;
        // The first third keeps the header but loses the end of the file, where a PDF keeps its
        // trailer and the offset of its cross-reference table.
        QTest::newRow("truncated") << good.left(good.size() / 3) << QByteArray() << false;
        QTest::newRow("user password, none given") << userLocked << QByteArray() << false;
        QTest::newRow("user password, wrong") << userLocked << QByteArray("nope") << false;
        QTest::newRow("user password, right") << userLocked << QByteArray("secret") << true;
        QTest::newRow("owner password opens") << userLocked << QByteArray("owner") << true;
        QTest::newRow("empty user password") << emptyUser << QByteArray() << true;
    }

    void loadRefusesWhatIsNoDocument()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, password);
        QFETCH(bool, opens);
        // isNull() tells "no password given" from an empty one: a default QByteArray is null and
        // becomes nullptr. Testing isEmpty() would merge the two cases.
        DocumentPtr doc = open(bytes, password.isNull() ? nullptr : password.constData());
        QCOMPARE(bool(doc), opens);
        // A refused load leaves nothing to count, so the page count is compared just for the rows
        // that open.
        if (opens)
            QCOMPARE(get_page_count(doc.get()), 1);
    }

    void loadsFromFile()
    {
        // The directory object must stay alive to the end of the test, because a QTemporaryDir
        // removes its files when it is destroyed.
        auto dir = TestSupport::makeTempDir();
        const QString path = dir->filePath("one.pdf");
        QVERIFY(TestSupport::writeFile(path, onePage()));
        // toLocal8Bit() makes a temporary that lives to the end of the full expression, so the
        // pointer stays valid during the call but must not be stored. The null second argument
        // means that no password is offered.
        DocumentPtr doc(load_document(path.toLocal8Bit().constData(), nullptr));
        QVERIFY(doc);
        QCOMPARE(get_page_count(doc.get()), 1);
        // A path that does not exist and a null path both give a null document, just as bytes that
        // are no PDF do.
        QVERIFY(!load_document(dir->filePath("missing.pdf").toLocal8Bit().constData(), nullptr));
        QVERIFY(!load_document(nullptr, nullptr));
    }

    // With two pages the valid indexes are 0 and 1, so -1 and 2 test the first value outside on
    // either side. A null document gives no page and a page count of 0.
    void pageIndexesOutsideAreRefused()
    {
        PdfBuilder builder;
        builder.addPage("");
        builder.addPage("");
        const QByteArray bytes = builder.save();
        DocumentPtr doc = open(bytes);
        QCOMPARE(get_page_count(doc.get()), 2);
        QVERIFY(!load_page(doc.get(), -1));
        QVERIFY(!load_page(doc.get(), 2));
        QVERIFY(!load_page(nullptr, 0));
        QCOMPARE(get_page_count(nullptr), 0);
        // The second page is loaded before the document is closed and its height is read
        // afterwards, so the page must keep alive whatever it needs from the document.
        PagePtr second(load_page(doc.get(), 1));
        QVERIFY(second);
        // A page closed after its document is still sound.
        doc.reset();
        QCOMPARE(get_page_height_f(second.get()), 842.0f);
    }

    // Three signature fields are added and two of them get a value, so the count is 2: a field
    // that is still blank is no signature. A document without form fields gives 0.
    void signaturesCountFieldsWithValues()
    {
        PdfBuilder builder;
        auto page = builder.addPage("");
        builder.addSignatureField(page, "signed", true);
        builder.addSignatureField(page, "blank", false);
        builder.addSignatureField(page, "signed2", true);
        const QByteArray bytes = builder.save();
        DocumentPtr doc = open(bytes);
        QCOMPARE(get_signature_count(doc.get()), 2);
        const QByteArray plain = onePage();
        DocumentPtr none = open(plain);
        QCOMPARE(get_signature_count(none.get()), 0);
    }

    // Four threads each open the same bytes ten times as separate documents. Thread 0 just opens
    // and reads a size, while threads 1 to 3 also extract text, fetch a glyph outline and render.
    // The start made by init() stays in force until cleanup(), so the use count does not fall to 0
    // between the rounds.
    void documentsOnSeveralThreads()
    {
        // Distinct documents on different threads at once (run under TSan too).
        // A reader loop starting and stopping the library beside full walks
        // (objects, text, glyph outlines through FreeType, rendering) on other threads.
        PdfBuilder builder;
        // The text is drawn first and the line second, so the workers find the text object at
        // index 0.
        auto page = builder.addPage("BT /F1 10 Tf 72 700 Td (Hello) Tj ET 0 0 m 10 10 l S");
        builder.addStandardFont(page, "/F1", "/Helvetica");
        const QByteArray bytes = builder.save();
        std::vector<std::thread> threads;
        // Workers count failures and leave the comparison to the test's own thread. A QtTest macro
        // that fails returns from the enclosing function, which here would be the lambda, and
        // would skip its destroy_library().
        std::atomic<int> failures{0};
        for (int t = 0; t < 4; ++t) {
            // The loop variable t is captured by value because it changes while the threads run.
            // The bytes and the counter are captured by reference, which is sound because the
            // joins below come before either goes out of scope.
            threads.emplace_back([&bytes, &failures, t] {
                for (int i = 0; i < 10; ++i) {
                    init_library();
                    DocumentPtr doc = open(bytes);
                    // A failed open gives a null page instead of a call on a null document, and
                    // the next check counts it as a failure.
                    PagePtr page(doc ? load_page(doc.get(), 0) : nullptr);
                    if (!page || get_page_width_f(page.get()) != 595.0f)
                        ++failures;
                    // Thread 0 skips the walk, so its quick starts and stops fall in the middle of
                    // the others' longer work.
                    if (t > 0 && page) {
                        TextPagePtr text(text_load_page(page.get()));
                        Font *font = text_obj_get_font(page_get_object(page.get(), 0));
                        // "Hello" has five characters, and the outline of H must come back from
                        // the font's substitute program. Either one missing counts as a single
                        // failure for the round.
                        if (text_count_chars(text.get()) != 5 || !font_get_glyph_path(font, 'H', 10))
                            ++failures;
                        Bitmap *bitmap = bitmap_create(60, 80, 1);
                        // The colour is 0xAARRGGBB, so this fills the bitmap with opaque white
                        // before the page is drawn over it.
                        bitmap_fill_rect(bitmap, 0, 0, 60, 80, 0xFFFFFFFF);
                        render_page_bitmap(bitmap, page.get(), 0, 0, 60, 80, 0, 0);
                        bitmap_destroy(bitmap);
                    }
                    // This stop comes while the page and document of the round are still open,
                    // since they are closed as the loop body ends. The layer has to allow that
                    // order.
                    destroy_library();
                }
            });
        }
        // A std::thread destroyed while joinable ends the program, so the joins come before any
        // comparison that could return early.
        for (auto &thread : threads)
            thread.join();
        QCOMPARE(failures.load(), 0);
    }

    // Reads the layer's source files as text and fails on the first one that includes a Qt header
    // outside the places skipped below. It needs the source tree at run time, not just the built
    // program.
    void onlyTheRenderSourceUsesQt()
    {
        const QString root = TestSupport::sourceDir() + "/src/pdf";
        // Subdirectories are searched too, so a new folder under src/pdf falls under the rule
        // without a change here.
        QDirIterator it(root, {"*.h", "*.cpp"}, QDir::Files, QDirIterator::Subdirectories);
        // Built from pieces: a literal include line would confuse moc.
        const QRegularExpression qtInclude(QStringLiteral("^\\s*#\\s*") + "include\\s*[<\"](Q[A-Za-z]|qt)",
                                           QRegularExpression::MultilineOption);
        int files = 0;
        while (it.hasNext()) {
            const QString path = it.next();
            // Files are counted before the skips, so the check after the loop speaks of the
            // directory walk and not of how many files were searched.
            ++files;
            // The render source is the one file of the layer itself that may include Qt.
            if (path.endsWith("/pdfapi/PdfRender.cpp"))
                continue;
            // The translation provider and engine talk to the network through Qt.
            if (path.contains("/pdf/translation/client/") || path.contains("/pdf/translation/engine/"))
                continue;
            const QString text = QString::fromUtf8(TestSupport::readFile(path));
            // qpdf's headers are <qpdf/...>: lower case, not Qt.
            QVERIFY2(!qtInclude.match(text).hasMatch(), qPrintable(path + " includes Qt"));
        }
        // A wrong root would give an empty walk and a test that passes without looking at
        // anything. Requiring more than three files catches that.
        QVERIFY(files > 3);
    }
};

// Covers the page's size, boxes and rotation, and the mapping between page coordinates (y up, in
// points) and device pixels (y down).
class PdfApiPageTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { init_library(); }
    void cleanup() { destroy_library(); }

    // Rotation is expected in quarter turns from 0 to 3, reduced to one full circle: -90 reads as
    // 3, and 450 as 1, because 450 - 360 = 90. An odd number of quarter turns swaps width and
    // height.
    void sizeFollowsCropBoxAndRotation_data()
    {
        QTest::addColumn<QString>("rotate");
        QTest::addColumn<QString>("cropBox");
        QTest::addColumn<float>("width");
        QTest::addColumn<float>("height");
        QTest::addColumn<int>("rotation");
        QTest::newRow("plain") << "" << "" << 595.0f << 842.0f << 0;
        QTest::newRow("90") << "90" << "" << 842.0f << 595.0f << 1;
        QTest::newRow("180") << "180" << "" << 595.0f << 842.0f << 2;
        QTest::newRow("270") << "270" << "" << 842.0f << 595.0f << 3;
        QTest::newRow("-90") << "-90" << "" << 842.0f << 595.0f << 3;
        QTest::newRow("450") << "450" << "" << 842.0f << 595.0f << 1;
        // The crop box sets the size: 310 - 10 = 300 wide and 420 - 20 = 400 high. Its corners may
        // come in either order, and the part outside the media box is cut off, so -50 to 100
        // becomes 0 to 100.
        QTest::newRow("crop") << "" << "[10 20 310 420]" << 300.0f << 400.0f << 0;
        QTest::newRow("crop reversed") << "" << "[310 420 10 20]" << 300.0f << 400.0f << 0;
        QTest::newRow("crop beyond media") << "" << "[-50 -50 100 100]" << 100.0f << 100.0f << 0;
        QTest::newRow("crop and 90") << "90" << "[10 20 310 420]" << 400.0f << 300.0f << 1;
    }

    void sizeFollowsCropBoxAndRotation()
    {
        QFETCH(QString, rotate);
        QFETCH(QString, cropBox);
        QFETCH(float, width);
        QFETCH(float, height);
        QFETCH(int, rotation);
        PdfBuilder builder;
        auto page = builder.addPage("");
        // An empty string leaves the key out of the page altogether, so the plain rows test the
        // defaults and not a written zero.
        if (!rotate.isEmpty())
            builder.setPageKey(page, "/Rotate", rotate.toStdString());
        if (!cropBox.isEmpty())
            builder.setPageKey(page, "/CropBox", cropBox.toStdString());
        const QByteArray bytes = builder.save();
        DocumentPtr doc = open(bytes);
        PagePtr p(load_page(doc.get(), 0));
        QVERIFY(p);
        QCOMPARE(get_page_width_f(p.get()), width);
        QCOMPARE(get_page_height_f(p.get()), height);
        QCOMPARE(page_get_rotation(p.get()), rotation);
        // The values start at -1, so the 0 expected for the left edge has to come from the call.
        float l = -1, b = -1, r = -1, t = -1;
        // The media box comes back as stored, neither turned nor cropped, so its left edge is 0
        // and its top 842 in every row.
        QVERIFY(page_get_media_box(p.get(), &l, &b, &r, &t));
        QCOMPARE(l, 0.0f);
        QCOMPARE(t, 842.0f);
        // The crop box getter succeeds just when the page has such a box. It does not fall back on
        // the media box, although the size functions do.
        QCOMPARE(page_get_crop_box(p.get(), &l, &b, &r, &t), !cropBox.isEmpty());
    }

    // In a PDF dictionary a null value means that the key is absent. The size then falls back to
    // US Letter, 612 by 792, while the box getter still reports that there is no media box.
    void missingMediaBoxIsLetter()
    {
        PdfBuilder builder;
        auto page = builder.addPage("");
        builder.setPageKey(page, "/MediaBox", "null");
        const QByteArray bytes = builder.save();
        DocumentPtr doc = open(bytes);
        PagePtr p(load_page(doc.get(), 0));
        QVERIFY(p);
        QCOMPARE(get_page_width_f(p.get()), 612.0f);
        QCOMPARE(get_page_height_f(p.get()), 792.0f);
        float l, b, r, t;
        QVERIFY(!page_get_media_box(p.get(), &l, &b, &r, &t));
    }

    // The page shows as 842 by 595 and is drawn on 1169 by 826 pixels. A quarter turn clockwise
    // puts page y along device x: 742 * 1169 / 842 = 1030.2 gives 1030, and 100 * 826 / 595 =
    // 138.8 gives 139.
    void pageToDeviceOnATurnedA4()
    {
        PdfBuilder builder;
        auto page = builder.addPage("");
        builder.setPageKey(page, "/Rotate", "90");
        const QByteArray bytes = builder.save();
        DocumentPtr doc = open(bytes);
        PagePtr p(load_page(doc.get(), 0));
        int x = 0, y = 0;
        QVERIFY(page_to_device(p.get(), 0, 0, 1169, 826, 0, 100, 742, &x, &y));
        QCOMPARE(x, 1030);
        QCOMPARE(y, 139);
        double px = 0, py = 0;
        QVERIFY(device_to_page(p.get(), 0, 0, 1169, 826, 0, x, y, &px, &py));
        // One pixel is about 0.72 units here, so rounding to whole pixels loses at most about 0.36
        // on each axis. The point comes back as roughly (100.13, 741.88), 0.17 away.
        QVERIFY2(std::hypot(px - 100, py - 742) <= 0.36, qPrintable(QString("%1 %2").arg(px).arg(py)));
    }

    // Covers all 16 pairs of a page turn and an extra device turn, so that sums beyond a full
    // circle, such as 270 degrees plus three quarters, are tested as well.
    void pageToDeviceRoundTrips_data()
    {
        QTest::addColumn<QString>("rotate");
        QTest::addColumn<int>("extra");
        for (int r = 0; r < 4; ++r)
            for (int extra = 0; extra < 4; ++extra)
                QTest::addRow("page %d, device %d", r * 90, extra) << QString::number(r * 90) << extra;
    }

    void pageToDeviceRoundTrips()
    {
        QFETCH(QString, rotate);
        QFETCH(int, extra);
        PdfBuilder builder;
        // The crop box leaves 500 by 360 units starting at (50, 20), so a mapping that forgets the
        // crop origin or uses the media box lands in the wrong place.
        auto page = builder.addPage("", 600, 400);
        builder.setPageKey(page, "/Rotate", rotate.toStdString());
        builder.setPageKey(page, "/CropBox", "[50 20 550 380]");
        const QByteArray bytes = builder.save();
        DocumentPtr doc = open(bytes);
        PagePtr p(load_page(doc.get(), 0));
        // Unturned, the 500 by 360 units map to 1000 by 720 at exactly 2 pixels a unit. After an
        // odd number of turns the axes scale differently, 1000 / 360 and 720 / 500.
        const int sx = 1000, sy = 720;
        int x = 0, y = 0;
        // The first two points are opposite corners of the crop box, and the third lies inside it
        // at fractional coordinates that must be rounded.
        for (const auto &pt : {std::pair{50.0, 20.0}, {550.0, 380.0}, {123.4, 321.0}}) {
            QVERIFY(page_to_device(p.get(), 10, 20, sx, sy, extra, pt.first, pt.second, &x, &y));
            // The device area starts at (10, 20), so no point may fall left of it or above it; one
            // pixel is allowed for rounding.
            QVERIFY(x >= 10 - 1 && y >= 20 - 1);
            double px = 0, py = 0;
            QVERIFY(device_to_page(p.get(), 10, 20, sx, sy, extra, x, y, &px, &py));
            // The coarsest scale is 720 / 500 = 1.44 pixels a unit, where half a pixel is 0.35
            // units. The limit of 0.71 is about half a unit on both axes together.
            QVERIFY2(std::hypot(px - pt.first, py - pt.second) <= 0.71,
                     qPrintable(QString("%1,%2 -> %3,%4 -> %5,%6").arg(pt.first).arg(pt.second)
                                    .arg(x).arg(y).arg(px).arg(py)));
        }
        QVERIFY(!page_to_device(nullptr, 0, 0, 10, 10, 0, 0, 0, &x, &y));
    }
};

namespace {

// One page drawing `content`, with the document kept alive beside it.
struct OnePage
{
    // Members are built in this order and destroyed in reverse, so the page closes before the
    // document and the document before the bytes it was loaded from. Reordering them would also
    // make open() read bytes that are not yet set.
    QByteArray bytes;
    DocumentPtr doc;
    PagePtr page;

    // A document that fails to open leaves the page null without a call on the null document. The
    // constructor reports nothing, so a test notices through its own checks.
    explicit OnePage(PdfBuilder &builder)
        : bytes(builder.save())
        , doc(open(bytes))
        , page(doc ? load_page(doc.get(), 0) : nullptr)
    {
    }
};

// Gives left, bottom, right, top in the order of the call. A refused call gives an empty list,
// which near() then finds different from any four numbers.
QList<float> boundsOf(PageObject *o)
{
    float l = 0, b = 0, r = 0, t = 0;
    if (!page_obj_get_bounds(o, &l, &b, &r, &t))
        return {};
    return {l, b, r, t};
}

// Compares element by element, with a difference of exactly the tolerance still accepted. The
// sizes are compared first, so an empty list from a failed read cannot match an expected box.
bool near(const QList<float> &a, const QList<float> &b, float tolerance = 0.01f)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i)
        if (std::fabs(a[i] - b[i]) > tolerance)
            return false;
    return true;
}

// Formats the numbers for failure messages; it has no part in the comparison itself.
QString show(const QList<float> &v)
{
    QStringList parts;
    for (float f : v)
        parts << QString::number(f);
    return parts.join(' ');
}

// A simple font whose every glyph is 500 thousandths of an em wide.
std::string fixedFont()
{
    // The array needs one width for each code from /FirstChar to /LastChar, 32 to 126, which makes
    // 95 entries. At 10 pt a glyph then advances 5 pt and at 12 pt it advances 6 pt, and the
    // positions expected in the text tests are built on that.
    std::string widths;
    for (int i = 32; i <= 126; ++i)
        widths += "500 ";
    return "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding /FirstChar 32"
           " /LastChar 126 /Widths [" + widths + "] /FontDescriptor << /Type /FontDescriptor"
           " /FontName /Helvetica /Ascent 718 /Descent -207 /Flags 32 /FontBBox [-166 -225 1000 931]"
           " /ItalicAngle 0 /StemV 88 /CapHeight 718 >> >>";
}

} // namespace

// Covers what a content stream turns into: paths, text, images and forms as objects, with the
// colour, matrix, marks and clip in force when each was drawn.
class PdfApiObjectTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { init_library(); }
    void cleanup() { destroy_library(); }

    // The stream holds four paths, but the last ends in n, which paints nothing, so three objects
    // are expected. The checks then go through the stroked line, the filled rectangle and the
    // curve in drawing order.
    void pathsCarryGeometryAndStyle()
    {
        PdfBuilder builder;
        builder.addPage("q 1 0 0 1 10 20 cm 2 w 1 J [3 2] 1 d 0 0 1 RG 0 0 m 100 0 l S Q\n"
                        "0.5 g 10 10 50 30 re f\n"
                        "0 0 m 10 0 10 10 0 10 c h B*\n"
                        "5 5 m 6 6 l n\n");
        OnePage p(builder);
        QCOMPARE(page_count_objects(p.page.get()), 3);

        PageObject *line = page_get_object(p.page.get(), 0);
        QCOMPARE(page_obj_get_type(line), PAGEOBJ_PATH);
        // The cm moves the origin by (10, 20). That shift appears in the object's matrix, while
        // the segment points stay as they were written.
        FsMatrix m;
        QVERIFY(page_obj_get_matrix(line, &m));
        QCOMPARE(m.e, 10.0f);
        QCOMPARE(m.f, 20.0f);
        QCOMPARE(path_count_segments(line), 2);
        float x = -1, y = -1;
        QVERIFY(path_segment_get_point(path_get_path_segment(line, 1), &x, &y));
        QCOMPARE(x, 100.0f); // object space, before the matrix
        QCOMPARE(path_segment_get_type(path_get_path_segment(line, 0)), SEGMENT_MOVETO);
        int fillMode = -1;
        bool stroke = false;
        QVERIFY(path_get_draw_mode(line, &fillMode, &stroke));
        QCOMPARE(fillMode, FILLMODE_NONE);
        QVERIFY(stroke);
        // On the page the line runs from (10, 20) to (110, 20). Half its width of 2 is added on
        // each side, which gives 9 to 111 across and 19 to 21 upwards.
        QVERIFY2(near(boundsOf(line), {9, 19, 111, 21}), qPrintable(show(boundsOf(line))));
        float width = 0;
        QVERIFY(page_obj_get_stroke_width(line, &width));
        QCOMPARE(width, 2.0f);
        QCOMPARE(page_obj_get_line_cap(line), 1);
        QCOMPARE(page_obj_get_dash_count(line), 2);
        // The pattern is [3 2] with a phase of 1; the count above gives the size that this array
        // must have.
        float dash[2] = {0, 0};
        QVERIFY(page_obj_get_dash_array(line, dash, 2));
        QCOMPARE(dash[0], 3.0f);
        unsigned r, g, b, a;
        QVERIFY(page_obj_get_stroke_color(line, &r, &g, &b, &a));
        // Colour channels come back as 0 to 255, and without a graphics state that sets
        // transparency the alpha is 255.
        QCOMPARE(QList<unsigned>({r, g, b, a}), QList<unsigned>({0, 0, 255, 255}));

        PageObject *rect = page_get_object(p.page.get(), 1);
        QCOMPARE(path_count_segments(rect), 4); // move-to and three line-tos, the last closing
        QVERIFY(path_segment_get_close(path_get_path_segment(rect, 3)));
        QVERIFY(!path_segment_get_close(path_get_path_segment(rect, 2)));
        QVERIFY(path_get_draw_mode(rect, &fillMode, &stroke));
        // The operator f fills by the nonzero winding rule. The curve below uses B*, which fills
        // by the alternate (even-odd) rule and strokes as well.
        QCOMPARE(fillMode, FILLMODE_WINDING);
        QVERIFY(!stroke);
        QVERIFY(page_obj_get_fill_color(rect, &r, &g, &b, &a));
        // 0.5 * 255 = 127.5 is rounded up to 128, not cut down to 127.
        QCOMPARE(r, 128u);
        // The q/Q pair restored the width and the dash.
        QVERIFY(page_obj_get_stroke_width(rect, &width));
        QCOMPARE(width, 1.0f);
        QCOMPARE(page_obj_get_dash_count(rect), 0);

        PageObject *curve = page_get_object(p.page.get(), 2);
        // One move-to and the three points of a single Bézier curve make four segments, each
        // carrying one point. The h adds no segment of its own and marks the last one as closing.
        QCOMPARE(path_count_segments(curve), 4);
        QCOMPARE(path_segment_get_type(path_get_path_segment(curve, 3)), SEGMENT_BEZIERTO);
        QVERIFY(path_segment_get_close(path_get_path_segment(curve, 3)));
        QVERIFY(path_get_draw_mode(curve, &fillMode, &stroke));
        QCOMPARE(fillMode, FILLMODE_ALTERNATE);
        QVERIFY(stroke);
    }

    // Each row sets a colour in its own way and expects red, green, blue and alpha from 0 to 255,
    // whatever the colour space was.
    void coloursBecomeRgb_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QList<unsigned>>("rgba");
        QTest::newRow("gray") << "0.2 g" << QList<unsigned>{51, 51, 51, 255};
        QTest::newRow("rgb") << "1 0.5 0 rg" << QList<unsigned>{255, 128, 0, 255};
        // Without black, full magenta and yellow take away all the green and blue and leave pure
        // red.
        QTest::newRow("cmyk") << "0 1 1 0 k" << QList<unsigned>{255, 0, 0, 255};
        QTest::newRow("cmyk black") << "0 0 0 1 k" << QList<unsigned>{0, 0, 0, 255};
        QTest::newRow("named rgb") << "/DeviceRGB cs 0 1 0 sc" << QList<unsigned>{0, 255, 0, 255};
        // Choosing a colour space puts its initial colour in force, which is black for gray, so
        // the red set before must not survive.
        QTest::newRow("space resets colour") << "1 0 0 rg /DeviceGray cs" << QList<unsigned>{0, 0, 0, 255};
        // Index 1 picks the second entry of the two-colour table in /CS0, 0000FF, which is blue.
        QTest::newRow("indexed") << "/CS0 cs 1 scn" << QList<unsigned>{0, 0, 255, 255};
        // The tint function runs from no ink to full black, so a tint of 0.25 gives 25% black: (1
        // - 0.25) * 255 = 191.25, read as 191.
        QTest::newRow("separation tint") << "/CS1 cs 0.25 scn" << QList<unsigned>{191, 191, 191, 255};
        QTest::newRow("fill alpha") << "/GS0 gs 1 0 0 rg" << QList<unsigned>{255, 0, 0, 128};
        // Components are clamped to 0 to 1 before they are scaled, so 2 becomes 255 and -1 becomes
        // 0.
        QTest::newRow("out of range") << "2 -1 0.5 rg" << QList<unsigned>{255, 0, 128, 255};
    }

    void coloursBecomeRgb()
    {
        QFETCH(QString, setting);
        QFETCH(QList<unsigned>, rgba);
        PdfBuilder builder;
        // The setting is followed by one filled square, so object 0 carries the fill colour under
        // test. The resources below are added for every row, though just a few rows name them.
        auto page = builder.addPage(setting.toStdString() + " 0 0 10 10 re f");
        builder.addResource(page, "/ColorSpace", "/CS0", "[/Indexed /DeviceRGB 1 <FF000000 00FF>]");
        builder.addResource(page, "/ColorSpace", "/CS1", "[/Separation /Spot /DeviceCMYK << /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [0 0 0 1] /N 1 >>]");
        builder.addResource(page, "/ExtGState", "/GS0", "<< /ca 0.5 >>");
        OnePage p(builder);
        unsigned r, g, b, a;
        QVERIFY(page_obj_get_fill_color(page_get_object(p.page.get(), 0), &r, &g, &b, &a));
        QCOMPARE(QList<unsigned>({r, g, b, a}), rgba);
    }

    // Each show operator that draws something gives one object, and its matrix holds the pen
    // position where it started. The fixed font advances 6 pt a glyph at 12 pt, so the positions
    // can be added up by hand.
    void textObjectsPerShowOperator()
    {
        PdfBuilder builder;
        auto page = builder.addPage("BT /F1 12 Tf 1 0 0 1 72 700 Tm (AB) Tj ( C) Tj () Tj\n"
                                    "0 -20 Td [(X) -1000 (Y)] TJ 3 Tr 200 Tz (Z) Tj ET\n"
                                    "q 2 0 0 2 0 0 cm BT /F1 10 Tf 10 10 Td (Q) Tj ET Q");
        builder.addResource(page, "/Font", "/F1", fixedFont());
        OnePage p(builder);
        // The five objects are (AB), ( C), the TJ array, (Z) and (Q). The adjustment inside the TJ
        // is one em, too small to split it into two objects.
        QCOMPARE(page_count_objects(p.page.get()), 5); // the empty show draws nothing
        FsMatrix m;
        PageObject *first = page_get_object(p.page.get(), 0);
        QCOMPARE(page_obj_get_type(first), PAGEOBJ_TEXT);
        QVERIFY(page_obj_get_matrix(first, &m));
        QCOMPARE(QList<float>({m.a, m.d, m.e, m.f}), QList<float>({1, 1, 72, 700}));
        float size = 0;
        QVERIFY(text_obj_get_font_size(first, &size));
        QCOMPARE(size, 12.0f);
        // Two glyphs of 6 pt, over Helvetica's ascent and descent; B's ink (Liberation
        // Sans in place of Helvetica, 1.4 pt wider than the 6 pt the font states) reaches past the pen.
        QVERIFY2(near(boundsOf(first), {72, 700 - 2.484f, 85.371f, 700 + 8.616f}), qPrintable(show(boundsOf(first))));
        PageObject *second = page_get_object(p.page.get(), 1);
        QVERIFY(page_obj_get_matrix(second, &m));
        QCOMPARE(m.e, 84.0f); // after "AB"
        PageObject *kerned = page_get_object(p.page.get(), 2);
        QVERIFY(page_obj_get_matrix(kerned, &m));
        // Td counts from the start of the current line and not from the pen, so x is 72 again, and
        // y is 700 - 20 = 680.
        QCOMPARE(QList<float>({m.e, m.f}), QList<float>({72, 680}));
        // X, a 12 pt step back, then Y: the object spans X's start to Y's ink end.
        QVERIFY2(near(boundsOf(kerned).mid(0, 1) + boundsOf(kerned).mid(2, 1), {72, 97.740f}),
                 qPrintable(show(boundsOf(kerned))));
        PageObject *scaled = page_get_object(p.page.get(), 3);
        // Mode 3 draws neither fill nor stroke, yet the show still gives an object with a position
        // and bounds.
        QCOMPARE(text_obj_get_text_render_mode(scaled), 3);
        QVERIFY(page_obj_get_matrix(scaled, &m));
        // The adjustment of -1000 moves the pen on by one em, 12 pt, so Z starts at 72 + 6 + 12 +
        // 6 = 96. The 200 Tz comes after the TJ and does not widen it.
        QCOMPARE(m.e, 72.0f + 6 + 12 + 6); // X, the TJ step, Y
        QVERIFY2(near(boundsOf(scaled).mid(0, 1) + boundsOf(scaled).mid(2, 1), {96, 109.910f}),
                 qPrintable(show(boundsOf(scaled)))); // 200 Tz doubles the advance and the ink
        PageObject *underCm = page_get_object(p.page.get(), 4);
        QVERIFY(page_obj_get_matrix(underCm, &m));
        // The text position (10, 10) goes through the doubling cm and becomes (20, 20), and the
        // scale of 2 shows up in the matrix.
        QCOMPARE(QList<float>({m.a, m.e, m.f}), QList<float>({2, 20, 20}));
        // Mode 3 is set after the first show, so the first object must still report mode 0: each
        // object keeps the state in force when it was drawn.
        QCOMPARE(text_obj_get_text_render_mode(first), 0);
        QCOMPARE(text_obj_get_text_render_mode(page_get_object(p.page.get(), 0)), 0);
    }

    // A form counts as one object of the page and its contents are reached through the form. Fm2
    // is added to the resources of Fm1 and not of the page, since it is drawn from inside Fm1.
    void formsHoldTheirChildren()
    {
        PdfBuilder builder;
        auto page = builder.addPage("1 0 0 1 100 100 cm /Fm1 Do 0 0 m 1 1 l S");
        auto form = builder.addForm(page, "/Fm1", "0 0 10 10 re f /Fm2 Do", "[0 0 50 50]", "[2 0 0 2 0 0]");
        builder.addForm(form, "/Fm2", "1 0 0 1 5 5 cm 0 0 m 20 0 l S", "[0 0 50 50]");
        OnePage p(builder);
        // The page holds the form and the line after it; the objects inside the form are not added
        // to this count.
        QCOMPARE(page_count_objects(p.page.get()), 2);
        PageObject *outer = page_get_object(p.page.get(), 0);
        QCOMPARE(page_obj_get_type(outer), PAGEOBJ_FORM);
        FsMatrix m;
        QVERIFY(page_obj_get_matrix(outer, &m));
        // The form's own scale of 2 is combined with the page's shift of 100, so one matrix takes
        // form space to the page.
        QCOMPARE(QList<float>({m.a, m.d, m.e, m.f}), QList<float>({2, 2, 100, 100}));
        QCOMPARE(form_obj_count_objects(outer), 2);
        PageObject *square = form_obj_get_object(outer, 0);
        QVERIFY(page_obj_get_matrix(square, &m));
        QCOMPARE(QList<float>({m.a, m.e}), QList<float>({1, 0})); // relative to the form
        QVERIFY(near(boundsOf(square), {0, 0, 10, 10}));
        PageObject *inner = form_obj_get_object(outer, 1);
        QCOMPARE(form_obj_count_objects(inner), 1);
        PageObject *line = form_obj_get_object(inner, 0);
        QVERIFY(page_obj_get_matrix(line, &m));
        // The inner line reports just the shift made within Fm2. To place it on the page a caller
        // has to apply the matrices of the forms around it as well.
        QCOMPARE(QList<float>({m.e, m.f}), QList<float>({5, 5}));
        // The outer form's bounds cover its children, in page space.
        QVERIFY2(near(boundsOf(outer), {100, 100, 100 + 2 * 25.5f, 100 + 2 * 10}),
                 qPrintable(show(boundsOf(outer))));
        // An index past the last child gives null, and asking an object that is no form for its
        // children gives -1, which keeps "no form" apart from "an empty form".
        QVERIFY(!form_obj_get_object(outer, 2));
        QCOMPARE(form_obj_count_objects(square), -1);
    }

    // A form that names itself must not send the reader into endless recursion, so merely
    // finishing is part of the test.
    void aFormDrawingItselfEnds()
    {
        PdfBuilder builder;
        auto page = builder.addPage("/Fm1 Do");
        auto form = builder.addForm(page, "/Fm1", "0 0 5 5 re f /Fm1 Do /Fm2 Do", "[0 0 50 50]");
        auto second = builder.addForm(form, "/Fm2", "/Fm3 Do", "[0 0 50 50]");
        // Fm3 draws Fm1 again: a cycle through three forms.
        builder.addResource(second, "/XObject", "/Fm3", "null");
        OnePage p(builder);
        QCOMPARE(page_count_objects(p.page.get()), 1);
        // The two children are the square and Fm2; the form's call on itself adds no third.
        QCOMPARE(form_obj_count_objects(page_get_object(p.page.get(), 0)), 2);
    }

    // An image covers the unit square, so its bounds come from the cm alone: 30 by 20 placed at
    // (10, 10) spans 10 to 40 and 10 to 30. The pixel size, 3 by 2, plays no part in that.
    void imagesInlineAndXObject()
    {
        PdfBuilder builder;
        auto page = builder.addPage("q 30 0 0 20 10 10 cm /Im1 Do Q\n"
                                    "q 8 0 0 4 100 100 cm BI /W 2 /H 1 /CS /G /BPC 8 ID \x10\x20 EI Q");
        // Three by two pixels with three bytes each make the 18 bytes given here.
        builder.addImage(page, "/Im1", 3, 2, std::string(18, '\x7f'));
        OnePage p(builder);
        QCOMPARE(page_count_objects(p.page.get()), 2);
        PageObject *image = page_get_object(p.page.get(), 0);
        QCOMPARE(page_obj_get_type(image), PAGEOBJ_IMAGE);
        unsigned w = 0, h = 0;
        QVERIFY(image_obj_get_image_pixel_size(image, &w, &h));
        QCOMPARE(QList<unsigned>({w, h}), QList<unsigned>({3, 2}));
        QVERIFY(near(boundsOf(image), {10, 10, 40, 30}));
        // An inline image, written between BI and EI, becomes the same kind of object as one drawn
        // by Do. Its abbreviated keys /W and /H give the pixel size.
        PageObject *inlined = page_get_object(p.page.get(), 1);
        QCOMPARE(page_obj_get_type(inlined), PAGEOBJ_IMAGE);
        QVERIFY(image_obj_get_image_pixel_size(inlined, &w, &h));
        QCOMPARE(QList<unsigned>({w, h}), QList<unsigned>({2, 1}));
        QVERIFY(near(boundsOf(inlined), {100, 100, 108, 104}));
    }

    // The second line is drawn inside three nested marks. An object lists the marks open when it
    // was drawn, outermost first, so index 1 is OC and index 2 is Inner.
    void marksNestAndCarryParameters()
    {
        PdfBuilder builder;
        auto page = builder.addPage("/Outer <</Id 7 /Name (x)>> BDC 0 0 m 1 1 l S\n"
                                    "/OC /MC0 BDC /Inner BMC 2 2 m 3 3 l S EMC EMC EMC\n"
                                    "4 4 m 5 5 l S");
        // MC0 is looked up in the page's /Properties, so the parameters of that mark come from
        // this dictionary and not from the stream. Its Id is larger than the greatest int,
        // 2147483647.
        builder.addResource(page, "/Properties", "/MC0", "<< /Type /OCG /Id 3000000000 /Count 12 >>");
        OnePage p(builder);
        QCOMPARE(page_count_objects(p.page.get()), 3);
        PageObject *first = page_get_object(p.page.get(), 0);
        QCOMPARE(page_obj_count_marks(first), 1);
        PageObjectMark *mark = page_obj_get_mark(first, 0);
        unsigned long length = 0;
        // With no buffer the call just reports the size it needs, in bytes and with the closing
        // zero included.
        QVERIFY(page_obj_mark_get_name(mark, nullptr, 0, &length));
        QCOMPARE(length, 12ul); // "Outer" and a zero, in UTF-16
        // Filled with ones, so that the zero on which fromUtf16() stops has to be written by the
        // call.
        unsigned short name[6] = {1, 1, 1, 1, 1, 1};
        QVERIFY(page_obj_mark_get_name(mark, name, sizeof name, &length));
        QCOMPARE(QString::fromUtf16(reinterpret_cast<const char16_t *>(name)), QString("Outer"));
        int id = 0;
        QVERIFY(page_obj_mark_get_param_int_value(mark, "Id", &id));
        QCOMPARE(id, 7);
        // A parameter of another type makes the call fail; it is not converted or read as 0. The
        // same holds below for a number that does not fit in an int.
        QVERIFY(!page_obj_mark_get_param_int_value(mark, "Name", &id)); // not an integer
        QCOMPARE(page_obj_mark_count_params(mark), 2);

        PageObject *second = page_get_object(p.page.get(), 1);
        QCOMPARE(page_obj_count_marks(second), 3);
        PageObjectMark *oc = page_obj_get_mark(second, 1);
        int count = 0;
        QVERIFY(page_obj_mark_get_param_int_value(oc, "Count", &count)); // from /Properties
        QCOMPARE(count, 12);
        QVERIFY(!page_obj_mark_get_param_int_value(oc, "Id", &id)); // beyond an int
        // Inner was opened with BMC, which takes no dictionary, so it has no parameters.
        QCOMPARE(page_obj_mark_count_params(page_obj_get_mark(second, 2)), 0);
        // The unmatched EMC does not underflow; the last object has no mark.
        QCOMPARE(page_obj_count_marks(page_get_object(p.page.get(), 2)), 0);
        // The first object has one mark, so index 1 is just past the end and gives null.
        QVERIFY(!page_obj_get_mark(first, 1));
    }

    // The clip is set inside q and Q, so the first line carries it and the second, drawn after Q,
    // has no clip path at all and reports null.
    void clipPathsFollowTheGraphicsState()
    {
        PdfBuilder builder;
        builder.addPage("q 2 0 0 2 0 0 cm 10 10 100 100 re W n 0 0 m 50 50 l S Q 0 0 m 5 5 l S");
        OnePage p(builder);
        QCOMPARE(page_count_objects(p.page.get()), 2);
        ClipPath *clip = page_obj_get_clip_path(page_get_object(p.page.get(), 0));
        QVERIFY(clip);
        // The single clip path is the rectangle, stored like any other as a move-to and three
        // line-tos.
        QCOMPARE(clip_path_count_paths(clip), 1);
        QCOMPARE(clip_path_count_path_segments(clip, 0), 4);
        float x = 0, y = 0;
        QVERIFY(path_segment_get_point(clip_path_get_path_segment(clip, 0, 2), &x, &y));
        // Point 2 is the far corner, (10 + 100, 10 + 100) = (110, 110), doubled by the cm. Clip
        // points are already in page space, while a path object's points are not.
        QCOMPARE(QList<float>({x, y}), QList<float>({220, 220})); // page space
        // Both indexes are checked against their ends: segment 4 of a path with four, and path 1
        // of a clip with one.
        QVERIFY(!clip_path_get_path_segment(clip, 0, 4));
        QVERIFY(!clip_path_get_path_segment(clip, 1, 0));
        QVERIFY(!page_obj_get_clip_path(page_get_object(p.page.get(), 1)));
    }

    // Each row is a broken content stream with the number of objects that should still be read
    // from it. Broken operators must neither fail the page nor take away what was drawn before
    // them.
    void damagedContentKeepsWhatWasRead_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("objects");
        QTest::newRow("unterminated string") << QByteArray("0 0 m 10 10 l S (open") << 1;
        // No operator here has its operands and no path is ever built, so S and f find nothing to
        // paint.
        QTest::newRow("operands missing") << QByteArray("m l c re cm Tm Td TJ Tj Tf d S f") << 0;
        QTest::newRow("wrong operand types") << QByteArray("(a) (b) m /x 1 l S [1] w (q) cm 0 0 5 5 re f") << 2;
        QTest::newRow("unbalanced Q and ET") << QByteArray("Q Q ET EMC 0 0 1 1 re f") << 1;
        // PDF numbers have no exponent form, so this cm gets no usable matrix, and the line after
        // it is still read.
        QTest::newRow("exponent is no number") << QByteArray("1e38 0 0 1e38 0 0 cm 0 0 m 1 1 l S") << 1;
        // qpdf stops at an integer beyond 64 bits: the walk ends there.
        QTest::newRow("huge integer")
            << QByteArray("0 0 m 1 1 l S 99999999999999999999999 0 m 1 1 l S") << 1;
        // A 1 followed by 400 zeros is beyond the range of a double, about 1.8e308. Unlike the
        // huge integer above, it does not stop the walk, so both lines count.
        QTest::newRow("huge real") << QByteArray("0 0 m 1 1 l S 1" + QByteArray(400, '0') + ".5 0 m 1 1 l S") << 2;
        QTest::newRow("text without font") << QByteArray("BT (abc) Tj ET") << 1;
        QTest::newRow("missing resources") << QByteArray("/Nope Do /Nope gs /Nope cs 1 scn BT /Nope 9 Tf (a) Tj ET") << 1;
        QTest::newRow("shading") << QByteArray("q 0 0 10 10 re W n /Sh0 sh Q") << 1;
    }

    void damagedContentKeepsWhatWasRead()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, objects);
        PdfBuilder builder;
        builder.addPage(content.toStdString());
        OnePage p(builder);
        // However damaged its content is, the page itself has to load.
        QVERIFY(p.page);
        QCOMPARE(page_count_objects(p.page.get()), objects);
        for (int i = 0; i < objects; ++i) {
            float l, b, r, t;
            // An object may refuse to give bounds, but bounds that it does give must be finite, so
            // that callers can do arithmetic with them.
            if (page_obj_get_bounds(page_get_object(p.page.get(), i), &l, &b, &r, &t))
                QVERIFY(std::isfinite(l) && std::isfinite(b) && std::isfinite(r) && std::isfinite(t));
        }
    }
};

namespace {

// The returned length counts the closing zero, so one is taken off it. The buffer has one unit for
// each character plus that zero, so a page with characters outside the basic plane, which take two
// UTF-16 units, would lose its end here.
QString pageText(TextPage *text)
{
    const int n = text_count_chars(text);
    // Prefilled with a value other than zero, so text read from the buffer must have been written
    // by the call.
    std::vector<unsigned short> buffer(std::size_t(n) + 1, 0xFFFF);
    const int written = text_get_text(text, 0, n, buffer.data());
    if (written < 1)
        return {};
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer.data()), written - 1);
}


} // namespace

// Covers text pages: the characters in order, the spaces and line breaks added from their
// positions, and each character's origin, boxes and code.
class PdfApiTextTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { init_library(); }
    void cleanup() { destroy_library(); }

    // Each row is a content stream and the text a reader should get from it. Glyphs of the fixed
    // font advance 5 pt at this size, so the gaps can be worked out.
    void textWithGeneratedBreaks_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("text");
        QTest::newRow("one run") << "BT /F1 10 Tf 72 700 Td (Hello World) Tj ET" << "Hello World";
        // AB starts at 72 and ends at 82. The Td counts from 72 as well, so CD starts at 87, and
        // the 5 pt gap reads as a space.
        QTest::newRow("gap becomes space") << "BT /F1 10 Tf 72 700 Td (AB) Tj 15 0 Td (CD) Tj ET" << "AB CD";
        // An adjustment of -100 opens a gap of 1 pt, which still reads as kerning; -300 in the
        // next row opens 3 pt and splits the words.
        QTest::newRow("small gap joins") << "BT /F1 10 Tf 72 700 Td [(AB) -100 (CD)] TJ ET" << "ABCD";
        QTest::newRow("kerning gap splits") << "BT /F1 10 Tf 72 700 Td [(AB) -300 (CD)] TJ ET" << "AB CD";
        QTest::newRow("new line") << "BT /F1 10 Tf 12 TL 72 700 Td (AB) Tj T* (CD) Tj ET" << "AB\r\nCD";
        // The drawn space ends exactly where CD starts, so there is no gap left for a second space
        // to be added.
        QTest::newRow("space drawn, none added") << "BT /F1 10 Tf 72 700 Td (AB ) Tj 15 0 Td (CD) Tj ET" << "AB CD";
        // A rise lifts the 2 by 2 pt, which must read neither as a new line nor as a gap.
        QTest::newRow("rise stays on the line") << "BT /F1 10 Tf 72 700 Td (x) Tj 2 Ts (2) Tj ET" << "x2";
        // Codes 1 and 2 have no meaning of their own; the font's /Differences name their glyphs fi
        // and eacute, and the characters come from those names.
        QTest::newRow("differences") << "BT /F2 10 Tf 72 700 Td (\\001\\002) Tj ET" << QString::fromUtf8("ﬁ\u00e9");
        // The codes are those of a and b, but the font's own map sends them to two Chinese
        // characters, and the map comes before the encoding.
        QTest::newRow("to unicode wins") << "BT /F3 10 Tf 72 700 Td (ab) Tj ET" << QString::fromUtf8("管道");
        QTest::newRow("identity with to unicode")
            << "BT /F4 10 Tf 72 700 Td <00010002> Tj ET" << QString::fromUtf8("法兰");
        QTest::newRow("form text") << "/Fm1 Do" << "inner";
    }

    void textWithGeneratedBreaks()
    {
        QFETCH(QString, content);
        QFETCH(QString, text);
        PdfBuilder builder;
        // All four fonts and the form are added for every row, so a row picks what it needs by
        // name in its content.
        auto page = builder.addPage(content.toStdString());
        builder.addResource(page, "/Font", "/F1", fixedFont());
        builder.addResource(page, "/Font", "/F2",
                            "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /FirstChar 1 /LastChar 2"
                            " /Widths [500 500] /Encoding << /Differences [1 /fi /eacute] >> >>");
        builder.addResource(page, "/Font", "/F3",
                            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 97 /LastChar 98"
                            " /Widths [1000 1000] /ToUnicode " "<< >> >>");
        builder.addResource(page, "/Font", "/F4",
                            "<< /Type /Font /Subtype /Type0 /BaseFont /ABCDEF+NotoSansCJK /Encoding /Identity-H"
                            " /DescendantFonts [<< /Type /Font /Subtype /CIDFontType0 /BaseFont /NotoSansCJK"
                            " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>"
                            " /DW 1000 >>] >>");
        auto form = builder.addForm(page, "/Fm1", "BT /F1 10 Tf 0 0 Td (inner) Tj ET", "[0 0 100 100]");
        // The form gets its own copy of the font, because names in its stream are looked up in its
        // resources.
        builder.addResource(form, "/Font", "/F1", fixedFont());
        // The map uses both ways of writing an entry: bfchar for one code and bfrange for a run,
        // here a run of a single code. F4 below uses the third way, a range with an array of
        // targets.
        builder.setToUnicode(page, "/F3", "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                                          "1 begincodespacerange <00> <FF> endcodespacerange\n"
                                          "1 beginbfchar <61> <7BA1> endbfchar\n"
                                          "1 beginbfrange <62> <62> <9053> endbfrange\n"
                                          "endcmap CMapName currentdict /CMap defineresource pop end end");
        builder.setToUnicode(page, "/F4", "begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
                                          "1 beginbfrange <0001> <0002> [<6CD5> <5170>] endbfrange endcmap");
        OnePage p(builder);
        TextPagePtr t(text_load_page(p.page.get()));
        QVERIFY(t);
        QCOMPARE(pageText(t.get()), text);
    }

    // A show's adjustments read as a reader of the page sees them: one wider
    // than a third of the font's space (500 here) is a word space in the
    // object's text, one of two ems or more starts an object of its own.
    void objectTextReadsShowAdjustments_data()
    {
        QTest::addColumn<QString>("array");
        QTest::addColumn<QStringList>("objects");
        // A third of the 500 space is about 167 thousandths, so 150 stays inside the word and 200
        // becomes a space.
        QTest::newRow("kern") << "(AB) -150 (CD)" << QStringList{"ABCD"};
        QTest::newRow("word space") << "(AB) -200 (CD)" << QStringList{"AB CD"};
        QTest::newRow("word space after a drawn space") << "(AB ) -300 (CD)" << QStringList{"AB CD"};
        // Neither step alone passes 167, but the pen has moved 200 by the time C is drawn, so the
        // steps are summed before they are judged.
        QTest::newRow("spaces added up") << "(AB) -100 -100 (CD)" << QStringList{"AB CD"};
        // A positive adjustment moves the pen back, so it gives no space, and neither does the
        // much larger one in the last row.
        QTest::newRow("tightening") << "(AB) 400 (CD)" << QStringList{"ABCD"};
        // 2000 thousandths are two ems: exactly that much splits the show, and 1999 in the next
        // row still gives just a space.
        QTest::newRow("cell jump") << "(DN100) -2000 (2)" << QStringList{"DN100", "2"};
        QTest::newRow("just below a cell jump") << "(DN100) -1999 (2)" << QStringList{"DN100 2"};
        // Jumps before the first glyph and after the last must not leave objects without text.
        QTest::newRow("jumps before and between") << "-3000 (A) -3000 (B) -3000" << QStringList{"A", "B"};
        QTest::newRow("step back") << "(AB) 3000 (CD)" << QStringList{"ABCD"};
    }

    void objectTextReadsShowAdjustments()
    {
        QFETCH(QString, array);
        QFETCH(QStringList, objects);
        PdfBuilder builder;
        // The (Z) shown after the array gives one more object in every row, which proves that
        // splitting a show does not disturb the next one.
        auto page = builder.addPage("BT /F1 10 Tf 72 700 Td [" + array.toStdString() + "] TJ (Z) Tj ET");
        builder.addResource(page, "/Font", "/F1", fixedFont());
        OnePage p(builder);
        TextPagePtr t(text_load_page(p.page.get()));
        objects << "Z";
        QCOMPARE(page_count_objects(p.page.get()), int(objects.size()));
        for (int k = 0; k < objects.size(); ++k) {
            PageObject *object = page_get_object(p.page.get(), k);
            // The same text with the text page and without.
            for (TextPage *text : {t.get(), static_cast<TextPage *>(nullptr)}) {
                // The first call returns the size in bytes with the closing zero included, so half
                // of it is the number of UTF-16 units, and the second call fills exactly that
                // many.
                std::vector<unsigned short> buffer(text_obj_get_text(object, text, nullptr, 0) / 2);
                text_obj_get_text(object, text, buffer.data(), buffer.size() * 2);
                QCOMPARE(QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer.data())), objects.at(k));
            }
        }
    }

    // A table row as cairo writes it: one TJ in a flipped space, each jump to
    // the next cell an adjustment of some ems. Each cell is an object at the
    // position its glyphs are drawn at, and the pen after the row is where it was.
    void tableRowCellsKeepTheirPositions()
    {
        PdfBuilder builder;
        // The page is flipped by the cm and the text flipped back by its matrix, so the glyphs
        // stand upright. The font size is 1 and the scale of 9 is in the matrix; the baseline lies
        // at 842 - 50 = 792.
        auto page = builder.addPage("1 0 0 -1 0 842 cm BT 9 0 0 -9 30 50 Tm /F1 1 Tf "
                                    "[(Gate valve)-1819(Z41H-16C)-2737(DN100)-2129(2)]TJ (Q) Tj ET");
        builder.addResource(page, "/Font", "/F1", fixedFont());
        OnePage p(builder);
        // The first jump of 1819 stays under two ems, so the first two cells share an object. The
        // other two jumps split the row, and with Q that makes four.
        QCOMPARE(page_count_objects(p.page.get()), 4);
        TextPagePtr t(text_load_page(p.page.get()));
        // The split into objects does not change the page's text: the gaps still read as single
        // spaces, and Q follows the 2 directly.
        QCOMPARE(pageText(t.get()), QStringLiteral("Gate valve Z41H-16C DN100 2Q"));
        // Half an em a glyph at 9 pt: the cells start 5 + 1.819 + 4 + 2.737
        // ems and 2.5 + 2.129 ems further on; Q follows the row's last glyph.
        const float starts[] = {30, 30 + 9 * 13.556f, 30 + 9 * 18.185f, 30 + 9 * 18.685f};
        for (int k = 0; k < 4; ++k) {
            FsMatrix m;
            // The matrix holds the object's start on the page, so e is compared with the computed
            // start and f with the common baseline.
            QVERIFY(page_obj_get_matrix(page_get_object(p.page.get(), k), &m));
            QVERIFY2(std::fabs(m.e - starts[k]) < 0.01f && std::fabs(m.f - 792) < 0.01f,
                     qPrintable(QString::number(m.e) + " " + QString::number(m.f)));
        }
    }

    // pdfTeX sets word spaces as adjustments in a font without a space:
    // a typical space stands in for it, and kerns stay inside the words.
    void pdfTexWordSpaces()
    {
        // The steps of about 333 stand between words, and those of 28 and -28 are kerns inside
        // "chapter", "describes" and "how".
        const QByteArray bytes = pdfTexPage({"(This)-333(c)28(hapter)-334(describ)-28(es)-333(all)-334(the)-333(Nettle)"
                                             "-334(functions,)-333(and)-334(ho)28(w)-333(to)-334(use)-333(them.)"});
        DocumentPtr doc(open(bytes));
        PagePtr page(load_page(doc.get(), 0));
        // None of the steps comes near two ems, so the whole array stays a single object.
        QCOMPARE(page_count_objects(page.get()), 1);
        TextPagePtr t(text_load_page(page.get()));
        PageObject *object = page_get_object(page.get(), 0);
        std::vector<unsigned short> buffer(text_obj_get_text(object, t.get(), nullptr, 0) / 2);
        text_obj_get_text(object, t.get(), buffer.data(), buffer.size() * 2);
        QCOMPARE(QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer.data())),
                 QStringLiteral("This chapter describes all the Nettle functions, and how to use them."));
    }

    // A starts at 72 and B at 77, and B ends at 82. C starts at 72 + 20 = 92, so the gap of 10 pt
    // adds a generated space at index 2, which moves C to index 3.
    void charsCarryOriginsBoxesAndObjects()
    {
        PdfBuilder builder;
        auto page = builder.addPage("BT /F1 10 Tf 72 700 Td (AB) Tj 20 0 Td (C) Tj ET");
        builder.addResource(page, "/Font", "/F1", fixedFont());
        OnePage p(builder);
        TextPagePtr t(text_load_page(p.page.get()));
        QCOMPARE(text_count_chars(t.get()), 4); // A B, a generated space, C
        QCOMPARE(text_is_generated(t.get(), 2), 1);
        QCOMPARE(text_get_unicode(t.get(), 2), unsigned(' '));
        // A generated space was drawn by no object, so it has none to report, while the drawn
        // characters lead back to the same object pointers that the page gives.
        QVERIFY(!text_get_text_object(t.get(), 2));
        QCOMPARE(text_is_generated(t.get(), 1), 0);
        // Three answers are possible: 1 for generated, 0 for drawn and -1 for an index outside the
        // text.
        QCOMPARE(text_is_generated(t.get(), 4), -1);
        QCOMPARE(text_get_text_object(t.get(), 0), page_get_object(p.page.get(), 0));
        QCOMPARE(text_get_text_object(t.get(), 3), page_get_object(p.page.get(), 1));
        double x = 0, y = 0;
        QVERIFY(text_get_char_origin(t.get(), 1, &x, &y));
        QCOMPARE(QList<double>({x, y}), QList<double>({77, 700}));
        QVERIFY(text_get_char_origin(t.get(), 3, &x, &y));
        QCOMPARE(QList<double>({x, y}), QList<double>({92, 700}));
        // The pen's box: the advance over ascent and descent.
        FsRectF loose;
        // This box comes from the font's numbers alone: at 10 pt the ascent of 718 gives 7.18 and
        // the descent of 207 gives 2.07, around the baseline at 700.
        QVERIFY(text_get_loose_char_box(t.get(), 1, &loose));
        QVERIFY2(std::fabs(loose.left - 77) < 1e-4 && std::fabs(loose.right - 82) < 1e-4
                     && std::fabs(loose.bottom - (700 - 2.07)) < 1e-4 && std::fabs(loose.top - 707.18) < 1e-4,
                 qPrintable(QString("%1 %2 %3 %4").arg(loose.left).arg(loose.right).arg(loose.bottom).arg(loose.top)));
        // The char box is B's ink: on the baseline, cap height high, wider than its stated advance.
        double l, r, b, top;
        // The edges come out as left, right, bottom, top, unlike the page object's bounds, which
        // give left, bottom, right, top.
        QVERIFY(text_get_char_box(t.get(), 1, &l, &r, &b, &top));
        QVERIFY2(std::fabs(l - 77.8) < 0.1 && std::fabs(r - 83.2) < 0.1 && std::fabs(b - 700) < 1e-3
                     && std::fabs(top - 706.9) < 0.1,
                 qPrintable(QString("%1 %2 %3 %4").arg(l).arg(r).arg(b).arg(top)));
        FsMatrix m;
        QVERIFY(text_get_matrix(t.get(), 1, &m));
        // The matrix leaves the font size out, so its scale is 1 and its shift is the character's
        // origin; the size of 10 is read separately.
        QCOMPARE(QList<float>({m.a, m.d, m.e, m.f}), QList<float>({1, 1, 77, 700}));
        QCOMPARE(text_get_font_size(t.get(), 0), 10.0);
        // The text object's own text, and its font's name.
        unsigned short buffer[8] = {};
        // "AB" and its closing zero are three UTF-16 units, so 6 bytes.
        QCOMPARE(text_obj_get_text(page_get_object(p.page.get(), 0), t.get(), buffer, sizeof buffer), 6ul);
        QCOMPARE(QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer)), QString("AB"));
        Font *font = text_obj_get_font(page_get_object(p.page.get(), 0));
        char name[32] = {};
        // The name's size counts its closing zero: nine letters and one more. Asking without a
        // buffer gives the same number as the call that fills one.
        QCOMPARE(font_get_base_font_name(font, nullptr, 0), std::size_t(10));
        QCOMPARE(font_get_base_font_name(font, name, sizeof name), std::size_t(10));
        QCOMPARE(QByteArray(name), QByteArray("Helvetica"));
        QVERIFY(!text_obj_get_font(nullptr));
    }

    // The letter b is mapped to one character that needs two UTF-16 units, so lengths in
    // characters and in units differ. The call must keep within count + 1 units even so.
    void getTextStaysInTheBuffer()
    {
        PdfBuilder builder;
        auto page = builder.addPage("BT /F1 10 Tf 72 700 Td (abc) Tj ET");
        builder.addResource(page, "/Font", "/F1",
                            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 97 /LastChar 99"
                            " /Widths [500 500 500] >>");
        builder.setToUnicode(page, "/F1", "begincmap 1 beginbfchar <62> <D83DDE00> endbfchar endcmap");
        OnePage p(builder);
        TextPagePtr t(text_load_page(p.page.get()));
        QCOMPARE(text_count_chars(t.get()), 3);
        // The surrogate pair D83D DE00 in the map is joined into the single code point 1F600, so
        // the page has three characters and not four.
        QCOMPARE(text_get_unicode(t.get(), 1), 0x1F600u);
        unsigned short buffer[4] = {1, 1, 1, 1};
        // Three characters, four units: the last one does not fit in count + 1.
        QCOMPARE(text_get_text(t.get(), 0, 3, buffer), 4);
        QCOMPARE(buffer[3], 0);
        // Starting past the end writes nothing and returns 0. Starting exactly at the end, index 3
        // of 3, is allowed and writes just the closing zero.
        QCOMPARE(text_get_text(t.get(), 4, 1, buffer), 0);
        QCOMPARE(text_get_text(t.get(), 3, 1, buffer), 1);
    }

    // Font maps that would amplify memory are refused: a code mapped to more
    // characters than any font needs reads as unmapped (through the font's
    // encoding), and a ToUnicode stream that inflates past its cap is not used.
    void fontMapCaps_data()
    {
        QTest::addColumn<QByteArray>("cmap");
        QTest::addColumn<QString>("text");
        // The rows share this opening and differ in the entries that follow. The text drawn is
        // "aab", so a refused entry shows up as a plain letter.
        const QByteArray head = "begincmap 1 begincodespacerange <00> <FF> endcodespacerange ";
        // One code may stand for several characters: each a reads as f, f, i, and the b has no
        // entry and falls back on the encoding.
        QTest::newRow("a ligature of three") << head + "1 beginbfchar <61> <006600660069> endbfchar endcmap"
                                             << "ffiffib";
        // Thirty-two characters for one code are still accepted, and the two a's together give 64.
        QTest::newRow("thirty-two characters")
            << head + "1 beginbfchar <61> <" + QByteArray("0058").repeated(32) + "> endbfchar endcmap"
            << QString(64, QLatin1Char('X')) + "b";
        QTest::newRow("one code to 4096 characters")
            << head + "1 beginbfchar <61> <" + QByteArray("0058").repeated(4096) + "> endbfchar endcmap" << "aab";
        QTest::newRow("a range from 4096 characters")
            << head + "1 beginbfrange <61> <62> <" + QByteArray("0058").repeated(4096) + "> endbfrange endcmap"
            << "aab";
        // Just the oversized entry is dropped. The b in the same array keeps its Y, so one bad
        // entry does not cost the font its whole map.
        QTest::newRow("an array entry of 4096 characters")
            << head + "1 beginbfrange <61> <62> [<" + QByteArray("0058").repeated(4096) + "> <0059>] endbfrange endcmap"
            << "aaY";
        // The 17 MiB of blanks ahead of the map compress to very little, so it is the inflated
        // size that counts. The last row puts 1 MiB before the same map and has it used, so the
        // cap lies between the two.
        QTest::newRow("a stream inflating past its cap")
            << QByteArray(17 << 20, ' ') + head + "1 beginbfchar <61> <0058> endbfchar endcmap" << "aab";
        QTest::newRow("the same map within the cap")
            << QByteArray(1 << 20, ' ') + head + "1 beginbfchar <61> <0058> endbfchar endcmap" << "XXb";
    }
    void fontMapCaps()
    {
        QFETCH(QByteArray, cmap);
        QFETCH(QString, text);
        PdfBuilder builder;
        auto page = builder.addPage("BT /F1 10 Tf 72 700 Td (aab) Tj ET");
        builder.addStandardFont(page, "/F1", "/Helvetica");
        builder.setToUnicode(page, "/F1", cmap.toStdString());
        OnePage p(builder);
        QVERIFY(p.page);
        TextPagePtr t(text_load_page(p.page.get()));
        QString read;
        for (int k = 0; k < text_count_chars(t.get()); ++k) {
            // Reads code points one at a time and not through pageText(), because a code mapped to
            // several characters counts as that many here.
            const char32_t c = text_get_unicode(t.get(), k);
            read += QString::fromUcs4(&c, 1);
        }
        QCOMPARE(read, text);
    }
};

// Covers outlines and advances taken from the substitute fonts that stand in when a PDF embeds no
// font program.
class PdfApiGlyphTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { init_library(); }
    void cleanup() { destroy_library(); }

    // The contour count tells the right glyph from a wrong or missing one: H is a single outline,
    // o has one hole and B has two.
    void glyphOutlinesThroughFreeType_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("contours");
        QTest::newRow("H") << "H" << 1;
        QTest::newRow("o") << "o" << 2;
        QTest::newRow("B") << "B" << 3;
        QTest::newRow("guan") << QString::fromUtf8("管") << 6;
    }

    void glyphOutlinesThroughFreeType()
    {
        QFETCH(QString, text);
        QFETCH(int, contours);
        PdfBuilder builder;
        // The page mixes a simple font with one-byte codes and a composite font with two-byte
        // codes, so both ways of finding a glyph are tested.
        auto page = builder.addPage("BT /F1 20 Tf 72 700 Td (HoB) Tj ET BT /F2 20 Tf 72 600 Td <0001000200030004> Tj ET");
        builder.addStandardFont(page, "/F1", "/Helvetica");
        builder.addResource(page, "/Font", "/F2",
                            "<< /Type /Font /Subtype /Type0 /BaseFont /NotoSansCJKsc-Regular /Encoding /Identity-H"
                            " /DescendantFonts [<< /Type /Font /Subtype /CIDFontType0 /BaseFont /NotoSansCJKsc-Regular"
                            " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /DW 1000 >>] >>");
        builder.setToUnicode(page, "/F2", "begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
                                          "1 beginbfrange <0001> <0004> [<7BA1> <9053> <6CD5> <5170>] endbfrange endcmap");
        OnePage p(builder);
        TextPagePtr t(text_load_page(p.page.get()));
        QCOMPARE(pageText(t.get()), QString::fromUtf8("HoB\r\n管道法兰"));
        // The row's text is a single character, and toUcs4() gives it as the whole code point that
        // the text page reports.
        const char32_t u = text.toUcs4().front();
        int index = -1;
        // The loop runs on after a match and would keep the last one, but each character tested
        // occurs just once on the page. An index still at -1 afterwards means that it was not
        // found.
        for (int i = 0; i < text_count_chars(t.get()); ++i)
            if (text_get_unicode(t.get(), i) == u)
                index = i;
        QVERIFY(index >= 0);
        // The way to the font goes from the character to its text object, so each row ends up at
        // the font that drew its glyph.
        Font *font = text_obj_get_font(text_get_text_object(t.get(), index));
        GlyphPath *path = font_get_glyph_path(font, u, 20);
        QVERIFY(path);
        int moves = 0;
        // The limits start far out on the wrong side, so the first point replaces them all.
        float minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9;
        for (int i = 0; i < glyph_path_count_glyph_segments(path); ++i) {
            PathSegment *seg = glyph_path_get_glyph_path_segment(path, i);
            // Each contour starts with one move-to, so counting these counts the contours.
            moves += path_segment_get_type(seg) == SEGMENT_MOVETO;
            float x, y;
            QVERIFY(path_segment_get_point(seg, &x, &y));
            // The points include the control points of curves, so this box can be a little larger
            // than the ink itself.
            minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
        }
        QCOMPARE(moves, contours);
        // Glyph space at the font size: ink within the em box.
        QVERIFY2(minX >= -2 && maxX <= 22 && minY >= -6 && maxY <= 20,
                 qPrintable(QString("%1 %2 %3 %4").arg(minX).arg(minY).arg(maxX).arg(maxY)));
        // A lower limit as well: an outline left in a unit scale of 0 to 1 would fit in the em box
        // above but fail here.
        QVERIFY(maxX - minX > 5 && maxY - minY > 5);
        // The last segment of the last contour closes it.
        QVERIFY(path_segment_get_close(glyph_path_get_glyph_path_segment(path, glyph_path_count_glyph_segments(path) - 1)));
        // Through the character matrix the ink lands on the page near the origin.
        FsMatrix m;
        QVERIFY(text_get_matrix(t.get(), index, &m));
        double ox, oy;
        QVERIFY(text_get_char_origin(t.get(), index, &ox, &oy));
        // In horizontal writing the character matrix and the origin agree, so the outline can be
        // placed by the matrix alone.
        QCOMPARE(double(m.e), ox);
        // A font size of 0 and a null font both give no outline.
        QVERIFY(!font_get_glyph_path(font, u, 0));
        QVERIFY(!font_get_glyph_path(nullptr, u, 10));
    }

    // Each line shows two glyphs with separate operators, so the second object's start reveals the
    // advance of the first. Helvetica's H is 722 units, 72 + 7.22 = 79.22, and Courier's W is 600,
    // 72 + 6 = 78.
    void standardFontsWithoutWidthsTakeTheSubstituteAdvances()
    {
        PdfBuilder builder;
        auto page = builder.addPage("BT /F1 10 Tf 72 700 Td (H) Tj (i) Tj ET BT /F2 10 Tf 72 600 Td (W) Tj (i) Tj ET");
        builder.addStandardFont(page, "/F1", "/Helvetica");
        builder.addStandardFont(page, "/F2", "/Courier");
        OnePage p(builder);
        FsMatrix m;
        QVERIFY(page_obj_get_matrix(page_get_object(p.page.get(), 1), &m));
        QVERIFY2(std::fabs(m.e - 79.22f) < 0.01f, qPrintable(QString::number(m.e))); // Helvetica H: 722
        QVERIFY(page_obj_get_matrix(page_get_object(p.page.get(), 3), &m));
        QVERIFY2(std::fabs(m.e - 78.0f) < 0.01f, qPrintable(QString::number(m.e))); // Courier: 600
    }
};

namespace {

// A fixture of tests/data/pdf by name, else a path; a .gz unpacked into `dir`.
QString pdfFile(const QString &path, QTemporaryDir *dir)
{
    // A bare name has no slash and is looked up among the fixtures; anything with a slash is taken
    // as a path as it stands.
    if (!path.contains('/'))
        return TestSupport::sourceDir() + "/tests/data/pdf/" + path;
    if (!path.endsWith(".gz"))
        return path;
    // completeBaseName() drops just the last suffix, so manual.pdf.gz becomes manual.pdf and
    // crc-doc.1.0.pdf.gz becomes crc-doc.1.0.pdf.
    const QString pdf = dir->filePath(QFileInfo(path).completeBaseName());
    // The -c option sends the unpacked file to standard output and leaves the packed one alone,
    // which matters for a file under /usr.
    const auto unzipped = TestSupport::run("gzip", {"-dc", path});
    // An empty path stands for failure. The callers check that the file exists, so it fails the
    // test there with the original path in the message.
    if (unzipped.exitCode != 0 || !TestSupport::writeFile(pdf, unzipped.out))
        return {};
    return pdf;
}

// Runs a cross-check script of tests/data/pdf with doctool and `args`.
TestSupport::ProcessResult crossCheck(const QString &script, const QStringList &args)
{
    // The script's path, the doctool program and the test's own arguments follow each other in
    // this order, so scripts find doctool in the same place whatever the test.
    return TestSupport::run(TestSupport::python(), QStringList{TestSupport::sourceDir() + "/tests/data/pdf/" + script,
                                                               TestSupport::binDir() + "/doctool"} + args,
                             {}, 900000); // a dozen pages of a manual on a loaded machine
}

} // namespace

// The layer against poppler's tools and pdfminer on Debian's own manuals and
// on the generated fixtures.
class PdfApiCrossCheckTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // This class has no init() and cleanup(), because the layer is used inside the doctool process
    // and not in this one. The floor column is handed on to the script as the limit it judges by.
    void pageTextMatchesPdftotext_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<double>("floor");
        QTest::newRow("libtasn1") << "/usr/share/doc/libtasn1-doc/libtasn1.pdf" << 0.99;
        QTest::newRow("shared-mime-info") << "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf" << 0.99;
        QTest::newRow("fontconfig") << "/usr/share/doc/fontconfig/fontconfig-user.pdf.gz" << 0.99;
        QTest::newRow("bzip2") << "/usr/share/doc/bzip2/manual.pdf.gz" << 0.99;
        QTest::newRow("crc") << "/usr/share/doc/zlib1g-dev/crc-doc.1.0.pdf.gz" << 0.99;
        // Generated: equal.
        for (const char *name : {"cairo-shapes.pdf", "reportlab-text.pdf", "type3.pdf", "vertical.pdf", "usecmap.pdf"})
            QTest::newRow(name) << name << 1.0;
    }

    void pageTextMatchesPdftotext()
    {
        QFETCH(QString, path);
        QFETCH(double, floor);
        auto dir = TestSupport::makeTempDir();
        const QString pdf = pdfFile(path, dir.get());
        // The manuals come from installed packages and are not part of the source tree, so a
        // missing one fails with a message that tells how to get it.
        QVERIFY2(QFile::exists(pdf), qPrintable(path + " missing: run scripts/install-deps"));
        const auto result = crossCheck("crosscheck_text.py", {pdf, QString::number(floor)});
        // The script's exit code is the verdict, and what it printed becomes the failure message.
        QVERIFY2(result.exitCode == 0, QByteArray(result.out + result.err).constData());
    }

    // Words joined from the characters' pen boxes against pdftotext -bbox.
    void wordExtentsMatchPdftotext_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<double>("share"); // of our words that pdftotext splits alike
        QTest::newRow("libtasn1") << "/usr/share/doc/libtasn1-doc/libtasn1.pdf" << 0.9;
        QTest::newRow("shared-mime-info") << "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf" << 0.9;
        QTest::newRow("bzip2") << "/usr/share/doc/bzip2/manual.pdf.gz" << 0.9;
        QTest::newRow("reportlab") << "reportlab-text.pdf" << 1.0;
    }

    void wordExtentsMatchPdftotext()
    {
        QFETCH(QString, path);
        QFETCH(double, share);
        auto dir = TestSupport::makeTempDir();
        const QString pdf = pdfFile(path, dir.get());
        QVERIFY2(QFile::exists(pdf), qPrintable(path + " missing: run scripts/install-deps"));
        // The limits and numbers are passed as text, since a process takes its arguments as
        // strings.
        const auto result = crossCheck("crosscheck_words.py", {pdf, "1", "12", QString::number(share)});
        QVERIFY2(result.exitCode == 0, QByteArray(result.out + result.err).constData());
    }

    // Runs doctool on one small page and checks its JSON against what the page was built from,
    // then its exit codes for requests that cannot be met.
    void doctoolReportsAndFails()
    {
        PdfBuilder builder;
        auto page = builder.addPage("BT /F1 10 Tf 72 700 Td (Hi) Tj ET /Fm1 Do", 595, 842);
        builder.addResource(page, "/Font", "/F1", fixedFont());
        builder.setPageKey(page, "/Rotate", "90");
        builder.addForm(page, "/Fm1", "0 0 5 5 re f", "[0 0 9 9]");
        // The annotation is there to be counted; the checks below do not look at its contents.
        builder.addAnnotation(page, "<< /Type /Annot /Subtype /Square /Rect [1 2 3 4] >>");
        auto dir = TestSupport::makeTempDir();
        const QString pdf = dir->filePath("one.pdf");
        QVERIFY(TestSupport::writeFile(pdf, builder.save()));
        const QString doctool = TestSupport::binDir() + "/doctool";

        auto info = TestSupport::run(doctool, {"pdf", "info", pdf});
        QCOMPARE(info.exitCode, 0);
        const QJsonObject doc = QJsonDocument::fromJson(info.out).object();
        QCOMPARE(doc.value("pages").toInt(), 1);
        const QJsonObject first = doc.value("pageInfo").toArray().at(0).toObject();
        // The page was made 595 wide but is turned by 90, so its height of 842 is reported as the
        // width. The rotation is given here in degrees, not in quarter turns as in the layer.
        QCOMPARE(first.value("width").toDouble(), 842.0);
        QCOMPARE(first.value("rotation").toInt(), 90);
        QCOMPARE(first.value("objects").toInt(), 3); // text, form, the form's square
        QCOMPARE(first.value("chars").toInt(), 2);
        QCOMPARE(first.value("annotations").toInt(), 1);
        // isNull() is true for a JSON null and false for a key that is absent, so doctool has to
        // write the key even when the page has no crop box.
        QVERIFY(first.value("cropBox").isNull());

        auto objects = TestSupport::run(doctool, {"pdf", "objects", "--page", "1", pdf});
        QCOMPARE(objects.exitCode, 0);
        // The output is one JSON object a line, in the order text, form, and then the form's
        // square.
        const QList<QByteArray> lines = objects.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        const QJsonObject child = QJsonDocument::fromJson(lines.at(2)).object();
        // The path names the way down from the page: child 0 of object 1.
        QCOMPARE(child.value("path").toString(), QString("1/0"));
        QCOMPARE(child.value("segments").toInt(), 4);
        const QJsonObject text = QJsonDocument::fromJson(lines.at(0)).object();
        QCOMPARE(text.value("text").toString(), QString("Hi"));
        QCOMPARE(text.value("font").toString(), QString("Helvetica"));

        auto chars = TestSupport::run(doctool, {"pdf", "text", "--chars", pdf});
        QCOMPARE(chars.exitCode, 0);
        // There is one line for each character, so index 1 is the i of "Hi", which starts at 72 +
        // 5 = 77 and belongs to object 0.
        const QJsonObject second = QJsonDocument::fromJson(chars.out.split('\n').at(1)).object();
        QCOMPARE(second.value("cp").toInt(), int('i'));
        QCOMPARE(second.value("origin").toArray(), QJsonArray({77, 700}));
        QCOMPARE(second.value("object").toString(), QString("0"));

        // Exit code 1 means that the request was well formed but the page or file is not there.
        // Code 2 means that the arguments themselves are wrong, such as page 0 or no file named.
        QCOMPARE(TestSupport::run(doctool, {"pdf", "text", "--page", "2", pdf}).exitCode, 1);
        QCOMPARE(TestSupport::run(doctool, {"pdf", "info", dir->filePath("missing.pdf")}).exitCode, 1);
        QCOMPARE(TestSupport::run(doctool, {"pdf", "text", "--page", "0", pdf}).exitCode, 2);
        QCOMPARE(TestSupport::run(doctool, {"pdf", "info"}).exitCode, 2);
    }

    // Each row carries its own limits, mean and percent, which the test hands to the comparison
    // script as they are.
    void renderMatchesPdftoppm_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("pages");
        QTest::addColumn<double>("mean");
        QTest::addColumn<double>("percent");
        QTest::newRow("libtasn1") << "/usr/share/doc/libtasn1-doc/libtasn1.pdf" << 3 << 5.0 << 2.0;
        for (const char *name : {"type3.pdf", "usecmap.pdf", "userunit.pdf"})
            QTest::newRow(name) << name << 1 << 1.0 << 2.0;
        // Text: Qt PDF smooths glyph edges otherwise than poppler (same places,
        // measured 1.2 to 2.2 on these pages).
        for (const char *name : {"cairo-shapes.pdf", "reportlab-text.pdf", "vertical.pdf"})
            QTest::newRow(name) << name << 1 << 2.5 << 2.0;
    }

    void renderMatchesPdftoppm()
    {
        QFETCH(QString, path);
        QFETCH(int, pages);
        QFETCH(double, mean);
        QFETCH(double, percent);
        auto dir = TestSupport::makeTempDir();
        const QString pdf = pdfFile(path, dir.get());
        QVERIFY2(QFile::exists(pdf), qPrintable(path + " missing: run scripts/install-deps"));
        // Runs the same way as the text comparison, with the page count and both limits added to
        // the arguments.
        const auto result = crossCheck("crosscheck_render.py",
                                       {pdf, QString::number(pages), "150", QString::number(mean), QString::number(percent)});
        QVERIFY2(result.exitCode == 0, QByteArray(result.out + result.err).constData());
    }

    // The page range keeps each run to a few pages of a manual; first and last may be the same
    // page, as for page 26 of the bzip2 manual.
    void charOriginsMatchPdfminer_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("last");
        QTest::newRow("libtasn1") << "/usr/share/doc/libtasn1-doc/libtasn1.pdf" << 1 << 8;
        QTest::newRow("shared-mime-info") << "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf" << 1 << 6;
        // Pages 2 and 4-8 draw math extension glyphs that have no text.
        QTest::newRow("crc") << "/usr/share/doc/zlib1g-dev/crc-doc.1.0.pdf.gz" << 1 << 8;
        QTest::newRow("bzip2 page 26") << "/usr/share/doc/bzip2/manual.pdf.gz" << 26 << 26;
        for (const char *name : {"cairo-shapes.pdf", "reportlab-text.pdf", "type3.pdf"})
            QTest::newRow(name) << name << 1 << 1;
    }

    void charOriginsMatchPdfminer()
    {
        QFETCH(QString, path);
        QFETCH(int, first);
        QFETCH(int, last);
        auto dir = TestSupport::makeTempDir();
        const QString pdf = pdfFile(path, dir.get());
        QVERIFY2(QFile::exists(pdf), qPrintable(path + " missing: run scripts/install-deps"));
        // The last page comes before the first in the argument list. Swapping them here would hand
        // the script a range that runs backwards.
        const auto result = crossCheck("crosscheck_origins.py",
                                       {pdf, "0.05", QString::number(last), QString::number(first)});
        QVERIFY2(result.exitCode == 0, QByteArray(result.out + result.err).constData());
    }
};

// Covers bitmaps and drawing a page into them, including where the allocator takes page-sized
// buffers from.
class PdfApiRenderTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { init_library(); }
    void cleanup() { destroy_library(); }

    void pageBuffersComeFromTheHeap()
    {
#if defined(__GLIBC__)
        // A tunable set from outside can change when malloc maps memory, so the result would say
        // nothing about this program.
        if (qEnvironmentVariable("GLIBC_TUNABLES").contains("glibc.malloc."))
            QSKIP("the allocator is tuned from the environment");
        // A 300-dpi A3 page's buffer: from the heap, not mapped afresh (and faulted
        // in again) for every page.
        const std::size_t mappedBefore = mallinfo2().hblkhd;
        void *buffer = std::malloc(30u << 20);
        QVERIFY(buffer);
        // Read while the block is still held, because freeing a mapped block would take its bytes
        // off the count again.
        const std::size_t mappedDuring = mallinfo2().hblkhd;
        // Freed before the comparison, since a failing QCOMPARE returns at once and would leak the
        // block.
        std::free(buffer);
        QCOMPARE(mappedDuring, mappedBefore);
#else
        QSKIP("glibc only");
#endif
    }

    // Three pixels of four bytes make a stride of 12 with no padding. The third argument asks for
    // an alpha channel: 1 gives BGRA and 0 gives BGRX.
    void bitmapsAreSizedAndFilled()
    {
        Bitmap *bitmap = bitmap_create(3, 2, 1);
        QVERIFY(bitmap);
        QCOMPARE(bitmap_get_format(bitmap), BITMAP_BGRA);
        QCOMPARE(bitmap_get_stride(bitmap), 12);
        // The rectangle is 5 wide from x = 1 in a bitmap 3 wide, so it is cut off at the right
        // edge and still reported as done. The colour is 0xAARRGGBB: red at half alpha.
        QVERIFY(bitmap_fill_rect(bitmap, 1, 0, 5, 1, 0x80FF0000));
        const auto *px = static_cast<const unsigned char *>(bitmap_get_buffer(bitmap));
        QCOMPARE(QList<int>({px[4], px[5], px[6], px[7]}), QList<int>({0, 0, 255, 0x80})); // B G R A
        // Pixel 0 lies left of the rectangle and still has the zero that a new bitmap starts with.
        QCOMPARE(int(px[0]), 0);
        bitmap_destroy(bitmap);
        // A width of 0 is refused, and so is 100000 by 100000, which would need 40 GB.
        QVERIFY(!bitmap_create(0, 5, 1));
        QVERIFY(!bitmap_create(100000, 100000, 1)); // beyond 2 GiB
        Bitmap *rgb = bitmap_create(5, 1, 0);
        QCOMPARE(bitmap_get_format(rgb), BITMAP_BGRX);
        bitmap_destroy(rgb);
    }

    void renderDrawsInDisplayOrientation_data()
    {
        QTest::addColumn<QString>("rotate");
        QTest::addColumn<int>("extra");
        QTest::addColumn<QPoint>("red");   // a pixel inside the red square, y down
        QTest::addColumn<QPoint>("white"); // a pixel outside it
        // The square fills the page's lower left quarter.
        QTest::newRow("upright") << "0" << 0 << QPoint(20, 80) << QPoint(80, 20);
        // A quarter turn clockwise moves the lower left corner to the upper left, whether the page
        // or the device call asks for it. Both together make a half turn, which puts the square at
        // the upper right.
        QTest::newRow("page turned") << "90" << 0 << QPoint(20, 20) << QPoint(80, 80);
        QTest::newRow("device turned") << "0" << 1 << QPoint(20, 20) << QPoint(80, 80);
        QTest::newRow("both") << "90" << 1 << QPoint(80, 20) << QPoint(20, 80);
        // The same picture as upright, but from a file that needs its password, so drawing has to
        // work on encrypted documents too.
        QTest::newRow("encrypted") << "0" << 0 << QPoint(20, 80) << QPoint(80, 20);
    }

    void renderDrawsInDisplayOrientation()
    {
        QFETCH(QString, rotate);
        QFETCH(int, extra);
        QFETCH(QPoint, red);
        QFETCH(QPoint, white);
        PdfBuilder builder;
        auto page = builder.addPage("1 0 0 rg 0 0 50 50 re f", 100, 100);
        builder.setPageKey(page, "/Rotate", rotate.toStdString());
        // The row is recognised by its name, so renaming it would quietly turn it into a second
        // upright row.
        const bool encrypted = QTest::currentDataTag() == QLatin1String("encrypted");
        const QByteArray bytes = encrypted ? builder.save("pw", "owner") : builder.save();
        DocumentPtr doc(load_mem_document(bytes.constData(), int(bytes.size()), encrypted ? "pw" : nullptr));
        QVERIFY(doc);
        struct { PagePtr page; } p{PagePtr(load_page(doc.get(), 0))};
        Bitmap *bitmap = bitmap_create(100, 100, 1);
        // A new bitmap is transparent black, and the page paints no background of its own, so the
        // white checked below comes from this fill.
        bitmap_fill_rect(bitmap, 0, 0, 100, 100, 0xFFFFFFFF);
        render_page_bitmap(bitmap, p.page.get(), 0, 0, 100, 100, extra, 0);
        const auto *px = static_cast<const unsigned char *>(bitmap_get_buffer(bitmap));
        // Finds a pixel by stride and column and reorders it from B, G, R, A in memory to red,
        // green, blue, alpha.
        auto at = [&](QPoint q) {
            const unsigned char *c = px + q.y() * bitmap_get_stride(bitmap) + q.x() * 4;
            return QList<int>({c[2], c[1], c[0], c[3]});
        };
        QCOMPARE(at(red), QList<int>({255, 0, 0, 255}));
        QCOMPARE(at(white), QList<int>({255, 255, 255, 255}));
        // page_to_device agrees with the picture.
        int x = 0, y = 0;
        // (25, 25) is the middle of the square. Upright it maps to about (25, 75), 5 pixels from
        // the sample point (20, 80) on each axis, which is why 6 is allowed.
        QVERIFY(page_to_device(p.page.get(), 0, 0, 100, 100, extra, 25, 25, &x, &y));
        QVERIFY2(std::abs(x - red.x()) <= 6 && std::abs(y - red.y()) <= 6, qPrintable(QString("%1 %2").arg(x).arg(y)));
        bitmap_destroy(bitmap);
    }
};

namespace {

// A committed fixture of tests/data/pdf (made by gen_fixtures.py), first page.
struct FixturePage
{
    // The document is declared before the page, so it is opened first and closed last.
    DocumentPtr doc;
    PagePtr page;

    // A fixture that cannot be read leaves both pointers null, so the tests check the page before
    // they use it.
    explicit FixturePage(const char *name)
        : doc(load_document(qPrintable(TestSupport::sourceDir() + "/tests/data/pdf/" + name), nullptr))
        , page(doc ? load_page(doc.get(), 0) : nullptr)
    {
    }
};

// Reads a string the way a careful caller does and checks the size rules on the way. A broken rule
// gives a text in angle brackets instead of the value, so the caller's comparison fails and shows
// which rule it was.
QString annotString(Annotation *annot, const char *key)
{
    const unsigned long needed = annot_get_string_value(annot, key, nullptr, 0);
    // The size is in bytes of UTF-16 with the closing zero, so even an empty string needs 2 and
    // the number is always even.
    if (needed < 2 || needed % 2)
        return QString("<%1>").arg(needed);
    std::vector<unsigned short> buffer(needed / 2, 0xFFFF);
    // A buffer one byte too small must get the same size back and be left untouched, so its first
    // unit is still the fill value. For a two-letter value that means offering 5 bytes where 6 are
    // needed.
    if (annot_get_string_value(annot, key, buffer.data(), needed - 1) != needed || buffer[0] != 0xFFFF)
        return "<short buffer written>";
    // With enough room the call returns the same size again and ends the text with a zero, which
    // fromUtf16() below depends on.
    if (annot_get_string_value(annot, key, buffer.data(), needed) != needed || buffer.back() != 0)
        return "<unterminated>";
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer.data()));
}

// Gives the four corners as x, y pairs, starting at the object's own bottom left and going round
// anticlockwise. A refused call gives an empty list.
QList<float> quadOf(PageObject *o)
{
    FsQuadPointsF q;
    if (!page_obj_get_rotated_bounds(o, &q))
        return {};
    return {q.x1, q.y1, q.x2, q.y2, q.x3, q.y3, q.x4, q.y4};
}

} // namespace

// Covers reading annotations: their kind, strings and rectangle, and how long their handles stay
// good.
class PdfApiAnnotationTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { init_library(); }
    void cleanup() { destroy_library(); }

    void annotationsReadBack()
    {
        PdfBuilder builder;
        auto page = builder.addPage("0 0 m 10 10 l S");
        // A title in PDFDocEncoding, contents in UTF-16 with its mark (管道法兰), a
        // rectangle given corner to corner the other way round.
        builder.addAnnotation(page, "<< /Type /Annot /Subtype /Square /Rect [30 40 10 20]"
                                    " /T (AutoCAD SHX Text) /Contents <FEFF7BA190536CD55170> >>");
        // The byte written as octal 200 is a bullet in PDFDocEncoding, not a character of Latin-1,
        // so the string has to be decoded by the PDF's own table.
        builder.addAnnotation(page, "<< /Type /Annot /Subtype /Link /Rect [0 0 5] /Contents (\\200 dot) >>");
        // The subtype does not exist, and /NM holds a name where a string is usual; the annotation
        // is still listed and readable.
        builder.addAnnotation(page, "<< /Type /Annot /Subtype /Frobnicate /Rect [1 2 3 4] /NM /name >>");
        OnePage p(builder);
        QCOMPARE(page_get_annot_count(p.page.get()), 3);
        Annotation *square = page_get_annot(p.page.get(), 0);
        QVERIFY(square);
        QCOMPARE(annot_get_subtype(square), ANNOT_SQUARE);
        QCOMPARE(annotString(square, "T"), QString("AutoCAD SHX Text"));
        QCOMPARE(annotString(square, "Contents"), QString::fromUtf8("管道法兰"));
        // A missing key reads as an empty string, 2 bytes for the closing zero, while a null key
        // is an error and gives 0.
        QCOMPARE(annot_get_string_value(square, "Missing", nullptr, 0), 2ul);
        QCOMPARE(annot_get_string_value(square, nullptr, nullptr, 0), 0ul);
        FsRectF rect;
        QVERIFY(annot_get_rect(square, &rect));
        // The rectangle was written as [30 40 10 20] and comes back with its edges sorted.
        QCOMPARE(QList<float>({rect.left, rect.bottom, rect.right, rect.top}), QList<float>({10, 20, 30, 40}));

        Annotation *link = page_get_annot(p.page.get(), 1);
        QCOMPARE(annot_get_subtype(link), ANNOT_LINK);
        QCOMPARE(annotString(link, "Contents"), QString::fromUtf8("\u2022 dot"));
        QVERIFY(!annot_get_rect(link, &rect)); // three numbers are no rectangle
        Annotation *odd = page_get_annot(p.page.get(), 2);
        QCOMPARE(annot_get_subtype(odd), ANNOT_UNKNOWN);
        QCOMPARE(annotString(odd, "NM"), QString("name")); // a name reads as its text

        // With three annotations the index 3 is just past the end. It gives null, as do a negative
        // index and a null page.
        QVERIFY(!page_get_annot(p.page.get(), 3));
        QVERIFY(!page_get_annot(p.page.get(), -1));
        QVERIFY(!page_get_annot(nullptr, 0));
        QCOMPARE(annot_get_subtype(nullptr), -1);
        QVERIFY(!annot_get_rect(nullptr, &rect));
        // An annotation outlives its page.
        p.page.reset();
        QCOMPARE(annotString(square, "T"), QString("AutoCAD SHX Text"));
        // Every annotation handed out has to be closed by the caller, even after its page is gone;
        // closing a null one does nothing.
        page_close_annot(square);
        page_close_annot(link);
        page_close_annot(odd);
        page_close_annot(nullptr);
    }
};

// Covers the turned bounds of objects, and images: decoding their samples, naming their colour
// space and writing them back.
class PdfApiGeometryImageTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { init_library(); }
    void cleanup() { destroy_library(); }

    // Four kinds of object are drawn under a turned matrix, where an upright box would be larger
    // than the object. Each one's four corners are worked out by hand below.
    void rotatedBoundsFollowTheMatrix()
    {
        PdfBuilder builder;
        auto page = builder.addPage("q 0 10 -20 0 50 60 cm /Im1 Do Q\n"
                                    "BT /F1 10 Tf 0 1 -1 0 100 100 Tm ( ) Tj ET\n"
                                    "q 0.8660254 0.5 -0.5 0.8660254 200 200 cm 2 w 0 0 10 10 re S Q\n"
                                    "q 1 0 0 1 300 300 cm /Fm1 Do Q");
        // One pixel with a single byte of gray; the last argument asks for gray instead of RGB.
        // The length is given explicitly, as it is for the samples with zero bytes in other tests.
        builder.addImage(page, "/Im1", 1, 1, std::string("\x80", 1), true);
        builder.addResource(page, "/Font", "/F1", fixedFont());
        builder.addForm(page, "/Fm1", "5 5 10 10 re f", "[0 0 20 20]", "[0 1 -1 0 0 0]");
        OnePage p(builder);
        // In drawing order the objects are the image, the text, the stroked square and the form.
        QCOMPARE(page_count_objects(p.page.get()), 4);
        // The image's unit square turned a quarter: corners from bottom left, anticlockwise.
        QVERIFY2(near(quadOf(page_get_object(p.page.get(), 0)), {50, 60, 50, 70, 30, 70, 30, 60}),
                 qPrintable(show(quadOf(page_get_object(p.page.get(), 0)))));
        // A space has no ink: its pen box (5 pt over descent 2.07 and ascent 7.18), turned.
        QVERIFY2(near(quadOf(page_get_object(p.page.get(), 1)),
                      {102.07f, 100, 102.07f, 105, 92.82f, 105, 92.82f, 100}),
                 qPrintable(show(quadOf(page_get_object(p.page.get(), 1)))));
        QVERIFY2(near(boundsOf(page_get_object(p.page.get(), 1)), {92.82f, 100, 102.07f, 105}),
                 qPrintable(show(boundsOf(page_get_object(p.page.get(), 1)))));
        // A stroked square turned 30 degrees: the half line width around it, turned.
        const QList<float> square = quadOf(page_get_object(p.page.get(), 2));
        QCOMPARE(square.size(), 8);
        // The direction of the first edge, from corner 1 to corner 2, gives the turn of 30
        // degrees. The next line checks its length: the side of 10 plus half the line width of 2
        // at either end makes 12.
        QVERIFY2(std::fabs(std::atan2(square[3] - square[1], square[2] - square[0]) - M_PI / 6) < 1e-4, qPrintable(show(square)));
        QVERIFY2(std::fabs(std::hypot(square[3] - square[1], square[2] - square[0]) - 12) < 1e-3, qPrintable(show(square)));
        // A form: its children's box in form space, through the form's matrix.
        QVERIFY2(near(quadOf(page_get_object(p.page.get(), 3)), {295, 305, 295, 315, 285, 315, 285, 305}),
                 qPrintable(show(quadOf(page_get_object(p.page.get(), 3)))));
        // A null object has no corners, so the helper returns its empty list.
        QVERIFY(quadOf(nullptr).isEmpty());
    }

    void userUnitLeavesUserSpace()
    {
        // Sizes stay in default user space units, as pdfinfo and pdftoppm give them.
        FixturePage f("userunit.pdf");
        QVERIFY(f.page);
        QCOMPARE(get_page_width_f(f.page.get()), 200.0f);
        QCOMPARE(get_page_height_f(f.page.get()), 100.0f);
        // The rectangle's bounds stay in the same units as the page size, so the two can be used
        // together.
        QVERIFY(near(boundsOf(page_get_object(f.page.get(), 0)), {10, 10, 60, 40}));
    }

    void imageSamplesDecodeOnRequest_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<int>("format");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QByteArray>("firstRow");
        // Samples come back in the order blue, green, red, so the red pixel stored as FF 00 00
        // reads as 00 00 FF.
        QTest::newRow("rgb xobject") << "/Im1 Do" << BITMAP_BGR << QSize(2, 1) << QByteArray("\x00\x00\xff\xff\x00\x00", 6);
        QTest::newRow("gray xobject") << "/Im2 Do" << BITMAP_GRAY << QSize(3, 1) << QByteArray("\x00\x80\xff", 3);
        QTest::newRow("inline hex rgb") << "BI /W 2 /H 1 /BPC 8 /CS /RGB /F /AHx ID FF000000FF00> EI" << BITMAP_BGR
                                        << QSize(2, 1) << QByteArray("\x00\x00\xff\x00\xff\x00", 6);
        // 40 in hex is 0100 0000 in bits, so the two pixels are index 0 and index 1: red and then
        // blue from the table.
        QTest::newRow("inline indexed 1 bit") << "BI /W 2 /H 1 /BPC 1 /CS [/I /RGB 1 <FF00000000FF>] /F /AHx ID 40> EI"
                                              << BITMAP_BGR << QSize(2, 1) << QByteArray("\x00\x00\xff\xff\x00\x00", 6);
        // A palette over gray gives gray samples: a gray scan stays gray when written back.
        QTest::newRow("inline indexed over gray") << "BI /W 2 /H 1 /BPC 1 /CS [/I /G 1 <FF28>] /F /AHx ID 40> EI"
                                                  << BITMAP_GRAY << QSize(2, 1) << QByteArray("\xff\x28", 2);
        // A stencil has no colours, just bits. 0F gives four zeros and four ones, which are spread
        // to the bytes 00 and FF.
        QTest::newRow("stencil mask") << "BI /W 8 /H 1 /IM true /F /AHx ID 0F> EI" << BITMAP_GRAY << QSize(8, 1)
                                      << QByteArray("\x00\x00\x00\x00\xff\xff\xff\xff", 8);
        // A decode array of [1 0] turns the samples round, so 00 reads as FF.
        QTest::newRow("inverted decode") << "BI /W 2 /H 1 /BPC 8 /CS /G /D [1 0] /F /AHx ID 00FF> EI" << BITMAP_GRAY
                                         << QSize(2, 1) << QByteArray("\xff\x00", 2);
        // For this filter the row expects a bitmap of the right size and format with zeros as its
        // samples.
        QTest::newRow("ccitt: size only") << "BI /W 16 /H 4 /BPC 1 /CS /G /F [/AHx /CCF] ID 0123> EI" << BITMAP_GRAY
                                          << QSize(16, 4) << QByteArray(16, '\0');
    }

    void imageSamplesDecodeOnRequest()
    {
        QFETCH(QString, content);
        QFETCH(int, format);
        QFETCH(QSize, size);
        QFETCH(QByteArray, firstRow);
        PdfBuilder builder;
        auto page = builder.addPage(content.toStdString());
        // Both images are added whatever the row draws. The length is given because the samples
        // contain zero bytes, at which a plain C string would end.
        builder.addImage(page, "/Im1", 2, 1, std::string("\xff\x00\x00\x00\x00\xff", 6));
        builder.addImage(page, "/Im2", 3, 1, std::string("\x00\x80\xff", 3), true);
        OnePage p(builder);
        PageObject *image = page_get_object(p.page.get(), 0);
        QCOMPARE(page_obj_get_type(image), PAGEOBJ_IMAGE);
        Bitmap *bitmap = image_obj_get_bitmap(image);
        QVERIFY(bitmap);
        QCOMPARE(bitmap_get_format(bitmap), format);
        QCOMPARE(QSize(bitmap_get_width(bitmap), bitmap_get_height(bitmap)), size);
        // Compares just as many bytes as the expected row has, so padding at the end of a row does
        // not matter.
        const QByteArray row(static_cast<const char *>(bitmap_get_buffer(bitmap)), firstRow.size());
        QCOMPARE(row.toHex(), firstRow.toHex());
        bitmap_destroy(bitmap);
    }

    // A colour space's family as asked for and as drawn: the same names and
    // arrays, resource names followed (and a loop of them stopped); bare
    // /CalRGB, no such space, is drawn as RGB but has no family.
    void imageColorSpaceFamilies_data()
    {
        QTest::addColumn<QString>("space");
        QTest::addColumn<int>("components");
        QTest::addColumn<int>("family");
        QTest::addColumn<int>("format");
        QTest::newRow("gray abbreviated") << "/G" << 1 << COLORSPACE_DEVICEGRAY << BITMAP_GRAY;
        QTest::newRow("rgb abbreviated") << "/RGB" << 3 << COLORSPACE_DEVICERGB << BITMAP_BGR;
        // Each row names a space, the bytes a pixel takes in it, the family expected and the
        // format of the decoded bitmap. CMYK has no bitmap format of its own and is drawn as BGR.
        QTest::newRow("cmyk abbreviated") << "/CMYK" << 4 << COLORSPACE_DEVICECMYK << BITMAP_BGR;
        QTest::newRow("lab") << "[/Lab << /WhitePoint [1 1 1] >>]" << 3 << COLORSPACE_LAB << BITMAP_BGR;
        QTest::newRow("calibrated gray") << "[/CalGray << /WhitePoint [1 1 1] >>]" << 1 << COLORSPACE_CALGRAY
                                         << BITMAP_GRAY;
        QTest::newRow("named calibrated rgb") << "/CS0" << 3 << COLORSPACE_CALRGB << BITMAP_BGR;
        // CS1 is defined as the name /CMYK, so the lookup has to go through two names before it
        // reaches a family.
        QTest::newRow("name of a name") << "/CS1" << 4 << COLORSPACE_DEVICECMYK << BITMAP_BGR;
        QTest::newRow("named palette") << "/CS2" << 1 << COLORSPACE_INDEXED << BITMAP_BGR;
        // CS3 and CS4 name each other. The lookup must stop and report an unknown family, and the
        // image is still decoded, as gray.
        QTest::newRow("names in a loop") << "/CS3" << 1 << COLORSPACE_UNKNOWN << BITMAP_GRAY;
        QTest::newRow("unknown name") << "/Nope" << 1 << COLORSPACE_UNKNOWN << BITMAP_GRAY;
        QTest::newRow("bare calibrated rgb") << "/CalRGB" << 3 << COLORSPACE_UNKNOWN << BITMAP_BGR;
    }

    void imageColorSpaceFamilies()
    {
        QFETCH(QString, space);
        QFETCH(int, components);
        QFETCH(int, family);
        QFETCH(int, format);
        // Two pixels of the space's component count, each byte 40 in hex. They are written as hex
        // digits so that no sample byte can be mistaken for the EI that ends the image.
        const std::string samples(std::size_t(2 * components), '\x40');
        QString hex = QString::fromLatin1(QByteArray::fromStdString(samples).toHex());
        PdfBuilder builder;
        auto page = builder.addPage(QStringLiteral("BI /W 2 /H 1 /BPC 8 /CS %1 /F /AHx ID %2> EI").arg(space, hex).toStdString());
        builder.addResource(page, "/ColorSpace", "/CS0", "[/CalRGB << /WhitePoint [1 1 1] >>]");
        builder.addResource(page, "/ColorSpace", "/CS1", "/CMYK");
        builder.addResource(page, "/ColorSpace", "/CS2", "[/Indexed /CS1 1 <00000000FFFFFFFF>]");
        builder.addResource(page, "/ColorSpace", "/CS3", "/CS4");
        builder.addResource(page, "/ColorSpace", "/CS4", "/CS3");
        OnePage p(builder);
        PageObject *image = page_get_object(p.page.get(), 0);
        QCOMPARE(page_obj_get_type(image), PAGEOBJ_IMAGE);
        QCOMPARE(image_obj_get_color_space(image), family);
        Bitmap *bitmap = image_obj_get_bitmap(image);
        QVERIFY(bitmap);
        QCOMPARE(bitmap_get_format(bitmap), format);
        bitmap_destroy(bitmap);
    }

    void noBitmapWithoutAnImage()
    {
        PdfBuilder builder;
        auto page = builder.addPage("0 0 m 10 10 l S /Im1 Do");
        // Four by four gray pixels need 16 bytes and just 5 are given: the first row and one pixel
        // of the second.
        builder.addImage(page, "/Im1", 4, 4, std::string(5, '\x10'), true); // short data
        OnePage p(builder);
        // A path and a null object both give no bitmap, so a caller may ask without testing the
        // type first.
        QVERIFY(!image_obj_get_bitmap(page_get_object(p.page.get(), 0)));
        QVERIFY(!image_obj_get_bitmap(nullptr));
        // Short samples: the rows present, the rest zero.
        Bitmap *bitmap = image_obj_get_bitmap(page_get_object(p.page.get(), 1));
        QVERIFY(bitmap);
        const auto *px = static_cast<const unsigned char *>(bitmap_get_buffer(bitmap));
        QCOMPARE(int(px[0]), 0x10);
        // Row 3 lies wholly beyond the data that was given, so its first pixel must be zero.
        QCOMPARE(int(px[3 * bitmap_get_stride(bitmap)]), 0);
        bitmap_destroy(bitmap);
    }

    // A CMYK image's samples read as ink amounts whatever its decode, and
    // written back in its convention: Flate exactly, JPEG near. An Adobe
    // CMYK JPEG's inverted samples under /Decode [1 0 ...] are easy to
    // write the wrong way round.
    void cmykSamplesRoundTrip_data()
    {
        // Each row crosses the decode direction with the way of writing back. A quality of 0 asks
        // for the lossless filter, and anything above it asks for JPEG.
        QTest::addColumn<bool>("inverted");
        QTest::addColumn<int>("quality"); // 0: Flate
        QTest::addColumn<QByteArray>("filter");
        QTest::newRow("flate") << false << 0 << QByteArray("FlateDecode");
        QTest::newRow("flate, inverted decode") << true << 0 << QByteArray("FlateDecode");
        QTest::newRow("jpeg") << false << 90 << QByteArray("DCTDecode");
        QTest::newRow("jpeg, inverted decode") << true << 90 << QByteArray("DCTDecode");
    }

    void cmykSamplesRoundTrip()
    {
        QFETCH(bool, inverted);
        QFETCH(int, quality);
        QFETCH(QByteArray, filter);
        // 16 by 16 pixels with four inks make 1024 bytes.
        const int w = 16, h = 16;
        QByteArray stored;
        // Cyan grows with x, magenta with y and yellow along the diagonal, and black jumps from 0
        // to 200 at column 8. Mixed-up channels, rows or columns would therefore change the
        // values.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (const int v : {x * 16, y * 16, (x + y) * 8, x < 8 ? 0 : 200})
                    stored += char(v);
        const auto tmp = TestSupport::makeTempDir();
        const QString file = tmp->filePath(QStringLiteral("cmyk.pdf"));
        // The source file is made by pikepdf and not by PdfBuilder. Its arguments are the output
        // path, the samples as hex and "1" when the inverted decode is wanted.
        const auto made = TestSupport::run(
            TestSupport::python(),
            {QStringLiteral("-c"),
             QStringLiteral("import pikepdf,sys,zlib\np=pikepdf.new()\n"
                            "i=p.make_stream(zlib.compress(bytes.fromhex(sys.argv[2])))\n"
                            "i.Type=pikepdf.Name.XObject; i.Subtype=pikepdf.Name.Image; i.Width=16; i.Height=16\n"
                            "i.ColorSpace=pikepdf.Name.DeviceCMYK; i.BitsPerComponent=8; i.Filter=pikepdf.Name.FlateDecode\n"
                            "if sys.argv[3]=='1': i.Decode=[1,0,1,0,1,0,1,0]\n"
                            "c=p.make_stream(b'q 16 0 0 16 0 0 cm /Im0 Do Q')\n"
                            "p.pages.append(pikepdf.Page(pikepdf.Dictionary(Type=pikepdf.Name.Page, MediaBox=[0,0,16,16],"
                            " Contents=c, Resources=pikepdf.Dictionary(XObject=pikepdf.Dictionary(Im0=i)))))\n"
                            "p.save(sys.argv[1])"),
             file, QString::fromLatin1(stored.toHex()), inverted ? QStringLiteral("1") : QStringLiteral("0")});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        const QByteArray bytes = TestSupport::readFile(file);
        DocumentPtr doc = open(bytes);
        QVERIFY(doc);
        PagePtr page(load_page(doc.get(), 0));
        PageObject *source = page_get_object(page.get(), 0);
        QCOMPARE(image_obj_get_color_space(source), COLORSPACE_DEVICECMYK);
        Samples ink;
        QVERIFY(image_obj_get_cmyk_samples(source, ink));
        QCOMPARE(ink.size(), std::size_t(stored.size()));
        // Under the inverted decode a stored byte means 255 minus the ink, so 240 reads as 15.
        // Either way the result is ink amounts, with 255 for full ink.
        for (int i = 0; i < stored.size(); ++i)
            QCOMPARE(int(ink[std::size_t(i)]), inverted ? 255 - int(uchar(stored[i])) : int(uchar(stored[i])));

        // This object is never inserted in a page, so the test has to destroy it itself.
        PageObject *written = page_obj_new_image_obj(doc.get());
        // The last argument is the image whose convention is followed: the new samples are stored
        // in the direction its decode array gives.
        QVERIFY(image_obj_set_cmyk_samples(written, ink.data(), w, h, quality, source));
        char name[32] = {};
        QVERIFY(image_obj_get_image_filter(written, 0, name, sizeof name) > 0);
        QCOMPARE(QByteArray(name), filter);
        Samples back;
        QVERIFY(image_obj_get_cmyk_samples(written, back));
        QCOMPARE(back.size(), ink.size());
        int worst = 0;
        for (std::size_t i = 0; i < ink.size(); ++i)
            worst = std::max(worst, std::abs(int(back[i]) - int(ink[i])));
        // Flate must return the ink exactly. JPEG is lossy, so a channel may be off by up to 16 of
        // 255, far less than a wrong direction would cause.
        QVERIFY2(worst <= (quality ? 16 : 0), qPrintable(QString::number(worst)));
        page_obj_destroy(written);

        // Not CMYK, or another document's image: nothing written.
        PageObject *other = page_obj_new_image_obj(doc.get());
        PdfBuilder builder;
        auto rgbPage = builder.addPage("/Im1 Do");
        builder.addImage(rgbPage, "/Im1", 2, 1, std::string(6, '\x40'));
        OnePage rgb(builder);
        PageObject *rgbImage = page_get_object(rgb.page.get(), 0);
        // A failed read also empties the vector, which held the 1024 samples from before, so old
        // ink cannot be taken for the new image's.
        QVERIFY(!image_obj_get_cmyk_samples(rgbImage, back));
        QVERIFY(back.empty());
        QCOMPARE(image_obj_get_color_space(rgbImage), COLORSPACE_DEVICERGB);
        QVERIFY(!image_obj_set_cmyk_samples(other, ink.data(), w, h, 0, rgbImage));
        PageObject *foreign = page_obj_new_image_obj(rgb.doc.get());
        // The new image belongs to the RGB document and the source to the other one, and a source
        // from another document is refused.
        QVERIFY(!image_obj_set_cmyk_samples(foreign, ink.data(), w, h, 0, source));
        // Both objects are destroyed before the two documents they were made in go out of scope.
        page_obj_destroy(other);
        page_obj_destroy(foreign);
    }

    // A 1-bit image written as fax or 1-bit Flate reads back with the same
    // ink through the layer and through an outside reader (pikepdf and
    // Pillow): the fax codec's colour convention is easy to get backwards.
    void bilevelImagesRoundTrip_data()
    {
        QTest::addColumn<bool>("fax");
        QTest::addColumn<QByteArray>("filter");
        QTest::newRow("fax") << true << QByteArray("CCITTFaxDecode");
        QTest::newRow("flate") << false << QByteArray("FlateDecode");
    }

    void bilevelImagesRoundTrip()
    {
        QFETCH(bool, fax);
        QFETCH(QByteArray, filter);
        // 37 columns: rows that end inside a byte.
        const int w = 37, h = 6;
        std::vector<uint8_t> gray(std::size_t(w) * h);
        QByteArray expected;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Runs through many gray levels in a pattern without symmetry, so a flipped or
                // mirrored image would be noticed: x = 10, y = 2 gives 70 + 62 = 132.
                const uint8_t v = uint8_t((x * 7 + y * 31) % 256);
                gray[std::size_t(y) * w + x] = v;
                // The cut lies at 128: darker values become black, 00, and the rest white, FF. The
                // expected bytes are built here independently of the layer.
                expected += v < 128 ? '\0' : '\xff';
            }
        DocumentPtr doc(create_new_document());
        // The page is as large as the image, one unit a pixel.
        PagePtr page(page_new(doc.get(), 0, 37, 6));
        PageObject *image = page_obj_new_image_obj(doc.get());
        // The bitmap is made over the vector's own memory with a stride of w, so the vector must
        // outlive it and must not be resized meanwhile.
        Bitmap *bitmap = bitmap_create_ex(w, h, BITMAP_GRAY, gray.data(), w);
        QVERIFY(image_obj_set_bilevel_bitmap(image, bitmap, fax));
        bitmap_destroy(bitmap);
        QVERIFY(image_obj_set_matrix(image, 37, 0, 0, 6, 0, 0));
        // Once inserted, the object is not destroyed by the test, unlike the loose image objects
        // in the CMYK test.
        page_insert_object(page.get(), image);
        // The objects inserted in the page become part of its content stream here, so this comes
        // before the page is closed and the document saved.
        QVERIFY(page_generate_content(page.get()));
        page.reset();
        // The writer calls back with a pointer to its base type, so the callback casts it to Sink
        // to reach the byte array. It returns 1 to report that the block was written.
        struct Sink : FileWrite
        {
            QByteArray bytes;
        } sink;
        sink.write_block = [](FileWrite *self, const void *data, unsigned long size) {
            static_cast<Sink *>(self)->bytes.append(static_cast<const char *>(data), qsizetype(size));
            return 1;
        };
        QVERIFY(save_as_copy(doc.get(), &sink, SAVE_NO_INCREMENTAL));

        // Opens the saved bytes afresh, so what is checked is the file and not the objects still
        // in memory. The sink is declared earlier and outlives this document.
        DocumentPtr saved = open(sink.bytes);
        QVERIFY(saved);
        PagePtr read(load_page(saved.get(), 0));
        PageObject *back = page_get_object(read.get(), 0);
        QCOMPARE(image_obj_get_bits_per_component(back), 1);
        char name[32] = {};
        QVERIFY(image_obj_get_image_filter(back, 0, name, sizeof name) > 0);
        QCOMPARE(QByteArray(name), filter);
        // The raw stream read in one piece is the one read by size.
        std::vector<uint8_t> raw;
        // One overload fills a vector, and the other, given no buffer, returns the size it needs;
        // both must agree on the stream's length.
        QVERIFY(image_obj_get_image_data_raw(back, raw));
        QCOMPARE(image_obj_get_image_data_raw(back, nullptr, 0), (unsigned long)raw.size());
        Bitmap *samples = image_obj_get_bitmap(back);
        QVERIFY(samples);
        QByteArray got;
        // Rows are copied one at a time at w bytes each, which leaves out any padding that the
        // stride adds.
        for (int y = 0; y < h; ++y)
            got += QByteArray(static_cast<const char *>(bitmap_get_buffer(samples)) + y * bitmap_get_stride(samples), w);
        bitmap_destroy(samples);
        QCOMPARE(got.toHex(), expected.toHex());

        const auto tmp = TestSupport::makeTempDir();
        const QString file = tmp->filePath(QStringLiteral("bilevel.pdf"));
        QVERIFY(TestSupport::writeFile(file, sink.bytes));
        // The script turns the image into one byte a pixel and prints it as hex without a line
        // end, so the output can be compared as it is. An error in the colours that the layer made
        // both in writing and in reading would cancel out above but not here.
        const auto outside = TestSupport::run(
            TestSupport::python(),
            {QStringLiteral("-c"),
             QStringLiteral("import pikepdf,sys\nfrom pikepdf import PdfImage\np=pikepdf.open(sys.argv[1])\n"
                            "i=PdfImage(next(iter(p.pages[0].images.values()))).as_pil_image().convert('L')\n"
                            "sys.stdout.write(i.tobytes().hex())"),
             file});
        QVERIFY2(outside.exitCode == 0, outside.err.constData());
        QCOMPARE(outside.out, expected.toHex());
    }
};

// Covers font kinds whose glyph positions follow rules of their own: Type 3 glyph procedures,
// vertical writing and CMaps that build on others.
class PdfApiFontKindTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { init_library(); }
    void cleanup() { destroy_library(); }

    // At 20 pt one glyph unit is 0.02 pt. The pen starts at 20 and moves 15 pt a glyph, so the
    // third character, index 2, starts at 20 + 30 = 50.
    void type3GlyphsTakeTheirProcedureBoxes()
    {
        FixturePage f("type3.pdf");
        QVERIFY(f.page);
        TextPagePtr t(text_load_page(f.page.get()));
        QCOMPARE(text_count_chars(t.get()), 3);
        // 750 glyph units through the font matrix at 20 pt: 15 pt apart.
        double x = 0, y = 0;
        QVERIFY(text_get_char_origin(t.get(), 2, &x, &y));
        QCOMPARE(QList<double>({x, y}), QList<double>({50, 40}));
        // The square's d1 box (50..700 x 0..650) at 20 pt.
        double l, r, b, top;
        // The box of 50 to 700 units gives 20 + 1 = 21 and 20 + 14 = 34 across, and its 650 units
        // of height give 40 + 13 = 53 at the top.
        QVERIFY(text_get_char_box(t.get(), 0, &l, &r, &b, &top));
        QVERIFY2(std::fabs(l - 21) < 1e-4 && std::fabs(r - 34) < 1e-4 && std::fabs(b - 40) < 1e-4
                     && std::fabs(top - 53) < 1e-4,
                 qPrintable(QString("%1 %2 %3 %4").arg(l).arg(r).arg(b).arg(top)));
        // The object: the pen's 45 pt over the font box's height (0..700 units).
        QVERIFY2(near(boundsOf(page_get_object(f.page.get(), 0)), {20, 40, 65, 54}),
                 qPrintable(show(boundsOf(page_get_object(f.page.get(), 0)))));
        // No program, no substitute: a Type 3 glyph has no outline here.
        QVERIFY(!font_get_glyph_path(text_obj_get_font(page_get_object(f.page.get(), 0)), 'A', 20));
    }

    void verticalWritingGoesDown()
    {
        FixturePage f("vertical.pdf");
        QVERIFY(f.page);
        TextPagePtr t(text_load_page(f.page.get()));
        QCOMPARE(text_count_chars(t.get()), 4); // one column: no generated breaks
        // The buffer is larger than needed and starts as zeros, so the text is closed whatever the
        // call returns, which is not checked here.
        unsigned short text[8] = {};
        text_get_text(t.get(), 0, 4, text);
        QCOMPARE(QString::fromUtf16(reinterpret_cast<const char16_t *>(text)), QString::fromUtf8("管道法兰"));
        for (int i = 0; i < 4; ++i) {
            double x = 0, y = 0;
            QVERIFY(text_get_char_origin(t.get(), i, &x, &y));
            // At 20 pt each glyph takes the pen one em down, so the origins are 180, 160, 140 and
            // 120 with x unchanged.
            QCOMPARE(QList<double>({x, y}), QList<double>({100, 180.0 - 20 * i}));
        }
        // The glyph hangs from the pen: half its width left, 880 units down.
        FsMatrix m;
        // In vertical writing the matrix and the origin differ: for the second glyph the pen is at
        // (100, 160), and the glyph is drawn from 100 - 10 = 90 and 160 - 17.6 = 142.4.
        QVERIFY(text_get_matrix(t.get(), 1, &m));
        QVERIFY2(std::fabs(m.e - 90) < 1e-4 && std::fabs(m.f - (160 - 17.6)) < 1e-4,
                 qPrintable(QString("%1 %2").arg(m.e).arg(m.f)));
        FsRectF loose;
        QVERIFY(text_get_loose_char_box(t.get(), 1, &loose));
        // The pen's box is one em high and hangs below the pen: 160 down to 140, and 10 pt to
        // either side of x = 100.
        QCOMPARE(QList<float>({loose.left, loose.bottom, loose.right, loose.top}), QList<float>({90, 140, 110, 160}));
        double l, r, b, top;
        QVERIFY(text_get_char_box(t.get(), 1, &l, &r, &b, &top));
        // The ink stays within that box, give or take 1 pt upwards and downwards, and is more than
        // 10 pt wide, so an empty box would fail.
        QVERIFY2(l >= 90 && r <= 110 && b >= 139 && top <= 161 && r - l > 10,
                 qPrintable(QString("%1 %2 %3 %4").arg(l).arg(r).arg(b).arg(top)));
        // The object's pen runs 80 pt down from 180.
        QVERIFY2(near(boundsOf(page_get_object(f.page.get(), 0)), {90, 100, 110, 180}, 1.0f),
                 qPrintable(show(boundsOf(page_get_object(f.page.get(), 0)))));
    }

    void cmapParentsNest()
    {
        // A from the font's CMap (CID 10, 100 units), B and C from its parent
        // (CIDs 20, 21: 200, 210), D from the parent's parent (CID 30: 300).
        FixturePage f("usecmap.pdf");
        QVERIFY(f.page);
        TextPagePtr t(text_load_page(f.page.get()));
        QCOMPARE(text_count_chars(t.get()), 4);
        QList<double> xs;
        for (int i = 0; i < 4; ++i) {
            double x = 0, y = 0;
            QVERIFY(text_get_char_origin(t.get(), i, &x, &y));
            xs << x;
        }
        // The steps give the widths away: at 10 pt, 100, 200 and 210 units advance 1, 2 and 2.1,
        // so the pen stands at 10, 11, 13 and 15.1. A code missing from a parent map would get
        // another width and shift what follows.
        QVERIFY2(xs == QList<double>({10, 11, 13, 15.1}), qPrintable(QString("%1 %2 %3 %4").arg(xs[0]).arg(xs[1]).arg(xs[2]).arg(xs[3])));
        FsRectF last;
        QVERIFY(text_get_loose_char_box(t.get(), 3, &last));
        // The last width has no character after it to show it, so it is read from the box: 15.1 +
        // 3 = 18.1.
        QVERIFY(std::fabs(last.right - 18.1f) < 1e-4);
    }
};

int main(int argc, char **argv)
{
    // A new test class has to be added to this list, or it is compiled but not run. The vector
    // owns the objects, and the value returned by the runner becomes the program's exit code.
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(std::make_unique<PdfApiDocumentTests>());
    tests.push_back(std::make_unique<PdfApiPageTests>());
    tests.push_back(std::make_unique<PdfApiObjectTests>());
    tests.push_back(std::make_unique<PdfApiTextTests>());
    tests.push_back(std::make_unique<PdfApiGlyphTests>());
    tests.push_back(std::make_unique<PdfApiRenderTests>());
    tests.push_back(std::make_unique<PdfApiAnnotationTests>());
    tests.push_back(std::make_unique<PdfApiGeometryImageTests>());
    tests.push_back(std::make_unique<PdfApiFontKindTests>());
    tests.push_back(std::make_unique<PdfApiCrossCheckTests>());
    return TestSupport::runTestObjects(tests, argc, argv);
}

#include "tst_pdfapi.moc"
