// What the run makes of the scheduler's reports of its tasks: checkpoint
// transitions, the settlement of each written task's usage, failure notes,
// the single drawing's report and its share of a folder batch. The window
// shows what comes out as signals. GUI thread only.
#include "app/cadrun/CadRun.h"

#include "app/cadrun/CadRunLog.h"
#include "app/cadrun/CadRunRecords.h"
#include "batch/BatchCheckpointStore.h"
#include "cad/pipeline/Scheduler.h"
#include "cad/pipeline/UnresolvedTranslationReport.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

using namespace CadRunLog;

// May be called again with another scheduler or with null. The old scheduler's connections are cut
// first, while the run's own signals are wired a single time under m_endsWired; wired twice, one
// task end would be handled twice.
void CadRun::attachScheduler(Scheduler *scheduler)
{
    if (m_services.scheduler)
        disconnect(m_services.scheduler, nullptr, this, nullptr);
    m_services.scheduler = scheduler;
    if (!m_endsWired) {
        // A deferred DWG output ends the way a scheduler's task does.
        m_endsWired = true;
        connect(this, &CadRun::taskOutputWritten, this, &CadRun::takeCompleted);
        connect(this, &CadRun::taskFailed, this, &CadRun::takeFailed);
        connect(this, &CadRun::taskCancelled, this, &CadRun::takeCancelled);
        // The billing answers of recovered usage and of the run's settling
        // tasks; others are not this run's.
        if (m_services.billing)
            connect(m_services.billing, &TelvoApp::TranslationBillingController::taskSettlementFinished, this,
                    [this](const QString &taskId, const TelvoCommerce::BillingSettlement &settlement) {
                        // Recovered usage has the first claim on an answer. What it leaves goes to
                        // handleSettlement, which ignores an id that is not settling. m_batchId is
                        // read when the answer arrives, not when the connection is made.
                        if (!takeRecoveredSettlement(taskId, settlement))
                            handleSettlement(taskId, settlement, m_batchId);
                    });
    }
    // Null only detaches the old scheduler; the run's own wiring above stays in place.
    if (!scheduler)
        return;
    // The scheduler emits from its pool threads: each report is taken on
    // this thread, in the order of emission.
    connect(scheduler, &Scheduler::taskProgress, this,
            [this](const QString &taskId, int percent, const QString &stage) {
                handleTaskProgress(taskId, percent, stage, m_batchId);
            });
    connect(scheduler, &Scheduler::taskCompleted, this, &CadRun::takeCompleted);
    connect(scheduler, &Scheduler::taskFailed, this, &CadRun::takeFailed);
    connect(scheduler, &Scheduler::taskCancelled, this, &CadRun::takeCancelled);
    // The flag is set inside as well, so attaching another scheduler later does not connect these
    // steps a second time.
    if (!m_drives) {
        // A run not started by a click (the page's idle one) has no queue of
        // its own to move but its steps all the same, on default settings.
        m_drives = true;
        // The settings are read at each move, so settings that arrive after this wiring are still
        // used.
        connect(this, &CadRun::batchQueueMayMove, this, [this] { moveQueue(m_settings.value_or(CadRunSettings())); });
        connect(this, &CadRun::idleCheckNeeded, this, &CadRun::finishIfIdle);
        connect(this, &CadRun::batchEndReached, this, [this] { completeBatch(); });
    }
}

// The handler finishes its work before taskEnded goes out. A parked DWG task passes here too, so
// taskEnded alone does not prove that an output was written.
void CadRun::takeCompleted(const QString &taskId, const TaskResult &result)
{
    handleTaskCompleted(taskId, result, m_batchId);
    Q_EMIT taskEnded(taskId);
}

void CadRun::takeFailed(const QString &taskId, const QString &error, CadFailureKind kind)
{
    handleTaskFailed(taskId, error, kind, m_batchId);
    Q_EMIT taskEnded(taskId);
}

void CadRun::takeCancelled(const QString &taskId)
{
    handleTaskCancelled(taskId, m_batchId);
    Q_EMIT taskEnded(taskId);
}

void CadRun::handleTaskProgress(const QString &taskId, int percent, const QString &stage, const QString &batchId)
{
    // checkpointRunning remembers the rows already marked, so a task's row is written at its first
    // progress and not at every later one.
    if (!batchId.isEmpty() && m_services.checkpoints && m_tasks.checkpoint.contains(taskId)
        && !m_tasks.checkpointRunning.contains(taskId)) {
        QString error;
        if (m_services.checkpoints->markRunning(taskId, &error))
            m_tasks.checkpointRunning.insert(taskId);
        else
            Q_EMIT logLine(kError, error); // the next progress tries again
    }
    Q_EMIT taskStatusChanged(taskId, TaskStatus::Running, percent, stage, -1);
    const auto progress = m_tasks.batchProgress.find(taskId);
    // A task without an entry in batchProgress changes its own row but leaves the overall progress
    // alone.
    if (progress != m_tasks.batchProgress.end()) {
        *progress = percent;
        publishProgress();
    }
}

// Takes a translated task through commit, billing and finish, in that order. It leaves in one of
// five ways: parked for its DWG output, failed at the commit, finalized without billing, waiting
// for its settlement, or failed because the settlement could not start.
void CadRun::handleTaskCompleted(const QString &taskId, const TaskResult &result, const QString &batchId)
{
    // The config is only read here, since finalizeTask still has to take it out of the map.
    const QString inputPath = m_tasks.configs.value(taskId).inputPath;
    // The translation is done but the DWG is not, so nothing may be committed or settled yet. The
    // task comes back through taskOutputWritten once its output exists.
    if (m_dwg.deferredTasks.contains(taskId)) {
        parkDeferredTask(taskId, result, batchId);
        return;
    }

    releaseSnapshotLease(inputPath);
    if (!batchId.isEmpty() && m_services.checkpoints && m_tasks.checkpoint.contains(taskId)) {
        QString error;
        // The commit comes before the settlement, so a run cut off between the two leaves a stored
        // record of the written file.
        if (!m_services.checkpoints->markOutputCommitted(taskId, result.write.outputPath, &error)) {
            // The output stays on disk and its usage is not settled.
            const bool batchTask = m_tasks.batch.contains(taskId);
            dropTaskBookkeeping(taskId);
            m_tasks.configs.remove(taskId);
            if (m_services.billing)
                m_services.billing->abandonTask(taskId);
            Q_EMIT taskStatusChanged(taskId, TaskStatus::Failed, 96, tr("断点提交失败"), -1);
            // Added before finishBatchTask, which may bring on the end of the batch and with it
            // the report that lists these messages.
            m_totals.messages.append(error);
            Q_EMIT logLine(kError, error);
            finishBatchTask(taskId, TaskStatus::Failed);
            Q_EMIT idleCheckNeeded();
            if (!batchTask)
                archiveCheckpointRun();
            return;
        }
    }
    // A task that billing does not know has nothing to settle and ends at once.
    if (!m_services.billing || !m_services.billing->hasRegisteredTask(taskId)) {
        finalizeTask(taskId, result);
        return;
    }

    // The entry has to exist before settleTask is called: an answer given inside that call reaches
    // handleSettlement, which ignores a task missing from this map. The usage is attached before
    // the call as well, because it is what gets settled.
    m_tasks.settling.insert(taskId, result);
    m_services.billing->attachAiUsage(taskId, result.aiUsage);
    Q_EMIT taskStatusChanged(taskId, TaskStatus::Running, 96, tr("正在结算计费"), -1);
    QString error;
    // The answer may come inside this call; otherwise handleSettlement takes
    // the task from here.
    if (m_services.billing->settleTask(taskId, &error))
        return;

    // The settlement did not start. Without this removal, a later answer for the id would finalize
    // a task already shown as failed.
    m_tasks.settling.remove(taskId);
    const bool batchTask = m_tasks.batch.contains(taskId);
    dropTaskBookkeeping(taskId);
    m_tasks.configs.remove(taskId);
    Q_EMIT taskStatusChanged(taskId, TaskStatus::Failed, 96, tr("计费结算失败"), -1);
    Q_EMIT logLine(kError, error);
    // A batch removes the two billing entries by hand because it only notes the error. For a
    // single drawing, taskReport takes them out while building the report, which still names the
    // written output.
    if (batchTask) {
        m_tasks.billedPages.remove(taskId);
        m_tasks.settlements.remove(taskId);
        m_totals.messages.append(error);
    } else {
        publishReport(taskReport(taskId, result.write.outputPath, result.elapsedMs, false, false, {error}));
    }
    finishBatchTask(taskId, TaskStatus::Failed);
    Q_EMIT idleCheckNeeded();
}

void CadRun::parkDeferredTask(const QString &taskId, const TaskResult &result, const QString &batchId)
{
    // After a stop the translation is not turned into a DWG. The file written so far is deleted,
    // and the id leaves deferredTasks before the task takes the ordinary cancelled path.
    if (m_stopRequested) {
        if (!result.write.outputPath.isEmpty())
            QFile::remove(result.write.outputPath);
        m_dwg.deferredTasks.remove(taskId);
        handleTaskCancelled(taskId, batchId);
        return;
    }
    parkDeferredResult(taskId, result);
    Q_EMIT taskStatusChanged(taskId, TaskStatus::Running, 96,
                             m_dwg.preconversionActive ? tr("已翻译，等待全部图纸转换完成") : tr("已翻译，等待生成 DWG 输出"),
                             -1);
    Q_EMIT diagnosticLine(kInfo, QStringLiteral("Task %1 completed translation and released its translation slot; "
                                                "DWG output remains gated by input conversion completion.")
                                     .arg(shortId(taskId)));
    // The waiting output no longer needs the snapshot, so its lease ends here and not with the
    // DWG.
    releaseSnapshotLease(m_tasks.configs.value(taskId).inputPath);
    // The translation slot is free again, so the queue may move on. The dispatch follows because
    // the result just parked may be one that can be written now.
    postQueueMove();
    dispatchDeferredOutputs();
}

// Returns false and changes nothing for a task that is not settling, which is how answers meant
// for others pass by.
bool CadRun::handleSettlement(const QString &taskId, const TelvoCommerce::BillingSettlement &settlement,
                              const QString &batchId)
{
    const auto settling = m_tasks.settling.find(taskId);
    if (settling == m_tasks.settling.end())
        return false;
    // Kept for the report: for a single drawing, taskReport takes it out again during
    // finalizeTask.
    m_tasks.settlements.insert(taskId, settlement);
    // Copied before the erase, which destroys the stored result. Erasing right away also makes a
    // repeated answer for the same id return false instead of finalizing the task again.
    const TaskResult result = settling.value();
    m_tasks.settling.erase(settling);

    announceSettlement(taskId, settlement);
    // A store error is only logged. The output is already committed and the settlement has been
    // answered, so the drawing still completes.
    if (!batchId.isEmpty() && m_tasks.checkpoint.contains(taskId)) {
        QString error;
        if (m_services.checkpoints
            && !m_services.checkpoints->markBillingResultForTask(
                taskId, batchBillingStateForSettlement(settlement.status), settlement.chargedPower, QString(), &error))
            Q_EMIT logLine(kError, error);
        m_tasks.checkpoint.remove(taskId);
        m_tasks.checkpointRunning.remove(taskId);
    }
    settleReservation(taskId, settlement);
    // Comes last because it may bring on the end of the batch or the idle check, and the billing
    // entries have to be in order by then.
    finalizeTask(taskId, result);
    return true;
}

// The common end of written tasks, with or without billing. It takes the config out of the map, so
// it can serve a task only once. A batch task is added to the totals, while a single drawing gets
// its report here.
void CadRun::finalizeTask(const QString &taskId, const TaskResult &result)
{
    const TaskConfig config = m_tasks.configs.take(taskId);
    // handleTaskCompleted or parkDeferredTask may have released this path already, so releasing it
    // again has to be harmless.
    releaseSnapshotLease(config.inputPath);
    // Clears what a failed attempt at the same input and output may have left behind. If that does
    // not work, the finished drawing still counts as completed and only the diagnostic log hears
    // of it.
    QString removeError;
    if (!CadFailureArtifactWriter::remove(config.inputPath, config.outputPath, &removeError))
        Q_EMIT diagnosticLine(kWarning, removeError);
    m_tasks.checkpointRunning.remove(taskId);
    m_tasks.checkpoint.remove(taskId);
    // Held in a local because the choice to archive is made after finishBatchTask has ended the
    // task's part in the batch.
    const bool batchTask = m_tasks.batch.contains(taskId);
    m_tasks.running.remove(taskId);

    const QString outputPath = result.write.outputPath;
    // The deferred DWG output's note, else the writer's own warnings.
    const QString warning = result.warningText.isEmpty() ? result.write.warnings : result.warningText;
    const bool dxfFallback = result.dxfFallback;
    Q_EMIT taskStatusChanged(taskId, TaskStatus::Completed, 100, dxfFallback ? tr("已输出（DXF）") : tr("已输出"),
                             result.elapsedMs);
    Q_EMIT diagnosticLine(kInfo, QStringLiteral("Output written to %1 in %2 ms").arg(outputPath).arg(result.elapsedMs));
    Q_EMIT logLine(kInfo, tr("翻译完成：%1").arg(QFileInfo(outputPath).fileName()));
    if (result.write.contrastCount > 0)
        Q_EMIT logLine(kInfo, tr("已自动处理 %1 处特殊文字排版").arg(result.write.contrastCount));
    if (!warning.isEmpty()) {
        Q_EMIT diagnosticLine(kWarning, warning);
        Q_EMIT logLine(kWarning, warning);
    }

    // A deferred DWG task's list was emptied while it waited; its counts were kept.
    const qint64 total = std::max(UnresolvedTranslationReport::naturalLanguageCharacterCount(result.results),
                                  result.naturalLanguageCharacters);
    // Both counts take the larger of two sources. For a parked task with an emptied list and 1200
    // characters kept, max(0, 1200) gives 1200; a task with its list intact is counted from the
    // list.
    const qint64 unique = std::max(UnresolvedTranslationReport::naturalLanguageUniqueCharacterCount(result.results),
                                   result.uniqueNaturalLanguageCharacters);
    const CadReviewSummary summary = summarizeCadReview(result.unresolvedRecords, total, unique);
    const bool attention = summary.assessment.needsAttention;
    if (summary.recordCount > 0)
        Q_EMIT diagnosticLine(kInfo, QStringLiteral("%1 semantic review record(s) were handled safely; %2 were "
                                                    "written to the review report; retained ratio %3")
                                         .arg(summary.recordCount)
                                         .arg(summary.uniqueReviewItems)
                                         .arg(summary.assessment.unresolvedRatio, 0, 'f', 4));
    if (attention)
        Q_EMIT logLine(kWarning, retainedReviewHint(summary.assessment.unresolvedRatio));

    if (batchTask) {
        addBatchOutput(taskId, result, config.inputPath, m_settings ? m_settings->inputPath : QString(), total, unique);
    } else {
        if (attention)
            Q_EMIT logLine(kWarning, tr("翻译已输出，部分内容建议复核"));
        else
            Q_EMIT logLine(kInfo, tr("检查通过，输出文件已生成"));
        // No processing hints are passed, so taskReport counts no file for review and sets a plain
        // success headline. The hints and counts below are filled in afterwards, and the DXF and
        // attention branches change the headline where needed.
        TranslationCompletionReport report = taskReport(taskId, outputPath, result.elapsedMs, true, false, {});
        report.hints = summary.lines;
        report.unresolvedRecords = summary.attentionRecords;
        report.hintCount = 0;
        report.reviewCount = summary.uniqueReviewItems;
        if (dxfFallback) {
            report.tone = TranslationCompletionReport::Attention;
            report.title = tr("已输出（DXF）");
            report.subtitle = tr("翻译完成，已输出 DXF");
            report.detail = warning;
            report.summaryHints.append(warning);
        }
        // The hint always becomes the detail, replacing the DXF warning there, though that warning
        // stays in summaryHints.
        if (attention) {
            report.reviewFiles = 1;
            const QString hint = retainedReviewHint(summary.assessment.unresolvedRatio);
            report.summaryHints.append(hint);
            report.detail = hint;
            // Only a success headline is replaced. The DXF title set above, or another headline
            // that is not a success, keeps its tone and words.
            if (report.tone == TranslationCompletionReport::Success) {
                report.tone = TranslationCompletionReport::Attention;
                report.title = tr("已输出");
                report.subtitle = tr("翻译已输出，部分内容建议复核");
            }
        }
        publishReport(report);
    }
    // The totals already hold this output, which they must, since this call may lead straight to
    // the batch report.
    finishBatchTask(taskId, TaskStatus::Completed);
    if (!batchTask)
        archiveCheckpointRun();
    Q_EMIT idleCheckNeeded();
}

// The clean-up shared by failed and cancelled tasks. It leaves the config in the map, because both
// callers take it afterwards to name the paths in their reports.
void CadRun::dropEndedTask(const QString &taskId, TaskStatus status, const QString &error, const QString &batchId)
{
    const bool failed = status == TaskStatus::Failed;
    releaseSnapshotLease(m_tasks.configs.value(taskId).inputPath);
    dropDeferredOutput(taskId);
    // The store is told before the bookkeeping is dropped, since this test relies on the task's
    // checkpoint entry.
    if (!batchId.isEmpty() && m_services.checkpoints && m_tasks.checkpoint.contains(taskId)) {
        QString storeError;
        const bool marked = failed ? m_services.checkpoints->markFailed(taskId, error, &storeError)
                                   : m_services.checkpoints->markCancelled(taskId, &storeError);
        if (!marked)
            Q_EMIT logLine(kError, storeError);
    }
    dropTaskBookkeeping(taskId);
    Q_EMIT taskAbandoned(taskId, failed
                                     ? QStringLiteral("The DWG task ended before a converted CAD snapshot was available.")
                                     : QStringLiteral("The DWG task was cancelled before its converted snapshot was "
                                                      "available."));
    if (m_services.billing)
        m_services.billing->abandonTask(taskId);
}

// The output named is the task's own path, else the one in the settings, else none.
TranslationCompletionReport CadRun::unwrittenReport(const QString &taskId, const TaskConfig &config, bool cancelled)
{
    const QString output = !config.outputPath.isEmpty() ? config.outputPath
        : m_settings                                    ? m_settings->outputPath
                                                        : QString();
    // Read before taskReport runs, as that resets the start time to 0.
    const qint64 elapsed = QDateTime::currentMSecsSinceEpoch() - m_startedMs;
    return taskReport(taskId, output, elapsed, false, cancelled, {});
}

void CadRun::handleTaskFailed(const QString &taskId, const QString &error, CadFailureKind kind, const QString &batchId)
{
    dropEndedTask(taskId, TaskStatus::Failed, error, batchId);
    const bool batchTask = m_tasks.batch.contains(taskId);
    Q_EMIT taskStatusChanged(taskId, TaskStatus::Failed, -1, tr("Failed"), -1);
    Q_EMIT diagnosticLine(kError, QStringLiteral("[%1] %2").arg(shortId(taskId), error));
    Q_EMIT logLine(kError, kind == CadFailureKind::ConverterMissing
                               ? tr("未找到 ODA File Converter，无法读取 DWG。请在“设置”中自动查找或选择 ODA 程序文件。")
                               : tr("图纸翻译未完成，请稍后重试；如仍失败，请联系技术支持。"));
    // The user reads the cause in Chinese; the English stays in the diagnostic log above.
    // The pipeline says what failed; the words of the error never decide.
    const QString reason = CadRunRecords::userFailureReason(kind, error);
    const bool conversion = isCadConversionFailure(kind);
    const QString stage = conversion ? tr("图纸转换") : tr("图纸翻译");
    const QString code = QString::fromLatin1(cadFailureCode(kind));
    // Taken only after dropEndedTask, which still looks up the input path in it to release the
    // snapshot.
    const TaskConfig config = m_tasks.configs.take(taskId);

    if (batchTask) {
        m_tasks.billedPages.remove(taskId);
        m_tasks.settlements.remove(taskId);
        // The failure has to be in the totals before finishBatchTask, which may bring on the
        // report that lists it.
        m_totals.failures.append(recordFailure(config.inputPath, config.outputPath, stage, code, reason));
        finishBatchTask(taskId, TaskStatus::Failed);
    } else {
        // A single drawing is its whole run: the report goes out first, then the task ends, and
        // the checkpoint run is archived last.
        TranslationCompletionReport report = unwrittenReport(taskId, config, false);
        report.failures.append(recordFailure(config.inputPath, config.outputPath, stage, code, reason));
        publishReport(report);
        finishBatchTask(taskId, TaskStatus::Failed);
        archiveCheckpointRun();
    }
    Q_EMIT idleCheckNeeded();
}

// Runs like handleTaskFailed but records no failure; a batch learns of the cancellation from the
// status given to finishBatchTask. Besides the scheduler's signal, parkDeferredTask calls it when
// a stop catches a translated drawing.
void CadRun::handleTaskCancelled(const QString &taskId, const QString &batchId)
{
    dropEndedTask(taskId, TaskStatus::Cancelled, QString(), batchId);
    const TaskConfig config = m_tasks.configs.take(taskId);
    Q_EMIT taskStatusChanged(taskId, TaskStatus::Cancelled, -1, tr("Cancelled"), -1);

    if (m_tasks.batch.contains(taskId)) {
        m_tasks.billedPages.remove(taskId);
        m_tasks.settlements.remove(taskId);
        finishBatchTask(taskId, TaskStatus::Cancelled);
    } else {
        publishReport(unwrittenReport(taskId, config, true));
        finishBatchTask(taskId, TaskStatus::Cancelled);
        archiveCheckpointRun();
    }
    Q_EMIT idleCheckNeeded();
}

void CadRun::finishBatchTask(const QString &taskId, TaskStatus status)
{
    // The handlers call this for single drawings too, so a false from endBatchTask ends the matter
    // here.
    if (!endBatchTask(taskId, status))
        return;
    // Waiting files keep the batch going even when no task is running. With none waiting but some
    // tasks still active, nothing is sent: the last of those tasks comes through here and reports
    // the end.
    if (hasBatchWorkLeft()) {
        postQueueMove();
        return;
    }
    if (m_tasks.batch.isEmpty())
        Q_EMIT batchEndReached();
}
