#pragma once

// Box measures the scan stages share beside the raster rules: a text's width
// units and the overlap of two boxes. Internal to the scan stages and their tests.

#include "pdf/ocr/scan/OcrText.h"
#include "pdf/ocr/scan/RasterRules_p.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

namespace plexa::scan_pdf::detail {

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
