// The AI retry budget of DeepSeekTranslator: per-key accounts of first-pass
// and retry tokens, and the admission of every retry before it is sent.

#include "translation/client/DeepSeekTranslator.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QMutexLocker>
#include <QtNumeric>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace {

// Marks the policy that beginBudget() puts in place of a disabled one; underFailsafeBudget()
// recognises it by this text.
const QString kFailsafeVersion = QStringLiteral("local-failsafe-v1");

// Tells whether a scene's numbers can be used to judge retries. A NaN ratio fails too, since both
// comparisons are false for it. Zero is allowed for the minimum retry tokens, but not for the
// maximum or for the request and unit counts.
bool isComplete(const AiBudgetScenePolicy &block)
{
    const auto ratioOk = [](double r) { return r >= 0.0 && r <= 1.0; };
    return block.estimatedTokensPerBillingUnit >= 1 && block.mediumThreshold >= 1
        && block.largeThreshold >= block.mediumThreshold && ratioOk(block.smallRetryRatio)
        && ratioOk(block.mediumRetryRatio) && ratioOk(block.largeRetryRatio) && block.minRetryTokensPerFile >= 0
        && block.maxRetryTokensPerFile >= 1 && block.maxRetryTokensPerFile >= block.minRetryTokensPerFile
        && block.maxRetryRequestsPerFile >= 1 && block.maxRepairUnitsPerFile >= 1;
}

// Scene 2, the unset scene 0 and unknown numbers all get the Word block.
const AiBudgetScenePolicy &sceneBlock(const AiBudgetPolicy &policy, int scene)
{
    switch (scene) {
    case 1:
        return policy.cad;
    case 3:
        return policy.excel;
    case 4:
        return policy.pdf;
    default:
        return policy.word;
    }
}

// An overflow gives the largest qint64 instead of a wrapped value. The caller passes factors of at
// least 1, so the true product is positive.
qint64 saturatingProduct(qint64 a, qint64 b)
{
    qint64 product = 0;
    if (qMulOverflow(a, b, &product))
        return std::numeric_limits<qint64>::max();
    return product;
}

// Derives how many tokens retries may use from the size of the first pass. With base 10000,
// thresholds 5000 and 20000 and a medium ratio of 0.25, the raw limit is 2500. At 4 tokens per
// unit and 3000 units the cap is 12000 - 10000 = 2000. A minimum of 2400 lifts that to 2400, and a
// maximum of 2200 brings it down to 2200.
qint64 retryLimit(const DeepSeekTranslator::BudgetState &state, const AiBudgetScenePolicy &block)
{
    // Reported usage replaces the estimates as soon as there is any. Until then the larger of the
    // planned and the already reserved first-pass tokens counts.
    const qint64 base = state.firstPassActualTokens > 0
        ? state.firstPassActualTokens
        : std::max(state.plannedFirstPassTokens, state.firstPassEstimatedTokens);
    const double ratio = base <= block.mediumThreshold ? block.smallRetryRatio
                       : base <= block.largeThreshold  ? block.mediumRetryRatio
                                                       : block.largeRetryRatio;
    const double raw = std::floor(ratio * double(base));
    // Converting a double beyond the qint64 range is undefined, so values from 9.2e18 up become
    // the maximum. A NaN fails raw > 0 and gives 0.
    qint64 limit = raw > 0 ? (raw >= 9.2e18 ? std::numeric_limits<qint64>::max() : qint64(raw)) : 0;
    if (block.estimatedTokensPerBillingUnit >= 1 && state.billableUnits >= 1) {
        const qint64 cap =
            std::max<qint64>(0, saturatingProduct(block.estimatedTokensPerBillingUnit, state.billableUnits) - base);
        limit = std::min(limit, cap);
    }
    // The minimum may lift the limit above the unit cap; the maximum is applied last and so wins
    // over both.
    if (block.minRetryTokensPerFile > 0)
        limit = std::max(limit, block.minRetryTokensPerFile);
    if (block.maxRetryTokensPerFile > 0)
        limit = std::min(limit, block.maxRetryTokensPerFile);
    return limit;
}

// Takes over only the fields that carry a value, so a later context with gaps does not erase what
// the account already knows. For an account in m_budgets the caller must hold m_budgetMutex.
void updateContext(DeepSeekTranslator::BudgetState &state, const AiBudgetContext &context, const QString &operationId)
{
    if (!operationId.isEmpty())
        state.operationId = operationId;
    if (context.scene != 0)
        state.scene = context.scene;
    if (context.billableUnits >= 1)
        state.billableUnits = context.billableUnits;
}

// Usage without a split adds nothing here, so input plus output can be lower than the actual token
// total.
void addDetail(const AiTokenUsage &usage, qint64 &input, qint64 &output, qint64 &cacheHit, qint64 &cacheMiss)
{
    if (!usage.detailed)
        return;
    input += usage.promptTokens;
    output += usage.completionTokens;
    cacheHit += usage.promptCacheHitTokens;
    cacheMiss += usage.promptCacheMissTokens;
}

// The first request speaks for the whole batch, so a batch should not mix budget keys. Trimming
// matches the way beginBudget() stores the key.
QString budgetKeyOf(const QList<TranslationRequest> &batch)
{
    return batch.isEmpty() ? QString() : batch.first().budgetKey.trimmed();
}

// Accepts only whole, non-negative numbers up to 2^53 - 1, the range in which a double holds every
// integer exactly. On failure *out keeps its value.
bool validCount(const QJsonValue &value, qint64 *out)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d > 9007199254740991.0)
        return false;
    *out = qint64(d);
    return true;
}

} // namespace

// Builds the whole payload just to measure it, so callers that already know the body size can use
// estimateTokensForBody() instead.
qint64 DeepSeekTranslator::estimateRequestTokens(const QList<TranslationRequest> &batch,
                                                 const Settings &settings) const
{
    return batch.isEmpty() ? 0 : estimateTokensForBody(batch, requestPayload(batch, settings).size(), settings);
}

// Adds the UTF-8 size of the texts to the body size, then converts bytes to tokens. A body of 1000
// bytes and texts of 200, at 3 bytes per token and factor 1.5, give 1200 / 3 * 1.5 = 600. The
// result is at least 1 for any batch that is not empty.
qint64 DeepSeekTranslator::estimateTokensForBody(const QList<TranslationRequest> &batch, qint64 bodyBytes,
                                                 const Settings &settings)
{
    if (batch.isEmpty())
        return 0;
    qint64 bytes = bodyBytes;
    for (const TranslationRequest &request : batch)
        bytes += request.text.toUtf8().size();
    const int perToken = settings.budgetPolicy.utf8BytesPerToken;
    // Zero, one and negative settings all divide by 1, which also rules out a division by zero.
    const double divisor = perToken >= 2 ? perToken : 1;
    const double rawFactor = settings.budgetPolicy.safetyFactor;
    // std::clamp would pass a NaN through, and converting that to an integer is undefined; hence
    // the separate test.
    const double factor = std::isnan(rawFactor) ? 1.0 : std::clamp(rawFactor, 1.0, 3.0);
    return std::max<qint64>(1, qint64(std::ceil(double(bytes) / divisor * factor)));
}

// Opens the account for a key, or updates its context when it is already open. The policy is
// copied at opening, so later settings changes do not reach a running account. A blank key opens
// nothing, and its requests are then admitted without accounting.
void DeepSeekTranslator::beginBudget(const AiBudgetContext &context)
{
    const QString key = context.budgetKey.trimmed();
    if (key.isEmpty())
        return;
    const QString operationId = context.operationId.trimmed();
    {
        QMutexLocker lock(&m_budgetMutex);
        const auto it = m_budgets.find(key);
        if (it != m_budgets.end()) {
            updateContext(*it, context, operationId);
            return;
        }
    }

    BudgetState state;
    state.budgetKey = key;
    state.operationId = operationId;
    state.scene = context.scene;
    state.billableUnits = context.billableUnits;
    {
        QMutexLocker lock(&m_settingsMutex);
        state.policy = m_settings.budgetPolicy;
        state.keyAlias = m_settings.keyAlias;
        state.poolId = m_settings.poolId;
    }
    // With the policy off, the account still opens, but under rules that refuse every retry:
    // retryEnabled is false and mode 2 enforces it. Initial requests are still admitted.
    if (!state.policy.enabled || state.policy.enforcementMode == 0) {
        state.policy.version = kFailsafeVersion;
        state.policy.enabled = true;
        state.policy.retryEnabled = false;
        state.policy.enforcementMode = 2;
    }
    // Copied after the replacement above, so that the summary names the policy really in force.
    state.policyVersion = state.policy.version;
    state.detailedTokenUsageReporting = state.policy.detailedTokenUsageReporting;

    // The lock was released while the settings were read, so the key has to be looked up again.
    // The two mutexes are never held together here.
    QMutexLocker lock(&m_budgetMutex);
    const auto it = m_budgets.find(key);
    if (it == m_budgets.end()) {
        m_budgets.insert(key, state);
        return;
    }
    // Another thread opened the key meanwhile: keep its usage, apply the
    // context as an update would.
    updateContext(*it, context, operationId);
}

// Tells each open account how large its first pass will be, so that retryLimit() has a base before
// usage is reported. The sums are added to the existing plan: planning the same batches twice
// counts them twice.
void DeepSeekTranslator::planInitialRequests(const QList<QList<TranslationRequest>> &batches,
                                             const Settings &settings)
{
    // Estimating builds request payloads, so it is done before the lock is taken; only the
    // additions happen under it.
    QHash<QString, qint64> sums;
    for (const QList<TranslationRequest> &batch : batches) {
        if (batch.isEmpty() || batch.first().kind != AiRequestKind::Initial)
            continue;
        const QString key = budgetKeyOf(batch);
        if (!key.isEmpty())
            sums[key] += estimateRequestTokens(batch, settings);
    }
    if (sums.isEmpty())
        return;
    QMutexLocker lock(&m_budgetMutex);
    for (auto sum = sums.cbegin(); sum != sums.cend(); ++sum) {
        const auto it = m_budgets.find(sum.key());
        if (it != m_budgets.end())
            it->plannedFirstPassTokens += sum.value();
    }
}

// Admits or refuses a request before it is sent. Check and booking happen under one lock, so two
// threads cannot both take the same remaining tokens. With reservationHeld the tokens and units
// count as already booked: only the request count and the policy switches are checked then. A
// batch without an open account is admitted.
bool DeepSeekTranslator::reserveRequestBudget(const QList<TranslationRequest> &batch, AiRequestKind kind,
                                              qint64 estimatedTokens, QString *message, QString *errorCode,
                                              bool reservationHeld)
{
    const QString key = budgetKeyOf(batch);
    if (key.isEmpty())
        return true;
    QMutexLocker lock(&m_budgetMutex);
    const auto it = m_budgets.find(key);
    if (it == m_budgets.end())
        return true;
    BudgetState &state = *it;
    // First-pass requests are never refused; their estimate is only noted as a base for the retry
    // limit.
    if (kind == AiRequestKind::Initial) {
        state.firstPassEstimatedTokens += estimatedTokens;
        return true;
    }

    const auto refuse = [&](const QString &text, const QString &code) {
        if (message)
            *message = text;
        if (errorCode)
            *errorCode = code;
        return false;
    };

    const AiBudgetPolicy &policy = state.policy;
    const AiBudgetScenePolicy &block = sceneBlock(policy, state.scene);
    const bool enforce = policy.enforcementMode == 2;
    // With retries switched off this test is skipped, so that case is refused further down as an
    // exhausted budget, not as an invalid policy.
    if (policy.enabled && policy.enforcementMode != 0 && policy.retryEnabled && !isComplete(block)) {
        if (enforce) {
            state.blockedRetryRequests += 1;
            return refuse(QStringLiteral("AI retry policy is incomplete for this file type"),
                          QStringLiteral("AI_BUDGET_POLICY_INVALID"));
        }
        // In a mode other than 0 and 2 the refusal is only recorded, and the retry goes on.
        state.shadowWouldBlock = true;
    }

    // Worked out anew for each retry, because the base changes as first-pass usage is reported.
    // The stored copy is for the summary.
    const qint64 limit = retryLimit(state, block);
    state.retryTokenLimit = limit;

    // A negative unit count is treated as 0, so that one request cannot offset the units of
    // another.
    qint64 units = 0;
    for (const TranslationRequest &request : batch)
        units += std::max(0, request.repairUnits);

    // Reaching the limit exactly is allowed: with a limit of 2200 and 1500 committed, an estimate
    // of 700 passes and 800 does not.
    const bool overLimit = !reservationHeld
        && (block.maxRepairUnitsPerFile < 1 || state.retryUnits + units > block.maxRepairUnitsPerFile
            || estimatedTokens > limit || state.retryCommittedTokens + estimatedTokens > limit);
    // The current request is not counted yet, hence >=: with a maximum of 3, the fourth retry is
    // refused.
    const bool wouldRefuse = policy.enforcementMode != 0
        && (!policy.retryEnabled || block.maxRetryRequestsPerFile < 1
            || state.retryRequests >= block.maxRetryRequestsPerFile || overLimit);
    if (wouldRefuse) {
        if (enforce) {
            state.blockedRetryRequests += 1;
            state.budgetExhausted = true;
            return refuse(QStringLiteral("AI retry budget exhausted for this file"),
                          QStringLiteral("AI_RETRY_BUDGET_EXCEEDED"));
        }
        state.shadowWouldBlock = true;
    }

    state.retryRequests += 1;
    if (!reservationHeld) {
        // The estimated total only grows here, while the committed total is corrected later by the
        // actual usage or by a release.
        state.retryEstimatedTokens += estimatedTokens;
        state.retryCommittedTokens += estimatedTokens;
        // The sum is capped at the largest int, so the counter cannot overflow.
        state.retryUnits += int(std::min<qint64>(units, std::numeric_limits<int>::max() - state.retryUnits));
    }
    return true;
}

// Gives back the tokens of a retry reservation; pass the same estimate that was reserved. The
// request count, the units and the estimated total stay as booked.
void DeepSeekTranslator::releaseRequestBudgetReservation(const QList<TranslationRequest> &batch, AiRequestKind kind,
                                                         qint64 estimatedTokens)
{
    if (estimatedTokens < 1 || kind == AiRequestKind::Initial || batch.isEmpty())
        return;
    const QString key = budgetKeyOf(batch);
    QMutexLocker lock(&m_budgetMutex);
    const auto it = m_budgets.find(key);
    if (it != m_budgets.end())
        it->retryCommittedTokens = std::max<qint64>(0, it->retryCommittedTokens - estimatedTokens);
}

// Looks at the account's own policy copy, not at the current settings. A blank or unopened key
// gives false.
bool DeepSeekTranslator::underFailsafeBudget(const QList<TranslationRequest> &batch) const
{
    const QString key = budgetKeyOf(batch);
    if (key.isEmpty())
        return false;
    QMutexLocker lock(&m_budgetMutex);
    const auto it = m_budgets.constFind(key);
    return it != m_budgets.cend() && it->policy.version == kFailsafeVersion;
}

// Books the usage that the service reported. A total below 1 is ignored, and a retry's reservation
// then stays committed.
void DeepSeekTranslator::recordActualUsage(const QList<TranslationRequest> &batch, AiRequestKind kind,
                                           const AiTokenUsage &usage, qint64 estimatedTokens)
{
    if (batch.isEmpty() || usage.totalTokens < 1)
        return;
    const QString key = budgetKeyOf(batch);
    QMutexLocker lock(&m_budgetMutex);
    const auto it = m_budgets.find(key);
    if (it == m_budgets.end())
        return;
    BudgetState &state = *it;
    if (kind != AiRequestKind::Initial) {
        // The estimate is swapped for the real figure: 2000 committed with an estimate of 800 and
        // 950 used gives 2150. The inner maximum keeps a negative estimate from adding tokens.
        state.retryCommittedTokens =
            std::max<qint64>(0, state.retryCommittedTokens - std::max<qint64>(0, estimatedTokens)) + usage.totalTokens;
        state.retryActualTokens += usage.totalTokens;
        addDetail(usage, state.retryInputTokens, state.retryOutputTokens, state.retryCacheHitTokens,
                  state.retryCacheMissTokens);
    } else {
        state.firstPassActualTokens += usage.totalTokens;
        addDetail(usage, state.firstPassInputTokens, state.firstPassOutputTokens, state.firstPassCacheHitTokens,
                  state.firstPassCacheMissTokens);
    }
    // Both flags can end up set, when some replies carried a split and others did not.
    state.detailObserved |= usage.detailed;
    state.detailIncomplete |= !usage.detailed;
}

// Reads the total on its own and the split only if it adds up. Prompt 100 with 60 cache hits and
// 40 misses, completion 20 and total 120 is accepted as detailed. With total 130 the total is
// kept, but the four parts stay 0.
AiTokenUsage DeepSeekTranslator::parseTokenUsage(const QJsonObject &usage)
{
    AiTokenUsage result;
    qint64 total = 0;
    if (validCount(usage.value(QLatin1String("total_tokens")), &total))
        result.totalTokens = total;
    qint64 detail[4] = {0, 0, 0, 0};
    static const char *const keys[4] = {"prompt_tokens", "completion_tokens", "prompt_cache_hit_tokens",
                                        "prompt_cache_miss_tokens"};
    for (int i = 0; i < 4; ++i) {
        // One missing or invalid part discards the whole split, but not the total read before.
        if (!validCount(usage.value(QLatin1String(keys[i])), &detail[i]))
            return result;
    }
    if (detail[0] == detail[2] + detail[3] && detail[0] + detail[1] == result.totalTokens) {
        result.promptTokens = detail[0];
        result.completionTokens = detail[1];
        result.promptCacheHitTokens = detail[2];
        result.promptCacheMissTokens = detail[3];
        result.detailed = true;
    }
    return result;
}

// The conversion on return keeps just the summary's fields; the policy, the planned tokens and the
// committed tokens are left out.
AiBudgetUsageSummary DeepSeekTranslator::usageSummary(const BudgetState &state)
{
    return state;
}

// Brings saved usage back into an account, which beginBudget() must have opened before. Each
// counter is raised to the larger value, not added: 300 live and 500 saved give 500. Restoring the
// same summary twice therefore changes nothing more.
void DeepSeekTranslator::restoreBudgetUsage(const QString &budgetKey, const AiBudgetUsageSummary &usage)
{
    const QString key = budgetKey.trimmed();
    QMutexLocker lock(&m_budgetMutex);
    const auto it = m_budgets.find(key);
    if (it == m_budgets.end())
        return;
    BudgetState &s = *it;
    const auto raise = [](auto &field, auto value) { field = std::max<std::decay_t<decltype(field)>>(field, value); };
    // A summary has no planned figure, so the saved estimate takes its place.
    raise(s.plannedFirstPassTokens, usage.firstPassEstimatedTokens);
    raise(s.firstPassEstimatedTokens, usage.firstPassEstimatedTokens);
    raise(s.firstPassActualTokens, usage.firstPassActualTokens);
    raise(s.firstPassInputTokens, usage.firstPassInputTokens);
    raise(s.firstPassOutputTokens, usage.firstPassOutputTokens);
    raise(s.firstPassCacheHitTokens, usage.firstPassCacheHitTokens);
    raise(s.firstPassCacheMissTokens, usage.firstPassCacheMissTokens);
    raise(s.retryEstimatedTokens, usage.retryEstimatedTokens);
    // The committed tokens are not saved either. They are rebuilt from the actual retry usage, or
    // from the estimate when none was reported.
    raise(s.retryCommittedTokens,
          usage.retryActualTokens > 0 ? usage.retryActualTokens : usage.retryEstimatedTokens);
    raise(s.retryActualTokens, usage.retryActualTokens);
    raise(s.retryInputTokens, usage.retryInputTokens);
    raise(s.retryOutputTokens, usage.retryOutputTokens);
    raise(s.retryCacheHitTokens, usage.retryCacheHitTokens);
    raise(s.retryCacheMissTokens, usage.retryCacheMissTokens);
    raise(s.retryTokenLimit, usage.retryTokenLimit);
    raise(s.retryRequests, usage.retryRequests);
    raise(s.retryUnits, usage.retryUnits);
    raise(s.blockedRetryRequests, usage.blockedRetryRequests);
    // The flags are only ever switched on, so an account that is already exhausted stays so.
    s.budgetExhausted |= usage.budgetExhausted;
    s.shadowWouldBlock |= usage.shadowWouldBlock;
    s.detailObserved |= usage.detailObserved;
    s.detailIncomplete |= usage.detailIncomplete;
}

// Returns a copy taken under the lock. An unknown key gives a default state and does not create an
// account.
DeepSeekTranslator::BudgetState DeepSeekTranslator::budgetState(const QString &budgetKey) const
{
    QMutexLocker lock(&m_budgetMutex);
    return m_budgets.value(budgetKey.trimmed());
}

AiBudgetUsageSummary DeepSeekTranslator::budgetUsage(const QString &budgetKey) const
{
    return usageSummary(budgetState(budgetKey));
}

// Removes the account and returns its final figures in one locked step. Usage recorded for the key
// afterwards is dropped and its requests are admitted unchecked, until beginBudget() opens a fresh
// account.
AiBudgetUsageSummary DeepSeekTranslator::finishBudget(const QString &budgetKey)
{
    BudgetState state;
    {
        QMutexLocker lock(&m_budgetMutex);
        state = m_budgets.take(budgetKey.trimmed());
    }
    return usageSummary(state);
}
