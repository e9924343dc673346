/*
 * Builds a MainWindow for a test and finds the controls on its drawing page. makeWindow constructs
 * the window with fixed build settings and the shared keyring, shows it, then has dismissSignIn
 * wait for the first sign-in dialog and reject it, so a test starts with no dialog in the way. The
 * picker functions search the live window again at each call, so a test needs to pass them nothing
 * but that window.
 */
#include "WindowTests.h"

#include "commerce/services/AccountService.h"
#include "commerce/services/PlatformSecretStore.h"
#include "support/EventWait.h"
#include "ui/commerce/AuthDialog.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/commerce/CommerceShell.h"
#include "ui/views/TranslationPageView.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

BuildSettings windowTestSettings()
{
    BuildSettings settings = BuildSettings::defaults();
    settings.productWebSite = QUrl(QStringLiteral("https://www.example.com"));
    settings.odaGuideOrigin = QUrl(QStringLiteral("https://127.0.0.1:9"));
    settings.odaPackageHost = QStringLiteral("127.0.0.1");
    settings.supportEmail = QStringLiteral("support@example.com");
    settings.noticeLine = QStringLiteral("Example Co. All rights reserved.");
    return settings;
}

TelvoCommerce::ISecretStore *testKeyring()
{
    // Built on the first call and kept until the program exits, so windows made one after another
    // share one store object that outlives them.
    static TelvoCommerce::PlatformSecretStore keyring;
    return &keyring;
}

void dismissSignIn(MainWindow &window)
{
    auto *dialog = window.shell()->signInDialog();
    // The coordinator opens it on a later turn of the loop, unless a saved
    // session was restored at its start.
    if (!window.coordinator()->accountService()->isAuthenticated())
        QTest::qWaitFor([dialog] { return dialog->isVisible(); }, TestSupport::kEventWaitMs);
    // The wait's result is not used, so visibility is asked again: after a timeout or a restored
    // session there may be nothing to reject.
    if (dialog->isVisible())
        dialog->reject();
}

std::unique_ptr<MainWindow> makeWindow(TelvoCommerce::ICommerceBackend *backend)
{
    auto window = std::make_unique<MainWindow>(backend, testKeyring(), nullptr, windowTestSettings());
    window->show();
    dismissSignIn(*window);
    return window;
}

namespace {

QComboBox *comboNamed(MainWindow &window, const char *name)
{
    return window.drawingView()->findChild<QComboBox *>(QLatin1String(name));
}

} // namespace

QComboBox *sourcePicker(MainWindow &window)
{
    return comboNamed(window, "sourceLanguageSelector");
}

QComboBox *targetPicker(MainWindow &window)
{
    return comboNamed(window, "targetLanguageSelector");
}

QComboBox *writeModePicker(MainWindow &window)
{
    return comboNamed(window, "cadWriteMode");
}

QComboBox *outputFormatPicker(MainWindow &window)
{
    return comboNamed(window, "cadOutputFormat");
}

QComboBox *processingModePicker(MainWindow &window)
{
    // This combo is found by its contents: three items, the first reading 稳定. Changing the number
    // of modes or that first text makes the search end in null.
    for (QComboBox *combo : window.drawingView()->findChildren<QComboBox *>())
        if (combo->count() == 3 && combo->itemText(0) == QStringLiteral("稳定"))
            return combo;
    return nullptr;
}

QSpinBox *fontScaleBox(MainWindow &window)
{
    return window.drawingView()->findChild<QSpinBox *>(QStringLiteral("drawingFontScale"));
}

QLineEdit *drawingInput(MainWindow &window)
{
    return window.drawingView()->inputPathEdit();
}

QLineEdit *drawingOutput(MainWindow &window)
{
    return window.drawingView()->outputPathEdit();
}

QPushButton *drawingStart(MainWindow &window)
{
    return window.drawingView()->startButton();
}
