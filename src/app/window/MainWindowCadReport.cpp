// The window's side of a CAD run's end: the report of one task, the report
// of an earlier run that wrote everything, and the archive of the page's
// checkpoint run. The run closes its folder batch itself. GUI thread only.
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
