/*
 * Gives the ONNX Runtime engines their common ground: opening and running sessions, reading label
 * files, spreading items over threads, and an allocator that keeps large blocks between runs. A
 * RunFor marks the thread, allocate notes that holder in the head before each large block, and
 * release files the block under the same holder for the next run until let_go ends it. The lists
 * of kept blocks are shared by all threads and guarded by one mutex. register_with has to come
 * before the opening of sessions that are to use the allocator.
 */
#include "pdf/ocr/engines/OrtSupport_p.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

namespace plexa::ocr::detail {

// The runtime sees only the OrtAllocator base with its C function pointers. Lambdas without
// captures convert to these, so each one finds the owner by casting the self pointer back to this
// type.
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

namespace {

// Before every block: what release needs, without a lock or a lookup. One
// alignment unit long, so the block keeps the runtime's 64-byte alignment.
struct BlockHead
{
    std::size_t size;             // the block's rounded size
    KeptRunMemory::Holder holder; // whose run asked for it, when it may be kept
};
constexpr std::size_t kHeadBytes = 64;
static_assert(sizeof(BlockHead) <= kHeadBytes);

// One mark per thread, so runs of different holders side by side do not mix. A thread that never
// opened a RunFor reads 0, and its blocks are not kept.
thread_local KeptRunMemory::Holder t_runOf = 0;

void *base_of(void *block)
{
    return static_cast<char *>(block) - kHeadBytes;
}

} // namespace

// Remembers the mark it replaces, so a nested RunFor gives the outer holder back when it ends.
KeptRunMemory::RunFor::RunFor(Holder holder) : m_previous(t_runOf)
{
    t_runOf = holder;
}

KeptRunMemory::RunFor::~RunFor()
{
    t_runOf = m_previous;
}

KeptRunMemory &KeptRunMemory::shared()
{
    static KeptRunMemory *const memory = new KeptRunMemory;
    return *memory;
}

// The callbacks store this address, so the object must stay where it is; the deleted copy
// operations see to that.
KeptRunMemory::KeptRunMemory() : m_callbacks(std::make_unique<Callbacks>(this)) {}

KeptRunMemory::~KeptRunMemory()
{
    const std::lock_guard lock(m_mutex);
    for (auto &[holder, held] : m_held)
        free_kept_locked(held);
}

bool KeptRunMemory::register_with(Ort::Env &env)
{
    // Registering again on an environment that has it already is harmless;
    // the environment is made anew only after every handle on it has gone.
    OrtStatus *status = Ort::GetApi().RegisterAllocator(env, m_callbacks.get());
    // A null status means success. Any other one belongs to the caller and has to be released.
    if (!status)
        return true;
    Ort::GetApi().ReleaseStatus(status);
    return false;
}

KeptRunMemory::Holder KeptRunMemory::hold()
{
    const std::lock_guard lock(m_mutex);
    // Numbering starts at 1, which leaves 0 for nobody. The counter moves only after the
    // insertion, so an exception there changes nothing.
    const Holder holder = m_lastHolder + 1;
    m_held.emplace(holder, Held{});
    m_lastHolder = holder;
    return holder;
}

// Blocks of this holder that are still in use are not in its list. release no longer finds the
// holder when they come back and frees them directly.
void KeptRunMemory::let_go(Holder holder)
{
    const std::lock_guard lock(m_mutex);
    const auto held = m_held.find(holder);
    if (held == m_held.end())
        return;
    free_kept_locked(held->second);
    m_held.erase(held);
}

void *KeptRunMemory::allocate(std::size_t size)
{
    // Rounding adds at most 63 bytes and the head 64, together less than the 128 left free here,
    // so the sums below cannot wrap. A request of 100 bytes becomes 128, and one of 0 bytes
    // becomes 64.
    if (size > std::numeric_limits<std::size_t>::max() - 2 * kHeadBytes)
        return nullptr;
    // The runtime's own CPU allocator aligns to 64 bytes; its kernels get the same.
    const std::size_t rounded = std::max<std::size_t>((size + 63) / 64 * 64, 64);
    // The rounded size decides: 1048513 bytes round up to exactly 1 MiB and may be kept. Smaller
    // blocks get holder 0 and so skip the lock here and in release.
    Holder holder = rounded >= kLeastKeptBlock ? t_runOf : 0;
    if (holder) {
        const std::lock_guard lock(m_mutex);
        const auto found = m_held.find(holder);
        if (found == m_held.end()) {
            holder = 0; // not holding (any more): its blocks are not kept
        } else if (Held &held = found->second; !held.blocks.empty()) {
            const auto kept = held.blocks.find(rounded);
            if (kept != held.blocks.end()) {
                // The head before a kept block still states this size and holder, so the block
                // goes out again without being rewritten. Both byte counts drop with it, as they
                // cover only blocks lying idle.
                void *block = kept->second;
                held.bytes -= rounded;
                m_keptBytes -= rounded;
                held.blocks.erase(kept);
                return block;
            }
            free_kept_locked(held);
        }
    }
    // aligned_alloc wants a size that is a multiple of the alignment, which the rounded size plus
    // the 64-byte head is.
    void *base = std::aligned_alloc(64, rounded + kHeadBytes);
    if (!base)
        return nullptr;
    ::new (base) BlockHead{rounded, holder};
    return static_cast<char *>(base) + kHeadBytes;
}

void KeptRunMemory::release(void *block)
{
    if (!block)
        return;
    void *base = base_of(block);
    // Copied out first, because the head lies in the same memory that may be freed below.
    const BlockHead head = *static_cast<const BlockHead *>(base);
    if (head.holder) {
        const std::lock_guard lock(m_mutex);
        const auto found = m_held.find(head.holder);
        if (found != m_held.end()) {
            try {
                // The insertion comes before the counts: if it throws, they are still right and
                // the block falls through to free.
                found->second.blocks.emplace(head.size, block);
                found->second.bytes += head.size;
                m_keptBytes += head.size;
                return;
            } catch (const std::bad_alloc &) {
                // freed below: a block not kept costs a fault later, nothing more
            }
        }
    }
    // The allocation began at the head, so base has to be freed and not the block pointer the
    // runtime holds.
    std::free(base);
}

std::size_t KeptRunMemory::kept_bytes() const
{
    const std::lock_guard lock(m_mutex);
    return m_keptBytes;
}

// The caller holds m_mutex. Takes the holder's bytes off the total, which keeps m_keptBytes equal
// to the sum over all holders; the holder itself stays registered.
void KeptRunMemory::free_kept_locked(Held &held)
{
    for (const auto &[size, block] : held.blocks)
        std::free(base_of(block));
    held.blocks.clear();
    m_keptBytes -= held.bytes;
    held.bytes = 0;
}

RecognizerSession open_session(Ort::Env &env, const std::string &path, bool arena, int threads,
                               OrtPrepackedWeightsContainer *prepacked, bool shared_run_memory)
{
    Ort::SessionOptions options;
    if (shared_run_memory)
        options.AddConfigEntry("session.use_env_allocators", "1");
    // Zero would let the runtime choose the number of threads itself.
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
    // The allocated name lives only until the end of this statement, so it is copied into the
    // string here.
    result.input_name = result.session->GetInputNameAllocated(0, allocator).get();
    result.output_name = result.session->GetOutputNameAllocated(0, allocator).get();
    return result;
}

// The input buffer is deliberately not copied: two handles running side by side must not write
// their input into the same floats.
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

// The tensor only points into buffer, which must hold 3 x height x width floats (46080 for 48 x
// 320) and stay untouched until Run returns.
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
    // Takes index 0, so that the first line of the dictionary becomes class 1 and labels can be
    // looked up by class number.
    std::vector<std::string> labels{"blank"};
    std::size_t start = 0;
    // With "a\r\nb" the first pass gives "a" and the second, finding no LF, gives "b" and sets
    // start to 5, past the size of 4. After a closing LF the last pass sees an empty line, which
    // is dropped.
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

// read is called from several threads at once, but never by two with the same worker number, so a
// caller can tie things that serve one thread to that number.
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
                // The atomic increment gives each index to one worker only. Values of count or
                // more just end the loop.
                for (std::size_t i = next++; i < count; i = next++)
                    read(w, i);
            } catch (const std::exception &e) {
                const std::lock_guard lock(errorMutex);
                if (!error)
                    error = e.what();
            }
        });
    }
    // The threads refer to locals of this function, so all must have ended before it returns;
    // after that, error can be read without the lock.
    for (std::thread &t : threads)
        t.join();
    return error;
}

} // namespace plexa::ocr::detail
