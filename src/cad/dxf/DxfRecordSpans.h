#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <vector>

struct DxfTextLocation;

// The bytes of chosen entity records of an indexed DXF (each with a short
// look past its end), read in one forward pass: the writers' checks and
// plans of one record then share one read instead of a seek, a read and a
// fresh stream reader each. Ranges are asked for first; the first view
// loads them all, sorted by offset, neighbours merged into one read.
// Not thread-safe; the file is opened by path when loading.
class DxfRecordSpans
{
public:
    // How far past a record's end its view reaches: enough to read the
    // group 0 pair that must start there.
    static constexpr qint64 lookAhead = 512;
    static constexpr qint64 maxRecordBytes = 8388608;

    DxfRecordSpans(const QString &path, qint64 sourceSize);

    // Asks for [start, end) plus the look-ahead; ranges outside the source
    // or longer than maxRecordBytes are not read (their views fail).
    void request(qint64 start, qint64 end);
    void request(const DxfTextLocation &location);

    enum class ViewError { None, SourceUnavailable, Incomplete };

    // The bytes of [start, end) and of up to lookAhead bytes after it (fewer
    // at the end of the source). Loads every requested range on first use;
    // a range not requested before then is read on its own.
    ViewError view(qint64 start, qint64 end, QByteArrayView *record, QByteArrayView *after);

    qint64 sourceSize() const { return m_sourceSize; }

private:
    struct Range
    {
        qint64 start = 0;
        qint64 end = 0;        // of the bytes held
        qsizetype arena = 0;   // where they start in m_bytes
    };

    bool load();
    const Range *find(qint64 start, qint64 end) const;

    QString m_path;
    qint64 m_sourceSize = 0;
    std::vector<std::pair<qint64, qint64>> m_requests;
    std::vector<Range> m_ranges; // sorted, disjoint
    QByteArray m_bytes;
    std::vector<QByteArray> m_extra; // ranges read after loading
    bool m_loaded = false;
    bool m_sourceOk = false;
};
