#pragma once

#include "commerce/backend/CommerceResult.h"

#include <QByteArray>
#include <QString>

namespace TelvoCommerce {

// Named secrets (service, account) kept outside the application's files.
// Synchronous: every call answers by return value. No failure is retryable or
// marks the sign-in as expired. Error codes: "SECRET_INVALID_ARGUMENT",
// "SECRET_NOT_FOUND" (read of a missing item), "SECRET_READ_FAILED",
// "SECRET_WRITE_FAILED", "SECRET_REMOVE_FAILED".
class ISecretStore
{
public:
    virtual ~ISecretStore() = default;

    virtual CommerceResult<QByteArray> read(const QString &service, const QString &account) = 0;
    // Replaces the bytes of an existing item.
    virtual CommerceResult<bool> write(const QString &service, const QString &account, const QByteArray &data) = 0;
    // Succeeds also when there was no such item.
    virtual CommerceResult<bool> remove(const QString &service, const QString &account) = 0;
    // False: callers keep their secrets in memory for this process only.
    virtual bool isAvailable() const = 0;
};

} // namespace TelvoCommerce
