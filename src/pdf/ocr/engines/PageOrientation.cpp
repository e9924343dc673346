#include "pdf/ocr/engines/PageOrientation.h"
#include "pdf/ocr/engines/TesseractOcr_p.h"

#include <tesseract/baseapi.h>

#include <filesystem>

namespace plexa::ocr {

namespace {

// Below this Tesseract's orientation pick is about as good as chance on a
// page with a few lines; upright pages read well above it.
constexpr float kMinOrientationConfidence = 2.0f;

// The orientation reader of this thread, loaded for the first page it turns
// and kept for the next: loading the data again cost every page a fraction
// of a second on the thread that renders and writes pages in turn.
struct OrientationReader
{
    std::string tessdata_dir;
    detail::TessApi api;
};
thread_local OrientationReader t_reader;

tesseract::TessBaseAPI *orientation_api(const std::string &tessdata_dir)
{
    if (t_reader.api && t_reader.tessdata_dir == tessdata_dir)
        return t_reader.api.get();
    t_reader.api.reset();
    detail::TessApi api(new tesseract::TessBaseAPI);
    // The orientation data is a legacy model: the LSTM-only mode has no use for it.
    if (api->Init(tessdata_dir.c_str(), "osd", tesseract::OEM_TESSERACT_ONLY) != 0)
        return nullptr;
    api->SetVariable("debug_file", "/dev/null");
    t_reader.tessdata_dir = tessdata_dir;
    t_reader.api = std::move(api);
    return t_reader.api.get();
}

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
        tesseract::TessBaseAPI *api = orientation_api(tessdata_dir);
        if (!api)
            return 0;
        api->SetPageSegMode(tesseract::PSM_OSD_ONLY);
        detail::keep_openmp_on_calling_thread();
        api->SetImage(gray, width, height, 1, width);
        api->SetSourceResolution(dpi > 0 ? dpi : 300);
        int orient_deg = 0;
        float orient_conf = 0;
        const char *script = nullptr;
        float script_conf = 0;
        const bool read = api->DetectOrientationScript(&orient_deg, &orient_conf, &script, &script_conf);
        // The page's image and layout go now; the loaded data stays.
        api->Clear();
        if (!read || !(orient_conf >= kMinOrientationConfidence))
            return 0;
        // Tesseract names the turn the page was given (counter-clockwise);
        // undoing it turns the other way.
        const int deg = ((360 - orient_deg) % 360 + 360) % 360;
        return (deg / 90) % 4;
    } catch (...) {
        t_reader.api.reset();
        return 0;
    }
}

void release_orientation_reader()
{
    t_reader.api.reset();
    t_reader.tessdata_dir.clear();
}

} // namespace plexa::ocr
