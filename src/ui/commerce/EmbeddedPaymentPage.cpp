/*
 * Limits where the payment view can go and prepares the HTML it shows. The URL check and the form
 * policy draw on the same three configured domains, so a domain added to one list has to be added
 * to the other. The page object applies the URL check to main-frame navigations and records those
 * it turns down.
 */
#include "ui/commerce/EmbeddedPaymentPage.h"

#include "commerce/backend/CommerceBillingReaders.h"

namespace TelvoCommerce {

namespace {

QString originOf(const QUrl &url)
{
    QString origin = url.scheme() + QStringLiteral("://") + url.host(QUrl::FullyDecoded);
    // A port written in the URL stays in the origin; port() is -1 when there is none.
    if (url.port() > 0)
        origin += QLatin1Char(':') + QString::number(url.port());
    return origin;
}

} // namespace

bool isAllowedPaymentPageUrl(const QUrl &url, const BuildSettings &settings)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("data") || scheme == QLatin1String("about"))
        return true;
    if (scheme != QLatin1String("https") || !url.userInfo().isEmpty())
        return false;
    const QString host = url.host(QUrl::FullyDecoded).toLower();
    if (host.isEmpty())
        return false;
    for (const QString &domain : {settings.paymentMainHost, settings.paymentStaticHost, settings.serviceDomain})
        if (paymentHostMatches(host, domain))
            return true;
    return false;
}

QByteArray paymentFormPageHtml(const QByteArray &sanitizedHtml, const QUrl &action, const BuildSettings &settings)
{
    const QByteArray own = "form-action " + originOf(action).toHtmlEscaped().toUtf8() + ';';
    // The search text must match the sanitised page byte for byte, including the HTML escaping and
    // the closing semicolon.
    const qsizetype at = sanitizedHtml.indexOf(own);
    if (at < 0)
        return {};
    QByteArray sources;
    for (const QString &domain : {settings.paymentMainHost, settings.paymentStaticHost, settings.serviceDomain}) {
        const QByteArray d = QUrl::toAce(domain.trimmed().toLower());
        if (d.isEmpty())
            continue;
        sources += " https://" + d + ":* https://*." + d + ":*";
    }
    QByteArray html = sanitizedHtml;
    // One byte before the end of the match is the semicolon, so the sources join form-action
    // instead of starting a new directive.
    html.insert(at + own.size() - 1, sources);
    return html;
}

namespace Internal {

EmbeddedPaymentPage::EmbeddedPaymentPage(const BuildSettings &settings, QWebEngineProfile *profile, QObject *parent)
    : QWebEnginePage(profile, parent)
    , m_settings(settings)
{
}

QWebEnginePage *EmbeddedPaymentPage::createWindow(WebWindowType)
{
    return nullptr;
}

bool EmbeddedPaymentPage::acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame)
{
    if (!isMainFrame || isAllowedPaymentPageUrl(url, m_settings))
        return true;
    m_refused.append(url);
    return false;
}

} // namespace Internal

} // namespace TelvoCommerce
