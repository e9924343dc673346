/*
 * Draws synthetic bitmaps for the region tests: a page of one grey level, rectangles on it, and
 * rows of hollow boxes that pass for letters. The drawing functions change the bitmap they are
 * given and leave its alpha alone.
 */
#include "RegionTests.h"

#include <algorithm>

namespace RegionTests {

plexa::pdf::PageBitmap page(int width, int height, std::uint8_t grey)
{
    plexa::pdf::PageBitmap bitmap;
    bitmap.width = width;
    bitmap.height = height;
    // This sets alpha to grey as well; the loop after it makes the page opaque.
    bitmap.pixels.assign(std::size_t(width) * std::size_t(height) * 4, grey);
    for (std::size_t i = 3; i < bitmap.pixels.size(); i += 4)
        bitmap.pixels[i] = 255;
    return bitmap;
}

void fill(plexa::pdf::PageBitmap &page, int x0, int y0, int x1, int y1, std::uint8_t grey)
{
    for (int y = std::max(y0, 0); y < std::min(y1, page.height); ++y)
        for (int x = std::max(x0, 0); x < std::min(x1, page.width); ++x)
            for (int c = 0; c < 3; ++c)
                page.pixels[(std::size_t(y) * std::size_t(page.width) + std::size_t(x)) * 4 + std::size_t(c)] = grey;
}

// Boxes start glyph + gap apart: with 20 and 5 they stand at x, x + 25, x + 50.
void glyphRow(plexa::pdf::PageBitmap &page, int x, int y, int count, int glyph, int gap, int height)
{
    for (int i = 0; i < count; ++i) {
        const int left = x + i * (glyph + gap);
        // An open box, like a letter, not a solid block.
        fill(page, left, y, left + glyph, y + 2);
        fill(page, left, y + height - 2, left + glyph, y + height);
        fill(page, left, y, left + 2, y + height);
        fill(page, left + glyph - 2, y, left + glyph, y + height);
    }
}

} // namespace RegionTests
