#pragma once

// Internal to the image variants and their tests.

#include <cstddef>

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

} // namespace plexa::scan_pdf::detail
