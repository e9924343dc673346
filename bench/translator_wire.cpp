// Sends 1,000 translation requests through DeepSeekTranslator to the loopback
// chat-completions server, which answers every request after 1 s. With at
// most 4 requests of the process in flight the floor is ceil(batches / 4) s;
// prints the wall time against that floor (target: within 10 %), the CPU time
// per batch of the translator's process and the translator's own CPU per
// batch: that of its worker threads, apart from the TLS handshake and socket
// work that Qt does on each network manager's thread (target: at most 1 ms).
// Each attempt makes its own manager and handshake; the CPU of bare posts of
// the same bodies is printed beside it. The server runs in a child process
// (this program with --serve), so its TLS and JSON work is not counted.
// Optional argument: the run's concurrency (default 16).

#include "support/ChatCompletionsServer.h"
#include "translation/client/DeepSeekTranslator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTextStream>

#include <sys/resource.h>

#include <ctime>
#include <thread>

#include <algorithm>
#include <cstdio>

namespace {

constexpr char kBarePath[] = "/bare";

struct CpuSeconds
{
    double user = 0;
    double system = 0;
};

CpuSeconds processCpu()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6,
            double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6};
}

// The server side: prints its URL and CA file, serves until stdin closes,
// then prints its request count and the most requests in flight.
int serve()
{
    ChatCompletionsServer server;
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "bench_translator_wire: %s\n", qPrintable(error));
        return 1;
    }
    server.setHandler([](const ChatCompletionsServer::Request &request) {
        ChatCompletionsServer::Reply reply = ChatCompletionsServer::echo(request, ChatCompletionsServer::usage(900, 300));
        // The bare posts of the transport baseline are answered at once.
        reply.delayMs = request.path.endsWith(kBarePath) ? 0 : 1000;
        return reply;
    });
    std::printf("%s %s\n", server.url().toEncoded().constData(),
                qPrintable(ChatCompletionsServer::caCertificateFile()));
    std::fflush(stdout);
    QFile in;
    in.open(stdin, QIODevice::ReadOnly);
    in.readAll(); // until the parent closes the pipe
    std::printf("%d %d\n", server.requestCount(), server.maxInFlight());
    std::fflush(stdout);
    return 0;
}

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

struct TransportCpu
{
    double processMs = 0; // everything, TLS handshake included
    double callerMs = 0;  // the calling thread's part: manager, request, reply
};

// CPU of `bodies.size()` bare exchanges, one after another, each the way an
// attempt makes it: a manager of its own, so a TLS handshake each.
TransportCpu transportCpu(const QUrl &url, const QList<QByteArray> &bodies)
{
    const double callerBefore = threadCpuMs();
    QUrl bare = url;
    bare.setPath(bare.path() + QLatin1String(kBarePath));
    const CpuSeconds before = processCpu();
    for (const QByteArray &body : bodies) {
        QNetworkAccessManager manager;
        QNetworkRequest request(bare);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.setRawHeader(QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer sk-bench"));
        QNetworkReply *reply = manager.post(request, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        reply->readAll();
        delete reply;
    }
    const CpuSeconds after = processCpu();
    return {(after.user - before.user + after.system - before.system) * 1000.0, threadCpuMs() - callerBefore};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "--serve") == 0)
        return serve();
    QTextStream out(stdout);

    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve")});
    if (!child.waitForStarted() || !child.waitForReadyRead(30000)) {
        std::fprintf(stderr, "bench_translator_wire: the server did not start\n");
        return 1;
    }
    const QList<QByteArray> served = child.readLine().trimmed().split(' ');
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(QString::fromLocal8Bit(served.value(1)));
    if (ca.isEmpty()) {
        std::fprintf(stderr, "bench_translator_wire: no CA certificate from the server\n");
        return 1;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(ca);
    QSslConfiguration::setDefaultConfiguration(configuration);

    DeepSeekTranslator translator;
    translator.setApiUrl(QString::fromUtf8(served.value(0)));
    translator.setApiKey(QStringLiteral("sk-bench"));

    QList<TranslationRequest> requests;
    for (int i = 0; i < 1000; ++i) {
        TranslationRequest r;
        r.id = QStringLiteral("t%1").arg(i, 6, 10, QLatin1Char('0'));
        r.text = i % 3 == 0 ? QStringLiteral("All pipe supports shall be galvanized, see note %1.").arg(i % 13)
                            : QStringLiteral("PUMP ROOM %1").arg(i);
        r.sourceLanguage = QStringLiteral("en");
        r.targetLanguage = QStringLiteral("zh-Hans");
        requests.append(r);
    }
    const int batches = translator.plannedBatchCount(requests);
    const int floorMs = (batches + DeepSeekTranslator::kRequestSlots - 1) / DeepSeekTranslator::kRequestSlots * 1000;

    const CpuSeconds cpuBefore = processCpu();
    QElapsedTimer clock;
    clock.start();
    // The CPU of the run's worker threads, read on each worker when it hands
    // over a batch: the translator's own work per batch, with the client side
    // of the exchange, but not the TLS handshake and socket work, which Qt
    // does on each network manager's own thread.
    QMutex workersMutex;
    QHash<std::thread::id, double> workerCpuMs;
    const auto onBatch = [&](const QList<TranslationResult> &) {
        const double now = threadCpuMs();
        QMutexLocker lock(&workersMutex);
        workerCpuMs.insert(std::this_thread::get_id(), now);
    };
    const int concurrency = argc > 1 ? QByteArray(argv[1]).toInt() : 16;
    const QList<TranslationResult> results = translator.translateBatchWithCheckpoint(requests, concurrency, {}, onBatch);
    const qint64 wallMs = clock.elapsed();
    const CpuSeconds cpuAfter = processCpu();
    const double userMs = (cpuAfter.user - cpuBefore.user) * 1000.0;
    const double systemMs = (cpuAfter.system - cpuBefore.system) * 1000.0;
    const double cpuMs = userMs + systemMs;

    QList<QByteArray> bodies;
    const DeepSeekTranslator::Settings settings = translator.settings();
    for (const QList<TranslationRequest> &batch : translator.splitBatches(requests, settings))
        bodies.append(DeepSeekTranslator::requestPayload(batch, settings));
    const TransportCpu transport = transportCpu(translator.settings().apiUrl, bodies);

    child.closeWriteChannel();
    child.waitForFinished(30000);
    const QList<QByteArray> counts = child.readAllStandardOutput().trimmed().split(' ');

    const auto translated = std::count_if(results.begin(), results.end(), [](const TranslationResult &r) { return r.success; });
    out << "requests " << requests.size() << ", translated " << translated << ", batches " << batches
        << ", HTTP requests " << counts.value(0).toInt() - bodies.size() << " (+" << bodies.size()
        << " bare posts), most in flight " << counts.value(1) << '\n';
    out << "wall " << wallMs << " ms, floor " << floorMs << " ms, over floor "
        << QString::number(100.0 * double(wallMs - floorMs) / floorMs, 'f', 1) << " %, target <= 10 %\n";
    out << "cpu " << QString::number(cpuMs, 'f', 1) << " ms (user " << QString::number(userMs, 'f', 1) << ", system "
        << QString::number(systemMs, 'f', 1) << "), per batch " << QString::number(cpuMs / batches, 'f', 2) << " ms\n";
    double workersMs = 0;
    for (const double ms : std::as_const(workerCpuMs))
        workersMs += ms;
    const double bareCaller = transport.callerMs / bodies.size();
    out << "a bare post (own manager, TLS handshake, request, reply): cpu "
        << QString::number(transport.processMs / bodies.size(), 'f', 2) << " ms, of which "
        << QString::number(bareCaller, 'f', 2) << " ms on the calling thread\n";
    out << "worker threads (" << workerCpuMs.size() << ") per batch " << QString::number(workersMs / batches, 'f', 2)
        << " ms; translator's own cpu per batch, without the bare post's calling-thread part "
        << QString::number(workersMs / batches - bareCaller, 'f', 2) << " ms, target <= 1.00 ms\n";
    return translated == requests.size() ? 0 : 1;
}
