// The raster measures of the scan stages against one pass that reads every
// byte of the same buffer (the floor):
//   classify_engineering_raster on a 1400 x 990 preview      target: at most 6x the floor
//   make_ocr_variants(tile, true) on a 1536 x 1536 RGB tile  target: at most 10x the floor
//   estimate_text_foreground on a whole A4 page at 300 dpi   target: under 1 ms (sampling bound)
// Each figure is the best of several runs. Usage: bench_ocr_raster

#include "pdf/ocr/scan/EngineeringRaster.h"
#include "pdf/ocr/scan/OcrEvidenceTests.h"
#include "pdf/ocr/scan/OcrImageVariants.h"

#include <QElapsedTimer>

#include <algorithm>
#include <malloc.h>
#include <cstdint>
#include <cstdio>
#include <vector>

using namespace plexa::scan_pdf;

namespace {

volatile std::uint64_t g_sink = 0;

template <typename F>
double bestSeconds(int runs, F f)
{
    double best = 1e9;
    for (int k = 0; k < runs; ++k) {
        QElapsedTimer timer;
        timer.start();
        f();
        best = std::min(best, timer.nsecsElapsed() / 1e9);
    }
    return best;
}

double floorSeconds(const std::vector<std::uint8_t> &bytes)
{
    return bestSeconds(20, [&] {
        std::uint64_t sum = 0;
        for (std::uint8_t b : bytes)
            sum += b;
        g_sink = g_sink + sum;
    });
}

// White paper with a frame, rules every 40 px and short ink marks like lettering.
void drawSheet(std::vector<std::uint8_t> &pixels, int width, int height, int channels)
{
    std::fill(pixels.begin(), pixels.end(), std::uint8_t(250));
    const auto ink = [&](int x, int y) {
        std::uint8_t *p = pixels.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * std::size_t(channels);
        for (int c = 0; c < std::min(channels, 3); ++c)
            p[c] = 20;
    };
    for (int x = 10; x < width - 10; ++x) {
        ink(x, 10);
        ink(x, height - 11);
    }
    for (int y = 10; y < height - 10; ++y) {
        ink(10, y);
        ink(width - 11, y);
    }
    for (int y = 50; y < height - 20; y += 40) {
        for (int x = 30; x < width - 30; ++x)
            ink(x, y);
        for (int x = 40; x < width - 60; x += 14)
            for (int dy = 8; dy < 20; ++dy)
                for (int dx = 0; dx < 2 + (x / 14) % 5; ++dx)
                    ink(x + dx, y + dy);
    }
}

} // namespace

int main()
{
    // Keep freed blocks in the heap: each run's planes then reuse warm pages.
    // Fresh pages cost about 8 ms per MB on the virtual machines we measure on,
    // which would time the hypervisor's page faults rather than the passes.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024); // the largest it takes
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
    plexa::pdf::PageBitmap preview;
    preview.width = 1400;
    preview.height = 990;
    preview.pixels.resize(std::size_t(preview.width) * std::size_t(preview.height) * 4);
    drawSheet(preview.pixels, preview.width, preview.height, 4);
    const double previewFloor = floorSeconds(preview.pixels);
    EngineeringRasterAssessment assessment;
    const double classify = bestSeconds(10, [&] { assessment = classify_engineering_raster(preview, 300); });
    std::printf("classify_engineering_raster 1400x990: %.2f ms, floor %.3f ms, %.1fx (target <= 6x); verdict %s score %d\n",
                classify * 1e3, previewFloor * 1e3, classify / previewFloor,
                engineering_raster_verdict_name(assessment.verdict), assessment.score);

    plexa::ocr::TextCrop tile;
    tile.width = 1536;
    tile.height = 1536;
    tile.pixels.resize(std::size_t(tile.width) * std::size_t(tile.height) * 3);
    drawSheet(tile.pixels, tile.width, tile.height, 3);
    const double tileFloor = floorSeconds(tile.pixels);
    std::size_t count = 0;
    const double variants = bestSeconds(5, [&] { count = make_ocr_variants(tile, true).size(); });
    std::printf("make_ocr_variants 1536x1536 with binary: %.2f ms, floor %.3f ms, %.1fx (target <= 10x); %zu variants\n",
                variants * 1e3, tileFloor * 1e3, variants / tileFloor, count);

    const int pageWidth = 2480;
    const int pageHeight = 3508;
    std::vector<unsigned char> page(std::size_t(pageWidth) * std::size_t(pageHeight) * 4);
    drawSheet(page, pageWidth, pageHeight, 4);
    InkColor color;
    const double foreground = bestSeconds(20, [&] {
        color = estimate_text_foreground(page, pageWidth, pageHeight,
                                         plexa::ocr::TextRegion{0, 0, double(pageWidth), double(pageHeight), 0});
    });
    std::printf("estimate_text_foreground on a 2480x3508 page box: %.3f ms (target < 1 ms); ink %d,%d,%d\n",
                foreground * 1e3, color.red, color.green, color.blue);
    return 0;
}
