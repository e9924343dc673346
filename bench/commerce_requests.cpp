// The commerce transport against the loopback HTTPS service (in this process,
// on its own thread): 1,000 GETs with 8 in flight through HttpCommerceBackend,
// beside curl --parallel --parallel-max 8 over the same URLs (target: at most
// 1.5x curl's wall time); then a 50 MiB reply against the 2 MiB limit, where
// the reply may receive no more than the limit plus one 64 KiB read before it
// is cut off. Every reply closes its connection, so both sides pay one TLS
// handshake per request.

#include "commerce/backend/HttpCommerceBackend.h"
#include "support/LoopbackHttpsServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>

using namespace TelvoCommerce;

namespace {

constexpr int kRequests = 1000;
constexpr int kInFlight = 8;
// Both clients send this key: the backend gets it through applicationOptions, curl as its
// X-App-Key header.
const QString kAppKey = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

QString pathOf(int i)
{
    return QStringLiteral("/translation-billing/profile?i=%1").arg(i);
}

// Keeps kInFlight requests going by chaining: the first eight are issued up front, and each
// callback issues one more while any are left. The callbacks hold the locals by reference, so the
// function must not return before the last of them has run.
double backendSeconds(const QUrl &base, int *failures)
{
    HttpCommerceBackend backend(HttpCommerceBackend::applicationOptions(base.toString(), kAppKey));
    int issued = 0;
    int done = 0;
    // A std::function rather than auto, because the lambda calls itself from the callback and
    // needs a name that is already declared.
    std::function<void()> issue = [&] {
        // Counted before the request goes out, so each request has its own index and path. The
        // first 992 callbacks issue indices 8 to 999; the last eight find issued at 1000 and issue
        // nothing.
        const int i = issued++;
        backend.request(pathOf(i), HttpCommerceBackend::Method::Get, QStringLiteral("bench-token"), {},
                        [&](CommerceResult<QJsonValue> result) {
                            if (!result.ok)
                                ++*failures;
                            ++done;
                            if (issued < kRequests)
                                issue();
                        });
    };
    // An event loop, not QTest::qWaitFor, which sleeps 10 ms between polls.
    QEventLoop loop;
    // The condition reckons with the signal coming ahead of the callback of the same request: at
    // done = 999 the last callback is still to be counted. The quit is queued, so the loop ends
    // only after control has returned to it.
    QObject::connect(&backend, &ICommerceBackend::connectivityObserved, &loop, [&loop, &done] {
        if (done + 1 == kRequests)
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < kInFlight; ++i)
        issue();
    loop.exec();
    return clock.nsecsElapsed() / 1e9;
}

double curlSeconds(const QUrl &base, const QString &caFile, int *exitCode)
{
    QTemporaryDir dir;
    QFile config(dir.filePath(QStringLiteral("urls.txt")));
    config.open(QIODevice::WriteOnly);
    // Each URL has its own output line; without it the reply bodies would pile up in the QProcess
    // buffers.
    for (int i = 0; i < kRequests; ++i)
        config.write("url = \"" + (base.toString() + pathOf(i)).toUtf8() + "\"\noutput = \"/dev/null\"\n");
    // Closing flushes the list to disk before curl opens it through -K.
    config.close();
    QElapsedTimer clock;
    // Started ahead of the process, so curl's start-up counts in its time.
    clock.start();
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("--parallel"), QStringLiteral("--parallel-max"), QString::number(kInFlight),
                QStringLiteral("-s"), QStringLiteral("--cacert"), caFile, QStringLiteral("-H"),
                QStringLiteral("X-App-Key: ") + kAppKey, QStringLiteral("-H"),
                QStringLiteral("Authorization: Bearer bench-token"), QStringLiteral("-K"), config.fileName()});
    // -1 waits without a limit; the default would give up after 30 s.
    curl.waitForFinished(-1);
    *exitCode = curl.exitCode();
    return clock.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    LoopbackHttpsServer::Options options;
    options.pathPrefix = "/relayhub/proxy";
    LoopbackHttpsServer server(options);
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "bench_commerce_requests: %s\n", qPrintable(error));
        return 1;
    }

    // The oversized reply first.
    LoopbackHttpsServer::Reply stream;
    stream.streamBytes = 50LL * 1024 * 1024;
    server.enqueue(stream);
    HttpCommerceBackend limited(HttpCommerceBackend::applicationOptions(server.baseUrl().toString(), kAppKey));
    QString code;
    // An empty code means that no answer has come yet, which is what the wait below polls for.
    limited.request(QStringLiteral("/stream"), HttpCommerceBackend::Method::Get, {}, {},
                    [&code](CommerceResult<QJsonValue> r) { code = r.error.code; });
    qint64 received = 0;
    // Relies on request() having already made its reply as a descendant of the backend. The
    // largest byte count reported is kept.
    for (QNetworkReply *reply : limited.findChildren<QNetworkReply *>())
        QObject::connect(reply, &QNetworkReply::downloadProgress,
                         [&received](qint64 bytes, qint64) { received = std::max(received, bytes); });
    if (!QTest::qWaitFor([&code] { return !code.isEmpty(); }, 60000))
        code = QStringLiteral("no answer");
    // The service runs on its own thread and may notice the cut after the client has its answer,
    // so its byte count is read only after this wait.
    if (!QTest::qWaitFor([&server] { return server.streamsCutShort() > 0; }, 10000))
        std::printf("the service never saw the reply cut short\n");
    // With a limit of 2 MiB the printed ceiling is (2097152 + 65536) / 1048576 = 2.06 MiB.
    const qint64 limit = limited.options().maxResponseBytes;
    std::printf("50 MiB reply: %s; received by the reply %.2f MiB (limit %.2f MiB + one 64 KiB read = %.2f MiB); "
                "written by the service before the cut %.2f MiB\n",
                qPrintable(code), received / 1048576.0, limit / 1048576.0, (limit + 65536) / 1048576.0,
                server.streamedBytes() / 1048576.0);

    server.setHandler([](const LoopbackHttpsServer::Request &) {
        return LoopbackHttpsServer::Reply::json(200, R"({"code":0,"data":{"balance":100}})");
    });
    int failures = 0;
    // The two clients run one after the other, so neither takes processor time from the other's
    // figure.
    const double ours = backendSeconds(server.baseUrl(), &failures);
    int curlExit = 0;
    const double theirs = curlSeconds(server.baseUrl(), LoopbackHttpsServer::caCertificateFile(), &curlExit);
    std::printf("%d GETs, %d in flight: HttpCommerceBackend %.2f s (%d failed), curl --parallel %.2f s (exit %d); "
                "ratio %.2f (target at most 1.50)\n",
                kRequests, kInFlight, ours, failures, theirs, curlExit, ours / theirs);
    std::printf("requests served: %d\n", server.requestCount());
    return 0;
}
