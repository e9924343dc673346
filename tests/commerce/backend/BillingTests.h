#pragma once

// Helpers of the lease, recharge, invoice and billing tests.

#include "CommerceTests.h"
#include "support/EventWait.h"

#include <QJsonArray>
#include <QJsonObject>

#include <functional>
#include <memory>

// Runs one operation and waits (up to 20 s) for its callback; `calls` counts
// how often it ran.
template <typename T>
TelvoCommerce::CommerceResult<T> awaitResult(
    const std::function<void(TelvoCommerce::CommerceCallback<T>)> &operation, int *calls = nullptr)
{
    auto count = std::make_shared<int>(0);
    auto result = std::make_shared<TelvoCommerce::CommerceResult<T>>();
    operation([count, result](TelvoCommerce::CommerceResult<T> r) {
        *result = std::move(r);
        ++*count;
    });
    static_cast<void>(QTest::qWaitFor([count] { return *count > 0; }, TestSupport::kEventWaitMs));
    QTest::qWait(5); // a second call would show here
    if (calls)
        *calls = *count;
    return *result;
}

// A loopback service under the production-like path prefix.
inline LoopbackHttpsServer::Options prefixedServerOptions()
{
    LoopbackHttpsServer::Options options;
    options.pathPrefix = kPrefix;
    return options;
}

// JSON written with single quotes, which moc's scanner reads safely.
inline QByteArray j(const char *json)
{
    return QByteArray(json).replace('\'', '"');
}

// The one JSON value `json` spells.
inline QJsonValue value(const QByteArray &json)
{
    return QJsonDocument::fromJson("[" + json + "]").array().first();
}

// The body of a logged request as a JSON object.
inline QJsonObject requestBody(const LoopbackHttpsServer::Request &request)
{
    return QJsonDocument::fromJson(request.body).object();
}

std::unique_ptr<QObject> makeLeaseTest();
std::unique_ptr<QObject> makePaymentFormTest();
std::unique_ptr<QObject> makeRechargeTest();
std::unique_ptr<QObject> makeInvoiceTest();
std::unique_ptr<QObject> makeBillingTest();
std::unique_ptr<QObject> makeBillingToolTest();
