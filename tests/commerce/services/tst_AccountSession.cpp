/*
 * Checks how AccountService carries a sign-in from one run to the next: what it writes to the
 * secret store, what start() restores from it, and when the item is kept, removed or never
 * written. A second AccountService on the same store plays the part of the next program start.
 * Some tests use the system keyring and skip when it is unavailable; the others use a
 * MemorySecretStore, where items can be planted and failures switched on. Events are compared as
 * strings, and settle() lets pending replies arrive in between.
 */
#include "AccountTestSupport.h"
#include "ServiceTests.h"

#include "commerce/services/AccountSessionStorage_p.h"
#include "commerce/services/PlatformSecretStore.h"
#include "commerce/services/SecretStoreNames.h"
#include "support/EventWait.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

using namespace AccountTests;

namespace {

// Builds an item by hand, apart from encodeStoredSession(), so that a test can plant versions,
// tokens and profiles that the service has to reject.
QByteArray storedJson(const QString &token, const QString &expiresAt, const QJsonObject &profile, int version = 1)
{
    QJsonObject object;
    object.insert(QStringLiteral("version"), version);
    // The test is for null and not for empty: QString() leaves the key out, while a token of two
    // spaces is still written. The rejection rows need both forms.
    if (!token.isNull())
        object.insert(QStringLiteral("accessToken"), token);
    object.insert(QStringLiteral("expiresAt"), expiresAt);
    object.insert(QStringLiteral("profile"), profile);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The id is the same one the backend's demo sign-in reports, so a planted session and a later
// profile reply belong to one account.
QJsonObject demoProfile()
{
    return QJsonObject{{QStringLiteral("userId"), QStringLiteral("fake-user-1")},
                       {QStringLiteral("username"), QStringLiteral("demo")}};
}

// One day ahead is far enough that the expiry cannot pass during a test. The time is in UTC with
// milliseconds, the same form the service writes.
QString future()
{
    return QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::ISODateWithMs);
}

// A signed-in service on the backend and store, with its events cleared.
struct SignedIn
{
    // The store may be null, for a session kept in memory alone. Destroying the object does not
    // sign out, so a stored item remains for the next service to find. There is no wait beyond
    // settle(); a test that needs the token has to wait for isAuthenticated() itself.
    SignedIn(ICommerceBackend *backend, ISecretStore *store) : service(backend), events(&service)
    {
        service.setSecretStore(store);
        service.start();
        service.authenticate(demoSignIn());
        settle();
        events.take();
    }
    // The recorder is initialized from the service, so the service has to be declared first.
    AccountService service;
    EventRecorder events;
};

class AccountSessionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        setApplicationSecretIdentifier(uniqueSecretService(QStringLiteral("session")));
        // The removal mark lives in the application settings and not in the secret store. If a
        // test stopped halfway and left it set, the next start() would discard its stored session.
        QSettings().remove(AccountService::removalPendingKey());
    }

    void cleanup()
    {
        // The item is removed before the identifier is reset, while the service name is still the
        // one the test used. QtTest calls cleanup() after a failed test too, so a failure leaves
        // no item in the keyring.
        if (m_keyring.isAvailable())
            m_keyring.remove(sessionService(), kAccount);
        setApplicationSecretIdentifier(QString());
    }

    // Having no stored item is the normal first start, not an error, so there is no message and,
    // without a token, no profile request.
    void startWithoutItemIsQuiet()
    {
        if (!m_keyring.isAvailable())
            QSKIP("No Secret Service: run through scripts/test");
        TestBackend backend;
        AccountService service(&backend);
        EventRecorder events(&service);
        service.setSecretStore(&m_keyring);
        service.start();
        // The first digit of state says whether the user is signed in, the second whether the
        // service is busy: 01 is a sign-in under way, 10 a finished one, 11 a session being
        // restored. The number after scope is the generation, which moves on when the account
        // scope changes.
        QCOMPARE(events.take(), QStringList({"state:00", "scope:0"}));
        settle();
        QVERIFY(events.events.isEmpty());
        QVERIFY(!service.isAuthenticated());
        QCOMPARE(backend.callCount(QStringLiteral("profile")), 0);
    }

    // The keychain item holds exactly the session's compact JSON, and signing
    // out leaves nothing behind that another client could find.
    void signInStoresSessionAndSignOutRemovesIt()
    {
        if (!m_keyring.isAvailable())
            QSKIP("No Secret Service: run through scripts/test");
        TestBackend backend;
        AccountService service(&backend);
        EventRecorder events(&service);
        service.setSecretStore(&m_keyring);
        service.start();
        events.take();
        service.authenticate(demoSignIn());
        QVERIFY(service.isBusy());
        // These events come from authenticate() itself, before any reply. The scope moves from 0
        // to 1 when the sign-in begins, not when it succeeds.
        QCOMPARE(events.take(), QStringList({"busy:1", "state:01", "scope:1"}));
        settle();
        // The comparison needs seven events. mid() would quietly return a shorter list if it ran
        // too early.
        QTRY_VERIFY(events.events.size() >= 7);
        QCOMPARE(events.events.mid(0, 7),
                 QStringList({"busy:0", "messages:0", "state:10", "finished:1:登录成功",
                              "message:正在刷新资料...:0", "ledgerLoading:1", "state:10"}));
        // The profile and ledger replies are looked up with contains(), which leaves open the
        // order in which they arrive.
        QVERIFY(events.events.contains("message:资料已从后台同步:0"));
        QVERIFY(events.events.contains("ledgerLoading:0"));
        QVERIFY(service.isAuthenticated());
        QCOMPARE(service.stableUserId(), QStringLiteral("fake-user-1"));

        // Starts at a value other than 0, so that the check for 0 depends on the tool having run.
        // The item is looked up by its server and user attributes from outside the service, as
        // another client would do it.
        int exitCode = -1;
        const QByteArray looked = secretTool({QStringLiteral("lookup"), QStringLiteral("server"), sessionService(),
                                              QStringLiteral("user"), kAccount}, {}, &exitCode);
        QCOMPARE(exitCode, 0);
        // The keyring holds the JSON as Base64 text. Whitespace around the tool's output is
        // trimmed before decoding.
        const QByteArray bytes = QByteArray::fromBase64(looked.trimmed());
        const QJsonObject stored = QJsonDocument::fromJson(bytes).object();
        // Parsing the bytes and writing them out again must give the same bytes, which rules out
        // extra whitespace or trailing data.
        QCOMPARE(QJsonDocument(stored).toJson(QJsonDocument::Compact), bytes); // compact, nothing else
        // QJsonObject lists its keys in sorted order, so this list and the one for the profile are
        // alphabetical and must stay so when a key is added.
        QCOMPARE(stored.keys(), QStringList({"accessToken", "expiresAt", "profile", "version"}));
        QCOMPARE(stored.value("version").toInt(), 1);
        QCOMPARE(stored.value("accessToken").toString(), service.accessTokenForBackendService());
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"))
                    .match(stored.value("expiresAt").toString())
                    .hasMatch());
        const QJsonObject profile = stored.value("profile").toObject();
        QCOMPARE(profile.keys(),
                 QStringList({"authenticationProvider", "balancePoints", "cadPowerPerPage", "documentPowerPerPage",
                              "email", "excelPowerPerA4Page", "gender", "nickname", "pdfPowerPerPage", "phone",
                              "userId", "username"}));
        QCOMPARE(profile.value("userId").toString(), QStringLiteral("fake-user-1"));
        QCOMPARE(profile.value("nickname").toString(), QStringLiteral("泰沃测试用户"));
        // The provider is stored as a number; 1 stands for a password sign-in.
        QCOMPARE(profile.value("authenticationProvider").toInt(), 1);
        QCOMPARE(profile.value("balancePoints").toInteger(), 4752);

        // Kept so that the last check can show there was a token before signing out. Without it,
        // the empty token found afterwards would prove little.
        const QString token = service.accessTokenForBackendService();
        events.take();
        service.logout();
        // Signing out completes locally without waiting for the backend: the whole sequence is
        // recorded when logout() returns, and the scope moves on to 2.
        QCOMPARE(events.take(), QStringList({"busy:0", "state:00", "scope:2", "ledger:0", "messages:0",
                                             "message:已退出登录:0"}));
        QVERIFY(!service.isAuthenticated());
        QVERIFY(service.accessTokenForBackendService().isEmpty());
        // The request has already been sent at this point, without settling.
        QCOMPARE(backend.callCount(QStringLiteral("logout")), 1);
        secretTool({QStringLiteral("lookup"), QStringLiteral("server"), sessionService(), QStringLiteral("user"),
                    kAccount}, {}, &exitCode);
        // The lookup tool reports a missing item through a nonzero exit code.
        QVERIFY(exitCode != 0);
        QVERIFY(!token.isEmpty());
    }

    void restoreOnStart()
    {
        if (!m_keyring.isAvailable())
            QSKIP("No Secret Service: run through scripts/test");
        TestBackend backend;
        { SignedIn first(&backend, &m_keyring); }

        // The first service has been destroyed by now, so the session can only come from the
        // keyring.
        AccountService service(&backend);
        EventRecorder events(&service);
        service.setSecretStore(&m_keyring);
        service.start();
        // The coordinator decides right after start() whether to open sign-in.
        QVERIFY(service.isBusy());
        QVERIFY(service.isAuthenticated());
        // start() first reports the signed-out state and then the restored one, so listeners see
        // scope 0 followed by 1 within a single call.
        QCOMPARE(events.take(), QStringList({"state:00", "scope:0", "busy:1", "state:11", "scope:1"}));
        settle();
        // Unlike a fresh sign-in, a restore goes from finished to the ledger load without
        // announcing a profile refresh, since the reply that confirmed the session was the
        // profile.
        QCOMPARE(events.events.mid(0, 4),
                 QStringList({"busy:0", "state:10", "finished:1:登录状态已恢复", "ledgerLoading:1"}));
        QVERIFY(events.events.contains("ledgerLoading:0"));
        QVERIFY(events.events.contains("messages:0"));
        QVERIFY(service.isAuthenticated());
        QCOMPARE(service.accountState().nickname, QStringLiteral("泰沃测试用户"));
    }

    // The stored expiry is still a day away, so only the backend's answer can end this session.
    // The service then signs out, moves the scope to 2 and removes the item.
    void restoreAnsweredExpired()
    {
        if (!m_keyring.isAvailable())
            QSKIP("No Secret Service: run through scripts/test");
        QVERIFY(m_keyring.write(sessionService(), kAccount, storedJson("unknown-token", future(), demoProfile())).ok);
        TestBackend backend; // knows no such token: the profile request answers expired
        AccountService service(&backend);
        EventRecorder events(&service);
        service.setSecretStore(&m_keyring);
        service.start();
        events.take();
        settle();
        QCOMPARE(events.take(), QStringList({"busy:0", "state:00", "scope:2", "finished:0:登录状态已过期，请重新登录"}));
        QVERIFY(!service.isAuthenticated());
        // The error code tells a removed item from a keyring that merely failed to answer.
        QCOMPARE(m_keyring.read(sessionService(), kAccount).error.code, QStringLiteral("SECRET_NOT_FOUND"));
    }

    // A failed connection says nothing about the token, so the session stays both in memory and in
    // the keyring. Only an answer of expired, as in restoreAnsweredExpired(), removes it.
    void restoreWithServiceUnreachableKeepsSession()
    {
        if (!m_keyring.isAvailable())
            QSKIP("No Secret Service: run through scripts/test");
        TestBackend backend;
        { SignedIn first(&backend, &m_keyring); }
        // Armed after the first service is gone; otherwise the profile fetch that follows its
        // sign-in could use up the failure.
        backend.failNext(QStringLiteral("profile"), QStringLiteral("网络不可用"), false, true);
        AccountService service(&backend);
        EventRecorder events(&service);
        service.setSecretStore(&m_keyring);
        service.start();
        events.take();
        settle();
        QCOMPARE(events.take(),
                 QStringList({"busy:0", "state:10", "message:账户服务器暂时不可用，已保留本地登录状态:1"}));
        QVERIFY(service.isAuthenticated());
        QVERIFY(m_keyring.read(sessionService(), kAccount).ok);
    }

    // The rows cover the conditions for a usable item: a JSON object, version 1, a token that is
    // not blank and a user id that is not blank. Where an expiry is given it lies in the future,
    // so it cannot be the reason for the rejection.
    void invalidStoredSessionIsRemoved_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QString later = future();
        QTest::newRow("version 2") << storedJson("t", later, demoProfile(), 2);
        QTest::newRow("no token") << storedJson(QString(), later, demoProfile());
        QTest::newRow("blank token") << storedJson("  ", later, demoProfile());
        QTest::newRow("empty user id") << storedJson("t", later, QJsonObject{{"userId", " "}});
        QTest::newRow("not json") << QByteArray("{\"version\":1,");
        QTest::newRow("array") << QByteArray("[1]");
    }

    void invalidStoredSessionIsRemoved()
    {
        QFETCH(QByteArray, bytes);
        MemorySecretStore store;
        // The memory store keys its items by service name and account joined with a newline.
        // Inserting directly bypasses write(), so planted items do not add to store.writes.
        store.items.insert(sessionService() + "\n" + kAccount, bytes);
        TestBackend backend;
        AccountService service(&backend);
        EventRecorder events(&service);
        service.setSecretStore(&store);
        service.start();
        // The item is judged and removed inside start(), so the message is there at once and the
        // service never becomes busy with a profile request.
        QCOMPARE(events.take(), QStringList({"state:00", "scope:0", "message:已清理无效的本地登录状态:1"}));
        QVERIFY(store.items.isEmpty());
        QVERIFY(!service.isBusy());
        settle();
        QCOMPARE(backend.callCount(QStringLiteral("profile")), 0);
    }

    // A session whose expiry has passed by this computer's clock (a clock
    // ahead by more than the session's lifetime) is asked about, not dropped:
    // the service's answer decides.
    void expiryPassedOnTheLocalClock_data()
    {
        QTest::addColumn<bool>("knownToken");
        QTest::newRow("service accepts") << true;
        QTest::newRow("service refuses") << false;
    }

    void expiryPassedOnTheLocalClock()
    {
        QFETCH(bool, knownToken);
        TestBackend backend;
        MemorySecretStore store;
        // The backend never issued this token, so it answers the profile request with expired. The
        // accepting row replaces it below with one from a real sign-in.
        QString token = QStringLiteral("unknown-token");
        if (knownToken) {
            SignedIn first(&backend, &store);
            // Reading the token too early would give an empty one, and the row would then test an
            // invalid item instead of an old one.
            QVERIFY(QTest::qWaitFor([&] { return first.service.isAuthenticated(); }, TestSupport::kEventWaitMs));
            token = first.service.accessTokenForBackendService();
        }
        const QString passed = QDateTime::currentDateTimeUtc().addDays(-2).toString(Qt::ISODateWithMs);
        // This overwrites the item the first service stored: the token stays the same, but the
        // expiry now lies two days back.
        store.items.insert(sessionService() + "\n" + kAccount, storedJson(token, passed, demoProfile()));
        // The first service may have fetched the profile already. The difference of one below is
        // the single question asked by the restore.
        const int profilesBefore = backend.callCount(QStringLiteral("profile"));
        AccountService service(&backend);
        EventRecorder events(&service);
        service.setSecretStore(&store);
        service.start();
        QVERIFY(service.isBusy());
        QVERIFY(QTest::qWaitFor([&] { return !service.isBusy(); }, TestSupport::kEventWaitMs));
        QCOMPARE(backend.callCount(QStringLiteral("profile")), profilesBefore + 1);
        QCOMPARE(service.isAuthenticated(), knownToken);
        // The item follows the answer: kept when the token is accepted, removed when it is
        // refused.
        QCOMPARE(store.items.isEmpty(), !knownToken);
        QVERIFY(events.events.contains(knownToken ? QStringLiteral("finished:1:登录状态已恢复")
                                                  : QStringLiteral("finished:0:登录状态已过期，请重新登录")));
    }

    // What is restored before the first profile reply.
    void storedFieldsReadBack()
    {
        QJsonObject profile = demoProfile();
        // Fields that cannot be used fall back one by one without spoiling the session: the
        // unknown provider 7 reads as Unspecified, the string "5" gives -1 and not 5, and a
        // numeric gender gives 保密. The well-formed 3 and 120 are kept.
        profile.insert("authenticationProvider", 7);
        profile.insert("cadPowerPerPage", "5");
        profile.insert("pdfPowerPerPage", 3);
        profile.insert("gender", 1);
        profile.insert("balancePoints", 120);
        MemorySecretStore store;
        store.items.insert(sessionService() + "\n" + kAccount, storedJson(" tok ", QString(""), profile));
        TestBackend backend;
        // The profile reply is held back, so the state checked below comes from the stored item
        // alone.
        backend.hold = true;
        AccountService service(&backend);
        service.setSecretStore(&store);
        service.start();
        QVERIFY(service.isAuthenticated());
        const AccountViewState state = service.accountState();
        QCOMPARE(state.authenticationProvider, AuthenticationProvider::Unspecified);
        QCOMPARE(state.cadPowerPerPage, -1);
        QCOMPARE(state.pdfPowerPerPage, 3);
        QCOMPARE(state.gender, QStringLiteral("保密"));
        QCOMPARE(state.balancePoints, 120);
        // The token was planted with a space on either side and is trimmed when read.
        QCOMPARE(service.accessTokenForBackendService(), QStringLiteral("tok"));

        const StoredSession decoded = decodeStoredSession(storedJson("t", QString(""), profile));
        QVERIFY(decoded.isValid());
        QVERIFY(!decoded.expiresAt.isValid()); // never expires locally
        QVERIFY(!decoded.isExpired(QDateTime::currentDateTimeUtc().addYears(50)));
        // An offset in the stored time is converted: 03:04:05 at +08:00 is eight hours earlier in
        // UTC, 19:04:05 on the day before.
        QCOMPARE(decodeStoredSession(storedJson("t", "2030-01-02T03:04:05+08:00", profile)).expiresAt,
                 QDateTime(QDate(2030, 1, 1), QTime(19, 4, 5), Qt::UTC));
    }

    // The token mixes characters that JSON must escape (quote, backslash, newline) with Chinese
    // text and an emoji that takes two UTF-16 units. Both Qt's own parser and
    // decodeStoredSession() have to give it back unchanged.
    void tokenEncodingRoundTrips()
    {
        const SecretText token(QStringLiteral("a\"b\\c\n令牌😀"));
        AccountProfile profile;
        profile.userId = QStringLiteral("u1");
        const QByteArray bytes = encodeStoredSession(token, QDateTime(), profile);
        QCOMPARE(QJsonDocument::fromJson(bytes).object().value("accessToken").toString(),
                 QStringLiteral("a\"b\\c\n令牌😀"));
        QVERIFY(decodeStoredSession(bytes).accessToken == token);
        QCOMPARE(QJsonDocument::fromJson(bytes).object().value("expiresAt").toString(), QString(""));
    }

    // A store that cannot be read says nothing about the item, so it is reported but not removed.
    // The planted {} has no token and would count as invalid if it could be read, so the surviving
    // item shows that the two cases are kept apart.
    void storeReadErrorKeepsItem()
    {
        MemorySecretStore store;
        store.items.insert(sessionService() + "\n" + kAccount, "{}");
        store.failRead = true;
        TestBackend backend;
        AccountService service(&backend);
        EventRecorder events(&service);
        service.setSecretStore(&store);
        service.start();
        QCOMPARE(events.take(), QStringList({"state:00", "scope:0", "message:无法从系统安全存储恢复登录状态:1"}));
        QCOMPARE(store.items.size(), 1);
    }

    // The provider comes from the mode the user signed in with, not from the reply, which says
    // Wechat in every row. Modes 0 and 3 (password and password reset) give provider 1, mode 1
    // (SMS) gives 2 and mode 2 (register) gives 3.
    void providerFollowsTheSignInMode_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("provider");
        QTest::newRow("password, reply says WeChat") << 0 << 1;
        QTest::newRow("register") << 2 << 3;
        QTest::newRow("reset password") << 3 << 1;
        QTest::newRow("sms") << 1 << 2;
    }

    void providerFollowsTheSignInMode()
    {
        QFETCH(int, mode);
        QFETCH(int, provider);
        TestBackend backend;
        backend.sessionTweak = [](AccountSession &s) { s.profile.authenticationProvider = AuthenticationProvider::Wechat; };
        MemorySecretStore store;
        AccountService service(&backend);
        EventRecorder events(&service);
        service.setSecretStore(&store);
        service.start();
        AuthRequest request = demoSignIn();
        request.mode = static_cast<AuthMode>(mode);
        // Registering needs an account name that is still free. The SMS and reset modes need a
        // mobile number and a code, and the code has to be requested before it is used.
        if (mode == 2) {
            request.account = QStringLiteral("new-user");
            request.password = QStringLiteral("long-enough-1");
        } else if (mode != 0) {
            request.mobile = QStringLiteral("13800138000");
            request.code = backend.fixedSmsCode();
            request.password = QStringLiteral("new-password-1");
            // The number is requested with spaces around it and later used without them, so the
            // code matches only if the service trims it.
            service.requestAuthenticationSms(QStringLiteral(" 13800138000 "), request.mode);
            settle();
            QVERIFY(events.events.contains("sms:1:验证码已发送，5 分钟内有效"));
        }
        service.authenticate(request);
        settle();
        QVERIFY2(service.isAuthenticated(), qPrintable(events.events.join(", ")));
        QCOMPARE(static_cast<int>(service.accountState().authenticationProvider), provider);
        // The stored copy has to agree with the state in memory, or the next start would restore a
        // different provider.
        const QByteArray bytes = store.items.value(sessionService() + "\n" + kAccount);
        QCOMPARE(decodeStoredSession(bytes).profile.authenticationProvider, static_cast<AuthenticationProvider>(provider));
    }

    // A second sign-in while one runs has no effect: no event and no second request. Signing out
    // then makes the held reply stale, so when it arrives it must neither sign the user in nor
    // write an item.
    void signInWhileBusyIsIgnoredAndSignOutMakesReplyStale()
    {
        TestBackend backend;
        MemorySecretStore store;
        AccountService service(&backend);
        EventRecorder events(&service);
        service.setSecretStore(&store);
        service.start();
        backend.hold = true;
        service.authenticate(demoSignIn());
        events.take();
        service.authenticate(demoSignIn());
        QVERIFY(events.events.isEmpty());
        settle();
        QCOMPARE(backend.held.size(), 1);

        service.logout();
        events.take();
        backend.release(0);
        settle();
        QVERIFY(events.events.isEmpty());
        QVERIFY(!service.isAuthenticated());
        QVERIFY(store.items.isEmpty());
    }

    // The scope stays at 1 after the failure, because it already moved when the attempt began. A
    // session ended by the server, in contrast, moves it once more.
    void failedSignInSignsOut()
    {
        TestBackend backend;
        AccountService service(&backend);
        EventRecorder events(&service);
        service.start();
        events.take();
        AuthRequest request = demoSignIn();
        request.password = QStringLiteral("wrong");
        service.authenticate(request);
        settle();
        QCOMPARE(events.take(), QStringList({"busy:1", "state:01", "scope:1", "busy:0", "state:00",
                                             "finished:0:账号或密码错误"}));
    }

    // A session without a user id works for this process but is not written, and the user is told
    // that it will not last.
    void sessionWithoutUserIdIsNotStored()
    {
        TestBackend backend;
        backend.sessionTweak = [](AccountSession &s) { s.profile.userId.clear(); };
        MemorySecretStore store;
        AccountService service(&backend);
        EventRecorder events(&service);
        service.setSecretStore(&store);
        service.start();
        service.authenticate(demoSignIn());
        settle();
        QVERIFY(service.isAuthenticated());
        QVERIFY(events.messages().contains("后台未返回稳定用户 ID，本次登录不会持久化"));
        QCOMPARE(store.writes, 0);
    }

    // When the store refuses the write, the user stays signed in and is warned exactly once, even
    // though the profile reply would otherwise rewrite the item.
    void keychainWriteFailureKeepsProcessSession()
    {
        TestBackend backend;
        MemorySecretStore store;
        store.failWrite = true;
        AccountService service(&backend);
        EventRecorder events(&service);
        service.setSecretStore(&store);
        service.start();
        service.authenticate(demoSignIn());
        settle();
        QVERIFY(service.isAuthenticated());
        QCOMPARE(events.messages().count("系统安全存储写入失败，本次登录仅在当前进程有效"), 1);
        // Process-only: the profile reply does not try again.
        QCOMPARE(store.writes, 1);
    }

    void noStoreProviderWorksForTheProcess()
    {
        TestBackend backend;
        MemorySecretStore store;
        // An unavailable store is left alone entirely: the valid session planted here is not
        // restored, and start() gives no message about it.
        store.available = false;
        store.items.insert(sessionService() + "\n" + kAccount, storedJson("t", future(), demoProfile()));
        AccountService service(&backend);
        EventRecorder events(&service);
        service.setSecretStore(&store);
        service.start();
        QCOMPARE(events.take(), QStringList({"state:00", "scope:0"}));
        service.authenticate(demoSignIn());
        settle();
        QVERIFY(service.isAuthenticated());
        // Having no store is an expected way to run, so no message may mention storage or
        // persistence, unlike a write that fails.
        for (const QString &message : events.messages())
            QVERIFY2(!message.contains("安全存储") && !message.contains("持久化"), qPrintable(message));
        QCOMPARE(store.writes, 0);
    }

    // Signing out with no session still runs the full local reset and moves the scope from 0 to 1,
    // but sends no logout request.
    void signOutWhileSignedOut()
    {
        TestBackend backend;
        AccountService service(&backend);
        EventRecorder events(&service);
        service.start();
        events.take();
        service.logout();
        QCOMPARE(events.take(), QStringList({"busy:0", "state:00", "scope:1", "ledger:0", "messages:0",
                                             "message:已退出登录:0"}));
        settle();
        QCOMPARE(backend.callCount(QStringLiteral("logout")), 0);
    }

    // The error carries no text of its own, so the service supplies a default, used both for the
    // message and for the finished result.
    void authenticationExpiredWithoutMessage()
    {
        TestBackend backend;
        SignedIn signedIn(&backend, nullptr);
        QSignalSpy scope(&signedIn.service, &AccountService::accountScopeChanged);
        signedIn.service.handleAuthenticationExpired(CommerceError{QStringLiteral("AUTH"), QString(), false, true});
        QCOMPARE(signedIn.events.take(),
                 QStringList({"busy:0", "state:00", "scope:2", "ledger:0", "messages:0",
                              "message:登录状态已过期，请重新登录:0", "finished:0:登录状态已过期，请重新登录"}));
        QCOMPARE(scope.size(), 1);
        // Generation 1 belonged to the session that just ended. Work begun under it is refused,
        // and only the current generation 2 is accepted.
        QVERIFY(!signedIn.service.acceptGeneration(1));
        QVERIFY(signedIn.service.acceptGeneration(2));
    }

    // A signed-out session whose item could not be removed must not come
    // back at the next start.
    void failedRemovalIsNotRestored()
    {
        TestBackend backend;
        MemorySecretStore store;
        {
            SignedIn signedIn(&backend, &store);
            QCOMPARE(store.items.size(), 1);
            // Switched on only after the item was written, so the sign-in succeeds and the removal
            // alone fails.
            store.failRemove = true;
            signedIn.service.logout();
        }
        QCOMPARE(store.items.size(), 1);
        // With the item still in the store, this mark is what tells the next start that the
        // session was signed out.
        QVERIFY(QSettings().value(AccountService::removalPendingKey()).toBool());

        {
            AccountService service(&backend);
            EventRecorder events(&service);
            service.setSecretStore(&store);
            service.start();
            // On the second run the removal fails again. The session is passed over without a
            // message, and the mark stays so that a later start can try again.
            QCOMPARE(events.take(), QStringList({"state:00", "scope:0"}));
            QVERIFY(!service.isAuthenticated());
        }
        QVERIFY(QSettings().value(AccountService::removalPendingKey()).toBool());

        store.failRemove = false;
        {
            // On the third run the removal works, so the item and the mark both go.
            AccountService service(&backend);
            service.setSecretStore(&store);
            service.start();
            QVERIFY(!service.isAuthenticated());
        }
        QVERIFY(store.items.isEmpty());
        QVERIFY(!QSettings().contains(AccountService::removalPendingKey()));

        // A stored sign-in clears a mark left behind.
        QSettings().setValue(AccountService::removalPendingKey(), true);
        // The mark has to go once a new session is stored; otherwise the next start would discard
        // that session as one already signed out.
        SignedIn again(&backend, &store);
        QVERIFY(!QSettings().contains(AccountService::removalPendingKey()));
        QCOMPARE(store.items.size(), 1);
    }

    void repliesForAGoneServiceAreDropped()
    {
        TestBackend backend;
        backend.hold = true;
        // Created on the heap so that it can be destroyed while its sign-in reply is still held by
        // the backend, which lives on.
        auto *service = new AccountService(&backend);
        service->start();
        service->authenticate(demoSignIn());
        settle();
        QCOMPARE(backend.held.size(), 1);
        delete service;
        backend.release(0); // must not touch the destroyed service
        QVERIFY(backend.held.isEmpty());
    }

private:
    // One keyring object serves all the tests; init() and cleanup() keep their items apart.
    PlatformSecretStore m_keyring;
};

} // namespace

// Hands the test object to the caller as a QObject, since its class is visible only in this source
// file.
std::unique_ptr<QObject> makeAccountSessionTest()
{
    return std::make_unique<AccountSessionTest>();
}

#include "tst_AccountSession.moc"
