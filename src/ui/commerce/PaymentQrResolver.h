#pragma once

#include "product/BuildSettings.h"

#include <QString>
#include <QUrl>

namespace TelvoCommerce {

// The snapshot of a payment provider's cashier page, as one JavaScript
// expression that evaluates to an object of strings: href, title, amount,
// imageUrl (the likeliest QR picture), imageDataUrl (the first canvas of at
// least 120 x 120 as PNG), qrUrl (the first payment-looking link) and
// textSnippet (500 characters of visible text). Read-only in the page; costs
// bounded by its own cuts. Also run by the packaging self-test.
QString paymentResolverSnapshotScript();

// Whether a link read from the payment page may be drawn as a QR code: an
// alipay: link, or an https link without user info on the provider's QR-code
// host or a subdomain of it.
bool isResolvedPaymentQrUrlAllowed(const QUrl &url, const BuildSettings &settings);

} // namespace TelvoCommerce
