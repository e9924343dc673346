#pragma once

#include "pdf/ocr/engines/OcrEngine.h"

#include <memory>
#include <string>
#include <string_view>

namespace plexa::ocr {

// Tesseract line recogniser for a '+'-joined language list ("rus+eng"), with
// the data in model_dir/tessdata/<lang>.traineddata. Null when the list is
// empty or malformed, a data file is missing or Tesseract fails to start;
// never throws. recognize() reads only the options' granularity (block: one
// block of text, else one line); an "eng" engine reads 8 or more crops on two
// threads.
std::unique_ptr<IOcrEngine> create_tesseract_ocr_engine(const std::string &model_dir);
std::unique_ptr<IOcrEngine> create_tesseract_ocr_engine(const std::string &model_dir, const std::string &languages);

// Two readings of one region are the same Russian text up to a few OCR slips:
// both hold three Cyrillic letters and six key symbols, their digits match
// and their upper-cased keys are a small edit distance apart.
bool russian_ocr_readings_agree(std::string_view first, std::string_view second);

// A reading looks like running Russian prose rather than a code or designation.
bool has_russian_ocr_prose_signal(std::string_view text);

} // namespace plexa::ocr
