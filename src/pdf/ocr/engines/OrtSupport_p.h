#pragma once

// Internal to the OCR engines and their tests: what the ONNX Runtime engines
// share (sessions, dictionaries, crop workers).

#include "pdf/ocr/engines/OcrEngine.h"

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plexa::ocr::detail {

// One loaded model ready to run on one thread at a time. Handles made by
// share_session run the same loaded model side by side: the runtime allows
// runs of one session from several threads, and the weights and the working
// memory it keeps are then held once, not once per thread.
struct RecognizerSession
{
    std::shared_ptr<Ort::Session> session;
    std::string input_name;
    std::string output_name;
    std::vector<float> input_buffer; // this handle's own, reused by every run on it
};

// The CPU memory of the sessions opened with `shared_run_memory`. Each
// holder (a detector over a page's walk) keeps its own: a block of at least
// kLeastKeptBlock asked for by a run of a holder (on the thread that runs it,
// inside a RunFor) is kept for that holder when freed while it still holds,
// and handed out again for a request of the same rounded size from that
// holder's runs. Runs of one input shape ask for the same blocks, and a block
// kept is one whose pages are not faulted in and zeroed again (about 15% of a
// detector run). A request of a holder's run that none of its kept blocks
// fits first frees all of them, so none lies unused beside fresh memory of
// the same runs. Blocks asked for outside a holder's run (a model's weights,
// other detectors' runs, the runtime's helper threads) are never kept, and a
// holder's let_go frees its kept blocks and no other's. Process-wide: the
// runtime's environment is one for the process, and so is its shared
// allocator. Every block carries its size and holder just before it, so
// small requests take no lock.
class KeptRunMemory
{
public:
    static constexpr std::size_t kLeastKeptBlock = std::size_t(1) << 20;
    using Holder = std::uint64_t; // 0: nobody

    // Marks the calling thread's requests, until it ends, as runs of `holder`.
    class RunFor
    {
    public:
        explicit RunFor(Holder holder);
        ~RunFor();
        RunFor(const RunFor &) = delete;
        RunFor &operator=(const RunFor &) = delete;

    private:
        Holder m_previous;
    };

    // Never destroyed: the runtime's environment keeps a pointer to it.
    static KeptRunMemory &shared();
    KeptRunMemory();
    ~KeptRunMemory();
    KeptRunMemory(const KeptRunMemory &) = delete;
    KeptRunMemory &operator=(const KeptRunMemory &) = delete;

    // Offers it to the sessions of `env` opened with shared_run_memory;
    // false when the runtime refused (they then use its own allocator).
    bool register_with(Ort::Env &env);

    Holder hold(); // a new holder, never one given before
    void let_go(Holder holder); // frees its kept blocks; one not holding is ignored

    void *allocate(std::size_t size); // 64-byte aligned; null when out of memory
    void release(void *block);
    std::size_t kept_bytes() const; // of every holder

private:
    struct Callbacks;
    struct Held
    {
        std::multimap<std::size_t, void *> blocks; // by rounded size
        std::size_t bytes = 0;
    };
    std::unique_ptr<Callbacks> m_callbacks;
    mutable std::mutex m_mutex;
    std::map<Holder, Held> m_held;
    std::size_t m_keptBytes = 0;
    Holder m_lastHolder = 0;

    void free_kept_locked(Held &held);
};

// `threads` intra-op threads (at least one), all graph optimisations; throws
// Ort::Exception. Without `arena` the session's working memory is returned
// after every run instead of being kept, grown in doublings, for the next one.
// With more than one thread the helpers spin between the steps of a run (a
// woken thread came too late for the short steps) and stop when it returns.
// Sessions of one model opened with one `prepacked` container hold its
// weights in the runtime's own layout once between them. With
// `shared_run_memory` the session takes its CPU memory from the allocator
// registered on `env` (KeptRunMemory), or its own when none is.
RecognizerSession open_session(Ort::Env &env, const std::string &path, bool arena = true, int threads = 1,
                               OrtPrepackedWeightsContainer *prepacked = nullptr, bool shared_run_memory = false);

// Another handle on the model `session` loaded, with an input buffer of its own.
RecognizerSession share_session(const RecognizerSession &session);

// Runs the session once on its input_buffer as a [1, 3, height, width] float
// tensor (no copy). Returns the first output, or an empty value when the run
// gave none.
Ort::Value run_planes(RecognizerSession &session, std::int64_t height, std::int64_t width);
// The same with the input in `buffer` instead of the session's own.
Ort::Value run_planes(RecognizerSession &session, std::vector<float> &buffer, std::int64_t height, std::int64_t width);

// Labels of a CTC model: "blank", then the file's non-empty lines (LF ends a
// line, one CR before it is dropped). Throws std::runtime_error
// "dict file not found: " + path when the file cannot be opened.
std::vector<std::string> load_dictionary(const std::string &path);

bool file_opens(const std::string &path);

// Reads `count` items on `workers` threads, each taking the next item not
// yet taken (items are taken in order) as it becomes free. A worker stops at
// its first std::exception, the others read on; the first message is
// returned (none when all succeeded) after every thread has been joined.
std::optional<std::string> run_crop_workers(std::size_t count, std::size_t workers,
                             const std::function<void(std::size_t worker, std::size_t item)> &read);

} // namespace plexa::ocr::detail
