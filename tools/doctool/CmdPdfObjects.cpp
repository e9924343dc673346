/*
 * Prints the objects of the requested pages as JSON lines. openPages handles the arguments and
 * opens the document, walkObjects visits a page's objects with their paths, and describe turns
 * each one into a line that is printed at once. Every line has the same common fields, followed by
 * extra ones for text, path and image objects. The text page is fetched once per page and shared
 * by all of its objects.
 */
#include "DocTool.h"
#include "PdfToolSupport.h"

#include <QJsonObject>

#include <vector>

using namespace plexa::pdfapi;

// doctool pdf objects [--page N] FILE: one line per page object, form
// children right after their form.
namespace {

QString markName(PageObjectMark *mark)
{
    unsigned long length = 0;
    // The first call passes no buffer and just asks for the length, which is in bytes. Fewer than
    // 2 bytes cannot hold a single UTF-16 unit, so the name is taken as empty.
    if (!page_obj_mark_get_name(mark, nullptr, 0, &length) || length < 2)
        return {};
    // A length of 10 bytes gives 10 / 2 + 1 = 6 units. The extra unit stays zero and ends the
    // string for fromUtf16, which is given no size.
    std::vector<unsigned short> buffer(length / 2 + 1, 0);
    page_obj_mark_get_name(mark, buffer.data(), length, &length);
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer.data()));
}

// The text page is used for text objects alone. Types other than text, path and image get just the
// common fields.
QJsonObject describe(PageObject *object, const QString &path, int pageNumber, TextPage *text)
{
    const int type = page_obj_get_type(object);
    QJsonObject line{{"page", pageNumber}, {"path", path}, {"type", DocTool::objectTypeName(type)}};
    FsMatrix m;
    // The key is present even when the matrix cannot be read; its value is then null. The bounds
    // below work the same way.
    line.insert("matrix", page_obj_get_matrix(object, &m) ? QJsonValue(DocTool::points({m.a, m.b, m.c, m.d, m.e, m.f}))
                                                          : QJsonValue());
    float l, b, r, t;
    line.insert("bounds", page_obj_get_bounds(object, &l, &b, &r, &t) ? QJsonValue(DocTool::points({l, b, r, t}))
                                                                      : QJsonValue());
    QJsonArray marks;
    // A mark without a readable name adds an empty string, so the array has one entry per mark.
    for (int i = 0; i < page_obj_count_marks(object); ++i)
        marks.append(markName(page_obj_get_mark(object, static_cast<unsigned long>(i))));
    line.insert("marks", marks);
    // These zeros are what gets printed if the fill colour cannot be read.
    unsigned red = 0, green = 0, blue = 0, alpha = 0;
    if (type == PAGEOBJ_TEXT) {
        line.insert("text", DocTool::textObjectText(object, text));
        QString fontName;
        Font *font = text_obj_get_font(object);
        // Asks for the size first and then fills a buffer of that size. Converting from constData
        // stops at the first zero byte, so a terminator does not end up in the name. A size of 0
        // leaves the font name empty.
        if (const std::size_t n = font_get_base_font_name(font, nullptr, 0)) {
            QByteArray name(qsizetype(n), '\0');
            font_get_base_font_name(font, name.data(), n);
            fontName = QString::fromLatin1(name.constData());
        }
        line.insert("font", fontName);
        float size = 0;
        text_obj_get_font_size(object, &size);
        line.insert("fontSize", DocTool::point(size));
        line.insert("renderMode", text_obj_get_text_render_mode(object));
        page_obj_get_fill_color(object, &red, &green, &blue, &alpha);
        line.insert("fill", QJsonArray{int(red), int(green), int(blue), int(alpha)});
    } else if (type == PAGEOBJ_PATH) {
        line.insert("segments", path_count_segments(object));
        int fillMode = 0;
        bool stroke = false;
        path_get_draw_mode(object, &fillMode, &stroke);
        line.insert("fillMode", fillMode);
        line.insert("stroke", stroke);
        float width = 0;
        page_obj_get_stroke_width(object, &width);
        line.insert("strokeWidth", DocTool::point(width));
        const int dashCount = page_obj_get_dash_count(object);
        // Clamped because a negative count converted to size_t would ask for an enormous vector; a
        // count of -1 gives an empty one.
        std::vector<float> dash(std::size_t(std::max(0, dashCount)));
        QJsonArray dashes;
        // An undashed line and a failed read both print an empty array.
        if (dashCount > 0 && page_obj_get_dash_array(object, dash.data(), dash.size()))
            for (float d : dash)
                dashes.append(DocTool::point(d));
        line.insert("dash", dashes);
    } else if (type == PAGEOBJ_IMAGE) {
        unsigned w = 0, h = 0;
        image_obj_get_image_pixel_size(object, &w, &h);
        line.insert("pixelWidth", int(w));
        line.insert("pixelHeight", int(h));
    }
    return line;
}

int runPdfObjects(const QStringList &args)
{
    DocTool::PdfDocument doc;
    DocTool::Options options;
    int first = 0, last = -1;
    const int status = DocTool::openPages(args, {}, QStringLiteral("pdf objects [--page N] FILE"), &doc, &options,
                                          &first, &last);
    // A status of 0 or more is already the exit code to return; a negative one means the document
    // is open and the range is set.
    if (status >= 0)
        return status;
    // The range counts from 0 and includes last, while the printed page number starts at 1. The
    // page object lives for one iteration, so pages are not held open together.
    for (int i = first; i <= last; ++i) {
        DocTool::PdfPage page(doc.document, i);
        TextPage *text = page.textPage();
        DocTool::walkObjects(page.page, [&](PageObject *object, const QString &path) {
            DocTool::printJsonLine(describe(object, path, i + 1, text));
        });
    }
    return 0;
}

const bool pdfObjectsRegistered = DocTool::registerCommand(
    "pdf", "objects", "pdf objects [--page N] FILE        one line per page object", &runPdfObjects);

} // namespace
