// The CAD scheduler's signals handed to the run under way, and what the
// window shows of them: task rows and logs, the state of the translate
// button, the completion report and the reports of the usage shadow
// observer. GUI thread only.
#include "app/window/MainWindow.h"

#include "app/cadrun/CadRunLog.h"
#include "app/window/PlainMessageBox_p.h"

#include "billing/shadow/BillingShadowObserver.h"
#include "billing/shadow/BillingShadowReportWriter.h"
#include "cad/pipeline/Scheduler.h"
#include "commerce/services/AccountService.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/commerce/CommerceShell.h"
#include "ui/views/TaskActivityGuard.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QPushButton>
#include <QTimer>

using namespace CadRunLog;

// --- Scheduler -------------------------------------------------------------------

void MainWindow::setScheduler(Scheduler *newScheduler)
{
    // Setting the scheduler already in use changes nothing, so the run is not told of a
    // replacement that did not take place.
    if (newScheduler == scheduler)
        return;
    // The wildcard form drops every connection from the old scheduler to this window, wherever it
    // was made. Without it, tasks of the old scheduler would go on writing into the panel. The old
    // object is not deleted here.
    if (scheduler)
        disconnect(scheduler, nullptr, this, nullptr);
    scheduler = newScheduler;
    // The run hears its tasks' progress and ends itself.
    m_cadRun->replaceScheduler(newScheduler);
    // Has to follow replaceScheduler, because the button and the lock are derived from the run's
    // state and not from the scheduler pointer.
    showCadRunState();
    if (taskGuard)
        taskGuard->setCadScheduler(newScheduler);
    // Null is a valid argument: it leaves the window detached, and the next click on the translate
    // button reports that the service is not ready.
    if (!newScheduler)
        return;
    // The scheduler emits from its pool threads: every handler runs later on
    // this thread, in the order of emission.
    connect(newScheduler, &Scheduler::taskSourcePrepared, this, &MainWindow::handleCadTaskSourcePrepared);
    connect(newScheduler, &Scheduler::logMessage, this, &MainWindow::handleCadTaskLog);
    connect(newScheduler, &Scheduler::diagnosticMessage, this, &MainWindow::handleCadTaskDiagnostic);
    connect(newScheduler, &Scheduler::taskCorrectionNeeded, this, &MainWindow::handleCadCorrectionNeeded);
}

// A source without a converted snapshot is not handed to the observer, and neither is any source
// while no observer is set.
void MainWindow::handleCadTaskSourcePrepared(const QString &taskId, const PreparedCadSource &source)
{
    // The lease copy keeps the converted snapshot on disk until the
    // measurement has read it.
    if (shadowObserver && source.convertedSnapshot)
        shadowObserver->observeConvertedCadSnapshot(taskId, source.sourcePath, source.snapshotLease);
}

void MainWindow::handleCadTaskLog(const QString &taskId, const QString &level, const QString &message)
{
    if (!taskPanel)
        return;
    // A task without a row in the panel still gets its line, under a shortened id instead of its
    // file.
    const QString name = taskPanel->hasTask(taskId) ? taskPanel->taskFile(taskId) : shortId(taskId);
    // Both values go in with one arg call, which fills the places in a single pass. Chained calls
    // would also replace a place marker inside the name: with a file called "a%2.dxf", the message
    // would land in the middle of the name.
    taskPanel->appendLog(level, QStringLiteral("[%1] %2").arg(name, message));
}

// Labels its lines exactly as handleCadTaskLog does, so that the entries of one task can be
// matched between the two logs.
void MainWindow::handleCadTaskDiagnostic(const QString &taskId, const QString &level, const QString &message)
{
    if (!taskPanel)
        return;
    const QString name = taskPanel->hasTask(taskId) ? taskPanel->taskFile(taskId) : shortId(taskId);
    taskPanel->appendDiagnosticLog(level, QStringLiteral("[%1] %2").arg(name, message));
}

void MainWindow::updateTaskStatus(const QString &taskId, TaskStatus status, int progress, const QString &detail,
                                  qint64 durationMs)
{
    if (!taskPanel)
        return;
    QString state;
    switch (status) {
    case TaskStatus::Queued:
        state = tr("等待中");
        break;
    case TaskStatus::Running:
        state = tr("进行中");
        break;
    case TaskStatus::Paused:
        state = tr("已暂停");
        break;
    case TaskStatus::Completed:
        state = tr("已完成");
        break;
    case TaskStatus::Failed:
        state = tr("失败");
        break;
    case TaskStatus::Cancelled:
        state = tr("已取消");
        break;
    // A status without a case of its own still updates the row, so progress and detail stay
    // current and no stale state text is left standing.
    default:
        state = tr("未知");
        break;
    }
    taskPanel->updateTask(taskId, state, progress, detail, durationMs);
}

// --- Task ends ---------------------------------------------------------------------

void MainWindow::handleCadTaskCompleted(const QString &taskId, const TaskResult &result)
{
    // The window keeps nothing of the result; the run takes it over, and accountSwitchMustWait
    // reads the run's task lists to learn what is still open.
    m_cadRun->takeCompleted(taskId, result);
}

// --- Run state ---------------------------------------------------------------------

void MainWindow::setCadTranslationRunningUi(bool running, bool stopping)
{
    // The run takes the new state first, because showCadRunState reads everything back from it and
    // would otherwise paint the state before the change.
    m_cadRun->setRunning(running, stopping);
    showCadRunState();
}

// Derives the widgets from the current state alone and keeps no memory of the last call, so it can
// be called again after any change.
void MainWindow::showCadRunState()
{
    const bool running = m_cadRun->isActive();
    lockCadSettings(isCadRunBusy());
    if (commerceShell) {
        // An access request that is still unanswered also blocks the cleanup, since a run may
        // follow it. A missing guard counts as having no tasks. handleActiveTaskCountChanged
        // applies the same conditions and has to change together with this line.
        const bool idle = !running && !m_cadRun->isAccessPending() && !(taskGuard && taskGuard->hasActiveTasks());
        commerceShell->setOdaCacheCleanupAvailable(idle);
    }
    // The settings lock and the cleanup state above do not depend on the button and are therefore
    // set before this test.
    if (!startButton)
        return;
    // The branches are ranked: a run paused for points shows the top-up text even if a stop was
    // requested, which matches the click handler, where the pause is also tested first.
    if (!running) {
        refreshCadResumeButton();
        // Comes after the resume button's refresh so that a mandatory update has the last word on
        // this button's text and state.
        if (mandatoryUpdateRequired) {
            startButton->setText(tr("必须更新后继续"));
            startButton->setEnabled(false);
        } else {
            startButton->setEnabled(true);
        }
    } else if (m_cadRun->queue().pausedForBalance) {
        // Stays enabled because a click in this state resumes the batch.
        startButton->setText(tr("充值后继续"));
        startButton->setEnabled(true);
    } else if (m_cadRun->isStopRequested()) {
        startButton->setText(tr("停止中…"));
        // Disabled so that a second click cannot ask for the stop again while the first one is
        // being carried out.
        startButton->setEnabled(false);
    } else {
        startButton->setText(tr("▢  停止翻译"));
        startButton->setEnabled(true);
    }
}

void MainWindow::showCadRunFailure(const CadRunFailure &failure)
{
    // Shown before the box, so the page behind it already matches the run's state while the user
    // reads.
    showCadRunState();
    switch (failure.box) {
    case CadRunFailure::Box::None:
        break;
    case CadRunFailure::Box::Information:
        PlainBox::information(this, failure.title, failure.text);
        break;
    case CadRunFailure::Box::Warning:
        PlainBox::warning(this, failure.title, failure.text);
        break;
    case CadRunFailure::Box::Critical:
        PlainBox::critical(this, failure.title, failure.text);
        break;
    }
    // Done last, after the box has been dealt with, so that the focus ends on the field to be
    // corrected. It also applies to a failure without a box.
    if (failure.kind == CadRunFailure::Kind::SourceLanguage && sourceLanguageCombo)
        sourceLanguageCombo->setFocus();
}

void MainWindow::showCompletionReport(TranslationCompletionReport report)
{
    // While a switch waits for this run to end, the signed-in account may
    // not be the one the report belongs to: its balance is not this run's.
    const bool runsAccountSignedIn =
        commerceCoordinator && commerceCoordinator->accountService()->stableUserId().trimmed() == accountScope;
    // A balance already in the report is left alone. Example: the run belongs to scope "A" and "B"
    // is signed in now; the ids differ, so the balance stays unknown instead of showing B's
    // points.
    if (!report.balanceKnown && commerceShell && runsAccountSignedIn) {
        const TelvoCommerce::AccountViewState state = commerceShell->accountState();
        // Without a signed-in account balanceKnown stays false, so the points value is not
        // presented as a real balance.
        if (state.authenticated) {
            report.balancePoints = state.balancePoints;
            report.balanceKnown = true;
        }
    }
    if (completionDialog)
        completionDialog->showReport(std::move(report));
}

// --- Usage shadow observation --------------------------------------------------------------

void MainWindow::recordShadowMeasurementReport(const QString &taskId,
                                               const TelvoApp::BillingUsageMeasurement &measurement)
{
    QString error;
    // The order of the tests matters: the panel comes last, so the report is written even without
    // a panel, and the panel is needed just to log a failed write. Such a failure does not touch
    // the task.
    if (shadowReportWriter && !shadowReportWriter->recordMeasurement(taskId, measurement, &error) && taskPanel)
        taskPanel->appendDiagnosticLog(QStringLiteral("BILLING-SHADOW-REPORT"),
                                       QStringLiteral("Could not append the aggregate report: %1").arg(error));
}

void MainWindow::recordShadowFailureReport(const QString &taskId, const QString &errorCode, const QString &message)
{
    Q_UNUSED(message); // the report keeps the code only
    QString error;
    // Follows the same order as the measurement report: write first, then use the panel only if
    // the write failed.
    if (shadowReportWriter && !shadowReportWriter->recordFailure(taskId, errorCode, &error) && taskPanel)
        taskPanel->appendDiagnosticLog(QStringLiteral("BILLING-SHADOW-REPORT"),
                                       QStringLiteral("Could not append the aggregate failure report: %1").arg(error));
}

void MainWindow::logShadowMeasurement(const QString &taskId, const TelvoApp::BillingUsageMeasurement &measurement)
{
    // Unlike the task log handlers, this drops the line when the panel has no row for the task.
    // The report written by recordShadowMeasurementReport does not depend on it.
    if (!taskPanel || !taskPanel->hasTask(taskId))
        return;
    // Shadow metering is an observation for support, in its own English.
    taskPanel->appendDiagnosticLog(QStringLiteral("BILLING-SHADOW"),
                                   TelvoApp::BillingShadowObserver::observationLogText(shortId(taskId), measurement));
}

void MainWindow::logShadowFailure(const QString &taskId, const QString &errorCode, const QString &message)
{
    // The full message goes into this log line, while recordShadowFailureReport leaves it out of
    // the report.
    if (!taskPanel || !taskPanel->hasTask(taskId))
        return;
    taskPanel->appendDiagnosticLog(QStringLiteral("BILLING-SHADOW"),
                                   TelvoApp::BillingShadowObserver::failureLogText(shortId(taskId), errorCode, message));
}
