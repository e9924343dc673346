#include "OfficeTextTests.h"

#include "support/TestSupport.h"

#include <QGuiApplication>

#include <vector>

int main(int argc, char **argv)
{
    // The font database needs a GUI application (offscreen under the tests).
    QGuiApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeDocumentProtectionTest());
    tests.push_back(makeMissedTranslationReviewTest());
    tests.push_back(makeEngineCrosscheckTest());
    tests.push_back(makeDocumentFontTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
