/*
 * Draws one page over white into a bitmap of the PDF layer and copies the pixels out without row
 * padding. Both sides are measured first, so a page of unusable size costs no bitmap, and the
 * output is filled only once the buffer, stride and format have been accepted.
 */
#include "pdf/reader/ScaledPageRender_p.h"

#include "pdf/pdfapi/PdfApi.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace plexa::translation {

namespace pa = plexa::pdfapi;

namespace {

bool pixel_size(double points, double scale, int *pixels)
{
    if (!std::isfinite(points) || !(points > 0))
        return false;
    const double scaled = points * scale;
    // The limit keeps the cast within a 32-bit int: 2147483646.5 rounds to 2147483647, the largest
    // value. A tiny product such as 0.3 rounds to 0 and is raised to 1.
    if (!std::isfinite(scaled) || !(scaled > 0) || scaled > 2147483646.5)
        return false;
    *pixels = std::max(1, static_cast<int>(std::round(scaled)));
    return true;
}

} // namespace

bool render_scaled_page(pa::Page *page, double scale, ScaledRendering *out)
{
    int width = 0, height = 0;
    if (!page || !pixel_size(pa::get_page_width_f(page), scale, &width)
        || !pixel_size(pa::get_page_height_f(page), scale, &height))
        return false;
    pa::Bitmap *bitmap = pa::bitmap_create(width, height, 1);
    if (!bitmap)
        return false;
    bool ok = false;
    if (pa::bitmap_fill_rect(bitmap, 0, 0, width, height, 0xFFFFFFFF)) {
        pa::render_page_bitmap(bitmap, page, 0, 0, width, height, 0, 0);
        const auto *buffer = static_cast<const std::uint8_t *>(pa::bitmap_get_buffer(bitmap));
        const int stride = pa::bitmap_get_stride(bitmap);
        const int format = pa::bitmap_get_format(bitmap);
        const int step = format == pa::BITMAP_BGR ? 3 : 4;
        // Compared in 64 bits because width * step can overflow an int. A BGR row of 600 pixels
        // needs a stride of at least 1800 bytes.
        if (buffer && stride >= 1 && format >= pa::BITMAP_BGR && format <= 5
            && static_cast<long long>(stride) >= static_cast<long long>(width) * step) {
            const std::size_t row = static_cast<std::size_t>(width) * static_cast<std::size_t>(step);
            out->width = width;
            out->height = height;
            out->format = format;
            out->bytes_per_pixel = step;
            out->pixels.resize(row * static_cast<std::size_t>(height));
            for (int y = 0; y < height; ++y)
                std::memcpy(out->pixels.data() + row * static_cast<std::size_t>(y),
                            buffer + static_cast<std::size_t>(stride) * static_cast<std::size_t>(y), row);
            ok = true;
        }
    }
    pa::bitmap_destroy(bitmap);
    return ok;
}

} // namespace plexa::translation
