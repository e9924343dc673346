#pragma once

#include "app/window/MainWindow.h"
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
    explicit CadDwgProbe(MainWindow &window) : w(window) {}

    QComboBox *outputFormat() const { return w.drawingView()->findChild<QComboBox *>(QStringLiteral("cadOutputFormat")); }

    // A folder run in progress whose queue does not move on by itself: a
    // billing preflight is under way.
    void runFolderBatch(int plannedFiles)
    {
        w.cadRun().active = true;
        w.cadRun().stopRequested = false;
        w.cadRun().totals.planned = plannedFiles;
        w.cadRun().queue.preflightActive = true;
    }
    void setPreflightActive(bool active) { w.cadRun().queue.preflightActive = active; }
    void setPreflightFile(const BatchFileItem &item) { w.cadRun().queue.preflightFile = item; }
    void setPendingFile(const BatchFileItem &item) { w.cadRun().queue.pendingFile = CadPendingBatchFile{item, {}, {}}; }
    void setPausedForBalance(bool paused) { w.cadRun().queue.pausedForBalance = paused; }
    void setOutputBatchOpen(bool open) { w.cadRun().dwg.outputBatchOpen = open; }
    void setQueue(const QList<BatchFileItem> &items) { w.cadRun().queue.files = items; }
    void setConverting(const QSet<QString> &inputs)
    {
        w.cadRun().dwg.preconversionActive = !inputs.isEmpty();
        w.cadRun().dwg.preconvertingInputs = inputs;
    }
    void setPreconversionCancel(const std::shared_ptr<std::atomic<bool>> &flag) { w.cadRun().dwg.preconversionCancel = flag; }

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
        result.write.elapsedMs = elapsedMs;
        w.cadRun().dwg.deferredResults.insert(taskId, result);
        w.cadRun().dwg.deferredTasks.insert(taskId, destination);
        w.cadRun().dwg.deferredOrder.append(taskId);
        w.cadRun().dwg.parkedBatchTasks.insert(taskId);
        w.cadRun().tasks.batchProgress.insert(taskId, 96);
        TaskConfig config;
        config.inputPath = QFileInfo(destination).dir().filePath(QFileInfo(destination).completeBaseName()
                                                                 + QStringLiteral(".source.dwg"));
        config.outputPath = destination;
        config.cadOutputFormat = CadOutputFormat::Dwg;
        config.deferDwgOutput = true;
        config.deferredDxfPath = stagedDxf;
        w.cadRun().tasks.configs.insert(taskId, config);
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
        w.cadRun().tasks.configs.insert(taskId, config);
        w.cadRun().dwg.deferredTasks.insert(taskId, destination);
        w.cadRun().tasks.running.insert(taskId);
        w.cadRun().tasks.batch.insert(taskId);
        w.cadRun().tasks.batchProgress.insert(taskId, 0);
        if (w.drawingView()->taskPanel())
            w.drawingView()->taskPanel()->addTask(taskId, displayName, false);
    }
    void setWorkFolder(const QString &folder) { w.cadRun().dwg.workFolder = folder; }
    QString workFolder() const { return w.cadRun().dwg.workFolder; }
    void handleOutputResults(const QStringList &taskIds, const QList<DwgConversionResult> &results, qint64 ms)
    {
        w.cadRun().handleDeferredOutputResults(taskIds, results, ms);
    }

    QList<BatchFileItem> queue() const { return w.cadRun().queue.files; }
    bool preconversionActive() const { return w.cadRun().dwg.preconversionActive; }
    bool hasPreconversionCancel() const { return w.cadRun().dwg.preconversionCancel != nullptr; }
    QHash<QString, QString> snapshotPaths() const { return w.cadRun().dwg.snapshotPaths; }
    int snapshotLeaseCount() const { return int(w.cadRun().dwg.snapshotLeases.size()); }
    QStringList deferredOrder() const { return w.cadRun().dwg.deferredOrder; }
    QSet<QString> outputsInFlight() const { return w.cadRun().dwg.outputsInFlight; }
    int deferredResultCount() const { return int(w.cadRun().dwg.deferredResults.size()); }
    QSet<QString> batchTasks() const { return w.cadRun().tasks.batch; }
    QSet<QString> parkedTasks() const { return w.cadRun().dwg.parkedBatchTasks; }
    QHash<QString, QString> preflightTasks() const { return w.cadRun().preflightTasks; }
    int endedFiles() const { return w.cadRun().totals.ended; }
    int failedFiles() const { return w.cadRun().totals.failed; }
    int cancelledFiles() const { return w.cadRun().totals.cancelled; }
    int failureNotes() const { return int(w.cadRun().totals.failures.size()); }
    QStringList failureReasons() const
    {
        QStringList reasons;
        for (const CadFailureArtifact &failure : w.cadRun().totals.failures)
            reasons << failure.reason;
        return reasons;
    }

private:
    MainWindow &w;
};
