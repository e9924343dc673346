/*
 * Turns a new text for a table cell into one byte edit of the DXF file. The drawing's bytes around
 * the cell's value slots are read and checked against the index, so that code lines and line ends
 * can be reused as written. The text is then cut into chunks token by token, and the chunks are
 * joined with those code lines into the replacement bytes. Nothing is written to the drawing here:
 * the outcome is an edit, or a message and false.
 */
#include "cad/dxf/DxfTableCellWrite.h"

#include <QFile>

#include <cctype>

namespace {

// Bytes a code line may take before its value: right-aligned codes and a
// few spaces of slack.
constexpr qint64 codeLineWindow = 64;

bool isHex(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The lead byte gives the length, which is cut short at the end of the value or at the first byte
// that does not continue the sequence. For E4 BD 41 the lead asks for 3 bytes, but 41 continues
// nothing, so 2 is returned. The result is at least 1, so a walk over malformed bytes still moves
// on.
qsizetype utf8Length(const QByteArray &value, qsizetype at)
{
    const auto lead = static_cast<unsigned char>(value.at(at));
    qsizetype length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    length = qMin(length, value.size() - at);
    for (qsizetype i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(value.at(at + i)) & 0xc0) != 0x80)
            return i;
    }
    return length;
}

bool hexRun(const QByteArray &value, qsizetype at, qsizetype count)
{
    if (at + count > value.size())
        return false;
    for (qsizetype i = at; i < at + count; ++i) {
        if (!isHex(value.at(i)))
            return false;
    }
    return true;
}

// The bytes from `at` that must stay in one chunk.
qsizetype tokenLength(const QByteArray &value, qsizetype at)
{
    const qsizetype n = value.size();
    const char c = value.at(at);
    if (c == '\\' && at + 1 < n) {
        const char next = value.at(at + 1);
        if (next == 'U' && at + 2 < n && value.at(at + 2) == '+' && hexRun(value, at + 3, 4))
            return 7;
        if (next == 'M' && at + 2 < n && value.at(at + 2) == '+' && hexRun(value, at + 3, 5))
            return 8;
        // Formatting codes run to their semicolon.
        static const QByteArray withArgument("AaCcFfHhQqTtWwpS");
        if (withArgument.contains(next)) {
            // For "\H2.5;" at 0 the semicolon is at 5 and the token has 6 bytes. Without a
            // semicolon, or with one too far off for a single chunk, only the backslash and the
            // character after it stay together.
            const qsizetype semicolon = value.indexOf(';', at + 2);
            if (semicolon > 0 && semicolon - at < dxfTableCellChunkBytes)
                return semicolon + 1 - at;
        }
        return 1 + utf8Length(value, at + 1);
    }
    if (c == '%' && at + 2 < n && value.at(at + 1) == '%') {
        if (at + 4 < n && std::isdigit(static_cast<unsigned char>(value.at(at + 2)))
            && std::isdigit(static_cast<unsigned char>(value.at(at + 3)))
            && std::isdigit(static_cast<unsigned char>(value.at(at + 4))))
            return 5;
        return 2 + utf8Length(value, at + 2);
    }
    return utf8Length(value, at);
}

// Where the code line of the value at `valueAt` (relative to `bytes`)
// begins, with its code line and line end; false when the pair does not
// look like one.
bool codeLineBefore(const QByteArray &bytes, qsizetype valueAt, qsizetype *codeStart, QByteArray *codeLine,
                    QByteArray *lineEnd)
{
    if (valueAt < 2 || valueAt > bytes.size() || bytes.at(valueAt - 1) != '\n')
        return false;
    *lineEnd = bytes.at(valueAt - 2) == '\r' ? QByteArray("\r\n") : QByteArray("\n");
    const qsizetype codeEnd = valueAt - lineEnd->size();
    // A negative start would make lastIndexOf count from the end of the array, so codeEnd 0 is
    // handled apart. The line feed before the code line must be in `bytes`, or the code line could
    // be cut off at the front.
    const qsizetype previous = codeEnd > 0 ? bytes.lastIndexOf('\n', codeEnd - 1) : -1;
    if (previous < 0)
        return false;
    *codeStart = previous + 1;
    *codeLine = bytes.mid(*codeStart, codeEnd - *codeStart);
    return !codeLine->contains('\r');
}

} // namespace

QList<QByteArray> dxfTableCellChunks(const QByteArray &value)
{
    QList<QByteArray> chunks;
    if (value.size() <= dxfTableCellChunkBytes)
        return {value};
    qsizetype start = 0;
    qsizetype at = 0;
    while (at < value.size()) {
        qsizetype length = tokenLength(value, at);
        if (length > dxfTableCellChunkBytes)
            length = utf8Length(value, at);
        // The cut falls before the token that no longer fits. After 249 single bytes a three-byte
        // character would make 252, so the first chunk ends at 249 and the character opens the
        // next one.
        if (at + length - start > dxfTableCellChunkBytes) {
            chunks.append(value.mid(start, at - start));
            start = at;
        }
        at += length;
    }
    chunks.append(value.mid(start));
    return chunks;
}

bool planDxfTableCellWrite(const QString &path, const DxfTextLocation &location, const QByteArray &value,
                           DxfByteEdit *edit, QString *error)
{
    const auto refuse = [&](const QString &reason) {
        *error = QStringLiteral("Table cell write failed for %1: %2").arg(location.id, reason);
        return false;
    };
    const DxfValueSlots &slots = location.valueSlots;
    if (!location.tableCellText || slots.isEmpty() || slots.constLast().groupCode != 1)
        return refuse(QStringLiteral("no cell text slot."));
    // A line break inside the value would end its line early and shift the pairs after it.
    if (value.isEmpty() || value.contains('\n') || value.contains('\r'))
        return refuse(QStringLiteral("the value is not one line."));

    const qint64 from = qMax(qMax(location.entityStart, qint64(0)), slots.constFirst().offset - codeLineWindow);
    const qint64 to = slots.constLast().offset + slots.constLast().length;
    QFile file(path);
    if (from >= to || !file.open(QIODevice::ReadOnly) || !file.seek(from))
        return refuse(QStringLiteral("the drawing cannot be read."));
    const QByteArray bytes = file.read(to - from);
    if (bytes.size() != to - from)
        return refuse(QStringLiteral("the drawing cannot be read."));

    // Each slot's pair as the drawing writes it, one right after the other.
    QByteArray lineEnd;
    QByteArray textCode;
    QByteArray chunkCode;
    qint64 start = -1;
    qint64 previousEnd = -1;
    for (qsizetype i = 0; i < slots.size(); ++i) {
        const DxfValueSlot &slot = slots.at(i);
        qsizetype codeStart = 0;
        QByteArray codeLine;
        QByteArray end;
        if (slot.offset < from || slot.offset + slot.length > to
            || !codeLineBefore(bytes, qsizetype(slot.offset - from), &codeStart, &codeLine, &end)
            || codeLine.trimmed() != QByteArray::number(slot.groupCode)
            || (slot.groupCode == 1) != (i + 1 == slots.size()))
            return refuse(QStringLiteral("unexpected cell text pairs."));
        // The first pair fixes the line end. Each later pair must use the same one and start right
        // behind the previous value's terminator, because the whole range is replaced in one piece
        // and anything in between would be lost.
        if (i == 0) {
            start = from + codeStart;
            lineEnd = end;
        } else if (end != lineEnd || from + codeStart != previousEnd + lineEnd.size()
                   || bytes.mid(qsizetype(previousEnd - from), lineEnd.size()) != lineEnd) {
            return refuse(QStringLiteral("unexpected cell text pairs."));
        }
        previousEnd = slot.offset + slot.length;
        (slot.groupCode == 1 ? textCode : chunkCode) = codeLine;
    }
    // A cell that had no chunks names group 2 as it names group 1.
    if (chunkCode.isEmpty()) {
        // Only the digit changes, so the alignment stays: "  1" becomes "  2". The slot check has
        // already made sure that there is a 1.
        chunkCode = textCode;
        chunkCode[chunkCode.indexOf('1')] = '2';
    }

    const QList<QByteArray> chunks = dxfTableCellChunks(value);
    QByteArray written;
    written.reserve(value.size() + chunks.size() * (chunkCode.size() + 2 * lineEnd.size()));
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        written += i + 1 == chunks.size() ? textCode : chunkCode;
        written += lineEnd;
        written += chunks.at(i);
        // The last value gets no line end: the edit stops where the old group 1 value ends, and
        // that value's terminator stays in the file.
        if (i + 1 < chunks.size())
            written += lineEnd;
    }
    *edit = DxfByteEdit{start, to - start, written};
    return true;
}
