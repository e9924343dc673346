/*
 * Runs whole documents, one generated and the others read from disk, through prepare, write and
 * merge, and judges the results with outside tools as well as the page check. For each page the
 * marked mapping PDF must match the source, then a rewrite without some parts and another with an
 * overlay must pass. The overlaid pages are collected as patches and merged back into the source
 * at the end. All steps exchange files through one temporary directory, created after the library
 * is initialised. Rows whose input file or font is not installed are skipped.
 */
#include "NstreamTests.h"

#include "pdf/pdfapi/PdfEdit.h"
#include "pdf/reader/NativeStreamVerify.h"
#include "pdf/reader/VectorEditProbe.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

using namespace NstreamTest;
using plexa::translation::NativeStreamDocument;
using plexa::translation::NativeStreamPage;
using plexa::translation::NativeStreamPatch;
namespace pa = plexa::pdfapi;
namespace nt = plexa::translation;

namespace {

const char *const kCjkFont = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// Three pages drawn through the editing layer: Latin and Chinese text in an
// embedded Identity-H font, a standard-font line and a frame each.
Bytes generatedDocument()
{
    // If the font cannot be opened the result is empty, which pages() takes as the signal to skip
    // the row.
    QFile file(QString::fromLatin1(kCjkFont));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray font = file.readAll();
    pa::Document *document = pa::create_new_document();
    pa::Font *cjk = pa::text_load_font(document, reinterpret_cast<const std::uint8_t *>(font.constData()),
                                       std::uint32_t(font.size()), pa::FONT_TRUETYPE, true);
    const char16_t *lines[] = {u"Pump station 3 泵站", u"Valve 阀门 DN50", u"Drawing notes 图纸说明",
                               u"Level 2 二层", u"Scale 1:100 比例"};
    for (int p = 0; p < 3; ++p) {
        pa::Page *page = pa::page_new(document, p, 595, 842);
        for (int l = 0; l < 5; ++l) {
            // Odd rows use the standard font at 11 pt, even rows the embedded one at 14 pt, so
            // both kinds of font occur on each page.
            pa::PageObject *text = l % 2 ? pa::page_obj_new_text_obj(document, "Helvetica", 11)
                                         : pa::page_obj_create_text_obj(document, cjk, 14);
            pa::text_set_text(text, reinterpret_cast<const unsigned short *>(lines[(l + p) % 5]));
            pa::FsMatrix m;
            // Pages also differ by 5 pt in height. The lowest row, l = 4 on p = 2, lands at x =
            // 100, y = 760 - 160 - 10 = 590.
            m.e = 60 + 10 * l, m.f = float(760 - 40 * l - 5 * p);
            pa::page_obj_set_matrix(text, &m);
            pa::page_insert_object(page, text);
        }
        // The frame spans x 40 to 540 and y 500 to 800, around all the text. It is inserted last,
        // so it must be stroked without a fill or it would paint over the lines.
        pa::PageObject *frame = pa::page_obj_create_new_rect(40, 500, 500, 300);
        pa::page_obj_set_stroke_color(frame, 200, 30, 30, 255);
        pa::path_set_draw_mode(frame, pa::FILLMODE_NONE, true);
        pa::page_insert_object(page, frame);
        // Comes after the last insertion, so that the written content holds the text and the
        // frame, and before the page is closed.
        pa::page_generate_content(page);
        pa::close_page(page);
    }
    pa::font_close(cjk);
    // Saving needs the document still open, so the bytes are taken before it is closed.
    Bytes out = save(document);
    pa::close_document(document);
    return out;
}

// The page loop reuses names such as mapping.pdf for each page, so a returned path stands for the
// current page's data until that name is written again.
QString writeTemp(const QTemporaryDir &dir, const QString &name, const Bytes &pdf)
{
    const QString path = dir.filePath(name);
    TestSupport::writeFile(path, toQByteArray(pdf));
    return path;
}

QByteArray pageText(const QString &path, int page)
{
    // Page indexes here start at 0, while the tool counts from 1. Raw mode keeps the order of the
    // content stream, so reordered text shows up as a difference too.
    const QString n = QString::number(page + 1);
    return runTool(QStringLiteral("pdftotext"), {"-raw", "-f", n, "-l", n, path, "-"});
}

QByteArray pageRaster(const QTemporaryDir &dir, const QString &path, int page)
{
    const QString n = QString::number(page + 1);
    const QString out = dir.filePath(QStringLiteral("raster"));
    // With -singlefile the tool adds no page number to the name, so the output is always
    // raster.ppm.
    runTool(QStringLiteral("pdftoppm"), {"-r", "72", "-f", n, "-l", n, "-singlefile", path, out});
    const QByteArray raster = TestSupport::readFile(out + QStringLiteral(".ppm"));
    // Removed after reading, so that a later run that produces nothing cannot hand back the raster
    // of an earlier page.
    QFile::remove(out + QStringLiteral(".ppm"));
    return raster;
}

struct Word
{
    QString text;
    // In the order xMin, yMin, xMax, yMax, as the tool prints the attributes.
    double box[4] = {};
};

// pdftotext's words of the first page with their boxes.
std::vector<Word> pageWords(const QString &path)
{
    std::vector<Word> words;
    const QString html = QString::fromUtf8(runTool(QStringLiteral("pdftotext"), {"-bbox", "-f", "1", "-l", "1", path, "-"}));
    // Text runs up to the next "<", which works because that character is escaped in the output.
    // Entities are left undecoded; both sides of a comparison go through here, so they still
    // match.
    static const QRegularExpression word(QStringLiteral(
        "<word xMin=\"([^\"]+)\" yMin=\"([^\"]+)\" xMax=\"([^\"]+)\" yMax=\"([^\"]+)\">([^<]*)</word>"));
    for (auto it = word.globalMatch(html); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        Word w;
        w.text = m.captured(5);
        // Captures 1 to 4 are the box and capture 5 is the text.
        for (int i = 0; i < 4; ++i)
            w.box[i] = m.captured(i + 1).toDouble();
        words.push_back(w);
    }
    return words;
}

// Every word of `after` is a word of `before` with the same box within 0.01 pt.
bool keptInPlace(const std::vector<Word> &before, const std::vector<Word> &after)
{
    // Each earlier word can be claimed once. If "Valve" stood in one place before and is drawn
    // there twice afterwards, the first copy claims it and the second finds no partner and fails.
    // Words missing from `after` are accepted, since removal is expected.
    std::vector<bool> used(before.size(), false);
    for (const Word &w : after) {
        bool found = false;
        for (std::size_t i = 0; i < before.size() && !found; ++i) {
            bool same = !used[i] && before[i].text == w.text;
            for (int k = 0; k < 4 && same; ++k)
                same = std::abs(before[i].box[k] - w.box[k]) <= 0.01;
            if (same)
                used[i] = found = true;
        }
        if (!found) {
            qWarning("word %s moved or new", qPrintable(w.text));
            return false;
        }
    }
    return true;
}

// qpdf also exits with a non-zero code when it has mere warnings, so those fail the check as well.
bool qpdfCheck(const QString &path)
{
    return TestSupport::run(QStringLiteral("qpdf"), {"--check", path}).exitCode == 0;
}

int drawnCharacters(const Bytes &pdf)
{
    LoadedPage page(pdf);
    pa::TextPage *text = pa::text_load_page(page.page());
    int count = 0;
    for (int i = 0; i < pa::text_count_chars(text); ++i) {
        const unsigned code = pa::text_get_unicode(text, i);
        // Skips characters the text extraction inserted itself as well as blanks and line ends, so
        // the count reflects visible glyphs and does not shift when spacing is worked out anew
        // after a removal.
        count += !pa::text_is_generated(text, i) && code != ' ' && code != '\r' && code != '\n';
    }
    pa::text_close_page(text);
    return count;
}

} // namespace

class RealPagesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        pa::init_library();
        m_dir = TestSupport::makeTempDir();
    }
    void cleanupTestCase() { pa::destroy_library(); }

    void pages_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("pages");
        // Tells whether the page has parts that can be taken out. Rows with false here but true
        // for "prepares" stop after the mapping checks and add no patches.
        QTest::addColumn<bool>("removable");
        QTest::addColumn<bool>("prepares");
        const QString data = TestSupport::sourceDir() + QStringLiteral("/tests/data/pdf/");
        // An empty path stands for the document built by generatedDocument().
        QTest::newRow("generated") << QString() << 3 << true << true;
        QTest::newRow("cairo") << data + QStringLiteral("cairo-shapes.pdf") << 1 << true << true;
        // Its page holds an inline image, which the editor refuses.
        QTest::newRow("reportlab") << data + QStringLiteral("reportlab-text.pdf") << 1 << false << false;
        QTest::newRow("gnucobol 1-3") << QStringLiteral("/usr/share/doc/gnucobol3/gnucobol.pdf.gz") << 3 << false << true;
        QTest::newRow("libtasn1 1-2") << QStringLiteral("/usr/share/doc/libtasn1-doc/libtasn1.pdf") << 2 << false << true;
    }

    // Each page prepares; marking changes neither text nor raster; removing
    // every second removable part and overlaying marked text passes the
    // page check; merged patches leave the other pages as they were.
    void pages()
    {
        QFETCH(QString, path);
        QFETCH(int, pages);
        QFETCH(bool, removable);
        QFETCH(bool, prepares);
        Bytes source;
        if (path.isEmpty()) {
            source = generatedDocument();
            if (source.empty())
                QSKIP("Noto Sans CJK is not installed");
        } else if (!QFile::exists(path)) {
            QSKIP("Debian document not installed");
        } else if (path.endsWith(QLatin1String(".gz"))) {
            // The compressed document is unpacked to memory; everything after this sees plain PDF
            // bytes.
            source = bytes(TestSupport::run(QStringLiteral("gzip"), {"-dc", path}).out);
        } else {
            source = bytes(TestSupport::readFile(path));
        }
        QVERIFY(!source.empty());
        // Written once and kept for the whole row, as each page and the merged result are compared
        // against it.
        const QString sourcePath = writeTemp(*m_dir, QStringLiteral("source.pdf"), source);
        NativeStreamDocument document;
        std::string error;
        QVERIFY(document.open(source, &error));
        std::vector<NativeStreamPatch> patches;
        for (int index = 0; index < pages; ++index) {
            const QByteArray label = QByteArray("page ") + QByteArray::number(index + 1);
            {
                // Regenerating the content through the editing layer keeps the page as it was.
                LoadedPage original(source, index);
                const nt::VectorPageEditSafety probe =
                    nt::probe_vector_page_edit_safety(original.document(), index, 0.5);
                QVERIFY2(probe.error.empty(), probe.error.c_str());
                // Besides being stable the page must have been measured and contain text,
                // otherwise an unchanged result would prove nothing.
                QVERIFY2(probe.measured && probe.had_text && probe.stable, label);
                // Comparing a double with 0.0 in QCOMPARE leaves no tolerance, so a single changed
                // pixel fails.
                QCOMPARE(probe.changed_pixel_ratio, 0.0);
            }
            const std::unique_ptr<NativeStreamPage> page = document.prepare(index, &error);
            if (!prepares) {
                QVERIFY(!page);
                // The refusal must carry this very message, so a page that fails for some other
                // reason is not accepted.
                QCOMPARE(error, std::string("native stream page structure is not supported"));
                continue;
            }
            QVERIFY2(page, label);
            const QString mappingPath = writeTemp(*m_dir, QStringLiteral("mapping.pdf"), page->mapping_pdf());
            QVERIFY2(qpdfCheck(mappingPath), label);
            // The mapping PDF is a document of its own with the page at index 0, whereas the
            // source keeps its original index.
            QCOMPARE(pageText(mappingPath, 0), pageText(sourcePath, index));
            // The rasters are compared byte for byte; the tolerances of the page check apply
            // further down.
            QVERIFY2(pageRaster(*m_dir, mappingPath, 0) == pageRaster(*m_dir, sourcePath, index), label);
            {
                LoadedPage original(source, index), mapping(page->mapping_pdf());
                QVERIFY2(nt::verify_native_stream_page(original.page(), mapping.page(), {}, &error), error.c_str());
            }

            std::set<int> removed;
            bool every = false;
            for (int id = 0; page->part_info(id); ++id)
                if (page->supports_part(id) && (every = !every))
                    removed.insert(id);
            QCOMPARE(!removed.empty(), removable);
            if (removed.empty())
                continue;
            std::vector<std::uint8_t> written;
            QVERIFY(page->write(removed, {}, &written, &error));
            const QString writtenPath = writeTemp(*m_dir, QStringLiteral("written.pdf"), written);
            QVERIFY2(qpdfCheck(writtenPath), label);
            const std::vector<Word> wordsBefore = pageWords(mappingPath), wordsAfter = pageWords(writtenPath);
            // The word count must really drop, because keptInPlace() would also accept a page
            // where nothing was removed.
            QVERIFY2(wordsAfter.size() < wordsBefore.size(), label);
            QVERIFY2(keptInPlace(wordsBefore, wordsAfter), label);
            // A second count, made by the PDF library instead of pdftotext, so the removal does
            // not rest on one tool's idea of a word.
            QVERIFY2(drawnCharacters(written) < drawnCharacters(page->mapping_pdf()), label);
            {
                // The mapping serves as the reference here, since the ids in `removed` refer to
                // its parts.
                LoadedPage mapping(page->mapping_pdf()), candidate(written);
                QVERIFY2(nt::verify_native_stream_page(mapping.page(), candidate.page(), removed, &error),
                         QByteArray(label + ": " + error.c_str()).constData());
            }
            double width = 0, height = 0;
            {
                LoadedPage original(source, index);
                // The overlay is made in the size of the source page, which differs between the
                // documents.
                width = pa::get_page_width(original.page()), height = pa::get_page_height(original.page());
            }
            // Rewrites from the same prepared page and replaces the earlier bytes in `written`. On
            // a 595 × 842 page the text starts at x = 59.5, y = 378.9, below the frame of the
            // generated document, whose lower edge is at 500.
            QVERIFY(page->write(removed, overlayPage(u"Translated", width * 0.1, height * 0.45, 1, width, height),
                                &written, &error));
            const QString overlaid = writeTemp(*m_dir, QStringLiteral("overlaid.pdf"), written);
            QVERIFY2(qpdfCheck(overlaid), label);
            QVERIFY2(pageText(overlaid, 0).contains("Translated"), label);
            {
                LoadedPage mapping(page->mapping_pdf()), candidate(written);
                QVERIFY2(nt::verify_native_stream_page(mapping.page(), candidate.page(), removed, &error),
                         QByteArray(label + ": " + error.c_str()).constData());
            }
            // The second page was rewritten and checked like the others but is held back, so the
            // merge has an untouched page between two patched ones.
            if (index != 1)
                patches.push_back(NativeStreamPatch{index, written});
        }
        // Two patches mean that pages 0 and 2 are both there, which the checks below rely on.
        // Shorter documents and those without removable parts end here.
        if (patches.size() < 2)
            return;
        std::vector<std::uint8_t> merged;
        QVERIFY(document.merge(source, patches, &merged, &error));
        const QString mergedPath = writeTemp(*m_dir, QStringLiteral("merged.pdf"), merged);
        QVERIFY(qpdfCheck(mergedPath));
        // The page without a patch must come through the merge with the same text and the same
        // pixels as in the source.
        QCOMPARE(pageText(mergedPath, 1), pageText(sourcePath, 1));
        QVERIFY(pageRaster(*m_dir, mergedPath, 1) == pageRaster(*m_dir, sourcePath, 1));
        QVERIFY(pageText(mergedPath, 0).contains("Translated"));
        QVERIFY(pageText(mergedPath, 2).contains("Translated"));
    }

private:
    // Filled in initTestCase(); it lives as long as the test object, and the files in it go with
    // it.
    std::unique_ptr<QTemporaryDir> m_dir;
};

std::unique_ptr<QObject> makeRealPagesTest()
{
    return std::make_unique<RealPagesTest>();
}

#include "tst_RealPages.moc"
