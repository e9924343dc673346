/*
 * Checks that translations written into DXF drawings change only the bytes they must. Small
 * drawings are built as text from code and value pairs, parsed into a text index, and handed with
 * the translations to a writer; the output is then parsed again and compared with what was asked
 * for. Free helpers build, write and compare, and the test class drives them through data tables,
 * with a new folder for each row. An index describes the exact bytes it was parsed from, so the
 * order is: write the source, parse it, then write the output.
 */
#include "cad/dxf/CadChineseTextStyles.h"
#include "cad/dxf/CadContrastReadBack.h"
#include "cad/dxf/CadWriterRouter.h"
#include "cad/dxf/DxfLocationIndex.h"
#include "cad/dxf/DxfPairStreamReader.h"
#include "cad/dxf/DxfRecordPass.h"
#include "cad/dxf/DxfTableCellWrite.h"
#include "cad/dxf/MTextWritePlanner.h"
#include "cad/dxf/NativeCadContrastWriter.h"
#include "cad/dxf/NativeDxfParser.h"
#include "cad/dxf/NativeDxfWriter.h"
#include "cad/dxf/NativeDxfWriterSupport.h"
#include "support/CadTableFixtures.h"
#include "support/TestSupport.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

using DxfWriteSupport::translationKey;

// Runs the helper script with a subcommand first in args: "make" creates drawings, "check"
// compares one with expected texts, "styles" lists its text styles. Callers test the exit code
// before they parse standard output as JSON, because a failed run has its explanation on standard
// error instead.
TestSupport::ProcessResult runScript(const QStringList &args)
{
    return TestSupport::run(TestSupport::python(),
                            QStringList{TestSupport::sourceDir() + QStringLiteral("/tests/cad/dxf/writing/write_drawings.py")}
                                + args);
}

// The id goes in exactly as given. Tests use this to pass ids such as "1a" or " 1a " for the
// handle 1A and so exercise the key matching of the writers.
TranslationResult ok(const QString &id, const QString &text)
{
    TranslationResult result;
    result.id = id;
    result.translatedText = text;
    result.success = true;
    return result;
}

// Each item becomes one line and the last line is terminated too, so two results can be joined by
// plain concatenation. Nothing checks that codes and values alternate: a list with an odd number
// of items shifts every later pair by one line.
QByteArray pairs(const QStringList &items, const char *eol = "\n")
{
    QByteArray out;
    for (const QString &item : items)
        out += item.toUtf8() + eol;
    return out;
}

// A small drawing with a header, an APPID and a STYLE table and the given
// entity pairs. Styles are "NAME|font|bigfont".
struct Drawing
{
    QString version = QStringLiteral("AC1018");
    // Writes $HANDSEED with the hexadecimal value 200. Without it the planner has no proven free
    // handle for a new STYLE record, which is the case chineseStylesLeftAlone switches on.
    bool handseed = true;
    // Whether the application id ACAD is registered. New style records carry extended data under
    // that name only when it is, as chineseStyles and chineseStyleWithoutAcadAppId show from both
    // sides.
    bool acadAppId = true;
    QStringList styles = {QStringLiteral("STANDARD|txt|")};
    // Added to the true number of records when the STYLE table's count is written. With six styles
    // and -1 the table claims 5, which lets a test declare a wrong count while the records stay
    // well formed.
    int countDelta = 0;
    // Flat list of codes and values placed between the head and the ENDSEC of the ENTITIES
    // section. The entity builders below return lists in this form, so several entities are joined
    // with + or <<.
    QStringList entities;

    // Builds the text from the fields alone, so two calls on an unchanged object give equal bytes.
    // Tests rely on that when they compare a source file after a write with a fresh call of this
    // method.
    QByteArray bytes() const
    {
        QStringList p = {"0", "SECTION", "2", "HEADER", "9", "$ACADVER", "1", version};
        if (handseed)
            p << "9" << "$HANDSEED" << "5" << "200";
        p << "0" << "ENDSEC" << "0" << "SECTION" << "2" << "TABLES";
        // The group 70 count follows the flag, so the table stays consistent: one record and count
        // 1, or no record and count 0.
        p << "0" << "TABLE" << "2" << "APPID" << "5" << "9" << "330" << "0" << "100" << "AcDbSymbolTable" << "70"
          << (acadAppId ? "1" : "0");
        if (acadAppId)
            p << "0" << "APPID" << "5" << "12" << "330" << "9" << "100" << "AcDbSymbolTableRecord" << "100"
              << "AcDbRegAppTableRecord" << "2" << "ACAD" << "70" << "0";
        p << "0" << "ENDTAB";
        p << "0" << "TABLE" << "2" << "STYLE" << "5" << "3" << "330" << "0" << "100" << "AcDbSymbolTable" << "70"
          << QString::number(styles.size() + countDelta);
        // Handles of the records count up from hexadecimal 20: the first style gets 20, the sixth
        // 25. Entities in the same drawing need handles outside that range unless a test wants a
        // clash.
        for (qsizetype i = 0; i < styles.size(); ++i) {
            // A style string needs at least a name and a font, since both are read with at(). The
            // big font is read with value(2), so it may be left out and is then written as an
            // empty group 4.
            const QStringList parts = styles.at(i).split(QLatin1Char('|'));
            p << "0" << "STYLE" << "5" << QString::number(0x20 + i, 16).toUpper() << "330" << "3" << "100"
              << "AcDbSymbolTableRecord" << "100" << "AcDbTextStyleTableRecord" << "2" << parts.at(0) << "70" << "0"
              << "40" << "0" << "41" << "1" << "50" << "0" << "71" << "0" << "42" << "2.5" << "3" << parts.at(1)
              << "4" << parts.value(2);
        }
        p << "0" << "ENDTAB" << "0" << "ENDSEC" << "0" << "SECTION" << "2" << "ENTITIES" << entities << "0"
          << "ENDSEC" << "0" << "EOF";
        return pairs(p);
    }
};

// Builds a TEXT, or an entity of another type with the same text part. The order is part of the
// contract: the height comes directly before the value when no style is given, which heightScaling
// searches for, and item 13 is the value of group 20, which sharedHandles overwrites to move a
// text.
QStringList textEntity(const QString &handle, const QString &value, const QString &style = QString(),
                       const QString &height = QStringLiteral("2.5"), const QString &type = QStringLiteral("TEXT"))
{
    QStringList p = {"0", type, "5", handle, "100", "AcDbEntity", "8", "0", "100", "AcDbText",
                     "10", "0", "20", "0", "30", "0", "40", height};
    // An empty style leaves group 7 out altogether instead of writing an empty one. The entity
    // then falls back to STANDARD, and a writer that needs another style has to insert a pair
    // rather than replace a value.
    if (!style.isEmpty())
        p << "7" << style;
    p << "1" << value;
    // An attribute continues with a second subclass after its text. A style pair added at the end
    // would land in that part, so these entities check that the style goes into the text part.
    if (type == QLatin1String("ATTRIB"))
        p << "100" << "AcDbAttribute" << "2" << "TAG" << "70" << "0";
    return p;
}

// Builds an MTEXT whose text is split as DXF splits long values: leading chunks in group 3, the
// final one in group 1. Pairs in tail follow the text, which is where the planning tests put
// embedded objects, extended data and application groups.
QStringList mtextEntity(const QString &handle, const QStringList &chunks, const QString &last,
                        const QStringList &tail = {})
{
    QStringList p = {"0", "MTEXT", "5", handle, "100", "AcDbEntity", "8", "0", "100", "AcDbMText",
                     "10", "0", "20", "0", "30", "0", "40", "3", "71", "1"};
    for (const QString &chunk : chunks)
        p << "3" << chunk;
    // Tests for null, not for empty: QString() leaves group 1 out and gives a record that ends in
    // group 3 chunks, while "" still writes an empty group 1.
    if (!last.isNull())
        p << "1" << last;
    return p + tail;
}

// Everything one writeSmall call leaves behind, with the source bytes kept from before the write
// so that a test can derive the expected output from them.
struct Written
{
    QString source;
    QString output;
    QByteArray sourceBytes;
    ParseResult parse;
    WriteResult result;
};

// Returns the parse whether or not it succeeded. A failed one may hold no entities, so tests that
// depend on its content check success first or compare texts through textOf, which reports a
// missing id.
ParseResult parseFile(const QString &path)
{
    return NativeDxfParser().parse(path);
}

// The pointer refers to an element of the given parse. It stays valid only while that parse lives
// and its list of locations is left alone. Ids are compared exactly, letter case included, and
// null means no such id.
const DxfTextLocation *locationOf(const ParseResult &parse, const QString &id)
{
    for (const DxfTextLocation &location : parse.textLocations) {
        if (location.id == id)
            return &location;
    }
    return nullptr;
}

// An unknown id yields a marker text instead of an empty string, so a comparison can tell a lost
// entity from one whose text is empty.
QString textOf(const ParseResult &parse, const QString &id)
{
    for (const TextEntity &entity : parse.entities) {
        if (entity.id == id)
            return entity.text;
    }
    return QStringLiteral("<missing>");
}

struct Line
{
    // Byte position of the line's first character in the whole file. It is the key that links a
    // line to the offsets the parser reports for values.
    qint64 offset;
    QByteArray content;
    // The terminator exactly as found, empty for a last line that has none. Comparing it apart
    // from the content shows when a writer changes line ends.
    QByteArray eol;
};

// Splits without losing a byte: content and terminator of all lines joined give the input again.
// CR LF counts as one terminator, a lone CR or LF as one each. For "a\r\nb" the result is a line
// at offset 0 with CR LF and a line at offset 3 without an end.
QList<Line> splitLines(const QByteArray &bytes)
{
    QList<Line> lines;
    qsizetype pos = 0;
    while (pos < bytes.size()) {
        qsizetype end = pos;
        while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r')
            ++end;
        qsizetype next = end;
        if (next < bytes.size())
            next += (bytes[next] == '\r' && next + 1 < bytes.size() && bytes[next + 1] == '\n') ? 2 : 1;
        lines.append(Line{pos, bytes.mid(pos, end - pos), bytes.mid(end, next - end)});
        pos = next;
    }
    return lines;
}

// Source lines a write may change for the translated keys: their value
// lines, their heights, their style references, the STYLE table count and
// $HANDSEED. Everything else must come through unchanged.
QSet<qint64> editableLines(const ParseResult &parse, const QSet<QString> &keys, const QByteArray &source)
{
    // The set holds byte offsets of line starts, the same numbers splitLines gives as offset. An
    // entry that is not the start of a line matches nothing and so permits nothing.
    QSet<qint64> lines;
    QList<QPair<qint64, qint64>> ranges;
    for (const DxfTextLocation &location : parse.textLocations) {
        if (!keys.contains(translationKey(location.id)))
            continue;
        for (const DxfValueSlot &slot : location.valueSlots)
            lines.insert(slot.offset);
        // Of the geometry only group 40, the height, may change. Positions and the other geometry
        // slots stay out of the set, so a writer that moved a text would be reported.
        for (const DxfValueSlot &slot : location.geometrySlots) {
            if (slot.groupCode == 40)
                lines.insert(slot.offset);
        }
        // Half-open range of the entity, from entityStart up to but not including entityEnd. It
        // limits the style lines collected below to translated entities, so that a changed style
        // of any other entity shows as an error.
        ranges.append({location.entityStart, location.entityEnd});
    }
    lines.insert(parse.handseedValueOffset);
    // The text locations above do not cover the table count or the style references, so the pairs
    // are read once more. QBuffer needs a modifiable array, hence the copy of the const source.
    QByteArray copy = source;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    DxfPairStreamReader reader(&buffer);
    DxfPairRecord pair;
    QString error;
    QByteArray previous;
    // True from the name STYLE of a table to its next group 0. For "0 TABLE, 2 STYLE, 70 6, 0
    // STYLE, 70 0" the first 70 is the entry count and becomes editable, while the second belongs
    // to a record and does not.
    bool styleTableHead = false;
    while (reader.next(&pair, &error)) {
        const QByteArray value = pair.value.trimmed();
        if (pair.code == 2 && previous == "TABLE")
            styleTableHead = value == "STYLE";
        else if (pair.code == 0)
            styleTableHead = false;
        if (styleTableHead && pair.code == 70)
            lines.insert(pair.valueOffset);
        // For a style reference the value line may change. For a group 3 chunk it is the code
        // line, because a record without group 1 has the code of its last chunk rewritten from 3
        // to 1.
        if (pair.code == 7 || pair.code == 3) {
            for (const auto &range : std::as_const(ranges)) {
                if (pair.codeOffset >= range.first && pair.codeOffset < range.second)
                    lines.insert(pair.code == 7 ? pair.valueOffset : pair.codeOffset);
            }
        }
        // Remembers only the last group 0 value, so the name of a table is recognised even when
        // other pairs stand between "0 TABLE" and its group 2.
        if (pair.code == 0)
            previous = value;
    }
    return lines;
}

// Walks source and output line by line: unchanged lines must match byte for
// byte (terminators included), editable lines keep their terminator, and the
// only insertions are STYLE records and "7 <style>" pairs.
QString compareOutsideEdits(const QByteArray &source, const QByteArray &output, const QSet<qint64> &editable)
{
    // Two cursors walk the files: i over the source, j over the output. A matched or editable line
    // moves both, an accepted insertion moves only j, and anything else ends the walk with a
    // description. An empty result means the files agree.
    const QList<Line> src = splitLines(source);
    const QList<Line> out = splitLines(output);
    qsizetype j = 0;
    for (qsizetype i = 0; i < src.size();) {
        const Line &s = src.at(i);
        if (j >= out.size())
            return QStringLiteral("output ends before source offset %1").arg(s.offset);
        const Line &o = out.at(j);
        // A "7 <style>" pair inserted before a text group's code line.
        if (o.content.trimmed() == "7" && s.content.trimmed() != "7" && j + 1 < out.size()
            && (!editable.contains(s.offset) || s.content.trimmed() == "3" || s.content.trimmed() == "1")) {
            // Code and value of the inserted pair are skipped together while the source cursor
            // stays, so the source line it was put in front of is still compared on the next
            // round.
            j += 2;
            continue;
        }
        // The content of an editable line is not looked at here; reading the output back checks
        // it. The line must still exist one for one, so a writer may replace such a line but not
        // drop or split it.
        if (editable.contains(s.offset)) {
            if (o.eol != s.eol)
                return QStringLiteral("line terminator changed at source offset %1").arg(s.offset);
            ++i, ++j;
            continue;
        }
        // New STYLE records before the table's ENDTAB, whatever the code
        // lines' blanks: skipped up to the source's own pair.
        if (o.content.trimmed() == "0" && j + 1 < out.size() && out.at(j + 1).content == "STYLE"
            && i + 1 < src.size() && src.at(i + 1).content.trimmed() != "STYLE") {
            // Moves in steps of two so that j stays on code lines. The skip ends where the output
            // shows the source's own code line, with its terminator, followed by the source's own
            // value, normally the pair 0 and ENDTAB.
            j += 2;
            while (j + 1 < out.size()
                   && !(out.at(j).content == s.content && out.at(j).eol == s.eol
                        && out.at(j + 1).content == src.at(i + 1).content))
                j += 2;
            continue;
        }
        if (o.content == s.content && o.eol == s.eol) {
            ++i, ++j;
            continue;
        }
        return QStringLiteral("byte change outside the edits at source offset %1: %2 -> %3")
            .arg(s.offset)
            .arg(QString::fromUtf8(s.content.left(80)), QString::fromUtf8(o.content.left(80)));
    }
    // The loop ends with the source, so lines the output has beyond it would go unseen without
    // this check.
    if (j != out.size())
        return QStringLiteral("output has %1 extra lines at the end").arg(out.size() - j);
    return {};
}

// Translates every text whose index is not a multiple of `keepEvery` (0:
// all) and returns the expected read-back text per key.
QList<TranslationResult> translateAll(const ParseResult &parse, const QString &prefix, int keepEvery,
                                      QHash<QString, QString> *expected)
{
    // Results are in entity order and use the entity's own id, while expected is filled by the
    // normalised key under which the writers match.
    QList<TranslationResult> results;
    for (qsizetype i = 0; i < parse.entities.size(); ++i) {
        const TextEntity &entity = parse.entities.at(i);
        const QString key = translationKey(entity.id);
        // With keepEvery 4 the texts at index 3, 7, 11 and so on stay untranslated. A key already
        // in expected is passed over as well, so of several entities with one key only the first
        // gets a translation.
        if ((keepEvery > 0 && i % keepEvery == keepEvery - 1) || expected->contains(key))
            continue;
        QString translation = prefix + entity.text;
        // TEXT entities at index 1, 6, 11 and so on get a translation with a CR LF and a tab, so a
        // run over real drawings also covers line breaks in a type that shows a single line.
        if (entity.properties.value(QStringLiteral("entityType")).toString() == QLatin1String("TEXT") && i % 5 == 1)
            translation = prefix + QStringLiteral("one\r\ntwo\tTab");
        results.append(ok(entity.id, translation));
        // Stores what the parser should return, not what was sent: the writer adapts line breaks
        // to the entity type, so "one\r\ntwo" in a TEXT is expected back as "one two".
        expected->insert(key, DxfWriteSupport::valueTextForType(
                                  translation, entity.properties.value(QStringLiteral("entityType")).toString()));
    }
    return results;
}

// Writes the translations, re-parses the output and checks texts and bytes.
QString roundTrip(const QString &input, const QString &output, const QString &prefix, int keepEvery,
                  QHash<QString, QString> *expected = nullptr, bool *nothingToWrite = nullptr)
{
    // The sequence is parse, translate, write, parse again, compare texts, compare bytes. The
    // first failing step returns its message, and an empty string means that they all passed or
    // that there was nothing to write.
    const ParseResult parse = parseFile(input);
    if (!parse.success)
        return QStringLiteral("parse failed: ") + parse.errorMessage;
    QHash<QString, QString> local;
    // Lets callers receive the expected texts without making them mandatory. A map that is passed
    // in should be empty, because keys already in it are treated as translated and get no result
    // of their own.
    QHash<QString, QString> &wanted = expected ? *expected : local;
    const QList<TranslationResult> results = translateAll(parse, prefix, keepEvery, &wanted);
    // Here no output file is created. A caller that goes on to read the output needs
    // nothingToWrite to tell this case from a successful write.
    if (results.isEmpty()) {
        if (nothingToWrite)
            *nothingToWrite = true;
        return {};
    }
    const WriteResult written = NativeDxfWriter().writeAs(input, results, output, parse);
    if (!written.success)
        return QStringLiteral("write failed: ") + written.message;
    // The texts are compared by position below, so both parses must have the same number of
    // entities before any index is used on the second one.
    const ParseResult reparsed = parseFile(output);
    if (!reparsed.success || reparsed.entities.size() != parse.entities.size())
        return QStringLiteral("re-parse differs: ") + reparsed.errorMessage;
    for (qsizetype i = 0; i < parse.entities.size(); ++i) {
        const QString key = translationKey(parse.entities.at(i).id);
        const QString got = reparsed.entities.at(i).text;
        // A key without a translation must read back as the source text, which makes this loop
        // check the kept texts as well as the written ones.
        const QString want = wanted.value(key, parse.entities.at(i).text);
        // A trailing "{}" is accepted because the MTEXT planner appends an empty group to some
        // values whose length is a multiple of 250; it changes the stored value but not what is
        // shown.
        if (got != want && got != want + QStringLiteral("{}"))
            return QStringLiteral("%1 reads back as %2, expected %3").arg(key, got.left(120), want.left(120));
    }
    const QByteArray source = TestSupport::readFile(input);
    const QSet<QString> keys(wanted.keyBegin(), wanted.keyEnd());
    return compareOutsideEdits(source, TestSupport::readFile(output), editableLines(parse, keys, source));
}

// A cell's pairs after a write: at most 250 bytes each, group 2 but the last,
// none cut inside an escape or a code.
QString checkCellChunks(const QByteArray &bytes, const DxfTextLocation &location)
{
    // Matches a chunk that ends in the middle of a code: a Unicode escape with fewer than four
    // digits, a multibyte escape with fewer than five, or a percent sign at the very end. "\U+4E"
    // is caught, while a complete "\U+4E2D" is not.
    static const QRegularExpression cutEscape(QStringLiteral("(\\\\U\\+[0-9A-F]{0,3}|\\\\M\\+[0-9A-F]{0,4}|%)$"));
    for (qsizetype i = 0; i < location.valueSlots.size(); ++i) {
        const DxfValueSlot &slot = location.valueSlots.at(i);
        const QByteArray value = bytes.mid(slot.offset, slot.length);
        // The reader joins group 2 values until group 1 closes the cell, so exactly the last pair
        // has to be group 1. A cell with one pair therefore has group 1 alone.
        if (slot.groupCode != (i + 1 == location.valueSlots.size() ? 1 : 2))
            return QStringLiteral("chunk %1 in group %2").arg(i).arg(slot.groupCode);
        if (value.size() > 250)
            return QStringLiteral("chunk %1 has %2 bytes").arg(i).arg(value.size());
        // Counts the backslashes at the end of the chunk. An odd number means the last one opens a
        // code whose letter went to the next chunk; an even number is made of complete escaped
        // backslashes. The final chunk is exempt, since nothing follows it.
        qsizetype backslashes = 0;
        while (backslashes < value.size() && value.at(value.size() - 1 - backslashes) == '\\')
            ++backslashes;
        if (i + 1 < location.valueSlots.size()
            && (backslashes % 2 == 1 || cutEscape.match(QString::fromLatin1(value)).hasMatch()))
            return QStringLiteral("chunk %1 cut inside a code: %2").arg(i).arg(QString::fromLatin1(value.right(12)));
    }
    return {};
}

// A written drawing read back, and the cell found in it.
struct WrittenCell
{
    QByteArray bytes;
    ParseResult back;
    // Points into back of the same object, so it holds only while that object lives and back is
    // not assigned again. A copy of the struct would still point into the original.
    const DxfTextLocation *location = nullptr;
};

// What a write of `translation` into a table cell leaves: a drawing that
// reads back, the cell's value in several pairs exactly when `chunked`, none
// cut badly, and the translation in place of `source`, or after it when
// appending. Gives the failure, empty when there is none.
QString checkWrittenCell(WrittenCell *read, const QString &output, const QString &cell, bool chunked,
                         const QString &source, const QString &translation, bool append)
{
    // Fills the caller's object step by step and stops at the first failure. After an error the
    // location may still be null, so callers check the returned text before they use it.
    read->bytes = TestSupport::readFile(output);
    read->back = parseFile(output);
    if (!read->back.success)
        return read->back.errorMessage;
    // Looked up only after back has its final value, because the pointer goes into its list of
    // locations.
    read->location = locationOf(read->back, cell);
    if (!read->location)
        return QStringLiteral("no cell %1").arg(cell);
    const qsizetype slots = read->location->valueSlots.size();
    // Checks both directions: a value that needs several pairs must have them, and one that fits
    // must not be split without need.
    if ((slots > 1) != chunked)
        return QStringLiteral("%1 value pairs").arg(slots);
    const QString failure = checkCellChunks(read->bytes, *read->location);
    if (!failure.isEmpty())
        return failure;
    const QString value = textOf(read->back, cell);
    // When appending, how source and translation are joined is left open: the value has to begin
    // with the source and contain one word that the callers' translations share. When replacing,
    // the value must equal the translation exactly.
    if (append ? !value.startsWith(source) || !value.contains(QStringLiteral("法兰")) : value != translation)
        return QStringLiteral("value: ") + value;
    return {};
}

// The style the plan reports for each target, by the target's key; every
// target of a key must be told the same style (else "<differs>"), and a plan
// that reports any has one entry per target.
QHash<QString, QByteArray> reportedStyles(const QList<CadChineseFontTarget> &targets, const CadChineseFontPlan &plan)
{
    QHash<QString, QByteArray> styles;
    // A plan with the wrong number of entries cannot be matched to its targets by position. The
    // marker key makes the returned map differ from whatever a test expects and carries the wrong
    // size into the failure message.
    if (!plan.styleOfTarget.empty() && plan.styleOfTarget.size() != size_t(targets.size()))
        return {{QStringLiteral("<sizes>"), QByteArray::number(qulonglong(plan.styleOfTarget.size()))}};
    for (qsizetype i = 0; i < qsizetype(plan.styleOfTarget.size()); ++i) {
        // A negative index stands for a target that needs no new style. An index past the end of
        // styleNames gives an empty name instead of an access outside the list.
        const qint32 index = plan.styleOfTarget[size_t(i)];
        const QByteArray name = index >= 0 ? plan.styleNames.value(index) : QByteArray();
        const QString key = DxfLocationIndex::keyOf(targets.at(i).handle);
        // Empty names are stored too while the loop runs. If one target of a key has style S and
        // another has none, the second visit sees S against empty and marks the key, which it
        // could not do had the empty name been left out.
        const auto known = styles.constFind(key);
        if (known != styles.constEnd() && *known != name)
            styles.insert(key, "<differs>");
        else if (!name.isEmpty() || known == styles.constEnd())
            styles.insert(key, name);
    }
    // Dropping the empty names last lets callers count styled keys with size() and test for none
    // with isEmpty().
    styles.removeIf([](const auto &entry) { return entry.value().isEmpty(); });
    return styles;
}

// A write whose writer ignores progress: the base class drops the callback.
class PlainWriter : public IWriter
{
public:
    // Counts the calls that reached an overload without a progress callback. It is mutable because
    // the write methods are const.
    mutable int calls = 0;
    WriteResult write(const QString &, const QList<TranslationResult> &) const override { return done(); }
    WriteResult writeAs(const QString &, const QList<TranslationResult> &, const QString &) const override
    {
        return done();
    }
    WriteResult write(const QString &, const QList<TranslationResult> &, const ParseResult &) const override
    {
        return done();
    }
    WriteResult writeAs(const QString &, const QList<TranslationResult> &, const QString &,
                        const ParseResult &) const override
    {
        return done();
    }
    // The overloads with a configuration count nothing. If the base class sent a call with
    // progress here instead of to the plain overloads, the number of calls in
    // baseClassDropsProgress would be too low.
    WriteResult writeWithConfig(const QString &, const QList<TranslationResult> &, const ParseResult &,
                                const TaskConfig &, const WriteProgressCallback &) const override
    {
        return {};
    }
    WriteResult writeAsWithConfig(const QString &, const QList<TranslationResult> &, const QString &,
                                  const ParseResult &, const TaskConfig &,
                                  const WriteProgressCallback &) const override
    {
        return {};
    }

private:
    // The one place that counts and reports success, so the four plain overloads behave alike and
    // a test can check the number of calls as one total.
    WriteResult done() const
    {
        ++calls;
        WriteResult result;
        result.success = true;
        return result;
    }
};

} // namespace

// Each slot with a matching _data slot runs once per row of its table. Qt Test calls init before
// each of these runs, so tests share no files and may reuse names such as in.dxf and out.dxf. Most
// tests go through put and writeSmall; those that need an altered index, another writer or their
// own callback do the same steps by hand.
class DxfWritingTest : public QObject
{
    Q_OBJECT

private:
    // The folder of the current run. Several tests compare its complete file list after a refused
    // write, which works only because it starts out empty.
    std::unique_ptr<QTemporaryDir> m_dir;

    // Writes a file into the run's folder and returns its full path. Besides sources it also
    // plants earlier outputs, which a failing write has to leave as they were.
    QString put(const QString &name, const QByteArray &bytes)
    {
        const QString path = m_dir->filePath(name);
        TestSupport::writeFile(path, bytes);
        return path;
    }

    // Writes the drawing, parses it from disk and writes the translations to out.dxf. It asserts
    // nothing, since refusals are tested through it too, so the caller must check result. With the
    // default scale of 1 the heights stay as they are.
    Written writeSmall(const Drawing &drawing, const QList<TranslationResult> &results, double scale = 1.0,
                       const QString &name = QStringLiteral("in.dxf"))
    {
        Written w;
        w.sourceBytes = drawing.bytes();
        w.source = put(name, w.sourceBytes);
        w.output = m_dir->filePath(QStringLiteral("out.dxf"));
        // A file left by an earlier call in the same test would look like an output of this one,
        // and refusals could not be recognised by the missing file.
        QFile::remove(w.output);
        w.parse = parseFile(w.source);
        w.result = NativeDxfWriter().writeAsScaled(w.source, results, w.output, w.parse, scale, {});
        return w;
    }

private Q_SLOTS:
    // Replaces the folder before each run. The previous directory object is destroyed by the
    // assignment, so a path kept from an earlier run must not be used.
    void init() { m_dir = TestSupport::makeTempDir(); }

    void valueEncoding_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("translation");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("han escaped before AC1021") << "AC1018" << QStringLiteral("中") << QByteArray("\\U+4E2D");
        QTest::newRow("han as UTF-8 from AC1021") << "AC1024" << QStringLiteral("中") << QByteArray("\xe4\xb8\xad");
        QTest::newRow("latin-1 escaped in AC1015") << "AC1015" << QStringLiteral("é") << QByteArray("\\U+00E9");
        // U+1F600 lies outside the basic plane, so UTF-16 stores it as two units: 1F600 minus
        // 10000 is F600, whose upper ten bits give D83D and whose lower ten give DE00. Each unit
        // becomes an escape of its own.
        QTest::newRow("astral as two escapes") << "AC1015" << QString::fromUcs4(U"\U0001F600")
                                               << QByteArray("\\U+D83D\\U+DE00");
        // A TEXT shows one line: "\P" would stand there as written.
        QTest::newRow("CR LF, CR and LF become spaces in a TEXT") << "AC1018" << QStringLiteral("a\r\nb\rc\nd")
                                                                 << QByteArray("a b c d");
        QTest::newRow("tab stays") << "AC1018" << QStringLiteral("a\tb") << QByteArray("a\tb");
    }

    void valueEncoding()
    {
        QFETCH(QString, version);
        QFETCH(QString, translation);
        QFETCH(QByteArray, written);
        Drawing drawing;
        drawing.version = version;
        // The style already uses a font that has Chinese characters. With a Latin font the writer
        // would add a style and change further lines, and the comparison of whole files below
        // would not hold.
        drawing.styles = {QStringLiteral("STANDARD|simsun.ttf|")};
        drawing.entities = textEntity("1A", "source text");
        // The id is in lower case while the drawing has 1A, so a write that succeeds also shows
        // that letter case does not matter.
        const Written w = writeSmall(drawing, {ok("1a", translation)});
        QVERIFY2(w.result.success, qPrintable(w.result.message));
        QCOMPARE(w.result.textsWritten, 1);
        QCOMPARE(w.result.contrastCount, 0);
        QVERIFY(w.result.warnings.isEmpty());
        QVERIFY(w.result.message.isEmpty());
        QCOMPARE(w.result.outputPath, w.output);
        QByteArray expected = w.sourceBytes;
        // Builds the expected file from the source by exchanging this one pair. Comparing all
        // bytes then proves the encoding of the value and that no other line was touched.
        expected.replace("\n1\nsource text\n", QByteArray("\n1\n" + written + "\n"));
        QCOMPARE(TestSupport::readFile(w.output), expected);
    }

    // The hand matcher against the expression it stands for, on random
    // strings built from the pieces of its codes; where it defers (-1) the
    // expression decides.
    void specialCodesByHand()
    {
        // Without the Unicode properties option \d accepts only the ASCII digits, so other digits
        // after "%%" are no code. The hand matcher has to agree on that.
        static const QRegularExpression pattern(QStringLiteral(R"(%%\d{3}|\\M\+[1-5][0-9A-Fa-f]{4}|%<)"));
        // Complete codes would be rare among random characters, so the pieces are fragments of
        // them with near misses: "\M+6" is outside the range 1 to 5, "g" is no hexadecimal digit,
        // and there are digits of other scripts, a lone surrogate and a digit outside the basic
        // plane.
        const QStringList pieces = {QStringLiteral("%"), QStringLiteral("%%"), QStringLiteral("<"),
                                    QStringLiteral("\\"), QStringLiteral("M"), QStringLiteral("+"),
                                    QStringLiteral("0"), QStringLiteral("5"), QStringLiteral("6"),
                                    QStringLiteral("9"), QStringLiteral("a"), QStringLiteral("F"),
                                    QStringLiteral("g"), QStringLiteral("\u0663"), QStringLiteral("\uFF11"),
                                    QStringLiteral("\u4E2D"), QString(QChar(0xD800)),
                                    QString::fromUcs4(U"\U0001D7CE"), QStringLiteral(" "),
                                    QStringLiteral("\\M+1"), QStringLiteral("\\M+6"), QStringLiteral("0A"),
                                    QStringLiteral("f9")};
        // The seed is fixed, so each run tests the same strings and a failing one comes up again.
        QRandomGenerator random(2417);
        int decided = 0;
        for (int round = 0; round < 20000; ++round) {
            QString text;
            // The upper bound is exclusive, so a string has one to nine pieces. Two or three can
            // already form a code such as "%<", and longer strings put codes behind misleading
            // beginnings.
            const int count = random.bounded(1, 10);
            for (int i = 0; i < count; ++i)
                text += pieces.at(random.bounded(int(pieces.size())));
            // Three answers are possible: 1 for a code found, 0 for none, and a negative value
            // when the string is left to the regular expression. Only the first two are compared.
            const int byHand = cadSpecialCodeByHand(text);
            if (byHand < 0)
                continue;
            ++decided;
            QVERIFY2((byHand == 1) == pattern.match(text).hasMatch(), qPrintable(text));
        }
        // A matcher that deferred on everything would pass the loop without being tested. More
        // than half of the 20000 strings must get a definite answer.
        QVERIFY(decided > 10000);
    }

    // Ids already trimmed and upper-case are kept as they are; any other
    // takes the full trim and case mapping.
    void translationKeys_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("key");
        QTest::newRow("plain handle") << "1A2F" << "1A2F";
        QTest::newRow("lower case") << "1a2f" << "1A2F";
        QTest::newRow("blanks around") << " \t1A\r\n" << "1A";
        QTest::newRow("inner blank kept") << "A B" << "A B";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("only blanks") << "  " << "";
        // U+00A0 is white space to QString::trimmed, though not an ASCII blank. A shortcut that
        // looked only at ASCII blanks would leave it in the key.
        QTest::newRow("non-breaking space trimmed") << QStringLiteral("\u00A01a") << "1A";
        QTest::newRow("non-ASCII mapped") << QStringLiteral("\u00E41") << QStringLiteral("\u00C41");
        // Upper-casing can lengthen a string: one sharp s becomes two letters. Mapping character
        // by character in place would give another key than QString does.
        QTest::newRow("sharp s widens") << QStringLiteral("\u00DF") << "SS";
    }

    // The second comparison ties the key to Qt's own trim and upper-case result, so a faster path
    // for ordinary handles cannot drift away from it, and it also confirms the expected column of
    // the table.
    void translationKeys()
    {
        QFETCH(QString, id);
        QFETCH(QString, key);
        QCOMPARE(translationKey(id), key);
        QCOMPARE(translationKey(id), id.trimmed().toUpper());
    }

    // A text that comes back untranslated (or as the visible text of its
    // MTEXT codes) keeps its bytes; a translated one keeps the source's
    // %%c, %%d and %%p where its visible text showed them as Ø, ° and ±.
    void untouchedAndSpecialCodes()
    {
        Drawing drawing;
        drawing.styles = {QStringLiteral("STANDARD|simsun.ttf|")};
        // The MTEXT records carry an alignment code in front, which the visible text leaves out.
        // For 2A the visible text is "Ø<>", exactly what comes back as its translation, and so the
        // record counts as unchanged.
        drawing.entities = mtextEntity("2A", {}, "\\A1;%%c<>") + mtextEntity("2B", {}, "\\A1;%%C20 HOLE")
            + textEntity("2C", "%%d45 ANGLE %%p0.1") + textEntity("2D", "KEEP") + textEntity("2E", "\\U+00D88 %%c8");
        const Written w = writeSmall(drawing, {ok("2A", "Ø<>"), ok("2B", "Ø20 孔"), ok("2C", "°45 角度 ±0.1"),
                                               ok("2D", "KEEP"), ok("2E", "Ø8 孔")},
                                     0.8);
        QVERIFY2(w.result.success, qPrintable(w.result.message));
        // Of five results 2A and 2D equal their visible source, which leaves 2B, 2C and 2E as
        // written.
        QCOMPARE(w.result.textsWritten, 3);
        QByteArray expected = w.sourceBytes;
        // The source wrote its diameter code with a capital C and the translation has only the
        // visible sign. The written value takes the source's spelling back and puts the hole's
        // name in as an escape, while the alignment code that the translation lacks is gone.
        expected.replace("\n1\n\\A1;%%C20 HOLE\n", "\n1\n%%C20 \\U+5B54\n");
        expected.replace("\n1\n%%d45 ANGLE %%p0.1\n", "\n1\n%%d45 \\U+89D2\\U+5EA6 %%p0.1\n");
        // A literal Ø in the source stays a character.
        expected.replace("\n1\n\\U+00D88 %%c8\n", "\n1\n\\U+00D88 \\U+5B54\n");
        QByteArray written = TestSupport::readFile(w.output);
        // Heights of the translated texts scale; the untouched keep theirs.
        written.replace("\n40\n2.4\n", "\n40\n3\n").replace("\n40\n2\n", "\n40\n2.5\n");
        QCOMPARE(written, expected);

        // Nothing translated: the output is a copy of the drawing.
        const Written copy = writeSmall(drawing, {ok("2A", "Ø<>"), ok("2D", "KEEP")});
        QVERIFY2(copy.result.success, qPrintable(copy.result.message));
        QCOMPARE(copy.result.textsWritten, 0);
        QCOMPARE(TestSupport::readFile(copy.output), copy.sourceBytes);
    }

    void laterDuplicateResultWins()
    {
        Drawing drawing;
        drawing.entities = textEntity("1A", "one");
        // All three results have the key 1A once trimmed and upper-cased. The second replaces the
        // first, and the third, which is empty, does not replace the second.
        const Written w = writeSmall(drawing, {ok(" 1a ", "first"), ok("1A", "second"), ok("1A", "")});
        QVERIFY2(w.result.success, qPrintable(w.result.message));
        QCOMPARE(textOf(parseFile(w.output), "1A"), QStringLiteral("second"));
    }

    void refusals_data()
    {
        QTest::addColumn<QList<TranslationResult>>("results");
        QTest::addColumn<QString>("message");
        // The translations, not the drawing, are refused: a task failure.
        QTest::addColumn<CadFailureKind>("kind");
        const CadFailureKind task = CadFailureKind::Task;
        // A result that carries text but is not marked as successful. It must not be written, and
        // as the only one it leaves the writer with nothing to do.
        TranslationResult failed = ok("1A", "x");
        failed.success = false;
        QTest::newRow("bell") << QList<TranslationResult>{ok("1A", QStringLiteral("a\x07"))}
                              << "Translation for handle 1A contains an unsupported control character." << task;
        QTest::newRow("nothing successful") << QList<TranslationResult>{failed}
                                            << "No successful translations were provided; output was not written." << task;
        // The known id 1A is among them, yet the whole write is refused. The message gives the
        // full number, six, but names only the first five, so a long list of unknown ids stays
        // readable.
        QTest::newRow("unknown ids") << QList<TranslationResult>{ok("1A", "x"), ok("F1", "a"), ok("F2", "b"),
                                                                 ok("F3", "c"), ok("F4", "d"), ok("F5", "e"),
                                                                 ok("F6", "f")}
                                     << "6 translated text handle(s) were not found in the indexed DXF: "
                                        "F1, F2, F3, F4, F5" << task;
        // One character over the limit: 8 MiB are 8388608 bytes, and each of these letters takes
        // one byte.
        QTest::newRow("too long") << QList<TranslationResult>{ok("1A", QString(8388609, QLatin1Char('a')))}
                                  << "Translation for handle 1A exceeds the 8 MiB safety limit." << task;
        // The explicit length of 3 keeps the NUL inside the string; without it fromUtf16 would
        // stop there and the translation would be a harmless "a".
        QTest::newRow("NUL") << QList<TranslationResult>{ok("1A", QString::fromUtf16(u"a\0b", 3))}
                             << "Translation for handle 1A contains an unsupported control character." << task;
        // A high surrogate must be followed by a low one, and a low one must follow a high one.
        // Neither row can be encoded as valid UTF-8, so both are refused before anything is
        // written.
        QTest::newRow("lone high surrogate") << QList<TranslationResult>{ok("1A", QString(QChar(0xD83D)) + "x")}
                                             << "Translation for handle 1A contains an unpaired surrogate." << task;
        QTest::newRow("lone low surrogate") << QList<TranslationResult>{ok("1A", "x" + QString(QChar(0xDE00)))}
                                            << "Translation for handle 1A contains an unpaired surrogate." << task;
    }

    // One rule for line breaks: "\P" where the entity shows paragraphs, a
    // space in TEXT and attributes; a CR never reaches a value line.
    void lineBreaksByEntityType()
    {
        Drawing drawing;
        drawing.version = QStringLiteral("AC1027");
        drawing.entities = textEntity("1A", "one") + mtextEntity("2A", {}, "two")
            + textEntity("3A", "three", QString(), QStringLiteral("2.5"), QStringLiteral("ATTRIB"));
        // Has one break of each kind. CR LF counts as a single break, so the four letters come out
        // with exactly three separators.
        const QString breaks = QStringLiteral("a\r\nb\rc\nd");
        const Written w = writeSmall(drawing, {ok("1A", breaks), ok("2A", breaks), ok("3A", breaks + QString::fromUcs4(U"\U0001F600"))});
        QVERIFY2(w.result.success, qPrintable(w.result.message));
        const QByteArray out = TestSupport::readFile(w.output);
        // The drawing itself ends its lines with LF only, so a CR anywhere in the output could
        // come only from a translation.
        QVERIFY(!out.contains('\r'));
        const ParseResult back = parseFile(w.output);
        QCOMPARE(textOf(back, "1A"), QStringLiteral("a b c d"));
        QCOMPARE(textOf(back, "2A"), QStringLiteral("a\\Pb\\Pc\\Pd"));
        QCOMPARE(textOf(back, "3A"), QStringLiteral("a b c d") + QString::fromUcs4(U"\U0001F600"));
    }

    void refusals()
    {
        QFETCH(QList<TranslationResult>, results);
        QFETCH(QString, message);
        QFETCH(CadFailureKind, kind);
        Drawing drawing;
        drawing.entities = textEntity("1A", "one");
        const Written w = writeSmall(drawing, results);
        QVERIFY(!w.result.success);
        QCOMPARE(w.result.message, message);
        QCOMPARE(w.result.failureKind, kind);
        QVERIFY(!QFile::exists(w.output));
        // Looks at the whole folder rather than just the output name, so a temporary file left by
        // a refused write would be found too.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList{"in.dxf"});
    }

    void pathAndIndexChecks()
    {
        Drawing drawing;
        drawing.entities = textEntity("1A", "one");
        const Written w = writeSmall(drawing, {ok("1A", "x")});
        const QList<TranslationResult> results = {ok("1A", "x")};
        const NativeDxfWriter writer;
        // The upper-case suffix is used as the output of the valid write and of most refusals
        // below, which shows that the check for .dxf ignores letter case.
        const QString upper = m_dir->filePath("OUT.DXF");
        QVERIFY(writer.writeAs(w.source, results, upper, w.parse).success);
        QCOMPARE(writer.writeAs(w.source, results, m_dir->filePath("o.dwg"), w.parse).message,
                 QStringLiteral("Translated output must be written as an ASCII .dxf file."));
        QCOMPARE(writer.writeAs(m_dir->filePath("in.txt"), results, upper, w.parse).message,
                 QStringLiteral("Only DXF and DWG inputs are supported."));
        QCOMPARE(writer.writeAs(m_dir->filePath("other.dxf"), results, upper, w.parse).message,
                 QStringLiteral("The supplied text index belongs to a different source drawing."));
        QCOMPARE(writer.writeAs(w.source, results, m_dir->filePath("none/o.dxf"), w.parse).message,
                 QStringLiteral("Output directory does not exist: %1").arg(m_dir->filePath("none")));
        // Takes a good index and removes only its digest. Without it a writer could not tell
        // whether the source is still the file that was indexed, so the index counts as
        // incomplete.
        ParseResult broken = w.parse;
        broken.indexedSha256.clear();
        QCOMPARE(writer.writeAs(w.source, results, upper, broken).message,
                 QStringLiteral("The parser did not provide a complete streaming DXF index."));
        // An index from a parse that did not succeed. With no message of its own the writer uses a
        // general one, and with a message, such as that of a cancelled parse, it passes that one
        // on.
        ParseResult failed;
        QCOMPARE(writer.writeAs(w.source, results, upper, failed).message,
                 QStringLiteral("The source drawing has not been indexed successfully."));
        failed.errorMessage = QStringLiteral("Parsing cancelled.");
        QCOMPARE(writer.writeAs(w.source, results, upper, failed).message, failed.errorMessage);
        // With an empty sourcePath the index is not tied to the path given by the caller. No
        // elsewhere.dxf is ever created here, so the write can succeed only by copying from the
        // file named in the index.
        ParseResult fromMemory = w.parse;
        fromMemory.sourcePath.clear();
        QVERIFY(writer.writeAs(m_dir->filePath("elsewhere.dxf"), results, upper, fromMemory).success);
    }

    // Each writer names what failed where it fails; the words of a path
    // (a folder called "dwg") never change the kind.
    void failureKinds_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::addColumn<QString>("output"); // relative to the test folder
        QTest::addColumn<CadFailureKind>("kind");
        const CadFailureKind unwritable = CadFailureKind::OutputUnwritable;
        // The same bad folders are tried with each writer. The router is asked for a DWG and
        // therefore gets an output name with that suffix, which keeps the suffix check out of the
        // result.
        for (const char *writer : {"replace", "contrast", "router dwg"}) {
            const QByteArray name(writer);
            const QString out = name == "router dwg" ? QStringLiteral("o.dwg") : QStringLiteral("o.dxf");
            // newRow returns a reference, and the lambda gives its address so that each use can
            // stream into the row. Qt copies the row's name, so the temporary byte array may go
            // away afterwards.
            const auto row = [&](const char *what) { return &QTest::newRow(QByteArray(name + what).constData()); };
            if (name != "router dwg") {
                *row(": missing folder") << QString::fromLatin1(name) << "none/" + out << unwritable;
                *row(": missing folder named dwg") << QString::fromLatin1(name) << "dwg/" + out << unwritable;
                *row(": missing folder named DXF") << QString::fromLatin1(name) << "DXF/" + out << unwritable;
            }
            *row(": folder is a file") << QString::fromLatin1(name) << "in.dxf/" + out << unwritable;
            *row(": under a file named dwg") << QString::fromLatin1(name) << "dwg.txt/dwg/" + out << unwritable;
        }
        QTest::newRow("replace: DWG-named output") << QStringLiteral("replace") << QStringLiteral("o.dwg")
                                                   << CadFailureKind::Conversion;
        QTest::newRow("contrast: DWG-named output") << QStringLiteral("contrast") << QStringLiteral("o.dwg")
                                                    << CadFailureKind::Conversion;
        QTest::newRow("contrast: over its source") << QStringLiteral("contrast") << QStringLiteral("in.dxf")
                                                   << CadFailureKind::Task;
    }
    void failureKinds()
    {
        QFETCH(QString, writer);
        QFETCH(QString, output);
        QFETCH(CadFailureKind, kind);
        Drawing drawing;
        drawing.entities = textEntity("1A", "one");
        const QString source = put("in.dxf", drawing.bytes());
        // A plain file whose name looks like a drawing. Paths such as "dwg.txt/dwg/o.dxf" need it
        // to be a folder, so they cannot be created.
        put("dwg.txt", "not a folder");
        const ParseResult parse = parseFile(source);
        QVERIFY(parse.success);
        TaskConfig config;
        config.sourceLang = QStringLiteral("en");
        config.targetLang = QStringLiteral("zh-CN");
        // The append mode goes to the contrast writer and replace to the others, so configuration
        // and writer agree and the failure comes from the path alone.
        config.cadWriteMode = writer == QLatin1String("contrast") ? CadWriteMode::Append : CadWriteMode::Replace;
        config.cadOutputFormat = writer == QLatin1String("router dwg") ? CadOutputFormat::Dwg : CadOutputFormat::Dxf;
        const QString target = m_dir->filePath(output);
        const QList<TranslationResult> results{ok("1A", QStringLiteral("一"))};
        const WriteResult result = writer == QLatin1String("replace")
            ? NativeDxfWriter().writeAsWithConfig(source, results, target, parse, config, {})
            : writer == QLatin1String("contrast")
            ? NativeCadContrastWriter().writeAsWithConfig(source, results, target, parse, config, {})
            : CadWriterRouter([](const QString &, const QString &) {
                  // Stands in for the converter and reports a failure of the conversion kind. If
                  // the router called it before checking the output folder, the kind would be
                  // wrong and the row would fail.
                  return CadDwgOutputOutcome{false, QStringLiteral("not reached"), CadFailureKind::Conversion};
              }).writeAsWithConfig(source, results, target, parse, config, {});
        QVERIFY(!result.success);
        QVERIFY(!result.message.isEmpty());
        QCOMPARE(result.failureKind, kind);
        // A failed write leaves its source as it was. This matters most for the row that asks to
        // write over the source itself.
        QCOMPARE(TestSupport::readFile(source), drawing.bytes());
    }

    // A write that finds no room is told apart from any other failed write
    // by the error Qt reports (or the errno of a direct write).
    void fullDiskIsNamed()
    {
        // On Linux each write to this device fails with "no space left". The file is unbuffered so
        // that write itself reports the failure; with a buffer it would show only on a flush.
        QFile full(QStringLiteral("/dev/full"));
        if (!full.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            QSKIP("/dev/full is not available");
        QCOMPARE(full.write("0\nEOF\n"), qint64(-1));
        // Qt turns that condition into ResourceError and not into the general write error, and
        // this is the value by which a full disk can be recognised.
        QCOMPARE(full.error(), QFileDevice::ResourceError);
        QCOMPARE(outputFailureKindOfErrno(ENOSPC), CadFailureKind::DiskFull);
        QCOMPARE(outputFailureKindOfErrno(EACCES), CadFailureKind::OutputUnwritable);
        QCOMPARE(outputFailureKindOfErrno(EROFS), CadFailureKind::OutputUnwritable);
    }

    void writesWithoutParseAndInPlace()
    {
        Drawing drawing;
        drawing.entities = textEntity("1A", "one");
        const QString source = put("self.dxf", drawing.bytes());
        // Without an index the writer has to parse the drawing itself, and without an output path
        // the source is also the target. The file is read and replaced under one name.
        const WriteResult result = NativeDxfWriter().write(source, {ok("1A", "two")});
        QVERIFY2(result.success, qPrintable(result.message));
        QCOMPARE(result.outputPath, source);
        QCOMPARE(textOf(parseFile(source), "1A"), QStringLiteral("two"));
    }

    void heightScaling_data()
    {
        QTest::addColumn<double>("scale");
        QTest::addColumn<QString>("height");
        // The source height is 2.5. The scale is held between 0.5 and 1.5, so 2.0 acts as 1.5 and
        // gives 3.75, and 0.2 acts as 0.5 and gives 1.25. A scale that is not a number leaves the
        // height alone.
        QTest::newRow("0.8 of 2.5") << 0.8 << "2";
        QTest::newRow("2.0 clamps to 1.5") << 2.0 << "3.75";
        QTest::newRow("0.2 clamps to 0.5") << 0.2 << "1.25";
        QTest::newRow("1.0 leaves it") << 1.0 << "2.5";
        QTest::newRow("NaN leaves it") << qQNaN() << "2.5";
    }

    void heightScaling()
    {
        QFETCH(double, scale);
        QFETCH(QString, height);
        Drawing drawing;
        // The second text has no translation and must keep its height, since scaling applies to
        // the texts that are written and not to the drawing.
        drawing.entities = textEntity("1A", "one") + textEntity("1B", "kept");
        const Written w = writeSmall(drawing, {ok("1A", "x")}, scale);
        QVERIFY2(w.result.success, qPrintable(w.result.message));
        const ParseResult out = parseFile(w.output);
        QCOMPARE(out.entities.at(0).height, height.toDouble());
        QCOMPARE(out.entities.at(1).height, 2.5);
        // Checks the number as text too: 2.5 times 0.8 appears as "2", without trailing zeros, and
        // directly before the new value.
        QVERIFY(TestSupport::readFile(w.output).contains(QByteArray("\n40\n" + height.toLatin1() + "\n1\nx\n")));
    }

    void sharedSlotsAreWrittenOnce()
    {
        Drawing drawing;
        drawing.entities = textEntity("1A", "one");
        const QString source = put("in.dxf", drawing.bytes());
        ParseResult parse = parseFile(source);
        // Two locations now name the same value and the same height slot. Edits at one offset
        // applied twice would damage the file or scale the height twice, to 1.6.
        parse.textLocations.append(parse.textLocations.first());
        const QString output = m_dir->filePath("out.dxf");
        const WriteResult result = NativeDxfWriter().writeAsScaled(source, {ok("1A", "x")}, output, parse, 0.8, {});
        QVERIFY2(result.success, qPrintable(result.message));
        // Texts are counted per location and edits per place in the file. This gives two texts
        // here but only one value and one height.
        QCOMPARE(result.textsWritten, 2);
        QCOMPARE(result.editsApplied, 2); // the value once, the height once
        QCOMPARE(parseFile(output).entities.at(0).height, 2.0);
    }

    void sourceChangedAfterParse_data()
    {
        // The columns combine: sameSize decides whether the length could reveal the change,
        // settled whether the file's time stamp is trusted, and duringCopy whether the change
        // comes before the write or in the middle of it.
        QTest::addColumn<bool>("sameSize");
        QTest::addColumn<bool>("settled");
        QTest::addColumn<bool>("duringCopy");
        QTest::addColumn<QString>("message");
        const QString changed = "The indexed DXF source changed after text extraction; no output was committed.";
        QTest::newRow("same size") << true << false << false << changed;
        QTest::newRow("other size") << false << false << false
                                    << "The indexed DXF source changed size after text extraction.";
        // A settled stamp spares the write its hash; a change still shows.
        QTest::newRow("settled, same size") << true << true << false << changed;
        QTest::newRow("settled, during the copy") << true << true << true << changed;
    }

    void sourceChangedAfterParse()
    {
        QFETCH(bool, sameSize);
        QFETCH(bool, settled);
        QFETCH(bool, duringCopy);
        QFETCH(QString, message);
        Drawing drawing;
        drawing.entities = textEntity("1A", "one") + textEntity("1B", "two");
        const QString source = put("in.dxf", drawing.bytes());
        ParseResult parse = parseFile(source);
        // The stamp of a file written a moment ago is valid but not settled: another write so soon
        // after might leave the same time, so it cannot prove that the content is unchanged.
        QVERIFY(parse.indexedStamp.valid);
        QVERIFY(!parse.indexedStamp.settled); // written just now
        // As if the file were old: its change time cannot be set back.
        parse.indexedStamp.settled = settled;
        QByteArray changed = drawing.bytes();
        // "TWO" keeps the file size and can be noticed only through the content or the stamp,
        // while "twos" adds one byte.
        changed.replace("two", sameSize ? "TWO" : "twos");
        if (!duringCopy)
            TestSupport::writeFile(source, changed);
        // Serves as the progress callback and changes the source once, after some bytes have been
        // copied. It returns true each time, so the write is not cancelled and has to find the
        // change by itself.
        const auto changeOnce = [&, done = false](qint64 copied, qint64) mutable {
            if (duringCopy && !done && copied > 0) {
                // In place: the open source stays the file that changes.
                QFile file(source);
                // ReadWrite does not truncate and keeps the same file, so the writer's open handle
                // sees the new bytes. Replacing the file under its name would leave that handle on
                // the old content.
                if (file.open(QIODevice::ReadWrite))
                    file.write(changed);
                done = true;
            }
            return true;
        };
        // An output from before must survive the refusal, which shows that the writer replaces it
        // only once the copy has been accepted.
        const QString output = put("out.dxf", "previous output");
        const WriteResult result = NativeDxfWriter().writeAs(source, {ok("1A", "x")}, output, parse, changeOnce);
        QVERIFY(!result.success);
        QCOMPARE(result.message, message);
        QCOMPARE(TestSupport::readFile(output), QByteArray("previous output"));
        QCOMPARE(TestSupport::readFile(source), changed);
        // The source and the earlier output are the only files, so the abandoned copy was removed.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList({"in.dxf", "out.dxf"}));
    }

    // The copy hands the output the spans between edits straight from each
    // 1 MiB piece of the source: edits at the edges of pieces, of the file,
    // over whole pieces and by the thousand in one piece give what applying
    // them one by one gives.
    void patchedCopyLayouts_data()
    {
        QTest::addColumn<QList<DxfByteEdit>>("edits");
        // The size of one piece in bytes, 1 MiB. The source has exactly three, so offset 3 * piece
        // is the end of the file and an edit of length 0 there appends.
        constexpr qint64 piece = 1048576;
        const auto edit = [](qint64 offset, qint64 length, const QByteArray &bytes) {
            return DxfByteEdit{offset, length, bytes};
        };
        QTest::newRow("none") << QList<DxfByteEdit>{};
        QTest::newRow("at the start and the end")
            << QList<DxfByteEdit>{edit(0, 4, "head"), edit(3 * piece - 2, 2, "tail!"), edit(3 * piece, 0, "+end")};
        // The first edit removes three bytes before the boundary and four after it, so it starts
        // in one piece and ends in the next. The second replaces the first byte of the third
        // piece.
        QTest::newRow("across piece boundaries")
            << QList<DxfByteEdit>{edit(piece - 3, 7, "x"), edit(2 * piece, 1, "at the second boundary")};
        // The removed range ends at 2 * piece + 107: the rest of the first piece, the whole second
        // one and the start of the third. The copy has to pass a piece from which it takes
        // nothing.
        QTest::newRow("over whole pieces") << QList<DxfByteEdit>{edit(100, 2 * piece + 7, "short")};
        // Edits at one offset apply in list order: "first" and "second" go in, then the bytes 500
        // to 509 and 510 to 514 are dropped, and "after" stands before byte 515. A sort that
        // changed the order of equal offsets would break this.
        QTest::newRow("inserts at one offset and deletions")
            << QList<DxfByteEdit>{edit(500, 0, "first"), edit(500, 0, "second"), edit(500, 10, {}),
                                  edit(510, 5, {}), edit(515, 0, "after")};
        // The last edit starts at 200 + 4999 * 40 = 200160, still inside the first piece. Three
        // bytes are replaced by one to four digits, so the output position moves both ways against
        // the source.
        QList<DxfByteEdit> many;
        for (int i = 0; i < 5000; ++i)
            many << edit(200 + i * 40, 3, QByteArray::number(i));
        QTest::newRow("thousands in one piece") << many;
    }

    void patchedCopyLayouts()
    {
        QFETCH(QList<DxfByteEdit>, edits);
        QByteArray source(3 * 1048576, Qt::Uninitialized);
        // The letter depends on the position in a way that does not simply repeat after a few
        // bytes, so a span taken from the wrong offset shows as a difference.
        for (qsizetype i = 0; i < source.size(); ++i)
            source[i] = char('a' + (i * 7 + i / 97) % 26);
        // The index is filled by hand with just what the copy is given here: path, size and
        // digest. No parse is needed, and the source need not be a drawing.
        ParseResult parse;
        parse.success = true;
        parse.indexedDxfPath = put("in.dxf", source);
        parse.indexedSize = source.size();
        parse.indexedSha256 = QCryptographicHash::hash(source, QCryptographicHash::Sha256);
        QByteArray expected;
        // The simple model for comparison: at is the next source byte not yet used. Each edit adds
        // the bytes up to its offset and then its replacement, so the edits must be sorted and
        // must not overlap.
        qint64 at = 0;
        for (const DxfByteEdit &edit : std::as_const(edits)) {
            expected += source.mid(at, edit.offset - at) + edit.bytes;
            at = edit.offset + edit.length;
        }
        expected += source.mid(at);

        const QString output = m_dir->filePath(QStringLiteral("out.dxf"));
        QString error;
        QVERIFY2(DxfWriteSupport::writePatchedCopy(parse, output, edits, {}, &error), qPrintable(error));
        QVERIFY(TestSupport::readFile(output) == expected);

        // Hashed as copied: a digest that does not match commits nothing.
        parse.indexedSha256 = QCryptographicHash::hash("other", QCryptographicHash::Sha256);
        // The first call left a file here. It has to go, otherwise its presence would hide whether
        // the refused copy wrote an output.
        QFile::remove(output);
        CadFailureKind failure = CadFailureKind::Unclassified;
        // Separate from the kind of failure: it tells a caller that the source no longer matches
        // its index, which the kind Conversion alone does not say.
        bool sourceChanged = false;
        QVERIFY(!DxfWriteSupport::writePatchedCopy(parse, output, edits, {}, &error, &failure, {}, &sourceChanged));
        QCOMPARE(failure, CadFailureKind::Conversion);
        QVERIFY(sourceChanged);
        QVERIFY(!QFile::exists(output));
    }

    void existingOutputReplaced()
    {
        Drawing drawing;
        drawing.entities = textEntity("1A", "one");
        const QString source = put("in.dxf", drawing.bytes());
        // The target exists already with unrelated content. It is replaced as a whole, so nothing
        // of the old text may remain in front of or behind the new drawing.
        const QString output = put("out.dxf", "previous output");
        QVERIFY(NativeDxfWriter().writeAs(source, {ok("1A", "x")}, output, parseFile(source)).success);
        QCOMPARE(textOf(parseFile(output), "1A"), QStringLiteral("x"));
        QCOMPARE(TestSupport::readFile(source), drawing.bytes());
    }

    void progressAndCancel_data()
    {
        // The number of the callback call that answers false. Call 1 comes before any byte is
        // copied, and call 3 lies inside the copy.
        QTest::addColumn<int>("refuseAt");
        QTest::newRow("first call") << 1;
        QTest::newRow("during the copy") << 3;
    }

    void progressAndCancel()
    {
        QFETCH(int, refuseAt);
        Drawing drawing;
        drawing.entities = textEntity("1A", "one");
        // Large enough to take several 1 MiB pieces.
        for (int i = 0; i < 40000; ++i)
            drawing.entities << textEntity(QString::number(0x1000 + i, 16), QStringLiteral("filler text %1").arg(i));
        const QString source = put("in.dxf", drawing.bytes());
        const ParseResult parse = parseFile(source);
        // A guard on the test's own data: a drawing that fits into one piece would have too few
        // calls for a refusal in the middle of the copy.
        QVERIFY(parse.indexedSize > 3 * 1048576);
        const QString output = put("out.dxf", "previous output");
        QList<QPair<qint64, qint64>> calls;
        // Records each call and then answers whether to go on. With refuseAt 3 the first two calls
        // see sizes 1 and 2 and return true, and the third returns false.
        const WriteProgressCallback progress = [&](qint64 done, qint64 total) {
            calls.append({done, total});
            return calls.size() < refuseAt;
        };
        const WriteResult result = NativeDxfWriter().writeAs(source, {ok("1A", "x")}, output, parse, progress);
        QVERIFY(!result.success);
        QCOMPARE(result.message, QStringLiteral("Writing cancelled."));
        QCOMPARE(result.failureKind, CadFailureKind::Cancelled);
        // The first call reports zero bytes of the full size, so a caller knows the total before
        // the copy begins.
        QCOMPARE(calls.first(), qMakePair(qint64(0), parse.indexedSize));
        // After a refusal the callback is not asked again, and the writer gives up instead of
        // finishing the piece list.
        QCOMPARE(calls.size(), refuseAt);
        QCOMPARE(TestSupport::readFile(output), QByteArray("previous output"));
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList({"in.dxf", "out.dxf"}));

        calls.clear();
        const WriteResult full = NativeDxfWriter().writeAs(
            source, {ok("1A", "x")}, output, parse, [&](qint64 done, qint64 total) {
                calls.append({done, total});
                return true;
            });
        QVERIFY(full.success);
        // The last call reports the full size as done. More than 3 MiB need at least four pieces,
        // which gives the lower limit for the number of calls.
        QCOMPARE(calls.last(), qMakePair(parse.indexedSize, parse.indexedSize));
        QVERIFY(calls.size() >= 4);
    }

    void baseClassDropsProgress()
    {
        const PlainWriter writer;
        // The calls go through the base reference because PlainWriter declares write and writeAs
        // itself, which hides the inherited overloads that take a callback.
        const IWriter &base = writer;
        bool called = false;
        // The comma expression notes the call and then returns false. If the callback were used
        // after all, it would both set the flag and ask for cancellation.
        const WriteProgressCallback progress = [&](qint64, qint64) { return called = true, false; };
        QVERIFY(base.write(QStringLiteral("a.dxf"), {}, ParseResult(), progress).success);
        QVERIFY(base.writeAs(QStringLiteral("a.dxf"), {}, QStringLiteral("b.dxf"), ParseResult(), progress).success);
        QVERIFY(base.writeAs(QStringLiteral("a.dxf"), {}, QStringLiteral("b.dxf"), ParseResult(), {}).success);
        QCOMPARE(writer.calls, 3);
        QVERIFY(!called);
    }

    void configPassesFontScale()
    {
        Drawing drawing;
        drawing.entities = textEntity("1A", "one");
        const QString source = put("in.dxf", drawing.bytes());
        const QString output = m_dir->filePath("out.dxf");
        TaskConfig config;
        // The scale comes in through the task configuration here, not as an argument: 2.5 times
        // 0.8 must read back as 2, the same as writeAsScaled gives.
        config.drawingFontScale = 0.8;
        const WriteResult result =
            NativeDxfWriter().writeAsWithConfig(source, {ok("1A", "x")}, output, parseFile(source), config, {});
        QVERIFY2(result.success, qPrintable(result.message));
        QCOMPARE(parseFile(output).entities.at(0).height, 2.0);
    }

    // MTEXT planning on real records of a parsed drawing.
    void mtextPlans_data()
    {
        QTest::addColumn<QStringList>("entity");
        QTest::addColumn<QByteArray>("value");
        // Holds only the end of the message. The shared beginning with the handle is added in
        // mtextPlans, and a failing plan must have no edits.
        QTest::addColumn<QString>("reason"); // empty: the plan succeeds
        QTest::addColumn<QByteArray>("lastValue");

        const QString a250(250, QLatin1Char('a'));
        // The new value goes into group 1 as a whole and the three group 3 chunks are emptied. The
        // records stay in place, so no pair is added or removed.
        QTest::newRow("chunks and group 1") << mtextEntity("2A", {"c1", "c2", "c3"}, "end") << QByteArray("new")
                                            << QString() << QByteArray("new");
        // A plain value of exactly 250 characters gets an empty group behind it, which makes the
        // stored length differ from a chunk boundary without changing the text shown.
        QTest::newRow("250 plain gets {}") << mtextEntity("2A", {}, "x") << QByteArray(250, 'a') << QString()
                                           << QByteArray(250, 'a') + "{}";
        QTest::newRow("248 plain stays") << mtextEntity("2A", {}, "x") << QByteArray(248, 'a') << QString()
                                         << QByteArray(248, 'a');
        // The length asks for the suffix, but after a single backslash "{" would read as an
        // escaped brace. Since the pair can be added neither there nor left out, the value is
        // refused.
        QTest::newRow("250 ending in backslash")
            << mtextEntity("2A", {}, "x") << QByteArray(249, 'a') + "\\" << "unsafe replacement suffix escape."
            << QByteArray();
        // The paragraph code counts with its two characters: 248 + 2 + 250 = 500, again a multiple
        // of 250.
        QTest::newRow("500 with \\P gets {}") << mtextEntity("2A", {}, "x") << QByteArray(248, 'a') + "\\P"
                                                    + QByteArray(250, 'b')
                                              << QString() << QByteArray(248, 'a') + "\\P" + QByteArray(250, 'b') + "{}";
        // The height code has 6 characters, and 6 + 494 = 500. The length is the same as in the
        // row before, but the formatting code makes the suffix unnecessary.
        QTest::newRow("500 with height code stays")
            << mtextEntity("2A", {}, "x") << "\\H2.5;" + QByteArray(494, 'a') << QString()
            << "\\H2.5;" + QByteArray(494, 'a');
        // The value has 256 bytes, yet the escape stands for one character, so it counts 249 + 1 =
        // 250 and gets the suffix.
        QTest::newRow("escape counts as one character")
            << mtextEntity("2A", {}, "x") << QByteArray(249, 'a') + "\\U+4E2D" << QString()
            << QByteArray(249, 'a') + "\\U+4E2D{}";
        QTest::newRow("second handle") << mtextEntity("2A", {}, "x", {"5", "2B"}) << QByteArray("n")
                                       << "entity handle does not match the text index." << QByteArray();
        // A line feed inside a value would end its line and turn the rest into a group code, so
        // the planner refuses it instead of converting it.
        QTest::newRow("line feed in value") << mtextEntity("2A", {}, "x") << QByteArray("a\nb")
                                            << "unsafe text write bounds." << QByteArray();
        // The group 1 here belongs to the embedded object's own data. Writing the translation
        // there would damage the object and leave the text unchanged.
        QTest::newRow("group 1 inside Embedded Object")
            << mtextEntity("2A", {"head"}, QString(), {"101", "Embedded Object", "70", "1", "1", "tail"})
            << QByteArray("n") << "text group inside Embedded Object." << QByteArray();
        QTest::newRow("xdata then text group")
            << mtextEntity("2A", {}, "x", {"1001", "APP", "1000", "v", "44", "1"}) << QByteArray("n")
            << "ambiguous text or geometry after XDATA." << QByteArray();
        // Application groups are accepted when they open and close around pairs that have nothing
        // to do with the text. The rows after this one break one condition each: no end, text
        // inside, an end without a start, a start after the extended data.
        QTest::newRow("app data around the text")
            << mtextEntity("2A", {}, "x", {"102", "{ACAD_REACTORS", "330", "1", "102", "}"}) << QByteArray("n")
            << QString() << QByteArray("n");
        QTest::newRow("unclosed app data") << mtextEntity("2A", {}, "x", {"102", "{ACAD_REACTORS", "330", "1"})
                                           << QByteArray("n") << "unclosed application-data group." << QByteArray();
        QTest::newRow("text inside app data")
            << mtextEntity("2A", {}, "x", {"102", "{ACAD_REACTORS", "1", "y", "102", "}"}) << QByteArray("n")
            << "ambiguous application-data text scope." << QByteArray();
        QTest::newRow("app data closed twice") << mtextEntity("2A", {}, "x", {"102", "}"}) << QByteArray("n")
                                               << "ambiguous application-data scope." << QByteArray();
        QTest::newRow("app data after XDATA")
            << mtextEntity("2A", {}, "x", {"1001", "APP", "1000", "v", "102", "{ACAD_REACTORS", "102", "}"})
            << QByteArray("n") << "ambiguous application-data scope." << QByteArray();
        QTest::newRow("embedded object after XDATA")
            << mtextEntity("2A", {}, "x", {"1001", "APP", "101", "Embedded Object", "70", "1", "10", "0"})
            << QByteArray("n") << "ambiguous text or geometry after XDATA." << QByteArray();
        // Extended data after the object is accepted, while the row above has the two in the
        // opposite order and is refused. The order decides whose pairs the later groups are.
        QTest::newRow("embedded object with XDATA inside is fine before its end")
            << mtextEntity("2A", {}, "x", {"101", "Embedded Object", "70", "1", "10", "0", "1001", "APP"})
            << QByteArray("n") << QString() << QByteArray("n");
        QTest::newRow("embedded object kept")
            << mtextEntity("2A", {"head"}, "x", {"101", "Embedded Object", "70", "1", "10", "0", "20", "0"})
            << QByteArray("n") << QString() << QByteArray("n");
        QTest::newRow("embedded object too short")
            << mtextEntity("2A", {}, "x", {"101", "Embedded Object", "70", "1"}) << QByteArray("n")
            << "incomplete or inconsistent text record." << QByteArray();
        QTest::newRow("embedded object not starting with 70")
            << mtextEntity("2A", {}, "x", {"101", "Embedded Object", "10", "0", "70", "1"}) << QByteArray("n")
            << "ambiguous embedded-object payload." << QByteArray();
        QTest::newRow("two embedded objects")
            << mtextEntity("2A", {}, "x", {"101", "Embedded Object", "70", "1", "10", "0", "101", "Embedded Object"})
            << QByteArray("n") << "duplicate Embedded Object marker." << QByteArray();
        QTest::newRow("other group 101") << mtextEntity("2A", {}, "x", {"101", "Something"}) << QByteArray("n")
                                         << "unsupported group 101 marker." << QByteArray();
        QTest::newRow("subclass after the text") << mtextEntity("2A", {}, "x", {"100", "AcDbOther"})
                                                 << QByteArray("n") << "ambiguous primary text subclass."
                                                 << QByteArray();
    }

    // An MTEXT whose last chunk is missing (only group 3 before its embedded
    // object): the extension dictionary is the one group allowed before it.
    void mtextMissingTailRefusals_data()
    {
        QTest::addColumn<QStringList>("afterHandle");
        QTest::addColumn<QStringList>("embedded");
        QTest::addColumn<QString>("reason"); // empty: planned
        // A complete embedded object as the rows share it. Rows that want a broken one give their
        // own list instead.
        const QStringList object = {"101", "Embedded Object", "70", "1", "10", "0", "20", "0"};
        QTest::newRow("plain") << QStringList() << object << QString();
        // The dictionary group is accepted only with a single group 360 that holds a hexadecimal
        // handle. The next rows change the handle, add another group and use another kind of
        // group.
        QTest::newRow("extension dictionary")
            << QStringList{"102", "{ACAD_XDICTIONARY", "360", "1F", "102", "}"} << object << QString();
        QTest::newRow("dictionary handle not hexadecimal")
            << QStringList{"102", "{ACAD_XDICTIONARY", "360", "XYZ", "102", "}"} << object
            << "invalid extension dictionary handle before embedded MTEXT.";
        QTest::newRow("dictionary with another group")
            << QStringList{"102", "{ACAD_XDICTIONARY", "360", "1F", "330", "1", "102", "}"} << object
            << "invalid extension dictionary group before embedded MTEXT.";
        QTest::newRow("reactors before the object")
            << QStringList{"102", "{ACAD_REACTORS", "330", "1", "102", "}"} << object
            << "unsupported application-data group before embedded MTEXT.";
        QTest::newRow("XDATA inside the object")
            << QStringList() << QStringList{"101", "Embedded Object", "70", "1", "1001", "APP", "10", "0"}
            << "ambiguous embedded-object payload.";
        QTest::newRow("app data inside the object")
            << QStringList() << QStringList{"101", "Embedded Object", "70", "1", "102", "{X", "102", "}"}
            << "ambiguous application-data scope.";
    }

    void mtextMissingTailRefusals()
    {
        QFETCH(QStringList, afterHandle);
        QFETCH(QStringList, embedded);
        QFETCH(QString, reason);
        Drawing drawing;
        // Written out pair by pair because the extra groups belong directly behind the handle,
        // before the first subclass, where mtextEntity has no place for them.
        drawing.entities = QStringList{"0", "MTEXT", "5", "2A"} + afterHandle
            + QStringList{"100", "AcDbEntity", "8", "0", "100", "AcDbMText", "10", "0", "20", "0", "40", "3",
                          "3", "first", "3", "second"}
            + embedded + textEntity("1A", "after");
        const QString source = put("in.dxf", drawing.bytes());
        const ParseResult parse = parseFile(source);
        QVERIFY2(parse.success, qPrintable(parse.errorMessage));
        const DxfTextLocation *location = locationOf(parse, "2A");
        // planMissingMTextTail applies only to records made of group 3 chunks without a group 1.
        // Checking it first makes sure that a refusal below comes from the groups around the text.
        QVERIFY(location && hasOnlyMTextContinuations(*location));
        const MTextWritePlan plan = planMissingMTextTail(source, parse.indexedSize, *location, "new");
        if (reason.isEmpty()) {
            QVERIFY2(plan.ok, qPrintable(plan.message));
            return;
        }
        QVERIFY(!plan.ok);
        QCOMPARE(plan.message, QStringLiteral("MTEXT write failed for 2A: ") + reason);
    }

    void mtextPlans()
    {
        QFETCH(QStringList, entity);
        QFETCH(QByteArray, value);
        QFETCH(QString, reason);
        QFETCH(QByteArray, lastValue);
        Drawing drawing;
        // A TEXT follows the MTEXT, so the record ends at another entity's group 0, a boundary the
        // planner can verify.
        drawing.entities = entity + textEntity("1A", "after");
        const QString source = put("in.dxf", drawing.bytes());
        const ParseResult parse = parseFile(source);
        QVERIFY2(parse.success, qPrintable(parse.errorMessage));
        const DxfTextLocation *location = locationOf(parse, "2A");
        QVERIFY(location);
        // The file is passed in unopened and is used again for validateMTextSource below, so both
        // calls have to cope with the state they find it in.
        QFile file(source);
        const MTextWritePlan plan = planMTextWrite(file, parse.indexedSize, *location, value);
        if (!reason.isEmpty()) {
            QVERIFY(!plan.ok);
            QVERIFY(plan.edits.isEmpty());
            QCOMPARE(plan.message, QStringLiteral("MTEXT write failed for 2A: ") + reason);
            return;
        }
        QVERIFY2(plan.ok, qPrintable(plan.message));
        QVERIFY(validateMTextSource(file, parse.indexedSize, *location).ok);
        QCOMPARE(plan.edits.size(), location->valueSlots.size());
        // There is one edit for each value slot, in file order and with the slot's own offset and
        // length. Only the last one carries text, the others empty their line.
        for (qsizetype i = 0; i < plan.edits.size(); ++i) {
            QCOMPARE(plan.edits.at(i).offset, location->valueSlots.at(i).offset);
            QCOMPARE(plan.edits.at(i).length, location->valueSlots.at(i).length);
            QCOMPARE(plan.edits.at(i).bytes, i + 1 == plan.edits.size() ? lastValue : QByteArray());
        }
        // The suffix function and the plan have to agree: the function gives "{}" for a value
        // exactly when the planned value ends with it. Refused values have left the test before
        // this point.
        QCOMPARE(mtextPlainBoundarySuffix(value) == "{}", lastValue == value + "{}");
    }

    void mtextMissingTail()
    {
        Drawing drawing;
        drawing.entities = mtextEntity("2A", {"first", "second"}, QString(), {"73", "1"}) + textEntity("1A", "a");
        QByteArray bytes = drawing.bytes();
        // Indents the code of the last chunk, as many exporters do. The plan then has to change
        // the digit and keep the blanks, so "  3" becomes "  1".
        bytes.replace("\n3\nsecond\n", "\n  3\nsecond\n");
        const QString source = put("in.dxf", bytes);
        const ParseResult parse = parseFile(source);
        const DxfTextLocation *location = locationOf(parse, "2A");
        QVERIFY(location && hasOnlyMTextContinuations(*location));
        const MTextWritePlan plan = planMissingMTextTail(source, parse.indexedSize, *location, "new");
        QVERIFY2(plan.ok, qPrintable(plan.message));
        // One edit for the code line of the last chunk and one for each of the two values. Code
        // and value are separate edits because the line end between them stays as it is.
        QCOMPARE(plan.edits.size(), 3);
        QCOMPARE(plan.edits.at(0).bytes, QByteArray("  1"));
        QCOMPARE(bytes.mid(plan.edits.at(0).offset, plan.edits.at(0).length), QByteArray("  3"));

        // The in-place writer turns the record into one group 1 value.
        const QString output = m_dir->filePath("out.dxf");
        QVERIFY(NativeDxfWriter().writeAs(source, {ok("2A", "new")}, output, parse).success);
        // The first chunk remains as an empty group 3, the second has become the group 1 with the
        // text, and the pair 73 that followed the text still follows it.
        QVERIFY(TestSupport::readFile(output).contains("\n3\n\n  1\nnew\n73\n"));
        QCOMPARE(textOf(parseFile(output), "2A"), QStringLiteral("new"));

        const DxfTextLocation *plain = locationOf(parse, "1A");
        // A TEXT with its group 1 in place has nothing to repair. The planner says so instead of
        // planning a write that would do harm.
        QCOMPARE(planMissingMTextTail(source, parse.indexedSize, *plain, "x").message,
                 QStringLiteral("MTEXT write failed for 1A: not a missing-tail record."));
    }

    void mtextAtEndOfData()
    {
        const QByteArray tail("0\nENDSEC\n0\nEOF\n");
        QByteArray bytes = Drawing().bytes();
        // Removes the end of the section and of the file, so the MTEXT added next is the last
        // thing in the data.
        bytes.chop(tail.size());
        bytes += pairs(mtextEntity("2A", {}, "x"));
        // The reader refuses a drawing cut after its last MTEXT; the planner
        // still refuses an entity whose end is the end of the data.
        const QString source = put("in.dxf", bytes);
        QCOMPARE(parseFile(source).readError.kind, DxfReadError::Kind::CutShort);
        const ParseResult parse = parseFile(put("whole.dxf", bytes + tail));
        QVERIFY2(parse.success, qPrintable(parse.errorMessage));
        // The complete drawing has the same bytes in front, so its location fits the cut file as
        // well, with entityEnd exactly at the cut file's size. That is how a location is obtained
        // for a file the reader refuses.
        QCOMPARE(locationOf(parse, "2A")->entityEnd, qint64(bytes.size()));
        QFile file(source);
        QCOMPARE(planMTextWrite(file, bytes.size(), *locationOf(parse, "2A"), "n").message,
                 QStringLiteral("MTEXT write failed for 2A: unverified entity end boundary."));
    }

    void chineseStyles_data()
    {
        QTest::addColumn<QStringList>("styles");
        QTest::addColumn<QStringList>("entities");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("translation");
        QTest::addColumn<int>("newStyles");

        // The two entities write the style name in different letter case. They mean one table
        // record, so a single new style has to serve both.
        const QStringList two = textEntity("1A", "one", "LATIN") + textEntity("1B", "two", "latin");
        const QStringList latin = {"STANDARD|txt|", "LATIN|romans.shx|"};
        QTest::newRow("two texts, one new style") << latin << two << "AC1018" << "中文" << 1;
        QTest::newRow("English adds none") << latin << two << "AC1018" << "English" << 0;
        // A Chinese drawing translated into English that keeps some of its
        // Chinese shows no character its styles did not show before.
        const QStringList chinese = textEntity("1A", "备注 材料", "LATIN") + textEntity("1B", "备注 材料", "latin");
        // The characters kept from the source were already shown, or not shown, by the old style,
        // so they are no reason for a new one. The next row adds characters the source did not
        // have and does get a style.
        QTest::newRow("source's own Chinese adds none") << latin << chinese << "AC1021" << "Remarks 备注 材料" << 0;
        QTest::newRow("new Chinese beside the source's") << latin << chinese << "AC1021" << "备注 阀门" << 1;
        QTest::newRow("inline font code adds none") << latin << two << "AC1018" << "\\fSimSun;中文" << 0;
        QTest::newRow("simsun in any case") << QStringList{"STANDARD|txt|", "LATIN|SimSun.TTF|"} << two << "AC1018"
                                            << "中文" << 0;
        QTest::newRow("big font") << QStringList{"STANDARD|txt|", "LATIN|romans.shx|gbcbig.shx"} << two << "AC1018"
                                  << "中文" << 0;
        // Without group 7 the text uses STANDARD, so the new name is derived from that style and
        // the style pair is inserted.
        QTest::newRow("TEXT without group 7") << latin << textEntity("1A", "one") << "AC1018" << "中文" << 1;
        // An attribute takes its style in its text part, as TEXT does.
        QTest::newRow("ATTRIB without group 7")
            << latin << textEntity("1A", "one", QString(), "2.5", "ATTRIB") << "AC1018" << "中文" << 1;
        // The drawing already has a style with the name the planner would choose, but with another
        // font. The planner must not reuse it and adds "_1" to the name.
        QTest::newRow("name taken") << QStringList{"STANDARD|txt|", "LATIN|romans.shx|",
                                                   "ZVK_CN_" + QCryptographicHash::hash("LATIN:PingFang.ttc",
                                                                                        QCryptographicHash::Sha256)
                                                                   .toHex()
                                                                   .left(12)
                                                                   .toUpper() + QStringLiteral("|simhei.ttf|")}
                                    << two << "AC1018" << "中文" << 1;
    }

    void chineseStyles()
    {
        QFETCH(QStringList, styles);
        QFETCH(QStringList, entities);
        QFETCH(QString, version);
        QFETCH(QString, translation);
        QFETCH(int, newStyles);
        Drawing drawing;
        drawing.styles = styles;
        drawing.entities = entities;
        drawing.version = version;
        const ParseResult parse = parseFile(put("in.dxf", drawing.bytes()));
        QList<CadChineseFontTarget> targets;
        // Each text of the drawing becomes a target with the same translation, and the third field
        // allows its entity to be changed to the new style.
        for (const TextEntity &entity : parse.entities)
            targets.append({entity.id, translation, true});
        const CadChineseFontPlan plan = planCadChineseFonts(parse, targets, 0);
        const QHash<QString, QByteArray> reported = reportedStyles(targets, plan);
        // A style's name is the fixed beginning and the first 12 hexadecimal digits of a digest
        // over the source style and the font. The same pair thus gives the same name in each run.
        const QByteArray digest =
            QCryptographicHash::hash("LATIN:PingFang.ttc", QCryptographicHash::Sha256).toHex().left(12).toUpper();
        const QByteArray base = "ZVK_CN_" + digest;
        if (newStyles == 0) {
            QVERIFY(plan.edits.isEmpty());
            QVERIFY(reported.isEmpty());
            // No record was added, so no handle was used up either.
            QCOMPARE(plan.maxHandle, parse.maxHandle);
            return;
        }
        QCOMPARE(plan.maxHandle, parse.maxHandle + 1);
        // Three cases: the name already taken gets a number, the rows without group 7 derive their
        // name from STANDARD, and the others use the name built from LATIN.
        const QByteArray expectedName = QTest::currentDataTag() == QByteArray("name taken") ? base + "_1"
            : QTest::currentDataTag() == QByteArray("TEXT without group 7")
                || QTest::currentDataTag() == QByteArray("ATTRIB without group 7")
            ? "ZVK_CN_"
                + QCryptographicHash::hash("STANDARD:PingFang.ttc", QCryptographicHash::Sha256)
                      .toHex()
                      .left(12)
                      .toUpper()
            : base;
        for (const TextEntity &entity : parse.entities)
            QCOMPARE(reported.value(entity.id), expectedName);

        // Applied through the writer: one STYLE record, the count raised,
        // the entities pointing at it, $HANDSEED above the new handle.
        const QString output = m_dir->filePath("out.dxf");
        QList<TranslationResult> results;
        for (const TextEntity &entity : parse.entities)
            results.append(ok(entity.id, translation));
        const WriteResult result = NativeDxfWriter().writeAs(m_dir->filePath("in.dxf"), results, output, parse);
        QVERIFY2(result.success, qPrintable(result.message));
        const QByteArray out = TestSupport::readFile(output);
        // Counts only "0 STYLE" records. The head of the table has the same word in group 2 and is
        // not counted. However many texts need the style, one record is added.
        QCOMPARE(out.count("\n0\nSTYLE\n"), styles.size() + 1);
        QVERIFY(out.contains(QByteArray("AcDbSymbolTable\n70\n" + QByteArray::number(styles.size() + 1) + "\n")));
        QVERIFY(out.contains(QByteArray("\n2\n" + expectedName + "\n70\n0\n40\n0\n41\n1\n50\n0\n71\n0\n42\n2.5\n3\nPingFang.ttc\n"
                             "4\n\n1001\nACAD\n1000\nPingFang SC\n1071\n34306\n0\nENDTAB\n")));
        const ParseResult reparsed = parseFile(output);
        for (const TextEntity &entity : reparsed.entities)
            QCOMPARE(entity.style, QString::fromLatin1(expectedName));
        QCOMPARE(reparsed.maxHandle, parse.maxHandle + 2); // new style, then $HANDSEED above it
    }

    // Thousands of targets are tested on several threads: each keeps its
    // own verdict, whatever part it falls in; texts with surrogate pairs,
    // whose special codes the regular expression judges, among them.
    // The check of a large write is split into chunks that threads take in
    // turn: every chunk's verdicts come back in file order, and an output
    // that differs in any one chunk is read itself, so that only the text
    // it changed fails.
    void chunkedReadBack_data()
    {
        // One index in the first part, one in the middle and one near the end of the 6000 texts,
        // so that the damage falls into a different chunk each time.
        QTest::addColumn<int>("changed"); // the text whose written value is altered; -1: none
        QTest::newRow("as planned") << -1;
        QTest::newRow("first chunk") << 3;
        QTest::newRow("middle chunk") << 3000;
        QTest::newRow("last chunk") << 5998;
    }
    void chunkedReadBack()
    {
        QFETCH(int, changed);
        // Enough texts, together with the long filler, to make the plan split the file; the test
        // checks below that there really are at least three chunks.
        constexpr int count = 6000;
        Drawing drawing;
        const QString filler = QString(120, QLatin1Char('x'));
        for (int i = 0; i < count; ++i)
            drawing.entities << textEntity(QString::number(0x1000 + i, 16).toUpper(),
                                           QStringLiteral("Valve %1 ").arg(i) + filler);
        const QByteArray source = drawing.bytes();
        const QString input = put("in.dxf", source);
        const ParseResult parse = parseFile(input);
        QCOMPARE(parse.textLocations.size(), count);

        DxfByteEdits edits;
        QSet<QString> keys;
        QList<CadContrastExpectedText> expected;
        for (const DxfTextLocation &location : parse.textLocations) {
            const QString key = DxfLocationIndex::keyOf(location.id);
            // The key is part of each new text, so all values differ and a verdict given to the
            // wrong text would be noticed.
            const QString text = QStringLiteral("Pump %1 of ").arg(key) + filler;
            const DxfValueSlot slot = location.valueSlots.first();
            edits.append(DxfByteEdit{slot.offset, slot.length, text.toLatin1()});
            keys.insert(key);
            expected.append({key, text});
        }
        CadContrastReadBackPlan plan;
        QVERIFY(planContrastReadBack(parse, edits, keys, expected, "\n", &plan));
        // One span for each text, and the last chunk ends with the last span, so the chunks leave
        // no text unchecked.
        QCOMPARE(plan.spans.size(), size_t(count));
        QVERIFY2(plan.chunkEnds.size() >= 3, qPrintable(QString::number(plan.chunkEnds.size())));
        QCOMPARE(plan.chunkEnds.back(), size_t(count));
        CadContrastExpectedReadBack expectedReadBack(parse, edits, plan);

        QByteArray output = source;
        // Applied from the end to the start: the new texts have other lengths, and an edit made
        // early in the file would shift the offsets of those that follow.
        for (qsizetype i = edits.size() - 1; i >= 0; --i)
            output.replace(edits.at(i).offset, edits.at(i).length, edits.at(i).bytes);
        QString changedKey;
        if (changed >= 0) {
            changedKey = DxfLocationIndex::keyOf(parse.textLocations.at(changed).id);
            // The found text is unique, because the key is in it and the words around it are
            // fixed. Position 0 or a failed search would mean that the output was not built as
            // planned.
            const qsizetype at = output.indexOf(QByteArray("Pump " + changedKey.toLatin1() + " of "));
            QVERIFY(at > 0);
            // Changes one letter and no length, so the spans of the plan still fit the file and
            // only the content of this text is wrong.
            output[at + 1] = 'o'; // "Pomp"
        }
        const QString written = put("out.dxf", output);
        QFile file(written);
        QVERIFY(file.open(QIODevice::ReadOnly));
        CadContrastVerdicts verdicts;
        QVERIFY(readBackContrastVerdicts(file, plan, &expectedReadBack, &verdicts));
        QCOMPARE(verdicts.size(), size_t(count));
        for (int i = 0; i < count; ++i) {
            // Verdicts are stored in the order of the plan, so the position of a text is looked up
            // by its key and not taken from the order of the list built above.
            const qsizetype index = plan.expectedIndex.value(expected.at(i).id);
            QVERIFY(index >= 0);
            // Exactly the altered text may differ. The others in the same chunk must still hold,
            // although the chunk as a whole no longer matches.
            const CadContrastVerdict want =
                expected.at(i).id == changedKey ? CadContrastVerdict::Differs : CadContrastVerdict::Holds;
            QVERIFY2(verdicts[size_t(index)] == want, qPrintable(expected.at(i).id));
        }
    }

    void chineseStylesOfManyTargets()
    {
        Drawing drawing;
        drawing.styles = QStringList{"STANDARD|txt|", "LATIN|romans.shx|"};
        QStringList handles;
        for (int i = 0; i < 9000; ++i) {
            // Handles count up from hexadecimal 100, above the handles of the tables, so each of
            // the 9000 entities has its own.
            const QString handle = QString::number(0x100 + i, 16).toUpper();
            handles << handle;
            drawing.entities += textEntity(handle, QStringLiteral("Valve %1").arg(i), "LATIN");
        }
        const ParseResult parse = parseFile(put("in.dxf", drawing.bytes()));
        QCOMPARE(parse.entities.size(), handles.size());
        QList<CadChineseFontTarget> targets;
        QSet<QString> styled;
        for (int i = 0; i < handles.size(); ++i) {
            QString translation = QStringLiteral("阀门 %1").arg(i);
            // The cases are tested in this order and each index falls into one. Indexes 0, 3 and 6
            // bring their own font, 5 and 10 hold a special code, 7 and 14 stay as they are, and
            // 1, 2, 4 and 8 are expected to be styled.
            if (i % 3 == 0)
                translation = QStringLiteral("\\fSimSun;阀门"); // its own font
            else if (i % 5 == 0)
                translation = QStringLiteral("阀门 %%123 \U0001F600"); // a surrogate pair: the expression judges
            else if (i % 7 == 0)
                translation = QStringLiteral("Valve %1").arg(i); // unchanged
            else
                styled.insert(handles.at(i));
            targets.append({handles.at(i), translation, true});
        }
        const CadChineseFontPlan plan = planCadChineseFonts(parse, targets, 0);
        const QHash<QString, QByteArray> styles = reportedStyles(targets, plan);
        // Out of order, a key named twice and one in lower case: each of
        // its targets is told its key's style.
        QList<CadChineseFontTarget> mixed(targets.crbegin(), targets.crend());
        // Targets 1 and 2 are both among the styled ones. The first is repeated as it is and the
        // second with its handle in lower case, which tests the key and not only the spelling.
        mixed.append(targets.at(1));
        mixed.append({targets.at(2).handle.toLower(), targets.at(2).text, true});
        const CadChineseFontPlan mixedPlan = planCadChineseFonts(parse, mixed, 0);
        QCOMPARE(mixedPlan.styleOfTarget.size(), size_t(mixed.size()));
        QVERIFY(reportedStyles(mixed, mixedPlan) == styles);
        // The two extra targets name entities that are already changed. They get an answer but
        // cause no further edit, otherwise one place would be edited twice.
        QCOMPARE(mixedPlan.edits.size(), plan.edits.size());
        QVERIFY(plan.unstyled.isEmpty());
        QCOMPARE(styles.size(), styled.size());
        for (const QString &handle : std::as_const(styled))
            QVERIFY2(styles.contains(handle), qPrintable(handle));
        // One style record and one group 7 edit per styled text, count raised.
        QCOMPARE(plan.edits.size(), styled.size() + 2);
    }

    void chineseStylesLeftAlone()
    {
        // Without $HANDSEED a new record could take a handle in use: no
        // style, and the writer says the Chinese may not show.
        Drawing drawing;
        // LATIN has a font without Chinese characters, so the text does need a new style and the
        // missing $HANDSEED is the only thing that prevents it.
        drawing.styles = QStringList{"STANDARD|txt|", "LATIN|r.shx|"};
        drawing.handseed = false;
        drawing.entities = textEntity("1A", "one", "LATIN");
        const QString input = put("in.dxf", drawing.bytes());
        const ParseResult parse = parseFile(input);
        const CadChineseFontPlan plan = planCadChineseFonts(parse, {{"1A", QStringLiteral("中文"), true}}, 0);
        QVERIFY(plan.edits.isEmpty());
        // The text is named as one left without a style. The write itself goes on, and the writer
        // turns this list into its warning.
        QCOMPARE(plan.unstyled, QStringList{"1A"});
        const WriteResult result =
            NativeDxfWriter().writeAs(input, {ok("1A", QStringLiteral("中文"))}, m_dir->filePath("out.dxf"), parse);
        QVERIFY2(result.success, qPrintable(result.message));
        QVERIFY2(result.warnings.contains(QLatin1String("1A")) && result.warnings.contains(QStringLiteral("中文字体")),
                 qPrintable(result.warnings));
    }

    // A repeated handle is the same handle in any letter case, but not with
    // a leading zero; handles past 16 hex digits or not hex at all are
    // counted too, and so are repeats far apart among many handles.
    void sharedHandleIds_data()
    {
        QTest::addColumn<QStringList>("handles");
        QTest::addColumn<QStringList>("ids");
        // The second "1A" is a repeat of "1a", so it gets the suffix with the number 1, while its
        // own letter case stays in the id. The first occurrence keeps the plain handle.
        QTest::newRow("letter case") << QStringList{"1a", "1A", "1b"} << QStringList{"1a", "1A~DH0001", "1b"};
        QTest::newRow("leading zero") << QStringList{"01A", "1A", "01a", "0", "00", "0"}
                                      << QStringList{"01A", "1A", "01a~DH0001", "0", "00", "0~DH0001"};
        // The number counts the repeats of one handle: "g1" is the first repeat of "G1" and the
        // next "G1" is the second. "1G" is another handle and starts at none.
        QTest::newRow("not hex") << QStringList{"G1", "g1", "G1", "1G"}
                                 << QStringList{"G1", "g1~DH0001", "G1~DH0002", "1G"};
        // Sixteen digits still fit into a 64-bit number and seventeen do not. Dropping the upper
        // digits would confuse these two handles, so both lengths are tested with a repeat.
        QTest::newRow("16 and 17 digits")
            << QStringList{"FFFFFFFFFFFFFFFF", "ffffffffffffffff", "FFFFFFFFFFFFFFF", "1FFFFFFFFFFFFFFFF",
                           "1ffffffffffffffff"}
            << QStringList{"FFFFFFFFFFFFFFFF", "ffffffffffffffff~DH0001", "FFFFFFFFFFFFFFF", "1FFFFFFFFFFFFFFFF",
                           "1ffffffffffffffff~DH0001"};
        QStringList many;
        // The step of 4099 spreads the handles over a wide range without repeating one, so the
        // three repeats added below are the only ones.
        for (int i = 0; i < 3000; ++i)
            many << QString::number(0x100 + i * 4099, 16).toUpper();
        QStringList manyIds = many;
        const QStringList repeated = {many.first().toLower(), many.last(), many.at(1500)};
        many << repeated;
        for (const QString &handle : repeated)
            manyIds << handle + "~DH0001";
        QTest::newRow("repeats among many") << many << manyIds;
    }

    void sharedHandleIds()
    {
        QFETCH(QStringList, handles);
        QFETCH(QStringList, ids);
        Drawing drawing;
        for (const QString &handle : std::as_const(handles))
            drawing.entities << textEntity(handle, QStringLiteral("Pump"));
        const ParseResult parse = parseFile(put("in.dxf", drawing.bytes()));
        QVERIFY2(parse.success, qPrintable(parse.errorMessage));
        QStringList read;
        for (const TextEntity &entity : parse.entities)
            read << entity.id;
        QCOMPARE(read, ids);
    }

    // The writers' location index finds every key, as trimmed and
    // upper-cased, at exactly the locations whose ids have that key: hex
    // handles (kept by value) and other ids alike, "0A" apart from "A",
    // "00" from "0", 17 digits apart from 16; a key not in that form finds
    // nothing. Texts and locations count as aligned only with equal ids.
    void locationIndexKeys_data()
    {
        // Ids are given as they would stand in an index, in any spelling; the test itself works
        // out which of them share a key.
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QStringList>("textIds"); // the parse's text ids
        QTest::addColumn<bool>("aligned");
        QTest::newRow("letter case and blanks")
            << QStringList{"1a", "1A", " 1A ", "1B", "a", "A"} << QStringList{"1a", "1A", " 1A ", "1B", "a", "A"}
            << true;
        QTest::newRow("leading zeros") << QStringList{"0A", "A", "00", "0", "0", "000A"}
                                       << QStringList{"0A", "A", "00", "0", "0", "000A"} << true;
        QTest::newRow("not hex") << QStringList{"G1", "g1", "", " ", "1~DH0001", "T12", "ä1"}
                                 << QStringList{"G1", "g1", "", " ", "1~DH0001", "T12", "ä1"} << true;
        QTest::newRow("16 and 17 digits")
            << QStringList{"FFFFFFFFFFFFFFFF", "ffffffffffffffff", "1FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFF",
                           "10000000000000000"}
            << QStringList{"FFFFFFFFFFFFFFFF", "ffffffffffffffff", "1FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFF",
                           "10000000000000000"}
            << true;
        QStringList many;
        for (int i = 0; i < 5000; ++i)
            many << QString::number(0x100 + quint64(i) * 4099, 16).toUpper();
        // Adds a handle in another letter case, two plain repeats from far apart, and one with a
        // leading zero that must count as a new key.
        many << many.first().toLower() << many.last() << many.at(2500) << QStringLiteral("0") + many.at(7);
        QTest::newRow("repeats among many") << many << many << true;
        QTest::newRow("texts of other ids") << QStringList{"1A", "1B"} << QStringList{"1A", "1C"} << false;
        QTest::newRow("fewer texts") << QStringList{"1A", "1B"} << QStringList{"1A"} << false;
    }

    void locationIndexKeys()
    {
        QFETCH(QStringList, ids);
        QFETCH(QStringList, textIds);
        QFETCH(bool, aligned);
        // Only the ids are filled in, since nothing else of the locations and texts is needed to
        // build the index.
        ParseResult parse;
        for (const QString &id : std::as_const(ids)) {
            DxfTextLocation location;
            location.id = id;
            parse.textLocations.append(location);
        }
        for (const QString &id : std::as_const(textIds)) {
            TextEntity entity;
            entity.id = id;
            parse.entities.append(entity);
        }
        const DxfLocationIndex index(parse);
        QCOMPARE(index.alignedWithTexts(), aligned);
        // The plain model: for each key the positions of its locations in rising order. The index
        // has to return the same lists.
        QMap<QString, QList<qsizetype>> expected;
        for (qsizetype i = 0; i < ids.size(); ++i)
            expected[DxfLocationIndex::keyOf(ids.at(i))].append(i);
        QStringList probes = expected.keys();
        // Besides the keys themselves come the raw ids and near relatives, with a zero in front or
        // behind and in lower case. Many of them are no valid key, and then the expected list is
        // empty.
        for (const QString &id : std::as_const(ids))
            probes << id << QStringLiteral("0") + id << id + QStringLiteral("0") << id.toLower();
        probes << QStringLiteral("FFFFFFFFFFFFFFFF0") << QStringLiteral("Z");
        for (const QString &probe : std::as_const(probes)) {
            const QList<qsizetype> want = expected.value(probe);
            QList<qsizetype> got;
            for (const qsizetype i : index.indicesOf(probe))
                got << i;
            QVERIFY2(got == want, qPrintable(QStringLiteral("key '%1'").arg(probe)));
            // The range names the first and the last position of a key, or -1 for both when there
            // is none. The positions between them may belong to other keys, which is why indicesOf
            // walks the chain.
            const DxfLocationIndex::Range range = index.rangeOf(probe);
            QCOMPARE(range.first, want.isEmpty() ? -1 : want.first());
            QCOMPARE(range.last, want.isEmpty() ? -1 : want.last());
            QCOMPARE(index.contains(probe), !want.isEmpty());
            // The chain has to end at the last position. Otherwise a loop over the locations of
            // one key would run on into those of another.
            if (!want.isEmpty())
                QCOMPARE(index.next(want.last()), qsizetype(-1));
        }
    }

    // Two TEXT records with one handle, as damaged exporters write them:
    // each text keeps its own id, gets its own translation in every mode,
    // and the result says the handle is shared.
    void sharedHandles_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("replace") << int(CadWriteMode::Replace);
        QTest::newRow("append") << int(CadWriteMode::Append);
        QTest::newRow("prepend") << int(CadWriteMode::Prepend);
    }

    void sharedHandles()
    {
        QFETCH(int, mode);
        Drawing drawing;
        for (const auto &[handle, value, y] : {std::tuple{"1A", "Pump", "0"}, {"1A", "Valve", "50"}, {"1B", "Tank", "100"}}) {
            QStringList text = textEntity(handle, value);
            // Gives the three texts different heights on the page. In the modes that keep the
            // source, translations are placed beside existing texts, and texts on one spot would
            // get in the way.
            text[13] = y; // group 20
            drawing.entities << text;
        }
        const QString input = put("in.dxf", drawing.bytes());
        const ParseResult parse = parseFile(input);
        QStringList ids;
        for (const TextEntity &entity : parse.entities)
            ids << entity.id;
        QCOMPARE(ids, (QStringList{"1A", "1A~DH0001", "1B"}));
        const QList<TranslationResult> results = {ok("1A", QStringLiteral("泵")), ok("1A~DH0001", QStringLiteral("阀")),
                                                  ok("1B", QStringLiteral("罐"))};
        TaskConfig config;
        config.sourceLang = QStringLiteral("en");
        config.cadWriteMode = CadWriteMode(mode);
        const QString output = m_dir->filePath("out.dxf");
        // Replacing is done by the plain writer, while adding before or after the source belongs
        // to the contrast writer. Both have to keep the two texts with the handle 1A apart and
        // report the shared handle.
        const WriteResult result = mode == int(CadWriteMode::Replace)
            ? NativeDxfWriter().writeAsWithConfig(input, results, output, parse, config, {})
            : NativeCadContrastWriter().writeAsWithConfig(input, results, output, parse, config, {});
        QVERIFY2(result.success, qPrintable(result.message));
        QVERIFY2(result.warnings.contains(QStringLiteral("1 个句柄被多个文字实体共用（1A）")), qPrintable(result.warnings));
        QStringList texts;
        for (const TextEntity &entity : parseFile(output).entities)
            texts << entity.text;
        // Where a translation is placed in the file depends on the mode, so the texts are sorted
        // and only their set and number are compared: three when replacing and six otherwise.
        texts.sort();
        QStringList expected = {QStringLiteral("泵"), QStringLiteral("阀"), QStringLiteral("罐")};
        if (mode != int(CadWriteMode::Replace))
            expected << "Pump" << "Valve" << "Tank";
        expected.sort();
        QCOMPARE(texts, expected);
    }

    // The table's entry count is a hint that exporters get wrong (LibreCAD
    // writes 3 for one record): the style is added all the same and the
    // count written is the real one.
    void chineseStyleCountFollowsRecords_data()
    {
        QTest::addColumn<int>("countDelta");
        // A writer that only raised the stored number would write 6 for this row and 9 for the
        // next. Counting the records gives 7 in all three.
        QTest::newRow("count 5 for 6 records") << -1;
        QTest::newRow("count 8 for 6 records") << 2;
        QTest::newRow("count right") << 0;
    }

    void chineseStyleCountFollowsRecords()
    {
        QFETCH(int, countDelta);
        Drawing drawing;
        // Six styles, of which only the last is used by the text, so one record is added and the
        // others must be neither lost nor counted twice.
        drawing.styles = QStringList{"STANDARD|txt|", "A|a.shx|", "B|b.shx|", "C|c.shx|", "D|d.shx|", "LATIN|r.shx|"};
        drawing.countDelta = countDelta;
        drawing.entities = textEntity("1A", "one", "LATIN");
        const QString input = put("in.dxf", drawing.bytes());
        const ParseResult parse = parseFile(input);
        const WriteResult result =
            NativeDxfWriter().writeAs(input, {ok("1A", QStringLiteral("中文"))}, m_dir->filePath("out.dxf"), parse);
        QVERIFY2(result.success, qPrintable(result.message));
        QVERIFY2(result.warnings.isEmpty(), qPrintable(result.warnings));
        const QByteArray out = TestSupport::readFile(m_dir->filePath("out.dxf"));
        QCOMPARE(out.count("\n0\nSTYLE\n"), 7);
        QVERIFY(out.contains("AcDbSymbolTable\n70\n7\n"));
        QVERIFY(parseFile(m_dir->filePath("out.dxf")).entities.value(0).style.startsWith(QLatin1String("ZVK_CN_")));
    }

    // R12 as AutoCAD writes it: handles on entities only, a dimension
    // style whose group 5 is its arrow block's name. Chinese gets a STYLE
    // with the GB 2312 big font beside the source's shape font, or the
    // Chinese TrueType font where the source style is TrueType; a drawing
    // without handles gets none, and a warning.
    void legacyChineseStyle_data()
    {
        QTest::addColumn<QString>("font");
        QTest::addColumn<bool>("handles");
        QTest::addColumn<QByteArray>("expectedFont");
        QTest::addColumn<QByteArray>("expectedBigFont");
        QTest::newRow("shape font") << "romans" << true << QByteArray("romans") << QByteArray("gbcbig.shx");
        QTest::newRow("TrueType") << "arial.ttf" << true << QByteArray("PingFang.ttc") << QByteArray();
        // Without handles no new record is made, so the expected fonts of this row are not looked
        // at.
        QTest::newRow("no handles") << "txt" << false << QByteArray() << QByteArray();
    }

    void legacyChineseStyle()
    {
        QFETCH(QString, font);
        QFETCH(bool, handles);
        QFETCH(QByteArray, expectedFont);
        QFETCH(QByteArray, expectedBigFont);
        // Built by hand because Drawing writes handles on its tables and subclass markers, and R12
        // files have neither.
        QStringList p = {"0", "SECTION", "2", "HEADER", "9", "$ACADVER", "1", "AC1009"};
        if (handles)
            p << "9" << "$HANDLING" << "70" << "1" << "9" << "$HANDSEED" << "5" << "300";
        p << "0" << "ENDSEC" << "0" << "SECTION" << "2" << "TABLES";
        p << "0" << "TABLE" << "2" << "STYLE" << "70" << "2";
        p << "0" << "STYLE" << "2" << "STANDARD" << "70" << "0" << "40" << "0.0" << "41" << "1.0" << "50" << "0.0"
          << "71" << "0" << "42" << "2.5" << "3" << "txt" << "4" << "";
        p << "0" << "STYLE" << "2" << "NOTES" << "70" << "0" << "40" << "0.0" << "41" << "0.8" << "50" << "0.0"
          << "71" << "0" << "42" << "2.5" << "3" << font << "4" << "";
        p << "0" << "ENDTAB";
        // Group 5 in this dimension style is an ordinary text value and is empty. Reading it as a
        // handle would disturb the search for the highest handle in use.
        p << "0" << "TABLE" << "2" << "DIMSTYLE" << "70" << "1" << "0" << "DIMSTYLE" << "2" << "STANDARD" << "70"
          << "0" << "3" << "" << "4" << "" << "5" << "" << "6" << "" << "7" << "" << "40" << "1.0" << "0" << "ENDTAB";
        p << "0" << "ENDSEC" << "0" << "SECTION" << "2" << "ENTITIES";
        for (const char *id : {"2A", "2B"}) {
            p << "0" << "TEXT";
            if (handles)
                p << "5" << id;
            p << "8" << "0" << "10" << "0.0" << "20" << (id == QLatin1String("2A") ? "0.0" : "10.0") << "30" << "0.0"
              << "40" << "2.5" << "1" << "Pump" << "7" << "NOTES";
        }
        // An attribute that names no style takes STANDARD, which draws no
        // Chinese: it gets a style of its own too.
        p << "0" << "ATTDEF";
        if (handles)
            p << "5" << "2C";
        p << "8" << "0" << "10" << "0.0" << "20" << "20.0" << "30" << "0.0" << "40" << "2.5" << "1" << "Pump"
          << "3" << "Name" << "2" << "NAME" << "70" << "0";
        p << "0" << "ENDSEC" << "0" << "EOF";
        const QString input = put("r12.dxf", pairs(p));
        const ParseResult parse = parseFile(input);
        QVERIFY2(parse.success, qPrintable(parse.errorMessage));
        QList<TranslationResult> results;
        for (const TextEntity &entity : parse.entities)
            results.append(ok(entity.id, QStringLiteral("泵")));
        const QString output = m_dir->filePath("out.dxf");
        const WriteResult result = NativeDxfWriter().writeAs(input, results, output, parse);
        QVERIFY2(result.success, qPrintable(result.message));

        // The script gives the version, a list of value and style for each text, and for each
        // style its font and big font. Reading the file with another library shows that the output
        // is not merely understood by the parser that belongs to the writer.
        const TestSupport::ProcessResult python = runScript({QStringLiteral("styles"), output});
        QVERIFY2(python.exitCode == 0, python.err.constData());
        const QJsonObject read = QJsonDocument::fromJson(python.out).object();
        QCOMPARE(read.value("version").toString(), QStringLiteral("AC1009"));
        const QJsonArray texts = read.value("texts").toArray();
        QCOMPARE(texts.size(), 3);
        const QJsonObject styles = read.value("styles").toObject();
        if (!handles) {
            // The two source styles are still the only ones, and the warning tells that the
            // Chinese may not be displayed.
            QCOMPARE(styles.size(), 2);
            QVERIFY2(result.warnings.contains(QStringLiteral("中文字体")), qPrintable(result.warnings));
            return;
        }
        QVERIFY2(result.warnings.isEmpty(), qPrintable(result.warnings));
        // Two source styles and two new ones: one derived from NOTES and shared by both texts, and
        // one derived from STANDARD for the attribute.
        QCOMPARE(styles.size(), 4);
        const QJsonArray attribute = texts.last().toArray();
        QVERIFY2(attribute.at(1).toString().startsWith(QLatin1String("ZVK_CN_")), qPrintable(attribute.at(1).toString()));
        // The attribute's style comes from STANDARD with its shape font txt, so it gets the big
        // font in both rows, whatever font NOTES has.
        QCOMPARE(styles.value(attribute.at(1).toString()).toArray(), (QJsonArray{QStringLiteral("txt"), QStringLiteral("gbcbig.shx")}));
        for (qsizetype i = 0; i < 2; ++i) {
            const QJsonArray pair = texts.at(i).toArray();
            // A code page without Chinese holds it as a \U+ escape.
            QCOMPARE(pair.at(0).toString(), QStringLiteral("\\U+6CF5"));
            QVERIFY2(pair.at(1).toString().startsWith(QLatin1String("ZVK_CN_")), qPrintable(pair.at(1).toString()));
            const QJsonArray style = styles.value(pair.at(1).toString()).toArray();
            QCOMPARE(style.at(0).toString().toUtf8(), expectedFont);
            QCOMPARE(style.at(1).toString().toUtf8(), expectedBigFont);
        }
        // The table's count follows, the record keeps the source's width.
        const QByteArray out = TestSupport::readFile(output);
        QVERIFY(out.contains("\nSTYLE\n70\n4\n"));
        // The new record repeats the width 0.8 and the number format of NOTES, so the text keeps
        // its proportions when it changes to the new style.
        QVERIFY(out.contains(QByteArray("\n41\n0.8\n50\n0.0\n71\n0\n42\n2.5\n3\n" + expectedFont + "\n4\n")));
    }

    void chineseStyleWithoutAcadAppId()
    {
        Drawing drawing;
        drawing.acadAppId = false;
        drawing.styles = QStringList{"STANDARD|txt|", "LATIN|romans.shx|"};
        drawing.entities = textEntity("1A", "one", "LATIN");
        const ParseResult parse = parseFile(put("in.dxf", drawing.bytes()));
        // The last argument is a handle that is already used up elsewhere. It is above those of
        // the drawing, so counting goes on from there and the record gets 501. The false in the
        // target forbids changing the entity.
        const CadChineseFontPlan plan = planCadChineseFonts(parse, {{"1A", QStringLiteral("中文"), false}}, 0x500);
        QCOMPARE(plan.maxHandle, quint64(0x501));
        QCOMPARE(plan.edits.size(), 2); // records and count; the entity is not patched
        QVERIFY(plan.edits.first().bytes.contains("\n5\n501\n"));
        // The font's family is given in extended data under ACAD. With that name not registered
        // the data would refer to an unknown application, so it is left out.
        QVERIFY(!plan.edits.first().bytes.contains("1001"));
    }

    // Every version from R12 to R2018, in two code pages, into Chinese and
    // Russian; checked by re-parsing, byte comparison and ezdxf.
    void ezdxfRoundTrip()
    {
        const TestSupport::ProcessResult made =
            runScript(QStringList{QStringLiteral("make"), m_dir->path()});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        const QJsonArray paths = QJsonDocument::fromJson(made.out).array();
        // Makes sure that the script produced its full set. With fewer files the loop would pass
        // without covering each version and code page.
        QCOMPARE(paths.size(), 14);
        for (const QJsonValue &value : paths) {
            const QString input = value.toString();
            for (const QString &prefix : {QStringLiteral("中文译文 "), QStringLiteral("Перевод ")}) {
                const QString label = input + " " + prefix;
                const QString output = input + (prefix.startsWith(QChar(0x4E2D)) ? ".zh.dxf" : ".ru.dxf");
                QHash<QString, QString> expected;
                // Each fourth text is kept, so translated and untouched texts stand side by side
                // in one file. The expected texts come back for the second check with ezdxf.
                const QString error = roundTrip(input, output, prefix, 4, &expected);
                QVERIFY2(error.isEmpty(), qPrintable(label + ": " + error));

                QJsonObject byHandle;
                const ParseResult parse = parseFile(input);
                for (const TextEntity &entity : parse.entities) {
                    const QString type = entity.properties.value("entityType").toString();
                    // Dimensions are left out, and so are ids with "~", which are not plain
                    // handles and therefore cannot be looked up in the drawing by the script.
                    if (type != "DIMENSION" && !entity.id.contains('~'))
                        byHandle.insert(entity.id, expected.value(translationKey(entity.id), entity.text));
                }
                const QString expectedPath = output + ".json";
                TestSupport::writeFile(expectedPath, QJsonDocument(byHandle).toJson());
                const TestSupport::ProcessResult checked =
                    runScript(QStringList{QStringLiteral("check"), output, expectedPath});
                QVERIFY2(checked.exitCode == 0, qPrintable(label + checked.err));
                const QJsonObject report = QJsonDocument::fromJson(checked.out).object();
                QVERIFY2(report.value("errors").toArray().isEmpty(), qPrintable(label + checked.out));
                QCOMPARE(report.value("recoverErrors").toInt(), 0);
                QCOMPARE(report.value("auditErrors").toInt(), 0);
                // Chinese over the Latin-only LATIN and SHAPES styles needs new
                // ones, in R12 as in later versions; Cyrillic none.
                const qsizetype styles = report.value("newStyles").toArray().size();
                // The prefix that starts with U+4E2D is the Chinese one. Cyrillic must not add a
                // single style, which shows that being outside ASCII is not enough to get one.
                if (prefix.startsWith(QChar(0x4E2D)))
                    QVERIFY2(styles >= 2, qPrintable(label));
                else
                    QCOMPARE(styles, 0);
            }
        }
    }

    // The escapes of a legacy code page, and MTEXT codes around the edit.
    void chineseIntoLegacyCodePage()
    {
        const TestSupport::ProcessResult made =
            runScript(QStringList{QStringLiteral("make"), m_dir->path()});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        // One of the files made by the script. Its code page has no Chinese characters, so the
        // writer has to use escapes for each of them.
        const QString input = m_dir->filePath("R2000_ANSI_1251.dxf");
        const ParseResult parse = parseFile(input);
        QString mtextId;
        for (const TextEntity &entity : parse.entities) {
            // The record is found by its content, because the script and not this test assigns the
            // handles.
            if (entity.text.startsWith(QLatin1String("{\\fArial")))
                mtextId = entity.id;
        }
        QVERIFY(!mtextId.isEmpty());
        const QString output = m_dir->filePath("out.dxf");
        const QString translation = QStringLiteral("{\\fArial|b1;粗体} 正常\\P第二行");
        QVERIFY(NativeDxfWriter().writeAs(input, {ok(mtextId, translation)}, output, parse).success);
        // The font code, its braces and the paragraph code stay plain text, and only the
        // characters between them are escaped. Escaping the whole value would make the codes
        // visible in the drawing.
        QVERIFY(TestSupport::readFile(output).contains(
            "{\\fArial|b1;\\U+7C97\\U+4F53} \\U+6B63\\U+5E38\\P\\U+7B2C\\U+4E8C\\U+884C"));
        QCOMPARE(textOf(parseFile(output), mtextId), translation);
    }

    // The style slot found from what the parser saw of a record equals the
    // one found by reading the record's pairs again.
    static void compareStyleSlots(const ParseResult &parse, int *usable)
    {
        // One pass over the file serves both ways of finding a slot, for all locations in their
        // order.
        DxfRecordPass pass(parse.indexedDxfPath, parse.indexedSize);
        for (const DxfTextLocation &location : parse.textLocations) {
            DxfTextLocation unknown = location;
            // With empty facts the second lookup knows nothing from the parser and has to read the
            // pairs of the record itself. The untouched location is the one that may take the
            // short way.
            unknown.styleFacts = DxfStyleFacts();
            CadEntityStyleSlots fromFacts;
            CadEntityStyleSlots fromPairs;
            CadEntityStyleSlots::Slot viaFacts;
            CadEntityStyleSlots::Slot viaPairs;
            const bool found = fromFacts.slotOf(location, pass, &viaFacts);
            // Besides the result, style name, slot and insert position are compared, also when
            // nothing was found. A failing comparison leaves only this helper, so a caller that
            // runs several files has to ask whether the test has failed.
            QCOMPARE(found, fromPairs.slotOf(unknown, pass, &viaPairs));
            QCOMPARE(viaFacts.style, viaPairs.style);
            QCOMPARE(viaFacts.slotOffset, viaPairs.slotOffset);
            QCOMPARE(viaFacts.slotLength, viaPairs.slotLength);
            QCOMPARE(viaFacts.insertOffset, viaPairs.insertOffset);
            // Counts the locations for which the facts could be used at all. Without that number
            // the test would also pass if both ways always read the pairs.
            if (location.styleFacts.state == DxfStyleFacts::State::Usable)
                ++*usable;
        }
    }

    void styleFactsAgreeWithPairs_data()
    {
        QTest::addColumn<QStringList>("entities");
        QTest::newRow("style group") << textEntity("A1", "x", "STANDARD");
        QTest::newRow("style padded") << textEntity("A1", "x", "  Notes \t");
        QTest::newRow("no style: inserted before the text") << textEntity("A1", "x");
        QTest::newRow("lower-case type") << textEntity("A1", "x", "S", "2.5", "text");
        QTest::newRow("handle in lower case") << textEntity("a1", "x", "S");
        QTest::newRow("attribute") << textEntity("A1", "x", QString(), "2.5", "ATTRIB");
        QTest::newRow("two handles") << (textEntity("A1", "x", "S") << "5" << "A1");
        QTest::newRow("two styles") << (textEntity("A1", "x", "S") << "7" << "T");
        // Here group 7 stands in the general part of the entity and not in its text part. Each of
        // these rows is a record in which a quick look at group codes could take the wrong pair.
        QTest::newRow("style under AcDbEntity")
            << QStringList{"0", "TEXT", "5", "A1", "100", "AcDbEntity", "7", "S", "1", "x"};
        QTest::newRow("style in a 102 group")
            << QStringList{"0", "TEXT", "5", "A1", "102", "{ACAD_REACTORS", "7", "S", "102", "}", "1", "x"};
        QTest::newRow("balanced 102 group")
            << QStringList{"0", "TEXT", "5", "A1", "102", "{ACAD", "330", "1F", "102", "}", "100", "AcDbText",
                           "7", "S", "1", "x"};
        QTest::newRow("unbalanced 102 group")
            << QStringList{"0", "TEXT", "5", "A1", "102", "{ACAD", "100", "AcDbText", "1", "x"};
        QTest::newRow("stray 102 close") << QStringList{"0", "TEXT", "5", "A1", "102", "}", "1", "x"};
        QTest::newRow("unknown subclass") << (textEntity("A1", "x", "S") << "100" << "AcDbOther");
        // The 7 and the 5 behind 1001 belong to another application. They are neither the style
        // nor the handle of this text.
        QTest::newRow("style in extended data")
            << (textEntity("A1", "x") << "1001" << "APP" << "7" << "S" << "5" << "B2");
        QTest::newRow("no handle") << QStringList{"0", "TEXT", "100", "AcDbText", "7", "S", "1", "x"};
        QTest::newRow("ATTDEF without group 1")
            << QStringList{"0", "ATTDEF", "5", "A1", "100", "AcDbEntity", "100", "AcDbText", "40", "1", "100",
                           "AcDbAttributeDefinition", "3", "Prompt", "2", "TAG", "70", "0"};
        QTest::newRow("MTEXT chunks, no style") << mtextEntity("A1", {"ab", "cd"}, "ef");
        QTest::newRow("MTEXT embedded object")
            << mtextEntity("A1", {}, "ab", {"101", "Embedded Object", "7", "S", "5", "B2"});
        QTest::newRow("MTEXT second 101") << mtextEntity("A1", {}, "ab", {"101", "Other"});
        QTest::newRow("TEXT with 101") << (textEntity("A1", "x", "S") << "101" << "Embedded Object");
    }

    void styleFactsAgreeWithPairs()
    {
        QFETCH(QStringList, entities);
        Drawing drawing;
        // The plain text at the end gives each row one record with usable facts, however unusual
        // the record before it is.
        drawing.entities = entities + textEntity("C3", "y", "S");
        const QString path = m_dir->filePath("facts.dxf");
        QVERIFY(TestSupport::writeFile(path, drawing.bytes()));
        const ParseResult parse = parseFile(path);
        QVERIFY2(parse.success, qPrintable(parse.errorMessage));
        QVERIFY(parse.textLocations.size() >= 2);
        int usable = 0;
        compareStyleSlots(parse, &usable);
        QVERIFY(usable >= 1);
    }

    void styleFactsOnRealDrawings()
    {
        ZVK_REQUIRE_FIXTURES(fixtures);
        // Starts with the fixtures and adds further drawings where that folder exists on the
        // machine, so the test also runs without them.
        QStringList inputs;
        for (const QString &name : QDir(fixtures + "/cad").entryList({"*.dxf"}, QDir::Files))
            inputs << fixtures + "/cad/" + name;
        if (!TestSupport::librecadDataDir().isEmpty()) {
            QDirIterator it(TestSupport::librecadDataDir(), {"*.dxf"}, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                const QByteArray bytes = TestSupport::readFile(path);
                // Looks for a text entity in the raw bytes first, so drawings that have no text at
                // all are not parsed.
                if (bytes.contains("TEXT\n") || bytes.contains("TEXT\r\n") || bytes.contains("ATTRIB"))
                    inputs << path;
            }
        }
        int usable = 0;
        for (const QString &input : std::as_const(inputs)) {
            const ParseResult parse = parseFile(input);
            if (parse.success)
                compareStyleSlots(parse, &usable);
            // The comparisons fail inside the helper, which returns quietly to this loop. The
            // check stops at the first bad drawing and names it.
            if (QTest::currentTestFailed())
                QFAIL(qPrintable(input));
        }
        QVERIFY(usable > 50);
    }

    void fixturesAndLibrecad()
    {
        ZVK_REQUIRE_FIXTURES(fixtures);
        QStringList inputs = QDir(fixtures + "/cad").entryList({"*.dxf"}, QDir::Files);
        for (QString &name : inputs)
            name = fixtures + "/cad/" + name;
        const QStringList fixtureInputs = inputs;
        if (!TestSupport::librecadDataDir().isEmpty()) {
            QDirIterator it(TestSupport::librecadDataDir(), {"*.dxf"}, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext())
                inputs << it.next();
        }
        int written = 0;
        for (const QString &input : std::as_const(inputs)) {
            const QString output = m_dir->filePath("out.dxf");
            bool nothing = false;
            // A keepEvery of 0 translates each text, so this is the heaviest change a drawing can
            // get from roundTrip.
            const QString error = roundTrip(input, output, QStringLiteral("中文 "), 0, nullptr, &nothing);
            // Only the additional drawings may fail to parse, and only with that message. A
            // fixture that cannot be read is an error, as is any failure after the parse.
            if (!fixtureInputs.contains(input) && error.startsWith(QLatin1String("parse failed")))
                continue; // the reader's own business
            QVERIFY2(error.isEmpty(), qPrintable(input + ": " + error));
            if (!nothing)
                ++written;
        }
        // Guards against a run in which the drawings had nothing to write and therefore passed
        // without a test.
        QVERIFY(written >= fixtureInputs.size());
    }

    // Outputs of every write mode on shared drawings, byte for byte as
    // recorded: speed work on the writers must not change a single byte.
    // Translations as a caller mixes them: unchanged, long, two-line, short.
    void recordedOutputs_data()
    {
        QTest::addColumn<QString>("drawing");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<double>("fontScale");
        QTest::addColumn<QByteArray>("sha256");
        // Each row fixes drawing, mode and font scale together with the digest of the output. A
        // single changed byte gives another digest, so any intended change of the output needs new
        // values here.
        const struct
        {
            const char *drawing;
            const char *mode;
            double scale;
            const char *digest;
        } rows[] = {
            {"example_2000.dxf", "replace", 1.0, "42dc41ce345acb8b93eee42afac8aefc8e5edba5659ef92267dd0cdcba928ae0"},
            {"example_2000.dxf", "replace", 0.8, "2d373acc98c1db816913722dd6e55edf70e016815c14b615690d6ae6e9e9e6ed"},
            {"example_2000.dxf", "append", 1.0, "4a68ac4f23ae44b9a6b565fdf571c2a9118cbed2d16124deb00da77c175daffc"},
            {"example_2000.dxf", "prepend", 1.0, "68c97682db1bc6563243ceab835feb791e66f75116fbf30cc668dd0689da3899"},
            {"2000_TS1.dxf", "append", 0.6, "dcfd4872f7d88461fc910362a01575ae62552aff4192e255e497c3407c731ace"},
            {"2000_TS1.dxf", "prepend", 1.0, "7eba24b1add39076b7b1403a20cac0251f054f9a2a20bd6ef3ccc7e8c4bee9da"},
            {"example_r12.dxf", "replace", 0.8, "04768cec482031a0d3b0d269017ca8dab07d88f19b848b1b73d78bd90b4ae092"},
            {"example_r12.dxf", "append", 1.0, "d21268f166e49abb555833007d2d5a62bebd56ebd724756cf3c11a45f9356894"},
        };
        for (const auto &row : rows)
            QTest::addRow("%s %s %g", row.drawing, row.mode, row.scale)
                << QString::fromLatin1(row.drawing) << QString::fromLatin1(row.mode) << row.scale
                << QByteArray(row.digest);
    }

    void recordedOutputs()
    {
        QFETCH(QString, drawing);
        QFETCH(QString, mode);
        QFETCH(double, fontScale);
        QFETCH(QByteArray, sha256);
        ZVK_REQUIRE_FIXTURES(fixtures);
        const QString input = fixtures + "/cad/" + drawing;
        const ParseResult parse = NativeDxfParser().parse(input);
        QVERIFY2(parse.success, qPrintable(parse.errorMessage));
        // The map sorts by id, which fixes the order of the results from run to run but does not
        // follow the order in the file. The writers have to cope with that.
        QMap<QString, QString> map; // by id, as a JSON map of translations reads
        // Table cells were read later: they take no turn in the mix, so the
        // other texts keep their recorded translations.
        qsizetype i = -1;
        for (const TextEntity &entity : parse.entities) {
            const QString &text = entity.text;
            if (entity.id.contains(QLatin1String("~TB"))) {
                map.insert(entity.id, QStringLiteral("译文 ") + text);
                continue;
            }
            ++i;
            QString translation = QStringLiteral("译文 ") + text;
            // The order of the tests matters: index 0 and 5 stay unchanged, 1 and 8 are long, 4
            // and 7 get two lines, and 2, 3 and 6 only the short prefix. Index 15 would qualify as
            // long but is a multiple of five and stays unchanged.
            if (i % 5 == 0)
                translation = text;
            else if (i % 7 == 1)
                translation = (QStringLiteral("译文长文本 ") + text
                               + QStringLiteral(" 这是一段较长的译文，用来检验多行文字对照排版的换行与宽度估计是否保持不变。")
                                     .repeated(2));
            else if (i % 3 == 1)
                translation = QStringLiteral("第一行 ") + text + QStringLiteral("\n第二行");
            map.insert(entity.id, translation);
        }
        QList<TranslationResult> results;
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            results.append(ok(it.key(), it.value()));
        TaskConfig config;
        config.sourceLang = QStringLiteral("en");
        config.targetLang = QStringLiteral("zh-CN");
        config.drawingFontScale = fontScale;
        config.cadWriteMode = mode == QLatin1String("replace") ? CadWriteMode::Replace
            : mode == QLatin1String("append")                  ? CadWriteMode::Append
                                                               : CadWriteMode::Prepend;
        const QString output = m_dir->filePath("recorded.dxf");
        QFile::remove(output);
        // Goes through the router without a converter, so the row also fixes which writer is
        // chosen for a mode.
        const WriteResult result = CadWriterRouter().writeAsWithConfig(input, results, output, parse, config, {});
        QVERIFY2(result.success, qPrintable(result.message));
        QCOMPARE(QCryptographicHash::hash(TestSupport::readFile(output), QCryptographicHash::Sha256).toHex(), sha256);
    }

    // Cuts fall before the code that would straddle the 250th byte.
    void tableCellChunks_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QList<qsizetype>>("sizes");
        const QByteArray a(250, 'a');
        // Exactly 250 bytes are still one value; the limit belongs to the permitted sizes.
        QTest::newRow("fits") << a << QList<qsizetype>{250};
        QTest::newRow("plain") << QByteArray(600, 'b') << QList<qsizetype>{250, 250, 100};
        // The escape has 7 bytes and would reach from 247 to 254. It moves to the next chunk as a
        // whole and makes it 7 + 1 = 8 bytes long.
        QTest::newRow("unicode escape") << a.left(247) + "\\U+4E2D" + "x" << QList<qsizetype>{247, 8};
        QTest::newRow("mbcs escape") << a.left(246) + "\\M+1B0A1" + "x" << QList<qsizetype>{246, 9};
        QTest::newRow("paragraph") << a.left(249) + "\\Px" << QList<qsizetype>{249, 3};
        // Two backslashes are one escaped character, so they stay together; what follows them is
        // an ordinary P and not a paragraph code.
        QTest::newRow("escaped backslash") << a.left(249) + "\\\\Px" << QList<qsizetype>{249, 4};
        // A code with a value ends at its semicolon. The 7 bytes from the backslash to there stay
        // together, and the y after them makes 8.
        QTest::newRow("height code") << a.left(246) + "\\H0.7x;y" << QList<qsizetype>{246, 8};
        QTest::newRow("percent code") << a.left(248) + "%%c20" << QList<qsizetype>{248, 5};
        QTest::newRow("percent number") << a.left(247) + "%%130" << QList<qsizetype>{247, 5};
        QTest::newRow("percent pair at the end") << a.left(249) + "%%" << QList<qsizetype>{249, 2};
        QTest::newRow("lowercase s code") << a.left(247) + "\\s1;x" << QList<qsizetype>{247, 5};
        // Each of these characters has three bytes in UTF-8. The cut at 250 would leave one byte
        // behind, so it moves back to the start of the character.
        QTest::newRow("utf-8") << a.left(249) + "中文" << QList<qsizetype>{249, 6};
        // No semicolon ends this code. It is moved as a whole all the same, and the search for its
        // end must stop at the end of the value.
        QTest::newRow("unterminated code") << a.left(249) + "\\Hxyz" << QList<qsizetype>{249, 5};
    }

    void tableCellChunks()
    {
        QFETCH(QByteArray, value);
        QFETCH(QList<qsizetype>, sizes);
        const QList<QByteArray> chunks = dxfTableCellChunks(value);
        QList<qsizetype> got;
        for (const QByteArray &chunk : chunks)
            got << chunk.size();
        QCOMPARE(got, sizes);
        // Joined again, the chunks give the value without a missing or repeated byte; the sizes
        // alone would not show that.
        QCOMPARE(chunks.join(), value);
    }

    // A table cell over 250 characters (AutoCAD 2000 tables: group-2
    // chunks, then group 1) is read whole and written back in chunks, as is
    // a short cell whose translation outgrows one value; the block that
    // draws the cell takes the same text.
    void longTableCells_data()
    {
        // The first two columns belong together: the cell in the table record, and the text in the
        // block that draws this cell. Both are translated, since a viewer may use either one.
        QTest::addColumn<QString>("cell");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("mode");
        QTest::newRow("long cell") << "236~TB0000" << "245" << "replace";
        QTest::newRow("short cell grows") << "236~TB0001" << "246" << "replace";
        QTest::newRow("long cell beside its source") << "236~TB0000" << "245" << "append";
    }

    void longTableCells()
    {
        QFETCH(QString, cell);
        QFETCH(QString, display);
        QFETCH(QString, mode);
        ZVK_REQUIRE_FIXTURES(fixtures);
        const CadTableFixtures::LongCellDrawing drawing = CadTableFixtures::longCellDrawing(fixtures);
        QVERIFY(!drawing.bytes.isEmpty());
        const QString input = put(QStringLiteral("long-cell.dxf"), drawing.bytes);
        const ParseResult parse = parseFile(input);
        QVERIFY2(parse.success, qPrintable(parse.errorMessage));
        // The long text must come out of the cell's several pairs in one piece before a write
        // makes sense, and equal to the text of the block.
        QCOMPARE(textOf(parse, "236~TB0000"), drawing.text);
        QCOMPARE(textOf(parse, "245"), drawing.text);
        QCOMPARE(textOf(parse, "236~TB0001"), QStringLiteral("some texst"));

        // Chinese goes into an AutoCAD 2000 drawing as \U+ escapes: cuts at
        // every 250th byte would fall inside them, "\P" and "%%c".
        QString translation;
        // One round adds 17 characters, but nine of them become escapes of 7 bytes, which makes 71
        // bytes. With at least 200 characters the value is far beyond one pair of 250 bytes.
        for (int i = 1; translation.size() < 200; ++i)
            translation += QStringLiteral("注%1：法兰%%c20按详图焊接\\P").arg(i);
        TaskConfig config;
        config.sourceLang = QStringLiteral("en");
        config.targetLang = QStringLiteral("zh-CN");
        config.cadWriteMode = mode == QLatin1String("replace") ? CadWriteMode::Replace : CadWriteMode::Append;
        const QString output = m_dir->filePath(QStringLiteral("long-cell-out.dxf"));
        const WriteResult written = CadWriterRouter().writeAsWithConfig(
            input, {ok(cell, translation), ok(display, translation)}, output, parse, config, {});
        QVERIFY2(written.success, qPrintable(written.message));

        WrittenCell readBack;
        // Several pairs are expected in each row here, also for the short cell, because the
        // translation alone is too long for one.
        const QString failure = checkWrittenCell(&readBack, output, cell, true, textOf(parse, cell), translation,
                                                 mode == QLatin1String("append"));
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        const ParseResult &back = readBack.back;
        if (mode == QLatin1String("replace"))
            QCOMPARE(textOf(back, display), translation);

        // Opens the output with ezdxf, prints the number of audit errors and then the text of the
        // drawn cell with its escapes decoded. The text is written as UTF-8 bytes so that the
        // console's encoding plays no part.
        const TestSupport::ProcessResult audit = TestSupport::runPython(
            QStringLiteral("import ezdxf, re, sys\n"
                           "d = ezdxf.readfile(sys.argv[1])\n"
                           "text = re.sub(r'\\\\U\\+([0-9A-F]{4})', lambda m: chr(int(m.group(1), 16)),\n"
                           "              d.entitydb[sys.argv[2]].text)\n"
                           "text = '%d\\n%s\\n' % (len(d.audit().errors), text)\n"
                           "sys.stdout.buffer.write(text.encode('utf-8'))\n"),
            {output, display});
        QVERIFY2(audit.exitCode == 0, audit.err.constData());
        const QStringList lines = QString::fromUtf8(audit.out).split(QLatin1Char('\n'));
        QCOMPARE(lines.value(0), QStringLiteral("0"));
        QCOMPARE(lines.value(1), textOf(back, display));

        // Only the cell written: every byte outside its pairs stays.
        if (cell == QLatin1String("236~TB0000") && mode == QLatin1String("replace")) {
            // A second write with the cell alone. In the first one the text in the block changed
            // as well, so a comparison of the bytes around the cell would not have been possible.
            const QString alone = m_dir->filePath(QStringLiteral("cell-alone.dxf"));
            QVERIFY(NativeDxfWriter().writeAs(input, {ok(cell, translation)}, alone, parse).success);
            const QByteArray after = TestSupport::readFile(alone);
            // The tail is measured from the end of the file, because the new value has another
            // length and moves what follows it.
            const qint64 tail = drawing.bytes.size() - drawing.cellEnd;
            QVERIFY(after.size() > drawing.cellStart + tail);
            QVERIFY(after.left(drawing.cellStart) == drawing.bytes.left(drawing.cellStart));
            QVERIFY(after.right(tail) == drawing.bytes.right(tail));
            const ParseResult cellBack = parseFile(alone);
            QCOMPARE(textOf(cellBack, cell), translation);
            // Only the id that was given is written. The block's text keeps the source, so a
            // caller that wants both changed has to pass both.
            QCOMPARE(textOf(cellBack, display), drawing.text);
        }
    }

    // A table cell is written in a drawing of any line ends the reader
    // takes, in the drawing's own line ends, and no byte outside its pairs
    // changes.
    void tableCellLineEnds_data()
    {
        QTest::addColumn<QByteArray>("lineEnd");
        QTest::addColumn<QString>("cell");
        QTest::addColumn<bool>("longTranslation");
        QTest::addColumn<QString>("mode");
        // The third kind has two CRs before the LF. All four are line ends the reader accepts, and
        // the new pairs have to use the one of the drawing.
        const QList<std::pair<const char *, QByteArray>> ends{
            {"lf", "\n"}, {"cr lf", "\r\n"}, {"cr cr lf", "\r\r\n"}, {"cr", "\r"}};
        for (const auto &[name, end] : ends) {
            QTest::addRow("%s short cell", name) << end << "236~TB0001" << false << "replace";
            QTest::addRow("%s short cell grows", name) << end << "236~TB0001" << true << "replace";
            // The rows cover both directions: a value that stays long, one that shrinks to a
            // single pair, one that grows into several, and the two modes on each cell.
            QTest::addRow("%s long cell", name) << end << "236~TB0000" << true << "replace";
            QTest::addRow("%s long cell shrinks", name) << end << "236~TB0000" << false << "replace";
            QTest::addRow("%s short cell beside its source", name) << end << "236~TB0001" << false << "append";
            QTest::addRow("%s long cell beside its source", name) << end << "236~TB0000" << true << "append";
        }
    }

    void tableCellLineEnds()
    {
        QFETCH(QByteArray, lineEnd);
        QFETCH(QString, cell);
        QFETCH(bool, longTranslation);
        QFETCH(QString, mode);
        ZVK_REQUIRE_FIXTURES(fixtures);
        QByteArray source = CadTableFixtures::longCellDrawing(fixtures).bytes;
        QVERIFY(!source.isEmpty());
        // Checks that the fixture uses CR LF throughout. Only then does the replacement below give
        // a file with one single kind of line end.
        QCOMPARE(source.count('\r'), source.count("\r\n"));
        QCOMPARE(source.count('\n'), source.count("\r\n"));
        source.replace("\r\n", lineEnd);
        const QString input = put(QStringLiteral("line-ends.dxf"), source);
        const ParseResult parse = parseFile(input);
        QVERIFY2(parse.success, qPrintable(parse.errorMessage));
        const QString before = textOf(parse, cell);
        QVERIFY(!before.isEmpty());

        // From the first code line of a cell to the end of its group 1 value.
        const auto pairsOf = [&lineEnd](const QByteArray &bytes, const DxfTextLocation &location) {
            const qint64 first = location.valueSlots.constFirst().offset;
            // The search starts one byte before the terminator of the code line and so finds the
            // one before that. With CR LF and a value at 100, "  1" stands at 95 to 97, the search
            // from 97 finds the terminator at 93, and the code line starts at 95.
            const qint64 codeAt = bytes.lastIndexOf(lineEnd, first - lineEnd.size() - 1) + lineEnd.size();
            const DxfValueSlot &last = location.valueSlots.constLast();
            return std::pair<qint64, qint64>(codeAt, last.offset + last.length);
        };
        const DxfTextLocation *sourceCell = locationOf(parse, cell);
        QVERIFY(sourceCell);
        const auto [cellStart, cellEnd] = pairsOf(source, *sourceCell);

        // On its own this takes 68 bytes once escaped and fits into one pair. The loop runs only
        // for the long rows, since its condition is false at once for the others.
        QString translation = QStringLiteral("注：法兰%%c20按详图焊接");
        for (int i = 1; longTranslation && translation.size() < 200; ++i)
            translation += QStringLiteral("注%1：法兰%%c20按详图焊接\\P").arg(i);
        const QString output = m_dir->filePath(QStringLiteral("line-ends-out.dxf"));
        QFile::remove(output);
        WriteResult written;
        if (mode == QLatin1String("replace")) {
            written = NativeDxfWriter().writeAs(input, {ok(cell, translation)}, output, parse);
        } else {
            TaskConfig config;
            config.sourceLang = QStringLiteral("en");
            config.targetLang = QStringLiteral("zh-CN");
            config.cadWriteMode = CadWriteMode::Append;
            written = CadWriterRouter().writeAsWithConfig(input, {ok(cell, translation)}, output, parse, config, {});
        }
        QVERIFY2(written.success, qPrintable(written.message));

        // A cell is split when its translation is long, or when something is added to the long
        // cell, whose source already needs several pairs.
        const bool chunked = longTranslation || (mode == QLatin1String("append") && cell == QLatin1String("236~TB0000"));
        WrittenCell readBack;
        const QString failure =
            checkWrittenCell(&readBack, output, cell, chunked, before, translation, mode == QLatin1String("append"));
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        const QByteArray &bytes = readBack.bytes;
        const DxfTextLocation *location = readBack.location;

        // The written pairs end their lines as the drawing does.
        const auto [writtenStart, writtenEnd] = pairsOf(bytes, *location);
        QByteArray pairs = bytes.mid(writtenStart, writtenEnd - writtenStart);
        // The code lines are indented by two blanks. A split cell begins with group 2, a cell with
        // one value with group 1.
        QVERIFY(pairs.startsWith(chunked ? "  2" : "  1"));
        // Once the drawing's own line ends are taken out, no CR or LF may remain. A pair written
        // with another line end would leave a byte behind.
        pairs.replace(lineEnd, "");
        QVERIFY2(!pairs.contains('\r') && !pairs.contains('\n'), pairs.left(40).toHex().constData());

        if (mode == QLatin1String("replace")) {
            // When replacing, the cell starts at the same byte as before, and the parts in front
            // of and behind it are equal. When appending this is not compared.
            const qint64 tail = source.size() - cellEnd;
            QCOMPARE(writtenStart, cellStart);
            QVERIFY(bytes.left(cellStart) == source.left(cellStart));
            QVERIFY(bytes.right(tail) == source.right(tail));
        }
    }

    void cadtoolApply()
    {
        ZVK_REQUIRE_FIXTURES(fixtures);
        const QString cadtool = TestSupport::binDir() + "/cadtool";
        for (const QString &name : QDir(fixtures + "/cad").entryList({"*.dxf"}, QDir::Files)) {
            const QString input = fixtures + "/cad/" + name;
            const ParseResult parse = parseFile(input);
            QJsonObject map;
            // Maps each id to its translation, the form the command-line tool reads with
            // --translations.
            for (const TextEntity &entity : parse.entities)
                map.insert(entity.id, QString(QStringLiteral("中文 ") + entity.text));
            const QString mapPath = m_dir->filePath("map.json");
            TestSupport::writeFile(mapPath, QJsonDocument(map).toJson());
            const QString output = m_dir->filePath(name);
            const TestSupport::ProcessResult run = TestSupport::run(
                cadtool, {"apply", "--mode", "replace", "--translations", mapPath, "--font-scale", "0.8", input, output});
            QVERIFY2(run.exitCode == 0, qPrintable(name + run.out + run.err));
            // Compares the start of the raw output and not only the parsed object, so the order of
            // the first fields and the empty message are fixed as well.
            QVERIFY2(run.out.startsWith("{\"success\":true,\"message\":\"\",\"warnings\":\""), run.out.constData());
            const QJsonObject result = QJsonDocument::fromJson(run.out).object();
            // The only warnings: attributes without a style of their own stay
            // in STANDARD, whose font may not draw Chinese.
            const QString warnings = result.value("warnings").toString();
            QVERIFY2(warnings.isEmpty() || (!warnings.contains('\n') && warnings.contains(QStringLiteral("中文字体"))),
                     run.out.constData());
            // Each text got a new beginning, so none counts as unchanged and the number must equal
            // that of all entities.
            QCOMPARE(result.value("textsWritten").toInt(), parse.entities.size());
            QVERIFY(result.contains("editsApplied") && result.contains("contrastCount") && result.contains("elapsedMs"));
            QVERIFY(parseFile(output).success);
        }
        // A refused run has to say so twice: by exit code 1 and by a JSON object with success
        // false, so that scripts and callers that parse the output both notice.
        const TestSupport::ProcessResult append =
            TestSupport::run(cadtool, {"apply", "--mode", "append", "--translations", m_dir->filePath("map.json"),
                                       fixtures + "/cad/example_2000.dxf", m_dir->filePath("x.dxf")});
        QCOMPARE(append.exitCode, 1);
        QVERIFY(append.out.contains("\"success\":false"));
        const TestSupport::ProcessResult missing = TestSupport::run(
            cadtool, {"apply", "--mode", "replace", "--translations", m_dir->filePath("none.json"),
                      fixtures + "/cad/example_2000.dxf", m_dir->filePath("x.dxf")});
        QCOMPARE(missing.exitCode, 1);
        // Both refused runs named the same output file, so this one check covers them together.
        QVERIFY(!QFile::exists(m_dir->filePath("x.dxf")));
    }
};

// Runs the tests with a core application and no windows, so no display is needed. The moc file is
// included after it because the class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(DxfWritingTest)
#include "tst_dxf_writing.moc"
