#pragma once

#include "pdf/ocr/engines/OcrEngine.h"

#include <memory>
#include <string>
#include <vector>

namespace plexa::ocr {

// Text-line recogniser on PaddleOCR CTC models ("rec.onnx" with
// "ppocr_keys_v1.txt", optionally "rec_en.onnx" with "en_dict.txt" for the
// language "en"). One mutex serialises recognize() calls; inside a call up to
// four threads read the crops, each with its own model session.
class PaddleOcrEngine final : public IOcrEngine
{
public:
    // Throws std::runtime_error or Ort::Exception when the general model or
    // its dictionary cannot be loaded.
    PaddleOcrEngine(const std::string &model_dir, int recognition_height, int minimum_width);
    ~PaddleOcrEngine() override;
    PaddleOcrEngine(const PaddleOcrEngine &) = delete;
    PaddleOcrEngine &operator=(const PaddleOcrEngine &) = delete;

    // Throws "OCR worker failed: ..." when a worker thread fails.
    std::vector<RecognizedText> recognize(const std::vector<TextCrop> &crops,
                                          const OcrOptions &options) override;

    struct Impl;
    Impl &impl() { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

// Greedy CTC text of class indices: repeats collapse unless a blank (0)
// separates them; indices outside the dictionary add nothing.
std::string decode_seq(const std::vector<int> &indices, const std::vector<std::string> &dictionary);
// The labels of every positive index inside the dictionary, repeats kept.
std::string decode_collapsed_indices(const std::vector<int> &indices, const std::vector<std::string> &dictionary);

} // namespace plexa::ocr
