// The window's side of a CAD run's preparation, which the run takes itself
// once signed in: the account it reads, and the questions it asks (a
// folder's charge, a changed estimate). GUI thread only.
#include "app/window/MainWindow.h"

#include "commerce/services/AccountService.h"
#include "commerce/services/BillingService.h"
#include "ui/commerce/CommerceCoordinator.h"

#include <QMessageBox>
#include <QPointer>

namespace {

// Gives a CAD run its account figures and billing options and puts questions to the user. The two
// make methods only build a message box; whoever calls them shows and deletes it. askCadCharge
// does so for the rough estimate, waits for the answer and hands it to the run.
QString megabytesText(qint64 bytes)
{
    // Bytes are divided by 1024 * 1024 and shown with one decimal: 1572864 gives "1.5", while
    // 20000 gives "0.0".
    return QString::number(double(bytes) / 1048576.0, 'f', 1);
}

} // namespace

QString MainWindow::cadStableUserId() const
{
    if (!commerceCoordinator || !commerceCoordinator->accountService())
        return {};
    return commerceCoordinator->accountService()->stableUserId();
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
    // Enter accepts here, whereas the question about a changed estimate defaults to No.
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
    // Without an account service the figures keep their defaults; without a billing service only
    // charsPerPage does.
    CadAccountFigures figures;
    if (!commerceCoordinator || !commerceCoordinator->accountService())
        return figures;
    const TelvoCommerce::AccountViewState state = commerceCoordinator->accountService()->accountState();
    figures.authenticated = state.authenticated;
    figures.scope = cadStableUserId();
    figures.balancePoints = state.balancePoints;
    figures.pointsPerPage = state.cadPowerPerPage;
    if (commerceCoordinator->billingService())
        figures.charsPerPage = commerceCoordinator->billingService()->meteringPolicy().cadCharsPerPage;
    return figures;
}

void MainWindow::askCadCharge(const CadRoughEstimate &estimate, qint64 balancePoints)
{
    // exec() runs its own event loop, during which the window, the run or the box may be
    // destroyed. The box is a child of the window and goes with it; the guarded pointer is then
    // null, and deleting null does nothing.
    QPointer<MainWindow> self(this);
    QPointer<CadRun> run(m_cadRun.get());
    QPointer<QMessageBox> question(makeCadRoughEstimateQuestion(this, estimate, balancePoints));
    const int answer = question->exec();
    delete question.data();
    // The run hears the answer only if it and the window still exist. Any result other than Yes is
    // a refusal.
    if (self && run)
        run->answerCharge(answer == QMessageBox::Yes);
}

TelvoApp::BillingUsageOptions MainWindow::cadBillingUsageOptions() const
{
    return m_cadRun->billingUsageOptions(cadRunSettings());
}
