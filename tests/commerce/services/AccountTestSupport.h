#pragma once

#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/ISecretStore.h"
#include "support/EventWait.h"

#include <QHash>
#include <QJsonObject>
#include <QStringList>

#include <functional>

namespace AccountTests {

using namespace TelvoCommerce;

// Puts an offline backend on the list settle() waits for, while it lives.
class SettleWatch
{
public:
    explicit SettleWatch(const FakeCommerceBackend *backend);
    ~SettleWatch();
    SettleWatch(const SettleWatch &) = delete;
    SettleWatch &operator=(const SettleWatch &) = delete;

private:
    const FakeCommerceBackend *m_backend;
};

// The offline backend with the controls these tests need: replies can be
// held and released in any order, the profile and session replies changed,
// and a scripted WeChat sign-in (the offline backend has none).
class TestBackend : public FakeCommerceBackend
{
public:
    using FakeCommerceBackend::FakeCommerceBackend;

    bool hold = false;
    QList<std::function<void()>> held; // in call order
    std::function<void(AccountProfile &)> profileTweak;
    std::function<void(AccountSession &)> sessionTweak;
    std::function<void(AccountFieldUpdate &)> fieldTweak;
    QJsonObject wechatReply;
    QStringList wechatCodes; // codes received

    void release(int index) { held.takeAt(index)(); }

    void authenticate(const AuthRequest &request, CommerceCallback<AccountSession> callback) override;
    void requestWechatLoginUrl(CommerceCallback<QJsonObject> callback) override;
    void requestWechatSession(const QString &code, CommerceCallback<AccountSession> callback) override;
    void fetchProfile(const QString &accessToken, CommerceCallback<AccountProfile> callback) override;
    void fetchLedger(const QString &accessToken, const LedgerQuery &query,
                     CommerceCallback<LedgerPage> callback) override;
    void updateNickname(const QString &accessToken, const QString &nickname,
                        CommerceCallback<AccountFieldUpdate> callback) override;
    void bindPhone(const QString &accessToken, const QString &mobile, const QString &code,
                   CommerceCallback<AccountFieldUpdate> callback) override;

private:
    SettleWatch m_watch{this};

    template <typename T>
    CommerceCallback<T> maybeHold(CommerceCallback<T> callback)
    {
        if (!hold)
            return callback;
        return [this, callback](CommerceResult<T> result) {
            held.append([callback, result]() { callback(result); });
        };
    }
};

// Named secrets in memory, with failures on demand.
class MemorySecretStore : public ISecretStore
{
public:
    bool available = true;
    bool failRead = false;
    bool failWrite = false;
    bool failRemove = false;
    int writes = 0;
    QHash<QString, QByteArray> items; // "service\naccount"

    CommerceResult<QByteArray> read(const QString &service, const QString &account) override;
    CommerceResult<bool> write(const QString &service, const QString &account, const QByteArray &data) override;
    CommerceResult<bool> remove(const QString &service, const QString &account) override;
    bool isAvailable() const override { return available; }
};

// Every signal of one account service, in order, as short texts:
// "state:<authenticated><busy>", "busy:<0|1>", "scope:<n>", "finished:<0|1>:<text>",
// "message:<text>:<0|1>", "sms:<0|1>:<text>", "messages:<n>", "messagesError:<text>",
// "nickname:<0|1>:<text>", "phoneSms:<0|1>:<text>", "phoneBind:<0|1>:<text>",
// "ledgerLoading:<0|1>", "ledger:<records>", "ledgerFailed:<text>", "wechat:<states joined by |>".
class EventRecorder : public QObject
{
public:
    explicit EventRecorder(AccountService *service);
    QStringList events;
    QStringList take() { return std::exchange(events, {}); }
    QStringList messages() const; // the profile messages only
};

// A password sign-in of the offline backend's demo account.
AuthRequest demoSignIn();

// Runs the event loop until no watched offline backend has a reply left to
// deliver (held replies are then in `held`) and what they queued has run.
void settle();

// The service name of the saved session under the current identifier.
QString sessionService();

// The account the saved session is stored under.
inline const QString kAccount = QStringLiteral("active-session-v1");

} // namespace AccountTests
