#pragma once

#include "app/window/MainWindow.h"
#include "support/CommerceStandin.h"

#include <QByteArray>
#include <QJsonObject>

#include <memory>

class QLabel;

// The build settings of these tests: the product site on a reserved name,
// the commerce service at `standin` (or at `baseUrl` with `appKey`).
BuildSettings updateTestSettings(const CommerceStandin *standin);

// The test program's keyring (the platform secret store).
TelvoCommerce::ISecretStore *updateTestKeyring();

// A window on the offline backend and the test program's keyring, shown,
// active, its first sign-in dialog closed and its automatic update check
// (1800 ms after construction) finished.
std::unique_ptr<MainWindow> openUpdateWindow(const BuildSettings &settings, bool waitForAutomaticCheck = true);

// A 200 reply of the commerce envelope around `manifest`.
LoopbackHttpsServer::Reply manifestReply(const QJsonObject &manifest, int delayMs = 0);

// Requests of the stand-in to the update route.
QList<LoopbackHttpsServer::Request> updateRequests(CommerceStandin &standin);

// The dialog's parts by object name.
QLabel *dialogLabel(MainWindow &window, const char *name);
QPushButton *dialogButton(MainWindow &window, const char *name);
QString statusTitle(MainWindow &window);
QString statusMessage(MainWindow &window);
