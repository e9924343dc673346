#pragma once

#include "support/ScriptedTranslator.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <stdexcept>

// Thrown out of translateBatchWithCheckpoint by a CheckpointingTranslator
// told to stop: whatever the caller would do after the call never happens,
// as when the process dies during the network pass.
struct SimulatedProcessDeath : std::runtime_error
{
    SimulatedProcessDeath() : std::runtime_error("simulated process death") {}
};

// A scripted translator that answers by request id from tables and splits a
// checkpointed call into batches like the real one: each finished batch is
// handed to the checkpoint callback from a thread of its own. Set the public
// members before the first call.
class CheckpointingTranslator : public ScriptedTranslator
{
public:
    CheckpointingTranslator();

    // First requests (kind 0) by id; an id not listed gets echo().
    QHash<QString, QString> answers;
    // Quality repairs (profile "document-quality-repair") by id; an id not
    // listed gets echo() of the request's text.
    QHash<QString, QString> repairAnswers;
    QSet<QString> failedIds;       // first requests that fail
    QSet<QString> failedRepairIds; // repairs that fail
    int batchSize = 2;
    // After this many finished batches (and their checkpoints) the call
    // throws SimulatedProcessDeath; negative: never.
    int stopAfterBatches = -1;

    // Checkpoints seen, and how many of them ran on the calling thread.
    int checkpointCount() const;
    int checkpointsOnCallingThread() const;

    QList<TranslationResult> translateBatchWithCheckpoint(const QList<TranslationRequest> &requests,
                                                          int maxConcurrent, const ProgressCallback &progress,
                                                          const BatchDoneCallback &batchDone) override;

private:
    TranslationResult scripted(const TranslationRequest &request) const;

    mutable QMutex m_checkpointMutex;
    int m_checkpoints = 0;
    int m_checkpointsOnCaller = 0;
};
