#pragma once

#include <QObject>

#include <memory>

// The test objects of test_app_cadrun, one per file.
std::unique_ptr<QObject> makeCadRunRecordsTest();
std::unique_ptr<QObject> makeCadRunStateTest();
std::unique_ptr<QObject> makeCadRunResultsTest();
std::unique_ptr<QObject> makeCadRunWindowTest();
std::unique_ptr<QObject> makeCadRunDriveTest();

// The second process of the held-folder test: the converter's start-up
// maintenance as another instance runs it, with no age grace.
inline constexpr char kOdaMaintenanceSwitch[] = "--run-oda-maintenance";
