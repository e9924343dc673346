/*
 * Puts one object from each factory into a vector that owns them until main returns, then passes
 * them with the command line to a shared runner, whose result is the exit code.
 */
#include "ScanTests.h"

#include "support/TestSupport.h"

#include <QGuiApplication>

int main(int argc, char **argv)
{
    // A GUI application: the raster tests paint their pages with QPainter.
    QGuiApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeOcrTextTest());
    tests.push_back(makeEvidenceTest());
    tests.push_back(makeEngineeringRasterTest());
    tests.push_back(makeImageVariantsTest());
    tests.push_back(makePageClassificationTest());
    tests.push_back(makeScanToolTest());
    tests.push_back(makePageTurnTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
