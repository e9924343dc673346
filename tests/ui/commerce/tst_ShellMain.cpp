// The account shell and its coordinator, apart from the page tests.

#include "ShellTests.h"

#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"

#include <QApplication>

#include <vector>

// Runs the four shell test objects in one process under a single QApplication. Isolating the
// environment and setting the context sharing attribute come before the application is
// constructed, because Qt needs that attribute set by then.
int main(int argc, char **argv)
{
    UiTest::isolateEnvironment();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    UiTest::installUrlHandlers();
    QCoreApplication::setOrganizationName(QStringLiteral("ZvkUiShellTest"));
    QCoreApplication::setApplicationName(QStringLiteral("test_ui_commerce_shell"));
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeShellTest());
    tests.push_back(makeCoordinatorTest());
    tests.push_back(makeWeChatTest());
    tests.push_back(makeShellStandinTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
