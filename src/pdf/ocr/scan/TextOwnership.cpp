/*
 * Tightens the boxes of recognised texts to the ink they sit on, and cuts a box holding several
 * printed lines into one box per line. Both jobs work alike: crop the raster, estimate the paper's
 * luma, call darker pixels ink, leave out long straight strokes, and group the remaining inked
 * rows into bands. For a text whose box looks too loose, refinement picks one band and shrinks the
 * box around it, or drops the text when no band fits. Splitting returns the bands only when they
 * are clearly separate lines, else the region unchanged. Nothing is kept between calls.
 */
#include "pdf/ocr/scan/TextOwnership.h"

#include "pdf/ocr/scan/OcrText.h"
#include "pdf/ocr/scan/RasterRules_p.h"
#include "pdf/ocr/scan/RasterBox_p.h"

#include <algorithm>
#include <cmath>

namespace plexa::scan_pdf {

namespace {

using plexa::ocr::TextRegion;

using detail::crop_rect;
using detail::CropRect;
using detail::luminance;
using detail::usable_raster;

double width_units(const std::string &text)
{
    return detail::text_width_units(text);
}

// Marks runs of ink of at least `min_run` pixels along one line of `n`
// pixels; a single gap pixel inside a run is bridged.
template<typename InkAt, typename Mark>
void mark_long_runs(int n, int min_run, InkAt ink_at, Mark mark)
{
    detail::for_each_bridged_run(n, ink_at, [&](int first, int last) {
        if (last - first + 1 >= min_run)
            for (int m = first; m <= last; ++m)
                mark(m);
    });
}

// Narrows one text to the band of ink rows that carries its line; false
// when no band owns it.
bool narrow_to_band(const std::vector<std::uint8_t> &pixels, int width, int height, double median,
                    bool direct, ReconstructedText &t)
{
    // The size of the box as it came in. t is written only after the last test has passed, so a
    // false return leaves it untouched.
    const double w = std::max(t.x1 - t.x0, 1.0);
    const double h = std::max(t.y1 - t.y0, 1.0);
    const double char_w = w / std::max(width_units(t.text), 1.0);
    const CropRect r = crop_rect(t.x0, t.y0, t.x1, t.y1, width, height);
    const int cw = r.cw();
    const int ch = r.ch();
    const std::size_t n = static_cast<std::size_t>(cw) * ch;

    std::vector<int> lum(n);
    for (int y = 0; y < ch; ++y) {
        const std::uint8_t *row = pixels.data() + (static_cast<std::size_t>(r.top + y) * width + r.left) * 4;
        for (int x = 0; x < cw; ++x)
            lum[static_cast<std::size_t>(y) * cw + x] = luminance(row + x * 4);
    }
    // The percentiles work on a copy because lum must stay in pixel order for the ink test below.
    std::vector<int> sorted = lum;
    const int bg = detail::percentile_at(sorted, 0.8);
    const int mid = detail::percentile_at(sorted, 0.5);
    const int low = detail::percentile_at(sorted, 0.2);
    const int margin = detail::ink_margin_below_paper(bg, mid, low, std::clamp(bg / 11, 10, 28));
    std::vector<char> ink(n);
    for (std::size_t i = 0; i < n; ++i)
        ink[i] = lum[i] <= bg - margin;

    // Long straight strokes (underlines, table rules) are not text.
    std::vector<char> rule(n, 0);
    // A stroke must span 55% of the crop to count as a rule: 110 pixels in a crop 200 wide. The
    // floor of 12 keeps short dashes in a tiny crop as text.
    const int rowRun = std::max(12, static_cast<int>(std::ceil(0.55 * cw)));
    for (int y = 0; y < ch; ++y) {
        char *inkRow = ink.data() + static_cast<std::size_t>(y) * cw;
        char *ruleRow = rule.data() + static_cast<std::size_t>(y) * cw;
        mark_long_runs(cw, rowRun, [&](int x) { return inkRow[x] != 0; }, [&](int x) { ruleRow[x] = 1; });
    }
    const int colRun = std::max(12, static_cast<int>(std::ceil(0.55 * ch)));
    for (int x = 0; x < cw; ++x)
        mark_long_runs(ch, colRun, [&](int y) { return ink[static_cast<std::size_t>(y) * cw + x] != 0; },
                       [&](int y) { rule[static_cast<std::size_t>(y) * cw + x] = 1; });

    std::vector<long long> count(ch, 0);
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * cw + x;
            count[y] += ink[i] && !rule[i];
        }

    // The expected line height e is the box width per text unit, held within a plausible range.
    // With a page median of 20 that range is 13 to 33. Embedded evidence ignores the median and
    // uses 4 up to 72% of its own box height.
    const bool embedded = t.from_embedded_evidence;
    const double lo = embedded ? 4.0 : 0.65 * median;
    const double hi = embedded ? std::max(0.72 * h, 4.0) : 1.65 * median;
    const double e = std::max(lo, std::min(hi, char_w));
    // Specks must not open a band: a row needs two ink pixels, or more in a wide crop, such as 5
    // at 900 pixels.
    const long long inkRowMin = std::max(2, cw / 180);
    const int minBand = std::max(4, static_cast<int>(std::floor(0.3 * e)));
    // For e = 20 and h = 40 a band may have 6 to 31 rows, because 78% of the box is less than 1.9
    // e = 38. A band filling nearly the whole box therefore does not qualify, except for a
    // deferred text on the direct path, where the full crop height is allowed.
    const int maxBand = direct && t.deferred
        ? ch
        : std::min(static_cast<int>(std::ceil(1.9 * e)), static_cast<int>(std::floor(0.78 * h)));

    int bestFirst = -1;
    int bestLast = -1;
    long long bestInk = 0;
    double bestScore = 0;
    int first = -1;
    int last = -1;
    auto close = [&] {
        const int len = last - first + 1;
        if (len >= minBand && len <= maxBand) {
            long long s = 0;
            for (int y = first; y <= last; ++y)
                s += count[y];
            const double centre = std::abs((first + last + 1) / 2.0 - ch / 2.0) / std::max(ch / 2.0, 1.0);
            // Ink weighted by fit: up to 0.75 for a height near e and up to 0.25 for lying near
            // the middle of the crop. With e = 20, a centred band of 20 rows keeps its full ink,
            // while one of 30 rows keeps 0.75 / 1.5 + 0.25 = 0.75 of it. On a tie the upper band
            // stays.
            const double score = static_cast<double>(s)
                * (0.75 / (1 + std::abs(len - e) / std::max(e, 1.0)) + 0.25 * (1 - std::min(1.0, centre)));
            if (bestFirst < 0 || score > bestScore) {
                bestFirst = first;
                bestLast = last;
                bestInk = s;
                bestScore = score;
            }
        }
        first = -1;
    };
    // Runs one step past the last row so that a band touching the bottom is closed too. The close
    // test comes before the row is read, so one weak row is bridged but two end the band: after
    // last = 10, row 13 starts a new one.
    for (int y = 0; y <= ch; ++y) {
        if (first >= 0 && (y == ch || y - last >= 3))
            close();
        if (y < ch && count[y] >= inkRowMin) {
            if (first < 0)
                first = y;
            last = y;
        }
    }
    if (bestFirst < 0)
        return false;

    // The band of an embedded text may still hold more than its line, so a window of 0.78 e rows
    // slides over it and the position with the most ink, favouring the middle, wins. For e = 20
    // the window has 16 rows; a band no taller than that is kept whole.
    if (embedded) {
        const int len = bestLast - bestFirst + 1;
        const int window = std::max(4, std::min(len, static_cast<int>(std::round(0.78 * e))));
        if (window < len) {
            int bestP = bestFirst;
            long long bestS = 0;
            double bestWindowScore = -1;
            for (int p = bestFirst; p <= bestFirst + len - window; ++p) {
                long long s = 0;
                for (int y = p; y < p + window; ++y)
                    s += count[y];
                const double centre = std::abs(p + window / 2.0 - ch / 2.0) / std::max(h / 2.0, 1.0);
                const double score = static_cast<double>(s) * (0.72 + 0.28 * (1 - std::min(1.0, centre)));
                if (score > bestWindowScore) {
                    bestWindowScore = score;
                    bestP = p;
                    bestS = s;
                }
            }
            bestFirst = bestP;
            bestLast = bestP + window - 1;
            bestInk = bestS;
        }
    }

    int minx = cw;
    int maxx = -1;
    for (int y = bestFirst; y <= bestLast; ++y)
        for (int x = 0; x < cw; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * cw + x;
            if (ink[i] && !rule[i]) {
                minx = std::min(minx, x);
                maxx = std::max(maxx, x);
            }
        }
    // Fewer than 12 ink pixels are too little to place a box by.
    if (maxx < 0 || bestInk <= 11)
        return false;

    const int len = bestLast - bestFirst + 1;
    const int end = bestLast + 1;
    // Padding grows with the band: 20 rows give 3 pixels at the sides and 2 above and below. The
    // clamps to the crop keep the new box from reaching into a neighbour the old one did not
    // cover.
    const int padX = std::max(2, static_cast<int>(std::ceil(len * (embedded ? 0.08 : 0.12))));
    const int padY = std::max(1, static_cast<int>(std::ceil(len * (embedded ? 0.06 : 0.10))));
    t.x0 = std::max(r.left, r.left + minx - padX);
    t.y0 = std::max(r.top, r.top + bestFirst - padY);
    t.x1 = std::min(r.right, r.left + maxx + 1 + padX);
    t.y1 = std::min(r.bottom, r.top + end + padY);
    // Confidence rises from 0.7 to 0.9 as the ink approaches 18% of the old width times the band
    // height. For w = 100 and 20 rows, 180 ink pixels give 0.8 and 360 or more give 0.9.
    t.ownership_confidence = std::clamp(
        0.7 + 0.2 * std::min(1.0, static_cast<double>(bestInk) / std::max(1.0, 0.18 * w * len)), 0.7, 0.9);
    t.ownership_refined = true;
    return true;
}

} // namespace

std::vector<ReconstructedText> refine_text_ownership(const std::vector<std::uint8_t> &pixels, int width, int height,
                                                     const std::vector<ReconstructedText> &texts,
                                                     std::uint64_t *refined, std::uint64_t *rejected,
                                                     std::vector<ReconstructedText> *rejected_texts)
{
    // The counters restart on each call, but rejected_texts is only appended to, so earlier
    // entries stay in it.
    if (refined)
        *refined = 0;
    if (rejected)
        *rejected = 0;
    if (!usable_raster(pixels.size(), width, height) || texts.empty())
        return texts;

    const double median = detail::median_text_height(texts);
    const std::size_t n = texts.size();

    std::vector<ReconstructedText> out;
    out.reserve(n);
    for (const ReconstructedText &text : texts) {
        ReconstructedText t = text;
        const double w = std::max(t.x1 - t.x0, 1.0);
        const double h = std::max(t.y1 - t.y0, 1.0);
        // A text with line breaks spans several bands; narrowing it to one would cut off its other
        // lines.
        const bool broken = t.text.find_first_of("\r\n") != std::string::npos;
        bool direct = false;
        bool analyse = false;
        if (!broken) {
            // Embedded text not yet refined skips the height tests below and needs only a box
            // wider than tall.
            if (t.from_embedded_evidence && !t.ownership_refined && w >= 1.1 * h) {
                direct = true;
                analyse = true;
            } else {
                const double char_w = w / std::max(width_units(t.text), 1.0);
                // Analysed only when the box is too tall for its characters: with 20 pixels per
                // unit, a height of 33 or more. It must also stand out from the page at 1.8 times
                // the median height, a test left out below three texts, where the median says
                // little beyond the text itself.
                analyse = h >= 22 && w >= 1.15 * h && h >= 1.65 * char_w && (n < 3 || h >= 1.8 * median);
            }
        }
        if (!analyse) {
            // Written as a negation so that a NaN confidence gets the default as well.
            if (!(t.ownership_confidence > 0))
                t.ownership_confidence = 0.8;
            out.push_back(std::move(t));
            continue;
        }
        if (narrow_to_band(pixels, width, height, median, direct, t)) {
            out.push_back(std::move(t));
            if (refined)
                ++*refined;
        } else {
            if (rejected)
                ++*rejected;
            // A rejected text is absent from the result; the caller gets it here as it was passed
            // in.
            if (rejected_texts)
                rejected_texts->push_back(text);
        }
    }
    return out;
}

std::vector<TextRegion> split_multiline_text_region(const std::vector<std::uint8_t> &pixels, int width, int height,
                                                    const TextRegion &region)
{
    if (!usable_raster(pixels.size(), width, height))
        return {region};
    // This overload copies the whole raster into a bitmap, so callers that already hold a
    // PageBitmap should pass that.
    plexa::pdf::PageBitmap page;
    page.pixels = pixels;
    page.width = width;
    page.height = height;
    return split_multiline_text_region(page, region);
}

std::vector<TextRegion> split_multiline_text_region(const plexa::pdf::PageBitmap &page, const TextRegion &region)
{
    const int width = page.width;
    const int height = page.height;
    // A short pixel list is treated as unusable rather than read past its end.
    if (!usable_raster(page.pixels.size(), width, height))
        return {region};
    const CropRect r = crop_rect(region.x0, region.y0, region.x1, region.y1, width, height);
    const int cw = r.cw();
    const int ch = r.ch();
    if (cw < 8 || ch < 30)
        return {region};
    auto lumAt = [&](int x, int y) {
        return luminance(page.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4);
    };

    // Sampling on a grid keeps the cost of the paper estimate bounded: a crop of 640 x 100 is read
    // at every third pixel both ways.
    const int step = std::max(1, static_cast<int>(std::floor(std::sqrt(static_cast<double>(ch) * cw / 4096.0))));
    std::vector<int> samples;
    for (int y = r.top; y < r.bottom; y += step)
        for (int x = r.left; x < r.right; x += step)
            samples.push_back(lumAt(x, y));
    // The clamp keeps the threshold within 120 to 225, so a crop that is mostly dark does not turn
    // its own background into the paper level.
    const int threshold = std::clamp(detail::value_at_index(samples, samples.size() * 3 / 4), 148, 253) - 28;

    // Columns are followed two box heights beyond the region, because a vertical rule is told from
    // a letter stem by running 2.25 box heights, more than the box itself can show. For 40 rows
    // that is 90 dark pixels without a break.
    const int yLo = static_cast<int>(std::clamp(std::floor(region.y0 - 2.0 * ch), 0.0, static_cast<double>(height - 1)));
    const int yHi = std::max(static_cast<int>(std::min(std::ceil(region.y1 + 2.0 * ch), static_cast<double>(height))),
                             yLo + 1);
    const int ruleRun = std::max(12, static_cast<int>(std::round(2.25 * ch)));
    std::vector<char> ruleColumn(cw, 0);
    for (int x = 0; x < cw; ++x) {
        int run = 0;
        for (int y = yLo; y < yHi && !ruleColumn[x]; ++y) {
            run = lumAt(r.left + x, y) <= threshold ? run + 1 : 0;
            ruleColumn[x] = run >= ruleRun;
        }
    }

    // Too little ink in a row is noise, and more than 72% of the width is a horizontal rule or
    // filled bar. At 500 columns a text row has 3 to 360 ink pixels.
    const int lo = std::max(3, static_cast<int>(std::round(0.006 * cw)));
    const int hi = std::max(lo + 1, static_cast<int>(std::round(0.72 * cw)));
    std::vector<char> textRow(ch, 0);
    for (int y = 0; y < ch; ++y) {
        int count = 0;
        for (int x = 0; x < cw; ++x)
            count += !ruleColumn[x] && lumAt(r.left + x, r.top + y) <= threshold;
        textRow[y] = count >= lo && count <= hi;
    }

    struct Band
    {
        int first;
        int end;
    };
    std::vector<Band> bands;
    // Short breaks inside a line are bridged: in a crop of 60 rows, up to 3 rows without text do
    // not end a band.
    const int gap = std::max(1, static_cast<int>(std::round(0.05 * ch)));
    int first = -1;
    int last = -1;
    for (int y = 0; y < ch; ++y) {
        if (textRow[y]) {
            if (first < 0)
                first = y;
            last = y;
        } else if (first >= 0 && y - last > gap) {
            bands.push_back({first, last + 1});
            first = -1;
        }
    }
    if (first >= 0)
        bands.push_back({first, last + 1});
    // Low bands, such as stray marks, are dropped before the lines are counted: under 16 rows in a
    // crop of 100.
    const int minHeight = std::max(6, static_cast<int>(std::round(0.16 * ch)));
    std::erase_if(bands, [&](const Band &b) { return b.end - b.first < minHeight; });
    if (bands.size() < 2 || bands.size() > 8)
        return {region};
    // One pair standing too close cancels the whole split, since the bands may be parts of a
    // single line. Two bands of 20 rows need 4 rows between them; rows of a band dropped above
    // count as part of that distance.
    for (std::size_t i = 0; i + 1 < bands.size(); ++i) {
        const int smaller = std::min(bands[i].end - bands[i].first, bands[i + 1].end - bands[i + 1].first);
        if (bands[i + 1].first - bands[i].end < std::max(3, static_cast<int>(std::round(0.2 * smaller))))
            return {region};
    }

    std::vector<TextRegion> out;
    for (const Band &band : bands) {
        int minc = cw;
        int maxc = -1;
        for (int y = band.first; y < band.end; ++y) {
            // A bridged row may be a horizontal rule, which would stretch the piece to the rule's
            // width.
            if (!textRow[y])
                continue;
            for (int x = 0; x < cw; ++x)
                if (!ruleColumn[x] && lumAt(r.left + x, r.top + y) <= threshold) {
                    minc = std::min(minc, x);
                    maxc = std::max(maxc, x);
                }
        }
        if (maxc < 0)
            return {region};
        // One pixel of margin on each side, kept inside the crop; maxc is inclusive, hence + 2 for
        // the exclusive right edge. Pieces come out top to bottom, each with the score of the
        // whole region.
        out.push_back({static_cast<double>(std::max(r.left, r.left + minc - 1)),
                       static_cast<double>(std::max(r.top, r.top + band.first - 1)),
                       static_cast<double>(std::min(r.right, r.left + maxc + 2)),
                       static_cast<double>(std::min(r.bottom, r.top + band.end + 1)), region.score});
    }
    return out;
}

} // namespace plexa::scan_pdf
