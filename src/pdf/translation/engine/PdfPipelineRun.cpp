/*
 * Runs one translation with a translator built for that call alone, so no translator object is
 * shared between runs.
 */
#include "pdf/translation/engine/PdfDocumentEngine_p.h"

#include "pdf/translation/PdfTranslator.h"

namespace TelvoPdf::detail {

plexa::translation::PdfTranslateResult runPdfPipeline(std::shared_ptr<plexa::translation::ITranslationClient> client,
                                                      const std::string &inputPath, const std::string &outputPath,
                                                      const plexa::translation::PdfTranslateOptions &options)
{
    // The by-value client is handed over here, so nothing below may use it.
    const plexa::translation::PdfTranslator translator(std::move(client));
    return translator.translate(inputPath, outputPath, options);
}

} // namespace TelvoPdf::detail
