/*
 * Holds the signed-in session in memory and keeps a stored copy in step with it. start() loads the
 * stored copy and lets a profile request confirm it; a sign-in drops the old session in
 * prepareSignIn() and installs the new one in finishSignIn(); logout and expiry both end in
 * clearSession(). These paths raise the generation when the account changes, and the callbacks
 * that would alter the session compare it with the number they captured, so a late reply cannot
 * touch a newer account. The generation must therefore be raised before a request captures it.
 */
#include "commerce/services/AccountService.h"

#include "commerce/services/AccountSessionStorage_p.h"
#include "commerce/services/SecretStoreNames.h"

#include <QDateTime>
#include <QSettings>

namespace TelvoCommerce {

namespace {

// Reading, writing and removing the stored session share this item name; changing it would leave
// sessions saved under the old name unfound.
const QString kSessionAccount = QStringLiteral("active-session-v1");
const QString kExpiredMessage = QStringLiteral("登录状态已过期，请重新登录");

// The result reaches the profile through takeSession(). A mode outside the cases yields
// Unspecified.
AuthenticationProvider providerHint(AuthMode mode)
{
    switch (mode) {
    case AuthMode::PasswordLogin:
    case AuthMode::ResetPassword:
        return AuthenticationProvider::Password;
    case AuthMode::SmsLogin:
        return AuthenticationProvider::Sms;
    case AuthMode::Register:
        return AuthenticationProvider::Register;
    }
    return AuthenticationProvider::Unspecified;
}

} // namespace

AccountService::AccountService(ICommerceBackend *backend, QObject *parent) : QObject(parent), m_backend(backend) {}

AccountService::~AccountService()
{
    // The base class and members are still intact here, and the guarded callbacks find a null
    // pointer once the object is gone.
    wipeSession();
}

void AccountService::setSecretStore(ISecretStore *store)
{
    m_secretStore = store;
}

QString AccountService::removalPendingKey()
{
    return QStringLiteral("commerce/sessionRemovalPending");
}

QString AccountService::savedAccessToken(ISecretStore *store)
{
    // A pending removal means the user signed out but the item is still stored, so its token must
    // not be handed out even though it could be read.
    if (!store || !store->isAvailable() || QSettings().value(removalPendingKey()).toBool())
        return {};
    CommerceResult<QByteArray> read = store->read(accountSecretService(), kSessionAccount);
    if (!read.ok)
        return {};
    const StoredSession stored = decodeStoredSession(read.value);
    // The raw bytes contain the token; they are wiped as soon as they are decoded, before any
    // early return.
    SecretText::wipe(read.value);
    // The expiry is not judged by this computer's clock (see restoreSession):
    // the service refuses a token that has really expired.
    if (!stored.isObject || !stored.isValid())
        return {};
    // Building the string from pointer and length copies the characters, so the result outlives
    // the local buffer.
    const QStringView token = stored.accessToken.view();
    return QString(token.data(), token.size());
}

bool AccountService::isAuthenticated() const
{
    // Both must hold: the token is already gone during a sign-in, and a token alone does not make
    // the view signed in.
    return !m_accessToken.isEmpty() && m_viewState.authenticated;
}

bool AccountService::isBusy() const
{
    return m_busy;
}

QString AccountService::stableUserId() const
{
    return m_session.profile.userId.trimmed();
}

AccountViewState AccountService::accountState() const
{
    return m_viewState;
}

LedgerQuery AccountService::ledgerQuery() const
{
    return m_ledgerQuery;
}

bool AccountService::acceptGeneration(quint64 value) const
{
    // A number taken before a restore, sign-in or sign-out no longer matches, which is how a
    // holder learns that its account is gone.
    return value == m_generation;
}

QString AccountService::accessTokenForBackendService() const
{
    return token();
}

QString AccountService::accountScopeForBackendService() const
{
    // Falls back to the user name, unlike the billing scope below, which stays empty without an
    // ID. With an empty userId and username "u1" this gives "u1" and the billing scope gives "".
    return m_session.profile.userId.isEmpty() ? m_session.profile.username : m_session.profile.userId;
}

QString AccountService::stableAccountScopeForBillingService() const
{
    return m_session.profile.userId.trimmed();
}

BillingMeterPolicy AccountService::meterPolicy() const
{
    return m_session.profile.meterPolicy;
}

bool AccountService::storeAvailable() const
{
    return m_secretStore && m_secretStore->isAvailable();
}

QString AccountService::token() const
{
    // A fresh copy for an interface that takes a QString.
    const QStringView view = m_accessToken.view();
    return view.isEmpty() ? QString() : QString(view.data(), view.size());
}

void AccountService::wipeSession()
{
    // Clears only the secret and the session data. View state, generation and the stored item are
    // left to the caller, which has to bring them in line.
    m_accessToken.clear();
    m_session = AccountSession();
}

void AccountService::setSignedOutViewState(bool busy)
{
    // This sets the busy flag of the view only; m_busy, which blocks operations, is set separately
    // by the callers.
    m_viewState = AccountViewState();
    m_viewState.busy = busy;
}

void AccountService::resetProfileRequests()
{
    // Raising the serial orphans an outstanding profile reply. Since that reply now returns before
    // resetting any flag, the flags must be cleared here, or later probes and field updates would
    // stay blocked.
    ++m_profileRequestSerial;
    m_profileRequestInFlight = false;
    m_accountFieldUpdateInFlight = false;
    m_profileRefreshDeferred = false;
    m_pendingProfileMessage.clear();
}

void AccountService::start()
{
    // Listeners receive a defined signed-out state first, so they have one even when there is
    // nothing to restore.
    setSignedOutViewState(false);
    Q_EMIT accountStateChanged(m_viewState);
    Q_EMIT accountScopeChanged(m_generation);
    restoreSession();
}

void AccountService::restoreSession()
{
    if (!storeAvailable())
        return;

    // A session signed out of while its item could not be removed is never
    // restored: remove it now, and keep the mark until that succeeds.
    if (QSettings().value(removalPendingKey()).toBool()) {
        if (m_secretStore->remove(accountSecretService(), kSessionAccount).ok)
            QSettings().remove(removalPendingKey());
        return;
    }

    CommerceResult<QByteArray> read = m_secretStore->read(accountSecretService(), kSessionAccount);
    if (!read.ok) {
        // A missing item is the normal case of a user who is not signed in and stays silent; other
        // read failures are reported.
        if (read.error.code != QLatin1String("SECRET_NOT_FOUND"))
            Q_EMIT profileMessageChanged(QStringLiteral("无法从系统安全存储恢复登录状态"), true);
        return;
    }
    StoredSession stored = decodeStoredSession(read.value);
    SecretText::wipe(read.value);

    // An expiry passed by this computer's clock is not taken as final: a
    // clock ahead by more than a session's lifetime would sign the user out
    // at every start. The profile request below asks the service, and its
    // refusal signs out.
    if (!stored.isObject || !stored.isValid()) {
        m_sessionPersisted = false;
        removeStoredItem();
        Q_EMIT profileMessageChanged(QStringLiteral("已清理无效的本地登录状态"), true);
        return;
    }

    m_accessToken = std::move(stored.accessToken);
    m_session.expiresAt = stored.expiresAt;
    m_session.profile = stored.profile;
    // Both numbers are raised before the request captures them, so replies from before the restore
    // no longer match.
    ++m_generation;
    ++m_profileRequestSerial;
    m_sessionPersisted = true;
    // Until the profile reply arrives, sign-ins, profile refreshes and field updates are refused
    // because of this flag.
    m_busy = true;
    m_viewState = toAccountViewState(m_session.profile, false);
    m_viewState.busy = true;
    Q_EMIT authenticationBusyChanged(true);
    Q_EMIT accountStateChanged(m_viewState);
    Q_EMIT accountScopeChanged(m_generation);

    QPointer<AccountService> self(this);
    const quint64 generation = m_generation;
    const quint64 serial = m_profileRequestSerial;
    m_backend->fetchProfile(token(), [self, generation, serial](CommerceResult<AccountProfile> result) {
        if (!self || generation != self->m_generation || serial != self->m_profileRequestSerial)
            return;
        self->onRestoreProfile(std::move(result));
    });
}

void AccountService::onRestoreProfile(CommerceResult<AccountProfile> result)
{
    m_busy = false;
    Q_EMIT authenticationBusyChanged(false);
    if (result.ok) {
        applyProfile(result.value);
        persistSession();
        Q_EMIT authenticationFinished(true, QStringLiteral("登录状态已恢复"));
        loadLedger(m_ledgerQuery);
        refreshStartupMessages();
        return;
    }
    // Only an explicit refusal of the token discards the session. The stored item goes too, or the
    // next start would repeat the same failure.
    if (result.error.authenticationExpired) {
        wipeSession();
        m_sessionPersisted = false;
        if (storeAvailable())
            removeStoredItem();
        setSignedOutViewState(false);
        Q_EMIT accountStateChanged(m_viewState);
        ++m_generation;
        Q_EMIT accountScopeChanged(m_generation);
        Q_EMIT authenticationFinished(false, kExpiredMessage);
        return;
    }
    // Other failures say nothing about the token, so session and stored item stay and the stored
    // profile is shown.
    m_viewState = toAccountViewState(m_session.profile, false);
    Q_EMIT accountStateChanged(m_viewState);
    // A configuration the client refuses (no HTTPS, no App Key) is not the
    // server being away: its own text says what to mend.
    const bool configuration = result.error.code == QLatin1String("HTTP_CONFIGURATION");
    Q_EMIT profileMessageChanged(configuration ? result.error.message + QStringLiteral("，已保留本地登录状态")
                                               : QStringLiteral("账户服务器暂时不可用，已保留本地登录状态"),
                                 true);
}

void AccountService::persistSession()
{
    if (!storeAvailable() || m_accessToken.isEmpty()) {
        m_sessionPersisted = false;
        return;
    }
    // Without a user ID that has visible characters the session lives in memory only; an ID of
    // blanks counts as missing.
    if (m_session.profile.userId.trimmed().isEmpty()) {
        m_sessionPersisted = false;
        Q_EMIT profileMessageChanged(QStringLiteral("后台未返回稳定用户 ID，本次登录不会持久化"), true);
        return;
    }
    QByteArray bytes = encodeStoredSession(m_accessToken, m_session.expiresAt, m_session.profile);
    const CommerceResult<bool> written = m_secretStore->write(accountSecretService(), kSessionAccount, bytes);
    // The encoded form contains the token as well and is wiped whether or not the write succeeded.
    SecretText::wipe(bytes);
    m_sessionPersisted = written.ok;
    if (!written.ok) {
        Q_EMIT profileMessageChanged(QStringLiteral("系统安全存储写入失败，本次登录仅在当前进程有效"), true);
        return;
    }
    // A mark left by an earlier failed removal would make the next start delete the session just
    // written. Example: prepareSignIn() fails to remove the old item and sets the mark, then this
    // write replaces the item, so the mark has to go.
    QSettings settings;
    if (settings.contains(removalPendingKey()))
        settings.remove(removalPendingKey());
}

bool AccountService::removeStoredItem()
{
    // A failed removal would bring the session back at the next start.
    if (m_secretStore->remove(accountSecretService(), kSessionAccount).ok)
        return true;
    // The mark outlives the process; restoreSession() sees it, retries the removal and restores
    // nothing.
    QSettings().setValue(removalPendingKey(), true);
    return false;
}

void AccountService::removePersistedSession()
{
    m_sessionPersisted = false;
    if (storeAvailable())
        removeStoredItem();
}

void AccountService::prepareSignIn()
{
    m_busy = true;
    Q_EMIT authenticationBusyChanged(true);
    // The old session is given up before the new one is known, so a failed sign-in leaves the user
    // signed out. The generation is raised here, hence callers capture it only after this call.
    removePersistedSession();
    ++m_generation;
    resetProfileRequests();
    ++m_ledgerRequestSerial;
    wipeSession();
    setSignedOutViewState(true);
    Q_EMIT accountStateChanged(m_viewState);
    Q_EMIT accountScopeChanged(m_generation);
}

void AccountService::authenticate(const AuthRequest &request)
{
    if (m_busy)
        return;
    prepareSignIn();
    const AuthenticationProvider hint = providerHint(request.mode);
    QPointer<AccountService> self(this);
    const quint64 generation = m_generation;
    m_backend->authenticate(request, [self, generation, hint](CommerceResult<AccountSession> result) {
        if (!self || generation != self->m_generation)
            return;
        self->finishSignIn(std::move(result), hint);
    });
}

void AccountService::takeSession(AccountSession session, AuthenticationProvider hint)
{
    // The token is copied into its own buffer first, because the following lines wipe or drop the
    // source.
    m_accessToken = SecretText(session.accessToken);
    // Wiped in place only when no one else holds these characters.
    if (session.accessToken.isDetached())
        SecretText::wipe(session.accessToken);
    // Emptied before the move so that m_session never carries the token.
    session.accessToken = QString();
    m_session = std::move(session);
    m_session.profile.authenticationProvider = hint;
}

void AccountService::finishSignIn(CommerceResult<AccountSession> result, AuthenticationProvider hint)
{
    // Must come before refreshAll(), since fetchAccountProfile() does nothing while m_busy is set.
    m_busy = false;
    Q_EMIT authenticationBusyChanged(false);
    if (result.ok) {
        takeSession(std::move(result.value), hint);
        clearStartupMessages();
        // prepareSignIn() has cleared m_sessionPersisted, so applyProfile() does not store
        // anything here; the first write is the persistSession() below.
        applyProfile(m_session.profile);
        persistSession();
        Q_EMIT authenticationFinished(true, QStringLiteral("登录成功"));
        refreshAll();
        return;
    }
    wipeSession();
    setSignedOutViewState(false);
    Q_EMIT accountStateChanged(m_viewState);
    Q_EMIT authenticationFinished(false, result.error.message);
}

void AccountService::requestAuthenticationSms(const QString &mobile, AuthMode mode)
{
    // Belongs to no session, so the reply is reported even if the generation has changed
    // meanwhile; only the service must still exist.
    QPointer<AccountService> self(this);
    m_backend->requestAuthenticationSms(mobile.trimmed(), mode, [self](CommerceResult<bool> result) {
        if (!self)
            return;
        if (result.ok)
            Q_EMIT self->authenticationSmsFinished(true, QStringLiteral("验证码已发送，5 分钟内有效"));
        else
            Q_EMIT self->authenticationSmsFinished(false, result.error.message);
    });
}

void AccountService::clearSession(const QString &message)
{
    // All state is reset before the first account signal goes out, so a slot that calls back into
    // the service finds it signed out.
    removePersistedSession();
    ++m_generation;
    resetProfileRequests();
    ++m_ledgerRequestSerial;
    wipeSession();
    setSignedOutViewState(false);
    m_busy = false;
    Q_EMIT authenticationBusyChanged(false);
    Q_EMIT accountStateChanged(m_viewState);
    Q_EMIT accountScopeChanged(m_generation);
    // An empty page replaces the ledger of the old account in the views; the query is kept for the
    // next sign-in.
    LedgerPage empty;
    empty.query = m_ledgerQuery;
    Q_EMIT ledgerChanged(empty);
    clearStartupMessages();
    if (!message.isEmpty())
        Q_EMIT profileMessageChanged(message, false);
}

void AccountService::logout()
{
    // Taken first because clearSession() wipes the token. The local sign-out is complete before
    // the service is told and does not depend on its answer.
    const QString copy = token();
    clearSession(QStringLiteral("已退出登录"));
    // The copy now belongs to the request; its reply does not matter.
    if (!copy.isEmpty())
        m_backend->logout(copy, [](CommerceResult<bool>) {});
}

void AccountService::handleAuthenticationExpired(const CommerceError &error)
{
    const QString text = error.message.isEmpty() ? kExpiredMessage : error.message;
    clearSession(text);
    Q_EMIT authenticationFinished(false, text);
}

} // namespace TelvoCommerce
