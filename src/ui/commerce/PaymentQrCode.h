#pragma once

#include <QImage>
#include <QString>
#include <QUrl>

namespace TelvoCommerce {

// A QR code drawn on the client. Success is a non-null image; on failure
// error holds the user text and moduleCount is 0.
struct PaymentQrResult
{
    QImage image;    // RGB32, square, with a four-module quiet zone
    QString error;
    int moduleCount = 0; // symbol width without the quiet zone
};

class PaymentQrCode
{
public:
    // An https link with a host, or an alipay: link, of 1..2048 encoded
    // bytes, as a QR code at most pixelSize wide (one pixel per module when
    // pixelSize is smaller than the symbol). Stateless; GUI or any thread.
    static PaymentQrResult render(const QUrl &url, int pixelSize);
};

} // namespace TelvoCommerce
