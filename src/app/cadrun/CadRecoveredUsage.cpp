// Usage an earlier run recorded but never settled: sent again before a
// resumed run goes on, and the answers counted down to the run's go-ahead.
#include "app/cadrun/CadRun.h"

#include "app/cadrun/CadRunLog.h"
#include "batch/BatchCheckpointStore.h"

#include <QTimer>

#include <algorithm>

// Sends the recoverable usage of the files through settle and keeps next until the last answer is
// in. Each file is registered under its settlement key first, and answer() later looks the key up
// to count down. Only one such round can be open at a time, because pending and continuation are
// shared by all starts that use this object.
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
    // This comes before the check on pending, so a start with nothing of its own to settle isn't
    // held up by the answers another start still awaits.
    if (recoverable.isEmpty())
        return outcome;
    // Going on here would overwrite the continuation and the count of the earlier start, which
    // would then never get its go-ahead.
    if (pending >= 1) {
        outcome.start = Start::StillSettling;
        return outcome;
    }
    continuation = std::move(next);
    // The count and the keys are complete before the first send, so an answer that arrives while
    // settle is still running finds its key and can't bring the count to 0 too early.
    pending = int(recoverable.size());
    for (const BatchCheckpointFile &file : std::as_const(recoverable))
        settlements.insert(CadRunRecords::recoveredSettlementKey(file.fileId), file.fileId);
    for (qsizetype i = 0; i < recoverable.size(); ++i) {
        const BatchCheckpointFile &file = recoverable.at(i);
        const QString key = CadRunRecords::recoveredSettlementKey(file.fileId);
        // An empty settle function counts as a refusal of the first file, with outcome.error left
        // as it was; the caller then shows its general text.
        if (settle && settle(key, CadRunRecords::recoveredUsage(file, group), &outcome.error))
            continue;
        // The refused start must not go on later, even when the files already sent are answered.
        continuation = nullptr;
        // This file and every one after it are never sent: none of them will
        // be answered, so none may hold the count up (a count left above 0
        // would refuse every later start).
        for (qsizetype j = i; j < recoverable.size(); ++j)
            settlements.remove(CadRunRecords::recoveredSettlementKey(recoverable.at(j).fileId));
        // Only the files not sent are taken off. With 5 files and the third refused, i is 2 and 5
        // - 3 leaves 2: the two already sent are still awaited, and a new start gets StillSettling
        // until both are answered.
        pending = qMax(0, pending - int(recoverable.size() - i));
        outcome.start = Start::Refused;
        return outcome;
    }
    outcome.start = Start::Sent;
    return outcome;
}

// Gives the file id a settlement key stands for, or nullopt when the key isn't one of recovered
// usage. The key is removed on the way, so a second answer to it is not counted again.
std::optional<QString> CadRecoveredUsage::answer(const QString &key, std::function<void()> *next)
{
    const auto found = settlements.constFind(key);
    if (found == settlements.cend())
        return std::nullopt;
    const QString fileId = found.value();
    settlements.erase(found);
    const int before = pending;
    pending = std::max(0, pending - 1);
    // Only the last answer hands over the continuation, and the exchange empties it so that it
    // can't run twice. After a refused start it is already empty, and so is what the caller gets.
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

bool CadRun::settleRecoveredUsage(const QList<BatchCheckpointFile> &files, std::function<void()> next)
{
    if (!m_services.recoveredUsage) {
        // The callback is posted rather than called, so it runs after this method has returned
        // true. With the run as the timer's context, it is dropped if the run is destroyed first.
        QTimer::singleShot(0, this, std::move(next));
        return true;
    }
    const QVariantMap group = m_billingGroup.active
        ? TelvoApp::TranslationBillingController::billingGroupMetadata(m_batchId, m_billingGroup.name,
                                                                        m_billingGroup.fileCount)
        : QVariantMap();
    CadRecoveredUsage::Settle settle;
    if (TelvoApp::TranslationBillingController *billing = m_services.billing) {
        settle = [billing](const QString &key, const TelvoCommerce::UsageDescriptor &usage, QString *error) {
            return billing->settleRecoveredUsage(key, usage, error);
        };
    }
    // The copy is needed because next is moved into begin(), which doesn't hand it back when there
    // is nothing to settle.
    std::function<void()> now = next;
    const CadRecoveredUsage::StartOutcome outcome =
        m_services.recoveredUsage->begin(files, group, std::move(next), settle);
    switch (outcome.start) {
    case CadRecoveredUsage::Start::NothingToSettle:
        QTimer::singleShot(0, this, std::move(now));
        return true;
    case CadRecoveredUsage::Start::StillSettling:
        // The earlier start goes on once its answers are in; this one ends
        // here rather than wait for a go-ahead that is not its own.
        endStart(QString(), QString(), CadRunFailure::Kind::RecoveredUsage, CadRunFailure::Box::Information,
                 tr("正在恢复"), tr("正在同步上次已完成文件的计费记录。"), false);
        return false;
    case CadRecoveredUsage::Start::Refused:
        endStart(QString(), QString(), CadRunFailure::Kind::RecoveredUsage, CadRunFailure::Box::Warning,
                 tr("断点恢复失败"), outcome.error.isEmpty() ? tr("无法恢复上次已完成文件的计费记录。") : outcome.error,
                 false);
        return false;
    case CadRecoveredUsage::Start::Sent:
        break;
    }
    Q_EMIT logLine(CadRunLog::kBilling,
                   tr("正在恢复 %1 个已生成输出的计费记录，完成后继续剩余文件。").arg(outcome.files));
    return true;
}

// The return value says whether the key belonged to recovered usage, not whether the checkpoint
// was written: a failed write is logged and the start still goes on.
bool CadRun::takeRecoveredSettlement(const QString &key, const TelvoCommerce::BillingSettlement &settlement)
{
    if (!m_services.recoveredUsage)
        return false;
    std::function<void()> next;
    const std::optional<QString> fileId = m_services.recoveredUsage->answer(key, &next);
    if (!fileId)
        return false;
    const BatchBillingState billing = batchBillingStateForSettlement(settlement.status);
    QString error;
    if (m_services.checkpoints
        && !m_services.checkpoints->markBillingResultForFile(
            *fileId, billing, settlement.chargedPower,
            billing == BatchBillingState::Rejected ? tr("后台拒绝恢复计费记录") : QString(), &error))
        Q_EMIT logLine(CadRunLog::kError, error);
    // Posted only after the checkpoint has been given this last answer, so the resumed start runs
    // on a later turn with the record already attempted.
    if (next)
        QTimer::singleShot(0, this, std::move(next));
    return true;
}
