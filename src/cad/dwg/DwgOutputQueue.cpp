/*
 * Turns translated DXF drawings into DWG, alone or many in one converter run, and holds output
 * back while folder input conversion is going on. convertFromDxf passes the input gate and, while
 * an output batch is open, queues its request; the first caller in the queue gathers the others,
 * runs the batch and hands each its result. With no batch open it converts directly. A batch that
 * cannot be staged falls back to single conversions, and each converter run happens under the
 * converter lock.
 */
#include "cad/dwg/DwgOutputQueue.h"
#include "base/CommittedCopy.h"

#include "cad/dwg/OdaCacheStorage.h"
#include "cad/dwg/OdaConverterLock.h"
#include "cad/dwg/OdaConverterRuns.h"
#include "cad/dwg/OdaFileConverterLocator.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>

namespace {

const QString kDefaultLabel = QStringLiteral("ODA File Converter");
const QString kBatchLabel = QStringLiteral("ODA File Converter (batch output)");
const QString kLockTimeout = QStringLiteral("Timed out waiting for another ODA conversion to finish.");

// Bounds the gathered queue only; convertFromDxfBatch puts all its requests into one run.
constexpr int kMaxBatchRequests = 20;
constexpr int kBatchBaseMs = 120000;
constexpr int kBatchPerDrawingMs = 30000;
constexpr int kBatchPerDrawingCapMs = 780000;
constexpr int kListedArtifacts = 10;
constexpr qint64 kErrHeadBytes = 4096;

// Makes DWG output wait for folder input conversion. unstableSnapshots outlives the batch that set
// it and blocks output until an input batch opens while no other is open.
struct InputGate
{
    std::mutex mutex;
    int openBatches = 0;
    bool unstableSnapshots = false;
    std::condition_variable closed;
};

// One conversion, shared by its caller and the leader that runs the batch. source and target are
// set before queueing and then left alone, so the leader reads them unlocked; result and done of a
// queued request are written under the queue's mutex.
struct OutputBatchRequest
{
    QString source;
    QString target;
    DwgConversionResult result;
    bool done = false;
    std::condition_variable finished;
};
using SharedRequest = std::shared_ptr<OutputBatchRequest>;

// Requests gathered while an output batch is open. The caller that finds the queue empty becomes
// the leader. The queue never grows beyond kMaxBatchRequests, so a leader always takes all of it.
struct OutputQueue
{
    std::mutex mutex;
    int openBatches = 0;
    std::condition_variable changed;
    QList<SharedRequest> queue;
};

InputGate &inputGate()
{
    static InputGate gate;
    return gate;
}

OutputQueue &outputQueue()
{
    static OutputQueue queue;
    return queue;
}

DwgConversionResult failed(const QString &text, CadFailureKind kind = CadFailureKind::Conversion,
                           const QString &label = kDefaultLabel)
{
    DwgConversionResult result;
    result.errorMessage = text;
    result.failureKind = kind;
    result.converterLabel = label;
    return result;
}

// "path (n bytes)" of at most ten files below `folder`, and the texts of the
// ".err" files among them.
void listDwgArtifacts(const QString &folder, QString *listing, QStringList *errTexts)
{
    QStringList entries;
    const QDir base(folder);
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext() && entries.size() < kListedArtifacts) {
        const QString file = it.next();
        const QFileInfo info = it.fileInfo();
        entries << QStringLiteral("%1 (%2 bytes)").arg(base.relativeFilePath(file)).arg(info.size());
        if (info.suffix().compare(QLatin1String("err"), Qt::CaseInsensitive) == 0) {
            QFile err(file);
            if (err.open(QIODevice::ReadOnly)) {
                const QString text = QString::fromUtf8(err.read(kErrHeadBytes)).trimmed();
                if (!text.isEmpty())
                    errTexts->append(text);
            }
        }
    }
    *listing = entries.isEmpty() ? QStringLiteral("none") : entries.join(QStringLiteral(", "));
}

// The fallback for a batch that cannot be staged. Each conversion takes the converter lock itself,
// so call this only before the lock is taken. A failure ends just its own drawing.
QList<DwgConversionResult> convertEachAlone(const QList<SharedRequest> &batch)
{
    QList<DwgConversionResult> results;
    for (const SharedRequest &request : batch)
        results << convertFromDxfDirect(request->source, request->target);
    return results;
}

bool copyToTarget(const QString &found, const QString &target, QString *error)
{
    if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
        *error = QStringLiteral("Could not create the final DWG output directory.");
        return false;
    }
    return zvk::files::copyFileCommitted(found, target, error);
}

// Returns one result per request, in the same order. Trouble before the run, such as no room or a
// source that cannot be staged, leads to single conversions; from the lock onwards there is no
// such fallback, and each drawing gets its own success or error.
QList<DwgConversionResult> runOutputBatch(const QList<SharedRequest> &batch)
{
    if (batch.size() == 1)
        return {convertFromDxfDirect(batch.first()->source, batch.first()->target)};

    OdaCacheStorage storage(QString(), -1);
    qint64 total = 0;
    for (const SharedRequest &request : batch)
        total = dwgSaturatingAdd(total, QFileInfo(request->source).size());
    QString error;
    if (!storage.prepareForConversion(total, &error, storage.workPath()) || !QDir().mkpath(storage.workPath()))
        return convertEachAlone(batch);
    // Removed with everything in it however the batch ends.
    const std::shared_ptr<QTemporaryDir> staging = OdaCacheStorage::createHeldTemporaryDir(
        QDir(storage.workPath()).filePath(QStringLiteral("zvk-oda-output-batch-XXXXXX")));
    if (!staging)
        return convertEachAlone(batch);
    const QString inputFolder = staging->filePath(QStringLiteral("input"));
    const QString outputFolder = staging->filePath(QStringLiteral("output"));
    if (!QDir().mkpath(inputFolder) || !QDir().mkpath(outputFolder))
        return convertEachAlone(batch);

    QStringList names;
    QList<bool> linked;
    for (qsizetype j = 0; j < batch.size(); ++j) {
        const QString source = batch[j]->source;
        // The position keeps the names apart, so drawings with the same file name from different
        // folders can share the input folder.
        const QString name =
            dwgBatchStagedName(int(j), source + QLatin1Char('|') + QString::number(QFileInfo(source).size()));
        bool wasLinked = false;
        if (!OdaCacheStorage::linkOrCopyImmutableFile(source, QDir(inputFolder).filePath(name + QStringLiteral(".dxf")),
                                                      &wasLinked, &error))
            return convertEachAlone(batch);
        names << name;
        linked << wasLinked;
    }

    const DwgConverterTimings limits = DwgConverter::timings();
    const int timeout = dwgBatchRunTimeoutMs(int(batch.size()));
    QString stabilityError;
    QString artifacts;
    ConverterRunResult run;
    {
        // The lock covers the run and the wait for its outputs. Copying to the targets comes after
        // its release, so other conversions need not wait for that.
        OdaConverterLock lock(DwgConverter::converterLockPath(), limits.lockStaleMs);
        if (!lock.tryLock(limits.lockWaitMs)) {
            // Single conversions would each wait for the same lock again: 20 drawings at 180000 ms
            // each could add up to an hour. So the whole batch fails here.
            QList<DwgConversionResult> results;
            for (qsizetype j = 0; j < batch.size(); ++j)
                results << failed(kLockTimeout, CadFailureKind::Conversion);
            return results;
        }
        run = runOdaFileConverter(resolveOdaFileConverterPath(),
                                  {inputFolder, outputFolder, QStringLiteral("ACAD2018"), QStringLiteral("DWG"),
                                   QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("*.dxf")},
                                  timeout);
        // A failed wait is not final. It only supplies error text for drawings whose DWG turns out
        // to be missing or invalid below.
        if (run.ok) {
            QList<ExpectedConverterOutput> expected;
            for (const QString &name : std::as_const(names))
                expected.append({name, QStringLiteral("dwg")});
            if (!waitForStableConverterOutputs(outputFolder, expected, timeout, &stabilityError))
                artifacts = describeConverterArtifacts(outputFolder);
        }
    }

    QList<DwgConversionResult> results;
    for (qsizetype j = 0; j < batch.size(); ++j) {
        DwgConversionResult result = failed(QString(), CadFailureKind::Conversion, kBatchLabel);
        result.inputLinked = linked[j];
        // Also after a failed run: drawings that were converted still reach their targets.
        const QString found = findConverterOutput(outputFolder, {names[j], QStringLiteral("dwg")});
        if (!found.isEmpty() && isValidDwgArtifact(found)) {
            QString copyError;
            result.success = copyToTarget(found, batch[j]->target, &copyError);
            if (!result.success)
                result.errorMessage = copyError;
        }
        // A copy error stands alone, since the DWG itself was usable. Otherwise the known causes
        // are added, separated by spaces, with empty ones left out.
        if (!result.success && result.errorMessage.isEmpty()) {
            QStringList known;
            for (const QString &part :
                 {stabilityError, run.details,
                  artifacts.isEmpty() ? QString() : QStringLiteral("Observed artifacts: %1").arg(artifacts)}) {
                if (!part.isEmpty())
                    known << part;
            }
            result.errorMessage = QStringLiteral("ODA Audit did not produce a usable DWG for this drawing.%1")
                                      .arg(known.isEmpty() ? QString() : QLatin1Char(' ') + known.join(QLatin1Char(' ')));
        }
        results << result;
    }
    return results;
}

} // namespace

// Grows with the batch up to a cap: 2 drawings get 120000 + 60000 = 180000 ms, 20 get 720000, and
// from 26 on it stays at 900000. A negative count is taken as 0. The 64-bit product cannot
// overflow before the cap applies.
int dwgBatchRunTimeoutMs(int count)
{
    if (const int forced = DwgConverter::timings().batchTimeoutOverrideMs; forced > 0)
        return forced;
    const qint64 perDrawing = std::min<qint64>(qint64(kBatchPerDrawingMs) * std::max(0, count), kBatchPerDrawingCapMs);
    return int(kBatchBaseMs + perDrawing);
}

// Position 0 gives 000001__ and the first 12 hex digits of the SHA-256 of identity, so nothing of
// the drawing's own name gets into the staged name.
QString dwgBatchStagedName(int position, const QString &identity)
{
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(identity.toUtf8(), QCryptographicHash::Sha256).toHex().left(12));
    return QStringLiteral("%1__%2").arg(position + 1, 6, 10, QLatin1Char('0')).arg(digest);
}

int openInputBatchCount()
{
    std::lock_guard guard(inputGate().mutex);
    return inputGate().openBatches;
}

int openOutputBatchCount()
{
    std::lock_guard guard(outputQueue().mutex);
    return outputQueue().openBatches;
}

// Batches may overlap, so they are counted. Only the first one clears the unstable mark; a later
// one would otherwise wipe out what a batch still open has reported.
void DwgConverter::beginInputBatchPipeline()
{
    InputGate &gate = inputGate();
    std::lock_guard guard(gate.mutex);
    if (gate.openBatches == 0)
        gate.unstableSnapshots = false;
    ++gate.openBatches;
}

void DwgConverter::endInputBatchPipeline()
{
    InputGate &gate = inputGate();
    std::lock_guard guard(gate.mutex);
    const int before = gate.openBatches;
    gate.openBatches = std::max(0, before - 1);
    if (before <= 1)
        gate.closed.notify_all();
}

void DwgConverter::beginOutputBatchPipeline()
{
    OutputQueue &queue = outputQueue();
    std::lock_guard guard(queue.mutex);
    ++queue.openBatches;
}

// The wake-up reaches two kinds of waiters in convertFromDxf: a leader stops gathering when no
// batch is open any more, and a caller held back by a full queue can go on to convert directly.
void DwgConverter::endOutputBatchPipeline()
{
    OutputQueue &queue = outputQueue();
    std::lock_guard guard(queue.mutex);
    queue.openBatches = std::max(0, queue.openBatches - 1);
    queue.changed.notify_all();
}

// Ignored while no input batch is open, so a conversion outside a batch cannot block later output.
void markUnstableInputSnapshots()
{
    InputGate &gate = inputGate();
    std::lock_guard guard(gate.mutex);
    if (gate.openBatches > 0)
        gate.unstableSnapshots = true;
}

bool waitForInputPipeline(QString *error)
{
    const qint64 limit = DwgConverter::timings().inputGateWaitMs;
    QElapsedTimer timer;
    timer.start();
    InputGate &gate = inputGate();
    std::unique_lock guard(gate.mutex);
    // A wake-up does not prove that the count is still zero, so it is checked again with the time
    // left worked out anew: after 600000 of 1800000 ms the next wait lasts at most 1200000.
    while (gate.openBatches > 0) {
        const qint64 left = limit - timer.elapsed();
        if (left <= 0) {
            *error = QStringLiteral("Timed out waiting for folder input conversion to finish.");
            return false;
        }
        gate.closed.wait_for(guard, std::chrono::milliseconds(left));
    }
    if (gate.unstableSnapshots) {
        *error = QStringLiteral(
            "DWG output is blocked because the prior input conversion did not produce stable DXF snapshots.");
        return false;
    }
    return true;
}

DwgConversionResult convertFromDxfDirect(const QString &dxfPath, const QString &dwgPath)
{
    const QString converter = resolveOdaFileConverterPath();
    if (converter.isEmpty())
        return failed(QStringLiteral("ODA File Converter is not installed."), CadFailureKind::ConverterMissing);
    const QFileInfo source(dxfPath);
    if (source.suffix().compare(QLatin1String("dxf"), Qt::CaseInsensitive) != 0)
        return failed(QStringLiteral("The DWG conversion source must be a DXF file."), CadFailureKind::Conversion);
    QString error;
    // The gate comes before the converter lock. Folder input conversion needs the same lock, so a
    // caller that held it while waiting here would keep the batch it waits for from finishing.
    if (!waitForInputPipeline(&error))
        return failed(error);

    const DwgConverterTimings limits = DwgConverter::timings();
    OdaConverterLock lock(DwgConverter::converterLockPath(), limits.lockStaleMs);
    if (!lock.tryLock(limits.lockWaitMs))
        return failed(kLockTimeout, CadFailureKind::Conversion);
    // In the per-user work folder, held, like every other converter item.
    OdaCacheStorage storage(QString(), -1);
    const std::shared_ptr<QTemporaryDir> held =
        storage.ensureReady(nullptr) && QDir().mkpath(storage.workPath())
        ? OdaCacheStorage::createHeldTemporaryDir(QDir(storage.workPath()).filePath(QStringLiteral("zvk-oda-dwg-XXXXXX")))
        : nullptr;
    if (!held)
        return failed(QStringLiteral("Could not create an ODA DWG staging directory."), CadFailureKind::Conversion);
    QTemporaryDir &staging = *held;
    const QString outputFolder = staging.filePath(QStringLiteral("output"));
    if (!QDir().mkpath(outputFolder))
        return failed(QStringLiteral("Could not prepare the ODA DWG output directory."), CadFailureKind::Conversion);
    // The converter takes its filter as a pattern: the drawing is given to it
    // alone, under a plain name, so its own name can never select others.
    const QString inputFolder = staging.filePath(QStringLiteral("input"));
    const QString stagedName = QStringLiteral("drawing.dxf");
    bool linked = false;
    if (!QDir().mkpath(inputFolder)
        || !OdaCacheStorage::linkOrCopyImmutableFile(source.absoluteFilePath(),
                                                     QDir(inputFolder).filePath(stagedName), &linked, &error))
        return failed(QStringLiteral("ODA File Converter could not create DWG output: %1")
                          .arg(error.isEmpty() ? QStringLiteral("the drawing could not be staged.") : error));

    const ConverterRunResult run = runOdaFileConverter(
        converter,
        {inputFolder, outputFolder, QStringLiteral("ACAD2018"), QStringLiteral("DWG"), QStringLiteral("0"),
         QStringLiteral("1"), stagedName},
        dwgRunTimeoutMs(limits, source.size()));
    if (!run.ok)
        return failed(QStringLiteral("ODA File Converter could not create DWG output: %1").arg(run.details));
    const ExpectedConverterOutput anyDwg{QString(), QStringLiteral("dwg")};
    if (!waitForStableConverterOutputs(outputFolder, {anyDwg}, limits.stableTimeoutMs, &error))
        return failed(error);
    const QString found = findConverterOutput(outputFolder, anyDwg);
    // A failed copy returns from here too, with its own error, as the artifact listing below
    // explains only a missing or invalid DWG.
    if (!found.isEmpty() && isValidDwgArtifact(found)) {
        DwgConversionResult result;
        result.success = copyToTarget(found, dwgPath, &error);
        if (!result.success)
            result.errorMessage = error;
        return result;
    }
    QString listing;
    QStringList errTexts;
    listDwgArtifacts(outputFolder, &listing, &errTexts);
    // The converter's own details take precedence; the .err texts are used only when there are
    // none.
    QString details = run.details;
    if (details.isEmpty())
        details = errTexts.isEmpty() ? QStringLiteral("none") : errTexts.join(QStringLiteral(" | "));
    return failed(QStringLiteral("ODA File Converter produced an invalid or empty DWG file. Output artifacts: %1. "
                                 "Converter details: %2")
                      .arg(listing, details));
}

DwgConversionResult DwgConverter::convertFromDxf(const QString &dxfPath, const QString &dwgPath)
{
    QString error;
    if (!waitForInputPipeline(&error))
        return failed(error);
    auto request = std::make_shared<OutputBatchRequest>();
    request->source = dxfPath;
    request->target = dwgPath;

    OutputQueue &queue = outputQueue();
    std::unique_lock guard(queue.mutex);
    while (queue.openBatches > 0) {
        // Nothing is queued yet at this point, so after a wake-up the caller checks both the open
        // batches and the room again.
        if (queue.queue.size() >= kMaxBatchRequests) {
            queue.changed.wait(guard);
            continue;
        }
        // Position 0 means that no leader is gathering, so this caller becomes one. Requests
        // behind it are sure to be in its batch, because the leader takes the whole queue, and
        // they only wait for done.
        const qsizetype position = queue.queue.size();
        queue.queue.append(request);
        queue.changed.notify_all();
        if (position > 0) {
            request->finished.wait(guard, [&request] { return request->done; });
            return request->result;
        }
        // This request leads: gather the others for a moment.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timings().outputGatherMs);
        // The deadline is set once, so new arrivals do not extend it. Gathering ends sooner when
        // the queue is full or the last output batch closes.
        while (queue.queue.size() < kMaxBatchRequests && queue.openBatches > 0) {
            if (queue.changed.wait_until(guard, deadline) == std::cv_status::timeout)
                break;
        }
        const qsizetype taken = std::min<qsizetype>(queue.queue.size(), kMaxBatchRequests);
        const QList<SharedRequest> batch = queue.queue.mid(0, taken);
        queue.queue.remove(0, taken);
        queue.changed.notify_all();
        // Unlocked during the run, so that the next leader can gather its batch meanwhile.
        guard.unlock();
        const QList<DwgConversionResult> results = runOutputBatch(batch);
        guard.lock();
        // Each request taken must be marked done, even if no result came back for it; its caller
        // would otherwise wait forever.
        for (qsizetype j = 0; j < batch.size(); ++j) {
            batch[j]->result = j < results.size() ? results[j] : failed(QString());
            batch[j]->done = true;
            batch[j]->finished.notify_all();
        }
        return request->result;
    }
    // Reached when no output batch is open, also if the last one closed while this caller waited
    // for room in the queue.
    guard.unlock();
    return convertFromDxfDirect(dxfPath, dwgPath);
}

// Bypasses the queue, so neither its size limit nor the gathering time applies. The request
// objects only carry the paths here; the results come back as the return value.
QList<DwgConversionResult> DwgConverter::convertFromDxfBatch(const QList<DwgOutputConversionRequest> &requests)
{
    if (requests.isEmpty())
        return {};
    QString error;
    // One result per request even here, so the caller can still match results to requests by
    // index.
    if (!waitForInputPipeline(&error)) {
        QList<DwgConversionResult> results;
        for (qsizetype j = 0; j < requests.size(); ++j)
            results << failed(error);
        return results;
    }
    QList<SharedRequest> batch;
    for (const DwgOutputConversionRequest &request : requests) {
        auto shared = std::make_shared<OutputBatchRequest>();
        shared->source = request.dxfPath;
        shared->target = request.dwgPath;
        batch << shared;
    }
    return runOutputBatch(batch);
}
