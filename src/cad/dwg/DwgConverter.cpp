/*
 * Converts a single DWG or DXF drawing to a DXF at the path asked for, with a cache of snapshots
 * in between. A snapshot that fits the drawing's key is restored at once. Otherwise the caller
 * waits for the converter lock, looking into the cache as it waits, then stages the drawing, runs
 * the converter, validates the output, stores it and restores it from there. Cached and fresh
 * conversions thus reach the caller by the same route. The key, the time limits and the lock path
 * computed here also serve the batch conversion.
 */
#include "cad/dwg/DwgConverter.h"

#include "cad/dwg/CadServices.h"

#include "cad/dwg/OdaCacheStorage.h"
#include "cad/dwg/OdaConverterLock.h"
#include "cad/dwg/OdaConverterRuns.h"
#include "cad/dwg/OdaFileConverterLocator.h"
#include "cad/dwg/OdaSnapshotChecks.h"
#include "cad/dxf/DxfSha256.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <limits>

namespace {

const QString kDefaultLabel = QStringLiteral("ODA File Converter");

// Result of one converter run. An empty path is the sign of failure, and `details` then says why;
// on success `details` stays empty.
struct RunOutcome
{
    QString producedPath; // a valid DXF, or empty
    QString details;
};

// Converts the one drawing of `inputFolder` into `runFolder`.
RunOutcome runOnce(const QString &converter, const QString &inputFolder, const QString &fileName,
                   const QString &runFolder, const QString &auditFlag, qint64 sourceSize,
                   const DwgConverterTimings &timings)
{
    RunOutcome outcome;
    const ConverterRunResult run = runOdaFileConverter(
        converter,
        {QDir(inputFolder).absolutePath(), runFolder, QStringLiteral("ACAD2018"), QStringLiteral("DXF"),
         QStringLiteral("0"), auditFlag, fileName},
        dwgRunTimeoutMs(timings, sourceSize));
    // The run folder belongs to one run of one drawing, so the output is looked for by suffix
    // alone and its base name is left open.
    const ExpectedConverterOutput anyDxf{QString(), QStringLiteral("dxf")};
    if (run.ok) {
        QString stableError;
        // A run that reports success but whose output does not settle in time fails here, before a
        // file still being written could be validated.
        if (!waitForStableConverterOutputs(runFolder, {anyDxf}, timings.stableTimeoutMs, &stableError)) {
            outcome.details = stableError;
            return outcome;
        }
    }
    // Also after a failed run: a valid output is still the run's product.
    const QString found = findConverterOutput(runFolder, anyDxf);
    QString validationError;
    if (validateDxfArtifact(found, sourceSize, &validationError)) {
        outcome.producedPath = found;
        return outcome;
    }
    outcome.details = validationError;
    // Adds the converter's own words to the validation error, as in "<validation error>
    // (converter: <details>)". After a successful run there is only the validation error.
    if (!run.ok && !run.details.isEmpty())
        outcome.details += QStringLiteral(" (converter: %1)").arg(run.details);
    return outcome;
}

} // namespace

// Names the snapshot of a drawing as 64 hex digits. The digest reads the whole file, so each call
// costs as much as reading the drawing once.
QString odaConversionCacheKey(const QString &path)
{
    const QFileInfo info(path);
    // Symbolic links are resolved, so a drawing reached by two paths has one location. The
    // canonical path is empty for a file that does not exist, and the absolute path stands in for
    // it.
    QString location = info.canonicalFilePath();
    if (location.isEmpty())
        location = info.absoluteFilePath();
    // The content's digest too: a same-size edit that keeps the modification
    // time (cp -p, rsync -t, coarse clocks) must not reuse the old snapshot.
    const QString material = QStringLiteral("zvk-oda-dxf-v6-unified-acad2018|") + location + QLatin1Char('|')
                             + info.suffix().toLower() + QLatin1Char('|') + QString::number(info.size())
                             + QLatin1Char('|')
                             + QString::number(info.lastModified().toUTC().toMSecsSinceEpoch()) + QLatin1Char('|')
                             + QString::fromLatin1(DxfSha256::ofFile(path).toHex());
    return QString::fromLatin1(QCryptographicHash::hash(material.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Time limit of one run: a base plus a share for each MiB, at least 1 ms and at most runTimeoutMs.
// With a base of 60000, 2000 per MiB and a source of 2.5 MiB, three MiB count and the limit is
// 66000 ms, if the cap allows it.
int dwgRunTimeoutMs(const DwgConverterTimings &timings, qint64 sourceBytes)
{
    constexpr qint64 mib = 1048576;
    const qint64 perMiB = std::max<qint64>(0, timings.runTimeoutPerMiBMs);
    // Started MiBs count whole; the sum saturates below the cap.
    const qint64 mibs = sourceBytes <= 0 ? 0 : (sourceBytes + mib - 1) / mib;
    // The division tests for overflow before multiplying. With 2000 ms per MiB the bound is
    // 1073741 MiB; above it the largest int is used, and the cap then decides.
    const qint64 grown = perMiB > 0 && mibs > (std::numeric_limits<int>::max() / perMiB)
        ? std::numeric_limits<int>::max()
        : std::max<qint64>(0, timings.runTimeoutBaseMs) + mibs * perMiB;
    // The cap itself is raised to at least 1, because std::clamp requires that its upper bound is
    // not below the lower one.
    return int(std::clamp<qint64>(grown, 1, std::max(1, timings.runTimeoutMs)));
}

// Read anew from the installed settings on each call. Callers keep one copy for a whole
// conversion, so settings installed meanwhile do not change its limits halfway.
DwgConverterTimings DwgConverter::timings()
{
    return installedCadServiceSettings().converterTimings;
}

// Processes of one user must arrive at the same path here, or they would not exclude each other.
QString DwgConverter::converterLockPath()
{
    // Per user: a lock in the shared temporary folder could be held or
    // pre-created by another local user.
    QString folder;
    // Asked only when the variable is set, since Qt otherwise falls back to a runtime folder below
    // the shared temporary one.
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();
    return QDir(folder).filePath(QStringLiteral("zvk-oda-file-converter.lock"));
}

bool DwgConverter::available()
{
    return !resolveOdaFileConverterPath().isEmpty();
}

// Computes the full key, so it reads the whole drawing. The answer holds for this moment only, as
// no lease is taken on the entry.
bool DwgConverter::isConversionCached(const QString &path)
{
    const QFileInfo info(path);
    const QString suffix = info.suffix().toLower();
    if (!info.isFile() || (suffix != QLatin1String("dwg") && suffix != QLatin1String("dxf")))
        return false;
    return OdaCacheStorage(QString(), -1).contains(odaConversionCacheKey(path));
}

DwgConversionResult DwgConverter::convertToDxf(const QString &inputPath, const QString &outputDxfPath,
                                               bool allowSharedSnapshot)
{
    return convertToDxfImpl(inputPath, outputDxfPath, allowSharedSnapshot, false);
}

// `forceAudit` matters for DXF input alone, where it skips the plain run; a DWG is always
// converted with audit. The result is a success only once the DXF has been restored to
// `outputDxfPath`.
DwgConversionResult DwgConverter::convertToDxfImpl(const QString &inputPath, const QString &outputDxfPath,
                                                   bool allowSharedSnapshot, bool forceAudit)
{
    DwgConversionResult result;
    // Changes the shared result instead of building a new one, so a notice about a damaged
    // snapshot survives a later failure.
    auto fail = [&result](const QString &text, CadFailureKind kind = CadFailureKind::Conversion) {
        result.success = false;
        result.errorMessage = text;
        result.failureKind = kind;
        return result;
    };
    const QString converter = resolveOdaFileConverterPath();
    if (converter.isEmpty())
        return fail(QStringLiteral("ODA File Converter is not installed."), CadFailureKind::ConverterMissing);

    const DwgConverterTimings limits = timings();
    OdaCacheStorage storage(QString(), -1);
    const QString key = odaConversionCacheKey(inputPath);

    // A damaged snapshot is removed by the restore that meets it; the
    // drawing is then converted again, and the result says so once.
    auto noteDamage = [&](const QString &damage) {
        if (!damage.isEmpty() && result.notice.isEmpty())
            result.notice = QStringLiteral("The cached DXF snapshot of %1 was damaged (%2); it was removed and the "
                                           "drawing converted again.")
                                .arg(QFileInfo(inputPath).fileName(), damage);
    };
    // Returns true when the restore ended the conversion (either way).
    auto tryRestore = [&](bool *done) {
        // Missing lets the conversion go on; Restored and Failed both end it. A restore that fails
        // is not answered with a new conversion.
        const OdaCacheRestoreOutcome restored = storage.restore(key, outputDxfPath, allowSharedSnapshot);
        noteDamage(restored.damage);
        *done = restored.result != OdaCacheRestoreResult::Missing;
        if (restored.result == OdaCacheRestoreResult::Failed)
            fail(restored.error, CadFailureKind::Conversion);
        if (restored.result == OdaCacheRestoreResult::Restored) {
            result.success = true;
            result.converterLabel = restored.linked ? QStringLiteral("ODA File Converter (reused shared snapshot)")
                                                    : QStringLiteral("ODA File Converter (reused conversion)");
        }
    };
    bool done = false;
    // Tried before the lock, so a cached drawing never waits behind running conversions.
    tryRestore(&done);
    if (done)
        return result;

    // While waiting, look for the snapshot now and then: a conversion of the
    // same drawing elsewhere ends the wait at once instead of queueing behind
    // every other holder of the lock.
    OdaConverterLock lock(converterLockPath(), limits.lockStaleMs);
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const qint64 left = limits.lockWaitMs - waited.elapsed();
        // Waits in slices of at most 200 ms. With a limit of 1000 ms and 850 ms gone, the slice is
        // 150 ms; once the time is used up it is 0, which still makes one attempt.
        if (lock.tryLock(int(std::clamp<qint64>(left, 0, 200))))
            break;
        tryRestore(&done);
        if (done)
            return result;
        // Checked after the cache, so a snapshot that appeared during the last slice still counts
        // instead of ending as a timeout.
        if (waited.elapsed() >= limits.lockWaitMs)
            return fail(QStringLiteral("Timed out waiting for another ODA conversion to finish."));
    }
    // Another thread or process may have converted it while this one waited.
    tryRestore(&done);
    if (done)
        return result;

    const QFileInfo input(inputPath);
    const qint64 sourceSize = input.size();
    QString error;
    CadFailureKind roomKind = CadFailureKind::Conversion;
    if (!storage.prepareForConversion(sourceSize, &error, storage.workPath(), &roomKind))
        return fail(error, roomKind);
    // Holds the staged input and the converter's outputs until this function returns; the output
    // must outlive the store into the cache below.
    const std::shared_ptr<QTemporaryDir> staging =
        OdaCacheStorage::createHeldTemporaryDir(QDir(storage.workPath()).filePath(QStringLiteral("zvk-oda-XXXXXX")));
    if (!staging)
        return fail(QStringLiteral("Could not create an ODA staging directory."));
    const QString outputFolder = staging->filePath(QStringLiteral("output"));
    if (!QDir().mkpath(outputFolder))
        return fail(QStringLiteral("Could not prepare the ODA output directory."));

    // The converter takes its filter as a pattern: the drawing is given to it
    // alone, under a plain name, so its own name can never select others.
    const QString suffix = input.suffix().toLower();
    // Only the suffix of the real name is kept: "Plan*.DWG" becomes "drawing.dwg", which matches
    // nothing but itself.
    const QString stagedName = suffix.isEmpty() ? QStringLiteral("drawing") : QStringLiteral("drawing.") + suffix;
    const QString inputFolder = staging->filePath(QStringLiteral("input"));
    const QString stagedInput = QDir(inputFolder).filePath(stagedName);
    bool linkedInput = false;
    // The drawing is linked or copied, so nothing may write to the staged file: with a link that
    // would change the user's drawing.
    if (!QDir().mkpath(inputFolder)
        || !OdaCacheStorage::linkOrCopyImmutableFile(input.absoluteFilePath(), stagedInput, &linkedInput, &error))
        return fail(QStringLiteral("ODA conversion produced no usable DXF: %1")
                        .arg(error.isEmpty() ? QStringLiteral("the drawing could not be staged.") : error),
                    CadFailureKind::Conversion);

    RunOutcome outcome;
    const bool isDxf = suffix == QLatin1String("dxf");
    if (!isDxf) {
        // Runs with audit from the start, so there is no second attempt for a DWG.
        outcome = runOnce(converter, inputFolder, stagedName, outputFolder, QStringLiteral("1"), sourceSize, limits);
        if (outcome.producedPath.isEmpty())
            return fail(QStringLiteral("ODA conversion produced no usable DXF: %1").arg(outcome.details),
                        CadFailureKind::Conversion);
        result.converterLabel = QStringLiteral("ODA File Converter (audit)");
    } else {
        // A DXF first gets a plain run, and audit is used only when that yields no valid file.
        if (!forceAudit) {
            outcome = runOnce(converter, inputFolder, stagedName, outputFolder, QStringLiteral("0"), sourceSize,
                              limits);
            if (!outcome.producedPath.isEmpty())
                result.converterLabel = QStringLiteral("ODA File Converter (DXF normalization)");
        }
        // Also reached with `forceAudit`, as the outcome is still empty then.
        if (outcome.producedPath.isEmpty()) {
            // A folder of its own, because outputs are found by suffix alone: in the first folder
            // a refused DXF of the plain run could be taken for the audit's.
            const QString auditFolder = staging->filePath(QStringLiteral("audit-output"));
            if (!QDir().mkpath(auditFolder))
                outcome = {QString(), QStringLiteral("Could not prepare the ODA audit-recovery directory.")};
            else
                outcome = runOnce(converter, inputFolder, stagedName, auditFolder, QStringLiteral("1"), sourceSize,
                                  limits);
            if (outcome.producedPath.isEmpty())
                return fail(QStringLiteral("ODA conversion produced no usable DXF: %1").arg(outcome.details),
                            CadFailureKind::Conversion);
            result.converterLabel = QStringLiteral("ODA File Converter (DXF normalization, audit recovery)");
        }
        // Compares the source with the output, and does so before the store, so a DXF that lost
        // proxy data never becomes a snapshot.
        if (!verifyProxyDataPreserved(inputPath, outcome.producedPath, &error))
            return fail(error, CadFailureKind::Conversion);
    }

    bool stored = false;
    bool shared = false;
    // False means that storing failed with an error; true with `stored` still false means that no
    // snapshot was kept, which fails the conversion too, since the delivery below reads from the
    // cache.
    if (!storeStableDxfSnapshot(storage, key, outcome.producedPath, false, false, &stored, &shared, nullptr, &error))
        return fail(error, CadFailureKind::Conversion);
    if (!stored)
        return fail(QStringLiteral("The converted DXF could not be retained in cache."));

    const OdaCacheRestoreOutcome restored = storage.restore(key, outputDxfPath, allowSharedSnapshot);
    if (restored.result != OdaCacheRestoreResult::Restored) {
        // The most exact reason wins: the restore's own error, then the damage it met, then the
        // general text below.
        const QString restoreError = !restored.error.isEmpty() ? restored.error
            : !restored.damage.isEmpty() ? QStringLiteral("The converted DXF cache entry is damaged: %1.").arg(restored.damage)
                                         : QString();
        return fail(restoreError.isEmpty() ? QStringLiteral("The converted DXF cache entry could not be restored.")
                                           : restoreError,
                    CadFailureKind::Conversion);
    }
    result.success = true;
    result.errorMessage.clear();
    // Two separate facts: this one is about how the snapshot was stored, while `linked` below is
    // about how it reached the output path.
    result.cacheEntryShared = shared;
    if (restored.linked)
        result.converterLabel += QStringLiteral(" (shared cache snapshot)");
    return result;
}
