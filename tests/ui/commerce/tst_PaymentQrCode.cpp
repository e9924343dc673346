/*
 * Checks what PaymentQrCode::render() returns: a real decoder reads the picture back, its pixels
 * are compared with a symbol built directly with qrcodegen, and refusals, scaling and
 * repeatability are covered too. Where a method has a twin ending in _data, Qt Test fills the
 * table from the twin and runs the method once per row. The tests share just two error texts and a
 * link builder, so their order does not matter.
 */
#include "UiCommerceTests.h"

#include "ui/commerce/PaymentQrCode.h"

#include <qrcodegen.hpp>

#include <QTest>

using TelvoCommerce::PaymentQrCode;
using TelvoCommerce::PaymentQrResult;

namespace {

const QString kBadLink = QStringLiteral("支付链接无效或协议不受支持");
const QString kTooLong = QStringLiteral("支付链接长度超出二维码容量限制");

// An https link whose encoded form has exactly `bytes` bytes.
QUrl linkOfEncodedLength(int bytes)
{
    // The head is 28 bytes, so 56 gives 28 letters and 2048 gives 2020. An 'a' is not
    // percent-encoded, so one more letter is one more encoded byte. `bytes` must be at least 28.
    const QByteArray head = "https://pay.example.com/o?p=";
    return QUrl::fromEncoded(head + QByteArray(bytes - head.size(), 'a'));
}

class PaymentQrCodeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decodesBackToTheLink_data()
    {
        QTest::addColumn<QUrl>("url");
        // toEncoded() percent-encodes the Chinese characters and the space, so this row shows that
        // the symbol carries the encoded form of the link.
        QTest::newRow("https with Chinese") << QUrl(QStringLiteral("https://pay.example.com/订单?名称=积分 充值&n=1"));
        QTest::newRow("alipay app link") << QUrl(QStringLiteral("alipay://platformapi/startapp?appId=20000067&url=x"));
    }
    void decodesBackToTheLink()
    {
        if (!zbarAvailable())
            QSKIP("zbarimg (zbar-tools) is not installed: scripts/install-deps");
        QFETCH(QUrl, url);
        const PaymentQrResult result = PaymentQrCode::render(url, 224);
        QVERIFY(!result.image.isNull());
        QVERIFY(result.error.isEmpty());
        QCOMPARE(decodeQr(result.image), QString::fromLatin1(url.toEncoded()));
    }

    // Each module's square is dark exactly when the symbol says so, and the
    // quiet zone is white.
    void paintsEveryModule()
    {
        const QUrl url(QStringLiteral("https://pay.example.com/order/42"));
        const PaymentQrResult result = PaymentQrCode::render(url, 260);
        QCOMPARE(result.image.format(), QImage::Format_RGB32);
        const QByteArray payload = url.toEncoded();
        // These settings have to match those of render(), or the modules differ: level MEDIUM,
        // versions 1 to 40, automatic mask (-1), and no raising of the level when there is room
        // (false).
        const auto code = qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(payload.constData()),
                                                            qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
        const int n = code.getSize();
        QCOMPARE(result.moduleCount, n);
        // Four quiet modules on either side make n + 8. This 32-byte link needs version 3 with 29
        // modules, so s = 260 / 37 = 7 and the side is 259, not 260.
        const int s = 260 / (n + 8);
        QCOMPARE(result.image.width(), (n + 8) * s);
        QCOMPARE(result.image.height(), result.image.width());
        for (int y = -4; y < n + 4; ++y) {
            for (int x = -4; x < n + 4; ++x) {
                const bool dark = x >= 0 && y >= 0 && x < n && y < n && code.getModule(x, y);
                for (const QPoint corner : {QPoint(0, 0), QPoint(s - 1, s - 1)}) {
                    const QRgb pixel = result.image.pixel((x + 4) * s + corner.x(), (y + 4) * s + corner.y());
                    QVERIFY2(pixel == (dark ? qRgb(0, 0, 0) : qRgb(255, 255, 255)),
                             qPrintable(QStringLiteral("module %1,%2").arg(x).arg(y)));
                }
            }
        }
    }

    void acceptsAndRefuses_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("error");
        QTest::newRow("HTTPS capitals") << QUrl(QStringLiteral("HTTPS://pay.example.com/x")) << QString();
        QTest::newRow("ALIPAY capitals") << QUrl(QStringLiteral("ALIPAY://platformapi/x")) << QString();
        // A version 40 symbol at level MEDIUM holds 2331 bytes, so 2049 is refused by a limit of
        // render() itself, not for lack of room in the symbol.
        QTest::newRow("2048 encoded bytes") << linkOfEncodedLength(2048) << QString();
        QTest::newRow("2049 encoded bytes") << linkOfEncodedLength(2049) << kTooLong;
        QTest::newRow("alipays") << QUrl(QStringLiteral("alipays://platformapi/x")) << kBadLink;
        QTest::newRow("http") << QUrl(QStringLiteral("http://pay.example.com/x")) << kBadLink;
        QTest::newRow("https without host") << QUrl(QStringLiteral("https:/x")) << kBadLink;
        QTest::newRow("relative") << QUrl(QStringLiteral("/order/1")) << kBadLink;
        QTest::newRow("empty") << QUrl() << kBadLink;
    }
    void acceptsAndRefuses()
    {
        QFETCH(QUrl, url);
        QFETCH(QString, error);
        const PaymentQrResult result = PaymentQrCode::render(url, 224);
        QCOMPARE(result.error, error);
        // An empty expected error means the link is accepted. The three fields have to agree: a
        // picture with modules and no error, or an error with a null image and 0 modules.
        QCOMPARE(result.image.isNull(), !error.isEmpty());
        QCOMPARE(result.moduleCount == 0, !error.isEmpty());
    }

    void scalesToThePixelSize_data()
    {
        QTest::addColumn<int>("pixelSize");
        QTest::addColumn<int>("side");
        // 56 bytes of text need version 4 (33 modules) at level MEDIUM.
        QTest::newRow("260") << 260 << 246;
        // With the quiet zone 33 modules become 41, and the pixels per module are rounded down:
        // 260 / 41 = 6 gives 246, and 224 / 41 = 5 gives 205.
        QTest::newRow("224") << 224 << 205;
        QTest::newRow("0 is one pixel a module") << 0 << 41;
        QTest::newRow("negative") << -5 << 41;
    }
    void scalesToThePixelSize()
    {
        QFETCH(int, pixelSize);
        QFETCH(int, side);
        const PaymentQrResult result = PaymentQrCode::render(linkOfEncodedLength(56), pixelSize);
        QCOMPARE(result.moduleCount, 33);
        QCOMPARE(result.image.size(), QSize(side, side));
    }

    void sameLinkSameImage()
    {
        const QUrl url(QStringLiteral("https://pay.example.com/order/7?amount=990"));
        const QImage first = PaymentQrCode::render(url, 224).image;
        const QImage second = PaymentQrCode::render(url, 224).image;
        // Comparing the raw bytes is stricter than QImage's ==, which ignores the unused alpha
        // byte of RGB32.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(first.constBits()), first.sizeInBytes()),
                 QByteArray(reinterpret_cast<const char *>(second.constBits()), second.sizeInBytes()));
    }
};

} // namespace

std::unique_ptr<QObject> makePaymentQrCodeTest() { return std::make_unique<PaymentQrCodeTest>(); }

#include "tst_PaymentQrCode.moc"
