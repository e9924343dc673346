#include "cad/dwg/OdaCacheStorage.h"

#include "cad/dwg/OdaSizes.h"
#include "cad/dxf/HeldTemporaryDir.h"
#include "cad/dxf/NativeDxfWriterSupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLockFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include <unistd.h>

namespace {

constexpr qint64 kMiB = 1048576;
constexpr qint64 kGiB = 1073741824;
constexpr qint64 kCopyChunk = 4 * kMiB;
constexpr int kCacheLockStaleMs = 60000;
constexpr int kCacheLockWaitMs = 3000;
constexpr int kSettingsTrimLockWaitMs = 100;
constexpr qint64 kDefaultStaleItemAgeMs = 24ll * 3600 * 1000;

const QString kBasePathKey = QStringLiteral("oda/cacheBasePath");
const QString kLimitKey = QStringLiteral("oda/cacheLimitBytes");
const QString kKnownRootsKey = QStringLiteral("oda/cacheKnownRoots");
const QString kCleanupKey = QStringLiteral("oda/cleanupEnabled");
const QString kLockName = QStringLiteral(".telvo-cache.lock");

QMutex &cacheMutex()
{
    static QMutex mutex;
    return mutex;
}

// Entry path (absolute, cleaned) -> number of live leases. Under cacheMutex().
QHash<QString, int> &leaseRegistry()
{
    static QHash<QString, int> registry;
    return registry;
}

QMutex &hooksMutex()
{
    static QMutex mutex;
    return mutex;
}

OdaCacheStorage::VolumeQuery &volumeQueryHook()
{
    static OdaCacheStorage::VolumeQuery query;
    return query;
}

qint64 &staleItemAgeMs()
{
    static qint64 age = kDefaultStaleItemAgeMs;
    return age;
}

QString absoluteClean(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

bool isNonEmptyFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.size() > 0;
}

// An empty file at an entry's path is removed by whoever meets it; a folder is left alone.
void removeEmptyEntryFile(const QString &path)
{
    const QFileInfo info(path);
    if (info.isFile() && !info.isSymLink() && info.size() <= 0)
        QFile::remove(path);
}

void touchEntry(const QString &path)
{
    QFile file(path);
    if (file.open(QIODevice::ReadWrite))
        file.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime);
}

// Makes `destination` a second name of `source`'s file; never replaces a file.
bool hardLink(const QString &source, const QString &destination)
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

bool atomicCopy(const QString &source, const QString &destination, QString *error)
{
    if (!QDir().mkpath(QFileInfo(destination).absolutePath())) {
        if (error)
            *error = QStringLiteral("Could not create the cache output directory.");
        return false;
    }
    return DxfWriteSupport::copyFileCommitted(source, destination, error);
}

OdaVolumeInfo platformVolumeInfo(const QString &path)
{
    // The volume of the nearest existing folder on the path.
    QString probe = absoluteClean(path);
    while (!QFileInfo::exists(probe)) {
        const QString parent = QFileInfo(probe).absolutePath();
        if (parent == probe)
            break;
        probe = parent;
    }
    const QStorageInfo storage(probe);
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

bool sameVolume(const OdaVolumeInfo &a, const OdaVolumeInfo &b)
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
    CacheSession(const OdaCacheStorage &storage, QString *readyError, int waitMs = kCacheLockWaitMs)
        : m_locker(&cacheMutex()),
          m_lock(QDir(storage.cachePath()).filePath(kLockName))
    {
        m_ready = storage.ensureReady(readyError);
        if (!m_ready)
            return;
        m_lock.setStaleLockTime(kCacheLockStaleMs);
        m_locked = m_lock.tryLock(waitMs);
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
bool isEntryName(const QString &name)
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

QList<CacheFile> listCacheFiles(const QString &folder)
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

bool isLeasedPathLocked(const QString &entryPath)
{
    return leaseRegistry().value(absoluteClean(entryPath), 0) > 0;
}

qint64 folderBytes(const QString &folder)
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
bool isHeldByLiveProcess(const QFileInfo &item, qint64 now)
{
    const QString marker = QDir(item.absoluteFilePath()).filePath(QString::fromLatin1(OdaCacheStorage::heldMarkerName));
    if (item.isDir() && QFileInfo(marker).isFile())
        return HeldTemporaryDir::isHeld(item.absoluteFilePath());
    qint64 age;
    {
        QMutexLocker locker(&hooksMutex());
        age = staleItemAgeMs();
    }
    return item.lastModified().toUTC().toMSecsSinceEpoch() > now - age;
}

} // namespace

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

QString OdaCacheStorage::configuredBasePath()
{
    const QString configured = QSettings().value(kBasePathKey).toString().trimmed();
    return configured.isEmpty() ? defaultBasePath() : absoluteClean(configured);
}

qint64 OdaCacheStorage::configuredLimitBytes()
{
    bool ok = false;
    const qint64 limit = QSettings().value(kLimitKey, defaultLimitBytes).toLongLong(&ok);
    if (ok && (limit == defaultLimitBytes || limit == mediumLimitBytes || limit == largeLimitBytes))
        return limit;
    return defaultLimitBytes;
}

QString OdaCacheStorage::defaultBasePath()
{
    const QString fromEnvironment = qEnvironmentVariable("ZVK_TEST_ODA_DEFAULT_BASE_PATH").trimmed();
    if (!fromEnvironment.isEmpty())
        return absoluteClean(fromEnvironment);
    static const QString platformPath = [] {
        QString folder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        if (folder.isEmpty())
            folder = QDir::tempPath();
        return absoluteClean(QDir(folder).filePath(QStringLiteral("cacheV2")));
    }();
    return platformPath;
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

OdaVolumeInfo OdaCacheStorage::volumeInfo(const QString &path)
{
    VolumeQuery query;
    {
        QMutexLocker locker(&hooksMutex());
        query = volumeQueryHook();
    }
    return query ? query(path) : platformVolumeInfo(path);
}

void OdaCacheStorage::setVolumeQueryForTesting(VolumeQuery query)
{
    QMutexLocker locker(&hooksMutex());
    volumeQueryHook() = std::move(query);
}

void OdaCacheStorage::setStaleItemAgeForTesting(qint64 ms)
{
    QMutexLocker locker(&hooksMutex());
    staleItemAgeMs() = ms;
}

qint64 OdaCacheStorage::freeSpaceFloor(const QString &path)
{
    const OdaVolumeInfo volume = volumeInfo(path);
    if (!volume.valid)
        return 512 * kMiB;
    return std::clamp<qint64>(volume.totalBytes / 20, 10 * kGiB, 50 * kGiB);
}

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

bool OdaCacheStorage::linkOrCopyImmutableFile(const QString &source, const QString &destination,
                                              bool *linked, QString *error)
{
    if (linked)
        *linked = false;
    if (!isNonEmptyFile(source)) {
        if (error)
            *error = QStringLiteral("The immutable source file is empty.");
        return false;
    }
    if (hardLink(source, destination)) {
        if (linked)
            *linked = true;
        return true;
    }
    return atomicCopy(source, destination, error);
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

bool OdaCacheStorage::prepareForConversion(qint64 sourceBytes, QString *error, const QString &workspace)
{
    const QString work = workspace.trimmed().isEmpty() ? QDir::tempPath() : absoluteClean(workspace);
    if (!QDir().mkpath(work)) {
        if (error)
            *error = QStringLiteral("Could not create the local DWG conversion workspace: %1").arg(work);
        return false;
    }
    qint64 need;
    if (sourceBytes <= 0)
        need = 512 * kMiB;
    else if (sourceBytes >= (1ll << 59))
        need = std::numeric_limits<qint64>::max();
    else
        need = std::max<qint64>(16 * sourceBytes, 512 * kMiB);
    const qint64 required = dwgSaturatingAdd(freeSpaceFloor(work), need);

    const OdaVolumeInfo workVolume = volumeInfo(work);
    if (sameVolume(volumeInfo(cachePath()), workVolume)) {
        CacheSession session(*this, nullptr);
        if (session.ready() && session.locked())
            trimLocked(0, required, nullptr, QString());
    }
    const OdaVolumeInfo after = volumeInfo(work);
    if (after.valid && after.availableBytes < required) {
        if (error)
            *error = QStringLiteral("Not enough local temporary disk space for DWG conversion. "
                                    "Estimated requirement: %1 MB; available: %2 MB.")
                         .arg(required / kMiB)
                         .arg(after.availableBytes / kMiB);
        return false;
    }
    return true;
}

// ---- settings and maintenance -----------------------------------------------------

bool OdaCacheStorage::validateBasePath(const QString &path, QString *canonicalPath, QString *error)
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        return fail(QStringLiteral("Cache location is empty."));
    const QString canonical = absoluteClean(trimmed);
    const QString entryProjection = QDir(canonical).filePath(
        QStringLiteral("cache/%1.dxf.XXXXXX").arg(QString(64, QLatin1Char('f'))));
    const QString inputProjection = QDir(canonical).filePath(
        QStringLiteral("work/ffffffff/input/b999/000000__ffffffffffff.dwg"));
    const int projected = std::max(entryProjection.size(), inputProjection.size());
    if (projected > maxProjectedPathLength)
        return fail(QStringLiteral("The cache location is too deep for reliable ODA conversion (%1 characters "
                                   "projected; maximum %2). Choose a short path such as E:/TelvoCache.")
                        .arg(projected)
                        .arg(maxProjectedPathLength));
    if (!QDir().mkpath(canonical))
        return fail(QStringLiteral("Could not create the cache location."));
    const QString probe = canonical + QStringLiteral("/.telvo-cache-write-test-%1").arg(QCoreApplication::applicationPid());
    bool written = false;
    QString writeError;
    {
        QSaveFile file(probe);
        if (file.open(QIODevice::WriteOnly) && file.write("ok", 2) == 2 && file.commit())
            written = true;
        else
            writeError = file.errorString();
    }
    QFile::remove(probe);
    if (!written)
        return fail(writeError);
    if (canonicalPath)
        *canonicalPath = canonical;
    return true;
}

bool OdaCacheStorage::saveConfiguration(const QString &path, qint64 limitBytes, QString *error)
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    if (limitBytes <= 0)
        return fail(QStringLiteral("Cache limit must be positive."));
    QString canonical;
    if (!path.trimmed().isEmpty() && !validateBasePath(path, &canonical, error))
        return false;
    if (limitBytes != defaultLimitBytes && limitBytes != mediumLimitBytes && limitBytes != largeLimitBytes)
        limitBytes = defaultLimitBytes;
    {
        QSettings settings;
        if (!canonical.isEmpty()) {
            settings.setValue(kBasePathKey, canonical);
            QStringList roots = settings.value(kKnownRootsKey).toStringList();
            roots.append(canonical);
            roots.removeDuplicates();
            settings.setValue(kKnownRootsKey, roots);
        } else {
            settings.remove(kBasePathKey);
        }
        settings.setValue(kLimitKey, limitBytes);
        settings.sync();
        if (settings.status() != QSettings::NoError)
            return fail(QStringLiteral("Could not persist the ODA cache settings."));
    }
    if (QSettings().value(kBasePathKey).toString().trimmed() != canonical)
        return fail(QStringLiteral("The ODA cache location was not persisted."));
    OdaCacheStorage storage(canonical.isEmpty() ? defaultBasePath() : canonical, limitBytes);
    if (!storage.ensureReady(error))
        return false;
    CacheSession session(storage, nullptr, kSettingsTrimLockWaitMs);
    if (session.locked())
        storage.trimLocked(0, 0, nullptr, QString());
    return true;
}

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

QStringList OdaCacheStorage::knownCacheRoots()
{
    QStringList candidates = QSettings().value(kKnownRootsKey).toStringList();
    candidates << configuredBasePath() << defaultBasePath()
               << QDir(QDir::tempPath()).filePath(QStringLiteral("TelvoCAD_Temp"));
    QStringList roots;
    for (const QString &candidate : std::as_const(candidates)) {
        if (candidate.trimmed().isEmpty())
            continue;
        const QString root = absoluteClean(candidate.trimmed());
        if (!roots.contains(root))
            roots.append(root);
    }
    return roots;
}

OdaCacheClearResult OdaCacheStorage::clearConfiguredStorage(QString *error)
{
    OdaCacheClearResult total;
    const QStringList roots = knownCacheRoots();
    const qint64 limit = configuredLimitBytes();
    for (const QString &root : roots) {
        OdaCacheStorage storage(root, limit);
        QString rootError;
        const OdaCacheClearResult one = storage.clear(&rootError);
        if (!rootError.isEmpty() && error)
            *error = rootError;
        total.removedBytes = dwgSaturatingAdd(total.removedBytes, one.removedBytes);
        total.removedItems += one.removedItems;
    }
    const OdaCacheClearResult stale = removeStaleTemporaryItems(roots);
    total.removedBytes = dwgSaturatingAdd(total.removedBytes, stale.removedBytes);
    total.removedItems += stale.removedItems;
    return total;
}

OdaCacheClearResult OdaCacheStorage::removeStaleTemporaryItems(const QStringList &roots)
{
    const QStringList folderPatterns{QStringLiteral("zvk-oda-*"), QStringLiteral("zvk-cad-snapshot-*"),
                                     QStringLiteral("zvk-billing-dwg-*")};
    const QStringList filePatterns{QStringLiteral("zvk-contrast-*.dxf"), QStringLiteral("zvk-cad-output-*.dxf")};
    QList<QFileInfo> items;
    QStringList seen;
    auto gather = [&](const QString &folder, const QStringList &patterns, QDir::Filters filters) {
        const QFileInfoList found = QDir(folder).entryInfoList(patterns, filters | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QFileInfo &info : found) {
            const QString path = absoluteClean(info.absoluteFilePath());
            if (seen.contains(path))
                continue;
            seen.append(path);
            items.append(info);
        }
    };
    gather(QDir::tempPath(), folderPatterns, QDir::Dirs | QDir::NoSymLinks);
    gather(QDir::tempPath(), filePatterns, QDir::Files | QDir::NoSymLinks);
    for (const QString &root : roots)
        gather(QDir(root).filePath(QStringLiteral("work")), folderPatterns, QDir::Dirs | QDir::NoSymLinks);

    OdaCacheClearResult result;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const uint uid = ::getuid();
    for (const QFileInfo &item : std::as_const(items)) {
        // Another user's items in the shared temporary folder are theirs; an
        // item that a running instance still uses is left to it.
        if (item.ownerId() != uid || isHeldByLiveProcess(item, now))
            continue;
        const QString path = item.absoluteFilePath();
        if (item.isDir()) {
            const qint64 bytes = folderBytes(path);
            if (QDir(path).removeRecursively()) {
                result.removedBytes = dwgSaturatingAdd(result.removedBytes, bytes);
                ++result.removedItems;
            }
        } else if (QFile::remove(path)) {
            result.removedBytes = dwgSaturatingAdd(result.removedBytes, item.size());
            ++result.removedItems;
        }
    }
    return result;
}

void OdaCacheStorage::runStartupMaintenance()
{
    if (!QSettings().value(kCleanupKey, true).toBool())
        return;
    removeStaleTemporaryItems(knownCacheRoots());
}

std::shared_ptr<QTemporaryDir> OdaCacheStorage::createHeldTemporaryDir(const QString &templatePath)
{
    return HeldTemporaryDir::create(templatePath);
}
