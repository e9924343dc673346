#pragma once

// The structured engine's reading of a whole page on two image variants,
// turned into single-line layout regions with their candidate readings and
// words, lone words no line covers, and re-joined upper and lower halves of
// a line. Used by the rewriter only; single-threaded (the structured engine
// serves one caller at a time).

#include "pdf/ocr/engines/OcrEngine.h"
#include "pdf/ocr/engines/StructuredTesseract.h"
#include "pdf/reader/PdfiumParser.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::scan_pdf {

struct StructuredLayoutWord
{
    double x0 = 0;
    double y0 = 0;
    double x1 = 0;
    double y1 = 0;
    double confidence = 0;
    std::string text; // whitespace-normalised, never empty
    double text_confidence = 0;
    std::uint64_t variant_index = 0; // 0 "original", 1 "percentile-stretch"
};

struct StructuredLayoutRegion
{
    double x0 = 0;
    double y0 = 0;
    double x1 = 0;
    double y1 = 0;
    double confidence = 0;
    std::vector<plexa::ocr::RecognizedText> readings;
    std::vector<StructuredLayoutWord> words;
};

// Layout regions in pixels of `page`. An engine error (std::exception) costs
// one variant and one "structured OCR layout failed: " line in `log`. A
// bitmap with fewer than width x height x 4 bytes gives an empty layout.
std::vector<StructuredLayoutRegion> build_structured_ocr_layout(const plexa::pdf::PageBitmap &page,
                                                                IStructuredOcrEngine &engine,
                                                                std::string_view language,
                                                                std::vector<std::string> &log);

// Cuts a one-line region at long dark vertical rules crossing it; at least
// one region (the input when nothing is cut), left to right.
std::vector<plexa::ocr::TextRegion> split_text_region_at_vertical_rules(const plexa::pdf::PageBitmap &page,
                                                                        const plexa::ocr::TextRegion &region);

} // namespace plexa::scan_pdf
