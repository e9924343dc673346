/*
 * Converts drawings into cached DXF snapshots with one shared converter run per folder and suffix.
 * preconvertDirectory splits its inputs into such groups and gives each to a FolderRun, one after
 * another. A run first settles unreadable and cached inputs, then starts the converter on the
 * whole folder, polls the output folder and stores each output once it has stopped changing, and
 * at last retries the remaining drawings alone. Each input ends with one result, passed to the
 * callback and returned in input order; its index in m_results links the pending, observed,
 * retained and delivered sets.
 */
#include "cad/dwg/DwgFolderPreconversion.h"

#include "cad/dwg/DwgConverter.h"
#include "cad/dwg/DwgOutputQueue.h"
#include "cad/dwg/OdaCacheStorage.h"
#include "cad/dwg/OdaConverterLock.h"
#include "cad/dwg/OdaConverterRuns.h"
#include "cad/dwg/OdaFileConverterLocator.h"
#include "cad/dwg/OdaSnapshotChecks.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <memory>

namespace {

constexpr int kStartWaitMs = 10000;
constexpr int kStableObservations = 3;

const QString kCancelled = QStringLiteral("ODA directory conversion was cancelled.");

// A drawing the cache could not serve. position is its index in m_results and baseName the name
// its output is looked up by; caseUnique gets its real value in run, before the converter starts.
struct PendingDrawing
{
    int position = 0;
    QString path;
    QString key;
    QString baseName;
    qint64 size = 0;
    bool caseUnique = true;
};

// What the last look at an output saw. count is the number of looks in a row with the same path,
// size and modification time; a change in one of them starts it again at 1.
struct Observation
{
    QString path;
    qint64 size = -1;
    qint64 modified = 0;
    int count = 0;
};

bool cancelled(const DwgCancelFlag &cancel)
{
    return cancel && cancel->load();
}

// Milliseconds since the epoch, so that poll can subtract the value from
// QDateTime::currentMSecsSinceEpoch whatever the time zone.
qint64 modifiedMs(const QFileInfo &info)
{
    return info.lastModified().toUTC().toMSecsSinceEpoch();
}

// One group: the inputs of one folder with one suffix.
class FolderRun
{
public:
    FolderRun(const QStringList &inputs, const DwgBatchDeliveryCallback &callback, const DwgCancelFlag &cancel)
        : m_callback(callback), m_cancel(cancel), m_storage(QString(), -1)
    {
        m_results.resize(inputs.size());
        for (qsizetype i = 0; i < inputs.size(); ++i)
            m_results[i].inputPath = QFileInfo(inputs[i]).absoluteFilePath();
    }

    QList<DwgBatchConversionResult> run();

private:
    void deliver(int i);
    void failPending(const QString &text, CadFailureKind kind);
    void sharedRun(const QString &converter, const QString &outputFolder);
    void poll(QProcess &process, const QString &outputFolder);
    void take(const PendingDrawing &drawing, const QString &output, bool converterRunning);
    void retryAlone(const PendingDrawing &drawing, const QTemporaryDir &staging);

    DwgBatchDeliveryCallback m_callback;
    DwgCancelFlag m_cancel;
    OdaCacheStorage m_storage;
    QList<DwgBatchConversionResult> m_results;
    QList<PendingDrawing> m_pending;
    QHash<int, Observation> m_observations;
    // Drawings the shared run has settled, stored or refused by the cache. They are neither polled
    // again nor retried alone.
    QSet<int> m_retained;
    QSet<int> m_delivered;
    bool m_dxfGroup = false;
    // Why the shared run as a whole went wrong. It fails no drawing by itself; retryAlone puts it
    // in front of the error of a failed retry.
    QString m_runError;
};

// Hands out a result at most once; a second call for the same index does nothing, which lets run
// sweep over all results at its end. A success without a path gets that of its lease, so callers
// read the cache entry and not a file in the staging folder.
void FolderRun::deliver(int i)
{
    if (i < 0 || i >= m_results.size() || m_delivered.contains(i))
        return;
    DwgBatchConversionResult &result = m_results[i];
    if (result.success && result.dxfPath.isEmpty() && result.lease)
        result.dxfPath = result.lease->filePath();
    m_delivered.insert(i);
    if (m_callback)
        m_callback(result);
}

void FolderRun::failPending(const QString &text, CadFailureKind kind)
{
    for (const PendingDrawing &drawing : std::as_const(m_pending)) {
        m_results[drawing.position].errorMessage = text;
        m_results[drawing.position].failureKind = kind;
        deliver(drawing.position);
    }
}

// Tries to turn a settled output into a cache entry. A failed check leaves the drawing out of
// m_retained, so poll looks at it again and run retries it alone if it never passes. Once the
// store has given an answer the drawing is final, even if it was not stored.
void FolderRun::take(const PendingDrawing &drawing, const QString &output, bool converterRunning)
{
    DwgBatchConversionResult &result = m_results[drawing.position];
    QString error;
    if (!validateDxfArtifact(output, drawing.size, &error)) {
        result.errorMessage = error;
        result.failureKind = CadFailureKind::Conversion;
        return;
    }
    if (m_dxfGroup && !verifyProxyDataPreserved(drawing.path, output, &error)) {
        result.errorMessage = error;
        result.failureKind = CadFailureKind::Conversion;
        return;
    }
    bool stored = false;
    bool shared = false;
    // While the converter still writes others, its output is linked, not moved.
    if (!storeStableDxfSnapshot(m_storage, drawing.key, output, false, converterRunning, &stored, &shared, nullptr,
                                &error))
        return; // tried again at the next poll
    if (stored) {
        result.success = true;
        result.shared = shared;
        // An earlier poll may have left the error of a failed check here.
        result.errorMessage.clear();
    } else {
        result.errorMessage = error.isEmpty() ? QStringLiteral("The converted DXF could not be retained in cache.") : error;
        result.failureKind = CadFailureKind::Conversion;
    }
    m_retained.insert(drawing.position);
    deliver(drawing.position);
}

// Returns on cancellation, at the safety limit, a quiet time after the last drawing was settled,
// or when the grace period after the converter's exit is over. In the first two cases the
// converter may still be running, and sharedRun then kills it.
void FolderRun::poll(QProcess &process, const QString &outputFolder)
{
    const DwgConverterTimings limits = DwgConverter::timings();
    QElapsedTimer clock;
    clock.start();
    qint64 lastProgress = 0;
    bool exited = false;
    bool exitedNormally = false;
    qint64 exitAt = 0;
    for (;;) {
        if (cancelled(m_cancel) || clock.elapsed() >= limits.directorySafetyMs)
            return;
        // waitForFinished is the pause here and ends early when the converter exits. For a process
        // that is not running it returns at once, so the thread sleeps instead of spinning.
        if (process.state() != QProcess::NotRunning)
            process.waitForFinished(limits.directoryPollMs);
        else
            QThread::msleep(static_cast<unsigned long>(limits.directoryPollMs));
        if (!exited && process.state() == QProcess::NotRunning) {
            exited = true;
            exitAt = clock.elapsed();
            exitedNormally = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        }
        const bool running = process.state() != QProcess::NotRunning;

        const QMap<QString, QString> outputs = scanConverterOutputs(outputFolder, QStringLiteral("dxf"));
        for (const PendingDrawing &drawing : std::as_const(m_pending)) {
            if (m_retained.contains(drawing.position))
                continue;
            const QString output = matchConverterOutput(outputs, drawing.baseName, drawing.caseUnique);
            const QFileInfo info(output);
            // An output that is still empty is not observed, so its looks start to count once it
            // has content.
            if (output.isEmpty() || !info.isFile() || info.size() <= 0)
                continue;
            Observation &seen = m_observations[drawing.position];
            const qint64 modified = modifiedMs(info);
            if (seen.path == output && seen.size == info.size() && seen.modified == modified) {
                ++seen.count;
                const qint64 now = QDateTime::currentMSecsSinceEpoch();
                // Equal looks alone could fall into a pause of the converter, hence the age and
                // completeness tests. With the defaults a file modified 800 ms ago waits for a
                // later round, as 800 is not above 999; the count keeps rising meanwhile.
                if (seen.count >= kStableObservations && now - modified > limits.directoryUntouchedMs && isCompleteAsciiDxf(output)) {
                    take(drawing, output, running);
                    if (m_retained.contains(drawing.position))
                        lastProgress = clock.elapsed();
                }
            } else {
                seen = {output, info.size(), modified, 1};
                lastProgress = clock.elapsed();
            }
        }

        const qint64 elapsed = clock.elapsed();
        if (exited && m_retained.size() == m_pending.size() && elapsed - lastProgress > limits.directoryQuietMs)
            return;
        // The grace counts from the later of exit and last progress. With the defaults, a crash at
        // 10000 ms and a last change at 11000 end the loop in the first round from 13000 on; after
        // a normal exit it would be 41000.
        const qint64 grace = exitedNormally ? limits.directoryExitGraceMs : limits.directoryAbnormalGraceMs;
        if (exited && elapsed - std::max(exitAt, lastProgress) >= grace)
            return;
    }
}

// Runs the converter once over the input folder and holds the converter lock until it returns, so
// the retries begin after this lock is released. Failures only set m_runError; what becomes of
// unsettled drawings is decided in run.
void FolderRun::sharedRun(const QString &converter, const QString &outputFolder)
{
    const DwgConverterTimings limits = DwgConverter::timings();
    OdaConverterLock lock(DwgConverter::converterLockPath(), limits.lockStaleMs);
    if (!lock.tryLock(limits.lockWaitMs)) {
        m_runError = QStringLiteral("Timed out waiting for another ODA conversion to finish.");
        return;
    }
    const QFileInfo first(m_pending.first().path);
    const QString suffix = first.suffix().toLower();
    QProcess process;
    // The filter takes in all files of the suffix, not just the pending ones; poll ignores outputs
    // that belong to no pending drawing.
    configureOdaProcess(&process, converter,
                        {first.absolutePath(), outputFolder, QStringLiteral("ACAD2018"), QStringLiteral("DXF"),
                         QStringLiteral("0"), m_dxfGroup ? QStringLiteral("0") : QStringLiteral("1"),
                         QStringLiteral("*.") + suffix});
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(kStartWaitMs)) {
        m_runError = QStringLiteral("could not be started: %1").arg(process.errorString());
        killOdaProcess(&process);
        return;
    }
    process.closeWriteChannel();
    poll(process, outputFolder);
    if (process.state() != QProcess::NotRunning) {
        killOdaProcess(&process);
        if (!cancelled(m_cancel))
            m_runError = QStringLiteral("ODA directory conversion exceeded the safety timeout.");
    }
    const QString details = readConverterDetails(&process);
    // A timeout noted above keeps its text, since the exit status after a kill says nothing about
    // the cause.
    if (m_runError.isEmpty() && !(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0))
        m_runError = details.isEmpty() ? QStringLiteral("ODA directory conversion exited abnormally.") : details;
}

// Converts one drawing by itself after the shared run left it unsettled. The new result replaces
// the old one whole, so the lease is carried over; without it deliver would have no path to fill
// in.
void FolderRun::retryAlone(const PendingDrawing &drawing, const QTemporaryDir &staging)
{
    DwgBatchConversionResult retry;
    retry.inputPath = m_results[drawing.position].inputPath;
    retry.retried = true;
    retry.lease = m_results[drawing.position].lease;
    const QString folder = staging.filePath(QStringLiteral("single-retry"));
    if (!QDir().mkpath(folder)) {
        retry.errorMessage = QStringLiteral("Could not prepare the single-file ODA retry directory.");
        retry.failureKind = CadFailureKind::Conversion;
    } else {
        const DwgConversionResult converted = DwgConverter::convertToDxfImpl(
            drawing.path, QDir(folder).filePath(drawing.baseName + QStringLiteral(".dxf")), false,
            QFileInfo(drawing.path).suffix().compare(QLatin1String("dxf"), Qt::CaseInsensitive) == 0);
        retry.success = converted.success;
        retry.shared = converted.cacheEntryShared;
        retry.errorMessage = converted.errorMessage;
        retry.failureKind = converted.failureKind;
    }
    // Names both causes, the shared run's first. The two texts go in with one arg call, so a
    // percent sign in the first cannot be taken for a placeholder.
    if (!retry.success && !m_runError.isEmpty())
        retry.errorMessage = QStringLiteral("%1 Retry: %2")
                                 .arg(m_runError, retry.errorMessage.isEmpty()
                                                      ? QStringLiteral("no usable DXF was produced")
                                                      : retry.errorMessage);
    m_results[drawing.position] = retry;
    deliver(drawing.position);
}

QList<DwgBatchConversionResult> FolderRun::run()
{
    qint64 total = 0;
    for (qsizetype i = 0; i < m_results.size(); ++i) {
        DwgBatchConversionResult &result = m_results[i];
        const QFileInfo info(result.inputPath);
        const QString suffix = info.suffix().toLower();
        if (!info.isFile() || !info.isReadable()
            || (suffix != QLatin1String("dwg") && suffix != QLatin1String("dxf"))) {
            result.errorMessage = QStringLiteral("The directory conversion input is not a readable CAD file.");
            result.failureKind = info.exists() ? CadFailureKind::Conversion : CadFailureKind::SourceMissing;
            deliver(int(i));
            continue;
        }
        const QString key = odaConversionCacheKey(result.inputPath);
        // The lease comes before the lookup, so the entry cannot be evicted between check and
        // delivery. A drawing not yet cached keeps its lease for the snapshot to be stored under
        // this key.
        result.lease = m_storage.protect(key);
        if (m_storage.contains(key)) {
            result.success = true;
            result.cached = true;
            deliver(int(i));
            continue;
        }
        m_pending.append({int(i), result.inputPath, key, info.completeBaseName(), info.size(), true});
        total = dwgSaturatingAdd(total, info.size());
    }
    if (m_pending.isEmpty())
        return m_results;

    const QString converter = resolveOdaFileConverterPath();
    if (converter.isEmpty()) {
        failPending(QStringLiteral("ODA File Converter is not installed."), CadFailureKind::ConverterMissing);
        return m_results;
    }
    QString error;
    CadFailureKind roomKind = CadFailureKind::Conversion;
    if (!m_storage.prepareForConversion(total, &error, m_storage.workPath(), &roomKind)
        || !QDir().mkpath(m_storage.workPath())) {
        failPending(error.isEmpty() ? QStringLiteral("Could not prepare the ODA directory workspace.") : error,
                    error.isEmpty() ? CadFailureKind::Conversion : roomKind);
        return m_results;
    }
    // Kept until run returns, because the retries write below this folder too.
    const std::shared_ptr<QTemporaryDir> staging = OdaCacheStorage::createHeldTemporaryDir(
        QDir(m_storage.workPath()).filePath(QStringLiteral("zvk-oda-directory-XXXXXX")));
    if (!staging) {
        failPending(QStringLiteral("Could not create the ODA directory staging workspace."), CadFailureKind::Conversion);
        return m_results;
    }
    const QString outputFolder = staging->filePath(QStringLiteral("output"));
    if (!QDir().mkpath(outputFolder)) {
        failPending(QStringLiteral("Could not prepare the ODA directory output folder."), CadFailureKind::Conversion);
        return m_results;
    }

    const QFileInfo first(m_pending.first().path);
    const QString suffix = first.suffix().toLower();
    m_dxfGroup = suffix == QLatin1String("dxf");
    // Names that differ only in letter case are different drawings here.
    QHash<QString, int> namesIgnoringCase;
    // The folder is counted and not the inputs, because the converter is given the whole folder.
    // Plan.dwg and PLAN.dwg both count under plan, which makes 2, so both accept only an output
    // with their exact name.
    QDirIterator siblings(first.absolutePath(), QDir::Files | QDir::Hidden);
    while (siblings.hasNext()) {
        siblings.next();
        const QFileInfo sibling = siblings.fileInfo();
        if (sibling.suffix().toLower() == suffix)
            ++namesIgnoringCase[sibling.completeBaseName().toLower()];
    }
    for (PendingDrawing &drawing : m_pending)
        drawing.caseUnique = namesIgnoringCase.value(drawing.baseName.toLower()) <= 1;

    if (!cancelled(m_cancel))
        sharedRun(converter, outputFolder);

    for (const PendingDrawing &drawing : std::as_const(m_pending)) {
        if (m_retained.contains(drawing.position))
            continue;
        if (cancelled(m_cancel)) {
            m_results[drawing.position].errorMessage = kCancelled;
            m_results[drawing.position].failureKind = CadFailureKind::Cancelled;
            deliver(drawing.position);
            continue;
        }
        retryAlone(drawing, *staging);
    }

    // Gives a failure without a text a general one. deliver passes over results already handed
    // out, so the sweep repeats no callback.
    for (qsizetype i = 0; i < m_results.size(); ++i) {
        DwgBatchConversionResult &result = m_results[i];
        if (!result.success && result.errorMessage.isEmpty()) {
            const bool stopped = cancelled(m_cancel);
            result.errorMessage =
                stopped ? kCancelled : QStringLiteral("ODA directory conversion produced no usable DXF snapshot.");
            result.failureKind = stopped ? CadFailureKind::Cancelled : CadFailureKind::Conversion;
        }
        deliver(int(i));
    }
    return m_results;
}

} // namespace

// The key is the same part of the name that run keeps as baseName: Plan.v2.dxf is listed as
// Plan.v2, which is also the base name of Plan.v2.dwg.
QMap<QString, QString> scanConverterOutputs(const QString &folder, const QString &suffix)
{
    QMap<QString, QString> outputs;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.suffix().compare(suffix, Qt::CaseInsensitive) != 0)
            continue;
        const QString name = info.completeBaseName();
        if (!outputs.contains(name))
            outputs.insert(name, info.filePath());
    }
    return outputs;
}

// An exact name wins even if other outputs differ from it only in case. Failing that, and with
// caseUnique set, Plan accepts a lone PLAN, while PLAN and plan together are ambiguous and give an
// empty string, which poll takes as no output yet.
QString matchConverterOutput(const QMap<QString, QString> &outputs, const QString &baseName, bool caseUnique)
{
    const auto exact = outputs.constFind(baseName);
    if (exact != outputs.constEnd())
        return exact.value();
    if (!caseUnique)
        return {};
    QString found;
    for (auto it = outputs.constBegin(); it != outputs.constEnd(); ++it) {
        if (it.key().compare(baseName, Qt::CaseInsensitive) != 0)
            continue;
        if (!found.isEmpty())
            return {};
        found = it.value();
    }
    return found;
}

// For a/x.dwg, b/y.dwg and a/z.dwg the groups hold positions 0 and 2, then 1. Results go back by
// position, so the list keeps the input order although the groups run in turn. After a cancel
// later groups are still visited, without starting the converter, so their inputs get a result
// too.
QList<DwgBatchConversionResult> DwgConverter::preconvertDirectory(const QStringList &inputPaths,
                                                                  const DwgBatchDeliveryCallback &delivered,
                                                                  const DwgCancelFlag &cancel)
{
    QStringList groupOrder;
    QHash<QString, QList<int>> groups;
    for (qsizetype i = 0; i < inputPaths.size(); ++i) {
        const QFileInfo info(inputPaths[i]);
        const QString group =
            QDir::cleanPath(info.absolutePath()) + QLatin1Char('|') + info.suffix().toLower();
        if (!groups.contains(group))
            groupOrder << group;
        groups[group].append(int(i));
    }
    // An empty list comes here as well and returns empty before the converter is looked up.
    if (groupOrder.size() <= 1)
        return FolderRun(inputPaths, delivered, cancel).run();

    QList<DwgBatchConversionResult> results(inputPaths.size());
    for (const QString &group : std::as_const(groupOrder)) {
        const QList<int> positions = groups.value(group);
        QStringList members;
        for (int position : positions)
            members << inputPaths[position];
        const QList<DwgBatchConversionResult> groupResults = FolderRun(members, delivered, cancel).run();
        for (qsizetype j = 0; j < positions.size(); ++j)
            results[positions[j]] = groupResults[j];
    }
    return results;
}
