#pragma once

#include "pdf/translation/TranslationProvider.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <functional>

namespace TelvoPdf {

// The PDF pipeline's translation provider over a leased chat-completions key.
class TelvoPdfDeepSeekLeaseClient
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
};

} // namespace TelvoPdf
