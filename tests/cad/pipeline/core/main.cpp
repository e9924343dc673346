/*
 * Makes the four pipeline test objects in a fixed order under one QCoreApplication and hands them
 * to a shared runner, whose result becomes the exit code.
 */
#include "PipelineTestSupport.h"

#include "support/TestSupport.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeFailureAccountingTest());
    tests.push_back(makeCoordinatorTest());
    tests.push_back(makeCorrectionTest());
    tests.push_back(makeSchedulerTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
