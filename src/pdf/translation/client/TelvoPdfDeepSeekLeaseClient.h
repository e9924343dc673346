#pragma once

#include "pdf/translation/TranslationProvider.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

namespace TelvoPdf {

// The PDF pipeline's translation provider over a leased chat-completions key.
// A call answers repeated units from a memory cache that lives as long as the
// client, sends the rest in batches on a pool of 1 to 4 worker threads (each
// with its own network manager, reused for the client's life), repairs the
// answers and merges them. One call at a time, from one thread; the log
// callback is also called from the workers.
class TelvoPdfDeepSeekLeaseClient : public plexa::translation::ITranslationClient
{
public:
    // Copied into the client; callbacks left empty are not called. `log` is
    // called from worker threads, several at once: it must be thread-safe.
    struct Options
    {
        QByteArray apiKey;
        QUrl endpoint;
        QString model = QStringLiteral("deepseek-v4-flash");
        QString sourceLanguage = QStringLiteral("en"); // of the preflight probe
        QString targetLanguage = QStringLiteral("zh-CN");
        QDateTime leaseExpiresAt; // invalid: never checked
        int concurrency = 3;
        std::size_t maxUnitsPerBatch = 20;
        std::size_t maxCharactersPerBatch = 6000; // UTF-8 bytes of unit text
        int transportRetries = 2;
        std::function<void(const QString &level, const QString &message)> log;
        // When set, takes every request the exchange would send.
        std::function<plexa::translation::TranslationResponse(const plexa::translation::TranslationRequest &)>
            executeRequest;
        // (first unit's index, batches done, batches, unique entries done,
        //  unique entries, units, memory-cache hits); caller's thread only.
        std::function<void(int, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t)>
            progress;
    };

    explicit TelvoPdfDeepSeekLeaseClient(Options options);
    ~TelvoPdfDeepSeekLeaseClient() override;
    TelvoPdfDeepSeekLeaseClient(const TelvoPdfDeepSeekLeaseClient &) = delete;
    TelvoPdfDeepSeekLeaseClient &operator=(const TelvoPdfDeepSeekLeaseClient &) = delete;

    plexa::translation::TranslationResponse preflight() override;
    plexa::translation::TranslationResponse translate(const plexa::translation::TranslationRequest &request) override;

    // The options in use: concurrency clamped to 1..4, a blank model replaced.
    const Options &options() const { return m_options; }

    class Impl;

private:
    Options m_options;
    std::unordered_map<std::string, std::string> m_cache; // cache key -> translation; never iterated
    std::unique_ptr<Impl> m_impl;
};

} // namespace TelvoPdf
