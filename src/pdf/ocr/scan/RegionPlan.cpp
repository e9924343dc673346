/*
 * Merges detected text boxes and layout regions into one list in reading order, where each region
 * carries the readings it already has. The split step cuts layout regions that mix codes with
 * ordinary text, the plan step joins what is left with the detected boxes, and the bypass step
 * drops regions from a finished plan whose text must stay as it is. Splitting and bypassing both
 * rest on the same consensus test over a region's readings. A plan is a set of parallel vectors,
 * so every add, reorder or drop has to touch all of them at the same index.
 */
#include "pdf/ocr/scan/RegionPlan.h"

#include "pdf/ocr/engines/DimensionText.h"
#include "pdf/ocr/scan/AsciiBytes_p.h"
#include "pdf/ocr/scan/OcrText.h"
#include "pdf/ocr/scan/RasterBox_p.h"
#include "pdf/ocr/scan/StableOrder_p.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>

namespace plexa::scan_pdf {

namespace {

using plexa::ocr::RecognizedText;
using plexa::ocr::TextRegion;

// Joins the half-open range [begin, end) with single spaces; an empty range gives an empty string.
std::string join_texts(const std::vector<AgreedWord> &words, std::size_t begin, std::size_t end)
{
    std::string joined;
    for (std::size_t k = begin; k < end; ++k) {
        if (k > begin)
            joined.push_back(' ');
        joined += words[k].text;
    }
    return joined;
}

// A token passes only if every byte is a letter, a digit or one of the marks; one other byte
// rejects it before the identifier check is reached.
bool is_code_like(const std::string &token)
{
    static const char kMarks[] = "-/.*_:()+$~#";
    bool letter = false;
    bool digit = false;
    bool mark = false;
    int letterRun = 0;
    int longestLetterRun = 0;
    for (char c : token) {
        const auto b = static_cast<unsigned char>(c);
        if (detail::is_letter(b)) {
            letter = true;
            longestLetterRun = std::max(longestLetterRun, ++letterRun);
            continue;
        }
        // Digits and marks both end a letter run, so "AB12CD" has a longest run of 2, not 4.
        letterRun = 0;
        // The test for a zero byte is needed because strchr also finds the string's terminator and
        // would take that byte for a mark.
        if (detail::is_digit(b))
            digit = true;
        else if (b != 0 && std::strchr(kMarks, c))
            mark = true;
        else
            return false;
    }
    if (token.empty())
        return false;
    if (plexa::ocr::is_compact_engineering_identifier(token))
        return true;
    // Without a mark, letters must stay in short runs: "M8" and "AB-12" pass here, while a word of
    // four or more letters with a digit stuck to it does not.
    return letter && digit && (mark || longestLetterRun <= 3);
}

// Words of one variant that count for agreement, ordered by x0.
std::vector<std::vector<const StructuredLayoutWord *>> confident_word_groups(const StructuredLayoutRegion &r)
{
    // The map hands the groups out in ascending variant order, which the tie rule in agree relies
    // on. The groups hold pointers into r.words, so they are valid only while the region is
    // unchanged.
    std::map<std::uint64_t, std::vector<const StructuredLayoutWord *>> byVariant;
    for (const StructuredLayoutWord &w : r.words)
        if (w.text_confidence >= 0.82 && !normalize_ocr_whitespace(w.text).empty())
            byVariant[w.variant_index].push_back(&w);
    std::vector<std::vector<const StructuredLayoutWord *>> groups;
    for (auto &[variant, group] : byVariant) {
        std::stable_sort(group.begin(), group.end(),
                         [](const StructuredLayoutWord *a, const StructuredLayoutWord *b) { return a->x0 < b->x0; });
        groups.push_back(std::move(group));
    }
    return groups;
}

// Pairs the words of two variants by position, so h must have at least as many words as g; the
// caller compares the sizes first. One pair that differs in text or place rejects the whole match.
std::optional<std::vector<AgreedWord>> agree(const std::vector<const StructuredLayoutWord *> &g,
                                             const std::vector<const StructuredLayoutWord *> &h)
{
    std::vector<AgreedWord> agreed;
    for (std::size_t k = 0; k < g.size(); ++k) {
        const StructuredLayoutWord &a = *g[k];
        const StructuredLayoutWord &b = *h[k];
        const std::string key = ocr_match_key(a.text);
        // Two 10 x 10 boxes shifted sideways by 4 overlap 60 of 140 (0.43) and pass; shifted by 5
        // they overlap 50 of 150 (0.33) and fail.
        if (key.empty() || key != ocr_match_key(b.text)
            || detail::box_iou(a, b) < 0.35)
            return std::nullopt;
        const double lower = std::min(a.text_confidence, b.text_confidence);
        // g comes first in variant order, so it wins a tie.
        const std::string &text = b.text_confidence > a.text_confidence ? b.text : a.text;
        // The box is the union of both words, while the score is the weaker one, so a merged word
        // never claims more certainty than both variants support.
        agreed.push_back({std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1), lower,
                          text, lower});
    }
    return agreed;
}

} // namespace

std::optional<RecognizedText> consensus_reading(const std::vector<RecognizedText> &readings, double threshold)
{
    struct Entry
    {
        int count = 0;
        std::string text;
        double confidence = 0;
    };
    std::map<std::string, Entry> entries;
    for (const RecognizedText &reading : readings) {
        std::string display = normalize_ocr_engineering_units(
            normalize_ocr_line_artifacts(normalize_ocr_whitespace(reading.text)));
        std::string key = ocr_match_key(display);
        if (key.empty())
            continue;
        Entry &e = entries[key];
        ++e.count;
        // Strictly greater, so among equal scores the earliest reading's spelling stays.
        if (e.text.empty() || reading.confidence > e.confidence) {
            e.text = std::move(display);
            e.confidence = reading.confidence;
        }
    }
    const Entry *best = nullptr;
    // Between keys of equal confidence the first in map order wins.
    for (const auto &[key, e] : entries)
        if (e.count >= 2 && e.confidence >= threshold && (!best || e.confidence > best->confidence))
            best = &e;
    if (!best)
        return std::nullopt;
    return RecognizedText{best->text, best->confidence};
}

// An immutable role for the joined text is not enough: the run must also be a labelled number or
// hold at least one code-like token.
bool is_immutable_code_run(const std::vector<AgreedWord> &words, std::size_t begin, std::size_t end)
{
    const std::string joined = join_texts(words, begin, end);
    if (classify_ocr_text_role(joined) != OcrTextRole::immutable)
        return false;
    const std::vector<std::string> tokens = split_ocr_tokens(joined);
    if (is_labelled_number(tokens))
        return true;
    return std::any_of(tokens.begin(), tokens.end(), is_code_like);
}

// Needs begin < end, since the first word seeds the box and the confidence. The confidence is that
// of the weakest word.
StructuredLayoutRegion make_fragment_region(const std::vector<AgreedWord> &words, std::size_t begin, std::size_t end)
{
    StructuredLayoutRegion r;
    r.x0 = words[begin].x0;
    r.y0 = words[begin].y0;
    r.x1 = words[begin].x1;
    r.y1 = words[begin].y1;
    r.confidence = words[begin].text_confidence;
    for (std::size_t k = begin + 1; k < end; ++k) {
        r.x0 = std::min(r.x0, words[k].x0);
        r.y0 = std::min(r.y0, words[k].y0);
        r.x1 = std::max(r.x1, words[k].x1);
        r.y1 = std::max(r.y1, words[k].y1);
        r.confidence = std::min(r.confidence, words[k].text_confidence);
    }
    const std::string text = join_texts(words, begin, end);
    // The same reading is stored twice because consensus_reading needs two that agree; with one, a
    // fragment could never be bypassed later.
    r.readings = {{text, r.confidence}, {text, r.confidence}};
    return r;
}

// Regions that cannot be split with certainty pass through unchanged, and fragments take their
// region's place from left to right.
std::vector<StructuredLayoutRegion> split_mixed_layout_regions(const std::vector<StructuredLayoutRegion> &regions)
{
    std::vector<StructuredLayoutRegion> out;
    for (const StructuredLayoutRegion &r : regions) {
        const std::optional<RecognizedText> agreed = consensus_reading(r.readings, 0.9);
        if (!agreed || r.x1 - r.x0 < 1.5 * (r.y1 - r.y0) || classify_ocr_text_role(agreed->text) != OcrTextRole::mixed) {
            out.push_back(r);
            continue;
        }
        const auto groups = confident_word_groups(r);
        const std::string agreedKey = ocr_match_key(agreed->text);
        std::optional<std::vector<AgreedWord>> words;
        for (std::size_t g = 0; g < groups.size() && !words; ++g)
            for (std::size_t h = g + 1; h < groups.size() && !words; ++h) {
                if (groups[g].empty() || groups[g].size() != groups[h].size())
                    continue;
                auto pair = agree(groups[g], groups[h]);
                // The words must add up to the agreed reading, so a word that both variants missed
                // cannot vanish from the fragments. The first pair of variants that fits is used.
                if (pair && ocr_match_key(join_texts(*pair, 0, pair->size())) == agreedKey)
                    words = std::move(pair);
            }
        const std::size_t n = words ? words->size() : 0;
        if (n <= 1) {
            out.push_back(r);
            continue;
        }
        // m is the length of the longest immutable run at the start, tried from n - 1 words down
        // so that something is always left over; 0 means none.
        std::size_t m = 0;
        for (std::size_t j = n - 1; j >= 1 && m == 0; --j)
            if (is_immutable_code_run(*words, 0, j))
                m = j;
        // i is where the longest immutable run at the end begins, and n means none. Starting at m
        // keeps it clear of the first run, and starting at 1 or later keeps it from covering all
        // words.
        std::size_t i = n;
        for (std::size_t k = std::max<std::size_t>(m, 1); k < n; ++k)
            if (is_immutable_code_run(*words, k, n)) {
                i = k;
                break;
            }
        if (m == 0 && i == n) {
            out.push_back(r);
            continue;
        }
        // With five words, m = 2 and i = 4 give [0, 2), [2, 4) and [4, 5); when i equals m there
        // is no middle piece.
        if (m > 0)
            out.push_back(make_fragment_region(*words, 0, m));
        if (i > m)
            out.push_back(make_fragment_region(*words, m, i));
        if (n > i)
            out.push_back(make_fragment_region(*words, i, n));
    }
    return out;
}

OcrRegionPlan build_ocr_region_plan(const std::vector<TextRegion> &detected,
                                    const std::vector<StructuredLayoutRegion> &layout)
{
    // A working copy, since matches widen or erase its boxes; later detected boxes are compared
    // with the changed ones. took runs parallel to it and must be erased in step.
    std::vector<StructuredLayoutRegion> work = layout;
    std::vector<bool> took(work.size(), false);
    OcrRegionPlan plan;
    auto add = [&](const TextRegion &region, bool fromLayout, bool tookDetected,
                   std::vector<RecognizedText> readings) {
        plan.regions.push_back(region);
        plan.from_layout.push_back(fromLayout);
        plan.took_detected.push_back(tookDetected);
        plan.secondary_candidate.push_back(false);
        plan.readings.push_back(std::move(readings));
    };
    for (const TextRegion &d : detected) {
        const double dw = std::max(d.x1 - d.x0, 1.0);
        const double dh = std::max(d.y1 - d.y0, 1.0);
        StructuredLayoutRegion *match = nullptr;
        std::size_t match_index = 0;
        int matches = 0;
        for (std::size_t k = 0; k < work.size(); ++k) {
            StructuredLayoutRegion &l = work[k];
            // Overlap is measured against the shorter side, so a 40 wide piece fully inside a 100
            // wide line scores 1. Sides count as at least 1, which avoids dividing by zero.
            const double xr = std::max(std::min(d.x1, l.x1) - std::max(d.x0, l.x0), 0.0)
                / std::min(dw, std::max(l.x1 - l.x0, 1.0));
            const double yr = std::max(std::min(d.y1, l.y1) - std::max(d.y0, l.y0), 0.0)
                / std::min(dh, std::max(l.y1 - l.y0, 1.0));
            if (std::min(xr, yr) >= 0.65) {
                ++matches;
                match = &l;
                match_index = k;
            }
        }
        if (matches > 1) {
            // The layout cut the detected line into pieces. Where it could
            // not read a piece (a Latin reader over Chinese glyphs makes a
            // piece of junk per glyph group, which no reading completes), the
            // line is read whole instead and its pieces go; pieces it read
            // (cells of a table row) stand.
            const auto inside = [&](const StructuredLayoutRegion &l) {
                const double xr = std::max(std::min(d.x1, l.x1) - std::max(d.x0, l.x0), 0.0)
                    / std::min(dw, std::max(l.x1 - l.x0, 1.0));
                const double yr = std::max(std::min(d.y1, l.y1) - std::max(d.y0, l.y0), 0.0)
                    / std::min(dh, std::max(l.y1 - l.y0, 1.0));
                return std::min(xr, yr) >= 0.65;
            };
            // A region with no readings at all counts as unread, since its best stays 0.
            const auto unread = [](const StructuredLayoutRegion &l) {
                double best = 0;
                for (const RecognizedText &r : l.readings)
                    best = std::max(best, r.confidence);
                return best < 0.6;
            };
            if (std::any_of(work.begin(), work.end(),
                            [&](const StructuredLayoutRegion &l) { return inside(l) && unread(l); })) {
                // Runs backwards so that erasing does not shift the indexes still to visit.
                for (std::size_t k = work.size(); k-- > 0;)
                    if (inside(work[k])) {
                        work.erase(work.begin() + std::ptrdiff_t(k));
                        took.erase(took.begin() + std::ptrdiff_t(k));
                    }
                add(d, false, false, {});
            }
            continue;
        }
        if (matches == 1) {
            // A box much taller than its region is dropped and the region keeps its own bounds: at
            // a region height of 10, a box 19 high is dropped and one 17 high is merged.
            if (dh > 1.8 * std::max(match->y1 - match->y0, 1.0))
                continue;
            match->x0 = std::min(match->x0, d.x0);
            match->y0 = std::min(match->y0, d.y0);
            match->x1 = std::max(match->x1, d.x1);
            match->y1 = std::max(match->y1, d.y1);
            match->confidence = std::max(match->confidence, d.score);
            took[match_index] = true;
            continue;
        }
        add(d, false, false, {});
    }
    for (std::size_t k = 0; k < work.size(); ++k) {
        const StructuredLayoutRegion &l = work[k];
        add({l.x0, l.y0, l.x1, l.y1, l.confidence}, true, took[k], l.readings);
    }

    std::vector<std::size_t> order(plan.regions.size());
    std::iota(order.begin(), order.end(), 0);
    // Boxes whose tops differ by no more than the tolerance count as one line and go left to
    // right: heights 20 and 12 give 6, so tops at 100 and 105 share a line. This order is not
    // transitive (a near b and b near c, yet a far from c), which std::sort does not allow.
    detail::stable_insertion_sort(order, [&](std::size_t ia, std::size_t ib) {
        const TextRegion &a = plan.regions[ia];
        const TextRegion &b = plan.regions[ib];
        const double tolerance = std::max(0.5 * std::min(a.y1 - a.y0, b.y1 - b.y0), 4.0);
        if (std::abs(a.y0 - b.y0) > tolerance)
            return a.y0 < b.y0;
        return a.x0 < b.x0;
    });
    OcrRegionPlan sorted;
    for (std::size_t k : order) {
        sorted.regions.push_back(plan.regions[k]);
        sorted.from_layout.push_back(plan.from_layout[k]);
        sorted.took_detected.push_back(plan.took_detected[k]);
        sorted.secondary_candidate.push_back(plan.secondary_candidate[k]);
        sorted.readings.push_back(std::move(plan.readings[k]));
    }
    return sorted;
}

// Drops regions whose agreed text is immutable and counts each in both report counters; the rest
// keep their order. A threshold below 0.9 is raised to 0.9, so a fragment whose weakest word
// scored 0.85 stays in the plan.
void bypass_immutable_layout_regions(OcrRegionPlan &plan, PageRewriteReport &report, double threshold)
{
    const double t = std::max(threshold, 0.9);
    OcrRegionPlan kept;
    for (std::size_t k = 0; k < plan.regions.size(); ++k) {
        const auto agreed = consensus_reading(plan.readings[k], t);
        if (agreed && classify_ocr_text_role(agreed->text) == OcrTextRole::immutable) {
            ++report.role_immutable;
            ++report.bypassed_pre;
            continue;
        }
        kept.regions.push_back(plan.regions[k]);
        kept.from_layout.push_back(plan.from_layout[k]);
        // A took_detected list shorter than the regions reads as false; the other vectors must
        // have full length.
        kept.took_detected.push_back(k < plan.took_detected.size() && plan.took_detected[k]);
        kept.secondary_candidate.push_back(plan.secondary_candidate[k]);
        kept.readings.push_back(std::move(plan.readings[k]));
    }
    plan = std::move(kept);
}

} // namespace plexa::scan_pdf
