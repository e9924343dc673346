#include "pdf/ocr/engines/PageOrientation.h"
#include "pdf/ocr/engines/TesseractOcr_p.h"

#include <tesseract/baseapi.h>

#include <filesystem>

namespace plexa::ocr {

namespace {

// Below this Tesseract's orientation pick is about as good as chance on a
// page with a few lines; upright pages read well above it.
constexpr float kMinOrientationConfidence = 2.0f;

} // namespace

int detect_upright_quarter_turns(const std::string &tessdata_dir, const std::uint8_t *gray, int width, int height,
                                 int dpi)
{
    if (!gray || width < 32 || height < 32)
        return 0;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::path(tessdata_dir) / "osd.traineddata", ec))
        return 0;
    try {
        detail::TessApi api(new tesseract::TessBaseAPI);
        // The orientation data is a legacy model: the LSTM-only mode has no use for it.
        if (api->Init(tessdata_dir.c_str(), "osd", tesseract::OEM_TESSERACT_ONLY) != 0)
            return 0;
        api->SetVariable("debug_file", "/dev/null");
        api->SetPageSegMode(tesseract::PSM_OSD_ONLY);
        detail::keep_openmp_on_calling_thread();
        api->SetImage(gray, width, height, 1, width);
        api->SetSourceResolution(dpi > 0 ? dpi : 300);
        int orient_deg = 0;
        float orient_conf = 0;
        const char *script = nullptr;
        float script_conf = 0;
        if (!api->DetectOrientationScript(&orient_deg, &orient_conf, &script, &script_conf))
            return 0;
        if (!(orient_conf >= kMinOrientationConfidence))
            return 0;
        // Tesseract names the turn the page was given (counter-clockwise);
        // undoing it turns the other way.
        const int deg = ((360 - orient_deg) % 360 + 360) % 360;
        return (deg / 90) % 4;
    } catch (...) {
        return 0;
    }
}

} // namespace plexa::ocr
