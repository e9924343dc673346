/*
 * Builds the commerce UI test objects under one QApplication and hands them to the shared runner,
 * whose result becomes the exit code.
 */
#include "UiCommerceTests.h"

#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"

#include <QApplication>

#include <vector>

int main(int argc, char **argv)
{
    UiTest::isolateEnvironment();
    QApplication app(argc, argv);
    UiTest::installUrlHandlers();
    // A QSettings built without arguments is located by these two names.
    QCoreApplication::setOrganizationName(QStringLiteral("ZvkUiCommerceTest"));
    QCoreApplication::setApplicationName(QStringLiteral("test_ui_commerce"));
    // Declared after app, so the test objects are destroyed before the application.
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makePaymentQrCodeTest());
    tests.push_back(makeSupportAndTutorialTest());
    tests.push_back(makeAuthDialogTest());
    tests.push_back(makePhoneBindingDialogTest());
    tests.push_back(makeSettingsPageTest());
    tests.push_back(makeServicePageTest());
    tests.push_back(makeInvoicePanelTest());
    tests.push_back(makeAccountPageTest());
    tests.push_back(makeLedgerOutboxTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
