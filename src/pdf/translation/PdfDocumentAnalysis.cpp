/*
 * Walks every page of a PDF through a consumer that gathers counts, image shares and text spread,
 * classifies each page from those signals and folds the page classes into one document kind. A
 * second pass takes that finished analysis, renders the pages of a document made of scans only and
 * rates each picture as engineering drawing, blank or neither. It relies on the sizes and signals
 * stored by the first pass, so the analysis has to succeed before it. Each pass opens its own
 * parser and reports failure through its result.
 */
#include "pdf/translation/PdfDocumentAnalysis.h"

#include "pdf/ocr/scan/EngineeringRaster.h"
#include "pdf/reader/OutlineTextEvidence.h"
#include "pdf/reader/PdfiumParser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace plexa::translation {

namespace {

using plexa::scan_pdf::PageKind;
using plexa::scan_pdf::PageSignals;

// Unlike the rewriter's consumer, a run counts as a text object only when it
// holds a visible character, and text origins are spread over a 4 × 4 grid.
class SignalConsumer : public plexa::pdf::IConsumer
{
public:
    // Resets the page box, grid and outline collector, but not signals or the two image areas. A
    // consumer therefore serves one page, and analyze_pdf_document creates a new one for each.
    void begin_page(double width, double height) override
    {
        page_width = std::max(width, 0.0);
        page_height = std::max(height, 0.0);
        page_area = std::max(width * height, 0.0);
        zones.fill(false);
        outline.begin_page({page_width, page_height});
    }

    void add_path(const plexa::pdf::PathOp *ops, std::size_t count, const plexa::pdf::PathStyle &style) override
    {
        ++signals.path_objects;
        signals.path_operations += count;
        outline.add_path(ops, count, style);
    }

    void add_text(const plexa::pdf::TextRun &run, const plexa::pdf::TextStyle &style) override
    {
        // Invisible text, such as the OCR layer often laid under a scan, adds nothing, so it
        // cannot make a scanned page look like native text.
        if (!style.visible)
            return;
        const auto visible = std::uint64_t(
            std::count_if(run.text.begin(), run.text.end(), [](wchar_t c) { return std::uint32_t(c) > 0x20; }));
        if (visible == 0)
            return;
        signals.visible_characters += visible;
        ++signals.text_objects;
        if (page_width > 0 && page_height > 0) {
            // The run's origin picks the cell. On a 600 × 800 page, origin (450, 100) gives 450 /
            // 600 * 4 = 3 and 100 / 800 * 4 = 0.5, so column 3, row 0, cell 3.
            const int column = zone_index(run.matrix[4] / page_width * 4);
            const int row = zone_index(run.matrix[5] / page_height * 4);
            zones[std::size_t(row * 4 + column)] = true;
        }
    }

    void add_image(const plexa::pdf::ImageInfo &image) override
    {
        ++signals.images;
        const double area = std::fabs(image.width * image.height);
        image_area += area;
        // On equal areas the later image wins, and its resolution replaces the earlier one even
        // when it is unknown and stored as 0.
        if (area >= largest_area) {
            largest_area = area;
            const bool known = image.width > 0 && image.height > 0 && image.pixel_width > 0 && image.pixel_height > 0;
            // 72 points make an inch, and the weaker axis decides: 2550 pixels over 612 points is
            // 300 dpi, 1650 over 792 is 150, so the image counts as 150.
            signals.largest_image_dpi = known ? std::min(image.pixel_width * 72.0 / image.width,
                                                         image.pixel_height * 72.0 / image.height)
                                              : 0.0;
        }
    }

    void end_page() override
    {
        signals.text_grid_cells = std::uint64_t(std::count(zones.begin(), zones.end(), true));
        if (page_area > 0) {
            // Areas are summed without regard to overlap, so two full-page images would give 2.0
            // without the clamp. A page without area skips the division and keeps the initial
            // shares.
            signals.image_area_share = std::clamp(image_area / page_area, 0.0, 1.0);
            signals.largest_image_share = std::clamp(largest_area / page_area, 0.0, 1.0);
        }
        signals.outline_text = outline.finish();
    }

    PageSignals signals;

private:
    static int zone_index(double scaled)
    {
        // NaN and huge values land in the edge cells rather than outside the grid.
        if (!(scaled >= 0))
            return 0;
        // The bound is tested before the cast because converting a double beyond the range of int
        // is undefined.
        if (scaled >= 3)
            return 3;
        return int(scaled);
    }

    double page_width = 0;
    double page_height = 0;
    double page_area = 0;
    double image_area = 0;
    double largest_area = 0;
    std::array<bool, 16> zones{};
    plexa::pdf::OutlineTextEvidenceCollector outline;
};

std::uint64_t text_line_annotations(const std::vector<plexa::pdf::EmbeddedTextEvidence> &evidence)
{
    std::uint64_t count = 0;
    for (const plexa::pdf::EmbeddedTextEvidence &e : evidence) {
        const auto letters = std::count_if(e.text.begin(), e.text.end(), [](wchar_t c) {
            const auto u = std::uint32_t(c);
            return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u >= 128;
        });
        const double width = e.x_max - e.x_min;
        const double height = e.y_max - e.y_min;
        // Digits and punctuation are not letters here, while any code from 128 up is. "Pump" in a
        // 40 × 10 box counts; "A-12" has one letter and does not, nor does a word in a box taller
        // than wide.
        if (letters > 3 && width >= 1.1 * height)
            ++count;
    }
    return count;
}

std::string fixed2(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

std::string fixed0(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
    return buffer;
}

} // namespace

const char *pdf_document_kind_name(PdfDocumentKind kind)
{
    switch (kind) {
    case PdfDocumentKind::pure_vector:
        return "pure-vector";
    case PdfDocumentKind::mixed_vector_scan:
        return "mixed-vector-scan";
    case PdfDocumentKind::scanned_only:
        return "scanned-only";
    default:
        return "uncertain";
    }
}

// ok is set only after the last page. An early return leaves it false, with an error text and the
// entries of the pages read so far.
PdfDocumentAnalysis analyze_pdf_document(const std::filesystem::path &input)
{
    PdfDocumentAnalysis result;
    plexa::pdf::PdfiumParser parser;
    // Signals need sizes only: a 30000-pixel scan would otherwise be decoded
    // whole, and glyph outlines were most of the walk (bench_pdf_analysis).
    parser.set_sizes_only(true);
    if (!parser.open(input)) {
        result.error = parser.needs_password() ? "input PDF is encrypted and needs a password to open"
                                               : "failed to open input PDF";
        return result;
    }
    const int pages = parser.page_count();
    if (pages <= 0) {
        result.error = "input PDF has no pages";
        return result;
    }
    result.page_count = pages;
    for (int page = 0; page < pages; ++page) {
        SignalConsumer consumer;
        if (!parser.parse_page(page, consumer)) {
            result.error = "failed to analyze page " + std::to_string(page + 1);
            return result;
        }
        const PageKind kind = plexa::scan_pdf::classify_page(consumer.signals);
        // The per-page vectors grow in step, so in a successful result index n describes the
        // zero-based page n in each of them.
        result.page_kinds.push_back(std::uint8_t(kind));
        result.page_signals.push_back(consumer.signals);
        result.embedded_text_evidence.push_back(text_line_annotations(parser.embedded_text_evidence(page)));
        switch (kind) {
        case PageKind::scanned:
            ++result.scanned_pages;
            break;
        case PageKind::mixed:
            ++result.mixed_pages;
            break;
        case PageKind::born_digital:
            ++result.born_digital_pages;
            break;
        default:
            ++result.unknown_pages;
            break;
        }
        double width = 0;
        double height = 0;
        if (!parser.page_size(page, width, height)) {
            result.error = "failed to read page geometry";
            return result;
        }
        result.page_sizes.emplace_back(width, height);
    }
    // The order matters: one unknown page makes the whole document uncertain, whatever the rest
    // are. With none unknown, ten scans give scanned_only, nine scans and one born-digital page
    // give mixed_vector_scan.
    if (result.unknown_pages > 0)
        result.document_kind = PdfDocumentKind::uncertain;
    else if (result.scanned_pages == pages)
        result.document_kind = PdfDocumentKind::scanned_only;
    else if (result.scanned_pages == 0 && result.mixed_pages == 0)
        result.document_kind = PdfDocumentKind::pure_vector;
    else
        result.document_kind = PdfDocumentKind::mixed_vector_scan;
    result.ok = true;
    return result;
}

ScanOnlyQualification qualify_scan_only_document(const std::filesystem::path &input,
                                                 const PdfDocumentAnalysis &analysis)
{
    ScanOnlyQualification result;
    // A negative count would wrap to a huge size in the cast, hence the lower bound of 0.
    const auto pages = std::size_t(std::max(analysis.page_count, 0));
    // The size checks also protect the indexing in the loop below, which reads both vectors for
    // every page.
    if (analysis.document_kind != PdfDocumentKind::scanned_only || analysis.page_count <= 0
        || analysis.page_sizes.size() != pages || analysis.page_signals.size() != pages) {
        result.summary = "document is not structurally scan-only";
        return result;
    }
    plexa::pdf::PdfiumParser parser;
    if (!parser.open(input)) {
        result.summary = "failed to reopen scan-only PDF";
        return result;
    }
    std::string summary;
    int min_score = 0;
    bool any_score = false;
    for (std::size_t page = 0; page < pages; ++page) {
        const double side = std::max(analysis.page_sizes[page].first, analysis.page_sizes[page].second);
        // Written as a negation so that NaN is refused along with zero and negative sides.
        if (!(side > 0)) {
            result.summary = "invalid scan page geometry";
            return result;
        }
        // Aims at a long side of 1400 after scaling, within limits: 2000 points get 0.7 and reach
        // 1400, 842 points would need 1.66 but stop at 1.5, and 5000 points are held at 0.5.
        const double scale = std::clamp(1400.0 / side, 0.5, 1.5);
        plexa::pdf::PageBitmap bitmap;
        if (!parser.render_page(int(page), scale, bitmap)) {
            result.summary = "failed to render scan quality preview";
            return result;
        }
        const plexa::scan_pdf::EngineeringRasterAssessment assessment =
            plexa::scan_pdf::classify_engineering_raster(bitmap, analysis.page_signals[page].largest_image_dpi);
        // The stored value is clamped while the summary shows the raw one: a page rated 72 dpi is
        // stored as 135 and printed as 72.
        result.page_dpi.push_back(std::clamp(assessment.dpi, 135.0, 300.0));
        if (!summary.empty())
            summary += "; ";
        summary += "page " + std::to_string(page + 1) + " dpi=" + fixed0(assessment.dpi)
                   + " white=" + fixed2(assessment.white_ratio) + " edge=" + fixed2(assessment.edge_density)
                   + " axis=" + fixed2(assessment.axis_edge_ratio) + " runs=" + fixed2(assessment.line_run_ratio)
                   + " score=" + std::to_string(assessment.score);
        switch (assessment.verdict) {
        case plexa::scan_pdf::EngineeringRasterVerdict::engineering_drawing:
            ++result.qualifying_pages;
            // any_score lets the first drawing set the minimum; otherwise the starting 0 would
            // beat every positive score.
            if (!any_score || assessment.score < min_score)
                min_score = assessment.score;
            any_score = true;
            break;
        case plexa::scan_pdf::EngineeringRasterVerdict::blank:
            ++result.blank_pages;
            break;
        default:
            // One page that is neither drawing nor blank ends the rating. qualified stays false,
            // and the summary ends with the entry of that page.
            result.min_score = min_score;
            result.summary = summary;
            return result;
        }
    }
    result.min_score = result.qualifying_pages > 0 ? min_score : 0;
    // Blank pages are tolerated but do not qualify by themselves: three drawings and one blank
    // pass, four blanks fail.
    result.qualified = result.qualifying_pages > 0
                       && std::size_t(result.qualifying_pages + result.blank_pages) == pages;
    result.summary = summary;
    return result;
}

} // namespace plexa::translation
