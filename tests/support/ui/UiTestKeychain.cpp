/*
 * Joins the application's reverse-domain identifier, ".test." and the trimmed program name, then
 * passes the result to the secret store before returning it.
 */
#include "support/ui/UiTestKeychain.h"

#include "product/AppIdentity.h"
#include "commerce/services/SecretStoreNames.h"

namespace UiTest {

QString useOwnKeychainIdentifier(const QString &program)
{
    const QString identifier =
        QString::fromLatin1(AppIdentity::reverseDomainIdentifier) + QStringLiteral(".test.") + program.trimmed();
    TelvoCommerce::setApplicationSecretIdentifier(identifier);
    return identifier;
}

} // namespace UiTest
