/*
 * Settles requests for sign-in and for translation access through two queues of callbacks. An
 * access request is met from the translator's own key where that is allowed, then from a lease
 * already installed, and otherwise by asking the lease service and installing its reply in the
 * translator. Two flags, for an awaited sign-in and a running request, make later callers join the
 * queue instead of starting a second round. Cancelling or asking for a lease moves the serial
 * number on, and replies with an older number are dropped.
 */
#include "billing/control/TranslationAccessController.h"

#include "commerce/services/AccountService.h"
#include "commerce/services/DeepSeekLeaseService.h"
#include "records/DeepSeekCredentialSnapshot.h"
#include "translation/client/DeepSeekTranslator.h"

#include <QPointer>
#include <QTimer>

#include <utility>

using TelvoCommerce::CommerceResult;
using TelvoCommerce::DeepSeekCredentialLease;

namespace TelvoApp {

namespace {

using AccessResult = CommerceResult<TranslationAccess>;

TranslationAccess leaseGrant(const DeepSeekCredentialLease &lease)
{
    return TranslationAccess{lease.accountScope, lease.expiresAt, lease.generation, false};
}

// Both the credential installed in the translator and the one returned by credentialSnapshot are
// built here, so a field added to the snapshot needs its own line to reach either.
DeepSeekCredentialSnapshot snapshotOf(const DeepSeekCredentialLease &lease)
{
    DeepSeekCredentialSnapshot snapshot;
    snapshot.apiKey = lease.apiKey;
    snapshot.chatCompletionsUrl = lease.chatCompletionsUrl;
    snapshot.model = lease.model;
    snapshot.expiresAt = lease.expiresAt;
    snapshot.accountScope = lease.accountScope;
    snapshot.generation = lease.generation;
    snapshot.keyAlias = lease.keyAlias;
    snapshot.poolId = lease.poolId;
    snapshot.policy = lease.policy;
    return snapshot;
}

} // namespace

DeepSeekCredentialSnapshot TranslationAccessController::credentialSnapshot(const DeepSeekCredentialLease &lease)
{
    return snapshotOf(lease);
}

TranslationAccessController::TranslationAccessController(TelvoCommerce::AccountService *accountService,
                                                         TelvoCommerce::DeepSeekLeaseService *leaseService,
                                                         DeepSeekTranslator *translator, QObject *parent)
    : QObject(parent), m_accountService(accountService), m_leaseService(leaseService), m_translator(translator)
{
    if (m_accountService) {
        connect(m_accountService, &TelvoCommerce::AccountService::authenticationFinished, this,
                &TranslationAccessController::handleAuthenticationFinished);
        connect(m_accountService, &TelvoCommerce::AccountService::accountScopeChanged, this,
                &TranslationAccessController::handleAccountScopeChanged);
    }
    // This link bypasses the controller, so a rejected key is invalidated at the lease service
    // even when nobody is waiting for access.
    if (m_translator && m_leaseService)
        connect(m_translator, &DeepSeekTranslator::credentialRejected, m_leaseService,
                &TelvoCommerce::DeepSeekLeaseService::invalidateDeepSeekCredential);
}

bool TranslationAccessController::accessPending() const
{
    return !m_accessCallbacks.isEmpty() || !m_authenticationCallbacks.isEmpty();
}

void TranslationAccessController::ensureAuthentication(AuthenticationCallback callback)
{
    if (!callback)
        return;
    if (m_accountService && m_accountService->isAuthenticated()) {
        // Posted through the event loop to keep the answer out of the call. It is not queued, so
        // it sends no busy signal and cancelPendingAccess does not reach it.
        QTimer::singleShot(0, this, [callback = std::move(callback)] { callback(CommerceResult<bool>::success(true)); });
        return;
    }
    const bool wasPending = accessPending();
    m_authenticationCallbacks.append(std::move(callback));
    m_awaitingAuthentication = true;
    if (!wasPending)
        Q_EMIT accessBusyChanged(true);
    if (m_authenticationCallbacks.size() == 1)
        Q_EMIT authenticationRequired();
}

void TranslationAccessController::ensureTranslationAccess(AccessCallback callback)
{
    if (!callback)
        return;
    const bool wasPending = accessPending();
    m_accessCallbacks.append(std::move(callback));
    if (!wasPending)
        Q_EMIT accessBusyChanged(true);
    // An answer is already being worked out, and this callback will share it.
    if (m_awaitingAuthentication || m_leaseRequestInFlight)
        return;
    // Generation 0 marks a key that came from no lease. This test stands before the sign-in test,
    // so a local grant needs no account.
    if (m_localFallbackAllowed && m_translator && m_translator->hasUsableCredential(0)
        && m_translator->credentialGeneration() == 0) {
        postGrant(TranslationAccess{QString(), QDateTime(), 0, true});
        return;
    }
    if (!m_accountService || !m_accountService->isAuthenticated()) {
        m_awaitingAuthentication = true;
        Q_EMIT authenticationRequired();
        return;
    }
    continueAfterAuthentication();
}

void TranslationAccessController::cancelPendingAccess(const QString &reason)
{
    if (!accessPending()) {
        m_awaitingAuthentication = false;
        return;
    }
    // The serial moves on before anyone is told, so a posted grant or a lease reply still under
    // way finds a different number and is dropped.
    ++m_requestSerial;
    m_awaitingAuthentication = false;
    m_leaseRequestInFlight = false;
    finishAuthenticationPending(CommerceResult<bool>::failure(
        QStringLiteral("ACCESS_CANCELLED"), reason.isEmpty() ? QStringLiteral("已取消登录") : reason, false, false));
    finishPending(AccessResult::failure(QStringLiteral("ACCESS_CANCELLED"),
                                        reason.isEmpty() ? QStringLiteral("已取消翻译凭据请求") : reason, false,
                                        false));
}

void TranslationAccessController::setCredentialInstallationEnabled(bool enabled)
{
    m_credentialInstallationEnabled = enabled;
    // Turning installation off clears the translator's lease at once; turning it on installs
    // nothing until a later lease reply reaches handleLease.
    if (!enabled && m_translator)
        m_translator->clearCredentialLease();
}

std::optional<DeepSeekCredentialLease> TranslationAccessController::currentDeepSeekLeaseForInternalUse() const
{
    return m_leaseService ? m_leaseService->currentLeaseForInternalUse() : std::nullopt;
}

void TranslationAccessController::handleAuthenticationFinished(bool success, const QString &message)
{
    if (!m_awaitingAuthentication)
        return;
    if (!m_authenticationCallbacks.isEmpty()) {
        // The awaiting flag is still set while these callbacks run. One that asks for translation
        // access therefore only joins the queue, and the last check of this method picks it up
        // after a successful sign-in.
        finishAuthenticationPending(
            success ? CommerceResult<bool>::success(true)
                    : CommerceResult<bool>::failure(QStringLiteral("AUTHENTICATION_FAILED"),
                                                    message.isEmpty() ? QStringLiteral("登录失败") : message, false,
                                                    false));
        if (m_accessCallbacks.isEmpty()) {
            m_awaitingAuthentication = false;
            return;
        }
    }
    // A failed sign-in leaves access callbacks waiting for the next one.
    if (success && !m_accessCallbacks.isEmpty()) {
        m_awaitingAuthentication = false;
        continueAfterAuthentication();
    }
}

void TranslationAccessController::handleAccountScopeChanged()
{
    if (m_translator)
        m_translator->clearCredentialLease();
    // A change of account is expected while a sign-in is awaited or the account service is busy,
    // so waiting requests are kept then. Otherwise a lease under way could belong to the former
    // account.
    if (m_awaitingAuthentication || (m_accountService && m_accountService->isBusy()) || m_accessCallbacks.isEmpty())
        return;
    cancelPendingAccess(QStringLiteral("账户已变化，请重新发起翻译"));
}

void TranslationAccessController::continueAfterAuthentication()
{
    if (!completeFromInstalledCredential())
        acquireLease();
}

bool TranslationAccessController::completeFromInstalledCredential()
{
    if (!m_leaseService || !m_translator)
        return false;
    const std::optional<DeepSeekCredentialLease> lease = m_leaseService->currentLeaseForInternalUse();
    // Reuse needs enough time left on the credential at both the service and the translator, and a
    // fresh policy. The generation check ties the service's lease to the one installed; without it
    // a grant could describe a credential other than the one in use.
    if (!lease || !m_leaseService->hasUsableDeepSeekCredential(usableMarginSeconds)
        || !m_leaseService->hasFreshDeepSeekPolicy(freshPolicySeconds)
        || !m_translator->hasUsableCredential(usableMarginSeconds)
        || m_translator->credentialGeneration() != lease->generation)
        return false;
    postGrant(leaseGrant(*lease));
    return true;
}

void TranslationAccessController::postGrant(const TranslationAccess &access)
{
    // Marks the posted answer as a running request, so callers arriving before the timer fires
    // share it. The serial is copied, not raised, because no earlier reply has to be outdated
    // here.
    m_leaseRequestInFlight = true;
    const quint64 serial = m_requestSerial;
    QTimer::singleShot(0, this, [this, access, serial] {
        if (serial == m_requestSerial) // a cancellation already answered everyone
            finishPending(AccessResult::success(access));
    });
}

void TranslationAccessController::acquireLease()
{
    m_leaseRequestInFlight = true;
    const quint64 serial = ++m_requestSerial;
    if (!m_leaseService) {
        QTimer::singleShot(0, this, [this, serial] {
            if (serial == m_requestSerial)
                finishPending(AccessResult::failure(QStringLiteral("LEASE_INSTALL_FAILED"),
                                                    QStringLiteral("无法安装 DeepSeek 凭据"), false, false));
        });
        return;
    }
    // A refresh is forced when the credential still has enough time left but its policy is no
    // longer fresh.
    const bool forceRefresh = m_leaseService->hasUsableDeepSeekCredential(usableMarginSeconds)
        && !m_leaseService->hasFreshDeepSeekPolicy(freshPolicySeconds);
    // The service holds the callback and may outlive the controller, so the pointer is tested
    // before the serial is read.
    QPointer<TranslationAccessController> self(this);
    m_leaseService->acquireDeepSeekCredential(
        forceRefresh, [self, serial](CommerceResult<DeepSeekCredentialLease> result) {
            if (!self || serial != self->m_requestSerial)
                return;
            self->handleLease(result);
        });
}

void TranslationAccessController::handleLease(const CommerceResult<DeepSeekCredentialLease> &result)
{
    m_leaseRequestInFlight = false;
    if (!result.ok) {
        finishPending(AccessResult::failure(result.error));
        return;
    }
    if (!m_credentialInstallationEnabled) {
        finishPending(AccessResult::failure(QStringLiteral("LEASE_INSTALLATION_DISABLED"),
                                            QStringLiteral("当前是本地账户测试模式，测试凭据不会连接真实 DeepSeek"),
                                            false, false));
        return;
    }
    if (m_translator && m_translator->installCredentialLease(snapshotOf(result.value))) {
        finishPending(AccessResult::success(leaseGrant(result.value)));
        return;
    }
    // The translator is absent or refused the credential. The lease is invalidated before callers
    // hear of the failure, so one that asks again from its callback does so afterwards.
    m_leaseService->invalidateDeepSeekCredential();
    finishPending(AccessResult::failure(QStringLiteral("LEASE_INSTALL_FAILED"), QStringLiteral("无法安装 DeepSeek 凭据"),
                                        false, false));
}

void TranslationAccessController::finishPending(const AccessResult &result)
{
    // The queue is emptied and both flags are cleared before the callbacks run, so a callback may
    // ask for access again and start a new round. The idle signal is then held back, because
    // something is pending again.
    const QList<AccessCallback> callbacks = std::exchange(m_accessCallbacks, {});
    m_awaitingAuthentication = false;
    m_leaseRequestInFlight = false;
    for (const AccessCallback &callback : callbacks)
        callback(result);
    if (!callbacks.isEmpty() && !accessPending())
        Q_EMIT accessBusyChanged(false);
}

void TranslationAccessController::finishAuthenticationPending(const CommerceResult<bool> &result)
{
    // Leaves the flags alone, because access callbacks may still depend on the same sign-in; the
    // calling method decides when the wait is over.
    const QList<AuthenticationCallback> callbacks = std::exchange(m_authenticationCallbacks, {});
    for (const AuthenticationCallback &callback : callbacks)
        callback(result);
    if (!callbacks.isEmpty() && !accessPending())
        Q_EMIT accessBusyChanged(false);
}

} // namespace TelvoApp
