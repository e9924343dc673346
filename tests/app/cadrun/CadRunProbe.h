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

    QHash<QString, QString> preflightTasks() const { return w.cadPreflightTasks; }
    bool hasApprovedPreflight() const { return w.approvedCadPreflight.has_value(); }
    void approve(const TelvoApp::TranslationBillingPreflight &preflight) { w.approvedCadPreflight = preflight; }
    int pendingRecoveredSettlements() const { return w.cadPendingRecoveredSettlements; }
    QStringList recoveredSettlementKeys() const { return w.cadRecoveredSettlements.keys(); }
    bool hasRecoveryContinuation() const { return bool(w.cadRecoveryContinuation); }
    QString dwgWorkFolder() const { return w.cadDwgWorkFolder; }
    QHash<QString, TaskConfig> taskConfigs() const { return w.cadTaskConfigs; }
    QSet<QString> checkpointTasks() const { return w.cadCheckpointTasks; }
    QSet<QString> runningTasks() const { return w.cadRunningTasks; }
    QHash<QString, qint64> billedPages() const { return w.cadTaskBilledPages; }
    GlossarySnapshot glossary() const { return w.cadGlossarySnapshot; }
    void setActiveBatch(const QString &batchId) { w.activeCadBatchId = batchId; }
    void setRunActive(bool active) { w.cadRunActive = active; }
    void setAccessPending(bool pending) { w.cadAccessPending = pending; }
    void markSettling(const QString &taskId) { w.cadSettlingResults.insert(taskId, TaskResult()); }
    void addRunningTask(const QString &taskId) { w.cadRunningTasks.insert(taskId); }
    void setBillingGroup(const QString &name, int files)
    {
        w.cadBillingGroupActive = true;
        w.cadBillingGroupName = name;
        w.cadBillingGroupFileCount = files;
    }

    // Task results: books a task as an accepted submission does, for a
    // scheduler that runs none (the test emits its signals).
    void adoptTask(const QString &taskId, const TaskConfig &config, const QString &displayName, bool batchTask)
    {
        w.cadTaskConfigs.insert(taskId, config);
        if (!w.activeCadBatchId.isEmpty())
            w.cadCheckpointTasks.insert(taskId);
        if (w.billingController)
            w.cadTaskBilledPages.insert(taskId, w.billingController->registeredUnits(taskId));
        if (config.deferDwgOutput)
            w.cadDeferredDwgTasks.insert(taskId, config.outputPath);
        if (w.taskPanel)
            w.taskPanel->addTask(taskId, displayName, true);
        w.cadRunningTasks.insert(taskId);
        w.setCadTranslationRunningUi(true, false);
        if (batchTask) {
            w.cadBatchTasks.insert(taskId);
            w.cadBatchTaskProgress.insert(taskId, 0);
        }
    }
    void setStopRequested() { w.setCadTranslationRunningUi(true, true); }
    void setRunStartedMs(qint64 ms) { w.cadRunStartedMs = ms; }
    void setBatchPlanned(int files) { w.cadBatchPlannedFiles = files; }
    void reserve(const QString &taskId, qint64 points)
    {
        w.cadReservedPoints.insert(taskId, points);
        w.cadReservedPointsTotal += points;
    }
    qint64 reservedTotal() const { return w.cadReservedPointsTotal; }
    QSet<QString> batchTasks() const { return w.cadBatchTasks; }
    QSet<QString> checkpointRunningTasks() const { return w.cadCheckpointRunningTasks; }
    QSet<QString> settlingTasks() const
    {
        const QList<QString> ids = w.cadSettlingResults.keys();
        return QSet<QString>(ids.cbegin(), ids.cend());
    }
    QHash<QString, TaskResult> deferredResults() const { return w.cadDeferredDwgResults; }
    QStringList deferredOrder() const { return w.cadDeferredDwgOrder; }
    QSet<QString> parkedBatchTasks() const { return w.cadParkedBatchTasks; }
    QHash<QString, int> batchProgress() const { return w.cadBatchTaskProgress; }
    QList<CadFailureArtifact> batchFailures() const { return w.cadBatchFailures; }
    QStringList batchMessages() const { return w.cadBatchMessages; }
    QStringList batchWarnings() const { return w.cadBatchWarnings; }
    int batchEnded() const { return w.cadBatchEndedFiles; }
    int batchFailed() const { return w.cadBatchFailedFiles; }
    int batchCancelled() const { return w.cadBatchCancelledFiles; }
    int batchDegraded() const { return w.cadBatchDegradedFiles; }
    qint64 batchCharacters() const { return w.cadBatchCharacters; }
    QHash<QString, TelvoCommerce::BillingSettlement> settlements() const { return w.cadTaskSettlements; }
    void setRecoveryContinuation(std::function<void()> next) { w.cadRecoveryContinuation = std::move(next); }
    void addRecoveredSettlement(const QString &key, const QString &fileId)
    {
        w.cadRecoveredSettlements.insert(key, fileId);
        ++w.cadPendingRecoveredSettlements;
    }

private:
    MainWindow &w;
};
