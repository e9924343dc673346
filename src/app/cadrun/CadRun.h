#pragma once

#include "app/cadrun/CadReviewSummary.h"
#include "app/cadrun/CadRunRecords.h"
#include "app/cadrun/CadRunSettings.h"
#include "app/cadrun/CadRunState.h"
#include "batch/FileNameTranslationService.h"
#include "cad/dxf/CadFailureKind.h"
#include "records/GlossaryTypes.h"
#include "ui/views/TranslationCompletionReport.h"

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

struct DwgBatchConversionResult;
struct DwgConversionResult;
class BatchCheckpointStore;
class GlossaryRepository;
class ITranslator;
class Scheduler;

namespace TelvoApp {
class TranslationAccessController;
class TranslationBillingController;
} // namespace TelvoApp

// The signed-in account: its stable id, the scope of the checkpoint runs a
// run opens, and the figures a folder's rough estimate is made from; without
// a price (signed out, no policy yet) nothing is asked.
struct CadAccountFigures
{
    bool authenticated = false;
    qint64 balancePoints = 0;
    qint64 pointsPerPage = 0;
    qint64 charsPerPage = 0;
    QString scope;
};

// The window's services the steps of a run call, borrowed: each outlives
// the run, or is null where the window has none (a run in a test).
struct CadRunServices
{
    BatchCheckpointStore *checkpoints = nullptr;
    TelvoApp::TranslationBillingController *billing = nullptr;
    // With a scheduler the run hands its tasks over and hears their ends
    // itself; without one (a test of single steps) the caller drives it.
    Scheduler *scheduler = nullptr;
    // The AI budgets of tasks the run opens; the glossary of a drawing run
    // without a checkpoint.
    ITranslator *translator = nullptr;
    GlossaryRepository *glossaries = nullptr;
    // The translation access a run asks for before its drawings go out.
    TelvoApp::TranslationAccessController *access = nullptr;
    // Usage earlier runs recorded but never settled, being settled: kept
    // across runs, so a later start waits for the answers of an earlier one.
    CadRecoveredUsage *recoveredUsage = nullptr;
    // The signed-in account as it is when the run prepares its billing.
    std::function<CadAccountFigures()> account;
};

// The DWG converter as the start finds it: installed, and whether its
// notice for DXF-only runs was shown once already.
struct CadConverterState
{
    bool available = false;
    bool noticeShown = false;
};

// Which row a new preflight row leaves selected in the task list.
enum class CadRowSelect { Keep, Select, SelectIfNone };

// Why a run stopped before its drawings went to the scheduler, and the box
// the user reads it in (None: the user ended it, or a stop did). `archive`:
// the run's checkpoint run is closed once the user has read it.
struct CadRunFailure
{
    enum class Kind {
        CheckpointStore,
        FolderScan,
        AccountScope,
        GlossarySnapshot,
        NothingToTranslate,
        OutputFolder,
        Estimate,
        EstimateDeclined,
        ChargeDeclined,
        UnsupportedInput,
        OutputName,
        ConverterMissing,
        SourceLanguage,
        BilingualDeclined,
        Access,
        InputMissing,
        UpToDate,
        Submission,
        RecoveredUsage,
        Billing
    };
    enum class Box { None, Information, Warning, Critical };
    Kind kind = Kind::CheckpointStore;
    Box box = Box::Warning;
    QString title;
    QString text;
    bool archive = false;
};

// One CAD run of the drawing page, from the click to its report: the
// settings it was started with and the state of its steps (preparation,
// tasks, folder queue, converter work, totals). The window builds one at
// each click, shows what it reports and keeps the steps that need the
// window's services; everything the steps decide from the run's own state
// is answered here, and what the run has to say goes out as its signals,
// which the window connects once per run. GUI thread only.
class CadRun : public QObject
{
    Q_OBJECT

public:
    // A run without settings: the state of a page where no run was started.
    CadRun() = default;
    explicit CadRun(CadRunServices services) : m_services(services) {}
    // A run with its settings, fixed for its lifetime.
    explicit CadRun(CadRunSettings settings, CadRunServices services = {})
        : m_settings(std::move(settings)), m_services(services)
    {
    }

    // Null for a run that was not started by a click.
    const CadRunSettings *settings() const { return m_settings ? &*m_settings : nullptr; }

    // The checkpoint run the run's tasks are recorded under; empty for none.
    const QString &checkpointRun() const { return m_batchId; }
    void setCheckpointRun(const QString &batchId) { m_batchId = batchId; }
    // The scheduler the run's tasks go to; its reports of them come to this
    // run, under the run's checkpoint run. Null detaches.
    void attachScheduler(Scheduler *scheduler);
    // The translator the run's AI budgets are closed on, when the window
    // gets one after the run was made.
    void setTranslator(ITranslator *translator) { m_services.translator = translator; }
    // The window replaces its access controller with the translator.
    void setAccessController(TelvoApp::TranslationAccessController *access) { m_services.access = access; }
    // Each end of a task (the scheduler's or a deferred output's) into the
    // run's books under its checkpoint run, then taskEnded.
    void takeCompleted(const QString &taskId, const TaskResult &result);
    void takeFailed(const QString &taskId, const QString &error, CadFailureKind kind);
    void takeCancelled(const QString &taskId);
    // A run with a scheduler moves its folder queue, ends when idle and
    // closes its batch itself; a run without one (a test of single steps)
    // leaves those steps to its caller.
    bool drivesItself() const { return m_drives; }

    // Steps the run takes itself (CadRunSubmission.cpp).
    // The checkpoint run as it was opened, or why it was not.
    struct CheckpointOpen
    {
        bool ok = false;
        CadRunFailure failure;
        BatchCheckpointOpenResult opened;
    };
    // A drawing's task configuration from `settings` with the glossary the
    // run translates with.
    TaskConfig taskConfigFor(const CadRunSettings &settings, const QString &inputPath,
                             const QString &outputPath) const;
    // Hands one drawing to the scheduler under the run's checkpoint run and
    // approved preflight; the task id, or empty when it was refused (its row
    // says why).
    QString submitTask(const TaskConfig &config, const QString &displayName, bool batchTask);
    // The folder queue's next step, with `settings`.
    void moveQueue(const CadRunSettings &settings);
    // The folder batch of the run's input starts: from its checkpoint run's
    // pending drawings, else from a fresh plan; failed when none is left or
    // the output folders cannot be made.
    void startFolder();
    // Once every drawing has ended: the batch's report, named after
    // `inputPath` when the run has no settings of its own, its checkpoint
    // run closed.
    void completeBatch(const QString &inputPath = QString());
    // Nothing runs or waits any more: the run's folders and snapshots go and
    // it says runIdle.
    void finishIfIdle();

    // The user's stop: answers on their way are cut off, queued work counts
    // as cancelled, running tasks are cancelled and their billing abandoned;
    // the run ends once the last of them has. False when it does not run or
    // is stopping already.
    bool stop();

    // The task configuration of one drawing from `settings`; the glossary
    // is the caller's.
    static TaskConfig taskConfig(const CadRunSettings &settings, const QString &inputPath, const QString &outputPath);

    // Tasks the scheduler may run at once for the folder batch.
    int batchTaskLimit(const CadRunSettings &settings) const;
    // Reserved points of tasks that still run, wait for their DWG output or
    // settle.
    qint64 reservedPointsInFlight() const;
    void reservePoints(const QString &id, qint64 points);
    void releaseReservation(const QString &id);
    // A settled task's reservation goes; a reported balance becomes the
    // known one.
    void settleReservation(const QString &taskId, const TelvoCommerce::BillingSettlement &settlement);
    // A finished batch task's pages and settlement into the totals.
    void accumulateBilling(const QString &taskId);
    // Checkpoint sets, running tasks and reserved points of an ended task.
    void dropTaskBookkeeping(const QString &taskId);
    // The batch's overall progress in percent; -1 without a planned file.
    int overallProgress() const;
    // Drawings of the folder batch not yet handed to the scheduler.
    bool hasBatchWorkLeft() const;
    // Nothing runs, waits or converts any more.
    bool isIdle() const;

    // What the folder queue does next: wait, hand the approved drawing to
    // the scheduler, price the next drawing, or close the batch; at most
    // `taskLimit` batch tasks run at once.
    enum class QueueStep { Wait, SubmitPending, StartPreflight, CompleteBatch };
    QueueStep nextQueueStep(int taskLimit) const;
    // The approved drawing leaves the queue for the scheduler; its
    // reservation follows it to `taskId`, or goes with the drawing counted
    // as failed when the scheduler refused it (`taskId` empty). The queue
    // moves again.
    CadPendingBatchFile takePendingFile();
    void pendingFileSubmitted(const CadPendingBatchFile &pending, const QString &taskId);

    // Folder queue (CadRunBatch.cpp).
    // The drawings of a folder batch and what a stored run recorded of them.
    struct FolderQueue
    {
        QList<BatchFileItem> items;
        QString outputRoot;
        int skipped = 0;      // written already
        int insideOutput = 0; // inside the output tree
        // By absolute input: the checkpoint's operation ids and billed units.
        QHash<QString, QString> operationIds;
        QHash<QString, qint64> billingUnits;
    };
    // The pending drawings of a stored folder run whose output is `outputPath`.
    static FolderQueue checkpointQueue(const QList<BatchCheckpointFile> &files, const QString &outputPath);
    static FolderQueue plannedQueue(const BatchFilePlan &plan);
    // The batch starts over with `folder`; one read from the checkpoint
    // (`fromCheckpoint`) counts its written drawings as the earlier run's:
    // old failure notes go, the DWG output gate opens for `dwgOutput`, the
    // drawings the converter reads go to pre-conversion and the others wait
    // for their preflight.
    void openFolderBatch(const FolderQueue &folder, bool fromCheckpoint, bool converterAvailable, bool dwgOutput);
    // The next queued drawing's billing preflight, measured with `options`,
    // under the checkpoint run `batchId`.
    void startBatchPreflight(const TelvoApp::BillingUsageOptions &options, const QString &batchId);
    // The preflight's answer: the drawing fails, pauses the batch for
    // points (balancePaused), asks about a changed estimate
    // (changedUnitsToConfirm) or is approved and waits for a slot. Dropped
    // when replies of `epoch` were cut off.
    void handleBatchPreflightReply(const TelvoApp::TranslationBillingController::PreflightResult &result,
                                   const BatchFileItem &item, const QString &preflightTaskId, quint64 epoch,
                                   const QString &batchId);
    // The user's answer to changedUnitsToConfirm.
    void answerChangedUnits(const CadPendingBatchFile &candidate, bool accepted, quint64 epoch,
                            const QString &batchId);
    // The pause for points ends: the balance is asked again and the queue
    // moves on from the drawing it paused at; false when the batch was not
    // paused.
    bool resumeAfterBalanceRefresh();
    // The queue moves once the current event is done.
    void postQueueMove();

    // Emits the batch's overall progress when a file is planned.
    void publishProgress();

    // What the scheduler reports of a task (CadRunResults.cpp). `batchId` is
    // the checkpoint run the page goes on with, empty for none; the run
    // archives it once a single drawing has ended.
    // A task's progress: its checkpoint file is marked running once, its row
    // and the batch's progress follow.
    void handleTaskProgress(const QString &taskId, int percent, const QString &stage, const QString &batchId);
    // A task wrote its output: parked while its DWG output waits, else its
    // checkpoint file is committed and its usage sent for settlement, or
    // finalized at once without billing.
    void handleTaskCompleted(const QString &taskId, const TaskResult &result, const QString &batchId);
    // The billing answer of a settling task: its checkpoint record, its
    // reservation, then its end. False when the task is not settling here.
    bool handleSettlement(const QString &taskId, const TelvoCommerce::BillingSettlement &settlement,
                          const QString &batchId);
    // A written task's end: its row, log lines, and its share of the batch's
    // totals or the report of the single drawing.
    void finalizeTask(const QString &taskId, const TaskResult &result);
    // A failed task: its failure note, row and log, its share of the batch
    // or the report of the single drawing.
    void handleTaskFailed(const QString &taskId, const QString &error, CadFailureKind kind, const QString &batchId);
    void handleTaskCancelled(const QString &taskId, const QString &batchId);
    // A batch task's end counted; the queue moves on, or the batch ends.
    void finishBatchTask(const QString &taskId, TaskStatus status);

    // Task ends (CadRunSteps.cpp).
    // Counts the end of a batch task and publishes the progress; false when
    // the task is not one of the batch's.
    bool endBatchTask(const QString &taskId, TaskStatus status);
    // A translated task whose DWG output waits for the converter: its result
    // is parked with only the counts the review summary needs, its task slot
    // freed.
    void parkDeferredResult(const QString &taskId, const TaskResult &result);
    // A waiting DWG output of the task goes, its staged DXF deleted.
    void dropDeferredOutput(const QString &taskId);
    // A written batch drawing into the totals: its review records, character
    // counts, billing, and its notes headed by its path under `inputRoot`.
    void addBatchOutput(const QString &taskId, const TaskResult &result, const QString &inputPath,
                        const QString &inputRoot, qint64 characters, qint64 uniqueCharacters);
    // The task log's lines of a task's settlement.
    void announceSettlement(const QString &taskId, const TelvoCommerce::BillingSettlement &settlement);
    // The deferred work folder goes, its hold first (the hold keeps its lock
    // inside the folder).
    void removeWorkFolder();

    // Preparation (CadRunPreparation.cpp).
    // The checkpoint a run opens: a folder's plan (its every drawing), or the
    // one drawing; `accountScope` is the signed-in account's stable id.
    struct CheckpointPlan
    {
        BatchCheckpointSpec spec;
        QList<BatchCheckpointPlanFile> files;
    };
    static CheckpointPlan checkpointPlan(const QString &inputPath, const QString &outputPath,
                                         const BatchFilePlan *folderPlan, const QString &accountScope,
                                         const QString &configFingerprint, const QString &resumePayload);
    // What a stored run still has to do: its pending inputs in order, their
    // recorded operation ids, the first one's recorded billing units and the
    // count of inputs gone missing.
    struct CheckpointWork
    {
        QStringList pending;
        QHash<QString, QString> operationIds;
        qint64 recordedUnits = 0;
        int missing = 0;
    };
    static CheckpointWork checkpointWork(const QList<BatchCheckpointFile> &files);
    // The billing group a folder run's usage goes under, named after the
    // folder; none for one drawing.
    void openBillingGroup(const QString &inputPath);
    // Fixes the glossary the run translates with for the checkpoint run
    // `batchId`: the stored snapshot of a resumed run, else the terms of
    // `settings`' languages now (an empty one for a resumed folder run that
    // never stored its own). False with `error` when the store refused.
    bool fixGlossarySnapshot(GlossaryRepository &repository, const QString &batchId, bool folder, bool resumed,
                             const CadRunSettings &settings, QString *error);
    // What the billing measurement of a drawing takes from `settings` and
    // the run's glossary.
    TelvoApp::BillingUsageOptions billingUsageOptions(const CadRunSettings &settings) const;
    // The approved preflight becomes the run's, its operations recorded
    // under the checkpoint run `batchId` (none without one). False with
    // `error`, and no approval, when the store refused.
    bool approvePreflight(const TelvoApp::TranslationBillingPreflight &preflight, BatchCheckpointStore &store,
                          const QString &batchId, QString *error);

    // The start's last steps (CadRunStart.cpp), once the checkpoint run is
    // open and recovered usage settled. Each does nothing once the run has
    // stopped or ended; a refusal ends the run with failed.
    // The one drawing's billing estimate from its checkpoint's `work`: a
    // changed estimate is asked (changedEstimateToConfirm), an approved one
    // goes on to requestAccess.
    void estimateSingle(const CheckpointWork &work);
    // The user's answer to changedEstimateToConfirm.
    void answerChangedEstimate(bool accepted);
    // The start's checks at the click (CadRunChecks.cpp), on the run's own
    // settings: a supported input with an output of the chosen format that
    // is not up to date, the folder's plan, a writable output folder. Then
    // the questions, in order: a missing converter (converterMissing), the
    // bilingual write mode (bilingualModeToConfirm). A refusal ends the run
    // with failed, nothing opened; passed, startChecked carries the plan.
    void checkStart(const CadConverterState &converter);
    // The user's answer to converterMissing: go on with DXF only. A run
    // that needs the converter does not start whatever the answer.
    void answerConverterMissing(bool continueWithDxf);
    // The user's answer to bilingualModeToConfirm.
    void answerBilingualMode(bool accepted);
    // Why the converter is needed: 0 not at all, 1 a DWG input, 2 a DWG
    // output, 3 both.
    static int converterRequirement(const QStringList &inputPaths, CadOutputFormat format);
    // Settles the usage a checkpoint recovered, then calls its argument.
    using RecoveredUsageStep = std::function<void(std::function<void()>)>;
    // The folder's rough estimate of its `pending` inputs against the
    // account's figures, logged; a balance that may not cover it is asked
    // (chargeToConfirm). Going on, `settleRecovered` (if any) runs first,
    // then requestAccess.
    void confirmFolderCharge(const QStringList &pending, const CadAccountFigures &figures,
                             RecoveredUsageStep settleRecovered = {});
    // The user's answer to chargeToConfirm.
    void answerCharge(bool accepted);
    // Usage an earlier run recorded under the checkpoint `files` but never
    // settled is sent again under the run's billing group; `next` runs once
    // the last answer is in, or on a later turn when nothing is to settle.
    // False, and the start ended with failed, when the run cannot go on: an
    // earlier start's answers are still awaited, or a settlement was refused.
    bool settleRecoveredUsage(const QList<BatchCheckpointFile> &files, std::function<void()> next);
    // The sign-in after the start's checks, then the billing preparation
    // with `plan`; a refusal or a cancel ends the run with failed. Nothing
    // happens once the run has stopped or ended.
    void signIn(const std::optional<BatchFilePlan> &plan);
    // The fingerprint a stored run of `settings` is found again by: with
    // the stored font scale, which a later start reads first.
    static QString configFingerprint(CadRunSettings settings);
    // The settings a stored run of `settings` is restored from.
    static QString recoveryPayload(const CadRunSettings &settings);
    // Translation access, then the output names, then the drawing's
    // submission or the folder's start.
    void requestAccess();

    // Output names (CadRunNames.cpp).
    // What the translation of the output names works on: the pending files
    // of the stored folder run `files`, or the one drawing under the AI
    // budget of its approved preflight. With work to do, the drawing's row
    // and the log say so.
    struct OutputNameWork
    {
        QList<OutputNameTranslationItem> items;
        AiBudgetContext budget;
    };
    OutputNameWork beginOutputNames(const QString &inputPath, const QString &outputPath,
                                    const QList<BatchCheckpointFile> &files, bool folder);
    // The translated names go to the pending files of the checkpoint run
    // `batchId`, or name the one drawing's output; returns the output path
    // the run goes on with.
    QString applyOutputNames(const OutputNameTranslationResult &result, const QString &inputPath,
                             const QString &outputPath, const QList<BatchCheckpointFile> &files, bool folder,
                             const QString &batchId);

    // Preflight rows (CadRunPreparation.cpp): one task row per drawing
    // being converted or measured before its task exists, by absolute input.
    QString reservePreflightTask(const QString &inputPath, const QString &displayName, CadRowSelect select);
    QString reservePreflightTask(const QString &inputPath, const QString &displayName, bool select)
    {
        return reservePreflightTask(inputPath, displayName, select ? CadRowSelect::Select : CadRowSelect::Keep);
    }
    // A finished row leaves the run and closes its AI budget.
    void updatePreflightTask(const QString &inputPath, const QString &state, int progress, const QString &stage,
                             bool finished);
    // Every open row's AI budget closes; the rows stay as they are.
    void releasePreflightBudgets();
    // The failure note of a drawing that never became a task; the record is
    // returned even when the note could not be written.
    CadFailureArtifact recordFailure(const QString &inputPath, const QString &expectedOutputPath, const QString &stage,
                                     const QString &code, const QString &reason);

    // Converter work (CadRunConverter.cpp). The converter runs on the global
    // thread pool; its answers come back to the GUI thread while this run
    // lives and no stop has cut them off.
    // Folder inputs into DXF snapshots, smallest first; each joins the queue
    // as its snapshot is ready.
    void startPreconversion(const QList<BatchFileItem> &items);
    // Converts the parked DWG outputs in runs of up to 20, or fewer once
    // nothing else will come.
    void dispatchDeferredOutputs();
    // The converter pool's answer for a run of deferred DWG outputs.
    void handleDeferredOutputResults(const QStringList &taskIds, const QList<DwgConversionResult> &results,
                                     qint64 milliseconds);
    // One deferred DWG output has ended; a failed one falls back to the
    // translated DXF beside the DWG's name.
    void completeDeferredOutput(const QString &taskId, bool success, const QString &error, qint64 milliseconds);
    // Outputs not yet handed to the converter end as cancelled.
    void cancelQueuedDeferredOutputs();
    void releaseSnapshotLease(const QString &inputPath);
    // The epoch answers on their way belong to; a stop, a dropped start or
    // an account change moves it on.
    quint64 replyEpoch() const { return m_epoch; }
    // Stops the pre-conversion's converter run and forgets its cancel flag.
    void cancelPreconversion();
    // The DWG output gate, if this run opened it, closes.
    void closeOutputBatch();

    // Stop (CadRunPreparation.cpp): drawings that never reached the
    // scheduler count as cancelled, queued DWG outputs are cancelled, the
    // preflight rows show the stop and their budgets close. Returns the
    // running tasks to cancel (not those whose settlement is under way).
    QStringList stopQueuedWork();
    // A start that waits for its preparation or access, with no task handed
    // over yet, is dropped (a mandatory update): replies on their way are
    // cut off, converter work cancelled, the approval gone, the run ends and
    // its access request is cancelled. False when no such start waits.
    bool abandonStart();
    // The window's scheduler changed: the tasks handed to the old one are
    // never heard of again, so the run forgets them and ends; the new one's
    // reports come to the run.
    void replaceScheduler(Scheduler *scheduler);
    // The page refers to no stored run any more (archived or cleared): the
    // run's checkpoint run, its running marks and its billing group go.
    void forgetCheckpointRun();
    // Everything of the run back to nothing, for an account change: replies
    // on their way are dropped, converter work and a pending access request
    // cancelled, and the run refers to no checkpoint run any more.
    void resetForAccountChange();

    // The folder queue with its reservations and snapshots; the totals.
    void clearQueue();
    void clearTotals();

    // Reports (CadRunReports.cpp).
    // The report of one drawing; takes the task's billed pages and
    // settlement, so a later run never bills them again, and ends the run's
    // clock.
    TranslationCompletionReport taskReport(const QString &taskId, const QString &outputPath, qint64 elapsedMs,
                                           bool succeeded, bool cancelled, const QStringList &processingHints);
    // Every planned drawing of the folder batch has ended and none waits.
    bool batchEnded() const;
    // DWG outputs of the batch still to be written.
    bool hasDwgOutputsLeft() const;
    // The batch's review summary, its closing log lines and full progress.
    CadReviewSummary announceBatchEnd();
    // The batch's report as of `nowMs`, under the checkpoint run `batchId`,
    // named after the folder `inputPath`.
    TranslationCompletionReport batchReport(const CadReviewSummary &summary, const QString &batchId,
                                            const QString &inputPath, qint64 nowMs) const;
    // The batch's totals, queue, DWG work and work folder, back to nothing;
    // the preflight budgets are the caller's to close first.
    void clearBatch();
    // The folder batch's end once every drawing of it has ended: its waiting
    // DWG outputs go to the converter first (none yet: the batch goes on),
    // then the output gate closes and the review summary and closing log
    // lines come. None while work is left.
    std::optional<CadReviewSummary> endBatchIfDone();
    // The batch's report goes out as reportReady, and the next run starts
    // from nothing: progress, totals, preflight budgets and batch state.
    void publishBatchReport(const TranslationCompletionReport &report);
    // The report of a stored batch an earlier run wrote in full (its files as
    // stored); none when it committed no file.
    static std::optional<TranslationCompletionReport>
    earlierRunReport(const QList<BatchCheckpointFile> &files, const CadRunSettings &settings, const QString &batchId);

    // Run flags: the run goes (active), a stop was asked while it goes,
    // translation access is being asked for its start.
    bool isActive() const { return m_active; }
    bool isStopRequested() const { return m_stopRequested; }
    bool isAccessPending() const { return m_accessPending; }
    void setRunning(bool running, bool stopping)
    {
        m_active = running;
        m_stopRequested = running && stopping;
    }
    void setAccessPending(bool pending) { m_accessPending = pending; }
    // The run's clock, from the click on; 0 once its report has been made.
    qint64 startedMs() const { return m_startedMs; }
    void markStarted(qint64 ms) { m_startedMs = ms; }

    // Preparation: the approved preflight of the drawing being submitted,
    // the preflight rows by absolute input, the billing group and the
    // glossary snapshot fixed with the checkpoint.
    const std::optional<TelvoApp::TranslationBillingPreflight> &approvedPreflight() const
    {
        return m_approvedPreflight;
    }
    const QHash<QString, QString> &preflightTasks() const { return m_preflightTasks; }
    // The preflight row of an input becomes its task; empty when it has none.
    QString takePreflightTask(const QString &inputKey) { return m_preflightTasks.take(inputKey); }
    const CadBillingGroup &billingGroup() const { return m_billingGroup; }
    void setBillingGroupFiles(int files) { m_billingGroup.fileCount = files; }
    const GlossarySnapshot &glossary() const { return m_glossary; }

    // The run's books, read only: tasks, folder queue, converter work, totals.
    const CadRunTasks &tasks() const { return m_tasks; }
    const CadRunQueue &queue() const { return m_queue; }
    const CadRunDwg &dwg() const { return m_dwg; }
    const CadRunTotals &totals() const { return m_totals; }

    // Submission (the window hands each task to the scheduler).
    // The folder deferred DWG outputs stage their DXF in, opened once per run
    // under the checkpoint run `batchId` and held while the run lasts; empty
    // when it cannot be made.
    QString openDeferredWorkFolder(const QString &batchId);
    // A task bound to the checkpoint, or no longer.
    void bindCheckpointTask(const QString &taskId) { m_tasks.checkpoint.insert(taskId); }
    void unbindCheckpointTask(const QString &taskId) { m_tasks.checkpoint.remove(taskId); }
    // The scheduler accepted `taskId`: its configuration, billed pages,
    // deferred DWG output and its place in the folder batch.
    void adoptTask(const QString &taskId, const TaskConfig &config, std::optional<qint64> billedPages,
                   bool batchTask);

Q_SIGNALS:
    // A line of the task log; levels as CadRunLog names them.
    void logLine(const QString &level, const QString &text);
    // A line of the diagnostic log only.
    void diagnosticLine(const QString &level, const QString &text);
    // The folder batch's overall progress in percent.
    void overallProgressChanged(int percent);
    // The report of a drawing that ended alone, of the folder batch, or of
    // an earlier run that already wrote the whole batch.
    void reportReady(const TranslationCompletionReport &report);

    // The task list: a preflight row appears, or a row shows a new state.
    void taskRowAdded(const QString &taskId, const QString &displayName, CadRowSelect select);
    void taskRowChanged(const QString &taskId, const QString &state, int progress, const QString &stage);
    // A preflight row has ended: its AI budget closes.
    void preflightEnded(const QString &taskId);
    // Steps the window keeps: the folder queue may move, the run may have
    // become idle, a task's status or end.
    void batchQueueMayMove();
    void idleCheckNeeded();
    // A progress of -1 leaves the row's own; a duration of -1 shows none.
    void taskStatusChanged(const QString &taskId, TaskStatus status, int progress, const QString &detail,
                           qint64 durationMs);
    void taskOutputWritten(const QString &taskId, const TaskResult &result);
    void taskFailed(const QString &taskId, const QString &error, CadFailureKind kind);
    void taskCancelled(const QString &taskId);
    // A task ended before its usage was measured: the usage observer drops it.
    void taskAbandoned(const QString &taskId, const QString &reason);
    // A task's end reported by the scheduler or the converter has been
    // taken in full.
    void taskEnded(const QString &taskId);
    // A task went to the scheduler; `batchTask`: one of the folder's.
    void taskSubmitted(const QString &taskId, const TaskConfig &config, bool batchTask);
    // The drawing's estimate differs from the one an earlier attempt
    // recorded: the window asks and answers through answerChangedEstimate.
    void changedEstimateToConfirm(qint64 recordedUnits, qint64 units, qint64 points);
    // No converter is installed: `requirement` as converterRequirement
    // says; with 0 the user may go on with DXF only. The window asks and
    // answers through answerConverterMissing.
    void converterMissing(const QString &inputPath, int requirement);
    // Bilingual output keeps the original text: the window asks and answers
    // through answerBilingualMode.
    void bilingualModeToConfirm();
    // The start's checks passed, its clock runs and it goes: the window
    // shows it going; the run signs in next. `plan` is the folder's.
    void startChecked(const QString &inputPath, const std::optional<BatchFilePlan> &plan);
    // The folder's rough estimate may exceed the balance: the window asks
    // and answers through answerCharge.
    void chargeToConfirm(const CadRoughEstimate &estimate, qint64 balancePoints);
    // The single drawing's output is named after its translated name.
    void outputNamed(const QString &outputPath);
    // The folder batch has its queue; its drawings are measured next.
    void folderOpened();
    // The run stopped before its drawings went to the scheduler.
    void failed(const CadRunFailure &failure);
    // The run has ended: nothing of it runs or waits. `stopped`: a stop was
    // asked; the run archives its checkpoint run next.
    void runIdle(bool stopped);
    // A stop was asked: the run waits for its tasks' cancellation. Said
    // before any task is cancelled.
    void stopAsked();
    // The run's checkpoint run was archived with its batch.
    void checkpointRunClosed(const QString &batchId);
    // A single drawing's run, a stopped run or a start that closes its
    // checkpoint run has ended: the run archived its checkpoint run, if it
    // had one (as far as the store let it), and refers to none any more.
    void checkpointRunEnded();
    // Every drawing of the folder batch has ended: the window closes it.
    void batchEndReached();
    // The batch waits for points: the window tells the user.
    void balancePaused(const BatchFileItem &item, const TelvoCommerce::BillingEstimate &estimate,
                       qint64 availablePoints);
    // A drawing's estimate differs from the one the checkpoint recorded: the
    // window asks the user and answers through answerChangedUnits.
    void changedUnitsToConfirm(const CadPendingBatchFile &candidate, qint64 recordedUnits, qint64 units,
                               qint64 points, quint64 epoch, const QString &batchId);

private:
    // The estimate the user is asked about, with the replies it belongs to.
    struct EstimateToConfirm
    {
        TelvoApp::TranslationBillingPreflight preflight;
        QString file;
        quint64 epoch = 0;
    };
    // The folder charge the user is asked about.
    struct ChargeToConfirm
    {
        RecoveredUsageStep settleRecovered;
        quint64 epoch = 0;
    };
    void continueAfterCharge(RecoveredUsageStep settleRecovered);
    // Opens (or finds again) the checkpoint run of the run's input under the
    // signed-in account `accountScope`, with the billing group and the
    // glossary snapshot it translates with. A folder's `plan` is made here
    // when not given.
    CheckpointOpen openCheckpointRun(const QString &accountScope, const QString &configFingerprint,
                                     const QString &resumePayload, std::optional<BatchFilePlan> plan = std::nullopt);
    // Signed in: the checkpoint run opens (resumed or new), the usage an
    // earlier run left unsettled is settled, then the folder's charge is
    // asked or the one drawing estimated. A stored run with nothing left
    // ends with its earlier report, or as nothing to translate.
    void prepareBilling(std::optional<BatchFilePlan> plan);
    bool reportEarlierRun(const QString &batchId);
    // The run neither goes nor waits for its access any more.
    void standDown()
    {
        m_accessPending = false;
        setRunning(false, false);
    }
    void endNothingToTranslate(int missingFiles);
    // The checkpoint run is archived under the run's account, its glossary
    // snapshot dropped, then checkpointRunEnded; the run refers to it no
    // more either way.
    void archiveCheckpointRun();
    // The archive step of both ends: the checkpoint run is archived under
    // the account the run opened it under (a stored run the page went on
    // with belongs to the signed-in one) and the run refers to it no more,
    // its billing group closed, either way. A refusal is logged with
    // `warning` (%1 the run, %2 the store's error). Returns the run's id.
    QString archiveAndForget(const QString &warning);
    enum class StartAsk { None, Converter, Bilingual };
    void askBilingualMode();
    void acceptStart();
    // A reply of `epoch` to a start step that no longer counts: the run
    // waits for nothing of it and ends when nothing else runs.
    bool startReplyDropped(quint64 epoch);
    void handleEstimateReply(const TelvoApp::TranslationBillingController::PreflightResult &result,
                             const QString &file, qint64 recordedUnits, quint64 epoch);
    void approveEstimate(const TelvoApp::TranslationBillingPreflight &preflight, const QString &file);
    void translateOutputNames();
    void submitStart(const QString &outputPath);
    // The start ends before any drawing went out: the preflight row of the
    // run's input shows why (none when `state` is empty), then failed.
    void endStart(const QString &state, const QString &stage, CadRunFailure::Kind kind, CadRunFailure::Box box,
                  const QString &title, const QString &text, bool archive);
    void endStart(const CadRunFailure &failure)
    {
        endStart(QString(), QString(), failure.kind, failure.box, failure.title, failure.text, failure.archive);
    }

    enum class BatchPreflightEnd { BillingFailed, MissingResult, Declined, CheckpointFailed };
    // errorCode: the measurement's code, telling a drawing that could not be
    // read from a billing fault.
    void endBatchPreflight(const BatchFileItem &item, BatchPreflightEnd end, const QString &error,
                           const QString &errorCode = QString());
    void approveBatchPreflight(const CadPendingBatchFile &candidate, const QString &batchId);
    bool repliesCutOff(quint64 epoch) const;
    // A billing answer of recovered usage goes into its checkpoint file; the
    // last one lets the start go on. False when the answer is not one.
    bool takeRecoveredSettlement(const QString &key, const TelvoCommerce::BillingSettlement &settlement);
    void parkDeferredTask(const QString &taskId, const TaskResult &result, const QString &batchId);
    // A task that failed (with `error`) or was cancelled leaves the run's
    // books: lease, DWG output, checkpoint mark, reservation and billing.
    void dropEndedTask(const QString &taskId, TaskStatus status, const QString &error, const QString &batchId);
    // The single drawing's report of a failed or cancelled task.
    TranslationCompletionReport unwrittenReport(const QString &taskId, const TaskConfig &config, bool cancelled);

    void handlePreconversionResults(const QList<BatchFileItem> &items, const QList<DwgBatchConversionResult> &results,
                                    quint64 epoch, qint64 milliseconds);
    void finishPreconversion(quint64 epoch, const std::shared_ptr<std::atomic<bool>> &cancel);

    // A report for the user goes out as reportReady.
    void publishReport(const TranslationCompletionReport &report) { Q_EMIT reportReady(report); }
    void closeBillingGroup() { m_billingGroup = CadBillingGroup(); }
    // Answers of converter work and preparation still on their way are
    // dropped from now on (a stop, a dropped start, an account change).
    void cutOffReplies() { ++m_epoch; }
    // The run's end: the DXF snapshots its converter made for the folder
    // are let go.
    void releaseSnapshots();

    friend class CadRunInternals; // tests read and set the run's books

    std::optional<CadRunSettings> m_settings;
    CadRunServices m_services;
    QString m_batchId;
    QString m_accountScope;
    bool m_endsWired = false;
    bool m_drives = false;
    quint64 m_epoch = 0;

    bool m_active = false;
    bool m_stopRequested = false;
    bool m_accessPending = false;
    qint64 m_startedMs = 0;
    std::optional<EstimateToConfirm> m_estimateToConfirm;
    std::optional<ChargeToConfirm> m_chargeToConfirm;
    StartAsk m_startAsk = StartAsk::None;
    int m_converterRequirement = 0;
    std::optional<BatchFilePlan> m_startPlan;

    std::optional<TelvoApp::TranslationBillingPreflight> m_approvedPreflight;
    QHash<QString, QString> m_preflightTasks;
    CadBillingGroup m_billingGroup;
    GlossarySnapshot m_glossary;

    CadRunTasks m_tasks;
    CadRunQueue m_queue;
    CadRunDwg m_dwg;
    CadRunTotals m_totals;
};
