#pragma once

// The state of one rewrite call as its page pipeline sees it. Internal to
// the rewriter.

#include "pdf/ocr/engines/OcrEngine.h"
#include "pdf/ocr/scan/OutputPublication.h"
#include "pdf/ocr/scan/PageWriting.h"
#include "pdf/ocr/scan/RewriteOptions.h"
#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/reader/PdfiumParser.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plexa::scan_pdf::detail {

struct RewriteCall
{
    RewriteOptions options; // clamped
    bool russian_profile = false;
    bool english_passes = true;
    std::unique_ptr<plexa::ocr::ITextDetector> detector;
    std::unique_ptr<plexa::ocr::IOcrEngine> recognizer;
    std::unique_ptr<plexa::ocr::IOcrEngine> structured;
    std::unique_ptr<plexa::ocr::IOcrEngine> advisory;
    std::unique_ptr<plexa::ocr::IOcrEngine> russian_recognizer;
    std::unique_ptr<plexa::ocr::IOcrEngine> russian_structured;
    plexa::pdf::PdfiumParser reader;
    pdfapi::Document *document = nullptr;
    std::vector<std::uint8_t> document_bytes; // outlives `document`
    std::vector<std::pair<double, double>> page_sizes;
    std::vector<VisualAuditReference> references;
    OutputFont font;
    bool font_loaded = false;
    RewriteResult result;

    // Releases the font and the editable document; safe to call again.
    void release();
    ~RewriteCall() { release(); }
};

enum class PageOutcome : std::uint8_t { rewritten, preserved, fatal };

// Creates the Russian pair once, timing it into `init_seconds`; false with
// `error` set when a factory throws or leaves an engine missing.
bool ensure_russian_engines(RewriteCall &call, std::string &error);

// Runs page `page` through the pipeline. A rewritten or preserved page's
// report is appended to the result; `fatal` sets `error` and appends nothing.
PageOutcome reconstruct_page(RewriteCall &call, int page, std::string &error);

// Texts that read one line of ink twice (boxes on one band, overlapping
// along it) would draw the line twice, offset. Where one box holds the
// other and its reading holds the other's, the smaller goes; otherwise the
// readings disagree and both go, so the line stays as drawn. Returns how
// many texts were dropped.
std::size_t drop_doubled_line_readings(std::vector<ReconstructedText> &texts);

// Texts whose line of ink goes on past their box (a reading of part of a
// line, a box edge through a glyph) are dropped, so the whole line stays
// as drawn: erasing it would lose what the reading left out. Ink that
// another text's box holds, and rules (a column of ink running well above
// and below the line, a row of ink running far along it), do not count.
// Returns how many texts were dropped.
std::size_t drop_texts_short_of_their_line(const plexa::pdf::PageBitmap &page,
                                           std::vector<ReconstructedText> &texts);

// Failures that no real document shows on demand: a page the reader cannot
// walk, a reference render that fails after the page rendered. Tests set
// them for their own thread; null otherwise.
struct InjectedPageFaults
{
    bool page_analysis = false;
    bool reference_render = false;
};
extern thread_local const InjectedPageFaults *injected_page_faults;

// Pages of this many pixels or more are never rendered: width x height x 4
// bytes would pass what one raster may hold.
constexpr double kMaxRasterPixels = double(1u << 29);

} // namespace plexa::scan_pdf::detail
