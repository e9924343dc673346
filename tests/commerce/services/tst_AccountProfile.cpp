/*
 * Drives an AccountService against an in-process TestBackend and checks what it does with profile
 * fetches, ledger pages, nickname and phone changes and startup messages. A typical test builds a
 * Fixture, makes its calls, lets settle() bring the replies in, and then compares the strings
 * gathered by the EventRecorder or the backend's call counts. While backend.hold is set, replies
 * queue in backend.held until release(index) delivers one and takes it off the queue, so a test
 * can choose their order. events.take() returns the recorded strings and empties the record, so it
 * also serves to discard earlier events.
 */
#include "AccountTestSupport.h"
#include "ServiceTests.h"

#include "commerce/services/SecretStoreNames.h"
#include "support/EventWait.h"

#include <QTest>

using namespace AccountTests;

namespace {

// A signed-in service on the offline backend with a store in memory, all of
// its sign-in replies delivered and its events cleared.
struct Fixture
{
    // The service must be given its store before start(), because start() is where a stored
    // session is looked up.
    Fixture() : service(&backend), events(&service)
    {
        service.setSecretStore(&store);
        service.start();
        service.authenticate(demoSignIn());
        // A loaded machine can take longer than the settle time to sign in;
        // a test must not start before the sign-in's own replies are in.
        static_cast<void>(QTest::qWaitFor([this] { return service.isAuthenticated(); }, TestSupport::kEventWaitMs));
        settle();
        events.take();
    }
    // The declaration order sets the lifetimes: backend and store are built before the service
    // that is given their addresses, and destroyed after it. The recorder comes last because its
    // initializer needs the service.
    TestBackend backend;
    MemorySecretStore store;
    AccountService service;
    EventRecorder events;
};

// The class has Q_OBJECT inside a .cpp file, so the .moc include at the end of the file has to
// stay; without it the meta-object code would be missing at link time.
class AccountProfileTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs init() before every test function and again for each data row, so rows of one
    // test do not share an identifier either.
    void init() { setApplicationSecretIdentifier(uniqueSecretService(QStringLiteral("profile"))); }
    void cleanup() { setApplicationSecretIdentifier(QString()); }

    // Without a session each operation has to stop inside the service. Refusals show up as
    // messages ending in :1, while progress texts such as 正在保存昵称... end in :0.
    void signedOutOperationsSendNothing()
    {
        TestBackend backend;
        AccountService service(&backend);
        EventRecorder events(&service);
        service.start();
        events.take();
        service.refreshAll();
        QCOMPARE(events.take(), QStringList({"message:请先登录账号后再刷新资料:1"}));
        // The probe is refused as well but stays silent, unlike refreshAll() just before it.
        service.probeBackendConnectivity();
        QVERIFY(events.take().isEmpty());
        service.updateNickname(QStringLiteral("x"));
        service.requestPhoneBindSms(QStringLiteral("13800138000"));
        service.bindPhone(QStringLiteral("13800138000"), QStringLiteral("1"));
        service.refreshStartupMessages();
        QCOMPARE(events.take(), QStringList({"message:请先登录账号后再修改昵称:1", "message:请先登录账号后再发送手机验证码:1",
                                             "message:请先登录账号后再绑定手机号:1", "message:请先登录账号后再刷新消息:1"}));
        LedgerQuery query;
        query.page = 3;
        service.loadLedger(query);
        QCOMPARE(events.take(), QStringList({"message:请先登录账号后再加载账单:1", "ledger:0"}));
        // The query is remembered although the load was refused: page 3 reads back unchanged.
        QCOMPARE(service.ledgerQuery().page, 3);
        // The counts are read only after settling, so that a request sent with a delay would be
        // caught too.
        settle();
        for (const char *operation : {"profile", "ledger", "nickname", "phone-sms", "phone-bind", "startup-messages"})
            QCOMPARE(backend.callCount(QString::fromLatin1(operation)), 0);
    }

    // The held sign-in reply keeps the service in the middle of signing in. Neither the quiet
    // probe nor the announced refresh may send a profile request in that state.
    void probeDuringSignInSendsNothing()
    {
        TestBackend backend;
        backend.hold = true;
        AccountService service(&backend);
        service.start();
        service.authenticate(demoSignIn());
        service.probeBackendConnectivity();
        service.refreshProfile();
        settle();
        QCOMPARE(backend.callCount(QStringLiteral("profile")), 0);
    }

    // A probe joins a fetch that is already running, so two probes cost one request. Each
    // refreshProfile() sends its own request and makes the earlier one stale, which brings the
    // total from before + 1 to before + 3.
    void announcedFetchesSupersedeQuietOnesDoNot()
    {
        Fixture f;
        f.backend.hold = true;
        // Signing in fetches the profile too, so later counts are compared with this starting
        // value and not with zero.
        const int before = f.backend.callCount(QStringLiteral("profile"));
        f.service.probeBackendConnectivity();
        f.service.probeBackendConnectivity();
        QCOMPARE(f.backend.callCount(QStringLiteral("profile")), before + 1);
        settle();
        f.backend.release(0);
        QVERIFY(f.events.take().contains("state:10")); // a quiet fetch shows no message

        f.backend.profileTweak = [](AccountProfile &p) { p.nickname = QStringLiteral("first"); };
        f.service.refreshProfile();
        f.backend.profileTweak = [](AccountProfile &p) { p.nickname = QStringLiteral("second"); };
        f.service.refreshProfile();
        QCOMPARE(f.backend.callCount(QStringLiteral("profile")), before + 3);
        settle();
        QCOMPARE(f.backend.held.size(), 2);
        // Index 1 is the newer request. Once it is answered and off the queue, the older one is
        // still at index 0.
        f.backend.release(1);
        QCOMPARE(f.service.accountState().nickname, QStringLiteral("second"));
        f.events.take();
        f.backend.release(0); // the older reply is stale
        QVERIFY(f.events.take().isEmpty());
        QCOMPARE(f.service.accountState().nickname, QStringLiteral("second"));
    }

    // The rows fix the bounds: a page below 1 becomes 1, and a page size is brought into 1 to 100.
    // So page 0 with size 500 is sent as page 1 with size 100, while page 4 with size 30 passes
    // unchanged.
    void ledgerQueryIsClamped_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("pageSize");
        QTest::addColumn<int>("sentPage");
        QTest::addColumn<int>("sentSize");
        QTest::newRow("page 0, size 500") << 0 << 500 << 1 << 100;
        QTest::newRow("size 0") << 2 << 0 << 2 << 1;
        QTest::newRow("in range") << 4 << 30 << 4 << 30;
    }

    void ledgerQueryIsClamped()
    {
        QFETCH(int, page);
        QFETCH(int, pageSize);
        QFETCH(int, sentPage);
        QFETCH(int, sentSize);
        Fixture f;
        LedgerQuery query;
        query.page = page;
        query.pageSize = pageSize;
        query.filter = LedgerFilter::Recharge;
        f.service.loadLedger(query);
        // The adjusted query can be read back before the reply arrives, because loadLedger()
        // stores it at once. The filter has to survive the adjustment.
        QCOMPARE(f.service.ledgerQuery().page, sentPage);
        QCOMPARE(f.service.ledgerQuery().pageSize, sentSize);
        QCOMPARE(f.service.ledgerQuery().filter, LedgerFilter::Recharge);
        settle();
        // Only the loading pair is compared; the events that follow it are left open.
        QCOMPARE(f.events.take().mid(0, 2), QStringList({"ledgerLoading:1", "ledgerLoading:0"}));
    }

    // A newer request or a sign-out ends a load without its end-of-loading signal.
    void staleLedgerRepliesEmitNothing()
    {
        Fixture f;
        f.backend.hold = true;
        f.service.loadLedger(LedgerQuery());
        f.service.loadLedger(LedgerQuery());
        settle();
        QCOMPARE(f.events.take(), QStringList({"ledgerLoading:1", "ledgerLoading:1"}));
        // This answers the second load, the current one, so loading ends here even though the
        // first load is still unanswered.
        f.backend.release(1);
        QCOMPARE(f.events.take().first(), QStringLiteral("ledgerLoading:0"));
        f.backend.release(0);
        QVERIFY(f.events.take().isEmpty());

        f.service.loadLedger(LedgerQuery());
        settle();
        f.service.logout();
        // Signing out records events of its own. They are discarded first, so that anything found
        // after the release could only come from the held reply.
        f.events.take();
        f.backend.release(0);
        QVERIFY(f.events.take().isEmpty());
    }

    // The two failures differ in the last two flags of failNext(). With false, true the error
    // stays with the ledger and the session goes on; with true, false it ends the session, and the
    // error text arrives through finished:0 instead of ledgerFailed.
    void ledgerFailures()
    {
        Fixture f;
        f.backend.failNext(QStringLiteral("ledger"), QStringLiteral("账单服务繁忙"), false, true);
        f.service.loadLedger(LedgerQuery());
        settle();
        QCOMPARE(f.events.take(), QStringList({"ledgerLoading:1", "ledgerLoading:0", "ledgerFailed:账单服务繁忙"}));
        f.backend.failNext(QStringLiteral("ledger"), QStringLiteral("请重新登录"), true, false);
        f.service.loadLedger(LedgerQuery());
        settle();
        const QStringList events = f.events.take();
        QVERIFY(events.contains("finished:0:请重新登录"));
        QVERIFY(!f.service.isAuthenticated());
    }

    // The limit counts characters, not encoded bytes: 32 of these Chinese characters take 96 bytes
    // in UTF-8 and are still accepted, while the 33rd is refused. A nickname of spaces alone
    // counts as empty.
    void nicknameLimits_data()
    {
        QTest::addColumn<QString>("nickname");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("32 Chinese characters") << QString(32, QChar(0x6CF0)) << QString();
        QTest::newRow("33") << QString(33, QChar(0x6CF0)) << QStringLiteral("昵称不能超过 32 个字符");
        QTest::newRow("spaces") << QStringLiteral("  ") << QStringLiteral("昵称不能为空");
    }

    void nicknameLimits()
    {
        QFETCH(QString, nickname);
        QFETCH(QString, refusal);
        Fixture f;
        f.service.updateNickname(nickname);
        // An empty refusal column marks a row that must be accepted.
        if (refusal.isEmpty()) {
            settle();
            QCOMPARE(f.service.accountState().nickname, nickname);
            QVERIFY(f.events.events.contains("nickname:1:昵称已保存，正在同步账户资料"));
        } else {
            // The refusal comes before anything is sent, so both events are there without
            // settling: the general message first, then the failed result with the same text.
            QCOMPARE(f.events.take(), QStringList({"message:" + refusal + ":1", "nickname:0:" + refusal}));
            QCOMPARE(f.backend.callCount(QStringLiteral("nickname")), 0);
        }
    }

    // A field update makes a running profile fetch stale, as its reply could bring the old
    // nickname back. The new name is given with spaces around it to show that it is trimmed.
    void nicknameDuringFetchSupersedesIt()
    {
        Fixture f;
        f.backend.hold = true;
        f.service.refreshProfile();
        f.service.updateNickname(QStringLiteral(" 新昵称 "));
        settle();
        QCOMPARE(f.backend.held.size(), 2);
        // Holding ends before the releases, so that the follow-up fetch sent after the nickname
        // reply is answered without another release.
        f.backend.hold = false;
        f.backend.release(0); // the profile reply predates the change
        f.backend.release(0);
        settle();
        // The first 正在刷新资料... belongs to the explicit refresh and the second to the follow-up.
        // 资料已从后台同步 appears once, because the first fetch was superseded.
        QCOMPARE(f.events.messages(), QStringList({"正在刷新资料...", "正在保存昵称...", "昵称已保存，正在同步账户资料",
                                                   "正在刷新资料...", "资料已从后台同步"}));
        QCOMPARE(f.service.accountState().nickname, QStringLiteral("新昵称"));
    }

    void followUpFetchFailureKeepsTheSavedText()
    {
        Fixture f;
        // The failure is armed for the profile operation, so the nickname request itself succeeds
        // and the fetch that follows it fails. The final message joins the saved text with the
        // error text.
        f.backend.failNext(QStringLiteral("profile"), QStringLiteral("网络错误"), false, true);
        f.service.updateNickname(QStringLiteral("新昵称"));
        settle();
        // value() gives an empty string for an index out of range, so polling can begin while the
        // list is still empty and the index is -1.
        QTRY_COMPARE(f.events.messages().value(f.events.messages().size() - 1),
                     QStringLiteral("昵称已保存，账户资料暂未同步，请稍后刷新。网络错误"));
        // The pending text shows with the next quiet fetch that succeeds.
        f.events.take();
        f.service.probeBackendConnectivity();
        settle();
        QCOMPARE(f.events.messages(), QStringList({"资料已从后台同步"}));
    }

    // Only one field update runs at a time. The second is refused at once and not queued, so its
    // events are complete before any reply.
    void secondFieldUpdateWhileOneRuns()
    {
        Fixture f;
        f.backend.hold = true;
        f.service.updateNickname(QStringLiteral("一"));
        f.service.updateNickname(QStringLiteral("二"));
        QCOMPARE(f.events.take(), QStringList({"message:正在保存昵称...:0", "message:账户资料正在更新，请稍后重试:1",
                                               "nickname:0:账户资料正在更新，请稍后重试"}));
    }

    void phoneBinding()
    {
        Fixture f;
        f.service.requestPhoneBindSms(QStringLiteral("13900139000"));
        settle();
        QCOMPARE(f.events.take(), QStringList({"phoneSms:1:验证码已发送，5 分钟内有效"}));
        // Taken after the SMS step, so the difference of one below belongs to the binding alone: a
        // bound phone reloads the ledger as well as the profile fields.
        const int ledgerCalls = f.backend.callCount(QStringLiteral("ledger"));
        f.service.bindPhone(QStringLiteral(" 13900139000 "), f.backend.fixedSmsCode());
        settle();
        QVERIFY(f.events.events.contains("phoneBind:1:手机号已绑定，正在同步账户资料"));
        QCOMPARE(f.service.accountState().phone, QStringLiteral("13900139000"));
        QCOMPARE(f.backend.callCount(QStringLiteral("ledger")), ledgerCalls + 1);
    }

    // A reply that names another user must not change this account, while a reply with no user id
    // is taken to be for the current one.
    void fieldUpdateForAnotherAccount_data()
    {
        QTest::addColumn<QString>("userId");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("other account") << QStringLiteral("someone-else") << false;
        QTest::newRow("no user id") << QString() << true;
    }

    void fieldUpdateForAnotherAccount()
    {
        QFETCH(QString, userId);
        QFETCH(bool, accepted);
        Fixture f;
        f.backend.fieldTweak = [userId](AccountFieldUpdate &u) { u.userId = userId; };
        f.backend.hold = true;
        f.service.updateNickname(QStringLiteral("改名"));
        settle();
        f.backend.hold = false;
        f.backend.release(0);
        // Before the follow-up profile reply, which brings the server's state.
        QCOMPARE(f.service.accountState().nickname == QStringLiteral("改名"), accepted);
        settle();
        // On a mismatch the service reports the update as failed and also fetches the profile
        // again, so that the account shown matches the server.
        if (!accepted) {
            QCOMPARE(f.events.events.mid(0, 3),
                     QStringList({"message:正在保存昵称...:0", "message:后台返回的账户不一致，请刷新资料后核对:1",
                                  "nickname:0:后台返回的账户不一致，请刷新资料后核对"}));
            QVERIFY(f.events.messages().contains("正在刷新资料..."));
        }
    }

    // A reply without a provider keeps the one already known, here Password from the sign-in. A
    // reply that names one replaces it.
    void providerOfProfileReplies()
    {
        Fixture f; // signed in by password
        f.backend.profileTweak = [](AccountProfile &p) { p.authenticationProvider = AuthenticationProvider::Unspecified; };
        f.service.refreshProfile();
        settle();
        QCOMPARE(f.service.accountState().authenticationProvider, AuthenticationProvider::Password);
        f.backend.profileTweak = [](AccountProfile &p) { p.authenticationProvider = AuthenticationProvider::Sms; };
        f.service.refreshProfile();
        settle();
        QCOMPARE(f.service.accountState().authenticationProvider, AuthenticationProvider::Sms);
    }

    // A profile reply rewrites the stored item once. The second half signs in without a user id,
    // so nothing was stored, and a later profile reply must not create an item either: the count
    // stays 0 throughout.
    void profileRepliesRewriteOnlyAStoredSession()
    {
        Fixture f;
        const int writes = f.store.writes;
        f.service.refreshProfile();
        settle();
        QCOMPARE(f.store.writes, writes + 1);

        TestBackend backend;
        backend.sessionTweak = [](AccountSession &s) { s.profile.userId.clear(); };
        MemorySecretStore store;
        AccountService service(&backend);
        service.setSecretStore(&store);
        service.start();
        service.authenticate(demoSignIn());
        settle();
        service.refreshProfile();
        settle();
        QCOMPARE(store.writes, 0);
    }

    void startupMessages()
    {
        Fixture f;
        f.service.refreshStartupMessages();
        // Polling stops at the first event, and the comparison then expects it to be the only one:
        // messages on success, messagesError on failure.
        QTRY_VERIFY(!f.events.events.isEmpty());
        QCOMPARE(f.events.take(), QStringList({"messages:0"}));
        f.backend.failNext(QStringLiteral("startup-messages"), QStringLiteral("消息服务不可用"), false, true);
        f.service.refreshStartupMessages();
        QTRY_VERIFY(!f.events.events.isEmpty());
        QCOMPARE(f.events.take(), QStringList({"messagesError:消息服务不可用"}));
    }

    // Values outside the enum, such as 9 and -1, fall back to "all" for both filters.
    void wireKeys()
    {
        QCOMPARE(ledgerFilterKey(LedgerFilter::Adjustment), QStringLiteral("adjustment"));
        QCOMPARE(ledgerFilterKey(static_cast<LedgerFilter>(9)), QStringLiteral("all"));
        QCOMPARE(ledgerFilterKey(LedgerFilter::Translation), QStringLiteral("translation"));
        QCOMPARE(ledgerDateFilterKey(LedgerDateFilter::Week), QStringLiteral("week"));
        QCOMPARE(ledgerDateFilterKey(static_cast<LedgerDateFilter>(-1)), QStringLiteral("all"));
    }
};

} // namespace

// The class is local to this source file, so callers get it as a plain QObject that they own.
std::unique_ptr<QObject> makeAccountProfileTest()
{
    return std::make_unique<AccountProfileTest>();
}

#include "tst_AccountProfile.moc"
