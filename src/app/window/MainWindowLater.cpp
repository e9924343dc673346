// Members of the CAD run steps, the start-up pop-ups and the update check
// that the window already calls. Each block moves to its own file as its step
// is built; until then a body does only what the window needs so far.
#include "app/window/MainWindow.h"

#include "billing/control/TranslationAccessController.h"
#include "cad/dxf/CadContrastLayoutEngine.h"
#include "cad/pipeline/Scheduler.h"
#include "commerce/services/AccountService.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/commerce/CommerceShell.h"
#include "ui/views/TaskActivityGuard.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>

// CAD folder batch queue

void MainWindow::resumeCadBatchAfterBalanceRefresh()
{
}

void MainWindow::submitFolderBatch(const QString &inputFolder)
{
    Q_UNUSED(inputFolder);
}

void MainWindow::dispatchCadBatchQueue()
{
}

void MainWindow::showCadBatchBalancePause(const BatchFileItem &item, const TelvoCommerce::BillingEstimate &estimate,
                                          qint64 availablePoints)
{
    Q_UNUSED(item);
    Q_UNUSED(estimate);
    Q_UNUSED(availablePoints);
}

void MainWindow::updateBatchProgress()
{
}

void MainWindow::settleCadBatchReservation(const QString &taskId, const TelvoCommerce::BillingSettlement &settlement)
{
    Q_UNUSED(taskId);
    Q_UNUSED(settlement);
}

void MainWindow::accumulateCadBatchBilling(const QString &taskId)
{
    Q_UNUSED(taskId);
}

// DWG pre-conversion and deferred DWG output

void MainWindow::startCadBatchPreconversion(const QList<BatchFileItem> &items)
{
    Q_UNUSED(items);
}

void MainWindow::dispatchDeferredDwgOutputQueue()
{
}

void MainWindow::completeDeferredDwgOutput(const QString &taskId, bool success, const QString &error,
                                           qint64 milliseconds)
{
    Q_UNUSED(taskId);
    Q_UNUSED(success);
    Q_UNUSED(error);
    Q_UNUSED(milliseconds);
}

void MainWindow::cancelQueuedDeferredDwgOutputs()
{
}

void MainWindow::releaseCadSnapshotLease(const QString &inputPath)
{
    Q_UNUSED(inputPath);
}

// CAD task results, failures and settlement

void MainWindow::handleCadTaskCompleted(const QString &taskId, const TaskResult &result)
{
    Q_UNUSED(taskId);
    Q_UNUSED(result);
}

void MainWindow::handleCadTaskFailed(const QString &taskId, const QString &error)
{
    Q_UNUSED(taskId);
    Q_UNUSED(error);
}

void MainWindow::handleCadTaskCancelled(const QString &taskId)
{
    Q_UNUSED(taskId);
}

void MainWindow::finalizeCadTask(const QString &taskId, const TaskResult &result)
{
    Q_UNUSED(taskId);
    Q_UNUSED(result);
}

CadFailureArtifact MainWindow::recordCadFailure(const QString &inputPath, const QString &expectedOutputPath,
                                                const QString &stage, const QString &code, const QString &reason)
{
    Q_UNUSED(inputPath);
    Q_UNUSED(expectedOutputPath);
    Q_UNUSED(stage);
    Q_UNUSED(code);
    Q_UNUSED(reason);
    return {};
}

void MainWindow::finishBatchTask(const QString &taskId, TaskStatus status)
{
    Q_UNUSED(taskId);
    Q_UNUSED(status);
}

void MainWindow::updateTaskStatus(const QString &taskId, TaskStatus status, int progress, const QString &detail,
                                  qint64 durationMs)
{
    Q_UNUSED(taskId);
    Q_UNUSED(status);
    Q_UNUSED(progress);
    Q_UNUSED(detail);
    Q_UNUSED(durationMs);
}

void MainWindow::handleCadTaskSourcePrepared(const QString &taskId, const PreparedCadSource &source)
{
    Q_UNUSED(taskId);
    Q_UNUSED(source);
}

void MainWindow::handleCadTaskProgress(const QString &taskId, int percent, const QString &stage)
{
    Q_UNUSED(taskId);
    Q_UNUSED(percent);
    Q_UNUSED(stage);
}

void MainWindow::handleCadTaskLog(const QString &taskId, const QString &level, const QString &message)
{
    Q_UNUSED(taskId);
    Q_UNUSED(level);
    Q_UNUSED(message);
}

void MainWindow::handleCadTaskDiagnostic(const QString &taskId, const QString &level, const QString &message)
{
    Q_UNUSED(taskId);
    Q_UNUSED(level);
    Q_UNUSED(message);
}

void MainWindow::setScheduler(Scheduler *newScheduler)
{
    if (newScheduler == scheduler)
        return;
    if (scheduler)
        disconnect(scheduler, nullptr, this, nullptr);
    cadRunningTasks.clear();
    cadAccessPending = false;
    setCadTranslationRunningUi(false, false);
    scheduler = newScheduler;
    if (taskGuard)
        taskGuard->setCadScheduler(newScheduler);
}

void MainWindow::setCadTranslationRunningUi(bool running, bool stopping)
{
    cadRunActive = running;
    cadStopRequested = running && stopping;
    if (commerceShell) {
        const bool idle = !running && !cadAccessPending && !(taskGuard && taskGuard->hasActiveTasks());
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
    } else if (cadBatchPausedForBalance) {
        startButton->setText(tr("充值后继续"));
        startButton->setEnabled(true);
    } else if (cadStopRequested) {
        startButton->setText(tr("停止中…"));
        startButton->setEnabled(false);
    } else {
        startButton->setText(tr("▢  停止翻译"));
        startButton->setEnabled(true);
    }
}

void MainWindow::finishCadRunIfIdle()
{
    const bool idle = cadRunningTasks.isEmpty() && !cadAccessPending && cadBatchQueue.isEmpty()
        && !cadBatchPendingFile && !cadBatchPreflightActive && !cadBatchPausedForBalance && !cadPreconversionActive
        && cadDeferredDwgResults.isEmpty() && cadDeferredDwgOrder.isEmpty() && cadDwgOutputsInFlight.isEmpty();
    if (!idle)
        return;
    const bool wasStopping = cadStopRequested;
    setCadTranslationRunningUi(false, false);
    if (wasStopping)
        archiveActiveCadCheckpoint();
}

void MainWindow::showCompletionReport(TranslationCompletionReport report)
{
    if (!report.balanceKnown && commerceShell) {
        const TelvoCommerce::AccountViewState state = commerceShell->accountState();
        if (state.authenticated) {
            report.balancePoints = state.balancePoints;
            report.balanceKnown = true;
        }
    }
    if (completionDialog)
        completionDialog->showReport(std::move(report));
}

void MainWindow::handleCadTaskSettlement(const QString &taskId, const TelvoCommerce::BillingSettlement &settlement)
{
    Q_UNUSED(taskId);
    Q_UNUSED(settlement);
}

void MainWindow::recordShadowMeasurementReport(const QString &taskId,
                                               const TelvoApp::BillingUsageMeasurement &measurement)
{
    Q_UNUSED(taskId);
    Q_UNUSED(measurement);
}

void MainWindow::recordShadowFailureReport(const QString &taskId, const QString &errorCode, const QString &message)
{
    Q_UNUSED(taskId);
    Q_UNUSED(errorCode);
    Q_UNUSED(message);
}

void MainWindow::logShadowMeasurement(const QString &taskId, const TelvoApp::BillingUsageMeasurement &measurement)
{
    Q_UNUSED(taskId);
    Q_UNUSED(measurement);
}

void MainWindow::logShadowFailure(const QString &taskId, const QString &errorCode, const QString &message)
{
    Q_UNUSED(taskId);
    Q_UNUSED(errorCode);
    Q_UNUSED(message);
}
