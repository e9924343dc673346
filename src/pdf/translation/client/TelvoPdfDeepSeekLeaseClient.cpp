/*
 * Translates a request in batches on a small pool of worker threads and merges the answers into
 * one response. translate serves units from the cache, folds equal ones into entries, splits these
 * into batches and queues them; each job sends its batch and runs the targeted retry on the same
 * thread. The calling thread reports progress, waits, merges in batch order and may send one final
 * rescue for failed units. It alone touches the cache, without a lock, so calls on one client must
 * not overlap. preflight sends a small probe down the same path.
 */
#include "pdf/translation/client/TelvoPdfDeepSeekLeaseClient_p.h"

#include "pdf/reader/TranslationQuality.h"
#include "pdf/translation/client/PdfChatExchange.h"
#include "pdf/translation/client/PdfClientRepairs.h"

#include <QNetworkAccessManager>

#include <unordered_map>

#include <algorithm>
#include <charconv>
#include <exception>

namespace TelvoPdf {

using namespace plexa::translation;
namespace quality = plexa::translation::quality;

namespace {

// Writes the value as length, colon, bytes and bar. The length keeps neighbouring fields apart:
// "ab" and "c" give "2:ab|1:c|", "a" and "bc" give "1:a|2:bc|", even when a value contains a bar
// or a colon.
void appendSegment(std::string &key, const std::string &value)
{
    char digits[24];
    // to_chars writes no terminating zero, so its end pointer marks the digits. A 64-bit size has
    // at most 20 of them.
    const auto end = std::to_chars(digits, digits + sizeof digits, value.size()).ptr;
    key.append(digits, end);
    key += ':';
    key += value;
    key += '|';
}

// One distinct unit of a call: the first unit that carried it, and every id
// that shares it.
struct UniqueEntry
{
    TranslationUnit unit;
    std::string key;
    // The front id is that of `unit`, the only one sent out. Answers are looked up under it and
    // then copied to the other ids.
    std::vector<std::string> ids;
};

// `begin` and `end` are a half-open range of entries, in the same order as the units of `request`.
struct Batch
{
    std::size_t begin = 0;
    std::size_t end = 0;
    TranslationRequest request;
};

// Rethrowing is the way to get at the type behind an exception_ptr. Anything not derived from
// std::exception leaves just the prefix.
std::string exceptionText(const char *prefix, std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return std::string(prefix) + ": " + e.what();
    } catch (...) {
        return prefix;
    }
}

// Takes the languages and the glossary but no units; the caller fills those in.
TranslationRequest emptyLike(const TranslationRequest &request)
{
    TranslationRequest out;
    out.source_language = request.source_language;
    out.target_language = request.target_language;
    out.glossary = request.glossary;
    return out;
}

bool isBlank(const std::string &text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// A failed batch answer that went through a targeted retry offers its sound
// units as validated partials (not translations), for the caller to isolate.
void acceptPartials(const TranslationRequest &batch, const std::vector<UniqueEntry> &entries, std::size_t begin,
                    std::size_t end, const TranslationResponse &answer, TranslationResponse &response,
                    std::unordered_map<std::string, std::string> &cache)
{
    // Without a targeted retry the answer offers no partials at all.
    if (answer.diagnostics.repair_requests == 0)
        return;
    // One id that the batch did not ask for discards the whole answer, before anything is stored.
    for (const auto &[id, text] : answer.translations) {
        const bool inBatch = std::any_of(batch.units.begin(), batch.units.end(),
                                         [&id = id](const TranslationUnit &u) { return u.id == id; });
        if (!inBatch)
            return;
    }
    for (std::size_t e = begin; e < end; ++e) {
        const UniqueEntry &entry = entries[e];
        const auto found = answer.translations.find(entry.ids.front());
        if (found == answer.translations.end())
            continue;
        std::string message;
        // Each unit is checked alone here, because the batch as a whole has already failed
        // validation.
        if (!checkOneUnit(batch, entry.unit, found->second, message)
            || !acceptableTranslation(batch, entry.unit, found->second))
            continue;
        // Cached as well, so a later call with the same unit need not send it again.
        cache[entry.key] = found->second;
        for (const std::string &id : entry.ids)
            response.validated_partials[id] = found->second;
        ++response.diagnostics.accepted_partial_units;
    }
}

// One last request for the failed units whose text is natural language; the
// answers that pass the final check replace the failures.
void finalRescue(const TelvoPdfDeepSeekLeaseClient::Options &o, TelvoPdfDeepSeekLeaseClient::Impl &pool,
                 const TranslationRequest &request, const std::vector<UniqueEntry> &entries,
                 TranslationResponse &response, std::unordered_map<std::string, std::string> &cache)
{
    const auto log = [&o](const char *level, const QString &message) {
        if (o.log)
            o.log(QString::fromLatin1(level), message);
    };
    auto &diag = response.diagnostics;
    const std::size_t maxUnits = std::max<std::size_t>(o.maxUnitsPerBatch, 1);
    TranslationRequest rescue = emptyLike(request);
    // Entry indexes that run parallel to rescue.units; the merge at the end uses them to find the
    // way back from a rescued unit to its entry.
    std::vector<std::size_t> chosen;
    std::size_t bytes = 0;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const UniqueEntry &entry = entries[e];
        // All ids of an entry share one outcome, so looking at the front id is enough.
        if (!response.failures.count(entry.ids.front()))
            continue;
        if (!unitNeedsTranslation(entry.unit, request.source_language, request.target_language)
            || !isNaturalLanguageForRescue(entry.unit.text, request.source_language, request.target_language)) {
            ++diag.final_rescue_skipped_entity;
            continue;
        }
        // There is only one rescue request. Failed units that find no room keep their failure.
        if (rescue.units.size() >= maxUnits)
            break;
        // The first unit goes in whatever its size. A later one that does not fit is passed over,
        // and a smaller one may still follow: with a limit of 100, sizes 60, 50 and 30 send 60 and
        // 30.
        if (!rescue.units.empty() && bytes + entry.unit.text.size() > o.maxCharactersPerBatch)
            continue;
        bytes += entry.unit.text.size();
        rescue.units.push_back(entry.unit);
        // Only the copy is retyped; the entry keeps the original unit, and its key was built from
        // the original type.
        rescue.units.back().type = "must_translate_natural_language_final_rescue";
        chosen.push_back(e);
    }
    if (rescue.units.empty())
        return;
    diag.final_rescue_units = saturating_add(diag.final_rescue_units, rescue.units.size());
    ++diag.final_rescue_requests;
    ++diag.session_reuse_batches;
    log("INFO", QStringLiteral("PDF DeepSeek final rescue for %1 natural-language unit(s).").arg(rescue.units.size()));

    TranslationResponse answer;
    try {
        // The job writes to locals of this function by reference, so get() must block until it has
        // finished.
        pool.submit([&](QNetworkAccessManager &manager) {
                try {
                    answer = o.executeRequest ? o.executeRequest(rescue) : exchangeChatCompletions(o, rescue, manager);
                } catch (...) {
                    // Caught inside the job, so the outer handler is left with failures of the
                    // submission itself. A fresh response drops whatever was there and carries the
                    // error.
                    answer = TranslationResponse();
                    answer.error = exceptionText("DeepSeek final rescue worker failed", std::current_exception());
                }
            })
            .get();
    } catch (...) {
        answer = TranslationResponse();
        answer.error = exceptionText("DeepSeek final rescue submission failed", std::current_exception());
    }
    // Tokens and counters are merged first, so a rescue that fails is still accounted for.
    merge_translation_diagnostics(diag, answer.diagnostics);
    merge_token_usage(response.usage, answer.usage);
    merge_token_usage(response.retry_usage, answer.usage);

    if (!answer.ok) {
        log("WARNING", QStringLiteral("PDF DeepSeek final rescue ended without accepted units: %1")
                           .arg(QString::fromStdString(answer.error)));
        return;
    }
    const auto asked = [&rescue](const std::string &id) {
        return std::any_of(rescue.units.begin(), rescue.units.end(), [&id](const TranslationUnit &u) { return u.id == id; });
    };
    // An unknown id, an id with both outcomes or a blank failure reason makes the whole answer
    // malformed. It is then ignored, and the earlier failures stand.
    bool malformed = std::any_of(answer.translations.begin(), answer.translations.end(),
                                 [&](const auto &t) { return !asked(t.first); });
    for (const auto &[id, reason] : answer.failures)
        malformed = malformed || !asked(id) || answer.translations.count(id) || isBlank(reason);
    if (malformed) {
        log("WARNING", QStringLiteral("PDF DeepSeek ignored a malformed final rescue response."));
        return;
    }
    for (std::size_t r = 0; r < rescue.units.size(); ++r) {
        const TranslationUnit &unit = rescue.units[r];
        const UniqueEntry &entry = entries[chosen[r]];
        const auto found = answer.translations.find(unit.id);
        // No usable text for this unit: its earlier failure stays as it is.
        if (answer.failures.count(unit.id) || found == answer.translations.end() || isBlank(found->second))
            continue;
        std::string message;
        if (!checkOneUnit(rescue, unit, found->second, message))
            continue;
        if (inWrongLanguage(request, entry.unit, found->second)) {
            ++diag.final_rescue_rejected_no_target;
            continue;
        }
        // Success and mixed leave the switch and are stored below. In the rejecting cases
        // `continue` belongs to the loop, so it skips the storing and goes to the next unit.
        switch (quality::assess_final_rescue_translation(entry.unit.text, found->second, request.source_language,
                                                         request.target_language, entry.unit.protected_tokens)) {
        case quality::FinalRescueVerdict::success:
            break;
        case quality::FinalRescueVerdict::mixed:
            ++diag.final_rescue_mixed;
            break;
        case quality::FinalRescueVerdict::rejected_unchanged:
            ++diag.final_rescue_rejected_unchanged;
            continue;
        case quality::FinalRescueVerdict::rejected_no_target:
            ++diag.final_rescue_rejected_no_target;
            continue;
        case quality::FinalRescueVerdict::rejected_change:
            ++diag.final_rescue_rejected_change;
            continue;
        }
        // Stored under the entry's own key, not one of the retyped copy, so an ordinary later
        // request finds it.
        cache[entry.key] = found->second;
        // Each id moves from the failures to the translations, so none is left with both outcomes.
        for (const std::string &id : entry.ids) {
            response.failures.erase(id);
            response.translations[id] = found->second;
        }
        ++diag.final_rescue_success_units;
        // One entry counts as one failed unit however many ids it has; the test keeps the counter
        // from going below zero.
        if (diag.terminal_failure_units > 0)
            --diag.terminal_failure_units;
    }
}

} // namespace

namespace {

// Into `key`, whose buffer a caller may reuse from unit to unit.
void buildCacheKey(const TranslationRequest &request, const TranslationUnit &unit, std::string &key)
{
    // clear() leaves the buffer in place for the next unit.
    key.clear();
    appendSegment(key, request.source_language);
    appendSegment(key, request.target_language);
    // The type is part of the key, so equal text of two types is translated separately. The unit's
    // id and index are left out, which lets equal units share an entry.
    appendSegment(key, unit.type);
    appendSegment(key, unit.text);
    // The glossary and the protected tokens can change the wording, so a change in either misses
    // the cache.
    for (const auto &[source, target] : request.glossary) {
        appendSegment(key, source);
        appendSegment(key, target);
    }
    for (const std::string &token : unit.protected_tokens)
        appendSegment(key, token);
}

} // namespace

// Builds the key by the same function as translate, in a string of its own.
std::string unitCacheKey(const TranslationRequest &request, const TranslationUnit &unit)
{
    std::string key;
    buildCacheKey(request, unit, key);
    return key;
}

// The threads start at once and wait in work(). They are started in the body, when the members
// they use have been constructed.
TelvoPdfDeepSeekLeaseClient::Impl::Impl(int threads)
{
    for (int i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { work(); });
}

TelvoPdfDeepSeekLeaseClient::Impl::~Impl()
{
    {
        // Set under the lock: otherwise a worker that has just tested the condition but does not
        // yet sleep could miss the wake-up, and join would wait for ever.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    // Workers finish the queued jobs before they return, so this can last as long as those jobs
    // do.
    for (std::thread &thread : m_threads)
        thread.join();
    m_queue.clear();
}

std::future<void> TelvoPdfDeepSeekLeaseClient::Impl::submit(std::function<void(QNetworkAccessManager &)> job)
{
    // std::function needs a copyable callable and a packaged_task can only be moved, so the task
    // is held by a shared_ptr.
    auto task = std::make_shared<std::packaged_task<void(QNetworkAccessManager &)>>(std::move(job));
    // Taken before queueing, since a worker may run the task as soon as the lock is released. An
    // exception from the job arrives through this future.
    std::future<void> done = task->get_future();
    {
        std::lock_guard lock(m_mutex);
        m_queue.emplace_back([task](QNetworkAccessManager &manager) { (*task)(manager); });
    }
    m_wake.notify_one();
    return done;
}

void TelvoPdfDeepSeekLeaseClient::Impl::work()
{
    // Made on this thread, so its replies and connections live here too.
    QNetworkAccessManager manager;
    for (;;) {
        std::function<void(QNetworkAccessManager &)> job;
        {
            std::unique_lock lock(m_mutex);
            // The condition is tested before sleeping, so a job queued while all workers were busy
            // is not missed. Once stopping, a worker still empties the queue before it leaves.
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty())
                return; // stopping, nothing left
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Run outside the lock, so other workers can take jobs meanwhile. The packaged_task
        // catches what the job throws, so the thread lives on.
        job(manager);
    }
}

TelvoPdfDeepSeekLeaseClient::TelvoPdfDeepSeekLeaseClient(Options options) : m_options(std::move(options))
{
    // Clamped before the pool is made, so there is at least one worker to run the jobs. translate
    // reads the same value for its session counts.
    m_options.concurrency = std::clamp(m_options.concurrency, 1, 4);
    if (m_options.model.trimmed().isEmpty())
        m_options.model = QStringLiteral("deepseek-v4-flash");
    m_impl = std::make_unique<Impl>(m_options.concurrency);
}

TelvoPdfDeepSeekLeaseClient::~TelvoPdfDeepSeekLeaseClient() = default;

TranslationResponse TelvoPdfDeepSeekLeaseClient::translate(const TranslationRequest &request)
{
    TranslationResponse response;
    // Besides giving an early answer, this guarantees the front unit that is read further down.
    if (request.units.empty()) {
        response.ok = true;
        return response;
    }
    const Options &o = m_options;
    const auto log = [&o](const char *level, const QString &message) {
        if (o.log)
            o.log(QString::fromLatin1(level), message);
    };
    auto &diag = response.diagnostics;
    diag.client_calls = 1;
    diag.submitted_units = request.units.size();

    std::vector<UniqueEntry> entries;
    // Maps a key to its place in `entries`. Units "Pump", "Valve", "Pump" give two entries, the
    // first with two ids, and one duplicate.
    std::unordered_map<std::string, std::size_t> entryOfKey;
    std::string key;
    for (const TranslationUnit &unit : request.units) {
        buildCacheKey(request, unit, key);
        if (const auto cached = m_cache.find(key); cached != m_cache.end()) {
            // Ids mostly come in order: appending at the end is then constant time.
            response.translations.emplace_hint(response.translations.end(), unit.id, cached->second);
            ++diag.memory_cache_hits;
        } else if (const auto seen = entryOfKey.find(key); seen != entryOfKey.end()) {
            entries[seen->second].ids.push_back(unit.id);
            ++diag.duplicate_units;
        } else {
            // The index is taken before the push, when the size is still the place of the new
            // entry.
            entryOfKey.emplace(key, entries.size());
            entries.push_back(UniqueEntry{unit, key, {unit.id}});
        }
    }
    diag.unique_units = entries.size();

    const std::size_t maxUnits = std::max<std::size_t>(o.maxUnitsPerBatch, 1);
    // Counted in bytes of the stored strings, not in characters.
    const std::size_t maxBytes = std::max<std::size_t>(o.maxCharactersPerBatch, 1);
    std::vector<Batch> batches;
    for (std::size_t i = 0; i < entries.size();) {
        Batch batch;
        batch.begin = i;
        batch.request = emptyLike(request);
        std::size_t bytes = 0;
        // The first unit is taken unconditionally, so the loop always advances and an oversized
        // unit gets a batch of its own. With a limit of 100, sizes 60, 30, 20 and 150 make the
        // batches 60+30, 20 and 150.
        do {
            bytes += entries[i].unit.text.size();
            batch.request.units.push_back(entries[i].unit);
            ++i;
        } while (i < entries.size() && batch.request.units.size() < maxUnits
                 && bytes + entries[i].unit.text.size() <= maxBytes);
        batch.end = i;
        batches.push_back(std::move(batch));
    }
    const std::size_t concurrency = std::size_t(o.concurrency);
    diag.base_batches = batches.size();
    // Seven batches on four threads count as four sessions and three reuses.
    diag.network_sessions = std::min(concurrency, batches.size());
    diag.session_reuse_batches = batches.size() > concurrency ? batches.size() - concurrency : 0;

    const int firstIndex = request.units.front().index;
    // Called from the calling thread alone, so the callback needs no lock of its own against the
    // workers.
    const auto progress = [&](std::size_t done, std::size_t entriesDone) {
        if (o.progress)
            o.progress(firstIndex, done, batches.size(), entriesDone, entries.size(), request.units.size(),
                       std::size_t(diag.memory_cache_hits));
    };
    progress(0, 0);
    log("INFO", QStringLiteral("PDF DeepSeek source-compatible batches: %1 unique units in %2 batch(es).")
                    .arg(entries.size())
                    .arg(batches.size()));

    // Completed batches and entries, counted by the jobs under this call's lock.
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    std::size_t batchesDone = 0;
    std::size_t entriesDone = 0;
    // Sized in advance: each job writes its own slot, so the slots need no lock and none is moved
    // while jobs run.
    std::vector<TranslationResponse> answers(batches.size());
    std::vector<std::future<void>> futures;
    futures.reserve(batches.size());
    for (std::size_t b = 0; b < batches.size(); ++b) {
        futures.push_back(m_impl->submit([&, b](QNetworkAccessManager &manager) {
            const Batch &batch = batches[b];
            TranslationResponse answer;
            try {
                // Used for the first request and for the retry, both on this worker's thread with
                // its own manager. executeRequest, when set, takes the place of the network and
                // may be called from several threads.
                const SendRequest send = [&o, &manager](const TranslationRequest &r) {
                    return o.executeRequest ? o.executeRequest(r) : exchangeChatCompletions(o, r, manager);
                };
                answer = send(batch.request);
                if (answer.ok)
                    runTargetedRetry(batch.request, answer, send, o.log);
            } catch (...) {
                // The exception must not leave the job: the counting below has to happen, or the
                // calling thread would wait for ever.
                answer = TranslationResponse();
                answer.error = exceptionText("DeepSeek batch worker failed", std::current_exception());
            }
            // Stored before the batch is counted as done.
            answers[b] = std::move(answer);
            {
                std::lock_guard lock(doneMutex);
                ++batchesDone;
                entriesDone += batch.end - batch.begin;
            }
            doneChanged.notify_all();
        }));
    }
    // Several batches may finish between two wake-ups, so the count can jump, say from 1 to 3. The
    // last report has all batches done; without batches the loop does not run.
    for (std::size_t reported = 0; reported < batches.size();) {
        std::size_t done = 0;
        std::size_t doneEntries = 0;
        {
            std::unique_lock lock(doneMutex);
            // The comparison also covers spurious wake-ups and batches that finished before the
            // wait began.
            doneChanged.wait(lock, [&] { return batchesDone > reported; });
            done = batchesDone;
            doneEntries = entriesDone;
        }
        progress(done, doneEntries);
        reported = done;
    }
    // Counting as done is not the end of a job: it still touches doneChanged afterwards. These
    // waits keep the locals alive until the last job has returned.
    for (std::future<void> &future : futures)
        future.wait();

    std::string mergeError;
    // The first message is kept; later batches are still merged, and their messages are dropped.
    const auto mergeFailed = [&mergeError](const std::string &message) {
        if (mergeError.empty())
            mergeError = message;
    };
    // Goes by batch order and not by completion order, so thread timing does not decide which
    // error comes first.
    for (std::size_t b = 0; b < batches.size(); ++b) {
        const Batch &batch = batches[b];
        const TranslationResponse &answer = answers[b];
        // Ahead of validation, so batches that fail are accounted for too.
        merge_token_usage(response.usage, answer.usage);
        merge_token_usage(response.retry_usage, answer.retry_usage);
        merge_translation_diagnostics(diag, answer.diagnostics);
        std::string error;
        if (!validate_translation_outcome(batch.request, answer, error)) {
            mergeFailed(error);
            acceptPartials(batch.request, entries, batch.begin, batch.end, answer, response, m_cache);
            continue;
        }
        for (std::size_t e = batch.begin; e < batch.end; ++e) {
            const UniqueEntry &entry = entries[e];
            const std::string &first = entry.ids.front();
            if (const auto t = answer.translations.find(first); t != answer.translations.end()) {
                // Cached at once, even if the call as a whole fails later. Failures are not
                // cached, so a later call asks for those units again.
                m_cache[entry.key] = t->second;
                for (const std::string &id : entry.ids)
                    if (!response.translations.emplace(id, t->second).second)
                        mergeFailed("duplicate translation id across batches: " + id);
            } else if (const auto f = answer.failures.find(first); f != answer.failures.end()) {
                for (const std::string &id : entry.ids)
                    if (!response.failures.emplace(id, f->second).second)
                        mergeFailed("duplicate terminal failure id across batches: " + id);
            } else {
                mergeFailed("validated batch lost translation outcome id: " + first);
                break;
            }
        }
    }

    // Skipped after a merge error, as that fails the call anyway.
    if (mergeError.empty() && !response.failures.empty())
        finalRescue(o, *m_impl, request, entries, response, m_cache);

    // Taken after the rescue, so its tokens are included.
    response.fallback_prompt_tokens = response.usage.prompt_tokens;
    response.fallback_completion_tokens = response.usage.completion_tokens;
    if (mergeError.empty()) {
        response.ok = true;
        std::string error;
        // The merged response is checked once more against the full request. Failed units alone
        // need not clear `ok`, which is why preflight looks at the failures itself.
        if (!validate_translation_outcome(request, response, error)) {
            response.ok = false;
            response.error = error;
            response.translations.clear();
            response.failures.clear();
        }
    } else {
        // `ok` stays unset, but the finished translations are offered as partials. Those already
        // entered by acceptPartials are kept.
        for (const auto &[id, text] : response.translations)
            response.validated_partials.emplace(id, text);
        response.error = mergeError;
    }
    return response;
}

TranslationResponse TelvoPdfDeepSeekLeaseClient::preflight()
{
    // A lease with 60 seconds or less to run counts as expired: at 12:00:00 one ending at 12:01:00
    // is refused, one ending at 12:01:01 passes. Without a valid expiry time the test is skipped.
    if (m_options.leaseExpiresAt.isValid()
        && !(QDateTime::currentDateTimeUtc().addSecs(60) < m_options.leaseExpiresAt)) {
        TranslationResponse expired;
        expired.error = "DeepSeek credential lease is expired";
        return expired;
    }
    TranslationRequest probe;
    probe.source_language = m_options.sourceLanguage.toStdString();
    probe.target_language = m_options.targetLanguage.toStdString();
    TranslationUnit unit;
    unit.id = "provider-preflight";
    // translate hands this on to the progress callback as the first index.
    unit.index = -1;
    unit.type = "text_run";
    // The probe is written in Chinese for a Western target and in English otherwise, so that its
    // text suits the direction being tested.
    unit.text = quality::language_is_chinese(probe.source_language)
            && quality::language_uses_western_script(probe.target_language)
        ? "设备名称"
        : "PDF translation service check";
    probe.units.push_back(unit);
    TranslationResponse response = translate(probe);
    // translate can succeed while its units have failed. For a probe of one unit that is a
    // failure, and its reason becomes the error.
    if (response.ok && !response.failures.empty()) {
        response.ok = false;
        response.error = response.failures.begin()->second;
    }
    if (!response.ok && !response.error.empty())
        response.error = "DeepSeek preflight failed before OCR: " + response.error;
    return response;
}

} // namespace TelvoPdf
