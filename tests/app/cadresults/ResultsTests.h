#pragma once

#include <QObject>

#include <memory>

// The test objects of test_app_cadresults, one per file.
std::unique_ptr<QObject> makeTaskEndsTest();
std::unique_ptr<QObject> makeTaskEdgesTest();
std::unique_ptr<QObject> makeAccountSwitchTest();
