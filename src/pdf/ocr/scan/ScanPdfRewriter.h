#pragma once

// The entry of scanned-page reconstruction: one call rewrites one document's
// scanned pages into a new PDF with a cleaned raster and editable, searchable
// text, and never writes the input. Every refusal comes back in the result's
// `error`. Runs on the caller's thread; the PDF layer allows one rewrite (and
// no other PDF work) at a time in the process.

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

// Calls `options.progress` when set; whatever it throws is swallowed, so a
// failing receiver never stops a rewrite.
void report_progress(const RewriteOptions &options, int page, const char *stage, std::size_t done, std::size_t total);

// The copy of the options a rewrite works on: resolutions, tiles and the two
// shares brought into their ranges.
RewriteOptions clamp_rewrite_options(const RewriteOptions &options);

} // namespace plexa::scan_pdf
