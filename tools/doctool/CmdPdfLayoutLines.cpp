/*
 * Rebuilds reading lines from pieces of text and prints one JSON object per line. The pieces come
 * from one of two sources: pageAtoms takes them from the text objects of a PDF page, atomFromJson
 * from JSON Lines on standard input. Both fill the same vector of TextAtom, so the reconstruction
 * and the output after it do not depend on the source. All pieces are read before the first line
 * is printed.
 */
#include "DocTool.h"
#include "CmdPdfLayoutJson.h"
#include "PdfToolSupport.h"

#include "pdf/reader/TextLineReconstructor.h"

#include <cmath>

using namespace plexa::pdfapi;
using namespace plexa::translation::layout;

// doctool pdf layout-lines [--pdf FILE --page N]: text pieces in (JSON Lines
// on standard input, or the text objects of a page), reading lines out.
namespace {

const QString kPdfLayoutLinesUsage = QStringLiteral("pdf layout-lines [--pdf FILE --page N]");

// Fails only through the shared fields, that is, on bad corners. A missing "style" reads as 0 and
// a missing "isolated" as false.
bool atomFromJson(const QJsonObject &o, TextAtom *atom, QString *error)
{
    if (!DocTool::readPieceFields(o, atom, error))
        return false;
    atom->style = std::uint8_t(o.value("style").toInteger());
    atom->isolated = o.value("isolated").toBool();
    return true;
}

// The turned box of a text object: its own box carried through its matrix.
LayoutCorners turnedBox(const FsQuadPointsF &q)
{
    // Keeps the order of the four points as the quad gives them, so the corners turn with the text
    // instead of being sorted into an upright box.
    return {LayoutPoint{q.x1, q.y1}, LayoutPoint{q.x2, q.y2}, LayoutPoint{q.x3, q.y3}, LayoutPoint{q.x4, q.y4}};
}

// One atom per visible text object of the page, in content order (objects
// inside forms are not read).
std::vector<TextAtom> pageAtoms(Page *page, TextPage *text)
{
    std::vector<TextAtom> atoms;
    const int count = page_count_objects(page);
    for (int i = 0; i < count; ++i) {
        PageObject *object = page_get_object(page, i);
        if (page_obj_get_type(object) != PAGEOBJ_TEXT)
            continue;
        const int mode = text_obj_get_text_render_mode(object);
        if (mode == 3 || mode == 7) // invisible, clip only
            continue;
        FsQuadPointsF quad;
        FsMatrix m;
        float fontSize = 0;
        // Corners, angle and size all come from these two values, so an object lacking either is
        // left out.
        if (!page_obj_get_rotated_bounds(object, &quad) || !page_obj_get_matrix(object, &m))
            continue;
        text_obj_get_font_size(object, &fontSize);
        unsigned red = 0, green = 0, blue = 0, alpha = 255;
        page_obj_get_fill_color(object, &red, &green, &blue, &alpha);
        TextAtom atom;
        // Counts the atoms kept, not the page objects. For a page of path, text, text the indices
        // are 0 and 1 while object_index is 1 and 2, which leads back to the object on the page.
        atom.index = atoms.size();
        atom.text = DocTool::textObjectText(object, text).toStdString();
        // The direction of the matrix's x axis in degrees: a = 1, b = 0 gives 0, and a = 0, b = 1
        // gives 90.
        atom.angle = std::atan2(double(m.b), double(m.a)) * 180 / 3.14159265358979323846;
        atom.corners = turnedBox(quad);
        // The font size alone leaves out the scaling done by the matrix, so it is multiplied by
        // the length of the y axis (c, d). A font size of 2 with c = 3, d = 4 gives 10. Using the
        // length rather than d keeps the size right for turned text, where d can be 0.
        atom.size = double(fontSize) * std::hypot(double(m.c), double(m.d));
        // Packed with red in the top byte and alpha in the lowest: opaque red is 0xFF0000FF. The
        // masks keep each channel inside its own byte.
        atom.color = (red & 0xFF) << 24 | (green & 0xFF) << 16 | (blue & 0xFF) << 8 | (alpha & 0xFF);
        atom.object_index = i;
        atoms.push_back(std::move(atom));
    }
    return atoms;
}

int runLayoutLines(const QStringList &args)
{
    const DocTool::Options options = DocTool::parseOptions(args, {}, {QStringLiteral("--pdf")});
    QString pdfPath;
    // The loop runs to the end, so the last --pdf given wins. 6 is the length of "--pdf=".
    for (const QString &flag : options.flags)
        if (flag.startsWith(QLatin1String("--pdf=")))
            pdfPath = flag.mid(6);
    // The last test demands --pdf and --page together or neither: a path without a page gives
    // false != true and is refused, a path with page 3 gives false != false and passes.
    if (!options.error.isEmpty() || !options.positional.isEmpty() || pdfPath.isEmpty() != (options.page == 0)) {
        DocTool::printError(options.error.isEmpty() ? QStringLiteral("usage: doctool ") + kPdfLayoutLinesUsage
                                                    : options.error);
        return 2;
    }
    std::vector<TextAtom> atoms;
    if (!pdfPath.isEmpty()) {
        DocTool::PdfDocument doc;
        QString error;
        int first = 0, last = 0;
        // One page was asked for, so first alone is used below. The document is opened first
        // because selectPages needs it.
        if (!doc.open(pdfPath, &error) || !DocTool::selectPages(doc.document, options.page, &first, &last, &error)) {
            DocTool::printError(error);
            return 1;
        }
        DocTool::PdfPage page(doc.document, first);
        // pageAtoms stores text and numbers but no page pointers, so the page and the document can
        // close at the end of this block, before the lines are built.
        atoms = pageAtoms(page.page, page.textPage());
    } else {
        QList<QJsonObject> objects;
        QString error;
        if (!DocTool::parseJsonLines(DocTool::readStandardInput(), &objects, &error)) {
            DocTool::printError(error);
            return 1;
        }
        for (qsizetype i = 0; i < objects.size(); ++i) {
            TextAtom atom;
            if (!atomFromJson(objects.at(i), &atom, &error)) {
                // Counts the objects, not the input lines, so blank lines do not move this number,
                // unlike the one in a parse error.
                DocTool::printError(QStringLiteral("piece %1: %2").arg(i + 1).arg(error));
                return 1;
            }
            atoms.push_back(std::move(atom));
        }
    }
    // The PDF translator's options are the defaults.
    for (const TextLine &line : TextLineReconstructor().reconstruct(atoms)) {
        QJsonArray indices;
        for (std::uint64_t i : line.atom_indices)
            indices.append(qint64(i));
        // "box" lists both minimums before both maximums, while "frame" pairs them by axis: min u,
        // max u, min v, max v.
        DocTool::printJsonLine(QJsonObject{
            {"atoms", indices},
            {"text", QString::fromStdString(line.text)},
            {"angle", DocTool::point(line.angle)},
            {"confidence", DocTool::point(line.confidence)},
            {"box", DocTool::points({line.min_x, line.min_y, line.max_x, line.max_y})},
            {"frame", DocTool::points({line.min_u, line.max_u, line.min_v, line.max_v})},
            {"size", DocTool::point(line.size)},
        });
    }
    return 0;
}

const bool pdfLayoutLinesRegistered = DocTool::registerCommand("pdf", "layout-lines",
    "pdf layout-lines [--pdf FILE --page N]  reading lines of text pieces (JSON Lines on stdin)",
    &runLayoutLines);

} // namespace
