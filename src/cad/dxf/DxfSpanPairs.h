#pragma once

#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <bit>
#include <cstring>
#include <vector>

// One group pair of a span held in memory; `value` points into the span.
struct DxfSpanPair
{
    int code = 0;
    QByteArrayView value; // untrimmed
    qint64 codeOffset = 0;
    qint64 codeLength = 0;
    qint64 valueOffset = 0;
    qint64 valueLength = 0;
};

// Reads the group pairs of an in-memory span with the rules of
// DxfPairStreamReader (lines end at CR, LF, CR LF or CR CR LF; a UTF-8 mark
// at the start is skipped, UTF-16 refused; a last line without terminator
// counts)
// but without its buffer, copies or digest: the writers tokenise thousands
// of short records. Offsets are reported as `base` + position in the span.
// The span is not owned and must outlive the reader.
class DxfSpanPairs
{
public:
    explicit DxfSpanPairs(QByteArrayView span, qint64 base = 0);

    // True: a pair was read. False with an empty error: clean end of span.
    // False with an error: malformed span; stop reading.
    bool next(DxfSpanPair *pair, QString *error);

private:
    bool nextInGeneral(DxfSpanPair *pair, QString *error);
    bool line(qsizetype *begin, qsizetype *length);

    QByteArrayView m_span;
    qint64 m_base = 0;
    qsizetype m_pos = 0;
    qint64 m_lines = 0;
    bool m_started = false;
};

// Where the line from `pos` ends: at its LF or CR, or at `size`.
Q_ALWAYS_INLINE qsizetype dxfSpanLineEnd(const char *data, qsizetype pos, qsizetype size)
{
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes a step where a search call or a wide block would cost
        // more than the usual few-byte line.
        constexpr quint64 ones = 0x0101010101010101ULL;
        constexpr quint64 highs = 0x8080808080808080ULL;
        for (; pos + 8 <= size; pos += 8) {
            quint64 word = 0;
            std::memcpy(&word, data + pos, 8);
            const quint64 lf = word ^ (ones * '\n');
            const quint64 cr = word ^ (ones * '\r');
            // The lowest set high bit marks the first zero byte of either:
            // borrows only run upwards from a zero byte.
            const quint64 hits = (((lf - ones) & ~lf) | ((cr - ones) & ~cr)) & highs;
            if (hits)
                return pos + qsizetype(std::countr_zero(hits) / 8);
        }
    }
    while (pos < size && data[pos] != '\n' && data[pos] != '\r')
        ++pos;
    return pos;
}

// Where the next line starts after a line that ends at `end`: past its CR,
// LF, CR LF or CR CR LF.
Q_ALWAYS_INLINE qsizetype dxfSpanPastLineEnd(const char *data, qsizetype end, qsizetype size)
{
    if (end == size)
        return size;
    if (data[end] != '\r' || end + 1 == size)
        return end + 1;
    if (data[end + 1] == '\n')
        return end + 2;
    if (data[end + 1] == '\r' && end + 2 < size && data[end + 2] == '\n')
        return end + 3;
    return end + 1;
}

Q_ALWAYS_INLINE bool DxfSpanPairs::next(DxfSpanPair *pair, QString *error)
{
    // The usual pair in line: a code line of blanks and one to four digits
    // with its terminator, then a value line; and the clean end. Anything
    // else, and a span that starts with a mark, take the general path from
    // the same position.
    const char *data = m_span.data();
    const qsizetype size = m_span.size();
    qsizetype p = m_pos;
    if (m_started) {
        if (p >= size) {
            if (!error->isEmpty())
                error->clear();
            return false;
        }
        while (p < size && data[p] == ' ')
            ++p;
        const qsizetype digits = p;
        unsigned code = 0; // wraps on a long run, which the general path reads again
        while (p < size && uchar(data[p] - '0') < 10)
            code = code * 10 + unsigned(data[p++] - '0');
        if (quint64(p - digits - 1) < 4 && p + 1 < size && (data[p] == '\n' || data[p] == '\r')) {
            const qsizetype valueBegin = dxfSpanPastLineEnd(data, p, size);
            if (valueBegin < size) {
                const qsizetype valueEnd = dxfSpanLineEnd(data, valueBegin, size);
                if (!error->isEmpty())
                    error->clear();
                pair->code = int(code);
                pair->value = QByteArrayView(data + valueBegin, valueEnd - valueBegin);
                pair->codeOffset = m_base + m_pos;
                pair->codeLength = p - m_pos;
                pair->valueOffset = m_base + valueBegin;
                pair->valueLength = valueEnd - valueBegin;
                m_lines += 2;
                m_pos = dxfSpanPastLineEnd(data, valueEnd, size);
                return true;
            }
        }
    }
    return nextInGeneral(pair, error);
}

// The pairs of one span, read once for several walks over it.
struct DxfSpanPairList
{
    std::vector<DxfSpanPair> pairs;
    QString error; // why reading stopped after the last pair; empty at a clean end

    // Reads as DxfSpanPairs(span, base) would, replacing what was held.
    void read(QByteArrayView span, qint64 base = 0);
};

// Hands out the pairs of a list as DxfSpanPairs would have read them.
class DxfSpanPairReplay
{
public:
    explicit DxfSpanPairReplay(const DxfSpanPairList &list)
        : m_list(list)
    {
    }

    bool next(DxfSpanPair *pair, QString *error)
    {
        if (m_index < m_list.pairs.size()) {
            *pair = m_list.pairs[m_index++];
            error->clear();
            return true;
        }
        *error = m_list.error;
        return false;
    }

private:
    const DxfSpanPairList &m_list;
    size_t m_index = 0;
};
