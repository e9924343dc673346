#pragma once

// Whether a text's box owns the pixels under it, decided on the page raster
// before old ink is erased: tall or suspect boxes shrink to the one band of
// ink rows that carries their line, or are dropped. And the cut of one
// detected region that spans stacked lines into one region per line.
// Pure functions; they may run concurrently on different pages.

#include "pdf/ocr/engines/OcrEngine.h"
#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/reader/PdfiumParser.h"

#include <cstdint>
#include <vector>

namespace plexa::scan_pdf {

// The kept texts in input order, narrowed boxes marked `ownership_refined`.
// The counters (set to 0 first) count narrowed and dropped texts;
// `rejected_texts` receives unchanged copies of the dropped ones. An
// unusable raster (fewer than width x height x 4 bytes) changes nothing.
std::vector<ReconstructedText> refine_text_ownership(const std::vector<std::uint8_t> &pixels, int width, int height,
                                                     const std::vector<ReconstructedText> &texts,
                                                     std::uint64_t *refined, std::uint64_t *rejected,
                                                     std::vector<ReconstructedText> *rejected_texts);

// One region per line (2 to 8, top to bottom), or just the region whenever
// the cut is not certain.
std::vector<plexa::ocr::TextRegion> split_multiline_text_region(const std::vector<std::uint8_t> &pixels, int width,
                                                                int height, const plexa::ocr::TextRegion &region);
std::vector<plexa::ocr::TextRegion> split_multiline_text_region(const plexa::pdf::PageBitmap &page,
                                                                const plexa::ocr::TextRegion &region);

} // namespace plexa::scan_pdf
