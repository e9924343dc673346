#pragma once

// What of a page's recognised text may replace its old ink, and the
// completion of two-column blocks read only in pieces. The region lists are
// parallel: regions, `structured` flags (from the layout), `evidence` flags
// (voting accepted a reading) and winning readings; shorter flag or reading
// lists count as false or empty. Runs on the rewriter's thread; nothing is
// kept between pages.

#include "pdf/ocr/engines/OcrEngine.h"
#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/reader/PdfiumParser.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plexa::scan_pdf {

struct CompletenessAudit
{
    std::vector<ReconstructedText> accepted; // texts of complete groups, input order
    std::uint64_t qualified_regions = 0;     // regions of complete groups owning an accepted text
    std::uint64_t missing_regions = 0;       // required regions not qualified
    double required_extent = 0;
    double recognized_extent = 0;
    double coverage = 0; // recognized / required extent, 0 when nothing is required
};

// Scanned pages: regions whose reading is a code or number keep their ink.
// Counts every region's role in the report and bypassed ones in
// `bypassed_post`; clears their evidence and winning reading and removes the
// texts lying on them (smaller-box overlap 0.55).
void bypass_immutable_recognized_regions(const std::vector<plexa::ocr::TextRegion> &regions,
                                         const std::vector<std::vector<plexa::ocr::RecognizedText>> &readings,
                                         std::vector<bool> &evidence, std::vector<std::string> &region_texts,
                                         std::vector<ReconstructedText> &texts, PageRewriteReport &report);

// Removes texts of at most three letters (a code point above U+007F or an ASCII letter).
void remove_texts_with_few_letters(std::vector<ReconstructedText> &texts);

// Removes texts lying on embedded source text (smaller-box overlap 0.55).
void remove_texts_over_embedded_evidence(std::vector<ReconstructedText> &texts,
                                         const std::vector<ReconstructedText> &evidence);

// Groups the evidence regions into lines and accepts the texts of complete
// groups only. With PLEXA_SCAN_DEBUG_DIR set, writes the completeness table
// to "page-N-completeness.tsv" there (N = page_index + 1); failures are silent.
CompletenessAudit audit_ocr_completeness(const std::vector<plexa::ocr::TextRegion> &regions,
                                         const std::vector<bool> &structured, const std::vector<bool> &evidence,
                                         const std::vector<std::string> &region_texts,
                                         const std::vector<ReconstructedText> &texts, int page_index);

// The completeness table the audit would write, header included; empty for no regions.
std::string completeness_table(const std::vector<plexa::ocr::TextRegion> &regions,
                               const std::vector<bool> &structured, const std::vector<bool> &evidence,
                               const std::vector<std::string> &region_texts,
                               const std::vector<ReconstructedText> &texts);

// Tall structured regions side by side with no rule between them are read
// again as one block by `engine` (null: texts unchanged); the block's lines
// replace the fragments that corroborate them. Engine failures (std::exception)
// cost one pair and one `log` line.
std::vector<ReconstructedText> complete_structured_multiline_blocks(const plexa::pdf::PageBitmap &page,
                                                                    const std::vector<plexa::ocr::TextRegion> &regions,
                                                                    const std::vector<bool> &structured,
                                                                    plexa::ocr::IOcrEngine *engine,
                                                                    const std::vector<ReconstructedText> &texts,
                                                                    std::vector<std::string> &log);

// The fragments with the block's 2 to 8 reading lines in place of the
// fragments that corroborate them (untouched fragments first, then the lines
// top to bottom); the fragments unchanged when any line is not found on the
// raster or not corroborated.
std::vector<ReconstructedText> complete_multiline_text_block(const std::vector<std::uint8_t> &pixels, int width,
                                                             int height, const plexa::ocr::TextRegion &block,
                                                             const std::string &reading, double confidence,
                                                             const std::vector<ReconstructedText> &fragments);

} // namespace plexa::scan_pdf
