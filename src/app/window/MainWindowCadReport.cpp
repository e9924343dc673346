// The end of a CAD run: the report of one task, and the close of a folder
// batch once nothing of it is left (review summary, closing log lines, the
// batch report, archiving its checkpoint, emptying the batch state). GUI
// thread only.
#include "app/window/MainWindow.h"

#include "translation/resources/GlossaryRepository.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QDateTime>

TranslationCompletionReport MainWindow::cadCompletionReport(const QString &taskId, const QString &outputPath,
                                                            qint64 elapsedMs, bool succeeded, bool cancelled,
                                                            const QStringList &processingHints)
{
    return m_cadRun->taskReport(taskId, outputPath, elapsedMs, succeeded, cancelled, processingHints);
}

bool MainWindow::showCadEarlierRunReport(const QString &batchId)
{
    QString error;
    const QList<BatchCheckpointFile> files = checkpointStore.files(batchId, &error);
    if (!error.isEmpty())
        return false;
    std::optional<TranslationCompletionReport> report = CadRun::earlierRunReport(files, cadRunSettings(), batchId);
    if (!report)
        return false;
    endCadPreparation();
    if (taskPanel)
        taskPanel->appendLog(QStringLiteral("INFO"),
                             tr("上次运行已完成 %1 个图纸，本次不会再次翻译或扣点。").arg(report->succeededFiles));
    archiveActiveCadCheckpoint();
    m_cadRun->publishReport(*report);
    return true;
}

bool MainWindow::closeActiveCadCheckpoint(QString *error)
{
    const bool archived = checkpointStore.finalizeBatch(activeCadBatchId, cadStableUserId(), error);
    if (archived && glossaryRepository)
        glossaryRepository->removeTaskSnapshot(activeCadBatchId);
    setActiveCadBatch(QString());
    m_cadRun->closeBillingGroup();
    return archived;
}

void MainWindow::completeCadBatch()
{
    const std::optional<CadReviewSummary> summary = m_cadRun->endBatchIfDone();
    if (!summary)
        return;
    // The report reads the run's own record, taken before the run is marked
    // idle: from then on the page's settings are the next run's.
    const CadRunSettings *started = m_cadRun->settings();
    const QString runInput = started ? started->inputPath : cadRunSettings().inputPath;
    finishCadRunIfIdle();
    TranslationCompletionReport report =
        m_cadRun->batchReport(*summary, activeCadBatchId, runInput, QDateTime::currentMSecsSinceEpoch());

    if (m_cadRun->billingGroup().active && !activeCadBatchId.isEmpty()) {
        const QString batchId = activeCadBatchId;
        QString error;
        if (!closeActiveCadCheckpoint(&error) && taskPanel) {
            // The run stays recoverable; the report shows all the same.
            taskPanel->appendDiagnosticLog(
                QStringLiteral("WARNING"),
                QStringLiteral("Could not archive completed CAD billing group %1: %2").arg(batchId, error));
        }
    }
    m_cadRun->publishBatchReport(report);
}
