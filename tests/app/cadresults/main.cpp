/*
 * Runs the three CAD results test objects in one QApplication; the environment is isolated before
 * Qt starts, and the names are set before any test asks for Qt's data paths, which depend on them.
 */
#include "ResultsTests.h"

#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"

#include <QApplication>
#include <QCoreApplication>

#include <vector>

int main(int argc, char **argv)
{
    UiTest::isolateEnvironment();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ZvkCadResultsTest"));
    QCoreApplication::setApplicationName(QStringLiteral("test_app_cadresults"));
    UiTest::installUrlHandlers();
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeTaskEndsTest());
    tests.push_back(makeTaskEdgesTest());
    tests.push_back(makeAccountSwitchTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
