/*
 * Translates one page by dropping source text parts from its content stream and drawing the
 * translations on an overlay page that is merged back in. A mapping copy of the page supplies the
 * units and part ids, and a trial removal must pass before any text goes to the provider. Placed
 * text is then read back, and only units that read correctly lose their source. The result is 0
 * when the route gives up before the provider call, 2 when a strict run fails after it, and 1 when
 * a report is delivered, which may still mean an unchanged page.
 */
#include "pdf/translation/NativeStreamPageTranslation.h"
#include "pdf/translation/NativeStreamPageTranslation_p.h"

#include "pdf/pdfapi/PdfEdit.h"
#include "pdf/reader/NativeStreamVerify.h"
#include "pdf/reader/TranslationQuality.h"
#include "pdf/translation/ExpectedPreservation.h"
#include "pdf/translation/NativeStreamUnits.h"
#include "pdf/translation/PdfPublication.h"
#include "pdf/translation/TextPlacement.h"
#include "pdf/translation/UnitIsolation.h"

#include <chrono>
#include <limits>
#include <set>

namespace pa = plexa::pdfapi;

namespace plexa::translation {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps durations right when the system time is adjusted.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Closes the text page on every way out of the scope, early returns included. Declare it after the
// owner of the page, so that the text page goes first.
struct TextPageCloser
{
    pa::TextPage *text = nullptr;
    ~TextPageCloser()
    {
        if (text)
            pa::text_close_page(text);
    }
};

struct ByteSink : pa::FileWrite
{
    std::vector<std::uint8_t> *out = nullptr;
};

// Gets its sink by casting the base pointer back, so it may only be installed on a ByteSink. An
// exception, such as a failed allocation, must not pass through the PDF library's call; it becomes
// 0, the failure result.
int append_block(pa::FileWrite *self, const void *data, unsigned long size)
{
    auto *sink = static_cast<ByteSink *>(self);
    try {
        const auto *bytes = static_cast<const std::uint8_t *>(data);
        sink->out->insert(sink->out->end(), bytes, bytes + size);
    } catch (...) {
        return 0;
    }
    return 1;
}

// Replaces the contents of out. After a failure, out may hold the blocks written so far, so use it
// only when this returns true.
bool save_to_bytes(pa::Document *document, std::vector<std::uint8_t> &out)
{
    out.clear();
    ByteSink sink;
    sink.version = 1;
    sink.write_block = append_block;
    sink.out = &out;
    return pa::save_as_copy(document, &sink, 10);
}

// One unit's text on the overlay. The unit field indexes both units and report.regions, which run
// in step; searchable stays false until the text has been read back.
struct PlacedUnit
{
    std::size_t unit = 0;
    std::vector<pa::PageObject *> objects;
    bool searchable = false;
};

// Takes the objects off the overlay page; false when one would not come off.
bool remove_objects(pa::Page *page, std::vector<pa::PageObject *> &objects)
{
    bool all = true;
    // An object is destroyed only once the page has released it. One that would not come off still
    // belongs to the page, and the false result tells the caller that the overlay holds text it
    // should not. The list is emptied either way, so no stale pointer stays behind.
    for (pa::PageObject *object : objects) {
        if (pa::page_remove_object(page, object))
            pa::page_obj_destroy(object);
        else
            all = false;
    }
    objects.clear();
    return all;
}

} // namespace

// The font and fallback were made for the document, so they are released before it, as is the
// page. The bytes member is destroyed after this body has run, which keeps the buffer alive until
// the document is closed.
SinglePagePdf::~SinglePagePdf()
{
    fallback.reset();
    if (font)
        pa::font_close(font);
    if (page)
        pa::close_page(page);
    if (document)
        pa::close_document(document);
}

// Expects a fresh SinglePagePdf: handles it already held would be overwritten without being
// closed. After a failure, whatever was opened is left to the destructor.
bool load_single_page_pdf(const std::vector<std::uint8_t> &bytes, SinglePagePdf &pdf)
{
    if (bytes.empty())
        return false;
    // The document goes on reading from this memory after loading, so it is given a copy that
    // lives as long as pdf does.
    pdf.bytes = bytes;
    pdf.document = pa::load_mem_document64(pdf.bytes.data(), pdf.bytes.size(), nullptr);
    if (!pdf.document)
        return false;
    pdf.page = pa::load_page(pdf.document, 0);
    return pdf.page != nullptr;
}

std::int32_t translate_native_stream_page(NativeStreamDocument &document, pa::Page *source_page, int page_index,
                                          ITranslationClient &client, const PdfTranslateOptions &options,
                                          const std::vector<std::uint8_t> &font_bytes,
                                          const std::map<std::string, std::string> &glossary,
                                          PdfTranslateResult &result, PdfPageReport &page_report,
                                          NativeStreamPatch &patch, std::vector<std::string> &expected_texts,
                                          std::string &error, const NativeStreamStageCallback &stage)
{
    // The empty hooks leave final_patch unset, and the commit step then goes ahead without asking
    // it.
    return detail::translate_native_stream_page(document, source_page, page_index, client, options, font_bytes,
                                                glossary, result, page_report, patch, expected_texts, error, stage,
                                                {});
}

std::int32_t detail::translate_native_stream_page(NativeStreamDocument &document, pa::Page *source_page,
                                                  int page_index, ITranslationClient &client,
                                                  const PdfTranslateOptions &options,
                                                  const std::vector<std::uint8_t> &font_bytes,
                                                  const std::map<std::string, std::string> &glossary,
                                                  PdfTranslateResult &result, PdfPageReport &page_report,
                                                  NativeStreamPatch &patch, std::vector<std::string> &expected_texts,
                                                  std::string &error, const NativeStreamStageCallback &stage,
                                                  const NativeStreamRouteHooks &hooks)
{
    const Clock::time_point started = Clock::now();
    auto report_stage = [&](const char *name, std::uint64_t done, std::uint64_t total, const char *message) {
        if (stage)
            stage(name, done, total, message);
    };
    // Any nonzero policy is strict: a unit left untranslated fails the whole page. Policy 0 keeps
    // such a unit's source text and carries on.
    const bool strict = options.failure_policy != 0;

    // Preparation.
    const std::unique_ptr<NativeStreamPage> native = document.prepare(page_index, &error);
    if (!native)
        return 0;
    SinglePagePdf mapping;
    if (!load_single_page_pdf(native->mapping_pdf(), mapping))
        return 0;
    // No parts are listed as dropped, so the mapping copy has to match the source page as it
    // stands. Everything below takes its units and part ids from that copy.
    if (!verify_native_stream_page(source_page, mapping.page, {}, &error))
        return 0;

    // Work goes into a copy that is moved back only at the end, so a return of 0 or 2 leaves the
    // caller's report as it was.
    PdfPageReport report = page_report;
    // Units refer to these objects by pointer, and the objects to handles on the mapping page.
    // Keep the vector unresized and mapping open for as long as units is used.
    std::vector<PageTextObject> objects;
    std::vector<TextLineUnit> units;
    {
        TextPageCloser text{pa::text_load_page(mapping.page)};
        if (!text.text) {
            error = "native stream mapping has no text page";
            return 0;
        }
        if (!build_native_stream_units(mapping.page, text.text, *native, page_index, options.refuse_form_text,
                                       options.protect_tokens, report.notes, error, objects, units))
            return 0;
    }
    if (units.empty()) {
        error = "native stream page has no mapped translation units";
        return 0;
    }

    // Support: every part removable and owned by this unit alone.
    const std::vector<bool> supported = native_stream_unit_support(units, *native);
    // Part ids of all supported units. This is the widest set that could be dropped; the commit
    // later uses the narrower replaced set.
    std::set<int> selected;
    bool any_unsupported = false;
    for (std::size_t m = 0; m < units.size(); ++m) {
        any_unsupported = any_unsupported || !supported[m];
        if (!supported[m])
            continue;
        for (const PageTextObject *object : units[m].source_objects)
            selected.insert(native_stream_part_id(object->object));
        ensure_oriented_box(units[m]);
    }
    if (selected.empty()) {
        error = "native stream page has no supported text advances";
        return 0;
    }
    // Policy 1 stops here, before any text is sent. Under other strict policies an unsupported
    // unit counts as preserved and fails the page with 2 after layout at the latest.
    if (options.failure_policy == 1 && any_unsupported) {
        error = "native stream strict page has unsupported regions";
        return 0;
    }

    // Probe: dropping the selected parts changes only their own pixels.
    {
        // Writes the page without the selected parts and with an empty overlay. A page that cannot
        // lose them cleanly is turned away here, before a translation is paid for.
        std::vector<std::uint8_t> probe_bytes;
        if (!native->write(selected, {}, &probe_bytes, &error))
            return 0;
        SinglePagePdf probe;
        if (!load_single_page_pdf(probe_bytes, probe))
            return 0;
        if (!verify_native_stream_page(mapping.page, probe.page, selected, &error))
            return 0;
    }

    // Overlay.
    float left = 0, bottom = 0, right = 0, top = 0;
    // Written as !(right > left) so that a NaN edge is refused along with an empty or reversed
    // box.
    if (!pa::page_get_media_box(mapping.page, &left, &bottom, &right, &top) || !(right > left) || !(top > bottom)) {
        error = "native stream source media box is invalid";
        return 0;
    }
    SinglePagePdf overlay;
    overlay.document = pa::create_new_document();
    overlay.page = overlay.document ? pa::page_new(overlay.document, 0, right - left, top - bottom) : nullptr;
    if (!overlay.page) {
        error = "native stream overlay allocation failed";
        return 0;
    }
    // page_new takes only a width and a height. Setting the same box as the source keeps an origin
    // other than zero: with edges 10 and 605 the width is 595, but text must still be placed from
    // 10 on.
    pa::page_set_media_box(overlay.page, left, bottom, right, top);
    float cl = 0, cb = 0, cr = 0, ct = 0;
    if (pa::page_get_crop_box(mapping.page, &cl, &cb, &cr, &ct))
        pa::page_set_crop_box(overlay.page, cl, cb, cr, ct);
    // A negative rotation result is treated as unrotated.
    pa::page_set_rotation(overlay.page, std::max(pa::page_get_rotation(mapping.page), 0));
    // The loader takes a 32-bit size, so a larger font is refused rather than cut short by the
    // cast below.
    if (font_bytes.empty() || font_bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        error = "native stream output font is unavailable";
        return 0;
    }
    overlay.font = pa::text_load_font(overlay.document, font_bytes.data(), std::uint32_t(font_bytes.size()),
                                      pa::FONT_TRUETYPE, true);
    if (!overlay.font) {
        error = "native stream output font could not be embedded";
        return 0;
    }
    overlay.fallback = std::make_unique<FallbackFont>(overlay.document);
    report.route = "native-stream-vector";
    report.text_objects = objects.size();
    report.units = units.size();

    // Request.
    TranslationRequest request;
    request.source_language = options.source_language;
    request.target_language = options.target_language;
    if (options.protect_tokens)
        request.glossary = glossary;
    // Only supported units are sent, each copied as its TranslationUnit base without the layout
    // data.
    for (std::size_t m = 0; m < units.size(); ++m)
        if (supported[m])
            request.units.push_back(static_cast<const TranslationUnit &>(units[m]));
    // Regions cover every unit, unsupported ones too, so regions[m] belongs to units[m]. With 5
    // units of which 1 is unsupported, the request holds 4 and the report 5, and completeness is
    // measured against the text of all 5.
    for (const TextLineUnit &unit : units) {
        PdfRegionReport region = source_region_report(unit);
        report.source_chars = saturating_add(report.source_chars, region.source_chars);
        report.regions.push_back(std::move(region));
    }
    report.native_source_chars = report.source_chars;
    report.extraction_seconds = seconds_since(started);

    report_stage("translate", 0, request.units.size(), "sending supported native stream text to provider");
    const Clock::time_point provider_start = Clock::now();
    const IsolatedTranslation outcome = translate_with_isolation(client, request, !strict);
    // Usage is merged before the strict check, so tokens already spent are counted even when the
    // page is given up.
    merge_token_usage(result.usage, outcome.usage);
    merge_token_usage(result.retry_usage, outcome.retry_usage);
    merge_translation_diagnostics(result.diagnostics, outcome.diagnostics);
    report.provider_seconds = seconds_since(provider_start);
    if (strict && !outcome.failures.empty()) {
        error = "native stream translation failed";
        return 2;
    }

    // Layout.
    const Clock::time_point layout_start = Clock::now();
    report_stage("layout", 0, units.size(), "creating an isolated searchable translation overlay");
    // Turns false when the overlay can no longer be relied on: a rejected object would not come
    // off, or its content could not be generated. Nothing is committed after that.
    bool intact = true;
    std::vector<PlacedUnit> placed;
    const std::string did_not_fit = "native stream translation did not fit its source region";
    for (std::size_t m = 0; m < units.size(); ++m) {
        PdfRegionReport &region = report.regions[m];
        if (!supported[m]) {
            region.status = std::string(region_visual_guard_preserved);
            region.detail = "native stream mapping or font advance is unsupported";
            ++report.preserved_units;
            continue;
        }
        // Looked up by id, because unsupported or failed units leave gaps that would shift
        // positions.
        const auto found = outcome.translations.find(units[m].id);
        if (found == outcome.translations.end()) {
            ++report.preserved_units;
            // A missing translation is no failure when the text is of a kind expected to stay.
            // Such a unit raises both preserved_units and expected_preserved_units, so the two
            // counts overlap.
            const auto kind = reporting::classify_expected_preservation(units[m].text);
            if (kind != reporting::ExpectedPreservationKind::None) {
                region.status = std::string(region_expected_preserved);
                region.detail = "expected preservation: " + std::string(reporting::expected_preservation_label(kind));
                ++report.expected_preserved_units;
            } else {
                region.status = std::string(region_translation_failed);
                region.detail = "native stream translation is unavailable";
            }
            continue;
        }
        const std::string &translation = found->second;
        std::vector<pa::PageObject *> inserted;
        std::string note, placement_error;
        bool ok = place_translated_text(overlay.document, overlay.page, overlay.font, units[m], translation, inserted,
                                        note, placement_error, overlay.fallback.get());
        // The call stands before && ok so that every object is marked, even after an earlier one
        // has failed.
        for (pa::PageObject *object : inserted)
            ok = mark_native_stream_replacement(overlay.document, object, int(m)) && ok;
        region.candidate = translation;
        if (ok) {
            placed.push_back({m, std::move(inserted), false});
            continue;
        }
        // A failed placement may have inserted some objects already. They have to go, since the
        // source text stays and would be drawn together with them.
        if (!remove_objects(overlay.page, inserted))
            intact = false;
        if (strict) {
            error = did_not_fit;
            return 2;
        }
        region.status = std::string(region_layout_failed);
        region.detail = did_not_fit;
        ++report.preserved_units;
    }

    // Searchability of what was placed.
    if (intact) {
        // Content must be generated before the text page is loaded, or the new objects could not
        // be read back. If that fails, no unit becomes searchable and the loop below takes them
        // all off again.
        const bool generated = placed.empty() || pa::page_generate_content(overlay.page);
        if (!generated)
            intact = false;
        TextPageCloser text{generated ? pa::text_load_page(overlay.page) : nullptr};
        for (PlacedUnit &unit : placed) {
            if (!text.text)
                break;
            std::string joined;
            // A translation may be spread over several objects; their texts are joined in
            // insertion order and compared as one with the candidate.
            for (pa::PageObject *object : unit.objects)
                joined += text_object_text(object, text.text, false);
            unit.searchable =
                quality::searchable_text_equivalent(report.regions[unit.unit].candidate, joined);
        }
    }
    // Parts whose translation was placed and read back. If units 0, 1 and 2 are supported but 1
    // fails, only the parts of 0 and 2 are dropped and unit 1 keeps its source text.
    std::set<int> replaced;
    for (PlacedUnit &unit : placed) {
        PdfRegionReport &region = report.regions[unit.unit];
        if (unit.searchable) {
            region.status = std::string(region_translated);
            ++report.translated_units;
            report.translated_chars = saturating_add(report.translated_chars, region.source_chars);
            report.removed_source_objects =
                saturating_add(report.removed_source_objects, units[unit.unit].source_objects.size());
            for (const PageTextObject *object : units[unit.unit].source_objects)
                replaced.insert(native_stream_part_id(object->object));
            expected_texts.push_back(region.candidate);
        } else {
            if (!remove_objects(overlay.page, unit.objects))
                intact = false;
            region.status = std::string(region_verification_failed);
            region.detail = "native stream overlay text is not searchable";
            ++report.preserved_units;
        }
    }
    // Every preserved unit counts here, even one whose text was expected to stay.
    if (strict && report.preserved_units != 0) {
        error = "native stream page has unverified regions";
        return 2;
    }

    // Commit.
    if (report.translated_units != 0) {
        std::vector<std::uint8_t> overlay_bytes, patched;
        SinglePagePdf final_page;
        std::string commit_error;
        // Each step needs the one before it, and the chain stops at the first failure. Content is
        // generated again because unsearchable objects may have been removed since the last time.
        // The final comparison allows changes for replaced only, not for all selected parts.
        const bool committed = intact && pa::page_generate_content(overlay.page)
                               && save_to_bytes(overlay.document, overlay_bytes)
                               && native->write(replaced, overlay_bytes, &patched, &commit_error)
                               && (!hooks.final_patch || hooks.final_patch(patched))
                               && load_single_page_pdf(patched, final_page)
                               && verify_native_stream_page(mapping.page, final_page.page, replaced, &commit_error);
        // The patch is handed over only after the finished page has been checked. Moving the bytes
        // is fine because final_page loaded its own copy.
        if (committed) {
            patch.page_index = page_index;
            patch.pdf = std::move(patched);
        } else if (strict) {
            error = "native stream final page verification failed";
            return 2;
        } else {
            // Undoes the page's results as a whole, since units cannot be committed one by one.
            // With 6 units of which 4 were translated, the counts go from 4 and 2 to 0 and 6.
            // Regions that had failed earlier keep their own reason.
            patch.pdf.clear();
            expected_texts.clear();
            report.translated_chars = 0;
            report.removed_source_objects = 0;
            report.translated_units = 0;
            report.preserved_units = units.size();
            for (PdfRegionReport &region : report.regions)
                if (region.status == region_translated) {
                    region.status = std::string(region_verification_failed);
                    region.detail = "native stream final page verification failed";
                }
            report.notes.push_back("native stream final verification failed; original page preserved");
        }
    }
    // Computed after a possible rollback, so a page that was not committed reports no translated
    // text.
    report.visual_guard = report.translated_units == 0;
    report.completeness = pdf_completeness(report.translated_chars, report.source_chars);
    report.layout_seconds = seconds_since(layout_start);
    page_report = std::move(report);
    // Earlier steps may have written to error. A result of 1 leaves it empty even when units were
    // preserved; their reasons are in the regions.
    error.clear();
    return 1;
}

} // namespace plexa::translation
