/*
 * Cuts the device's bytes into lines and joins each two lines into a group pair. A pair call
 * checks the start of the stream once, then takes a code line and a value line: from the mask of
 * known line ends where possible, otherwise by a general path that compacts the buffer and reads
 * further chunks. Both paths share the buffer, the read position in it and the stream offset of
 * its first byte; the last two added together give the place of the next unread byte. Whatever
 * moves or drops buffered bytes must adjust that offset and forget the mask.
 */
#include "cad/dxf/DxfPairStreamReader.h"

#include "base/AsciiBytes.h"
#include "cad/dxf/DxfSha256.h"

#include <QIODevice>

#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Length of the line end at `found`: CR LF, CR CR LF (what some exporters
// write; other CAD readers take it as one line end), a lone CR or LF. 0 when
// the bytes read so far cannot tell.
Q_ALWAYS_INLINE qsizetype terminatorAt(const char *data, qsizetype found, qsizetype size, bool atEnd)
{
    if (data[found] == '\n')
        return 1;
    // A CR as the last byte held may be the first half of CR LF, so the caller has to read on; at
    // the end of the stream it stands alone.
    if (found + 1 >= size)
        return atEnd ? 1 : 0;
    if (data[found + 1] == '\n')
        return 2;
    if (data[found + 1] != '\r')
        return 1;
    if (found + 2 >= size)
        return atEnd ? 1 : 0;
    // CR CR without an LF counts as 1: the second CR then ends an empty line of its own.
    return data[found + 2] == '\n' ? 3 : 1;
}

} // namespace

// Decimal integer after trimming ASCII white space; no copy.
bool dxfParseGroupCodeSlow(const char *data, qint64 length, int *code)
{
    qint64 begin = 0;
    qint64 end = length;
    while (begin < end && zvk::ascii::is_space(data[begin]))
        ++begin;
    while (end > begin && zvk::ascii::is_space(data[end - 1]))
        --end;
    // A blank code line is refused, not skipped.
    if (begin == end)
        return false;
    bool negative = false;
    if (data[begin] == '+' || data[begin] == '-') {
        negative = data[begin] == '-';
        ++begin;
        if (begin == end)
            return false;
    }
    qint64 value = 0;
    for (qint64 i = begin; i < end; ++i) {
        const char c = data[i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however many digits
        // follow. The one extra lets 2147483648 through for the sign: with a minus it is the
        // smallest int, without one the range check below refuses it.
        if (value > qint64(std::numeric_limits<int>::max()) + 1)
            return false;
    }
    if (negative)
        value = -value;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return false;
    *code = int(value);
    return true;
}

DxfPairStreamReader::DxfPairStreamReader(QIODevice *device, LineEndSearch search, bool digest)
    : m_device(device)
    , m_search(search)
    , m_sha(digest ? std::make_unique<DxfSha256>() : nullptr)
{
    // A chunk is appended only when no complete line is left and less than a chunk is consumed, so
    // the buffer holds under two chunks plus the open line. Three chunks are thus enough until a
    // line grows longer than a chunk.
    m_buffer.reserve(3 * chunkSize);
}

// Defined here, where DxfSha256 is a complete type, as the unique_ptr's deleter needs; the header
// only declares it.
DxfPairStreamReader::~DxfPairStreamReader() = default;

QByteArray DxfPairStreamReader::sha256() const
{
    return m_sha ? m_sha->result() : QByteArray();
}

// Returns false in every case, so that callers can record a failure and leave in one statement.
bool DxfPairStreamReader::fail(QString *error, DxfReadError::Kind kind, qint64 line, qint64 offset,
                               const QString &message)
{
    m_failure = DxfReadError{kind, line, offset, message};
    *error = message;
    return false;
}

bool DxfPairStreamReader::readChunk(QString *error)
{
    // Success does not mean that bytes were added: at the end of the stream the buffer stays as it
    // is, and callers tell by m_atEnd.
    if (m_atEnd)
        return true;
    const qsizetype oldSize = m_buffer.size();
    // Grown by a full chunk first and cut back to what arrived. Growing may move the storage, so
    // pointers into the buffer do not outlive this call.
    m_buffer.resize(oldSize + chunkSize);
    const qint64 got = m_device ? m_device->read(m_buffer.data() + oldSize, chunkSize) : -1;
    if (got > 0) {
        m_buffer.resize(oldSize + qsizetype(got));
        if (m_sha)
            m_sha->addData(m_buffer.constData() + oldSize, qsizetype(got));
        m_bytesRead += got;
        return true;
    }
    m_buffer.resize(oldSize);
    // A negative result also counts as the end when the device says it is there; otherwise it is
    // an error, placed on the line being read.
    if (m_device && (got == 0 || m_device->atEnd())) {
        m_atEnd = true;
        return true;
    }
    const QString deviceError = m_device ? m_device->errorString() : QString();
    return fail(error, DxfReadError::Kind::Unreadable, m_lines + 1, m_bytesRead,
                deviceError.isEmpty() ? QStringLiteral("Could not read the DXF stream.") : deviceError);
}

// A UTF-8 byte-order mark is skipped (it stays in the digest and offsets);
// UTF-16 text is refused by name rather than as a bad group code.
bool DxfPairStreamReader::checkStart(QString *error)
{
    m_started = true;
    // A device may hand over fewer bytes than asked, so one read need not bring enough to judge
    // by.
    while (m_buffer.size() < 4 && !m_atEnd) {
        if (!readChunk(error))
            return false;
    }
    const QByteArrayView head(m_buffer.constData(), m_buffer.size());
    if (head.startsWith("\xEF\xBB\xBF")) {
        m_pos = 3;
        return true;
    }
    const bool utf16Mark = head.startsWith("\xFF\xFE") || head.startsWith("\xFE\xFF");
    // Without a mark, exactly one zero among the first two bytes gives UTF-16 away: an ASCII
    // character is stored there as its byte and a zero, in either order.
    const bool utf16Text = head.size() >= 2 && ((head[0] == 0) != (head[1] == 0));
    if (utf16Mark || utf16Text) {
        return fail(error, DxfReadError::Kind::Utf16, 1, 0, QStringLiteral("UTF-16 DXF is not supported"));
    }
    return true;
}

bool DxfPairStreamReader::skipToEnd(QString *error)
{
    m_buffer.resize(0);
    m_pos = 0;
    // The mask is indexed by buffer position and means nothing once the bytes are gone.
    m_maskBase = m_maskEnd = -1;
    while (!m_atEnd) {
        if (!readChunk(error))
            return false;
        m_buffer.resize(0);
    }
    // Keeps offsets true for a later call, which finds an empty buffer at the end and reports a
    // clean end. The skipped lines are not counted.
    m_baseOffset = m_bytesRead;
    return true;
}

// Bit i set when byte base + i (below end, at most 64 bytes on) is LF or CR.
quint64 DxfPairStreamReader::lineEndMask(qsizetype base, qsizetype end) const
{
    const char *data = m_buffer.constData() + base;
    const qsizetype count = end - base;
    quint64 mask = 0;
#if defined(__SSE2__)
    // Only a full block is loaded 16 bytes at a time; a shorter one at the end of the buffer goes
    // byte by byte below, so nothing past the held bytes is read.
    if (count == 64) {
        const __m128i lf = _mm_set1_epi8('\n');
        const __m128i cr = _mm_set1_epi8('\r');
        for (int i = 0; i < 4; ++i) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i));
            const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(bytes, lf), _mm_cmpeq_epi8(bytes, cr));
            // Each group yields 16 bits, one per byte, shifted to its place: byte 3 of group 2
            // becomes bit 35.
            mask |= quint64(quint32(_mm_movemask_epi8(hits))) << (16 * i);
        }
        return mask;
    }
#endif
    for (qsizetype i = 0; i < count; ++i) {
        if (data[i] == '\n' || data[i] == '\r')
            mask |= quint64(1) << i;
    }
    return mask;
}

qsizetype DxfPairStreamReader::findLineEnd(qsizetype from)
{
    const char *data = m_buffer.constData();
    const qsizetype size = m_buffer.size();
    if (m_search == LineEndSearch::ByteScan) {
        for (qsizetype i = from; i < size; ++i) {
            if (data[i] == '\n' || data[i] == '\r')
                return i;
        }
        return -1;
    }
    // DXF lines are a few bytes long: one pass of block masks finds their
    // ends with a bit scan each, where a search call per line would cost
    // more than the line.
    qsizetype base = m_maskBase >= 0 && from >= m_maskBase && from < m_maskBase + 64 ? m_maskBase : from;
    while (base < size) {
        const qsizetype end = qMin(base + 64, size);
        // A block cut short by the end of the buffer is masked again once a chunk has been
        // appended: with base 65500 and size 65536 it covers 36 bytes, afterwards all 64.
        if (base != m_maskBase || end != m_maskEnd) {
            m_mask = lineEndMask(base, end);
            m_maskBase = base;
            m_maskEnd = end;
        }
        // Clears the bits before `from`, which belong to lines already taken: with `from` 5 bytes
        // into the block, bits 0 to 4. In later blocks nothing is cleared.
        const quint64 rest = m_mask & (~quint64(0) << (from > base ? from - base : 0));
        if (rest)
            return base + qCountTrailingZeroBits(rest);
        base = end;
    }
    return -1;
}

// The line from m_pos to its end at `found`, then past its terminator.
inline void DxfPairStreamReader::takeLine(Line *line, qsizetype found, qsizetype terminator)
{
    // m_pos moves last, as the fields are derived from it. With m_baseOffset 65536, m_pos 10,
    // found 14 and a CR LF, the offset is 65546, the length 4, the end 65552, and m_pos becomes
    // 16.
    line->offset = m_baseOffset + m_pos;
    line->length = found - m_pos;
    line->end = m_baseOffset + found + terminator;
    line->number = ++m_lines;
    line->data = m_buffer.constData() + m_pos;
    m_pos = found + terminator;
}

Q_ALWAYS_INLINE bool DxfPairStreamReader::readLine(Line *line, QString *error)
{
    // Most lines end in the 64-byte block whose line ends are already
    // known: take the next one straight from the mask, in line. Anything
    // else (the buffer to move or refill, a CR at the end of the bytes read)
    // takes the general path.
    if (m_pos < chunkSize && m_pos < m_buffer.size() && m_pos >= m_maskBase && m_pos < m_maskEnd) {
        // The condition above keeps the shift below 64. It also fails for a forgotten mask (both
        // bounds -1), and so for every line of a ByteScan reader, which never fills one.
        const quint64 rest = m_mask & (~quint64(0) << (m_pos - m_maskBase));
        if (rest) {
            const qsizetype found = m_maskBase + qCountTrailingZeroBits(rest);
            const qsizetype terminator = terminatorAt(m_buffer.constData(), found, m_buffer.size(), m_atEnd);
            if (terminator > 0) {
                takeLine(line, found, terminator);
                return true;
            }
        }
    }
    return readLineInGeneral(line, error);
}

bool DxfPairStreamReader::readLineInGeneral(Line *line, QString *error)
{
    for (;;) {
        if (m_pos > 0 && (m_pos >= chunkSize || m_pos >= m_buffer.size())) {
            // Move the rest down in place: the buffer keeps its allocation,
            // so the steady state costs no page faults.
            const qsizetype rest = m_buffer.size() - m_pos;
            if (rest > 0)
                std::memmove(m_buffer.data(), m_buffer.constData() + m_pos, size_t(rest));
            m_buffer.resize(rest);
            // The offset grows by what m_pos loses, so stream positions stay the same. Bytes of a
            // line handed out earlier may be overwritten by the move.
            m_baseOffset += m_pos;
            m_maskBase = m_maskEnd = -1;
            m_pos = 0;
        }
        const qsizetype found = findLineEnd(m_pos);
        if (found < 0) {
            const qint64 rest = m_buffer.size() - m_pos;
            // Checked before another chunk is read, which bounds the buffer for a line that never
            // ends.
            if (rest > maxLineLength) {
                return fail(error, DxfReadError::Kind::LineTooLong, m_lines + 1, m_baseOffset + m_pos,
                            QStringLiteral("DXF line %1 exceeds the 64 MiB safety limit.").arg(m_lines + 1));
            }
            if (m_atEnd) {
                // False with the error left empty is how a clean end is told from a failure.
                if (rest == 0)
                    return false;
                line->offset = m_baseOffset + m_pos;
                line->length = rest;
                line->end = m_baseOffset + m_buffer.size();
                line->number = ++m_lines;
                line->data = m_buffer.constData() + m_pos;
                m_pos = m_buffer.size();
                m_lastLineOpen = true;
                return true;
            }
            if (!readChunk(error))
                return false;
            continue;
        }
        const qsizetype terminator = terminatorAt(m_buffer.constData(), found, m_buffer.size(), m_atEnd);
        // The next read brings the bytes that decide, or sets m_atEnd, after which the terminator
        // is never 0.
        if (terminator == 0) {
            if (!readChunk(error))
                return false;
            continue;
        }
        takeLine(line, found, terminator);
        return true;
    }
}

bool DxfPairStreamReader::nextView(DxfPairView *pair, QString *error)
{
    if (!error->isEmpty())
        error->clear();
    if (!m_started && !checkStart(error))
        return false;
    Line codeLine;
    if (!readLine(&codeLine, error))
        return false;
    int code = 0;
    if (!dxfParseGroupCode(codeLine.data, codeLine.length, &code)) {
        return fail(error, DxfReadError::Kind::InvalidGroupCode, codeLine.number, codeLine.offset,
                    QStringLiteral("Invalid DXF group code at line %1.").arg(codeLine.number));
    }
    Line valueLine;
    if (!readLine(&valueLine, error)) {
        // An empty error means the stream ended cleanly between the two lines, which is a failure
        // here; a read error keeps its own kind and place.
        if (error->isEmpty())
            fail(error, DxfReadError::Kind::MissingValue, codeLine.number, codeLine.offset,
                 QStringLiteral("DXF group code at line %1 has no value line.").arg(codeLine.number));
        return false;
    }
    // Filled only once both lines are in hand: after a false return the caller's pair is
    // unchanged.
    pair->code = code;
    pair->value = QByteArrayView(valueLine.data, valueLine.length);
    pair->codeOffset = codeLine.offset;
    pair->valueOffset = valueLine.offset;
    pair->nextOffset = valueLine.end;
    return true;
}

bool DxfPairStreamReader::next(DxfPairRecord *record, QString *error, Filter filter)
{
    if (!record || !error)
        return false;
    error->clear();
    if (!m_started && !checkStart(error))
        return false;

    Line codeLine;
    if (!readLine(&codeLine, error))
        return false;
    int code = 0;
    // The code line's bytes stay valid only until the value line is read.
    if (!dxfParseGroupCode(codeLine.data, codeLine.length, &code)) {
        return fail(error, DxfReadError::Kind::InvalidGroupCode, codeLine.number, codeLine.offset,
                    QStringLiteral("Invalid DXF group code at line %1.").arg(codeLine.number));
    }
    // Asked before the value line is read, by the code alone; without a filter every value is
    // kept.
    const bool keep = filter ? filter(code) : true;

    Line valueLine;
    if (!readLine(&valueLine, error)) {
        if (error->isEmpty())
            fail(error, DxfReadError::Kind::MissingValue, codeLine.number, codeLine.offset,
                 QStringLiteral("DXF group code at line %1 has no value line.").arg(codeLine.number));
        return false;
    }
    record->code = code;
    if (keep) {
        // Copied, so the record stays usable after the buffer moves on, unlike a DxfPairView.
        record->value.resize(qsizetype(valueLine.length));
        if (valueLine.length > 0)
            std::memcpy(record->value.data(), valueLine.data, size_t(valueLine.length));
    } else {
        record->value.clear();
    }
    // Offsets and lengths are set for unwanted values too, so these can still be found in the
    // file. For "  0", CR LF, "EOF", CR LF at offset 0: codeLength 3, valueOffset 5, valueLength
    // 3, nextOffset 10, where the next code line begins.
    record->codeOffset = codeLine.offset;
    record->codeLength = codeLine.length;
    record->valueOffset = valueLine.offset;
    record->valueLength = valueLine.length;
    record->nextOffset = valueLine.end;
    record->codeLineNumber = codeLine.number;
    record->valueLineNumber = valueLine.number;
    return true;
}
