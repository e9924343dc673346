#pragma once

// Readers of the lease, recharge, invoice and billing replies. Pure functions
// over the data value the transport hands over; they never fail, and what
// they cannot read keeps the record's default.

#include "commerce/backend/CommerceRecords.h"
#include "commerce/backend/CommerceResult.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>

#include <optional>

namespace TelvoCommerce {

// --- Credential lease --------------------------------------------------------

// The chat-completions URL from the text the service gave: trailing "/"
// dropped; "/chat/completions" added to a bare host or a path ending "/v1".
QUrl chatCompletionsUrlFromText(QString text);
AiBudgetPolicy readAiBudgetPolicy(const QJsonObject &policy);
// The lease; a reply without expiry expires 43200 s after `now`. The key is
// empty when the reply held none (the operation then fails).
// serviceTime: the service's clock when it answered (its Date header),
// taken as the issue time when the reply tells none; invalid when unknown.
DeepSeekCredentialLease readCredentialLease(const QJsonValue &reply, const QDateTime &now,
                                            const QDateTime &serviceTime = {});

// --- Catalog, orders and payment ---------------------------------------------

// Cents from decimal text with integer arithmetic, half away from zero:
// "1.005" gives 101, "1,299" gives 129900. nullopt when it is no number or
// out of 64 bits.
std::optional<qint64> centsFromYuanText(const QString &text);
// The amount of an object in cents: a cents key when one holds a number, else
// the yuan keys; 0 when neither can be read.
qint64 jsonAmountCents(const QJsonValue &object);

CommerceOrderStatus orderStatusFromText(const QString &text);
CommerceOrder readCommerceOrder(const QJsonValue &object, ProductKind kind, const QString &fallbackId);
CommerceCatalog readCommerceCatalog(const QJsonValue &reply);
// Listed orders newest first; entries without an id dropped. Every entry
// counts as paid unless its status says in so many words that it is not.
QList<CommerceOrder> readCommerceOrders(const QJsonValue &reply);
// Whether a host is the pattern or one of its subdomains (pattern trimmed,
// leading dots dropped, letter case ignored).
bool paymentHostMatches(const QString &host, const QString &pattern);

// --- Invoices ----------------------------------------------------------------

InvoiceEligibleOrder readInvoiceEligibleOrder(const QJsonValue &entry);
InvoiceAvailableOrders readInvoiceAvailableOrders(const QJsonValue &reply);
InvoiceRecord readInvoiceRecord(const QJsonValue &record);
QList<InvoiceRecord> readInvoiceRecords(const QJsonValue &reply);
// The request body of an application, or the failure of its first bad field.
struct InvoiceApplicationCheck
{
    QJsonObject body;
    CommerceError error; // empty code: valid
};
InvoiceApplicationCheck checkInvoiceApplication(const InvoiceApplication &application);
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper case).
QString invoicePathSegment(const QString &requestId);

// --- Billing -----------------------------------------------------------------

QString billingSceneKey(const UsageDescriptor &usage);
// The trimmed key when at most 64 characters, else "d-" and the first 32 hex
// digits of its SHA-256.
QString settlementRequestId(const QString &idempotencyKey);
QJsonObject billingEstimateBody(const UsageDescriptor &usage);
QJsonObject billingSettlementBody(const UsageDescriptor &usage, const QString &idempotencyKey);
BillingEstimate readBillingEstimate(const QJsonValue &reply, qint64 requestedUnits);
BillingSettlement readBillingSettlement(const QJsonValue &reply, qint64 requestedUnits, const QString &idempotencyKey);

} // namespace TelvoCommerce
