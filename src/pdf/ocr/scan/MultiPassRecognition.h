#pragma once

// Recognition of a page's text regions: each region is cut out of the page
// raster, turned into image variants and read by several passes of up to
// three engines; all readings of a region vote for one text, which is
// repaired and released or held back. Runs on the caller's thread, the
// independent engine's passes on one more beside the primary engine's; the
// engines may use threads of their own. Each pass's engine failure
// (std::exception) costs that pass's readings of one batch and one log line.

#include "pdf/ocr/engines/OcrEngine.h"
#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/reader/PdfiumParser.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::scan_pdf {

// How the cheap passes and the layout read one text of a region.
struct PrimaryTallyEntry
{
    std::string best_text;
    double best_confidence = 0;
    std::int32_t general_count = 0;
    std::int32_t english_count = 0;
    std::int32_t independent_count = 0;
    std::int32_t structured_count = 0;
};
using PrimaryTally = std::map<std::string, PrimaryTallyEntry>; // by match key

enum class PrimaryTallyLane : std::uint8_t { general, english, independent };

// Counts each reading under its exact match key in its region's tally;
// readings of crops without a region, or with an empty key, are skipped.
void tally_primary_readings(std::vector<PrimaryTally> &tallies,
                            const std::vector<plexa::ocr::RecognizedText> &readings,
                            const std::vector<std::size_t> &crop_regions, PrimaryTallyLane lane);

// One engine call; with `reuse` on, byte-identical crops are read once and
// `duplicates` grows by the readings saved. Engine exceptions pass through.
std::vector<plexa::ocr::RecognizedText> recognize_with_duplicate_reuse(plexa::ocr::IOcrEngine &engine,
                                                                        const std::vector<plexa::ocr::TextCrop> &crops,
                                                                        const plexa::ocr::OcrOptions &options,
                                                                        bool reuse, std::uint64_t &duplicates);

using RecognitionProgress = std::function<void(std::size_t done, std::size_t total)>;

// The released texts of a page: those of stable layout prose released before
// any crop is read (region order), then those of the vote (region order).
// `accepted_regions` and `region_texts` get one entry per region; the
// report's log gets the pass failures and the timing line, `layout_rejected`
// the regions held back. With PLEXA_SCAN_DEBUG_DIR set, each region's vote is
// written to "page-N-ocr-votes.tsv" there. Layout regions are cut with wide
// margins, except those `took_detected` marks, cut like detected lines.
std::vector<ReconstructedText> recognize_text_regions(
    const plexa::pdf::PageBitmap &page, const std::vector<plexa::ocr::TextRegion> &regions,
    const std::vector<bool> &from_layout, const std::vector<bool> &took_detected,
    const std::vector<bool> &secondary_candidate,
    const std::vector<std::vector<plexa::ocr::RecognizedText>> &readings, plexa::ocr::IOcrEngine &primary_engine,
    plexa::ocr::IOcrEngine *independent_engine, double min_confidence, plexa::ocr::IOcrEngine *advisory_engine,
    bool english_passes, bool russian_lane, std::string_view lane, PageRewriteReport &report,
    std::vector<bool> &accepted_regions, std::vector<std::string> &region_texts,
    const RecognitionProgress &progress);

} // namespace plexa::scan_pdf
