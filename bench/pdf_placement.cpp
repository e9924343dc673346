// Placing translations and the native-stream page route.
// 1. The stress drawing's 3,000 labels: units built, a Chinese translation
//    placed over a cover for each, the page generated and saved to memory.
//    Target: placement under 0.3 ms a unit (generation and save reported
//    apart, as one each).
// 2. The native route on each page of a generated 100-page cairo document
//    (every part removable), with an answering provider that costs nothing,
//    against the sum of its own layer and native-stream calls on the same
//    page: prepare, mapping check, probe write and check, overlay save,
//    final write and check. Target: at most 1.3x; ms a page reported.
// Usage: bench_pdf_placement

#include "BenchSupport.h"

#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfEdit.h"
#include "pdf/reader/NativeStreamDocument.h"
#include "pdf/reader/NativeStreamVerify.h"
#include "pdf/reader/PdfiumParser.h"
#include "pdf/translation/NativeStreamPageTranslation.h"
#include "pdf/translation/PdfPublication.h"
#include "pdf/translation/TextLineUnits.h"
#include "pdf/translation/TextPlacement.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <set>

using namespace plexa::translation;
namespace pa = plexa::pdfapi;

namespace {

using Bytes = std::vector<std::uint8_t>;
// Used for the placed text and for the peer's overlay alike; main() stops with status 1 when it
// cannot be read.
const char *const kFont = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";


double seconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

// Chinese of about the source's length, answered at once.
class InstantProvider : public ITranslationClient
{
public:
    // There is nothing to connect to, so a default response is enough.
    TranslationResponse preflight() override { return {}; }
    // Gives an answer for each unit under its id, which is what lets placement() look answers up
    // with at() without a missing key throwing.
    TranslationResponse translate(const TranslationRequest &request) override
    {
        TranslationResponse response;
        response.ok = true;
        for (const TranslationUnit &unit : request.units) {
            std::string text;
            // size() counts bytes, and the two characters alternate from k = 0. A 12-byte label
            // gives 12 / 3 = 4 characters, 泵站泵站; a 4-byte one would give 1 and is raised to 2.
            for (std::size_t k = 0; k < std::max<std::size_t>(2, unit.text.size() / 3); ++k)
                text += k % 2 ? "\xe7\xab\x99" : "\xe6\xb3\xb5"; // 泵站
            // Protected tokens are repeated unchanged after the Chinese text, so that a
            // translation still contains them.
            for (const std::string &token : unit.protected_tokens)
                text += " " + token;
            response.translations[unit.id] = text;
        }
        return response;
    }
};

struct Sink : pa::FileWrite
{
    Bytes bytes;
};

// Appends, since one save can call this several times. It relies on the writer being a Sink, as
// saveBytes() sets it up.
int sink(pa::FileWrite *self, const void *data, unsigned long size)
{
    Bytes &out = static_cast<Sink *>(self)->bytes;
    out.insert(out.end(), static_cast<const std::uint8_t *>(data), static_cast<const std::uint8_t *>(data) + size);
    return 1;
}

Bytes saveBytes(pa::Document *document)
{
    Sink s;
    s.write_block = &sink;
    pa::save_as_copy(document, &s, 10);
    // A member of a local is not moved on return by itself; without std::move the whole saved file
    // would be copied inside the timed sections.
    return std::move(s.bytes);
}

// Collects the text objects, groups them into units and fetches the answers before the clock
// starts, so the figure per unit holds just cover and text placement. Content generation and
// saving follow in that order with timings of their own.
void placement(const Bytes &font)
{
    const QByteArray drawing = BenchSupport::stressDrawing();
    pa::Document *document = pa::load_mem_document64(drawing.constData(), std::size_t(drawing.size()), nullptr);
    // Each step runs only if the one before it gave a result, so the single test on text covers
    // document and page too.
    pa::Page *page = document ? pa::load_page(document, 0) : nullptr;
    pa::TextPage *text = page ? pa::text_load_page(page) : nullptr;
    if (!text) {
        std::fprintf(stderr, "the stress drawing did not load\n");
        return;
    }
    std::string error;
    std::vector<std::string> notes;
    std::vector<PageTextObject> objects = collect_page_text_objects(page, text, false, error, notes, false);
    std::vector<TextLineUnit> units = build_text_line_units(0, objects, false, false, notes, nullptr,
                                                            pa::get_page_width(page), pa::get_page_height(page));
    // Loaded into the same document that receives the text objects, because a font belongs to the
    // document it was loaded for.
    pa::Font *cjk = pa::text_load_font(document, font.data(), std::uint32_t(font.size()), pa::FONT_TRUETYPE, true);
    InstantProvider provider;
    TranslationRequest request;
    for (const TextLineUnit &unit : units)
        request.units.push_back(unit);
    // Asked for all units at once and outside the timer, so building the strings does not count as
    // placement.
    const TranslationResponse answers = provider.translate(request);

    QElapsedTimer timer;
    timer.start();
    std::size_t placed = 0;
    std::vector<pa::PageObject *> covers, inserted;
    for (TextLineUnit &unit : units) {
        // Set on each unit, so that the loop measures the case with a cover throughout.
        unit.cover = true;
        std::string note;
        // The cover goes in first because later page objects paint over earlier ones; the other
        // way round it would hide the translation. If the cover fails, no text is placed and the
        // unit is missing from the placed count.
        if (draw_source_cover(page, unit, covers, error, pa::get_page_width(page), pa::get_page_height(page))
            && place_translated_text(document, page, cjk, unit, answers.translations.at(unit.id), inserted, note,
                                     error))
            ++placed;
    }
    const double placeSeconds = seconds(timer);
    timer.restart();
    // Turns the inserted objects into the page's content stream. Without it the save below would
    // not contain them.
    pa::page_generate_content(page);
    const double generateSeconds = seconds(timer);
    timer.restart();
    const Bytes saved = saveBytes(document);
    const double saveSeconds = seconds(timer);
    // Divides by all units, placed or not: 3,000 units in 0.6 s are 0.2 ms a unit, under the
    // target.
    const double perUnit = units.empty() ? 0 : placeSeconds * 1000 / double(units.size());
    std::printf("placement: %zu units, %zu placed: %.4f ms a unit (target < 0.3) %s; generation %.1f ms, "
                "save %.1f ms (%zu bytes)\n",
                units.size(), placed, perUnit, perUnit < 0.3 ? "ok" : "over", generateSeconds * 1000,
                saveSeconds * 1000, saved.size());
    pa::font_close(cjk);
    pa::text_close_page(text);
    pa::close_page(page);
    pa::close_document(document);
}

// The route's own layer and native-stream calls on one page, made directly.
// The overlay is saved with the route's translations drawn in the same font.
double peerCalls(NativeStreamDocument &document, pa::Page *source, int index, const Bytes &font,
                 const std::vector<std::string> &texts)
{
    // Runs from prepare() to the last check, so loading the font and building the overlay count on
    // the peer's side as well.
    QElapsedTimer timer;
    timer.start();
    std::string error;
    std::unique_ptr<NativeStreamPage> page = document.prepare(index, &error);
    if (!page)
        return 0;
    SinglePagePdf mapping;
    load_single_page_pdf(page->mapping_pdf(), mapping);
    // Compares the source page with the mapping, with no parts named as removed: at this point the
    // two should still agree.
    verify_native_stream_page(source, mapping.page, {}, &error);
    std::set<int> selected;
    for (int id = 0; page->part_info(id); ++id)
        if (page->supports_part(id))
            selected.insert(id);
    Bytes probeBytes, finalBytes;
    // First write with the parts removed and no overlay, so that the check after it sees the
    // removal by itself.
    page->write(selected, {}, &probeBytes, &error);
    SinglePagePdf probe;
    load_single_page_pdf(probeBytes, probe);
    verify_native_stream_page(mapping.page, probe.page, selected, &error);
    pa::Document *overlay = pa::create_new_document();
    pa::Page *overlayPage = pa::page_new(overlay, 0, 595, 842);
    // Loaded anew for each page, since each overlay is a document of its own.
    pa::Font *cjk = pa::text_load_font(overlay, font.data(), std::uint32_t(font.size()), pa::FONT_TRUETYPE, true);
    float y = 40;
    for (const std::string &text : texts) {
        const QString line = QString::fromStdString(text);
        pa::PageObject *object = pa::page_obj_create_text_obj(overlay, cjk, 1.0f);
        pa::text_set_text(object, reinterpret_cast<const unsigned short *>(line.utf16()));
        // The font size is 1, so the matrix sets the real size of 10 points and the position. y is
        // raised before use: the first line sits at 52.5, the next at 65, then 77.5.
        pa::FsMatrix m{10, 0, 0, 10, 50, y += 12.5f};
        pa::page_obj_set_matrix(object, &m);
        pa::page_insert_object(overlayPage, object);
        // The number marks each replacement and stays distinct because the lines are more than 1
        // apart: 52, 65, 77, 90.
        mark_native_stream_replacement(overlay, object, int(y));
    }
    // Has to precede the save, or the overlay would be written without its text.
    pa::page_generate_content(overlayPage);
    const Bytes overlayBytes = saveBytes(overlay);
    pa::font_close(cjk);
    pa::close_page(overlayPage);
    pa::close_document(overlay);
    // The same parts come out as in the probe, now with the overlay put in. The overlay's bytes
    // are already complete, so its document could be closed before this.
    page->write(selected, overlayBytes, &finalBytes, &error);
    SinglePagePdf patched;
    load_single_page_pdf(finalBytes, patched);
    if (!verify_native_stream_page(mapping.page, patched.page, selected, &error))
        std::fprintf(stderr, "page %d: peer check failed: %s\n", index + 1, error.c_str());
    // The value is computed before the locals are destroyed, so freeing the loaded one-page PDFs
    // is not in the time.
    return seconds(timer);
}

// Opens the file twice: as a NativeStreamDocument, which prepares pages and writes streams, and
// through the layer, which supplies the source pages. Route and peer calls share both, page by
// page.
void route(const Bytes &font, const QTemporaryDir &scratch)
{
    const QString path = scratch.filePath(QStringLiteral("cairo-100.pdf"));
    BenchSupport::runSeconds(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromUtf8(BenchSupport::kHundredPageCairoScript), path});
    Bytes pdf;
    if (!read_file_bytes(path.toStdString(), pdf)) {
        std::fprintf(stderr, "python3-cairo wrote no document\n");
        return;
    }
    NativeStreamDocument document;
    std::string error;
    if (!document.open(pdf, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return;
    }
    pa::Document *source = pa::load_mem_document64(pdf.data(), pdf.size(), nullptr);
    const int pages = pa::get_page_count(source);
    InstantProvider provider;
    PdfTranslateOptions options;
    double routeSeconds = 0, peerSeconds = 0;
    int translated = 0;
    QElapsedTimer timer;
    for (int i = 0; i < pages; ++i) {
        pa::Page *page = pa::load_page(source, i);
        // Result, report, patch and texts are new for each page, so nothing gathered on one page
        // carries over to the next.
        PdfTranslateResult result;
        PdfPageReport report;
        NativeStreamPatch patch;
        std::vector<std::string> expected;
        timer.start();
        const std::int32_t status = translate_native_stream_page(document, page, i, provider, options, font, {}, result,
                                                                 report, patch, expected, error);
        routeSeconds += seconds(timer);
        // Counts a page when the route reports 1 and also delivered patch bytes.
        translated += status == 1 && !patch.pdf.empty();
        // Must follow the route, which fills expected with the texts that the peer draws. The page
        // was loaded before the clock started, so its loading is on neither side.
        peerSeconds += peerCalls(document, page, i, font, expected);
        pa::close_page(page);
    }
    pa::close_document(source);
    const double ratio = peerSeconds > 0 ? routeSeconds / peerSeconds : 0;
    std::printf("native route: %d pages, %d patched: %.1f ms a page, its own calls %.1f ms a page: %.2fx "
                "(target <= 1.3) %s\n",
                pages, translated, routeSeconds * 1000 / std::max(pages, 1), peerSeconds * 1000 / std::max(pages, 1),
                ratio, ratio <= 1.3 ? "ok" : "over");
}

} // namespace

int main()
{
    plexa::pdf::PdfiumParser layer; // keeps the PDF layer started
    Bytes font;
    if (!read_file_bytes(kFont, font)) {
        std::fprintf(stderr, "no %s\n", kFont);
        return 1;
    }
    QTemporaryDir scratch;
    // The two parts share just the font bytes; placement() returning early does not keep route()
    // from running.
    placement(font);
    route(font, scratch);
    return 0;
}
