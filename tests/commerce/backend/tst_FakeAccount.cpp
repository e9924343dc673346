// The offline backend's demo account, sign-in, account fields, ledger,
// failure injection and delivery.

#include "FakeBackendTests.h"

#include <QTimeZone>

using namespace TelvoCommerce;

// Signs the demo account in and hands back the new access token. It has external linkage, unlike
// the helpers below. The result's ok flag is not checked, so it fits only a backend that still has
// the default demo password. Each call opens a further session: on a fresh backend the first gives
// fake-session-1, the second fake-session-2.
QString demoToken(FakeCommerceBackend &backend)
{
    AuthRequest request;
    request.account = QStringLiteral("demo");
    request.password = QStringLiteral("kite-harbor77");
    return awaitDelivered<AccountSession>([&](auto cb) { backend.authenticate(request, cb); }).value.accessToken;
}

namespace {

// The helpers here return the whole CommerceResult instead of asserting, because QVERIFY and
// QCOMPARE return only from the function they stand in. Left to the test slots, a failed check
// ends the test itself.
CommerceResult<AccountSession> signIn(FakeCommerceBackend &backend, const AuthRequest &request)
{
    return awaitDelivered<AccountSession>([&](auto cb) { backend.authenticate(request, cb); });
}

// Leaves mode at its default, which is what password sign-in uses. Registration tests take this
// request and then set mode to Register.
AuthRequest passwordRequest(const QString &account, const QString &password)
{
    AuthRequest request;
    request.account = account;
    request.password = password;
    return request;
}

// Fills mobile rather than account. The password matters only for ResetPassword, so login requests
// leave it empty.
AuthRequest smsRequest(AuthMode mode, const QString &mobile, const QString &code, const QString &password = {})
{
    AuthRequest request;
    request.mode = mode;
    request.mobile = mobile;
    request.code = code;
    request.password = password;
    return request;
}

// Requests the code with AuthMode::SmsLogin. The password reset test uses a code obtained this way
// too, whereas binding a phone refuses it and needs requestPhoneBindSms.
CommerceResult<bool> requestSms(FakeCommerceBackend &backend, const QString &mobile)
{
    return awaitDelivered<bool>([&](auto cb) { backend.requestAuthenticationSms(mobile, AuthMode::SmsLogin, cb); });
}

CommerceResult<AccountProfile> profile(FakeCommerceBackend &backend, const QString &token)
{
    return awaitDelivered<AccountProfile>([&](auto cb) { backend.fetchProfile(token, cb); });
}

CommerceResult<LedgerPage> ledger(FakeCommerceBackend &backend, const QString &token, const LedgerQuery &query)
{
    return awaitDelivered<LedgerPage>([&](auto cb) { backend.fetchLedger(token, query, cb); });
}

// Keeps the order of the records, so comparing the returned list checks sorting as well as
// selection.
QStringList ledgerIds(const QList<LedgerRecord> &records)
{
    QStringList out;
    for (const LedgerRecord &r : records)
        out.append(r.id);
    return out;
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them as tests; a slot ending in
// _data supplies the rows for the slot of the same name. The slots drive the shared backend member
// through the helpers above.
class FakeAccountTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before every test function and again before every data row. Session
    // numbers, user ids, issued codes and armed failures therefore start afresh, which the literal
    // ids expected below depend on.
    void init()
    {
        backend = std::make_unique<FakeCommerceBackend>();
        // Removes the waiting time, but answers still come through the event loop, so callers must
        // await them.
        backend->setDelayMs(0);
    }

    // Pins the seeded values that other tests build on, such as the user id, the nickname and the
    // balance.
    void demoAccountIsSeeded()
    {
        const auto session = signIn(*backend, passwordRequest(QStringLiteral("demo"), QStringLiteral("kite-harbor77")));
        QVERIFY(session.ok);
        QCOMPARE(session.value.accessToken, QStringLiteral("fake-session-1"));
        const AccountProfile &p = session.value.profile;
        QCOMPARE(p.userId, QStringLiteral("fake-user-1"));
        QCOMPARE(p.nickname, QStringLiteral("泰沃测试用户"));
        QCOMPARE(p.phone, QStringLiteral("13800138000"));
        QCOMPARE(p.balancePoints, 4752);
        QCOMPARE(p.gender, QStringLiteral("保密"));
        QCOMPARE(p.cadPowerPerPage, -1);
        QVERIFY(p.email.endsWith(QStringLiteral(".invalid")));
        QCOMPARE(p.meterPolicy.cadCharsPerPage, 25000);
        QCOMPARE(p.meterPolicy.documentCharsPerPage, 1200);
        QCOMPARE(p.meterPolicy.excelCharsPerPage, 2000);
        QCOMPARE(p.meterPolicy.version, QStringLiteral("fake-policy-v1"));
        QCOMPARE(p.meterPolicy.takenAt.timeSpec(), Qt::UTC);
        // Leases of the offline backend never reach the translator.
        QVERIFY(!backend->allowsCredentialInstallation());
        // Goes through the interface pointer first, so the check proves that qobject_cast can
        // recognise the concrete backend from an ICommerceBackend.
        QVERIFY(qobject_cast<FakeCommerceBackend *>(static_cast<ICommerceBackend *>(backend.get())));
    }

    void passwordSignIn_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("password");
        // An empty code means the sign-in is expected to succeed.
        QTest::addColumn<QString>("code");
        QTest::newRow("key") << "demo" << "kite-harbor77" << "";
        QTest::newRow("key in capitals") << "DEMO" << "kite-harbor77" << "";
        // The account is trimmed and may be the phone number instead of the key. The password is
        // compared exactly, as the row with a leading space shows.
        QTest::newRow("phone with spaces") << "  13800138000 " << "kite-harbor77" << "";
        QTest::newRow("wrong password") << "demo" << "kite-harbor78" << "INVALID_CREDENTIALS";
        QTest::newRow("password not trimmed") << "demo" << " kite-harbor77" << "INVALID_CREDENTIALS";
        // An unknown account gives the same code and message as a wrong password, so the reply
        // does not tell the two apart.
        QTest::newRow("unknown account") << "nobody" << "kite-harbor77" << "INVALID_CREDENTIALS";
    }

    void passwordSignIn()
    {
        QFETCH(QString, account);
        QFETCH(QString, password);
        QFETCH(QString, code);
        const auto result = signIn(*backend, passwordRequest(account, password));
        QCOMPARE(result.ok, code.isEmpty());
        // On success the error code must be empty, so this one comparison serves both kinds of
        // row.
        QCOMPARE(result.error.code, code);
        if (result.ok)
            QCOMPARE(result.value.profile.userId, QStringLiteral("fake-user-1"));
        else
            QCOMPARE(result.error.message, QStringLiteral("账号或密码错误"));
    }

    void configuredSecretsReplaceTheDefaults()
    {
        // The options are positional: demo password first, then the fixed SMS code. This second
        // backend does not pass through init() and keeps its default delay.
        FakeCommerceBackend other(FakeCommerceBackendOptions{QStringLiteral("other-pass1"), QStringLiteral("123456")});
        QCOMPARE(other.fixedSmsCode(), QStringLiteral("123456"));
        QVERIFY(!signIn(other, passwordRequest(QStringLiteral("demo"), QStringLiteral("kite-harbor77"))).ok);
        QVERIFY(signIn(other, passwordRequest(QStringLiteral("demo"), QStringLiteral("other-pass1"))).ok);
        // The options belong to one instance; the backend made by init() still has its own default
        // code.
        QCOMPARE(backend->fixedSmsCode(), QStringLiteral("804917"));
    }

    void sessionsAreNumberedAndEndWithLogout()
    {
        const QString first = demoToken(*backend);
        const QString second = demoToken(*backend);
        QCOMPARE(first, QStringLiteral("fake-session-1"));
        QCOMPARE(second, QStringLiteral("fake-session-2"));
        QVERIFY(profile(*backend, first).ok);
        // Checks the delivered value, not just ok: logging out a live session reports true.
        QVERIFY(awaitDelivered<bool>([&](auto cb) { backend->logout(first, cb); }).value);
        const auto expired = profile(*backend, first);
        QCOMPARE(expired.error.code, QStringLiteral("AUTH_EXPIRED"));
        QCOMPARE(expired.error.message, QStringLiteral("登录状态已过期，请重新登录"));
        QVERIFY(expired.error.authenticationExpired);
        QVERIFY(!expired.error.retryable);
        // A failed call must deliver a default-constructed profile, so no account data remains
        // beside the error.
        QCOMPARE(expired.value, AccountProfile());
        // Logout ends only the session whose token it was given; the other session of the same
        // account goes on.
        QVERIFY(profile(*backend, second).ok);
        // Logging out an unknown token is no error.
        QVERIFY(awaitDelivered<bool>([&](auto cb) { backend->logout(QStringLiteral("nope"), cb); }).ok);
    }

    void smsSignInUsesEachCodeOnce()
    {
        const QString phone = QStringLiteral("13800138000");
        // No code has been requested yet, and an empty one must not count as a match for "none
        // issued".
        QCOMPARE(signIn(*backend, smsRequest(AuthMode::SmsLogin, phone, QString())).error.code,
                 QStringLiteral("INVALID_SMS_CODE"));
        QVERIFY(requestSms(*backend, phone).value);
        QVERIFY(signIn(*backend, smsRequest(AuthMode::SmsLogin, phone, QStringLiteral("804917"))).ok);
        // The same digits are sent again. The successful sign-in used the code up, so they fail
        // until another code is requested.
        QCOMPARE(signIn(*backend, smsRequest(AuthMode::SmsLogin, phone, QStringLiteral("804917"))).error.code,
                 QStringLiteral("INVALID_SMS_CODE"));
        // A code for a number no account has is issued, but signs in nobody.
        QVERIFY(requestSms(*backend, QStringLiteral("13900000000")).ok);
        QCOMPARE(signIn(*backend, smsRequest(AuthMode::SmsLogin, QStringLiteral("13900000000"),
                                             QStringLiteral("804917"))).error.code,
                 QStringLiteral("INVALID_SMS_CODE"));
    }

    void mobileNumbersAreChecked_data()
    {
        QTest::addColumn<QString>("mobile");
        QTest::addColumn<bool>("valid");
        QTest::newRow("valid") << "13912345678" << true;
        // Surrounding spaces are removed before the length is judged, so eleven digits with a
        // space on either side still pass.
        QTest::newRow("spaces around") << " 13912345678 " << true;
        // Has the right length, so only the second digit can be the reason for the refusal.
        QTest::newRow("second digit 2") << "12912345678" << false;
        QTest::newRow("ten digits") << "1391234567" << false;
        QTest::newRow("twelve digits") << "139123456789" << false;
        QTest::newRow("empty") << "" << false;
    }

    void mobileNumbersAreChecked()
    {
        QFETCH(QString, mobile);
        QFETCH(bool, valid);
        const auto result = requestSms(*backend, mobile);
        QCOMPARE(result.ok, valid);
        if (!valid) {
            QCOMPARE(result.error.code, QStringLiteral("INVALID_MOBILE"));
            QCOMPARE(result.error.message, QStringLiteral("请输入有效的 11 位手机号"));
        }
    }

    void registration_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("code");
        // Names are compared without regard to case, and an existing account's phone also counts
        // as taken.
        QTest::newRow("demo in other case") << "Demo" << "password1" << "ACCOUNT_EXISTS";
        QTest::newRow("demo phone") << "13800138000" << "password1" << "ACCOUNT_EXISTS";
        // Together with the last row this fixes the minimum: seven characters fail, the eight of
        // "password" pass.
        QTest::newRow("seven characters") << "alice" << "passwor" << "INVALID_REGISTRATION";
        // The name is trimmed before the check, so three spaces count as an empty account.
        QTest::newRow("blank account") << "   " << "password1" << "INVALID_REGISTRATION";
        QTest::newRow("new") << " alice " << "password" << "";
    }

    void registration()
    {
        QFETCH(QString, account);
        QFETCH(QString, password);
        QFETCH(QString, code);
        AuthRequest request = passwordRequest(account, password);
        // Only the mode tells registration from sign-in; both go through authenticate().
        request.mode = AuthMode::Register;
        const auto result = signIn(*backend, request);
        QCOMPARE(result.error.code, code);
        // Rows that expect an error end here, since there is no new account to inspect.
        if (!code.isEmpty())
            return;
        // The demo account holds fake-user-1, and init() made a fresh backend for this row, so the
        // first registration gets number 2.
        QCOMPARE(result.value.profile.userId, QStringLiteral("fake-user-2"));
        QCOMPARE(result.value.profile.username, QStringLiteral("alice"));
        QCOMPARE(result.value.profile.nickname, QStringLiteral("alice"));
        QCOMPARE(result.value.profile.balancePoints, 0);
        QCOMPARE(result.value.profile.meterPolicy.version, QStringLiteral("fake-policy-v1"));
        // Registration also opens a session: the returned token works without a separate sign-in.
        QVERIFY(profile(*backend, result.value.accessToken).ok);
        QVERIFY(signIn(*backend, passwordRequest(QStringLiteral("ALICE"), QStringLiteral("password"))).ok);
    }

    void passwordResetKeepsTheCodeAfterAShortPassword()
    {
        const QString phone = QStringLiteral("13800138000");
        QVERIFY(requestSms(*backend, phone).ok);
        const auto shortPassword = signIn(*backend, smsRequest(AuthMode::ResetPassword, phone, QStringLiteral("804917"),
                                                               QStringLiteral("1234567")));
        // The seven-character password is refused without using up the code. The next call
        // therefore succeeds with the same code and no second SMS request.
        QCOMPARE(shortPassword.error.code, QStringLiteral("INVALID_PASSWORD"));
        QVERIFY(signIn(*backend, smsRequest(AuthMode::ResetPassword, phone, QStringLiteral("804917"),
                                            QStringLiteral("new-password"))).ok);
        // A reset replaces the password, so the old one must stop working as the new one starts
        // to.
        QVERIFY(!signIn(*backend, passwordRequest(QStringLiteral("demo"), QStringLiteral("kite-harbor77"))).ok);
        QVERIFY(signIn(*backend, passwordRequest(QStringLiteral("demo"), QStringLiteral("new-password"))).ok);
    }

    void wechatIsNotSupported()
    {
        const auto url = awaitDelivered<QJsonObject>([&](auto cb) { backend->requestWechatLoginUrl(cb); });
        QCOMPARE(url.error.code, QStringLiteral("WECHAT_LOGIN_NOT_SUPPORTED"));
        QVERIFY(url.value.isEmpty());
        const auto session = awaitDelivered<AccountSession>([&](auto cb) { backend->requestWechatSession("c", cb); });
        QCOMPARE(session.error.code, QStringLiteral("WECHAT_SESSION_NOT_SUPPORTED"));
        // The two calls have different error codes but must share one message.
        QCOMPARE(session.error.message, url.error.message);
    }

    void nickname_data()
    {
        QTest::addColumn<QString>("nickname");
        QTest::addColumn<QString>("message");
        // The limit is inclusive: 32 characters are accepted, 33 are not. An empty message marks a
        // row that should succeed.
        QTest::newRow("32 characters") << QString(32, QLatin1Char('n')) << "";
        QTest::newRow("33 characters") << QString(33, QLatin1Char('n')) << "昵称不能超过 32 个字符";
        QTest::newRow("spaces only") << "   " << "昵称不能为空";
        QTest::newRow("trimmed") << "  小明 " << "";
    }

    void nickname()
    {
        QFETCH(QString, nickname);
        QFETCH(QString, message);
        const QString token = demoToken(*backend);
        const auto result = awaitDelivered<AccountFieldUpdate>([&](auto cb) { backend->updateNickname(token, nickname, cb); });
        QCOMPARE(result.error.message, message);
        // Reads the nickname back through a separate profile call, so the test covers what the
        // account holds and not just what the update replied.
        const QString stored = profile(*backend, token).value.nickname;
        if (message.isEmpty()) {
            QCOMPARE(result.value.userId, QStringLiteral("fake-user-1"));
            QCOMPARE(result.value.value, nickname.trimmed());
            QCOMPARE(stored, nickname.trimmed());
        } else {
            QCOMPARE(result.error.code, QStringLiteral("INVALID_NICKNAME"));
            // A refused update must leave the seeded nickname untouched.
            QCOMPARE(stored, QStringLiteral("泰沃测试用户"));
        }
    }

    void bindingAPhoneNeedsABindingCode()
    {
        const QString token = demoToken(*backend);
        const QString phone = QStringLiteral("13912345678");
        QVERIFY(requestSms(*backend, phone).ok);
        // Submits the fixed code each time, so the outcome depends on the number and on which
        // codes are outstanding, not on the digits.
        auto bind = [&](const QString &mobile) {
            return awaitDelivered<AccountFieldUpdate>([&](auto cb) {
                backend->bindPhone(token, mobile, QStringLiteral("804917"), cb);
            });
        };
        // The code issued above was for login. Codes are kept apart by purpose, so the same digits
        // for the same number do not allow binding.
        QCOMPARE(bind(phone).error.code, QStringLiteral("INVALID_SMS_CODE"));
        QCOMPARE(bind(QStringLiteral("1391234")).error.code, QStringLiteral("INVALID_MOBILE"));
        QVERIFY(awaitDelivered<bool>([&](auto cb) { backend->requestPhoneBindSms(token, phone, cb); }).ok);
        const auto bound = bind(phone);
        QVERIFY(bound.ok);
        QCOMPARE(bound.value.value, phone);
        QCOMPARE(profile(*backend, token).value.phone, phone);
        // The new phone signs in; the binding code is used up.
        QVERIFY(signIn(*backend, passwordRequest(phone, QStringLiteral("kite-harbor77"))).ok);
        QCOMPARE(bind(phone).error.code, QStringLiteral("INVALID_SMS_CODE"));
    }

    void identitiesAreSearchedInInsertionOrder()
    {
        // Accounts whose keys collide with the other's phone: the older one
        // always wins, whatever the hash seed of this process.
        for (int i = 0; i < 20; ++i) {
            // Twenty accounts make it unlikely that a hash container would happen to yield
            // insertion order. Each has its own password, which later shows which account was
            // matched.
            AuthRequest request = passwordRequest(QStringLiteral("user%1").arg(i), QStringLiteral("password%1").arg(i));
            request.mode = AuthMode::Register;
            QVERIFY(signIn(*backend, request).ok);
        }
        // Uses the number as an account name and registers it last, so it comes after user3 in the
        // search order.
        AuthRequest late = passwordRequest(QStringLiteral("13700000000"), QStringLiteral("password-late"));
        late.mode = AuthMode::Register;
        QVERIFY(signIn(*backend, late).ok);
        // Bind that number as the phone of user3, registered earlier.
        const QString token = signIn(*backend, passwordRequest(QStringLiteral("user3"), QStringLiteral("password3")))
                                  .value.accessToken;
        QVERIFY(awaitDelivered<bool>([&](auto cb) { backend->requestPhoneBindSms(token, "13700000000", cb); }).ok);
        QVERIFY(awaitDelivered<AccountFieldUpdate>([&](auto cb) {
                    backend->bindPhone(token, "13700000000", "804917", cb);
                }).ok);
        // The password decides the test: if the later account were found first, password3 would
        // not match and the sign-in would fail.
        const auto found = signIn(*backend, passwordRequest(QStringLiteral("13700000000"), QStringLiteral("password3")));
        QVERIFY(found.ok);
        QCOMPARE(found.value.profile.username, QStringLiteral("user3"));
    }

    void ledgerQueries_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("pageSize");
        // The filters are plain int columns that the test casts to the enums, which also allows a
        // value such as 9 that has no named meaning.
        QTest::addColumn<int>("filter");
        QTest::addColumn<int>("dateFilter");
        QTest::addColumn<QString>("keyword");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("total");
        QTest::addColumn<bool>("hasMore");
        const QStringList all{"L-004", "L-003", "L-001"};
        // Page 0 becomes 1 and page size 500 becomes 100; the query in the reply carries the
        // corrected values.
        QTest::newRow("clamped") << 0 << 500 << 0 << 0 << "" << all << 3 << false;
        QTest::newRow("recharge") << 1 << 30 << 2 << 0 << "" << QStringList{"L-001"} << 1 << false;
        // The keyword is trimmed for matching, yet the reply must return it as given, spaces
        // included.
        QTest::newRow("keyword text") << 1 << 30 << 0 << 0 << " 扣费 " << QStringList{"L-004"} << 1 << false;
        // The keyword also searches numbers: 4800 finds the balance on L-003, and the next row
        // finds L-004 by its signed amount. The two fit the demo balance: 4800 - 48 = 4752.
        QTest::newRow("keyword balance") << 1 << 30 << 0 << 0 << "4800" << QStringList{"L-003"} << 1 << false;
        QTest::newRow("keyword negative") << 1 << 30 << 0 << 0 << "-48" << QStringList{"L-004"} << 1 << false;
        // The date rows place the seeded records: L-004 is from today, L-003 from within the week,
        // and L-001 is older.
        QTest::newRow("week") << 1 << 30 << 0 << 3 << "" << QStringList{"L-004", "L-003"} << 2 << false;
        QTest::newRow("today") << 1 << 30 << 0 << 1 << "" << QStringList{"L-004"} << 1 << false;
        QTest::newRow("unknown date filter") << 1 << 30 << 0 << 9 << "" << all << 3 << false;
        // Two of three matches are shown, so hasMore is true. Total counts all matches, not the
        // records on the page.
        QTest::newRow("page 1 of 2") << 1 << 2 << 0 << 0 << "" << QStringList{"L-004", "L-003"} << 3 << true;
        QTest::newRow("page 2 of 2") << 2 << 2 << 0 << 0 << "" << QStringList{"L-001"} << 3 << false;
        // A page beyond the last is a success with no records, and the total stays 3.
        QTest::newRow("past the end") << 7 << 2 << 0 << 0 << "" << QStringList{} << 3 << false;
        // The offset would be 2147483646 * 100, too large for a 32-bit int. Overflow must not turn
        // it into a negative or valid position.
        QTest::newRow("huge page") << 2147483647 << 100 << 0 << 0 << "" << QStringList{} << 3 << false;
    }

    void ledgerQueries()
    {
        QFETCH(int, page);
        QFETCH(int, pageSize);
        QFETCH(int, filter);
        QFETCH(int, dateFilter);
        QFETCH(QString, keyword);
        QFETCH(QStringList, expected);
        QFETCH(int, total);
        QFETCH(bool, hasMore);
        LedgerQuery query;
        query.page = page;
        query.pageSize = pageSize;
        query.filter = LedgerFilter(filter);
        query.dateFilter = LedgerDateFilter(dateFilter);
        query.keyword = keyword;
        const auto result = ledger(*backend, demoToken(*backend), query);
        QVERIFY(result.ok);
        QCOMPARE(ledgerIds(result.value.records), expected);
        QCOMPARE(result.value.total, total);
        QCOMPARE(result.value.hasMore, hasMore);
        QCOMPARE(result.value.query.page, qMax(1, page));
        QCOMPARE(result.value.query.pageSize, qBound(1, pageSize, 100));
        QCOMPARE(result.value.query.keyword, keyword);
        // The balance and the expense sums are the same for every row, so they must not depend on
        // filter, keyword or page. Expenses are reported as positive numbers.
        QCOMPARE(result.value.balance, 4752);
        QCOMPARE(result.value.latestExpense, 48);
        QCOMPARE(result.value.todayExpense, 48);
        QCOMPARE(result.value.monthExpense, 48);
    }

    void armedFailures()
    {
        const QString token = demoToken(*backend);
        backend->failNext(QStringLiteral("profile"), QStringLiteral("first"), true, true);
        // Arming an operation again replaces the waiting failure instead of queueing a second: the
        // next call reports "second" and the one after succeeds.
        backend->failNext(QStringLiteral("profile"), QStringLiteral("second"), true, true);
        const auto failed = profile(*backend, token);
        QCOMPARE(failed.error.code, QStringLiteral("FAKE_PROFILE_FAILURE"));
        QCOMPARE(failed.error.message, QStringLiteral("second"));
        QVERIFY(!failed.error.retryable);
        QVERIFY(failed.error.authenticationExpired);
        QVERIFY(profile(*backend, token).ok);
        // The forced failure counts as a call too, so one failed and one successful fetch make 2.
        // Signing in adds nothing to this counter.
        QCOMPARE(backend->callCount(QStringLiteral("profile")), 2);
        QCOMPARE(backend->callCount(QStringLiteral("never")), 0);

        // Consulted before the session check; flags per operation.
        backend->failNext(QStringLiteral("ledger"), QStringLiteral("m"), false, false);
        // The token is unknown, so a session check made first would have answered AUTH_EXPIRED
        // instead.
        const auto ledgerFailure = ledger(*backend, QStringLiteral("unknown"), LedgerQuery());
        QCOMPARE(ledgerFailure.error.code, QStringLiteral("FAKE_LEDGER_FAILURE"));
        QVERIFY(ledgerFailure.error.retryable);
        backend->failNext(QStringLiteral("authentication-sms"), QStringLiteral("m"), true, true);
        const auto sms = requestSms(*backend, QStringLiteral("13912345678"));
        // The error code does not simply follow the operation name: authentication-sms reports
        // FAKE_SMS_FAILURE. This operation also leaves authenticationExpired false, although both
        // flags were passed as true, as for profile.
        QCOMPARE(sms.error.code, QStringLiteral("FAKE_SMS_FAILURE"));
        QVERIFY(!sms.error.retryable);
        QVERIFY(!sms.error.authenticationExpired);

        // An operation that consults no failure leaves it armed.
        backend->failNext(QStringLiteral("nickname"), QStringLiteral("m"), false, false);
        QVERIFY(awaitDelivered<AccountFieldUpdate>([&](auto cb) { backend->updateNickname(token, "x", cb); }).ok);
        FakeCommerceBackend::ForcedFailure armed;
        // Takes the failure directly, which proves that it was still armed. Taking it also clears
        // it, so the second attempt finds nothing.
        QVERIFY(backend->consumeFailure(QStringLiteral("nickname"), &armed));
        QCOMPARE(armed.message, QStringLiteral("m"));
        QVERIFY(!backend->consumeFailure(QStringLiteral("nickname"), nullptr));
        // Only the updateNickname call is counted; consumeFailure does not raise the counter.
        QCOMPARE(backend->callCount(QStringLiteral("nickname")), 1);
    }

    // A new policy is applied to accounts that already exist, here the demo account. One
    // registered afterwards still starts with the built-in fake-policy-v1.
    void meterPolicyReachesExistingAccounts()
    {
        BillingMeterPolicy policy;
        policy.cadCharsPerPage = 7;
        policy.version = QStringLiteral("v9");
        policy.takenAt = QDateTime(QDate(2026, 1, 2), QTime(3, 4), Qt::UTC);
        backend->setBillingMeterPolicy(policy);
        QCOMPARE(profile(*backend, demoToken(*backend)).value.meterPolicy, policy);
        AuthRequest request = passwordRequest(QStringLiteral("bob"), QStringLiteral("password"));
        request.mode = AuthMode::Register;
        QCOMPARE(signIn(*backend, request).value.profile.meterPolicy.version, QStringLiteral("fake-policy-v1"));
    }

    void deliveryIsLaterAndDroppedWithTheBackend()
    {
        // A negative delay is treated as 0.
        backend->setDelayMs(-5);
        int calls = 0;
        backend->logout(QStringLiteral("t"), [&calls](CommerceResult<bool>) { ++calls; });
        QCOMPARE(calls, 0); // a delay of 0 still answers from the event loop
        // Runs the event loop until the callback has arrived, or fails after the macro's timeout.
        QTRY_COMPARE(calls, 1);

        backend->setDelayMs(50);
        backend->logout(QStringLiteral("t"), [&calls](CommerceResult<bool>) { ++calls; });
        // Destroys the backend while its 50 ms answer is still pending. Waiting 120 ms goes well
        // past that moment, so a count still at 1 shows that the callback was dropped. The wait
        // also keeps the captured counter alive for a late call.
        backend.reset();
        QTest::qWait(120);
        QCOMPARE(calls, 1);
    }

private:
    // Replaced by init() before each test and row, so a test may reset it, as the delivery test
    // does.
    std::unique_ptr<FakeCommerceBackend> backend;
};

// Lets a runner create the test without seeing the class, which is defined only in this source
// file. The caller owns the returned object.
std::unique_ptr<QObject> makeFakeAccountTest()
{
    return std::make_unique<FakeAccountTest>();
}

#include "tst_FakeAccount.moc"
