#pragma once

// Internal to the image variants and their tests.

#include "pdf/ocr/scan/OcrImageVariants.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plexa::scan_pdf::detail {

// Window radii of the local-contrast and the adaptive-binary variants.
constexpr std::size_t local_contrast_radius(std::size_t width, std::size_t height)
{
    const std::size_t shorter = width < height ? width : height;
    return shorter < 108 ? 6 : (shorter / 18 < 40 ? shorter / 18 : 40);
}
constexpr std::size_t adaptive_binary_radius(std::size_t width, std::size_t height)
{
    const std::size_t shorter = width < height ? width : height;
    return shorter < 160 ? 8 : (shorter / 20 < 32 ? shorter / 20 : 32);
}

// The crop's luma, (299 R + 587 G + 114 B) / 1000, one byte a pixel, into
// `grey` (resized to the crop's pixel count; empty for an unusable crop).
void luma_plane(const plexa::ocr::TextCrop &crop, std::vector<std::uint8_t> &grey);

// make_ocr_variants(crop, false, variants) for a crop whose luma plane
// `grey` (as luma_plane gives it) is at hand: the same variants, without
// reading the crop's luma again. A plane of another size makes none.
void make_ocr_variants_of_luma(plexa::ocr::TextCrop &&crop, const std::vector<std::uint8_t> &grey,
                               std::vector<OcrImageVariant> &variants);

// The first `count` (1 to 4) of make_ocr_variants(crop, count > 3), the
// same images, without making the kinds after them: a caller that reads only
// the original and the stretch need not pay for the windowed kinds.
std::vector<OcrImageVariant> make_first_ocr_variants(plexa::ocr::TextCrop &&crop, std::size_t count);

} // namespace plexa::scan_pdf::detail
