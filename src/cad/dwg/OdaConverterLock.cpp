/*
 * Holds a lock file across processes and keeps its modification time fresh from a background
 * thread. A successful tryLock() starts the thread, and unlock(), which the destructor also calls,
 * stops it before the file is released.
 */
#include "cad/dwg/OdaConverterLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <fcntl.h>

struct OdaConverterLock::Private
{
    Private(const QString &path, int staleMs) : lock(path), staleMs(staleMs) {}

    QLockFile lock;
    int staleMs;
    std::thread refresher;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
};

OdaConverterLock::OdaConverterLock(const QString &path, int staleMs)
    : d(std::make_unique<Private>(path, staleMs))
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    d->lock.setStaleLockTime(staleMs);
}

OdaConverterLock::~OdaConverterLock()
{
    unlock();
}

bool OdaConverterLock::tryLock(int waitMs)
{
    // Repeated calls are not counted: one unlock() releases the lock.
    if (isLocked())
        return true;
    if (!d->lock.tryLock(waitMs))
        return false;
    // Touch the file well within the stale time for as long as it is held.
    const QByteArray path = QFile::encodeName(QFileInfo(d->lock.fileName()).absoluteFilePath());
    // A stale time of 60000 ms gives a touch every 15000 ms; below 200 ms the 50 ms minimum
    // applies.
    const auto interval = std::chrono::milliseconds(std::max(50, d->staleMs / 4));
    d->stop = false;
    d->refresher = std::thread([this, path, interval] {
        std::unique_lock<std::mutex> guard(d->mutex);
        // A timeout yields false and touches the file; a set `stop` ends the loop at once.
        while (!d->wake.wait_for(guard, interval, [this] { return d->stop; }))
            ::utimensat(AT_FDCWD, path.constData(), nullptr, 0);
    });
    return true;
}

void OdaConverterLock::unlock()
{
    if (d->refresher.joinable()) {
        {
            std::lock_guard<std::mutex> guard(d->mutex);
            d->stop = true;
        }
        d->wake.notify_all();
        // Joining first ensures that no late touch reaches a lock file another process has since
        // created.
        d->refresher.join();
    }
    if (d->lock.isLocked())
        d->lock.unlock();
}

bool OdaConverterLock::isLocked() const
{
    return d->lock.isLocked();
}
