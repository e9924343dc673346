#pragma once

#include "app/window/MainWindow.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>

// Reads and sets the folder run state that the DWG pre-conversion and the
// deferred DWG output work on; the tests' only way past the window's
// public interface.
class CadDwgProbe
{
public:
    explicit CadDwgProbe(MainWindow &window) : w(window) {}

    QComboBox *outputFormat() const { return w.outputFormatCombo; }

    // A folder run in progress whose queue does not move on by itself: a
    // billing preflight is under way.
    void runFolderBatch(int plannedFiles)
    {
        w.cadRunActive = true;
        w.cadStopRequested = false;
        w.cadBatchPlannedFiles = plannedFiles;
        w.cadBatchPreflightActive = true;
    }
    void setPreflightActive(bool active) { w.cadBatchPreflightActive = active; }
    void setPreflightFile(const BatchFileItem &item) { w.cadBatchPreflightFile = item; }
    void setPendingFile(const BatchFileItem &item) { w.cadBatchPendingFile = CadPendingBatchFile{item, {}, {}}; }
    void setPausedForBalance(bool paused) { w.cadBatchPausedForBalance = paused; }
    void setOutputBatchOpen(bool open) { w.cadOutputBatchOpen = open; }
    void setQueue(const QList<BatchFileItem> &items) { w.cadBatchQueue = items; }
    void setConverting(const QSet<QString> &inputs)
    {
        w.cadPreconversionActive = !inputs.isEmpty();
        w.cadPreconvertingInputs = inputs;
    }
    void setPreconversionCancel(const std::shared_ptr<std::atomic<bool>> &flag) { w.cadPreconversionCancel = flag; }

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
        w.cadDeferredDwgResults.insert(taskId, result);
        w.cadDeferredDwgTasks.insert(taskId, destination);
        w.cadDeferredDwgOrder.append(taskId);
        w.cadParkedBatchTasks.insert(taskId);
        w.cadBatchTaskProgress.insert(taskId, 96);
        TaskConfig config;
        config.inputPath = QFileInfo(destination).dir().filePath(QFileInfo(destination).completeBaseName()
                                                                 + QStringLiteral(".source.dwg"));
        config.outputPath = destination;
        config.cadOutputFormat = CadOutputFormat::Dwg;
        config.deferDwgOutput = true;
        config.deferredDxfPath = stagedDxf;
        w.cadTaskConfigs.insert(taskId, config);
        if (w.taskPanel)
            w.taskPanel->addTask(taskId, QFileInfo(destination).fileName(), false);
    }
    void setWorkFolder(const QString &folder) { w.cadDwgWorkFolder = folder; }
    QString workFolder() const { return w.cadDwgWorkFolder; }
    void handleOutputResults(const QStringList &taskIds, const QList<DwgConversionResult> &results, qint64 ms)
    {
        w.handleDeferredDwgOutputResults(taskIds, results, ms);
    }

    QList<BatchFileItem> queue() const { return w.cadBatchQueue; }
    bool preconversionActive() const { return w.cadPreconversionActive; }
    bool hasPreconversionCancel() const { return w.cadPreconversionCancel != nullptr; }
    QHash<QString, QString> snapshotPaths() const { return w.cadSnapshotPaths; }
    int snapshotLeaseCount() const { return int(w.cadSnapshotLeases.size()); }
    QStringList deferredOrder() const { return w.cadDeferredDwgOrder; }
    QSet<QString> outputsInFlight() const { return w.cadDwgOutputsInFlight; }
    int deferredResultCount() const { return int(w.cadDeferredDwgResults.size()); }
    QSet<QString> batchTasks() const { return w.cadBatchTasks; }
    QSet<QString> parkedTasks() const { return w.cadParkedBatchTasks; }
    QHash<QString, QString> preflightTasks() const { return w.cadPreflightTasks; }
    int endedFiles() const { return w.cadBatchEndedFiles; }
    int failedFiles() const { return w.cadBatchFailedFiles; }
    int cancelledFiles() const { return w.cadBatchCancelledFiles; }
    int failureNotes() const { return int(w.cadBatchFailures.size()); }
    QStringList failureReasons() const
    {
        QStringList reasons;
        for (const CadFailureArtifact &failure : w.cadBatchFailures)
            reasons << failure.reason;
        return reasons;
    }

private:
    MainWindow &w;
};
