/*
 * Builds both secret service names from one identifier that is looked up on each call, so an
 * override affects names requested after it.
 */
#include "commerce/services/SecretStoreNames.h"

#include "product/AppIdentity.h"

namespace TelvoCommerce {

namespace {

QString &identifierOverride()
{
    static QString identifier;
    return identifier;
}

} // namespace

QString applicationSecretIdentifier()
{
    const QString &chosen = identifierOverride();
    return chosen.isEmpty() ? QString::fromLatin1(AppIdentity::reverseDomainIdentifier) : chosen;
}

void setApplicationSecretIdentifier(const QString &identifier)
{
    // Trimming makes a string of blanks count as empty, which selects the build setting again.
    identifierOverride() = identifier.trimmed();
}

QString accountSecretService()
{
    return applicationSecretIdentifier() + QStringLiteral(".account");
}

QString invoiceProfileSecretService()
{
    return applicationSecretIdentifier() + QStringLiteral(".invoice-profile");
}

} // namespace TelvoCommerce
