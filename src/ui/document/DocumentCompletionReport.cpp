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
    // A folder task's end goes to the run, which ends its batch itself.
    if (m_run->endFolderTask(taskId, succeeded, cancelled))
        return;
    if (!activeTaskIds.isEmpty() || preparing)
        return;
    setTranslationRunningUi(false, false);
    pendingInputFingerprint.clear();
}

void DocumentTranslationPage::showFolderEnd(const TranslationCompletionReport &report, bool clean)
{
    if (taskPanel)
        taskPanel->setOverallProgress(100);
    if (clean && !pendingInputFingerprint.isEmpty())
        lastCompletedInputFingerprint = pendingInputFingerprint;
    setTranslationRunningUi(false, false);
    pendingInputFingerprint.clear();
    Q_EMIT completionReportReady(report);
    resetBatchAccumulators();
    m_run->setStartedMs(0);
}

void DocumentTranslationPage::adoptRun(std::unique_ptr<DocumentRun> run)
{
    m_run = std::move(run);
    DocumentRun *current = m_run.get();
    connect(current, &DocumentRun::progressChanged, this, [this](int percent) {
        if (percent >= 0 && taskPanel)
            taskPanel->setOverallProgress(percent);
    });
    connect(current, &DocumentRun::logLine, this, &DocumentTranslationPage::appendLog);
    connect(current, &DocumentRun::folderFinished, this, &DocumentTranslationPage::showFolderEnd);
}

DocumentRunServices DocumentTranslationPage::runServices() const
{
    return {checkpointStore, glossaryRepository.get(), accountService};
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
