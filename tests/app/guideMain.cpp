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
    UiTest::installUrlHandlers();
    QCoreApplication::setOrganizationName(QStringLiteral("ZvkGuideTest"));
    QCoreApplication::setApplicationName(QStringLiteral("test_app_oda_guide"));
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeOdaGuideTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
