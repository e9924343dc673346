#pragma once

// Internal to the OCR engines and their tests.

#include "pdf/ocr/engines/CropImage_p.h"
#include "pdf/ocr/engines/OrtSupport_p.h"
#include "pdf/ocr/engines/PaddleOcrEngine.h"

#include <mutex>
#include <optional>

namespace plexa::ocr {

struct PaddleOcrEngine::Impl
{
    Ort::Env environment;
    std::string model_dir;
    std::vector<std::string> general_dictionary;
    std::vector<std::string> english_dictionary; // empty: no English model
    int recognition_height;
    int minimum_width;
    detail::RecognizerSession general_session;
    std::unique_ptr<detail::RecognizerSession> english_session;
    std::vector<std::unique_ptr<detail::RecognizerSession>> general_pool; // workers 1..3
    std::vector<std::unique_ptr<detail::RecognizerSession>> english_pool;
    std::mutex mutex;

    Impl(const std::string &dir, int height, int minWidth);
    RecognizedText recognize_crop(const TextCrop &crop, const OcrOptions &options,
                                  detail::RecognizerSession &session,
                                  const std::vector<std::string> &dictionary, bool refine);
};

namespace detail {

// Fills buffer with the model input of a crop ([3, height, W], planes R, G, B,
// the line left-aligned, -1 beyond it) and returns W.
int fill_line_input(const TextCrop &crop, int height, int minimum_width, std::vector<float> &buffer);

// Greedy CTC over T rows of C probabilities: each character's confidence is
// the lowest of its repeated steps; the reading's the lowest of its characters.
RecognizedText decode_ctc(const float *data, std::int64_t steps, std::int64_t classes,
                          const std::vector<std::string> &dictionary);

// Column ranges [begin, end) of the overlapping windows of a long line.
std::vector<std::pair<int, int>> line_windows(int width, int height, int recognition_height);

// Joins the next window's reading onto the stitched text at their longest
// common edge that does not split a UTF-8 character; none when they share none.
std::optional<std::string> stitch_reading(const std::string &stitched, const std::string &next);

// The dimension-text clean-up of numeric_only readings.
void clean_numeric_reading(RecognizedText &reading);

} // namespace detail

} // namespace plexa::ocr
