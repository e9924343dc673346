#pragma once

#include "app/window/MainWindow.h"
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

private:
    MainWindow &w;
};
