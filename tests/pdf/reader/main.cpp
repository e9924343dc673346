/*
 * Creates the application object first, then collects the five test objects and runs them in one
 * process, returning the runner's result as exit code.
 */
#include "ReaderTests.h"

#include "support/TestSupport.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makePageReaderTest());
    tests.push_back(makePageWalkTest());
    tests.push_back(makePageRenderTest());
    tests.push_back(makeOutlineEvidenceTest());
    tests.push_back(makeRealInputTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
