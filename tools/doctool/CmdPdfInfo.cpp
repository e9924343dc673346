/*
 * Opens one document, reads the geometry and the counts of each page, and prints everything as a
 * single JSON object. The pages are collected in an array first and printed at the end, so a page
 * that cannot be read gives an error and exit code 1 with nothing on standard output.
 */
#include "DocTool.h"
#include "PdfToolSupport.h"

#include <QJsonObject>

using namespace plexa::pdfapi;

// doctool pdf info FILE: the document's pages, sizes, boxes and counts.
namespace {

// A box the page does not have becomes JSON null, which keeps it apart from a box whose
// coordinates are all 0.
QJsonValue box(bool present, float l, float b, float r, float t)
{
    return present ? QJsonValue(DocTool::points({l, b, r, t})) : QJsonValue();
}

int runPdfInfo(const QStringList &args)
{
    const DocTool::Options options = DocTool::parseOptions(args, {});
    if (!options.error.isEmpty() || options.positional.size() != 1) {
        DocTool::printError(options.error.isEmpty() ? QStringLiteral("usage: doctool pdf info FILE") : options.error);
        return 2;
    }
    DocTool::PdfDocument doc;
    QString error;
    if (!doc.open(options.positional.first(), &error)) {
        DocTool::printError(error);
        return 1;
    }
    QJsonArray pages;
    const int count = get_page_count(doc.document);
    for (int i = 0; i < count; ++i) {
        DocTool::PdfPage page(doc.document, i);
        if (!page.page) {
            DocTool::printError(QStringLiteral("page %1 cannot be read").arg(i + 1));
            return 1;
        }
        float l = 0, b = 0, r = 0, t = 0;
        const bool media = page_get_media_box(page.page, &l, &b, &r, &t);
        // Converted before the crop box is read, because both calls write to the same four floats.
        // In the other order "mediaBox" would show the crop box.
        const QJsonValue mediaBox = box(media, l, b, r, t);
        const bool crop = page_get_crop_box(page.page, &l, &b, &r, &t);
        int objects = 0;
        // The visitor ignores its arguments and counts calls, so the number is that of the objects
        // the walk visits.
        DocTool::walkObjects(page.page, [&objects](PageObject *, const QString &) { ++objects; });
        // The rotation is kept as quarter turns, so 1 is printed as 90 and 3 as 270.
        pages.append(QJsonObject{
            {"page", i + 1},
            {"width", DocTool::point(get_page_width_f(page.page))},
            {"height", DocTool::point(get_page_height_f(page.page))},
            {"rotation", page_get_rotation(page.page) * 90},
            {"mediaBox", mediaBox},
            {"cropBox", box(crop, l, b, r, t)},
            {"objects", objects},
            {"chars", text_count_chars(page.textPage())},
            {"annotations", page_get_annot_count(page.page)},
        });
    }
    DocTool::printJsonLine(QJsonObject{
        {"pages", count},
        {"signatures", get_signature_count(doc.document)},
        {"pageInfo", pages},
    });
    return 0;
}

const bool pdfInfoRegistered = DocTool::registerCommand("pdf", "info",
    "pdf info FILE                      pages, sizes (pt), rotation (degrees), boxes, counts", &runPdfInfo);

} // namespace
