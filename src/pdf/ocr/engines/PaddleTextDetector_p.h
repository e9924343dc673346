#pragma once

// Internal to the OCR engines and their tests.

#include "pdf/ocr/engines/OcrEngine.h"

#include <cstdint>
#include <vector>

namespace plexa::ocr::detail {

inline constexpr std::size_t kMaxTextBoxes = 2000;

// Fills buffer with the model input of a usable image: [3, padded_height,
// padded_width], planes R, G, B normalised, the image at the top left and
// white beyond it.
void fill_detector_input(const TextCrop &image, std::int64_t padded_height, std::int64_t padded_width,
                         std::vector<float> &buffer);

// Boxes of the 8-connected components of map cells >= 0.3, scaled from the
// map to the padded input and clamped to the image; kept when they have at
// least 8 cells, a mean of at least 0.5 and a size of at least 2 x 2. Stops
// at kMaxTextBoxes and sets *truncated.
std::vector<TextRegion> extract_text_boxes(const float *map, std::int64_t map_width, std::int64_t map_height,
                                           int image_width, int image_height, std::int64_t padded_width,
                                           std::int64_t padded_height, bool *truncated);

} // namespace plexa::ocr::detail
