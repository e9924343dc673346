#pragma once

// The commerce stand-in's wire forms: records of the offline backend written
// as the service's reply values (one plain key per field, times in ISO 8601
// UTC), and request bodies and queries read back into records. Used by
// CommerceStandin only.

#include "commerce/backend/CommerceRecords.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrlQuery>

namespace CommerceStandinWire {

using namespace TelvoCommerce;

// Sign-in reply: {"token","expiresAt","user":{...},"billingRule":{...}} and
// the prices and prompt beside them.
QJsonObject session(const AccountSession &session);
QJsonObject profile(const AccountProfile &profile);
QJsonObject fieldUpdate(const AccountFieldUpdate &update);
QJsonObject ledgerPage(const LedgerPage &page);
QJsonObject lease(const DeepSeekCredentialLease &lease);
QJsonObject catalog(const CommerceCatalog &catalog);
QJsonObject order(const CommerceOrder &order);
QJsonObject orders(const QList<CommerceOrder> &orders);
QJsonObject paymentIntent(const PaymentIntent &intent);
QJsonObject invoiceAvailableOrders(const InvoiceAvailableOrders &available);
QJsonObject invoiceRecord(const InvoiceRecord &record);
QJsonObject invoiceRecords(const QList<InvoiceRecord> &records);
QJsonObject estimate(const BillingEstimate &estimate);
QJsonObject settlement(const BillingSettlement &settlement);

LedgerQuery ledgerQuery(const QUrlQuery &query);
// The usage of an estimate or settlement body; the settlement's "requestId"
// becomes the operation id.
UsageDescriptor usage(const QJsonObject &body);
InvoiceApplication invoiceApplication(const QJsonObject &body);

} // namespace CommerceStandinWire
