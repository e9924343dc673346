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

// CAD run preparation

void MainWindow::prepareCadBillingAndContinue(const QString &inputPath, const QString &outputPath,
                                              quint64 generation, std::optional<BatchFilePlan> plan)
{
    Q_UNUSED(inputPath);
    Q_UNUSED(outputPath);
    Q_UNUSED(generation);
    Q_UNUSED(plan);
}

void MainWindow::releaseCadPreflightBudgets()
{
}

// CAD folder batch queue

void MainWindow::resumeCadBatchAfterBalanceRefresh()
{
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

// CAD checkpoint recovery, stop and account change

QString MainWindow::cadBatchConfigFingerprint() const
{
    QSettings settings;
    QJsonObject object;
    object.insert(QStringLiteral("sourceLanguage"), currentSourceCode());
    object.insert(QStringLiteral("targetLanguage"), currentTargetCode());
    object.insert(QStringLiteral("confidenceThreshold"),
                  settings.value(QStringLiteral("quality/threshold"), 0.6).toDouble());
    object.insert(QStringLiteral("chunkCharacters"), 1800);
    object.insert(QStringLiteral("drawingFontScale"),
                  settings.value(QStringLiteral("translation/drawingFontScale"), 100).toInt());
    object.insert(QStringLiteral("writeMode"), currentWriteModeKey());
    object.insert(QStringLiteral("layoutProfile"), CadContrastLayoutEngine::semanticVersion());
    object.insert(QStringLiteral("schema"), 2);
    const QString format = currentOutputFormatKey();
    const bool translateNames = translateFileNamesCheck && translateFileNamesCheck->isChecked();
    if (format != QLatin1String("dxf") || translateNames) {
        object.insert(QStringLiteral("cadOutputFormat"), format);
        object.insert(QStringLiteral("translateFileNames"), translateNames);
        object.insert(QStringLiteral("schema"), 3);
    }
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return QString::fromLatin1(QCryptographicHash::hash(json, QCryptographicHash::Sha256).toHex());
}

void MainWindow::refreshCadResumeButton()
{
    if (!startButton)
        return;
    const QString startText = tr("▶  开始翻译");
    if (activeCadBatchId.isEmpty()) {
        startButton->setText(startText);
        return;
    }
    QString error;
    const BatchCheckpointSummary summary = checkpointStore.summary(activeCadBatchId, &error);
    if (!error.isEmpty() || (summary.pending == 0 && summary.missing == 0)) {
        startButton->setText(startText);
        return;
    }
    startButton->setText(tr("▶  继续翻译 (%1/%2)").arg(summary.committed).arg(summary.total));
}

void MainWindow::archiveActiveCadCheckpoint()
{
}

void MainWindow::requestStopCadTranslation()
{
    if (!cadRunActive || cadStopRequested)
        return;
    ++cadRunGeneration;
    setCadTranslationRunningUi(true, true);
    if (accessController)
        accessController->cancelPendingAccess(QString());
    if (taskPanel)
        taskPanel->appendLog(QStringLiteral("INFO"), tr("用户已请求停止图纸翻译。"));
    finishCadRunIfIdle();
}

void MainWindow::resetCadForAccountChange()
{
    ++cadRunGeneration;
    if (cadAccessPending && accessController)
        accessController->cancelPendingAccess(QString());
    approvedCadPreflight.reset();
    cadSettlingResults.clear();
    cadTaskBilledPages.clear();
    cadTaskSettlements.clear();
    cadTaskConfigs.clear();
    releaseCadPreflightBudgets();
    cadBatchTasks.clear();
    cadRunningTasks.clear();
    cadBatchTaskProgress.clear();
    cadBatchQueue.clear();
    cadCheckpointOperationIds.clear();
    cadSnapshotLeases.clear();
    cadSnapshotPaths.clear();
    cadBatchPendingFile.reset();
    cadBatchPreflightFile.reset();
    cadReservedPoints.clear();
    cadReservedPointsTotal = 0;
    cadKnownBalance = 0;
    cadKnownBalanceValid = false;
    cadBatchPreflightActive = false;
    cadBatchPausedForBalance = false;
    cadPreconversionActive = false;
    cadBatchPlannedFiles = cadBatchEndedFiles = cadBatchFailedFiles = cadBatchCancelledFiles = 0;
    cadBatchDegradedFiles = 0;
    cadBatchBilledPages = cadBatchChargedPoints = cadBatchCharacters = cadBatchUniqueCharacters = 0;
    cadBatchBalance = 0;
    cadBatchBalanceKnown = cadBatchBillingDeferred = cadBatchBillingRejected = false;
    cadBatchMessages.clear();
    cadBatchFailures.clear();
    cadBatchWarnings.clear();
    cadBatchOutputFolder.clear();
    cadBatchUnresolvedRecords.clear();
    activeCadBatchId.clear();
    cadGlossarySnapshot = GlossarySnapshot();
    cadCheckpointTasks.clear();
    cadCheckpointRunningTasks.clear();
    cadRecoveredSettlements.clear();
    cadPendingRecoveredSettlements = 0;
    cadRecoveryContinuation = nullptr;
    cadAccessPending = false;
    cadStopRequested = false;
    cadResumeRequested = false;
    cadRunStartedMs = 0;
    if (inputPathEdit)
        inputPathEdit->clear();
    if (outputPathEdit)
        outputPathEdit->clear();
    outputPathAutomatic = true;
    cadFolderInputMode = false;
    if (singleFileButton)
        singleFileButton->setChecked(true);
    if (drawingPage)
        drawingPage->setFolderInputMode(false);
    if (taskPanel)
        taskPanel->clear();
    setCadTranslationRunningUi(false, false);
}
