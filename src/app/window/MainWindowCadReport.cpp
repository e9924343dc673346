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
    const bool archived = checkpointStore.finalizeBatch(activeCheckpointBatchId(), cadStableUserId(), error);
    if (archived && glossaryRepository)
        glossaryRepository->removeTaskSnapshot(activeCheckpointBatchId());
    setActiveCadBatch(QString());
    m_cadRun->closeBillingGroup();
    return archived;
}

void MainWindow::completeCadBatch()
{
    m_cadRun->completeBatch(cadStableUserId(), cadRunSettings().inputPath);
}
