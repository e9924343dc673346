/*
 * Puts a window's CAD run into a chosen mid-batch state and reads back what the run made of it, so
 * a test can enter the folder workflow at any stage. The setters write straight into the run's
 * queue, dwg, tasks and totals state through CadRunInternals; nothing is dispatched by them, so a
 * test then calls a run method or stops the window to make the run act. Call runFolderBatch before
 * the other queue setters, because it switches the preflight flag back on. The readers look at the
 * same live state.
 */
#pragma once

#include "app/window/MainWindow.h"
#include "app/CadRunInternals.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>

// Reads and sets the folder run state that the DWG pre-conversion and the
// deferred DWG output work on, in the window's run object.
class CadDwgProbe
{
public:
    // Only a reference is kept, so the window must outlive the probe.
    explicit CadDwgProbe(MainWindow &window) : w(window) {}

    // Searched by object name on each call; null if no combo box below the view has that name.
    QComboBox *outputFormat() const { return w.drawingView()->findChild<QComboBox *>(QStringLiteral("cadOutputFormat")); }

    // A folder run in progress whose queue does not move on by itself: a
    // billing preflight is under way.
    void runFolderBatch(int plannedFiles)
    {
        CadRunInternals::active(w.cadRun()) = true;
        CadRunInternals::stopRequested(w.cadRun()) = false;
        CadRunInternals::totals(w.cadRun()).planned = plannedFiles;
        CadRunInternals::queue(w.cadRun()).preflightActive = true;
    }
    // False after runFolderBatch leaves the batch with nothing else to do, so 3 waiting outputs
    // start at once; with true, 19 keep waiting for a 20th.
    void setPreflightActive(bool active) { CadRunInternals::queue(w.cadRun()).preflightActive = active; }
    void setPreflightFile(const BatchFileItem &item) { CadRunInternals::queue(w.cadRun()).preflightFile = item; }
    void setPendingFile(const BatchFileItem &item) { CadRunInternals::queue(w.cadRun()).pendingFile = CadPendingBatchFile{item, {}, {}}; }
    void setPausedForBalance(bool paused) { CadRunInternals::queue(w.cadRun()).pausedForBalance = paused; }
    // Sets the run's flag only. The converter's side is opened separately with
    // DwgConverter::beginOutputBatchPipeline.
    void setOutputBatchOpen(bool open) { CadRunInternals::dwg(w.cadRun()).outputBatchOpen = open; }
    void setQueue(const QList<BatchFileItem> &items) { CadRunInternals::queue(w.cadRun()).files = items; }
    void setConverting(const QSet<QString> &inputs)
    {
        // Derived from the set, so the flag and the inputs cannot disagree: an empty set means no
        // pre-conversion.
        CadRunInternals::dwg(w.cadRun()).preconversionActive = !inputs.isEmpty();
        CadRunInternals::dwg(w.cadRun()).preconvertingInputs = inputs;
    }
    void setPreconversionCancel(const std::shared_ptr<std::atomic<bool>> &flag) { CadRunInternals::dwg(w.cadRun()).preconversionCancel = flag; }

    // A translated batch task parked for its DWG output, as the result
    // handler leaves it.
    void parkDeferredTask(const QString &taskId, const QString &stagedDxf, const QString &destination,
                          qint64 elapsedMs = 0)
    {
        TaskResult result;
        result.taskId = taskId;
        result.status = TaskStatus::Completed;
        result.write.success = true;
        result.write.outputPath = stagedDxf;
        result.elapsedMs = elapsedMs;
        // The output run's share is added to this time: 10 ms here plus 1000 ms from the run is
        // logged as 1010 ms.
        result.write.elapsedMs = elapsedMs;
        CadRunInternals::dwg(w.cadRun()).deferredResults.insert(taskId, result);
        CadRunInternals::dwg(w.cadRun()).deferredTasks.insert(taskId, destination);
        // The order is a list, so an id parked twice stands in it twice.
        CadRunInternals::dwg(w.cadRun()).deferredOrder.append(taskId);
        CadRunInternals::dwg(w.cadRun()).parkedBatchTasks.insert(taskId);
        CadRunInternals::tasks(w.cadRun()).batchProgress.insert(taskId, 96);
        TaskConfig config;
        // Only a path, no file is created: out/plan.dwg gives out/plan.source.dwg beside it.
        config.inputPath = QFileInfo(destination).dir().filePath(QFileInfo(destination).completeBaseName()
                                                                 + QStringLiteral(".source.dwg"));
        config.outputPath = destination;
        config.cadOutputFormat = CadOutputFormat::Dwg;
        config.deferDwgOutput = true;
        config.deferredDxfPath = stagedDxf;
        CadRunInternals::tasks(w.cadRun()).configs.insert(taskId, config);
        if (w.drawingView()->taskPanel())
            w.drawingView()->taskPanel()->addTask(taskId, QFileInfo(destination).fileName(), false);
    }
    // A submitted batch task whose DWG output is deferred, as the submission
    // leaves it.
    void submitDeferredTask(const QString &taskId, const QString &inputPath, const QString &destination,
                            const QString &displayName)
    {
        TaskConfig config;
        config.inputPath = inputPath;
        config.outputPath = destination;
        config.cadOutputFormat = CadOutputFormat::Dwg;
        config.deferDwgOutput = true;
        // Unlike a parked task, this one has no result, no staged DXF path and no place in
        // deferredOrder, so it counts as still running.
        CadRunInternals::tasks(w.cadRun()).configs.insert(taskId, config);
        CadRunInternals::dwg(w.cadRun()).deferredTasks.insert(taskId, destination);
        CadRunInternals::tasks(w.cadRun()).running.insert(taskId);
        CadRunInternals::tasks(w.cadRun()).batch.insert(taskId);
        CadRunInternals::tasks(w.cadRun()).batchProgress.insert(taskId, 0);
        if (w.drawingView()->taskPanel())
            w.drawingView()->taskPanel()->addTask(taskId, displayName, false);
    }
    void setWorkFolder(const QString &folder) { CadRunInternals::dwg(w.cadRun()).workFolder = folder; }
    QString workFolder() const { return CadRunInternals::dwg(w.cadRun()).workFolder; }
    void handleOutputResults(const QStringList &taskIds, const QList<DwgConversionResult> &results, qint64 ms)
    {
        // Enters the run where a finished converter run reports back, so no converter has to
        // start.
        w.cadRun().handleDeferredOutputResults(taskIds, results, ms);
    }

    // Returns a copy, so a waiting test must call it again to see the queue grow.
    QList<BatchFileItem> queue() const { return CadRunInternals::queue(w.cadRun()).files; }
    bool preconversionActive() const { return CadRunInternals::dwg(w.cadRun()).preconversionActive; }
    bool hasPreconversionCancel() const { return CadRunInternals::dwg(w.cadRun()).preconversionCancel != nullptr; }
    // Keyed by the input's absolute path, as preflightTasks is; the value is the converted DXF.
    QHash<QString, QString> snapshotPaths() const { return CadRunInternals::dwg(w.cadRun()).snapshotPaths; }
    int snapshotLeaseCount() const { return int(CadRunInternals::dwg(w.cadRun()).snapshotLeases.size()); }
    QStringList deferredOrder() const { return CadRunInternals::dwg(w.cadRun()).deferredOrder; }
    // Ids leave deferredOrder when a run takes them: with 25 waiting, 20 are here and 5 stay in
    // the order.
    QSet<QString> outputsInFlight() const { return CadRunInternals::dwg(w.cadRun()).outputsInFlight; }
    int deferredResultCount() const { return int(CadRunInternals::dwg(w.cadRun()).deferredResults.size()); }
    QSet<QString> batchTasks() const { return CadRunInternals::tasks(w.cadRun()).batch; }
    QSet<QString> parkedTasks() const { return CadRunInternals::dwg(w.cadRun()).parkedBatchTasks; }
    QHash<QString, QString> preflightTasks() const { return CadRunInternals::preflightTasks(w.cadRun()); }
    // Failed and cancelled files count here too, so one failed conversion raises both ended and
    // failed by 1.
    int endedFiles() const { return CadRunInternals::totals(w.cadRun()).ended; }
    int failedFiles() const { return CadRunInternals::totals(w.cadRun()).failed; }
    int cancelledFiles() const { return CadRunInternals::totals(w.cadRun()).cancelled; }
    int failureNotes() const { return int(CadRunInternals::totals(w.cadRun()).failures.size()); }
    QStringList failureReasons() const
    {
        // Keeps the recorded order and repeated reasons; empty when nothing failed.
        QStringList reasons;
        for (const CadFailureArtifact &failure : CadRunInternals::totals(w.cadRun()).failures)
            reasons << failure.reason;
        return reasons;
    }

private:
    MainWindow &w;
};
