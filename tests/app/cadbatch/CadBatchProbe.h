/*
 * Lets the folder queue tests put a window's CAD run into a chosen state and read back the
 * outcome. Except for setActiveBatch, which goes through the window, the setters write straight
 * into the run's books, so none of the run's logic reacts to them. The test then calls moveQueue,
 * answerPreflight or completeBatch, which do execute the run's own code. Balances that are not
 * known are read as -1.
 */
#pragma once

#include "app/window/MainWindow.h"
#include "app/CadRunInternals.h"
#include "ui/views/TranslationPageView.h"

#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>

// Reads and sets the folder queue state of a window's run object and answers
// its preflights, through the window's public interface.
class CadBatchProbe
{
public:
    // Keeps a reference, so the window must outlive the probe.
    explicit CadBatchProbe(MainWindow &window) : w(window) {}

    // The page's run closes its folder batch, as it does itself at the
    // batch's end, named after the page's input.
    void completeBatch()
    {
        const QString input = w.drawingView()->inputPathEdit()->text().trimmed();
        // An empty edit passes an empty name on, instead of a path that QFileInfo would make from
        // nothing.
        w.cadRun().completeBatch(input.isEmpty() ? QString() : QFileInfo(input).absoluteFilePath());
    }
    // The page's run moves its folder queue one step.
    void moveQueue() { w.cadRun().moveQueue(CadRunSettings()); }

    QComboBox *processingMode() const { return w.drawingView()->findChild<QComboBox *>(QStringLiteral("cadProcessingMode")); }
    int batchTaskCount() const { return int(CadRunInternals::tasks(w.cadRun()).batch.size()); }
    int queued() const { return int(CadRunInternals::queue(w.cadRun()).files.size()); }
    bool hasPendingFile() const { return CadRunInternals::queue(w.cadRun()).pendingFile.has_value(); }
    bool preflightActive() const { return CadRunInternals::queue(w.cadRun()).preflightActive; }
    bool paused() const { return CadRunInternals::queue(w.cadRun()).pausedForBalance; }
    qint64 reservedTotal() const { return CadRunInternals::queue(w.cadRun()).reservedTotal; }
    // Returned by value: the test holds the reservations as they were at the call.
    QHash<QString, qint64> reserved() const { return CadRunInternals::queue(w.cadRun()).reservedPoints; }
    // The stored figure counts only while its flag is set. -1 is free to mean unknown because
    // setKnownBalance never marks a negative figure as known.
    qint64 knownBalance() const { return CadRunInternals::queue(w.cadRun()).knownBalanceValid ? CadRunInternals::queue(w.cadRun()).knownBalance : -1; }
    int planned() const { return CadRunInternals::totals(w.cadRun()).planned; }
    int ended() const { return CadRunInternals::totals(w.cadRun()).ended; }
    int failed() const { return CadRunInternals::totals(w.cadRun()).failed; }
    int cancelled() const { return CadRunInternals::totals(w.cadRun()).cancelled; }
    QList<CadFailureArtifact> failures() const { return CadRunInternals::totals(w.cadRun()).failures; }
    qint64 billedPages() const { return CadRunInternals::totals(w.cadRun()).billedPages; }
    qint64 chargedPoints() const { return CadRunInternals::totals(w.cadRun()).chargedPoints; }
    qint64 batchBalance() const { return CadRunInternals::totals(w.cadRun()).balanceKnown ? CadRunInternals::totals(w.cadRun()).balance : -1; }
    bool billingDeferred() const { return CadRunInternals::totals(w.cadRun()).billingDeferred; }
    bool billingRejected() const { return CadRunInternals::totals(w.cadRun()).billingRejected; }

    void setPreconversionActive(bool active) { CadRunInternals::dwg(w.cadRun()).preconversionActive = active; }
    void setRunActive(bool active) { CadRunInternals::active(w.cadRun()) = active; }
    void setActiveBatch(const QString &batchId) { w.setActiveCheckpointBatchId(batchId); }
    void setCounts(int planned, int ended)
    {
        CadRunInternals::totals(w.cadRun()).planned = planned;
        CadRunInternals::totals(w.cadRun()).ended = ended;
    }
    void setTaskProgress(const QHash<QString, int> &progress) { CadRunInternals::tasks(w.cadRun()).batchProgress = progress; }
    void addBatchTask(const QString &taskId) { CadRunInternals::tasks(w.cadRun()).batch.insert(taskId); }
    void addRunningTask(const QString &taskId) { CadRunInternals::tasks(w.cadRun()).running.insert(taskId); }
    // The map and its sum are separate fields and must move together. Use a fresh id each time:
    // reserving t1 with 30 and then with 5 leaves 5 in the map but 35 in the total.
    void reserve(const QString &id, qint64 points)
    {
        CadRunInternals::queue(w.cadRun()).reservedPoints.insert(id, points);
        CadRunInternals::queue(w.cadRun()).reservedTotal += points;
    }
    // Zero is a known balance; -1 or any other negative figure makes it unknown.
    void setKnownBalance(qint64 balance)
    {
        CadRunInternals::queue(w.cadRun()).knownBalance = balance;
        CadRunInternals::queue(w.cadRun()).knownBalanceValid = balance >= 0;
    }
    // Both entries are keyed by the task id that the test later passes to the run's
    // accumulateBilling.
    void setTaskBilling(const QString &taskId, qint64 pages, const TelvoCommerce::BillingSettlement &settlement)
    {
        CadRunInternals::tasks(w.cadRun()).billedPages.insert(taskId, pages);
        CadRunInternals::tasks(w.cadRun()).settlements.insert(taskId, settlement);
    }
    void setCheckpointUnits(const QString &inputPath, qint64 units) { CadRunInternals::queue(w.cadRun()).billingUnits.insert(inputPath, units); }
    // Nothing ties the count to the number of notes, so the caller keeps them in step.
    void setFailed(int failed, const QList<CadFailureArtifact> &notes)
    {
        CadRunInternals::totals(w.cadRun()).failed = failed;
        CadRunInternals::totals(w.cadRun()).failures = notes;
    }
    void setRunStarted(qint64 msSinceEpoch) { CadRunInternals::startedMs(w.cadRun()) = msSinceEpoch; }
    void setBatchOutput(const QString &folder) { CadRunInternals::totals(w.cadRun()).outputFolder = folder; }
    void setBatchBilling(qint64 pages, qint64 points, qint64 balance)
    {
        CadRunInternals::totals(w.cadRun()).billedPages = pages;
        CadRunInternals::totals(w.cadRun()).chargedPoints = points;
        CadRunInternals::totals(w.cadRun()).balance = balance;
        CadRunInternals::totals(w.cadRun()).balanceKnown = true;
    }
    // Replaces the waiting drawings; it does not append to them.
    void queue(const QList<BatchFileItem> &items) { CadRunInternals::queue(w.cadRun()).files = items; }
    // Puts a drawing between its approved preflight and its submission, overwriting one that
    // already waits there. The next moveQueue takes it from that point.
    void setPending(const BatchFileItem &item, const TelvoApp::TranslationBillingPreflight &preflight,
                    const QString &preflightTaskId)
    {
        CadRunInternals::queue(w.cadRun()).pendingFile = CadPendingBatchFile{item, preflight, preflightTaskId};
    }
    // The preflight answer of a queued drawing, as the billing controller gives it.
    void answerPreflight(const TelvoApp::TranslationBillingController::PreflightResult &result,
                         const BatchFileItem &item, const QString &preflightTaskId)
    {
        // The reply epoch and the batch id are read at the moment of the call, so the answer
        // arrives as one of the present run. Call setActiveBatch first if the test needs a
        // checkpoint behind it.
        w.cadRun().handleBatchPreflightReply(result, item, preflightTaskId, w.cadRun().replyEpoch(),
                                             w.activeCheckpointBatchId());
    }

private:
    MainWindow &w;
};
