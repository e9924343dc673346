/*
 * Plays a translation pass split into batches, for testing what survives when the pass stops
 * halfway. The constructor routes the base class's answer hook to scripted(), which picks a
 * failure, a table entry or an echo by request id. translateBatchWithCheckpoint sends slices
 * through translateBatch, then runs checkpoint, progress and the simulated death in that order.
 */
#include "CheckpointingTranslator.h"

#include <QMutexLocker>

#include <thread>

CheckpointingTranslator::CheckpointingTranslator()
{
    // The tables are read when a request arrives, so they can be filled after construction.
    answer = [this](const TranslationRequest &request) { return scripted(request); };
}

TranslationResult CheckpointingTranslator::scripted(const TranslationRequest &request) const
{
    const bool repair = request.profile == QLatin1String("document-quality-repair");
    // Failure ids win over the answer tables: an id listed in both still fails.
    if ((repair ? failedRepairIds : failedIds).contains(request.id)) {
        TranslationResult failed;
        failed.id = request.id;
        failed.sourceText = request.text;
        failed.errorCode = QStringLiteral("SCRIPTED_FAILURE");
        failed.errorMessage = QStringLiteral("scripted failure of %1").arg(request.id);
        return failed;
    }
    const QHash<QString, QString> &table = repair ? repairAnswers : answers;
    const auto found = table.constFind(request.id);
    return echo(request, found == table.cend() ? QString() : found.value());
}

int CheckpointingTranslator::checkpointCount() const
{
    QMutexLocker lock(&m_checkpointMutex);
    return m_checkpoints;
}

int CheckpointingTranslator::checkpointsOnCallingThread() const
{
    QMutexLocker lock(&m_checkpointMutex);
    return m_checkpointsOnCaller;
}

QList<TranslationResult> CheckpointingTranslator::translateBatchWithCheckpoint(
    const QList<TranslationRequest> &requests, int maxConcurrent, const ProgressCallback &progress,
    const BatchDoneCallback &batchDone)
{
    Q_UNUSED(maxConcurrent);
    QList<TranslationResult> results;
    const int total = int(requests.size());
    // A batchSize of 0 or less counts as 1, or the loop would never advance. Five requests with
    // size 2 go out as 2, 2 and 1.
    const int size = qMax(1, batchSize);
    int batches = 0;
    for (int start = 0; start < total; start += size) {
        const QList<TranslationResult> batch = translateBatch(requests.mid(start, size));
        results.append(batch);
        if (batchDone) {
            const std::thread::id caller = std::this_thread::get_id();
            std::thread worker([&] {
                batchDone(batch);
                QMutexLocker lock(&m_checkpointMutex);
                ++m_checkpoints;
                if (std::this_thread::get_id() == caller)
                    ++m_checkpointsOnCaller;
            });
            // Joining here keeps checkpoints in batch order and keeps the locals captured by
            // reference alive while the worker uses them.
            worker.join();
        }
        if (progress)
            progress(int(results.size()), total);
        // The throw comes after the batch's checkpoint and progress, so with 2 the first two
        // batches are already handed over.
        if (++batches == stopAfterBatches)
            throw SimulatedProcessDeath();
    }
    if (total == 0 && progress)
        progress(0, 0);
    return results;
}
