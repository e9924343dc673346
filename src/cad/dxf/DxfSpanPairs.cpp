/*
 * Splits a span of bytes into pairs of lines, a group code and its value, and records where each
 * lies in the source. nextInGeneral() takes two lines from line() for each pair, and read()
 * collects pairs until the reader stops. After nextInGeneral() returns false, an empty error
 * string means the span simply ended.
 */
#include "cad/dxf/DxfSpanPairs.h"

#include "cad/dxf/DxfPairStreamReader.h"


DxfSpanPairs::DxfSpanPairs(QByteArrayView span, qint64 base)
    : m_span(span)
    , m_base(base)
{
    // Only a span that starts with a mark needs the start checks of the
    // general path.
    const bool marked = m_span.startsWith("\xEF\xBB\xBF") || m_span.startsWith("\xFF\xFE")
        || m_span.startsWith("\xFE\xFF") || (m_span.size() >= 2 && ((m_span[0] == 0) != (m_span[1] == 0)));
    m_started = !marked;
}

bool DxfSpanPairs::line(qsizetype *begin, qsizetype *length)
{
    const qsizetype size = m_span.size();
    // Only the end of the span gives false; an empty line still counts as a line.
    if (m_pos >= size)
        return false;
    const char *data = m_span.data();
    const qsizetype end = dxfSpanLineEnd(data, m_pos, size);
    *begin = m_pos;
    *length = end - m_pos;
    // Counts from the start of the span, so line numbers in error messages are relative to it, not
    // to the source.
    ++m_lines;
    m_pos = dxfSpanPastLineEnd(data, end, size);
    return true;
}

bool DxfSpanPairs::nextInGeneral(DxfSpanPair *pair, QString *error)
{
    error->clear();
    if (!m_started) {
        m_started = true;
        if (m_span.startsWith("\xEF\xBB\xBF")) {
            // Steps over the three-byte mark, which would otherwise become part of the first group
            // code.
            m_pos = 3;
        } else {
            const bool utf16Mark = m_span.startsWith("\xFF\xFE") || m_span.startsWith("\xFE\xFF");
            // Exactly one zero among the first two bytes marks UTF-16 text without a mark: a
            // leading digit 0 is stored as 30 00 or 00 30 in hex.
            const bool utf16Text = m_span.size() >= 2 && ((m_span[0] == 0) != (m_span[1] == 0));
            if (utf16Mark || utf16Text) {
                *error = QStringLiteral("UTF-16 DXF is not supported");
                return false;
            }
        }
    }
    qsizetype codeBegin = 0;
    qsizetype codeLength = 0;
    if (!line(&codeBegin, &codeLength))
        return false;
    int code = 0;
    if (!dxfParseGroupCode(m_span.data() + codeBegin, codeLength, &code)) {
        *error = QStringLiteral("Invalid DXF group code at line %1.").arg(m_lines);
        return false;
    }
    const qint64 codeLine = m_lines;
    qsizetype valueBegin = 0;
    qsizetype valueLength = 0;
    if (!line(&valueBegin, &valueLength)) {
        *error = QStringLiteral("DXF group code at line %1 has no value line.").arg(codeLine);
        return false;
    }
    pair->code = code;
    pair->value = m_span.sliced(valueBegin, valueLength);
    // Offsets are moved from the span to the source: with a base of 5000, a code at byte 12 is
    // reported at 5012.
    pair->codeOffset = m_base + codeBegin;
    pair->codeLength = codeLength;
    pair->valueOffset = m_base + valueBegin;
    pair->valueLength = valueLength;
    return true;
}

void DxfSpanPairList::read(QByteArrayView span, qint64 base)
{
    pairs.clear();
    error.clear();
    DxfSpanPairs reader(span, base);
    DxfSpanPair pair;
    // Pairs read before an error stay in the list, so callers must look at `error` to know whether
    // it is complete.
    while (reader.next(&pair, &error))
        pairs.push_back(pair);
}
