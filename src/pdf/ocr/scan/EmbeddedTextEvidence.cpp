/*
 * Turns text embedded in a PDF, with its boxes in page units, into lines placed on the page
 * raster, and keeps a line only if the pixels beneath it look like writing. Each item is cleaned,
 * mapped to pixels, filtered by shape and scored; the survivors go through ownership refinement,
 * and those it refuses get a second pass guarded by a stricter score. Accepted and recovered lines
 * are then merged and trimmed where neighbours overlap vertically. Separately, padded pixel boxes
 * are estimated for native text runs from their font size and matrix alone, without looking at
 * pixels. Nothing is kept between calls.
 */
#include "pdf/ocr/scan/EmbeddedTextEvidence.h"

#include "pdf/ocr/engines/Utf8_p.h"
#include "pdf/ocr/scan/AsciiBytes_p.h"
#include "pdf/ocr/scan/OcrEvidenceTests.h"
#include "pdf/ocr/scan/OcrText.h"
#include "pdf/ocr/scan/RasterBox_p.h"
#include "pdf/ocr/scan/TextOwnership.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

namespace plexa::scan_pdf {

namespace {

using plexa::ocr::TextRegion;

std::string utf8_of(const std::wstring &text)
{
    std::vector<std::uint32_t> code_points;
    code_points.reserve(text.size());
    for (const wchar_t c : text)
        code_points.push_back(static_cast<std::uint32_t>(c));
    return plexa::ocr::detail::encode_utf8(code_points);
}

// CAD control codes become words ("%%c" diameter, "%%d" degree, "%%p"
// plus/minus) or vanish (over- and underline switches); control bytes
// become single spaces.
std::string clean_cad_text(const std::string &raw)
{
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        // The bound i + 2 makes the code letter safe to read. An unknown code falls through and
        // copies one '%', so "%%%c" gives a literal '%' and then the diameter word.
        if (c == '%' && i + 2 < raw.size() && raw[i + 1] == '%') {
            const char code = detail::to_lower(raw[i + 2]);
            const char *word = nullptr;
            switch (code) {
            case 'c': word = " DIA "; break;
            case 'd': word = " DEG "; break;
            case 'p': word = " +/- "; break;
            case 'o':
            case 'u': word = ""; break;
            default: break;
            }
            if (word) {
                out += word;
                i += 3;
                continue;
            }
        }
        if (c < 0x20 || c == 0x7F) {
            if (out.empty() || out.back() != ' ')
                out += ' ';
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    // The replacement words bring their own spaces, so a second pass is needed to merge runs and
    // drop leading ones: "%%c25" becomes " DIA 25" and then "DIA 25".
    std::string collapsed;
    collapsed.reserve(out.size());
    for (const char ch : out) {
        if (detail::is_space(ch)) {
            if (!collapsed.empty() && collapsed.back() != ' ')
                collapsed += ' ';
        } else {
            collapsed += ch;
        }
    }
    return normalize_ocr_whitespace(std::move(collapsed));
}

// Must see the raw contents, because clean_cad_text turns line feeds and carriage returns into
// plain spaces. A literal backslash followed by p or P counts as a break too.
bool holds_line_break(const std::wstring &contents)
{
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const wchar_t c = contents[i];
        if (c == L'\n' || c == L'\r')
            return true;
        if (c == L'\\' && i + 1 < contents.size() && (contents[i + 1] == L'p' || contents[i + 1] == L'P'))
            return true;
    }
    return false;
}

// Digits and ASCII punctuation do not count, so a dimension such as "1200" has no letters, while
// any code point above 127 counts as one.
std::size_t letter_count(const std::string &text)
{
    std::size_t letters = 0;
    for (const std::uint32_t cp : decode_utf8_code_points(text))
        if (cp > 127 || (cp < 128 && detail::is_letter(static_cast<char>(cp))))
            ++letters;
    return letters;
}

// Estimates the text's width as a multiple of the font size, without font metrics. The
// single-letter tests must come before the ranges that contain them, or 'I' and 'W' would get the
// average capital width. "Wi 1" gives 0.92 + 0.34 + 0.34 + 0.62 = 2.22.
double advance_units(const std::wstring &text)
{
    double sum = 0;
    for (const wchar_t c : text) {
        const auto cp = static_cast<std::uint32_t>(c);
        if (cp <= 0x20)
            sum += 0.34;
        else if (cp == 'I')
            sum += 0.42;
        else if (cp == 'W' || cp == 'M')
            sum += 0.92;
        else if (cp >= 'A' && cp <= 'Z')
            sum += 0.74;
        else if (cp == 'i' || cp == 'l')
            sum += 0.34;
        else if (cp == 'w' || cp == 'm')
            sum += 0.82;
        else if (cp >= 'a' && cp <= 'z')
            sum += 0.58;
        else if (cp >= '0' && cp <= '9')
            sum += 0.62;
        else
            sum += cp < 0x2E80 ? 0.52 : 1.0;
    }
    return sum;
}

// The score on a raster given as bytes, so that callers holding bare pixels
// need not copy a page into a bitmap.
double score_text_evidence(const std::vector<std::uint8_t> &pixels, int width, int height, const TextRegion &region)
{
    // -1 means that no score could be formed or a hard limit failed. The callers here compare with
    // positive thresholds, so it fails them without a special case.
    if (!detail::usable_raster(pixels.size(), width, height))
        return -1;
    const detail::CropRect r = detail::crop_rect(region.x0, region.y0, region.x1, region.y1, width, height);
    const int cw = r.cw();
    const int ch = r.ch();
    if (cw < 7 || ch < 7)
        return -1;
    const auto lum = [&](int x, int y) {
        return detail::luminance(pixels.data()
                                 + (static_cast<std::size_t>(r.top + y) * static_cast<std::size_t>(width)
                                    + static_cast<std::size_t>(r.left + x))
                                       * 4);
    };

    // Background: the median of the crop's border.
    std::vector<int> border;
    border.reserve(2 * static_cast<std::size_t>(cw) + 2 * static_cast<std::size_t>(ch));
    for (int x = 0; x < cw; ++x) {
        border.push_back(lum(x, 0));
        border.push_back(lum(x, ch - 1));
    }
    for (int y = 0; y < ch; ++y) {
        border.push_back(lum(0, y));
        border.push_back(lum(cw - 1, y));
    }
    // nth_element places just the middle value, which is all the median needs. A median lets some
    // strokes cross the border without shifting the background estimate, as long as they cover
    // less than half of it.
    const auto middle = border.begin() + static_cast<std::ptrdiff_t>(border.size() / 2);
    std::nth_element(border.begin(), middle, border.end());
    const int t = *middle;
    // Ink is what is darker than the background by a tenth of its level, but by at least 10: a
    // background of 250 gives a threshold of 225, one of 60 gives 50. Pixels lighter than the
    // background never count as ink.
    const int threshold = t - std::clamp(t / 10, 10, 32);

    std::size_t ink = 0;
    std::size_t runs = 0;
    int inked_rows = 0;
    int rule_rows = 0;
    std::vector<int> column_ink(static_cast<std::size_t>(cw), 0);
    // A row counts as a rule when one unbroken run spans at least 72 percent of the crop, for
    // example 8 of 10 pixels. Columns are judged by their total ink instead, gaps included.
    const int rule_run = static_cast<int>(std::ceil(0.72 * cw));
    for (int y = 0; y < ch; ++y) {
        int row_ink = 0;
        int run = 0;
        int longest = 0;
        for (int x = 0; x < cw; ++x) {
            if (lum(x, y) <= threshold) {
                ++row_ink;
                ++column_ink[static_cast<std::size_t>(x)];
                // Counts where a run starts, so a row crossing three separate strokes adds three.
                if (run == 0)
                    ++runs;
                longest = std::max(longest, ++run);
            } else {
                run = 0;
            }
        }
        ink += static_cast<std::size_t>(row_ink);
        // A single dark pixel is treated as a speck and does not make the row inked, though its
        // run is still counted.
        if (row_ink > 1)
            ++inked_rows;
        if (longest >= rule_run)
            ++rule_rows;
    }
    const int rule_column_ink = static_cast<int>(std::ceil(0.72 * ch));
    int inked_columns = 0;
    int rule_columns = 0;
    for (const int n : column_ink) {
        if (n >= 1)
            ++inked_columns;
        if (n >= rule_column_ink)
            ++rule_columns;
    }

    // Rejects crops that are nearly blank or mostly filled before any score is formed.
    const double density = static_cast<double>(ink) / (static_cast<double>(cw) * ch);
    if (density < 0.006 || density > 0.58)
        return -1;
    const double row_share = static_cast<double>(inked_rows) / ch;
    const double col_share = static_cast<double>(inked_columns) / cw;
    const double runs_per_row = static_cast<double>(runs) / std::max(1, inked_rows);
    // Writing breaks a row into several strokes. A lone solid bar gives one run per inked row,
    // below 1.35, and is rejected here however dark it is.
    if (row_share < 0.1 || col_share < 0.12 || runs_per_row < 1.35)
        return -1;
    // The positive weights add up to 1, and rule rows and columns are then subtracted. With a
    // region score of 1, a crop that just meets the limits above starts near 0.38 + 0.05 + 0.03 +
    // 0.03 = 0.49 before that penalty.
    return 0.22 * std::clamp(runs_per_row / 6, 0.0, 1.0) + 0.38 * std::clamp(region.score, 0.0, 1.0)
           + 0.2 * std::clamp(row_share / 0.65, 0.0, 1.0) + 0.2 * std::clamp(col_share / 0.8, 0.0, 1.0)
           - 1.25 * static_cast<double>(rule_rows + rule_columns) / static_cast<double>(cw + ch);
}

} // namespace

double score_raster_text_evidence(const plexa::pdf::PageBitmap &page, const TextRegion &region)
{
    return score_text_evidence(page.pixels, page.width, page.height, region);
}

// Filters just the deferred texts; the others pass through in order and are not counted. Both
// counters are optional and are reset first, so they read zero when an empty list or unusable
// raster returns the input unchanged, deferred texts included.
std::vector<ReconstructedText> retain_verified_deferred_embedded_text(const std::vector<std::uint8_t> &pixels,
                                                                      int width, int height,
                                                                      const std::vector<ReconstructedText> &texts,
                                                                      std::uint64_t *retained,
                                                                      std::uint64_t *dropped)
{
    if (retained)
        *retained = 0;
    if (dropped)
        *dropped = 0;
    if (!detail::usable_raster(pixels.size(), width, height) || texts.empty())
        return texts;
    std::vector<ReconstructedText> result;
    result.reserve(texts.size());
    for (const ReconstructedText &t : texts) {
        if (!t.deferred) {
            result.push_back(t);
            continue;
        }
        const double w = t.x1 - t.x0;
        const double h = t.y1 - t.y0;
        // The cheap field and size tests come first, so pixels are scanned only for texts that
        // could still be kept.
        bool keep = t.from_embedded_evidence && t.ownership_refined && t.ownership_confidence >= 0.74 && w >= 7
                    && h >= 4;
        if (keep) {
            // Width per unit of text at this height, which catches boxes too narrow or too long
            // for their wording: a box 100 wide and 20 high holding 5 units gives 1.0 and passes.
            const double aspect = w / std::max(h, 1.0) / std::max(detail::text_width_units(t.text), 1.0);
            keep = aspect >= 0.38 && aspect <= 2.4
                   && score_text_evidence(pixels, width, height, TextRegion{t.x0, t.y0, t.x1, t.y1, 1.0}) >= 0.52;
        }
        if (keep) {
            result.push_back(t);
            if (retained)
                ++*retained;
        } else if (dropped) {
            ++*dropped;
        }
    }
    return result;
}

// Trims boxes of neighbouring lines that run into each other. Order and spacing come from the
// evidence boxes, while the overlap is measured on, and the cut applied to, the current boxes.
// Texts without a valid evidence box are left alone.
void separate_overlapping_embedded_text_lines(std::vector<ReconstructedText> &texts)
{
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const ReconstructedText &t = texts[i];
        if (t.from_embedded_evidence && t.evidence_x1 > t.evidence_x0 && t.evidence_y1 > t.evidence_y0)
            order.push_back(i);
    }
    // Sorting indices leaves the texts in the caller's order. The sums of top and bottom order the
    // same way as the centres.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return texts[a].evidence_y0 + texts[a].evidence_y1 < texts[b].evidence_y0 + texts[b].evidence_y1;
    });
    for (std::size_t ia = 0; ia < order.size(); ++ia) {
        ReconstructedText &a = texts[order[ia]];
        const double ca = (a.evidence_y0 + a.evidence_y1) / 2;
        const double ha = a.evidence_y1 - a.evidence_y0;
        for (std::size_t ib = ia + 1; ib < order.size(); ++ib) {
            ReconstructedText &b = texts[order[ib]];
            const double cb = (b.evidence_y0 + b.evidence_y1) / 2;
            const double hb = b.evidence_y1 - b.evidence_y0;
            // Centres within a pixel of each other mean pieces of the same line, which must not be
            // cut against one another.
            if (cb - ca <= 1)
                continue;
            // Centres only grow along the order, so the inner loop stops once the lines are far
            // apart.
            if (cb - ca > 1.5 * std::max(ha, hb))
                break;
            // Horizontal overlap as a share of the narrower box, so a short line under a long one
            // still counts as its neighbour.
            const double overlap = std::max(0.0, std::min(a.x1, b.x1) - std::max(a.x0, b.x0))
                                   / std::max(1.0, std::min(a.x1 - a.x0, b.x1 - b.x0));
            if (overlap < 0.45 || a.y1 <= b.y0)
                continue;
            // The cut lies midway between the evidence centres. With current boxes equal to
            // evidence boxes at 10 to 30 and 25 to 45, the centres are 20 and 35, and both boxes
            // meet at 27.5.
            const double mid = (ca + cb) / 2;
            const double a_y1 = std::min(mid, a.y1);
            const double b_y0 = std::max(b.y0, mid);
            // Both boxes change or neither does, and neither may end up under 4 pixels high. Since
            // a is edited in place, later comparisons see its trimmed bottom.
            if (a_y1 - a.y0 >= 4 && b.y1 - b_y0 >= 4) {
                a.y1 = a_y1;
                b.y0 = b_y0;
            }
        }
    }
}

EmbeddedSourceTextResult reconstruct_embedded_source_text(const std::vector<plexa::pdf::EmbeddedTextEvidence> &evidence,
                                                          const plexa::pdf::PageBitmap &page)
{
    EmbeddedSourceTextResult result;
    const int width = page.width;
    const int height = page.height;
    // The negated comparisons also catch NaN page sizes. Every item then counts as rejected, so
    // the totals still account for the input.
    if (width < 1 || height < 1 || !(page.page_width > 0) || !(page.page_height > 0)) {
        result.rejected = evidence.size();
        return result;
    }
    const double sx = width / page.page_width;
    const double sy = height / page.page_height;
    std::vector<ReconstructedText> candidates;
    for (const plexa::pdf::EmbeddedTextEvidence &item : evidence) {
        const std::string text = clean_cad_text(utf8_of(item.text));
        const double x0 = std::clamp(sx * item.x_min, 0.0, static_cast<double>(width));
        // PDF y grows upwards and raster rows grow downwards, so the top edge comes from y_max. On
        // a page 600 high drawn at 1200 pixels, a y_max of 500 gives row 200.
        const double y0 = std::clamp(sy * (page.page_height - item.y_max), 0.0, static_cast<double>(height));
        const double x1 = std::clamp(sx * item.x_max, 0.0, static_cast<double>(width));
        const double y1 = std::clamp(sy * (page.page_height - item.y_min), 0.0, static_cast<double>(height));
        const double w = x1 - x0;
        const double h = y1 - y0;
        // Sizes are tested after clamping, so a box hanging off the page is judged by its visible
        // part. Wording with under four letters, upright or square boxes, and boxes too large for
        // a single line are dropped before any pixels are read.
        bool rejected = holds_line_break(item.text) || letter_count(text) < 4 || w < 7 || w < 1.1 * h || h < 4
                        || w > 0.85 * width || h > 0.12 * height;
        if (!rejected) {
            // The scorer takes its background from the crop's border, so the probe is widened to
            // put that border outside the glyphs: a height of 20 grows by 4.4 on each side, a
            // height of 5 by the minimum of 2. The text itself keeps the unpadded box.
            const double grow = std::max(0.22 * h, 2.0);
            const TextRegion probe{std::clamp(x0 - grow, 0.0, static_cast<double>(width)),
                                   std::clamp(y0 - grow, 0.0, static_cast<double>(height)),
                                   std::clamp(x1 + grow, 0.0, static_cast<double>(width)),
                                   std::clamp(y1 + grow, 0.0, static_cast<double>(height)), 1.0};
            // The probe's region score is 1, so a crop that clears the hard limits starts near
            // 0.49. This threshold therefore refuses crops that fail a limit or lose much of their
            // score to rules.
            rejected = score_raster_text_evidence(page, probe) < 0.2;
        }
        if (rejected) {
            ++result.rejected;
            continue;
        }
        ReconstructedText t;
        t.text = text;
        t.confidence = 1.0;
        t.x0 = x0;
        t.y0 = y0;
        t.x1 = x1;
        t.y1 = y1;
        const InkColor ink = estimate_text_foreground(page.pixels, width, height, TextRegion{x0, y0, x1, y1, 1.0});
        t.ink_red = ink.red;
        t.ink_green = ink.green;
        t.ink_blue = ink.blue;
        t.from_embedded_evidence = true;
        // Keeps the source position apart from the working box, because the later line separation
        // orders and spaces lines by it.
        t.evidence_x0 = x0;
        t.evidence_y0 = y0;
        t.evidence_x1 = x1;
        t.evidence_y1 = y1;
        candidates.push_back(std::move(t));
    }

    // A first ownership pass at the usual band limits; what it refuses gets
    // a second one whose band may fill the whole box, and stays only if the
    // raster confirms the narrowed line.
    std::vector<ReconstructedText> refused;
    result.texts = refine_text_ownership(page.pixels, width, height, candidates, nullptr, nullptr, &refused);
    result.deferred = refused.size();
    // The flag must be set before the second pass and the check after it, since
    // retain_verified_deferred_embedded_text lets unflagged texts through untested.
    for (ReconstructedText &t : refused)
        t.deferred = true;
    const std::vector<ReconstructedText> narrowed =
        refine_text_ownership(page.pixels, width, height, refused, nullptr, nullptr, nullptr);
    std::vector<ReconstructedText> recovered =
        retain_verified_deferred_embedded_text(page.pixels, width, height, narrowed, &result.recovered, nullptr);
    // A refused text that is not recovered counts as rejected, whether the second pass or the
    // raster check lost it: 5 deferred and 3 recovered add 2.
    result.rejected += result.deferred - result.recovered;
    result.texts.insert(result.texts.end(), std::make_move_iterator(recovered.begin()),
                        std::make_move_iterator(recovered.end()));
    // Runs after the merge, so that recovered lines are also separated from those accepted in the
    // first pass.
    separate_overlapping_embedded_text_lines(result.texts);
    return result;
}

// Works from font size and matrix alone, so the boxes are generous estimates rather than measured
// glyph bounds. Skipped runs leave no placeholder, so results cannot be matched to runs by index.
std::vector<TextRegion> estimate_native_text_object_bounds(const std::vector<plexa::pdf::TextRun> &runs,
                                                           const plexa::pdf::PageBitmap &page, double page_width,
                                                           double page_height)
{
    std::vector<TextRegion> result;
    if (!(page_width > 0) || !(page_height > 0) || page.width <= 0 || page.height <= 0)
        return result;
    const double width = page.width;
    const double height = page.height;
    for (const plexa::pdf::TextRun &run : runs) {
        const double units = advance_units(run.text);
        if (run.text.empty() || units == 0)
            continue;
        const double length = units * run.font_size;
        const double *m = run.matrix;
        const double xs[2] = {0, length};
        // The box reaches below the baseline for descenders and slightly above the font size. At
        // size 10 it runs from -2.8 to 10.8.
        const double ys[2] = {-0.28 * run.font_size, 1.08 * run.font_size};
        double min_x = page_width;
        double min_y = page_height;
        double max_x = 0;
        double max_y = 0;
        // All four corners are transformed because a rotated or skewed run may have its extremes
        // at any of them; two opposite corners would not be enough.
        for (const double x : xs) {
            for (const double y : ys) {
                const double px = m[0] * x + m[2] * y + m[4];
                const double py = m[1] * x + m[3] * y + m[5];
                min_x = std::min(min_x, px);
                min_y = std::min(min_y, py);
                max_x = std::max(max_x, px);
                max_y = std::max(max_y, py);
            }
        }
        // Drops empty boxes and those covering too much of the page to be a plausible line,
        // measured in page units before the padding.
        if (!(min_x < max_x) || !(min_y < max_y) || max_x - min_x > 0.8 * page_width
            || max_y - min_y > 0.25 * page_height)
            continue;
        const double top = (page_height - max_y) / page_height * height;
        const double bottom = (page_height - min_y) / page_height * height;
        // The padding follows the height in pixels and is used on all four sides: a box 13.6 units
        // high drawn at twice the scale is 27.2 pixels high and gets about 10.3.
        const double pad = std::max(2.0, 0.38 * (bottom - top));
        result.push_back(TextRegion{std::clamp(min_x / page_width * width - pad, 0.0, width),
                                    std::clamp(top - pad, 0.0, height),
                                    std::clamp(max_x / page_width * width + pad, 0.0, width),
                                    std::clamp(bottom + pad, 0.0, height), 1.0});
    }
    return result;
}

} // namespace plexa::scan_pdf
