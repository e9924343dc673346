/*
 * Draws a payment link as a black and white QR picture in memory. The link is first checked for
 * scheme and length, then encoded by qrcodegen and painted module by module at a whole-number
 * scale. Every failure, including an exception from the encoder, comes back as a result with an
 * error text and a null image, so callers test the image.
 */
#include "ui/commerce/PaymentQrCode.h"

#include <QCoreApplication>
#include <QPainter>

#include <qrcodegen.hpp>

#include <algorithm>
#include <exception>
#include <string>

namespace TelvoCommerce {

namespace {

constexpr int kQuietModules = 4;
constexpr qsizetype kMaxPayloadBytes = 2048;

QString tr(const char *text)
{
    return QCoreApplication::translate("TelvoCommerce::PaymentQrCode", text);
}

PaymentQrResult failure(const QString &error)
{
    PaymentQrResult result;
    result.error = error;
    return result;
}

bool isAcceptedLink(const QUrl &url)
{
    if (!url.isValid() || url.isEmpty() || url.isRelative())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return !url.host(QUrl::FullyDecoded).isEmpty();
    return scheme == QLatin1String("alipay");
}

} // namespace

PaymentQrResult PaymentQrCode::render(const QUrl &url, int pixelSize)
{
    if (!isAcceptedLink(url))
        return failure(tr("支付链接无效或协议不受支持"));

    const QByteArray payload = url.toEncoded(QUrl::FullyEncoded);
    if (payload.isEmpty() || payload.size() > kMaxPayloadBytes)
        return failure(tr("支付链接长度超出二维码容量限制"));

    try {
        const std::string text = payload.toStdString();
        const std::vector<qrcodegen::QrSegment> segments = qrcodegen::QrSegment::makeSegments(text.c_str());
        // The mask is chosen automatically (-1), and the final false keeps the level at MEDIUM
        // even where a higher one would fit the same version.
        const qrcodegen::QrCode code = qrcodegen::QrCode::encodeSegments(
            segments, qrcodegen::QrCode::Ecc::MEDIUM, qrcodegen::QrCode::MIN_VERSION,
            qrcodegen::QrCode::MAX_VERSION, -1, false);
        const int n = code.getSize();
        const int span = n + 2 * kQuietModules;
        // For 33 modules span is 41, so a pixelSize of 224 gives scale 5 and a side of 205. A
        // pixelSize of 20 would give 0 and is raised to 1, a side of 41.
        const int scale = std::max(1, std::max(1, pixelSize) / span);
        const int side = span * scale;

        QImage image(side, side, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                if (code.getModule(x, y))
                    painter.drawRect((x + kQuietModules) * scale, (y + kQuietModules) * scale, scale, scale);
            }
        }
        // The painter must let go of the image before it is copied into the result.
        painter.end();

        PaymentQrResult result;
        result.image = image;
        result.moduleCount = n;
        return result;
    } catch (const std::exception &) {
        return failure(tr("支付二维码生成失败"));
    }
}

} // namespace TelvoCommerce
