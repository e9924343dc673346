/*
 * Lets account tests script the replies of an offline backend, keep secrets in memory and read a
 * service's signals back as text. A request on TestBackend goes on to the offline backend with a
 * wrapped callback, so the reply reaches the caller directly or, when `hold` was set, waits in
 * `held` until release(). Each TestBackend enters itself in a shared list, and settle() runs the
 * event loop until the backends on it have no replies pending. EventRecorder notes what the
 * service emitted meanwhile.
 */
#include "AccountTestSupport.h"

#include "commerce/services/SecretStoreNames.h"

#include <QTest>

#include <algorithm>

namespace AccountTests {

// `hold` and sessionTweak are read when the request is made, so changing them later does not touch
// a request under way. The tweak sits inside the callback given to maybeHold: for a held reply it
// runs at release(), not on arrival.
void TestBackend::authenticate(const AuthRequest &request, CommerceCallback<AccountSession> callback)
{
    auto tweak = sessionTweak;
    FakeCommerceBackend::authenticate(request, maybeHold<AccountSession>([callback, tweak](CommerceResult<AccountSession> r) {
        // Failures pass through unchanged. The test of `tweak` is needed because calling an empty
        // std::function throws.
        if (r.ok && tweak)
            tweak(r.value);
        callback(std::move(r));
    }));
}

// The count and the forced failure share one operation name, so a test arms the failure under
// "wechat-login-url". This reply does not go through maybeHold, so `hold` does not delay it.
void TestBackend::requestWechatLoginUrl(CommerceCallback<QJsonObject> callback)
{
    count(QStringLiteral("wechat-login-url"));
    ForcedFailure failure;
    CommerceResult<QJsonObject> result = consumeFailure(QStringLiteral("wechat-login-url"), &failure)
        ? CommerceResult<QJsonObject>::failure(QStringLiteral("WECHAT_URL_FAILED"), failure.message, false, false)
        : CommerceResult<QJsonObject>::success(wechatReply);
    deliver(std::move(callback), result);
}

void TestBackend::requestWechatSession(const QString &code, CommerceCallback<AccountSession> callback)
{
    // The code is only noted, not checked: any code signs in the demo account. The qualified call
    // below bypasses TestBackend::authenticate, so sessionTweak is not applied here, while `hold`
    // still works.
    wechatCodes.append(code);
    // The demo account signs in; its reply names the password provider,
    // which the service must replace.
    FakeCommerceBackend::authenticate(demoSignIn(), maybeHold(std::move(callback)));
}

void TestBackend::fetchProfile(const QString &accessToken, CommerceCallback<AccountProfile> callback)
{
    auto tweak = profileTweak;
    FakeCommerceBackend::fetchProfile(accessToken, maybeHold<AccountProfile>([callback, tweak](CommerceResult<AccountProfile> r) {
        if (r.ok && tweak)
            tweak(r.value);
        callback(std::move(r));
    }));
}

void TestBackend::fetchLedger(const QString &accessToken, const LedgerQuery &query, CommerceCallback<LedgerPage> callback)
{
    FakeCommerceBackend::fetchLedger(accessToken, query, maybeHold(std::move(callback)));
}

void TestBackend::updateNickname(const QString &accessToken, const QString &nickname,
                                 CommerceCallback<AccountFieldUpdate> callback)
{
    // bindPhone uses the same fieldTweak, so one left set changes the replies of both operations.
    auto tweak = fieldTweak;
    FakeCommerceBackend::updateNickname(accessToken, nickname, maybeHold<AccountFieldUpdate>(
        [callback, tweak](CommerceResult<AccountFieldUpdate> r) {
            if (r.ok && tweak)
                tweak(r.value);
            callback(std::move(r));
        }));
}

void TestBackend::bindPhone(const QString &accessToken, const QString &mobile, const QString &code,
                            CommerceCallback<AccountFieldUpdate> callback)
{
    auto tweak = fieldTweak;
    FakeCommerceBackend::bindPhone(accessToken, mobile, code, maybeHold<AccountFieldUpdate>(
        [callback, tweak](CommerceResult<AccountFieldUpdate> r) {
            if (r.ok && tweak)
                tweak(r.value);
            callback(std::move(r));
        }));
}

namespace {

// The separator keeps pairs apart that would otherwise join to the same text: ("ab", "c") and
// ("a", "bc") would both give "abc".
QString itemKey(const QString &service, const QString &account)
{
    return service + QLatin1Char('\n') + account;
}

// The message is the same for each forced failure, so tests tell them apart by the code.
template <typename T>
CommerceResult<T> storeFailure(const char *code)
{
    return CommerceResult<T>::failure(QString::fromLatin1(code), QStringLiteral("测试存储失败"), false, false);
}

QString flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

} // namespace

CommerceResult<QByteArray> MemorySecretStore::read(const QString &service, const QString &account)
{
    // Checked before the lookup, so a forced failure hides whether the item exists. A missing item
    // has its own code, SECRET_NOT_FOUND, which callers can tell from a store that fails.
    if (failRead)
        return storeFailure<QByteArray>("SECRET_READ_FAILED");
    const auto it = items.constFind(itemKey(service, account));
    if (it == items.constEnd())
        return CommerceResult<QByteArray>::failure(QStringLiteral("SECRET_NOT_FOUND"),
                                                   QStringLiteral("安全存储中没有登录状态"), false, false);
    // A deep copy: the reader wipes what it gets.
    return CommerceResult<QByteArray>::success(QByteArray(it->constData(), it->size()));
}

CommerceResult<bool> MemorySecretStore::write(const QString &service, const QString &account, const QByteArray &data)
{
    // Counts attempts, so a write that is made to fail is included.
    ++writes;
    if (failWrite)
        return storeFailure<bool>("SECRET_WRITE_FAILED");
    // Copies the bytes with their explicit size, so the item shares no buffer with the caller and
    // keeps embedded zero bytes. An existing item under the same key is replaced.
    items.insert(itemKey(service, account), QByteArray(data.constData(), data.size()));
    return CommerceResult<bool>::success(true);
}

CommerceResult<bool> MemorySecretStore::remove(const QString &service, const QString &account)
{
    if (failRemove)
        return storeFailure<bool>("SECRET_REMOVE_FAILED");
    // Removing an item that does not exist also succeeds.
    items.remove(itemKey(service, account));
    return CommerceResult<bool>::success(true);
}

// The service becomes the parent and would delete a recorder that still exists when it is
// destroyed. A recorder on the stack must therefore be declared after its service, so that it goes
// first and detaches itself.
EventRecorder::EventRecorder(AccountService *service) : QObject(service)
{
    connect(service, &AccountService::accountStateChanged, this, [this](const AccountViewState &s) {
        events << QStringLiteral("state:") + flag(s.authenticated) + flag(s.busy);
    });
    connect(service, &AccountService::authenticationBusyChanged, this,
            [this](bool busy) { events << QStringLiteral("busy:") + flag(busy); });
    connect(service, &AccountService::authenticationFinished, this, [this](bool ok, const QString &text) {
        events << QStringLiteral("finished:") + flag(ok) + QLatin1Char(':') + text;
    });
    // The URL is left out of the text; only the states are recorded.
    connect(service, &AccountService::wechatLoginUrlReady, this, [this](const QString &, const QStringList &states) {
        events << QStringLiteral("wechat:") + states.join(QLatin1Char('|'));
    });
    connect(service, &AccountService::authenticationSmsFinished, this, [this](bool ok, const QString &text) {
        events << QStringLiteral("sms:") + flag(ok) + QLatin1Char(':') + text;
    });
    connect(service, &AccountService::profileMessageChanged, this, [this](const QString &text, bool error) {
        events << QStringLiteral("message:") + text + QLatin1Char(':') + flag(error);
    });
    connect(service, &AccountService::startupMessagesChanged, this, [this](const QList<AppStartupMessage> &list) {
        events << QStringLiteral("messages:%1").arg(list.size());
    });
    connect(service, &AccountService::startupMessagesError, this,
            [this](const QString &text) { events << QStringLiteral("messagesError:") + text; });
    connect(service, &AccountService::nicknameFinished, this, [this](bool ok, const QString &text) {
        events << QStringLiteral("nickname:") + flag(ok) + QLatin1Char(':') + text;
    });
    connect(service, &AccountService::phoneSmsFinished, this, [this](bool ok, const QString &text) {
        events << QStringLiteral("phoneSms:") + flag(ok) + QLatin1Char(':') + text;
    });
    connect(service, &AccountService::phoneBindFinished, this, [this](bool ok, const QString &text) {
        events << QStringLiteral("phoneBind:") + flag(ok) + QLatin1Char(':') + text;
    });
    connect(service, &AccountService::ledgerLoadingChanged, this,
            [this](bool loading) { events << QStringLiteral("ledgerLoading:") + flag(loading); });
    connect(service, &AccountService::ledgerChanged, this, [this](const LedgerPage &page) {
        events << QStringLiteral("ledger:%1").arg(page.records.size());
    });
    connect(service, &AccountService::ledgerFailed, this,
            [this](const QString &text) { events << QStringLiteral("ledgerFailed:") + text; });
    connect(service, &AccountService::accountScopeChanged, this,
            [this](quint64 generation) { events << QStringLiteral("scope:%1").arg(generation); });
}

QStringList EventRecorder::messages() const
{
    QStringList texts;
    for (const QString &event : events) {
        // The colon in the prefix keeps "messages:3" and "messagesError:..." out. The prefix has 8
        // characters and the closing ":0" or ":1" has 2, hence size - 10: "message:abc:1" has 13,
        // so mid(8, 3) gives "abc".
        if (event.startsWith(QLatin1String("message:")))
            texts << event.mid(8, event.size() - 10);
    }
    return texts;
}

AuthRequest demoSignIn()
{
    AuthRequest request;
    request.mode = AuthMode::PasswordLogin;
    request.account = QStringLiteral("demo");
    // Read from default options, so it fits a backend whose demoPassword was left at its default.
    request.password = FakeCommerceBackendOptions().demoPassword;
    return request;
}

namespace {

// One list for the whole process, created on first use.
QList<const FakeCommerceBackend *> &watchedBackends()
{
    static QList<const FakeCommerceBackend *> list;
    return list;
}

} // namespace

// As a member of TestBackend the watch is built after the base class and destroyed before it, so
// the list does not keep a pointer to a backend whose base part is gone.
SettleWatch::SettleWatch(const FakeCommerceBackend *backend) : m_backend(backend)
{
    watchedBackends().append(backend);
}

SettleWatch::~SettleWatch()
{
    // Takes out one entry only, so a second watch on the same backend would stay in force.
    watchedBackends().removeOne(m_backend);
}

void settle()
{
    // With no backend on the list all_of is true at once, so settle() also works in tests without
    // an offline backend.
    const bool quiet = TestSupport::waitUntilQuiet([] {
        const QList<const FakeCommerceBackend *> &list = watchedBackends();
        return std::all_of(list.cbegin(), list.cend(),
                           [](const FakeCommerceBackend *b) { return b->pendingReplies() == 0; });
    });
    // Running out of time only prints a warning; the test goes on, and its own checks have to
    // notice the lacking reply.
    if (!quiet)
        qWarning("settle: an offline backend still has replies to deliver");
}

QString sessionService()
{
    return accountSecretService();
}

} // namespace AccountTests
