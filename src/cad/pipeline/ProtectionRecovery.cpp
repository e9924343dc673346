/*
 * Repairs units whose own translation succeeded although at least one entity they feed failed. The
 * first step picks such units out of the plan, provided that their request text holds a
 * placeholder. The second cuts each text at its placeholders, sends the lettered runs between them
 * to the translator as small separate requests, and joins the answers with the untouched
 * placeholders in the original order. A run without a usable answer keeps its source wording, and
 * the outcome records which parents this happened to. The caller's round counter is shared and is
 * lowered by one for each batch sent.
 */
#include "cad/pipeline/ProtectionRecovery.h"

#include "cad/pipeline/CadRepairContext.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace {

// The pattern is compiled on the first call and reused, since a match is run for each piece of
// text between placeholders. \p{L} covers letters of all scripts, so Cyrillic or Chinese text
// counts as well as Latin.
const QRegularExpression &letterPattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"(\p{L})"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

bool holdsLetter(const QString &text)
{
    return letterPattern().match(text).hasMatch();
}

} // namespace

// A segment that fails with one of these codes is not queued for another round, and its code takes
// precedence when the parent's failure is reported. The credential check goes by prefix, so new
// codes of that family are covered without a change here.
bool isRecoveryStopCode(const QString &errorCode)
{
    return errorCode == QLatin1String("AI_RETRY_BUDGET_EXCEEDED")
        || errorCode == QLatin1String("AI_BUDGET_POLICY_INVALID")
        || errorCode.startsWith(QLatin1String("CREDENTIAL_"));
}

// Joins three views by id: the unit's answer, the entity's final result and the plan that maps one
// to the other. The hashes hold pointers into the caller's lists, which must stay unmodified
// during the call. If an id occurs twice in the unit results, the later one counts.
QList<TranslationRequest> collectProtectionRecoveryCandidates(const TranslationPlan &plan,
                                                              const QList<TranslationResult> &unitResults,
                                                              const QList<TranslationResult> &stageResults)
{
    QHash<QString, const TranslationResult *> unitById;
    for (const TranslationResult &result : unitResults)
        unitById.insert(result.id, &result);
    QSet<QString> failedEntities;
    for (const TranslationResult &result : stageResults) {
        if (!result.success)
            failedEntities.insert(result.id);
    }
    QHash<QString, const TranslationRequest *> requestById;
    for (const TranslationRequest &request : plan.requests)
        requestById.insert(request.id, &request);

    QSet<QString> candidateIds;
    for (auto it = plan.units.cbegin(); it != plan.units.cend(); ++it) {
        // A unit that has no answer or failed itself is skipped; this recovery is for answers that
        // came back successful but did not hold for an entity.
        const TranslationResult *result = unitById.value(it.key());
        if (!result || !result->success)
            continue;
        const TranslationRequest *request = requestById.value(it.key());
        if (!request || !CadRepairContext::placeholderPattern().match(request->text).hasMatch())
            continue;
        bool hasFailedEntity = false;
        for (const TranslationPlanMapping &mapping : it->mappings) {
            for (const qsizetype index : mapping.entityIndexes) {
                // An index outside the entity list is passed over, so a mapping that doesn't fit
                // the plan can't cause a read out of bounds.
                if (index >= 0 && index < plan.entities.size()
                    && failedEntities.contains(plan.entities.at(index).id)) {
                    hasFailedEntity = true;
                    break;
                }
            }
            if (hasFailedEntity)
                break;
        }
        if (hasFailedEntity)
            candidateIds.insert(it.key());
    }
    // Walking the plan's requests instead of the set gives the candidates a stable order, as QSet
    // has none.
    QList<TranslationRequest> candidates;
    for (const TranslationRequest &request : plan.requests) {
        if (candidateIds.contains(request.id))
            candidates.append(request);
    }
    return candidates;
}

// Appends one part for a run of text between placeholders. A run without letters, such as " 12",
// stays a literal and costs no request. For "  Wall " the core "Wall" becomes a segment, with two
// spaces kept before it and one after, so the spacing survives whatever the translator does to it.
void splitProtectedRun(ProtectedParentUnit *unit, int *segmentCounter, QList<TranslationRequest> *segmentRequests,
                       const QString &run)
{
    ProtectedTextPart part;
    if (run.isEmpty() || !holdsLetter(run)) {
        part.literal = run;
        unit->parts.append(part);
        return;
    }
    qsizetype begin = 0;
    qsizetype end = run.size();
    while (begin < end && run.at(begin).isSpace())
        ++begin;
    while (end > begin && run.at(end - 1).isSpace())
        --end;
    const QString core = run.mid(begin, end - begin);
    if (core.isEmpty() || !holdsLetter(core)) {
        part.literal = run;
        unit->parts.append(part);
        return;
    }
    part.isSegment = true;
    // The counter is shared by all parents of a call, which keeps ids unique within the joint
    // batch: 0 gives zvk_repair_000000, 1 gives zvk_repair_000001.
    part.segmentId = QStringLiteral("zvk_repair_%1").arg(*segmentCounter, 6, 10, QLatin1Char('0'));
    ++*segmentCounter;
    part.leadingSpace = run.left(begin);
    part.core = core;
    part.trailingSpace = run.mid(end);
    unit->parts.append(part);

    // Starts as a copy of the parent request, so settings not replaced below carry over to the
    // segment.
    TranslationRequest segment = unit->request;
    segment.id = part.segmentId;
    segment.text = core;
    segment.profile = QStringLiteral("cad");
    segment.kind = AiRequestKind::ProtectionRepair;
    segment.segmentable = false;
    segmentRequests->append(segment);
}

ProtectionRecoveryOutcome recoverProtectedSegments(ITranslator *translator,
                                                   const QList<TranslationRequest> &candidates,
                                                   int *roundsLeft)
{
    ProtectionRecoveryOutcome outcome;
    if (candidates.isEmpty())
        return outcome;

    const QRegularExpression &tokens = CadRepairContext::placeholderPattern();
    QList<ProtectedParentUnit> parents;
    QList<TranslationRequest> segmentRequests;
    int segmentCounter = 0;
    for (const TranslationRequest &candidate : candidates) {
        ProtectedParentUnit unit;
        unit.request = candidate;
        unit.hasPlaceholder = tokens.match(candidate.text).hasMatch();
        if (unit.hasPlaceholder) {
            // p is the end of the previous placeholder. Two adjacent placeholders give an empty
            // run, which becomes an empty literal and changes nothing.
            qsizetype p = 0;
            auto it = tokens.globalMatch(candidate.text);
            while (it.hasNext()) {
                const QRegularExpressionMatch match = it.next();
                splitProtectedRun(&unit, &segmentCounter, &segmentRequests,
                                  candidate.text.mid(p, match.capturedStart() - p));
                ProtectedTextPart token;
                token.literal = match.captured(0);
                unit.parts.append(token);
                p = match.capturedEnd();
            }
            splitProtectedRun(&unit, &segmentCounter, &segmentRequests, candidate.text.mid(p));
        }
        parents.append(unit);
    }

    QHash<QString, TranslationResult> accepted;
    QHash<QString, TranslationResult> lastFailure;
    QList<TranslationRequest> pending = segmentRequests;
    // Without a translator or rounds the loop is skipped, and every segment then falls back to its
    // source text below.
    while (translator && roundsLeft && *roundsLeft > 0 && !pending.isEmpty()) {
        // The round is charged before the call, so a batch in which everything fails still uses it
        // up.
        --*roundsLeft;
        ++outcome.rounds;
        QHash<QString, TranslationResult> answers;
        for (const TranslationResult &answer : translator->translateBatch(pending))
            answers.insert(answer.id, answer);
        QList<TranslationRequest> retry;
        for (const TranslationRequest &segment : pending) {
            TranslationResult answer;
            if (answers.contains(segment.id)) {
                answer = answers.value(segment.id);
            } else {
                answer.id = segment.id;
                answer.sourceText = segment.text;
                answer.errorCode = QStringLiteral("CAD_PROTECTION_SEGMENT_NO_RESULT");
                answer.errorMessage = QStringLiteral("Protection repair batch returned no result for segment");
            }
            if (answer.success) {
                // An answer that is blank or contains placeholder text is turned into a failure,
                // because the segment was sent without one and an extra token would corrupt the
                // rebuilt text.
                if (!answer.translatedText.trimmed().isEmpty()
                    && !answer.translatedText.contains(QLatin1String("__ZVK_"))) {
                    accepted.insert(segment.id, answer);
                    continue;
                }
                answer.success = false;
                answer.errorCode = QStringLiteral("CAD_PROTECTION_SEGMENT_INVALID");
                answer.errorMessage =
                    QStringLiteral("Protection repair segment returned an empty or unexpected placeholder value");
            }
            // An entry may outlive a later success of the same segment; the rebuild looks in
            // accepted first, so it does no harm.
            lastFailure.insert(segment.id, answer);
            if (!isRecoveryStopCode(answer.errorCode))
                retry.append(segment);
        }
        // A second round is not spent on a single segment.
        if (outcome.rounds == 1 && retry.size() == 1)
            retry.clear();
        pending = retry;
    }

    for (const ProtectedParentUnit &unit : parents) {
        TranslationResult result;
        result.id = unit.request.id;
        result.sourceText = unit.request.text;
        result.confidence = 1.0;
        if (!unit.hasPlaceholder) {
            result.errorCode = QStringLiteral("CAD_PROTECTION_REBUILD_INVALID");
            result.errorMessage = QStringLiteral("Protected-segment recovery requires at least one placeholder");
            outcome.results.append(result);
            continue;
        }
        int retained = 0;
        bool tokensLost = false;
        QString code;
        QStringList issues;
        for (const ProtectedTextPart &part : unit.parts) {
            if (!part.isSegment) {
                result.translatedText += part.literal;
                continue;
            }
            result.translatedText += part.leadingSpace;
            const auto found = accepted.constFind(part.segmentId);
            if (found != accepted.cend()) {
                result.translatedText += found->translatedText.trimmed();
                // A confidence of zero or less counts as 0.8, and the parent takes the lowest
                // value: segments with 0.9 and 0 give 0.8.
                const double confidence = found->confidence > 0.0 ? found->confidence : 0.8;
                result.confidence = std::min(result.confidence, confidence);
            } else {
                result.translatedText += part.core;
                ++retained;
                const TranslationResult failure = lastFailure.value(part.segmentId);
                // The first failure code is kept unless a later segment brings a stop code, which
                // replaces it. If no round ran, the code stays empty and the general partial code
                // is used below.
                if (code.isEmpty() || isRecoveryStopCode(failure.errorCode))
                    code = failure.errorCode;
                tokensLost = tokensLost || failure.protectedTokensLost;
                const QString message = failure.errorMessage.trimmed();
                issues.append(QStringLiteral("segment %1: %2")
                                  .arg(part.segmentId,
                                       message.isEmpty() ? QStringLiteral("segment returned no usable translation")
                                                         : message));
            }
            result.translatedText += part.trailingSpace;
        }
        // A parent with retained segments is still a success, so callers must look at the error
        // code or retainedParents to tell a partial repair from a full one. Its confidence is
        // capped at 0.6.
        result.success = true;
        if (retained > 0) {
            result.confidence = std::min(result.confidence, 0.6);
            result.errorCode = QStringLiteral("CAD_PROTECTION_SEGMENT_PARTIAL");
            result.errorMessage = QStringLiteral("%1 protected translation segment(s) retained their source text: %2")
                                      .arg(retained)
                                      .arg(issues.join(QStringLiteral("; ")));
            outcome.retainedParents.insert(result.id);
            outcome.failureCodes.insert(result.id,
                                        code.isEmpty() ? QStringLiteral("CAD_PROTECTION_SEGMENT_PARTIAL") : code);
            outcome.failureMessages.insert(result.id, result.errorMessage);
            if (tokensLost)
                outcome.protectionLost.insert(result.id);
        }
        outcome.results.append(result);
    }
    return outcome;
}
