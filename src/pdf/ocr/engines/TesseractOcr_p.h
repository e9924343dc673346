#pragma once

// Internal to the OCR engines and their tests.

#include "pdf/ocr/engines/TesseractOcr.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tesseract {
class TessBaseAPI;
}

namespace plexa::ocr::detail {

// Ends and deletes an instance.
struct TessApiDeleter
{
    void operator()(tesseract::TessBaseAPI *api) const;
};
using TessApi = std::unique_ptr<tesseract::TessBaseAPI, TessApiDeleter>;

// An initialised instance (LSTM only, no debug output, inter-word spaces
// kept), or null when Init fails.
TessApi create_tesseract_api(const std::string &tessdata_dir, const std::string &languages);

// Keeps the OpenMP parallel regions Tesseract opens on the thread that calls
// this (process-wide or per thread, as the runtime holds it): called on each
// thread before it reads with Tesseract. No-op without an OpenMP runtime.
void keep_openmp_on_calling_thread();

// The crop's one channel when every pixel has R = G = B, else empty. Fed
// to Tesseract instead of the RGB crop it reads the same (texts, boxes and
// confidences), without making a four-channel image of it, turning that to
// grey twice and thresholding four channels.
std::vector<std::uint8_t> grey_channel(const TextCrop &crop);

// The crop set as the instance's image, as one channel where it is grey.
void set_tesseract_image(tesseract::TessBaseAPI &api, const TextCrop &crop);

// One crop read with the instance's current page segmentation mode at 300
// dpi; the instance is cleared afterwards. An unusable crop reads as nothing
// without touching the instance.
RecognizedText recognize_with_api(tesseract::TessBaseAPI &api, const TextCrop &crop);

// recognize_with_api on the crop enlarged `factor` times (enlarge_crop); a
// grey crop is enlarged and read as its one channel, which reads the same.
RecognizedText recognize_enlarged_with_api(tesseract::TessBaseAPI &api, const TextCrop &crop, int factor);

// How many times a crop is enlarged before Tesseract reads it as a line:
// lines below 80 px towards about 120 px (2 to 4 times), others 1.
int tesseract_enlargement_factor(int height);

// Pool of up to two Tesseract instances behind one mutex. The instance
// factory and the crop reader are replaceable for tests.
class TesseractOcrEngine final : public IOcrEngine
{
public:
    using ApiFactory = std::function<TessApi()>;
    using CropReader = std::function<RecognizedText(tesseract::TessBaseAPI &, const TextCrop &)>;

    TesseractOcrEngine(std::string tessdata_dir, std::string languages, ApiFactory factory = {},
                       CropReader reader = {});
    ~TesseractOcrEngine() override;

    // Rethrows a worker's exception unchanged after both workers end.
    std::vector<RecognizedText> recognize(const std::vector<TextCrop> &crops, const OcrOptions &options) override;

    bool ready() const { return m_ready; }
    std::size_t instance_count() const { return m_apis.size(); }

private:
    std::string m_tessdataDir;
    std::string m_languages;
    ApiFactory m_factory;
    CropReader m_reader;
    std::vector<TessApi> m_apis;
    std::mutex m_mutex;
    bool m_ready = false;
};

// Upper-cased letters and digits of a reading, the count of Cyrillic code
// points among them and its ASCII digits.
struct RussianReadingKey
{
    std::u32string key;
    int cyrillic = 0;
    std::string digits;
};
RussianReadingKey russian_reading_key(std::string_view text);

// Strict decoder: at a malformed, overlong, cut-off, surrogate or out-of-range
// sequence only the first byte is dropped.
std::u32string decode_utf8_strict(std::string_view text);

} // namespace plexa::ocr::detail
