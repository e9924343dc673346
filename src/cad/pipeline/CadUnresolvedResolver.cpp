/*
 * Finds translations that failed or left source text untranslated and tries to repair them within
 * fixed limits. Triage walks the results once: it settles what it can through notes, the
 * dictionary or a small label table, and turns the rest into repair candidates. These are scored,
 * selected within a character budget, projected or split into fragments, and sent in batches that
 * shrink when the translator refuses them for budget. Judgement starts only when the sending has
 * ended, because it needs the collected answers. Results are updated in place, and the returned
 * resolution records what happened to each unit.
 */
#include "cad/pipeline/CadUnresolvedResolver.h"

#include "cad/analysis/CadMissedTranslationDetector.h"
#include "cad/analysis/TranslationQualityRules.h"
#include "cad/pipeline/CadFragmentRepair.h"
#include "cad/pipeline/CadRepairContext.h"
#include "translation/client/ITranslator.h"
#include "translation/client/LanguageCodes.h"
#include "translation/resources/ICadDictionary.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <memory>

namespace {

// Counts request text plus repair context, in QString characters.
constexpr int kCharacterBudget = 12000;
// Counts calls to translateBatch, refused ones included, not requests.
constexpr int kMaxAttempts = 8;
constexpr double kLabelConfidence = 0.99;

// Keys must be upper case, single-spaced and without edge characters that are not letters, because
// labelFix brings its text into that form before the lookup. A new key also needs an alternative
// in labelWordPattern, or it cannot be replaced inside a longer text.
const QHash<QString, QString> &labelTable()
{
    static const QHash<QString, QString> table = {
        {QStringLiteral("LOW TIDE"), QStringLiteral("低潮")},
        {QStringLiteral("HIGH TIDE"), QStringLiteral("高潮")},
        {QStringLiteral("WATER LEVEL"), QStringLiteral("水位")},
        {QStringLiteral("EAVE LINE"), QStringLiteral("檐口线")},
        {QStringLiteral("LEGEND"), QStringLiteral("图例")},
        {QStringLiteral("LEGENDS"), QStringLiteral("图例")},
        {QStringLiteral("LEGNEDS"), QStringLiteral("图例")},
        {QStringLiteral("ABBREVIATIONS"), QStringLiteral("缩写")},
    };
    return table;
}

// Matches the run of non-letters at either end, so "1. LEGEND:" is reduced to "LEGEND".
const QRegularExpression &labelEdgePattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"(^[^\p{L}]+|[^\p{L}]+$)"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

// The lookarounds reject only neighbouring letters, unlike a word boundary: "LEGEND2" matches,
// "LEGENDARY" does not. Any run of whitespace between two words is accepted.
const QRegularExpression &labelWordPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral(R"((?<!\p{L})(?:LOW\s+TIDE|HIGH\s+TIDE|WATER\s+LEVEL|EAVE\s+LINE|LEGENDS?|LEGNEDS|ABBREVIATIONS)(?!\p{L}))"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

// "zh-CN" gives "zh", and a code without a hyphen is only lower-cased, so "zh_CN" becomes "zh_cn"
// and does not equal "zh".
QString baseCode(const QString &language)
{
    return language.section(QLatin1Char('-'), 0, 0).toLower();
}

// The Chinese label of an English drawing label, empty when there is none.
QString labelFix(const TranslationRequest &request, const QString &reviewSource)
{
    const QString target = baseCode(request.targetLanguage);
    const QString source = baseCode(request.sourceLanguage);
    if (target != QLatin1String("zh")
        || !(source.isEmpty() || source == QLatin1String("en") || source == QLatin1String("auto")))
        return {};
    // The key comes from the review text, while the replacement below works on the request text.
    // Format codes go first, since their letters would stop the edge trimming. For example, "1)
    // High  Tide:" becomes "1) HIGH TIDE:" and then "HIGH TIDE".
    QString key = reviewSource;
    key.remove(CadRepairContext::mtextCodePattern());
    key = key.simplified().toUpper();
    key.remove(labelEdgePattern());
    const QString label = labelTable().value(key);
    if (label.isEmpty())
        return {};
    // Replaces only the first label found and keeps what surrounds it, so "1. LEGEND:" becomes "1.
    // 图例:".
    const QRegularExpressionMatch match = labelWordPattern().match(request.text);
    if (match.hasMatch()) {
        QString text = request.text;
        text.replace(match.capturedStart(), match.capturedLength(), label);
        return text;
    }
    // The label was recognised in the review text but not found in the request text. Returning the
    // bare label would then drop the request's placeholders, so there is no fix.
    if (CadRepairContext::placeholderPattern().match(request.text).hasMatch())
        return {};
    return label;
}

// Keeps id, text and languages, so the answer can be matched to its unit by id. Only the profile,
// the kind and the context mark it as a repair.
TranslationRequest repairRequest(const TranslationRequest &request, const QString &context)
{
    TranslationRequest repair = request;
    repair.profile = QStringLiteral("cad-soft-quality-repair");
    repair.kind = AiRequestKind::QualityRepair;
    repair.context = context;
    return repair;
}

// Fills the place of an answer the translator did not give, so that judgement finds an entry with
// a code and message for the id.
TranslationResult refusedAnswer(const TranslationRequest &request, const QString &code, const QString &message)
{
    TranslationResult answer;
    answer.id = request.id;
    answer.sourceText = request.text;
    answer.errorCode = code;
    answer.errorMessage = message;
    return answer;
}

} // namespace

int CadUnresolvedResolver::failedCandidateCapacity(int distinctRequests)
{
    // Division by 50 rounded up, then held between 2 and 20: 10 requests give 2, 120 give 3 and
    // 5000 give 20.
    const int byCount = (distinctRequests + 49) / 50;
    return std::min(20, std::max(2, byCount));
}

// Ranks a candidate by how often it is used in the drawing and how much text it carries. "LOW
// TIDE" on three entities without context scores 30 + 8 + 80 + 20 = 138.
int CadUnresolvedResolver::candidateScore(const TranslationRequest &request, int mappedEntities)
{
    const int p = std::clamp(mappedEntities, 1, 8);
    int score = 10 * p;
    QString t = request.text;
    // Placeholders and format codes are removed so that length and spaces are measured on the
    // readable text alone.
    t.remove(CadRepairContext::placeholderPattern());
    t.remove(CadRepairContext::mtextCodePattern());
    t = t.simplified();
    const int length = int(t.size());
    score += std::min(length, 80);
    if (t.contains(QLatin1Char(' ')))
        score += 80;
    if (!request.context.trimmed().isEmpty())
        score += 25;
    if (length > 3)
        score += 20;
    // The other parts add up to at most 285, so 1000 puts each explicit Chinese-to-western unit
    // ahead of the rest.
    if (CadTranslationDirectionPolicy::isExplicitChineseToWestern(request.text, request.sourceLanguage,
                                                                  request.targetLanguage))
        score += 1000;
    return score;
}

// Runs triage, selection, dispatch and judgement in that order. Translator and dictionary may be
// null: without a translator the selected units are retained, without a dictionary that lookup is
// skipped. A null results list gives an empty resolution.
CadUnresolvedResolution CadUnresolvedResolver::resolve(ITranslator *translator, const ICadDictionary *dictionary,
                                                       const QList<TranslationRequest> &requests,
                                                       QList<TranslationResult> *results,
                                                       const QString &industryCode, bool industryApplied,
                                                       const QHash<QString, int> &mappedEntityCounts,
                                                       const CadSemanticReviewCallback &semanticReview)
{
    using namespace CadTranslationDirectionPolicy;
    CadUnresolvedResolution resolution;
    if (!results)
        return resolution;
    // Positions of the first result of each id: triage writes back every
    // result, and a search from the start for each would be quadratic.
    QHash<QString, qsizetype> positions;
    for (qsizetype i = 0; i < results->size(); ++i) {
        if (!positions.contains(results->at(i).id))
            positions.insert(results->at(i).id, i);
    }
    // Does the same as CadRepairJudgement::writeBack, but through the index. The stored positions
    // stay right because results are overwritten or appended here, never removed or reordered.
    const auto writeBack = [results, &positions](const TranslationResult &result) {
        const auto found = positions.constFind(result.id);
        if (found != positions.cend()) {
            (*results)[*found] = result;
            return;
        }
        positions.insert(result.id, results->size());
        results->append(result);
    };
    QElapsedTimer timer;
    timer.start();

    // With duplicate ids the last request wins, and the capacity below counts distinct ids.
    QHash<QString, TranslationRequest> requestById;
    for (const TranslationRequest &request : requests)
        requestById.insert(request.id, request);
    const int capacity = failedCandidateCapacity(int(requestById.size()));

    // Triage. The list is walked by index over a snapshot: write-backs only
    // touch the first result of an id, which the walk has already passed or
    // is standing on.
    QList<CadRepairCandidate> candidates;
    // Source side of each review pair, kept for planning fragments. Units whose first translation
    // failed have no entry and are planned with an empty text.
    QHash<QString, QString> analysisTexts;
    int failedCandidates = 0;
    const QList<TranslationResult> snapshot = *results;
    for (const TranslationResult &original : snapshot) {
        const auto found = requestById.constFind(original.id);
        if (found == requestById.cend())
            continue;
        const TranslationRequest &q = *found;
        TranslationResult r = original;
        const QString &id = q.id;
        const bool explicitWestern = isExplicitChineseToWestern(q.text, q.sourceLanguage, q.targetLanguage);
        const bool explicitRussian = isExplicitChineseToRussian(q.text, q.sourceLanguage, q.targetLanguage);

        if (r.success) {
            const TranslationQualityReview review =
                TranslationQualityRules::review(q.text, r.translatedText, q.sourceLanguage, q.targetLanguage);
            r.translatedText = review.text;
            // Stored before the exits below, so a unit that needs no repair, or is left alone for
            // a blocking issue, also gets the text the review returned.
            writeBack(r);
            if (review.hasBlockingIssue())
                continue;
            const CadSemanticReviewText pair = CadRepairJudgement::reviewPair(q, r, semanticReview);
            analysisTexts.insert(id, pair.sourceText);
            const CadMissedTranslationReview detector = CadMissedTranslationDetector::review(
                pair.sourceText, pair.translatedText, q.sourceLanguage, q.targetLanguage);
            if (detector.status == 0)
                continue;
            if (detector.status == 1) {
                resolution.acceptedWithNote.insert(id);
                continue;
            }
            // The source was chosen as Chinese, but the text holds no Han, so there is nothing
            // Chinese to translate. The detector's finding is reduced to a note and no request is
            // spent.
            if (isExplicitChineseSelection(q.sourceLanguage) && isLatinOrCyrillicTarget(q.targetLanguage)
                && !containsHan(q.text)) {
                resolution.acceptedWithNote.insert(id);
                continue;
            }
            // Recorded before the dictionary and label attempts, so units repaired there also keep
            // their starting text and reason.
            resolution.initialTranslations.insert(id, pair.translatedText);
            resolution.details.insert(id, detector.reason);

            if (dictionary) {
                const CadDictionaryMatch match =
                    dictionary->lookupExact(q.text, q.sourceLanguage, q.targetLanguage, industryCode, industryApplied);
                if (match.found && match.standaloneSafe) {
                    r.translatedText = match.targetText;
                    r.confidence = std::max(r.confidence, match.confidence);
                    r.errorMessage.clear();
                    // A dictionary text has to pass both checks against the request text itself,
                    // not the review pair. If it fails, the unit goes on to the label table and
                    // then to a repair request.
                    const TranslationQualityReview check = TranslationQualityRules::review(
                        q.text, r.translatedText, q.sourceLanguage, q.targetLanguage);
                    const CadMissedTranslationReview missed = CadMissedTranslationDetector::review(
                        q.text, r.translatedText, q.sourceLanguage, q.targetLanguage);
                    if (missed.status != 2 && !check.hasBlockingIssue()) {
                        writeBack(r);
                        resolution.repaired.insert(id);
                        ++resolution.repairedCount;
                        continue;
                    }
                }
            }
            // Tried after the dictionary, so an accepted dictionary entry takes precedence over
            // the built-in label.
            const QString label = labelFix(q, pair.sourceText);
            if (!label.isEmpty()) {
                r.translatedText = label;
                r.confidence = std::max(r.confidence, kLabelConfidence);
                r.errorCode.clear();
                r.errorMessage.clear();
                writeBack(r);
                resolution.repaired.insert(id);
                ++resolution.repairedCount;
                continue;
            }
            CadRepairCandidate candidate;
            candidate.request = repairRequest(
                q, CadRepairContext::buildRepairContext(q.text, q.context, q.nearbyContext, r.translatedText, detector,
                                                        explicitWestern, explicitRussian));
            candidate.result = r;
            candidates.append(candidate);
            continue;
        }

        // Failures from budget, configuration, credentials or cancellation do not come from the
        // text, so the same text is not sent again. These results stay unchanged and use none of
        // the capacity for failed units.
        if (r.errorCode == QLatin1String("AI_RETRY_BUDGET_EXCEEDED")
            || r.errorCode == QLatin1String("AI_BUDGET_POLICY_INVALID"))
            continue;
        if (r.errorCode.startsWith(QLatin1String("CREDENTIAL_")) || r.errorCode.startsWith(QLatin1String("CONFIG_"))
            || r.errorCode.contains(QLatin1String("CANCEL"), Qt::CaseInsensitive))
            continue;
        // Limits only units whose first translation failed. Places go in result order, because
        // scores are computed after the walk.
        if (failedCandidates >= capacity)
            continue;
        ++failedCandidates;
        // A failed unit has no translation to analyse, so a finding with status 2 is made up for
        // it. That lets it share buildRepairContext with the missed translations.
        CadMissedTranslationReview failure;
        failure.status = 2;
        failure.reason = QStringLiteral("initial_translation_failure");
        const QString context = CadRepairContext::withInitialFailureType(
            CadRepairContext::buildRepairContext(q.text, q.context, q.nearbyContext, QString(), failure,
                                                 explicitWestern, explicitRussian),
            r.errorCode);
        resolution.initialTranslations.insert(id, r.translatedText);
        resolution.details.insert(id, QStringLiteral("initial_translation_failure"));
        CadRepairCandidate candidate;
        candidate.request = repairRequest(q, context);
        candidate.result = r;
        candidates.append(candidate);
    }

    for (CadRepairCandidate &candidate : candidates)
        candidate.score = candidateScore(candidate.request, mappedEntityCounts.value(candidate.request.id, 1));
    // The sort is not stable, so candidates with equal scores may come out in any order.
    std::sort(candidates.begin(), candidates.end(),
              [](const CadRepairCandidate &a, const CadRepairCandidate &b) { return a.score > b.score; });

    // Selection within the character budget; explicit Chinese-to-western
    // units always go.
    QList<TranslationRequest> selected;
    std::map<QString, CadRepairSelection> selections;
    std::map<QString, CadTechnicalShellProjection> projections;
    std::map<QString, CadFragmentRepairPlan> plans;
    QList<QString> selectionOrder;
    qint64 total = 0;
    const QString capacityMessage = QStringLiteral("Missed translation unresolved; bounded tail batch capacity reached");
    for (const CadRepairCandidate &candidate : std::as_const(candidates)) {
        const TranslationRequest &request = candidate.request;
        // Measured before projection, so the budget counts the full text and context even where a
        // shorter shell is sent.
        const qint64 size = request.text.size() + request.context.size();
        const bool explicitWestern =
            isExplicitChineseToWestern(request.text, request.sourceLanguage, request.targetLanguage);
        // The first candidate goes even when it is larger than the whole budget. A unit that does
        // not fit is skipped without ending the loop, so smaller ones may follow: at a total of
        // 11500, a size of 800 is retained, but a later 300 still goes. Western units add to the
        // total too and can leave no room for others.
        if (!(explicitWestern || selected.isEmpty() || total + size <= kCharacterBudget)) {
            writeBack(CadRepairJudgement::makeRetainedResult(request, candidate.result, capacityMessage));
            resolution.retained.insert(request.id);
            resolution.codes.insert(request.id, QStringLiteral("CAD_REPAIR_CAPACITY_REACHED"));
            resolution.messages.insert(request.id, capacityMessage);
            continue;
        }
        total += size;
        TranslationRequest sent = request;
        if (explicitWestern) {
            if (auto projected = CadRepairContext::projectTechnicalShell(request)) {
                sent.text = projected->text;
                sent.context = projected->context;
                projections[request.id] = projected->projection;
            }
        }
        selected.append(sent);
        // Holds the unprojected request, because judgement compares the restored answer with the
        // original text. The two pointers are filled in just before judging.
        selections[request.id] = CadRepairSelection{request, candidate.result, nullptr, nullptr};
        selectionOrder.append(request.id);
    }
    // Counts units, not the requests sent; a unit split into fragments still counts once.
    resolution.prioritizedCount = int(selected.size());

    if (translator && !selected.isEmpty()) {
        QList<TranslationRequest> dispatch;
        for (const TranslationRequest &request : std::as_const(selected)) {
            // Planning works on the projected request, so fragments are cut from the text the
            // model would see.
            CadFragmentRepairPlan plan =
                CadFragmentRepair::planFragmentRepair(request, analysisTexts.value(request.id));
            if (plan.isUsable()) {
                // The requests have to be copied before the plan is moved into the map on the next
                // line.
                dispatch.append(plan.requests);
                plans[request.id] = std::move(plan);
            } else {
                dispatch.append(request);
            }
        }

        QHash<QString, TranslationResult> answers;
        const qsizetype n = dispatch.size();
        qsizetype start = 0;
        qsizetype batchSize = n;
        QString budgetMessage;
        // Starts with everything in one batch and halves it after each full budget refusal. With 8
        // requests, a refused batch of 8 is followed by 4 and 4 if those succeed, three attempts
        // in all. Each pass uses an attempt, so the loop ends at the limit even if nothing is
        // accepted.
        while (start < n) {
            if (resolution.attemptCount >= kMaxAttempts) {
                // Each request still waiting gets a refusal. It carries the budget code if a
                // refused batch left a message, otherwise the attempt limit code.
                for (qsizetype i = start; i < n; ++i) {
                    answers.insert(dispatch.at(i).id,
                                   budgetMessage.isEmpty()
                                       ? refusedAnswer(dispatch.at(i), QStringLiteral("CAD_REPAIR_ATTEMPT_LIMIT_REACHED"),
                                                       QStringLiteral("Bounded semantic repair attempt limit reached"))
                                       : refusedAnswer(dispatch.at(i), QStringLiteral("AI_RETRY_BUDGET_EXCEEDED"),
                                                       budgetMessage));
                }
                break;
            }
            const qsizetype b = std::min(batchSize, n - start);
            const QList<TranslationResult> batch = translator->translateBatch(dispatch.mid(start, b));
            ++resolution.attemptCount;
            // Only a complete batch in which each answer is a budget refusal is sent again in
            // smaller parts. A mixed batch is taken as it is, with its refusals stored as answers.
            const bool allRefused = batch.size() == b
                && std::all_of(batch.begin(), batch.end(), [](const TranslationResult &answer) {
                       return !answer.success && answer.errorCode == QLatin1String("AI_RETRY_BUDGET_EXCEEDED");
                   });
            if (allRefused) {
                ++resolution.budgetExhaustedBatchCount;
                budgetMessage = batch.first().errorMessage;
                // A single request cannot be split further, so its refusal is final. The walk
                // moves past it and tries all the remaining requests together again.
                if (batchSize <= 1) {
                    answers.insert(dispatch.at(start).id,
                                   refusedAnswer(dispatch.at(start), QStringLiteral("AI_RETRY_BUDGET_EXCEEDED"),
                                                 budgetMessage.isEmpty()
                                                     ? QStringLiteral("AI retry budget exhausted for this file")
                                                     : budgetMessage));
                    ++start;
                    batchSize = n - start;
                } else {
                    batchSize /= 2;
                }
                continue;
            }
            // Answers are stored by the id they carry, and the position moves on by the full batch
            // size. A request the translator left out is not sent again and has no entry in
            // answers.
            for (const TranslationResult &answer : batch)
                answers.insert(answer.id, answer);
            start += b;
        }

        // Runs after the last batch because the fragments of one unit may be spread over several
        // batches. Keeping selection order makes the outcome independent of the map's sorting by
        // id.
        for (const QString &id : std::as_const(selectionOrder)) {
            CadRepairSelection selection = selections[id];
            const auto plan = plans.find(id);
            // The pointers refer to elements of the local maps, which are no longer changed and
            // outlive this loop.
            selection.fragmentPlan = plan != plans.end() ? &plan->second : nullptr;
            const auto projection = projections.find(id);
            selection.shellProjection = projection != projections.end() ? &projection->second : nullptr;
            CadRepairJudgement::judgeRepairAnswer(selection, answers, semanticReview, &resolution, results);
        }
    } else {
        // Also reached with a translator when nothing was selected; the loop then has no ids to
        // handle.
        const QString message = QStringLiteral("Missed translation unresolved; no repair translator available");
        for (const QString &id : std::as_const(selectionOrder)) {
            const CadRepairSelection &selection = selections[id];
            writeBack(CadRepairJudgement::makeRetainedResult(selection.request, selection.firstResult, message));
            resolution.retained.insert(id);
            resolution.codes.insert(id, QStringLiteral("CAD_REPAIR_UNAVAILABLE"));
            resolution.messages.insert(id, QStringLiteral("No repair translator available"));
        }
    }
    // Covers triage and judgement as well as the translator calls.
    resolution.elapsedMs = timer.elapsed();
    return resolution;
}
