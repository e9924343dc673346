/*
 * Factories for the update test objects, which main collects and runs.
 */
#pragma once

#include <QObject>

#include <memory>

std::unique_ptr<QObject> makeUpdateRulesTest();
std::unique_ptr<QObject> makeUpdateCheckTest();
std::unique_ptr<QObject> makeStartupPopupsTest();
