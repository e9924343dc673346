// The WeChat sign-in window of the shell: the provider's authorisation page in
// a small off-the-record browser, kept on the hosts that take part in the
// sign-in, watched for the redirect to the sign-in callback.

#include "ui/commerce/CommerceShell.h"

#include "commerce/backend/CommerceBillingReaders.h"
#include "commerce/services/AccountService.h"
#include "ui/commerce/AuthDialog.h"

#include <QDialog>
#include <QSet>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <memory>

namespace TelvoCommerce {

namespace {

const QString kCallbackPath = QStringLiteral("/login/oauth-callback");

// The host comparisons in this file are partly plain == and endsWith, which are case-sensitive, so
// hosts are brought to decoded lower case here first. A URL without a host gives an empty string.
QString lowerHost(const QUrl &url)
{
    return url.host(QUrl::FullyDecoded).toLower();
}

// The hosts that own the redirect: the service domain and the product web site.
bool isCallbackHost(const QString &host, const BuildSettings &settings)
{
    // An address without a host cannot own the redirect, whatever domains are configured.
    if (host.isEmpty())
        return false;
    return paymentHostMatches(host, settings.serviceDomain)
           || paymentHostMatches(host, settings.productWebSite.host(QUrl::FullyDecoded));
}

// Decides where the top-level page may go. The host must already be in lower case, as lowerHost()
// returns it, because only the configured side is lowered here.
bool isAllowedSignInHost(const QString &host, const BuildSettings &settings)
{
    if (isCallbackHost(host, settings))
        return true;
    // This host must match exactly, with no subdomains. The emptiness test keeps an unset setting
    // from matching an empty host.
    if (!settings.wechatOAuthHost.isEmpty() && host == settings.wechatOAuthHost.toLower())
        return true;
    if (paymentHostMatches(host, settings.wechatDomain))
        return true;
    // The international domain itself serves nothing of the sign-in.
    const QString international = settings.wechatInternationalDomain.toLower();
    // The leading dot demands a real subdomain: with "abc.test" configured, "open.abc.test" passes
    // while "myabc.test" does not.
    return !international.isEmpty() && host.endsWith(QLatin1Char('.') + international);
}

// A page that filters its own top-level navigation. It holds a copy of the settings, so the filter
// does not depend on the shell that opened the window.
class WechatLoginWebPage : public QWebEnginePage
{
public:
    WechatLoginWebPage(const BuildSettings &settings, QWebEngineProfile *profile, QObject *parent)
        : QWebEnginePage(profile, parent)
        , m_settings(settings)
    {
    }

protected:
    // Returning null refuses the request, so a link that asks for a new window or tab opens
    // nothing.
    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }

    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override
    {
        // Embedded frames load without a check; the rules below apply to the top-level page.
        if (!isMainFrame)
            return true;
        // The redirect must be let through: if it were refused, the view would report no URL
        // change and openWechatLogin() would never see the code.
        if (CommerceShell::isWechatOAuthCallback(url, m_settings))
            return true;
        if (!url.isValid() || url.scheme().toLower() != QLatin1String("https"))
            return false;
        return isAllowedSignInHost(lowerHost(url), m_settings);
    }

private:
    BuildSettings m_settings;
};

// The page must go before the profile it runs on.
class WechatLoginDialog : public QDialog
{
public:
    using QDialog::QDialog;
    // QObject deletes children in the order they were added, and the profile is added before the
    // page, so the page is deleted here by hand. That also removes it from the child list, so it
    // is not deleted twice.
    ~WechatLoginDialog() override { delete page; }

    QPointer<QWebEnginePage> page;
};

} // namespace

// Shared by the navigation filter and the urlChanged handler, so both agree on what counts as the
// redirect.
bool CommerceShell::isWechatOAuthCallback(const QUrl &url, const BuildSettings &settings)
{
    // Only the hosts that own the redirect, and only over https: a page on any
    // other host carrying the path must not load in the sign-in window.
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("https"))
        return false;
    if (!isCallbackHost(lowerHost(url), settings))
        return false;
    // A substring test, so "/app/login/oauth-callback/" counts too. The query is not part of
    // path(), so the text appearing in a parameter does not match.
    return url.path(QUrl::FullyDecoded).contains(kCallbackPath);
}

// Starts a sign-in and returns at once; the outcome arrives as wechatLoginCodeCaptured,
// wechatLoginError or wechatLoginCanceled. If a sign-in window is already visible it is only
// brought forward, and the new link and states are ignored.
void CommerceShell::openWechatLogin(const QString &authUrl, const QStringList &expectedStates)
{
    if (authUrl.isEmpty()) {
        Q_EMIT wechatLoginError(tr("未获取到微信授权链接"));
        return;
    }
    if (m_wechatDialog) {
        if (m_wechatDialog->isVisible()) {
            m_wechatDialog->raise();
            m_wechatDialog->activateWindow();
            return;
        }
        m_wechatDialog->deleteLater();
        m_wechatDialog = nullptr;
    }
    const QUrl url = QUrl(authUrl, QUrl::TolerantMode);
    // Checked before any window is built, since the page would refuse such an address and leave
    // the window empty.
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("https")) {
        Q_EMIT wechatLoginError(tr("微信授权链接无效"));
        return;
    }
    // With no expected state, no answer could be verified, so the sign-in is refused before it
    // starts.
    const QSet<QString> expected(expectedStates.cbegin(), expectedStates.cend());
    if (expected.isEmpty()) {
        Q_EMIT wechatLoginError(tr("微信登录 state 校验失败，无法开始授权"));
        return;
    }

    auto *dialog = new WechatLoginDialog(window());
    dialog->setObjectName(QStringLiteral("commerceWechatLoginDialog"));
    dialog->setWindowTitle(tr("微信登录"));
    dialog->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                           | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setFixedSize(320, 480);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *profile = new QWebEngineProfile(dialog); // no storage name: off the record
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setHttpAcceptLanguage(QStringLiteral("zh-CN,zh;q=0.9,en;q=0.8"));
    auto *page = new WechatLoginWebPage(m_settings, profile, dialog);
    dialog->page = page;
    page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    auto *view = new QWebEngineView(dialog);
    view->setContextMenuPolicy(Qt::NoContextMenu);
    view->setPage(page);
    layout->addWidget(view, 1);

    // Set once an outcome is reported. Both lambdas share it: later URL changes are then ignored,
    // and closing the window is not reported as a cancellation too. It is shared because the
    // lambdas outlive this function.
    auto handled = std::make_shared<bool>(false);
    QPointer<QDialog> guard(dialog);
    const BuildSettings settings = m_settings;
    connect(view, &QWebEngineView::urlChanged, this, [this, guard, handled, expected, settings](const QUrl &changed) {
        if (*handled || !isWechatOAuthCallback(changed, settings))
            return;
        // A receiver of the signal emitted just before may already have closed or destroyed the
        // dialog, hence the guard and the visibility test.
        const auto finish = [guard](bool accepted) {
            if (guard && guard->isVisible()) {
                if (accepted)
                    guard->accept();
                else
                    guard->reject();
            }
        };
        const QUrlQuery query(changed);
        const QString error = query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded).trimmed();
        const QString description =
            query.queryItemValue(QStringLiteral("error_description"), QUrl::FullyDecoded).trimmed();
        // Tested before the code, because a refusal can come without one. The flag is set before
        // finish() in each branch, as closing the dialog runs the finished handler, which reads
        // it.
        if (!error.isEmpty() || !description.isEmpty()) {
            *handled = true;
            Q_EMIT wechatLoginError(tr("微信登录失败：%1").arg(!error.isEmpty() ? error : description));
            finish(false);
            return;
        }
        const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded).trimmed();
        const QString state = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded).trimmed();
        if (code.isEmpty()) {
            *handled = true;
            Q_EMIT wechatLoginError(tr("微信登录回调缺少 code"));
            finish(false);
            return;
        }
        // A missing state skips this block and ends in the same failure as a mismatched one.
        if (!state.isEmpty() && !expected.isEmpty()) {
            QSet<QString> candidates;
            // One variant in common with the expected set is enough; the state as received, not
            // the matching variant, is passed on.
            addWechatStateVariants(candidates, state);
            if (candidates.intersects(expected)) {
                *handled = true;
                Q_EMIT wechatLoginCodeCaptured(code, state);
                finish(true);
                return;
            }
        }
        *handled = true;
        Q_EMIT wechatLoginError(tr("微信登录 state 校验失败，请重新发起登录"));
        finish(false);
    });
    // Also runs when the user closes the window, as QDialog treats that as a rejection. The
    // pointer is only compared, so a newer dialog already stored in m_wechatDialog is not cleared.
    connect(dialog, &QDialog::finished, this, [this, handled, dialog] {
        if (m_wechatDialog == dialog)
            m_wechatDialog = nullptr;
        if (!*handled)
            Q_EMIT wechatLoginCanceled();
    });

    m_wechatDialog = dialog;
    m_authDialog->setMessage(tr("请在微信窗口完成授权，或关闭窗口取消登录。"), false);
    // Loading starts after the handlers are connected, so no URL change is missed.
    view->load(url);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

} // namespace TelvoCommerce
