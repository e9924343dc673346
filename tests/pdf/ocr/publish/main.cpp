/*
 * Hands the three test objects to one shared runner under a QGuiApplication and returns its result
 * as the exit code.
 */
#include "PublishTests.h"

#include "support/TestSupport.h"

#include <QGuiApplication>

int main(int argc, char **argv)
{
    // Fonts for the rasters the tests draw.
    QGuiApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeTextMasksTest());
    tests.push_back(makePageWritingTest());
    tests.push_back(makePublicationTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
