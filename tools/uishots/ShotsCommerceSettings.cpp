// Shots of the account client's settings page under the commerce style sheet.

#include "ShotRegistry.h"

#include "ui/commerce/CommerceStyleSheet.h"
#include "ui/commerce/SettingsPage.h"

#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>

using namespace TelvoCommerce;

namespace {

// Builds the settings page in two states, filled in and with rejected input, and registers both at
// one size. The page is styled first, then any running cache job is waited for, and after that its
// fields are set. The error state comes from the page's own save buttons, so its messages are the
// real ones.
const QSize settingsSize(1100, 780);

std::unique_ptr<QWidget> settingsPage(bool withErrors)
{
    auto page = std::make_unique<SettingsPage>(BuildSettings::defaults());
    page->setStyleSheet(commerceStyleSheet());
    // The cache statistics come from the worker; the shot shows their text.
    if (page->isOdaCacheBusy()) {
        // The wait is entered just when a job is running: on an idle page no finishing signal need
        // come, and exec() would not return.
        QEventLoop loop;
        QObject::connect(page.get(), &SettingsPage::odaCacheJobFinished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (withErrors) {
        page->findChild<QLineEdit *>(QStringLiteral("commerceOdaInstallPath"))
            ->setText(QStringLiteral("/opt/未安装/ODAFileConverter"));
        // Each save is clicked after its field has been given an unusable value, here a path to a
        // converter that is not installed and below an address without a domain. The handlers run
        // within click().
        page->findChild<QPushButton *>(QStringLiteral("commerceOdaSave"))->click();
        page->findChild<QLineEdit *>(QStringLiteral("commerceSettingsInvoiceEmail"))
            ->setText(QStringLiteral("invoice@"));
        page->findChild<QPushButton *>(QStringLiteral("commerceInvoiceProfileSave"))->click();
        page->setOdaCacheCleanupAvailable(false);
    } else {
        InvoiceProfile profile;
        profile.companyName = QStringLiteral("上海示例工程设计有限公司");
        profile.taxNo = QStringLiteral("91310000MA1FL0000X");
        profile.address = QStringLiteral("上海市浦东新区示例路 88 号");
        profile.phone = QStringLiteral("021-55550000");
        profile.email = QStringLiteral("finance@example.com");
        page->setInvoiceProfile(profile);
    }
    return page;
}

const bool commerceSettingsRegistered = [] {
    UiShots::add({QStringLiteral("commerce-settings"), [] { return settingsPage(false); }, settingsSize});
    UiShots::add({QStringLiteral("commerce-settings-error"), [] { return settingsPage(true); }, settingsSize});
    return true;
}();

} // namespace
