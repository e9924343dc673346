#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// What the PDF pipeline hands a translation provider and gets back, the rules
// for adding up its counters, and the checks of an answer against its request.
// Standard library only: strings are UTF-8, maps are ordered by key. Every
// function here is pure and re-entrant.
namespace plexa::translation {

struct TranslationUnit
{
    std::string id;
    std::int32_t index = 0; // page from 0; -1 for no page
    std::string type;       // "text_line", "text_run", ...
    std::string text;
    double x0 = 0;
    double y0 = 0;
    double x1 = 0;
    double y1 = 0;
    double angle = 0;
    std::vector<std::string> protected_tokens;
};

struct TranslationRequest
{
    std::string source_language;
    std::string target_language;
    std::map<std::string, std::string> glossary;
    std::vector<TranslationUnit> units;
};

struct TranslationTokenUsage
{
    std::uint64_t total_tokens = 0;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t prompt_cache_hit_tokens = 0;
    std::uint64_t prompt_cache_miss_tokens = 0;
    std::uint64_t requests = 0;
    std::uint64_t units = 0;
    bool reported = false;
    bool cache_consistent = false;
    bool incomplete = false;
};

struct TranslationDiagnostics
{
    std::uint64_t client_calls = 0;
    std::uint64_t submitted_units = 0;
    std::uint64_t unique_units = 0;
    std::uint64_t memory_cache_hits = 0;
    std::uint64_t duplicate_units = 0;
    std::uint64_t base_batches = 0;
    std::uint64_t accepted_partial_units = 0;
    std::uint64_t network_sessions = 0;
    std::uint64_t session_reuse_batches = 0;
    std::uint64_t attempts = 0;
    std::uint64_t transport_retries = 0;
    std::uint64_t compatibility_fallbacks = 0;
    std::uint64_t repair_requests = 0;
    std::uint64_t repair_units = 0;
    std::uint64_t repair_missing = 0;
    std::uint64_t repair_blank = 0;
    std::uint64_t repair_incomplete = 0;
    std::uint64_t terminal_partial_units = 0;
    std::uint64_t terminal_failure_units = 0;
    std::uint64_t final_rescue_requests = 0;
    std::uint64_t final_rescue_units = 0;
    std::uint64_t final_rescue_success_units = 0;
    std::uint64_t final_rescue_mixed = 0;
    std::uint64_t final_rescue_rejected_unchanged = 0;
    std::uint64_t final_rescue_rejected_no_target = 0;
    std::uint64_t final_rescue_rejected_change = 0;
    std::uint64_t final_rescue_skipped_entity = 0;
    std::uint64_t isolation_calls = 0;
    std::uint64_t isolation_splits = 0;
    std::uint64_t isolation_resubmitted_units = 0;
    std::uint64_t isolation_pruned_units = 0;
    double attempt_seconds = 0;
};

struct TranslationResponse
{
    bool ok = false;
    std::map<std::string, std::string> translations;
    std::map<std::string, std::string> failures;           // terminal, each with a reason
    std::map<std::string, std::string> validated_partials; // only when !ok
    std::string error;
    std::uint64_t fallback_prompt_tokens = 0;
    std::uint64_t fallback_completion_tokens = 0;
    TranslationTokenUsage usage;
    TranslationTokenUsage retry_usage; // the part of usage beyond first attempts
    TranslationDiagnostics diagnostics;
};

// A translation provider. Both calls block for the length of the network work
// and report every failure in the response, never as an exception. Callers
// use one provider from one thread at a time.
class ITranslationClient
{
public:
    virtual ~ITranslationClient() = default;
    virtual TranslationResponse preflight() = 0;
    virtual TranslationResponse translate(const TranslationRequest &request) = 0;
};

// The counters of TranslationDiagnostics with the labels the provider's
// performance line prints them under, in field order; attempt_seconds is apart.
struct DiagnosticsCounter
{
    std::string_view label;
    std::uint64_t TranslationDiagnostics::*field;
};
const std::array<DiagnosticsCounter, 31> &translation_diagnostics_counters();

// a + b, held at 2^64 - 1.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// Counters add up saturating, flags OR; returns `target`.
TranslationTokenUsage &merge_token_usage(TranslationTokenUsage &target, const TranslationTokenUsage &source);
// Counters add up saturating, attempt_seconds plainly; returns `target`.
TranslationDiagnostics &merge_translation_diagnostics(TranslationDiagnostics &target,
                                                      const TranslationDiagnostics &source);

// Whether `response` answers every unit of `request` once, by translation or
// terminal failure, keeping each unit's protected tokens. On failure returns
// false and sets `error` to one message; on success leaves it untouched.
bool validate_translation_outcome(const TranslationRequest &request, const TranslationResponse &response,
                                  std::string &error);
// As above, and no terminal failure either.
bool validate_translation_response(const TranslationRequest &request, const TranslationResponse &response,
                                   std::string &error);

// The substrings of a unit text its translation must keep verbatim: distinct,
// ascending by bytes. Bytes of 0x80 and above belong to tokens but are never
// letters or digits, whatever the process locale says.
std::vector<std::string> protected_translation_tokens(const std::string &text);

// The usage a consumer takes from a response: `usage` when it was reported or
// counted, else one made of the fallback counts, else all zero.
TranslationTokenUsage effective_token_usage(const TranslationRequest &request, const TranslationResponse &response);

} // namespace plexa::translation
