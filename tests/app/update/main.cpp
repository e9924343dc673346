#include "UpdateTests.h"

#include "support/TestSupport.h"

#include <QApplication>

#include <vector>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeUpdateRulesTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
