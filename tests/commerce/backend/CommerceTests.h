#pragma once

#include "commerce/backend/HttpCommerceBackend.h"
#include "support/LoopbackHttpsServer.h"
#include "support/TestSupport.h"

#include <QJsonDocument>
#include <QObject>
#include <QTest>

#include <memory>

// Production base URLs carry a path; the tests' service sits under this one.
inline const QByteArray kPrefix = QByteArrayLiteral("/relayhub/proxy");
inline const QString kAppKey = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// The options of the application pointed at `base`.
TelvoCommerce::HttpCommerceBackendOptions commerceOptions(const QUrl &base);

struct Sent
{
    bool delivered = false;
    TelvoCommerce::CommerceResult<QJsonValue> result;
    QList<TelvoCommerce::BackendConnectivityObservation> observations;
};

// Sends one request and waits (up to 20 s) for its result and observations.
Sent sendRequest(TelvoCommerce::HttpCommerceBackend &backend, const QString &path,
                 TelvoCommerce::HttpCommerceBackend::Method method = TelvoCommerce::HttpCommerceBackend::Method::Get,
                 const QString &token = {}, const QJsonObject &body = {});

QByteArray compactJson(const QJsonValue &value);

// commercetool run against `base`; the key and kToken (in "TEST_COMMERCE_TOKEN")
// reach it only through the environment.
extern const QByteArray kToken;
TestSupport::ProcessResult runTool(const QUrl &base, const QStringList &args, const QStringList &env = {},
                                   bool trustRunCa = true);

std::unique_ptr<QObject> makeTransportTest();
std::unique_ptr<QObject> makeDeliveryTest();
std::unique_ptr<QObject> makeReadersTest();
std::unique_ptr<QObject> makeCommerceToolTest();
std::unique_ptr<QObject> makeAccountReadersTest();
std::unique_ptr<QObject> makeAccountEndpointsTest();
std::unique_ptr<QObject> makeCommerceToolCallsTest();
