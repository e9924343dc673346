/*
 * Answers the commerce operations from memory, with users, sessions, SMS codes, orders, ledgers
 * and invoices held in member containers. A typical call runs startCall, resolves the token to a
 * FakeUser, checks the input, changes that user's data and passes a CommerceResult to the callback
 * through deliver or fail. Signing in creates the token the account calls need, and an SMS code
 * must be requested before it can be used. Confirming an order credits its points and makes it
 * invoiceable; settling a bill spends points. New orders, ledger lines and invoices are prepended,
 * so the stored lists run newest first.
 */
#include "commerce/backend/FakeCommerceBackend.h"

#include <QRegularExpression>

namespace TelvoCommerce {

namespace {

// These texts are the keys of m_forcedFailures and m_callCounts, and callers of failNext and
// callCount pass them as plain strings. Changing one here silently detaches such a caller: its
// failure is never consumed and its count stays 0.
const QString kAuthenticate = QStringLiteral("authenticate");
const QString kAuthenticationSms = QStringLiteral("authentication-sms");
const QString kWechatLoginUrl = QStringLiteral("wechat-login-url");
const QString kWechatSession = QStringLiteral("wechat-session");
const QString kLogout = QStringLiteral("logout");
const QString kProfile = QStringLiteral("profile");
const QString kStartupMessages = QStringLiteral("startup-messages");
const QString kNickname = QStringLiteral("nickname");
const QString kPhoneSms = QStringLiteral("phone-sms");
const QString kPhoneBind = QStringLiteral("phone-bind");
const QString kLedger = QStringLiteral("ledger");
const QString kLease = QStringLiteral("deepseek-lease");
const QString kCatalog = QStringLiteral("commerce-catalog");
const QString kCreateOrder = QStringLiteral("commerce-create-order");
const QString kPaymentIntent = QStringLiteral("commerce-payment-intent");
const QString kConfirmOrder = QStringLiteral("commerce-confirm-order");
const QString kOrders = QStringLiteral("commerce-orders");
const QString kInvoiceAvailable = QStringLiteral("invoice-available");
const QString kInvoiceSubmit = QStringLiteral("invoice-submit");
const QString kInvoiceRecords = QStringLiteral("invoice-records");
const QString kInvoiceDetail = QStringLiteral("invoice-detail");
const QString kBillingEstimate = QStringLiteral("billing-estimate");
const QString kBillingSettle = QStringLiteral("billing-settle");
const QString kChangePassword = QStringLiteral("change-password");

constexpr int kArmed = -1;

// Hosts under ".invalid" can never resolve.
const QString kLeaseUrl = QStringLiteral("https://offline-lease.invalid/v1/chat/completions");
// Ends in a slash because createPaymentIntent appends the order id directly.
const QString kPaymentBase = QStringLiteral("https://offline-pay.invalid/pay/");

const QString kInvalidMobile = QStringLiteral("请输入有效的 11 位手机号");
const QString kShortPassword = QStringLiteral("新密码至少需要 8 位");
const QString kInvalidSmsCode = QStringLiteral("短信验证码错误或已失效");
const QString kWechatUnsupported = QStringLiteral("当前运行环境不支持微信登录，请在正式环境开启网络登录");
const QString kOrderNotFound = QStringLiteral("订单不存在或登录已过期");
const QString kInvoiceUnavailable = QStringLiteral("所选订单已不可申请发票，请刷新后重试");

// Builds a line without touching any balance. The caller changes the balance first and passes the
// new value as balanceAfter; the page and file counts keep their -1 default.
LedgerRecord ledgerLine(const QString &id, const QDateTime &at, LedgerFilter category, const QString &label,
                        const QString &quantity, const QString &description, qint64 delta, qint64 balanceAfter)
{
    LedgerRecord record;
    record.id = id;
    record.occurredAt = at;
    record.category = category;
    record.categoryLabel = label;
    record.quantityText = quantity;
    record.description = description;
    record.pointsDelta = delta;
    record.balanceAfter = balanceAfter;
    return record;
}

// The label goes into the ledger line of a settlement, where matchesSearch can find it. Custom,
// and a value outside the enum, fall through to the general label.
QString sceneLabel(BillingScene scene)
{
    switch (scene) {
    case BillingScene::Cad: return QStringLiteral("CAD 图纸翻译");
    case BillingScene::Document: return QStringLiteral("文档翻译");
    case BillingScene::Excel: return QStringLiteral("Excel 翻译");
    case BillingScene::Pdf: return QStringLiteral("PDF 翻译");
    case BillingScene::Custom: break;
    }
    return QStringLiteral("翻译");
}

// Identifies an order across invoices, for example "0:fake-order-1" for a recharge order. The
// number is filled in first, so a "%" inside the order id is never taken for a placeholder by a
// later arg().
QString invoiceKey(InvoiceOrderType type, const QString &orderId)
{
    return QStringLiteral("%1:%2").arg(static_cast<int>(type)).arg(orderId);
}

// Copies the order's data, so an invoice item keeps its name and amount independently of the
// order. Both callers pass only paid orders, which is what gives paidAt a value.
InvoiceEligibleOrder eligibleOrder(const CommerceOrder &order, InvoiceOrderType type)
{
    InvoiceEligibleOrder eligible;
    eligible.orderType = type;
    eligible.orderId = order.id;
    eligible.orderNo = order.orderNumber;
    eligible.displayName = order.displayName;
    eligible.amountCents = order.amountCents;
    eligible.paidAt = order.paidAt;
    return eligible;
}

} // namespace

FakeCommerceBackend::FakeCommerceBackend(QObject *parent) : FakeCommerceBackend(FakeCommerceBackendOptions(), parent)
{
}

FakeCommerceBackend::FakeCommerceBackend(const FakeCommerceBackendOptions &options, QObject *parent)
    : ICommerceBackend(parent), m_options(options)
{
    // The demo account is the one user that exists from the start. It can sign in by account name
    // or by phone, since userKeyForIdentity accepts either.
    FakeUser demo;
    demo.password = m_options.demoPassword;
    demo.profile.userId = QStringLiteral("fake-user-1");
    demo.profile.username = QStringLiteral("demo");
    demo.profile.nickname = QStringLiteral("泰沃测试用户");
    demo.profile.email = QStringLiteral("demo@offline.invalid");
    demo.profile.phone = QStringLiteral("13800138000");
    demo.profile.balancePoints = 4752;
    demo.profile.meterPolicy = defaultMeterPolicy();
    // Read once so the three ledger lines are spaced from the same instant.
    const QDateTime now = QDateTime::currentDateTime();
    // Must be listed newest first, because summarize takes the first expense it meets as the
    // latest one. The top line agrees with the profile: 4800 - 48 = 4752, the balancePoints set
    // above.
    demo.ledger = {
        ledgerLine(QStringLiteral("L-004"), now, LedgerFilter::Translation, QStringLiteral("图纸翻译"),
                   QStringLiteral("2 文件"), QStringLiteral("CAD 图纸翻译扣费"), -48, 4752),
        ledgerLine(QStringLiteral("L-003"), now.addDays(-2), LedgerFilter::Adjustment, QStringLiteral("退款/调整"),
                   QStringLiteral("--"), QStringLiteral("任务失败返还"), 100, 4800),
        ledgerLine(QStringLiteral("L-001"), now.addDays(-20), LedgerFilter::Recharge, QStringLiteral("充值"),
                   QStringLiteral("5,000 点"), QStringLiteral("点数充值到账"), 5000, 5000),
    };
    // Both containers must be filled together: m_users holds the data, while userKeyForIdentity
    // walks only m_userOrder, so a key missing there could not sign in.
    m_users.insert(QStringLiteral("demo"), demo);
    m_userOrder.append(QStringLiteral("demo"));

    CommercePlan plan;
    plan.id = QStringLiteral("points-1000");
    plan.name = QStringLiteral("1,000 点");
    plan.amountCents = 990;
    plan.points = 1000;
    m_plans.append(plan);
}

FakeCommerceBackend::~FakeCommerceBackend() = default;

// takenAt is the moment of the call, so policies made at different times compare unequal even
// though their limits are the same.
BillingMeterPolicy FakeCommerceBackend::defaultMeterPolicy() const
{
    BillingMeterPolicy policy;
    policy.cadCharsPerPage = 25000;
    policy.documentCharsPerPage = 1200;
    policy.excelCharsPerPage = 2000;
    policy.version = QStringLiteral("fake-policy-v1");
    policy.takenAt = QDateTime::currentDateTimeUtc();
    return policy;
}

// --- Test hooks ----------------------------------------------------------------

void FakeCommerceBackend::failNext(const QString &operation, const QString &message, bool authenticationExpired,
                                   bool retryable)
{
    // One failure is held per operation, so a second call for the same operation before it is
    // consumed replaces the first instead of queueing behind it.
    m_forcedFailures.insert(operation, ForcedFailure{message, authenticationExpired, retryable});
}

// Takes the failure out as it reports it, so each failNext affects one call. A null failure
// pointer discards the details but still consumes the entry.
bool FakeCommerceBackend::consumeFailure(const QString &operation, ForcedFailure *failure)
{
    const auto it = m_forcedFailures.find(operation);
    if (it == m_forcedFailures.end())
        return false;
    // Copied before the erase, which invalidates the iterator.
    if (failure)
        *failure = it.value();
    m_forcedFailures.erase(it);
    return true;
}

int FakeCommerceBackend::callCount(const QString &operation) const
{
    // value() reads without inserting, so asking about an operation that was never called gives 0
    // and leaves the map unchanged.
    return m_callCounts.value(operation, 0);
}

void FakeCommerceBackend::count(const QString &operation)
{
    ++m_callCounts[operation];
}

void FakeCommerceBackend::setDelayMs(int delayMs)
{
    m_delayMs = qMax(0, delayMs);
}

void FakeCommerceBackend::setBillingMeterPolicy(const BillingMeterPolicy &policy)
{
    // Reaches only the users present now. One who registers later starts with defaultMeterPolicy,
    // and the profile copies already handed out in sessions do not change.
    for (FakeUser &user : m_users)
        user.profile.meterPolicy = policy;
}

// Finds the user by account name or phone and lets edit change the stored profile in place, so
// later fetchProfile calls see it. Returns false, with nothing changed, for an unknown identity or
// an empty function.
bool FakeCommerceBackend::editProfile(const QString &identity, const std::function<void(AccountProfile &)> &edit)
{
    const QString key = userKeyForIdentity(identity);
    if (key.isEmpty() || !edit)
        return false;
    // edit receives a reference into m_users, so it must not add users or keep the reference after
    // it returns.
    edit(m_users[key].profile);
    return true;
}

void FakeCommerceBackend::setPaymentConfirmationPendingAttempts(int attempts)
{
    // The counter is shared by the orders of all users. With 2, the next two confirmations of
    // pending orders leave them pending and the third one pays.
    m_pendingConfirmationAttempts = qMax(0, attempts);
}

// The code that both SMS requests store. It is accepted only after a request for the same number,
// because sign-in and phone binding look it up in their maps of issued codes.
QString FakeCommerceBackend::fixedSmsCode() const
{
    return m_options.smsCode;
}

// Taken from the same base as the payment URLs of createPaymentIntent, so the two cannot drift
// apart.
QString FakeCommerceBackend::paymentHost()
{
    return QUrl(kPaymentBase).host();
}

void FakeCommerceBackend::changePassword(const QString &accessToken, const QString &newPassword,
                                         CommerceCallback<bool> callback)
{
    startCall(kChangePassword, callback);
    FakeUser *user = sessionUser(accessToken, callback);
    // On null the method ends without delivering anything itself; the callback was handed to
    // sessionUser for that case. The other account methods follow the same pattern.
    if (!user)
        return;
    if (newPassword.size() < 8)
        return fail(callback, QStringLiteral("INVALID_PASSWORD"), kShortPassword);
    // Only the stored password changes. Existing entries in m_sessions stay, so tokens already
    // issued still lead to this user.
    user->password = newPassword;
    deliver(std::move(callback), CommerceResult<bool>::success(true));
}

// --- Helpers -------------------------------------------------------------------

QString FakeCommerceBackend::userKeyForIdentity(const QString &identity) const
{
    const QString trimmed = identity.trimmed();
    for (const QString &key : m_userOrder) {
        if (key.compare(trimmed, Qt::CaseInsensitive) == 0 || m_users.value(key).profile.phone == trimmed)
            return key;
    }
    return {};
}

// Goes from token to user key through m_sessions and from key to user through m_users. The pointer
// refers to the stored user, so changes through it persist, and it must not be kept once users may
// be added.
FakeCommerceBackend::FakeUser *FakeCommerceBackend::userForToken(const QString &accessToken)
{
    const auto session = m_sessions.constFind(accessToken);
    if (session == m_sessions.constEnd())
        return nullptr;
    const auto user = m_users.find(session.value());
    return user == m_users.end() ? nullptr : &user.value();
}

// The same lookup for const callers; constFind keeps it from detaching the containers.
const FakeCommerceBackend::FakeUser *FakeCommerceBackend::userForToken(const QString &accessToken) const
{
    const auto session = m_sessions.constFind(accessToken);
    if (session == m_sessions.constEnd())
        return nullptr;
    const auto user = m_users.constFind(session.value());
    return user == m_users.constEnd() ? nullptr : &user.value();
}

// Searches only the orders of the token's own user, so null stands alike for an unknown token, an
// unknown order and an order of someone else. *order is written only on success and points into
// user->orders; adding an order may invalidate it.
FakeCommerceBackend::FakeUser *FakeCommerceBackend::userForOrder(const QString &accessToken, const QString &orderId,
                                                                 CommerceOrder **order)
{
    FakeUser *user = userForToken(accessToken);
    if (!user)
        return nullptr;
    for (CommerceOrder &candidate : user->orders) {
        if (candidate.id == orderId) {
            if (order)
                *order = &candidate;
            return user;
        }
    }
    return nullptr;
}

// userKey must be a key of m_users, otherwise the session would carry an empty profile. Only the
// key is stored with the token, while the returned profile is a copy taken now and does not follow
// later changes.
AccountSession FakeCommerceBackend::createSession(const QString &userKey)
{
    AccountSession session;
    session.accessToken = QStringLiteral("fake-session-%1").arg(m_nextSessionNumber++);
    session.expiresAt = QDateTime::currentDateTimeUtc().addSecs(3600);
    session.profile = m_users.value(userKey).profile;
    m_sessions.insert(session.accessToken, userKey);
    return session;
}

// Accepts 11 digits after trimming: a 1, a digit from 3 to 9, then nine more. 13800138000 passes,
// 12800138000 does not.
bool FakeCommerceBackend::isValidMobile(const QString &text)
{
    static const QRegularExpression mobile(QStringLiteral("^1[3-9]\\d{9}$"));
    return mobile.match(text.trimmed()).hasMatch();
}

FakeCommerceBackend::LocalDays FakeCommerceBackend::localDays()
{
    // Bounds in local time, made once per call: a row's local date then
    // costs two comparisons instead of a time-zone conversion each.
    const QDate today = QDate::currentDate();
    const QDate firstOfMonth(today.year(), today.month(), 1);
    // Filled by position, so the order must match the fields of LocalDays. On 15 March the bounds
    // are the starts of 15 March, 16 March, 1 March, 1 April and 9 March; the last makes a week of
    // seven days with today included.
    return {today.startOfDay(), today.addDays(1).startOfDay(), firstOfMonth.startOfDay(),
            firstOfMonth.addMonths(1).startOfDay(), today.addDays(-6).startOfDay()};
}

bool FakeCommerceBackend::matchesDate(const QDateTime &time, LedgerDateFilter filter, const LocalDays &days)
{
    switch (filter) {
    case LedgerDateFilter::Today: return days.isToday(time);
    case LedgerDateFilter::Month: return days.isThisMonth(time);
    // The week ends where tomorrow starts, so an entry dated in the future is left out.
    case LedgerDateFilter::Week: return time >= days.weekStart && time < days.tomorrowStart;
    case LedgerDateFilter::All: break;
    }
    return true;
}

// An empty or blank keyword matches every record. Otherwise the search runs over the joined text,
// so a keyword may span two neighbouring fields, and numbers match as plain digits: "-48" finds a
// charge of 48.
bool FakeCommerceBackend::matchesSearch(const LedgerRecord &record, const QString &keyword)
{
    const QString trimmed = keyword.trimmed();
    if (trimmed.isEmpty())
        return true;
    // The five texts are passed to one arg() call, which replaces all places at once; a "%1"
    // inside a description therefore stays as it is.
    const QString text = QStringLiteral("%1 %2 %3 %4 %5")
                             .arg(record.categoryLabel, record.quantityText, record.description,
                                  QString::number(record.pointsDelta), QString::number(record.balanceAfter));
    return text.contains(trimmed, Qt::CaseInsensitive);
}

// Computes the totals over the whole ledger, whatever page or filter was asked for. Only negative
// deltas count as expenses, reported as positive numbers: a fresh demo ledger gives 48 as the
// latest expense, and its refund of 100 reduces nothing.
LedgerPage FakeCommerceBackend::summarize(const FakeUser &user)
{
    LedgerPage page;
    page.balance = user.profile.balancePoints;
    const LocalDays days = localDays();
    bool latestSeen = false;
    for (const LedgerRecord &line : user.ledger) {
        if (line.pointsDelta >= 0)
            continue;
        const qint64 expense = -line.pointsDelta;
        // Relies on the ledger being stored newest first; the first expense met is the latest.
        if (!latestSeen) {
            page.latestExpense = expense;
            latestSeen = true;
        }
        if (days.isToday(line.occurredAt))
            page.todayExpense += expense;
        if (days.isThisMonth(line.occurredAt))
            page.monthExpense += expense;
    }
    return page;
}

// Lists the orders bound to an invoice that still stands. Rejected and cancelled invoices are
// passed over, which makes their orders available for a new application.
QList<QString> FakeCommerceBackend::takenInvoiceKeys(const FakeUser &user) const
{
    QList<QString> keys;
    for (const InvoiceRecord &record : user.invoices) {
        if (record.status == InvoiceRecordStatus::Rejected || record.status == InvoiceRecordStatus::Cancelled)
            continue;
        for (const InvoiceEligibleOrder &item : record.items)
            keys.append(invoiceKey(item.orderType, item.orderId));
    }
    return keys;
}

// --- Sign-in and account ---------------------------------------------------------

void FakeCommerceBackend::authenticate(const AuthRequest &request, CommerceCallback<AccountSession> callback)
{
    // A true return ends the call before any state is touched, so an SMS code, for instance, is
    // not used up by it.
    if (startCall(kAuthenticate, callback, QStringLiteral("FAKE_AUTH_FAILURE"), 0))
        return;
    switch (request.mode) {
    case AuthMode::PasswordLogin: {
        const QString key = userKeyForIdentity(request.account);
        // An unknown account and a wrong password get the same answer.
        if (key.isEmpty() || m_users.value(key).password != request.password)
            return fail(callback, QStringLiteral("INVALID_CREDENTIALS"), QStringLiteral("账号或密码错误"));
        return deliver(std::move(callback), CommerceResult<AccountSession>::success(createSession(key)));
    }
    case AuthMode::SmsLogin: {
        const QString key = userKeyForIdentity(request.mobile);
        const auto code = m_loginSmsCodes.constFind(request.mobile);
        // The three cases share one error: no user with this phone, no code requested for it, or a
        // different code. A failed attempt leaves the stored code in place.
        if (key.isEmpty() || code == m_loginSmsCodes.constEnd() || code.value() != request.code)
            return fail(callback, QStringLiteral("INVALID_SMS_CODE"), kInvalidSmsCode);
        // A code works once; the next sign-in needs a new request.
        m_loginSmsCodes.remove(request.mobile);
        return deliver(std::move(callback), CommerceResult<AccountSession>::success(createSession(key)));
    }
    case AuthMode::Register: {
        const QString account = request.account.trimmed();
        if (account.isEmpty() || request.password.size() < 8)
            return fail(callback, QStringLiteral("INVALID_REGISTRATION"), QStringLiteral("请输入账号和至少 8 位密码"));
        // Checked against phones as well as account names, and in any letter case, so "Demo" is
        // refused while "demo" exists.
        if (!userKeyForIdentity(account).isEmpty())
            return fail(callback, QStringLiteral("ACCOUNT_EXISTS"), QStringLiteral("账号已存在"));
        FakeUser user;
        user.password = request.password;
        // The count is read before the insert. With only the demo user present the first
        // registration becomes fake-user-2, following the demo's fake-user-1.
        user.profile.userId = QStringLiteral("fake-user-%1").arg(m_users.size() + 1);
        user.profile.username = account;
        user.profile.nickname = request.nickname.isEmpty() ? account : request.nickname;
        user.profile.meterPolicy = defaultMeterPolicy();
        // The trimmed account serves as the key in both containers and for the session created
        // below, so the user must be inserted before createSession reads the profile.
        m_users.insert(account, user);
        m_userOrder.append(account);
        return deliver(std::move(callback), CommerceResult<AccountSession>::success(createSession(account)));
    }
    case AuthMode::ResetPassword: {
        const QString key = userKeyForIdentity(request.mobile);
        const auto code = m_loginSmsCodes.constFind(request.mobile);
        if (key.isEmpty() || code == m_loginSmsCodes.constEnd() || code.value() != request.code)
            return fail(callback, QStringLiteral("INVALID_SMS_CODE"), kInvalidSmsCode);
        // Tested after the code but before the code is removed, so a password that is too short
        // can be corrected and sent again with the same code.
        if (request.password.size() < 8)
            return fail(callback, QStringLiteral("INVALID_PASSWORD"), kShortPassword);
        m_users[key].password = request.password;
        m_loginSmsCodes.remove(request.mobile);
        return deliver(std::move(callback), CommerceResult<AccountSession>::success(createSession(key)));
    }
    }
    // Reached only when mode holds a number outside the enum, so that the callback gets an answer
    // even then.
    fail(callback, QStringLiteral("INVALID_CREDENTIALS"), QStringLiteral("账号或密码错误"));
}

// The mode is ignored: one stored code serves both SMS sign-in and password reset. It is stored
// even for a number no user has, in which case sign-in fails later. A repeated request overwrites
// the entry.
void FakeCommerceBackend::requestAuthenticationSms(const QString &mobile, AuthMode, CommerceCallback<bool> callback)
{
    if (startCall(kAuthenticationSms, callback, QStringLiteral("FAKE_SMS_FAILURE"), 0, false))
        return;
    if (!isValidMobile(mobile))
        return fail(callback, QStringLiteral("INVALID_MOBILE"), kInvalidMobile);
    m_loginSmsCodes.insert(mobile, m_options.smsCode);
    deliver(std::move(callback), CommerceResult<bool>::success(true));
}

void FakeCommerceBackend::requestWechatLoginUrl(CommerceCallback<QJsonObject> callback)
{
    // The call is recorded first, then refused in every case; there is no offline WeChat sign-in.
    startCall(kWechatLoginUrl, callback);
    fail(callback, QStringLiteral("WECHAT_LOGIN_NOT_SUPPORTED"), kWechatUnsupported);
}

void FakeCommerceBackend::requestWechatSession(const QString &, CommerceCallback<AccountSession> callback)
{
    startCall(kWechatSession, callback);
    fail(callback, QStringLiteral("WECHAT_SESSION_NOT_SUPPORTED"), kWechatUnsupported);
}

void FakeCommerceBackend::logout(const QString &accessToken, CommerceCallback<bool> callback)
{
    startCall(kLogout, callback);
    // Removing an unknown token does nothing, so signing out twice succeeds both times.
    m_sessions.remove(accessToken);
    deliver(std::move(callback), CommerceResult<bool>::success(true));
}

void FakeCommerceBackend::fetchProfile(const QString &accessToken, CommerceCallback<AccountProfile> callback)
{
    if (startCall(kProfile, callback, QStringLiteral("FAKE_PROFILE_FAILURE"), 0))
        return;
    if (const FakeUser *user = sessionUser(accessToken, callback))
        deliver(std::move(callback), CommerceResult<AccountProfile>::success(user->profile));
}

void FakeCommerceBackend::fetchStartupMessages(const QString &accessToken,
                                               CommerceCallback<QList<AppStartupMessage>> callback)
{
    if (startCall(kStartupMessages, callback, QStringLiteral("FAKE_STARTUP_MESSAGE_FAILURE"), 1))
        return;
    // A known session gets an empty list, since no start-up messages are kept here.
    if (sessionUser(accessToken, callback))
        deliver(std::move(callback), CommerceResult<QList<AppStartupMessage>>::success({}));
}

void FakeCommerceBackend::updateNickname(const QString &accessToken, const QString &nickname,
                                         CommerceCallback<AccountFieldUpdate> callback)
{
    startCall(kNickname, callback);
    FakeUser *user = sessionUser(accessToken, callback);
    if (!user)
        return;
    // The trimmed text is what gets checked, stored and returned. The limit counts UTF-16 units:
    // 32 are accepted, 33 are not, and a character outside the basic plane counts as two.
    const QString trimmed = nickname.trimmed();
    if (trimmed.isEmpty())
        return fail(callback, QStringLiteral("INVALID_NICKNAME"), QStringLiteral("昵称不能为空"));
    if (trimmed.size() > 32)
        return fail(callback, QStringLiteral("INVALID_NICKNAME"), QStringLiteral("昵称不能超过 32 个字符"));
    user->profile.nickname = trimmed;
    deliver(std::move(callback), CommerceResult<AccountFieldUpdate>::success({user->profile.userId, trimmed}));
}

void FakeCommerceBackend::requestPhoneBindSms(const QString &accessToken, const QString &mobile,
                                              CommerceCallback<bool> callback)
{
    startCall(kPhoneSms, callback);
    if (!sessionUser(accessToken, callback))
        return;
    if (!isValidMobile(mobile))
        return fail(callback, QStringLiteral("INVALID_MOBILE"), kInvalidMobile);
    // Kept apart from the sign-in codes, so a code requested for signing in does not bind a phone.
    m_phoneBindSmsCodes.insert(mobile, m_options.smsCode);
    deliver(std::move(callback), CommerceResult<bool>::success(true));
}

void FakeCommerceBackend::bindPhone(const QString &accessToken, const QString &mobile, const QString &code,
                                    CommerceCallback<AccountFieldUpdate> callback)
{
    startCall(kPhoneBind, callback);
    FakeUser *user = sessionUser(accessToken, callback);
    if (!user)
        return;
    if (!isValidMobile(mobile))
        return fail(callback, QStringLiteral("INVALID_MOBILE"), kInvalidMobile);
    const auto issued = m_phoneBindSmsCodes.constFind(mobile);
    if (issued == m_phoneBindSmsCodes.constEnd() || issued.value() != code)
        return fail(callback, QStringLiteral("INVALID_SMS_CODE"), kInvalidSmsCode);
    m_phoneBindSmsCodes.remove(mobile);
    // From here on the number also works as an identity for sign-in, because userKeyForIdentity
    // compares phones.
    user->profile.phone = mobile;
    deliver(std::move(callback), CommerceResult<AccountFieldUpdate>::success({user->profile.userId, mobile}));
}

// Filters the ledger, sorts the matches by time, adds the totals from summarize and cuts out one
// page. total counts the matches of the filter, whereas balance and expenses cover the whole
// ledger.
void FakeCommerceBackend::fetchLedger(const QString &accessToken, const LedgerQuery &query,
                                      CommerceCallback<LedgerPage> callback)
{
    if (startCall(kLedger, callback, QStringLiteral("FAKE_LEDGER_FAILURE"), 1))
        return;
    const FakeUser *user = sessionUser(accessToken, callback);
    if (!user)
        return;
    LedgerQuery clamped = query;
    clamped.page = qMax(1, clamped.page);
    // At least one row per page and at most 100; a pageSize of 0 becomes 1.
    clamped.pageSize = qBound(1, clamped.pageSize, 100);

    QList<LedgerRecord> selected;
    const LocalDays days = localDays();
    for (const LedgerRecord &record : user->ledger) {
        if ((clamped.filter == LedgerFilter::All || clamped.filter == record.category)
            && matchesDate(record.occurredAt, clamped.dateFilter, days) && matchesSearch(record, clamped.keyword))
            selected.append(record);
    }
    // Stable, so entries with equal times keep their stored newest-first order and pages do not
    // shuffle between calls.
    std::stable_sort(selected.begin(), selected.end(),
                     [](const LedgerRecord &a, const LedgerRecord &b) { return a.occurredAt > b.occurredAt; });

    LedgerPage page = summarize(*user);
    page.query = clamped;
    // Computed in 64 bits so a large page number cannot overflow. With 5 matches and pageSize 2,
    // page 2 covers indexes 2 and 3.
    const qint64 start = qint64(clamped.pageSize) * (clamped.page - 1);
    const qint64 end = qMin(qint64(clamped.page) * clamped.pageSize, qint64(selected.size()));
    // A page past the end has start beyond end, so the loop adds nothing and the reply is an empty
    // page, not an error.
    for (qint64 i = start; i < end; ++i)
        page.records.append(selected.at(i));
    page.total = int(selected.size());
    // With 5 matches and pageSize 2, page 2 gives 2 + 2 < 5 and more follow; page 3 gives 4 + 1 <
    // 5, which is false.
    page.hasMore = start + page.records.size() < page.total;
    deliver(std::move(callback), CommerceResult<LedgerPage>::success(page));
}

// --- Lease, orders and payment ---------------------------------------------------

void FakeCommerceBackend::acquireDeepSeekCredential(const QString &accessToken,
                                                    CommerceCallback<DeepSeekCredentialLease> callback)
{
    if (startCall(kLease, callback, QStringLiteral("FAKE_LEASE_FAILURE"), 1))
        return;
    const FakeUser *user = sessionUser(accessToken, callback);
    if (!user)
        return;
    DeepSeekCredentialLease lease;
    lease.apiKey = QByteArrayLiteral("mock-provider-grant-in-sandbox-runs-abcd");
    lease.chatCompletionsUrl = QUrl(kLeaseUrl);
    lease.model = QStringLiteral("deepseek-v4-flash");
    lease.keyName = QStringLiteral("本地测试凭据");
    lease.issuedAt = QDateTime::currentDateTimeUtc();
    // Derived from issuedAt instead of a second clock reading, so the lease lasts exactly 1800
    // seconds. generation keeps its 0, as the lease service writes it.
    lease.expiresAt = lease.issuedAt.addSecs(1800);
    lease.accountScope = user->profile.userId;
    deliver(std::move(callback), CommerceResult<DeepSeekCredentialLease>::success(lease));
}

void FakeCommerceBackend::fetchCommerceCatalog(const QString &accessToken, CommerceCallback<CommerceCatalog> callback)
{
    if (startCall(kCatalog, callback, QStringLiteral("FAKE_CATALOG_FAILURE"), 1))
        return;
    if (sessionUser(accessToken, callback))
        deliver(std::move(callback), CommerceResult<CommerceCatalog>::success(CommerceCatalog{m_plans}));
}

// Stores a pending order for a plan of the catalog. No points move until confirmCommerceOrder.
void FakeCommerceBackend::createCommerceOrder(const QString &accessToken, const PurchaseRequest &request,
                                              CommerceCallback<CommerceOrder> callback)
{
    startCall(kCreateOrder, callback);
    FakeUser *user = sessionUser(accessToken, callback);
    if (!user)
        return;
    const auto plan = std::find_if(m_plans.cbegin(), m_plans.cend(),
                                   [&request](const CommercePlan &p) { return p.id == request.planId; });
    if (plan == m_plans.cend())
        return fail(callback, QStringLiteral("PLAN_NOT_FOUND"), QStringLiteral("充值套餐不存在"));
    CommerceOrder order;
    // This counter value is what userForOrder searches by; orderNumber comes from the clock in
    // milliseconds and is not used for lookup here.
    order.id = QStringLiteral("fake-order-%1").arg(m_nextOrderNumber++);
    order.orderNumber = QStringLiteral("T%1").arg(QDateTime::currentMSecsSinceEpoch());
    order.kind = request.kind;
    order.planId = request.planId;
    // Name and price are copied from the plan, not taken from the request.
    order.displayName = plan->name;
    order.amountCents = plan->amountCents;
    order.status = CommerceOrderStatus::Pending;
    order.createdAt = QDateTime::currentDateTime();
    user->orders.prepend(order);
    deliver(std::move(callback), CommerceResult<CommerceOrder>::success(order));
}

// Reads the order without changing it, so a pending order can be given any number of intents. The
// payment type is ignored.
void FakeCommerceBackend::createPaymentIntent(const QString &accessToken, const QString &orderId, int,
                                              CommerceCallback<PaymentIntent> callback)
{
    startCall(kPaymentIntent, callback);
    CommerceOrder *order = nullptr;
    if (!userForOrder(accessToken, orderId, &order))
        return fail(callback, QStringLiteral("ORDER_NOT_FOUND"), kOrderNotFound);
    // order is set here, because userForOrder returned a user.
    if (order->status != CommerceOrderStatus::Pending)
        return fail(callback, QStringLiteral("ORDER_NOT_PAYABLE"), QStringLiteral("订单当前不可支付"));
    PaymentIntent intent;
    intent.orderId = order->id;
    intent.orderNumber = order->orderNumber;
    intent.amountCents = order->amountCents;
    intent.paymentUrl = QUrl(kPaymentBase + order->id, QUrl::TolerantMode);
    intent.expiresAt = QDateTime::currentDateTimeUtc().addSecs(900);
    intent.localTest = true;
    deliver(std::move(callback), CommerceResult<PaymentIntent>::success(intent));
}

// Turns a pending order into a paid one and credits its points. Confirming a paid order again
// returns it unchanged and credits nothing, so repeating the call is harmless to the balance.
void FakeCommerceBackend::confirmCommerceOrder(const QString &accessToken, const QString &orderId,
                                               CommerceCallback<CommerceOrder> callback)
{
    startCall(kConfirmOrder, callback);
    CommerceOrder *order = nullptr;
    FakeUser *user = userForOrder(accessToken, orderId, &order);
    if (!user)
        return fail(callback, QStringLiteral("ORDER_NOT_FOUND"), kOrderNotFound);
    if (order->status == CommerceOrderStatus::Closed || order->status == CommerceOrderStatus::Failed)
        return fail(callback, QStringLiteral("ORDER_NOT_PAYABLE"), QStringLiteral("订单当前不可确认"));
    // A pending order returned here is still a success; the caller must look at its status to see
    // that it is not paid yet.
    if (order->status == CommerceOrderStatus::Pending && m_pendingConfirmationAttempts > 0) {
        --m_pendingConfirmationAttempts;
    } else if (order->status == CommerceOrderStatus::Pending) {
        qint64 credit = 0;
        for (const CommercePlan &plan : std::as_const(m_plans)) {
            if (plan.id == order->planId) {
                // A plan of 1000 points with no bonus takes the demo balance from 4752 to 5752. If
                // no plan matched, the order would still become paid, with a credit of 0.
                credit = plan.points + plan.bonusPoints;
                break;
            }
        }
        user->profile.balancePoints += credit;
        order->status = CommerceOrderStatus::Paid;
        order->paidAt = QDateTime::currentDateTime();
        // Written after the balance was raised, so balanceAfter already includes the credit.
        user->ledger.prepend(ledgerLine(QStringLiteral("L-%1").arg(QDateTime::currentMSecsSinceEpoch()),
                                        order->paidAt, LedgerFilter::Recharge, order->displayName,
                                        QStringLiteral("%1 点").arg(credit), QStringLiteral("本地测试充值到账"),
                                        credit, user->profile.balancePoints));
    }
    deliver(std::move(callback), CommerceResult<CommerceOrder>::success(*order));
}

void FakeCommerceBackend::fetchCommerceOrders(const QString &accessToken,
                                              CommerceCallback<QList<CommerceOrder>> callback)
{
    startCall(kOrders, callback);
    if (const FakeUser *user = sessionUser(accessToken, callback))
        deliver(std::move(callback), CommerceResult<QList<CommerceOrder>>::success(user->orders));
}

// --- Invoices ----------------------------------------------------------------------

void FakeCommerceBackend::fetchInvoiceAvailableOrders(const QString &accessToken,
                                                      CommerceCallback<InvoiceAvailableOrders> callback)
{
    if (startCall(kInvoiceAvailable, callback, QStringLiteral("FAKE_INVOICE_AVAILABLE_FAILURE"), 1))
        return;
    const FakeUser *user = sessionUser(accessToken, callback);
    if (!user)
        return;
    const QList<QString> taken = takenInvoiceKeys(*user);
    InvoiceAvailableOrders available;
    for (const CommerceOrder &order : user->orders) {
        // An order qualifies once it is paid and no standing invoice holds it.
        if (order.status == CommerceOrderStatus::Paid
            && !taken.contains(invoiceKey(InvoiceOrderType::Recharge, order.id)))
            available.rechargeOrders.append(eligibleOrder(order, InvoiceOrderType::Recharge));
    }
    deliver(std::move(callback), CommerceResult<InvoiceAvailableOrders>::success(available));
}

// Checks the form fields, then each item, and stores the invoice only when all of them pass. The
// order of the checks decides which error is reported when several fields are wrong.
void FakeCommerceBackend::submitInvoiceApplication(const QString &accessToken, const InvoiceApplication &application,
                                                   CommerceCallback<InvoiceRecord> callback)
{
    if (startCall(kInvoiceSubmit, callback, QStringLiteral("FAKE_INVOICE_SUBMIT_FAILURE"), 0))
        return;
    FakeUser *user = sessionUser(accessToken, callback);
    if (!user)
        return;
    static const QRegularExpression email(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
    const QString mail = application.email.trimmed();
    const QString title = application.title.trimmed();
    const QString taxNo = application.taxNo.trimmed();
    if (!email.match(mail).hasMatch())
        return fail(callback, QStringLiteral("INVALID_INVOICE_EMAIL"), QStringLiteral("请输入有效的发票接收邮箱"));
    if (title.isEmpty())
        return fail(callback, QStringLiteral("INVALID_INVOICE_TITLE"), QStringLiteral("请填写发票抬头"));
    // Only company invoices need a tax number; for other types it is dropped from the record
    // below, even if one was entered.
    if (application.invoiceType == 1 && taxNo.isEmpty())
        return fail(callback, QStringLiteral("INVALID_INVOICE_TAX_NO"), QStringLiteral("企业发票请填写税号"));
    if (application.items.isEmpty())
        return fail(callback, QStringLiteral("INVOICE_ITEMS_EMPTY"), QStringLiteral("请至少选择一笔可开发票订单"));

    QList<QString> taken = takenInvoiceKeys(*user);
    InvoiceRecord record;
    // The number is used up even when an item is refused below, so ids may have gaps.
    record.id = QStringLiteral("fake-invoice-%1").arg(m_nextInvoiceNumber++);
    record.createdAt = QDateTime::currentDateTime();
    record.requestNo = QStringLiteral("INV") + record.createdAt.toString(QStringLiteral("yyyyMMddHHmmsszzz"));
    record.status = InvoiceRecordStatus::Pending;
    record.invoiceType = application.invoiceType;
    record.email = mail;
    record.title = title;
    record.remark = application.remark.trimmed();
    record.taxNo = application.invoiceType == 1 ? taxNo : QString();
    for (const InvoiceApplicationItem &item : application.items) {
        const QString orderId = item.orderId.trimmed();
        const QString key = invoiceKey(item.orderType, orderId);
        // Searches the user's own paid orders, so a pending order or one of another user ends up
        // refused like an unknown id.
        const auto order = std::find_if(user->orders.cbegin(), user->orders.cend(), [&orderId](const CommerceOrder &o) {
            return o.id == orderId && o.status == CommerceOrderStatus::Paid;
        });
        // One bad item refuses the whole application. The record is still local at this point, so
        // nothing has to be undone.
        if (orderId.isEmpty() || taken.contains(key) || order == user->orders.cend())
            return fail(callback, QStringLiteral("INVOICE_ORDER_UNAVAILABLE"), kInvoiceUnavailable);
        taken.append(key); // the same order twice in one application is refused too
        record.items.append(eligibleOrder(*order, item.orderType));
        // The amount comes from the stored orders, never from the application: two orders of 990
        // give 1980 cents.
        record.amountCents += order->amountCents;
    }
    user->invoices.prepend(record);
    deliver(std::move(callback), CommerceResult<InvoiceRecord>::success(record));
}

void FakeCommerceBackend::fetchInvoiceRecords(const QString &accessToken,
                                              CommerceCallback<QList<InvoiceRecord>> callback)
{
    if (startCall(kInvoiceRecords, callback, QStringLiteral("FAKE_INVOICE_RECORDS_FAILURE"), 1))
        return;
    if (const FakeUser *user = sessionUser(accessToken, callback))
        deliver(std::move(callback), CommerceResult<QList<InvoiceRecord>>::success(user->invoices));
}

void FakeCommerceBackend::fetchInvoiceRecordDetail(const QString &accessToken, const QString &requestId,
                                                   CommerceCallback<InvoiceRecord> callback)
{
    if (startCall(kInvoiceDetail, callback, QStringLiteral("FAKE_INVOICE_DETAIL_FAILURE"), 1))
        return;
    const FakeUser *user = sessionUser(accessToken, callback);
    if (!user)
        return;
    const QString id = requestId.trimmed();
    // Only the records of the signed-in user are searched, so another user's invoice id is
    // reported as not found.
    for (const InvoiceRecord &record : user->invoices) {
        if (record.id == id)
            return deliver(std::move(callback), CommerceResult<InvoiceRecord>::success(record));
    }
    fail(callback, QStringLiteral("INVOICE_REQUEST_NOT_FOUND"), QStringLiteral("发票申请记录不存在"));
}

// --- Billing -------------------------------------------------------------------------

void FakeCommerceBackend::estimateBilling(const QString &accessToken, const UsageDescriptor &usage,
                                          CommerceCallback<BillingEstimate> callback)
{
    if (startCall(kBillingEstimate, callback, QStringLiteral("FAKE_BILLING_ESTIMATE_FAILURE"), kArmed))
        return;
    const FakeUser *user = sessionUser(accessToken, callback);
    if (!user)
        return;
    const qint64 units = usage.units;
    const qint64 balance = user->profile.balancePoints;
    if (units < 0)
        return fail(callback, QStringLiteral("INVALID_BILLING_UNITS"), QStringLiteral("计费单位不能小于 0"));
    BillingEstimate estimate;
    estimate.units = units;
    estimate.estimatedPower = units;
    estimate.currentBalance = balance;
    // Goes negative when the balance is too small: 5000 units against 4752 give -248, with
    // canAfford false and a reason. The call itself still succeeds.
    estimate.balanceAfter = balance - units;
    estimate.balanceKnown = true;
    estimate.canAfford = balance - units >= 0;
    if (balance < units)
        estimate.reason = QStringLiteral("余额不足");
    deliver(std::move(callback), CommerceResult<BillingEstimate>::success(estimate));
}

// Charges the units once per idempotency key: it reduces the balance, remembers the settlement
// under the key and adds a ledger line.
void FakeCommerceBackend::settleBilling(const QString &accessToken, const UsageDescriptor &usage,
                                        const QString &idempotencyKey, CommerceCallback<BillingSettlement> callback)
{
    if (startCall(kBillingSettle, callback, QStringLiteral("FAKE_BILLING_SETTLE_FAILURE"), kArmed))
        return;
    FakeUser *user = sessionUser(accessToken, callback);
    if (!user)
        return;
    const QString key = idempotencyKey.trimmed();
    const qint64 units = usage.units;
    if (usage.operationId.trimmed().isEmpty() || units <= 0 || key.isEmpty())
        return fail(callback, QStringLiteral("INVALID_BILLING_SETTLEMENT"),
                    QStringLiteral("结算操作号、计费单位和幂等键不能为空"));
    // Looked up before the balance is checked. If a charge of 100 emptied a balance of 100,
    // repeating it with the same key returns the stored settlement instead of
    // INSUFFICIENT_BALANCE. The units of the repeated call are not compared, and remainingBalance
    // is the value from the first time.
    const auto stored = user->settlements.constFind(key);
    if (stored != user->settlements.constEnd())
        return deliver(std::move(callback), CommerceResult<BillingSettlement>::success(stored.value()));
    if (user->profile.balancePoints < units)
        return fail(callback, QStringLiteral("INSUFFICIENT_BALANCE"), QStringLiteral("余额不足"));

    // Subtracted first, because the settlement and the ledger line both report the balance after
    // the charge.
    user->profile.balancePoints -= units;
    BillingSettlement settlement;
    settlement.status = 1;
    settlement.idempotencyKey = key;
    settlement.chargedPower = units;
    settlement.remainingBalance = user->profile.balancePoints;
    settlement.hasRemainingBalance = true;
    // Counts this user's settlements before the insert, so the first one gets number 1. The
    // numbering is per user, and two users can hold the same id.
    settlement.serverRecordId = QStringLiteral("fake-billing-%1").arg(user->settlements.size() + 1);
    user->settlements.insert(key, settlement);
    const QString label = sceneLabel(usage.scene);
    // Shares its id with the settlement, which ties the ledger line to the charge. The negative
    // delta is what makes summarize count it as an expense.
    user->ledger.prepend(ledgerLine(settlement.serverRecordId, QDateTime::currentDateTime(), LedgerFilter::Translation,
                                    label, QStringLiteral("%1 单位").arg(units), QStringLiteral("%1扣费").arg(label),
                                    -units, user->profile.balancePoints));
    deliver(std::move(callback), CommerceResult<BillingSettlement>::success(settlement));
}

} // namespace TelvoCommerce
