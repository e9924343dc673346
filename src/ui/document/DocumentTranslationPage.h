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
// settings store, checks what it shows at a start, and shows the run it
// starts: its log, task rows, boxes and report.
//
// Each click builds a `DocumentRun` from the controls, which steps itself
// (sign-in, checkpoint, estimate, access, output names, submission, results,
// settlement, report) and reads that record, never the controls; they stay
// locked (and drops refused) while the run goes. The page answers the run's
// questions and shows its news, nothing more.
//
// Ownership: every service is borrowed (the main window owns them and keeps
// them alive longer than the page); the widgets belong to the page view.
// Threads: GUI thread only. Every asynchronous answer arrives on the GUI
// thread; the run turns answers of an older step epoch (a stop, a mandatory
// update) into no-ops that only restore the idle state, and an account change
// drops the run with its answers.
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
    bool isRunBusy() const { return running || m_run->isPreparing(); }
    bool acceptsPath(const QString &path) const;
    void refreshAutomaticOutputPath();
    void setFileDialogs(PathDialog openFile, PathDialog openFolder, PathDialog saveFile);

    // Start button and run state.
    void setTranslationRunningUi(bool running, bool stopping);
    void refreshResumeButton();
    void setMandatoryUpdateRequired(bool required);
    bool hasUnfinishedTranslation() const;
    // A finished task's or a recovered file's settlement has not answered yet.
    bool isAwaitingSettlement() const
    {
        return m_run->isAwaitingSettlement() || m_run->pendingRecoveredSettlements() > 0;
    }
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
    void lockSettings(bool locked);
    // A settings change while no run goes forgets the idle checkpoint run;
    // false (nothing to do) while a run goes.
    bool forgetIdleCheckpoint();
    // Changes made while a run went, applied to the page once it has ended.
    enum DeferredChange { DeferredFontScale = 1, DeferredOutput = 2 };
    void applyDeferredChanges();
    void connectScheduler();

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

    // Never null: the run being prepared or going, or the last one.
    std::unique_ptr<DocumentRun> m_run;
    // The run of a click while its PDF question is open; it becomes m_run
    // once the start stands.
    std::unique_ptr<DocumentRun> m_startingRun;

    bool automaticOutputPath = true;
    int deferredChanges = 0;
    bool folderMode = false;
    bool running = false;
    bool stopping = false;
    bool mandatoryUpdateRequired = false;
    bool resumeRequested = false;
    QString lastCompletedInputFingerprint;
    QString pendingInputFingerprint;
};
