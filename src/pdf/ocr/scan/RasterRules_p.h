#pragma once

// The raster rules the ink stages share (ownership, masks, restoration): what
// counts as a usable raster, luminance, a text's crop rectangle, percentiles
// by selection, the median text height and long-run scanning with one-pixel
// gaps bridged. Internal to the scan stages and their tests.

#include "pdf/ocr/scan/ScanRecords.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace plexa::scan_pdf::detail {

// At least width x height RGBA pixels, both sides at least 1.
inline bool usable_raster(std::size_t bytes, int width, int height)
{
    return width >= 1 && height >= 1 && bytes >= static_cast<std::size_t>(width) * height * 4;
}

// 299 R + 587 G + 114 B of an RGBA pixel, undivided (thresholds stated on the sum).
inline int luma_sum(const std::uint8_t *p)
{
    return 299 * p[0] + 587 * p[1] + 114 * p[2];
}

inline int luminance(const std::uint8_t *p)
{
    return luma_sum(p) / 1000;
}

// Half-open pixel range [left, right) x [top, bottom), never empty.
struct CropRect
{
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int cw() const { return right - left; }
    int ch() const { return bottom - top; }
};

inline CropRect crop_rect(double x0, double y0, double x1, double y1, int width, int height)
{
    CropRect r;
    r.left = static_cast<int>(std::clamp(std::floor(x0), 0.0, static_cast<double>(width - 1)));
    r.top = static_cast<int>(std::clamp(std::floor(y0), 0.0, static_cast<double>(height - 1)));
    r.right = std::max(static_cast<int>(std::clamp(std::ceil(x1), -1.0, static_cast<double>(width))), r.left + 1);
    r.bottom = std::max(static_cast<int>(std::clamp(std::ceil(y1), -1.0, static_cast<double>(height))), r.top + 1);
    return r;
}

inline CropRect crop_rect(const ReconstructedText &t, int width, int height)
{
    return crop_rect(t.x0, t.y0, t.x1, t.y1, width, height);
}

// The value at position k of `values` in ascending order (k clamped to the
// last); reorders `values`. Not for an empty list.
template<typename T>
T value_at_index(std::vector<T> &values, std::size_t k)
{
    k = std::min(k, values.size() - 1);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

// The value at index floor(share x n).
template<typename T>
T percentile_at(std::vector<T> &values, double share)
{
    return value_at_index(values, static_cast<std::size_t>(std::floor(share * static_cast<double>(values.size()))));
}

// How far below `paper` (a window's 80th luminance percentile) ink starts:
// `base`, or on grainy paper (a copier's noise) three times the grain's
// spread (the median's distance to the paper level or to the 20th
// percentile, the larger; white paper clips the grain's bright half), at
// most a quarter of the paper level: otherwise a quarter of the paper's
// grain counts as ink and joins into one blot over the whole window.
inline int ink_margin_below_paper(int paper, int median, int low, int base)
{
    return std::max(base, std::min(3 * std::max(paper - median, median - low), paper / 4));
}

// Height max(y1 - y0, 1) at index n/2 of the texts' heights; 1 for none.
inline double median_text_height(const std::vector<ReconstructedText> &texts)
{
    if (texts.empty())
        return 1.0;
    std::vector<double> heights;
    heights.reserve(texts.size());
    for (const ReconstructedText &t : texts)
        heights.push_back(std::max(t.y1 - t.y0, 1.0));
    return value_at_index(heights, heights.size() / 2);
}

// Calls on_run(first, last) for every run of ink along a line of n pixels: a
// run starts at an ink pixel, bridges a single gap pixel and ends at its last
// ink pixel before two gap pixels or the line's end.
template<typename InkAt, typename OnRun>
void for_each_bridged_run(int n, InkAt ink_at, OnRun on_run)
{
    int k = 0;
    while (k < n) {
        if (!ink_at(k)) {
            ++k;
            continue;
        }
        const int first = k;
        int last = k;
        ++k;
        while (k < n) {
            if (ink_at(k)) {
                last = k++;
            } else if (k + 1 < n && ink_at(k + 1)) {
                last = k + 1;
                k += 2;
            } else {
                break;
            }
        }
        on_run(first, last);
        k = last + 1;
    }
}

} // namespace plexa::scan_pdf::detail
