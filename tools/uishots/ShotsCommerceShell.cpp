// Shots of the account shell: its pages, the connection banner in each state
// and the navigation icons.

#include "ShotRegistry.h"

#include "ui/commerce/CommerceShell.h"
#include "ui/commerce/SettingsPage.h"

#include <QEventLoop>

#include <QGridLayout>
#include <QLabel>

using namespace TelvoCommerce;

namespace {

const QSize shellSize(1180, 760);

AccountViewState demoAccount()
{
    AccountViewState state;
    state.authenticated = true;
    state.username = QStringLiteral("demo");
    state.nickname = QStringLiteral("演示账户");
    state.balancePoints = 12850;
    return state;
}

std::unique_ptr<CommerceShell> shellOn(CommerceShell::Page page, bool signedIn)
{
    auto shell = std::make_unique<CommerceShell>();
    if (signedIn)
        shell->setAccountState(demoAccount());
    shell->showPage(page);
    // The cache statistics come from a worker; the shot shows their text.
    SettingsPage *settings = shell->settingsPage();
    if (settings->isOdaCacheBusy()) {
        QEventLoop loop;
        QObject::connect(settings, &SettingsPage::odaCacheJobFinished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return shell;
}

std::unique_ptr<QWidget> bannerShot(BackendConnectionState state)
{
    auto shell = shellOn(CommerceShell::Page::Account, true);
    shell->setBackendConnectionState(state, QString());
    return shell;
}

std::unique_ptr<QWidget> navigationIcons()
{
    auto sheet = std::make_unique<QWidget>();
    sheet->setStyleSheet(QStringLiteral("background: white;"));
    auto *grid = new QGridLayout(sheet.get());
    for (int kind = 0; kind <= 6; ++kind) {
        const QIcon icon = CommerceShell::navigationIcon(kind);
        int column = 0;
        for (const auto &[mode, state] : {std::pair{QIcon::Normal, QIcon::Off}, std::pair{QIcon::Normal, QIcon::On}}) {
            auto *label = new QLabel(sheet.get());
            label->setPixmap(icon.pixmap(QSize(40, 40), mode, state));
            grid->addWidget(label, kind, column++);
        }
    }
    return sheet;
}

const bool registered = [] {
    using P = CommerceShell::Page;
    UiShots::add({"commerce-shell-signed-out", [] { return std::unique_ptr<QWidget>(shellOn(P::Account, false)); },
                  shellSize});
    UiShots::add({"commerce-shell-account", [] { return std::unique_ptr<QWidget>(shellOn(P::Account, true)); },
                  shellSize});
    UiShots::add({"commerce-shell-service",
                  [] { return std::unique_ptr<QWidget>(shellOn(P::MemberService, true)); }, shellSize});
    UiShots::add({"commerce-shell-support", [] { return std::unique_ptr<QWidget>(shellOn(P::Support, true)); },
                  shellSize});
    UiShots::add({"commerce-shell-settings", [] { return std::unique_ptr<QWidget>(shellOn(P::Settings, true)); },
                  shellSize});
    UiShots::add({"commerce-shell-glossary-placeholder",
                  [] { return std::unique_ptr<QWidget>(shellOn(P::Translation, true)); }, shellSize});
    UiShots::add({"commerce-banner-offline", [] { return bannerShot(BackendConnectionState::Offline); }, shellSize});
    UiShots::add({"commerce-banner-reconnecting", [] { return bannerShot(BackendConnectionState::Reconnecting); },
                  shellSize});
    UiShots::add({"commerce-banner-degraded", [] { return bannerShot(BackendConnectionState::Degraded); }, shellSize});
    UiShots::add({"commerce-banner-recovered", [] { return bannerShot(BackendConnectionState::Recovered); },
                  shellSize});
    UiShots::add({"commerce-nav-icons", navigationIcons});
    return true;
}();

} // namespace
