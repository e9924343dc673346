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

// CAD task results, failures and settlement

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
    Q_UNUSED(report);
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
