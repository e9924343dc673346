#pragma once

#include "pdf/ocr/engines/OcrEngine.h"

#include <memory>
#include <string>

namespace plexa::ocr {

// Text detector on a PaddleOCR DB model ("det.onnx"): axis-aligned boxes of
// the 8-connected components of the text probability map, at most 2000 per
// image. No lock: one detector serves one thread at a time.
class PaddleTextDetector final : public ITextDetector
{
public:
    // Throws Ort::Exception when the model cannot be loaded.
    explicit PaddleTextDetector(const std::string &model_dir);
    ~PaddleTextDetector() override;
    PaddleTextDetector(const PaddleTextDetector &) = delete;
    PaddleTextDetector &operator=(const PaddleTextDetector &) = delete;

    // Throws "det.onnx returned an unsupported tensor shape" when the map is
    // not [1, 1, H, W]; runtime failures pass as Ort::Exception.
    std::vector<TextRegion> detect(const TextCrop &image) override;
    bool last_detection_truncated() const override;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace plexa::ocr
