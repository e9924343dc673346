/*
 * Ties a DocumentRun to the page that shows it. adoptRun() takes ownership of the run and routes
 * its signals to the task panel, the log, the output field, message boxes and the page's own
 * report signal. The fingerprint of the current input waits in pendingInputFingerprint; a written
 * output or a clean folder end copies it to lastCompletedInputFingerprint, and the end of the work
 * clears it.
 */
#include "ui/document/DocumentTranslationPage.h"

#include "batch/BatchCheckpointStore.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/document/DocumentPage_p.h"
#include "ui/views/SearchableLanguageComboBox.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLineEdit>

void DocumentTranslationPage::finishBatch(const QString &taskId, bool succeeded, bool cancelled)
{
    m_run->endTask(taskId, succeeded, cancelled);
}

// Handles the end of a single task. With two tasks active, the first end returns early and the
// page stays in its running state until the second.
void DocumentTranslationPage::showTaskEnd()
{
    if (m_run->hasActiveTasks() || m_run->isPreparing())
        return;
    setTranslationRunningUi(false, false);
    pendingInputFingerprint.clear();
}

// The order matters: the pending fingerprint is read before it is cleared, and the report goes out
// before the counters are reset, so directly connected receivers still find the run's totals.
void DocumentTranslationPage::showFolderEnd(const TranslationCompletionReport &report, bool clean)
{
    if (taskPanel)
        taskPanel->setOverallProgress(100);
    // A folder that ended with problems is not remembered as completed.
    if (clean && !pendingInputFingerprint.isEmpty())
        lastCompletedInputFingerprint = pendingInputFingerprint;
    setTranslationRunningUi(false, false);
    pendingInputFingerprint.clear();
    Q_EMIT completionReportReady(report);
    resetBatchAccumulators();
    m_run->setStartedMs(0);
}

// The run must not be null. With keepOpenTasks, the tasks still open in the previous run move over
// to the new one.
void DocumentTranslationPage::adoptRun(std::unique_ptr<DocumentRun> run, bool keepOpenTasks)
{
    // Has to come before the assignment below, which destroys the old run and with it the old
    // signal connections.
    if (keepOpenTasks && m_run)
        run->takeOpenTasks(*m_run);
    m_run = std::move(run);
    DocumentRun *current = m_run.get();
    // A negative percent means there is no figure to show, so the bar keeps its last value;
    // updateBatchProgress() follows the same rule.
    connect(current, &DocumentRun::progressChanged, this, [this](int percent) {
        if (percent >= 0 && taskPanel)
            taskPanel->setOverallProgress(percent);
    });
    connect(current, &DocumentRun::logLine, this, &DocumentTranslationPage::appendLog);
    connect(current, &DocumentRun::folderFinished, this, &DocumentTranslationPage::showFolderEnd);
    // The panel is tested at each call rather than when connecting, so these connections also hold
    // while there is no panel.
    connect(current, &DocumentRun::taskAdded, this,
            [this](const QString &taskId, const QString &displayName, bool batchMode) {
                if (taskPanel)
                    taskPanel->addTask(taskId, displayName, batchMode);
            });
    connect(current, &DocumentRun::taskChanged, this,
            [this](const QString &taskId, const QString &state, int percent, const QString &stage, qint64 elapsed) {
                if (taskPanel)
                    taskPanel->updateTask(taskId, state, percent, stage, elapsed);
            });
    connect(current, &DocumentRun::diagnosticLine, this, [this](const QString &level, const QString &text) {
        if (taskPanel)
            taskPanel->appendDiagnosticLog(level, text);
    });
    connect(current, &DocumentRun::fileFinished, this, &DocumentTranslationPage::completionReportReady);
    // One written output is enough here, whereas showFolderEnd() asks for a clean end.
    connect(current, &DocumentRun::outputWritten, this, [this] {
        if (!pendingInputFingerprint.isEmpty())
            lastCompletedInputFingerprint = pendingInputFingerprint;
    });
    connect(current, &DocumentRun::taskEnded, this, &DocumentTranslationPage::showTaskEnd);
    connect(current, &DocumentRun::noticeRequested, this, [this](int icon, const QString &title, const QString &text) {
        DocumentPage::showBox(this, QMessageBox::Icon(icon), title, text);
    });
    connect(current, &DocumentRun::checkpointArchived, this, [this] {
        // An idle button must not keep offering to continue the archived run.
        if (!running && !mandatoryUpdateRequired)
            refreshResumeButton();
    });
    // The run's steps, as the page shows them; an idle page forgets the
    // click's fingerprint.
    connect(current, &DocumentRun::preparationStarted, this, [this] { setTranslationRunningUi(true, false); });
    connect(current, &DocumentRun::runIdle, this, [this] { setTranslationRunningUi(false, false); });
    // restoreRecoveryRun() sets this flag; once the checkpoint is open the request is served and
    // must not carry over to the next run.
    connect(current, &DocumentRun::checkpointOpened, this, [this] { resumeRequested = false; });
    connect(current, &DocumentRun::outputRenamed, this, [this](const QString &path) { outputPathEdit->setText(path); });
    // Capturing the raw pointer is fine because the connection ends with the run that sends the
    // signal.
    connect(current, &DocumentRun::submitted, this, [this, current] {
        const DocumentRunSettings *settings = current->settings();
        // The pair comes from the run's own settings, not from the combo boxes, which may have
        // changed since the start.
        SearchableLanguageComboBox::recordSuccessfulUse(settings->sourceLanguage, settings->targetLanguage);
        // Files refused at submission count as done from the start.
        updateBatchProgress();
    });
    connect(current, &DocumentRun::earlierRunFinished, this, &DocumentTranslationPage::completionReportReady);
}

DocumentRunServices DocumentTranslationPage::runServices() const
{
    // Filled by position, so the order must match what DocumentRunServices expects. The run gets a
    // plain pointer to the glossary repository; the page keeps ownership and must outlive its use.
    return {checkpointStore, glossaryRepository.get(), accountService, billingController,
            scheduler,       translator,                accessController, shadowObserver};
}

void DocumentTranslationPage::updateBatchProgress()
{
    const int percent = m_run->overallProgress();
    if (percent < 0 || !taskPanel)
        return;
    taskPanel->setOverallProgress(percent);
}

// Clears counters and totals together, so the next folder does not start from the last one's
// figures.
void DocumentTranslationPage::resetBatchAccumulators()
{
    m_run->resetCounters();
    m_run->resetTotals();
}
