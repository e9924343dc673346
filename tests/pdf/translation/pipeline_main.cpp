/*
 * Runs two test objects through TestSupport::runTestObjects under one QGuiApplication and returns
 * its result as the exit code.
 */
#include "PipelineTests.h"

#include "support/TestSupport.h"

#include <QGuiApplication>

#include <vector>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makePdfPipelineTest());
    tests.push_back(makePipelineToolTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
