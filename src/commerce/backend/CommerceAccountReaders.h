#pragma once

#include "commerce/backend/CommerceRecords.h"
#include "commerce/backend/CommerceResult.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QStringList>

// Readers of the account replies: sign-in sessions, profiles, start-up
// messages and account field updates. They take any JSON value and never
// crash; only the session reader can fail (a reply without a token).
namespace TelvoCommerce {

// The list of a reply: the value itself when it is an array; else the first
// listed key holding an array (even an empty one); else the same search
// below the wrappers "data", "result", "payload", "page", "pagination", at
// most five levels down, where an empty array lets the search go on.
QJsonArray jsonList(const QJsonValue &value, const QStringList &keys);

// Identity, contact fields and balance come from the profile root (a
// non-empty "user", "profile" or "account" object, else the reply); provider,
// reward prompt, prices and metering limits from the whole reply.
AccountProfile parseAccountProfile(const QJsonValue &reply);

// The session of a sign-in reply; `identity` stands in for a missing user
// name. Fails with "AUTH_MISSING_TOKEN" when the reply holds no token.
CommerceResult<AccountSession> parseAccountSession(const QJsonValue &reply, const QString &identity);

// The messages of a reply that are shown at `now` (UTC), highest priority
// first, then the latest start, then the greatest id.
QList<AppStartupMessage> parseStartupMessages(const QJsonValue &reply, const QDateTime &now);

// The user id the reply names, with the value as it was sent.
AccountFieldUpdate parseAccountFieldUpdate(const QJsonValue &reply, const QString &sentValue);

} // namespace TelvoCommerce
