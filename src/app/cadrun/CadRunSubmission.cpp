// The steps a run takes on its own between its checkpoint and its report:
// opening the checkpoint run, the folder batch's start, each drawing's
// hand-over to the scheduler, the folder queue's moves, the batch's close
// and the run's end. What the user must see or answer goes out as signals.
// GUI thread only.
#include "app/cadrun/CadRun.h"

#include "app/cadrun/CadRunLog.h"
#include "app/cadrun/CadRunRecords.h"
#include "batch/BatchCheckpointStore.h"
#include "batch/FinishedRunArchive.h"
#include "cad/dwg/DwgConverter.h"
#include "cad/dxf/ParseResult.h"
#include "cad/pipeline/Scheduler.h"
#include "translation/resources/GlossaryMatcher.h"
#include "translation/resources/GlossaryRepository.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryDir>
#include <QUuid>

using CadRunLog::kError;

namespace {

// The brace list is positional, so its order has to follow CadRunFailure's own members.
CadRunFailure failure(CadRunFailure::Kind kind, CadRunFailure::Box box, const QString &title, const QString &text,
                      bool archive)
{
    return CadRunFailure{kind, box, title, text, archive};
}

} // namespace

// Sets ok only at the end, after the folder plan, the account scope, the store and the glossary
// have passed in that order; every other way out carries a failure. The batch id and scope are
// stored before the glossary step, so a glossary failure leaves a checkpoint run open behind it.
CadRun::CheckpointOpen CadRun::openCheckpointRun(const QString &accountScope, const QString &configFingerprint,
                                                 const QString &resumePayload, std::optional<BatchFilePlan> plan)
{
    using Kind = CadRunFailure::Kind;
    using Box = CadRunFailure::Box;
    CheckpointOpen result;
    const CadRunSettings settings = m_settings.value_or(CadRunSettings());
    const bool folder = QFileInfo(settings.inputPath).isDir();
    openBillingGroup(settings.inputPath);

    std::optional<BatchFilePlan> folderPlan;
    if (folder) {
        // A plan handed in by the caller is taken over and saves a second scan; its ok flag is
        // checked below like that of a fresh one.
        folderPlan = plan ? std::move(plan)
                          : BatchFilePlanner::createPlan(settings.inputPath, settings.outputPath,
                                                         settings.sourceLanguage, settings.targetLanguage,
                                                         CadRunRecords::writeModeFromKey(settings.writeMode),
                                                         CadRunRecords::outputFormatFromKey(settings.outputFormat));
        if (!folderPlan->ok) {
            result.failure = failure(Kind::FolderScan, Box::Warning, tr("批量扫描失败"), folderPlan->error, false);
            return result;
        }
    }
    if (accountScope.isEmpty()) {
        result.failure = failure(Kind::AccountScope, Box::Warning, tr("无法创建断点"),
                                 folder ? tr("当前账户缺少稳定用户编号，请重新登录后重试。")
                                        : tr("当前账号缺少稳定用户编号，请重新登录后重试。"),
                                 false);
        return result;
    }
    // A single drawing passes a null plan. The pointer refers to the local folderPlan, so it holds
    // only for this call.
    const CheckpointPlan checkpoint = checkpointPlan(settings.inputPath, settings.outputPath,
                                                     folderPlan ? &*folderPlan : nullptr, accountScope,
                                                     configFingerprint, resumePayload);
    if (!m_services.checkpoints) {
        result.failure = failure(Kind::CheckpointStore, Box::Warning, tr("断点数据库异常"), tr("断点数据库未就绪"), false);
        return result;
    }
    result.opened = m_services.checkpoints->openOrCreate(checkpoint.spec, checkpoint.files);
    if (!result.opened.ok) {
        result.failure = failure(Kind::CheckpointStore, Box::Warning, tr("断点数据库异常"), result.opened.error, false);
        return result;
    }
    // Set before the glossary step, which files its snapshot under this batch id; submitTask and
    // archiveAndForget read both members later.
    m_batchId = result.opened.batchId;
    m_accountScope = accountScope;
    if (folder)
        setBillingGroupFiles(int(result.opened.files.size()));

    // This text stands only when there is no glossary repository. Otherwise it is cleared, so that
    // the reason shown is the one fixGlossarySnapshot gives.
    QString error = tr("术语库未就绪");
    if (m_services.glossaries) {
        error.clear();
        if (fixGlossarySnapshot(*m_services.glossaries, m_batchId, folder, result.opened.resumed, settings, &error)) {
            result.ok = true;
            return result;
        }
    }
    // Unlike the failures above, this one passes true for archive, because the store already holds
    // the batch by now.
    result.failure = failure(Kind::GlossarySnapshot, Box::Warning, tr("术语快照异常"), error, true);
    return result;
}

TaskConfig CadRun::taskConfigFor(const CadRunSettings &settings, const QString &inputPath,
                                 const QString &outputPath) const
{
    // A folder's later drawings keep the language and glossary its
    // checkpoint was made with, whatever the page shows now.
    TaskConfig config = taskConfig(settings, inputPath, outputPath);
    // With an automatic source language the glossary stays as taskConfig left it. Otherwise a
    // checkpoint run uses the glossary fixed for it, and a run without a batch id takes a fresh
    // snapshot for its language pair.
    if (GlossaryMatcher::normalizeLanguage(config.sourceLang) != QLatin1String("auto")) {
        if (!m_batchId.isEmpty())
            config.glossary = m_glossary;
        else if (m_services.glossaries)
            config.glossary =
                m_services.glossaries->snapshot(config.sourceLang, config.targetLang, QStringLiteral("drawing"));
    }
    return config;
}

// Returns the id of the accepted task, or an empty string when any step refused it. The steps run
// in a fixed order: staging path, checkpoint, billing, scheduler. A refusal has to undo what the
// earlier steps recorded, so a new step needs its own undo in each later failure branch.
QString CadRun::submitTask(const TaskConfig &configuration, const QString &displayName, bool batchTask)
{
    TaskConfig config = configuration;
    // The absolute path is the key shared by the preflight's tasks, descriptors and parses and by
    // the snapshot leases; a relative path would miss them.
    const QString inputKey = QFileInfo(config.inputPath).absoluteFilePath();
    // The id used during the preflight is taken over when there is one; a new id is made only
    // without it.
    QString taskId = takePreflightTask(inputKey);
    if (taskId.isEmpty())
        taskId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Until the scheduler takes the task, its AI budget must not stay open.
    CadPreflightBudgetGuard budgetGuard(m_services.translator, taskId, !batchTask);

    // Shows the failed row and returns the empty id, so that "return failRow(...)" both reports
    // and ends the submission.
    auto failRow = [this, &taskId](const QString &stage) {
        Q_EMIT taskRowChanged(taskId, QStringLiteral("Failed"), 2, stage);
        return QString();
    };
    // A store that cannot record the failure only adds a diagnostic line; the caller still reports
    // the first reason.
    auto markFileFailed = [this, &config](const QString &reason) {
        QString error;
        if (m_services.checkpoints && !m_services.checkpoints->markFileFailed(m_batchId, config.inputPath, reason, &error))
            Q_EMIT diagnosticLine(kError, error);
    };

    if (batchTask && config.cadOutputFormat == CadOutputFormat::Dwg) {
        const QString workFolder = openDeferredWorkFolder(m_batchId);
        if (workFolder.isEmpty()) {
            Q_EMIT logLine(kError, tr("无法创建 DWG 输出暂存目录"));
            return failRow(tr("无法创建 DWG 输出暂存目录"));
        }
        config.deferDwgOutput = true;
        // The staged DXF is named by task id, so plan.dwg in two subfolders gives two different
        // files in the one work folder.
        config.deferredDxfPath = QDir(workFolder).filePath(taskId + QStringLiteral(".dxf"));
    }

    if (!m_batchId.isEmpty() && m_services.checkpoints) {
        QString error;
        // Both writes come before the scheduler sees the task, so no work starts that the
        // checkpoint does not know. If markDispatching fails, bindTask is not tried.
        if (!m_services.checkpoints->markDispatching(m_batchId, config.inputPath, &error)
            || !m_services.checkpoints->bindTask(m_batchId, config.inputPath, taskId, &error)) {
            const QString reason = error.isEmpty() ? tr("无法保存任务提交断点") : error;
            markFileFailed(reason);
            Q_EMIT logLine(kError, reason);
            return failRow(tr("无法保存任务断点"));
        }
        // Reached only after both writes succeeded; the billing and scheduler failures below take
        // this binding back with unbindCheckpointTask.
        bindCheckpointTask(taskId);
    }

    std::shared_ptr<const ParseResult> prepared;
    if (m_services.billing) {
        QString error;
        // The null test must come first, as registerTask gets the dereferenced preflight. When the
        // preflight is missing, error stays empty and the fallback texts below are used.
        if (!m_approvedPreflight
            || !m_services.billing->registerTask(taskId, config.inputPath, *m_approvedPreflight, &error)) {
            if (!m_batchId.isEmpty()) {
                unbindCheckpointTask(taskId);
                markFileFailed(error.isEmpty() ? tr("计费记录绑定失败") : error);
            }
            Q_EMIT logLine(kError, error.isEmpty() ? tr("翻译任务缺少已通过的计费预估") : error);
            return failRow(tr("计费记录绑定失败"));
        }
        // Without a descriptor for this input the budget context keeps what the configuration
        // brought along.
        const auto descriptor = m_approvedPreflight->descriptors.constFind(inputKey);
        if (descriptor != m_approvedPreflight->descriptors.constEnd()) {
            config.aiBudgetContext.budgetKey = taskId;
            config.aiBudgetContext.operationId = descriptor->operationId;
            config.aiBudgetContext.scene = 1;
            config.aiBudgetContext.billableUnits = descriptor->units;
        }
        const std::shared_ptr<const ParseResult> parsed = m_approvedPreflight->parsedSnapshots.value(inputKey);
        if (parsed) {
            // The parse is shared and const, so the two changes below are made on a copy that
            // belongs to this task.
            auto copy = std::make_shared<ParseResult>(*parsed);
            // The preflight keeps a parse only of a converter snapshot measured
            // in the input's place, but does not mark it as one; the task's
            // coordinator reuses only marked parses and would read it again.
            copy->fromConverterSnapshot = true;
            // The parsed drawing keeps the input's converted snapshot on disk
            // while the task runs, in place of the preflight's own folder.
            const std::shared_ptr<OdaCacheLease> lease = m_dwg.snapshotLeases.value(inputKey);
            // This aliasing pointer shares ownership of the lease but its get() is null. The lease
            // lives as long as the parse's last copy, while code that tests snapshotDirectory sees
            // no folder.
            copy->snapshotDirectory = lease ? std::shared_ptr<QTemporaryDir>(lease, nullptr) : nullptr;
            prepared = copy;
        }
    }

    QString accepted;
    // Without a scheduler accepted stays empty and the task takes the same path as a rejected one.
    if (m_services.scheduler)
        accepted = prepared ? m_services.scheduler->submitPreparedTask(config, taskId, prepared)
                            : m_services.scheduler->submitTask(config, taskId);
    if (accepted.isEmpty()) {
        // Takes back the registerTask above, so that a task that never ran does not stay
        // registered for billing.
        if (m_services.billing)
            m_services.billing->abandonTask(taskId);
        if (!m_batchId.isEmpty()) {
            unbindCheckpointTask(taskId);
            markFileFailed(tr("任务调度器拒绝提交"));
        }
        return failRow(tr("任务提交失败"));
    }
    // From here on the scheduler's id counts, for the run's records, the row and the signals
    // alike.
    taskId = accepted;
    budgetGuard.disarm();
    // A failure artifact for the same input and output may remain from an earlier attempt. Failing
    // to delete it is only noted, since the task has already been accepted.
    QString removeError;
    if (!CadFailureArtifactWriter::remove(config.inputPath, config.outputPath, &removeError))
        Q_EMIT diagnosticLine(QStringLiteral("WARNING"), removeError);
    // No value means that the run has no billing service, which differs from a task registered
    // with zero units.
    adoptTask(taskId, config,
              m_services.billing ? std::optional<qint64>(m_services.billing->registeredUnits(taskId)) : std::nullopt,
              batchTask);
    Q_EMIT taskRowAdded(taskId, displayName, batchTask ? CadRowSelect::SelectIfNone : CadRowSelect::Select);
    Q_EMIT diagnosticLine(QStringLiteral("INFO"),
                          QStringLiteral("Submitted %1 as task %2").arg(displayName, taskId.left(8)));
    Q_EMIT logLine(QStringLiteral("INFO"), tr("已开始处理：%1").arg(displayName));
    // A drawing handed over makes the run go, a stop asked meanwhile kept.
    if (!m_active)
        setRunning(true, false);
    Q_EMIT taskSubmitted(taskId, config, batchTask);
    return taskId;
}

// Takes one step per call, as nextQueueStep decides, and starts at most one preflight or one
// drawing.
void CadRun::moveQueue(const CadRunSettings &settings)
{
    switch (nextQueueStep(batchTaskLimit(settings))) {
    case QueueStep::Wait:
        return;
    case QueueStep::StartPreflight:
        startBatchPreflight(billingUsageOptions(settings), m_batchId);
        return;
    case QueueStep::CompleteBatch:
        Q_EMIT batchEndReached();
        return;
    case QueueStep::SubmitPending:
        break;
    }
    const CadPendingBatchFile pending = takePendingFile();
    // submitTask reads the approval from this member, not from an argument. It is set for this one
    // call and reset right after, so that the next drawing cannot be registered under it.
    m_approvedPreflight = pending.preflight;
    const QString taskId = submitTask(taskConfigFor(settings, pending.item.inputPath, pending.item.outputPath),
                                      pending.item.relativeInputPath, true);
    m_approvedPreflight.reset();
    // Called for a refused drawing too, with an empty task id.
    pendingFileSubmitted(pending, taskId);
}

// Builds the queue from the checkpoint when the run has one, else from a new scan, then makes the
// output folders and takes the first queue step. Each failure goes out through endStart before the
// batch is opened.
void CadRun::startFolder()
{
    using Kind = CadRunFailure::Kind;
    using Box = CadRunFailure::Box;
    const CadRunSettings settings = m_settings.value_or(CadRunSettings());
    const bool dwgOutput = CadRunRecords::outputFormatFromKey(settings.outputFormat) == CadOutputFormat::Dwg;
    FolderQueue folder;
    if (!m_batchId.isEmpty() && m_services.checkpoints) {
        QString error;
        const QList<BatchCheckpointFile> files = m_services.checkpoints->files(m_batchId, &error);
        // The error text decides, not the list: an empty list without an error goes on to the
        // "nothing to translate" answer below.
        if (!error.isEmpty()) {
            endStart(failure(Kind::CheckpointStore, Box::Warning, tr("断点数据库异常"), error, false));
            return;
        }
        folder = checkpointQueue(files, settings.outputPath);
    } else {
        const BatchFilePlan plan = BatchFilePlanner::createPlan(
            QFileInfo(settings.inputPath).absoluteFilePath(), settings.outputPath, settings.sourceLanguage,
            settings.targetLanguage, CadRunRecords::writeModeFromKey(settings.writeMode),
            dwgOutput ? CadOutputFormat::Dwg : CadOutputFormat::Dxf);
        if (!plan.ok) {
            endStart(failure(Kind::FolderScan, Box::Warning, tr("批量扫描失败"), plan.error, false));
            return;
        }
        folder = plannedQueue(plan);
    }

    if (folder.items.isEmpty()) {
        endStart(failure(Kind::NothingToTranslate, Box::Information, tr("没有需要翻译的图纸"),
                              tr("没有找到可读取且未翻译的 DXF/DWG 文件（已包含子文件夹）。"), true));
        return;
    }

    // The root and each drawing's own folder, once each: out/a/1.dxf and out/a/2.dxf under the
    // root out give out and out/a.
    QStringList folders{folder.outputRoot};
    for (const BatchFileItem &item : std::as_const(folder.items))
        folders.append(QFileInfo(item.outputPath).absolutePath());
    folders.removeDuplicates();
    // mkpath also succeeds for a folder that exists, so a resumed run passes here. The first
    // failure ends the start, and folders made before it stay.
    for (const QString &path : std::as_const(folders)) {
        if (QDir().mkpath(path))
            continue;
        endStart(failure(Kind::OutputFolder, Box::Critical, tr("输出异常"),
                              tr("无法创建批量输出文件夹：%1").arg(path), true));
        return;
    }

    Q_EMIT folderOpened();
    openFolderBatch(folder, !m_batchId.isEmpty(), DwgConverter::available(), dwgOutput);
    moveQueue(settings);
}

void CadRun::completeBatch(const QString &inputPath)
{
    // No summary means that the batch has not ended yet, so a call that comes too early changes
    // nothing here.
    const std::optional<CadReviewSummary> summary = endBatchIfDone();
    if (!summary)
        return;
    // The report reads the run's own record, taken before the run is marked
    // idle: from then on the page's settings are the next run's.
    const QString runInput = m_settings ? m_settings->inputPath : inputPath;
    finishIfIdle();
    const TranslationCompletionReport report =
        batchReport(*summary, m_batchId, runInput, QDateTime::currentMSecsSinceEpoch());

    // A run the store would not archive stays recoverable; the report shows
    // all the same.
    if (m_billingGroup.active && !m_batchId.isEmpty())
        Q_EMIT checkpointRunClosed(
            archiveAndForget(QStringLiteral("Could not archive completed CAD billing group %1: %2")));
    publishBatchReport(report);
}

// Does nothing while work remains. The work folder and the snapshots go only once the run is idle,
// because running tasks and waiting outputs may still need them.
void CadRun::finishIfIdle()
{
    if (!isIdle())
        return;
    removeWorkFolder();
    releaseSnapshots();
    // Read before setRunning, which is told below that no stop is asked any more.
    const bool stopped = m_stopRequested;
    setRunning(false, false);
    // A slot of runIdle may delete the run; the guarded pointer then turns null and no member is
    // touched afterwards.
    QPointer<CadRun> self(this);
    Q_EMIT runIdle(stopped);
    if (self && stopped)
        archiveCheckpointRun();
}

void CadRun::archiveCheckpointRun()
{
    // A run without a checkpoint has nothing to archive, but checkpointRunEnded is sent all the
    // same.
    if (!m_batchId.isEmpty())
        archiveAndForget(QStringLiteral("Could not archive ended CAD checkpoint %1: %2"));
    Q_EMIT checkpointRunEnded();
}

QString CadRun::archiveAndForget(const QString &warning)
{
    // Copied first, because the warning and the return value need the id after the run has
    // forgotten its checkpoint.
    const QString batchId = m_batchId;
    // The scope the checkpoint was opened with comes first; the current account is asked only when
    // none was kept.
    const QString scope =
        !m_accountScope.isEmpty() ? m_accountScope : (m_services.account ? m_services.account().scope : QString());
    QString error;
    const bool archived = m_services.checkpoints
        && archiveFinishedRun(*m_services.checkpoints, m_services.glossaries, batchId, scope, &error);
    // Forgets the checkpoint whether or not it was archived; a failure, a missing store included,
    // leaves only the warning with the batch id as %1 and the reason as %2.
    forgetCheckpointRun();
    if (!archived)
        Q_EMIT diagnosticLine(QStringLiteral("WARNING"), warning.arg(batchId, error));
    return batchId;
}

// Returns true only for the request that starts the stop; a run that is idle or already stopping
// is left alone.
bool CadRun::stop()
{
    if (!m_active || m_stopRequested)
        return false;
    cutOffReplies();
    cancelPreconversion();
    // The stop is recorded before stopAsked goes out, so a slot that asks for a stop again gets
    // false.
    setRunning(true, true);
    Q_EMIT stopAsked();
    // The ids come as a separate list, so the loop does not depend on the run's own task set while
    // tasks are being cancelled.
    const QStringList running = stopQueuedWork();
    if (m_services.scheduler) {
        for (const QString &taskId : running) {
            m_services.scheduler->cancelTask(taskId);
            if (m_services.billing)
                m_services.billing->abandonTask(taskId);
        }
    }
    Q_EMIT logLine(QStringLiteral("INFO"), tr("用户已请求停止图纸翻译。"));
    // With nothing left to wait for, the run ends within this call; otherwise it stays active with
    // the stop recorded.
    finishIfIdle();
    return true;
}
