#pragma once

#include <QObject>

#include <memory>

std::unique_ptr<QObject> makeStartupTraceTest();
std::unique_ptr<QObject> makeSmokeTest();
std::unique_ptr<QObject> makeOdaGuideTest();

// Before the application object: offscreen Chromium without GPU. The guide's
// fixture site is a *.localhost name on the loopback server, whose
// certificate Chromium would refuse: tests only ignore certificate errors.
void prepareEmbeddedBrowser();
