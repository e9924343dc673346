/*
 * Judges whether a page's vector paths look like lettering and whether that lettering is worth
 * OCR. add_path splits a path into sub-paths, keeps the glyph-sized ones as candidates and counts
 * the paths whose candidates by themselves resemble a line of text. finish then groups the
 * candidates twice, as rows and as columns, joins them into labels and folds the counts into one
 * confidence value. begin_page has to come first, because without a positive page size add_path
 * counts paths but keeps no candidates. qualifies_for_outline_ocr is a separate test on the
 * finished evidence, and it gets stricter as the page holds more native text.
 */
#include "pdf/reader/OutlineTextEvidence.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace plexa::pdf {

namespace {

// Bounding box and segment counts of the sub-path being read. The box takes in curve control
// points as well as end points, so it can be larger than the drawn curve.
struct SubPath
{
    double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
    int segments = 0;
    int curves = 0;
    bool closed = false;
    bool rectangle = false;
    bool has_point = false;

    void add(const Point2D<double> &p)
    {
        // A NaN or infinite coordinate would spoil the box for every later size test, so such a
        // point is left out while its segment still counts.
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            return;
        if (!has_point) {
            x_min = x_max = p.x;
            y_min = y_max = p.y;
            has_point = true;
            return;
        }
        x_min = std::min(x_min, p.x), x_max = std::max(x_max, p.x);
        y_min = std::min(y_min, p.y), y_max = std::max(y_max, p.y);
    }
};

// A stable merge sort that reads only the comparison's answers: the grouping
// order is not transitive, which the standard sorts do not allow, and any
// answer must still keep every access inside the list.
template <typename Less>
void merge_sort(std::vector<std::size_t> &items, Less less)
{
    // Each pass merges neighbouring sorted stretches of `width` items into the buffer and swaps it
    // in; five items take passes of width 1, 2 and 4. Clamping mid and hi to the size lets a last
    // stretch without a partner be copied as it is.
    std::vector<std::size_t> buffer(items.size());
    for (std::size_t width = 1; width < items.size(); width *= 2) {
        for (std::size_t lo = 0; lo < items.size(); lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, items.size());
            const std::size_t hi = std::min(lo + 2 * width, items.size());
            std::size_t i = lo, j = mid, k = lo;
            // The right item goes first only when it is strictly less, which keeps equal items in
            // their old order.
            while (i < mid && j < hi)
                buffer[k++] = less(items[j], items[i]) ? items[j++] : items[i++];
            while (i < mid)
                buffer[k++] = items[i++];
            while (j < hi)
                buffer[k++] = items[j++];
        }
        items.swap(buffer);
    }
}

// Outcome of one grouping direction. Candidates and paths are sets so that finish can unite rows
// and columns without counting a glyph or path twice; groups and boxes are simply added up.
struct GroupingResult
{
    std::set<std::size_t> candidates;
    std::set<std::size_t> paths;
    std::size_t groups = 0;
    std::vector<OutlineTextBox> boxes;
};

// Finds lines of similar-sized candidates in one direction: bucket by size, sort each bucket into
// bands, cut a band at wide gaps, then keep the groups that look like text. "Along" is the reading
// direction and "across" the one perpendicular to it; `vertical` swaps the two axes.
void group(const std::vector<OutlineGlyphCandidate> &all, bool vertical, GroupingResult &out)
{
    auto size = [&](std::size_t i) { return vertical ? all[i].x_max - all[i].x_min : all[i].y_max - all[i].y_min; };
    auto along_start = [&](std::size_t i) { return vertical ? all[i].y_min : all[i].x_min; };
    auto along_end = [&](std::size_t i) { return vertical ? all[i].y_max : all[i].x_max; };
    auto across_min = [&](std::size_t i) { return vertical ? all[i].x_min : all[i].y_min; };
    auto across_max = [&](std::size_t i) { return vertical ? all[i].x_max : all[i].y_max; };
    auto across_centre = [&](std::size_t i) { return (across_min(i) + across_max(i)) / 2; };

    std::map<long, std::vector<std::size_t>> buckets;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const double s = size(i);
        // The negated comparison also turns away NaN, and the lower bound keeps the logarithm
        // below finite.
        if (!(s >= 0.35) || s > 72)
            continue;
        // Buckets are a third of a doubling wide: a size of 8 gives 3 * 3 = 9, a size of 10 gives
        // 9.97 and so 10. Members thus lie within about 12 % of the bucket's nominal size,
        // 2^(k/3).
        buckets[std::lround(3 * std::log2(s))].push_back(i);
    }

    for (auto &[k, bucket] : buckets) {
        const double nominal = std::pow(2.0, double(k) / 3.0);
        merge_sort(bucket, [&](std::size_t a, std::size_t b) {
            const double ca = across_centre(a), cb = across_centre(b);
            // Centres closer than a fifth of the nominal size count as level and are ordered along
            // the line. With a nominal size of 10, centres 0 and 1.5 are level, and so are 1.5 and
            // 3, but 0 and 3 are not; hence the tolerant sort above.
            if (std::abs(ca - cb) > 0.2 * nominal)
                return ca < cb;
            return along_start(a) < along_start(b);
        });

        for (std::size_t start = 0; start < bucket.size();) {
            const double first_centre = across_centre(bucket[start]);
            std::size_t end = start + 1;
            // The distance is taken from the band's first centre and not from the previous one, so
            // a slanting run cannot drift on without end. With a nominal size of 8 and a first
            // centre of 100, centres up to 106 join.
            while (end < bucket.size() && across_centre(bucket[end]) - first_centre <= 0.75 * nominal)
                ++end;
            std::vector<std::size_t> line(bucket.begin() + std::ptrdiff_t(start), bucket.begin() + std::ptrdiff_t(end));
            start = end;
            // Band members with unlike centres may stand out of reading order, and the gap test
            // below needs them by their start.
            std::stable_sort(line.begin(), line.end(),
                             [&](std::size_t a, std::size_t b) { return along_start(a) < along_start(b); });

            std::vector<std::size_t> members;
            // Judges the members gathered so far and empties the list whether or not they pass, so
            // the next group starts afresh.
            auto close_group = [&] {
                if (members.empty())
                    return;
                std::size_t complex = 0;
                double a0 = along_start(members[0]), a1 = along_end(members[0]);
                double c0 = across_min(members[0]), c1 = across_max(members[0]);
                for (const std::size_t m : members) {
                    complex += all[m].complex ? 1 : 0;
                    a0 = std::min(a0, along_start(m)), a1 = std::max(a1, along_end(m));
                    c0 = std::min(c0, across_min(m)), c1 = std::max(c1, across_max(m));
                }
                const double along = a1 - a0, across = c1 - c0;
                // A group needs five members, two of them complex, and a clearly elongated box.
                // With a nominal size of 8 it must be at least 17.6 long and 1.25 times as long as
                // it is wide.
                if (members.size() >= 5 && complex >= 2 && along >= 2.2 * nominal && along >= 1.25 * across) {
                    ++out.groups;
                    for (const std::size_t m : members) {
                        out.candidates.insert(m);
                        out.paths.insert(all[m].path);
                    }
                    OutlineTextBox box;
                    // Turns along and across back into page x and y.
                    box.x_min = vertical ? c0 : a0;
                    box.x_max = vertical ? c1 : a1;
                    box.y_min = vertical ? a0 : c0;
                    box.y_max = vertical ? a1 : c1;
                    box.members = members.size();
                    box.vertical = vertical;
                    out.boxes.push_back(box);
                }
                members.clear();
            };
            // Furthest end of the group so far, not the end of the last member: a short glyph
            // lying within a long one must not open a false gap.
            double reach = 0;
            for (const std::size_t m : line) {
                if (!members.empty() && along_start(m) > reach + 2.5 * nominal)
                    close_group();
                reach = members.empty() ? along_end(m) : std::max(reach, along_end(m));
                members.push_back(m);
            }
            close_group();
        }
    }
}

// Representative of i's set in the union-find forest. Each step points i at its grandparent, which
// shortens the chain for later lookups; a root is its own parent.
std::size_t root_of(std::vector<std::size_t> &parent, std::size_t i)
{
    while (parent[i] != i)
        i = parent[i] = parent[parent[i]];
    return i;
}

// Two glyphs of one label: one colour, side by side on a shared band, no
// further apart than the taller is high (a word space is about half that),
// and of like height unless the smaller sits inside the larger's band (a
// dot, a hyphen).
bool same_label(const OutlineGlyphCandidate &a, const OutlineGlyphCandidate &b)
{
    if (a.rgb != b.rgb)
        return false;
    const double ha = a.y_max - a.y_min, hb = b.y_max - b.y_min;
    const double low = std::min(ha, hb), high = std::max(ha, hb);
    // Negative when the two bands do not meet, which the next test rejects as well. The gap
    // further down is likewise negative for glyphs that overlap in x, and those pass.
    const double overlap = std::min(a.y_max, b.y_max) - std::max(a.y_min, b.y_min);
    if (overlap < 0.5 * low)
        return false;
    const double gap = std::max(a.x_min, b.x_min) - std::min(a.x_max, b.x_max);
    if (gap > high)
        return false;
    // A hyphen 1 high beside a letter 10 high fails the 3:1 rule and joins only if 95 % of its
    // height lies in the letter's band.
    return high <= 3 * low || overlap >= 0.95 * low;
}

// Sweeps the candidates from left to right, unites those that same_label accepts, then gathers
// each set into one label. Joining is transitive: the first and last glyph of a word need not
// match each other directly.
std::vector<OutlineLabel> labels_of(const std::vector<OutlineGlyphCandidate> &all)
{
    std::vector<std::size_t> order(all.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::vector<std::size_t> parent = order;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return all[a].x_min < all[b].x_min; });
    // Candidates are at most 72 pt each way, so one further than that to the
    // left of the current start can join nothing from here on.
    std::vector<std::size_t> active;
    for (const std::size_t i : order) {
        const OutlineGlyphCandidate &c = all[i];
        std::erase_if(active, [&](std::size_t a) { return all[a].x_max + 72 < c.x_min; });
        for (const std::size_t a : active)
            if (same_label(all[a], c))
                parent[root_of(parent, a)] = root_of(parent, i);
        active.push_back(i);
    }
    // Maps a set's root to its place in `labels`; labels therefore stand in the order of their
    // leftmost candidate.
    std::map<std::size_t, std::size_t> index_of_root;
    std::vector<OutlineLabel> labels;
    for (const std::size_t i : order) { // by x, so spans come in order
        const OutlineGlyphCandidate &c = all[i];
        const auto [it, added] = index_of_root.emplace(root_of(parent, i), labels.size());
        if (added) {
            OutlineLabel label;
            label.x_min = c.x_min, label.y_min = c.y_min, label.x_max = c.x_max, label.y_max = c.y_max;
            label.rgb = c.rgb;
            labels.push_back(label);
        }
        OutlineLabel &label = labels[it->second];
        label.x_min = std::min(label.x_min, c.x_min), label.y_min = std::min(label.y_min, c.y_min);
        label.x_max = std::max(label.x_max, c.x_max), label.y_max = std::max(label.y_max, c.y_max);
        // Starts arrive in ascending x, so only the last span can meet the new glyph. Glyphs 0 to
        // 4, 3 to 7 and 9 to 12 give the spans 0 to 7 and 9 to 12.
        if (!label.spans.empty() && c.x_min <= label.spans.back().second)
            label.spans.back().second = std::max(label.spans.back().second, c.x_max);
        else
            label.spans.emplace_back(c.x_min, c.x_max);
    }
    return labels;
}

} // namespace

void OutlineTextEvidenceCollector::begin_page(const Point2D<double> &page_size)
{
    page_width_ = page_size.x;
    page_height_ = page_size.y;
    paths_seen_ = 0;
    candidate_paths_ = 0;
    run_paths_ = 0;
    candidates_.clear();
}

void OutlineTextEvidenceCollector::add_path(const PathOp *ops, std::size_t count, const PathStyle &style)
{
    // Counted before any early return: the total is the denominator of grouped_path_share, so
    // dashed and empty paths weigh in it too.
    const std::size_t path_index = paths_seen_++;
    if (!ops || count == 0 || !(page_width_ > 0) || !(page_height_ > 0))
        return;
    if (!style.dash.empty())
        return;

    const double W = page_width_, H = page_height_;
    // A tenth of the page's shorter side, held between 24 and 72 points: a page of 595 x 842 gives
    // 59.5.
    const double limit = std::clamp(0.1 * std::max(std::min(W, H), 1.0), 24.0, 72.0);
    const std::size_t first_new = candidates_.size();
    SubPath current;
    auto finish_sub_path = [&] {
        // Copied and reset first, so that each early return below leaves an empty sub-path for the
        // next one.
        const SubPath sub = current;
        current = SubPath{};
        if (!sub.has_point || sub.segments < 1)
            return;
        const double w = sub.x_max - sub.x_min, h = sub.y_max - sub.y_min;
        if (!(w > 0) || !(h > 0))
            return;
        const double s = std::min(w, h), l = std::max(w, h);
        // Drops rectangles, specks, large shapes and slivers. On a page of 595 x 842 the area
        // limit is about 1503 square points.
        if (sub.rectangle || s < 0.35 || l > limit || w * h > 0.003 * W * H || l / s > 14)
            return;
        // Without curves, a closed shape of up to four segments or an open one of up to two is too
        // plain for a glyph.
        if (sub.curves == 0 && sub.segments <= (sub.closed ? 4 : 2))
            return;
        // A stroked outline whose pen fills nearly half its shorter side would not read as a
        // letter: at 10 points, a pen over 4.5 drops it.
        if (style.stroke && !style.fill && style.page_width > 0.45 * s)
            return;
        OutlineGlyphCandidate candidate;
        candidate.x_min = sub.x_min, candidate.y_min = sub.y_min;
        candidate.x_max = sub.x_max, candidate.y_max = sub.y_max;
        candidate.path = path_index;
        candidate.complex = sub.curves > 0 || sub.segments >= 5;
        candidate.rgb = style.fill ? style.fill_rgb : style.stroke_rgb;
        candidates_.push_back(candidate);
    };

    for (std::size_t i = 0; i < count; ++i) {
        const PathOp &op = ops[i];
        // The kinds are 0 for a start, 1 for a line, 2 for a curve, 3 for a rectangle given by two
        // corners and 4 for a close.
        switch (op.kind) {
        case 0:
            finish_sub_path();
            current.add(op.points[0]);
            break;
        case 1:
            current.add(op.points[0]);
            ++current.segments;
            break;
        case 2:
            for (const auto &p : op.points)
                current.add(p);
            ++current.segments;
            ++current.curves;
            break;
        case 3:
            // Ends the pending sub-path before the rectangle takes its place; the rectangle itself
            // is then dropped by its flag.
            finish_sub_path();
            current.add(op.points[0]);
            current.add(op.points[1]);
            current.segments = 4;
            current.closed = true;
            current.rectangle = true;
            finish_sub_path();
            break;
        case 4:
            current.closed = true;
            finish_sub_path();
            break;
        default:
            break;
        }
    }
    // An open last sub-path has no operation after it that would finish it.
    finish_sub_path();

    const std::size_t found = candidates_.size() - first_new;
    if (found == 0)
        return;
    ++candidate_paths_;
    if (found < 4)
        return;
    bool any_complex = false;
    double x0 = candidates_[first_new].x_min, y0 = candidates_[first_new].y_min;
    double x1 = candidates_[first_new].x_max, y1 = candidates_[first_new].y_max;
    for (std::size_t i = first_new; i < candidates_.size(); ++i) {
        const auto &c = candidates_[i];
        any_complex = any_complex || c.complex;
        x0 = std::min(x0, c.x_min), y0 = std::min(y0, c.y_min);
        x1 = std::max(x1, c.x_max), y1 = std::max(y1, c.y_max);
    }
    const double longer = std::max(x1 - x0, y1 - y0);
    const double shorter = std::max(std::min(x1 - x0, y1 - y0), 0.1);
    // One path holding at least four glyphs in a long narrow box counts as a run, for instance 40
    // x 10 points with a ratio of 4.
    if (any_complex && longer <= 500 && shorter <= 72 && longer / shorter >= 1.3)
        ++run_paths_;
}

OutlineTextEvidence OutlineTextEvidenceCollector::finish() const
{
    OutlineTextEvidence evidence;
    evidence.candidate_paths = candidate_paths_;
    evidence.run_paths = run_paths_;
    evidence.glyph_candidates = candidates_.size();
    for (const auto &c : candidates_)
        evidence.complex_candidates += c.complex ? 1 : 0;

    // A glyph may belong to a row and a column at once; uniting the sets counts it once, while
    // both groups and both boxes stay.
    GroupingResult rows, columns;
    group(candidates_, false, rows);
    group(candidates_, true, columns);
    rows.candidates.insert(columns.candidates.begin(), columns.candidates.end());
    rows.paths.insert(columns.paths.begin(), columns.paths.end());
    evidence.grouped_candidates = rows.candidates.size();
    evidence.grouped_paths = rows.paths.size();
    evidence.groups = rows.groups + columns.groups;
    evidence.boxes = std::move(rows.boxes);
    evidence.boxes.insert(evidence.boxes.end(), columns.boxes.begin(), columns.boxes.end());
    evidence.labels = labels_of(candidates_);
    evidence.grouped_path_share = double(evidence.grouped_paths) / double(std::max<std::size_t>(paths_seen_, 1));
    // The weights add up to 1 and each term is capped. With 15 grouped candidates, 1 group, 6
    // complex ones, a share of 0.02 and no run path the sum is 0.10 + 0.083 + 0.10 + 0.125, about
    // 0.41.
    evidence.confidence = 0.20 * std::min(double(evidence.grouped_candidates) / 30, 1.0)
                          + 0.25 * std::min(double(evidence.groups) / 3, 1.0)
                          + 0.20 * std::min(double(evidence.complex_candidates) / 12, 1.0)
                          + 0.25 * std::min(evidence.grouped_path_share / 0.04, 1.0)
                          + 0.10 * std::min(double(evidence.run_paths) * 0.5, 1.0);
    return evidence;
}

bool qualifies_for_outline_ocr(const OutlineTextEvidence &e, std::size_t path_objects, std::size_t native_chars,
                               std::size_t native_text_zones)
{
    if (path_objects == 0 || e.groups == 0 || e.grouped_candidates < 6 || e.complex_candidates < 2)
        return false;
    // How much native text the page has, from 0 to 1; it raises both thresholds. 600 characters in
    // 8 zones give 0.5 * 0.5 = 0.25, so the share must reach about 0.018 and the confidence 0.515.
    const double f = std::min(double(native_chars) / 1200, 1.0) * std::min(double(native_text_zones) / 16, 1.0);
    // Three ways to be a candidate: several run paths, a large enough share of the page's paths,
    // or sheer quantity where a crowded drawing keeps that share low.
    const bool candidate = (e.grouped_candidates > 11 && e.run_paths > 1)
                           || e.grouped_path_share >= 0.012 + 0.023 * f
                           || (e.complex_candidates >= 64 && e.grouped_candidates >= 160 && e.groups >= 24
                               && e.grouped_paths >= 120 && e.confidence >= 0.72);
    return candidate && e.confidence >= 0.48 + 0.14 * f;
}

} // namespace plexa::pdf
