#pragma once

#include "app/window/MainWindow.h"
#include "ui/views/TranslationTaskPanel.h"
#include "ui/views/SearchableLanguageComboBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QSpinBox>

// Reads and sets the CAD run state of a window; the tests' only way past its
// public interface.
class CadRunProbe
{
public:
    explicit CadRunProbe(MainWindow &window) : w(window) {}

    QComboBox *source() const { return w.sourceLanguageCombo; }
    QComboBox *target() const { return w.targetLanguageCombo; }
    QComboBox *writeMode() const { return w.writeModeCombo; }
    QComboBox *outputFormat() const { return w.outputFormatCombo; }
    QComboBox *processingMode() const { return w.processingModeCombo; }
    QCheckBox *fileNames() const { return w.translateFileNamesCheck; }
    QSpinBox *fontScale() const { return w.fontScaleSpin; }

    QHash<QString, QString> preflightTasks() const { return w.m_cadRun->preflightTasks; }
    bool hasApprovedPreflight() const { return w.m_cadRun->approvedPreflight.has_value(); }
    void approve(const TelvoApp::TranslationBillingPreflight &preflight) { w.m_cadRun->approvedPreflight = preflight; }
    int pendingRecoveredSettlements() const { return w.cadRecovery.pending; }
    QStringList recoveredSettlementKeys() const { return w.cadRecovery.settlements.keys(); }
    bool hasRecoveryContinuation() const { return bool(w.cadRecovery.continuation); }
    QString dwgWorkFolder() const { return w.m_cadRun->dwg.workFolder; }
    QHash<QString, TaskConfig> taskConfigs() const { return w.m_cadRun->tasks.configs; }
    QSet<QString> checkpointTasks() const { return w.m_cadRun->tasks.checkpoint; }
    QSet<QString> runningTasks() const { return w.m_cadRun->tasks.running; }
    QHash<QString, qint64> billedPages() const { return w.m_cadRun->tasks.billedPages; }
    GlossarySnapshot glossary() const { return w.m_cadRun->glossary; }
    void setActiveBatch(const QString &batchId) { w.activeCadBatchId = batchId; }
    void setRunActive(bool active) { w.m_cadRun->active = active; }
    void setAccessPending(bool pending) { w.m_cadRun->accessPending = pending; }
    void markSettling(const QString &taskId) { w.m_cadRun->tasks.settling.insert(taskId, TaskResult()); }
    void addRunningTask(const QString &taskId) { w.m_cadRun->tasks.running.insert(taskId); }
    void setBillingGroup(const QString &name, int files)
    {
        w.m_cadRun->billingGroup.active = true;
        w.m_cadRun->billingGroup.name = name;
        w.m_cadRun->billingGroup.fileCount = files;
    }

    // Task results: books a task as an accepted submission does, for a
    // scheduler that runs none (the test emits its signals).
    void adoptTask(const QString &taskId, const TaskConfig &config, const QString &displayName, bool batchTask)
    {
        w.m_cadRun->tasks.configs.insert(taskId, config);
        if (!w.activeCadBatchId.isEmpty())
            w.m_cadRun->tasks.checkpoint.insert(taskId);
        if (w.billingController)
            w.m_cadRun->tasks.billedPages.insert(taskId, w.billingController->registeredUnits(taskId));
        if (config.deferDwgOutput)
            w.m_cadRun->dwg.deferredTasks.insert(taskId, config.outputPath);
        if (w.taskPanel)
            w.taskPanel->addTask(taskId, displayName, true);
        w.m_cadRun->tasks.running.insert(taskId);
        w.setCadTranslationRunningUi(true, false);
        if (batchTask) {
            w.m_cadRun->tasks.batch.insert(taskId);
            w.m_cadRun->tasks.batchProgress.insert(taskId, 0);
        }
    }
    void setStopRequested() { w.setCadTranslationRunningUi(true, true); }
    void setRunStartedMs(qint64 ms) { w.m_cadRun->startedMs = ms; }
    void setBatchPlanned(int files) { w.m_cadRun->totals.planned = files; }
    void reserve(const QString &taskId, qint64 points)
    {
        w.m_cadRun->queue.reservedPoints.insert(taskId, points);
        w.m_cadRun->queue.reservedTotal += points;
    }
    qint64 reservedTotal() const { return w.m_cadRun->queue.reservedTotal; }
    QSet<QString> batchTasks() const { return w.m_cadRun->tasks.batch; }
    QSet<QString> checkpointRunningTasks() const { return w.m_cadRun->tasks.checkpointRunning; }
    QSet<QString> settlingTasks() const
    {
        const QList<QString> ids = w.m_cadRun->tasks.settling.keys();
        return QSet<QString>(ids.cbegin(), ids.cend());
    }
    QHash<QString, TaskResult> deferredResults() const { return w.m_cadRun->dwg.deferredResults; }
    QStringList deferredOrder() const { return w.m_cadRun->dwg.deferredOrder; }
    QSet<QString> parkedBatchTasks() const { return w.m_cadRun->dwg.parkedBatchTasks; }
    QHash<QString, int> batchProgress() const { return w.m_cadRun->tasks.batchProgress; }
    QList<CadFailureArtifact> batchFailures() const { return w.m_cadRun->totals.failures; }
    QStringList batchMessages() const { return w.m_cadRun->totals.messages; }
    QStringList batchWarnings() const { return w.m_cadRun->totals.warnings; }
    int batchEnded() const { return w.m_cadRun->totals.ended; }
    int batchFailed() const { return w.m_cadRun->totals.failed; }
    int batchCancelled() const { return w.m_cadRun->totals.cancelled; }
    int batchDegraded() const { return w.m_cadRun->totals.degraded; }
    qint64 batchCharacters() const { return w.m_cadRun->totals.characters; }
    QHash<QString, TelvoCommerce::BillingSettlement> settlements() const { return w.m_cadRun->tasks.settlements; }
    void setRecoveryContinuation(std::function<void()> next) { w.cadRecovery.continuation = std::move(next); }
    void addRecoveredSettlement(const QString &key, const QString &fileId)
    {
        w.cadRecovery.settlements.insert(key, fileId);
        ++w.cadRecovery.pending;
    }

private:
    MainWindow &w;
};
