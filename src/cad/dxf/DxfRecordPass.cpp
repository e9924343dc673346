/*
 * Queues pointers to text locations, then sweeps the source in offset order and passes each
 * record, with a little of what follows it, to a callback. run() empties the queue and serves
 * records from a window that is refilled when one falls outside it, while readOne() uses neither
 * and fills the caller's buffer. Both first compare the file's size with the one given at
 * construction, since the offsets describe that file.
 */
#include "cad/dxf/DxfRecordPass.h"

#include "cad/dxf/DxfTextLocation.h"

#include <QFile>

#include <algorithm>

namespace {

// One read fills this much at least: text records lie close together, so
// most of them are served from the window without another system call.
constexpr qint64 windowBytes = 1048576;

bool inSource(const DxfTextLocation &location, qint64 sourceSize)
{
    const qint64 start = location.entityStart;
    const qint64 end = location.entityEnd;
    return start >= 0 && start < end && end <= sourceSize && end - start <= DxfRecordPass::maxRecordBytes;
}

} // namespace

DxfRecordPass::DxfRecordPass(const QString &path, qint64 sourceSize)
    : m_path(path)
    , m_sourceSize(sourceSize)
{
}

void DxfRecordPass::request(const DxfTextLocation &location)
{
    // Only the address is kept, so the location must stay alive and in place until run() has
    // visited it.
    m_requests.push_back(&location);
}

void DxfRecordPass::run(const Visitor &visit)
{
    std::vector<const DxfTextLocation *> requests;
    // The swap leaves the member empty, so a visitor may call request() for a later run without
    // disturbing this loop.
    requests.swap(m_requests);
    const auto inFileOrder = [](const DxfTextLocation *a, const DxfTextLocation *b) {
        return a->entityStart != b->entityStart ? a->entityStart < b->entityStart : a < b;
    };
    if (!std::is_sorted(requests.begin(), requests.end(), inFileOrder))
        std::sort(requests.begin(), requests.end(), inFileOrder);
    // Ties sort by address, which puts repeats of one pointer side by side for removal here; two
    // distinct locations with equal offsets are both visited.
    requests.erase(std::unique(requests.begin(), requests.end()), requests.end());

    QFile file(m_path);
    const bool available = file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) && file.size() == m_sourceSize;
    QByteArray window;
    qint64 windowStart = 0;
    qint64 windowEnd = 0; // of the bytes held
    for (const DxfTextLocation *location : requests) {
        DxfRecordView view;
        if (!available) {
            view.error = DxfRecordView::Error::SourceUnavailable;
            visit(*location, view);
            continue;
        }
        if (!inSource(*location, m_sourceSize)) {
            view.error = DxfRecordView::Error::Incomplete;
            visit(*location, view);
            continue;
        }
        const qint64 start = location->entityStart;
        const qint64 end = location->entityEnd;
        const qint64 wanted = std::min(end + lookAhead, m_sourceSize);
        // With a window over 0 to 1048576, a record at 1048000 to 1048300 wants bytes up to
        // 1048812, so the window is refilled from 1048000.
        if (start < windowStart || wanted > windowEnd) {
            const qint64 length = std::min(std::max(windowBytes, wanted - start), m_sourceSize - start);
            window.resize(qsizetype(length));
            qint64 got = -1;
            if (file.seek(start))
                got = file.read(window.data(), length);
            windowStart = start;
            // A failed seek or read leaves the window empty, so this record is reported Incomplete
            // and the next one tries a fresh read.
            windowEnd = start + std::max<qint64>(got, 0);
        }
        if (windowEnd < end) {
            view.error = DxfRecordView::Error::Incomplete;
        } else {
            const char *data = window.constData() + (start - windowStart);
            view.record = QByteArrayView(data, end - start);
            view.after = QByteArrayView(data + (end - start), std::min(wanted, windowEnd) - end);
        }
        visit(*location, view);
    }
}

DxfRecordView DxfRecordPass::readOne(const DxfTextLocation &location, QByteArray *storage) const
{
    DxfRecordView view;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != m_sourceSize) {
        view.error = DxfRecordView::Error::SourceUnavailable;
        return view;
    }
    if (!inSource(location, m_sourceSize) || !file.seek(location.entityStart)) {
        view.error = DxfRecordView::Error::Incomplete;
        return view;
    }
    // A short read fails only if it cuts the record itself; a shortened look-ahead just makes
    // `after` smaller.
    const qint64 length = location.entityEnd - location.entityStart;
    *storage = file.read(std::min(location.entityEnd + lookAhead, m_sourceSize) - location.entityStart);
    if (storage->size() < length) {
        view.error = DxfRecordView::Error::Incomplete;
        return view;
    }
    view.record = QByteArrayView(*storage).first(length);
    view.after = QByteArrayView(*storage).sliced(length);
    return view;
}
