#pragma once

// Internal to the PDF provider and its tests.

#include "pdf/translation/client/TelvoPdfDeepSeekLeaseClient.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

class QNetworkAccessManager;

namespace TelvoPdf {

// The worker pool: each thread owns one network manager for its whole life.
// Queued jobs still run during shutdown.
class TelvoPdfDeepSeekLeaseClient::Impl
{
public:
    explicit Impl(int threads);
    ~Impl();
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;

    std::future<void> submit(std::function<void(QNetworkAccessManager &)> job);
    int threadCount() const { return int(m_threads.size()); }

private:
    void work();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void(QNetworkAccessManager &)>> m_queue;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

// "<length>:<bytes>|" per value: languages, type, text, glossary pairs and
// protected tokens; id and index are not part of it.
std::string unitCacheKey(const plexa::translation::TranslationRequest &request,
                         const plexa::translation::TranslationUnit &unit);

} // namespace TelvoPdf
