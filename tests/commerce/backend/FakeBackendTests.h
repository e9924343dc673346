#pragma once

#include "commerce/backend/FakeCommerceBackend.h"
#include "support/EventWait.h"

#include <QTest>

#include <functional>
#include <memory>

// Runs one operation of a backend and waits (up to 5 s) for its result. A
// result that never arrives, or arrives inside the call, reads as a failure
// with the code "NOT_DELIVERED".
template <typename T>
TelvoCommerce::CommerceResult<T> awaitDelivered(const std::function<void(TelvoCommerce::CommerceCallback<T>)> &call)
{
    auto result = std::make_shared<TelvoCommerce::CommerceResult<T>>();
    auto delivered = std::make_shared<int>(0);
    call([result, delivered](TelvoCommerce::CommerceResult<T> r) {
        *result = std::move(r);
        ++*delivered;
    });
    const bool insideCall = *delivered != 0;
    static_cast<void>(QTest::qWaitFor([delivered] { return *delivered > 0; }, TestSupport::kEventWaitMs));
    if (insideCall || *delivered != 1)
        return TelvoCommerce::CommerceResult<T>::failure(QStringLiteral("NOT_DELIVERED"), {}, false, false);
    return *result;
}

// Signs in to the demo account by its key and returns the token.
QString demoToken(TelvoCommerce::FakeCommerceBackend &backend);

std::unique_ptr<QObject> makeFakeAccountTest();
std::unique_ptr<QObject> makeFakeCommerceTest();
std::unique_ptr<QObject> makeFakeContractTest();
std::unique_ptr<QObject> makeStandinTest();
