#include "pdf/ocr/scan/ScanPdfRewriter.h"

#include "pdf/ocr/engines/PaddleV5Advisory.h"
#include "pdf/ocr/engines/StructuredTesseract.h"
#include "pdf/ocr/engines/TesseractOcr.h"
#include "pdf/ocr/scan/DecimalText_p.h"
#include "pdf/ocr/scan/PageReconstruction_p.h"
#include "pdf/pdfapi/PdfApi.h"
#include "pdf/reader/TranslationQuality.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <malloc.h>

namespace plexa::scan_pdf {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double clamp_share(double value)
{
    if (!(value >= 0))
        return 0;
    return std::min(value, 1.0);
}

// Equal spellings, or (when the output exists) the same file reached through
// dot elements, links or another name.
bool same_file(const fs::path &input, const fs::path &output)
{
    if (input == output || input.lexically_normal() == output.lexically_normal())
        return true;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(output, ec)))
        return false;
    return fs::equivalent(input, output, ec) && !ec;
}

void install_default_factories(RewriteOptions &options, bool english_passes)
{
    if (!options.detector_factory)
        options.detector_factory = [](const std::string &dir) { return plexa::ocr::create_paddle_text_detector(dir); };
    if (!options.recognizer_factory)
        options.recognizer_factory = [](const std::string &dir) { return plexa::ocr::create_paddle_ocr_engine(dir); };
    if (english_passes && !options.structured_engine_factory)
        options.structured_engine_factory = [](const std::string &dir) {
            return create_structured_tesseract_ocr_engine(dir);
        };
    if (english_passes && !options.advisory_engine_factory)
        options.advisory_engine_factory = [](const std::string &dir) {
            return create_paddle_v5_advisory_ocr_engine(dir);
        };
    if (!options.russian_recognizer_factory)
        options.russian_recognizer_factory = [](const std::string &dir) {
            return plexa::ocr::create_tesseract_ocr_engine(dir, "rus+eng");
        };
    if (!options.russian_structured_engine_factory)
        options.russian_structured_engine_factory = [](const std::string &dir) {
            return create_structured_tesseract_ocr_engine(dir, "rus+eng");
        };
}

std::string no_page_rewritten_error(const detail::RewriteCall &call)
{
    std::uint64_t scanned = 0;
    std::uint64_t mixed = 0;
    std::uint64_t born_digital = 0;
    std::uint64_t unknown = 0;
    const PageRewriteReport *first_scanned = nullptr;
    // Only the pages asked for explain the refusal: a page left out by
    // --pages was never read, so naming it would blame the wrong page.
    const auto selected = [&](const PageRewriteReport &report) {
        return detail::page_selected(call.options, report.page_index);
    };
    const bool any_selected = std::any_of(call.result.pages.begin(), call.result.pages.end(), selected);
    for (const PageRewriteReport &report : call.result.pages) {
        if (any_selected && !selected(report))
            continue;
        switch (report.kind) {
        case PageKind::scanned:
            ++scanned;
            if (!first_scanned)
                first_scanned = &report;
            break;
        case PageKind::mixed: ++mixed; break;
        case PageKind::born_digital: ++born_digital; break;
        default: ++unknown; break;
        }
    }
    if (call.options.scanned_pages_only && scanned == 0) {
        const std::string counts = "no pure scanned page found (mixed=" + std::to_string(mixed) + ", born-digital="
                                   + std::to_string(born_digital) + ", unknown=" + std::to_string(unknown)
                                   + "); all pages were preserved. ";
        // Pages of unknown kind hold no image, text or vector content (or
        // could not be analysed): nothing suggests editable text there.
        if (mixed == 0 && born_digital == 0)
            return counts + "The selected pages hold no scanned image to read. No PDF was written.";
        return counts
               + "The selected PDF may already contain editable text or vector content. Open the original "
                 "image-only scanned PDF; a reconstructed PDF should not be processed again. No PDF was written.";
    }
    std::string error = "scanned-page OCR safety qualification failed";
    if (first_scanned) {
        error += "; page " + std::to_string(first_scanned->page_index + 1);
        if (!first_scanned->log.empty())
            error += ": " + first_scanned->log.back();
        error += " (coverage=" + detail::six_decimals(first_scanned->coverage)
                 + ", required=" + detail::six_decimals(call.options.required_coverage) + ")";
    }
    return error + "; no PDF was written.";
}

// Page workers, the recogniser's crop threads and the layout threads each
// free whole-page buffers that the allocator would keep in a pool per
// thread: with two workers that doubled the peak. Two pools keep freed
// pages for whichever thread asks next; a single pool made every thread
// wait on its lock (8 pages: 69 s against 61 s with four pools), four let
// 16 pages reach 797 MB. Set once, before the first workers start; the
// setting only limits pools made later.
void share_allocator_pools()
{
    static const bool shared = [] {
        ::mallopt(M_ARENA_MAX, 2);
        return true;
    }();
    (void)shared;
}

// A page in flight: its work, its options with progress routed here, and
// the progress it reported that the caller has not yet been given.
struct PageSlot
{
    struct Event
    {
        std::string stage;
        std::size_t done = 0;
        std::size_t total = 0;
    };
    detail::PageWork work;
    RewriteOptions options;
    std::deque<Event> events;
    bool read = false; // reading ended (or was never needed)
};

// Workers that read prepared pages. Worker k reads with the engines of
// page_engines(call, k). Progress is handed to the caller on its own thread,
// page after page in order, so a receiver sees what a serial run shows.
class PageReaders
{
public:
    PageReaders(const detail::RewriteCall &call, std::size_t workers) : m_call(call)
    {
        for (std::size_t k = 0; k < workers; ++k)
            m_threads.emplace_back([this, k] { run(detail::page_engines(m_call, k)); });
    }
    ~PageReaders()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        for (std::thread &t : m_threads)
            t.join();
    }
    PageReaders(const PageReaders &) = delete;
    PageReaders &operator=(const PageReaders &) = delete;

    // The call's options whose progress lands in `slot`.
    RewriteOptions routed_options(PageSlot &slot)
    {
        RewriteOptions options = m_call.options;
        if (options.progress)
            options.progress = [this, &slot](int, const std::string &stage, std::size_t done, std::size_t total) {
                {
                    const std::lock_guard<std::mutex> lock(m_mutex);
                    slot.events.push_back(PageSlot::Event{stage, done, total});
                }
                m_done.notify_all();
            };
        return options;
    }
    void submit(PageSlot &slot)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(&slot);
        }
        m_wake.notify_one();
    }
    // Until `slot` is read, hands its progress to the caller as it comes.
    void wait(PageSlot &slot)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            while (!slot.events.empty()) {
                const PageSlot::Event event = std::move(slot.events.front());
                slot.events.pop_front();
                lock.unlock();
                report_progress(m_call.options, slot.work.page, event.stage.c_str(), event.done, event.total);
                lock.lock();
            }
            if (slot.read)
                return;
            m_done.wait(lock, [&] { return slot.read || !slot.events.empty(); });
        }
    }

private:
    void run(detail::PageEngines engines)
    {
        for (;;) {
            PageSlot *slot = nullptr;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stop || !m_queue.empty(); });
                if (m_stop)
                    return;
                slot = m_queue.front();
                m_queue.pop_front();
            }
            try {
                detail::read_page(m_call, slot->options, engines, slot->work);
            } catch (...) {
                slot->work.failure = std::current_exception();
            }
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                slot->read = true;
            }
            m_done.notify_all();
        }
    }

    const detail::RewriteCall &m_call;
    std::mutex m_mutex;
    std::condition_variable m_wake; // work queued or stop
    std::condition_variable m_done; // a page read or progress reported
    std::deque<PageSlot *> m_queue;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

// Pages the loop may read: the selection's pages inside the document, or all.
std::size_t pages_to_read(const RewriteOptions &options, int page_count)
{
    std::size_t count = 0;
    for (int page = 0; page < page_count; ++page)
        count += detail::page_selected(options, page) ? 1 : 0;
    return count;
}

// Engines for `wanted` page workers: a layout reader of its own for each
// after the first. A factory that fails or gives nothing only means fewer
// workers.
void add_worker_engines(detail::RewriteCall &call, std::size_t wanted)
{
    const RewriteOptions &opts = call.options;
    while (call.workers.size() < wanted) {
        detail::WorkerEngines engines;
        if (!call.workers.empty() && call.structured) {
            try {
                engines.structured = opts.structured_engine_factory(opts.model_dir);
            } catch (const std::exception &) {
            }
            if (!engines.structured)
                break;
        }
        call.workers.push_back(std::move(engines));
    }
    if (call.workers.size() < 2)
        call.workers.clear();
}

// Pages prepared beyond one per worker: a worker that ends a page takes
// the next at once, rendered while the others read, instead of waiting for
// its page's commit and the next render. Its rasters are kept at the gate.
constexpr std::size_t kPagesPreparedAhead = 1;

// A page's rasters, in MB.
double raster_mb(const detail::PageWork &work)
{
    return double(work.high.pixels.size() + work.base_render.pixels.size()) / (1024.0 * 1024.0);
}

// The page loop with `workers` readers: pages are prepared and committed on
// this thread in page order, at most `workers` + kPagesPreparedAhead of them
// in flight, and read in between on the workers. A page prepared while every
// worker's allowance already covers a page in flight keeps its rasters at
// the gate until a commit brings the pages back to one per worker. False
// with `error` set on a fatal page.
bool run_pages_in_parallel(detail::RewriteCall &call, std::size_t workers, std::string &error)
{
    RewriteResult &result = call.result;
    std::deque<std::unique_ptr<PageSlot>> in_flight;
    // Declared after the slots: the workers stop before the slots they read go.
    PageReaders readers(call, workers);
    // Pages beyond one per worker, oldest first, with what each keeps.
    std::deque<double> kept_ahead;
    struct LetGoKept
    {
        MemoryGate &gate;
        std::deque<double> &kept;
        ~LetGoKept()
        {
            for (const double mb : kept)
                gate.let_go(mb);
        }
    } const let_go_kept{call.stage_memory, kept_ahead};
    int next = 0;
    bool preparing = true;
    const std::size_t most_in_flight = workers + kPagesPreparedAhead;
    for (;;) {
        while (preparing && next < result.page_count && in_flight.size() < most_in_flight) {
            auto slot = std::make_unique<PageSlot>();
            slot->work.page = next++;
            slot->options = readers.routed_options(*slot);
            // A page ahead is counted from before its render, by what it
            // is expected to keep until its real rasters are known.
            const bool ahead = in_flight.size() >= workers;
            // Recorded before the render, so that a throw lets it go too.
            if (ahead) {
                kept_ahead.push_back(kPreparedPageMb);
                call.stage_memory.keep(kPreparedPageMb);
            }
            detail::prepare_page(call, slot->options, slot->work);
            if (ahead) {
                const double rasters = raster_mb(slot->work);
                call.stage_memory.keep(rasters);
                call.stage_memory.let_go(kept_ahead.back());
                kept_ahead.back() = rasters;
            }
            // Nothing after a fatal page is looked at, as in a serial run.
            preparing = slot->work.step != detail::PageWork::Step::fatal;
            if (slot->work.step == detail::PageWork::Step::go_on)
                readers.submit(*slot);
            else
                slot->read = true;
            in_flight.push_back(std::move(slot));
        }
        if (in_flight.empty())
            return true;
        PageSlot &head = *in_flight.front();
        readers.wait(head);
        switch (detail::commit_page(call, head.work, error)) {
        case detail::PageOutcome::rewritten: ++result.pages_rewritten; break;
        case detail::PageOutcome::preserved: ++result.pages_preserved; break;
        case detail::PageOutcome::fatal: return false;
        }
        in_flight.pop_front();
        detail::release_freed_memory();
        call.stage_memory.recheck();
        // The oldest page ahead now has a worker's allowance of its own.
        while (!kept_ahead.empty() && in_flight.size() < workers + kept_ahead.size()) {
            call.stage_memory.let_go(kept_ahead.front());
            kept_ahead.pop_front();
        }
    }
}

// What the engines and `workers` pages in flight hold whatever the stages
// do, with the headroom kept for what no stage accounts for, in MB.
double held_outside_stages_mb(const RewriteOptions &options, std::size_t workers)
{
    return kEnginesMb + double(std::max<std::size_t>(workers, 1)) * kPageWorkerMb
           + kStageHeadroomShare * options.memory_budget_mb;
}

} // namespace

double stage_memory_mb(const RewriteOptions &options, std::size_t workers)
{
    // One worker's stages are those of one page: detection and its layout
    // reading beside each other at most, which every budget is meant to hold.
    if (workers <= 1)
        return std::numeric_limits<double>::infinity();
    return std::max(options.memory_budget_mb - held_outside_stages_mb(options, workers), 0.0);
}

std::size_t page_worker_count(const RewriteOptions &options, std::size_t pages, unsigned cores)
{
    if (pages <= 1)
        return 1;
    if (options.page_workers > 0)
        return std::min<std::size_t>(std::size_t(options.page_workers), pages);
    // Each page reads its lines on up to four threads beside a detector and
    // a layout reader of its own: a worker per three cores keeps them busy.
    const std::size_t by_cores = std::max<std::size_t>(1, cores / 3);
    // Room for a detection beside a layout reading comes before a further
    // worker: in turn, the one detection-or-layout stage sets the pace of
    // every page, and three workers in turn were slower than two overlapping.
    const std::size_t most = std::min(by_cores, pages);
    std::size_t workers = 1;
    while (workers < most && stages_may_overlap(options, workers + 1))
        ++workers;
    return workers;
}

double resident_limit_mb(const RewriteOptions &options)
{
    return options.memory_budget_mb * (1 - 2 * kStageHeadroomShare);
}

bool stages_may_overlap(const RewriteOptions &options, std::size_t workers)
{
    // Several workers read beside a page prepared ahead, which keeps its
    // raster at the gate; one worker's room is unlimited.
    const double ahead = double(kPagesPreparedAhead) * kPreparedPageMb;
    return stage_memory_mb(options, workers) - ahead >= kDetectStageMb + kLayoutStageMb;
}

namespace detail {

// A page's rasters and working memory were freed on the threads that read
// it; the allocator keeps such memory pooled, which would grow the process
// page after page and stage after stage.
void release_freed_memory()
{
    ::malloc_trim(0);
}

bool page_selected(const RewriteOptions &options, int page)
{
    return options.pages.empty() || std::find(options.pages.begin(), options.pages.end(), page) != options.pages.end();
}

void RewriteCall::release()
{
    if (font_loaded || font.handle)
        close_output_font(font);
    font_loaded = false;
    if (document)
        pdfapi::close_document(document);
    document = nullptr;
}

bool ensure_russian_engines(RewriteCall &call, std::string &error)
{
    if (call.russian_recognizer && call.russian_structured)
        return true;
    const auto start = Clock::now();
    try {
        call.russian_recognizer = call.options.russian_recognizer_factory(call.options.model_dir);
        call.russian_structured = call.options.russian_structured_engine_factory(call.options.model_dir);
    } catch (const std::exception &e) {
        call.result.init_seconds += seconds_since(start);
        error = std::string("Russian scan OCR initialization failed: ") + e.what();
        return false;
    }
    call.result.init_seconds += seconds_since(start);
    if (!call.russian_recognizer || !call.russian_structured) {
        error = "Russian scan OCR requires tessdata/rus.traineddata and tessdata/eng.traineddata";
        return false;
    }
    // Each further page worker reads with a layout reader of its own.
    for (std::size_t k = 1; k < call.workers.size(); ++k) {
        WorkerEngines &worker = call.workers[k];
        const auto start_worker = Clock::now();
        try {
            worker.russian_structured = call.options.russian_structured_engine_factory(call.options.model_dir);
        } catch (const std::exception &e) {
            call.result.init_seconds += seconds_since(start_worker);
            error = std::string("Russian scan OCR initialization failed: ") + e.what();
            return false;
        }
        call.result.init_seconds += seconds_since(start_worker);
        if (!worker.russian_structured) {
            error = "Russian scan OCR requires tessdata/rus.traineddata and tessdata/eng.traineddata";
            return false;
        }
    }
    return true;
}

} // namespace detail

void report_progress(const RewriteOptions &options, int page, const char *stage, std::size_t done, std::size_t total)
{
    if (!options.progress)
        return;
    try {
        options.progress(page, std::string(stage), done, total);
    } catch (...) {
        // A progress receiver never decides the outcome of a rewrite.
    }
}

RewriteOptions clamp_rewrite_options(const RewriteOptions &options)
{
    RewriteOptions out = options;
    out.base_dpi = std::isnan(options.base_dpi) ? 96.0 : std::max(std::min(options.base_dpi, 600.0), 96.0);
    out.high_dpi = std::isnan(options.high_dpi) ? out.base_dpi : std::max(std::min(options.high_dpi, 600.0), out.base_dpi);
    out.tile_size = std::max(options.tile_size, 128);
    out.tile_overlap = std::max(0, std::min(options.tile_overlap, out.tile_size / 2));
    out.min_confidence = clamp_share(options.min_confidence);
    out.required_coverage = clamp_share(options.required_coverage);
    return out;
}

RewriteResult ScanPdfRewriter::rewrite(const std::string &input_path, const std::string &output_path,
                                       const RewriteOptions &options) const
{
    const auto started = Clock::now();
    detail::RewriteCall call;
    RewriteResult &result = call.result;
    result.output_path = output_path;
    const auto finish = [&](std::string error) {
        call.release();
        if (!error.empty()) {
            result.succeeded = false;
            result.error = std::move(error);
        }
        result.total_seconds = seconds_since(started);
        return std::move(result);
    };

    std::error_code ec;
    if (!fs::is_regular_file(input_path, ec))
        return finish("input PDF does not exist: " + input_path);
    const fs::path input = fs::absolute(input_path, ec);
    const fs::path output = fs::absolute(output_path, ec);
    if (same_file(input, output))
        return finish("scan rewriting never overwrites the source PDF");
    if (fs::exists(fs::symlink_status(output, ec)) && !options.overwrite)
        return finish("output already exists; choose another path or enable overwrite");
    if (options.model_dir.empty())
        return finish("complete OCR model directory is required");

    call.options = clamp_rewrite_options(options);
    RewriteOptions &opts = call.options;
    call.english_passes = !(plexa::translation::quality::language_is_chinese(opts.source_language)
                            && plexa::translation::quality::language_uses_western_script(opts.target_language));
    install_default_factories(opts, call.english_passes);
    call.russian_profile = select_scan_ocr_language_profile(opts.source_language) == 1;

    if (!call.reader.open(input))
        return finish("failed to open input PDF");
    result.page_count = call.reader.page_count();
    if (result.page_count <= 0)
        return finish("input PDF has no pages");

    const auto init_start = Clock::now();
    try {
        call.detector = opts.detector_factory(opts.model_dir);
        call.recognizer = opts.recognizer_factory(opts.model_dir);
        if (call.english_passes) {
            if (opts.structured_engine_factory)
                call.structured = opts.structured_engine_factory(opts.model_dir);
            if (opts.advisory_engine_factory)
                call.advisory = opts.advisory_engine_factory(opts.model_dir);
        }
    } catch (const std::exception &e) {
        result.init_seconds = seconds_since(init_start);
        return finish(std::string("OCR initialization failed: ") + e.what());
    }
    result.init_seconds = seconds_since(init_start);
    if (!call.detector || !call.recognizer)
        return finish("OCR detector or recognizer is unavailable");

    call.document = plexa::pdf::load_document_from_file(input, call.document_bytes, nullptr);
    if (!call.document)
        return finish("failed to open editable PDF document");
    if (pdfapi::get_signature_count(call.document) >= 1 && !opts.allow_signed)
        return finish("signed PDF refused: rewriting would invalidate signatures");

    call.page_sizes.reserve(std::size_t(result.page_count));
    call.references.assign(std::size_t(result.page_count), VisualAuditReference{});

    std::size_t workers = page_worker_count(opts, pages_to_read(opts, result.page_count),
                                            std::max(1u, std::thread::hardware_concurrency()));
    if (workers > 1) {
        const auto engines_start = Clock::now();
        add_worker_engines(call, workers);
        result.init_seconds += seconds_since(engines_start);
        workers = std::max<std::size_t>(call.workers.size(), 1);
    }
    call.stage_memory.set_capacity(stage_memory_mb(opts, workers));
    if (workers > 1) {
        call.stage_memory.set_resident_limit(resident_limit_mb(opts), opts.resident_memory ? opts.resident_memory
                                                                                           : process_resident_mb);
        share_allocator_pools();
        std::string error;
        if (!run_pages_in_parallel(call, workers, error))
            return finish(std::move(error));
    } else {
        for (int page = 0; page < result.page_count; ++page) {
            std::string error;
            switch (detail::reconstruct_page(call, page, error)) {
            case detail::PageOutcome::rewritten: ++result.pages_rewritten; break;
            case detail::PageOutcome::preserved: ++result.pages_preserved; break;
            case detail::PageOutcome::fatal: return finish(std::move(error));
            }
            detail::release_freed_memory();
        }
    }

    if (result.pages_rewritten == 0) {
        if (!opts.review_mode)
            return finish(no_page_rewritten_error(call));
        result.notes.push_back(
            "review mode published an unchanged copy because no OCR region passed all local replacement gates");
    }

    pdfapi::Document *document = call.document;
    call.document = nullptr; // the publication step closes it and the font
    call.font_loaded = false;
    save_audit_and_publish(document, call.font, output, call.page_sizes, call.references, opts, result);
    return finish({});
}

} // namespace plexa::scan_pdf
