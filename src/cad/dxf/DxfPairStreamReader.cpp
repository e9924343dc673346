#include "cad/dxf/DxfPairStreamReader.h"

#include "cad/dxf/DxfSha256.h"

#include <QIODevice>

#include <cstring>
#include <limits>

namespace {

inline bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Decimal integer after trimming ASCII white space; no copy.
bool parseGroupCode(const char *data, qint64 length, int *code)
{
    qint64 begin = 0;
    qint64 end = length;
    while (begin < end && isAsciiSpace(data[begin]))
        ++begin;
    while (end > begin && isAsciiSpace(data[end - 1]))
        --end;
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

} // namespace

DxfPairStreamReader::DxfPairStreamReader(QIODevice *device, LineEndSearch search)
    : m_device(device)
    , m_search(search)
    , m_sha(std::make_unique<DxfSha256>())
{
    m_buffer.reserve(3 * chunkSize);
}

DxfPairStreamReader::~DxfPairStreamReader() = default;

QByteArray DxfPairStreamReader::sha256() const
{
    return m_sha->result();
}

bool DxfPairStreamReader::readChunk(QString *error)
{
    if (m_atEnd)
        return true;
    const qsizetype oldSize = m_buffer.size();
    m_buffer.resize(oldSize + chunkSize);
    const qint64 got = m_device ? m_device->read(m_buffer.data() + oldSize, chunkSize) : -1;
    if (got > 0) {
        m_buffer.resize(oldSize + qsizetype(got));
        m_sha->addData(m_buffer.constData() + oldSize, qsizetype(got));
        m_bytesRead += got;
        return true;
    }
    m_buffer.resize(oldSize);
    if (m_device && (got == 0 || m_device->atEnd())) {
        m_atEnd = true;
        return true;
    }
    const QString deviceError = m_device ? m_device->errorString() : QString();
    *error = deviceError.isEmpty() ? QStringLiteral("Could not read the DXF stream.") : deviceError;
    return false;
}

// A UTF-8 byte-order mark is skipped (it stays in the digest and offsets);
// UTF-16 text is refused by name rather than as a bad group code.
bool DxfPairStreamReader::checkStart(QString *error)
{
    m_started = true;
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
    const bool utf16Text = head.size() >= 2 && ((head[0] == 0) != (head[1] == 0));
    if (utf16Mark || utf16Text) {
        *error = QStringLiteral("UTF-16 DXF is not supported");
        return false;
    }
    return true;
}

bool DxfPairStreamReader::skipToEnd(QString *error)
{
    m_buffer.resize(0);
    m_pos = 0;
    m_lfMissUntil = 0;
    while (!m_atEnd) {
        if (!readChunk(error))
            return false;
        m_buffer.resize(0);
    }
    m_baseOffset = m_bytesRead;
    return true;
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
    // The nearer of the next LF and the next CR; the CR is only looked for
    // before the LF, so both searches stay as short as the line.
    qsizetype lf = -1;
    if (m_lfMissUntil < size) {
        const qsizetype start = qMax(from, m_lfMissUntil);
        const void *hit = std::memchr(data + start, '\n', size_t(size - start));
        if (hit)
            lf = static_cast<const char *>(hit) - data;
        else
            m_lfMissUntil = size;
    }
    const qsizetype crLimit = lf >= 0 ? lf : size;
    const void *cr = std::memchr(data + from, '\r', size_t(crLimit - from));
    if (cr)
        return static_cast<const char *>(cr) - data;
    return lf;
}

bool DxfPairStreamReader::readLine(Line *line, QString *error)
{
    for (;;) {
        if (m_pos > 0 && (m_pos >= chunkSize || m_pos >= m_buffer.size())) {
            // Move the rest down in place: the buffer keeps its allocation,
            // so the steady state costs no page faults.
            const qsizetype rest = m_buffer.size() - m_pos;
            if (rest > 0)
                std::memmove(m_buffer.data(), m_buffer.constData() + m_pos, size_t(rest));
            m_buffer.resize(rest);
            m_baseOffset += m_pos;
            m_lfMissUntil = qMax<qsizetype>(0, m_lfMissUntil - m_pos);
            m_pos = 0;
        }
        const qsizetype found = findLineEnd(m_pos);
        if (found < 0) {
            const qint64 rest = m_buffer.size() - m_pos;
            if (rest > maxLineLength) {
                *error = QStringLiteral("DXF line %1 exceeds the 64 MiB safety limit.").arg(m_lines + 1);
                return false;
            }
            if (m_atEnd) {
                if (rest == 0)
                    return false;
                line->offset = m_baseOffset + m_pos;
                line->length = rest;
                line->end = m_baseOffset + m_buffer.size();
                line->number = ++m_lines;
                line->data = m_buffer.constData() + m_pos;
                m_pos = m_buffer.size();
                return true;
            }
            if (!readChunk(error))
                return false;
            continue;
        }
        const char *data = m_buffer.constData();
        if (data[found] == '\r' && found + 1 == m_buffer.size() && !m_atEnd) {
            if (!readChunk(error))
                return false;
            continue;
        }
        qsizetype terminator = 1;
        if (data[found] == '\r' && found + 1 < m_buffer.size() && data[found + 1] == '\n')
            terminator = 2;
        line->offset = m_baseOffset + m_pos;
        line->length = found - m_pos;
        line->end = m_baseOffset + found + terminator;
        line->number = ++m_lines;
        line->data = data + m_pos;
        m_pos = found + terminator;
        return true;
    }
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
    if (!parseGroupCode(codeLine.data, codeLine.length, &code)) {
        *error = QStringLiteral("Invalid DXF group code at line %1.").arg(codeLine.number);
        return false;
    }
    const bool keep = filter ? filter(code) : true;

    Line valueLine;
    if (!readLine(&valueLine, error)) {
        if (error->isEmpty())
            *error = QStringLiteral("DXF group code at line %1 has no value line.").arg(codeLine.number);
        return false;
    }
    record->code = code;
    if (keep) {
        record->value.resize(qsizetype(valueLine.length));
        if (valueLine.length > 0)
            std::memcpy(record->value.data(), valueLine.data, size_t(valueLine.length));
    } else {
        record->value.clear();
    }
    record->codeOffset = codeLine.offset;
    record->codeLength = codeLine.length;
    record->valueOffset = valueLine.offset;
    record->valueLength = valueLine.length;
    record->nextOffset = valueLine.end;
    record->codeLineNumber = codeLine.number;
    record->valueLineNumber = valueLine.number;
    return true;
}
