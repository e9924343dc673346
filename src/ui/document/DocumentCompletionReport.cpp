#include "ui/document/DocumentTranslationPage.h"

#include "batch/BatchCheckpointStore.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLineEdit>

namespace {

using Report = TranslationCompletionReport;

} // namespace

TranslationCompletionReport DocumentTranslationPage::completionReport(
    const QString &taskId, const QString &outputPath, qint64 elapsedMs, bool succeeded, bool cancelled,
    const QStringList &hints, const QList<DocumentReviewRecord> &reviewRecords, bool needsReview, bool incomplete)
{
    Report report;
    report.totalFiles = 1;
    report.succeededFiles = succeeded ? 1 : 0;
    report.failedFiles = !succeeded && !cancelled ? 1 : 0;
    report.reviewFiles = succeeded && !hints.isEmpty() ? 1 : 0;
    report.processedFiles = succeeded ? 1 : 0;
    const qint64 units = taskRegisteredUnits.take(taskId);
    report.billedPages = succeeded ? units : 0;
    const TelvoCommerce::BillingSettlement settlement = taskSettlements.take(taskId);
    report.chargedPoints = settlement.chargedPower;
    report.balancePoints = settlement.remainingBalance;
    report.balanceKnown = settlement.hasRemainingBalance;
    report.stampRun(taskId, outputPath, elapsedMs);
    report.reviewRequired = needsReview;
    report.reviewRecords = reviewRecords;
    report.hints = hints;

    const QString charged = Report::chargedText(settlement.chargedPower);
    if (cancelled)
        report.setHeadline(Report::Cancelled, tr("已取消"), tr("任务已取消"), tr("未产生扣费"));
    else if (incomplete)
        report.setHeadline(Report::Attention, tr("未完成"), tr("未完成，已保留原文件"), tr("未产生扣费"));
    else if (succeeded && (settlement.status == 2 || settlement.status == 3))
        report.setHeadline(Report::Pending, tr("待同步"), tr("翻译完成，账单待同步"), tr("本地已记录，待后台确认"));
    else if (succeeded && settlement.status == 4)
        report.setHeadline(Report::Pending, tr("待确认"), tr("翻译完成，扣费待确认"), tr("扣费待确认"));
    else if (succeeded && needsReview)
        report.setHeadline(Report::Attention, tr("需复核"), tr("翻译已输出，部分结果需复核"), charged);
    else if (succeeded && !hints.isEmpty())
        report.setHeadline(Report::Attention, tr("提示"), tr("翻译完成，存在处理提示"), charged);
    else if (succeeded)
        report.setHeadline(Report::Success, tr("完成"), tr("翻译完成"), charged);
    else
        report.setHeadline(Report::Failed, tr("失败"), tr("翻译失败"), tr("未产生扣费"));
    if (runStartedMs > 0)
        runStartedMs = 0;
    return report;
}

void DocumentTranslationPage::finishBatch(const QString &taskId, bool succeeded, bool cancelled)
{
    if (!batchTaskIds.remove(taskId)) {
        if (!activeTaskIds.isEmpty() || preparing)
            return;
        setTranslationRunningUi(false, false);
        pendingInputFingerprint.clear();
        return;
    }
    batchProgress.insert(taskId, 100);
    ++batchFinishedFiles;
    if (cancelled)
        ++batchCancelledFiles;
    else if (!succeeded)
        ++batchFailedFiles;
    updateBatchProgress();
    if (!batchTaskIds.isEmpty())
        return;

    const int succeededFiles = qMax(0, batchPlannedFiles - batchFailedFiles - batchCancelledFiles);
    const bool troubled = batchFailedFiles > 0 || batchCancelledFiles > 0;
    appendLog(troubled ? QStringLiteral("WARNING") : QStringLiteral("INFO"),
              tr("批量文档完成：成功 %1，失败 %2，已取消 %3，输出目录：%4")
                  .arg(succeededFiles)
                  .arg(batchFailedFiles)
                  .arg(batchCancelledFiles)
                  .arg(batchOutputFolder));
    if (taskPanel)
        taskPanel->setOverallProgress(100);
    if (!troubled && !pendingInputFingerprint.isEmpty())
        lastCompletedInputFingerprint = pendingInputFingerprint;
    setTranslationRunningUi(false, false);
    pendingInputFingerprint.clear();

    const double ratio =
        batchTranslatableCharacters < 1 ? 0.0 : double(batchRetainedCharacters) / double(batchTranslatableCharacters);
    const bool ratioReview = ratio >= 0.05 && !batchReviewRecords.isEmpty();
    const bool needsReview = batchNeedsReview || ratioReview;
    if (ratioReview)
        batchHints << tr("%1 条文档内容建议复核，约占可翻译文字的 %2%。")
                          .arg(batchReviewRecords.size())
                          .arg(ratio * 100.0, 0, 'f', 1);

    Report report;
    report.totalFiles = batchPlannedFiles;
    report.succeededFiles = succeededFiles;
    report.failedFiles = batchFailedFiles;
    report.reviewFiles = needsReview ? batchReviewFiles : 0;
    report.processedFiles = succeededFiles;
    report.billedPages = batchBilledUnits;
    report.chargedPoints = batchChargedPoints;
    report.durationMs = qMax<qint64>(0, QDateTime::currentMSecsSinceEpoch() - runStartedMs);
    report.balancePoints = batchBalance;
    report.balanceKnown = batchBalanceKnown;
    report.outputPath = batchOutputFolder;
    report.runId = activeBatchId;
    report.outputBaseName = QFileInfo(inputPathEdit->text().trimmed()).fileName();
    report.finishedAtMs = QDateTime::currentMSecsSinceEpoch();
    report.reviewRequired = needsReview;
    report.reviewRecords = batchReviewRecords;
    report.hints = batchHints;
    const QString charged = Report::chargedText(batchChargedPoints);
    if (batchSettlementRejected)
        report.setHeadline(Report::Pending, tr("待确认"), tr("翻译完成，扣费待确认"), tr("扣费待确认"));
    else if (batchSettlementDeferred)
        report.setHeadline(Report::Pending, tr("待同步"), tr("翻译完成，账单待同步"), tr("本地已记录，待后台确认"));
    else if (batchCancelledFiles > 0)
        report.setHeadline(Report::Cancelled, tr("已取消"), tr("任务已取消"),
                 batchChargedPoints >= 1 ? tr("已按完成部分计费 %1 点").arg(batchChargedPoints) : tr("未产生扣费"));
    else if (batchFailedFiles > 0)
        report.setHeadline(Report::Attention, tr("需处理"), tr("翻译已输出，部分文件未完成"), charged);
    else if (needsReview)
        report.setHeadline(Report::Attention, tr("需复核"), tr("翻译已输出，部分结果需复核"), charged);
    else
        report.setHeadline(Report::Success, tr("完成"), tr("翻译完成"), charged);

    if (billingGroupActive && !activeBatchId.isEmpty()) {
        QString error;
        if (checkpointStore && accountService
            && checkpointStore->finalizeBatch(activeBatchId, accountScope(), &error)) {
            if (glossaryRepository)
                glossaryRepository->removeTaskSnapshot(activeBatchId);
        } else {
            appendLog(QStringLiteral("WARNING"), tr("无法归档已结束的文档账单组：%1").arg(error));
        }
        activeBatchId.clear();
        billingGroupFolderName.clear();
        billingGroupPlannedFiles = 0;
        billingGroupActive = false;
    }
    Q_EMIT completionReportReady(report);
    resetBatchAccumulators();
    runStartedMs = 0;
}

void DocumentTranslationPage::updateBatchProgress()
{
    if (batchPlannedFiles <= 0 || !taskPanel)
        return;
    qint64 sum = qint64(qMax(0, batchPlannedFiles - int(batchProgress.size()))) * 100;
    for (const qint32 percent : std::as_const(batchProgress))
        sum += qBound(0, percent, 100);
    taskPanel->setOverallProgress(int(sum / batchPlannedFiles));
}

void DocumentTranslationPage::resetBatchAccumulators()
{
    resetBatchCounters();
    resetBatchReport();
}

void DocumentTranslationPage::resetBatchCounters()
{
    batchProgress.clear();
    batchPlannedFiles = 0;
    batchFinishedFiles = 0;
    batchFailedFiles = 0;
    batchCancelledFiles = 0;
    batchOutputFolder.clear();
}

void DocumentTranslationPage::resetBatchReport()
{
    batchReviewFiles = 0;
    batchNeedsReview = false;
    batchTranslatableCharacters = 0;
    batchRetainedCharacters = 0;
    batchBilledUnits = 0;
    batchChargedPoints = 0;
    batchBalance = 0;
    batchBalanceKnown = false;
    batchSettlementDeferred = false;
    batchSettlementRejected = false;
    batchHints.clear();
    batchReviewRecords.clear();
}
