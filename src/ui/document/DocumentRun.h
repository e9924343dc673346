#pragma once

#include "batch/BatchCheckpointTypes.h"
#include "billing/control/TranslationBillingController.h"
#include "commerce/backend/CommerceRecords.h"
#include "records/DocumentTaskTypes.h"
#include "records/GlossaryTypes.h"
#include "ui/views/TranslationCompletionReport.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class BatchCheckpointStore;
class DeepSeekTranslator;
class DocumentScheduler;
class GlossaryRepository;

namespace TelvoApp {
class BillingShadowObserver;
class TranslationAccessController;
} // namespace TelvoApp

namespace TelvoCommerce {
class AccountService;
} // namespace TelvoCommerce

// The document page's settings for one run, taken once when the user starts
// it. Every step of the run reads this record, never the widgets: a setting
// changed while the run lasts applies to the next run. The checkpoint's
// fingerprint and resume payload are made from it.
struct DocumentRunSettings
{
    // Absolute paths as the page showed them at the start.
    QString inputPath;
    QString outputPath;
    bool folder = false;
    bool outputPathAutomatic = true;
    QString sourceLanguage;
    QString targetLanguage;
    int writeMode = 0; // DocumentTranslationMode
    int pdfChannel = 2;
    QString targetFont;
    int presentationFontScale = 100;
    // The processing mode: 1 one file at a time, else parallel tasks.
    int processingConcurrency = 3;
    bool translateFileNames = false;
    // What the page found at the click: whether a PDF is among the inputs,
    // and whether the run resumes a restored checkpoint run (which asks no
    // PDF question).
    bool hasPdf = false;
    bool resumed = false;

    // The checkpoint's configuration fingerprint (lower-case SHA-256) and
    // the payload a recovery restores the page from.
    QString configFingerprint() const;
    QString recoveryPayload() const;
    // One document's task: `inputPath` and `outputPath` of one file of the
    // run; the glossary is the caller's.
    DocumentTaskConfig taskConfig(const QString &inputPath, const QString &outputPath) const;
};

// Where a run files what it keeps besides its outputs: the checkpoint store,
// the glossary snapshots of its checkpoint runs and the account they belong
// to. Borrowed from the page's wiring; any may be null.
struct DocumentRunServices
{
    BatchCheckpointStore *checkpoints = nullptr;
    GlossaryRepository *glossary = nullptr;
    TelvoCommerce::AccountService *account = nullptr;
    TelvoApp::TranslationBillingController *billing = nullptr;
    DocumentScheduler *scheduler = nullptr;
    DeepSeekTranslator *translator = nullptr;
    TelvoApp::TranslationAccessController *access = nullptr;
    TelvoApp::BillingShadowObserver *shadow = nullptr;
};

// One run of the document page, from the click to its report: the settings
// it was started with, its checkpoint run and billing group, the folder's
// tasks and totals, and the report built from them. The page builds one at
// each click and calls start(); from then on the run steps itself: the PDF
// question, sign-in, checkpoint open or resume, glossary snapshot, recovered
// outputs, estimate, access, output names and submission, then each task's
// end from the scheduler (checkpoint row, settlement, count, report) and the
// end of its folder batch. It tells the page by signals; what needs the user
// goes out as a request (pdfConfirmationRequested) the page answers with a
// call (answerPdfConfirmation). A run without settings stands for a page
// where no run was started. GUI thread only; every service answer carries
// the run's step epoch, and an answer of an older epoch only ends the
// preparation.
class DocumentRun : public QObject
{
    Q_OBJECT

public:
    DocumentRun() = default;
    explicit DocumentRun(DocumentRunSettings settings, DocumentRunServices services = {})
        : m_settings(std::move(settings)), m_services(services)
    {
    }
    // The services of a run the page has not started (or set up later).
    void setServices(DocumentRunServices services) { m_services = services; }
    // The output a run without settings reports (the page's field).
    void setIdleOutputPath(const QString &path) { m_idleOutput = path; }

    // Preparation. start() asks the PDF question when one is due and waits
    // for its answer; a refused question ends the run before anything is
    // asked of a service (no sign-in, no estimate, no charge).
    void start();
    void answerPdfConfirmation(bool proceed);
    // A stop the user asked for: the steps in flight come to nothing, the
    // tasks are cancelled, and the run ends once none is left.
    void stop();
    // The preparation ends without a word (a mandatory update, an account
    // change): pending access requests are cancelled.
    void cancelPreparation();
    // The preparation ends as the page loses its scheduler; the services are
    // left alone.
    void endPreparation();
    bool isPreparing() const { return m_preparing; }
    // Outputs of an earlier process whose settlements have not answered yet.
    qint32 pendingRecoveredSettlements() const { return m_pendingRecovered; }

    // Null for a run that was not started by a click.
    const DocumentRunSettings *settings() const { return m_settings ? &*m_settings : nullptr; }
    // The output the run writes: the settings' own, or the one the name
    // translation gave a single file.
    QString outputPath() const { return m_renamedOutput.isEmpty() && m_settings ? m_settings->outputPath
                                                                                  : m_renamedOutput; }
    void renameOutput(const QString &path) { m_renamedOutput = path; }

    // The checkpoint run this run writes to; empty for none.
    QString batchId() const { return m_batchId; }
    void bindCheckpoint(const QString &batchId) { m_batchId = batchId; }

    // The billing group of a folder run, named after its folder.
    void openBillingGroup(const QString &inputPath, const QString &rootName);
    void setBillingGroupFiles(qint32 files) { m_groupFiles = files; }
    bool billingGroupActive() const { return m_groupActive; }
    // The checkpoint run and the billing group end with the run's archive.
    void closeCheckpoint();

    // The glossary the run's checkpoint run was started with.
    void fixGlossary(GlossarySnapshot snapshot) { m_glossary = std::move(snapshot); }
    const GlossarySnapshot &glossary() const { return m_glossary; }
    // One file's task under `settings`, with the run's glossary: the fixed
    // one of a checkpoint run, else the repository's terms of now.
    DocumentTaskConfig taskConfig(const DocumentRunSettings &settings, const QString &inputPath,
                                  const QString &outputPath) const;
    // Plans the folder (from the checkpoint rows of a resumed run), makes
    // its output folders and submits its files under `preflight`. Refused:
    // nothing to do, noticeRequested told why; NoneAccepted: the scheduler
    // took none (logged). Either way the page ends the run.
    enum class FolderSubmission { Submitted, Refused, NoneAccepted };
    FolderSubmission submitFolder(const TelvoApp::TranslationBillingPreflight *preflight);
    // Submits one file to the scheduler: its checkpoint row dispatched and
    // bound, its billing registered under `preflight`, a PDF's credential
    // snapshot taken; `budgetKey` (empty for none) is the name budget the
    // task adopts as its id. The accepted task id, empty when refused (the
    // row failed, the registration gone, the reason in the log).
    QString submitTask(const DocumentTaskConfig &config, const QString &displayName, bool batchMode,
                       const TelvoApp::TranslationBillingPreflight *preflight, const QString &budgetKey);
    // Tasks the scheduler accepted: shown as `displayName`; a PDF task's
    // engine lines reach the user's log; a batch task counts into the folder.
    void addTask(const QString &taskId, const QString &displayName, bool pdf, bool batchMode);
    void addPdfTask(const QString &taskId) { m_pdfTasks.insert(taskId); }
    void dropPdfTask(const QString &taskId) { m_pdfTasks.remove(taskId); }
    bool isPdfTask(const QString &taskId) const { return m_pdfTasks.contains(taskId); }
    // A task bound to a row of the run's checkpoint.
    void bindCheckpointTask(const QString &taskId) { m_checkpointTasks.insert(taskId); }
    void unbindCheckpointTask(const QString &taskId) { m_checkpointTasks.remove(taskId); }
    bool hasActiveTasks() const { return !m_activeTasks.isEmpty(); }
    bool awaitsSettlement(const QString &taskId) const { return m_pendingSettlement.contains(taskId); }
    bool isAwaitingSettlement() const { return !m_pendingSettlement.isEmpty(); }
    // The tasks an earlier run of the page left going keep their books here.
    void takeOpenTasks(DocumentRun &earlier);
    // The page forgets the tasks it shows (scheduler swapped, page cleared).
    void forgetTasks();

    // A task's news from the scheduler.
    void taskProgress(const QString &taskId, int percent, const QString &stage);
    void taskCompleted(const QString &taskId, const DocumentTaskResult &result);
    void taskFailed(const QString &taskId, const QString &errorMessage);
    void taskCancelled(const QString &taskId);
    // The billing answer of a task waiting for it.
    void settlementFinished(const QString &taskId, const TelvoCommerce::BillingSettlement &settlement);
    // A task's end: a folder task counts into the batch, another one ends
    // with taskEnded.
    void endTask(const QString &taskId, bool succeeded, bool cancelled);
    // The single file's report of `taskId` with its billed units and
    // settlement; the run's clock stops.
    TranslationCompletionReport taskReport(const QString &taskId, const QString &outputPath, qint64 elapsedMs,
                                           bool succeeded, bool cancelled, const QStringList &hints,
                                           const QList<DocumentReviewRecord> &reviewRecords, bool needsReview,
                                           bool incomplete);
    // Archives the run's checkpoint run (checkpointArchived follows).
    void archiveCheckpoint();

    // The run's clock, from the click on.
    void setStartedMs(qint64 ms) { m_startedMs = ms; }

    // Folder tasks. A batch of `planned` files writing below `outputFolder`.
    void openFolderBatch(qint32 planned, const QString &outputFolder);
    void addFolderTask(const QString &taskId);
    bool isFolderTask(const QString &taskId) const { return m_folderTasks.contains(taskId); }
    bool hasFolderTasks() const { return !m_folderTasks.isEmpty(); }
    // A file the scheduler refused counts as done and failed from the start.
    void countRefusedFile();
    // A task's progress (progressChanged follows); false when it is not one
    // of the batch's.
    bool setTaskProgress(const QString &taskId, int percent);
    // The batch's progress in percent; -1 without a planned file.
    int overallProgress() const;
    // A folder task's end (progressChanged follows); false when it was not
    // one of the batch's. Once no folder task is left the batch ends: its
    // log line, its report, its checkpoint archived, then folderFinished.
    bool endFolderTask(const QString &taskId, bool succeeded, bool cancelled);
    qint32 plannedFiles() const { return m_planned; }
    qint32 failedFiles() const { return m_failed; }
    qint32 cancelledFiles() const { return m_cancelled; }
    QString outputFolder() const { return m_outputFolder; }

    // A written folder file into the totals: its billed units, settlement,
    // review records and character counts.
    void addFolderOutput(const DocumentTaskResult &result, qint64 billedUnits,
                         const TelvoCommerce::BillingSettlement &settlement);
    void addHint(const QString &hint) { m_hints << hint; }

    // What an earlier run of a resumed folder wrote, counted into its report.
    void countEarlierPart(const BatchWrittenTally &written);
    // The folder batch's report as of `nowMs`, named after the run's folder
    // (`baseName`), under its checkpoint run.
    TranslationCompletionReport folderReport(const QString &baseName, qint64 nowMs);
    // The report of a run whose files an earlier process all ended, read
    // from its checkpoint rows; none when no file was written.
    static std::optional<TranslationCompletionReport> earlierRunReport(const QList<BatchCheckpointFile> &files,
                                                                       const QString &outputPath,
                                                                       const QString &baseName,
                                                                       const QString &batchId);
    // The single file's report of `taskId`, billed `units` and settled as
    // `settlement`.
    TranslationCompletionReport fileReport(const QString &taskId, const QString &outputPath, qint64 elapsedMs,
                                           bool succeeded, bool cancelled, const QStringList &hints,
                                           const QList<DocumentReviewRecord> &reviewRecords, bool needsReview,
                                           bool incomplete, qint64 units,
                                           const TelvoCommerce::BillingSettlement &settlement) const;

    // The folder counters, progress and output folder back to nothing.
    void resetCounters();
    // The review, billing and hint totals back to nothing.
    void resetTotals();

Q_SIGNALS:
    // The folder batch's progress in percent.
    void progressChanged(int percent);
    // A line for the user's log ("INFO", "WARNING", ...).
    void logLine(const QString &level, const QString &text);
    // The folder batch ended with `report`; `clean` when no file failed or
    // was cancelled.
    void folderFinished(const TranslationCompletionReport &report, bool clean);
    // The scheduler accepted a task: a new row in the task list.
    void taskAdded(const QString &taskId, const QString &displayName, bool batchMode);
    // A task's row in the task list.
    void taskChanged(const QString &taskId, const QString &state, int percent, const QString &stage,
                     qint64 elapsedMs);
    // A line for the diagnostic log only.
    void diagnosticLine(const QString &level, const QString &text);
    // A single file's report.
    void fileFinished(const TranslationCompletionReport &report);
    // A single file was written whole.
    void outputWritten();
    // A task that is not a folder task ended.
    void taskEnded();
    // A message the user must see before the report (QMessageBox::Icon).
    void noticeRequested(int icon, const QString &title, const QString &text);
    // The checkpoint run was archived (or forgotten).
    void checkpointArchived();

    // The run needs a yes or no before it asks anything of a service; the
    // page answers with answerPdfConfirmation.
    void pdfConfirmationRequested(const QString &title, const QString &text);
    // The user's start stands: the run is an attempt from here on.
    void attemptStarted();
    // The preparation began (the page shows a running run) ...
    void preparationStarted();
    // ... or the run has nothing going any more: the page shows it idle.
    void runIdle();
    // The checkpoint run is open and its glossary fixed: a restored run has
    // been taken up.
    void checkpointOpened();
    // The name translation gave the single file another output.
    void outputRenamed(const QString &path);
    // The run's files went to the scheduler.
    void submitted();
    // An earlier process wrote every output of the run: its report.
    void earlierRunFinished(const TranslationCompletionReport &report);

private:
    // Preparation steps, each with the epoch it was started in.
    void begin();
    // stop() raises the epoch too: no step of a stopped run is current.
    bool isCurrent(quint64 epoch) const { return epoch == m_epoch; }
    void abandonPreparation();
    void failPreparation(int icon, const QString &title, const QString &text, bool archive);
    void handleSignIn(quint64 epoch, bool ok, const QString &errorCode, const QString &errorMessage);
    void prepareCheckpoint(quint64 epoch);
    bool fixGlossary(const QString &domain, bool emptyForResumedFolder);
    // Settles the outputs an earlier process wrote but did not settle, then
    // runs `then` if the run is still in step `epoch`.
    void resumeCheckpointBilling(const QList<BatchCheckpointFile> &files, quint64 epoch, std::function<void()> then);
    void settleRecovered(const BatchCheckpointFile &file, const QString &taskId,
                         const TelvoCommerce::BillingSettlement &settlement);
    bool reportEarlierRun();
    void finishNothingToTranslate(int missingFiles);
    void requestPreflight(const QStringList &pendingInputs, TelvoCommerce::BillingScene scene,
                          const QHash<QString, QString> &operationIds, quint64 epoch);
    void handlePreflight(quint64 epoch, const TelvoApp::TranslationBillingController::PreflightResult &result);
    void handleAccess(quint64 epoch, bool ok, const QString &errorCode, const QString &errorMessage);
    void translateOutputNames(quint64 epoch);
    void continueTranslation(quint64 epoch, const QString &outputPath);
    // One file to the scheduler under the run's estimate; a single file
    // adopts the name budget its output name was translated under.
    QString submitFile(const DocumentTaskConfig &config, const QString &displayName, bool batchMode);
    void releaseNameBudget(const QString &key);

    // The end of the folder batch, once its last task has ended.
    void finishFolder();
    bool isCheckpointTask(const QString &taskId) const;
    void forgetTask(const QString &taskId);
    void finalizeTask(const QString &taskId, const DocumentTaskResult &result);
    void finishUntranslatableTask(const QString &taskId);
    // A task that ends with no output: its checkpoint row fails with
    // `message`, and the run forgets it.
    void dropTaskWithoutOutput(const QString &taskId, const QString &message);
    QString taskName(const QString &taskId) const;
    QString reportOutputPath() const;
    qint64 elapsedNow() const;
    void markError(bool ok, const QString &error);

    friend class DocumentPageProbe; // tests read and set the run's books

    std::optional<DocumentRunSettings> m_settings;
    DocumentRunServices m_services;
    quint64 m_epoch = 0;
    bool m_preparing = false;
    bool m_stopping = false;
    bool m_awaitingPdfAnswer = false;
    std::optional<TelvoApp::TranslationBillingPreflight> m_preflight;
    QString m_nameBudgetKey;
    QString m_nameBudgetInput;
    QHash<QString, BatchCheckpointFile> m_recovered;
    qint32 m_pendingRecovered = 0;
    std::function<void()> m_afterRecovered;
    QString m_renamedOutput;
    QString m_idleOutput;
    GlossarySnapshot m_glossary;
    QHash<QString, DocumentTaskResult> m_pendingSettlement;
    QHash<QString, qint64> m_registeredUnits;
    QHash<QString, TelvoCommerce::BillingSettlement> m_settlements;
    QHash<QString, QString> m_taskNames;
    QSet<QString> m_activeTasks;
    QSet<QString> m_pdfTasks;
    QSet<QString> m_checkpointTasks;
    QSet<QString> m_checkpointRunning;
    QString m_batchId;
    QString m_groupName;
    qint32 m_groupFiles = 0;
    bool m_groupActive = false;
    qint64 m_startedMs = 0;

    QSet<QString> m_folderTasks;
    QHash<QString, qint32> m_progress;
    qint32 m_planned = 0;
    qint32 m_finished = 0;
    qint32 m_failed = 0;
    qint32 m_cancelled = 0;
    QString m_outputFolder;

    qint32 m_reviewFiles = 0;
    bool m_needsReview = false;
    qint64 m_translatableCharacters = 0;
    qint64 m_retainedCharacters = 0;
    qint64 m_billedUnits = 0;
    qint64 m_chargedPoints = 0;
    // What an earlier run of a resumed folder wrote: its files, units and
    // points count into the report.
    BatchWrittenTally m_earlier;
    qint64 m_balance = 0;
    bool m_balanceKnown = false;
    bool m_settlementDeferred = false;
    bool m_settlementRejected = false;
    QStringList m_hints;
    QList<DocumentReviewRecord> m_reviewRecords;
};
