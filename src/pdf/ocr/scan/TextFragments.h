#pragma once

// Repairs of a page's recognised texts: side-by-side pieces of one line
// joined, overlapping pieces that share a stretch of text joined, and the
// same words read twice in one place dropped. Pure functions over value
// lists; texts from embedded evidence are never joined.

#include "pdf/ocr/engines/OcrEngine.h"
#include "pdf/ocr/scan/ScanRecords.h"

#include <vector>

namespace plexa::scan_pdf {

// The items no better overlapping reading (longer key containing theirs,
// higher confidence, or earlier) makes redundant, in input order.
std::vector<ReconstructedText> deduplicate_reconstructed_text(const std::vector<ReconstructedText> &texts);

// Reading order, with pieces of one line that touch or nearly touch joined
// (a space where the gap or the punctuation wants one) unless a vertical
// ruling line in the RGBA raster separates them. An unusable raster gives
// the input unchanged.
std::vector<ReconstructedText> coalesce_adjacent_text_fragments(const std::vector<unsigned char> &pixels, int width,
                                                                int height,
                                                                const std::vector<ReconstructedText> &texts);

// Reading order, with overlapping pieces of one line whose texts overlap by
// at least three bytes (more than two letters or digits) joined.
std::vector<ReconstructedText> merge_overlapping_text_fragments(const std::vector<ReconstructedText> &texts);

// Whether two boxes look like the upper and lower halves of one text line.
bool are_vertically_fragmented_text_regions(const plexa::ocr::TextRegion &a, const plexa::ocr::TextRegion &b);

} // namespace plexa::scan_pdf
