#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

std::unique_ptr<QObject> makeSecretStoreTest();
std::unique_ptr<QObject> makeAccountSessionTest();
std::unique_ptr<QObject> makeAccountProfileTest();
std::unique_ptr<QObject> makeWechatLoginTest();
std::unique_ptr<QObject> makeAccountHttpsTest();
std::unique_ptr<QObject> makeAccountToolTest();
std::unique_ptr<QObject> makeBillingOutboxTest();
std::unique_ptr<QObject> makeStartupMessageStoreTest();
std::unique_ptr<QObject> makePhoneBindingPromptTest();
std::unique_ptr<QObject> makeConnectivityMonitorTest();
std::unique_ptr<QObject> makeInvoiceServiceTest();
std::unique_ptr<QObject> makeRechargeServiceTest();
std::unique_ptr<QObject> makeServiceToolTest();
std::unique_ptr<QObject> makeBillingServiceTest();
std::unique_ptr<QObject> makeLeaseServiceTest();
std::unique_ptr<QObject> makeBillingServiceToolTest();

// A service name no other test process uses (parallel tests share a keyring).
QString uniqueSecretService(const QString &label);

// secret-tool with the given arguments; its standard output.
QByteArray secretTool(const QStringList &args, const QByteArray &input = {}, int *exitCode = nullptr);

// Runs this test program again under its own D-Bus session (with a fresh
// gnome-keyring when withKeyring) and returns what the child printed.
QByteArray runChildSession(const QString &mode, bool withKeyring);

// The child modes, answered in main() before any test runs.
int runLockedKeyringChild();
int runNoProviderChild();
// Settles `count` operations of `scope` on the outbox file; prints how many.
int runOutboxChild(const QString &path, const QString &scope, int count);
// Stores one row, moves it to IN_FLIGHT, prints "in-flight" and lives until
// its standard input closes or it is killed: a live sender of that row.
int runInFlightHolderChild(const QString &path, const QString &scope, const QString &key);
// Signs in to the stand-in and settles one operation after another (named
// PREFIX-0, PREFIX-1, ...) on the outbox in dataDir until killed.
int runSettleLoopChild(const QString &baseUrl, const QString &dataDir, const QString &prefix);
