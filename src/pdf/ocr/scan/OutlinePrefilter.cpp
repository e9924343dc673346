/*
 * Thins an OCR region plan before recognition and, after it, reconciles the recognised texts with
 * the outline labels drawn on the page. Both filters mark the plan indices worth keeping and leave
 * the rebuilding to one helper, so the plan's parallel sequences stay aligned. The residual
 * prefilter runs inside a wrapper that holds a copy of the plan and restores it when nothing
 * survives. Settling works separately on pixel boxes: it groups texts and labels that touch, then
 * merges or drops each group as a whole. Rejections and admissions are tallied in the page report,
 * dropped texts in an output argument.
 */
#include "pdf/ocr/scan/OutlinePrefilter.h"

#include "pdf/ocr/scan/AsciiBytes_p.h"
#include "pdf/ocr/scan/EmbeddedTextEvidence.h"
#include "pdf/ocr/scan/OcrText.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <utility>

namespace plexa::scan_pdf {

namespace {

// Rebuilds the five sequences from the kept indices, in plan order.
void keep_regions(OcrRegionPlan &plan, const std::vector<std::size_t> &kept, const std::vector<bool> &secondary)
{
    // `secondary` is indexed by position in `kept`, while the other sequences are indexed by the
    // original region number. A sequence shorter than `regions` is tolerated: its absent entries
    // become false or an empty list of readings.
    OcrRegionPlan out;
    out.regions.reserve(kept.size());
    out.from_layout.reserve(kept.size());
    out.took_detected.reserve(kept.size());
    out.secondary_candidate.reserve(kept.size());
    out.readings.reserve(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const std::size_t i = kept[k];
        out.regions.push_back(plan.regions[i]);
        out.from_layout.push_back(i < plan.from_layout.size() && plan.from_layout[i]);
        out.took_detected.push_back(i < plan.took_detected.size() && plan.took_detected[i]);
        out.secondary_candidate.push_back(secondary[k]);
        // Readings are moved out of the old plan, so `kept` must not name an index twice; the old
        // plan is replaced right after the loop.
        out.readings.push_back(i < plan.readings.size() ? std::move(plan.readings[i])
                                                        : std::vector<plexa::ocr::RecognizedText>{});
    }
    plan = std::move(out);
}

// Every code point above ASCII counts as a letter, symbols included, so "Ø12×4" has two and "Wall"
// four. Counting stops at the fourth letter. Digits and ASCII punctuation add nothing, which keeps
// plain dimensions from passing as words.
bool has_more_than_three_letters(const std::string &text)
{
    int letters = 0;
    for (const std::uint32_t cp : decode_utf8_code_points(text))
        if (cp > 0x7F || detail::is_letter(static_cast<unsigned char>(cp)))
            if (++letters > 3)
                return true;
    return false;
}

// The number of non-primary regions that may be admitted on looks alone. It falls as primaries
// grow: 8 give 12, 9 give (32 - 9) / 2 = 11, 24 give 4, 31 still give 4, and from 32 on none are
// admitted.
std::size_t visual_budget(std::size_t primary)
{
    if (primary <= 8)
        return 12;
    if (primary <= 24)
        return (32 - primary) / 2;
    if (primary <= 31)
        return 4;
    return 0;
}

} // namespace

void drop_implausible_region_shapes(OcrRegionPlan &plan, PageRewriteReport &report)
{
    std::vector<std::size_t> kept;
    std::vector<bool> secondary;
    for (std::size_t i = 0; i < plan.regions.size(); ++i) {
        const plexa::ocr::TextRegion &r = plan.regions[i];
        // Sides are raised to at least one pixel, so an empty or inverted box cannot divide by
        // zero.
        const double w = std::max(r.x1 - r.x0, 1.0);
        const double h = std::max(r.y1 - r.y0, 1.0);
        const double aspect = std::max(w / h, h / w);
        const double side = std::min(w, h);
        // The second test catches thin rules that the first lets through: 150 x 6 has aspect 25
        // and goes, while 150 x 7 has about 21 and stays because its short side exceeds 6.
        if (aspect > 120 || (side <= 6 && aspect > 20)) {
            ++report.rejected_candidates;
            continue;
        }
        kept.push_back(i);
        secondary.push_back(i < plan.secondary_candidate.size() && plan.secondary_candidate[i]);
    }
    // With nothing dropped the plan is left untouched, which spares the copying.
    if (kept.size() != plan.regions.size())
        keep_regions(plan, kept, secondary);
}

void prefilter_residual_outline_candidates(OcrRegionPlan &plan, const plexa::pdf::PageBitmap &locator,
                                           PageRewriteReport &report)
{
    const std::size_t n = plan.regions.size();
    std::vector<char> primary(n, 0);
    std::size_t primaries = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Only a layout region with its own readings can be primary. Any other region, and a
        // layout region whose readings are all too short, has to compete on its raster score.
        if (i >= plan.from_layout.size() || !plan.from_layout[i] || i >= plan.readings.size())
            continue;
        const auto &readings = plan.readings[i];
        if (std::any_of(readings.begin(), readings.end(),
                        [](const plexa::ocr::RecognizedText &r) { return has_more_than_three_letters(r.text); })) {
            primary[i] = 1;
            ++primaries;
        }
    }
    std::vector<std::pair<double, std::size_t>> scored;
    for (std::size_t i = 0; i < n; ++i) {
        if (primary[i])
            continue;
        const double score = score_raster_text_evidence(locator, plan.regions[i]);
        if (score >= 0.48)
            scored.emplace_back(score, i);
    }
    // Equal scores keep plan order, so the choice at the edge of the budget is repeatable.
    std::stable_sort(scored.begin(), scored.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    const std::size_t admitted = std::min(visual_budget(primaries), scored.size());
    // Admissions are marked by region index, because `scored` is now in score order and the
    // rebuilt plan must keep plan order.
    std::vector<char> visual(n, 0);
    for (std::size_t k = 0; k < admitted; ++k)
        visual[scored[k].second] = 1;
    report.secondary_recall += admitted;

    std::vector<std::size_t> kept;
    std::vector<bool> secondary;
    for (std::size_t i = 0; i < n; ++i) {
        if (primary[i] || visual[i]) {
            kept.push_back(i);
            // Primaries were never scored, so the flag is set just for regions admitted on their
            // raster score.
            secondary.push_back(visual[i] != 0);
        } else {
            ++report.rejected_candidates;
        }
    }
    // Runs even when every region stays, since the secondary flags have to be rewritten as well.
    keep_regions(plan, kept, secondary);
}

void run_residual_outline_prefilter(OcrRegionPlan &plan, const plexa::pdf::PageBitmap &locator,
                                    PageRewriteReport &report)
{
    const std::size_t before = plan.regions.size();
    const std::uint64_t rejected = report.rejected_candidates;
    // A full copy is needed because the prefilter moves the readings out of the plan it rebuilds.
    OcrRegionPlan copy = plan;
    prefilter_residual_outline_candidates(plan, locator, report);
    // An empty result means no region was admitted either, so `secondary_recall` gained nothing
    // and only the rejection count needs restoring.
    if (plan.regions.empty() && before > 0) {
        plan = std::move(copy);
        report.rejected_candidates = rejected;
        report.log.emplace_back("residual outline OCR linguistic prefilter retained 0 candidates; falling back to "
                                "recognition-stage gates");
    }
    // After a fallback this line reports the restored plan, so it then shows as many regions
    // retained as there were before.
    report.log.push_back("residual outline OCR retained " + std::to_string(plan.regions.size()) + " of "
                         + std::to_string(before) + " primary/visual text candidates (secondary recall="
                         + std::to_string(report.secondary_recall) + ")");
}

namespace {

// An outline label converted to raster pixels with y pointing down, so it can be compared directly
// with the text boxes.
struct PixelLabel
{
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::vector<std::pair<double, double>> spans; // pixels along x
    std::uint32_t rgb = 0;
};

// Each extent is clamped before multiplying; otherwise boxes apart on both axes would give two
// negative numbers and a positive area.
double overlap_area(double ax0, double ay0, double ax1, double ay1, double bx0, double by0, double bx1, double by1)
{
    return std::max(std::min(ax1, bx1) - std::max(ax0, bx0), 0.0) * std::max(std::min(ay1, by1) - std::max(ay0, by0), 0.0);
}

// The overlap is measured against the smaller box, so a short label under a long line still
// counts: a 10 x 10 label needs 25 square pixels of a 200 x 12 text. Areas are at least 1, so a
// degenerate box with no overlap never touches.
bool touches(const ReconstructedText &t, const PixelLabel &l)
{
    const double inter = overlap_area(t.x0, t.y0, t.x1, t.y1, l.x0, l.y0, l.x1, l.y1);
    const double text_area = std::max((t.x1 - t.x0) * (t.y1 - t.y0), 1.0);
    const double label_area = std::max((l.x1 - l.x0) * (l.y1 - l.y0), 1.0);
    return inter >= 0.25 * std::min(text_area, label_area);
}

// A single lower bound decides, so anything above it, such as Hangul or emoji, is also joined
// without a space.
bool is_cjk(std::uint32_t cp)
{
    return cp >= 0x2E80;
}

// The component's texts as one, in reading order: lines top to bottom,
// pieces of a line left to right, a space between pieces unless either
// side is CJK.
std::string joined_text(std::vector<const ReconstructedText *> pieces)
{
    std::stable_sort(pieces.begin(), pieces.end(), [](const ReconstructedText *a, const ReconstructedText *b) {
        const double ha = a->y1 - a->y0, hb = b->y1 - b->y0;
        const double overlap = std::min(a->y1, b->y1) - std::max(a->y0, b->y0);
        if (overlap < 0.5 * std::min(ha, hb))
            return a->y0 < b->y0;
        return a->x0 < b->x0;
    });
    std::string out;
    const ReconstructedText *previous = nullptr;
    for (const ReconstructedText *piece : pieces) {
        if (previous) {
            // Pieces share a line when they overlap by at least half the lower one's height:
            // heights 10 and 20 need 5 pixels. Below that a line break goes between them.
            const double overlap = std::min(previous->y1, piece->y1) - std::max(previous->y0, piece->y0);
            const double low = std::min(previous->y1 - previous->y0, piece->y1 - piece->y0);
            // The left neighbour is taken from the text joined so far rather than from the
            // previous piece, so an empty piece in between does not hide the last real character.
            const std::vector<std::uint32_t> left = decode_utf8_code_points(out);
            const std::vector<std::uint32_t> right = decode_utf8_code_points(piece->text);
            if (overlap < 0.5 * low)
                out += '\n';
            else if (!left.empty() && !right.empty() && !is_cjk(left.back()) && !is_cjk(right.front()))
                out += ' ';
        }
        out += piece->text;
        previous = piece;
    }
    return out;
}

} // namespace

// Works by union-find: each touch joins a text and a label, and each resulting component is then
// judged as one. Input order survives, with a merged text standing where the first text of its
// component stood.
std::vector<ReconstructedText> settle_texts_on_outline_labels(std::vector<ReconstructedText> texts,
                                                              const std::vector<plexa::pdf::OutlineLabel> &labels,
                                                              int width, int height, double page_width,
                                                              double page_height, std::size_t &dropped,
                                                              double min_confidence)
{
    dropped = 0;
    // The negated comparisons also catch a NaN page size, which `<= 0` would let through to the
    // scale factors.
    if (texts.empty() || labels.empty() || width < 1 || height < 1 || !(page_width > 0) || !(page_height > 0))
        return texts;
    const double sx = width / page_width, sy = height / page_height;
    std::vector<PixelLabel> pixels;
    pixels.reserve(labels.size());
    for (const plexa::pdf::OutlineLabel &label : labels) {
        PixelLabel p;
        p.x0 = label.x_min * sx, p.x1 = label.x_max * sx;
        // Flipping y swaps the edges: on an 800 point page drawn 1600 pixels high, a label from y
        // 700 to 720 becomes rows 160 to 200.
        p.y0 = (page_height - label.y_max) * sy, p.y1 = (page_height - label.y_min) * sy;
        for (const auto &[a, b] : label.spans)
            p.spans.emplace_back(a * sx, b * sx);
        p.rgb = label.rgb;
        pixels.push_back(std::move(p));
    }

    // Texts and labels joined through shared touches: nodes 0..T-1 are
    // texts, T.. are labels.
    const std::size_t T = texts.size();
    std::vector<std::size_t> parent(T + pixels.size());
    std::iota(parent.begin(), parent.end(), std::size_t(0));
    // Halves the path while walking up, which keeps later lookups short.
    const auto root = [&parent](std::size_t i) {
        while (parent[i] != i)
            i = parent[i] = parent[parent[i]];
        return i;
    };
    std::vector<bool> on_label(T, false);
    std::vector<bool> label_used(pixels.size(), false);
    for (std::size_t t = 0; t < T; ++t) {
        // A text from embedded evidence is never tied to a label, so it neither joins a component
        // nor helps to cover one.
        if (texts[t].from_embedded_evidence)
            continue;
        for (std::size_t l = 0; l < pixels.size(); ++l)
            if (touches(texts[t], pixels[l])) {
                on_label[t] = true;
                label_used[l] = true;
                // Joining is transitive: if text A touches label 1 and text B touches labels 1 and
                // 2, all four end up in one component and stand or fall together.
                parent[root(t)] = root(T + l);
            }
    }

    // Roots are final only once all touches are joined, so grouping needs its own pass.
    std::map<std::size_t, std::vector<std::size_t>> members; // by root: texts, then labels as T + l
    for (std::size_t t = 0; t < T; ++t)
        if (on_label[t])
            members[root(t)].push_back(t);
    for (std::size_t l = 0; l < pixels.size(); ++l)
        if (label_used[l])
            members[root(T + l)].push_back(T + l);

    std::vector<ReconstructedText> out;
    std::vector<bool> settled(parent.size(), false); // by root
    for (std::size_t t = 0; t < T; ++t) {
        if (!on_label[t]) {
            // Just the texts off the labels are moved from here. Those on labels must stay in
            // `texts`, because `pieces` points into it.
            out.push_back(std::move(texts[t]));
            continue;
        }
        const std::size_t r = root(t);
        if (settled[r])
            continue;
        settled[r] = true;
        const std::vector<std::size_t> &group = members[r];
        std::vector<const ReconstructedText *> pieces;
        std::vector<const PixelLabel *> drawn;
        for (const std::size_t m : group) {
            if (m < T)
                pieces.push_back(&texts[m]);
            else
                drawn.push_back(&pixels[m - T]);
        }
        // Every inked stretch must lie under one of the texts.
        bool covered = true;
        for (const PixelLabel *label : drawn)
            for (const auto &[a, b] : label->spans) {
                // One point per stretch is tested, its centre at the label's mid-height: a stretch
                // from 100 to 140 needs a text whose box contains x = 120. All stretches of all
                // labels in the component must pass.
                const double centre = (a + b) / 2;
                const double mid = (label->y0 + label->y1) / 2;
                covered = covered && std::any_of(pieces.begin(), pieces.end(), [&](const ReconstructedText *p) {
                              return centre >= p->x0 && centre <= p->x1 && mid >= p->y0 && mid <= p->y1;
                          });
            }
        // Each inked stretch holds one glyph at least, and each piece must
        // be read surely: a short or unsure reading is no replacement.
        std::size_t stretches = 0;
        for (const PixelLabel *label : drawn)
            stretches += label->spans.size();
        std::size_t characters = 0;
        bool sure = true;
        for (const ReconstructedText *p : pieces) {
            sure = sure && p->confidence >= min_confidence;
            // Spaces and control characters do not count: "M 8" holds two characters, too few for
            // a label with three stretches.
            for (const std::uint32_t cp : decode_utf8_code_points(p->text))
                characters += cp > 0x20 ? 1 : 0;
        }
        // One weak piece or one uncovered stretch rejects the whole component, because a partial
        // replacement would leave lettering half drawn and half typed.
        if (!covered || !sure || characters < stretches) {
            dropped += pieces.size();
            continue;
        }
        // Starts from the first text in input order, which supplies every property not combined
        // below. A lone piece also keeps its text exactly as read.
        ReconstructedText merged = *pieces.front();
        if (pieces.size() > 1)
            merged.text = joined_text(pieces);
        // The label with the most stretches gives the colour, the earliest one on a tie. There is
        // always at least one, since a text gets here only by touching a label.
        const PixelLabel *widest = drawn.front();
        for (const ReconstructedText *p : pieces) {
            merged.x0 = std::min(merged.x0, p->x0), merged.y0 = std::min(merged.y0, p->y0);
            merged.x1 = std::max(merged.x1, p->x1), merged.y1 = std::max(merged.y1, p->y1);
            // The merged text is only as certain as its weakest piece.
            merged.confidence = std::min(merged.confidence, p->confidence);
            merged.ownership_confidence = std::min(merged.ownership_confidence, p->ownership_confidence);
            merged.ownership_refined = merged.ownership_refined && p->ownership_refined;
        }
        for (const PixelLabel *label : drawn) {
            // Rounded outwards so that the box encloses the whole of each label, including partly
            // inked edge pixels.
            merged.x0 = std::min(merged.x0, std::floor(label->x0)), merged.y0 = std::min(merged.y0, std::floor(label->y0));
            merged.x1 = std::max(merged.x1, std::ceil(label->x1)), merged.y1 = std::max(merged.y1, std::ceil(label->y1));
            if (label->spans.size() > widest->spans.size())
                widest = label;
        }
        // That rounding, or a label reaching past the page edge, can leave the raster, so the box
        // is clipped to it.
        merged.x0 = std::max(merged.x0, 0.0), merged.y0 = std::max(merged.y0, 0.0);
        merged.x1 = std::min(merged.x1, double(width)), merged.y1 = std::min(merged.y1, double(height));
        merged.ink_red = std::uint8_t(widest->rgb >> 16 & 0xFF);
        merged.ink_green = std::uint8_t(widest->rgb >> 8 & 0xFF);
        merged.ink_blue = std::uint8_t(widest->rgb & 0xFF);
        out.push_back(std::move(merged));
    }
    return out;
}

} // namespace plexa::scan_pdf
