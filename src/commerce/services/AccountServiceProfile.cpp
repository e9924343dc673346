// The profile, ledger, start-up message and account field operations of the
// account service.

#include "commerce/services/AccountService.h"

namespace TelvoCommerce {

// The action is worked into the message: "刷新资料" gives "请先登录账号后再刷新资料". Reply handlers also call
// this, since a slot may have signed the user out in between.
bool AccountService::ensureAuthenticated(const QString &action)
{
    if (isAuthenticated())
        return true;
    Q_EMIT profileMessageChanged(QStringLiteral("请先登录账号后再%1").arg(action), true);
    return false;
}

void AccountService::refreshAll()
{
    // Checked once up front so that a signed-out user gets one message instead of one from each of
    // the three calls.
    if (!ensureAuthenticated(QStringLiteral("刷新资料")))
        return;
    refreshProfile();
    loadLedger(m_ledgerQuery);
    refreshStartupMessages();
}

void AccountService::refreshProfile()
{
    if (ensureAuthenticated(QStringLiteral("刷新资料")))
        fetchAccountProfile(false);
}

void AccountService::probeBackendConnectivity()
{
    // Tests the sign-in state without ensureAuthenticated(), so a background probe of a signed-out
    // service shows no message.
    if (!m_accessToken.isEmpty() && m_viewState.authenticated)
        fetchAccountProfile(true);
}

// Sends at most one profile request that still counts. A quiet call yields to one already running,
// while a loud call overtakes it: with serial 4 outstanding, a refresh makes it 5 and the reply to
// 4 is dropped.
void AccountService::fetchAccountProfile(bool quiet)
{
    if (m_busy)
        return;
    // A profile read during a field update could bring back the old value. The wish is only noted
    // here, and the reply of the update starts the refresh.
    if (m_accountFieldUpdateInFlight) {
        m_profileRefreshDeferred = true;
        return;
    }
    if (quiet) {
        if (m_profileRequestInFlight)
            return;
        ++m_profileRequestSerial;
        m_profileRequestInFlight = true;
    } else {
        ++m_profileRequestSerial;
        m_profileRequestInFlight = true;
        Q_EMIT profileMessageChanged(QStringLiteral("正在刷新资料..."), false);
    }

    QPointer<AccountService> self(this);
    const quint64 generation = m_generation;
    const quint64 serial = m_profileRequestSerial;
    m_backend->fetchProfile(token(), [self, generation, serial, quiet](CommerceResult<AccountProfile> result) {
        // An overtaken reply must leave the in-flight flag alone, because the flag now belongs to
        // the newer request.
        if (!self || generation != self->m_generation || serial != self->m_profileRequestSerial)
            return;
        AccountService &s = *self;
        s.m_profileRequestInFlight = false;
        if (result.ok) {
            // Read before it is cleared: a field change still waiting for its synchronisation
            // makes even a quiet success worth a message.
            const bool hadPending = !s.m_pendingProfileMessage.isEmpty();
            s.m_pendingProfileMessage.clear();
            s.applyProfile(result.value);
            if (!quiet || hadPending)
                Q_EMIT s.profileMessageChanged(QStringLiteral("资料已从后台同步"), false);
        } else if (result.error.authenticationExpired) {
            s.handleAuthenticationExpired(result.error);
        } else if (!s.m_pendingProfileMessage.isEmpty()) {
            // The change itself was saved, so the text says so and adds that the profile is not
            // yet in step. The pending message is kept, and a later successful fetch confirms it.
            Q_EMIT s.profileMessageChanged(s.m_pendingProfileMessage
                                               + QStringLiteral("，账户资料暂未同步，请稍后刷新。")
                                               + result.error.message,
                                           true);
        } else if (!quiet) {
            Q_EMIT s.profileMessageChanged(result.error.message, true);
        }
    });
}

void AccountService::applyProfile(const AccountProfile &profile)
{
    // finishSignIn() passes m_session.profile itself, so the work is done on a copy. A profile
    // that names no provider keeps the one known from the sign-in.
    AccountProfile copy = profile;
    if (copy.authenticationProvider == AuthenticationProvider::Unspecified)
        copy.authenticationProvider = m_session.profile.authenticationProvider;
    m_session.profile = copy;
    m_viewState = toAccountViewState(copy, false);
    Q_EMIT accountStateChanged(m_viewState);
    // Refreshes the stored copy only where one exists; a session that could not be stored is not
    // retried with each profile.
    if (m_sessionPersisted)
        persistSession();
}

void AccountService::loadLedger(const LedgerQuery &query)
{
    // Stored even when signed out, so a later refreshAll() repeats it. Page 0 with size 500
    // becomes page 1 with size 100.
    m_ledgerQuery = query;
    m_ledgerQuery.page = qMax(1, m_ledgerQuery.page);
    m_ledgerQuery.pageSize = qBound(1, m_ledgerQuery.pageSize, 100);
    if (!ensureAuthenticated(QStringLiteral("加载账单"))) {
        // Views get an empty page carrying the query, so no entries of an earlier account remain
        // on display.
        LedgerPage empty;
        empty.query = m_ledgerQuery;
        Q_EMIT ledgerChanged(empty);
        return;
    }
    ++m_ledgerRequestSerial;
    Q_EMIT ledgerLoadingChanged(true);

    QPointer<AccountService> self(this);
    const quint64 generation = m_generation;
    const quint64 serial = m_ledgerRequestSerial;
    m_backend->fetchLedger(token(), m_ledgerQuery, [self, generation, serial](CommerceResult<LedgerPage> result) {
        // A reply overtaken by a newer query returns before switching the loading state off, since
        // the newer one is still running.
        if (!self || generation != self->m_generation || serial != self->m_ledgerRequestSerial)
            return;
        Q_EMIT self->ledgerLoadingChanged(false);
        if (result.ok)
            Q_EMIT self->ledgerChanged(result.value);
        else if (result.error.authenticationExpired)
            self->handleAuthenticationExpired(result.error);
        else
            Q_EMIT self->ledgerFailed(result.error.message);
    });
}

void AccountService::refreshStartupMessages()
{
    if (!ensureAuthenticated(QStringLiteral("刷新消息")))
        return;
    // clearStartupMessages() raises the same serial, so a reply from before the clearing cannot
    // fill the list again.
    ++m_startupMessagesSerial;

    QPointer<AccountService> self(this);
    const quint64 generation = m_generation;
    const quint64 serial = m_startupMessagesSerial;
    m_backend->fetchStartupMessages(
        token(), [self, generation, serial](CommerceResult<QList<AppStartupMessage>> result) {
            if (!self || generation != self->m_generation || serial != self->m_startupMessagesSerial)
                return;
            if (result.ok) {
                self->m_startupMessages = result.value;
                Q_EMIT self->startupMessagesChanged(self->m_startupMessages);
            } else if (result.error.authenticationExpired) {
                self->handleAuthenticationExpired(result.error);
            } else {
                // The messages received earlier are kept; only a successful reply replaces them.
                Q_EMIT self->startupMessagesError(result.error.message);
            }
        });
}

void AccountService::clearStartupMessages()
{
    m_startupMessages.clear();
    // Without this an outstanding reply could restore the messages just cleared.
    ++m_startupMessagesSerial;
    Q_EMIT startupMessagesChanged(m_startupMessages);
}

void AccountService::updateNickname(const QString &nickname)
{
    if (!ensureAuthenticated(QStringLiteral("修改昵称")))
        return;
    // Trimmed before the checks, so blanks alone count as empty and outer blanks do not count
    // towards the length. The length is in QChar units: 32 pass, 33 are refused.
    const QString trimmed = nickname.trimmed();
    QString refusal;
    if (trimmed.isEmpty())
        refusal = QStringLiteral("昵称不能为空");
    else if (trimmed.size() > 32)
        refusal = QStringLiteral("昵称不能超过 32 个字符");
    if (!refusal.isEmpty()) {
        Q_EMIT profileMessageChanged(refusal, true);
        // The dedicated signal goes out as well, so whoever waits for the result of the change
        // gets an answer without a request.
        Q_EMIT nicknameFinished(false, refusal);
        return;
    }
    updateAccountField(ProfileField::Nickname, trimmed, QString());
}

void AccountService::bindPhone(const QString &mobile, const QString &code)
{
    if (ensureAuthenticated(QStringLiteral("绑定手机号")))
        updateAccountField(ProfileField::Phone, mobile.trimmed(), code.trimmed());
}

// Changes one field on the service and then in the local profile, followed by a full profile
// fetch. Updates run one at a time, guarded by m_accountFieldUpdateInFlight.
void AccountService::updateAccountField(ProfileField field, const QString &value, const QString &code)
{
    // A refused call still reports a failure through the field's own signal, so the caller is not
    // left waiting.
    if (m_busy || m_accountFieldUpdateInFlight) {
        finishAccountFieldUpdate(field, false, QStringLiteral("账户资料正在更新，请稍后重试"));
        return;
    }
    m_accountFieldUpdateInFlight = true;
    // A profile reply now outstanding may predate the change.
    ++m_profileRequestSerial;
    // The raised serial throws away an outstanding refresh, so it is noted as deferred and made up
    // for after the update. An already deferred one stays noted.
    m_profileRefreshDeferred = m_profileRefreshDeferred || m_profileRequestInFlight;
    m_profileRequestInFlight = false;
    Q_EMIT profileMessageChanged(field == ProfileField::Phone ? QStringLiteral("正在绑定手机号...")
                                                              : QStringLiteral("正在保存昵称..."),
                                 false);

    QPointer<AccountService> self(this);
    const quint64 generation = m_generation;
    auto reply = [self, generation, field](CommerceResult<AccountFieldUpdate> result) {
        // No serial is needed, as only one update runs at a time. When the generation changes,
        // resetProfileRequests() has already cleared the flag for the new account.
        if (!self || generation != self->m_generation)
            return;
        AccountService &s = *self;
        s.m_accountFieldUpdateInFlight = false;
        // Read and reset in one step, before any fetch below can run. The success and mismatch
        // paths fetch in any case, so only the failure path looks at the value.
        const bool deferred = std::exchange(s.m_profileRefreshDeferred, false);
        if (!result.ok) {
            // The failure is reported before the session is cleared, so the field's own result
            // precedes the sign-out signals.
            s.finishAccountFieldUpdate(field, false, result.error.message);
            if (result.error.authenticationExpired)
                s.handleAuthenticationExpired(result.error);
            else if (deferred && s.ensureAuthenticated(QStringLiteral("刷新资料")))
                s.fetchAccountProfile(false);
            return;
        }
        // An empty userId in the reply is accepted as the current account. A different one means
        // the value must not be written into this profile, and a fresh fetch settles what is true.
        if (!result.value.userId.isEmpty() && result.value.userId != s.m_session.profile.userId) {
            s.finishAccountFieldUpdate(field, false, QStringLiteral("后台返回的账户不一致，请刷新资料后核对"));
            if (s.ensureAuthenticated(QStringLiteral("刷新资料")))
                s.fetchAccountProfile(false);
            return;
        }
        // Starts from the current profile so that the other fields survive; applyProfile() then
        // publishes it and updates the stored copy.
        AccountProfile profile = s.m_session.profile;
        if (field == ProfileField::Phone) {
            profile.phone = result.value.value;
            // Stays set until a profile fetch succeeds or the session ends, so the outcome of that
            // fetch can refer to the saved change.
            s.m_pendingProfileMessage = QStringLiteral("手机号已绑定");
        } else {
            profile.nickname = result.value.value;
            s.m_pendingProfileMessage = QStringLiteral("昵称已保存");
        }
        s.applyProfile(profile);
        const QString message = s.m_pendingProfileMessage + QStringLiteral("，正在同步账户资料");
        Q_EMIT s.profileMessageChanged(message, false);
        if (field == ProfileField::Phone)
            Q_EMIT s.phoneBindFinished(true, message);
        else
            Q_EMIT s.nicknameFinished(true, message);
        // The slots just notified may have signed the user out, so the state is checked again
        // before another request.
        if (s.ensureAuthenticated(QStringLiteral("刷新资料")))
            s.fetchAccountProfile(false);
        if (field == ProfileField::Phone)
            s.loadLedger(s.m_ledgerQuery);
    };
    if (field == ProfileField::Phone)
        m_backend->bindPhone(token(), value, code, std::move(reply));
    else
        m_backend->updateNickname(token(), value, std::move(reply));
}

void AccountService::finishAccountFieldUpdate(ProfileField field, bool success, const QString &message)
{
    // The error flag is the opposite of success; the same text goes to the general message line
    // and to the field's signal.
    Q_EMIT profileMessageChanged(message, !success);
    if (field == ProfileField::Phone)
        Q_EMIT phoneBindFinished(success, message);
    else
        Q_EMIT nicknameFinished(success, message);
}

void AccountService::requestPhoneBindSms(const QString &mobile)
{
    if (!ensureAuthenticated(QStringLiteral("发送手机验证码")))
        return;
    QPointer<AccountService> self(this);
    const quint64 generation = m_generation;
    m_backend->requestPhoneBindSms(token(), mobile.trimmed(), [self, generation](CommerceResult<bool> result) {
        // Without a serial, repeated requests each report their own outcome as long as the account
        // stays the same.
        if (!self || generation != self->m_generation)
            return;
        if (result.ok) {
            Q_EMIT self->phoneSmsFinished(true, QStringLiteral("验证码已发送，5 分钟内有效"));
            return;
        }
        // Reported before the expiry is handled, because that clears the session and raises the
        // generation.
        Q_EMIT self->phoneSmsFinished(false, result.error.message);
        if (result.error.authenticationExpired)
            self->handleAuthenticationExpired(result.error);
    });
}

} // namespace TelvoCommerce
