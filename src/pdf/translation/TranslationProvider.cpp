/*
 * Adds up token usage and performance counters without wrapping, picks out the parts of a source
 * text that a translation must keep, and checks a provider's answer against its request. The check
 * runs in stages: ids, unknown or blank entries, missing answers, then protected tokens, and the
 * later stages rely on the earlier ones having passed. It reads the tokens from the request's
 * units and does not extract them itself. The only state kept between calls is one constant table
 * of counters, which drives the merging of diagnostics.
 */
#include "pdf/translation/TranslationProvider.h"

#include "pdf/reader/LayoutGeometry_p.h"

#include <algorithm>
#include <limits>

namespace plexa::translation {

namespace {

using layout::detail::is_digit;
using layout::detail::is_letter;
using layout::detail::is_lower;
using layout::detail::is_white;

// True for an empty string too, since all_of holds over an empty range; the outcome check thus
// rejects empty and white-only texts alike.
bool is_blank_text(const std::string &text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return is_white(static_cast<unsigned char>(c)); });
}

// Multi-byte UTF-8 stays inside a token; ASCII takes letters, digits and the
// marks of codes, quantities, dates, addresses and URLs.
bool is_token_byte(unsigned char b)
{
    // A space, comma or bracket ends a token, so "DN50, PN16" gives two tokens.
    if (b >= 0x80 || is_letter(b) || is_digit(b))
        return true;
    switch (b) {
    case '+': case '%': case '@': case ':': case '-': case '_': case '.': case '/':
        return true;
    default:
        return false;
    }
}

// Decides what of one token is protected: the whole token, only its digit runs, or nothing. The
// views added point into the caller's text, which must outlive `kept`.
void keep_token(std::string_view token, std::vector<std::string_view> &kept)
{
    bool at = false;
    bool digit = false;
    bool lower = false;
    for (const char c : token) {
        const auto b = static_cast<unsigned char>(c);
        at = at || b == '@';
        digit = digit || is_digit(b);
        lower = lower || is_lower(b);
    }
    const bool url = token.substr(0, 4) == "http" || token.substr(0, 4) == "HTTP";
    // Digits without lower-case letters mark a code or a date: "DN50" and "2024-05-01" stay whole.
    // An '@' or an http prefix keeps the token whatever else it holds.
    if (at || url || (digit && !lower)) {
        kept.push_back(token);
        return;
    }
    // A plain word has nothing to protect and stays free to be translated.
    if (!digit)
        return;
    // Digits mixed with lower-case letters: only the numbers must survive, so a unit or word
    // beside them may change. "10mm" keeps "10"; "v1.25" keeps "1" and "25", because the dot ends
    // a run.
    for (std::size_t i = 0; i < token.size();) {
        if (!is_digit(static_cast<unsigned char>(token[i]))) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < token.size() && is_digit(static_cast<unsigned char>(token[end])))
            ++end;
        kept.push_back(token.substr(i, end - i));
        i = end;
    }
}

} // namespace

// The table is built on the first call and lives until the program ends, so the reference may be
// held. A new counter needs an entry here and a larger array size, or merging ignores it. Too many
// entries fail to compile, but too few leave null member pointers that the merge would
// dereference.
const std::array<DiagnosticsCounter, 31> &translation_diagnostics_counters()
{
    using D = TranslationDiagnostics;
    static const std::array<DiagnosticsCounter, 31> counters{{
        {"client_calls", &D::client_calls},
        {"submitted_units", &D::submitted_units},
        {"unique_units", &D::unique_units},
        {"memory_cache_hits", &D::memory_cache_hits},
        {"duplicate_units", &D::duplicate_units},
        {"base_batches", &D::base_batches},
        {"accepted_partial_units", &D::accepted_partial_units},
        {"network_sessions", &D::network_sessions},
        {"session_reuse_batches", &D::session_reuse_batches},
        {"attempts", &D::attempts},
        {"transport_retries", &D::transport_retries},
        {"compatibility_fallbacks", &D::compatibility_fallbacks},
        {"repair_requests", &D::repair_requests},
        {"repair_units", &D::repair_units},
        {"repair_missing", &D::repair_missing},
        {"repair_blank", &D::repair_blank},
        {"repair_incomplete", &D::repair_incomplete},
        {"terminal_partial_units", &D::terminal_partial_units},
        {"terminal_failure_units", &D::terminal_failure_units},
        {"final_rescue_requests", &D::final_rescue_requests},
        {"final_rescue_units", &D::final_rescue_units},
        {"final_rescue_success_units", &D::final_rescue_success_units},
        {"final_rescue_mixed", &D::final_rescue_mixed},
        {"final_rescue_rejected_unchanged", &D::final_rescue_rejected_unchanged},
        {"final_rescue_rejected_no_target", &D::final_rescue_rejected_no_target},
        {"final_rescue_rejected_change", &D::final_rescue_rejected_change},
        {"final_rescue_skipped_entity", &D::final_rescue_skipped_entity},
        {"isolation_calls", &D::isolation_calls},
        {"isolation_splits", &D::isolation_splits},
        {"isolation_resubmitted_units", &D::isolation_resubmitted_units},
        {"isolation_pruned_units", &D::isolation_pruned_units},
    }};
    return counters;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    // The subtraction cannot wrap, whereas testing a + b afterwards would be too late. With a two
    // below the maximum, room is 2: b = 2 still adds exactly, b = 3 gives the maximum.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - a;
    return b > room ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

TranslationTokenUsage &merge_token_usage(TranslationTokenUsage &target, const TranslationTokenUsage &source)
{
    // A counter added to TranslationTokenUsage must be listed here as well, or the source's share
    // is lost in the merge.
    for (auto field : {&TranslationTokenUsage::total_tokens, &TranslationTokenUsage::prompt_tokens,
                       &TranslationTokenUsage::completion_tokens, &TranslationTokenUsage::prompt_cache_hit_tokens,
                       &TranslationTokenUsage::prompt_cache_miss_tokens, &TranslationTokenUsage::requests,
                       &TranslationTokenUsage::units})
        target.*field = saturating_add(target.*field, source.*field);
    target.reported = target.reported || source.reported;
    target.cache_consistent = target.cache_consistent || source.cache_consistent;
    target.incomplete = target.incomplete || source.incomplete;
    return target;
}

TranslationDiagnostics &merge_translation_diagnostics(TranslationDiagnostics &target,
                                                      const TranslationDiagnostics &source)
{
    for (const DiagnosticsCounter &counter : translation_diagnostics_counters())
        target.*counter.field = saturating_add(target.*counter.field, source.*counter.field);
    // A double cannot be reached through the table's pointers to 64-bit integers, so it is added
    // by hand.
    target.attempt_seconds += source.attempt_seconds;
    return target;
}

bool validate_translation_outcome(const TranslationRequest &request, const TranslationResponse &response,
                                  std::string &error)
{
    // A failed response is judged by its error alone; its maps are not looked at. The default text
    // ensures the caller gets a message.
    if (!response.ok) {
        error = response.error.empty() ? std::string("translation provider failed") : response.error;
        return false;
    }
    // The request's ids in byte order: the maps are walked beside them.
    std::vector<std::string_view> ids;
    // The views borrow the unit ids, so the request must stay unchanged during the check.
    ids.reserve(request.units.size());
    for (const TranslationUnit &unit : request.units)
        ids.push_back(unit.id);
    if (!std::is_sorted(ids.begin(), ids.end())) // page order usually is id order
        std::sort(ids.begin(), ids.end());
    // Sorting puts an empty id first and equal ids side by side, so the front and the neighbours
    // are all that need testing. The walks below need ids to be distinct.
    if ((!ids.empty() && ids.front().empty()) || std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
        error = "request contains an empty or duplicate translation id";
        return false;
    }
    // Both the ids and each map ascend: one pass beside the ids answers
    // whether a key was requested.
    const auto walker = [&ids] {
        // Each walker has its own cursor, so a fresh one is needed per map: the cursor only moves
        // forward and could not go back to the first ids.
        return [&ids, at = ids.begin()](const std::string &id) mutable {
            if (at != ids.end() && *at == id) { // the usual case: every id answered
                ++at;
                return true;
            }
            // Skips ids this map does not answer. With ids a, b, c and keys a, c, the cursor
            // stands on b when c is asked for, and the search moves it to c.
            at = std::lower_bound(at, ids.end(), std::string_view(id));
            return at != ids.end() && *at++ == id;
        };
    };
    auto requested = walker();
    for (const auto &[id, text] : response.translations) {
        if (!requested(id)) {
            error = "provider returned unknown translation id: " + id;
            return false;
        }
        if (is_blank_text(text)) {
            error = "provider returned empty translation for id: " + id;
            return false;
        }
    }
    auto failedRequested = walker();
    for (const auto &[id, reason] : response.failures) {
        if (!failedRequested(id)) {
            error = "provider returned unknown terminal failure id: " + id;
            return false;
        }
        if (response.translations.count(id)) {
            error = "provider returned both translation and failure for id: " + id;
            return false;
        }
        if (is_blank_text(reason)) {
            error = "provider returned empty terminal failure for id: " + id;
            return false;
        }
    }
    // Every map key is a requested id and none is in both, so each id is
    // answered exactly when the two maps together are as many as the ids;
    // otherwise the smallest unanswered id is found by walking beside them.
    if (response.translations.size() + response.failures.size() != ids.size()) {
        // For ids a, b, c with a translated and c failed, the counts are 2 and 3; the walk passes
        // a, then names b because both maps stand elsewhere.
        auto translated = response.translations.begin();
        auto failed = response.failures.begin();
        for (const std::string_view id : ids) {
            if (translated != response.translations.end() && translated->first == id) {
                ++translated;
            } else if (failed != response.failures.end() && failed->first == id) {
                ++failed;
            } else {
                error = "provider omitted translation outcome id: " + std::string(id);
                return false;
            }
        }
    }
    // Units mostly come in id order, so the next entry is usually the one.
    auto next = response.translations.begin();
    for (const TranslationUnit &unit : request.units) {
        if (unit.protected_tokens.empty())
            continue;
        const auto found = next != response.translations.end() && next->first == unit.id
            ? next
            : response.translations.find(unit.id);
        // Every id has an answer by now, so a unit without a translation is a terminal failure and
        // has no text to hold tokens.
        if (found == response.translations.end())
            continue;
        next = std::next(found);
        for (const std::string &token : unit.protected_tokens) {
            // A plain substring search: the token must appear byte for byte, but its position and
            // number of occurrences are not compared.
            if (!token.empty() && found->second.find(token) == std::string::npos) {
                error = "provider changed or omitted protected token '" + token + "' for id: " + unit.id;
                return false;
            }
        }
    }
    return true;
}

bool validate_translation_response(const TranslationRequest &request, const TranslationResponse &response,
                                   std::string &error)
{
    // Runs first so that its more specific message wins, and so that the failures tested next are
    // known to belong to requested ids.
    if (!validate_translation_outcome(request, response, error))
        return false;
    if (!response.failures.empty()) {
        error = "translation response contains terminal unit failures";
        return false;
    }
    return true;
}

// Cuts the text into maximal runs of token bytes and lets keep_token choose from each. "Valve
// DN50, 10mm, DN50" yields "10" and "DN50": the word is dropped and the repeat removed.
std::vector<std::string> protected_translation_tokens(const std::string &text)
{
    std::vector<std::string_view> kept;
    const std::string_view view(text);
    for (std::size_t i = 0; i < view.size();) {
        if (!is_token_byte(static_cast<unsigned char>(view[i]))) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < view.size() && is_token_byte(static_cast<unsigned char>(view[end])))
            ++end;
        keep_token(view.substr(i, end - i), kept);
        i = end;
    }
    // unique drops only neighbouring equals, so the sort must come first. Working on views means
    // only the distinct tokens are copied into strings, on return.
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    return {kept.begin(), kept.end()};
}

TranslationTokenUsage effective_token_usage(const TranslationRequest &request, const TranslationResponse &response)
{
    // A non-zero request count is enough, even if no usage was reported; the fallback counts are
    // then ignored rather than added on top.
    if (response.usage.reported || response.usage.requests != 0)
        return response.usage;
    TranslationTokenUsage usage;
    if (response.fallback_prompt_tokens == 0 && response.fallback_completion_tokens == 0)
        return usage;
    usage.prompt_tokens = response.fallback_prompt_tokens;
    usage.completion_tokens = response.fallback_completion_tokens;
    usage.total_tokens = saturating_add(usage.prompt_tokens, usage.completion_tokens);
    // The fallback counts stand for one request covering all units. Counts of 120 and 30 give a
    // total of 150, with the cache counters left at zero and the result marked incomplete.
    usage.requests = 1;
    usage.units = request.units.size();
    usage.reported = true;
    usage.incomplete = true;
    return usage;
}

} // namespace plexa::translation
