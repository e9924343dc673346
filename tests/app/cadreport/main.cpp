/*
 * Runs the three report test objects in one process and returns their combined result.
 * Environment, rules path and application names are set before any test object exists, so a window
 * opened by a test finds them in place.
 */
#include "CadReportTests.h"

#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"

#include <QApplication>
#include <QDir>

#include <vector>

int main(int argc, char **argv)
{
    // Comes before QApplication, so that Qt starts up in the isolated environment.
    UiTest::isolateEnvironment();
    // The rules of the source tree, as a release finds its own beside the program.
    qputenv("ZVK_PROTECTION_RULES",
            QDir(TestSupport::sourceDir()).filePath(QStringLiteral("resources/rules/cad-protection.json")).toUtf8());
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ZvkCadReportTest"));
    QCoreApplication::setApplicationName(QStringLiteral("test_app_cadreport"));
    UiTest::installUrlHandlers();
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeCadReviewSummaryTest());
    tests.push_back(makeCadBatchReportTest());
    tests.push_back(makeCadCorrectionTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
