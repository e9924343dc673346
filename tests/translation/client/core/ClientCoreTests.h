#pragma once

#include "records/TranslationTypes.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

// The test objects of the translator core, run one after another by main().
std::unique_ptr<QObject> makeLanguageCodesTest();
std::unique_ptr<QObject> makeBatchingTest();
std::unique_ptr<QObject> makeRequestPayloadTest();
std::unique_ptr<QObject> makeTranslatorSettingsTest();
std::unique_ptr<QObject> makeCadToolTranslateTest();

// A request with the fields the tests vary.
TranslationRequest makeRequest(const QString &id, const QString &text, const QString &source,
                               const QString &target, const QString &profile = QStringLiteral("cad"),
                               AiRequestKind kind = AiRequestKind::Initial, const QString &context = {});

// Folder of the expected JSON files.
QString clientCoreDataDir();

using RequestList = QList<TranslationRequest>;
