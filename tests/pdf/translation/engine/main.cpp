#include "EngineTests.h"

#include "support/TestSupport.h"

#include <QGuiApplication>

#include <vector>

int main(int argc, char **argv)
{
    // Whole runs and their output checks take minutes on a busy machine.
    if (qEnvironmentVariableIsEmpty("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "1200000");
    QGuiApplication app(argc, argv); // the pipeline renders pages
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeEngineChecksTest());
    tests.push_back(makeEngineResultsTest());
    tests.push_back(makeJobLockTest());
    tests.push_back(makePageCountingTest());
    tests.push_back(makePdfTranslateToolTest());
    tests.push_back(makePdfTranslateRunsTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
