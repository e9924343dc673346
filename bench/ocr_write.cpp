// Old-ink clean-up and page writing of the scanned-page rewriter:
//   mask, count, restore, count on an A4 page at 300 dpi     target: under 1 s on one core
//   the same on an A1 page at 300 dpi                         target: under 3 s on one core
//   peak memory of the clean-up                               target: at most 6 rasters
//   doctool ocr write-page of the generated A4 scan (render, clean, write,
//   save, reopen audit, publication)                          target: under 2 s
// and the written file's size beside the input's JPEG and OCRmyPDF's output
// of the same page (when ocrmypdf is installed). Usage: bench_ocr_write

#include "BenchSupport.h"

#include "pdf/ocr/scan/TextMasks.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <vector>

#include <sys/resource.h>

using namespace plexa::scan_pdf;

namespace {

double peakResidentBytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) * 1024.0;
}

// A drawing sheet: frame, table rules every 120 px crossing lines of
// glyph-like marks, one text per line.
std::vector<ReconstructedText> drawSheet(std::vector<std::uint8_t> &pixels, int width, int height)
{
    std::fill(pixels.begin(), pixels.end(), std::uint8_t(250));
    const auto ink = [&](int x, int y) {
        std::uint8_t *p = pixels.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
        p[0] = p[1] = p[2] = 20;
    };
    for (int x = 20; x < width - 20; ++x)
        for (int t = 0; t < 3; ++t)
            ink(x, 20 + t), ink(x, height - 23 + t);
    for (int y = 20; y < height - 20; ++y)
        for (int t = 0; t < 3; ++t)
            ink(20 + t, y), ink(width - 23 + t, y), ink(width / 3 + t, y);
    std::vector<ReconstructedText> texts;
    for (int y = 80; y + 60 < height; y += 120) {
        for (int x = 30; x < width - 30; ++x)
            ink(x, y + 42);
        for (int start = 60; start + 700 < width; start += 900) {
            int x = start;
            for (int k = 0; k < 24; ++k, x += 28)
                for (int dy = 0; dy < 34; ++dy)
                    for (int dx = 0; dx < 20; ++dx)
                        if (dy < 3 || dy > 30 || dx < 3 || dx > 16)
                            ink(x + dx, y + dy);
            ReconstructedText t;
            t.text = "TEXT";
            t.x0 = start - 3;
            t.y0 = y - 3;
            t.x1 = x;
            t.y1 = y + 37;
            texts.push_back(t);
        }
    }
    return texts;
}

void cleanPage(const char *name, int width, int height, double target, bool peak)
{
    const double rss0 = peakResidentBytes();
    std::vector<std::uint8_t> page(std::size_t(width) * std::size_t(height) * 4);
    const std::vector<ReconstructedText> texts = drawSheet(page, width, height);
    const std::vector<std::uint8_t> original = page;
    double best = 1e9;
    InkCleanup cleanup;
    for (int run = 0; run < 3; ++run) {
        std::copy(original.begin(), original.end(), page.begin());
        const double cpu = BenchSupport::processCpuSeconds();
        cleanup = clean_text_ink(page, width, height, texts, 2);
        best = std::min(best, BenchSupport::processCpuSeconds() - cpu);
    }
    // The copy of the original kept for the runs is one raster beyond the clean-up's own.
    const double rasters = (peakResidentBytes() - rss0) / double(page.size()) - 1.0;
    std::printf("clean-up %s %dx%d, %zu texts: %.3f s CPU (target < %.0f s)", name, width, height, texts.size(), best,
                target);
    if (peak)
        std::printf(", peak %.1f rasters (target <= 6)", rasters);
    std::printf("; cleanup=%llu protected=%llu ratio=%.4f\n",
                static_cast<unsigned long long>(cleanup.mask.cleanup_pixel_count),
                static_cast<unsigned long long>(cleanup.mask.protected_pixel_count), cleanup.ratio);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
    // The largest first: the peak resident size only grows.
    cleanPage("A1", 7016, 9933, 3, true);
    cleanPage("A4", 2480, 3508, 1, false);

    QTemporaryDir scratch;
    const QString python = QStringLiteral("/usr/bin/python3");
    const QString scans = QString::fromUtf8(ZVK_BENCH_DIR) + QStringLiteral("/../tests/data/ocr/make_scans.py");
    BenchSupport::runSeconds(python, {scans, scratch.path(), QStringLiteral("zh-en-a4")});
    const QString input = scratch.filePath(QStringLiteral("zh-en-a4.pdf"));
    if (QFileInfo(input).size() <= 0) {
        std::fprintf(stderr, "make_scans.py wrote no zh-en-a4.pdf\n");
        return 1;
    }
    const QString output = scratch.filePath(QStringLiteral("written.pdf"));
    const QString doctool = QCoreApplication::applicationDirPath() + QStringLiteral("/doctool");
    QByteArray printed;
    const double seconds = BenchSupport::runSeconds(
        doctool, {QStringLiteral("ocr"), QStringLiteral("write-page"), input, output, QStringLiteral("--page"),
                  QStringLiteral("1"), QStringLiteral("--texts"), scratch.filePath(QStringLiteral("zh-en-a4.tsv"))},
        &printed);
    std::printf("doctool ocr write-page A4 at 300 dpi: %.2f s wall (target < 2 s); %s", seconds,
                printed.left(printed.indexOf('\n') + 1).constData());
    const qint64 written = QFileInfo(output).size();
    const qint64 source = QFileInfo(input).size();
    std::printf("output %lld bytes: %.2fx the input's JPEG page (%lld bytes)", static_cast<long long>(written),
                double(written) / double(source), static_cast<long long>(source));
    const QString peer = scratch.filePath(QStringLiteral("ocrmypdf.pdf"));
    const double peerSeconds = BenchSupport::runSeconds(
        QStringLiteral("ocrmypdf"),
        {QStringLiteral("-q"), QStringLiteral("--output-type"), QStringLiteral("pdf"), QStringLiteral("-l"),
         QStringLiteral("chi_sim+eng"), input, peer});
    if (QFileInfo(peer).size() > 0)
        std::printf(", %.2fx OCRmyPDF's output (%lld bytes, %.1f s)\n", double(written) / double(QFileInfo(peer).size()),
                    static_cast<long long>(QFileInfo(peer).size()), peerSeconds);
    else
        std::printf("; OCRmyPDF unavailable\n");
    return 0;
}
