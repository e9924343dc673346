#pragma once

#include <QString>

namespace UiTest {

// Gives this test program its own keychain identifier (the build's identifier
// followed by ".test." and `program`), so that test programs running at the
// same time in one session's keyring never read or remove each other's saved
// sessions. Call before any commerce service starts. Returns the identifier.
QString useOwnKeychainIdentifier(const QString &program);

} // namespace UiTest
