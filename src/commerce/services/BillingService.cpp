#include "commerce/services/BillingService.h"

#include "commerce/backend/ICommerceBackend.h"
#include "commerce/services/AccountService.h"

#include <QPointer>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <utility>

namespace TelvoCommerce {

namespace {

constexpr std::array<int, 5> kRetryDelaysSeconds{5, 30, 120, 600, 1800};
static_assert(kRetryDelaysSeconds.back() * 1000LL == BillingOutboxRepository::longestRetryDelayMs);
constexpr int kTimerSlackMs = 50;

const QString kNoStableScopeForSettle = QStringLiteral("后台未返回稳定 userId，已阻止创建计费记录");

UsageDescriptor trimmedUsage(const UsageDescriptor &usage)
{
    UsageDescriptor copy = usage;
    copy.operationId = copy.operationId.trimmed();
    copy.customScene = copy.customScene.trimmed();
    return copy;
}

// Answers that did not come from the service's own JSON: a redirect from
// something in front of it, a body that is no JSON, a reply too large to read,
// HTTP 408. The transport gives them neither flag, yet the charge may have
// been booked; a settlement resent under the same request id is charged once,
// so it waits for a retry instead of being dropped for good.
bool isUncertainSettlementAnswer(const CommerceError &error)
{
    static const QStringList codes{QStringLiteral("HTTP_REDIRECT_REJECTED"), QStringLiteral("HTTP_INVALID_JSON"),
                                   QStringLiteral("HTTP_RESPONSE_TOO_LARGE"), QStringLiteral("HTTP_408")};
    return !error.retryable && !error.authenticationExpired && codes.contains(error.code);
}

} // namespace

BillingService::BillingService(AccountService *accountService, ICommerceBackend *backend,
                               BillingOutboxRepository *repository, bool settlementEnabled, QObject *parent,
                               Clock clock)
    : QObject(parent),
      m_accountService(accountService),
      m_backend(backend),
      m_repository(repository),
      m_settlementEnabled(settlementEnabled),
      m_clock(std::move(clock)),
      m_retryTimer(new QTimer(this))
{
    m_retryTimer->setSingleShot(true);
    connect(m_retryTimer, &QTimer::timeout, this, [this] { flushOutbox(false); });
    // Heard inside a repository call: told from the event loop, so that no
    // receiver calls back into the repository while it heals.
    if (m_repository) {
        m_repository->setRecoveryObserver([self = QPointer<BillingService>(this)](const QString &notice) {
            QTimer::singleShot(0, self, [self, notice] {
                if (!self)
                    return;
                Q_EMIT self->outboxRecovered(notice);
                Q_EMIT self->billingMessageChanged(notice, true);
            });
        });
    }
    if (!m_accountService)
        return;
    // A service made while an account is signed in starts with it.
    m_accountScope = signedInAccountScope();
    // A restored session announces itself signed in and then as a new
    // account; only a different account scope is a change, else the row the
    // first announcement sent would be put back and sent a second time.
    connect(m_accountService, &AccountService::accountScopeChanged, this, [this](quint64) {
        followAccountScope();
    });
    connect(m_accountService, &AccountService::accountStateChanged, this, [this](const AccountViewState &state) {
        if (!state.authenticated)
            return;
        followAccountScope();
        refreshOutboxSummary();
        if (m_settlementEnabled)
            flushOutbox(false);
    });
}

BillingService::~BillingService()
{
    releaseOpenSettlements();
    if (m_repository)
        m_repository->setRecoveryObserver({});
}

void BillingService::stopSending()
{
    m_stopped = true;
    m_retryTimer->stop();
    m_flushQueue.clear();
}

void BillingService::tellIfAllAnswered()
{
    if (m_inFlight.isEmpty())
        Q_EMIT openSettlementsAnswered();
}

void BillingService::releaseOpenSettlements()
{
    if (m_inFlight.isEmpty())
        return;
    const CommerceError exited{QStringLiteral("PROCESS_EXITED"),
                               QStringLiteral("程序退出时结算尚未答复，稍后使用相同幂等键重试"), true, false};
    const QHash<QString, OpenRequest> open = std::exchange(m_inFlight, {});
    ++m_accountGeneration; // their answers, should any still come, are dropped
    for (auto it = open.cbegin(); it != open.cend(); ++it)
        m_repository->releaseInFlight(it->accountScope, it.key(), exited, retryAt(it->attemptCount));
}

BillingMeterPolicy BillingService::meteringPolicy() const
{
    return m_accountService ? m_accountService->meterPolicy() : BillingMeterPolicy();
}

QDateTime BillingService::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

QString BillingService::idempotencyKey(const UsageDescriptor &usage, const QString &stage)
{
    const QString trimmedStage = stage.trimmed();
    return QStringLiteral("telvo-cad:%1:%2")
        .arg(usage.operationId.trimmed(), trimmedStage.isEmpty() ? QStringLiteral("final") : trimmedStage);
}

BillingSettlement BillingService::settlementFromRecord(const BillingOutboxRecord &row)
{
    BillingSettlement settlement;
    switch (row.state) {
    case BillingOutboxState::NeedsAuthentication:
        settlement.status = 3;
        break;
    case BillingOutboxState::Settled:
        settlement.status = 1;
        break;
    case BillingOutboxState::PermanentlyFailed:
        settlement.status = 4;
        break;
    default:
        settlement.status = 2;
        break;
    }
    settlement.idempotencyKey = row.idempotencyKey;
    settlement.chargedPower = row.chargedPower;
    settlement.remainingBalance = row.remainingBalance;
    settlement.hasRemainingBalance = row.hasRemainingBalance;
    settlement.serverRecordId = row.serverRecordId;
    return settlement;
}

bool BillingService::validateUsage(const UsageDescriptor &usage, bool requireOperationId, CommerceError *error)
{
    static const QRegularExpression controlCharacter(QStringLiteral("[\\x{0}-\\x{1f}\\x{7f}]"));
    static const QRegularExpression customScene(QStringLiteral("^[A-Za-z0-9_-]{1,32}$"));
    QString code;
    QString message;
    if (usage.units < 0) {
        code = QStringLiteral("BILLING_UNITS_INVALID");
        message = QStringLiteral("计费单位不能小于 0");
    } else if (usage.operationId.isEmpty() && requireOperationId) {
        code = QStringLiteral("BILLING_OPERATION_REQUIRED");
        message = QStringLiteral("结算操作号不能为空");
    } else if (usage.operationId.size() > 128 || controlCharacter.match(usage.operationId).hasMatch()) {
        code = QStringLiteral("BILLING_OPERATION_INVALID");
        message = QStringLiteral("结算操作号格式无效");
    } else if (usage.scene == BillingScene::Custom && !usage.customScene.isEmpty()
               && !customScene.match(usage.customScene).hasMatch()) {
        code = QStringLiteral("BILLING_SCENE_INVALID");
        message = QStringLiteral("自定义计费场景格式无效");
    } else {
        return true;
    }
    if (error) {
        error->code = code;
        error->message = message;
    }
    Q_EMIT billingMessageChanged(message, true);
    return false;
}

void BillingService::estimateUsage(const UsageDescriptor &usage)
{
    const UsageDescriptor copy = trimmedUsage(usage);
    CommerceError error;
    if (!validateUsage(copy, false, &error)) {
        Q_EMIT estimateFailed(copy, error.code, error.message);
        return;
    }
    if (copy.units == 0) {
        BillingEstimate estimate;
        estimate.canAfford = true;
        Q_EMIT estimateReady(copy, estimate);
        return;
    }
    if (!m_accountService || !m_accountService->isAuthenticated()) {
        const QString message = QStringLiteral("请先登录账号后再进行扣费预估");
        Q_EMIT billingMessageChanged(message, true);
        Q_EMIT estimateFailed(copy, QStringLiteral("AUTH_REQUIRED"), message);
        return;
    }
    const quint64 serial = ++m_estimateSerial;
    const quint64 generation = m_accountGeneration;
    m_estimateWaiting = copy;
    QPointer<BillingService> self(this);
    m_backend->estimateBilling(m_accountService->accessTokenForBackendService(), copy,
                               [self, serial, generation, copy](CommerceResult<BillingEstimate> result) {
                                   if (!self || self->m_accountGeneration != generation
                                       || self->m_estimateSerial != serial)
                                       return;
                                   self->m_estimateWaiting.reset();
                                   if (result.ok) {
                                       Q_EMIT self->estimateReady(copy, result.value);
                                       return;
                                   }
                                   Q_EMIT self->billingMessageChanged(result.error.message, true);
                                   Q_EMIT self->estimateFailed(copy, result.error.code, result.error.message);
                                   if (result.error.authenticationExpired && self->m_accountService)
                                       self->m_accountService->handleAuthenticationExpired(result.error);
                               });
}

QString BillingService::signedInAccountScope() const
{
    if (!m_accountService || !m_accountService->isAuthenticated())
        return QString();
    return m_accountService->stableAccountScopeForBillingService().trimmed();
}

void BillingService::settleUsage(const UsageDescriptor &usage)
{
    settle(usage, QString());
}

void BillingService::settleUsageFor(const QString &accountScope, const UsageDescriptor &usage)
{
    settle(usage, accountScope.trimmed());
}

void BillingService::settle(const UsageDescriptor &usage, const QString &owner)
{
    const UsageDescriptor copy = trimmedUsage(usage);
    if (!validateUsage(copy, true, nullptr))
        return;
    const QString key = idempotencyKey(copy, QStringLiteral("final"));
    if (copy.units == 0) {
        BillingSettlement settlement;
        settlement.status = 0;
        settlement.idempotencyKey = key;
        Q_EMIT settlementReady(copy, settlement);
        return;
    }
    if (!m_settlementEnabled) {
        Q_EMIT billingMessageChanged(QStringLiteral("翻译扣费结算开关未启用，本次不会创建扣费记录"), true);
        return;
    }
    const bool signedIn = m_accountService && m_accountService->isAuthenticated();
    if (owner.isEmpty() && !signedIn) {
        Q_EMIT billingMessageChanged(QStringLiteral("请先登录账号后再提交扣费结算"), true);
        return;
    }
    const QString scope = owner.isEmpty() ? signedInAccountScope() : owner;
    if (scope.isEmpty()) {
        Q_EMIT billingMessageChanged(kNoStableScopeForSettle, true);
        return;
    }
    const CommerceResult<BillingOutboxRecord> stored = m_repository->upsertPending(scope, copy, key);
    if (!stored.ok) {
        Q_EMIT billingMessageChanged(stored.error.message, true);
        return;
    }
    const BillingOutboxRecord &row = stored.value;
    if (row.state == BillingOutboxState::PermanentlyFailed) {
        Q_EMIT settlementReady(copy, settlementFromRecord(row));
        Q_EMIT billingMessageChanged(row.lastErrorMessage, true);
        refreshOutboxSummary();
        return;
    }
    if (row.state == BillingOutboxState::Settled) {
        Q_EMIT settlementReady(copy, settlementFromRecord(row));
        refreshOutboxSummary();
        return;
    }
    if (m_inFlight.contains(row.idempotencyKey)) {
        Q_EMIT billingMessageChanged(QStringLiteral("相同操作号的扣费结算正在处理中"), false);
        return;
    }
    if (row.state == BillingOutboxState::InFlight) {
        // Another live process is sending it and will record the answer;
        // waiting here would wait for an answer this process never gets.
        Q_EMIT settlementReady(copy, settlementFromRecord(row));
        Q_EMIT billingMessageChanged(QStringLiteral("相同操作号的扣费结算正在另一进程中处理"), false);
        return;
    }
    if (scope != signedInAccountScope()) {
        // The session now held belongs to someone else, or to nobody: the
        // row waits for its own account, whose sign-in flushes it.
        BillingSettlement settlement;
        settlement.status = 3;
        settlement.idempotencyKey = row.idempotencyKey;
        Q_EMIT settlementReady(copy, settlement);
        Q_EMIT billingMessageChanged(QStringLiteral("结算已保存在本地，待原账户重新登录后同步"), false);
        return;
    }
    sendRecord(row, false);
}

void BillingService::continueFlush(bool fromFlush)
{
    if (fromFlush)
        processNextFlush();
}

void BillingService::sendRecord(const BillingOutboxRecord &row, bool fromFlush)
{
    // A row goes out only with the session of its own account.
    if (m_stopped || row.accountScope.trimmed() != signedInAccountScope() || row.accountScope.trimmed().isEmpty()
        || m_inFlight.contains(row.idempotencyKey)) {
        continueFlush(fromFlush);
        return;
    }
    const CommerceResult<bool> marked = m_repository->markInFlight(row.accountScope, row.idempotencyKey);
    if (!marked.ok) {
        Q_EMIT billingMessageChanged(marked.error.message, true);
        continueFlush(fromFlush);
        return;
    }
    if (!marked.value) {
        continueFlush(fromFlush);
        return;
    }
    m_inFlight.insert(row.idempotencyKey, OpenRequest{row.accountScope, row.attemptCount + 1, false});
    const quint64 generation = m_accountGeneration;
    QPointer<BillingService> self(this);
    // The account page shows "syncing" from the in-flight count, so it has to
    // hear of the row now, not only when the answer arrives.
    refreshOutboxSummary();
    // A receiver of the summary may have switched the account (the row was put
    // back) or deleted the service: then there is nothing to send.
    if (!self)
        return;
    if (generation != m_accountGeneration || !m_inFlight.contains(row.idempotencyKey)) {
        // Never sent: no answer will take the key out of the table.
        m_inFlight.remove(row.idempotencyKey);
        continueFlush(fromFlush);
        tellIfAllAnswered();
        return;
    }
    // Without the service the row stays IN_FLIGHT; the next start puts it back.
    m_backend->settleBilling(m_accountService->accessTokenForBackendService(), row.usage, row.idempotencyKey,
                             [self, row, fromFlush, generation](CommerceResult<BillingSettlement> result) {
                                 if (!self)
                                     return;
                                 self->finishRequest(row, result, fromFlush, generation);
                                 if (self)
                                     self->tellIfAllAnswered();
                             });
}

void BillingService::finishRequest(const BillingOutboxRecord &row, const CommerceResult<BillingSettlement> &result,
                                   bool fromFlush, quint64 generation)
{
    m_inFlight.remove(row.idempotencyKey);
    if (generation != m_accountGeneration) {
        // The row was put back at the account change; its account may be
        // signed in again by now, and its flush passed it over while this
        // request was open.
        if (row.accountScope.trimmed() == signedInAccountScope() && m_settlementEnabled)
            QTimer::singleShot(0, this, [this] { flushOutbox(false); });
        else
            continueFlush(fromFlush);
        return;
    }
    if (result.ok) {
        BillingSettlement settlement = result.value;
        settlement.status = 1;
        settlement.idempotencyKey = row.idempotencyKey;
        CommerceResult<bool> marked = m_repository->markSettled(row.accountScope, row.idempotencyKey, settlement);
        if (marked.ok && !marked.value) {
            // The row is gone (its file was lost while the request was out):
            // the service booked the charge, so it is stored again as settled.
            const CommerceResult<BillingOutboxRecord> stored =
                m_repository->upsertPending(row.accountScope, row.usage, row.idempotencyKey);
            if (stored.ok)
                marked = m_repository->markSettled(row.accountScope, row.idempotencyKey, settlement);
        }
        if (marked.ok && marked.value) {
            Q_EMIT settlementReady(row.usage, settlement);
            Q_EMIT billingMessageChanged(QStringLiteral("扣费结算已确认"), false);
            // A flush refreshes the balance once, when it ends: three account
            // requests after every row would compete with the rows still to go.
            if (fromFlush)
                m_flushSettled = true;
            else
                m_accountService->refreshAll();
        } else {
            // Booked by the service whatever became of the local row: the
            // caller hears the charge, not a wait for an answer that came.
            Q_EMIT settlementReady(row.usage, settlement);
            Q_EMIT billingMessageChanged(QStringLiteral("扣费已由服务确认，但本地计费记录未能保存：%1")
                                             .arg(marked.ok ? QStringLiteral("记录已丢失") : marked.error.message),
                                         true);
            if (fromFlush)
                m_flushSettled = true;
            else
                m_accountService->refreshAll();
        }
    } else {
        const CommerceError &error = result.error;
        BillingOutboxState state = BillingOutboxState::PermanentlyFailed;
        QDateTime nextAttempt;
        int status = 4;
        if (error.authenticationExpired) {
            state = BillingOutboxState::NeedsAuthentication;
            status = 3;
        } else if (error.retryable || isUncertainSettlementAnswer(error)) {
            state = BillingOutboxState::PendingRetry;
            nextAttempt = retryAt(row.attemptCount + 1);
            status = 2;
        }
        const CommerceResult<bool> marked =
            m_repository->markFailed(row.accountScope, row.idempotencyKey, state, error, nextAttempt);
        if (marked.ok && marked.value && state == BillingOutboxState::PendingRetry)
            scheduleRetry(nextAttempt);
        else if (marked.ok && !marked.value)
            Q_EMIT billingMessageChanged(QStringLiteral("无法更新计费重试状态"), true);
        else if (!marked.ok)
            Q_EMIT billingMessageChanged(marked.error.message, true);
        BillingSettlement settlement;
        settlement.status = status;
        settlement.idempotencyKey = row.idempotencyKey;
        Q_EMIT settlementReady(row.usage, settlement);
        Q_EMIT billingMessageChanged(error.message, true);
        if (error.authenticationExpired)
            m_accountService->handleAuthenticationExpired(error);
    }
    refreshOutboxSummary();
    continueFlush(fromFlush);
}

QDateTime BillingService::retryAt(int attempt) const
{
    const int index = std::clamp(attempt - 1, 0, int(kRetryDelaysSeconds.size()) - 1);
    return now().addSecs(kRetryDelaysSeconds[size_t(index)]);
}

void BillingService::scheduleRetry(const QDateTime &when)
{
    if (!when.isValid())
        return;
    const qint64 delay = std::clamp<qint64>(now().msecsTo(when), 0, BillingOutboxRepository::longestRetryDelayMs) + kTimerSlackMs;
    const int remaining = m_retryTimer->remainingTime();
    if (m_retryTimer->isActive() && remaining >= 0 && delay >= remaining)
        return;
    m_retryTimer->start(int(delay));
}

void BillingService::flushOutbox(bool includeDeferred)
{
    if (!m_settlementEnabled) {
        refreshOutboxSummary();
        Q_EMIT billingMessageChanged(QStringLiteral("翻译扣费结算开关未启用，待确认账单不会自动发送"), true);
        return;
    }
    if (m_stopped || m_flushing || !m_accountService || !m_accountService->isAuthenticated()) {
        refreshOutboxSummary();
        return;
    }
    const QString scope = m_accountService->stableAccountScopeForBillingService();
    if (scope.isEmpty()) {
        Q_EMIT billingMessageChanged(QStringLiteral("后台未返回稳定 userId，已阻止同步计费记录"), true);
        return;
    }
    const CommerceResult<QList<BillingOutboxRecord>> ready = m_repository->readyRecords(scope, includeDeferred);
    if (!ready.ok) {
        Q_EMIT billingMessageChanged(ready.error.message, true);
        return;
    }
    m_flushQueue = ready.value;
    if (m_flushQueue.isEmpty()) {
        refreshOutboxSummary();
        if (!includeDeferred)
            scheduleNextDeferredRetry(scope);
        return;
    }
    m_flushing = true;
    Q_EMIT flushingChanged(true);
    Q_EMIT billingMessageChanged(QStringLiteral("正在同步本地待确认账单..."), false);
    processNextFlush();
}

void BillingService::processNextFlush()
{
    if (!m_flushing)
        return;
    if (m_accountService && m_accountService->isAuthenticated()) {
        while (!m_flushQueue.isEmpty()) {
            const BillingOutboxRecord row = m_flushQueue.takeFirst();
            if (m_inFlight.contains(row.idempotencyKey))
                continue;
            sendRecord(row, true);
            return;
        }
    }
    m_flushQueue.clear();
    m_flushing = false;
    Q_EMIT flushingChanged(false);
    refreshOutboxSummary();
    if (std::exchange(m_flushSettled, false) && m_accountService && m_accountService->isAuthenticated())
        m_accountService->refreshAll();
}

void BillingService::scheduleNextDeferredRetry(const QString &scope)
{
    const CommerceResult<QList<BillingOutboxRecord>> rows = m_repository->readyRecords(scope, true);
    if (!rows.ok) {
        Q_EMIT billingMessageChanged(rows.error.message, true);
        return;
    }
    const QDateTime current = now();
    QDateTime earliest;
    for (const BillingOutboxRecord &row : rows.value) {
        if (row.state != BillingOutboxState::PendingRetry || !row.nextAttemptAt.isValid()
            || row.nextAttemptAt <= current)
            continue;
        // Due now (readyRecords gives it): a clock that was ahead stored it.
        if (current.msecsTo(row.nextAttemptAt) > BillingOutboxRepository::longestRetryDelayMs) {
            earliest = current;
            break;
        }
        if (!earliest.isValid() || row.nextAttemptAt < earliest)
            earliest = row.nextAttemptAt;
    }
    scheduleRetry(earliest);
}

void BillingService::refreshOutboxSummary()
{
    if (!m_accountService || !m_accountService->isAuthenticated()) {
        setSummary(BillingOutboxSummary());
        return;
    }
    const QString scope = m_accountService->stableAccountScopeForBillingService();
    if (scope.isEmpty()) {
        setSummary(BillingOutboxSummary());
        Q_EMIT billingMessageChanged(QStringLiteral("后台未返回稳定 userId，无法读取计费记录"), true);
        return;
    }
    const CommerceResult<BillingOutboxSummary> read = m_repository->summary(scope);
    if (!read.ok) {
        Q_EMIT billingMessageChanged(read.error.message, true);
        return;
    }
    setSummary(read.value);
}

void BillingService::setSummary(const BillingOutboxSummary &summary)
{
    m_summary = summary;
    Q_EMIT outboxSummaryChanged(m_summary);
}

void BillingService::followAccountScope()
{
    const QString scope = signedInAccountScope();
    if (scope == m_accountScope)
        return;
    m_accountScope = scope;
    ++m_accountGeneration;
    resetForAccountChange();
}

void BillingService::resetForAccountChange()
{
    m_retryTimer->stop();
    ++m_estimateSerial;
    const CommerceError changed{QStringLiteral("ACCOUNT_CHANGED"),
                                QStringLiteral("账户状态变化，结算等待同一账户重新登录"), true, false};
    // The answers of these requests will be dropped: each row now waits for
    // its own account to sign in again, which is what status 3 says. Callers
    // waiting on them (a task's settlement) must hear so, or wait forever.
    // Their requests stay open, so the keys stay in the table until their
    // answers come: the row is not sent again while one is under way.
    QList<BillingSettlement> held;
    QList<UsageDescriptor> heldUsage;
    for (auto it = m_inFlight.begin(); it != m_inFlight.end(); ++it) {
        if (it->parked)
            continue;
        it->parked = true;
        m_repository->markFailed(it->accountScope, it.key(), BillingOutboxState::PendingRetry, changed, QDateTime());
        const CommerceResult<QList<BillingOutboxRecord>> row = m_repository->find(it->accountScope, it.key());
        if (!row.ok || row.value.isEmpty())
            continue;
        BillingSettlement settlement;
        settlement.status = 3;
        settlement.idempotencyKey = it.key();
        held.append(settlement);
        heldUsage.append(row.value.first().usage);
    }
    m_flushQueue.clear();
    m_flushSettled = false;
    if (m_flushing) {
        m_flushing = false;
        Q_EMIT flushingChanged(false);
    }
    setSummary(BillingOutboxSummary());
    for (qsizetype i = 0; i < held.size(); ++i)
        Q_EMIT settlementReady(heldUsage.at(i), held.at(i));
    // Its answer will be dropped; a caller waiting for it would wait
    // forever. Told from the event loop, once the account change is over,
    // unless a newer estimate has been asked for by then.
    if (std::optional<UsageDescriptor> waiting = std::exchange(m_estimateWaiting, std::nullopt)) {
        QTimer::singleShot(0, this, [this, usage = *waiting, serial = m_estimateSerial] {
            if (m_estimateSerial == serial)
                Q_EMIT estimateFailed(usage, QStringLiteral("ACCOUNT_CHANGED"),
                                      QStringLiteral("账户状态变化，扣费预估已取消，请重新开始"));
        });
    }
}

} // namespace TelvoCommerce
