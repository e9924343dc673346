// The whole Office run: DocumentEngine::execute against the loopback
// chat-completions service answering at once, on the 200,000-string workbook
// and the 10,000-paragraph document: a first run, then an all-hit rerun on
// the same cache, with stage times taken from the progress callback, beside
// the extract and write times of the same file. Then how long a cancel waits
// while the delivery repairs run against a service that takes 2 s a reply.
//
// usage: bench_office_engine [--concurrency N] [FILE.xlsx|FILE.docx ...]
//        (without files, both are generated; N requests at once, 3 by default as in the application)

#include "office/DocumentEngine.h"
#include "office/DocumentTranslationPlanner.h"
#include "office/OoxmlDocument.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/TranslationCache.h"

#include "office/run/OfficeRunSupport.h"

#include "BenchSupport.h"

#include <QAtomicInt>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>

#include <cstdio>
#include <functional>

namespace {

struct Timed
{
    DocumentTaskResult result;
    double seconds = 0;
    QList<QPair<int, double>> marks; // percent, seconds since the start
};

// Runs the engine once and notes when each percentage was first reported. Creating the engine is
// part of the time. onProgress is called with the lock held, so it must not report progress
// itself: the mutex is not recursive.
Timed timedRun(DeepSeekTranslator *translator, const std::shared_ptr<TranslationCache> &cache,
               const DocumentTaskConfig &config, const DocumentEngine::Cancelled &cancelled = {},
               const std::function<void(int)> &onProgress = {})
{
    Timed timed;
    QMutex guard;
    QElapsedTimer timer;
    timer.start();
    DocumentEngine engine(translator, cache);
    timed.result = engine.execute(
        config,
        [&](int percent, const QString &) {
            // Keeps the list of marks and the onProgress calls in one piece if reports arrive from
            // more than one thread.
            const QMutexLocker locker(&guard);
            if (onProgress)
                onProgress(percent);
            // A percentage repeated in a row keeps its first time, which is the one stage looks
            // for.
            if (timed.marks.isEmpty() || timed.marks.last().first != percent)
                timed.marks.append({percent, timer.nsecsElapsed() / 1e9});
        },
        {}, cancelled);
    timed.seconds = timer.nsecsElapsed() / 1e9;
    return timed;
}

// Seconds between the first report of `from` and the first report at or
// above `to` (or the end of the run).
double stage(const Timed &timed, int from, int to)
{
    // With marks 2% at 0.1 s, 8% at 0.6 s and 10% at 0.7 s, stage 2 to 8 is 0.5 s. If 8% were
    // never reported, it would last until the 10% mark, 0.6 s, and stage 8 to 10 would be 0,
    // because that mark both starts and ends it.
    double start = -1;
    for (const auto &[percent, at] : timed.marks) {
        if (start < 0 && percent >= from)
            start = at;
        if (start >= 0 && percent >= to)
            return at - start;
    }
    // A stage that was never reached counts as 0. One that was started but not finished lasts
    // until the end of the run.
    return start < 0 ? 0 : timed.seconds - start;
}

// Neighbouring stages share a boundary, so no time is counted twice. The boundaries follow the
// percentages that the engine reports: when those change, time moves to another column here
// without any error.
void printStages(const char *name, const Timed &timed)
{
    std::printf("  %-8s %8.3f s  (extract %.3f, industry %.3f, phrases %.3f, sentences+repairs %.3f, "
                "review+fonts %.3f, write %.3f)  apiUnits %d, cacheHits %d\n",
                name, timed.seconds, stage(timed, 2, 8), stage(timed, 8, 10), stage(timed, 10, 27),
                stage(timed, 27, 82), stage(timed, 82, 88), stage(timed, 88, 100), timed.result.apiUnits,
                timed.result.cacheHits);
}

// Must come before the translator's first request. It returns the pointer it was given, and
// ownership stays with the caller.
DeepSeekTranslator *connectTo(DeepSeekTranslator *translator, const ChatCompletionsServer &server)
{
    translator->setApiUrl(server.url().toString());
    translator->setApiKey(QStringLiteral("sk-bench-office-engine"));
    return translator;
}

// Measures extract and write alone, then a run on an empty cache, a rerun on the filled one, and
// last the bare exchange of requests. The first and the last of these supply the numbers that the
// two runs are judged by.
int benchFile(ChatCompletionsServer &server, const QString &path, int concurrency)
{
    // A new folder for each file, so the cache database starts empty and the first run cannot
    // profit from an earlier file.
    QTemporaryDir work;
    DocumentTaskConfig config;
    config.inputPath = path;
    config.outputPath = work.filePath(QStringLiteral("out.") + QFileInfo(path).suffix());
    config.sourceLanguage = QStringLiteral("en");
    config.targetLanguage = QStringLiteral("zh-CN");
    // The direct write below and both engine runs use the same output path, so the later ones find
    // a file already there.
    config.overwrite = true;
    config.processingConcurrency = concurrency;

    // The extract and write times of the same file, as the package and
    // rewrite benches take them.
    QElapsedTimer timer;
    timer.start();
    const DocumentModel model = OoxmlDocument::extract(config);
    const double extractSeconds = timer.nsecsElapsed() / 1e9;
    QHash<QString, TranslationResult> translations;
    // Each unit gets a successful translation under its key, so the write is timed with the whole
    // file translated.
    for (const DocumentTextUnit &unit : model.units) {
        TranslationResult result;
        result.translatedText = OfficeRun::pseudo(unit.text);
        result.success = true;
        translations.insert(unit.key(), result);
    }
    DocumentFontProfile fonts;
    fonts.latinFont = fonts.complexScriptFont = QStringLiteral("Arial");
    fonts.eastAsianFont = QStringLiteral("Microsoft YaHei");
    // Restarted here so that building the translations and the fonts is not counted as writing.
    timer.restart();
    const OoxmlWriteResult written = OoxmlDocument::write(config, model, translations, fonts, {});
    const double writeSeconds = timer.nsecsElapsed() / 1e9;
    // Tested after both timings. An extract error is reported in preference to the write error
    // that may follow from it.
    if (!model.ok || !written.success) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(path), qPrintable(model.ok ? written.errorMessage : model.error));
        return 1;
    }
    const qsizetype units = model.units.size();
    std::printf("%s: %lld units; extract %.3f s, write %.3f s\n", qPrintable(QFileInfo(path).fileName()),
                static_cast<long long>(units), extractSeconds, writeSeconds);
    // Output to a pipe is buffered, so this shows the figures before the long runs begin.
    std::fflush(stdout);

    // firstRequests is read below as an absolute count, so the counter has to start from zero for
    // each file.
    server.reset();
    server.setHandler(&OfficeRun::pseudoReply);
    DeepSeekTranslator translator;
    connectTo(&translator, server);
    // Both runs share this cache. The first one fills it, and the second should then find its
    // translations there.
    const auto cache = std::make_shared<TranslationCache>(work.filePath(QStringLiteral("cache.sqlite")));
    const Timed first = timedRun(&translator, cache, config);
    const int firstRequests = server.requestCount();
    const int firstConnections = server.connectionCount();
    const Timed again = timedRun(&translator, cache, config);
    // Taken before the translator is used alone below, whose requests would otherwise be counted
    // with the rerun.
    const int againRequests = server.requestCount() - firstRequests;
    if (!first.result.success || !again.result.success) {
        std::fprintf(stderr, "run failed: %s\n",
                     qPrintable(first.result.success ? again.result.errorMessage : first.result.errorMessage));
        return 1;
    }
    // The same planned requests through the translator alone: what the
    // loopback exchange itself costs the first run.
    const DocumentTranslationPlan plan = DocumentTranslationPlanner::createPlan(
        model.units, config.sourceLanguage, config.targetLanguage, {}, {});
    timer.restart();
    // Uses the same translator, service and concurrency as the runs, but no engine, so nothing is
    // extracted, looked up by it or written.
    translator.translateBatchWithProgressLimited(plan.requests(), concurrency, {});
    const double exchangeSeconds = timer.nsecsElapsed() / 1e9;
    printStages("first", first);
    printStages("all-hit", again);
    // The allowance of 300 us per unit covers the work between extract and write: 3 s for 10,000
    // units, 60 s for 200,000.
    const double allHitTarget = extractSeconds + writeSeconds + 300e-6 * double(units);
    std::printf("  first run: %d requests on %d TLS connections (the translator opens one per attempt)\n", firstRequests, firstConnections);
    std::printf("  all-hit run %.3f s, %d model requests (first run %d)   (target <= %.3f s = extract + write + "
                "300 us x %lld units)\n",
                again.seconds, againRequests, firstRequests, allHitTarget, static_cast<long long>(units));
    // The last ratio estimates the first run from its parts. With 2 s for the all-hit run and 3 s
    // for the exchange it is (2 + 3) / 2 = 2.5x.
    std::printf("  first run %.3f s = %.2fx the all-hit run   (target <= 3x); the %lld requests through the "
                "translator alone take %.3f s, all-hit + that = %.2fx\n",
                first.seconds, first.seconds / again.seconds, static_cast<long long>(plan.requestCount()),
                exchangeSeconds, (again.seconds + exchangeSeconds) / again.seconds);
    std::fflush(stdout);
    return 0;
}

// Five sentences come back without a translation, also when the translator
// asks again during the main pass; after it each delivery retry takes the
// service 2 s. The cancel comes as the first of them arrives.
int benchCancelWait(ChatCompletionsServer &server, const QString &path)
{
    QTemporaryDir work;
    DocumentTaskConfig config;
    config.inputPath = path;
    config.outputPath = work.filePath(QStringLiteral("cancelled.docx"));
    config.sourceLanguage = QStringLiteral("en");
    config.targetLanguage = QStringLiteral("zh-CN");
    // The colon ends the number, so "Paragraph 11:" does not also match paragraph 110. A document
    // without these sentences gets no retry, and the function then reports that and returns 1.
    const QStringList dropped{QStringLiteral("Paragraph 11:"), QStringLiteral("Paragraph 22:"),
                              QStringLiteral("Paragraph 33:"), QStringLiteral("Paragraph 44:"),
                              QStringLiteral("Paragraph 55:")};
    // Shared with the handler, which the server still holds after this function has returned, so
    // local variables captured by reference would dangle. Zero means not cancelled yet.
    auto cancelledAt = std::make_shared<QAtomicInteger<qint64>>(0);
    auto mainPassDone = std::make_shared<QAtomicInt>(0);
    QElapsedTimer clock;
    clock.start();
    server.reset();
    // The clock is copied, but a copy keeps the same start, so times taken in the handler can be
    // compared with those taken below.
    server.setHandler([dropped, cancelledAt, mainPassDone, clock](const ChatCompletionsServer::Request &request) {
        const auto isDropped = [&dropped](const QJsonValue &item) {
            const QString text = item.toObject().value(QStringLiteral("text")).toString();
            return std::any_of(dropped.cbegin(), dropped.cend(),
                               [&text](const QString &start) { return text.startsWith(start); });
        };
        const QJsonArray items = request.items();
        // std::all_of is true for an empty list, so requests without items are excluded
        // explicitly. A request that mixes dropped and other sentences falls through to the
        // partial answer.
        if (mainPassDone->loadAcquire() && !items.isEmpty() && std::all_of(items.cbegin(), items.cend(), isDropped)) {
            // Only the first retry replaces the zero, so later ones do not move the time of the
            // cancel. The minimum of 1 keeps a real time from looking like "not cancelled".
            cancelledAt->testAndSetOrdered(0, qMax<qint64>(1, clock.nsecsElapsed()));
            ChatCompletionsServer::Reply reply = OfficeRun::pseudoReply(request);
            reply.delayMs = 2000;
            return reply;
        }
        // Requests of this kind are answered in full at once, so that the run gets on to the
        // sentences.
        if (OfficeRun::isIndustryRequest(request))
            return OfficeRun::pseudoReply(request);
        // The dropped sentences come back missing.
        QJsonArray answered;
        for (const QJsonValue &item : items) {
            if (!isDropped(item))
                answered.append(QJsonObject{
                    {QStringLiteral("id"), item.toObject().value(QStringLiteral("id"))},
                    {QStringLiteral("translated"), OfficeRun::pseudo(item.toObject().value(QStringLiteral("text")).toString())}});
        }
        return ChatCompletionsServer::Reply::items(answered);
    });
    DeepSeekTranslator translator;
    connectTo(&translator, server);
    const auto cache = std::make_shared<TranslationCache>(work.filePath(QStringLiteral("cache.sqlite")));
    // The engine asks through the first callback whether to stop. That turns true while the
    // handler is still preparing the delayed reply, so the cancel falls into a request already
    // under way.
    const Timed run = timedRun(
        &translator, cache, config, [cancelledAt] { return cancelledAt->loadAcquire() != 0; },
        [mainPassDone](int percent) {
            // From 75% on, a request made up of dropped sentences is treated as a delivery retry.
            // Before that it is answered with the items missing. The release pairs with the
            // acquire in the handler, which may run on another thread.
            if (percent >= 75)
                mainPassDone->storeRelease(1);
        });
    const qint64 at = cancelledAt->loadAcquire();
    if (at == 0) {
        std::fprintf(stderr, "no delivery retry was sent: %s\n", qPrintable(run.result.errorMessage));
        return 1;
    }
    // Counted until timedRun has returned: a cancel at 4.0 s and a return at 6.0 s give 2.0 s. A
    // start of the reply just before the cancel is seen makes no difference, as both use one
    // clock.
    const double waited = (double(clock.nsecsElapsed()) - double(at)) / 1e9;
    std::printf("cancel during the delivery repairs (5 retries of 2 s each): the run ended %.3f s after the cancel, "
                "\"%s\"   (one reply in flight: about 2 s; without the stop about 10 s)\n",
                waited, qPrintable(run.result.errorMessage));
    // The check is on the exact message, so rewording it in the engine makes this fail. The length
    // of the wait is printed but not judged.
    return run.result.errorMessage == QLatin1String("Document translation was cancelled.") ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv); // target fonts are resolved from the font database
    QStringList args = app.arguments().mid(1);
    int concurrency = 3;
    // The option is recognised only in first place. Elsewhere it would be taken for a file name.
    if (args.size() >= 2 && args.first() == QLatin1String("--concurrency")) {
        // toInt gives 0 for text that is not a number, and qMax turns that and negative values
        // into 1.
        concurrency = qMax(1, args.at(1).toInt());
        args = args.mid(2);
    }
    // Holds the generated packages, so it has to live until both loops below are done with them.
    QTemporaryDir scratch;
    if (args.isEmpty()) {
        for (const QString &kind : {QStringLiteral("xlsx"), QStringLiteral("docx")})
            args.append(BenchSupport::officePackage(kind, scratch));
    }
    ChatCompletionsServer server;
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "loopback service: %s\n", qPrintable(error));
        return 1;
    }
    int status = 0;
    // Collecting the status with |= lets the remaining files run after a failure and still ends
    // with a non-zero exit.
    for (const QString &path : std::as_const(args))
        status |= benchFile(server, path, concurrency);
    for (const QString &path : std::as_const(args)) {
        // The cancel test needs paragraphs, so it takes the first file ending in .docx, compared
        // with case, and stops there. Given workbooks alone, it is left out.
        if (path.endsWith(QLatin1String(".docx"))) {
            status |= benchCancelWait(server, path);
            break;
        }
    }
    return status;
}
