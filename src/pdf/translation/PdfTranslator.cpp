#include "pdf/translation/PdfTranslator.h"

#include "pdf/ocr/scan/PageClassification.h"
#include "pdf/ocr/scan/PageWriting.h"
#include "pdf/ocr/scan/ScanPdfRewriter.h"
#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfEdit.h"
#include "pdf/reader/OutlineTextEvidence.h"
#include "pdf/reader/PdfiumParser.h"
#include "pdf/reader/VectorEditProbe_p.h"
#include "pdf/translation/PageTranslationFlow_p.h"
#include "pdf/translation/PdfPublication.h"
#include "pdf/translation/PdfWritePlace.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;
namespace pa = plexa::pdfapi;
namespace sp = plexa::scan_pdf;

namespace plexa::translation {

PdfTranslator::PdfTranslator(std::shared_ptr<ITranslationClient> client) : client(std::move(client)) {}

std::string review_copy_path(const std::string &output_path)
{
    const fs::path output(output_path);
    return (output.parent_path() / (output.stem().string() + "_review" + output.extension().string())).string();
}

PdfTranslateResult PdfTranslator::translate(const std::string &input_path, const std::string &output_path,
                                            const PdfTranslateOptions &options) const
{
    return detail::translate_pdf(client.get(), input_path, output_path, options, {});
}

namespace detail {

namespace {

// An unowned stage this old is no run's that is still writing it.
constexpr std::chrono::seconds kUnownedStageAge{10 * 60};
constexpr std::uint64_t kFnvOffset = 0x14650fb0739d0383ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

void fnv1a(std::uint64_t &hash, const char *data, std::size_t size)
{
    for (std::size_t k = 0; k < size; ++k) {
        hash ^= static_cast<unsigned char>(data[k]);
        hash *= kFnvPrime;
    }
}

// A temporary file of the run, removed when dropped unless kept.
class StagedFile
{
public:
    StagedFile(const fs::path &folder, const std::string &stage) : m_path(write_place::staged_name(folder, stage)) {}
    ~StagedFile() { discard(); }
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;
    const fs::path &path() const { return m_path; }
    void keep() { m_keep = true; }
    void discard()
    {
        if (!m_keep && !m_path.empty()) {
            std::error_code ignored;
            fs::remove(m_path, ignored);
        }
        m_path.clear();
    }

private:
    fs::path m_path;
    bool m_keep = false;
};

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

bool is_regular(const fs::path &path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The editable document, the output font and the layer's start, released in
// that order; all of it before a refusal or the failure path returns.
struct EditableStage
{
    detail::PdfRunState &run;
    bool library = false;
    explicit EditableStage(detail::PdfRunState &run) : run(run) {}
    ~EditableStage()
    {
        release();
        if (library)
            pa::destroy_library();
    }
    void release()
    {
        run.fallback.reset();
        if (run.font)
            pa::font_close(run.font);
        run.font = nullptr;
        if (run.document)
            pa::close_document(run.document);
        run.document = nullptr;
    }
};

std::string output_font_path(const std::string &requested)
{
    if (!requested.empty())
        return requested;
    for (const std::string &candidate : sp::default_output_font_paths())
        if (is_regular(candidate))
            return candidate;
    return {};
}

bool read_whole_file(const fs::path &path, std::vector<std::uint8_t> &bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Copies `from` to `to` through a staged name in the same folder and one
// rename, so a copy cut short never sits under the final name.
void store_cache_copy(const fs::path &from, const fs::path &to)
{
    const fs::path partial =
        to.parent_path()
        / (to.filename().string() + "."
           + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                RunClock::now().time_since_epoch())
                                .count())
           + ".partial");
    std::error_code ec;
    bool ok = fs::copy_file(from, partial, fs::copy_options::overwrite_existing, ec) && !ec;
    if (ok) {
        // Flushed before the rename so a crash leaves the old entry or a whole new one.
        std::FILE *file = std::fopen(partial.c_str(), "rb+");
        ok = file && std::fflush(file) == 0;
#if defined(__unix__) || defined(__APPLE__)
        if (ok)
            ok = ::fsync(::fileno(file)) == 0;
#endif
        if (file)
            std::fclose(file);
    }
    if (ok) {
        fs::rename(partial, to, ec);
        ok = !ec;
    }
    if (!ok)
        fs::remove(partial, ec);
}

std::string page_classification_line(const sp::PageSignals &signals, const char *kind)
{
    const plexa::pdf::OutlineTextEvidence &outline = signals.outline_text;
    std::ostringstream line;
    line << "page classification: " << kind << ", native chars=" << signals.visible_characters
         << ", text objects=" << signals.text_objects << ", native text zones=" << signals.text_grid_cells
         << ", path objects=" << signals.path_objects << ", path operations=" << signals.path_operations
         << ", outline candidate paths=" << outline.candidate_paths
         << ", outline grouped paths=" << outline.grouped_paths << ", outline groups=" << outline.groups
         << ", outline ratio=" << outline.grouped_path_share << ", outline confidence=" << outline.confidence;
    return line.str();
}

// Why nothing of the run was translated: the reason of its first region
// that was not (the provider's failure, a guard), else that there was
// nothing to take.
std::string first_region_failure(const PdfTranslateResult &result)
{
    for (const PdfPageReport &page : result.pages)
        for (const PdfRegionReport &region : page.regions)
            if (region.status != region_translated && region.status != region_expected_preserved
                && !region.detail.empty())
                return "no translation region succeeded: " + region.detail;
    return "no safely editable text was found";
}

} // namespace

bool names_same_file(const fs::path &input, const fs::path &output)
{
    std::error_code ec;
    if (fs::exists(fs::symlink_status(output, ec)) || fs::exists(output, ec)) {
        std::error_code eq;
        if (fs::equivalent(input, output, eq) && !eq)
            return true;
    }
    std::error_code a, b;
    const fs::path in = fs::weakly_canonical(input, a);
    const fs::path out = fs::weakly_canonical(output, b);
    if (a || b)
        return input.lexically_normal() == output.lexically_normal();
    return in == out;
}

std::string ocr_cache_key(const fs::path &input, const PdfTranslateOptions &options)
{
    std::uint64_t hash = kFnvOffset;
    std::ifstream in(input, std::ios::binary);
    std::vector<char> block(65536);
    while (in) {
        in.read(block.data(), std::streamsize(block.size()));
        const std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        fnv1a(hash, block.data(), std::size_t(got));
    }
    // The OCR lanes follow the source language and the written text the
    // target, so both belong to the entry.
    const std::string key = "ocr-stage-v11-embedded-text-evidence\n" + options.ocr_model_dir + "\n" + options.font_path
                            + "\n" + (options.outline_ocr ? "outline=1" : "outline=0") + "\n"
                            + (options.review_mode ? "partial=1" : "partial=0") + "\nsource="
                            + options.source_language + "\ntarget=" + options.target_language;
    fnv1a(hash, key.data(), key.size());
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

namespace {

// A stand-in keeps the run state whole before the client check fails.
struct NoClient : ITranslationClient
{
    TranslationResponse preflight() override { return {}; }
    TranslationResponse translate(const TranslationRequest &) override { return {}; }
};

// One call of translate_pdf, step by step. A step returns false when the run
// has ended there, its result final. The members come in the order the run
// made them, so they are released in the reverse order: the editable stage
// before the staged files.
class TranslationRun
{
public:
    TranslationRun(ITranslationClient *client, const std::string &input_path, const std::string &output_path,
                   const PdfTranslateOptions &options, const PdfTranslatorHooks &hooks)
        : client(client)
        , input_path(input_path)
        , output_path(output_path)
        , options(options)
        , run(client ? *client : static_cast<ITranslationClient &>(no_client), options, hooks, result)
    {
        result.output_path = output_path;
    }

    PdfTranslateResult execute()
    {
        if (check_request() && analyze() && preflight_provider()) {
            route_pages();
            report_routes();
            if (run_ocr() && open_editable_stage() && translate_pages())
                complete();
        }
        return std::move(result);
    }

private:
    // Ends the run failed before anything was staged or loaded.
    bool finish_failed(const std::string &error);
    // The failure path. A review copy is kept only when it holds verified
    // translation: a copy of the source under a review name would pass for
    // work done. The run stays failed with its first cause.
    bool fail(const std::string &error);
    // Moves the verified translation to the review name instead of the
    // output. The run stays failed with `error`, and says where the copy is.
    void publish_review(const std::string &error);

    // Input, output and their folder; then the stage folder, swept.
    bool check_request();
    // Document analysis and the scan-only qualification.
    bool analyze();
    bool qualify_scan_only();
    bool preflight_provider();
    // Which pages go through regional and outline OCR.
    void route_pages();
    void report_routes();
    // The OCR stage: a cached one or a new rewrite.
    bool run_ocr();
    fs::path ocr_cache_file() const;
    bool rewrite_ocr_pages(const fs::path &cache_file, RunClock::time_point ocr_start);
    // The editable document, its appearance probes and the output font.
    bool open_editable_stage();
    void probe_pages();
    bool load_output_font();
    bool translate_pages();
    // Completeness, the staged save and merge, verification and publication.
    void complete();

    sp::PageKind kind_of(int page) const { return sp::PageKind(run.analysis.page_kinds[std::size_t(page)]); }

    PdfTranslateResult result;
    NoClient no_client;
    ITranslationClient *client;
    const std::string &input_path;
    const std::string &output_path;
    const PdfTranslateOptions &options;
    PdfRunState run;
    fs::path input, output, source_stage, stage_folder;
    std::optional<StagedFile> ocr_stage, publish_stage, merge_stage;
    // The staged file that holds this run's verified translation, once there is one.
    StagedFile *translated_stage = nullptr;
    EditableStage editable{run};
    std::optional<ScanOnlyQualification> qualification;
    int page_count = 0;
};

bool TranslationRun::finish_failed(const std::string &error)
{
    result.ok = false;
    result.error = error;
    result.total_seconds = seconds_since(run.start);
    run.emit("failed", -1, 0, 0, result.error);
    return false;
}

bool TranslationRun::fail(const std::string &error)
{
    editable.release();
    result.ok = false;
    result.error = error;
    if (options.review_mode && !result.review_required && translated_stage)
        publish_review(error);
    result.total_seconds = seconds_since(run.start);
    run.emit("failed", -1, 0, 0, result.error);
    return false;
}

void TranslationRun::publish_review(const std::string &error)
{
    const fs::path review_output = review_copy_path(output.string());
    std::string detail;
    if (names_same_file(input, review_output))
        detail = "review PDF name is the source's";
    else if (!publish_translated_pdf(translated_stage->path(), review_output, detail, options.overwrite))
        detail = detail.empty() ? "failed to publish review PDF" : detail;
    if (!detail.empty()) {
        result.notes.push_back("review PDF publication failed: " + detail);
        return;
    }
    translated_stage->keep();
    result.review_required = true;
    result.review_path = review_output.string();
    result.notes.push_back("review PDF published instead of the output: " + error);
    result.notes.push_back("review PDF kept as " + result.review_path);
}

bool TranslationRun::check_request()
{
    run.emit("preflight", -1, 0, 0, "validating input and translation service");
    if (!client)
        return finish_failed("translation client is unavailable");
    std::error_code ec;
    input = fs::absolute(fs::path(input_path), ec);
    output = fs::absolute(fs::path(output_path), ec);
    if (!is_regular(input))
        return finish_failed("input PDF does not exist: " + input_path);
    if (names_same_file(input, output))
        return finish_failed("PDF translation never overwrites the source");
    if (fs::exists(fs::symlink_status(output, ec)) && !options.overwrite)
        return finish_failed("output exists; choose another path or use --overwrite");
    if (!fs::is_directory(output.parent_path(), ec))
        return finish_failed("output directory does not exist");

    source_stage = input;
    // Staged files live in the private write folder; what killed runs of
    // this host left there goes first.
    stage_folder = write_place::folder_for(output.parent_path(), options.write_folder);
    write_place::sweep_leftovers(stage_folder);
    // Stages beside the output: ours when the private folder was elsewhere,
    // and those of earlier versions, which name no owner.
    if (stage_folder != output.parent_path())
        write_place::sweep_leftovers(output.parent_path());
    write_place::sweep_unowned_stages(output.parent_path(), kUnownedStageAge);
    return true;
}

bool TranslationRun::analyze()
{
    run.emit("analyze", -1, 0, 0, "classifying vector, scanned, and mixed pages");
    const auto clock = RunClock::now();
    run.analysis = analyze_pdf_document(input);
    result.analysis_seconds = seconds_since(clock);
    // An input that cannot be read gives no review copy either.
    if (!run.analysis.ok)
        return finish_failed(run.analysis.error);
    page_count = run.analysis.page_count;
    result.page_count = page_count;
    for (int i = 0; i < page_count; ++i)
        if (kind_of(i) == sp::PageKind::mixed || kind_of(i) == sp::PageKind::born_digital)
            ++result.vector_pages;
    return qualify_scan_only();
}

bool TranslationRun::qualify_scan_only()
{
    if (options.allow_scanned_only || run.analysis.document_kind != PdfDocumentKind::scanned_only)
        return true;
    qualification = qualify_scan_only_document(input, run.analysis);
    if (qualification->qualified && (options.channel == 1 || options.channel == 2)) {
        result.notes.push_back("scan-only document accepted as a high-quality engineering raster: "
                               + qualification->summary);
        return true;
    }
    if (qualification->qualified) {
        result.rejection = 2;
        return finish_failed("engineering raster PDF requires the regional OCR channel");
    }
    result.rejection = 1;
    if (!qualification->summary.empty())
        result.notes.push_back("scan-only qualification rejected: " + qualification->summary);
    return finish_failed("scanned-only PDF is not supported");
}

bool TranslationRun::preflight_provider()
{
    run.emit("preflight", -1, 0, 0, "validating translation service");
    const auto clock = RunClock::now();
    const TranslationResponse preflight = client->preflight();
    result.preflight_seconds = seconds_since(clock);
    TranslationRequest one_unit;
    one_unit.units.resize(1);
    merge_token_usage(result.usage, effective_token_usage(one_unit, preflight));
    merge_token_usage(result.retry_usage, preflight.retry_usage);
    merge_translation_diagnostics(result.diagnostics, preflight.diagnostics);
    if (!preflight.ok)
        return fail(preflight.error.empty() ? "translation service preflight failed" : preflight.error);
    return true;
}

void TranslationRun::route_pages()
{
    const PdfDocumentAnalysis &analysis = run.analysis;
    const bool ocr_channel = options.channel == 1 || options.channel == 2;
    run.whole_page_ocr = ocr_channel
                         && (analysis.document_kind == PdfDocumentKind::mixed_vector_scan
                             || analysis.document_kind == PdfDocumentKind::scanned_only);
    if (ocr_channel) {
        for (int i = 0; i < page_count; ++i) {
            if (kind_of(i) != sp::PageKind::mixed)
                continue;
            const sp::PageSignals &s = analysis.page_signals[std::size_t(i)];
            if (options.channel == 1
                || ((s.largest_image_share >= 0.7 || s.image_area_share >= 0.78) && s.largest_image_dpi >= 110))
                run.regional_pages.insert(i);
        }
    }
    if (ocr_channel && options.outline_ocr) {
        for (int i = 0; i < page_count; ++i) {
            const sp::PageKind kind = kind_of(i);
            if (kind != sp::PageKind::mixed && kind != sp::PageKind::born_digital)
                continue;
            const sp::PageSignals &s = analysis.page_signals[std::size_t(i)];
            const plexa::pdf::OutlineTextEvidence &outline = s.outline_text;
            bool outline_page = i < int(analysis.embedded_text_evidence.size())
                                && analysis.embedded_text_evidence[std::size_t(i)] > 0;
            if (!outline_page) {
                const std::uint64_t text_objects = std::max<std::uint64_t>(s.text_objects, 1);
                const std::uint64_t characters = std::max<std::uint64_t>(s.visible_characters, 100);
                outline_page = s.image_area_share <= 0.05 && s.largest_image_share <= 0.03
                               && s.path_objects >= 100 && s.path_operations >= 2500
                               && s.path_objects >= std::max<std::uint64_t>(100, 8 * text_objects)
                               && s.path_operations >= 18 * characters
                               && plexa::pdf::qualifies_for_outline_ocr(outline, s.path_objects,
                                                                        s.visible_characters, s.text_grid_cells);
                if (outline_page && options.channel == 2)
                    outline_page = outline.confidence >= 0.82 && outline.groups >= 8
                                   && outline.grouped_candidates >= 48 && outline.complex_candidates >= 16;
            }
            if (outline_page) {
                run.outline_pages.insert(i);
                run.regional_pages.insert(i);
            }
        }
    }
    result.ocr_pages = (run.whole_page_ocr ? analysis.scanned_pages : 0) + int(run.regional_pages.size());
    if (options.channel == 0 && (analysis.mixed_pages > 0 || analysis.scanned_pages > 0))
        result.notes.push_back("vector-only channel preserved all raster text without OCR");
}

void TranslationRun::report_routes()
{
    const PdfDocumentAnalysis &analysis = run.analysis;
    {
        std::ostringstream line;
        line << "document classification: " << pdf_document_kind_name(analysis.document_kind)
             << ", pages=" << page_count << ", vector=" << analysis.born_digital_pages
             << ", mixed=" << analysis.mixed_pages << ", scanned=" << analysis.scanned_pages
             << ", unknown=" << analysis.unknown_pages << ", auto OCR pages=" << result.ocr_pages;
        if (options.channel == 0)
            line << ", route=isolated vector-only direct text";
        else if (options.channel == 2 && result.ocr_pages == 0)
            line << ", route=smart conservative direct text";
        else if (analysis.document_kind == PdfDocumentKind::uncertain)
            line << ", route=conservative direct text";
        else if (analysis.document_kind == PdfDocumentKind::pure_vector && run.regional_pages.empty())
            line << ", route=pure vector direct text";
        run.emit("analyze", -1, 0, std::uint64_t(page_count), line.str());
    }
    for (int i = 0; i < page_count; ++i) {
        const sp::PageKind kind = kind_of(i);
        const sp::PageSignals &s = analysis.page_signals[std::size_t(i)];
        const char *route = "direct vector";
        if (kind == sp::PageKind::scanned && run.whole_page_ocr)
            route = "scan OCR";
        else if (run.outline_pages.count(i))
            route = "vector + outline regional OCR";
        else if (run.regional_pages.count(i))
            route = "vector + raster regional OCR";
        std::ostringstream line;
        line << page_classification_line(s, sp::page_kind_name(kind)) << ", embedded text evidence="
             << (i < int(analysis.embedded_text_evidence.size()) ? analysis.embedded_text_evidence[std::size_t(i)] : 0)
             << ", raster coverage=" << s.image_area_share << ", max image coverage=" << s.largest_image_share
             << ", route=" << route;
        run.emit("analyze", i, std::uint64_t(i + 1), std::uint64_t(page_count), line.str());
    }
    run.emit("analyze", -1, std::uint64_t(page_count), std::uint64_t(page_count), "page classification complete");
}

bool TranslationRun::run_ocr()
{
    run.ocr_texts.assign(std::size_t(page_count), {});
    run.unread_chars.assign(std::size_t(page_count), 0);
    const bool scanned_ocr = run.whole_page_ocr && run.analysis.scanned_pages > 0;
    if (!scanned_ocr && run.regional_pages.empty())
        return true;
    const auto ocr_start = RunClock::now();
    const std::uint64_t ocr_pages = std::uint64_t(result.ocr_pages);
    run.emit("ocr", -1, 0, ocr_pages, "preparing OCR reconstruction");
    if (scanned_ocr && !options.translate_scanned_pages)
        return fail("scanned pages detected but scan translation is disabled");
    if (options.ocr_model_dir.empty())
        return fail(run.regional_pages.empty() ? "scanned pages require --ocr-model <dir>"
                                               : "regional OCR requires --ocr-model <dir>");
    const fs::path cache_file = ocr_cache_file();
    if (!cache_file.empty() && is_regular(cache_file)) {
        const PdfDocumentAnalysis cached = analyze_pdf_document(cache_file);
        if (cached.ok && cached.page_count == page_count) {
            source_stage = cache_file;
            result.ocr_cache_hit = true;
            result.scan_pages_rewritten = run.whole_page_ocr ? run.analysis.scanned_pages : 0;
            run.emit("ocr", -1, ocr_pages, ocr_pages, "reused verified OCR cache");
        }
    }
    if (!result.ocr_cache_hit && !rewrite_ocr_pages(cache_file, ocr_start))
        return false;
    result.ocr_seconds = seconds_since(ocr_start);
    run.emit("ocr", -1, ocr_pages, ocr_pages, result.ocr_cache_hit ? "OCR cache ready" : "OCR reconstruction complete");
    return true;
}

fs::path TranslationRun::ocr_cache_file() const
{
    if (options.ocr_cache_dir.empty() || !run.regional_pages.empty())
        return {};
    std::error_code cache_error;
    const fs::path folder = fs::absolute(fs::path(options.ocr_cache_dir), cache_error);
    if (!cache_error)
        fs::create_directories(folder, cache_error);
    if (!cache_error && fs::is_directory(folder, cache_error))
        return folder / (ocr_cache_key(input, options) + ".pdf");
    return {};
}

bool TranslationRun::rewrite_ocr_pages(const fs::path &cache_file, RunClock::time_point ocr_start)
{
    ocr_stage.emplace(stage_folder, "ocr-stage");
    sp::RewriteOptions rewrite;
    rewrite.base_dpi = 300;
    rewrite.high_dpi = 450;
    rewrite.tile_size = 1536;
    rewrite.tile_overlap = 128;
    rewrite.min_confidence = 0.75;
    rewrite.required_coverage = 0.95;
    rewrite.mask_grow = 2;
    rewrite.allow_local_patches = true;
    rewrite.require_local_patches = false;
    rewrite.residual_outline_ocr = false;
    rewrite.embedded_text_evidence = false;
    rewrite.max_patch_area_share = 0.25;
    rewrite.max_patch_texts = 500;
    rewrite.scanned_pages_only = true;
    rewrite.overwrite = false;
    rewrite.model_dir = options.ocr_model_dir;
    rewrite.source_language = options.source_language;
    rewrite.target_language = options.target_language;
    rewrite.output_font_path = options.font_path;
    rewrite.review_mode = options.review_mode;
    rewrite.allow_signed = options.allow_signed;
    if (qualification && qualification->qualified
        && sp::select_scan_ocr_language_profile(options.source_language) == 0)
        rewrite.source_dpi_ceilings = qualification->page_dpi;
    rewrite.progress = [this](int page, const std::string &stage, std::size_t done, std::size_t total) {
        run.emit("ocr", page, done, total, "ocr-" + stage);
    };
    std::set<int> pages = run.regional_pages;
    if (run.whole_page_ocr)
        for (int i = 0; i < page_count; ++i)
            if (kind_of(i) == sp::PageKind::scanned)
                pages.insert(i);
    rewrite.pages.assign(pages.begin(), pages.end());
    if (!run.regional_pages.empty()) {
        rewrite.scanned_pages_only = false;
        rewrite.require_local_patches = true;
        rewrite.residual_outline_ocr = true;
        rewrite.embedded_text_evidence = true;
        rewrite.required_coverage = options.failure_policy == 1 ? 0.8 : 0.75;
    }
    const sp::RewriteResult rewritten =
        sp::ScanPdfRewriter().rewrite(input.string(), ocr_stage->path().string(), rewrite);
    result.ocr_rewrite_seconds += rewritten.total_seconds;
    result.ocr_init_seconds += rewritten.init_seconds;
    for (const sp::PageRewriteReport &page : rewritten.pages) {
        result.ocr_render_seconds += page.render_seconds;
        result.ocr_detect_seconds += page.detect_seconds;
        result.ocr_structured_seconds += page.structured_seconds;
        result.ocr_recognize_seconds += page.recognize_seconds;
    }
    if (!rewritten.succeeded) {
        result.ocr_seconds = seconds_since(ocr_start);
        std::string error = "scanned-page reconstruction failed: " + rewritten.error;
        for (const sp::PageRewriteReport &page : rewritten.pages) {
            if (page.page_index < 0 || page.log.empty())
                continue;
            error += " [page " + std::to_string(page.page_index + 1) + ": coverage=" + fixed(page.coverage, 6)
                     + ", detected=" + std::to_string(page.detected_regions)
                     + ", accepted=" + std::to_string(page.recognized_texts) + ", last gate=" + page.log.back() + "]";
        }
        return fail(error);
    }
    for (const sp::PageRewriteReport &page : rewritten.pages) {
        for (const std::string &line : page.log) {
            result.notes.push_back("OCR page " + std::to_string(page.page_index + 1) + ": " + line);
            if (line.find("review mode") != std::string::npos)
                run.partial = true;
        }
        const bool in_range = page.page_index >= 0 && page.page_index < page_count;
        if (page.rewritten && in_range) {
            run.ocr_texts[std::size_t(page.page_index)] = page.texts;
            if (kind_of(page.page_index) == sp::PageKind::scanned) {
                ++result.scan_pages_rewritten;
            } else {
                ++result.regional_pages_rewritten;
                if (page.local_patches)
                    ++result.regional_pages_patched;
            }
        } else if (!page.rewritten && run.regional_pages.count(page.page_index)) {
            run.partial = true;
            run.unread_chars[std::size_t(page.page_index)] = page.recognized_chars;
        } else if (!page.rewritten && in_range && run.whole_page_ocr
                   && kind_of(page.page_index) == sp::PageKind::scanned) {
            // A scan the rewriter refused stays a picture: its text is
            // not translated, and the run must not read as complete,
            // even when the page was refused before it was read.
            run.partial = true;
            run.unread_chars[std::size_t(page.page_index)] = std::max<std::uint64_t>(page.recognized_chars, 1);
            result.notes.push_back("OCR page " + std::to_string(page.page_index + 1)
                                   + " kept as raster, not translated: "
                                   + (page.log.empty() ? std::string() : page.log.back()));
        }
    }
    for (const std::string &note : rewritten.notes)
        result.notes.push_back(note);
    source_stage = ocr_stage->path();
    if (!cache_file.empty())
        store_cache_copy(ocr_stage->path(), cache_file);
    return true;
}

bool TranslationRun::open_editable_stage()
{
    pa::init_library();
    editable.library = true;
    run.document = plexa::pdf::load_document_from_file(source_stage, run.stage_bytes, nullptr);
    if (!run.document)
        return fail("failed to open editable translation stage");
    probe_pages();
    if (pa::get_signature_count(run.document) >= 1 && !options.allow_signed)
        return fail("signed PDF refused because translation invalidates signatures");
    if (!load_output_font())
        return false;
    for (const auto &[source, target] : options.glossary)
        if (!source.empty())
            run.glossary[source] = target;
    return true;
}

void TranslationRun::probe_pages()
{
    run.probes.assign(std::size_t(page_count), VectorPageEditSafety{});
    for (VectorPageEditSafety &probe : run.probes)
        probe.stable = true;
    std::vector<int> to_probe;
    for (int i = 0; i < page_count; ++i) {
        const sp::PageSignals &s = run.analysis.page_signals[std::size_t(i)];
        if (s.path_objects == 0 && s.images == 0)
            continue;
        if (run.outline_pages.count(i) || run.regional_pages.count(i))
            continue;
        if (run.whole_page_ocr && kind_of(i) == sp::PageKind::scanned)
            continue;
        to_probe.push_back(i);
    }
    if (to_probe.empty())
        return;
    const auto clock = RunClock::now();
    run.emit("analyze", -1, 0, std::uint64_t(page_count), "checking native vector page appearance stability");
    for (int i : to_probe) {
        VectorPageEditSafety &probe = run.probes[std::size_t(i)];
        probe = run.hooks.probe_regenerate
                    ? probe_vector_page_edit_safety(run.document, i, 0.5, run.hooks.probe_regenerate)
                    : probe_vector_page_edit_safety(run.document, i, 0.5);
        run.emit("analyze", i, std::uint64_t(i + 1), std::uint64_t(page_count),
                 probe.stable ? "native vector page passed appearance stability"
                              : "native vector page requires source preservation");
    }
    result.analysis_seconds += seconds_since(clock);
}

bool TranslationRun::load_output_font()
{
    const std::string font_path = output_font_path(options.font_path);
    if (font_path.empty())
        return fail("no Unicode output font found; pass --font <ttf/otf/ttc>");
    if (!read_whole_file(font_path, run.font_bytes))
        return fail("failed to read output font: " + font_path);
    run.font = run.font_bytes.size() > 0xFFFFFFFFu
                   ? nullptr
                   : pa::text_load_font(run.document, run.font_bytes.data(), std::uint32_t(run.font_bytes.size()),
                                        pa::FONT_TRUETYPE, true);
    if (!run.font)
        return fail("PDFium failed to embed output font: " + font_path);
    return true;
}

bool TranslationRun::translate_pages()
{
    run.expected_texts.assign(std::size_t(page_count), {});
    for (int i = 0; i < page_count; ++i) {
        std::string error;
        if (!translate_pdf_page(run, i, error))
            return fail(error);
    }
    return true;
}

void TranslationRun::complete()
{
    if (result.translated_units == 0) {
        if (!options.review_mode) {
            editable.release();
            result.error = "no safely editable text was found";
            return;
        }
        // Nothing translated is a failure, whatever review mode keeps.
        fail(first_region_failure(result));
        return;
    }
    result.completeness = pdf_completeness(result.translated_chars, result.source_chars);
    const double threshold = std::clamp(options.publication_threshold, 0.0, 1.0);
    std::string below_threshold;
    if (options.failure_policy == 0 && result.completeness < threshold) {
        below_threshold = "translation completeness " + fixed(result.completeness * 100, 1)
                          + "% is below the publication threshold " + fixed(threshold * 100, 1) + "%";
        if (!options.review_mode) {
            editable.release();
            result.error = below_threshold;
            return;
        }
        run.partial = true;
    }

    run.emit("verify", -1, 0, 0, "saving temporary PDF");
    auto clock = RunClock::now();
    publish_stage.emplace(stage_folder, "publish-stage");
    std::string error;
    if (!save_pdf_copy(run.document, publish_stage->path(), error)) {
        fail(error);
        return;
    }
    editable.release();
    fs::path to_publish = publish_stage->path();
    StagedFile *published = &*publish_stage;
    if (!run.patches.empty()) {
        std::vector<std::uint8_t> saved, merged;
        std::string merge_error;
        if (!read_file_bytes(publish_stage->path(), saved)) {
            fail("native stream merge input could not be read");
            return;
        }
        if (!run.native.merge(saved, run.patches, &merged, &merge_error)) {
            fail(merge_error.empty() ? "native stream merge input could not be read" : merge_error);
            return;
        }
        merge_stage.emplace(stage_folder, "native-merge-stage");
        std::ofstream out(merge_stage->path(), std::ios::binary | std::ios::trunc);
        if (!out || !out.write(reinterpret_cast<const char *>(merged.data()), std::streamsize(merged.size()))) {
            fail("native stream merged PDF could not be saved");
            return;
        }
        if (!out.flush()) {
            fail("native stream merged PDF could not be flushed");
            return;
        }
        out.close();
        to_publish = merge_stage->path();
        published = &*merge_stage;
    }
    result.write_seconds = seconds_since(clock);

    run.emit("verify", -1, 0, 0, "reopening PDF and checking geometry/searchable text");
    clock = RunClock::now();
    if (!verify_translated_pdf(to_publish, page_count, run.analysis.page_sizes, run.expected_texts,
                               result.output_reopened, result.output_verified, error, &run.native_pages)) {
        fail(error);
        return;
    }
    result.verify_seconds = seconds_since(clock);
    translated_stage = published;
    // Below the threshold the translation is kept for review only: nothing
    // is written at the output, and the run is not a success.
    if (!below_threshold.empty()) {
        editable.release();
        result.ok = false;
        result.error = below_threshold;
        publish_review(below_threshold);
        result.total_seconds = seconds_since(run.start);
        run.emit("failed", -1, 0, 0, result.error);
        return;
    }
    if (!publish_translated_pdf(to_publish, output, error, options.overwrite)) {
        fail(error);
        return;
    }
    published->keep();
    result.review_required = run.partial || result.preserved_units > 0;
    result.ok = true;
    result.total_seconds = seconds_since(run.start);
    run.emit("complete", -1, result.source_chars, result.source_chars, "translation complete");
}

} // namespace

PdfTranslateResult translate_pdf(ITranslationClient *client, const std::string &input_path,
                                 const std::string &output_path, const PdfTranslateOptions &options,
                                 const PdfTranslatorHooks &hooks)
{
    return TranslationRun(client, input_path, output_path, options, hooks).execute();
}

} // namespace detail

} // namespace plexa::translation
