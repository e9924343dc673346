/*
 * Exercises the last stage of a scan rewrite: the document is saved under a temporary name,
 * reopened, audited against what the pages held and looked like before, and only then given its
 * output name. Some tests call single steps directly, such as the block writer, the text folding
 * and the visual delta. Others build a WrittenDocument, run save_audit_and_publish as a whole and
 * check its result, error, logs and the files left in the directory. In the table-driven tests Qt
 * Test runs the function ending in _data first and then the test once per row, so column names and
 * types must agree with the QFETCH lines.
 */
#include "PublishTests.h"

#include "pdf/ocr/scan/OutputPublication.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

using namespace plexa::scan_pdf;
namespace pdfapi = plexa::pdfapi;

namespace {

// A one-page document of 200 x 100 pt with "AB" and "CD" side by side,
// written over a blank 800 x 400 raster, and its report.
struct WrittenDocument
{
    // The destructor leaves this open: a test either hands it to save_audit_and_publish or, as in
    // failuresLeaveNothing, closes it itself.
    pdfapi::Document *document = nullptr;
    OutputFont font;
    RewriteResult result;
    // One entry per page, like sizes and result.pages; page 0 is the only one.
    std::vector<VisualAuditReference> references{1};
    std::vector<std::pair<double, double>> sizes{{200.0, 100.0}};

    // Builds the state a finished rewrite leaves behind. Text boxes are in raster pixels, four to
    // a point here (800 / 200), so the left edge of "AB" at 100 px lands at 25 pt on the page.
    WrittenDocument()
    {
        document = pdfapi::create_new_document();
        std::string name, error;
        load_output_font(document, {}, false, font, name, error, {});
        plexa::pdf::PageBitmap raster = PublishTests::blank(800, 400);
        raster.page_width = 200;
        raster.page_height = 100;
        pdfapi::Page *page = pdfapi::page_new(document, 0, 200, 100);
        const std::vector<ReconstructedText> texts{PublishTests::text("AB", 100, 100, 200, 160),
                                                   PublishTests::text("CD", 200, 100, 300, 160)};
        for (const ReconstructedText &t : texts)
            insert_editable_text_object(document, page, font.handle, t, raster);
        // The inserted text objects become part of the page content here, so this has to come
        // before the page is closed.
        pdfapi::page_generate_content(page);
        pdfapi::close_page(page);
        result.page_count = 1;
        result.pages.resize(1);
        result.pages[0].rewritten = true;
        result.pages[0].kind = PageKind::scanned;
        // The audit takes both its search strings and the regions it leaves out of the visual
        // comparison from this list, so it must match what was inserted.
        result.pages[0].texts = texts;
        // The reference is empty paper at one pixel per point. The glyphs of "AB" and "CD" differ
        // from it, but they lie inside their own excluded boxes, so an unmodified fixture passes.
        keep_visual_audit_reference(PublishTests::blank(200, 100), references[0]);
        // Lets the audit map text boxes from raster pixels to its smaller bitmap: 800 / 200 gives
        // a factor of 4.
        references[0].raster_width = 800;
        references[0].raster_height = 400;
    }
    // Also runs after save_audit_and_publish has released the font and cleared font.handle, so
    // closing an already closed font has to be harmless.
    ~WrittenDocument() { close_output_font(font); }
};

// Lists temporary files still in dir. Hidden and System widen the listing to dot files and, on
// Unix, to broken links, so that a stray file of those kinds is not overlooked.
QStringList leftovers(const QString &dir)
{
    return QDir(dir).entryList({QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden | QDir::System);
}

// Qt Test calls the private slots in the order they are declared. The class has no fields: apart
// from the PDF library, which is set up once around all tests, each test creates what it needs.
class PublicationTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        pdfapi::init_library();
    }

    void cleanupTestCase()
    {
        pdfapi::destroy_library();
    }

    // Names are numbered upwards from 0 until one can be created. With 0 to 3 taken by files and 4
    // by a link, the result must be number 5, along with an open descriptor that the caller
    // closes.
    void temporaryNamesAreCreatedExclusively()
    {
        const auto tmp = TestSupport::makeTempDir();
        const std::filesystem::path out = tmp->filePath(QStringLiteral("out.pdf")).toStdString();
        for (int n = 0; n < 4; ++n)
            QVERIFY(TestSupport::writeFile(tmp->filePath(QStringLiteral("out.pdf.scan-rewrite-%1.tmp").arg(n)), "taken"));
        // A planted link is taken as a name in use, never written through.
        const QString victim = tmp->filePath(QStringLiteral("victim"));
        QVERIFY(TestSupport::writeFile(victim, "keep"));
        QVERIFY(QFile::link(victim, tmp->filePath(QStringLiteral("out.pdf.scan-rewrite-4.tmp"))));
        int fd = -1;
        const auto path = make_temporary_output_path(out, fd);
        QCOMPARE(QString::fromStdString(path.string()), tmp->filePath(QStringLiteral("out.pdf.scan-rewrite-5.tmp")));
        QVERIFY(fd >= 0);
        ::close(fd);
        QCOMPARE(TestSupport::readFile(victim), QByteArray("keep"));
        QCOMPARE(TestSupport::readFile(tmp->filePath(QStringLiteral("out.pdf.scan-rewrite-0.tmp"))), QByteArray("taken"));
    }

    void searchText()
    {
        // The second argument is a length in bytes, 8 here. Spaces, tabs, newlines and control
        // characters such as \x01 are all dropped.
        QCOMPARE(compact_search_text(" a\tb\nc \x01", 8), std::string("abc"));
        // Seven bytes: two characters of three bytes each in UTF-8 and the space between them.
        QCOMPARE(compact_search_text("技 术", 7), std::string("技术"));
        // One character for each UTF-8 length, from one byte to four.
        QCOMPARE(wide_to_utf8(L"a\u00e9\u6280\U0001F600"), std::string("a\xC3\xA9\xE6\x8A\x80\xF0\x9F\x98\x80"));
    }

    // Opening /dev/full succeeds but writing to it fails with "no space left", which gives a full
    // disk without filling one. The writer has to report that twice: by returning 0 and by
    // clearing good.
    void blockWriterReportsAFullDisk()
    {
        PdfFileSink sink;
        sink.write_block = write_pdf_block;
        sink.fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        QVERIFY(sink.fd >= 0);
        QCOMPARE(sink.write_block(&sink, "%PDF-1.7\n", 9), 0);
        QVERIFY(!sink.good);
        ::close(sink.fd);
        sink.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // The failed write cleared the flag, so it is set again before the sink is reused.
        sink.good = true;
        QCOMPARE(sink.write_block(&sink, "%PDF-1.7\n", 9), 1);
        ::close(sink.fd);
    }

    void visualDelta_data()
    {
        QTest::addColumn<int>("strong");  // pixels changed by 100
        QTest::addColumn<int>("weak");    // pixels changed by 10
        QTest::addColumn<bool>("inBox");  // the strong changes lie in a text's widened box
        QTest::addColumn<double>("delta");
        QTest::addColumn<bool>("passes");
        // Out of 10000 pixels, 190 are strong, or 1.9%. The mean is (190 * 100 + 4100 * 10) /
        // 10000 = 6.0, so both limits are approached and 6.0 itself still passes. The 4100 weak
        // pixels must not count as changed, or the share would be far above 2%.
        QTest::newRow("1.9% changed, mean 6") << 190 << 4100 << false << 6.0 << true;
        // The mean is only 210 * 100 / 10000 = 2.1, so it is the share of changed pixels, also
        // 2.1%, that fails this row.
        QTest::newRow("2.1% changed") << 210 << 0 << false << 2.1 << false;
        // No pixel changes strongly; 6010 * 10 / 10000 = 6.01 fails on the mean alone.
        QTest::newRow("mean above 6") << 0 << 6010 << false << 6.01 << false;
        QTest::newRow("changes in the widened box") << 210 << 0 << true << 0.0 << true;
    }

    void visualDelta()
    {
        QFETCH(int, strong);
        QFETCH(int, weak);
        QFETCH(bool, inBox);
        QFETCH(double, delta);
        QFETCH(bool, passes);
        plexa::pdf::PageBitmap saved = PublishTests::blank(100, 100, 200);
        VisualAuditReference reference;
        QVERIFY(keep_visual_audit_reference(saved, reference));
        // Texts are given on a 400 px raster and the bitmap has 100 px, so box coordinates are
        // divided by 4.
        reference.raster_width = 400;
        reference.raster_height = 400;
        std::vector<ReconstructedText> texts;
        int first = 0;
        if (inBox) {
            // A 10 px text at (100, 100)-(300, 110) excludes (90, 90)-(310, 120): columns 22..77, rows 22..29 here.
            texts.push_back(PublishTests::text("box", 100, 100, 300, 110));
            // Row 22, column 30. Laid out 40 to a row, 210 pixels fill rows 22 to 27 and columns
            // 30 to 69, inside the excluded area.
            first = 22 * 100 + 30;
        }
        const auto shade = [&](int i, int by) {
            for (int c = 0; c < 3; ++c)
                saved.pixels[std::size_t(i) * 4 + c] = std::uint8_t(200 - by);
        };
        for (int i = 0; i < strong; ++i)
            shade(inBox ? first + (i / 40) * 100 + i % 40 : i, 100);
        // Starts at row 30, below the at most 210 strong pixels in rows 0 to 2, so the two kinds
        // do not overlap. The largest count ends at 9010, within the bitmap.
        for (int i = 0; i < weak; ++i)
            shade(3000 + i, 10);
        // A value the measurement cannot yield, so an output left unset shows up.
        double measured = -1;
        QCOMPARE(measure_visual_delta(reference, saved, texts, measured), passes);
        // Compared to three decimals, which still tells 6.0 from 6.01.
        QCOMPARE(std::round(measured * 1000), std::round(delta * 1000));
    }

    // Bitmaps of different size cannot be compared pixel by pixel, and a raster width of 0 gives
    // no scale for the text boxes. Both must count as a failed audit, and the size mismatch must
    // also reset delta to 0 rather than leave the caller's old value.
    void visualDeltaNeedsMatchingBitmaps()
    {
        VisualAuditReference reference;
        QVERIFY(keep_visual_audit_reference(PublishTests::blank(10, 10), reference));
        reference.raster_width = 40;
        reference.raster_height = 40;
        double delta = -1;
        QVERIFY(!measure_visual_delta(reference, PublishTests::blank(10, 11), {}, delta));
        QCOMPARE(delta, 0.0);
        reference.raster_width = 0;
        QVERIFY(!measure_visual_delta(reference, PublishTests::blank(10, 10), {}, delta));
    }

    // What a rewritten page keeps until publication: the audit's luma,
    // exactly, in less than one byte a pixel however noisy the page.
    void keptReferenceIsExactAndSmall_data()
    {
        QTest::addColumn<bool>("noisy");
        QTest::addColumn<int>("darker"); // luma levels taken off every saved pixel
        QTest::addColumn<double>("delta");
        QTest::addColumn<bool>("passes");
        QTest::addColumn<double>("maxBytesPerPixel");
        QTest::newRow("paper, unchanged") << false << 0 << 0.0 << true << 0.02;
        QTest::newRow("noise, unchanged") << true << 0 << 0.0 << true << 1.01;
        QTest::newRow("noise, one level darker") << true << 1 << 1.0 << true << 1.01;
        // The mean of 7 is above the limit of 6. Seven is also less than the lowest noise value,
        // 8, so the subtraction cannot wrap around to a bright pixel.
        QTest::newRow("noise, seven levels darker") << true << 7 << 7.0 << false << 1.01;
    }

    void keptReferenceIsExactAndSmall()
    {
        QFETCH(bool, noisy);
        QFETCH(int, darker);
        QFETCH(double, delta);
        QFETCH(bool, passes);
        QFETCH(double, maxBytesPerPixel);
        // An A4 page at 72 DPI; noise in 8..255 on every channel at random.
        const int width = 596;
        const int height = 842;
        plexa::pdf::PageBitmap render = PublishTests::blank(width, height, 240);
        // A fixed seed gives the same noise on every run; the unsigned arithmetic wraps by
        // definition.
        std::uint32_t seed = 12345;
        for (std::size_t i = 0; noisy && i < std::size_t(width) * height * 4; ++i) {
            // The top byte is used below because the low bits of such a generator repeat after
            // short periods.
            seed = seed * 1664525u + 1013904223u;
            if (i % 4 != 3)
                render.pixels[i] = std::uint8_t(8 + (seed >> 24) % 248);
        }
        VisualAuditReference reference;
        QVERIFY(keep_visual_audit_reference(render, reference));
        reference.raster_width = width * 4;
        reference.raster_height = height * 4;
        // For 596 * 842 = 501832 pixels this allows about 10000 bytes for plain paper and about
        // 507000 for noise, which hardly compresses.
        QVERIFY(double(reference.deflated_luma.size()) <= maxBytesPerPixel * width * height);
        plexa::pdf::PageBitmap saved = render;
        // One level off each channel is one level off luma: every pixel's luma must be kept exactly.
        for (std::size_t i = 0; i < saved.pixels.size(); ++i)
            if (i % 4 != 3)
                saved.pixels[i] = std::uint8_t(saved.pixels[i] - darker);
        double measured = -1;
        QCOMPARE(measure_visual_delta(reference, saved, {}, measured), passes);
        QCOMPARE(measured, delta);
    }

    void audit_data()
    {
        QTest::addColumn<QString>("extraText");   // a written text besides "AB" and "CD"
        QTest::addColumn<bool>("darkReference");  // the page looked different before
        QTest::addColumn<bool>("scannedOnly");
        QTest::addColumn<bool>("review");
        QTest::addColumn<double>("sizeError");    // points off the input page's width
        QTest::addColumn<QString>("error");       // empty: published
        QTest::addColumn<QString>("lastLog");
        QTest::addColumn<QString>("note");
        const QString notSearchable = QStringLiteral("audit failed: editable text is not searchable or renderable");
        const QString drawing = QStringLiteral("non-text drawing changed outside replacement regions");
        const QString rasterised =
            QStringLiteral("intentional vector-page rasterization exceeded the strict scan-only visual delta threshold");
        const QString reviewNote = QStringLiteral("review mode published despite searchable-text or visual audit warnings");
        QTest::newRow("passes") << QString() << false << true << false << 0.0 << QString() << QString() << QString();
        // Whitespace folds to an empty search string, which is found in any page.
        QTest::newRow("spaces are never missing") << QStringLiteral("   ") << false << true << false << 0.0 << QString()
                                                  << QString() << QString();
        // The page's text is searched as one run, "ABCD", so a string that spans two text objects
        // counts as present.
        QTest::newRow("found across two texts") << QStringLiteral("BC") << false << true << false << 0.0 << QString()
                                                << QString() << QString();
        QTest::newRow("missing text") << QStringLiteral("XY") << false << true << false << 0.0 << notSearchable
                                      << QStringLiteral("saved searchable text missing: XY") << QString();
        // Review mode turns the missing text into a note and publishes; the log entry stays.
        QTest::newRow("missing text, review") << QStringLiteral("XY") << false << true << true << 0.0 << QString()
                                              << QStringLiteral("saved searchable text missing: XY") << reviewNote;
        QTest::newRow("scan changed") << QString() << true << true << false << 0.0 << notSearchable << drawing
                                      << QString();
        // For a page that is not a plain scan, with scanned_pages_only off, a large visual
        // difference is logged but does not stop publication.
        QTest::newRow("vector page rasterised") << QString() << true << false << false << 0.0 << QString()
                                                << rasterised << QString();
        QTest::newRow("size within 0.05 pt") << QString() << false << true << false << 0.04 << QString() << QString()
                                             << QString();
        QTest::newRow("size changed") << QString() << false << true << false << 0.06
                                      << QStringLiteral("audit failed: page size/rotation changed") << QString() << QString();
        // Review mode does not waive geometry: the same error as without it, and no file.
        QTest::newRow("size changed, review") << QString() << false << true << true << 0.06
                                              << QStringLiteral("audit failed: page size/rotation changed") << QString()
                                              << QString();
    }

    void audit()
    {
        QFETCH(QString, extraText);
        QFETCH(bool, darkReference);
        QFETCH(bool, scannedOnly);
        QFETCH(bool, review);
        QFETCH(double, sizeError);
        QFETCH(QString, error);
        QFETCH(QString, lastLog);
        QFETCH(QString, note);
        const auto tmp = TestSupport::makeTempDir();
        WrittenDocument written;
        // Added to the report only, not to the document, which is how "XY" comes to be missing
        // from the saved page.
        if (!extraText.isEmpty())
            written.result.pages[0].texts.push_back(PublishTests::text(extraText.toUtf8().constData(), 10, 10, 40, 30));
        // A black reference against a white saved page, far over both limits.
        if (darkReference)
            keep_visual_audit_reference(PublishTests::blank(200, 100, 0), written.references[0]);
        if (!scannedOnly)
            written.result.pages[0].kind = PageKind::mixed;
        // The expected width is shifted, not the page: 200.04 against 200 is accepted, 200.06 is
        // not.
        written.sizes[0].first += sizeError;
        PublicationOptions options;
        options.scanned_pages_only = scannedOnly;
        options.review_mode = review;
        const QString out = tmp->filePath(QStringLiteral("out.pdf"));
        const bool published = save_audit_and_publish(written.document, written.font, out.toStdString(), written.sizes,
                                                      written.references, options, written.result);
        const RewriteResult &r = written.result;
        QCOMPARE(QString::fromStdString(r.error), error);
        // A row's empty error doubles as its expectation that the file is published; result flag,
        // return value and file must then agree.
        QCOMPARE(published, error.isEmpty());
        QCOMPARE(r.succeeded, published);
        QCOMPARE(QFile::exists(out), published);
        QCOMPARE(leftovers(tmp->path()), QStringList());
        QVERIFY(r.audit_reopened);
        QCOMPARE(r.audit_geometry_ok, sizeError < 0.05);
        if (published)
            QCOMPARE(QString::fromStdString(r.output_path), out);
        // Rows with a changed page size make no claim about the log, so their empty lastLog is not
        // checked.
        if (sizeError < 0.05)
            QCOMPARE(r.pages[0].log.empty() ? QString() : QString::fromStdString(r.pages[0].log.back()), lastLog);
        QCOMPARE(r.notes.empty() ? QString() : QString::fromStdString(r.notes.back()), note);
    }

    // Covers a failure before the audit and one at its start. Neither may leave an output or a
    // temporary file.
    void failuresLeaveNothing()
    {
        const auto tmp = TestSupport::makeTempDir();
        const QString out = tmp->filePath(QStringLiteral("out.pdf"));
        {
            WrittenDocument written;
            // Closed here because the call below gets a null document instead and so cannot
            // release this one.
            pdfapi::close_document(written.document);
            save_audit_and_publish(nullptr, written.font, out.toStdString(), written.sizes, written.references, {},
                                   written.result);
            QCOMPARE(written.result.error, std::string("failed to save reconstructed PDF"));
            // The font is released on the failure path too.
            QVERIFY(!written.font.handle);
        }
        {
            WrittenDocument written;
            // The saved file has one page, so a report of two makes the check after reopening
            // fail.
            written.result.page_count = 2;
            save_audit_and_publish(written.document, written.font, out.toStdString(), written.sizes,
                                   written.references, {}, written.result);
            QCOMPARE(written.result.error, std::string("audit failed: reconstructed PDF cannot be reopened"));
            QVERIFY(!written.result.audit_reopened);
        }
        QCOMPARE(leftovers(tmp->path()), QStringList());
        QVERIFY(!QFile::exists(out));
    }

    void publicationNeverReplacesWithoutOverwrite()
    {
        const auto tmp = TestSupport::makeTempDir();
        const QString out = tmp->filePath(QStringLiteral("out.pdf"));
        // A file that appeared at the output while the page was rewritten.
        QVERIFY(TestSupport::writeFile(out, "someone else's"));
        {
            WrittenDocument written;
            QVERIFY(!save_audit_and_publish(written.document, written.font, out.toStdString(), written.sizes,
                                            written.references, {}, written.result));
            // The document itself would pass; only the last step fails, since the name is taken.
            // The existing file must keep its bytes and the temporary file must be gone.
            QCOMPARE(written.result.error, std::string("qualified PDF could not be published atomically"));
        }
        QCOMPARE(TestSupport::readFile(out), QByteArray("someone else's"));
        QCOMPARE(leftovers(tmp->path()), QStringList());
        {
            WrittenDocument written;
            PublicationOptions options;
            // The same document and the same occupied name, so the option alone decides the
            // outcome.
            options.overwrite = true;
            QVERIFY(save_audit_and_publish(written.document, written.font, out.toStdString(), written.sizes,
                                           written.references, options, written.result));
        }
        QVERIFY(TestSupport::readFile(out).startsWith("%PDF-"));
    }
};

} // namespace

// Returns the base type so that the test class can stay inside the unnamed namespace; the caller
// owns the object.
std::unique_ptr<QObject> makePublicationTest()
{
    return std::make_unique<PublicationTest>();
}

#include "tst_Publication.moc"
