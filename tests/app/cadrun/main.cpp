/*
 * Runs the cadrun test objects one after another under a single QApplication or, when the
 * maintenance switch is the sole argument, does the converter services' start-up alone, so that a
 * test can launch this same program as its second process.
 */
#include "CadRunTests.h"

#include "cad/dwg/CadServices.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>

#include <cstring>
#include <vector>

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], kOdaMaintenanceSwitch) == 0) {
        // Inherits the caller's folders and converter cache base.
        QCoreApplication app(argc, argv);
        // The same names as in the test branch below, so paths that Qt derives from them agree in
        // both processes.
        QCoreApplication::setOrganizationName(QStringLiteral("ZvkCadRunTest"));
        QCoreApplication::setApplicationName(QStringLiteral("test_app_cadrun"));
        CadServiceSettings settings;
        settings.staleItemAgeMs = 0;
        startCadServices(settings);
        return 0;
    }
    // Comes before QApplication exists, so Qt starts up with the isolated environment already in
    // place.
    UiTest::isolateEnvironment();
    // The rules of the source tree, as a release finds its own beside the program.
    qputenv("ZVK_PROTECTION_RULES",
            QDir(TestSupport::sourceDir()).filePath(QStringLiteral("resources/rules/cad-protection.json")).toUtf8());
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ZvkCadRunTest"));
    QCoreApplication::setApplicationName(QStringLiteral("test_app_cadrun"));
    UiTest::installUrlHandlers();
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeCadRunRecordsTest());
    tests.push_back(makeCadRunStateTest());
    tests.push_back(makeCadRunResultsTest());
    tests.push_back(makeCadRunWindowTest());
    tests.push_back(makeCadRunDriveTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
