/*
 * Builds the five test objects through their factories and passes them to a single runner, whose
 * result becomes the exit code of the process.
 */
#include "NstreamTests.h"

#include "support/TestSupport.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeNativeStreamDocumentTest());
    tests.push_back(makeNativeStreamVerifyTest());
    tests.push_back(makeVectorEditProbeTest());
    tests.push_back(makeRealPagesTest());
    tests.push_back(makeDocToolTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
