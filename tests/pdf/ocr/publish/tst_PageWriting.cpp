/*
 * Tests how recognised texts are written into PDF pages and what must survive of the original
 * page. The scan cases run doctool on variants of one generated A6 scan, then read the result back
 * with poppler's tools, pikepdf or PDFium and compare text, image form and pixels with the input.
 * The other cases call the font, layout, patch and dump functions directly. The scan folder is set
 * once before the cases run and is only read afterwards; a data-driven case takes its rows from
 * the _data slot of the same name.
 */
#include "PublishTests.h"

#include "pdf/ocr/scan/OutputPublication.h"
#include "pdf/ocr/scan/PageWriting.h"
#include "pdf/ocr/scan/TextMasks.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <utility>

using namespace plexa::scan_pdf;
namespace pdfapi = plexa::pdfapi;

namespace {

QString doctool()
{
    return TestSupport::binDir() + QStringLiteral("/doctool");
}

// Drops every byte up to 0x20, so the line breaks, spaces and form feeds of pdftotext do not
// matter: "TURNED PAGE" becomes "TURNEDPAGE". The cast is needed where char is signed, as UTF-8
// bytes from 0x80 up would be negative there and be dropped too.
QByteArray compact(const QByteArray &text)
{
    QByteArray out;
    for (const char c : text)
        if (static_cast<unsigned char>(c) > 0x20)
            out.push_back(c);
    return out;
}

// Integer luma from 0 to 255. The weights add up to 1000, so white stays exactly 255, while pure
// red gives 299 * 255 / 1000 = 76.
int lumaAt(const QImage &image, int x, int y)
{
    const QRgb p = image.pixel(x, y);
    return (299 * qRed(p) + 587 * qGreen(p) + 114 * qBlue(p)) / 1000;
}

// Renders at 300 dpi, the resolution of the truth boxes, so boxes and pixels share coordinates.
// With -singlefile pdftoppm adds no page number to the name, which is why prefix plus ".png" finds
// the image. A failed run gives a null image.
QImage render(const QString &pdf, const QString &prefix)
{
    const auto run = TestSupport::run(QStringLiteral("pdftoppm"),
                                      {QStringLiteral("-r"), QStringLiteral("300"), QStringLiteral("-png"),
                                       QStringLiteral("-singlefile"), pdf, prefix});
    return run.exitCode == 0 ? QImage(prefix + QStringLiteral(".png")) : QImage();
}

// A page's text objects: text and bounds, in content order.
struct OldText
{
    QString text;
    QRect device; // in pixels of a 300 dpi render
};

// Walks the objects of the first page only and keeps the text ones. The width and height are those
// of the whole page in pixels and set the scale of the returned rectangles.
std::vector<OldText> textObjects(pdfapi::Document *document, int width, int height)
{
    std::vector<OldText> out;
    pdfapi::Page *page = pdfapi::load_page(document, 0);
    for (int i = 0; i < pdfapi::page_count_objects(page); ++i) {
        pdfapi::PageObject *object = pdfapi::page_get_object(page, i);
        if (pdfapi::page_obj_get_type(object) != pdfapi::PAGEOBJ_TEXT)
            continue;
        float l = 0, b = 0, r = 0, t = 0;
        pdfapi::page_obj_get_bounds(object, &l, &b, &r, &t);
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        // Page space has y going up and device space has it going down, so left and top give the
        // upper left pixel corner, right and bottom the lower right one.
        pdfapi::page_to_device(page, 0, 0, width, height, 0, l, t, &x0, &y0);
        pdfapi::page_to_device(page, 0, 0, width, height, 0, r, b, &x1, &y1);
        // Zeroed because fromUtf16 gets no length and reads up to the first zero unit. The size
        // handed over is in bytes, 512 for the 256 units.
        unsigned short buffer[256] = {};
        pdfapi::text_obj_get_text(object, nullptr, buffer, sizeof buffer);
        // A QRect includes its bottom right point, hence the minus one: device edges 10 and 30
        // give a rectangle 20 pixels wide.
        out.push_back({QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer)), QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1))});
    }
    pdfapi::close_page(page);
    return out;
}

// The cases share nothing but m_scans, and those that write files do so in a temporary folder of
// their own, so they can run singly or in any order once initTestCase has passed. Q_OBJECT in a
// .cpp file needs the .moc include at the end of the file.
class PageWritingTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this slot first and runs no other case when it fails, so the scan cases can
    // build paths from m_scans without checking it.
    void initTestCase()
    {
        QString error;
        m_scans = PublishTests::scanFixtures(&error);
        QVERIFY2(!m_scans.isEmpty(), qPrintable(error));
    }

    // The full round trip of one scan: clean it to a PNG, write the texts into a new PDF, then
    // check the report, the untouched input, the text layer, the font and the pixels. Both
    // commands get the same texts file, because the cleaned PNG is the reference for the pixel
    // comparison at the end.
    void scanPageReadsBack()
    {
        const auto tmp = TestSupport::makeTempDir();
        const QString in = m_scans + QStringLiteral("/zh-en-a6.pdf");
        const QString texts = m_scans + QStringLiteral("/zh-en-a6.tsv");
        const QString out = tmp->filePath(QStringLiteral("out.pdf"));
        // Taken before doctool runs, so that the second hash further down shows whether the input
        // file was changed.
        const QByteArray inputHash = QCryptographicHash::hash(TestSupport::readFile(in), QCryptographicHash::Sha256);

        const auto cleaned = TestSupport::run(doctool(), {QStringLiteral("ocr"), QStringLiteral("clean"), in,
                                                          QStringLiteral("1"), QStringLiteral("--texts"), texts,
                                                          QStringLiteral("--out"), tmp->filePath(QStringLiteral("clean.png"))});
        QVERIFY2(cleaned.exitCode == 0, cleaned.err.constData());
        QVERIFY2(cleaned.out.startsWith("protected="), cleaned.out.constData());
        // Skips the six characters of "ratio=" and parses everything after them, so the ratio has
        // to be the last field of the output.
        const double ratio = cleaned.out.mid(cleaned.out.indexOf("ratio=") + 6).trimmed().toDouble();
        QVERIFY2(ratio <= 0.08, cleaned.out.constData());

        const auto written = TestSupport::run(doctool(), {QStringLiteral("ocr"), QStringLiteral("write-page"), in, out,
                                                          QStringLiteral("--page"), QStringLiteral("1"),
                                                          QStringLiteral("--texts"), texts});
        QVERIFY2(written.exitCode == 0, written.out.constData());
        // The first row names the published file by its absolute path, the second reports on the
        // page. Reading rows with value() makes a short output fail the comparison with an empty
        // row instead of indexing past the end.
        const QList<QByteArray> lines = written.out.split('\n');
        QCOMPARE(lines.value(0), "published\t" + QDir(tmp->path()).absoluteFilePath(QStringLiteral("out.pdf")).toUtf8());
        QVERIFY2(lines.value(1).startsWith("page\t1\t1\t1\t1\t"), lines.value(1).constData());
        QCOMPARE(QCryptographicHash::hash(TestSupport::readFile(in), QCryptographicHash::Sha256), inputHash);
        // No temporary file may remain beside the output. QDir::Hidden brings names that start
        // with a dot into the list, so a leftover of that kind is found as well.
        QCOMPARE(QDir(tmp->path()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".tmp")), QStringList());

        // Every written text is found by an outside reader.
        const auto text = TestSupport::run(QStringLiteral("pdftotext"), {out, QStringLiteral("-")});
        QCOMPARE(text.exitCode, 0);
        const QByteArray found = compact(text.out);
        for (const ReconstructedText &t : PublishTests::truthTexts(texts))
            QVERIFY2(found.contains(compact(QByteArray::fromStdString(t.text))), t.text.c_str());

        // One embedded CID font.
        const auto fonts = TestSupport::run(QStringLiteral("pdffonts"), {out});
        const QList<QByteArray> fontLines = fonts.out.trimmed().split('\n');
        // pdffonts prints two header lines and then one row for each font, so three lines mean
        // exactly one font.
        QCOMPARE(fontLines.size(), 3);
        QVERIFY2(fontLines[2].contains("CID") && fontLines[2].contains(" yes "), fontLines[2].constData());

        // The page looks like the cleaned raster outside the text boxes.
        const QImage page = render(out, tmp->filePath(QStringLiteral("page")));
        const QImage clean(tmp->filePath(QStringLiteral("clean.png")));
        // Has to hold before the loops below, which use one set of coordinates for both images.
        QCOMPARE(page.size(), clean.size());
        // One flag per pixel. Boxes grow outward to whole pixels: one from 10.4 to 20.2 marks
        // pixels 10 to 20.
        std::vector<char> inBox(std::size_t(page.width()) * page.height(), 0);
        for (const ReconstructedText &t : PublishTests::truthTexts(texts))
            for (int y = int(t.y0); y < int(std::ceil(t.y1)); ++y)
                for (int x = int(t.x0); x < int(std::ceil(t.x1)); ++x)
                    inBox[std::size_t(y) * page.width() + x] = 1;
        double sum = 0;
        std::size_t n = 0;
        for (int y = 0; y < page.height(); ++y)
            for (int x = 0; x < page.width(); ++x)
                if (!inBox[std::size_t(y) * page.width() + x]) {
                    sum += std::abs(lumaAt(page, x, y) - lumaAt(clean, x, y));
                    ++n;
                }
        // The limit is on the mean, 6 of 255 luma levels, so single pixels may differ by more.
        QVERIFY2(sum / double(n) <= 6, qPrintable(QString::number(sum / double(n))));
    }

    // A page that is shown turned must come out upright: no rotation entry, the page size as it
    // was shown, and the text and the annotation where the reader saw them.
    void turnedPageIsNormalised()
    {
        const auto tmp = TestSupport::makeTempDir();
        const QString turned = tmp->filePath(QStringLiteral("turned.pdf"));
        const auto made = TestSupport::run(TestSupport::python(),
                                           {QFINDTESTDATA("make_pages.py"), QStringLiteral("turned"),
                                            m_scans + QStringLiteral("/zh-en-a6.pdf"), turned});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        const QString texts = tmp->filePath(QStringLiteral("texts.tsv"));
        // The box is in pixels of the page as shown. Its right edge at 1620 fits the turned page,
        // 1748 pixels wide, but would lie outside the upright scan with its 1240.
        QVERIFY(TestSupport::writeFile(texts, "TURNED PAGE\t1300\t1000\t1620\t1050\n"));
        const QString out = tmp->filePath(QStringLiteral("out.pdf"));
        // The renderer samples a turned image unlike an upright one, so the
        // strict 72 dpi comparison sees edges move: review mode publishes.
        const auto written = TestSupport::run(doctool(), {QStringLiteral("ocr"), QStringLiteral("write-page"), turned,
                                                          out, QStringLiteral("--page"), QStringLiteral("1"),
                                                          QStringLiteral("--texts"), texts, QStringLiteral("--review")});
        QVERIFY2(written.exitCode == 0, written.out.constData());
        QVERIFY2(written.out.startsWith("published\t"), written.out.constData());

        plexa::pdf::PdfiumParser reader;
        QVERIFY(reader.open(out.toStdString()));
        // The turn has to be in the content itself now; a rotation left here would turn the page a
        // second time.
        QCOMPARE(reader.page_rotation(0), 0);
        double w = 0, h = 0;
        QVERIFY(reader.page_size(0, w, h));
        // Compared as whole hundredths of a point to keep floating-point noise out. The upright
        // scan has 1240 by 1748 pixels, which at 300 dpi is 297.60 by 419.52 points, so the turned
        // page is 419.52 wide and 297.60 high.
        QCOMPARE(std::round(w * 100), 41952.0);
        QCOMPARE(std::round(h * 100), 29760.0);
        QVERIFY(compact(TestSupport::run(QStringLiteral("pdftotext"), {out, QStringLiteral("-")}).out).contains("TURNEDPAGE"));

        // The annotation stays where it was shown: its rectangle in the new
        // page space, its appearance turned with the page.
        const auto annot = TestSupport::run(
            TestSupport::python(),
            {QStringLiteral("-c"),
             QStringLiteral("import pikepdf,sys\np=pikepdf.open(sys.argv[1])\na=p.pages[0].obj.Annots[0]\n"
                            "print(' '.join('%g' % float(v) for v in a.Rect))\n"
                            "print(' '.join('%g' % float(v) for v in a.AP.N.Matrix))"),
             out});
        QVERIFY2(annot.exitCode == 0, annot.err.constData());
        const QList<QByteArray> rows = annot.out.split('\n');
        // A rectangle 20 points wide and 40 high, its top edge 10 points below the top of the
        // 297.6 point page.
        QCOMPARE(rows.value(0), QByteArray("20 247.6 40 287.6"));
        // This matrix takes (1, 0) to (0, -1), a quarter turn clockwise, with no shift.
        QCOMPARE(rows.value(1), QByteArray("0 -1 1 0 0 0"));
    }

    // A gray scan is written back gray, a colour one in colour: a gray page
    // as RGB is three times its size for the same pixels.
    void colourSpaceIsKept()
    {
        const auto tmp = TestSupport::makeTempDir();
        const QString scan = m_scans + QStringLiteral("/zh-en-a6.pdf");
        const QString gray = tmp->filePath(QStringLiteral("gray.pdf"));
        const QString colour = tmp->filePath(QStringLiteral("tinted.pdf"));
        for (const QString &mode : {QStringLiteral("gray"), QStringLiteral("tinted")}) {
            const auto made = TestSupport::run(TestSupport::python(), {QFINDTESTDATA("make_pages.py"), mode, scan,
                                                                       mode == QLatin1String("gray") ? gray : colour});
            QVERIFY2(made.exitCode == 0, made.err.constData());
        }
        const QString texts = m_scans + QStringLiteral("/zh-en-a6.tsv");
        // pdfimages -list prints two header lines and one row per image, so three lines mean a
        // single image. Its cell 5, after page, number, type, width and height, is the colour. For
        // another count the whole listing is returned behind a question mark, which fails the
        // comparison and shows up in its message.
        const auto imageColour = [](const QString &pdf) {
            const auto listed = TestSupport::run(QStringLiteral("pdfimages"), {QStringLiteral("-list"), pdf});
            const QList<QByteArray> rows = listed.out.trimmed().split('\n');
            return rows.size() == 3 ? rows[2].simplified().split(' ').value(5) : QByteArray("?") + listed.out;
        };
        // Checks the generated input first: if the script had made an RGB page, a wrong output
        // could not be told from a wrong input.
        QCOMPARE(imageColour(gray), QByteArray("gray"));
        for (const auto &[in, expected] : {std::pair{gray, QByteArray("gray")}, std::pair{colour, QByteArray("rgb")}}) {
            // The input's name keeps the two results apart in the shared folder: gray-out.pdf and
            // tinted-out.pdf.
            const QString out = tmp->filePath(QFileInfo(in).completeBaseName() + QStringLiteral("-out.pdf"));
            const auto written = TestSupport::run(doctool(), {QStringLiteral("ocr"), QStringLiteral("write-page"), in,
                                                              out, QStringLiteral("--page"), QStringLiteral("1"),
                                                              QStringLiteral("--texts"), texts});
            QVERIFY2(written.exitCode == 0, written.out.constData());
            QCOMPARE(imageColour(out), expected);
            // Only the gray page has a size limit, one and a half times the input. That lies well
            // under the threefold growth of RGB samples and leaves room for the added text and
            // font.
            if (expected == "gray")
                QVERIFY2(QFileInfo(out).size() < QFileInfo(in).size() * 3 / 2,
                         qPrintable(QStringLiteral("%1 -> %2 bytes").arg(QFileInfo(in).size()).arg(QFileInfo(out).size())));
        }
    }

    // A rewritten scan keeps its own form: JPEG stays JPEG, gray stays gray,
    // the pixel grid is the source's whatever the render resolution, and the
    // page outside the texts is the scan as it was.
    void scanFormIsKept_data()
    {
        QTest::addColumn<QString>("mode"); // make_pages.py mode; empty for the scan itself
        // Handed to write-page as its render resolution. The pixel grid of the written image must
        // not follow it.
        QTest::addColumn<QString>("dpi");
        QTest::newRow("colour jpeg") << QString() << QStringLiteral("300");
        // At 150 dpi the page renders to 620 by 874 pixels, half the scan's grid each way, and the
        // image must still come back with 1240 by 1748.
        QTest::newRow("colour jpeg, coarser render") << QString() << QStringLiteral("150");
        QTest::newRow("gray jpeg") << QStringLiteral("jpeg-gray") << QStringLiteral("300");
        // The opposite case: at 400 dpi the render has about 1653 by 2331 pixels, more than the
        // scan itself.
        QTest::newRow("gray jpeg, finer render") << QStringLiteral("jpeg-gray") << QStringLiteral("400");
        QTest::newRow("gray flate, coarser render") << QStringLiteral("gray") << QStringLiteral("200");
        QTest::newRow("colour flate") << QStringLiteral("tinted") << QStringLiteral("300");
        // The test also compares the colour profiles for modes that start with "icc", so a new
        // profile row needs that prefix.
        QTest::newRow("colour jpeg, ICC profile") << QStringLiteral("icc-rgb") << QStringLiteral("300");
        QTest::newRow("gray jpeg, ICC profile, coarser render") << QStringLiteral("icc-gray") << QStringLiteral("200");
        // Adobe-style CMYK JPEGs (inverted samples, /Decode [1 0 ...]) stay
        // CMYK JPEGs in the same convention; CMYK Flate stays CMYK Flate.
        QTest::newRow("cmyk jpeg") << QStringLiteral("jpeg-cmyk") << QStringLiteral("300");
        QTest::newRow("cmyk jpeg, coarser render") << QStringLiteral("jpeg-cmyk") << QStringLiteral("200");
        QTest::newRow("cmyk flate") << QStringLiteral("flate-cmyk") << QStringLiteral("300");
        QTest::newRow("cmyk jpeg, ICC profile") << QStringLiteral("icc-cmyk") << QStringLiteral("300");
    }

    void scanFormIsKept()
    {
        QFETCH(QString, mode);
        QFETCH(QString, dpi);
        const auto tmp = TestSupport::makeTempDir();
        QString in = m_scans + QStringLiteral("/zh-en-a6.pdf");
        // An empty mode tests the generated scan as it is; any other one first derives a variant
        // from it with the script.
        if (!mode.isEmpty()) {
            const QString made = tmp->filePath(QStringLiteral("in.pdf"));
            const auto run = TestSupport::run(TestSupport::python(), {QFINDTESTDATA("make_pages.py"), mode, in, made});
            QVERIFY2(run.exitCode == 0, run.err.constData());
            in = made;
        }
        const QString texts = m_scans + QStringLiteral("/zh-en-a6.tsv");
        QByteArray error;
        // The boxes are scaled to this row's resolution on the way, while the text and pixel
        // checks below go on using the unscaled truth.
        const QString out = writeTruthTexts(*tmp, in, dpi, &error);
        QVERIFY2(!out.isEmpty(), error.constData());

        // width height color comp bpc enc, as pdfimages lists them.
        const auto imageForm = [](const QString &pdf) -> QByteArray {
            const auto listed = TestSupport::run(QStringLiteral("pdfimages"), {QStringLiteral("-list"), pdf});
            const QList<QByteArray> rows = listed.out.trimmed().split('\n');
            // Anything but a single image returns the listing behind a question mark. That cannot
            // pass the check for "1240 1748 " on the input, so two broken listings are never
            // compared with each other.
            if (rows.size() != 3)
                return QByteArray("?") + listed.out;
            const QList<QByteArray> cells = rows[2].simplified().split(' ');
            return cells.mid(3, 6).join(' ');
        };
        const QByteArray form = imageForm(in);
        // Pins the input to the known grid, so that the equality below also proves the output's
        // size.
        QVERIFY2(form.startsWith("1240 1748 "), form.constData());
        QCOMPARE(imageForm(out), form);
        // At most 1.3 times the input, in integer arithmetic: 100000 bytes allow 130000. Whole
        // files are compared, so the added text and font count too.
        QVERIFY2(QFileInfo(out).size() <= QFileInfo(in).size() * 13 / 10,
                 qPrintable(QStringLiteral("%1 -> %2 bytes").arg(QFileInfo(in).size()).arg(QFileInfo(out).size())));
        if (mode.startsWith(QLatin1String("icc"))) {
            // The scan's own profile: the same bytes, and no second copy of it.
            const auto profiles = TestSupport::run(
                TestSupport::python(),
                {QStringLiteral("-c"),
                 QStringLiteral("import pikepdf,sys\nfor f in sys.argv[1:]:\n p=pikepdf.open(f)\n"
                                " i=next(iter(p.pages[0].images.values()))\n"
                                " print(str(i.ColorSpace[0]), int(i.ColorSpace[1].N), len(i.ColorSpace[1].read_bytes()),"
                                " sum(1 for o in p.objects if isinstance(o, pikepdf.Stream) and '/N' in o))"),
                 in, out});
            QVERIFY2(profiles.exitCode == 0, profiles.err.constData());
            // One line per file, in the order of the arguments: colour space name, number of
            // components, profile length in bytes, and the number of streams with an /N entry, as
            // ICC profile streams have. Equal lines thus mean a profile of the same length and no
            // additional stream of that kind.
            const QList<QByteArray> lines = profiles.out.trimmed().split('\n');
            QCOMPARE(lines.size(), 2);
            QVERIFY2(lines[0].startsWith("/ICCBased "), lines[0].constData());
            QCOMPARE(lines[1], lines[0]);
        }

        const QByteArray found = compact(TestSupport::run(QStringLiteral("pdftotext"), {out, QStringLiteral("-")}).out);
        for (const ReconstructedText &t : PublishTests::truthTexts(texts))
            QVERIFY2(found.contains(compact(QByteArray::fromStdString(t.text))), t.text.c_str());

        // Away from the texts (a margin of a line's height) the ink is the
        // source's, to within what a JPEG generation changes.
        const QImage before = render(in, tmp->filePath(QStringLiteral("before")));
        const QImage after = render(out, tmp->filePath(QStringLiteral("after")));
        QCOMPARE(after.size(), before.size());
        // Flags the pixels to leave out: each truth box plus a margin on all four sides.
        std::vector<char> near(std::size_t(after.width()) * after.height(), 0);
        for (const ReconstructedText &t : PublishTests::truthTexts(texts)) {
            // The margin is the height of the line: a box from y 100 to 140 is left out from 60 to
            // 180. Unlike the bare boxes, these can reach past the page edge, so the loops clip
            // them to the image.
            const int m = int(std::ceil(t.y1 - t.y0));
            for (int y = std::max(int(t.y0) - m, 0); y < std::min(int(std::ceil(t.y1)) + m, after.height()); ++y)
                for (int x = std::max(int(t.x0) - m, 0); x < std::min(int(std::ceil(t.x1)) + m, after.width()); ++x)
                    near[std::size_t(y) * after.width() + x] = 1;
        }
        double sum = 0;
        int worst = 0;
        std::size_t n = 0;
        for (int y = 0; y < after.height(); ++y)
            for (int x = 0; x < after.width(); ++x)
                if (!near[std::size_t(y) * after.width() + x]) {
                    const int d = std::abs(lumaAt(after, x, y) - lumaAt(before, x, y));
                    sum += d;
                    worst = std::max(worst, d);
                    ++n;
                }
        // With every pixel flagged there would be nothing to compare, and the mean below would
        // divide by zero.
        QVERIFY(n > 0);
        // Two limits for two kinds of damage: the mean of 0.5 catches a slight shift over the
        // whole page, the worst value of 24 catches a few strongly changed pixels that the mean
        // would hide.
        QVERIFY2(sum / double(n) <= 0.5 && worst <= 24,
                 qPrintable(QStringLiteral("mean %1 worst %2").arg(sum / double(n)).arg(worst)));
    }

    // A 1-bit scan (fax, JBIG2 or 1-bit Flate, as office scanners store
    // pages) is written back at 1 bit on its own grid: at 8 bits it is eight
    // times the size for the same ink. Fax and JBIG2 become fax, Flate stays
    // Flate; away from the texts every sample is the source's, whatever the
    // resolution the page was cleaned at.
    void bilevelScanStaysBilevel_data()
    {
        QTest::addColumn<QString>("mode"); // make_pages.py mode
        QTest::addColumn<QString>("dpi");
        QTest::addColumn<QByteArray>("encoding"); // pdfimages' enc column of the output
        // The page whose ink is the source's: poppler misreads the MMR-coded
        // JBIG2 page (jbig2dec reads it as the fax page made from the same rows).
        QTest::addColumn<QString>("reference");
        // An empty reference means that the input itself shows the ink to compare with.
        QTest::newRow("fax") << QStringLiteral("g4") << QStringLiteral("300") << QByteArray("ccitt") << QString();
        QTest::newRow("fax, coarser render") << QStringLiteral("g4") << QStringLiteral("200") << QByteArray("ccitt") << QString();
        // pdfimages reports "image" for a stream without an image codec of its own, which is how
        // Flate data is listed.
        QTest::newRow("1-bit flate") << QStringLiteral("flate1") << QStringLiteral("300") << QByteArray("image") << QString();
        QTest::newRow("1-bit flate, finer render") << QStringLiteral("flate1") << QStringLiteral("400") << QByteArray("image") << QString();
        // The only mode whose encoding changes: JBIG2 goes in and fax comes out. The ink is
        // compared with the "g4" page made from the same scan.
        QTest::newRow("jbig2") << QStringLiteral("jbig2") << QStringLiteral("300") << QByteArray("ccitt") << QStringLiteral("g4");
        QTest::newRow("jbig2, coarser render") << QStringLiteral("jbig2") << QStringLiteral("150") << QByteArray("ccitt") << QStringLiteral("g4");
    }

    void bilevelScanStaysBilevel()
    {
        QFETCH(QString, mode);
        QFETCH(QString, dpi);
        QFETCH(QByteArray, encoding);
        QFETCH(QString, reference);
        const auto tmp = TestSupport::makeTempDir();
        const QString in = tmp->filePath(QStringLiteral("in.pdf"));
        // Without a reference both names stand for the same file, and the loop below skips the
        // empty second mode instead of making the file again.
        const QString inkSource = reference.isEmpty() ? in : tmp->filePath(QStringLiteral("reference.pdf"));
        for (const auto &[what, file] : {std::pair{mode, in}, std::pair{reference, inkSource}}) {
            if (what.isEmpty())
                continue;
            const auto made = TestSupport::run(TestSupport::python(), {QFINDTESTDATA("make_pages.py"), what,
                                                                       m_scans + QStringLiteral("/zh-en-a6.pdf"), file});
            QVERIFY2(made.exitCode == 0, made.err.constData());
        }
        const QString texts = m_scans + QStringLiteral("/zh-en-a6.tsv");
        QByteArray error;
        const QString out = writeTruthTexts(*tmp, in, dpi, &error);
        QVERIFY2(!out.isEmpty(), error.constData());

        // width height color comp bpc enc, and the stream's size.
        const auto listed = [](const QString &pdf) -> QList<QByteArray> {
            const auto run = TestSupport::run(QStringLiteral("pdfimages"), {QStringLiteral("-list"), pdf});
            const QList<QByteArray> lines = run.out.trimmed().split('\n');
            // For any count but one image the list has a single cell, so the column checks below
            // find nothing at their positions and fail.
            return lines.size() == 3 ? lines[2].simplified().split(' ') : QList<QByteArray>{"?" + run.out};
        };
        // pdfimages shortens sizes and ends them in a unit. Cutting off the last character leaves
        // the number: "10.0K" gives 10.0 * 1024 = 10240, "5018B" gives 5018.
        const auto bytes = [](const QByteArray &size) { // "5018B", "10.0K"
            const double v = size.chopped(1).toDouble();
            return size.endsWith('K') ? v * 1024 : size.endsWith('M') ? v * 1048576 : v;
        };
        const QList<QByteArray> before = listed(in);
        const QList<QByteArray> after = listed(out);
        // The output is held to a fixed form and the input is then compared with the output, so
        // both are known to be 1-bit gray on the same grid.
        QCOMPARE(after.mid(3, 5).join(' '), QByteArray("1240 1748 gray 1 1"));
        QCOMPARE(before.mid(3, 5), after.mid(3, 5));
        // Cell 8 is the encoding. It stands apart from the five cells above because it may rightly
        // differ from the input's.
        QCOMPARE(after.value(8), encoding);
        // Cell 14 is the size of the image stream alone, so the embedded font does not count here.
        // The limit of one and a half is far below the eight times that 8-bit samples would take
        // uncompressed.
        QVERIFY2(bytes(after.value(14)) <= bytes(before.value(14)) * 1.5,
                 QByteArray(before.value(14) + " -> " + after.value(14)).constData());

        const QByteArray found = compact(TestSupport::run(QStringLiteral("pdftotext"), {out, QStringLiteral("-")}).out);
        for (const ReconstructedText &t : PublishTests::truthTexts(texts))
            QVERIFY2(found.contains(compact(QByteArray::fromStdString(t.text))), t.text.c_str());

        // Away from the texts (a margin of a line's height) the ink is the source's.
        const QImage source = render(inkSource, tmp->filePath(QStringLiteral("before")));
        const QImage page = render(out, tmp->filePath(QStringLiteral("after")));
        QCOMPARE(page.size(), source.size());
        // The same mask as for the other scans: truth boxes with a margin of one line height,
        // clipped to the page.
        std::vector<char> near(std::size_t(page.width()) * page.height(), 0);
        for (const ReconstructedText &t : PublishTests::truthTexts(texts)) {
            const int m = int(std::ceil(t.y1 - t.y0));
            for (int y = std::max(int(t.y0) - m, 0); y < std::min(int(std::ceil(t.y1)) + m, page.height()); ++y)
                for (int x = std::max(int(t.x0) - m, 0); x < std::min(int(std::ceil(t.x1)) + m, page.width()); ++x)
                    near[std::size_t(y) * page.width() + x] = 1;
        }
        std::size_t n = 0, changed = 0, ink = 0;
        for (int y = 0; y < page.height(); ++y)
            for (int x = 0; x < page.width(); ++x)
                if (!near[std::size_t(y) * page.width() + x]) {
                    ++n;
                    // Source pixels darker than mid-gray count as ink, which tells whether the
                    // compared area holds anything but blank paper.
                    ink += lumaAt(source, x, y) < 128;
                    // Counts only a flip between black and white: 255 against 127 is a change, 255
                    // against 128 is not. Gray edges from the renderer's smoothing therefore do
                    // not fail the case.
                    changed += std::abs(lumaAt(page, x, y) - lumaAt(source, x, y)) > 127;
                }
        QVERIFY(ink > 1000); // the table and the rules are there to compare
        QCOMPARE(changed, std::size_t(0));
    }

    // A palette scan keeps its palette, depth and colour space object where
    // the cleaned page maps back onto the palette exactly (a text over blank
    // paper); where the renderer blended its edges (texts over the ink) it
    // is written in the palette's base space, losslessly. Either way the
    // ink away from the texts is the source's.
    void paletteScanKeepsItsPalette_data()
    {
        QTest::addColumn<QString>("mode"); // make_pages.py mode
        // Chooses the texts: the truth rows, which lie on printed ink, or a single note on an
        // empty part of the page.
        QTest::addColumn<bool>("overInk");
        QTest::addColumn<QByteArray>("form"); // color comp bpc, as pdfimages lists them
        // The palette image has one component of 1 bit. The fallback in the next row has three
        // components of 8 bits, as its palette is over RGB.
        QTest::newRow("text on blank paper") << QStringLiteral("palette") << false << QByteArray("index 1 1");
        QTest::newRow("texts over the ink") << QStringLiteral("palette") << true << QByteArray("rgb 3 8");
        // A palette over gray falls back to gray, never to colour.
        QTest::newRow("gray palette, text on blank paper") << QStringLiteral("palette-gray") << false << QByteArray("index 1 1");
        QTest::newRow("gray palette, texts over the ink") << QStringLiteral("palette-gray") << true << QByteArray("gray 1 8");
    }

    void paletteScanKeepsItsPalette()
    {
        QFETCH(QString, mode);
        QFETCH(bool, overInk);
        QFETCH(QByteArray, form);
        const auto tmp = TestSupport::makeTempDir();
        const QString in = tmp->filePath(QStringLiteral("in.pdf"));
        const auto made = TestSupport::run(TestSupport::python(), {QFINDTESTDATA("make_pages.py"), mode,
                                                                   m_scans + QStringLiteral("/zh-en-a6.pdf"), in});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        QString texts = m_scans + QStringLiteral("/zh-en-a6.tsv");
        // From here on texts names the one-line file, so the search for the written text and the
        // pixel comparison use the note's box and not the truth's.
        if (!overInk) {
            texts = tmp->filePath(QStringLiteral("blank.tsv"));
            QVERIFY(TestSupport::writeFile(texts, "BLANK AREA NOTE\t200\t1500\t700\t1550\n"));
        }
        const QString out = tmp->filePath(QStringLiteral("out.pdf"));
        const auto written = TestSupport::run(doctool(), {QStringLiteral("ocr"), QStringLiteral("write-page"), in, out,
                                                          QStringLiteral("--page"), QStringLiteral("1"),
                                                          QStringLiteral("--texts"), texts});
        QVERIFY2(written.exitCode == 0, written.out.constData());
        const auto listed = TestSupport::run(QStringLiteral("pdfimages"), {QStringLiteral("-list"), out});
        const QList<QByteArray> rows = listed.out.trimmed().split('\n');
        QCOMPARE(rows.size(), 3);
        const QList<QByteArray> cells = rows[2].simplified().split(' ');
        QCOMPARE(cells.mid(3, 2).join(' '), QByteArray("1240 1748"));
        // Cells 5 to 7: colour, components and bits per component.
        QCOMPARE(cells.mid(5, 3).join(' '), form);
        // Only an image that kept its palette can still have the same colour space. The script
        // prints each file's colour space object in full, so equal lines mean that the palette's
        // base and its entries match as well.
        if (!overInk) {
            const auto spaces = TestSupport::run(
                TestSupport::python(),
                {QStringLiteral("-c"),
                 QStringLiteral("import pikepdf,sys\nfor f in sys.argv[1:]:\n p=pikepdf.open(f)\n"
                                " i=next(iter(p.pages[0].images.values()))\n print(repr(i.ColorSpace))"),
                 in, out});
            const QList<QByteArray> lines = spaces.out.trimmed().split('\n');
            QCOMPARE(lines.size(), 2);
            QVERIFY2(lines[0].contains("/Indexed"), lines[0].constData());
            QCOMPARE(lines[1], lines[0]);
        }
        const QByteArray found = compact(TestSupport::run(QStringLiteral("pdftotext"), {out, QStringLiteral("-")}).out);
        for (const ReconstructedText &t : PublishTests::truthTexts(texts))
            QVERIFY2(found.contains(compact(QByteArray::fromStdString(t.text))), t.text.c_str());

        const QImage source = render(in, tmp->filePath(QStringLiteral("before")));
        const QImage page = render(out, tmp->filePath(QStringLiteral("after")));
        QCOMPARE(page.size(), source.size());
        std::size_t changed = 0, ink = 0;
        const std::vector<ReconstructedText> boxes = PublishTests::truthTexts(texts);
        for (int y = 0; y < page.height(); ++y)
            for (int x = 0; x < page.width(); ++x) {
                // Tests the pixel against each box directly instead of filling a mask. The margin
                // is again one line height: the note, 50 pixels high from 1500 to 1550, shields y
                // from 1450 up to, but not including, 1600.
                const bool near = std::any_of(boxes.begin(), boxes.end(), [&](const ReconstructedText &t) {
                    const double m = std::ceil(t.y1 - t.y0);
                    return x >= t.x0 - m && x < t.x1 + m && y >= t.y0 - m && y < t.y1 + m;
                });
                if (near)
                    continue;
                ink += lumaAt(source, x, y) < 128;
                // Compares whole pixels, colour included, with no tolerance: both the palette form
                // and its fallback are lossless, so away from the texts each pixel must render the
                // same.
                changed += page.pixel(x, y) != source.pixel(x, y);
            }
        // Without enough ink in the compared area, a page that had lost its drawing could still
        // pass as unchanged.
        QVERIFY(ink > 1000);
        QCOMPARE(changed, std::size_t(0));
    }

    // Runs cleaning, page writing and publication in-process on a vector page with two old text
    // lines. It pins the share at which an old line is removed: a new box over 35 percent of its
    // width removes it, one over 34 percent leaves it.
    void patchesKeepVectorContent()
    {
        const auto tmp = TestSupport::makeTempDir();
        const QString vector = tmp->filePath(QStringLiteral("vector.pdf"));
        const auto made = TestSupport::run(TestSupport::python(), {QFINDTESTDATA("make_pages.py"), QStringLiteral("vector"), vector});
        QVERIFY2(made.exitCode == 0, made.err.constData());

        plexa::pdf::PdfiumParser reader;
        QVERIFY(reader.open(vector.toStdString()));
        plexa::pdf::PageBitmap raster;
        QVERIFY(reader.render_page(0, 300.0 / 72.0, raster));
        // A copy from before the cleaning, which changes raster in place. It is the reference for
        // the pixel comparison at the end.
        const plexa::pdf::PageBitmap original = raster;
        std::vector<std::uint8_t> bytes;
        pdfapi::Document *document = plexa::pdf::load_document_from_file(vector.toStdString(), bytes, nullptr);
        QVERIFY(document);
        const std::vector<OldText> old = textObjects(document, raster.width, raster.height);
        // The expected object order at the end and the indexes below rely on exactly these two
        // lines, ALPHA first.
        QCOMPARE(old.size(), std::size_t(2));
        QCOMPARE(old[0].text, QStringLiteral("ALPHA OLD TEXT"));

        // Recognised boxes over the left 35% (a hair more) and 34% of the two lines.
        const auto over = [](const OldText &o, double share, const char *text) {
            const QRect &d = o.device;
            return PublishTests::text(text, d.left(), d.top(), d.left() + (d.width()) * share, d.bottom() + 1);
        };
        // The factor 1 + 1e-9 lifts the share just over 0.35, so that floating-point rounding
        // cannot push it below the limit.
        std::vector<ReconstructedText> texts{over(old[0], 0.35 * (1 + 1e-9), "ALPHA NEW"),
                                             over(old[1], 0.34, "BRAVO NEW")};
        clean_text_ink(raster.pixels, raster.width, raster.height, texts, 2);
        OutputFont font;
        std::string name, error;
        // No font path, no need for Unicode and nothing to search: this loads the standard
        // Helvetica, enough for the ASCII texts.
        QVERIFY(load_output_font(document, {}, false, font, name, error, {}));
        // Starts as false, so the check after the call proves that the page was written as
        // patches.
        bool patched = false;
        QVERIFY2(write_reconstructed_page(document, 0, raster, texts, font.handle, true, patched, error), error.c_str());
        QVERIFY(patched);

        // Publication reads what happened to each page from this record, so it is filled in by
        // hand to match the call above: one mixed page, rewritten with local patches, and its
        // texts.
        RewriteResult result;
        result.page_count = 1;
        result.pages.resize(1);
        result.pages[0].rewritten = true;
        result.pages[0].kind = PageKind::mixed;
        result.pages[0].local_patches = true;
        result.pages[0].texts = texts;
        std::vector<VisualAuditReference> refs(1);
        // Rendered through reader, which opened the source file, and not from document, which
        // already carries the patches. The audit thus compares against the page as it was.
        QVERIFY(render_visual_audit_reference(reader, 0, refs[0]));
        refs[0].raster_width = raster.width;
        refs[0].raster_height = raster.height;
        PublicationOptions options;
        options.scanned_pages_only = false;
        const QString out = tmp->filePath(QStringLiteral("out.pdf"));
        QVERIFY2(save_audit_and_publish(document, font, out.toStdString(), {{original.page_width, original.page_height}},
                                        refs, options, result),
                 result.error.c_str());

        // The old line covered for 35% went, the one covered for 34% stayed.
        plexa::pdf::PdfiumParser saved;
        QVERIFY(saved.open(out.toStdString()));
        std::vector<std::uint8_t> savedBytes;
        pdfapi::Document *savedDocument = plexa::pdf::load_document_from_file(out.toStdString(), savedBytes, nullptr);
        QStringList written;
        for (const OldText &t : textObjects(savedDocument, raster.width, raster.height))
            written << t.text;
        pdfapi::close_document(savedDocument);
        // The order counts too: the surviving old object keeps its place in the content, and the
        // new texts follow in the order in which they were given.
        QCOMPARE(written, (QStringList{QStringLiteral("BRAVO OLD TEXT"), QStringLiteral("ALPHA NEW"), QStringLiteral("BRAVO NEW")}));

        // Paths and images are untouched outside the patches and the removed text.
        plexa::pdf::PageBitmap after;
        QVERIFY(saved.render_page(0, 300.0 / 72.0, after));
        QCOMPARE(after.width, original.width);
        // The removed ALPHA line may change over its full width, not only under the new box, since
        // the whole object goes. Three pixels around it allow for smoothed edges.
        std::vector<QRect> changes{old[0].device.adjusted(-3, -3, 3, 3)};
        for (const ReconstructedText &t : texts) {
            // Allows for the patch around each new text: a box 40 pixels high gets 18 + 2 = 20
            // pixels, a very low one at least 3 + 2 = 5.
            const int pad = std::max(3, int(std::lround((t.y1 - t.y0) * 0.45))) + 2;
            changes.push_back(QRect(QPoint(int(t.x0) - pad, int(t.y0) - pad), QPoint(int(t.x1) + pad, int(t.y1) + pad)));
        }
        std::size_t compared = 0;
        for (int y = 0; y < after.height; ++y)
            for (int x = 0; x < after.width; ++x) {
                if (std::any_of(changes.begin(), changes.end(), [&](const QRect &r) { return r.contains(x, y); }))
                    continue;
                const std::size_t i = (std::size_t(y) * after.width + x) * 4;
                ++compared;
                // Compares red, green and blue exactly and leaves out the alpha byte.
                if (!std::equal(after.pixels.begin() + long(i), after.pixels.begin() + long(i + 3),
                                original.pixels.begin() + long(i)))
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2 changed").arg(x).arg(y)));
            }
        // More than nine tenths of the page must have been compared; otherwise oversized
        // rectangles could excuse most of it.
        QVERIFY(compared > std::size_t(after.width) * after.height * 9 / 10);
    }

    void fontChoice_data()
    {
        QTest::addColumn<QString>("requested");
        QTest::addColumn<QStringList>("search");
        QTest::addColumn<bool>("unicode");
        QTest::addColumn<QString>("result"); // the font name, or "error: " and the error
        const QString dejavu = QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        // A requested font that cannot be read is an error even though the search list holds a
        // usable one: there is no silent fallback.
        QTest::newRow("missing file") << QStringLiteral("/no/such/font.ttf") << QStringList{dejavu} << true
                                      << QStringLiteral("error: failed to read output font: /no/such/font.ttf");
        // EMPTY and JUNK stand for files that exist only once the test has its temporary folder;
        // the test replaces them in both the request and the expected message.
        QTest::newRow("empty file") << QStringLiteral("EMPTY") << QStringList() << false
                                    << QStringLiteral("error: failed to read output font: EMPTY");
        QTest::newRow("no font bytes") << QStringLiteral("JUNK") << QStringList() << false
                                       << QStringLiteral("error: PDFium failed to embed output font: JUNK");
        // With no font file found, text that needs no Unicode font still gets the standard
        // Helvetica; the next row shows that Unicode text gets an error instead.
        QTest::newRow("none found, ASCII") << QString() << QStringList{QStringLiteral("/no/such.ttc")} << false
                                           << QStringLiteral("Helvetica");
        QTest::newRow("none found, CJK") << QString() << QStringList() << true
                                         << QStringLiteral("error: no embeddable Unicode font was found; pass --font <path>");
        // Missing candidates are passed over, and the reported name is the path of the file that
        // was taken.
        QTest::newRow("first existing") << QString() << QStringList{QStringLiteral("/no/such.ttc"), dejavu} << true << dejavu;
    }

    void fontChoice()
    {
        QFETCH(QString, requested);
        QFETCH(QStringList, search);
        QFETCH(bool, unicode);
        QFETCH(QString, result);
        const auto tmp = TestSupport::makeTempDir();
        QVERIFY(TestSupport::writeFile(tmp->filePath(QStringLiteral("empty.ttf")), QByteArray()));
        // Readable but not a font, so it gets past the reading step and fails only when PDFium is
        // to embed it.
        QVERIFY(TestSupport::writeFile(tmp->filePath(QStringLiteral("junk.ttf")), QByteArray(4096, 'x')));
        requested.replace(QStringLiteral("EMPTY"), tmp->filePath(QStringLiteral("empty.ttf")));
        requested.replace(QStringLiteral("JUNK"), tmp->filePath(QStringLiteral("junk.ttf")));
        result.replace(QStringLiteral("EMPTY"), tmp->filePath(QStringLiteral("empty.ttf")));
        result.replace(QStringLiteral("JUNK"), tmp->filePath(QStringLiteral("junk.ttf")));
        std::vector<std::string> paths;
        for (const QString &p : search)
            paths.push_back(p.toStdString());

        plexa::pdf::PdfiumParser library; // keeps the PDF layer started
        pdfapi::Document *document = pdfapi::create_new_document();
        OutputFont font;
        std::string name, error;
        const bool ok = load_output_font(document, requested.toStdString(), unicode, font, name, error, paths);
        // Folds both outcomes into one string, so a row can expect either a font name or an error
        // and a mismatch shows the actual text.
        QCOMPARE(ok ? QString::fromStdString(name) : QStringLiteral("error: ") + QString::fromStdString(error), result);
        QCOMPARE(font.standard, ok && result == QStringLiteral("Helvetica"));
        // Font bytes are held only after a font file was loaded. A failure leaves them empty, and
        // the standard font needs none.
        QCOMPARE(font.data.empty(), !ok || font.standard);
        // Called after failures as well, and before the document that the font was loaded into is
        // closed.
        close_output_font(font);
        pdfapi::close_document(document);
    }

    void layoutSafety_data()
    {
        QTest::addColumn<QString>("font"); // empty: Helvetica
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("widthShare"); // box width over the estimated width
        QTest::addColumn<double>("heightPx");
        QTest::addColumn<bool>("passes");
        const QString noto = QStringLiteral("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
        const QString dejavu = QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        QTest::newRow("fits") << QString() << QStringLiteral("ABCD") << 1.0 << 40.0 << true;
        // This row and the next lie on either side of the lower limit: a box may shrink to about
        // 0.3 of the estimated text width.
        QTest::newRow("narrow limit") << QString() << QStringLiteral("ABCD") << 0.301 << 40.0 << true;
        QTest::newRow("too narrow") << QString() << QStringLiteral("ABCD") << 0.299 << 40.0 << false;
        // The upper limit in the same way: up to about three times the estimated width passes.
        QTest::newRow("wide limit") << QString() << QStringLiteral("ABCD") << 2.999 << 40.0 << true;
        QTest::newRow("too wide") << QString() << QStringLiteral("ABCD") << 3.001 << 40.0 << false;
        // One pixel is 0.24 points here, so the text would be too small to read although its width
        // fits exactly.
        QTest::newRow("quarter point high") << QString() << QStringLiteral("ABCD") << 1.0 << 1.0 << false;
        // The ideographic space passes in Helvetica, while the ideographs in the next row do not.
        QTest::newRow("spaces are drawn") << QString() << QStringLiteral("A B\u3000C") << 1.0 << 40.0 << true;
        QTest::newRow("CJK in Helvetica") << QString() << QStringLiteral("技术") << 1.0 << 40.0 << false;
        // A single font file is not enough by itself: DejaVu Sans draws the digits but has no CJK
        // ideographs, so the whole text is refused.
        QTest::newRow("CJK in DejaVu") << dejavu << QStringLiteral("技术 12") << 1.0 << 40.0 << false;
        QTest::newRow("CJK in Noto") << noto << QStringLiteral("技术 12") << 1.0 << 40.0 << true;
    }

    void layoutSafety()
    {
        QFETCH(QString, font);
        QFETCH(QString, text);
        QFETCH(double, widthShare);
        QFETCH(double, heightPx);
        QFETCH(bool, passes);
        plexa::pdf::PdfiumParser library;
        pdfapi::Document *document = pdfapi::create_new_document();
        OutputFont output;
        std::string name, error;
        QVERIFY(load_output_font(document, font.toStdString(), false, output, name, error, {}));
        // 1000 px over 240 pt: 0.24 pt per pixel.
        plexa::pdf::PageBitmap page = PublishTests::blank(1000, 1000);
        page.page_width = page.page_height = 240;
        // Asked for at font size 1, so the values are fractions of the size. The descent lies
        // below the baseline and is negative, which is why it is subtracted further down.
        float ascent = 0, descent = 0;
        pdfapi::font_get_ascent(output.handle, 1, &ascent);
        pdfapi::font_get_descent(output.handle, 1, &descent);
        // Estimated width in ems: 1 for characters from U+2E80 up, 0.55 for the rest. "ABCD" gives
        // 2.2 and "技术 12" gives 2 + 3 * 0.55 = 3.65. The rows close to the limits hold only while
        // the checked function estimates in the same way.
        double units = 0;
        for (const QChar c : text)
            units += c.unicode() >= 0x2E80 ? 1.0 : 0.55;
        // The font size at which ascent to descent fills the box height. The lower bound of 0.1
        // keeps the division sound for a font that reports no metrics.
        const double size = heightPx * 0.24 / std::max(double(ascent) - double(descent), 0.1);
        // Back from points to pixels. With an ascent-to-descent height of 1, a 40 pixel box gives
        // size 9.6, so "ABCD" is 9.6 * 2.2 / 0.24 = 88 pixels wide at share 1 and about 26.5 at
        // 0.301.
        const double widthPx = size * units * widthShare / 0.24;
        const ReconstructedText t = PublishTests::text(text.toUtf8().constData(), 100, 100, 100 + widthPx, 100 + heightPx);
        QCOMPARE(text_passes_layout_safety(output.handle, t, page), passes);
        close_output_font(output);
        pdfapi::close_document(document);
    }

    void areaShare()
    {
        const ReconstructedText t = PublishTests::text("a", 10, 10, 30, 20); // pad 2: 24 x 14
        // A page without width counts as fully covered, so there is no division by zero.
        QCOMPARE(estimate_text_area_share({t}, 0, 100), 1.0);
        QCOMPARE(estimate_text_area_share({t}, 100, 100), 336.0 / 10000);
        // Boxes are added up and not merged: the same box given twice counts twice.
        QCOMPARE(estimate_text_area_share({t, t}, 100, 100), 672.0 / 10000);
        // A box that reaches past the page on all sides gives exactly 1, not more.
        QCOMPARE(estimate_text_area_share({PublishTests::text("b", -50, -50, 500, 500)}, 100, 100), 1.0);
    }

    void maskDump()
    {
        const auto tmp = TestSupport::makeTempDir();
        // The dump functions write only while this variable is set. No check stands between
        // setting and unsetting it, so a failure cannot leave it set for later cases.
        qputenv("PLEXA_SCAN_DEBUG_DIR", tmp->filePath(QStringLiteral("dumps")).toUtf8());
        dump_debug_mask({1, 0, 0, 1, 0, 0, 0, 0}, 4, 2, 2, "cleanup-mask");
        plexa::pdf::PageBitmap page = PublishTests::blank(2, 1, 9);
        dump_debug_cleaned_page(page, 2);
        qunsetenv("PLEXA_SCAN_DEBUG_DIR");
        // The page index 2 becomes page 3 in the file name. Masked pixels are drawn black and the
        // others white. The explicit length, 11 header bytes plus 8 pixels, is needed because the
        // data holds a zero byte.
        QCOMPARE(TestSupport::readFile(tmp->filePath(QStringLiteral("dumps/page-3-cleanup-mask.pgm"))),
                 QByteArray("P5\n4 2\n255\n\x00\xff\xff\x00\xff\xff\xff\xff", 19));
        // Three bytes per pixel: the alpha of 255 that blank() sets must not show up in the file.
        QCOMPARE(TestSupport::readFile(tmp->filePath(QStringLiteral("dumps/page-3-cleaned.ppm"))),
                 QByteArray("P6\n2 1\n255\n\x09\x09\x09\x09\x09\x09", 17));
        // With the variable gone, the same kind of call must leave no file.
        dump_debug_mask({1}, 4, 2, 0, "unset");
        QVERIFY(!QFile::exists(tmp->filePath(QStringLiteral("dumps/page-1-unset.pgm"))));
    }

private:
    // Page 1 of IN with the A6 scan's truth texts written over it, their
    // boxes scaled from the truth's 300 dpi pixels to DPI's (write-page reads
    // boxes in pixels of its own render); empty with *error on a failure.
    QString writeTruthTexts(const QTemporaryDir &tmp, const QString &in, const QString &dpi, QByteArray *error) const
    {
        // Both file names are fixed, so each temporary folder serves one call, and the input must
        // not be called out.pdf.
        const QString scaled = tmp.filePath(QStringLiteral("texts.tsv"));
        QByteArray rows;
        // At 150 dpi the factor is 0.5, so a box from 100 to 300 becomes 50 to 150. At 300 dpi the
        // rows keep their values.
        const double scale = dpi.toDouble() / 300;
        for (const ReconstructedText &t : PublishTests::truthTexts(m_scans + QStringLiteral("/zh-en-a6.tsv")))
            rows += QByteArray::fromStdString(t.text) + '\t' + QByteArray::number(t.x0 * scale) + '\t'
                    + QByteArray::number(t.y0 * scale) + '\t' + QByteArray::number(t.x1 * scale) + '\t'
                    + QByteArray::number(t.y1 * scale) + '\n';
        if (!TestSupport::writeFile(scaled, rows)) {
            *error = "cannot write " + scaled.toUtf8();
            return {};
        }
        const QString out = tmp.filePath(QStringLiteral("out.pdf"));
        const auto written = TestSupport::run(doctool(), {QStringLiteral("ocr"), QStringLiteral("write-page"), in, out,
                                                          QStringLiteral("--page"), QStringLiteral("1"),
                                                          QStringLiteral("--texts"), scaled,
                                                          QStringLiteral("--dpi"), dpi});
        // Callers see only an empty path, so doctool's output is passed on to them as the reason.
        if (written.exitCode != 0) {
            *error = written.out;
            return {};
        }
        return out;
    }

    // Set by initTestCase. The folder itself belongs to scanFixtures, which keeps it for the whole
    // run, so no case may remove it or write to it.
    QString m_scans;
};

} // namespace

// The class is local to this file, so main can get the test only through this function, as a plain
// QObject.
std::unique_ptr<QObject> makePageWritingTest()
{
    return std::make_unique<PageWritingTest>();
}

#include "tst_PageWriting.moc"
