/*
 * Fetches the signed-in account's orders open to invoicing, its invoice records and their details,
 * submits invoice applications, and keeps the account's invoicing profile in the secret store.
 * Each backend call takes its callback from latestReply, which lets a reply through only if it is
 * the newest of its kind and the account is unchanged. Replies fill the cached lists or go
 * straight out as signals, and failures meet in handleFailure. An account change empties the data
 * and busy flags through resetForAccountChange; loadProfile runs when an authenticated state is
 * announced.
 */
#include "commerce/services/InvoiceService.h"

#include "commerce/backend/ICommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/ISecretStore.h"
#include "commerce/services/SecretStoreNames.h"
#include "translation/client/SecretText.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>

namespace TelvoCommerce {

namespace {

bool isValidEmail(const QString &email)
{
    static const QRegularExpression pattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
    return pattern.match(email).hasMatch();
}

// The fields are listed by hand here, in encodeProfile and in decodeProfile; a new one has to be
// added to all three, or it goes untrimmed or is lost on storing.
InvoiceProfile trimmed(InvoiceProfile profile)
{
    for (QString *field : {&profile.companyName, &profile.taxNo, &profile.address, &profile.phone,
                           &profile.bankName, &profile.bankAccount, &profile.email})
        *field = field->trimmed();
    return profile;
}

bool isEmpty(const InvoiceProfile &profile)
{
    return profile == InvoiceProfile();
}

QByteArray encodeProfile(const InvoiceProfile &profile)
{
    const QJsonObject object{
        {QStringLiteral("companyName"), profile.companyName}, {QStringLiteral("taxNo"), profile.taxNo},
        {QStringLiteral("address"), profile.address},         {QStringLiteral("phone"), profile.phone},
        {QStringLiteral("bankName"), profile.bankName},       {QStringLiteral("bankAccount"), profile.bankAccount},
        {QStringLiteral("email"), profile.email},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The keys must match those of encodeProfile. A key that is missing or not a string gives an empty
// field rather than an error, so a stored object lacking a field still loads.
InvoiceProfile decodeProfile(const QJsonObject &object)
{
    const auto text = [&object](const char *key) { return object.value(QLatin1String(key)).toString(); };
    InvoiceProfile profile;
    profile.companyName = text("companyName");
    profile.taxNo = text("taxNo");
    profile.address = text("address");
    profile.phone = text("phone");
    profile.bankName = text("bankName");
    profile.bankAccount = text("bankAccount");
    profile.email = text("email");
    return profile;
}

} // namespace

InvoiceService::InvoiceService(AccountService *accountService, ICommerceBackend *backend, ISecretStore *secretStore,
                               QObject *parent)
    : QObject(parent)
    , m_accountService(accountService)
    , m_backend(backend)
    , m_secretStore(secretStore)
{
    connect(accountService, &AccountService::accountScopeChanged, this, [this](quint64 generation) {
        // Taken over before the reset, so a request started by a slot during the reset's signals
        // is already tied to the new account.
        m_accountGeneration = generation;
        resetForAccountChange();
    });
    connect(accountService, &AccountService::accountStateChanged, this, [this](const AccountViewState &state) {
        if (state.authenticated)
            loadProfile();
    });
}

template <typename T, typename OnReply>
std::function<void(CommerceResult<T>)> InvoiceService::latestReply(quint64 InvoiceService::*serial, OnReply onReply)
{
    // Building a callback already outdates the previous one on the same serial, so build one for
    // each request sent. With refreshes numbered 4 and 5, the reply to 4 is ignored even if it
    // comes last, and the loading flag stays set until 5 answers. Separate serials keep a detail
    // request from outdating a refresh of the records.
    const quint64 expected = ++(this->*serial);
    const quint64 generation = m_accountGeneration;
    QPointer<InvoiceService> self(this);
    return [self, serial, expected, generation, onReply](const CommerceResult<T> &result) {
        if (!self || self->m_accountGeneration != generation || self.data()->*serial != expected)
            return;
        onReply(self.data(), result);
    };
}

bool InvoiceService::ensureAuthenticated(const QString &action)
{
    if (m_accountService->isAuthenticated())
        return true;
    Q_EMIT invoiceMessageChanged(QStringLiteral("请先登录账号后再%1").arg(action), true);
    return false;
}

void InvoiceService::handleFailure(const CommerceError &error, const QString &message)
{
    Q_EMIT invoiceMessageChanged(message.isEmpty() ? QStringLiteral("发票服务请求失败") : message, true);
    if (error.authenticationExpired)
        m_accountService->handleAuthenticationExpired(error);
}

void InvoiceService::refreshAll()
{
    // Checked here as well, so a signed-out user gets one message rather than one from each
    // refresh.
    if (!ensureAuthenticated(QStringLiteral("加载发票信息")))
        return;
    refreshAvailableOrders();
    refreshRecords();
}

void InvoiceService::refreshAvailableOrders()
{
    if (!ensureAuthenticated(QStringLiteral("加载可开票订单")))
        return;
    auto onReply = latestReply<InvoiceAvailableOrders>(
        &InvoiceService::m_availableOrdersSerial,
        [](InvoiceService *self, const CommerceResult<InvoiceAvailableOrders> &result) {
            self->m_availableOrdersLoading = false;
            Q_EMIT self->availableOrdersLoadingChanged(false);
            if (!result.ok) {
                self->handleFailure(result.error, result.error.message);
                return;
            }
            self->m_eligibleOrders = result.value;
            Q_EMIT self->availableOrdersChanged(self->m_eligibleOrders);
        });
    m_availableOrdersLoading = true;
    Q_EMIT availableOrdersLoadingChanged(true);
    m_backend->fetchInvoiceAvailableOrders(m_accountService->accessTokenForBackendService(), std::move(onReply));
}

void InvoiceService::refreshRecords()
{
    if (!ensureAuthenticated(QStringLiteral("加载发票记录")))
        return;
    auto onReply = latestReply<QList<InvoiceRecord>>(
        &InvoiceService::m_recordsSerial, [](InvoiceService *self, const CommerceResult<QList<InvoiceRecord>> &result) {
            self->m_recordsLoading = false;
            Q_EMIT self->recordsLoadingChanged(false);
            if (!result.ok) {
                self->handleFailure(result.error, result.error.message);
                return;
            }
            self->m_recordList = result.value;
            Q_EMIT self->recordsChanged(self->m_recordList);
        });
    m_recordsLoading = true;
    Q_EMIT recordsLoadingChanged(true);
    m_backend->fetchInvoiceRecords(m_accountService->accessTokenForBackendService(), std::move(onReply));
}

void InvoiceService::submitApplication(const InvoiceApplication &application)
{
    if (!ensureAuthenticated(QStringLiteral("提交发票申请")))
        return;
    // A second submission is dropped without a message while one is out, so a double click does
    // not file two applications. The flag is set before the first signal below, which stops a slot
    // that submits again as well.
    if (m_submitInFlight)
        return;
    InvoiceApplication checked = application;
    checked.email = checked.email.trimmed();
    checked.title = checked.title.trimmed();
    checked.taxNo = checked.taxNo.trimmed();
    checked.remark = checked.remark.trimmed();
    const auto refuse = [this](const QString &message) { Q_EMIT invoiceMessageChanged(message, true); };
    if (!isValidEmail(checked.email))
        return refuse(QStringLiteral("请输入有效的发票接收邮箱"));
    if (checked.title.isEmpty())
        return refuse(QStringLiteral("请填写发票抬头"));
    if (checked.invoiceType == 1 && checked.taxNo.isEmpty())
        return refuse(QStringLiteral("企业发票请填写税号"));
    if (checked.items.isEmpty())
        return refuse(QStringLiteral("请至少选择一笔可开发票订单"));
    // Type 1 has passed the tax number check above; type 0 goes out without a number even if the
    // form still held one.
    if (checked.invoiceType == 0)
        checked.taxNo.clear();

    m_submitInFlight = true;
    Q_EMIT submittingChanged(true);
    Q_EMIT invoiceMessageChanged(QStringLiteral("正在提交发票申请..."), false);
    auto onReply = latestReply<InvoiceRecord>(
        &InvoiceService::m_submitSerial, [](InvoiceService *service, const CommerceResult<InvoiceRecord> &result) {
            // A slot of applicationSubmitted may delete the service; the guarded pointer then
            // turns null and the refreshes are skipped.
            QPointer<InvoiceService> self(service);
            self->m_submitInFlight = false;
            Q_EMIT self->submittingChanged(false);
            if (!result.ok) {
                self->handleFailure(result.error, result.error.message);
                return;
            }
            Q_EMIT self->applicationSubmitted(result.value, QStringLiteral("发票申请已提交，可在申请记录中查看进度。"));
            if (!self)
                return;
            self->refreshAvailableOrders();
            self->refreshRecords();
        });
    m_backend->submitInvoiceApplication(m_accountService->accessTokenForBackendService(), checked,
                                        std::move(onReply));
}

void InvoiceService::loadRecordDetail(const QString &requestId)
{
    if (!ensureAuthenticated(QStringLiteral("加载发票详情")))
        return;
    const QString id = requestId.trimmed();
    if (id.isEmpty()) {
        Q_EMIT invoiceMessageChanged(QStringLiteral("发票申请 ID 不能为空"), true);
        return;
    }
    // Asking for record B while A is loading outdates A's reply, so detailChanged reports B alone.
    // The detail is passed on and not cached.
    auto onReply = latestReply<InvoiceRecord>(
        &InvoiceService::m_detailSerial, [](InvoiceService *self, const CommerceResult<InvoiceRecord> &result) {
            self->m_detailLoading = false;
            Q_EMIT self->detailLoadingChanged(false);
            if (!result.ok) {
                self->handleFailure(result.error, result.error.message);
                return;
            }
            Q_EMIT self->detailChanged(result.value);
        });
    m_detailLoading = true;
    Q_EMIT detailLoadingChanged(true);
    m_backend->fetchInvoiceRecordDetail(m_accountService->accessTokenForBackendService(), id, std::move(onReply));
}

bool InvoiceService::storeUsable() const
{
    return m_secretStore && m_secretStore->isAvailable();
}

void InvoiceService::saveProfile(const InvoiceProfile &profile)
{
    if (!ensureAuthenticated(QStringLiteral("保存开票信息")))
        return;
    const InvoiceProfile candidate = trimmed(profile);
    if (!candidate.email.isEmpty() && !isValidEmail(candidate.email)) {
        Q_EMIT invoiceMessageChanged(QStringLiteral("邮箱格式不正确"), true);
        return;
    }
    // An all-blank form is refused, so saving cannot empty a stored profile; clearProfile is there
    // for that. The profile is trimmed by now, so fields of spaces count as blank.
    if (isEmpty(candidate)) {
        Q_EMIT invoiceMessageChanged(QStringLiteral("请至少填写一项开票信息"), true);
        return;
    }
    // Taken over and announced before the store is tried, so the profile holds for this run even
    // when storing fails.
    m_savedProfile = candidate;
    Q_EMIT profileChanged(m_savedProfile);
    if (!storeUsable()) {
        Q_EMIT invoiceMessageChanged(QStringLiteral("系统安全存储不可用，开票信息仅在本次运行有效"), true);
        return;
    }
    QByteArray bytes = encodeProfile(m_savedProfile);
    const bool written = m_secretStore
                             ->write(invoiceProfileSecretService(), m_accountService->accountScopeForBackendService(),
                                     bytes)
                             .ok;
    // The store answers synchronously, so the encoded bytes have served their purpose here,
    // whether or not the write succeeded.
    SecretText::wipe(bytes);
    if (written)
        Q_EMIT invoiceMessageChanged(QStringLiteral("开票信息已保存到系统安全存储"), false);
    else
        Q_EMIT invoiceMessageChanged(QStringLiteral("开票信息保存失败，仅在本次运行有效"), true);
}

void InvoiceService::clearProfile()
{
    m_savedProfile = InvoiceProfile();
    Q_EMIT profileChanged(m_savedProfile);
    if (storeUsable() && m_accountService->isAuthenticated())
        m_secretStore->remove(invoiceProfileSecretService(), m_accountService->accountScopeForBackendService());
    Q_EMIT invoiceMessageChanged(QStringLiteral("开票信息已清除"), false);
}

void InvoiceService::loadProfile()
{
    // Starts from an empty profile, so no way out below leaves the last account's data behind.
    m_savedProfile = InvoiceProfile();
    if (!storeUsable() || !m_accountService->isAuthenticated()) {
        Q_EMIT profileChanged(m_savedProfile);
        return;
    }
    const QString account = m_accountService->accountScopeForBackendService();
    CommerceResult<QByteArray> read = m_secretStore->read(invoiceProfileSecretService(), account);
    // A missing item is normal for an account that has saved nothing, so a failed read gives an
    // empty profile and no message.
    if (!read.ok) {
        Q_EMIT profileChanged(m_savedProfile);
        return;
    }
    // Parsed before the wipe, as the document keeps its own copy of the text. Broken JSON gives a
    // null document, for which isObject is false.
    const QJsonDocument document = QJsonDocument::fromJson(read.value);
    SecretText::wipe(read.value);
    if (document.isObject()) {
        m_savedProfile = decodeProfile(document.object());
        Q_EMIT profileChanged(m_savedProfile);
        return;
    }
    // Data that is not a JSON object, such as [] or cut-off text, is removed so that later loads
    // do not meet it and warn again.
    m_secretStore->remove(invoiceProfileSecretService(), account);
    Q_EMIT profileChanged(m_savedProfile);
    Q_EMIT invoiceMessageChanged(QStringLiteral("已清理无效的开票信息"), true);
}

void InvoiceService::resetForAccountChange()
{
    ++m_availableOrdersSerial;
    ++m_recordsSerial;
    ++m_submitSerial;
    ++m_detailSerial;
    m_eligibleOrders = InvoiceAvailableOrders();
    m_recordList.clear();
    m_savedProfile = InvoiceProfile();
    // The replies outdated above will no longer clear their busy flags, so that is done here, with
    // a signal just for those that were set. The flag falls before its signal, so a slot reading
    // it sees false.
    const auto settle = [this](bool &flag, void (InvoiceService::*changed)(bool)) {
        if (!flag)
            return;
        flag = false;
        Q_EMIT(this->*changed)(false);
    };
    settle(m_availableOrdersLoading, &InvoiceService::availableOrdersLoadingChanged);
    settle(m_recordsLoading, &InvoiceService::recordsLoadingChanged);
    settle(m_submitInFlight, &InvoiceService::submittingChanged);
    settle(m_detailLoading, &InvoiceService::detailLoadingChanged);
    // The lists and the profile were emptied before the first signal of this method, so its slots
    // find no values of the old account.
    Q_EMIT availableOrdersChanged(m_eligibleOrders);
    Q_EMIT recordsChanged(m_recordList);
    Q_EMIT profileChanged(m_savedProfile);
}

} // namespace TelvoCommerce
