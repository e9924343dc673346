/*
 * Sets up the environment and the application, then hands the folder queue test to the shared
 * runner. The rules path is in the environment before the application object exists, and the test
 * objects, declared after the application, are destroyed before it.
 */
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>

#include <memory>
#include <vector>

std::unique_ptr<QObject> makeCadBatchQueueTest();

int main(int argc, char **argv)
{
    UiTest::isolateEnvironment();
    qputenv("ZVK_PROTECTION_RULES",
            QDir(TestSupport::sourceDir()).filePath(QStringLiteral("resources/rules/cad-protection.json")).toUtf8());
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ZvkCadBatchTest"));
    QCoreApplication::setApplicationName(QStringLiteral("test_app_cadbatch"));
    UiTest::installUrlHandlers();
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeCadBatchQueueTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
