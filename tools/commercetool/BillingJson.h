#pragma once

#include "commerce/backend/CommerceRecords.h"
#include "commerce/backend/UsageDescriptor.h"

#include <QJsonObject>
#include <QMultiMap>
#include <QString>

// The JSON forms of the billing records and the usage options (--scene,
// --custom-scene, --units, --chars) of the "call" commands, for the billing
// service commands to print and read alike.
namespace CommerceTool {

QJsonObject estimateJson(const TelvoCommerce::BillingEstimate &estimate);
QJsonObject settlementJson(const TelvoCommerce::BillingSettlement &settlement);
// The key as "[redacted]" with its length in "apiKeyBytes".
QJsonObject leaseJson(const TelvoCommerce::DeepSeekCredentialLease &lease);
// Option name (without "--") to value; false with a usage error text.
bool readUsageOptions(const QMultiMap<QString, QString> &values, TelvoCommerce::UsageDescriptor *usage,
                      QString *error);

} // namespace CommerceTool
