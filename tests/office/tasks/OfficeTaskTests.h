/*
 * Factories that hand each office task test object to the caller, which owns it.
 */
#pragma once

#include <QObject>

#include <memory>

std::unique_ptr<QObject> makeDocumentSchedulerTest();
std::unique_ptr<QObject> makeDocumentBatchPlannerTest();
std::unique_ptr<QObject> makeOfficeBatchToolTest();
