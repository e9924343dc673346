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

// What a rewrite holds whatever its pages do (code, the loaded engines),
// and what each page worker adds for as long as it reads (its page raster
// and its layout reader), in MB; measured by bench_ocr_pages on 300 dpi A4
// scans, the memory stages freed handed back after each of them (a page in
// flight: 55-63).
constexpr double kEnginesMb = 190;
constexpr double kPageWorkerMb = 63;
// A page prepared ahead of the workers holds only its rasters (a 300 dpi A4
// page: 2480 x 3508 x 4 bytes); the gate counts the real ones while it
// waits, this is what the worker count allows for.
constexpr double kPreparedPageMb = 35;
// The working memory each heavy stage of one page adds while it runs, in
// MB: the most measured over what was in use before it, the stage alone.
constexpr double kRenderStageMb = 130;
constexpr double kOrientationStageMb = 70; // the check and a turned copy of the raster
constexpr double kDetectStageMb = 230;
constexpr double kLayoutStageMb = 170;
constexpr double kRecognizeStageMb = 40;
constexpr double kCommitStageMb = 155;
// The share of the budget kept beside the stages for what none of them
// accounts for (allocator slack, thread stacks, output growth).
constexpr double kStageHeadroomShare = 0.05;

// How many pages one rewrite reads at once for `pages` pages to read on
// `cores` cores: `page_workers` when set, else what the cores and the
// memory budget allow, the budget keeping room for a detection beside a
// layout reading first; never more than the pages, at least 1.
std::size_t page_worker_count(const RewriteOptions &options, std::size_t pages, unsigned cores);

// The room the heavy stages of `workers` page workers share, in MB: the
// budget less the engines, the pages in flight and the headroom. Unlimited
// for one worker, whose stages are those of one page.
double stage_memory_mb(const RewriteOptions &options, std::size_t workers);

// What the process may hold with a stage of several page workers just gone
// in, counted at its cost, in MB. The stage costs are estimates and what the
// process holds beside them grows with the pages, so its real memory is
// checked too. The budget less the headroom twice: once for what no stage
// accounts for, once for what the stages already inside may still add.
double resident_limit_mb(const RewriteOptions &options);

// Whether `workers` page workers leave room for a layout reading beside a
// detection, beside a page prepared ahead when there are several.
bool stages_may_overlap(const RewriteOptions &options, std::size_t workers);

// Calls `options.progress` when set; whatever it throws is swallowed, so a
// failing receiver never stops a rewrite.
void report_progress(const RewriteOptions &options, int page, const char *stage, std::size_t done, std::size_t total);

// The copy of the options a rewrite works on: resolutions, tiles and the two
// shares brought into their ranges.
RewriteOptions clamp_rewrite_options(const RewriteOptions &options);

} // namespace plexa::scan_pdf
