// The window's side of a CAD run's end: the archive of the page's checkpoint
// run. The run makes its reports and closes its folder batch itself. GUI
// thread only.
#include "app/window/MainWindow.h"

#include "translation/resources/GlossaryRepository.h"

bool MainWindow::closeActiveCadCheckpoint(QString *error)
{
    const bool archived = checkpointStore.finalizeBatch(activeCheckpointBatchId(), cadStableUserId(), error);
    if (archived && glossaryRepository)
        glossaryRepository->removeTaskSnapshot(activeCheckpointBatchId());
    m_cadRun->forgetCheckpointRun();
    return archived;
}
