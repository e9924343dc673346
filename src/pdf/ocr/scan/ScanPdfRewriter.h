#pragma once

// The entry of scanned-page reconstruction: one call rewrites one document's
// scanned pages into a new PDF with a cleaned raster and editable, searchable
// text, and never writes the input. Every refusal comes back in the result's
// `error`. The PDF work runs on the caller's thread, in page order; the
// reading of pages may run on page workers in between, and progress still
// reaches the caller on its own thread. The PDF layer allows one rewrite
// (and no other PDF work) at a time in the process.

#include "pdf/ocr/scan/RewriteOptions.h"
#include "pdf/ocr/scan/ScanRecords.h"

#include <cstddef>
#include <string>

namespace plexa::scan_pdf {

class ScanPdfRewriter
{
public:
    RewriteResult rewrite(const std::string &input_path, const std::string &output_path,
                          const RewriteOptions &options) const;
};

// Memory a rewrite needs with one page worker (the engines and one page in
// flight), and what each further worker adds (its layout reader and its
// page's rasters; the workers share the detector and the recogniser's
// loaded models), in MB; measured by bench_ocr_pages on 8-page 300 dpi A4
// scans: 690 MB with two workers, 745 with three, stages in turn.
constexpr double kFirstPageWorkerMb = 560;
constexpr double kPageWorkerMb = 110;
// What layout readings beside detections add to the peak (a reader's
// whole-page working memory next to the detector's), in MB: measured 50-75
// with two workers (740-765 MB), 100 with three (845 MB).
constexpr double kStageOverlapMb = 75;

// How many pages one rewrite reads at once for `pages` pages to read on
// `cores` cores: `page_workers` when set, else what the cores and the
// memory budget allow, the budget keeping room for the stages to overlap
// first; never more than the pages, at least 1.
std::size_t page_worker_count(const RewriteOptions &options, std::size_t pages, unsigned cores);

// Whether `workers` page workers leave room in the memory budget for a
// layout reading beside a detection.
bool stages_may_overlap(const RewriteOptions &options, std::size_t workers);

// Calls `options.progress` when set; whatever it throws is swallowed, so a
// failing receiver never stops a rewrite.
void report_progress(const RewriteOptions &options, int page, const char *stage, std::size_t done, std::size_t total);

// The copy of the options a rewrite works on: resolutions, tiles and the two
// shares brought into their ranges.
RewriteOptions clamp_rewrite_options(const RewriteOptions &options);

} // namespace plexa::scan_pdf
