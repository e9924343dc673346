/*
 * Sets up a Qt core application, gathers the test objects in a fixed order and passes them to one
 * shared runner, whose result becomes the exit code.
 */
#include "RulesTests.h"

#include "support/TestSupport.h"

#include <QCoreApplication>

#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeQualityRulesTest());
    tests.push_back(makeIdentifierTestsTest());
    tests.push_back(makeMissedTranslationTest());
    tests.push_back(makeResolverAndExpressionsTest());
    tests.push_back(makeRealTextsTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
