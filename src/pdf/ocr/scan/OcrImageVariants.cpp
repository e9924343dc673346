#include "pdf/ocr/scan/OcrImageVariants.h"
#include "pdf/ocr/scan/OcrImageVariants_p.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace plexa::scan_pdf {

namespace {

inline int grey_of(const std::uint8_t *p)
{
    return int((299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u);
}

std::vector<std::uint8_t> grey_plane(const plexa::ocr::TextCrop &crop)
{
    const std::size_t n = std::size_t(crop.width) * std::size_t(crop.height);
    std::vector<std::uint8_t> grey(n);
    const std::uint8_t *p = crop.pixels.data();
    for (std::size_t i = 0; i < n; ++i, p += 3)
        grey[i] = std::uint8_t(grey_of(p));
    return grey;
}

plexa::ocr::TextCrop expand_grey(const std::vector<std::uint8_t> &grey, int width, int height)
{
    plexa::ocr::TextCrop out;
    out.width = width;
    out.height = height;
    out.pixels.resize(grey.size() * 3);
    std::uint8_t *p = out.pixels.data();
    for (std::uint8_t g : grey) {
        p[0] = p[1] = p[2] = g;
        p += 3;
    }
    return out;
}

// Summed-area table of (width + 1) × (height + 1) doubles over f(grey).
template <typename F>
std::vector<double> integral_image(const std::vector<std::uint8_t> &grey, std::size_t width, std::size_t height, F f)
{
    const std::size_t stride = width + 1;
    std::vector<double> table(stride * (height + 1), 0.0);
    for (std::size_t y = 0; y < height; ++y) {
        double row_sum = 0;
        const std::uint8_t *g = grey.data() + y * width;
        const double *above = table.data() + y * stride;
        double *here = table.data() + (y + 1) * stride;
        for (std::size_t x = 0; x < width; ++x) {
            row_sum += f(g[x]);
            here[x + 1] = above[x + 1] + row_sum;
        }
    }
    return table;
}

// Calls visit(index, window pixel count, x0, y0, x1, y1) for every pixel, the
// window being the pixel's square of radius r clipped to the image.
template <typename Visit>
void for_each_window(std::size_t width, std::size_t height, std::size_t r, Visit visit)
{
    for (std::size_t y = 0; y < height; ++y) {
        const std::size_t y0 = y > r ? y - r : 0;
        const std::size_t y1 = std::min(y + r + 1, height);
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t x0 = x > r ? x - r : 0;
            const std::size_t x1 = std::min(x + r + 1, width);
            visit(y * width + x, std::max<std::size_t>((x1 - x0) * (y1 - y0), 1), x0, y0, x1, y1);
        }
    }
}

inline double window_sum(const std::vector<double> &table, std::size_t stride, std::size_t x0, std::size_t y0,
                         std::size_t x1, std::size_t y1)
{
    return table[y1 * stride + x1] - table[y0 * stride + x1] - table[y1 * stride + x0] + table[y0 * stride + x0];
}

} // namespace

ImageAnalysis analyze_image(const plexa::ocr::TextCrop &crop)
{
    ImageAnalysis result;
    if (!crop.usable())
        return result;
    const std::size_t width = std::size_t(crop.width);
    const std::size_t height = std::size_t(crop.height);
    const std::size_t n = width * height;

    std::array<std::size_t, 256> histogram{};
    std::size_t colourful = 0;
    double gradient_sum = 0;
    std::size_t differences = 0;
    std::vector<int> previous_row(width, 0);
    const std::uint8_t *p = crop.pixels.data();
    for (std::size_t y = 0; y < height; ++y) {
        int left = 0;
        for (std::size_t x = 0; x < width; ++x, p += 3) {
            const int g = grey_of(p);
            ++histogram[std::size_t(g)];
            const int spread = std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
            colourful += spread > 23 ? 1 : 0;
            if (x > 0) {
                gradient_sum += std::abs(g - left);
                ++differences;
            }
            if (y > 0) {
                gradient_sum += std::abs(g - previous_row[x]);
                ++differences;
            }
            left = g;
            previous_row[x] = g;
        }
    }

    const auto percentile = [&](double share) {
        const auto threshold = std::size_t(std::floor(share * double(std::max<std::size_t>(n - 1, 1))));
        std::size_t cumulative = 0;
        for (std::size_t k = 0; k < 256; ++k) {
            cumulative += histogram[k];
            if (cumulative > threshold)
                return int(k);
        }
        return 255;
    };
    result.low = percentile(0.02);
    result.median = percentile(0.5);
    result.high = percentile(0.98);
    result.contrast_range = double(result.high - result.low);
    result.mean_gradient = differences ? gradient_sum / double(differences) : 0.0;
    result.colour_ratio = double(colourful) / double(std::max<std::size_t>(n, 1));
    result.light_background = result.median > 149;
    result.low_contrast = result.mean_gradient < 3 || result.contrast_range < 110;
    result.dark_background = result.median < 105;
    return result;
}

std::vector<OcrImageVariant> make_ocr_variants(const plexa::ocr::TextCrop &crop, bool with_binary)
{
    std::vector<OcrImageVariant> variants;
    if (!crop.usable())
        return variants;
    const ImageAnalysis analysis = analyze_image(crop);
    const std::size_t width = std::size_t(crop.width);
    const std::size_t height = std::size_t(crop.height);
    const std::size_t n = width * height;
    const std::vector<std::uint8_t> grey = grey_plane(crop);

    plexa::ocr::TextCrop original;
    original.width = crop.width;
    original.height = crop.height;
    original.pixels.assign(crop.pixels.begin(), crop.pixels.begin() + long(n * 3));
    variants.push_back({0, "original", std::move(original)});

    {
        int base = 0;
        int top = 255;
        if (analysis.low + 4 < analysis.high) {
            base = analysis.low;
            top = analysis.high;
        }
        const int range = std::max(top - base, 1);
        std::array<std::uint8_t, 256> map{};
        for (int g = 0; g < 256; ++g) {
            const int v = std::clamp((g - base) * 255 / range, 0, 255);
            map[std::size_t(g)] = std::uint8_t(analysis.dark_background ? 255 - v : v);
        }
        std::vector<std::uint8_t> out(n);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = map[grey[i]];
        variants.push_back({1, "percentile-stretch", expand_grey(out, crop.width, crop.height)});
    }

    const std::size_t stride = width + 1;
    const std::vector<double> sums = integral_image(grey, width, height, [](std::uint8_t g) { return double(g); });
    {
        const std::size_t r = detail::local_contrast_radius(width, height);
        const double gain = analysis.low_contrast ? 2.0 : 1.35;
        std::vector<std::uint8_t> out(n);
        for_each_window(width, height, r,
                        [&](std::size_t i, std::size_t count, std::size_t x0, std::size_t y0, std::size_t x1,
                            std::size_t y1) {
                            const double mean = window_sum(sums, stride, x0, y0, x1, y1) / double(count);
                            const double v = std::round((double(grey[i]) - mean) * gain + 235.0);
                            out[i] = std::uint8_t(std::clamp(v, 0.0, 255.0));
                        });
        variants.push_back({2, "local-contrast", expand_grey(out, crop.width, crop.height)});
    }

    if (with_binary) {
        const std::vector<double> squares =
            integral_image(grey, width, height, [](std::uint8_t g) { return double(g) * double(g); });
        const std::size_t r = detail::adaptive_binary_radius(width, height);
        const bool invert = analysis.dark_background;
        std::vector<std::uint8_t> out(n);
        for_each_window(width, height, r,
                        [&](std::size_t i, std::size_t count, std::size_t x0, std::size_t y0, std::size_t x1,
                            std::size_t y1) {
                            const double c = double(count);
                            const double mean = window_sum(sums, stride, x0, y0, x1, y1) / c;
                            const double variance =
                                std::max(window_sum(squares, stride, x0, y0, x1, y1) / c - mean * mean, 0.0);
                            const double threshold = mean * (1.0 + 0.2 * (std::sqrt(variance) / 128.0 - 1.0));
                            const bool light = double(grey[i]) >= threshold;
                            out[i] = (light != invert) ? 255 : 0;
                        });
        variants.push_back({3, "adaptive-binary", expand_grey(out, crop.width, crop.height)});
    }
    return variants;
}

} // namespace plexa::scan_pdf
