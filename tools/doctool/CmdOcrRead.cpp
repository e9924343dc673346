/*
 * Reads text from whole images or pixel rectangles with one chosen OCR engine. The handler checks
 * all flags first, then loads and cuts all crops, and creates the engine last, so a wrong flag or
 * unreadable image ends the run before any engine is created. All crops go to the engine in one
 * recognize call, and its readings are printed in the order they come back. Usage errors and a
 * missing engine return 2, unreadable images and recognition failures 1.
 */
#include "DocTool.h"
#include "OcrToolSupport.h"

#include "pdf/ocr/engines/PaddleV5Advisory.h"
#include "pdf/ocr/engines/StructuredTesseract.h"
#include "pdf/ocr/engines/TesseractOcr.h"

#include <QRegularExpression>

#include <cstdio>

// doctool ocr read [--models DIR] [--engine paddle|v5|tesseract[:LANGS]|structured[:LANGS]] [--lang L] [--numeric]
// [--granularity line|word|block] IMAGE[@x0,y0,x1,y1]...: every crop read in
// one recognize call, one "confidence<TAB>text" line each.
namespace {

const char *const kOcrReadUsage
    = "usage: doctool ocr read [--models DIR] [--engine paddle|v5|tesseract[:LANGS]|structured[:LANGS]] "
      "[--lang L] [--numeric] "
      "[--granularity line|word|block] IMAGE[@x0,y0,x1,y1]...";

int runOcrRead(const QStringList &args)
{
    const DocTool::Options options = DocTool::parseOptions(
        args, {QStringLiteral("--numeric")},
        {QStringLiteral("--models"), QStringLiteral("--engine"), QStringLiteral("--lang"), QStringLiteral("--granularity")});
    if (!options.error.isEmpty() || options.positional.isEmpty()) {
        DocTool::printError(options.error.isEmpty() ? QString::fromLatin1(kOcrReadUsage) : options.error);
        return 2;
    }
    QString engineName = QStringLiteral("paddle");
    plexa::ocr::OcrOptions ocr;
    for (const QString &flag : options.flags) {
        // Takes all text after the first '='. It is empty for --numeric, which is matched as a
        // whole flag below.
        const QString value = flag.section(QLatin1Char('='), 1);
        if (flag.startsWith(QLatin1String("--engine=")))
            engineName = value;
        else if (flag.startsWith(QLatin1String("--lang=")))
            ocr.language = value.toStdString();
        else if (flag == QLatin1String("--numeric"))
            ocr.numeric_only = true;
        else if (flag.startsWith(QLatin1String("--granularity="))) {
            if (value == QLatin1String("line"))
                ocr.granularity = plexa::ocr::OcrGranularity::line;
            else if (value == QLatin1String("word"))
                ocr.granularity = plexa::ocr::OcrGranularity::word;
            else if (value == QLatin1String("block"))
                ocr.granularity = plexa::ocr::OcrGranularity::block;
            else {
                DocTool::printError(QStringLiteral("--granularity is line, word or block"));
                return 2;
            }
        }
    }
    // Tesseract engines take their language list after a colon ("eng" by default).
    const QString engineKind = engineName.section(QLatin1Char(':'), 0, 0);
    // For "tesseract:rus+eng" the kind is "tesseract" and the languages are "rus+eng"; plain
    // "tesseract" gets "eng".
    const std::string languages =
        engineName.contains(QLatin1Char(':')) ? engineName.section(QLatin1Char(':'), 1).toStdString() : "eng";
    // The paddle and v5 engines take no language list, so "paddle:eng" is refused: its kind
    // "paddle" differs from the full name.
    if (!QStringList{"paddle", "v5", "tesseract", "structured"}.contains(engineKind)
        || ((engineKind == QLatin1String("paddle") || engineKind == QLatin1String("v5")) && engineName != engineKind)) {
        DocTool::printError(QStringLiteral("--engine is paddle, v5, tesseract[:LANGS] or structured[:LANGS]"));
        return 2;
    }

    static const QRegularExpression withRect(QStringLiteral("^(.*)@(-?\\d+),(-?\\d+),(-?\\d+),(-?\\d+)$"));
    std::vector<plexa::ocr::TextCrop> crops;
    for (const QString &arg : options.positional) {
        const QRegularExpressionMatch m = withRect.match(arg);
        const QString path = m.hasMatch() ? m.captured(1) : arg;
        // The image is loaded anew for each argument, also when several rectangles name the same
        // file.
        const plexa::ocr::TextCrop image = DocTool::loadCrop(path);
        if (!image.usable()) {
            DocTool::printError(QStringLiteral("cannot read image %1").arg(path));
            return 1;
        }
        if (!m.hasMatch()) {
            crops.push_back(image);
            continue;
        }
        // QRect built from two points includes both corners, while x1 and y1 on the command line
        // are exclusive, hence the -1. For @10,20,110,50 the corners are (10,20) and (109,49),
        // which makes 100 by 30 pixels. Equal x0 and x1 give width 0.
        const QRect rect(QPoint(m.captured(2).toInt(), m.captured(3).toInt()),
                         QPoint(m.captured(4).toInt() - 1, m.captured(5).toInt() - 1));
        // An empty or outside rectangle stays an (unreadable) crop in its place.
        crops.push_back(DocTool::cutCrop(image, rect));
    }

    const std::string models = DocTool::ocrModelsDir(options.flags).toStdString();
    std::unique_ptr<plexa::ocr::IOcrEngine> engine;
    // engineKind was checked above, so the final else can only mean "paddle".
    if (engineKind == QLatin1String("v5"))
        engine = plexa::scan_pdf::create_paddle_v5_advisory_ocr_engine(models);
    else if (engineKind == QLatin1String("tesseract"))
        engine = plexa::ocr::create_tesseract_ocr_engine(models, languages);
    else if (engineKind == QLatin1String("structured"))
        engine = plexa::scan_pdf::create_structured_tesseract_ocr_engine(models, languages);
    else
        engine = plexa::ocr::create_paddle_ocr_engine(models);
    if (!engine) {
        DocTool::printError(QStringLiteral("doctool: engine unavailable: %1").arg(engineName));
        return 2;
    }
    std::vector<plexa::ocr::RecognizedText> readings;
    // An exception from the engine ends the command before any reading is printed, so standard
    // output has no partial result.
    try {
        readings = engine->recognize(crops, ocr);
    } catch (const std::exception &e) {
        DocTool::printError(QString::fromUtf8(e.what()));
        return 1;
    }
    for (const plexa::ocr::RecognizedText &r : readings)
        std::printf("%.3f\t%s\n", r.confidence, r.text.c_str());
    return 0;
}

const bool ocrReadRegistered = DocTool::registerCommand("ocr", "read",
    "ocr read [--models DIR] [--engine paddle|v5|tesseract[:LANGS]|structured[:LANGS]] [--lang L] "
    "[--numeric] "
    "[--granularity line|word|block] "
    "IMAGE[@x0,y0,x1,y1]...  one reading per image or rectangle",
    &runOcrRead);

} // namespace
