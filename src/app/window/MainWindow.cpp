// Construction of the main window: frame, workspace, the drawing page's
// options, the services the window owns and the links between them.
#include "app/window/MainWindow.h"

#include "app/window/PlainMessageBox_p.h"

#include "app/startup/StartupTrace.h"
#include "batch/FinishedRunArchive.h"
#include "billing/control/TranslationAccessController.h"
#include "billing/shadow/BillingShadowObserver.h"
#include "billing/shadow/BillingShadowReportWriter.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/backend/ICommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/BillingService.h"
#include "office/DocumentScheduler.h"
#include "translation/client/LanguageCodes.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/commerce/CommerceShell.h"
#include "ui/document/DocumentTranslationPage.h"
#include "ui/views/DropShadowHost.h"
#include "ui/views/GlossaryPage.h"
#include "ui/views/SearchableLanguageComboBox.h"
#include "ui/views/TaskActivityGuard.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/TranslationPageView.h"
#include "translation/client/DeepSeekTranslator.h"
#include "ui/views/TranslationTaskPanel.h"
#include "ui/views/WindowChrome.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSpinBox>
#include <QStackedLayout>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The keys under which the drawing options are kept between sessions. Renaming one would leave the
// stored choice unread and bring back the default.
const QString kFontScaleKey = QStringLiteral("translation/drawingFontScale");
// Marks that the stored font scale has been reset to 100, so that the reset happens once and later
// choices of the user are kept.
const QString kFontScaleMigrationKey = QStringLiteral("translation/drawingFontScaleDefault100V1");
const QString kConcurrencyKey = QStringLiteral("translation/processingConcurrency");
const QString kOutputFormatKey = QStringLiteral("translation/cadOutputFormat");
const QString kTranslateFileNamesKey = QStringLiteral("translation/translateFileNames");

// The text is read as Latin-1, so the literals passed here have to stay within that range.
void trace(const char *event)
{
    appendStartupTrace(QString::fromLatin1(event));
}

// Each item shows its text and carries its value as user data. The window reads the value through
// currentData(), so translated labels affect neither the stored settings nor the decisions made
// from them.
QComboBox *makeOptionCombo(QWidget *parent, const QString &objectName,
                           const QList<std::pair<QString, QVariant>> &items)
{
    auto *combo = new QComboBox(parent);
    if (!objectName.isEmpty())
        combo->setObjectName(objectName);
    for (const auto &[text, value] : items)
        combo->addItem(text, value);
    return combo;
}

// The first item when the stored value matches none; compares with case.
void selectStoredValue(QComboBox *combo, const QVariant &value)
{
    // With the items 1, 3 and 4, a stored 2 is not found (-1) and selects the first item, 1, even
    // though the default used for a missing setting is 3.
    const int index = combo->findData(value, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    combo->setCurrentIndex(index >= 0 ? index : 0);
}

// "maximized" is QWidget's own read-only property, so a dynamic property of
// that name cannot be set; a child's window-state flag is what it reads, and
// the style sheets' [maximized="true"] selectors match on it.
void markMaximized(QWidget *widget, bool maximized)
{
    widget->setWindowState(maximized ? Qt::WindowMaximized : Qt::WindowNoState);
    // Style sheet selectors are matched when a widget is polished, so the changed state shows only
    // after this second polish.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

} // namespace

// Builds the window in order of dependence: frame, workspace with both pages, the commerce shell
// around them, the coordinator with its services, and last the links. Each step uses pointers that
// earlier ones have set. Because the window's control links come at the end, filling the controls
// with stored values does not run their change handlers.
MainWindow::MainWindow(TelvoCommerce::ICommerceBackend *backend, TelvoCommerce::ISecretStore *secrets,
                       QWidget *parent, const BuildSettings &settings)
    : QMainWindow(parent)
    , m_settings(settings)
    , secretStore(secrets)
{
    trace("MainWindow: begin");

    glossaryRepository = std::make_shared<GlossaryRepository>(QString(), nullptr);
    trace("MainWindow: glossary repository");

    setWindowFlag(Qt::FramelessWindowHint, true);
    // With no system frame and a translucent background, the margin around the rounded frame can
    // show the painted shadow.
    setAttribute(Qt::WA_TranslucentBackground, true);
    setStyleSheet(QStringLiteral("QMainWindow { background: transparent; }"));
    // Installed on the application, the filter sees the events of all its objects, not just those
    // sent to this window.
    qApp->installEventFilter(this);
    setWindowTitle(tr("泰沃CAD Translator"));
    setAcceptDrops(true);
    resize(1068, 710);
    setMinimumSize(816, 576);
    trace("MainWindow: base window configured");

    buildFrame();
    trace("MainWindow: chrome created");

    buildWorkspace(applicationFrame);

    commerceShell = new TelvoCommerce::CommerceShell(m_settings, applicationFrame);
    trace("MainWindow: commerce shell created");
    commerceShell->setTranslationWorkspace(translationWorkspace);

    glossaryPage = new GlossaryPage(glossaryRepository, commerceShell);
    trace("MainWindow: glossary page created");
    commerceShell->setGlossaryWorkspace(glossaryPage);

    commerceBackend = backend;
    // Without a backend from the caller the window makes a fake one that it owns. A backend passed
    // in is not reparented here, so it has to stay alive for as long as the window uses it.
    if (!commerceBackend)
        commerceBackend = new TelvoCommerce::FakeCommerceBackend(this);

    commerceCoordinator = new TelvoCommerce::CommerceCoordinator(commerceShell, commerceBackend, secretStore, this);
    trace("MainWindow: commerce coordinator created");

    // The document page was made in buildWorkspace, but its account and billing links have to wait
    // until here, because those services come from the coordinator.
    documentPage->setBatchCheckpointContext(&checkpointStore, commerceCoordinator->accountService());

    billingController = new TelvoApp::TranslationBillingController(commerceCoordinator->billingService(), this);
    trace("MainWindow: billing controller created");
    shadowObserver->setMeteringPolicy(commerceCoordinator->billingService()->meteringPolicy());
    documentPage->setTranslationBillingController(billingController);

    taskGuard = new TelvoApp::TaskActivityGuard(this);
    trace("MainWindow: task guard created");

    trace("MainWindow: starting commerce coordinator");
    // What the coordinator signals during this call reaches no handler of the window, as
    // connectWindow has not run yet; connectWindow reads the account state once to make up for it.
    commerceCoordinator->start(true);
    trace("MainWindow: commerce coordinator started");

    // The cast relies on buildFrame having given the frame a QVBoxLayout. The stretch of 1 hands
    // the shell the height that the title bar leaves over.
    static_cast<QVBoxLayout *>(applicationFrame->layout())->addWidget(commerceShell, 1);
    // The layout's parent is the shadow host, so the host with everything in it becomes the
    // central widget.
    setCentralWidget(windowShadowLayout->parentWidget());
    trace("MainWindow: central widget set");

    completionDialog = new TranslationCompletionDialog(applicationFrame);
    completionDialog->hide();
    trace("MainWindow: completion dialog created");

    connectWindow();
    // The page's run before any click, now with the window's services.
    startCadRunObject(std::nullopt);
}

MainWindow::~MainWindow()
{
    // Keeps application events from reaching the window's filter while its members are being
    // destroyed.
    qApp->removeEventFilter(this);
}

// Stacks two widgets inside the shadow host: the surface that gives the shadow its shape and,
// above it, the frame that holds the title bar and the content. The 16 pixel margin is the room in
// which the shadow can be seen; updateWindowMask takes it away when the window fills the screen.
void MainWindow::buildFrame()
{
    // The host paints the surface's shadow from a cached blur: the effect only
    // holds its look, set on the surface it would blur again at every repaint
    // of anything in the window.
    auto *host = new DropShadowHost(this);
    host->setObjectName(QStringLiteral("windowShadowHost"));
    host->setAttribute(Qt::WA_StyledBackground, true);
    host->setStyleSheet(QStringLiteral("QWidget#windowShadowHost { background: transparent; }"));
    windowShadowLayout = new QVBoxLayout(host);
    windowShadowLayout->setContentsMargins(16, 16, 16, 16);
    windowShadowLayout->setSpacing(0);
    auto *stack = new QStackedLayout;
    // StackAll keeps both widgets visible, where the default mode would hide the surface behind
    // the current one. The current widget is raised to the top, which is why the frame is made
    // current below.
    stack->setStackingMode(QStackedLayout::StackAll);
    stack->setContentsMargins(0, 0, 0, 0);
    windowShadowLayout->addLayout(stack);

    windowShadowSurface = new QWidget(host);
    windowShadowSurface->setObjectName(QStringLiteral("windowShadowSurface"));
    windowShadowSurface->setAttribute(Qt::WA_StyledBackground, true);
    // The surface carries only the background and the shadow's shape, so mouse events pass it by.
    windowShadowSurface->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    windowShadowSurface->setStyleSheet(
        QStringLiteral("QWidget#windowShadowSurface { background: #ffffff; border-radius: 10px; }"));
    windowShadowEffect = new QGraphicsDropShadowEffect(windowShadowSurface);
    windowShadowEffect->setBlurRadius(28);
    windowShadowEffect->setOffset(0, 2);
    windowShadowEffect->setColor(QColor(18, 24, 38, 88));
    host->setShadow(windowShadowSurface, windowShadowEffect);
    stack->addWidget(windowShadowSurface);

    applicationFrame = new QWidget(host);
    applicationFrame->setObjectName(QStringLiteral("applicationFrame"));
    applicationFrame->setAttribute(Qt::WA_StyledBackground, true);
    applicationFrame->setStyleSheet(QStringLiteral(
        "QWidget#applicationFrame { background: #ffffff; border: 1px solid rgba(35, 42, 58, 44); border-radius: 10px; }"
        "QWidget#applicationFrame[maximized=\"true\"] { border: 0; border-radius: 0; }"));
    auto *frameLayout = new QVBoxLayout(applicationFrame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->setSpacing(0);
    stack->addWidget(applicationFrame);
    stack->setCurrentWidget(applicationFrame);

    windowChrome = new WindowChrome(applicationFrame);
    frameLayout->addWidget(windowChrome);
}

// Makes a row of buttons of which one at a time is checked. The buttons are appended to the list
// in the order of the labels, and callers pick them by index, so a reordered label needs a changed
// index too. The frame starts without a parent and gets one when it is added to a layout.
QWidget *MainWindow::makeSegment(const QStringList &labels, QList<QPushButton *> *buttons)
{
    auto *segment = new QFrame;
    segment->setProperty("translationSegment", true);
    segment->setFixedHeight(31);
    auto *layout = new QHBoxLayout(segment);
    layout->setContentsMargins(3, 2, 3, 2);
    layout->setSpacing(3);
    auto *group = new QButtonGroup(segment);
    group->setExclusive(true);
    for (const QString &label : labels) {
        auto *button = new QPushButton(label, segment);
        button->setCheckable(true);
        // The workspace style sheet finds segments and their buttons by these dynamic properties,
        // so one rule covers both switches.
        button->setProperty("translationSegmentButton", true);
        button->setCursor(Qt::PointingHandCursor);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        group->addButton(button);
        layout->addWidget(button, 1);
        buttons->append(button);
    }
    return segment;
}

// Builds the workspace from the outside in: scroll area, canvas, card, heading with its two
// switches, and the tabs. The drawing page has to come before the document page, which takes its
// first concurrency and file-name option from the drawing page's controls.
void MainWindow::buildWorkspace(QWidget *frame)
{
    translationWorkspace = new QWidget(frame);
    translationWorkspace->setObjectName(QStringLiteral("translationWorkspace"));
    translationWorkspace->setAttribute(Qt::WA_StyledBackground, true);
    translationWorkspace->setStyleSheet(workspaceStyleSheet());
    auto *workspaceLayout = new QVBoxLayout(translationWorkspace);
    workspaceLayout->setContentsMargins(0, 0, 0, 0);
    workspaceLayout->setSpacing(0);

    auto *scroll = new QScrollArea(translationWorkspace);
    scroll->setObjectName(QStringLiteral("translationScrollArea"));
    // The canvas follows the width of the scroll area, so with the horizontal bar off the content
    // is fitted to the width and scrolls only up and down.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto *canvas = new QWidget;
    canvas->setObjectName(QStringLiteral("translationCanvas"));
    auto *canvasLayout = new QVBoxLayout(canvas);
    canvasLayout->setContentsMargins(16, 16, 16, 18);
    canvasLayout->setSpacing(0);

    auto *card = new QFrame(canvas);
    card->setObjectName(QStringLiteral("translationTaskCard"));
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(30, 20, 30, 20);
    cardLayout->setSpacing(17);

    auto *heading = new QWidget(card);
    heading->setObjectName(QStringLiteral("translationPanelHeading"));
    auto *headingLayout = new QHBoxLayout(heading);
    headingLayout->setContentsMargins(0, 0, 0, 0);
    headingLayout->setSpacing(8);
    modeTitleLabel = new QLabel(tr("图纸翻译"), heading);
    modeTitleLabel->setObjectName(QStringLiteral("translationModeTitle"));
    modeTitleLabel->setTextFormat(Qt::PlainText);
    headingLayout->addWidget(modeTitleLabel);
    headingLayout->addStretch(1);
    QList<QPushButton *> modeButtons;
    QWidget *modeSwitch = makeSegment({tr("文档"), tr("图纸")}, &modeButtons);
    modeSwitch->setFixedWidth(170);
    documentModeButton = modeButtons.at(0);
    drawingModeButton = modeButtons.at(1);
    // Agrees with the page made current further down. The buttons have no handlers yet, so
    // checking one here changes nothing else.
    drawingModeButton->setChecked(true);
    headingLayout->addWidget(modeSwitch);
    QList<QPushButton *> inputButtons;
    QWidget *inputSwitch = makeSegment({tr("单文件"), tr("文件夹")}, &inputButtons);
    inputSwitch->setFixedWidth(170);
    singleFileButton = inputButtons.at(0);
    folderButton = inputButtons.at(1);
    singleFileButton->setChecked(true);
    headingLayout->addWidget(inputSwitch);
    cardLayout->addWidget(heading);

    modeTabs = new QTabWidget(card);
    modeTabs->setObjectName(QStringLiteral("translationModeTabs"));
    modeTabs->setMinimumWidth(0);
    // An ignored width hint lets the tabs become narrower than their pages would ask for, so a
    // wide page does not widen the card.
    modeTabs->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The buttons in the heading choose the page instead of the tab bar; setTranslationMode keeps
    // both in agreement.
    modeTabs->tabBar()->hide();

    buildDrawingPage();
    buildDocumentPage();

    // The drawing page was added in buildDrawingPage, so the document page is the second tab
    // although its button comes first. Pages are therefore chosen by widget and not by index.
    modeTabs->addTab(documentPage, tr("文档"));
    modeTabs->setCurrentWidget(drawingPage);
    cardLayout->addWidget(modeTabs, 1);
    trace("MainWindow: translation tabs ready");

    canvasLayout->addWidget(card);
    canvasLayout->addStretch(1);
    scroll->setWidget(canvas);
    workspaceLayout->addWidget(scroll);
}

// Makes the option controls, loads the stored choices into them, and places them in two rows of
// four. The path fields, start button and task panel come from the page itself and are kept as
// shortcuts for the rest of the window.
void MainWindow::buildDrawingPage()
{
    drawingPage = new TranslationPageView(modeTabs);
    sourceLanguageCombo = new SearchableLanguageComboBox(true, drawingPage);
    targetLanguageCombo = new SearchableLanguageComboBox(false, drawingPage);
    writeModeCombo = makeOptionCombo(drawingPage, QStringLiteral("cadWriteMode"),
                                     {{tr("替换原文"), QStringLiteral("replace")},
                                      {tr("原文后追加"), QStringLiteral("append")},
                                      {tr("原文前插入"), QStringLiteral("prepend")}});
    outputFontCombo = makeOptionCombo(drawingPage, QString(),
                                      {{tr("CAD 自动（中文宋体 / 西文 Arial Narrow）"), QStringLiteral("CAD_AUTO")},
                                       {tr("CAD 中文（宋体）"), QStringLiteral("CAD_CHINESE")},
                                       {tr("CAD 西文（Arial Narrow）"), QStringLiteral("CAD_LATIN")}});
    fontScaleSpin = new QSpinBox(drawingPage);
    fontScaleSpin->setObjectName(QStringLiteral("drawingFontScale"));
    // setValue keeps to this range, so a stored 200 would show as 150. The defaults 68, 80 and 100
    // from applyDefaultFontScale all lie inside it.
    fontScaleSpin->setRange(50, 150);
    // The value behind each mode is the concurrency given to the document page and stored under
    // kConcurrencyKey.
    processingModeCombo = makeOptionCombo(drawingPage, QStringLiteral("cadProcessingMode"),
                                          {{tr("稳定"), 1}, {tr("标准"), 3}, {tr("极速"), 4}});
    outputFormatCombo = makeOptionCombo(drawingPage, QStringLiteral("cadOutputFormat"),
                                        {{QStringLiteral("DXF"), QStringLiteral("dxf")},
                                         {QStringLiteral("DWG"), QStringLiteral("dwg")}});
    translateFileNamesCheck = new QCheckBox(tr("翻译文件名"), drawingPage);
    translateFileNamesCheck->setObjectName(QStringLiteral("translateFileNames"));

    // Read once; the change links come later, so reading writes nothing but
    // the one-time font-scale migration.
    {
        QSettings settings;
        if (!settings.value(kFontScaleMigrationKey, false).toBool()) {
            settings.setValue(kFontScaleKey, 100);
            settings.setValue(kFontScaleMigrationKey, true);
        }
        fontScaleSpin->setValue(settings.value(kFontScaleKey, 100).toInt());
        selectStoredValue(processingModeCombo, settings.value(kConcurrencyKey, 3).toInt());
        selectStoredValue(outputFormatCombo, settings.value(kOutputFormatKey, QStringLiteral("dxf")).toString());
        translateFileNamesCheck->setChecked(settings.value(kTranslateFileNamesKey, false).toBool());
    }
    // The write mode and the output font are not stored, so they start at the first item in each
    // session.
    writeModeCombo->setCurrentIndex(0);
    outputFontCombo->setCurrentIndex(0);

    drawingPage->addField(tr("源语言"), sourceLanguageCombo, 0, 0);
    drawingPage->addField(tr("目标语言"), targetLanguageCombo, 0, 1);
    drawingPage->addField(tr("写入方式"), writeModeCombo, 0, 2);
    drawingPage->addField(tr("输出字体"), outputFontCombo, 0, 3);
    drawingPage->addField(tr("图纸字号比例(%)"), fontScaleSpin, 1, 0);
    drawingPage->addField(tr("处理模式"), processingModeCombo, 1, 1);
    drawingPage->addField(tr("输出格式"), outputFormatCombo, 1, 2);
    drawingPage->addField(tr("文件名"), translateFileNamesCheck, 1, 3);
    drawingPage->complete(2);
    trace("MainWindow: drawing page complete");

    inputPathEdit = drawingPage->inputPathEdit();
    outputPathEdit = drawingPage->outputPathEdit();
    startButton = drawingPage->startButton();
    taskPanel = drawingPage->taskPanel();
    modeTabs->addTab(drawingPage, tr("图纸"));
}

// Makes the document page and the billing observer it reports to. The shared options are handed
// over directly here, because the links that pass on later changes are made only in connectWindow.
void MainWindow::buildDocumentPage()
{
    documentPage = new DocumentTranslationPage(modeTabs);
    trace("MainWindow: document page created");
    documentPage->setProcessingConcurrency(processingModeCombo->currentData().toInt());
    documentPage->setGlossaryRepository(glossaryRepository);
    documentPage->setTranslateFileNames(translateFileNamesCheck->isChecked());

    shadowObserver = new TelvoApp::BillingShadowObserver(this);
    trace("MainWindow: billing shadow observer");
    // The observer and the report writer both start disabled, yet their links are made all the
    // same, so enabling them later needs no further connections.
    shadowObserver->setEnabled(false);
    TelvoApp::BillingShadowReportWriter::Options options;
    options.directory = QString();
    // 10485760 bytes are 10 * 1024 * 1024, or 10 MiB.
    options.maxBytes = 10485760;
    options.enabled = false;
    shadowReportWriter = new TelvoApp::BillingShadowReportWriter(options, this);
    connect(shadowObserver, &TelvoApp::BillingShadowObserver::observationReady, this,
            &MainWindow::recordShadowMeasurementReport);
    connect(shadowObserver, &TelvoApp::BillingShadowObserver::observationFailed, this,
            &MainWindow::recordShadowFailureReport);
    // Each outcome has two receivers. Slots run in the order in which they were connected, so the
    // report is recorded before the log line is written.
    connect(shadowObserver, &TelvoApp::BillingShadowObserver::observationReady, this,
            &MainWindow::logShadowMeasurement);
    connect(shadowObserver, &TelvoApp::BillingShadowObserver::observationFailed, this,
            &MainWindow::logShadowFailure);
    if (shadowReportWriter->isEnabled() && taskPanel)
        taskPanel->appendLog(QStringLiteral("BILLING-SHADOW-REPORT"),
                             QStringLiteral("Privacy-safe JSONL/CSV reports are enabled at %1")
                                 .arg(shadowReportWriter->reportDirectory()));
    documentPage->setBillingShadowObserver(shadowObserver);
}

// Collects what a run works with as it stands at this moment. The translator and the access
// controller may be null and may change later, so setTranslator has to pass changes on to the
// existing run. The glossary is handed over as a plain pointer, so the window's shared pointer has
// to keep it alive. The casts remove the const that this method's own constness puts on the two
// members.
CadRunServices MainWindow::cadRunServices() const
{
    return CadRunServices{const_cast<BatchCheckpointStore *>(&checkpointStore),
                          billingController,
                          scheduler,
                          translator,
                          glossaryRepository.get(),
                          accessController,
                          const_cast<CadRecoveredUsage *>(&cadRecovery),
                          [this] { return cadAccountFigures(); }};
}

// Puts a new run in place of the current one, with the given settings or idle without them. The
// signal links belong to the run object and vanish with it, so they are made again for each new
// one.
void MainWindow::startCadRunObject(std::optional<CadRunSettings> settings)
{
    const CadRunServices services = cadRunServices();
    // The stored run the page refers to goes on with the new run.
    const QString batchId = m_cadRun ? m_cadRun->checkpointRun() : QString();
    // The assignment destroys the earlier run, which is why its batch id was read beforehand.
    // Without an earlier run the id is empty.
    m_cadRun = settings ? std::make_unique<CadRun>(std::move(*settings), services) : std::make_unique<CadRun>(services);
    m_cadRun->setCheckpointRun(batchId);
    m_cadRun->attachScheduler(scheduler);
    connectCadRun();
}

void MainWindow::setActiveCadBatch(const QString &batchId)
{
    m_cadRun->setCheckpointRun(batchId);
}

// Turns the run's signals into changes of the task panel, the controls, the billing observer and
// the questions put to the user. It has to be called exactly once for each run object: a second
// call would make every handler run twice.
void MainWindow::connectCadRun()
{
    CadRun *run = m_cadRun.get();
    connect(run, &CadRun::logLine, this, [this](const QString &level, const QString &text) {
        if (taskPanel)
            taskPanel->appendLog(level, text);
    });
    connect(run, &CadRun::diagnosticLine, this, [this](const QString &level, const QString &text) {
        if (taskPanel)
            taskPanel->appendDiagnosticLog(level, text);
    });
    connect(run, &CadRun::overallProgressChanged, this, [this](int percent) {
        if (taskPanel)
            taskPanel->setOverallProgress(percent);
    });
    connect(run, &CadRun::reportReady, this,
            [this](const TranslationCompletionReport &report) { showCompletionReport(report); });
    // Select takes the selection in any case, while SelectIfNone takes it only when no row is
    // selected, so a row the user has picked stays selected.
    connect(run, &CadRun::taskRowAdded, this, [this](const QString &taskId, const QString &name, CadRowSelect select) {
        if (taskPanel)
            taskPanel->addTask(taskId, name,
                               select == CadRowSelect::Select
                                   || (select == CadRowSelect::SelectIfNone && !taskPanel->hasSelection()));
    });
    connect(run, &CadRun::taskRowChanged, this,
            [this](const QString &taskId, const QString &state, int progress, const QString &stage) {
                if (taskPanel)
                    taskPanel->updateTask(taskId, state, progress, stage, -1);
            });
    connect(run, &CadRun::preflightEnded, this, [this](const QString &taskId) {
        if (translator)
            translator->finishBudget(taskId);
    });
    connect(run, &CadRun::runIdle, this, &MainWindow::showCadRunState);
    connect(run, &CadRun::stopAsked, this, [this] {
        showCadRunState();
        if (accessController)
            accessController->cancelPendingAccess(QString());
    });
    connect(run, &CadRun::failed, this, &MainWindow::showCadRunFailure);
    // For a folder the language pair is recorded once, here. The handler below skips batch tasks,
    // so a folder of 50 files counts as one use and not as 50.
    connect(run, &CadRun::folderOpened, this, [this] {
        showCadRunState();
        const CadRunSettings settings = cadRunSettings();
        SearchableLanguageComboBox::recordSuccessfulUse(settings.sourceLanguage, settings.targetLanguage);
    });
    connect(run, &CadRun::taskSubmitted, this, [this](const QString &taskId, const TaskConfig &config, bool batchTask) {
        showCadRunState();
        if (!batchTask)
            SearchableLanguageComboBox::recordSuccessfulUse(config.sourceLang, config.targetLang);
        if (!shadowObserver)
            return;
        // Starts from the window's general billing options and replaces the languages and the
        // glossary with those of the submitted task, so the observation follows the task even when
        // the controls show something else.
        TelvoApp::BillingUsageOptions options = cadBillingUsageOptions();
        options.sourceLanguage = config.sourceLang;
        options.targetLanguage = config.targetLang;
        options.glossary = config.glossary;
        shadowObserver->observeTask(taskId, config.inputPath, options);
    });
    connect(run, &CadRun::taskStatusChanged, this,
            [this](const QString &taskId, TaskStatus status, int progress, const QString &detail, qint64 durationMs) {
                // A negative progress means unchanged, and the row's present value is read back
                // from the panel. Without a panel there is nothing to read, so the update is
                // dropped.
                if (progress < 0 && !taskPanel)
                    return;
                updateTaskStatus(taskId, status, progress < 0 ? taskPanel->taskProgress(taskId) : progress, detail,
                                 durationMs);
            });
    // A switch held back for the run is looked at again after each end.
    connect(run, &CadRun::taskEnded, this, &MainWindow::recheckPendingAccountScope);
    connect(run, &CadRun::taskAbandoned, this, [this](const QString &taskId, const QString &reason) {
        if (shadowObserver)
            shadowObserver->abandonDeferredTask(taskId, reason);
    });
    connect(run, &CadRun::balancePaused, this, &MainWindow::showCadBatchBalancePause);
    connect(run, &CadRun::changedUnitsToConfirm, this, &MainWindow::askCadChangedUnits);
    connect(run, &CadRun::changedEstimateToConfirm, this, &MainWindow::askCadChangedEstimate);
    connect(run, &CadRun::chargeToConfirm, this, &MainWindow::askCadCharge);
    connect(run, &CadRun::converterMissing, this, &MainWindow::askCadConverterMissing);
    connect(run, &CadRun::bilingualModeToConfirm, this, &MainWindow::askCadBilingualMode);
    connect(run, &CadRun::startChecked, this, &MainWindow::showCadRunStarted);
    connect(run, &CadRun::outputNamed, this, [this](const QString &outputPath) {
        if (outputPathEdit)
            outputPathEdit->setText(outputPath);
    });
}

// Makes the links that last as long as the window; those of the replaceable run are in
// connectCadRun. It needs every widget and service the constructor has made, and it also applies
// the account in force and schedules the first update check.
void MainWindow::connectWindow()
{
    // The run takes the answers of its tasks and of recovered usage; a
    // switch held back for them (the document page's too) is looked at
    // again.
    connect(billingController, &TelvoApp::TranslationBillingController::taskSettlementFinished, this,
            &MainWindow::recheckPendingAccountScope);
    // Sign-out waits for running tasks.
    connect(taskGuard, &TelvoApp::TaskActivityGuard::activeTaskCountChanged, this,
            &MainWindow::handleActiveTaskCountChanged);
    commerceCoordinator->setLogoutAllowedCallback([this] { return logoutAllowed(); });
    // The document page's reports, attempts and update requests.
    connect(documentPage, &DocumentTranslationPage::completionReportReady, this,
            [this](const TranslationCompletionReport &report) { showCompletionReport(report); });
    // The flag is cleared at the first attempt and is not set again here.
    connect(documentPage, &DocumentTranslationPage::translationAttemptStarted, this,
            [this] { startupRecoveryEligible = false; });
    connect(documentPage, &DocumentTranslationPage::mandatoryUpdateRequested, this, &MainWindow::showUpdateDialog);
    // The title bar's buttons.
    networkManager = new QNetworkAccessManager(this);
    connect(windowChrome, &WindowChrome::aboutRequested, this, &MainWindow::showAboutDialog);
    connect(windowChrome, &WindowChrome::accountRequested, this, &MainWindow::openAccountProfile);
    connect(windowChrome, &WindowChrome::contactRequested, this,
            [this] { commerceShell->showPage(TelvoCommerce::CommerceShell::Page::Support); });
    connect(windowChrome, &WindowChrome::updateRequested, this, &MainWindow::showUpdateDialog);
    connect(windowChrome, &WindowChrome::messageCenterRequested, this, &MainWindow::showMessageCenter);
    // Start-up messages, shown one popup at a time.
    TelvoCommerce::AccountService *account = commerceCoordinator->accountService();
    connect(account, &TelvoCommerce::AccountService::startupMessagesChanged, this,
            &MainWindow::onStartupMessagesChanged);
    connect(account, &TelvoCommerce::AccountService::startupMessagesError, this,
            &MainWindow::onStartupMessagesError);
    // Single shot, so each popup attempt has to start the timer again for the next one.
    popupTimer = new QTimer(this);
    popupTimer->setSingleShot(true);
    connect(popupTimer, &QTimer::timeout, this, &MainWindow::tryDispatchStartupPopup);
    // Account changes, then the account in force at construction.
    connect(account, &TelvoCommerce::AccountService::accountStateChanged, this,
            &MainWindow::handleAccountStateChanged);
    {
        // Read directly, because changes made while the coordinator started had no handler yet. A
        // signed-out account gives the empty scope, so both cases take the same path.
        const TelvoCommerce::AccountViewState state = account->accountState();
        const QString scope = state.authenticated ? account->stableUserId() : QString();
        applyAccountScope(scope);
        syncStartupRecoveryAccount(scope);
        updatePhoneBindingPromptState(state);
    }
    // Closing, the first update check and the window's shape.
    connect(windowChrome, &WindowChrome::closeRequested, this, &QWidget::close);
    // With the window as context object, the check is dropped if the window is destroyed within
    // the 1800 ms.
    QTimer::singleShot(1800, this, [this] { beginUpdateCheck(false); });
    // The zero delay moves this behind the construction, so it sees a maximized or full-screen
    // state set before the event loop gets to it.
    QTimer::singleShot(0, this, &MainWindow::updateWindowMask);
    // Translation mode and input kind.
    connect(documentModeButton, &QPushButton::clicked, this, [this] { setTranslationMode(DocumentMode); });
    connect(drawingModeButton, &QPushButton::clicked, this, [this] { setTranslationMode(DrawingMode); });
    commerceShell->setTranslationTitle(modeTitleLabel->text());
    connect(singleFileButton, &QPushButton::clicked, this, [this] { onInputKindClicked(false); });
    connect(folderButton, &QPushButton::clicked, this, [this] { onInputKindClicked(true); });
    // The input switch is shared by both pages, so the document page may move it only while it is
    // the one shown. For a hidden page nothing is lost: setTranslationMode reads its mode when it
    // is shown again.
    connect(documentPage, &DocumentTranslationPage::inputModeChanged, this, [this](bool folderMode) {
        if (modeTabs->currentWidget() != documentPage)
            return;
        (folderMode ? folderButton : singleFileButton)->setChecked(true);
    });
    // The document page's concurrency shown in the shared combo.
    connect(documentPage, &DocumentTranslationPage::processingConcurrencyChanged, this, [this](int concurrency) {
        // A value without an item leaves the combo as it is. The combo signals only a real change
        // of index, so passing the value from the page to the combo and back ends after one round.
        const int index = processingModeCombo->findData(concurrency);
        if (index >= 0)
            processingModeCombo->setCurrentIndex(index);
    });
    // Input and output paths of the drawing page.
    connect(drawingPage, &TranslationPageView::inputBrowseRequested, this, [this] {
        if (cadFolderInputMode)
            onFolderBrowseClicked();
        else
            onFileBrowseClicked();
    });
    connect(drawingPage, &TranslationPageView::outputBrowseRequested, this, &MainWindow::onOutputBrowseClicked);
    // textEdited is sent for typing but not for setText, so paths filled in by the program leave
    // outputPathAutomatic alone, while the first typed character turns it off.
    connect(outputPathEdit, &QLineEdit::textEdited, this, [this] {
        outputPathAutomatic = false;
        applyCadSettingsChange(ForgetBatch);
    });
    // Drawing settings: each change forgets a prepared batch.
    connect(targetLanguageCombo, &QComboBox::currentIndexChanged, this,
            [this] { applyCadSettingsChange(ForgetBatch | DefaultFontScale | RefreshOutput); });
    connect(sourceLanguageCombo, &QComboBox::currentIndexChanged, this, [this] {
        // In "replace" mode a new source language leaves the output path alone; only the two modes
        // that keep the original text ask for a refresh.
        const bool contrast = currentWriteModeKey() != QLatin1String("replace");
        applyCadSettingsChange(ForgetBatch | DefaultFontScale | (contrast ? RefreshOutput : 0));
    });
    connect(writeModeCombo, &QComboBox::currentIndexChanged, this,
            [this] { applyCadSettingsChange(ForgetBatch | DefaultFontScale | RefreshOutput); });
    // The default font scale is not applied here: it does not depend on the format, and applying
    // it would overwrite a scale the user has set.
    connect(outputFormatCombo, &QComboBox::currentIndexChanged, this, [this] {
        QSettings().setValue(kOutputFormatKey, outputFormatCombo->currentData().toString());
        applyCadSettingsChange(ForgetBatch | RefreshOutput);
    });
    // File-name translation, shared by both pages.
    connect(translateFileNamesCheck, &QCheckBox::toggled, this, [this](bool checked) {
        // toggled is also sent for setChecked, so a change made on the document page comes through
        // here and is stored as well. Once both sides agree no further signal is sent, which ends
        // the exchange.
        QSettings().setValue(kTranslateFileNamesKey, checked);
        documentPage->setTranslateFileNames(checked);
        applyCadSettingsChange(ForgetBatch);
    });
    connect(documentPage, &DocumentTranslationPage::translateFileNamesChanged, this,
            [this](bool enabled) { translateFileNamesCheck->setChecked(enabled); });
    // Font scale and processing mode, kept in the settings.
    connect(fontScaleSpin, &QSpinBox::valueChanged, this, [this](int value) {
        QSettings().setValue(kFontScaleKey, value);
        applyCadSettingsChange(ForgetBatch);
    });
    // Unlike the settings above, a new processing mode keeps the prepared batch; it is stored and
    // handed to the document page.
    connect(processingModeCombo, &QComboBox::currentIndexChanged, this, [this] {
        const int value = processingModeCombo->currentData().toInt();
        QSettings().setValue(kConcurrencyKey, value);
        documentPage->setProcessingConcurrency(value);
    });
    // Clear, start, and a dismissed sign-in cancelling the access it was for.
    connect(drawingPage, &TranslationPageView::clearRequested, this, &MainWindow::clearDrawingPage);
    connect(drawingPage, &TranslationPageView::startRequested, this, &MainWindow::onTranslateButtonClicked);
    connect(commerceShell, &TelvoCommerce::CommerceShell::signInDismissed, this, [this] {
        if (accessController)
            accessController->cancelPendingAccess(QString());
    });
}

// One sheet serves the whole workspace. Its rules match object names and dynamic properties that
// are set where the widgets are made, so both places have to change together. A name that no
// longer matches raises no error; the widget just falls back to its plain look.
QString MainWindow::workspaceStyleSheet() const
{
    return QStringLiteral(
        "QWidget#translationWorkspace { color: #171a24; background: #f7f8fb;"
        " font-family: \"SF Pro Text\", \"PingFang SC\", \"Segoe UI\", \"Microsoft YaHei UI\", \"Noto Sans CJK SC\"; }"
        "QScrollArea#translationScrollArea, QWidget#translationCanvas { background: #f7f8fb; border: none; }"
        "QFrame#translationTaskCard, QWidget#translationPanelHeading { background: transparent; }"
        "QLabel#translationModeTitle { font-size: 24px; font-weight: 700; color: #171a24; }"
        "QTabWidget#translationModeTabs::pane { background: transparent; border: none; }"
        "QFrame#translationDropZone { background: #f3f6ff; border: 1px dashed #9facdf; border-radius: 13px; }"
        "QFrame#translationDropZone:hover { background: #eef1ff; border-color: #4c55c9; }"
        "QLabel#translationDropIcon { background: transparent; }"
        "QLabel#translationFormatBadge { color: #4c55c9; background: #e9ecff; border-radius: 8px; }"
        "QLabel#translationDropTitle { font-size: 15px; font-weight: 700; color: #171a24; background: transparent; }"
        "QLabel#translationDropHint { font-size: 12px; color: #667085; background: transparent; }"
        "QLabel#translationFieldLabel { color: #667085; font-size: 12px; background: transparent; }"
        "QLineEdit#translationInputPath { background: #ffffff; border: 1px solid #dfe3e9; border-radius: 8px;"
        " min-height: 32px; padding: 0 10px; font-size: 13px; }"
        "QPushButton#translationOutputBrowse { background: #ffffff; border: 1px solid #dfe3e9; border-radius: 8px;"
        " min-height: 32px; padding: 0 12px; }"
        "QPushButton#translationStartButton { color: #ffffff; background: #4655c9; border: none; border-radius: 9px;"
        " min-width: 108px; min-height: 32px; font-weight: 700; padding: 0 14px; }"
        "QPushButton#translationStartButton:hover { background: #3a48b8; }"
        "QPushButton#translationStartButton:disabled { background: #a9b0de; }"
        "QPushButton#translationClearButton { background: #ffffff; border: 1px solid #dfe3e9; border-radius: 9px;"
        " min-height: 32px; padding: 0 14px; }"
        "QFrame#translationSettingsCard { background: #ffffff; border: 1px solid #e6e8ee; border-radius: 12px; }"
        "QLabel#translationSettingsHeading, QLabel#translationTaskHeading { font-size: 14px; font-weight: 700;"
        " background: transparent; }"
        "QTableWidget#translationTaskTable { background: #ffffff; border: 1px solid #e6e8ee; border-radius: 10px; }"
        "QProgressBar#translationOverallProgress { max-height: 6px; min-height: 6px; border: none;"
        " border-radius: 3px; background: #e6e8ee; }"
        "QProgressBar#translationOverallProgress::chunk { background: #4655c9; border-radius: 3px; }"
        "QPlainTextEdit#translationTaskLog, QTextEdit#translationTaskLog { background: #ffffff;"
        " border: 1px solid #e6e8ee; border-radius: 10px; }"
        "QFrame[translationSegment=\"true\"] { background: #f0f1f4; border: 1px solid #e1e3e9; border-radius: 10px; }"
        "QPushButton[translationSegmentButton=\"true\"] { min-height: 25px; max-height: 25px; font-size: 12px;"
        " font-weight: 700; color: #555a66; background: transparent; border: 1px solid transparent;"
        " border-radius: 8px; padding: 0 8px; }"
        "QPushButton[translationSegmentButton=\"true\"]:checked { color: #3843b4; background: #ffffff;"
        " border-color: #e1e3ea; }"
        "QWidget[translationFieldContainer=\"true\"] { background: transparent; }"
        "QComboBox[translationEditor=\"true\"], QSpinBox[translationEditor=\"true\"],"
        " QLineEdit[translationEditor=\"true\"] { background: #ffffff; border: 1px solid #dfe3e9;"
        " border-radius: 8px; min-height: 32px; font-size: 13px; padding: 0 8px; }"
        "QComboBox[translationEditor=\"true\"]:focus, QSpinBox[translationEditor=\"true\"]:focus,"
        " QLineEdit[translationEditor=\"true\"]:focus { border-color: #4c55c9; }"
        "QPushButton[translationFieldButton=\"true\"] { background: #ffffff; border: 1px solid #dfe3e9;"
        " border-radius: 8px; min-height: 32px; padding: 0 12px; }");
}

// Gives the code stored with the item and not its label, or an empty text while there is no combo.
QString MainWindow::currentSourceCode() const
{
    return sourceLanguageCombo ? sourceLanguageCombo->currentData().toString() : QString();
}

QString MainWindow::currentTargetCode() const
{
    return targetLanguageCombo ? targetLanguageCombo->currentData().toString() : QString();
}

// Without a combo the answer is "replace", the same as the combo's first item.
QString MainWindow::currentWriteModeKey() const
{
    return writeModeCombo ? writeModeCombo->currentData().toString() : QStringLiteral("replace");
}

QString MainWindow::currentOutputFormatKey() const
{
    return outputFormatCombo ? outputFormatCombo->currentData().toString() : QStringLiteral("dxf");
}

// Only the run's reference is cleared; the stored progress stays where it is, unlike in
// clearDrawingPage, which removes it from the store too.
void MainWindow::forgetActiveCadBatch()
{
    setActiveCadBatch(QString());
    // A resume offer belongs to the batch: it goes with it.
    if (!isCadRunBusy())
        refreshCadResumeButton();
}

// Carries out a set of changes given as flags. During a run they are only collected: or-ing the
// bits means that five changes of the target language leave one reset, one font scale and one path
// refresh to do. lockCadSettings applies the collected set once the run has ended.
void MainWindow::applyCadSettingsChange(int changes)
{
    if (isCadRunBusy()) {
        // The run keeps its checkpoint and output; the change is for the next run.
        deferredCadSettingsChanges |= changes;
        return;
    }
    if (changes & ForgetBatch)
        forgetActiveCadBatch();
    if (changes & DefaultFontScale)
        applyDefaultFontScale();
    if (changes & RefreshOutput)
        refreshAutomaticOutputPath();
}

// Disables the drawing options for the length of a run. Unlocking also applies the changes
// collected meanwhile, but from the event loop and not within this call.
void MainWindow::lockCadSettings(bool locked)
{
    const QList<QWidget *> settings{sourceLanguageCombo, targetLanguageCombo, writeModeCombo,
                                    outputFontCombo,     fontScaleSpin,       processingModeCombo,
                                    outputFormatCombo,   translateFileNamesCheck};
    for (QWidget *widget : settings) {
        if (widget)
            widget->setEnabled(!locked);
    }
    // The paths become read-only and are not disabled, so their text can still be selected and
    // copied during a run.
    for (QLineEdit *edit : {inputPathEdit, outputPathEdit}) {
        if (edit)
            edit->setReadOnly(locked);
    }
    if (locked || deferredCadSettingsChanges == 0)
        return;
    // After the run's own last steps (archiving its checkpoint among them).
    QTimer::singleShot(0, this, [this] {
        // Checked again, since a new run may have begun, or an earlier queued call may have done
        // the work, between scheduling and now.
        if (isCadRunBusy() || deferredCadSettingsChanges == 0)
            return;
        // The set is emptied before it is applied. A change raised while it is being applied
        // therefore goes into an empty set and is neither lost nor carried out twice.
        applyCadSettingsChange(std::exchange(deferredCadSettingsChanges, 0));
        if (!isCadRunBusy())
            refreshCadResumeButton();
    });
}

// 80 for a bilingual drawing from a non-CJK language into Chinese, 68 for
// Chinese into a Western language, else 100.
void MainWindow::applyDefaultFontScale()
{
    const QString source = currentSourceCode();
    const QString target = currentTargetCode();
    const CadWriteMode mode = cadWriteModeFromKey(currentWriteModeKey());
    int scale = 100;
    // English to Chinese gives 80 when the original text is kept and 100 when it is replaced.
    // Chinese to English gives 68 in every write mode, and Chinese to Japanese stays at 100.
    if (mode != CadWriteMode::Replace && !isCjkLanguageCode(source) && isChineseLanguageCode(target))
        scale = 80;
    else if (isChineseLanguageCode(source))
        scale = isCjkLanguageCode(target) ? 100 : 68;
    // This replaces a scale the user has chosen, and through the valueChanged link the new value
    // is stored too.
    fontScaleSpin->setValue(scale);
}

// Shows the page and brings everything that depends on it into line: the title here and in the
// shell, the mode buttons and the input switch. Both pages share that switch but remember their
// own input kind, so its position is read from the page being shown.
void MainWindow::setTranslationMode(MainWindow::TranslationMode mode)
{
    const bool document = mode == DocumentMode;
    // The cast makes the result a plain QWidget pointer, to which the other page's pointer then
    // converts.
    modeTabs->setCurrentWidget(document ? static_cast<QWidget *>(documentPage) : drawingPage);
    modeTitleLabel->setText(document ? tr("文档翻译") : tr("图纸翻译"));
    commerceShell->setTranslationTitle(modeTitleLabel->text());
    documentModeButton->setChecked(document);
    drawingModeButton->setChecked(!document);
    const bool folder = document ? documentPage->folderInputMode() : cadFolderInputMode;
    (folder ? folderButton : singleFileButton)->setChecked(true);
}

// The click goes to the page being shown. The document page keeps its mode itself, while the
// drawing page's mode is also held in cadFolderInputMode, which the browse handler asks to choose
// between the file and the folder dialog.
void MainWindow::onInputKindClicked(bool folder)
{
    if (modeTabs->currentWidget() == documentPage) {
        documentPage->setFolderInputMode(folder);
        return;
    }
    cadFolderInputMode = folder;
    drawingPage->setFolderInputMode(folder);
}

// The page and the task guard have to get the same scheduler, or the guard would watch other tasks
// than those the page works with.
void MainWindow::setDocumentScheduler(DocumentScheduler *documentScheduler)
{
    documentPage->setScheduler(documentScheduler);
    taskGuard->setDocumentScheduler(documentScheduler);
}

// An access controller is tied to the translator it was made with, so a new translator brings a
// new controller. The run and the document page are given each new object. With a null translator
// both are left without a controller, and the method ends early.
void MainWindow::setTranslator(DeepSeekTranslator *newTranslator)
{
    translator = newTranslator;
    m_cadRun->setTranslator(newTranslator);
    documentPage->setTranslator(newTranslator);
    if (accessController) {
        // The run holds it too: it must not ask a deleted one.
        m_cadRun->setAccessController(nullptr);
        // deleteLater keeps the object alive until control returns to the event loop, so a call
        // still in progress inside it can finish.
        accessController->deleteLater();
        accessController = nullptr;
    }
    if (!newTranslator) {
        documentPage->setTranslationAccessController(nullptr);
        return;
    }
    accessController = new TelvoApp::TranslationAccessController(
        commerceCoordinator->accountService(), commerceCoordinator->deepSeekLeaseService(), newTranslator, this);
    // The controller is set up before the page and the run receive it, so neither can use it with
    // other settings.
    accessController->setLocalFallbackAllowed(false);
    accessController->setCredentialInstallationEnabled(commerceBackend->allowsCredentialInstallation());
    // This link disappears with the controller, so changing the translator repeatedly does not
    // open the sign-in more than once.
    connect(accessController, &TelvoApp::TranslationAccessController::authenticationRequired, commerceShell,
            &TelvoCommerce::CommerceShell::openSignIn);
    documentPage->setTranslationAccessController(accessController);
    m_cadRun->setAccessController(accessController);
}

void MainWindow::setLearningEngine(LearningEngine *engine)
{
    learningEngine = engine;
}

// Fits the frame to the window's state. A normal window has the 16 pixel margin, the rounded
// border and the shadow; a maximized or full-screen one has none of them, so its content reaches
// the edge of the screen.
void MainWindow::updateWindowMask()
{
    const bool full = isMaximized() || isFullScreen();
    const int margin = full ? 0 : 16;
    windowShadowLayout->setContentsMargins(margin, margin, margin, margin);
    markMaximized(applicationFrame, full);
    markMaximized(windowChrome, full);
    windowShadowEffect->setEnabled(!full);
    // No mask is used in either state: a mask would cut off the shadow painted in the margin.
    clearMask();
}

// Empties the page together with the stored progress behind it. The store is cleared first, and if
// that fails the method returns with the paths and tasks still in place, so the user can try
// again.
void MainWindow::clearDrawingPage()
{
    // A run that is still waiting for access counts as running, and so does any task known to the
    // guard.
    if (m_cadRun->isActive() || m_cadRun->isAccessPending() || taskGuard->hasActiveTasks()) {
        PlainBox::information(this, tr("翻译任务正在运行"), tr("请等待当前翻译任务完成后再清空。"));
        return;
    }
    const QString scope = cadStableUserId();
    // A batch the run refers to is cleared by its id. Without one, an input folder may still have
    // progress stored for it, which is looked up by kind, account, folders and configuration
    // instead.
    if (!activeCheckpointBatchId().isEmpty()) {
        QString error;
        if (!clearStoredRun(checkpointStore, glossaryRepository.get(), activeCheckpointBatchId(), scope, &error)) {
            PlainBox::warning(this, tr("清空失败"), error.isEmpty() ? tr("无法清空文件夹翻译断点。") : error);
            return;
        }
        m_cadRun->forgetCheckpointRun();
    } else if (commerceCoordinator && QFileInfo(inputPathEdit->text().trimmed()).isDir()) {
        // The description is taken from the path fields and the current options, so it has to be
        // filled in before the fields are cleared below.
        BatchCheckpointSpec spec;
        spec.kind = QStringLiteral("cad");
        spec.accountScope = scope;
        spec.sourceRoot = inputPathEdit->text().trimmed();
        spec.outputRoot = outputPathEdit->text().trimmed();
        spec.configFingerprint = cadBatchConfigFingerprint();
        QString error;
        // Without an account scope the store is left alone, and the page is cleared all the same.
        if (!scope.isEmpty() && !checkpointStore.clearLatest(spec, nullptr, &error)) {
            PlainBox::warning(this, tr("清空失败"), error);
            return;
        }
    }
    inputPathEdit->clear();
    outputPathEdit->clear();
    // Undoes the effect of a typed output path, so the next input gets an automatic one again.
    outputPathAutomatic = true;
    cadFolderInputMode = false;
    // setChecked does not send clicked, so onInputKindClicked does not run. The flag and the
    // drawing page's mode are therefore reset separately, on the lines around this one.
    singleFileButton->setChecked(true);
    drawingPage->setFolderInputMode(false);
    showCadRunState();
    taskPanel->clear();
}
