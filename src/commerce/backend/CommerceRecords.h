#pragma once

// The records the commerce operations carry. Plain copyable values; what the
// service did not send keeps the default given here.

#include "commerce/backend/UsageDescriptor.h"
#include "records/AiBudgetPolicy.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUrl>

namespace TelvoCommerce {

// --- Sign-in and session -----------------------------------------------------

enum class AuthMode : int { PasswordLogin = 0, SmsLogin = 1, Register = 2, ResetPassword = 3 };

// One sign-in attempt as the dialog fills it.
struct AuthRequest
{
    AuthMode mode = AuthMode::PasswordLogin;
    QString account;
    QString mobile;   // without country code
    QString password; // for ResetPassword the new password
    QString nickname;
    QString code;     // SMS verification code
};

// --- Account profile ---------------------------------------------------------

enum class AuthenticationProvider : int { Unspecified = 0, Password = 1, Sms = 2, Register = 3, Wechat = 4 };

struct BindPhoneRewardPrompt
{
    bool present = false;
    bool enabled = false;
    bool shouldShow = false;
    qint64 freeQuotaPower = 0; // at least 0

    bool operator==(const BindPhoneRewardPrompt &) const = default;
};

// Characters that make one billed page; 0 when the service gave no usable limit.
struct BillingMeterPolicy
{
    qint64 cadCharsPerPage = 0;
    qint64 documentCharsPerPage = 0;
    qint64 excelCharsPerPage = 0;
    QString version;
    QDateTime takenAt; // UTC, when the profile was parsed

    bool operator==(const BillingMeterPolicy &) const = default;
};

struct AccountProfile
{
    QString userId;
    QString username;
    QString nickname;
    QString email;
    QString gender = QStringLiteral("保密");
    QString phone;
    AuthenticationProvider authenticationProvider = AuthenticationProvider::Unspecified;
    BindPhoneRewardPrompt bindPhoneRewardPrompt;
    qint64 balancePoints = 0;
    qint64 documentPowerPerPage = -1; // -1: not given
    qint64 excelPowerPerA4Page = -1;
    qint64 cadPowerPerPage = -1;
    qint64 pdfPowerPerPage = -1;
    BillingMeterPolicy meterPolicy;

    bool operator==(const AccountProfile &) const = default;
};

// A signed-in session; a delivered one always has a token.
struct AccountSession
{
    QString accessToken;
    QDateTime expiresAt; // UTC; invalid when the service named no expiry
    AccountProfile profile;
};

// --- Start-up messages and account fields ------------------------------------

enum class StartupMessageFrequency : int { Once = 0, Daily = 1, Always = 2 };

struct AppStartupMessage
{
    QString id;
    QString title;
    QString message;
    QString buttonText;
    QUrl buttonUrl;
    QDateTime startsAt;  // UTC; invalid: no start
    QDateTime expiresAt; // UTC; invalid: no end
    StartupMessageFrequency frequency = StartupMessageFrequency::Once;
    int priority = 0;    // higher is shown first
    QDateTime receivedAt; // filled by the start-up message store
};

struct AccountFieldUpdate
{
    QString userId; // empty when the reply names none
    QString value;  // the new value as sent (trimmed)
};

// --- Points ledger -----------------------------------------------------------

enum class LedgerFilter : int { All = 0, Translation = 1, Recharge = 2, Adjustment = 4 };
enum class LedgerDateFilter : int { All = 0, Today = 1, Month = 2, Week = 3 };

struct LedgerQuery
{
    int page = 1; // from 1
    int pageSize = 30;
    LedgerFilter filter = LedgerFilter::All;
    LedgerDateFilter dateFilter = LedgerDateFilter::All;
    QString keyword;
};

struct LedgerRecord
{
    QString id;
    QDateTime occurredAt; // UTC
    LedgerFilter category = LedgerFilter::Adjustment;
    QString categoryLabel;
    QString quantityText;
    qint64 billablePageCount = -1; // -1: the entry does not tell
    qint64 plannedFileCount = -1;
    qint64 completedFileCount = -1;
    qint64 failedFileCount = -1;
    qint64 pointsDelta = 0;
    qint64 balanceAfter = 0;
    QString description;
};

struct LedgerPage
{
    LedgerQuery query; // as passed, not the clamped wire values
    QList<LedgerRecord> records;
    qint64 balance = 0;
    qint64 todayExpense = 0;
    qint64 monthExpense = 0;
    qint64 latestExpense = 0;
    int total = 0;
    bool hasMore = false;
};

// --- Credential lease --------------------------------------------------------

// The values of AiBudgetPolicy::enforcementMode.
enum class AiBudgetEnforcementMode : int { Off = 0, Shadow = 1, Enforce = 2 };

struct DeepSeekCredentialLease
{
    QByteArray apiKey; // UTF-8
    QUrl chatCompletionsUrl;
    QString model;
    QString keyName;   // display only
    QDateTime expiresAt; // UTC
    // The service's time when it issued the lease (the reply's own field or
    // its Date header), UTC; invalid when it told none. The lease's life is
    // expiresAt less this, whatever the local clock says.
    QDateTime issuedAt;
    QString accountScope;
    quint64 generation = 0; // written by the lease service, never read from a reply
    QString keyAlias;
    QString poolId;
    AiBudgetPolicy policy;
};

// --- Points catalog, orders and payment --------------------------------------

enum class ProductKind : int { PointsRecharge = 0 };
enum class CommerceOrderStatus : int { Pending = 0, Paid = 1, Closed = 2, Failed = 3 };

struct CommercePlan
{
    QString id;
    QString name;
    qint64 amountCents = 0;
    qint64 points = 0;
    qint64 bonusPoints = 0;
    int validityDays = 0;
    bool canPurchase = true;
    QString restrictionMessage;
    int payType = 1;
};

struct CommerceCatalog
{
    QList<CommercePlan> plans; // in reply order
};

struct PurchaseRequest
{
    ProductKind kind = ProductKind::PointsRecharge;
    QString planId;
    int payType = 1;
};

struct CommerceOrder
{
    QString id;
    QString orderNumber;
    ProductKind kind = ProductKind::PointsRecharge;
    QString planId;
    QString displayName;
    qint64 amountCents = 0;
    CommerceOrderStatus status = CommerceOrderStatus::Pending;
    QDateTime createdAt; // UTC
    QDateTime paidAt;    // UTC
};

struct PaymentIntent
{
    QString orderId;
    QString orderNumber;
    qint64 amountCents = 0;
    QUrl paymentUrl;
    QString paymentForm; // only filled after it passed the payment checks
    QUrl paymentFormAction;
    QDateTime expiresAt; // UTC
    bool localTest = false; // made up by the offline backend
};

// The payment page rebuilt from a payment form: an empty error means success.
struct SanitizedPaymentForm
{
    QUrl action;
    QByteArray html; // UTF-8
    QString error;
};

// --- Invoices ----------------------------------------------------------------

enum class InvoiceOrderType : int { Recharge = 0 }; // wire "RECHARGE"
enum class InvoiceRecordStatus : int { Pending = 0, Processing = 1, Invoiced = 2, Sent = 3, Rejected = 4, Cancelled = 5 };

struct InvoiceEligibleOrder
{
    InvoiceOrderType orderType = InvoiceOrderType::Recharge;
    QString orderId;
    QString orderNo;
    QString displayName;
    qint64 amountCents = 0;
    QDateTime paidAt; // UTC
};

struct InvoiceAvailableOrders
{
    QList<InvoiceEligibleOrder> rechargeOrders; // in reply order
};

struct InvoiceApplicationItem
{
    InvoiceOrderType orderType = InvoiceOrderType::Recharge;
    QString orderId;
};

struct InvoiceApplication
{
    QString email;
    int invoiceType = 0; // 0 personal ("PERSONAL"), 1 company ("COMPANY")
    QString title;
    QString taxNo;
    QString remark;
    QList<InvoiceApplicationItem> items; // in the user's order
};

struct InvoiceRecord
{
    QString id;
    QString requestNo;
    qint64 amountCents = 0;
    InvoiceRecordStatus status = InvoiceRecordStatus::Pending;
    QDateTime createdAt; // UTC
    int invoiceType = 0;
    QString email;
    QString title;
    QString taxNo;
    QString remark;
    QString rejectReason;
    QDateTime sentAt; // UTC
    QList<InvoiceEligibleOrder> items;
};

// --- Billing estimate and settlement -----------------------------------------

struct BillingEstimate
{
    qint64 units = 0;
    qint64 estimatedPower = 0;
    qint64 currentBalance = 0; // 0 when the reply had no balance
    qint64 balanceAfter = 0;
    bool balanceKnown = false;
    bool canAfford = false;
    QString reason;

    bool operator==(const BillingEstimate &) const = default;
};

// status: 0 nothing charged, 1 settled, 2 queued for a retry, 3 waiting for
// the same account to sign in again, 4 rejected. 0 and 1 are done, 2 and 3
// deferred.
struct BillingSettlement
{
    int status = 0;
    QString idempotencyKey;
    qint64 chargedPower = 0;
    qint64 remainingBalance = 0; // meaningful only with hasRemainingBalance
    bool hasRemainingBalance = false;
    QString serverRecordId;

    bool operator==(const BillingSettlement &) const = default;
};

} // namespace TelvoCommerce

Q_DECLARE_METATYPE(TelvoCommerce::CommerceCatalog)
Q_DECLARE_METATYPE(TelvoCommerce::CommerceOrder)
Q_DECLARE_METATYPE(TelvoCommerce::InvoiceAvailableOrders)
Q_DECLARE_METATYPE(TelvoCommerce::InvoiceApplication)
Q_DECLARE_METATYPE(TelvoCommerce::InvoiceRecord)
Q_DECLARE_METATYPE(TelvoCommerce::BillingEstimate)
Q_DECLARE_METATYPE(TelvoCommerce::BillingSettlement)
