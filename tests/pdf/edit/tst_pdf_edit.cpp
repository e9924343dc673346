#include "EditTestSupport.h"

#include "pdf/pdfapi/PdfEdit_p.h"

#include "support/PdfBuilder.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QPdfDocument>
#include <QTest>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CID_H

#include <cmath>

using namespace EditTest;

namespace {

QByteArray helveticaPage(const std::string &content, double width = 595, double height = 842)
{
    PdfBuilder builder;
    auto page = builder.addPage(content, width, height);
    builder.addStandardFont(page, "/F1", "/Helvetica");
    return builder.save();
}

const char *kHelloWorld = "BT /F1 24 Tf 72 700 Td (Hello) Tj ET BT /F1 24 Tf 72 600 Td (World) Tj ET "
                          "0 0 1 rg 300 300 50 50 re f";

// Replaces `from` with `to` in `font` (a loaded font file or "Helvetica"),
// marked; returns the new object.
PageObject *replaceText(Document *document, Page *page, Font *font, const QString &from, const QString &to,
                        std::vector<QRectF> *boxes)
{
    PageObject *old = findText(page, from);
    if (!old)
        return nullptr;
    FsMatrix m;
    page_obj_get_matrix(old, &m);
    float size = 0;
    text_obj_get_font_size(old, &size);
    boxes->push_back(bounds(old));
    if (!page_remove_object(page, old))
        return nullptr;
    page_obj_destroy(old);
    PageObject *text = font ? page_obj_create_text_obj(document, font, 1) : page_obj_new_text_obj(document, "Helvetica", 1);
    const auto units = utf16(to);
    if (!text || !text_set_text(text, units.data()))
        return nullptr;
    m.a *= size, m.b *= size, m.c *= size, m.d *= size;
    page_obj_set_matrix(text, &m);
    page_obj_set_fill_color(text, 200, 0, 0, 255);
    PageObjectMark *mark = page_obj_add_mark(text, "PlexaReplacement");
    page_obj_mark_set_int_param(document, text, mark, "id", 7);
    page_insert_object(page, text);
    boxes->push_back(bounds(text));
    return text;
}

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
    std::vector<std::pair<long, long>> points;
    if (FT_Load_Glyph(face, gid, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0)
        return points;
    for (int i = 0; i < face->glyph->outline.n_points; ++i)
        points.emplace_back(face->glyph->outline.points[i].x, face->glyph->outline.points[i].y);
    return points;
}

} // namespace

class PdfEditTextTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { init_library(); }
    void cleanup() { destroy_library(); }

    void replacedTextRoundTrips_data()
    {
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
        const QImage before = render(page.get());
        FontPtr font = loadFont(doc, fontPath);
        QVERIFY(font);
        std::vector<QRectF> boxes;
        PageObject *text = replaceText(doc, page.get(), font.get(), "Hello", chinese, &boxes);
        QVERIFY(text);
        QCOMPARE(document_missing_glyph_count(doc), 0);
        QVERIFY(page_generate_content(page.get()));
        const QByteArray saved = save(doc);
        QVERIFY(!saved.isEmpty());

        auto dir = TestSupport::makeTempDir();
        const QString path = dir->filePath("out.pdf");
        QVERIFY(TestSupport::writeFile(path, saved));
        int status = -1;
        const QString check = runText("qpdf", {"--check", path}, &status);
        QVERIFY2(status == 0, qPrintable(check));
        const QString fonts = runText("pdffonts", {path});
        bool embeddedSubset = false;
        for (const QString &line : fonts.split('\n'))
            embeddedSubset = embeddedSubset
                             || (line.contains(fontKind) && line.contains("Identity-H")
                                 && line.simplified().contains(" yes yes yes "));
        QVERIFY2(embeddedSubset, qPrintable(fonts));
        const QString extracted = runText("pdftotext", {path, "-"});
        QVERIFY2(extracted.contains(chinese.left(4)) && extracted.contains("Latin") && extracted.contains("World")
                     && !extracted.contains("Hello"),
                 qPrintable(extracted));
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
        PageObject *found = findText(again.get(), chinese);
        QVERIFY2(found, qPrintable(layerText));
        QCOMPARE(page_obj_count_marks(found), 1);
        int id = 0;
        QVERIFY(page_obj_mark_get_param_int_value(page_obj_get_mark(found, 0), "id", &id));
        QCOMPARE(id, 7);
        unsigned r = 0, g = 0, b = 0, a = 0;
        QVERIFY(page_obj_get_fill_color(found, &r, &g, &b, &a));
        QCOMPARE(r, 200u);

        const QImage after = render(again.get());
        QCOMPARE(changedOutside(before, after, again.get(), boxes), 0);

        // Every written code draws the glyph the original font has for its character.
        QPDF pdf;
        pdf.processMemoryFile("saved", saved.constData(), std::size_t(saved.size()));
        QPDFObjectHandle type0;
        QPDFObjectHandle firstPage = pdf.getAllPages().at(0);
        for (auto [name, value] : firstPage.getKey("/Resources").getKey("/Font").ditems())
            if (value.getKey("/Subtype").isNameAndEquals("/Type0"))
                type0 = value;
        QVERIFY(type0.isDictionary());
        QPDFObjectHandle cidFont = type0.getKey("/DescendantFonts").getArrayItem(0);
        QPDFObjectHandle descriptor = cidFont.getKey("/FontDescriptor");
        QPDFObjectHandle file = descriptor.getKey(noto ? "/FontFile3" : "/FontFile2");
        QVERIFY(file.isStream());
        auto program = file.getStreamData(qpdf_dl_generalized);
        FT_Library library;
        FT_Init_FreeType(&library);
        FT_Face subset = nullptr, original = nullptr;
        QCOMPARE(FT_New_Memory_Face(library, program->getBuffer(), FT_Long(program->getSize()), 0, &subset), 0);
        QCOMPARE(FT_New_Face(library, fontPath.toLocal8Bit().constData(), noto ? 2 : 0, &original), 0);
        FT_Select_Charmap(original, FT_ENCODING_UNICODE);
        std::map<unsigned, unsigned> cidToGid;
        if (noto) {
            // A CID-keyed CFF: FreeType addresses its glyphs by CID.
            for (const plexa::pdfapi::TextChar &c : found->chars)
                cidToGid[c.code] = c.code;
        } else {
            auto map = cidFont.getKey("/CIDToGIDMap").getStreamData(qpdf_dl_generalized);
            for (std::size_t c = 0; c * 2 + 1 < map->getSize(); ++c)
                cidToGid[unsigned(c)] = unsigned(map->getBuffer()[c * 2] << 8 | map->getBuffer()[c * 2 + 1]);
        }
        int checked = 0;
        for (const plexa::pdfapi::TextChar &c : found->chars) {
            const std::u32string u = found->font.info->unicode(c.code);
            QCOMPARE(int(u.size()), 1);
            if (u[0] == U' ')
                continue;
            QVERIFY(cidToGid.count(c.code));
            const auto expected = outline(original, FT_Get_Char_Index(original, u[0]));
            QVERIFY(!expected.empty());
            QVERIFY2(outline(subset, cidToGid[c.code]) == expected, qPrintable(QString::number(uint(u[0]), 16)));
            ++checked;
        }
        QCOMPARE(checked, int(chinese.toUcs4().size() - chinese.count(' ')));
        FT_Done_Face(subset);
        FT_Done_Face(original);
        FT_Done_FreeType(library);
    }
};

int main(int argc, char **argv)
{
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(std::make_unique<PdfEditTextTests>());
    return TestSupport::runTestObjects(tests, argc, argv);
}

#include "tst_pdf_edit.moc"
