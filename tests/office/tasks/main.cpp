#include "OfficeTaskTests.h"

#include "support/TestSupport.h"

#include <QGuiApplication>

#include <vector>

// The engine resolves target fonts, which needs a GUI application.
int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeDocumentSchedulerTest());
    tests.push_back(makeDocumentBatchPlannerTest());
    tests.push_back(makeOfficeBatchToolTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
