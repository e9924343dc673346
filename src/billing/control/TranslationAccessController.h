#pragma once

#include "commerce/backend/CommerceRecords.h"
#include "commerce/backend/CommerceResult.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class DeepSeekTranslator;
struct DeepSeekCredentialSnapshot;

namespace TelvoCommerce {
class AccountService;
class DeepSeekLeaseService;
} // namespace TelvoCommerce

namespace TelvoApp {

// A granted translation access; the fields serve diagnostics only.
struct TranslationAccess
{
    QString accountScope;            // empty for a local grant
    QDateTime expiresAt;             // invalid for a local grant
    quint64 credentialGeneration = 0; // 0 for a local grant
    bool localFallback = false;       // the translator's own key, no lease
};

// Answers, always later and never inside the call, whether the user is signed
// in and whether the translator holds a fresh credential leased to this
// account; acquires and installs one when it does not. Callers waiting while
// an answer is worked out are answered together, in arrival order.
//
// GUI thread only. A serial number keeps a stale lease reply (after a
// cancellation) from answering or installing anything.
class TranslationAccessController : public QObject
{
    Q_OBJECT

public:
    using AccessCallback = std::function<void(TelvoCommerce::CommerceResult<TranslationAccess>)>;
    using AuthenticationCallback = std::function<void(TelvoCommerce::CommerceResult<bool>)>;

    static constexpr int usableMarginSeconds = 300;
    static constexpr int freshPolicySeconds = 60;

    TranslationAccessController(TelvoCommerce::AccountService *accountService,
                                TelvoCommerce::DeepSeekLeaseService *leaseService, DeepSeekTranslator *translator,
                                QObject *parent = nullptr);

    void ensureAuthentication(AuthenticationCallback callback);
    void ensureTranslationAccess(AccessCallback callback);
    void cancelPendingAccess(const QString &reason);
    bool accessPending() const;

    void setCredentialInstallationEnabled(bool enabled);
    bool credentialInstallationEnabled() const { return m_credentialInstallationEnabled; }
    // Closed by default: a grant on a key without lease bypasses billing.
    void setLocalFallbackAllowed(bool allowed) { m_localFallbackAllowed = allowed; }
    bool localFallbackAllowed() const { return m_localFallbackAllowed; }

    std::optional<TelvoCommerce::DeepSeekCredentialLease> currentDeepSeekLeaseForInternalUse() const;
    // The lease as a task carries it (a PDF task calls the service itself).
    static DeepSeekCredentialSnapshot credentialSnapshot(const TelvoCommerce::DeepSeekCredentialLease &lease);

Q_SIGNALS:
    void authenticationRequired();
    void accessBusyChanged(bool busy);

private:
    void handleAuthenticationFinished(bool success, const QString &message);
    void handleAccountScopeChanged();
    void continueAfterAuthentication();
    bool completeFromInstalledCredential();
    void acquireLease();
    void handleLease(const TelvoCommerce::CommerceResult<TelvoCommerce::DeepSeekCredentialLease> &result);
    void postGrant(const TranslationAccess &access);
    void finishPending(const TelvoCommerce::CommerceResult<TranslationAccess> &result);
    void finishAuthenticationPending(const TelvoCommerce::CommerceResult<bool> &result);

    TelvoCommerce::AccountService *m_accountService;
    TelvoCommerce::DeepSeekLeaseService *m_leaseService;
    DeepSeekTranslator *m_translator;
    QList<AccessCallback> m_accessCallbacks;
    QList<AuthenticationCallback> m_authenticationCallbacks;
    bool m_credentialInstallationEnabled = false;
    bool m_localFallbackAllowed = false;
    bool m_awaitingAuthentication = false;
    bool m_leaseRequestInFlight = false;
    quint64 m_requestSerial = 0;
};

} // namespace TelvoApp
