#include "AppTests.h"

#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"

#include <QApplication>

#include <vector>

int main(int argc, char **argv)
{
    UiTest::isolateEnvironment();
    prepareEmbeddedBrowser();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ZvkStartupTest"));
    QCoreApplication::setApplicationName(QStringLiteral("test_app_startup"));
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeStartupTraceTest());
    tests.push_back(makeSmokeTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
