#pragma once

#include "commerce/backend/CommerceRecords.h"
#include "commerce/backend/CommerceResult.h"

#include <QDateTime>
#include <QList>
#include <QObject>

#include <functional>
#include <optional>

namespace TelvoCommerce {

class AccountService;
class ICommerceBackend;

// The chat-completions credential leased to the signed-in account: asked of
// the backend, checked (key, https URL, expiry beyond 300 s, account), cached,
// shared by every caller waiting for the same request, refreshed by force at
// most once per 1000 ms, and dropped on an account change or when the
// translator rejects the key.
//
// GUI thread only; no locks. Every callback runs exactly once, from the event
// loop, never inside acquireDeepSeekCredential; callbacks still waiting when
// the service is destroyed are dropped. The key leaves the service only in
// the results handed to callbacks and in currentLeaseForInternalUse(), each a
// copy with a buffer of its own; the cached key is overwritten with zero bytes
// when the lease is dropped.
class DeepSeekLeaseService : public QObject
{
    Q_OBJECT

public:
    using Callback = std::function<void(CommerceResult<DeepSeekCredentialLease>)>;
    using Clock = std::function<QDateTime()>;

    // The clock (UTC now by default) judges expiry and refresh spacing; tests
    // give one they move.
    DeepSeekLeaseService(AccountService *accountService, ICommerceBackend *backend, QObject *parent = nullptr,
                         Clock clock = {});
    ~DeepSeekLeaseService() override;

    void acquireDeepSeekCredential(bool forceRefresh, Callback callback);
    bool hasUsableDeepSeekCredential(int marginSeconds) const;
    bool hasFreshDeepSeekPolicy(int maxAgeSeconds) const;
    void invalidateDeepSeekCredential();
    std::optional<DeepSeekCredentialLease> currentLeaseForInternalUse() const;
    bool acquisitionInFlight() const { return m_inFlight; }

    static constexpr int usabilityMarginSeconds = 300;
    static constexpr qint64 forcedRefreshSpacingMs = 1000;

Q_SIGNALS:
    void leaseStateChanged(bool usable, const QDateTime &expiresAt, quint64 generation);

private:
    friend struct DeepSeekLeaseServiceInspector; // tests only: reaches the cached key

    void startRequest(Callback callback);
    void handleReply(CommerceResult<DeepSeekCredentialLease> result, const QString &requestScope);
    void finishPending(const CommerceResult<DeepSeekCredentialLease> &result);
    void deliverLater(Callback callback, CommerceResult<DeepSeekCredentialLease> result);
    QDateTime now() const;

    AccountService *m_accountService;
    ICommerceBackend *m_backend;
    std::optional<DeepSeekCredentialLease> m_lease; // its key buffer is never shared
    QList<Callback> m_pendingCallbacks;
    bool m_inFlight = false;
    quint64 m_requestSerial = 0;
    quint64 m_generation = 0;
    QDateTime m_policyFetchedAt;
    QDateTime m_lastForcedRefreshAt;
    Clock m_clock;
};

} // namespace TelvoCommerce
