#pragma once

// Erasing old text ink from a page raster before the editable text is laid
// over it: which pixels belong to the texts (cleanup) and which dark strokes
// near them are rules that must stay (protected), the repaint of cleanup
// pixels from the nearby background, and the count of text ink left.
// Pure functions without state; different pages may run concurrently.

#include "pdf/ocr/scan/ScanRecords.h"

#include <cstdint>
#include <vector>

namespace plexa::scan_pdf {

// Both masks are width x height bytes, row-major, 1 = set. All empty or 0
// when the inputs are unusable.
struct PreciseTextMask
{
    std::vector<std::uint8_t> cleanup_mask;
    std::vector<std::uint8_t> protected_mask;
    std::uint64_t cleanup_pixel_count = 0;
    std::uint64_t protected_pixel_count = 0;
};

// The ink the texts own, minus long rules that run through and past them,
// grown by clamp(grow, 0, 4) + 1 passes that never enter protected pixels.
PreciseTextMask build_precise_text_mask(const std::vector<std::uint8_t> &pixels, int width, int height,
                                        const std::vector<ReconstructedText> &texts, int grow);

// Repaints every masked pixel with the 80th percentile of the unmasked,
// unprotected pixels on rings of radius 2..20 around it, read from the raster
// as it was before the call. Returns the repainted count; 0 and nothing
// changed when the mask is not exactly width x height bytes.
std::uint64_t restore_masked_background(std::vector<std::uint8_t> &pixels, int width, int height,
                                        const std::vector<std::uint8_t> &mask,
                                        const std::vector<std::uint8_t> &protected_mask);
std::uint64_t restore_masked_background(std::vector<std::uint8_t> &pixels, int width, int height,
                                        const std::vector<std::uint8_t> &mask);

// Dark, unprotected pixels inside the union of the texts' boxes: luma sum
// below 190000 and, on paper darker than luma 200, below the box's paper
// (its 80th-percentile luma) less the mask's ink margin.
std::uint64_t count_text_owned_ink(const std::vector<std::uint8_t> &pixels, int width, int height,
                                   const std::vector<ReconstructedText> &texts,
                                   const std::vector<std::uint8_t> &protected_mask);

// The clean-up of one page in the rewriter's order: build the mask, count the
// owned ink, repaint, count again. `ratio` is after / before (0 when nothing
// was counted before).
struct InkCleanup
{
    PreciseTextMask mask;
    std::uint64_t before = 0;
    std::uint64_t restored = 0;
    std::uint64_t after = 0;
    double ratio = 0;
};
InkCleanup clean_text_ink(std::vector<std::uint8_t> &pixels, int width, int height,
                          const std::vector<ReconstructedText> &texts, int grow);

} // namespace plexa::scan_pdf
