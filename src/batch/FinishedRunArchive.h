#pragma once

#include <QString>

class BatchCheckpointStore;
class GlossaryRepository;

// Archives the checkpoint run `batchId` of `accountScope` once it has ended;
// the glossary snapshot its files were translated with goes with it. A run
// that could not be archived keeps its snapshot: it stays resumable.
// `glossaries` may be null.
bool archiveFinishedRun(BatchCheckpointStore &store, GlossaryRepository *glossaries, const QString &batchId,
                        const QString &accountScope, QString *error);

// Drops the stored run `batchId` of `accountScope` the user cleared or gave
// up, and its glossary snapshot. `glossaries` may be null.
bool clearStoredRun(BatchCheckpointStore &store, GlossaryRepository *glossaries, const QString &batchId,
                    const QString &accountScope, QString *error);
