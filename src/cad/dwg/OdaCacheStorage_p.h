#pragma once

// Internals shared by the converter cache's parts (entries in
// OdaCacheStorage.cpp, settings and maintenance in OdaCacheSettings.cpp,
// volumes and the held workspace in OdaCacheWorkspace.cpp). Not part of the
// cache's API: only those files include it.

#include "base/CommittedCopy.h"
#include "base/NearestExistingPath.h"
#include "cad/dwg/OdaCacheStorage.h"
#include "cad/dwg/OdaSizes.h"
#include "cad/dxf/HeldTemporaryDir.h"
#include "cad/dxf/NativeDxfWriterSupport.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLockFile>
#include <QMutex>
#include <QMutexLocker>
#include <QStorageInfo>

#include <algorithm>
#include <atomic>
#include <limits>

#include <unistd.h>

namespace OdaCacheDetail {

inline constexpr qint64 kMiB = 1048576;
inline constexpr qint64 kGiB = 1073741824;
inline constexpr qint64 kCopyChunk = 4 * kMiB;
inline constexpr int kCacheLockStaleMs = 60000;
inline constexpr int kSettingsTrimLockWaitMs = 100;

inline const QString kBasePathKey = QStringLiteral("oda/cacheBasePath");
inline const QString kLimitKey = QStringLiteral("oda/cacheLimitBytes");
inline const QString kKnownRootsKey = QStringLiteral("oda/cacheKnownRoots");
inline const QString kCleanupKey = QStringLiteral("oda/cleanupEnabled");
inline const QString kLockName = QStringLiteral(".telvo-cache.lock");

inline QMutex &cacheMutex()
{
    static QMutex mutex;
    return mutex;
}

// Entry path (absolute, cleaned) -> number of live leases. Under cacheMutex().
inline QHash<QString, int> &leaseRegistry()
{
    static QHash<QString, int> registry;
    return registry;
}

inline QString absoluteClean(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

inline bool isNonEmptyFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.size() > 0;
}

// An empty file at an entry's path is removed by whoever meets it; a folder is left alone.
inline void removeEmptyEntryFile(const QString &path)
{
    const QFileInfo info(path);
    if (info.isFile() && !info.isSymLink() && info.size() <= 0)
        QFile::remove(path);
}

inline void touchEntry(const QString &path)
{
    QFile file(path);
    if (file.open(QIODevice::ReadWrite))
        file.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime);
}

// Makes `destination` a second name of `source`'s file; never replaces a file.
inline bool hardLink(const QString &source, const QString &destination)
{
    const QString src = QFileInfo(source).absoluteFilePath();
    const QString dst = QFileInfo(destination).absoluteFilePath();
    if (QFileInfo::exists(dst) || QFileInfo(dst).isSymLink())
        return false;
    if (!QDir().mkpath(QFileInfo(dst).absolutePath()))
        return false;
    // The platform's own file name encoding: on Linux a decomposed (NFD)
    // name would be another file name.
    return ::link(QFile::encodeName(src).constData(), QFile::encodeName(dst).constData()) == 0;
}

inline bool atomicCopy(const QString &source, const QString &destination, QString *error)
{
    if (!QDir().mkpath(QFileInfo(destination).absolutePath())) {
        if (error)
            *error = QStringLiteral("Could not create the cache output directory.");
        return false;
    }
    return zvk::files::copyFileCommitted(source, destination, error);
}

inline OdaVolumeInfo platformVolumeInfo(const QString &path)
{
    // The volume of the nearest existing folder on the path.
    const QStorageInfo storage(zvk::files::nearestExistingPath(absoluteClean(path)));
    OdaVolumeInfo info;
    info.valid = storage.isValid() && storage.isReady();
    if (info.valid) {
        info.availableBytes = storage.bytesAvailable();
        info.totalBytes = storage.bytesTotal();
        info.device = storage.device();
        info.rootPath = storage.rootPath();
    }
    return info;
}

inline bool sameVolume(const OdaVolumeInfo &a, const OdaVolumeInfo &b)
{
    if (!a.valid || !b.valid)
        return false;
    if (!a.device.isEmpty() && !b.device.isEmpty())
        return a.device == b.device;
    return a.rootPath.compare(b.rootPath, Qt::CaseInsensitive) == 0;
}

// The cache mutex and the cache lock file, taken in that order and released
// in the reverse order (members are destroyed bottom-up).
class CacheSession
{
public:
    // A negative `waitMs` waits the storage's own time.
    CacheSession(const OdaCacheStorage &storage, QString *readyError, int waitMs = -1)
        : m_locker(&cacheMutex()),
          m_lock(QDir(storage.cachePath()).filePath(kLockName))
    {
        m_ready = storage.ensureReady(readyError);
        if (!m_ready)
            return;
        m_lock.setStaleLockTime(kCacheLockStaleMs);
        m_locked = m_lock.tryLock(waitMs < 0 ? storage.lockWaitMs() : waitMs);
    }

    bool ready() const { return m_ready; }
    bool locked() const { return m_locked; }

private:
    QMutexLocker<QMutex> m_locker;
    QLockFile m_lock;
    bool m_ready = false;
    bool m_locked = false;
};

struct CacheFile
{
    QString path;
    QString name;
    qint64 size = 0;
    QDateTime modified;
};

// An entry's name: its key, 64 lower-case hexadecimal digits, and ".dxf".
// A folder the user chose may hold a "cache" folder of their own drawings:
// eviction and clearing touch nothing else.
inline bool isEntryName(const QString &name)
{
    if (name.size() != 68 || !name.endsWith(QLatin1String(".dxf")))
        return false;
    for (qsizetype i = 0; i < 64; ++i) {
        const char16_t c = name.at(i).unicode();
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

inline QList<CacheFile> listCacheFiles(const QString &folder)
{
    QList<CacheFile> files;
    const QFileInfoList infos = QDir(folder).entryInfoList(
        QStringList{QStringLiteral("*.dxf")}, QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo &info : infos) {
        if (!isEntryName(info.fileName()))
            continue;
        files.append({absoluteClean(info.absoluteFilePath()), info.fileName(), info.size(),
                      info.lastModified().toUTC()});
    }
    return files;
}

inline bool isLeasedPathLocked(const QString &entryPath)
{
    return leaseRegistry().value(absoluteClean(entryPath), 0) > 0;
}

inline qint64 folderBytes(const QString &folder)
{
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total = dwgSaturatingAdd(total, it.fileInfo().size());
    }
    return total;
}

// A temporary folder whose lock lives and dies with it.
// Whether a live process (this one included) still uses a temporary item.
inline bool isHeldByLiveProcess(const QFileInfo &item, qint64 now, qint64 staleItemAgeMs)
{
    const QString marker = QDir(item.absoluteFilePath()).filePath(QString::fromLatin1(OdaCacheStorage::heldMarkerName));
    if (item.isDir() && QFileInfo(marker).isFile())
        return HeldTemporaryDir::isHeld(item.absoluteFilePath());
    return item.lastModified().toUTC().toMSecsSinceEpoch() > now - staleItemAgeMs;
}

} // namespace OdaCacheDetail
