/*
 * Turns one PDF page into recognized text and writes it back, or leaves the page as it was with
 * the reason in its report. The work runs in three steps that share a PageWork: prepare_page
 * classifies and renders, read_page detects and recognizes text on the raster, and commit_page
 * cleans the old ink and writes the document. The first and last append to per-page lists of the
 * call, so they must run in page order, while read_page takes the call as const and may run beside
 * other pages. Texts are filtered again and again on the way, and a page that runs out of them is
 * preserved.
 */
#include "pdf/ocr/scan/PageReconstruction_p.h"
#include "pdf/ocr/scan/RasterRules_p.h"

#include "pdf/ocr/engines/StructuredTesseract.h"
#include "pdf/ocr/scan/CompletenessAudit.h"
#include "pdf/ocr/scan/DecimalText_p.h"
#include "pdf/ocr/scan/EmbeddedTextEvidence.h"
#include "pdf/ocr/scan/LexiconRepair.h"
#include "pdf/ocr/scan/MultiPassRecognition.h"
#include "pdf/ocr/scan/OcrText.h"
#include "pdf/ocr/scan/OutlinePrefilter.h"
#include "pdf/ocr/scan/PageClassification.h"
#include "pdf/ocr/scan/PageTurn.h"
#include "pdf/ocr/scan/RegionPlan.h"
#include "pdf/ocr/scan/ScanPdfRewriter.h"
#include "pdf/ocr/scan/StructuredLayout.h"
#include "pdf/ocr/scan/TextFragments.h"
#include "pdf/ocr/scan/TextMasks.h"
#include "pdf/ocr/scan/TextOwnership.h"
#include "pdf/ocr/scan/TextRegionDetection_p.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <iomanip>
#include <locale>
#include <sstream>

namespace plexa::scan_pdf::detail {

// Null means no fault is injected. Being thread-local, a value set on one thread is seen only by
// code running there; prepare_page and commit_page are the ones that look at it.
thread_local const InjectedPageFaults *injected_page_faults = nullptr;

namespace {

using plexa::ocr::IOcrEngine;
using plexa::ocr::TextRegion;
using plexa::pdf::PageBitmap;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The engines and settings read_page picks for one page. The defaults describe the ordinary lane;
// the Russian one leaves `advisory` null and turns the English passes off.
struct Lane
{
    const char *name = "ch+en";
    IOcrEngine *primary = nullptr;
    IOcrEngine *structured = nullptr;
    IOcrEngine *advisory = nullptr;
    bool english_passes = true;
    bool russian = false;
};

// A code point above U+007F or an ASCII letter.
std::size_t letter_count(const std::string &text)
{
    std::size_t n = 0;
    // Digits and ASCII punctuation do not count, so "M8 x 40" has two letters.
    for (const std::uint32_t cp : decode_utf8_code_points(text))
        if (cp > 0x7F || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z'))
            ++n;
    return n;
}

// The shared area as a part of the smaller box, so a small box lying wholly inside a large one
// scores 1.0 whatever their sizes. The floor of 1 on each area keeps an empty box from dividing by
// zero.
double smaller_box_overlap(const TextRegion &a, const ReconstructedText &b)
{
    const double ix = std::max(std::min(a.x1, b.x1) - std::max(a.x0, b.x0), 0.0);
    const double iy = std::max(std::min(a.y1, b.y1) - std::max(a.y0, b.y0), 0.0);
    const double area_a = std::max((a.x1 - a.x0) * (a.y1 - a.y0), 1.0);
    const double area_b = std::max((b.x1 - b.x0) * (b.y1 - b.y0), 1.0);
    return ix * iy / std::min(area_a, area_b);
}

bool has_non_ascii(const std::vector<ReconstructedText> &texts)
{
    // In UTF-8 each byte of a character beyond ASCII is above 0x7F, so the bytes can be tested
    // without decoding.
    for (const ReconstructedText &t : texts)
        for (const char c : t.text)
            if (static_cast<unsigned char>(c) > 0x7F)
                return true;
    return false;
}

void scale_region(TextRegion &r, double sx, double sy)
{
    r.x0 *= sx;
    r.x1 *= sx;
    r.y0 *= sy;
    r.y1 *= sy;
}

// A reading without its spaces, as two readings of one line are compared.
std::string compact_reading(const std::string &text)
{
    // Tabs, line breaks and other control bytes fall out with the spaces; UTF-8 sequences pass
    // whole because their bytes are all above 0x20.
    std::string out;
    for (const char c : text)
        if (static_cast<unsigned char>(c) > 0x20)
            out.push_back(c);
    return out;
}

// Pieces of ink inside `r` that reach rows band0..band1, each taken whole
// within `r` (8-connected), with pieces whose columns mostly overlap counted
// once; specks smaller than a full stop of a line `h` high are left out.
template<typename Ink>
std::size_t glyphs_across_band(const detail::CropRect &r, int band0, int band1, double h, const Ink &ink)
{
    const int w = r.cw();
    const int rows = r.ch();
    const std::size_t min_area = std::size_t(std::max(3.0, std::pow(0.06 * h, 2)));
    std::vector<std::uint8_t> seen(std::size_t(w) * std::size_t(rows), 0);
    std::vector<std::pair<int, int>> stack;
    std::vector<std::pair<int, int>> spans; // column range of each piece
    // Only the band's rows start a piece, though the fill then follows it through the whole crop.
    // The dot of an "i" that lies above the band is therefore never counted by itself.
    for (int y = std::max(band0, r.top); y < std::min(band1, r.bottom); ++y)
        for (int x = r.left; x < r.right; ++x) {
            std::uint8_t &start = seen[std::size_t(y - r.top) * w + (x - r.left)];
            if (start || !ink(x, y))
                continue;
            // Pixels are marked when pushed, not when popped, so none enters the stack twice and
            // the area is exact.
            start = 1;
            stack.assign(1, {x, y});
            std::size_t area = 0;
            int left = x, right = x;
            while (!stack.empty()) {
                const auto [px, py] = stack.back();
                stack.pop_back();
                ++area;
                left = std::min(left, px);
                right = std::max(right, px);
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = px + dx, ny = py + dy;
                        if (nx < r.left || nx >= r.right || ny < r.top || ny >= r.bottom)
                            continue;
                        std::uint8_t &v = seen[std::size_t(ny - r.top) * w + (nx - r.left)];
                        if (!v && ink(nx, ny)) {
                            v = 1;
                            stack.emplace_back(nx, ny);
                        }
                    }
            }
            if (area >= min_area)
                spans.emplace_back(left, right);
        }
    // Sorted by left edge, so each piece needs comparing only with the cluster before it, and a
    // merge never has to move that cluster's left edge.
    std::sort(spans.begin(), spans.end());
    std::size_t glyphs = 0;
    int cluster_left = 0, cluster_right = -1;
    for (const auto &[left, right] : spans) {
        // Columns are inclusive, hence the + 1. With a cluster over 10..29, a piece over 25..30
        // shares 5 of its 6 columns and joins it, stretching the cluster to 30; a next piece over
        // 28..45 shares only 3 of 18 and starts a new glyph.
        const int overlap = std::min(right, cluster_right) - std::max(left, cluster_left) + 1;
        const int narrower = std::min(right - left, cluster_right - cluster_left) + 1;
        if (glyphs > 0 && overlap * 2 > narrower) {
            cluster_right = std::max(cluster_right, right);
            continue;
        }
        ++glyphs;
        cluster_left = left;
        cluster_right = right;
    }
    return glyphs;
}

} // namespace

// Removes texts whose reading seems to cover only part of the drawn line and returns how many
// went. A text is short when ink runs on past either end of its box, or when a Latin reading has
// far fewer letters than the box has glyphs. It needs the page with its old ink still in place, so
// it must run before the ink clean-up.
std::size_t drop_texts_short_of_their_line(const PageBitmap &page, std::vector<ReconstructedText> &texts)
{
    const int width = page.width;
    const int height = page.height;
    if (!detail::usable_raster(page.pixels.size(), width, height) || texts.empty())
        return 0;
    const auto lum_at = [&](int x, int y) {
        return detail::luminance(page.pixels.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4);
    };
    // Ink in a neighbour's box belongs to that neighbour and does not show that this line goes on.
    // Boxes are half-open, and texts already marked for dropping still count, so the verdicts do
    // not depend on the order of the texts.
    const auto in_other_box = [&](std::size_t self, int x, int y) {
        for (std::size_t k = 0; k < texts.size(); ++k)
            if (k != self && x >= texts[k].x0 && x < texts[k].x1 && y >= texts[k].y0 && y < texts[k].y1)
                return true;
        return false;
    };
    // Only marked here and removed after the loop: in_other_box needs all texts in place while the
    // others are judged.
    std::vector<bool> drop(texts.size(), false);
    std::vector<int> lum;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const ReconstructedText &t = texts[i];
        // Embedded evidence and multi-line blocks are kept unjudged; the band below is laid
        // through the height of a single line.
        if (t.from_embedded_evidence || t.text.find('\n') != std::string::npos)
            continue;
        const double h = std::max(t.y1 - t.y0, 1.0);
        const detail::CropRect r = detail::crop_rect(t, width, height);
        if (r.cw() < 2 || r.ch() < 2)
            continue;
        lum.clear();
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x)
                lum.push_back(lum_at(x, y));
        // The ink limit is taken from the box's own brightness, so tinted or dim paper shifts it
        // along. The last argument of the margin follows the paper: 22 for paper at 250, and 10
        // for paper below 110.
        const int paper = detail::percentile_at(lum, 0.8);
        const int median = detail::percentile_at(lum, 0.5);
        const int low = detail::percentile_at(lum, 0.2);
        const int limit = paper - detail::ink_margin_below_paper(paper, median, low, std::clamp(paper / 11, 10, 28));
        const auto ink = [&](int x, int y) { return lum_at(x, y) <= limit; };
        // The middle of the line's band: not its ascenders, descenders or
        // an underline.
        const int band0 = std::clamp(int(std::floor(t.y0 + 0.25 * h)), 0, height - 1);
        // For a box from row 100 to 140 the band is rows 110 to 129. The lower bound of band0 + 1
        // keeps at least one row for very flat boxes.
        const int band1 = std::clamp(int(std::ceil(t.y1 - 0.25 * h)), band0 + 1, height);
        const int reach = std::max(2, int(std::ceil(0.45 * h)));
        const int rule_reach = int(std::ceil(0.5 * h));
        // A column counts as a rule when it is inked, but for two pixels, from half a line height
        // above the box to half a line height below. For a box from row 100 to 140 that is rows 80
        // to 160, more than the stem of a letter in this line covers.
        const auto vertical_rule = [&](int x) {
            const int top = std::max(0, int(std::floor(t.y0)) - rule_reach);
            const int bottom = std::min(height - 1, int(std::ceil(t.y1)) + rule_reach);
            int gaps = 0;
            for (int y = top; y <= bottom; ++y)
                gaps += ink(x, y) ? 0 : 1;
            return gaps <= 2;
        };
        const auto horizontal_rule = [&](int x, int y, int step) {
            // Ink running on for two line heights from here is a rule.
            const int run = int(std::ceil(2 * h));
            int gaps = 0;
            for (int k = 0; k < run && gaps <= 2; ++k) {
                const int xx = x + step * k;
                // The page edge ends the run without adding gaps, so a rule that runs off the page
                // is still taken for one.
                if (xx < 0 || xx >= width)
                    break;
                gaps += ink(xx, y) ? 0 : 1;
            }
            return gaps <= 2;
        };
        // Ink of a component far taller than the line (a drop cap, a
        // brace, a rule) is no part of it; the mask leaves such ink alone.
        std::vector<std::pair<int, int>> stack;
        std::vector<std::uint8_t> seen;
        // Follows the ink from one pixel and stops as soon as the piece is more than 1.6 line
        // heights tall, which is over 64 rows for a line of 40. The buffers live outside the
        // lambda so that repeated calls reuse their memory.
        const auto tall = [&](int sx, int sy) {
            const int span = int(std::ceil(3 * h));
            // The window bounds the cost of the fill. A piece that leaves it is judged by the part
            // that can be reached inside: three line heights to each side, and two above and below
            // the box.
            const int wx0 = std::max(0, sx - span), wx1 = std::min(width, sx + span);
            const int wy0 = std::max(0, int(std::floor(t.y0 - 2 * h))), wy1 = std::min(height, int(std::ceil(t.y1 + 2 * h)));
            const int ww = wx1 - wx0;
            seen.assign(std::size_t(ww) * std::size_t(wy1 - wy0), 0);
            stack.assign(1, {sx, sy});
            seen[std::size_t(sy - wy0) * ww + (sx - wx0)] = 1;
            int top = sy, bottom = sy;
            while (!stack.empty()) {
                const auto [x, y] = stack.back();
                stack.pop_back();
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                if (bottom - top + 1 > 1.6 * h)
                    return true;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = x + dx, ny = y + dy;
                        if (nx < wx0 || nx >= wx1 || ny < wy0 || ny >= wy1)
                            continue;
                        std::uint8_t &v = seen[std::size_t(ny - wy0) * ww + (nx - wx0)];
                        if (!v && ink(nx, ny)) {
                            v = 1;
                            stack.emplace_back(nx, ny);
                        }
                    }
            }
            return false;
        };
        // The grey edge of the last glyph, a pixel or two past a box drawn
        // tight round its ink (a layout reader's word boxes are), is that
        // glyph's; a glyph the box cuts or one beyond it reaches further.
        const int fringe = std::max(2, int(std::round(0.05 * h)));
        bool continues = false;
        for (const int step : {1, -1}) {
            // The first column outside the box on this side. An x1 of 200.3 starts at 201, an x0
            // of 50.7 at 49; both are held on the page, so a box touching the edge tests the edge
            // column itself.
            const int start = step > 0 ? std::min(width - 1, int(std::ceil(t.x1))) : std::max(0, int(std::floor(t.x0)) - 1);
            for (int k = 0; k < reach && !continues; ++k) {
                const int x = start + step * k;
                if (x < 0 || x >= width)
                    break;
                // Tested from the first column on, before the fringe is skipped, so that a cell
                // border hugging the box also ends the search.
                if (vertical_rule(x))
                    break; // a cell rule closes the line here
                // For a line of 40 the fringe is 2, so columns 2 to 17 past the box are tested.
                // The checks run from cheap to costly, with the flood fill last, as this is the
                // innermost loop.
                for (int y = band0; y < band1 && k >= fringe && !continues; ++y)
                    if (ink(x, y) && !in_other_box(i, x, y) && !horizontal_rule(x, y, step) && !tall(x, y))
                        continues = true;
            }
        }
        // Inside the box: a Latin reading with far fewer letters than the
        // box holds glyphs left part of its line out. A glyph is a piece of
        // ink that reaches the middle of the band, whole with its bowls,
        // arches and dots: a serif "o" or "m" crosses the band two or three
        // times, and counting those strokes would find a line read exactly
        // short of its glyphs. Pieces standing over one another are one
        // glyph; touching glyphs only lower the count. Han characters may
        // hold several pieces each, so they are not judged.
        bool latin = true;
        std::size_t letters = 0;
        for (const char c : t.text) {
            latin = latin && static_cast<unsigned char>(c) < 0x80;
            // Counts bytes, which equals characters here because the count is used only when the
            // whole reading is ASCII.
            letters += static_cast<unsigned char>(c) > 0x20 ? 1 : 0;
        }
        if (!continues && latin) {
            const std::size_t glyphs = glyphs_across_band(r, band0, band1, h, ink);
            // Eight glyphs need six letters: five are fewer than 0.75 * 8 and drop the text. Below
            // four glyphs one miscounted piece would weigh too much, so such boxes are not judged.
            continues = glyphs >= 4 && double(letters) < 0.75 * double(glyphs);
        }
        drop[i] = continues;
    }
    std::size_t dropped = 0;
    std::vector<ReconstructedText> kept;
    kept.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (drop[i])
            ++dropped;
        else
            kept.push_back(std::move(texts[i]));
    }
    texts = std::move(kept);
    return dropped;
}

// Settles pairs of texts that lie on the same stretch of one line, which would otherwise be
// written over each other. A reading held inside a larger one is dropped, equal readings become
// one text, and readings that disagree are both dropped, leaving the line as drawn. Returns the
// number of texts removed.
std::size_t drop_doubled_line_readings(std::vector<ReconstructedText> &texts)
{
    std::vector<bool> drop(texts.size(), false);
    for (std::size_t i = 0; i < texts.size(); ++i)
        for (std::size_t j = i + 1; j < texts.size(); ++j) {
            const ReconstructedText &a = texts[i];
            const ReconstructedText &b = texts[j];
            const double ha = std::max(a.y1 - a.y0, 1.0);
            const double hb = std::max(b.y1 - b.y0, 1.0);
            const double wa = std::max(a.x1 - a.x0, 1.0);
            const double wb = std::max(b.x1 - b.x0, 1.0);
            // Either overlap may come out negative for boxes that do not meet; the test below then
            // skips the pair. Heights of 40 and 30 need 18 shared rows, widths of 200 and 50 need
            // 10 shared columns.
            const double iy = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
            const double ix = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
            // One band: most of the shorter line's height is shared; and
            // more than a sliver of the narrower one's length.
            if (iy < 0.6 * std::min(ha, hb) || ix < 0.2 * std::min(wa, wb))
                continue;
            const bool a_larger = wa * ha >= wb * hb;
            const ReconstructedText &big = a_larger ? a : b;
            const ReconstructedText &small = a_larger ? b : a;
            const double small_area = std::max((small.x1 - small.x0) * (small.y1 - small.y0), 1.0);
            // Nine tenths of the smaller box suffice, as two readers seldom draw exactly the same
            // edges.
            const bool held = ix * iy >= 0.9 * small_area;
            const std::string big_text = compact_reading(big.text);
            const std::string small_text = compact_reading(small.text);
            // An empty reading would be found in any text, so it is kept out of this test; the
            // equality test below likewise ignores two empty ones.
            if (held && !small_text.empty() && big_text.find(small_text) != std::string::npos) {
                drop[a_larger ? j : i] = true;
            } else if (!big_text.empty() && big_text == small_text) {
                // One reading in two places: written once over both boxes.
                ReconstructedText &keep = texts[i];
                // `a` refers to this same text, so pairs examined later are measured against the
                // widened box.
                keep.x0 = std::min(keep.x0, texts[j].x0);
                keep.y0 = std::min(keep.y0, texts[j].y0);
                keep.x1 = std::max(keep.x1, texts[j].x1);
                keep.y1 = std::max(keep.y1, texts[j].y1);
                keep.confidence = std::max(keep.confidence, texts[j].confidence);
                drop[j] = true;
            } else {
                // Neither reading can be preferred, so neither is written.
                drop[i] = true;
                drop[j] = true;
            }
        }
    std::size_t dropped = 0;
    std::vector<ReconstructedText> kept;
    kept.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (drop[i])
            ++dropped;
        else
            kept.push_back(std::move(texts[i]));
    }
    texts = std::move(kept);
    return dropped;
}

// Does the part of a page's work that needs the PDF reader: page size, content walk, renders and
// embedded text. It must be called once per page and in page order. A page that is not to be
// rewritten is closed through work.preserve, and an engine failure through the fatal step;
// commit_page later acts on either.
void prepare_page(RewriteCall &call, const RewriteOptions &opts, PageWork &work)
{
    const int page = work.page;
    report_progress(opts, page, "page-analysis", 0, 0);
    PageRewriteReport &report = work.report;
    report.page_index = page;
    report.kind = PageKind::unknown;
    report.ocr_profile = "default";

    const auto preserve = [&](std::string line) { work.preserve(std::move(line)); };

    double &page_width = work.page_width;
    double &page_height = work.page_height;
    call.reader.page_size(page, page_width, page_height);
    // Added before any early return, because publication expects one size per page, preserved
    // pages included.
    call.page_sizes.emplace_back(page_width, page_height);

    SignalConsumer &consumer = work.consumer;
    if ((injected_page_faults && injected_page_faults->page_analysis) || !call.reader.parse_page(page, consumer)) {
        report.kind = PageKind::unknown;
        return preserve("page structure analysis failed; page preserved");
    }
    // Copied only after a successful walk, so a page that could not be read reports zeroed signals
    // instead of half-gathered ones.
    report.signals = consumer.signals;
    report.kind = classify_page(report.signals);
    work.scanned = report.kind == PageKind::scanned;
    const bool scanned = work.scanned;

    // Selection is tested after classification, so the report of a page left out still carries its
    // kind and signals.
    if (!page_selected(opts, page))
        return preserve("page preserved because it was not selected for OCR reconstruction");
    if (opts.scanned_pages_only && !scanned)
        return preserve("non-scanned page preserved by safety policy");

    // Only scans take the Russian lane; other pages of a Russian document use the ordinary
    // engines. Failing to get the engines ends the page as fatal instead of preserving it.
    if (call.russian_profile && scanned) {
        if (!ensure_russian_engines(call, work.error)) {
            work.step = PageWork::Step::fatal;
            return;
        }
        report.ocr_profile = "russian-scan";
        report.log.emplace_back(
            "raster-only Russian OCR lane selected (rus+eng); English Paddle and v5 advisory passes disabled");
        work.russian_lane = true;
    }

    // Render.
    double dpi = scanned ? opts.base_dpi : opts.high_dpi;
    bool &qualified_raster = work.qualified_raster;
    // The list may be shorter than the document, and zero means no ceiling. The ceiling only
    // lowers the resolution: with a base of 300 DPI, a ceiling of 150 renders at 150 and one of
    // 600 at 300.
    if (scanned && std::size_t(page) < opts.source_dpi_ceilings.size() && opts.source_dpi_ceilings[page] > 0) {
        qualified_raster = true;
        dpi = std::min(opts.source_dpi_ceilings[page], opts.base_dpi);
        report.log.push_back("qualified engineering raster rendered at source DPI ceiling " + six_decimals(dpi));
    }
    report.render_dpi = dpi;
    report_progress(opts, page, "render", 0, 0);
    const auto render_start = Clock::now();
    // The renderer's decoded images beside the page raster it leaves.
    const StageMemory stage(call, kRenderStageMb);
    // Works out the raster's size before anything is rendered, in doubles so that a huge page
    // cannot overflow an integer. A 595 by 842 point page at 300 DPI comes to 2479 by 3508, about
    // 8.7 million pixels.
    const auto fits = [&](double scale) {
        return std::max(std::round(page_width * scale), 1.0) * std::max(std::round(page_height * scale), 1.0)
               < kMaxRasterPixels;
    };
    PageBitmap &high = work.high;
    if (!fits(dpi / 72.0) || !call.reader.render_page(page, dpi / 72.0, high))
        return preserve("page rasterization failed; page preserved");

    PageBitmap &base_render = work.base_render;
    // Text is located on a smaller second render and read from the large one. A difference of up
    // to 1 DPI is not worth that second raster. If the render fails the page goes on, with `high`
    // serving both purposes.
    if (!scanned && dpi > opts.base_dpi + 1) {
        if (fits(opts.base_dpi / 72.0) && call.reader.render_page(page, opts.base_dpi / 72.0, base_render)
            && base_render.width > 0 && base_render.height > 0) {
            report.log.emplace_back("vector text located at base DPI and recognized from high-resolution crops");
            work.base_locates = true;
        } else {
            report.log.emplace_back(
                "base-resolution locator render failed; using the high-resolution page for text location");
        }
    }

    EmbeddedSourceTextResult &evidence = work.evidence;
    // Evidence boxes are in pixels of `high`. Scans take none, and only scans are ever turned
    // upright, so the boxes stay valid through read_page.
    if (opts.embedded_text_evidence && !scanned) {
        const std::vector<plexa::pdf::EmbeddedTextEvidence> items = call.reader.embedded_text_evidence(page);
        evidence = reconstruct_embedded_source_text(items, high);
        report.evidence_accepted = evidence.texts.size();
        report.evidence_rejected = evidence.rejected;
        report.evidence_deferred = evidence.deferred;
        report.evidence_recovered = evidence.recovered;
        if (!items.empty())
            report.log.push_back("embedded source text evidence accepted=" + std::to_string(report.evidence_accepted)
                                 + ", rejected=" + std::to_string(report.evidence_rejected)
                                 + ", deferred=" + std::to_string(report.evidence_deferred)
                                 + ", recovered=" + std::to_string(report.evidence_recovered));
    }
    report.render_seconds = seconds_since(render_start);
}

// Finds and reads the text of a prepared page, leaving the result in work.texts in pixels of
// `high`. It uses the rasters and signals that prepare_page stored and never the PDF reader, which
// serves one thread at a time. Engines shared between pages are reached through the call, and the
// page's own readers come in through `engines`.
void read_page(const RewriteCall &call, const RewriteOptions &opts, const PageEngines &engines, PageWork &work)
{
    const int page = work.page;
    PageRewriteReport &report = work.report;
    const bool scanned = work.scanned;
    const bool qualified_raster = work.qualified_raster;
    const SignalConsumer &consumer = work.consumer;
    const EmbeddedSourceTextResult &evidence = work.evidence;
    PageBitmap &high = work.high;
    // A scan fed in turned is read upright and written back in its own
    // frame. The check (about a second) runs here, on the page's worker,
    // so the thread that prepares pages in order never waits on it.
    if (scanned) {
        const auto turn_start = Clock::now();
        const StageMemory stage(call, kOrientationStageMb);
        // Quarter turns clockwise that make the page upright. The count is kept in the work
        // because commit_page has to turn the raster and the texts back.
        const int upright_turns = work.upright_turns =
            detect_page_upright_turns(high, opts.model_dir + "/tessdata", report.render_dpi);
        if (upright_turns != 0) {
            high = turn_page_bitmap(high, upright_turns);
            report.log.push_back("turned page read upright: " + std::to_string(upright_turns * 90)
                                 + " degrees clockwise");
        }
        report.render_seconds += seconds_since(turn_start);
    }
    // The raster on which text is located: the base render where there is one, else `high`. All
    // regions are in its pixels until they are scaled up just before recognition.
    const PageBitmap *locator = work.base_locates ? &work.base_render : &work.high;
    // Declared at this level because `locator` may point to it until the end of the function, and
    // the layout thread reads through that pointer.
    PageBitmap masked;
    const auto preserve = [&](std::string line) { work.preserve(std::move(line)); };

    Lane lane;
    if (work.russian_lane) {
        lane.name = "rus+eng";
        lane.primary = call.russian_recognizer.get();
        lane.structured = engines.russian_structured;
        lane.english_passes = false;
        lane.russian = true;
    } else {
        lane.primary = call.recognizer.get();
        lane.structured = engines.structured;
        lane.advisory = call.advisory.get();
        lane.english_passes = call.english_passes;
    }

    // Exclusions.
    std::vector<TextRegion> exclusions;
    // Text the page already holds as text objects needs no OCR; its estimated boxes are blanked so
    // that the detector finds only what is drawn as outlines or images.
    if (opts.residual_outline_ocr && !scanned) {
        const std::vector<TextRegion> bounds = estimate_native_text_object_bounds(
            consumer.native_text_runs, *locator, consumer.page_width, consumer.page_height);
        report.native_text_exclusions = bounds.size();
        if (!bounds.empty()) {
            exclusions.insert(exclusions.end(), bounds.begin(), bounds.end());
            report.log.push_back("residual outline OCR excluded " + std::to_string(bounds.size())
                                 + " native text object bounds");
        }
    }
    {
        // Brings evidence boxes from `high` to the locator's scale: with a locator 1000 pixels
        // wide and `high` 2000, x is halved.
        const double sx = double(locator->width) / std::max(high.width, 1);
        const double sy = double(locator->height) / std::max(high.height, 1);
        for (const ReconstructedText &t : evidence.texts)
            exclusions.push_back(TextRegion{t.x0 * sx, t.y0 * sy, t.x1 * sx, t.y1 * sy, t.confidence});
    }
    if (!exclusions.empty()) {
        // Whitening is done on a copy; recognition still crops from the untouched `high`.
        masked = *locator;
        whiten_regions(masked, exclusions);
        locator = &masked;
    }

    // Detection, and the layout reading on a thread of its own: the detector
    // (ONNX) and the layout reader (Tesseract) share only the page, which
    // neither changes. They run side by side, and beside other pages'
    // stages, as far as the call's memory gate has room for them. The
    // layout's log lines follow detection's, as when they ran in turn.
    auto *structured = dynamic_cast<IStructuredOcrEngine *>(lane.structured);
    // The log and the timing are written by the layout thread, so they are declared before the
    // future. Locals are destroyed in reverse order, and the future of std::async waits for its
    // thread when destroyed; an exception in detection therefore cannot leave the thread writing
    // to dead variables.
    std::vector<std::string> layout_log;
    double layout_seconds = 0;
    std::future<std::vector<StructuredLayoutRegion>> layout_reading;
    if (structured)
        layout_reading = std::async(std::launch::async, [&call, &layout_log, &layout_seconds, structured,
                                                         name = lane.name, layout_page = locator] {
            // The whole-page crops and the reader's own working memory.
            const StageMemory stage(call, kLayoutStageMb);
            const auto start = Clock::now();
            std::vector<StructuredLayoutRegion> layout =
                build_structured_ocr_layout(*layout_page, *structured, name, layout_log);
            layout_seconds = seconds_since(start);
            return layout;
        });
    report_progress(opts, page, "detect", 0, 0);
    const auto detect_start = Clock::now();
    std::vector<TextRegion> outline_regions;
    bool limited = false;
    double outline_coverage = 0;
    // On a born-digital page the outline evidence already tells where drawn letters lie. Detection
    // is limited to those regions when they cover at most 55% of the page; beyond that little
    // would be saved.
    if (opts.residual_outline_ocr && report.kind == PageKind::born_digital
        && !report.signals.outline_text.boxes.empty()) {
        outline_regions = outline_text_regions(report.signals.outline_text, *locator, consumer.page_width,
                                               consumer.page_height);
        outline_coverage = region_coverage(outline_regions, locator->width, locator->height);
        limited = outline_coverage > 0 && outline_coverage <= 0.55 && !outline_regions.empty();
    }
    const auto detect = [&](const std::vector<TextRegion> &limit, DetectionStats *stats) {
        // The detector serves one thread; its working memory is the largest
        // of any stage. It goes in ahead of the stages in line at the gate:
        // every page waits on the one detector, which must not stand idle
        // behind another page's recognition or commit.
        const std::lock_guard<std::mutex> turn(call.detector_turn);
        // Taken after the detector's lock, so a page waiting for its turn at the detector holds no
        // share of the memory gate meanwhile.
        const StageMemory stage(call, kDetectStageMb, MemoryGate::Turn::first);
        return detect_regions(*locator, *engines.detector, opts.tile_size, opts.tile_overlap, report.log, limit, stats);
    };
    DetectionStats stats;
    std::vector<TextRegion> regions = detect(limited ? outline_regions : std::vector<TextRegion>{}, &stats);
    if (limited) {
        const std::size_t n = outline_regions.size();
        // The fewest hits that make a limited detection believable: one for up to 23 outline
        // regions, 5 for 60, and 8 from 96 on.
        const std::size_t expected = n < 96 ? std::max<std::size_t>(n / 12, 1) : 8;
        if (regions.size() < expected) {
            const std::size_t hits = regions.size();
            DetectionStats full;
            // The full-page result replaces the limited one and is not merged with it, so no
            // region appears twice.
            regions = detect({}, &full);
            stats.tiles += full.tiles;
            stats.inference_passes += full.inference_passes;
            report.log.push_back("vector residual OCR region audit fell back to full-page detection after "
                                 + std::to_string(hits) + " hit(s), expected at least " + std::to_string(expected));
        } else {
            std::ostringstream line;
            line.imbue(std::locale::classic());
            line << "vector residual OCR detector limited to " << n << " outline region(s), coverage=" << std::fixed
                 << std::setprecision(3) << outline_coverage << ", tiles=" << stats.tiles
                 << ", inference passes=" << stats.inference_passes;
            report.log.push_back(line.str());
        }
    }
    {
        // A detected box that runs across a table's vertical rule is cut there, so each cell is
        // read by itself.
        std::vector<TextRegion> pieces;
        pieces.reserve(regions.size());
        for (const TextRegion &r : regions)
            for (const TextRegion &piece : split_text_region_at_vertical_rules(*locator, r))
                pieces.push_back(piece);
        regions = std::move(pieces);
    }
    report.detect_seconds = seconds_since(detect_start);
    report_progress(opts, page, "detect-complete", regions.size(), regions.size());

    // Structure and plan.
    report_progress(opts, page, "structure", 0, 0);
    OcrRegionPlan plan;
    if (structured) {
        // Waits for the layout thread and rethrows its exception if it failed. The log and the
        // timing may be read only after this call.
        std::vector<StructuredLayoutRegion> layout = layout_reading.get();
        report.log.insert(report.log.end(), layout_log.begin(), layout_log.end());
        report.structured_seconds = layout_seconds;
        report.structured_items = layout.size();
        if (scanned) {
            // Splitting can also leave the count unchanged; the comparison keeps the unsigned
            // subtraction from wrapping.
            std::vector<StructuredLayoutRegion> split = split_mixed_layout_regions(layout);
            if (split.size() > layout.size())
                report.split_fragments = split.size() - layout.size();
            layout = std::move(split);
        }
        plan = build_ocr_region_plan(regions, layout);
    } else {
        // Without a layout reader the plan is the detected regions alone. The side lists still get
        // one entry per region, because later steps index all of them by region number.
        plan.regions = regions;
        plan.from_layout.assign(regions.size(), false);
        plan.took_detected.assign(regions.size(), false);
        plan.secondary_candidate.assign(regions.size(), false);
        plan.readings.assign(regions.size(), {});
    }
    drop_implausible_region_shapes(plan, report);
    // Scans drop regions whose layout reading marks them as not to be rewritten before
    // recognition, which saves reading them; a second check follows once their texts are known.
    if (scanned)
        bypass_immutable_layout_regions(plan, report, opts.min_confidence);
    if (opts.residual_outline_ocr && !scanned)
        run_residual_outline_prefilter(plan, *locator, report);
    // Recognition crops from `high`, so the regions move to its scale here, after the last step
    // that compares them with the locator. A masked copy of `high` gives factors of 1.
    if (locator != &high) {
        const double sx = double(high.width) / std::max(locator->width, 1);
        const double sy = double(high.height) / std::max(locator->height, 1);
        for (TextRegion &r : plan.regions)
            scale_region(r, sx, sy);
    }

    // Recognition.
    report.detected_regions = plan.regions.size();
    report_progress(opts, page, "recognize", 0, plan.regions.size());
    const auto recognize_start = Clock::now();
    RecognitionProgress region_progress;
    if (qualified_raster)
        region_progress = [&opts, page](std::size_t done, std::size_t total) {
            report_progress(opts, page, "recognize", done, total);
        };
    // Both lists run parallel to plan.regions. Whatever changes one of the three later must keep
    // the others in step.
    std::vector<bool> accepted;
    std::vector<std::string> region_texts;
    // The lambda is called at once; it exists so that the stage's memory is given back as soon as
    // recognition ends, not at the end of the function.
    std::vector<ReconstructedText> texts = [&] {
        const StageMemory stage(call, kRecognizeStageMb);
        return recognize_text_regions(high, plan.regions, plan.from_layout, plan.took_detected,
                                      plan.secondary_candidate, plan.readings, *lane.primary, lane.structured,
                                      opts.min_confidence, lane.advisory, lane.english_passes, lane.russian,
                                      lane.name, report, accepted, region_texts, region_progress);
    }();
    if (scanned)
        bypass_immutable_recognized_regions(plan.regions, plan.readings, accepted, region_texts, texts, report);
    if (opts.residual_outline_ocr && !scanned) {
        remove_texts_with_few_letters(texts);
        // Residual outline readings with three letters or fewer are turned down here as well, so
        // that the audit does not count as read a region whose text was just removed.
        for (std::size_t r = 0; r < region_texts.size() && r < accepted.size(); ++r)
            if (letter_count(region_texts[r]) <= 3) {
                accepted[r] = false;
                region_texts[r].clear();
            }
    }
    if (!evidence.texts.empty()) {
        // Where embedded evidence covers at least 55% of the smaller box, the evidence wins. The
        // OCR region is turned down and its text removed, since the evidence is added below as a
        // region of its own and the line would otherwise be written twice.
        for (std::size_t r = 0; r < plan.regions.size() && r < accepted.size(); ++r)
            for (const ReconstructedText &e : evidence.texts)
                if (smaller_box_overlap(plan.regions[r], e) >= 0.55) {
                    accepted[r] = false;
                    region_texts[r].clear();
                    break;
                }
        remove_texts_over_embedded_evidence(texts, evidence.texts);
        for (const ReconstructedText &e : evidence.texts) {
            // Evidence joins as an already accepted region. One entry goes into each parallel
            // list, so the audit counts it like any other region.
            plan.regions.push_back(TextRegion{e.x0, e.y0, e.x1, e.y1, e.confidence});
            plan.from_layout.push_back(true);
            plan.took_detected.push_back(false);
            plan.secondary_candidate.push_back(false);
            plan.readings.emplace_back();
            accepted.push_back(true);
            region_texts.push_back(e.text);
            texts.push_back(e);
        }
    }
    report.recognize_seconds = seconds_since(recognize_start);
    report_progress(opts, page, "recognize-complete", texts.size(), plan.regions.size());
    report.log.push_back("OCR page timing: render=" + six_decimals(report.render_seconds)
                         + "s, detect=" + six_decimals(report.detect_seconds)
                         + "s, structured=" + six_decimals(report.structured_seconds)
                         + "s, recognize=" + six_decimals(report.recognize_seconds) + "s");
    if (scanned)
        report.log.push_back("OCR scan roles: natural=" + std::to_string(report.role_natural)
                             + ", immutable=" + std::to_string(report.role_immutable)
                             + ", mixed=" + std::to_string(report.role_mixed)
                             + ", uncertain=" + std::to_string(report.role_uncertain)
                             + "; split-fragments=" + std::to_string(report.split_fragments)
                             + ", bypassed-pre=" + std::to_string(report.bypassed_pre)
                             + ", bypassed-post=" + std::to_string(report.bypassed_post));

    // Qualification.
    report.unaccepted_regions = std::uint64_t(std::count(accepted.begin(), accepted.end(), false))
                                + (plan.regions.size() > accepted.size() ? plan.regions.size() - accepted.size() : 0);
    // Counted before the audit and the clean-up, so this may exceed the number of texts finally
    // written.
    report.recognized_texts = texts.size();
    for (const ReconstructedText &t : texts)
        for (const std::uint32_t cp : decode_utf8_code_points(t.text))
            report.recognized_chars += cp > 0x20 ? 1 : 0;
    if (texts.empty())
        return preserve("no high-confidence OCR text; page preserved");
    // Compares what was accepted with the regions that ought to have been read. The old ink is
    // going to be removed, so too low a coverage preserves the whole page; review mode goes on
    // with the verified regions. From here on only the texts in audit.accepted are used.
    const CompletenessAudit audit =
        audit_ocr_completeness(plan.regions, plan.from_layout, accepted, region_texts, texts, page);
    report.qualified_regions = audit.qualified_regions;
    report.missing_regions = audit.missing_regions;
    report.required_extent = audit.required_extent;
    report.recognized_extent = audit.recognized_extent;
    report.coverage = audit.coverage;
    const std::string coverage_line =
        "destructive OCR coverage below qualification threshold: " + six_decimals(audit.coverage);
    if (audit.accepted.empty())
        return preserve(coverage_line);
    if (audit.coverage < opts.required_coverage) {
        if (!opts.review_mode)
            return preserve(coverage_line);
        report.log.push_back(coverage_line);
        report.log.emplace_back(
            "review mode released independently verified OCR regions below the whole-page coverage threshold");
    }

    // Text clean-up.
    texts = coalesce_adjacent_text_fragments(high.pixels, high.width, high.height, audit.accepted);
    texts = merge_overlapping_text_fragments(texts);
    // Takes the untouched raster and the region plan, both still in the same scale, to fill in
    // blocks of several lines.
    texts = complete_structured_multiline_blocks(high, plan.regions, plan.from_layout, engines.structured, texts,
                                                 report.log);
    // The cast gives null when there is no structured engine or it offers no lexicon; the readings
    // then stay as they are.
    if (auto *lexicon = dynamic_cast<IWordLexicon *>(engines.structured)) {
        // Evidence texts come from the document itself and not from recognition, so they are not
        // respelled.
        for (ReconstructedText &t : texts)
            if (!t.from_embedded_evidence)
                t.text = normalize_ocr_line_artifacts(repair_words_with_lexicon(t.text, *lexicon));
        repair_words_from_page_vocabulary(texts, *lexicon);
    }
    texts = deduplicate_reconstructed_text(texts);
    // Runs on the merged and deduplicated texts, because the boxes it refines decide which pixels
    // may be erased. Texts that cannot be given pixels of their own are dropped and counted.
    texts = refine_text_ownership(high.pixels, high.width, high.height, texts, &report.ownership_refined_count,
                                  &report.ownership_rejected_count, nullptr);
    if (report.ownership_refined_count > 0 || report.ownership_rejected_count > 0)
        report.log.push_back("OCR destructive ownership refined=" + std::to_string(report.ownership_refined_count)
                             + ", rejected=" + std::to_string(report.ownership_rejected_count));
    if (texts.empty())
        return preserve("no OCR region established safe pixel ownership; page preserved");
    // Placed after ownership has moved the boxes, as the test for doubled lines depends on their
    // final overlap.
    if (const std::size_t doubled = drop_doubled_line_readings(texts)) {
        report.log.push_back("lines read twice kept as drawn: " + std::to_string(doubled) + " text(s) dropped");
        if (texts.empty())
            return preserve("every OCR line was read twice; page preserved");
    }

    // Concerns only pages where outline labels were recorded. Texts are matched to labels through
    // both sizes, since the labels are in page units and the texts in pixels.
    if (opts.residual_outline_ocr && !scanned && !report.signals.outline_text.labels.empty()) {
        // A label is replaced whole, in its own colour, or not at all.
        std::size_t dropped = 0;
        texts = settle_texts_on_outline_labels(std::move(texts), report.signals.outline_text.labels, high.width,
                                               high.height, consumer.page_width, consumer.page_height, dropped,
                                               opts.min_confidence);
        if (dropped > 0)
            report.log.push_back("outline labels kept as drawn where OCR read only part of them: "
                                 + std::to_string(dropped) + " text(s) dropped");
        if (texts.empty())
            return preserve("no outline label was read whole; page preserved");
    }

    // The texts leave this step in the frame of the upright raster; commit_page moves them to the
    // page's own frame.
    work.texts = std::move(texts);
    work.base_render = PageBitmap{}; // only `high` is written from
}

// Writes a page that was read into the document, or files the report of one that was preserved. It
// changes state shared by the call, namely the font, the references, the document and the result,
// so it must run for one page at a time and in page order. Each outcome except fatal adds exactly
// one report; a fatal one adds none and leaves the reason in `error`.
PageOutcome commit_page(RewriteCall &call, PageWork &work, std::string &error)
{
    // An exception caught while the page was being worked on is thrown again here, on the
    // committing thread, before any shared state is touched.
    if (work.failure)
        std::rethrow_exception(work.failure);
    RewriteResult &result = call.result;
    if (work.step == PageWork::Step::fatal) {
        error = work.error;
        return PageOutcome::fatal;
    }
    PageRewriteReport &report = work.report;
    if (work.step == PageWork::Step::preserved) {
        result.pages.push_back(std::move(report));
        return PageOutcome::preserved;
    }
    // Ink clean-up and the page's image and text written into the document.
    const StageMemory stage(call, kCommitStageMb);
    const RewriteOptions &opts = call.options;
    const int page = work.page;
    const bool scanned = work.scanned;
    PageBitmap &high = work.high;
    std::vector<ReconstructedText> &texts = work.texts;
    // Moves the report away, so each caller has to return at once and must not touch `report`
    // afterwards.
    const auto preserve = [&](std::string line) {
        report.log.push_back(std::move(line));
        result.pages.push_back(std::move(report));
        return PageOutcome::preserved;
    };

    // Font and layout.
    if (!call.font_loaded) {
        // The first page with text to write loads the font and later pages reuse it; a call in
        // which no page gets this far loads none here.
        std::string font_name;
        std::string font_error;
        if (!load_output_font(call.document, opts.output_font_path, has_non_ascii(texts), call.font, font_name,
                              font_error)) {
            error = font_error;
            return PageOutcome::fatal;
        }
        call.font_loaded = true;
        result.notes.push_back("embedded output font: " + font_name);
    }
    std::vector<ReconstructedText> kept;
    for (ReconstructedText &t : texts) {
        // Needs the loaded font, which is why this check waits until now. A text that fails is
        // left as drawn, and the rest of the page still goes ahead.
        if (text_passes_layout_safety(call.font.handle, t, high))
            kept.push_back(std::move(t));
        else
            ++report.layout_rejected;
    }
    if (kept.empty())
        return preserve("all OCR text failed layout safety; page preserved");
    // Runs on the texts that passed layout, before their ink is removed from `high`.
    if (const std::size_t short_of_line = drop_texts_short_of_their_line(high, kept)) {
        report.log.push_back("lines read only in part kept as drawn: " + std::to_string(short_of_line)
                             + " text(s) dropped");
        if (kept.empty())
            return preserve("no OCR text covers its whole line; page preserved");
    }

    // Old ink.
    report_progress(opts, page, "cleanup", 0, kept.size());
    // Works on `high` in place and with the final list of texts: dropping a text after this step
    // would leave a hole where its ink had been.
    const InkCleanup ink = clean_text_ink(high.pixels, high.width, high.height, kept, opts.mask_grow);
    report.protected_pixels = ink.mask.protected_pixel_count;
    dump_debug_mask(ink.mask.cleanup_mask, high.width, high.height, page, "cleanup-mask");
    dump_debug_mask(ink.mask.protected_mask, high.width, high.height, page, "protected-mask");
    report.restored_pixels = ink.restored;
    // No pixel was cleaned, so new text would land on top of the old; the page is left alone.
    if (ink.restored == 0)
        return preserve("no safe foreground mask; page preserved");
    report.residual_ink = ink.after;
    // Without any ink beforehand there is no meaningful ratio, so zero is reported and the limit
    // below does not apply.
    report.residual_ink_ratio = ink.before > 0 ? ink.ratio : 0.0;
    // A ratio of 0.10 preserves the page, while 0.08 exactly still passes. In review mode the page
    // is written and the remaining ink only logged.
    if (ink.before > 0 && report.residual_ink_ratio > 0.08) {
        const std::string line = "old text ink remains after cleanup: " + six_decimals(report.residual_ink_ratio);
        if (!opts.review_mode)
            return preserve(line);
        report.log.push_back(line);
        report.log.emplace_back("review mode retained the partial cleanup for inspection");
    }

    // Writing.
    if (const int upright_turns = work.upright_turns; upright_turns != 0) {
        // A page made upright with one quarter turn takes three more to complete the circle. The
        // raster is turned first, because the texts are then moved using its new width and height.
        high = turn_page_bitmap(high, 4 - upright_turns);
        for (ReconstructedText &t : kept)
            move_text_to_page_frame(t, upright_turns, high.width, high.height);
    }
    // Filled after the raster is back in the page's frame, since the audit measures the written
    // text boxes against this size. The list must already have a slot for this page.
    VisualAuditReference &reference = call.references[std::size_t(page)];
    reference.raster_width = high.width;
    reference.raster_height = high.height;
    // Has to come before the write, as it records how the page looked until then. Without a
    // reference the page could not be audited, so it is preserved while it is still unchanged.
    if ((injected_page_faults && injected_page_faults->reference_render)
        || !render_visual_audit_reference(call.reader, page, reference))
        return preserve("failed to create pre-rewrite visual audit reference");
    dump_debug_cleaned_page(high, page);
    report.text_area_share = estimate_text_area_share(kept, high.width, high.height);
    // Small patches are possible only on pages that are not scans, with few texts covering little
    // of the page. Both limits are inclusive.
    const bool patches_possible = opts.allow_local_patches && !scanned
                                  && report.text_area_share <= opts.max_patch_area_share
                                  && kept.size() <= opts.max_patch_texts;
    // Where the options demand patches, a page that cannot have them is preserved instead of being
    // written another way. Scans are exempt.
    if (opts.require_local_patches && !scanned && !patches_possible)
        return preserve("regional OCR skipped because vector-safe local patches could not be guaranteed");
    bool patched = false;
    // The last point of return: a failed write is fatal, no longer a reason to preserve the page.
    if (!write_reconstructed_page(call.document, page, high, kept, call.font.handle, patches_possible, patched,
                                  error))
        return PageOutcome::fatal;
    report.local_patches = patched;
    // The count is read before the next line moves the texts into the report.
    report.written_texts = kept.size();
    report.texts = std::move(kept);
    report.rewritten = true;
    report_progress(opts, page, "page-complete", report.written_texts, report.written_texts);
    result.pages.push_back(std::move(report));
    return PageOutcome::rewritten;
}

// Gives a worker its engines. Worker 0, or a number without an entry, gets the call's own set; the
// others get their own structured readers, which may be null. The detector is the same for all
// workers, which is why read_page takes turns at it. The pointers are borrowed and stay valid only
// as long as the call.
PageEngines page_engines(const RewriteCall &call, std::size_t worker)
{
    PageEngines engines{call.detector.get(), call.structured.get(), call.russian_structured.get()};
    if (worker == 0 || worker >= call.workers.size())
        return engines;
    engines.structured = call.workers[worker].structured.get();
    engines.russian_structured = call.workers[worker].russian_structured.get();
    return engines;
}

// Runs the three steps for one page on the calling thread, with the call's own engines.
PageOutcome reconstruct_page(RewriteCall &call, int page, std::string &error)
{
    PageWork work;
    work.page = page;
    prepare_page(call, call.options, work);
    // Reading is skipped for a page already preserved or fatal, but commit_page still runs,
    // because it files the report or passes the error on.
    if (work.step == PageWork::Step::go_on)
        read_page(call, call.options, page_engines(call, 0), work);
    return commit_page(call, work, error);
}

} // namespace plexa::scan_pdf::detail
