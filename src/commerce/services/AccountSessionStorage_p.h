#pragma once

// The saved sign-in session: its compact JSON in the keychain item. Internal
// to the account service and its tests.

#include "commerce/backend/CommerceRecords.h"
#include "translation/client/SecretText.h"

#include <QByteArray>
#include <QDateTime>

namespace TelvoCommerce {

struct StoredSession
{
    bool isObject = false; // the bytes parsed as a JSON object
    int version = 0;
    SecretText accessToken; // trimmed
    QDateTime expiresAt;    // UTC; invalid: never expires locally
    AccountProfile profile; // the stored subset; the rest keeps its defaults

    // Version 1 with a token and a user id.
    bool isValid() const;
    bool isExpired(const QDateTime &nowUtc) const;
};

// {"accessToken","expiresAt","profile","version":1}, compact. The token is
// written straight into the result, which the caller wipes after use.
QByteArray encodeStoredSession(const SecretText &accessToken, const QDateTime &expiresAt,
                               const AccountProfile &profile);

StoredSession decodeStoredSession(const QByteArray &bytes);

} // namespace TelvoCommerce
