/*
 * Translates document requests through a cache, so that an earlier answer is used again only when
 * it passes both reviews. The work runs in slices: each looks up its keys, takes recovery records
 * for keys without an entry, sends the rest to the translator with checkpoints, then settles the
 * answers by review, repair and a cache write. One RuleStop object is shared by the slices of a
 * task and decides whether answers that break a blocking rule are repaired or failed. Answers held
 * back must be settled after the last slice, or their rows stay empty. The phrase translation
 * wraps the same path in protecting and restoring the text.
 */
#include "office/DocumentCachedTranslation.h"

#include "office/DocumentMissedTranslationDetector.h"
#include "office/DocumentProtection.h"
#include "office/DocumentTextPatterns_p.h"

#include "cad/analysis/TranslationQualityRules.h"
#include "translation/client/ITranslator.h"
#include "translation/resources/TranslationCache.h"

#include <QHash>
#include <QRegularExpression>
#include <QRegularExpressionMatchIterator>

#include <algorithm>
#include <optional>
#include <vector>

namespace DocumentCachedTranslation {

namespace {

// Upper bound for the confidence of a text kept although its repair failed or left fragments. It
// is applied with std::min, so an answer already at 0.3 stays at 0.3.
constexpr double kRetainedConfidence = 0.5;

// Joint outcome of the two independent reviews. A result may enter the cache only when neither
// objects.
struct Verdict
{
    TranslationQualityReview quality;
    DocumentMissedTranslationReview missed;

    bool clean() const { return !quality.needsRetry() && missed.untranslatedFragments.isEmpty(); }
};

// Judges the translation exactly as passed in. The text returned by the quality review is not
// taken over, so a caller that wants it must apply it beforehand.
Verdict reviewTranslation(const TranslationRequest &request, const QString &translation)
{
    Verdict verdict;
    verdict.quality = TranslationQualityRules::review(request.text, translation, request.sourceLanguage,
                                                      request.targetLanguage);
    verdict.missed = DocumentMissedTranslationDetector::review(request.text, translation, request.sourceLanguage,
                                                               request.targetLanguage, {});
    return verdict;
}

// The quality review of a successful answer, made once: the rule stop and
// the repair read the same one. None for a failed answer, or one whose
// tokens were lost or moved: those are the protection repair's to mend.
std::optional<TranslationQualityReview> firstReview(const TranslationRequest &request, const TranslationResult &c)
{
    if (!c.success)
        return std::nullopt;
    // The lists are compared in order and with repeats. If the source gives P1, P2 and the answer
    // P2, P1, both tokens are there but the lists differ, and no review is made.
    const QStringList expected = collectPlaceholderTokens(request.text);
    if (!expected.isEmpty() && collectPlaceholderTokens(c.translatedText) != expected)
        return std::nullopt;
    return TranslationQualityRules::review(request.text, c.translatedText, request.sourceLanguage,
                                           request.targetLanguage);
}

// Step 5 for one result with its first review: the final result of its request.
TranslationResult reviewAndRepair(ITranslator *translator, const TranslationRequest &request, TranslationResult c,
                                  const TranslationQualityReview &review, int *apiUnits)
{
    // The reviewed text replaces the raw answer first, so the fragment check, the repair context
    // and a retained result all work on the same string.
    c.translatedText = review.text;
    const DocumentMissedTranslationReview missed = DocumentMissedTranslationDetector::review(
        request.text, c.translatedText, request.sourceLanguage, request.targetLanguage, {});
    if (!review.needsRetry() && missed.untranslatedFragments.isEmpty())
        return c;

    // The copy keeps id, text and languages; only profile, kind and context change. When both
    // reviews object, the second context is built on top of the first, so the one repair request
    // carries both complaints.
    TranslationRequest repair = request;
    repair.profile = QStringLiteral("document-quality-repair");
    repair.kind = AiRequestKind::QualityRepair;
    if (review.needsRetry())
        repair.context = TranslationQualityRules::repairContext(repair.context, c.translatedText, review);
    if (!missed.untranslatedFragments.isEmpty())
        repair.context = DocumentMissedTranslationDetector::repairContext(repair.context, c.translatedText, missed);
    // Counted before the call, so a repair that fails is counted as well.
    if (apiUnits)
        ++*apiUnits;
    TranslationResult t = translator->translate(repair);
    // The result is filed under the request it repairs, whatever id or source text the translator
    // filled in.
    t.id = request.id;
    t.sourceText = request.text;

    if (!t.success) {
        // With a blocking issue the first answer is not fit to keep, so the failed repair becomes
        // the result. With advisory findings or leftover fragments alone, the first answer is kept
        // with capped confidence.
        if (review.hasBlockingIssue())
            return t;
        c.confidence = std::min(c.confidence, kRetainedConfidence);
        c.errorMessage = QStringLiteral(
            "Advisory quality repair request failed; retained the structurally valid initial translation");
        c.origin = TranslationOrigin::RepairRetained;
        return c;
    }
    // The repaired text passes through the same two reviews as the first one, but no further
    // request follows: a request gets at most one quality repair.
    const TranslationQualityReview review2 = TranslationQualityRules::review(
        request.text, t.translatedText, request.sourceLanguage, request.targetLanguage);
    t.translatedText = review2.text;
    if (review2.hasBlockingIssue()) {
        t.success = false;
        t.errorMessage = QStringLiteral("Translation quality repair failed: %1")
                             .arg(review2.retryReasons().join(QStringLiteral("; ")));
        return t;
    }
    const DocumentMissedTranslationReview missed2 = DocumentMissedTranslationDetector::review(
        request.text, t.translatedText, request.sourceLanguage, request.targetLanguage, {});
    // Advisory findings left in review2 do not matter at this point; only untranslated fragments
    // do. settleInCache is stricter and will not store a text that still needs a retry.
    if (missed2.untranslatedFragments.isEmpty()) {
        // A message the translator has already set is kept, and then the origin is left as it was
        // too.
        if (t.errorMessage.isEmpty()) {
            t.errorMessage = QStringLiteral("document_quality_repaired");
            t.origin = TranslationOrigin::QualityRepaired;
        }
        return t;
    }
    // The repair must leave strictly fewer fragments to win. Going from 3 to 2 takes the repair,
    // while 3 to 3 keeps the first answer.
    TranslationResult chosen =
        missed2.untranslatedFragments.size() < missed.untranslatedFragments.size() ? t : c;
    chosen.success = true;
    chosen.confidence = std::min(chosen.confidence, kRetainedConfidence);
    chosen.errorMessage = QStringLiteral("Partial Office translation remains after one repair attempt: %1")
                             .arg(missed2.untranslatedFragments.join(QStringLiteral(", ")));
    chosen.origin = TranslationOrigin::RepairRetained;
    return chosen;
}

} // namespace

// One break allowed per started 50 requests, at least 1 and at most 20. So 0 to 50 requests give
// 1, 51 give 2, 120 give 3 (169 / 50), and from 951 on the limit stays at 20.
int ruleFailureLimit(qsizetype requests)
{
    return int(std::min<qsizetype>(20, std::max<qsizetype>(1, (requests + 49) / 50)));
}

// The key of a request for both storing and finding it. The request's own context is cleared in a
// copy, so requests that differ only there share an entry; whatever must separate entries has to
// be in cacheContext. Code that removes an entry must pass the same identity and cacheContext that
// were used to store it.
QString documentCacheKey(const TranslationCache &cache, const TranslationRequest &request, const QString &identity,
                         const QString &cacheContext)
{
    TranslationRequest keyed = request;
    keyed.context.clear();
    return cache.makeKey(keyed, identity, cacheContext);
}

// Returns the tokens in reading order with repeats kept, which lets callers detect lost, added and
// moved tokens by comparing two lists.
QStringList collectPlaceholderTokens(const QString &text)
{
    QStringList tokens;
    // A plain substring test spares texts without tokens the regular expression and the conversion
    // before it.
    if (!text.contains(QLatin1String("__ZWK_")))
        return tokens;
    static const QRegularExpression token(QStringLiteral("__ZWK_[PG]\\d+__"));
    QRegularExpressionMatchIterator it = token.globalMatch(DocumentTextPatterns::searchable(text));
    while (it.hasNext())
        tokens.append(it.next().captured(0));
    return tokens;
}

namespace {

// When more answers of a task break a blocking rule than the task may lose
// (the service answering in the wrong language), a repair request for each
// would cost as much as the run again and fail the same way: none is asked,
// and each such answer fails with kRuleStopCode.
//
// The count is the task's, over all its slices. A slice with slices after it
// cannot know the count yet: its breaking answers are held back unrepaired,
// their recovery records kept, until the count passes the limit (they fail)
// or the last slice ends within it (each gets its repair). Within the limit
// at most `limit` answers are held.
struct RuleStop
{
    // Holds copies, not pointers: the request list and the tables of its slice are gone by the
    // time the answer is settled.
    struct Held
    {
        qsizetype position = 0; // in the task
        TranslationRequest request;
        TranslationResult answer;
        TranslationQualityReview review;
        QString key;
        QString reasons;
    };

    // Takes the request count of the whole task, not of a slice; otherwise each slice would get a
    // limit of its own.
    explicit RuleStop(qsizetype requests) : limit(ruleFailureLimit(requests)) {}
    // Reaching the limit is still allowed. With 120 requests the limit is 3: three breaks are
    // repaired, a fourth stops the task's rule repairs. The count only grows, so a stop is final.
    bool stopped() const { return breaks > limit; }

    const qsizetype limit;
    qsizetype breaks = 0;
    std::vector<Held> held;
};

// Turns an answer into a failure without asking the translator. Id, source text and the rejected
// translation stay in the result; only the success flag, code and message change.
TranslationResult ruleStopFailure(TranslationResult c, const QString &reasons)
{
    c.success = false;
    c.errorCode = QString::fromLatin1(kRuleStopCode);
    c.errorMessage = QStringLiteral("Translation failed the translation rules: %1").arg(reasons);
    return c;
}

// The cache keeps only a settled result that passes both reviews; the
// recovery record goes either way.
void settleInCache(TranslationCacheBatch *batch, const TranslationRequest &request, const QString &key,
                   const TranslationResult &settled)
{
    // Success alone is not enough. A partial translation can be successful for the caller and
    // still fail this check; its entry is then removed, so a later run asks for it again.
    if (settled.success && reviewTranslation(request, settled.translatedText).clean())
        batch->store(key, settled);
    else
        batch->remove(key);
    batch->removeRecovery(key);
}

// The held answers once the stop is decided: failed when the task passed
// its limit, else repaired.
void settleHeld(RuleStop *ruleStop, ITranslator *translator, TranslationCache *cache, int *apiUnits,
                DocumentResultTable *results)
{
    // Makes repeated calls harmless: the list is cleared at the end, and after a stop no slice
    // adds to it.
    if (ruleStop->held.empty())
        return;
    TranslationCacheBatch settled;
    for (const RuleStop::Held &held : ruleStop->held) {
        const TranslationResult result = ruleStop->stopped()
            ? ruleStopFailure(held.answer, held.reasons)
            : reviewAndRepair(translator, held.request, held.answer, held.review, apiUnits);
        // Overwrites the empty row that translateSlice returned for this position, so the rows of
        // that slice must already be in the table.
        results->set(held.position, result);
        settleInCache(&settled, held.request, held.key, result);
    }
    cache->storeBatch(settled);
    ruleStop->held.clear();
}

// One slice of a task, from task position `start`; `lastSlice` when no
// slice follows. Answers `ruleStop` holds back stand as empty failed
// results until settleHeld.
QList<TranslationResult> translateSlice(ITranslator *translator, TranslationCache *cache,
                                        const QList<TranslationRequest> &requests, const QString &cacheContext,
                                        int *cacheHits, int *apiUnits, int maxConcurrent, const Progress &progress,
                                        RuleStop *ruleStop, qsizetype start, bool lastSlice)
{
    const QString identity = translator->cacheIdentity();
    // Tables by request id for this slice only. requestById points into `requests`, which must
    // stay unchanged until the function returns; settle also derives an answer's position from
    // these pointers.
    QHash<QString, QString> keyById;
    QHash<QString, TranslationResult> accepted;
    QHash<QString, const TranslationRequest *> requestById;
    QList<TranslationResult> recovered;
    QList<TranslationRequest> pending;
    keyById.reserve(requests.size());
    requestById.reserve(requests.size());
    TranslationCacheBatch rejectedHits;

    // Parallel to `requests`: keys.at(i) belongs to requests.at(i).
    QStringList keys;
    keys.reserve(requests.size());
    for (const TranslationRequest &request : requests) {
        const QString key = documentCacheKey(*cache, request, identity, cacheContext);
        keyById.insert(request.id, key);
        requestById.insert(request.id, &request);
        keys.append(key);
    }
    // Every key read in one hand-off to the cache's thread: a lookup call
    // each cost as much as reviewing the hit (bench_office_plan).
    QHash<QString, TranslationResult> entries;
    cache->lookupBatch(keys, &entries);
    // Recovery records are looked up only for keys without a cache entry. A request whose entry
    // fails the reviews below therefore goes to the translator, not to a recovery record.
    QStringList notFound;
    for (const QString &key : std::as_const(keys)) {
        if (!entries.contains(key))
            notFound.append(key);
    }
    QHash<QString, TranslationResult> records;
    cache->lookupRecoveryBatch(notFound, &records);

    for (qsizetype i = 0; i < requests.size(); ++i) {
        const TranslationRequest &request = requests.at(i);
        const QString &key = keys.at(i);
        const auto entry = entries.constFind(key);
        if (entry != entries.cend()) {
            TranslationResult hit = entry.value();
            // The entry may have been stored for another request with the same key, so id and
            // source text are taken from the current one.
            hit.id = request.id;
            hit.sourceText = request.text;
            // A stored entry has to pass both reviews again before it is used, and the caller
            // receives the reviewed text rather than the stored one.
            const TranslationQualityReview review = TranslationQualityRules::review(
                request.text, hit.translatedText, request.sourceLanguage, request.targetLanguage);
            hit.translatedText = review.text;
            const DocumentMissedTranslationReview missed = DocumentMissedTranslationDetector::review(
                request.text, hit.translatedText, request.sourceLanguage, request.targetLanguage, {});
            if (hit.success && !review.needsRetry() && missed.untranslatedFragments.isEmpty()) {
                accepted.insert(request.id, hit);
                if (cacheHits)
                    ++*cacheHits;
                continue;
            }
            rejectedHits.remove(key);
            pending.append(request);
            continue;
        }
        const auto record = records.constFind(key);
        if (record != records.cend()) {
            TranslationResult hit = record.value();
            hit.id = request.id;
            hit.sourceText = request.text;
            // A recovery record holds an answer saved by a checkpoint before its review. It is
            // therefore not accepted here but reviewed and settled together with the new answers;
            // it counts as a hit because the initial request is saved.
            recovered.append(hit);
            if (cacheHits)
                ++*cacheHits;
            continue;
        }
        pending.append(request);
    }
    // Gone before the network is asked, so a run that dies meanwhile does
    // not find them again.
    cache->storeBatch(rejectedHits);

    QList<TranslationResult> fresh;
    if (pending.isEmpty()) {
        // Tells the caller that this slice has nothing to send.
        if (progress)
            progress(0, 0);
    } else {
        // Read-only while the translator runs: the checkpoint may come from
        // any of its threads.
        const QString budgetKey = pending.first().budgetKey;
        // Saves raw answers while the batch is running, so an interrupted run need not pay for
        // them again. Failed or empty answers and unknown ids are left out. Usage is read and
        // stored for the budget key of the first pending request. keyById is captured by
        // reference, so the checkpoint must not be called after this function has returned.
        const auto checkpoint = [cache, translator, &keyById, budgetKey](const QList<TranslationResult> &batch) {
            QList<QPair<QString, TranslationResult>> records;
            for (const TranslationResult &result : batch) {
                const QString key = keyById.value(result.id);
                if (result.success && !result.translatedText.isEmpty() && !key.isEmpty())
                    records.append({key, result});
            }
            cache->storeRecoveryBatch(records);
            cache->storeBudgetUsage(translator->budgetUsage(budgetKey));
        };
        fresh = translator->translateBatchWithCheckpoint(pending, maxConcurrent, progress, checkpoint);
    }

    QHash<QString, TranslationQualityReview> reviews; // request id -> first review
    QHash<QString, QString> ruleBreaks;                // request id -> reasons
    // First pass over the answers: it only reviews and counts. It has to finish for recovered and
    // new answers before any is settled, because whether to repair or fail depends on the total.
    const auto noteRuleBreak = [&](const TranslationResult &c) {
        const TranslationRequest *request = requestById.value(c.id);
        if (!request)
            return;
        std::optional<TranslationQualityReview> review = firstReview(*request, c);
        if (!review)
            return;
        // The reasons are read before the review is moved into the table in the next statement.
        if (review->hasBlockingIssue())
            ruleBreaks.insert(c.id, review->retryReasons().join(QStringLiteral("; ")));
        reviews.insert(c.id, std::move(*review));
    };
    for (const TranslationResult &c : std::as_const(recovered))
        noteRuleBreak(c);
    for (const TranslationResult &c : std::as_const(fresh))
        noteRuleBreak(c);
    // Counts distinct request ids, recovered answers included.
    ruleStop->breaks += ruleBreaks.size();
    const bool stopRepairs = ruleStop->stopped();
    // Only the last slice knows the task's count for sure.
    const bool holdBreaks = !stopRepairs && !lastSlice;

    // One transaction settles the call: the same end state per key as a
    // store or remove followed by a removeRecovery, without a synchronous
    // commit for each.
    TranslationCacheBatch settled;
    // Second pass, which gives an answer its outcome. One that breaks a blocking rule fails after
    // a stop, is held while later slices may still raise the count, and is otherwise repaired at
    // once. Other reviewed answers go through reviewAndRepair even after a stop, so advisory
    // repairs continue.
    const auto settle = [&](const TranslationResult &c) {
        const TranslationRequest *request = requestById.value(c.id);
        if (!request)
            return;
        const QString key = keyById.value(request->id);
        TranslationResult settledResult;
        const auto broken = ruleBreaks.constFind(c.id);
        const auto review = reviews.constFind(c.id);
        if (broken != ruleBreaks.cend() && stopRepairs) {
            settledResult = ruleStopFailure(c, *broken);
        } else if (broken != ruleBreaks.cend() && holdBreaks) {
            // The pointer difference is the index within the slice: the third request of a slice
            // starting at position p gets p + 2.
            ruleStop->held.push_back(
                RuleStop::Held{start + (request - requests.constData()), *request, c, *review, key, *broken});
            // Leaves before `accepted` and the cache batch are touched, so the recovery record
            // survives until settleHeld, even if the run ends first.
            return;
        } else if (review != reviews.cend()) {
            settledResult = reviewAndRepair(translator, *request, c, *review, apiUnits);
        } else {
            // Without a first review the answer failed or its tokens do not match, and it is
            // passed on unchanged.
            settledResult = c;
        }
        accepted.insert(request->id, settledResult);
        settleInCache(&settled, *request, key, settledResult);
    };
    for (const TranslationResult &c : std::as_const(recovered))
        settle(c);
    for (const TranslationResult &c : std::as_const(fresh))
        settle(c);
    cache->storeBatch(settled);

    QList<TranslationResult> results;
    results.reserve(requests.size());
    // Exactly one result per request, in request order. The caller appends them to the task's
    // table, where held answers are addressed by position, so a skipped row would shift the later
    // ones.
    for (const TranslationRequest &request : requests) {
        const auto found = accepted.constFind(request.id);
        if (found != accepted.cend()) {
            results.append(found.value());
            continue;
        }
        TranslationResult missing;
        missing.id = request.id;
        missing.sourceText = request.text;
        results.append(missing);
    }
    return results;
}

} // namespace

// List form of the function below, with one result per request in the same order.
QList<TranslationResult> translateCached(ITranslator *translator, TranslationCache *cache,
                                         const QList<TranslationRequest> &requests, const QString &cacheContext,
                                         int *cacheHits, int *apiUnits, int maxConcurrent, const Progress &progress)
{
    // A single slice is also the last one, so nothing is held back and no settleHeld is needed.
    if (requests.size() <= kRequestSlice) {
        RuleStop ruleStop(requests.size());
        return translateSlice(translator, cache, requests, cacheContext, cacheHits, apiUnits, maxConcurrent, progress,
                              &ruleStop, 0, true);
    }
    const DocumentResultTable table = translateCached(
        translator, cache, requests.size(),
        [&requests](qsizetype from, qsizetype count) { return requests.mid(from, count); }, cacheContext, cacheHits,
        apiUnits, maxConcurrent, progress);
    QList<TranslationResult> results;
    results.reserve(requests.size());
    for (qsizetype i = 0; i < requests.size(); ++i) {
        // Id and source text are filled in from the request at the same position rather than
        // relied on from the table.
        TranslationResult result = table.at(i);
        result.id = requests.at(i).id;
        result.sourceText = requests.at(i).text;
        results.append(std::move(result));
    }
    return results;
}

// Requests are fetched through `slice(from, count)` in ascending order, so the caller can build
// them piece by piece. Row i of the returned table belongs to request i of the task.
DocumentResultTable translateCached(ITranslator *translator, TranslationCache *cache, qsizetype total,
                                    const RequestSlice &slice, const QString &cacheContext, int *cacheHits,
                                    int *apiUnits, int maxConcurrent, const Progress &progress)
{
    // In slices: the tables of a slice (keys, hits, pending copies, answers,
    // the cache's batch) hold about a kilobyte a request, some 250 MB at once
    // for a workbook of a quarter million distinct strings.
    DocumentResultTable results;
    results.reserve(total);
    // Lives across the slices, so breaks found in an early slice still count in a later one.
    RuleStop ruleStop(total);
    const auto translate = [&](qsizetype start, qsizetype count, const Progress &sliceProgress) {
        for (const TranslationResult &result :
             translateSlice(translator, cache, slice(start, count), cacheContext, cacheHits, apiUnits, maxConcurrent,
                            sliceProgress, &ruleStop, start, start + count >= total))
            results.append(result);
        // Past the limit the held answers fail at once: no later slice can
        // bring the count back.
        if (ruleStop.stopped())
            settleHeld(&ruleStop, translator, cache, apiUnits, &results);
    };
    if (total <= kRequestSlice) {
        translate(0, total, progress);
        return results;
    }
    qsizetype before = 0; // requests of the finished slices
    for (qsizetype start = 0; start < total; start += kRequestSlice) {
        // Converts progress within a slice to progress in the task: with 300 requests finished
        // before and 20 done in the slice it reports 320. `before` is captured by reference and
        // may advance only after the slice has returned.
        const Progress sliceProgress = progress ? Progress([&progress, &before, total](int done, int) {
            progress(int(before) + done, int(total));
        })
                                                : Progress();
        translate(start, qMin(kRequestSlice, total - start), sliceProgress);
        before = qMin(start + kRequestSlice, total);
        // A slice answered without the translator reports only 0 of 0, so the full count at its
        // end is what moves the progress on.
        if (progress)
            progress(int(before), int(total));
    }
    // Within the limit this is where the held answers get their repairs. After a stop the list is
    // already empty and the call does nothing.
    settleHeld(&ruleStop, translator, cache, apiUnits, &results);
    return results;
}

// Joins the fingerprints of the rules that shape or judge a phrase. When one of them changes, the
// keys change with it and earlier entries are no longer found.
QString phraseCacheContext(const IndustryDetectionResult &industry)
{
    return DocumentProtection::fingerprint() + QStringLiteral("|phrase-v1|")
        + TranslationQualityRules::semanticFingerprint() + QLatin1Char('|')
        + DocumentMissedTranslationDetector::semanticFingerprint() + QLatin1Char('|')
        + IndustryDetector::semanticFingerprint(industry);
}

// Translates phrases into a list of terms. A phrase yields a term only if it can be protected, is
// translated successfully and has its protected parts restored; the others are left out, so the
// list can be shorter than `phrases`.
QList<DocumentTerm> translateRepeatedPhrases(ITranslator *translator, TranslationCache *cache,
                                             const QStringList &phrases, const QString &sourceLanguage,
                                             const QString &targetLanguage, const IndustryDetectionResult &industry,
                                             int *cacheHits, int *apiUnits, int maxConcurrent,
                                             const Progress &progress, QStringList *issues,
                                             const QString &budgetKey)
{
    struct Phrase
    {
        QString text;
        ProtectedDocumentText protection;
    };
    QList<TranslationRequest> requests;
    QHash<QString, Phrase> phraseById;
    for (const QString &phrase : phrases) {
        // A phrase that is protected entirely has nothing left to translate and costs no request.
        ProtectedDocumentText protection = DocumentProtection::protect(phrase, true);
        if (!protection.ok || protection.fullyProtected)
            continue;
        TranslationRequest request;
        // Numbered by accepted requests, not by phrase. If the second of three phrases is skipped,
        // the ids are phrase000000 and phrase000001.
        request.id = QStringLiteral("phrase%1").arg(requests.size(), 6, 10, QLatin1Char('0'));
        request.text = protection.text;
        request.sourceLanguage = sourceLanguage;
        request.targetLanguage = targetLanguage;
        request.profile = QStringLiteral("document-phrase");
        request.budgetKey = budgetKey;
        // Moves the protection away, so request.text must have been copied from it before. The
        // original phrase is kept for the term, since the request holds only the protected form.
        phraseById.insert(request.id, Phrase{phrase, std::move(protection)});
        requests.append(std::move(request));
    }
    IndustryDetector::applyToRequests(&requests, industry);
    // Counts the phrase requests before the lookup, cache hits included. Quality repairs are added
    // to the same counter later.
    if (apiUnits)
        *apiUnits += int(requests.size());

    const QString cacheContext = phraseCacheContext(industry);
    const QList<TranslationResult> results =
        translateCached(translator, cache, requests, cacheContext, cacheHits, apiUnits, maxConcurrent, progress);

    QList<DocumentTerm> terms;
    TranslationCacheBatch unrestorable;
    const QString identity = translator->cacheIdentity();
    for (qsizetype i = 0; i < results.size() && i < requests.size(); ++i) {
        const TranslationResult &result = results.at(i);
        const TranslationRequest &request = requests.at(i);
        // A failed phrase is reported as an issue and does not stop the rest.
        if (!result.success) {
            if (issues)
                issues->append(result.errorMessage);
            continue;
        }
        const Phrase &phrase = phraseById[request.id];
        const RestoredDocumentText restored = DocumentProtection::restore(result.translatedText, phrase.protection);
        if (restored.ok) {
            terms.append(DocumentTerm{phrase.text, restored.text});
            continue;
        }
        if (issues)
            issues->append(restored.violations);
        // The translation may already be in the cache, because the reviews there do not try to
        // restore it. Without the removal the next run would find the same unusable entry again.
        unrestorable.remove(documentCacheKey(*cache, request, identity, cacheContext));
    }
    cache->storeBatch(unrestorable);
    return terms;
}

} // namespace DocumentCachedTranslation
