#pragma once

#include "app/window/MainWindow.h"

#include <QComboBox>

// Reads and sets the folder queue state of a window; the tests' only way
// past its public interface.
class CadBatchProbe
{
public:
    explicit CadBatchProbe(MainWindow &window) : w(window) {}

    QComboBox *processingMode() const { return w.processingModeCombo; }
    int batchTaskCount() const { return int(w.cadBatchTasks.size()); }
    int queued() const { return int(w.cadBatchQueue.size()); }
    bool hasPendingFile() const { return w.cadBatchPendingFile.has_value(); }
    bool preflightActive() const { return w.cadBatchPreflightActive; }
    bool paused() const { return w.cadBatchPausedForBalance; }
    qint64 reservedTotal() const { return w.cadReservedPointsTotal; }
    QHash<QString, qint64> reserved() const { return w.cadReservedPoints; }
    qint64 knownBalance() const { return w.cadKnownBalanceValid ? w.cadKnownBalance : -1; }
    int planned() const { return w.cadBatchPlannedFiles; }
    int ended() const { return w.cadBatchEndedFiles; }
    int failed() const { return w.cadBatchFailedFiles; }
    int cancelled() const { return w.cadBatchCancelledFiles; }
    QList<CadFailureArtifact> failures() const { return w.cadBatchFailures; }
    qint64 billedPages() const { return w.cadBatchBilledPages; }
    qint64 chargedPoints() const { return w.cadBatchChargedPoints; }
    qint64 batchBalance() const { return w.cadBatchBalanceKnown ? w.cadBatchBalance : -1; }
    bool billingDeferred() const { return w.cadBatchBillingDeferred; }
    bool billingRejected() const { return w.cadBatchBillingRejected; }

    void setPreconversionActive(bool active) { w.cadPreconversionActive = active; }
    void setRunActive(bool active) { w.cadRunActive = active; }
    void setActiveBatch(const QString &batchId) { w.activeCadBatchId = batchId; }
    void setCounts(int planned, int ended)
    {
        w.cadBatchPlannedFiles = planned;
        w.cadBatchEndedFiles = ended;
    }
    void setTaskProgress(const QHash<QString, int> &progress) { w.cadBatchTaskProgress = progress; }
    void addBatchTask(const QString &taskId) { w.cadBatchTasks.insert(taskId); }
    void addRunningTask(const QString &taskId) { w.cadRunningTasks.insert(taskId); }
    void reserve(const QString &id, qint64 points)
    {
        w.cadReservedPoints.insert(id, points);
        w.cadReservedPointsTotal += points;
    }
    void setKnownBalance(qint64 balance)
    {
        w.cadKnownBalance = balance;
        w.cadKnownBalanceValid = balance >= 0;
    }
    void setTaskBilling(const QString &taskId, qint64 pages, const TelvoCommerce::BillingSettlement &settlement)
    {
        w.cadTaskBilledPages.insert(taskId, pages);
        w.cadTaskSettlements.insert(taskId, settlement);
    }
    void setCheckpointUnits(const QString &inputPath, qint64 units) { w.cadCheckpointBillingUnits.insert(inputPath, units); }
    void setFailed(int failed, const QList<CadFailureArtifact> &notes)
    {
        w.cadBatchFailedFiles = failed;
        w.cadBatchFailures = notes;
    }
    void setRunStarted(qint64 msSinceEpoch) { w.cadRunStartedMs = msSinceEpoch; }
    void setBatchOutput(const QString &folder) { w.cadBatchOutputFolder = folder; }
    void setBatchBilling(qint64 pages, qint64 points, qint64 balance)
    {
        w.cadBatchBilledPages = pages;
        w.cadBatchChargedPoints = points;
        w.cadBatchBalance = balance;
        w.cadBatchBalanceKnown = true;
    }
    void queue(const QList<BatchFileItem> &items) { w.cadBatchQueue = items; }
    void setPending(const BatchFileItem &item, const TelvoApp::TranslationBillingPreflight &preflight,
                    const QString &preflightTaskId)
    {
        w.cadBatchPendingFile = CadPendingBatchFile{item, preflight, preflightTaskId};
    }
    // The preflight answer of a queued drawing, as the billing controller gives it.
    void answerPreflight(const TelvoApp::TranslationBillingController::PreflightResult &result,
                         const BatchFileItem &item, const QString &preflightTaskId)
    {
        w.handleCadBatchPreflightReply(result, item, preflightTaskId, w.cadRunGeneration);
    }

private:
    MainWindow &w;
};
