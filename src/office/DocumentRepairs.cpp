/*
 * Gives unusable or doubtful translations of a document one more try and then measures what is
 * left untranslated. repairDelivery handles failed requests, repairProtection successful ones
 * whose tokens do not restore, checkConsistency units that lost an agreed term, and
 * reviewCompleteness turns the finished units into records and a ratio. The last two need
 * finalized units, so finalize has to run before them. Context carries the translator, the cache
 * and the result that gathers counts, warnings and notes. Repaired answers are cached under the
 * key of the planned request, not of the altered copy.
 */
#include "office/DocumentRepairs.h"

#include "office/DocumentCachedTranslation.h"
#include "office/DocumentMissedTranslationDetector.h"

#include "cad/analysis/TranslationQualityRules.h"
#include "translation/client/ITranslator.h"
#include "translation/resources/GlossaryMatcher.h"
#include "translation/resources/TranslationCache.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <span>

namespace DocumentRepairs {

namespace {

const QString kRepairProfile = QStringLiteral("document-quality-repair");
constexpr double kRetainedConfidence = 0.5;
constexpr int kMaxExamples = 10;

void log(const Context &context, const QString &level, const QString &message)
{
    if (context.log)
        context.log(level, message);
}

bool cancelled(const Context &context)
{
    return context.cancelled && context.cancelled();
}

void countApiUnit(const Context &context)
{
    ++context.result->apiUnits;
}

// Callers pass the planned request, so a repaired answer is found later by the ordinary request;
// the repair copy differs in profile, kind and context.
QString cacheKey(const Context &context, const TranslationRequest &request)
{
    return DocumentCachedTranslation::documentCacheKey(*context.cache, request,
                                                       context.translator->cacheIdentity(), context.cacheContext);
}

// Stricter than reviewCompleteness, because no protected fragments are passed: in a Russian
// source, an acronym such as МРОТ that stands unchanged in the translation keeps the answer out of
// the cache.
bool passesReviews(const TranslationRequest &request, const QString &translation)
{
    return !TranslationQualityRules::review(request.text, translation, request.sourceLanguage,
                                            request.targetLanguage)
                .needsRetry()
        && DocumentMissedTranslationDetector::review(request.text, translation, request.sourceLanguage,
                                                     request.targetLanguage, {})
               .untranslatedFragments.isEmpty();
}

// The request's context as an object, with `key` set to `value`.
QString contextWith(const QString &context, const QString &key, const QJsonObject &value)
{
    // A context that does not parse as a JSON object yields an empty one, and the output then
    // holds key alone.
    QJsonObject object = QJsonDocument::fromJson(context.toUtf8()).object();
    object.insert(key, value);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

TranslationRequest repairCopy(const TranslationRequest &request, AiRequestKind kind)
{
    TranslationRequest copy = request;
    copy.profile = kRepairProfile;
    copy.kind = kind;
    return copy;
}

// The unit is counted before the call, so an attempt that fails counts too. The id and source text
// come from the planned request, which lets the answer take the place of the first one in the
// result table.
TranslationResult ask(const Context &context, const TranslationRequest &planned, const TranslationRequest &copy)
{
    countApiUnit(context);
    TranslationResult answer = context.translator->translate(copy);
    answer.id = planned.id;
    answer.sourceText = planned.text;
    return answer;
}

// A message the answer already carries wins, and its origin then stays as well; the two are set
// together or not at all.
void markIfUnset(TranslationResult *result, const char *marker, TranslationOrigin origin)
{
    if (!result->errorMessage.isEmpty())
        return;
    result->errorMessage = QString::fromLatin1(marker);
    result->origin = origin;
}

// The sources of the terms whose agreed target the translation lacks, in
// term order; only the first when `all` is false.
QStringList lostTerms(const QString &unitText, QStringView translation, const QList<DocumentTerm> &terms,
                      bool all)
{
    QStringList lost;
    for (const DocumentTerm &term : terms) {
        // A term matters to a unit when its source occurs there, ignoring case. With насос agreed
        // as pump, "The Pumps run" keeps the term because a substring is enough, while "The
        // compressor runs" loses it.
        if (term.source.isEmpty() || !unitText.contains(term.source, Qt::CaseInsensitive))
            continue;
        if (translation.contains(term.target, Qt::CaseInsensitive))
            continue;
        lost.append(term.source);
        if (!all)
            break;
    }
    return lost;
}

// Units that kept their source text have no rendering to judge, and units already repaired are not
// sent a second time. One lost term is enough, hence the search stops at the first.
bool inconsistentBeforeRepair(const DocumentTextUnit &unit, const DocumentUnitResults &finalized, qsizetype i,
                              const QList<DocumentTerm> &terms)
{
    if (!finalized.has(i) || isFallbackOrigin(finalized.origin(i)) || isRepairedOrigin(finalized.origin(i)))
        return false;
    return !lostTerms(unit.text, finalized.translatedView(i), terms, false).isEmpty();
}

bool strictCodesFor(const DocumentTextUnit &unit)
{
    return unit.kind != DocumentUnitKind::SheetName;
}

int fragmentLetters(const QStringList &fragments)
{
    int letters = 0;
    for (const QString &fragment : fragments)
        letters += countLetters(fragment);
    return letters;
}

} // namespace

bool isFallbackOrigin(TranslationOrigin origin)
{
    return origin == TranslationOrigin::SourceKept;
}

// The switch lists the origins without a default, so compilers that check enum switches point here
// when one is added. RepairRetained counts as repaired and so keeps checkConsistency from picking
// the unit for another try.
bool isRepairedOrigin(TranslationOrigin origin)
{
    switch (origin) {
    case TranslationOrigin::DeliveryRetried:
    case TranslationOrigin::ProtectionRepaired:
    case TranslationOrigin::QualityRepaired:
    case TranslationOrigin::RepairRetained:
        return true;
    case TranslationOrigin::Translated:
    case TranslationOrigin::SourceKept:
        break;
    }
    return false;
}

bool isFallbackResult(const TranslationResult &result)
{
    return isFallbackOrigin(result.origin);
}

bool isRepairedResult(const TranslationResult &result)
{
    return isRepairedOrigin(result.origin);
}

// Reports success although nothing was translated, so the source text can go into the document;
// SourceKept is what tells it apart later. The marker should start with a short code and a colon,
// because reviewCompleteness uses the part before the colon as the reason.
TranslationResult fallbackResult(const TranslationRequest &request, const QString &marker)
{
    TranslationResult fallback;
    fallback.id = request.id;
    fallback.sourceText = request.text;
    fallback.translatedText = request.text;
    fallback.confidence = 0.0;
    fallback.success = true;
    fallback.errorMessage = marker;
    fallback.origin = TranslationOrigin::SourceKept;
    return fallback;
}

RestoredDocumentText restoreDocumentTranslation(const QString &text, const DocumentPlannedRequests &planned,
                                                qsizetype request)
{
    // The glossary goes first and protection works on its output, so both kinds of replacement
    // must come back intact. A glossary error clears ok even when protection found no violation,
    // but the text is returned either way.
    const GlossaryRestoreResult glossary = GlossaryMatcher::restore(text, planned.glossaryReplacements(request));
    RestoredDocumentText restored = DocumentProtection::restore(glossary.text, planned.protection(request));
    if (!glossary.ok) {
        restored.violations.append(glossary.errors);
        restored.ok = false;
    }
    return restored;
}

// Counts code points, so a letter stored as a surrogate pair adds 1, not 2 or 0.
int countLetters(const QString &text)
{
    int letters = 0;
    for (const char32_t codePoint : text.toUcs4()) {
        if (QChar::isLetter(codePoint))
            ++letters;
    }
    return letters;
}

int translatableLetterCount(const DocumentTextUnit &unit, const QString &sourceLanguage,
                            const QString &targetLanguage)
{
    const bool strict = strictCodesFor(unit);
    const QStringList fragments = DocumentProtection::reviewProtectedFragments(unit.text, strict);
    // The text is reviewed as its own translation, which makes the source-script runs outside
    // fragments and technical text come back as untranslated. For "насос и клапан" from Russian
    // that is 5 + 6 = 11; и is too short for a run, and a repeated word counts once.
    const DocumentMissedTranslationReview missed =
        DocumentMissedTranslationDetector::review(unit.text, unit.text, sourceLanguage, targetLanguage, fragments);
    const int letters = fragmentLetters(missed.untranslatedFragments);
    if (letters >= 1)
        return letters;

    // Reached when the detector finds nothing, as with an English source. The fragments are
    // blanked, the rest is protected, and the quality rules are asked whether this text left as it
    // is would need a retry; if not, the unit has nothing to translate.
    QString copy = unit.text;
    for (const QString &fragment : fragments) {
        if (!fragment.isEmpty())
            copy.replace(fragment, QString(fragment.size(), QLatin1Char(' ')));
    }
    const ProtectedDocumentText protectedText = DocumentProtection::protect(copy, strict);
    if (!protectedText.ok || protectedText.fullyProtected)
        return 0;
    if (!TranslationQualityRules::review(protectedText.text, protectedText.text, sourceLanguage, targetLanguage)
             .needsRetry())
        return 0;
    // The letters of a token would count as text: __ZWK_P0__ alone would add 4.
    static const QRegularExpression token(QStringLiteral("__ZWK_[PG]\\d+__"));
    QString plain = protectedText.text;
    plain.remove(token);
    return countLetters(plain);
}

// Two percent of the requests, rounded up, between 1 and 20: 50 requests allow 1, 51 allow 2, 120
// allow 3, and from 951 on the cap is 20.
int deliveryRetryCap(qsizetype plannedRequests)
{
    if (plannedRequests <= 50)
        return 1;
    return int(std::min<qsizetype>(20, (plannedRequests + 49) / 50));
}

// Retries failed rows and replaces them in results; a row the retry cannot save becomes a fallback
// with success set, so after a complete pass the planned rows are no longer failed.
StageEnd repairDelivery(const Context &context, const DocumentTranslationPlan &plan,
                        DocumentResultTable *results)
{
    QList<qsizetype> failed;
    for (qsizetype i = 0; i < results->size(); ++i) {
        if (!results->success(i))
            failed.append(i);
    }
    if (failed.isEmpty())
        return StageEnd::Done;
    // Too many failures mean the service is not answering: the run fails
    // rather than paying for a retry of each, unless the task has a budget
    // that bounds the retries itself.
    if (failed.size() > deliveryRetryCap(plan.requestCount()) && context.budgetKey.isEmpty())
        return StageEnd::Done;

    int recovered = 0;
    int retained = 0;
    for (const qsizetype i : std::as_const(failed)) {
        // A row beyond the plan has no request to repeat and stays failed.
        if (i >= plan.requestCount())
            continue;
        if (cancelled(context))
            return StageEnd::Cancelled;
        const TranslationRequest q = plan.request(i);
        // Read before the row is overwritten, since it goes into the repair context and later into
        // the fallback marker.
        const QString firstError = results->errorMessage(i);
        TranslationRequest copy = repairCopy(q, AiRequestKind::DeliveryRepair);
        copy.context = contextWith(
            q.context, QStringLiteral("delivery_repair"),
            QJsonObject{{QStringLiteral("reason"), firstError},
                        {QStringLiteral("instruction"),
                         QStringLiteral("The earlier request produced no usable result. Return a complete "
                                        "translation for this item once.")}});
        TranslationResult t = ask(context, q, copy);
        const bool budgetExceeded = t.errorCode == QLatin1String("AI_RETRY_BUDGET_EXCEEDED");

        bool usable = false;
        if (t.success) {
            const TranslationQualityReview review =
                TranslationQualityRules::review(q.text, t.translatedText, q.sourceLanguage, q.targetLanguage);
            // The review can hand back adjusted text, and that version is what gets restored,
            // stored and cached.
            t.translatedText = review.text;
            usable = !review.hasBlockingIssue() && i < plan.plannedRequests.size()
                && restoreDocumentTranslation(t.translatedText, plan.plannedRequests, i).ok;
            if (usable) {
                markIfUnset(&t, kDeliveryRecovered, TranslationOrigin::DeliveryRetried);
                results->set(i, t);
                // An answer may be good enough for the document and still not for the cache, where
                // the stricter reviews apply; a later run then asks afresh.
                if (!review.needsRetry()
                    && DocumentMissedTranslationDetector::review(q.text, t.translatedText, q.sourceLanguage,
                                                                 q.targetLanguage, {})
                           .untranslatedFragments.isEmpty())
                    context.cache->store(cacheKey(context, q), t);
                ++recovered;
            }
        }
        if (!usable) {
            const QString reason =
                budgetExceeded ? QStringLiteral("AI retry budget exhausted") : firstError;
            results->set(i, fallbackResult(q, QStringLiteral("document_api_fallback: %1").arg(reason)));
            ++retained;
        }
    }

    const QString summary =
        QStringLiteral("%1 Office translation failure(s) were considered for one bounded retry; %2 recovered and "
                       "%3 retained their original text. The document will still be written, and fallback "
                       "results are not cached.")
            .arg(failed.size())
            .arg(recovered)
            .arg(retained);
    context.result->warnings.append(summary);
    // reviewNotes gets the summary when source text was kept; a full recovery is reported as a
    // warning entry and an INFO line.
    if (retained > 0) {
        context.result->reviewNotes.append(summary);
        log(context, QStringLiteral("WARNING"), summary);
    } else {
        log(context, QStringLiteral("INFO"), summary);
    }
    return StageEnd::Done;
}

// Restores each successful answer as a trial; nothing restored is written back, so results keep
// their tokens. A broken answer gets at most one repair request.
StageEnd repairProtection(const Context &context, const DocumentTranslationPlan &plan,
                          DocumentResultTable *results)
{
    int affected = 0;
    int repaired = 0;
    int whitespaceRecovered = 0;
    StageEnd end = StageEnd::Done;
    const qsizetype count = std::min({plan.requestCount(), plan.plannedRequests.size(), results->size()});
    for (qsizetype k = 0; k < count; ++k) {
        const ProtectedDocumentText &protection = plan.plannedRequests.protection(k);
        if (!results->success(k))
            continue;
        const QString translated = results->translatedText(k);
        const RestoredDocumentText restored = restoreDocumentTranslation(translated, plan.plannedRequests, k);
        if (restored.ok) {
            // These runs were cut off before the request and came back through the restore, so
            // here they are just counted for the log.
            if (!protection.leadingControl.isEmpty() || !protection.trailingControl.isEmpty())
                ++whitespaceRecovered;
            continue;
        }
        const TranslationRequest q = plan.request(k);
        if (results->origin(k) == TranslationOrigin::QualityRepaired) {
            // Its one repair is spent.
            results->set(k, fallbackResult(
                q, QStringLiteral("document_protection_fallback: the single combined quality repair did not "
                                  "preserve protected content")));
            continue;
        }
        if (cancelled(context)) {
            // Leaves the loop instead of returning, so the log lines below still report the
            // repairs made so far.
            end = StageEnd::Cancelled;
            break;
        }

        ++affected;
        // The broken answer leaves the cache before the call, so it is not served again if the
        // repair fails.
        context.cache->remove(cacheKey(context, q));
        TranslationRequest copy = repairCopy(q, AiRequestKind::ProtectionRepair);
        copy.context =
            DocumentProtection::repairContext(q.context, translated, protection, restored.violations);
        const TranslationQualityReview review =
            TranslationQualityRules::review(q.text, translated, q.sourceLanguage, q.targetLanguage);
        // Each builder gets the context made by the one before it, so a single request lists
        // token, quality and missed-text problems together.
        if (review.needsRetry())
            copy.context = TranslationQualityRules::repairContext(copy.context, translated, review);
        const DocumentMissedTranslationReview missed = DocumentMissedTranslationDetector::review(
            q.text, translated, q.sourceLanguage, q.targetLanguage, {});
        if (!missed.untranslatedFragments.isEmpty())
            copy.context = DocumentMissedTranslationDetector::repairContext(copy.context, translated, missed);

        TranslationResult t = ask(context, q, copy);
        if (!t.success)
            continue; // finalize keeps the units' source text
        const TranslationQualityReview review2 =
            TranslationQualityRules::review(q.text, t.translatedText, q.sourceLanguage, q.targetLanguage);
        t.translatedText = review2.text;
        if (!restoreDocumentTranslation(t.translatedText, plan.plannedRequests, k).ok) {
            // The tokens are still broken, but the newer answer replaces the first one; it is
            // neither marked as repaired nor cached, and counts as affected without being
            // repaired.
            results->set(k, t);
            continue;
        }
        if (review2.hasBlockingIssue()) {
            results->set(k, fallbackResult(
                q, QStringLiteral("document_protection_fallback: repaired translation failed structural quality "
                                  "validation")));
            continue;
        }
        markIfUnset(&t, kProtectionRepaired, TranslationOrigin::ProtectionRepaired);
        results->set(k, t);
        if (!review2.needsRetry()
            && DocumentMissedTranslationDetector::review(q.text, t.translatedText, q.sourceLanguage,
                                                         q.targetLanguage, {})
                   .untranslatedFragments.isEmpty())
            context.cache->store(cacheKey(context, q), t);
        ++repaired;
    }

    if (affected > 0) {
        // INFO requires that each affected request was repaired: 3 affected and 2 repaired gives a
        // WARNING.
        log(context, affected == repaired ? QStringLiteral("INFO") : QStringLiteral("WARNING"),
            QStringLiteral("Office protection repair: %1 affected canonical sentence(s), %2 repaired; unresolved "
                           "units will retain their original text instead of blocking output")
                .arg(affected)
                .arg(repaired));
    }
    if (whitespaceRecovered > 0) {
        log(context, QStringLiteral("INFO"),
            QStringLiteral("Recovered omitted leading/trailing Word layout whitespace for %1 canonical "
                           "sentence(s) locally")
                .arg(whitespaceRecovered));
    }
    return end;
}

StageEnd checkConsistency(const Context &context, const QList<DocumentTextUnit> &units,
                          const DocumentTranslationPlan &plan, const DocumentResultTable &results,
                          const QList<DocumentTerm> &terms, bool strictRepair, Finalized *finalized)
{
    if (terms.isEmpty())
        return StageEnd::Done;
    // Kept as the state to fall back to if the second finalize reports failures.
    const DocumentUnitResults first = finalized->byUnit;
    QList<bool> inconsistent(units.size(), false);
    int count = 0;
    for (qsizetype i = 0; i < units.size(); ++i) {
        inconsistent[i] = inconsistentBeforeRepair(units.at(i), first, i, terms);
        if (inconsistent[i])
            ++count;
    }
    if (count == 0)
        return StageEnd::Done;
    if (!strictRepair) {
        const QString warning =
            QStringLiteral("%1 Office text unit(s) use a different rendering of an automatically mined repeated "
                           "phrase; strict consistency repair is disabled, so the translations were retained.")
                .arg(count);
        context.result->warnings.append(warning);
        log(context, QStringLiteral("WARNING"), warning);
        return StageEnd::Done;
    }

    log(context, QStringLiteral("WARNING"),
        QStringLiteral("%1 unit(s) did not preserve canonical phrases; retrying only the affected canonical "
                       "requests")
            .arg(count));
    DocumentResultTable repairedResults = results;
    const qsizetype requestCount =
        std::min({plan.requestCount(), plan.plannedRequests.size(), repairedResults.size()});
    for (qsizetype r = 0; r < requestCount; ++r) {
        const std::span<const qint32> unitIndices = plan.plannedRequests.unitIndices(r);
        // One request can serve several units: a single inconsistent unit sends it again, and the
        // new answer then applies to its other units too.
        const bool affected = std::any_of(unitIndices.begin(), unitIndices.end(), [&](int i) {
            return i >= 0 && i < inconsistent.size() && inconsistent.at(i);
        });
        if (!affected)
            continue;
        // finalized has not been touched yet, so a cancelled check leaves the first unit results
        // in place; cache changes made so far remain.
        if (cancelled(context))
            return StageEnd::Cancelled;

        const TranslationRequest q = plan.request(r);
        const QString key = cacheKey(context, q);
        context.cache->remove(key);
        TranslationResult prev = repairedResults.at(r);
        prev.id = q.id;
        prev.sourceText = q.text;
        TranslationRequest copy = repairCopy(q, AiRequestKind::ConsistencyRepair);
        copy.context = contextWith(q.context, QStringLiteral("consistency_repair"),
                                   QJsonObject{{QStringLiteral("instruction"),
                                                QStringLiteral("Use the advisory consistency terms where "
                                                               "semantically appropriate, with normal "
                                                               "target-language inflection.")}});
        TranslationResult t = ask(context, q, copy);
        if (t.success) {
            const TranslationQualityReview review =
                TranslationQualityRules::review(q.text, t.translatedText, q.sourceLanguage, q.targetLanguage);
            t.translatedText = review.text;
            // A blocking issue is turned into a failure so that the branch below brings back the
            // first translation.
            if (review.hasBlockingIssue()) {
                t.success = false;
                t.errorMessage = QStringLiteral("Advisory phrase-consistency repair failed structural validation");
            }
        }
        if (!t.success) {
            // The first answer returns with its confidence capped: 0.9 becomes 0.5, while 0.3
            // stays. The origin is set to Translated, so it counts neither as fallback nor as
            // repaired.
            t = prev;
            t.confidence = std::min(prev.confidence, kRetainedConfidence);
            t.errorMessage = QStringLiteral("Advisory phrase-consistency repair failed; retained the initial "
                                            "translation");
            t.origin = TranslationOrigin::Translated;
        }
        repairedResults.set(r, t);
        // A retained first answer is cached again as well if it passes, since its entry was
        // removed above.
        if (t.success && passesReviews(q, t.translatedText))
            context.cache->store(key, t);
        else
            context.cache->remove(key);
    }

    QStringList failures;
    QStringList warnings;
    finalized->byUnit = DocumentTranslationPlanner::finalize(units, plan, repairedResults, &failures, &warnings);
    finalized->warnings = warnings;
    finalized->failures.clear();
    if (!failures.isEmpty()) {
        const QString warning = QStringLiteral("Phrase-consistency repair left %1 invalid unit(s); the initial "
                                               "translations will be retained where possible. First issue: %2")
                                    .arg(failures.size())
                                    .arg(failures.first());
        context.result->warnings.append(warning);
        log(context, QStringLiteral("WARNING"), warning);
        // One invalid unit is enough to undo the repair for the whole document, not just for that
        // unit.
        finalized->byUnit = first;
    }

    int remaining = 0;
    QStringList examples;
    for (qsizetype i = 0; i < units.size(); ++i) {
        const DocumentTextUnit &unit = units.at(i);
        if (!finalized->byUnit.has(i) || isFallbackOrigin(finalized->byUnit.origin(i)))
            continue;
        // This time the lost terms are collected in full, and repaired units are included, because
        // the aim is to report what the repair left.
        const QStringList lost = lostTerms(unit.text, finalized->byUnit.translatedView(i), terms, true);
        if (lost.isEmpty())
            continue;
        ++remaining;
        for (const QString &source : lost) {
            if (examples.size() < kMaxExamples && !examples.contains(source))
                examples.append(source);
        }
    }
    if (remaining > 0) {
        const QString warning =
            QStringLiteral("%1 Office text unit(s) still use a different rendering of an automatically mined "
                           "repeated phrase after one repair. This is advisory because valid inflection and word "
                           "order can differ by language. Examples: %2")
                .arg(remaining)
                .arg(examples.join(QStringLiteral(", ")));
        context.result->warnings.append(warning);
        log(context, QStringLiteral("WARNING"), warning);
    }
    return StageEnd::Done;
}

// Sums the letters worth translating and the letters left untranslated, and records the units
// behind the second figure. A unit that kept its source adds its full translatable count, a partly
// translated one just the letters of its leftover fragments.
QList<DocumentReviewRecord> reviewCompleteness(const Context &context, const QList<DocumentTextUnit> &units,
                                               const DocumentUnitResults &finalized)
{
    QList<int> translatable;
    translatable.reserve(units.size());
    qint64 total = 0;
    for (const DocumentTextUnit &unit : units) {
        translatable.append(translatableLetterCount(unit, context.sourceLanguage, context.targetLanguage));
        total += translatable.last();
    }

    QList<DocumentReviewRecord> records;
    qint64 untranslated = 0;
    int partial = 0;
    QStringList examples;
    for (qsizetype i = 0; i < units.size(); ++i) {
        const DocumentTextUnit &unit = units.at(i);
        if (!finalized.success(i))
            continue;
        const TranslationResult r = finalized.value(i);
        if (isFallbackResult(r)) {
            const int letters = translatable.at(i);
            if (letters < 1)
                continue;
            // "document_api_fallback: timeout" gives the reason "document_api_fallback"; a message
            // without a colon is used whole.
            const qsizetype colon = r.errorMessage.indexOf(QLatin1Char(':'));
            records.append({unit.key(), unit.partPath, unit.text, r.translatedText,
                            colon < 0 ? r.errorMessage : r.errorMessage.left(colon)});
            untranslated += letters;
            continue;
        }
        // Finished units are compared without tokens, so what may stay unchanged has to be listed
        // here, unlike in the repair stages above.
        const QStringList fragments = DocumentProtection::reviewProtectedFragments(unit.text, strictCodesFor(unit));
        const DocumentMissedTranslationReview missed = DocumentMissedTranslationDetector::review(
            unit.text, r.translatedText, context.sourceLanguage, context.targetLanguage, fragments);
        const int letters = fragmentLetters(missed.untranslatedFragments);
        if (missed.untranslatedFragments.isEmpty() || letters <= 0)
            continue;
        const QString joined = missed.untranslatedFragments.join(QStringLiteral(", "));
        records.append({unit.key(), unit.partPath, unit.text, r.translatedText,
                        QStringLiteral("partial_source_fragment_residue: %1").arg(joined)});
        untranslated += letters;
        ++partial;
        // The arg overload with several strings fills the places in one pass, so a "%2" inside the
        // unit text is not replaced.
        if (examples.size() < kMaxExamples)
            examples.append(QStringLiteral("%1 -> %2 [%3]").arg(unit.text.left(120), r.translatedText.left(120),
                                                                joined));
    }

    DocumentTaskResult &result = *context.result;
    // Taking the larger value keeps the ratio at 1 or below.
    result.sourceCharacters = std::max(total, untranslated);
    result.untranslatedCharacters = untranslated;
    if (result.sourceCharacters > 0)
        result.untranslatedRatio = double(untranslated) / double(result.sourceCharacters);
    // With 100 source letters, 4 untranslated give 0.04 and no review, 5 give 0.05 and a review if
    // there is a record.
    result.needsReview = result.untranslatedRatio >= 0.05 && !records.isEmpty();
    if (partial >= 1) {
        const QString warning =
            QStringLiteral("%1 Office text unit(s) still contain untranslated source fragments after one repair "
                           "attempt; output was retained and the affected results were excluded from cache. "
                           "Examples: %2")
                .arg(partial)
                .arg(examples.join(QStringLiteral(" | ")));
        result.warnings.append(warning);
        result.reviewNotes.append(warning);
        log(context, QStringLiteral("WARNING"), warning);
    }
    // Also drops notes that repairDelivery added; the same text stays in warnings.
    if (!result.needsReview)
        result.reviewNotes.clear();
    return records;
}

} // namespace DocumentRepairs
