#pragma once

#include "pdf/ocr/engines/OcrEngine.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::scan_pdf {

// A word or text line found by a sparse-text pass, in pixels of the image.
struct StructuredOcrWord
{
    std::string text; // never empty; no carriage return, trimmed
    double confidence = 0.0;
    double x0 = 0.0;
    double y0 = 0.0;
    double x1 = 0.0;
    double y1 = 0.0;
};

// The text lines and the words of one image.
struct StructuredOcrLayout
{
    std::vector<StructuredOcrWord> lines;
    std::vector<StructuredOcrWord> words;
};

// Optional capability of an IOcrEngine, reached by dynamic_cast: every word
// (granularity word) or text line (otherwise) of an image with its box.
class IStructuredOcrEngine
{
public:
    virtual ~IStructuredOcrEngine() = default;
    virtual std::vector<StructuredOcrWord> recognize_structured(const plexa::ocr::TextCrop &image,
                                                                const plexa::ocr::OcrOptions &options) = 0;
    // Lines and words of one image, as recognize_structured gives them at
    // block and at word granularity; an engine that finds both in one
    // reading of the image overrides this to read it once.
    virtual StructuredOcrLayout recognize_structured_layout(const plexa::ocr::TextCrop &image,
                                                            plexa::ocr::OcrOptions options)
    {
        StructuredOcrLayout out;
        options.granularity = plexa::ocr::OcrGranularity::block;
        out.lines = recognize_structured(image, options);
        options.granularity = plexa::ocr::OcrGranularity::word;
        out.words = recognize_structured(image, options);
        return out;
    }
};

// Optional capability of an IOcrEngine, reached by dynamic_cast: whether a
// word of ASCII letters is a word of the engine's languages.
class IWordLexicon
{
public:
    virtual ~IWordLexicon() = default;
    virtual bool is_dictionary_word(std::string_view word) = 0;
};

// Tesseract on one instance, also an IStructuredOcrEngine and an IWordLexicon.
// No lock: one thread at a time. Null when the '+'-joined language list is
// empty or malformed (a trailing '+' included), a data file of
// model_dir/tessdata is missing or Tesseract fails to start; never throws.
std::unique_ptr<plexa::ocr::IOcrEngine> create_structured_tesseract_ocr_engine(const std::string &model_dir);
std::unique_ptr<plexa::ocr::IOcrEngine> create_structured_tesseract_ocr_engine(const std::string &model_dir,
                                                                               const std::string &languages);

} // namespace plexa::scan_pdf
