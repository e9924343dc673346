/*
 * Defines the record builders shared by the rule tests and runs the three test objects in one
 * process. What runTestObjects returns becomes the exit code.
 */
#include "RulesTests.h"

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QTest>

#include <vector>

TextEntity makeEntity(const QString &id, const QString &text, const QString &layer, const QString &style)
{
    TextEntity entity;
    entity.id = id;
    entity.text = text;
    entity.layer = layer;
    entity.style = style;
    return entity;
}

CorrectionRule makeRule(const QString &id, const QString &conditionType, const QVariant &conditionValue,
                        const QString &actionType, const QVariant &actionValue, int priority,
                        const QString &userId)
{
    CorrectionRule rule;
    rule.id = id;
    // The id doubles as the name, and fields not set here keep their defaults.
    rule.name = id;
    rule.userId = userId;
    rule.priority = priority;
    rule.conditionType = conditionType;
    rule.conditionValue = conditionValue;
    rule.actionType = actionType;
    rule.actionValue = actionValue;
    return rule;
}

int main(int argc, char **argv)
{
    // Declared before the test objects, so it is destroyed after them and exists for as long as
    // they do.
    QCoreApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeRuleEngineTest());
    tests.push_back(makeConfidenceEvaluatorTest());
    tests.push_back(makeProcessorsTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
