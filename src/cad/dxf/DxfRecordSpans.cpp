/*
 * Collects byte ranges, reads them into one block of memory on the first view() and then answers
 * from there. load() merges the requests and leaves m_ranges as an index from file offsets to
 * positions in m_bytes, which find() searches. Ranges the index does not cover are read singly
 * into m_extra. Bulk loading happens once, so request() calls belong before the first view().
 */
#include "cad/dxf/DxfRecordSpans.h"

#include "cad/dxf/DxfTextLocation.h"

#include <QFile>

#include <algorithm>

namespace {

// Records closer than this are read with the bytes between them: one read
// of a few KiB is cheaper than a seek and a second read.
constexpr qint64 mergeGap = 4096;

} // namespace

DxfRecordSpans::DxfRecordSpans(const QString &path, qint64 sourceSize)
    : m_path(path)
    , m_sourceSize(sourceSize)
{
}

void DxfRecordSpans::request(qint64 start, qint64 end)
{
    if (start < 0 || start >= end || end > m_sourceSize || end - start > maxRecordBytes)
        return;
    // The stored end includes the look-ahead, so a loaded range also holds the bytes for `after`.
    m_requests.emplace_back(start, std::min(end + lookAhead, m_sourceSize));
}

void DxfRecordSpans::request(const DxfTextLocation &location)
{
    request(location.entityStart, location.entityEnd);
}

bool DxfRecordSpans::load()
{
    // Set before the file is opened, so a failed load is remembered and later views report
    // SourceUnavailable without another try.
    m_loaded = true;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != m_sourceSize)
        return false;
    m_sourceOk = true;
    std::sort(m_requests.begin(), m_requests.end());
    std::vector<std::pair<qint64, qint64>> merged;
    qint64 total = 0;
    for (const auto &[start, end] : m_requests) {
        // Ascending starts make the last span the only one to compare. Requests 0 to 1000 and 3000
        // to 3500 become one span of 3500 bytes; a request inside the last span adds nothing.
        if (!merged.empty() && start <= merged.back().second + mergeGap) {
            total += std::max<qint64>(0, end - merged.back().second);
            merged.back().second = std::max(merged.back().second, end);
        } else {
            merged.emplace_back(start, end);
            total += end - start;
        }
    }
    m_requests.clear();
    m_requests.shrink_to_fit();
    // Sized once for all spans, because growing it later could move the bytes under views already
    // handed out.
    m_bytes.resize(qsizetype(total));
    m_ranges.reserve(merged.size());
    qsizetype at = 0;
    for (const auto &[start, end] : merged) {
        if (file.pos() != start && !file.seek(start))
            break;
        const qint64 got = file.read(m_bytes.data() + at, end - start);
        if (got <= 0)
            break;
        // The end comes from the bytes really read, so a short read never exposes unfilled memory;
        // spans left out are read singly by view().
        m_ranges.push_back(Range{start, start + got, at});
        at += qsizetype(end - start);
        if (got != end - start)
            break;
    }
    return true;
}

const DxfRecordSpans::Range *DxfRecordSpans::find(qint64 start, qint64 end) const
{
    auto it = std::upper_bound(m_ranges.begin(), m_ranges.end(), start,
                               [](qint64 value, const Range &range) { return value < range.start; });
    if (it == m_ranges.begin())
        return nullptr;
    // The ranges are disjoint, so the last one starting at or before `start` is the only
    // candidate.
    --it;
    return start >= it->start && end <= it->end ? &*it : nullptr;
}

DxfRecordSpans::ViewError DxfRecordSpans::view(qint64 start, qint64 end, QByteArrayView *record,
                                               QByteArrayView *after)
{
    if (start < 0 || start >= end || end > m_sourceSize || end - start > maxRecordBytes)
        return ViewError::Incomplete;
    if (!m_loaded) {
        // With nothing requested, the viewed range becomes the request, so the load fetches it.
        if (m_requests.empty())
            request(start, end);
        load();
    }
    if (!m_sourceOk)
        return ViewError::SourceUnavailable;
    const qint64 wantedEnd = std::min(end + lookAhead, m_sourceSize);
    const Range *range = find(start, end);
    // Held bytes that stop short of the look-ahead do not suffice either: after a request for 0 to
    // 1000, which holds 1512 bytes, a view of 0 to 1200 wants 1712 and is read anew.
    if (!range || range->end < wantedEnd) {
        // Not asked for before loading: one read of its own.
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly) || file.size() != m_sourceSize || !file.seek(start))
            return ViewError::SourceUnavailable;
        const QByteArray bytes = file.read(wantedEnd - start);
        if (bytes.size() < end - start)
            return ViewError::Incomplete;
        // Kept beside the loaded bytes: views handed out earlier stay valid
        // (a QByteArray's data does not move with the object).
        m_extra.push_back(bytes);
        const QByteArray &kept = m_extra.back();
        *record = QByteArrayView(kept).first(end - start);
        *after = QByteArrayView(kept).sliced(end - start);
        return ViewError::None;
    }
    // For a range starting at 5000 and stored at 2000, a record at 5300 begins at byte 2300 of
    // m_bytes.
    const char *base = m_bytes.constData() + range->arena + (start - range->start);
    *record = QByteArrayView(base, end - start);
    *after = QByteArrayView(base + (end - start), std::min(wantedEnd, range->end) - end);
    return ViewError::None;
}
