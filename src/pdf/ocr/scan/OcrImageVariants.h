#pragma once

// Several versions of one RGB crop for detection and recognition to merge or
// vote over: the original, a percentile stretch, a local-contrast image and,
// on request, an adaptive (Sauvola) binarisation. Pure functions.

#include "pdf/ocr/engines/OcrEngine.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plexa::scan_pdf {

// Luma here is (299 R + 587 G + 114 B) / 1000. The defaults are the values
// for an unusable crop.
struct ImageAnalysis
{
    int low = 0;                 // 2nd percentile of luma
    int median = 0;              // 50th percentile
    int high = 255;              // 98th percentile
    double contrast_range = 255; // high - low
    double mean_gradient = 0;    // mean |luma difference| to the left and upper neighbours
    double colour_ratio = 0;     // share of pixels whose channels spread by more than 23
    bool light_background = true; // median > 149
    bool low_contrast = false;    // mean_gradient < 3 or contrast_range < 110
    bool dark_background = false; // median < 105
};

struct OcrImageVariant
{
    std::uint8_t kind = 0; // 0 original, 1 percentile stretch, 2 local contrast, 3 adaptive binary
    std::string name;      // "original", "percentile-stretch", "local-contrast", "adaptive-binary"
    plexa::ocr::TextCrop image; // the input's size; kinds 1 to 3 grey (R = G = B)
};

ImageAnalysis analyze_image(const plexa::ocr::TextCrop &crop);
// Kinds 0, 1, 2 and, with `with_binary`, 3, in that order; empty for an unusable crop.
std::vector<OcrImageVariant> make_ocr_variants(const plexa::ocr::TextCrop &crop, bool with_binary);
// The same, the original taking over the crop's pixels instead of a copy.
std::vector<OcrImageVariant> make_ocr_variants(plexa::ocr::TextCrop &&crop, bool with_binary);
// The same into `variants`, whose images lend their storage to the new ones
// (the original's excepted: it takes the crop's): a walk over tiles of one
// size touches fresh memory once rather than per tile.
void make_ocr_variants(plexa::ocr::TextCrop &&crop, bool with_binary, std::vector<OcrImageVariant> &variants);

} // namespace plexa::scan_pdf
