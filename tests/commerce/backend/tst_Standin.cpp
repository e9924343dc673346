// The commerce stand-in: the offline backend served over loopback TLS and
// read back through the HTTPS client, by curl, and by commercetool against
// the commerce-standin process.

#include "ContractScenario.h"
#include "FakeBackendTests.h"

#include "support/CommerceStandin.h"
#include "support/EventWait.h"
#include "support/JsonLines.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

using namespace TelvoCommerce;

namespace {

// Lists the paths in the order requests() returns them, so a caller can check which route follows
// which by position.
QStringList requestPaths(LoopbackHttpsServer &server)
{
    QStringList paths;
    for (const LoopbackHttpsServer::Request &request : server.requests())
        paths.append(QString::fromUtf8(request.path));
    return paths;
}

// Leaves the mode at AuthRequest's default, while the register and reset tests fill in their own
// request. The account may be a user name or a phone number: the tests pass "demo" here as well as
// the phone used in the reset.
AuthRequest passwordSignIn(const QString &account, const QString &password)
{
    AuthRequest request;
    request.account = account;
    request.password = password;
    return request;
}

} // namespace

class StandinTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CommerceStandin> m_standin;
    // Declared after m_standin, so it is destroyed before it. startStandin() and cleanup() keep
    // the same order by hand: the client goes before the server it talks to.
    std::unique_ptr<HttpCommerceBackend> m_client;

    bool startStandin(CommerceStandin::Options options = {})
    {
        m_client.reset();
        m_standin = std::make_unique<CommerceStandin>(std::move(options));
        QString error;
        if (!m_standin->start(&error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        m_client = std::make_unique<HttpCommerceBackend>(m_standin->clientOptions());
        return true;
    }

    // Signs in to the demo account and hands back the token without looking at ok, so a caller
    // that depends on the sign-in itself has to check the token. Signing in is a real request: it
    // uses up a queued reply or an armed "authenticate" failure.
    QString signIn()
    {
        const AuthRequest request = passwordSignIn(QStringLiteral("demo"), QStringLiteral("kite-harbor77"));
        return awaitDelivered<AccountSession>([&](auto cb) { m_client->authenticate(request, cb); }).value.accessToken;
    }

private Q_SLOTS:
    // Qt Test runs this after each test function and each data row, also when a check has returned
    // early, so no backend state or open client reaches the next one.
    void cleanup()
    {
        m_client.reset();
        m_standin.reset();
    }

    // The same run on the offline backend and through HTTPS: the stand-in's
    // JSON must read back into the same records.
    void contractMatchesTheOfflineBackend()
    {
        FakeCommerceBackend fake;
        fake.setPaymentConfirmationPendingAttempts(2);
        const ContractRun offline = runContract(fake);
        checkContractRun(offline);
        // A failing check inside checkContractRun() returns only from that function, so the
        // failure has to be asked for here to stop the test.
        if (QTest::currentTestFailed())
            return;

        QVERIFY(startStandin());
        m_standin->withBackend([](FakeCommerceBackend &b) { b.setPaymentConfirmationPendingAttempts(2); });
        const ContractRun overHttps = runContract(*m_client);
        checkContractRun(overHttps);
        if (QTest::currentTestFailed())
            return;
        // Both runs have passed the same checks by now. This catches what those checks let through
        // but the trip through JSON changed.
        QCOMPARE(contractFields(overHttps), contractFields(offline));

        // Never on the wire.
        QVERIFY(offline.intent.value.localTest);
        QVERIFY(!overHttps.intent.value.localTest);
        // Invoices went to the short route first, then to the fallback.
        const QStringList paths = requestPaths(m_standin->server());
        // indexOf() gives -1 when the route is missing. Without the check that follows, the
        // fallback would then be looked for at index 0, and the failure would point at the wrong
        // thing.
        const qsizetype shortRoute = paths.indexOf(QStringLiteral("/relayhub/proxy/invoice/request"));
        QVERIFY(shortRoute >= 0);
        // The fallback has to be the very next request. value() yields an empty string past the
        // end, so a missing fallback fails the comparison and does not index out of range.
        QCOMPARE(paths.value(shortRoute + 1), QStringLiteral("/relayhub/proxy/translation-billing/invoice/request"));
        int settleCalls = 0;
        // The count is copied out and compared outside the callback, because a failing QCOMPARE
        // within a lambda leaves only the lambda.
        m_standin->withBackend([&settleCalls](FakeCommerceBackend &b) { settleCalls = b.callCount("billing-settle"); });
        QCOMPARE(settleCalls, 2);
    }

    // The raw wire, as another client sees it.
    void curlSeesTheEnvelope()
    {
        const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
        if (curl.isEmpty())
            QSKIP("curl is not installed");
        QVERIFY(startStandin());
        const QString base = m_standin->baseUrl().toString();
        // The -w format prints the status on a line of its own after the body, which is what
        // call() relies on to separate the two.
        const QStringList common{QStringLiteral("-s"), QStringLiteral("--cacert"), CommerceStandin::caCertificateFile(),
                                 QStringLiteral("-w"), QStringLiteral("\n%{http_code}")};
        const QString keyHeader = QStringLiteral("X-App-Key: ") + m_standin->appKey();
        // Holds no key header, so the same login can be sent with and without it and the key is
        // the only difference.
        const QStringList login{QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                                QStringLiteral("--data"),
                                QStringLiteral("{\"username\":\"demo\",\"password\":\"kite-harbor77\",\"terminal\":4}"),
                                base + QStringLiteral("/auth/login")};

        // Takes the first output line as the JSON body and the last as the status, so it needs the
        // body to be on one line. Output of {"code":0} and then 200 gives the pair 200 and that
        // object. When curl prints nothing, the split still has one empty element, which gives
        // status 0 and an empty object, and the comparisons fail.
        const auto call = [&](const QStringList &args) {
            const TestSupport::ProcessResult result = TestSupport::run(curl, common + args, {}, 30000);
            const QList<QByteArray> lines = result.out.split('\n');
            return qMakePair(lines.last().toInt(), QJsonDocument::fromJson(lines.first()).object());
        };
        const auto withKey = call(QStringList{QStringLiteral("-H"), keyHeader} + login);
        QCOMPARE(withKey.first, 200);
        // Success carries the number 0 while the refusals below carry text. QJsonValue compares
        // types too, so a "0" sent as text would fail here.
        QCOMPARE(withKey.second.value("code"), QJsonValue(0));
        QCOMPARE(withKey.second.value("data").toObject().value("token").toString(), QStringLiteral("fake-session-1"));

        // The user name and password are the ones just accepted, so the 403 can only come from the
        // missing key.
        const auto withoutKey = call(login);
        QCOMPARE(withoutKey.first, 403);
        QCOMPARE(withoutKey.second.value("code").toString(), QStringLiteral("APP_KEY_INVALID"));

        // The key is right but this token was not issued in this run. The answer is 401 with its
        // own code, which keeps a bad session apart from a bad key.
        const auto unknownToken = call({QStringLiteral("-H"), keyHeader, QStringLiteral("-H"),
                                        QStringLiteral("Authorization: Bearer fake-session-99"),
                                        base + QStringLiteral("/translation-billing/profile")});
        QCOMPARE(unknownToken.first, 401);
        QCOMPARE(unknownToken.second.value("code").toString(), QStringLiteral("TOKEN_EXPIRED"));

        const auto unknownPath = call({QStringLiteral("-H"), keyHeader, base + QStringLiteral("/no/such/route")});
        QCOMPARE(unknownPath.first, 404);
    }

    // The expired and retryable columns are used twice: they arm the failure in the offline
    // backend, and they are the flags expected in the client's error. Expired travels as 401 and
    // retryable as 503, and the client builds its code from that status. With neither flag the
    // offline code itself comes through.
    void offlineFailuresReachTheClient_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("expired");
        QTest::addColumn<bool>("retryable");
        QTest::addColumn<QString>("code");

        QTest::newRow("expired sign-in as 401") << "profile" << true << false << "HTTP_401";
        QTest::newRow("retryable as 503") << "ledger" << false << true << "HTTP_503";
        QTest::newRow("other with the offline code") << "profile" << false << false << "FAKE_PROFILE_FAILURE";
        QTest::newRow("sign-in refused") << "authenticate" << false << false << "FAKE_AUTH_FAILURE";
    }

    void offlineFailuresReachTheClient()
    {
        QFETCH(QString, operation);
        QFETCH(bool, expired);
        QFETCH(bool, retryable);
        QFETCH(QString, code);
        QVERIFY(startStandin());
        // Signing in has to come before failNext(). Otherwise the row that arms "authenticate"
        // would have its failure used up here, and the call under test would succeed.
        const QString token = signIn();
        QVERIFY(!token.isEmpty());
        const QString message = QStringLiteral("armed for the test");
        // Armed for one call only: the profile read at the end of the test succeeds with the same
        // token, even after the row that reported the sign-in as expired.
        m_standin->withBackend([&](FakeCommerceBackend &b) { b.failNext(operation, message, expired, retryable); });

        // The operation name picks the client call that should hit the armed failure. Names other
        // than profile and ledger end up in the sign-in branch, so a row for another operation
        // needs a branch of its own.
        CommerceError error;
        if (operation == QLatin1String("profile"))
            error = awaitDelivered<AccountProfile>([&](auto cb) { m_client->fetchProfile(token, cb); }).error;
        else if (operation == QLatin1String("ledger"))
            error = awaitDelivered<LedgerPage>([&](auto cb) { m_client->fetchLedger(token, LedgerQuery(), cb); }).error;
        else
            error = awaitDelivered<AccountSession>([&](auto cb) {
                        m_client->authenticate(passwordSignIn(QStringLiteral("demo"), QStringLiteral("kite-harbor77")),
                                               cb);
                    }).error;
        QCOMPARE(error.code, code);
        // The text given to failNext() has to arrive unchanged, whichever status or code carried
        // it.
        QCOMPARE(error.message, message);
        QCOMPARE(error.retryable, retryable);
        QCOMPARE(error.authenticationExpired, expired);
        // The next call is served again.
        QVERIFY(awaitDelivered<AccountProfile>([&](auto cb) { m_client->fetchProfile(token, cb); }).ok);
    }

    void scriptedRepliesGoFirst()
    {
        QVERIFY(startStandin());
        const QString token = signIn();
        // Queued after the sign-in, because the next request takes the reply whatever its path is.
        m_standin->server().enqueue(LoopbackHttpsServer::Reply::json(502, R"({"message":"gateway busy"})"));
        const auto busy = awaitDelivered<AccountProfile>([&](auto cb) { m_client->fetchProfile(token, cb); });
        QCOMPARE(busy.error.code, QStringLiteral("HTTP_502"));
        QVERIFY(busy.error.retryable);
        // Starts at -1 so that a callback that did not run cannot pass for a count of zero.
        int profileCalls = -1;
        m_standin->withBackend([&profileCalls](FakeCommerceBackend &b) { profileCalls = b.callCount("profile"); });
        // Zero calls shows that the scripted 502 was answered in front of the offline backend. The
        // profile read that follows finds the queue empty and gets through.
        QCOMPARE(profileCalls, 0);
        QVERIFY(awaitDelivered<AccountProfile>([&](auto cb) { m_client->fetchProfile(token, cb); }).ok);
    }

    // A reset over HTTPS is an SMS sign-in followed by a password change.
    void passwordResetWithTheConfiguredCode()
    {
        CommerceStandin::Options options;
        // Code and password are both set here, so the test shows that the options reach the
        // backend and does not lean on their defaults.
        options.backend.smsCode = QStringLiteral("246810");
        options.backend.demoPassword = QStringLiteral("first-pass-1");
        QVERIFY(startStandin(options));
        const QString phone = QStringLiteral("13800138000");
        QVERIFY(awaitDelivered<bool>([&](auto cb) { m_client->requestAuthenticationSms(phone, AuthMode::ResetPassword, cb); })
                    .value);
        AuthRequest reset;
        reset.mode = AuthMode::ResetPassword;
        reset.mobile = phone;
        reset.code = QStringLiteral("246810");
        reset.password = QStringLiteral("second-pass-2");
        // A reset ends in a signed-in session. The profile below shows that this phone belongs to
        // the demo account.
        const auto session = awaitDelivered<AccountSession>([&](auto cb) { m_client->authenticate(reset, cb); });
        QVERIFY2(session.ok, qPrintable(session.error.message));
        QCOMPARE(session.value.profile.username, QStringLiteral("demo"));

        // A session alone would also come from an SMS sign-in without a password change. Only the
        // old password failing and the new one working shows that the second step took place.
        const auto old = awaitDelivered<AccountSession>([&](auto cb) {
            m_client->authenticate(passwordSignIn(phone, QStringLiteral("first-pass-1")), cb);
        });
        QCOMPARE(old.error.code, QStringLiteral("INVALID_CREDENTIALS"));
        QVERIFY(awaitDelivered<AccountSession>([&](auto cb) {
                    m_client->authenticate(passwordSignIn(phone, QStringLiteral("second-pass-2")), cb);
                }).ok);
    }

    void registrationAndAccountFields()
    {
        QVERIFY(startStandin());
        AuthRequest registration;
        registration.mode = AuthMode::Register;
        // The padding is deliberate: the account has to come back as "kite-user", without the
        // spaces.
        registration.account = QStringLiteral("  kite-user ");
        registration.password = QStringLiteral("long-enough-1");
        registration.nickname = QStringLiteral("风筝");
        const auto session = awaitDelivered<AccountSession>([&](auto cb) { m_client->authenticate(registration, cb); });
        QVERIFY2(session.ok, qPrintable(session.error.message));
        QCOMPARE(session.value.profile.userId, QStringLiteral("fake-user-2"));
        QCOMPARE(session.value.profile.username, QStringLiteral("kite-user"));
        QCOMPARE(session.value.profile.balancePoints, 0);
        const QString token = session.value.accessToken;
        // The identical request, padding included, must now run into the account it has just
        // created.
        QCOMPARE(awaitDelivered<AccountSession>([&](auto cb) { m_client->authenticate(registration, cb); }).error.code,
                 QStringLiteral("ACCOUNT_EXISTS"));

        const auto nickname = awaitDelivered<AccountFieldUpdate>(
            [&](auto cb) { m_client->updateNickname(token, QStringLiteral(" 新昵称 "), cb); });
        QCOMPARE(nickname.value.userId, QStringLiteral("fake-user-2"));
        // The reply carries the nickname as stored, with the surrounding spaces removed.
        QCOMPARE(nickname.value.value, QStringLiteral("新昵称"));
        const QString phone = QStringLiteral("13900139000");
        QVERIFY(awaitDelivered<bool>([&](auto cb) { m_client->requestPhoneBindSms(token, phone, cb); }).value);
        // A wrong code is an ordinary refusal. It must not read as an expired sign-in, and it does
        // not spoil the binding: the right code is accepted straight afterwards for the same
        // phone.
        const auto wrongCode = awaitDelivered<AccountFieldUpdate>(
            [&](auto cb) { m_client->bindPhone(token, phone, QStringLiteral("000000"), cb); });
        QCOMPARE(wrongCode.error.code, QStringLiteral("INVALID_SMS_CODE"));
        QVERIFY(!wrongCode.error.authenticationExpired);
        QVERIFY(awaitDelivered<AccountFieldUpdate>([&](auto cb) {
                    m_client->bindPhone(token, phone, QStringLiteral("804917"), cb);
                }).ok);
        // Reads both fields back in a separate request, which shows that they were stored and not
        // merely echoed by the update calls.
        const auto profile = awaitDelivered<AccountProfile>([&](auto cb) { m_client->fetchProfile(token, cb); });
        QCOMPARE(profile.value.nickname, QStringLiteral("新昵称"));
        QCOMPARE(profile.value.phone, phone);
        QCOMPARE(awaitDelivered<QJsonObject>([&](auto cb) { m_client->requestWechatLoginUrl(cb); }).error.code,
                 QStringLiteral("WECHAT_LOGIN_NOT_SUPPORTED"));
    }

    void leaseAndMessagesFromTheOptions()
    {
        QVERIFY(startStandin());
        QString token = signIn();
        const auto offline =
            awaitDelivered<DeepSeekCredentialLease>([&](auto cb) { m_client->acquireDeepSeekCredential(token, cb); });
        QVERIFY(offline.ok);
        QVERIFY(offline.value.chatCompletionsUrl.host().endsWith(QLatin1String(".invalid")));
        QCOMPARE(offline.value.accountScope, QStringLiteral("fake-user-1"));
        QVERIFY(awaitDelivered<QList<AppStartupMessage>>([&](auto cb) { m_client->fetchStartupMessages(token, cb); })
                    .value.isEmpty());

        CommerceStandin::Options options;
        options.leaseUrl = QUrl(QStringLiteral("https://127.0.0.1:9/v1/chat/completions"));
        options.leaseKey = QByteArrayLiteral("sk-standin-test");
        // Has the shape of the service's own reply, an object with an "items" array. The client
        // turns each item into one AppStartupMessage.
        options.startupMessages = QJsonObject{
            {QStringLiteral("items"), QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("m-1")},
                                                             {QStringLiteral("title"), QStringLiteral("维护通知")},
                                                             {QStringLiteral("message"), QStringLiteral("今晚维护")}}}}};
        QVERIFY(startStandin(options));
        token = signIn();
        const auto lease =
            awaitDelivered<DeepSeekCredentialLease>([&](auto cb) { m_client->acquireDeepSeekCredential(token, cb); });
        QCOMPARE(lease.value.chatCompletionsUrl, options.leaseUrl);
        QCOMPARE(lease.value.apiKey, options.leaseKey);
        QCOMPARE(lease.value.model, QStringLiteral("deepseek-v4-flash"));
        const auto messages =
            awaitDelivered<QList<AppStartupMessage>>([&](auto cb) { m_client->fetchStartupMessages(token, cb); });
        // Must come before first(), which may not be called on an empty list.
        QCOMPARE(messages.value.size(), 1);
        QCOMPARE(messages.value.first().title, QStringLiteral("维护通知"));
    }

    // The process developers run, driven by commercetool.
    void commercetoolAgainstTheProcess()
    {
        QProcess standin;
        standin.start(TestSupport::binDir() + QStringLiteral("/commerce-standin"), {});
        QVERIFY(standin.waitForStarted(10000));
        // canReadLine() turns true only once a whole line has arrived, so readLine() below cannot
        // return half of the JSON.
        QVERIFY(QTest::qWaitFor([&standin] { return standin.canReadLine(); }, TestSupport::kEventWaitMs));
        // The first line of output is the process's only hand-over: the base URL, app key, CA file
        // and payment host all come from it.
        const QJsonObject start = QJsonDocument::fromJson(standin.readLine()).object();
        const QString appKey = start.value("appKey").toString();
        QCOMPARE(appKey.size(), 64);
        QVERIFY(QFile::exists(start.value("caFile").toString()));

        // Runs one commercetool command against the process, with the connection options in front
        // of the command. Key, password and token go through the environment, and the arguments
        // name only the variables. STANDIN_TOKEN is fixed in advance, which works because the
        // first sign-in on a fresh process yields fake-session-1.
        const auto tool = [&](const QStringList &args) {
            const QStringList global{QStringLiteral("--base-url"), start.value("baseUrl").toString(),
                                     QStringLiteral("--app-key-env"), QStringLiteral("STANDIN_KEY"),
                                     QStringLiteral("--ca-file"), start.value("caFile").toString()};
            const QStringList env{QStringLiteral("STANDIN_KEY=") + appKey,
                                  QStringLiteral("STANDIN_PASSWORD=kite-harbor77"),
                                  QStringLiteral("STANDIN_TOKEN=fake-session-1"),
                                  QStringLiteral("ZVK_COMMERCE_PAYMENT_HOSTS=") + start.value("paymentHost").toString()};
            const TestSupport::ProcessResult result =
                TestSupport::run(TestSupport::binDir() + QStringLiteral("/commercetool"), global + args, {}, 60000, env);
            // Only logs the tool's error output. The run goes on, and the caller's check on the
            // returned JSON is what fails.
            if (result.exitCode != 0)
                qWarning("%s", result.err.constData());
            return TestSupport::lastJsonLine(result.out);
        };
        // Has to be the first command: it creates the session that the fixed STANDIN_TOKEN refers
        // to.
        const QJsonObject session = tool({QStringLiteral("call"), QStringLiteral("sign-in"), QStringLiteral("--mode"),
                                          QStringLiteral("password"), QStringLiteral("--account"), QStringLiteral("demo"),
                                          QStringLiteral("--password-env"), QStringLiteral("STANDIN_PASSWORD")});
        QVERIFY(session.value("ok").toBool());
        const QStringList withToken{QStringLiteral("--token-env"), QStringLiteral("STANDIN_TOKEN")};
        const QJsonObject estimate = tool(QStringList{QStringLiteral("call"), QStringLiteral("estimate")} + withToken
                                          + QStringList{QStringLiteral("--scene"), QStringLiteral("cad"),
                                                        QStringLiteral("--units"), QStringLiteral("5000")});
        // A shortfall is reported as a negative balance and not as an error. At one point a unit
        // the balance before is -248 + 5000 = 4752.
        QCOMPARE(estimate.value("value").toObject().value("balanceAfter").toInteger(), -248);
        // The purchase runs in three steps, order, intent and confirm, tied together by the order
        // id taken from this reply.
        const QJsonObject order = tool(QStringList{QStringLiteral("call"), QStringLiteral("order")} + withToken
                                       + QStringList{QStringLiteral("--plan"), QStringLiteral("points-1000")});
        const QString orderId = order.value("value").toObject().value("id").toString();
        QCOMPARE(orderId, QStringLiteral("fake-order-1"));
        const QJsonObject intent = tool(QStringList{QStringLiteral("call"), QStringLiteral("intent")} + withToken
                                        + QStringList{QStringLiteral("--order"), orderId});
        QVERIFY(intent.value("ok").toBool());
        const QJsonObject paid = tool(QStringList{QStringLiteral("call"), QStringLiteral("confirm")} + withToken
                                      + QStringList{QStringLiteral("--order"), orderId});
        QVERIFY(paid.value("ok").toBool());
        const QJsonObject profile = tool(QStringList{QStringLiteral("call"), QStringLiteral("profile")} + withToken);
        // Agrees with the estimate above: 4752 points plus the 1000 bought make 5752, so the
        // estimate itself charged nothing.
        QCOMPARE(profile.value("value").toObject().value("balancePoints").toInteger(), 5752);

        // Closing stdin ends the run.
        standin.closeWriteChannel();
        QVERIFY(standin.waitForFinished(10000));
        // Checked before the exit code, which means something only after a normal exit.
        QCOMPARE(standin.exitStatus(), QProcess::NormalExit);
        QCOMPARE(standin.exitCode(), 0);
    }

    void processEndsOnSigtermAndRefusesBadOptions()
    {
        const QString program = TestSupport::binDir() + QStringLiteral("/commerce-standin");
        QProcess standin;
        standin.start(program, {});
        // The start line shows that the process is up. A SIGTERM that met the default action would
        // end it as a crash, and the exit status check below would fail.
        QVERIFY(QTest::qWaitFor([&standin] { return standin.canReadLine(); }, TestSupport::kEventWaitMs));
        standin.terminate();
        QVERIFY(standin.waitForFinished(10000));
        QCOMPARE(standin.exitStatus(), QProcess::NormalExit);
        QCOMPARE(standin.exitCode(), 0);

        // One case for each kind of refusal: a value left out, a port above 65535, a lease URL
        // that is not HTTPS, a message file that does not exist and an option that is not known.
        for (const QStringList &args : {QStringList{QStringLiteral("--port")},
                                        QStringList{QStringLiteral("--port"), QStringLiteral("70000")},
                                        QStringList{QStringLiteral("--lease-url"), QStringLiteral("http://plain.test/")},
                                        QStringList{QStringLiteral("--messages"), QStringLiteral("/no/such/file.json")},
                                        QStringList{QStringLiteral("--verbose"), QStringLiteral("1")}}) {
            const TestSupport::ProcessResult result = TestSupport::run(program, args, {}, 20000);
            QCOMPARE(result.exitCode, 2);
            // Nothing may appear on standard output, since a caller would take the first line
            // there for the start line.
            QVERIFY(result.out.isEmpty());
        }
    }
};

std::unique_ptr<QObject> makeStandinTest()
{
    return std::make_unique<StandinTest>();
}

#include "tst_Standin.moc"
