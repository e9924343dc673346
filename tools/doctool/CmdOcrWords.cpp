/*
 * Turns one image file into tab-separated text: the command checks its options, loads the image,
 * asks the engine for results and prints a line for each. Exit code 2 means a bad command line or
 * an engine without structured output, and 1 an unreadable image. A static initialiser hooks the
 * function into the tool.
 */
#include "DocTool.h"
#include "OcrToolSupport.h"

#include "pdf/ocr/engines/StructuredTesseract.h"

#include <cstdio>

// doctool ocr words [--models DIR] [--langs L] [--granularity word|line] IMAGE:
// the structured Tesseract engine's words (or lines) of an image, in its order.
namespace {

int runOcrWords(const QStringList &args)
{
    const DocTool::Options options =
        DocTool::parseOptions(args, {}, {QStringLiteral("--models"), QStringLiteral("--langs"), QStringLiteral("--granularity")});
    if (!options.error.isEmpty() || options.positional.size() != 1) {
        DocTool::printError(options.error.isEmpty()
                                ? QStringLiteral("usage: doctool ocr words [--models DIR] [--langs L] [--granularity word|line] IMAGE")
                                : options.error);
        return 2;
    }
    std::string languages = "eng";
    plexa::ocr::OcrOptions ocr;
    ocr.granularity = plexa::ocr::OcrGranularity::word;
    for (const QString &flag : options.flags) {
        // Flags are matched in joined form: "--langs=eng+deu" yields "eng+deu", since section
        // takes everything after the first '='. If a flag is repeated, the last one wins.
        const QString value = flag.section(QLatin1Char('='), 1);
        if (flag.startsWith(QLatin1String("--langs=")))
            languages = value.toStdString();
        else if (flag.startsWith(QLatin1String("--granularity="))) {
            if (value != QLatin1String("word") && value != QLatin1String("line")) {
                DocTool::printError(QStringLiteral("--granularity is word or line"));
                return 2;
            }
            ocr.granularity = value == QLatin1String("word") ? plexa::ocr::OcrGranularity::word
                                                             : plexa::ocr::OcrGranularity::line;
        }
    }
    const plexa::ocr::TextCrop image = DocTool::loadCrop(options.positional.first());
    if (!image.usable()) {
        DocTool::printError(QStringLiteral("cannot read image %1").arg(options.positional.first()));
        return 1;
    }
    auto engine = plexa::scan_pdf::create_structured_tesseract_ocr_engine(
        DocTool::ocrModelsDir(options.flags).toStdString(), languages);
    // The cast gives null both for a null engine and for one without the structured interface, so
    // one check covers both. The pointer is borrowed, so engine must stay alive through the loop
    // below.
    auto *structured = dynamic_cast<plexa::scan_pdf::IStructuredOcrEngine *>(engine.get());
    if (!structured) {
        DocTool::printError(QStringLiteral("doctool: engine unavailable: structured"));
        return 2;
    }
    // The int casts drop any fraction, so 10.9 would print as 10.
    for (const plexa::scan_pdf::StructuredOcrWord &w : structured->recognize_structured(image, ocr))
        std::printf("%d\t%d\t%d\t%d\t%.3f\t%s\n", int(w.x0), int(w.y0), int(w.x1), int(w.y1), w.confidence, w.text.c_str());
    return 0;
}

const bool ocrWordsRegistered = DocTool::registerCommand("ocr", "words",
    "ocr words [--models DIR] [--langs L] [--granularity word|line] IMAGE  Tesseract's words and boxes",
    &runOcrWords);

} // namespace
