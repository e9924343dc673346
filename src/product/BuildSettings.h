#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

// The service hosts and links of one build. A release fills them through
// CMake cache variables (ZVK_SERVICE_DOMAIN, ZVK_PRODUCT_WEB_SITE, ...); the
// defaults are reserved example names, so a development build reaches nothing
// real. A value: the shell hands it to its pages and dialogs, tests pass their
// own; nothing reads it from a global.
struct BuildSettings
{
    QString serviceDomain;
    QUrl productWebSite;
    QString wechatOAuthHost;
    QString wechatDomain;
    QString wechatInternationalDomain;
    QString paymentMainHost;
    QString paymentStaticHost;
    QString paymentQrHost;
    QUrl customerServiceUrl;
    // The converter vendor's web site (https, host, optional port) whose
    // download page the converter guide opens, and the host its installer
    // downloads are redirected to.
    QUrl odaGuideOrigin;
    QString odaPackageHost;
    // The maker's organisation domain (the application object's), the
    // company's web domain (the second domain whose links a start-up message
    // may open), the about dialog's support address and notice line, and the
    // commerce service: base URL and application key (empty until a release
    // sets one).
    QString organizationDomain;
    QString companyDomain;
    QString supportEmail;
    QString noticeLine;
    QUrl commerceBaseUrl;
    QString commerceAppKey;
    QString installerDownloadHost; // the maker's object-storage host of update installers

    // A page of the product web site ("/faq.html").
    QUrl productPage(const QString &path) const
    {
        QUrl url = productWebSite;
        url.setPath(path);
        return url;
    }

    // The values this build was configured with.
    static BuildSettings defaults()
    {
        BuildSettings s;
        s.serviceDomain = QStringLiteral(ZVK_SERVICE_DOMAIN);
        s.productWebSite = QUrl(QStringLiteral(ZVK_PRODUCT_WEB_SITE));
        s.wechatOAuthHost = QStringLiteral(ZVK_WECHAT_OAUTH_HOST);
        s.wechatDomain = QStringLiteral(ZVK_WECHAT_DOMAIN);
        s.wechatInternationalDomain = QStringLiteral(ZVK_WECHAT_INTERNATIONAL_DOMAIN);
        s.paymentMainHost = QStringLiteral(ZVK_PAYMENT_MAIN_HOST);
        s.paymentStaticHost = QStringLiteral(ZVK_PAYMENT_STATIC_HOST);
        s.paymentQrHost = QStringLiteral(ZVK_PAYMENT_QR_HOST);
        s.customerServiceUrl = QUrl(QStringLiteral(ZVK_CUSTOMER_SERVICE_URL));
        s.odaGuideOrigin = QUrl(QStringLiteral(ZVK_ODA_GUIDE_ORIGIN));
        s.odaPackageHost = QStringLiteral(ZVK_ODA_PACKAGE_HOST);
        s.organizationDomain = QStringLiteral(ZVK_ORGANIZATION_DOMAIN);
        s.companyDomain = companyDomainOf(QStringLiteral(ZVK_APPROVED_ACTION_DOMAINS));
        s.supportEmail = QStringLiteral(ZVK_SUPPORT_EMAIL);
        s.noticeLine = QStringLiteral(ZVK_NOTICE_LINE);
        s.commerceBaseUrl = QUrl(QStringLiteral(ZVK_COMMERCE_BASE_URL));
        s.commerceAppKey = QStringLiteral(ZVK_COMMERCE_APP_KEY);
        s.installerDownloadHost = QStringLiteral(ZVK_INSTALLER_DOWNLOAD_HOST);
        return s;
    }

    // The approved message domains are "product,company"; the company's is
    // the second (the only one when just one is given).
    static QString companyDomainOf(const QString &approvedDomains)
    {
        const QStringList domains = approvedDomains.split(QLatin1Char(','), Qt::SkipEmptyParts);
        return domains.isEmpty() ? QString() : domains.value(1, domains.constFirst()).trimmed();
    }

    friend bool operator==(const BuildSettings &, const BuildSettings &) = default;
};
