#pragma once

// Internal to the OCR engines and their tests.

#include "pdf/ocr/engines/OcrEngine.h"

#include <cstdint>
#include <vector>

namespace plexa::ocr::detail {

inline constexpr std::size_t kMaxTextBoxes = 2000;
// The model sees at most this many pixels along an image's longer side: its
// memory grows with the input's area, and text of a 300 dpi scan stays well
// above the smallest height it finds.
inline constexpr int kMaxDetectorSide = 960;
// The model marks a shrunk kernel of each text line; the text spans this many
// times the kernel's area over its perimeter beyond it on every side.
inline constexpr double kUnclipRatio = 1.5;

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

// The image scaled down by an area average so that its longer side is `side`
// pixels; an empty crop when it is not longer (or not usable).
TextCrop shrink_image(const TextCrop &image, int side);

// Each kernel box grown by kUnclipRatio x area / perimeter on every side,
// clamped to width x height; where the grown boxes of two lines one above
// the other (sharing columns, kernels apart) overlap, both end half-way
// between their grown edges, never inside a kernel.
void unclip_text_boxes(std::vector<TextRegion> &boxes, int width, int height);

} // namespace plexa::ocr::detail
