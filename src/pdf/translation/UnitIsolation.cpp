/*
 * Sends a translation request through the client and, when the answer as a whole fails validation,
 * salvages it unit by unit. run() starts submit(), which keeps a valid answer, or lets
 * resolveAdvertised() accept single partials and failures and sends the remaining units once more.
 * The calls all write into one m_result, where an id ends in either translations or failures and
 * the first entry stands. Resubmission goes one level deep, so a request costs at most three
 * client calls: the original and two halves.
 */
#include "pdf/translation/UnitIsolation.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

namespace plexa::translation {

namespace {

// One object serves one run: the result is moved out at the end and m_calls is not reset. Client
// and request are held by reference and must outlive it.
class Isolation
{
public:
    Isolation(ITranslationClient &client, const TranslationRequest &request, bool allowed)
        : m_client(client), m_request(request), m_allowed(allowed)
    {
    }

    IsolatedTranslation run()
    {
        // False marks the original submission, the only one whose leftover units may be sent
        // again.
        submit(m_request.units, false);
        return std::move(m_result);
    }

private:
    TranslationRequest requestOf(std::vector<TranslationUnit> units) const
    {
        // Languages and glossary are copied from the original, so a smaller request is translated
        // under the same terms.
        TranslationRequest request;
        request.source_language = m_request.source_language;
        request.target_language = m_request.target_language;
        request.glossary = m_request.glossary;
        request.units = std::move(units);
        return request;
    }

    // Null means the id was not part of this submission. A non-null pointer aims into `units` and
    // holds only while that vector is unchanged.
    static const TranslationUnit *unitWithId(const std::vector<TranslationUnit> &units, const std::string &id)
    {
        const auto found = std::find_if(units.begin(), units.end(), [&id](const TranslationUnit &u) { return u.id == id; });
        return found == units.end() ? nullptr : &*found;
    }

    void fail(const std::vector<TranslationUnit> &units, const std::string &reason)
    {
        // A unit that already has a translation is skipped, and emplace keeps an earlier reason,
        // so settled units are not overwritten.
        for (const TranslationUnit &unit : units) {
            if (!m_result.translations.count(unit.id))
                m_result.failures.emplace(unit.id, reason);
        }
    }

    void submit(const std::vector<TranslationUnit> &units, bool resubmission)
    {
        if (units.empty())
            return;
        const TranslationRequest request = requestOf(units);
        const TranslationResponse response = m_client.translate(request);
        // Diagnostics and usage are merged before validation, so a refused answer is still
        // accounted for.
        merge_translation_diagnostics(m_result.diagnostics, response.diagnostics);
        const TranslationTokenUsage usage = effective_token_usage(request, response);
        merge_token_usage(m_result.usage, usage);
        // For the first call, only what the client itself reports as retries is retry usage; from
        // the second call on, the whole call is.
        if (++m_calls == 1) {
            merge_token_usage(m_result.retry_usage, response.retry_usage);
        } else {
            merge_token_usage(m_result.retry_usage, usage);
            m_result.diagnostics.isolation_calls = saturating_add(m_result.diagnostics.isolation_calls, 1);
            m_result.diagnostics.isolation_resubmitted_units =
                saturating_add(m_result.diagnostics.isolation_resubmitted_units, units.size());
        }

        std::string error;
        if (validate_translation_outcome(request, response, error)) {
            for (const auto &[id, text] : response.translations)
                if (!m_result.failures.count(id))
                    m_result.translations.emplace(id, text);
            for (const auto &[id, reason] : response.failures)
                if (!m_result.translations.count(id))
                    m_result.failures.emplace(id, reason);
            return;
        }

        std::set<std::string> resolved;
        // May replace `error` with a more specific reason, which then becomes the failure text of
        // the units left over.
        if (!response.validated_partials.empty() || !response.failures.empty())
            resolveAdvertised(units, response, error, resolved);

        // Keeps the original order. With 5 units and 2 resolved, the pruned count grows by 2 and 3
        // units remain.
        std::vector<TranslationUnit> remaining;
        for (const TranslationUnit &unit : units)
            if (!resolved.count(unit.id))
                remaining.push_back(unit);
        m_result.diagnostics.isolation_pruned_units =
            saturating_add(m_result.diagnostics.isolation_pruned_units, units.size() - remaining.size());
        if (remaining.empty())
            return;
        // Units accepted above stay accepted here; just the rest fail.
        if (resubmission || !m_allowed) {
            fail(remaining, error);
        } else if (!resolved.empty()) {
            // Some units were settled, so this request is already smaller than the refused one and
            // goes out whole.
            submit(remaining, true);
        } else if (remaining.size() == 1) {
            // A lone unit with nothing resolved would go out as the same request again.
            fail(remaining, error);
        } else {
            m_result.diagnostics.isolation_splits = saturating_add(m_result.diagnostics.isolation_splits, 1);
            // At least two units are left here, so both halves are non-empty.
            const std::size_t k = splitPoint(remaining);
            submit({remaining.begin(), remaining.begin() + std::ptrdiff_t(k)}, true);
            submit({remaining.begin() + std::ptrdiff_t(k), remaining.end()}, true);
        }
    }

    // Accepts the partials and failures the response vouches for, each
    // checked alone; `error` becomes the reason of the first that is refused.
    void resolveAdvertised(const std::vector<TranslationUnit> &units, const TranslationResponse &response,
                           std::string &error, std::set<std::string> &resolved)
    {
        // Ids are checked before anything is stored: one unknown or contradictory id discards the
        // whole advertisement, and the lookups below can be dereferenced.
        for (const auto &[id, text] : response.validated_partials) {
            if (!unitWithId(units, id)) {
                error = "provider advertised unknown validated partial id: " + id;
                return;
            }
        }
        for (const auto &[id, reason] : response.failures) {
            if (!unitWithId(units, id)) {
                error = "provider advertised unknown terminal failure id: " + id;
                return;
            }
            if (response.validated_partials.count(id)) {
                error = "provider advertised both a validated partial and terminal failure for id: " + id;
                return;
            }
        }
        // A separate pass from the storing loop, so one invalid partial keeps the others out too.
        for (const auto &[id, text] : response.validated_partials) {
            TranslationResponse alone;
            alone.ok = true;
            alone.translations.emplace(id, text);
            std::string message;
            if (!validate_translation_response(requestOf({*unitWithId(units, id)}), alone, message)) {
                error = "provider advertised invalid validated partial id: " + id + ": " + message;
                return;
            }
        }
        for (const auto &[id, text] : response.validated_partials) {
            if (!m_result.failures.count(id))
                m_result.translations.emplace(id, text);
            resolved.insert(id);
        }
        // Unlike the partials, failures are checked and stored one at a time: a refused one stops
        // the loop but leaves the partials and earlier failures resolved.
        for (const auto &[id, reason] : response.failures) {
            TranslationResponse alone;
            alone.ok = true;
            alone.failures.emplace(id, reason);
            std::string message;
            if (!validate_translation_outcome(requestOf({*unitWithId(units, id)}), alone, message)) {
                error = "provider advertised invalid terminal failure id: " + id + ": " + message;
                return;
            }
            if (!m_result.translations.count(id))
                m_result.failures.emplace(id, reason);
            resolved.insert(id);
        }
    }

    // The k in [1, n-1] whose first k units weigh closest to half the total,
    // the smallest on a tie; a unit weighs its text bytes, at least 1.
    static std::size_t splitPoint(const std::vector<TranslationUnit> &units)
    {
        std::uint64_t total = 0;
        for (const TranslationUnit &unit : units)
            total += std::max<std::uint64_t>(unit.text.size(), 1);
        std::uint64_t prefix = 0;
        std::size_t best = 1;
        std::uint64_t bestGap = UINT64_MAX;
        // Text sizes 10, 30 and 20 total 60: k=1 gives a gap of |20 - 60| = 40, k=2 gives |80 -
        // 60| = 20, so the split falls after the second unit.
        for (std::size_t k = 1; k < units.size(); ++k) {
            prefix += std::max<std::uint64_t>(units[k - 1].text.size(), 1);
            // Doubling the prefix avoids halving an odd total, and the comparison below keeps the
            // unsigned subtraction from wrapping.
            const std::uint64_t twice = 2 * prefix;
            const std::uint64_t gap = twice > total ? twice - total : total - twice;
            if (gap < bestGap) {
                bestGap = gap;
                best = k;
            }
        }
        return best;
    }

    ITranslationClient &m_client;
    const TranslationRequest &m_request;
    const bool m_allowed;
    int m_calls = 0;
    IsolatedTranslation m_result;
};

} // namespace

// With isolation_allowed false there is one client call; its acceptable partials are still kept,
// and the remaining units fail.
IsolatedTranslation translate_with_isolation(ITranslationClient &client, const TranslationRequest &request,
                                             bool isolation_allowed)
{
    return Isolation(client, request, isolation_allowed).run();
}

} // namespace plexa::translation
