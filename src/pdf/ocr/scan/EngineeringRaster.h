#pragma once

// Whether a rendered page is a clean scan of an engineering drawing (white
// paper, thin dark axis-aligned linework, large empty areas, few grey tones,
// enough resolution for OCR), a blank page, or neither. Pure; the caller
// renders a preview with a long side of about 1400 px.

#include "pdf/reader/PdfiumParser.h"

#include <cstdint>

namespace plexa::scan_pdf {

enum class EngineeringRasterVerdict : std::uint8_t {
    engineering_drawing = 0,
    blank = 1,
    not_engineering = 2,
};

struct EngineeringRasterAssessment
{
    EngineeringRasterVerdict verdict = EngineeringRasterVerdict::not_engineering;
    double dpi = 0;
    double white_ratio = 0;      // luma above 244
    double ink_ratio = 0;        // luma 222 or less
    double midtone_ratio = 0;    // luma 46..237
    double edge_density = 0;     // strong Sobel edges per pixel
    double axis_edge_ratio = 0;  // axis-aligned share of the strong edges
    double line_run_ratio = 0;   // share of ink in long horizontal or vertical runs
    double white_cell_ratio = 0; // share of the 8 × 8 cells at least 82% white
    std::int32_t score = 0;      // 1..12 when every gate passes, else 0
};

// The enumerator's name: "engineering_drawing", "blank", "not_engineering".
const char *engineering_raster_verdict_name(EngineeringRasterVerdict verdict);

// `dpi` is the caller's estimate of the page image's resolution; it feeds only
// the gates and the score. A bitmap under 64 px on a side or with a short
// buffer gives not_engineering with only `dpi` set.
EngineeringRasterAssessment classify_engineering_raster(const plexa::pdf::PageBitmap &page, double dpi);

} // namespace plexa::scan_pdf
