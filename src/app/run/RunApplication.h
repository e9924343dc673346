#pragma once

#include "product/BuildSettings.h"

#include <QString>
#include <QStringList>

#include <functional>

class CadLocalDictionary;
class ConfidenceEvaluator;
class DeepSeekTranslator;
class DocumentScheduler;
class MainWindow;
class QApplication;
class RuleProtectionUnit;
class Scheduler;

// What one run of the application is pointed at. The product's main fills it
// from the build settings; the developer launcher and the tests from their
// own options.
struct ApplicationRunConfig
{
    // The process arguments, the program first. Only "--webengine-smoke-test"
    // (the whole argument, exact case) is read.
    QStringList arguments;
    // The commerce service (https, path "/relayhub/proxy") and the
    // application key. The key identifies the client; it is no secret.
    QString commerceBaseUrl;
    QString appKey;
    // A PEM file whose CAs are trusted besides the system's; empty: none.
    QString extraCaFile;
    // In front of the keychain service names; empty: the build's.
    QString keychainIdentifier;
    // Where "rules/cad-protection.json" and "rules/cad-dictionary.json" are;
    // empty: "../Resources" beside the executable.
    QString resourceFolder;
    BuildSettings settings = BuildSettings::defaults();
};

// The long-lived services of a run, lent to a hook.
struct ApplicationRunServices
{
    DeepSeekTranslator *translator = nullptr;
    ConfidenceEvaluator *evaluator = nullptr;
    RuleProtectionUnit *protection = nullptr;
    CadLocalDictionary *dictionary = nullptr;
    Scheduler *scheduler = nullptr;
    DocumentScheduler *documentScheduler = nullptr;
};

// Where a test or a launcher joins a run; every hook is optional and runs on
// the GUI thread.
struct ApplicationRunHooks
{
    // The application object has its names and icon (before the self-test).
    std::function<void(QApplication &)> applicationCreated;
    // The services and both schedulers are built, the window not yet.
    std::function<void(const ApplicationRunServices &)> servicesBuilt;
    // The window is shown and its probes are scheduled; the event loop is next.
    std::function<void(MainWindow &)> windowShown;
};

// The whole life of the application: environment, application object, the
// self-test or the services, the main window and the event loop, then the
// tear-down in reverse order. Returns the process exit code: the event loop's
// code, the self-test's code, or 1 after a start-up failure (shown in a
// "Fatal error" box). Creates and destroys the application object; a test
// program's existing one is used instead, and kept.
int runApplication(const ApplicationRunConfig &config, const ApplicationRunHooks &hooks = {});
