#pragma once

#include "office/DocumentResultTable.h"
#include "office/DocumentTranslationPlanner.h"

#include "cad/analysis/IndustryDetector.h"
#include "records/TranslationTypes.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class ITranslator;
class TranslationCache;

// Translation of an Office task's requests through the document cache: hits
// are reviewed before they count, the rest goes to the translator in one
// checkpointed batch call, every result is reviewed by the quality rules and
// the missed-translation review and gets at most one quality repair, and the
// cache keeps only results that pass both reviews.
//
// After every finished batch the results are kept as recovery records, with
// the AI budget used so far, so that a task that dies in the batch call
// resumes without paying again; the settling of each call is written in one
// transaction.
//
// Runs on the calling thread; the translator calls progress and the
// checkpoint from its own threads. Translator and cache must be set.
namespace DocumentCachedTranslation {

using Progress = std::function<void(int done, int total)>;

// The cache key of a request: its context stays out (the cache context text
// carries what matters of it), its profile goes in.
QString documentCacheKey(const TranslationCache &cache, const TranslationRequest &request, const QString &identity,
                         const QString &cacheContext);

// Every "__ZWK_P<n>__" and "__ZWK_G<n>__" token, in order, repeats kept.
QStringList collectPlaceholderTokens(const QString &text);

// The error code of an answer that broke a blocking translation rule when
// more answers of its task did than the task may lose: it got no repair
// request.
inline constexpr char kRuleStopCode[] = "DOCUMENT_RULES_FAILED";

// How many answers of a task of `requests` requests, counted over all its
// slices, may break a blocking rule and still get one repair request each:
// min(20, max(1, ceil(requests / 50))).
int ruleFailureLimit(qsizetype requests);

// Requests are looked up, translated and stored this many at a time.
inline constexpr qsizetype kRequestSlice = 4096;

// One result per request, in request order. cacheHits (may be null) grows
// per accepted cache or recovery hit, apiUnits (may be null) per quality
// repair request. Progress counts the requests sent of a slice; past the
// first slice, every request of the slices before.
QList<TranslationResult> translateCached(ITranslator *translator, TranslationCache *cache,
                                         const QList<TranslationRequest> &requests, const QString &cacheContext,
                                         int *cacheHits, int *apiUnits, int maxConcurrent, const Progress &progress);
// The same for `count` requests made a slice at a time by `slice`(from, n),
// the results kept compactly as they come (without ids or source texts).
using RequestSlice = std::function<QList<TranslationRequest>(qsizetype from, qsizetype count)>;
DocumentResultTable translateCached(ITranslator *translator, TranslationCache *cache, qsizetype count,
                                    const RequestSlice &slice, const QString &cacheContext, int *cacheHits,
                                    int *apiUnits, int maxConcurrent, const Progress &progress);

// The cache context of phrase requests: the rule versions and the adopted
// industry, no glossary and no terms.
QString phraseCacheContext(const IndustryDetectionResult &industry);

// The phrase pass: one term per phrase translated and restored, in phrase
// order; what went wrong is appended to issues (may be null). Never fails.
QList<DocumentTerm> translateRepeatedPhrases(ITranslator *translator, TranslationCache *cache,
                                             const QStringList &phrases, const QString &sourceLanguage,
                                             const QString &targetLanguage, const IndustryDetectionResult &industry,
                                             int *cacheHits, int *apiUnits, int maxConcurrent,
                                             const Progress &progress, QStringList *issues,
                                             const QString &budgetKey);

} // namespace DocumentCachedTranslation
