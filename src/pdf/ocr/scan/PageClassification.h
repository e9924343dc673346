#pragma once

// What a PDF page is made of, and whether it is a scan, a mixed page or a
// born-digital page. The signals are gathered by a SignalConsumer while the
// page reader walks the page; classify_page is pure.

#include "pdf/reader/OutlineTextEvidence.h"
#include "pdf/reader/PdfiumParser.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace plexa::scan_pdf {

// Zero-initialised: the state before a page is measured, and the state kept
// when the page cannot be walked.
struct PageSignals
{
    std::uint64_t visible_characters = 0; // code points above U+0020 in visible text objects
    std::uint64_t text_objects = 0;       // visible text objects
    std::uint64_t text_grid_cells = 0;    // 4 × 4 cells holding a visible text origin; the translator's consumer fills it
    std::uint64_t path_objects = 0;
    std::uint64_t path_operations = 0;
    std::uint64_t images = 0;
    double image_area_share = 0;    // placed image areas over the page area, 0..1
    double largest_image_share = 0; // the largest image's placed area over the page area, 0..1
    double largest_image_dpi = 0;   // the largest image's smaller effective resolution; 0 when unknown
    plexa::pdf::OutlineTextEvidence outline_text;
};

enum class PageKind : std::uint8_t {
    scanned = 0,
    mixed = 1,
    born_digital = 2,
    unknown = 3,
};

PageKind classify_page(const PageSignals &signals);
// "scanned", "mixed", "born-digital", "unknown"; any other value gives "unknown".
const char *page_kind_name(PageKind kind);
// 1 selects the Russian scan profile (ru, rus, Russian, RU-ru, rus_RU), 0 the default.
int select_scan_ocr_language_profile(std::string_view language);

// The rewriter's page-content consumer: one fresh consumer per page, driven by
// PdfiumParser::parse_page (begin_page, the add_ calls in content order,
// end_page). Read the fields after parse_page returned true.
class SignalConsumer : public plexa::pdf::IConsumer
{
public:
    void begin_page(double width, double height) override;
    void add_path(const plexa::pdf::PathOp *ops, std::size_t count, const plexa::pdf::PathStyle &style) override;
    void add_text(const plexa::pdf::TextRun &run, const plexa::pdf::TextStyle &style) override;
    void add_image(const plexa::pdf::ImageInfo &image) override;
    void end_page() override;

    PageSignals signals;
    double page_width = 0;
    double page_height = 0;
    // Visible runs with text and a positive font size, kept out of residual outline OCR.
    std::vector<plexa::pdf::TextRun> native_text_runs;
    double page_area = 0;
    double total_image_area = 0;
    double largest_image_area = 0;
    plexa::pdf::OutlineTextEvidenceCollector outline_collector;
};

} // namespace plexa::scan_pdf
