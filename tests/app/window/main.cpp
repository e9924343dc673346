// The main window: construction, events and account switch, the CAD run's
// start, on the offline backend and over HTTPS against the commerce stand-in.

#include "WindowTests.h"

#include "support/TestSupport.h"
#include "support/ui/UiTestKeychain.h"
#include "support/ui/UiTestSupport.h"

#include <QApplication>

#include <vector>

int main(int argc, char **argv)
{
    UiTest::isolateEnvironment();
    // No converter anywhere and no legacy glossary to import.
    qunsetenv("ZVK_ODA_FILE_CONVERTER");
    qputenv("ZVK_DISABLE_LEGACY_GLOSSARY_IMPORT", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    UiTest::installUrlHandlers();
    QCoreApplication::setOrganizationName(QStringLiteral("ZvkWindowTest"));
    QCoreApplication::setApplicationName(QStringLiteral("test_app_window"));
    UiTest::useOwnKeychainIdentifier(QStringLiteral("test_app_window"));
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeConstructionTest());
    tests.push_back(makeEventsTest());
    tests.push_back(makeCadStartTest());
    tests.push_back(makeStandinTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
