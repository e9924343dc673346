#include "pdf/ocr/scan/OcrImageVariants.h"
#include "pdf/ocr/scan/OcrImageVariants_p.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace plexa::scan_pdf {

namespace {
constexpr int kMinStretchRange = 48;
}

namespace {

inline int grey_of(const std::uint8_t *p)
{
    return int((299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u);
}

// Rounds half away from zero, as std::round, without the library call, so
// that the row loop vectorises; exact for |x| < 2^31 (local contrast stays
// within a few hundred).
inline int round_half_away(double x)
{
    const auto whole = static_cast<std::int32_t>(x); // toward zero
    const double fraction = x - double(whole);       // exact
    return whole + (fraction >= 0.5 ? 1 : 0) - (fraction <= -0.5 ? 1 : 0);
}

// A grey variant is written straight into its RGB image, R = G = B, a row
// at a time onto reserved storage: a page-sized image zeroed first would be
// written twice, and fresh pages are what these images cost most.
plexa::ocr::TextCrop grey_image(std::size_t width, std::size_t height, std::vector<std::uint8_t> storage)
{
    plexa::ocr::TextCrop out;
    out.width = std::int32_t(width);
    out.height = std::int32_t(height);
    out.pixels = std::move(storage);
    out.pixels.clear();
    out.pixels.reserve(width * height * 3);
    return out;
}

// Appends a row of `width` grey values, value(x) for each x.
template <typename Value>
void put_grey_row(plexa::ocr::TextCrop &image, std::size_t width, Value value)
{
    const std::size_t start = image.pixels.size();
    image.pixels.resize(start + width * 3);
    std::uint8_t *p = image.pixels.data() + start;
    for (std::size_t x = 0; x < width; ++x, p += 3)
        p[0] = p[1] = p[2] = value(x);
}

// Sums of grey (and of grey squared) over every pixel's square of radius r,
// clipped to the image, handed over one row at a time: running column sums
// over the window's rows, then a prefix over the row. Integer sums give exactly
// the means and variances of a summed-area table, in O(width) memory instead
// of planes of (width + 1) × (height + 1) doubles, and the row kernels below
// vectorise. A window holds at most 81 × 81 pixels, so its sums fit 32 bits.
struct WindowRow
{
    std::vector<std::int32_t> sums;
    std::vector<std::int32_t> squares; // empty unless asked for
    std::vector<std::int32_t> counts;
};

template <typename Visit>
void for_each_window_row(const std::vector<std::uint8_t> &grey, std::size_t width, std::size_t height, std::size_t r,
                         bool squares, Visit visit)
{
    std::vector<std::size_t> lo(width);
    std::vector<std::size_t> hi(width);
    for (std::size_t x = 0; x < width; ++x) {
        lo[x] = x > r ? x - r : 0;
        hi[x] = std::min(x + r + 1, width);
    }
    std::vector<std::int32_t> columns(width, 0);
    std::vector<std::int32_t> square_columns(squares ? width : 0, 0);
    std::vector<std::int64_t> prefix(width + 1, 0);
    std::vector<std::int64_t> square_prefix(squares ? width + 1 : 0, 0);
    WindowRow row{std::vector<std::int32_t>(width), std::vector<std::int32_t>(squares ? width : 0),
                  std::vector<std::int32_t>(width)};
    const auto add_row = [&](std::size_t y, std::int32_t sign) {
        const std::uint8_t *g = grey.data() + y * width;
        for (std::size_t x = 0; x < width; ++x)
            columns[x] += sign * g[x];
        if (squares)
            for (std::size_t x = 0; x < width; ++x)
                square_columns[x] += sign * std::int32_t(g[x]) * std::int32_t(g[x]);
    };
    std::size_t top = 0;    // first row in the column sums
    std::size_t bottom = 0; // one past the last
    for (std::size_t y = 0; y < height; ++y) {
        const std::size_t y0 = y > r ? y - r : 0;
        const std::size_t y1 = std::min(y + r + 1, height);
        for (; bottom < y1; ++bottom)
            add_row(bottom, 1);
        for (; top < y0; ++top)
            add_row(top, -1);
        for (std::size_t x = 0; x < width; ++x)
            prefix[x + 1] = prefix[x] + columns[x];
        if (squares)
            for (std::size_t x = 0; x < width; ++x)
                square_prefix[x + 1] = square_prefix[x] + square_columns[x];
        const auto rows = std::int32_t(y1 - y0);
        for (std::size_t x = 0; x < width; ++x) {
            row.sums[x] = std::int32_t(prefix[hi[x]] - prefix[lo[x]]);
            row.counts[x] = std::int32_t(hi[x] - lo[x]) * rows;
        }
        if (squares)
            for (std::size_t x = 0; x < width; ++x)
                row.squares[x] = std::int32_t(square_prefix[hi[x]] - square_prefix[lo[x]]);
        visit(y, row);
    }
}

} // namespace

namespace {

// The percentiles, gradient and flags of an analysis from its sums over n
// pixels; the colour share is left at 0.
ImageAnalysis finish_analysis(const std::array<std::size_t, 256> &histogram, std::uint64_t gradient_sum,
                              std::size_t differences, std::size_t n)
{
    ImageAnalysis result;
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
    result.mean_gradient = differences ? double(gradient_sum) / double(differences) : 0.0;
    result.light_background = result.median > 149;
    result.low_contrast = result.mean_gradient < 3 || result.contrast_range < 110;
    result.dark_background = result.median < 105;
    return result;
}

// The analysis, and the grey plane it reads on the way for the variants.
ImageAnalysis analyze(const plexa::ocr::TextCrop &crop, std::vector<std::uint8_t> *grey_plane)
{
    if (!crop.usable())
        return {};
    const std::size_t width = std::size_t(crop.width);
    const std::size_t height = std::size_t(crop.height);
    const std::size_t n = width * height;

    std::array<std::size_t, 256> histogram{};
    std::size_t colourful = 0;
    std::uint64_t gradient_sum = 0; // integer: exact, and no floating-point chain per pixel
    std::size_t differences = 0;
    std::vector<int> previous_row(width, 0);
    if (grey_plane)
        grey_plane->resize(n);
    const std::uint8_t *p = crop.pixels.data();
    for (std::size_t y = 0; y < height; ++y) {
        int left = 0;
        for (std::size_t x = 0; x < width; ++x, p += 3) {
            const int g = grey_of(p);
            if (grey_plane)
                (*grey_plane)[y * width + x] = std::uint8_t(g);
            ++histogram[std::size_t(g)];
            const int spread = std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
            colourful += spread > 23 ? 1 : 0;
            if (x > 0) {
                gradient_sum += std::uint64_t(std::abs(g - left));
                ++differences;
            }
            if (y > 0) {
                gradient_sum += std::uint64_t(std::abs(g - previous_row[x]));
                ++differences;
            }
            left = g;
            previous_row[x] = g;
        }
    }

    ImageAnalysis result = finish_analysis(histogram, gradient_sum, differences, n);
    result.colour_ratio = double(colourful) / double(std::max<std::size_t>(n, 1));
    return result;
}

// The analysis the variants need, from the luma plane alone: percentiles and
// gradient as analyze gives them (integer sums: the same values); the colour
// share, which needs the channels, is left at 0.
ImageAnalysis analyze_luma(const std::vector<std::uint8_t> &grey, std::size_t width, std::size_t height)
{
    const std::size_t n = width * height;
    std::array<std::size_t, 256> histogram{};
    std::uint64_t gradient_sum = 0;
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t *g = grey.data() + y * width;
        for (std::size_t x = 0; x < width; ++x)
            ++histogram[g[x]];
        for (std::size_t x = 1; x < width; ++x)
            gradient_sum += std::uint64_t(std::abs(int(g[x]) - int(g[x - 1])));
        if (y > 0) {
            const std::uint8_t *up = g - width;
            for (std::size_t x = 0; x < width; ++x)
                gradient_sum += std::uint64_t(std::abs(int(g[x]) - int(up[x])));
        }
    }
    const std::size_t differences = (width - 1) * height + width * (height - 1);
    return finish_analysis(histogram, gradient_sum, differences, n);
}

void make_variants(plexa::ocr::TextCrop &&crop, const std::vector<std::uint8_t> &grey,
                   const ImageAnalysis &analysis, std::size_t kinds, std::vector<OcrImageVariant> &variants,
                   std::vector<std::vector<std::uint8_t>> &spare);

// The first `kinds` (1 to 4) variants of the crop into `variants`, whose
// images' storage is reused; analysed from `luma` when given (the crop's
// luma plane: a plane of another size makes none), else from the crop.
void make_first_variants(plexa::ocr::TextCrop &&crop, std::size_t kinds, const std::vector<std::uint8_t> *luma,
                         std::vector<OcrImageVariant> &variants);

} // namespace

void detail::luma_plane(const plexa::ocr::TextCrop &crop, std::vector<std::uint8_t> &grey)
{
    grey.clear();
    if (!crop.usable())
        return;
    const std::size_t n = std::size_t(crop.width) * std::size_t(crop.height);
    grey.resize(n);
    const std::uint8_t *p = crop.pixels.data();
    for (std::size_t i = 0; i < n; ++i, p += 3)
        grey[i] = std::uint8_t(grey_of(p));
}

void detail::make_ocr_variants_of_luma(plexa::ocr::TextCrop &&crop, const std::vector<std::uint8_t> &grey,
                                       std::vector<OcrImageVariant> &variants)
{
    make_first_variants(std::move(crop), 3, &grey, variants);
}

std::vector<OcrImageVariant> detail::make_first_ocr_variants(plexa::ocr::TextCrop &&crop, std::size_t count)
{
    std::vector<OcrImageVariant> variants;
    make_first_variants(std::move(crop), std::min<std::size_t>(count, 4), nullptr, variants);
    return variants;
}

ImageAnalysis analyze_image(const plexa::ocr::TextCrop &crop)
{
    return analyze(crop, nullptr);
}

std::vector<OcrImageVariant> make_ocr_variants(const plexa::ocr::TextCrop &crop, bool with_binary)
{
    if (!crop.usable())
        return {};
    plexa::ocr::TextCrop copy;
    copy.width = crop.width;
    copy.height = crop.height;
    copy.pixels.assign(crop.pixels.begin(), crop.pixels.begin() + long(std::size_t(crop.width) * std::size_t(crop.height) * 3));
    return make_ocr_variants(std::move(copy), with_binary);
}

std::vector<OcrImageVariant> make_ocr_variants(plexa::ocr::TextCrop &&crop, bool with_binary)
{
    std::vector<OcrImageVariant> variants;
    make_ocr_variants(std::move(crop), with_binary, variants);
    return variants;
}

void make_ocr_variants(plexa::ocr::TextCrop &&crop, bool with_binary, std::vector<OcrImageVariant> &variants)
{
    make_first_variants(std::move(crop), with_binary ? 4 : 3, nullptr, variants);
}

namespace {

void make_first_variants(plexa::ocr::TextCrop &&crop, std::size_t kinds, const std::vector<std::uint8_t> *luma,
                         std::vector<OcrImageVariant> &variants)
{
    std::vector<std::vector<std::uint8_t>> spare;
    for (OcrImageVariant &variant : variants)
        spare.push_back(std::move(variant.image.pixels));
    variants.clear();
    if (!crop.usable() || kinds < 1)
        return;
    const std::size_t width = std::size_t(crop.width);
    const std::size_t height = std::size_t(crop.height);
    if (luma) {
        if (luma->size() != width * height)
            return;
        const ImageAnalysis analysis = analyze_luma(*luma, width, height);
        make_variants(std::move(crop), *luma, analysis, kinds, variants, spare);
        return;
    }
    std::vector<std::uint8_t> grey;
    const ImageAnalysis analysis = analyze(crop, &grey);
    make_variants(std::move(crop), grey, analysis, kinds, variants, spare);
}

void make_variants(plexa::ocr::TextCrop &&crop, const std::vector<std::uint8_t> &grey,
                   const ImageAnalysis &analysis, std::size_t kinds, std::vector<OcrImageVariant> &variants,
                   std::vector<std::vector<std::uint8_t>> &spare)
{
    const auto storage = [&](std::size_t kind) {
        return kind < spare.size() ? std::move(spare[kind]) : std::vector<std::uint8_t>();
    };
    const std::size_t width = std::size_t(crop.width);
    const std::size_t height = std::size_t(crop.height);
    const std::size_t n = width * height;

    crop.pixels.resize(n * 3);
    variants.reserve(kinds);
    variants.push_back({0, "original", std::move(crop)});

    if (kinds > 1) {
        int base = 0;
        int top = 255;
        // A stretch needs ink inside the range: where ink is under 2% of the
        // pixels both ends are paper, and stretching them spreads the paper's
        // grain over the whole grey scale, a page of noise for the readers.
        if (analysis.low + kMinStretchRange <= analysis.high) {
            base = analysis.low;
            top = analysis.high;
        }
        const int range = std::max(top - base, 1);
        std::array<std::uint8_t, 256> map{};
        for (int g = 0; g < 256; ++g) {
            const int v = std::clamp((g - base) * 255 / range, 0, 255);
            map[std::size_t(g)] = std::uint8_t(analysis.dark_background ? 255 - v : v);
        }
        plexa::ocr::TextCrop out = grey_image(width, height, storage(1));
        for (std::size_t y = 0; y < height; ++y) {
            const std::uint8_t *g = grey.data() + y * width;
            put_grey_row(out, width, [&](std::size_t x) { return map[g[x]]; });
        }
        variants.push_back({1, "percentile-stretch", std::move(out)});
    }

    if (kinds > 2) {
        const std::size_t r = detail::local_contrast_radius(width, height);
        const double gain = analysis.low_contrast ? 2.0 : 1.35;
        plexa::ocr::TextCrop out = grey_image(width, height, storage(2));
        for_each_window_row(grey, width, height, r, false, [&](std::size_t y, const WindowRow &row) {
            const std::uint8_t *g = grey.data() + y * width;
            put_grey_row(out, width, [&](std::size_t x) {
                const double mean = double(row.sums[x]) / double(row.counts[x]);
                const double v = (double(g[x]) - mean) * gain + 235.0;
                return std::uint8_t(std::clamp(round_half_away(v), 0, 255));
            });
        });
        variants.push_back({2, "local-contrast", std::move(out)});
    }

    if (kinds > 3) {
        const std::size_t r = detail::adaptive_binary_radius(width, height);
        const bool invert = analysis.dark_background;
        plexa::ocr::TextCrop out = grey_image(width, height, storage(3));
        for_each_window_row(grey, width, height, r, true, [&](std::size_t y, const WindowRow &row) {
            const std::uint8_t *g = grey.data() + y * width;
            put_grey_row(out, width, [&](std::size_t x) {
                const double c = double(row.counts[x]);
                const double mean = double(row.sums[x]) / c;
                const double variance = std::max(double(row.squares[x]) / c - mean * mean, 0.0);
                const double threshold = mean * (1.0 + 0.2 * (std::sqrt(variance) / 128.0 - 1.0));
                const bool light = double(g[x]) >= threshold;
                return std::uint8_t((light != invert) ? 255 : 0);
            });
        });
        variants.push_back({3, "adaptive-binary", std::move(out)});
    }
}

} // namespace

} // namespace plexa::scan_pdf
