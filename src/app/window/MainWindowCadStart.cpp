// The front door of a CAD run on the drawing page: input and output choice,
// drops, the start button's checks of the widgets, the boxes for the run's
// start questions (converter, bilingual mode), up to the sign-in reply.
#include "app/window/MainWindow.h"

#include "app/window/PlainMessageBox_p.h"

#include "app/cadrun/CadRunRecords.h"
#include "batch/InputPathClassifier.h"
#include "batch/OutputNamePolicy.h"
#include "billing/control/TranslationAccessController.h"
#include "cad/dwg/DwgConverter.h"
#include "cad/dwg/guide/OdaGuideDialog.h"
#include "ui/document/DocumentTranslationPage.h"
#include "ui/views/SearchableLanguageComboBox.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QVBoxLayout>

namespace {

// Written by markOdaPromptShown and read when a run starts. A missing key reads as 0, which means
// the prompt has not been shown yet.
const QString kOdaPromptVersionKey = QStringLiteral("translation/odaEducationPromptVersion");

// Passed as the plain int that chooseWithDialog switches on, where SaveFileDialog is served by the
// default branch.
enum PathDialogKind { OpenFileDialog = 0, FolderDialog = 1, SaveFileDialog = 2 };

void markOdaPromptShown()
{
    QSettings settings;
    // The start check compares the stored value with 1. Raising both numbers together would make
    // the prompt count as not shown again: a stored 1 fails a test for at least 2.
    settings.setValue(kOdaPromptVersionKey, 1);
    settings.sync();
}

} // namespace

// An empty function leaves that kind of choice to Qt's own file dialog.
void MainWindow::setPathDialogs(PathDialog openFile, PathDialog chooseFolder, PathDialog saveFile)
{
    m_openFileDialog = std::move(openFile);
    m_folderDialog = std::move(chooseFolder);
    m_saveFileDialog = std::move(saveFile);
}

// The function and the kind have to name the same sort of choice, because the kind is ignored as
// soon as a function is set. Callers treat an empty result as a cancelled choice.
QString MainWindow::chooseWithDialog(const PathDialog &dialog, int kind, const QString &title, const QString &start,
                                     const QString &filter)
{
    if (dialog)
        return dialog(this, title, start, filter);
    switch (kind) {
    case OpenFileDialog:
        return QFileDialog::getOpenFileName(this, title, start, filter);
    case FolderDialog:
        return QFileDialog::getExistingDirectory(this, title, start, QFileDialog::ShowDirsOnly);
    default:
        return QFileDialog::getSaveFileName(this, title, start, filter);
    }
}

CadWriteMode MainWindow::cadWriteModeFromKey(const QString &key)
{
    return CadRunRecords::writeModeFromKey(key);
}

CadOutputFormat MainWindow::cadOutputFormatFromKey(const QString &key)
{
    return CadRunRecords::outputFormatFromKey(key);
}

// The number is the one buildOdaConverterRequiredDialog turns into its reason: 1 for DWG input, 2
// for DWG output, 3 for both. With 0, askCadConverterMissing shows the optional prompt instead,
// from which a DXF run can go on.
int MainWindow::odaConverterRequirement(const QStringList &inputPaths, CadOutputFormat format)
{
    return CadRun::converterRequirement(inputPaths, format);
}

// One button serves for start, stop, resume and update, and the first matching state wins.
// Settings are captured only after all checks of the widgets have passed, so a refused start
// leaves the last run's data as it was.
void MainWindow::onTranslateButtonClicked()
{
    if (!scheduler) {
        PlainBox::critical(this, tr("翻译服务未就绪"), tr("任务调度器未初始化，请重新启动程序后重试。"));
        return;
    }
    // A batch paused for points resumes first: it can be resumed, closed or
    // left by an account switch, never stopped from here.
    if (m_cadRun->queue().pausedForBalance) {
        resumeCadBatchAfterBalanceRefresh();
        return;
    }
    // A run that still waits for its access answer is also stopped by the click, which keeps a
    // second start from overtaking the first.
    if (m_cadRun->isActive() || m_cadRun->isAccessPending()) {
        requestStopCadTranslation();
        return;
    }
    // Tested after resume and stop, so a mandatory update blocks new runs without taking away
    // control of one already under way.
    if (mandatoryUpdateRequired) {
        showUpdateDialog();
        return;
    }
    // Both combo boxes are dereferenced here, so they have to exist before the button can be
    // clicked.
    if (!SearchableLanguageComboBox::validateTranslationLanguages(this, *sourceLanguageCombo, *targetLanguageCombo))
        return;
    const QString inputText = inputPathEdit->text().trimmed();
    const QFileInfo inputInfo(inputText);
    // Only existence is checked at this point; a folder without a single drawing passes and is
    // left for the run to judge.
    if (inputText.isEmpty() || !inputInfo.exists()) {
        PlainBox::warning(this, tr("请选择输入"), tr("请选择存在的 CAD 图纸或文件夹。"));
        return;
    }
    const QString outputText = outputPathEdit->text().trimmed();
    // The output path need not exist yet, so an empty text is all that is refused.
    if (outputText.isEmpty()) {
        PlainBox::warning(this, tr("请选择输出"), tr("请选择输出文件路径或文件夹。"));
        return;
    }
    // The run's settings from here on; the widgets are locked until it ends.
    CadRunSettings settings = captureCadRunSettings();
    // Made absolute so that the run does not depend on the working directory later: "plan.dxf"
    // typed while that directory is /work becomes /work/plan.dxf.
    settings.inputPath = inputInfo.absoluteFilePath();
    settings.outputPath = QFileInfo(outputText).absoluteFilePath();
    // The last run's preflight budgets close with it; the new run starts from nothing.
    m_cadRun->releasePreflightBudgets();
    // The settings are moved into the call and must not be read after it.
    startCadRunObject(std::move(settings));
    // Hands over two facts taken at the moment of the click: whether a converter is available and
    // whether the prompt was shown before. A question that arises is answered later through
    // answerConverterMissing or answerBilingualMode.
    m_cadRun->checkStart(
        CadConverterState{DwgConverter::available(), QSettings().value(kOdaPromptVersionKey, 0).toInt() >= 1});
}

void MainWindow::askCadConverterMissing(const QString &inputPath, int requirement)
{
    // The dialog runs its own event loop, in which the window can be destroyed or the run
    // replaced. Both guards turn null when their object dies, so an answer meant for a vanished
    // run does not reach its successor.
    QPointer<MainWindow> self(this);
    QPointer<CadRun> run(m_cadRun.get());
    // Stays false when the converter is required, because that dialog has no button for going on
    // without it. Only the optional prompt can set it to true.
    bool proceed = false;
    if (requirement != 0)
        showOdaConverterRequiredDialog(this, inputPath, requirement);
    else
        proceed = showOdaEducationPrompt(this, inputPath);
    if (!self)
        return;
    // Recorded after either dialog, whatever the user chose in it, so "later" also counts as
    // shown.
    markOdaPromptShown();
    if (run)
        run->answerConverterMissing(proceed);
}

void MainWindow::askCadBilingualMode()
{
    QPointer<MainWindow> self(this);
    QPointer<CadRun> run(m_cadRun.get());
    // The box is a child of the window and dies with it if the window goes during exec. The
    // guarded pointer is then null and the delete below does nothing, where a raw pointer would be
    // freed twice.
    QPointer<QMessageBox> question(buildContrastQuestion(this));
    const int answer = question->exec();
    delete question.data();
    // Anything but Yes is a no, including closing the box with Esc.
    if (self && run)
        run->answerBilingualMode(answer == QMessageBox::Yes);
}

void MainWindow::showCadRunStarted()
{
    // Once the user has started a run, the recovery offered at startup no longer applies.
    // handleActiveTaskCountChanged clears the same flag when tasks appear by another way.
    startupRecoveryEligible = false;
    showCadRunState();
}

void MainWindow::onFileBrowseClicked()
{
    if (isCadRunBusy())
        return; // the run keeps its paths
    const QString chosen = chooseWithDialog(m_openFileDialog, OpenFileDialog, tr("选择 CAD 图纸"), QString(),
                                            tr("CAD 图纸 (*.dxf *.dwg);;DXF 图纸 (*.dxf);;所有文件 (*)"));
    if (!chosen.isEmpty())
        setInputPath(chosen);
}

void MainWindow::onFolderBrowseClicked()
{
    if (isCadRunBusy())
        return; // the run keeps its paths
    const QFileInfo current(inputPathEdit->text().trimmed());
    // A folder opens at itself and a file at its parent: /a/set stays /a/set if it is a folder,
    // while /a/plan.dxf gives /a.
    const QString start = current.isDir() ? current.absoluteFilePath() : current.absolutePath();
    const QString chosen =
        chooseWithDialog(m_folderDialog, FolderDialog, tr("选择包含 CAD 图纸的文件夹"), start, QString());
    if (!chosen.isEmpty())
        setInputPath(chosen);
}

void MainWindow::onOutputBrowseClicked()
{
    if (isCadRunBusy())
        return; // the run keeps its paths
    const QString current = outputPathEdit->text().trimmed();
    // The flag is set by setInputPath alone in this code, so the text is looked at as well: a
    // folder typed by hand also gets the folder dialog.
    if (cadFolderInputMode || QFileInfo(inputPathEdit->text().trimmed()).isDir()) {
        const QFileInfo info(current);
        // An output folder that does not exist yet is no directory for QFileInfo, so the dialog
        // starts at its parent.
        const QString start = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
        const QString chosen =
            chooseWithDialog(m_folderDialog, FolderDialog, tr("选择批量翻译输出文件夹"), start, QString());
        if (chosen.isEmpty())
            return;
        // Reached only after a real choice; a cancelled dialog leaves both the automatic naming
        // and the remembered batch as they were. From here refreshAutomaticOutputPath leaves the
        // path alone until setInputPath turns the flag on again.
        outputPathAutomatic = false;
        forgetActiveCadBatch();
        outputPathEdit->setText(chosen);
        return;
    }
    const QString key = currentOutputFormatKey();
    const bool dwg = key == QLatin1String("dwg");
    QString chosen = chooseWithDialog(m_saveFileDialog, SaveFileDialog, tr("选择翻译输出文件"), current,
                                      dwg ? tr("DWG 图纸 (*.dwg)") : tr("DXF 图纸 (*.dxf)"));
    if (chosen.isEmpty())
        return;
    outputPathAutomatic = false;
    forgetActiveCadBatch();
    // The ending follows the chosen format, compared without regard to case. With key "dxf", "out"
    // becomes "out.dxf" and "OUT.DXF" stays. With key "dwg", "plan.dxf" becomes "plan.dxf.dwg", as
    // an ending already there is not replaced.
    const QString ending = QLatin1Char('.') + key;
    if (!chosen.endsWith(ending, Qt::CaseInsensitive))
        chosen += ending;
    outputPathEdit->setText(chosen);
}

void MainWindow::setInputPath(const QString &path)
{
    const QFileInfo info(path);
    inputPathEdit->setText(info.absoluteFilePath());
    // The input text and this flag have to be set before the refresh below, because
    // refreshAutomaticOutputPath reads the text and does nothing while the flag is false. A new
    // input therefore replaces even an output chosen by hand.
    outputPathAutomatic = true;
    applyCadSettingsChange(ForgetBatch | RefreshOutput);
    // Taken from the disk, so a path that does not exist counts as a single file.
    cadFolderInputMode = info.isDir();
    drawingPage->setFolderInputMode(cadFolderInputMode);
    (cadFolderInputMode ? folderButton : singleFileButton)->setChecked(true);
}

QMessageBox *MainWindow::buildContrastQuestion(QWidget *parent)
{
    auto *box = new QMessageBox(
        QMessageBox::Question, tr("确认对照翻译"),
        tr("对照翻译会保留原文并创建译文，长西文会自动换行和缩放。个别复杂块或表格会采用兼容排版，并记录版面提示。\n\n建议首次先测试少量文件。是否继续？"),
        QMessageBox::Yes | QMessageBox::No, parent);
    box->setTextFormat(Qt::PlainText);
    // Enter declines, so the run does not go on by a stray key press. The caller has to delete the
    // box.
    box->setDefaultButton(QMessageBox::No);
    return box;
}

// The answer is read from the object names, which handleDroppedPath compares. The labels are
// translated, and both choices share the accept role, so neither could tell them apart.
QMessageBox *MainWindow::buildDropTypeQuestion(QWidget *parent)
{
    auto *box = new QMessageBox(QMessageBox::Question, tr("选择翻译类型"),
                                tr("该文件夹同时包含图纸和文档。请选择本次要处理的文件类型；另一类文件不会加入任务。"),
                                QMessageBox::NoButton, parent);
    box->setTextFormat(Qt::PlainText);
    box->addButton(tr("翻译图纸"), QMessageBox::AcceptRole)->setObjectName(QStringLiteral("translateDrawings"));
    box->addButton(tr("翻译文档"), QMessageBox::AcceptRole)->setObjectName(QStringLiteral("translateDocuments"));
    QPushButton *cancel = box->addButton(tr("取消"), QMessageBox::RejectRole);
    // Enter and Esc both cancel, since there is no sensible guess between the two kinds of file.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    return box;
}

// Returns true only if a page has taken the path, and dropEvent accepts the drop on that answer.
// Each refusal made here shows its own message, except when the user cancels the question about a
// mixed folder.
bool MainWindow::handleDroppedPath(const QString &path)
{
    int kind = InputPathClassifier::classify(path);
    // A mixed folder is turned into one of the two plain folder cases by the user's answer, so the
    // switch below needs no branch for it.
    if (kind == 5) {
        const std::unique_ptr<QMessageBox> box(buildDropTypeQuestion(this));
        box->exec();
        const QString chosen = box->clickedButton() ? box->clickedButton()->objectName() : QString();
        if (chosen == QLatin1String("translateDrawings"))
            kind = 3;
        else if (chosen == QLatin1String("translateDocuments"))
            kind = 4;
        else
            return false;
    }
    switch (kind) {
    case 1:
    case 3:
        // The page is switched before the busy test, so the user sees the run that stands in the
        // way. Documents have no such test, as a CAD run does not use their page.
        setTranslationMode(DrawingMode);
        if (isCadRunBusy()) {
            // The run keeps its input, output and report folder.
            PlainBox::information(this, tr("翻译任务正在运行"),
                                  tr("当前图纸翻译任务正在运行，请等待完成或停止后再添加新的文件或文件夹。"));
            return false;
        }
        setInputPath(path);
        return true;
    case 2:
    case 4:
        setTranslationMode(DocumentMode);
        return documentPage->acceptDroppedPath(path);
    case 0:
        PlainBox::warning(this, tr("无法读取路径"),
                          tr("文件或文件夹不存在、无法读取，或者是当前不支持的快捷方式。"));
        return false;
    case 6: {
        const QString suffix = QFileInfo(path).suffix().toUpper();
        // The spaces belong to the suffix: "photo.png" gives "不支持 PNG 文件", while a file without a
        // suffix gives "不支持文件" with no gap.
        const QString padded = suffix.isEmpty() ? QString() : QStringLiteral(" %1 ").arg(suffix);
        PlainBox::warning(this, tr("不支持的文件格式"),
                          tr("不支持%1文件。当前支持图纸 DWG、DXF，以及文档 DOCX、XLSX、PPTX、PDF。").arg(padded));
        return false;
    }
    default:
        PlainBox::warning(this, tr("没有可翻译文件"),
                          tr("该文件夹及其子文件夹中没有支持的图纸或文档。当前支持 DWG、DXF、DOCX、XLSX、PPTX、PDF。"));
        return false;
    }
}

void MainWindow::refreshAutomaticOutputPath()
{
    const QString inputText = inputPathEdit ? inputPathEdit->text().trimmed() : QString();
    // Does nothing for a path the user picked, for an empty input, or while a path field is still
    // missing.
    if (!outputPathAutomatic || inputText.isEmpty() || !outputPathEdit)
        return;
    const QString target = currentTargetCode();
    const QString source = currentSourceCode();
    const CadWriteMode mode = cadWriteModeFromKey(currentWriteModeKey());
    // Each format other than Dwg is named as DXF.
    const QString suffix = cadOutputFormatFromKey(currentOutputFormatKey()) == CadOutputFormat::Dwg
        ? QStringLiteral("dwg")
        : QStringLiteral("dxf");
    const QFileInfo input(inputText);
    QString output;
    if (input.isDir()) {
        output = BatchFilePlanner::defaultOutputDirectory(input.absoluteFilePath(), source, target, mode);
    } else {
        const QString name = OutputNamePolicy::translatedFileName(
            input, source, target, OutputNamePolicy::orderFromMode(int(mode)), suffix);
        // The result is placed beside the input file: for /a/plan.dwg the new name lands in /a. A
        // folder input gets a whole output directory from the batch planner instead.
        output = input.absoluteDir().filePath(name);
    }
    outputPathEdit->setText(output);
}

int MainWindow::showOdaConverterRequiredDialog(QWidget *parent, const QString &inputPath, int requirement)
{
    const std::unique_ptr<QDialog> dialog(buildOdaConverterRequiredDialog(parent, inputPath, requirement));
    const int result = dialog->exec();
    // The codes 2 and 3 come from the done calls in buildOdaConverterRequiredDialog and have to
    // match them. They stay clear of 0 and 1, which QDialog uses for rejected and accepted, so
    // closing the dialog opens nothing.
    if (result == 2)
        openWebPage(parent, m_settings.productPage(QStringLiteral("/oda.html")));
    else if (result == 3)
        TelvoApp::showOdaDownloadGuide(parent, TelvoApp::OdaGuideSettings::fromBuild(m_settings));
    return result;
}

QDialog *MainWindow::buildOdaConverterRequiredDialog(QWidget *parent, const QString &inputPath, int requirement)
{
    // An unlisted number gives an empty reason, and the sentence below then simply has no cause in
    // it.
    const QString reason = requirement == 1 ? tr("包含需要读取的 DWG 文件")
        : requirement == 2                  ? tr("选择了 DWG 输出格式")
        : requirement == 3                  ? tr("包含 DWG 输入并选择了 DWG 输出格式")
                                            : QString();
    auto *built = new QDialog(parent);
    QDialog &dialog = *built;
    dialog.setObjectName(QStringLiteral("odaConverterRequiredDialog"));
    dialog.setWindowTitle(tr("需要安装 ODA File Converter"));
    dialog.setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    dialog.setWindowFlag(Qt::WindowCloseButtonHint, true);
    dialog.setSizeGripEnabled(false);
    dialog.setModal(true);
    auto *layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(14);
    auto *row = new QHBoxLayout;
    row->setSpacing(16);
    auto *icon = new QLabel(&dialog);
    icon->setFixedSize(48, 48);
    icon->setPixmap(dialog.style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(48, 48));
    icon->setAlignment(Qt::AlignCenter);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(10);
    auto addText = [&](const QString &text) {
        auto *label = new QLabel(text, &dialog);
        // A path may contain characters that look like markup; plain text shows them literally.
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        // Wrapped text needs a known width to have a definite height, and the layout's fixed size
        // constraint below relies on that height.
        label->setFixedWidth(460);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        texts->addWidget(label);
    };
    addText(tr("当前任务%1，需要使用 ODA File Converter。\n\nODA File Converter 是 Open Design Alliance 提供的第三方软件，TelvoCAD 不内置或分发该软件。安装完成后，再次点击翻译即可自动检测。")
                .arg(reason));
    if (!inputPath.trimmed().isEmpty())
        addText(tr("当前输入：%1").arg(QDir::toNativeSeparators(inputPath.trimmed())));
    row->addLayout(texts);
    layout->addLayout(row);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto *tutorial = new QPushButton(tr("ODA教程"), &dialog);
    tutorial->setObjectName(QStringLiteral("odaTutorialLink"));
    tutorial->setFlat(true);
    QFont underlined = tutorial->font();
    underlined.setUnderline(true);
    tutorial->setFont(underlined);
    tutorial->setCursor(Qt::PointingHandCursor);
    tutorial->setFocusPolicy(Qt::NoFocus);
    // Buttons in a dialog are auto-default unless told otherwise and would take over Enter once
    // focused. Switched off here and for the later button, it keeps Enter on the download button.
    tutorial->setAutoDefault(false);
    tutorial->setStyleSheet(QStringLiteral("QPushButton#odaTutorialLink { color: #2563EB; background: transparent; "
                                           "border: none; padding: 6px 8px;}QPushButton#odaTutorialLink:hover { "
                                           "color: #1D4ED8; }"));
    // The way out without a download: Esc and the title bar's × do the same.
    auto *later = new QPushButton(tr("稍后处理"), &dialog);
    later->setObjectName(QStringLiteral("odaRequiredLater"));
    later->setMinimumHeight(38);
    later->setAutoDefault(false);
    auto *download = new QPushButton(tr("打开下载页"), &dialog);
    download->setObjectName(QStringLiteral("odaRequiredDownload"));
    download->setMinimumSize(132, 38);
    download->setDefault(true);
    buttons->addWidget(tutorial);
    buttons->addWidget(later);
    buttons->addWidget(download);
    // Rejecting ends exec with 0, for which showOdaConverterRequiredDialog opens nothing.
    connect(later, &QPushButton::clicked, &dialog, &QDialog::reject);
    layout->addLayout(buttons);
    connect(tutorial, &QPushButton::clicked, &dialog, [&dialog] { dialog.done(2); });
    connect(download, &QPushButton::clicked, &dialog, [&dialog] { dialog.done(3); });
    // Ties the dialog to its layout's size hint: it grows with the optional input line and cannot
    // be resized by the user.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    download->setFocus();
    return built;
}

// Returns true only for going on with DXF. Opening the guide or the tutorial also returns false,
// so the run does not proceed and the user starts again after installing.
bool MainWindow::showOdaEducationPrompt(QWidget *parent, const QString &inputPath)
{
    const std::unique_ptr<QMessageBox> box(buildOdaEducationPrompt(parent, inputPath));
    box->exec();
    const QString chosen = box->clickedButton() ? box->clickedButton()->objectName() : QString();
    if (chosen == QLatin1String("odaDownload"))
        TelvoApp::showOdaDownloadGuide(parent, TelvoApp::OdaGuideSettings::fromBuild(m_settings));
    else if (chosen == QLatin1String("odaTutorial"))
        openWebPage(parent, m_settings.productPage(QStringLiteral("/oda.html")));
    return chosen == QLatin1String("odaContinueDxf");
}

QMessageBox *MainWindow::buildOdaEducationPrompt(QWidget *parent, const QString &inputPath)
{
    auto *box = new QMessageBox(QMessageBox::Information, tr("DWG 功能需要 ODA File Converter"),
                                tr("当前未检测到 ODA File Converter。DXF 文件可以直接翻译；读取或输出 DWG 文件时需要安装 ODA File Converter。\n\n本次任务只处理 DXF，可以继续。"),
                                QMessageBox::NoButton, parent);
    box->setTextFormat(Qt::PlainText);
    if (!inputPath.isEmpty()) {
        // The message box creates its informative label when this text is set, so the lookup below
        // would find nothing if it came first.
        box->setInformativeText(tr("当前输入：%1").arg(QDir::toNativeSeparators(inputPath)));
        // A path is shown as it is, never as markup.
        if (auto *informative = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
            informative->setTextFormat(Qt::PlainText);
    }
    QPushButton *proceed = box->addButton(tr("继续处理 DXF"), QMessageBox::AcceptRole);
    proceed->setObjectName(QStringLiteral("odaContinueDxf"));
    box->addButton(tr("ODA教程"), QMessageBox::ActionRole)->setObjectName(QStringLiteral("odaTutorial"));
    box->addButton(tr("打开下载页"), QMessageBox::ActionRole)->setObjectName(QStringLiteral("odaDownload"));
    QPushButton *later = box->addButton(tr("稍后处理"), QMessageBox::RejectRole);
    // Enter goes on with the DXF files, while Esc stands for "later" and so for not proceeding.
    box->setDefaultButton(proceed);
    box->setEscapeButton(later);
    return box;
}
