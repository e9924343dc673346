// The folder run's converter work: the pre-conversion that turns DWG inputs
// (and DXF inputs the converter normalises) into DXF snapshots, smallest
// first, feeding the batch queue as each is ready; and the deferred DWG
// output that converts the staged translated drawings in runs of up to 20.
// The converter runs on the global thread pool; its results come back to the
// GUI thread as queued calls that hold a weak pointer to the window.
#include "app/window/MainWindow.h"

#include "app/cadrun/CadRunLog.h"

#include "app/cadrun/CadRunRecords.h"
#include "base/CommittedCopy.h"

#include "cad/dwg/DwgConverter.h"
#include "cad/dwg/OdaCacheStorage.h"
#include "cad/dxf/NativeDxfWriterSupport.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent>

#include <algorithm>


namespace {

// One converter run takes at most this many drawings.
constexpr int kDwgOutputRunSize = 20;

// Runs `handler` on the GUI thread, while the window still exists. Posted to
// the application object so that the pool thread never touches the window.
template <typename Handler>
void postToWindow(const QPointer<MainWindow> &window, Handler handler)
{
    // Without an application object there is no event loop to deliver the call, so the handler is
    // dropped.
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    // The window is tested inside the queued call, on the GUI thread that also destroys it, so it
    // cannot vanish between the test and the handler. The handler is moved in and must own its
    // data, because the poster may have returned long before it runs.
    QMetaObject::invokeMethod(
        app,
        [window, handler = std::move(handler)]() mutable {
            if (window)
                handler(window.data());
        },
        Qt::QueuedConnection);
}

// Gives one key to different spellings of a path: on Windows "D:/In/./A.DWG" and "d:/in/a.dwg"
// both become "d:/in/a.dwg". It matches the converter's results to the items handed in.
QString itemKey(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath()).toLower();
}

} // namespace

// Returns at once; the pool thread posts each result to handleCadPreconversionResults and its end
// to finishCadPreconversion. An empty list starts nothing, so no finishing call follows either.
void MainWindow::startCadBatchPreconversion(const QList<BatchFileItem> &items)
{
    if (items.isEmpty())
        return;
    m_cadRun->dwg.preconversionActive = true;
    // The flag is shared by the run and the pool thread and lives until both have let go. Each
    // start makes a new one, so cancelling an earlier conversion cannot stop this one.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    m_cadRun->dwg.preconversionCancel = cancel;
    // Taken by value into each posted call: a call whose number no longer matches belongs to an
    // earlier run and is ignored.
    const quint64 generation = cadRunGeneration;
    m_cadRun->dwg.preconvertingInputs.clear();

    for (const BatchFileItem &item : items) {
        // Stored as an absolute path, the same form the result handler removes it by.
        m_cadRun->dwg.preconvertingInputs.insert(QFileInfo(item.inputPath).absoluteFilePath());
        reserveCadPreflightTask(item.inputPath, item.relativeInputPath, !(taskPanel && taskPanel->hasSelection()));
        updateCadPreflightTask(item.inputPath, QStringLiteral("Running"), 1, tr("正在等待批量转换"), false);
    }
    if (taskPanel) {
        // DXF inputs come here too while the converter is installed: it
        // normalises them, and the line says so rather than calling them DWG.
        const auto dwgs = std::count_if(items.cbegin(), items.cend(), [](const BatchFileItem &item) {
            return QFileInfo(item.inputPath).suffix().compare(QLatin1String("dwg"), Qt::CaseInsensitive) == 0;
        });
        // Whatever does not end in .dwg counts as DXF: of 5 inputs with 3 .dwg files, 2 are DXF
        // and the combined line is chosen.
        const qsizetype dxfs = items.size() - dwgs;
        const QString line = dxfs == 0 ? tr("正在转换 %1 个 DWG，图纸准备完成后会陆续开始翻译。").arg(dwgs)
            : dwgs == 0 ? tr("正在规范化 %1 个 DXF，图纸准备完成后会陆续开始翻译。").arg(dxfs)
                        : tr("正在转换 %1 个 DWG 并规范化 %2 个 DXF，图纸准备完成后会陆续开始翻译。").arg(dwgs).arg(dxfs);
        taskPanel->appendLog(QStringLiteral("INFO"), line);
    }

    // Opened here, before the pool thread is started, and closed by that thread once the converter
    // is through, also after a cancel.
    DwgConverter::beginInputBatchPipeline();
    const QPointer<MainWindow> window(this);
    (void)QtConcurrent::run([window, items, generation, cancel]() {
        // A copy, because the captured list is const here. The stable sort keeps the planned order
        // among files of equal size.
        QList<BatchFileItem> sorted = items;
        // Small drawings first: their translation starts while big ones convert.
        std::stable_sort(sorted.begin(), sorted.end(), [](const BatchFileItem &a, const BatchFileItem &b) {
            return QFileInfo(a.inputPath).size() < QFileInfo(b.inputPath).size();
        });
        // The converter gets the paths in sorted order, while byKey leads from a result's path
        // back to its item, so results may come in any order.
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
        postToWindow(window, [generation, count, totalBytes](MainWindow *w) {
            if (w->cadRunGeneration != generation || !w->taskPanel)
                return;
            w->taskPanel->appendDiagnosticLog(
                QStringLiteral("INFO"), QStringLiteral("ODA directory input started with %1 drawing(s), %2 MB.")
                                            .arg(count)
                                            .arg(double(totalBytes) / (1024.0 * 1024.0), 0, 'f', 1));
        });

        QElapsedTimer timer;
        timer.start();
        // The callback below refers to these locals, so it must not be called after
        // preconvertDirectory has returned.
        int fresh = 0;
        int linked = 0;
        qint64 firstReadyMs = -1;
        const auto delivered = [&](const DwgBatchConversionResult &result) {
            if (cancel->load(std::memory_order_acquire))
                return;
            // A result for a path that was not handed in has no item and is ignored.
            const auto found = byKey.constFind(itemKey(result.inputPath));
            if (found == byKey.cend())
                return;
            // Only the first newly converted drawing carries a time; -1 tells the handler to log
            // none. A cached result, then fresh ones at 1800 ms and 2500 ms, send -1, 1800 and -1.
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
            // The handler takes two lists matched by index; these hold one entry each and are
            // copied into the call, since the result is only borrowed here.
            const QList<BatchFileItem> one{found.value()};
            const QList<DwgBatchConversionResult> oneResult{result};
            postToWindow(window, [one, oneResult, generation, milliseconds](MainWindow *w) {
                w->handleCadPreconversionResults(one, oneResult, generation, milliseconds);
            });
        };
        DwgConverter::preconvertDirectory(inputs, delivered, cancel);

        // A cancelled conversion gets no summary, as its counts would be partial. With 5 fresh
        // snapshots of which 3 were shared, it reports 3 adopted and 2 copied; the first-ready
        // time stays -1 if every result was cached or failed.
        if (!cancel->load(std::memory_order_acquire)) {
            const qint64 terminalMs = timer.elapsed();
            postToWindow(window, [generation, fresh, linked, firstReadyMs, terminalMs](MainWindow *w) {
                if (w->cadRunGeneration != generation || !w->taskPanel)
                    return;
                w->taskPanel->appendDiagnosticLog(
                    QStringLiteral("INFO"),
                    QStringLiteral("ODA directory input finished with %1 streamed snapshot(s): %2 zero-copy adopted, "
                                   "%3 copied; first ready at %4 ms, terminal at %5 ms.")
                        .arg(fresh)
                        .arg(linked)
                        .arg(fresh - linked)
                        .arg(firstReadyMs)
                        .arg(terminalMs));
            });
        }
        DwgConverter::endInputBatchPipeline();
        // Posted after a cancel too, or preconversionActive would stay set. Being posted last, it
        // reaches the GUI thread behind the results, which are queued to the same object.
        postToWindow(window, [generation, cancel](MainWindow *w) { w->finishCadPreconversion(generation, cancel); });
    });
}

void MainWindow::handleCadPreconversionResults(const QList<BatchFileItem> &items,
                                               const QList<DwgBatchConversionResult> &results, quint64 generation,
                                               qint64 milliseconds)
{
    // A result can still be in the event queue when the run is stopped or replaced; it must not
    // add drawings to the queue then.
    if (generation != cadRunGeneration || m_cadRun->stopRequested || !m_cadRun->active)
        return;
    if (milliseconds >= 0 && taskPanel) {
        const auto usable = std::count_if(results.cbegin(), results.cend(),
                                          [](const DwgBatchConversionResult &r) { return r.success; });
        taskPanel->appendDiagnosticLog(QStringLiteral("INFO"),
                                       QStringLiteral("ODA input batch confirmed: %1/%2 usable DXF snapshot(s) in %3 ms.")
                                           .arg(usable)
                                           .arg(items.size())
                                           .arg(milliseconds));
    }
    // Each item ends in one of three ways: queued with its snapshot, queued as the original DXF,
    // or counted as failed. A DWG has no second reader to fall back on.
    for (qsizetype i = 0; i < items.size(); ++i) {
        const BatchFileItem &item = items.at(i);
        // value() yields a default result when the list is shorter than the items, where at()
        // would read past its end.
        const DwgBatchConversionResult result = results.value(i);
        const QString input = QFileInfo(item.inputPath).absoluteFilePath();
        // Removed whatever the outcome, since this input is no longer waiting for the converter.
        m_cadRun->dwg.preconvertingInputs.remove(input);
        if (result.success) {
            // Lease and path are kept under the same absolute path, the key
            // releaseCadSnapshotLease removes them by.
            if (result.lease)
                m_cadRun->dwg.snapshotLeases.insert(input, result.lease);
            if (!result.dxfPath.isEmpty())
                m_cadRun->dwg.snapshotPaths.insert(input, result.dxfPath);
            // Drawings enter the queue in the order they become ready, not in the order of the
            // plan.
            m_cadRun->queue.files.append(item);
            updateCadPreflightTask(item.inputPath, QStringLiteral("Running"), 1,
                                   result.cached ? tr("已复用转换缓存，等待精确计费") : tr("图纸转换完成，等待精确计费"),
                                   false);
            if (result.retried && taskPanel)
                taskPanel->appendDiagnosticLog(QStringLiteral("WARNING"),
                                               tr("%1 已使用原目录单文件转换回退。").arg(item.relativeInputPath));
        } else if (QFileInfo(item.inputPath).suffix().compare(QLatin1String("dxf"), Qt::CaseInsensitive) == 0) {
            // The pipeline's own code-page-aware reader takes the DXF as it is.
            m_cadRun->queue.files.append(item);
            updateCadPreflightTask(item.inputPath, QStringLiteral("Running"), 1,
                                   tr("ODA normalization unavailable; using compatible DXF reader"), false);
            if (taskPanel)
                taskPanel->appendDiagnosticLog(
                    QStringLiteral("WARNING"),
                    QStringLiteral("%1 will use the native code-page-aware DXF reader: %2")
                        .arg(item.relativeInputPath, result.errorMessage));
        } else {
            updateCadPreflightTask(item.inputPath, QStringLiteral("Failed"), 1, tr("图纸批量转换失败"), true);
            // This drawing never enters the queue, so no later task end would count it; both
            // totals go up here.
            ++m_cadRun->totals.ended;
            ++m_cadRun->totals.failed;
            // The converter's own message goes to the diagnostic log, while the user's log and the
            // failure record get the reworded reason.
            const QString reason = result.errorMessage.isEmpty()
                ? tr("ODA 未生成可用的 DXF 快照")
                : CadRunRecords::userFailureReason(result.errorMessage);
            if (taskPanel && !result.errorMessage.isEmpty())
                taskPanel->appendDiagnosticLog(QStringLiteral("ERROR"), QStringLiteral("%1: %2").arg(
                                                                           item.relativeInputPath, result.errorMessage));
            m_cadRun->totals.failures.append(recordCadFailure(item.inputPath, item.outputPath, tr("图纸转换"),
                                                     QStringLiteral("CAD-C101"), reason));
            if (taskPanel)
                taskPanel->appendLog(QStringLiteral("ERROR"), tr("%1 转换失败：%2").arg(item.relativeInputPath, reason));
        }
    }
    // Done after the loop, so that progress and dispatch see all the results of this call.
    updateBatchProgress();
    dispatchCadBatchQueue();
}

// Ends the conversion phase on the GUI thread. A run that is still going moves on to its queues; a
// stopped one is checked for being finished.
void MainWindow::finishCadPreconversion(quint64 generation, const std::shared_ptr<std::atomic<bool>> &cancel)
{
    if (generation != cadRunGeneration)
        return;
    // Only the flag of this conversion is cleared; one set by a later start stays in place.
    if (m_cadRun->dwg.preconversionCancel == cancel)
        m_cadRun->dwg.preconversionCancel.reset();
    // Must be cleared before the dispatch below, because dispatchDeferredDwgOutputQueue returns
    // while it is set.
    m_cadRun->dwg.preconversionActive = false;
    m_cadRun->dwg.preconvertingInputs.clear();
    if (!m_cadRun->stopRequested && m_cadRun->active) {
        if (taskPanel) {
            taskPanel->appendDiagnosticLog(
                QStringLiteral("INFO"),
                QStringLiteral("All CAD input conversions reached a terminal state; enabling deferred output."));
            taskPanel->appendLog(QStringLiteral("INFO"), tr("文件夹输入转换阶段已完成。"));
        }
        // The input queue goes first, so that the output queue judges whether more drawings will
        // come only after waiting files had their chance to start.
        dispatchCadBatchQueue();
        dispatchDeferredDwgOutputQueue();
        return;
    }
    // The converter may have been the last thing a stopped run was waiting for, so the end of the
    // run is tried here.
    finishCadRunIfIdle();
}

// Starts at most one converter run for the translated drawings waiting in deferredOrder. It can be
// called at any time: when the conditions are not met it changes nothing, and a later call tries
// again.
void MainWindow::dispatchDeferredDwgOutputQueue()
{
    if (!m_cadRun->active || m_cadRun->stopRequested || m_cadRun->dwg.preconversionActive || !m_cadRun->dwg.outputBatchOpen)
        return;
    // Only one output run goes at a time; the next waits until every task of this one has left
    // outputsInFlight.
    if (!m_cadRun->dwg.outputsInFlight.isEmpty() || m_cadRun->dwg.deferredOrder.isEmpty())
        return;
    // Drained means that no file is queued, pending, in preflight or being translated. With 7
    // drawings waiting and one still in translation the method returns; once that one has ended, a
    // further call sends what is there. A pause for points also lets a short run go, since new
    // drawings may be long in coming.
    const bool drained = m_cadRun->queue.files.isEmpty() && !m_cadRun->queue.pendingFile && !m_cadRun->queue.preflightActive
        && m_cadRun->tasks.batch.isEmpty();
    // One converter run per 20 drawings, unless nothing else will come.
    if (m_cadRun->dwg.deferredOrder.size() < kDwgOutputRunSize && !drained && !m_cadRun->queue.pausedForBalance)
        return;

    // Taken out of the order before the loop, so that no other call can pick the same tasks. 45
    // waiting drawings go as 20, 20 and, once drained or paused, 5.
    const QStringList taken = m_cadRun->dwg.deferredOrder.mid(0, kDwgOutputRunSize);
    m_cadRun->dwg.deferredOrder.remove(0, taken.size());
    QStringList taskIds;
    QList<DwgOutputConversionRequest> requests;
    for (const QString &taskId : taken) {
        const auto result = m_cadRun->dwg.deferredResults.constFind(taskId);
        const auto destination = m_cadRun->dwg.deferredTasks.constFind(taskId);
        // Until the DWG exists, the result's output path names the staged DXF; the final DWG path
        // is kept in deferredTasks.
        const QString staged = result != m_cadRun->dwg.deferredResults.cend() ? result->write.outputPath : QString();
        if (result != m_cadRun->dwg.deferredResults.cend() && destination != m_cadRun->dwg.deferredTasks.cend() && !staged.isEmpty()
            && QFileInfo::exists(staged)) {
            // The stored result and destination stay in their maps while the converter works;
            // completeDeferredDwgOutput takes them out. Requests and task ids are appended
            // together, so their indexes match.
            m_cadRun->dwg.outputsInFlight.insert(taskId);
            requests.append({staged, destination.value()});
            taskIds.append(taskId);
            updateTaskStatus(taskId, TaskStatus::Running, 97, tr("正在生成 DWG 输出"), -1);
            continue;
        }
        // A parked task returns to the batch set before its end is handled, so that the handler
        // meets it as a batch task.
        if (m_cadRun->dwg.parkedBatchTasks.remove(taskId))
            m_cadRun->tasks.batch.insert(taskId);
        m_cadRun->dwg.deferredResults.remove(taskId);
        m_cadRun->dwg.deferredTasks.remove(taskId);
        handleCadTaskFailed(taskId, tr("翻译后的 DXF 暂存文件不存在"));
    }
    // With nothing handed to the converter, no result will come back to trigger the next run. The
    // retry goes through the event loop and not by recursion, so many missing files do not deepen
    // the stack.
    if (requests.isEmpty()) {
        QTimer::singleShot(0, this, &MainWindow::dispatchDeferredDwgOutputQueue);
        return;
    }
    if (taskPanel)
        taskPanel->appendDiagnosticLog(
            QStringLiteral("INFO"),
            QStringLiteral("ODA directory output started with %1 translated drawing(s).").arg(requests.size()));
    const QPointer<MainWindow> window(this);
    (void)QtConcurrent::run([window, taskIds, requests]() {
        QElapsedTimer timer;
        timer.start();
        const QList<DwgConversionResult> results = DwgConverter::convertFromDxfBatch(requests);
        const qint64 milliseconds = timer.elapsed();
        // The results are matched by task id alone; an id whose stored result is gone is passed
        // over in completeDeferredDwgOutput.
        postToWindow(window, [taskIds, results, milliseconds](MainWindow *w) {
            w->handleDeferredDwgOutputResults(taskIds, results, milliseconds);
        });
    });
}

void MainWindow::handleDeferredDwgOutputResults(const QStringList &taskIds, const QList<DwgConversionResult> &results,
                                                qint64 milliseconds)
{
    if (taskPanel) {
        const auto linked = std::count_if(results.cbegin(), results.cend(),
                                          [](const DwgConversionResult &r) { return r.inputLinked; });
        taskPanel->appendDiagnosticLog(
            QStringLiteral("INFO"),
            QStringLiteral("ODA directory output finished for %1 drawing(s) in %2 ms; %3 translated DXF input(s) were "
                           "hard-linked.")
                .arg(taskIds.size())
                .arg(milliseconds)
                .arg(linked));
    }
    // Also keeps the division below from dividing by zero.
    if (taskIds.isEmpty())
        return;
    // The converter reports one time for the whole run, so each drawing is given an equal part,
    // rounded down: 12500 ms over 8 drawings gives 1562 ms each.
    const qint64 share = milliseconds / taskIds.size();
    for (qsizetype i = 0; i < taskIds.size(); ++i) {
        const DwgConversionResult result = results.value(i);
        completeDeferredDwgOutput(taskIds.at(i), result.success, result.errorMessage, share);
    }
}

// Brings a deferred task to its one end: cancelled, completed with the DWG, completed with a
// translated DXF in its place, or failed when neither could be written.
void MainWindow::completeDeferredDwgOutput(const QString &taskId, bool success, const QString &error,
                                           qint64 milliseconds)
{
    // Comes first on every path, because an id left behind would block all further output runs.
    m_cadRun->dwg.outputsInFlight.remove(taskId);
    if (!m_cadRun->dwg.deferredResults.contains(taskId)) {
        dispatchDeferredDwgOutputQueue();
        return;
    }
    // take() removes the entries, so a second call for the same task finds nothing and cannot end
    // it twice.
    TaskResult result = m_cadRun->dwg.deferredResults.take(taskId);
    const QString destination = m_cadRun->dwg.deferredTasks.take(taskId);
    const QString staged = result.write.outputPath;
    if (m_cadRun->dwg.parkedBatchTasks.remove(taskId))
        m_cadRun->tasks.batch.insert(taskId);
    const qint64 share = std::max<qint64>(0, milliseconds);
    // Replaces the staged path by the final one in the result and in its unresolved records, and
    // adds the conversion time to both durations. It has to run before handleCadTaskCompleted,
    // which would otherwise get the path of a removed file.
    const auto deliver = [&](const QString &outputPath) {
        result.write.outputPath = outputPath;
        for (UnresolvedTranslationRecord &record : result.unresolvedRecords)
            record.outputFile = outputPath;
        result.elapsedMs += share;
        result.write.elapsedMs += share;
    };

    // Tested before success: a drawing whose conversion ends after the stop counts as cancelled.
    if (m_cadRun->stopRequested) {
        QFile::remove(staged);
        handleCadTaskCancelled(taskId);
    } else if (success) {
        QFile::remove(staged);
        deliver(destination);
        handleCadTaskCompleted(taskId, result);
    } else {
        const QFileInfo target(destination);
        // completeBaseName() cuts only the last suffix, so "plan.v2.dwg" falls back to
        // "plan.v2.dxf" in the same folder.
        const QString fallback = target.dir().filePath(target.completeBaseName() + QStringLiteral(".dxf"));
        const QString reason = error.isEmpty() ? tr("ODA 未能生成 DWG 文件") : error;
        // Through a save file: a file already at the fallback's name stays
        // whole until the translated copy is complete and takes its place.
        QString copyError;
        const bool copied = zvk::files::copyFileCommitted(staged, fallback, &copyError);
        // The staged file is the source of the copy, so it is removed only after the attempt.
        QFile::remove(staged);
        if (copied) {
            // The translation itself is there, so the task completes with a warning and the
            // dxfFallback mark instead of failing.
            deliver(fallback);
            result.dxfFallback = true;
            result.warningText = tr("DWG 未生成，已输出译文 DXF：%1").arg(QFileInfo(fallback).fileName());
            if (taskPanel)
                taskPanel->appendDiagnosticLog(QStringLiteral("WARNING"),
                                               QStringLiteral("[%1] %2").arg(CadRunLog::shortId(taskId), reason));
            handleCadTaskCompleted(taskId, result);
        } else {
            if (taskPanel && !copyError.isEmpty())
                taskPanel->appendDiagnosticLog(QStringLiteral("WARNING"),
                                               QStringLiteral("[%1] %2: %3").arg(CadRunLog::shortId(taskId), fallback, copyError));
            handleCadTaskFailed(taskId, tr("无法生成 DWG，且无法输出译文 DXF。%1").arg(reason));
        }
    }
    // Fires once control is back in the event loop, normally after the caller's loop over the
    // whole run, when outputsInFlight is empty again. A direct call would return early for all but
    // the last drawing.
    QTimer::singleShot(0, this, &MainWindow::dispatchDeferredDwgOutputQueue);
}

// Cancels the drawings still waiting for an output run. Those already with the converter are left
// alone; they end through completeDeferredDwgOutput when their results arrive.
void MainWindow::cancelQueuedDeferredDwgOutputs()
{
    // The order is emptied first, so that nothing called from the loop can dispatch these tasks,
    // and the loop walks a list of its own.
    const QStringList waiting = std::exchange(m_cadRun->dwg.deferredOrder, QStringList());
    for (const QString &taskId : waiting) {
        const auto result = m_cadRun->dwg.deferredResults.constFind(taskId);
        // No converter run will read this staged DXF any more, and the path is lost once the
        // stored result is removed below.
        if (result != m_cadRun->dwg.deferredResults.cend() && !result->write.outputPath.isEmpty())
            QFile::remove(result->write.outputPath);
        m_cadRun->dwg.deferredResults.remove(taskId);
        m_cadRun->dwg.deferredTasks.remove(taskId);
        if (m_cadRun->dwg.parkedBatchTasks.remove(taskId))
            m_cadRun->tasks.batch.insert(taskId);
        handleCadTaskCancelled(taskId);
    }
}

// Lets go of the run's hold on an input's snapshot. The path is dropped along with the lease, so
// that it is not used once the snapshot is no longer held. An input without a snapshot is simply
// not found, and nothing happens.
void MainWindow::releaseCadSnapshotLease(const QString &inputPath)
{
    const QString key = QFileInfo(inputPath).absoluteFilePath();
    m_cadRun->dwg.snapshotLeases.remove(key);
    m_cadRun->dwg.snapshotPaths.remove(key);
}
