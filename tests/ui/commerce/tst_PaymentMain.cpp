// The tests that run the embedded browser, apart from the other widget tests
// so that only they start Chromium.

#include "UiCommerceTests.h"

#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"

#include <QApplication>

#include <vector>

int main(int argc, char **argv)
{
    UiTest::isolateEnvironment();
    // Tests only: the loopback server's certificate names 127.0.0.1, and the
    // payment hosts are *.localhost names.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    flags += " --disable-gpu --ignore-certificate-errors";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.trimmed());
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    UiTest::installUrlHandlers();
    QCoreApplication::setOrganizationName(QStringLiteral("ZvkUiPaymentTest"));
    QCoreApplication::setApplicationName(QStringLiteral("test_ui_payment"));
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makePaymentDialogTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
