/*
 * Each factory hands over ownership of a new test object, so its class stays in its own source.
 */
#pragma once

#include <QObject>

#include <memory>

std::unique_ptr<QObject> makeQualityRulesTest();
std::unique_ptr<QObject> makeIdentifierTestsTest();
std::unique_ptr<QObject> makeMissedTranslationTest();
std::unique_ptr<QObject> makeResolverAndExpressionsTest();
std::unique_ptr<QObject> makeRealTextsTest();
