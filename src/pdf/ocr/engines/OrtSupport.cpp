#include "pdf/ocr/engines/OrtSupport_p.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace plexa::ocr::detail {

RecognizerSession open_session(Ort::Env &env, const std::string &path, bool arena, int threads,
                               OrtPrepackedWeightsContainer *prepacked)
{
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(std::max(threads, 1));
    if (threads > 1) {
        options.AddConfigEntry("session.intra_op.allow_spinning", "1");
        options.AddConfigEntry("session.force_spinning_stop", "1");
    }
    if (!arena)
        options.DisableCpuMemArena();
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    RecognizerSession result;
    result.session = prepacked ? std::make_shared<Ort::Session>(env, path.c_str(), options, prepacked)
                               : std::make_shared<Ort::Session>(env, path.c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    result.input_name = result.session->GetInputNameAllocated(0, allocator).get();
    result.output_name = result.session->GetOutputNameAllocated(0, allocator).get();
    return result;
}

RecognizerSession share_session(const RecognizerSession &session)
{
    RecognizerSession handle;
    handle.session = session.session;
    handle.input_name = session.input_name;
    handle.output_name = session.output_name;
    return handle;
}

Ort::Value run_planes(RecognizerSession &session, std::int64_t height, std::int64_t width)
{
    return run_planes(session, session.input_buffer, height, width);
}

Ort::Value run_planes(RecognizerSession &session, std::vector<float> &buffer, std::int64_t height, std::int64_t width)
{
    static const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::int64_t shape[4] = {1, 3, height, width};
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, buffer.data(), buffer.size(), shape, 4);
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

std::optional<std::string> run_crop_workers(std::size_t count, std::size_t workers,
                             const std::function<void(std::size_t worker, std::size_t item)> &read)
{
    std::mutex errorMutex;
    std::optional<std::string> error;
    // Items go to whichever worker is free: one long line no longer holds
    // back the three or four short ones dealt to the same worker.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            try {
                for (std::size_t i = next++; i < count; i = next++)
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
