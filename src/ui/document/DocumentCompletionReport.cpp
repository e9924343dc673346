#include "ui/document/DocumentTranslationPage.h"

#include "batch/BatchCheckpointStore.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QDateTime>
#include <QFileInfo>

TranslationCompletionReport DocumentTranslationPage::completionReport(
    const QString &taskId, const QString &outputPath, qint64 elapsedMs, bool succeeded, bool cancelled,
    const QStringList &hints, const QList<DocumentReviewRecord> &reviewRecords, bool needsReview, bool incomplete)
{
    const qint64 units = taskRegisteredUnits.take(taskId);
    const TelvoCommerce::BillingSettlement settlement = taskSettlements.take(taskId);
    const TranslationCompletionReport report =
        m_run->fileReport(taskId, outputPath, elapsedMs, succeeded, cancelled, hints, reviewRecords, needsReview,
                          incomplete, units, settlement);
    m_run->setStartedMs(0);
    return report;
}

void DocumentTranslationPage::finishBatch(const QString &taskId, bool succeeded, bool cancelled)
{
    if (!m_run->endFolderTask(taskId, succeeded, cancelled)) {
        if (!activeTaskIds.isEmpty() || preparing)
            return;
        setTranslationRunningUi(false, false);
        pendingInputFingerprint.clear();
        return;
    }
    updateBatchProgress();
    if (m_run->hasFolderTasks())
        return;

    const qint32 failed = m_run->failedFiles();
    const qint32 cancelledFiles = m_run->cancelledFiles();
    const int succeededFiles = qMax(0, m_run->plannedFiles() - failed - cancelledFiles);
    const bool troubled = failed > 0 || cancelledFiles > 0;
    appendLog(troubled ? QStringLiteral("WARNING") : QStringLiteral("INFO"),
              tr("批量文档完成：成功 %1，失败 %2，已取消 %3，输出目录：%4")
                  .arg(succeededFiles)
                  .arg(failed)
                  .arg(cancelledFiles)
                  .arg(m_run->outputFolder()));
    if (taskPanel)
        taskPanel->setOverallProgress(100);
    if (!troubled && !pendingInputFingerprint.isEmpty())
        lastCompletedInputFingerprint = pendingInputFingerprint;
    setTranslationRunningUi(false, false);
    pendingInputFingerprint.clear();

    // Named after the run's own folder, whatever the page shows by now.
    const TranslationCompletionReport report =
        m_run->folderReport(QFileInfo(runSettings().inputPath).fileName(), QDateTime::currentMSecsSinceEpoch());

    const QString batchId = m_run->batchId();
    if (m_run->billingGroupActive() && !batchId.isEmpty()) {
        QString error;
        if (checkpointStore && accountService && checkpointStore->finalizeBatch(batchId, accountScope(), &error)) {
            if (glossaryRepository)
                glossaryRepository->removeTaskSnapshot(batchId);
        } else {
            appendLog(QStringLiteral("WARNING"), tr("无法归档已结束的文档账单组：%1").arg(error));
        }
        m_run->closeCheckpoint();
    }
    Q_EMIT completionReportReady(report);
    resetBatchAccumulators();
    m_run->setStartedMs(0);
}

void DocumentTranslationPage::updateBatchProgress()
{
    const int percent = m_run->overallProgress();
    if (percent < 0 || !taskPanel)
        return;
    taskPanel->setOverallProgress(percent);
}

void DocumentTranslationPage::resetBatchAccumulators()
{
    m_run->resetCounters();
    m_run->resetTotals();
}
