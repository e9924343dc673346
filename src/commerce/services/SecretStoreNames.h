#pragma once

#include <QString>

namespace TelvoCommerce {

// The reverse-domain identifier in front of the keychain service names: the
// build setting, unless this process chose another one (tools and tests that
// share a keyring each use their own).
QString applicationSecretIdentifier();
// An empty identifier restores the build setting. Call before the services
// start; not synchronised.
void setApplicationSecretIdentifier(const QString &identifier);

// "<identifier>.account": the saved sign-in session.
QString accountSecretService();
// "<identifier>.invoice-profile": the saved invoice profile.
QString invoiceProfileSecretService();

} // namespace TelvoCommerce
