#pragma once

#include "product/BuildSettings.h"

#include <QString>
#include <QUrl>

// The packaging self-test of the embedded browser ("--webengine-smoke-test"):
// loads a tiny page into an off-screen view, runs the payment resolver's
// snapshot script in it and draws a payment QR code from what it reports.
// Needs the application object; runs an event loop on the GUI thread.
enum WebEngineSmokeTestCode {
    SmokeTestPassed = 0,
    SmokeTestTimedOut = 20,  // no result within the time limit
    SmokeTestLoadFailed = 21,
    SmokeTestNoQrCode = 22,  // the script's link gave no QR image
};

struct WebEngineSmokeTestOptions
{
    QString pageHtml;   // empty: webEngineSmokeTestPage(settings)
    QUrl pageUrl;       // when valid, loaded instead of the HTML
    QString script;     // empty: TelvoCommerce::paymentResolverSnapshotScript()
    int timeoutMs = 15000;
};

QString webEngineSmokeTestPage(const BuildSettings &settings);

// The exit code of the first handler that ends the loop.
int runWebEngineSmokeTest(const BuildSettings &settings, const WebEngineSmokeTestOptions &options = {});
