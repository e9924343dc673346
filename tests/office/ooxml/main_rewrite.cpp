#include "OfficeTests.h"

#include "support/TestSupport.h"

#include <QCoreApplication>

#include <vector>

// Whole packages rewritten through doctool and read back by other producers:
// apart from the other Office tests, so that CTest runs them side by side.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeOoxmlRewritePackagesTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
