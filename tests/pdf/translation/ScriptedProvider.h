#pragma once

#include "pdf/translation/TranslationProvider.h"
#include "pdf/translation/client/TelvoPdfDeepSeekLeaseClient.h"

#include <QStringList>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// What the PDF provider's tests script in place of the service: every request
// the client would send, with the thread that sent it, answered by `answer`
// (by default the pseudo-translation of every unit). Thread-safe.
class ScriptedExchange
{
public:
    struct Call
    {
        plexa::translation::TranslationRequest request;
        std::thread::id thread;
    };
    using Answer = std::function<plexa::translation::TranslationResponse(const plexa::translation::TranslationRequest &)>;

    ScriptedExchange();
    void setAnswer(Answer answer);
    // For the client's executeRequest.
    std::function<plexa::translation::TranslationResponse(const plexa::translation::TranslationRequest &)> hook();
    std::vector<Call> calls() const;
    // Log lines "LEVEL message", appended under a lock from any thread.
    std::function<void(const QString &, const QString &)> logHook();
    QStringList logLines() const;

    // Every unit translated by the pseudo-translation; `ok` set.
    static plexa::translation::TranslationResponse pseudo(const plexa::translation::TranslationRequest &request);

private:
    mutable std::mutex m_mutex;
    Answer m_answer;
    std::vector<Call> m_calls;
    QStringList m_log;
};
