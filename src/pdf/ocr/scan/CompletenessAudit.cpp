/*
 * Measures how much of the text found on a scanned page was really recognised, and prepares the
 * texts and evidence flags such a measurement reads. The audit joins evidence regions into line
 * groups, matches texts to regions by box overlap, excuses regions whose content matched
 * neighbours carry, and accepts texts only from groups that are complete. Around it stand filters
 * that edit the text list in place, and a repair step that re-reads two adjoining tall boxes as
 * one block and replaces corroborated fragments with whole lines. Flags, region texts and readings
 * are parallel to the region list by index, so reordering one of them alone breaks the pairing.
 */
#include "pdf/ocr/scan/CompletenessAudit.h"

#include "pdf/ocr/scan/AsciiBytes_p.h"
#include "pdf/ocr/scan/CompletenessAudit_p.h"
#include "pdf/ocr/scan/OcrEvidenceTests.h"
#include "pdf/ocr/scan/OcrImageVariants.h"
#include "pdf/ocr/scan/OcrImageVariants_p.h"
#include "pdf/ocr/scan/OcrText.h"
#include "pdf/ocr/scan/RasterBox_p.h"
#include "pdf/ocr/scan/RegionPlan.h"
#include "pdf/ocr/scan/TextRegionDetection_p.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <locale>
#include <numeric>
#include <optional>
#include <sstream>

namespace plexa::scan_pdf {

namespace {

using plexa::ocr::RecognizedText;
using plexa::ocr::TextRegion;

// An index past the end reads as false, so a flag list shorter than the region list is allowed and
// its absent entries count as unset.
bool flag_at(const std::vector<bool> &flags, std::size_t i)
{
    return i < flags.size() && flags[i];
}

// Height and width are floored at one pixel because callers divide by them; an empty or inverted
// box then gives a finite ratio.
template<typename Box>
double box_h(const Box &b)
{
    return std::max(b.y1 - b.y0, 1.0);
}

template<typename Box>
double box_w(const Box &b)
{
    return std::max(b.x1 - b.x0, 1.0);
}

// The floor applies to the product, not to each side: a box of 0.5 by 1.5 pixels has area 1, which
// keeps the overlap ratios from dividing by zero.
template<typename Box>
double clipped_area(const Box &b)
{
    return std::max((b.x1 - b.x0) * (b.y1 - b.y0), 1.0);
}

template<typename Box>
double extent(const Box &b)
{
    return std::min(std::max(box_w(b) / box_h(b), 1.0), 80.0);
}

// Each axis is cut off at zero on its own; otherwise two boxes apart on both axes would multiply
// two negative gaps into a positive area.
template<typename A, typename B>
double intersection(const A &a, const B &b)
{
    const double ix = std::max(std::min(a.x1, b.x1) - std::max(a.x0, b.x0), 0.0);
    const double iy = std::max(std::min(a.y1, b.y1) - std::max(a.y0, b.y0), 0.0);
    return ix * iy;
}

template<typename A, typename B>
double vertical_overlap(const A &a, const B &b)
{
    return std::max(std::min(a.y1, b.y1) - std::max(a.y0, b.y0), 0.0);
}

// Relative to the smaller box, so a short text wholly inside a large region scores 1 where
// intersection over union would be close to 0.
template<typename A, typename B>
double smaller_box_overlap(const A &a, const B &b)
{
    return intersection(a, b) / std::min(clipped_area(a), clipped_area(b));
}

// Non-ASCII code points count as letters without a further test, so Cyrillic text is counted, and
// so is a symbol such as a degree sign.
std::size_t letter_count(const std::string &text)
{
    std::size_t letters = 0;
    for (const std::uint32_t cp : decode_utf8_code_points(text))
        if (cp > 0x7F || detail::is_letter(static_cast<unsigned char>(cp)))
            ++letters;
    return letters;
}

template<typename Drop>
void remove_texts_if(std::vector<ReconstructedText> &texts, Drop drop)
{
    texts.erase(std::remove_if(texts.begin(), texts.end(), drop), texts.end());
}

// One audit row per region. The group fields stay at zero and false for a region without evidence,
// and superseded is set only on a region that no text matched.
struct RegionAudit
{
    bool matched = false;
    bool superseded = false;
    std::uint64_t group_required = 0;
    std::uint64_t group_recognized = 0;
    bool group_complete = false;
    double extent = 0;
};

// The rows are parallel to the regions, and there are none when the page has no regions.
struct AuditOutcome
{
    CompletenessAudit audit;
    std::vector<RegionAudit> rows;
};

// Points each visited node at its grandparent on the way up, which shortens later searches. The
// caller links the larger root under the smaller, so a group's root is its lowest region index.
std::size_t find_root(std::vector<std::size_t> &parent, std::size_t i)
{
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

// Runs in a fixed order: line groups, text matches, superseded regions, then totals per group.
// Supersession needs the finished matches, and the required counts need the finished supersession,
// so these passes cannot be merged into one loop.
AuditOutcome run_audit(const std::vector<TextRegion> &regions, const std::vector<bool> &structured,
                       const std::vector<bool> &evidence, const std::vector<std::string> &region_texts,
                       const std::vector<ReconstructedText> &texts)
{
    AuditOutcome out;
    const std::size_t n = regions.size();
    if (n == 0)
        return out;
    out.rows.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        out.rows[i].extent = extent(regions[i]);

    // Line groups of unstructured evidence regions.
    std::vector<std::size_t> parent(n);
    // Regions start as their own roots. Structured ones and those without evidence are never
    // joined, so a structured evidence region is later judged as a group of one.
    std::iota(parent.begin(), parent.end(), std::size_t(0));
    for (std::size_t i = 0; i < n; ++i) {
        if (!flag_at(evidence, i) || flag_at(structured, i))
            continue;
        const TextRegion &a = regions[i];
        for (std::size_t j = i + 1; j < n; ++j) {
            if (!flag_at(evidence, j) || flag_at(structured, j))
                continue;
            const TextRegion &b = regions[j];
            // Two regions share a line when they overlap vertically by at least 45% of the lower
            // box's height. With heights of 20 and 30, that takes 9 pixels.
            if (vertical_overlap(a, b) / std::min(box_h(a), box_h(b)) < 0.45)
                continue;
            const double gap = std::max(std::max(a.x0, b.x0) - std::min(a.x1, b.x1), 0.0);
            // The permitted gap grows with the taller box but is at least 80 pixels: heights of 20
            // and 30 allow 180, heights of 10 allow 80. Joining is transitive, so the ends of a
            // long line may be much further apart than this.
            if (gap > std::max(6 * std::max(box_h(a), box_h(b)), 80.0))
                continue;
            const std::size_t ra = find_root(parent, i);
            const std::size_t rb = find_root(parent, j);
            if (ra != rb)
                parent[std::max(ra, rb)] = std::min(ra, rb);
        }
    }

    // Each text to the region it overlaps best; a later text replaces an earlier one.
    constexpr std::size_t none = std::size_t(-1);
    std::vector<std::size_t> matched_text(n, none);
    for (std::size_t t = 0; t < texts.size(); ++t) {
        double best = 0;
        std::size_t best_region = none;
        for (std::size_t i = 0; i < n; ++i) {
            const double iou = detail::box_iou(texts[t], regions[i]);
            // The first region is taken even at zero overlap, and a tie keeps the lower index. The
            // threshold below decides whether the winner counts.
            if (best_region == none || iou > best) {
                best = iou;
                best_region = i;
            }
        }
        // A text whose best region overlaps it by less than 0.8 matches nothing; it is not offered
        // to a second choice.
        if (best_region != none && best >= 0.8)
            matched_text[best_region] = t;
    }
    std::vector<std::size_t> matched_regions;
    for (std::size_t i = 0; i < n; ++i) {
        out.rows[i].matched = matched_text[i] != none;
        if (out.rows[i].matched)
            matched_regions.push_back(i);
    }

    // Regions whose content the matched neighbours already carry.
    for (std::size_t i = 0; i < n; ++i) {
        // A matched region is never superseded, so it stays in the required count whenever it has
        // evidence. The totals below rely on this.
        if (out.rows[i].matched)
            continue;
        const TextRegion &a = regions[i];
        const double area = clipped_area(a);
        const std::string key = i < region_texts.size() ? ocr_match_key(region_texts[i]) : std::string();
        std::size_t count = 0;
        double sum = 0;
        bool same_text = false;
        for (const std::size_t j : matched_regions) {
            const TextRegion &b = regions[j];
            const double g = intersection(a, b);
            if (!(g > 0))
                continue;
            ++count;
            sum += g;
            // The same-text rule is for two structured regions only: one matched neighbour must
            // cover 45% of this region, lie on the same line and carry an equal, non-empty match
            // key. The empty-key test prevents two unread regions from passing as equal.
            if (!same_text && !key.empty() && flag_at(structured, i) && flag_at(structured, j) && g / area >= 0.45
                && vertical_overlap(a, b) / std::min(box_h(a), box_h(b)) >= 0.75
                && key == ocr_match_key(texts[matched_text[j]].text))
                same_text = true;
        }
        // Without equal text the neighbours must cover the region by area: two or more together
        // half of it, a single one 90%. For an area of 1000, shares of 300 and 250 suffice, but
        // one share of 550 does not.
        out.rows[i].superseded = same_text || (count >= 2 && sum / area >= 0.5) || (count >= 1 && sum / area >= 0.9);
    }

    std::uint64_t required = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Superseded regions leave the denominator as well as the count, so content already
        // carried by a neighbour does not lower the coverage.
        if (flag_at(evidence, i) && !out.rows[i].superseded) {
            ++required;
            out.audit.required_extent += out.rows[i].extent;
        }
    }

    // Groups in ascending root order, members in index order.
    std::vector<std::vector<std::size_t>> members(n);
    // Regions without evidence join no group, so a text matched to one of them is not accepted by
    // this audit.
    for (std::size_t i = 0; i < n; ++i)
        if (flag_at(evidence, i))
            members[find_root(parent, i)].push_back(i);
    // Marked by text index, so the accepted list comes out in the order of the input texts rather
    // than in group order.
    std::vector<char> accepted(texts.size(), 0);
    for (std::size_t root = 0; root < n; ++root) {
        const std::vector<std::size_t> &group = members[root];
        if (group.empty())
            continue;
        std::uint64_t group_required = 0;
        std::uint64_t group_recognized = 0;
        // Holds the last matched member; it is read only when exactly one was recognised, where it
        // names that one.
        std::size_t recognized_member = none;
        for (const std::size_t i : group) {
            if (!out.rows[i].superseded)
                ++group_required;
            if (out.rows[i].matched) {
                ++group_recognized;
                recognized_member = i;
            }
        }
        bool complete = false;
        // A lone required region has no neighbours to vouch for it, so its text must pass a
        // separate check of content, structure and confidence. The count leaves out superseded
        // members, so a larger group can come down to this case too.
        if (group_required == 1 && group_recognized == 1) {
            const ReconstructedText &t = texts[matched_text[recognized_member]];
            complete = is_safe_isolated_text_character(t.text, flag_at(structured, recognized_member), t.confidence);
        } else {
            // Larger groups are all or nothing: with two of three required regions matched,
            // neither matched text is accepted. A group whose members are all superseded compares
            // 0 with 0 and is complete, but adds nothing to the totals.
            complete = group_required == group_recognized;
        }
        for (const std::size_t i : group) {
            RegionAudit &row = out.rows[i];
            row.group_required = group_required;
            row.group_recognized = group_recognized;
            row.group_complete = complete;
            // Only matched members of a complete group qualify. With evidence extents of 10 and 5
            // in a complete group and 5 in an incomplete one, the recognised extent is 15 of 20
            // and the coverage 0.75.
            if (complete && row.matched) {
                accepted[matched_text[i]] = 1;
                ++out.audit.qualified_regions;
                out.audit.recognized_extent += row.extent;
            }
        }
    }
    for (std::size_t t = 0; t < texts.size(); ++t)
        if (accepted[t])
            out.audit.accepted.push_back(texts[t]);
    // The counts are unsigned, so the comparison comes before the subtraction to rule out wrapping
    // below zero.
    out.audit.missing_regions = required > out.audit.qualified_regions ? required - out.audit.qualified_regions : 0;
    out.audit.coverage =
        out.audit.required_extent > 0 ? out.audit.recognized_extent / out.audit.required_extent : 0.0;
    return out;
}

// One tab-separated row per region under a header line. The accepted column carries the region's
// match flag; group_complete tells whether its group passed as a whole.
std::string table_text(const std::vector<TextRegion> &regions, const std::vector<bool> &structured,
                       const std::vector<bool> &evidence, const std::vector<RegionAudit> &rows)
{
    std::ostringstream s;
    // Doubles in the table read the same whatever the process locale is.
    s.imbue(std::locale::classic());
    s << "region\tx0\ty0\tx1\ty1\tstructured\tevidence\taccepted\tsuperseded\tgroup_required\tgroup_recognized\t"
         "group_complete\textent\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TextRegion &r = regions[i];
        const RegionAudit &a = rows[i];
        s << i << '\t' << r.x0 << '\t' << r.y0 << '\t' << r.x1 << '\t' << r.y1 << '\t' << (flag_at(structured, i) ? 1 : 0)
          << '\t' << (flag_at(evidence, i) ? 1 : 0) << '\t' << (a.matched ? 1 : 0) << '\t' << (a.superseded ? 1 : 0)
          << '\t' << a.group_required << '\t' << a.group_recognized << '\t' << (a.group_complete ? 1 : 0) << '\t'
          << a.extent << '\n';
    }
    return s.str();
}

void write_debug_table(int page_index, const std::string &table)
{
    // The variable names the output directory; unset or empty means no file is written.
    const char *dir = std::getenv("PLEXA_SCAN_DEBUG_DIR");
    if (!dir || !*dir)
        return;
    // With the error_code overload a directory that cannot be made is reported here instead of
    // thrown, and the page simply goes without its table.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return;
    // File names count pages from one, so page index 0 writes page-1-completeness.tsv; truncation
    // replaces the table of an earlier run.
    const std::filesystem::path path =
        std::filesystem::path(dir) / ("page-" + std::to_string(page_index + 1) + "-completeness.tsv");
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file)
        file.write(table.data(), static_cast<std::streamsize>(table.size()));
}

// The longest dark vertical run per column of a pixel window.
bool column_run_at_least(const plexa::pdf::PageBitmap &page, int c0, int c1, int r0, int r1, int min_run)
{
    // Widened before the row offset is multiplied, so that large pages do not overflow int.
    const std::size_t width = static_cast<std::size_t>(page.width);
    for (int x = c0; x < c1; ++x) {
        int run = 0;
        for (int y = r0; y < r1; ++y) {
            const std::uint8_t *p = page.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            // Luma weights scaled by 1000 keep the test in integers: a pixel is dark below a
            // brightness of 150. One lighter pixel resets the run, so a broken line counts only by
            // its longest unbroken piece.
            if (299 * p[0] + 587 * p[1] + 114 * p[2] < 150000) {
                if (++run >= min_run)
                    return true;
            } else {
                run = 0;
            }
        }
    }
    return false;
}

// Total size in bytes of the match keys, used to compare two text lists for the same page: a list
// that recovers more characters scores higher.
std::size_t key_score(const std::vector<ReconstructedText> &texts)
{
    std::size_t score = 0;
    for (const ReconstructedText &t : texts)
        score += ocr_match_key(t.text).size();
    return score;
}

// One text must cover 65% of the region by itself. Two texts covering 40% each leave it uncovered,
// which is how a box read only in pieces stays open for the block reading.
bool covered(const TextRegion &region, const std::vector<ReconstructedText> &texts)
{
    const double area = clipped_area(region);
    return std::any_of(texts.begin(), texts.end(),
                       [&](const ReconstructedText &t) { return intersection(t, region) / area >= 0.65; });
}

// Takes the upper of the two middle values for an even count: 10, 20, 30, 40 gives 30. The list
// must not be empty, since the result is dereferenced; it is passed by value because the selection
// reorders it.
double upper_median(std::vector<double> values)
{
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

std::uint8_t upper_median(std::vector<std::uint8_t> values)
{
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Splits a block reading into normalised lines. Lines left empty after whitespace normalisation
// are dropped, so the result can be shorter than the number of line breaks suggests.
std::vector<std::string> block_lines(const std::string &reading)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= reading.size()) {
        const std::size_t end = reading.find_first_of("\r\n", start);
        const std::size_t stop = end == std::string::npos ? reading.size() : end;
        std::string line = normalize_ocr_whitespace(reading.substr(start, stop - start));
        if (!line.empty())
            lines.push_back(normalize_ocr_line_artifacts(normalize_ocr_engineering_units(std::move(line))));
        if (end == std::string::npos)
            break;
        // Skips the whole run of break characters, so a CR LF pair or blank lines act as one
        // separator.
        start = reading.find_first_not_of("\r\n", end);
        if (start == std::string::npos)
            break;
    }
    return lines;
}

} // namespace

namespace detail {

// Looks for a ruled line, such as a cell border, in the strip between two boxes. An unusable
// raster answers false, so a caller that needs certainty has to check the raster itself first.
bool vertical_rule_between(const plexa::pdf::PageBitmap &page, const TextRegion &a, const TextRegion &b)
{
    const int width = page.width;
    const int height = page.height;
    if (!usable_raster(page.pixels.size(), width, height))
        return false;
    const TextRegion &l = b.x0 < a.x0 ? b : a;
    const TextRegion &r = b.x0 < a.x0 ? a : b;
    const double hm = std::max({a.y1 - a.y0, b.y1 - b.y0, 1.0});
    // Window bounds are clamped while still double, since converting an out-of-range double to int
    // is undefined. The strip takes in a small margin beside the gap, and the lower bound on its
    // end keeps it at least one column wide.
    const int c0 = static_cast<int>(std::clamp(std::floor(std::min(r.x0, l.x1)) - 1, 0.0, double(width - 1)));
    const int c1 = std::max(static_cast<int>(std::min(std::ceil(std::max(r.x0, l.x1)) + 2, double(width))), c0 + 1);
    // The window reaches two box heights above and below the pair, because a rule is told from a
    // letter stem by running on past the text.
    const int r0 = static_cast<int>(std::clamp(std::floor(std::min(a.y0, b.y0) - 2 * hm), 0.0, double(height - 1)));
    const int r1 = std::max(static_cast<int>(std::min(std::ceil(std::max(a.y1, b.y1) + 2 * hm), double(height))),
                            r0 + 1);
    // For boxes 20 pixels high on one line the window has up to 100 rows and the run must reach
    // 45, more than twice the text height. The minimum of 12 covers very low boxes.
    const int min_run = std::max(static_cast<int>(std::round(2.25 * hm)), 12);
    return column_run_at_least(page, c0, c1, r0, r1, min_run);
}

} // namespace detail

// Withdraws regions whose reading is classed as immutable: their evidence flag and region text are
// cleared and texts lying over them are removed. An audit given the changed flags no longer
// requires these regions.
void bypass_immutable_recognized_regions(const std::vector<TextRegion> &regions,
                                         const std::vector<std::vector<RecognizedText>> &readings,
                                         std::vector<bool> &evidence, std::vector<std::string> &region_texts,
                                         std::vector<ReconstructedText> &texts, PageRewriteReport &report)
{
    std::vector<const TextRegion *> bypassed;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        // Noted before the text can be cleared below. Without a winning text the region's separate
        // readings are asked for a consensus, and if there is none the role counts as uncertain.
        const bool has_winner = i < region_texts.size() && !region_texts[i].empty();
        std::string reading = has_winner ? region_texts[i] : std::string();
        if (reading.empty() && i < readings.size() && !readings[i].empty())
            if (const std::optional<RecognizedText> agreed = consensus_reading(readings[i], 0.82))
                reading = agreed->text;
        const OcrTextRole role = reading.empty() ? OcrTextRole::uncertain : classify_ocr_text_role(reading);
        switch (role) {
        case OcrTextRole::natural: ++report.role_natural; break;
        case OcrTextRole::immutable: ++report.role_immutable; break;
        case OcrTextRole::mixed: ++report.role_mixed; break;
        default: ++report.role_uncertain; break;
        }
        // The role has been counted by now, but a region with neither a winning text nor evidence
        // has nothing to withdraw and is not reported as bypassed.
        if (role != OcrTextRole::immutable || reading.empty() || !(has_winner || flag_at(evidence, i)))
            continue;
        // Pointers into the region list stay valid because the list is const here and is not
        // resized before the removal below.
        bypassed.push_back(&regions[i]);
        if (i < evidence.size())
            evidence[i] = false;
        if (i < region_texts.size())
            region_texts[i].clear();
        ++report.bypassed_post;
    }
    if (bypassed.empty())
        return;
    remove_texts_if(texts, [&](const ReconstructedText &t) {
        return std::any_of(bypassed.begin(), bypassed.end(),
                           [&](const TextRegion *r) { return smaller_box_overlap(t, *r) >= 0.55; });
    });
}

// Three letters or fewer are removed and four are kept; ASCII digits and punctuation do not help a
// text to stay.
void remove_texts_with_few_letters(std::vector<ReconstructedText> &texts)
{
    remove_texts_if(texts, [](const ReconstructedText &t) { return letter_count(t.text) <= 3; });
}

// The overlap is taken relative to the smaller box, so a short text inside a long evidence line is
// removed, and so is a long text that covers a short evidence box.
void remove_texts_over_embedded_evidence(std::vector<ReconstructedText> &texts,
                                         const std::vector<ReconstructedText> &evidence)
{
    remove_texts_if(texts, [&](const ReconstructedText &t) {
        return std::any_of(evidence.begin(), evidence.end(),
                           [&](const ReconstructedText &e) { return smaller_box_overlap(t, e) >= 0.55; });
    });
}

CompletenessAudit audit_ocr_completeness(const std::vector<TextRegion> &regions, const std::vector<bool> &structured,
                                         const std::vector<bool> &evidence,
                                         const std::vector<std::string> &region_texts,
                                         const std::vector<ReconstructedText> &texts, int page_index)
{
    AuditOutcome outcome = run_audit(regions, structured, evidence, region_texts, texts);
    if (!regions.empty()) {
        const char *dir = std::getenv("PLEXA_SCAN_DEBUG_DIR");
        // The variable is tested here as well so that the table is not built on runs without
        // debugging.
        if (dir && *dir)
            write_debug_table(page_index, table_text(regions, structured, evidence, outcome.rows));
    }
    // The move is explicit because a member of a local object is not moved implicitly on return;
    // without it the accepted texts would be copied.
    return std::move(outcome.audit);
}

// Runs the audit afresh and returns the same table the debug file would get for these arguments.
// Without regions the result is empty, with no header line either.
std::string completeness_table(const std::vector<TextRegion> &regions, const std::vector<bool> &structured,
                               const std::vector<bool> &evidence, const std::vector<std::string> &region_texts,
                               const std::vector<ReconstructedText> &texts)
{
    if (regions.empty())
        return {};
    const AuditOutcome outcome = run_audit(regions, structured, evidence, region_texts, texts);
    return table_text(regions, structured, evidence, outcome.rows);
}

// Replaces fragments by the full lines of a block reading, but only when image and fragments both
// support each line. One failed check returns the fragments unchanged, so a caller sees either the
// whole block completed or nothing altered.
std::vector<ReconstructedText> complete_multiline_text_block(const std::vector<std::uint8_t> &pixels, int width,
                                                             int height, const TextRegion &block,
                                                             const std::string &reading, double confidence,
                                                             const std::vector<ReconstructedText> &fragments)
{
    const std::vector<std::string> lines = block_lines(reading);
    const std::size_t n = lines.size();
    if (n < 2 || n > 8 || confidence < 0.7)
        return fragments;
    if (!detail::usable_raster(pixels.size(), width, height))
        return fragments;
    // The block is clamped to the page and kept at least one pixel wide and high, so the indexing
    // below stays inside the raster.
    const int bx0 = static_cast<int>(std::clamp(std::floor(block.x0), 0.0, double(width - 1)));
    const int by0 = static_cast<int>(std::clamp(std::floor(block.y0), 0.0, double(height - 1)));
    const int bx1 = std::max(static_cast<int>(std::min(std::ceil(block.x1), double(width))), bx0 + 1);
    const int by1 = std::max(static_cast<int>(std::min(std::ceil(block.y1), double(height))), by0 + 1);
    const int rows = by1 - by0;
    const int cols = bx1 - bx0;
    // Fewer than six rows per line leaves too little room for the cuts, which need four rows per
    // band.
    if (rows < 6 * static_cast<int>(n))
        return fragments;

    std::vector<int> grey(static_cast<std::size_t>(rows) * cols);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            grey[static_cast<std::size_t>(y) * cols + x] =
                detail::luminance(pixels.data() + (static_cast<std::size_t>(by0 + y) * width + (bx0 + x)) * 4);
    std::vector<int> sorted = grey;
    // The upper quartile of brightness stands for the paper, which holds as long as ink fills less
    // than three quarters of the block.
    const auto at = sorted.begin() + static_cast<std::ptrdiff_t>(3 * sorted.size() / 4);
    std::nth_element(sorted.begin(), at, sorted.end());
    // The dark limit lies 22 below the paper level, held between 125 and 235: a quartile of 240
    // gives 218, and a quartile of 100 is raised to 147 and gives 125.
    const int dark = std::min(std::max(*at, 147), 257) - 22;

    std::vector<int> profile(static_cast<std::size_t>(rows), 0);
    const int rule = static_cast<int>(std::floor(0.75 * cols));
    for (int y = 0; y < rows; ++y) {
        int count = 0;
        for (int x = 0; x < cols; ++x)
            count += grey[static_cast<std::size_t>(y) * cols + x] <= dark;
        // A row dark over three quarters of its width is taken for a horizontal rule and counted
        // as empty; otherwise it would repel the cuts and stretch the line boxes.
        profile[static_cast<std::size_t>(y)] = count >= rule ? 0 : count;
    }

    // Cuts near the even split, at the emptiest row.
    std::vector<int> cut(n + 1, 0);
    cut[n] = rows;
    const int ni = static_cast<int>(n);
    for (int i = 1; i < ni; ++i) {
        // With 60 rows and three lines the first cut is sought around row 20, five rows either
        // way, so from 15 to 25. The window is narrowed to leave at least four rows for each band
        // above and below.
        const int s = static_cast<int>(std::round(double(rows) * i / ni));
        const int q = std::max(static_cast<int>(std::round(double(rows) / (4.0 * ni))), 2);
        const int lo = std::max(cut[i - 1] + 4, s - q);
        const int hi = std::min(s + q, rows - 4 * (ni - i));
        if (lo > hi)
            return fragments;
        int best = lo;
        for (int y = lo + 1; y <= hi; ++y) {
            const int p = profile[static_cast<std::size_t>(y)];
            const int bp = profile[static_cast<std::size_t>(best)];
            // Among equally empty rows the one nearest the even split wins, and at equal distance
            // the upper one.
            if (p < bp || (p == bp && std::abs(y - s) < std::abs(best - s)))
                best = y;
        }
        cut[i] = best;
    }

    std::vector<ReconstructedText> bands(n);
    for (std::size_t k = 0; k < n; ++k) {
        int minx = cols, miny = rows, maxx = -1, maxy = -1;
        for (int y = cut[k]; y < cut[k + 1]; ++y) {
            // Skips empty rows and those zeroed as rules, so that a rule does not widen the line's
            // box.
            if (profile[static_cast<std::size_t>(y)] == 0)
                continue;
            for (int x = 0; x < cols; ++x) {
                if (grey[static_cast<std::size_t>(y) * cols + x] > dark)
                    continue;
                minx = std::min(minx, x);
                maxx = std::max(maxx, x);
                miny = std::min(miny, y);
                maxy = std::max(maxy, y);
            }
        }
        // A band without ink means the reading has more lines than the image shows.
        if (maxx < 0)
            return fragments;
        ReconstructedText &b = bands[k];
        // The ink box gets one pixel of margin, with exclusive right and lower edges: ink in
        // columns 5 to 40 of a block starting at 100 gives 104 to 142. Clamping to the cuts keeps
        // neighbouring lines from overlapping.
        b.x0 = std::max(bx0 + minx - 1, bx0);
        b.y0 = std::max(by0 + miny - 1, by0 + cut[k]);
        b.x1 = std::min(bx0 + maxx + 2, bx1);
        b.y1 = std::min(by0 + maxy + 2, by0 + cut[k + 1]);
    }

    // Every line must be found among the fragments.
    std::vector<char> member(fragments.size(), 0);
    std::vector<std::vector<std::size_t>> line_members(n);
    std::vector<std::string> fragment_keys(fragments.size());
    for (std::size_t f = 0; f < fragments.size(); ++f)
        fragment_keys[f] = ocr_match_key(fragments[f].text);
    for (std::size_t k = 0; k < n; ++k) {
        const std::string key = ocr_match_key(lines[k]);
        // A key under four bytes would be found in fragments too easily to prove the line.
        if (key.size() < 4)
            return fragments;
        const ReconstructedText &b = bands[k];
        const double bh = box_h(b);
        std::size_t matched = 0;
        for (std::size_t f = 0; f < fragments.size(); ++f) {
            const ReconstructedText &t = fragments[f];
            const std::string &fk = fragment_keys[f];
            const double cy = (t.y0 + t.y1) / 2;
            // The fragment's centre may lie outside the band by a fifth of its height. A fragment
            // near a cut can therefore support two lines; it is still removed only once.
            if (cy < b.y0 - 0.2 * bh || cy > b.y1 + 0.2 * bh)
                continue;
            if (!(std::min(t.x1, b.x1) - std::max(t.x0, b.x0) > 0))
                continue;
            // A fragment counts only if its key has at least three bytes and occurs unchanged
            // inside the line's key.
            if (fk.size() < 3 || fk.size() > key.size() || key.find(fk) == std::string::npos)
                continue;
            matched += fk.size();
            line_members[k].push_back(f);
            member[f] = 1;
        }
        // Capped because fragments with overlapping or repeated keys can add up to more than the
        // line itself.
        const double share = std::min(double(matched) / double(key.size()), 1.0);
        // For a key of 20 bytes, two fragments of 5 and 4 reach 0.45 and suffice, while a single
        // fragment must supply 12. Several independent pieces are stronger support than one.
        if (line_members[k].empty() || share < 0.45 || (line_members[k].size() == 1 && share < 0.6))
            return fragments;
    }

    std::vector<ReconstructedText> result;
    // Untouched fragments keep their order and the completed lines follow from top to bottom, so
    // indices into the input list do not hold for the result.
    for (std::size_t f = 0; f < fragments.size(); ++f)
        if (!member[f])
            result.push_back(fragments[f]);
    for (std::size_t k = 0; k < n; ++k) {
        ReconstructedText t;
        t.text = lines[k];
        t.confidence = confidence;
        t.x0 = bands[k].x0;
        t.y0 = bands[k].y0;
        t.x1 = bands[k].x1;
        t.y1 = bands[k].y1;
        std::vector<std::uint8_t> red, green, blue;
        for (const std::size_t f : line_members[k]) {
            red.push_back(fragments[f].ink_red);
            green.push_back(fragments[f].ink_green);
            blue.push_back(fragments[f].ink_blue);
        }
        // The median is taken per channel, so one fragment with an odd colour does not tint the
        // line. The member list cannot be empty here, as the check above has refused such lines.
        t.ink_red = upper_median(red);
        t.ink_green = upper_median(green);
        t.ink_blue = upper_median(blue);
        result.push_back(std::move(t));
    }
    return result;
}

// Looks for pairs of tall structured boxes side by side that the texts do not cover, reads each
// pair as one block and keeps the result only if it recovers more text. Completed blocks feed into
// the list the later pairs are tested against.
std::vector<ReconstructedText> complete_structured_multiline_blocks(const plexa::pdf::PageBitmap &page,
                                                                    const std::vector<TextRegion> &regions,
                                                                    const std::vector<bool> &structured,
                                                                    plexa::ocr::IOcrEngine *engine,
                                                                    const std::vector<ReconstructedText> &texts,
                                                                    std::vector<std::string> &log)
{
    // A flag list of another length cannot be paired with the regions, and the height median below
    // needs at least one text.
    if (!engine || texts.empty() || structured.size() != regions.size())
        return texts;
    std::vector<double> heights;
    heights.reserve(texts.size());
    for (const ReconstructedText &t : texts)
        heights.push_back(box_h(t));
    // Tall means well above a usual line, hence likely to hold several: a median height of 20 sets
    // the limit at 29, a median of 12 falls back to 26. It is taken from the input texts and does
    // not shift as blocks are completed.
    const double tall = std::max(1.45 * upper_median(heights), 26.0);

    std::vector<ReconstructedText> current = texts;
    std::size_t completed = 0;
    const bool raster = page.width >= 1 && page.height >= 1 && !page.pixels.empty()
                        && detail::usable_raster(page.pixels.size(), page.width, page.height);
    for (std::size_t ia = 0; ia < regions.size(); ++ia) {
        const TextRegion &a = regions[ia];
        if (!structured[ia] || box_h(a) < tall || covered(a, current))
            continue;
        for (std::size_t ib = ia + 1; ib < regions.size(); ++ib) {
            const TextRegion &b = regions[ib];
            if (!structured[ib])
                continue;
            const double ha = box_h(a);
            const double hb = box_h(b);
            // The two boxes must look like halves of one block: heights within 20% of each other
            // and a vertical overlap of 90% of the lower one.
            if (std::max(ha, hb) / std::min(ha, hb) > 1.2 || covered(b, current)
                || vertical_overlap(a, b) < 0.9 * std::min(ha, hb))
                continue;
            const TextRegion &l = b.x0 < a.x0 ? b : a;
            const TextRegion &r = b.x0 < a.x0 ? a : b;
            const double big = std::max(ha, hb);
            const double gap = r.x0 - l.x1;
            // For a taller box of 50 pixels the sides may overlap by 5 or stand up to 15 apart.
            if (gap < -0.1 * big || gap > 0.3 * big)
                continue;
            // The raster flag comes first because the rule test answers false on an unusable
            // raster, which would otherwise read as no rule present.
            if (!raster || detail::vertical_rule_between(page, a, b))
                continue;

            const TextRegion block{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1),
                                   std::max(a.y1, b.y1), std::max(a.score, b.score)};
            // Only the original and the stretched variants are read: the
            // kinds after them are not made.
            std::vector<OcrImageVariant> variants = detail::make_first_ocr_variants(
                crop_page_bitmap(page, page.width, page.height, static_cast<int>(std::floor(block.x0)),
                                 static_cast<int>(std::floor(block.y0)), static_cast<int>(std::ceil(block.x1)),
                                 static_cast<int>(std::ceil(block.y1))),
                2);
            std::vector<plexa::ocr::TextCrop> crops;
            for (OcrImageVariant &v : variants)
                crops.push_back(std::move(v.image));
            plexa::ocr::OcrOptions options;
            options.language = "en";
            // Block granularity is needed to get line breaks in the reading; a reading of a single
            // line is refused by the completion step.
            options.granularity = plexa::ocr::OcrGranularity::block;
            std::vector<RecognizedText> block_readings;
            try {
                block_readings = engine->recognize(crops, options);
            } catch (const std::exception &e) {
                log.push_back(std::string("structured block OCR failed: ") + e.what());
                // A failed reading costs only this pair; the texts gathered so far are kept and
                // the search goes on.
                continue;
            }
            // The bar starts at the present list's score and must be exceeded. A refused
            // completion returns that list unchanged with an equal score, so it is not counted as
            // a success.
            std::size_t best_score = key_score(current);
            std::optional<std::vector<ReconstructedText>> best;
            for (const RecognizedText &reading : block_readings) {
                // Each reading is tried against the same present list, not on top of another
                // candidate, so the variants compete and one at most is taken.
                std::vector<ReconstructedText> candidate = complete_multiline_text_block(
                    page.pixels, page.width, page.height, block, reading.text, reading.confidence, current);
                const std::size_t score = key_score(candidate);
                if (score > best_score) {
                    best_score = score;
                    best = std::move(candidate);
                }
            }
            if (best) {
                current = std::move(*best);
                ++completed;
            }
        }
    }
    if (completed > 0)
        log.push_back("completed " + std::to_string(completed)
                      + " structured multi-line OCR block(s) from corroborated fragments");
    return current;
}

} // namespace plexa::scan_pdf
