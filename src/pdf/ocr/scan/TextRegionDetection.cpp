/*
 * Turns a page raster into text line boxes in page pixels, and holds helpers that crop, whiten and
 * measure such boxes. detect_regions lays overlapping tiles over each requested area; TileWalker
 * skips tiles without ink, runs the detector on the image variants of the others, and splits a
 * tile when the detector reports a truncated result. The walker collects boxes and, index for
 * index, flags for boxes cut at a tile edge. drop_tile_cut_candidates must use those flags first,
 * because merge_detected_candidates reorders the boxes; absorb_line_pieces then removes fragments
 * of longer lines.
 */
#include "pdf/ocr/scan/TextRegionDetection_p.h"

#include "pdf/ocr/scan/OcrImageVariants.h"
#include "pdf/ocr/scan/OcrImageVariants_p.h"
#include "pdf/ocr/scan/RasterRules_p.h"
#include "pdf/ocr/scan/StableOrder_p.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <unordered_map>

namespace plexa::scan_pdf {

namespace {

using plexa::ocr::TextCrop;
using plexa::ocr::TextRegion;

// A half-open pixel rectangle on the page. `depth` counts the splits that led to it: 0 for a grid
// tile, and at most 2, since visit splits only at depths 0 and 1.
struct Tile
{
    int x0 = 0;
    int y0 = 0;
    int x1 = 0;
    int y1 = 0;
    int depth = 0;
};

// Each side is held at zero before multiplying, so a box inverted on both axes does not gain a
// positive area.
double box_area(const TextRegion &r)
{
    return std::max(r.x1 - r.x0, 0.0) * std::max(r.y1 - r.y0, 0.0);
}

// Clamping comes before the cast because converting a double outside int's range is undefined. Low
// edges use floor and high edges ceil, so the pixel box takes in each pixel it touches: 10.2 to
// 19.1 becomes 10 to 20.
int clamp_floor(double v, int hi)
{
    return static_cast<int>(std::clamp(std::floor(v), 0.0, static_cast<double>(hi)));
}

int clamp_ceil(double v, int hi)
{
    return static_cast<int>(std::clamp(std::ceil(v), 0.0, static_cast<double>(hi)));
}

// crop_page_bitmap into `crop`, keeping its storage.
void crop_page_bitmap_into(const plexa::pdf::PageBitmap &page, int width, int height, int x0, int y0, int x1, int y1,
                           TextCrop &crop)
{
    // `crop` may arrive with another tile's pixels. Emptying it first means the early return below
    // leaves a zero-sized crop, while clear() keeps the capacity for the resize.
    crop.width = 0;
    crop.height = 0;
    crop.pixels.clear();
    x0 = std::clamp(x0, 0, std::max(width, 0));
    x1 = std::clamp(x1, 0, std::max(width, 0));
    y0 = std::clamp(y0, 0, std::max(height, 0));
    y1 = std::clamp(y1, 0, std::max(height, 0));
    const int cw = std::max(x1 - x0, 0);
    const int ch = std::max(y1 - y0, 0);
    // A bitmap shorter than its stated size gives no crop rather than a read past its end.
    if (cw == 0 || ch == 0 || page.pixels.size() < static_cast<std::size_t>(width) * height * 4)
        return;
    crop.width = cw;
    crop.height = ch;
    crop.pixels.resize(static_cast<std::size_t>(cw) * ch * 3);
    std::uint8_t *out = crop.pixels.data();
    for (int y = y0; y < y1; ++y) {
        // The page has four bytes per pixel and the crop three; the fourth byte is dropped.
        const std::uint8_t *row = page.pixels.data() + (static_cast<std::size_t>(y) * width + x0) * 4;
        for (int x = 0; x < cw; ++x, row += 4) {
            *out++ = row[0];
            *out++ = row[1];
            *out++ = row[2];
        }
    }
}

// Every 4 x 4 block mean of the crop's grey within kInkStep of the crop's
// median grey: plain paper. Block means keep scanner grain (a copier's
// sigma 18 becomes 4.5) from passing for ink, while a stroke of two pixels
// still moves its blocks by half its contrast. Mostly-blank tiles cost
// the detector as much as a page of text.
constexpr int kInkBlock = 4;
constexpr int kInkStep = 24;

// `grey` is the crop's luma plane (detail::luma_plane): empty just when the
// crop is unusable.
bool holds_ink(const TextCrop &crop, const std::vector<std::uint8_t> &grey)
{
    if (!crop.usable())
        return false;
    const std::size_t width = std::size_t(crop.width);
    const std::size_t height = std::size_t(crop.height);
    std::array<std::size_t, 256> histogram{};
    for (const std::uint8_t g : grey)
        ++histogram[g];
    // The median stands for the background. If ink fills more than half the crop the roles swap,
    // and the paper blocks then differ from the median instead, so the absolute difference below
    // still finds them.
    int median = 255;
    for (std::size_t k = 0, seen = 0; k < 256; ++k) {
        seen += histogram[k];
        if (2 * seen > grey.size()) {
            median = int(k);
            break;
        }
    }
    // Rounded up so that a narrow last column is counted too: a width of 10 gives 3 columns, the
    // last one 2 pixels wide.
    const std::size_t columns = (width + kInkBlock - 1) / kInkBlock;
    std::vector<int> sums(columns);
    for (std::size_t y0 = 0; y0 < height; y0 += kInkBlock) {
        std::fill(sums.begin(), sums.end(), 0);
        const std::size_t y1 = std::min(y0 + kInkBlock, height);
        for (std::size_t y = y0; y < y1; ++y) {
            const std::uint8_t *row = grey.data() + y * width;
            for (std::size_t x = 0; x < width; ++x)
                sums[x / kInkBlock] += row[x];
        }
        for (std::size_t c = 0; c < columns; ++c) {
            // Blocks at the right and bottom edges hold fewer than 16 pixels, so the real count is
            // used; a fixed 16 would make them look dark.
            const int count = int((std::min((c + 1) * kInkBlock, width) - c * kInkBlock) * (y1 - y0));
            // Both sides are scaled by the pixel count, which avoids a rounded division. With a
            // median of 250, a full block counts as ink once its sum is 384 or more away from
            // 4000, so at 3616 or below.
            if (std::abs(sums[c] - median * count) >= kInkStep * count)
                return true;
        }
    }
    return false;
}

// No channel of any pixel more than kSameStep apart: the detector would find
// the same boxes on both (a percentile stretch of a clean grey scan whose
// ink is black and paper white is such a copy).
constexpr int kSameStep = 8;

bool near_copy(const TextCrop &a, const TextCrop &b)
{
    // The loop reads `b` over the length of `a`, so the sizes must agree before any byte is
    // compared.
    if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size())
        return false;
    // Block by block: each block's loop vectorises, and a variant that
    // differs (most do) is told apart within its first blocks.
    constexpr std::size_t kBlock = 4096;
    const std::uint8_t *p = a.pixels.data();
    const std::uint8_t *q = b.pixels.data();
    for (std::size_t start = 0; start < a.pixels.size(); start += kBlock) {
        const std::size_t end = std::min(start + kBlock, a.pixels.size());
        int widest = 0;
        for (std::size_t i = start; i < end; ++i)
            widest = std::max(widest, std::abs(int(p[i]) - int(q[i])));
        if (widest > kSameStep)
            return false;
    }
    return true;
}

// The detector may keep a run's working memory for the next while a page's
// tiles are walked (most are of one size), and hands it back at the end.
class KeptDetectorMemory
{
public:
    // The detector is held by reference and must outlive this object. The destructor switches the
    // memory off again on every way out of the scope, an exception included.
    explicit KeptDetectorMemory(plexa::ocr::ITextDetector &detector) : m_detector(detector)
    {
        m_detector.keep_working_memory(true);
    }
    ~KeptDetectorMemory() { m_detector.keep_working_memory(false); }
    // A copy would switch the memory off when it died, while the first object still counted on it.
    KeptDetectorMemory(const KeptDetectorMemory &) = delete;
    KeptDetectorMemory &operator=(const KeptDetectorMemory &) = delete;

private:
    plexa::ocr::ITextDetector &m_detector;
};

// Walks tiles one at a time and adds to `candidates` and `cut` over all calls. It keeps references
// to the page, detector and log, which must outlive it; `stats` may be null. The variant images
// and grey plane are scratch storage shared by all visits, nested ones included, so nothing may
// read them after visit has recursed.
class TileWalker
{
public:
    TileWalker(const plexa::pdf::PageBitmap &page, plexa::ocr::ITextDetector &detector,
               std::vector<std::string> &log, DetectionStats *stats)
        : m_page(page), m_detector(detector), m_log(log), m_stats(stats)
    {
    }

    void visit(const Tile &tile)
    {
        if (m_stats)
            ++m_stats->tiles;
        // The last tile's images lend their storage to this one's: fresh
        // page-sized memory is what a tile costs most outside the detector.
        TextCrop crop;
        if (!m_variants.empty())
            crop.pixels = std::move(m_variants.front().image.pixels);
        crop_page_bitmap_into(m_page, m_page.width, m_page.height, tile.x0, tile.y0, tile.x1, tile.y1, crop);
        // One luma plane serves the blank test and the variants.
        detail::luma_plane(crop, m_grey);
        // An unusable crop also ends here and is counted as blank, so it never reaches the
        // detector.
        if (!holds_ink(crop, m_grey)) {
            if (m_stats)
                ++m_stats->blank_tiles;
            // The blank crop is stored as the only variant just so the next visit can take over
            // its storage.
            m_variants.clear();
            m_variants.push_back({0, "original", std::move(crop)});
            return;
        }
        detail::make_ocr_variants_of_luma(std::move(crop), m_grey, m_variants);
        bool truncated = false;
        for (const OcrImageVariant &variant : m_variants) {
            // The address test keeps the first variant from being compared with itself and
            // skipped. A later near copy would only cost another detector run for the same boxes.
            if (&variant != &m_variants.front() && near_copy(variant.image, m_variants.front().image)) {
                if (m_stats)
                    ++m_stats->copied_variants;
                continue;
            }
            if (m_stats)
                ++m_stats->inference_passes;
            std::vector<TextRegion> boxes;
            // A failure costs only this variant: it is logged, the others still run, and the
            // truncation flag is not read for the failed run.
            try {
                boxes = m_detector.detect(variant.image);
            } catch (const std::exception &error) {
                m_log.push_back("text detector failed on " + variant.name + ": " + error.what());
                continue;
            }
            // The flag describes the last run, so it must be read before the next detect call. One
            // truncated variant is enough to split the tile.
            truncated = truncated || m_detector.last_detection_truncated();
            const double w = m_page.width;
            const double h = m_page.height;
            for (TextRegion box : boxes) {
                // The detector answers in tile pixels; adding the tile's origin gives page pixels.
                // In a tile starting at x 960, a box from 10 to 50 becomes 970 to 1010. Boxes
                // under 3 pixels on a side after clamping are dropped.
                box.x0 = std::clamp(box.x0 + tile.x0, 0.0, w);
                box.x1 = std::clamp(box.x1 + tile.x0, 0.0, w);
                box.y0 = std::clamp(box.y0 + tile.y0, 0.0, h);
                box.y1 = std::clamp(box.y1 + tile.y0, 0.0, h);
                if (box.x1 - box.x0 >= 3 && box.y1 - box.y0 >= 3) {
                    // Both lists must grow together, since drop_tile_cut_candidates matches them
                    // by index.
                    candidates.push_back(box);
                    cut.push_back(cut_by_tile_edge(tile, box) ? 1 : 0);
                }
            }
        }
        if (!truncated)
            return;
        const int dx = tile.x1 - tile.x0;
        const int dy = tile.y1 - tile.y0;
        // These limits end the recursion. The boxes already found in the truncated tile stay in
        // the list either way; those its subtiles find again are left to the later merge.
        if (tile.depth > 1 || dx < 384 || dy < 384) {
            m_log.push_back("dense OCR subtile reached detector candidate limit");
            return;
        }
        const int mx = tile.x0 + dx / 2;
        const int my = tile.y0 + dy / 2;
        // Each quarter reaches `m` pixels past the middle, so neighbours overlap by twice that and
        // a line on the seam can be whole in one of them. For a 1024 pixel tile `m` is 64, and the
        // quarters span 0 to 576 and 448 to 1024.
        const int m = std::min(std::min(dx, dy) / 8, 64);
        const int d = tile.depth + 1;
        visit({tile.x0, tile.y0, std::min(mx + m, tile.x1), std::min(my + m, tile.y1), d});
        visit({std::max(mx - m, tile.x0), tile.y0, tile.x1, std::min(my + m, tile.y1), d});
        visit({tile.x0, std::max(my - m, tile.y0), std::min(mx + m, tile.x1), tile.y1, d});
        visit({std::max(mx - m, tile.x0), std::max(my - m, tile.y0), tile.x1, tile.y1, d});
    }

    std::vector<TextRegion> candidates;
    // Per candidate: its box ends at an edge the tile shares with another.
    std::vector<char> cut;

private:
    // Only edges inside the page count, because nothing lies beyond the page's own border. In a
    // tile starting at x 960, a box starting at 961.5 is cut; in a tile starting at 0 the same gap
    // means nothing.
    bool cut_by_tile_edge(const Tile &tile, const TextRegion &box) const
    {
        constexpr double kTouch = 2;
        return (tile.x0 > 0 && box.x0 - tile.x0 <= kTouch) || (tile.x1 < m_page.width && tile.x1 - box.x1 <= kTouch)
               || (tile.y0 > 0 && box.y0 - tile.y0 <= kTouch) || (tile.y1 < m_page.height && tile.y1 - box.y1 <= kTouch);
    }

    const plexa::pdf::PageBitmap &m_page;
    plexa::ocr::ITextDetector &m_detector;
    std::vector<std::string> &m_log;
    DetectionStats *m_stats;
    std::vector<OcrImageVariant> m_variants;
    std::vector<std::uint8_t> m_grey;
};

} // namespace

// Start offsets of tiles that cover `length`. The last start is pulled back so its tile ends
// exactly at `length`: 2500 with tile 1024 and overlap 128 has stride 896 and gives 0, 896, 1476.
// The overlap is capped at half a tile, so the stride stays positive; a length that fits one tile
// gives just 0.
std::vector<int> tile_starts(int length, int tile, int overlap)
{
    const int t = std::max(tile, 128);
    const int o = std::clamp(overlap, 0, t / 2);
    const int stride = std::max(t - o, 1);
    std::vector<int> starts;
    if (length <= t) {
        starts.push_back(0);
        return starts;
    }
    // The counter is wider than int so that adding the stride near the top of int's range cannot
    // overflow.
    for (long long s = 0; s < length; s += stride) {
        const int start = static_cast<int>(std::min<long long>(s, length - t));
        if (starts.empty() || starts.back() != start)
            starts.push_back(start);
        if (s >= length - t)
            break;
    }
    return starts;
}

// Coordinates are clamped to the page. An empty rectangle or a bitmap too short for the given size
// yields a crop of zero size, which the caller has to expect.
TextCrop crop_page_bitmap(const plexa::pdf::PageBitmap &page, int width, int height, int x0, int y0, int x1, int y1)
{
    TextCrop crop;
    crop_page_bitmap_into(page, width, height, x0, y0, x1, y1, crop);
    return crop;
}

// Overwrites all four bytes of each touched pixel in place, so fractional edges are rounded
// outward. A bitmap shorter than its stated size is left unchanged.
void whiten_regions(plexa::pdf::PageBitmap &page, const std::vector<TextRegion> &boxes)
{
    const int w = page.width;
    const int h = page.height;
    if (w <= 0 || h <= 0 || page.pixels.size() < static_cast<std::size_t>(w) * h * 4)
        return;
    for (const TextRegion &box : boxes) {
        const int x0 = clamp_floor(box.x0, w);
        const int x1 = clamp_ceil(box.x1, w);
        const int y0 = clamp_floor(box.y0, h);
        const int y1 = clamp_ceil(box.y1, h);
        for (int y = y0; y < y1; ++y)
            if (x1 > x0)
                std::fill_n(page.pixels.begin() + (static_cast<std::ptrdiff_t>(y) * w + x0) * 4, (x1 - x0) * 4, 255);
    }
}

std::vector<TextRegion> outline_text_regions(const plexa::pdf::OutlineTextEvidence &evidence,
                                             const plexa::pdf::PageBitmap &page, double page_width,
                                             double page_height)
{
    std::vector<TextRegion> regions;
    if (!(page_width > 0) || !(page_height > 0) || page.width < 1 || page.height < 1)
        return regions;
    const double w = page.width;
    const double h = page.height;
    for (const plexa::pdf::OutlineTextBox &group : evidence.boxes) {
        const double left = group.x_min / page_width * w;
        // The evidence has y growing upward and the raster downward, so y_max becomes the top. On
        // a page 800 high drawn at 1600 pixels, y_max 700 gives a top of 200.
        const double top = (page_height - group.y_max) / page_height * h;
        const double right = group.x_max / page_width * w;
        const double bottom = (page_height - group.y_min) / page_height * h;
        if (!(left < right) || !(top < bottom))
            continue;
        // `t` is the thickness across the reading direction. Padding grows with it and is larger
        // along the line: a horizontal box 20 pixels high gets 17 above and below and 27 at each
        // end. The minimums keep tiny boxes from getting almost none.
        const double t = group.vertical ? right - left : bottom - top;
        const double cross = std::max(0.85 * t, 4.0);
        const double run = std::max(1.35 * t, 6.0);
        const double padX = group.vertical ? cross : run;
        const double padY = group.vertical ? run : cross;
        regions.push_back({std::clamp(left - padX, 0.0, w), std::clamp(top - padY, 0.0, h),
                           std::clamp(right + padX, 0.0, w), std::clamp(bottom + padY, 0.0, h), 1.0});
    }
    // Larger boxes come first, so a smaller one meets the box that may cover it already in `kept`.
    // Among equal areas the input order holds, and the first of two duplicates survives.
    std::stable_sort(regions.begin(), regions.end(),
                     [](const TextRegion &a, const TextRegion &b) { return box_area(a) > box_area(b); });
    std::vector<TextRegion> kept;
    for (const TextRegion &r : regions) {
        const double area = box_area(r);
        bool covered = false;
        // Guards the division below; a box clamped to zero area is kept without the test.
        if (area > 0) {
            for (const TextRegion &k : kept) {
                const double ix = std::max(std::min(r.x1, k.x1) - std::max(r.x0, k.x0), 0.0);
                const double iy = std::max(std::min(r.y1, k.y1) - std::max(r.y0, k.y0), 0.0);
                if (ix * iy / area >= 0.9) {
                    covered = true;
                    break;
                }
            }
        }
        if (!covered)
            kept.push_back(r);
    }
    return kept;
}

// Share of the page under the union of the regions, from 0 to 1, with overlaps counted once. The
// page is cut into vertical strips at every box edge, and each strip adds its width times its
// covered height. On a 100 x 100 page, boxes spanning x 0 to 60 and 40 to 100, both 50 high, give
// 0.5 and not 0.6.
double region_coverage(const std::vector<TextRegion> &regions, int width, int height)
{
    if (width <= 0 || height <= 0 || regions.empty())
        return 0;
    const double w = width;
    const double h = height;
    std::vector<double> xs;
    xs.reserve(regions.size() * 2);
    for (const TextRegion &r : regions) {
        xs.push_back(std::clamp(r.x0, 0.0, w));
        xs.push_back(std::clamp(r.x1, 0.0, w));
    }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    double sum = 0;
    std::vector<std::pair<double, double>> spans;
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
        const double l = xs[i];
        const double r = xs[i + 1];
        spans.clear();
        for (const TextRegion &box : regions) {
            // Because all box edges are strip borders, a box either spans the whole strip or
            // misses it, so its height alone matters here.
            if (!(box.x0 < r && box.x1 > l))
                continue;
            const double a = std::clamp(box.y0, 0.0, h);
            const double b = std::clamp(box.y1, 0.0, h);
            if (b > a)
                spans.emplace_back(a, b);
        }
        std::sort(spans.begin(), spans.end());
        double total = 0;
        double runStart = 0;
        double runEnd = -1;
        bool open = false;
        for (const auto &[a, b] : spans) {
            // Relies on the spans being sorted by start: a span that begins inside or at the end
            // of the open run extends it, and any other closes the run.
            if (open && a <= runEnd) {
                runEnd = std::max(runEnd, b);
                continue;
            }
            if (open)
                total += runEnd - runStart;
            runStart = a;
            runEnd = b;
            open = true;
        }
        // The last run has no successor to close it, so it is added here.
        if (open)
            total += runEnd - runStart;
        sum += (r - l) * total;
    }
    return std::clamp(sum / (w * h), 0.0, 1.0);
}

// Whether `piece` is a fragment of `line`, which must be at least twice as wide as tall. Against a
// 400 x 40 line at the origin, a box at x 300 to 390, y 5 to 50 passes: 90 is under 60% of 400, it
// lies wholly within the width, and 35 rows overlap where 24 are needed.
bool same_line_piece(const TextRegion &line, const TextRegion &piece)
{
    const double w = piece.x1 - piece.x0;
    const double lw = line.x1 - line.x0;
    const double lh = line.y1 - line.y0;
    const double h = std::min(lh, piece.y1 - piece.y0);
    // The negated comparisons also turn away NaN, which fails every ordered test.
    if (!(w > 0) || !(h > 0) || !(lw >= 2 * lh) || !(w <= 0.6 * lw))
        return false;
    const double ix = std::min(line.x1, piece.x1) - std::max(line.x0, piece.x0);
    const double iy = std::min(line.y1, piece.y1) - std::max(line.y0, piece.y0);
    return ix >= 0.9 * w && iy >= 0.6 * h;
}

// Each region is tested against the full input, dropped ones included, so the order does not
// decide which go. Two regions cannot remove each other, since a piece is at most 0.6 times as
// wide as its line.
std::vector<TextRegion> absorb_line_pieces(std::vector<TextRegion> regions)
{
    std::vector<TextRegion> out;
    out.reserve(regions.size());
    for (std::size_t i = 0; i < regions.size(); ++i) {
        bool piece = false;
        for (std::size_t j = 0; j < regions.size() && !piece; ++j)
            piece = j != i && same_line_piece(regions[j], regions[i]);
        if (!piece)
            out.push_back(regions[i]);
    }
    return out;
}

// Drops a flagged box when a single unflagged box covers at least half its area: a 100 x 20 piece
// goes once 1000 square pixels are covered. Candidates without a flag count as uncut.
std::vector<TextRegion> drop_tile_cut_candidates(std::vector<TextRegion> candidates, const std::vector<char> &cut)
{
    // A line that crosses a tile edge is a cut piece in that tile and whole in
    // the tile that holds it: the piece would stand as a line of its own that
    // no reading completes. A piece no whole box covers is all there is of it.
    std::vector<TextRegion> out;
    out.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const TextRegion &c = candidates[i];
        bool covered = false;
        if (i < cut.size() && cut[i]) {
            const double area = box_area(c);
            for (std::size_t j = 0; j < candidates.size() && !covered && area > 0; ++j) {
                // A cut box never serves as cover; otherwise two pieces of one line could erase
                // each other and leave nothing.
                if (j == i || (j < cut.size() && cut[j]))
                    continue;
                const TextRegion &k = candidates[j];
                const double ix = std::max(std::min(k.x1, c.x1) - std::max(k.x0, c.x0), 0.0);
                const double iy = std::max(std::min(k.y1, c.y1) - std::max(k.y0, c.y0), 0.0);
                covered = ix * iy >= 0.5 * area;
            }
        }
        if (!covered)
            out.push_back(c);
    }
    return out;
}

std::vector<TextRegion> merge_detected_candidates(std::vector<TextRegion> candidates)
{
    // Best score first, so a candidate is compared with boxes that were accepted before it; ties
    // keep their input order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const TextRegion &a, const TextRegion &b) { return a.score > b.score; });
    // Kept boxes are found through a grid of cells; each kept box is listed in
    // every cell its current box touches, so the first overlapping kept box is
    // the smallest index among the cells a candidate touches.
    constexpr double kCell = 64;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> grid;
    constexpr std::int64_t kLastCell = std::int64_t(1) << 20;
    // NaN and far-off coordinates land in the border cells, so equal boxes still meet.
    auto cellOf = [](double v) -> std::int64_t {
        // Written as a negation so that NaN takes this branch. Both border tests also keep the
        // cast below within range.
        if (!(v >= -kCell))
            return -1;
        if (!(v < static_cast<double>(kLastCell) * kCell))
            return kLastCell;
        return static_cast<std::int64_t>(std::floor(v / kCell));
    };
    auto cellRange = [&](double lo, double hi) {
        const std::int64_t first = cellOf(lo);
        // The end is never below the start, so even an inverted box is entered in at least one
        // cell.
        return std::pair{first, std::max(first, cellOf(hi))};
    };
    // The offset of 2 turns the lowest cell, -1, into 1. A negative y would otherwise spread its
    // sign bits over the half that holds x and make different cells share a key.
    auto cellKey = [](std::int64_t cx, std::int64_t cy) {
        return (static_cast<std::uint64_t>(cx + 2) << 32) | static_cast<std::uint64_t>(cy + 2);
    };
    // A box that replaces a kept one is entered again under the same index. Its old cells remain
    // listed, which does no harm, as the overlap is always measured on the current box.
    auto enter = [&](const TextRegion &box, std::size_t index) {
        const auto [cx0, cx1] = cellRange(box.x0, box.x1);
        const auto [cy0, cy1] = cellRange(box.y0, box.y1);
        for (std::int64_t cx = cx0; cx <= cx1; ++cx)
            for (std::int64_t cy = cy0; cy <= cy1; ++cy) {
                std::vector<std::size_t> &cell = grid[cellKey(cx, cy)];
                if (cell.empty() || cell.back() != index)
                    cell.push_back(index);
            }
    };
    std::vector<TextRegion> kept;
    for (const TextRegion &c : candidates) {
        // kept.size() means no match yet. It then only goes down, so the result does not depend on
        // the order in which cells are visited.
        std::size_t found = kept.size();
        const auto [cx0, cx1] = cellRange(c.x0, c.x1);
        const auto [cy0, cy1] = cellRange(c.y0, c.y1);
        for (std::int64_t cx = cx0; cx <= cx1; ++cx)
            for (std::int64_t cy = cy0; cy <= cy1; ++cy) {
                const auto cell = grid.find(cellKey(cx, cy));
                if (cell == grid.end())
                    continue;
                for (std::size_t index : cell->second) {
                    if (index >= found)
                        continue;
                    const TextRegion &k = kept[index];
                    const double ix = std::max(std::min(k.x1, c.x1) - std::max(k.x0, c.x0), 0.0);
                    const double iy = std::max(std::min(k.y1, c.y1) - std::max(k.y0, c.y0), 0.0);
                    const double inter = ix * iy;
                    // Overlap is intersection over union. Two 100 x 20 boxes shifted by 30 pixels
                    // share 1400 of 2600, about 0.54, and are one; shifted by 40 they share 1200
                    // of 2800, about 0.43, and stay apart.
                    const double uni = box_area(k) + box_area(c) - inter;
                    if (uni > 0 && inter / uni >= 0.45)
                        found = index;
                }
            }
        if (found == kept.size()) {
            kept.push_back(c);
            enter(c, found);
            continue;
        }
        TextRegion &k = kept[found];
        // A larger box takes the place of the kept one if its score is nearly as good: against
        // 0.90 it needs 0.81. It brings its own score, so the next comparison is made with the new
        // value.
        if ((c.x1 - c.x0) * (c.y1 - c.y0) > (k.x1 - k.x0) * (k.y1 - k.y0) && c.score >= 0.9 * k.score) {
            k = c;
            enter(c, found);
        }
    }
    // Reading order: top to bottom, then left to right among boxes whose tops are close. Closeness
    // is not transitive: for boxes 20 high, tops 0 and 8 are level, as are 8 and 16, but 0 and 16
    // are not. std::sort requires a consistent order and must not be given this comparison.
    detail::stable_insertion_sort(kept, [](const TextRegion &a, const TextRegion &b) {
        const double tolerance = std::max(0.5 * std::min(a.y1 - a.y0, b.y1 - b.y0), 4.0);
        if (std::abs(a.y0 - b.y0) > tolerance)
            return a.y0 < b.y0;
        return a.x0 < b.x0;
    });
    return kept;
}

// Returns boxes in page pixels, in reading order. Areas limit where tiles are laid; with none
// given the whole page is searched. Areas that overlap are each walked in full, and the merge
// joins what was found twice.
std::vector<TextRegion> detect_regions(const plexa::pdf::PageBitmap &page, plexa::ocr::ITextDetector &detector,
                                       int tile_size, int overlap, std::vector<std::string> &log,
                                       const std::vector<TextRegion> &areas, DetectionStats *stats)
{
    const int t = std::max(tile_size, 128);
    const int o = std::clamp(overlap, 0, t / 2);
    const int w = page.width;
    const int h = page.height;
    std::vector<TextRegion> work = areas;
    if (work.empty())
        work.push_back({0, 0, static_cast<double>(std::max(w, 0)), static_cast<double>(std::max(h, 0)), 1.0});
    // Has to live until the last visit is done, so it is a named local and not a temporary.
    const KeptDetectorMemory kept(detector);
    TileWalker walker(page, detector, log, stats);
    for (const TextRegion &area : work) {
        const int x0 = clamp_floor(area.x0, std::max(w, 0));
        const int y0 = clamp_floor(area.y0, std::max(h, 0));
        const int x1 = clamp_ceil(area.x1, std::max(w, 0));
        const int y1 = clamp_ceil(area.y1, std::max(h, 0));
        if (x1 - x0 < 3 || y1 - y0 < 3)
            continue;
        const std::vector<int> rows = tile_starts(y1 - y0, t, o);
        const std::vector<int> cols = tile_starts(x1 - x0, t, o);
        // The starts are relative to the area, hence the added origin. The end is clipped because
        // an area smaller than a tile still gets one tile at 0.
        for (int rs : rows)
            for (int cs : cols)
                walker.visit({x0 + cs, y0 + rs, std::min(x0 + cs + t, x1), std::min(y0 + rs + t, y1), 0});
    }
    return absorb_line_pieces(
        merge_detected_candidates(drop_tile_cut_candidates(std::move(walker.candidates), walker.cut)));
}

} // namespace plexa::scan_pdf
