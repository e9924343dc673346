/*
 * Shows which texts embedded in a PDF page are confirmed by its rendered picture. The page is
 * rendered at the chosen resolution, and the parser's text evidence for that page is compared with
 * the bitmap. The surviving texts are printed as tab-separated lines, followed by a line of
 * counters. Arguments are checked before the PDF is opened, with status 2 for bad ones and 1 when
 * the document or page cannot be used.
 */
#include "DocTool.h"

#include "pdf/ocr/scan/EmbeddedTextEvidence.h"
#include "pdf/reader/PdfiumParser.h"

#include <cstdio>

// doctool ocr evidence FILE.pdf PAGE [--dpi D]: the page's "AutoCAD SHX Text"
// annotations that the render at D dpi (450) confirms, one line each
// (x0 y0 x1 y1 in pixels, deferred, text), then the four counters.
namespace {

int runOcrEvidence(const QStringList &args)
{
    const QString usage = QStringLiteral("usage: doctool ocr evidence FILE.pdf PAGE [--dpi D]");
    const DocTool::Options options = DocTool::parseOptions(args, {}, {QStringLiteral("--dpi")});
    if (!options.error.isEmpty() || options.positional.size() != 2) {
        DocTool::printError(options.error.isEmpty() ? usage : options.error);
        return 2;
    }
    double dpi = 450;
    // Flags arrive as "--dpi=VALUE", and the prefix is 6 characters long, so "--dpi=300" leaves
    // "300". If the flag is repeated, each value is checked and the last one is used.
    for (const QString &flag : options.flags) {
        if (flag.startsWith(QLatin1String("--dpi="))) {
            bool ok = false;
            dpi = flag.mid(6).toDouble(&ok);
            // Written as !(dpi > 0) so that NaN, which fails every comparison, is refused too.
            // Infinity fails the upper limit.
            if (!ok || !(dpi > 0) || dpi > 1200) {
                DocTool::printError(QStringLiteral("--dpi needs a number above 0 and up to 1200"));
                return 2;
            }
        }
    }
    bool pageOk = false;
    // Converts to an index from 0. Text that is not a number gives 0 and so -1, and pageOk catches
    // it as well.
    const int page = options.positional.at(1).toInt(&pageOk) - 1;
    if (!pageOk || page < 0) {
        DocTool::printError(QStringLiteral("PAGE is a page number from 1"));
        return 2;
    }
    plexa::pdf::PdfiumParser parser;
    if (!parser.open(options.positional.first().toStdString())) {
        DocTool::printError(QStringLiteral("cannot open %1 as PDF").arg(options.positional.first()));
        return 1;
    }
    // The page count is known only once the document is open, so the upper limit is tested here.
    // The message adds 1 again to show the number the user typed.
    if (page >= parser.page_count()) {
        DocTool::printError(QStringLiteral("no page %1: the document has %2").arg(page + 1).arg(parser.page_count()));
        return 1;
    }
    plexa::pdf::PageBitmap bitmap;
    // PDF units are 1/72 inch, so dpi / 72 is the scale in pixels per unit: 450 dpi gives 6.25,
    // and a page 612 units wide becomes 3825 pixels wide.
    if (!parser.render_page(page, dpi / 72.0, bitmap)) {
        DocTool::printError(QStringLiteral("cannot render page %1").arg(page + 1));
        return 1;
    }
    // Both inputs must come from the same page, since the texts are judged against this bitmap.
    const plexa::scan_pdf::EmbeddedSourceTextResult result =
        plexa::scan_pdf::reconstruct_embedded_source_text(parser.embedded_text_evidence(page), bitmap);
    // QString::number writes the classic decimal point whatever LC_NUMERIC says.
    const auto pixels = [](double v) { return QString::number(v, 'f', 1); };
    for (const plexa::scan_pdf::ReconstructedText &t : result.texts) {
        // The text comes last, so a tab inside it cannot shift the coordinate columns.
        const QString line = QStringList{pixels(t.x0), pixels(t.y0), pixels(t.x1), pixels(t.y1),
                                         t.deferred ? QStringLiteral("1") : QStringLiteral("0"),
                                         QString::fromStdString(t.text)}
                                 .join(QLatin1Char('\t'));
        std::printf("%s\n", line.toUtf8().constData());
    }
    // "accepted" is the number of lines printed above, including those marked as deferred.
    std::printf("accepted=%zu rejected=%llu deferred=%llu recovered=%llu\n", result.texts.size(),
                static_cast<unsigned long long>(result.rejected), static_cast<unsigned long long>(result.deferred),
                static_cast<unsigned long long>(result.recovered));
    return 0;
}

const bool ocrEvidenceRegistered = DocTool::registerCommand("ocr", "evidence",
    "ocr evidence FILE.pdf PAGE [--dpi D]  annotation texts the page raster confirms", &runOcrEvidence);

} // namespace
