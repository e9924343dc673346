#include "cad/pipeline/DrawingIoGate.h"

#include <QFileInfo>

#include <condition_variable>
#include <mutex>

// A read-write lock that lets a waiting exclusive hold in before new shared
// ones, so that a large drawing is not starved by a stream of small ones.
// Built on std primitives (pthread underneath), which ThreadSanitizer sees.
class DrawingIoLock
{
public:
    void lockShared()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_writer && m_writersWaiting == 0; });
        ++m_readers;
    }
    void unlockShared()
    {
        std::lock_guard lock(m_mutex);
        if (--m_readers == 0)
            m_changed.notify_all();
    }
    void lockExclusive()
    {
        std::unique_lock lock(m_mutex);
        ++m_writersWaiting;
        m_changed.wait(lock, [this] { return !m_writer && m_readers == 0; });
        --m_writersWaiting;
        m_writer = true;
    }
    void unlockExclusive()
    {
        std::lock_guard lock(m_mutex);
        m_writer = false;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_readers = 0;
    int m_writersWaiting = 0;
    bool m_writer = false;
};

namespace {

DrawingIoLock &drawingIoLock()
{
    static DrawingIoLock lock;
    return lock;
}

} // namespace

DrawingIoGate::Hold DrawingIoGate::holdFor(qint64 size)
{
    return size >= ExclusiveFromBytes ? Hold::Exclusive : Hold::Shared;
}

DrawingIoGate::DrawingIoGate(const QString &inputPath)
    : m_lock(&drawingIoLock())
{
    const QFileInfo info(inputPath);
    m_hold = holdFor(info.exists() ? info.size() : 0);
    if (m_hold == Hold::Exclusive)
        m_lock->lockExclusive();
    else
        m_lock->lockShared();
}

DrawingIoGate::~DrawingIoGate()
{
    if (m_hold == Hold::Exclusive)
        m_lock->unlockExclusive();
    else
        m_lock->unlockShared();
}
