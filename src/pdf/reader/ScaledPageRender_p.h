#pragma once

// One rendering helper for the page checks of the native stream route and the
// vector edit probe. Internal to the PDF engine.

#include <cstdint>
#include <vector>

namespace plexa::pdfapi {
struct Page;
} // namespace plexa::pdfapi

namespace plexa::translation {

struct ScaledRendering
{
    int width = 0;
    int height = 0;
    int format = 0;          // the layer's bitmap format (BITMAP_BGR ... BITMAP_BGRA)
    int bytes_per_pixel = 0; // 3 for BITMAP_BGR, else 4
    std::vector<std::uint8_t> pixels; // rows top to bottom, no padding
};

// The page over opaque white at `scale` pixels per point: sizes rounded half
// away from zero, at least 1, each product finite and at most 2147483646.5.
// False when the page size, the bitmap or its buffer is unusable.
bool render_scaled_page(plexa::pdfapi::Page *page, double scale, ScaledRendering *out);

} // namespace plexa::translation
