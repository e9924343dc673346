#pragma once

#include "app/window/MainWindow.h"

#include <QString>
#include <QStringList>

// Sets the batch state of a window as its tasks leave it and reads what the
// end of a run leaves behind.
class CadReportProbe
{
public:
    // What the tasks of a folder batch leave for its completion.
    struct Batch
    {
        int planned = 0;
        int failed = 0;
        int cancelled = 0;
        int degraded = 0;
        qint64 billedPages = 0;
        qint64 chargedPoints = 0;
        qint64 balance = 0;
        bool balanceKnown = false;
        bool billingDeferred = false;
        bool billingRejected = false;
        QStringList messages;
        QStringList warnings;
        QList<CadFailureArtifact> failures;
        QList<UnresolvedTranslationRecord> unresolved;
        qint64 characters = 0;
        qint64 uniqueCharacters = 0;
        QString outputFolder;
        qint64 startedMs = 0;
    };

    // Work of a batch that keeps it from completing.
    enum class Work { None, RunningTask, Queued, PendingFile, Preflight, PausedForBalance, Preconversion, DwgOutput };

    explicit CadReportProbe(MainWindow &window) : w(window) {}

    void setBatch(const Batch &batch)
    {
        w.cadBatchPlannedFiles = batch.planned;
        w.cadBatchEndedFiles = batch.planned;
        w.cadBatchFailedFiles = batch.failed;
        w.cadBatchCancelledFiles = batch.cancelled;
        w.cadBatchDegradedFiles = batch.degraded;
        w.cadBatchBilledPages = batch.billedPages;
        w.cadBatchChargedPoints = batch.chargedPoints;
        w.cadBatchBalance = batch.balance;
        w.cadBatchBalanceKnown = batch.balanceKnown;
        w.cadBatchBillingDeferred = batch.billingDeferred;
        w.cadBatchBillingRejected = batch.billingRejected;
        w.cadBatchMessages = batch.messages;
        w.cadBatchWarnings = batch.warnings;
        w.cadBatchFailures = batch.failures;
        w.cadBatchUnresolvedRecords = batch.unresolved;
        w.cadBatchCharacters = batch.characters;
        w.cadBatchUniqueCharacters = batch.uniqueCharacters;
        w.cadBatchOutputFolder = batch.outputFolder;
        w.cadRunStartedMs = batch.startedMs;
    }

    void addWork(Work work)
    {
        switch (work) {
        case Work::None:
            break;
        case Work::RunningTask:
            w.cadBatchTasks.insert(QStringLiteral("running-task"));
            break;
        case Work::Queued:
            w.cadBatchQueue.append(BatchFileItem{QStringLiteral("/in/q.dxf"), QStringLiteral("/out/q.dxf"),
                                                 QStringLiteral("q.dxf")});
            break;
        case Work::PendingFile:
            w.cadBatchPendingFile = CadPendingBatchFile();
            break;
        case Work::Preflight:
            w.cadBatchPreflightActive = true;
            break;
        case Work::PausedForBalance:
            w.cadBatchPausedForBalance = true;
            break;
        case Work::Preconversion:
            w.cadPreconversionActive = true;
            break;
        case Work::DwgOutput:
            w.cadDeferredDwgOrder.append(QStringLiteral("dwg-task"));
            break;
        }
    }

    void clearWork()
    {
        w.cadBatchTasks.clear();
        w.cadBatchQueue.clear();
        w.cadBatchPendingFile.reset();
        w.cadBatchPreflightActive = false;
        w.cadBatchPausedForBalance = false;
        w.cadPreconversionActive = false;
        w.cadDeferredDwgOrder.clear();
    }

    void setBillingGroup(const QString &batchId, const QString &name, int files)
    {
        w.activeCadBatchId = batchId;
        w.cadBillingGroupActive = true;
        w.cadBillingGroupName = name;
        w.cadBillingGroupFileCount = files;
    }
    bool billingGroupActive() const { return w.cadBillingGroupActive; }

    void setTaskBilling(const QString &taskId, qint64 billedPages, const TelvoCommerce::BillingSettlement &settlement)
    {
        w.cadTaskBilledPages.insert(taskId, billedPages);
        w.cadTaskSettlements.insert(taskId, settlement);
    }
    bool hasTaskBilling(const QString &taskId) const
    {
        return w.cadTaskBilledPages.contains(taskId) || w.cadTaskSettlements.contains(taskId);
    }
    void setRunStarted(qint64 ms) { w.cadRunStartedMs = ms; }
    qint64 runStarted() const { return w.cadRunStartedMs; }

    // Whether every batch figure, list and queue is back to nothing.
    bool batchStateEmpty() const
    {
        return w.cadBatchPlannedFiles == 0 && w.cadBatchEndedFiles == 0 && w.cadBatchFailedFiles == 0
            && w.cadBatchCancelledFiles == 0 && w.cadBatchDegradedFiles == 0 && w.cadBatchBilledPages == 0
            && w.cadBatchChargedPoints == 0 && !w.cadBatchBalanceKnown && !w.cadBatchBillingDeferred
            && !w.cadBatchBillingRejected && w.cadBatchMessages.isEmpty() && w.cadBatchWarnings.isEmpty()
            && w.cadBatchFailures.isEmpty() && w.cadBatchUnresolvedRecords.isEmpty()
            && w.cadBatchOutputFolder.isEmpty() && w.cadBatchQueue.isEmpty() && w.cadDeferredDwgOrder.isEmpty()
            && w.cadRunStartedMs == 0 && w.cadDwgWorkFolder.isEmpty();
    }

    void setDwgWorkFolder(const QString &path) { w.cadDwgWorkFolder = path; }

private:
    MainWindow &w;
};
