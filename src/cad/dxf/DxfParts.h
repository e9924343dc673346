#pragma once

#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

// Runs work(0) .. work(parts - 1): part 0 on this thread, the others on
// helper threads. Returns once every part is done.
template <typename Work>
void runDxfParts(qsizetype parts, const Work &work)
{
    std::vector<std::future<void>> helpers;
    for (qsizetype part = 1; part < parts; ++part)
        helpers.push_back(std::async(std::launch::async, [&work, part] { work(part); }));
    work(0);
    for (std::future<void> &helper : helpers)
        helper.get();
}

// Chunks 0 .. chunks - 1 taken one at a time from a shared counter, so that
// no thread waits on a slower one's fixed share: by helper threads from
// construction on, and by the constructing thread once it joins.
// work(thread, chunk) runs each chunk once; `thread` is 0 on the joining
// thread, 1 .. threads - 1 on the helpers. Once a chunk's work answers
// false, or stop() is called, no further chunk is started.
class DxfChunkRun
{
public:
    using Work = std::function<bool(int thread, qsizetype chunk)>;

    // `threads` counts the joining thread; no more helpers start than there
    // are chunks.
    DxfChunkRun(qsizetype chunks, int threads, Work work)
        : m_chunks(std::max<qsizetype>(chunks, 0))
        , m_work(std::move(work))
        , m_finished(new std::atomic<bool>[size_t(std::max<qsizetype>(m_chunks, 1))])
    {
        for (qsizetype c = 0; c < m_chunks; ++c)
            m_finished[size_t(c)].store(false, std::memory_order_relaxed);
        const qsizetype helpers = std::min<qsizetype>(std::max(threads, 1) - 1, m_chunks);
        m_helpers.reserve(size_t(helpers));
        try {
            for (qsizetype helper = 1; helper <= helpers; ++helper)
                m_helpers.push_back(std::async(std::launch::async, [this, helper] { take(int(helper), {}); }));
        } catch (...) {
            // No destructor runs for a half-built run: the helpers already
            // started must not go on through every chunk.
            stop();
            wait();
            throw;
        }
    }

    // Stops the run and waits for the helpers; what a helper threw is
    // dropped unless join() re-threw it.
    ~DxfChunkRun()
    {
        stop();
        wait();
    }

    DxfChunkRun(const DxfChunkRun &) = delete;
    DxfChunkRun &operator=(const DxfChunkRun &) = delete;

    // This thread's share: chunks until none is left or the run stops, with
    // after() (when given) called after each of them, here; its false stops
    // the run. Then waits for the helpers. True when every chunk ran.
    // The first exception a chunk or after() threw, on any thread, stopped
    // the run and is re-thrown here, once.
    bool join(const std::function<bool()> &after = {})
    {
        take(0, after);
        wait();
        if (m_error) {
            std::exception_ptr error;
            std::swap(error, m_error);
            std::rethrow_exception(error);
        }
        return !stopped() && donePrefix() == m_chunks;
    }

    void stop() { m_stop.store(true, std::memory_order_relaxed); }
    bool stopped() const { return m_stop.load(std::memory_order_relaxed); }

    // How many chunks from the first on are done; for the joining thread.
    qsizetype donePrefix()
    {
        while (m_prefix < m_chunks && m_finished[size_t(m_prefix)].load(std::memory_order_acquire))
            ++m_prefix;
        return m_prefix;
    }

private:
    void take(int thread, const std::function<bool()> &after)
    {
        try {
            while (!stopped()) {
                const qsizetype chunk = m_next.fetch_add(1, std::memory_order_relaxed);
                if (chunk >= m_chunks)
                    return;
                if (!m_work(thread, chunk))
                    stop();
                m_finished[size_t(chunk)].store(true, std::memory_order_release);
                if (after && !after())
                    stop();
            }
        } catch (...) {
            // Kept for join(): a future's get() would re-throw it in the
            // destructor too, where it ends the process.
            {
                const std::lock_guard<std::mutex> lock(m_errorMutex);
                if (!m_error)
                    m_error = std::current_exception();
            }
            stop();
        }
    }

    // The helpers never throw: take() keeps what their work threw.
    void wait()
    {
        for (std::future<void> &helper : m_helpers) {
            if (helper.valid())
                helper.wait();
        }
    }

    const qsizetype m_chunks;
    const Work m_work;
    std::unique_ptr<std::atomic<bool>[]> m_finished;
    std::atomic<qsizetype> m_next{0};
    std::atomic<bool> m_stop{false};
    std::mutex m_errorMutex;
    std::exception_ptr m_error; // the first thrown, under m_errorMutex until the helpers are done
    qsizetype m_prefix = 0; // the joining thread's
    std::vector<std::future<void>> m_helpers;
};

// Every chunk on up to `threads` threads, this one among them; true when
// none answered false.
inline bool runDxfChunks(qsizetype chunks, int threads, const DxfChunkRun::Work &work)
{
    DxfChunkRun run(chunks, threads, work);
    return run.join();
}
