/*
 * Turns the text atoms of a page into spans. Copies drawn over one another are first merged into
 * entries, each standing for one visible piece of text. The entries are then put in object order
 * and walked once, each joined to the span before it or opening a new one. A gap crossed by a
 * table border keeps two atoms apart even where everything else fits. The indexed and pairwise
 * entry points apply the same tests, so the overprint and barrier indexes may offer too many
 * candidates but must not miss one.
 */
#include "pdf/reader/NativeTextLayout.h"

#include "pdf/reader/LayoutGeometry_p.h"
#include "pdf/reader/NativeTextLayout_p.h"
#include "pdf/reader/TextLayout_p.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <unordered_map>

namespace plexa::translation::layout {

using namespace detail;

namespace {

// The smaller size is the unit for tolerances, which keeps them on the strict side.
double span_size(const NativeTextAtom &a, const NativeTextAtom &b)
{
    return std::min(a.size, b.size);
}

// Fonts are compared by address, and a null font matches nothing, not even another null.
bool same_drawing(const NativeTextAtom &a, const NativeTextAtom &b)
{
    return a.font && a.font == b.font && a.render_mode == 0 && b.render_mode == 0 && a.color == b.color;
}

// Sizes equal within 0.001 of the smaller, which is positive.
bool same_size(const NativeTextAtom &a, const NativeTextAtom &b, double *m)
{
    *m = span_size(a, b);
    // The size is written through `m` even when the answer is false; a zero, negative or NaN size
    // fails.
    return *m > 0 && std::fabs(a.size - b.size) <= 0.001 * *m;
}

// Overprinted copy: X drawn again over representative R.
bool overprints(const NativeTextAtom &r, const NativeTextAtom &x)
{
    double m = 0;
    if (!same_drawing(r, x) || !same_size(r, x, &m) || !(angle_distance(r.angle, x.angle) <= 0.01))
        return false;
    // Without raw bytes there is no proof that the same glyphs were drawn, so such atoms are not
    // merged.
    if (r.raw_bytes.empty() || r.raw_bytes != x.raw_bytes)
        return false;
    // An empty text does not contradict the other copy; two different texts do.
    if (!r.text.empty() && !x.text.empty() && r.text != x.text)
        return false;
    // Size 5 allows a shift of 0.005, while size 12 is held to 0.01. OverprintIndex relies on that
    // upper limit for its cell width.
    const double tol = std::clamp(0.001 * m, 0.0001, 0.01);
    for (std::size_t k = 0; k < 4; ++k) {
        const double dx = x.corners[k][0] - r.corners[k][0];
        const double dy = x.corners[k][1] - r.corners[k][1];
        if (!(dx * dx + dy * dy <= tol * tol))
            return false;
    }
    return true;
}

// One visible piece of text with all its copies. Its position in the list stays fixed while
// merging, because the index stores that position.
struct Entry
{
    std::size_t representative; // position in the input
    // The `index` values of all copies, in input order.
    std::vector<std::uint64_t> indices;
};

// Candidates for an overprint share font and raw bytes and lie within 0.01 of
// each other: keyed by a hash of both and of a 0.02-wide cell of the first
// corner. Hashes may collide; every candidate is tested in full.
class OverprintIndex
{
public:
    // Atoms refused here would fail overprints() anyway, so leaving them out loses no match.
    static bool indexable(const NativeTextAtom &a)
    {
        return a.font && a.render_mode == 0 && !a.raw_bytes.empty() && std::isfinite(a.corners[0][0])
               && std::isfinite(a.corners[0][1]);
    }

    // Atoms just below kFar are stored in both maps, because a copy up to 0.01 away may lie on the
    // other side of the limit.
    void add(std::size_t entry, const NativeTextAtom &rep)
    {
        if (!indexable(rep))
            return;
        const std::uint64_t base = baseKey(rep);
        if (reach(rep) < kFar)
            m_cells[cellKey(base, cell(rep.corners[0][0]), cell(rep.corners[0][1]))].push_back(entry);
        if (reach(rep) >= kFar - 1)
            m_far[base].push_back(entry);
    }

    // The keys are computed anew from `rep`, so it must be the same atom that was added.
    void remove(std::size_t entry, const NativeTextAtom &rep)
    {
        if (!indexable(rep))
            return;
        auto drop = [entry](std::vector<std::size_t> &list) {
            list.erase(std::remove(list.begin(), list.end(), entry), list.end());
        };
        const std::uint64_t base = baseKey(rep);
        if (reach(rep) < kFar)
            drop(m_cells[cellKey(base, cell(rep.corners[0][0]), cell(rep.corners[0][1]))]);
        if (reach(rep) >= kFar - 1)
            drop(m_far[base]);
    }

    // Entries that may hold an overprint of x, unordered.
    void candidates(const NativeTextAtom &x, std::vector<std::size_t> *out) const
    {
        out->clear();
        if (!indexable(x))
            return;
        const std::uint64_t base = baseKey(x);
        if (reach(x) < kFar) {
            const std::int64_t cx = cell(x.corners[0][0]), cy = cell(x.corners[0][1]);
            // Copies lie at most 0.01 apart and cells are 0.02 wide, so a match is at most one
            // cell away: 0.019 falls in cell 0 and 0.021 in cell 1.
            for (std::int64_t dx = -1; dx <= 1; ++dx)
                for (std::int64_t dy = -1; dy <= 1; ++dy) {
                    auto it = m_cells.find(cellKey(base, cx + dx, cy + dy));
                    if (it != m_cells.end())
                        out->insert(out->end(), it->second.begin(), it->second.end());
                }
        }
        // An atom near the limit searches both maps and may list an entry twice, which does no
        // harm since the caller looks for the lowest match.
        if (reach(x) >= kFar - 1) {
            auto it = m_far.find(base);
            if (it != m_far.end())
                out->insert(out->end(), it->second.begin(), it->second.end());
        }
    }

private:
    // Beyond this, cells of 0.02 lose precision; such copies are scanned.
    static constexpr double kFar = 1099511627776.0; // 2^40
    static constexpr double kCell = 0.02;           // twice the largest tolerance

    static double reach(const NativeTextAtom &a) { return std::max(std::fabs(a.corners[0][0]), std::fabs(a.corners[0][1])); }
    // Floor keeps all cells equally wide: -0.01 and 0.01 fall in cells -1 and 0, where truncation
    // would put both in 0. Callers check reach() first, so the result fits 64 bits.
    static std::int64_t cell(double value) { return std::int64_t(std::floor(value / kCell)); }

    // The result depends on the order of the values, so swapped cell coordinates normally give
    // different keys. Unsigned overflow wraps by definition.
    static std::uint64_t mix(std::uint64_t h, std::uint64_t value)
    {
        return (h ^ value) * 0x100000001B3ull + (h >> 29);
    }

    // Text is left out of the key because one copy may have none. The font address makes keys
    // valid only within the running process.
    static std::uint64_t baseKey(const NativeTextAtom &a)
    {
        return mix(std::hash<std::string>()(a.raw_bytes), std::uint64_t(reinterpret_cast<std::uintptr_t>(a.font)));
    }

    static std::uint64_t cellKey(std::uint64_t base, std::int64_t cx, std::int64_t cy)
    {
        return mix(mix(base, std::uint64_t(cx)), std::uint64_t(cy));
    }

    std::unordered_map<std::uint64_t, std::vector<std::size_t>> m_cells;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> m_far;
};

// Compares each atom with the representatives found so far, not with every earlier copy. Small
// shifts therefore cannot add up along a series of copies that share a representative.
std::vector<Entry> merge_overprints(const std::vector<NativeTextAtom> &atoms, bool indexed)
{
    std::vector<Entry> entries;
    OverprintIndex index;
    std::vector<std::size_t> candidates;
    for (std::size_t x = 0; x < atoms.size(); ++x) {
        const NativeTextAtom &atom = atoms[x];
        // The list size stands for "no match" and is also the position a new entry will take.
        std::size_t found = entries.size();
        if (atom.render_mode == 0) {
            if (indexed) {
                index.candidates(atom, &candidates);
                // Candidates come unordered, so the lowest position is kept; that is the entry the
                // plain scan below would stop at.
                for (std::size_t e : candidates)
                    if (e < found && overprints(atoms[entries[e].representative], atom))
                        found = e;
            } else {
                for (std::size_t e = 0; e < entries.size(); ++e)
                    if (overprints(atoms[entries[e].representative], atom)) {
                        found = e;
                        break;
                    }
            }
        }
        if (found == entries.size()) {
            entries.push_back({x, {atom.index}});
            if (indexed)
                index.add(found, atom);
            continue;
        }
        Entry &entry = entries[found];
        entry.indices.push_back(atom.index);
        // A copy with text replaces a representative without any, so the span gets readable text.
        // From then on the entry's corners and object order come from that copy.
        if (atoms[entry.representative].text.empty() && !atom.text.empty()) {
            // Removal must come before the switch, as the old atom supplies the key to remove.
            if (indexed)
                index.remove(found, atoms[entry.representative]);
            entry.representative = x;
            if (indexed)
                index.add(found, atom);
        }
    }
    return entries;
}

// The box enclosing two sets of corners in the frame at `angle`.
LayoutCorners enclosing_box(const LayoutCorners &a, const LayoutCorners &b, double angle)
{
    const Frame frame(angle);
    const FrameBox ba = frame_box(frame, a), bb = frame_box(frame, b);
    const double u0 = std::min(ba.u0, bb.u0), u1 = std::max(ba.u1, bb.u1);
    const double v0 = std::min(ba.v0, bb.v0), v1 = std::max(ba.v1, bb.v1);
    // The corners go round the box, starting from its low ends.
    return {frame.page(u0, v0), frame.page(u1, v0), frame.page(u1, v1), frame.page(u0, v1)};
}

} // namespace

bool detail::barrier_between(const NativeTextAtom &l, const NativeTextAtom &r,
                             const std::vector<NativeTextBarrier> &barriers, const BarrierIndex *index)
{
    if (barriers.empty())
        return false;
    // Everything is measured in the frame of L, so slanted text is treated like level text.
    const Frame frame(l.angle);
    const FrameBox bl = frame_box(frame, l.corners), br = frame_box(frame, r.corners);
    const double a0 = bl.u0, a1 = bl.u1, b0 = br.u0, b1 = br.u1;
    const double vmin = std::min(bl.v0, br.v0), vmax = std::max(bl.v1, br.v1);
    const double m = span_size(l, r);
    const double vmid = (vmin + vmax) / 2;

    std::vector<std::size_t> crossing, parallel;
    bool parallelFound = false;
    if (index)
        index->query(frame, a1, b0, vmid, vmid, &crossing);
    const std::size_t crossingCount = index ? crossing.size() : barriers.size();
    for (std::size_t c = 0; c < crossingCount; ++c) {
        const NativeTextBarrier &p = barriers[index ? crossing[c] : c];
        const double pu0 = frame.u({p.x0, p.y0}), pv0 = frame.v({p.x0, p.y0});
        const double pu1 = frame.u({p.x1, p.y1}), pv1 = frame.v({p.x1, p.y1});
        const double pLowV = std::min(pv0, pv1), pHighV = std::max(pv0, pv1);
        // The crossing rule must reach into the gap and span the full height of both boxes. The
        // minimum height also keeps the division below away from zero.
        if (!(std::min(pu0, pu1) <= b0 && std::max(pu0, pu1) >= a1))
            continue;
        if (!(pLowV <= vmin && pHighV >= vmax && pHighV - pLowV >= 1e-9))
            continue;
        // Where the rule crosses the middle height: from (100, 0) to (102, 20) with middle 10,
        // that is 101. Boxes that overlap leave no gap, so no crossing can pass the next test.
        const double u = pu0 + (vmid - pv0) / (pv1 - pv0) * (pu1 - pu0);
        if (!(u >= a1 && u <= b0))
            continue;
        // The window depends on L and R alone, so one query serves all crossing rules, and it runs
        // only once a crossing is found. Its margin of 2.6 sizes covers the limit of 2.5 plus a
        // slight slope.
        if (index && !parallelFound) {
            index->query(frame, std::min(a0, b1), std::max(a0, b1), vmin - 2.6 * m, vmax + 2.6 * m, &parallel);
            parallelFound = true;
        }
        bool above = false, below = false;
        const std::size_t parallelCount = index ? parallel.size() : barriers.size();
        for (std::size_t k = 0; k < parallelCount && !(above && below); ++k) {
            const NativeTextBarrier &q = barriers[index ? parallel[k] : k];
            const double qu0 = frame.u({q.x0, q.y0}), qv0 = frame.v({q.x0, q.y0});
            const double qu1 = frame.u({q.x1, q.y1}), qv1 = frame.v({q.x1, q.y1});
            if (!(std::fabs(qv0 - qv1) <= 0.01 * m))
                continue;
            // A rule over both parts, or a cell's own border that meets the
            // vertical rule (a grid drawn cell by cell).
            const double reach = 0.1 * m;
            if (!(std::min(qu0, qu1) <= a0 && std::max(qu0, qu1) >= b1)
                && !(std::min(qu0, qu1) <= u + reach && std::max(qu0, qu1) >= u - reach))
                continue;
            const double qv = (qv0 + qv1) / 2;
            // At size 10 with boxes from 100 to 110, a vertical rule from 92 to 118 and level
            // rules at 92 and 118 form a border. If the vertical rule ended at 115, the level rule
            // at 118 would not count.
            if (vmax <= qv && qv <= vmax + 2.5 * m && !(qv > pHighV))
                above = true;
            if (vmin - 2.5 * m <= qv && qv <= vmin && !(qv < pLowV))
                below = true;
        }
        if (above && below)
            return true;
    }
    return false;
}

// L must come directly before R. The barrier test runs last, as it is the costliest.
bool detail::can_join(const NativeTextAtom &l, const NativeTextAtom &r, const std::vector<NativeTextBarrier> &barriers,
                      const BarrierIndex *index)
{
    double m = 0;
    if (!same_drawing(l, r) || !same_size(l, r, &m) || !(angle_distance(l.angle, r.angle) <= 0.01))
        return false;
    // 64-bit sums: ids at the top of the 32-bit range must not wrap.
    if (l.part_id < 0 || std::int64_t(r.part_id) != std::int64_t(l.part_id) + 1
        || std::int64_t(r.object_index) != std::int64_t(l.object_index) + 1)
        return false;
    if (!(std::fabs(l.baseline - r.baseline) <= 0.05 * m))
        return false;
    const bool sameObject = l.text_object >= 0 && l.text_object == r.text_object;
    // The pen ended L where R begins: at size 10, an end of 150 and a start of 150.15 are
    // adjacent. This can join atoms of different text objects.
    const bool adjacent = l.advance_known && r.advance_known && l.end_advance > l.start_advance && !l.trailing_space
                          && !r.leading_space && std::fabs(l.end_advance - r.start_advance) <= 0.02 * m;
    if (!adjacent && !sameObject)
        return false;
    const Frame frame(l.angle);
    const FrameBox bl = frame_box(frame, l.corners), br = frame_box(frame, r.corners);
    // The gap in sizes. Matching advances already show that the atoms touch, so their boxes may
    // then overlap by 0.35 instead of 0.05.
    const double gap = (br.u0 - bl.u1) / m;
    if (!(gap >= (adjacent ? -0.35 : -0.05) && gap <= 0.75) || !(br.u0 > bl.u0))
        return false;
    // A gap above 0.12 needs a recorded space or matching advances: 0.3 with neither is refused.
    if (!(l.trailing_space || gap <= 0.12 || adjacent || r.leading_space))
        return false;
    return !barrier_between(l, r, barriers, index);
}

std::vector<NativeTextSpan> detail::build_native_spans(const std::vector<NativeTextAtom> &atoms,
                                                       const std::vector<NativeTextBarrier> &barriers, bool indexed)
{
    std::vector<Entry> entries = merge_overprints(atoms, indexed);
    // can_join() accepts only consecutive object indexes, so candidates must stand next to each
    // other here. Ties keep input order.
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry &a, const Entry &b) {
        return atoms[a.representative].object_index < atoms[b.representative].object_index;
    });
    const std::vector<NativeTextBarrier> none;
    const BarrierIndex barrierIndex(barriers);
    const BarrierIndex *index = indexed ? &barrierIndex : nullptr;

    std::vector<NativeTextSpan> spans;
    const NativeTextAtom *last = nullptr;
    for (Entry &entry : entries) {
        const NativeTextAtom &r = atoms[entry.representative];
        // Entries without text give no span, and `last` still points to the atom before them.
        if (r.text.empty())
            continue;
        bool split = r.barrier_split;
        // Joining is first tried without barriers, so the flag is set only where a border alone
        // keeps the two apart. Both sides are marked.
        if (last && can_join(*last, r, none, nullptr) && barrier_between(*last, r, barriers, index)) {
            spans.back().barrier_split = true;
            split = true;
        }
        if (last && can_join(*last, r, barriers, index)) {
            NativeTextSpan &span = spans.back();
            // One space is added even when both atoms report one.
            if (last->trailing_space || r.leading_space)
                span.text += ' ';
            span.text += r.text;
            // The span keeps the angle of its first atom, so the box grows in one steady frame.
            span.corners = enclosing_box(span.corners, r.corners, span.angle);
            span.atom_indices.insert(span.atom_indices.end(), entry.indices.begin(), entry.indices.end());
            span.joined = true;
            // The next atom is compared with the tail of the span, not with its first atom.
            last = &r;
            continue;
        }
        NativeTextSpan span;
        span.index = r.index;
        span.text = r.text;
        span.corners = r.corners;
        span.angle = r.angle;
        span.size = r.size;
        span.color = r.color;
        span.object_index = r.object_index;
        span.barrier_split = split;
        // The entry is not read again, so its list can be moved out. `last` points into `atoms`,
        // which does not change, and so stays valid.
        span.atom_indices = std::move(entry.indices);
        span.joined = false;
        spans.push_back(std::move(span));
        last = &r;
    }
    return spans;
}

// Works without either index and tests every entry and barrier, as a reference for the indexed
// result.
std::vector<NativeTextSpan> detail::reconstruct_native_text_pairwise(const std::vector<NativeTextAtom> &atoms,
                                                                     const std::vector<NativeTextBarrier> &barriers)
{
    return build_native_spans(atoms, barriers, false);
}

std::vector<NativeTextSpan> reconstruct_native_text(const std::vector<NativeTextAtom> &atoms,
                                                    const std::vector<NativeTextBarrier> &barriers)
{
    return build_native_spans(atoms, barriers, true);
}

} // namespace plexa::translation::layout
