#include "ui/document/DocumentTranslationPage.h"

#include "batch/BatchCheckpointStore.h"
#include "billing/control/TranslationAccessController.h"
#include "billing/shadow/BillingShadowObserver.h"
#include "commerce/services/AccountService.h"
#include "office/DocumentEngine.h"
#include "office/DocumentScheduler.h"
#include "records/DocumentTaskTypes.h"
#include "pdf/translation/engine/PdfDocumentEngine.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/document/DocumentPage_p.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QComboBox>
#include <QDateTime>
#include <QFileInfo>
#include <QLineEdit>
#include <QTimer>

using DocumentPage::shortId;

QString DocumentPage::userPdfLogLine(const QString &message)
{
    const QString text = message.trimmed();
    if (text == QLatin1String(TelvoPdf::kWaitingForPdfEngineMessage))
        return DocumentTranslationPage::tr("另一份 PDF 正在翻译，等待其完成后开始。");
    if (text == QLatin1String(TelvoPdf::kPdfEngineAvailableMessage))
        return DocumentTranslationPage::tr("PDF 引擎已空闲，开始翻译。");
    for (const QChar c : text) {
        if (c.script() == QChar::Script_Han)
            return text;
    }
    return QString();
}
using DocumentPage::showBox;

bool DocumentTranslationPage::isCheckpointTask(const QString &taskId) const
{
    return checkpointStore && !m_run->batchId().isEmpty() && checkpointTaskIds.contains(taskId);
}

// Leaves every task set but the batch's own, and drops the registration.
void DocumentTranslationPage::forgetTask(const QString &taskId)
{
    checkpointRunningTaskIds.remove(taskId);
    checkpointTaskIds.remove(taskId);
    activeTaskIds.remove(taskId);
    pdfTaskIds.remove(taskId);
    if (billingController)
        billingController->abandonTask(taskId);
}

void DocumentTranslationPage::handleTaskProgress(const QString &taskId, int percent, const QString &stage)
{
    if (isCheckpointTask(taskId) && !checkpointRunningTaskIds.contains(taskId)) {
        QString error;
        if (checkpointStore->markRunning(taskId, &error))
            checkpointRunningTaskIds.insert(taskId);
        else
            appendLog(QStringLiteral("ERROR"), error);
    }
    if (taskPanel)
        taskPanel->updateTask(taskId, tr("运行中"), percent, stage.isEmpty() ? tr("处理中") : stage, -1);
    m_run->setTaskProgress(taskId, percent);
}

void DocumentTranslationPage::handleTaskDiagnostic(const QString &taskId, const QString &level,
                                                   const QString &message)
{
    if (!taskPanel)
        return;
    const QString name = taskPanel->hasTask(taskId) ? taskPanel->taskFile(taskId) : shortId(taskId);
    taskPanel->appendDiagnosticLog(level, QStringLiteral("[%1] %2").arg(name, message));
}

void DocumentTranslationPage::handleTaskLog(const QString &taskId, const QString &level, const QString &message)
{
    handleTaskDiagnostic(taskId, level, message);
    if (!taskPanel || !pdfTaskIds.contains(taskId))
        return;
    const QString shown = DocumentPage::userPdfLogLine(message);
    if (shown.isEmpty())
        return;
    const QString name = taskPanel->hasTask(taskId) ? taskPanel->taskFile(taskId) : shortId(taskId);
    taskPanel->appendLog(level, QStringLiteral("[%1] %2").arg(name, shown));
}

void DocumentTranslationPage::handleTaskCompleted(const QString &taskId, const DocumentTaskResult &result)
{
    const bool folderTask = m_run->isFolderTask(taskId);
    if (result.noTranslatedContent) {
        const QString message = tr("PDF 未产生成功翻译内容，已保留原文件：%1").arg(result.outputPath);
        if (isCheckpointTask(taskId)) {
            QString error;
            if (!checkpointStore->markFailed(taskId, message, &error))
                appendLog(QStringLiteral("ERROR"), error);
        }
        forgetTask(taskId);
        taskRegisteredUnits.remove(taskId);
        taskSettlements.remove(taskId);
        if (taskPanel) {
            taskPanel->updateTask(taskId, tr("未完成"), 100, tr("已保留原文件"), result.elapsedMs);
            taskPanel->appendDiagnosticLog(QStringLiteral("WARNING"), message);
            for (const QString &warning : result.warnings)
                taskPanel->appendDiagnosticLog(QStringLiteral("WARNING"), warning);
        }
        // The engine's warnings are English detail: the diagnostic log above has them.
        appendLog(QStringLiteral("WARNING"), message);
        if (folderTask) {
            m_run->addHint(message);
            finishBatch(taskId, false, false);
            return;
        }
        const TranslationCompletionReport report =
            completionReport(taskId, result.outputPath, result.elapsedMs, false, false, {message}, {}, false, true);
        Q_EMIT completionReportReady(report);
        finishBatch(taskId, false, false);
        archiveActiveCheckpoint();
        return;
    }
    if (isCheckpointTask(taskId)) {
        QString error;
        if (!checkpointStore->markOutputCommitted(taskId, result.outputPath, &error)) {
            forgetTask(taskId);
            if (taskPanel)
                taskPanel->updateTask(taskId, tr("失败"), 96, tr("断点提交失败"), -1);
            m_run->addHint(error);
            appendLog(QStringLiteral("ERROR"), error);
            finishBatch(taskId, false, false);
            if (!folderTask)
                archiveActiveCheckpoint();
            return;
        }
    }
    if (!billingController || !billingController->hasRegisteredTask(taskId)) {
        finalizeTask(taskId, result);
        return;
    }
    pendingSettlementResults.insert(taskId, result);
    billingController->attachAiUsage(taskId, result.aiUsage);
    if (taskPanel)
        taskPanel->updateTask(taskId, tr("完成"), 96, tr("正在结算计费"), -1);
    QString error;
    if (billingController->settleTask(taskId, &error))
        return;
    pendingSettlementResults.remove(taskId);
    checkpointTaskIds.remove(taskId);
    checkpointRunningTaskIds.remove(taskId);
    activeTaskIds.remove(taskId);
    pdfTaskIds.remove(taskId);
    if (taskPanel)
        taskPanel->updateTask(taskId, tr("失败"), 96, tr("计费结算失败"), -1);
    appendLog(QStringLiteral("ERROR"), error);
    if (folderTask) {
        taskRegisteredUnits.remove(taskId);
        taskSettlements.remove(taskId);
        m_run->addHint(error);
        finishBatch(taskId, false, false);
        return;
    }
    Q_EMIT completionReportReady(
        completionReport(taskId, result.outputPath, result.elapsedMs, false, false, {error}, {}, false, false));
    finishBatch(taskId, false, false);
}

void DocumentTranslationPage::handleTaskSettlementFinished(const QString &taskId,
                                                           const TelvoCommerce::BillingSettlement &settlement)
{
    const auto recovered = recoveredSettlements.constFind(taskId);
    if (recovered != recoveredSettlements.cend()) {
        if (checkpointStore) {
            QString error;
            const QString reason = settlement.status == 4 ? tr("后台拒绝恢复计费记录") : QString();
            if (!checkpointStore->markBillingResultForFile(recovered->fileId,
                                                           batchBillingStateForSettlement(settlement.status),
                                                           settlement.chargedPower, reason, &error))
                appendLog(QStringLiteral("ERROR"), error);
        }
        recoveredSettlements.remove(taskId);
        const qint32 before = pendingRecoveredSettlements;
        pendingRecoveredSettlements = qMax(0, pendingRecoveredSettlements - 1);
        if (before <= 1) {
            std::function<void()> next = std::move(afterRecoveredSettlements);
            afterRecoveredSettlements = nullptr;
            if (next)
                QTimer::singleShot(0, this, std::move(next));
        }
        return;
    }
    const auto pending = pendingSettlementResults.find(taskId);
    if (pending == pendingSettlementResults.end())
        return;
    taskSettlements.insert(taskId, settlement);
    const DocumentTaskResult result = pending.value();
    pendingSettlementResults.erase(pending);
    switch (settlement.status) {
    case 1: {
        const QString balance =
            settlement.hasRemainingBalance ? QString::number(settlement.remainingBalance) : tr("未返回");
        if (taskPanel)
            taskPanel->appendDiagnosticLog(QStringLiteral("BILLING"), tr("任务 %1 已扣除 %2 点，剩余 %3 点")
                                                                          .arg(shortId(taskId))
                                                                          .arg(settlement.chargedPower)
                                                                          .arg(balance));
        appendLog(QStringLiteral("BILLING"), tr("已扣除 %1 点，当前余额 %2 点").arg(settlement.chargedPower).arg(balance));
        break;
    }
    case 2:
    case 3:
        appendLog(QStringLiteral("WARNING"), tr("任务 %1 已翻译完成，计费记录已进入待重试队列").arg(shortId(taskId)));
        break;
    case 4:
        appendLog(QStringLiteral("ERROR"), tr("任务 %1 输出已生成，但计费结算被后台拒绝").arg(shortId(taskId)));
        break;
    default:
        break;
    }
    if (isCheckpointTask(taskId)) {
        QString error;
        if (!checkpointStore->markBillingResultForTask(taskId, batchBillingStateForSettlement(settlement.status),
                                                       settlement.chargedPower, QString(), &error))
            appendLog(QStringLiteral("ERROR"), error);
        checkpointTaskIds.remove(taskId);
        checkpointRunningTaskIds.remove(taskId);
    }
    finalizeTask(taskId, result);
}

void DocumentTranslationPage::finalizeTask(const QString &taskId, const DocumentTaskResult &result)
{
    checkpointRunningTaskIds.remove(taskId);
    checkpointTaskIds.remove(taskId);
    const bool folderTask = m_run->isFolderTask(taskId);
    const bool pdfTask = pdfTaskIds.contains(taskId);
    activeTaskIds.remove(taskId);
    pdfTaskIds.remove(taskId);
    if (!folderTask && !pendingInputFingerprint.isEmpty())
        lastCompletedInputFingerprint = pendingInputFingerprint;

    const QString outputName = QFileInfo(result.outputPath).fileName();
    if (taskPanel) {
        if (result.needsReview)
            taskPanel->updateTask(taskId, tr("需复核"), 100, tr("部分完成"), result.elapsedMs);
        else
            taskPanel->updateTask(taskId, tr("完成"), 100, tr("已输出"), result.elapsedMs);
        taskPanel->appendDiagnosticLog(
            result.needsReview ? QStringLiteral("WARNING") : QStringLiteral("INFO"),
            tr("%1：%2，耗时 %3 ms，文本单元 %4，API 单元 %5，命中缓存 %6")
                .arg(result.needsReview ? tr("输出已生成，部分结果需复核") : tr("输出完成"), result.outputPath)
                .arg(result.elapsedMs)
                .arg(result.textUnits)
                .arg(result.apiUnits)
                .arg(result.cacheHits));
    }
    if (!folderTask) {
        if (result.needsReview)
            appendLog(QStringLiteral("WARNING"), tr("部分完成，需复核：%1").arg(outputName));
        else
            appendLog(QStringLiteral("INFO"), tr("翻译完成：%1").arg(outputName));
    }
    for (const QString &warning : result.warnings) {
        if (taskPanel)
            taskPanel->appendDiagnosticLog(QStringLiteral("WARNING"), warning);
        if (pdfTask)
            appendLog(QStringLiteral("WARNING"), warning);
    }
    if (folderTask) {
        m_run->addFolderOutput(result, taskRegisteredUnits.take(taskId), taskSettlements.take(taskId));
        finishBatch(taskId, true, false);
        return;
    }
    if (!result.warnings.isEmpty())
        appendLog(QStringLiteral("WARNING"), tr("处理完成，并记录了 %1 项检查信息").arg(result.warnings.size()));
    Q_EMIT completionReportReady(completionReport(taskId, result.outputPath, result.elapsedMs, true, false,
                                                  result.reviewNotes, result.reviewRecords, result.needsReview,
                                                  false));
    finishBatch(taskId, true, false);
    archiveActiveCheckpoint();
}

void DocumentTranslationPage::handleTaskFailed(const QString &taskId, const QString &errorMessage)
{
    if (errorMessage == QLatin1String(kNoTranslatableDocumentTextError)) {
        finishUntranslatableTask(taskId);
        return;
    }
    const bool raster = errorMessage == QLatin1String(TelvoPdf::kEngineeringRasterRequiresOcrError);
    const bool scanned = errorMessage == QLatin1String(TelvoPdf::kUnsupportedScannedOnlyPdfError);
    const QString reason = scanned  ? tr("该文件为普通纯扫描版，不支持识别翻译。")
                           : raster ? tr("检测到高清工程图栅格 PDF，请选择“智能模式”或“混合 OCR”后重试。")
                                    : errorMessage;
    if (isCheckpointTask(taskId)) {
        QString error;
        if (!checkpointStore->markFailed(taskId, reason, &error))
            appendLog(QStringLiteral("ERROR"), error);
    }
    forgetTask(taskId);
    const bool folderTask = m_run->isFolderTask(taskId);
    const qint64 elapsed = QDateTime::currentMSecsSinceEpoch() - m_run->startedMs();
    const QString output = runOutputPath();
    if (raster || scanned) {
        if (taskPanel) {
            taskPanel->updateTask(taskId, raster ? tr("需切换通道") : tr("不支持"), 0,
                                  raster ? tr("高清工程图栅格 PDF") : tr("纯扫描 PDF"), -1);
            taskPanel->appendDiagnosticLog(QStringLiteral("WARNING"), reason);
        }
        appendLog(QStringLiteral("WARNING"), reason);
        if (folderTask) {
            taskRegisteredUnits.remove(taskId);
            taskSettlements.remove(taskId);
            m_run->addHint(reason);
        } else {
            showBox(this, QMessageBox::Information, raster ? tr("请选择智能模式或混合 OCR") : tr("不支持纯扫描 PDF"),
                    reason);
            Q_EMIT completionReportReady(completionReport(taskId, output, elapsed, false, false, {reason}, {}, false,
                                                          false));
        }
    } else {
        if (taskPanel) {
            taskPanel->updateTask(taskId, tr("失败"), 0, tr("翻译失败"), -1);
            taskPanel->appendDiagnosticLog(QStringLiteral("ERROR"),
                                           QStringLiteral("[%1] %2").arg(shortId(taskId), errorMessage));
        }
        // The English cause stays in the diagnostic log above.
        const QString userReason = tr("文档翻译未完成，请稍后重试；如仍失败，请联系技术支持。");
        const QString name = taskPanel && taskPanel->hasTask(taskId) ? taskPanel->taskFile(taskId) : shortId(taskId);
        appendLog(QStringLiteral("ERROR"), userReason);
        if (folderTask) {
            taskRegisteredUnits.remove(taskId);
            taskSettlements.remove(taskId);
            m_run->addHint(tr("%1：%2").arg(name, userReason));
        } else {
            Q_EMIT completionReportReady(completionReport(taskId, output, elapsed, false, false, {userReason}, {},
                                                          false, false));
        }
    }
    finishBatch(taskId, false, false);
    if (!folderTask)
        archiveActiveCheckpoint();
}

// A document with no text is nothing to translate: the task is done, as a
// drawing without text is, with no output written and nothing charged.
void DocumentTranslationPage::finishUntranslatableTask(const QString &taskId)
{
    const QString name = taskPanel && taskPanel->hasTask(taskId) ? taskPanel->taskFile(taskId) : shortId(taskId);
    const QString message = tr("%1 中没有需要翻译的文字，无需翻译，未生成输出文件。").arg(name);
    if (isCheckpointTask(taskId)) {
        // The store keeps no "nothing to do" state; a resumed run checks the
        // file again and ends it the same way.
        QString error;
        if (!checkpointStore->markFailed(taskId, message, &error))
            appendLog(QStringLiteral("ERROR"), error);
    }
    forgetTask(taskId);
    taskRegisteredUnits.remove(taskId);
    taskSettlements.remove(taskId);
    const bool folderTask = m_run->isFolderTask(taskId);
    if (taskPanel)
        taskPanel->updateTask(taskId, tr("完成"), 100, tr("无可翻译文字"), -1);
    appendLog(QStringLiteral("INFO"), message);
    if (folderTask) {
        m_run->addHint(message);
        finishBatch(taskId, true, false);
        return;
    }
    const qint64 elapsed = QDateTime::currentMSecsSinceEpoch() - m_run->startedMs();
    Q_EMIT completionReportReady(
        completionReport(taskId, runOutputPath(), elapsed, true, false, {message}, {}, false, false));
    finishBatch(taskId, true, false);
    archiveActiveCheckpoint();
}

void DocumentTranslationPage::handleTaskCancelled(const QString &taskId)
{
    if (isCheckpointTask(taskId)) {
        QString error;
        if (!checkpointStore->markCancelled(taskId, &error))
            appendLog(QStringLiteral("ERROR"), error);
    }
    forgetTask(taskId);
    if (taskPanel)
        taskPanel->updateTask(taskId, tr("已取消"), 0, tr("已取消"), -1);
    if (m_run->isFolderTask(taskId)) {
        taskRegisteredUnits.remove(taskId);
        taskSettlements.remove(taskId);
        finishBatch(taskId, false, true);
        return;
    }
    Q_EMIT completionReportReady(completionReport(taskId, runOutputPath(),
                                                  QDateTime::currentMSecsSinceEpoch() - m_run->startedMs(), false, true,
                                                  {}, {}, false, false));
    finishBatch(taskId, false, true);
    archiveActiveCheckpoint();
}

void DocumentTranslationPage::requestStopTranslation()
{
    if (!running || stopping)
        return;
    ++runGeneration;
    setTranslationRunningUi(true, true);
    if (accessController)
        accessController->cancelPendingAccess(QString());
    preflight.reset();
    releasePendingFileNameBudget(QString());
    if (scheduler) {
        const QSet<QString> ids = activeTaskIds + m_run->folderTasks();
        for (const QString &id : ids) {
            if (pendingSettlementResults.contains(id))
                continue; // a task waiting for its settlement finishes
            scheduler->cancelTask(id);
            if (billingController)
                billingController->abandonTask(id);
        }
    }
    appendLog(QStringLiteral("INFO"), tr("用户已请求停止文档翻译。"));
    if (activeTaskIds.isEmpty() && !preparing) {
        setTranslationRunningUi(false, false);
        archiveActiveCheckpoint();
    }
}

void DocumentTranslationPage::archiveActiveCheckpoint()
{
    if (!checkpointStore || !accountService || m_run->batchId().isEmpty())
        return;
    QString error;
    if (checkpointStore->finalizeBatch(m_run->batchId(), accountScope(), &error)) {
        if (glossaryRepository)
            glossaryRepository->removeTaskSnapshot(m_run->batchId());
    } else if (taskPanel) {
        taskPanel->appendDiagnosticLog(QStringLiteral("WARNING"),
                                       tr("无法归档已结束的文档断点 %1：%2").arg(m_run->batchId(), error));
    }
    m_run->closeCheckpoint();
    // An idle button must not keep offering to continue the archived run.
    if (!running && !mandatoryUpdateRequired)
        refreshResumeButton();
}

void DocumentTranslationPage::resetForAccountChange(const QString &scope)
{
    ++runGeneration;
    releasePendingFileNameBudget(QString());
    if (preparing && accessController)
        accessController->cancelPendingAccess(QString());
    preflight.reset();
    pendingSettlementResults.clear();
    taskRegisteredUnits.clear();
    taskSettlements.clear();
    activeTaskIds.clear();
    pdfTaskIds.clear();
    // The run belongs to the account that started it.
    adoptRun(std::make_unique<DocumentRun>());
    checkpointTaskIds.clear();
    checkpointRunningTaskIds.clear();
    recoveredSettlements.clear();
    pendingRecoveredSettlements = 0;
    afterRecoveredSettlements = nullptr;
    glossarySnapshot = GlossarySnapshot{};
    resumeRequested = false;
    preparing = false;
    stopping = false;
    lastCompletedInputFingerprint.clear();
    pendingInputFingerprint.clear();
    inputPathEdit->clear();
    outputPathEdit->clear();
    automaticOutputPath = true;
    const bool wasFolder = folderMode;
    folderMode = false;
    pageView->setFolderInputMode(false);
    if (wasFolder)
        Q_EMIT inputModeChanged(false);
    writeModeCombo->setEnabled(true);
    writeModeCombo->setToolTip(QString());
    if (taskPanel) {
        taskPanel->setAccountScope(scope);
        taskPanel->clear();
    }
    setTranslationRunningUi(false, false);
}

void DocumentTranslationPage::handleObservationReady(const QString &taskId,
                                                     const TelvoApp::BillingUsageMeasurement &measurement)
{
    if (!taskPanel || !taskPanel->hasTask(taskId))
        return;
    taskPanel->appendLog(QStringLiteral("BILLING-SHADOW"),
                         TelvoApp::BillingShadowObserver::observationLogText(shortId(taskId), measurement));
}

void DocumentTranslationPage::handleObservationFailed(const QString &taskId, const QString &errorCode,
                                                      const QString &message)
{
    if (!taskPanel || !taskPanel->hasTask(taskId))
        return;
    taskPanel->appendLog(QStringLiteral("BILLING-SHADOW"),
                         TelvoApp::BillingShadowObserver::failureLogText(shortId(taskId), errorCode, message));
}
