/*
 * Runs the four audit test objects in turn under one QGuiApplication and returns the result of
 * runTestObjects as the exit code.
 */
#include "AuditTests.h"

#include "support/TestSupport.h"

#include <QGuiApplication>

int main(int argc, char **argv)
{
    // The shared fixture helpers paint with QPainter.
    QGuiApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeEmbeddedEvidenceTest());
    tests.push_back(makePrefilterTest());
    tests.push_back(makeAuditTest());
    tests.push_back(makeBlockOcrTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
