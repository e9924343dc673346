#include "pdf/ocr/scan/TextMasks.h"

#include "pdf/ocr/scan/RasterRules_p.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace plexa::scan_pdf {

namespace {

using detail::luma_sum;
using detail::luminance;

std::size_t at(int x, int y, int width)
{
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

// Long dark runs that cross a text and reach past its box by more than half
// its height are rules (table lines, leaders). So is a long run that lies
// inside no text's box widened that way: a frame or separator line near a
// text would otherwise join its glyphs' component and go with them. Only a
// run wholly inside a widened box that no text claims is a text stroke.
void protect_crossing_rules(const std::vector<std::uint8_t> &dark, int width, int height,
                            const std::vector<ReconstructedText> &texts, int rule_len,
                            std::vector<std::uint8_t> &protect)
{
    const auto claims_row = [&](int y, int a, int b) {
        bool inside = false;
        for (const ReconstructedText &t : texts) {
            const double th = std::max(t.y1 - t.y0, 1.0);
            if (y < t.y0 - th / 2 || y > t.y1 + th / 2)
                continue;
            const bool beyond = a < t.x0 - th / 2 || b > t.x1 + th / 2;
            if (t.x0 <= b && t.x1 >= a && beyond)
                return true;
            inside = inside || !beyond;
        }
        return !inside;
    };
    const auto claims_column = [&](int x, int a, int b) {
        bool inside = false;
        for (const ReconstructedText &t : texts) {
            const double th = std::max(t.y1 - t.y0, 1.0);
            if (x < t.x0 - th / 2 || x > t.x1 + th / 2)
                continue;
            const bool beyond = a < t.y0 - th / 2 || b > t.y1 + th / 2;
            if (t.y0 <= b && t.y1 >= a && beyond)
                return true;
            inside = inside || !beyond;
        }
        return !inside;
    };

    for (int y = 0; y < height; ++y) {
        const std::uint8_t *row = dark.data() + at(0, y, width);
        std::uint8_t *out = protect.data() + at(0, y, width);
        detail::for_each_bridged_run(width, [&](int x) { return row[x] != 0; }, [&](int a, int b) {
            if (b - a + 1 >= rule_len && claims_row(y, a, b))
                for (int x = a; x <= b; ++x)
                    out[x] |= row[x];
        });
    }

    // Columns are walked row by row (one open run per column) to stay in
    // cache; the runs are the same as a top-to-bottom scan of each column.
    std::vector<int> first(static_cast<std::size_t>(width), -1);
    std::vector<int> last(static_cast<std::size_t>(width), -1);
    const auto close = [&](int x) {
        const int a = first[x];
        const int b = last[x];
        first[x] = -1;
        if (b - a + 1 >= rule_len && claims_column(x, a, b))
            for (int y = a; y <= b; ++y)
                protect[at(x, y, width)] |= dark[at(x, y, width)];
    };
    for (int y = 0; y < height; ++y) {
        const std::uint8_t *row = dark.data() + at(0, y, width);
        for (int x = 0; x < width; ++x) {
            if (row[x]) {
                if (first[x] < 0)
                    first[x] = y;
                last[x] = y;
            } else if (first[x] >= 0 && y - last[x] >= 2) {
                close(x);
            }
        }
    }
    for (int x = 0; x < width; ++x)
        if (first[x] >= 0)
            close(x);
}

struct Component
{
    std::vector<int> pixels; // window indices
    int left = 0, top = 0, right = 0, bottom = 0; // inclusive
    bool core = false;
};

// Sorts the components of one text's window into rules (protected) and glyph
// ink (candidates). Only components that reach the text's core box count.
void classify_window(const std::vector<std::uint8_t> &pixels, int width, int height, const ReconstructedText &t,
                     int rule_len, std::vector<std::uint8_t> &protect, std::vector<std::uint8_t> &candidate)
{
    const double hh = std::max(t.y1 - t.y0, 1.0);
    const bool tight = t.ownership_refined;
    const int px = std::max(2, static_cast<int>(std::ceil((tight ? 0.28 : 0.95) * hh)));
    const int py = std::max(2, static_cast<int>(std::ceil((tight ? 0.22 : 0.85) * hh)));
    const int left = std::clamp(static_cast<int>(std::floor(t.x0)) - px, 0, width - 1);
    const int top = std::clamp(static_cast<int>(std::floor(t.y0)) - py, 0, height - 1);
    const int right = std::max(left + 1, static_cast<int>(std::min<double>(width, std::ceil(t.x1) + px)));
    const int bottom = std::max(top + 1, static_cast<int>(std::min<double>(height, std::ceil(t.y1) + py)));

    const double mx = tight ? 0.08 * hh : 0.35 * hh;
    const double my = tight ? 0.08 * hh : 0.2 * hh;
    const int coreLeft = std::clamp(static_cast<int>(std::floor(t.x0 - mx)), left, right - 1);
    const int coreTop = std::clamp(static_cast<int>(std::floor(t.y0 - my)), top, bottom - 1);
    const int coreRight = std::max(coreLeft + 1, static_cast<int>(std::min<double>(right, std::ceil(t.x1 + mx))));
    const int coreBottom = std::max(coreTop + 1, static_cast<int>(std::min<double>(bottom, std::ceil(t.y1 + my))));

    const int ww = right - left;
    const int wh = bottom - top;
    const std::size_t n = static_cast<std::size_t>(ww) * static_cast<std::size_t>(wh);
    std::vector<int> lum(n);
    for (int y = 0; y < wh; ++y)
        for (int x = 0; x < ww; ++x)
            lum[at(x, y, ww)] = luminance(pixels.data() + at(left + x, top + y, width) * 4);
    std::vector<int> sorted = lum;
    const int bg = detail::percentile_at(sorted, 0.8);
    const int threshold = bg - std::clamp(bg / 18, 6, 14);
    std::vector<std::uint8_t> visited(n, 0);

    std::vector<int> stack;
    Component c;
    for (std::size_t seed = 0; seed < n; ++seed) {
        if (visited[seed] || lum[seed] > threshold)
            continue;
        c.pixels.clear();
        c.left = c.right = static_cast<int>(seed % ww);
        c.top = c.bottom = static_cast<int>(seed / ww);
        c.core = false;
        visited[seed] = 1;
        stack.assign(1, static_cast<int>(seed));
        while (!stack.empty()) {
            const int i = stack.back();
            stack.pop_back();
            c.pixels.push_back(i);
            const int x = i % ww;
            const int y = i / ww;
            c.left = std::min(c.left, x);
            c.right = std::max(c.right, x);
            c.top = std::min(c.top, y);
            c.bottom = std::max(c.bottom, y);
            const int gx = left + x;
            const int gy = top + y;
            c.core = c.core || (gx >= coreLeft && gx < coreRight && gy >= coreTop && gy < coreBottom);
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx;
                    const int ny = y + dy;
                    if ((dx || dy) && nx >= 0 && nx < ww && ny >= 0 && ny < wh) {
                        const std::size_t j = at(nx, ny, ww);
                        if (!visited[j] && lum[j] <= threshold) {
                            visited[j] = 1;
                            stack.push_back(static_cast<int>(j));
                        }
                    }
                }
        }
        if (!c.core)
            continue;
        const double bw = c.right - c.left + 1;
        const double bh = c.bottom - c.top + 1;
        const double fill = static_cast<double>(c.pixels.size()) / std::max(1.0, bw * bh);
        const bool flat = (bw >= rule_len || bw >= 3.25 * hh) && bh <= 0.45 * hh;
        const bool narrow = (bh >= rule_len || bh >= 3.25 * hh) && bw <= 0.45 * hh;
        std::vector<std::uint8_t> &target = fill <= 0.55 && (flat || narrow) ? protect : candidate;
        for (const int i : c.pixels)
            target[at(left + i % ww, top + i / ww, width)] = 1;
    }
}

// One growth pass: interior pixels that are neither set nor protected and
// touch a pixel set before the pass. Rows far from any set pixel are skipped.
void grow_once(std::vector<std::uint8_t> &mask, const std::vector<std::uint8_t> &protect, int width, int height,
               std::vector<std::uint8_t> &before)
{
    before = mask;
    std::vector<std::uint8_t> rowSet(static_cast<std::size_t>(height), 0);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t *row = before.data() + at(0, y, width);
        rowSet[y] = std::find(row, row + width, 1) != row + width;
    }
    for (int y = 1; y + 1 < height; ++y) {
        if (!rowSet[y - 1] && !rowSet[y] && !rowSet[y + 1])
            continue;
        const std::uint8_t *up = before.data() + at(0, y - 1, width);
        const std::uint8_t *mid = before.data() + at(0, y, width);
        const std::uint8_t *down = before.data() + at(0, y + 1, width);
        std::uint8_t *out = mask.data() + at(0, y, width);
        const std::uint8_t *prot = protect.data() + at(0, y, width);
        for (int x = 1; x + 1 < width; ++x) {
            if (mid[x] || prot[x])
                continue;
            if (up[x - 1] | up[x] | up[x + 1] | mid[x - 1] | mid[x + 1] | down[x - 1] | down[x] | down[x + 1])
                out[x] = 1;
        }
    }
}

std::uint64_t count_set(const std::vector<std::uint8_t> &mask)
{
    return static_cast<std::uint64_t>(std::count(mask.begin(), mask.end(), std::uint8_t(1)));
}

} // namespace

PreciseTextMask build_precise_text_mask(const std::vector<std::uint8_t> &pixels, int width, int height,
                                        const std::vector<ReconstructedText> &texts, int grow)
{
    PreciseTextMask result;
    if (!detail::usable_raster(pixels.size(), width, height) || texts.empty())
        return result;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const double median = detail::median_text_height(texts);
    const int rule_len = std::max(32, static_cast<int>(std::round(3.25 * median)));

    std::vector<std::uint8_t> dark(n);
    for (std::size_t i = 0; i < n; ++i)
        dark[i] = luma_sum(pixels.data() + i * 4) < 170000;
    std::vector<std::uint8_t> protect(n, 0);
    protect_crossing_rules(dark, width, height, texts, rule_len, protect);
    dark = {};

    std::vector<std::uint8_t> candidate(n, 0);
    for (const ReconstructedText &t : texts)
        classify_window(pixels, width, height, t, rule_len, protect, candidate);

    std::vector<std::uint8_t> &cleanup = candidate;
    for (std::size_t i = 0; i < n; ++i)
        cleanup[i] = cleanup[i] && !protect[i];
    const int passes = std::clamp(grow, 0, 4) + 1;
    if (width >= 3 && height >= 3) {
        std::vector<std::uint8_t> before;
        for (int p = 0; p < passes; ++p)
            grow_once(cleanup, protect, width, height, before);
    }

    result.protected_pixel_count = count_set(protect);
    result.cleanup_pixel_count = count_set(cleanup);
    result.protected_mask = std::move(protect);
    result.cleanup_mask = std::move(cleanup);
    return result;
}

std::uint64_t restore_masked_background(std::vector<std::uint8_t> &pixels, int width, int height,
                                        const std::vector<std::uint8_t> &mask,
                                        const std::vector<std::uint8_t> &protected_mask)
{
    if (width <= 0 || height <= 0)
        return 0;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (mask.size() != n || pixels.size() < n * 4)
        return 0;
    const std::vector<std::uint8_t> snapshot(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(n * 4));
    const auto usable = [&](std::size_t i) {
        return !mask[i] && !(i < protected_mask.size() && protected_mask[i]);
    };

    std::array<std::vector<int>, 3> samples;
    for (auto &s : samples)
        s.reserve(256);
    std::uint64_t repainted = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t i = at(x, y, width);
            if (!mask[i])
                continue;
            for (auto &s : samples)
                s.clear();
            const auto take = [&](int sx, int sy) {
                const std::size_t j = at(sx, sy, width);
                if (!usable(j))
                    return;
                const std::uint8_t *p = snapshot.data() + j * 4;
                samples[0].push_back(p[0]);
                samples[1].push_back(p[1]);
                samples[2].push_back(p[2]);
            };
            for (int m = 2; m <= 20 && samples[0].size() < 24; m += 2) {
                const int x0 = std::max(0, x - m);
                const int x1 = std::min(width - 1, x + m);
                const int y0 = std::max(0, y - m);
                const int y1 = std::min(height - 1, y + m);
                for (int sy = y0; sy <= y1; ++sy) {
                    if (sy == y0 || sy == y1) {
                        for (int sx = x0; sx <= x1; ++sx)
                            take(sx, sy);
                    } else {
                        take(x0, sy);
                        if (x1 != x0)
                            take(x1, sy);
                    }
                }
            }
            if (samples[0].empty())
                continue;
            std::uint8_t *p = pixels.data() + i * 4;
            for (int c = 0; c < 3; ++c)
                p[c] = static_cast<std::uint8_t>(detail::percentile_at(samples[c], 0.8));
            p[3] = 255;
            ++repainted;
        }
    }
    return repainted;
}

std::uint64_t restore_masked_background(std::vector<std::uint8_t> &pixels, int width, int height,
                                        const std::vector<std::uint8_t> &mask)
{
    return restore_masked_background(pixels, width, height, mask, {});
}

std::uint64_t count_text_owned_ink(const std::vector<std::uint8_t> &pixels, int width, int height,
                                   const std::vector<ReconstructedText> &texts,
                                   const std::vector<std::uint8_t> &protected_mask)
{
    if (width <= 0 || height <= 0 || pixels.size() < static_cast<std::size_t>(width) * height * 4)
        return 0;
    // The union of the boxes, row by row as merged column intervals.
    std::vector<std::vector<std::pair<int, int>>> rows(static_cast<std::size_t>(height));
    for (const ReconstructedText &t : texts) {
        const detail::CropRect r = detail::crop_rect(t, width, height);
        for (int y = r.top; y < r.bottom; ++y)
            rows[y].emplace_back(r.left, r.right);
    }
    std::uint64_t count = 0;
    for (int y = 0; y < height; ++y) {
        auto &spans = rows[y];
        if (spans.empty())
            continue;
        std::sort(spans.begin(), spans.end());
        int covered = 0;
        for (const auto &[a, b] : spans) {
            for (int x = std::max(a, covered); x < b; ++x) {
                const std::size_t i = at(x, y, width);
                if (i < protected_mask.size() && protected_mask[i])
                    continue;
                count += luma_sum(pixels.data() + i * 4) < 190000;
            }
            covered = std::max(covered, b);
        }
    }
    return count;
}

InkCleanup clean_text_ink(std::vector<std::uint8_t> &pixels, int width, int height,
                          const std::vector<ReconstructedText> &texts, int grow)
{
    InkCleanup out;
    out.mask = build_precise_text_mask(pixels, width, height, texts, grow);
    out.before = count_text_owned_ink(pixels, width, height, texts, out.mask.protected_mask);
    out.restored = restore_masked_background(pixels, width, height, out.mask.cleanup_mask, out.mask.protected_mask);
    out.after = count_text_owned_ink(pixels, width, height, texts, out.mask.protected_mask);
    out.ratio = out.before ? double(out.after) / double(out.before) : 0.0;
    return out;
}

} // namespace plexa::scan_pdf
