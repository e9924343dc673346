#include "pdf/ocr/engines/OrtSupport_p.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace plexa::ocr::detail {

RecognizerSession open_session(Ort::Env &env, const std::string &path)
{
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    RecognizerSession result;
    result.session = std::make_unique<Ort::Session>(env, path.c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    result.input_name = result.session->GetInputNameAllocated(0, allocator).get();
    result.output_name = result.session->GetOutputNameAllocated(0, allocator).get();
    return result;
}

Ort::Value run_planes(RecognizerSession &session, std::int64_t height, std::int64_t width)
{
    static const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::int64_t shape[4] = {1, 3, height, width};
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, session.input_buffer.data(),
                                                       session.input_buffer.size(), shape, 4);
    const char *inputName = session.input_name.c_str();
    const char *outputName = session.output_name.c_str();
    std::vector<Ort::Value> outputs =
        session.session->Run(Ort::RunOptions{nullptr}, &inputName, &input, 1, &outputName, 1);
    if (outputs.empty())
        return Ort::Value{nullptr};
    return std::move(outputs.front());
}

std::vector<std::string> load_dictionary(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("dict file not found: " + path);
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> labels{"blank"};
    std::size_t start = 0;
    while (start <= content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            labels.push_back(std::move(line));
        start = end + 1;
    }
    return labels;
}

bool file_opens(const std::string &path)
{
    return static_cast<bool>(std::ifstream(path, std::ios::binary));
}

double sample_bilinear(const TextCrop &crop, double sx, double sy, int c)
{
    const int w = crop.width;
    const int h = crop.height;
    sx = std::clamp(sx, 0.0, double(w - 1));
    sy = std::clamp(sy, 0.0, double(h - 1));
    const int x0 = int(std::floor(sx));
    const int y0 = int(std::floor(sy));
    const int x1 = std::min(x0 + 1, w - 1);
    const int y1 = std::min(y0 + 1, h - 1);
    const double fx = sx - x0;
    const double fy = sy - y0;
    const auto at = [&](int x, int y) {
        return double(crop.pixels[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3 + std::size_t(c)]);
    };
    const double top = at(x0, y0) * (1.0 - fx) + at(x1, y0) * fx;
    const double bottom = at(x0, y1) * (1.0 - fx) + at(x1, y1) * fx;
    return top * (1.0 - fy) + bottom * fy;
}

TextCrop crop_columns(const TextCrop &crop, int begin, int end)
{
    if (!crop.usable() || begin < 0 || begin >= end || end > crop.width)
        return {};
    TextCrop out;
    out.width = end - begin;
    out.height = crop.height;
    out.pixels.reserve(std::size_t(out.width) * std::size_t(out.height) * 3);
    for (int y = 0; y < crop.height; ++y) {
        const auto row = crop.pixels.begin() + std::ptrdiff_t((std::size_t(y) * std::size_t(crop.width) + std::size_t(begin)) * 3);
        out.pixels.insert(out.pixels.end(), row, row + std::ptrdiff_t(out.width) * 3);
    }
    return out;
}

std::vector<TextCrop> split_word_crops(const TextCrop &crop)
{
    if (!crop.usable() || std::int64_t(crop.width) < 5 * std::int64_t(crop.height))
        return {};
    std::vector<bool> ink(std::size_t(crop.width), false);
    for (int y = 0; y < crop.height; ++y) {
        const std::uint8_t *row = crop.pixels.data() + std::size_t(y) * std::size_t(crop.width) * 3;
        for (int x = 0; x < crop.width; ++x) {
            const std::uint8_t *p = row + std::size_t(x) * 3;
            if (std::min({p[0], p[1], p[2]}) <= 204)
                ink[std::size_t(x)] = true;
        }
    }
    const auto firstInk = std::find(ink.begin(), ink.end(), true);
    if (firstInk == ink.end())
        return {};
    const int first = int(firstInk - ink.begin());
    const int last = crop.width - 1 - int(std::find(ink.rbegin(), ink.rend(), true) - ink.rbegin());
    const int gap = std::max(int(std::lround(0.18 * crop.height)), 3);

    std::vector<std::pair<int, int>> segments; // [start, end)
    int start = first;
    int x = first;
    while (x <= last) {
        if (ink[std::size_t(x)]) {
            ++x;
            continue;
        }
        int runEnd = x;
        while (runEnd <= last && !ink[std::size_t(runEnd)])
            ++runEnd;
        if (runEnd - x >= gap) {
            segments.emplace_back(start, x);
            start = runEnd;
        }
        x = runEnd;
    }
    segments.emplace_back(start, last + 1);
    std::erase_if(segments, [](const auto &s) { return s.second - s.first < 2; });
    if (segments.size() < 2 || segments.size() > 40)
        return {};

    const int pad = std::max(int(std::lround(0.08 * crop.height)), 1);
    std::vector<TextCrop> words;
    for (const auto &[begin, end] : segments) {
        TextCrop word = crop_columns(crop, std::max(begin - pad, 0), std::min(end + pad, crop.width));
        if (!word.usable())
            return {};
        words.push_back(std::move(word));
    }
    return words;
}

int count_visible(std::string_view text, bool ascii_only)
{
    int count = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            count += ascii_only ? 0 : 1;
        } else if (c != ' ' && (c < '\t' || c > '\r')) {
            ++count;
        }
    }
    return count;
}

std::optional<std::string> run_crop_workers(std::size_t count, std::size_t workers,
                             const std::function<void(std::size_t worker, std::size_t item)> &read)
{
    std::mutex errorMutex;
    std::optional<std::string> error;
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            try {
                for (std::size_t i = w; i < count; i += workers)
                    read(w, i);
            } catch (const std::exception &e) {
                const std::lock_guard lock(errorMutex);
                if (!error)
                    error = e.what();
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    return error;
}

} // namespace plexa::ocr::detail
