/*
 * Runs the document page tests in one process with an isolated environment, and supplies the
 * settings reset they use between cases.
 */
#include "DocumentPageTests.h"

#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"

#include <QApplication>
#include <QSettings>

void clearPageSettings()
{
    QSettings settings;
    settings.clear();
    settings.sync();
}

int main(int argc, char **argv)
{
    UiTest::isolateEnvironment();
    QApplication app(argc, argv);
    // A default-constructed QSettings finds its store by these two names.
    QCoreApplication::setOrganizationName(QStringLiteral("Telvo"));
    QCoreApplication::setApplicationName(QStringLiteral("Telvo CAD Translator"));
    UiTest::installUrlHandlers();
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeDocumentPageTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
