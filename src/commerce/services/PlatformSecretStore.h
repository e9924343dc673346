#pragma once

#include "commerce/services/ISecretStore.h"

namespace TelvoCommerce {

// The platform keychain: here the Secret Service of the desktop session
// (org.freedesktop.secrets, through qtkeychain), never a file. Items carry the
// service as "server" and the account as "user"; the bytes are kept as they
// are given.
//
// Holds no state between calls; safe from any thread. Each keychain job runs
// on one process-wide worker thread while the caller waits, at most
// timeoutMs: no event loop runs on the caller's thread meanwhile, so no reply
// or timer of the caller can run inside a store call.
//
// A locked keyring answers a read as if the item were missing and a delete as
// if it had succeeded, so the default collection is asked first: locked,
// every operation fails with its own code and a message that says so.
class PlatformSecretStore : public ISecretStore
{
public:
    static constexpr int defaultTimeoutMs = 10000;

    explicit PlatformSecretStore(int timeoutMs = defaultTimeoutMs);

    CommerceResult<QByteArray> read(const QString &service, const QString &account) override;
    CommerceResult<bool> write(const QString &service, const QString &account, const QByteArray &data) override;
    CommerceResult<bool> remove(const QString &service, const QString &account) override;
    // A session bus on which a Secret Service provider is registered or can
    // be started.
    bool isAvailable() const override;

private:
    int m_timeoutMs;
};

} // namespace TelvoCommerce
