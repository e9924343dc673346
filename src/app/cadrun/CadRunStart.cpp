// The start's last steps, once the run's checkpoint run is open: the one
// drawing's billing estimate and its approval, translation access, the output
// names translated on a pool thread, the last checks and the hand-over to the
// scheduler or the folder queue. What the user must answer goes out as a
// request; every refusal ends the run with failed. GUI thread only, but for
// the name translation itself.
#include "app/cadrun/CadRun.h"

#include "app/cadrun/CadRunLog.h"
#include "app/cadrun/CadRunRecords.h"
#include "batch/BatchCheckpointStore.h"
#include "batch/OutputNamePolicy.h"
#include "billing/control/TranslationAccessController.h"
#include "cad/pipeline/Scheduler.h"
#include "translation/client/ITranslator.h"

#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPointer>
#include <QtConcurrent>

using CadRunLog::kBilling;

namespace {

// Tells a cancelled request from a failed one; signIn and requestAccess then end the start without
// a message box.
const QString kAccessCancelled = QStringLiteral("ACCESS_CANCELLED");

} // namespace

// The first check in a reply handler. The epoch is the value of m_epoch when the request or
// question went out; true means that the reply came too late and the caller must return. The idle
// check runs because a stopped run may have been waiting for just this reply.
bool CadRun::startReplyDropped(quint64 epoch)
{
    if (!repliesCutOff(epoch))
        return false;
    m_accessPending = false;
    finishIfIdle();
    return true;
}

// The common way out of a start that cannot go on. An empty state leaves the drawing's row alone,
// for callers that have already updated it or have no row yet. archive says whether the checkpoint
// run closes too, so it is false where none has been opened.
void CadRun::endStart(const QString &state, const QString &stage, CadRunFailure::Kind kind, CadRunFailure::Box box,
                      const QString &title, const QString &text, bool archive)
{
    m_accessPending = false;
    if (!state.isEmpty())
        updatePreflightTask(m_settings ? m_settings->inputPath : QString(), state, 2, stage, true);
    // Done before failed goes out, so its listeners meet a run that no longer counts as running.
    setRunning(false, false);
    // A listener of failed may delete this run while its message is on screen, so the pointer is
    // checked before any member is used again.
    QPointer<CadRun> self(this);
    Q_EMIT failed(CadRunFailure{kind, box, title, text, archive});
    // Closed once the user has read why.
    if (self && archive)
        archiveCheckpointRun();
}

QString CadRun::configFingerprint(CadRunSettings settings)
{
    // The settings are a copy, so this swap does not reach the run. With 150 in the spin box and a
    // stored setting of 100, the tasks use 150 and the fingerprint is made with 100.
    settings.drawingFontScale = settings.fingerprintFontScale;
    return CadRunRecords::configFingerprint(settings);
}

QString CadRun::recoveryPayload(const CadRunSettings &settings)
{
    return CadRunRecords::recoveryPayload(settings);
}

// Opens the checkpoint run and then takes one of three ways: nothing pending, a folder or a single
// drawing. It runs after the sign-in, because the account's scope goes into opening the checkpoint
// run.
void CadRun::prepareBilling(std::optional<BatchFilePlan> plan)
{
    if (!m_active || m_stopRequested)
        return;
    if (!m_services.billing) {
        endStart(QString(), QString(), CadRunFailure::Kind::Billing, CadRunFailure::Box::Critical, tr("计费服务未就绪"),
                 tr("翻译计费流程未初始化。"), false);
        return;
    }
    const CadAccountFigures account = m_services.account ? m_services.account() : CadAccountFigures();
    const CadRunSettings settings = m_settings.value_or(CadRunSettings());
    const bool folder = QFileInfo(settings.inputPath).isDir();
    // The plan is moved into this call and must not be used after it.
    const CheckpointOpen checkpoint = openCheckpointRun(account.scope, configFingerprint(settings),
                                                        recoveryPayload(settings), std::move(plan));
    if (!checkpoint.ok) {
        endStart(checkpoint.failure);
        return;
    }
    const BatchCheckpointOpenResult &opened = checkpoint.opened;
    if (opened.resumed)
        Q_EMIT logLine(CadRunLog::kInfo, folder ? tr("检测到文件夹断点：已完成 %1，待处理 %2，源文件缺失 %3。")
                                                      .arg(opened.committedCount)
                                                      .arg(opened.pendingCount)
                                                      .arg(opened.missingCount)
                                                : tr("检测到单文件断点，正在恢复未完成任务。"));

    const CheckpointWork work = checkpointWork(opened.files);
    // The steps below may run after this run has been deleted, so they hold it through a guarded
    // pointer.
    QPointer<CadRun> self(this);
    if (work.pending.isEmpty()) {
        if (opened.files.isEmpty()) {
            endNothingToTranslate(0);
            return;
        }
        // An earlier run that ended (or was killed) after its last output
        // still gets its report.
        settleRecoveredUsage(opened.files, [self, missing = work.missing, batchId = opened.batchId]() {
            // Settling takes time, and the run may have ended or been stopped before this step is
            // called.
            if (!self || !self->m_active || self->m_stopRequested)
                return;
            // Missing source files take precedence: the user is told of them instead of getting
            // the earlier run's report. If that report cannot be made, the start ends with nothing
            // to translate.
            if (missing == 0 && self->reportEarlierRun(batchId))
                return;
            self->endNothingToTranslate(missing);
        });
        return;
    }
    // A folder settles recovered usage only after its rough charge has been accepted or needed no
    // question, so the settling is handed over as a step. A single drawing settles first and is
    // then measured exactly.
    if (folder) {
        confirmFolderCharge(work.pending, account, [self, files = opened.files](std::function<void()> next) {
            if (self)
                self->settleRecoveredUsage(files, std::move(next));
        });
        return;
    }
    settleRecoveredUsage(opened.files, [self, work]() {
        if (self)
            self->estimateSingle(work);
    });
}

void CadRun::endNothingToTranslate(int missingFiles)
{
    // Nothing is left of the stored run: it closes once the user has read it.
    if (missingFiles > 0)
        endStart(QString(), QString(), CadRunFailure::Kind::NothingToTranslate, CadRunFailure::Box::Information,
                 tr("存在缺失文件"), tr("断点中有 %1 个源文件已不存在；其余文件均已完成。").arg(missingFiles), true);
    else
        endStart(QString(), QString(), CadRunFailure::Kind::NothingToTranslate, CadRunFailure::Box::Information,
                 tr("没有需要翻译的图纸"), tr("没有找到可翻译且未生成输出的 DXF/DWG 文件。"), true);
}

// True means that the run has stood down and its report is out. Every false comes before anything
// is changed, so the caller can still end the start in another way.
bool CadRun::reportEarlierRun(const QString &batchId)
{
    if (!m_services.checkpoints)
        return false;
    QString error;
    const QList<BatchCheckpointFile> files = m_services.checkpoints->files(batchId, &error);
    if (!error.isEmpty())
        return false;
    const std::optional<TranslationCompletionReport> report =
        earlierRunReport(files, m_settings.value_or(CadRunSettings()), batchId);
    if (!report)
        return false;
    // The run stands down and its checkpoint run is archived before the report is published, so a
    // listener that reacts to the report finds the old run closed.
    standDown();
    Q_EMIT runIdle(false);
    Q_EMIT logLine(CadRunLog::kInfo,
                   tr("上次运行已完成 %1 个图纸，本次不会再次翻译或扣点。").arg(report->succeededFiles));
    archiveCheckpointRun();
    publishReport(*report);
    return true;
}

void CadRun::estimateSingle(const CheckpointWork &work)
{
    if (!m_active || m_stopRequested || work.pending.isEmpty())
        return;
    const QString file = work.pending.first();
    reservePreflightTask(file, QFileInfo(file).fileName(), true);
    if (!m_services.billing)
        return;
    QPointer<CadRun> self(this);
    // The guarded pointer covers a run that was deleted, and the epoch one that was stopped or
    // started again while the measurement was under way.
    const quint64 epoch = m_epoch;
    const qint64 recordedUnits = work.recordedUnits;
    m_services.billing->prepare(
        work.pending, TelvoCommerce::BillingScene::Cad,
        [self, file, recordedUnits, epoch](TelvoApp::TranslationBillingController::PreflightResult result) {
            if (self)
                self->handleEstimateReply(result, file, recordedUnits, epoch);
        },
        work.operationIds, billingUsageOptions(m_settings.value_or(CadRunSettings())));
}

// Ends the start on a failed measurement, asks the user when the size differs from the recorded
// one, and otherwise approves the estimate at once.
void CadRun::handleEstimateReply(const TelvoApp::TranslationBillingController::PreflightResult &result,
                                 const QString &file, qint64 recordedUnits, quint64 epoch)
{
    using Kind = CadRunFailure::Kind;
    using Box = CadRunFailure::Box;
    if (startReplyDropped(epoch))
        return;
    if (!result.ok) {
        m_accessPending = false;
        // The box gives the cause in Chinese; the measurement's own words go
        // to the diagnostic log.
        const CadRunRecords::PreflightFailure failure =
            CadRunRecords::preflightFailure(result.error.code, result.error.message);
        // The row gets its own stage text here, which is why endStart is given an empty state
        // below.
        updatePreflightTask(file, QStringLiteral("Failed"), 1, failure.rowStage, true);
        // Logged only when the reason shown differs from the original message; otherwise the log
        // would just repeat the box.
        if (failure.reason != result.error.message.trimmed())
            Q_EMIT diagnosticLine(QStringLiteral("ERROR"),
                                  QStringLiteral("%1: %2 %3").arg(file, result.error.code, result.error.message));
        endStart(QString(), QString(), Kind::Estimate, Box::Warning,
                 failure.unread ? tr("无法读取图纸") : tr("无法开始翻译"), failure.reason, true);
        return;
    }
    const TelvoApp::TranslationBillingPreflight &preflight = result.value;
    // The descriptors are keyed by normalized path, so the lookup has to normalize the file name
    // in the same way.
    const qint64 units =
        preflight.descriptors.value(TelvoApp::TranslationBillingController::normalizedPath(file)).units;
    // There is something to compare only if an earlier run recorded a size. With 12 units recorded
    // and 15 measured the user is asked; with 0 recorded, or 12 both times, the start goes on.
    if (recordedUnits >= 1 && units != recordedUnits) {
        // Stored before the signal goes out, since a directly connected listener may answer while
        // it is still being sent.
        m_estimateToConfirm = EstimateToConfirm{preflight, file, epoch};
        Q_EMIT changedEstimateToConfirm(recordedUnits, preflight.estimate.units, preflight.estimate.estimatedPower);
        return;
    }
    approveEstimate(preflight, file);
}

void CadRun::answerChangedEstimate(bool accepted)
{
    if (!m_estimateToConfirm)
        return;
    // The question is emptied before it is acted on, so a second answer finds nothing and is
    // ignored.
    const EstimateToConfirm asked = std::exchange(m_estimateToConfirm, std::nullopt).value();
    // A stop may have come while the question was open; the epoch kept with it shows that.
    if (startReplyDropped(asked.epoch))
        return;
    if (!accepted) {
        m_accessPending = false;
        updatePreflightTask(asked.file, QStringLiteral("Cancelled"), 2, tr("已取消翻译"), true);
        // Unlike a declined folder charge, this leaves the checkpoint run unarchived.
        endStart(QString(), QString(), CadRunFailure::Kind::EstimateDeclined, CadRunFailure::Box::None, QString(),
                 QString(), false);
        return;
    }
    approveEstimate(asked.preflight, asked.file);
}

// Asks only when there is a reason to: without files, a signed-in account or usable rates no
// estimate can be made, and a balance that covers the upper figure needs no question. In those
// cases the start goes straight on.
void CadRun::confirmFolderCharge(const QStringList &pending, const CadAccountFigures &figures,
                                 RecoveredUsageStep settleRecovered)
{
    if (!m_active || m_stopRequested)
        return;
    if (pending.isEmpty() || !figures.authenticated || figures.pointsPerPage <= 0 || figures.charsPerPage <= 0) {
        continueAfterCharge(std::move(settleRecovered));
        return;
    }
    QList<qint64> sizes;
    sizes.reserve(pending.size());
    // The estimate rests on file sizes alone; no drawing is opened or measured for it.
    for (const QString &path : pending)
        sizes.append(QFileInfo(path).size());
    const CadRoughEstimate estimate = CadRunRecords::roughEstimate(sizes, figures.pointsPerPage, figures.charsPerPage);
    // Bytes are divided by 1048576 and shown with one decimal, so 5242880 bytes read as 5.0 MB.
    Q_EMIT logLine(kBilling, tr("批量粗略预估：%1 个文件，共 %2 MB，可能需要 %3～%4 点")
                                 .arg(estimate.files)
                                 .arg(QString::number(double(estimate.bytes) / 1048576.0, 'f', 1))
                                 .arg(estimate.lowPoints)
                                 .arg(estimate.highPoints));
    // The balance is held against the upper figure. For an estimate of 300 to 500 points, a
    // balance of 500 goes on and 499 asks.
    if (figures.balancePoints >= estimate.highPoints) {
        continueAfterCharge(std::move(settleRecovered));
        return;
    }
    // The settling step waits inside the question until the user answers. It is stored before the
    // signal, so an immediate answer finds it.
    m_chargeToConfirm = ChargeToConfirm{std::move(settleRecovered), m_epoch};
    Q_EMIT chargeToConfirm(estimate, figures.balancePoints);
}

void CadRun::answerCharge(bool accepted)
{
    if (!m_chargeToConfirm)
        return;
    // Taken out whole, so the step can be moved on from here and a repeated answer does nothing.
    ChargeToConfirm asked = std::exchange(m_chargeToConfirm, std::nullopt).value();
    if (startReplyDropped(asked.epoch))
        return;
    if (!accepted) {
        // Nothing was measured or charged: the checkpoint run closes unused.
        endStart(QString(), QString(), CadRunFailure::Kind::ChargeDeclined, CadRunFailure::Box::None, QString(),
                 QString(), true);
        return;
    }
    continueAfterCharge(std::move(asked.settleRecovered));
}

void CadRun::continueAfterCharge(RecoveredUsageStep settleRecovered)
{
    // An empty step means that there is no usage to settle first. Otherwise access is requested
    // only when the step calls back.
    if (!settleRecovered) {
        requestAccess();
        return;
    }
    settleRecovered([self = QPointer<CadRun>(this)]() {
        if (self)
            self->requestAccess();
    });
}

void CadRun::approveEstimate(const TelvoApp::TranslationBillingPreflight &preflight, const QString &file)
{
    QString checkpointError;
    // With a store the approval counts only once it has been saved for this batch. Without one,
    // the comma expression keeps the preflight in memory and gives true.
    const bool approved = m_services.checkpoints
        ? approvePreflight(preflight, *m_services.checkpoints, m_batchId, &checkpointError)
        : (m_approvedPreflight = preflight, true);
    if (!approved) {
        m_accessPending = false;
        updatePreflightTask(file, QStringLiteral("Failed"), 2, tr("无法保存计费断点"), true);
        endStart(QString(), QString(), CadRunFailure::Kind::CheckpointStore, CadRunFailure::Box::Warning,
                 tr("无法保存计费断点"), checkpointError, true);
        return;
    }
    const TelvoCommerce::BillingEstimate &estimate = preflight.estimate;
    // Left empty when the balance is unknown, so the messages below end cleanly after the
    // estimated points.
    const QString remaining = estimate.balanceKnown ? tr("，预计剩余 %1 点").arg(estimate.balanceAfter) : QString();
    Q_EMIT diagnosticLine(kBilling, tr("扣费预估通过：%1 个计费单位，预计 %2 点%3")
                                        .arg(estimate.units)
                                        .arg(estimate.estimatedPower)
                                        .arg(remaining));
    Q_EMIT logLine(kBilling, tr("费用预估：%1 个计费页，预计扣除 %2 点%3")
                                 .arg(estimate.units)
                                 .arg(estimate.estimatedPower)
                                 .arg(remaining));
    updatePreflightTask(file, QStringLiteral("Running"), 2, tr("正在核验余额与翻译权限"), false);
    requestAccess();
}

// Comes before billing and the checkpoint run, as both depend on the account. The plan is copied
// into the callback because the caller's may be gone by the time the reply comes.
void CadRun::signIn(const std::optional<BatchFilePlan> &plan)
{
    if (!m_active || m_stopRequested)
        return;
    if (!m_services.access) {
        endStart(QString(), QString(), CadRunFailure::Kind::Access, CadRunFailure::Box::Critical, tr("账户服务未就绪"),
                 tr("翻译凭据门禁未初始化。"), false);
        return;
    }
    // Stays set through the billing steps until requestAccess gets its reply, unless the start
    // ends or is dropped earlier.
    m_accessPending = true;
    QPointer<CadRun> self(this);
    const quint64 epoch = m_epoch;
    m_services.access->ensureAuthentication([self, epoch, plan](TelvoCommerce::CommerceResult<bool> result) {
        if (!self || self->startReplyDropped(epoch))
            return;
        CadRun &run = *self;
        if (result.ok) {
            // Still pending: the billing preparation goes on under it.
            run.prepareBilling(plan);
            return;
        }
        // Nothing is opened before the sign-in: nothing to archive.
        if (result.error.code == kAccessCancelled)
            run.endStart(QString(), QString(), CadRunFailure::Kind::Access, CadRunFailure::Box::None, QString(),
                         QString(), false);
        else
            run.endStart(QString(), QString(), CadRunFailure::Kind::Access, CadRunFailure::Box::Warning,
                         tr("无法开始翻译"), result.error.message, false);
    });
}

// The last permission step, reached by folders and single drawings alike. A checkpoint run is open
// by now, so its refusals archive it, unlike those of signIn.
void CadRun::requestAccess()
{
    if (!m_active || m_stopRequested)
        return;
    if (!m_services.access) {
        // The start refuses without one; a controller dropped meanwhile ends the run.
        endStart(QString(), QString(), CadRunFailure::Kind::Access, CadRunFailure::Box::Critical, tr("账户服务未就绪"),
                 tr("翻译凭据门禁未初始化。"), true);
        return;
    }
    QPointer<CadRun> self(this);
    const quint64 epoch = m_epoch;
    m_services.access->ensureTranslationAccess(
        [self, epoch](TelvoCommerce::CommerceResult<TelvoApp::TranslationAccess> result) {
            if (!self || self->startReplyDropped(epoch))
                return;
            CadRun &run = *self;
            // Cleared for either outcome, before the output names are translated or the start is
            // ended.
            run.m_accessPending = false;
            if (result.ok) {
                run.translateOutputNames();
                return;
            }
            // The approved estimate is of no use without access and must not linger for a later
            // submission.
            run.m_approvedPreflight.reset();
            const bool cancelled = result.error.code == kAccessCancelled;
            if (cancelled)
                run.endStart(QStringLiteral("Cancelled"), tr("任务已停止"), CadRunFailure::Kind::Access,
                             CadRunFailure::Box::None, QString(), QString(), true);
            else
                run.endStart(QStringLiteral("Failed"), tr("翻译权限校验失败"), CadRunFailure::Kind::Access,
                             CadRunFailure::Box::Warning, tr("无法开始翻译"), result.error.message, true);
        });
}

// Translated names are optional: when they are not wanted or cannot be prepared, the start goes on
// to submitStart with the path it had. Only a stopped or replaced run drops out here.
void CadRun::translateOutputNames()
{
    const CadRunSettings settings = m_settings.value_or(CadRunSettings());
    const QString inputPath = settings.inputPath;
    const QString outputPath = settings.outputPath;
    const bool folder = QFileInfo(inputPath).isDir();
    ITranslator *translator = m_services.translator;
    // A single output path that the user chose keeps its name.
    if (!settings.translateFileNames || !translator || !(folder || settings.outputPathAutomatic)) {
        submitStart(outputPath);
        return;
    }

    QList<BatchCheckpointFile> files;
    if (folder) {
        QString error;
        if (m_services.checkpoints)
            files = m_services.checkpoints->files(m_batchId, &error);
        // A folder's names are worked out from its stored rows. If those cannot be read, the run
        // keeps its untranslated names and at most logs a warning.
        if (!m_services.checkpoints || !error.isEmpty()) {
            if (!error.isEmpty())
                Q_EMIT logLine(QStringLiteral("WARNING"), error);
            submitStart(outputPath);
            return;
        }
    }
    const OutputNameWork work = beginOutputNames(inputPath, outputPath, files, folder);
    if (work.items.isEmpty()) {
        submitStart(outputPath);
        return;
    }
    const QList<OutputNameTranslationItem> items = work.items;
    const AiBudgetContext budget = work.budget;

    // Not the run's child: a run replaced meanwhile still has the budget of
    // the names closed once the translation ends.
    auto *watcher = new QFutureWatcher<OutputNameTranslationResult>();
    QPointer<CadRun> self(this);
    const quint64 epoch = m_epoch;
    // The watcher is the context object, so the handler still runs when the run is gone. It is
    // connected before setFuture, so that a translation that ends quickly is not missed.
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                     [self, watcher, translator, inputPath, outputPath, files, budget, folder, epoch]() {
                         const OutputNameTranslationResult result = watcher->result();
                         watcher->deleteLater();
                         // The names belong to a start that is over, so they are not applied and
                         // nothing is submitted.
                         if (!self || self->repliesCutOff(epoch)) {
                             // No task adopts the budget the names were translated under.
                             if (!budget.budgetKey.isEmpty())
                                 translator->finishBudget(budget.budgetKey);
                             return;
                         }
                         const QString output =
                             self->applyOutputNames(result, inputPath, outputPath, files, folder, self->m_batchId);
                         // Only a single drawing has one output path to announce; a folder holds
                         // many.
                         if (!folder)
                             Q_EMIT self->outputNamed(output);
                         self->submitStart(output);
                     });
    const QString source = settings.sourceLanguage;
    const QString target = settings.targetLanguage;
    // Everything is captured by value, so the pool thread does not touch the run's members, which
    // belong to the GUI thread.
    watcher->setFuture(QtConcurrent::run([items, source, target, translator, budget]() {
        return FileNameTranslationService::translate(items, source, target, translator, budget);
    }));
}

// The last checks are made here because sign-in, questions and name translation may have taken a
// long time since the input was chosen. A folder then goes to startFolder, a single drawing to
// submitTask.
void CadRun::submitStart(const QString &outputPath)
{
    using Kind = CadRunFailure::Kind;
    using Box = CadRunFailure::Box;
    if (!m_active || m_stopRequested)
        return;
    const CadRunSettings settings = m_settings.value_or(CadRunSettings());
    const QString inputPath = settings.inputPath;
    const QFileInfo inputInfo(inputPath);
    // The file or folder may have been moved or deleted during those waits.
    if (!inputInfo.exists()) {
        endStart(QStringLiteral("Failed"), tr("输入图纸不存在"), Kind::InputMissing, Box::Warning, tr("请选择输入"),
                 tr("所选图纸或文件夹已不存在。"), true);
        return;
    }
    const bool folder = inputInfo.isDir();
    // Checked against the final output name, so it has to come after the name translation.
    if (!folder && OutputNamePolicy::isOutputUpToDate(inputInfo, QFileInfo(outputPath))) {
        // Also catches a translated output name that already exists.
        m_approvedPreflight.reset();
        endStart(QStringLiteral("Cancelled"), tr("无需重复翻译"), Kind::UpToDate, Box::Information, tr("无需重复翻译"),
                 tr("翻译后的文件名对应输出已经存在，且源文件没有变化。"), true);
        return;
    }
    // A setting of 1 gives one task at a time; any other value gives 3, so a setting of 8 also
    // runs 3.
    if (m_services.scheduler)
        m_services.scheduler->setMaxConcurrentTasks(settings.concurrency == 1 ? 1 : 3);
    if (folder) {
        startFolder();
        return;
    }
    // mkpath also succeeds when the folder already exists, so a failure here means that it could
    // not be made.
    if (!QDir().mkpath(QFileInfo(outputPath).absolutePath())) {
        endStart(QStringLiteral("Failed"), tr("无法创建输出目录"), Kind::OutputFolder, Box::Critical, tr("输出异常"),
                 tr("无法创建输出文件夹。"), true);
        return;
    }
    const QString taskId = submitTask(taskConfigFor(settings, inputPath, outputPath), inputInfo.fileName(), false);
    // The approval serves one submission. It is cleared after submitTask has returned, whether or
    // not the task was taken.
    m_approvedPreflight.reset();
    // An id means that the task was accepted, and its end then arrives through the take handlers.
    // An empty id means that no such end will come, so the start has to be ended here.
    if (!taskId.isEmpty())
        return;
    endStart(QString(), QString(), Kind::Submission, Box::Critical, tr("翻译服务未就绪"),
             tr("翻译组件未完整加载，请重新启动程序后重试。"), true);
}
