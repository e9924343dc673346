#include "app/cadrun/CadRun.h"

#include <QFileInfo>

#include <algorithm>
#include <limits>

namespace {

constexpr qint64 kMaxPoints = std::numeric_limits<qint64>::max();

qint64 saturatingAdd(qint64 total, qint64 value)
{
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
    config.drawingFontScale = settings.drawingFontScale / 100.0;
    config.concurrency = settings.concurrency;
    config.confidenceThreshold = settings.confidenceThreshold;
    config.interactiveCorrection = false;
    return config;
}

int CadRun::batchTaskLimit(const CadRunSettings &settings) const
{
    if (settings.concurrency == 1)
        return 1;
    return dwg.preconversionActive ? 2 : 3;
}

qint64 CadRun::reservedPointsInFlight() const
{
    // A reservation outlives its task when the settlement is deferred or
    // refused; only tasks still running, waiting for their DWG output or
    // settling can still change what the service will charge.
    qint64 total = 0;
    for (auto it = queue.reservedPoints.constBegin(); it != queue.reservedPoints.constEnd(); ++it) {
        const QString &id = it.key();
        const bool live = tasks.running.contains(id) || tasks.settling.contains(id)
            || dwg.parkedBatchTasks.contains(id) || dwg.deferredResults.contains(id)
            || dwg.outputsInFlight.contains(id)
            || (queue.pendingFile && queue.pendingFile->preflightTaskId == id);
        if (live && it.value() > 0)
            total = saturatingAdd(total, it.value());
    }
    return total;
}

void CadRun::reservePoints(const QString &id, qint64 points)
{
    const qint64 reserved = qMax<qint64>(0, points);
    queue.reservedPoints.insert(id, queue.reservedPoints.value(id) + reserved);
    queue.reservedTotal = saturatingAdd(queue.reservedTotal, reserved);
}

void CadRun::releaseReservation(const QString &id)
{
    const auto it = queue.reservedPoints.constFind(id);
    if (it == queue.reservedPoints.constEnd())
        return;
    queue.reservedTotal = qMax<qint64>(0, queue.reservedTotal - it.value());
    queue.reservedPoints.erase(it);
}

void CadRun::settleReservation(const QString &taskId, const TelvoCommerce::BillingSettlement &settlement)
{
    if (!queue.reservedPoints.contains(taskId) || (settlement.status != 0 && settlement.status != 1))
        return;
    releaseReservation(taskId);
    if (settlement.hasRemainingBalance) {
        queue.knownBalance = settlement.remainingBalance;
        queue.knownBalanceValid = true;
    }
}

void CadRun::accumulateBilling(const QString &taskId)
{
    totals.billedPages += tasks.billedPages.take(taskId);
    const TelvoCommerce::BillingSettlement settlement = tasks.settlements.take(taskId);
    if (settlement.chargedPower >= 0)
        totals.chargedPoints += settlement.chargedPower;
    if (settlement.hasRemainingBalance) {
        totals.balance = settlement.remainingBalance;
        totals.balanceKnown = true;
    }
    if (settlement.status == 2 || settlement.status == 3)
        totals.billingDeferred = true;
    else if (settlement.status == 4)
        totals.billingRejected = true;
}

void CadRun::dropTaskBookkeeping(const QString &taskId)
{
    tasks.checkpoint.remove(taskId);
    tasks.checkpointRunning.remove(taskId);
    tasks.running.remove(taskId);
    queue.reservedTotal = std::max<qint64>(0, queue.reservedTotal - queue.reservedPoints.take(taskId));
}

int CadRun::overallProgress() const
{
    if (totals.planned <= 0)
        return -1;
    qint64 sum = totals.ended > 0 ? qint64(qMin(totals.planned, totals.ended)) * 100 : 0;
    for (const int progress : std::as_const(tasks.batchProgress)) {
        if (progress >= 0 && progress <= 99)
            sum += progress;
    }
    return int(sum / totals.planned);
}

bool CadRun::hasBatchWorkLeft() const
{
    return !queue.files.isEmpty() || queue.pendingFile || queue.preflightActive || queue.pausedForBalance
        || dwg.preconversionActive;
}

bool CadRun::isIdle() const
{
    return tasks.running.isEmpty() && !accessPending && !hasBatchWorkLeft() && dwg.deferredResults.isEmpty()
        && dwg.deferredOrder.isEmpty() && dwg.outputsInFlight.isEmpty();
}

CadRun::QueueStep CadRun::nextQueueStep(int taskLimit) const
{
    if (!active || stopRequested || queue.pausedForBalance)
        return QueueStep::Wait;
    if (queue.pendingFile)
        return tasks.batch.size() < taskLimit ? QueueStep::SubmitPending : QueueStep::Wait;
    if (queue.preflightActive)
        return QueueStep::Wait;
    // Without a known balance the service's answer cannot see the points
    // that running tasks will take, so the next preflight waits for them to
    // settle. A reservation whose task has ended is not waited for: its
    // settlement may stay deferred for good.
    if (!queue.knownBalanceValid && queue.reservedTotal > 0 && reservedPointsInFlight() > 0)
        return QueueStep::Wait;
    if (!queue.files.isEmpty())
        return QueueStep::StartPreflight;
    if (!dwg.preconversionActive && tasks.batch.isEmpty())
        return QueueStep::CompleteBatch;
    return QueueStep::Wait;
}

CadPendingBatchFile CadRun::takePendingFile()
{
    CadPendingBatchFile pending = queue.pendingFile.value_or(CadPendingBatchFile());
    queue.pendingFile.reset();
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
    queue = CadRunQueue();
    dwg.snapshotLeases.clear();
    dwg.snapshotPaths.clear();
    dwg.preconversionActive = false;
}

void CadRun::clearTotals()
{
    totals = CadRunTotals();
}
