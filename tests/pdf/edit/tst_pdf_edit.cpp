/*
 * Tests the PDF editing layer by changing page objects, generating the page content, saving to
 * memory and opening the result again. The reloaded document is then checked through the layer
 * itself, by comparing rendered pixels, and in places by independent readers: qpdf, pdffonts,
 * pdftotext, Qt's PDF module and FreeType. Four of the test classes call the layer directly and
 * start and stop its library around each test function; the last one runs the doctool program and
 * starts the library itself only to inspect the output. Small pages are built in memory, while
 * some tests need installed fonts or Debian documentation. Edits reach the saved bytes through
 * page_generate_content, so it comes before the save.
 */
#include "EditTestSupport.h"

#include "pdf/pdfapi/PdfEdit_p.h"

#include "support/PdfBuilder.h"
#include "support/TestSupport.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPdfDocument>
#include <QTest>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CID_H

#include <cmath>

using namespace EditTest;

namespace {

// Builds a one-page PDF whose only font resource is Helvetica under the name /F1, so the content
// passed in has to select /F1. With the default height of 842, page height y lies at pixel row 842
// - y of a render, which the pixel checks below rely on.
QByteArray helveticaPage(const std::string &content, double width = 595, double height = 842)
{
    PdfBuilder builder;
    auto page = builder.addPage(content, width, height);
    builder.addStandardFont(page, "/F1", "/Helvetica");
    return builder.save();
}

// "Hello" is the text that gets replaced; "World" and the blue square are there to show that the
// rest of the page stays as it was.
const char *kHelloWorld = "BT /F1 24 Tf 72 700 Td (Hello) Tj ET BT /F1 24 Tf 72 600 Td (World) Tj ET "
                          "0 0 1 rg 300 300 50 50 re f";

// Replaces `from` with `to` in `font` (a loaded font file or "Helvetica"),
// marked; returns the new object.
PageObject *replaceText(Document *document, Page *page, Font *font, const QString &from, const QString &to,
                        std::vector<QRectF> *boxes)
{
    // Returns null as soon as a step fails. The old object's matrix, size and bounds are read
    // first because the object is destroyed before the new one is made.
    PageObject *old = findText(page, from);
    if (!old)
        return nullptr;
    FsMatrix m;
    page_obj_get_matrix(old, &m);
    float size = 0;
    text_obj_get_font_size(old, &size);
    // Both the old and the new bounds go into boxes: pixels may change where the old text vanished
    // and where the new text appears, and nowhere else.
    boxes->push_back(bounds(old));
    if (!page_remove_object(page, old))
        return nullptr;
    // Once removed from the page the object belongs to the caller, who has to destroy it.
    page_obj_destroy(old);
    // The new text is made at size 1 and gets its real size from the matrix below.
    PageObject *text = font ? page_obj_create_text_obj(document, font, 1) : page_obj_new_text_obj(document, "Helvetica", 1);
    const auto units = utf16(to);
    if (!text || !text_set_text(text, units.data()))
        return nullptr;
    // Only the four scaling terms take the size; e and f keep the baseline origin. Text at size 24
    // with the matrix 1 0 0 1 72 700 becomes size 1 with 24 0 0 24 72 700, which draws at the same
    // place and scale.
    m.a *= size, m.b *= size, m.c *= size, m.d *= size;
    page_obj_set_matrix(text, &m);
    page_obj_set_fill_color(text, 200, 0, 0, 255);
    PageObjectMark *mark = page_obj_add_mark(text, "PlexaReplacement");
    page_obj_mark_set_int_param(document, text, mark, "id", 7);
    page_insert_object(page, text);
    // Measured last, when text, size and position are all set; earlier the box would be that of an
    // unscaled object.
    boxes->push_back(bounds(text));
    return text;
}

// Joins standard output and standard error, so a failed check can print the program's own
// complaint as the test message. The exit code is handed out only when asked for.
QString runText(const QString &program, const QStringList &args, int *exitCode = nullptr)
{
    const auto result = TestSupport::run(program, args);
    if (exitCode)
        *exitCode = result.exitCode;
    return QString::fromUtf8(result.out + result.err);
}

// The outline points of a glyph, unscaled.
std::vector<std::pair<long, long>> outline(FT_Face face, unsigned gid)
{
    // Unscaled and unhinted points are in font units, so a glyph of the embedded subset can be
    // compared exactly with the same glyph of the original font. The list is empty both when
    // loading fails and when the glyph has no outline, so callers must rule out the empty case
    // before they trust a match.
    std::vector<std::pair<long, long>> points;
    if (FT_Load_Glyph(face, gid, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0)
        return points;
    for (int i = 0; i < face->glyph->outline.n_points; ++i)
        points.emplace_back(face->glyph->outline.points[i].x, face->glyph->outline.points[i].y);
    return points;
}

} // namespace

// Follows one replaced text through the whole chain, from the edit to the outlines in the embedded
// font.
class PdfEditTextTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs init and cleanup around each test function and each of its data rows. Page,
    // document and font handles are locals of the test, so they close before the library is
    // destroyed.
    void init() { init_library(); }
    void cleanup() { destroy_library(); }

    void replacedTextRoundTrips_data()
    {
        // The two fonts take the two ways of embedding: CFF outlines and TrueType outlines. The
        // second column is the type name pdffonts prints for each, and it is matched against that
        // program's output.
        QTest::addColumn<QString>("fontPath");
        QTest::addColumn<QString>("fontKind");
        QTest::newRow("noto-cff") << notoPath() << "CID Type 0C";
        QTest::newRow("wqy-glyf") << wqyPath() << "CID TrueType";
    }

    // Remove + insert + generate + save + reload: every reader finds the new
    // text and not the old, the mark reads back, nothing else moves a pixel,
    // and the subset draws each written code with the intended glyph.
    void replacedTextRoundTrips()
    {
        QFETCH(QString, fontPath);
        QFETCH(QString, fontKind);
        QVERIFY2(QFile::exists(fontPath), qPrintable(fontPath + " missing: run scripts/install-deps"));
        const bool noto = fontPath == notoPath();
        // WenQuanYi has no 𠀋: it goes to glyph 0 there and is checked with Noto only.
        const QString chinese = noto ? QString::fromUtf8("中文翻译 Latin 𠀋") : QString::fromUtf8("中文翻译 Latin");
        auto source = open(helveticaPage(kHelloWorld));
        Document *doc = source->document.get();
        PagePtr page(load_page(doc, 0));
        // Rendered before the edit, as the reference for the pixel comparison at the end.
        const QImage before = render(page.get());
        FontPtr font = loadFont(doc, fontPath);
        QVERIFY(font);
        std::vector<QRectF> boxes;
        PageObject *text = replaceText(doc, page.get(), font.get(), "Hello", chinese, &boxes);
        QVERIFY(text);
        // A missing character would be drawn as glyph 0 and still leave a valid file, so the count
        // is checked before anything is saved.
        QCOMPARE(document_missing_glyph_count(doc), 0);
        QVERIFY(page_generate_content(page.get()));
        const QByteArray saved = save(doc);
        QVERIFY(!saved.isEmpty());

        auto dir = TestSupport::makeTempDir();
        const QString path = dir->filePath("out.pdf");
        QVERIFY(TestSupport::writeFile(path, saved));
        // Starts at a value that is not success, so the check cannot pass unless the program's
        // result is stored.
        int status = -1;
        const QString check = runText("qpdf", {"--check", path}, &status);
        QVERIFY2(status == 0, qPrintable(check));
        const QString fonts = runText("pdffonts", {path});
        // One line has to show the font type, the Identity-H encoding and three times "yes", which
        // are the pdffonts columns for embedded, subset and Unicode map. The line is simplified
        // first because the columns are padded with a varying number of blanks.
        bool embeddedSubset = false;
        for (const QString &line : fonts.split('\n'))
            embeddedSubset = embeddedSubset
                             || (line.contains(fontKind) && line.contains("Identity-H")
                                 && line.simplified().contains(" yes yes yes "));
        QVERIFY2(embeddedSubset, qPrintable(fonts));
        const QString extracted = runText("pdftotext", {path, "-"});
        // left(4) is the Chinese part without the Latin word. "World" has to survive and "Hello"
        // has to be gone, so text that was merely covered up would fail here.
        QVERIFY2(extracted.contains(chinese.left(4)) && extracted.contains("Latin") && extracted.contains("World")
                     && !extracted.contains("Hello"),
                 qPrintable(extracted));
        // This character lies outside the basic plane and takes two UTF-16 units, so it shows that
        // surrogate pairs survive writing and the Unicode map.
        if (noto)
            QVERIFY2(extracted.contains(QString::fromUtf8("𠀋")), qPrintable(extracted));

        QPdfDocument qt;
        QCOMPARE(qt.load(path), QPdfDocument::Error::None);
        const QString qtText = qt.getAllText(0).text();
        QVERIFY2(qtText.contains(chinese.left(4)) && !qtText.contains("Hello"), qPrintable(qtText));

        auto reloaded = open(saved);
        PagePtr again(load_page(reloaded->document.get(), 0));
        const QString layerText = pageText(again.get());
        QVERIFY2(layerText.contains(chinese.left(4)) && layerText.contains("World") && !layerText.contains("Hello"),
                 qPrintable(layerText));
        // Finds the object only if its whole text comes back as one piece, spaces included.
        PageObject *found = findText(again.get(), chinese);
        QVERIFY2(found, qPrintable(layerText));
        QCOMPARE(page_obj_count_marks(found), 1);
        int id = 0;
        // The mark set by replaceText must come back with the same parameter value, 7.
        QVERIFY(page_obj_mark_get_param_int_value(page_obj_get_mark(found, 0), "id", &id));
        QCOMPARE(id, 7);
        unsigned r = 0, g = 0, b = 0, a = 0;
        QVERIFY(page_obj_get_fill_color(found, &r, &g, &b, &a));
        QCOMPARE(r, 200u);

        const QImage after = render(again.get());
        // The boxes are in page space and are grown by the default margin of 2 pixels, which
        // leaves room for antialiased edges. A result of -1 for renders of different size fails as
        // well.
        QCOMPARE(changedOutside(before, after, again.get(), boxes), 0);

        // Every written code draws the glyph the original font has for its character.
        QPDF pdf;
        // qpdf reads from this memory without taking it over, so saved has to outlive pdf.
        pdf.processMemoryFile("saved", saved.constData(), std::size_t(saved.size()));
        QPDFObjectHandle type0;
        QPDFObjectHandle firstPage = pdf.getAllPages().at(0);
        // The page still has Helvetica for "World", so the new font is picked out by its /Type0
        // subtype.
        for (auto [name, value] : firstPage.getKey("/Resources").getKey("/Font").ditems())
            if (value.getKey("/Subtype").isNameAndEquals("/Type0"))
                type0 = value;
        QVERIFY(type0.isDictionary());
        QPDFObjectHandle cidFont = type0.getKey("/DescendantFonts").getArrayItem(0);
        QPDFObjectHandle descriptor = cidFont.getKey("/FontDescriptor");
        // PDF keeps CFF programs under /FontFile3 and TrueType programs under /FontFile2.
        QPDFObjectHandle file = descriptor.getKey(noto ? "/FontFile3" : "/FontFile2");
        QVERIFY(file.isStream());
        auto program = file.getStreamData(qpdf_dl_generalized);
        FT_Library library;
        FT_Init_FreeType(&library);
        FT_Face subset = nullptr, original = nullptr;
        QCOMPARE(FT_New_Memory_Face(library, program->getBuffer(), FT_Long(program->getSize()), 0, &subset), 0);
        // Both files are collections, so the face index matters: 2 for Noto and 0 for WenQuanYi.
        // It has to be the face that the layer embeds, or the outlines would be compared with
        // those of another face.
        QCOMPARE(FT_New_Face(library, fontPath.toLocal8Bit().constData(), noto ? 2 : 0, &original), 0);
        // The original is looked up by Unicode character, the subset by glyph index, so only the
        // original needs a character map.
        FT_Select_Charmap(original, FT_ENCODING_UNICODE);
        // Leads from a code written in the page content to the glyph index FreeType uses in the
        // subset. With Identity-H the two-byte code is the CID itself.
        std::map<unsigned, unsigned> cidToGid;
        if (noto) {
            // A CID-keyed CFF: FreeType addresses its glyphs by CID.
            for (const plexa::pdfapi::TextChar &c : found->chars)
                cidToGid[c.code] = c.code;
        } else {
            // The map holds two bytes for each CID, high byte first: the bytes 01 2C at positions
            // 10 and 11 send CID 5 to glyph 300. The loop condition keeps the second byte of each
            // pair inside the buffer.
            auto map = cidFont.getKey("/CIDToGIDMap").getStreamData(qpdf_dl_generalized);
            for (std::size_t c = 0; c * 2 + 1 < map->getSize(); ++c)
                cidToGid[unsigned(c)] = unsigned(map->getBuffer()[c * 2] << 8 | map->getBuffer()[c * 2 + 1]);
        }
        int checked = 0;
        for (const plexa::pdfapi::TextChar &c : found->chars) {
            // Each code has to stand for exactly one character, since the character is what finds
            // the expected glyph in the original font.
            const std::u32string u = found->font.info->unicode(c.code);
            QCOMPARE(int(u.size()), 1);
            // A space has no outline, and the check for a non-empty outline below would fail on
            // it.
            if (u[0] == U' ')
                continue;
            QVERIFY(cidToGid.count(c.code));
            const auto expected = outline(original, FT_Get_Char_Index(original, u[0]));
            // Without this, two glyphs that both failed to load would compare as equal.
            QVERIFY(!expected.empty());
            QVERIFY2(outline(subset, cidToGid[c.code]) == expected, qPrintable(QString::number(uint(u[0]), 16)));
            ++checked;
        }
        // Makes sure the loop did not skip a character. The count is in code points: the Noto text
        // has 12, of which 2 are spaces, so 10 glyphs are checked. In UTF-16 units it would be 13,
        // because the last character takes two.
        QCOMPARE(checked, int(chinese.toUcs4().size() - chinese.count(' ')));
        // The faces belong to the library and have to be released before it.
        FT_Done_Face(subset);
        FT_Done_Face(original);
        FT_Done_FreeType(library);
    }
};

// Covers characters a font lacks and data that is no font.
class PdfEditTextDetailTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { init_library(); }
    void cleanup() { destroy_library(); }

    // A sentence whose spaces became two hair spaces, in a font without them:
    // no empty-glyph box is drawn, the text extracts with its spaces, and the
    // words stand where a font that has hair spaces puts them.
    void hairSpacesWithoutTheGlyph()
    {
        // Three words of two characters each, with two hair spaces between neighbours.
        const QString sentence = QString::fromUtf8("中文\u200A\u200A测试\u200A\u200A文本");
        QPointF origins[2][3];
        QImage images[2];
        QRectF box;
        // The order matters below: index 0 is the font without a hair space, index 1 the one that
        // has it.
        const char *fonts[2] = {notoPath(), wqyPath()};
        for (int f = 0; f < 2; ++f) {
            // Declared before the page and the font, so that it is destroyed after them.
            DocumentPtr doc(create_new_document());
            PagePtr page(page_new(doc.get(), 0, 300, 100));
            FontPtr font = loadFont(doc.get(), fonts[f]);
            QVERIFY(font);
            PageObject *text = page_obj_create_text_obj(doc.get(), font.get(), 1);
            const auto units = utf16(sentence);
            QVERIFY(text_set_text(text, units.data()));
            // Scales the size 1 text to 20 points and puts its baseline at (10, 40) on a page 300
            // wide and 100 high.
            const FsMatrix m{20, 0, 0, 20, 10, 40};
            QVERIFY(page_obj_set_matrix(text, &m));
            page_insert_object(page.get(), text);
            QVERIFY(page_generate_content(page.get()));
            // A hair space the font lacks is replaced by spacing and must not count as a missing
            // glyph.
            QCOMPARE(document_missing_glyph_count(doc.get()), 0);
            auto reloaded = open(save(doc.get()));
            PagePtr again(load_page(reloaded->document.get(), 0));
            const QString extracted = pageText(again.get());
            // The font without the glyph yields ordinary spaces, the other one the hair spaces
            // themselves.
            QVERIFY2(extracted.contains(f == 0 ? QChar(' ') : QChar(0x200A)), qPrintable(extracted));
            TextPage *chars = text_load_page(again.get());
            int word = 0;
            for (int i = 0; i < text_count_chars(chars) && word < 3; ++i) {
                const unsigned u = text_get_unicode(chars, i);
                if (u == 0x4E2D || u == 0x6D4B || u == 0x6587) { // 中 测 文: each word's first character
                    if (u == 0x6587 && word == 0)
                        continue;
                    double x = 0, y = 0;
                    text_get_char_origin(chars, i, &x, &y);
                    origins[f][word++] = QPointF(x, y);
                }
            }
            text_close_page(chars);
            QCOMPARE(word, 3);
            images[f] = render(again.get());
            box = bounds(page_get_object(again.get(), 0));
        }
        for (int w = 0; w < 3; ++w)
            QVERIFY2(std::abs(origins[0][w].x() - origins[1][w].x()) <= 0.5,
                     qPrintable(QString("%1 vs %2").arg(origins[0][w].x()).arg(origins[1][w].x())));
        // Between the words nothing is drawn in the font that lacks the glyph.
        for (int gap = 0; gap < 2; ++gap) {
            const int x0 = int(std::ceil(origins[0][gap + 1].x() - 3)), x1 = int(origins[0][gap + 1].x() - 1);
            for (int x = x0; x < x1; ++x)
                for (int y = 100 - int(box.bottom()) - 30; y < 100 - int(box.bottom()); ++y)
                    QVERIFY2(QColor(images[0].pixel(x, y)).lightness() > 250, qPrintable(QString("%1,%2").arg(x).arg(y)));
        }
    }

    void missingGlyphsAreCounted()
    {
        DocumentPtr doc(create_new_document());
        PagePtr page(page_new(doc.get(), 0, 200, 200));
        PageObject *text = page_obj_new_text_obj(doc.get(), "Helvetica", 12);
        QVERIFY(text);
        // Of these four characters only the Chinese one counts as missing in Helvetica; the
        // no-break space is written as a space.
        const auto units = utf16(QString::fromUtf8("A\u00A0中B"));
        QVERIFY(text_set_text(text, units.data()));
        QCOMPARE(document_missing_glyph_count(doc.get()), 1);
        // The size of 12 was given when the object was made, so here the matrix only moves the
        // text and does not scale it.
        const FsMatrix m{1, 0, 0, 1, 20, 100};
        page_obj_set_matrix(text, &m);
        page_insert_object(page.get(), text);
        QVERIFY(page_generate_content(page.get()));
        auto reloaded = open(save(doc.get()));
        PagePtr again(load_page(reloaded->document.get(), 0));
        // The start and the end are checked apart, which leaves open what a reader makes of the
        // missing character between them.
        QVERIFY2(pageText(again.get()).startsWith("A "), qPrintable(pageText(again.get())));
        QVERIFY(pageText(again.get()).endsWith("B"));
    }

    void notAFontLoadsNothing_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("this is no font at all, only words and more words");
        // The length is given because the data contains zero bytes: without it the array would end
        // at the first one and hold only "ttcf".
        QByteArray collection("ttcf\x00\x01\x00\x00\x00\x00\x00\x02\x00\x00\x00\x14\x00\x00\xFF\xF0", 20);
        QTest::newRow("bad collection") << collection;
        // A real font file cut short: its beginning is genuine, but most of what it refers to lies
        // beyond the end.
        QByteArray truncated = TestSupport::readFile(wqyPath()).left(4096);
        QTest::newRow("truncated") << truncated;
        // Going by the data, this row is the first 12 bytes of a TrueType file: the header without
        // a single table record after it.
        QTest::newRow("type1 afm") << TestSupport::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf").left(12);
    }

    void notAFontLoadsNothing()
    {
        QFETCH(QByteArray, bytes);
        DocumentPtr doc(create_new_document());
        PagePtr page(page_new(doc.get(), 0, 100, 100));
        // Kept as a raw pointer, since the load is expected to give null and there is then nothing
        // to close.
        Font *font = text_load_font(doc.get(), reinterpret_cast<const uint8_t *>(bytes.constData()),
                                    uint32_t(bytes.size()), FONT_TRUETYPE, true);
        QVERIFY(!font);
        // A failed load can be passed straight on: making a text object from a null font gives
        // null as well.
        QVERIFY(!page_obj_create_text_obj(doc.get(), nullptr, 1));
        const QByteArray saved = save(doc.get());
        QVERIFY(!saved.isEmpty());
        // A refused font must leave nothing behind in the document, so neither a composite font
        // nor an embedded font file may appear in the saved bytes.
        QVERIFY(!saved.contains("/Type0") && !saved.contains("FontFile"));
    }
};

// Checks how edits are worked into existing page content: what is untouched must keep its place,
// its state and, where the syntax is damaged, its bytes.
class PdfEditSpliceTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { init_library(); }
    void cleanup() { destroy_library(); }

    // A removed show keeps its advance, and ' and " keep their line move and
    // spacing, so what follows stays where it was.
    void removedShowsKeepTheLine_data()
    {
        QTest::addColumn<QString>("removed");
        QTest::addColumn<bool>("changed"); // set to a longer text instead of removed
        QTest::newRow("Tj") << "AA" << false;
        QTest::newRow("TJ") << "B B" << false; // a word space wide adjustment reads as one
        // A table row in one TJ, each cell a piece of its own (cairo writes rows so).
        QTest::newRow("TJ cell first") << "GG" << false;
        QTest::newRow("TJ cell in the middle") << "HH" << false;
        QTest::newRow("TJ cell changed") << "II" << true;
        QTest::newRow("quote") << "CC" << false;
        QTest::newRow("double quote") << "DD" << false;
        QTest::newRow("Tj changed") << "AA" << true;
        QTest::newRow("double quote changed") << "DD" << true;
    }

    void removedShowsKeepTheLine()
    {
        QFETCH(QString, removed);
        QFETCH(bool, changed);
        // The 14 TL sets the line step for the quote operators, so the baselines run 700 for AA,
        // 686 for CC, 672 for DD and 658 for FF. The double quote also sets a word spacing of 3
        // and a character spacing of 1 that stay in force afterwards. TJ numbers are thousandths
        // of the font size, taken off the position: at 12 points -200 opens 2.4 points, -2500
        // opens 30 and -3000 opens 36.
        const std::string content = "BT /F1 12 Tf 14 TL 72 700 Td (AA) Tj [(B) -200 (B)] TJ (CC) ' 3 1 (DD) \" (EE) Tj "
                                    "(FF) ' [(GG) -2500 (HH) -3000 (II)] TJ (JJ) Tj ET";
        auto source = open(helveticaPage(content));
        PagePtr page(load_page(source->document.get(), 0));
        // Maps the text of each object to the origin of its first character. The text is the key,
        // so the strings in the content all have to differ; later characters of an object already
        // seen are skipped. Characters that belong to no text object, such as separators added by
        // the text extraction, are passed over.
        auto origins = [](Page *p) {
            std::map<QString, QPointF> out;
            TextPage *text = text_load_page(p);
            for (int i = 0; i < text_count_chars(text); ++i) {
                PageObject *object = text_get_text_object(text, i);
                if (!object)
                    continue;
                const QString name = objectText(object);
                if (out.count(name))
                    continue;
                double x = 0, y = 0;
                text_get_char_origin(text, i, &x, &y);
                out[name] = QPointF(x, y);
            }
            text_close_page(text);
            return out;
        };
        const auto before = origins(page.get());
        PageObject *object = findText(page.get(), removed);
        QVERIFY(object);
        // A changed object stays on the page with its handle, while a removed one passes to the
        // test and is destroyed here.
        if (changed) {
            const auto units = utf16("Much longer");
            QVERIFY(text_set_text(object, units.data()));
        } else {
            QVERIFY(page_remove_object(page.get(), object));
            page_obj_destroy(object);
        }
        QVERIFY(page_generate_content(page.get()));
        auto reloaded = open(save(source->document.get()));
        PagePtr again(load_page(reloaded->document.get(), 0));
        auto after = origins(again.get());
        QVERIFY(!after.count(removed));
        if (changed) {
            QVERIFY(after.count("Much longer"));
            // The new text starts where the old one did. It is then taken out of the map, because
            // it has no counterpart in before.
            QVERIFY(std::abs(after["Much longer"].x() - before.at(removed).x()) < 0.01);
            after.erase("Much longer");
        }
        // The content gives ten pieces, so nine have to remain: a piece that was split, merged or
        // lost shows up here, before the positions are compared.
        QCOMPARE(after.size(), before.size() - 1);
        for (const auto &[name, point] : after) {
            // Compares both axes: x would move if the advance of the edited piece were lost, y if
            // the line step of a quote operator were.
            QVERIFY2(std::abs(point.x() - before.at(name).x()) < 0.01 && std::abs(point.y() - before.at(name).y()) < 0.01,
                     qPrintable(name));
        }
    }

    // A removed path's clip stays in force for what follows it.
    void removedPathKeepsItsClip()
    {
        // The first rectangle is both the clip and a fill of its own. The red fill after it covers
        // the whole page but shows only inside the square from 100 to 150, so losing the clip
        // along with the first object would paint the page red.
        auto source = open(helveticaPage("q 100 100 50 50 re W f 1 0 0 rg 0 0 595 842 re f Q"));
        PagePtr page(load_page(source->document.get(), 0));
        QCOMPARE(page_count_objects(page.get()), 2);
        PageObject *clipped = page_get_object(page.get(), 0);
        QVERIFY(page_remove_object(page.get(), clipped));
        page_obj_destroy(clipped);
        QVERIFY(page_generate_content(page.get()));
        const QImage image = render(page.get());
        QCOMPARE(QColor(image.pixel(125, 842 - 125)).red(), 255);
        // White has a red value of 255 too, so the green value is what tells the red fill from
        // bare paper.
        QCOMPARE(QColor(image.pixel(125, 842 - 125)).green(), 0);
        QCOMPARE(QColor(image.pixel(300, 300)).green(), 255); // outside the clip: white
        auto reloaded = open(save(source->document.get()));
        PagePtr again(load_page(reloaded->document.get(), 0));
        QCOMPARE(page_count_objects(again.get()), 1);
        // The clip has to be in the saved file as well, not only in the page that was edited.
        QVERIFY(page_obj_get_clip_path(page_get_object(again.get(), 0)));
    }

    // Content that pops more than it pushes, and leaves state behind, cannot
    // reach the new objects.
    void newObjectsStandApartFromTheContent()
    {
        // Two pops without a push come first, then a red fill colour, a line width of 5 and an
        // open push with a scale of 2. If that state leaked, the rectangle added below would be
        // drawn from (200, 200) at 40 by 60.
        auto source = open(helveticaPage("Q Q 1 0 0 rg 5 w q 2 0 0 2 0 0 cm BT /F1 10 Tf 10 10 Td (In) Tj ET"));
        Document *doc = source->document.get();
        PagePtr page(load_page(doc, 0));
        PageObject *rect = page_obj_create_new_rect(100, 100, 20, 30);
        QVERIFY(page_obj_set_fill_color(rect, 0, 255, 0, 255));
        QVERIFY(path_set_draw_mode(rect, FILLMODE_WINDING, false));
        page_insert_object(page.get(), rect);
        QVERIFY(page_generate_content(page.get()));
        const QByteArray saved = save(doc);
        auto dir = TestSupport::makeTempDir();
        QVERIFY(TestSupport::writeFile(dir->filePath("q.pdf"), saved));
        int status = -1;
        const QString check = runText("qpdf", {"--check", dir->filePath("q.pdf")}, &status);
        QVERIFY2(status == 0, qPrintable(check));
        auto reloaded = open(saved);
        PagePtr again(load_page(reloaded->document.get(), 0));
        QCOMPARE(page_count_objects(again.get()), 2);
        // The new object follows the text that was already there, so it has index 1.
        PageObject *path = page_get_object(again.get(), 1);
        QCOMPARE(bounds(path), QRectF(QPointF(100, 100), QPointF(120, 130)));
        unsigned r, g, b, a;
        QVERIFY(page_obj_get_fill_color(path, &r, &g, &b, &a));
        QCOMPARE(QList<unsigned>({r, g, b, a}), QList<unsigned>({0, 255, 0, 255}));
        // Takes the middle of the rectangle: x 110 lies between 100 and 120, y 115 between 100 and
        // 130.
        QCOMPARE(QColor(render(again.get()).pixel(110, 842 - 115)), QColor(0, 255, 0));
    }

    // A page drawn by several streams: offsets run through them as joined.
    void contentInSeveralStreams()
    {
        QPDF pdf;
        pdf.emptyPDF();
        QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Page /MediaBox [0 0 300 300] /Resources << /Font << /F1 << /Type /Font /Subtype /Type1"
            " /BaseFont /Helvetica /Encoding /WinAnsiEncoding >> >> >> >>"));
        QPDFObjectHandle contents = QPDFObjectHandle::newArray();
        // Only the second stream ends in a newline. The first ends in ET and the next begins with
        // BT, so joining them without a separator would make one unknown word of the two
        // operators.
        contents.appendItem(pdf.newStream("BT /F1 12 Tf 10 200 Td (First) Tj ET"));
        contents.appendItem(pdf.newStream("BT /F1 12 Tf 10 100 Td (Second) Tj ET\n"));
        contents.appendItem(pdf.newStream("BT /F1 12 Tf 10 50 Td (Third) Tj ET"));
        page.replaceKey("/Contents", contents);
        pdf.addPage(page, false);
        QPDFWriter writer(pdf);
        writer.setOutputMemory();
        writer.write();
        auto buffer = writer.getBufferSharedPointer();
        // Copies the bytes out of qpdf's buffer, so the opened document does not depend on the
        // writer.
        auto source = open(QByteArray(reinterpret_cast<const char *>(buffer->getBuffer()), qsizetype(buffer->getSize())));
        PagePtr p(load_page(source->document.get(), 0));
        // The middle stream is the one edited, so a wrong offset would damage the text before or
        // after it.
        PageObject *second = findText(p.get(), "Second");
        QVERIFY(second);
        QVERIFY(page_remove_object(p.get(), second));
        page_obj_destroy(second);
        QVERIFY(page_generate_content(p.get()));
        auto reloaded = open(save(source->document.get()));
        PagePtr again(load_page(reloaded->document.get(), 0));
        // Simplified, because the two remaining texts stand on lines of their own and are
        // extracted with a line break between them.
        QCOMPARE(pageText(again.get()).simplified(), QString("First Third"));
    }

    // Damaged syntax is kept byte for byte; content that cannot be decoded is
    // never rewritten, so nothing of it is lost.
    void damagedContent_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("flate");
        QTest::addColumn<bool>("generates");
        // A valid line, then a number far too large to represent, then more content. The page can
        // still be generated, and these bytes have to be found whole in the result.
        QTest::newRow("bad syntax") << QByteArray("0 0 m 10 10 l S 99999999999999999999999 0 m 1 1 l S") << false << true;
        QTest::newRow("undecodable") << QByteArray("this is not deflated at all") << true << false;
    }

    void damagedContent()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, flate);
        QFETCH(bool, generates);
        QPDF pdf;
        pdf.emptyPDF();
        pdf.setSuppressWarnings(true);
        QPDFObjectHandle page = pdf.makeIndirectObject(
            QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 100 100] /Resources << >> >>"));
        QPDFObjectHandle stream = pdf.newStream(data.toStdString());
        // Declares a compression the data does not have, which makes the stream impossible to
        // decode.
        if (flate)
            stream.getDict().replaceKey("/Filter", QPDFObjectHandle::newName("/FlateDecode"));
        page.replaceKey("/Contents", stream);
        pdf.addPage(page, false);
        QPDFWriter writer(pdf);
        writer.setOutputMemory();
        // Keeps the writer from decoding the streams, so the declared filter and the data that
        // does not fit it reach the layer as they are.
        writer.setDecodeLevel(qpdf_dl_none);
        writer.write();
        auto buffer = writer.getBufferSharedPointer();
        auto source = open(QByteArray(reinterpret_cast<const char *>(buffer->getBuffer()), qsizetype(buffer->getSize())));
        QVERIFY(source->document);
        PagePtr p(load_page(source->document.get(), 0));
        // An added object is needed so that generation has something to write; whether it succeeds
        // then depends on the old content alone.
        page_insert_object(p.get(), page_obj_create_new_rect(1, 1, 2, 2));
        QCOMPARE(page_generate_content(p.get()), generates);
        // The save is expected to work even when generation was refused, and the file then still
        // holds the old content.
        const QByteArray saved = save(source->document.get());
        QPDF reread;
        reread.setSuppressWarnings(true);
        reread.processMemoryFile("saved", saved.constData(), std::size_t(saved.size()));
        QPDFObjectHandle firstPage = reread.getAllPages().at(0);
        QPDFObjectHandle contents = firstPage.getKey("/Contents");
        QVERIFY(contents.isStream());
        if (generates) {
            auto bytes = contents.getStreamData(qpdf_dl_generalized);
            // Looks for the old data inside the new stream instead of asking for equality, since
            // the added rectangle is written to the stream as well.
            QVERIFY(QByteArray(reinterpret_cast<const char *>(bytes->getBuffer()), qsizetype(bytes->getSize()))
                        .contains(data));
        } else {
            // Not rewritten: the stream is the one it was, still undecodable.
            auto raw = contents.getRawStreamData();
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(raw->getBuffer()), qsizetype(raw->getSize())), data);
        }
    }

    void formContentIsNotEdited()
    {
        PdfBuilder builder;
        // The page itself only draws a form; the text is inside the form's own content.
        auto page = builder.addPage("/Fm1 Do", 200, 200);
        auto form = builder.addForm(page, "/Fm1", "BT /F1 10 Tf 10 10 Td (Inside) Tj ET", "[0 0 100 100]");
        builder.addStandardFont(form, "/F1", "/Helvetica");
        auto source = open(builder.save());
        PagePtr p(load_page(source->document.get(), 0));
        PageObject *formObject = page_get_object(p.get(), 0);
        PageObject *child = form_obj_get_object(formObject, 0);
        QVERIFY(child);
        // Removal is refused because the text belongs to the form and is not an object of the
        // page.
        QVERIFY(!page_remove_object(p.get(), child));
        const auto units = utf16("Changed");
        // Setting the text still succeeds on the handle. It is the generation that reports
        // failure, so a caller has to look at that result to learn that the change was not
        // written.
        QVERIFY(text_set_text(child, units.data()));
        QVERIFY(!page_generate_content(p.get()));
    }

    // Handles read before a generation stay valid through the next ones.
    void handlesSurviveGenerations()
    {
        auto source = open(helveticaPage("BT /F1 12 Tf 72 700 Td (One) Tj ET BT /F1 12 Tf 72 680 Td (Two) Tj ET "
                                         "BT /F1 12 Tf 72 660 Td (Three) Tj ET"));
        Document *doc = source->document.get();
        PagePtr page(load_page(doc, 0));
        // These handles are read once and used through all the generations below, without looking
        // the objects up again.
        PageObject *one = findText(page.get(), "One");
        PageObject *two = findText(page.get(), "Two");
        PageObject *three = findText(page.get(), "Three");
        QVERIFY(page_remove_object(page.get(), one));
        page_obj_destroy(one);
        PageObject *added = page_obj_new_text_obj(doc, "Helvetica", 12);
        auto units = utf16("Added");
        text_set_text(added, units.data());
        const FsMatrix m{1, 0, 0, 1, 300, 700};
        page_obj_set_matrix(added, &m);
        page_insert_object(page.get(), added);
        QVERIFY(page_generate_content(page.get()));
        // Three objects again: one of the original three went and one was added.
        QCOMPARE(page_count_objects(page.get()), 3);
        QCOMPARE(objectText(two), QString("Two"));
        QVERIFY(pageText(page.get()).contains("Added"));
        QVERIFY(!render(page.get()).isNull());
        // Second round: the changed object is drawn anew, the removed one goes.
        units = utf16("Deux");
        QVERIFY(text_set_text(two, units.data()));
        // Not destroyed after the removal, unlike the first object, because it is put back on the
        // page further down.
        QVERIFY(page_remove_object(page.get(), three));
        QVERIFY(page_generate_content(page.get()));
        units = utf16("Added again");
        // Changes an object that an earlier generation has already written, so its first version
        // has to be replaced and not merely followed by a second one.
        QVERIFY(text_set_text(added, units.data()));
        QVERIFY(page_generate_content(page.get()));
        auto reloaded = open(save(doc));
        PagePtr again(load_page(reloaded->document.get(), 0));
        const QString text = pageText(again.get());
        // Checks the result of all rounds together: both changed texts are there, and the three
        // original ones are gone.
        QVERIFY2(text.contains("Deux") && text.contains("Added again") && !text.contains("One")
                     && !text.contains("Two") && !text.contains("Three"),
                 qPrintable(text));
        QVERIFY(findText(again.get(), "Deux"));
        // Removed, it is the caller's again: back on the page, it is drawn anew.
        page_insert_object(page.get(), three);
        QVERIFY(page_generate_content(page.get()));
        auto third = open(save(doc));
        PagePtr last(load_page(third->document.get(), 0));
        QVERIFY(pageText(last.get()).contains("Three"));
    }

    void everyObjectRemovedLeavesOnlyTheNew()
    {
        auto source = open(helveticaPage("BT /F1 12 Tf 72 700 Td (Gone) Tj ET 0 0 10 10 re f"));
        Document *doc = source->document.get();
        PagePtr page(load_page(doc, 0));
        while (page_count_objects(page.get()) > 0) {
            // Index 0 is right each time, because the objects behind a removed one move up.
            PageObject *object = page_get_object(page.get(), 0);
            QVERIFY(page_remove_object(page.get(), object));
            page_obj_destroy(object);
        }
        PageObject *rect = page_obj_create_new_rect(1, 1, 5, 5);
        path_set_draw_mode(rect, FILLMODE_ALTERNATE, true);
        page_insert_object(page.get(), rect);
        QVERIFY(page_generate_content(page.get()));
        auto reloaded = open(save(doc));
        PagePtr again(load_page(reloaded->document.get(), 0));
        // Counts one object after the reload, so neither the old text nor the old rectangle was
        // written again.
        QCOMPARE(page_count_objects(again.get()), 1);
        QCOMPARE(page_obj_get_type(page_get_object(again.get(), 0)), PAGEOBJ_PATH);
    }

    // The probe: the first text object of a Debian PDF set to " ", generated,
    // saved, reopened: no pixel changes outside that object.
    void spaceProbeOnDebianPdf_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("libtasn1") << "/usr/share/doc/libtasn1-doc/libtasn1.pdf";
        QTest::newRow("bzip2") << "/usr/share/doc/bzip2/manual.pdf.gz";
    }

    void spaceProbeOnDebianPdf()
    {
        QFETCH(QString, path);
        const QByteArray bytes = debianPdf(path);
        QVERIFY2(!bytes.isEmpty(), qPrintable(path + " missing: run scripts/install-deps"));
        auto source = open(bytes);
        PagePtr page(load_page(source->document.get(), 0));
        const QImage before = render(page.get());
        PageObject *first = nullptr;
        // Stops at the first text object of the page itself; text inside forms is not looked at.
        for (int i = 0; i < page_count_objects(page.get()) && !first; ++i)
            if (page_obj_get_type(page_get_object(page.get(), i)) == PAGEOBJ_TEXT)
                first = page_get_object(page.get(), i);
        QVERIFY(first);
        // Read before the text is changed, because the bounds of a single space would not cover
        // the old glyphs.
        const QRectF box = bounds(first);
        const QString was = objectText(first);
        const auto units = utf16(" ");
        QVERIFY(text_set_text(first, units.data()));
        QVERIFY(page_generate_content(page.get()));
        auto reloaded = open(save(source->document.get()));
        PagePtr again(load_page(reloaded->document.get(), 0));
        // Only the area of the old text, grown by the default margin, may differ. Everything else
        // on a page made by another program has to render exactly as before.
        QCOMPARE(changedOutside(before, render(again.get()), again.get(), {box}), 0);
        QVERIFY(pageText(again.get()) != pageText(page.get()) || was.trimmed().isEmpty());
    }
};

// Works on whole documents: pages, imports, images, ownership and writers that fail.
class PdfEditDocumentTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { init_library(); }
    void cleanup() { destroy_library(); }

    void newPageBoxesAndRotationRoundTrip()
    {
        DocumentPtr doc(create_new_document());
        QCOMPARE(get_page_count(doc.get()), 0);
        PagePtr second(page_new(doc.get(), 0, 200, 200));
        // Also inserted at index 0, which pushes the page made before it to index 1.
        PagePtr page(page_new(doc.get(), 0, 300, 400));
        QVERIFY(page && second);
        QCOMPARE(get_page_count(doc.get()), 2);
        page_set_media_box(page.get(), 0, 0, 300, 400);
        page_set_crop_box(page.get(), 10, 20, 290, 380);
        page_set_rotation(page.get(), 1);
        // The crop box is 280 wide and 360 high, and one quarter turn swaps the two, so the width
        // is 360. Had the media box been used, it would be 400.
        QCOMPARE(get_page_width(page.get()), 360.0);
        PageObject *rect = page_obj_create_new_rect(50, 50, 100, 100);
        path_set_draw_mode(rect, FILLMODE_WINDING, false);
        page_insert_object(page.get(), rect);
        QVERIFY(page_generate_content(page.get()));
        auto reloaded = open(save(doc.get()));
        QCOMPARE(get_page_count(reloaded->document.get()), 2);
        PagePtr again(load_page(reloaded->document.get(), 0));
        float l, b, r, t;
        QVERIFY(page_get_media_box(again.get(), &l, &b, &r, &t));
        QCOMPARE(QRectF(QPointF(l, b), QPointF(r, t)), QRectF(0, 0, 300, 400));
        QVERIFY(page_get_crop_box(again.get(), &l, &b, &r, &t));
        QCOMPARE(QRectF(QPointF(l, b), QPointF(r, t)), QRectF(QPointF(10, 20), QPointF(290, 380)));
        QCOMPARE(page_get_rotation(again.get()), 1);
        QCOMPARE(get_page_width(again.get()), 360.0);
        QCOMPARE(get_page_height(again.get()), 280.0);
        QCOMPARE(page_count_objects(again.get()), 1);
        // The page made first has to come out second, recognised by its width of 200.
        PagePtr last(load_page(reloaded->document.get(), 1));
        QCOMPARE(get_page_width(last.get()), 200.0);
    }

    void importedPagesKeepSizeRotationAndText()
    {
        PdfBuilder builder;
        auto a = builder.addPage("BT /F1 12 Tf 20 20 Td (Alpha) Tj ET", 300, 500);
        builder.addStandardFont(a, "/F1", "/Helvetica");
        // A page of 300 by 500 turned by 90 degrees reports a width of 500, which is checked after
        // the import.
        builder.setPageKey(a, "/Rotate", "90");
        auto b = builder.addPage("BT /F1 12 Tf 20 20 Td (Beta) Tj ET", 200, 250);
        builder.addStandardFont(b, "/F1", "/Helvetica");
        auto source = open(builder.save());
        DocumentPtr doc(create_new_document());
        PagePtr existing(page_new(doc.get(), 0, 100, 100));
        // The pages are taken in the order listed, so Beta lands at index 0 and Alpha at index 1,
        // in front of the existing page.
        const int order[] = {1, 0};
        QVERIFY(import_pages_by_index(doc.get(), source->document.get(), order, 2, 0));
        const int bad[] = {5};
        // The source has two pages, so index 5 does not exist. The call is refused and must add no
        // page: the count stays at 1 + 2 = 3.
        QVERIFY(!import_pages_by_index(doc.get(), source->document.get(), bad, 1, 0));
        QCOMPARE(get_page_count(doc.get()), 3);
        // A page of the document itself, appended.
        const int beta[] = {0};
        // Source and target are the same document here, and index 0 is Beta by now. The position
        // 99 lies beyond the end, so the copy goes last.
        QVERIFY(import_pages_by_index(doc.get(), doc.get(), beta, 1, 99));
        QCOMPARE(get_page_count(doc.get()), 4);
        // The source may close before the save: the copy keeps what it needs.
        source.reset();
        auto reloaded = open(save(doc.get()));
        QCOMPARE(get_page_count(reloaded->document.get()), 4);
        // The final order is Beta, Alpha, the empty page and Beta again.
        PagePtr p3(load_page(reloaded->document.get(), 3));
        QCOMPARE(pageText(p3.get()), QString("Beta"));
        PagePtr p0(load_page(reloaded->document.get(), 0)), p1(load_page(reloaded->document.get(), 1)),
            p2(load_page(reloaded->document.get(), 2));
        QCOMPARE(pageText(p0.get()), QString("Beta"));
        QCOMPARE(get_page_width(p0.get()), 200.0);
        QCOMPARE(pageText(p1.get()), QString("Alpha"));
        QCOMPARE(page_get_rotation(p1.get()), 1);
        QCOMPARE(get_page_width(p1.get()), 500.0);
        QCOMPARE(get_page_width(p2.get()), 100.0);
    }

    // An image copies the caller's pixels when set; rectangles draw in their colour.
    void imagesAndRectangles()
    {
        DocumentPtr doc(create_new_document());
        PagePtr page(page_new(doc.get(), 0, 100, 100));
        PageObject *image = page_obj_new_image_obj(doc.get());
        {
            // The pixels live only in this block. They are gone by the time the page is generated
            // and rendered, so an image that merely pointed at them could not pass.
            std::vector<uint8_t> pixels(2 * 2 * 4);
            for (std::size_t i = 0; i < pixels.size(); i += 4)
                pixels[i] = 0, pixels[i + 1] = 0, pixels[i + 2] = 255, pixels[i + 3] = 255; // BGRA red
            // The bitmap uses the given memory directly; the row length is 8 bytes, for 2 pixels
            // of 4 bytes each.
            Bitmap *bitmap = bitmap_create_ex(2, 2, BITMAP_BGRA, pixels.data(), 8);
            QVERIFY(image_obj_set_bitmap(nullptr, 0, image, bitmap));
            bitmap_destroy(bitmap);
        }
        // An image fills the unit square, so this matrix stretches it to 40 by 40 points with its
        // lower left corner at (10, 10).
        QVERIFY(image_obj_set_matrix(image, 40, 0, 0, 40, 10, 10));
        page_insert_object(page.get(), image);
        PageObject *rect = page_obj_create_new_rect(60, 60, 30, 30);
        page_obj_set_fill_color(rect, 0, 0, 255, 255);
        path_set_draw_mode(rect, FILLMODE_WINDING, false);
        page_insert_object(page.get(), rect);
        PageObject *faint = page_obj_create_new_rect(60, 10, 30, 30);
        page_obj_set_fill_color(faint, 0, 0, 0, 128);
        path_set_draw_mode(faint, FILLMODE_WINDING, false);
        page_insert_object(page.get(), faint);
        QVERIFY(page_generate_content(page.get()));
        const QImage image0 = render(page.get());
        // Rows count from the top of a page 100 points high: row 70 is page height 30, inside the
        // image. In the same way row 25 is height 75 and row 75 is height 25.
        QCOMPARE(QColor(image0.pixel(30, 70)), QColor(255, 0, 0));
        QCOMPARE(QColor(image0.pixel(75, 25)), QColor(0, 0, 255));
        // Black at alpha 128 over white leaves 255 - 128 = 127; the margin of 2 allows for
        // rounding.
        QVERIFY(std::abs(QColor(image0.pixel(75, 75)).red() - 127) <= 2);
        auto reloaded = open(save(doc.get()));
        PagePtr again(load_page(reloaded->document.get(), 0));
        unsigned w = 0, h = 0;
        QVERIFY(image_obj_get_image_pixel_size(page_get_object(again.get(), 0), &w, &h));
        // The image keeps its own 2 pixels, however large it is drawn on the page.
        QCOMPARE(w, 2u);
        QCOMPARE(bounds(page_get_object(again.get(), 0)), QRectF(QPointF(10, 10), QPointF(50, 50)));
    }

    void ownershipMovesBetweenCallerAndPage()
    {
        DocumentPtr doc(create_new_document());
        PagePtr page(page_new(doc.get(), 0, 100, 100));
        FontPtr font = loadFont(doc.get(), wqyPath());
        // Destroyed without ever being on a page, which has to work just as it does for a removed
        // object.
        PageObject *never = page_obj_create_text_obj(doc.get(), font.get(), 1);
        page_obj_destroy(never);
        PageObject *text = page_obj_create_text_obj(doc.get(), font.get(), 1);
        const auto units = utf16(QString::fromUtf8("字"));
        QVERIFY(text_set_text(text, units.data()));
        page_insert_object(page.get(), text);
        page_obj_destroy(text); // the page owns it: left alone
        QCOMPARE(page_count_objects(page.get()), 1);
        QVERIFY(page_remove_object(page.get(), text));
        // The second removal fails, since the object is no longer on the page. It belongs to the
        // test until it is inserted again.
        QVERIFY(!page_remove_object(page.get(), text));
        page_insert_object(page.get(), text);
        // An object made for another document is refused.
        DocumentPtr other(create_new_document());
        PagePtr otherPage(page_new(other.get(), 0, 100, 100));
        PageObject *foreign = page_obj_create_text_obj(doc.get(), font.get(), 1);
        page_insert_object(otherPage.get(), foreign);
        QCOMPARE(page_count_objects(otherPage.get()), 0);
        // The refused insert did not take ownership, so the object still has to be destroyed here.
        page_obj_destroy(foreign);
        // A font is tied to the document it was loaded for and cannot make text in another one.
        QVERIFY(!page_obj_create_text_obj(other.get(), font.get(), 1));
        float ascent = 0, descent = 0;
        QVERIFY(font_get_ascent(font.get(), 10, &ascent) && font_get_descent(font.get(), 10, &descent));
        // At size 10 the values are in points, and the descent is negative because it lies below
        // the baseline.
        QVERIFY(ascent > 7 && ascent < 11 && descent < -1 && descent > -3);
        font.reset(); // closed before the save: the document keeps what the text needs
        QVERIFY(page_generate_content(page.get()));
        auto reloaded = open(save(doc.get()));
        PagePtr again(load_page(reloaded->document.get(), 0));
        QCOMPARE(pageText(again.get()), QString::fromUtf8("字"));
    }

    void failingWriterFailsTheSave()
    {
        DocumentPtr doc(create_new_document());
        PagePtr page(page_new(doc.get(), 0, 100, 100));
        // The callback gets only the FileWrite pointer, so the counter sits in a derived struct
        // and is reached by casting back.
        struct Counting : FileWrite
        {
            int calls = 0;
        } writer;
        writer.write_block = [](FileWrite *self, const void *, unsigned long) {
            // Accepts the first block and refuses from the second on, so the save fails part of
            // the way through and not at the very start.
            return ++static_cast<Counting *>(self)->calls < 2 ? 1 : 0;
        };
        QVERIFY(!save_as_copy(doc.get(), &writer, 10));
        // Shows that the refusing call was really reached; a save that wrote just one block would
        // not test it.
        QVERIFY(writer.calls >= 2);
        FileWrite none;
        // A writer that was given no callback has to fail the save too.
        QVERIFY(!save_as_copy(doc.get(), &none, 10));
    }
};

// Runs doctool as a separate process and judges it by its exit code, its output and the files it
// leaves.
class PdfEditToolTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void replaceOnDebianPdfs_data()
    {
        // The page column counts from 1, as the command line does.
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("find");
        QTest::newRow("libtasn1") << "/usr/share/doc/libtasn1-doc/libtasn1.pdf" << 1 << "Libtasn1";
        QTest::newRow("gnucobol") << "/usr/share/doc/gnucobol3/gnucobol.pdf.gz" << 1 << "Edition 3.1.2";
    }

    // IN is never written; OUT holds the replacement with its mark and
    // passes qpdf's check.
    void replaceOnDebianPdfs()
    {
        QFETCH(QString, path);
        QFETCH(int, page);
        QFETCH(QString, find);
        const QByteArray bytes = debianPdf(path);
        QVERIFY2(!bytes.isEmpty(), qPrintable(path + " missing: run scripts/install-deps"));
        auto dir = TestSupport::makeTempDir();
        const QString in = dir->filePath("in.pdf"), out = dir->filePath("out.pdf");
        QVERIFY(TestSupport::writeFile(in, bytes));
        const QString doctool = TestSupport::binDir() + "/doctool";
        const QString chinese = QString::fromUtf8("替换文字");
        // The mark is given as name and number; the number 12 is read back below as the mark's id.
        const auto result = TestSupport::run(doctool, {"pdf", "replace", "--page", QString::number(page), "--find", find,
                                                       "--replace", chinese, "--mark", "PlexaReplace:12", in, out});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        const QJsonObject report = QJsonDocument::fromJson(result.out).object();
        QCOMPARE(report.value("page").toInt(), page);
        // At least one, because the text may occur more than once on the page.
        QVERIFY(report.value("replaced").toInt() >= 1);
        QCOMPARE(report.value("bytesIn").toInteger(), qint64(bytes.size()));
        QCOMPARE(report.value("bytesOut").toInteger(), QFileInfo(out).size());
        QVERIFY(report.contains("ms"));
        // Compares the input byte for byte with what was written before the run.
        QCOMPARE(TestSupport::readFile(in), bytes);
        int status = -1;
        const QString check = runText("qpdf", {"--check", out}, &status);
        QVERIFY2(status == 0, qPrintable(check));
        // Extracts only the page that was named, so a replacement on some other page would not
        // count.
        const QString text = runText("pdftotext", {"-f", QString::number(page), "-l", QString::number(page), out, "-"});
        QVERIFY2(text.contains(chinese), qPrintable(text));
        init_library();
        auto opened = open(TestSupport::readFile(out));
        // The layer counts pages from 0, the tool from 1.
        PagePtr p(load_page(opened->document.get(), page - 1));
        PageObject *replaced = findText(p.get(), chinese);
        QVERIFY(replaced);
        int id = 0;
        QVERIFY(page_obj_mark_get_param_int_value(page_obj_get_mark(replaced, 0), "id", &id));
        QCOMPARE(id, 12);
        // This class has no cleanup, so the handles are closed by hand: the page before its
        // document, and both before the library is destroyed.
        p.reset();
        opened.reset();
        destroy_library();
    }

    void replaceFailsWithoutOutput_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        // Status 1 stands for arguments that are well formed but cannot be carried out, such as an
        // absent text, a page that does not exist or an unusable font. Status 2 stands for a
        // malformed or incomplete command line.
        QTest::newRow("no match") << QStringList{"--page", "1", "--find", "Absent", "--replace", "x"} << 1;
        QTest::newRow("no page") << QStringList{"--page", "9", "--find", "Hello", "--replace", "x"} << 1;
        // "IN" is replaced by the path of the input PDF when the test runs, so the tool is given
        // an existing file that is no font.
        QTest::newRow("bad font") << QStringList{"--page", "1", "--find", "Hello", "--replace", "x", "--font", "IN"} << 1;
        QTest::newRow("bad mark") << QStringList{"--page", "1", "--find", "Hello", "--replace", "x", "--mark", "M:x"} << 2;
        QTest::newRow("no find") << QStringList{"--page", "1", "--replace", "x"} << 2;
    }

    void replaceFailsWithoutOutput()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        auto dir = TestSupport::makeTempDir();
        const QString in = dir->filePath("in.pdf"), out = dir->filePath("out.pdf");
        QVERIFY(TestSupport::writeFile(in, helveticaPage(kHelloWorld)));
        // The directory is known only now, so the data rows cannot contain the path.
        for (QString &arg : args)
            arg.replace("IN", in);
        const auto result = TestSupport::run(TestSupport::binDir() + "/doctool", QStringList{"pdf", "replace"} + args
                                                                                    + QStringList{in, out});
        QCOMPARE(result.exitCode, status);
        QVERIFY(!result.err.isEmpty());
        QVERIFY(!QFile::exists(out));
        // Nothing but the input may remain, so a half-written file left under another name fails
        // the test as well.
        QVERIFY(QDir(dir->path()).entryList(QDir::Files) == QStringList{"in.pdf"});
    }
};

// Builds one object of each test class and lets the shared runner execute them in this order; what
// the runner returns is the exit code of the program.
int main(int argc, char **argv)
{
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(std::make_unique<PdfEditTextTests>());
    tests.push_back(std::make_unique<PdfEditTextDetailTests>());
    tests.push_back(std::make_unique<PdfEditSpliceTests>());
    tests.push_back(std::make_unique<PdfEditDocumentTests>());
    tests.push_back(std::make_unique<PdfEditToolTests>());
    return TestSupport::runTestObjects(tests, argc, argv);
}

#include "tst_pdf_edit.moc"
