#pragma once

// Internal to the PDF translator and its tests.

#include "pdf/translation/PdfTranslator.h"

#include <filesystem>
#include <functional>
#include <string>

namespace plexa::pdfapi {
struct Page;
} // namespace plexa::pdfapi

namespace plexa::translation::detail {

struct PdfTranslatorHooks
{
    // Replaces the content regeneration step of the page stability probe
    // (the editing layer's own by default); false makes the probe fail.
    std::function<bool(plexa::pdfapi::Page *)> probe_regenerate;
};

PdfTranslateResult translate_pdf(ITranslationClient *client, const std::string &input_path,
                                 const std::string &output_path, const PdfTranslateOptions &options,
                                 const PdfTranslatorHooks &hooks);

// Whether two absolute paths name one file: the same file on disk when the
// output exists, else the same weakly canonical path (links and ".." resolved).
bool names_same_file(const std::filesystem::path &input, const std::filesystem::path &output);

// The OCR cache entry of `input` under these options: 16 lower-case hex
// digits of FNV-1a over the file's bytes and the options that shape the stage.
std::string ocr_cache_key(const std::filesystem::path &input, const PdfTranslateOptions &options);

} // namespace plexa::translation::detail
