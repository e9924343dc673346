#pragma once

// Internal to the text layout and its tests.

#include <cstddef>
#include <utility>
#include <vector>

namespace plexa::translation::layout::detail {

// Stable bottom-up merge sort that reads and writes only inside the list,
// whatever `less` answers. The reading order of lines and the order of NaN
// midpoints are no strict weak orderings, so std::sort may not be given them.
template<typename T, typename Less>
void merge_sort(std::vector<T> &items, Less less)
{
    const std::size_t n = items.size();
    if (n < 2)
        return;
    std::vector<T> buffer(n);
    std::vector<T> *from = &items;
    std::vector<T> *to = &buffer;
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = lo + width < n ? lo + width : n;
            const std::size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
            std::size_t a = lo, b = mid, out = lo;
            while (a < mid && b < hi) {
                // Take from the right run only when it is strictly first: stable.
                if (less((*from)[b], (*from)[a]))
                    (*to)[out++] = std::move((*from)[b++]);
                else
                    (*to)[out++] = std::move((*from)[a++]);
            }
            while (a < mid)
                (*to)[out++] = std::move((*from)[a++]);
            while (b < hi)
                (*to)[out++] = std::move((*from)[b++]);
        }
        std::swap(from, to);
    }
    if (from != &items)
        items = std::move(*from);
}

} // namespace plexa::translation::layout::detail
