/*
 * Translates one page of a run and records what became of each of its text units. Where a trial
 * rewrite of the page proved unstable, the content-stream route is tried first and yields a patch
 * instead of an edit. Otherwise the page's text objects are grouped into units, sent to the
 * provider and drawn as new objects, and a source is removed only after its translation has been
 * read back from the regenerated page. `PdfRunState` carries options, counters and shared
 * resources from page to page, and a finished page hands its report over to the run's result.
 */
#include "pdf/translation/PageTranslationFlow_p.h"

#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfEdit.h"
#include "pdf/reader/TranslationQuality.h"
#include "pdf/translation/ExpectedPreservation.h"
#include "pdf/translation/NativeStreamPageTranslation_p.h"
#include "pdf/translation/NativeStreamUnits.h"
#include "pdf/translation/PdfPublication.h"
#include "pdf/translation/TextLineUnits.h"
#include "pdf/translation/TextPlacement.h"
#include "pdf/translation/UnitIsolation.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace pa = plexa::pdfapi;

namespace plexa::translation::detail {

double seconds_since(RunClock::time_point start)
{
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(RunClock::now() - start).count()) / 1e9;
}

// The clock starts here, so elapsed times in progress events count from the construction of the
// run state.
PdfRunState::PdfRunState(ITranslationClient &client, const PdfTranslateOptions &options,
                         const PdfTranslatorHooks &hooks, PdfTranslateResult &result)
    : client(client), options(options), hooks(hooks), result(result), start(RunClock::now())
{
}

void PdfRunState::emit(const char *stage, int page, std::uint64_t done, std::uint64_t total,
                       const std::string &message)
{
    if (!options.progress)
        return;
    PdfTranslateProgress event;
    event.stage = stage;
    event.page = page;
    event.page_count = result.page_count;
    event.done = done;
    event.total = total;
    event.elapsed_seconds = seconds_since(start);
    event.message = message;
    try {
        options.progress(event);
    } catch (...) {
        // A receiver's failure is no failure of the run.
    }
}

namespace {

// A placed translation waiting for the page commit. The objects belong to
// the page; the lists only point at them for a roll-back.
struct StagedUnit
{
    // Points into the page's `units`, which must not grow or move while anything is staged;
    // `index` finds the matching entry in the report's regions.
    const TextLineUnit *unit = nullptr;
    std::size_t index = 0;
    std::string translation;
    // Kept apart from the inserted text because only that text is read back for the search check,
    // while a roll-back has to take out both.
    std::vector<pa::PageObject *> covers;
    std::vector<pa::PageObject *> inserted;
    bool searchable = false;
};

// Closes the text page before the page it was made from, on early returns as well. Both pointers
// are cleared on closing, so an explicit close followed by the destructor closes nothing twice.
struct PageHandle
{
    pa::Page *page = nullptr;
    pa::TextPage *text = nullptr;
    ~PageHandle() { close(); }
    void close_text()
    {
        if (text)
            pa::text_close_page(text);
        text = nullptr;
    }
    void close()
    {
        close_text();
        if (page)
            pa::close_page(page);
        page = nullptr;
    }
};

// Removes and destroys objects the flow inserted; false when any removal fails.
bool roll_back(pa::Page *page, std::vector<pa::PageObject *> &objects)
{
    // Goes from the newest object to the oldest. An object that could not be removed still belongs
    // to the page and must not be destroyed. The list is emptied either way, so a failed roll-back
    // cannot be repeated from it.
    bool ok = true;
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
        if (pa::page_remove_object(page, *it))
            pa::page_obj_destroy(*it);
        else
            ok = false;
    }
    objects.clear();
    return ok;
}

// Reports and events carry the page index from zero, messages count from one: index 0 reads "page
// 1".
std::string page_prefix(int page_index)
{
    return "page " + std::to_string(page_index + 1);
}

std::string fixed3(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// Holds only what is known once a page's outcome is settled. Source characters and timings are
// left out because the object route adds those as soon as it has them; adding them here would
// count them twice.
void add_page_counters(PdfTranslateResult &result, const PdfPageReport &report)
{
    result.translated_units = saturating_add(result.translated_units, report.translated_units);
    result.preserved_units = saturating_add(result.preserved_units, report.preserved_units);
    result.expected_preserved_units = saturating_add(result.expected_preserved_units, report.expected_preserved_units);
    result.removed_source_objects = saturating_add(result.removed_source_objects, report.removed_source_objects);
    result.translated_chars = saturating_add(result.translated_chars, report.translated_chars);
}

// Call once per page and last: the report is moved away, and the unread characters would be added
// again by a second call. They raise the source counts but not the translated one, so a page with
// 90 of 90 translated and 10 unread is rated on 90 of 100.
void finish_report(PdfRunState &run, PdfPageReport &report)
{
    const std::size_t page = std::size_t(report.page);
    const std::uint64_t unread = page < run.unread_chars.size() ? run.unread_chars[page] : 0;
    if (unread > 0) {
        PdfTranslateResult &result = run.result;
        report.source_chars = saturating_add(report.source_chars, unread);
        report.ocr_source_chars = saturating_add(report.ocr_source_chars, unread);
        result.source_chars = saturating_add(result.source_chars, unread);
        result.ocr_source_chars = saturating_add(result.ocr_source_chars, unread);
        report.completeness = pdf_completeness(report.translated_chars, report.source_chars);
    }
    // Notes go to the run with their page number while the report still holds them; the move below
    // takes them away.
    for (const std::string &note : report.notes)
        run.result.notes.push_back(page_prefix(report.page) + ": " + note);
    run.result.pages.push_back(std::move(report));
}

// Status 1 done, 2 failed (`error` set), 0 go on with the object route.
int try_native_stream(PdfRunState &run, int i, pa::Page *page, PdfPageReport &report, std::string &error)
{
    // The stream document is opened at most once per run, by the first page that needs it. Both
    // outcome and error text are kept, so after a failure later pages go straight to the fallback
    // with the same reason.
    if (!run.native_open_tried) {
        run.native_open_tried = true;
        run.native_open = run.native.open(run.stage_bytes, &run.native_open_error);
    }
    std::string reason = run.native_open_error;
    if (run.native_open) {
        // Works on a copy, so that an attempt which gives up leaves the page's report as it was
        // for the object route.
        PdfPageReport attempt = report;
        NativeStreamPatch patch;
        std::vector<std::string> expected;
        reason.clear();
        const std::int32_t status = translate_native_stream_page(
            run.native, page, i, run.client, run.options, run.font_bytes, run.glossary, run.result, attempt, patch,
            expected, reason,
            [&run, i](const std::string &stage, std::uint64_t done, std::uint64_t total, const std::string &message) {
                run.emit(stage.c_str(), i, done, total, message);
            },
            {});
        if (status == 1) {
            // A handled page can come back without a patch when no unit was translated; it is then
            // not listed among the native pages.
            if (!patch.pdf.empty()) {
                run.patches.push_back(std::move(patch));
                run.native_pages.insert(i);
            }
            for (std::string &text : expected)
                run.expected_texts[std::size_t(i)].push_back(std::move(text));
            // The object route adds its source counts and timings on the way. It does not run for
            // this page, so they are added here next to the shared counters.
            PdfTranslateResult &result = run.result;
            add_page_counters(result, attempt);
            result.source_chars = saturating_add(result.source_chars, attempt.source_chars);
            result.native_source_chars = saturating_add(result.native_source_chars, attempt.native_source_chars);
            result.ocr_source_chars = saturating_add(result.ocr_source_chars, attempt.ocr_source_chars);
            result.extraction_seconds += attempt.extraction_seconds;
            result.provider_seconds += attempt.provider_seconds;
            result.layout_seconds += attempt.layout_seconds;
            run.emit("layout", i, attempt.translated_units, attempt.units,
                     "native stream page verified without drawing regeneration");
            if (attempt.preserved_units > 0)
                run.partial = true;
            report = std::move(attempt);
            return 1;
        }
        if (status == 2) {
            error = page_prefix(i) + ": " + reason;
            return 2;
        }
    }
    // Reached when the document did not open or the attempt gave up. The reason survives as a page
    // note, because the caller simply goes on.
    report.notes.push_back("native stream fallback unavailable: " + reason);
    return 0;
}

} // namespace

// `i` counts from zero and needs an entry in each of the run's per-page lists read here. False
// means the page failed with `error` set; true also covers pages whose text was partly or wholly
// kept in the source language.
bool translate_pdf_page(PdfRunState &run, int i, std::string &error)
{
    const PdfTranslateOptions &options = run.options;
    PdfTranslateResult &result = run.result;
    const auto page_kind = plexa::scan_pdf::PageKind(run.analysis.page_kinds[std::size_t(i)]);
    const VectorPageEditSafety &probe = run.probes[std::size_t(i)];
    const bool scanned = page_kind == plexa::scan_pdf::PageKind::scanned;
    const bool outline_page = run.outline_pages.count(i) > 0;
    const auto extract_start = RunClock::now();

    run.emit("extract", i, 0, 0, "extracting and grouping editable text");
    PdfPageReport report;
    report.page = i;
    report.probe_measured = probe.measured;
    report.mean_rgb_error = probe.mean_channel_error;
    report.changed_pixel_ratio = probe.changed_pixel_ratio;
    report.kind = plexa::scan_pdf::page_kind_name(page_kind);
    // The order decides the name: an outline page that is also classed as scanned is reported as
    // outline, and regional OCR is looked at only for pages that are neither.
    if (outline_page)
        report.route = "outline-vector-ocr";
    else if (scanned)
        report.route = run.whole_page_ocr ? "scan-ocr" : "vector-only";
    else if (run.regional_pages.count(i))
        report.route = "mixed-regional-ocr";
    else
        report.route = "native-vector";
    if (options.channel == 0 && (scanned || page_kind == plexa::scan_pdf::PageKind::mixed))
        report.notes.push_back("raster text preserved because the vector-only channel was selected");

    PageHandle handle;
    handle.page = pa::load_page(run.document, i);
    if (!handle.page) {
        error = "failed to load editable page " + std::to_string(i + 1);
        return false;
    }
    pa::Page *page = handle.page;

    // The object route regenerates the page's content, which the probe found to change this page's
    // look. A stable page has no need of the stream route and skips it.
    if (!probe.stable && options.native_stream && NativeStreamDocument::available()) {
        const int status = try_native_stream(run, i, page, report, error);
        if (status == 2)
            return false;
        if (status == 1) {
            handle.close();
            finish_report(run, report);
            return true;
        }
    }

    // Object route: the page's text objects regrouped into lines.
    handle.text = pa::text_load_page(page);
    if (!handle.text) {
        error = "failed to load text page " + std::to_string(i + 1);
        return false;
    }
    std::string collect_error;
    // The units built below point into this list, so it has to stay in place until the source
    // objects are removed at the end.
    std::vector<PageTextObject> objects =
        collect_page_text_objects(page, handle.text, options.refuse_form_text, collect_error, report.notes, false);
    if (!collect_error.empty()) {
        error = page_prefix(i) + ": " + collect_error;
        return false;
    }
    mark_page_text_objects(objects, handle.text, run.ocr_texts[std::size_t(i)], scanned && run.whole_page_ocr);
    // Marking still needs the text page, the edits do not: it reflects the page before any change,
    // and a fresh one is loaded for the check after drawing.
    handle.close_text();
    const double page_width = pa::get_page_width_f(page);
    const double page_height = pa::get_page_height_f(page);
    // Table rules keep cells apart; an outline page's strokes are its drawing.
    const std::vector<layout::NativeTextBarrier> rules =
        outline_page ? std::vector<layout::NativeTextBarrier>() : native_stream_barriers(page);
    std::vector<TextLineUnit> units = build_text_line_units(i, objects, outline_page, options.protect_tokens,
                                                            report.notes, nullptr, page_width, page_height, rules);
    for (TextLineUnit &unit : units) {
        unit.single_line = unit.ocr_text;
        unit.cover = false;
    }
    report.text_objects = objects.size();
    report.units = units.size();
    report.regions.reserve(units.size());
    // One region per unit in the same order: the layout loop and the commit find a unit's region
    // by its position alone.
    for (const TextLineUnit &unit : units) {
        PdfRegionReport region = source_region_report(unit);
        report.source_chars = saturating_add(report.source_chars, region.source_chars);
        std::uint64_t &by_origin = unit.ocr_text ? report.ocr_source_chars : report.native_source_chars;
        by_origin = saturating_add(by_origin, region.source_chars);
        report.regions.push_back(std::move(region));
    }
    // Added before the early returns below, so that pages with nothing translated still count in
    // the run's source totals.
    result.source_chars = saturating_add(result.source_chars, report.source_chars);
    result.native_source_chars = saturating_add(result.native_source_chars, report.native_source_chars);
    result.ocr_source_chars = saturating_add(result.ocr_source_chars, report.ocr_source_chars);
    report.extraction_seconds = seconds_since(extract_start);
    result.extraction_seconds += report.extraction_seconds;
    run.emit("extract", i, units.size(), units.size(), "text extraction complete");

    if (units.empty()) {
        report.notes.push_back("no directly editable text on page");
        handle.close();
        finish_report(run, report);
        return true;
    }

    // Reached when the stream route is off, unavailable or gave up. The page stays unedited and is
    // sent to no provider from here: each region is marked as preserved and the run as partial,
    // but the page itself counts as done.
    if (!probe.stable) {
        std::string message =
            "native vector text preserved because a disposable PDFium rewrite changed drawing colors or patterns";
        // The ratio is shown as a percentage: a mean of 1.5 and a ratio of 0.0123 read "mean RGB
        // error=1.500, changed pixels=1.230%".
        if (probe.measured)
            message += " (mean RGB error=" + fixed3(probe.mean_channel_error)
                       + ", changed pixels=" + fixed3(probe.changed_pixel_ratio * 100) + "%)";
        else if (!probe.error.empty())
            message += ": " + probe.error;
        for (PdfRegionReport &region : report.regions) {
            region.status = std::string(region_visual_guard_preserved);
            region.detail = message;
        }
        report.visual_guard = true;
        report.preserved_units = units.size();
        // This path returns before `add_page_counters`, so it has to add its preserved units
        // itself.
        result.preserved_units = saturating_add(result.preserved_units, report.preserved_units);
        report.notes.push_back(message);
        handle.close();
        finish_report(run, report);
        run.partial = true;
        return true;
    }

    // Translation.
    TranslationRequest request;
    request.source_language = options.source_language;
    request.target_language = options.target_language;
    if (options.protect_tokens)
        request.glossary = run.glossary;
    request.units.reserve(units.size());
    // Answers are looked up by unit id further down, so they may arrive in any order and may be
    // incomplete.
    for (const TextLineUnit &unit : units)
        request.units.push_back(static_cast<const TranslationUnit &>(unit));
    run.emit("translate", i, 0, request.units.size(), "sending page text to provider");
    const auto provider_start = RunClock::now();
    const IsolatedTranslation outcome = translate_with_isolation(run.client, request, options.failure_policy == 0);
    // Usage is merged before failures are looked at, so that tokens spent on a page that then
    // fails are still counted.
    merge_token_usage(result.usage, outcome.usage);
    merge_token_usage(result.retry_usage, outcome.retry_usage);
    merge_translation_diagnostics(result.diagnostics, outcome.diagnostics);
    report.provider_seconds = seconds_since(provider_start);
    result.provider_seconds += report.provider_seconds;
    run.emit("translate", i, outcome.translations.size(), request.units.size(), "provider response received");
    if (options.failure_policy != 0 && !outcome.failures.empty()) {
        error = page_prefix(i) + " translation failed: " + outcome.failures.begin()->second;
        return false;
    }

    // Layout.
    const auto layout_start = RunClock::now();
    run.emit("layout", i, 0, units.size(), "fitting translated text and preserving alignment");
    // Policy 0 keeps the source of a failed unit and goes on. Policy 1 ends the page at a failed
    // translation, layout or search check. Any other value ends it at a failed translation only
    // and keeps the source in the later steps.
    const bool strict = options.failure_policy == 1;
    std::vector<StagedUnit> staged;
    for (std::size_t k = 0; k < units.size(); ++k) {
        const TextLineUnit &unit = units[k];
        PdfRegionReport &region = report.regions[k];
        const auto found = outcome.translations.find(unit.id);
        if (found == outcome.translations.end()) {
            report.preserved_units = saturating_add(report.preserved_units, 1);
            // Some text is expected to stay as it is, and its missing translation is then no
            // failure. Such a unit counts as preserved and also as expected, so the second counter
            // is a part of the first and not an addition to it.
            const auto kind = reporting::classify_expected_preservation(unit.text);
            if (kind != reporting::ExpectedPreservationKind::None) {
                region.status = std::string(region_expected_preserved);
                region.detail = "expected preservation: " + std::string(reporting::expected_preservation_label(kind));
                report.expected_preserved_units = saturating_add(report.expected_preserved_units, 1);
            } else {
                const auto failure = outcome.failures.find(unit.id);
                region.status = std::string(region_translation_failed);
                region.detail = failure != outcome.failures.end() && !failure->second.empty()
                                    ? failure->second
                                    : "translation result is unavailable";
                report.notes.push_back("preserved " + unit.id + " after translation failure: " + region.detail);
            }
            continue;
        }
        StagedUnit candidate;
        candidate.unit = &unit;
        candidate.index = k;
        candidate.translation = found->second;
        std::string step_error;
        // A failed step keeps the source unit, or ends the page under the strict policy.
        const auto keep_source = [&](const char *after) {
            if (strict) {
                error = page_prefix(i) + ": " + step_error;
                return false;
            }
            region.status = std::string(region_layout_failed);
            // The rejected translation stays in the report next to the reason, although nothing of
            // it remains on the page.
            region.candidate = candidate.translation;
            region.detail = step_error;
            report.preserved_units = saturating_add(report.preserved_units, 1);
            report.notes.push_back("preserved " + unit.id + " after " + after + " failure: " + step_error);
            return true;
        };
        // The cover goes in before the text because later page objects paint over earlier ones;
        // the other way round it would hide the translation. A failure may leave some covers
        // behind, hence the roll-back.
        if (!draw_source_cover(page, unit, candidate.covers, step_error, page_width, page_height)) {
            roll_back(page, candidate.covers);
            if (!keep_source("source cover"))
                return false;
            continue;
        }
        std::string note;
        // Made for the first unit that gets this far and then shared by the later units and pages
        // of the run.
        if (!run.fallback)
            run.fallback = std::make_unique<FallbackFont>(run.document);
        if (!place_translated_text(run.document, page, run.font, unit, candidate.translation, candidate.inserted, note,
                                   step_error, run.fallback.get())) {
            // Placement can fail after some objects are already on the page, so the text goes
            // first and then the cover that was drawn beneath it.
            roll_back(page, candidate.inserted);
            roll_back(page, candidate.covers);
            if (!keep_source("layout"))
                return false;
            continue;
        }
        region.status = std::string(region_translated);
        region.candidate = candidate.translation;
        if (!note.empty())
            report.notes.push_back(note);
        // The candidate is moved from here, so the region had to take its copy of the translation
        // beforehand.
        staged.push_back(std::move(candidate));
    }

    // Commit: only text found again on the regenerated page replaces its source.
    if (!staged.empty()) {
        // The new objects have to be written into the page's content before a text page is loaded,
        // or the check below would not be reading what was written.
        if (!pa::page_generate_content(page)) {
            error = "PDFium failed to stage translated page content";
            return false;
        }
        handle.text = pa::text_load_page(page);
        if (!handle.text) {
            error = "PDFium failed to verify staged translated text";
            return false;
        }
        // All staged units are read back before any object is removed, because the text page has
        // to match the page's objects while it is in use.
        for (StagedUnit &unit : staged) {
            std::string joined;
            // A translation may be spread over several objects. Their non-empty texts are joined
            // with single spaces: "Hello", an empty piece and "world" are compared as "Hello
            // world".
            for (pa::PageObject *object : unit.inserted) {
                const std::string piece = text_object_text(object, handle.text, false);
                if (piece.empty())
                    continue;
                if (!joined.empty())
                    joined += ' ';
                joined += piece;
            }
            unit.searchable = quality::searchable_text_equivalent(unit.translation, joined);
        }
        handle.close_text();
    }
    // Keyed by object index, so a source shared by two units is removed and destroyed only once:
    // sources 4, 7 and 7, 9 are taken out as 9, 7, 4.
    std::map<int, pa::PageObject *, std::greater<int>> removals; // highest object index first
    for (StagedUnit &unit : staged) {
        PdfRegionReport &region = report.regions[unit.index];
        if (unit.searchable) {
            for (const PageTextObject *source : unit.unit->source_objects)
                removals.emplace(source->object_index, source->object);
            report.translated_units = saturating_add(report.translated_units, 1);
            // Counts the characters of the source, not of the translation, so that completeness
            // compares like with like and a wordy translation cannot raise it.
            report.translated_chars = saturating_add(report.translated_chars, region.source_chars);
            run.expected_texts[std::size_t(i)].push_back(unit.translation);
            continue;
        }
        const std::string unsearchable = "staged translated text is not searchable for " + unit.unit->id;
        if (strict) {
            error = page_prefix(i) + ": " + unsearchable;
            return false;
        }
        // The result is kept so that the covers are rolled back even if the text could not be. A
        // failure in either ends the page, since leftover objects would show on top of the source
        // that is being kept.
        const bool removed = roll_back(page, unit.inserted);
        if (!roll_back(page, unit.covers) || !removed) {
            error = "failed to roll back unverified translated text";
            return false;
        }
        region.status = std::string(region_verification_failed);
        region.detail = unsearchable;
        report.preserved_units = saturating_add(report.preserved_units, 1);
        report.notes.push_back("preserved " + unit.unit->id + " after write verification failure");
    }
    for (const auto &[index, object] : removals) {
        (void)index;
        // Removing an object hands it to the caller, who then has to destroy it. After a failed
        // removal the page still owns it, so the function returns before that step.
        if (!pa::page_remove_object(page, object)) {
            error = "failed to remove source text object";
            return false;
        }
        pa::page_obj_destroy(object);
        report.removed_source_objects = saturating_add(report.removed_source_objects, 1);
    }
    // The content written for the search check still holds the sources and any rolled-back text,
    // so it has to be generated again after the removals.
    if (!pa::page_generate_content(page)) {
        error = "PDFium failed to regenerate translated page";
        return false;
    }

    handle.close();
    report.completeness = pdf_completeness(report.translated_chars, report.source_chars);
    report.layout_seconds = seconds_since(layout_start);
    result.layout_seconds += report.layout_seconds;
    // Added only after the last step that can fail, so a page that ends with an error leaves no
    // translated units in the run's totals.
    add_page_counters(result, report);
    // The event has to come before `finish_report`, which moves the report these counts are read
    // from.
    run.emit("layout", i, report.translated_units, report.units, "page layout regenerated");
    finish_report(run, report);
    return true;
}

} // namespace plexa::translation::detail
