// Preparing a CAD run once the user is signed in: the checkpoint run, the
// glossary snapshot, recovered usage, the rough folder estimate or the single
// file's billing preflight, then translation access. GUI thread only.
#include "app/window/MainWindow.h"

#include "app/window/PlainMessageBox_p.h"

#include "app/cadrun/CadRunLog.h"

#include "app/cadrun/CadRunRecords.h"
#include "billing/control/TranslationAccessController.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/BillingService.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <memory>

using CadRunLog::kBilling;
using CadRunLog::kInfo;

namespace {

const QString kAccessCancelled = QStringLiteral("ACCESS_CANCELLED");

QString megabytesText(qint64 bytes)
{
    return QString::number(double(bytes) / 1048576.0, 'f', 1);
}

} // namespace

QString MainWindow::cadStableUserId() const
{
    if (!commerceCoordinator || !commerceCoordinator->accountService())
        return {};
    return commerceCoordinator->accountService()->stableUserId();
}

void MainWindow::endCadPreparation()
{
    m_cadRun->setAccessPending(false);
    setCadTranslationRunningUi(false, false);
}

void MainWindow::prepareCadBillingAndContinue(const QString &inputPath, const QString &outputPath,
                                              quint64 generation, std::optional<BatchFilePlan> plan)
{
    if (generation != cadRunGeneration || m_cadRun->isStopRequested() || !m_cadRun->isActive())
        return;
    if (!billingController) {
        endCadPreparation();
        PlainBox::critical(this, tr("计费服务未就绪"), tr("翻译计费流程未初始化。"));
        return;
    }

    const bool folder = QFileInfo(inputPath).isDir();
    const CadRun::CheckpointOpen checkpoint = m_cadRun->openCheckpointRun(
        cadStableUserId(), cadBatchConfigFingerprint(), cadRecoveryPayload(), std::move(plan));
    setActiveCadBatch(m_cadRun->checkpointRun());
    if (!checkpoint.ok) {
        endCadPreparation();
        showCadRunFailure(checkpoint.failure);
        return;
    }
    const BatchCheckpointOpenResult &opened = checkpoint.opened;
    if (opened.resumed && taskPanel) {
        taskPanel->appendLog(kInfo, folder ? tr("检测到文件夹断点：已完成 %1，待处理 %2，源文件缺失 %3。")
                                                 .arg(opened.committedCount)
                                                 .arg(opened.pendingCount)
                                                 .arg(opened.missingCount)
                                           : tr("检测到单文件断点，正在恢复未完成任务。"));
    }

    cadResumeRequested = false;
    const CadRun::CheckpointWork work = CadRun::checkpointWork(opened.files);
    const QStringList &pending = work.pending;
    const QHash<QString, QString> &operationIds = work.operationIds;
    const qint64 recordedUnits = work.recordedUnits;
    const int missing = work.missing;

    if (pending.isEmpty()) {
        if (opened.files.isEmpty()) {
            showCadNothingToTranslate(0);
            return;
        }
        // An earlier run that ended (or was killed) after its last output
        // still gets its report.
        resumeCadCheckpointBilling(opened.files, [this, missing, batchId = opened.batchId]() {
            if (missing == 0 && showCadEarlierRunReport(batchId))
                return;
            showCadNothingToTranslate(missing);
        });
        return;
    }
    if (folder) {
        if (!confirmCadBatchRoughEstimate(pending)) {
            endCadPreparation();
            archiveActiveCadCheckpoint();
            return;
        }
        QPointer<MainWindow> self(this);
        resumeCadCheckpointBilling(opened.files, [self, inputPath, outputPath, generation]() {
            if (self)
                self->requestCadTranslationAccess(inputPath, outputPath, generation);
        });
        return;
    }
    QPointer<MainWindow> self(this);
    resumeCadCheckpointBilling(opened.files, [self, pending, operationIds, inputPath, outputPath, generation,
                                              recordedUnits]() {
        if (self)
            self->startCadSingleFilePreflight(pending, operationIds, inputPath, outputPath, generation, recordedUnits);
    });
}

void MainWindow::showCadNothingToTranslate(int missingFiles)
{
    endCadPreparation();
    if (missingFiles > 0)
        PlainBox::information(this, tr("存在缺失文件"),
                              tr("断点中有 %1 个源文件已不存在；其余文件均已完成。").arg(missingFiles));
    else
        PlainBox::information(this, tr("没有需要翻译的图纸"), tr("没有找到可翻译且未生成输出的 DXF/DWG 文件。"));
    archiveActiveCadCheckpoint();
}

QMessageBox *MainWindow::makeCadRoughEstimateQuestion(QWidget *parent, const CadRoughEstimate &estimate,
                                                      qint64 balancePoints)
{
    auto *box = new QMessageBox(
        QMessageBox::Question, tr("余额可能不足"),
        tr("共 %1 个图纸，总大小 %2 MB。\n根据文件数量和大小粗略估计，可能需要 %3～%4 点，当前余额 %5 点。\n\n"
           "实际费用按每个文件的有效布局和计费字符核算。处理过程中余额不足时会自动暂停，充值后可以继续。\n\n是否继续？")
            .arg(estimate.files)
            .arg(megabytesText(estimate.bytes))
            .arg(estimate.lowPoints)
            .arg(estimate.highPoints)
            .arg(balancePoints),
        QMessageBox::Yes | QMessageBox::No, parent);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::Yes);
    return box;
}

QMessageBox *MainWindow::makeCadChangedEstimateQuestion(QWidget *parent, qint64 recordedUnits, qint64 units,
                                                        qint64 points)
{
    auto *box = new QMessageBox(QMessageBox::Question, tr("确认更新后的图纸计费"),
                                tr("上次预估为 %1 页，本次预估为 %2 页、%3 点。是否继续？")
                                    .arg(recordedUnits)
                                    .arg(units)
                                    .arg(points),
                                QMessageBox::Yes | QMessageBox::No, parent);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::No);
    return box;
}

bool MainWindow::confirmCadBatchRoughEstimate(const QStringList &inputPaths)
{
    if (inputPaths.isEmpty() || !commerceCoordinator || !commerceCoordinator->accountService())
        return true;
    const TelvoCommerce::AccountViewState state = commerceCoordinator->accountService()->accountState();
    const qint64 pointsPerPage = state.cadPowerPerPage;
    const qint64 charsPerPage =
        commerceCoordinator->billingService() ? commerceCoordinator->billingService()->meteringPolicy().cadCharsPerPage
                                              : 0;
    if (!state.authenticated || pointsPerPage <= 0 || charsPerPage <= 0)
        return true;
    QList<qint64> sizes;
    sizes.reserve(inputPaths.size());
    for (const QString &path : inputPaths)
        sizes.append(QFileInfo(path).size());
    const CadRoughEstimate estimate = CadRunRecords::roughEstimate(sizes, pointsPerPage, charsPerPage);
    const QString megabytes = megabytesText(estimate.bytes);
    if (taskPanel)
        taskPanel->appendLog(kBilling, tr("批量粗略预估：%1 个文件，共 %2 MB，可能需要 %3～%4 点")
                                           .arg(estimate.files)
                                           .arg(megabytes)
                                           .arg(estimate.lowPoints)
                                           .arg(estimate.highPoints));
    if (state.balancePoints >= estimate.highPoints)
        return true;
    const std::unique_ptr<QMessageBox> question(makeCadRoughEstimateQuestion(this, estimate, state.balancePoints));
    const int answer = question->exec();
    return answer == QMessageBox::Yes;
}

TelvoApp::BillingUsageOptions MainWindow::cadBillingUsageOptions() const
{
    return m_cadRun->billingUsageOptions(cadRunSettings());
}

void MainWindow::startCadSingleFilePreflight(const QStringList &pending, const QHash<QString, QString> &operationIds,
                                             const QString &inputPath, const QString &outputPath, quint64 generation,
                                             qint64 recordedUnits)
{
    if (generation != cadRunGeneration || m_cadRun->isStopRequested() || !m_cadRun->isActive() || pending.isEmpty())
        return;
    const QString file = pending.first();
    m_cadRun->reservePreflightTask(file, QFileInfo(file).fileName(), true);
    QPointer<MainWindow> self(this);
    billingController->prepare(
        pending, TelvoCommerce::BillingScene::Cad,
        [self, file, inputPath, outputPath, generation, recordedUnits](
            TelvoApp::TranslationBillingController::PreflightResult result) {
            if (self)
                self->handleCadPreflightReply(result, file, inputPath, outputPath, generation, recordedUnits);
        },
        operationIds, cadBillingUsageOptions());
}

void MainWindow::handleCadPreflightReply(const TelvoApp::TranslationBillingController::PreflightResult &result,
                                         const QString &file, const QString &inputPath, const QString &outputPath,
                                         quint64 generation, qint64 recordedUnits)
{
    if (generation != cadRunGeneration || m_cadRun->isStopRequested() || !m_cadRun->isActive()) {
        m_cadRun->setAccessPending(false);
        finishCadRunIfIdle();
        return;
    }
    if (!result.ok) {
        m_cadRun->setAccessPending(false);
        // The box gives the cause in Chinese; the measurement's own words go
        // to the diagnostic log.
        const CadRunRecords::PreflightFailure failure =
            CadRunRecords::preflightFailure(result.error.code, result.error.message);
        m_cadRun->updatePreflightTask(file, QStringLiteral("Failed"), 1, failure.rowStage, true);
        if (taskPanel && failure.reason != result.error.message.trimmed())
            taskPanel->appendDiagnosticLog(QStringLiteral("ERROR"), QStringLiteral("%1: %2 %3").arg(
                                                                        file, result.error.code, result.error.message));
        setCadTranslationRunningUi(false, false);
        PlainBox::warning(this, failure.unread ? tr("无法读取图纸") : tr("无法开始翻译"), failure.reason);
        archiveActiveCadCheckpoint();
        return;
    }
    const TelvoApp::TranslationBillingPreflight &preflight = result.value;
    const qint64 units =
        preflight.descriptors.value(TelvoApp::TranslationBillingController::normalizedPath(file)).units;
    if (recordedUnits >= 1 && units != recordedUnits) {
        QPointer<MainWindow> self(this);
        QPointer<QMessageBox> question(makeCadChangedEstimateQuestion(this, recordedUnits, preflight.estimate.units,
                                                                      preflight.estimate.estimatedPower));
        const int answer = question->exec();
        delete question.data();
        if (!self)
            return;
        if (generation != cadRunGeneration) {
            m_cadRun->setAccessPending(false);
            finishCadRunIfIdle();
            return;
        }
        if (answer != QMessageBox::Yes) {
            m_cadRun->setAccessPending(false);
            m_cadRun->updatePreflightTask(file, QStringLiteral("Cancelled"), 2, tr("已取消翻译"), true);
            setCadTranslationRunningUi(false, false);
            return;
        }
    }
    QString checkpointError;
    if (!m_cadRun->approvePreflight(preflight, checkpointStore, activeCadBatchId, &checkpointError)) {
        m_cadRun->setAccessPending(false);
        m_cadRun->updatePreflightTask(file, QStringLiteral("Failed"), 2, tr("无法保存计费断点"), true);
        setCadTranslationRunningUi(false, false);
        PlainBox::warning(this, tr("无法保存计费断点"), checkpointError);
        archiveActiveCadCheckpoint();
        return;
    }
    const TelvoCommerce::BillingEstimate &estimate = preflight.estimate;
    const QString remaining =
        estimate.balanceKnown ? tr("，预计剩余 %1 点").arg(estimate.balanceAfter) : QString();
    if (taskPanel) {
        taskPanel->appendDiagnosticLog(
            kBilling, tr("扣费预估通过：%1 个计费单位，预计 %2 点%3").arg(estimate.units).arg(estimate.estimatedPower).arg(remaining));
        taskPanel->appendLog(
            kBilling, tr("费用预估：%1 个计费页，预计扣除 %2 点%3").arg(estimate.units).arg(estimate.estimatedPower).arg(remaining));
    }
    m_cadRun->updatePreflightTask(file, QStringLiteral("Running"), 2, tr("正在核验余额与翻译权限"), false);
    requestCadTranslationAccess(inputPath, outputPath, generation);
}

void MainWindow::requestCadTranslationAccess(const QString &inputPath, const QString &outputPath, quint64 generation)
{
    if (generation != cadRunGeneration || m_cadRun->isStopRequested() || !m_cadRun->isActive())
        return;
    if (!accessController) {
        // The start refuses without one; a controller dropped meanwhile ends the run.
        endCadPreparation();
        PlainBox::critical(this, tr("账户服务未就绪"), tr("翻译凭据门禁未初始化。"));
        archiveActiveCadCheckpoint();
        return;
    }
    QPointer<MainWindow> self(this);
    accessController->ensureTranslationAccess(
        [self, inputPath, outputPath, generation](TelvoCommerce::CommerceResult<TelvoApp::TranslationAccess> result) {
            if (!self)
                return;
            MainWindow *window = self.data();
            if (generation != window->cadRunGeneration || window->m_cadRun->isStopRequested() || !window->m_cadRun->isActive()) {
                window->m_cadRun->setAccessPending(false);
                window->finishCadRunIfIdle();
                return;
            }
            window->m_cadRun->setAccessPending(false);
            if (result.ok) {
                window->translateCadOutputNamesAndContinue(inputPath, outputPath, generation);
                return;
            }
            window->m_cadRun->setApprovedPreflight(std::nullopt);
            const bool cancelled = result.error.code == kAccessCancelled;
            if (cancelled)
                window->m_cadRun->updatePreflightTask(inputPath, QStringLiteral("Cancelled"), 2, tr("任务已停止"), true);
            else
                window->m_cadRun->updatePreflightTask(inputPath, QStringLiteral("Failed"), 2, tr("翻译权限校验失败"), true);
            window->setCadTranslationRunningUi(false, false);
            if (!cancelled)
                PlainBox::warning(window, tr("无法开始翻译"), result.error.message);
            window->archiveActiveCadCheckpoint();
        });
}
