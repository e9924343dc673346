#pragma once

// Internal to the completeness audit and its tests.

#include "pdf/ocr/engines/OcrEngine.h"
#include "pdf/reader/PdfiumParser.h"

namespace plexa::scan_pdf::detail {

// Whether a dark vertical run of at least max(round(2.25 Hm), 12) px (Hm the
// taller region's height) crosses the gap between two regions side by side,
// within two heights above and below them.
bool vertical_rule_between(const plexa::pdf::PageBitmap &page, const plexa::ocr::TextRegion &a,
                           const plexa::ocr::TextRegion &b);

} // namespace plexa::scan_pdf::detail
