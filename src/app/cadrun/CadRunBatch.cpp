// The folder queue of a CAD run: each drawing gets its own billing preflight,
// its estimated points are reserved against the balance the run knows, and a
// few approved drawings at a time go to the scheduler (the window submits
// them). When the points run short the batch pauses until the user has
// recharged. GUI thread only.
#include "app/cadrun/CadRun.h"

#include "app/cadrun/CadRunLog.h"
#include "app/cadrun/CadRunRecords.h"
#include "batch/BatchCheckpointStore.h"
#include "cad/dwg/DwgConverter.h"

#include <QFileInfo>
#include <QPointer>
#include <QTimer>

using namespace CadRunLog;

namespace {

// The operation ids, recorded billing units and snapshot paths are stored under this absolute
// path. checkpointQueue and handlePreconversionResults build the same form by hand, so a change
// here alone would make the lookups come back empty.
QString absoluteInput(const BatchFileItem &item)
{
    return QFileInfo(item.inputPath).absoluteFilePath();
}

} // namespace

// Committed files count as skipped, pending ones are queued, and a file in another state does
// neither. With two committed, two pending and one in another state, skipped is 2 and items holds
// 2.
CadRun::FolderQueue CadRun::checkpointQueue(const QList<BatchCheckpointFile> &files, const QString &outputPath)
{
    FolderQueue folder;
    for (const BatchCheckpointFile &file : files) {
        if (file.workState == BatchWorkState::OutputCommitted)
            ++folder.skipped;
        if (file.workState != BatchWorkState::Pending)
            continue;
        folder.items.append({file.inputPath, file.outputPath, file.relativeInputPath});
        const QString key = QFileInfo(file.inputPath).absoluteFilePath();
        folder.operationIds.insert(key, file.operationId);
        // Units below 1 are left out, so a later lookup yields 0 and handleBatchPreflightReply
        // sees no earlier count to compare with.
        if (file.billingUnits >= 1)
            folder.billingUnits.insert(key, file.billingUnits);
    }
    folder.outputRoot = BatchCheckpointStore::normalizedPath(outputPath);
    return folder;
}

CadRun::FolderQueue CadRun::plannedQueue(const BatchFilePlan &plan)
{
    FolderQueue folder;
    folder.items = plan.items;
    folder.outputRoot = plan.outputRoot;
    folder.skipped = plan.skippedCompletedCount;
    folder.insideOutput = plan.skippedInOutputCount;
    return folder;
}

// Splits the drawings into those that go to the converter and those ready for billing, resets the
// state of an earlier batch, and starts the conversion last. The order matters: startPreconversion
// sets flags and reserves rows, which must land on the cleared state.
void CadRun::openFolderBatch(const FolderQueue &folder, bool fromCheckpoint, bool converterAvailable,
                             bool dwgOutput)
{
    QList<BatchFileItem> conversions;
    QList<BatchFileItem> direct;
    for (const BatchFileItem &item : folder.items) {
        const QString suffix = QFileInfo(item.inputPath).suffix().toLower();
        // A DWG goes to conversion even when no converter is available; a DXF goes there only if
        // one is. With 3 DWG and 2 DXF and no converter, the queue starts with the 2 DXF, while
        // planned is 5.
        if (suffix == QLatin1String("dwg") || (suffix == QLatin1String("dxf") && converterAvailable))
            conversions.append(item);
        else
            direct.append(item);
    }

    m_tasks.batch.clear();
    m_tasks.batchProgress.clear();
    m_queue.files = direct;
    m_queue.operationIds = folder.operationIds;
    m_queue.billingUnits = folder.billingUnits;
    m_dwg.snapshotLeases.clear();
    m_dwg.snapshotPaths.clear();
    m_dwg.deferredResults.clear();
    m_dwg.deferredTasks.clear();
    m_dwg.parkedBatchTasks.clear();
    m_dwg.deferredOrder.clear();
    m_dwg.outputsInFlight.clear();
    m_dwg.workFolder.clear();
    m_queue.pendingFile.reset();
    m_queue.preflightFile.reset();
    m_queue.reservedPoints.clear();
    m_queue.reservedTotal = 0;
    m_queue.knownBalance = 0;
    m_queue.knownBalanceValid = false;
    m_queue.preflightActive = false;
    m_queue.pausedForBalance = false;
    m_totals.planned = int(folder.items.size());
    m_totals.earlier = fromCheckpoint ? folder.skipped : 0;
    m_totals.ended = 0;
    m_totals.failed = 0;
    m_totals.cancelled = 0;
    m_totals.characters = 0;
    m_totals.uniqueCharacters = 0;
    m_totals.outputFolder = folder.outputRoot;
    m_totals.unresolved.clear();
    m_totals.failures.clear();

    for (const BatchFileItem &item : folder.items) {
        QString error;
        if (!CadFailureArtifactWriter::remove(item.inputPath, item.outputPath, &error))
            Q_EMIT diagnosticLine(kWarning, error);
    }
    if (dwgOutput) {
        DwgConverter::beginOutputBatchPipeline();
        m_dwg.outputBatchOpen = true;
    }
    Q_EMIT overallProgressChanged(0);
    Q_EMIT diagnosticLine(kInfo, QStringLiteral("Batch scan found %1 CAD file(s); skipped %2 translated file(s) and %3 "
                                                "file(s) already inside the output tree. Output: %4")
                                     .arg(m_totals.planned)
                                     .arg(folder.skipped)
                                     .arg(folder.insideOutput)
                                     .arg(folder.outputRoot));
    Q_EMIT logLine(kInfo, tr("批量任务：待处理 %1 个图纸，已跳过 %2 个已完成文件").arg(m_totals.planned).arg(folder.skipped));
    m_approvedPreflight.reset();
    if (!conversions.isEmpty())
        startPreconversion(conversions);
}

// Takes the scheduler's answer for an approved drawing. An empty task id means rejection: the
// drawing ends here as failed, and its points and snapshot are given back. Either way the queue is
// asked to move on.
void CadRun::pendingFileSubmitted(const CadPendingBatchFile &pending, const QString &taskId)
{
    if (taskId.isEmpty()) {
        releaseReservation(pending.preflightTaskId);
        ++m_totals.ended;
        ++m_totals.failed;
        releaseSnapshotLease(pending.item.inputPath);
        m_totals.failures.append(recordFailure(pending.item.inputPath, pending.item.outputPath, tr("任务提交"),
                                             QStringLiteral("CAD-S101"), tr("任务调度器拒绝提交")));
        Q_EMIT logLine(kError, tr("无法提交 %1").arg(pending.item.relativeInputPath));
        publishProgress();
    } else if (taskId != pending.preflightTaskId && m_queue.reservedPoints.contains(pending.preflightTaskId)) {
        // The points move from the preflight id to the scheduler's id, so that a later release
        // finds them. The amount is unchanged, so reservedTotal needs no update.
        m_queue.reservedPoints.insert(taskId, m_queue.reservedPoints.take(pending.preflightTaskId));
    }
    postQueueMove();
}

// Emits the signal from the event loop rather than inside the caller, so the current method
// finishes its state changes before the queue is looked at. With this object as context, the timer
// does nothing once the run is gone.
void CadRun::postQueueMove()
{
    QTimer::singleShot(0, this, [this] { Q_EMIT batchQueueMayMove(); });
}

// Takes the first waiting drawing and asks for its exact price. The queue must not be empty,
// because takeFirst requires an entry. The answer goes to handleBatchPreflightReply with the epoch
// of this moment, so that a reply meant for an earlier run can be told apart.
void CadRun::startBatchPreflight(const TelvoApp::BillingUsageOptions &usageOptions, const QString &batchId)
{
    const BatchFileItem item = m_queue.files.takeFirst();
    const QString input = absoluteInput(item);
    // Set before the request goes out, since the reply clears both fields and, without a billing
    // service, runs before this method returns.
    m_queue.preflightFile = item;
    m_queue.preflightActive = true;
    const QString preflightTaskId =
        reservePreflightTask(item.inputPath, item.relativeInputPath, CadRowSelect::SelectIfNone);
    Q_EMIT logLine(kBilling, tr("正在精确核算：%1").arg(item.relativeInputPath));

    QHash<QString, QString> operationIds;
    const QString operationId = m_queue.operationIds.value(input);
    if (!operationId.isEmpty())
        operationIds.insert(input, operationId);
    TelvoApp::BillingUsageOptions options = usageOptions;
    options.preparedSnapshotPath = m_dwg.snapshotPaths.value(input);

    QPointer<CadRun> self(this);
    const quint64 epoch = m_epoch;
    auto reply = [self, item, preflightTaskId, epoch, batchId](TelvoApp::TranslationBillingController::PreflightResult result) {
        if (self)
            self->handleBatchPreflightReply(result, item, preflightTaskId, epoch, batchId);
    };
    if (!m_services.billing) {
        reply(TelvoApp::TranslationBillingController::PreflightResult::failure(
            QStringLiteral("BILLING_UNAVAILABLE"), tr("翻译计费流程未初始化。"), false, false));
        return;
    }
    m_services.billing->prepare({item.inputPath}, TelvoCommerce::BillingScene::Cad, reply, operationIds, true, options);
}

// True when a late answer must be dropped. Callers test it before touching any state, because a
// stale reply would otherwise clear the preflight flags of the current run.
bool CadRun::repliesCutOff(quint64 epoch) const
{
    return epoch != m_epoch || m_stopRequested || !m_active;
}

void CadRun::handleBatchPreflightReply(const TelvoApp::TranslationBillingController::PreflightResult &result,
                                       const BatchFileItem &item, const QString &preflightTaskId, quint64 epoch,
                                       const QString &batchId)
{
    if (repliesCutOff(epoch))
        return;
    m_queue.preflightActive = false;
    m_queue.preflightFile.reset();
    if (!result.ok) {
        endBatchPreflight(item, BatchPreflightEnd::BillingFailed, result.error.message, result.error.code);
        return;
    }
    TelvoApp::TranslationBillingPreflight preflight = result.value;
    if (m_billingGroup.active && m_services.billing)
        m_services.billing->attachBillingGroup(&preflight, batchId, m_billingGroup.name, m_billingGroup.fileCount);

    const TelvoCommerce::BillingEstimate &estimate = preflight.estimate;
    qint64 available = 0;
    if (estimate.balanceKnown) {
        // A higher balance reported during the run does not raise the known one; the lower figure
        // stays until resumeAfterBalanceRefresh clears it. With 100 reported and 60 reserved, 40
        // is available; a later report of 120 still gives 40.
        const qint64 known =
            m_queue.knownBalanceValid ? qMin(estimate.currentBalance, m_queue.knownBalance) : estimate.currentBalance;
        m_queue.knownBalance = known;
        m_queue.knownBalanceValid = true;
        available = qMax<qint64>(0, known - m_queue.reservedTotal);
    } else if (m_queue.knownBalanceValid) {
        available = qMax<qint64>(0, m_queue.knownBalance - m_queue.reservedTotal);
    } else {
        // The service alone judges what it can afford; the points of ended
        // tasks whose settlement is deferred cannot be counted against a
        // balance nobody reported.
        available = reservedPointsInFlight() == 0 ? estimate.estimatedPower : 0;
    }

    // A pause, not an end: the drawing returns to the front of the queue, keeps its snapshot and
    // is added to no total. No queue move is posted from here. An estimate equal to the available
    // points passes.
    if (!estimate.canAfford || estimate.estimatedPower > available) {
        m_queue.files.prepend(item);
        m_queue.pausedForBalance = true;
        updatePreflightTask(item.inputPath, QStringLiteral("Pending"), 1, tr("余额不足，等待充值"), false);
        // The window asks the user; nothing of the run follows here.
        Q_EMIT balancePaused(item, estimate, available);
        return;
    }

    const QString input = absoluteInput(item);
    const auto descriptor =
        preflight.descriptors.constFind(TelvoApp::TranslationBillingController::normalizedPath(input));
    // approveBatchPreflight dereferences the same lookup without testing it, so a preflight that
    // lacks the descriptor has to stop here.
    if (descriptor == preflight.descriptors.constEnd()) {
        endBatchPreflight(item, BatchPreflightEnd::MissingResult, QString());
        return;
    }

    const CadPendingBatchFile candidate{item, preflight, preflightTaskId};
    const qint64 recordedUnits = m_queue.billingUnits.value(input);
    // With 12 units on record and 15 measured now, the user is asked. With 12 and 12 the drawing
    // goes straight to approval, as it does with 0, which means nothing was recorded.
    if (recordedUnits >= 1 && recordedUnits != descriptor->units) {
        // Raised again while the question is open, so the drawing still counts as in preflight and
        // dispatchDeferredOutputs does not take the queue for drained.
        m_queue.preflightActive = true;
        m_queue.preflightFile = item;
        // The window asks the user and answers through answerChangedUnits.
        Q_EMIT changedUnitsToConfirm(candidate, recordedUnits, descriptor->units, estimate.estimatedPower, epoch,
                                     batchId);
        return;
    }
    approveBatchPreflight(candidate, batchId);
}

// The epoch travels with the question and comes back with the answer, so an answer given after a
// stop or in a later run changes nothing.
void CadRun::answerChangedUnits(const CadPendingBatchFile &candidate, bool accepted, quint64 epoch,
                                const QString &batchId)
{
    if (repliesCutOff(epoch))
        return;
    m_queue.preflightActive = false;
    m_queue.preflightFile.reset();
    if (!accepted) {
        endBatchPreflight(candidate.item, BatchPreflightEnd::Declined, QString());
        return;
    }
    approveBatchPreflight(candidate, batchId);
}

// Saves the exact usage to the checkpoint first, then reserves the points and makes the drawing
// the pending one. In that order a failed save leaves no reservation to undo. The candidate must
// hold a descriptor for its input.
void CadRun::approveBatchPreflight(const CadPendingBatchFile &candidate, const QString &batchId)
{
    const BatchFileItem &item = candidate.item;
    const auto descriptor = candidate.preflight.descriptors.constFind(
        TelvoApp::TranslationBillingController::normalizedPath(absoluteInput(item)));
    const qint64 points = candidate.preflight.estimate.estimatedPower;
    QString error;
    if (m_services.checkpoints
        && !m_services.checkpoints->recordBillingUsage(batchId, item.inputPath, descriptor->operationId,
                                                       descriptor->units, &error)) {
        endBatchPreflight(item, BatchPreflightEnd::CheckpointFailed, error);
        return;
    }
    Q_EMIT logLine(kBilling,
                   tr("%1：精确计费 %2 个单位，预计 %3 点").arg(item.relativeInputPath).arg(descriptor->units).arg(points));

    reservePoints(candidate.preflightTaskId, points);
    m_queue.pendingFile = candidate;
    updatePreflightTask(item.inputPath, QStringLiteral("Pending"), 2, tr("精确计费完成，等待翻译"), false);
    postQueueMove();
}

// Ends a drawing whose preflight did not lead to approval. Each case adds one to failed or
// cancelled to match the one added to ended. No points are released, because approveBatchPreflight
// reserves them after its last failure exit.
void CadRun::endBatchPreflight(const BatchFileItem &item, BatchPreflightEnd end, const QString &error,
                               const QString &errorCode)
{
    releaseSnapshotLease(item.inputPath);
    ++m_totals.ended;
    switch (end) {
    case BatchPreflightEnd::BillingFailed: {
        ++m_totals.failed;
        // Measuring reads the drawing first: a drawing that cannot be read or
        // converted fails there, and is filed under that, not under billing.
        const CadRunRecords::PreflightFailure failure = CadRunRecords::preflightFailure(errorCode, error);
        updatePreflightTask(item.inputPath, QStringLiteral("Failed"), 1, failure.rowStage, true);
        m_totals.failures.append(
            recordFailure(item.inputPath, item.outputPath, failure.stage, failure.code, failure.reason));
        // Logged when the reason shown to the user differs from the original error text, so the
        // raw code and message are not lost.
        if (failure.reason != error.trimmed())
            Q_EMIT diagnosticLine(kError, QStringLiteral("%1: %2 %3").arg(item.relativeInputPath, errorCode, error));
        Q_EMIT logLine(kError, failure.unread ? tr("%1 无法读取：%2").arg(item.relativeInputPath, failure.reason)
                                              : tr("%1 无法完成精确计费：%2").arg(item.relativeInputPath, failure.reason));
        break;
    }
    case BatchPreflightEnd::MissingResult:
        updatePreflightTask(item.inputPath, QStringLiteral("Failed"), 2, tr("缺少精确计费结果"), true);
        ++m_totals.failed;
        m_totals.failures.append(recordFailure(item.inputPath, item.outputPath, tr("计费核算"), QStringLiteral("CAD-B102"),
                                             tr("缺少精确计费结果")));
        Q_EMIT logLine(kError, tr("%1 缺少精确计费结果").arg(item.relativeInputPath));
        break;
    case BatchPreflightEnd::Declined:
        updatePreflightTask(item.inputPath, QStringLiteral("Cancelled"), 2, tr("已取消翻译"), true);
        ++m_totals.cancelled;
        break;
    case BatchPreflightEnd::CheckpointFailed:
        updatePreflightTask(item.inputPath, QStringLiteral("Failed"), 2, tr("无法保存计费断点"), true);
        ++m_totals.failed;
        m_totals.failures.append(
            recordFailure(item.inputPath, item.outputPath, tr("任务断点"), QStringLiteral("CAD-R101"), error));
        Q_EMIT logLine(kError, error);
        break;
    }
    publishProgress();
    postQueueMove();
}

// The known balance must be forgotten here, since handleBatchPreflightReply keeps the lower of two
// figures: with 40 known, a recharge to 540 would still read as 40. Returns false, changing
// nothing, when the batch was not paused.
bool CadRun::resumeAfterBalanceRefresh()
{
    if (!m_queue.pausedForBalance)
        return false;
    m_queue.pausedForBalance = false;
    m_queue.knownBalance = 0;
    m_queue.knownBalanceValid = false;
    Q_EMIT logLine(CadRunLog::kBilling, tr("正在重新核验余额并继续批量任务"));
    postQueueMove();
    return true;
}
