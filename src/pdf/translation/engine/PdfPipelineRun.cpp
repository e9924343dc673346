#include "pdf/translation/engine/PdfDocumentEngine_p.h"

#if __has_include("pdf/translation/PdfTranslator.h")
#include "pdf/translation/PdfTranslator.h"
#define ZVK_HAVE_PDF_TRANSLATOR 1
#endif

namespace TelvoPdf::detail {

plexa::translation::PdfTranslateResult runPdfPipeline(std::shared_ptr<plexa::translation::ITranslationClient> client,
                                                      const std::string &inputPath, const std::string &outputPath,
                                                      const plexa::translation::PdfTranslateOptions &options)
{
#ifdef ZVK_HAVE_PDF_TRANSLATOR
    const plexa::translation::PdfTranslator translator(std::move(client));
    return translator.translate(inputPath, outputPath, options);
#else
    (void)client;
    (void)inputPath;
    (void)outputPath;
    (void)options;
    plexa::translation::PdfTranslateResult result;
    result.error = "PDF translation pipeline is not built";
    return result;
#endif
}

} // namespace TelvoPdf::detail
