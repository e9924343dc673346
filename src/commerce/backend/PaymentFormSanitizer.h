#pragma once

#include "commerce/backend/CommerceRecords.h"

namespace TelvoCommerce {

// Validates a payment form received from the service and rebuilds a page of
// our own from it: one form with the same https target and method, only
// hidden fields (HTML-escaped), no script, and a Content-Security-Policy that
// allows nothing but submitting to the target's origin. The page is the only
// HTML ever shown from a payment form. The form is read as the HTML tokenizer
// reads it: nothing inside comments or the text of script-like elements, each
// attribute whole (an address inside another attribute is no address), and
// every value submitted exactly as written, its character references decoded.
// Pure and reentrant.
SanitizedPaymentForm sanitizePaymentForm(const QString &form);

} // namespace TelvoCommerce
