#pragma once

#include "support/ScriptedTranslator.h"
#include "records/TranslationTypes.h"

#include <QObject>
#include <QString>

#include <memory>

// The test objects of the translate stage and its repairs, run one after
// another by main().
std::unique_ptr<QObject> makeRepairContextTest();
std::unique_ptr<QObject> makeRepairTest();
std::unique_ptr<QObject> makeReportTest();
std::unique_ptr<QObject> makeTranslateStageTest();
std::unique_ptr<QObject> makeTranslateDrawingTest();

TranslationRequest repairRequest(const QString &id, const QString &text, const QString &source,
                                 const QString &target, const QString &context = {});
