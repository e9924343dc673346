/*
 * Carries a document run from its input and output paths to submitted tasks.
 * translateOutputNamesAndContinue may first have output names translated on a worker thread;
 * continueTranslation then checks the input on the page's thread and submits either one file or
 * the whole folder through m_run. Two members hold the budget key and path of a single file whose
 * name was translated, until submit hands the key to the document task or
 * releasePendingFileNameBudget finishes it. The work that follows the wait carries a generation
 * number and stops when that run is no longer current.
 */
#include "ui/document/DocumentTranslationPage.h"

#include "batch/BatchCheckpointStore.h"
#include "batch/FileNameTranslationService.h"
#include "batch/OutputNamePolicy.h"
#include "billing/control/TranslationAccessController.h"
#include "office/DocumentScheduler.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/GlossaryMatcher.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/document/DocumentPage_p.h"
#include "ui/views/SearchableLanguageComboBox.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFontComboBox>
#include <QFutureWatcher>
#include <QLineEdit>
#include <QPointer>
#include <QSpinBox>
#include <QUuid>
#include <QtConcurrent>

using DocumentPage::showBox;

namespace {

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Gives one spelling per file for looking up translated names: absolute and, on Windows, with
// forward slashes. Letter case and symbolic links are left as they are.
QString lookupKey(const QString &path)
{
    return QDir::fromNativeSeparators(QFileInfo(path).absoluteFilePath());
}

} // namespace

// A blank key stands for the pending one. A named key is finished in any case, but the two members
// are cleared only if it is the pending key: finishing an older key A leaves a key B that has been
// stored since untouched.
void DocumentTranslationPage::releasePendingFileNameBudget(const QString &key)
{
    const QString trimmed = key.trimmed();
    const QString used = trimmed.isEmpty() ? pendingFileNameBudgetKey : trimmed;
    if (translator && !used.isEmpty())
        (void)translator->finishBudget(used);
    if (trimmed.isEmpty() || trimmed == pendingFileNameBudgetKey) {
        pendingFileNameBudgetKey.clear();
        pendingFileNameBudgetInput.clear();
    }
}

// Ends a run that stops before any task is submitted. The pending name budget is finished first,
// because no document task will adopt it; the controls are unlocked before the message is shown
// and the checkpoint is archived last.
void DocumentTranslationPage::stopRunWithBox(int icon, const QString &title, const QString &text)
{
    releasePendingFileNameBudget(QString());
    setTranslationRunningUi(false, false);
    showBox(this, QMessageBox::Icon(icon), title, text);
    archiveActiveCheckpoint();
}

void DocumentTranslationPage::translateOutputNamesAndContinue(const QString &inputPath, const QString &outputPath,
                                                              quint64 generation)
{
    const DocumentRunSettings settings = runSettings();
    const bool folder = QFileInfo(inputPath).isDir();
    // A single file's output is renamed only if its path was generated; a path the user picked is
    // kept. Name translation is optional, so each early exit here still goes on to
    // continueTranslation instead of ending the run.
    if (!settings.translateFileNames || !translator || !(folder || settings.outputPathAutomatic)) {
        continueTranslation(inputPath, outputPath, generation);
        return;
    }
    QList<OutputNameTranslationItem> items;
    QList<BatchCheckpointFile> files;
    if (folder && checkpointStore) {
        QString error;
        files = checkpointStore->files(m_run->batchId(), &error);
        if (!error.isEmpty()) {
            appendLog(QStringLiteral("WARNING"), error);
            continueTranslation(inputPath, outputPath, generation);
            return;
        }
        // Files that are no longer pending keep the output path they have, and PDFs are not sent
        // for name translation. If nothing remains, no worker is started.
        for (const BatchCheckpointFile &file : std::as_const(files))
            if (file.workState == BatchWorkState::Pending && !DocumentPage::isPdfPath(file.inputPath))
                items.append({file.inputPath, file.outputPath});
    } else if (!folder && !DocumentPage::isPdfPath(inputPath)) {
        items.append({inputPath, outputPath});
    }
    if (items.isEmpty()) {
        continueTranslation(inputPath, outputPath, generation);
        return;
    }

    AiBudgetContext budget;
    // Only a single file with a preflight descriptor gets a budget key. Folders, and files without
    // a descriptor, go to the service with the budget as it was constructed.
    if (!folder && preflight) {
        const auto descriptor = preflight->descriptors.constFind(TelvoApp::TranslationBillingController::normalizedPath(inputPath));
        if (descriptor != preflight->descriptors.cend()) {
            // The earlier key has to be finished before it is overwritten, since these members
            // hold the only record of it here.
            releasePendingFileNameBudget(QString());
            pendingFileNameBudgetKey = newId();
            // submit compares this absolute path with its own input before it adopts the key.
            pendingFileNameBudgetInput = QFileInfo(inputPath).absoluteFilePath();
            budget.budgetKey = pendingFileNameBudgetKey;
            budget.operationId = descriptor->operationId;
            budget.scene = DocumentPage::aiBudgetScene(descriptor->scene);
            budget.billableUnits = descriptor->units;
        }
    }
    appendLog(QStringLiteral("INFO"), tr("正在翻译输出文件名"));

    auto *watcher = new QFutureWatcher<OutputNameTranslationResult>(this);
    const QPointer<DocumentTranslationPage> self(this);
    connect(watcher, &QFutureWatcherBase::finished, this,
            [self, watcher, inputPath, outputPath, generation, files, budgetKey = budget.budgetKey] {
                const OutputNameTranslationResult result = watcher->result();
                watcher->deleteLater();
                if (!self)
                    return;
                DocumentTranslationPage &page = *self;
                // The run may have been stopped or replaced while the worker was busy. The
                // translated names are then dropped and only the budget is released, so a late
                // answer cannot rename another run's output.
                if (!page.runIsCurrent(generation)) {
                    page.releasePendingFileNameBudget(budgetKey);
                    return;
                }
                for (const QString &warning : result.warnings)
                    page.appendLog(QStringLiteral("WARNING"), warning);
                QString output = outputPath;
                if (QFileInfo(inputPath).isDir()) {
                    if (page.checkpointStore) {
                        for (const BatchCheckpointFile &file : files) {
                            if (file.workState != BatchWorkState::Pending)
                                continue;
                            // PDFs were not among the items, so without an entry in the result
                            // they fall back to the path already stored. A failed update is only
                            // logged, and the loop goes on with the next file.
                            const QString renamed =
                                result.outputPaths.value(lookupKey(file.inputPath), file.outputPath);
                            QString error;
                            if (!page.checkpointStore->updatePendingOutputPath(page.m_run->batchId(), file.inputPath,
                                                                               renamed, &error))
                                page.appendLog(QStringLiteral("WARNING"), error);
                        }
                    }
                } else {
                    output = result.outputPaths.value(lookupKey(inputPath), outputPath);
                    // The run, the output field and the call below must all get the same path, or
                    // the document would be written somewhere other than where the page says.
                    page.m_run->renameOutput(output);
                    page.outputPathEdit->setText(output);
                }
                page.continueTranslation(inputPath, output, generation);
            });
    const QString source = settings.sourceLanguage;
    const QString target = settings.targetLanguage;
    // The worker gets copies of the items, languages and budget and reads no page member or
    // widget. The translator is shared by pointer and has to stay alive until the call returns.
    // The finished handler is connected before setFuture, so even a very quick result is noticed.
    ITranslator *names = translator;
    watcher->setFuture(QtConcurrent::run([items, source, target, names, budget] {
        return FileNameTranslationService::translate(items, source, target, names, budget);
    }));
}

void DocumentTranslationPage::continueTranslation(const QString &inputPath, const QString &outputPath,
                                                  quint64 generation)
{
    if (!runIsCurrent(generation))
        return;
    const QFileInfo input(inputPath);
    if (!input.exists()) {
        stopRunWithBox(QMessageBox::Warning, tr("输入异常"), tr("所选 Office 文档已不存在。"));
        return;
    }
    // This check has to wait for name translation, because the translated name decides which
    // output file to look for. Folders skip it.
    if (!input.isDir() && OutputNamePolicy::isOutputUpToDate(input, QFileInfo(outputPath))) {
        preflight.reset();
        stopRunWithBox(QMessageBox::Information, tr("无需重复翻译"),
                       tr("翻译后的文件名对应输出已经存在，且源文件没有变化。"));
        return;
    }
    const DocumentRunSettings settings = runSettings();
    // A concurrency of 1 runs one document at a time; 3 and 4 both allow two.
    scheduler->setMaxConcurrentTasks(settings.processingConcurrency == 1 ? 1 : 2);
    if (input.isDir()) {
        submitFolder(inputPath);
        return;
    }
    // submit passes a pointer to the preflight data on to the run, so the reset must come after
    // it. An empty task id means that the task was not accepted.
    const QString taskId = submit(taskConfig(inputPath, outputPath), input.fileName(), false);
    preflight.reset();
    if (!taskId.isEmpty()) {
        SearchableLanguageComboBox::recordSuccessfulUse(settings.sourceLanguage, settings.targetLanguage);
        return;
    }
    setTranslationRunningUi(false, false);
    showBox(this, QMessageBox::Critical, tr("未就绪"), tr("文档任务提交失败。"));
    archiveActiveCheckpoint();
}

DocumentTaskConfig DocumentTranslationPage::taskConfig(const QString &inputPath, const QString &outputPath) const
{
    return m_run->taskConfig(runSettings(), inputPath, outputPath);
}

// The path is not needed, as m_run submits the folder from its own state. The run gets the page's
// current services first, and a null pointer if there was no preflight.
void DocumentTranslationPage::submitFolder(const QString &)
{
    m_run->setServices(runServices());
    const DocumentRun::FolderSubmission outcome = m_run->submitFolder(preflight ? &*preflight : nullptr);
    preflight.reset();
    if (outcome == DocumentRun::FolderSubmission::Submitted) {
        const DocumentRunSettings settings = runSettings();
        SearchableLanguageComboBox::recordSuccessfulUse(settings.sourceLanguage, settings.targetLanguage);
        // Files refused at submission count as done from the start.
        updateBatchProgress();
        return;
    }
    setTranslationRunningUi(false, false);
    archiveActiveCheckpoint();
    // Counters are reset only when no file was accepted; other unsuccessful outcomes leave them
    // alone.
    if (outcome == DocumentRun::FolderSubmission::NoneAccepted)
        m_run->resetCounters();
}

QString DocumentTranslationPage::submit(const DocumentTaskConfig &config, const QString &displayName, bool batchMode)
{
    // A single file adopts the name budget its output name was translated under.
    QString budgetKey;
    const QString inputPath = QFileInfo(config.inputPath).absoluteFilePath();
    // Clearing the members hands the key over to the task. A later releasePendingFileNameBudget
    // with a blank key then finds nothing to finish and cannot close the budget the task is using.
    // Batch tasks never adopt the key.
    if (!batchMode && !pendingFileNameBudgetKey.isEmpty() && pendingFileNameBudgetInput == inputPath) {
        budgetKey = pendingFileNameBudgetKey;
        pendingFileNameBudgetKey.clear();
        pendingFileNameBudgetInput.clear();
    }
    m_run->setServices(runServices());
    return m_run->submitTask(config, displayName, batchMode, preflight ? &*preflight : nullptr, budgetKey);
}
