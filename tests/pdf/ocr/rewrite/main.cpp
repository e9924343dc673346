#include "RewriteTests.h"

#include "support/TestSupport.h"

#include <QGuiApplication>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeRewriterTest());
    tests.push_back(makeRealPagesTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
