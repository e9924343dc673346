#pragma once

#include "cad/dxf/CadFailureKind.h"
#include "cad/dxf/HeldTemporaryDir.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <memory>

class QIODevice;
class QTemporaryDir;

enum class OdaCacheRestoreResult : int {
    Missing = 0,  // no usable entry, or the cache could not be used: convert
    Restored = 1,
    Failed = 2,   // an entry exists but could not be delivered
};

// What a restore did. A damaged entry (cut short, or not the size it was
// stored with) is removed and reads as Missing, so the caller converts the
// drawing again; `damage` says what was wrong with it.
struct OdaCacheRestoreOutcome
{
    OdaCacheRestoreResult result = OdaCacheRestoreResult::Missing;
    bool linked = false; // the destination is a hard link of the entry
    QString error;       // why a Failed restore failed
    QString damage;      // non-empty: a damaged entry was met and removed
};

struct OdaCacheStatistics
{
    QString basePath;
    QString cachePath;
    qint64 totalBytes = 0;
    int fileCount = 0;
    qint64 availableBytes = -1;
    qint64 limitBytes = 0;
    qint64 leasedBytes = 0;
    int leasedFileCount = 0;
};

struct OdaCacheClearResult
{
    qint64 removedBytes = 0;
    int removedItems = 0;
};

// What the cache needs to know about the volume that holds a path.
struct OdaVolumeInfo
{
    bool valid = false;        // the platform could report on the volume
    qint64 availableBytes = 0; // available to the current user
    qint64 totalBytes = 0;
    QByteArray device;         // empty when unknown
    QString rootPath;
};

// Keeps one cache entry from being evicted while it lives (this process only).
class OdaCacheLease
{
public:
    ~OdaCacheLease();
    OdaCacheLease(const OdaCacheLease &) = delete;
    OdaCacheLease &operator=(const OdaCacheLease &) = delete;

    QString filePath() const { return m_filePath; }

private:
    friend class OdaCacheStorage;
    OdaCacheLease(QString filePath, QString registryKey);

    QString m_filePath;
    QString m_registryKey;
};

// The converter's snapshot cache: one ASCII DXF per content key under
// <base>/cache, trimmed to a byte limit in least-recently-used order, and the
// conversion workspace <base>/work. A small value object; all shared state
// is process-wide (mutex, lease registry) or on disk (lock file). Its body is
// in three parts: entries (OdaCacheStorage.cpp), settings and maintenance
// (OdaCacheSettings.cpp), volumes and the held workspace (OdaCacheWorkspace.cpp).
class OdaCacheStorage
{
public:
    static constexpr qint64 defaultLimitBytes = 21474836480ll;   // 20 GiB
    static constexpr qint64 mediumLimitBytes = 53687091200ll;    // 50 GiB
    static constexpr qint64 largeLimitBytes = 85899345920ll;     // 80 GiB
    static constexpr int maxProjectedPathLength = 220;
    // Temporary items younger than this are left to whoever may still use them.
    static constexpr qint64 defaultStaleItemAgeMs = 24ll * 3600 * 1000;
    // How long a call waits for the cache lock another process holds.
    static constexpr int defaultLockWaitMs = 3000;

    using SnapshotWriter = std::function<bool(QIODevice *device, QString *error)>;
    using VolumeQuery = std::function<OdaVolumeInfo(const QString &path)>;

    // Empty or blank base path: the configured one; limit <= 0: the configured one.
    OdaCacheStorage(const QString &basePath, qint64 limitBytes);

    static QString configuredBasePath();
    static qint64 configuredLimitBytes();
    static QString defaultBasePath();
    static bool linkOrCopyImmutableFile(const QString &source, const QString &destination,
                                        bool *linked, QString *error);

    // Free-space floor of the volume holding `path`: a twentieth of its size
    // clamped to 10..50 GiB; 512 MiB when the volume cannot be read.
    static qint64 freeSpaceFloor(const QString &path);
    // Through the installed CadServiceSettings' volume query when it has one.
    static OdaVolumeInfo volumeInfo(const QString &path);

    QString basePath() const { return m_basePath; }
    QString cachePath() const;
    QString workPath() const;
    qint64 limitBytes() const { return m_limitBytes; }
    // This storage's wait for the cache lock; negative: the usual time.
    int lockWaitMs() const { return m_lockWaitMs; }
    void setLockWaitMs(int ms) { m_lockWaitMs = ms < 0 ? defaultLockWaitMs : ms; }
    QString cacheFilePath(const QString &key) const;

    bool ensureReady(QString *error) const;
    std::shared_ptr<OdaCacheLease> protect(const QString &key) const;
    bool contains(const QString &key) const;
    // The entry of `key` at `destination`, checked before it is delivered.
    OdaCacheRestoreOutcome restore(const QString &key, const QString &destination, bool allowHardLink);
    // Why the entry file at `path` cannot be used as it is (empty: it can):
    // its size differs from the one recorded when it was stored, or it is no
    // complete ASCII DXF (its last section closed, then EOF).
    static QString snapshotDamage(const QString &path);
    bool store(const QString &key, const QString &source, bool *stored, QString *error);
    bool storeGenerated(const QString &key, qint64 expectedBytes, const SnapshotWriter &writer,
                        bool *stored, QString *error);
    bool storeImmutableFile(const QString &key, const QString &source, bool *stored,
                            bool *sharesSource, QString *error, bool linkInsteadOfMove = false);
    // Room for a conversion of `sourceBytes` in `workspace`; `kind` (may be
    // null) says why not: DiskFull when the volume has too little room.
    bool prepareForConversion(qint64 sourceBytes, QString *error, const QString &workspace,
                              CadFailureKind *kind = nullptr);
    // Eviction; only with the cache mutex and the cache lock file held.
    bool trimLocked(qint64 incomingBytes, qint64 requiredFreeBytes, QString *error,
                    const QString &protectedKey);

    // Settings and maintenance.
    static bool validateBasePath(const QString &path, QString *canonicalPath, QString *error);
    static bool saveConfiguration(const QString &path, qint64 limitBytes, QString *error);
    static OdaCacheClearResult clearConfiguredStorage(QString *error);
    // Removes the temporary items of killed runs at least `staleItemAgeMs`
    // old (startCadServices passes its settings' age), unless the user
    // turned the clean-up off.
    static void runStartupMaintenance(qint64 staleItemAgeMs = defaultStaleItemAgeMs);
    static QStringList knownCacheRoots();
    static OdaCacheClearResult removeStaleTemporaryItems(const QStringList &roots,
                                                         qint64 staleItemAgeMs = defaultStaleItemAgeMs);

    // A temporary folder from `templatePath` ("<dir>/zvk-...-XXXXXX") that
    // carries a lock held for as long as the folder lives, so that the
    // maintenance of another instance never removes it; null on failure.
    static std::shared_ptr<QTemporaryDir> createHeldTemporaryDir(const QString &templatePath);
    static constexpr const char *heldMarkerName = HeldTemporaryDir::markerName;

    OdaCacheStatistics statistics() const;
    OdaCacheClearResult clear(QString *error);

private:
    bool isLeasedLocked(const QString &key) const;

    QString m_basePath;
    qint64 m_limitBytes = defaultLimitBytes;
    int m_lockWaitMs = defaultLockWaitMs;
};
