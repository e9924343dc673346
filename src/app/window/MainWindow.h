#pragma once

#include "product/BuildSettings.h"
#include "app/update/AppUpdateManifest.h"
#include "app/cadrun/CadRun.h"
#include "batch/BatchCheckpointStore.h"
#include "batch/BatchCheckpointTypes.h"
#include "batch/BatchFilePlanner.h"
#include "batch/CadFailureArtifactWriter.h"
#include "batch/FileNameTranslationService.h"
#include "billing/control/TranslationBillingController.h"
#include "billing/meter/BillingUsageMeasurement.h"
#include "records/TextEntity.h"
#include "records/TaskConfig.h"
#include "cad/pipeline/TaskResult.h"
#include "cad/pipeline/UnresolvedTranslationRecord.h"
#include "commerce/backend/CommerceRecords.h"
#include "commerce/services/AccountViewState.h"
#include "commerce/services/PhoneBindingPrompt.h"
#include "commerce/services/StartupMessageStore.h"
#include "records/GlossaryTypes.h"
#include "ui/views/TranslationCompletionReport.h"

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class DeepSeekTranslator;
class DocumentScheduler;
class DocumentTranslationPage;
class GlossaryPage;
class GlossaryRepository;
class LearningEngine;
class OdaCacheLease;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDialog;
class QGraphicsDropShadowEffect;
class QLabel;
class QLineEdit;
class QMessageBox;
class QNetworkAccessManager;
class QNetworkReply;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QTabWidget;
class QTimer;
class QVBoxLayout;
class QWindow;
class Scheduler;
class SearchableLanguageComboBox;
class TranslationCompletionDialog;
class TranslationPageView;
class TranslationTaskPanel;
class WindowChrome;

namespace TelvoApp {
class BillingShadowObserver;
class BillingShadowReportWriter;
class TaskActivityGuard;
class TranslationAccessController;
} // namespace TelvoApp

namespace TelvoCommerce {
class CommerceCoordinator;
class CommerceShell;
class ICommerceBackend;
class ISecretStore;
} // namespace TelvoCommerce

// The one top-level window: a frameless shell around the drawing page, the
// document page, the glossary page and the account pages. It owns the
// window's services (glossary repository, checkpoint store, commerce
// coordinator, billing controller, task guard, access controller) and runs
// the CAD translation of the drawing page. The schedulers, the translator
// and the learning engine are handed in by the process entry and not owned;
// they must outlive the window. GUI thread only.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    enum TranslationMode { DrawingMode = 0, DocumentMode = 1 };

    // Without a backend the window runs on its own offline backend. The
    // backend and the secret store are borrowed.
    MainWindow(TelvoCommerce::ICommerceBackend *backend, TelvoCommerce::ISecretStore *secretStore,
               QWidget *parent = nullptr, const BuildSettings &settings = BuildSettings::defaults());
    ~MainWindow() override;

    void setScheduler(Scheduler *scheduler);
    void setDocumentScheduler(DocumentScheduler *scheduler);
    void setTranslator(DeepSeekTranslator *translator);
    void setLearningEngine(LearningEngine *engine);
    void setTranslationMode(MainWindow::TranslationMode mode);
    void updateWindowMask();

    // Seams for hosts without a compositor or a file chooser (tests, shots).
    // (window, edges) -> whether the platform started the resize.
    using SystemResize = std::function<bool(QWindow *, Qt::Edges)>;
    void setSystemResize(SystemResize resize);
    // (parent, title, start path, filter) -> the chosen path or "".
    using PathDialog = std::function<QString(QWidget *, const QString &, const QString &, const QString &)>;
    void setPathDialogs(PathDialog openFile, PathDialog chooseFolder, PathDialog saveFile);
    // Where the open-source notice is looked for; empty: the executable's folder.
    void setExecutableDirectory(const QString &directory);

    const BuildSettings &buildSettings() const { return m_settings; }

    // The parts, for the process entry, the tests and the screenshot tool.
    WindowChrome *chrome() const { return windowChrome; }
    TranslationPageView *drawingView() const { return drawingPage; }
    DocumentTranslationPage *documentView() const { return documentPage; }
    TelvoCommerce::CommerceShell *shell() const { return commerceShell; }
    TelvoCommerce::CommerceCoordinator *coordinator() const { return commerceCoordinator; }
    TelvoApp::TranslationAccessController *translationAccess() const { return accessController; }
    TelvoApp::TaskActivityGuard *activityGuard() const { return taskGuard; }
    TranslationCompletionDialog *completionOverlay() const { return completionDialog; }
    std::shared_ptr<GlossaryRepository> glossary() const { return glossaryRepository; }
    BatchCheckpointStore &checkpoints() { return checkpointStore; }

    // The CAD run under way, or the last one (an empty one before the
    // first click); replaced at each click, so not to be held.
    CadRun &cadRun() const { return *m_cadRun; }

    // State read by tests and by the later run steps.
    bool isCadRunActive() const { return m_cadRun->isActive(); }
    bool isCadAccessPending() const { return m_cadRun->isAccessPending(); }
    bool isCadStopRequested() const { return m_cadRun->isStopRequested(); }
    QString currentAccountScope() const { return accountScope; }
    bool isAccountScopeSwitchPending() const { return accountScopeSwitchPending; }
    bool isStartupRecoveryEligible() const { return startupRecoveryEligible; }
    QString currentStartupRecoveryAccount() const { return startupRecoveryAccount; }
    bool isOutputPathAutomatic() const { return outputPathAutomatic; }
    QString activeCheckpointBatchId() const { return m_cadRun->checkpointRun(); }
    // The stored run the page goes on with; a restored or opened run sets it.
    void setActiveCheckpointBatchId(const QString &batchId) { setActiveCadBatch(batchId); }
    // Usage an earlier run left unsettled, being settled before a resume.
    CadRecoveredUsage &recoveredCadUsage() { return cadRecovery; }

    // Window events, account switch and about dialog.
    void applyAccountScope(const QString &scope);
    void syncStartupRecoveryAccount(const QString &scope);
    void showAboutDialog();
    // The dialogs and questions of this window, built but not shown (the
    // screenshot tool shows them on their own).
    QDialog *buildAboutDialog();
    QDialog *buildOdaConverterRequiredDialog(QWidget *parent, const QString &inputPath, int requirement);
    QMessageBox *buildOdaEducationPrompt(QWidget *parent, const QString &inputPath);
    static QMessageBox *buildDropTypeQuestion(QWidget *parent);
    static QMessageBox *buildContrastQuestion(QWidget *parent);
    static void openWebPage(QWidget *parent, const QUrl &url);
    static void fitDialogButton(QPushButton *button);

    // CAD run start.
    void setInputPath(const QString &path);
    bool handleDroppedPath(const QString &path);
    void refreshAutomaticOutputPath();
    static CadWriteMode cadWriteModeFromKey(const QString &key);
    static CadOutputFormat cadOutputFormatFromKey(const QString &key);
    static int odaConverterRequirement(const QStringList &inputPaths, CadOutputFormat format);

    // CAD run preparation.
    TelvoApp::BillingUsageOptions cadBillingUsageOptions() const;
    // The two questions of the preparation, built for exec() (also by the screenshot tool).
    static QMessageBox *makeCadRoughEstimateQuestion(QWidget *parent, const CadRoughEstimate &estimate,
                                                     qint64 balancePoints);
    static QMessageBox *makeCadChangedEstimateQuestion(QWidget *parent, qint64 recordedUnits, qint64 units,
                                                       qint64 points);

    // CAD task configuration and submission. The flag of makeTaskConfig has no effect.
    TaskConfig makeTaskConfig(const QString &inputPath, const QString &outputPath, bool unused) const;

    // CAD folder batch queue.
    void updateBatchProgress();
    // The pause box of a batch short of points, built for exec() (also by the screenshot tool).
    static QMessageBox *makeCadBatchBalancePause(QWidget *parent, int endedFiles, int runningFiles, int queuedFiles,
                                                 qint64 estimatedPoints, qint64 availablePoints);

    // CAD task results, failures and settlement.
    // A task's end as the scheduler reports it.
    void handleCadTaskCompleted(const QString &taskId, const TaskResult &result);
    void updateTaskStatus(const QString &taskId, TaskStatus status, int progress, const QString &detail,
                          qint64 durationMs);
    // Sets the run's flags and shows them: for the screenshot tool and tests
    // that stage a run; the window itself only shows what the run says.
    void setCadTranslationRunningUi(bool running, bool stopping);
    void logShadowMeasurement(const QString &taskId, const TelvoApp::BillingUsageMeasurement &measurement);
    void logShadowFailure(const QString &taskId, const QString &errorCode, const QString &message);

    // CAD checkpoint recovery, stop and account change.
    QString cadBatchConfigFingerprint() const;
    QString cadRecoveryPayload() const;
    bool restoreCadRecoveryRun(const BatchRecoveryRun &run);
    // A run of the account that wrote its last output but was ended before
    // its report is started again to settle and report; true: one was.
    bool finishUnreportedRun(const QString &account);
    void refreshCadResumeButton();
    void requestStopCadTranslation();
    void resetCadForAccountChange();

    // Start-up pop-ups and message center.
    void tryDispatchStartupPopup();
    void syncStartupMessageAccount();
    void onStartupMessagesChanged(const QList<TelvoCommerce::AppStartupMessage> &messages);
    void onStartupMessagesError(const QString &message);
    void showMessageCenter();
    void updatePhoneBindingPromptState(const TelvoCommerce::AccountViewState &state);
    // Start-up pop-ups: the dispatcher, its blocked test and each pop-up.
    void scheduleStartupPopupDispatch(int delayMs);
    bool startupPopupBlocked() const;
    bool startupMessagePopupBlocked() const;
    bool phoneBindingPromptBlocked() const;
    bool tryShowRecoveryPrompt();
    // The recovery prompt's box for `run`, built apart from running it (shots).
    QMessageBox *buildRecoveryPrompt(const BatchRecoveryRun &run);
    void scheduleStartupMessagePopup(int delayMs);
    void tryShowStartupMessagePopup();
    void showStartupMessagePopup(const TelvoCommerce::AppStartupMessage &message);
    bool openStartupMessageAction(const QUrl &url);
    void refreshMessageCenterDialog();
    bool phoneBindingPromptEligible() const;
    void schedulePhoneBindingPrompt(int delayMs);
    void tryShowPhoneBindingPrompt();
    void showPhoneBindingPrompt();
    // State read by tests and the screenshot tool.
    QTimer *startupPopupTimer() const { return popupTimer; }
    int unreadStartupMessageCount() const { return unreadMessageCount; }
    QList<TelvoCommerce::AppStartupMessage> loadedStartupMessages() const { return startupMessages; }
    QDialog *currentStartupMessagePopup() const { return startupMessagePopup; }
    QDialog *currentMessageCenter() const { return messageCenterDialog; }
    QDialog *currentPhoneBindingDialog() const;

    // Update check and update dialog.
    void beginUpdateCheck(bool manual);
    void showUpdateDialog();
    void finishUpdateCheck(QNetworkReply *reply, bool manual, bool automatic);
    void renderUpdateManifest(const TelvoUpdate::AppUpdateManifest &manifest, const QString &currentVersion,
                              bool updateAvailable, bool mandatory);
    void setUpdateDialogState(const QString &title, const QString &message, bool error);
    void openUpdateDownloadPage();
    void setMandatoryUpdateRequired(bool required);
    // The update request's time limit, 15000 ms; tests shorten it.
    void setUpdateCheckTimeout(int milliseconds) { updateCheckTimeoutMs = milliseconds; }
    bool isMandatoryUpdateRequired() const { return mandatoryUpdateRequired; }
    bool isAutomaticUpdateCheckRunning() const { return automaticUpdateCheckRunning; }
    bool isUpdateDialogPending() const { return updateDialogPending; }
    bool isUpdateCheckInFlight() const { return updateReply != nullptr; }
    QDialog *currentUpdateDialog() const { return updateDialog; }
    const TelvoUpdate::AppUpdateManifest &lastReceivedUpdateManifest() const { return lastUpdateManifest; }

public Q_SLOTS:
    void onTranslateButtonClicked();
    void onFileBrowseClicked();
    void onFolderBrowseClicked();
    void onOutputBrowseClicked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // Steps of the CAD run only the window calls: its start dialogs, the
    // preparation, the folder queue, converter work, task ends and settlement.
    // Returns the dialog's result: 2 tutorial, 3 download page, else closed.
    int showOdaConverterRequiredDialog(QWidget *parent, const QString &inputPath, int requirement);
    bool showOdaEducationPrompt(QWidget *parent, const QString &inputPath);
    // The signed-in account as a run reads it when it prepares its billing.
    CadAccountFigures cadAccountFigures() const;
    void askCadCharge(const CadRoughEstimate &estimate, qint64 balancePoints);
    // The run's questions at its start, and its going once they pass.
    void askCadConverterMissing(const QString &inputPath, int requirement);
    void askCadBilingualMode();
    void showCadRunStarted();
    void resumeCadBatchAfterBalanceRefresh();
    void showCadBatchBalancePause(const BatchFileItem &item, const TelvoCommerce::BillingEstimate &estimate,
                                  qint64 availablePoints);
    // The run's state as the page shows it: the locked settings, the start
    // button's text, the converter cache's clean-up.
    void showCadRunState();
    // A run's stop before its drawings went out, shown in the box it names;
    // the run archives its checkpoint run itself.
    void showCadRunFailure(const CadRunFailure &failure);
    void showCompletionReport(TranslationCompletionReport report);
    void recordShadowMeasurementReport(const QString &taskId, const TelvoApp::BillingUsageMeasurement &measurement);
    void recordShadowFailureReport(const QString &taskId, const QString &errorCode, const QString &message);

    // Construction (MainWindow.cpp).
    void buildFrame();
    void buildWorkspace(QWidget *frame);
    void buildDrawingPage();
    void buildDocumentPage();
    void connectWindow();
    QWidget *makeSegment(const QStringList &labels, QList<QPushButton *> *buttons);
    QString workspaceStyleSheet() const;
    void applyDefaultFontScale();
    void forgetActiveCadBatch();
    void onInputKindClicked(bool folder);
    void clearDrawingPage();
    void handleActiveTaskCountChanged(int count);
    bool logoutAllowed();
    void handleAccountStateChanged(const TelvoCommerce::AccountViewState &state);
    bool handleEdgeResize(QObject *watched, QEvent *event);
    void openAccountProfile();
    void openOpenSourceNotice(QWidget *dialog);
    QString chooseWithDialog(const PathDialog &dialog, int kind, const QString &title, const QString &start,
                             const QString &filter);
    QString currentSourceCode() const;
    QString currentTargetCode() const;
    QString currentWriteModeKey() const;
    QString currentOutputFormatKey() const;
    // A run is under way from the click until its last task has ended.
    bool isCadRunBusy() const { return m_cadRun->isActive() || m_cadRun->isAccessPending(); }
    // The drawing page's settings widgets, locked while a run is under way.
    void lockCadSettings(bool locked);
    // What a changed setting does on the page; while a run is under way it
    // waits for the run's end.
    enum CadSettingsChange { ForgetBatch = 1, DefaultFontScale = 2, RefreshOutput = 4 };
    void applyCadSettingsChange(int changes);

    // CAD run preparation (MainWindowCadPreparation.cpp,
    // MainWindowCadRecovery.cpp).
    // The signed-in account's stable id; empty without an account service.
    QString cadStableUserId() const;
    // The page's settings as its widgets show them now.
    CadRunSettings captureCadRunSettings() const;
    // A new run, with `settings` when a click started it, calling the
    // window's services; its signals connected.
    void startCadRunObject(std::optional<CadRunSettings> settings);
    // The window's services a run borrows.
    CadRunServices cadRunServices() const;
    // The stored run the page refers to; the run under way records under it.
    void setActiveCadBatch(const QString &batchId);
    // Shows what the current run reports: its log lines and progress.
    void connectCadRun();
    // The settings the run under way was started with; with no run under
    // way (or one not started by a click), the widgets' settings.
    CadRunSettings cadRunSettings() const;

    // CAD folder batch queue (MainWindowCadBatch.cpp): the run's questions
    // about a changed estimate, of a folder's drawing or of the one drawing.
    void askCadChangedUnits(const CadPendingBatchFile &candidate, qint64 recordedUnits, qint64 units, qint64 points,
                            quint64 epoch, const QString &batchId);
    void askCadChangedEstimate(qint64 recordedUnits, qint64 units, qint64 points);

    // Scheduler signal handlers (MainWindowCadResults.cpp; the correction
    // handler in MainWindowCorrection.cpp).
    void handleCadTaskSourcePrepared(const QString &taskId, const PreparedCadSource &source);
    void handleCadTaskLog(const QString &taskId, const QString &level, const QString &message);
    void handleCadTaskDiagnostic(const QString &taskId, const QString &level, const QString &message);
    void handleCadCorrectionNeeded(const QString &taskId, const TextEntity &entity, const QString &translation,
                                   QObject *callbackContext);
    // Account switch held back by results still to be settled
    // (MainWindowEvents.cpp).
    bool accountSwitchMustWait() const;
    void recheckPendingAccountScope();
    void applyPendingAccountScope();

    BuildSettings m_settings;
    SystemResize m_systemResize;
    PathDialog m_openFileDialog;
    PathDialog m_folderDialog;
    PathDialog m_saveFileDialog;
    QString m_executableDirectory;

    // Frame and title bar.
    QVBoxLayout *windowShadowLayout = nullptr;
    QWidget *windowShadowSurface = nullptr;
    QGraphicsDropShadowEffect *windowShadowEffect = nullptr;
    QWidget *applicationFrame = nullptr;
    WindowChrome *windowChrome = nullptr;
    QWidget *translationWorkspace = nullptr;
    QNetworkAccessManager *networkManager = nullptr;
    QDialog *updateDialog = nullptr;
    bool mandatoryUpdateRequired = false;
    bool closing = false;
    bool automaticUpdateCheckRunning = true;
    // Update check and update dialog (MainWindowUpdate.cpp).
    QNetworkReply *updateReply = nullptr; // the request in flight, owned by networkManager
    int updateCheckTimeoutMs = 15000;
    QString updateDownloadPageUrl;
    TelvoUpdate::AppUpdateManifest lastUpdateManifest;
    bool updateManifestKnown = false;
    bool updateDialogPending = false;
    bool updateDialogShownAutomatically = false;
    QLabel *updateStatusTitle = nullptr;
    QLabel *updateStatusMessage = nullptr;
    QLabel *updateVersionMeta = nullptr;
    QLabel *updateReleaseDate = nullptr;
    QLabel *updateReleaseNotes = nullptr;
    QScrollArea *updateReleaseNotesScroll = nullptr;
    QPushButton *updatePrimaryButton = nullptr;
    QPushButton *updateRecheckButton = nullptr;
    QPushButton *updateDialogCloseButton = nullptr;
    QPushButton *updateExitButton = nullptr;
    void prepareUpdateDialogForCheck();

    // Services handed in (not owned) and owned.
    Scheduler *scheduler = nullptr;
    DeepSeekTranslator *translator = nullptr;
    LearningEngine *learningEngine = nullptr;
    TelvoCommerce::CommerceShell *commerceShell = nullptr;
    TelvoCommerce::ICommerceBackend *commerceBackend = nullptr;
    TelvoCommerce::ISecretStore *secretStore = nullptr;
    TelvoCommerce::CommerceCoordinator *commerceCoordinator = nullptr;
    TelvoApp::TranslationAccessController *accessController = nullptr;
    TelvoApp::TranslationBillingController *billingController = nullptr;
    TelvoApp::BillingShadowObserver *shadowObserver = nullptr;
    TelvoApp::BillingShadowReportWriter *shadowReportWriter = nullptr;
    TelvoApp::TaskActivityGuard *taskGuard = nullptr;
    BatchCheckpointStore checkpointStore;
    std::shared_ptr<GlossaryRepository> glossaryRepository;
    TelvoCommerce::StartupMessageStore startupMessageStore;
    TelvoCommerce::PhoneBindingPromptStore phoneBindingPromptStore;
    QTimer *popupTimer = nullptr;
    // Start-up pop-ups and message center (MainWindowPopups.cpp).
    QString startupMessageAccount;
    QList<TelvoCommerce::AppStartupMessage> startupMessages;
    QSet<QString> startupMessagesShown;
    int unreadMessageCount = 0;
    QDialog *startupMessagePopup = nullptr;
    QDialog *messageCenterDialog = nullptr;
    QWidget *messageCenterList = nullptr;
    QVBoxLayout *messageCenterListLayout = nullptr;
    QPushButton *messageCenterClearButton = nullptr;
    TelvoCommerce::AccountViewState phoneBindingViewState;
    QString phoneBindingPromptAccount;
    QPointer<QDialog> phoneBindingDialog;
    void setUnreadMessageCount(int count);
    QDialog *buildMessageCenter();

    // Pages and controls.
    DocumentTranslationPage *documentPage = nullptr;
    GlossaryPage *glossaryPage = nullptr;
    TranslationPageView *drawingPage = nullptr;
    QTabWidget *modeTabs = nullptr;
    QLabel *modeTitleLabel = nullptr;
    QPushButton *documentModeButton = nullptr;
    QPushButton *drawingModeButton = nullptr;
    QPushButton *singleFileButton = nullptr;
    QPushButton *folderButton = nullptr;
    QLineEdit *inputPathEdit = nullptr;
    QLineEdit *outputPathEdit = nullptr;
    QPushButton *startButton = nullptr;
    TranslationTaskPanel *taskPanel = nullptr;
    SearchableLanguageComboBox *sourceLanguageCombo = nullptr;
    SearchableLanguageComboBox *targetLanguageCombo = nullptr;
    QComboBox *writeModeCombo = nullptr;
    QComboBox *outputFontCombo = nullptr; // shown, never read by a run
    QComboBox *outputFormatCombo = nullptr;
    QComboBox *processingModeCombo = nullptr;
    QCheckBox *translateFileNamesCheck = nullptr;
    QSpinBox *fontScaleSpin = nullptr;
    TranslationCompletionDialog *completionDialog = nullptr;

    // Account scope and start-up recovery.
    QString accountScope;
    QString pendingAccountScope;
    bool accountScopeSwitchPending = false;
    bool startupRecoveryEligible = true;
    QString startupRecoveryAccount;

    // CAD run state (GUI thread). The run under way, or the last one: a new
    // one is built at each click. What outlives a run stays here: the page's
    // checkpoint and recovered usage still being settled.
    std::unique_ptr<CadRun> m_cadRun = std::make_unique<CadRun>();
    int deferredCadSettingsChanges = 0;
    bool outputPathAutomatic = true;
    bool cadFolderInputMode = false;
    CadRecoveredUsage cadRecovery;
};
