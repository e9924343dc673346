/*
 * Finds how many quarter turns set a scanned page upright, turns its raster by that number, and
 * carries text boxes read on the turned raster back to the page's own. Pixels are four bytes each
 * in packed rows. The pixel mapping in turn_page_bitmap and the `back` mapping in
 * move_text_to_page_frame undo each other, so a change to one needs the matching change in the
 * other. A raster that is empty or shorter than its size claims counts as 0 turns and is returned
 * unturned.
 */
#include "pdf/ocr/scan/PageTurn.h"

#include "pdf/ocr/engines/PageOrientation.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace plexa::scan_pdf {

namespace {

// Orientation reads best near the 300 dpi of office scans; finer renders are reduced.
constexpr double kOrientationDpi = 300;

} // namespace

int detect_page_upright_turns(const plexa::pdf::PageBitmap &page, const std::string &tessdata_dir, double dpi)
{
    const int w = page.width;
    const int h = page.height;
    if (w < 1 || h < 1 || page.pixels.size() < std::size_t(w) * std::size_t(h) * 4)
        return 0;
    // Reduction starts only above 450 dpi: 600 gives step 2 and a 300 dpi sample, while 500 still
    // floors to 1. Rows and columns left over after the last full cell are dropped.
    const int step = dpi > kOrientationDpi * 1.5 ? int(std::floor(dpi / kOrientationDpi)) : 1;
    const int gw = w / step;
    const int gh = h / step;
    if (gw < 1 || gh < 1)
        return 0;
    // Each sample is the darkest of its cell, so thin strokes survive the reduction.
    std::vector<std::uint8_t> gray(std::size_t(gw) * std::size_t(gh));
    for (int gy = 0; gy < gh; ++gy)
        for (int gx = 0; gx < gw; ++gx) {
            int darkest = 255;
            for (int y = gy * step; y < (gy + 1) * step; ++y)
                for (int x = gx * step; x < (gx + 1) * step; ++x) {
                    const std::uint8_t *p = page.pixels.data() + (std::size_t(y) * std::size_t(w) + x) * 4;
                    darkest = std::min(darkest, (int(p[0]) + int(p[1]) + int(p[2])) / 3);
                }
            gray[std::size_t(gy) * std::size_t(gw) + gx] = std::uint8_t(darkest);
        }
    // The sampled raster has a lower resolution, so the detector is told dpi / step.
    return plexa::ocr::detect_upright_quarter_turns(tessdata_dir, gray.data(), gw, gh, int(std::lround(dpi / step)));
}

plexa::pdf::PageBitmap turn_page_bitmap(const plexa::pdf::PageBitmap &page, int quarter_turns)
{
    // The second modulo brings negative turns into 0..3: -1 gives 3.
    const int k = ((quarter_turns % 4) + 4) % 4;
    const int w = page.width;
    const int h = page.height;
    if (k == 0 || w < 1 || h < 1 || page.pixels.size() < std::size_t(w) * std::size_t(h) * 4)
        return page;
    plexa::pdf::PageBitmap out;
    out.width = k == 2 ? w : h;
    out.height = k == 2 ? h : w;
    out.page_width = k == 2 ? page.page_width : page.page_height;
    out.page_height = k == 2 ? page.page_height : page.page_width;
    out.pixels.resize(std::size_t(w) * std::size_t(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int u = x;
            int v = y;
            switch (k) {
            case 1: u = h - 1 - y, v = x; break;
            case 2: u = w - 1 - x, v = h - 1 - y; break;
            default: u = y, v = w - 1 - x; break;
            }
            std::copy_n(page.pixels.data() + (std::size_t(y) * std::size_t(w) + x) * 4, 4,
                        out.pixels.data() + (std::size_t(v) * std::size_t(out.width) + u) * 4);
        }
    return out;
}

void move_text_to_page_frame(ReconstructedText &text, int quarter_turns, int width, int height)
{
    const int k = ((quarter_turns % 4) + 4) % 4;
    // (u, v) on the turned raster back to (x, y) on the page raster.
    const auto back = [&](double u, double v) -> std::pair<double, double> {
        switch (k) {
        case 1: return {v, height - u};
        case 2: return {width - u, height - v};
        case 3: return {width - v, u};
        default: return {u, v};
        }
    };
    // Two opposite corners suffice, but a turn swaps which is smaller. With one turn and height
    // 100, (10, 20)-(30, 40) gives (20, 90) and (40, 70), so y becomes 70..90.
    const auto a = back(text.x0, text.y0);
    const auto b = back(text.x1, text.y1);
    text.x0 = std::min(a.first, b.first);
    text.x1 = std::max(a.first, b.first);
    text.y0 = std::min(a.second, b.second);
    text.y1 = std::max(a.second, b.second);
    text.quarter_turns = std::uint8_t(k);
}

} // namespace plexa::scan_pdf
