/*
 * Carries a submitted document task from its first progress to its end. The handlers take a task
 * id, update the checkpoint store for checkpointed tasks, tell the page through signals and then
 * end the task. When billing has the task registered, a completed result waits in
 * m_pendingSettlement until settlementFinished passes it to finalizeTask; otherwise it goes there
 * directly. Folder tasks feed hints and outputs to their batch, while a single file gets its own
 * fileFinished report. Checkpoint writes have to come before a task id is forgotten, because
 * isCheckpointTask looks the id up in m_checkpointTasks.
 */
#include "ui/document/DocumentRun.h"

#include "batch/BatchCheckpointStore.h"
#include "batch/FinishedRunArchive.h"
#include "billing/control/TranslationBillingController.h"
#include "commerce/services/AccountService.h"
#include "office/DocumentEngine.h"
#include "pdf/translation/engine/PdfDocumentEngine.h"
#include "ui/document/DocumentPage_p.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMessageBox>

#include <utility>

using DocumentPage::shortId;

void DocumentRun::addTask(const QString &taskId, const QString &displayName, bool pdf, bool batchMode)
{
    // The units are copied while the registration exists. forgetTask may abandon that registration
    // later, and the report still needs the number.
    if (m_services.billing)
        m_registeredUnits.insert(taskId, m_services.billing->registeredUnits(taskId));
    m_activeTasks.insert(taskId);
    m_taskNames.insert(taskId, displayName);
    if (pdf)
        m_pdfTasks.insert(taskId);
    if (batchMode)
        addFolderTask(taskId);
}

void DocumentRun::takeOpenTasks(DocumentRun &earlier)
{
    // Each assignment replaces what this run held, so the takeover has to happen before this run
    // adds tasks of its own. With the results moved here, a settlement that arrives late is found
    // by this run and can still be finalized.
    m_pendingSettlement = std::move(earlier.m_pendingSettlement);
    m_taskNames = std::move(earlier.m_taskNames);
    m_activeTasks = std::move(earlier.m_activeTasks);
    m_pdfTasks = std::move(earlier.m_pdfTasks);
    m_checkpointTasks = std::move(earlier.m_checkpointTasks);
    m_checkpointRunning = std::move(earlier.m_checkpointRunning);
    // Their answers still land in the checkpoint; what the earlier run would
    // have done next is its own and ends with it.
    m_recovered = std::move(earlier.m_recovered);
    // The count moves rather than being copied: the earlier run drops to 0, so the same
    // outstanding charges are not counted by both runs.
    m_pendingRecovered = std::exchange(earlier.m_pendingRecovered, 0);
}

void DocumentRun::forgetTasks()
{
    // Only the sets that describe live work are emptied. m_pendingSettlement and m_checkpointTasks
    // stay, so a settlement still on its way finds its result and its checkpoint row.
    m_activeTasks.clear();
    m_pdfTasks.clear();
    m_checkpointRunning.clear();
}

QString DocumentRun::taskName(const QString &taskId) const
{
    // An id that was never added has no name, so the shortened id is shown in its place.
    return m_taskNames.value(taskId, shortId(taskId));
}

QString DocumentRun::reportOutputPath() const
{
    // Once the settings are gone there is no output path to derive, and the path remembered for
    // the idle state is reported instead.
    return m_settings ? outputPath() : m_idleOutput;
}

qint64 DocumentRun::elapsedNow() const
{
    // Both values are milliseconds since the epoch: a start of 1000000 and a present time of
    // 1004500 give 4500. Call this before taskReport, which sets the start back to 0.
    return QDateTime::currentMSecsSinceEpoch() - m_startedMs;
}

void DocumentRun::markError(bool ok, const QString &error)
{
    // Callers pass the store call as the first argument and the string it fills as the second. The
    // string is bound by reference and read only in here, so the text is complete whichever
    // argument is evaluated first.
    if (!ok)
        Q_EMIT logLine(QStringLiteral("ERROR"), error);
}

bool DocumentRun::isCheckpointTask(const QString &taskId) const
{
    // This turns false as soon as the id leaves m_checkpointTasks. Code that wants to write a
    // task's final state has to ask before it calls forgetTask.
    return m_services.checkpoints && !m_batchId.isEmpty() && m_checkpointTasks.contains(taskId);
}

// Leaves every task set but the batch's own, and drops the registration.
void DocumentRun::forgetTask(const QString &taskId)
{
    // The kept units, the settlement and the task name survive this call, so a report can still be
    // built afterwards. Callers that want no units reported remove those entries themselves.
    m_checkpointRunning.remove(taskId);
    m_checkpointTasks.remove(taskId);
    m_activeTasks.remove(taskId);
    m_pdfTasks.remove(taskId);
    if (m_services.billing)
        m_services.billing->abandonTask(taskId);
}

TranslationCompletionReport DocumentRun::taskReport(const QString &taskId, const QString &outputPath,
                                                    qint64 elapsedMs, bool succeeded, bool cancelled,
                                                    const QStringList &hints,
                                                    const QList<DocumentReviewRecord> &reviewRecords,
                                                    bool needsReview, bool incomplete)
{
    // take() removes the entries as it reads them, so a task is reported with its charge once. A
    // second call for the same id would see 0 units and a default settlement, just as a task that
    // was never billed does.
    const qint64 units = m_registeredUnits.take(taskId);
    const TelvoCommerce::BillingSettlement settlement = m_settlements.take(taskId);
    const TranslationCompletionReport report = fileReport(taskId, outputPath, elapsedMs, succeeded, cancelled, hints,
                                                          reviewRecords, needsReview, incomplete, units, settlement);
    // The run's clock stops with the report. The elapsed time has to be worked out before this
    // point, and callers do so while building the arguments.
    m_startedMs = 0;
    return report;
}

void DocumentRun::endTask(const QString &taskId, bool succeeded, bool cancelled)
{
    // A folder task's end counts into the batch, which ends itself.
    if (endFolderTask(taskId, succeeded, cancelled))
        return;
    Q_EMIT taskEnded();
}

void DocumentRun::archiveCheckpoint()
{
    // Without a store, an account or an open batch there is nothing to file under a user, so a run
    // without a checkpoint ends here quietly.
    if (!m_services.checkpoints || !m_services.account || m_batchId.isEmpty())
        return;
    QString error;
    if (!archiveFinishedRun(*m_services.checkpoints, m_services.glossary, m_batchId,
                            m_services.account->stableUserId(), &error))
        Q_EMIT diagnosticLine(QStringLiteral("WARNING"), tr("无法归档已结束的文档断点 %1：%2").arg(m_batchId, error));
    // A failed archive is logged as a warning and does not keep the run open: the checkpoint
    // closes and the signal goes out in both cases. The message above reads m_batchId before the
    // close.
    closeCheckpoint();
    Q_EMIT checkpointArchived();
}

void DocumentRun::taskProgress(const QString &taskId, int percent, const QString &stage)
{
    // Progress arrives many times, but the row needs to be marked running once. The id enters
    // m_checkpointRunning only after the store has accepted the change, so a failed write is tried
    // again at the next progress report.
    if (isCheckpointTask(taskId) && !m_checkpointRunning.contains(taskId)) {
        QString error;
        if (m_services.checkpoints->markRunning(taskId, &error))
            m_checkpointRunning.insert(taskId);
        else
            Q_EMIT logLine(QStringLiteral("ERROR"), error);
    }
    // The last argument carries the elapsed milliseconds on completion; -1 is passed while there
    // is no final time.
    Q_EMIT taskChanged(taskId, tr("运行中"), percent, stage.isEmpty() ? tr("处理中") : stage, -1);
    setTaskProgress(taskId, percent);
}

void DocumentRun::taskCompleted(const QString &taskId, const DocumentTaskResult &result)
{
    const bool folderTask = isFolderTask(taskId);
    // The engine finished but translated nothing, so this ends as a failure without a settlement.
    // dropTaskWithoutOutput abandons the billing registration before the task can reach the
    // settling code below.
    if (result.noTranslatedContent) {
        const QString message = tr("PDF 未产生成功翻译内容，已保留原文件：%1").arg(result.outputPath);
        dropTaskWithoutOutput(taskId, message);
        Q_EMIT taskChanged(taskId, tr("未完成"), 100, tr("已保留原文件"), result.elapsedMs);
        Q_EMIT diagnosticLine(QStringLiteral("WARNING"), message);
        for (const QString &warning : result.warnings)
            Q_EMIT diagnosticLine(QStringLiteral("WARNING"), warning);
        // The engine's warnings are English detail: the diagnostic log above has them.
        Q_EMIT logLine(QStringLiteral("WARNING"), message);
        if (folderTask) {
            addHint(message);
            endTask(taskId, false, false);
            return;
        }
        // The last flag marks the report as incomplete, which sets this case apart from an
        // ordinary failure. The units were already removed, so the report takes 0 units and a
        // default settlement.
        Q_EMIT fileFinished(
            taskReport(taskId, result.outputPath, result.elapsedMs, false, false, {message}, {}, false, true));
        endTask(taskId, false, false);
        archiveCheckpoint();
        return;
    }
    // The output is recorded in the checkpoint before any charge is started. If the store cannot
    // record it, the task fails here and forgetTask abandons the registration, so settleTask is
    // not reached.
    if (isCheckpointTask(taskId)) {
        QString error;
        if (!m_services.checkpoints->markOutputCommitted(taskId, result.outputPath, &error)) {
            forgetTask(taskId);
            Q_EMIT taskChanged(taskId, tr("失败"), 96, tr("断点提交失败"), -1);
            addHint(error);
            Q_EMIT logLine(QStringLiteral("ERROR"), error);
            endTask(taskId, false, false);
            if (!folderTask)
                archiveCheckpoint();
            return;
        }
    }
    TelvoApp::TranslationBillingController *billing = m_services.billing;
    // A task that billing does not know has nothing to settle and would never get a
    // settlementFinished call, so it is finalized at once.
    if (!billing || !billing->hasRegisteredTask(taskId)) {
        finalizeTask(taskId, result);
        return;
    }
    // The result has to be stored before settleTask is called: settlementFinished ignores an id it
    // cannot find here, and the answer may come before the call returns.
    m_pendingSettlement.insert(taskId, result);
    billing->attachAiUsage(taskId, result.aiUsage);
    Q_EMIT taskChanged(taskId, tr("完成"), 96, tr("正在结算计费"), -1);
    QString error;
    // An accepted request ends this handler with the task still open at 96 percent. The rest
    // happens in settlementFinished.
    if (billing->settleTask(taskId, &error))
        return;
    // The request could not even be started, so no answer will pick the result up. It is taken
    // back out, and the task leaves its sets here, without the abandonTask call that forgetTask
    // would add.
    m_pendingSettlement.remove(taskId);
    m_checkpointTasks.remove(taskId);
    m_checkpointRunning.remove(taskId);
    m_activeTasks.remove(taskId);
    m_pdfTasks.remove(taskId);
    Q_EMIT taskChanged(taskId, tr("失败"), 96, tr("计费结算失败"), -1);
    Q_EMIT logLine(QStringLiteral("ERROR"), error);
    if (folderTask) {
        m_registeredUnits.remove(taskId);
        m_settlements.remove(taskId);
        addHint(error);
        endTask(taskId, false, false);
        return;
    }
    Q_EMIT fileFinished(taskReport(taskId, result.outputPath, result.elapsedMs, false, false, {error}, {}, false, false));
    endTask(taskId, false, false);
}

void DocumentRun::settlementFinished(const QString &taskId, const TelvoCommerce::BillingSettlement &settlement)
{
    const auto recovered = m_recovered.constFind(taskId);
    // Charges recovered from a checkpoint belong to no task of this run, so they are looked up
    // first and take their own route.
    if (recovered != m_recovered.cend()) {
        // The file is passed as a copy, which stays valid even if the entry it came from is
        // removed from m_recovered while the settlement is handled.
        settleRecovered(BatchCheckpointFile(*recovered), taskId, settlement);
        return;
    }
    const auto pending = m_pendingSettlement.find(taskId);
    // Settlements of tasks this run does not wait for are ignored. A second answer for the same id
    // also ends here, because the first one erased the entry.
    if (pending == m_pendingSettlement.end())
        return;
    // Kept for the end of finalizeTask, where the report or the folder output takes it out again.
    m_settlements.insert(taskId, settlement);
    // Copied before the erase below, which destroys the stored value.
    const DocumentTaskResult result = pending.value();
    m_pendingSettlement.erase(pending);
    switch (settlement.status) {
    case 1: {
        // The balance is optional in an answer, so a text stands in when it is absent instead of a
        // misleading 0.
        const QString balance =
            settlement.hasRemainingBalance ? QString::number(settlement.remainingBalance) : tr("未返回");
        Q_EMIT diagnosticLine(QStringLiteral("BILLING"), tr("任务 %1 已扣除 %2 点，剩余 %3 点")
                                                             .arg(shortId(taskId))
                                                             .arg(settlement.chargedPower)
                                                             .arg(balance));
        Q_EMIT logLine(QStringLiteral("BILLING"), tr("已扣除 %1 点，当前余额 %2 点").arg(settlement.chargedPower).arg(balance));
        break;
    }
    // The output exists by now, so no status turns the task into a failure. The branches differ in
    // what they log, and all of them go on to finalizeTask.
    case 2:
    case 3:
        Q_EMIT logLine(QStringLiteral("WARNING"), tr("任务 %1 已翻译完成，计费记录已进入待重试队列").arg(shortId(taskId)));
        break;
    case 4:
        Q_EMIT logLine(QStringLiteral("ERROR"), tr("任务 %1 输出已生成，但计费结算被后台拒绝").arg(shortId(taskId)));
        break;
    default:
        break;
    }
    // The billing result goes to the row while the id is still known as a checkpoint task. A
    // failed write is logged and does not hold back the finished document.
    if (isCheckpointTask(taskId)) {
        QString error;
        markError(m_services.checkpoints->markBillingResultForTask(
                      taskId, batchBillingStateForSettlement(settlement.status), settlement.chargedPower, QString(),
                      &error),
                  error);
        m_checkpointTasks.remove(taskId);
        m_checkpointRunning.remove(taskId);
    }
    finalizeTask(taskId, result);
}

void DocumentRun::finalizeTask(const QString &taskId, const DocumentTaskResult &result)
{
    // Tasks that skipped settlement arrive with their checkpoint ids still set; for settled ones
    // these two removals do nothing.
    m_checkpointRunning.remove(taskId);
    m_checkpointTasks.remove(taskId);
    const bool folderTask = isFolderTask(taskId);
    // Read before the id leaves m_pdfTasks, since the warning loop below still depends on it.
    const bool pdfTask = m_pdfTasks.contains(taskId);
    m_activeTasks.remove(taskId);
    m_pdfTasks.remove(taskId);
    if (!folderTask)
        Q_EMIT outputWritten();

    const QString outputName = QFileInfo(result.outputPath).fileName();
    if (result.needsReview)
        Q_EMIT taskChanged(taskId, tr("需复核"), 100, tr("部分完成"), result.elapsedMs);
    else
        Q_EMIT taskChanged(taskId, tr("完成"), 100, tr("已输出"), result.elapsedMs);
    Q_EMIT diagnosticLine(result.needsReview ? QStringLiteral("WARNING") : QStringLiteral("INFO"),
                          tr("%1：%2，耗时 %3 ms，文本单元 %4，API 单元 %5，命中缓存 %6")
                              .arg(result.needsReview ? tr("输出已生成，部分结果需复核") : tr("输出完成"),
                                   result.outputPath)
                              .arg(result.elapsedMs)
                              .arg(result.textUnits)
                              .arg(result.apiUnits)
                              .arg(result.cacheHits));
    if (!folderTask) {
        if (result.needsReview)
            Q_EMIT logLine(QStringLiteral("WARNING"), tr("部分完成，需复核：%1").arg(outputName));
        else
            Q_EMIT logLine(QStringLiteral("INFO"), tr("翻译完成：%1").arg(outputName));
    }
    for (const QString &warning : result.warnings) {
        Q_EMIT diagnosticLine(QStringLiteral("WARNING"), warning);
        // PDF warnings also go to the user's log one by one. For other single files the user sees
        // only the number of warnings, and the text stays in the diagnostic log.
        if (pdfTask)
            Q_EMIT logLine(QStringLiteral("WARNING"), warning);
    }
    if (folderTask) {
        // The batch takes over units and settlement here, so a folder task must not go through
        // taskReport as well: its entries would already be gone.
        addFolderOutput(result, m_registeredUnits.take(taskId), m_settlements.take(taskId));
        endTask(taskId, true, false);
        return;
    }
    if (!result.warnings.isEmpty())
        Q_EMIT logLine(QStringLiteral("WARNING"), tr("处理完成，并记录了 %1 项检查信息").arg(result.warnings.size()));
    // The report goes out first, then the task ends, and the checkpoint is archived and closed
    // last.
    Q_EMIT fileFinished(taskReport(taskId, result.outputPath, result.elapsedMs, true, false, result.reviewNotes,
                                   result.reviewRecords, result.needsReview, false));
    endTask(taskId, true, false);
    archiveCheckpoint();
}

void DocumentRun::taskFailed(const QString &taskId, const QString &errorMessage)
{
    // The engines signal special outcomes through fixed error texts, compared here for an exact
    // match. A document without text is not a failure and leaves for its own path.
    if (errorMessage == QLatin1String(kNoTranslatableDocumentTextError)) {
        finishUntranslatableTask(taskId);
        return;
    }
    const bool raster = errorMessage == QLatin1String(TelvoPdf::kEngineeringRasterRequiresOcrError);
    const bool scanned = errorMessage == QLatin1String(TelvoPdf::kUnsupportedScannedOnlyPdfError);
    // The two PDF cases get a text that tells the user what to do. Any other error keeps its own
    // wording, which goes to the checkpoint and the diagnostic log.
    const QString reason = scanned  ? tr("该文件为普通纯扫描版，不支持识别翻译。")
                           : raster ? tr("检测到高清工程图栅格 PDF，请选择“智能模式”或“混合 OCR”后重试。")
                                    : errorMessage;
    if (isCheckpointTask(taskId)) {
        QString error;
        markError(m_services.checkpoints->markFailed(taskId, reason, &error), error);
    }
    // Comes after markFailed, because the id is no longer a checkpoint task once it is forgotten.
    forgetTask(taskId);
    const bool folderTask = isFolderTask(taskId);
    const qint64 elapsed = elapsedNow();
    const QString output = reportOutputPath();
    if (raster || scanned) {
        Q_EMIT taskChanged(taskId, raster ? tr("需切换通道") : tr("不支持"), 0,
                           raster ? tr("高清工程图栅格 PDF") : tr("纯扫描 PDF"), -1);
        Q_EMIT diagnosticLine(QStringLiteral("WARNING"), reason);
        Q_EMIT logLine(QStringLiteral("WARNING"), reason);
        if (folderTask) {
            // A folder task gets no report of its own that would take these entries, so they are
            // removed by hand.
            m_registeredUnits.remove(taskId);
            m_settlements.remove(taskId);
            addHint(reason);
        } else {
            Q_EMIT noticeRequested(QMessageBox::Information,
                                   raster ? tr("请选择智能模式或混合 OCR") : tr("不支持纯扫描 PDF"), reason);
            Q_EMIT fileFinished(taskReport(taskId, output, elapsed, false, false, {reason}, {}, false, false));
        }
    } else {
        Q_EMIT taskChanged(taskId, tr("失败"), 0, tr("翻译失败"), -1);
        Q_EMIT diagnosticLine(QStringLiteral("ERROR"), QStringLiteral("[%1] %2").arg(shortId(taskId), errorMessage));
        // The English cause stays in the diagnostic log above.
        const QString userReason = tr("文档翻译未完成，请稍后重试；如仍失败，请联系技术支持。");
        Q_EMIT logLine(QStringLiteral("ERROR"), userReason);
        if (folderTask) {
            m_registeredUnits.remove(taskId);
            m_settlements.remove(taskId);
            addHint(tr("%1：%2").arg(taskName(taskId), userReason));
        } else {
            Q_EMIT fileFinished(taskReport(taskId, output, elapsed, false, false, {userReason}, {}, false, false));
        }
    }
    endTask(taskId, false, false);
    if (!folderTask)
        archiveCheckpoint();
}

void DocumentRun::dropTaskWithoutOutput(const QString &taskId, const QString &message)
{
    // Must run before forgetTask below, which would make this test false and leave the row without
    // its final state.
    if (isCheckpointTask(taskId)) {
        QString error;
        markError(m_services.checkpoints->markFailed(taskId, message, &error), error);
    }
    forgetTask(taskId);
    m_registeredUnits.remove(taskId);
    m_settlements.remove(taskId);
}

// A document with no text is nothing to translate: the task is done, as a
// drawing without text is, with no output written and nothing charged.
void DocumentRun::finishUntranslatableTask(const QString &taskId)
{
    const QString message = tr("%1 中没有需要翻译的文字，无需翻译，未生成输出文件。").arg(taskName(taskId));
    // The store keeps no "nothing to do" state: the row fails, and a resumed
    // run checks the file again and ends it the same way.
    dropTaskWithoutOutput(taskId, message);
    const bool folderTask = isFolderTask(taskId);
    Q_EMIT taskChanged(taskId, tr("完成"), 100, tr("无可翻译文字"), -1);
    Q_EMIT logLine(QStringLiteral("INFO"), message);
    if (folderTask) {
        addHint(message);
        endTask(taskId, true, false);
        return;
    }
    // Reported as succeeded although no file was written; the message travels as a hint to explain
    // the missing output.
    Q_EMIT fileFinished(taskReport(taskId, reportOutputPath(), elapsedNow(), true, false, {message}, {}, false, false));
    endTask(taskId, true, false);
    archiveCheckpoint();
}

void DocumentRun::taskCancelled(const QString &taskId)
{
    if (isCheckpointTask(taskId)) {
        QString error;
        markError(m_services.checkpoints->markCancelled(taskId, &error), error);
    }
    forgetTask(taskId);
    Q_EMIT taskChanged(taskId, tr("已取消"), 0, tr("已取消"), -1);
    if (isFolderTask(taskId)) {
        m_registeredUnits.remove(taskId);
        m_settlements.remove(taskId);
        endTask(taskId, false, true);
        return;
    }
    // Neither succeeded nor failed with a reason: the cancelled flag alone tells the page how the
    // file ended.
    Q_EMIT fileFinished(taskReport(taskId, reportOutputPath(), elapsedNow(), false, true, {}, {}, false, false));
    endTask(taskId, false, true);
    archiveCheckpoint();
}
