/*
 * Builds both test objects under one QCoreApplication and returns what the shared runner reports
 * as the exit code.
 */
#include "OfficeRunSupport.h"

#include "support/TestSupport.h"

#include <QCoreApplication>

#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeOfficeTranslateToolTest());
    tests.push_back(makeOfficeResumeTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
