/*
 * Dumps the text layer of the selected pages as JSON, either as one string per page or as one
 * record per character with its geometry and the object it came from. Both forms start from the
 * same text page and character count, and the pages are handled one after another. Page numbers
 * are printed from 1, while character indexes start at 0.
 */
#include "DocTool.h"
#include "PdfToolSupport.h"

#include <QJsonObject>

#include <vector>

using namespace plexa::pdfapi;

// doctool pdf text [--page N] [--chars] FILE: each page's text, or one line
// per character.
namespace {

int runPdfText(const QStringList &args)
{
    DocTool::PdfDocument doc;
    DocTool::Options options;
    int first = 0, last = -1;
    // A negative status means go on, with first and last set to the inclusive page range; other
    // values are the exit code.
    const int status = DocTool::openPages(args, {QStringLiteral("--chars")},
                                          QStringLiteral("pdf text [--page N] [--chars] FILE"), &doc, &options,
                                          &first, &last);
    if (status >= 0)
        return status;
    const bool chars = options.flags.contains(QStringLiteral("--chars"));
    for (int i = first; i <= last; ++i) {
        // Lives for one turn of the loop, so pages do not pile up in a long document.
        DocTool::PdfPage page(doc.document, i);
        TextPage *text = page.textPage();
        // A negative count is treated as an empty page.
        const int count = std::max(0, text_count_chars(text));
        if (!chars) {
            std::vector<unsigned short> buffer(std::size_t(count) + 1, 0);
            // The returned count includes the closing zero. For "abc" the buffer has 4 units,
            // written is 4 and 3 units go into the string; a result of 0 is held at 0 rather than
            // -1.
            const int written = text_get_text(text, 0, count, buffer.data());
            DocTool::printJsonLine(QJsonObject{
                {"page", i + 1},
                {"text", QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer.data()), std::max(0, written - 1))},
            });
            continue;
        }
        // Built once per page and then looked up for each character.
        const auto paths = DocTool::objectPaths(page.page);
        for (int c = 0; c < count; ++c) {
            double l = 0, r = 0, b = 0, t = 0, x = 0, y = 0;
            // The call fills left, right, bottom, top, but the output order is left, bottom,
            // right, top.
            const bool hasBox = text_get_char_box(text, c, &l, &r, &b, &t);
            const bool hasOrigin = text_get_char_origin(text, c, &x, &y);
            FsRectF loose;
            const bool hasLoose = text_get_loose_char_box(text, c, &loose);
            // A character may have no object behind it, and then "object" is null. Boxes and
            // origins that cannot be read are null too, so zeros are not mistaken for real
            // positions.
            PageObject *object = text_get_text_object(text, c);
            DocTool::printJsonLine(QJsonObject{
                {"page", i + 1},
                {"index", c},
                {"cp", qint64(text_get_unicode(text, c))},
                {"generated", text_is_generated(text, c) == 1},
                {"object", object ? QJsonValue(paths.value(object)) : QJsonValue()},
                {"box", hasBox ? QJsonValue(DocTool::points({l, b, r, t})) : QJsonValue()},
                {"origin", hasOrigin ? QJsonValue(DocTool::points({x, y})) : QJsonValue()},
                // The pen's box (advance over ascent and descent), as text tools measure words.
                {"loose", hasLoose ? QJsonValue(DocTool::points({loose.left, loose.bottom, loose.right, loose.top}))
                                   : QJsonValue()},
            });
        }
    }
    return 0;
}

const bool pdfTextRegistered = DocTool::registerCommand(
    "pdf", "text", "pdf text [--page N] [--chars] FILE  page text, or one line per character", &runPdfText);

} // namespace
