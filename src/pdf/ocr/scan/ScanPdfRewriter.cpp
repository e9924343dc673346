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
#include <exception>
#include <filesystem>
#include <system_error>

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
    const std::vector<std::int32_t> &selection = call.options.pages;
    const auto selected = [&](const PageRewriteReport &report) {
        return selection.empty()
               || std::find(selection.begin(), selection.end(), report.page_index) != selection.end();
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

} // namespace

namespace detail {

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

    for (int page = 0; page < result.page_count; ++page) {
        std::string error;
        switch (detail::reconstruct_page(call, page, error)) {
        case detail::PageOutcome::rewritten: ++result.pages_rewritten; break;
        case detail::PageOutcome::preserved: ++result.pages_preserved; break;
        case detail::PageOutcome::fatal: return finish(std::move(error));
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
