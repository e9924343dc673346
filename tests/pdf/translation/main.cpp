/*
 * Builds the test objects in a fixed order and hands them, with the command line, to one shared
 * runner whose result becomes the exit code of the program.
 */
#include "PdfTranslationTests.h"

#include "support/TestSupport.h"

#include <QGuiApplication>

#include <vector>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv); // the line-drawing scans paint text
    // Owns the tests until main() returns. Being declared after app, it is destroyed first, so the
    // test objects never outlive the application object.
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeProviderContractTest());
    tests.push_back(makeChatExchangeTest());
    tests.push_back(makeExchangeToolTest());
    tests.push_back(makeLeaseClientTest());
    tests.push_back(makeClientRepairsTest());
    tests.push_back(makeUnitIsolationTest());
    tests.push_back(makeClientOnLoopbackTest());
    tests.push_back(makePdfRunRecordsTest());
    tests.push_back(makeDocumentAnalysisTest());
    tests.push_back(makePublicationTest());
    tests.push_back(makeTextLineUnitsTest());
    tests.push_back(makeTranslationFixturesTest());
    tests.push_back(makeTextPlacementTest());
    tests.push_back(makeNativeStreamUnitsTest());
    tests.push_back(makeNativeStreamRouteTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
