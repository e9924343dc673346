// The PDF chat-completions client: 1,000 units of about 40 bytes (50 batches)
// at concurrency 4 against the loopback server, which answers each request
// after 200 ms. The floor is ceil(50 / 4) x 0.2 s = 2.6 s; target within 10 %
// of it, over 4 TLS connections. Then the client's own CPU per batch, the
// exchange replaced by an answer made at once (target under 1 ms), and
// 100,000 units answered from the memory cache (target under 100 ms).

#include "pdf/translation/client/TelvoPdfDeepSeekLeaseClient.h"
#include "support/ChatCompletionsServer.h"
#include "support/PdfPseudoTranslation.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <sys/resource.h>

#include <cstdio>
#include <ctime>
#include <string>

using namespace plexa::translation;

namespace {

// CPU of the calling thread: a figure the machine's other load barely moves.
double threadCpuMs()
{
    // Work done on other threads is not in this figure.
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

double processCpuMs()
{
    // User and system time of all threads together, so work counts whichever thread of the process
    // does it. Seconds and microseconds are held apart: 1 s and 250,000 µs give 1250 ms.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (double(usage.ru_utime.tv_sec) + double(usage.ru_stime.tv_sec)) * 1000.0
        + (double(usage.ru_utime.tv_usec) + double(usage.ru_stime.tv_usec)) / 1000.0;
}

// The salt goes into every text, so sections using different salts share no text and none can be
// answered from what an earlier one translated.
TranslationRequest units(int count, int salt)
{
    TranslationRequest request;
    request.source_language = "en";
    request.target_language = "zh-CN";
    for (int n = 0; n < count; ++n) {
        TranslationUnit unit;
        // Adding 10000 and dropping the first digit pads to four digits: n = 1234 gives
        // "p0012-r0034". Ids key the answers, so they must be unique, which holds below a million
        // units.
        unit.id = "p" + std::to_string(10000 + n / 100).substr(1) + "-r" + std::to_string(10000 + n % 100).substr(1);
        unit.index = n / 100;
        unit.type = "text_line";
        unit.text = "Cooling water return line " + std::to_string(salt) + "-" + std::to_string(n) + " to sump";
        // The tokens are derived from the text, so the text must be set first.
        unit.protected_tokens = protected_translation_tokens(unit.text);
        request.units.push_back(std::move(unit));
    }
    return request;
}

// Stands in for the network exchange. It works from its argument alone and shares no state, and it
// answers every unit under its own id.
TranslationResponse answerAtOnce(const TranslationRequest &request)
{
    TranslationResponse response;
    response.ok = true;
    for (const TranslationUnit &unit : request.units)
        response.translations[unit.id] =
            PdfPseudoTranslation::translate(unit.text, unit.protected_tokens, request.target_language);
    return response;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ChatCompletionsServer server;
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "bench_pdf_client: %s\n", qPrintable(error));
        return 1;
    }
    server.setKeepAlive(true);
    // The delay is what makes the waiting dominate the run; the floor computed below depends on
    // it.
    server.setHandler([](const ChatCompletionsServer::Request &request) {
        ChatCompletionsServer::Reply reply = ChatCompletionsServer::pdfEcho(request);
        reply.delayMs = 200;
        return reply;
    });

    // All three sections build their clients from these options. The first goes to the server;
    // executeRequest, set later, takes the other two off the network.
    TelvoPdf::TelvoPdfDeepSeekLeaseClient::Options options;
    options.apiKey = "sk-bench";
    options.endpoint = server.url();
    options.concurrency = 4;
    {
        TelvoPdf::TelvoPdfDeepSeekLeaseClient client(options);
        const TranslationRequest request = units(1000, 1);
        std::size_t bytes = 0;
        for (const TranslationUnit &unit : request.units)
            bytes += unit.text.size();
        QElapsedTimer clock;
        clock.start();
        const TranslationResponse response = client.translate(request);
        const double seconds = clock.nsecsElapsed() / 1e9;
        const std::size_t batches = response.diagnostics.base_batches;
        // Adding 3 before the integer division rounds up: 50 batches give 53 / 4 = 13 rounds, at
        // 0.2 s each 2.6 s. The 4 and the 0.2 repeat the concurrency and the server's delay, so
        // they must change together with them.
        const double floor = double((batches + 3) / 4) * 0.2;
        std::printf("1,000 units (%.1f bytes each), %zu batches at concurrency 4: %.3f s (%s, %zu translated), "
                    "floor %.1f s, %.1f %% above it (target at most 10 %%); %d TLS connection(s) (target 4), most "
                    "in flight %d\n",
                    double(bytes) / 1000.0, batches, seconds, response.ok ? "ok" : response.error.c_str(),
                    response.translations.size(), floor, (seconds / floor - 1.0) * 100.0, server.connectionCount(),
                    server.maxInFlight());
    }

    options.executeRequest = &answerAtOnce;
    {
        // The answers' own making is measured apart and taken off.
        const TranslationRequest request = units(1000, 2);
        // Holds the starting reading first and the elapsed CPU time after the loop.
        double answerMs = processCpuMs();
        // 50 slices of 20 cover the 1,000 units once each, the same split the client is expected
        // to make. Another batch size in the client would call for other numbers here.
        for (std::size_t b = 0; b < 50; ++b) {
            TranslationRequest batch = request;
            batch.units.assign(request.units.begin() + std::ptrdiff_t(b * 20),
                               request.units.begin() + std::ptrdiff_t(b * 20 + 20));
            answerAtOnce(batch);
        }
        answerMs = processCpuMs() - answerMs;
        TelvoPdf::TelvoPdfDeepSeekLeaseClient client(options);
        const double before = processCpuMs();
        const TranslationResponse response = client.translate(request);
        // Process time is used on both sides of the subtraction, so the answers are counted the
        // same way in each.
        const double clientMs = processCpuMs() - before - answerMs;
        std::printf("client CPU per batch outside the exchange: %.3f ms over %llu batches (%s; target under 1 ms)\n",
                    clientMs / double(response.diagnostics.base_batches),
                    (unsigned long long)response.diagnostics.base_batches, response.ok ? "ok" : "FAILED");
    }
    {
        TelvoPdf::TelvoPdfDeepSeekLeaseClient client(options);
        const TranslationRequest request = units(100000, 3);
        // Fills the cache, and its response is dropped. The same client and the same request must
        // be used again below, or there would be nothing to hit.
        client.translate(request);
        QElapsedTimer clock;
        clock.start();
        const double cpuBefore = threadCpuMs();
        const TranslationResponse response = client.translate(request);
        const double cpuMs = threadCpuMs() - cpuBefore;
        // The hit count shows whether the answers really came from the cache: it should match the
        // 100,000 units. The CPU figure covers the calling thread, the wall time everything.
        std::printf("100,000 units from the memory cache: %.1f ms wall, %.1f ms CPU (%llu hits, %s; target under "
                    "100 ms)\n",
                    clock.nsecsElapsed() / 1e6, cpuMs, (unsigned long long)response.diagnostics.memory_cache_hits,
                    response.ok ? "ok" : "FAILED");
    }
    return 0;
}
