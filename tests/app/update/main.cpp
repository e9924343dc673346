// The update rules, the window's update check and dialog, and the start-up
// pop-ups with the message center, on the offline backend and against the
// commerce stand-in over TLS.

#include "UpdateTests.h"

#include "support/TestSupport.h"
#include "support/ui/UiTestKeychain.h"
#include "support/ui/UiTestSupport.h"

#include <QApplication>

#include <vector>

int main(int argc, char **argv)
{
    UiTest::isolateEnvironment();
    qunsetenv("ZVK_ODA_FILE_CONVERTER");
    qputenv("ZVK_DISABLE_LEGACY_GLOSSARY_IMPORT", "1");
    QApplication app(argc, argv);
    UiTest::installUrlHandlers();
    QCoreApplication::setOrganizationName(QStringLiteral("ZvkUpdateTest"));
    QCoreApplication::setApplicationName(QStringLiteral("test_app_update"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.9.025"));
    UiTest::useOwnKeychainIdentifier(QStringLiteral("test_app_update"));
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeUpdateRulesTest());
    tests.push_back(makeUpdateCheckTest());
    tests.push_back(makeStartupPopupsTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
