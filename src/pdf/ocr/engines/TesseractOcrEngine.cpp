#include "pdf/ocr/engines/TesseractOcr_p.h"

#include "pdf/ocr/engines/CropImage_p.h"

#include <tesseract/baseapi.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include <dlfcn.h>

namespace plexa::ocr {

namespace detail {

void TessApiDeleter::operator()(tesseract::TessBaseAPI *api) const
{
    api->End();
    delete api;
}

int tesseract_enlargement_factor(int height)
{
    if (height < 1 || height >= 80)
        return 1;
    return std::clamp(int(std::ceil(120.0 / height)), 2, 4);
}

TessApi create_tesseract_api(const std::string &tessdata_dir, const std::string &languages)
{
    TessApi api(new tesseract::TessBaseAPI);
    if (api->Init(tessdata_dir.c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0)
        return nullptr;
    api->SetVariable("debug_file", "/dev/null");
    api->SetVariable("preserve_interword_spaces", "1");
    return api;
}

void keep_openmp_on_calling_thread()
{
    // Tesseract's LSTM asks for four OpenMP threads per step (a num_threads
    // clause, which omp_set_num_threads does not cap). Beside our second
    // reader, the detector and other programs they overrun the cores, and the
    // runtime's spinning waits stretched a 22 s page past 15 minutes on a
    // loaded machine. No active parallel level runs every region on its
    // calling thread. OMP_THREAD_LIMIT would do the same, but the runtime reads
    // it only when it loads, before main(). Looked up at run time: the runtime
    // comes with the Tesseract library, and we link none ourselves.
    using SetLevels = void (*)(int);
    static const auto set_levels = reinterpret_cast<SetLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
    if (set_levels)
        set_levels(0);
}

std::vector<std::uint8_t> grey_channel(const TextCrop &crop)
{
    std::vector<std::uint8_t> grey;
    if (!crop.usable())
        return grey;
    const std::size_t n = std::size_t(crop.width) * std::size_t(crop.height);
    // Tested before anything is allocated: most colour crops differ early.
    const std::uint8_t *const pixels = crop.pixels.data();
    for (const std::uint8_t *p = pixels; p != pixels + n * 3; p += 3)
        if (p[0] != p[1] || p[0] != p[2])
            return grey;
    grey.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        grey[i] = pixels[i * 3];
    return grey;
}

void set_tesseract_image(tesseract::TessBaseAPI &api, const TextCrop &crop)
{
    // Tesseract copies the samples: the plane need not outlive the call.
    const std::vector<std::uint8_t> grey = grey_channel(crop);
    if (!grey.empty())
        api.SetImage(grey.data(), crop.width, crop.height, 1, crop.width);
    else
        api.SetImage(crop.pixels.data(), crop.width, crop.height, 3, crop.width * 3);
}

namespace {

// The reading of the image just set.
RecognizedText read_image(tesseract::TessBaseAPI &api)
{
    RecognizedText reading;
    api.SetSourceResolution(300);
    if (char *text = api.GetUTF8Text()) {
        reading.text = trim_recognized_text(text);
        reading.confidence = std::clamp(api.MeanTextConf() / 100.0, 0.0, 1.0);
        delete[] text;
    }
    api.Clear();
    return reading;
}

} // namespace

RecognizedText recognize_with_api(tesseract::TessBaseAPI &api, const TextCrop &crop)
{
    if (!crop.usable())
        return {};
    keep_openmp_on_calling_thread();
    set_tesseract_image(api, crop);
    return read_image(api);
}

RecognizedText recognize_enlarged_with_api(tesseract::TessBaseAPI &api, const TextCrop &crop, int factor)
{
    if (!crop.usable() || factor < 1)
        return {};
    const std::vector<std::uint8_t> grey = grey_channel(crop);
    keep_openmp_on_calling_thread();
    if (grey.empty()) {
        // A colour crop is read in RGB, without a grey test of its enlargement.
        const TextCrop large = enlarge_crop(crop, factor);
        api.SetImage(large.pixels.data(), large.width, large.height, 3, large.width * 3);
        return read_image(api);
    }
    // Enlarged as one channel: a third of the samples, and no grey test of
    // the larger image.
    const std::vector<std::uint8_t> large = enlarge_pixels(grey.data(), crop.width, crop.height, 1, factor);
    api.SetImage(large.data(), crop.width * factor, crop.height * factor, 1, crop.width * factor);
    return read_image(api);
}

TesseractOcrEngine::TesseractOcrEngine(std::string tessdata_dir, std::string languages, ApiFactory factory,
                                       CropReader reader)
    : m_tessdataDir(std::move(tessdata_dir)), m_languages(std::move(languages)), m_factory(std::move(factory)),
      m_reader(std::move(reader))
{
    if (!m_factory)
        m_factory = [this] { return create_tesseract_api(m_tessdataDir, m_languages); };
    if (!m_reader)
        m_reader = &recognize_with_api;
    if (TessApi first = m_factory()) {
        m_apis.push_back(std::move(first));
        m_ready = true;
    }
}

TesseractOcrEngine::~TesseractOcrEngine() = default;

std::vector<RecognizedText> TesseractOcrEngine::recognize(const std::vector<TextCrop> &crops,
                                                          const OcrOptions &options)
{
    const std::lock_guard lock(m_mutex);
    std::vector<RecognizedText> result(crops.size());
    if (crops.empty() || !m_ready)
        return result;
    // Two instances only for English: the Russian data is slow to share a core with.
    const std::size_t wanted = m_languages == "eng" && crops.size() >= 8 ? 2 : 1;
    while (m_apis.size() < wanted) {
        TessApi api = m_factory();
        if (!api)
            break;
        m_apis.push_back(std::move(api));
    }
    const std::size_t workers = std::min(m_apis.size(), wanted);
    const tesseract::PageSegMode mode =
        options.granularity == OcrGranularity::block ? tesseract::PSM_SINGLE_BLOCK : tesseract::PSM_SINGLE_LINE;

    if (workers == 1) {
        m_apis[0]->SetPageSegMode(mode);
        for (std::size_t i = 0; i < crops.size(); ++i)
            result[i] = m_reader(*m_apis[0], crops[i]);
        return result;
    }
    std::mutex errorMutex;
    std::exception_ptr error;
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            try {
                m_apis[w]->SetPageSegMode(mode);
                for (std::size_t i = w; i < crops.size(); i += workers)
                    result[i] = m_reader(*m_apis[w], crops[i]);
            } catch (...) {
                const std::lock_guard errorLock(errorMutex);
                if (!error)
                    error = std::current_exception();
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    if (error)
        std::rethrow_exception(error);
    return result;
}

} // namespace detail

namespace {

bool isLanguageCodeByte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Each '+'-separated code non-empty, of letters, digits, '_' and '-', with its
// data file present; one trailing '+' ends the list.
bool languagesUsable(const std::filesystem::path &tessdata, const std::string &languages)
{
    if (languages.empty())
        return false;
    std::string_view rest(languages);
    if (rest.back() == '+')
        rest.remove_suffix(1);
    while (true) {
        const std::size_t plus = rest.find('+');
        const std::string_view part = rest.substr(0, plus);
        if (part.empty() || !std::all_of(part.begin(), part.end(), isLanguageCodeByte))
            return false;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(tessdata / (std::string(part) + ".traineddata"), ec))
            return false;
        if (plus == std::string_view::npos)
            return true;
        rest.remove_prefix(plus + 1);
    }
}

} // namespace

std::unique_ptr<IOcrEngine> create_tesseract_ocr_engine(const std::string &model_dir, const std::string &languages)
{
    try {
        const std::filesystem::path tessdata = std::filesystem::path(model_dir) / "tessdata";
        if (!languagesUsable(tessdata, languages))
            return nullptr;
        auto engine = std::make_unique<detail::TesseractOcrEngine>(tessdata.string(), languages);
        if (!engine->ready())
            return nullptr;
        return engine;
    } catch (...) {
        return nullptr;
    }
}

std::unique_ptr<IOcrEngine> create_tesseract_ocr_engine(const std::string &model_dir)
{
    return create_tesseract_ocr_engine(model_dir, "eng");
}

} // namespace plexa::ocr
