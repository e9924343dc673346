#pragma once

#include "commerce/backend/CommerceRecords.h"

#include <QObject>
#include <QString>

#include <memory>

std::unique_ptr<QObject> makePageCountTest();
std::unique_ptr<QObject> makeDocumentMeterTest();
std::unique_ptr<QObject> makeCadMeterTest();
std::unique_ptr<QObject> makeShadowObserverTest();
std::unique_ptr<QObject> makeShadowWriterTest();
std::unique_ptr<QObject> makeMeterToolTest();

namespace BillingTestSupport {

// Thresholds of 1000 characters for every scene, version "policy-test".
TelvoCommerce::BillingMeterPolicy policy(qint64 threshold = 1000);
// The product's CAD protection rules.
QString protectionRules();
// Runs a script of tests/billing/meter with Debian's python; fails the test on error.
QByteArray runScript(const QString &script, const QStringList &args, int timeoutMs = 300000);

} // namespace BillingTestSupport
