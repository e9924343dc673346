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

// Optional capability of an IOcrEngine, reached by dynamic_cast: every word
// (granularity word) or text line (otherwise) of an image with its box.
class IStructuredOcrEngine
{
public:
    virtual ~IStructuredOcrEngine() = default;
    virtual std::vector<StructuredOcrWord> recognize_structured(const plexa::ocr::TextCrop &image,
                                                                const plexa::ocr::OcrOptions &options) = 0;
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
