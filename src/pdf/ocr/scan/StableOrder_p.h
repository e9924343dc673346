#pragma once

// Reading-order comparisons of the scan stages compare positions with a
// tolerance, so they are not strict weak orders (a near b, b near c, a and c
// apart) and std::sort or std::stable_sort on them is undefined. A stable
// insertion sort is defined for any comparison and gives the same order on
// every platform; the lists it sees are a page's boxes, a few thousand at most.

#include <cstddef>
#include <utility>
#include <vector>

namespace plexa::scan_pdf::detail {

// Moves each item left past every earlier item that `before(item, earlier)`
// puts after it; equal items keep their order.
template<typename T, typename Before>
void stable_insertion_sort(std::vector<T> &items, Before before)
{
    for (std::size_t i = 1; i < items.size(); ++i) {
        std::size_t j = i;
        if (!before(items[j], items[j - 1]))
            continue;
        T moving = std::move(items[i]);
        while (j > 0 && before(moving, items[j - 1])) {
            items[j] = std::move(items[j - 1]);
            --j;
        }
        items[j] = std::move(moving);
    }
}

} // namespace plexa::scan_pdf::detail
