#include "PdfTranslationTests.h"

#include "support/TestSupport.h"

#include <QCoreApplication>

#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeProviderContractTest());
    tests.push_back(makeChatExchangeTest());
    tests.push_back(makeExchangeToolTest());
    tests.push_back(makeLeaseClientTest());
    tests.push_back(makeClientRepairsTest());
    tests.push_back(makeUnitIsolationTest());
    tests.push_back(makeClientOnLoopbackTest());
    tests.push_back(makePdfRunRecordsTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
