#pragma once

#include "pdf/reader/NativeStreamDocument.h"
#include "pdf/translation/PdfRunRecords.h"
#include "pdf/translation/TextPlacement.h"
#include "pdf/translation/TranslationProvider.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plexa::pdfapi {
struct Document;
struct Font;
struct Page;
} // namespace plexa::pdfapi

// Translating one vector page inside its own content stream: the removable
// text-show parts of its units are dropped, the translations are drawn from a
// separate one-page overlay, and every step is checked pixel by pixel before
// it is kept. The result is a patch (a one-page PDF) merged into the document
// at the end of the run. Runs on the pipeline's thread; never edits the
// source page or the stage document.
namespace plexa::translation {

// An owned one-page document: the document, its first page and an optional
// font, closed font first. Keeps the bytes the layer reads in place.
struct SinglePagePdf
{
    std::vector<std::uint8_t> bytes;
    plexa::pdfapi::Document *document = nullptr;
    plexa::pdfapi::Page *page = nullptr;
    plexa::pdfapi::Font *font = nullptr;
    // For what `font` cannot draw; released before the document.
    std::unique_ptr<FallbackFont> fallback;

    SinglePagePdf() = default;
    ~SinglePagePdf();
    SinglePagePdf(const SinglePagePdf &) = delete;
    SinglePagePdf &operator=(const SinglePagePdf &) = delete;
};

// True only when the bytes load and their first page does; empty bytes fail.
bool load_single_page_pdf(const std::vector<std::uint8_t> &bytes, SinglePagePdf &pdf);

// (stage, done, total, message)
using NativeStreamStageCallback =
    std::function<void(const std::string &, std::uint64_t, std::uint64_t, const std::string &)>;

// Status 0: not handled (`error` says why; the page flow goes on with its own
// route); 1: handled, `page_report` replaced and `patch` filled when some
// unit was translated, `error` emptied; 2: the run fails with `error`. The
// result's usage and diagnostics grow by the provider call whatever follows.
// `expected_texts` gets the translations the patch carries.
std::int32_t translate_native_stream_page(NativeStreamDocument &document, plexa::pdfapi::Page *source_page,
                                          int page_index, ITranslationClient &client,
                                          const PdfTranslateOptions &options,
                                          const std::vector<std::uint8_t> &font_bytes,
                                          const std::map<std::string, std::string> &glossary,
                                          PdfTranslateResult &result, PdfPageReport &page_report,
                                          NativeStreamPatch &patch, std::vector<std::string> &expected_texts,
                                          std::string &error, const NativeStreamStageCallback &stage = {});

} // namespace plexa::translation
