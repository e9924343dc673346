/*
 * Reads text-line crops with an ONNX recogniser and, where a line splits into words, weighs a
 * second reading made word by word. The engine loads its dictionary before the model, whose class
 * count is compared with it. For each crop, fill_v5_input builds the planes, the session runs,
 * decode_v5 turns the scores into text, and accept_word_reading picks between the two readings. Up
 * to four crops are read at once, each worker on its own session; one mutex covers a whole
 * recognize call because the sessions and their input buffers are reused.
 */
#include "pdf/ocr/engines/PaddleV5Advisory.h"

#include "pdf/ocr/engines/CropImage_p.h"
#include "pdf/ocr/engines/OrtSupport_p.h"
#include "pdf/ocr/engines/PaddleV5Advisory_p.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace plexa::scan_pdf {

using plexa::ocr::OcrOptions;
using plexa::ocr::RecognizedText;
using plexa::ocr::TextCrop;
using plexa::ocr::detail::RecognizerSession;

namespace detail {

namespace {
constexpr int kHeight = 48;
}

int fill_v5_input(const TextCrop &crop, std::vector<float> &buffer)
{
    int width = 320;
    int scaled = 0;
    if (crop.usable()) {
        const double ratio = double(crop.width) * kHeight / crop.height;
        // The width is rounded up to a multiple of 8: a 505 x 40 crop has ratio 606 and gets 608
        // columns, 606 of them image and 2 padding. A 100 x 50 crop fills 96 of the minimum 320.
        // Past 3200 the line is squeezed to fit.
        const double s = std::ceil(std::max(ratio, 1.0) / 8.0) * 8.0;
        width = int(std::clamp(s, 320.0, 3200.0));
        scaled = std::min(std::max(int(std::lround(ratio)), 1), width);
    }
    const std::size_t plane = std::size_t(kHeight) * std::size_t(width);
    buffer.assign(plane * 3, -1.0f);
    plexa::ocr::detail::fill_planes(crop, kHeight, scaled, width, true, buffer); // planes B, G, R
    return width;
}

RecognizedText decode_v5(const float *data, std::int64_t steps, std::int64_t classes,
                         const std::vector<std::string> &dictionary)
{
    RecognizedText reading;
    std::vector<double> kept;
    std::int64_t previous = 0;
    for (std::int64_t t = 0; t < steps; ++t) {
        const float *row = data + t * classes;
        const std::int64_t k = std::max_element(row, row + classes) - row;
        // Class 0 is the CTC blank and a repeated class counts once, so a double letter needs a
        // blank between its two runs. Classes beyond the dictionary emit nothing but still end a
        // run, as previous is updated either way.
        if (k != 0 && k != previous && k < std::int64_t(dictionary.size())) {
            reading.text += dictionary[std::size_t(k)];
            kept.push_back(row[k]);
        }
        previous = k;
    }
    if (kept.empty())
        return reading;
    std::sort(kept.begin(), kept.end());
    // Under five characters the weakest one decides; from there index (n - 1) / 10 skips a few
    // outliers: 10 characters still give the lowest score, 25 give the third lowest.
    reading.confidence = kept.size() < 5 ? kept[0] : kept[(kept.size() - 1) / 10];
    return reading;
}

bool accept_word_reading(const RecognizedText &whole, const RecognizedText &words)
{
    const auto digits = [](const std::string &text) {
        std::string out;
        for (const char c : text) {
            if (c >= '0' && c <= '9')
                out += c;
        }
        return out;
    };
    const std::string wholeDigits = digits(whole.text);
    // Digits must match in order, wherever the spaces fall: "12 May" and "1 2 May" both give "12".
    // A whole-line reading without digits sets no such condition.
    if (!wholeDigits.empty() && digits(words.text) != wholeDigits)
        return false;
    // The words may be less certain than the line, but not by much: against 0.9 for the line they
    // need at least 0.54.
    return plexa::ocr::detail::count_visible(words.text, false)
               >= plexa::ocr::detail::count_visible(whole.text, false)
        && words.confidence >= 0.6 * whole.confidence;
}

} // namespace detail

namespace {

class PaddleV5AdvisoryEngine final : public plexa::ocr::IOcrEngine
{
public:
    explicit PaddleV5AdvisoryEngine(const std::string &model_dir)
        : m_environment(ORT_LOGGING_LEVEL_WARNING, "scan_pdf_ppocrv5"), m_modelDir(model_dir)
    {
        try {
            m_dictionary = plexa::ocr::detail::load_dictionary(m_modelDir + "/en_v5_dict.txt");
        } catch (const std::runtime_error &) {
            throw std::runtime_error("OCRv5 dictionary not found");
        }
        // The space is the last class, after the file's entries, and has to be in place before the
        // size check below.
        m_dictionary.emplace_back(" ");
        m_primary = openSession();
        const std::vector<std::int64_t> shape =
            m_primary.session->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
        // A class count of 0 or less means the model leaves that dimension open; it is accepted
        // here, and decode_v5 bounds each index itself.
        if (shape.size() != 3 || (shape[2] > 0 && shape[2] != std::int64_t(m_dictionary.size())))
            throw std::runtime_error("OCRv5 model/dictionary class mismatch");
    }

    std::vector<RecognizedText> recognize(const std::vector<TextCrop> &crops, const OcrOptions &) override
    {
        const std::lock_guard lock(m_mutex);
        std::vector<RecognizedText> result(crops.size());
        if (crops.empty())
            return result;
        if (crops.size() == 1) {
            result[0] = readCrop(crops[0], m_primary);
            return result;
        }
        const std::size_t workers = std::min<std::size_t>(crops.size(), 4);
        // Worker 0 uses the primary session, so at most three extra ones are made. They are kept
        // for later calls and all exist before the workers start, so the vector does not move
        // under them.
        while (m_workers.size() < workers - 1)
            m_workers.push_back(std::make_unique<RecognizerSession>(plexa::ocr::detail::share_session(m_primary)));
        const std::optional<std::string> error =
            plexa::ocr::detail::run_crop_workers(crops.size(), workers, [&](std::size_t w, std::size_t i) {
                result[i] = readCrop(crops[i], w == 0 ? m_primary : *m_workers[w - 1]);
            });
        if (error)
            throw std::runtime_error("OCRv5 worker failed: " + *error);
        return result;
    }

private:
    RecognizerSession openSession()
    {
        return plexa::ocr::detail::open_session(m_environment, m_modelDir + "/rec_en_v5.onnx");
    }

    RecognizedText readLine(const TextCrop &crop, RecognizerSession &session) const
    {
        // Nothing to read: a model run on padding alone would only invent text.
        if (!crop.usable())
            return {};
        const int width = detail::fill_v5_input(crop, session.input_buffer);
        // The 48 must equal kHeight, by which fill_v5_input sized the buffer.
        const Ort::Value output = plexa::ocr::detail::run_planes(session, 48, width);
        if (!output || !output.IsTensor())
            return {};
        const Ort::TensorTypeAndShapeInfo info = output.GetTensorTypeAndShapeInfo();
        const std::vector<std::int64_t> shape = info.GetShape();
        // decode_v5 walks the raw data as shape[1] steps of shape[2] floats, so another type or
        // rank gives an empty reading instead.
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || shape.size() != 3 || shape[0] < 1
            || shape[1] < 1 || shape[2] < 1)
            return {};
        return detail::decode_v5(output.GetTensorData<float>(), shape[1], shape[2], m_dictionary);
    }

    RecognizedText readCrop(const TextCrop &crop, RecognizerSession &session) const
    {
        RecognizedText reading = readLine(crop, session);
        const std::vector<TextCrop> words = plexa::ocr::detail::split_word_crops(crop);
        if (words.empty())
            return reading;
        RecognizedText joined{std::string(), 1.0};
        for (const TextCrop &word : words) {
            const RecognizedText part = readLine(word, session);
            // One unread word would leave a gap in the joined text, so the whole-line reading
            // stands.
            if (part.text.empty())
                return reading;
            joined.text += (joined.text.empty() ? "" : " ") + part.text;
            joined.confidence = std::min(joined.confidence, part.confidence);
        }
        return detail::accept_word_reading(reading, joined) ? joined : reading;
    }

    // Declared before the sessions so that it is destroyed after them; they depend on it.
    Ort::Env m_environment;
    std::string m_modelDir;
    std::vector<std::string> m_dictionary;
    RecognizerSession m_primary;
    std::vector<std::unique_ptr<RecognizerSession>> m_workers;
    std::mutex m_mutex;
};

} // namespace

std::unique_ptr<plexa::ocr::IOcrEngine> create_paddle_v5_advisory_ocr_engine(const std::string &model_dir)
{
    try {
        if (!plexa::ocr::detail::file_opens(model_dir + "/rec_en_v5.onnx")
            || !plexa::ocr::detail::file_opens(model_dir + "/en_v5_dict.txt"))
            return nullptr;
        return std::make_unique<PaddleV5AdvisoryEngine>(model_dir);
    } catch (...) {
        // Constructor failures, the class mismatch included, end here as null.
        return nullptr;
    }
}

} // namespace plexa::scan_pdf
