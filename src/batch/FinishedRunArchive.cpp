/*
 * Ends a stored run by finalizing or clearing it, and removes its glossary snapshot only after the
 * store has succeeded. The return value speaks for the store alone: the outcome of the snapshot
 * removal is not passed on.
 */
#include "batch/FinishedRunArchive.h"

#include "batch/BatchCheckpointStore.h"
#include "translation/resources/GlossaryRepository.h"

bool archiveFinishedRun(BatchCheckpointStore &store, GlossaryRepository *glossaries, const QString &batchId,
                        const QString &accountScope, QString *error)
{
    if (!store.finalizeBatch(batchId, accountScope, error))
        return false;
    if (glossaries)
        glossaries->removeTaskSnapshot(batchId);
    return true;
}

bool clearStoredRun(BatchCheckpointStore &store, GlossaryRepository *glossaries, const QString &batchId,
                    const QString &accountScope, QString *error)
{
    if (!store.clearBatch(batchId, accountScope, error))
        return false;
    if (glossaries)
        glossaries->removeTaskSnapshot(batchId);
    return true;
}
