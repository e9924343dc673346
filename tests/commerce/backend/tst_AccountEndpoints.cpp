// The account operations against the loopback service: what goes on the wire
// (paths, methods, bodies, query items, bearer tokens) and how replies and
// failures reach the callback, including the password-reset chain.

#include "CommerceTests.h"
#include "support/EventWait.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSysInfo>

using namespace TelvoCommerce;
using Reply = LoopbackHttpsServer::Reply;
using Request = LoopbackHttpsServer::Request;

namespace {

// Feeds the initializer of m_server, so the prefix is set before initTestCase() starts the server.
// It is the same prefix that route() puts before the expected paths.
LoopbackHttpsServer::Options accountServerOptions()
{
    LoopbackHttpsServer::Options options;
    options.pathPrefix = kPrefix;
    return options;
}

// The callback of one call and the result it got.
template <typename T>
struct Answer
{
    // Shared with the callback, so a reply that comes after this Answer is gone still writes into
    // live memory. The optional stays empty until the callback has run, which keeps "no answer
    // yet" apart from a failed answer.
    std::shared_ptr<std::optional<CommerceResult<T>>> slot = std::make_shared<std::optional<CommerceResult<T>>>();

    CommerceCallback<T> callback() const
    {
        return [slot = slot](CommerceResult<T> result) { *slot = std::move(result); };
    }
    bool arrived() const { return slot->has_value(); }
    // Waits up to 20 s; a missing answer fails the comparison of `ok`.
    CommerceResult<T> wait() const
    {
        // The result of the wait can be dropped because value_or turns a timeout into a failure
        // with the code NO_ANSWER. Once the slot is filled, a further wait() returns at once with
        // a copy, so tests call it several times on one Answer.
        static_cast<void>(QTest::qWaitFor([this] { return arrived(); }, TestSupport::kEventWaitMs));
        return slot->value_or(CommerceResult<T>::failure(QStringLiteral("NO_ANSWER"), QString(), false, false));
    }
};

// A body that is not a JSON object comes out as an empty object, so it fails the later text
// comparison instead of stopping the test here.
QJsonObject bodyOf(const Request &request)
{
    return QJsonDocument::fromJson(request.body).object();
}

QByteArray route(const char *path)
{
    return kPrefix + path;
}

} // namespace

class AccountEndpointsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
    }

    // QtTest calls this before each test function and each data row. The request counts and log
    // indexes below rely on starting from zero, although one server serves the whole class.
    void init() { m_server.reset(); }

    // The mode numbers are cast to AuthMode. Expected bodies list their keys alphabetically
    // because compactJson() prints them that way. The user name column differs by mode: the SMS
    // row expects the phone number, the other two the entered name.
    void signInBodies_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("username"); // of the delivered profile
        QTest::newRow("password") << 0 << route("/auth/login")
                                  << QByteArray(R"({"password":"  p w  ","terminal":4,"username":"zhang"})")
                                  << "zhang";
        QTest::newRow("sms") << 1 << route("/auth/sms/login")
                             << QByteArray(R"({"areaCode":"86","code":"1234","mobile":"13800000000","terminal":4})")
                             << "13800000000";
        QTest::newRow("register")
            << 2 << route("/auth/register")
            << QByteArray(R"({"confirmPassword":"  p w  ","nickname":"Nick","password":"  p w  ","terminal":4,)"
                          R"("username":"zhang"})")
            << "zhang";
    }

    // Passwords go as entered, every other text trimmed; no bearer token.
    void signInBodies()
    {
        QFETCH(int, mode);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);
        // The token comes with a "Bearer " prefix that must be gone from the session: "Bearer T1"
        // is delivered as "T1".
        m_server.enqueue(Reply::json(200, R"({"code":0,"data":{"token":"Bearer T1","expiresAt":1700000000}})"));
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        // All rows send the same fully filled request, with blanks around each text. The exact
        // body comparison therefore also shows that fields a mode does not use, such as the
        // nickname at password sign-in, stay out of the body.
        const AuthRequest request{AuthMode(mode), QStringLiteral(" zhang "), QStringLiteral(" 13800000000 "),
                                  QStringLiteral("  p w  "), QStringLiteral(" Nick "), QStringLiteral(" 1234 ")};
        Answer<AccountSession> answer;
        backend.authenticate(request, answer.callback());
        // The callback must not run inside authenticate(); the answer may come only once the event
        // loop turns.
        QVERIFY(!answer.arrived());
        const CommerceResult<AccountSession> result = answer.wait();
        QVERIFY2(result.ok, qPrintable(result.error.code));
        QCOMPARE(result.value.accessToken, QStringLiteral("T1"));
        QCOMPARE(result.value.expiresAt, QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC));
        QTEST(result.value.profile.username, "username");
        // The reply names no user, so both names come from what was sent. In the register row the
        // nickname is "zhang" too, not the entered "Nick".
        QCOMPARE(result.value.profile.nickname, result.value.profile.username);
        const QList<Request> log = m_server.requests();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].method, QByteArray("POST"));
        QCOMPARE(log[0].path, path);
        QVERIFY(!log[0].hasHeader("Authorization"));
        // The body is parsed and printed again before comparing, so the key order on the wire does
        // not matter.
        QCOMPARE(compactJson(bodyOf(log[0])), body);
        // The integers travel as JSON integers.
        QVERIFY(log[0].body.contains("\"terminal\":4") && !log[0].body.contains("\"terminal\":\"4\""));
    }

    void signInWithoutToken()
    {
        // A "token" key that holds an object ends the search: the usable "accessToken" beside it
        // is not taken, and the sign-in fails although the HTTP status is 200.
        m_server.enqueue(Reply::json(200, R"({"code":0,"data":{"token":{"v":"x"},"accessToken":"A"}})"));
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        Answer<AccountSession> answer;
        backend.authenticate(AuthRequest{AuthMode::PasswordLogin, QStringLiteral("a"), {}, QStringLiteral("p"), {}, {}},
                             answer.callback());
        const CommerceResult<AccountSession> result = answer.wait();
        QCOMPARE(result.error.code, QStringLiteral("AUTH_MISSING_TOKEN"));
        QVERIFY(result.value.accessToken.isEmpty());
    }

    // SMS sign-in, then the password change with the new session's token.
    void resetChain_data()
    {
        QTest::addColumn<int>("changeStatus");
        QTest::addColumn<QByteArray>("changeBody");
        QTest::addColumn<QString>("code"); // empty: success
        QTest::addColumn<QString>("message");
        // The accepted change answers with data false and still counts as success, so the payload
        // of this second reply does not decide the outcome.
        QTest::newRow("change accepted") << 200 << QByteArray(R"({"code":0,"data":false})") << "" << "";
        QTest::newRow("change refused") << 400 << QByteArray(R"({"message":"密码太弱"})") << "HTTP_400" << "密码太弱";
    }

    void resetChain()
    {
        QFETCH(int, changeStatus);
        QFETCH(QByteArray, changeBody);
        QFETCH(QString, code);
        // Replies are served in the order queued: the first answers the SMS sign-in, the second
        // the password change.
        m_server.enqueue(Reply::json(200, R"({"data":{"accessToken":"NEW","user":{"id":5,"nickname":"N"}}})"));
        m_server.enqueue(Reply::json(changeStatus, changeBody));
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        Answer<AccountSession> answer;
        // The fields are mode, user name, phone, password, nickname and code. In this mode the
        // password is the new one and the user name stays empty, because the phone and the code
        // identify the account.
        backend.authenticate(AuthRequest{AuthMode::ResetPassword, {}, QStringLiteral(" 138 "),
                                         QStringLiteral(" new pass "), {}, QStringLiteral(" 99 ")},
                             answer.callback());
        const CommerceResult<AccountSession> result = answer.wait();
        const QList<Request> log = m_server.requests();
        // One call with one callback stands for two requests; the answer arrives only after the
        // second one has finished.
        QCOMPARE(log.size(), 2);
        QCOMPARE(log[0].path, route("/auth/sms/login"));
        QVERIFY(!log[0].hasHeader("Authorization"));
        QCOMPARE(log[1].method, QByteArray("POST"));
        QCOMPARE(log[1].path, route("/auth/change-password"));
        // The change is authorized by the token that the sign-in reply has just delivered, while
        // the sign-in itself went out without one.
        QCOMPARE(log[1].header("Authorization"), QByteArray("Bearer NEW"));
        // The new password goes into both fields with its blanks kept: " new pass " is a different
        // password from "new pass".
        QCOMPARE(compactJson(bodyOf(log[1])), QByteArray(R"({"confirmPassword":" new pass ","newPassword":" new pass "})"));
        if (code.isEmpty()) {
            QVERIFY(result.ok);
            QCOMPARE(result.value.accessToken, QStringLiteral("NEW"));
            // The numeric id 5 is delivered as text. The reply has no user name, so the trimmed
            // phone "138" stands in for it, while the nickname comes from the reply.
            QCOMPARE(result.value.profile.userId, QStringLiteral("5"));
            QCOMPARE(result.value.profile.username, QStringLiteral("138"));
            QCOMPARE(result.value.profile.nickname, QStringLiteral("N"));
        } else {
            // A refused change fails the whole reset even though the sign-in worked. The session
            // is withheld, so the caller gets the error of the change and no token.
            QVERIFY(!result.ok);
            QCOMPARE(result.error.code, code);
            QTEST(result.error.message, "message");
            QVERIFY(result.value.accessToken.isEmpty());
        }
    }

    void failedResetSignInSendsNoChange()
    {
        m_server.enqueue(Reply::json(401, R"({"message":"验证码错误"})"));
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        Answer<AccountSession> answer;
        backend.authenticate(AuthRequest{AuthMode::ResetPassword, {}, QStringLiteral("138"), QStringLiteral("p"), {},
                                         QStringLiteral("1")},
                             answer.callback());
        const CommerceResult<AccountSession> result = answer.wait();
        QCOMPARE(result.error.code, QStringLiteral("HTTP_401"));
        QCOMPARE(result.error.message, QStringLiteral("验证码错误"));
        // Status 401 marks the error as an expired authentication even for a sign-in that carried
        // no token.
        QVERIFY(result.error.authenticationExpired);
        // A second request would need the event loop to reach the server. Without this pause the
        // count could be taken before such a request had arrived.
        QTest::qWait(50);
        QCOMPARE(m_server.requestCount(), 1);
    }

    void smsCodeForEveryMode()
    {
        // A handler answers any number of requests alike, which suits the loop over the four
        // modes. The bare "{}" has neither code nor data and still has to count as success.
        m_server.setHandler([](const Request &) { return Reply::json(200, "{}"); });
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        for (int mode = 0; mode < 4; ++mode) {
            Answer<bool> answer;
            backend.requestAuthenticationSms(QStringLiteral(" 13800000000 "), AuthMode(mode), answer.callback());
            const CommerceResult<bool> result = answer.wait();
            QVERIFY(result.ok && result.value);
        }
        for (const Request &request : m_server.requests()) {
            QCOMPARE(request.path, route("/auth/sms/send-code"));
            QVERIFY(!request.hasHeader("Authorization"));
            QCOMPARE(compactJson(bodyOf(request)), QByteArray(R"({"areaCode":"86","mobile":"13800000000","scene":1})"));
        }
        // The loop above would also pass on an empty log, so the count shows that each of the four
        // calls sent its request.
        QCOMPARE(m_server.requestCount(), 4);
    }

    void wechat()
    {
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        // The three replies belong to the two login address requests and the session request, in
        // that order. Data that is an array instead of an object is no failure; it is delivered as
        // an empty object.
        m_server.enqueue(Reply::json(200, R"({"code":0,"data":["not","an","object"]})"));
        m_server.enqueue(Reply::json(200, R"({"code":0,"data":{"url":"https:\/\/open.example\/x","state":"s"}})"));
        m_server.enqueue(Reply::json(200, R"({"data":{"token":"W"}})"));
        Answer<QJsonObject> array;
        backend.requestWechatLoginUrl(array.callback());
        QVERIFY(array.wait().ok);
        QVERIFY(array.wait().value.isEmpty());
        Answer<QJsonObject> object;
        backend.requestWechatLoginUrl(object.callback());
        QCOMPARE(object.wait().value.value(QStringLiteral("state")).toString(), QStringLiteral("s"));
        Answer<AccountSession> session;
        backend.requestWechatSession(QStringLiteral(" a&b c+d "), session.callback());
        const CommerceResult<AccountSession> result = session.wait();
        QVERIFY(result.ok);
        // The session reply carries only a token, so the fixed identity "wechat" fills both names.
        QCOMPARE(result.value.profile.username, QStringLiteral("wechat"));
        QCOMPARE(result.value.profile.nickname, QStringLiteral("wechat"));
        const QList<Request> log = m_server.requests();
        QCOMPARE(log[0].method, QByteArray("GET"));
        QCOMPARE(log[0].path, route("/auth/wechat-open-login-url?redirect=/&terminal=4"));
        // The code is trimmed first and then percent-encoded: " a&b c+d " becomes a%26b%20c%2Bd.
        // An unescaped & would start a new query item, and a bare + could be read as a blank.
        QCOMPARE(log[2].path, route("/auth/oauth/session?code=a%26b%20c%2Bd"));
        for (const Request &request : log)
            QVERIFY(!request.hasHeader("Authorization"));
    }

    // The sign-out is local: nothing sent, no serial taken, still answered
    // from the event loop.
    void logoutSendsNothing()
    {
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        // An empty token is accepted as well; signing out without a session succeeds in the same
        // way.
        for (const QString &token : {QStringLiteral("tok"), QString()}) {
            Answer<bool> answer;
            backend.logout(token, answer.callback());
            QVERIFY(!answer.arrived());
            const CommerceResult<bool> result = answer.wait();
            QVERIFY(result.ok && result.value);
        }
        QCOMPARE(m_server.connectionCount(), 0);
        m_server.enqueue(Reply::json(200, "{}"));
        // This is the backend's first real request. Serial 1 shows that the two sign-outs before
        // it did not use up a number.
        QCOMPARE(sendRequest(backend, QStringLiteral("/x")).observations.value(0).requestSerial, quint64(1));
    }

    void profile()
    {
        // The balance is text with a thousands separator and sits inside the user object, while
        // the page price sits beside that object. Both have to be found: "1,500" gives 1500 and
        // cadPerPage gives 4.
        m_server.enqueue(Reply::json(200, R"({"code":200,"data":{"user":{"id":"u1","balance":"1,500"},"cadPerPage":4}})"));
        m_server.enqueue(Reply::json(401, R"({"message":"token expired"})"));
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        Answer<AccountProfile> answer;
        backend.fetchProfile(QStringLiteral("TOK"), answer.callback());
        const CommerceResult<AccountProfile> result = answer.wait();
        QVERIFY(result.ok);
        QCOMPARE(result.value.userId, QStringLiteral("u1"));
        QCOMPARE(result.value.balancePoints, 1500);
        QCOMPARE(result.value.cadPowerPerPage, 4);
        Answer<AccountProfile> expired;
        backend.fetchProfile(QStringLiteral("TOK"), expired.callback());
        const CommerceResult<AccountProfile> failed = expired.wait();
        QVERIFY(!failed.ok && failed.error.authenticationExpired);
        // A failed call delivers a default profile, so no values of the earlier success leak into
        // it.
        QCOMPARE(failed.value, AccountProfile());
        const QList<Request> log = m_server.requests();
        QCOMPARE(log[0].method, QByteArray("GET"));
        QCOMPARE(log[0].path, route("/translation-billing/profile"));
        QCOMPARE(log[0].header("Authorization"), QByteArray("Bearer TOK"));
    }

    // An empty client name and "telvocad" both map to the id "telvocad-translator"; another name
    // is sent as it is. An empty version leaves its query item out.
    void messageQuery_data()
    {
        QTest::addColumn<QString>("clientApp");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("appId");
        QTest::newRow("application") << "telvocad" << "0.9.025" << "telvocad-translator";
        QTest::newRow("empty client") << "" << "" << "telvocad-translator";
        QTest::newRow("other client") << "Telvo CAD/β+" << "1.0 beta" << "Telvo CAD/β+";
    }

    void messageQuery()
    {
        QFETCH(QString, clientApp);
        QFETCH(QString, version);
        QFETCH(QString, appId);
        HttpCommerceBackendOptions options = commerceOptions(m_server.baseUrl());
        options.clientApp = clientApp;
        options.clientVersion = version;
        HttpCommerceBackend backend(options);
        // The backend filters messages by the current time, so the expired one is dated from the
        // clock: its end lies 3600 seconds back. Of the two that remain, "b" with priority 2 comes
        // before "a".
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        m_server.enqueue(Reply::json(
            200, QStringLiteral(R"({"data":{"items":[{"id":"old","endAt":%1},{"id":"a"},{"id":"b","priority":2}]}})")
                     .arg(now - 3600)
                     .toUtf8()));
        Answer<QList<AppStartupMessage>> answer;
        backend.fetchStartupMessages(QStringLiteral("TOK"), answer.callback());
        const CommerceResult<QList<AppStartupMessage>> result = answer.wait();
        QVERIFY(result.ok);
        QCOMPARE(result.value.size(), 2);
        QCOMPARE(result.value[0].id, QStringLiteral("b"));

        // The path is compared as one string, so the order of the query items counts. The
        // architecture is that of the machine running the test and cannot be a constant.
        QByteArray expected = "appId=" + QUrl::toPercentEncoding(appId) + "&channel=stable&platform=macos&arch="
                              + QUrl::toPercentEncoding(QSysInfo::currentCpuArchitecture());
        if (!version.isEmpty())
            expected += "&version=" + QUrl::toPercentEncoding(version);
        const Request request = m_server.requests().value(0);
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer TOK"));
        QCOMPARE(request.path, route("/app-messages/latest?") + expected);
        // Checks the encoding against a literal, since the expected text above is itself made with
        // QUrl. The comparison is case-sensitive, so "telvocad" does not enter this branch.
        if (clientApp.startsWith(QLatin1String("Telvo")))
            QVERIFY(request.path.contains("appId=Telvo%20CAD%2F%CE%B2%2B&"));
    }

    void accountFields()
    {
        // The delivered value is the trimmed text that was sent, not the nickname in the reply;
        // only the user id, 42, is taken from there.
        m_server.enqueue(Reply::json(200, R"({"data":{"user":{"id":42,"nickname":"ignored"}}})"));
        m_server.enqueue(Reply::json(200, ""));
        // Here "user" is a string, so the id comes from the "uid" beside it.
        m_server.enqueue(Reply::json(200, R"({"code":0,"data":{"user":"x","uid":"u7"}})"));
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        Answer<AccountFieldUpdate> nickname;
        backend.updateNickname(QStringLiteral("TOK"), QStringLiteral("  New Name "), nickname.callback());
        QCOMPARE(nickname.wait().value.userId, QStringLiteral("42"));
        QCOMPARE(nickname.wait().value.value, QStringLiteral("New Name"));
        Answer<bool> sms;
        backend.requestPhoneBindSms(QStringLiteral("TOK"), QStringLiteral(" 139 "), sms.callback());
        // An empty body is no JSON: the transport's failure is passed on.
        QCOMPARE(sms.wait().error.code, QStringLiteral("HTTP_INVALID_JSON"));
        QVERIFY(!sms.wait().value);
        // The bind reply is still waiting in the queue, so this one is served after it and answers
        // the second SMS request.
        m_server.enqueue(Reply::json(200, "{}"));
        Answer<AccountFieldUpdate> bind;
        backend.bindPhone(QStringLiteral("TOK"), QStringLiteral(" 139 "), QStringLiteral(" 0000 "), bind.callback());
        QCOMPARE(bind.wait().value.userId, QStringLiteral("u7"));
        QCOMPARE(bind.wait().value.value, QStringLiteral("139"));
        Answer<bool> smsAgain;
        backend.requestPhoneBindSms(QStringLiteral("TOK"), QStringLiteral("139"), smsAgain.callback());
        QVERIFY(smsAgain.wait().ok && smsAgain.wait().value);

        const QList<Request> log = m_server.requests();
        QCOMPARE(log.size(), 4);
        QCOMPARE(log[0].method, QByteArray("PATCH"));
        QCOMPARE(log[0].path, route("/user/update-field"));
        QCOMPARE(compactJson(bodyOf(log[0])), QByteArray(R"({"field":"nickname","value":"New Name"})"));
        QCOMPARE(log[1].method, QByteArray("POST"));
        QCOMPARE(log[1].path, route("/user/phone/send-code"));
        QCOMPARE(compactJson(bodyOf(log[1])), QByteArray(R"({"areaCode":"86","mobile":"139"})"));
        QCOMPARE(log[2].path, route("/user/phone/bind"));
        QCOMPARE(compactJson(bodyOf(log[2])), QByteArray(R"({"areaCode":"86","code":"0000","mobile":"139"})"));
        for (const Request &request : log)
            QCOMPARE(request.header("Authorization"), QByteArray("Bearer TOK"));
    }

    void ledger()
    {
        // The records lie inside "page", while the total and the summary with the balance lie
        // beside it, so each part is looked up separately.
        m_server.enqueue(Reply::json(
            200, R"({"code":0,"data":{"page":{"records":[{"id":"r1","scene":"cad","files":2,"deductedPower":-6}]},)"
                 R"("total":61,"summary":{"balance":94}}})"));
        m_server.enqueue(Reply::json(500, R"({"message":"busy"})"));
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        // The page size exceeds what the service is asked for. The request carries 100, while the
        // delivered page keeps the caller's 500.
        const LedgerQuery query{2, 500, LedgerFilter::Recharge, LedgerDateFilter::Month, QStringLiteral(" 图 纸 ")};
        Answer<LedgerPage> answer;
        backend.fetchLedger(QStringLiteral("TOK"), query, answer.callback());
        const CommerceResult<LedgerPage> result = answer.wait();
        QVERIFY(result.ok);
        QCOMPARE(result.value.query.pageSize, 500);
        QCOMPARE(result.value.records.size(), 1);
        QCOMPARE(result.value.records[0].quantityText, QStringLiteral("2 文件"));
        QCOMPARE(result.value.records[0].pointsDelta, -6);
        QCOMPARE(result.value.total, 61);
        // Page 2 of 500 rows as passed already covers 61 entries.
        QVERIFY(!result.value.hasMore);
        QCOMPARE(result.value.balance, 94);
        const Request request = m_server.requests().value(0);
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer TOK"));
        // The keyword loses its outer blanks but keeps the inner one, which travels as %20. The
        // filter is sent under two keys with the same word.
        QCOMPARE(request.path, route("/translation-billing/account-records?page=2&pageSize=100&aggregation=folder"
                                     "&type=recharge&businessType=recharge&dateFilter=month"
                                     "&keyword=%E5%9B%BE%20%E7%BA%B8"));

        Answer<LedgerPage> failed;
        backend.fetchLedger(QStringLiteral("TOK"), query, failed.callback());
        const CommerceResult<LedgerPage> failure = failed.wait();
        QCOMPARE(failure.error.code, QStringLiteral("HTTP_500"));
        QVERIFY(failure.error.retryable);
        // On failure the value is a default page: its size is 30, not the 500 asked for. A caller
        // that needs the query after an error has to keep its own copy.
        QCOMPARE(failure.value.query.pageSize, 30);
        QVERIFY(failure.value.records.isEmpty());
    }

private:
    LoopbackHttpsServer m_server{accountServerOptions()};
};

std::unique_ptr<QObject> makeAccountEndpointsTest()
{
    return std::make_unique<AccountEndpointsTest>();
}

#include "tst_AccountEndpoints.moc"
