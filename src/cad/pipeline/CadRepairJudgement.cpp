/*
 * Turns the answer to a repair request into the final result of its unit. The answer is taken
 * whole or assembled from fragments, its technical shell is restored, and it then passes a quality
 * review, a placeholder comparison and the missed-translation detector. An answer that passes is
 * written back. Otherwise the first result and the answer are measured by the same rules, and the
 * better valid one is kept, or the source text when neither is valid. The caller owns the results
 * and the resolution, and both are changed in place.
 */
#include "cad/pipeline/CadRepairJudgement.h"

#include "cad/analysis/CadMissedTranslationDetector.h"
#include "cad/analysis/TranslationQualityRules.h"
#include "translation/client/LanguageCodes.h"

#include <algorithm>

namespace CadRepairJudgement {

namespace {

// Upper limit, not a fixed value: a kept text with confidence 0.9 drops to 0.65, while one with
// 0.5 stays at 0.5.
constexpr double kReviewConfidenceCap = 0.65;
constexpr double kSourceConfidenceCap = 0.4;

// Names the reason for a rejection. The order of the tests is the precedence: a blocking quality
// issue hides a placeholder mismatch, which hides leftover Han, which hides the detector's
// finding.
QString rejectionCode(const TranslationRequest &request, const TranslationResult &answer,
                      const TranslationQualityReview &review, const CadMissedTranslationReview &detector,
                      bool placeholdersEqual)
{
    for (const auto &issue : review.issues) {
        if (!issue.blocking)
            continue;
        // The cases use the numeric values of the issue code, so renumbering that enumeration
        // changes which code is reported here.
        switch (int(issue.code)) {
        case 0:
            return QStringLiteral("CAD_REPAIR_EMPTY_RESULT");
        case 1:
            return QStringLiteral("CAD_REPAIR_INVALID_CHARACTERS");
        case 2:
            return QStringLiteral("CAD_REPAIR_UNBALANCED_DELIMITERS");
        default:
            return QStringLiteral("CAD_REPAIR_HARD_QUALITY_BLOCKED");
        }
    }
    if (!placeholdersEqual)
        return QStringLiteral("CAD_REPAIR_PLACEHOLDER_MISMATCH");
    // Han left in a Chinese-to-Russian answer counts as unchanged when only case, punctuation or
    // spacing differ: "水泵 A-1" and "水泵 a1" both compare as "水泵a1". With other differences it is
    // residual Han.
    if (CadTranslationDirectionPolicy::isExplicitChineseToRussian(request.text, request.sourceLanguage,
                                                                  request.targetLanguage)
        && CadTranslationDirectionPolicy::containsHan(answer.translatedText)) {
        return CadRepairContext::comparableText(answer.translatedText) == CadRepairContext::comparableText(request.text)
            ? QStringLiteral("CAD_REPAIR_UNCHANGED_SOURCE")
            : QStringLiteral("CAD_REPAIR_RESIDUAL_HAN");
    }
    if (detector.status == 2)
        return QStringLiteral("CAD_REPAIR_SEMANTIC_UNRESOLVED");
    // Remains for a rejection that no test above explains, such as a detector status other than 0,
    // 1 or 2.
    return QStringLiteral("CAD_REPAIR_CANDIDATE_REJECTED");
}

// Builds the result of a retained unit, from the kept candidate or, when kept is null, from the
// source text. Both count as successful, so the error code is what marks them for review.
TranslationResult retainedFrom(const CadRepairEvaluation *kept, const TranslationRequest &request,
                               const TranslationResult &firstResult, const QString &message)
{
    TranslationResult result;
    if (kept) {
        result = kept->result;
        result.success = true;
        result.errorCode = QStringLiteral("CAD_TRANSLATION_REVIEW");
        result.confidence = std::min(result.confidence, kReviewConfidenceCap);
    } else {
        result.id = request.id;
        result.sourceText = request.text;
        result.translatedText = request.text;
        result.success = true;
        // The first result's confidence is used even if that result failed: 0.8 becomes 0.4, and
        // 0.1 stays.
        result.confidence = std::min(firstResult.confidence, kSourceConfidenceCap);
        result.errorCode = QStringLiteral("CAD_RETAINED_SOURCE");
    }
    result.errorMessage = message;
    return result;
}

// Chooses between the first result and the repair answer. A failed one is evaluated as invalid and
// so cannot win, which lets callers pass a failed answer here.
void retain(const TranslationRequest &request, const TranslationResult &firstResult, const TranslationResult &answer,
            const QString &message, const CadSemanticReviewCallback &semanticReview,
            CadUnresolvedResolution *resolution, QList<TranslationResult> *results)
{
    const CadRepairEvaluation first = evaluateRetainedCandidate(request, firstResult, semanticReview);
    const CadRepairEvaluation repair = evaluateRetainedCandidate(request, answer, semanticReview);
    const CadRepairEvaluation *kept = nullptr;
    // The repair must be strictly better to replace a valid first result. With equal tiers, a
    // residual of 4 beats 6, but 4 against 4 keeps the first.
    if (repair.valid
        && (!first.valid || repair.tier > first.tier
            || (repair.tier == first.tier && repair.residualLength < first.residualLength)))
        kept = &repair;
    else if (first.valid)
        kept = &first;
    writeBack(results, retainedFrom(kept, request, firstResult, message));
    resolution->retained.insert(request.id);
}

} // namespace

CadSemanticReviewText reviewPair(const TranslationRequest &request, const TranslationResult &result,
                                 const CadSemanticReviewCallback &semanticReview)
{
    if (semanticReview) {
        const CadSemanticReviewText pair = semanticReview(request, result);
        // A pair with one blank side is dropped whole, so the detector never compares a callback
        // text with a text from the request.
        if (!pair.sourceText.trimmed().isEmpty() && !pair.translatedText.trimmed().isEmpty())
            return pair;
    }
    return {request.text, result.translatedText};
}

void writeBack(QList<TranslationResult> *results, const TranslationResult &result)
{
    // The search is linear and stops at the first match, so later results with the same id stay as
    // they are.
    for (TranslationResult &existing : *results) {
        if (existing.id == result.id) {
            existing = result;
            return;
        }
    }
    results->append(result);
}

// Checks structure first and measures what is missing only for texts that pass. An early return
// leaves valid false and tier and residual at 0, so callers must look at valid first.
CadRepairEvaluation evaluateRetainedCandidate(const TranslationRequest &request, const TranslationResult &result,
                                              const CadSemanticReviewCallback &semanticReview)
{
    CadRepairEvaluation evaluation;
    evaluation.result = result;
    TranslationResult &r = evaluation.result;
    r.id = request.id;
    r.sourceText = request.text;
    if (!r.success)
        return evaluation;
    const TranslationQualityReview review = TranslationQualityRules::review(
        request.text, r.translatedText, request.sourceLanguage, request.targetLanguage);
    r.translatedText = review.text;
    const QString sourceComparable = CadRepairContext::comparableText(request.text);
    // A source made only of punctuation has an empty comparable text, which would equal that of
    // any other such text. The raw texts are compared instead, ignoring case and differences in
    // whitespace.
    const bool unchanged = sourceComparable.isEmpty()
        ? r.translatedText.simplified().compare(request.text.simplified(), Qt::CaseInsensitive) == 0
        : sourceComparable == CadRepairContext::comparableText(r.translatedText);
    if (review.hasBlockingIssue() || r.translatedText.trimmed().isEmpty() || unchanged
        || !CadRepairContext::placeholdersMatch(request.text, r.translatedText))
        return evaluation;
    evaluation.valid = true;
    const CadSemanticReviewText pair = reviewPair(request, r, semanticReview);
    const CadMissedTranslationReview detector = CadMissedTranslationDetector::review(
        pair.sourceText, pair.translatedText, request.sourceLanguage, request.targetLanguage);
    // A status 1 note ranks as high as a clean status 0 here; only status 2 lowers the tier.
    evaluation.tier = detector.status == 2 ? 1 : 2;
    for (const QString &fragment : detector.untranslatedSourceFragments)
        evaluation.residualLength += int(fragment.size());
    // A miss without named fragments would have residual 0 and win every tie. Counting the whole
    // source, say 12 characters, makes it lose to a candidate with 5 characters left.
    if (detector.status == 2 && evaluation.residualLength == 0)
        evaluation.residualLength = int(pair.sourceText.size());
    return evaluation;
}

// Uses no review callback, because only validity matters here and the tier is not read. The result
// is returned, not written, so the caller has to store it.
TranslationResult makeRetainedResult(const TranslationRequest &request, const TranslationResult &result,
                                     const QString &message)
{
    const CadRepairEvaluation evaluation = evaluateRetainedCandidate(request, result, {});
    return retainedFrom(evaluation.valid ? &evaluation : nullptr, request, result, message);
}

void judgeRepairAnswer(const CadRepairSelection &selection, const QHash<QString, TranslationResult> &answers,
                       const CadSemanticReviewCallback &semanticReview, CadUnresolvedResolution *resolution,
                       QList<TranslationResult> *results)
{
    const TranslationRequest &request = selection.request;
    const QString &id = request.id;
    // Fragment answers are stored under the ids of their own requests and must be joined first. An
    // id missing from answers gives a default-constructed result.
    TranslationResult answer = selection.fragmentPlan
        ? CadFragmentRepair::assembleFragmentAnswers(*selection.fragmentPlan, answers)
        : answers.value(id);
    answer.id = id;
    answer.sourceText = request.text;

    // The shell must be restored before any review, since the checks below compare with the
    // unprojected request text. A failed restore turns the answer into a failure and takes the
    // next branch.
    if (selection.shellProjection && answer.success) {
        const CadTechnicalShellRestore restored =
            CadRepairContext::restoreTechnicalShell(answer.translatedText, *selection.shellProjection);
        if (restored.ok) {
            answer.translatedText = restored.text;
        } else {
            answer.success = false;
            answer.errorCode = QStringLiteral("CAD_TECHNICAL_SHELL_RESTORE_FAILED");
            answer.errorMessage = restored.error;
        }
    }

    if (!answer.success) {
        resolution->codes.insert(id, answer.errorCode);
        resolution->messages.insert(id, answer.errorMessage);
        if (answer.protectedTokensLost)
            resolution->protectionLost.insert(id);
        // An empty message leaves the detail that the caller stored earlier for this id.
        if (!answer.errorMessage.isEmpty())
            resolution->details.insert(id, answer.errorMessage);
        retain(request, selection.firstResult, answer,
               answer.errorMessage.isEmpty() ? kRetainedBestMessage : answer.errorMessage, semanticReview,
               resolution, results);
        return;
    }

    const TranslationQualityReview review = TranslationQualityRules::review(
        request.text, answer.translatedText, request.sourceLanguage, request.targetLanguage);
    answer.translatedText = review.text;
    const CadSemanticReviewText pair = reviewPair(request, answer, semanticReview);
    const CadMissedTranslationReview detector = CadMissedTranslationDetector::review(
        pair.sourceText, pair.translatedText, request.sourceLanguage, request.targetLanguage);
    // Compared after the review's text has replaced the answer, so the check covers the text that
    // is written.
    const bool placeholdersEqual = CadRepairContext::placeholdersMatch(request.text, answer.translatedText);
    if (!review.hasBlockingIssue() && placeholdersEqual && (detector.status == 0 || detector.status == 1)) {
        answer.errorMessage.clear();
        writeBack(results, answer);
        if (detector.status == 0) {
            resolution->repaired.insert(id);
            ++resolution->repairedCount;
        } else {
            resolution->acceptedWithNote.insert(id);
        }
        return;
    }

    resolution->codes.insert(id, rejectionCode(request, answer, review, detector, placeholdersEqual));
    if (!detector.reason.isEmpty()) {
        resolution->details.insert(id, detector.reason);
    } else {
        const QStringList reasons = review.retryReasons();
        if (!reasons.isEmpty())
            resolution->details.insert(id, reasons.join(QStringLiteral("; ")));
    }
    // When neither the detector nor the review gave a reason, this copies the detail stored before
    // the repair, or an empty string.
    resolution->messages.insert(id, resolution->details.value(id));
    // The answer is still marked successful, so one rejected only by the detector is valid with
    // tier 1 and can still replace a worse first result.
    retain(request, selection.firstResult, answer,
           answer.errorMessage.isEmpty() ? kRetainedBestMessage : answer.errorMessage, semanticReview, resolution,
           results);
}

} // namespace CadRepairJudgement
