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
        w.m_cadRun->totals.planned = batch.planned;
        w.m_cadRun->totals.ended = batch.planned;
        w.m_cadRun->totals.failed = batch.failed;
        w.m_cadRun->totals.cancelled = batch.cancelled;
        w.m_cadRun->totals.degraded = batch.degraded;
        w.m_cadRun->totals.fellBack = batch.fellBack;
        w.m_cadRun->totals.billedPages = batch.billedPages;
        w.m_cadRun->totals.chargedPoints = batch.chargedPoints;
        w.m_cadRun->totals.balance = batch.balance;
        w.m_cadRun->totals.balanceKnown = batch.balanceKnown;
        w.m_cadRun->totals.billingDeferred = batch.billingDeferred;
        w.m_cadRun->totals.billingRejected = batch.billingRejected;
        w.m_cadRun->totals.messages = batch.messages;
        w.m_cadRun->totals.warnings = batch.warnings;
        w.m_cadRun->totals.failures = batch.failures;
        w.m_cadRun->totals.unresolved = batch.unresolved;
        w.m_cadRun->totals.characters = batch.characters;
        w.m_cadRun->totals.uniqueCharacters = batch.uniqueCharacters;
        w.m_cadRun->totals.outputFolder = batch.outputFolder;
        w.m_cadRun->startedMs = batch.startedMs;
    }

    void addWork(Work work)
    {
        switch (work) {
        case Work::None:
            break;
        case Work::RunningTask:
            w.m_cadRun->tasks.batch.insert(QStringLiteral("running-task"));
            break;
        case Work::Queued:
            w.m_cadRun->queue.files.append(BatchFileItem{QStringLiteral("/in/q.dxf"), QStringLiteral("/out/q.dxf"),
                                                 QStringLiteral("q.dxf")});
            break;
        case Work::PendingFile:
            w.m_cadRun->queue.pendingFile = CadPendingBatchFile();
            break;
        case Work::Preflight:
            w.m_cadRun->queue.preflightActive = true;
            break;
        case Work::PausedForBalance:
            w.m_cadRun->queue.pausedForBalance = true;
            break;
        case Work::Preconversion:
            w.m_cadRun->dwg.preconversionActive = true;
            break;
        case Work::DwgOutput:
            w.m_cadRun->dwg.deferredOrder.append(QStringLiteral("dwg-task"));
            break;
        }
    }

    void clearWork()
    {
        w.m_cadRun->tasks.batch.clear();
        w.m_cadRun->queue.files.clear();
        w.m_cadRun->queue.pendingFile.reset();
        w.m_cadRun->queue.preflightActive = false;
        w.m_cadRun->queue.pausedForBalance = false;
        w.m_cadRun->dwg.preconversionActive = false;
        w.m_cadRun->dwg.deferredOrder.clear();
    }

    void setBillingGroup(const QString &batchId, const QString &name, int files)
    {
        w.activeCadBatchId = batchId;
        w.m_cadRun->billingGroup.active = true;
        w.m_cadRun->billingGroup.name = name;
        w.m_cadRun->billingGroup.fileCount = files;
    }
    bool billingGroupActive() const { return w.m_cadRun->billingGroup.active; }

    void setTaskBilling(const QString &taskId, qint64 billedPages, const TelvoCommerce::BillingSettlement &settlement)
    {
        w.m_cadRun->tasks.billedPages.insert(taskId, billedPages);
        w.m_cadRun->tasks.settlements.insert(taskId, settlement);
    }
    bool hasTaskBilling(const QString &taskId) const
    {
        return w.m_cadRun->tasks.billedPages.contains(taskId) || w.m_cadRun->tasks.settlements.contains(taskId);
    }
    void setRunStarted(qint64 ms) { w.m_cadRun->startedMs = ms; }
    qint64 runStarted() const { return w.m_cadRun->startedMs; }

    // Whether every batch figure, list and queue is back to nothing.
    bool batchStateEmpty() const
    {
        return w.m_cadRun->totals.planned == 0 && w.m_cadRun->totals.ended == 0 && w.m_cadRun->totals.failed == 0
            && w.m_cadRun->totals.cancelled == 0 && w.m_cadRun->totals.degraded == 0 && w.m_cadRun->totals.billedPages == 0
            && w.m_cadRun->totals.chargedPoints == 0 && !w.m_cadRun->totals.balanceKnown && !w.m_cadRun->totals.billingDeferred
            && !w.m_cadRun->totals.billingRejected && w.m_cadRun->totals.messages.isEmpty() && w.m_cadRun->totals.warnings.isEmpty()
            && w.m_cadRun->totals.failures.isEmpty() && w.m_cadRun->totals.unresolved.isEmpty()
            && w.m_cadRun->totals.outputFolder.isEmpty() && w.m_cadRun->queue.files.isEmpty() && w.m_cadRun->dwg.deferredOrder.isEmpty()
            && w.m_cadRun->startedMs == 0 && w.m_cadRun->dwg.workFolder.isEmpty();
    }

    void setDwgWorkFolder(const QString &path) { w.m_cadRun->dwg.workFolder = path; }

private:
    MainWindow &w;
};
