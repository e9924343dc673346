// The window's side of a CAD run's folder queue: the plan or the stored run
// it starts from and the boxes of its errors, the hand-over of approved
// drawings to submission, and the questions the queue asks the user (a
// changed estimate, a pause for points). The run drives the queue.
// GUI thread only.
#include "app/window/MainWindow.h"

#include "app/window/PlainMessageBox_p.h"

#include "app/cadrun/CadRunLog.h"

#include "cad/dwg/DwgConverter.h"
#include "ui/commerce/CommerceShell.h"
#include "ui/views/SearchableLanguageComboBox.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>

// Asks whether a drawing whose page count changed should still be translated. The candidate, epoch
// and batch id go back to the run unchanged beside the answer, so the answer stays tied to the
// drawing and the moment it was asked for.
void MainWindow::askCadChangedUnits(const CadPendingBatchFile &candidate, qint64 recordedUnits, qint64 units,
                                    qint64 points, quint64 epoch, const QString &batchId)
{
    // exec() runs its own event loop, in which the window and its child box can both be destroyed;
    // the guarded pointers turn null then, and deleting a null box does nothing.
    QPointer<MainWindow> self(this);
    QPointer<QMessageBox> question(
        new QMessageBox(QMessageBox::Question, tr("确认更新后的图纸计费"),
                        tr("%1\n上次预估为 %2 页，本次预估为 %3 页、%4 点。是否翻译该图纸？")
                            .arg(candidate.item.relativeInputPath)
                            .arg(recordedUnits)
                            .arg(units)
                            .arg(points),
                        QMessageBox::Yes | QMessageBox::No, this));
    // The text holds a file path, which must show literally even when it looks like markup.
    question->setTextFormat(Qt::PlainText);
    // Enter and Escape both decline, so no points are spent by a stray key.
    question->setDefaultButton(QMessageBox::No);
    const int answer = question->exec();
    delete question.data();
    if (self)
        m_cadRun->answerChangedUnits(candidate, answer == QMessageBox::Yes, epoch, batchId);
}

void MainWindow::askCadChangedEstimate(qint64 recordedUnits, qint64 units, qint64 points)
{
    QPointer<MainWindow> self(this);
    // The run is guarded as well, because a new click replaces it: an answer meant for a run that
    // is gone is dropped, not given to its successor.
    QPointer<CadRun> run(m_cadRun.get());
    QPointer<QMessageBox> question(makeCadChangedEstimateQuestion(this, recordedUnits, units, points));
    const int answer = question->exec();
    delete question.data();
    if (self && run)
        run->answerChangedEstimate(answer == QMessageBox::Yes);
}

// Each button gets its own role, since the caller tells the choice by role and not by text.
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
    // The page must show the pause before exec() blocks this method.
    showCadRunState();
    if (taskPanel)
        taskPanel->appendLog(CadRunLog::kWarning, tr("余额不足，批量任务已暂停在：%1").arg(item.relativeInputPath));
    QPointer<MainWindow> self(this);
    QPointer<QMessageBox> box(makeCadBatchBalancePause(this, m_cadRun->totals().ended, int(m_cadRun->tasks().batch.size()),
                                                       int(m_cadRun->queue().files.size()), estimate.estimatedPower,
                                                       availablePoints));
    box->exec();
    if (!self || !box)
        return;
    // The role is read before the box is deleted, because the buttons belong to it. Escape counts
    // as the reject button, which leaves the batch paused.
    const QMessageBox::ButtonRole role = box->buttonRole(box->clickedButton());
    delete box.data();
    // Opening the recharge page does not resume the batch.
    if (role == QMessageBox::ActionRole) {
        if (commerceShell)
            commerceShell->showPage(TelvoCommerce::CommerceShell::Page::MemberService);
    } else if (role == QMessageBox::AcceptRole) {
        resumeCadBatchAfterBalanceRefresh();
    }
}

// The page is redrawn only when the run reports true.
void MainWindow::resumeCadBatchAfterBalanceRefresh()
{
    if (m_cadRun->resumeAfterBalanceRefresh())
        showCadRunState();
}

void MainWindow::updateBatchProgress()
{
    m_cadRun->publishProgress();
}
