/*
 * Takes the application from its names to its exit code. runApplication sets the names, creates or
 * adopts the application object, and either returns the self-test's code or hands over to
 * runGuarded, which builds the services, both schedulers and the window and then runs the event
 * loop. The two share one thing across the exception boundary: a guarded pointer to the commerce
 * backend, which belongs to the application object and so outlives runGuarded. Order matters
 * throughout, because settings, cache paths and the trace depend on the names, and tear-down
 * depends on the order of declaration.
 */
#include "app/run/RunApplication.h"

#include "product/AppIdentity.h"
#include "app/run/StartupSteps_p.h"
#include "app/startup/StartupTrace.h"
#include "app/startup/WebEngineSmokeTest.h"
#include "app/startup/WindowProbe.h"
#include "app/window/MainWindow.h"
#include "cad/dwg/CadServices.h"
#include "cad/dwg/OdaCacheStorage.h"
#include "cad/dxf/CadWriterRouter.h"
#include "cad/dxf/NativeDxfParser.h"
#include "records/TextEntity.h"
#include "cad/pipeline/Scheduler.h"
#include "cad/pipeline/TaskResult.h"
#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/PlatformSecretStore.h"
#include "commerce/services/SecretStoreNames.h"
#include "office/DocumentScheduler.h"
#include "records/DocumentTaskTypes.h"
#include "records/CorrectionTypes.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/CadLocalDictionary.h"
#include "translation/resources/LearnDB.h"
#include "translation/resources/RuleProtectionUnit.h"
#include "translation/resources/TranslationCache.h"
#include "translation/rules/ConfidenceEvaluator.h"
#include "translation/rules/LearningEngine.h"
#include "translation/rules/PostProcessor.h"
#include "translation/rules/PreProcessor.h"
#include "translation/rules/RuleEngine.h"
#include "ui/views/QtTranslations.h"

#include "ToolSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QThreadPool>

#include <memory>
#include <vector>

using namespace StartupSteps;

namespace {

// Waits, when destroyed, for the jobs of the global pool: the output-name
// translations of both pages call the translator, so the services must
// outlive them. Destroyed right after the schedulers.
struct GlobalPoolDrain
{
    // Has to be spelled out: the deleted copy constructor below counts as a declared constructor
    // and suppresses the implicit default one.
    GlobalPoolDrain() = default;
    GlobalPoolDrain(const GlobalPoolDrain &) = delete;
    GlobalPoolDrain &operator=(const GlobalPoolDrain &) = delete;
    // Waits without a timeout, so closing the application can take as long as the slowest job
    // still in the pool.
    ~GlobalPoolDrain() { QThreadPool::globalInstance()->waitForDone(); }
};

// cleanPath folds the ".." as text and does not look at the disk. An executable in "/opt/x/bin"
// gives "/opt/x/Resources". The fallback asks for the executable's folder, so the application
// object must exist before this is called.
QString resourceFolder(const ApplicationRunConfig &config)
{
    if (!config.resourceFolder.isEmpty())
        return QDir::cleanPath(config.resourceFolder);
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources"));
}

// Brings the window to the front in its normal size and records what the platform made of it. The
// native-window attribute is set before the first show, and the handle is written to the trace in
// hexadecimal.
void showWindow(MainWindow &window)
{
    window.setAttribute(Qt::WA_NativeWindow);
    window.show();
    window.showNormal();
    // Clears only the minimized bit and adds the active one; other state bits stay as they are.
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.raise();
    window.activateWindow();
    // Lets the pending show and resize events run, so that the geometry read next reflects them.
    // Event handlers can therefore already run here, before the event loop proper starts.
    QCoreApplication::processEvents();
    const QRect g = window.geometry();
    appendStartupTrace(QStringLiteral("main window shown: visible=%1 hidden=%2 handle=0x%3 geometry=%4,%5 %6x%7")
                           .arg(window.isVisible() ? 1 : 0)
                           .arg(window.isHidden() ? 1 : 0)
                           .arg(QString::number(quint64(window.winId()), 16))
                           .arg(g.x())
                           .arg(g.y())
                           .arg(g.width())
                           .arg(g.height()));
    appendStartupTrace(QStringLiteral("main window shown"));
}

// Everything under the start-up guard. The locals are declared in the order
// of creation, so that leaving (normally or by an exception) destroys them in
// the reverse order: the window, the schedulers (each cancels and waits for
// its tasks), the global pool's jobs, the settings, then the services.
int runGuarded(const ApplicationRunConfig &config, const ApplicationRunHooks &hooks, QApplication &app,
               QPointer<QObject> *backendHolder)
{
    // A refused CA file ends the start: the exception reaches runApplication, which shows the text
    // and returns 1.
    if (!config.extraCaFile.isEmpty()) {
        QString error;
        if (!ToolSupport::trustCaFile(config.extraCaFile, &error))
            throw StartupError(error);
    }
    // Set before the secret store is created further down.
    TelvoCommerce::setApplicationSecretIdentifier(config.keychainIdentifier);

    const TelvoCommerce::HttpCommerceBackendOptions options = commerceBackendOptions(config);
    // A child of the application object instead of a local, so it is still there while the window
    // and the services are destroyed. The holder is filled at once, before the first check that
    // can throw, so runApplication can delete the backend after a failed start too.
    auto *backend = new TelvoCommerce::HttpCommerceBackend(options, &app);
    *backendHolder = backend;
    QString reason;
    if (!backend->configurationIsValid(&reason)) {
        appendStartupTrace(QStringLiteral("commerce backend invalid: %1").arg(reason));
        throw StartupError(reason);
    }
    const auto secretStore = std::make_unique<TelvoCommerce::PlatformSecretStore>();
    appendStartupTrace(QStringLiteral("commerce backend initialized"));

    appendStartupTrace(QStringLiteral("constructing core services"));
    const auto parser = std::make_shared<NativeDxfParser>();
    const auto translator = std::make_shared<DeepSeekTranslator>();
    const auto writer = std::make_shared<CadWriterRouter>();
    const auto ruleEngine = std::make_shared<RuleEngine>();
    const auto evaluator = std::make_shared<ConfidenceEvaluator>();
    // A starting value only: applyTranslatorSettings replaces it below with the stored threshold,
    // or with the same 0.6 when none is stored.
    evaluator->setThreshold(0.6);
    const auto preProcessor = std::make_shared<PreProcessor>();
    const auto postProcessor = std::make_shared<PostProcessor>();
    const auto learnDb = std::make_shared<LearnDB>(QString());
    const auto cadCache = std::make_shared<TranslationCache>(QString());
    // The AppDataLocation folder is derived from the organization and application names, so
    // runApplication must have set them by now. Changing either name moves this cache file.
    const auto documentCache = std::make_shared<TranslationCache>(
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
        + QStringLiteral("/document-translation-cache.sqlite"));
    LearningEngine learningEngine(learnDb);

    const QString resources = resourceFolder(config);
    // The environment variable replaces the bundled rules file entirely. Unlike with the
    // dictionary below, there is no second try with the bundled file.
    QString rulesPath = qEnvironmentVariable("ZVK_PROTECTION_RULES");
    if (rulesPath.isEmpty())
        rulesPath = resources + QStringLiteral("/rules/cad-protection.json");
    const auto protection = std::make_shared<RuleProtectionUnit>(rulesPath);
    // An empty fingerprint is the sign that the rules did not load. This is fatal, whereas a
    // dictionary that fails to load only produces warnings.
    if (protection->fingerprint().isEmpty()) {
        appendStartupTrace(QStringLiteral("protection rules failed: %1").arg(protection->lastError()));
        throw StartupError(protection->lastError());
    }
    appendStartupTrace(QStringLiteral("protection rules loaded"));

    const QString defaultDictionary = resources + QStringLiteral("/rules/cad-dictionary.json");
    QString dictionaryPath = qEnvironmentVariable("ZVK_CAD_DICTIONARY");
    if (dictionaryPath.isEmpty())
        dictionaryPath = defaultDictionary;
    const auto dictionary = std::make_shared<CadLocalDictionary>(QString());
    loadCadDictionary(*dictionary, dictionaryPath, defaultDictionary);
    appendStartupTrace(QStringLiteral("dictionary initialized"));

    // Built without arguments, so it opens the store that belongs to the names set in
    // runApplication.
    QSettings settings;
    applyTranslatorSettings(settings, *translator, *evaluator);
    // These are plain pointers that share no ownership. The rule engine and the evaluator are
    // declared before both processors, so the local references to them are released later.
    preProcessor->setRuleEngine(ruleEngine.get());
    postProcessor->setRuleEngine(ruleEngine.get());
    postProcessor->setConfidenceEvaluator(evaluator.get());

    // The position carries the meaning: declared above the services, it would wait only after they
    // were gone.
    const GlobalPoolDrain drainAfterSchedulers;
    Scheduler scheduler;
    scheduler.setParser(parser);
    scheduler.setTranslator(translator);
    scheduler.setWriter(writer);
    scheduler.setPreProcessor(preProcessor);
    scheduler.setPostProcessor(postProcessor);
    scheduler.setProtectionUnit(protection);
    scheduler.setCadDictionary(dictionary);
    scheduler.setTranslationCache(cadCache);

    DocumentScheduler documentScheduler;
    // Takes a plain pointer, where the CAD scheduler is given the shared one. The translator
    // therefore has to be declared before this scheduler. The two schedulers also get separate
    // cache objects.
    documentScheduler.setTranslator(translator.get());
    documentScheduler.setTranslationCache(documentCache);
    applyDocumentSettings(settings, documentScheduler);

    // The last point at which a caller can change the services before the window is built. The
    // pointers are valid only until runGuarded returns, so a hook must not keep them longer.
    if (hooks.servicesBuilt)
        hooks.servicesBuilt(ApplicationRunServices{translator.get(), evaluator.get(), protection.get(),
                                                   dictionary.get(), &scheduler, &documentScheduler});

    appendStartupTrace(QStringLiteral("constructing main window"));
    // The window's own requests (the update check) go to the run's commerce
    // service, not to the build's default one.
    BuildSettings windowSettings = config.settings;
    // Each field is replaced on its own: an empty URL or key in the run's configuration keeps the
    // value from config.settings.
    if (!config.commerceBaseUrl.isEmpty())
        windowSettings.commerceBaseUrl = QUrl(config.commerceBaseUrl);
    if (!config.appKey.isEmpty())
        windowSettings.commerceAppKey = config.appKey;
    // Declared last and so destroyed first, while the schedulers, translator and learning engine
    // it is given below still exist.
    MainWindow window(backend, secretStore.get(), nullptr, windowSettings);
    appendStartupTrace(QStringLiteral("main window constructed"));
    window.setWindowIcon(app.windowIcon());
    window.setScheduler(&scheduler);
    window.setDocumentScheduler(&documentScheduler);
    window.setTranslator(translator.get());
    window.setLearningEngine(&learningEngine);

    showWindow(window);
    scheduleWindowProbes(&window);
    if (hooks.windowShown)
        hooks.windowShown(window);

    appendStartupTrace(QStringLiteral("entering event loop"));
    // The trace line that follows is written before the locals are destroyed, so the waits for
    // running tasks come after "event loop exited" in the trace.
    const int code = QApplication::exec();
    appendStartupTrace(QStringLiteral("event loop exited: %1").arg(code));
    return code;
}

// Needs a live application object, because exec runs an event loop of its own. By the time a
// handler calls this, unwinding has already destroyed the locals of runGuarded.
void showFatalError(const QString &text)
{
    // The text may quote a file or a path: shown as typed, never as markup.
    QMessageBox box(QMessageBox::Critical, QCoreApplication::translate("main", "Fatal error"), text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace

int runApplication(const ApplicationRunConfig &config, const ApplicationRunHooks &hooks)
{
    // The names first: the trace's folder is named after them, so every line,
    // the first included, goes to the one file.
    QCoreApplication::setOrganizationName(QString::fromLatin1(AppIdentity::organizationName));
    QCoreApplication::setOrganizationDomain(config.settings.organizationDomain);
    QCoreApplication::setApplicationName(QString::fromLatin1(AppIdentity::applicationName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(AppIdentity::applicationVersion));
    appendStartupTrace(QStringLiteral("process start"));
    // Runs before QApplication exists, so the path comes from the first argument and not from
    // applicationDirPath. value(0) yields an empty string for an empty list.
    prepareWebEngineEnvironment(config.arguments.value(0));

    // QApplication keeps argc and argv for its whole life.
    std::vector<QByteArray> argumentBytes;
    // The byte arrays own the text that argv points to. They, argv and argc are declared before
    // ownApp, so they outlive it on the early return as well.
    for (const QString &argument : config.arguments)
        argumentBytes.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &bytes : argumentBytes)
        argv.push_back(bytes.data());
    // Ends the array with a null pointer, as main's argv does, without counting it: two arguments
    // give three entries and an argc of 2.
    argv.push_back(nullptr);
    int argc = int(argumentBytes.size());

    // A test program's own application object is used and kept, with the
    // commerce backend destroyed in its place at the end.
    std::unique_ptr<QApplication> ownApp;
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!app) {
        // Qt takes argc by reference and may remove options it recognizes from argv.
        // config.arguments stays untouched, and the self-test check below reads that list.
        ownApp = std::make_unique<QApplication>(argc, argv.data());
        app = ownApp.get();
    }
    appendStartupTrace(QStringLiteral("QApplication initialized"));
    installQtTranslations(*app);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/telvocad-icon.png")));
    if (hooks.applicationCreated)
        hooks.applicationCreated(*app);

    // Leaves before the CAD services and the main window are started; ownApp cleans up the
    // application object on return.
    if (wantsSmokeTest(config.arguments))
        return runWebEngineSmokeTest(config.settings);

    // The converter branch of the parse entry and the writer router, then the
    // converter cache's start-up maintenance: without the branch no DWG is read.
    startCadServices();
    // A style sheet that cannot be opened is skipped, and the start goes on with the default look.
    auto styleSheet = std::make_unique<QFile>(QStringLiteral(":/styles/app.qss"));
    if (styleSheet->open(QIODevice::ReadOnly))
        app->setStyleSheet(QString::fromUtf8(styleSheet->readAll()));
    // Registered before the schedulers exist, so that queued signals between threads can carry
    // these types.
    qRegisterMetaType<TextEntity>();
    qRegisterMetaType<TaskResult>();
    qRegisterMetaType<TaskStatus>();
    qRegisterMetaType<CorrectionRecord>();
    qRegisterMetaType<DocumentTaskResult>();

    appendStartupTrace(QStringLiteral("startup try block entered"));
    int code = 1;
    // Stays null when the start fails before the backend is created, and turns null by itself if
    // the backend is deleted elsewhere.
    QPointer<QObject> backend;
    try {
        code = runGuarded(config, hooks, *app, &backend);
    } catch (const std::exception &error) {
        const QString text = QString::fromUtf8(error.what());
        appendStartupTrace(QStringLiteral("fatal std exception: %1").arg(text));
        showFatalError(text);
        appendStartupTrace(QStringLiteral("returning startup failure"));
        code = 1;
    } catch (...) {
        appendStartupTrace(QStringLiteral("fatal unknown exception"));
        showFatalError(QCoreApplication::translate("main", "An unknown error occurred during startup."));
        appendStartupTrace(QStringLiteral("returning startup failure"));
        code = 1;
    }
    styleSheet.reset();
    // Destroying our own application object deletes the backend as its child. A kept one lives on,
    // so the backend is deleted by hand; deleting null does nothing.
    if (ownApp)
        ownApp.reset();
    else
        delete backend.data();
    return code;
}
