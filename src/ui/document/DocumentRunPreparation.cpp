/*
 * Takes a document run from the start request to the point where translation may begin, as a chain
 * of asynchronous steps: PDF confirmation, sign-in, checkpoint and glossary, settlement of earlier
 * usage, cost preflight, translation access. Each callback carries the epoch its step began with,
 * and stop() or endPreparation() raises m_epoch, so a late answer ends in abandonPreparation()
 * instead of going on. m_preparing stays true while an answer is awaited, and failures leave
 * through failPreparation(). The checkpoint must be bound before the glossary is fixed, and
 * earlier usage settled before new work is estimated.
 */
#include "ui/document/DocumentRun.h"

#include "batch/BatchCheckpointStore.h"
#include "billing/control/TranslationAccessController.h"
#include "commerce/services/AccountService.h"
#include "office/DocumentBatchPlanner.h"
#include "office/DocumentScheduler.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/document/DocumentPage_p.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

namespace {

// Compared with the error code of sign-in and access answers. A match gives failPreparation() an
// empty title, so a cancelled request ends the preparation without a message box.
const QString kAccessCancelled = QStringLiteral("ACCESS_CANCELLED");

// Every run that ends is archived after its report: one found unarchived was
// ended before it, and reports now.
BatchCheckpointSpec withReopenUnarchived(BatchCheckpointSpec spec)
{
    spec.reopenUnarchived = true;
    return spec;
}

QString recoveredTaskId(const BatchCheckpointFile &file)
{
    // The same id is the key in m_recovered and the task id handed to billing, so it has to come
    // out identical on every call for a file. A fileId of 42 gives "document-checkpoint-42".
    return QStringLiteral("document-checkpoint-%1").arg(file.fileId);
}

} // namespace

// Does nothing without settings. A resumed run skips the PDF question and goes straight to
// begin(); a new run with PDFs waits for answerPdfConfirmation().
void DocumentRun::start()
{
    if (!m_settings)
        return;
    if (m_settings->hasPdf && !m_settings->resumed) {
        // Says what the chosen channel does with scanned pages: the OCR
        // channels read them, the vector channel leaves them as they are.
        const QString scope = m_settings->pdfChannel == 0
            ? tr("矢量模式只翻译 PDF 中可选取的文字，扫描页上的文字不会被识别翻译；如需翻译扫描页，请选择“智能模式”或“混合 OCR”。")
            : tr("支持矢量 PDF 及由软件直接导出的 PDF；扫描页会先识别文字再翻译，识别结果建议复核。");
        // Raised before the signal, because a directly connected slot may answer while the emit is
        // still running, and answerPdfConfirmation() ignores answers that arrive with the flag
        // down.
        m_awaitingPdfAnswer = true;
        Q_EMIT pdfConfirmationRequested(tr("确认 PDF 翻译"), scope + tr("\n\n建议首次先测试少量文件。是否继续？"));
        return;
    }
    begin();
}

void DocumentRun::answerPdfConfirmation(bool proceed)
{
    // A second answer, or one that comes after stop() or endPreparation() has cleared the flag,
    // must not start the run.
    if (!m_awaitingPdfAnswer)
        return;
    m_awaitingPdfAnswer = false;
    if (proceed)
        begin();
}

void DocumentRun::begin()
{
    Q_EMIT attemptStarted();
    m_startedMs = QDateTime::currentMSecsSinceEpoch();
    if (!m_services.access) {
        Q_EMIT runIdle();
        Q_EMIT noticeRequested(QMessageBox::Critical, tr("账户服务未就绪"), tr("翻译凭据门禁未初始化。"));
        return;
    }
    m_preparing = true;
    Q_EMIT preparationStarted();
    // Captured by value for comparison when the answer arrives. The QPointer beside it covers the
    // other case, a run object destroyed before the callback fires.
    const quint64 epoch = m_epoch;
    const QPointer<DocumentRun> self(this);
    m_services.access->ensureAuthentication([self, epoch](const TelvoCommerce::CommerceResult<bool> &result) {
        if (self)
            self->handleSignIn(epoch, result.ok, result.error.code, result.error.message);
    });
}

void DocumentRun::stop()
{
    // Raised before anything is cancelled, so that an answer delivered from inside
    // cancelPendingAccess() already counts as outdated.
    ++m_epoch;
    m_stopping = true;
    m_awaitingPdfAnswer = false;
    if (m_services.access)
        m_services.access->cancelPendingAccess(QString());
    m_preflight.reset();
    releaseNameBudget(QString());
    if (m_services.scheduler) {
        // The union is a set of its own, so the loop stays valid even if cancelling a task removes
        // its id from m_activeTasks or m_folderTasks.
        const QSet<QString> ids = m_activeTasks + m_folderTasks;
        for (const QString &id : ids) {
            if (awaitsSettlement(id))
                continue; // a task waiting for its settlement finishes
            m_services.scheduler->cancelTask(id);
            if (m_services.billing)
                m_services.billing->abandonTask(id);
        }
    }
    Q_EMIT logLine(QStringLiteral("INFO"), tr("用户已请求停止文档翻译。"));
    // While a preparation is pending, going idle and archiving are left to its outstanding answer,
    // which finds the epoch outdated and calls abandonPreparation(). Doing both here as well would
    // end the run twice.
    if (!hasActiveTasks() && !m_preparing) {
        Q_EMIT runIdle();
        archiveCheckpoint();
    }
}

// Unlike stop(), this leaves running tasks alone, does not set m_stopping and archives nothing
// itself. The epoch rises last, in endPreparation(), so an answer delivered during the cancel is
// still treated as current.
void DocumentRun::cancelPreparation()
{
    if (m_preparing && m_services.access)
        m_services.access->cancelPendingAccess(QString());
    m_preflight.reset();
    releaseNameBudget(QString());
    endPreparation();
}

void DocumentRun::endPreparation()
{
    ++m_epoch;
    m_preparing = false;
    m_awaitingPdfAnswer = false;
}

// An answer for an older epoch or a stopped run: the preparation ends, and a
// stopped run that has nothing going any more is archived.
void DocumentRun::abandonPreparation()
{
    m_preparing = false;
    // Tasks still in progress keep the page busy; neither the idle signal nor the archiving may
    // happen under them.
    if (hasActiveTasks())
        return;
    Q_EMIT runIdle();
    if (m_stopping)
        archiveCheckpoint();
}

// The page goes idle before its box, as every failure of the preparation.
void DocumentRun::failPreparation(int icon, const QString &title, const QString &text, bool archive)
{
    m_preparing = false;
    Q_EMIT runIdle();
    if (!title.isEmpty())
        Q_EMIT noticeRequested(icon, title, text);
    // Callers pass false while no checkpoint is bound yet, or when the bound one has to survive
    // for a later resume, as in resumeCheckpointBilling().
    if (archive)
        archiveCheckpoint();
}

void DocumentRun::handleSignIn(quint64 epoch, bool ok, const QString &errorCode, const QString &errorMessage)
{
    if (!isCurrent(epoch)) {
        abandonPreparation();
        return;
    }
    if (ok) {
        prepareCheckpoint(epoch);
        return;
    }
    failPreparation(QMessageBox::Warning, errorCode != kAccessCancelled ? tr("无法开始翻译") : QString(), errorMessage,
                    false);
}

// Pins the terms of this batch. A snapshot stored under m_batchId wins; otherwise one is taken and
// stored, so a resume translates with the same terms. Returns false only after failPreparation()
// has ended the run, so callers just return. Without a glossary repository the run goes on.
bool DocumentRun::fixGlossary(const QString &domain, bool emptyForResumedFolder)
{
    GlossaryRepository *glossary = m_services.glossary;
    if (!glossary)
        return true;
    QString error;
    GlossarySnapshot snapshot;
    if (glossary->loadTaskSnapshot(m_batchId, &snapshot, &error)) {
        m_glossary = std::move(snapshot);
        return true;
    }
    // A failed load with an empty error is taken as "nothing stored yet". With an error text the
    // stored snapshot could not be read, and replacing it could change terms halfway through a
    // batch, so the run fails instead.
    if (error.isEmpty()) {
        // The empty snapshot keeps its "glossary-v2-empty" fingerprint: a
        // resumed run must not pick up terms added since it started.
        snapshot = emptyForResumedFolder
            ? GlossarySnapshot{}
            : glossary->snapshot(m_settings->sourceLanguage, m_settings->targetLanguage, domain);
        // m_glossary is set only once the snapshot is stored; a run must not use terms that a
        // later resume could not load again.
        if (glossary->storeTaskSnapshot(m_batchId, snapshot, &error)) {
            m_glossary = std::move(snapshot);
            return true;
        }
    }
    failPreparation(QMessageBox::Warning, tr("术语快照异常"), error, true);
    return false;
}

// Opens or resumes the checkpoint, then picks one of three ways on: pending files go to the
// preflight, an empty checkpoint ends at once, and one with nothing pending reports the earlier
// run or says what is missing. Failures before bindCheckpoint() leave the archive alone, hence the
// local helper that passes false.
void DocumentRun::prepareCheckpoint(quint64 epoch)
{
    const auto fail = [this](QMessageBox::Icon icon, const QString &title, const QString &text) {
        failPreparation(icon, title, text, false);
    };
    if (!m_services.billing) {
        fail(QMessageBox::Critical, tr("计费服务未就绪"), tr("翻译计费流程未初始化。"));
        return;
    }
    const DocumentRunSettings &settings = *m_settings;
    const QString &inputPath = settings.inputPath;
    const QString &outputPath = settings.outputPath;
    BatchCheckpointStore *store = m_services.checkpoints;
    const QString scope = m_services.account ? m_services.account->stableUserId() : QString();
    openBillingGroup(inputPath, tr("根目录"));

    BatchCheckpointOpenResult opened;
    TelvoCommerce::BillingScene scene = DocumentPage::billingSceneForPath(inputPath);
    QStringList pendingInputs;
    QHash<QString, QString> operationIds;
    // Reads opened by reference, so it gives a result only after openOrCreate() has filled it.
    // Each pending file keeps the operation id from its checkpoint, which requestPreflight()
    // passes on to billing.
    const auto collectPending = [&] {
        for (const BatchCheckpointFile &file : std::as_const(opened.files)) {
            if (file.workState != BatchWorkState::Pending)
                continue;
            pendingInputs << file.inputPath;
            operationIds.insert(file.inputPath, file.operationId);
        }
    };
    if (settings.folder) {
        const DocumentBatchPlan plan =
            DocumentBatchPlanner::createPlan(inputPath, outputPath, settings.sourceLanguage, settings.targetLanguage,
                                             DocumentTranslationMode(settings.writeMode));
        if (!plan.ok) {
            fail(QMessageBox::Warning, tr("批量扫描失败"), plan.errorMessage);
            return;
        }
        if (!store || !m_services.account) {
            fail(QMessageBox::Warning, tr("断点服务未就绪"), tr("文档文件夹断点服务尚未初始化。"));
            return;
        }
        // The account id is part of the checkpoint spec, so no checkpoint is opened without one.
        if (scope.isEmpty()) {
            fail(QMessageBox::Warning, tr("无法创建断点"), tr("当前账户缺少稳定用户编号，请重新登录后重试。"));
            return;
        }
        QList<BatchCheckpointPlanFile> planFiles;
        // Starts false for an empty plan, since the loop below can only lower it. One file that is
        // not a PDF is enough to move the whole batch to the "document" glossary domain.
        bool allPdf = !plan.items.isEmpty();
        for (const DocumentBatchItem &item : plan.items) {
            planFiles.append({item.inputPath, item.outputPath, item.relativePath});
            allPdf = allPdf && DocumentPage::isPdfPath(item.inputPath);
        }
        const BatchCheckpointSpec spec{QStringLiteral("document"), scope,
                                       plan.inputRoot,             plan.outputRoot,
                                       settings.configFingerprint(), settings.recoveryPayload()};
        opened = store->openOrCreate(withReopenUnarchived(spec), planFiles);
        if (!opened.ok) {
            fail(QMessageBox::Warning, tr("断点数据库异常"), opened.error);
            return;
        }
        bindCheckpoint(opened.batchId);
        // Counts all files of the checkpoint, finished ones included, so the group size does not
        // shrink when a run is resumed.
        setBillingGroupFiles(qint32(opened.files.size()));
        if (!fixGlossary(allPdf ? QStringLiteral("cad") : QStringLiteral("document"), opened.resumed))
            return;
        collectPending();
        if (opened.resumed)
            Q_EMIT logLine(QStringLiteral("INFO"), tr("检测到文件夹断点：已完成 %1，待处理 %2，源文件缺失 %3。")
                                                       .arg(opened.committedCount)
                                                       .arg(opened.pendingCount)
                                                       .arg(opened.missingCount));
        // The billing scene follows only the files still to do, while the glossary domain followed
        // the whole plan. With a planned docx already committed and one PDF pending, the domain is
        // "document" but the scene is Pdf.
        bool pendingAllPdf = !pendingInputs.isEmpty();
        for (const QString &path : std::as_const(pendingInputs))
            pendingAllPdf = pendingAllPdf && DocumentPage::isPdfPath(path);
        scene = pendingAllPdf ? TelvoCommerce::BillingScene::Pdf : TelvoCommerce::BillingScene::Document;
    } else {
        if (!store || !m_services.account) {
            fail(QMessageBox::Warning, tr("断点服务未就绪"), tr("单文件断点服务尚未初始化。"));
            return;
        }
        if (scope.isEmpty()) {
            fail(QMessageBox::Warning, tr("无法创建断点"), tr("当前账号缺少稳定用户编号，请重新登录后重试。"));
            return;
        }
        const BatchCheckpointSpec spec{QStringLiteral("document"), scope,    inputPath, outputPath,
                                       settings.configFingerprint(), settings.recoveryPayload()};
        opened = store->openOrCreate(withReopenUnarchived(spec),
                                     {{inputPath, outputPath, QFileInfo(inputPath).fileName()}});
        if (!opened.ok) {
            fail(QMessageBox::Warning, tr("断点数据库异常"), opened.error);
            return;
        }
        bindCheckpoint(opened.batchId);
        if (!fixGlossary(DocumentPage::isPdfPath(inputPath) ? QStringLiteral("cad") : QStringLiteral("document"),
                         false))
            return;
        collectPending();
        if (opened.resumed)
            Q_EMIT logLine(QStringLiteral("INFO"), tr("检测到单文件断点，正在恢复未完成任务。"));
    }
    Q_EMIT checkpointOpened();

    if (!pendingInputs.isEmpty()) {
        // Usage of outputs finished earlier is settled before new cost is estimated. The lambda
        // copies the list, scene and ids because it runs after this method has returned.
        resumeCheckpointBilling(opened.files, epoch, [this, pendingInputs, scene, operationIds, epoch] {
            requestPreflight(pendingInputs, scene, operationIds, epoch);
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
    resumeCheckpointBilling(opened.files, epoch, [this, missing] {
        // With even one source file missing no earlier report is tried; finishNothingToTranslate()
        // names the number of missing files instead.
        if (missing == 0 && reportEarlierRun())
            return;
        finishNothingToTranslate(missing);
    });
}

// Returns true only when it has ended the run itself. On false nothing has been emitted or
// changed, and the caller still has to finish the preparation.
bool DocumentRun::reportEarlierRun()
{
    if (!m_services.checkpoints || m_batchId.isEmpty())
        return false;
    QString error;
    // Read again from the store rather than taken from the list opened earlier, because
    // settlements recorded since then have changed the billing states.
    const QList<BatchCheckpointFile> files = m_services.checkpoints->files(m_batchId, &error);
    if (!error.isEmpty())
        return false;
    // cleanPath() drops a trailing slash, without which fileName() would be empty: "/work/docs/"
    // gives "docs". For a single file the name comes from the output and loses only its last
    // suffix, so "plan.v2.docx" gives "plan.v2".
    const QString baseName = m_settings->folder ? QFileInfo(QDir::cleanPath(m_settings->inputPath)).fileName()
                                                : QFileInfo(m_settings->outputPath).completeBaseName();
    const std::optional<TranslationCompletionReport> report =
        earlierRunReport(files, m_settings->outputPath, baseName, m_batchId);
    if (!report)
        return false;
    m_preparing = false;
    Q_EMIT runIdle();
    Q_EMIT logLine(QStringLiteral("INFO"),
                   tr("上次运行已完成 %1 个文档，本次不会再次翻译或扣点。").arg(report->succeededFiles));
    archiveCheckpoint();
    Q_EMIT earlierRunFinished(*report);
    return true;
}

void DocumentRun::finishNothingToTranslate(int missingFiles)
{
    if (missingFiles > 0)
        failPreparation(QMessageBox::Information, tr("存在缺失文件"),
                        tr("断点中有 %1 个源文件已不存在；其余文件均已完成。").arg(missingFiles), true);
    else
        failPreparation(QMessageBox::Information, tr("没有需要翻译的文档"), tr("没有找到可翻译且未生成输出的文档。"),
                        true);
}

void DocumentRun::resumeCheckpointBilling(const QList<BatchCheckpointFile> &files, quint64 epoch,
                                          std::function<void()> then)
{
    // The run goes on only in the step it was in: a stop or a cancel while
    // recovered settlements answered ends the preparation here.
    const QPointer<DocumentRun> self(this);
    std::function<void()> continuation = [self, epoch, then = std::move(then)] {
        if (!self)
            return;
        // After stop() m_preparing is still true, and the run has to be sent idle here. After
        // cancelPreparation() it is already false, and nothing more is emitted.
        if (!self->isCurrent(epoch)) {
            if (self->m_preparing)
                self->abandonPreparation();
            return;
        }
        then();
    };
    QList<BatchCheckpointFile> recovered;
    // Only a file whose output exists, whose billing is still open and which has recorded units
    // and an operation id can be settled. A file with 0 units is passed over.
    for (const BatchCheckpointFile &file : files)
        if (file.workState == BatchWorkState::OutputCommitted && file.billingState == BatchBillingState::Pending
            && file.billingUnits > 0 && !file.operationId.isEmpty())
            recovered.append(file);
    if (recovered.isEmpty()) {
        // Posted to the event loop even with nothing to settle, so the caller always returns
        // before the next step runs.
        QTimer::singleShot(0, this, std::move(continuation));
        return;
    }
    if (m_pendingRecovered >= 1) {
        // Nothing of this run can go on until the earlier answers are in:
        // the run ends, its checkpoint kept for a later resume.
        failPreparation(QMessageBox::Information, tr("正在恢复"), tr("正在同步上次已完成文件的计费记录。"), false);
        return;
    }
    // Continuation, full count and map are in place before the first request goes out. An answer
    // that arrives during the loop then finds its file, and cannot bring the count to zero while
    // others are still to be sent.
    m_afterRecovered = std::move(continuation);
    m_pendingRecovered = qint32(recovered.size());
    for (const BatchCheckpointFile &file : std::as_const(recovered))
        m_recovered.insert(recoveredTaskId(file), file);

    for (qsizetype i = 0; i < recovered.size(); ++i) {
        const BatchCheckpointFile &file = recovered.at(i);
        TelvoCommerce::UsageDescriptor usage;
        // Operation id and units come from the checkpoint, so the settlement refers to the usage
        // recorded by the earlier run and not to a new estimate.
        usage.operationId = file.operationId;
        usage.scene = DocumentPage::billingSceneForPath(file.inputPath);
        usage.units = file.billingUnits;
        if (m_groupActive)
            usage.metadata.insert(QStringLiteral("billingGroup"),
                                  TelvoApp::TranslationBillingController::billingGroupMetadata(m_batchId, m_groupName,
                                                                                               m_groupFiles));
        QString error;
        if (m_services.billing->settleRecoveredUsage(recoveredTaskId(file), usage, &error))
            continue;
        // The refused file and every file after it were never sent: release
        // them all, so that nothing waits for answers that cannot come.
        m_afterRecovered = nullptr;
        for (qsizetype j = i; j < recovered.size(); ++j)
            m_recovered.remove(recoveredTaskId(recovered.at(j)));
        // Requests already accepted stay counted. With three files and the second refused, i is 1,
        // two entries are removed and the count goes from 3 to 1. The first answer is still
        // recorded, but starts nothing, since the continuation is gone.
        m_pendingRecovered = qMax(0, m_pendingRecovered - qint32(recovered.size() - i));
        failPreparation(QMessageBox::Warning, tr("断点恢复失败"),
                        error.isEmpty() ? tr("无法恢复上次已完成文件的计费记录。") : error, false);
        return;
    }
    Q_EMIT logLine(QStringLiteral("BILLING"),
                   tr("正在恢复 %1 个已生成输出的计费记录，完成后继续剩余文件。").arg(recovered.size()));
}

// Stores the answer for one recovered file and counts it off. A failed checkpoint write is only
// logged; the count still falls, so the run does not hang on it.
void DocumentRun::settleRecovered(const BatchCheckpointFile &file, const QString &taskId,
                                  const TelvoCommerce::BillingSettlement &settlement)
{
    if (m_services.checkpoints) {
        QString error;
        const BatchBillingState billing = batchBillingStateForSettlement(settlement.status);
        const QString reason = billing == BatchBillingState::Rejected ? tr("后台拒绝恢复计费记录") : QString();
        if (!m_services.checkpoints->markBillingResultForFile(file.fileId, billing, settlement.chargedPower, reason,
                                                              &error))
            Q_EMIT logLine(QStringLiteral("ERROR"), error);
    }
    m_recovered.remove(taskId);
    const qint32 before = m_pendingRecovered;
    m_pendingRecovered = qMax(0, m_pendingRecovered - 1);
    // The last answer starts the continuation: with two outstanding, the first takes the count
    // from 2 to 1 and returns, the second finds before at 1 and posts it. The member is cleared
    // first so that it cannot run twice.
    if (before <= 1) {
        std::function<void()> next = std::move(m_afterRecovered);
        m_afterRecovered = nullptr;
        if (next)
            QTimer::singleShot(0, this, std::move(next));
    }
}

// Relies on prepareCheckpoint() having checked that the billing service exists.
void DocumentRun::requestPreflight(const QStringList &pendingInputs, TelvoCommerce::BillingScene scene,
                                   const QHash<QString, QString> &operationIds, quint64 epoch)
{
    const QPointer<DocumentRun> self(this);
    m_services.billing->prepare(
        pendingInputs, scene,
        [self, epoch](const TelvoApp::TranslationBillingController::PreflightResult &result) {
            if (self)
                self->handlePreflight(epoch, result);
        },
        operationIds);
}

void DocumentRun::handlePreflight(quint64 epoch, const TelvoApp::TranslationBillingController::PreflightResult &result)
{
    if (!isCurrent(epoch)) {
        abandonPreparation();
        return;
    }
    if (!result.ok) {
        failPreparation(QMessageBox::Warning, tr("无法开始翻译"), result.error.message, true);
        return;
    }
    // A copy, because the result is const and attachBillingGroup() changes the descriptors that
    // are recorded below.
    TelvoApp::TranslationBillingPreflight approved = result.value;
    if (m_groupActive)
        m_services.billing->attachBillingGroup(&approved, m_batchId, m_groupName, m_groupFiles);
    m_preflight = approved;
    if (m_services.checkpoints && !m_batchId.isEmpty()) {
        // Operation id and units are saved before any translation starts. Should the process end
        // after an output is written, resumeCheckpointBilling() needs both to settle that file.
        // One failed write drops the preflight and ends the run.
        for (auto it = approved.descriptors.cbegin(); it != approved.descriptors.cend(); ++it) {
            QString error;
            if (m_services.checkpoints->recordBillingUsage(m_batchId, it.key(), it.value().operationId,
                                                           it.value().units, &error))
                continue;
            m_preflight.reset();
            failPreparation(QMessageBox::Warning, tr("无法保存计费断点"), error, true);
            return;
        }
    }
    const TelvoCommerce::BillingEstimate &estimate = approved.estimate;
    // The remaining balance is mentioned only when it is known; otherwise the suffix is empty and
    // the line ends after the estimated cost.
    const QString suffix = estimate.balanceKnown ? tr("，预计剩余 %1 点").arg(estimate.balanceAfter) : QString();
    Q_EMIT diagnosticLine(QStringLiteral("BILLING"), tr("扣费预估通过：%1 个计费单位，预计 %2 点%3")
                                                         .arg(estimate.units)
                                                         .arg(estimate.estimatedPower)
                                                         .arg(suffix));
    Q_EMIT logLine(QStringLiteral("BILLING"), tr("费用预估：预计扣除 %1 点%2").arg(estimate.estimatedPower).arg(suffix));
    const QPointer<DocumentRun> self(this);
    m_services.access->ensureTranslationAccess(
        [self, epoch](const TelvoCommerce::CommerceResult<TelvoApp::TranslationAccess> &access) {
            if (self)
                self->handleAccess(epoch, access.ok, access.error.code, access.error.message);
        });
}

void DocumentRun::handleAccess(quint64 epoch, bool ok, const QString &errorCode, const QString &errorMessage)
{
    if (!isCurrent(epoch)) {
        abandonPreparation();
        return;
    }
    // The last awaited answer of the preparation is in, so stop() may from now on send the run
    // idle itself when no task is active.
    m_preparing = false;
    if (ok) {
        translateOutputNames(epoch);
        return;
    }
    // The approved estimate must not outlive a refused access. The checkpoint is bound by this
    // point, so it is archived, also when the user merely cancelled.
    m_preflight.reset();
    failPreparation(QMessageBox::Warning, errorCode != kAccessCancelled ? tr("无法开始翻译") : QString(), errorMessage,
                    true);
}
