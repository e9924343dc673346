// The PDF provider's chat-completions exchange against the loopback server,
// which answers each request at once: 200 exchanges of 20 units (about 3 KB of
// body) in a row on one worker thread with its own network manager, beside
// curl posting the same bodies over one connection (`curl -K`) in the same
// run; target at most 1.5x curl's wall time. Then the CPU of building the
// body and parsing the answer per exchange (target under 0.5 ms), and the
// protected tokens and validation of a 100,000-unit request (target under
// 200 ms).

#include "pdf/translation/client/PdfChatExchange.h"
#include "support/ChatCompletionsServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

using namespace plexa::translation;

namespace {

// CPU of the calling thread: a figure the machine's other load barely moves.
double threadCpuMs()
{
    // Seconds and nanoseconds are joined into milliseconds: 2 s and 500,000,000 ns give 2500. Only
    // the difference of two readings on the same thread has a meaning.
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

constexpr int kExchanges = 200;
constexpr int kUnits = 20;

// Makes request n with texts and ids that depend only on n and the unit's position, so each run of
// the benchmark sends the same content.
TranslationRequest makeRequest(int n)
{
    static const char *const kTexts[] = {
        "Cooling water pump P-%1A discharge pressure",
        "All pipe supports shall be galvanized after welding",
        "Instrument air header, see note %1",
        "GENERAL ARRANGEMENT OF PUMP ROOM",
        "Motor rating %1 kW, 400 V, 50 Hz",
    };
    TranslationRequest request;
    request.source_language = "en";
    request.target_language = "zh-CN";
    for (int u = 0; u < kUnits; ++u) {
        TranslationUnit unit;
        // Adding 1000 or 10000 and dropping the first digit pads with zeros: n = 7 and u = 3 give
        // p007-r0003. The page part holds up to n = 999.
        unit.id = "p" + std::to_string(1000 + n).substr(1) + "-r" + std::to_string(10000 + u).substr(1);
        unit.index = n;
        unit.type = "text_line";
        // Starts the list of texts one further for each request. Where a text has the %1 marker it
        // becomes 100 + u, as in P-105A for u = 5; a text without it is left as it is.
        std::string text = kTexts[(n + u) % 5];
        const std::size_t at = text.find("%1");
        if (at != std::string::npos)
            text.replace(at, 2, std::to_string(100 + u));
        unit.text = text;
        // Must follow the replacement, so that the tokens come from the text that is sent and not
        // from one that still holds the marker.
        unit.protected_tokens = protected_translation_tokens(unit.text);
        request.units.push_back(std::move(unit));
    }
    return request;
}

// Writes every body to a file of its own and one curl configuration that lists all transfers, so a
// single curl process sends them in order and can reuse its connection.
double curlSeconds(const QUrl &url, const QList<QByteArray> &bodies, int *exitCode)
{
    QTemporaryDir dir;
    QFile config(dir.filePath(QStringLiteral("curl.conf")));
    config.open(QIODevice::WriteOnly);
    for (int i = 0; i < bodies.size(); ++i) {
        const QString bodyFile = dir.filePath(QStringLiteral("body%1.json").arg(i));
        QFile body(bodyFile);
        body.open(QIODevice::WriteOnly);
        body.write(bodies[i]);
        body.close();
        // Options before "next" do not carry over to the following transfer, so each block repeats
        // the headers, the certificate and the output. None is written before the first block.
        if (i > 0)
            config.write("next\n");
        // data-binary sends the file byte for byte, where curl's plain data option would strip
        // line breaks.
        config.write("url = \"" + url.toEncoded() + "\"\noutput = \"/dev/null\"\nsilent\n"
                     "header = \"Content-Type: application/json\"\nheader = \"Accept: application/json\"\n"
                     "header = \"Authorization: Bearer sk-bench\"\ndata-binary = \"@"
                     + bodyFile.toUtf8() + "\"\ncacert = \"" + ChatCompletionsServer::caCertificateFile().toUtf8()
                     + "\"\n");
    }
    // Closing flushes the configuration before curl reads it. The clock starts after this, so
    // writing the files is not counted but starting the curl process is.
    config.close();
    QElapsedTimer clock;
    clock.start();
    QProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("-K"), config.fileName()});
    curl.waitForFinished(-1);
    *exitCode = curl.exitCode();
    return clock.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ChatCompletionsServer server;
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "bench_pdf_exchange: %s\n", qPrintable(error));
        return 1;
    }
    // Without connections kept open, neither side could reuse one, and each request would also pay
    // for a new TLS handshake.
    server.setKeepAlive(true);
    server.setHandler(&ChatCompletionsServer::pdfEcho);

    TelvoPdf::TelvoPdfDeepSeekLeaseClient::Options options;
    options.apiKey = "sk-bench";
    options.endpoint = server.url();
    std::vector<TranslationRequest> requests;
    QList<QByteArray> bodies;
    qint64 bodyBytes = 0;
    for (int n = 0; n < kExchanges; ++n) {
        requests.push_back(makeRequest(n));
        // Built from the same options and request that the exchange uses later, so curl posts the
        // matching body for the Current route.
        bodies.append(TelvoPdf::chatRouteBody(options, requests.back(), TelvoPdf::ChatRoute::Current));
        bodyBytes += bodies.back().size();
    }

    int failed = 0;
    QElapsedTimer clock;
    clock.start();
    std::thread worker([&] {
        // A network manager belongs to the thread that creates it, so it is made inside the
        // worker. It lives through all requests, which lets connections be reused.
        QNetworkAccessManager manager;
        for (const TranslationRequest &request : requests)
            failed += TelvoPdf::exchangeChatCompletions(options, request, manager).ok ? 0 : 1;
    });
    worker.join();
    const double ours = clock.nsecsElapsed() / 1e9;
    // Read before curl runs, so that curl's connections and requests are not mixed into the
    // figures and answers of the exchange.
    const int connections = server.connectionCount();
    const QList<ChatCompletionsServer::Request> served = server.requests();

    int curlExit = 0;
    const double theirs = curlSeconds(server.url(), bodies, &curlExit);
    std::printf("%d exchanges of %d units (%.1f KB of body each): exchange %.3f s (%d failed, %d connection(s)), "
                "curl -K %.3f s (exit %d, %d requests served in all); ratio %.2f (target at most 1.50)\n",
                kExchanges, kUnits, bodyBytes / 1024.0 / kExchanges, ours, failed, connections, theirs, curlExit,
                server.requestCount(), ours / theirs);

    // Body building and answer parsing alone, on the answers the server gave.
    std::vector<QByteArray> answers;
    // Entry n belongs to requests[n] as long as each exchange sent exactly one request, since they
    // ran one after another. value() gives a default request if the list is shorter.
    for (int n = 0; n < kExchanges; ++n)
        answers.push_back(ChatCompletionsServer::pdfEcho(served.value(n)).body);
    clock.start();
    const double buildCpu = threadCpuMs();
    std::size_t parsed = 0;
    for (int n = 0; n < kExchanges; ++n) {
        const QByteArray body = TelvoPdf::chatRouteBody(options, requests[n], TelvoPdf::ChatRoute::Current);
        TranslationResponse response;
        TranslationTokenUsage usage;
        TelvoPdf::parseChatAnswer(requests[n], answers[n], response, usage);
        // Uses the results of both steps, and the sum is printed. With all 20 units parsed an
        // exchange adds 21, so 200 exchanges give 4200; a lower sum shows answers that were not
        // fully parsed.
        parsed += response.translations.size() + std::size_t(body.size() > 0);
    }
    const double perExchangeMs = clock.nsecsElapsed() / 1e6 / kExchanges;
    const double perExchangeCpuMs = (threadCpuMs() - buildCpu) / kExchanges;
    std::printf("body building + answer parsing: %.3f ms wall, %.3f ms CPU per exchange (%zu items; target under "
                "0.5 ms)\n",
                perExchangeMs, perExchangeCpuMs, parsed);

    // Tokens and validation of one large request.
    TranslationRequest large;
    large.source_language = "en";
    large.target_language = "zh-CN";
    TranslationResponse echo;
    echo.ok = true;
    for (int i = 0; i < 100000; ++i) {
        TranslationUnit unit;
        // i = 12345 gives p0123-r0045. Fixed width makes the ids unique and ascending as strings
        // over all 100,000 units.
        unit.id = "p" + std::to_string(10000 + i / 100).substr(1) + "-r" + std::to_string(10000 + i % 100).substr(1);
        // The texts repeat every 20 units, so units 0 and 20 differ only in their id.
        unit.text = requests[std::size_t(i) % requests.size()].units[std::size_t(i) % kUnits].text;
        large.units.push_back(std::move(unit));
    }
    // The ids arrive in ascending order, so the end is the right hint and an ordered map needs no
    // search per entry. The echo repeats each source text, so every protected token is present in
    // its translation.
    for (const TranslationUnit &unit : large.units)
        echo.translations.emplace_hint(echo.translations.end(), unit.id, unit.text);
    clock.start();
    const double largeCpu = threadCpuMs();
    for (TranslationUnit &unit : large.units)
        unit.protected_tokens = protected_translation_tokens(unit.text);
    const double tokensMs = clock.nsecsElapsed() / 1e6;
    std::string validation;
    // The clock is not restarted after the tokens, so largeMs covers both steps and validation
    // alone is largeMs minus tokensMs.
    const bool valid = validate_translation_response(large, echo, validation);
    const double largeMs = clock.nsecsElapsed() / 1e6;
    const double largeCpuMs = threadCpuMs() - largeCpu;
    std::printf("100,000 units: tokens + validation %.1f ms wall, %.1f ms CPU (tokens %.1f ms wall; %s; target under "
                "200 ms)\n",
                largeMs, largeCpuMs, tokensMs, valid ? "valid" : validation.c_str());
    return 0;
}
