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
    int batchTaskCount() const { return int(w.m_cadRun->tasks.batch.size()); }
    int queued() const { return int(w.m_cadRun->queue.files.size()); }
    bool hasPendingFile() const { return w.m_cadRun->queue.pendingFile.has_value(); }
    bool preflightActive() const { return w.m_cadRun->queue.preflightActive; }
    bool paused() const { return w.m_cadRun->queue.pausedForBalance; }
    qint64 reservedTotal() const { return w.m_cadRun->queue.reservedTotal; }
    QHash<QString, qint64> reserved() const { return w.m_cadRun->queue.reservedPoints; }
    qint64 knownBalance() const { return w.m_cadRun->queue.knownBalanceValid ? w.m_cadRun->queue.knownBalance : -1; }
    int planned() const { return w.m_cadRun->totals.planned; }
    int ended() const { return w.m_cadRun->totals.ended; }
    int failed() const { return w.m_cadRun->totals.failed; }
    int cancelled() const { return w.m_cadRun->totals.cancelled; }
    QList<CadFailureArtifact> failures() const { return w.m_cadRun->totals.failures; }
    qint64 billedPages() const { return w.m_cadRun->totals.billedPages; }
    qint64 chargedPoints() const { return w.m_cadRun->totals.chargedPoints; }
    qint64 batchBalance() const { return w.m_cadRun->totals.balanceKnown ? w.m_cadRun->totals.balance : -1; }
    bool billingDeferred() const { return w.m_cadRun->totals.billingDeferred; }
    bool billingRejected() const { return w.m_cadRun->totals.billingRejected; }

    void setPreconversionActive(bool active) { w.m_cadRun->dwg.preconversionActive = active; }
    void setRunActive(bool active) { w.m_cadRun->active = active; }
    void setActiveBatch(const QString &batchId) { w.activeCadBatchId = batchId; }
    void setCounts(int planned, int ended)
    {
        w.m_cadRun->totals.planned = planned;
        w.m_cadRun->totals.ended = ended;
    }
    void setTaskProgress(const QHash<QString, int> &progress) { w.m_cadRun->tasks.batchProgress = progress; }
    void addBatchTask(const QString &taskId) { w.m_cadRun->tasks.batch.insert(taskId); }
    void addRunningTask(const QString &taskId) { w.m_cadRun->tasks.running.insert(taskId); }
    void reserve(const QString &id, qint64 points)
    {
        w.m_cadRun->queue.reservedPoints.insert(id, points);
        w.m_cadRun->queue.reservedTotal += points;
    }
    void setKnownBalance(qint64 balance)
    {
        w.m_cadRun->queue.knownBalance = balance;
        w.m_cadRun->queue.knownBalanceValid = balance >= 0;
    }
    void setTaskBilling(const QString &taskId, qint64 pages, const TelvoCommerce::BillingSettlement &settlement)
    {
        w.m_cadRun->tasks.billedPages.insert(taskId, pages);
        w.m_cadRun->tasks.settlements.insert(taskId, settlement);
    }
    void setCheckpointUnits(const QString &inputPath, qint64 units) { w.m_cadRun->queue.billingUnits.insert(inputPath, units); }
    void setFailed(int failed, const QList<CadFailureArtifact> &notes)
    {
        w.m_cadRun->totals.failed = failed;
        w.m_cadRun->totals.failures = notes;
    }
    void setRunStarted(qint64 msSinceEpoch) { w.m_cadRun->startedMs = msSinceEpoch; }
    void setBatchOutput(const QString &folder) { w.m_cadRun->totals.outputFolder = folder; }
    void setBatchBilling(qint64 pages, qint64 points, qint64 balance)
    {
        w.m_cadRun->totals.billedPages = pages;
        w.m_cadRun->totals.chargedPoints = points;
        w.m_cadRun->totals.balance = balance;
        w.m_cadRun->totals.balanceKnown = true;
    }
    void queue(const QList<BatchFileItem> &items) { w.m_cadRun->queue.files = items; }
    void setPending(const BatchFileItem &item, const TelvoApp::TranslationBillingPreflight &preflight,
                    const QString &preflightTaskId)
    {
        w.m_cadRun->queue.pendingFile = CadPendingBatchFile{item, preflight, preflightTaskId};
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
