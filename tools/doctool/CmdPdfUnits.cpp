#include "DocTool.h"
#include "PdfToolSupport.h"

#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/translation/PdfRunRecords.h"
#include "pdf/translation/TextLineUnits.h"

#include <QFile>
#include <QJsonObject>

using namespace plexa::translation;

// doctool pdf units [--page N] [--protect] [--ocr TEXTS.tsv] [--allow-form-text]
// FILE: the text-line units of each page as the translator builds them, then
// the page's notes.
namespace {

const QString kUsage =
    QStringLiteral("pdf units [--page N] [--protect] [--ocr TEXTS.tsv] [--allow-form-text] FILE");

// One OCR text a line: "text<TAB>standalone" (1/true or 0/false).
bool readOcrTexts(const QString &path, std::vector<plexa::scan_pdf::ReconstructedText> *texts, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1").arg(path);
        return false;
    }
    int number = 0;
    while (!file.atEnd()) {
        ++number;
        QByteArray line = file.readLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        const qsizetype tab = line.lastIndexOf('\t');
        const QByteArray flag = tab < 0 ? QByteArray() : line.mid(tab + 1).trimmed().toLower();
        if (tab < 0 || (flag != "1" && flag != "0" && flag != "true" && flag != "false")) {
            *error = QStringLiteral("%1:%2: expected text<TAB>standalone").arg(path).arg(number);
            return false;
        }
        plexa::scan_pdf::ReconstructedText text;
        text.text = line.left(tab).toStdString();
        text.from_embedded_evidence = flag == "1" || flag == "true";
        texts->push_back(std::move(text));
    }
    return true;
}

QJsonObject unitLine(const TextLineUnit &unit)
{
    QJsonArray objects;
    for (const PageTextObject *object : unit.source_objects)
        objects.append(object->object_index);
    QJsonArray tokens;
    for (const std::string &token : unit.protected_tokens)
        tokens.append(QString::fromStdString(token));
    return QJsonObject{
        {"id", QString::fromStdString(unit.id)},
        {"text", QString::fromStdString(unit.text)},
        {"box", DocTool::points({unit.x0, unit.y0, unit.x1, unit.y1})},
        {"angle", DocTool::point(unit.angle)},
        {"alignment", unit.alignment},
        {"sourceSize", DocTool::point(unit.source_size)},
        {"orientedBox", unit.has_oriented_box ? QJsonValue(DocTool::points({unit.umin, unit.umax, unit.vmin, unit.vmax}))
                                              : QJsonValue()},
        {"ocr", unit.ocr_text},
        {"lineMeasure", unit.line_measure},
        {"sourceObjects", objects},
        {"protectedTokens", tokens},
        {"chars", qint64(count_pdf_chars(unit.text))},
    };
}

int runPdfUnits(const QStringList &args)
{
    DocTool::PdfDocument doc;
    DocTool::Options options;
    int first = 0, last = 0;
    const int status = DocTool::openPages(args, {QStringLiteral("--protect"), QStringLiteral("--allow-form-text")},
                                          kUsage, &doc, &options, &first, &last, 1, {QStringLiteral("--ocr")});
    if (status >= 0)
        return status;
    std::vector<plexa::scan_pdf::ReconstructedText> ocrTexts;
    for (const QString &flag : options.flags) {
        QString error;
        if (flag.startsWith(QLatin1String("--ocr=")) && !readOcrTexts(flag.mid(6), &ocrTexts, &error)) {
            DocTool::printError(error);
            return 1;
        }
    }
    const bool protect = options.flags.contains(QStringLiteral("--protect"));
    const bool refuseFormText = !options.flags.contains(QStringLiteral("--allow-form-text"));
    for (int index = first; index <= last; ++index) {
        DocTool::PdfPage page(doc.document, index);
        if (!page.page || !page.textPage()) {
            DocTool::printError(QStringLiteral("page %1 cannot be read").arg(index + 1));
            return 1;
        }
        std::string error;
        std::vector<std::string> notes;
        std::vector<PageTextObject> objects =
            collect_page_text_objects(page.page, page.textPage(), refuseFormText, error, notes, false);
        if (!error.empty()) {
            DocTool::printError(QStringLiteral("page %1: %2").arg(index + 1).arg(QString::fromStdString(error)));
            return 1;
        }
        mark_ocr_text_objects(objects, ocrTexts);
        const std::vector<TextLineUnit> units =
            build_text_line_units(index, objects, false, protect, notes, nullptr,
                                  plexa::pdfapi::get_page_width(page.page), plexa::pdfapi::get_page_height(page.page));
        for (const TextLineUnit &unit : units)
            DocTool::printJsonLine(unitLine(unit));
        for (const std::string &note : notes)
            DocTool::printJsonLine(QJsonObject{{"note", QString::fromStdString(note)}});
    }
    return 0;
}

const bool registered = DocTool::registerCommand(
    "pdf", "units",
    "pdf units [--page N] [--protect] [--ocr TEXTS.tsv] [--allow-form-text] FILE  text-line units, then notes",
    &runPdfUnits);

} // namespace
