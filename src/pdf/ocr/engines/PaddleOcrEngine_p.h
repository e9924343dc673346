#pragma once

// Internal to the OCR engines and their tests.

#include "pdf/ocr/engines/CropImage_p.h"
#include "pdf/ocr/engines/OrtSupport_p.h"
#include "pdf/ocr/engines/PaddleOcrEngine.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace plexa::ocr {

namespace detail {

// Whole-line readings of recent crops by model and numeric flag, the crops
// kept whole so that only the same pixels find a reading. Oldest go first
// past kMostBytes of crops. Safe to use from several threads.
class LineReadings
{
public:
    static constexpr std::size_t kMostBytes = std::size_t(16) << 20;

    bool find(const TextCrop &crop, const void *model, bool numeric, RecognizedText &reading);
    void keep(const TextCrop &crop, const void *model, bool numeric, const RecognizedText &reading);

private:
    struct Entry
    {
        const void *model;
        bool numeric;
        TextCrop crop;
        RecognizedText reading;
    };
    std::mutex m_mutex;
    std::deque<Entry> m_entries;
    std::size_t m_bytes = 0;
};

} // namespace detail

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
    // Handles beyond the main one of each model (at most three), each on
    // the main one's session, lent to the calls that run at the time.
    std::vector<std::unique_ptr<detail::RecognizerSession>> general_pool;
    std::vector<std::unique_ptr<detail::RecognizerSession>> english_pool;
    std::vector<const detail::RecognizerSession *> lent; // sessions a running call reads with
    std::mutex mutex;                                     // the pools and `lent`
    std::condition_variable returned;                     // a call gave its sessions back

    detail::LineReadings line_readings;
    Impl(const std::string &dir, int height, int minWidth);
    // The model's reading of a whole line, long lines also read in windows
    // when `refine`; none when the model gives no usable output.
    std::optional<RecognizedText> read_line(const TextCrop &crop, const OcrOptions &options,
                                            detail::RecognizerSession &session,
                                            const std::vector<std::string> &dictionary, bool refine);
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
