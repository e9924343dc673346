#pragma once

// Stateless tests of one OCR reading against the page raster or against the
// support the recognisers gave it. Rasters are RGBA rows of width × 4 bytes,
// top row first (alpha unread); an unusable raster (no area, short buffer)
// gives the neutral result. Boxes are in raster pixels, y downwards.

#include "pdf/ocr/engines/OcrEngine.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plexa::scan_pdf {

struct InkColor
{
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

// The median colour of the dark (Otsu) class of the box's pixels; {0, 0, 0}
// when nothing could be measured. Samples at most about 16 000 pixels.
InkColor estimate_text_foreground(const std::vector<unsigned char> &pixels, int width, int height,
                                  const plexa::ocr::TextRegion &region);

// A ring crossed by a lower-left to upper-right slash at the box's left end.
bool region_starts_with_diameter_symbol(const std::vector<unsigned char> &pixels, int width, int height,
                                        const plexa::ocr::TextRegion &region);

// False for a reading of at most two letters or digits in a long thin box
// that neither the general, the independent nor the contextual lane supports
// (the English and advisory counts are accepted and not consulted).
bool is_credible_ocr_text_evidence(const std::string &text, const plexa::ocr::TextRegion &region, int general,
                                   int english, int independent, int advisory, int contextual);

// A lone character outside structured regions must be an ASCII letter or
// digit read with a confidence of at least 0.97.
bool is_safe_isolated_text_character(const std::string &text, bool structured, double confidence);

} // namespace plexa::scan_pdf
