#pragma once

// Pixel measures that the raster tests of the scan stages share: the usable
// raster, integer luminance, the crop rectangle of a box and a text's width
// units. Internal to the scan stages and their tests.

#include "pdf/ocr/scan/OcrText.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

namespace plexa::scan_pdf::detail {

// At least width x height x 4 bytes, in std::size_t: the product passes 2^31
// for an A0 page at 600 dpi.
inline bool usable_raster(std::size_t bytes, int width, int height)
{
    return width >= 1 && height >= 1 && bytes / 4 / std::size_t(width) >= std::size_t(height);
}

inline int luminance(const std::uint8_t *p)
{
    return (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000;
}

// The half-open pixel range [left, right) x [top, bottom) of a box, at
// least one pixel, inside the raster.
struct CropRect
{
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int cw() const { return right - left; }
    int ch() const { return bottom - top; }
};

inline CropRect crop_rect(double x0, double y0, double x1, double y1, int width, int height)
{
    CropRect r;
    r.left = static_cast<int>(std::clamp(std::floor(x0), 0.0, static_cast<double>(width - 1)));
    r.top = static_cast<int>(std::clamp(std::floor(y0), 0.0, static_cast<double>(height - 1)));
    r.right = std::max(static_cast<int>(std::clamp(std::ceil(x1), -1.0, static_cast<double>(width))), r.left + 1);
    r.bottom = std::max(static_cast<int>(std::clamp(std::ceil(y1), -1.0, static_cast<double>(height))), r.top + 1);
    return r;
}

// 1.0 per code point from U+2E80 (CJK), 0.55 for any other.
inline double text_width_units(const std::string &text)
{
    double units = 0;
    for (const std::uint32_t cp : decode_utf8_code_points(text))
        units += cp >= 0x2E80 ? 1.0 : 0.55;
    return units;
}

// Intersection over union of two boxes with x0, y0, x1, y1 (plain areas);
// 0 for an empty union.
template<typename A, typename B>
double box_iou(const A &a, const B &b)
{
    const double ix = std::max(std::min(a.x1, b.x1) - std::max(a.x0, b.x0), 0.0);
    const double iy = std::max(std::min(a.y1, b.y1) - std::max(a.y0, b.y0), 0.0);
    const double inter = ix * iy;
    const double uni = std::max(a.x1 - a.x0, 0.0) * std::max(a.y1 - a.y0, 0.0)
                       + std::max(b.x1 - b.x0, 0.0) * std::max(b.y1 - b.y0, 0.0) - inter;
    return uni > 0 ? inter / uni : 0.0;
}

} // namespace plexa::scan_pdf::detail
