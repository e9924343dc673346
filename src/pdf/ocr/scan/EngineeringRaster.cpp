/*
 * Measures how much a page bitmap looks like line drawing and turns the measures into a verdict.
 * One pass builds a luma map and an ink mask; the mask yields the long horizontal and vertical
 * runs, the luma map the edges and the light cells of a grid. Too little ink ends the work early
 * as blank. The measures must then all pass their gates before points are summed, so a strong one
 * cannot make up for one that fails.
 */
#include "pdf/ocr/scan/EngineeringRaster.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

namespace plexa::scan_pdf {

namespace {

// Marks every maximal run of ink of at least `min_run` pixels in one row.
void mark_row_runs(const std::uint8_t *ink, std::uint8_t *runs, std::size_t count, std::size_t min_run)
{
    // `end` is one past the run, so ink on pixels 3 to 10 has length 8 and is kept when `min_run`
    // is 8. Marks are set and never cleared, because the column scan adds to the same mask.
    std::size_t i = 0;
    while (i < count) {
        if (!ink[i]) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < count && ink[end])
            ++end;
        if (end - i >= min_run)
            std::fill(runs + i, runs + end, std::uint8_t(1));
        i = end;
    }
}

} // namespace

const char *engineering_raster_verdict_name(EngineeringRasterVerdict verdict)
{
    switch (verdict) {
    case EngineeringRasterVerdict::engineering_drawing: return "engineering_drawing";
    case EngineeringRasterVerdict::blank: return "blank";
    default: return "not_engineering";
    }
}

EngineeringRasterAssessment classify_engineering_raster(const plexa::pdf::PageBitmap &page, double dpi)
{
    EngineeringRasterAssessment result;
    result.dpi = dpi;
    if (page.width < 64 || page.height < 64)
        return result;
    // Sizes in std::size_t: an A0 page at 600 dpi has 2^29 pixels, 2^31 bytes.
    const std::size_t width = std::size_t(page.width);
    const std::size_t height = std::size_t(page.height);
    const std::size_t n = width * height;
    // Rows are taken as packed, four bytes a pixel. The loops below index without checks, so a
    // short buffer has to stop here.
    if (page.pixels.size() / 4 < n)
        return result;

    std::vector<std::uint8_t> luma(n);
    std::vector<std::uint8_t> ink(n);
    std::size_t white = 0;
    std::size_t inked = 0;
    std::size_t midtone = 0;
    const std::uint8_t *px = page.pixels.data();
    for (std::size_t i = 0; i < n; ++i, px += 4) {
        // The weights add up to 256, so the shift brings white back to exactly 255; the fourth
        // byte is not read. The bands overlap: luma 100 is both ink and midtone, 230 is midtone
        // only, 240 is none of the three.
        const unsigned l = (77u * px[0] + 150u * px[1] + 29u * px[2]) >> 8;
        luma[i] = std::uint8_t(l);
        white += l > 244 ? 1 : 0;
        const bool dark = l <= 222;
        ink[i] = dark ? 1 : 0;
        inked += dark ? 1 : 0;
        midtone += (l >= 46 && l <= 237) ? 1 : 0;
    }
    result.white_ratio = double(white) / double(n);
    result.ink_ratio = double(inked) / double(n);
    result.midtone_ratio = double(midtone) / double(n);
    // On 1000 × 1000 pixels, 1499 ink pixels are blank and 1500 go on. Past this point `inked` is
    // above 0, which the division for `line_run_ratio` needs.
    if (result.ink_ratio < 0.0015) {
        result.verdict = EngineeringRasterVerdict::blank;
        return result;
    }

    std::vector<std::uint8_t> runs(n);
    // A side of 1400 px gives 7, raised to 8; one of 3600 px gives 20.
    const std::size_t min_row_run = std::max<std::size_t>(width / 180, 8);
    const std::size_t min_column_run = std::max<std::size_t>(height / 180, 8);
    for (std::size_t y = 0; y < height; ++y)
        mark_row_runs(ink.data() + y * width, runs.data() + y * width, width, min_row_run);
    // Columns row by row, with one open run length per column: walking each
    // column with a stride of a whole row misses the cache on every pixel.
    std::vector<std::size_t> open_run(width, 0);
    // `end_row` is the first row after the run: 10 open pixels closed at row 20 mark rows 10 to
    // 19.
    const auto close_column_run = [&](std::size_t x, std::size_t end_row) {
        if (open_run[x] >= min_column_run)
            for (std::size_t y = end_row - open_run[x]; y < end_row; ++y)
                runs[y * width + x] = 1;
        open_run[x] = 0;
    };
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t *row = ink.data() + y * width;
        for (std::size_t x = 0; x < width; ++x) {
            if (row[x])
                ++open_run[x];
            else if (open_run[x])
                close_column_run(x, y);
        }
    }
    // Runs that reach the bottom edge meet no lighter pixel that would close them.
    for (std::size_t x = 0; x < width; ++x)
        if (open_run[x])
            close_column_run(x, height);
    std::size_t marked = 0;
    // A pixel where a row run crosses a column run counts once, so the ratio cannot pass 1.
    for (std::uint8_t r : runs)
        marked += r;
    result.line_run_ratio = double(marked) / double(inked);

    std::size_t strong = 0;
    std::size_t axis = 0;
    for (std::size_t y = 1; y + 1 < height; ++y) {
        const std::uint8_t *up = luma.data() + (y - 1) * width;
        const std::uint8_t *mid = up + width;
        const std::uint8_t *down = mid + width;
        for (std::size_t x = 1; x + 1 < width; ++x) {
            const int gx = (up[x + 1] + 2 * mid[x + 1] + down[x + 1]) - (up[x - 1] + 2 * mid[x - 1] + down[x - 1]);
            const int gy = (down[x - 1] + 2 * down[x] + down[x + 1]) - (up[x - 1] + 2 * up[x] + up[x + 1]);
            const int a = std::abs(gx);
            const int b = std::abs(gy);
            const int high = std::max(a, b);
            // A straight step between two flat tones gives four times their difference: 38 levels
            // give 152 and count, 37 give 148 and do not.
            if (high <= 149)
                continue;
            ++strong;
            axis += high >= 3 * std::min(a, b) ? 1 : 0;
        }
    }
    result.edge_density = double(strong) / double(n);
    result.axis_edge_ratio = strong ? double(axis) / double(strong) : 0.0;

    std::size_t white_cells = 0;
    std::size_t cells = 0;
    for (std::size_t r = 0; r < 8; ++r) {
        // Multiplying before dividing makes the cells meet without gap or overlap: 100 px are cut
        // at 0, 12, 25, 37 and so on up to 100.
        const std::size_t y0 = height * r / 8;
        const std::size_t y1 = height * (r + 1) / 8;
        for (std::size_t c = 0; c < 8; ++c) {
            const std::size_t x0 = width * c / 8;
            const std::size_t x1 = width * (c + 1) / 8;
            const std::size_t area = (y1 - y0) * (x1 - x0);
            if (area == 0)
                continue;
            ++cells;
            std::size_t light = 0;
            for (std::size_t y = y0; y < y1; ++y) {
                const std::uint8_t *row = luma.data() + y * width;
                for (std::size_t x = x0; x < x1; ++x)
                    light += row[x] > 244 ? 1 : 0;
            }
            white_cells += double(light) / double(area) >= 0.82 ? 1 : 0;
        }
    }
    result.white_cell_ratio = cells ? double(white_cells) / double(cells) : 0.0;

    const EngineeringRasterAssessment &m = result;
    const bool gates = m.ink_ratio <= 0.32 && dpi >= 135 && m.white_ratio >= 0.64 && m.midtone_ratio <= 0.24
                       && m.edge_density >= 0.003 && m.axis_edge_ratio >= 0.48 && m.line_run_ratio >= 0.05
                       && m.white_cell_ratio >= 0.25;
    if (!gates)
        return result;
    // Seven points are needed. A 150 dpi page with midtone 0.10, line runs 0.08, white 0.75, edges
    // 0.01, axis share 0.55 and white cells 0.6 gets 1 + 1 + 0 + 1 + 1 + 1 + 1 + 1 = 7 and passes;
    // with white cells 0.5 it stays at 6 and keeps the default verdict.
    int score = 1;
    score += m.midtone_ratio <= 0.06 ? 2 : m.midtone_ratio <= 0.14 ? 1 : 0;
    score += dpi >= 170 ? 1 : 0;
    score += m.line_run_ratio >= 0.12 ? 2 : m.line_run_ratio >= 0.07 ? 1 : 0;
    score += m.white_ratio >= 0.82 ? 2 : m.white_ratio >= 0.7 ? 1 : 0;
    score += m.edge_density >= 0.008 ? 1 : 0;
    score += m.axis_edge_ratio >= 0.62 ? 2 : m.axis_edge_ratio >= 0.52 ? 1 : 0;
    score += m.white_cell_ratio >= 0.55 ? 1 : 0;
    result.score = score;
    if (score > 6)
        result.verdict = EngineeringRasterVerdict::engineering_drawing;
    return result;
}

} // namespace plexa::scan_pdf
