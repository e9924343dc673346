#pragma once

#include <cstdint>
#include <string>

namespace plexa::ocr {

// Quarter turns clockwise (0..3) that set the text of a gray page raster
// (one byte a pixel, rows packed) upright, by Tesseract's orientation and
// script data (osd.traineddata in `tessdata_dir`) at `dpi`. 0 when the data
// is missing, the page holds too little text or the reading is unsure: an
// upright page is never turned on a guess. Never throws.
int detect_upright_quarter_turns(const std::string &tessdata_dir, const std::uint8_t *gray, int width, int height,
                                 int dpi);

} // namespace plexa::ocr
