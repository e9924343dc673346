#pragma once

// Internal to the OCR engines and their tests: pixel work on RGB crops.

#include "pdf/ocr/engines/OcrEngine.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::ocr::detail {

// Bilinear sample of channel c of a usable crop; sx and sy are clamped to the
// image, neighbours are floor and floor + 1 (clamped).
double sample_bilinear(const TextCrop &crop, double sx, double sy, int c);

// One axis of sample_bilinear at a position: the byte offsets of the two
// neighbours within a row (or the rows within the crop) and the weight of
// the second. Worked out once per column or row, it gives the same value
// as sample_bilinear for every channel and row.
struct BilinearTap
{
    std::size_t first = 0;
    std::size_t second = 0;
    double fraction = 0.0;
};
BilinearTap bilinear_tap(double s, int size, std::size_t stride);

inline double blend_bilinear(const std::uint8_t *upper, const std::uint8_t *lower, const BilinearTap &x,
                             const BilinearTap &y)
{
    const double top = double(upper[x.first]) * (1.0 - x.fraction) + double(upper[x.second]) * x.fraction;
    const double bottom = double(lower[x.first]) * (1.0 - x.fraction) + double(lower[x.second]) * x.fraction;
    return top * (1.0 - y.fraction) + bottom * y.fraction;
}

// The model input of a usable crop: each channel scaled bilinearly (as
// sample_bilinear) to `scaled` x `height` samples, normalised to [-1, 1],
// into the first `scaled` columns of its `width`-wide plane of `buffer`
// (three planes of height x width floats, already sized). Planes are R, G, B,
// or B, G, R when `reversed`. Nothing is written unless `scaled` >= 1.
void fill_planes(const TextCrop &crop, int height, int scaled, int width, bool reversed, std::vector<float> &buffer);

// Columns [begin, end) of a usable crop; an empty crop when the range is not
// inside it.
TextCrop crop_columns(const TextCrop &crop, int begin, int end);

// Word crops of one text line split at blank column runs (a column is blank
// when every pixel has min(R, G, B) > 204): empty unless the crop is usable,
// at least 5 times as wide as high and splits into 2..40 words.
std::vector<TextCrop> split_word_crops(const TextCrop &crop);

// Bytes that are not ASCII white space; with ascii_only, bytes >= 0x80 do not count.
int count_visible(std::string_view text, bool ascii_only);

// The crop `factor` times as wide and high, bilinear with centre-aligned
// samples, rounded to whole values; empty for an unusable crop.
TextCrop enlarge_crop(const TextCrop &crop, int factor);

// enlarge_crop on `width` x `height` pixels of `channels` bytes each (a
// grey plane: 1): the same samples, for each channel.
std::vector<std::uint8_t> enlarge_pixels(const std::uint8_t *pixels, int width, int height, int channels,
                                         int factor);

// The text without carriage returns and without ASCII white space at either end.
std::string trim_recognized_text(std::string_view text);

} // namespace plexa::ocr::detail
