#pragma once

// The state of one rewrite call as its page pipeline sees it. Internal to
// the rewriter.

#include "pdf/ocr/engines/OcrEngine.h"
#include "pdf/ocr/scan/EmbeddedTextEvidence.h"
#include "pdf/ocr/scan/MemoryGate.h"
#include "pdf/ocr/scan/OutputPublication.h"
#include "pdf/ocr/scan/PageClassification.h"
#include "pdf/ocr/scan/PageWriting.h"
#include "pdf/ocr/scan/RewriteOptions.h"
#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/reader/PdfiumParser.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace plexa::scan_pdf::detail {

// The engines one page worker reads with. Null where the call has none.
struct PageEngines
{
    plexa::ocr::ITextDetector *detector = nullptr;
    plexa::ocr::IOcrEngine *structured = nullptr;
    plexa::ocr::IOcrEngine *russian_structured = nullptr;
};

// A page worker's own engines. The layout readers serve one thread at a
// time and also read lines, so each worker after the first has its own;
// worker 0 reads with the call's. The recognisers lock each call and the
// one detector is taken in turns, so both are shared.
struct WorkerEngines
{
    std::unique_ptr<plexa::ocr::IOcrEngine> structured;
    std::unique_ptr<plexa::ocr::IOcrEngine> russian_structured;
};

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
    // The one detector serves one thread at a time.
    mutable std::mutex detector_turn;
    // The heavy stages of the pages in flight (render, orientation,
    // detection, layout reading, recognition, commit) hold their working
    // memory here while they run; room for them is what the memory budget
    // leaves beside the engines and the pages in flight.
    mutable MemoryGate stage_memory;
    std::vector<WorkerEngines> workers; // one per page worker when pages are read in parallel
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

// Hands the memory freed so far back to the system: the allocator would
// keep it pooled, and the next stage's working memory would come on top.
void release_freed_memory();

// A heavy stage's working memory, `cost_mb`, held at the call's gate for as
// long as this lives. On leaving, what the stage freed goes back to the
// system before the next stage counts on the room.
class StageMemory
{
public:
    StageMemory(const RewriteCall &call, double cost_mb, MemoryGate::Turn turn = MemoryGate::Turn::in_line)
        : m_hold(call.stage_memory, cost_mb, turn)
    {
    }
    // Runs before the hold's own release.
    ~StageMemory() { release_freed_memory(); }

private:
    MemoryGate::Hold m_hold;
};

enum class PageOutcome : std::uint8_t { rewritten, preserved, fatal };

// One page between its steps. Preparing (the PDF reads and renders) and
// committing (font, ink clean-up, writing) use the PDF layer and run on the
// rewriter's thread in page order; reading between them touches only the
// page's own rasters and its worker's engines, so pages read in parallel.
// The rasters go with the work once the page is committed.
struct PageWork
{
    enum class Step : std::uint8_t { go_on, preserved, fatal };

    int page = 0;
    Step step = Step::go_on;
    std::string error;                 // for `fatal`
    std::exception_ptr failure;        // an engine's exception, rethrown on the rewriter's thread
    PageRewriteReport report;
    SignalConsumer consumer;
    double page_width = 0;
    double page_height = 0;
    bool scanned = false;
    bool qualified_raster = false;
    bool russian_lane = false;
    int upright_turns = 0; // quarter turns clockwise that set `high` upright
    plexa::pdf::PageBitmap high;
    plexa::pdf::PageBitmap base_render; // the locator when it is not `high`
    bool base_locates = false;
    EmbeddedSourceTextResult evidence;
    std::vector<ReconstructedText> texts; // what reading left for writing

    // Ends the page as preserved with `line` as its last log line.
    void preserve(std::string line)
    {
        report.log.push_back(std::move(line));
        step = Step::preserved;
    }
};

// The PDF half before reading: size, walk, class, lane, renders, evidence.
void prepare_page(RewriteCall &call, const RewriteOptions &options, PageWork &work);
// Reading a prepared page (`go_on`) with `engines`. `options` in both are
// the call's clamped options, their progress possibly routed elsewhere.
void read_page(const RewriteCall &call, const RewriteOptions &options, const PageEngines &engines, PageWork &work);
// Appends the page's report (unless fatal) after writing a read page.
PageOutcome commit_page(RewriteCall &call, PageWork &work, std::string &error);
// The engines of worker `worker`; the call's own when pages are read in turn.
PageEngines page_engines(const RewriteCall &call, std::size_t worker);

// Whether the selection in `options.pages` takes page `page` (from 0); an
// empty selection takes every page.
bool page_selected(const RewriteOptions &options, int page);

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
