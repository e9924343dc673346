#include "E2eHarness.h"

#include "support/TestSupport.h"

#include <QApplication>

#include <memory>
#include <vector>

std::unique_ptr<QObject> makeStartupStepsTest();
std::unique_ptr<QObject> makeRunApplicationTest();

int main(int argc, char **argv)
{
    E2e::prepareEnvironment();
    // One application object for all runs; runApplication uses it. The
    // names are the application's, so the whole trace goes to one file.
    QApplication app(argc, argv);
    E2e::useApplicationNames();
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeStartupStepsTest());
    tests.push_back(makeRunApplicationTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
