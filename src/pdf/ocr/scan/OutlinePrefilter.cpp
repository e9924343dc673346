#include "pdf/ocr/scan/OutlinePrefilter.h"

#include "pdf/ocr/scan/AsciiBytes_p.h"
#include "pdf/ocr/scan/EmbeddedTextEvidence.h"
#include "pdf/ocr/scan/OcrText.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace plexa::scan_pdf {

namespace {

// Rebuilds the four sequences from the kept indices, in plan order.
void keep_regions(OcrRegionPlan &plan, const std::vector<std::size_t> &kept, const std::vector<bool> &secondary)
{
    OcrRegionPlan out;
    out.regions.reserve(kept.size());
    out.from_layout.reserve(kept.size());
    out.secondary_candidate.reserve(kept.size());
    out.readings.reserve(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const std::size_t i = kept[k];
        out.regions.push_back(plan.regions[i]);
        out.from_layout.push_back(i < plan.from_layout.size() && plan.from_layout[i]);
        out.secondary_candidate.push_back(secondary[k]);
        out.readings.push_back(i < plan.readings.size() ? std::move(plan.readings[i])
                                                        : std::vector<plexa::ocr::RecognizedText>{});
    }
    plan = std::move(out);
}

bool has_more_than_three_letters(const std::string &text)
{
    int letters = 0;
    for (const std::uint32_t cp : decode_utf8_code_points(text))
        if (cp > 0x7F || detail::is_letter(static_cast<unsigned char>(cp)))
            if (++letters > 3)
                return true;
    return false;
}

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
        const double w = std::max(r.x1 - r.x0, 1.0);
        const double h = std::max(r.y1 - r.y0, 1.0);
        const double aspect = std::max(w / h, h / w);
        const double side = std::min(w, h);
        if (aspect > 120 || (side <= 6 && aspect > 20)) {
            ++report.rejected_candidates;
            continue;
        }
        kept.push_back(i);
        secondary.push_back(i < plan.secondary_candidate.size() && plan.secondary_candidate[i]);
    }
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
    std::stable_sort(scored.begin(), scored.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    const std::size_t admitted = std::min(visual_budget(primaries), scored.size());
    std::vector<char> visual(n, 0);
    for (std::size_t k = 0; k < admitted; ++k)
        visual[scored[k].second] = 1;
    report.secondary_recall += admitted;

    std::vector<std::size_t> kept;
    std::vector<bool> secondary;
    for (std::size_t i = 0; i < n; ++i) {
        if (primary[i] || visual[i]) {
            kept.push_back(i);
            secondary.push_back(visual[i] != 0);
        } else {
            ++report.rejected_candidates;
        }
    }
    keep_regions(plan, kept, secondary);
}

void run_residual_outline_prefilter(OcrRegionPlan &plan, const plexa::pdf::PageBitmap &locator,
                                    PageRewriteReport &report)
{
    const std::size_t before = plan.regions.size();
    const std::uint64_t rejected = report.rejected_candidates;
    OcrRegionPlan copy = plan;
    prefilter_residual_outline_candidates(plan, locator, report);
    if (plan.regions.empty() && before > 0) {
        plan = std::move(copy);
        report.rejected_candidates = rejected;
        report.log.emplace_back("residual outline OCR linguistic prefilter retained 0 candidates; falling back to "
                                "recognition-stage gates");
    }
    report.log.push_back("residual outline OCR retained " + std::to_string(plan.regions.size()) + " of "
                         + std::to_string(before) + " primary/visual text candidates (secondary recall="
                         + std::to_string(report.secondary_recall) + ")");
}

} // namespace plexa::scan_pdf
