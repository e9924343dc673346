/*
 * Gives tests direct access to a page's widgets, its flags and the private bookkeeping of the run
 * object it holds. Nothing is cached: an accessor goes through the page reference on each call,
 * and the run's state is reached through m_run. Accessors that return a reference write into that
 * live state, while those that return a value only report it. A few methods forward to the page or
 * the run, so a test can submit a file, finish a batch or build a report without pressing start.
 */
#pragma once

#include "ui/document/DocumentTranslationPage.h"
#include "ui/views/SearchableLanguageComboBox.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QComboBox>
#include <QFontComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

// Reads and sets the run state of a page and of its current run; the tests'
// only way past their public interfaces.
class DocumentPageProbe
{
public:
    explicit DocumentPageProbe(DocumentTranslationPage &page) : p(page) {}

    QComboBox *source() const { return p.sourceLanguageCombo; }
    QComboBox *target() const { return p.targetLanguageCombo; }
    QComboBox *writeMode() const { return p.writeModeCombo; }
    QFontComboBox *font() const { return p.targetFontCombo; }
    QSpinBox *fontScale() const { return p.presentationFontScaleSpin; }
    QComboBox *processingMode() const { return p.processingModeCombo; }
    QComboBox *pdfChannel() const { return p.pdfChannelCombo; }
    QCheckBox *fileNames() const { return p.translateFileNamesCheck; }
    QLineEdit *input() const { return p.inputPathEdit; }
    QLineEdit *output() const { return p.outputPathEdit; }
    QPushButton *start() const { return p.startButton; }
    TranslationTaskPanel *panel() const { return p.taskPanel; }

    // The reference leads into the run that m_run holds at this moment and is valid only while
    // that object lives.
    QString &activeBatchId() { return p.m_run->m_batchId; }
    bool automaticOutputPath() const { return p.automaticOutputPath; }
    bool running() const { return p.running; }
    bool preparing() const { return p.m_run->m_preparing; }
    bool &preparingRef() { return p.m_run->m_preparing; }
    bool stopping() const { return p.stopping; }
    bool resumeRequested() const { return p.resumeRequested; }
    quint64 generation() const { return p.m_run->m_epoch; }
    DocumentRun *run() const { return p.m_run.get(); }
    QSet<QString> &activeTaskIds() { return p.m_run->m_activeTasks; }
    QSet<QString> &pdfTaskIds() { return p.m_run->m_pdfTasks; }
    QHash<QString, QString> &taskNames() { return p.m_run->m_taskNames; }
    QString &lastCompletedInputFingerprint() { return p.lastCompletedInputFingerprint; }
    QString &pendingInputFingerprint() { return p.pendingInputFingerprint; }
    int pendingRecoveredSettlements() const { return p.m_run->m_pendingRecovered; }
    int recoveredSettlementCount() const { return int(p.m_run->m_recovered.size()); }
    // Tells only whether the optional holds a value; setPreflight() fills it.
    bool holdsPreflight() const { return p.m_run->m_preflight.has_value(); }
    GlossarySnapshot glossarySnapshot() const { return p.m_run->glossary(); }
    QString pendingFileNameBudgetKey() const { return p.m_run->m_nameBudgetKey; }
    // Key and input are stored as a pair; pendingFileNameBudgetKey() reads back only the key.
    void setPendingFileNameBudget(const QString &key, const QString &input)
    {
        p.m_run->m_nameBudgetKey = key;
        p.m_run->m_nameBudgetInput = input;
    }

    // Run bookkeeping and the report builders.
    QSet<QString> &batchTaskIds() { return p.m_run->m_folderTasks; }
    QHash<QString, qint32> &batchProgress() { return p.m_run->m_progress; }
    QHash<QString, qint64> &taskRegisteredUnits() { return p.m_run->m_registeredUnits; }
    QHash<QString, TelvoCommerce::BillingSettlement> &taskSettlements() { return p.m_run->m_settlements; }
    qint32 &batchPlannedFiles() { return p.m_run->m_planned; }
    qint32 &batchFailedFiles() { return p.m_run->m_failed; }
    qint32 &batchCancelledFiles() { return p.m_run->m_cancelled; }
    qint64 &batchChargedPoints() { return p.m_run->m_chargedPoints; }
    qint64 &batchTranslatableCharacters() { return p.m_run->m_translatableCharacters; }
    qint64 &batchRetainedCharacters() { return p.m_run->m_retainedCharacters; }
    bool &batchNeedsReview() { return p.m_run->m_needsReview; }
    bool &batchSettlementDeferred() { return p.m_run->m_settlementDeferred; }
    bool &batchSettlementRejected() { return p.m_run->m_settlementRejected; }
    QList<DocumentReviewRecord> &batchReviewRecords() { return p.m_run->m_reviewRecords; }
    QStringList &batchHints() { return p.m_run->m_hints; }
    // The output path, the 1200 and one empty argument are fixed, so for an unchanged run state
    // the reports differ only by what the caller passes.
    TranslationCompletionReport completionReport(const QString &taskId, bool succeeded, bool cancelled,
                                                 const QStringList &hints, bool needsReview, bool incomplete)
    {
        return p.m_run->taskReport(taskId, QStringLiteral("/out/a_cn.docx"), 1200, succeeded, cancelled, hints, {},
                                   needsReview, incomplete);
    }
    void finishBatch(const QString &taskId, bool succeeded, bool cancelled)
    {
        p.finishBatch(taskId, succeeded, cancelled);
    }
    void updateBatchProgress() { p.updateBatchProgress(); }
    QString submit(const QString &input, const QString &output, bool batchMode)
    {
        // The run gets the page's services first, since this path goes straight to submitFile()
        // and not through the page's start.
        p.m_run->setServices(p.runServices());
        return p.m_run->submitFile(taskConfig(input, output), QFileInfo(input).fileName(), batchMode);
    }
    // The settings the run's steps read: the started run's, else the controls'.
    DocumentTaskConfig taskConfig(const QString &input, const QString &output) const
    {
        // A null pointer means there are no started settings, and the controls are captured
        // afresh. Once a run has settings, later changes to the controls are not read here.
        const DocumentRunSettings *started = p.m_run->settings();
        return p.m_run->taskConfig(started ? *started : p.captureRunSettings(), input, output);
    }
    void setPreflight(const TelvoApp::TranslationBillingPreflight &preflight) { p.m_run->m_preflight = preflight; }
    QSet<QString> &checkpointTaskIds() { return p.m_run->m_checkpointTasks; }
    // Calls just the page's UI switch, so no file is submitted from here.
    void setRunning() { p.setTranslationRunningUi(true, false); }

private:
    // Held by reference, so the page must outlive every use of the probe.
    DocumentTranslationPage &p;
};
