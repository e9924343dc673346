/*
 * Runs the end-to-end test objects one after another in a single process, setting the environment
 * before QApplication is constructed so that Qt and the application start with the private
 * folders.
 */
#include "E2eHarness.h"


#include "support/TestSupport.h"

#include <QApplication>

#include <memory>
#include <vector>

std::unique_ptr<QObject> makeStartupScenarioTest();
std::unique_ptr<QObject> makeBlackBoxTest();
std::unique_ptr<QObject> makeDocumentFolderScenarioTest();
std::unique_ptr<QObject> makeDocumentSingleScenarioTest();
std::unique_ptr<QObject> makeCadSingleScenarioTest();
std::unique_ptr<QObject> makeCadFolderScenarioTest();
std::unique_ptr<QObject> makeKillResumeTest();

int main(int argc, char **argv)
{
    E2e::prepareEnvironment();
    // One application object for every run of the program: runApplication
    // uses it, and the stand-ins' threads need it throughout.
    QApplication app(argc, argv);
    E2e::useApplicationNames();
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeStartupScenarioTest());
    tests.push_back(makeBlackBoxTest());
    tests.push_back(makeDocumentFolderScenarioTest());
    tests.push_back(makeDocumentSingleScenarioTest());
    tests.push_back(makeCadSingleScenarioTest());
    tests.push_back(makeCadFolderScenarioTest());
    tests.push_back(makeKillResumeTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
