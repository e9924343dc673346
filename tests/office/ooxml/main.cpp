/*
 * Creates the six Office test objects and hands them with the command line to runTestObjects,
 * whose result becomes the exit code. The QCoreApplication outlives them all.
 */
#include "OfficeTests.h"

#include "support/TestSupport.h"

#include <QCoreApplication>

#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeDocumentRecordsTest());
    tests.push_back(makeOoxmlPackageTest());
    tests.push_back(makeOoxmlExtractionTest());
    tests.push_back(makeOfficeDoctoolTest());
    tests.push_back(makeOoxmlXmlWriterTest());
    tests.push_back(makeOoxmlRewriteTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
