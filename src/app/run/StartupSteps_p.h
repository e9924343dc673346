#pragma once

// Steps of the start-up that stand on their own, for runApplication and its
// tests. Not part of the library's interface.

#include "commerce/backend/HttpCommerceBackend.h"

#include <QString>
#include <QStringList>

#include <stdexcept>

class CadLocalDictionary;
class ConfidenceEvaluator;
class DeepSeekTranslator;
class DocumentScheduler;
class QSettings;
struct ApplicationRunConfig;

namespace StartupSteps {

// A start-up failure whose text (UTF-8) is shown to the user.
class StartupError : public std::runtime_error
{
public:
    explicit StartupError(const QString &text) : std::runtime_error(text.toUtf8().toStdString()) {}
};

// The embedded browser's files of an application bundle, from the
// executable's path as the first argument gives it.
struct WebEnginePaths
{
    QString helper;     // .../QtWebEngineProcess.app/Contents/MacOS/QtWebEngineProcess
    QString resources;  // .../QtWebEngineCore.framework/Resources
    QString locales;    // .../Resources/qtwebengine_locales
};
WebEnginePaths webEnginePaths(const QString &firstArgument);
// Sets QTWEBENGINEPROCESS_PATH, QTWEBENGINE_RESOURCES_PATH and
// QTWEBENGINE_LOCALES_PATH, each only while unset or empty and only when its
// file exists (the helper; "qtwebengine_resources.pak"; "zh-CN.pak").
void prepareWebEngineEnvironment(const QString &firstArgument);

// "--webengine-smoke-test" as a whole argument, exact case.
bool wantsSmokeTest(const QStringList &arguments);

// The commerce backend's options as the application fills them.
TelvoCommerce::HttpCommerceBackendOptions commerceBackendOptions(const ApplicationRunConfig &config);

// Loads `path`; a refused file other than the default falls back to the
// default. Warnings go to the diagnostic output; the start goes on either way.
void loadCadDictionary(CadLocalDictionary &dictionary, const QString &path, const QString &defaultPath);

// "api/url", "api/model" (normalised, written back when it changed),
// "api/concurrency", "api/batchSize" and "quality/threshold".
void applyTranslatorSettings(QSettings &settings, DeepSeekTranslator &translator, ConfidenceEvaluator &evaluator);
// "document/concurrentFiles".
void applyDocumentSettings(QSettings &settings, DocumentScheduler &scheduler);

} // namespace StartupSteps
