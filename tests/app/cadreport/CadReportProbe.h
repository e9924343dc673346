/*
 * Puts a window's drawing run into the state its tasks would leave, triggers the close of the
 * folder batch and reads back what remains. The setters write through CadRunInternals straight
 * into the run, so a change takes effect at once and another probe on the same window sees it. A
 * test fills the totals, adds leftover work or billing where it needs them, then calls
 * completeBatch() and looks at the completion overlay or at batchStateEmpty(). The order matters,
 * because closing a batch consumes the totals set before it.
 */
#pragma once

#include "app/window/MainWindow.h"
#include "app/CadRunInternals.h"
#include "ui/views/TranslationPageView.h"

#include <QFileInfo>
#include <QLineEdit>

#include <QString>
#include <QStringList>

// Sets the batch state of a window as its tasks leave it and reads what the
// end of a run leaves behind.
class CadReportProbe
{
public:
    // The page's run closes its folder batch, as it does itself at the
    // batch's end, named after the page's input.
    void completeBatch()
    {
        // The path is made absolute from the trimmed text. An empty field is passed on as a null
        // string, since QFileInfo has no file to resolve there.
        const QString input = w.drawingView()->inputPathEdit()->text().trimmed();
        w.cadRun().completeBatch(input.isEmpty() ? QString() : QFileInfo(input).absoluteFilePath());
    }
    // What the tasks of a folder batch leave for its completion.
    struct Batch
    {
        // The defaults describe no batch at all, so setBatch(Batch()) doubles as a reset of the
        // totals.
        int planned = 0;
        int failed = 0;
        int cancelled = 0;
        int degraded = 0;
        int fellBack = 0;
        qint64 billedPages = 0;
        qint64 chargedPoints = 0;
        // Means something only together with balanceKnown; a balance of 0 can be a known one.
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
        // Milliseconds since the epoch; 0 stands for a clock that is not running.
        qint64 startedMs = 0;
    };

    // Work of a batch that keeps it from completing.
    enum class Work { None, RunningTask, Queued, PendingFile, Preflight, PausedForBalance, Preconversion, DwgOutput };

    // Keeps a reference, so the window has to outlive the probe.
    explicit CadReportProbe(MainWindow &window) : w(window) {}

    // Replaces the earlier figures and lists instead of adding to them. Queue, running tasks and
    // DWG state are left alone, which lets addWork() come before or after it.
    void setBatch(const Batch &batch)
    {
        CadRunInternals::totals(w.cadRun()).planned = batch.planned;
        // Every planned file counts as ended: with planned 3, ended is 3 too. The totals alone
        // then describe a finished batch, and what holds it open has to come from addWork().
        CadRunInternals::totals(w.cadRun()).ended = batch.planned;
        CadRunInternals::totals(w.cadRun()).failed = batch.failed;
        CadRunInternals::totals(w.cadRun()).cancelled = batch.cancelled;
        CadRunInternals::totals(w.cadRun()).degraded = batch.degraded;
        CadRunInternals::totals(w.cadRun()).fellBack = batch.fellBack;
        CadRunInternals::totals(w.cadRun()).billedPages = batch.billedPages;
        CadRunInternals::totals(w.cadRun()).chargedPoints = batch.chargedPoints;
        CadRunInternals::totals(w.cadRun()).balance = batch.balance;
        CadRunInternals::totals(w.cadRun()).balanceKnown = batch.balanceKnown;
        CadRunInternals::totals(w.cadRun()).billingDeferred = batch.billingDeferred;
        CadRunInternals::totals(w.cadRun()).billingRejected = batch.billingRejected;
        CadRunInternals::totals(w.cadRun()).messages = batch.messages;
        CadRunInternals::totals(w.cadRun()).warnings = batch.warnings;
        CadRunInternals::totals(w.cadRun()).failures = batch.failures;
        CadRunInternals::totals(w.cadRun()).unresolved = batch.unresolved;
        CadRunInternals::totals(w.cadRun()).characters = batch.characters;
        CadRunInternals::totals(w.cadRun()).uniqueCharacters = batch.uniqueCharacters;
        CadRunInternals::totals(w.cadRun()).outputFolder = batch.outputFolder;
        // The start time lives outside the totals, so it has to be set separately.
        CadRunInternals::startedMs(w.cadRun()) = batch.startedMs;
    }

    // Adds one kind of leftover on top of what is there. clearWork() takes it away again.
    void addWork(Work work)
    {
        switch (work) {
        case Work::None:
            break;
        case Work::RunningTask:
            CadRunInternals::tasks(w.cadRun()).batch.insert(QStringLiteral("running-task"));
            break;
        case Work::Queued:
            CadRunInternals::queue(w.cadRun()).files.append(BatchFileItem{QStringLiteral("/in/q.dxf"), QStringLiteral("/out/q.dxf"),
                                                 QStringLiteral("q.dxf")});
            break;
        case Work::PendingFile:
            // Holding a value is the state that matters here; the fields keep their defaults.
            CadRunInternals::queue(w.cadRun()).pendingFile = CadPendingBatchFile();
            break;
        case Work::Preflight:
            CadRunInternals::queue(w.cadRun()).preflightActive = true;
            break;
        case Work::PausedForBalance:
            CadRunInternals::queue(w.cadRun()).pausedForBalance = true;
            break;
        case Work::Preconversion:
            CadRunInternals::dwg(w.cadRun()).preconversionActive = true;
            break;
        case Work::DwgOutput:
            CadRunInternals::dwg(w.cadRun()).deferredOrder.append(QStringLiteral("dwg-task"));
            break;
        }
    }

    // Undoes each case of addWork(), whichever was used. The totals stay, so a full reset also
    // needs setBatch(Batch()).
    void clearWork()
    {
        CadRunInternals::tasks(w.cadRun()).batch.clear();
        CadRunInternals::queue(w.cadRun()).files.clear();
        // Emptied with reset(), because assigning a default value would still leave a file
        // pending.
        CadRunInternals::queue(w.cadRun()).pendingFile.reset();
        CadRunInternals::queue(w.cadRun()).preflightActive = false;
        CadRunInternals::queue(w.cadRun()).pausedForBalance = false;
        CadRunInternals::dwg(w.cadRun()).preconversionActive = false;
        CadRunInternals::dwg(w.cadRun()).deferredOrder.clear();
    }

    // Sets the window's active checkpoint and the run's billing group together, as the close of a
    // batch deals with both: it archives the checkpoint under this id and ends the group.
    void setBillingGroup(const QString &batchId, const QString &name, int files)
    {
        w.setActiveCheckpointBatchId(batchId);
        CadRunInternals::billingGroup(w.cadRun()).active = true;
        CadRunInternals::billingGroup(w.cadRun()).name = name;
        CadRunInternals::billingGroup(w.cadRun()).fileCount = files;
    }
    bool billingGroupActive() const { return CadRunInternals::billingGroup(w.cadRun()).active; }

    // Pages and settlement sit in two separate maps under the same task id.
    void setTaskBilling(const QString &taskId, qint64 billedPages, const TelvoCommerce::BillingSettlement &settlement)
    {
        CadRunInternals::tasks(w.cadRun()).billedPages.insert(taskId, billedPages);
        CadRunInternals::tasks(w.cadRun()).settlements.insert(taskId, settlement);
    }
    // True while either map still has the task, so a false result proves that both entries were
    // removed.
    bool hasTaskBilling(const QString &taskId) const
    {
        return CadRunInternals::tasks(w.cadRun()).billedPages.contains(taskId) || CadRunInternals::tasks(w.cadRun()).settlements.contains(taskId);
    }
    void setRunStarted(qint64 ms) { CadRunInternals::startedMs(w.cadRun()) = ms; }
    qint64 runStarted() const { return CadRunInternals::startedMs(w.cadRun()); }

    // Whether every batch figure, list and queue is back to nothing.
    bool batchStateEmpty() const
    {
        // One joined condition: a single leftover makes it false without telling which one. It
        // looks beyond the totals at the file queue, the deferred DWG outputs, the start time and
        // the DWG work folder.
        return CadRunInternals::totals(w.cadRun()).planned == 0 && CadRunInternals::totals(w.cadRun()).ended == 0 && CadRunInternals::totals(w.cadRun()).failed == 0
            && CadRunInternals::totals(w.cadRun()).cancelled == 0 && CadRunInternals::totals(w.cadRun()).degraded == 0 && CadRunInternals::totals(w.cadRun()).billedPages == 0
            && CadRunInternals::totals(w.cadRun()).chargedPoints == 0 && !CadRunInternals::totals(w.cadRun()).balanceKnown && !CadRunInternals::totals(w.cadRun()).billingDeferred
            && !CadRunInternals::totals(w.cadRun()).billingRejected && CadRunInternals::totals(w.cadRun()).messages.isEmpty() && CadRunInternals::totals(w.cadRun()).warnings.isEmpty()
            && CadRunInternals::totals(w.cadRun()).failures.isEmpty() && CadRunInternals::totals(w.cadRun()).unresolved.isEmpty()
            && CadRunInternals::totals(w.cadRun()).outputFolder.isEmpty() && CadRunInternals::queue(w.cadRun()).files.isEmpty() && CadRunInternals::dwg(w.cadRun()).deferredOrder.isEmpty()
            && CadRunInternals::startedMs(w.cadRun()) == 0 && CadRunInternals::dwg(w.cadRun()).workFolder.isEmpty();
    }

    // Records the path only; the caller creates the folder.
    void setDwgWorkFolder(const QString &path) { CadRunInternals::dwg(w.cadRun()).workFolder = path; }

private:
    MainWindow &w;
};
