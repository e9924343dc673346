// What the window makes of the CAD scheduler's signals: task rows and logs,
// checkpoint transitions, the settlement of each completed task's usage,
// failure notes, the single-file report and the end of the run; the state of
// the translate button and the reports of the usage shadow observer.
// GUI thread only.
#include "app/window/MainWindow.h"

#include "app/cadrun/CadRunLog.h"

#include "app/cadrun/CadReviewSummary.h"
#include "app/cadrun/CadRunRecords.h"
#include "billing/meter/BillingUsageMeter.h"
#include "billing/shadow/BillingShadowObserver.h"
#include "billing/shadow/BillingShadowReportWriter.h"
#include "cad/pipeline/Scheduler.h"
#include "cad/pipeline/UnresolvedTranslationReport.h"
#include "commerce/services/AccountService.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/commerce/CommerceShell.h"
#include "ui/views/TaskActivityGuard.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

using namespace CadRunLog;

namespace {


// The pipeline says what failed; only an error of outside words (a file
// error, the converter's output) is judged by them: one that names the
// converter or a drawing format is a conversion failure, anything else
// failed in translation.
bool isConversionFailure(CadFailureKind kind, const QString &error)
{
    if (kind != CadFailureKind::Unclassified)
        return kind == CadFailureKind::Conversion || kind == CadFailureKind::ConverterMissing;
    return error.contains(QLatin1String("ODA"), Qt::CaseInsensitive)
        || error.contains(QLatin1String("DXF"), Qt::CaseInsensitive)
        || error.contains(QLatin1String("DWG"), Qt::CaseInsensitive);
}

bool isMissingConverter(CadFailureKind kind, const QString &error)
{
    if (kind != CadFailureKind::Unclassified)
        return kind == CadFailureKind::ConverterMissing;
    return error.contains(QLatin1String("ODA File Converter"), Qt::CaseInsensitive)
        && (error.contains(QLatin1String("requires"), Qt::CaseInsensitive)
            || error.contains(QLatin1String("not installed"), Qt::CaseInsensitive));
}

} // namespace

// --- Scheduler -------------------------------------------------------------------

void MainWindow::setScheduler(Scheduler *newScheduler)
{
    if (newScheduler == scheduler)
        return;
    if (scheduler)
        disconnect(scheduler, nullptr, this, nullptr);
    m_cadRun->tasks.running.clear();
    m_cadRun->accessPending = false;
    setCadTranslationRunningUi(false, false);
    scheduler = newScheduler;
    if (taskGuard)
        taskGuard->setCadScheduler(newScheduler);
    if (!newScheduler)
        return;
    // The scheduler emits from its pool threads: every handler runs later on
    // this thread, in the order of emission.
    connect(newScheduler, &Scheduler::taskSourcePrepared, this, &MainWindow::handleCadTaskSourcePrepared);
    connect(newScheduler, &Scheduler::taskProgress, this, &MainWindow::handleCadTaskProgress);
    connect(newScheduler, &Scheduler::taskCompleted, this, &MainWindow::handleCadTaskCompleted);
    connect(newScheduler, &Scheduler::taskFailed, this, &MainWindow::handleCadTaskFailed);
    connect(newScheduler, &Scheduler::taskCancelled, this, &MainWindow::handleCadTaskCancelled);
    connect(newScheduler, &Scheduler::logMessage, this, &MainWindow::handleCadTaskLog);
    connect(newScheduler, &Scheduler::diagnosticMessage, this, &MainWindow::handleCadTaskDiagnostic);
    connect(newScheduler, &Scheduler::taskCorrectionNeeded, this, &MainWindow::handleCadCorrectionNeeded);
}

void MainWindow::handleCadTaskSourcePrepared(const QString &taskId, const PreparedCadSource &source)
{
    // The lease copy keeps the converted snapshot on disk until the
    // measurement has read it.
    if (shadowObserver && source.convertedSnapshot)
        shadowObserver->observeConvertedCadSnapshot(taskId, source.sourcePath, source.snapshotLease);
}

void MainWindow::handleCadTaskProgress(const QString &taskId, int percent, const QString &stage)
{
    if (!activeCadBatchId.isEmpty() && m_cadRun->tasks.checkpoint.contains(taskId)
        && !m_cadRun->tasks.checkpointRunning.contains(taskId)) {
        QString error;
        if (checkpointStore.markRunning(taskId, &error))
            m_cadRun->tasks.checkpointRunning.insert(taskId);
        else if (taskPanel)
            taskPanel->appendLog(kError, error); // the next progress tries again
    }
    updateTaskStatus(taskId, TaskStatus::Running, percent, stage, -1);
    const auto progress = m_cadRun->tasks.batchProgress.find(taskId);
    if (progress != m_cadRun->tasks.batchProgress.end()) {
        *progress = percent;
        updateBatchProgress();
    }
}

void MainWindow::handleCadTaskLog(const QString &taskId, const QString &level, const QString &message)
{
    if (!taskPanel)
        return;
    const QString name = taskPanel->hasTask(taskId) ? taskPanel->taskFile(taskId) : shortId(taskId);
    taskPanel->appendLog(level, QStringLiteral("[%1] %2").arg(name, message));
}

void MainWindow::handleCadTaskDiagnostic(const QString &taskId, const QString &level, const QString &message)
{
    if (!taskPanel)
        return;
    const QString name = taskPanel->hasTask(taskId) ? taskPanel->taskFile(taskId) : shortId(taskId);
    taskPanel->appendDiagnosticLog(level, QStringLiteral("[%1] %2").arg(name, message));
}

void MainWindow::updateTaskStatus(const QString &taskId, TaskStatus status, int progress, const QString &detail,
                                  qint64 durationMs)
{
    if (!taskPanel)
        return;
    QString state;
    switch (status) {
    case TaskStatus::Queued:
        state = tr("等待中");
        break;
    case TaskStatus::Running:
        state = tr("进行中");
        break;
    case TaskStatus::Paused:
        state = tr("已暂停");
        break;
    case TaskStatus::Completed:
        state = tr("已完成");
        break;
    case TaskStatus::Failed:
        state = tr("失败");
        break;
    case TaskStatus::Cancelled:
        state = tr("已取消");
        break;
    default:
        state = tr("未知");
        break;
    }
    taskPanel->updateTask(taskId, state, progress, detail, durationMs);
}

// --- Task ends ---------------------------------------------------------------------

void MainWindow::dropDeferredDwgOutput(const QString &taskId)
{
    m_cadRun->dropDeferredOutput(taskId);
}

void MainWindow::handleCadTaskCompleted(const QString &taskId, const TaskResult &result)
{
    const QString inputPath = m_cadRun->tasks.configs.value(taskId).inputPath;
    if (m_cadRun->dwg.deferredTasks.contains(taskId)) {
        parkDeferredDwgTask(taskId, result);
        recheckPendingAccountScope();
        return;
    }

    m_cadRun->releaseSnapshotLease(inputPath);
    if (!activeCadBatchId.isEmpty() && m_cadRun->tasks.checkpoint.contains(taskId)) {
        QString error;
        if (!checkpointStore.markOutputCommitted(taskId, result.write.outputPath, &error)) {
            // The output stays on disk and its usage is not settled.
            const bool batchTask = m_cadRun->tasks.batch.contains(taskId);
            m_cadRun->dropTaskBookkeeping(taskId);
            m_cadRun->tasks.configs.remove(taskId);
            if (billingController)
                billingController->abandonTask(taskId);
            updateTaskStatus(taskId, TaskStatus::Failed, 96, tr("断点提交失败"), -1);
            m_cadRun->totals.messages.append(error);
            if (taskPanel)
                taskPanel->appendLog(kError, error);
            finishBatchTask(taskId, TaskStatus::Failed);
            finishCadRunIfIdle();
            if (!batchTask)
                archiveActiveCadCheckpoint();
            recheckPendingAccountScope();
            return;
        }
    }
    if (!billingController || !billingController->hasRegisteredTask(taskId)) {
        finalizeCadTask(taskId, result);
        recheckPendingAccountScope();
        return;
    }

    m_cadRun->tasks.settling.insert(taskId, result);
    billingController->attachAiUsage(taskId, result.aiUsage);
    updateTaskStatus(taskId, TaskStatus::Running, 96, tr("正在结算计费"), -1);
    QString error;
    // The answer may come inside this call; otherwise the settlement handler
    // takes the task from here.
    if (billingController->settleTask(taskId, &error))
        return;

    m_cadRun->tasks.settling.remove(taskId);
    const bool batchTask = m_cadRun->tasks.batch.contains(taskId);
    m_cadRun->dropTaskBookkeeping(taskId);
    m_cadRun->tasks.configs.remove(taskId);
    updateTaskStatus(taskId, TaskStatus::Failed, 96, tr("计费结算失败"), -1);
    if (taskPanel)
        taskPanel->appendLog(kError, error);
    if (batchTask) {
        m_cadRun->tasks.billedPages.remove(taskId);
        m_cadRun->tasks.settlements.remove(taskId);
        m_cadRun->totals.messages.append(error);
    } else {
        m_cadRun->publishReport(
            cadCompletionReport(taskId, result.write.outputPath, result.elapsedMs, false, false, {error}));
    }
    finishBatchTask(taskId, TaskStatus::Failed);
    finishCadRunIfIdle();
    recheckPendingAccountScope();
}

void MainWindow::parkDeferredDwgTask(const QString &taskId, const TaskResult &result)
{
    if (m_cadRun->stopRequested) {
        if (!result.write.outputPath.isEmpty())
            QFile::remove(result.write.outputPath);
        m_cadRun->dwg.deferredTasks.remove(taskId);
        handleCadTaskCancelled(taskId);
        return;
    }
    m_cadRun->parkDeferredResult(taskId, result);
    updateTaskStatus(taskId, TaskStatus::Running, 96,
                     m_cadRun->dwg.preconversionActive ? tr("已翻译，等待全部图纸转换完成") : tr("已翻译，等待生成 DWG 输出"),
                     -1);
    if (taskPanel)
        taskPanel->appendDiagnosticLog(kInfo, QStringLiteral("Task %1 completed translation and released its "
                                                             "translation slot; DWG output remains gated by input "
                                                             "conversion completion.")
                                                  .arg(shortId(taskId)));
    m_cadRun->releaseSnapshotLease(m_cadRun->tasks.configs.value(taskId).inputPath);
    QTimer::singleShot(0, this, &MainWindow::dispatchCadBatchQueue);
    m_cadRun->dispatchDeferredOutputs();
}

void MainWindow::finalizeCadTask(const QString &taskId, const TaskResult &result)
{
    const TaskConfig config = m_cadRun->tasks.configs.take(taskId);
    m_cadRun->releaseSnapshotLease(config.inputPath);
    QString removeError;
    if (!CadFailureArtifactWriter::remove(config.inputPath, config.outputPath, &removeError) && taskPanel)
        taskPanel->appendDiagnosticLog(kWarning, removeError);
    m_cadRun->tasks.checkpointRunning.remove(taskId);
    m_cadRun->tasks.checkpoint.remove(taskId);
    const bool batchTask = m_cadRun->tasks.batch.contains(taskId);
    m_cadRun->tasks.running.remove(taskId);

    const QString outputPath = result.write.outputPath;
    // The deferred DWG output's note, else the writer's own warnings.
    const QString warning = result.warningText.isEmpty() ? result.write.warnings : result.warningText;
    const bool dxfFallback = result.dxfFallback;
    updateTaskStatus(taskId, TaskStatus::Completed, 100, dxfFallback ? tr("已输出（DXF）") : tr("已输出"),
                     result.elapsedMs);
    if (taskPanel) {
        taskPanel->appendDiagnosticLog(
            kInfo, QStringLiteral("Output written to %1 in %2 ms").arg(outputPath).arg(result.elapsedMs));
        taskPanel->appendLog(kInfo, tr("翻译完成：%1").arg(QFileInfo(outputPath).fileName()));
        if (result.write.contrastCount > 0)
            taskPanel->appendLog(kInfo, tr("已自动处理 %1 处特殊文字排版").arg(result.write.contrastCount));
        if (!warning.isEmpty()) {
            taskPanel->appendDiagnosticLog(kWarning, warning);
            taskPanel->appendLog(kWarning, warning);
        }
    }

    // A deferred DWG task's list was emptied while it waited; its counts were kept.
    const qint64 total = std::max(UnresolvedTranslationReport::naturalLanguageCharacterCount(result.results),
                                  result.naturalLanguageCharacters);
    const qint64 unique = std::max(UnresolvedTranslationReport::naturalLanguageUniqueCharacterCount(result.results),
                                   result.uniqueNaturalLanguageCharacters);
    const CadReviewSummary summary = summarizeCadReview(result.unresolvedRecords, total, unique);
    const bool attention = summary.assessment.needsAttention;
    if (taskPanel && summary.recordCount > 0)
        taskPanel->appendDiagnosticLog(kInfo, QStringLiteral("%1 semantic review record(s) were handled safely; %2 "
                                                             "were written to the review report; retained ratio %3")
                                                  .arg(summary.recordCount)
                                                  .arg(summary.uniqueReviewItems)
                                                  .arg(summary.assessment.unresolvedRatio, 0, 'f', 4));
    if (taskPanel && attention)
        taskPanel->appendLog(kWarning, retainedReviewHint(summary.assessment.unresolvedRatio));

    if (batchTask) {
        m_cadRun->addBatchOutput(taskId, result, config.inputPath, cadRunSettings().inputPath, total, unique);
    } else {
        if (taskPanel) {
            if (attention)
                taskPanel->appendLog(kWarning, tr("翻译已输出，部分内容建议复核"));
            else
                taskPanel->appendLog(kInfo, tr("检查通过，输出文件已生成"));
        }
        TranslationCompletionReport report =
            cadCompletionReport(taskId, outputPath, result.elapsedMs, true, false, {});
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
        if (attention) {
            report.reviewFiles = 1;
            const QString hint = retainedReviewHint(summary.assessment.unresolvedRatio);
            report.summaryHints.append(hint);
            report.detail = hint;
            if (report.tone == TranslationCompletionReport::Success) {
                report.tone = TranslationCompletionReport::Attention;
                report.title = tr("已输出");
                report.subtitle = tr("翻译已输出，部分内容建议复核");
            }
        }
        m_cadRun->publishReport(report);
    }
    finishBatchTask(taskId, TaskStatus::Completed);
    if (!batchTask)
        archiveActiveCadCheckpoint();
    finishCadRunIfIdle();
}

void MainWindow::handleCadTaskFailed(const QString &taskId, const QString &error, CadFailureKind kind)
{
    m_cadRun->releaseSnapshotLease(m_cadRun->tasks.configs.value(taskId).inputPath);
    dropDeferredDwgOutput(taskId);
    if (!activeCadBatchId.isEmpty() && m_cadRun->tasks.checkpoint.contains(taskId)) {
        QString storeError;
        if (!checkpointStore.markFailed(taskId, error, &storeError) && taskPanel)
            taskPanel->appendLog(kError, storeError);
    }
    m_cadRun->dropTaskBookkeeping(taskId);
    if (shadowObserver)
        shadowObserver->abandonDeferredTask(
            taskId, QStringLiteral("The DWG task ended before a converted CAD snapshot was available."));
    if (billingController)
        billingController->abandonTask(taskId);
    const bool batchTask = m_cadRun->tasks.batch.contains(taskId);

    if (taskPanel) {
        updateTaskStatus(taskId, TaskStatus::Failed, taskPanel->taskProgress(taskId), tr("Failed"), -1);
        taskPanel->appendDiagnosticLog(kError, QStringLiteral("[%1] %2").arg(shortId(taskId), error));
        taskPanel->appendLog(kError, isMissingConverter(kind, error)
                                         ? tr("未找到 ODA File Converter，无法读取 DWG。请在“设置”中自动查找或选择 "
                                              "ODA 程序文件。")
                                         : tr("图纸翻译未完成，请稍后重试；如仍失败，请联系技术支持。"));
    }
    // The user reads the cause in Chinese; the English stays in the diagnostic log above.
    const QString reason = CadRunRecords::userFailureReason(error);
    const bool conversion = isConversionFailure(kind, error);
    const QString stage = conversion ? tr("图纸转换") : tr("图纸翻译");
    const QString code = conversion ? QStringLiteral("CAD-C101") : QStringLiteral("CAD-T101");
    const TaskConfig config = m_cadRun->tasks.configs.take(taskId);

    if (batchTask) {
        m_cadRun->tasks.billedPages.remove(taskId);
        m_cadRun->tasks.settlements.remove(taskId);
        m_cadRun->totals.failures.append(m_cadRun->recordFailure(config.inputPath, config.outputPath, stage, code, reason));
        finishBatchTask(taskId, TaskStatus::Failed);
    } else {
        const QString output = config.outputPath.isEmpty() ? cadRunSettings().outputPath : config.outputPath;
        const qint64 elapsed = QDateTime::currentMSecsSinceEpoch() - m_cadRun->startedMs;
        TranslationCompletionReport report = cadCompletionReport(taskId, output, elapsed, false, false, {});
        report.failures.append(m_cadRun->recordFailure(config.inputPath, config.outputPath, stage, code, reason));
        m_cadRun->publishReport(report);
        finishBatchTask(taskId, TaskStatus::Failed);
        archiveActiveCadCheckpoint();
    }
    finishCadRunIfIdle();
    recheckPendingAccountScope();
}

void MainWindow::handleCadTaskCancelled(const QString &taskId)
{
    const TaskConfig config = m_cadRun->tasks.configs.take(taskId);
    m_cadRun->releaseSnapshotLease(config.inputPath);
    dropDeferredDwgOutput(taskId);
    if (!activeCadBatchId.isEmpty() && m_cadRun->tasks.checkpoint.contains(taskId)) {
        QString storeError;
        if (!checkpointStore.markCancelled(taskId, &storeError) && taskPanel)
            taskPanel->appendLog(kError, storeError);
    }
    m_cadRun->dropTaskBookkeeping(taskId);
    if (shadowObserver)
        shadowObserver->abandonDeferredTask(
            taskId, QStringLiteral("The DWG task was cancelled before its converted snapshot was available."));
    if (billingController)
        billingController->abandonTask(taskId);
    if (taskPanel)
        updateTaskStatus(taskId, TaskStatus::Cancelled, taskPanel->taskProgress(taskId), tr("Cancelled"), -1);

    if (m_cadRun->tasks.batch.contains(taskId)) {
        m_cadRun->tasks.billedPages.remove(taskId);
        m_cadRun->tasks.settlements.remove(taskId);
        finishBatchTask(taskId, TaskStatus::Cancelled);
    } else {
        const QString output = config.outputPath.isEmpty() ? cadRunSettings().outputPath : config.outputPath;
        const qint64 elapsed = QDateTime::currentMSecsSinceEpoch() - m_cadRun->startedMs;
        m_cadRun->publishReport(cadCompletionReport(taskId, output, elapsed, false, true, {}));
        finishBatchTask(taskId, TaskStatus::Cancelled);
        archiveActiveCadCheckpoint();
    }
    finishCadRunIfIdle();
    recheckPendingAccountScope();
}

void MainWindow::finishBatchTask(const QString &taskId, TaskStatus status)
{
    if (!m_cadRun->endBatchTask(taskId, status))
        return;
    if (m_cadRun->hasBatchWorkLeft()) {
        QTimer::singleShot(0, this, &MainWindow::dispatchCadBatchQueue);
        return;
    }
    if (m_cadRun->tasks.batch.isEmpty())
        completeCadBatch();
}

// --- Run state ---------------------------------------------------------------------

void MainWindow::setCadTranslationRunningUi(bool running, bool stopping)
{
    m_cadRun->active = running;
    m_cadRun->stopRequested = running && stopping;
    lockCadSettings(isCadRunBusy());
    if (commerceShell) {
        const bool idle = !running && !m_cadRun->accessPending && !(taskGuard && taskGuard->hasActiveTasks());
        commerceShell->setOdaCacheCleanupAvailable(idle);
    }
    if (!startButton)
        return;
    if (!running) {
        refreshCadResumeButton();
        if (mandatoryUpdateRequired) {
            startButton->setText(tr("必须更新后继续"));
            startButton->setEnabled(false);
        } else {
            startButton->setEnabled(true);
        }
    } else if (m_cadRun->queue.pausedForBalance) {
        startButton->setText(tr("充值后继续"));
        startButton->setEnabled(true);
    } else if (m_cadRun->stopRequested) {
        startButton->setText(tr("停止中…"));
        startButton->setEnabled(false);
    } else {
        startButton->setText(tr("▢  停止翻译"));
        startButton->setEnabled(true);
    }
}

void MainWindow::finishCadRunIfIdle()
{
    if (!m_cadRun->isIdle())
        return;
    m_cadRun->removeWorkFolder();
    m_cadRun->dwg.snapshotLeases.clear();
    m_cadRun->dwg.snapshotPaths.clear();
    const bool wasStopping = m_cadRun->stopRequested;
    setCadTranslationRunningUi(false, false);
    if (wasStopping)
        archiveActiveCadCheckpoint();
}

void MainWindow::showCompletionReport(TranslationCompletionReport report)
{
    // While a switch waits for this run to end, the signed-in account may
    // not be the one the report belongs to: its balance is not this run's.
    const bool runsAccountSignedIn =
        commerceCoordinator && commerceCoordinator->accountService()->stableUserId().trimmed() == accountScope;
    if (!report.balanceKnown && commerceShell && runsAccountSignedIn) {
        const TelvoCommerce::AccountViewState state = commerceShell->accountState();
        if (state.authenticated) {
            report.balancePoints = state.balancePoints;
            report.balanceKnown = true;
        }
    }
    if (completionDialog)
        completionDialog->showReport(std::move(report));
}

// --- Settlement ----------------------------------------------------------------------

void MainWindow::handleCadTaskSettlement(const QString &taskId, const TelvoCommerce::BillingSettlement &settlement)
{
    // The document page's answers come here too: a switch held back for
    // them is looked at again once the page has taken its answer.
    recheckPendingAccountScope();
    const BatchBillingState state = batchBillingStateForSettlement(settlement.status);
    std::function<void()> next;
    if (const std::optional<QString> fileId = cadRecovery.answer(taskId, &next)) {
        QString error;
        if (!checkpointStore.markBillingResultForFile(*fileId, state,
                                                      settlement.status == 4 ? tr("后台拒绝恢复计费记录") : QString(),
                                                      &error)
            && taskPanel)
            taskPanel->appendLog(kError, error);
        if (next)
            QTimer::singleShot(0, this, std::move(next));
        return;
    }
    const auto settling = m_cadRun->tasks.settling.find(taskId);
    if (settling == m_cadRun->tasks.settling.end())
        return;
    m_cadRun->tasks.settlements.insert(taskId, settlement);
    const TaskResult result = settling.value();
    m_cadRun->tasks.settling.erase(settling);

    m_cadRun->announceSettlement(taskId, settlement);
    if (!activeCadBatchId.isEmpty() && m_cadRun->tasks.checkpoint.contains(taskId)) {
        QString error;
        if (!checkpointStore.markBillingResultForTask(taskId, state, QString(), &error) && taskPanel)
            taskPanel->appendLog(kError, error);
        m_cadRun->tasks.checkpoint.remove(taskId);
        m_cadRun->tasks.checkpointRunning.remove(taskId);
    }
    settleCadBatchReservation(taskId, settlement);
    finalizeCadTask(taskId, result);
}

// --- Usage shadow observation --------------------------------------------------------------

void MainWindow::recordShadowMeasurementReport(const QString &taskId,
                                               const TelvoApp::BillingUsageMeasurement &measurement)
{
    QString error;
    if (shadowReportWriter && !shadowReportWriter->recordMeasurement(taskId, measurement, &error) && taskPanel)
        taskPanel->appendLog(QStringLiteral("BILLING-SHADOW-REPORT"),
                             QStringLiteral("Could not append the aggregate report: %1").arg(error));
}

void MainWindow::recordShadowFailureReport(const QString &taskId, const QString &errorCode, const QString &message)
{
    Q_UNUSED(message); // the report keeps the code only
    QString error;
    if (shadowReportWriter && !shadowReportWriter->recordFailure(taskId, errorCode, &error) && taskPanel)
        taskPanel->appendLog(QStringLiteral("BILLING-SHADOW-REPORT"),
                             QStringLiteral("Could not append the aggregate failure report: %1").arg(error));
}

void MainWindow::logShadowMeasurement(const QString &taskId, const TelvoApp::BillingUsageMeasurement &measurement)
{
    if (!taskPanel || !taskPanel->hasTask(taskId))
        return;
    taskPanel->appendLog(QStringLiteral("BILLING-SHADOW"),
                         TelvoApp::BillingShadowObserver::observationLogText(shortId(taskId), measurement));
}

void MainWindow::logShadowFailure(const QString &taskId, const QString &errorCode, const QString &message)
{
    if (!taskPanel || !taskPanel->hasTask(taskId))
        return;
    taskPanel->appendLog(QStringLiteral("BILLING-SHADOW"),
                         TelvoApp::BillingShadowObserver::failureLogText(shortId(taskId), errorCode, message));
}
