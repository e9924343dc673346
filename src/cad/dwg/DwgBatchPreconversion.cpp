/*
 * Converts a list of DWG drawings into cached DXF snapshots with one converter run where it can.
 * Drawings found in the cache finish at once; the others are copied into one temporary folder,
 * converted together under the converter lock and taken into the cache one by one. A drawing whose
 * output is refused gets a run of its own, and one with empty external references goes through the
 * single-drawing conversion instead. Results keep the order of the inputs, and a failure of one
 * drawing leaves the others' results alone.
 */
#include "cad/dwg/DwgConverter.h"
#include "base/CommittedCopy.h"
#include "cad/dwg/DwgOutputQueue.h"
#include "cad/dwg/OdaCacheStorage.h"
#include "cad/dwg/OdaConverterLock.h"
#include "cad/dwg/OdaConverterRuns.h"
#include "cad/dwg/OdaFileConverterLocator.h"
#include "cad/dwg/OdaSnapshotChecks.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>

namespace {

constexpr int kAuditRunMs = 150000;

// A forced limit of 0 or less counts as unset, which leaves 150000 ms, two and a half minutes for
// one drawing.
int auditRunMs()
{
    const int forced = DwgConverter::timings().batchTimeoutOverrideMs;
    return forced > 0 ? forced : kAuditRunMs;
}

// A drawing the cache did not have, carried from staging to the last fallback.
struct StagedDrawing
{
    // Index into the result list, not into the staged list. The two differ once a drawing is
    // cached or cannot be copied: with three inputs and the first one cached, the second input is
    // staged[0] but has position 1.
    int position = 0;
    QString source;
    QString key;
    // Base name without suffix, used for the staged DWG and for finding its DXF, so an output can
    // be matched to its drawing in a shared folder.
    QString name;
    QString stagedPath;
    qint64 size = 0;
    // Set when the DXF came out with empty reference blocks. It keeps the drawing out of the audit
    // run and selects it for the single conversion at the end.
    bool externalReferences = false;
};

// Takes the converter's DXF of `drawing` from `outputFolder` into the cache.
// A drawing it cannot take failed its conversion.
void takeOutput(OdaCacheStorage &storage, StagedDrawing &drawing, const QString &outputFolder,
                DwgBatchConversionResult &result)
{
    // Failure is assumed first; only the branch that stored a snapshot takes it back, so each
    // early return below already carries the right kind.
    result.failureKind = CadFailureKind::Conversion;
    const QString found = findConverterOutput(outputFolder, {drawing.name, QStringLiteral("dxf")});
    QString error;
    if (!validateDxfArtifact(found, drawing.size, &error)) {
        result.errorMessage = error;
        return;
    }
    bool stored = false;
    bool shared = false;
    int emptyReferences = 0;
    // Two failures are told apart here: the call itself fails with an error, or it succeeds and
    // `stored` stays false because no snapshot was kept. The second is handled at the end of the
    // function.
    if (!storeStableDxfSnapshot(storage, drawing.key, found, true, false, &stored, &shared, &emptyReferences,
                                &error)) {
        result.errorMessage = error;
        return;
    }
    // Tested before `stored`, so empty reference blocks fail the drawing whatever the store
    // reported.
    if (emptyReferences > 0) {
        result.errorMessage = QStringLiteral("The converted DXF retained empty external-reference blocks.");
        drawing.externalReferences = true;
        return;
    }
    if (stored) {
        result.success = true;
        result.shared = shared;
        // The same result may still hold the message of the batch run when an audit run succeeds,
        // so it is cleared here.
        result.errorMessage.clear();
        result.failureKind = CadFailureKind::Unclassified;
        return;
    }
    result.errorMessage = error.isEmpty() ? QStringLiteral("The converted DXF could not be retained in cache.") : error;
}

// One drawing converted alone with audit, from its staged copy.
void auditAlone(OdaCacheStorage &storage, const QString &converter, StagedDrawing &drawing, int number,
                DwgBatchConversionResult &result)
{
    result.failureKind = CadFailureKind::Conversion;
    const DwgConverterTimings limits = DwgConverter::timings();
    const std::shared_ptr<QTemporaryDir> folder = OdaCacheStorage::createHeldTemporaryDir(
        QDir(storage.workPath()).filePath(QStringLiteral("zvk-oda-audit-single-%1-XXXXXX").arg(number)));
    if (!folder) {
        result.errorMessage = QStringLiteral("Could not create the ODA audit-recovery workspace.");
        return;
    }
    // The input folder holds this one drawing, so the `*.dwg` filter below cannot pick up its
    // neighbours from the batch.
    const QString input = folder->filePath(QStringLiteral("input"));
    const QString output = folder->filePath(QStringLiteral("output"));
    if (!QDir().mkpath(input) || !QDir().mkpath(output)) {
        result.errorMessage = QStringLiteral("Could not prepare the ODA audit-recovery folders.");
        return;
    }
    QString error;
    if (!zvk::files::copyFileCommitted(drawing.stagedPath, QDir(input).filePath(drawing.name + QStringLiteral(".dwg")),
                                 &error)) {
        result.errorMessage = QStringLiteral("Could not stage the DWG for audit recovery: %1").arg(error);
        return;
    }
    // Declared outside the block because its details are needed after the lock is gone. The lock
    // covers the converter run alone; waiting for the output and storing it do not hold up other
    // conversions.
    ConverterRunResult run;
    {
        OdaConverterLock lock(DwgConverter::converterLockPath(), limits.lockStaleMs);
        if (!lock.tryLock(limits.lockWaitMs)) {
            result.errorMessage = QStringLiteral("Timed out waiting to start ODA audit recovery.");
            return;
        }
        run = runOdaFileConverter(converter,
                                  {input, output, QStringLiteral("ACAD2018"), QStringLiteral("DXF"),
                                   QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("*.dwg")},
                                  auditRunMs());
    }
    // The outcome of the wait is ignored on purpose: takeOutput() validates whatever lies in the
    // folder, also after a failed run.
    if (run.ok)
        waitForStableConverterOutputs(output, {{drawing.name, QStringLiteral("dxf")}}, auditRunMs(), nullptr);
    takeOutput(storage, drawing, output, result);
    // The message about empty references is left as it is, since that drawing is not finished yet
    // and goes on to the single conversion.
    if (!result.success && !drawing.externalReferences)
        result.errorMessage =
            QStringLiteral("ODA audit recovery failed: %1%2")
                .arg(result.errorMessage.isEmpty() ? QStringLiteral("no usable DXF was produced") : result.errorMessage,
                     run.details.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(run.details));
}

} // namespace

// Returns one result per input, at the same index. Blocks for the converter runs and for the lock
// waits before them.
QList<DwgBatchConversionResult> DwgConverter::preconvertBatch(const QStringList &inputPaths)
{
    // A single DXF in the list hands the whole list over, before anything is leased or staged
    // here.
    for (const QString &input : inputPaths) {
        if (QFileInfo(input).suffix().compare(QLatin1String("dxf"), Qt::CaseInsensitive) == 0)
            return preconvertDirectory(inputPaths, {}, {});
    }

    OdaCacheStorage storage(QString(), -1);
    // Full size from the start, so a drawing's position stays a valid index in every later step.
    QList<DwgBatchConversionResult> results(inputPaths.size());
    QList<StagedDrawing> toStage;
    qint64 total = 0;
    for (qsizetype i = 0; i < inputPaths.size(); ++i) {
        const QFileInfo info(inputPaths[i]);
        DwgBatchConversionResult &result = results[i];
        result.inputPath = info.absoluteFilePath();
        if (!info.isFile() || !info.isReadable()
            || info.suffix().compare(QLatin1String("dwg"), Qt::CaseInsensitive) != 0) {
            result.errorMessage = QStringLiteral("The batch conversion input is not a readable DWG file.");
            // Only a path that does not exist counts as missing. A folder, an unreadable file or
            // another suffix exists, and is reported as a conversion failure.
            result.failureKind = info.exists() ? CadFailureKind::Conversion : CadFailureKind::SourceMissing;
            continue;
        }
        StagedDrawing drawing;
        drawing.position = int(i);
        drawing.source = result.inputPath;
        drawing.key = odaConversionCacheKey(result.inputPath);
        drawing.size = info.size();
        // Taken before the lookup, so the entry is already protected when contains() finds it. The
        // lease leaves with the result, and the caller's copy keeps it.
        result.lease = storage.protect(drawing.key);
        if (storage.contains(drawing.key)) {
            result.success = true;
            result.cached = true;
            continue;
        }
        // The name is derived from the index and a text such as "/plans/a.dwg|2048|1700000000000":
        // path, size in bytes and modification time in UTC milliseconds.
        drawing.name = dwgBatchStagedName(
            int(i), result.inputPath + QLatin1Char('|') + QString::number(info.size()) + QLatin1Char('|')
                        + QString::number(info.lastModified().toUTC().toMSecsSinceEpoch()));
        toStage << drawing;
        // Saturating, because a sum that wrapped around would make a huge batch look small to the
        // room check below.
        total = dwgSaturatingAdd(total, info.size());
    }
    if (toStage.isEmpty())
        return results;

    // Writes to the drawings still to be converted; cached ones keep their success, and inputs
    // refused above keep their own message.
    auto failAll = [&](const QString &text, CadFailureKind kind = CadFailureKind::Conversion) {
        for (const StagedDrawing &drawing : std::as_const(toStage)) {
            results[drawing.position].errorMessage = text;
            results[drawing.position].failureKind = kind;
        }
        return results;
    };
    const QString converter = resolveOdaFileConverterPath();
    if (converter.isEmpty())
        return failAll(QStringLiteral("ODA File Converter is not installed."), CadFailureKind::ConverterMissing);
    QString error;
    CadFailureKind roomKind = CadFailureKind::Conversion;
    // Room is asked for once, for the sum of all sources, before any folder is made or drawing
    // copied.
    if (!storage.prepareForConversion(total, &error, storage.workPath(), &roomKind))
        return failAll(error, roomKind);
    if (!QDir().mkpath(storage.workPath()))
        return failAll(QStringLiteral("Could not create the ODA batch workspace."));
    // Held until this function returns: the audit runs read the staged copies in it, and the
    // single conversions write into its `final` folder.
    const std::shared_ptr<QTemporaryDir> batch = OdaCacheStorage::createHeldTemporaryDir(
        QDir(storage.workPath()).filePath(QStringLiteral("zvk-oda-batch-XXXXXX")));
    if (!batch)
        return failAll(QStringLiteral("Could not create the ODA batch staging directory."));
    const QString inputFolder = batch->filePath(QStringLiteral("input"));
    const QString outputFolder = batch->filePath(QStringLiteral("output"));
    const QString finalFolder = batch->filePath(QStringLiteral("final"));
    if (!QDir().mkpath(inputFolder) || !QDir().mkpath(outputFolder) || !QDir().mkpath(finalFolder))
        return failAll(QStringLiteral("Could not prepare the ODA batch directories."));

    QList<StagedDrawing> staged;
    // Iterates over copies because the staged path is filled in here. A drawing that cannot be
    // copied is dropped alone and the batch goes on without it.
    for (StagedDrawing drawing : std::as_const(toStage)) {
        drawing.stagedPath = QDir(inputFolder).filePath(drawing.name + QStringLiteral(".dwg"));
        if (!zvk::files::copyFileCommitted(drawing.source, drawing.stagedPath, &error)) {
            results[drawing.position].errorMessage =
                QStringLiteral("Could not stage the DWG on a short local path: %1").arg(error);
            results[drawing.position].failureKind = CadFailureKind::Conversion;
            continue;
        }
        staged << drawing;
    }
    if (staged.isEmpty())
        return results;

    const DwgConverterTimings limits = timings();
    // Computed from the drawings really staged, not from the length of the input list.
    const int timeout = dwgBatchRunTimeoutMs(int(staged.size()));
    // The lock must end with this block: the audit runs and convertToDxfImpl() below each take the
    // same lock themselves.
    ConverterRunResult run;
    {
        OdaConverterLock lock(converterLockPath(), limits.lockStaleMs);
        if (!lock.tryLock(limits.lockWaitMs)) {
            // Only staged drawings get this message, so one that failed to copy keeps its more
            // exact reason.
            for (const StagedDrawing &drawing : std::as_const(staged)) {
                results[drawing.position].errorMessage =
                    QStringLiteral("Timed out waiting for another ODA conversion to finish.");
                results[drawing.position].failureKind = CadFailureKind::Conversion;
            }
            return results;
        }
        run = runOdaFileConverter(converter,
                                  {inputFolder, outputFolder, QStringLiteral("ACAD2018"), QStringLiteral("DXF"),
                                   QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("*.dwg")},
                                  timeout);
    }
    // Fallback text for drawings that give no reason of their own: the converter's details, or the
    // stability error when the run succeeded but its outputs did not settle.
    QString details = run.details;
    if (run.ok) {
        QList<ExpectedConverterOutput> expected;
        for (const StagedDrawing &drawing : std::as_const(staged))
            expected.append({drawing.name, QStringLiteral("dxf")});
        QString stabilityError;
        if (!waitForStableConverterOutputs(outputFolder, expected, timeout, &stabilityError)) {
            markUnstableInputSnapshots();
            details = stabilityError;
        }
    }

    // Indexes into `staged`. The audits start only after every batch output has been looked at.
    QList<int> auditList;
    for (qsizetype k = 0; k < staged.size(); ++k) {
        StagedDrawing &drawing = staged[k];
        DwgBatchConversionResult &result = results[drawing.position];
        // Called even after a failed or timed-out run, since some drawings may have been finished
        // by then; only those without a usable DXF are converted again.
        takeOutput(storage, drawing, outputFolder, result);
        if (!result.success && !drawing.externalReferences) {
            if (result.errorMessage.isEmpty())
                result.errorMessage = details;
            auditList << int(k);
        }
    }
    // Counts from 1 and serves only to tell the audit folders apart by name.
    int number = 0;
    for (int k : std::as_const(auditList))
        auditAlone(storage, converter, staged[k], ++number, results[staged[k].position]);

    // Comes after the audits because an audit's output can also turn out to have empty references,
    // which sets the flag late.
    for (const StagedDrawing &drawing : std::as_const(staged)) {
        DwgBatchConversionResult &result = results[drawing.position];
        if (!drawing.externalReferences || result.success)
            continue;
        // Starts again from the original path, not the staged copy. The DXF written here goes away
        // with the batch folder; what lasts is the snapshot the conversion puts into the cache.
        const DwgConversionResult alone = convertToDxfImpl(
            drawing.source, QDir(finalFolder).filePath(drawing.name + QStringLiteral("-fallback.dxf")), false, false);
        result.retried = true;
        result.success = alone.success;
        result.errorMessage = alone.errorMessage;
        result.failureKind = alone.failureKind;
    }
    return results;
}
