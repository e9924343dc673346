// Shots of the account shell: its pages, the connection banner in each state,
// the WeChat sign-in window and the navigation icons.

#include "ShotRegistry.h"

#include "ui/commerce/CommerceShell.h"
#include "ui/commerce/SettingsPage.h"

#include <QDialog>
#include <QEventLoop>
#include <QGridLayout>
#include <QLabel>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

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

// A drawn authorisation page stands in for the provider's: the window is
// shown without going to the network.
const char wechatPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><style>body{font-family:sans-serif;margin:0;"
    "text-align:center;color:#111827;background:#fff}h1{font-size:17px;margin:28px 0 18px}"
    ".qr{width:200px;height:200px;margin:0 auto;border:1px solid #e5e7eb;background:"
    "repeating-linear-gradient(45deg,#111 0 6px,#fff 6px 12px)}p{font-size:13px;color:#6b7280;margin:18px 24px}"
    "</style></head><body><h1>微信登录</h1><div class=\"qr\"></div>"
    "<p>请使用微信扫描二维码登录</p></body></html>";

std::unique_ptr<QWidget> wechatWindow()
{
    // The shell deletes its WeChat window with it: it goes once the window has.
    auto *shell = new CommerceShell;
    // A host the sign-in window refuses, so that opening it fetches nothing.
    shell->openWechatLogin(QStringLiteral("https://wechat-shot.invalid/connect"), {QStringLiteral("shot")});
    std::unique_ptr<QWidget> dialog(shell->wechatDialog());
    if (!dialog) {
        delete shell;
        return std::make_unique<QLabel>(QStringLiteral("no WeChat window"));
    }
    QObject::connect(dialog.get(), &QObject::destroyed, shell, &QObject::deleteLater);
    const Qt::WindowFlags flags = dialog->windowFlags();
    dialog->setParent(nullptr);
    dialog->setWindowFlags(flags);
    dialog->setWindowModality(Qt::NonModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->show(); // reparenting hid it; the page renders only when shown
    auto *view = dialog->findChild<QWebEngineView *>();
    // The drawn page goes into a plain page of the same view.
    view->setPage(new QWebEnginePage(view));
    QEventLoop loop;
    QObject::connect(view, &QWebEngineView::loadFinished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    view->setHtml(QString::fromUtf8(wechatPage), QUrl(QStringLiteral("https://wechat-shot.invalid/connect")));
    loop.exec();
    // Give the compositor a frame to paint.
    QTimer::singleShot(300, &loop, &QEventLoop::quit);
    loop.exec();
    return dialog;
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

const bool commerceShellRegistered = [] {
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
    UiShots::add({"commerce-wechat", wechatWindow});
    UiShots::add({"commerce-nav-icons", navigationIcons});
    return true;
}();

} // namespace
