#pragma once

#include "app/window/MainWindow.h"
#include "ui/views/TranslationPageView.h"

#include <QComboBox>

// Reads and sets the folder queue state of a window's run object and answers
// its preflights, through the window's public interface.
class CadBatchProbe
{
public:
    explicit CadBatchProbe(MainWindow &window) : w(window) {}

    QComboBox *processingMode() const { return w.drawingView()->findChild<QComboBox *>(QStringLiteral("cadProcessingMode")); }
    int batchTaskCount() const { return int(w.cadRun().tasks.batch.size()); }
    int queued() const { return int(w.cadRun().queue.files.size()); }
    bool hasPendingFile() const { return w.cadRun().queue.pendingFile.has_value(); }
    bool preflightActive() const { return w.cadRun().queue.preflightActive; }
    bool paused() const { return w.cadRun().queue.pausedForBalance; }
    qint64 reservedTotal() const { return w.cadRun().queue.reservedTotal; }
    QHash<QString, qint64> reserved() const { return w.cadRun().queue.reservedPoints; }
    qint64 knownBalance() const { return w.cadRun().queue.knownBalanceValid ? w.cadRun().queue.knownBalance : -1; }
    int planned() const { return w.cadRun().totals.planned; }
    int ended() const { return w.cadRun().totals.ended; }
    int failed() const { return w.cadRun().totals.failed; }
    int cancelled() const { return w.cadRun().totals.cancelled; }
    QList<CadFailureArtifact> failures() const { return w.cadRun().totals.failures; }
    qint64 billedPages() const { return w.cadRun().totals.billedPages; }
    qint64 chargedPoints() const { return w.cadRun().totals.chargedPoints; }
    qint64 batchBalance() const { return w.cadRun().totals.balanceKnown ? w.cadRun().totals.balance : -1; }
    bool billingDeferred() const { return w.cadRun().totals.billingDeferred; }
    bool billingRejected() const { return w.cadRun().totals.billingRejected; }

    void setPreconversionActive(bool active) { w.cadRun().dwg.preconversionActive = active; }
    void setRunActive(bool active) { w.cadRun().active = active; }
    void setActiveBatch(const QString &batchId) { w.setActiveCheckpointBatchId(batchId); }
    void setCounts(int planned, int ended)
    {
        w.cadRun().totals.planned = planned;
        w.cadRun().totals.ended = ended;
    }
    void setTaskProgress(const QHash<QString, int> &progress) { w.cadRun().tasks.batchProgress = progress; }
    void addBatchTask(const QString &taskId) { w.cadRun().tasks.batch.insert(taskId); }
    void addRunningTask(const QString &taskId) { w.cadRun().tasks.running.insert(taskId); }
    void reserve(const QString &id, qint64 points)
    {
        w.cadRun().queue.reservedPoints.insert(id, points);
        w.cadRun().queue.reservedTotal += points;
    }
    void setKnownBalance(qint64 balance)
    {
        w.cadRun().queue.knownBalance = balance;
        w.cadRun().queue.knownBalanceValid = balance >= 0;
    }
    void setTaskBilling(const QString &taskId, qint64 pages, const TelvoCommerce::BillingSettlement &settlement)
    {
        w.cadRun().tasks.billedPages.insert(taskId, pages);
        w.cadRun().tasks.settlements.insert(taskId, settlement);
    }
    void setCheckpointUnits(const QString &inputPath, qint64 units) { w.cadRun().queue.billingUnits.insert(inputPath, units); }
    void setFailed(int failed, const QList<CadFailureArtifact> &notes)
    {
        w.cadRun().totals.failed = failed;
        w.cadRun().totals.failures = notes;
    }
    void setRunStarted(qint64 msSinceEpoch) { w.cadRun().startedMs = msSinceEpoch; }
    void setBatchOutput(const QString &folder) { w.cadRun().totals.outputFolder = folder; }
    void setBatchBilling(qint64 pages, qint64 points, qint64 balance)
    {
        w.cadRun().totals.billedPages = pages;
        w.cadRun().totals.chargedPoints = points;
        w.cadRun().totals.balance = balance;
        w.cadRun().totals.balanceKnown = true;
    }
    void queue(const QList<BatchFileItem> &items) { w.cadRun().queue.files = items; }
    void setPending(const BatchFileItem &item, const TelvoApp::TranslationBillingPreflight &preflight,
                    const QString &preflightTaskId)
    {
        w.cadRun().queue.pendingFile = CadPendingBatchFile{item, preflight, preflightTaskId};
    }
    // The preflight answer of a queued drawing, as the billing controller gives it.
    void answerPreflight(const TelvoApp::TranslationBillingController::PreflightResult &result,
                         const BatchFileItem &item, const QString &preflightTaskId)
    {
        w.cadRun().handleBatchPreflightReply(result, item, preflightTaskId, w.cadRun().replyEpoch(),
                                             w.activeCheckpointBatchId());
    }

private:
    MainWindow &w;
};
