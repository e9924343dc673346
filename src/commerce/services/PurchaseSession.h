#pragma once

#include "commerce/backend/CommerceRecords.h"

#include <QMetaType>

namespace TelvoCommerce {

// What the payment dialog needs to take one payment: the created order and
// its payment intent, both completed from the chosen plan.
struct PurchaseSession
{
    CommerceOrder order;
    PaymentIntent intent;
};

} // namespace TelvoCommerce

Q_DECLARE_METATYPE(TelvoCommerce::PurchaseSession)
