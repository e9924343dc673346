/*
 * Reads, checks and saves the cache location and size limit, and clears cache folders and leftover
 * temporary items. Saving validates the folder first, then writes the settings, reads them back
 * and trims the cache to the new limit. Saved locations are also kept in a list of known roots,
 * which clearing and start-up maintenance walk, so folders used before a change of location are
 * still reached. Cache entries are removed through OdaCacheStorage::clear, temporary items through
 * removeStaleTemporaryItems.
 */
#include "cad/dwg/OdaCacheStorage.h"

#include "cad/dwg/OdaCacheStorage_p.h"

#include <QCoreApplication>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

using namespace OdaCacheDetail;

// Settings (location, limit, known locations) and the maintenance of the
// converter's temporary items.

QString OdaCacheStorage::configuredBasePath()
{
    const QString configured = QSettings().value(kBasePathKey).toString().trimmed();
    return configured.isEmpty() ? defaultBasePath() : absoluteClean(configured);
}

qint64 OdaCacheStorage::configuredLimitBytes()
{
    bool ok = false;
    const qint64 limit = QSettings().value(kLimitKey, defaultLimitBytes).toLongLong(&ok);
    // One of the three preset sizes is accepted; a stored value that is no number or lies between
    // presets gives the default limit.
    if (ok && (limit == defaultLimitBytes || limit == mediumLimitBytes || limit == largeLimitBytes))
        return limit;
    return defaultLimitBytes;
}

QString OdaCacheStorage::defaultBasePath()
{
    // The environment is looked up at every call and wins over the platform folder, which is
    // worked out once and then kept for the life of the process.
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
    // The longest paths the cache will need are built in advance, including the random suffix of a
    // temporary file. For a base of 20 characters the entry takes 20 + 1 + 81 = 102 and the staged
    // input 20 + 1 + 49 = 70, so 102 is compared with the maximum.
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
    // Created after the length check, so a path refused as too deep leaves no folder behind.
    if (!QDir().mkpath(canonical))
        return fail(QStringLiteral("Could not create the cache location."));
    // The process id keeps two instances that test the same folder from using one probe file.
    const QString probe = canonical + QStringLiteral("/.telvo-cache-write-test-%1").arg(QCoreApplication::applicationPid());
    bool written = false;
    QString writeError;
    {
        // QSaveFile writes a temporary file and renames it on commit, so the probe tests creating,
        // writing and renaming, the same steps that storeGenerated needs.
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

// A blank path means the default location and removes the stored one. Failure after the settings
// are written, for instance in ensureReady, returns false but does not restore the former
// settings.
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
    // A positive limit that is no preset is replaced by the default rather than refused.
    if (limitBytes != defaultLimitBytes && limitBytes != mediumLimitBytes && limitBytes != largeLimitBytes)
        limitBytes = defaultLimitBytes;
    {
        QSettings settings;
        if (!canonical.isEmpty()) {
            settings.setValue(kBasePathKey, canonical);
            // The new location joins the earlier ones instead of replacing them; otherwise
            // clearConfiguredStorage could no longer find entries left in a former folder.
            QStringList roots = settings.value(kKnownRootsKey).toStringList();
            roots.append(canonical);
            roots.removeDuplicates();
            settings.setValue(kKnownRootsKey, roots);
        } else {
            settings.remove(kBasePathKey);
        }
        settings.setValue(kLimitKey, limitBytes);
        // Syncing before the status is read brings write errors out here, while they can still be
        // reported.
        settings.sync();
        if (settings.status() != QSettings::NoError)
            return fail(QStringLiteral("Could not persist the ODA cache settings."));
    }
    // Read back through a new QSettings object. With the default location the key was removed and
    // canonical is empty, so the two sides still match.
    if (QSettings().value(kBasePathKey).toString().trimmed() != canonical)
        return fail(QStringLiteral("The ODA cache location was not persisted."));
    OdaCacheStorage storage(canonical.isEmpty() ? defaultBasePath() : canonical, limitBytes);
    if (!storage.ensureReady(error))
        return false;
    // Trimming is a best effort: without the lock it is skipped and saving still succeeds. The
    // zeros mean no incoming entry and no demand for free disk space, so just the size limit
    // decides what goes.
    CacheSession session(storage, nullptr, kSettingsTrimLockWaitMs);
    if (session.locked())
        storage.trimLocked(0, 0, nullptr, QString());
    return true;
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
        // Compared after cleaning, so two spellings of one folder yield a single root and it is
        // not cleared twice.
        const QString root = absoluteClean(candidate.trimmed());
        if (!roots.contains(root))
            roots.append(root);
    }
    return roots;
}

// A root that fails does not stop the others. When several fail, error holds the message of the
// last one, and the totals still count what was removed elsewhere.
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

// Gathers the candidates first and deletes afterwards. Names must match the fixed patterns, and
// symbolic links are filtered out, so a matching link is not followed to a folder elsewhere.
OdaCacheClearResult OdaCacheStorage::removeStaleTemporaryItems(const QStringList &roots, qint64 staleItemAgeMs)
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
            // The same folder may be reached through more than one root; listing it once keeps its
            // bytes from being counted twice.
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
        if (item.ownerId() != uid || isHeldByLiveProcess(item, now, staleItemAgeMs))
            continue;
        const QString path = item.absoluteFilePath();
        if (item.isDir()) {
            // Measured before the removal, since nothing is left to measure afterwards. A folder
            // removed just in part adds nothing to the result.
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

void OdaCacheStorage::runStartupMaintenance(qint64 staleItemAgeMs)
{
    // A missing setting counts as enabled, so cleanup runs until it is switched off.
    if (!QSettings().value(kCleanupKey, true).toBool())
        return;
    removeStaleTemporaryItems(knownCacheRoots(), staleItemAgeMs);
}
