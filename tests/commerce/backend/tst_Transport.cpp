// The HTTPS transport against the loopback service: the table of outcomes,
// TLS verification, what goes on the wire, time-out, size limit and the
// not-found fallback.

#include "CommerceTests.h"

#include "support/EventWait.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTcpServer>

using namespace TelvoCommerce;
using Method = HttpCommerceBackend::Method;
using Reply = LoopbackHttpsServer::Reply;

namespace {

// The four servers of this test differ only in their transport. They share the path prefix, so a
// base URL can be swapped without touching the expected paths.
LoopbackHttpsServer::Options prefixed(LoopbackHttpsServer::Transport transport = LoopbackHttpsServer::Transport::Tls)
{
    LoopbackHttpsServer::Options options;
    options.transport = transport;
    options.pathPrefix = kPrefix;
    return options;
}

// Port 0 lets the system choose a free port. The number has to be read while the probe still
// listens, since serverPort() gives 0 after close(). With the probe closed, a connection to that
// port is refused.
quint16 refusedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

// The four servers start once and serve all tests. A test scripts the replies with enqueue() for
// one request or setHandler() for any number, builds its own HttpCommerceBackend on a server's
// base URL, and then compares both sides: the delivered result with its observations, and what the
// server counted.
class TransportTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // If a server does not start, the failed check here makes Qt Test skip the tests, so they need
    // not ask whether the servers are up.
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
        QVERIFY2(m_elsewhere.start(&error), qPrintable(error));
        QVERIFY2(m_untrusted.start(&error), qPrintable(error));
        QVERIFY2(m_plain.start(&error), qPrintable(error));
    }

    // Runs before each test function and each data row. The tests compare absolute counts, such as
    // exactly one request or no connection at all, and those hold only when nothing is left over
    // from the row before.
    void init()
    {
        m_server.reset();
        m_elsewhere.reset();
        m_untrusted.reset();
        m_plain.reset();
    }

    // Each row gives what the service sends and what the client must make of it. The groups go
    // from accepted envelopes and business failures inside HTTP 200 to HTTP errors, bodies that
    // are not usable JSON, redirects and connections without a reply.
    void outcomes_data()
    {
        // Besides -1 there is -2, for a service that takes the request and closes the connection
        // without an answer.
        QTest::addColumn<int>("status"); // -1: nothing listens
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("headers"); // "Name: value" lines; Content-Type is application/json unless named
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("retryable");
        QTest::addColumn<bool>("expired");
        // The numeric kind of the connectivity observation. The rows expect 2 for HTTP 502 and
        // 503, 1 when no reply came at all, and 0 for the rest, including 500 and 401.
        QTest::addColumn<int>("kind");
        // Empty for successes, for business failures inside HTTP 200 and for rejected redirects.
        // In the other rows it repeats the error message.
        QTest::addColumn<QString>("observed"); // observation message

        // Empty, so outcomes() finds no header line to add and keeps the content type that
        // Reply::json() sets.
        const QByteArray json;
        const auto success = [&](const char *name, int status, const QByteArray &body, const QByteArray &value) {
            QTest::newRow(name) << status << body << json << true << value << QString() << QString() << false << false
                                << 0 << QString();
        };
        // The last argument tells whether the observation repeats the error message. The value
        // column stays empty, as failures are checked for a null value instead.
        const auto failure = [&](const char *name, int status, const QByteArray &body, const QString &code,
                                 const QString &message, bool retryable, bool expired, int kind, bool observedMessage) {
            QTest::newRow(name) << status << body << json << false << QByteArray() << code << message << retryable
                                << expired << kind << (observedMessage ? message : QString());
        };

        // With usable data only that part is delivered, and the envelope around it is dropped.
        success("code 0 delivers its data", 200, R"({"code":0,"data":{"a":1},"message":"ok"})", R"({"a":1})");
        // Null data does not count as data. The whole object is delivered instead, less the
        // envelope's own code, message and timestamp, which leaves data and extra.
        success("code 200 with null data keeps the rest", 200,
                R"({"code":200,"message":"ok","data":null,"extra":5,"timestamp":1})", R"({"data":null,"extra":5})");
        success("code text 200", 201, R"({"code":"200","data":[1,2]})", "[1,2]");
        // The brackets come from compactJson(), since a JSON document cannot hold a bare string.
        // The client delivers the plain value, as the data 7 read with toInt() in
        // plainHttpOnlyForLoopbackWhenAllowed() shows.
        success("code 20000", 200, R"({"code":20000,"data":"x"})", R"(["x"])");
        success("array as it is", 200, "[1,2,3]", "[1,2,3]");
        // Has neither code nor success, so it is no envelope, and its message field stays in as
        // ordinary content.
        success("object without envelope unchanged", 200, R"({"a":1,"message":"hi"})", R"({"a":1,"message":"hi"})");
        // This row and the next show that one sign of success is enough: code 0 outweighs success
        // false, and success true outweighs code 1.
        success("code 0 decides over success false", 200, R"({"success":false,"code":0,"x":1})", R"({"x":1})");
        success("success true with a failing code", 200, R"({"success":true,"code":1,"data":{"y":2}})", R"({"y":2})");

        // Without a code in the reply the client supplies API_ERROR.
        failure("success false with message", 200, R"({"success":false,"message":"bad plan"})", "API_ERROR", "bad plan",
                false, false, 0, false);
        failure("business TOKEN_EXPIRED", 200, R"({"code":"TOKEN_EXPIRED"})", "TOKEN_EXPIRED",
                QStringLiteral("后台返回业务错误"), false, true, 0, false);
        // The match on expired tokens ignores case and takes a hyphen for an underscore, but the
        // code is reported just as it was sent.
        failure("business Token-Expired", 200, R"({"code":"Token-Expired","message":"x"})", "Token-Expired", "x", false,
                true, 0, false);
        // Business codes are judged like HTTP statuses: 429 and numbers from 500 up may be
        // retried, and 401 means the sign-in has expired. The number is reported as text.
        failure("business 429 retryable", 200, R"({"code":429})", "429", QStringLiteral("后台返回业务错误"), true, false,
                0, false);
        failure("business 500 retryable", 200, R"({"code":500,"message":"down"})", "500", "down", true, false, 0, false);
        failure("business 401 expired", 200, R"({"code":401,"message":"x"})", "401", "x", false, true, 0, false);
        failure("business code 7", 200, R"({"code":7,"message":"no"})", "7", "no", false, false, 0, false);
        // The comma is skipped when the number is read, so "4,001" becomes 4001. That is above 500
        // and therefore retryable, while the code keeps its comma.
        failure("business 4001 counts as 500 and up", 200, R"({"code":"4,001"})", "4,001",
                QStringLiteral("后台返回业务错误"), true, false, 0, false);

        failure("401 with message", 401, R"({"message":"please sign in"})", "HTTP_401", "please sign in", false, true, 0,
                true);
        // A 403 alone does not say that the session is gone. Here the wording of the message marks
        // it as expired.
        failure("403 session gone", 403, QStringLiteral(R"({"message":"登录状态已失效"})").toUtf8(), "HTTP_403",
                QStringLiteral("登录状态已失效"), false, true, 0, true);
        failure("credential expired", 400, QStringLiteral(R"({"message":"认证凭据已过期"})").toUtf8(), "HTTP_400",
                QStringLiteral("认证凭据已过期"), false, true, 0, true);
        // Holds the same words as the row above in reverse order. The state has to follow the
        // credential, so this one remains a plain failure.
        failure("state before credential is no match", 400, QStringLiteral(R"({"message":"过期的认证凭据"})").toUtf8(),
                "HTTP_400", QStringLiteral("过期的认证凭据"), false, false, 0, true);
        // The English wording matches whatever its case, and other words may stand between "JWT"
        // and "Invalid".
        failure("jwt invalid", 400, R"({"message":"JWT signature Invalid"})", "HTTP_400", "JWT signature Invalid", false,
                true, 0, true);
        // Empty entries are left out before joining, so there is one full-width comma and not two.
        failure("message array joined", 400, R"({"message":["first","","third"]})", "HTTP_400",
                QStringLiteral("first，third"), false, false, 0, true);
        failure("empty message uses error", 400, R"({"message":"","error":"boom"})", "HTTP_400", "boom", false, false, 0,
                true);
        failure("429 retryable", 429, R"({"error":"slow down"})", "HTTP_429", "slow down", true, false, 0, true);
        // Nothing in the body to quote, so the message is built from the status. Compare the 500
        // row below: also retryable, but with a different observation kind.
        failure("502 without message", 502, "{}", "HTTP_502", QStringLiteral("后台请求失败（HTTP 502）"), true, false, 2,
                true);
        failure("500 array body", 500, "[]", "HTTP_500", QStringLiteral("后台请求失败（HTTP 500）"), true, false, 0, true);

        // A challenge header must not change the outcome. The result is that of the plain 401
        // above, with the service's own message.
        QTest::newRow("401 asking for credentials")
            << 401 << QByteArray(R"({"message":"sign in"})") << QByteArray("WWW-Authenticate: Bearer realm=\"x\"")
            << false << QByteArray() << QStringLiteral("HTTP_401") << QStringLiteral("sign in") << false << true << 0
            << QStringLiteral("sign in");
        // The body decides, not the declared type: valid JSON is accepted even when it is labelled
        // as HTML.
        QTest::newRow("JSON behind an HTML content type")
            << 200 << QByteArray(R"({"code":0,"data":1})") << QByteArray("Content-Type: text/html") << true
            << QByteArray("[1]") << QString() << QString() << false << false << 0 << QString();
        // The body is unusable, but the status still counts. This page is retryable because of its
        // 503, and the 400 page below is not.
        QTest::newRow("503 html page") << 503 << QByteArray("<html>busy</html>") << QByteArray("Content-Type: text/html") << false
                                       << QByteArray() << QStringLiteral("HTTP_INVALID_JSON")
                                       << QStringLiteral("后台返回了非 JSON 响应（HTTP 503）") << true << false << 2
                                       << QStringLiteral("后台返回了非 JSON 响应（HTTP 503）");
        failure("400 html page", 400, "<html>no</html>", "HTTP_INVALID_JSON",
                QStringLiteral("后台返回了非 JSON 响应（HTTP 400）"), false, false, 0, true);
        failure("empty 200", 200, "", "HTTP_INVALID_JSON", QStringLiteral("后台返回了非 JSON 响应（HTTP 200）"), false,
                false, 0, true);
        // Valid JSON, but neither an object nor an array at the top, so it is refused like a
        // broken body.
        failure("scalar 200", 200, "42", "HTTP_INVALID_JSON", QStringLiteral("后台返回了非 JSON 响应（HTTP 200）"), false,
                false, 0, true);
        failure("broken 200", 200, R"({"code":0,)", "HTTP_INVALID_JSON",
                QStringLiteral("后台返回了非 JSON 响应（HTTP 200）"), false, false, 0, true);
        failure("302 rejected", 302, "{}", "HTTP_REDIRECT_REJECTED", QStringLiteral("后台返回了未允许的重定向"), false,
                false, 0, false);
        failure("307 rejected", 307, "{}", "HTTP_REDIRECT_REJECTED", QStringLiteral("后台返回了未允许的重定向"), false,
                false, 0, false);
        // There is no status to name, so the message differs from that of a bad body although the
        // code is the same. Both rows without a reply may be retried.
        failure("refused connection", -1, "", "HTTP_INVALID_JSON", QStringLiteral("后台响应格式异常"), true, false, 1,
                true);
        failure("closed without reply", -2, "", "HTTP_INVALID_JSON", QStringLiteral("后台响应格式异常"), true, false, 1,
                true);
    }

    // Sets up the service as the row's status asks, sends one POST and compares the result, the
    // single observation and the redirect target's counters. The expected columns are fetched only
    // after the request has been delivered.
    void outcomes()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, headers);

        QUrl base = m_server.baseUrl();
        if (status == -2) {
            // A handler and not a queued reply, so that a repeated attempt is dropped as well and
            // cannot turn into a different outcome.
            m_server.setHandler([](const LoopbackHttpsServer::Request &) { return Reply::dropped(); });
        } else if (status < 0) {
            base = QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(refusedPort()).arg(QString::fromUtf8(kPrefix)));
        } else {
            Reply reply = Reply::json(status, body);
            // An empty header column still gives one empty line, which is skipped for lack of a
            // colon. Only the first colon separates name from value, so a value may contain
            // others.
            for (const QByteArray &line : headers.split('\n')) {
                const qsizetype colon = line.indexOf(':');
                if (colon < 0)
                    continue;
                const QByteArray name = line.left(colon).trimmed();
                // The reply has a field of its own for the content type, so the row's value
                // replaces the JSON default and is not sent beside it.
                if (name.compare("Content-Type", Qt::CaseInsensitive) == 0)
                    reply.contentType = line.mid(colon + 1).trimmed();
                else
                    reply.headers.append({name, line.mid(colon + 1).trimmed()});
            }
            if (status >= 300 && status < 400) // wherever it points, nobody goes there
                reply.headers.append({"Location", m_elsewhere.baseUrl().toEncoded() + "/auth/login"});
            // Queued after the headers are complete. The reply is for one request, and the client
            // is expected to send just one.
            m_server.enqueue(reply);
        }
        HttpCommerceBackend backend(commerceOptions(base));
        const Sent sent = sendRequest(backend, QStringLiteral("/auth/login"), Method::Post, QStringLiteral("tok"),
                                      QJsonObject{{"a", 1}});
        QVERIFY(sent.delivered);

        QFETCH(bool, ok);
        QFETCH(QByteArray, value);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(bool, retryable);
        QFETCH(bool, expired);
        QFETCH(int, kind);
        QFETCH(QString, observed);
        QCOMPARE(sent.result.ok, ok);
        if (ok) {
            QCOMPARE(compactJson(sent.result.value), value);
            // A success must leave a default-constructed error, with no trace of a message or a
            // flag from the envelope.
            QCOMPARE(sent.result.error, CommerceError());
        } else {
            QVERIFY(sent.result.value.isNull());
        }
        QCOMPARE(sent.result.error.code, code);
        QCOMPARE(sent.result.error.message, message);
        QCOMPARE(sent.result.error.retryable, retryable);
        QCOMPARE(sent.result.error.authenticationExpired, expired);
        // One request makes one observation, whether it succeeded, failed or got no reply.
        QCOMPARE(sent.observations.size(), 1);
        QCOMPARE(sent.observations.first().kind, kind);
        QCOMPARE(sent.observations.first().message, observed);
        // The backend is new in each row, so its numbering starts again at 1.
        QCOMPARE(sent.observations.first().requestSerial, quint64(1));
        // Turns the markers -1 and -2 into the 0 that stands for no HTTP status.
        QCOMPARE(sent.observations.first().httpStatus, std::max(status, 0));
        // The redirect rows point at this server, which is up and listening, so a followed
        // redirect would be counted. The connection count also catches a client that connects
        // without sending a request.
        QCOMPARE(m_elsewhere.requestCount(), 0);
        QCOMPARE(m_elsewhere.connectionCount(), 0);
    }

    // Qt verifies the certificate chain and the host name as it does by
    // default: an unknown CA, and "localhost" against a certificate for
    // 127.0.0.1, never reach the service.
    void tlsIsVerified_data()
    {
        QTest::addColumn<bool>("untrusted");
        QTest::newRow("untrusted CA") << true;
        QTest::newRow("localhost against 127.0.0.1") << false;
    }

    // Both rows must end like a connection without a reply, but for different reasons: an unknown
    // issuer in one, and the right issuer with the wrong host name in the other.
    void tlsIsVerified()
    {
        QFETCH(bool, untrusted);
        LoopbackHttpsServer &server = untrusted ? m_untrusted : m_server;
        // The service would answer with success, so the error below can only come from the TLS
        // handshake.
        server.setHandler([](const LoopbackHttpsServer::Request &) { return Reply::json(200, R"({"code":0})"); });
        QUrl base = server.baseUrl();
        // Same port and certificate as before; only the name in the URL changes, which singles out
        // the host name check.
        if (!untrusted)
            base.setHost(QStringLiteral("localhost"));
        HttpCommerceBackend backend(commerceOptions(base));
        const Sent sent = sendRequest(backend, QStringLiteral("/auth/login"), Method::Post, QStringLiteral("tok"));
        QVERIFY(sent.delivered);
        QCOMPARE(sent.result.error.code, QStringLiteral("HTTP_INVALID_JSON"));
        QCOMPARE(sent.result.error.message, QStringLiteral("后台响应格式异常"));
        QVERIFY(sent.result.error.retryable);
        QCOMPARE(sent.observations.value(0).kind, int(BackendConnectivityObservation::Unreachable));
        QCOMPARE(server.requestCount(), 0);
        QVERIFY(server.connectionCount() >= 1); // refused by TLS, not unreachable
    }

    // The same servers, asked by curl with the run's CA.
    void curlAgreesOnTrust()
    {
        // Both servers are given the same good reply, so trust is the only difference between the
        // two curl calls.
        const auto handler = [](const LoopbackHttpsServer::Request &) { return Reply::json(200, R"({"code":0})"); };
        m_server.setHandler(handler);
        m_untrusted.setHandler(handler);
        const QString ca = LoopbackHttpsServer::caCertificateFile();
        const auto curl = [&ca](const QUrl &url) {
            return TestSupport::run(QStringLiteral("curl"),
                                    {QStringLiteral("-sS"), QStringLiteral("--cacert"), ca, url.toString() + "/x"})
                .exitCode;
        };
        QCOMPARE(curl(m_server.baseUrl()), 0);
        QVERIFY(curl(m_untrusted.baseUrl()) != 0);
        // Shows that curl's success came from an answered request. The untrusted server must see
        // none, as curl has to give up before sending it.
        QCOMPARE(m_server.requestCount(), 1);
        QCOMPARE(m_untrusted.requestCount(), 0);
    }

    // Sends four requests in different shapes and compares them with the server's log. Base URL
    // and key are untidy on purpose, to show what the client cleans up and what it must leave
    // alone.
    void wireForm()
    {
        m_server.setHandler([](const LoopbackHttpsServer::Request &) { return Reply::json(200, R"({"code":0})"); });
        HttpCommerceBackendOptions options = commerceOptions(m_server.baseUrl());
        // The added slashes have to disappear. Otherwise the logged path would hold several of
        // them between the prefix and /auth/login.
        options.baseUrl = QUrl(m_server.baseUrl().toString() + QStringLiteral("///"));
        options.appKey = QStringLiteral("  ") + kAppKey + QStringLiteral(" ");
        HttpCommerceBackend backend(options);

        // Spaces are trimmed from the app key only. Those in the password and in the token have to
        // reach the service, as the checks on log[0] show.
        QVERIFY(sendRequest(backend, QStringLiteral("/auth/login"), Method::Post, QStringLiteral("tok en"),
                            QJsonObject{{"password", " p w "}, {"terminal", 4}})
                    .result.ok);
        // Covers three things: a path without its leading slash gets one, a body handed to a GET
        // is not sent, and an empty token leaves out the Authorization header.
        QVERIFY(sendRequest(backend, QStringLiteral("translation-billing/profile"), Method::Get, QString(),
                            QJsonObject{{"ignored", true}})
                    .result.ok);
        QVERIFY(sendRequest(backend, QStringLiteral("/user/update-field"), Method::Patch, QStringLiteral("t"),
                            QJsonObject{{"nickname", "n"}})
                    .result.ok);
        // The query is encoded already and must not be decoded or encoded again. A %2F turned into
        // a slash would change the code the service reads.
        QVERIFY(sendRequest(backend, QStringLiteral("/auth/oauth/session?code=a%2Fb%20c"), Method::Get).result.ok);

        const QList<LoopbackHttpsServer::Request> log = m_server.requests();
        // Guards the indexing below, which would run past the end if a request were missing.
        QCOMPARE(log.size(), 4);
        const QByteArray prefix = kPrefix;
        QCOMPARE(log[0].method, QByteArray("POST"));
        QCOMPARE(log[0].path, prefix + "/auth/login");
        QCOMPARE(log[0].body, QByteArray(R"({"password":" p w ","terminal":4})"));
        QCOMPARE(log[0].header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(log[0].header("Accept"), QByteArray("application/json"));
        QCOMPARE(log[0].header("X-App-Key"), kAppKey.toUtf8());
        QCOMPARE(log[0].header("X-Client-App"), QByteArray("telvocad"));
        QCOMPARE(log[0].header("X-Client-App-Name"), QByteArray("Telvo CAD Translator"));
        QCOMPARE(log[0].header("X-Client-Platform"), QByteArray("macos"));
        QCOMPARE(log[0].header("X-Client-Version"), QByteArray("0.9.025"));
        QCOMPARE(log[0].header("Authorization"), QByteArray("Bearer tok en"));

        QCOMPARE(log[1].method, QByteArray("GET"));
        QCOMPARE(log[1].path, prefix + "/translation-billing/profile");
        QVERIFY(log[1].body.isEmpty());
        // Accepts a missing Content-Length as well as a zero, since an empty value also converts
        // to 0.
        QVERIFY(log[1].header("Content-Length").toInt() == 0);
        QVERIFY(!log[1].hasHeader("Authorization"));

        QCOMPARE(log[2].method, QByteArray("PATCH"));
        QCOMPARE(log[2].body, QByteArray(R"({"nickname":"n"})"));
        QCOMPARE(log[2].header("Authorization"), QByteArray("Bearer t"));

        QCOMPARE(log[3].path, prefix + "/auth/oauth/session?code=a%2Fb%20c");
    }

    // A silent service: the time-out, raised to its floor of 1000 ms, ends it.
    void silentServiceTimesOut()
    {
        // The server accepts the request but does not answer, so only the client's own timer can
        // end the wait.
        Reply silent;
        silent.never = true;
        m_server.enqueue(silent);
        HttpCommerceBackendOptions options = commerceOptions(m_server.baseUrl());
        options.timeoutMs = 10;
        HttpCommerceBackend backend(options);
        QCOMPARE(backend.options().timeoutMs, 1000);
        QElapsedTimer clock;
        clock.start();
        const Sent sent = sendRequest(backend, QStringLiteral("/x"));
        QVERIFY(clock.elapsed() >= 900); // coarse timers may fire a little early
        // The one case without a reply that has its own code. Refused, dropped and untrusted
        // connections are reported as HTTP_INVALID_JSON.
        QCOMPARE(sent.result.error.code, QStringLiteral("HTTP_TIMEOUT"));
        QCOMPARE(sent.result.error.message, QStringLiteral("连接后台服务器超时"));
        QVERIFY(sent.result.error.retryable);
        QCOMPARE(sent.observations.value(0).kind, int(BackendConnectivityObservation::Unreachable));
        QCOMPARE(sent.observations.value(0).message, QStringLiteral("连接后台服务器超时"));
    }

    // An endless reply is cut off near the limit: the service got to write
    // only a fraction of it.
    void oversizedStreamIsCutOff()
    {
        Reply stream;
        // The service offers 32 MiB against a limit of 1 MiB, which leaves plenty of room for
        // buffers. The last check allows up to half, 16 MiB.
        stream.streamBytes = 32LL * 1024 * 1024;
        m_server.enqueue(stream);
        HttpCommerceBackendOptions options = commerceOptions(m_server.baseUrl());
        options.maxResponseBytes = 1024 * 1024;
        HttpCommerceBackend backend(options);
        const Sent sent = sendRequest(backend, QStringLiteral("/x"));
        QCOMPARE(sent.result.error.code, QStringLiteral("HTTP_RESPONSE_TOO_LARGE"));
        QCOMPARE(sent.result.error.message, QStringLiteral("后台响应超过安全大小限制"));
        // Asking again would bring the same oversized reply, so this is not retryable. The service
        // did answer, hence Reachable below.
        QVERIFY(!sent.result.error.retryable);
        QCOMPARE(sent.observations.value(0).kind, int(BackendConnectivityObservation::Reachable));
        // The server notices the closed connection some time after the client has delivered its
        // error, so this has to be waited for before the bytes are compared.
        QTRY_COMPARE_WITH_TIMEOUT(m_server.streamsCutShort(), 1, TestSupport::kEventWaitMs);
        // What the service wrote is the client's read plus the kernel's
        // socket buffers, a few MiB on loopback.
        QVERIFY2(m_server.streamedBytes() < stream.streamBytes / 2,
                 qPrintable(QString::number(m_server.streamedBytes())));
    }

    void oversizedBodyIsRefused()
    {
        // Valid JSON of 4004 bytes, 4000 letters and four characters around them, with status 200.
        // Its size is the only reason to refuse it.
        m_server.enqueue(Reply::json(200, "[\"" + QByteArray(4000, 'a') + "\"]"));
        HttpCommerceBackendOptions options = commerceOptions(m_server.baseUrl());
        options.maxResponseBytes = 10; // raised to 1024
        HttpCommerceBackend backend(options);
        QCOMPARE(backend.options().maxResponseBytes, 1024);
        QCOMPARE(sendRequest(backend, QStringLiteral("/x")).result.error.code, QStringLiteral("HTTP_RESPONSE_TOO_LARGE"));
    }

    // Plain HTTP to the loopback address is served once allowInsecureLocalhost is set. The app key
    // is cleared, so the request also works without one.
    void plainHttpOnlyForLoopbackWhenAllowed()
    {
        m_plain.setHandler([](const LoopbackHttpsServer::Request &) { return Reply::json(200, R"({"code":0,"data":7})"); });
        HttpCommerceBackendOptions options = commerceOptions(m_plain.baseUrl());
        options.appKey.clear();
        options.allowInsecureLocalhost = true;
        HttpCommerceBackend backend(options);
        const Sent sent = sendRequest(backend, QStringLiteral("/x"));
        QVERIFY(sent.result.ok);
        QCOMPARE(sent.result.value.toInt(), 7);
        QCOMPARE(m_plain.requestCount(), 1);
    }

    void notFoundFallback_data()
    {
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        // How many requests the service must have seen, which shows whether the second path was
        // tried.
        QTest::addColumn<int>("sent");
        QTest::newRow("second path answers") << QStringList{"/invoice/missing", "/translation-billing/invoice/ok"}
                                             << QString() << QString() << 2;
        // The status is 410 and not 404. The words "Not Found" in the message are enough to move
        // on to the next path.
        QTest::newRow("message says not found")
            << QStringList{"/invoice/gone", "/translation-billing/invoice/ok"} << QString() << QString() << 2;
        QTest::newRow("both not found")
            << QStringList{"/invoice/missing", "/invoice/missing"} << QStringLiteral("INVOICE_ROUTE_NOT_FOUND")
            << QStringLiteral("后台发票接口尚未开放：请确认后台已发布 /invoice 接口，或已把发票接口加入代理路由。") << 2;
        // Only a missing route leads on to the next path. Another failure is final, and it is
        // delivered with its own code and message.
        QTest::newRow("server error stops at once")
            << QStringList{"/invoice/broken", "/translation-billing/invoice/ok"} << QStringLiteral("HTTP_500")
            << QStringLiteral("down") << 1;
        // With nothing to try, the error comes without a request. Its message is the short one,
        // and the code is the same as when both paths are missing.
        QTest::newRow("no path") << QStringList{} << QStringLiteral("INVOICE_ROUTE_NOT_FOUND")
                                 << QStringLiteral("后台发票接口尚未开放") << 0;
    }

    void notFoundFallback()
    {
        QFETCH(QStringList, paths);
        // The end of the path selects the reply, so a row describes its scenario through its
        // paths. An unlisted ending gets a 404.
        m_server.setHandler([](const LoopbackHttpsServer::Request &request) {
            if (request.path.endsWith("/ok"))
                return Reply::json(200, R"({"code":0,"data":{"id":"r1"}})");
            if (request.path.endsWith("/gone"))
                return Reply::json(410, R"({"message":"Route Not Found"})");
            if (request.path.endsWith("/broken"))
                return Reply::json(500, R"({"message":"down"})");
            return Reply::json(404, R"({"message":"nothing"})");
        });
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        bool delivered = false;
        CommerceResult<QJsonValue> result;
        backend.requestWithNotFoundFallback(paths, Method::Post, QStringLiteral("t"), QJsonObject{{"a", 1}},
                                            [&](CommerceResult<QJsonValue> r) {
                                                // Catches a second delivery, which the wait below
                                                // would not notice. A failure here leaves only the
                                                // lambda but still fails the test.
                                                QVERIFY(!delivered);
                                                result = r;
                                                delivered = true;
                                            });
        // The callback must come from the event loop and not from within the call, also for the
        // row with no path, where no network is involved.
        QVERIFY(!delivered);
        QTRY_VERIFY_WITH_TIMEOUT(delivered, TestSupport::kEventWaitMs);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(int, sent);
        QCOMPARE(result.ok, code.isEmpty());
        QCOMPARE(result.error.code, code);
        QCOMPARE(result.error.message, message);
        if (result.ok)
            QCOMPARE(compactJson(result.value), QByteArray(R"({"id":"r1"})"));
        QCOMPARE(m_server.requestCount(), sent);
        // The fallback has to repeat the full body, not just the path. For the row without paths
        // there is nothing to loop over.
        for (const LoopbackHttpsServer::Request &request : m_server.requests())
            QCOMPARE(request.body, QByteArray(R"({"a":1})"));
    }

private:
    LoopbackHttpsServer m_server{prefixed()};
    // The target of the redirect rows in outcomes(). It is there to be left alone, so its counters
    // have to stay at zero.
    LoopbackHttpsServer m_elsewhere{prefixed()};
    // Its certificate does not come from the CA that the client and curl are given, so a handshake
    // with it has to fail.
    LoopbackHttpsServer m_untrusted{prefixed(LoopbackHttpsServer::Transport::UntrustedTls)};
    LoopbackHttpsServer m_plain{prefixed(LoopbackHttpsServer::Transport::PlainHttp)};
};

// Hands the class, which is local to this source file, to the test runner as a plain QObject that
// the caller owns.
std::unique_ptr<QObject> makeTransportTest()
{
    return std::make_unique<TransportTest>();
}

#include "tst_Transport.moc"
