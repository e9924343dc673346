#pragma once

// Saving the rewritten document next to the output, reopening it as an
// independent reader would, auditing it (page count and sizes, written texts
// findable, the page unchanged outside the text boxes) and publishing it in
// one rename. The input is never written; on every failure no temporary
// file is left. Runs on the rewriter's thread (the PDF layer is used by one
// thread at a time).

#include "pdf/ocr/scan/PageWriting.h"
#include "pdf/ocr/scan/RewriteOptions.h"
#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/pdfapi/PdfEdit.h"
#include "pdf/reader/PdfiumParser.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace plexa::scan_pdf {

// A page as it looked before it was rewritten, rendered at 72 DPI, with the
// size of the high-resolution raster its text boxes are measured in. Every
// rewritten page keeps one until publication, so it is kept small: the
// audit compares luma only, and the render's luma is kept deflated, 8 bits
// a pixel (15-250 KB for an A4 scan instead of 2 MB of RGBA), losslessly.
struct VisualAuditReference
{
    std::vector<std::uint8_t> deflated_luma; // width * height bytes once inflated
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::size_t render_bytes = 0; // the render's pixel bytes, 4 a pixel
    std::int32_t raster_width = 0;
    std::int32_t raster_height = 0;
};

// Keeps `render` in `reference` (its raster size is left as it is). False
// when it cannot be compressed.
bool keep_visual_audit_reference(const plexa::pdf::PageBitmap &render, VisualAuditReference &reference);
// Renders page `index` of `reader` at 72 DPI and keeps it in `reference`;
// false when rendering or keeping fails.
bool render_visual_audit_reference(plexa::pdf::PdfiumParser &reader, int index, VisualAuditReference &reference);

// The output's file name + ".scan-rewrite-N.tmp" in its folder, for the
// first N of 0..999 that could be created exclusively (no link followed, no
// file there replaced); `fd` gets the open descriptor. Empty when all fail.
std::filesystem::path make_temporary_output_path(const std::filesystem::path &output, int &fd);

// The layer's file-write record with the descriptor it writes to.
struct PdfFileSink : pdfapi::FileWrite
{
    int fd = -1;
    bool good = true;
};
// Writes all bytes to the sink's descriptor; 1 while every write succeeded, else 0.
int write_pdf_block(pdfapi::FileWrite *record, const void *data, unsigned long size);

// Bytes above 0x20 in order (UTF-8 sequences pass whole).
std::string compact_search_text(const char *bytes, std::size_t length);
// One code point per element to UTF-8, without validation.
std::string wide_to_utf8(const std::wstring &text);

// Mean luma difference and changed share outside the written texts' widened
// boxes; true when delta <= 6 and at most 2% of the compared pixels differ by more than 24.
bool measure_visual_delta(const VisualAuditReference &reference, const plexa::pdf::PageBitmap &saved,
                          const std::vector<ReconstructedText> &texts, double &delta);

// Renames `temporary` onto `output`. Without `replace` an existing output
// is never replaced: the rename fails instead.
bool publish_by_rename(const std::filesystem::path &temporary, const std::filesystem::path &output, bool replace,
                       std::error_code &error);

// Publication reads `scanned_pages_only`, `review_mode` and `overwrite`.
using PublicationOptions = RewriteOptions;

// Saves `document`, audits the saved file against the input's page sizes
// (one (width, height) pair per page) and the references, and publishes it at
// `output` (absolute). Always closes the document and the font. Fills
// `succeeded`, `output_path`, `audit_reopened`, `audit_geometry_ok`, `error`,
// the notes and each report's audit fields and log; `page_count` must hold
// the input's page count and `pages` its reports.
bool save_audit_and_publish(pdfapi::Document *document, OutputFont &font, const std::filesystem::path &output,
                            const std::vector<std::pair<double, double>> &page_sizes,
                            const std::vector<VisualAuditReference> &references, const RewriteOptions &options,
                            RewriteResult &result);

} // namespace plexa::scan_pdf
