#include "PipelineTests.h"

#include "support/TestSupport.h"

#include <QGuiApplication>

#include <vector>

int main(int argc, char **argv)
{
    // The real-model scan and the output checks run for minutes on a busy machine.
    if (qEnvironmentVariableIsEmpty("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "1500000");
    QGuiApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makePdfPipelineTest());
    tests.push_back(makePipelineToolTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
