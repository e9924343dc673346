/*
 * Measures the volumes that the cache and a conversion write to, and makes room before a
 * conversion starts. Readings go through volumeInfo(), so a query installed in the settings steers
 * both the free-space floor and the room check. prepareForConversion() trims the cache first and
 * then measures again, because eviction changes the free space.
 */
#include "cad/dwg/OdaCacheStorage.h"

#include "cad/dwg/CadServices.h"
#include "cad/dwg/OdaCacheStorage_p.h"

#include <QTemporaryDir>

using namespace OdaCacheDetail;

// Volumes, the conversion workspace and its held folders.

OdaVolumeInfo OdaCacheStorage::volumeInfo(const QString &path)
{
    const VolumeQuery query = installedCadServiceSettings().volumeQuery;
    return query ? query(path) : platformVolumeInfo(path);
}

qint64 OdaCacheStorage::freeSpaceFloor(const QString &path)
{
    const OdaVolumeInfo volume = volumeInfo(path);
    if (!volume.valid)
        return 512 * kMiB;
    // A 100 GiB volume gives 5 GiB, raised to 10; 400 GiB gives 20; 2000 GiB gives 100, cut to 50.
    return std::clamp<qint64>(volume.totalBytes / 20, 10 * kGiB, 50 * kGiB);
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
    // Linking fails across volumes or onto an existing name; the copy then takes over and `linked`
    // stays false.
    if (hardLink(source, destination)) {
        if (linked)
            *linked = true;
        return true;
    }
    return atomicCopy(source, destination, error);
}

bool OdaCacheStorage::prepareForConversion(qint64 sourceBytes, QString *error, const QString &workspace,
                                           CadFailureKind *kind)
{
    const QString work = workspace.trimmed().isEmpty() ? QDir::tempPath() : absoluteClean(workspace);
    if (!QDir().mkpath(work)) {
        if (error)
            *error = QStringLiteral("Could not create the local DWG conversion workspace: %1").arg(work);
        if (kind)
            *kind = CadFailureKind::Conversion;
        return false;
    }
    // A 10 MiB source needs the 512 MiB minimum, a 100 MiB one 1600 MiB. From 2^59 bytes on, the
    // factor 16 would overflow qint64.
    qint64 need;
    if (sourceBytes <= 0)
        need = 512 * kMiB;
    else if (sourceBytes >= (1ll << 59))
        need = std::numeric_limits<qint64>::max();
    else
        need = std::max<qint64>(16 * sourceBytes, 512 * kMiB);
    const qint64 required = dwgSaturatingAdd(freeSpaceFloor(work), need);

    const OdaVolumeInfo workVolume = volumeInfo(work);
    // Eviction helps only when the cache shares the work volume. It is best effort: without the
    // lock it is skipped, and the reading below decides. CacheSession takes the non-recursive
    // cache mutex, so the caller must not hold it.
    if (sameVolume(volumeInfo(cachePath()), workVolume)) {
        CacheSession session(*this, nullptr);
        if (session.ready() && session.locked())
            trimLocked(0, required, nullptr, QString());
    }
    const OdaVolumeInfo after = volumeInfo(work);
    // A volume that cannot be read does not stop the conversion.
    if (after.valid && after.availableBytes < required) {
        if (error)
            *error = QStringLiteral("Not enough local temporary disk space for DWG conversion. "
                                    "Estimated requirement: %1 MB; available: %2 MB.")
                         .arg(required / kMiB)
                         .arg(after.availableBytes / kMiB);
        if (kind)
            *kind = CadFailureKind::DiskFull;
        return false;
    }
    return true;
}

std::shared_ptr<QTemporaryDir> OdaCacheStorage::createHeldTemporaryDir(const QString &templatePath)
{
    return HeldTemporaryDir::create(templatePath);
}
