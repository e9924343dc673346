// The folder queue of a CAD run: each drawing gets its own billing preflight,
// its estimated points are reserved against the balance the run knows, and a
// few approved drawings at a time go to the scheduler. When the points run
// short the batch pauses until the user has recharged. GUI thread only.
#include "app/window/MainWindow.h"

#include "app/window/PlainMessageBox_p.h"

#include "app/cadrun/CadRunLog.h"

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
    m_cadRun->queue.operationIds.clear();
    m_cadRun->queue.billingUnits.clear();
    m_cadRun->dwg.snapshotLeases.clear();
    m_cadRun->dwg.snapshotPaths.clear();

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
            m_cadRun->queue.operationIds.insert(key, file.operationId);
            if (file.billingUnits >= 1)
                m_cadRun->queue.billingUnits.insert(key, file.billingUnits);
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

    m_cadRun->tasks.batch.clear();
    m_cadRun->tasks.batchProgress.clear();
    m_cadRun->queue.files = direct;
    m_cadRun->dwg.deferredResults.clear();
    m_cadRun->dwg.deferredTasks.clear();
    m_cadRun->dwg.parkedBatchTasks.clear();
    m_cadRun->dwg.deferredOrder.clear();
    m_cadRun->dwg.outputsInFlight.clear();
    m_cadRun->dwg.workFolder.clear();
    m_cadRun->queue.pendingFile.reset();
    m_cadRun->queue.preflightFile.reset();
    m_cadRun->queue.reservedPoints.clear();
    m_cadRun->queue.reservedTotal = 0;
    m_cadRun->queue.knownBalance = 0;
    m_cadRun->queue.knownBalanceValid = false;
    m_cadRun->queue.preflightActive = false;
    m_cadRun->queue.pausedForBalance = false;
    m_cadRun->totals.planned = int(queue.size());
    m_cadRun->totals.earlier = activeCadBatchId.isEmpty() ? 0 : skipped;
    m_cadRun->totals.ended = 0;
    m_cadRun->totals.failed = 0;
    m_cadRun->totals.cancelled = 0;
    m_cadRun->totals.characters = 0;
    m_cadRun->totals.uniqueCharacters = 0;
    m_cadRun->totals.outputFolder = outputRoot;
    m_cadRun->totals.unresolved.clear();
    m_cadRun->totals.failures.clear();

    for (const BatchFileItem &item : std::as_const(queue)) {
        QString error;
        if (!CadFailureArtifactWriter::remove(item.inputPath, item.outputPath, &error) && taskPanel)
            taskPanel->appendDiagnosticLog(kWarning, error);
    }

    if (isDwgKey(settings.outputFormat)) {
        DwgConverter::beginOutputBatchPipeline();
        m_cadRun->dwg.outputBatchOpen = true;
    }

    setCadTranslationRunningUi(true, false);
    if (taskPanel) {
        taskPanel->setOverallProgress(0);
        taskPanel->appendDiagnosticLog(
            kInfo, QStringLiteral("Batch scan found %1 CAD file(s); skipped %2 translated file(s) and %3 file(s) "
                                  "already inside the output tree. Output: %4")
                       .arg(m_cadRun->totals.planned)
                       .arg(skipped)
                       .arg(insideOutput)
                       .arg(outputRoot));
        taskPanel->appendLog(kInfo,
                             tr("批量任务：待处理 %1 个图纸，已跳过 %2 个已完成文件").arg(m_cadRun->totals.planned).arg(skipped));
    }
    m_cadRun->approvedPreflight.reset();
    SearchableLanguageComboBox::recordSuccessfulUse(settings.sourceLanguage, settings.targetLanguage);

    if (!conversions.isEmpty())
        m_cadRun->startPreconversion(conversions);
    dispatchCadBatchQueue();
}

void MainWindow::dispatchCadBatchQueue()
{
    switch (m_cadRun->nextQueueStep(m_cadRun->batchTaskLimit(cadRunSettings()))) {
    case CadRun::QueueStep::Wait:
        return;
    case CadRun::QueueStep::StartPreflight:
        startCadBatchPreflight();
        return;
    case CadRun::QueueStep::CompleteBatch:
        completeCadBatch();
        return;
    case CadRun::QueueStep::SubmitPending:
        break;
    }
    const CadPendingBatchFile pending = m_cadRun->takePendingFile();
    m_cadRun->approvedPreflight = pending.preflight;
    const QString taskId = submitTranslationTask(makeTaskConfig(pending.item.inputPath, pending.item.outputPath, false),
                                                 pending.item.relativeInputPath, true);
    m_cadRun->approvedPreflight.reset();
    m_cadRun->pendingFileSubmitted(pending, taskId);
    if (taskId.isEmpty()) {
        m_cadRun->releaseSnapshotLease(pending.item.inputPath);
        m_cadRun->totals.failures.append(m_cadRun->recordFailure(pending.item.inputPath, pending.item.outputPath, tr("任务提交"),
                                                          QStringLiteral("CAD-S101"), tr("任务调度器拒绝提交")));
        if (taskPanel)
            taskPanel->appendLog(kError, tr("无法提交 %1").arg(pending.item.relativeInputPath));
        updateBatchProgress();
    }
    postCadBatchDispatch();
}

void MainWindow::startCadBatchPreflight()
{
    const BatchFileItem item = m_cadRun->queue.files.takeFirst();
    const QString input = absoluteInput(item);
    m_cadRun->queue.preflightFile = item;
    m_cadRun->queue.preflightActive = true;
    const QString preflightTaskId =
        m_cadRun->reservePreflightTask(item.inputPath, item.relativeInputPath, CadRowSelect::SelectIfNone);
    if (taskPanel)
        taskPanel->appendLog(kBilling, tr("正在精确核算：%1").arg(item.relativeInputPath));

    QHash<QString, QString> operationIds;
    const QString operationId = m_cadRun->queue.operationIds.value(input);
    if (!operationId.isEmpty())
        operationIds.insert(input, operationId);
    TelvoApp::BillingUsageOptions options = cadBillingUsageOptions();
    options.preparedSnapshotPath = m_cadRun->dwg.snapshotPaths.value(input);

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
        return generation != cadRunGeneration || m_cadRun->stopRequested || !m_cadRun->active;
    };
    if (stale())
        return;
    m_cadRun->queue.preflightActive = false;
    m_cadRun->queue.preflightFile.reset();
    if (!result.ok) {
        endCadBatchPreflight(item, CadBatchPreflightEnd::BillingFailed, result.error.message);
        return;
    }
    TelvoApp::TranslationBillingPreflight preflight = result.value;
    if (m_cadRun->billingGroup.active && billingController)
        billingController->attachBillingGroup(&preflight, activeCadBatchId, m_cadRun->billingGroup.name,
                                              m_cadRun->billingGroup.fileCount);

    const TelvoCommerce::BillingEstimate &estimate = preflight.estimate;
    qint64 available = 0;
    if (estimate.balanceKnown) {
        const qint64 known = m_cadRun->queue.knownBalanceValid ? qMin(estimate.currentBalance, m_cadRun->queue.knownBalance) : estimate.currentBalance;
        m_cadRun->queue.knownBalance = known;
        m_cadRun->queue.knownBalanceValid = true;
        available = qMax<qint64>(0, known - m_cadRun->queue.reservedTotal);
    } else if (m_cadRun->queue.knownBalanceValid) {
        available = qMax<qint64>(0, m_cadRun->queue.knownBalance - m_cadRun->queue.reservedTotal);
    } else {
        // The service alone judges what it can afford; the points of ended
        // tasks whose settlement is deferred cannot be counted against a
        // balance nobody reported.
        available = m_cadRun->reservedPointsInFlight() == 0 ? estimate.estimatedPower : 0;
    }

    if (!estimate.canAfford || estimate.estimatedPower > available) {
        m_cadRun->queue.files.prepend(item);
        m_cadRun->queue.pausedForBalance = true;
        m_cadRun->updatePreflightTask(item.inputPath, QStringLiteral("Pending"), 1, tr("余额不足，等待充值"), false);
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

    const qint64 recordedUnits = m_cadRun->queue.billingUnits.value(input);
    if (recordedUnits >= 1 && recordedUnits != descriptor->units) {
        m_cadRun->queue.preflightActive = true;
        m_cadRun->queue.preflightFile = item;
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
        m_cadRun->queue.preflightActive = false;
        m_cadRun->queue.preflightFile.reset();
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

    m_cadRun->reservePoints(preflightTaskId, estimate.estimatedPower);
    m_cadRun->queue.pendingFile = CadPendingBatchFile{item, preflight, preflightTaskId};
    m_cadRun->updatePreflightTask(item.inputPath, QStringLiteral("Pending"), 2, tr("精确计费完成，等待翻译"), false);
    postCadBatchDispatch();
}

void MainWindow::endCadBatchPreflight(const BatchFileItem &item, CadBatchPreflightEnd end, const QString &error)
{
    m_cadRun->releaseSnapshotLease(item.inputPath);
    ++m_cadRun->totals.ended;
    switch (end) {
    case CadBatchPreflightEnd::BillingFailed:
        m_cadRun->updatePreflightTask(item.inputPath, QStringLiteral("Failed"), 1, tr("图纸转换或计费核算失败"), true);
        ++m_cadRun->totals.failed;
        m_cadRun->totals.failures.append(
            m_cadRun->recordFailure(item.inputPath, item.outputPath, tr("计费核算"), QStringLiteral("CAD-B101"), error));
        if (taskPanel)
            taskPanel->appendLog(kError, tr("%1 无法完成精确计费：%2").arg(item.relativeInputPath, error));
        break;
    case CadBatchPreflightEnd::MissingResult:
        m_cadRun->updatePreflightTask(item.inputPath, QStringLiteral("Failed"), 2, tr("缺少精确计费结果"), true);
        ++m_cadRun->totals.failed;
        m_cadRun->totals.failures.append(m_cadRun->recordFailure(item.inputPath, item.outputPath, tr("计费核算"),
                                                 QStringLiteral("CAD-B102"), tr("缺少精确计费结果")));
        if (taskPanel)
            taskPanel->appendLog(kError, tr("%1 缺少精确计费结果").arg(item.relativeInputPath));
        break;
    case CadBatchPreflightEnd::Declined:
        m_cadRun->updatePreflightTask(item.inputPath, QStringLiteral("Cancelled"), 2, tr("已取消翻译"), true);
        ++m_cadRun->totals.cancelled;
        break;
    case CadBatchPreflightEnd::CheckpointFailed:
        m_cadRun->updatePreflightTask(item.inputPath, QStringLiteral("Failed"), 2, tr("无法保存计费断点"), true);
        ++m_cadRun->totals.failed;
        m_cadRun->totals.failures.append(
            m_cadRun->recordFailure(item.inputPath, item.outputPath, tr("任务断点"), QStringLiteral("CAD-R101"), error));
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
    QPointer<QMessageBox> box(makeCadBatchBalancePause(this, m_cadRun->totals.ended, int(m_cadRun->tasks.batch.size()),
                                                       int(m_cadRun->queue.files.size()), estimate.estimatedPower,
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
    if (!m_cadRun->queue.pausedForBalance)
        return;
    m_cadRun->queue.pausedForBalance = false;
    m_cadRun->queue.knownBalance = 0;
    m_cadRun->queue.knownBalanceValid = false;
    setCadTranslationRunningUi(true, false);
    if (taskPanel)
        taskPanel->appendLog(kBilling, tr("正在重新核验余额并继续批量任务"));
    postCadBatchDispatch();
}

void MainWindow::updateBatchProgress()
{
    m_cadRun->publishProgress();
}

void MainWindow::settleCadBatchReservation(const QString &taskId, const TelvoCommerce::BillingSettlement &settlement)
{
    m_cadRun->settleReservation(taskId, settlement);
}

void MainWindow::accumulateCadBatchBilling(const QString &taskId)
{
    m_cadRun->accumulateBilling(taskId);
}
