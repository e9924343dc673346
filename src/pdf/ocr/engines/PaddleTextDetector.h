#pragma once

#include "pdf/ocr/engines/OcrEngine.h"

#include <memory>
#include <string>

namespace plexa::ocr {

// The margin a recogniser wants around a detected box, in box heights: the
// boxes already span their lines' ink, so a little left and right for the
// first and last stroke, and almost none above and below, where a wider cut
// takes in the neighbouring lines.
inline constexpr double kDetectedCropMarginX = 0.12;
inline constexpr double kDetectedCropMarginY = 0.04;

// Text detector on a PaddleOCR DB model ("det.onnx"): axis-aligned boxes of
// the 8-connected components of the text probability map, at most 2000 per
// image, each grown from the model's shrunk kernel to its line. An image
// longer than 960 px is detected on an area-averaged copy of that size. A
// run takes three threads when two cores beside the caller's were idle
// since the last run, else one. While told to keep working memory, a run's
// large blocks serve the next run of the same size. No lock: one detector
// serves one thread at a time.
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
    void keep_working_memory(bool keep) override;

    struct Impl;
    Impl &impl() { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace plexa::ocr
