// commercetool request against the loopback service, run as a process.

#include "CommerceTests.h"

#include "support/TestSupport.h"

using Reply = LoopbackHttpsServer::Reply;

namespace {

// The tool is looked up in the directory TestSupport reports, so it has to be built there before
// these tests run.
QString commercetool()
{
    return TestSupport::binDir() + QStringLiteral("/commercetool");
}

} // namespace

const QByteArray kToken = QByteArrayLiteral("tok-secret-123");

// The tool with the service's URL and CA; keys and tokens only in the environment.
TestSupport::ProcessResult runTool(const QUrl &base, const QStringList &args, const QStringList &env, bool trustRunCa)
{
    // Global options come before the command, so args has to begin with the command name. Tests of
    // the global options themselves call TestSupport::run directly.
    QStringList full{QStringLiteral("--base-url"), base.toString(), QStringLiteral("--app-key-env"),
                     QStringLiteral("TEST_COMMERCE_KEY")};
    // Leaving out this one option is all that trustRunCa changes, so a test with false differs
    // from the others in nothing but the trust in the server's certificate.
    if (trustRunCa)
        full << QStringLiteral("--ca-file") << LoopbackHttpsServer::caCertificateFile();
    QStringList environment{QStringLiteral("ZVK_COMMERCE_BASE_URL"), QStringLiteral("ZVK_COMMERCE_CA_FILE"),
                            QStringLiteral("ZVK_COMMERCE_APP_KEY"), QStringLiteral("TEST_COMMERCE_KEY=") + kAppKey,
                            QStringLiteral("TEST_COMMERCE_TOKEN=") + QString::fromLatin1(kToken)};
    // The caller's entries are appended after the fixed ones, so tests can add variables such as a
    // password without repeating the common set.
    return TestSupport::run(commercetool(), full + args, {}, 60000, environment + env);
}

class CommerceToolTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The options have to be complete before the server is constructed, which is why m_server
        // is a pointer filled in here.
        LoopbackHttpsServer::Options options;
        options.pathPrefix = kPrefix;
        m_server = std::make_unique<LoopbackHttpsServer>(options);
        QString error;
        QVERIFY2(m_server->start(&error), qPrintable(error));
    }

    // Clears the shared server's state before each test function and each data row, so the counts
    // and log indexes below refer to a single run of the tool.
    void init() { m_server->reset(); }

    void requestPrintsObservationAndRedactedValue()
    {
        // The id is larger than 2^53, the limit up to which a double holds each integer exactly;
        // as a double it would become 123456789012345680. The secrets sit at the top level, inside
        // an array element and inside a nested object, and the key name occurs in two spellings.
        m_server->enqueue(Reply::json(
            200, R"({"code":0,"data":{"id":123456789012345678,"accessToken":"abc",)"
                 R"("list":[{"apiKey":"k","api_key":"k","x":1.5}],"user":{"password":"p","name":"n"}}})"));
        const TestSupport::ProcessResult run =
            runTool(m_server->baseUrl(), {QStringLiteral("request"), QStringLiteral("POST"), QStringLiteral("/auth/login"),
                                          QStringLiteral("--token-env"), QStringLiteral("TEST_COMMERCE_TOKEN"),
                                          QStringLiteral("--body"), QStringLiteral(R"({"username":"u"})")});
        QCOMPARE(run.exitCode, 0);
        // The whole output is compared, so the observation line must come before the result line
        // and each must end in a newline. Members are in alphabetical order, as QJsonObject keeps
        // them, and not in the order of the reply.
        QCOMPARE(run.out,
                 QByteArray(R"({"observation":{"httpStatus":200,"kind":0,"message":"","requestSerial":1}})"
                            "\n"
                            R"({"ok":true,"value":{"accessToken":"[redacted]","id":123456789012345678,)"
                            R"("list":[{"apiKey":"[redacted]","api_key":"[redacted]","x":1.5}],)"
                            R"("user":{"name":"n","password":"[redacted]"}}})"
                            "\n"));
        QVERIFY(run.err.isEmpty());
        const QList<LoopbackHttpsServer::Request> log = m_server->requests();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].path, kPrefix + "/auth/login");
        // The body has to arrive byte for byte as it was given to --body.
        QCOMPARE(log[0].body, QByteArray(R"({"username":"u"})"));
        // The token's and the key's values were supplied through the environment, so these headers
        // show that the named variables were read.
        QCOMPARE(log[0].header("Authorization"), "Bearer " + kToken);
        QCOMPARE(log[0].header("X-App-Key"), kAppKey.toUtf8());
        QCOMPARE(log[0].header("X-Client-App"), QByteArray("telvocad"));
    }

    void failurePrintsCodeAndExitsOne()
    {
        // An HTTP error with a JSON body: its message member has to turn up in the observation, in
        // the result and on stderr.
        m_server->enqueue(Reply::json(401, R"({"message":"token expired"})"));
        const TestSupport::ProcessResult run =
            runTool(m_server->baseUrl(), {QStringLiteral("request"), QStringLiteral("GET"),
                                          QStringLiteral("/translation-billing/profile"), QStringLiteral("--token-env"),
                                          QStringLiteral("TEST_COMMERCE_TOKEN")});
        QCOMPARE(run.exitCode, 1);
        const QList<QByteArray> lines = run.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        // The kind is 0 as in the successful request: the service was reached, and the 401 shows
        // in httpStatus alone.
        QCOMPARE(lines[0], QByteArray(R"({"observation":{"httpStatus":401,"kind":0,"message":"token expired","requestSerial":1}})"));
        // A 401 sets authenticationExpired and leaves retryable false; the code is built from the
        // status number.
        QCOMPARE(lines[1], QByteArray(R"({"authenticationExpired":true,"code":"HTTP_401","message":"token expired","ok":false,"retryable":false})"));
        QCOMPARE(run.err, QByteArray("commercetool request: HTTP_401: token expired\n"));
        QVERIFY(!run.out.contains(kToken) && !run.err.contains(kToken));
    }

    // Refused before anything is sent: exit 2, nothing on stdout.
    void usageErrors_data()
    {
        // Each row spoils one thing in an otherwise plausible command line, and usageErrors runs
        // it against a live server.
        QTest::addColumn<QStringList>("args");
        QTest::newRow("unknown method") << QStringList{"request", "DELETE", "/x"};
        QTest::newRow("no path") << QStringList{"request", "GET"};
        // Valid JSON is not enough, since an array is refused as well; the next row covers text
        // that does not parse.
        QTest::newRow("body not an object") << QStringList{"request", "POST", "/x", "--body", "[1]"};
        QTest::newRow("body not JSON") << QStringList{"request", "POST", "/x", "--body", "{"};
        // The row depends on this variable being absent from the environment in which the tests
        // run.
        QTest::newRow("token variable empty") << QStringList{"request", "GET", "/x", "--token-env", "NO_SUCH_VARIABLE_X"};
        // A token cannot be given directly on the command line; --token-env, which names a
        // variable, is the option the tool knows.
        QTest::newRow("unknown option") << QStringList{"request", "GET", "/x", "--token", "abc"};
        QTest::newRow("unknown command") << QStringList{"nothing"};
    }

    void usageErrors()
    {
        QFETCH(QStringList, args);
        const TestSupport::ProcessResult run = runTool(m_server->baseUrl(), args);
        QCOMPARE(run.exitCode, 2);
        QVERIFY(run.out.isEmpty());
        QVERIFY(!run.err.isEmpty());
        // Counts connections and not requests, so even a handshake without a request would fail
        // the test.
        QCOMPARE(m_server->connectionCount(), 0);
    }

    void globalOptionErrors()
    {
        // Bypasses runTool, whose fixed options would come first. The bad value must be refused as
        // a usage error although the command behind it is well formed.
        const TestSupport::ProcessResult run = TestSupport::run(
            commercetool(), {QStringLiteral("--timeout-ms"), QStringLiteral("soon"), QStringLiteral("request"),
                             QStringLiteral("GET"), QStringLiteral("/x")});
        QCOMPARE(run.exitCode, 2);
        // A CA file that cannot be read ends the run with exit 2 and is not ignored in favour of
        // the system's certificates.
        const TestSupport::ProcessResult noCa = TestSupport::run(
            commercetool(), {QStringLiteral("--ca-file"), QStringLiteral("/nonexistent.pem"), QStringLiteral("request"),
                             QStringLiteral("GET"), QStringLiteral("/x")});
        QCOMPARE(noCa.exitCode, 2);
    }

    // Built as the application's backend: plain http is refused, nothing is
    // sent and so nothing observed.
    void httpIsRefused()
    {
        // Only the scheme is changed. Host and port still point at the test server, so a
        // connection attempt would be counted below.
        QUrl base = m_server->baseUrl();
        base.setScheme(QStringLiteral("http"));
        const TestSupport::ProcessResult run =
            runTool(base, {QStringLiteral("request"), QStringLiteral("GET"), QStringLiteral("/x")});
        // Exit 1 and not 2: the command line is well formed and the refusal comes as the result of
        // the request. The output is a single line because no observation precedes it.
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.out, QByteArray(R"({"authenticationExpired":false,"code":"HTTP_CONFIGURATION",)"
                                     R"("message":"账户后台必须使用 HTTPS","ok":false,"retryable":false})"
                                     "\n"));
        QCOMPARE(m_server->connectionCount(), 0);
    }

    // Without --ca-file the run's CA is not trusted by the tool's process.
    void untrustedWithoutCaFile()
    {
        // This reply would make the run succeed if the certificate were accepted, so the failure
        // below is due to the missing CA.
        m_server->enqueue(Reply::json(200, R"({"code":0})"));
        const TestSupport::ProcessResult run =
            runTool(m_server->baseUrl(), {QStringLiteral("request"), QStringLiteral("GET"), QStringLiteral("/x")}, {},
                    false);
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.out.contains(R"("code":"HTTP_INVALID_JSON")"));
        // Kind 1 marks an observation in which the service could not be reached, in contrast to
        // the 401 above with kind 0.
        QVERIFY(run.out.contains(R"("kind":1)"));
        // Checks requests and not connections, since a TCP connection can be opened before the TLS
        // handshake fails.
        QCOMPARE(m_server->requestCount(), 0);
    }

    void noAnswerWithinWait()
    {
        Reply silent;
        // The server takes the request and leaves it unanswered, so the tool's own wait has to end
        // the run.
        silent.never = true;
        m_server->enqueue(silent);
        // Called directly because --wait-ms is a global option. The key comes from
        // ZVK_COMMERCE_APP_KEY without --app-key-env, so this run also covers that variable as a
        // source.
        const TestSupport::ProcessResult waited = TestSupport::run(
            commercetool(),
            {QStringLiteral("--base-url"), m_server->baseUrl().toString(), QStringLiteral("--ca-file"),
             LoopbackHttpsServer::caCertificateFile(), QStringLiteral("--wait-ms"), QStringLiteral("300"),
             QStringLiteral("request"), QStringLiteral("GET"), QStringLiteral("/x")},
            {}, 60000, {QStringLiteral("ZVK_COMMERCE_APP_KEY=") + kAppKey});
        // A separate exit code lets a caller tell a missing answer from a failed operation (1) and
        // a usage error (2).
        QCOMPARE(waited.exitCode, 4);
        QVERIFY(waited.err.contains("no answer within 300 ms"));
    }

private:
    std::unique_ptr<LoopbackHttpsServer> m_server;
};

std::unique_ptr<QObject> makeCommerceToolTest()
{
    return std::make_unique<CommerceToolTest>();
}

#include "tst_CommerceTool.moc"
