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
        int fellBack = 0;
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
        w.cadRun().totals.planned = batch.planned;
        w.cadRun().totals.ended = batch.planned;
        w.cadRun().totals.failed = batch.failed;
        w.cadRun().totals.cancelled = batch.cancelled;
        w.cadRun().totals.degraded = batch.degraded;
        w.cadRun().totals.fellBack = batch.fellBack;
        w.cadRun().totals.billedPages = batch.billedPages;
        w.cadRun().totals.chargedPoints = batch.chargedPoints;
        w.cadRun().totals.balance = batch.balance;
        w.cadRun().totals.balanceKnown = batch.balanceKnown;
        w.cadRun().totals.billingDeferred = batch.billingDeferred;
        w.cadRun().totals.billingRejected = batch.billingRejected;
        w.cadRun().totals.messages = batch.messages;
        w.cadRun().totals.warnings = batch.warnings;
        w.cadRun().totals.failures = batch.failures;
        w.cadRun().totals.unresolved = batch.unresolved;
        w.cadRun().totals.characters = batch.characters;
        w.cadRun().totals.uniqueCharacters = batch.uniqueCharacters;
        w.cadRun().totals.outputFolder = batch.outputFolder;
        w.cadRun().startedMs = batch.startedMs;
    }

    void addWork(Work work)
    {
        switch (work) {
        case Work::None:
            break;
        case Work::RunningTask:
            w.cadRun().tasks.batch.insert(QStringLiteral("running-task"));
            break;
        case Work::Queued:
            w.cadRun().queue.files.append(BatchFileItem{QStringLiteral("/in/q.dxf"), QStringLiteral("/out/q.dxf"),
                                                 QStringLiteral("q.dxf")});
            break;
        case Work::PendingFile:
            w.cadRun().queue.pendingFile = CadPendingBatchFile();
            break;
        case Work::Preflight:
            w.cadRun().queue.preflightActive = true;
            break;
        case Work::PausedForBalance:
            w.cadRun().queue.pausedForBalance = true;
            break;
        case Work::Preconversion:
            w.cadRun().dwg.preconversionActive = true;
            break;
        case Work::DwgOutput:
            w.cadRun().dwg.deferredOrder.append(QStringLiteral("dwg-task"));
            break;
        }
    }

    void clearWork()
    {
        w.cadRun().tasks.batch.clear();
        w.cadRun().queue.files.clear();
        w.cadRun().queue.pendingFile.reset();
        w.cadRun().queue.preflightActive = false;
        w.cadRun().queue.pausedForBalance = false;
        w.cadRun().dwg.preconversionActive = false;
        w.cadRun().dwg.deferredOrder.clear();
    }

    void setBillingGroup(const QString &batchId, const QString &name, int files)
    {
        w.setActiveCheckpointBatchId(batchId);
        w.cadRun().billingGroup.active = true;
        w.cadRun().billingGroup.name = name;
        w.cadRun().billingGroup.fileCount = files;
    }
    bool billingGroupActive() const { return w.cadRun().billingGroup.active; }

    void setTaskBilling(const QString &taskId, qint64 billedPages, const TelvoCommerce::BillingSettlement &settlement)
    {
        w.cadRun().tasks.billedPages.insert(taskId, billedPages);
        w.cadRun().tasks.settlements.insert(taskId, settlement);
    }
    bool hasTaskBilling(const QString &taskId) const
    {
        return w.cadRun().tasks.billedPages.contains(taskId) || w.cadRun().tasks.settlements.contains(taskId);
    }
    void setRunStarted(qint64 ms) { w.cadRun().startedMs = ms; }
    qint64 runStarted() const { return w.cadRun().startedMs; }

    // Whether every batch figure, list and queue is back to nothing.
    bool batchStateEmpty() const
    {
        return w.cadRun().totals.planned == 0 && w.cadRun().totals.ended == 0 && w.cadRun().totals.failed == 0
            && w.cadRun().totals.cancelled == 0 && w.cadRun().totals.degraded == 0 && w.cadRun().totals.billedPages == 0
            && w.cadRun().totals.chargedPoints == 0 && !w.cadRun().totals.balanceKnown && !w.cadRun().totals.billingDeferred
            && !w.cadRun().totals.billingRejected && w.cadRun().totals.messages.isEmpty() && w.cadRun().totals.warnings.isEmpty()
            && w.cadRun().totals.failures.isEmpty() && w.cadRun().totals.unresolved.isEmpty()
            && w.cadRun().totals.outputFolder.isEmpty() && w.cadRun().queue.files.isEmpty() && w.cadRun().dwg.deferredOrder.isEmpty()
            && w.cadRun().startedMs == 0 && w.cadRun().dwg.workFolder.isEmpty();
    }

    void setDwgWorkFolder(const QString &path) { w.cadRun().dwg.workFolder = path; }

private:
    MainWindow &w;
};
