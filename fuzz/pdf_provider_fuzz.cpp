// libFuzzer target for the PDF provider contract: protected tokens, the
// expected-preservation classification and the validation of a response
// against its request, on texts of raw bytes (invalid UTF-8, bytes above 0x7F,
// NUL). Checks that tokens are distinct, sorted substrings of their text, that
// a verdict agrees with the maps it judged, and that the merges saturate.
#include "pdf/translation/ExpectedPreservation.h"
#include "pdf/translation/TranslationProvider.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

using namespace plexa::translation;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string pick(FuzzedDataProvider &in, const std::vector<std::string> &from)
{
    return from[in.ConsumeIntegralInRange<std::size_t>(0, from.size() - 1)];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);

    const std::string text = in.ConsumeRandomLengthString(256);
    const std::vector<std::string> tokens = protected_translation_tokens(text);
    check(std::is_sorted(tokens.begin(), tokens.end()));
    check(std::adjacent_find(tokens.begin(), tokens.end()) == tokens.end());
    for (const std::string &token : tokens)
        check(!token.empty() && text.find(token) != std::string::npos);
    const auto kind = reporting::classify_expected_preservation(text);
    check(reporting::expected_preservation_label(kind).empty() == (kind == reporting::ExpectedPreservationKind::None));

    // A request of a few units whose ids come from a small pool, so that
    // duplicates, unknown ids and overlaps between the maps all occur.
    const std::vector<std::string> ids{"", "a", "b", "c", "p0001-r0001"};
    TranslationRequest request;
    const int units = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < units; ++i) {
        TranslationUnit unit;
        unit.id = pick(in, ids);
        unit.text = in.ConsumeRandomLengthString(64);
        unit.protected_tokens = protected_translation_tokens(unit.text);
        request.units.push_back(std::move(unit));
    }
    TranslationResponse response;
    response.ok = in.ConsumeBool();
    const int answers = in.ConsumeIntegralInRange<int>(0, 5);
    for (int i = 0; i < answers; ++i) {
        const std::string id = pick(in, ids);
        std::string value = in.ConsumeRandomLengthString(64);
        if (in.ConsumeBool() && !request.units.empty()) // echo a source: its tokens are all kept
            value = request.units[in.ConsumeIntegralInRange<std::size_t>(0, request.units.size() - 1)].text;
        (in.ConsumeBool() ? response.translations : response.failures)[id] = value;
    }

    std::string error = "untouched";
    const bool outcome = validate_translation_outcome(request, response, error);
    check(outcome == (error == "untouched"));
    if (outcome) {
        check(response.ok);
        std::set<std::string> requested;
        for (const TranslationUnit &unit : request.units)
            requested.insert(unit.id);
        check(requested.size() == request.units.size());
        for (const std::string &id : requested)
            check(response.translations.count(id) + response.failures.count(id) == 1);
        check(response.translations.size() + response.failures.size() == requested.size());
    } else {
        check(!error.empty());
    }
    std::string strictError;
    const bool strict = validate_translation_response(request, response, strictError);
    check(strict == (outcome && response.failures.empty()));

    TranslationTokenUsage a;
    TranslationTokenUsage b;
    a.total_tokens = in.ConsumeIntegral<std::uint64_t>();
    b.total_tokens = in.ConsumeIntegral<std::uint64_t>();
    const std::uint64_t before = a.total_tokens;
    merge_token_usage(a, b);
    check(a.total_tokens >= before && a.total_tokens >= b.total_tokens);
    TranslationDiagnostics d;
    TranslationDiagnostics e;
    d.attempts = in.ConsumeIntegral<std::uint64_t>();
    e.attempts = in.ConsumeIntegral<std::uint64_t>();
    const std::uint64_t attempts = d.attempts;
    merge_translation_diagnostics(d, e);
    check(d.attempts >= attempts && d.attempts >= e.attempts);
    return 0;
}
