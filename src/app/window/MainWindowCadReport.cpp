// The end of a CAD run: the report of one task, and the close of a folder
// batch once nothing of it is left (review summary, closing log lines, the
// batch report, archiving its checkpoint, emptying the batch state). GUI
// thread only.
#include "app/window/MainWindow.h"

#include "app/cadrun/CadReviewSummary.h"
#include "cad/dwg/DwgConverter.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QSet>

namespace {

using Report = TranslationCompletionReport;

// Settlement states as the commerce layer reports them.
constexpr int kSettlementQueued = 2;
constexpr int kSettlementHeld = 3;
constexpr int kSettlementRejected = 4;

} // namespace

TranslationCompletionReport MainWindow::cadCompletionReport(const QString &taskId, const QString &outputPath,
                                                            qint64 elapsedMs, bool succeeded, bool cancelled,
                                                            const QStringList &processingHints)
{
    Report report;
    report.totalFiles = 1;
    report.succeededFiles = succeeded ? 1 : 0;
    report.failedFiles = !succeeded && !cancelled ? 1 : 0;
    // The entry goes whatever the outcome, so a later run never bills it again.
    const qint64 billed = m_cadRun->tasks.billedPages.take(taskId);
    if (succeeded) {
        report.reviewFiles = processingHints.isEmpty() ? 0 : 1;
        report.processedFiles = 1;
        report.billedPages = billed;
    } else {
        report.processedFiles = 0;
        report.billedPages = 0;
    }
    report.durationMs = qMax<qint64>(0, elapsedMs);
    report.outputPath = outputPath;
    report.runId = taskId;
    report.outputBaseName = QFileInfo(outputPath).completeBaseName();
    report.finishedAtMs = QDateTime::currentMSecsSinceEpoch();
    report.hints = processingHints;

    const TelvoCommerce::BillingSettlement settlement = m_cadRun->tasks.settlements.take(taskId);
    report.chargedPoints = settlement.chargedPower;
    report.balancePoints = settlement.remainingBalance;
    report.balanceKnown = settlement.hasRemainingBalance;

    if (cancelled) {
        report.setHeadline(Report::Cancelled, tr("已取消"), tr("任务已取消"), tr("未产生扣费"));
    } else if (succeeded && (settlement.status == kSettlementQueued || settlement.status == kSettlementHeld)) {
        report.setHeadline(Report::Pending, tr("待同步"), tr("翻译完成，账单待同步"), tr("本地已记录，待后台确认"));
    } else if (succeeded && settlement.status == kSettlementRejected) {
        report.setHeadline(Report::Pending, tr("待确认"), tr("翻译完成，扣费待确认"), tr("扣费待确认"));
    } else if (succeeded) {
        if (!processingHints.isEmpty()) {
            report.tone = Report::Attention;
            report.title = tr("需复核");
            report.subtitle = tr("翻译已输出，部分结果需复核");
        }
        report.billingText = Report::chargedText(settlement.chargedPower);
    } else {
        report.setHeadline(Report::Failed, tr("失败"), tr("翻译失败"), tr("未产生扣费"));
    }
    m_cadRun->startedMs = 0;
    return report;
}

bool MainWindow::showCadEarlierRunReport(const QString &batchId)
{
    QString error;
    const QList<BatchCheckpointFile> files = checkpointStore.files(batchId, &error);
    int committed = 0;
    int failed = 0;
    int cancelled = 0;
    qint64 pages = 0;
    bool deferred = false;
    bool rejected = false;
    for (const BatchCheckpointFile &file : files) {
        if (file.workState == BatchWorkState::Failed)
            ++failed;
        else if (file.workState == BatchWorkState::Cancelled)
            ++cancelled;
        if (file.workState != BatchWorkState::OutputCommitted)
            continue;
        ++committed;
        pages += file.billingUnits;
        deferred = deferred || file.billingState == BatchBillingState::Deferred
            || file.billingState == BatchBillingState::Pending;
        rejected = rejected || file.billingState == BatchBillingState::Rejected;
    }
    if (!error.isEmpty() || committed == 0)
        return false;
    endCadPreparation();
    if (taskPanel)
        taskPanel->appendLog(QStringLiteral("INFO"),
                             tr("上次运行已完成 %1 个图纸，本次不会再次翻译或扣点。").arg(committed));

    const CadRunSettings settings = cadRunSettings();
    Report report;
    report.totalFiles = int(files.size());
    report.succeededFiles = committed;
    report.processedFiles = committed;
    report.failedFiles = failed;
    report.billedPages = pages;
    report.outputPath = settings.outputPath;
    report.runId = batchId;
    report.outputBaseName = QFileInfo(QDir::cleanPath(settings.inputPath)).fileName();
    report.finishedAtMs = QDateTime::currentMSecsSinceEpoch();
    const QString billed = tr("已按完成文件计费");
    if (rejected)
        report.setHeadline(Report::Pending, tr("待确认"), tr("翻译完成，扣费待确认"), tr("扣费待确认"));
    else if (deferred)
        report.setHeadline(Report::Pending, tr("待同步"), tr("翻译完成，账单待同步"), tr("本地已记录，待后台确认"));
    else if (cancelled > 0)
        report.setHeadline(Report::Cancelled, tr("已取消"), tr("任务已取消"), billed);
    else if (failed > 0)
        report.setHeadline(Report::Attention, tr("需处理"), tr("翻译已输出，部分文件未完成"), billed);
    else
        report.setHeadline(Report::Success, tr("完成"), tr("翻译完成"), billed);
    archiveActiveCadCheckpoint();
    showCompletionReport(std::move(report));
    return true;
}

bool MainWindow::closeActiveCadCheckpoint(QString *error)
{
    const bool archived = checkpointStore.finalizeBatch(activeCadBatchId, cadStableUserId(), error);
    if (archived && glossaryRepository)
        glossaryRepository->removeTaskSnapshot(activeCadBatchId);
    activeCadBatchId.clear();
    m_cadRun->billingGroup.name.clear();
    m_cadRun->billingGroup.fileCount = 0;
    m_cadRun->billingGroup.active = false;
    return archived;
}

void MainWindow::completeCadBatch()
{
    if (m_cadRun->totals.planned <= 0 || !m_cadRun->tasks.batch.isEmpty() || m_cadRun->hasBatchWorkLeft())
        return;
    if (!m_cadRun->dwg.deferredResults.isEmpty() || !m_cadRun->dwg.deferredOrder.isEmpty() || !m_cadRun->dwg.outputsInFlight.isEmpty()) {
        // The batch ends once its DWG outputs are written.
        dispatchDeferredDwgOutputQueue();
        return;
    }
    if (m_cadRun->dwg.outputBatchOpen) {
        m_cadRun->dwg.outputBatchOpen = false;
        DwgConverter::endOutputBatchPipeline();
    }

    const CadReviewSummary summary =
        summarizeCadReview(m_cadRun->totals.unresolved, m_cadRun->totals.characters, m_cadRun->totals.uniqueCharacters);
    const bool attention = summary.assessment.needsAttention;
    if (taskPanel) {
        if (summary.recordCount > 0)
            taskPanel->appendDiagnosticLog(
                QStringLiteral("INFO"),
                QStringLiteral("Batch semantic review: %1 record(s), %2 written to report, retained ratio %3")
                    .arg(summary.recordCount)
                    .arg(summary.uniqueReviewItems)
                    .arg(QString::number(summary.assessment.unresolvedRatio, 'f', 4)));
        if (attention)
            taskPanel->appendLog(QStringLiteral("WARNING"), tr("翻译已输出，部分内容建议复核"));
        else
            taskPanel->appendLog(QStringLiteral("INFO"), tr("批量检查通过，输出文件已生成"));
    }

    const int planned = m_cadRun->totals.planned;
    const int failed = m_cadRun->totals.failed;
    const int cancelled = m_cadRun->totals.cancelled;
    const int succeeded = qMax(0, planned - failed - cancelled);
    if (taskPanel) {
        const QString level = failed != 0 || cancelled != 0 ? QStringLiteral("WARNING") : QStringLiteral("INFO");
        taskPanel->appendDiagnosticLog(level,
                                       QStringLiteral("Batch finished: %1 succeeded, %2 failed, %3 cancelled. "
                                                      "Output folder: %4")
                                           .arg(succeeded)
                                           .arg(failed)
                                           .arg(cancelled)
                                           .arg(m_cadRun->totals.outputFolder));
        taskPanel->appendLog(level, tr("批量翻译完成：成功 %1，失败 %2，已取消 %3").arg(succeeded).arg(failed).arg(cancelled));
        taskPanel->setOverallProgress(100);
    }
    finishCadRunIfIdle();

    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    Report report;
    // A resumed batch reports all of it: the files an earlier run wrote count too.
    const int earlier = m_cadRun->totals.earlier;
    report.totalFiles = planned + earlier;
    report.succeededFiles = succeeded + earlier;
    report.failedFiles = failed;
    report.processedFiles = succeeded + earlier;
    int reviewed = m_cadRun->totals.degraded;
    if (attention) {
        QSet<QString> drawings;
        for (const UnresolvedTranslationRecord &record : summary.attentionRecords)
            drawings.insert(record.inputFile);
        reviewed += int(drawings.size());
    }
    report.reviewFiles = qMin(planned + earlier, reviewed);
    report.billedPages = m_cadRun->totals.billedPages;
    report.chargedPoints = m_cadRun->totals.chargedPoints;
    report.balancePoints = m_cadRun->totals.balance;
    report.balanceKnown = m_cadRun->totals.balanceKnown;
    report.durationMs = qMax<qint64>(0, now - m_cadRun->startedMs);
    report.outputPath = m_cadRun->totals.outputFolder;
    report.runId = activeCadBatchId;
    // cleanPath drops a trailing separator, which would leave no name.
    report.outputBaseName = QFileInfo(QDir::cleanPath(cadRunSettings().inputPath)).fileName();
    report.finishedAtMs = now;
    report.hints = m_cadRun->totals.messages + summary.lines;
    report.failures = m_cadRun->totals.failures;
    report.unresolvedRecords = summary.attentionRecords;
    report.hintCount = int(m_cadRun->totals.messages.size() + m_cadRun->totals.failures.size());
    report.reviewCount = summary.uniqueReviewItems;
    report.summaryHints = m_cadRun->totals.warnings;
    if (attention) {
        const QString hint = retainedReviewHint(summary.assessment.unresolvedRatio);
        report.summaryHints << hint;
        report.detail = hint;
    } else if (m_cadRun->totals.fellBack > 0) {
        report.detail = tr("部分文件已使用兼容格式输出，文件可正常使用");
    } else if (!m_cadRun->totals.warnings.isEmpty()) {
        // Every file is in the format asked for; the warnings are layout notes.
        report.detail = tr("所有文件均已按所选格式输出，部分文件有版面提示");
    }

    const QString charged =
        Report::chargedText(m_cadRun->totals.chargedPoints);
    if (m_cadRun->totals.billingRejected)
        report.setHeadline(Report::Pending, tr("待确认"), tr("翻译完成，扣费待确认"), tr("扣费待确认"));
    else if (m_cadRun->totals.billingDeferred)
        report.setHeadline(Report::Pending, tr("待同步"), tr("翻译完成，账单待同步"), tr("本地已记录，待后台确认"));
    else if (cancelled > 0)
        report.setHeadline(Report::Cancelled, tr("已取消"), tr("任务已取消"),
                 m_cadRun->totals.chargedPoints >= 1 ? tr("已按完成部分计费 %1 点").arg(m_cadRun->totals.chargedPoints)
                                            : tr("未产生扣费"));
    else if (failed > 0 || !m_cadRun->totals.messages.isEmpty())
        report.setHeadline(Report::Attention, tr("需处理"), tr("翻译已输出，部分文件未完成"), charged);
    else if (attention)
        report.setHeadline(Report::Attention, tr("已输出"), tr("翻译已输出，部分内容建议复核"), charged);
    else if (m_cadRun->totals.fellBack > 0)
        report.setHeadline(Report::Attention, tr("已输出"), tr("翻译完成，部分文件已降级输出"), charged);
    else if (m_cadRun->totals.degraded > 0)
        report.setHeadline(Report::Attention, tr("已输出"), tr("翻译完成，部分文件有版面提示"), charged);
    else
        report.setHeadline(Report::Success, tr("完成"), tr("翻译完成"), charged);

    if (m_cadRun->billingGroup.active && !activeCadBatchId.isEmpty()) {
        const QString batchId = activeCadBatchId;
        QString error;
        if (!closeActiveCadCheckpoint(&error) && taskPanel) {
            // The run stays recoverable; the report shows all the same.
            taskPanel->appendDiagnosticLog(
                QStringLiteral("WARNING"),
                QStringLiteral("Could not archive completed CAD billing group %1: %2").arg(batchId, error));
        }
    }

    showCompletionReport(std::move(report));

    // The next run starts from nothing.
    m_cadRun->tasks.batchProgress.clear();
    m_cadRun->clearTotals();
    releaseCadPreflightBudgets();
    m_cadRun->clearQueue();
    m_cadRun->dwg.deferredResults.clear();
    m_cadRun->dwg.deferredTasks.clear();
    m_cadRun->dwg.parkedBatchTasks.clear();
    m_cadRun->dwg.deferredOrder.clear();
    m_cadRun->dwg.outputsInFlight.clear();
    if (!m_cadRun->dwg.workFolder.isEmpty()) {
        m_cadRun->dwg.workFolderHold = CadDeferredWorkFolder();
        QDir(m_cadRun->dwg.workFolder).removeRecursively();
        m_cadRun->dwg.workFolder.clear();
    }
    m_cadRun->startedMs = 0;
}
