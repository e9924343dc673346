/*
 * Receives what the scheduler, the billing controller and the shadow observer report about tasks
 * and passes it on. Progress, results and settlements go to the DocumentRun in m_run, while log
 * lines and observations go to the task panel. Stopping marks the page first and then asks the run
 * to stop; an account change replaces the run and brings the page back to an empty, idle state.
 */
#include "ui/document/DocumentTranslationPage.h"

#include "batch/BatchCheckpointStore.h"
#include "billing/control/TranslationAccessController.h"
#include "billing/shadow/BillingShadowObserver.h"
#include "commerce/services/AccountService.h"
#include "office/DocumentEngine.h"
#include "office/DocumentScheduler.h"
#include "records/DocumentTaskTypes.h"
#include "pdf/translation/engine/PdfDocumentEngine.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/document/DocumentPage_p.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QComboBox>
#include <QDateTime>
#include <QFileInfo>
#include <QLineEdit>
#include <QTimer>

using DocumentPage::shortId;

// Decides what a user sees of a PDF log line; an empty result means the line is not shown. Two
// known engine messages are replaced with translated text. Other lines pass, trimmed, if they hold
// at least one Han character: "第 3 页完成" is shown, "page 3 done" is not.
QString DocumentPage::userPdfLogLine(const QString &message)
{
    const QString text = message.trimmed();
    if (text == QLatin1String(TelvoPdf::kWaitingForPdfEngineMessage))
        return DocumentTranslationPage::tr("另一份 PDF 正在翻译，等待其完成后开始。");
    if (text == QLatin1String(TelvoPdf::kPdfEngineAvailableMessage))
        return DocumentTranslationPage::tr("PDF 引擎已空闲，开始翻译。");
    for (const QChar c : text) {
        if (c.script() == QChar::Script_Han)
            return text;
    }
    return QString();
}
using DocumentPage::showBox;

void DocumentTranslationPage::handleTaskProgress(const QString &taskId, int percent, const QString &stage)
{
    m_run->taskProgress(taskId, percent, stage);
}

void DocumentTranslationPage::handleTaskDiagnostic(const QString &taskId, const QString &level,
                                                   const QString &message)
{
    if (!taskPanel)
        return;
    // A task the panel does not list is named by its short id instead of its file.
    const QString name = taskPanel->hasTask(taskId) ? taskPanel->taskFile(taskId) : shortId(taskId);
    taskPanel->appendDiagnosticLog(level, QStringLiteral("[%1] %2").arg(name, message));
}

// Each line goes to the diagnostic log in full. The visible log gets only lines of PDF tasks, and
// of those only what userPdfLogLine lets through.
void DocumentTranslationPage::handleTaskLog(const QString &taskId, const QString &level, const QString &message)
{
    handleTaskDiagnostic(taskId, level, message);
    if (!taskPanel || !m_run->isPdfTask(taskId))
        return;
    const QString shown = DocumentPage::userPdfLogLine(message);
    if (shown.isEmpty())
        return;
    const QString name = taskPanel->hasTask(taskId) ? taskPanel->taskFile(taskId) : shortId(taskId);
    taskPanel->appendLog(level, QStringLiteral("[%1] %2").arg(name, shown));
}

void DocumentTranslationPage::handleTaskCompleted(const QString &taskId, const DocumentTaskResult &result)
{
    m_run->taskCompleted(taskId, result);
}

void DocumentTranslationPage::handleTaskFailed(const QString &taskId, const QString &errorMessage)
{
    // A run without settings is given the path now in the output field, and this must happen
    // before it handles the failure. handleTaskCancelled does the same.
    if (!m_run->settings())
        m_run->setIdleOutputPath(outputPathEdit->text().trimmed());
    m_run->taskFailed(taskId, errorMessage);
}

void DocumentTranslationPage::handleTaskCancelled(const QString &taskId)
{
    if (!m_run->settings())
        m_run->setIdleOutputPath(outputPathEdit->text().trimmed());
    m_run->taskCancelled(taskId);
}

void DocumentTranslationPage::handleTaskSettlementFinished(const QString &taskId,
                                                           const TelvoCommerce::BillingSettlement &settlement)
{
    m_run->settlementFinished(taskId, settlement);
}

void DocumentTranslationPage::requestStopTranslation()
{
    if (!running || stopping)
        return;
    // The page is marked as stopping before the run is told, so a state set in the course of
    // stop() is not overwritten afterwards. A second request ends at the check above.
    setTranslationRunningUi(true, true);
    m_run->stop();
}

void DocumentTranslationPage::resetForAccountChange(const QString &scope)
{
    // The old run's preparation is cancelled while m_run still points to it; adoptRun then puts a
    // fresh run in its place.
    m_run->cancelPreparation();
    // The run belongs to the account that started it: its late answers go
    // with it, as does a run still waiting for its PDF answer.
    m_startingRun.reset();
    adoptRun(std::make_unique<DocumentRun>());
    resumeRequested = false;
    stopping = false;
    lastCompletedInputFingerprint.clear();
    pendingInputFingerprint.clear();
    inputPathEdit->clear();
    outputPathEdit->clear();
    // Clearing the fields from code does not emit textEdited, so the handler for typed paths does
    // not run. The flag is set here so that the next input gets a generated output path again.
    automaticOutputPath = true;
    const bool wasFolder = folderMode;
    folderMode = false;
    pageView->setFolderInputMode(false);
    // folderMode already has its new value here, so a listener that asks the page sees the same
    // mode as the signal carries.
    if (wasFolder)
        Q_EMIT inputModeChanged(false);
    writeModeCombo->setEnabled(true);
    writeModeCombo->setToolTip(QString());
    if (taskPanel) {
        taskPanel->setAccountScope(scope);
        taskPanel->clear();
    }
    // Comes last because it works out the locks and the button label from the emptied input field
    // and the new run.
    setTranslationRunningUi(false, false);
}

void DocumentTranslationPage::handleObservationReady(const QString &taskId,
                                                     const TelvoApp::BillingUsageMeasurement &measurement)
{
    // Observations for tasks the panel does not list, for example after it was cleared, are
    // dropped.
    if (!taskPanel || !taskPanel->hasTask(taskId))
        return;
    taskPanel->appendLog(QStringLiteral("BILLING-SHADOW"),
                         TelvoApp::BillingShadowObserver::observationLogText(shortId(taskId), measurement));
}

void DocumentTranslationPage::handleObservationFailed(const QString &taskId, const QString &errorCode,
                                                      const QString &message)
{
    if (!taskPanel || !taskPanel->hasTask(taskId))
        return;
    taskPanel->appendLog(QStringLiteral("BILLING-SHADOW"),
                         TelvoApp::BillingShadowObserver::failureLogText(shortId(taskId), errorCode, message));
}
