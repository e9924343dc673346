#pragma once

// Internal to the native-stream page translation and its tests.

#include "pdf/translation/NativeStreamPageTranslation.h"

namespace plexa::translation::detail {

struct NativeStreamRouteHooks
{
    // Called with the patch bytes before the final verification; false fails that step.
    std::function<bool(std::vector<std::uint8_t> &)> final_patch;
};

std::int32_t translate_native_stream_page(NativeStreamDocument &document, plexa::pdfapi::Page *source_page,
                                          int page_index, ITranslationClient &client,
                                          const PdfTranslateOptions &options,
                                          const std::vector<std::uint8_t> &font_bytes,
                                          const std::map<std::string, std::string> &glossary,
                                          PdfTranslateResult &result, PdfPageReport &page_report,
                                          NativeStreamPatch &patch, std::vector<std::string> &expected_texts,
                                          std::string &error, const NativeStreamStageCallback &stage,
                                          const NativeStreamRouteHooks &hooks);

} // namespace plexa::translation::detail
