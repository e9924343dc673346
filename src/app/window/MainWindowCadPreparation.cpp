// Preparing a CAD run once the user is signed in: the checkpoint run, the
// glossary snapshot, recovered usage and the rough folder estimate; the run
// takes its own steps from there (the one drawing's estimate, access, output
// names, submission). GUI thread only.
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

using CadRunLog::kInfo;

namespace {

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

void MainWindow::prepareCadBillingAndContinue(const QString &inputPath, quint64 generation,
                                              std::optional<BatchFilePlan> plan)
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
        QPointer<MainWindow> self(this);
        m_cadRun->confirmFolderCharge(pending, cadAccountFigures(),
                                      [self, files = opened.files](std::function<void()> next) {
                                          if (self)
                                              self->resumeCadCheckpointBilling(files, std::move(next));
                                      });
        return;
    }
    resumeCadCheckpointBilling(opened.files, [run = QPointer<CadRun>(m_cadRun.get()), work]() {
        if (run)
            run->estimateSingle(work);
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

CadAccountFigures MainWindow::cadAccountFigures() const
{
    CadAccountFigures figures;
    if (!commerceCoordinator || !commerceCoordinator->accountService())
        return figures;
    const TelvoCommerce::AccountViewState state = commerceCoordinator->accountService()->accountState();
    figures.authenticated = state.authenticated;
    figures.balancePoints = state.balancePoints;
    figures.pointsPerPage = state.cadPowerPerPage;
    if (commerceCoordinator->billingService())
        figures.charsPerPage = commerceCoordinator->billingService()->meteringPolicy().cadCharsPerPage;
    return figures;
}

void MainWindow::askCadCharge(const CadRoughEstimate &estimate, qint64 balancePoints)
{
    QPointer<MainWindow> self(this);
    QPointer<CadRun> run(m_cadRun.get());
    QPointer<QMessageBox> question(makeCadRoughEstimateQuestion(this, estimate, balancePoints));
    const int answer = question->exec();
    delete question.data();
    if (self && run)
        run->answerCharge(answer == QMessageBox::Yes);
}

TelvoApp::BillingUsageOptions MainWindow::cadBillingUsageOptions() const
{
    return m_cadRun->billingUsageOptions(cadRunSettings());
}
