// Planning and cached translation of Office text: repeated phrases, plan and
// finalize per unit on one core, and translateCached against a real document
// cache with a zero-latency scripted translator, first run and all-hit rerun,
// beside the cache's own lookup time. Figures are CPU time.
//
// usage: bench_office_plan [FILE.xlsx|FILE.docx ...]   (without files, the
//        200,000-string workbook and the 10,000-paragraph document are generated)

#include "office/DocumentCachedTranslation.h"
#include "office/OoxmlDocument.h"
#include "translation/resources/TranslationCache.h"

#include "support/ScriptedTranslator.h"

#include "BenchSupport.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>
#include <ctime>

namespace {

// CPU time, so that a loaded machine does not count: of this thread for
// planning (one core), of the process for cache work (the cache has a
// thread of its own).
double cpuSeconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + now.tv_nsec / 1e9;
}

class CpuTimer
{
public:
    explicit CpuTimer(clockid_t clock) : m_clock(clock) { restart(); }
    void restart() { m_start = cpuSeconds(m_clock); }
    double elapsed() const { return cpuSeconds(m_clock) - m_start; }

private:
    clockid_t m_clock;
    double m_start = 0;
};

// A Chinese answer that keeps every token in place: passes both reviews.
TranslationResult answer(const TranslationRequest &request)
{
    QString text = QStringLiteral("检查泵壳体");
    for (const QString &token : DocumentCachedTranslation::collectPlaceholderTokens(request.text))
        text += QLatin1Char(' ') + token;
    return ScriptedTranslator::echo(request, text);
}

int benchFile(const QString &path)
{
    DocumentTaskConfig config;
    config.inputPath = path;
    config.sourceLanguage = QStringLiteral("en");
    const DocumentModel model = OoxmlDocument::extract(config);
    if (!model.ok) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(path), qPrintable(model.error));
        return 1;
    }
    const double units = double(model.units.size());
    std::printf("%s: %lld units\n", qPrintable(QFileInfo(path).fileName()), static_cast<long long>(units));

    CpuTimer timer(CLOCK_THREAD_CPUTIME_ID);
    const QStringList phrases = DocumentTranslationPlanner::repeatedPhrases(model.units);
    const double phraseSeconds = timer.elapsed();
    QList<DocumentTerm> terms;
    for (const QString &phrase : phrases)
        terms.append({phrase, QStringLiteral("术语")});

    timer.restart();
    const DocumentTranslationPlan plan = DocumentTranslationPlanner::createPlan(
        model.units, config.sourceLanguage, config.targetLanguage, terms, GlossarySnapshot());
    const double planSeconds = timer.elapsed();
    QList<TranslationResult> echoed;
    echoed.reserve(plan.requestCount());
    for (const TranslationRequest &request : plan.requests())
        echoed.append(answer(request));
    timer.restart();
    const DocumentUnitResults final =
        DocumentTranslationPlanner::finalize(model.units, plan, echoed, nullptr, nullptr);
    const double finalizeSeconds = timer.elapsed();
    const double perUnit = (phraseSeconds + planSeconds + finalizeSeconds) / units * 1e6;
    std::printf("  phrases   %.3f s (%lld phrases)\n", phraseSeconds, static_cast<long long>(phrases.size()));
    std::printf("  plan      %.3f s (%lld requests)\n", planSeconds, static_cast<long long>(plan.requestCount()));
    std::printf("  finalize  %.3f s (%lld results)\n", finalizeSeconds, static_cast<long long>(final.size()));
    std::printf("  planning  %.1f us CPU per unit   (target < 50 us)\n", perUnit);

    QTemporaryDir scratch;
    TranslationCache cache(scratch.filePath(QStringLiteral("document-translation-cache.sqlite")));
    ScriptedTranslator translator(&answer);
    translator.keepCalls = false;
    const double requests = double(plan.requestCount());
    int hits = 0;
    int repairs = 0;
    CpuTimer cacheTimer(CLOCK_PROCESS_CPUTIME_ID);
    DocumentCachedTranslation::translateCached(&translator, &cache, plan.requests(), QStringLiteral("bench"), &hits,
                                               &repairs, 3, {});
    const double firstSeconds = cacheTimer.elapsed();
    if (hits != 0 || repairs != 0)
        std::printf("  (first run: %d hits, %d repairs)\n", hits, repairs);

    hits = 0;
    cacheTimer.restart();
    DocumentCachedTranslation::translateCached(&translator, &cache, plan.requests(), QStringLiteral("bench"), &hits,
                                               &repairs, 3, {});
    const double hitSeconds = cacheTimer.elapsed();

    // The floor: the cache's own lookup of every key.
    const QString identity = translator.cacheIdentity();
    QStringList keys;
    for (const TranslationRequest &request : plan.requests())
        keys.append(DocumentCachedTranslation::documentCacheKey(cache, request, identity, QStringLiteral("bench")));
    int found = 0;
    cacheTimer.restart();
    for (const QString &key : std::as_const(keys)) {
        TranslationResult result;
        found += cache.lookup(key, &result) ? 1 : 0;
    }
    const double lookupSeconds = cacheTimer.elapsed();
    const double lookupUs = lookupSeconds / requests * 1e6;
    std::printf("  cache lookup      %.1f us CPU per request (%d of %lld found)\n", lookupUs, found,
                static_cast<long long>(requests));
    std::printf("  first run         %.1f us CPU per request   (target < 1000 us)\n", firstSeconds / requests * 1e6);
    std::printf("  all-hit rerun     %.1f us CPU per request = %.2fx the lookup   (target < 2x; %d hits)\n",
                hitSeconds / requests * 1e6, hitSeconds / lookupSeconds, hits);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QTemporaryDir scratch;
    if (args.isEmpty()) {
        for (const QString &kind : {QStringLiteral("docx"), QStringLiteral("xlsx")})
            args.append(BenchSupport::officePackage(kind, scratch));
    }
    int status = 0;
    for (const QString &path : std::as_const(args))
        status |= benchFile(path);
    return status;
}
