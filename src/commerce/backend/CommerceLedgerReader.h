#pragma once

#include "commerce/backend/CommerceRecords.h"

#include <QJsonObject>
#include <QJsonValue>

// Reader of the points ledger replies. The service's entries come in many
// shapes: every field has several names and the category is found by text
// rules over the entry's words. Never fails; what is missing keeps its
// default.
namespace TelvoCommerce {

// The query of one ledger page: "page" (at least 1), "pageSize" (1..100),
// "aggregation", then the filters that are set; fully encoded.
QString ledgerQueryText(const LedgerQuery &query);

// One page of a reply; `query` is kept as passed.
LedgerPage parseLedgerPage(const QJsonValue &reply, const LedgerQuery &query);

// One ledger entry.
LedgerRecord parseLedgerRecord(const QJsonObject &entry);

// A count as shown: without sign, whole numbers as digits, else up to six
// decimals without trailing zeros.
QString ledgerCountText(double number);

} // namespace TelvoCommerce
