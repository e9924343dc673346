/*
 * Judges a text region from its pixels or its recognized text: the colour of its ink, whether it
 * opens with a diameter sign, whether a reading is believable, and whether a lone character may
 * stand. The two raster functions first check the buffer size, then clamp the region's box to the
 * page, and only then index pixels without further checks. The two text functions never touch the
 * raster. Nothing is kept between calls, so they can run in any order.
 */
#include "pdf/ocr/scan/OcrEvidenceTests.h"

#include "pdf/ocr/scan/AsciiBytes_p.h"
#include "pdf/ocr/scan/OcrText.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace plexa::scan_pdf {

namespace {

// Sizes in std::size_t: width × height × 4 passes 2^31 for an A0 page at 600 dpi.
bool usable_raster(const std::vector<unsigned char> &pixels, int width, int height)
{
    // Dividing rounds down, so a short last row fails: 100 × 50 pixels need 20000 bytes, and 19999
    // give 49 rows.
    return width > 0 && height > 0
           && pixels.size() / 4 / std::size_t(width) >= std::size_t(height);
}

// Half-open pixel span [begin, end) of a box edge pair, clamped so that at
// least one pixel of the raster is covered.
struct Span
{
    int begin = 0;
    int end = 0;
};

// Needs size >= 1. For size 100, the edges -5 and -2 give [0, 1), and 250 and 250 give [99, 100).
// NaN and huge values are replaced before the casts, since converting them to int is undefined.
Span clamp_span(double low, double high, int size)
{
    double b = std::floor(low);
    b = std::isnan(b) ? 0.0 : std::clamp(b, 0.0, double(size - 1));
    const int begin = int(b);
    double e = std::ceil(high);
    e = std::isnan(e) ? 0.0 : std::min(double(size), e);
    return {begin, std::max(begin + 1, int(std::max(e, double(begin + 1))))};
}

std::size_t pixel_offset(int x, int y, int width)
{
    return (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
}

// Reorders the values and needs at least one; for an even count it takes the upper middle, so 10,
// 20, 30, 40 give 30.
std::uint8_t median_of(std::vector<std::uint8_t> &values)
{
    const auto middle = values.begin() + long(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

} // namespace

InkColor estimate_text_foreground(const std::vector<unsigned char> &pixels, int width, int height,
                                  const plexa::ocr::TextRegion &region)
{
    if (!usable_raster(pixels, width, height))
        return {};
    const Span xs = clamp_span(region.x0, region.x1, width);
    const Span ys = clamp_span(region.y0, region.y1, height);
    const double area = double(xs.end - xs.begin) * double(ys.end - ys.begin);
    // Thins large regions to roughly 4096 samples: 400 × 100 pixels give step 3. Small areas yield
    // 0, which must become 1 or the loops below would never advance.
    int step = int(std::sqrt(area / 4096.0));
    if (step < 2)
        step = 1;

    std::array<std::uint64_t, 256> histogram{};
    std::uint64_t count = 0;
    std::uint64_t sum = 0;
    for (int y = ys.begin; y < ys.end; y += step) {
        for (int x = xs.begin; x < xs.end; x += step) {
            const unsigned char *p = pixels.data() + pixel_offset(x, y, width);
            const unsigned luma = (299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u;
            ++histogram[luma];
            ++count;
            sum += luma;
        }
    }

    // Otsu's method: picks the luma that best separates dark from light. A region of one single
    // luma offers no split and keeps 127.
    int threshold = 127;
    double best = -1.0;
    std::uint64_t below = 0;
    std::uint64_t below_sum = 0;
    for (int t = 0; t <= 254; ++t) {
        below += histogram[std::size_t(t)];
        below_sum += histogram[std::size_t(t)] * std::uint64_t(t);
        if (below == 0 || below == count)
            continue;
        const double c = double(below);
        const double rest = double(count - below);
        const double gap = double(below_sum) / c - double(sum - below_sum) / rest;
        const double measure = c * rest * gap * gap;
        // Strict comparison keeps the lowest of equal thresholds. With 30 samples at luma 20 and
        // 70 at 220, every t from 20 to 219 scores the same and 20 wins, which still includes the
        // dark samples.
        if (measure > best) {
            best = measure;
            threshold = t;
        }
    }

    std::vector<std::uint8_t> reds;
    std::vector<std::uint8_t> greens;
    std::vector<std::uint8_t> blues;
    for (int y = ys.begin; y < ys.end; y += step) {
        for (int x = xs.begin; x < xs.end; x += step) {
            const unsigned char *p = pixels.data() + pixel_offset(x, y, width);
            const unsigned luma = (299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u;
            if (int(luma) > threshold)
                continue;
            // Each channel gets its own median, so the result may be a colour that no single pixel
            // has.
            reds.push_back(p[0]);
            greens.push_back(p[1]);
            blues.push_back(p[2]);
        }
    }
    // Reached only when all samples share one luma above 127.
    if (reds.empty())
        return {};
    return {median_of(reds), median_of(greens), median_of(blues)};
}

bool region_starts_with_diameter_symbol(const std::vector<unsigned char> &pixels, int width, int height,
                                        const plexa::ocr::TextRegion &region)
{
    if (!usable_raster(pixels, width, height))
        return false;
    // Looks only at the first glyph's room: a region 20 high and 300 wide is examined over its
    // first 24 pixels.
    const double right = std::min(region.x0 + 1.2 * std::max(region.y1 - region.y0, 1.0), region.x1);
    const Span xs = clamp_span(region.x0, right, width);
    const Span ys = clamp_span(region.y0, region.y1, height);

    struct Ink
    {
        int x;
        int y;
    };
    std::vector<Ink> ink;
    int minx = width;
    int maxx = -1;
    int miny = height;
    int maxy = -1;
    for (int y = ys.begin; y < ys.end; ++y) {
        for (int x = xs.begin; x < xs.end; ++x) {
            const unsigned char *p = pixels.data() + pixel_offset(x, y, width);
            const unsigned weighted = 299u * p[0] + 587u * p[1] + 114u * p[2];
            // Luma 160 before the division by 1000.
            if (weighted >= 160000u)
                continue;
            ink.push_back({x, y});
            minx = std::min(minx, x);
            maxx = std::max(maxx, x);
            miny = std::min(miny, y);
            maxy = std::max(maxy, y);
        }
    }
    const std::size_t k = ink.size();
    if (k < 20 || minx >= maxx || miny >= maxy)
        return false;
    const double aspect = double(maxx - minx + 1) / double(maxy - miny + 1);
    if (aspect < 0.55 || aspect > 1.65)
        return false;
    const double span_x = std::max(maxx - minx, 1);
    const double span_y = std::max(maxy - miny, 1);
    std::size_t diagonal = 0;
    std::size_t centre = 0;
    for (const Ink &p : ink) {
        const double u = (p.x - minx) / span_x;
        const double v = (p.y - miny) / span_y;
        // Counts ink near the slash, the line joining the box corners (0, 1) and (1, 0).
        if (std::fabs(u + v - 1.0) <= 0.12)
            ++diagonal;
        if (u >= 0.3 && u <= 0.7 && v >= 0.3 && v <= 0.7)
            ++centre;
    }
    // For 200 ink pixels, 16 must lie in the centre and 32 along the slash; one pixel may count
    // for both. An empty ring has no centre ink and fails.
    return 100 * centre >= 8 * k && 100 * diagonal >= 16 * k;
}

// Rejects only when every condition holds: "I1" in a 10 × 40 box fails without general,
// independent or contextual support, while "abc" passes. Any non-ASCII byte accepts at once.
bool is_credible_ocr_text_evidence(const std::string &text, const plexa::ocr::TextRegion &region, int general,
                                   int /*english*/, int independent, int /*advisory*/, int contextual)
{
    std::size_t alnum = 0;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80)
            return true;
        alnum += detail::is_alnum(b) ? 1 : 0;
    }
    const double w = std::max(region.x1 - region.x0, 1.0);
    const double h = std::max(region.y1 - region.y0, 1.0);
    const double elongation = std::max(w / h, h / w);
    return !(general == 0 && independent == 0 && contextual == 0 && alnum <= 2 && elongation >= 2.5);
}

// Restricts only unstructured texts of exactly one code point; empty and longer ones pass. "7"
// passes at 0.97 but not at 0.96, and "-" never does.
bool is_safe_isolated_text_character(const std::string &text, bool structured, double confidence)
{
    const std::vector<std::uint32_t> code_points = decode_utf8_code_points(text);
    if (code_points.size() != 1 || structured)
        return true;
    const std::uint32_t cp = code_points.front();
    // A NaN confidence fails the comparison and so the test.
    return cp <= 0x7F && detail::is_alnum(static_cast<unsigned char>(cp)) && confidence >= 0.97;
}

} // namespace plexa::scan_pdf
