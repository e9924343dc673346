/*
 * Turns a laid-out translation into the bytes of new TEXT or MTEXT records, and plans the byte
 * edits that change text heights shared by several texts. A record is assembled pair by pair in a
 * per-thread buffer; a placement of several TEXT lines goes back through the same builder once per
 * line, with consecutive handles. The line split and the handle arithmetic are shared with the
 * layout engine, so both sides must keep counting lines alike. The height index works apart from
 * the records: it appends one edit per slot to the caller's list and later adjusts that edit by
 * its position.
 */
#include "cad/dxf/CadContrastEntityRecords.h"

#include "cad/dxf/CadContrastLayoutEngine.h"
#include "cad/dxf/DxfVersion.h"
#include "cad/dxf/MTextWritePlanner.h"
#include "cad/dxf/NativeDxfWriterSupport.h"

#include <QTextCodec>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {


QByteArray real(double value)
{
    return DxfWriteSupport::formatDxfReal(value);
}

// A table name as the drawing spells it: in a legacy code page, a character
// the page cannot hold goes out as a "\U+" escape rather than as "?".
QByteArray nameBytes(const QString &name, bool utf8, QTextCodec *codec)
{
    if (utf8 || !codec)
        return name.toUtf8();
    // The test covers the whole name: one character outside the code page sends all of its
    // non-ASCII characters out as escapes, including those the page holds.
    if (codec->canEncode(name))
        return codec->fromUnicode(name);
    return encodeDxfText(name, false);
}

} // namespace

namespace {

// Copies the value as it is, so it must already be encoded and free of line breaks, which would
// shift the pairs after it. The value must not point into the buffer, because the resize may move
// it.
void appendPair(QByteArray &buffer, int code, QByteArrayView value, QByteArrayView lineEnding)
{
    char digits[16];
    const auto written = std::to_chars(digits, digits + sizeof digits, code);
    const qsizetype codeLength = qsizetype(written.ptr - digits);
    const qsizetype eol = lineEnding.size();
    const qsizetype at = buffer.size();
    // One resize and plain copies: four appends cost more than the pair.
    buffer.resize(at + codeLength + 2 * eol + value.size());
    char *out = buffer.data() + at;
    std::memcpy(out, digits, size_t(codeLength));
    out += codeLength;
    std::memcpy(out, lineEnding.constData(), size_t(eol));
    out += eol;
    // An empty view may hold a null pointer, which memcpy does not accept even for zero bytes.
    if (!value.isEmpty())
        std::memcpy(out, value.constData(), size_t(value.size()));
    out += value.size();
    std::memcpy(out, lineEnding.constData(), size_t(eol));
}

} // namespace

bool dxfVersionUsesUtf8(const QString &version)
{
    return DxfWriteSupport::usesUtf8Values(version);
}

bool dxfVersionHasSubclassMarkers(const QString &version)
{
    return dxfVersionNumber(version) > 1011;
}

bool contrastRecordsWithoutHandles(const ParseResult &parse)
{
    // The layout engine asks this too and then numbers new texts after the synthetic ids instead
    // of after maxHandle, so the builder's withHandle has to agree with this answer.
    return parse.maxHandle == 0 || (!dxfVersionHasSubclassMarkers(parse.dxfVersion) && parse.handseedValueOffset < 0);
}

QString mtextParagraphBreaks(const QString &text)
{
    return DxfWriteSupport::joinLinesForDxf(text);
}

QByteArray encodeDxfText(const QString &text, bool utf8)
{
    // Per UTF-16 unit, so a character above U+FFFF becomes its two surrogate escapes.
    return DxfWriteSupport::encodeDxfValue(text, utf8);
}

QStringList contrastTextLines(const QString &translation)
{
    QString text = translation;
    text.replace(QLatin1String("\\P"), QLatin1String("\n"));
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QStringList lines;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        // Only the test trims; a kept line retains its own spaces. "A\P \PB" gives two lines, and
        // the layout engine takes textLines, hence the number of handles, from this list.
        if (!line.trimmed().isEmpty())
            lines.append(line);
    }
    return lines;
}

QString contrastRecordHandle(const CadContrastPlacement &placement, qint32 line)
{
    if (line == 0)
        return placement.handle;
    return QString::number(placement.handle.toULongLong(nullptr, 16) + quint64(line), 16).toUpper();
}

quint64 contrastLastHandle(quint64 first, qint32 textLines)
{
    // The result is inclusive: three lines from 0x20 end at 0x22. A count below one is taken as
    // one record.
    return first + quint64(std::max(textLines, 1) - 1);
}

quint64 contrastLastHandle(const CadContrastPlacement &placement)
{
    return contrastLastHandle(placement.handle.toULongLong(nullptr, 16), placement.textLines);
}

QByteArray buildContrastEntityRecord(const CadContrastPlacement &placement, bool utf8, bool markers,
                                     const QByteArray &lineEnding, QTextCodec *nameCodec, bool withHandle)
{
    if (placement.kind == CadContrastPlacementKind::NewText && placement.textLines > 1) {
        const QStringList lines = contrastTextLines(placement.translatedText);
        QByteArray out;
        // textLines limits the records to the handles set aside for them; the list's size guards
        // against a text that splits into fewer lines.
        for (qint32 i = 0; i < placement.textLines && i < lines.size(); ++i) {
            CadContrastPlacement line = placement;
            // A count of one sends the nested call past this branch and ends the recursion.
            line.textLines = 1;
            line.translatedText = lines.at(i);
            line.handle = contrastRecordHandle(placement, i);
            // Steps are measured from the first line. At height 2.5 without rotation lineStepY is
            // -3.25, so the third line stands 6.5 below the first.
            line.x += i * placement.lineStepX;
            line.y += i * placement.lineStepY;
            line.z += i * placement.lineStepZ;
            out += buildContrastEntityRecord(line, utf8, markers, lineEnding, nameCodec, withHandle);
        }
        return out;
    }
    const bool mtext = placement.kind == CadContrastPlacementKind::NewMText;
    // Built in one buffer per thread and copied out at its size: a
    // drawing's worth of records is held until the copy. Values are written
    // from the stack where they can be: a record's dozen small allocations
    // cost more than its bytes.
    thread_local QByteArray scratch;
    // The nested calls for a stack of lines return before this point, so no call overwrites a
    // record that another is still building in the buffer.
    QByteArray &out = scratch;
    // Resizing to zero keeps the allocated room for the next record, which clear() would give up.
    out.resize(0);
    out.reserve(384 + 3 * placement.translatedText.size());
    const auto pair = [&](int code, QByteArrayView value) { appendPair(out, code, value, lineEnding); };
    char digits[64];
    // The view points into the one digits array, so each number must be written by pair before the
    // next is formatted.
    const auto real = [&digits](double value) {
        return QByteArrayView(digits, DxfWriteSupport::formatDxfRealInto(value, digits));
    };
    // Handles are short ASCII; as toLatin1 writes them.
    const auto latin1 = [](const QString &text, char (&bytes)[32]) {
        const qsizetype size = std::min<qsizetype>(text.size(), sizeof bytes);
        for (qsizetype i = 0; i < size; ++i) {
            const char16_t u = text.at(i).unicode();
            bytes[i] = u > 0xff ? '?' : char(u);
        }
        return QByteArrayView(bytes, size);
    };
    char handleBytes[32];
    const auto handlePair = [&](int code, const QString &handle) {
        // The stack conversion stops at 32 characters; a longer handle takes the allocating path
        // so that it is not cut short.
        if (handle.size() <= qsizetype(sizeof handleBytes))
            pair(code, latin1(handle, handleBytes));
        else
            pair(code, handle.toLatin1());
    };

    pair(0, mtext ? "MTEXT" : "TEXT");
    if (withHandle)
        handlePair(5, placement.handle);
    if (!placement.ownerHandle.isEmpty())
        handlePair(330, placement.ownerHandle);
    // Layer, paper space and layout name belong to this entity part, so they must stay ahead of
    // the text's own marker.
    if (markers)
        pair(100, "AcDbEntity");
    pair(8, nameBytes(placement.layer, utf8, nameCodec));
    if (placement.paperSpace != 0)
        pair(67, QByteArray::number(placement.paperSpace));
    if (!placement.layoutName.trimmed().isEmpty())
        pair(410, nameBytes(placement.layoutName, utf8, nameCodec));
    if (markers)
        pair(100, mtext ? "AcDbMText" : "AcDbText");
    pair(10, real(placement.x));
    pair(20, real(placement.y));
    pair(30, real(placement.z));
    pair(40, real(placement.translationHeight));

    if (mtext) {
        pair(41, real(placement.mtextWidth));
        QString text = placement.translatedText;
        // CR LF goes first: replacing the lone CR earlier would turn one line break into two
        // paragraphs.
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        text.replace(QLatin1Char('\n'), QLatin1String("\\P"));
        // The suffix is worked out from the text with its final breaks and added before the split,
        // so it counts towards the chunk lengths.
        text += QString::fromLatin1(mtextPlainBoundarySuffix(text.toUtf8()));
        constexpr qsizetype chunk = 220;
        for (qsizetype at = 0; at < text.size();) {
            qsizetype length = std::min(chunk, text.size() - at);
            // A chunk never ends between the two halves of a character.
            if (length == chunk && at + length < text.size() && text.at(at + length - 1).isHighSurrogate()
                && text.at(at + length).isLowSurrogate())
                --length;
            // Group 3 carries the leading chunks and group 1 the last. 500 UTF-16 units go out as
            // 220 and 220 in group 3, then 60 in group 1; exactly 220 units need group 1 alone.
            // Lengths are counted before encoding.
            const bool last = at + length >= text.size();
            pair(last ? 1 : 3, encodeDxfText(text.mid(at, length), utf8));
            at += length;
        }
        // An empty text skips the loop, so its group 1 has to be written here.
        if (text.isEmpty())
            pair(1, QByteArray());
        pair(7, nameBytes(placement.style, utf8, nameCodec));
        // The direction goes out in one form only, as a vector or as an angle, so the two cannot
        // contradict each other.
        if (placement.usesDirectionVector) {
            pair(11, real(placement.directionX));
            pair(21, real(placement.directionY));
            pair(31, real(placement.directionZ));
        } else {
            pair(50, real(placement.rotation));
        }
        pair(71, QByteArray::number(placement.attachmentPoint));
        pair(73, "2");
        // Tied to the layout engine's line pitch: 0.78 * 5/3 = 1.3 text heights. Changing one
        // without the other makes the reserved room wrong.
        pair(44, "0.78");
    } else {
        QString text = placement.translatedText;
        // TEXT has no paragraph code, so "\P" would show up as literal characters.
        text.replace(QLatin1String("\\P"), QLatin1String(" "));
        pair(1, encodeDxfText(DxfWriteSupport::joinLinesWithSpaces(text), utf8));
        pair(50, real(placement.rotation));
        pair(7, nameBytes(placement.style, utf8, nameCodec));
        // Only bits 2 and 4 are carried over: 7 is written as 6, and 1 writes no pair.
        if (placement.textGeneration & 6)
            pair(71, QByteArray::number(placement.textGeneration & 6));
        // "Aligned" (3) and "fit" (5) stretch the text between its two
        // points; with both at the insertion point it would vanish, so such a
        // translation starts at the insertion point instead.
        const bool stretched = placement.horizontalAlignment == 3 || placement.horizontalAlignment == 5;
        // With both alignments at zero the text stands on group 10 alone. Any other alignment is
        // placed by the second point, which therefore repeats the insertion point's x and y.
        if (!stretched && (placement.horizontalAlignment != 0 || placement.verticalAlignment != 0)) {
            pair(72, QByteArray::number(placement.horizontalAlignment));
            pair(11, real(placement.x));
            pair(21, real(placement.y));
            pair(31, "0.0");
            pair(73, QByteArray::number(placement.verticalAlignment));
        }
    }
    if (placement.hasExtrusion) {
        pair(210, real(placement.extrusionX));
        pair(220, real(placement.extrusionY));
        pair(230, real(placement.extrusionZ));
    }
    QByteArray record(out.constData(), out.size());
    if (out.capacity() > 65536)
        out.clear(); // a long text's room is not kept
    return record;
}

// The list is held by reference and must outlive the index. While requests come in, edits may be
// appended by others, but not removed or reordered, since entries remember positions.
SharedTextHeightIndex::SharedTextHeightIndex(QList<CadContrastEdit> &edits)
    : m_edits(edits)
{
}

void SharedTextHeightIndex::reserve(qsizetype slots)
{
    // A negative count is raised to zero, because as a size_t it would ask for an enormous table.
    m_entries.reserve(size_t(std::max<qsizetype>(slots, 0)));
}

QByteArray SharedTextHeightIndex::digitsOf(double height)
{
    // Compared bit for bit: -0.0 and 0.0 print differently.
    if (!m_haveLast || std::memcmp(&height, &m_lastHeight, sizeof height) != 0) {
        m_lastDigits = real(height);
        m_lastHeight = height;
        m_haveLast = true;
    }
    return m_lastDigits;
}

QString contrastEditName(const QString &tag, CadContrastTagSuffix suffix)
{
    switch (suffix) {
    case CadContrastTagSuffix::None:
        break;
    case CadContrastTagSuffix::Height:
        return tag + QStringLiteral(":height");
    case CadContrastTagSuffix::InlineHeight:
        return tag + QStringLiteral(":inline-height");
    }
    return tag;
}

QString CadContrastEdit::name() const
{
    return contrastEditName(tag, tagSuffix);
}

void SharedTextHeightIndex::requestHeight(const DxfValueSlot &slot, const QString &key,
                                          CadContrastTagSuffix suffix, double height)
{
    bool added = false;
    Entry &entry = m_entries.slot(quint64(slot.offset), &added);
    if (added) {
        // The position is read before the append, so it is the index of the edit added next.
        entry = Entry{m_edits.size(), slot.length, height, false, false};
        m_edits.append(CadContrastEdit{slot.offset, slot.length, digitsOf(height), key, true, suffix});
        return;
    }
    const auto tag = [&] { return contrastEditName(key, suffix); };
    // A slot once found inconsistent stays withdrawn, even if later requests match its first
    // length.
    if (entry.inconsistent)
        return;
    if (entry.slotLength != slot.length) {
        entry.inconsistent = true;
        // The edit is switched off in place; removing it would shift the positions held by other
        // entries.
        m_edits[entry.editIndex].active = false;
        if (!entry.warned)
            warn(entry, QStringLiteral("A shared DXF text-height index was inconsistent near %1; the original "
                                   "height was retained.")
                        .arg(tag()));
        return;
    }
    const double old = entry.height;
    // Requests of 2.5, 1.8 and 2.0 leave 1.8. The edit keeps the tag of the first request,
    // whichever height wins.
    if (height < old) {
        m_edits[entry.editIndex].bytes = digitsOf(height);
        entry.height = height;
    }
    // Adding one keeps the relative comparison usable near zero. 2.5 and 2.5000000000001 count as
    // the same (0.1 against 3.5), while 2.5 and 1.8 do not. A smaller height within the tolerance
    // still replaces the old one, without a warning.
    const double a = old + 1.0;
    const double b = height + 1.0;
    const bool same = std::abs(a - b) * 1e12 <= std::min(std::abs(a), std::abs(b));
    if (!same && !entry.warned)
        warn(entry, QStringLiteral("Shared DXF text requested different height scales near %1; the smaller "
                                   "safe height was used.")
                        .arg(tag()));
}

// Both kinds of warning share the slot's flag, so a slot already reported for differing heights is
// withdrawn silently if its lengths later disagree.
void SharedTextHeightIndex::warn(Entry &entry, const QString &text)
{
    if (entry.warned)
        return;
    entry.warned = true;
    m_warnings.append(text);
}
