// The last step before CAD tasks are submitted: the output names translated
// on a pool thread when the user asked for it, then the checks that nothing
// changed meanwhile and the hand-over to submission. GUI thread, but for the
// name translation itself.
#include "app/window/MainWindow.h"

#include "app/window/PlainMessageBox_p.h"

#include "batch/FileNameTranslationService.h"
#include "batch/OutputNamePolicy.h"
#include "cad/pipeline/Scheduler.h"
#include "translation/client/DeepSeekTranslator.h"
#include "ui/views/SearchableLanguageComboBox.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QtConcurrent>

namespace {

QString nameKey(const QString &path)
{
    return QDir::fromNativeSeparators(QFileInfo(path).absoluteFilePath());
}

} // namespace

void MainWindow::translateCadOutputNamesAndContinue(const QString &inputPath, const QString &outputPath,
                                                    quint64 generation)
{
    const bool folder = QFileInfo(inputPath).isDir();
    const CadRunSettings settings = cadRunSettings();
    // A single output path that the user chose keeps its name.
    if (!settings.translateFileNames || !translator || !(folder || settings.outputPathAutomatic)) {
        continueCadTranslation(inputPath, outputPath, generation);
        return;
    }

    QList<OutputNameTranslationItem> items;
    QList<BatchCheckpointFile> files;
    if (folder) {
        QString error;
        files = checkpointStore.files(activeCadBatchId, &error);
        if (!error.isEmpty()) {
            if (taskPanel)
                taskPanel->appendLog(QStringLiteral("WARNING"), error);
            continueCadTranslation(inputPath, outputPath, generation);
            return;
        }
        for (const BatchCheckpointFile &file : std::as_const(files)) {
            if (file.workState == BatchWorkState::Pending)
                items.append({file.inputPath, file.outputPath});
        }
    } else {
        items.append({inputPath, outputPath});
    }
    if (items.isEmpty()) {
        continueCadTranslation(inputPath, outputPath, generation);
        return;
    }

    AiBudgetContext budget;
    if (!folder && m_cadRun->approvedPreflight) {
        const QString key = QFileInfo(inputPath).absoluteFilePath();
        const auto descriptor = m_cadRun->approvedPreflight->descriptors.constFind(key);
        const QString taskId = m_cadRun->preflightTasks.value(key);
        if (descriptor != m_cadRun->approvedPreflight->descriptors.constEnd() && !taskId.isEmpty()) {
            budget.budgetKey = taskId;
            budget.operationId = descriptor->operationId;
            budget.scene = 1;
            budget.billableUnits = descriptor->units;
        }
    }
    if (!folder)
        m_cadRun->updatePreflightTask(inputPath, QStringLiteral("Running"), 2, tr("正在翻译输出文件名"), false);
    if (taskPanel)
        taskPanel->appendLog(QStringLiteral("INFO"), tr("正在翻译输出文件名"));

    auto *watcher = new QFutureWatcher<OutputNameTranslationResult>(this);
    QPointer<MainWindow> self(this);
    connect(watcher, &QFutureWatcherBase::finished, this,
            [self, watcher, inputPath, outputPath, generation, files, budget, folder]() {
                const OutputNameTranslationResult result = watcher->result();
                watcher->deleteLater();
                if (!self)
                    return;
                self->applyCadOutputNames(result, inputPath, outputPath, generation, files, budget, folder);
            });
    const QString source = settings.sourceLanguage;
    const QString target = settings.targetLanguage;
    ITranslator *names = translator;
    watcher->setFuture(QtConcurrent::run([items, source, target, names, budget]() {
        return FileNameTranslationService::translate(items, source, target, names, budget);
    }));
}

void MainWindow::applyCadOutputNames(const OutputNameTranslationResult &result, const QString &inputPath,
                                     const QString &outputPath, quint64 generation,
                                     const QList<BatchCheckpointFile> &files, const AiBudgetContext &budget,
                                     bool folder)
{
    if (generation != cadRunGeneration || m_cadRun->stopRequested || !m_cadRun->active) {
        // No task adopts the budget the names were translated under.
        if (translator && !budget.budgetKey.isEmpty())
            translator->finishBudget(budget.budgetKey);
        return;
    }
    for (const QString &warning : result.warnings) {
        if (taskPanel)
            taskPanel->appendLog(QStringLiteral("WARNING"), warning);
    }
    QString output = outputPath;
    if (folder) {
        for (const BatchCheckpointFile &file : files) {
            if (file.workState != BatchWorkState::Pending)
                continue;
            const QString renamed = result.outputPaths.value(nameKey(file.inputPath), file.outputPath);
            QString error;
            if (!checkpointStore.updatePendingOutputPath(activeCadBatchId, file.inputPath, renamed, &error)
                && taskPanel)
                taskPanel->appendLog(QStringLiteral("WARNING"), error);
        }
    } else {
        output = result.outputPaths.value(nameKey(inputPath), outputPath);
        if (outputPathEdit)
            outputPathEdit->setText(output);
    }
    continueCadTranslation(inputPath, output, generation);
}

void MainWindow::continueCadTranslation(const QString &inputPath, const QString &outputPath, quint64 generation)
{
    if (generation != cadRunGeneration || m_cadRun->stopRequested || !m_cadRun->active)
        return;
    const QFileInfo inputInfo(inputPath);
    if (!inputInfo.exists()) {
        m_cadRun->updatePreflightTask(inputPath, QStringLiteral("Failed"), 2, tr("输入图纸不存在"), true);
        setCadTranslationRunningUi(false, false);
        PlainBox::warning(this, QStringLiteral("Input required"),
                          QStringLiteral("The selected CAD input no longer exists."));
        archiveActiveCadCheckpoint();
        return;
    }
    const QString shownInput = inputPathEdit ? QFileInfo(inputPathEdit->text().trimmed()).absoluteFilePath() : QString();
    const QString shownOutput =
        outputPathEdit ? QFileInfo(outputPathEdit->text().trimmed()).absoluteFilePath() : QString();
    if (shownInput != inputPath || shownOutput != outputPath) {
        m_cadRun->updatePreflightTask(inputPath, QStringLiteral("Cancelled"), 2, tr("输入或输出路径已变化"), true);
        setCadTranslationRunningUi(false, false);
        PlainBox::information(this, tr("路径已更改"), tr("输入或输出路径已变化，请重新点击翻译。"));
        archiveActiveCadCheckpoint();
        return;
    }
    const bool folder = inputInfo.isDir();
    if (!folder && !cadResumeRequested && OutputNamePolicy::isOutputUpToDate(inputInfo, QFileInfo(outputPath))) {
        // Also catches a translated output name that already exists.
        m_cadRun->approvedPreflight.reset();
        m_cadRun->updatePreflightTask(inputPath, QStringLiteral("Cancelled"), 2, tr("无需重复翻译"), true);
        setCadTranslationRunningUi(false, false);
        PlainBox::information(this, tr("无需重复翻译"), tr("翻译后的文件名对应输出已经存在，且源文件没有变化。"));
        archiveActiveCadCheckpoint();
        return;
    }
    const CadRunSettings settings = cadRunSettings();
    if (scheduler)
        scheduler->setMaxConcurrentTasks(settings.concurrency == 1 ? 1 : 3);
    if (folder) {
        submitFolderBatch(inputPath);
        return;
    }
    if (!QDir().mkpath(QFileInfo(outputPath).absolutePath())) {
        m_cadRun->updatePreflightTask(inputPath, QStringLiteral("Failed"), 2, tr("无法创建输出目录"), true);
        setCadTranslationRunningUi(false, false);
        PlainBox::critical(this, QStringLiteral("Output error"), QStringLiteral("Could not create the output folder."));
        archiveActiveCadCheckpoint();
        return;
    }
    const QString taskId = submitTranslationTask(makeTaskConfig(inputPath, outputPath, false), inputInfo.fileName(),
                                                 false);
    m_cadRun->approvedPreflight.reset();
    if (!taskId.isEmpty()) {
        SearchableLanguageComboBox::recordSuccessfulUse(settings.sourceLanguage, settings.targetLanguage);
        return;
    }
    setCadTranslationRunningUi(false, false);
    PlainBox::critical(this, QStringLiteral("Not ready"), QStringLiteral("Pipeline dependencies are incomplete."));
    archiveActiveCadCheckpoint();
}
