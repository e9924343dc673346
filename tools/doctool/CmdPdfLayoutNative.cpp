/*
 * Runs the native text reconstruction on data given as JSON, without a PDF. runLayoutNative reads
 * the barriers, then either rows, which become paragraphs, or atoms, which become spans. readPart
 * fills the fields both kinds share, and FontIdentities replaces font numbers by pointers, since
 * the layout types hold a font pointer. One FontIdentities serves the whole run, so equal numbers
 * in different items give the same font. It has to live until the reconstruction is done.
 */
#include "DocTool.h"
#include "CmdPdfLayoutJson.h"

#include "pdf/reader/NativeTextLayout.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <map>
#include <memory>

using namespace plexa::translation::layout;

// doctool pdf layout-native [--paragraphs]: one JSON document on standard
// input, {"atoms":[...],"barriers":[[x0,y0,x1,y1],...]} (or "rows" with
// --paragraphs); one line per span or paragraph out. Fonts are numbers, 0 none.
namespace {

const QString kPdfLayoutNativeUsage = QStringLiteral("pdf layout-native [--paragraphs]");

// A distinct identity per font number; only ever compared.
class FontIdentities
{
public:
    // The same number gives the same pointer as long as this object lives: 7, 7, 9 give two equal
    // pointers and a different one. 0 gives null. The pointer leads to a single char and not to a
    // font, so it must never be dereferenced or passed to a function that reads a font.
    const plexa::pdfapi::Font *font(qint64 number)
    {
        if (number == 0)
            return nullptr;
        // operator[] adds an empty slot for a number not seen before; the test below then fills it
        // once.
        auto &slot = m_fonts[number];
        if (!slot)
            slot = std::make_unique<char>();
        return reinterpret_cast<const plexa::pdfapi::Font *>(slot.get());
    }

private:
    // Each char has its own heap allocation, so no two numbers share an address and a pointer
    // already given out stays valid when the map grows. All of them end with this object.
    std::map<qint64, std::unique_ptr<char>> m_fonts;
};

// Only bad corners make it fail. Missing numbers and flags take defaults: no "font" reads as 0 and
// so as null, a missing flag as false.
bool readPart(const QJsonObject &o, FontIdentities *fonts, NativeTextAtom *a, QString *error)
{
    if (!DocTool::readPieceFields(o, a, error))
        return false;
    a->barrier_split = o.value("barrierSplit").toBool();
    a->font = fonts->font(o.value("font").toInteger());
    // The default of -1 keeps a missing value apart from a real 0; the ids below do the same.
    a->render_mode = std::int32_t(o.value("renderMode").toInteger(-1));
    a->part_id = std::int32_t(o.value("partId").toInteger(-1));
    a->text_object = std::int32_t(o.value("textObject").toInteger(-1));
    // Raw bytes as a string: its UTF-8 form.
    a->raw_bytes = o.value("rawBytes").toString().toStdString();
    a->baseline = o.value("baseline").toDouble();
    a->start_advance = o.value("startAdvance").toDouble();
    a->end_advance = o.value("endAdvance").toDouble();
    a->advance_known = o.value("advanceKnown").toBool();
    a->leading_space = o.value("leadingSpace").toBool();
    a->trailing_space = o.value("trailingSpace").toBool();
    return true;
}

bool readBarriers(const QJsonValue &value, std::vector<NativeTextBarrier> *barriers, QString *error)
{
    // A missing key reads as undefined and means no barriers. An explicit null is neither
    // undefined nor an array, so it is refused.
    if (!value.isUndefined() && !value.isArray()) {
        *error = QStringLiteral("\"barriers\" must be an array");
        return false;
    }
    for (const QJsonValue &item : value.toArray()) {
        // An item that is not an array reads as an empty one and fails the size test below, so it
        // needs no test of its own.
        const QJsonArray b = item.toArray();
        if (b.size() != 4) {
            *error = QStringLiteral("a barrier must be [x0,y0,x1,y1]");
            return false;
        }
        barriers->push_back({b.at(0).toDouble(), b.at(1).toDouble(), b.at(2).toDouble(), b.at(3).toDouble()});
    }
    return true;
}

// The cast is needed because QJsonValue has no constructor for unsigned 64-bit numbers.
QJsonArray indicesJson(const std::vector<std::uint64_t> &indices)
{
    QJsonArray array;
    for (std::uint64_t i : indices)
        array.append(qint64(i));
    return array;
}

int runLayoutNative(const QStringList &args)
{
    const DocTool::Options options = DocTool::parseOptions(args, {QStringLiteral("--paragraphs")});
    if (!options.error.isEmpty() || !options.positional.isEmpty() || options.page != 0) {
        DocTool::printError(options.error.isEmpty()
                ? QStringLiteral("usage: doctool ") + kPdfLayoutNativeUsage
                : options.error);
        return 2;
    }
    const bool paragraphs = options.flags.contains(QStringLiteral("--paragraphs"));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(DocTool::readStandardInput(), &parseError);
    // Covers two cases: text that does not parse, where the parser's message is shown, and valid
    // JSON of another kind, such as a top-level array.
    if (!document.isObject()) {
        DocTool::printError(QStringLiteral("standard input: %1")
                                .arg(parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                                   : QStringLiteral("not a JSON object")));
        return 1;
    }
    const QJsonObject root = document.object();
    QString error;
    std::vector<NativeTextBarrier> barriers;
    // Read ahead of the branch because spans and paragraphs both take the barriers.
    if (!readBarriers(root.value("barriers"), &barriers, &error)) {
        DocTool::printError(error);
        return 1;
    }
    // Declared outside both branches so that its pointers are still valid when the reconstruction
    // compares them.
    FontIdentities fonts;
    // Only the key of the chosen mode is read. If it is missing the array is empty, and the
    // reconstruction runs on no items.
    const QJsonArray items = root.value(paragraphs ? "rows" : "atoms").toArray();
    if (paragraphs) {
        std::vector<NativeTextRow> rows;
        for (qsizetype i = 0; i < items.size(); ++i) {
            const QJsonObject o = items.at(i).toObject();
            NativeTextRow row;
            // NativeTextRow passes as a NativeTextAtom, so readPart fills the common part and the
            // three fields special to rows follow here.
            if (!readPart(o, &fonts, &row, &error)) {
                DocTool::printError(QStringLiteral("row %1: %2").arg(i + 1).arg(error));
                return 1;
            }
            row.last_part_id = std::int32_t(o.value("lastPartId").toInteger(-1));
            row.last_text_object = std::int32_t(o.value("lastTextObject").toInteger(-1));
            row.contiguous = o.value("contiguous").toBool();
            rows.push_back(std::move(row));
        }
        // Reached once every row has been read, so a bad row ends the command without any
        // paragraph printed.
        for (const NativeTextParagraph &p : reconstruct_native_paragraphs(rows, barriers))
            DocTool::printJsonLine(
                QJsonObject{{"rows", indicesJson(p.rows)}, {"text", QString::fromStdString(p.text)}});
        return 0;
    }
    std::vector<NativeTextAtom> atoms;
    for (qsizetype i = 0; i < items.size(); ++i) {
        NativeTextAtom atom;
        if (!readPart(items.at(i).toObject(), &fonts, &atom, &error)) {
            DocTool::printError(QStringLiteral("atom %1: %2").arg(i + 1).arg(error));
            return 1;
        }
        atoms.push_back(std::move(atom));
    }
    // "atoms" lists the atom indices the reconstruction recorded for the span, which lets a reader
    // trace the joined text back to its pieces.
    for (const NativeTextSpan &span : reconstruct_native_text(atoms, barriers))
        DocTool::printJsonLine(QJsonObject{
            {"index", qint64(span.index)},
            {"text", QString::fromStdString(span.text)},
            {"corners", DocTool::cornersJson(span.corners)},
            {"angle", DocTool::point(span.angle)},
            {"size", DocTool::point(span.size)},
            {"barrierSplit", span.barrier_split},
            {"atoms", indicesJson(span.atom_indices)},
            {"joined", span.joined},
        });
    return 0;
}

const bool pdfLayoutNativeRegistered = DocTool::registerCommand("pdf", "layout-native",
    "pdf layout-native [--paragraphs]      native spans or paragraphs (JSON on stdin)", &runLayoutNative);

} // namespace
