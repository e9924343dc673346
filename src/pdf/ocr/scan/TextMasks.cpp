#include "pdf/ocr/scan/TextMasks.h"

#include "pdf/ocr/scan/RasterRules_p.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <sys/mman.h>

namespace plexa::scan_pdf {

namespace {

using detail::luma_sum;
using detail::luminance;

// A zeroed page-sized byte map. Large maps ask for huge pages first: on the
// virtual machines we measure on, faulting in a fresh A1 map page by page
// costs about 0.4 s (bench_ocr_write), in huge pages a small part of that.
std::vector<std::uint8_t> zeroed_bytes(std::size_t n)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(n);
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
    const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (start + n) & ~(kHuge - 1);
    if (n >= 4 * kHuge && end > first)
        ::madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
#endif
    bytes.resize(n, 0);
    return bytes;
}

std::size_t at(int x, int y, int width)
{
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

// Long dark runs that cross a text and reach past its box by more than half
// its height are rules (table lines, leaders). So is a long run that lies
// inside no text's box widened that way: a frame or separator line near a
// text would otherwise join its glyphs' component and go with them. Only a
// run wholly inside a widened box that no text claims is a text stroke.
void protect_crossing_rules(const std::vector<std::uint8_t> &pixels, int width, int height,
                            const std::vector<ReconstructedText> &texts, int rule_len,
                            std::vector<std::uint8_t> &protect)
{
    // A run on row (or column) `pos` covering [a, b] along it.
    const auto claims = [&](bool row, int pos, int a, int b) {
        bool inside = false;
        for (const ReconstructedText &t : texts) {
            const double th = std::max(t.y1 - t.y0, 1.0);
            const double across0 = row ? t.y0 : t.x0, across1 = row ? t.y1 : t.x1;
            const double along0 = row ? t.x0 : t.y0, along1 = row ? t.x1 : t.y1;
            if (pos < across0 - th / 2 || pos > across1 + th / 2)
                continue;
            const bool beyond = a < along0 - th / 2 || b > along1 + th / 2;
            if (along0 <= b && along1 >= a && beyond)
                return true;
            inside = inside || !beyond;
        }
        return !inside;
    };

    // One pass over the raster, no dark map: each row is classified into a
    // line buffer for its row runs, while one open run per column follows
    // the columns down. A claimed column run re-reads its own pixels.
    const auto dark_at = [&](int x, int y) { return luma_sum(pixels.data() + at(x, y, width) * 4) < 170000; };
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width));
    std::vector<int> first(static_cast<std::size_t>(width), -1);
    std::vector<int> last(static_cast<std::size_t>(width), -1);
    const auto close = [&](int x) {
        const int a = first[x];
        const int b = last[x];
        first[x] = -1;
        if (b - a + 1 >= rule_len && claims(false, x, a, b))
            for (int y = a; y <= b; ++y)
                protect[at(x, y, width)] |= std::uint8_t(dark_at(x, y));
    };
    for (int y = 0; y < height; ++y) {
        const std::uint8_t *px = pixels.data() + at(0, y, width) * 4;
        for (int x = 0; x < width; ++x, px += 4)
            row[x] = luma_sum(px) < 170000;
        std::uint8_t *out = protect.data() + at(0, y, width);
        detail::for_each_bridged_run(width, [&](int x) { return row[x] != 0; }, [&](int a, int b) {
            if (b - a + 1 >= rule_len && claims(true, y, a, b))
                for (int x = a; x <= b; ++x)
                    out[x] |= row[x];
        });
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
// ink (candidates). Only components that reach the text's core box count,
// and only those the line owns are erased: a component that runs out of
// the window or stands far taller than the line (a drop cap, a brace, a
// figure, the rest of a line the reading does not cover) is not redrawn
// by this text, so it stays as drawn. Pixels already protected as rules
// are no ink here, so a glyph touching a rule is judged on its own.
void classify_window(const std::vector<std::uint8_t> &pixels, int width, int height, const ReconstructedText &t,
                     int rule_len, std::vector<std::uint8_t> &protect, std::vector<std::uint8_t> &candidate)
{
    const double hh = std::max(t.y1 - t.y0, 1.0);
    const bool tight = t.ownership_refined;
    // A tight box trusts a smaller core, but its components are still
    // followed as far as a loose one's: a glyph cut at a tight window's side
    // would be half erased.
    const int px = std::max(2, static_cast<int>(std::ceil(0.95 * hh)));
    const int py = std::max(2, static_cast<int>(std::ceil(0.85 * hh)));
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
    const int median = detail::percentile_at(sorted, 0.5);
    const int low = detail::percentile_at(sorted, 0.2);
    const int threshold = bg - detail::ink_margin_below_paper(bg, median, low, std::clamp(bg / 18, 6, 14));
    std::vector<std::uint8_t> visited(n, 0);
    for (int y = 0; y < wh; ++y)
        for (int x = 0; x < ww; ++x)
            if (protect[at(left + x, top + y, width)])
                visited[at(x, y, ww)] = 1;

    // Cut by a window side that is not the page's edge: the ink goes on
    // beyond what this text can own.
    const auto owned_by_line = [&](const Component &comp, double line_height) {
        if ((comp.left == 0 && left > 0) || (comp.top == 0 && top > 0) || (comp.right == ww - 1 && right < width)
            || (comp.bottom == wh - 1 && bottom < height))
            return false;
        // A narrowed box may hold only the line's main band.
        return comp.bottom - comp.top + 1 <= (tight ? 2.4 : 1.6) * line_height;
    };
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
        const bool rule = fill <= 0.55 && (flat || narrow);
        if (!rule && !owned_by_line(c, hh))
            continue;
        std::vector<std::uint8_t> &target = rule ? protect : candidate;
        for (const int i : c.pixels)
            target[at(left + i % ww, top + i / ww, width)] = 1;
    }
}

// One growth pass: interior pixels that are neither set nor protected and
// touch a pixel set before the pass. The rows above and at the current one
// are kept as they were before the pass; rows far from any set pixel are skipped.
void grow_once(std::vector<std::uint8_t> &mask, const std::vector<std::uint8_t> &protect, int width, int height)
{
    const auto any = [&](int y) {
        const std::uint8_t *row = mask.data() + at(0, y, width);
        return std::find(row, row + width, 1) != row + width;
    };
    std::vector<std::uint8_t> up(mask.begin(), mask.begin() + width);
    std::vector<std::uint8_t> mid(static_cast<std::size_t>(width));
    bool upSet = any(0);
    bool midSet = any(1);
    for (int y = 1; y + 1 < height; ++y) {
        const bool downSet = any(y + 1);
        std::uint8_t *out = mask.data() + at(0, y, width);
        std::copy(out, out + width, mid.begin());
        if (upSet || midSet || downSet) {
            const std::uint8_t *down = mask.data() + at(0, y + 1, width);
            const std::uint8_t *prot = protect.data() + at(0, y, width);
            for (int x = 1; x + 1 < width; ++x) {
                if (mid[x] || prot[x])
                    continue;
                if (up[x - 1] | up[x] | up[x + 1] | mid[x - 1] | mid[x + 1] | down[x - 1] | down[x] | down[x + 1])
                    out[x] = 1;
            }
        }
        std::swap(up, mid);
        upSet = midSet;
        midSet = downSet;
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

    std::vector<std::uint8_t> protect = zeroed_bytes(n);
    protect_crossing_rules(pixels, width, height, texts, rule_len, protect);

    std::vector<std::uint8_t> candidate = zeroed_bytes(n);
    for (const ReconstructedText &t : texts)
        classify_window(pixels, width, height, t, rule_len, protect, candidate);

    std::vector<std::uint8_t> &cleanup = candidate;
    for (std::size_t i = 0; i < n; ++i)
        cleanup[i] = cleanup[i] && !protect[i];
    const int passes = std::clamp(grow, 0, 4) + 1;
    if (width >= 3 && height >= 3)
        for (int p = 0; p < passes; ++p)
            grow_once(cleanup, protect, width, height);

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
    // Samples come only from unmasked pixels, which repainting never writes:
    // the raster itself serves as the snapshot, and the order of visits
    // cannot change the result.
    // The whole protected mask, or a shorter one checked index by index.
    const bool guarded = protected_mask.size() >= n;
    // Rings of radius 2..20 hold at most 4 x 2m pixels each.
    constexpr std::size_t kMaxSamples = 4 * (2 + 4 + 6 + 8 + 10 + 12 + 14 + 16 + 18 + 20) + 4;
    std::array<std::array<std::uint8_t, kMaxSamples>, 3> samples;
    std::uint64_t repainted = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t i = at(x, y, width);
            if (!mask[i])
                continue;
            std::size_t count = 0;
            bool grey = true; // every sample R = G = B
            const auto take_row = [&](int sy, int sx0, int sx1, int step) {
                const std::size_t base = at(0, sy, width);
                const std::uint8_t *m = mask.data() + base;
                const std::uint8_t *prot = guarded ? protected_mask.data() + base : nullptr;
                for (int sx = sx0; sx <= sx1; sx += step) {
                    const bool isProtected = prot ? prot[sx] != 0
                                                  : base + std::size_t(sx) < protected_mask.size()
                                                        && protected_mask[base + std::size_t(sx)] != 0;
                    if (m[sx] || isProtected)
                        continue;
                    const std::uint8_t *p = pixels.data() + (base + std::size_t(sx)) * 4;
                    samples[0][count] = p[0];
                    samples[1][count] = p[1];
                    samples[2][count] = p[2];
                    grey = grey && p[0] == p[1] && p[0] == p[2];
                    ++count;
                }
            };
            for (int m = 2; m <= 20 && count < 24; m += 2) {
                const int x0 = std::max(0, x - m);
                const int x1 = std::min(width - 1, x + m);
                const int y0 = std::max(0, y - m);
                const int y1 = std::min(height - 1, y + m);
                for (int sy = y0; sy <= y1; ++sy) {
                    if (sy == y0 || sy == y1)
                        take_row(sy, x0, x1, 1);
                    else
                        take_row(sy, x0, x1, x1 != x0 ? x1 - x0 : 1);
                }
            }
            bool uniform = true;
            for (std::size_t k = 1; k < count && uniform; ++k)
                uniform = samples[0][k] == samples[0][0] && samples[1][k] == samples[1][0] && samples[2][k] == samples[2][0];
            if (count == 0)
                continue;
            std::uint8_t *p = pixels.data() + i * 4;
            const std::size_t k = static_cast<std::size_t>(std::floor(0.8 * static_cast<double>(count)));
            for (int c = 0; c < 3; ++c) {
                // Three equal channels have one k-th smallest sample.
                if (grey && c > 0) {
                    p[c] = p[0];
                    continue;
                }
                // Plain paper gives equal samples: no selection needed.
                if (uniform) {
                    p[c] = samples[c][0];
                } else {
                    std::nth_element(samples[c].begin(), samples[c].begin() + std::ptrdiff_t(k),
                                     samples[c].begin() + std::ptrdiff_t(count));
                    p[c] = samples[c][k];
                }
            }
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
    // The union of the boxes, row by row, each span with its box's ink limit.
    struct Span
    {
        int left;
        int right;
        int limit;
    };
    std::vector<std::vector<Span>> rows(static_cast<std::size_t>(height));
    std::vector<int> lum;
    for (const ReconstructedText &t : texts) {
        const detail::CropRect r = detail::crop_rect(t, width, height);
        // Ink is darker than 190000, and darker than the box's own paper by
        // the mask's ink margin: on grey paper (a photographed page of luma
        // 182, say) the fixed limit would count the paper itself as ink left
        // behind. Paper of luma 200 or more keeps the fixed limit.
        lum.clear();
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x)
                lum.push_back(luminance(pixels.data() + at(x, y, width) * 4));
        const int paper = detail::percentile_at(lum, 0.8);
        const int median = detail::percentile_at(lum, 0.5);
        const int low = detail::percentile_at(lum, 0.2);
        const int margin = detail::ink_margin_below_paper(paper, median, low, std::clamp(paper / 18, 6, 14));
        const int limit = std::min(190000, (paper - margin + 1) * 1000);
        for (int y = r.top; y < r.bottom; ++y)
            rows[y].push_back({r.left, r.right, limit});
    }
    std::uint64_t count = 0;
    std::vector<int> rowLimit(static_cast<std::size_t>(width), -1);
    for (int y = 0; y < height; ++y) {
        const auto &spans = rows[y];
        if (spans.empty())
            continue;
        // Where boxes overlap, the strictest limit.
        for (const Span &s : spans)
            for (int x = s.left; x < s.right; ++x)
                rowLimit[x] = rowLimit[x] < 0 ? s.limit : std::min(rowLimit[x], s.limit);
        for (const Span &s : spans)
            for (int x = s.left; x < s.right; ++x) {
                if (rowLimit[x] < 0)
                    continue; // counted already
                const std::size_t i = at(x, y, width);
                if (!(i < protected_mask.size() && protected_mask[i]))
                    count += luma_sum(pixels.data() + i * 4) < rowLimit[x];
                rowLimit[x] = -1;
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
