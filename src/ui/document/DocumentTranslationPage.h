#pragma once

#include "batch/BatchCheckpointTypes.h"
#include "billing/control/TranslationBillingController.h"
#include "billing/meter/BillingUsageMeasurement.h"
#include "commerce/backend/CommerceRecords.h"
#include "records/DocumentTaskTypes.h"
#include "records/GlossaryTypes.h"
#include "ui/document/DocumentRun.h"
#include "ui/views/TranslationCompletionReport.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class BatchCheckpointStore;
class DeepSeekTranslator;
class DocumentScheduler;
class GlossaryRepository;
class QCheckBox;
class QComboBox;
class QFontComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class SearchableLanguageComboBox;
class TranslationPageView;
class TranslationTaskPanel;
struct BatchRecoveryRun;

namespace TelvoApp {
class BillingShadowObserver;
class TranslationAccessController;
} // namespace TelvoApp

namespace TelvoCommerce {
class AccountService;
} // namespace TelvoCommerce

// The work surface that translates Office documents (DOCX, XLSX, PPTX) and
// PDF documents: one file, or a folder tree. It keeps its options in the
// settings store, checks a start, signs the user in, opens or resumes the
// batch checkpoint, gets the billing preflight approved and translation
// access granted, submits the files to the document scheduler, settles each
// finished task and emits one completion report per run.
//
// Each click builds a `DocumentRun` from the controls; the run's steps read
// that record, its checkpoint run and its totals, never the controls, which
// stay locked (and drops refused) while the run goes.
//
// Ownership: every service is borrowed (the main window owns them and keeps
// them alive longer than the page); the widgets belong to the page view.
// Threads: GUI thread only. Every asynchronous answer (sign-in, preflight,
// access, name translation, tasks, settlements) arrives on the GUI thread and
// carries the generation of its request; a raised `runGeneration` (a start,
// a stop, a mandatory update, an account change) turns older answers into
// no-ops that only restore the idle state.
class DocumentTranslationPage : public QWidget
{
    Q_OBJECT

public:
    // Replaceable file dialogs (tests, shots): (parent, title, start path,
    // filter) -> the chosen path, empty when cancelled. The folder dialog
    // ignores the filter.
    using PathDialog = std::function<QString(QWidget *, const QString &, const QString &, const QString &)>;

    explicit DocumentTranslationPage(QWidget *parent = nullptr);
    ~DocumentTranslationPage() override;

    // Services.
    void setScheduler(DocumentScheduler *scheduler);
    void setTranslator(DeepSeekTranslator *translator);
    void setTranslationAccessController(TelvoApp::TranslationAccessController *controller);
    void setBatchCheckpointContext(BatchCheckpointStore *store, TelvoCommerce::AccountService *accountService);
    void setBillingShadowObserver(TelvoApp::BillingShadowObserver *observer);
    void setTranslationBillingController(TelvoApp::TranslationBillingController *controller);
    void setGlossaryRepository(std::shared_ptr<GlossaryRepository> repository);

    // Options mirrored by the main window.
    void setProcessingConcurrency(int concurrency);
    int processingConcurrency() const;
    void setFolderInputMode(bool folder);
    bool folderInputMode() const { return folderMode; }
    void setTranslateFileNames(bool enabled);
    bool translateFileNames() const;

    // Input and output. While a run goes the input stays the run's: a new
    // path is refused (acceptDroppedPath says so in a box).
    void setInputPath(const QString &path);
    bool acceptDroppedPath(const QString &path);
    // A run is being prepared or runs; its settings are locked.
    bool isRunBusy() const { return running || preparing; }
    bool acceptsPath(const QString &path) const;
    void refreshAutomaticOutputPath();
    void setFileDialogs(PathDialog openFile, PathDialog openFolder, PathDialog saveFile);

    // Start button and run state.
    void setTranslationRunningUi(bool running, bool stopping);
    void refreshResumeButton();
    void setMandatoryUpdateRequired(bool required);
    bool hasUnfinishedTranslation() const;
    // A finished task's or a recovered file's settlement has not answered yet.
    bool isAwaitingSettlement() const { return m_run->isAwaitingSettlement() || pendingRecoveredSettlements > 0; }
    void appendLog(const QString &level, const QString &text);
    void clearPage();

    // Identity of a run: the input fingerprint (lower-case SHA-1; empty when
    // there is nothing to translate), the checkpoint's configuration
    // fingerprint (lower-case SHA-256) and the payload the controls are
    // restored from.
    QString inputFingerprint(const QString &inputPath, const QString &outputPath, bool *hasPdf = nullptr) const;
    QString batchConfigFingerprint() const;
    QString recoveryPayload() const;
    // Puts the controls back as the run had them and schedules its start;
    // false (and no message) when the run cannot be restored here.
    bool restoreRecoveryRun(const BatchRecoveryRun &run);

    // Stop and account change.
    void requestStopTranslation();
    void archiveActiveCheckpoint();
    void resetForAccountChange(const QString &accountScope);

public Q_SLOTS:
    void chooseFile();
    void chooseFolder();
    void chooseOutput();
    void startTranslation();

Q_SIGNALS:
    void inputModeChanged(bool folderMode);
    void processingConcurrencyChanged(int concurrency);
    void translateFileNamesChanged(bool enabled);
    void translationAttemptStarted();
    void completionReportReady(const TranslationCompletionReport &report);
    void mandatoryUpdateRequested();

private:
    friend class DocumentPageProbe; // tests read the run state

    void buildControls();
    void connectControls();
    int fontScaleRuleValue() const;
    QString sourceCode() const;
    QString targetCode() const;
    int writeMode() const;
    int pdfChannel() const;
    QString targetFontFamily() const;
    void selectReplaceMode();
    QString accountScope() const;
    // The controls as a run would take them now.
    DocumentRunSettings captureRunSettings() const;
    // The settings the run's steps read: the started run's, else the controls'.
    DocumentRunSettings runSettings() const;
    void lockSettings(bool locked);
    // A settings change while no run goes forgets the idle checkpoint run;
    // false (nothing to do) while a run goes.
    bool forgetIdleCheckpoint();
    // Changes made while a run went, applied to the page once it has ended.
    enum DeferredChange { DeferredFontScale = 1, DeferredOutput = 2 };
    void applyDeferredChanges();
    void connectScheduler();

    // Run preparation.
    void abandonPreparation(bool stoppingAtArrival);
    void handleSignInReply(const QString &inputPath, const QString &outputPath, quint64 generation, bool ok,
                           const QString &errorCode, const QString &errorMessage);
    void prepareBillingAndContinue(const QString &inputPath, const QString &outputPath, quint64 generation);
    bool fixRunGlossary(const QString &domain, bool emptyForResumedFolder);
    bool resumeCheckpointBilling(const QList<BatchCheckpointFile> &files, std::function<void()> continuation);
    void requestPreflight(const QStringList &pendingInputs, TelvoCommerce::BillingScene scene,
                          const QHash<QString, QString> &operationIds, const QString &inputPath,
                          const QString &outputPath, quint64 generation);
    void handlePreflightReply(const QString &inputPath, const QString &outputPath, quint64 generation,
                              const TelvoApp::TranslationBillingController::PreflightResult &result);
    void handleAccessReply(const QString &inputPath, const QString &outputPath, quint64 generation, bool ok,
                           const QString &errorCode, const QString &errorMessage);
    void finishNothingToTranslate(int missingFiles);
    // An earlier process wrote every output of the run but ended before its
    // report: the report from the checkpoint, and the run archived.
    bool showEarlierRunReport(const QString &batchId, const QString &inputPath, const QString &outputPath);
    bool runIsCurrent(quint64 generation) const;

    // Output names and submission.
    void translateOutputNamesAndContinue(const QString &inputPath, const QString &outputPath, quint64 generation);
    void continueTranslation(const QString &inputPath, const QString &outputPath, quint64 generation);
    void submitFolder(const QString &inputPath);
    DocumentTaskConfig taskConfig(const QString &inputPath, const QString &outputPath) const;
    QString submit(const DocumentTaskConfig &config, const QString &displayName, bool batchMode);
    void releasePendingFileNameBudget(const QString &key);
    void stopRunWithBox(int icon, const QString &title, const QString &text);

    // Task results and settlement.
    void handleTaskProgress(const QString &taskId, int percent, const QString &stage);
    void handleTaskLog(const QString &taskId, const QString &level, const QString &message);
    void handleTaskDiagnostic(const QString &taskId, const QString &level, const QString &message);
    void handleTaskCompleted(const QString &taskId, const DocumentTaskResult &result);
    void handleTaskFailed(const QString &taskId, const QString &errorMessage);
    void handleTaskCancelled(const QString &taskId);
    void handleTaskSettlementFinished(const QString &taskId, const TelvoCommerce::BillingSettlement &settlement);
    void handleObservationReady(const QString &taskId, const TelvoApp::BillingUsageMeasurement &measurement);
    void handleObservationFailed(const QString &taskId, const QString &errorCode, const QString &message);

    // Completion report.
    void finishBatch(const QString &taskId, bool succeeded, bool cancelled);
    // A task that was not a folder task ended: the page goes idle once none is left.
    void showTaskEnd();
    // The run's folder batch ended: the page shows it.
    void showFolderEnd(const TranslationCompletionReport &report, bool clean);
    // Makes `run` the page's current run and listens to it; with
    // `keepOpenTasks` the tasks still going keep their books in it.
    void adoptRun(std::unique_ptr<DocumentRun> run, bool keepOpenTasks = false);
    DocumentRunServices runServices() const;
    void updateBatchProgress();
    void resetBatchAccumulators();

    PathDialog openFileDialog;
    PathDialog openFolderDialog;
    PathDialog saveFileDialog;

    DocumentScheduler *scheduler = nullptr;
    DeepSeekTranslator *translator = nullptr;
    TelvoApp::TranslationAccessController *accessController = nullptr;
    TelvoApp::TranslationBillingController *billingController = nullptr;
    TelvoApp::BillingShadowObserver *shadowObserver = nullptr;
    BatchCheckpointStore *checkpointStore = nullptr;
    TelvoCommerce::AccountService *accountService = nullptr;
    std::shared_ptr<GlossaryRepository> glossaryRepository;

    TranslationPageView *pageView = nullptr;
    QLineEdit *inputPathEdit = nullptr;
    QLineEdit *outputPathEdit = nullptr;
    SearchableLanguageComboBox *sourceLanguageCombo = nullptr;
    SearchableLanguageComboBox *targetLanguageCombo = nullptr;
    QComboBox *writeModeCombo = nullptr;
    QCheckBox *translateFileNamesCheck = nullptr;
    QFontComboBox *targetFontCombo = nullptr;
    QSpinBox *presentationFontScaleSpin = nullptr;
    QComboBox *processingModeCombo = nullptr;
    QComboBox *pdfChannelCombo = nullptr;
    QPushButton *startButton = nullptr;
    TranslationTaskPanel *taskPanel = nullptr;

    std::optional<TelvoApp::TranslationBillingPreflight> preflight;
    QString pendingFileNameBudgetKey;
    QString pendingFileNameBudgetInput;

    // Never null: the run being prepared or going, or the last one.
    std::unique_ptr<DocumentRun> m_run;
    QHash<QString, BatchCheckpointFile> recoveredSettlements;
    qint32 pendingRecoveredSettlements = 0;
    std::function<void()> afterRecoveredSettlements;

    bool automaticOutputPath = true;
    int deferredChanges = 0;
    bool folderMode = false;
    bool preparing = false;
    bool running = false;
    bool stopping = false;
    bool mandatoryUpdateRequired = false;
    bool resumeRequested = false;
    quint64 runGeneration = 0;
    QString lastCompletedInputFingerprint;
    QString pendingInputFingerprint;
};
