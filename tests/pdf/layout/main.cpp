/*
 * Runs the six layout test objects in one process, under a single console application object, and
 * returns the shared runner's result as the exit status.
 */
#include "LayoutTests.h"

#include "support/TestSupport.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeTextLinesTest());
    tests.push_back(makeNativeSpansTest());
    tests.push_back(makeNativeParagraphsTest());
    tests.push_back(makeTranslationQualityTest());
    tests.push_back(makeLayoutPropertiesTest());
    tests.push_back(makeLayoutToolTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
