#pragma once

#include "commerce/backend/ICommerceBackend.h"
#include "commerce/services/AccountViewState.h"
#include "commerce/services/ISecretStore.h"
#include "translation/client/SecretText.h"

#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>

namespace TelvoCommerce {

// The signed-in account of the application: the session (token, expiry,
// profile), its copy in the secret store, the sign-in flows, the profile,
// ledger, start-up messages and account fields, and the account generation
// that tells the other commerce services that the account changed.
//
// GUI thread only; no locks. Backend replies carry a guarded pointer, the
// generation of their call and a serial of their kind: a reply of a gone
// service, an older generation or an older serial changes nothing.
//
// The access token lives in a buffer that is never shared and is wiped when
// discarded; it leaves the service only as a copy for an interface that takes
// a QString (the backend calls, accessTokenForBackendService). The backend,
// the secret store and Qt's network and JSON code keep copies of their own
// that this class cannot reach.
class AccountService : public QObject
{
    Q_OBJECT

public:
    enum class ProfileField : int { Nickname = 0, Phone = 1 };

    explicit AccountService(ICommerceBackend *backend, QObject *parent = nullptr);
    ~AccountService() override;

    // Borrowed; may be null. Call once, before start().
    void setSecretStore(ISecretStore *store);

    bool isAuthenticated() const;
    bool isBusy() const;
    QString stableUserId() const;
    AccountViewState accountState() const;
    LedgerQuery ledgerQuery() const;
    bool acceptGeneration(quint64 value) const;
    QString accessTokenForBackendService() const;
    QString accountScopeForBackendService() const;
    QString stableAccountScopeForBillingService() const;
    // Whether the current session is kept in the secret store.
    bool isSessionPersisted() const { return m_sessionPersisted; }
    // The metering limits of the current session's profile.
    BillingMeterPolicy meterPolicy() const;

    void handleAuthenticationExpired(const CommerceError &error);
    bool isWechatOAuthStateAllowed(const QString &state, const QStringList &expectedStates) const;

    // Settings key of a signed-out session whose keychain item could not be
    // removed: the next start removes it instead of restoring it.
    static QString removalPendingKey();

    // The token of the saved session when it is valid, else empty; for tools
    // that send one request as the signed-in user. Its expiry is left to the
    // service. The returned copy belongs to the caller.
    static QString savedAccessToken(ISecretStore *store);

public Q_SLOTS:
    void start();
    void authenticate(const TelvoCommerce::AuthRequest &request);
    void requestAuthenticationSms(const QString &mobile, TelvoCommerce::AuthMode mode);
    void startWechatLogin();
    void authenticateWithWechatCode(const QString &code, const QString &state);
    void cancelWechatLogin();
    void reportWechatLoginError(const QString &message);
    void logout();
    void refreshAll();
    void refreshProfile();
    void probeBackendConnectivity();
    void refreshStartupMessages();
    void updateNickname(const QString &nickname);
    void requestPhoneBindSms(const QString &mobile);
    void bindPhone(const QString &mobile, const QString &code);
    void loadLedger(const TelvoCommerce::LedgerQuery &query);

Q_SIGNALS:
    void accountStateChanged(const TelvoCommerce::AccountViewState &state);
    void authenticationBusyChanged(bool busy);
    void authenticationFinished(bool success, const QString &message);
    void wechatLoginUrlReady(const QString &authUrl, const QStringList &expectedStates);
    void authenticationSmsFinished(bool success, const QString &message);
    void profileMessageChanged(const QString &message, bool error);
    void startupMessagesChanged(const QList<TelvoCommerce::AppStartupMessage> &messages);
    void startupMessagesError(const QString &message);
    void nicknameFinished(bool success, const QString &message);
    void phoneSmsFinished(bool success, const QString &message);
    void phoneBindFinished(bool success, const QString &message);
    void ledgerLoadingChanged(bool loading);
    void ledgerChanged(const TelvoCommerce::LedgerPage &page);
    void ledgerFailed(const QString &message);
    void accountScopeChanged(quint64 generation);

private:
    bool storeAvailable() const;
    QString token() const;
    void restoreSession();
    void persistSession();
    void removePersistedSession();
    bool removeStoredItem();
    void resetProfileRequests();
    void clearSession(const QString &message);
    void wipeSession();
    void setSignedOutViewState(bool busy);
    void prepareSignIn();
    void takeSession(AccountSession session, AuthenticationProvider hint);
    void finishSignIn(CommerceResult<AccountSession> result, AuthenticationProvider hint);
    void onRestoreProfile(CommerceResult<AccountProfile> result);

    bool ensureAuthenticated(const QString &action);
    void fetchAccountProfile(bool quiet);
    void applyProfile(const AccountProfile &profile);
    void updateAccountField(ProfileField field, const QString &value, const QString &code);
    void finishAccountFieldUpdate(ProfileField field, bool success, const QString &message);
    void clearStartupMessages();

    void onWechatLoginUrl(const QJsonObject &reply);

    ICommerceBackend *m_backend;
    ISecretStore *m_secretStore = nullptr;
    SecretText m_accessToken;
    AccountSession m_session; // its accessToken is always empty: the token is m_accessToken
    AccountViewState m_viewState;
    LedgerQuery m_ledgerQuery;
    bool m_busy = false;
    bool m_sessionPersisted = false;
    quint64 m_generation = 0;
    quint64 m_profileRequestSerial = 0;
    bool m_profileRequestInFlight = false;
    bool m_accountFieldUpdateInFlight = false;
    bool m_profileRefreshDeferred = false;
    QString m_pendingProfileMessage;
    quint64 m_ledgerRequestSerial = 0;
    quint64 m_startupMessagesSerial = 0;
    QStringList m_expectedWechatStates;
    QList<AppStartupMessage> m_startupMessages;
};

// Internal helpers of the WeChat sign-in, visible for tests.
// The first value other than null found under one of the keys (in order of
// preference), in the object and in the objects nested up to four levels
// below it, each level before the ones below it.
QJsonValue findJsonValue(const QJsonValue &value, const QStringList &keys, int depth);
// Adds the trimmed text, its percent-decoding, and both with "+" in place of
// spaces.
void addWechatStateVariants(QSet<QString> &states, const QString &text);

} // namespace TelvoCommerce
