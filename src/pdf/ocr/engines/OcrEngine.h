#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Records and interfaces between the scanned-page rewriter and every OCR
// engine. Standard library only: the engines run without the framework.
namespace plexa::ocr {

// An image handed to OCR: RGB, 3 bytes per pixel, rows top first, no padding.
// A crop is usable only when width >= 1, height >= 1 and pixels holds at least
// width x height x 3 bytes; engines check this before reading any pixel.
struct TextCrop
{
    std::vector<std::uint8_t> pixels;
    std::int32_t width = 0;
    std::int32_t height = 0;

    bool usable() const;
};

// One detected text box in pixels of the detected image (x1, y1 exclusive).
struct TextRegion
{
    double x0 = 0.0;
    double y0 = 0.0;
    double x1 = 0.0;
    double y1 = 0.0;
    double score = 0.0; // mean text probability of the component, 0..1
};

enum class OcrGranularity : std::uint8_t { line = 0, word = 1, block = 2 };

struct OcrOptions
{
    // Exactly "en" selects a recogniser's English model where it has one.
    std::string language = "ch+en";
    // Read as a dimension text (digits folded, dimension characters only).
    bool numeric_only = false;
    OcrGranularity granularity = OcrGranularity::line;
};

struct RecognizedText
{
    std::string text; // UTF-8; empty when nothing was read
    double confidence = 0.0;
};

// Reads a batch of crops. Exactly one reading per crop, in crop order; an
// unreadable crop gives an empty text. Runtime failures are thrown as
// std::runtime_error. Implementations serialise their calls internally and
// may be called from any thread.
class IOcrEngine
{
public:
    virtual ~IOcrEngine() = default;
    virtual std::vector<RecognizedText> recognize(const std::vector<TextCrop> &crops,
                                                  const OcrOptions &options) = 0;
};

// Finds text boxes in one image. No lock: one detector serves one thread at a time.
class ITextDetector
{
public:
    virtual ~ITextDetector() = default;
    virtual std::vector<TextRegion> detect(const TextCrop &image) = 0;
    // True when the latest detect() stopped at the box limit.
    virtual bool last_detection_truncated() const = 0;
    // From true to false, the working memory of one detect() may be kept for
    // the next (a walk over tiles of one size); false hands it back. The
    // boxes are the same either way.
    virtual void keep_working_memory(bool keep) { (void)keep; }
};

// Factories over an OCR model folder: null on any failure, never throw.
std::unique_ptr<IOcrEngine> create_paddle_ocr_engine(const std::string &model_dir);
std::unique_ptr<ITextDetector> create_paddle_text_detector(const std::string &model_dir);

} // namespace plexa::ocr
