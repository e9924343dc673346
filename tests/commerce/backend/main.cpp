/*
 * Runs the commerce backend tests in one process and supplies the request helpers that the test
 * files share. The helpers build backend options for a base address, send one raw request and wait
 * for its answer, and turn JSON into compact text for comparison. main creates the application
 * object first, collects the test objects from their factories in one vector and hands them to the
 * common runner, whose result becomes the exit code.
 */
#include "CommerceTests.h"
#include "BillingTests.h"
#include "FakeBackendTests.h"

#include "support/TestSupport.h"
#include "support/EventWait.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <vector>

TelvoCommerce::HttpCommerceBackendOptions commerceOptions(const QUrl &base)
{
    return TelvoCommerce::HttpCommerceBackend::applicationOptions(base.toString(), kAppKey);
}

Sent sendRequest(TelvoCommerce::HttpCommerceBackend &backend, const QString &path,
                 TelvoCommerce::HttpCommerceBackend::Method method, const QString &token, const QJsonObject &body)
{
    Sent sent;
    const QMetaObject::Connection observed = QObject::connect(
        &backend, &TelvoCommerce::ICommerceBackend::connectivityObserved,
        [&sent](const TelvoCommerce::BackendConnectivityObservation &o) { sent.observations.append(o); });
    backend.request(path, method, token, body, [&sent](TelvoCommerce::CommerceResult<QJsonValue> result) {
        sent.result = std::move(result);
        sent.delivered = true;
    });
    // A missing answer shows as sent.delivered false.
    static_cast<void>(QTest::qWaitFor([&sent] { return sent.delivered; }, TestSupport::kEventWaitMs));
    // The observer writes into the local sent, so the connection has to end before the function
    // returns.
    QObject::disconnect(observed);
    return sent;
}

// QJsonDocument holds an object or an array at its top, so a scalar is wrapped: 5 becomes [5].
// Object keys come out sorted, which lets tests compare whole bodies as text.
QByteArray compactJson(const QJsonValue &value)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    for (auto make : {makeLeaseTest, makePaymentFormTest, makeRechargeTest, makeInvoiceTest, makeBillingTest,
                      makeBillingToolTest})
        tests.push_back(make());
    tests.push_back(makeReadersTest());
    tests.push_back(makeTransportTest());
    tests.push_back(makeDeliveryTest());
    tests.push_back(makeCommerceToolTest());
    tests.push_back(makeAccountReadersTest());
    tests.push_back(makeAccountEndpointsTest());
    tests.push_back(makeCommerceToolCallsTest());
    tests.push_back(makeFakeAccountTest());
    tests.push_back(makeFakeCommerceTest());
    tests.push_back(makeFakeContractTest());
    tests.push_back(makeStandinTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
