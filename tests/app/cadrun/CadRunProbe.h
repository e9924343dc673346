/*
 * Gives tests a way into a MainWindow's run object: getters return copies of its records, while
 * setters write straight into them through CadRunInternals and bypass the run's own steps. Usage
 * recovered from earlier runs is reached through the window itself, and the settings widgets
 * through their object names under the drawing page. After adoptTask has put a task on the books,
 * a test can emit scheduler signals and read the outcome from the totals, settlement and deferred
 * getters. All state stays with the window, so two probes on one window see the same run.
 */
#pragma once

#include "app/window/MainWindow.h"
#include "app/CadRunInternals.h"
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

    // These lookups return null when the page has no descendant of that type and name, so a
    // renamed widget shows up at run time and not in the build.
    QComboBox *source() const { return w.drawingView()->findChild<QComboBox *>(QStringLiteral("sourceLanguageSelector")); }
    QComboBox *target() const { return w.drawingView()->findChild<QComboBox *>(QStringLiteral("targetLanguageSelector")); }
    QComboBox *writeMode() const { return w.drawingView()->findChild<QComboBox *>(QStringLiteral("cadWriteMode")); }
    QComboBox *outputFormat() const { return w.drawingView()->findChild<QComboBox *>(QStringLiteral("cadOutputFormat")); }
    QComboBox *processingMode() const { return w.drawingView()->findChild<QComboBox *>(QStringLiteral("cadProcessingMode")); }
    QCheckBox *fileNames() const { return w.drawingView()->findChild<QCheckBox *>(QStringLiteral("translateFileNames")); }
    QSpinBox *fontScale() const { return w.drawingView()->findChild<QSpinBox *>(QStringLiteral("drawingFontScale")); }

    QHash<QString, QString> preflightTasks() const { return CadRunInternals::preflightTasks(w.cadRun()); }
    bool hasApprovedPreflight() const { return CadRunInternals::approvedPreflight(w.cadRun()).has_value(); }
    // Overwrites whatever approval the run holds; no estimate is made and no question is asked.
    void approve(const TelvoApp::TranslationBillingPreflight &preflight) { CadRunInternals::approvedPreflight(w.cadRun()) = preflight; }
    int pendingRecoveredSettlements() const { return w.recoveredCadUsage().pending; }
    QStringList recoveredSettlementKeys() const { return w.recoveredCadUsage().settlements.keys(); }
    bool hasRecoveryContinuation() const { return bool(w.recoveredCadUsage().continuation); }
    QString dwgWorkFolder() const { return CadRunInternals::dwg(w.cadRun()).workFolder; }
    QHash<QString, TaskConfig> taskConfigs() const { return CadRunInternals::tasks(w.cadRun()).configs; }
    QSet<QString> checkpointTasks() const { return CadRunInternals::tasks(w.cadRun()).checkpoint; }
    QSet<QString> runningTasks() const { return CadRunInternals::tasks(w.cadRun()).running; }
    QHash<QString, qint64> billedPages() const { return CadRunInternals::tasks(w.cadRun()).billedPages; }
    GlossarySnapshot glossary() const { return CadRunInternals::glossary(w.cadRun()); }
    void setActiveBatch(const QString &batchId) { w.setActiveCheckpointBatchId(batchId); }
    // Changes the flag alone; unlike adoptTask and setStopRequested it does not call
    // setCadTranslationRunningUi.
    void setRunActive(bool active) { CadRunInternals::active(w.cadRun()) = active; }
    void setAccessPending(bool pending) { CadRunInternals::accessPending(w.cadRun()) = pending; }
    // Stores an empty result under the id, which is enough for settlingTasks() to list the task as
    // waiting for its settlement.
    void markSettling(const QString &taskId) { CadRunInternals::tasks(w.cadRun()).settling.insert(taskId, TaskResult()); }
    void addRunningTask(const QString &taskId) { CadRunInternals::tasks(w.cadRun()).running.insert(taskId); }
    void setBillingGroup(const QString &name, int files)
    {
        CadRunInternals::billingGroup(w.cadRun()).active = true;
        CadRunInternals::billingGroup(w.cadRun()).name = name;
        CadRunInternals::billingGroup(w.cadRun()).fileCount = files;
    }

    // Task results: books a task as an accepted submission does, for a
    // scheduler that runs none (the test emits its signals).
    void adoptTask(const QString &taskId, const TaskConfig &config, const QString &displayName, bool batchTask)
    {
        CadRunInternals::tasks(w.cadRun()).configs.insert(taskId, config);
        // Depends on the active batch id at this moment, so call setActiveBatch first when the
        // task should count as a checkpoint task.
        if (!w.activeCheckpointBatchId().isEmpty())
            CadRunInternals::tasks(w.cadRun()).checkpoint.insert(taskId);
        // Without a billing controller no entry is made, so billedPages() lacks the id instead of
        // holding 0 for it.
        if (w.findChild<TelvoApp::TranslationBillingController *>())
            CadRunInternals::tasks(w.cadRun()).billedPages.insert(taskId, w.findChild<TelvoApp::TranslationBillingController *>()->registeredUnits(taskId));
        // The output path is taken from the config as it stands now and kept under the task id.
        if (config.deferDwgOutput)
            CadRunInternals::dwg(w.cadRun()).deferredTasks.insert(taskId, config.outputPath);
        // A page without a task panel is accepted; the task then has no row but is still booked.
        if (w.drawingView()->taskPanel())
            w.drawingView()->taskPanel()->addTask(taskId, displayName, true);
        CadRunInternals::tasks(w.cadRun()).running.insert(taskId);
        // Running with no stop asked; setStopRequested makes the same call with the second flag
        // set.
        w.setCadTranslationRunningUi(true, false);
        if (batchTask) {
            CadRunInternals::tasks(w.cadRun()).batch.insert(taskId);
            // Starts at 0, so batchProgress() has an entry before the first progress signal
            // arrives.
            CadRunInternals::tasks(w.cadRun()).batchProgress.insert(taskId, 0);
        }
    }
    void setStopRequested() { w.setCadTranslationRunningUi(true, true); }
    void setRunStartedMs(qint64 ms) { CadRunInternals::startedMs(w.cadRun()) = ms; }
    void setBatchPlanned(int files) { CadRunInternals::totals(w.cadRun()).planned = files; }
    void reserve(const QString &taskId, qint64 points)
    {
        // Reserve once per task id: insert replaces an earlier amount while the total adds, so 5
        // and then 3 under one id would leave 3 in the map and 8 in the total.
        CadRunInternals::queue(w.cadRun()).reservedPoints.insert(taskId, points);
        CadRunInternals::queue(w.cadRun()).reservedTotal += points;
    }
    qint64 reservedTotal() const { return CadRunInternals::queue(w.cadRun()).reservedTotal; }
    QSet<QString> batchTasks() const { return CadRunInternals::tasks(w.cadRun()).batch; }
    QSet<QString> checkpointRunningTasks() const { return CadRunInternals::tasks(w.cadRun()).checkpointRunning; }
    QSet<QString> settlingTasks() const
    {
        // Keeps the ids and drops the results stored with them.
        const QList<QString> ids = CadRunInternals::tasks(w.cadRun()).settling.keys();
        return QSet<QString>(ids.cbegin(), ids.cend());
    }
    QHash<QString, TaskResult> deferredResults() const { return CadRunInternals::dwg(w.cadRun()).deferredResults; }
    // deferredResults() is a hash and has no order of its own; the sequence is kept in this list.
    QStringList deferredOrder() const { return CadRunInternals::dwg(w.cadRun()).deferredOrder; }
    QSet<QString> parkedBatchTasks() const { return CadRunInternals::dwg(w.cadRun()).parkedBatchTasks; }
    QHash<QString, int> batchProgress() const { return CadRunInternals::tasks(w.cadRun()).batchProgress; }
    QList<CadFailureArtifact> batchFailures() const { return CadRunInternals::totals(w.cadRun()).failures; }
    QStringList batchMessages() const { return CadRunInternals::totals(w.cadRun()).messages; }
    QStringList batchWarnings() const { return CadRunInternals::totals(w.cadRun()).warnings; }
    int batchEnded() const { return CadRunInternals::totals(w.cadRun()).ended; }
    int batchFailed() const { return CadRunInternals::totals(w.cadRun()).failed; }
    int batchCancelled() const { return CadRunInternals::totals(w.cadRun()).cancelled; }
    int batchDegraded() const { return CadRunInternals::totals(w.cadRun()).degraded; }
    qint64 batchCharacters() const { return CadRunInternals::totals(w.cadRun()).characters; }
    QHash<QString, TelvoCommerce::BillingSettlement> settlements() const { return CadRunInternals::tasks(w.cadRun()).settlements; }
    void setRecoveryContinuation(std::function<void()> next) { w.recoveredCadUsage().continuation = std::move(next); }
    void addRecoveredSettlement(const QString &key, const QString &fileId)
    {
        // Use a new key each time: the map holds one entry per key, while pending rises on each
        // call.
        w.recoveredCadUsage().settlements.insert(key, fileId);
        ++w.recoveredCadUsage().pending;
    }

private:
    // Not owned; the window must outlive the probe.
    MainWindow &w;
};
