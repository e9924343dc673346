/*
 * Makes, fills and frees pixel buffers whose memory is either allocated here or lent by the
 * caller. bitmap_create_ex checks format, size and stride once, and the fill and the getters rely
 * on the fields it stored. The fill and the getters take a null bitmap and answer with false,
 * zero, null or the unknown format.
 */
#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfBitmap_p.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace plexa::pdfapi {

namespace {

int bytes_per_pixel(int format)
{
    switch (format) {
    case BITMAP_GRAY:
        return 1;
    case BITMAP_BGR:
        return 3;
    case BITMAP_BGRX:
    case BITMAP_BGRA:
        return 4;
    default:
        return 0;
    }
}

} // namespace

// With first_scan the pixels stay the caller's: data points at them, owned stays empty, and they
// must outlive the bitmap. Without it the stride argument is ignored and the buffer starts zeroed.
Bitmap *bitmap_create_ex(int width, int height, int format, void *first_scan, int stride)
{
    const int bpp = bytes_per_pixel(format);
    // Sizes whose buffer would not fit an int stride or 2 GiB are refused.
    if (bpp == 0 || width <= 0 || height <= 0 || width > (INT32_MAX - 3) / bpp
        || std::size_t(width) * std::size_t(height) * std::size_t(bpp) > std::size_t(INT32_MAX))
        return nullptr;
    auto bitmap = std::make_unique<Bitmap>();
    bitmap->width = width;
    bitmap->height = height;
    bitmap->format = format;
    if (first_scan) {
        if (stride < width * bpp)
            return nullptr;
        bitmap->stride = stride;
        bitmap->data = static_cast<uint8_t *>(first_scan);
    } else {
        // Rows are padded to a multiple of four bytes: five BGR pixels take 15 bytes, and (15 + 3)
        // / 4 * 4 gives 16. The width limit above keeps the + 3 from overflowing an int.
        bitmap->stride = (width * bpp + 3) / 4 * 4;
        try {
            bitmap->owned.assign(std::size_t(bitmap->stride) * std::size_t(height), 0);
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        bitmap->data = bitmap->owned.data();
    }
    return bitmap.release();
}

Bitmap *bitmap_create(int width, int height, int alpha)
{
    return bitmap_create_ex(width, height, alpha ? BITMAP_BGRA : BITMAP_BGRX, nullptr, 0);
}

void bitmap_destroy(Bitmap *bitmap)
{
    delete bitmap;
}

bool bitmap_fill_rect(Bitmap *bitmap, int left, int top, int width, int height, unsigned long color)
{
    if (!bitmap)
        return false;
    // The rectangle is clipped to the bitmap, with the sums in long long so that left + width
    // cannot overflow. One that lies outside or is empty writes nothing and still returns true.
    const int x0 = std::max(0, left), y0 = std::max(0, top);
    const int x1 = int(std::min<long long>(bitmap->width, (long long)left + width));
    const int y1 = int(std::min<long long>(bitmap->height, (long long)top + height));
    const uint8_t a = uint8_t(color >> 24), r = uint8_t(color >> 16), g = uint8_t(color >> 8), b = uint8_t(color);
    const int bpp = bytes_per_pixel(bitmap->format);
    for (int y = y0; y < y1; ++y) {
        uint8_t *row = bitmap->data + std::size_t(y) * bitmap->stride;
        for (int x = x0; x < x1; ++x) {
            uint8_t *p = row + std::size_t(x) * bpp;
            if (bpp == 1) {
                // The weights add up to 1000, so white stays 255; pure red gives 255 * 299 / 1000
                // = 76.
                p[0] = uint8_t((r * 299 + g * 587 + b * 114) / 1000);
                continue;
            }
            p[0] = b, p[1] = g, p[2] = r;
            // Pixels are overwritten, not blended: BGRA keeps the colour's alpha as given, the
            // other four-byte format gets 0xFF.
            if (bpp == 4)
                p[3] = bitmap->format == BITMAP_BGRA ? a : 0xFF;
        }
    }
    return true;
}

void *bitmap_get_buffer(Bitmap *bitmap)
{
    return bitmap ? bitmap->data : nullptr;
}

int bitmap_get_width(Bitmap *bitmap)
{
    return bitmap ? bitmap->width : 0;
}

int bitmap_get_height(Bitmap *bitmap)
{
    return bitmap ? bitmap->height : 0;
}

int bitmap_get_stride(Bitmap *bitmap)
{
    return bitmap ? bitmap->stride : 0;
}

int bitmap_get_format(Bitmap *bitmap)
{
    return bitmap ? bitmap->format : BITMAP_UNKNOWN;
}

} // namespace plexa::pdfapi
