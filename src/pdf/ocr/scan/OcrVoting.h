#pragma once

// Pooling the readings of one text region into vote candidates, choosing the
// winner, repairing its text and deciding whether it is released as page
// text. Pure functions over values; the lexicon, when given, is only asked
// whether words exist. Letters, digits and spaces are the ASCII classes.

#include "pdf/ocr/engines/OcrEngine.h"
#include "pdf/ocr/engines/StructuredTesseract.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::scan_pdf {

// Where a reading came from. The numbers are internal.
enum class VoteSource : std::uint8_t {
    general = 0,     // primary engine, lane language
    english = 1,     // primary engine, "en"
    independent = 2, // independent engine
    contextual = 3,  // the structured layout's own readings
    advisor = 4,     // advisory engine, "en"
    independent_retry = 5, // independent engine at block granularity
};

// All readings of a region that say the same thing.
struct VoteCandidate
{
    std::string display_text;
    std::string match_key; // key of the reading that created it; rewritten only by repairs
    std::int32_t general_votes = 0;
    std::int32_t english_votes = 0;
    std::int32_t independent_votes = 0; // retry readings included
    std::int32_t advisor_votes = 0;
    std::int32_t contextual_votes = 0;
    double vote_score = 0; // sum of confidence x source weight
    double best_confidence = 0;
    double best_general_confidence = 0;
    double best_independent_confidence = 0;
    double best_advisor_confidence = 0;
    double best_contextual_confidence = 0;
    std::size_t display_key_length = 0;
    double display_confidence = 0;
};

// Ordered byte-wise by key: the order decides ties and near-match scans.
using VoteCandidateMap = std::map<std::string, VoteCandidate>;

// One batch: which region each crop of a pass belongs to (index into
// `candidates`), and one candidate map per region.
struct VoteContext
{
    std::vector<std::size_t> primary_regions; // general and english crops
    std::vector<std::size_t> independent_regions;
    std::vector<std::size_t> retry_regions;
    std::vector<std::size_t> advisory_regions;
    std::vector<VoteCandidateMap> candidates;
    bool russian_lane = false;
};

// Adds the reading of crop `crop` of the pass `source`; a crop without a
// region adds nothing. A contextual reading has no crop: use add_region_vote_reading.
void add_vote_reading(VoteContext &context, std::size_t crop, const plexa::ocr::RecognizedText &reading,
                      VoteSource source);
void add_region_vote_reading(VoteCandidateMap &candidates, bool russian_lane,
                             const plexa::ocr::RecognizedText &reading, VoteSource source);

// The candidate a normalised reading belongs to: same key, else the first
// near match in key order, else a new one under `key`.
VoteCandidate &find_or_insert_vote_candidate(VoteCandidateMap &candidates, const std::string &text,
                                             const std::string &key, bool russian_lane);

// Two long, mostly alphabetic readings with the same digits a few edits apart.
bool ocr_readings_near_match(std::string_view text1, std::string_view key1, std::string_view text2,
                             std::string_view key2);

// Byte-wise Levenshtein distance when it is at most `limit`, else a value
// above `limit`; stops as soon as a row exceeds it.
std::size_t bounded_edit_distance(std::string_view a, std::string_view b, std::size_t limit);

// Winner and runner-up (end() when absent) by vote_score; the first in key order wins a tie.
struct VoteRanking
{
    VoteCandidateMap::iterator winner;
    VoteCandidateMap::iterator runner_up;
};
VoteRanking rank_vote_candidates(VoteCandidateMap &candidates);

// Everything one region's resolution needs besides its candidates.
struct VoteRegion
{
    plexa::ocr::TextRegion box;
    bool from_layout = false;
    const std::vector<std::uint8_t> *pixels = nullptr; // RGBA page raster
    int width = 0;
    int height = 0;
    IWordLexicon *lexicon = nullptr; // null: no dictionary repairs
    bool russian_lane = false;
    double min_confidence = 0;
    // The general pass is the page's only reader (no english pass, no
    // independent engine): agreement of its image variants is all the
    // confirmation the region can get.
    bool sole_reader = false;
};

struct VoteDecision
{
    bool has_winner = false;
    VoteCandidate winner; // after the repairs (also written back into the map)
    bool has_runner_up = false;
    VoteCandidate runner_up;
    bool date_preferred = false;
    bool diameter_repaired = false;
    bool accepted = false;
    bool trusted = false;
    bool released = false;
    // Trusted but below its confidence threshold: the line stays as drawn.
    bool unsure = false;
    std::string released_text; // display text after the callout clean-up; empty unless released
};

// Chooses, repairs and decides for one region (no candidate: has_winner false).
VoteDecision resolve_region_vote(VoteCandidateMap &candidates, const VoteRegion &region);

// A bracketed or framed number of 1 to 3 digits in a near-square box reduced to its digits.
std::string clean_callout_text(const std::string &text, const plexa::ocr::TextRegion &box);

} // namespace plexa::scan_pdf
