#pragma once

#include "commerce/backend/CommerceRecords.h"

namespace TelvoCommerce {

// Validates a payment form received from the service and rebuilds a page of
// our own from it: one form with the same https target and method, only
// hidden fields (HTML-escaped), no script, and a Content-Security-Policy that
// allows nothing but submitting to the target's origin. The page is the only
// HTML ever shown from a payment form. Pure and reentrant.
SanitizedPaymentForm sanitizePaymentForm(const QString &form);

} // namespace TelvoCommerce
