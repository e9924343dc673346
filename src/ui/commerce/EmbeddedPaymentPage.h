#pragma once

#include "product/BuildSettings.h"

#include <QUrl>
#include <QWebEnginePage>

namespace TelvoCommerce {

// Whether the payment view's main frame may show `url`: data: and about:
// pages, and https pages without user info on the payment provider's main or
// static-content domain or on the service domain (the domain itself or a
// subdomain of it).
bool isAllowedPaymentPageUrl(const QUrl &url, const BuildSettings &settings);

// The HTML of a payment form, as the sanitiser rebuilt it, ready for the
// payment view: its form-action policy widened from the form's own origin to
// the allowed payment domains, because Chromium holds a submission's redirect
// to form-action and the provider's gateway answers with a redirect to its
// cashier host. Empty when the page does not carry the policy the sanitiser
// writes.
QByteArray paymentFormPageHtml(const QByteArray &sanitizedHtml, const QUrl &action, const BuildSettings &settings);

namespace Internal {

// The page of the payment view: it opens no window, and its main frame
// navigates only to the allowed payment pages. Sub-frames are free: the view
// is hidden, and Chromium keeps http frames out of an https page anyway.
class EmbeddedPaymentPage : public QWebEnginePage
{
    Q_OBJECT

public:
    EmbeddedPaymentPage(const BuildSettings &settings, QWebEngineProfile *profile, QObject *parent = nullptr);

    // Main-frame navigations refused so far, for the diagnostics of tests.
    QList<QUrl> refusedNavigations() const { return m_refused; }

protected:
    QWebEnginePage *createWindow(WebWindowType type) override;
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;

private:
    BuildSettings m_settings;
    QList<QUrl> m_refused;
};

} // namespace Internal

} // namespace TelvoCommerce
