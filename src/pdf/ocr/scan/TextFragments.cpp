/*
 * Reduces a page's reconstructed texts to fewer, cleaner ones: it drops repeated readings, merges
 * fragments whose boxes and texts overlap, and joins close neighbours on a line unless a ruling
 * line stands between them. Merging and joining share one path: copy the list, sort it roughly
 * into reading order, then let a pair scan fold later items into earlier ones until no pair fits.
 * The sort must come first, because a pair is accepted only when its second item does not start
 * left of its first. A separate geometric test tells whether two regions are the upper and lower
 * half of one line.
 */
#include "pdf/ocr/scan/TextFragments.h"

#include "pdf/ocr/scan/AsciiBytes_p.h"
#include "pdf/ocr/scan/StableOrder_p.h"
#include "pdf/ocr/scan/TextFragments_p.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace plexa::scan_pdf {

namespace {

using detail::is_alnum;
using detail::to_upper;

// At least 1, so that the height ratios below stay defined for an empty or inverted box.
double clamped_height(const ReconstructedText &t)
{
    return std::max(t.y1 - t.y0, 1.0);
}

double item_area(const ReconstructedText &t)
{
    return std::max((t.x1 - t.x0) * (t.y1 - t.y0), 1.0);
}

// Two texts that differ only in case, spaces or punctuation get the same key. A text without any
// byte that is_alnum accepts gets an empty key, which deduplication never compares.
std::string alnum_key(const std::string &text)
{
    std::string key;
    for (char c : text)
        if (is_alnum(static_cast<unsigned char>(c)))
            key.push_back(to_upper(c));
    return key;
}

// Same line, similar height, B not left of A.
bool same_line_pair(const ReconstructedText &a, const ReconstructedText &b)
{
    if (a.from_embedded_evidence || b.from_embedded_evidence || b.x0 < a.x0)
        return false;
    // Both limits are relative to the smaller height. Beside a 20 px box, one of 26 px passes
    // (1.3) and one of 28 px fails (1.4), and the two must share at least 15 px vertically.
    const double hmin = std::min(clamped_height(a), clamped_height(b));
    const double hmax = std::max(clamped_height(a), clamped_height(b));
    const double v = std::max(std::min(a.y1, b.y1) - std::max(a.y0, b.y0), 0.0);
    return hmax / hmin <= 1.35 && v / hmin >= 0.75;
}

// The box becomes the union and the confidence the lower of the two, so a joined text is never
// rated above its weakest part. Everything else, such as ink colour and quarter turns, stays that
// of `a`.
void absorb(ReconstructedText &a, const ReconstructedText &b, std::string text)
{
    a.text = std::move(text);
    a.confidence = std::min(a.confidence, b.confidence);
    a.x0 = std::min(a.x0, b.x0);
    a.y0 = std::min(a.y0, b.y0);
    a.x1 = std::max(a.x1, b.x1);
    a.y1 = std::max(a.y1, b.y1);
}

// Joins pairs until none is left, with the result of restarting the pair
// scan from the first pair after every join: pairs of unchanged items that
// were checked once stay unjoined, so after joining (i, j) only the pairs
// (k, i) with k < i can come first, and then the pairs of i onwards.
// `join(a, b)` joins b into a and says whether it did.
template<typename Join>
void join_pairs(std::vector<ReconstructedText> &items, Join join)
{
    std::size_t i = 0;
    std::size_t j = 1;
    while (i + 1 < items.size()) {
        if (j >= items.size()) {
            ++i;
            j = i + 1;
            continue;
        }
        if (!join(items[i], items[j])) {
            ++j;
            continue;
        }
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(j));
        // Item i changed: an earlier item may now take it.
        for (bool rejoined = true; rejoined;) {
            rejoined = false;
            for (std::size_t k = 0; k < i; ++k) {
                // The earlier item is always the one that grows, and k < i, so erasing item i
                // leaves k's position valid. The search then starts over, as item k has changed
                // and may itself fit an item before it.
                if (join(items[k], items[i])) {
                    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
                    i = k;
                    rejoined = true;
                    break;
                }
            }
        }
        // Everything before i is settled again, so the scan goes on with the pairs of i. If 2 took
        // 5 and then 0 took 2, it continues with (0, 1).
        j = i + 1;
    }
}

// Length in bytes of the longest end of `a` that is also the start of `b`, ignoring case, or 0. It
// must hold at least three alphanumeric bytes, so shared spaces or dots do not count. "INVOICE NO"
// and "ce No 12" share five bytes, which merge_pair turns into "INVOICE NO 12". Texts under three
// bytes never enter the loop.
std::size_t text_overlap(const std::string &a, const std::string &b)
{
    const std::size_t m = std::min(a.size(), b.size());
    for (std::size_t len = m; len >= 3; --len) {
        const std::size_t from = a.size() - len;
        int alnum = 0;
        bool match = true;
        for (std::size_t k = 0; k < len; ++k) {
            const char ca = to_upper(a[from + k]);
            if (ca != to_upper(b[k])) {
                match = false;
                break;
            }
            if (is_alnum(static_cast<unsigned char>(ca)))
                ++alnum;
        }
        if (match && alnum > 2)
            return len;
    }
    return 0;
}

// No bounds check: the caller must keep x and y inside the raster and have checked the size of the
// pixel buffer.
bool ink_at(const std::vector<unsigned char> &pixels, int width, int x, int y)
{
    const unsigned char *p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return 299 * p[0] + 587 * p[1] + 114 * p[2] < 150000;
}

// Searches the columns between the right edge of `a` and the left edge of `b`, with a small
// margin, for an unbroken dark run of 2.25 hmax, at least 12 px. The rows reach 2 hmax beyond both
// boxes, so for 20 px text a table line with 45 dark rows is found while letter strokes stay too
// short.
bool ruling_line_between(const std::vector<unsigned char> &pixels, int width, int height, const ReconstructedText &a,
                         const ReconstructedText &b, double hmax)
{
    const int xs = std::clamp(static_cast<int>(std::floor(std::min(b.x0, a.x1))) - 1, 0, width - 1);
    const int xe = std::max(xs + 1, std::min(width, static_cast<int>(std::ceil(std::max(b.x0, a.x1))) + 2));
    const int ys = std::clamp(static_cast<int>(std::floor(std::min(a.y0, b.y0) - 2 * hmax)), 0, height - 1);
    const int ye = std::max(ys + 1, std::min(height, static_cast<int>(std::ceil(std::max(a.y1, b.y1) + 2 * hmax))));
    const int limit = std::max(static_cast<int>(std::round(2.25 * hmax)), 12);
    for (int x = xs; x < xe; ++x) {
        int run = 0;
        for (int y = ys; y < ye; ++y) {
            run = ink_at(pixels, width, x, y) ? run + 1 : 0;
            if (run >= limit)
                return true;
        }
    }
    return false;
}

// A gap over 0.18 of the height is a space by itself. Below that, only the end of `a` can ask for
// one.
bool wants_space(const ReconstructedText &a, double gap, double hmax)
{
    if (gap > 0.18 * hmax)
        return true;
    const std::string &t = a.text;
    if (t.empty())
        return false;
    const char last = t.back();
    if (last == ',' || last == ':' || last == ';')
        return true;
    // Short list markers such as "1." or "a)" are followed by a space even when the gap is tight.
    // The alphanumeric test leaves out bare punctuation such as "...".
    if (t.size() <= 4 && (last == '.' || last == ')'))
        return std::any_of(t.begin(), t.end(), [](char c) { return is_alnum(static_cast<unsigned char>(c)); });
    return false;
}

} // namespace

// Each text is compared with all the input texts, not just those kept so far, so a text can be
// dropped because of one that is dropped itself. The kept ones stay in input order.
std::vector<ReconstructedText> deduplicate_reconstructed_text(const std::vector<ReconstructedText> &texts)
{
    const std::size_t n = texts.size();
    std::vector<std::string> keys(n);
    for (std::size_t i = 0; i < n; ++i)
        keys[i] = alnum_key(texts[i].text);
    std::vector<ReconstructedText> kept;
    for (std::size_t i = 0; i < n; ++i) {
        bool dropped = false;
        const ReconstructedText &a = texts[i];
        for (std::size_t k = 0; k < n && !keys[i].empty() && !dropped; ++k) {
            if (k == i || keys[k].empty())
                continue;
            const ReconstructedText &b = texts[k];
            const double ox = std::max(std::min(a.x1, b.x1) - std::max(a.x0, b.x0), 0.0);
            const double oy = std::max(std::min(a.y1, b.y1) - std::max(a.y0, b.y0), 0.0);
            // The overlap is measured against the smaller box, so a 40 x 20 fragment lying inside
            // a 200 x 20 line counts as fully covered.
            if (ox * oy / std::min(item_area(a), item_area(b)) < 0.65)
                continue;
            // A longer key containing this one wins whatever the confidences. For equal keys the
            // more confident text stays, and within a millionth the earlier one, so two equal
            // readings never remove each other.
            if (keys[k].size() > keys[i].size())
                dropped = keys[k].find(keys[i]) != std::string::npos;
            else if (keys[k] == keys[i]) {
                const double diff = b.confidence - a.confidence;
                dropped = diff > 0.000001 || (std::abs(diff) <= 0.000001 && k < i);
            }
        }
        if (!dropped)
            kept.push_back(a);
    }
    return kept;
}

namespace detail {

// Tops up to 2 px apart count as one row and are ordered by x0: 100 and 102 share a row, 100 and
// 103 do not.
void sort_for_merging(std::vector<ReconstructedText> &items)
{
    stable_insertion_sort(items, [](const ReconstructedText &a, const ReconstructedText &b) {
        if (std::abs(a.y0 - b.y0) > 2)
            return a.y0 < b.y0;
        return a.x0 < b.x0;
    });
}

// The boxes must truly overlap sideways; touching edges are not enough. The shared characters are
// kept as `a` spells them, and only the rest of `b` is appended.
bool merge_pair(ReconstructedText &a, const ReconstructedText &b)
{
    if (!same_line_pair(a, b) || !(std::min(a.x1, b.x1) > std::max(a.x0, b.x0)))
        return false;
    const std::size_t len = text_overlap(a.text, b.text);
    if (len == 0)
        return false;
    absorb(a, b, a.text + b.text.substr(len));
    return true;
}

void sort_for_coalescing(std::vector<ReconstructedText> &items)
{
    stable_insertion_sort(items, [](const ReconstructedText &a, const ReconstructedText &b) {
        // The row tolerance grows with the text: 35% of the smaller height, at least 2 px, so 7 px
        // for 20 px boxes. A slightly skewed line thus stays in one row.
        const double tolerance = std::max(0.35 * std::min(a.y1 - a.y0, b.y1 - b.y0), 2.0);
        if (std::abs(a.y0 - b.y0) > tolerance)
            return a.y0 < b.y0;
        return a.x0 < b.x0;
    });
}

// For 20 px text the gap may run from -2 to 8 px, and above 3.6 px it becomes a space. The pixel
// scan comes last among the tests because it costs the most. The raster must have been checked by
// the caller, and `a` is changed only when the result is true.
bool coalesce_pair(const std::vector<unsigned char> &pixels, int width, int height, ReconstructedText &a,
                   const ReconstructedText &b)
{
    if (!same_line_pair(a, b))
        return false;
    const double hmax = std::max(clamped_height(a), clamped_height(b));
    const double gap = b.x0 - a.x1;
    if (gap < -0.1 * hmax || gap > 0.4 * hmax)
        return false;
    if (ruling_line_between(pixels, width, height, a, b, hmax))
        return false;
    std::string text = a.text;
    // A space is added only when neither side already has one at the seam, so joining never
    // doubles it.
    if (wants_space(a, gap, hmax) && !a.text.empty() && !b.text.empty() && a.text.back() != ' '
        && b.text.front() != ' ')
        text.push_back(' ');
    text += b.text;
    absorb(a, b, std::move(text));
    return true;
}

} // namespace detail

std::vector<ReconstructedText> merge_overlapping_text_fragments(const std::vector<ReconstructedText> &texts)
{
    std::vector<ReconstructedText> items = texts;
    detail::sort_for_merging(items);
    join_pairs(items, detail::merge_pair);
    return items;
}

std::vector<ReconstructedText> coalesce_adjacent_text_fragments(const std::vector<unsigned char> &pixels, int width,
                                                                int height,
                                                                const std::vector<ReconstructedText> &texts)
{
    // Without a usable raster a ruling line could not be seen, so nothing is joined and the texts
    // come back in their input order, unsorted.
    if (width <= 0 || height <= 0 || pixels.size() < static_cast<std::size_t>(width) * height * 4)
        return texts;
    std::vector<ReconstructedText> items = texts;
    detail::sort_for_coalescing(items);
    join_pairs(items, [&](ReconstructedText &a, const ReconstructedText &b) {
        return detail::coalesce_pair(pixels, width, height, a, b);
    });
    return items;
}

// Halves must be alike in height (within 1.35) and width (within 3), and overlap sideways by 72%
// of the narrower one. Boxes at y 100 to 112 and 113 to 125 fit: the gap of 1 px is under the 3 px
// allowed, and the total of 25 px is under 2.45 x 12 = 29.4.
bool are_vertically_fragmented_text_regions(const plexa::ocr::TextRegion &a, const plexa::ocr::TextRegion &b)
{
    const double ha = std::max(a.y1 - a.y0, 1.0);
    const double hb = std::max(b.y1 - b.y0, 1.0);
    const double wa = std::max(a.x1 - a.x0, 1.0);
    const double wb = std::max(b.x1 - b.x0, 1.0);
    const double hmin = std::min(ha, hb);
    const double hmax = std::max(ha, hb);
    const double wmin = std::min(wa, wb);
    const double wmax = std::max(wa, wb);
    if (hmax / hmin > 1.35 || wmax / wmin > 3)
        return false;
    if (std::max(std::min(a.x1, b.x1) - std::max(a.x0, b.x0), 0.0) / wmin < 0.72)
        return false;
    const double lowerTop = std::max(a.y0, b.y0);
    const double upperBottom = std::min(a.y1, b.y1);
    // Any vertical overlap rules the pair out, while touching edges are accepted. The 3 px floor
    // lets very small halves have a gap at all.
    if (upperBottom > lowerTop || lowerTop - upperBottom > std::max(0.2 * hmin, 3.0))
        return false;
    // This limit matters for tiny boxes, where the 3 px floor is large beside the height: two 5 px
    // halves 3 px apart span 13 px, over 12.25, and are refused.
    return std::max(a.y1, b.y1) - std::min(a.y0, b.y0) <= 2.45 * hmax;
}

} // namespace plexa::scan_pdf
