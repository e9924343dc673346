/*
 * Looks up each word given on the command line in the dictionary of a structured Tesseract engine
 * and prints the word, a tab and 1 or 0. A static initialiser registers the handler under "ocr
 * lexicon"; bad usage or an engine without a lexicon ends it with 2.
 */
#include "DocTool.h"
#include "OcrToolSupport.h"

#include "pdf/ocr/engines/StructuredTesseract.h"

#include <cstdio>

// doctool ocr lexicon [--models DIR] [--langs L] WORD...: whether each word is
// in the Tesseract dictionary of the languages.
namespace {

int runOcrLexicon(const QStringList &args)
{
    const DocTool::Options options =
        DocTool::parseOptions(args, {}, {QStringLiteral("--models"), QStringLiteral("--langs")});
    if (!options.error.isEmpty() || options.positional.isEmpty()) {
        DocTool::printError(options.error.isEmpty()
                                ? QStringLiteral("usage: doctool ocr lexicon [--models DIR] [--langs L] WORD...")
                                : options.error);
        return 2;
    }
    std::string languages = "eng";
    for (const QString &flag : options.flags) {
        // Everything after the first '=' is kept, and a repeated flag overrides the earlier one.
        if (flag.startsWith(QLatin1String("--langs=")))
            languages = flag.section(QLatin1Char('='), 1).toStdString();
    }
    auto engine = plexa::scan_pdf::create_structured_tesseract_ocr_engine(
        DocTool::ocrModelsDir(options.flags).toStdString(), languages);
    // The cast gives null both for a null engine and for one without the lexicon interface, so one
    // check covers both. The pointer borrows from engine, which must outlive the loop.
    auto *lexicon = dynamic_cast<plexa::scan_pdf::IWordLexicon *>(engine.get());
    if (!lexicon) {
        DocTool::printError(QStringLiteral("doctool: engine unavailable: structured"));
        return 2;
    }
    for (const QString &word : options.positional) {
        const std::string bytes = word.toStdString();
        std::printf("%s\t%d\n", bytes.c_str(), lexicon->is_dictionary_word(bytes) ? 1 : 0);
    }
    return 0;
}

const bool ocrLexiconRegistered = DocTool::registerCommand("ocr", "lexicon",
    "ocr lexicon [--models DIR] [--langs L] WORD...  1 for a dictionary word, else 0", &runOcrLexicon);

} // namespace
