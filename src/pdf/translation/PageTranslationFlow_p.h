#pragma once

// Internal to the PDF translator: the state one run hands its page flow.

#include "pdf/reader/NativeStreamDocument.h"
#include "pdf/reader/VectorEditProbe.h"
#include "pdf/translation/PdfDocumentAnalysis.h"
#include "pdf/translation/PdfTranslator_p.h"
#include "pdf/translation/TextPlacement.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace plexa::pdfapi {
struct Document;
struct Font;
} // namespace plexa::pdfapi

namespace plexa::scan_pdf {
struct ReconstructedText;
} // namespace plexa::scan_pdf

namespace plexa::translation::detail {

using RunClock = std::chrono::steady_clock;

double seconds_since(RunClock::time_point start);

struct PdfRunState
{
    PdfRunState(ITranslationClient &client, const PdfTranslateOptions &options, const PdfTranslatorHooks &hooks,
                PdfTranslateResult &result);

    ITranslationClient &client;
    const PdfTranslateOptions &options;
    const PdfTranslatorHooks &hooks;
    PdfTranslateResult &result;
    RunClock::time_point start;
    bool partial = false;

    PdfDocumentAnalysis analysis;
    std::set<int> regional_pages;
    std::set<int> outline_pages;
    bool whole_page_ocr = false;
    std::vector<VectorPageEditSafety> probes; // unprobed pages count as stable
    std::vector<std::vector<plexa::scan_pdf::ReconstructedText>> ocr_texts;
    // Characters of raster text the OCR stage left unwritten on a page it
    // refused; they count as source text that was not translated.
    std::vector<std::uint64_t> unread_chars;

    std::vector<std::uint8_t> stage_bytes; // outlives `document`
    plexa::pdfapi::Document *document = nullptr;
    std::vector<std::uint8_t> font_bytes; // outlives `font`
    plexa::pdfapi::Font *font = nullptr;
    // For what `font` cannot draw; released before the document.
    std::unique_ptr<FallbackFont> fallback;
    std::map<std::string, std::string> glossary;

    NativeStreamDocument native;
    bool native_open_tried = false;
    bool native_open = false;
    std::string native_open_error;
    std::vector<NativeStreamPatch> patches;
    std::set<int> native_pages;
    std::vector<std::vector<std::string>> expected_texts;

    // A progress event with the run's page count and elapsed time; whatever
    // the receiver throws is dropped.
    void emit(const char *stage, int page, std::uint64_t done, std::uint64_t total, const std::string &message);
};

// One page through the native-stream or the object route. False fails the
// run with `error`.
bool translate_pdf_page(PdfRunState &run, int page_index, std::string &error);

} // namespace plexa::translation::detail
