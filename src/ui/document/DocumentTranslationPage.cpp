/*
 * Builds the document translation page and keeps its options, paths and start button in step with
 * the current run. Option changes are saved where a setting exists, and most of them also unbind
 * an idle checkpoint; those that affect the output name refresh the generated path. During a run,
 * language and write mode changes are noted in deferredChanges and applied once the page is idle.
 * captureRunSettings gathers the widget values into one record, and setTranslationRunningUi
 * switches the whole page between busy and idle. Service setters reconnect signals and pass the
 * current services to the run.
 */
#include "ui/document/DocumentTranslationPage.h"

#include "batch/BatchCheckpointStore.h"
#include "batch/FinishedRunArchive.h"
#include "batch/OutputNamePolicy.h"
#include "billing/control/TranslationAccessController.h"
#include "billing/shadow/BillingShadowObserver.h"
#include "commerce/services/AccountService.h"
#include "office/DocumentBatchPlanner.h"
#include "office/DocumentScheduler.h"
#include "translation/client/LanguageCodes.h"
#include "translation/resources/GlossaryMatcher.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/document/DocumentPage_p.h"
#include "ui/views/SearchableLanguageComboBox.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

using DocumentPage::showBox;

namespace {

// These names address values already stored on users' machines. With a renamed key the saved
// choice is no longer found and the default is used.
const QString kFontScaleKey = QStringLiteral("document/presentationFontScale");
const QString kConcurrencyKey = QStringLiteral("translation/processingConcurrency");
const QString kPdfChannelKey = QStringLiteral("document/pdfTranslationChannel");
const QString kPdfChannelVersionKey = QStringLiteral("document/pdfTranslationChannelSettingsVersion");
const QString kFileNamesKey = QStringLiteral("translation/translateFileNames");

void writeSetting(const QString &key, const QVariant &value)
{
    QSettings settings;
    settings.setValue(key, value);
}

// Selects the entry with `value`, or the first entry when none has it.
void selectDataOrFirst(QComboBox *combo, const QVariant &value)
{
    if (!selectComboData(combo, value) && combo->count() > 0)
        combo->setCurrentIndex(0);
}

} // namespace

DocumentTranslationPage::DocumentTranslationPage(QWidget *parent)
    : QWidget(parent)
{
    // Handlers and service setters use m_run without a null check, so a run has to exist before
    // there are controls.
    adoptRun(std::make_unique<DocumentRun>());
    buildControls();
    connectControls();
}

DocumentTranslationPage::~DocumentTranslationPage() = default;

void DocumentTranslationPage::buildControls()
{
    setObjectName(QStringLiteral("translationDocumentPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    pageView = new TranslationPageView(this);
    layout->addWidget(pageView);
    pageView->setFormatBadge(QStringLiteral("DOCX / XLSX / PPTX / PDF"));
    pageView->setDropZoneArtwork(TranslationDropZoneArtwork::Document);
    pageView->setInputHint(tr("支持 DOCX、XLSX、PPTX、PDF 单文件与文件夹递归处理，输出位置会自动生成"));

    // The language boxes must exist before the font scale is read below, because its default is
    // worked out from the selected languages.
    sourceLanguageCombo = new SearchableLanguageComboBox(true, pageView);
    targetLanguageCombo = new SearchableLanguageComboBox(false, pageView);

    writeModeCombo = new QComboBox(pageView);
    writeModeCombo->setObjectName(QStringLiteral("documentWriteMode"));
    // The item data is the mode, not the position: the second entry holds 2 and the third holds 1.
    // The number is later cast to DocumentTranslationMode, so it must match that enum.
    writeModeCombo->addItem(tr("替换原文"), 0);
    writeModeCombo->addItem(tr("原文后追加"), 2);
    writeModeCombo->addItem(tr("原文前插入"), 1);

    targetFontCombo = new QFontComboBox(pageView);
    targetFontCombo->setEditable(true);

    presentationFontScaleSpin = new QSpinBox(pageView);
    presentationFontScaleSpin->setObjectName(QStringLiteral("presentationFontScale"));
    presentationFontScaleSpin->setRange(50, 150);

    processingModeCombo = new QComboBox(pageView);
    processingModeCombo->setObjectName(QStringLiteral("documentProcessingMode"));
    // The item data is the concurrency that is saved and announced. There is no entry for 2;
    // setProcessingConcurrency turns that value into 3.
    processingModeCombo->addItem(tr("稳定"), 1);
    processingModeCombo->addItem(tr("标准"), 3);
    processingModeCombo->addItem(tr("极速"), 4);

    pdfChannelCombo = new QComboBox(pageView);
    pdfChannelCombo->setObjectName(QStringLiteral("documentPdfChannel"));
    pdfChannelCombo->addItem(tr("智能模式"), 2);
    pdfChannelCombo->addItem(tr("矢量模式"), 0);
    pdfChannelCombo->addItem(tr("混合 OCR"), 1);

    translateFileNamesCheck = new QCheckBox(tr("翻译文件名"), pageView);
    translateFileNamesCheck->setObjectName(QStringLiteral("documentTranslateFileNames"));

    // Read before the change handlers exist, so that reading writes nothing
    // back besides the channel migration.
    QSettings settings;
    // The language rule supplies the value only if none was saved. The spin box limits what it is
    // given, so a saved 200 would show as 150.
    presentationFontScaleSpin->setValue(settings.value(kFontScaleKey, fontScaleRuleValue()).toInt());
    setProcessingConcurrency(settings.value(kConcurrencyKey, 3).toInt());
    int channel = settings.value(kPdfChannelKey, 2).toInt();
    if (settings.value(kPdfChannelVersionKey, 0).toInt() < 1) {
        // Earlier versions defaulted to the vector channel; every user moves
        // to the smart channel once.
        settings.setValue(kPdfChannelKey, 2);
        // Marks the move as done. Without it, a vector channel chosen later would be replaced
        // again at the next start.
        settings.setValue(kPdfChannelVersionKey, 1);
        channel = 2;
    }
    // A stored number without an entry, such as 7, selects the first entry, the smart channel.
    selectDataOrFirst(pdfChannelCombo, channel);
    translateFileNamesCheck->setChecked(settings.value(kFileNamesKey, false).toBool());

    pageView->addField(tr("源语言"), sourceLanguageCombo, 0, 0);
    pageView->addField(tr("目标语言"), targetLanguageCombo, 0, 1);
    pageView->addField(tr("写入方式"), writeModeCombo, 0, 2);
    pageView->addField(tr("目标字体"), targetFontCombo, 0, 3);
    pageView->addField(tr("PPT字号比例(%)"), presentationFontScaleSpin, 1, 0);
    pageView->addField(tr("处理模式"), processingModeCombo, 1, 1);
    pageView->addField(tr("文件名"), translateFileNamesCheck, 1, 2);
    pageView->addField(tr("PDF通道"), pdfChannelCombo, 1, 3);
    pageView->complete(2);

    inputPathEdit = pageView->inputPathEdit();
    outputPathEdit = pageView->outputPathEdit();
    startButton = pageView->startButton();
    taskPanel = pageView->taskPanel();
    // Must follow the lines above, as locking reads the input field and the idle branch sets the
    // start button's text.
    setTranslationRunningUi(false, false);
}

void DocumentTranslationPage::connectControls()
{
    connect(pageView, &TranslationPageView::inputBrowseRequested, this, [this] {
        if (folderMode)
            chooseFolder();
        else
            chooseFile();
    });
    connect(pageView, &TranslationPageView::outputBrowseRequested, this, &DocumentTranslationPage::chooseOutput);
    // textEdited fires only for typing, not for setText. A generated path written by
    // refreshAutomaticOutputPath therefore does not switch automatic mode off.
    connect(outputPathEdit, &QLineEdit::textEdited, this, [this] {
        if (!forgetIdleCheckpoint())
            return;
        automaticOutputPath = false;
    });
    // While a run goes the controls are locked; a change made to them anyway
    // (a restore, the window's mirrored options) is for the next run and
    // leaves the run's checkpoint, output and report alone.
    const auto languageChanged = [this](int index) {
        // An index of -1 means that nothing is selected, so there is no language to act on.
        if (index < 0)
            return;
        if (!forgetIdleCheckpoint()) {
            deferredChanges |= DeferredFontScale | DeferredOutput;
            return;
        }
        // The scale follows the language pair and replaces a value set by hand. If the number
        // changes, the spin box handler also saves it.
        presentationFontScaleSpin->setValue(fontScaleRuleValue());
        refreshAutomaticOutputPath();
    };
    connect(targetLanguageCombo, &QComboBox::currentIndexChanged, this, languageChanged);
    connect(sourceLanguageCombo, &QComboBox::currentIndexChanged, this, languageChanged);
    connect(writeModeCombo, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0)
            return;
        if (!forgetIdleCheckpoint()) {
            deferredChanges |= DeferredOutput;
            return;
        }
        refreshAutomaticOutputPath();
    });
    // The font has no part in the output name, so no new path is needed. During a run the call
    // changes nothing.
    connect(targetFontCombo, &QFontComboBox::currentFontChanged, this, [this] { forgetIdleCheckpoint(); });
    connect(presentationFontScaleSpin, &QSpinBox::valueChanged, this, [this](int value) {
        // The value is saved even while a run is going on; only the unbinding is skipped then.
        forgetIdleCheckpoint();
        writeSetting(kFontScaleKey, value);
    });
    connect(processingModeCombo, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0)
            return;
        // Unlike the other options, the processing mode leaves the checkpoint bound, so an
        // unfinished folder can be continued at another speed.
        const int concurrency = processingConcurrency();
        writeSetting(kConcurrencyKey, concurrency);
        Q_EMIT processingConcurrencyChanged(concurrency);
    });
    connect(pdfChannelCombo, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0)
            return;
        forgetIdleCheckpoint();
        QSettings settings;
        settings.setValue(kPdfChannelKey, pdfChannelCombo->itemData(index).toInt());
        settings.setValue(kPdfChannelVersionKey, 1);
    });
    connect(translateFileNamesCheck, &QCheckBox::toggled, this, [this](bool checked) {
        forgetIdleCheckpoint();
        writeSetting(kFileNamesKey, checked);
        Q_EMIT translateFileNamesChanged(checked);
    });
    connect(pageView, &TranslationPageView::startRequested, this, &DocumentTranslationPage::startTranslation);
    connect(pageView, &TranslationPageView::clearRequested, this, &DocumentTranslationPage::clearPage);
}

// Chinese into a language outside the CJK group gives 68, for example Chinese to English. Chinese
// to Japanese or English to Chinese gives 100.
int DocumentTranslationPage::fontScaleRuleValue() const
{
    return isChineseLanguageCode(sourceCode()) && !isCjkLanguageCode(targetCode()) ? 68 : 100;
}

QString DocumentTranslationPage::sourceCode() const
{
    return sourceLanguageCombo ? sourceLanguageCombo->currentData().toString() : QString();
}

QString DocumentTranslationPage::targetCode() const
{
    return targetLanguageCombo ? targetLanguageCombo->currentData().toString() : QString();
}

int DocumentTranslationPage::writeMode() const
{
    return writeModeCombo ? writeModeCombo->currentData().toInt() : 0;
}

// Without the combo box this returns 2, the smart channel, which is also the default for a setting
// that was never saved.
int DocumentTranslationPage::pdfChannel() const
{
    return pdfChannelCombo ? pdfChannelCombo->currentData().toInt() : 2;
}

QString DocumentTranslationPage::targetFontFamily() const
{
    return targetFontCombo ? targetFontCombo->currentFont().family() : QString();
}

// An empty scope means that no account is known; clearPage then leaves stored checkpoints without
// a bound batch alone.
QString DocumentTranslationPage::accountScope() const
{
    return accountService ? accountService->stableUserId() : QString();
}

DocumentRunSettings DocumentTranslationPage::captureRunSettings() const
{
    DocumentRunSettings settings;
    const QString input = inputPathEdit->text().trimmed();
    const QString output = outputPathEdit->text().trimmed();
    settings.inputPath = input.isEmpty() ? QString() : QFileInfo(input).absoluteFilePath();
    settings.outputPath = output.isEmpty() ? QString() : QFileInfo(output).absoluteFilePath();
    // Whether this is a folder run is read from the disk at this moment, not from folderMode,
    // which only reflects how the page is set to browse.
    settings.folder = !input.isEmpty() && QFileInfo(input).isDir();
    settings.outputPathAutomatic = automaticOutputPath;
    settings.sourceLanguage = sourceCode();
    settings.targetLanguage = targetCode();
    settings.writeMode = writeMode();
    settings.pdfChannel = pdfChannel();
    settings.targetFont = targetFontFamily();
    settings.presentationFontScale = presentationFontScaleSpin->value();
    settings.processingConcurrency = processingConcurrency();
    settings.translateFileNames = translateFileNames();
    return settings;
}

void DocumentTranslationPage::lockSettings(bool locked)
{
    // The write mode is left out of this list because its state depends on the input as well as on
    // the lock.
    const QList<QWidget *> settings{sourceLanguageCombo,       targetLanguageCombo, targetFontCombo,
                                    presentationFontScaleSpin, processingModeCombo, pdfChannelCombo,
                                    translateFileNamesCheck};
    for (QWidget *widget : settings) {
        if (widget)
            widget->setEnabled(!locked);
    }
    // A single PDF keeps the write mode locked to "replace" on its own.
    const QFileInfo input(inputPathEdit->text().trimmed());
    writeModeCombo->setEnabled(!locked && !(input.isFile() && DocumentPage::isPdfPath(input.filePath())));
    // Read-only instead of disabled, so the paths can still be selected and copied during a run.
    for (QLineEdit *edit : {inputPathEdit, outputPathEdit}) {
        if (edit)
            edit->setReadOnly(locked);
    }
}

// Runs from a zero timer after the page went idle. If another run has started by then, the flags
// stay set, and the next switch to idle schedules this again.
void DocumentTranslationPage::applyDeferredChanges()
{
    if (isRunBusy() || deferredChanges == 0)
        return;
    // The flags are taken and cleared first, so that one set in the course of the calls below is
    // not lost.
    const int changes = deferredChanges;
    deferredChanges = 0;
    if (changes & DeferredFontScale)
        presentationFontScaleSpin->setValue(fontScaleRuleValue());
    if (changes & DeferredOutput)
        refreshAutomaticOutputPath();
}

// Unbinds the checkpoint so that the next start is not tied to a batch made with other options. It
// returns false and changes nothing while a run is busy; callers use that to skip or postpone
// their own change.
bool DocumentTranslationPage::forgetIdleCheckpoint()
{
    if (isRunBusy())
        return false;
    m_run->bindCheckpoint(QString());
    return true;
}

// Signals are blocked so that the write mode handler does not run halfway through setInputPath,
// which unbinds the checkpoint and refreshes the output path itself once the new input is in
// place.
void DocumentTranslationPage::selectReplaceMode()
{
    const QSignalBlocker blocker(writeModeCombo);
    selectDataOrFirst(writeModeCombo, 0);
}

// --- Services -----------------------------------------------------------------

void DocumentTranslationPage::setScheduler(DocumentScheduler *newScheduler)
{
    if (newScheduler == scheduler)
        return;
    if (scheduler)
        disconnect(scheduler, nullptr, this, nullptr);
    // The old scheduler has just been disconnected, so the run would wait in vain for its
    // remaining tasks. They are dropped and the page is made idle before the new scheduler is
    // connected.
    m_run->forgetTasks();
    m_run->endPreparation();
    setTranslationRunningUi(false, false);
    scheduler = newScheduler;
    if (scheduler)
        connectScheduler();
}

// All connections are queued, so the handlers run from the page's event loop and not inside the
// scheduler's emit. A signal sent during submission is thus handled only after submit has returned
// and the run has had the chance to record the task id.
void DocumentTranslationPage::connectScheduler()
{
    connect(scheduler, &DocumentScheduler::taskProgress, this, &DocumentTranslationPage::handleTaskProgress,
            Qt::QueuedConnection);
    connect(scheduler, &DocumentScheduler::logMessage, this, &DocumentTranslationPage::handleTaskLog,
            Qt::QueuedConnection);
    connect(scheduler, &DocumentScheduler::diagnosticLogMessage, this,
            &DocumentTranslationPage::handleTaskDiagnostic, Qt::QueuedConnection);
    connect(scheduler, &DocumentScheduler::taskCompleted, this, &DocumentTranslationPage::handleTaskCompleted,
            Qt::QueuedConnection);
    connect(scheduler, &DocumentScheduler::taskFailed, this, &DocumentTranslationPage::handleTaskFailed,
            Qt::QueuedConnection);
    connect(scheduler, &DocumentScheduler::taskCancelled, this, &DocumentTranslationPage::handleTaskCancelled,
            Qt::QueuedConnection);
}

void DocumentTranslationPage::setTranslator(DeepSeekTranslator *newTranslator)
{
    translator = newTranslator;
}

void DocumentTranslationPage::setTranslationAccessController(TelvoApp::TranslationAccessController *controller)
{
    accessController = controller;
}

void DocumentTranslationPage::setBatchCheckpointContext(BatchCheckpointStore *store,
                                                        TelvoCommerce::AccountService *service)
{
    checkpointStore = store;
    accountService = service;
    // The run keeps the services it was given, so a change on the page has to be passed on. The
    // setters for billing and glossary do the same.
    m_run->setServices(runServices());
}

void DocumentTranslationPage::setBillingShadowObserver(TelvoApp::BillingShadowObserver *observer)
{
    if (observer == shadowObserver)
        return;
    // Drops both connections to the previous observer, so that it no longer writes to the panel.
    // Passing null just detaches it.
    if (shadowObserver)
        disconnect(shadowObserver, nullptr, this, nullptr);
    shadowObserver = observer;
    if (!shadowObserver)
        return;
    connect(shadowObserver, &TelvoApp::BillingShadowObserver::observationReady, this,
            &DocumentTranslationPage::handleObservationReady);
    connect(shadowObserver, &TelvoApp::BillingShadowObserver::observationFailed, this,
            &DocumentTranslationPage::handleObservationFailed);
}

void DocumentTranslationPage::setTranslationBillingController(TelvoApp::TranslationBillingController *controller)
{
    if (controller == billingController)
        return;
    if (billingController)
        disconnect(billingController, nullptr, this, nullptr);
    billingController = controller;
    // With a null controller no settlement signal is connected, but the run is still told about
    // the change below.
    if (billingController)
        connect(billingController, &TelvoApp::TranslationBillingController::taskSettlementFinished, this,
                &DocumentTranslationPage::handleTaskSettlementFinished);
    m_run->setServices(runServices());
}

void DocumentTranslationPage::setGlossaryRepository(std::shared_ptr<GlossaryRepository> repository)
{
    glossaryRepository = std::move(repository);
    m_run->setServices(runServices());
}

// Replaces the file choosers. An empty function falls back to the matching static QFileDialog
// call; an empty returned path means the user cancelled.
void DocumentTranslationPage::setFileDialogs(PathDialog openFile, PathDialog openFolder, PathDialog saveFile)
{
    openFileDialog = std::move(openFile);
    openFolderDialog = std::move(openFolder);
    saveFileDialog = std::move(saveFile);
}

// --- Options ------------------------------------------------------------------

void DocumentTranslationPage::setProcessingConcurrency(int concurrency)
{
    // Anything below 2 becomes 1 and anything above 4 becomes 4. A value of 2 passes the clamp but
    // has no entry, so the next step selects 3 instead. If the selection changes, its handler
    // saves the value and announces it.
    const int clamped = concurrency < 2 ? 1 : qMin(concurrency, 4);
    if (!selectComboData(processingModeCombo, clamped))
        selectComboData(processingModeCombo, 3);
}

int DocumentTranslationPage::processingConcurrency() const
{
    return processingModeCombo ? processingModeCombo->currentData().toInt() : 3;
}

// The view is updated on each call, but the signal is sent only for a real change and after
// folderMode has been set.
void DocumentTranslationPage::setFolderInputMode(bool folder)
{
    const bool changed = folder != folderMode;
    folderMode = folder;
    pageView->setFolderInputMode(folder);
    if (changed)
        Q_EMIT inputModeChanged(folder);
}

void DocumentTranslationPage::setTranslateFileNames(bool enabled)
{
    // Only a real change reaches the box, whose handler saves the option and emits
    // translateFileNamesChanged. A listener that passes the value back therefore starts no loop.
    if (translateFileNamesCheck && translateFileNamesCheck->isChecked() != enabled)
        translateFileNamesCheck->setChecked(enabled);
}

bool DocumentTranslationPage::translateFileNames() const
{
    return translateFileNamesCheck && translateFileNamesCheck->isChecked();
}

// --- Input and output -----------------------------------------------------------

bool DocumentTranslationPage::acceptsPath(const QString &path) const
{
    // A folder is accepted whatever it holds; its contents are not looked at here.
    return QFileInfo(path).isDir() || DocumentBatchPlanner::isSupportedDocument(path);
}

void DocumentTranslationPage::chooseFile()
{
    if (isRunBusy())
        return;
    const QString title = tr("选择文档");
    const QString filter = tr("文档 (*.docx *.xlsx *.pptx *.pdf)");
    const QString path = openFileDialog ? openFileDialog(this, title, QString(), filter)
                                        : QFileDialog::getOpenFileName(this, title, QString(), filter);
    if (!path.isEmpty())
        setInputPath(path);
}

void DocumentTranslationPage::chooseFolder()
{
    if (isRunBusy())
        return;
    const QString title = tr("选择文档所在文件夹");
    // The dialog opens in the parent of the current input: for /work/docs it starts in /work, so
    // that neighbouring folders can be picked.
    const QString start = QFileInfo(inputPathEdit->text().trimmed()).absolutePath();
    const QString path = openFolderDialog ? openFolderDialog(this, title, start, QString())
                                          : QFileDialog::getExistingDirectory(this, title, start);
    if (!path.isEmpty())
        setInputPath(path);
}

// setInputPath silently ignores a path while a run is busy. A drop gets a message instead, and the
// false result tells the caller that the path was not taken.
bool DocumentTranslationPage::acceptDroppedPath(const QString &path)
{
    if (isRunBusy()) {
        showBox(this, QMessageBox::Information, tr("翻译任务正在运行"),
                tr("当前文档翻译任务正在运行，请等待完成或停止后再添加新的文件或文件夹。"));
        return false;
    }
    setInputPath(path);
    return true;
}

void DocumentTranslationPage::setInputPath(const QString &path)
{
    if (isRunBusy())
        return;
    const QFileInfo info(path);
    // Only a single PDF forces the replace mode. A folder that contains PDFs keeps the choice of
    // write mode.
    const bool pdf = info.isFile() && DocumentPage::isPdfPath(path);
    bool switched = false;
    if (pdf && writeMode() != 0) {
        selectReplaceMode();
        switched = true;
    }
    writeModeCombo->setEnabled(!pdf);
    writeModeCombo->setToolTip(pdf ? tr("PDF 模式暂不支持对照翻译") : QString());
    forgetIdleCheckpoint();
    setFolderInputMode(info.isDir());
    inputPathEdit->setText(info.absoluteFilePath());
    // A new input gives up an output path picked for the previous one. The flag must be set before
    // the refresh, which does nothing without it.
    automaticOutputPath = true;
    refreshAutomaticOutputPath();
    // The notice waits until the fields and the mode are final, so the page behind the box already
    // shows the new state.
    if (switched)
        showBox(this, QMessageBox::Information, tr("PDF 写入方式"),
                tr("PDF 模式暂不支持对照翻译，已切换为“替换原文”。"));
}

void DocumentTranslationPage::chooseOutput()
{
    if (isRunBusy())
        return;
    const QString input = inputPathEdit->text().trimmed();
    const QString current = outputPathEdit->text();
    if (QFileInfo(input).isDir()) {
        const QString title = tr("选择文档输出文件夹");
        const QString start = QFileInfo(current).absolutePath();
        const QString folder = openFolderDialog ? openFolderDialog(this, title, start, QString())
                                                : QFileDialog::getExistingDirectory(this, title, start);
        if (folder.isEmpty())
            return;
        // From here on a language or write mode change no longer replaces the chosen folder.
        automaticOutputPath = false;
        forgetIdleCheckpoint();
        outputPathEdit->setText(folder);
        return;
    }
    // The output keeps the format of the input, so both the filter and the added ending come from
    // the input's suffix.
    const QString suffix = DocumentPage::lowerSuffix(input);
    const QString title = tr("选择输出文档");
    const QString filter = tr("文档 (*.%1)").arg(suffix);
    QString chosen = saveFileDialog ? saveFileDialog(this, title, current, filter)
                                    : QFileDialog::getSaveFileName(this, title, current, filter);
    if (chosen.isEmpty())
        return;
    automaticOutputPath = false;
    forgetIdleCheckpoint();
    const QString ending = QLatin1Char('.') + suffix;
    // For a .docx input, "result" becomes "result.docx" and "result.DOCX" stays as it is, while
    // "result.pdf" becomes "result.pdf.docx".
    if (!chosen.endsWith(ending, Qt::CaseInsensitive))
        chosen += ending;
    outputPathEdit->setText(chosen);
}

// Writes a generated path only if the user has not picked one, there is an input and no run is
// busy, so a running task's output is not renamed on screen.
void DocumentTranslationPage::refreshAutomaticOutputPath()
{
    const QString input = inputPathEdit->text().trimmed();
    if (!automaticOutputPath || input.isEmpty() || isRunBusy())
        return;
    const auto mode = DocumentTranslationMode(writeMode());
    const QFileInfo info(input);
    if (info.isDir()) {
        outputPathEdit->setText(
            DocumentBatchPlanner::defaultOutputDirectory(info.absoluteFilePath(), sourceCode(), targetCode(), mode));
        return;
    }
    // A translated file goes next to its source. The mode sets the order of the languages in the
    // name, which is why a write mode change refreshes the path.
    const QString name = OutputNamePolicy::translatedFileName(info, sourceCode(), targetCode(),
                                                              DocumentBatchPlanner::outputLanguageOrder(mode));
    outputPathEdit->setText(QDir(info.absolutePath()).filePath(name));
}

// --- Start button -----------------------------------------------------------------

void DocumentTranslationPage::setTranslationRunningUi(bool isRunning, bool isStopping)
{
    running = isRunning;
    stopping = isStopping;
    // Locking comes before the button check, so the controls follow the state even if there is no
    // button yet.
    lockSettings(running);
    if (!startButton)
        return;
    if (running) {
        startButton->setText(stopping ? tr("停止中…") : tr("▢  停止翻译"));
        startButton->setEnabled(!stopping);
        return;
    }
    // Sets the normal label first; the mandatory update text further down then replaces it and
    // disables the button.
    refreshResumeButton();
    startButton->setEnabled(true);
    // After the run's own last steps (its report and archive among them).
    if (deferredChanges != 0)
        QTimer::singleShot(0, this, &DocumentTranslationPage::applyDeferredChanges);
    if (mandatoryUpdateRequired) {
        startButton->setText(tr("必须更新后继续"));
        startButton->setEnabled(false);
    }
    // Reached only on the way to idle, as the running branch returns earlier. The fingerprint of a
    // pending input does not outlast its run.
    pendingInputFingerprint.clear();
}

void DocumentTranslationPage::refreshResumeButton()
{
    if (!startButton)
        return;
    QString label = tr("▶  开始翻译");
    if (checkpointStore && !m_run->batchId().isEmpty()) {
        QString error;
        const BatchCheckpointSummary summary = checkpointStore->summary(m_run->batchId(), &error);
        // With 7 of 10 files committed and 3 pending, the button offers to continue with (7/10). A
        // batch with nothing pending or missing, or a summary that cannot be read, leaves the
        // plain start label.
        if (error.isEmpty() && (summary.pending > 0 || summary.missing > 0))
            label = tr("▶  继续翻译 (%1/%2)").arg(summary.committed).arg(summary.total);
    }
    startButton->setText(label);
}

void DocumentTranslationPage::setMandatoryUpdateRequired(bool required)
{
    mandatoryUpdateRequired = required;
    // A run that is still preparing is cancelled, but one with active tasks may finish; its button
    // is blocked when the page next goes idle.
    if (required && m_run->isPreparing() && !m_run->hasActiveTasks()) {
        m_run->cancelPreparation();
        setTranslationRunningUi(false, false);
    }
    // Refreshes the idle button in both directions, so it is also enabled again when the
    // requirement is lifted.
    if (!isRunBusy())
        setTranslationRunningUi(false, false);
}

// Wider than isRunBusy: it also counts a requested resume, recovered settlements still pending and
// a run that is waiting for its settlement, even when no document is being translated.
bool DocumentTranslationPage::hasUnfinishedTranslation() const
{
    return isRunBusy() || resumeRequested || m_run->pendingRecoveredSettlements() > 0 || m_run->hasActiveTasks()
        || m_run->isAwaitingSettlement();
}

void DocumentTranslationPage::appendLog(const QString &level, const QString &text)
{
    if (taskPanel)
        taskPanel->appendLog(level, text);
}

// --- Clearing -----------------------------------------------------------------------

void DocumentTranslationPage::clearPage()
{
    if (isRunBusy() || m_run->hasActiveTasks()) {
        showBox(this, QMessageBox::Information, tr("翻译任务正在运行"), tr("请等待当前文档翻译任务完成后再清空。"));
        return;
    }
    if (checkpointStore) {
        const QString batchId = m_run->batchId();
        if (!batchId.isEmpty()) {
            QString error;
            // The stored run is cleared before the page is. On failure the method returns with the
            // fields and the bound batch unchanged, so the user can try again.
            if (!clearStoredRun(*checkpointStore, glossaryRepository.get(), batchId, accountScope(), &error)) {
                showBox(this, QMessageBox::Warning, tr("清空失败"),
                        error.isEmpty() ? tr("无法清空文件夹翻译断点。") : error);
                return;
            }
            m_run->closeCheckpoint();
        } else if (accountService && QFileInfo(inputPathEdit->text().trimmed()).isDir()) {
            // No batch is bound, perhaps because an option change unbound it, but a folder's
            // checkpoint may still be stored. It is looked up by account, paths and current
            // configuration instead of by id.
            const BatchCheckpointSpec spec{QStringLiteral("document"),         accountScope(),
                                           inputPathEdit->text().trimmed(),    outputPathEdit->text().trimmed(),
                                           batchConfigFingerprint(),           recoveryPayload()};
            QString error;
            // Without an account scope the store is not asked at all, and the page is simply
            // cleared.
            if (!spec.accountScope.isEmpty() && !checkpointStore->clearLatest(spec, nullptr, &error)) {
                showBox(this, QMessageBox::Warning, tr("清空失败"), error);
                return;
            }
        }
    }
    inputPathEdit->clear();
    outputPathEdit->clear();
    automaticOutputPath = true;
    setFolderInputMode(false);
    writeModeCombo->setEnabled(true);
    writeModeCombo->setToolTip(QString());
    m_run->forgetTasks();
    taskPanel->clear();
    // Runs after the fields and tasks are cleared, so the locks and the button label match the
    // empty page.
    setTranslationRunningUi(false, false);
    stopping = false;
}
