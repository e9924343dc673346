/*
 * Joins positioned text pieces into lines. Candidate pairs come from a grid of nearby pieces or
 * from a scan of all pairs, and pair_score rates them; LineBuilder then takes them from the best
 * score down and merges groups, union-find style, as long as the whole merged group still reads as
 * one line. A merge is refused where a page rule or a table column edge lies between neighbours,
 * so cells stay apart. Both candidate sources feed the same builder, whose result depends on the
 * set of pairs and not on the order they arrive in. Pairing distances are measured in a frame
 * turned to the text and divided by the text size.
 */
#include "pdf/reader/TextLineReconstructor.h"

#include "pdf/reader/LayoutGeometry_p.h"
#include "pdf/reader/LayoutSort_p.h"
#include "pdf/reader/TextLayout_p.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <unordered_map>

namespace plexa::translation::layout {

using namespace detail;

namespace {

// Two positions in the atom vector with their pair_score. Both sources store i < j, which the
// tie-break in build relies on.
struct Candidate
{
    std::size_t i;
    std::size_t j;
    double score;
};

// Size in a frame: the given size, else the extent across the frame, else 1.
double piece_size(const TextAtom &atom, const FrameBox &box)
{
    // A size of zero, below zero or NaN fails the test and falls back to the extent; an infinite
    // one is kept here and becomes 1 on the next line.
    const double size = atom.size > 0 ? atom.size : box.v1 - box.v0;
    return std::isfinite(size) && size > 0 ? size : 1.0;
}

std::size_t letter_count(const std::string &text)
{
    return std::size_t(std::count_if(text.begin(), text.end(), [](char c) { return is_letter((unsigned char)c); }));
}

double clamp01(double value)
{
    return value > 0 ? (value < 1 ? value : 1) : 0; // NaN gives 0
}

// Largest gap over the four 8-bit channels, not their sum: 0xFF102030 against 0xFF182030 gives 8.
int max_channel_difference(std::uint32_t a, std::uint32_t b)
{
    int largest = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const int ca = int((a >> shift) & 0xFF);
        const int cb = int((b >> shift) & 0xFF);
        largest = std::max(largest, std::abs(ca - cb));
    }
    return largest;
}

// Takes a copy because it sorts. An even count averages the two middle values, so 8, 10, 12, 20
// gives 11.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    // Sizes are finite and positive here, so the plain sort is well defined.
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Averages the offsets from the first member rather than the raw angles, so that angles on both
// sides of the wrap do not average to a direction far from either. The group must not be empty.
double mean_angle(const std::vector<TextAtom> &atoms, const std::vector<std::size_t> &members)
{
    const double a0 = atoms[members.front()].angle;
    double sum = 0;
    for (std::size_t m : members)
        sum += normalize_angle(atoms[m].angle - a0);
    return normalize_angle(a0 + sum / double(members.size()));
}

// The rules of a page bucketed by a coarse grid of their bounds, so that the
// test between two pieces reads only the rules near them (a drawing may hold
// tens of thousands of strokes).
class RuleIndex
{
public:
    // Keeps a reference, so the rules must outlive the index. Rules with non-finite ends enter
    // neither the grid nor the long list.
    explicit RuleIndex(const std::vector<NativeTextBarrier> &rules) : m_rules(rules)
    {
        for (std::size_t k = 0; k < rules.size(); ++k) {
            const NativeTextBarrier &r = rules[k];
            if (!std::isfinite(r.x0) || !std::isfinite(r.y0) || !std::isfinite(r.x1) || !std::isfinite(r.y1))
                continue;
            const std::int64_t x0 = cell(std::min(r.x0, r.x1)), x1 = cell(std::max(r.x0, r.x1));
            const std::int64_t y0 = cell(std::min(r.y0, r.y1)), y1 = cell(std::max(r.y0, r.y1));
            // A rule over many cells is stored once in a list that each query returns, instead of
            // filling the grid. An upright rule from y = 10 to y = 700 spans cells 0 to 29 of one
            // column, 30 in all, and still goes into the grid.
            if ((x1 - x0 + 1) * (y1 - y0 + 1) > 64) {
                m_long.push_back(k);
                continue;
            }
            for (std::int64_t x = x0; x <= x1; ++x)
                for (std::int64_t y = y0; y <= y1; ++y)
                    m_grid[key(x, y)].push_back(k);
        }
    }

    bool empty() const { return m_rules.empty(); }

    // Rules whose bounds may meet the page box; some twice.
    void query(double x0, double y0, double x1, double y1, std::vector<std::size_t> &out) const
    {
        // Replaces what the caller's vector held. For a box that is not finite, the long rules are
        // the whole answer.
        out = m_long;
        if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
            return;
        const std::int64_t cx0 = cell(x0), cx1 = cell(x1), cy0 = cell(y0), cy1 = cell(y1);
        // Walking this many cells would cost more than testing the rules themselves, so the answer
        // is simply all of them.
        if ((cx1 - cx0 + 1) * (cy1 - cy0 + 1) > 4096) {
            out.resize(m_rules.size());
            std::iota(out.begin(), out.end(), std::size_t(0));
            return;
        }
        for (std::int64_t x = cx0; x <= cx1; ++x)
            for (std::int64_t y = cy0; y <= cy1; ++y)
                if (const auto it = m_grid.find(key(x, y)); it != m_grid.end())
                    out.insert(out.end(), it->second.begin(), it->second.end());
    }

    const NativeTextBarrier &operator[](std::size_t k) const { return m_rules[k]; }

private:
    static constexpr double kCell = 24;
    static std::int64_t cell(double value)
    {
        // Clamped before the cast, since converting a double outside the int64 range is undefined.
        return std::int64_t(std::clamp(std::floor(value / kCell), -1e12, 1e12));
    }
    static std::uint64_t key(std::int64_t x, std::int64_t y)
    {
        // Two cells may share a key. Here that only adds rules to a query result, and separated
        // tests the geometry of each one anyway.
        return (std::uint64_t(x) * 0x9E3779B97F4A7C15ull) ^ std::uint64_t(y);
    }
    const std::vector<NativeTextBarrier> &m_rules;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> m_grid;
    std::vector<std::size_t> m_long;
};

// Which upright pieces start or end where pieces of at least two other rows
// start or end: the edges of a table's columns, drawn or not.
void column_edges(const std::vector<TextAtom> &atoms, std::vector<char> &starts, std::vector<char> &ends)
{
    const std::size_t n = atoms.size();
    starts.assign(n, 0);
    ends.assign(n, 0);
    // One end of a piece: its place along the row, the row's centre, the piece's size and its
    // position in the atom vector.
    struct Edge
    {
        double u;
        double v;
        double size;
        std::size_t k;
    };
    std::vector<Edge> left, right;
    const Frame upright(0);
    for (std::size_t k = 0; k < n; ++k) {
        const TextAtom &a = atoms[k];
        // Tilted pieces, and those whose angle is NaN, keep the 0 assigned above and so are never
        // column edges.
        if (!(std::fabs(normalize_angle(a.angle)) <= 1.0))
            continue;
        const FrameBox box = frame_box(upright, a.corners);
        const double size = piece_size(a, box);
        if (!std::isfinite(box.u0) || !std::isfinite(box.u1) || !std::isfinite(box.vc()))
            continue;
        left.push_back({box.u0, box.vc(), size, k});
        right.push_back({box.u1, box.vc(), size, k});
    }
    // Sorting by place puts the ends that line up next to each other, so each edge only reads
    // outwards in both directions until the tolerance is passed. The order among equal places does
    // not matter, as both directions together see them all.
    const auto mark = [](std::vector<Edge> &edges, std::vector<char> &out) {
        std::sort(edges.begin(), edges.end(), [](const Edge &a, const Edge &b) { return a.u < b.u; });
        std::vector<double> rows;
        for (std::size_t i = 0; i < edges.size(); ++i) {
            const Edge &e = edges[i];
            // Size 10 allows 0.8 of misalignment; size 5 would allow 0.4 and gets the floor of
            // 0.6.
            const double tolerance = std::max(0.6, 0.08 * e.size);
            rows.clear();
            for (std::size_t j = i; j-- > 0 && e.u - edges[j].u <= tolerance;)
                rows.push_back(edges[j].v);
            for (std::size_t j = i + 1; j < edges.size() && edges[j].u - e.u <= tolerance; ++j)
                rows.push_back(edges[j].v);
            // Sorted so that pieces of one row are counted once. With size 10 and this piece's row
            // at 700, ends at 687 and 688 count as a single other row because they are within 8 of
            // each other, so the edge is not marked; a further end at 676 makes two rows and marks
            // it.
            std::sort(rows.begin(), rows.end());
            int others = 0;
            double last = -std::numeric_limits<double>::infinity();
            for (const double v : rows) {
                if (std::fabs(v - e.v) > 0.8 * e.size && v - last > 0.8 * e.size) {
                    ++others;
                    last = v;
                }
                if (others >= 2)
                    break;
            }
            out[e.k] = others >= 2;
        }
    };
    mark(left, starts);
    mark(right, ends);
}

// Grows lines greedily from scored pairs. It holds references to the options, the atoms and,
// through the index, the rules, so all three must outlive it; the default empty rules last only to
// the end of the expression that creates the builder.
class LineBuilder
{
public:
    LineBuilder(const TextLineReconstructionOptions &options, const std::vector<TextAtom> &atoms,
                const std::vector<NativeTextBarrier> &rules = {})
        : o(options), atoms(atoms), ruleIndex(rules)
    {
        column_edges(atoms, columnStarts, columnEnds);
    }

    std::vector<TextLine> build(std::vector<Candidate> candidates) const
    {
        // Decreasing score; ties by position so that every candidate source
        // gives the same lines.
        std::sort(candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) {
            // NaN scores fail the `>= min_pair_score` filter of both sources, so this comparison
            // stays a strict order.
            if (a.score != b.score)
                return a.score > b.score;
            return a.i != b.i ? a.i < b.i : a.j < b.j;
        });
        const std::size_t n = atoms.size();
        std::vector<std::size_t> parent(n);
        std::iota(parent.begin(), parent.end(), std::size_t(0));
        std::vector<std::vector<std::size_t>> members(n);
        for (std::size_t k = 0; k < n; ++k)
            members[k] = {k};
        // Finds the root first, then points each entry on the way straight at it, which keeps
        // later lookups short although merging ignores group sizes.
        auto find = [&](std::size_t x) {
            std::size_t root = x;
            while (parent[root] != root)
                root = parent[root];
            while (parent[x] != root) {
                const std::size_t next = parent[x];
                parent[x] = root;
                x = next;
            }
            return root;
        };
        std::vector<std::size_t> combined;
        for (const Candidate &candidate : candidates) {
            const std::size_t g = find(candidate.i);
            const std::size_t h = find(candidate.j);
            if (g == h)
                continue;
            // The test covers the union of both groups, not just the pair: if A-B is merged and
            // B-C comes next, A, B and C must fit together. A refused pair is dropped and not
            // tried again.
            combined = members[g];
            combined.insert(combined.end(), members[h].begin(), members[h].end());
            if (!mergeAllowed(combined))
                continue;
            parent[h] = g;
            members[g] = std::move(combined);
            members[h].clear();
            combined = {};
        }

        std::vector<TextLine> lines;
        // A piece that merged with nothing is still its own root and becomes a line by itself.
        for (std::size_t g = 0; g < n; ++g)
            if (parent[g] == g && !members[g].empty())
                lines.push_back(makeLine(members[g]));

        // Top to bottom, and left to right for centres at most 1 apart. The tolerance makes this
        // order non-transitive: of centres 10, 10.8 and 11.6 the neighbours count as level but the
        // ends do not. std::sort needs a strict weak order, so it must not replace merge_sort
        // here.
        merge_sort(lines, [](const TextLine &a, const TextLine &b) {
            const double ca = (a.min_y + a.max_y) / 2;
            const double cb = (b.min_y + b.max_y) / 2;
            const double d = std::fabs(ca - cb);
            return (d > 1 && ca > cb) || (d <= 1 && a.min_x < b.min_x);
        });
        return lines;
    }

private:
    // A member of a group in a frame: its box and its size there.
    struct Member
    {
        // Position in the atom vector, which also indexes the column flags; it is not the atom's
        // own `index`.
        std::size_t position;
        FrameBox box;
        double size;
    };

    std::vector<Member> place(const Frame &frame, const std::vector<std::size_t> &group) const
    {
        std::vector<Member> placed;
        placed.reserve(group.size());
        for (std::size_t m : group) {
            const FrameBox box = frame_box(frame, atoms[m].corners);
            placed.push_back({m, box, piece_size(atoms[m], box)});
        }
        return placed;
    }

    static double median_size(const std::vector<Member> &placed)
    {
        std::vector<double> sizes;
        sizes.reserve(placed.size());
        for (const Member &m : placed)
            sizes.push_back(m.size);
        return median(std::move(sizes));
    }

    // Decides whether the pieces form one line: same style, angles near their mean, centres near
    // the mean centre, and each gap between neighbours within the limits with no cell border in
    // it. Tests are written as !(x <= limit) so that NaN refuses the merge.
    bool mergeAllowed(const std::vector<std::size_t> &group) const
    {
        const double theta = mean_angle(atoms, group);
        const std::uint8_t style = atoms[group.front()].style;
        for (std::size_t m : group)
            if (atoms[m].style != style
                || !(std::fabs(normalize_angle(atoms[m].angle - theta)) <= o.max_angle_difference))
                return false;
        const Frame frame(theta);
        std::vector<Member> placed = place(frame, group);
        double vSum = 0;
        for (const Member &m : placed)
            vSum += m.box.vc();
        // The median keeps one odd piece from shifting the scale. At a median of 10, a centre 2
        // away from the mean counts as a deviation of 0.2.
        const double t = std::max(median_size(placed), 1e-6);
        const double meanV = vSum / double(group.size());
        for (const Member &m : placed)
            if (!(std::fabs(m.box.vc() - meanV) / t <= o.max_line_center_deviation))
                return false;
        // Neighbours in the merged group need not be pairs that were scored, since another piece
        // may now lie between two that were. The gaps are therefore measured again: an end at 100,
        // a start at 106 and sizes of 12 give 0.5.
        merge_sort(placed, [](const Member &a, const Member &b) { return a.box.uc() < b.box.uc(); });
        for (std::size_t k = 1; k < placed.size(); ++k) {
            const Member &p = placed[k - 1];
            const Member &q = placed[k];
            const double gap = (q.box.u0 - p.box.u1) / std::max((p.size + q.size) / 2, 1e-6);
            if (!(gap <= o.max_gap && gap >= -o.max_overlap))
                return false;
            if (separated(frame, p, q, gap))
                return false;
        }
        return true;
    }

    // Two neighbours of a line in different cells: a rule crosses the line's
    // band in the gap between them, or they stand at column edges with more
    // than a word space between them.
    bool separated(const Frame &frame, const Member &p, const Member &q, double gap) const
    {
        // Column flags are computed for upright pieces only, so turned text is split by drawn
        // rules alone. The gap condition keeps words that happen to line up over several rows from
        // being torn apart at a plain word space.
        constexpr double kColumnGap = 0.6;
        const bool upright = std::fabs(frame.s) <= 0.02 && frame.c > 0;
        if (upright && gap > kColumnGap && (columnStarts[q.position] || columnEnds[p.position]))
            return true;
        if (ruleIndex.empty())
            return false;
        const double size = std::max((p.size + q.size) / 2, 1e-6);
        // The window reaches a tenth of the size into both pieces, so a rule touching a glyph
        // still counts. With size 10, an end at 100 and a start at 106 give 99 to 107; a start at
        // 97 gives 99 to 98, an empty window, and no rule can separate such overlapping pieces.
        const double ua = p.box.u1 - 0.1 * size, ub = q.box.u0 + 0.1 * size;
        const double vlo = std::min(p.box.vc(), q.box.vc()) - 0.25 * size;
        const double vhi = std::max(p.box.vc(), q.box.vc()) + 0.25 * size;
        if (!(ub > ua))
            return false;
        // The index works in page coordinates, so the window is turned back and its bounding box
        // is queried. For turned text that box is larger than the window, and the tests below sort
        // out the extra rules.
        const LayoutPoint corners[4] = {frame.page(ua, vlo), frame.page(ub, vlo), frame.page(ua, vhi),
                                        frame.page(ub, vhi)};
        double x0 = corners[0][0], x1 = x0, y0 = corners[0][1], y1 = y0;
        for (const LayoutPoint &c : corners) {
            x0 = std::min(x0, c[0]), x1 = std::max(x1, c[0]);
            y0 = std::min(y0, c[1]), y1 = std::max(y1, c[1]);
        }
        ruleIndex.query(x0, y0, x1, y1, nearRules);
        const double vmid = (vlo + vhi) / 2;
        for (const std::size_t k : nearRules) {
            const NativeTextBarrier &r = ruleIndex[k];
            // From here on the rule is judged in the line's frame. The steepness test drops
            // underlines and also guarantees that the division further down is not by zero.
            const double u0 = frame.u({r.x0, r.y0}), v0 = frame.v({r.x0, r.y0});
            const double u1 = frame.u({r.x1, r.y1}), v1 = frame.v({r.x1, r.y1});
            // Across the line, and over the whole band of both pieces.
            if (!(std::fabs(v1 - v0) > 3 * std::fabs(u1 - u0)))
                continue;
            if (!(std::min(v0, v1) <= vlo && std::max(v0, v1) >= vhi))
                continue;
            // Place where the rule crosses mid-band. In frame coordinates, a rule from (103, 690)
            // to (105, 710) with mid-band at 700 crosses at 104.
            const double u = u0 + (vmid - v0) / (v1 - v0) * (u1 - u0);
            if (u >= ua && u <= ub)
                return true;
        }
        return false;
    }

    // Uses the same frame and left-to-right order as mergeAllowed, so the neighbours joined here
    // are the ones whose gaps were accepted there.
    TextLine makeLine(const std::vector<std::size_t> &group) const
    {
        TextLine line;
        line.angle = mean_angle(atoms, group);
        const Frame frame(line.angle);
        std::vector<Member> placed = place(frame, group);
        merge_sort(placed, [](const Member &a, const Member &b) { return a.box.uc() < b.box.uc(); });
        line.size = std::max(median_size(placed), 1e-6);
        constexpr double big = std::numeric_limits<double>::max();
        line.min_x = line.min_y = line.min_u = line.min_v = big;
        line.max_x = line.max_y = line.max_u = line.max_v = -big;
        // A line of one piece keeps 1; otherwise the weakest neighbouring pair decides, so scores
        // of 0.9 and 0.7 give 0.7. Neighbours that pair_score rejects with -1 can still share a
        // line through other pieces and count as 0.
        line.confidence = 1.0;
        for (std::size_t k = 0; k < placed.size(); ++k) {
            const TextAtom &atom = atoms[placed[k].position];
            // Blanks at the ends are cut and at most one space is put back, when the gap is wide
            // enough or either piece reports a blank on that side. A blank piece adds no text, yet
            // its index and corners still go into the line.
            const std::string trimmed = trim_blank(atom.text);
            if (!line.text.empty() && k > 0 && !trimmed.empty()
                && (placed[k].box.u0 - placed[k - 1].box.u1 > line.size * o.space_gap
                    || atoms[placed[k - 1].position].trailing_space || atom.leading_space))
                line.text += ' ';
            line.text += trimmed;
            line.atom_indices.push_back(atom.index);
            for (const LayoutPoint &p : atom.corners) {
                line.min_x = std::min(line.min_x, p[0]);
                line.max_x = std::max(line.max_x, p[0]);
                line.min_y = std::min(line.min_y, p[1]);
                line.max_y = std::max(line.max_y, p[1]);
                const double u = frame.u(p), v = frame.v(p);
                line.min_u = std::min(line.min_u, u);
                line.max_u = std::max(line.max_u, u);
                line.min_v = std::min(line.min_v, v);
                line.max_v = std::max(line.max_v, v);
            }
            if (k > 0) {
                const double score = pair_score(o, atoms[placed[k - 1].position], atom);
                line.confidence = std::min(line.confidence, std::max(score, 0.0));
            }
        }
        return line;
    }

    const TextLineReconstructionOptions &o;
    const std::vector<TextAtom> &atoms;
    RuleIndex ruleIndex;
    std::vector<char> columnStarts, columnEnds;
    // Scratch space reused between queries to avoid allocating each time. build writes to it
    // although it is const, so one builder must not run in two threads at once.
    mutable std::vector<std::size_t> nearRules;
};

// Quadratic in the number of pieces. It is the reference for the grid search and also its
// fallback.
std::vector<Candidate> pairwise_candidates(const TextLineReconstructionOptions &o, const std::vector<TextAtom> &atoms)
{
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < atoms.size(); ++i)
        for (std::size_t j = i + 1; j < atoms.size(); ++j) {
            const double score = pair_score(o, atoms[i], atoms[j]);
            if (score >= o.min_pair_score)
                candidates.push_back({i, j, score});
        }
    return candidates;
}

// Pairs that pass the gap and offset tests lie close: the distance of their
// corner centroids is at most reach(A) + reach(B), reach = (max_gap +
// max_center_offset) * size / 2 + 3 * radius of the corners about the centroid.
// A grid of cells two reaches wide finds them among the eight neighbours;
// pieces far larger than the rest, or with non-finite numbers, are scored
// against every piece.
std::vector<Candidate> grid_candidates(const TextLineReconstructionOptions &o, const std::vector<TextAtom> &atoms)
{
    const double spread = o.max_gap + o.max_center_offset;
    // The distance bound holds only for finite, non-negative limits. Below 64 pieces there are at
    // most 1953 pairs, and scoring them directly is cheap enough.
    if (!std::isfinite(spread) || !(o.max_gap >= 0) || !(o.max_center_offset >= 0) || atoms.size() < 64)
        return pairwise_candidates(o, atoms);
    const std::size_t n = atoms.size();
    std::vector<double> cx(n), cy(n), reach(n);
    std::vector<double> finiteReach;
    for (std::size_t k = 0; k < n; ++k) {
        const TextAtom &a = atoms[k];
        double x = 0, y = 0;
        for (const LayoutPoint &p : a.corners)
            x += p[0] / 4, y += p[1] / 4;
        double radius = 0;
        for (const LayoutPoint &p : a.corners)
            radius = std::max(radius, std::hypot(p[0] - x, p[1] - y));
        // Where piece_size falls back to the extent or to 1, this value is at least as large, so
        // the reach is not underestimated.
        const double size = std::isfinite(a.size) && a.size > 0 ? a.size : std::max(2 * radius, 1.0);
        cx[k] = x, cy[k] = y;
        // With a spread of 2, size 10 and radius 20 the reach is 10 + 60 = 70.
        reach[k] = spread * std::max(size, 1e-6) / 2 + 3 * radius;
        if (std::isfinite(x) && std::isfinite(y) && std::isfinite(reach[k]) && !a.isolated)
            finiteReach.push_back(reach[k]);
    }
    if (finiteReach.empty())
        return pairwise_candidates(o, atoms);
    // Capping at four times the median stops one huge piece from inflating the cells for the rest.
    // Reaches of 30, 40, 50 and 400 pick 50, a limit of 200 and cells just over 100 wide; the
    // piece with 400 goes to bigList.
    std::nth_element(finiteReach.begin(), finiteReach.begin() + std::ptrdiff_t(finiteReach.size() / 2), finiteReach.end());
    const double limit = 4 * finiteReach[finiteReach.size() / 2];
    double h = 0;
    for (std::size_t k = 0; k < n; ++k)
        if (std::isfinite(cx[k]) && std::isfinite(cy[k]) && reach[k] <= limit)
            h = std::max(h, reach[k]);
    // Slack for rounding in the frame projections.
    const double cell = 2 * (h * 1.001 + 1e-9);

    // Below 1e15 a double holds whole numbers exactly, so neighbouring cells stay distinct. NaN
    // centroids fail the comparison and land in bigList.
    constexpr double maxCell = 1e15;
    std::vector<char> big(n, 0);
    std::vector<std::int64_t> gx(n), gy(n);
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> grid;
    auto key = [](std::int64_t x, std::int64_t y) {
        return (std::uint64_t(x) * 0x9E3779B97F4A7C15ull) ^ std::uint64_t(y);
    };
    std::vector<std::size_t> bigList;
    for (std::size_t k = 0; k < n; ++k) {
        if (atoms[k].isolated)
            continue; // scores -1 with everything
        const double fx = std::floor(cx[k] / cell), fy = std::floor(cy[k] / cell);
        if (!(reach[k] <= limit) || !(std::fabs(fx) < maxCell) || !(std::fabs(fy) < maxCell)) {
            big[k] = 1;
            bigList.push_back(k);
            continue;
        }
        gx[k] = std::int64_t(fx), gy[k] = std::int64_t(fy);
        grid[key(gx[k], gy[k])].push_back(k);
    }
    std::vector<Candidate> candidates;
    auto consider = [&](std::size_t i, std::size_t j) {
        const double score = pair_score(o, atoms[i], atoms[j]);
        if (score >= o.min_pair_score)
            candidates.push_back({i, j, score});
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (atoms[i].isolated || big[i])
            continue;
        for (std::int64_t dx = -1; dx <= 1; ++dx)
            for (std::int64_t dy = -1; dy <= 1; ++dy) {
                // The cell numbers are compared again below because different cells can share a
                // key; without that, a pair could be listed twice. Taking only j > i lists each
                // pair from one side.
                auto it = grid.find(key(gx[i] + dx, gy[i] + dy));
                if (it == grid.end())
                    continue;
                for (std::size_t j : it->second)
                    if (j > i && gx[j] == gx[i] + dx && gy[j] == gy[i] + dy)
                        consider(i, j);
            }
    }
    for (std::size_t b : bigList)
        for (std::size_t k = 0; k < n; ++k) {
            // Two large pieces meet twice in these loops; the pair is kept only on the turn of the
            // lower one. The min and max then restore i < j.
            if (k == b || atoms[k].isolated || (big[k] && k < b))
                continue;
            consider(std::min(b, k), std::max(b, k));
        }
    return candidates;
}

} // namespace

std::string detail::trim_blank(const std::string &text)
{
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_blank((unsigned char)text[begin]))
        ++begin;
    while (end > begin && is_blank((unsigned char)text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

bool detail::is_short_code(const std::string &text)
{
    // Spaces at the ends are ignored; what is left must be one to three bytes of capitals and
    // digits with at least one capital. "B12" qualifies, "12" and "ABCD" do not.
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_white((unsigned char)text[begin]))
        ++begin;
    while (end > begin && is_white((unsigned char)text[end - 1]))
        --end;
    const std::size_t length = end - begin;
    if (length < 1 || length > 3)
        return false;
    bool upper = false;
    for (std::size_t k = begin; k < end; ++k) {
        const unsigned char b = (unsigned char)text[k];
        if (!is_upper(b) && !is_digit(b))
            return false;
        upper = upper || is_upper(b);
    }
    return upper;
}

double detail::pair_score(const TextLineReconstructionOptions &o, const TextAtom &a, const TextAtom &b)
{
    if (a.isolated || b.isolated || a.style != b.style)
        return -1;
    // Keeps a code such as "A1" from joining a long label beside it, in either order. Exactly 7
    // letters are still allowed.
    if ((is_short_code(a.text) && letter_count(b.text) > 7) || (is_short_code(b.text) && letter_count(a.text) > 7))
        return -1;
    const double delta = normalize_angle(a.angle - b.angle);
    // Written so that NaN fails every test.
    if (!(std::fabs(delta) <= o.max_angle_difference))
        return -1;
    // The frame lies halfway between the two angles, reached through their normalised difference
    // so that the wrap does no harm.
    const Frame frame(normalize_angle(a.angle + normalize_angle(b.angle - a.angle) / 2));
    const FrameBox boxA = frame_box(frame, a.corners);
    const FrameBox boxB = frame_box(frame, b.corners);
    const double sizeA = piece_size(a, boxA);
    const double sizeB = piece_size(b, boxB);
    const bool aRight = boxA.uc() > boxB.uc();
    const FrameBox &left = aRight ? boxB : boxA;
    const FrameBox &right = aRight ? boxA : boxB;
    const double ratio = std::max(sizeA, sizeB) / std::max(std::min(sizeA, sizeB), 1e-6);
    if (!(ratio <= o.max_size_ratio))
        return -1;
    const double mean = std::max((sizeA + sizeB) / 2, 1e-6);
    const double offset = std::fabs(boxA.vc() - boxB.vc()) / mean;
    if (!(offset <= o.max_center_offset))
        return -1;
    // Negative when the pieces overlap.
    const double gap = (right.u0 - left.u1) / mean;
    if (!(gap >= -o.max_overlap && gap <= o.max_gap))
        return -1;
    // Each part falls from 1 towards 0 as its limit is neared, except that a gap at max_gap still
    // earns 0.4. A limit of zero can lead to 0/0, which clamp01 turns into 0.
    const double centre = clamp01(1 - offset / o.max_center_offset);
    const double angle = clamp01(1 - std::fabs(delta) / o.max_angle_difference);
    const double gapPart = clamp01(gap < 0 ? 1 - std::fabs(gap) / o.max_overlap : 1 - 0.6 * gap / o.max_gap);
    // Logarithms make the part depend on proportion: it reaches 0 when the ratio equals
    // max_size_ratio.
    const double size = clamp01(1 - std::log(ratio) / std::log(o.max_size_ratio));
    const double colour = clamp01(1 - max_channel_difference(a.color, b.color) / 255.0);
    // Pieces next to each other in object order get 1 / 1.25 = 0.8. An unknown index counts as a
    // distance of 8 and gets 1/3.
    const double k = a.object_index >= 0 && b.object_index >= 0
                         ? std::fabs(double(a.object_index) - double(b.object_index))
                         : 8.0;
    const double order = clamp01(1 / (1 + 0.25 * k));
    // The weights add up to 1, so an accepted pair scores between 0 and 1. Level, touching pieces
    // of equal angle, size and colour, one object apart, score 0.95 + 0.05 * 0.8 = 0.99.
    return 0.30 * centre + 0.25 * angle + 0.20 * gapPart + 0.15 * size + 0.05 * colour + 0.05 * order;
}

std::vector<TextLine> detail::reconstruct_lines_pairwise(const TextLineReconstructionOptions &options,
                                                         const std::vector<TextAtom> &atoms)
{
    // No rules are passed, so only column edges can split cells here.
    return LineBuilder(options, atoms).build(pairwise_candidates(options, atoms));
}

TextLineReconstructor::TextLineReconstructor(TextLineReconstructionOptions options)
    : m_options(options)
{
}

std::vector<TextLine> TextLineReconstructor::reconstruct(const std::vector<TextAtom> &atoms,
                                                         const std::vector<NativeTextBarrier> &rules) const
{
    // The grid leaves out distant and isolated pairs because pair_score gives them -1, which
    // counts on min_pair_score being above -1.
    return LineBuilder(m_options, atoms, rules).build(grid_candidates(m_options, atoms));
}

} // namespace plexa::translation::layout
