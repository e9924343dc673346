/*
 * Keeps the books of a drawing run: which tasks run, which points are reserved for them, what was
 * billed, and what the folder queue does next. Points are reserved under an id and leave either
 * through a settlement or when the task is dropped, and the total is kept in step with the single
 * entries. nextQueueStep() only reads this state and names a step; carrying it out is left to the
 * caller. The clearing methods at the end reset the queue, the totals and the snapshots
 * separately.
 */
#include "app/cadrun/CadRun.h"

#include <QFileInfo>

#include <algorithm>
#include <limits>

namespace {

constexpr qint64 kMaxPoints = std::numeric_limits<qint64>::max();

qint64 saturatingAdd(qint64 total, qint64 value)
{
    // Comparing against the room left avoids computing a sum that could overflow. It relies on
    // total not being negative, which holds for both callers in this file.
    return value > kMaxPoints - total ? kMaxPoints : total + value;
}

} // namespace

TaskConfig CadRun::taskConfig(const CadRunSettings &settings, const QString &inputPath, const QString &outputPath)
{
    TaskConfig config;
    config.inputPath = QFileInfo(inputPath).absoluteFilePath();
    config.outputPath = QFileInfo(outputPath).absoluteFilePath();
    config.sourceLang = settings.sourceLanguage;
    config.targetLang = settings.targetLanguage;
    config.cadWriteMode = CadRunRecords::writeModeFromKey(settings.writeMode);
    config.cadOutputFormat = CadRunRecords::outputFormatFromKey(settings.outputFormat);
    // The setting is in percent and the task takes a factor: 80 becomes 0.8.
    config.drawingFontScale = settings.drawingFontScale / 100.0;
    config.concurrency = settings.concurrency;
    config.confidenceThreshold = settings.confidenceThreshold;
    config.interactiveCorrection = false;
    return config;
}

// The result is compared with the number of batch tasks in nextQueueStep(). A concurrency of
// exactly 1 is taken literally; any other value gives 3, or 2 while the pre-conversion is active.
int CadRun::batchTaskLimit(const CadRunSettings &settings) const
{
    if (settings.concurrency == 1)
        return 1;
    return m_dwg.preconversionActive ? 2 : 3;
}

qint64 CadRun::reservedPointsInFlight() const
{
    // A reservation outlives its task when the settlement is deferred or
    // refused; only tasks still running, waiting for their DWG output or
    // settling can still change what the service will charge.
    qint64 total = 0;
    for (auto it = m_queue.reservedPoints.constBegin(); it != m_queue.reservedPoints.constEnd(); ++it) {
        const QString &id = it.key();
        const bool live = m_tasks.running.contains(id) || m_tasks.settling.contains(id)
            || m_dwg.parkedBatchTasks.contains(id) || m_dwg.deferredResults.contains(id)
            || m_dwg.outputsInFlight.contains(id)
            || (m_queue.pendingFile && m_queue.pendingFile->preflightTaskId == id);
        if (live && it.value() > 0)
            total = saturatingAdd(total, it.value());
    }
    return total;
}

void CadRun::reservePoints(const QString &id, qint64 points)
{
    const qint64 reserved = qMax<qint64>(0, points);
    // Reserving again under the same id adds up: 30 and then 20 gives 50. A negative amount counts
    // as 0 but still creates the entry.
    m_queue.reservedPoints.insert(id, m_queue.reservedPoints.value(id) + reserved);
    m_queue.reservedTotal = saturatingAdd(m_queue.reservedTotal, reserved);
}

void CadRun::releaseReservation(const QString &id)
{
    const auto it = m_queue.reservedPoints.constFind(id);
    if (it == m_queue.reservedPoints.constEnd())
        return;
    // The value is read from the entry before the erase below makes the iterator invalid.
    m_queue.reservedTotal = qMax<qint64>(0, m_queue.reservedTotal - it.value());
    m_queue.reservedPoints.erase(it);
}

void CadRun::settleReservation(const QString &taskId, const TelvoCommerce::BillingSettlement &settlement)
{
    // Any status but 0 and 1 leaves the reservation in place. It then stays in reservedTotal, but
    // reservedPointsInFlight() stops counting it once the task is no longer live.
    if (!m_queue.reservedPoints.contains(taskId) || (settlement.status != 0 && settlement.status != 1))
        return;
    releaseReservation(taskId);
    if (settlement.hasRemainingBalance) {
        m_queue.knownBalance = settlement.remainingBalance;
        m_queue.knownBalanceValid = true;
    }
}

void CadRun::accumulateBilling(const QString &taskId)
{
    // take() removes the entry, so a second call for the same task adds no pages again. The
    // settlement below leaves the books the same way.
    m_totals.billedPages += m_tasks.billedPages.take(taskId);
    const TelvoCommerce::BillingSettlement settlement = m_tasks.settlements.take(taskId);
    // A negative charge is not added, so it can't lower the batch's total.
    if (settlement.chargedPower >= 0)
        m_totals.chargedPoints += settlement.chargedPower;
    if (settlement.hasRemainingBalance) {
        m_totals.balance = settlement.remainingBalance;
        m_totals.balanceKnown = true;
    }
    const BatchBillingState billing = batchBillingStateForSettlement(settlement.status);
    if (billing == BatchBillingState::Deferred)
        m_totals.billingDeferred = true;
    else if (billing == BatchBillingState::Rejected)
        m_totals.billingRejected = true;
}

void CadRun::dropTaskBookkeeping(const QString &taskId)
{
    m_tasks.checkpoint.remove(taskId);
    m_tasks.checkpointRunning.remove(taskId);
    m_tasks.running.remove(taskId);
    // take() gives 0 for a task without a reservation, so dropping a task whose points were
    // already released changes nothing.
    m_queue.reservedTotal = std::max<qint64>(0, m_queue.reservedTotal - m_queue.reservedPoints.take(taskId));
}

int CadRun::overallProgress() const
{
    if (m_totals.planned <= 0)
        return -1;
    // An ended file counts as 100 and a running one as its own percentage. With 4 planned, 2 ended
    // and one at 50, the sum is 250 and the result 62. Ended files are capped at the planned
    // number, so they can't push the result above 100 on their own.
    qint64 sum = m_totals.ended > 0 ? qint64(qMin(m_totals.planned, m_totals.ended)) * 100 : 0;
    for (const int progress : std::as_const(m_tasks.batchProgress)) {
        if (progress >= 0 && progress <= 99)
            sum += progress;
    }
    return int(sum / m_totals.planned);
}

bool CadRun::hasBatchWorkLeft() const
{
    return !m_queue.files.isEmpty() || m_queue.pendingFile || m_queue.preflightActive || m_queue.pausedForBalance
        || m_dwg.preconversionActive;
}

bool CadRun::isIdle() const
{
    return m_tasks.running.isEmpty() && !m_accessPending && !hasBatchWorkLeft() && m_dwg.deferredResults.isEmpty()
        && m_dwg.deferredOrder.isEmpty() && m_dwg.outputsInFlight.isEmpty();
}

// The order of the checks is the queue's policy: a stop or a pause comes first, then the approved
// drawing, and only then a new preflight. The batch completes only when none of these has anything
// left.
CadRun::QueueStep CadRun::nextQueueStep(int taskLimit) const
{
    if (!m_active || m_stopRequested || m_queue.pausedForBalance)
        return QueueStep::Wait;
    // An approved drawing blocks the next preflight until it has a slot, so at most one waits
    // between approval and submission.
    if (m_queue.pendingFile)
        return m_tasks.batch.size() < taskLimit ? QueueStep::SubmitPending : QueueStep::Wait;
    if (m_queue.preflightActive)
        return QueueStep::Wait;
    // Without a known balance the service's answer cannot see the points
    // that running tasks will take, so the next preflight waits for them to
    // settle. A reservation whose task has ended is not waited for: its
    // settlement may stay deferred for good.
    if (!m_queue.knownBalanceValid && m_queue.reservedTotal > 0 && reservedPointsInFlight() > 0)
        return QueueStep::Wait;
    if (!m_queue.files.isEmpty())
        return QueueStep::StartPreflight;
    // An empty queue alone isn't the end: the pre-conversion may still add drawings, and the
    // batch's tasks must have left m_tasks.batch.
    if (!m_dwg.preconversionActive && m_tasks.batch.isEmpty())
        return QueueStep::CompleteBatch;
    return QueueStep::Wait;
}

CadPendingBatchFile CadRun::takePendingFile()
{
    // Without a pending drawing the caller gets a default-constructed one, not an error.
    CadPendingBatchFile pending = m_queue.pendingFile.value_or(CadPendingBatchFile());
    m_queue.pendingFile.reset();
    return pending;
}

void CadRun::publishProgress()
{
    const int progress = overallProgress();
    if (progress >= 0)
        Q_EMIT overallProgressChanged(progress);
}

void CadRun::clearQueue()
{
    // Replacing the whole struct also drops the pending file, the reservations with their total,
    // the known balance and the pause.
    m_queue = CadRunQueue();
    m_dwg.snapshotLeases.clear();
    m_dwg.snapshotPaths.clear();
    m_dwg.preconversionActive = false;
}

void CadRun::clearTotals()
{
    m_totals = CadRunTotals();
}

QString CadRun::openDeferredWorkFolder(const QString &batchId)
{
    // The folder opened earlier is reused only while its hold is valid and names the same path.
    // Otherwise a new one is opened, and both members change only once that has succeeded.
    if (m_dwg.workFolder.isEmpty() || m_dwg.workFolderHold.path != m_dwg.workFolder || !m_dwg.workFolderHold.isValid()) {
        const CadDeferredWorkFolder folder = CadRunRecords::openDeferredWorkFolder(batchId);
        if (!folder.isValid())
            return QString();
        m_dwg.workFolderHold = folder;
        m_dwg.workFolder = folder.path;
    }
    return m_dwg.workFolder;
}

void CadRun::adoptTask(const QString &taskId, const TaskConfig &config, std::optional<qint64> billedPages,
                       bool batchTask)
{
    m_tasks.configs.insert(taskId, config);
    // No entry is made when the pages are unknown; accumulateBilling() then adds 0 for this task.
    if (billedPages)
        m_tasks.billedPages.insert(taskId, *billedPages);
    if (config.deferDwgOutput)
        m_dwg.deferredTasks.insert(taskId, config.outputPath);
    m_tasks.running.insert(taskId);
    if (batchTask) {
        m_tasks.batch.insert(taskId);
        // The starting 0 gives the task its place in overallProgress() before its first report.
        m_tasks.batchProgress.insert(taskId, 0);
    }
}

void CadRun::releaseSnapshots()
{
    m_dwg.snapshotLeases.clear();
    m_dwg.snapshotPaths.clear();
}
