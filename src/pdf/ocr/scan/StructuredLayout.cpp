/*
 * Reads a page through a structured OCR engine and turns the engine's lines and words into layout
 * regions in page pixels. For each image variant, lines are clamped to the page, split into
 * single-line bands, cut at dark vertical rules and given the words that fall on them; words near
 * no line become regions of their own. The regions of all variants are then pooled, and strongly
 * overlapping ones are fused with the most confident first. Last, pairs that look like the upper
 * and lower half of one line are added as extra regions without text, beside the halves
 * themselves.
 */
#include "pdf/ocr/scan/StructuredLayout.h"

#include "pdf/ocr/scan/OcrImageVariants.h"
#include "pdf/ocr/scan/OcrImageVariants_p.h"
#include "pdf/ocr/scan/OcrText.h"
#include "pdf/ocr/scan/RasterBox_p.h"
#include "pdf/ocr/scan/TextFragments.h"
#include "pdf/ocr/scan/TextOwnership.h"
#include "pdf/ocr/scan/TextRegionDetection_p.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace plexa::scan_pdf {

namespace {

using plexa::ocr::RecognizedText;
using plexa::ocr::TextRegion;

// The sizes are checked first, since a negative one would turn into a huge value in the
// std::size_t product. The cast comes before the multiplications, so the byte count of a large
// page does not overflow int.
bool usable_page(const plexa::pdf::PageBitmap &page)
{
    return page.width >= 1 && page.height >= 1
        && page.pixels.size() >= static_cast<std::size_t>(page.width) * page.height * 4;
}

struct Box
{
    double x0, y0, x1, y1;
};

double iou(const Box &a, const Box &b)
{
    return detail::box_iou(a, b);
}

Box box_of(const StructuredLayoutRegion &r)
{
    return {r.x0, r.y0, r.x1, r.y1};
}

// Holds the page by reference, so it must not outlive it. The variant number is stamped on each
// word, which keeps the words of different readings apart once regions are fused.
class VariantPass
{
public:
    VariantPass(const plexa::pdf::PageBitmap &page, std::uint64_t variant) : m_page(page), m_variant(variant) {}

    // Clamps each edge by itself: x0 = -4 and x1 = 30 become 0 and 30, while a box wholly off the
    // page collapses to zero width or height on the border.
    Box clamp_box(const StructuredOcrWord &item) const
    {
        const double w = m_page.width;
        const double h = m_page.height;
        return {std::clamp(item.x0, 0.0, w), std::clamp(item.y0, 0.0, h), std::clamp(item.x1, 0.0, w),
                std::clamp(item.y1, 0.0, h)};
    }

    StructuredLayoutWord layout_word(const StructuredOcrWord &item, std::string text) const
    {
        const Box b = clamp_box(item);
        return {b.x0, b.y0, b.x1, b.y1, item.confidence, std::move(text), item.confidence, m_variant};
    }

    // Words are tested against each piece separately, so one word can land in two touching pieces.
    // A piece that receives no word is still written out, since its box alone may be useful.
    void add_lines(const std::vector<StructuredOcrWord> &lines, const std::vector<StructuredOcrWord> &words,
                   std::vector<StructuredLayoutRegion> &out) const
    {
        for (const StructuredOcrWord &line : lines) {
            // Counts bytes, not characters: a single ASCII letter gives 1 and is skipped, a single
            // two-byte UTF-8 letter gives 2 and passes. The cast keeps bytes from 0x80 up from
            // comparing as negative where char is signed.
            const auto printable = std::count_if(line.text.begin(), line.text.end(),
                                                 [](char c) { return static_cast<unsigned char>(c) > 0x20; });
            if (printable < 2 || line.x1 - line.x0 < 3 || line.y1 - line.y0 < 3)
                continue;
            const Box b = clamp_box(line);
            const TextRegion clamped{b.x0, b.y0, b.x1, b.y1, line.confidence};
            std::vector<TextRegion> pieces;
            for (const TextRegion &band : split_multiline_text_region(m_page, clamped))
                for (const TextRegion &piece : split_text_region_at_vertical_rules(m_page, band))
                    pieces.push_back(piece);
            for (const TextRegion &piece : pieces) {
                StructuredLayoutRegion region{piece.x0, piece.y0, piece.x1, piece.y1, piece.score, {}, {}};
                for (const StructuredOcrWord &word : words) {
                    // A word belongs to a piece when its horizontal centre lies within it and at
                    // least 45% of its height does: a word 20 px high needs 9 px of vertical
                    // overlap. Using the centre lets a word stick out a little at a cut.
                    const double cx = (word.x0 + word.x1) / 2;
                    const double overlap = std::max(std::min(word.y1, piece.y1) - std::max(word.y0, piece.y0), 0.0);
                    if (cx < piece.x0 || cx > piece.x1 || overlap < 0.45 * std::max(word.y1 - word.y0, 1.0))
                        continue;
                    std::string text = normalize_ocr_whitespace(word.text);
                    if (!text.empty())
                        region.words.push_back(layout_word(word, std::move(text)));
                }
                std::stable_sort(region.words.begin(), region.words.end(),
                                 [](const StructuredLayoutWord &a, const StructuredLayoutWord &b) {
                                     return a.x0 < b.x0;
                                 });
                // The engine's text for the line fits only an uncut line. For several pieces it
                // cannot be divided, so each reading is rebuilt from the piece's words, left to
                // right, with the confidence of the weakest word. That is why the words are sorted
                // before this step.
                if (pieces.size() == 1) {
                    region.readings.push_back({normalize_ocr_whitespace(line.text), line.confidence});
                } else {
                    std::string joined;
                    double confidence = 1.0;
                    for (const StructuredLayoutWord &word : region.words) {
                        if (!joined.empty())
                            joined.push_back(' ');
                        joined += word.text;
                        confidence = std::min(confidence, word.text_confidence);
                    }
                    if (!joined.empty())
                        region.readings.push_back({std::move(joined), confidence});
                }
                out.push_back(std::move(region));
            }
        }
    }

    // A word is covered when its centre lies within a line box widened by 0.75 line heights
    // sideways and 0.65 up and down: a line at y 100 to 120 covers centres from y 87 to 133. The
    // test runs over all lines, including those add_lines skipped as too small or too short, so
    // words near them are not taken up here.
    void add_orphans(const std::vector<StructuredOcrWord> &lines, const std::vector<StructuredOcrWord> &words,
                     std::vector<StructuredLayoutRegion> &out) const
    {
        for (const StructuredOcrWord &word : words) {
            std::string text = normalize_ocr_whitespace(word.text);
            if (text.empty() || word.x1 - word.x0 < 2 || word.y1 - word.y0 < 2)
                continue;
            const Box b = clamp_box(word);
            const double cx = (b.x0 + b.x1) / 2;
            const double cy = (b.y0 + b.y1) / 2;
            const bool covered = std::any_of(lines.begin(), lines.end(), [&](const StructuredOcrWord &line) {
                const double h = std::max(line.y1 - line.y0, 1.0);
                return line.x0 - 0.75 * h <= cx && cx <= line.x1 + 0.75 * h && line.y0 - 0.65 * h <= cy
                    && cy <= line.y1 + 0.65 * h;
            });
            if (covered)
                continue;
            // The reading copies the text before the next statement moves it into the word;
            // swapping the two would leave the reading with a moved-from string.
            StructuredLayoutRegion region{b.x0, b.y0, b.x1, b.y1, word.confidence, {{text, word.confidence}}, {}};
            region.words.push_back(layout_word(word, std::move(text)));
            out.push_back(std::move(region));
        }
    }

private:
    const plexa::pdf::PageBitmap &m_page;
    std::uint64_t m_variant;
};

// Firm means at least four code points read at 0.85 or better. Shorter texts never count, however
// confident, as a half-line can easily be read as a few stray characters.
bool has_firm_reading(const StructuredLayoutRegion &r)
{
    return std::any_of(r.readings.begin(), r.readings.end(), [](const RecognizedText &reading) {
        return reading.confidence >= 0.85 && decode_utf8_code_points(normalize_ocr_whitespace(reading.text)).size() > 3;
    });
}

} // namespace

std::vector<StructuredLayoutRegion> build_structured_ocr_layout(const plexa::pdf::PageBitmap &page,
                                                                IStructuredOcrEngine &engine,
                                                                std::string_view language,
                                                                std::vector<std::string> &log)
{
    // A bitmap shorter than its size says is unusable rather than read past its end.
    if (!usable_page(page))
        return {};
    // The page is read in its first two variants only.
    const std::vector<OcrImageVariant> variants = detail::make_first_ocr_variants(
        crop_page_bitmap(page, page.width, page.height, 0, 0, page.width, page.height), 2);
    std::vector<StructuredLayoutRegion> collected;
    for (std::size_t v = 0; v < variants.size(); ++v) {
        // The engine is called before anything is added, so when it throws, this variant
        // contributes nothing and the regions of the other one stay. Exceptions not derived from
        // std::exception pass through to the caller.
        try {
            plexa::ocr::OcrOptions options;
            options.language = std::string(language);
            options.numeric_only = false;
            const StructuredOcrLayout found = engine.recognize_structured_layout(variants[v].image, options);
            const VariantPass pass(page, v);
            pass.add_lines(found.lines, found.words, collected);
            pass.add_orphans(found.lines, found.words, collected);
        } catch (const std::exception &error) {
            log.push_back(std::string("structured OCR layout failed: ") + error.what());
        }
    }

    // With the best first, each fused region starts from its most confident member. The stable
    // sort keeps the earlier variant ahead on equal confidence.
    std::stable_sort(collected.begin(), collected.end(),
                     [](const StructuredLayoutRegion &a, const StructuredLayoutRegion &b) {
                         return a.confidence > b.confidence;
                     });
    std::vector<StructuredLayoutRegion> result;
    for (StructuredLayoutRegion &r : collected) {
        // The first match wins, not the best one, and it is tested against the box as grown by
        // earlier fusions. Two 100 x 20 boxes shifted sideways by 20 px share 80/120 = 0.67 and
        // fuse; shifted by 30 px they share 70/130 = 0.54 and stay apart.
        const auto match = std::find_if(result.begin(), result.end(), [&](const StructuredLayoutRegion &k) {
            return iou(box_of(k), box_of(r)) >= 0.55;
        });
        if (match == result.end()) {
            result.push_back(std::move(r));
            continue;
        }
        StructuredLayoutRegion &k = *match;
        k.x0 = std::min(k.x0, r.x0);
        k.y0 = std::min(k.y0, r.y0);
        k.x1 = std::max(k.x1, r.x1);
        k.y1 = std::max(k.y1, r.y1);
        k.confidence = std::max(k.confidence, r.confidence);
        // Readings and words are appended without removing repeats, so the same text read in both
        // variants appears twice, as separate candidates.
        k.readings.insert(k.readings.end(), r.readings.begin(), r.readings.end());
        k.words.insert(k.words.end(), r.words.begin(), r.words.end());
    }

    // Joined boxes wait in a list of their own: adding them to `result` inside the loops could
    // invalidate the references `a` and `b`, and would pair them again with other regions.
    std::vector<StructuredLayoutRegion> rejoined;
    std::vector<bool> firm(result.size());
    for (std::size_t i = 0; i < result.size(); ++i)
        firm[i] = has_firm_reading(result[i]);
    for (std::size_t i = 0; i < result.size(); ++i) {
        for (std::size_t j = i + 1; j < result.size(); ++j) {
            // Two firm readings mean two real lines set close together, not halves of one, so such
            // a pair is never joined. One firm side is not enough to rule a join out.
            if (firm[i] && firm[j])
                continue;
            const StructuredLayoutRegion &a = result[i];
            const StructuredLayoutRegion &b = result[j];
            if (!are_vertically_fragmented_text_regions({a.x0, a.y0, a.x1, a.y1, 0}, {b.x0, b.y0, b.x1, b.y1, 0}))
                continue;
            StructuredLayoutRegion joined{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1),
                                          std::max(a.y1, b.y1), std::max(a.confidence, b.confidence), {}, {}};
            const bool repeated = std::any_of(rejoined.begin(), rejoined.end(), [&](const StructuredLayoutRegion &k) {
                return iou(box_of(k), box_of(joined)) >= 0.8;
            });
            if (!repeated)
                rejoined.push_back(std::move(joined));
        }
    }
    for (StructuredLayoutRegion &r : rejoined)
        result.push_back(std::move(r));
    return result;
}

// With h the region's height, a rule is a column with an unbroken dark run of 2.5 h, at least 12
// px, searched from 2 h above the region to 2 h below. For a 20 px line that is 50 dark rows out
// of 100, which an upright letter stroke inside the line cannot reach.
std::vector<TextRegion> split_text_region_at_vertical_rules(const plexa::pdf::PageBitmap &page, const TextRegion &region)
{
    if (!usable_page(page))
        return {region};
    const int width = page.width;
    const int height = page.height;
    const double h = std::max(region.y1 - region.y0, 1.0);
    // c1 and r1 are exclusive and at least one past c0 and r0, so the scan covers at least one
    // column and row of the page even for a region outside it. Values are clamped before the cast,
    // as a double beyond int's range must not be converted.
    const int c0 = static_cast<int>(std::clamp(std::floor(region.x0), 0.0, static_cast<double>(width - 1)));
    const int c1 = std::max(static_cast<int>(std::clamp(std::ceil(region.x1), -1.0, static_cast<double>(width))), c0 + 1);
    const int r0 = static_cast<int>(std::clamp(std::floor(region.y0 - 2 * h), 0.0, static_cast<double>(height - 1)));
    const int r1 =
        std::max(static_cast<int>(std::clamp(std::ceil(region.y1 + 2 * h), -1.0, static_cast<double>(height))), r0 + 1);
    const int minRun = std::max(static_cast<int>(std::round(2.5 * h)), 12);

    auto ruleColumn = [&](int x) {
        int run = 0;
        for (int y = r0; y < r1; ++y) {
            const std::uint8_t *p = page.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            // Weighted brightness in thousandths: a pixel is dark below 150 on the 0 to 255 scale.
            // A single lighter pixel resets the run.
            run = 299 * p[0] + 587 * p[1] + 114 * p[2] < 150000 ? run + 1 : 0;
            if (run >= minRun)
                return true;
        }
        return false;
    };
    std::vector<int> cuts;
    int runFirst = -1;
    // Runs one column past the end so that a rule touching the right edge is closed too; the x <
    // c1 test keeps that extra step from reading pixels.
    for (int x = c0; x <= c1; ++x) {
        const bool rule = x < c1 && ruleColumn(x);
        if (rule && runFirst < 0)
            runFirst = x;
        if (!rule && runFirst >= 0) {
            // The cut is the middle of the run: dark columns 40 to 43 give 41. Cuts within h of
            // either end are ignored, as a rule there borders the text instead of dividing it.
            const int cut = (runFirst + x - 1) / 2;
            if (c0 + h < cut && cut < c1 - h)
                cuts.push_back(cut);
            runFirst = -1;
        }
    }
    if (cuts.empty())
        return {region};
    std::vector<TextRegion> pieces;
    double from = region.x0;
    for (int cut : cuts) {
        // A piece narrower than h is dropped, but `from` still moves past the cut, so the sliver
        // between two close rules disappears. A region from 0 to 200, 20 px high and cut at 100,
        // gives 0 to 99 and 101 to 200.
        if (cut - from >= h)
            pieces.push_back({from, region.y0, static_cast<double>(cut - 1), region.y1, region.score});
        from = cut + 1;
    }
    if (region.x1 - from >= h)
        pieces.push_back({from, region.y0, region.x1, region.y1, region.score});
    if (pieces.empty())
        return {region};
    return pieces;
}

} // namespace plexa::scan_pdf
