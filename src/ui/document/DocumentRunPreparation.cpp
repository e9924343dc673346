#include "ui/document/DocumentTranslationPage.h"

#include "batch/BatchCheckpointStore.h"
#include "batch/OutputNamePolicy.h"
#include "billing/control/TranslationAccessController.h"
#include "commerce/services/AccountService.h"
#include "office/DocumentBatchPlanner.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/document/DocumentPage_p.h"
#include "ui/views/OutputFolderCheck.h"
#include "ui/views/SearchableLanguageComboBox.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>

using DocumentPage::showBox;

namespace {

const QString kAccessCancelled = QStringLiteral("ACCESS_CANCELLED");

// Every run that ends is archived after its report: one found unarchived was
// ended before it, and reports now.
BatchCheckpointSpec withReopenUnarchived(BatchCheckpointSpec spec)
{
    spec.reopenUnarchived = true;
    return spec;
}

} // namespace

bool DocumentTranslationPage::runIsCurrent(quint64 generation) const
{
    return generation == runGeneration && !stopping && running;
}

void DocumentTranslationPage::startTranslation()
{
    if (!scheduler) {
        showBox(this, QMessageBox::Critical, tr("未就绪"), tr("文档调度器未配置。"));
        return;
    }
    if (running || preparing) {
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
    // Says what the chosen channel does with scanned pages: the OCR channels
    // read them, the vector channel leaves them as they are.
    const QString pdfScope = pdfChannel() == 0
        ? tr("矢量模式只翻译 PDF 中可选取的文字，扫描页上的文字不会被识别翻译；如需翻译扫描页，请选择“智能模式”或“混合 OCR”。")
        : tr("支持矢量 PDF 及由软件直接导出的 PDF；扫描页会先识别文字再翻译，识别结果建议复核。");
    if (hasPdf && !resumeRequested
        && !DocumentPage::askYesNo(this, tr("确认 PDF 翻译"),
                                   pdfScope + tr("\n\n建议首次先测试少量文件。是否继续？")))
        return;

    Q_EMIT translationAttemptStarted();
    pendingInputFingerprint = fingerprint;
    // From here on the run reads its own record, not the controls.
    DocumentRunSettings settings = captureRunSettings();
    settings.inputPath = inputPath;
    settings.outputPath = outputPath;
    settings.folder = folder;
    auto run = std::make_unique<DocumentRun>(std::move(settings), runServices());
    run->bindCheckpoint(m_run->batchId()); // a restored run's checkpoint
    run->setStartedMs(QDateTime::currentMSecsSinceEpoch());
    adoptRun(std::move(run), true);
    ++runGeneration;

    if (!accessController) {
        pendingInputFingerprint.clear();
        showBox(this, QMessageBox::Critical, tr("账户服务未就绪"), tr("翻译凭据门禁未初始化。"));
        return;
    }
    preparing = true;
    setTranslationRunningUi(true, false);
    const quint64 generation = runGeneration;
    const QPointer<DocumentTranslationPage> self(this);
    accessController->ensureAuthentication(
        [self, inputPath, outputPath, generation](const TelvoCommerce::CommerceResult<bool> &result) {
            if (self)
                self->handleSignInReply(inputPath, outputPath, generation, result.ok, result.error.code,
                                        result.error.message);
        });
}

void DocumentTranslationPage::abandonPreparation(bool stoppingAtArrival)
{
    preparing = false;
    if (m_run->hasActiveTasks())
        return;
    setTranslationRunningUi(false, false);
    if (stoppingAtArrival)
        archiveActiveCheckpoint();
}

void DocumentTranslationPage::handleSignInReply(const QString &inputPath, const QString &outputPath,
                                                quint64 generation, bool ok, const QString &errorCode,
                                                const QString &errorMessage)
{
    if (!runIsCurrent(generation)) {
        abandonPreparation(stopping);
        return;
    }
    if (ok) {
        prepareBillingAndContinue(inputPath, outputPath, generation);
        return;
    }
    preparing = false;
    setTranslationRunningUi(false, false);
    if (errorCode != kAccessCancelled)
        showBox(this, QMessageBox::Warning, tr("无法开始翻译"), errorMessage);
}

bool DocumentTranslationPage::fixRunGlossary(const QString &domain, bool emptyForResumedFolder)
{
    if (!glossaryRepository)
        return true;
    QString error;
    GlossarySnapshot snapshot;
    if (glossaryRepository->loadTaskSnapshot(m_run->batchId(), &snapshot, &error)) {
        m_run->fixGlossary(std::move(snapshot));
        return true;
    }
    if (error.isEmpty()) {
        // The empty snapshot keeps its "glossary-v2-empty" fingerprint: a
        // resumed run must not pick up terms added since it started.
        const DocumentRunSettings settings = runSettings();
        snapshot = emptyForResumedFolder ? GlossarySnapshot{}
                                         : glossaryRepository->snapshot(settings.sourceLanguage,
                                                                        settings.targetLanguage, domain);
        if (glossaryRepository->storeTaskSnapshot(m_run->batchId(), snapshot, &error)) {
            m_run->fixGlossary(std::move(snapshot));
            return true;
        }
    }
    preparing = false;
    setTranslationRunningUi(false, false);
    showBox(this, QMessageBox::Warning, tr("术语快照异常"), error);
    archiveActiveCheckpoint();
    return false;
}

void DocumentTranslationPage::prepareBillingAndContinue(const QString &inputPath, const QString &outputPath,
                                                        quint64 generation)
{
    if (!runIsCurrent(generation))
        return;
    const auto fail = [this](QMessageBox::Icon icon, const QString &title, const QString &text) {
        preparing = false;
        setTranslationRunningUi(false, false);
        showBox(this, icon, title, text);
    };
    if (!billingController) {
        fail(QMessageBox::Critical, tr("计费服务未就绪"), tr("翻译计费流程未初始化。"));
        return;
    }
    const DocumentRunSettings settings = runSettings();
    const bool folder = QFileInfo(inputPath).isDir();
    m_run->openBillingGroup(inputPath, tr("根目录"));

    BatchCheckpointOpenResult opened;
    TelvoCommerce::BillingScene scene = DocumentPage::billingSceneForPath(inputPath);
    QStringList pendingInputs;
    QHash<QString, QString> operationIds;
    const auto collectPending = [&] {
        for (const BatchCheckpointFile &file : opened.files) {
            if (file.workState != BatchWorkState::Pending)
                continue;
            pendingInputs << file.inputPath;
            operationIds.insert(file.inputPath, file.operationId);
        }
    };
    if (folder) {
        const DocumentBatchPlan plan =
            DocumentBatchPlanner::createPlan(inputPath, outputPath, settings.sourceLanguage, settings.targetLanguage,
                                             DocumentTranslationMode(settings.writeMode));
        if (!plan.ok) {
            fail(QMessageBox::Warning, tr("批量扫描失败"), plan.errorMessage);
            return;
        }
        if (!checkpointStore || !accountService) {
            fail(QMessageBox::Warning, tr("断点服务未就绪"), tr("文档文件夹断点服务尚未初始化。"));
            return;
        }
        const QString scope = accountScope();
        if (scope.isEmpty()) {
            fail(QMessageBox::Warning, tr("无法创建断点"), tr("当前账户缺少稳定用户编号，请重新登录后重试。"));
            return;
        }
        QList<BatchCheckpointPlanFile> planFiles;
        bool allPdf = !plan.items.isEmpty();
        for (const DocumentBatchItem &item : plan.items) {
            planFiles.append({item.inputPath, item.outputPath, item.relativePath});
            allPdf = allPdf && DocumentPage::isPdfPath(item.inputPath);
        }
        const BatchCheckpointSpec spec{QStringLiteral("document"), scope,
                                       plan.inputRoot,             plan.outputRoot,
                                       settings.configFingerprint(), settings.recoveryPayload()};
        opened = checkpointStore->openOrCreate(withReopenUnarchived(spec), planFiles);
        if (!opened.ok) {
            fail(QMessageBox::Warning, tr("断点数据库异常"), opened.error);
            return;
        }
        m_run->bindCheckpoint(opened.batchId);
        m_run->setBillingGroupFiles(qint32(opened.files.size()));
        if (!fixRunGlossary(allPdf ? QStringLiteral("cad") : QStringLiteral("document"), opened.resumed))
            return;
        collectPending();
        if (opened.resumed)
            appendLog(QStringLiteral("INFO"), tr("检测到文件夹断点：已完成 %1，待处理 %2，源文件缺失 %3。")
                                                  .arg(opened.committedCount)
                                                  .arg(opened.pendingCount)
                                                  .arg(opened.missingCount));
        bool pendingAllPdf = !pendingInputs.isEmpty();
        for (const QString &path : std::as_const(pendingInputs))
            pendingAllPdf = pendingAllPdf && DocumentPage::isPdfPath(path);
        scene = pendingAllPdf ? TelvoCommerce::BillingScene::Pdf : TelvoCommerce::BillingScene::Document;
    } else {
        if (!checkpointStore || !accountService) {
            fail(QMessageBox::Warning, tr("断点服务未就绪"), tr("单文件断点服务尚未初始化。"));
            return;
        }
        const QString scope = accountScope();
        if (scope.isEmpty()) {
            fail(QMessageBox::Warning, tr("无法创建断点"), tr("当前账号缺少稳定用户编号，请重新登录后重试。"));
            return;
        }
        const BatchCheckpointSpec spec{QStringLiteral("document"), scope,    inputPath, outputPath,
                                       settings.configFingerprint(), settings.recoveryPayload()};
        opened = checkpointStore->openOrCreate(withReopenUnarchived(spec),
                                               {{inputPath, outputPath, QFileInfo(inputPath).fileName()}});
        if (!opened.ok) {
            fail(QMessageBox::Warning, tr("断点数据库异常"), opened.error);
            return;
        }
        m_run->bindCheckpoint(opened.batchId);
        if (!fixRunGlossary(DocumentPage::isPdfPath(inputPath) ? QStringLiteral("cad") : QStringLiteral("document"),
                            false))
            return;
        collectPending();
        if (opened.resumed)
            appendLog(QStringLiteral("INFO"), tr("检测到单文件断点，正在恢复未完成任务。"));
    }
    resumeRequested = false;

    const QPointer<DocumentTranslationPage> self(this);
    if (!pendingInputs.isEmpty()) {
        resumeCheckpointBilling(opened.files, [self, pendingInputs, scene, operationIds, inputPath, outputPath,
                                               generation] {
            if (self)
                self->requestPreflight(pendingInputs, scene, operationIds, inputPath, outputPath, generation);
        });
        return;
    }
    int missing = 0;
    for (const BatchCheckpointFile &file : std::as_const(opened.files))
        missing += file.workState == BatchWorkState::Missing ? 1 : 0;
    if (opened.files.isEmpty()) {
        finishNothingToTranslate(0);
        return;
    }
    // An earlier process that ended after the last output still reports.
    resumeCheckpointBilling(opened.files, [self, missing, batchId = opened.batchId, inputPath, outputPath] {
        if (!self)
            return;
        if (missing == 0 && self->showEarlierRunReport(batchId, inputPath, outputPath))
            return;
        self->finishNothingToTranslate(missing);
    });
}

bool DocumentTranslationPage::showEarlierRunReport(const QString &batchId, const QString &inputPath,
                                                   const QString &outputPath)
{
    if (!checkpointStore || batchId.isEmpty())
        return false;
    QString error;
    const QList<BatchCheckpointFile> files = checkpointStore->files(batchId, &error);
    if (!error.isEmpty())
        return false;
    const bool folder = QFileInfo(inputPath).isDir();
    const QString baseName = folder ? QFileInfo(QDir::cleanPath(inputPath)).fileName()
                                    : QFileInfo(outputPath).completeBaseName();
    const std::optional<TranslationCompletionReport> report =
        DocumentRun::earlierRunReport(files, outputPath, baseName, batchId);
    if (!report)
        return false;
    preparing = false;
    setTranslationRunningUi(false, false);
    appendLog(QStringLiteral("INFO"),
              tr("上次运行已完成 %1 个文档，本次不会再次翻译或扣点。").arg(report->succeededFiles));
    archiveActiveCheckpoint();
    Q_EMIT completionReportReady(*report);
    return true;
}

void DocumentTranslationPage::finishNothingToTranslate(int missingFiles)
{
    preparing = false;
    setTranslationRunningUi(false, false);
    if (missingFiles > 0)
        showBox(this, QMessageBox::Information, tr("存在缺失文件"),
                tr("断点中有 %1 个源文件已不存在；其余文件均已完成。").arg(missingFiles));
    else
        showBox(this, QMessageBox::Information, tr("没有需要翻译的文档"), tr("没有找到可翻译且未生成输出的文档。"));
    archiveActiveCheckpoint();
}

bool DocumentTranslationPage::resumeCheckpointBilling(const QList<BatchCheckpointFile> &files,
                                                      std::function<void()> continuation)
{
    QList<BatchCheckpointFile> recovered;
    for (const BatchCheckpointFile &file : files)
        if (file.workState == BatchWorkState::OutputCommitted && file.billingState == BatchBillingState::Pending
            && file.billingUnits > 0 && !file.operationId.isEmpty())
            recovered.append(file);
    if (recovered.isEmpty()) {
        QTimer::singleShot(0, this, std::move(continuation));
        return true;
    }
    if (pendingRecoveredSettlements >= 1) {
        showBox(this, QMessageBox::Information, tr("正在恢复"), tr("正在同步上次已完成文件的计费记录。"));
        return false;
    }
    afterRecoveredSettlements = std::move(continuation);
    pendingRecoveredSettlements = qint32(recovered.size());
    for (const BatchCheckpointFile &file : std::as_const(recovered))
        recoveredSettlements.insert(QStringLiteral("document-checkpoint-%1").arg(file.fileId), file);

    for (qsizetype i = 0; i < recovered.size(); ++i) {
        const BatchCheckpointFile &file = recovered.at(i);
        const QString taskId = QStringLiteral("document-checkpoint-%1").arg(file.fileId);
        TelvoCommerce::UsageDescriptor usage;
        usage.operationId = file.operationId;
        usage.scene = DocumentPage::billingSceneForPath(file.inputPath);
        usage.units = file.billingUnits;
        if (m_run->billingGroupActive())
            usage.metadata.insert(QStringLiteral("billingGroup"),
                                  TelvoApp::TranslationBillingController::billingGroupMetadata(
                                      m_run->batchId(), m_run->billingGroupName(), m_run->billingGroupFiles()));
        QString error;
        if (billingController->settleRecoveredUsage(taskId, usage, &error))
            continue;
        // The refused file and every file after it were never sent: release
        // them all, so that nothing waits for answers that cannot come.
        afterRecoveredSettlements = nullptr;
        for (qsizetype j = i; j < recovered.size(); ++j)
            recoveredSettlements.remove(QStringLiteral("document-checkpoint-%1").arg(recovered.at(j).fileId));
        pendingRecoveredSettlements = qMax(0, pendingRecoveredSettlements - qint32(recovered.size() - i));
        preparing = false;
        setTranslationRunningUi(false, false);
        showBox(this, QMessageBox::Warning, tr("断点恢复失败"),
                error.isEmpty() ? tr("无法恢复上次已完成文件的计费记录。") : error);
        return false;
    }
    appendLog(QStringLiteral("BILLING"),
              tr("正在恢复 %1 个已生成输出的计费记录，完成后继续剩余文件。").arg(recovered.size()));
    return true;
}

void DocumentTranslationPage::requestPreflight(const QStringList &pendingInputs, TelvoCommerce::BillingScene scene,
                                               const QHash<QString, QString> &operationIds,
                                               const QString &inputPath, const QString &outputPath,
                                               quint64 generation)
{
    if (!runIsCurrent(generation)) {
        // A stop that came while recovered outputs were settling has no
        // other answer left to end it: end it here.
        if (stopping && generation + 1 == runGeneration)
            abandonPreparation(true);
        return;
    }
    const QPointer<DocumentTranslationPage> self(this);
    billingController->prepare(
        pendingInputs, scene,
        [self, inputPath, outputPath, generation](const TelvoApp::TranslationBillingController::PreflightResult &r) {
            if (self)
                self->handlePreflightReply(inputPath, outputPath, generation, r);
        },
        operationIds);
}

void DocumentTranslationPage::handlePreflightReply(const QString &inputPath, const QString &outputPath,
                                                   quint64 generation,
                                                   const TelvoApp::TranslationBillingController::PreflightResult &result)
{
    if (!runIsCurrent(generation)) {
        abandonPreparation(stopping);
        return;
    }
    if (!result.ok) {
        preparing = false;
        setTranslationRunningUi(false, false);
        showBox(this, QMessageBox::Warning, tr("无法开始翻译"), result.error.message);
        archiveActiveCheckpoint();
        return;
    }
    TelvoApp::TranslationBillingPreflight approved = result.value;
    if (m_run->billingGroupActive())
        billingController->attachBillingGroup(&approved, m_run->batchId(), m_run->billingGroupName(),
                                              m_run->billingGroupFiles());
    preflight = approved;
    if (checkpointStore && !m_run->batchId().isEmpty()) {
        for (auto it = approved.descriptors.cbegin(); it != approved.descriptors.cend(); ++it) {
            QString error;
            if (checkpointStore->recordBillingUsage(m_run->batchId(), it.key(), it.value().operationId,
                                                    it.value().units, &error))
                continue;
            preflight.reset();
            preparing = false;
            setTranslationRunningUi(false, false);
            showBox(this, QMessageBox::Warning, tr("无法保存计费断点"), error);
            archiveActiveCheckpoint();
            return;
        }
    }
    const TelvoCommerce::BillingEstimate &estimate = approved.estimate;
    const QString suffix =
        estimate.balanceKnown ? tr("，预计剩余 %1 点").arg(estimate.balanceAfter) : QString();
    if (taskPanel) {
        taskPanel->appendDiagnosticLog(QStringLiteral("BILLING"), tr("扣费预估通过：%1 个计费单位，预计 %2 点%3")
                                                                        .arg(estimate.units)
                                                                        .arg(estimate.estimatedPower)
                                                                        .arg(suffix));
        taskPanel->appendLog(QStringLiteral("BILLING"),
                             tr("费用预估：预计扣除 %1 点%2").arg(estimate.estimatedPower).arg(suffix));
    }
    const QPointer<DocumentTranslationPage> self(this);
    accessController->ensureTranslationAccess(
        [self, inputPath, outputPath,
         generation](const TelvoCommerce::CommerceResult<TelvoApp::TranslationAccess> &access) {
            if (self)
                self->handleAccessReply(inputPath, outputPath, generation, access.ok, access.error.code,
                                        access.error.message);
        });
}

void DocumentTranslationPage::handleAccessReply(const QString &inputPath, const QString &outputPath,
                                                quint64 generation, bool ok, const QString &errorCode,
                                                const QString &errorMessage)
{
    if (generation != runGeneration || stopping) {
        abandonPreparation(stopping);
        return;
    }
    if (!running) {
        preparing = false;
        if (!m_run->hasActiveTasks())
            setTranslationRunningUi(false, false);
        return;
    }
    preparing = false;
    if (ok) {
        translateOutputNamesAndContinue(inputPath, outputPath, generation);
        return;
    }
    preflight.reset();
    setTranslationRunningUi(false, false);
    if (errorCode != kAccessCancelled)
        showBox(this, QMessageBox::Warning, tr("无法开始翻译"), errorMessage);
    archiveActiveCheckpoint();
}
