#pragma once

#include "app/window/MainWindow.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"
#include "ui/views/SearchableLanguageComboBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QSpinBox>

// Reads and sets the state of a window's run object and its recovered usage,
// and finds the drawing page's settings widgets by name.
class CadRunProbe
{
public:
    explicit CadRunProbe(MainWindow &window) : w(window) {}

    QComboBox *source() const { return w.drawingView()->findChild<QComboBox *>(QStringLiteral("sourceLanguageSelector")); }
    QComboBox *target() const { return w.drawingView()->findChild<QComboBox *>(QStringLiteral("targetLanguageSelector")); }
    QComboBox *writeMode() const { return w.drawingView()->findChild<QComboBox *>(QStringLiteral("cadWriteMode")); }
    QComboBox *outputFormat() const { return w.drawingView()->findChild<QComboBox *>(QStringLiteral("cadOutputFormat")); }
    QComboBox *processingMode() const { return w.drawingView()->findChild<QComboBox *>(QStringLiteral("cadProcessingMode")); }
    QCheckBox *fileNames() const { return w.drawingView()->findChild<QCheckBox *>(QStringLiteral("translateFileNames")); }
    QSpinBox *fontScale() const { return w.drawingView()->findChild<QSpinBox *>(QStringLiteral("drawingFontScale")); }

    QHash<QString, QString> preflightTasks() const { return w.cadRun().preflightTasks; }
    bool hasApprovedPreflight() const { return w.cadRun().approvedPreflight.has_value(); }
    void approve(const TelvoApp::TranslationBillingPreflight &preflight) { w.cadRun().approvedPreflight = preflight; }
    int pendingRecoveredSettlements() const { return w.recoveredCadUsage().pending; }
    QStringList recoveredSettlementKeys() const { return w.recoveredCadUsage().settlements.keys(); }
    bool hasRecoveryContinuation() const { return bool(w.recoveredCadUsage().continuation); }
    QString dwgWorkFolder() const { return w.cadRun().dwg.workFolder; }
    QHash<QString, TaskConfig> taskConfigs() const { return w.cadRun().tasks.configs; }
    QSet<QString> checkpointTasks() const { return w.cadRun().tasks.checkpoint; }
    QSet<QString> runningTasks() const { return w.cadRun().tasks.running; }
    QHash<QString, qint64> billedPages() const { return w.cadRun().tasks.billedPages; }
    GlossarySnapshot glossary() const { return w.cadRun().glossary; }
    void setActiveBatch(const QString &batchId) { w.setActiveCheckpointBatchId(batchId); }
    void setRunActive(bool active) { w.cadRun().active = active; }
    void setAccessPending(bool pending) { w.cadRun().accessPending = pending; }
    void markSettling(const QString &taskId) { w.cadRun().tasks.settling.insert(taskId, TaskResult()); }
    void addRunningTask(const QString &taskId) { w.cadRun().tasks.running.insert(taskId); }
    void setBillingGroup(const QString &name, int files)
    {
        w.cadRun().billingGroup.active = true;
        w.cadRun().billingGroup.name = name;
        w.cadRun().billingGroup.fileCount = files;
    }

    // Task results: books a task as an accepted submission does, for a
    // scheduler that runs none (the test emits its signals).
    void adoptTask(const QString &taskId, const TaskConfig &config, const QString &displayName, bool batchTask)
    {
        w.cadRun().tasks.configs.insert(taskId, config);
        if (!w.activeCheckpointBatchId().isEmpty())
            w.cadRun().tasks.checkpoint.insert(taskId);
        if (w.findChild<TelvoApp::TranslationBillingController *>())
            w.cadRun().tasks.billedPages.insert(taskId, w.findChild<TelvoApp::TranslationBillingController *>()->registeredUnits(taskId));
        if (config.deferDwgOutput)
            w.cadRun().dwg.deferredTasks.insert(taskId, config.outputPath);
        if (w.drawingView()->taskPanel())
            w.drawingView()->taskPanel()->addTask(taskId, displayName, true);
        w.cadRun().tasks.running.insert(taskId);
        w.setCadTranslationRunningUi(true, false);
        if (batchTask) {
            w.cadRun().tasks.batch.insert(taskId);
            w.cadRun().tasks.batchProgress.insert(taskId, 0);
        }
    }
    void setStopRequested() { w.setCadTranslationRunningUi(true, true); }
    void setRunStartedMs(qint64 ms) { w.cadRun().startedMs = ms; }
    void setBatchPlanned(int files) { w.cadRun().totals.planned = files; }
    void reserve(const QString &taskId, qint64 points)
    {
        w.cadRun().queue.reservedPoints.insert(taskId, points);
        w.cadRun().queue.reservedTotal += points;
    }
    qint64 reservedTotal() const { return w.cadRun().queue.reservedTotal; }
    QSet<QString> batchTasks() const { return w.cadRun().tasks.batch; }
    QSet<QString> checkpointRunningTasks() const { return w.cadRun().tasks.checkpointRunning; }
    QSet<QString> settlingTasks() const
    {
        const QList<QString> ids = w.cadRun().tasks.settling.keys();
        return QSet<QString>(ids.cbegin(), ids.cend());
    }
    QHash<QString, TaskResult> deferredResults() const { return w.cadRun().dwg.deferredResults; }
    QStringList deferredOrder() const { return w.cadRun().dwg.deferredOrder; }
    QSet<QString> parkedBatchTasks() const { return w.cadRun().dwg.parkedBatchTasks; }
    QHash<QString, int> batchProgress() const { return w.cadRun().tasks.batchProgress; }
    QList<CadFailureArtifact> batchFailures() const { return w.cadRun().totals.failures; }
    QStringList batchMessages() const { return w.cadRun().totals.messages; }
    QStringList batchWarnings() const { return w.cadRun().totals.warnings; }
    int batchEnded() const { return w.cadRun().totals.ended; }
    int batchFailed() const { return w.cadRun().totals.failed; }
    int batchCancelled() const { return w.cadRun().totals.cancelled; }
    int batchDegraded() const { return w.cadRun().totals.degraded; }
    qint64 batchCharacters() const { return w.cadRun().totals.characters; }
    QHash<QString, TelvoCommerce::BillingSettlement> settlements() const { return w.cadRun().tasks.settlements; }
    void setRecoveryContinuation(std::function<void()> next) { w.recoveredCadUsage().continuation = std::move(next); }
    void addRecoveredSettlement(const QString &key, const QString &fileId)
    {
        w.recoveredCadUsage().settlements.insert(key, fileId);
        ++w.recoveredCadUsage().pending;
    }

private:
    MainWindow &w;
};
