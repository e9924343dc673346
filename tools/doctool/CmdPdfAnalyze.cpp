/*
 * Runs the document analysis once and prints the result as JSON lines: first the totals, then one
 * line per page, then, on request, the scan-only verdict. runPdfAnalyze drives the order and
 * pageLine turns the entries of one page into an object. The page vectors of the analysis are
 * parallel, so one index k picks the same page in each of them. The command is registered by the
 * initialiser of a namespace constant, before main looks at the arguments.
 */
#include "DocTool.h"

#include "pdf/translation/PdfDocumentAnalysis.h"

#include <QJsonObject>

using namespace plexa::translation;

// doctool pdf analyze [--qualify] FILE: what each page is made of, the class
// of each page and of the document; with --qualify whether a scan-only
// document is a clean engineering raster.
namespace {

const QString kPdfAnalyzeUsage = QStringLiteral("usage: doctool pdf analyze [--qualify] FILE");

// k counts from zero and must be below the sizes of both page_signals and page_kinds, which are
// indexed here without a test; the loop limit in runPdfAnalyze ensures that.
QJsonObject pageLine(const PdfDocumentAnalysis &analysis, std::size_t k)
{
    const plexa::scan_pdf::PageSignals &s = analysis.page_signals[k];
    const plexa::pdf::OutlineTextEvidence &o = s.outline_text;
    const auto kind = static_cast<plexa::scan_pdf::PageKind>(analysis.page_kinds[k]);
    // page_sizes may be shorter than the other vectors. With 2 sizes and k = 2 the page is still
    // printed, with width and height 0, instead of reading past the end.
    const std::pair<double, double> size = k < analysis.page_sizes.size() ? analysis.page_sizes[k]
                                                                          : std::pair<double, double>{0, 0};
    // Pages are printed from 1, so k = 0 becomes page 1. The cast to qint64 is needed there
    // because QJsonValue has no constructor for std::size_t and the call would be ambiguous.
    return QJsonObject{
        {"page", qint64(k + 1)},
        {"kind", QString::fromLatin1(plexa::scan_pdf::page_kind_name(kind))},
        {"width", DocTool::point(size.first)},
        {"height", DocTool::point(size.second)},
        {"visibleCharacters", qint64(s.visible_characters)},
        {"visibleTextObjects", qint64(s.text_objects)},
        {"nativeTextZones", qint64(s.text_grid_cells)},
        {"pathObjects", qint64(s.path_objects)},
        {"pathOperations", qint64(s.path_operations)},
        {"images", qint64(s.images)},
        {"rasterCoverage", s.image_area_share},
        {"maxImageCoverage", s.largest_image_share},
        {"largestImageDpi", s.largest_image_dpi},
        {"candidatePaths", qint64(o.candidate_paths)},
        {"glyphCandidates", qint64(o.glyph_candidates)},
        {"complexCandidates", qint64(o.complex_candidates)},
        {"groupedPaths", qint64(o.grouped_paths)},
        {"groupedCandidates", qint64(o.grouped_candidates)},
        {"groups", qint64(o.groups)},
        {"runPaths", qint64(o.run_paths)},
        {"groupedPathShare", o.grouped_path_share},
        {"confidence", o.confidence},
        {"embeddedTextEvidence",
         qint64(k < analysis.embedded_text_evidence.size() ? analysis.embedded_text_evidence[k] : 0)},
    };
}

int runPdfAnalyze(const QStringList &args)
{
    const DocTool::Options options = DocTool::parseOptions(args, {QStringLiteral("--qualify")});
    // A page number is refused because the command covers the whole document. The parser's own
    // message goes before the usage text, and 2 keeps wrong usage apart from the 1 of a failed
    // analysis.
    if (!options.error.isEmpty() || options.positional.size() != 1 || options.page != 0) {
        DocTool::printError(options.error.isEmpty() ? kPdfAnalyzeUsage : options.error);
        return 2;
    }
    const std::filesystem::path input = options.positional.first().toStdString();
    const PdfDocumentAnalysis analysis = analyze_pdf_document(input);
    // Printed before analysis.ok is tested, so a reader of standard output gets "ok" and "error"
    // for a failed document too.
    DocTool::printJsonLine(QJsonObject{
        {"ok", analysis.ok},
        {"error", QString::fromStdString(analysis.error)},
        {"pageCount", analysis.page_count},
        {"scannedPages", analysis.scanned_pages},
        {"mixedPages", analysis.mixed_pages},
        {"bornDigitalPages", analysis.born_digital_pages},
        {"unknownPages", analysis.unknown_pages},
        {"documentKind", int(analysis.document_kind)},
        {"documentKindName", QString::fromLatin1(pdf_document_kind_name(analysis.document_kind))},
    });
    // pageLine reads both vectors at k, so the shorter one sets the limit: 5 kinds and 3 signals
    // give 3 page lines.
    const std::size_t pages = std::min(analysis.page_kinds.size(), analysis.page_signals.size());
    for (std::size_t k = 0; k < pages; ++k)
        DocTool::printJsonLine(pageLine(analysis, k));
    // Tested after the page loop, so the pages that were classified are still printed. A failed
    // analysis never reaches the qualification below.
    if (!analysis.ok) {
        DocTool::printError(QString::fromStdString(analysis.error));
        return 1;
    }
    if (options.flags.contains(QStringLiteral("--qualify"))) {
        // Builds on the analysis already made. A document that does not qualify still ends with
        // exit code 0; the verdict is in "qualified".
        const ScanOnlyQualification q = qualify_scan_only_document(input, analysis);
        QJsonArray dpi;
        for (const double value : q.page_dpi)
            dpi.append(value);
        DocTool::printJsonLine(QJsonObject{
            {"qualified", q.qualified},
            {"qualifyingPages", q.qualifying_pages},
            {"blankPages", q.blank_pages},
            {"minScore", q.min_score},
            {"pageDpi", dpi},
            {"summary", QString::fromStdString(q.summary)},
        });
    }
    return 0;
}

const bool pdfAnalyzeRegistered = DocTool::registerCommand("pdf", "analyze",
    "pdf analyze [--qualify] FILE        page signals and classes; scan-only qualification", &runPdfAnalyze);

} // namespace
