// The window's side of a CAD run's end: the report of one task and the
// archive of the page's checkpoint run. The run closes its folder batch and
// reports an earlier run that wrote everything itself. GUI thread only.
#include "app/window/MainWindow.h"

#include "translation/resources/GlossaryRepository.h"

TranslationCompletionReport MainWindow::cadCompletionReport(const QString &taskId, const QString &outputPath,
                                                            qint64 elapsedMs, bool succeeded, bool cancelled,
                                                            const QStringList &processingHints)
{
    return m_cadRun->taskReport(taskId, outputPath, elapsedMs, succeeded, cancelled, processingHints);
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
