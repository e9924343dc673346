/*
 * Collects the region test objects and hands them to one shared runner, whose result becomes the
 * exit code; a new object must be added here to run.
 */
#include "RegionTests.h"

#include "support/TestSupport.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeDetectionTest());
    tests.push_back(makeFragmentsTest());
    tests.push_back(makeOwnershipTest());
    tests.push_back(makeLayoutTest());
    tests.push_back(makeRegionPlanTest());
    tests.push_back(makeRealPageTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
