// The CAD run's checkpoint: its fingerprint and resume payload, the restore
// of a stored run, the settlement of usage an earlier run left unsettled, the
// start button's text and archiving; stopping a run and dropping all run
// state when the account changes. GUI thread only.
#include "app/window/MainWindow.h"

#include "app/window/PlainMessageBox_p.h"

#include "batch/BatchResumePayload.h"
#include "billing/control/TranslationAccessController.h"
#include "cad/pipeline/Scheduler.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/views/SearchableLanguageComboBox.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTimer>

// Reads the CAD settings from the window, keeps them fixed while a run is busy, and brings a
// stored run back. The fingerprint and the resume payload are both built from cadRunSettings,
// which chooses between the started run's copy and a fresh capture. Restoring works the other way:
// payload values go into the widgets, and the fingerprint computed from them must equal the stored
// one before a start is queued. finishUnreportedRun uses this for drawings and the document page's
// own restore for documents.
CadRunSettings MainWindow::captureCadRunSettings() const
{
    const QSettings stored;
    CadRunSettings settings;
    settings.sourceLanguage = currentSourceCode();
    settings.targetLanguage = currentTargetCode();
    settings.writeMode = currentWriteModeKey();
    settings.outputFormat = currentOutputFormatKey();
    settings.translateFileNames = translateFileNamesCheck && translateFileNamesCheck->isChecked();
    settings.confidenceThreshold = stored.value(QStringLiteral("quality/threshold"), 0.6).toDouble();
    // The stored setting, not the spin box, for the fingerprint: both move
    // together when the user changes it, and the setting is what a later
    // start reads first.
    settings.fingerprintFontScale = stored.value(QStringLiteral("translation/drawingFontScale"), 100).toInt();
    settings.drawingFontScale = fontScaleSpin ? fontScaleSpin->value() : settings.fingerprintFontScale;
    // Without the combo box the stored value counts, and 3 if none was saved.
    settings.concurrency = processingModeCombo ? processingModeCombo->currentData().toInt()
                                               : stored.value(QStringLiteral("api/concurrency"), 3).toInt();
    // A blank field leaves the path empty instead of resolving it. Otherwise the path gets the
    // trimmed, absolute form that continueCadTranslation compares against.
    if (inputPathEdit && !inputPathEdit->text().trimmed().isEmpty())
        settings.inputPath = QFileInfo(inputPathEdit->text().trimmed()).absoluteFilePath();
    if (outputPathEdit && !outputPathEdit->text().trimmed().isEmpty())
        settings.outputPath = QFileInfo(outputPathEdit->text().trimmed()).absoluteFilePath();
    settings.outputPathAutomatic = outputPathAutomatic;
    return settings;
}

CadRunSettings MainWindow::cadRunSettings() const
{
    const CadRunSettings *started = m_cadRun->settings();
    // While a run is busy its own copy wins, so a widget changed halfway does not alter the run. A
    // busy run that has no copy yet falls back to the widgets.
    return isCadRunBusy() && started ? *started : captureCadRunSettings();
}

QString MainWindow::cadBatchConfigFingerprint() const
{
    return CadRun::configFingerprint(cadRunSettings());
}

QString MainWindow::cadRecoveryPayload() const
{
    CadRunSettings settings = cadRunSettings();
    // With no spin box the capture holds the stored scale, say 120; the payload records 100
    // instead. Only this local copy changes.
    if (!fontScaleSpin)
        settings.drawingFontScale = 100;
    return CadRun::recoveryPayload(settings);
}

// Returns true once a start is queued, not when the run has finished. It refuses while a run is
// active or waiting for access, because it overwrites the input widgets. Widgets set before a
// later refusal keep their new values.
bool MainWindow::restoreCadRecoveryRun(const BatchRecoveryRun &run)
{
    if (m_cadRun->isActive() || m_cadRun->isAccessPending())
        return false;
    const std::optional<QJsonObject> parsed = parseBatchResumePayload(run.resumePayload);
    if (!parsed)
        return false;
    const QJsonObject &payload = *parsed;
    const QList<QPair<QComboBox *, QString>> pickers{
        {sourceLanguageCombo, QStringLiteral("sourceLanguage")},
        {targetLanguageCombo, QStringLiteral("targetLanguage")},
        {writeModeCombo, QStringLiteral("writeMode")},
        {outputFormatCombo, QStringLiteral("outputFormat")},
    };
    for (const auto &picker : pickers) {
        // One stored value that cannot be selected ends the restore, since the run would otherwise
        // start under a different setting.
        if (!selectComboData(picker.first, payload.value(picker.second).toString()))
            return false;
    }
    if (fontScaleSpin) {
        const QJsonValue scale = payload.value(QStringLiteral("drawingFontScale"));
        // A scale that is missing or not a number leaves the spin box as it is.
        fontScaleSpin->setValue(scale.isDouble() ? scale.toInt() : fontScaleSpin->value());
    }
    if (translateFileNamesCheck)
        translateFileNamesCheck->setChecked(payload.value(QStringLiteral("translateFileNames")).toBool(false));

    setTranslationMode(DrawingMode);
    setInputPath(run.sourceRoot);
    // The stored output counts as chosen by the user, so a single drawing keeps that name and is
    // not sent for name translation again.
    outputPathAutomatic = false;
    if (outputPathEdit)
        outputPathEdit->setText(run.outputRoot);
    setActiveCadBatch(run.batchId);
    // The batch is attached first and detached again on a mismatch, so checkpoint rows made under
    // other settings are not continued.
    if (cadBatchConfigFingerprint() != run.configFingerprint) {
        setActiveCadBatch(QString());
        return false;
    }
    // The zero timer starts the run from the event loop, after this method and its caller have
    // returned. finishUnreportedRun can thus log its notice before the start.
    QTimer::singleShot(0, this, &MainWindow::onTranslateButtonClicked);
    return true;
}

// Restores at most one run per call and returns true for it; further runs wait for another call.
// False means the store could not be read or no run could be restored.
bool MainWindow::finishUnreportedRun(const QString &account)
{
    QString error;
    const QList<BatchRecoveryRun> runs = checkpointStore.unreportedRuns(account, &error);
    if (!error.isEmpty()) {
        if (taskPanel)
            taskPanel->appendDiagnosticLog(QStringLiteral("WARNING"), error);
        return false;
    }
    for (const BatchRecoveryRun &run : runs) {
        // Passed over are runs with no payload to restore from, runs of another account and runs
        // whose source no longer exists.
        if (run.resumePayload.isEmpty() || run.accountScope != account || !QFileInfo::exists(run.sourceRoot))
            continue;
        const bool document = run.kind == QLatin1String("document");
        if (!document && run.kind != QLatin1String("cad"))
            continue;
        // Started again under its own settings, the run finds nothing left to
        // translate: it settles what its rows still hold (the outbox answers
        // for charges already made) and writes its report.
        bool restored = false;
        if (document) {
            setTranslationMode(DocumentMode);
            restored = documentPage && documentPage->restoreRecoveryRun(run);
        } else {
            restored = restoreCadRecoveryRun(run);
        }
        // A run that cannot be restored does not block the ones after it.
        if (!restored)
            continue;
        const QString notice = tr("上次%1翻译已写出全部输出，但在生成报告前中断；现按断点记录核对计费并补写报告。")
                                   .arg(document ? tr("文档") : tr("图纸"));
        if (document) {
            if (documentPage)
                documentPage->appendLog(QStringLiteral("INFO"), notice);
        } else if (taskPanel) {
            taskPanel->appendLog(QStringLiteral("INFO"), notice);
        }
        return true;
    }
    return false;
}

void MainWindow::refreshCadResumeButton()
{
    if (!startButton)
        return;
    const QString startText = tr("▶  开始翻译");
    if (activeCheckpointBatchId().isEmpty()) {
        startButton->setText(startText);
        return;
    }
    QString error;
    const BatchCheckpointSummary summary = checkpointStore.summary(activeCheckpointBatchId(), &error);
    // Resuming is offered only while rows are pending or missing. With 10 in total, 7 committed
    // and 3 pending, the button shows (7/10); with none pending or missing, or a store error, it
    // shows the plain start text.
    if (!error.isEmpty() || (summary.pending == 0 && summary.missing == 0)) {
        startButton->setText(startText);
        return;
    }
    startButton->setText(tr("▶  继续翻译 (%1/%2)").arg(summary.committed).arg(summary.total));
}

void MainWindow::requestStopCadTranslation()
{
    // A repeated press does nothing once a stop has been requested.
    if (!m_cadRun->isActive() || m_cadRun->isStopRequested())
        return;
    m_cadRun->stop();
}

void MainWindow::resetCadForAccountChange()
{
    // The run is reset before the window's fields are cleared, and the display is refreshed last,
    // when no state of the previous account is left in them.
    m_cadRun->resetForAccountChange();
    cadRecovery.clear();

    if (inputPathEdit)
        inputPathEdit->clear();
    if (outputPathEdit)
        outputPathEdit->clear();
    // Back to automatic, as restoring a run turns this off and the next account would otherwise
    // inherit a path treated as chosen.
    outputPathAutomatic = true;
    cadFolderInputMode = false;
    if (singleFileButton)
        singleFileButton->setChecked(true);
    if (drawingPage)
        drawingPage->setFolderInputMode(false);
    if (taskPanel)
        taskPanel->clear();
    showCadRunState();
}
