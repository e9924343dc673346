/*
 * Takes bytes in write order, holds them in memory up to a limit, then moves them to a temporary
 * file; they can be read back from an offset at either stage. File and buffer form one range:
 * offsets below m_fileSize lie in the file, the rest in m_pending. Reads from the file pass
 * through a cache of one block. A failed file operation clears m_healthy, nothing here sets it
 * again, and further writes are refused.
 */
#include "office/OoxmlSpool_p.h"

#include "office/OoxmlWritePlace_p.h"

#include <QDir>
#include <QTemporaryFile>

#include <cstring>
#include <limits>

namespace {

// Writes to the file and reads from it go in blocks of this size.
constexpr qint64 block = qint64(1) << 20;

} // namespace

OoxmlSpool::OoxmlSpool(QString folder)
    : m_folder(std::move(folder))
{
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

OoxmlSpool::~OoxmlSpool() = default;

// Bytes already pending are replaced, so this belongs before the first write. With the limit
// lifted, later writes stay in memory too.
void OoxmlSpool::adopt(const QByteArray &bytes)
{
    m_pending = bytes;
    m_memoryLimit = std::numeric_limits<qint64>::max();
}

qint64 OoxmlSpool::readData(char *, qint64)
{
    return -1;
}

qint64 OoxmlSpool::writeData(const char *data, qint64 size)
{
    if (!m_healthy)
        return -1;
    m_pending.append(data, size);
    // The test follows the append: under the default limit exactly 1,048,576 bytes stay in memory,
    // and one more sends them all to the file.
    if (m_file ? m_pending.size() >= block : m_pending.size() > m_memoryLimit) {
        if (!flushPending())
            return -1;
    }
    return size;
}

bool OoxmlSpool::flushPending()
{
    if (!m_file) {
        // The output's folder may not exist yet: then the system's.
        auto file = std::make_unique<QTemporaryFile>(
            OoxmlWritePlace::temporaryTemplate(m_folder.isEmpty() ? QDir::tempPath() : m_folder));
        if (!file->open()) {
            file = std::make_unique<QTemporaryFile>(OoxmlWritePlace::temporaryTemplate(QDir::tempPath()));
            if (!file->open()) {
                m_healthy = false;
                return false;
            }
        }
        // Where the system allows it the name goes at once: nothing is left
        // behind however the process ends.
        QFile::remove(file->fileName());
        m_file = std::move(file);
    }
    // readAt moves the file position, so a flush must seek to the end first.
    if (!m_file->seek(m_fileSize) || m_file->write(m_pending) != m_pending.size()) {
        m_healthy = false;
        return false;
    }
    // Once in the file, memory holds one block at a time: the buffer that
    // grew to the memory limit goes.
    const bool first = m_fileSize == 0;
    m_fileSize += m_pending.size();
    if (first)
        m_pending = QByteArray();
    m_pending.resize(0);
    return true;
}

qint64 OoxmlSpool::readAt(qint64 offset, char *data, qint64 count)
{
    count = qMax<qint64>(0, qMin(count, size() - offset));
    qint64 done = 0;
    // A read may straddle file and buffer. With 1,048,576 bytes in the file and 100 pending, 20
    // bytes from offset 1,048,570 are 6 from the file, then 14 from the start of m_pending.
    while (done < count && offset + done < m_fileSize) {
        const qint64 at = offset + done;
        if (m_cacheOffset < 0 || at < m_cacheOffset || at >= m_cacheOffset + m_cache.size()) {
            m_cacheOffset = at;
            m_cache.resize(qMin(block, m_fileSize - at));
            if (!m_file->seek(at) || m_file->read(m_cache.data(), m_cache.size()) != m_cache.size()) {
                m_cacheOffset = -1;
                m_healthy = false;
                return -1;
            }
        }
        const qint64 inCache = qMin(count - done, m_cacheOffset + m_cache.size() - at);
        std::memcpy(data + done, m_cache.constData() + (at - m_cacheOffset), size_t(inCache));
        done += inCache;
    }
    if (done < count) {
        const qint64 at = offset + done - m_fileSize;
        std::memcpy(data + done, m_pending.constData() + at, size_t(count - done));
        done = count;
    }
    return done;
}

QByteArray OoxmlSpool::readAll(qint64 offset, qint64 count)
{
    QByteArray out(qsizetype(qMax<qint64>(0, qMin(count, size() - offset))), Qt::Uninitialized);
    if (readAt(offset, out.data(), out.size()) != out.size())
        return {};
    return out;
}

bool OoxmlSpool::copyTo(qint64 offset, qint64 count, QIODevice &out)
{
    if (!m_file && offset + count <= m_pending.size())
        return out.write(m_pending.constData() + offset, count) == count;
    char chunk[16384];
    while (count > 0) {
        // Past the end readAt gives 0, so a range that is too long fails, though `out` already has
        // the bytes before it.
        const qint64 got = readAt(offset, chunk, qMin<qint64>(count, sizeof chunk));
        if (got <= 0 || out.write(chunk, got) != got)
            return false;
        offset += got;
        count -= got;
    }
    return true;
}

bool OoxmlSpool::truncate(qint64 bytes)
{
    if (bytes >= m_fileSize) {
        m_pending.truncate(qsizetype(bytes - m_fileSize));
        return true;
    }
    m_pending.resize(0);
    m_fileSize = bytes;
    // Later writes may put other bytes at the offsets cut off here, so a cached block must not
    // outlive the cut.
    m_cacheOffset = -1;
    if (!m_file->resize(bytes))
        m_healthy = false;
    return m_healthy;
}
