/*
 * Runs the fragment tests as one program: the application object exists before any test is made,
 * and the shared runner's result becomes the exit code.
 */
#include "FragmentTestHelpers.h"

#include "support/TestSupport.h"

#include <QCoreApplication>

#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(FragmentTests::makeRoleClassifierTest());
    tests.push_back(FragmentTests::makeFragmentGeometryTest());
    tests.push_back(FragmentTests::makeFragmentDetectorTest());
    tests.push_back(FragmentTests::makeFragmentPropertiesTest());
    tests.push_back(FragmentTests::makeClassifyCommandTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
