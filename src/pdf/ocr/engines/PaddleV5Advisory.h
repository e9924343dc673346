#pragma once

#include "pdf/ocr/engines/OcrEngine.h"

#include <memory>
#include <string>

namespace plexa::scan_pdf {

// Second-opinion English recogniser on "rec_en_v5.onnx" with "en_v5_dict.txt"
// of the model folder; long lines are also re-read word by word. Null when the
// files are missing or the model's class count misses the dictionary; never
// throws. recognize() ignores its options and throws "OCRv5 worker failed: ..."
// when a worker thread fails.
std::unique_ptr<plexa::ocr::IOcrEngine> create_paddle_v5_advisory_ocr_engine(const std::string &model_dir);

} // namespace plexa::scan_pdf
