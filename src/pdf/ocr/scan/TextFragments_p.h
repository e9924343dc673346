#pragma once

// The steps of the fragment joins, for the join functions and their tests:
// the reading orders and the join of one pair (b into a; true when joined).

#include "pdf/ocr/scan/ScanRecords.h"

#include <vector>

namespace plexa::scan_pdf::detail {

void sort_for_merging(std::vector<ReconstructedText> &items);
bool merge_pair(ReconstructedText &a, const ReconstructedText &b);

void sort_for_coalescing(std::vector<ReconstructedText> &items);
bool coalesce_pair(const std::vector<unsigned char> &pixels, int width, int height, ReconstructedText &a,
                   const ReconstructedText &b);

} // namespace plexa::scan_pdf::detail
