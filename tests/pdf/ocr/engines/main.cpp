#include "OcrTests.h"

#include "support/TestSupport.h"

#include <QGuiApplication>

int main(int argc, char **argv)
{
    // A GUI application: the real-model test paints its page with system fonts.
    QGuiApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeDimensionTextTest());
    tests.push_back(makeRecognizerStepsTest());
    tests.push_back(makeDetectorTest());
    tests.push_back(makeSyntheticModelTest());
    tests.push_back(makeRealModelTest());
    tests.push_back(makeTesseractTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
