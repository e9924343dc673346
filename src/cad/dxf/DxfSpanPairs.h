#pragma once

#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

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
// DxfPairStreamReader (lines end at CR, LF or CR LF; a UTF-8 mark at the
// start is skipped, UTF-16 refused; a last line without terminator counts)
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
    bool line(qsizetype *begin, qsizetype *length);

    QByteArrayView m_span;
    qint64 m_base = 0;
    qsizetype m_pos = 0;
    qint64 m_lines = 0;
    bool m_started = false;
};
