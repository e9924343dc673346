// Usage an earlier run recorded but never settled: sent again before a
// resumed run goes on, and the answers counted down to the run's go-ahead.
#include "app/cadrun/CadRunState.h"

#include <algorithm>

CadRecoveredUsage::StartOutcome CadRecoveredUsage::begin(const QList<BatchCheckpointFile> &files,
                                                         const QVariantMap &group, std::function<void()> next,
                                                         const Settle &settle)
{
    QList<BatchCheckpointFile> recoverable;
    for (const BatchCheckpointFile &file : files) {
        if (CadRunRecords::hasRecoverableUsage(file))
            recoverable.append(file);
    }
    StartOutcome outcome;
    outcome.files = int(recoverable.size());
    if (recoverable.isEmpty())
        return outcome;
    if (pending >= 1) {
        outcome.start = Start::StillSettling;
        return outcome;
    }
    continuation = std::move(next);
    pending = int(recoverable.size());
    for (const BatchCheckpointFile &file : std::as_const(recoverable))
        settlements.insert(CadRunRecords::recoveredSettlementKey(file.fileId), file.fileId);
    for (qsizetype i = 0; i < recoverable.size(); ++i) {
        const BatchCheckpointFile &file = recoverable.at(i);
        const QString key = CadRunRecords::recoveredSettlementKey(file.fileId);
        if (settle && settle(key, CadRunRecords::recoveredUsage(file, group), &outcome.error))
            continue;
        continuation = nullptr;
        // This file and every one after it are never sent: none of them will
        // be answered, so none may hold the count up (a count left above 0
        // would refuse every later start).
        for (qsizetype j = i; j < recoverable.size(); ++j)
            settlements.remove(CadRunRecords::recoveredSettlementKey(recoverable.at(j).fileId));
        pending = qMax(0, pending - int(recoverable.size() - i));
        outcome.start = Start::Refused;
        return outcome;
    }
    outcome.start = Start::Sent;
    return outcome;
}

std::optional<QString> CadRecoveredUsage::answer(const QString &key, std::function<void()> *next)
{
    const auto found = settlements.constFind(key);
    if (found == settlements.cend())
        return std::nullopt;
    const QString fileId = found.value();
    settlements.erase(found);
    const int before = pending;
    pending = std::max(0, pending - 1);
    if (before <= 1 && next)
        *next = std::exchange(continuation, nullptr);
    return fileId;
}

void CadRecoveredUsage::clear()
{
    settlements.clear();
    pending = 0;
    continuation = nullptr;
}
