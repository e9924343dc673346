#include "cad/dwg/OdaCacheStorage.h"

#include "cad/dwg/OdaCacheStorage_p.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cstdio>
#include <limits>

#include <unistd.h>

using namespace OdaCacheDetail;

// ---- lease ---------------------------------------------------------------------

OdaCacheLease::OdaCacheLease(QString filePath, QString registryKey)
    : m_filePath(std::move(filePath)), m_registryKey(std::move(registryKey))
{
}

OdaCacheLease::~OdaCacheLease()
{
    QMutexLocker locker(&cacheMutex());
    auto it = leaseRegistry().find(m_registryKey);
    if (it == leaseRegistry().end())
        return;
    if (--it.value() <= 0)
        leaseRegistry().erase(it);
}

// ---- configuration -----------------------------------------------------------------

OdaCacheStorage::OdaCacheStorage(const QString &basePath, qint64 limitBytes)
{
    m_basePath = basePath.trimmed().isEmpty() ? configuredBasePath() : absoluteClean(basePath);
    m_limitBytes = limitBytes <= 0 ? configuredLimitBytes() : limitBytes;
}

QString OdaCacheStorage::cachePath() const
{
    return m_basePath + QStringLiteral("/cache");
}

QString OdaCacheStorage::workPath() const
{
    return m_basePath + QStringLiteral("/work");
}

QString OdaCacheStorage::cacheFilePath(const QString &key) const
{
    return cachePath() + QLatin1Char('/') + key + QStringLiteral(".dxf");
}

// ---- volumes ---------------------------------------------------------------------------

// ---- entries ----------------------------------------------------------------------------

bool OdaCacheStorage::ensureReady(QString *error) const
{
    if (QDir().mkpath(cachePath()))
        return true;
    if (error)
        *error = QStringLiteral("Could not create the ODA cache directory: %1").arg(cachePath());
    return false;
}

bool OdaCacheStorage::isLeasedLocked(const QString &key) const
{
    return isLeasedPathLocked(cacheFilePath(key));
}

std::shared_ptr<OdaCacheLease> OdaCacheStorage::protect(const QString &key) const
{
    const QString registryKey = absoluteClean(cacheFilePath(key));
    {
        QMutexLocker locker(&cacheMutex());
        ++leaseRegistry()[registryKey];
    }
    return std::shared_ptr<OdaCacheLease>(new OdaCacheLease(cacheFilePath(key), registryKey));
}

bool OdaCacheStorage::contains(const QString &key) const
{
    CacheSession session(*this, nullptr);
    if (!session.ready() || !session.locked())
        return false;
    const QString entry = cacheFilePath(key);
    if (isNonEmptyFile(entry)) {
        touchEntry(entry);
        return true;
    }
    removeEmptyEntryFile(entry);
    return false;
}

OdaCacheRestoreResult OdaCacheStorage::restore(const QString &key, const QString &destination,
                                               QString *error, bool allowHardLink, bool *linked)
{
    if (linked)
        *linked = false;
    QString readyError;
    CacheSession session(*this, &readyError);
    if (!session.ready() || !session.locked()) {
        if (error)
            error->clear();
        return OdaCacheRestoreResult::Missing;
    }
    const QString entry = cacheFilePath(key);
    if (!isNonEmptyFile(entry)) {
        removeEmptyEntryFile(entry);
        return OdaCacheRestoreResult::Missing;
    }
    if (allowHardLink && hardLink(entry, destination)) {
        if (linked)
            *linked = true;
    } else {
        const QString destinationFolder = QFileInfo(destination).absolutePath();
        const OdaVolumeInfo volume = volumeInfo(destinationFolder);
        if (volume.valid
            && volume.availableBytes < dwgSaturatingAdd(QFileInfo(entry).size(), freeSpaceFloor(destinationFolder))) {
            if (error)
                *error = QStringLiteral("Not enough temporary disk space to restore the cached DXF snapshot.");
            return OdaCacheRestoreResult::Failed;
        }
        if (!atomicCopy(entry, destination, error))
            return OdaCacheRestoreResult::Failed;
    }
    touchEntry(entry);
    return OdaCacheRestoreResult::Restored;
}

bool OdaCacheStorage::store(const QString &key, const QString &source, bool *stored, QString *error)
{
    if (stored)
        *stored = false;
    if (!isNonEmptyFile(source)) {
        if (error)
            *error = QStringLiteral("The converted DXF cache source is empty.");
        return false;
    }
    const auto writer = [source](QIODevice *device, QString *writeError) {
        QFile in(source);
        if (!in.open(QIODevice::ReadOnly)) {
            *writeError = in.errorString();
            return false;
        }
        while (!in.atEnd()) {
            const QByteArray chunk = in.read(kCopyChunk);
            if (chunk.isEmpty()) {
                if (in.error() != QFileDevice::NoError) {
                    *writeError = in.errorString();
                    return false;
                }
                break;
            }
            if (device->write(chunk) != chunk.size()) {
                *writeError = device->errorString();
                return false;
            }
        }
        return true;
    };
    return storeGenerated(key, QFileInfo(source).size(), writer, stored, error);
}

bool OdaCacheStorage::storeGenerated(const QString &key, qint64 expectedBytes,
                                     const SnapshotWriter &writer, bool *stored, QString *error)
{
    if (stored)
        *stored = false;
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    if (expectedBytes <= 0 || !writer)
        return fail(QStringLiteral("The generated DXF cache source is empty."));
    QString readyError;
    CacheSession session(*this, &readyError);
    if (!session.ready())
        return fail(readyError);
    if (!session.locked())
        return fail(QStringLiteral("The ODA cache is busy."));
    if (expectedBytes > m_limitBytes && !isLeasedLocked(key))
        return true;
    if (!trimLocked(expectedBytes, dwgSaturatingAdd(expectedBytes, freeSpaceFloor(cachePath())), nullptr, key))
        return true;
    QSaveFile out(cacheFilePath(key));
    if (!out.open(QIODevice::WriteOnly))
        return fail(out.errorString());
    QString writeError;
    if (!writer(&out, &writeError)) {
        out.cancelWriting();
        return fail(writeError.isEmpty() ? QStringLiteral("Could not generate the converted DXF cache entry.")
                                         : writeError);
    }
    if (!out.commit())
        return fail(out.errorString());
    if (stored)
        *stored = true;
    return true;
}

bool OdaCacheStorage::storeImmutableFile(const QString &key, const QString &source, bool *stored,
                                         bool *sharesSource, QString *error, bool linkInsteadOfMove)
{
    if (stored)
        *stored = false;
    if (sharesSource)
        *sharesSource = false;
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    const QFileInfo sourceInfo(source);
    if (!sourceInfo.isFile() || sourceInfo.size() <= 0)
        return fail(QStringLiteral("The immutable DXF cache source is empty."));
    const qint64 size = sourceInfo.size();
    const QDateTime modified = sourceInfo.lastModified().toUTC();

    QString readyError;
    CacheSession session(*this, &readyError);
    if (!session.ready())
        return fail(readyError);
    if (!session.locked())
        return fail(QStringLiteral("The ODA cache is busy."));
    if (size > m_limitBytes && !isLeasedLocked(key))
        return true;
    const QString entry = cacheFilePath(key);
    if (isNonEmptyFile(entry)) {
        if (stored)
            *stored = true;
        return true;
    }
    removeEmptyEntryFile(entry);

    const qint64 floor = freeSpaceFloor(cachePath());
    if (!trimLocked(size, floor, nullptr, key))
        return true;
    // rename(2), not QFile::rename: across volumes that one silently copies
    // (not atomically) and removes the source; here that case takes the
    // atomic copy below.
    const bool adopted = linkInsteadOfMove
        ? hardLink(source, entry)
        : ::rename(QFile::encodeName(source).constData(), QFile::encodeName(entry).constData()) == 0;
    if (adopted) {
        const QFileInfo entryInfo(entry);
        if (entryInfo.isFile() && entryInfo.size() == size) {
            if (stored)
                *stored = true;
            if (sharesSource)
                *sharesSource = true;
            return true;
        }
        QFile::remove(entry);
        return fail(linkInsteadOfMove ? QStringLiteral("The linked DXF cache snapshot is incomplete.")
                                      : QStringLiteral("The adopted DXF cache snapshot is incomplete."));
    }
    if (!trimLocked(size, dwgSaturatingAdd(floor, size), nullptr, key))
        return true;
    if (!atomicCopy(source, entry, error))
        return false;
    const QFileInfo after(source);
    if (after.isFile() && after.size() == size && after.lastModified().toUTC() == modified) {
        if (stored)
            *stored = true;
        return true;
    }
    QFile::remove(entry);
    return fail(QStringLiteral("The DXF changed while its cache snapshot was being retained."));
}

bool OdaCacheStorage::trimLocked(qint64 incomingBytes, qint64 requiredFreeBytes, QString *,
                                 const QString &protectedKey)
{
    QList<CacheFile> files = listCacheFiles(cachePath());
    std::sort(files.begin(), files.end(), [](const CacheFile &a, const CacheFile &b) {
        if (a.modified != b.modified)
            return a.modified < b.modified;
        return a.name > b.name;
    });
    qint64 total = 0;
    for (const CacheFile &file : files) {
        if (!isLeasedPathLocked(file.path))
            total = dwgSaturatingAdd(total, file.size);
    }
    const bool keyLeased = !protectedKey.isEmpty() && isLeasedLocked(protectedKey);
    const qint64 incoming = keyLeased ? 0 : incomingBytes;
    const QString folder = cachePath();
    auto overBudget = [&]() {
        if (requiredFreeBytes > 0) {
            const OdaVolumeInfo volume = volumeInfo(folder);
            if (volume.valid && volume.availableBytes < requiredFreeBytes)
                return true;
        }
        return m_limitBytes < dwgSaturatingAdd(total, incoming);
    };
    for (const CacheFile &file : files) {
        if (!overBudget())
            break;
        if (isLeasedPathLocked(file.path))
            continue;
        if (QFile::remove(file.path))
            total = std::max<qint64>(0, total - std::max<qint64>(file.size, 0));
    }
    return !overBudget();
}

// ---- settings and maintenance -----------------------------------------------------

OdaCacheStatistics OdaCacheStorage::statistics() const
{
    QMutexLocker locker(&cacheMutex());
    OdaCacheStatistics stats;
    stats.basePath = m_basePath;
    stats.cachePath = cachePath();
    stats.limitBytes = m_limitBytes;
    if (QFileInfo(cachePath()).isDir()) {
        for (const CacheFile &file : listCacheFiles(cachePath())) {
            stats.totalBytes = dwgSaturatingAdd(stats.totalBytes, file.size);
            ++stats.fileCount;
            if (isLeasedPathLocked(file.path)) {
                stats.leasedBytes = dwgSaturatingAdd(stats.leasedBytes, file.size);
                ++stats.leasedFileCount;
            }
        }
    }
    const OdaVolumeInfo volume = volumeInfo(m_basePath);
    if (volume.valid)
        stats.availableBytes = volume.availableBytes;
    return stats;
}

OdaCacheClearResult OdaCacheStorage::clear(QString *error)
{
    OdaCacheClearResult result;
    CacheSession session(*this, error);
    if (!session.ready() || !session.locked())
        return result;
    for (const CacheFile &file : listCacheFiles(cachePath())) {
        if (isLeasedPathLocked(file.path))
            continue;
        if (QFile::remove(file.path)) {
            result.removedBytes = dwgSaturatingAdd(result.removedBytes, file.size);
            ++result.removedItems;
        }
    }
    return result;
}

