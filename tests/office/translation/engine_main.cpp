/*
 * Runs the test object of makeDocumentEngineTest under a QGuiApplication and returns the runner's
 * result as the exit code.
 */
#include "support/TestSupport.h"

#include <QGuiApplication>

#include <memory>
#include <vector>

std::unique_ptr<QObject> makeDocumentEngineTest();

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeDocumentEngineTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
