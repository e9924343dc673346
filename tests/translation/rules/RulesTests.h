/*
 * Lets several test sources share one program: each hands out its test object through a factory,
 * and the two builders spare the cases from filling in fields that do not matter to them.
 */
#pragma once

#include "records/TextEntity.h"
#include "records/CorrectionTypes.h"

#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>

// The test objects of the rule processing, run one after another by main().
std::unique_ptr<QObject> makeRuleEngineTest();
std::unique_ptr<QObject> makeConfidenceEvaluatorTest();
std::unique_ptr<QObject> makeProcessorsTest();

TextEntity makeEntity(const QString &id, const QString &text, const QString &layer = QStringLiteral("0"),
                      const QString &style = QStringLiteral("STANDARD"));

// A rule without a userId also applies in a named user's pass.
CorrectionRule makeRule(const QString &id, const QString &conditionType, const QVariant &conditionValue,
                        const QString &actionType, const QVariant &actionValue, int priority = 0,
                        const QString &userId = QString());
