/*
 * Joins rows of page text into paragraphs. One pass links two rows when drawing style, part order
 * and geometry make the second the next line of the first, and no rule or neighbouring column
 * speaks against it. Another pass walks the links and stops at a fork, a change of line pitch or
 * wording that does not carry on. The indexed and pairwise entry points share these tests; the
 * indexes only narrow the candidates, so they must return a superset of what the tests accept.
 * Every row ends up in exactly one paragraph.
 */
#include "pdf/reader/NativeTextLayout.h"

#include "pdf/reader/LayoutGeometry_p.h"
#include "pdf/reader/NativeTextLayout_p.h"
#include "pdf/reader/TextLayout_p.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <unordered_map>

namespace plexa::translation::layout {

using namespace detail;

namespace {

// Any byte that is not a letter ends a word, so "Don't stop" gives don, t, stop. Digits and
// punctuation leave nothing behind, and text without letters gives an empty list.
std::vector<std::string> split_words(const std::string &text)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        const unsigned char b = (unsigned char)c;
        if (is_letter(b)) {
            word += is_upper(b) ? char(b - 'A' + 'a') : char(b);
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before it collects
            // the next word.
            word.clear();
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

// The comparison is exact, so the word must already be in lower case, as split_words returns it.
bool is_continuation_word(const std::string &word)
{
    static constexpr std::array<const char *, 20> words = {
        "a",  "an", "and",  "as", "at", "between", "by",   "for", "from",   "into",
        "in", "of", "on",   "or", "the", "than",   "to",  "unless", "with", "without"};
    return std::any_of(words.begin(), words.end(), [&](const char *w) { return word == w; });
}

std::size_t first_non_blank(const std::string &text)
{
    std::size_t p = 0;
    while (p < text.size() && is_blank((unsigned char)text[p]))
        ++p;
    return p;
}

// "1. Scope of the work" passes with four words after its number; "2) See above" has only two and
// does not.
bool is_numbered(const std::string &text)
{
    std::size_t p = 0;
    while (p < text.size() && is_white((unsigned char)text[p]))
        ++p;
    const std::size_t digits = p;
    while (p < text.size() && is_digit((unsigned char)text[p]))
        ++p;
    // The length test comes first because both the mark and the character after it are read. "3.1
    // Scope" fails here, since a digit follows the point.
    if (p == digits || p + 1 >= text.size() || (text[p] != '.' && text[p] != ')') || !is_white((unsigned char)text[p + 1]))
        return false;
    return split_words(text).size() > 3;
}

// The rows of a page with the indexes the links need: rows by the part id
// they start with, and rows with a finite baseline sorted by it.
class Paragraphs
{
public:
    // Rows and barriers are kept by reference, so both vectors must outlive the object and stay
    // unchanged while it is in use.
    Paragraphs(const std::vector<NativeTextRow> &rows, const std::vector<NativeTextBarrier> &barriers, bool indexed)
        : rows(rows), barriers(barriers), barrierIndex(barriers), indexed(indexed)
    {
        if (!indexed)
            return;
        for (std::size_t k = 0; k < rows.size(); ++k) {
            // Positions are added in ascending order, so run() meets the candidates in the same
            // order as the full scan does.
            byFirstPart[rows[k].part_id].push_back(k);
            // A NaN baseline would break the ordering that the sort and the binary search rely on.
            if (std::isfinite(rows[k].baseline))
                byBaseline.push_back(k);
        }
        std::stable_sort(byBaseline.begin(), byBaseline.end(),
                         [&](std::size_t a, std::size_t b) { return rows[a].baseline < rows[b].baseline; });
        // Rows on one baseline run across a whole table; a row beside another
        // starts within 40 sizes of it, so cells of (baseline, start) narrow the
        // search further. Cells are sized on the typical row.
        std::vector<double> sizes;
        for (const NativeTextRow &r : rows)
            if (std::isfinite(r.size) && r.size > 0)
                sizes.push_back(r.size);
        if (!sizes.empty()) {
            // The middle size sets the cells, so a few huge headings do not stretch them. A middle
            // size of 10 gives cells 3 high and 400 wide.
            std::nth_element(sizes.begin(), sizes.begin() + std::ptrdiff_t(sizes.size() / 2), sizes.end());
            cellV = 0.3 * sizes[sizes.size() / 2];
            cellU = 40 * sizes[sizes.size() / 2];
        }
        for (std::size_t k : byBaseline) {
            std::int64_t cv = 0, cu = 0;
            if (cellOf(rows[k].baseline, rows[k].start_advance, &cv, &cu))
                cells[cellKey(cv, cu)].push_back(k);
        }
    }

    // Links are gathered in both directions for all rows before any chain is walked, because
    // chain() must know whether a row has rivals on either side.
    std::vector<NativeTextParagraph> run()
    {
        const std::size_t n = rows.size();
        successors.assign(n, {});
        predecessors.assign(n, {});
        for (std::size_t i = 0; i < n; ++i) {
            if (indexed) {
                if (rows[i].last_part_id < 0)
                    continue;
                const std::int64_t next = std::int64_t(rows[i].last_part_id) + 1;
                // A last part id of INT32_MAX has no successor, and narrowing the sum to 32 bits
                // would produce a wrong key.
                if (next > INT32_MAX)
                    continue;
                auto it = byFirstPart.find(std::int32_t(next));
                if (it == byFirstPart.end())
                    continue;
                for (std::size_t j : it->second)
                    if (j != i && links(i, j))
                        successors[i].push_back(j), predecessors[j].push_back(i);
            } else {
                for (std::size_t j = 0; j < n; ++j)
                    if (j != i && links(i, j))
                        successors[i].push_back(j), predecessors[j].push_back(i);
            }
        }
        visited.assign(n, 0);
        std::vector<NativeTextParagraph> paragraphs;
        // Chains start first at rows with no predecessor or with several, since no chain can run
        // into those. Starting in the middle would cut a paragraph in two.
        for (std::size_t j = 0; j < n; ++j)
            if (!visited[j] && predecessors[j].size() != 1)
                paragraphs.push_back(chain(j));
        // What remains has one predecessor whose chain stopped short of it, for example at a new
        // sentence. These paragraphs are appended last, so the result does not follow row order.
        for (std::size_t k = 0; k < n; ++k)
            if (!visited[k])
                paragraphs.push_back(chain(k));
        return paragraphs;
    }

private:
    // Whether row j can be the line directly below row i. The cheap comparisons come first and the
    // searches over barriers and neighbouring columns last. The conditions are mostly written as
    // negated acceptances, so that a NaN refuses the link.
    bool links(std::size_t i, std::size_t j) const
    {
        const NativeTextRow &u = rows[i];
        const NativeTextRow &w = rows[j];
        if (!(u.font && u.font == w.font && u.render_mode == 0 && w.render_mode == 0 && u.color == w.color))
            return false;
        const double m = std::min(u.size, w.size);
        if (!(m > 0 && std::fabs(u.size - w.size) <= 0.001 * m) || !(angle_distance(u.angle, w.angle) <= 0.01))
            return false;
        if (!u.contiguous || !w.contiguous || u.barrier_split || w.barrier_split)
            return false;
        if (u.last_part_id < 0 || std::int64_t(w.part_id) != std::int64_t(u.last_part_id) + 1)
            return false;
        // The next row may carry on in the same text object or open the one directly after it; the
        // sum is 64-bit so that it cannot wrap.
        if (u.last_text_object < 0
            || (std::int64_t(w.text_object) != u.last_text_object
                && std::int64_t(w.text_object) != std::int64_t(u.last_text_object) + 1))
            return false;
        const double g = u.size;
        // Line pitch in sizes, positive when j lies below i. At size 10, baselines 700 and 688
        // give 1.2 and pass; the starts may then differ by at most 2.
        const double distance = (u.baseline - w.baseline) / g;
        if (!(distance >= 0.8 && distance <= 1.65) || !(std::fabs(u.start_advance - w.start_advance) <= 0.2 * g))
            return false;
        const Frame frame(u.angle);
        const FrameBox bu = frame_box(frame, u.corners), bw = frame_box(frame, w.corners);
        // The boxes must be clear of each other between the lines and overlap along them. The
        // second part also makes c1 greater than c0 below.
        if (!(bu.v0 > bw.v1) || !(bu.u1 > bw.u0 && bw.u1 > bu.u0))
            return false;
        const double c0 = std::max(bu.u0, bw.u0), c1 = std::min(bu.u1, bw.u1);
        // The ends of an accepted rule lie up to 0.01 sizes from its middle, so the window is
        // widened by slightly more than that.
        if (indexed)
            barrierIndex.query(frame, c0, c1, bw.v1 - 0.011 * g, bu.v0 + 0.011 * g, &scratch);
        const std::size_t count = indexed ? scratch.size() : barriers.size();
        for (std::size_t k = 0; k < count; ++k) {
            const NativeTextBarrier &b = barriers[indexed ? scratch[k] : k];
            const double bu0 = frame.u({b.x0, b.y0}), bv0 = frame.v({b.x0, b.y0});
            const double bu1 = frame.u({b.x1, b.y1}), bv1 = frame.v({b.x1, b.y1});
            if (!(std::fabs(bv0 - bv1) <= 0.02 * g))
                continue;
            const double mv = (bv0 + bv1) / 2;
            if (!(mv >= bw.v1 && mv <= bu.v0))
                continue;
            // A rule separates the rows when it covers at least half of their shared width: across
            // 0 to 100, a rule from 20 to 70 blocks and one from 20 to 60 does not. A rule off to
            // the side gives a negative length and is ignored.
            const double clipped = std::min(std::max(bu0, bu1), c1) - std::max(std::min(bu0, bu1), c0);
            if (clipped >= (c1 - c0) / 2)
                return false;
        }
        return !column_beside(i, j, frame, bu, bw);
    }

    // Rows whose baseline lies within `reach` of `baseline`, a superset.
    void near_baseline(double baseline, double reach, std::vector<std::size_t> *out) const
    {
        out->clear();
        if (!indexed) {
            for (std::size_t k = 0; k < rows.size(); ++k)
                out->push_back(k);
            return;
        }
        // The callers test the distance by subtraction, which rounds differently from these
        // bounds. The slack keeps a row right at the limit from being lost.
        const double slack = reach * 1e-9 + std::fabs(baseline) * 1e-12;
        const double lo = baseline - reach - slack, hi = baseline + reach + slack;
        auto first = std::lower_bound(byBaseline.begin(), byBaseline.end(), lo,
                                      [&](std::size_t k, double value) { return rows[k].baseline < value; });
        for (auto it = first; it != byBaseline.end() && rows[*it].baseline <= hi; ++it)
            out->push_back(*it);
    }

    // Different cells may share a key, so whoever reads a bucket must check the cell again.
    static std::uint64_t cellKey(std::int64_t cv, std::int64_t cu)
    {
        return std::uint64_t(cv) * 0x9E3779B97F4A7C15ull ^ std::uint64_t(cu);
    }

    bool cellOf(double baseline, double start, std::int64_t *cv, std::int64_t *cu) const
    {
        // The limit keeps the conversion to 64-bit integers defined and also turns away NaN and
        // infinity.
        const double fv = std::floor(baseline / cellV), fu = std::floor(start / cellU);
        if (!(std::fabs(fv) < 1e15) || !(std::fabs(fu) < 1e15))
            return false;
        *cv = std::int64_t(fv), *cu = std::int64_t(fu);
        return true;
    }

    // Rows whose baseline lies within `reachV` of `baseline` and whose start
    // lies within `reachU` of `start`, a superset; rows with a start that is
    // not finite can never be within reach.
    void near_row(double baseline, double reachV, double start, double reachU, std::vector<std::size_t> *out) const
    {
        std::int64_t v0 = 0, u0 = 0, v1 = 0, u1 = 0;
        const double slackV = reachV * 1e-9 + std::fabs(baseline) * 1e-12;
        const double slackU = reachU * 1e-9 + std::fabs(start) * 1e-12;
        // Falls back to the baseline search when a corner of the window has no cell or when the
        // window covers more than 64 cells, as it can for a row far larger than the middle size.
        // With cells of 3 by 400, a size 10 row at baseline 700 and start 72 visits 2 by 3 cells.
        if (!indexed || cells.empty() || !cellOf(baseline - reachV - slackV, start - reachU - slackU, &v0, &u0)
            || !cellOf(baseline + reachV + slackV, start + reachU + slackU, &v1, &u1)
            || double(v1 - v0 + 1) * double(u1 - u0 + 1) > 64) {
            near_baseline(baseline, reachV, out);
            return;
        }
        out->clear();
        for (std::int64_t cv = v0; cv <= v1; ++cv)
            for (std::int64_t cu = u0; cu <= u1; ++cu) {
                auto it = cells.find(cellKey(cv, cu));
                if (it == cells.end())
                    continue;
                for (std::size_t k : it->second) {
                    std::int64_t rv = 0, ru = 0;
                    cellOf(rows[k].baseline, rows[k].start_advance, &rv, &ru);
                    if (rv == cv && ru == cu) // another cell may share the hash
                        out->push_back(k);
                }
            }
    }

    // Detects side by side columns: a row p beside i, and a row q below p and beside j. Only
    // geometry counts, so close columns of prose qualify as well as table cells.
    bool column_beside(std::size_t ui, std::size_t wi, const Frame &frame, const FrameBox &bu, const FrameBox &bw) const
    {
        const NativeTextRow &u = rows[ui];
        const NativeTextRow &w = rows[wi];
        const double g = u.size;
        // A neighbour must clear the row by more than 0.3 sizes. At size 10, a row from 72 to 150
        // has a neighbour at 200 but not at 152.
        const double uLow = bu.u0 - 0.3 * g, uHigh = bu.u1 + 0.3 * g;
        const double wLow = bw.u0 - 0.3 * g, wHigh = bw.u1 + 0.3 * g;
        // Two buffers are needed because the inner search runs while the outer list is still being
        // read.
        std::vector<std::size_t> &beside = besideScratch, &below = belowScratch;
        near_row(u.baseline, 0.15 * g, u.start_advance, 40 * g, &beside);
        for (std::size_t pi : beside) {
            const NativeTextRow &p = rows[pi];
            if (pi == ui || pi == wi || !(angle_distance(p.angle, u.angle) <= 0.01)
                || !(std::fabs(p.baseline - u.baseline) <= 0.15 * g)
                || !(std::fabs(p.start_advance - u.start_advance) <= 40 * g))
                continue;
            const FrameBox bp = frame_box(frame, p.corners);
            if (!(bp.u1 < uLow || bp.u0 > uHigh))
                continue;
            // The lower neighbour must start within 0.2 sizes of the upper one, so that both
            // belong to one column.
            near_row(w.baseline, 0.15 * g, p.start_advance, 0.2 * g, &below);
            for (std::size_t qi : below) {
                const NativeTextRow &q = rows[qi];
                if (qi == ui || qi == wi || !(angle_distance(q.angle, u.angle) <= 0.01)
                    || !(std::fabs(q.baseline - w.baseline) <= 0.15 * g)
                    || !(std::fabs(q.start_advance - p.start_advance) <= 0.2 * g))
                    continue;
                const FrameBox bq = frame_box(frame, q.corners);
                if (bq.u1 < wLow || bq.u0 > wHigh)
                    return true;
            }
        }
        return false;
    }

    // Judges by wording whether n carries on from c. `gathered` counts the rows already in the
    // paragraph, c included.
    bool continues_sentence(const NativeTextRow &c, const NativeTextRow &n, bool numbered, std::size_t gathered) const
    {
        std::size_t last = c.text.size();
        while (last > 0 && is_blank((unsigned char)c.text[last - 1]))
            --last;
        // Closing punctuation ends the paragraph, and so does a trailing hyphen. A blank row ends
        // it too.
        if (last == 0 || std::string_view(".?!:;-").find(c.text[last - 1]) != std::string_view::npos)
            return false;
        const std::string &t = n.text;
        const std::size_t p = first_non_blank(t);
        if (p >= t.size() || t[p] == '*' || t[p] == '+' || t[p] == '-')
            return false;
        // These marks take three bytes in UTF-8, so they are compared as whole sequences.
        if (t.size() - p >= 3 && (t.compare(p, 3, "\xE2\x80\xA2") == 0 || t.compare(p, 3, "\xE2\x97\x8F") == 0))
            return false;
        // A single letter label such as "a) " or "b. " opens a new item.
        if (is_letter((unsigned char)t[p]) && t.size() - p >= 3 && (t[p + 1] == ')' || t[p + 1] == '.')
            && is_white((unsigned char)t[p + 2]))
            return false;
        std::size_t q = p;
        while (q < t.size() && is_digit((unsigned char)t[q]))
            ++q;
        // No blank is required after the mark, unlike in is_numbered, so a row opening with "2.5
        // mm" also starts anew.
        if (q > p && q < t.size() && (t[q] == '.' || t[q] == ')'))
            return false;
        const std::vector<std::string> a = split_words(c.text);
        const std::vector<std::string> b = split_words(t);
        if (a.empty() || b.empty())
            return false;
        // Inside a numbered item, any row that passed the checks above belongs to the item.
        if (numbered)
            return true;
        // "Summary of" followed by "results" joins through its last word. A lone word such as "of"
        // gives no evidence, hence the minimum of two.
        if (a.size() >= 2 && (is_continuation_word(a.back()) || (b.size() >= 2 && is_continuation_word(b.front()))))
            return true;
        // A run of single words goes on only while it narrows: at size 10, a word 60 wide must be
        // followed by one under 58. The run needs two rows already gathered, so this rule cannot
        // make the first join.
        if (gathered >= 2 && a.size() == 1 && b.size() == 1) {
            const Frame frame(c.angle);
            const FrameBox bc = frame_box(frame, c.corners), bn = frame_box(frame, n.corners);
            return bn.u1 - bn.u0 < bc.u1 - bc.u0 - 0.2 * c.size;
        }
        // Without positive evidence the rows stay apart, even if their geometry fits.
        return false;
    }

    // Follows links from `start` and marks each row as taken. The paragraph records the rows' own
    // `index` values, not their positions in the input.
    NativeTextParagraph chain(std::size_t start)
    {
        NativeTextParagraph paragraph;
        // Decided once from the first row, since the later rows of a numbered item carry no
        // number.
        const bool numbered = is_numbered(rows[start].text);
        double d = 0;
        std::size_t current = start;
        for (;;) {
            if (visited[current])
                break;
            visited[current] = 1;
            const NativeTextRow &c = rows[current];
            paragraph.rows.push_back(c.index);
            if (!paragraph.text.empty())
                paragraph.text += ' ';
            paragraph.text += c.text;
            if (successors[current].size() != 1)
                break;
            const std::size_t next = successors[current].front();
            // A link counts only if it is the sole one on both sides; a row with two possible
            // predecessors starts its own paragraph. The visited test stops at rows another chain
            // has taken.
            if (predecessors[next].size() != 1 || visited[next])
                break;
            const NativeTextRow &n = rows[next];
            const double a = c.baseline - n.baseline;
            // Zero means no pitch is known yet. Each pitch is compared with the one before it: at
            // size 10, 12 then 13 passes, while 12 then 14 breaks.
            if (d > 0 && std::fabs(a - d) > 0.12 * c.size)
                break;
            if (!continues_sentence(c, n, numbered, paragraph.rows.size()))
                break;
            d = a;
            current = next;
        }
        return paragraph;
    }

    const std::vector<NativeTextRow> &rows;
    const std::vector<NativeTextBarrier> &barriers;
    const BarrierIndex barrierIndex;
    const bool indexed;
    std::unordered_map<std::int32_t, std::vector<std::size_t>> byFirstPart;
    std::vector<std::size_t> byBaseline;
    double cellV = 1, cellU = 1;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> cells;
    std::vector<std::vector<std::size_t>> successors, predecessors;
    std::vector<char> visited;
    // Reused buffers that const methods write to, so one object must not serve two threads at
    // once.
    mutable std::vector<std::size_t> scratch, besideScratch, belowScratch;
};

} // namespace

std::vector<NativeTextParagraph> detail::build_native_paragraphs(const std::vector<NativeTextRow> &rows,
                                                                 const std::vector<NativeTextBarrier> &barriers,
                                                                 bool indexed)
{
    return Paragraphs(rows, barriers, indexed).run();
}

// Tries every pair of rows and every barrier, which gives a reference for the indexed result.
std::vector<NativeTextParagraph> detail::reconstruct_native_paragraphs_pairwise(
    const std::vector<NativeTextRow> &rows, const std::vector<NativeTextBarrier> &barriers)
{
    return build_native_paragraphs(rows, barriers, false);
}

std::vector<NativeTextParagraph> reconstruct_native_paragraphs(const std::vector<NativeTextRow> &rows,
                                                               const std::vector<NativeTextBarrier> &barriers)
{
    return build_native_paragraphs(rows, barriers, true);
}

} // namespace plexa::translation::layout
