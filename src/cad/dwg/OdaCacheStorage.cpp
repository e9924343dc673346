/*
 * Keeps converted DXF snapshots as files named by key, restores them by hard link or copy, and
 * evicts the oldest when the size limit or free disk space demands it. Methods that change entries
 * work inside a CacheSession and go on only when it is ready and locked. Storing trims first, then
 * writes or adopts the file and records its size on it; restoring compares that size and the end
 * of the file before handing the entry on. Leases, counted by path in a shared registry, keep
 * entries from eviction and clearing and out of the size budget.
 */
#include "cad/dwg/OdaCacheStorage.h"

#include "cad/dwg/OdaCacheStorage_p.h"
#include "cad/dwg/OdaConverterRuns.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cstdio>
#include <limits>

#include <sys/xattr.h>
#include <unistd.h>

using namespace OdaCacheDetail;

namespace {

// The size an entry had when it was stored, kept on the file itself (so it
// goes with the entry through links, moves and eviction). Where the file
// system keeps no extended attributes there is no record, and the entry is
// judged by its content alone.
constexpr char kSizeAttribute[] = "user.zvk.snapshot-size";

// Best effort: the result of setxattr is ignored, because an entry without a record is still
// usable. The size is stored as decimal text, which recordedEntrySize parses.
void recordEntrySize(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return;
    const QByteArray name = QFile::encodeName(path);
    const QByteArray value = QByteArray::number(info.size());
#if defined(Q_OS_MACOS)
    ::setxattr(name.constData(), kSizeAttribute, value.constData(), size_t(value.size()), 0, 0);
#else
    ::setxattr(name.constData(), kSizeAttribute, value.constData(), size_t(value.size()), 0);
#endif
}

// -1 when nothing (readable) was recorded.
qint64 recordedEntrySize(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // A qint64 has at most 19 digits, so 31 bytes are ample. The attribute carries no terminating
    // zero; the returned length marks its end.
    char value[32];
#if defined(Q_OS_MACOS)
    const ssize_t length = ::getxattr(name.constData(), kSizeAttribute, value, sizeof value - 1, 0, 0);
#else
    const ssize_t length = ::getxattr(name.constData(), kSizeAttribute, value, sizeof value - 1);
#endif
    if (length <= 0)
        return -1;
    bool ok = false;
    const qint64 size = QByteArray(value, qsizetype(length)).toLongLong(&ok);
    return ok && size >= 0 ? size : -1;
}

} // namespace

// Returns an empty string for a sound entry, otherwise the reason. The size is compared first:
// with 5000 recorded and 4096 on disk the entry is damaged whatever its last lines say. Without a
// record (-1) the check of the ending decides alone.
QString OdaCacheStorage::snapshotDamage(const QString &path)
{
    const QFileInfo info(path);
    const qint64 recorded = recordedEntrySize(path);
    if (recorded >= 0 && recorded != info.size())
        return QStringLiteral("%1 bytes instead of the %2 stored").arg(info.size()).arg(recorded);
    // Only the head and the tail are read: a cut or an overwritten end shows
    // there, and the parse that follows reads every byte anyway.
    QList<QByteArray> lines;
    if (!isCompleteAsciiDxf(path, &lines, 4))
        return QStringLiteral("no complete ASCII DXF: it does not end with EOF");
    // A closed section before the end reads 0, ENDSEC, 0, EOF. ENDSEC must therefore stand between
    // two 0 group codes, in upper or lower case; the line at index 0 is not examined.
    if (lines.size() < 4 || lines.at(1) != "0" || lines.at(2).compare("ENDSEC", Qt::CaseInsensitive) != 0
        || lines.at(3) != "0")
        return QStringLiteral("its last section is not closed before EOF");
    return {};
}

// ---- lease ---------------------------------------------------------------------

OdaCacheLease::OdaCacheLease(QString filePath, QString registryKey)
    : m_filePath(std::move(filePath)), m_registryKey(std::move(registryKey))
{
}

// Undoes one increment made by protect. With two leases on an entry the count goes from 2 to 1 and
// the entry stays protected; the last one erases the record, so the registry does not keep unused
// paths.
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
    // Both fallbacks are resolved once, here. An existing object keeps its location and limit when
    // the settings change later.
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
    // The key goes into the name unchanged, so it must be usable as a single file name.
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

// Takes no lock itself; the callers here already hold a session.
bool OdaCacheStorage::isLeasedLocked(const QString &key) const
{
    return isLeasedPathLocked(cacheFilePath(key));
}

// Does not ask whether the entry exists, so a key can be leased before it is stored. That matters
// to the store methods, which exempt a leased key from the size limit.
std::shared_ptr<OdaCacheLease> OdaCacheStorage::protect(const QString &key) const
{
    const QString registryKey = absoluteClean(cacheFilePath(key));
    {
        QMutexLocker locker(&cacheMutex());
        ++leaseRegistry()[registryKey];
    }
    return std::shared_ptr<OdaCacheLease>(new OdaCacheLease(cacheFilePath(key), registryKey));
}

// False also covers a cache that is not ready or could not be locked, so it does not prove that
// the entry is missing. The content is not checked for damage here, so restore can still reject an
// entry reported as present.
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

// A missing or empty entry, a damaged one and an unavailable cache all leave the result at its
// initial value, and the caller can convert again. Failed is reserved for a usable entry that
// could not be brought to the destination.
OdaCacheRestoreOutcome OdaCacheStorage::restore(const QString &key, const QString &destination, bool allowHardLink)
{
    OdaCacheRestoreOutcome outcome;
    QString readyError;
    CacheSession session(*this, &readyError);
    if (!session.ready() || !session.locked())
        return outcome;
    const QString entry = cacheFilePath(key);
    if (!isNonEmptyFile(entry)) {
        removeEmptyEntryFile(entry);
        return outcome;
    }
    // A damaged entry would be handed on as the drawing: it goes, and the
    // caller converts again. A lease keeps it from eviction, not from this.
    if (const QString damage = snapshotDamage(entry); !damage.isEmpty()) {
        QFile::remove(entry);
        outcome.damage = damage;
        return outcome;
    }
    // A linked destination shares its data with the entry, so writing into it in place would alter
    // the cache. Allow links just for files that are read; where linking fails, the copy below
    // takes over.
    if (allowHardLink && hardLink(entry, destination)) {
        outcome.linked = true;
    } else {
        const QString destinationFolder = QFileInfo(destination).absolutePath();
        const OdaVolumeInfo volume = volumeInfo(destinationFolder);
        // The copy must leave the reserve untouched: an entry of 40 MB with a floor of 500 MB
        // needs 540 MB free. If the volume cannot be queried, the check is skipped and the copy
        // itself shows whether there is room.
        if (volume.valid
            && volume.availableBytes < dwgSaturatingAdd(QFileInfo(entry).size(), freeSpaceFloor(destinationFolder))) {
            outcome.result = OdaCacheRestoreResult::Failed;
            outcome.error = QStringLiteral("Not enough temporary disk space to restore the cached DXF snapshot.");
            return outcome;
        }
        if (!atomicCopy(entry, destination, &outcome.error)) {
            outcome.result = OdaCacheRestoreResult::Failed;
            return outcome;
        }
    }
    touchEntry(entry);
    outcome.result = OdaCacheRestoreResult::Restored;
    return outcome;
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
            // An empty read can mean the end of the file or a failure; the device's error state
            // tells them apart.
            if (chunk.isEmpty()) {
                if (in.error() != QFileDevice::NoError) {
                    *writeError = in.errorString();
                    return false;
                }
                break;
            }
            // A short write counts as failure, so a truncated snapshot is not committed.
            if (device->write(chunk) != chunk.size()) {
                *writeError = device->errorString();
                return false;
            }
        }
        return true;
    };
    return storeGenerated(key, QFileInfo(source).size(), writer, stored, error);
}

// True does not mean that the entry was kept: when the limit or the disk leaves no room, the call
// returns true with stored still false. False is for bad arguments, an unavailable cache and write
// errors.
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
    // Decided before trimming, because an entry larger than the whole limit would otherwise evict
    // the others and still not fit.
    if (expectedBytes > m_limitBytes && !isLeasedLocked(key))
        return true;
    if (!trimLocked(expectedBytes, dwgSaturatingAdd(expectedBytes, freeSpaceFloor(cachePath())), nullptr, key))
        return true;
    QSaveFile out(cacheFilePath(key));
    if (!out.open(QIODevice::WriteOnly))
        return fail(out.errorString());
    QString writeError;
    if (!writer(&out, &writeError)) {
        // Drops the temporary file, so an earlier entry under this key stays as it was.
        out.cancelWriting();
        return fail(writeError.isEmpty() ? QStringLiteral("Could not generate the converted DXF cache entry.")
                                         : writeError);
    }
    if (!out.commit())
        return fail(out.errorString());
    // Must follow the commit, as the attribute belongs on the final file. It records the size
    // actually on disk, not expectedBytes, which served for the budget.
    recordEntrySize(cacheFilePath(key));
    if (stored)
        *stored = true;
    return true;
}

// Tries to take over the source without copying, by link or rename, and copies when that fails.
// sharesSource is set for both takeovers; after a rename the source path no longer exists. As in
// storeGenerated, true with stored false means that there was no room.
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
    // Size and time are noted before any waiting for the session, for the comparison after the
    // copy.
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
    // An existing entry is accepted without comparing contents, so one key must stand for one
    // content. The source then stays where it is.
    if (isNonEmptyFile(entry)) {
        if (stored)
            *stored = true;
        return true;
    }
    removeEmptyEntryFile(entry);

    // A link or rename takes no further space on the volume, so just the floor is required here.
    // The copy below writes the data a second time and asks for more: 40 MB with a floor of 500 MB
    // needs 500 first and 540 then.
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
            recordEntrySize(entry);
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
    // A source written to during the copy could yield a mix of old and new content. If its size or
    // modification time differs from the first reading, the entry is dropped and the call fails.
    const QFileInfo after(source);
    if (after.isFile() && after.size() == size && after.lastModified().toUTC() == modified) {
        recordEntrySize(entry);
        if (stored)
            *stored = true;
        return true;
    }
    QFile::remove(entry);
    return fail(QStringLiteral("The DXF changed while its cache snapshot was being retained."));
}

// Evicts entries until the incoming bytes fit, and returns whether they do. The caller must hold
// the cache lock. Entries already evicted stay removed even when the answer is false.
bool OdaCacheStorage::trimLocked(qint64 incomingBytes, qint64 requiredFreeBytes, QString *,
                                 const QString &protectedKey)
{
    QList<CacheFile> files = listCacheFiles(cachePath());
    std::sort(files.begin(), files.end(), [](const CacheFile &a, const CacheFile &b) {
        if (a.modified != b.modified)
            return a.modified < b.modified;
        // Entries with equal times go in descending order of name, which makes the order of
        // eviction definite.
        return a.name > b.name;
    });
    qint64 total = 0;
    for (const CacheFile &file : files) {
        // Leased entries cannot be evicted, so counting them would push out the others without
        // ever meeting the limit.
        if (!isLeasedPathLocked(file.path))
            total = dwgSaturatingAdd(total, file.size);
    }
    const bool keyLeased = !protectedKey.isEmpty() && isLeasedLocked(protectedKey);
    // An incoming entry whose key is leased is likewise outside the budget and adds 0.
    const qint64 incoming = keyLeased ? 0 : incomingBytes;
    const QString folder = cachePath();
    auto overBudget = [&]() {
        if (requiredFreeBytes > 0) {
            // Asked again at each check, because deleting a file that has another hard link frees
            // no disk space and the loop must then go on.
            const OdaVolumeInfo volume = volumeInfo(folder);
            if (volume.valid && volume.availableBytes < requiredFreeBytes)
                return true;
        }
        // With a limit of 1000, a total of 900 and 300 incoming, 1200 is over. Evicting an entry
        // of 250 leaves 650 + 300 = 950, which fits.
        return m_limitBytes < dwgSaturatingAdd(total, incoming);
    };
    for (const CacheFile &file : files) {
        if (!overBudget())
            break;
        if (isLeasedPathLocked(file.path))
            continue;
        // A file that cannot be removed stays in the total, and the next oldest is tried.
        if (QFile::remove(file.path))
            total = std::max<qint64>(0, total - std::max<qint64>(file.size, 0));
    }
    return !overBudget();
}

// ---- settings and maintenance -----------------------------------------------------

OdaCacheStatistics OdaCacheStorage::statistics() const
{
    // Takes the mutex without opening a session and does not create a missing cache folder. Here
    // totalBytes includes leased entries, unlike the total in trimLocked, so it may exceed the
    // limit.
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

// Leased entries stay. If the cache is unavailable the result is returned without removals, and a
// file that cannot be deleted is left out of the counts.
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

