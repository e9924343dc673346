// Sends 1,000 translation requests through DeepSeekTranslator to the loopback
// chat-completions server, which answers every request after 1 s. With at
// most 4 requests of the process in flight the floor is ceil(batches / 4) s;
// prints the wall time against that floor and the CPU time per batch of the
// translator's process. The server runs in a child process (this program
// with --serve), so its TLS and JSON work is not counted.

#include "support/ChatCompletionsServer.h"
#include "translation/client/DeepSeekTranslator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTextStream>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

namespace {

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
        reply.delayMs = 1000;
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
    const QList<TranslationResult> results = translator.translateBatchWithProgressLimited(requests, 16, {});
    const qint64 wallMs = clock.elapsed();
    const CpuSeconds cpuAfter = processCpu();
    const double userMs = (cpuAfter.user - cpuBefore.user) * 1000.0;
    const double systemMs = (cpuAfter.system - cpuBefore.system) * 1000.0;
    const double cpuMs = userMs + systemMs;

    child.closeWriteChannel();
    child.waitForFinished(30000);
    const QList<QByteArray> counts = child.readAllStandardOutput().trimmed().split(' ');

    const auto translated = std::count_if(results.begin(), results.end(), [](const TranslationResult &r) { return r.success; });
    out << "requests " << requests.size() << ", translated " << translated << ", batches " << batches
        << ", HTTP requests " << counts.value(0) << ", most in flight " << counts.value(1) << '\n';
    out << "wall " << wallMs << " ms, floor " << floorMs << " ms, over floor "
        << QString::number(100.0 * double(wallMs - floorMs) / floorMs, 'f', 1) << " %\n";
    out << "cpu " << QString::number(cpuMs, 'f', 1) << " ms (user " << QString::number(userMs, 'f', 1) << ", system "
        << QString::number(systemMs, 'f', 1) << "), per batch " << QString::number(cpuMs / batches, 'f', 2) << " ms\n";
    return translated == requests.size() ? 0 : 1;
}
