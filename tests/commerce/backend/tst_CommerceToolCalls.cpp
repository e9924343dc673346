// commercetool call OPERATION against scripted replies, run as a process: the
// printed record, what went on the wire, and that neither the token nor a
// password or code reaches stdout or stderr.

#include "CommerceTests.h"

#include <QJsonArray>
#include <QJsonObject>

using Reply = LoopbackHttpsServer::Reply;

namespace {

// Two leading spaces and one trailing space are deliberate: the sign-in row expects them in the
// request body unchanged, while the account name is trimmed.
const QByteArray kPassword = QByteArrayLiteral("  pass-secret-9 ");
// Handed over in TEST_CODE; calls() searches the output for it after each row.
const QByteArray kCode = QByteArrayLiteral("code-secret-77");

// Every member of `part` is in `whole` with the same value (objects compared
// member by member, arrays element by element, everything else exactly).
bool containsPart(const QJsonValue &whole, const QJsonValue &part)
{
    // Arrays are handled first, then scalars, then objects. The recursion goes through this
    // function at each level, so objects inside an array may also have more members than expected.
    if (part.isArray()) {
        const QJsonArray w = whole.toArray();
        const QJsonArray p = part.toArray();
        // toArray() gives an empty array for a value of another type. Without the isArray() test,
        // an expected [] would match the number 5, as both sizes are 0. The lengths must agree, so
        // an extra element fails even though an extra object member does not.
        if (!whole.isArray() || w.size() != p.size())
            return false;
        for (qsizetype i = 0; i < p.size(); ++i) {
            if (!containsPart(w.at(i), p.at(i)))
                return false;
        }
        return true;
    }
    // Scalars are compared with their type: the number 9 does not match the string "9", which the
    // rows use to check conversions.
    if (!part.isObject())
        return whole == part;
    // An expected {} matches an object with whatever members, but not a scalar, an array or a
    // missing value.
    if (!whole.isObject())
        return false;
    const QJsonObject w = whole.toObject();
    const QJsonObject p = part.toObject();
    for (auto it = p.begin(); it != p.end(); ++it) {
        // Stops at the first member that is missing or differs; members found just in whole are
        // not looked at, so rows can leave out what they do not care about.
        if (!w.contains(it.key()) || !containsPart(w.value(it.key()), it.value()))
            return false;
    }
    return true;
}

} // namespace

class CommerceToolCallsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        LoopbackHttpsServer::Options options;
        options.pathPrefix = kPrefix;
        m_server = std::make_unique<LoopbackHttpsServer>(options);
        QString error;
        QVERIFY2(m_server->start(&error), qPrintable(error));
    }

    // Runs before each data row too, so calls() can demand a log of exactly one request.
    void init() { m_server->reset(); }

    void calls_data()
    {
        // The columns run from input to effect: the arguments, the scripted reply, the expected
        // part of the printed value, then path, body and Authorization header as the server saw
        // them.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QByteArray>("value"); // a part of the printed value
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("bearer");
        // Shared by both sign-in rows. It names no username, so the one printed has to come from
        // the arguments.
        const QByteArray session = R"({"code":0,"data":{"token":"tok-secret-123","expiresAt":1700000000,)"
                                   R"("user":{"id":9,"nickname":"N","balance":12}}})";
        // The account " zhang " is trimmed for the request and the profile, the password is sent
        // with its spaces. The id 9 becomes the string "9", and 1700000000 is read as seconds
        // since 1970, giving 2023-11-14T22:13:20 UTC.
        QTest::newRow("sign-in password")
            << QStringList{"sign-in", "--mode", "password", "--account", " zhang ", "--password-env", "TEST_PASSWORD"}
            << session
            << QByteArray(R"({"accessToken":"[redacted]","expiresAt":"2023-11-14T22:13:20.000Z",)"
                          R"("profile":{"userId":"9","username":"zhang","nickname":"N","balancePoints":12}})")
            << QByteArray("/auth/login")
            << QByteArray(R"({"password":"  pass-secret-9 ","terminal":4,"username":"zhang"})") << false;
        // With SMS sign-in the mobile number takes the username's place in the profile. The area
        // code 86 is added by the tool, since no option supplies it.
        QTest::newRow("sign-in sms") << QStringList{"sign-in", "--mode", "sms", "--mobile", "138", "--code-env",
                                                    "TEST_CODE"}
                                     << session << QByteArray(R"({"profile":{"username":"138"}})")
                                     << QByteArray("/auth/sms/login")
                                     << QByteArray(R"({"areaCode":"86","code":"code-secret-77","mobile":"138",)"
                                                   R"("terminal":4})")
                                     << false;
        // The expected value is a bare true and not an object, the reason calls() wraps this
        // column in brackets before parsing. The mode reset is sent as scene 1.
        QTest::newRow("sms-code") << QStringList{"sms-code", "--mobile", " 138 ", "--mode", "reset"}
                                  << QByteArray("{}") << QByteArray("true") << QByteArray("/auth/sms/send-code")
                                  << QByteArray(R"({"areaCode":"86","mobile":"138","scene":1})") << false;
        // The authorization member is redacted although this operation needs no token. The empty
        // body column means that calls() leaves the body unchecked.
        QTest::newRow("wechat-url") << QStringList{"wechat-url"}
                                    << QByteArray(R"({"code":0,"data":{"state":"s","authorization":"x"}})")
                                    << QByteArray(R"({"state":"s","authorization":"[redacted]"})")
                                    << QByteArray("/auth/wechat-open-login-url?redirect=/&terminal=4") << QByteArray()
                                    << false;
        // The string "3" is converted to a number, and a gender missing from the reply gets its
        // default text.
        QTest::newRow("profile") << QStringList{"profile", "--token-env", "TEST_COMMERCE_TOKEN"}
                                 << QByteArray(R"({"code":0,"data":{"user":{"id":"u1"},"cadPerPage":"3"}})")
                                 << QByteArray(R"({"userId":"u1","cadPowerPerPage":3,"gender":"保密"})")
                                 << QByteArray("/translation-billing/profile") << QByteArray() << true;
        // The reply lists a before b, the output b before a: priority 1 goes ahead of the default
        // 0. Absent members are printed as empty strings or 0, and a reply without a code counts
        // as success.
        QTest::newRow("messages") << QStringList{"messages", "--token-env", "TEST_COMMERCE_TOKEN"}
                                  << QByteArray(R"({"data":{"items":[{"id":"a"},{"id":"b","priority":1}]}})")
                                  << QByteArray(R"([{"id":"b","priority":1,"buttonUrl":"","startsAt":"",)"
                                                R"("expiresAt":"","frequency":0,"title":"","message":"",)"
                                                R"("buttonText":""},{"id":"a","priority":0,"buttonUrl":"",)"
                                                R"("startsAt":"","expiresAt":"","frequency":0,"title":"",)"
                                                R"("message":"","buttonText":""}])")
                                  << QByteArray("/app-messages/latest?") << QByteArray() << true;
        // " Li " is trimmed before sending, and the printed value repeats what was sent, as the
        // reply holds just the user's id.
        QTest::newRow("nickname") << QStringList{"nickname", "--token-env", "TEST_COMMERCE_TOKEN", "--value", " Li "}
                                  << QByteArray(R"({"user":{"id":4}})")
                                  << QByteArray(R"({"userId":"4","value":"Li"})") << QByteArray("/user/update-field")
                                  << QByteArray(R"({"field":"nickname","value":"Li"})") << true;
        QTest::newRow("phone-sms") << QStringList{"phone-sms", "--token-env", "TEST_COMMERCE_TOKEN", "--mobile", "139"}
                                   << QByteArray("{}") << QByteArray("true") << QByteArray("/user/phone/send-code")
                                   << QByteArray(R"({"areaCode":"86","mobile":"139"})") << true;
        // An empty reply object is a success here. userId is then empty and the value is the
        // mobile number from the command line.
        QTest::newRow("phone-bind") << QStringList{"phone-bind", "--token-env", "TEST_COMMERCE_TOKEN", "--mobile",
                                                   "139", "--code-env", "TEST_CODE"}
                                    << QByteArray("{}") << QByteArray(R"({"userId":"","value":"139"})")
                                    << QByteArray("/user/phone/bind")
                                    << QByteArray(R"({"areaCode":"86","code":"code-secret-77","mobile":"139"})")
                                    << true;
        // The page size 500 is kept in the printed page, but the request asks for 100. Page 2
        // already reaches past the 40 records in total, so hasMore is false. The plus sign in the
        // keyword must be sent as %2B, because a bare + in a query can be read as a space.
        QTest::newRow("ledger") << QStringList{"ledger", "--token-env", "TEST_COMMERCE_TOKEN", "--page", "2",
                                               "--page-size", "500", "--filter", "translation", "--date", "week",
                                               "--keyword", "a+b"}
                                << QByteArray(R"({"records":[{"id":"r","scene":"dwg","pages":3,"power":-9}],)"
                                              R"("total":40,"summary":{"balance":91}})")
                                << QByteArray(R"({"page":2,"pageSize":500,"total":40,"hasMore":false,"balance":91,)"
                                              R"("records":[{"id":"r","category":1,"categoryLabel":"图纸翻译",)"
                                              R"("quantityText":"3 页","pointsDelta":-9,"billablePageCount":3,)"
                                              R"("description":"图纸翻译扣费"}]})")
                                << QByteArray("/translation-billing/account-records?page=2&pageSize=100"
                                              "&aggregation=folder&type=translation&businessType=translation"
                                              "&dateFilter=week&keyword=a%2Bb")
                                << QByteArray() << true;
    }

    void calls()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, reply);
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);
        QFETCH(bool, bearer);
        m_server->enqueue(Reply::json(200, reply));
        // Both secrets are set for each row, even where no option names them, so the search below
        // also covers operations that have no use for them.
        const TestSupport::ProcessResult run =
            runTool(m_server->baseUrl(), QStringList{QStringLiteral("call")} + args,
                    {QStringLiteral("TEST_PASSWORD=") + QString::fromLatin1(kPassword),
                     QStringLiteral("TEST_CODE=") + QString::fromLatin1(kCode)});
        // On failure this prints the tool's stderr, which says more than a bare exit code.
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY(run.err.isEmpty());
        // Exactly one line is expected: call prints the result without the observation line that
        // the request command puts in front.
        QVERIFY(run.out.endsWith('\n') && run.out.count('\n') == 1);
        const QJsonObject printed = QJsonDocument::fromJson(run.out).object();
        QCOMPARE(printed.value(QStringLiteral("ok")), QJsonValue(true));
        // The brackets turn the column into an array, so that a scalar such as true can be parsed
        // as a document; first() takes it out again.
        const QJsonValue expected = QJsonDocument::fromJson("[" + value + "]").array().first();
        QVERIFY2(containsPart(printed.value(QStringLiteral("value")), expected), run.out.constData());
        // The password is searched for without its outer spaces, so a trimmed copy in the output
        // is found as well.
        for (const QByteArray &secret : {kToken, kPassword.trimmed(), kCode}) {
            QVERIFY(!run.out.contains(secret));
            QVERIFY(!run.err.contains(secret));
        }
        const QList<LoopbackHttpsServer::Request> log = m_server->requests();
        QCOMPARE(log.size(), 1);
        // A prefix is enough, which lets the messages row stop at the question mark. The other
        // rows give the path as far as they want it checked.
        QVERIFY2(log[0].path.startsWith(QByteArray(kPrefix + path)), log[0].path.constData());
        // Parsing and printing again brings the body's members into alphabetical order, so the
        // columns have to list them that way.
        if (!body.isEmpty())
            QCOMPARE(compactJson(QJsonDocument::fromJson(log[0].body).object()), body);
        // Rows with bearer false require that no Authorization header was sent, although the
        // token's variable is set in each run.
        QCOMPARE(log[0].header("Authorization"), bearer ? QByteArray("Bearer " + kToken) : QByteArray());
    }

    void failuresAndUsage_data()
    {
        // Exit 2 rows expect an empty stdout; the row with exit 1 expects the complete failure
        // line.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::newRow("no token variable") << QStringList{"profile"} << 2 << QByteArray();
        // TEST_UNSET must not exist in the environment of the test run, or the row would get past
        // the token check.
        QTest::newRow("empty token variable") << QStringList{"profile", "--token-env", "TEST_UNSET"} << 2
                                              << QByteArray();
        QTest::newRow("unknown operation") << QStringList{"no-such-operation"} << 2 << QByteArray();
        QTest::newRow("bad mode") << QStringList{"sign-in", "--mode", "pin"} << 2 << QByteArray();
        // The token is valid here, so the filter is the one thing wrong with the command.
        QTest::newRow("bad filter") << QStringList{"ledger", "--token-env", "TEST_COMMERCE_TOKEN", "--filter", "x"}
                                    << 2 << QByteArray();
        // The service answers with code 0 and a user but without a token. Signing in must then
        // fail, as a session without a token could not be used.
        QTest::newRow("token missing in reply")
            << QStringList{"sign-in", "--mode", "password", "--account", "a", "--password-env", "TEST_PASSWORD"} << 1
            << QByteArray(R"({"authenticationExpired":false,"code":"AUTH_MISSING_TOKEN",)"
                          R"("message":"后台认证成功但未返回 token","ok":false,"retryable":false})"
                          "\n");
    }

    void failuresAndUsage()
    {
        QFETCH(QStringList, args);
        // Queued for each row, but meant for the sign-in row, which needs a successful answer that
        // lacks a token. A reply left over from a usage error must not reach the next row, which
        // init() takes care of.
        m_server->enqueue(Reply::json(200, R"({"code":0,"data":{"user":{"id":1}}})"));
        const TestSupport::ProcessResult run =
            runTool(m_server->baseUrl(), QStringList{QStringLiteral("call")} + args,
                    {QStringLiteral("TEST_PASSWORD=") + QString::fromLatin1(kPassword)});
        // QTEST compares with the column of that name, so exitCode and out need no QFETCH.
        QTEST(run.exitCode, "exitCode");
        QTEST(run.out, "out");
        // Failures of both kinds have to explain themselves on stderr; the next line makes sure
        // that the explanation quotes neither secret.
        QVERIFY(!run.err.isEmpty());
        QVERIFY(!run.err.contains(kToken) && !run.err.contains(kPassword.trimmed()));
    }

private:
    std::unique_ptr<LoopbackHttpsServer> m_server;
};

std::unique_ptr<QObject> makeCommerceToolCallsTest()
{
    return std::make_unique<CommerceToolCallsTest>();
}

#include "tst_CommerceToolCalls.moc"
