#pragma once

// Internal to the rewriter, its tools and tests: region recognition writing
// its votes table to a stream of the caller's.

#include "pdf/ocr/scan/MultiPassRecognition.h"

#include <ostream>

namespace plexa::scan_pdf::detail {

// The first line of every votes table.
extern const char *const kVotesTableHeader;

// recognize_text_regions with the votes table (header included) written to
// `votes` when it is not null, whatever the environment says.
std::vector<ReconstructedText> recognize_text_regions_into(
    std::ostream *votes, const plexa::pdf::PageBitmap &page, const std::vector<plexa::ocr::TextRegion> &regions,
    const std::vector<bool> &from_layout, const std::vector<bool> &took_detected,
    const std::vector<bool> &secondary_candidate,
    const std::vector<std::vector<plexa::ocr::RecognizedText>> &readings, plexa::ocr::IOcrEngine &primary_engine,
    plexa::ocr::IOcrEngine *independent_engine, double min_confidence, plexa::ocr::IOcrEngine *advisory_engine,
    bool english_passes, bool russian_lane, std::string_view lane, PageRewriteReport &report,
    std::vector<bool> &accepted_regions, std::vector<std::string> &region_texts,
    const RecognitionProgress &progress);

} // namespace plexa::scan_pdf::detail
