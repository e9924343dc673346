#pragma once

// The region work list between detection and recognition: the detector's
// regions joined with the structured layout's, code-like ends of mixed
// layout lines cut into regions of their own, and layout regions whose
// agreed reading is a code or number taken out before recognition. Pure
// functions over values.

#include "pdf/ocr/engines/OcrEngine.h"
#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/ocr/scan/StructuredLayout.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace plexa::scan_pdf {

// Five parallel sequences of equal length, one entry per region; every step
// that removes regions rebuilds all five together.
struct OcrRegionPlan
{
    std::vector<plexa::ocr::TextRegion> regions;
    std::vector<bool> from_layout;
    // Layout regions that took over a detected line: cut with the detector's
    // tight margins, as a wide margin takes in the grain and neighbouring
    // lines the detector left out.
    std::vector<bool> took_detected;
    std::vector<bool> secondary_candidate;
    std::vector<std::vector<plexa::ocr::RecognizedText>> readings;
};

// A word two image variants agree on.
struct AgreedWord
{
    double x0 = 0;
    double y0 = 0;
    double x1 = 0;
    double y1 = 0;
    double confidence = 0; // the lower of the two words' text confidences
    std::string text;      // the more confident word's text (the first variant's on a tie)
    double text_confidence = 0;
};

// The text at least two readings agree on (by match key), with its best
// confidence, when that reaches `threshold`.
std::optional<plexa::ocr::RecognizedText> consensus_reading(const std::vector<plexa::ocr::RecognizedText> &readings,
                                                            double threshold);

// Whether words [begin, end) read as a code or labelled number.
bool is_immutable_code_run(const std::vector<AgreedWord> &words, std::size_t begin, std::size_t end);
// A region of words [begin, end) (non-empty) with their joined text read twice.
StructuredLayoutRegion make_fragment_region(const std::vector<AgreedWord> &words, std::size_t begin, std::size_t end);

// Wide regions agreed as mixed text cut into a leading code run, the middle
// and a trailing code run; the others copied.
std::vector<StructuredLayoutRegion> split_mixed_layout_regions(const std::vector<StructuredLayoutRegion> &regions);

// Detected regions absorbed into the one layout region they match, dropped
// when they match several or are far taller, else kept; then the layout
// regions; all in reading order.
OcrRegionPlan build_ocr_region_plan(const std::vector<plexa::ocr::TextRegion> &detected,
                                    const std::vector<StructuredLayoutRegion> &layout);

// Removes regions whose agreed reading (at max(threshold, 0.9)) is immutable
// and counts them in `role_immutable` and `bypassed_pre`.
void bypass_immutable_layout_regions(OcrRegionPlan &plan, PageRewriteReport &report, double threshold);

} // namespace plexa::scan_pdf
