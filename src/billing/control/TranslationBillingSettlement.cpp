// Task binding and settlement of the billing controller.

#include "billing/control/TranslationBillingController.h"

#include "commerce/services/BillingService.h"
#include "records/TranslationTypes.h"

#include <QRegularExpression>

using namespace TelvoCommerce;

namespace TelvoApp {

namespace {

// Error texts are optional throughout the settlement code: a null pointer drops the text, and the
// bool result alone tells the caller of the refusal.
void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// The result is written as "scene" in the AI usage metadata. A number outside 1 to 4 yields
// "unknown" instead of failing the whole summary.
QString budgetSceneName(int scene)
{
    switch (scene) {
    case 1:
        return QStringLiteral("cad");
    case 2:
        return QStringLiteral("word");
    case 3:
        return QStringLiteral("excel");
    case 4:
        return QStringLiteral("pdf");
    default:
        return QStringLiteral("unknown");
    }
}

} // namespace

// Copies the input's descriptor out of the preflight and binds it to the trimmed task id. Because
// it is a copy, later changes to the preflight don't reach the task, so attachBillingGroup has to
// run before this. A second registration of an id is refused and leaves the first binding as it
// was.
bool TranslationBillingController::registerTask(const QString &taskId, const QString &inputPath,
                                                const TranslationBillingPreflight &preflight, QString *error)
{
    const QString id = taskId.trimmed();
    const QString path = normalizedPath(inputPath);
    const auto descriptor = preflight.descriptors.constFind(path);
    if (id.isEmpty() || path.isEmpty() || descriptor == preflight.descriptors.constEnd()) {
        setError(error, QStringLiteral("翻译任务与已通过的计费预估不匹配"));
        return false;
    }
    if (m_registered.contains(id)) {
        setError(error, QStringLiteral("翻译任务已绑定计费记录"));
        return false;
    }
    // The owner is fixed here, at binding. If the preflight names no account, the one signed in
    // now is stored, so a later change of account doesn't move the task.
    const QString owner = preflight.accountScope.trimmed();
    m_registered.insert(id, RegisteredTask{descriptor.value(), owner.isEmpty() ? signedInAccountScope() : owner});
    return true;
}

QString TranslationBillingController::signedInAccountScope() const
{
    // With the service gone the scope is empty, the same value as for a preflight that names no
    // account.
    return m_billingService ? m_billingService->signedInAccountScope() : QString();
}

// The id is compared exactly as given, while registerTask stores it trimmed; the same holds for
// the other lookups by task id.
bool TranslationBillingController::hasRegisteredTask(const QString &taskId) const
{
    return m_registered.contains(taskId);
}

// Gives 0 for an unknown task and for a negative unit count, so a caller can add up the results
// without a check.
qint64 TranslationBillingController::registeredUnits(const QString &taskId) const
{
    const auto it = m_registered.constFind(taskId);
    return it == m_registered.constEnd() ? 0 : std::max<qint64>(0, it->usage.units);
}

// Must come before settleTask, which copies the descriptor it sends. A second call replaces the
// earlier summary, and a summary with a blank budget key is refused.
bool TranslationBillingController::attachAiUsage(const QString &taskId, const AiBudgetUsageSummary &summary)
{
    const auto it = m_registered.find(taskId);
    if (it == m_registered.end() || summary.budgetKey.trimmed().isEmpty())
        return false;
    it->usage.metadata.insert(QStringLiteral("aiUsageSummary"), aiUsageMetadata(summary));
    return true;
}

QVariantMap TranslationBillingController::aiUsageMetadata(const AiBudgetUsageSummary &s)
{
    QVariantMap map{
        {QStringLiteral("policyVersion"), s.policyVersion},
        {QStringLiteral("keyAlias"), s.keyAlias},
        {QStringLiteral("poolId"), s.poolId},
        {QStringLiteral("scene"), budgetSceneName(s.scene)},
        {QStringLiteral("billableUnits"), qint64(s.billableUnits)},
        {QStringLiteral("firstPassEstimatedTokens"), qint64(s.firstPassEstimatedTokens)},
        {QStringLiteral("firstPassActualTokens"), qint64(s.firstPassActualTokens)},
        {QStringLiteral("retryTokenLimit"), qint64(s.retryTokenLimit)},
        {QStringLiteral("retryEstimatedTokens"), qint64(s.retryEstimatedTokens)},
        {QStringLiteral("retryActualTokens"), qint64(s.retryActualTokens)},
        {QStringLiteral("retryRequests"), qint32(s.retryRequests)},
        {QStringLiteral("retryUnits"), qint32(s.retryUnits)},
        {QStringLiteral("blockedRetryRequests"), qint32(s.blockedRetryRequests)},
        {QStringLiteral("budgetExhausted"), s.budgetExhausted},
        {QStringLiteral("shadowWouldBlock"), s.shadowWouldBlock},
    };
    // Without detailed reporting the token split keys are absent altogether, so that missing
    // figures can't be read as zeros.
    if (!s.detailedTokenUsageReporting)
        return map;
    // The counts below are written even when this flag is false; a reader must test it before
    // relying on them.
    map.insert(QStringLiteral("detailedTokenUsageAvailable"), s.detailObserved && !s.detailIncomplete);
    map.insert(QStringLiteral("firstPassInputTokens"), qint64(s.firstPassInputTokens));
    map.insert(QStringLiteral("firstPassOutputTokens"), qint64(s.firstPassOutputTokens));
    map.insert(QStringLiteral("firstPassCacheHitTokens"), qint64(s.firstPassCacheHitTokens));
    map.insert(QStringLiteral("firstPassCacheMissTokens"), qint64(s.firstPassCacheMissTokens));
    map.insert(QStringLiteral("retryInputTokens"), qint64(s.retryInputTokens));
    map.insert(QStringLiteral("retryOutputTokens"), qint64(s.retryOutputTokens));
    map.insert(QStringLiteral("retryCacheHitTokens"), qint64(s.retryCacheHitTokens));
    map.insert(QStringLiteral("retryCacheMissTokens"), qint64(s.retryCacheMissTokens));
    return map;
}

QVariantMap TranslationBillingController::billingGroupMetadata(const QString &groupId, const QString &displayName,
                                                               int plannedFileCount)
{
    // A run of slashes, backslashes and control characters becomes one space, so a path-like name
    // stays on one line: "Site/A\\B" turns into "Site A B".
    static const QRegularExpression separators(QStringLiteral("[\\\\/\\x{0000}-\\x{001F}\\x{007F}]+"));
    const QString id = groupId.trimmed().left(64);
    QString name = displayName.trimmed();
    name.replace(separators, QStringLiteral(" "));
    name = name.simplified().left(160);
    // Tested after the cleaning, since a name made only of separators, such as "///", is empty by
    // now. The empty map is the refusal that attachBillingGroup checks for.
    if (id.isEmpty() || name.isEmpty() || plannedFileCount <= 0)
        return {};
    return QVariantMap{{QStringLiteral("id"), id},
                       {QStringLiteral("type"), QStringLiteral("folder")},
                       {QStringLiteral("displayName"), name},
                       {QStringLiteral("plannedFileCount"), qint32(plannedFileCount)}};
}

bool TranslationBillingController::attachBillingGroup(TranslationBillingPreflight *preflight, const QString &groupId,
                                                      const QString &displayName, int plannedFileCount)
{
    const QVariantMap group = billingGroupMetadata(groupId, displayName, plannedFileCount);
    if (!preflight || group.isEmpty())
        return false;
    // Each descriptor gets the same group, replacing one attached earlier. Tasks already
    // registered hold their own copies and are not changed.
    for (UsageDescriptor &descriptor : preflight->descriptors)
        descriptor.metadata.insert(QStringLiteral("billingGroup"), group);
    // False for a preflight without descriptors, as nothing was marked.
    return !preflight->descriptors.isEmpty();
}

// Marks the operation as in settlement and hands the usage to the billing service. True means only
// that settlement was begun; the outcome arrives through handleSettlement, and the task stays
// registered until then.
bool TranslationBillingController::settleTask(const QString &taskId, QString *error)
{
    const auto it = m_registered.constFind(taskId);
    if (it == m_registered.constEnd()) {
        setError(error, QStringLiteral("翻译任务没有待结算计费记录"));
        return false;
    }
    // Copies, not references: an answer inside the service call below removes the registry entry
    // that the iterator points to.
    const UsageDescriptor descriptor = it->usage;
    const QString owner = it->accountScope;
    // Keyed by operation, not task, so a second task sharing the operation is refused while the
    // first awaits its answer.
    if (m_inSettlement.contains(descriptor.operationId)) {
        setError(error, QStringLiteral("该翻译任务正在结算"));
        return false;
    }
    // Must precede the service call, because handleSettlement ignores answers for operations not
    // entered here.
    m_inSettlement.insert(descriptor.operationId, taskId);
    m_retryCounts.remove(descriptor.operationId);
    // The answer may come inside this call (an outbox row already settled,
    // or its account no longer signed in).
    if (m_billingService)
        m_billingService->settleUsageFor(owner, descriptor);
    return true;
}

// Settles usage that has no preflight by registering it and passing it straight to settleTask.
// Unlike registerTask, it demands a positive unit count and an operation id.
bool TranslationBillingController::settleRecoveredUsage(const QString &taskId, const UsageDescriptor &usage,
                                                        QString *error)
{
    const QString id = taskId.trimmed();
    UsageDescriptor descriptor = usage;
    descriptor.operationId = descriptor.operationId.trimmed();
    if (id.isEmpty() || descriptor.operationId.isEmpty() || descriptor.units <= 0) {
        setError(error, QStringLiteral("恢复计费记录缺少任务号、操作号或计费单位"));
        return false;
    }
    if (m_registered.contains(id) || m_inSettlement.contains(descriptor.operationId)) {
        setError(error, QStringLiteral("该断点计费记录正在恢复"));
        return false;
    }
    // Recovered usage belongs to the checkpoint run being resumed, which is
    // the signed-in account's.
    m_registered.insert(id, RegisteredTask{descriptor, signedInAccountScope()});
    if (!settleTask(id, error)) {
        // Undoes the registration, so a refused recovery can be tried again under the same task
        // id. The error text is the one settleTask set.
        m_registered.remove(id);
        return false;
    }
    return true;
}

// Forgets the task on this side only; the billing service is not told. An answer that still
// arrives for its operation finds no entry and is dropped.
void TranslationBillingController::abandonTask(const QString &taskId)
{
    const auto it = m_registered.constFind(taskId);
    if (it == m_registered.constEnd())
        return;
    const QString operation = it->usage.operationId;
    // Only this task's own settlement: another task may share the operation.
    if (m_inSettlement.value(operation) == taskId) {
        m_inSettlement.remove(operation);
        m_retryCounts.remove(operation);
    }
    m_registered.remove(taskId);
}

// Maps the answer back from operation to task and ends the settlement. Answers for unknown or
// already finished operations are ignored, which keeps the signal to one per settlement.
void TranslationBillingController::handleSettlement(const UsageDescriptor &usage, const BillingSettlement &settlement)
{
    const auto it = m_inSettlement.constFind(usage.operationId);
    if (it == m_inSettlement.constEnd())
        return;
    if (settlement.status == 2) {
        const qint32 count = m_retryCounts.value(usage.operationId) + 1;
        m_retryCounts.insert(usage.operationId, count);
        // The first status 2 keeps the settlement open for another answer; the second (count 2)
        // falls through and is reported with that status. Other statuses end it at once.
        if (count == 1)
            return;
    }
    // Copied before the removal below, which destroys the entry it is read from.
    const QString taskId = it.value();
    m_inSettlement.remove(usage.operationId);
    m_retryCounts.remove(usage.operationId);
    m_registered.remove(taskId);
    // Emitted last, with all three tables cleared, so a slot may register or settle the same task
    // or operation again.
    Q_EMIT taskSettlementFinished(taskId, settlement);
}

} // namespace TelvoApp
