#pragma once

// Internal to the OCR engines and their tests.

#include "pdf/ocr/engines/OcrEngine.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plexa::scan_pdf::detail {

// Fills buffer with the model input of a crop ([3, 48, W], planes B, G, R,
// the line left-aligned, -1 beyond it) and returns W (320..3200).
int fill_v5_input(const plexa::ocr::TextCrop &crop, std::vector<float> &buffer);

// Greedy CTC; the confidence is roughly the lowest tenth of the kept steps.
plexa::ocr::RecognizedText decode_v5(const float *data, std::int64_t steps, std::int64_t classes,
                                     const std::vector<std::string> &dictionary);

// Whether the word-by-word reading replaces the whole-line one.
bool accept_word_reading(const plexa::ocr::RecognizedText &whole, const plexa::ocr::RecognizedText &words);

} // namespace plexa::scan_pdf::detail
