/*
 * Helps the commerce UI tests read QR codes with the external zbarimg program and sign in to the
 * fake backend.
 */
#include "UiCommerceTests.h"

#include "commerce/backend/FakeCommerceBackend.h"
#include "support/TestSupport.h"

#include <QBuffer>
#include <QStandardPaths>

bool zbarAvailable()
{
    return !QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty();
}

QString decodeQr(const QImage &image)
{
    QByteArray png;
    // The PNG is built in memory and piped to zbarimg, so no temporary file is needed.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    const TestSupport::ProcessResult result = TestSupport::run(
        QStandardPaths::findExecutable(QStringLiteral("zbarimg")),
        {QStringLiteral("--raw"), QStringLiteral("-q"), QStringLiteral("PNG:-")}, png, 60000);
    return QString::fromUtf8(result.out).trimmed();
}

TelvoCommerce::AuthRequest demoPasswordSignIn()
{
    TelvoCommerce::AuthRequest request;
    request.mode = TelvoCommerce::AuthMode::PasswordLogin;
    request.account = QStringLiteral("demo");
    // Read from the fake backend's default options, so a changed default needs no edit here.
    request.password = TelvoCommerce::FakeCommerceBackendOptions().demoPassword;
    return request;
}
