#include "pdf/ocr/engines/OrtSupport_p.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

namespace plexa::ocr::detail {

struct KeptRunMemory::Callbacks : OrtAllocator
{
    KeptRunMemory *owner = nullptr;
    Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);

    explicit Callbacks(KeptRunMemory *memory) : OrtAllocator{}, owner(memory)
    {
        version = ORT_API_VERSION;
        // Nothing may be thrown across the runtime's C interface: null is its "out of memory".
        Alloc = [](OrtAllocator *self, std::size_t size) -> void * {
            try {
                return static_cast<Callbacks *>(self)->owner->allocate(size);
            } catch (...) {
                return nullptr;
            }
        };
        Free = [](OrtAllocator *self, void *block) { static_cast<Callbacks *>(self)->owner->release(block); };
        Info = [](const OrtAllocator *self) -> const OrtMemoryInfo * { return static_cast<const Callbacks *>(self)->info; };
        Reserve = Alloc;
    }
};

KeptRunMemory &KeptRunMemory::shared()
{
    static KeptRunMemory *const memory = new KeptRunMemory;
    return *memory;
}

KeptRunMemory::KeptRunMemory() : m_callbacks(std::make_unique<Callbacks>(this)) {}

KeptRunMemory::~KeptRunMemory()
{
    const std::lock_guard lock(m_mutex);
    free_kept_locked();
}

bool KeptRunMemory::register_with(Ort::Env &env)
{
    // Registering again on an environment that has it already is harmless;
    // the environment is made anew only after every handle on it has gone.
    OrtStatus *status = Ort::GetApi().RegisterAllocator(env, m_callbacks.get());
    if (!status)
        return true;
    Ort::GetApi().ReleaseStatus(status);
    return false;
}

void KeptRunMemory::hold()
{
    const std::lock_guard lock(m_mutex);
    ++m_holders;
}

void KeptRunMemory::let_go()
{
    const std::lock_guard lock(m_mutex);
    if (m_holders > 0 && --m_holders == 0)
        free_kept_locked();
}

void *KeptRunMemory::allocate(std::size_t size)
{
    // The runtime's own CPU allocator aligns to 64 bytes; its kernels get the same.
    const std::size_t rounded = std::max<std::size_t>((size + 63) / 64 * 64, 64);
    const std::lock_guard lock(m_mutex);
    if (rounded >= kLeastKeptBlock && !m_kept.empty()) {
        const auto kept = m_kept.find(rounded);
        if (kept != m_kept.end()) {
            void *block = kept->second;
            m_keptBytes -= kept->first;
            m_kept.erase(kept);
            return block;
        }
        free_kept_locked();
    }
    void *block = std::aligned_alloc(64, rounded);
    if (!block)
        return nullptr;
    try {
        m_sizes.emplace(block, rounded);
    } catch (...) {
        std::free(block);
        throw;
    }
    return block;
}

void KeptRunMemory::release(void *block)
{
    if (!block)
        return;
    const std::lock_guard lock(m_mutex);
    const auto found = m_sizes.find(block);
    if (found == m_sizes.end())
        return;
    if (m_holders > 0 && found->second >= kLeastKeptBlock) {
        try {
            m_kept.emplace(found->second, block);
            m_keptBytes += found->second;
            return;
        } catch (const std::bad_alloc &) {
            // freed below: a block not kept costs a fault later, nothing more
        }
    }
    m_sizes.erase(found);
    std::free(block);
}

std::size_t KeptRunMemory::kept_bytes() const
{
    const std::lock_guard lock(m_mutex);
    return m_keptBytes;
}

void KeptRunMemory::free_kept_locked()
{
    for (const auto &[size, block] : m_kept) {
        m_sizes.erase(block);
        std::free(block);
    }
    m_kept.clear();
    m_keptBytes = 0;
}

RecognizerSession open_session(Ort::Env &env, const std::string &path, bool arena, int threads,
                               OrtPrepackedWeightsContainer *prepacked, bool shared_run_memory)
{
    Ort::SessionOptions options;
    if (shared_run_memory)
        options.AddConfigEntry("session.use_env_allocators", "1");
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
