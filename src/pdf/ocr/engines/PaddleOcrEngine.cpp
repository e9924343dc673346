/*
 * Reads crops of text lines with a CTC model: each crop is scaled into float planes, run through a
 * session, and its scores are decoded into text and a confidence. recognize borrows sessions from
 * a pool shared between calls and spreads the crops over as many threads, each going through
 * recognize_crop and read_line. Long lines are then read again in overlapping windows and English
 * ones word by word, by calling recognize_crop with refine off so that this goes one level deep.
 * The better reading wins, and whole-line readings are remembered for later passes.
 */
#include "pdf/ocr/engines/PaddleOcrEngine_p.h"

#include "pdf/ocr/engines/DimensionText.h"
#include "pdf/ocr/engines/Utf8_p.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <thread>

namespace plexa::ocr {

namespace detail {

// Chooses the input width, fills the planes and returns that width for the run. The width is what
// the crop needs at the model's height, rounded up to a multiple of 8, but not below the minimum
// and capped at 1600. With height 48 and minimum 320, a crop of 305 x 20 needs 732 columns and
// gets 736, while one of 100 x 20 needs 240 and gets 320.
int fill_line_input(const TextCrop &crop, int height, int minimum_width, std::vector<float> &buffer)
{
    const int floorWidth = std::max(minimum_width, 1);
    int width = floorWidth;
    if (crop.width >= 1 && height >= 1 && crop.height >= 1) {
        const double s = std::ceil(std::max(double(height) * crop.width / crop.height, 1.0) / 8.0) * 8.0;
        // The limit is applied while the value is still a double, so an extreme aspect ratio
        // cannot overflow the int.
        width = s < floorWidth ? floorWidth : int(std::min(s, 1600.0));
    }
    const std::size_t plane = std::size_t(height) * std::size_t(width);
    buffer.assign(plane * 3, -1.0f); // the normalised value of a zero sample
    if (!crop.usable())
        return width;
    // The columns the line itself takes; the rest up to width stays padding. A line that needs
    // 2400 columns is limited to 1600 and so is squeezed.
    const int scaled = int(std::min<double>(std::round(double(height) / crop.height * crop.width), width));
    fill_planes(crop, height, scaled, width, false, buffer);
    return width;
}

// Greedy CTC decoding over a table of steps rows with classes scores each. The best class of every
// step is taken, class 0 is the blank, and equal classes in a row are one character: 5 5 0 5 gives
// label 5 twice. A character is as sure as its weakest step, and the reading as sure as its
// weakest character other than a space.
RecognizedText decode_ctc(const float *data, std::int64_t steps, std::int64_t classes,
                          const std::vector<std::string> &dictionary)
{
    struct Character
    {
        std::int64_t label;
        double confidence;
    };
    std::vector<Character> characters;
    std::int64_t previous = 0;
    double overall = 1.0;
    for (std::int64_t t = 0; t < steps; ++t) {
        const float *row = data + t * classes;
        const std::int64_t k = std::max_element(row, row + classes) - row; // first of equals
        const double p = row[k];
        // Counts blank steps too, and is used only when no character was found: it then tells how
        // sure the model was that there is nothing.
        overall = std::min(overall, p);
        if (k == 0) {
            // Forgetting the previous label lets the same one after a blank start a new character,
            // as in a doubled letter.
            previous = 0;
        } else if (k == previous) {
            // previous is non-zero only after a character was pushed, so back() has an element.
            characters.back().confidence = std::min(characters.back().confidence, p);
        } else {
            characters.push_back({k, p});
            previous = k;
        }
    }
    RecognizedText reading;
    if (characters.empty()) {
        reading.confidence = overall;
        return reading;
    }
    reading.confidence = 1.0;
    for (const Character &ch : characters) {
        // A label beyond the dictionary adds no text but still lowers the confidence below.
        const bool known = ch.label < std::int64_t(dictionary.size());
        if (known)
            reading.text += dictionary[std::size_t(ch.label)];
        // Whether a gap is a word space is layout, not a reading of ink: an
        // unsure space must not make the line's characters unsure.
        if (!known || dictionary[std::size_t(ch.label)] != " ")
            reading.confidence = std::min(reading.confidence, ch.confidence);
    }
    return reading;
}

// Cuts a long line into overlapping column ranges, end exclusive, in pixels of the crop. For
// height 20 and recognition height 48 a window is 562 wide (1350 columns at the model's height,
// under the 1600 limit), the overlap is 101 and the step 461. A width of 1000 then gives 0 to 562
// and 461 to 1000.
std::vector<std::pair<int, int>> line_windows(int width, int height, int recognition_height)
{
    std::vector<std::pair<int, int>> windows;
    if (width < 1 || height < 1 || recognition_height < 1)
        return windows;
    const int windowWidth =
        std::max(int(std::floor(double(height) * 1350.0 / recognition_height)), 4 * height);
    const int overlap = int(std::lround(0.18 * windowWidth));
    // The overlap is at least one line height, and the step at least 1 so that the loop moves on.
    const int step = std::max(windowWidth - std::max(overlap, height), 1);
    for (int start = 0; start < width; start += step) {
        const int end = std::min(start + windowWidth, width);
        windows.emplace_back(start, end);
        if (end >= width)
            break;
    }
    return windows;
}

// Joins two readings at the longest end of the first that is also the start of the second: "12-34"
// and "-345" share "-34" and give "12-345". Without common bytes, or when either is empty, there
// is no result.
std::optional<std::string> stitch_reading(const std::string &stitched, const std::string &next)
{
    for (std::size_t k = std::min(stitched.size(), next.size()); k >= 1; --k) {
        if (stitched.compare(stitched.size() - k, k, next, 0, k) != 0)
            continue;
        // The byte after the cut continues a character, so this overlap would split it; a shorter
        // one is tried.
        if (k < next.size() && (static_cast<unsigned char>(next[k]) & 0xC0) == 0x80)
            continue;
        return stitched + next.substr(k);
    }
    return std::nullopt;
}

// A reading that is already a dimension text is kept at any confidence. Otherwise the foreign
// characters are removed, and what remains counts only from 0.7 up: "12mm" becomes "12" at 0.9 and
// empty at 0.6. The confidence is not changed, and cleaning a cleaned text again leaves it as it
// is.
void clean_numeric_reading(RecognizedText &reading)
{
    const std::string folded = normalize_digits(reading.text);
    if (validate_dimension_text(folded)) {
        reading.text = folded;
        return;
    }
    reading.text = keep_dimension_code_points(folded);
    if (reading.text.empty() || reading.confidence < 0.7)
        reading.text.clear();
}

} // namespace detail

using detail::RecognizerSession;

// A hit needs the same model, mode, size and pixels. The cheap comparisons come first, so pixels
// are compared only between crops of equal size.
bool detail::LineReadings::find(const TextCrop &crop, const void *model, bool numeric, RecognizedText &reading)
{
    const std::lock_guard lock(m_mutex);
    for (const Entry &e : m_entries)
        if (e.model == model && e.numeric == numeric && e.crop.width == crop.width && e.crop.height == crop.height
            && e.crop.pixels == crop.pixels) {
            reading = e.reading;
            return true;
        }
    return false;
}

// Drops the oldest readings until the new crop fits the byte limit, which counts pixels only. A
// crop larger than the whole limit is not stored, as it would empty the list for nothing.
void detail::LineReadings::keep(const TextCrop &crop, const void *model, bool numeric, const RecognizedText &reading)
{
    if (crop.pixels.size() > kMostBytes)
        return;
    const std::lock_guard lock(m_mutex);
    while (!m_entries.empty() && m_bytes + crop.pixels.size() > kMostBytes) {
        m_bytes -= m_entries.front().crop.pixels.size();
        m_entries.pop_front();
    }
    m_entries.push_back(Entry{model, numeric, crop, reading});
    m_bytes += crop.pixels.size();
}


PaddleOcrEngine::Impl::Impl(const std::string &dir, int height, int minWidth)
    : environment(ORT_LOGGING_LEVEL_WARNING, "plexa_ocr"), model_dir(dir), recognition_height(height),
      minimum_width(minWidth)
{
    // A failure here or in opening the general model leaves the constructor as an exception, and
    // create_paddle_ocr_engine turns it into null.
    general_dictionary = detail::load_dictionary(model_dir + "/ppocr_keys_v1.txt");
    // The model's last class is the space between words, as in the English model.
    general_dictionary.emplace_back(" ");
    general_session = detail::open_session(environment, model_dir + "/rec.onnx");
    if (detail::file_opens(model_dir + "/rec_en.onnx") && detail::file_opens(model_dir + "/en_dict.txt")) {
        try {
            english_dictionary = detail::load_dictionary(model_dir + "/en_dict.txt");
            english_dictionary.emplace_back(" ");
            english_session = std::make_unique<RecognizerSession>(
                detail::open_session(environment, model_dir + "/rec_en.onnx"));
        } catch (...) {
            // The English model is optional: "en" then reads with the general one.
            english_dictionary.clear();
            english_session.reset();
        }
    }
}

// Runs the model on one crop and decodes the output; no value means the output was not a float
// tensor of batch, steps and classes. The crop must be usable, since its height is a divisor. The
// session's input buffer is overwritten by each window read below, which is harmless because the
// first output is already decoded by then.
std::optional<RecognizedText> PaddleOcrEngine::Impl::read_line(const TextCrop &crop, const OcrOptions &options,
                                                               RecognizerSession &session,
                                                               const std::vector<std::string> &dictionary,
                                                               bool refine)
{
    const int height = recognition_height;
    const int width = detail::fill_line_input(crop, height, minimum_width, session.input_buffer);
    const Ort::Value output = detail::run_planes(session, height, width);
    if (!output || !output.IsTensor())
        return std::nullopt;
    const Ort::TensorTypeAndShapeInfo info = output.GetTensorTypeAndShapeInfo();
    const std::vector<std::int64_t> shape = info.GetShape();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || shape.size() != 3 || shape[0] < 1
        || shape[1] < 1 || shape[2] < 1)
        return std::nullopt;
    RecognizedText reading = detail::decode_ctc(output.GetTensorData<float>(), shape[1], shape[2], dictionary);
    if (options.numeric_only)
        detail::clean_numeric_reading(reading);

    // Above 1500 columns at the model's height the single run is close to its limit of 1600 or
    // squeezed, so windows may read more. A crop of 1000 x 20 comes to 2400 and is read again.
    if (refine && double(crop.width) * height / crop.height > 1500.0) {
        std::optional<std::string> stitched;
        double confidence = 1.0;
        for (const auto &[begin, end] : detail::line_windows(crop.width, crop.height, height)) {
            const RecognizedText part = recognize_crop(detail::crop_columns(crop, begin, end), options, session,
                                                       dictionary, false);
            // One window without text makes the stitched line incomplete, so the whole attempt is
            // dropped.
            if (part.text.empty()) {
                stitched.reset();
                break;
            }
            confidence = std::min(confidence, part.confidence);
            stitched = stitched ? detail::stitch_reading(*stitched, part.text) : part.text;
            if (!stitched)
                break;
        }
        // The windows win only with a higher visible count and at least 45% of the confidence:
        // against a line read at 0.9 they need 0.405.
        if (stitched && detail::count_visible(*stitched, true) > detail::count_visible(reading.text, true)
            && confidence >= 0.45 * reading.confidence)
            reading = {std::move(*stitched), confidence};
    }

    return reading;
}

// Full path for one crop: enlarge a low one, read the line or take a remembered reading, try it
// word by word, then clean and trim. With refine off, as for windows and words, only the plain
// reading remains and the remembered readings are not touched.
RecognizedText PaddleOcrEngine::Impl::recognize_crop(const TextCrop &input, const OcrOptions &options,
                                                     RecognizerSession &session,
                                                     const std::vector<std::string> &dictionary, bool refine)
{
    // Nothing to read: a model run on padding alone would only invent text.
    if (!input.usable())
        return {};
    TextCrop enlarged;
    if (input.height <= 15)
        enlarged = detail::enlarge_crop(input, 2);
    const TextCrop &crop = enlarged.usable() ? enlarged : input;

    // The whole line (and its windows) reads the same in every pass with
    // this model: a pass that differs only in its word re-reading takes the
    // reading an earlier pass made of the same crop.
    RecognizedText reading;
    // Looked up by the crop as handed in, not the enlarged one, and by the address of the
    // dictionary, which differs between the general and the English model.
    if (!refine || !line_readings.find(input, &dictionary, options.numeric_only, reading)) {
        std::optional<RecognizedText> read = read_line(crop, options, session, dictionary, refine);
        // A failed run is not remembered, so a later pass tries it again.
        if (!read)
            return {};
        reading = std::move(*read);
        if (refine)
            line_readings.keep(input, &dictionary, options.numeric_only, reading);
    }

    // Part codes are left whole, because splitting them at a gap and reading the pieces alone
    // could only harm a code already recognised as one.
    if (refine && options.language == "en" && !options.numeric_only
        && !is_compact_engineering_identifier(reading.text)) {
        const std::vector<TextCrop> words = detail::split_word_crops(crop);
        std::string joined;
        double confidence = 1.0;
        bool complete = !words.empty();
        for (const TextCrop &word : words) {
            const RecognizedText part = recognize_crop(word, options, session, dictionary, false);
            // A word that cannot be read would leave a hole in the joined text, so the line
            // reading stays.
            if (part.text.empty()) {
                complete = false;
                break;
            }
            joined += (joined.empty() ? "" : " ") + part.text;
            confidence = std::min(confidence, part.confidence);
        }
        // An equal count is enough here, as the gain may lie in the spaces between the words. The
        // joined text needs 55% of the line's confidence: 0.44 against 0.8.
        if (complete && detail::count_visible(joined, true) >= detail::count_visible(reading.text, true)
            && confidence >= 0.55 * reading.confidence)
            reading = {std::move(joined), confidence};
    }

    if (options.numeric_only)
        detail::clean_numeric_reading(reading);
    // A word space before or after a line's ink is no part of its text.
    reading.text = detail::trim_recognized_text(reading.text);
    return reading;
}

PaddleOcrEngine::PaddleOcrEngine(const std::string &model_dir, int recognition_height, int minimum_width)
    : m_impl(std::make_unique<Impl>(model_dir, recognition_height, minimum_width))
{
}

PaddleOcrEngine::~PaddleOcrEngine() = default;

namespace {

// Runs of one model at once, whatever the calls beside each other. The
// handles share the model's one session, so each further run adds only its
// own working memory. A call that finds none free waits for one; one that
// finds fewer than it wants reads with those.
constexpr std::size_t kMostSessionsPerModel = 4;

// Sessions lent to one call for its duration, the main one first when free.
class LentSessions
{
public:
    // Blocks until at least one session of the model is free, then takes up to wanted of them.
    // wanted must be at least 1; recognize returns early for an empty batch and so meets this.
    LentSessions(PaddleOcrEngine::Impl &d, RecognizerSession &main,
                 std::vector<std::unique_ptr<RecognizerSession>> &pool, std::size_t wanted)
        : m_d(d)
    {
        std::unique_lock lock(d.mutex);
        const auto free = [&](const RecognizerSession *s) {
            return std::find(d.lent.begin(), d.lent.end(), s) == d.lent.end();
        };
        for (;;) {
            // Gathered anew after each wait, because other calls may have taken sessions or grown
            // the pool meanwhile.
            std::vector<RecognizerSession *> idle;
            if (free(&main))
                idle.push_back(&main);
            for (const auto &s : pool)
                if (free(s.get()))
                    idle.push_back(s.get());
            // The pool only grows, and only as far as the call needs.
            while (idle.size() < wanted && pool.size() + 1 < kMostSessionsPerModel) {
                // Copies only the session pointer and the names, so it can be done while another
                // call runs on main. The pool stores pointers, so its growth does not move
                // sessions already lent.
                pool.push_back(std::make_unique<RecognizerSession>(detail::share_session(main)));
                idle.push_back(pool.back().get());
            }
            if (!idle.empty()) {
                idle.resize(std::min(idle.size(), wanted));
                m_sessions = std::move(idle);
                d.lent.insert(d.lent.end(), m_sessions.begin(), m_sessions.end());
                return;
            }
            // Releases the mutex while waiting, so that other calls can hand their sessions back.
            d.returned.wait(lock);
        }
    }
    ~LentSessions()
    {
        {
            const std::lock_guard lock(m_d.mutex);
            for (const RecognizerSession *s : m_sessions)
                m_d.lent.erase(std::find(m_d.lent.begin(), m_d.lent.end(), s));
        }
        // Wakes every waiter, since calls for both models wait on this one condition and a single
        // wake-up could reach one that needs the other model.
        m_d.returned.notify_all();
    }
    LentSessions(const LentSessions &) = delete;
    LentSessions &operator=(const LentSessions &) = delete;

    RecognizerSession &operator[](std::size_t k) const { return *m_sessions[k]; }
    std::size_t size() const { return m_sessions.size(); }

private:
    PaddleOcrEngine::Impl &m_d;
    std::vector<RecognizerSession *> m_sessions;
};

} // namespace

// Readings come back in the order of the crops whatever order they are read in. The sessions stay
// lent until the function returns, by which time the workers have been joined.
std::vector<RecognizedText> PaddleOcrEngine::recognize(const std::vector<TextCrop> &crops,
                                                       const OcrOptions &options)
{
    Impl &d = *m_impl;
    std::vector<RecognizedText> result(crops.size());
    if (crops.empty())
        return result;

    // Without a loaded English model, "en" falls back to the general one.
    const bool english = options.language == "en" && d.english_session && !d.english_dictionary.empty();
    RecognizerSession &main = english ? *d.english_session : d.general_session;
    const std::vector<std::string> &dictionary = english ? d.english_dictionary : d.general_dictionary;
    auto &pool = english ? d.english_pool : d.general_pool;

    // Calls from several page readers run side by side, each on sessions no
    // other call holds: a session and its input buffer serve one thread at a time.
    // No more runs than cores: each run is one thread (the sessions run
    // single-threaded), and more of them than cores only take turns.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const LentSessions sessions(d, main, pool, std::min({crops.size(), kMostSessionsPerModel, cores}));
    // A single crop is read on the calling thread, without starting a worker.
    if (crops.size() == 1) {
        result[0] = d.recognize_crop(crops[0], options, sessions[0], dictionary, true);
        return result;
    }
    // The longest lines first (their model runs, windows and words cost the
    // most), so that the call does not end on one long line read alone.
    const auto cost = [&](std::size_t i) {
        // Width over height stands for the length in characters: 400 x 20 costs 20. Unusable crops
        // cost 0 and come last, and are never divided by their height.
        return crops[i].usable() ? double(crops[i].width) / double(crops[i].height) : 0.0;
    };
    std::vector<std::size_t> order(crops.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cost(a) > cost(b); });
    const std::optional<std::string> error =
        detail::run_crop_workers(crops.size(), sessions.size(), [&](std::size_t w, std::size_t k) {
            // k is the place in the sorted order and i the crop's own index. Each worker writes a
            // different element of a vector that no longer grows, so no lock is needed.
            const std::size_t i = order[k];
            result[i] = d.recognize_crop(crops[i], options, sessions[w], dictionary, true);
        });
    // One failed crop gives up the whole batch, including the readings that succeeded.
    if (error)
        throw std::runtime_error("OCR worker failed: " + *error);
    return result;
}

std::unique_ptr<IOcrEngine> create_paddle_ocr_engine(const std::string &model_dir)
{
    try {
        return std::make_unique<PaddleOcrEngine>(model_dir, 48, 320);
    } catch (...) {
        return nullptr;
    }
}

// Collapses repeats and skips blanks: 3 3 0 3 gives label 3 twice. An index outside the dictionary
// adds no text but still separates repeats.
std::string decode_seq(const std::vector<int> &indices, const std::vector<std::string> &dictionary)
{
    std::string text;
    int previous = -1;
    for (const int k : indices) {
        if (k > 0 && std::size_t(k) < dictionary.size() && k != previous)
            text += dictionary[std::size_t(k)];
        previous = k;
    }
    return text;
}

// For indices whose repeats are already merged: 3 3 gives label 3 twice here, where decode_seq
// gives it once.
std::string decode_collapsed_indices(const std::vector<int> &indices, const std::vector<std::string> &dictionary)
{
    std::string text;
    for (const int k : indices) {
        if (k > 0 && std::size_t(k) < dictionary.size())
            text += dictionary[std::size_t(k)];
    }
    return text;
}

} // namespace plexa::ocr
