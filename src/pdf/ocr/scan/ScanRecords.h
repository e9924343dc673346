#pragma once

// What the scanned-page rewriter finds and decides: one reconstructed text,
// the account of one page and the result of a whole rewrite. Plain values:
// copyable, movable, owning their strings and vectors; every field is written
// by the stage that computes it and read as stored.

#include "pdf/ocr/scan/PageClassification.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plexa::scan_pdf {

// One text of a page, read by OCR or taken from embedded evidence. The box is
// in pixels of the page's high-resolution render (origin top-left, y down).
struct ReconstructedText
{
    std::string text; // UTF-8; may hold a line feed for a multi-line block
    double confidence = 0; // 0..1; 1.0 for embedded evidence
    double x0 = 0;
    double y0 = 0;
    double x1 = 0;
    double y1 = 0;
    std::uint8_t ink_red = 0;
    std::uint8_t ink_green = 0;
    std::uint8_t ink_blue = 0;
    double ownership_confidence = 0;
    bool ownership_refined = false;
    bool from_embedded_evidence = false; // never lexicon-corrected, merged or deleted as overlapping OCR
    bool deferred = false;
    // The evidence box as first placed; all 0 for OCR texts.
    double evidence_x0 = 0;
    double evidence_y0 = 0;
    double evidence_x1 = 0;
    double evidence_y1 = 0;
    // Quarter turns clockwise that set the text upright; its box stays in the page raster's frame.
    std::uint8_t quarter_turns = 0;
};

// The account of one page. Counters are unsigned 64-bit, times in seconds.
struct PageRewriteReport
{
    std::int32_t page_index = 0; // 0-based
    PageKind kind = PageKind::unknown;
    PageSignals signals;
    double render_dpi = 0;
    double render_seconds = 0;
    double detect_seconds = 0;
    double structured_seconds = 0; // the layout reading, which runs beside detection
    double recognize_seconds = 0;
    std::uint64_t detected_regions = 0;
    std::uint64_t structured_items = 0;
    std::uint64_t native_text_exclusions = 0;
    std::uint64_t rejected_candidates = 0;
    std::uint64_t unaccepted_regions = 0;
    std::uint64_t secondary_recall = 0;
    std::uint64_t evidence_accepted = 0;
    std::uint64_t evidence_rejected = 0;
    std::uint64_t evidence_deferred = 0;
    std::uint64_t evidence_recovered = 0;
    std::uint64_t ownership_refined_count = 0;
    std::uint64_t ownership_rejected_count = 0;
    std::uint64_t written_texts = 0;
    std::uint64_t layout_rejected = 0;
    std::uint64_t recognized_texts = 0;
    std::uint64_t recognized_chars = 0; // code points above U+0020 in the recognised texts
    std::string ocr_profile; // "default", or "russian-scan"
    std::uint64_t role_natural = 0;
    std::uint64_t role_immutable = 0;
    std::uint64_t role_mixed = 0;
    std::uint64_t role_uncertain = 0;
    std::uint64_t split_fragments = 0;
    std::uint64_t bypassed_pre = 0;
    std::uint64_t bypassed_post = 0;
    std::uint64_t qualified_regions = 0;
    std::uint64_t missing_regions = 0;
    double required_extent = 0;
    double recognized_extent = 0;
    double coverage = 0; // recognized_extent / required_extent, 0 when nothing is required
    std::uint64_t restored_pixels = 0;
    std::uint64_t protected_pixels = 0;
    std::uint64_t residual_ink = 0;
    double residual_ink_ratio = 0;
    double visual_delta = 0;
    double text_area_share = 0;
    bool rewritten = false;
    bool local_patches = false;
    bool audit_passed = false;
    bool visual_audit_passed = false;
    std::vector<ReconstructedText> texts; // written texts in writing order; empty unless rewritten
    std::vector<std::string> log;
};

// What a rewrite returns. Report i is the report of page i.
struct RewriteResult
{
    bool succeeded = false; // only when the output file was published
    std::string output_path;
    std::string error; // empty on success
    std::int32_t page_count = 0;
    std::int32_t pages_rewritten = 0;
    std::int32_t pages_preserved = 0;
    bool audit_reopened = false;
    bool audit_geometry_ok = false;
    double init_seconds = 0;
    double total_seconds = 0;
    std::vector<PageRewriteReport> pages;
    std::vector<std::string> notes;
};

} // namespace plexa::scan_pdf
