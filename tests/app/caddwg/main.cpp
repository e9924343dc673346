/*
 * Runs the folder conversion tests in one process with their own environment, runtime folder and
 * settings identity, and returns the runner's result as the exit code.
 */
#include "CadDwgTests.h"

#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"

#include <QApplication>
#include <QCoreApplication>

#include <vector>

int main(int argc, char **argv)
{
    UiTest::isolateEnvironment();
    // The converter's per-user lock stays in this run's own folder.
    TestSupport::usePrivateRuntimeDir();
    qputenv("ZVK_DISABLE_LEGACY_GLOSSARY_IMPORT", "1");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    // Both names must be set before a test uses a default QSettings, which takes its storage place
    // from them.
    QCoreApplication::setOrganizationName(QStringLiteral("ZvkCadDwgTest"));
    QCoreApplication::setApplicationName(QStringLiteral("test_app_caddwg"));
    UiTest::installUrlHandlers();
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeCadDwgTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
