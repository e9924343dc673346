#include "ui/document/DocumentTranslationPage.h"

#include "batch/OutputNamePolicy.h"
#include "office/DocumentBatchPlanner.h"
#include "ui/document/DocumentPage_p.h"
#include "ui/views/OutputFolderCheck.h"
#include "ui/views/SearchableLanguageComboBox.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QPointer>

#include <memory>

using DocumentPage::showBox;

// The checks of what the page shows, before any run exists; from the PDF
// question on the run steps itself.

void DocumentTranslationPage::startTranslation()
{
    if (!scheduler) {
        showBox(this, QMessageBox::Critical, tr("未就绪"), tr("文档调度器未配置。"));
        return;
    }
    if (isRunBusy()) {
        requestStopTranslation();
        return;
    }
    if (mandatoryUpdateRequired) {
        Q_EMIT mandatoryUpdateRequested();
        return;
    }
    if (!SearchableLanguageComboBox::validateTranslationLanguages(this, *sourceLanguageCombo, *targetLanguageCombo)) {
        resumeRequested = false;
        return;
    }
    const QString inputText = inputPathEdit->text().trimmed();
    const QFileInfo input(inputText);
    if (writeMode() != 0 && !inputText.isEmpty() && input.exists()) {
        if (input.isFile() && DocumentPage::isPdfPath(inputText)) {
            selectReplaceMode();
            writeModeCombo->setEnabled(false);
            writeModeCombo->setToolTip(tr("PDF 模式暂不支持对照翻译"));
            m_run->bindCheckpoint(QString());
            refreshAutomaticOutputPath();
            showBox(this, QMessageBox::Information, tr("PDF 写入方式"),
                    tr("PDF 模式暂不支持对照翻译，已切换为“替换原文”。"));
            return;
        }
        if (input.isDir()) {
            const DocumentBatchPlan plan =
                DocumentBatchPlanner::createPlan(input.absoluteFilePath(), outputPathEdit->text().trimmed(),
                                                 sourceCode(), targetCode(), DocumentTranslationMode(writeMode()));
            int pdfItems = 0;
            for (const DocumentBatchItem &item : plan.items)
                pdfItems += DocumentPage::isPdfPath(item.inputPath) ? 1 : 0;
            if (pdfItems > 0 && pdfItems == plan.items.size()) {
                selectReplaceMode();
                m_run->bindCheckpoint(QString());
                refreshAutomaticOutputPath();
                showBox(this, QMessageBox::Information, tr("PDF 写入方式"),
                        tr("PDF 模式暂不支持对照翻译，已切换为“替换原文”。"));
                return;
            }
            if (pdfItems > 0) {
                showBox(this, QMessageBox::Information, tr("混合文件夹不支持对照翻译"),
                        tr("该文件夹同时包含 Office 文档和 PDF。\n\nPDF 模式暂不支持对照翻译。请选择“替换原文”处理全部"
                           "文件，或者分别处理 Office 文档和 PDF。"));
                return;
            }
        }
    }
    if (inputText.isEmpty() || !input.exists()) {
        showBox(this, QMessageBox::Warning, tr("输入异常"), tr("请选择待翻译的文档或文件夹。"));
        return;
    }
    const QString outputText = outputPathEdit->text().trimmed();
    if (outputText.isEmpty()) {
        showBox(this, QMessageBox::Warning, tr("输出异常"), tr("请输入输出路径。"));
        return;
    }
    const bool folder = input.isDir();
    const QString inputPath = input.absoluteFilePath();
    if (!folder && !DocumentBatchPlanner::isSupportedDocument(inputPath)) {
        showBox(this, QMessageBox::Warning, tr("输入异常"), tr("仅支持 DOCX、XLSX、PPTX 和 PDF。"));
        return;
    }
    const QString outputPath = QFileInfo(outputText).absoluteFilePath();
    if (!folder && DocumentPage::lowerSuffix(outputPath) != DocumentPage::lowerSuffix(inputPath)) {
        showBox(this, QMessageBox::Warning, tr("输出异常"), tr("输出文件后缀需与输入类型一致。"));
        return;
    }
    if (!resumeRequested && !folder && OutputNamePolicy::isOutputUpToDate(input, QFileInfo(outputPath))) {
        showBox(this, QMessageBox::Information, tr("无需重复翻译"),
                tr("输入文件未变化，当前输出已完成。本次不会再次提交任务或扣点。\n\n如需重新翻译，请修改源文件、更换"
                   "输出路径，或删除现有输出文件。"));
        return;
    }
    // Found before any charge or work, not after it: a read-only disk or a
    // refused folder, said in the user's words.
    const OutputFolderCheck writable = checkOutputFolder(folder ? outputPath : QFileInfo(outputPath).path());
    if (!writable.ok()) {
        taskPanel->appendDiagnosticLog(QStringLiteral("ERROR"), writable.detail);
        showBox(this, QMessageBox::Warning, tr("输出异常"), writable.userMessage);
        return;
    }
    bool hasPdf = false;
    const QString fingerprint = inputFingerprint(inputPath, outputPath, &hasPdf);
    // A restored run whose every output is written still settles and
    // reports from its checkpoint.
    if (fingerprint.isEmpty() && !resumeRequested) {
        showBox(this, QMessageBox::Information, tr("未发现可翻译文件"), tr("未发现可翻译的输入文件。"));
        return;
    }
    if (!fingerprint.isEmpty() && fingerprint == lastCompletedInputFingerprint) {
        showBox(this, QMessageBox::Information, tr("无新文件"), tr("未检测到新文件或文件内容变化，当前未触发新翻译。"));
        return;
    }
    // From here on the run reads its own record, not the controls.
    DocumentRunSettings settings = captureRunSettings();
    settings.inputPath = inputPath;
    settings.outputPath = outputPath;
    settings.folder = folder;
    settings.hasPdf = hasPdf;
    settings.resumed = resumeRequested;
    // The page's run stays the earlier one until the user's start stands: a
    // refused PDF question leaves the earlier run's open tasks, and their
    // reports, where they are.
    m_startingRun = std::make_unique<DocumentRun>(std::move(settings), runServices());
    DocumentRun *starting = m_startingRun.get();
    connect(starting, &DocumentRun::pdfConfirmationRequested, this,
            [this, asking = QPointer<DocumentRun>(starting)](const QString &title, const QString &text) {
                const bool proceed = DocumentPage::askYesNo(this, title, text);
                // An account change while the box was open took the run with it.
                if (asking)
                    asking->answerPdfConfirmation(proceed);
            });
    connect(starting, &DocumentRun::attemptStarted, this, [this, fingerprint] {
        std::unique_ptr<DocumentRun> run = std::move(m_startingRun);
        run->bindCheckpoint(m_run->batchId()); // a restored run's checkpoint
        adoptRun(std::move(run), true);
        Q_EMIT translationAttemptStarted();
        pendingInputFingerprint = fingerprint;
    });
    starting->start();
    // The question was refused (the page's box answers before it returns).
    m_startingRun.reset();
}
