/*
 * Prints the text-line units of a range of PDF pages as JSON lines, along one of two routes that
 * share the per-unit formatting in unitLine. The plain route collects the page's text objects,
 * marks the OCR ones and builds units from them; the native route prepares a native-stream mapping
 * of the page first and builds the units from that one-page PDF. On both, the notes gathered along
 * the way are printed after the page's units. Options and input files are checked before the first
 * page, and a page that fails ends the run with status 1, after the lines of earlier pages have
 * been printed.
 */
#include "DocTool.h"
#include "PdfToolSupport.h"

#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/reader/NativeStreamDocument.h"
#include "pdf/reader/NativeStreamVerify.h"
#include "pdf/translation/NativeStreamPageTranslation.h"
#include "pdf/translation/NativeStreamUnits.h"
#include "pdf/translation/PdfPublication.h"
#include "pdf/translation/PdfRunRecords.h"
#include "pdf/translation/TextLineUnits.h"

#include <QFile>
#include <QJsonObject>

using namespace plexa::translation;

// doctool pdf units [--page N] [--protect] [--ocr TEXTS.tsv] [--allow-form-text]
// [--native [--barriers]] FILE: the text-line units of each page as the
// translator builds them, then the page's notes. With --native the units of
// the page's native-stream mapping, with their parts and whether the route can
// replace them.
namespace {

const QString kPdfUnitsUsage = QStringLiteral(
    "pdf units [--page N] [--protect] [--ocr TEXTS.tsv] [--allow-form-text] [--native [--barriers]] FILE");

// One OCR text a line: "text<TAB>standalone" (1/true or 0/false).
bool readOcrTexts(const QString &path, std::vector<plexa::scan_pdf::ReconstructedText> *texts, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1").arg(path);
        return false;
    }
    // Counts skipped empty lines too, so the number in an error message matches the line an editor
    // shows.
    int number = 0;
    while (!file.atEnd()) {
        ++number;
        QByteArray line = file.readLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        // The last tab is the separator, which lets the text itself contain tabs: a, tab, b, tab,
        // TRUE gives the text "a, tab, b" and the flag "true". A line without a tab gets an empty
        // flag and is refused below.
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
    // box is in x0, y0, x1, y1 order, whereas orientedBox pairs the limits by axis. The
    // orientedBox key is written as null when the unit has none, so the set of keys does not
    // depend on it.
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

// The units of one page's native-stream mapping; false with the message printed.
bool printNativeUnits(const std::vector<std::uint8_t> &pdf, int index, bool protect, bool refuseFormText,
                      bool barriers)
{
    NativeStreamDocument document;
    std::string error;
    // A failed open skips prepare and leaves native null, as a failed prepare does, so one check
    // below handles both with the text left in error.
    std::unique_ptr<NativeStreamPage> native = document.open(pdf, &error) ? document.prepare(index, &error) : nullptr;
    SinglePagePdf mapping;
    if (native && !load_single_page_pdf(native->mapping_pdf(), mapping))
        error = "native stream mapping cannot be loaded";
    if (!native || !mapping.page) {
        DocTool::printError(QStringLiteral("page %1: %2").arg(index + 1).arg(QString::fromStdString(error)));
        return false;
    }
    // The mapping holds a single page, so it is opened at 0 whatever index is. index stays the
    // page's position in the source file, which the messages and build_native_stream_units need.
    DocTool::PdfPage page(mapping.document, 0);
    if (!page.page || !page.textPage()) {
        DocTool::printError(QStringLiteral("page %1: native stream mapping has no text page").arg(index + 1));
        return false;
    }
    std::vector<std::string> notes;
    // The units refer to text objects through pointers, so objects has to stay alive and unresized
    // for as long as the units are read.
    std::vector<PageTextObject> objects;
    std::vector<TextLineUnit> units;
    if (!build_native_stream_units(page.page, page.textPage(), *native, index, refuseFormText, protect, notes, error,
                                   objects, units)) {
        DocTool::printError(QStringLiteral("page %1: %2").arg(index + 1).arg(QString::fromStdString(error)));
        return false;
    }
    // The flags run parallel to the units: supported[m] belongs to units[m], so units must not be
    // sorted or filtered between here and the loop.
    const std::vector<bool> supported = native_stream_unit_support(units, *native);
    for (std::size_t m = 0; m < units.size(); ++m) {
        QJsonObject line = unitLine(units[m]);
        QJsonArray parts;
        for (const PageTextObject *object : units[m].source_objects)
            parts.append(native_stream_part_id(object->object));
        QJsonArray boxes;
        for (const OrientedExtent &box : units[m].line_boxes)
            boxes.append(DocTool::points({box.umin, box.umax, box.vmin, box.vmax}));
        line.insert(QStringLiteral("parts"), parts);
        line.insert(QStringLiteral("lineBoxes"), boxes);
        line.insert(QStringLiteral("supported"), bool(supported[m]));
        DocTool::printJsonLine(line);
    }
    if (barriers)
        for (const layout::NativeTextBarrier &barrier : native_stream_barriers(page.page))
            DocTool::printJsonLine(
                QJsonObject{{"barrier", DocTool::points({barrier.x0, barrier.y0, barrier.x1, barrier.y1})}});
    for (const std::string &note : notes)
        DocTool::printJsonLine(QJsonObject{{"note", QString::fromStdString(note)}});
    return true;
}

int runPdfUnits(const QStringList &args)
{
    DocTool::PdfDocument doc;
    DocTool::Options options;
    int first = 0, last = 0;
    // A status of 0 or more ends the command with that exit code; a negative one means that the
    // document is open and first and last are set. Both are 0-based and inclusive, which is why
    // messages add 1.
    const int status = DocTool::openPages(args,
        { QStringLiteral("--protect"), QStringLiteral("--allow-form-text"), QStringLiteral("--native"),
            QStringLiteral("--barriers") },
        kPdfUnitsUsage, &doc, &options, &first, &last, 1, { QStringLiteral("--ocr") });
    if (status >= 0)
        return status;
    std::vector<plexa::scan_pdf::ReconstructedText> ocrTexts;
    // A value option arrives in flags as one string, such as "--ocr=texts.tsv", and mid(6) drops
    // the six characters of "--ocr=". Repeated options add their texts to the same list, in the
    // order given.
    for (const QString &flag : options.flags) {
        QString error;
        if (flag.startsWith(QLatin1String("--ocr=")) && !readOcrTexts(flag.mid(6), &ocrTexts, &error)) {
            DocTool::printError(error);
            return 1;
        }
    }
    const bool protect = options.flags.contains(QStringLiteral("--protect"));
    const bool refuseFormText = !options.flags.contains(QStringLiteral("--allow-form-text"));
    const bool native = options.flags.contains(QStringLiteral("--native"));
    const bool barriers = options.flags.contains(QStringLiteral("--barriers"));
    // Barrier lines are printed by the native route alone; the plain route uses barriers to build
    // its units but does not print them.
    if (barriers && !native) {
        DocTool::printError(QStringLiteral("usage: doctool ") + kPdfUnitsUsage);
        return 2;
    }
    std::vector<std::uint8_t> pdf;
    if (native && !read_file_bytes(options.positional.constLast().toStdString(), pdf)) {
        DocTool::printError(QStringLiteral("cannot read ") + options.positional.constLast());
        return 1;
    }
    for (int index = first; index <= last; ++index) {
        if (native) {
            if (!printNativeUnits(pdf, index, protect, refuseFormText, barriers))
                return 1;
            continue;
        }
        DocTool::PdfPage page(doc.document, index);
        if (!page.page || !page.textPage()) {
            DocTool::printError(QStringLiteral("page %1 cannot be read").arg(index + 1));
            return 1;
        }
        std::string error;
        std::vector<std::string> notes;
        // A failure shows in error, not in the returned vector: an empty vector without an error
        // goes on through the steps below like any other.
        std::vector<PageTextObject> objects =
            collect_page_text_objects(page.page, page.textPage(), refuseFormText, error, notes, false);
        if (!error.empty()) {
            DocTool::printError(QStringLiteral("page %1: %2").arg(index + 1).arg(QString::fromStdString(error)));
            return 1;
        }
        // Marking changes the objects in place and must come before the units are built, since
        // build_text_line_units is not given the OCR texts. Without --ocr the list is empty.
        mark_ocr_text_objects(objects, ocrTexts);
        const std::vector<TextLineUnit> units =
            build_text_line_units(index, objects, false, protect, notes, nullptr,
                                  plexa::pdfapi::get_page_width(page.page), plexa::pdfapi::get_page_height(page.page),
                                  native_stream_barriers(page.page));
        for (const TextLineUnit &unit : units)
            DocTool::printJsonLine(unitLine(unit));
        for (const std::string &note : notes)
            DocTool::printJsonLine(QJsonObject{{"note", QString::fromStdString(note)}});
    }
    return 0;
}

// The bool is there for its initialiser: registerCommand runs while the program's static objects
// are set up, so the command is registered without a call from elsewhere.
const bool pdfUnitsRegistered = DocTool::registerCommand("pdf", "units",
    "pdf units [--page N] [--protect] [--ocr TEXTS.tsv] [--allow-form-text] [--native [--barriers]] FILE  "
    "text-line "
    "units, then notes",
    &runPdfUnits);

} // namespace
