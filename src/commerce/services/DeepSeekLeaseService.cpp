/*
 * Answers a request for a credential from the cached lease, from a request already out, or from a
 * new backend call. New calls go through startRequest; handleReply checks and caches the answer,
 * and finishPending hands a copy to each waiting callback. A request serial ties a reply to the
 * state it was asked in: invalidateDeepSeekCredential raises it, so a reply still on its way is
 * discarded. The generation is a separate count, raised when a lease is accepted and at each
 * invalidation, and sent with leaseStateChanged.
 */
#include "commerce/services/DeepSeekLeaseService.h"

#include "commerce/backend/ICommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "translation/client/SecretText.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace TelvoCommerce {

namespace {

using LeaseResult = CommerceResult<DeepSeekCredentialLease>;

// A copy whose key lives in a buffer of its own, so that wiping the cached
// key never reaches a caller's copy, nor a caller's copy keep the cached bytes.
DeepSeekCredentialLease ownCopy(const DeepSeekCredentialLease &lease)
{
    DeepSeekCredentialLease copy = lease;
    copy.apiKey = QByteArray(lease.apiKey.constData(), lease.apiKey.size());
    return copy;
}

LeaseResult ownCopy(const LeaseResult &result)
{
    LeaseResult copy = result;
    if (result.ok)
        copy.value = ownCopy(result.value);
    return copy;
}

LeaseResult refusal(const char *code, const QString &message, bool retryable = false)
{
    return LeaseResult::failure(QString::fromLatin1(code), message, retryable, false);
}

} // namespace

DeepSeekLeaseService::DeepSeekLeaseService(AccountService *accountService, ICommerceBackend *backend,
                                           QObject *parent, Clock clock)
    : QObject(parent), m_accountService(accountService), m_backend(backend), m_clock(std::move(clock))
{
    if (m_accountService)
        connect(m_accountService, &AccountService::accountScopeChanged, this,
                [this](quint64) { invalidateDeepSeekCredential(); });
}

DeepSeekLeaseService::~DeepSeekLeaseService()
{
    if (m_lease)
        SecretText::wipe(m_lease->apiKey);
}

QDateTime DeepSeekLeaseService::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

// The comparison is strict: with a margin of 300 s, a lease ending exactly 300 s from now is
// already unusable. A negative margin counts as 0, so an expired lease cannot pass.
bool DeepSeekLeaseService::hasUsableDeepSeekCredential(int marginSeconds) const
{
    return m_lease && !m_lease->apiKey.isEmpty() && m_lease->expiresAt.isValid()
        && m_lease->expiresAt > now().addSecs(std::max(0, marginSeconds));
}

bool DeepSeekLeaseService::hasFreshDeepSeekPolicy(int maxAgeSeconds) const
{
    if (!m_lease || !m_policyFetchedAt.isValid())
        return false;
    const qint64 age = m_policyFetchedAt.msecsTo(now());
    // An age equal to the limit is still fresh: for 60 s, 60000 ms passes and 60001 ms does not. A
    // negative age, from a clock set back since the fetch, is not fresh. The limit is widened
    // before multiplying, as an int would overflow beyond 2147483 s.
    return age >= 0 && age <= qint64(std::max(0, maxAgeSeconds)) * 1000;
}

std::optional<DeepSeekCredentialLease> DeepSeekLeaseService::currentLeaseForInternalUse() const
{
    if (!m_lease)
        return std::nullopt;
    return ownCopy(*m_lease);
}

void DeepSeekLeaseService::deliverLater(Callback callback, LeaseResult result)
{
    // A refusal or a cached lease is known at once, yet the zero timer holds it until the caller
    // has returned. With this as context, Qt drops the call if the service is gone by then.
    QTimer::singleShot(0, this, [callback = std::move(callback), result = std::move(result)]() mutable {
        callback(std::move(result));
    });
}

void DeepSeekLeaseService::acquireDeepSeekCredential(bool forceRefresh, Callback callback)
{
    if (!callback)
        return;
    if (!m_accountService || !m_accountService->isAuthenticated()) {
        deliverLater(std::move(callback), refusal("AUTH_REQUIRED", QStringLiteral("请先登录账号")));
        return;
    }
    if (forceRefresh) {
        // A forced refresh joins a request already out and leaves the refresh spacing untouched.
        if (m_inFlight) {
            m_pendingCallbacks.append(std::move(callback));
            return;
        }
        const QDateTime current = now();
        // A clock set back gives a negative span, refused as too soon as well.
        if (m_lastForcedRefreshAt.isValid() && m_lastForcedRefreshAt.msecsTo(current) < forcedRefreshSpacingMs) {
            deliverLater(std::move(callback), refusal("LEASE_REFRESH_RATE_LIMITED",
                                                      QStringLiteral("凭据刷新过于频繁，请稍后重试"), true));
            return;
        }
        // Noted before the answer is known, so a failed refresh uses up the interval too: after
        // one at 0 ms, another is refused at 999 ms and let through at 1000 ms.
        m_lastForcedRefreshAt = current;
        startRequest(std::move(callback));
        return;
    }
    // Checked before m_inFlight, so an ordinary caller need not wait for a forced refresh while
    // the cached lease has more than 300 s left.
    if (hasUsableDeepSeekCredential(usabilityMarginSeconds)) {
        deliverLater(std::move(callback), LeaseResult::success(ownCopy(*m_lease)));
        return;
    }
    if (m_inFlight) {
        m_pendingCallbacks.append(std::move(callback));
        return;
    }
    startRequest(std::move(callback));
}

void DeepSeekLeaseService::startRequest(Callback callback)
{
    m_pendingCallbacks.append(std::move(callback));
    m_inFlight = true;
    const quint64 serial = ++m_requestSerial;
    const QString scope = m_accountService->accountScopeForBackendService();
    QPointer<DeepSeekLeaseService> self(this);
    m_backend->acquireDeepSeekCredential(m_accountService->accessTokenForBackendService(),
                                         [self, serial, scope](LeaseResult result) {
                                             // An outdated reply has no callbacks left to answer:
                                             // invalidateDeepSeekCredential has answered them, or
                                             // they went with the service. Its key still has to be
                                             // wiped.
                                             if (!self || serial != self->m_requestSerial) {
                                                 SecretText::wipe(result.value.apiKey);
                                                 return;
                                             }
                                             self->handleReply(std::move(result), scope);
                                         });
}

void DeepSeekLeaseService::handleReply(LeaseResult result, const QString &requestScope)
{
    m_inFlight = false;
    if (!result.ok) {
        // The waiting callbacks get the backend's own error first. If passing on the expiry
        // changes the account scope, invalidateDeepSeekCredential would otherwise answer them with
        // ACCOUNT_CHANGED.
        const CommerceError error = result.error;
        finishPending(result);
        if (error.authenticationExpired && m_accountService)
            m_accountService->handleAuthenticationExpired(error);
        return;
    }
    // For example, a lease issued at 10:00 and ending at 11:00 by the service's clock, received
    // when the local clock reads 13:00, ends at 14:00 here. An end before the issue time gives a
    // life of 0, which the validity check refuses.
    DeepSeekCredentialLease lease = std::move(result.value);
    // The life the service gave the lease, counted on this clock: a local
    // clock hours off would otherwise refuse every lease, or keep one long
    // after the service has let it go.
    if (lease.issuedAt.isValid() && lease.expiresAt.isValid())
        lease.expiresAt = now().addMSecs(std::max<qint64>(0, lease.issuedAt.msecsTo(lease.expiresAt)));
    const QUrl &url = lease.chatCompletionsUrl;
    const bool valid = !lease.apiKey.isEmpty() && url.isValid() && url.scheme().toLower() == QLatin1String("https")
        && lease.expiresAt.isValid() && lease.expiresAt > now().addSecs(usabilityMarginSeconds);
    // A refused reply touches only its own key; a lease cached earlier stays in place.
    if (!valid) {
        SecretText::wipe(lease.apiKey);
        finishPending(refusal("INVALID_LEASE", QStringLiteral("后台返回的 DeepSeek 凭据无效或即将过期")));
        return;
    }
    if (lease.accountScope.isEmpty())
        lease.accountScope = requestScope;
    if (lease.accountScope != requestScope) {
        SecretText::wipe(lease.apiKey);
        finishPending(refusal("LEASE_SCOPE_MISMATCH", QStringLiteral("凭据账户与当前登录账户不一致")));
        return;
    }

    lease.generation = ++m_generation;
    if (m_lease)
        SecretText::wipe(m_lease->apiKey);
    m_lease = ownCopy(lease);
    SecretText::wipe(lease.apiKey);
    m_policyFetchedAt = now();
    Q_EMIT leaseStateChanged(hasUsableDeepSeekCredential(usabilityMarginSeconds), m_lease->expiresAt, m_generation);
    finishPending(LeaseResult::success(ownCopy(*m_lease)));
}

void DeepSeekLeaseService::finishPending(const LeaseResult &result)
{
    // Moved out first: a callback that asks again starts a list of its own.
    QList<Callback> callbacks = std::move(m_pendingCallbacks);
    m_pendingCallbacks.clear();
    for (const Callback &callback : callbacks) {
        LeaseResult copy = ownCopy(result);
        callback(std::move(copy));
    }
    callbacks.clear();
    LeaseResult spent = result;
    SecretText::wipe(spent.value.apiKey);
}

void DeepSeekLeaseService::invalidateDeepSeekCredential()
{
    // Raised, and the flag cleared, before any callback runs, so a callback that asks again is not
    // queued behind a request whose reply will be discarded.
    ++m_requestSerial;
    m_inFlight = false;
    if (!m_pendingCallbacks.isEmpty())
        finishPending(refusal("ACCOUNT_CHANGED", QStringLiteral("账户已变化，凭据请求已取消")));
    if (m_lease) {
        SecretText::wipe(m_lease->apiKey);
        m_lease.reset();
    }
    m_policyFetchedAt = QDateTime();
    // Cleared so that the next account's first forced refresh is not held back by the previous
    // account's.
    m_lastForcedRefreshAt = QDateTime();
    ++m_generation;
    Q_EMIT leaseStateChanged(false, QDateTime(), m_generation);
}

} // namespace TelvoCommerce
