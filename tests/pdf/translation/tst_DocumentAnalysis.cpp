/*
 * Builds small PDFs and checks the two steps that decide how a document is treated. The analysis
 * opens a file and records a kind, signals, size and text evidence per page, from which the kind
 * of the document follows. The qualification takes the same path together with that analysis,
 * opens the file again and rates the pages of a scan until one is refused. Because the analysis is
 * passed in, some tests alter a copy of it to reach refusals that no real file would give easily.
 * The documents lie in one temporary directory shared by the fixture.
 */
#include "PdfTranslationTests.h"

#include "pdf/ocr/scan/ScanTests.h"
#include "pdf/translation/PdfDocumentAnalysis.h"
#include "support/PdfBuilder.h"
#include "support/TestSupport.h"

#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace plexa::translation;

namespace {

// Opens a text object and selects /F1 at 12 points. The caller has to close it with ET, and the
// page must register a font under that name, as addTextPage() does.
const std::string text12 = "BT /F1 12 Tf ";

// A grey full-page image: the page reads as a scan.
void addScanPage(PdfBuilder &pdf)
{
    // An image fills a unit square in PDF, so the matrix stretches it to 595 by 842 points, the
    // size the page has by default.
    const PdfBuilder::Ref page = pdf.addPage("q 595 0 0 842 0 0 cm /Scan Do Q");
    // One byte per pixel, so 8 by 8 needs 64 samples.
    pdf.addImage(page, "/Scan", 8, 8, std::string(64, char(200)), true);
}

void addTextPage(PdfBuilder &pdf, const std::string &content)
{
    const PdfBuilder::Ref page = pdf.addPage(content);
    pdf.addStandardFont(page, "/F1", "/Helvetica");
}

// Returns the pixels as one byte each, row after row without gaps, whatever format the image came
// in.
std::string graySamples(const QImage &image)
{
    const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    std::string samples;
    samples.reserve(std::size_t(gray.width()) * std::size_t(gray.height()));
    // QImage pads its rows to a multiple of four bytes: a row 1398 pixels wide takes 1400. Copying
    // width bytes per row leaves the padding out; one block copy would shift each later row.
    for (int y = 0; y < gray.height(); ++y)
        samples.append(reinterpret_cast<const char *>(gray.constScanLine(y)), std::size_t(gray.width()));
    return samples;
}

// One scanned page holding `image` at 200 dpi.
void addRasterPage(PdfBuilder &pdf, const QImage &image)
{
    // Points are pixels times 72 / 200, so 1400 pixels become 504 points. The page gets the same
    // size as the image, which therefore covers it fully.
    const double width = image.width() * 72.0 / 200;
    const double height = image.height() * 72.0 / 200;
    const PdfBuilder::Ref page = pdf.addPage("q " + std::to_string(width) + " 0 0 " + std::to_string(height)
                                                 + " 0 0 cm /Scan Do Q",
                                             width, height);
    pdf.addImage(page, "/Scan", image.width(), image.height(), graySamples(image), true);
}

class DocumentAnalysisTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir = TestSupport::makeTempDir();
    // Numbers the saved files, so two documents built in one test do not overwrite each other.
    int files = 0;

    std::filesystem::path save(PdfBuilder &pdf)
    {
        const QString path = dir->filePath(QStringLiteral("doc%1.pdf").arg(++files));
        // Qt's QVERIFY returns without a value, so it cannot be used in a function that returns a
        // path; a failed write ends the run instead.
        if (!TestSupport::writeFile(path, pdf.save()))
            qFatal("cannot write %s", qPrintable(path));
        return path.toStdString();
    }

    // The callback runs before this returns, so the tests may capture their locals by reference.
    std::filesystem::path build(const std::function<void(PdfBuilder &)> &make)
    {
        PdfBuilder pdf;
        make(pdf);
        return save(pdf);
    }

private Q_SLOTS:
    void refusesWhatItCannotRead()
    {
        PdfDocumentAnalysis missing = analyze_pdf_document(dir->filePath(QStringLiteral("absent.pdf")).toStdString());
        QVERIFY(!missing.ok);
        QCOMPARE(missing.error, std::string("failed to open input PDF"));

        const QString empty = dir->filePath(QStringLiteral("empty.pdf"));
        // A well-formed file without pages: it opens, and so it must be refused for another reason
        // than the absent file above.
        QVERIFY(TestSupport::writeFile(empty, PdfBuilder().save()));
        const PdfDocumentAnalysis none = analyze_pdf_document(empty.toStdString());
        QVERIFY(!none.ok);
        QCOMPARE(none.error, std::string("input PDF has no pages"));
        // A refused analysis still has a defined state, with the kind uncertain and no page
        // records, so a caller that reads it meets no half-filled lists.
        QCOMPARE(none.document_kind, PdfDocumentKind::uncertain);
        QVERIFY(none.page_kinds.empty());

        // Handing over a failed analysis is allowed and gives a plain refusal with a reason.
        const ScanOnlyQualification q = qualify_scan_only_document(empty.toStdString(), none);
        QVERIFY(!q.qualified);
        QCOMPARE(q.summary, std::string("document is not structurally scan-only"));

        // Encrypted with a user password (qpdf): it says so, and an owner
        // password alone opens as usual.
        PdfBuilder page;
        const PdfBuilder::Ref ref = page.addPage("BT /F1 12 Tf 72 720 Td (Sealed sheet) Tj ET");
        page.addStandardFont(ref, "/F1", "/Helvetica");
        const QString plain = dir->filePath(QStringLiteral("plain.pdf"));
        QVERIFY(TestSupport::writeFile(plain, page.save()));
        const QString sealed = dir->filePath(QStringLiteral("sealed.pdf"));
        const QString owner = dir->filePath(QStringLiteral("owner.pdf"));
        // qpdf takes the user password, the owner password and the key length in this order, and
        // "--" ends the encryption options.
        QCOMPARE(TestSupport::run(QStringLiteral("qpdf"), {QStringLiteral("--encrypt"), QStringLiteral("user-pw"),
                                                          QStringLiteral("owner-pw"), QStringLiteral("256"),
                                                          QStringLiteral("--"), plain, sealed})
                     .exitCode,
                 0);
        QCOMPARE(TestSupport::run(QStringLiteral("qpdf"), {QStringLiteral("--encrypt"), QString(),
                                                          QStringLiteral("owner-pw"), QStringLiteral("256"),
                                                          QStringLiteral("--"), plain, owner})
                     .exitCode,
                 0);
        const PdfDocumentAnalysis locked = analyze_pdf_document(sealed.toStdString());
        QVERIFY(!locked.ok);
        QCOMPARE(locked.error, std::string("input PDF is encrypted and needs a password to open"));
        QVERIFY(analyze_pdf_document(owner.toStdString()).ok);
        // A damaged file is not taken for an encrypted one.
        const QString damaged = dir->filePath(QStringLiteral("damaged.pdf"));
        // The header is that of a PDF but no object follows, so the file gets as far as the
        // parser. The error has to stay the general one.
        QVERIFY(TestSupport::writeFile(damaged, QByteArray("%PDF-1.7\n") + QByteArray(4096, '\x01')));
        QCOMPARE(analyze_pdf_document(damaged.toStdString()).error, std::string("failed to open input PDF"));
    }

    void documentKinds_data()
    {
        QTest::addColumn<QString>("pages"); // s scan, t text, e empty
        // The enum's numeric value is compared, so reordering the kinds breaks these rows.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("name");
        QTest::newRow("text only") << "tt" << 0 << "pure-vector";
        QTest::newRow("scan and text") << "st" << 1 << "mixed-vector-scan";
        QTest::newRow("scans only") << "ss" << 2 << "scanned-only";
        // The empty page is neither scan nor text. One such page is enough to keep the document
        // from counting as scanned-only.
        QTest::newRow("scans and an empty page") << "sse" << 3 << "uncertain";
    }
    void documentKinds()
    {
        QFETCH(QString, pages);
        QFETCH(int, kind);
        QFETCH(QString, name);
        const std::filesystem::path path = build([&](PdfBuilder &pdf) {
            for (const QChar c : pages) {
                if (c == u's')
                    addScanPage(pdf);
                else if (c == u't')
                    addTextPage(pdf, text12 + "72 700 Td (General notes) Tj ET");
                else
                    pdf.addPage("");
            }
        });
        const PdfDocumentAnalysis a = analyze_pdf_document(path);
        QVERIFY2(a.ok, a.error.c_str());
        QCOMPARE(a.page_count, int(pages.size()));
        QCOMPARE(int(a.document_kind), kind);
        QCOMPARE(QString::fromLatin1(pdf_document_kind_name(a.document_kind)), name);
        // The per-page lists run in parallel with one entry per page. The qualification refuses an
        // analysis in which they do not match.
        QCOMPARE(a.page_kinds.size(), std::size_t(pages.size()));
        QCOMPARE(a.page_signals.size(), std::size_t(pages.size()));
        QCOMPARE(a.embedded_text_evidence.size(), std::size_t(pages.size()));
        QCOMPARE(a.page_sizes.size(), std::size_t(pages.size()));
        // The three counters split the pages between them; for "sse" they are 2, 0 and 1.
        QCOMPARE(a.scanned_pages, int(pages.count(u's')));
        QCOMPARE(a.born_digital_pages, int(pages.count(u't')));
        QCOMPARE(a.unknown_pages, int(pages.count(u'e')));
        // The sheet size that addPage() uses when none is given; other tests rely on it for their
        // area sums.
        QCOMPARE(a.page_sizes.front(), std::make_pair(595.0, 842.0));
    }

    void kindNamesOutsideTheRange()
    {
        // The valid values run from 0 to 3, so 9 stands for a damaged or future one and must still
        // get a usable name.
        QCOMPARE(QByteArray(pdf_document_kind_name(PdfDocumentKind(9))), QByteArray("uncertain"));
    }

    void textSignals()
    {
        // Visible runs in three cells of the 4 × 4 grid; a render-mode-3 run and
        // a run of spaces count nowhere, not even as text objects.
        const std::filesystem::path path = build([&](PdfBuilder &pdf) {
            // A cell is 148.75 by 210.5 points. The runs at 10,10 and 20,20 share the bottom left
            // cell, 500,800 falls in the top right one and 300,420 in a third, so four runs fill
            // three cells.
            addTextPage(pdf, text12 + "10 10 Td (Pump) Tj ET " + text12 + "500 800 Td (A B) Tj ET "
                                 + text12 + "20 20 Td (Valve) Tj ET " + text12 + "300 420 Td (X) Tj ET "
                                 + text12 + "3 Tr 150 10 Td (Hidden) Tj ET " + text12 + "300 10 Td (   ) Tj ET");
        });
        const PdfDocumentAnalysis a = analyze_pdf_document(path);
        QVERIFY2(a.ok, a.error.c_str());
        const plexa::scan_pdf::PageSignals &s = a.page_signals.at(0);
        // The space inside "A B" is not counted, so that run adds two characters and the total is
        // 12.
        QCOMPARE(s.visible_characters, std::uint64_t(4 + 2 + 5 + 1));
        QCOMPARE(s.text_objects, std::uint64_t(4));
        QCOMPARE(s.text_grid_cells, std::uint64_t(3));
        QCOMPARE(s.images, std::uint64_t(0));
        QCOMPARE(s.image_area_share, 0.0);
    }

    void imageSignals_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<int>("images");
        QTest::addColumn<double>("dpi");
        QTest::addColumn<double>("share");
        QTest::addColumn<double>("largest");
        // 10 px and 20 px images placed 100 pt wide: 7.2 and 14.4 dpi.
        QTest::newRow("same size, later wins") << "q 100 0 0 100 0 0 cm /Small Do Q q 100 0 0 100 200 0 cm /Big Do Q"
                                              << 2 << 14.4 << 20000.0 << 10000.0;
        QTest::newRow("same size, reversed") << "q 100 0 0 100 0 0 cm /Big Do Q q 100 0 0 100 200 0 cm /Small Do Q"
                                            << 2 << 7.2 << 20000.0 << 10000.0;
        // The larger picture is described even though it is drawn first: 10 pixels over 200 points
        // are 3.6 dpi. The total share still adds both areas, 40000 + 10000.
        QTest::newRow("larger first") << "q 200 0 0 200 0 0 cm /Small Do Q q 100 0 0 100 300 0 cm /Big Do Q"
                                     << 2 << 3.6 << 50000.0 << 40000.0;
        // An image squashed to no height is still counted as drawn, but it has no area, and its
        // resolution is reported as 0 rather than divided by zero.
        QTest::newRow("zero height") << "q 100 0 0 0 0 0 cm /Big Do Q" << 1 << 0.0 << 0.0 << 0.0;
        // The picture reaches past the page on all sides, so its area is cut to the page. The
        // resolution uses the full placement and the weaker direction: 20 pixels over 900 points
        // give 1.6 dpi, against about 2.06 across.
        QTest::newRow("covering the page") << "q 700 0 0 900 -50 -20 cm /Big Do Q" << 1 << 20 * 72 / 900.0
                                          << 595.0 * 842 << 595.0 * 842;
    }
    void imageSignals()
    {
        QFETCH(QString, content);
        QFETCH(int, images);
        QFETCH(double, dpi);
        QFETCH(double, share);
        QFETCH(double, largest);
        const std::filesystem::path path = build([&](PdfBuilder &pdf) {
            const PdfBuilder::Ref page = pdf.addPage(content.toStdString());
            // Both images belong to the page in each row, even where the content draws just one.
            // The expected counts thus show that drawings are counted, not resources.
            pdf.addImage(page, "/Small", 10, 10, std::string(100, char(90)), true);
            pdf.addImage(page, "/Big", 20, 20, std::string(400, char(90)), true);
        });
        const PdfDocumentAnalysis a = analyze_pdf_document(path);
        QVERIFY2(a.ok, a.error.c_str());
        const plexa::scan_pdf::PageSignals &s = a.page_signals.at(0);
        QCOMPARE(s.images, std::uint64_t(images));
        QVERIFY2(std::abs(s.largest_image_dpi - dpi) < 1e-6, qPrintable(QString::number(s.largest_image_dpi)));
        const double area = 595.0 * 842;
        // The rows give areas in square points; here they become shares of the page, capped at 1.
        QVERIFY(std::abs(s.image_area_share - std::min(share / area, 1.0)) < 1e-9);
        QVERIFY(std::abs(s.largest_image_share - std::min(largest / area, 1.0)) < 1e-9);
    }

    void annotationEvidence()
    {
        const std::filesystem::path path = build([&](PdfBuilder &pdf) {
            const PdfBuilder::Ref page = pdf.addPage("0 0 m 100 100 l S");
            // The common start of an annotation carrying text from a CAD drawing. Each use adds
            // only the rectangle and the contents and closes the dictionary.
            const std::string shx = "<< /Type /Annot /Subtype /Square /T (AutoCAD SHX Text) /Rect ";
            pdf.addAnnotation(page, shx + "[10 10 110 20] /Contents (GATE VALVE) >>");       // a text line
            pdf.addAnnotation(page, shx + "[10 40 21 50] /Contents (Wide) >>");              // 11 by 10: wide enough
            pdf.addAnnotation(page, shx + "[10 60 20 70] /Contents (Square) >>");            // too tall for a line
            pdf.addAnnotation(page, shx + "[10 80 110 90] /Contents (A-12) >>");             // too few letters
            // Shape and letters would do for a text line; only the title differs, so this one
            // shows that the title is checked.
            pdf.addAnnotation(page, "<< /Type /Annot /Subtype /Square /T (Note) /Rect [10 100 110 110] "
                                    "/Contents (Not from a drawing) >>");
        });
        const PdfDocumentAnalysis a = analyze_pdf_document(path);
        QVERIFY2(a.ok, a.error.c_str());
        // One entry for the single page. It counts the first two annotations and none of the other
        // three.
        QCOMPARE(a.embedded_text_evidence, std::vector<std::uint64_t>{2});
    }

    void qualifiesCleanLineDrawings()
    {
        // The blank page takes the drawing's size, so the pages differ in content only.
        const QImage drawing = ScanTests::lineDrawing(1400);
        QImage blank(drawing.size(), QImage::Format_Grayscale8);
        blank.fill(Qt::white);
        const std::filesystem::path path = build([&](PdfBuilder &pdf) {
            addRasterPage(pdf, drawing);
            addRasterPage(pdf, blank);
            addRasterPage(pdf, drawing);
        });
        const PdfDocumentAnalysis a = analyze_pdf_document(path);
        QVERIFY2(a.ok, a.error.c_str());
        QCOMPARE(a.document_kind, PdfDocumentKind::scanned_only);
        // 200 dpi is what addRasterPage() places images at. The tolerance allows for page sizes
        // written with rounded decimals.
        QVERIFY(std::abs(a.page_signals[0].largest_image_dpi - 200) < 0.5);
        const ScanOnlyQualification q = qualify_scan_only_document(path, a);
        QVERIFY2(q.qualified, q.summary.c_str());
        // A blank page is counted apart and neither qualifies nor spoils the document, but it gets
        // a resolution too, hence three entries below.
        QCOMPARE(q.qualifying_pages, 2);
        QCOMPARE(q.blank_pages, 1);
        QVERIFY(q.min_score > 0);
        QCOMPARE(q.page_dpi.size(), std::size_t(3));
        // The summary numbers pages from 1 and separates their entries with "; ".
        QVERIFY(q.summary.rfind("page 1 dpi=", 0) == 0);
        QVERIFY(q.summary.find("; page 2 dpi=") != std::string::npos);
        QVERIFY(q.summary.find(" white=") != std::string::npos && q.summary.find(" runs=") != std::string::npos);
        for (const double dpi : q.page_dpi)
            QVERIFY(dpi >= 135 && dpi <= 300);
    }

    void refusesBlankOnlyAndPhotos()
    {
        QImage blank(1400, 990, QImage::Format_Grayscale8);
        blank.fill(Qt::white);
        const std::filesystem::path blanks = build([&](PdfBuilder &pdf) {
            addRasterPage(pdf, blank);
            addRasterPage(pdf, blank);
        });
        // Blank rasters look like scans to the analysis, so the kind alone is not enough.
        // Qualification also needs at least one page with a drawing on it.
        const PdfDocumentAnalysis a = analyze_pdf_document(blanks);
        QCOMPARE(a.document_kind, PdfDocumentKind::scanned_only);
        const ScanOnlyQualification none = qualify_scan_only_document(blanks, a);
        QVERIFY(!none.qualified);
        QCOMPARE(none.blank_pages, 2);
        QCOMPARE(none.min_score, 0);

        // The skip ends this test function, so the blank-only part has to stand above it to run on
        // machines without the package.
        const QString photo = ScanTests::skimagePage();
        if (photo.isEmpty())
            QSKIP("python3-skimage is not installed");
        const QImage drawing = ScanTests::lineDrawing(1400);
        const std::filesystem::path mixed = build([&](PdfBuilder &pdf) {
            addRasterPage(pdf, drawing);
            addRasterPage(pdf, blank);
            // The photo sits between two good drawings, so the counts show where rating stopped:
            // one page qualified, one was blank, and the drawing after the photo was not reached.
            addRasterPage(pdf, QImage(photo));
            addRasterPage(pdf, drawing);
        });
        const PdfDocumentAnalysis b = analyze_pdf_document(mixed);
        QCOMPARE(b.document_kind, PdfDocumentKind::scanned_only);
        const ScanOnlyQualification refused = qualify_scan_only_document(mixed, b);
        QVERIFY(!refused.qualified);
        QCOMPARE(refused.qualifying_pages, 1);
        QCOMPARE(refused.blank_pages, 1);
        QCOMPARE(refused.page_dpi.size(), std::size_t(3)); // the fourth page is never rated
        const std::size_t last = refused.summary.rfind("; page 3 dpi=");
        QVERIFY2(last != std::string::npos, refused.summary.c_str());
        // No separator follows, so the entry of the refused page closes the summary and names the
        // cause.
        QVERIFY(refused.summary.find(';', last + 1) == std::string::npos);
    }

    void refusesDocumentsThatAreNotScans()
    {
        const std::filesystem::path path = build([&](PdfBuilder &pdf) {
            addScanPage(pdf);
            addTextPage(pdf, text12 + "72 700 Td (General notes) Tj ET");
        });
        const PdfDocumentAnalysis a = analyze_pdf_document(path);
        const ScanOnlyQualification q = qualify_scan_only_document(path, a);
        QVERIFY(!q.qualified);
        QCOMPARE(q.summary, std::string("document is not structurally scan-only"));

        // An analysis that claims a scan but lost its page records.
        PdfDocumentAnalysis cut = a;
        // The kind is forced to pass the first check, which leaves the shortened list as the only
        // reason to refuse.
        cut.document_kind = PdfDocumentKind::scanned_only;
        cut.page_signals.pop_back();
        QCOMPARE(qualify_scan_only_document(path, cut).summary, std::string("document is not structurally scan-only"));

        // Zero-sized geometry stops the rating before any render.
        PdfDocumentAnalysis flat = a;
        flat.document_kind = PdfDocumentKind::scanned_only;
        // The lists keep their lengths, so this copy gets past the structural check and fails on
        // the page size itself.
        flat.page_sizes[0] = {0, 0};
        QCOMPARE(qualify_scan_only_document(path, flat).summary, std::string("invalid scan page geometry"));

        // The zero size is still there, yet the missing file is what gets reported: the document
        // is reopened before the geometry is looked at.
        PdfDocumentAnalysis gone = flat;
        QCOMPARE(qualify_scan_only_document(dir->filePath(QStringLiteral("absent.pdf")).toStdString(), gone).summary,
                 std::string("failed to reopen scan-only PDF"));
    }
};

} // namespace

std::unique_ptr<QObject> makeDocumentAnalysisTest()
{
    // The class lives in an unnamed namespace, so this function is the only way for other sources
    // to obtain it; the caller owns the result.
    return std::make_unique<DocumentAnalysisTest>();
}

#include "tst_DocumentAnalysis.moc"
