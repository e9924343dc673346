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
        w.m_cadRun->active = true;
        w.m_cadRun->stopRequested = false;
        w.m_cadRun->totals.planned = plannedFiles;
        w.m_cadRun->queue.preflightActive = true;
    }
    void setPreflightActive(bool active) { w.m_cadRun->queue.preflightActive = active; }
    void setPreflightFile(const BatchFileItem &item) { w.m_cadRun->queue.preflightFile = item; }
    void setPendingFile(const BatchFileItem &item) { w.m_cadRun->queue.pendingFile = CadPendingBatchFile{item, {}, {}}; }
    void setPausedForBalance(bool paused) { w.m_cadRun->queue.pausedForBalance = paused; }
    void setOutputBatchOpen(bool open) { w.m_cadRun->dwg.outputBatchOpen = open; }
    void setQueue(const QList<BatchFileItem> &items) { w.m_cadRun->queue.files = items; }
    void setConverting(const QSet<QString> &inputs)
    {
        w.m_cadRun->dwg.preconversionActive = !inputs.isEmpty();
        w.m_cadRun->dwg.preconvertingInputs = inputs;
    }
    void setPreconversionCancel(const std::shared_ptr<std::atomic<bool>> &flag) { w.m_cadRun->dwg.preconversionCancel = flag; }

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
        w.m_cadRun->dwg.deferredResults.insert(taskId, result);
        w.m_cadRun->dwg.deferredTasks.insert(taskId, destination);
        w.m_cadRun->dwg.deferredOrder.append(taskId);
        w.m_cadRun->dwg.parkedBatchTasks.insert(taskId);
        w.m_cadRun->tasks.batchProgress.insert(taskId, 96);
        TaskConfig config;
        config.inputPath = QFileInfo(destination).dir().filePath(QFileInfo(destination).completeBaseName()
                                                                 + QStringLiteral(".source.dwg"));
        config.outputPath = destination;
        config.cadOutputFormat = CadOutputFormat::Dwg;
        config.deferDwgOutput = true;
        config.deferredDxfPath = stagedDxf;
        w.m_cadRun->tasks.configs.insert(taskId, config);
        if (w.taskPanel)
            w.taskPanel->addTask(taskId, QFileInfo(destination).fileName(), false);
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
        w.m_cadRun->tasks.configs.insert(taskId, config);
        w.m_cadRun->dwg.deferredTasks.insert(taskId, destination);
        w.m_cadRun->tasks.running.insert(taskId);
        w.m_cadRun->tasks.batch.insert(taskId);
        w.m_cadRun->tasks.batchProgress.insert(taskId, 0);
        if (w.taskPanel)
            w.taskPanel->addTask(taskId, displayName, false);
    }
    void setWorkFolder(const QString &folder) { w.m_cadRun->dwg.workFolder = folder; }
    QString workFolder() const { return w.m_cadRun->dwg.workFolder; }
    void handleOutputResults(const QStringList &taskIds, const QList<DwgConversionResult> &results, qint64 ms)
    {
        w.handleDeferredDwgOutputResults(taskIds, results, ms);
    }

    QList<BatchFileItem> queue() const { return w.m_cadRun->queue.files; }
    bool preconversionActive() const { return w.m_cadRun->dwg.preconversionActive; }
    bool hasPreconversionCancel() const { return w.m_cadRun->dwg.preconversionCancel != nullptr; }
    QHash<QString, QString> snapshotPaths() const { return w.m_cadRun->dwg.snapshotPaths; }
    int snapshotLeaseCount() const { return int(w.m_cadRun->dwg.snapshotLeases.size()); }
    QStringList deferredOrder() const { return w.m_cadRun->dwg.deferredOrder; }
    QSet<QString> outputsInFlight() const { return w.m_cadRun->dwg.outputsInFlight; }
    int deferredResultCount() const { return int(w.m_cadRun->dwg.deferredResults.size()); }
    QSet<QString> batchTasks() const { return w.m_cadRun->tasks.batch; }
    QSet<QString> parkedTasks() const { return w.m_cadRun->dwg.parkedBatchTasks; }
    QHash<QString, QString> preflightTasks() const { return w.m_cadRun->preflightTasks; }
    int endedFiles() const { return w.m_cadRun->totals.ended; }
    int failedFiles() const { return w.m_cadRun->totals.failed; }
    int cancelledFiles() const { return w.m_cadRun->totals.cancelled; }
    int failureNotes() const { return int(w.m_cadRun->totals.failures.size()); }
    QStringList failureReasons() const
    {
        QStringList reasons;
        for (const CadFailureArtifact &failure : w.m_cadRun->totals.failures)
            reasons << failure.reason;
        return reasons;
    }

private:
    MainWindow &w;
};
