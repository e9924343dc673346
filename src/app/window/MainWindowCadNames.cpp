// The last step before CAD tasks are submitted: the output names translated
// on a pool thread when the user asked for it (the run says what to translate
// and takes the answer), then the checks that nothing changed meanwhile and
// the hand-over to submission. GUI thread, but for the name translation
// itself.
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

// Takes a CAD run from its chosen paths to submission. The first method asks the run which names
// to translate and starts a pool job, or goes straight on when there is nothing to ask. The job's
// answer comes back on the GUI thread to the second method, where the run turns it into an output
// path, and the third checks the paths again and submits. The generation number travels through
// all three, so an answer for an earlier run is dropped. In the last step, exits that show a
// message also release the running UI and archive the checkpoint.
void MainWindow::translateCadOutputNamesAndContinue(const QString &inputPath, const QString &outputPath,
                                                    quint64 generation)
{
    const bool folder = QFileInfo(inputPath).isDir();
    const CadRunSettings settings = cadRunSettings();
    // A single output path that the user chose keeps its name.
    if (!settings.translateFileNames || !translator || !(folder || settings.outputPathAutomatic)) {
        // Skipping the names does not skip the checks: the unchanged path goes through the same
        // last step as a translated one.
        continueCadTranslation(inputPath, outputPath, generation);
        return;
    }

    QList<BatchCheckpointFile> files;
    if (folder) {
        QString error;
        files = checkpointStore.files(activeCadBatchId, &error);
        if (!error.isEmpty()) {
            if (taskPanel)
                taskPanel->appendLog(QStringLiteral("WARNING"), error);
            // An unreadable checkpoint costs the run only its translated names. The error is
            // logged as a warning and the run goes on with the output path it was given.
            continueCadTranslation(inputPath, outputPath, generation);
            return;
        }
    }
    const CadRun::OutputNameWork work = m_cadRun->beginOutputNames(inputPath, outputPath, files, folder);
    if (work.items.isEmpty()) {
        continueCadTranslation(inputPath, outputPath, generation);
        return;
    }
    const QList<OutputNameTranslationItem> items = work.items;
    const AiBudgetContext budget = work.budget;

    // The window is the watcher's parent and also the context of the connection, so the lambda
    // runs on the GUI thread and is disconnected when the window is destroyed.
    auto *watcher = new QFutureWatcher<OutputNameTranslationResult>(this);
    QPointer<MainWindow> self(this);
    connect(watcher, &QFutureWatcherBase::finished, this,
            [self, watcher, inputPath, outputPath, generation, files, budget, folder]() {
                const OutputNameTranslationResult result = watcher->result();
                // Deleted later, because this code runs inside a signal of the watcher itself.
                watcher->deleteLater();
                if (!self)
                    return;
                self->applyCadOutputNames(result, inputPath, outputPath, generation, files, budget, folder);
            });
    const QString source = settings.sourceLanguage;
    const QString target = settings.targetLanguage;
    ITranslator *names = translator;
    // The future is set after the connection, so even a job that ends at once is reported. The
    // lambda takes its own copies of items, languages and budget and reads no widget or window
    // member from the pool thread.
    watcher->setFuture(QtConcurrent::run([items, source, target, names, budget]() {
        return FileNameTranslationService::translate(items, source, target, names, budget);
    }));
}

void MainWindow::applyCadOutputNames(const OutputNameTranslationResult &result, const QString &inputPath,
                                     const QString &outputPath, quint64 generation,
                                     const QList<BatchCheckpointFile> &files, const AiBudgetContext &budget,
                                     bool folder)
{
    // The names took time to arrive. Meanwhile another run may have begun, the user may have
    // pressed stop, or this run may have ended; in each case the answer is discarded.
    if (generation != cadRunGeneration || m_cadRun->isStopRequested() || !m_cadRun->isActive()) {
        // No task adopts the budget the names were translated under.
        if (translator && !budget.budgetKey.isEmpty())
            translator->finishBudget(budget.budgetKey);
        return;
    }
    const QString output = m_cadRun->applyOutputNames(result, inputPath, outputPath, files, folder, activeCadBatchId);
    // The field must show the new path before the next step, which compares the two. If a.dwg
    // became b.dwg and the field still said a.dwg, the run would be cancelled as changed. A
    // folder's field is not touched, so the path returned for it has to match what is shown.
    if (!folder && outputPathEdit)
        outputPathEdit->setText(output);
    continueCadTranslation(inputPath, output, generation);
}

void MainWindow::continueCadTranslation(const QString &inputPath, const QString &outputPath, quint64 generation)
{
    // Tested here as well, since runs without name translation arrive directly from the first
    // method.
    if (generation != cadRunGeneration || m_cadRun->isStopRequested() || !m_cadRun->isActive())
        return;
    const QFileInfo inputInfo(inputPath);
    if (!inputInfo.exists()) {
        m_cadRun->updatePreflightTask(inputPath, QStringLiteral("Failed"), 2, tr("输入图纸不存在"), true);
        setCadTranslationRunningUi(false, false);
        PlainBox::warning(this, tr("请选择输入"), tr("所选图纸或文件夹已不存在。"));
        archiveActiveCadCheckpoint();
        return;
    }
    // The fields are trimmed and made absolute as in captureCadRunSettings, so a space typed after
    // the path is no change. The comparison is of plain strings: both arguments must arrive in
    // this form, and a missing field counts as an empty path.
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
    // Applies to a single drawing that is not being resumed. A resumed run goes on even if its
    // output exists, and a folder is passed on without this test.
    if (!folder && !cadResumeRequested && OutputNamePolicy::isOutputUpToDate(inputInfo, QFileInfo(outputPath))) {
        // Also catches a translated output name that already exists.
        m_cadRun->setApprovedPreflight(std::nullopt);
        m_cadRun->updatePreflightTask(inputPath, QStringLiteral("Cancelled"), 2, tr("无需重复翻译"), true);
        setCadTranslationRunningUi(false, false);
        PlainBox::information(this, tr("无需重复翻译"), tr("翻译后的文件名对应输出已经存在，且源文件没有变化。"));
        archiveActiveCadCheckpoint();
        return;
    }
    const CadRunSettings settings = cadRunSettings();
    // Just two limits come out of the setting: 1 gives one task at a time, and other values, such
    // as 2 or 5, give three.
    if (scheduler)
        scheduler->setMaxConcurrentTasks(settings.concurrency == 1 ? 1 : 3);
    if (folder) {
        submitFolderBatch(inputPath);
        return;
    }
    // mkpath also succeeds when the folder is already there, so this branch means it could not be
    // created.
    if (!QDir().mkpath(QFileInfo(outputPath).absolutePath())) {
        m_cadRun->updatePreflightTask(inputPath, QStringLiteral("Failed"), 2, tr("无法创建输出目录"), true);
        setCadTranslationRunningUi(false, false);
        PlainBox::critical(this, tr("输出异常"), tr("无法创建输出文件夹。"));
        archiveActiveCadCheckpoint();
        return;
    }
    const QString taskId = submitTranslationTask(makeTaskConfig(inputPath, outputPath, false), inputInfo.fileName(),
                                                 false);
    // Dropped after the submission whether or not it was accepted, so the approval does not
    // outlast this attempt.
    m_cadRun->setApprovedPreflight(std::nullopt);
    if (!taskId.isEmpty()) {
        // An id that is not empty means the task was accepted, so the language pair is recorded at
        // submission and not when the drawing is finished.
        SearchableLanguageComboBox::recordSuccessfulUse(settings.sourceLanguage, settings.targetLanguage);
        return;
    }
    setCadTranslationRunningUi(false, false);
    PlainBox::critical(this, tr("翻译服务未就绪"), tr("翻译组件未完整加载，请重新启动程序后重试。"));
    archiveActiveCadCheckpoint();
}
