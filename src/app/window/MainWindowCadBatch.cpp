// The folder queue of a CAD run: each drawing gets its own billing preflight,
// its estimated points are reserved against the balance the run knows, and a
// few approved drawings at a time go to the scheduler. When the points run
// short the batch pauses until the user has recharged. GUI thread only.
#include "app/window/MainWindow.h"

#include "app/window/PlainMessageBox_p.h"

#include "app/window/CadRunLog_p.h"

#include "cad/dwg/DwgConverter.h"
#include "ui/commerce/CommerceShell.h"
#include "ui/views/SearchableLanguageComboBox.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <limits>
#include <memory>

using namespace CadRunLog;

namespace {


QString absoluteInput(const BatchFileItem &item)
{
    return QFileInfo(item.inputPath).absoluteFilePath();
}

bool isDwgKey(const QString &key)
{
    return key.trimmed().compare(QLatin1String("dwg"), Qt::CaseInsensitive) == 0;
}

} // namespace

void MainWindow::postCadBatchDispatch()
{
    QTimer::singleShot(0, this, [this]() { dispatchCadBatchQueue(); });
}

void MainWindow::submitFolderBatch(const QString &inputFolder)
{
    const CadRunSettings settings = cadRunSettings();
    cadCheckpointOperationIds.clear();
    cadCheckpointBillingUnits.clear();
    cadSnapshotLeases.clear();
    cadSnapshotPaths.clear();

    QList<BatchFileItem> queue;
    QString outputRoot;
    int skipped = 0;
    int insideOutput = 0;
    if (!activeCadBatchId.isEmpty()) {
        QString error;
        const QList<BatchCheckpointFile> files = checkpointStore.files(activeCadBatchId, &error);
        if (!error.isEmpty()) {
            setCadTranslationRunningUi(false, false);
            PlainBox::warning(this, tr("断点数据库异常"), error);
            return;
        }
        for (const BatchCheckpointFile &file : files) {
            if (file.workState == BatchWorkState::OutputCommitted)
                ++skipped;
            if (file.workState != BatchWorkState::Pending)
                continue;
            queue.append({file.inputPath, file.outputPath, file.relativeInputPath});
            const QString key = QFileInfo(file.inputPath).absoluteFilePath();
            cadCheckpointOperationIds.insert(key, file.operationId);
            if (file.billingUnits >= 1)
                cadCheckpointBillingUnits.insert(key, file.billingUnits);
        }
        outputRoot = BatchCheckpointStore::normalizedPath(settings.outputPath);
    } else {
        const BatchFilePlan plan = BatchFilePlanner::createPlan(
            QFileInfo(inputFolder).absoluteFilePath(), settings.outputPath, settings.sourceLanguage,
            settings.targetLanguage, cadWriteModeFromKey(settings.writeMode),
            isDwgKey(settings.outputFormat) ? CadOutputFormat::Dwg : CadOutputFormat::Dxf);
        if (!plan.ok) {
            setCadTranslationRunningUi(false, false);
            PlainBox::warning(this, QStringLiteral("Batch scan failed"), plan.error);
            return;
        }
        queue = plan.items;
        outputRoot = plan.outputRoot;
        skipped = plan.skippedCompletedCount;
        insideOutput = plan.skippedInOutputCount;
    }

    if (queue.isEmpty()) {
        setCadTranslationRunningUi(false, false);
        PlainBox::information(this, QStringLiteral("No drawings found"),
                              QStringLiteral("No readable, untranslated DXF or DWG files were found recursively."));
        archiveActiveCadCheckpoint();
        return;
    }

    QStringList folders{outputRoot};
    for (const BatchFileItem &item : std::as_const(queue))
        folders.append(QFileInfo(item.outputPath).absolutePath());
    folders.removeDuplicates();
    for (const QString &folder : std::as_const(folders)) {
        if (QDir().mkpath(folder))
            continue;
        setCadTranslationRunningUi(false, false);
        PlainBox::critical(this, QStringLiteral("Output error"),
                           QStringLiteral("Could not create batch output folder: %1").arg(folder));
        archiveActiveCadCheckpoint();
        return;
    }

    const bool converterAvailable = DwgConverter::available();
    QList<BatchFileItem> conversions;
    QList<BatchFileItem> direct;
    for (const BatchFileItem &item : std::as_const(queue)) {
        const QString suffix = QFileInfo(item.inputPath).suffix().toLower();
        if (suffix == QLatin1String("dwg") || (suffix == QLatin1String("dxf") && converterAvailable))
            conversions.append(item);
        else
            direct.append(item);
    }

    cadBatchTasks.clear();
    cadBatchTaskProgress.clear();
    cadBatchQueue = direct;
    cadDeferredDwgResults.clear();
    cadDeferredDwgTasks.clear();
    cadParkedBatchTasks.clear();
    cadDeferredDwgOrder.clear();
    cadDwgOutputsInFlight.clear();
    cadDwgWorkFolder.clear();
    cadBatchPendingFile.reset();
    cadBatchPreflightFile.reset();
    cadReservedPoints.clear();
    cadReservedPointsTotal = 0;
    cadKnownBalance = 0;
    cadKnownBalanceValid = false;
    cadBatchPreflightActive = false;
    cadBatchPausedForBalance = false;
    cadBatchPlannedFiles = int(queue.size());
    cadBatchEndedFiles = 0;
    cadBatchFailedFiles = 0;
    cadBatchCancelledFiles = 0;
    cadBatchCharacters = 0;
    cadBatchUniqueCharacters = 0;
    cadBatchOutputFolder = outputRoot;
    cadBatchUnresolvedRecords.clear();
    cadBatchFailures.clear();

    for (const BatchFileItem &item : std::as_const(queue)) {
        QString error;
        if (!CadFailureArtifactWriter::remove(item.inputPath, item.outputPath, &error) && taskPanel)
            taskPanel->appendDiagnosticLog(kWarning, error);
    }

    if (isDwgKey(settings.outputFormat)) {
        DwgConverter::beginOutputBatchPipeline();
        cadOutputBatchOpen = true;
    }

    setCadTranslationRunningUi(true, false);
    if (taskPanel) {
        taskPanel->setOverallProgress(0);
        taskPanel->appendDiagnosticLog(
            kInfo, QStringLiteral("Batch scan found %1 CAD file(s); skipped %2 translated file(s) and %3 file(s) "
                                  "already inside the output tree. Output: %4")
                       .arg(cadBatchPlannedFiles)
                       .arg(skipped)
                       .arg(insideOutput)
                       .arg(outputRoot));
        taskPanel->appendLog(kInfo,
                             tr("批量任务：待处理 %1 个图纸，已跳过 %2 个已完成文件").arg(cadBatchPlannedFiles).arg(skipped));
    }
    approvedCadPreflight.reset();
    SearchableLanguageComboBox::recordSuccessfulUse(settings.sourceLanguage, settings.targetLanguage);

    if (!conversions.isEmpty())
        startCadBatchPreconversion(conversions);
    dispatchCadBatchQueue();
}

int MainWindow::cadBatchTaskLimit() const
{
    if (cadRunSettings().concurrency == 1)
        return 1;
    return cadPreconversionActive ? 2 : 3;
}

qint64 MainWindow::cadReservedPointsInFlight() const
{
    // A reservation outlives its task when the settlement is deferred or
    // refused; only tasks still running, waiting for their DWG output or
    // settling can still change what the service will charge.
    qint64 total = 0;
    for (auto it = cadReservedPoints.constBegin(); it != cadReservedPoints.constEnd(); ++it) {
        const QString &id = it.key();
        const bool live = cadRunningTasks.contains(id) || cadSettlingResults.contains(id)
            || cadParkedBatchTasks.contains(id) || cadDeferredDwgResults.contains(id)
            || cadDwgOutputsInFlight.contains(id) || (cadBatchPendingFile && cadBatchPendingFile->preflightTaskId == id);
        if (live && it.value() > 0)
            total = it.value() > std::numeric_limits<qint64>::max() - total ? std::numeric_limits<qint64>::max()
                                                                           : total + it.value();
    }
    return total;
}

void MainWindow::releaseCadBatchReservation(const QString &id)
{
    const auto it = cadReservedPoints.constFind(id);
    if (it == cadReservedPoints.constEnd())
        return;
    cadReservedPointsTotal = qMax<qint64>(0, cadReservedPointsTotal - it.value());
    cadReservedPoints.erase(it);
}

void MainWindow::dispatchCadBatchQueue()
{
    if (!cadRunActive || cadStopRequested || cadBatchPausedForBalance)
        return;
    const int limit = cadBatchTaskLimit();

    if (cadBatchPendingFile) {
        if (cadBatchTasks.size() >= limit)
            return;
        const CadPendingBatchFile pending = *cadBatchPendingFile;
        cadBatchPendingFile.reset();
        approvedCadPreflight = pending.preflight;
        const QString taskId = submitTranslationTask(makeTaskConfig(pending.item.inputPath, pending.item.outputPath, false),
                                                     pending.item.relativeInputPath, true);
        approvedCadPreflight.reset();
        if (taskId.isEmpty()) {
            releaseCadBatchReservation(pending.preflightTaskId);
            releaseCadSnapshotLease(pending.item.inputPath);
            ++cadBatchEndedFiles;
            ++cadBatchFailedFiles;
            cadBatchFailures.append(recordCadFailure(pending.item.inputPath, pending.item.outputPath, tr("任务提交"),
                                                     QStringLiteral("CAD-S101"), tr("任务调度器拒绝提交")));
            if (taskPanel)
                taskPanel->appendLog(kError, tr("无法提交 %1").arg(pending.item.relativeInputPath));
            updateBatchProgress();
        } else if (taskId != pending.preflightTaskId && cadReservedPoints.contains(pending.preflightTaskId)) {
            cadReservedPoints.insert(taskId, cadReservedPoints.take(pending.preflightTaskId));
        }
        postCadBatchDispatch();
        return;
    }

    if (cadBatchPreflightActive)
        return;
    // Without a known balance the service's answer cannot see the points
    // that running tasks will take, so the next preflight waits for them to
    // settle. A reservation whose task has ended is not waited for: its
    // settlement may stay deferred for good.
    if (!cadKnownBalanceValid && cadReservedPointsTotal > 0 && cadReservedPointsInFlight() > 0)
        return;
    if (!cadBatchQueue.isEmpty()) {
        startCadBatchPreflight();
        return;
    }
    if (!cadPreconversionActive && cadBatchTasks.isEmpty())
        completeCadBatch();
}

void MainWindow::startCadBatchPreflight()
{
    const BatchFileItem item = cadBatchQueue.takeFirst();
    const QString input = absoluteInput(item);
    cadBatchPreflightFile = item;
    cadBatchPreflightActive = true;
    const QString preflightTaskId =
        reserveCadPreflightTask(item.inputPath, item.relativeInputPath, !(taskPanel && taskPanel->hasSelection()));
    if (taskPanel)
        taskPanel->appendLog(kBilling, tr("正在精确核算：%1").arg(item.relativeInputPath));

    QHash<QString, QString> operationIds;
    const QString operationId = cadCheckpointOperationIds.value(input);
    if (!operationId.isEmpty())
        operationIds.insert(input, operationId);
    TelvoApp::BillingUsageOptions options = cadBillingUsageOptions();
    options.preparedSnapshotPath = cadSnapshotPaths.value(input);

    QPointer<MainWindow> self(this);
    const quint64 generation = cadRunGeneration;
    auto reply = [self, item, preflightTaskId, generation](TelvoApp::TranslationBillingController::PreflightResult result) {
        if (self)
            self->handleCadBatchPreflightReply(result, item, preflightTaskId, generation);
    };
    if (!billingController) {
        reply(TelvoApp::TranslationBillingController::PreflightResult::failure(
            QStringLiteral("BILLING_UNAVAILABLE"), tr("翻译计费流程未初始化。"), false, false));
        return;
    }
    billingController->prepare({item.inputPath}, TelvoCommerce::BillingScene::Cad, reply, operationIds, true, options);
}

void MainWindow::handleCadBatchPreflightReply(const TelvoApp::TranslationBillingController::PreflightResult &result,
                                              const BatchFileItem &item, const QString &preflightTaskId,
                                              quint64 generation)
{
    const auto stale = [this, generation]() {
        return generation != cadRunGeneration || cadStopRequested || !cadRunActive;
    };
    if (stale())
        return;
    cadBatchPreflightActive = false;
    cadBatchPreflightFile.reset();
    if (!result.ok) {
        endCadBatchPreflight(item, CadBatchPreflightEnd::BillingFailed, result.error.message);
        return;
    }
    TelvoApp::TranslationBillingPreflight preflight = result.value;
    if (cadBillingGroupActive && billingController)
        billingController->attachBillingGroup(&preflight, activeCadBatchId, cadBillingGroupName,
                                              cadBillingGroupFileCount);

    const TelvoCommerce::BillingEstimate &estimate = preflight.estimate;
    qint64 available = 0;
    if (estimate.balanceKnown) {
        const qint64 known = cadKnownBalanceValid ? qMin(estimate.currentBalance, cadKnownBalance) : estimate.currentBalance;
        cadKnownBalance = known;
        cadKnownBalanceValid = true;
        available = qMax<qint64>(0, known - cadReservedPointsTotal);
    } else if (cadKnownBalanceValid) {
        available = qMax<qint64>(0, cadKnownBalance - cadReservedPointsTotal);
    } else {
        // The service alone judges what it can afford; the points of ended
        // tasks whose settlement is deferred cannot be counted against a
        // balance nobody reported.
        available = cadReservedPointsInFlight() == 0 ? estimate.estimatedPower : 0;
    }

    if (!estimate.canAfford || estimate.estimatedPower > available) {
        cadBatchQueue.prepend(item);
        cadBatchPausedForBalance = true;
        updateCadPreflightTask(item.inputPath, QStringLiteral("Pending"), 1, tr("余额不足，等待充值"), false);
        setCadTranslationRunningUi(true, false);
        showCadBatchBalancePause(item, estimate, available);
        return;
    }

    const QString input = absoluteInput(item);
    const auto descriptor = preflight.descriptors.constFind(TelvoApp::TranslationBillingController::normalizedPath(input));
    if (descriptor == preflight.descriptors.constEnd()) {
        endCadBatchPreflight(item, CadBatchPreflightEnd::MissingResult, QString());
        return;
    }

    const qint64 recordedUnits = cadCheckpointBillingUnits.value(input);
    if (recordedUnits >= 1 && recordedUnits != descriptor->units) {
        cadBatchPreflightActive = true;
        cadBatchPreflightFile = item;
        QPointer<MainWindow> self(this);
        QPointer<QMessageBox> question(new QMessageBox(
            QMessageBox::Question, tr("确认更新后的图纸计费"),
            tr("%1\n上次预估为 %2 页，本次预估为 %3 页、%4 点。是否翻译该图纸？")
                .arg(item.relativeInputPath)
                .arg(recordedUnits)
                .arg(descriptor->units)
                .arg(estimate.estimatedPower),
            QMessageBox::Yes | QMessageBox::No, this));
        question->setTextFormat(Qt::PlainText);
        question->setDefaultButton(QMessageBox::No);
        const int answer = question->exec();
        delete question.data();
        if (!self || stale())
            return;
        cadBatchPreflightActive = false;
        cadBatchPreflightFile.reset();
        if (answer != QMessageBox::Yes) {
            endCadBatchPreflight(item, CadBatchPreflightEnd::Declined, QString());
            return;
        }
    }

    QString error;
    if (!checkpointStore.recordBillingUsage(activeCadBatchId, item.inputPath, descriptor->operationId, descriptor->units,
                                            &error)) {
        endCadBatchPreflight(item, CadBatchPreflightEnd::CheckpointFailed, error);
        return;
    }
    if (taskPanel)
        taskPanel->appendLog(kBilling, tr("%1：精确计费 %2 个单位，预计 %3 点")
                                           .arg(item.relativeInputPath)
                                           .arg(descriptor->units)
                                           .arg(estimate.estimatedPower));

    const qint64 reserved = qMax<qint64>(0, estimate.estimatedPower);
    cadReservedPoints.insert(preflightTaskId, cadReservedPoints.value(preflightTaskId) + reserved);
    cadReservedPointsTotal = reserved > std::numeric_limits<qint64>::max() - cadReservedPointsTotal
        ? std::numeric_limits<qint64>::max()
        : cadReservedPointsTotal + reserved;
    cadBatchPendingFile = CadPendingBatchFile{item, preflight, preflightTaskId};
    updateCadPreflightTask(item.inputPath, QStringLiteral("Pending"), 2, tr("精确计费完成，等待翻译"), false);
    postCadBatchDispatch();
}

void MainWindow::endCadBatchPreflight(const BatchFileItem &item, CadBatchPreflightEnd end, const QString &error)
{
    releaseCadSnapshotLease(item.inputPath);
    ++cadBatchEndedFiles;
    switch (end) {
    case CadBatchPreflightEnd::BillingFailed:
        updateCadPreflightTask(item.inputPath, QStringLiteral("Failed"), 1, tr("图纸转换或计费核算失败"), true);
        ++cadBatchFailedFiles;
        cadBatchFailures.append(
            recordCadFailure(item.inputPath, item.outputPath, tr("计费核算"), QStringLiteral("CAD-B101"), error));
        if (taskPanel)
            taskPanel->appendLog(kError, tr("%1 无法完成精确计费：%2").arg(item.relativeInputPath, error));
        break;
    case CadBatchPreflightEnd::MissingResult:
        updateCadPreflightTask(item.inputPath, QStringLiteral("Failed"), 2, tr("缺少精确计费结果"), true);
        ++cadBatchFailedFiles;
        cadBatchFailures.append(recordCadFailure(item.inputPath, item.outputPath, tr("计费核算"),
                                                 QStringLiteral("CAD-B102"), tr("缺少精确计费结果")));
        if (taskPanel)
            taskPanel->appendLog(kError, tr("%1 缺少精确计费结果").arg(item.relativeInputPath));
        break;
    case CadBatchPreflightEnd::Declined:
        updateCadPreflightTask(item.inputPath, QStringLiteral("Cancelled"), 2, tr("已取消翻译"), true);
        ++cadBatchCancelledFiles;
        break;
    case CadBatchPreflightEnd::CheckpointFailed:
        updateCadPreflightTask(item.inputPath, QStringLiteral("Failed"), 2, tr("无法保存计费断点"), true);
        ++cadBatchFailedFiles;
        cadBatchFailures.append(
            recordCadFailure(item.inputPath, item.outputPath, tr("任务断点"), QStringLiteral("CAD-R101"), error));
        if (taskPanel)
            taskPanel->appendLog(kError, error);
        break;
    }
    updateBatchProgress();
    postCadBatchDispatch();
}

QMessageBox *MainWindow::makeCadBatchBalancePause(QWidget *parent, int endedFiles, int runningFiles, int queuedFiles,
                                                  qint64 estimatedPoints, qint64 availablePoints)
{
    auto *box = new QMessageBox(QMessageBox::Warning, tr("余额不足，任务已暂停"),
                                tr("已完成 %1 个，正在处理 %2 个，等待处理 %3 个。\n\n当前文件预计需要 %4 点，当前可用于新任务 "
                                   "%5 点。\n充值后点击“充值后继续”，将从当前文件继续。")
                                    .arg(endedFiles)
                                    .arg(runningFiles)
                                    .arg(queuedFiles)
                                    .arg(estimatedPoints)
                                    .arg(availablePoints),
                                QMessageBox::NoButton, parent);
    box->setTextFormat(Qt::PlainText);
    box->addButton(tr("前往充值"), QMessageBox::ActionRole);
    box->addButton(tr("充值后继续"), QMessageBox::AcceptRole);
    box->addButton(tr("稍后"), QMessageBox::RejectRole);
    return box;
}

void MainWindow::showCadBatchBalancePause(const BatchFileItem &item, const TelvoCommerce::BillingEstimate &estimate,
                                          qint64 availablePoints)
{
    if (taskPanel)
        taskPanel->appendLog(kWarning, tr("余额不足，批量任务已暂停在：%1").arg(item.relativeInputPath));
    QPointer<MainWindow> self(this);
    QPointer<QMessageBox> box(makeCadBatchBalancePause(this, cadBatchEndedFiles, int(cadBatchTasks.size()),
                                                       int(cadBatchQueue.size()), estimate.estimatedPower,
                                                       availablePoints));
    box->exec();
    if (!self || !box)
        return;
    const QMessageBox::ButtonRole role = box->buttonRole(box->clickedButton());
    delete box.data();
    if (role == QMessageBox::ActionRole) {
        if (commerceShell)
            commerceShell->showPage(TelvoCommerce::CommerceShell::Page::MemberService);
    } else if (role == QMessageBox::AcceptRole) {
        resumeCadBatchAfterBalanceRefresh();
    }
}

void MainWindow::resumeCadBatchAfterBalanceRefresh()
{
    if (!cadBatchPausedForBalance)
        return;
    cadBatchPausedForBalance = false;
    cadKnownBalance = 0;
    cadKnownBalanceValid = false;
    setCadTranslationRunningUi(true, false);
    if (taskPanel)
        taskPanel->appendLog(kBilling, tr("正在重新核验余额并继续批量任务"));
    postCadBatchDispatch();
}

void MainWindow::updateBatchProgress()
{
    if (cadBatchPlannedFiles <= 0)
        return;
    qint64 sum = cadBatchEndedFiles > 0 ? qint64(qMin(cadBatchPlannedFiles, cadBatchEndedFiles)) * 100 : 0;
    for (const int progress : std::as_const(cadBatchTaskProgress)) {
        if (progress >= 0 && progress <= 99)
            sum += progress;
    }
    if (taskPanel)
        taskPanel->setOverallProgress(int(sum / cadBatchPlannedFiles));
}

void MainWindow::settleCadBatchReservation(const QString &taskId, const TelvoCommerce::BillingSettlement &settlement)
{
    if (!cadReservedPoints.contains(taskId) || (settlement.status != 0 && settlement.status != 1))
        return;
    releaseCadBatchReservation(taskId);
    if (settlement.hasRemainingBalance) {
        cadKnownBalance = settlement.remainingBalance;
        cadKnownBalanceValid = true;
    }
}

void MainWindow::accumulateCadBatchBilling(const QString &taskId)
{
    cadBatchBilledPages += cadTaskBilledPages.take(taskId);
    const TelvoCommerce::BillingSettlement settlement = cadTaskSettlements.take(taskId);
    if (settlement.chargedPower >= 0)
        cadBatchChargedPoints += settlement.chargedPower;
    if (settlement.hasRemainingBalance) {
        cadBatchBalance = settlement.remainingBalance;
        cadBatchBalanceKnown = true;
    }
    if (settlement.status == 2 || settlement.status == 3)
        cadBatchBillingDeferred = true;
    else if (settlement.status == 4)
        cadBatchBillingRejected = true;
}
