/*
 * Turns several OCR readings of one text region into one decision: which text wins, whether it is
 * trusted and whether it is released. Readings come in through add_vote_reading, which maps a crop
 * to its region; each is normalised, merged into a candidate with an equal or near-equal key, and
 * adds its weighted confidence to that candidate's score. resolve_region_vote then ranks the
 * region's candidates, repairs the winner in place and tests vote counts, margin and confidence.
 * Primary readings must be added before independent retries, because a retry counts only where a
 * primary-backed candidate already agrees.
 */
#include "pdf/ocr/scan/OcrVoting.h"

#include "pdf/ocr/engines/DimensionText.h"
#include "pdf/ocr/engines/TesseractOcr.h"
#include "pdf/ocr/scan/AsciiBytes_p.h"
#include "pdf/ocr/scan/OcrEvidenceTests.h"
#include "pdf/ocr/scan/OcrText.h"

#include <algorithm>
#include <cmath>

namespace plexa::scan_pdf {

namespace {

using detail::is_digit;
using detail::is_letter;
using detail::is_space;

// How one source votes, as pointers to the VoteCandidate fields it updates, so that the code
// adding a vote needs no branch per source.
struct SourceRule
{
    double weight;
    std::int32_t VoteCandidate::*count;
    double VoteCandidate::*best; // null: no best confidence of its own
};

SourceRule source_rule(VoteSource source)
{
    switch (source) {
    case VoteSource::general:
        return {1.0, &VoteCandidate::general_votes, &VoteCandidate::best_general_confidence};
    case VoteSource::english:
        return {1.05, &VoteCandidate::english_votes, nullptr};
    // A retry shares weight, counter and best confidence with a first independent reading, so
    // later rules cannot tell the two apart.
    case VoteSource::independent:
    case VoteSource::independent_retry:
        return {1.2, &VoteCandidate::independent_votes, &VoteCandidate::best_independent_confidence};
    case VoteSource::advisor:
        return {1.1, &VoteCandidate::advisor_votes, &VoteCandidate::best_advisor_confidence};
    case VoteSource::contextual:
        // Leaves the switch for the return below it, which also gives the function a result for a
        // value outside the enumeration.
        break;
    }
    return {1.25, &VoteCandidate::contextual_votes, &VoteCandidate::best_contextual_confidence};
}

std::size_t count_spaces(std::string_view text)
{
    return std::size_t(std::count_if(text.begin(), text.end(), [](char c) { return is_space(c); }));
}

std::size_t count_letters(std::string_view text)
{
    return std::size_t(std::count_if(text.begin(), text.end(), [](char c) { return is_letter(c); }));
}

// Keeps the digits in their order, so comparing two results compares the numbers read, whatever
// stands between them.
std::string digits_of(std::string_view text)
{
    std::string digits;
    for (char c : text)
        if (is_digit(c))
            digits += c;
    return digits;
}

bool has_digit(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return is_digit(c); });
}

// At least 8 key bytes, not a compact code, at least 60% letters.
bool long_alphabetic(std::string_view text, std::string_view key)
{
    // The share is tested in whole numbers: a key of 8 bytes needs 5 letters, since 50 >= 48 holds
    // while 4 letters give only 40.
    return key.size() >= 8 && !plexa::ocr::is_compact_engineering_identifier(text)
           && count_letters(key) * 10 >= key.size() * 6;
}

// General and English votes together count as the primary engine; one vote of either is enough.
bool supported_by_primary(const VoteCandidate &c)
{
    return c.general_votes >= 1 || c.english_votes >= 1;
}

// The near-match or Russian agreement of a candidate (under `candidate_key`) with a reading.
bool agrees(const VoteCandidate &candidate, const std::string &candidate_key, const std::string &text,
            const std::string &key, bool russian_lane)
{
    // The near match compares keys, and candidate_key is the map key, which stays that of the
    // candidate's first reading. The Russian test compares the text currently displayed instead.
    return ocr_readings_near_match(candidate.display_text, candidate_key, text, key)
           || (russian_lane && plexa::ocr::russian_ocr_readings_agree(candidate.display_text, text));
}

int total_readings(const VoteCandidate &c)
{
    return c.general_votes + c.english_votes + c.independent_votes + c.advisor_votes + c.contextual_votes;
}

std::string upper(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return detail::to_upper(c); });
    return out;
}

// Half-open byte range [begin, end) into the text it was cut from; it is valid only while that
// text is unchanged.
struct Span
{
    std::size_t begin;
    std::size_t end;
};

// Maximal runs of ASCII letters and digits.
std::vector<Span> alnum_token_spans(std::string_view text)
{
    std::vector<Span> spans;
    for (std::size_t i = 0; i < text.size();) {
        if (!detail::is_alnum(text[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && detail::is_alnum(text[j]))
            ++j;
        spans.push_back({i, j});
        i = j;
    }
    return spans;
}

bool all_letters(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return is_letter(c); });
}

// Replaces the winner's text and its match key together, since the later length and letter tests
// read both. The key must be taken before the text is moved away. Votes, scores and the map key
// stay as they were.
void set_display(VoteCandidate &winner, std::string text)
{
    winner.match_key = ocr_match_key(text);
    winner.display_text = std::move(text);
}

// A near-date winner gives way to the best-supported valid date.
bool prefer_calendar_date(VoteCandidateMap &candidates, VoteRanking &ranking)
{
    // Needs a ranking that has a winner. The winner counts as a near-date with at least 6 digits
    // and 2 separators but no valid day: "2019-02-31" has 8 and 2 and is not in the calendar, so a
    // valid date is looked for.
    const std::string &text = ranking.winner->second.display_text;
    const auto digits = std::count_if(text.begin(), text.end(), [](char c) { return is_digit(c); });
    const auto separators = std::count_if(text.begin(), text.end(), [](char c) {
        return c == '.' || c == '-' || c == '/';
    });
    if (digits <= 5 || separators < 2 || is_valid_ocr_calendar_date(text))
        return false;
    auto best = candidates.end();
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
        const VoteCandidate &c = it->second;
        // A replacement needs two readings and a score of 2.0. Two independent readings at 0.84
        // just pass, with 2 * 0.84 * 1.2 = 2.016; two general ones at 0.9 give 1.8 and do not.
        if (total_readings(c) < 2 || c.vote_score < 2.0 || !is_valid_ocr_calendar_date(c.display_text))
            continue;
        if (best == candidates.end() || c.vote_score > best->second.vote_score)
            best = it;
    }
    if (best == candidates.end())
        return false;
    ranking.winner = best;
    // The runner-up is searched afresh, because the displaced winner is now a contender. It may
    // outscore the chosen date, so the margin computed later can be negative.
    ranking.runner_up = candidates.end();
    for (auto it = candidates.begin(); it != candidates.end(); ++it)
        if (it != best && (ranking.runner_up == candidates.end()
                           || it->second.vote_score > ranking.runner_up->second.vote_score))
            ranking.runner_up = it;
    return true;
}

// Restores a diameter sign read as a leading zero or letter O: "012MM" becomes "Ø12MM". The text
// must have that shape and the region's pixels must show the symbol; without pixels nothing
// changes. The result is no longer ASCII, so the caller judges it by its non-ASCII rules.
bool repair_diameter(VoteCandidate &winner, const VoteRegion &region)
{
    const std::string &text = winner.display_text;
    if (text.size() < 5 || (text[0] != '0' && text[0] != 'O') || !is_digit(text[1]))
        return false;
    // find_first_of gives npos when there is no blank; the minimum turns that into the text's
    // length, so a single token is measured whole. The length of 4 to 8 includes the leading
    // character and both M's.
    const std::size_t token = std::min(text.find_first_of(" \t"), text.size());
    if (token < 4 || token > 8 || (text[token - 2] != 'M' && text[token - 2] != 'm')
        || (text[token - 1] != 'M' && text[token - 1] != 'm'))
        return false;
    if (!region.pixels
        || !region_starts_with_diameter_symbol(*region.pixels, region.width, region.height, region.box))
        return false;
    set_display(winner, "\xC3\x98" + text.substr(1));
    return true;
}

// Letters the primary engine misread, taken from an independent runner-up
// when the dictionary knows only the runner-up's word.
void fix_letters_from_runner_up(VoteCandidate &winner, const VoteCandidate &runner_up, IWordLexicon &lexicon)
{
    if (winner.general_votes + winner.english_votes < 4 || runner_up.independent_votes < 1)
        return;
    const std::string &a_text = winner.display_text;
    const std::string &b_text = runner_up.display_text;
    const std::vector<Span> a = alnum_token_spans(a_text);
    const std::vector<Span> b = alnum_token_spans(b_text);
    // Words are paired by position, which only makes sense when both texts have the same number of
    // tokens.
    if (a.empty() || a.size() != b.size())
        return;
    std::vector<std::size_t> fixes;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::string_view at(a_text.data() + a[i].begin, a[i].end - a[i].begin);
        const std::string_view bt(b_text.data() + b[i].begin, b[i].end - b[i].begin);
        if (at.size() < 4 || bt.size() < 4 || !all_letters(at) || !all_letters(bt))
            continue;
        const std::string au = upper(at);
        const std::string bu = upper(bt);
        // With a limit of 1 the distance comes back as 2 for anything further apart, so this keeps
        // pairs exactly one edit apart, ignoring case.
        if (au == bu || bounded_edit_distance(au, bu, 1) != 1)
            continue;
        if (!lexicon.is_dictionary_word(au) && lexicon.is_dictionary_word(bu))
            fixes.push_back(i);
    }
    // With three or more doubtful words the winner is left entirely alone.
    if (fixes.empty() || fixes.size() > 2)
        return;
    std::string text = a_text;
    // Works from the last word back to the first, because a replacement may change the length and
    // would shift the spans after it. The word is copied with the runner-up's own letter case.
    for (auto it = fixes.rbegin(); it != fixes.rend(); ++it)
        text.replace(a[*it].begin, a[*it].end - a[*it].begin, b_text, b[*it].begin, b[*it].end - b[*it].begin);
    if (text != a_text)
        set_display(winner, std::move(text));
}

// "CYL INDER" -> "CYLINDER" when only the joined word is known.
void join_split_words(VoteCandidate &winner, IWordLexicon &lexicon)
{
    std::string w = winner.display_text;
    // The bound p + 2 <= size ensures a byte after the space, and starting at 1 ensures one before
    // it.
    for (std::size_t p = 1; p + 2 <= w.size();) {
        if (w[p] != ' ') {
            ++p;
            continue;
        }
        std::size_t l = p;
        while (l > 0 && is_letter(w[l - 1]))
            --l;
        std::size_t r = p + 1;
        while (r < w.size() && is_letter(w[r]))
            ++r;
        const std::string left = w.substr(l, p - l);
        const std::string right = w.substr(p + 1, r - p - 1);
        // In "CYL INDER" the parts have 3 and 5 letters, which meets the minimum of 6 together.
        // Two parts that are both words stay apart even if the joined form is a word too.
        if (!left.empty() && !right.empty() && left.size() + right.size() >= 6
            && lexicon.is_dictionary_word(left + right)
            && !(lexicon.is_dictionary_word(left) && lexicon.is_dictionary_word(right))) {
            w.erase(p, 1);
            // Starts over, since the joined word may now join with a neighbour. The loop still
            // ends, as each join removes one byte.
            p = 1;
            continue;
        }
        ++p;
    }
    // Runs even when nothing was joined, so the line rules are applied again to text altered by
    // the earlier repairs.
    std::string normalised = normalize_ocr_line_artifacts(std::move(w));
    if (normalised != winner.display_text)
        set_display(winner, std::move(normalised));
}

bool is_callout_byte(char c)
{
    switch (c) {
    case '!':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '|':
    case '}':
        return true;
    default:
        return is_digit(c) || is_space(c);
    }
}

} // namespace

// Edit distance with a ceiling: the exact number of insertions, deletions and substitutions up to
// limit, and limit + 1 for anything larger. "VALVE" and "VALUE" give 1. Only two rows of the table
// are kept, as each row depends on the one before it alone.
std::size_t bounded_edit_distance(std::string_view a, std::string_view b, std::size_t limit)
{
    const std::size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    // Each edit changes the length by at most one, so a larger gap settles the result. It also
    // means that the size returned for an empty a is within the limit.
    if (gap > limit)
        return limit + 1;
    if (a.empty())
        return b.size();
    std::vector<std::size_t> previous(b.size() + 1);
    std::vector<std::size_t> current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        std::size_t row_min = current[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
            row_min = std::min(row_min, current[j]);
        }
        // Later rows cannot fall below the smallest value of this one, so the final distance is
        // already known to exceed the limit.
        if (row_min > limit)
            return limit + 1;
        previous.swap(current);
    }
    return std::min(previous[b.size()], limit + 1);
}

// Tells whether two long, mostly alphabetic readings are the same line with small misreadings. The
// digits must be identical, since a changed digit means another number. Keys up to 31 bytes may
// differ by one edit; a 32-byte key allows two.
bool ocr_readings_near_match(std::string_view text1, std::string_view key1, std::string_view text2,
                             std::string_view key2)
{
    if (!long_alphabetic(text1, key1) || !long_alphabetic(text2, key2) || digits_of(key1) != digits_of(key2))
        return false;
    const std::size_t limit = std::max<std::size_t>(1, std::max(key1.size(), key2.size()) / 16);
    return bounded_edit_distance(key1, key2, limit) <= limit;
}

// An exact key takes precedence over a near match; among near matches the first in map order is
// taken. Otherwise an empty candidate is inserted, recognisable by its empty match_key, which the
// caller fills in.
VoteCandidate &find_or_insert_vote_candidate(VoteCandidateMap &candidates, const std::string &text,
                                             const std::string &key, bool russian_lane)
{
    if (auto exact = candidates.find(key); exact != candidates.end())
        return exact->second;
    for (auto &[existing_key, candidate] : candidates)
        if (agrees(candidate, existing_key, text, key, russian_lane))
            return candidate;
    return candidates[key];
}

void add_region_vote_reading(VoteCandidateMap &candidates, bool russian_lane,
                             const plexa::ocr::RecognizedText &reading, VoteSource source)
{
    std::string text = normalize_ocr_engineering_units(
        normalize_ocr_line_artifacts(normalize_ocr_whitespace(reading.text)));
    if (text.empty())
        return;
    // ASCII text without letters or digits, such as "---", has an empty key and casts no vote.
    const std::string key = ocr_match_key(text);
    if (key.empty())
        return;
    if (source == VoteSource::independent_retry) {
        // A weak first reading retried as a block counts only where the primary engine saw it too.
        const auto exact = candidates.find(key);
        // An exact candidate without primary votes does not settle it: the loop goes on to look
        // for a primary-backed candidate that agrees.
        bool supported = exact != candidates.end() && supported_by_primary(exact->second);
        for (auto it = candidates.begin(); !supported && it != candidates.end(); ++it)
            supported = supported_by_primary(it->second) && agrees(it->second, it->first, text, key, russian_lane);
        if (!supported)
            return;
    }
    VoteCandidate &candidate = find_or_insert_vote_candidate(candidates, text, key, russian_lane);
    // Set by the candidate's first reading only. A later reading may replace the display text
    // below without changing this key.
    if (candidate.match_key.empty())
        candidate.match_key = key;
    const SourceRule rule = source_rule(source);
    const double cn = reading.confidence;
    candidate.*rule.count += 1;
    // An independent reading at 0.9 adds 0.9 * 1.2 = 1.08, so repeated agreement raises the score
    // as well as confidence does.
    candidate.vote_score += cn * rule.weight;
    if (rule.best && cn >= candidate.*rule.best)
        candidate.*rule.best = cn;

    // Chooses which merged reading is displayed. A longer key wins at 65% of the shown confidence:
    // against 0.90 it needs 0.585. A shorter key never replaces a longer one, whatever its
    // confidence.
    const std::size_t kc = candidate.display_key_length;
    const std::size_t kn = key.size();
    const double cc = candidate.display_confidence;
    bool take = false;
    if (candidate.display_text.empty())
        take = true;
    else if (kc < kn)
        take = cn >= 0.65 * cc;
    else if (kc == kn) {
        // At equal key length, more spaces means word gaps the shown reading lacks: "DRAIN VALVE"
        // replaces "DRAINVALVE" read at 0.9 from 0.63 upwards. Fewer spaces never win, and an
        // equal number needs a strictly higher confidence.
        const std::size_t current_spaces = count_spaces(candidate.display_text);
        const std::size_t new_spaces = count_spaces(text);
        if (new_spaces > current_spaces)
            take = cn >= 0.7 * cc;
        else if (new_spaces == current_spaces)
            take = cn > cc;
    }
    if (take) {
        candidate.display_text = std::move(text);
        candidate.display_key_length = kn;
        candidate.display_confidence = cn;
    }
    // The maximum over all merged readings, so it may come from a reading other than the one
    // displayed.
    candidate.best_confidence = std::max(candidate.best_confidence, cn);
}

// Crop numbers count within one source's own list, so the source selects the table that leads to
// the region. General, English and contextual readings share the primary table. A crop or region
// index out of range is ignored.
void add_vote_reading(VoteContext &context, std::size_t crop, const plexa::ocr::RecognizedText &reading,
                      VoteSource source)
{
    const std::vector<std::size_t> *regions = &context.primary_regions;
    if (source == VoteSource::independent_retry)
        regions = &context.retry_regions;
    else if (source == VoteSource::independent)
        regions = &context.independent_regions;
    else if (source == VoteSource::advisor)
        regions = &context.advisory_regions;
    if (crop >= regions->size() || (*regions)[crop] >= context.candidates.size())
        return;
    add_region_vote_reading(context.candidates[(*regions)[crop]], context.russian_lane, reading, source);
}

// Finds the two best scores in one pass; both iterators are end() for an empty map. Ties keep the
// candidate met first.
VoteRanking rank_vote_candidates(VoteCandidateMap &candidates)
{
    VoteRanking ranking{candidates.end(), candidates.end()};
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
        if (ranking.winner == candidates.end()) {
            ranking.winner = it;
            continue;
        }
        auto challenger = it;
        if (it->second.vote_score > ranking.winner->second.vote_score) {
            // The displaced winner becomes the challenger for second place. Scores 1.0, 2.0, 1.5
            // give winner 2.0 with runner-up 1.0, then 1.5 takes over as runner-up.
            challenger = ranking.winner;
            ranking.winner = it;
        }
        if (ranking.runner_up == candidates.end()
            || challenger->second.vote_score > ranking.runner_up->second.vote_score)
            ranking.runner_up = challenger;
    }
    return ranking;
}

// Reduces a roughly square box's text to its number: "(12)" becomes "12". Other bytes, no digits
// or more than three digits leave the text as it is.
std::string clean_callout_text(const std::string &text, const plexa::ocr::TextRegion &box)
{
    // The floor of 1.0 keeps the ratio defined for an empty or inverted box.
    const double w = std::max(1.0, box.x1 - box.x0);
    const double h = std::max(1.0, box.y1 - box.y0);
    if (w / h < 0.5 || w / h > 2.0 || !std::all_of(text.begin(), text.end(), is_callout_byte))
        return text;
    const std::string digits = digits_of(text);
    return digits.empty() || digits.size() > 3 ? text : digits;
}

// Works in a fixed order: rank, repair, count evidence, then decide. The repairs edit the
// candidate inside the map, so the caller's map is changed too. An empty map gives the default
// decision.
VoteDecision resolve_region_vote(VoteCandidateMap &candidates, const VoteRegion &region)
{
    VoteDecision decision;
    VoteRanking ranking = rank_vote_candidates(candidates);
    if (ranking.winner == candidates.end())
        return decision;
    decision.has_winner = true;
    const double F = region.min_confidence;

    // Must run before the winner reference is bound, because it may point the ranking at another
    // candidate.
    decision.date_preferred = prefer_calendar_date(candidates, ranking);
    VoteCandidate &winner = ranking.winner->second;
    decision.diameter_repaired = repair_diameter(winner, region);
    if (region.lexicon) {
        if (ranking.runner_up != candidates.end())
            fix_letters_from_runner_up(winner, ranking.runner_up->second, *region.lexicon);
        join_split_words(winner, *region.lexicon);
    }

    const bool has_runner = ranking.runner_up != candidates.end();
    const double runner_score = has_runner ? ranking.runner_up->second.vote_score : 0.0;
    // Without a runner-up the margin is the winner's whole score.
    const double margin = winner.vote_score - runner_score;
    const int g = winner.general_votes;
    const int e = winner.english_votes;
    const int i = winner.independent_votes;
    const int a = winner.advisor_votes;
    const int c = winner.contextual_votes;
    // Families put independent and contextual votes together, while lanes count them apart: one
    // general, one independent and one contextual vote make 2 families but 3 lanes. Lanes serve
    // acceptance, families the threshold discount.
    const int families = int(g >= 1 || e >= 1) + int(i >= 1 || c >= 1) + int(a >= 1);
    const int lanes = int(g >= 1 || e >= 1) + int(i >= 1) + int(a >= 1) + int(c >= 1);
    const std::string &key = winner.match_key;
    const std::string &text = winner.display_text;
    const bool alphabetic = long_alphabetic(text, key);
    const bool ascii = std::all_of(text.begin(), text.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; });

    bool accepted = (region.from_layout && c >= 1) || g >= 2 || e >= 2 || c >= 2
                    || (i >= 2 && key.size() >= 2 && winner.best_independent_confidence >= 0.6)
                    || (lanes >= 2 && key.size() >= 4 && winner.best_confidence >= 0.8);
    // The evidence test can only withdraw acceptance, not grant it. The flag is reported on its
    // own; trusted and released are worked out without it.
    if (accepted && !is_credible_ocr_text_evidence(text, region.box, g, e, i, a, c))
        accepted = false;
    decision.accepted = accepted;

    const bool russian_prose = region.russian_lane && plexa::ocr::has_russian_ocr_prose_signal(text);
    // The confidence floor follows the region's minimum but stops at 0.66: a minimum of 0.80 asks
    // for 0.71, one of 0.70 for 0.66.
    const bool russian_strong = russian_prose && g >= 2 && i >= 2 && margin >= 0.7
                                && winner.best_confidence >= std::max(F - 0.09, 0.66);
    const bool russian_contextual = russian_prose && c >= 2 && margin >= 0.35
                                    && winner.best_contextual_confidence >= std::max(0.8, F);

    // With no second reader, a clear majority of the crop's image variants
    // (three or more, at most one reading otherwise) is the confirmation: the
    // reading does not hang on one variant's pixels. Chinese text has no
    // second reader in any lane: the second engine and the advisor read Latin
    // script only. Agreement is no certainty, though: variants of one blurred
    // line agree on a guess as readily as on the truth, so the reading must
    // still clear the release threshold or the line stays as drawn.
    const int dissent = has_runner ? ranking.runner_up->second.general_votes : 0;
    // Key length is in bytes, so two Chinese characters of three bytes each already pass the
    // minimum of 4.
    const bool unanimous = (region.sole_reader || (!ascii && !region.russian_lane)) && g >= 3 && dissent <= 1
                           && margin > 0 && key.size() >= 4 && winner.best_confidence >= 0.5;
    bool trusted = false;
    if (!ascii) {
        trusted = russian_strong || russian_contextual || (g >= 2 && winner.best_confidence >= std::max(0.82, F))
                  || unanimous;
    } else {
        // A key of up to three letters, such as "AB", is weak evidence and needs the primary and
        // independent readers to agree; "A1" is exempt because of its digit.
        const bool wordish = key.size() > 3 || !all_letters(key);
        const bool cross = i >= 1 && (g >= 1 || e >= 1);
        const bool independent_strong = i >= 2 && key.size() >= 8
                                        && winner.best_independent_confidence >= std::max(0.85, F);
        const bool context_confirmed = c >= 1 && (g >= 2 || e >= 2)
                                       && winner.best_contextual_confidence >= std::max(F - 0.05, 0.7);
        const bool advisor_confirmed = a >= 1 && (g >= 1 || e >= 1 || i >= 1 || c >= 1);
        const bool context_and_independent = c >= 2 && i >= 1 && key.size() >= 6
                                             && winner.best_contextual_confidence >= std::max(0.82, F);
        const bool context_prose = c >= 2 && alphabetic && winner.best_contextual_confidence >= std::max(0.9, F);
        const bool long_context_prose = c >= 2 && key.size() >= 12 && !has_digit(key) && alphabetic
                                        && winner.best_contextual_confidence >= std::max(0.88, F);
        // These two cases skip the 0.35 margin demanded below, so a close runner-up does not block
        // them.
        if (long_context_prose || (unanimous && wordish))
            trusted = true;
        else if (margin >= 0.35)
            trusted = context_prose
                      || (((g >= 2 && e >= 2) || cross || independent_strong || context_confirmed
                           || advisor_confirmed || context_and_independent)
                          && (wordish || cross));
    }
    // A preferred date or a repaired diameter has passed its own checks, and the usual vote rules
    // could reject it, for instance over a negative margin.
    trusted = trusted || decision.date_preferred || decision.diameter_repaired;
    decision.trusted = trusted;

    // Agreement between families lowers the bar slightly: with a minimum of 0.80, two families
    // need 0.79 and three need 0.76.
    const double r = families >= 3 ? 0.04 : families == 2 ? 0.01 : 0.0;
    double t = std::max(F - r, 0.0);
    if (g >= 2 && e >= 2 && a >= 2 && alphabetic && !has_digit(key) && margin >= 1.0)
        t = std::min(t, 0.68);
    // The Russian cases can only lower the threshold. Their own confidence floors were checked
    // above and are at least as high as these caps.
    const double threshold = russian_strong ? std::min(t, 0.66) : russian_contextual ? std::min(t, 0.8) : t;

    decision.released = !text.empty() && winner.best_confidence >= threshold && trusted
                        && text.find("#\"") == std::string::npos;
    // Marks a reading that is trusted but falls short on confidence alone; an untrusted one is
    // neither released nor unsure.
    decision.unsure = !text.empty() && trusted && winner.best_confidence < threshold;
    // Only the released text is cleaned; decision.winner keeps the full reading.
    if (decision.released)
        decision.released_text = clean_callout_text(text, region.box);
    // Taken after the repairs, so the decision carries the corrected text and key.
    decision.winner = winner;
    decision.has_runner_up = has_runner;
    if (has_runner)
        decision.runner_up = ranking.runner_up->second;
    return decision;
}

} // namespace plexa::scan_pdf
