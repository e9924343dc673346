// The folder run's converter work: the pre-conversion that turns DWG inputs
// (and DXF inputs the converter normalises) into DXF snapshots, smallest
// first, feeding the batch queue as each is ready; and the deferred DWG
// output that converts the staged translated drawings in runs of up to 20.
// The converter runs on the global thread pool; its results come back to the
// GUI thread as queued calls that hold a weak pointer to the run.
#include "app/cadrun/CadRun.h"

#include "app/cadrun/CadRunLog.h"
#include "app/cadrun/CadRunRecords.h"
#include "base/CommittedCopy.h"
#include "cad/dwg/DwgConverter.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent>

#include <algorithm>

using namespace CadRunLog;

namespace {

// One converter run takes at most this many drawings.
constexpr int kDwgOutputRunSize = 20;

// Runs `handler` on the GUI thread, while the run still exists. Posted to
// the application object so that the pool thread never touches the run.
template <typename Handler>
void postToRun(const QPointer<CadRun> &run, Handler handler)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [run, handler = std::move(handler)]() mutable {
            // Tested here, on the GUI thread, because the run may have been destroyed between the
            // posting and this call.
            if (run)
                handler(run.data());
        },
        Qt::QueuedConnection);
}

// Lower-cased so that a path the converter reports in another letter case still matches:
// C:/Jobs/Plan.DWG and c:/jobs/plan.dwg give the same key.
QString itemKey(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath()).toLower();
}

} // namespace

// Marks the drawings as converting and reserves their rows on the GUI thread, then hands the list
// to one pool task. That task streams results back one by one to handlePreconversionResults and
// ends with finishPreconversion, which is posted after a cancel too.
void CadRun::startPreconversion(const QList<BatchFileItem> &items)
{
    if (items.isEmpty())
        return;
    m_dwg.preconversionActive = true;
    // Shared by the run and the pool task. cancelPreconversion lets go of the run's pointer, and
    // the task's own copy keeps the flag alive.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    m_dwg.preconversionCancel = cancel;
    const quint64 epoch = m_epoch;
    m_dwg.preconvertingInputs.clear();

    for (const BatchFileItem &item : items) {
        m_dwg.preconvertingInputs.insert(QFileInfo(item.inputPath).absoluteFilePath());
        reservePreflightTask(item.inputPath, item.relativeInputPath, CadRowSelect::SelectIfNone);
        updatePreflightTask(item.inputPath, QStringLiteral("Running"), 1, tr("正在等待批量转换"), false);
    }
    // DXF inputs come here too while the converter is installed: it
    // normalises them, and the line says so rather than calling them DWG.
    const auto dwgs = std::count_if(items.cbegin(), items.cend(), [](const BatchFileItem &item) {
        return QFileInfo(item.inputPath).suffix().compare(QLatin1String("dwg"), Qt::CaseInsensitive) == 0;
    });
    const qsizetype dxfs = items.size() - dwgs;
    Q_EMIT logLine(kInfo, dxfs == 0 ? tr("正在转换 %1 个 DWG，图纸准备完成后会陆续开始翻译。").arg(dwgs)
                          : dwgs == 0
                          ? tr("正在规范化 %1 个 DXF，图纸准备完成后会陆续开始翻译。").arg(dxfs)
                          : tr("正在转换 %1 个 DWG 并规范化 %2 个 DXF，图纸准备完成后会陆续开始翻译。").arg(dwgs).arg(dxfs));

    // The matching end call is made by the pool task after preconvertDirectory returns, cancelled
    // or not.
    DwgConverter::beginInputBatchPipeline();
    const QPointer<CadRun> self(this);
    (void)QtConcurrent::run([self, items, epoch, cancel]() {
        QList<BatchFileItem> sorted = items;
        // Small drawings first: their translation starts while big ones convert.
        std::stable_sort(sorted.begin(), sorted.end(), [](const BatchFileItem &a, const BatchFileItem &b) {
            return QFileInfo(a.inputPath).size() < QFileInfo(b.inputPath).size();
        });
        QStringList inputs;
        QHash<QString, BatchFileItem> byKey;
        qint64 totalBytes = 0;
        for (const BatchFileItem &item : std::as_const(sorted)) {
            inputs << QFileInfo(item.inputPath).absoluteFilePath();
            byKey.insert(itemKey(item.inputPath), item);
            const qint64 size = QFileInfo(item.inputPath).size();
            if (size >= 0)
                totalBytes += size;
        }
        const int count = int(inputs.size());
        postToRun(self, [epoch, count, totalBytes](CadRun *run) {
            if (run->m_epoch != epoch)
                return;
            Q_EMIT run->diagnosticLine(kInfo, QStringLiteral("ODA directory input started with %1 drawing(s), %2 MB.")
                                                  .arg(count)
                                                  .arg(double(totalBytes) / (1024.0 * 1024.0), 0, 'f', 1));
        });

        QElapsedTimer timer;
        timer.start();
        int fresh = 0;
        int linked = 0;
        qint64 firstReadyMs = -1;
        // Passes one result on to the run. It uses this task's locals by reference, so it must not
        // be called after the task ends. After a cancel, or for a path that is not in the list,
        // the result is dropped.
        const auto delivered = [&](const DwgBatchConversionResult &result) {
            if (cancel->load(std::memory_order_acquire))
                return;
            const auto found = byKey.constFind(itemKey(result.inputPath));
            if (found == byKey.cend())
                return;
            // Only the first fresh snapshot carries a time; cached and later ones send -1. With
            // fresh snapshots at 900, 1400 and 2000 ms, the run receives 900, -1 and -1 and logs
            // its timing line once.
            qint64 milliseconds = -1;
            if (result.success && !result.cached) {
                ++fresh;
                if (result.shared)
                    ++linked;
                if (firstReadyMs < 0) {
                    firstReadyMs = timer.elapsed();
                    milliseconds = firstReadyMs;
                }
            }
            const QList<BatchFileItem> one{found.value()};
            const QList<DwgBatchConversionResult> oneResult{result};
            postToRun(self, [one, oneResult, epoch, milliseconds](CadRun *run) {
                run->handlePreconversionResults(one, oneResult, epoch, milliseconds);
            });
        };
        DwgConverter::preconvertDirectory(inputs, delivered, cancel);

        if (!cancel->load(std::memory_order_acquire)) {
            const qint64 terminalMs = timer.elapsed();
            postToRun(self, [epoch, fresh, linked, firstReadyMs, terminalMs](CadRun *run) {
                if (run->m_epoch != epoch)
                    return;
                // With 10 fresh snapshots, 4 of them shared, the line reports 4 adopted and 6
                // copied.
                Q_EMIT run->diagnosticLine(
                    kInfo, QStringLiteral("ODA directory input finished with %1 streamed snapshot(s): %2 zero-copy "
                                          "adopted, %3 copied; first ready at %4 ms, terminal at %5 ms.")
                               .arg(fresh)
                               .arg(linked)
                               .arg(fresh - linked)
                               .arg(firstReadyMs)
                               .arg(terminalMs));
            });
        }
        DwgConverter::endInputBatchPipeline();
        // Posted last. Queued calls to one object run in posting order, so results posted before
        // it are handled while preconversionActive is still set.
        postToRun(self, [epoch, cancel](CadRun *run) { run->finishPreconversion(epoch, cancel); });
    });
}

// Sorts conversion results into the billing queue. Usable snapshots are queued with their lease
// and path, a DXF that failed is queued without them, and a DWG that failed ends here.
void CadRun::handlePreconversionResults(const QList<BatchFileItem> &items,
                                        const QList<DwgBatchConversionResult> &results, quint64 epoch,
                                        qint64 milliseconds)
{
    if (repliesCutOff(epoch))
        return;
    if (milliseconds >= 0) {
        const auto usable = std::count_if(results.cbegin(), results.cend(),
                                          [](const DwgBatchConversionResult &r) { return r.success; });
        Q_EMIT diagnosticLine(kInfo, QStringLiteral("ODA input batch confirmed: %1/%2 usable DXF snapshot(s) in %3 ms.")
                                         .arg(usable)
                                         .arg(items.size())
                                         .arg(milliseconds));
    }
    for (qsizetype i = 0; i < items.size(); ++i) {
        const BatchFileItem &item = items.at(i);
        const DwgBatchConversionResult result = results.value(i);
        const QString input = QFileInfo(item.inputPath).absoluteFilePath();
        m_dwg.preconvertingInputs.remove(input);
        if (result.success) {
            // The lease is held until releaseSnapshotLease, and the path is what
            // startBatchPreflight hands to billing as the prepared snapshot.
            if (result.lease)
                m_dwg.snapshotLeases.insert(input, result.lease);
            if (!result.dxfPath.isEmpty())
                m_dwg.snapshotPaths.insert(input, result.dxfPath);
            m_queue.files.append(item);
            updatePreflightTask(item.inputPath, QStringLiteral("Running"), 1,
                                result.cached ? tr("已复用转换缓存，等待精确计费") : tr("图纸转换完成，等待精确计费"),
                                false);
            if (result.retried)
                Q_EMIT diagnosticLine(kWarning, tr("%1 已使用原目录单文件转换回退。").arg(item.relativeInputPath));
        } else if (QFileInfo(item.inputPath).suffix().compare(QLatin1String("dxf"), Qt::CaseInsensitive) == 0) {
            // The pipeline's own code-page-aware reader takes the DXF as it is.
            m_queue.files.append(item);
            updatePreflightTask(item.inputPath, QStringLiteral("Running"), 1,
                                tr("ODA normalization unavailable; using compatible DXF reader"), false);
            Q_EMIT diagnosticLine(kWarning, QStringLiteral("%1 will use the native code-page-aware DXF reader: %2")
                                                .arg(item.relativeInputPath, result.errorMessage));
        } else {
            // This drawing does not reach the queue, so endBatchPreflight will not count it; ended
            // and failed must go up here for the progress to add up.
            updatePreflightTask(item.inputPath, QStringLiteral("Failed"), 1, tr("图纸批量转换失败"), true);
            ++m_totals.ended;
            ++m_totals.failed;
            const QString reason = result.errorMessage.isEmpty()
                ? tr("ODA 未生成可用的 DXF 快照")
                : CadRunRecords::userFailureReason(result.failureKind, result.errorMessage);
            if (!result.errorMessage.isEmpty())
                Q_EMIT diagnosticLine(kError, QStringLiteral("%1: %2").arg(item.relativeInputPath, result.errorMessage));
            m_totals.failures.append(
                recordFailure(item.inputPath, item.outputPath, tr("图纸转换"),
                              QString::fromLatin1(cadFailureCode(result.failureKind)), reason));
            Q_EMIT logLine(kError, tr("%1 转换失败：%2").arg(item.relativeInputPath, reason));
        }
    }
    publishProgress();
    Q_EMIT batchQueueMayMove();
}

// Clears the converting state after a normal end and after a cancel. preconversionActive must drop
// before dispatchDeferredOutputs is called, since that method returns while it is set. When the
// run has stopped, an idle check is requested instead.
void CadRun::finishPreconversion(quint64 epoch, const std::shared_ptr<std::atomic<bool>> &cancel)
{
    if (epoch != m_epoch)
        return;
    // cancelPreconversion may already have cleared the pointer; comparing first leaves alone a
    // flag that does not belong to this task.
    if (m_dwg.preconversionCancel == cancel)
        m_dwg.preconversionCancel.reset();
    m_dwg.preconversionActive = false;
    m_dwg.preconvertingInputs.clear();
    if (!m_stopRequested && m_active) {
        Q_EMIT diagnosticLine(kInfo, QStringLiteral("All CAD input conversions reached a terminal state; enabling "
                                                    "deferred output."));
        Q_EMIT logLine(kInfo, tr("文件夹输入转换阶段已完成。"));
        Q_EMIT batchQueueMayMove();
        dispatchDeferredOutputs();
        return;
    }
    Q_EMIT idleCheckNeeded();
}

// Starts one converter run for the staged drawings if the conditions hold. Callers need not check
// first: it returns while inputs are still converting, while an earlier output run is in flight,
// or while too few drawings wait.
void CadRun::dispatchDeferredOutputs()
{
    if (!m_active || m_stopRequested || m_dwg.preconversionActive || !m_dwg.outputBatchOpen)
        return;
    if (!m_dwg.outputsInFlight.isEmpty() || m_dwg.deferredOrder.isEmpty())
        return;
    // True when nothing is queued, pending, in preflight or in the batch set, so waiting for a
    // fuller run would gain nothing. With 45 drawings waiting, two runs of 20 go one after the
    // other, and the last 5 wait for this or for a balance pause.
    const bool drained = m_queue.files.isEmpty() && !m_queue.pendingFile && !m_queue.preflightActive && m_tasks.batch.isEmpty();
    // One converter run per 20 drawings, unless nothing else will come.
    if (m_dwg.deferredOrder.size() < kDwgOutputRunSize && !drained && !m_queue.pausedForBalance)
        return;

    const QStringList taken = m_dwg.deferredOrder.mid(0, kDwgOutputRunSize);
    m_dwg.deferredOrder.remove(0, taken.size());
    QStringList taskIds;
    QList<DwgOutputConversionRequest> requests;
    for (const QString &taskId : taken) {
        const auto result = m_dwg.deferredResults.constFind(taskId);
        const auto destination = m_dwg.deferredTasks.constFind(taskId);
        const QString staged = result != m_dwg.deferredResults.cend() ? result->write.outputPath : QString();
        if (result != m_dwg.deferredResults.cend() && destination != m_dwg.deferredTasks.cend() && !staged.isEmpty()
            && QFileInfo::exists(staged)) {
            // While this set holds an id, further dispatches return, which keeps a single output
            // run going at a time.
            m_dwg.outputsInFlight.insert(taskId);
            requests.append({staged, destination.value()});
            taskIds.append(taskId);
            Q_EMIT taskStatusChanged(taskId, TaskStatus::Running, 97, tr("正在生成 DWG 输出"), -1);
            continue;
        }
        // The task rejoins the batch set before the signal goes out, so whoever handles the
        // failure finds it there. completeDeferredOutput keeps the same order.
        if (m_dwg.parkedBatchTasks.remove(taskId))
            m_tasks.batch.insert(taskId);
        m_dwg.deferredResults.remove(taskId);
        m_dwg.deferredTasks.remove(taskId);
        Q_EMIT taskFailed(taskId, tr("翻译后的 DXF 暂存文件不存在"), CadFailureKind::Conversion);
    }
    if (requests.isEmpty()) {
        QTimer::singleShot(0, this, &CadRun::dispatchDeferredOutputs);
        return;
    }
    Q_EMIT diagnosticLine(
        kInfo, QStringLiteral("ODA directory output started with %1 translated drawing(s).").arg(requests.size()));
    const QPointer<CadRun> self(this);
    (void)QtConcurrent::run([self, taskIds, requests]() {
        QElapsedTimer timer;
        timer.start();
        // Results are paired with taskIds by position, so both lists must keep the order in which
        // the drawings were taken.
        const QList<DwgConversionResult> results = DwgConverter::convertFromDxfBatch(requests);
        const qint64 milliseconds = timer.elapsed();
        postToRun(self, [taskIds, results, milliseconds](CadRun *run) {
            run->handleDeferredOutputResults(taskIds, results, milliseconds);
        });
    });
}

void CadRun::handleDeferredOutputResults(const QStringList &taskIds, const QList<DwgConversionResult> &results,
                                         qint64 milliseconds)
{
    const auto linked =
        std::count_if(results.cbegin(), results.cend(), [](const DwgConversionResult &r) { return r.inputLinked; });
    Q_EMIT diagnosticLine(kInfo, QStringLiteral("ODA directory output finished for %1 drawing(s) in %2 ms; %3 "
                                                "translated DXF input(s) were hard-linked.")
                                     .arg(taskIds.size())
                                     .arg(milliseconds)
                                     .arg(linked));
    if (taskIds.isEmpty())
        return;
    // The converter run is timed as a whole, so its time is split evenly: 10000 ms over 4 drawings
    // adds 2500 ms to each. The empty check above prevents a division by zero.
    const qint64 share = milliseconds / taskIds.size();
    for (qsizetype i = 0; i < taskIds.size(); ++i) {
        const DwgConversionResult result = results.value(i);
        completeDeferredOutput(taskIds.at(i), result.success, result.errorMessage, share);
    }
}

// Ends one deferred drawing as written, as a DXF fallback, as failed or as cancelled. The stored
// result is taken out first, so a second call for the same id finds nothing and reports nothing.
void CadRun::completeDeferredOutput(const QString &taskId, bool success, const QString &error, qint64 milliseconds)
{
    m_dwg.outputsInFlight.remove(taskId);
    if (!m_dwg.deferredResults.contains(taskId)) {
        dispatchDeferredOutputs();
        return;
    }
    TaskResult result = m_dwg.deferredResults.take(taskId);
    const QString destination = m_dwg.deferredTasks.take(taskId);
    const QString staged = result.write.outputPath;
    if (m_dwg.parkedBatchTasks.remove(taskId))
        m_tasks.batch.insert(taskId);
    const qint64 share = std::max<qint64>(0, milliseconds);
    // Replaces the staged path in the result and its unresolved records, because the staged file
    // is deleted, and adds the drawing's share of the converter time.
    const auto deliver = [&](const QString &outputPath) {
        result.write.outputPath = outputPath;
        for (UnresolvedTranslationRecord &record : result.unresolvedRecords)
            record.outputFile = outputPath;
        result.elapsedMs += share;
        result.write.elapsedMs += share;
    };

    // Tested before success: once a stop is requested, even a converted drawing is reported as
    // cancelled.
    if (m_stopRequested) {
        QFile::remove(staged);
        Q_EMIT taskCancelled(taskId);
    } else if (success) {
        QFile::remove(staged);
        deliver(destination);
        Q_EMIT taskOutputWritten(taskId, result);
    } else {
        const QFileInfo target(destination);
        // completeBaseName drops just the last suffix, so plan.v2.dwg falls back to plan.v2.dxf in
        // the same folder.
        const QString fallback = target.dir().filePath(target.completeBaseName() + QStringLiteral(".dxf"));
        const QString reason = error.isEmpty() ? tr("ODA 未能生成 DWG 文件") : error;
        // Through a save file: a file already at the fallback's name stays
        // whole until the translated copy is complete and takes its place.
        QString copyError;
        const bool copied = zvk::files::copyFileCommitted(staged, fallback, &copyError);
        QFile::remove(staged);
        if (copied) {
            deliver(fallback);
            // The fallback goes out through taskOutputWritten like a finished DWG, so this flag
            // and the warning text are what tell the two apart.
            result.dxfFallback = true;
            result.warningText = tr("DWG 未生成，已输出译文 DXF：%1").arg(QFileInfo(fallback).fileName());
            Q_EMIT diagnosticLine(kWarning, QStringLiteral("[%1] %2").arg(shortId(taskId), reason));
            Q_EMIT taskOutputWritten(taskId, result);
        } else {
            if (!copyError.isEmpty())
                Q_EMIT diagnosticLine(kWarning, QStringLiteral("[%1] %2: %3").arg(shortId(taskId), fallback, copyError));
            Q_EMIT taskFailed(taskId, tr("无法生成 DWG，且无法输出译文 DXF。%1").arg(reason),
                              CadFailureKind::Conversion);
        }
    }
    // Runs after the loop in handleDeferredOutputResults, once the in-flight set has emptied. A
    // run of 20 results posts up to 20 such calls; if the first starts a new run, the rest return
    // at its in-flight check.
    QTimer::singleShot(0, this, &CadRun::dispatchDeferredOutputs);
}

// The list is emptied first, so a taskCancelled handler that leads to a dispatch finds nothing
// waiting. Drawings already with the converter are not touched; completeDeferredOutput ends those.
void CadRun::cancelQueuedDeferredOutputs()
{
    const QStringList waiting = std::exchange(m_dwg.deferredOrder, QStringList());
    for (const QString &taskId : waiting) {
        const auto result = m_dwg.deferredResults.constFind(taskId);
        if (result != m_dwg.deferredResults.cend() && !result->write.outputPath.isEmpty())
            QFile::remove(result->write.outputPath);
        m_dwg.deferredResults.remove(taskId);
        m_dwg.deferredTasks.remove(taskId);
        if (m_dwg.parkedBatchTasks.remove(taskId))
            m_tasks.batch.insert(taskId);
        Q_EMIT taskCancelled(taskId);
    }
}

// The key must be built as in handlePreconversionResults, or the lease would stay held. For a
// drawing without a snapshot both removals do nothing.
void CadRun::releaseSnapshotLease(const QString &inputPath)
{
    const QString key = QFileInfo(inputPath).absoluteFilePath();
    m_dwg.snapshotLeases.remove(key);
    m_dwg.snapshotPaths.remove(key);
}

// Raises the flag and returns without waiting; the pool task sees it at its next check.
// preconversionActive stays set until finishPreconversion arrives. A second call finds no pointer
// and returns.
void CadRun::cancelPreconversion()
{
    if (!m_dwg.preconversionCancel)
        return;
    m_dwg.preconversionCancel->store(true, std::memory_order_release);
    m_dwg.preconversionCancel.reset();
}

// Ends the pipeline that openFolderBatch began. The flag is lowered first, so repeated calls
// return early, and dispatchDeferredOutputs starts no further run after this.
void CadRun::closeOutputBatch()
{
    if (!m_dwg.outputBatchOpen)
        return;
    m_dwg.outputBatchOpen = false;
    DwgConverter::endOutputBatchPipeline();
}
