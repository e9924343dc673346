/*
 * Turns the run's configuration, the environment and the stored settings into values the start-up
 * can use. The WebEngine step works on paths alone and needs no application object, while the
 * commerce options read the application version, which must be set first. The remaining steps push
 * stored values or a dictionary file into objects the caller owns, and none of them stops the
 * start.
 */
#include "app/run/StartupSteps_p.h"

#include "app/run/RunApplication.h"
#include "office/DocumentScheduler.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/CadLocalDictionary.h"
#include "translation/rules/ConfidenceEvaluator.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace StartupSteps {

// Makes the argument absolute, takes its folder and goes one level up.
// "/Applications/A.app/Contents/MacOS/A" gives
// "/Applications/A.app/Contents/Frameworks/QtWebEngineCore.framework". Nothing is checked on disk
// here.
WebEnginePaths webEnginePaths(const QString &firstArgument)
{
    const QDir executableFolder = QFileInfo(QFileInfo(firstArgument).absoluteFilePath()).absoluteDir();
    const QString framework =
        QDir::cleanPath(executableFolder.absoluteFilePath(QStringLiteral("../Frameworks/QtWebEngineCore.framework")));
    WebEnginePaths paths;
    paths.helper = framework + QStringLiteral("/Helpers/QtWebEngineProcess.app/Contents/MacOS/QtWebEngineProcess");
    paths.resources = framework + QStringLiteral("/Resources");
    paths.locales = paths.resources + QStringLiteral("/qtwebengine_locales");
    return paths;
}

void prepareWebEngineEnvironment(const QString &firstArgument)
{
    const WebEnginePaths paths = webEnginePaths(firstArgument);
    // The value and the probed file differ for the two folders: a file inside is tested, so an
    // empty folder does not count. Outside a bundle the variables stay as they were.
    const auto setWhenEmpty = [](const char *name, const QString &value, const QString &mustExist) {
        if (!qEnvironmentVariableIsEmpty(name) || !QFileInfo::exists(mustExist))
            return;
        qputenv(name, value.toUtf8());
    };
    setWhenEmpty("QTWEBENGINEPROCESS_PATH", paths.helper, paths.helper);
    setWhenEmpty("QTWEBENGINE_RESOURCES_PATH", paths.resources,
                 paths.resources + QStringLiteral("/qtwebengine_resources.pak"));
    setWhenEmpty("QTWEBENGINE_LOCALES_PATH", paths.locales, paths.locales + QStringLiteral("/zh-CN.pak"));
}

bool wantsSmokeTest(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--webengine-smoke-test"), Qt::CaseSensitive);
}

TelvoCommerce::HttpCommerceBackendOptions commerceBackendOptions(const ApplicationRunConfig &config)
{
    using TelvoCommerce::HttpCommerceBackend;
    TelvoCommerce::HttpCommerceBackendOptions options =
        HttpCommerceBackend::applicationOptions(config.commerceBaseUrl, config.appKey.trimmed());
    options.clientVersion = QCoreApplication::applicationVersion();
    options.allowedPaymentHosts = {config.settings.paymentMainHost, config.settings.paymentStaticHost};
    // Limits for the backend: 15 seconds, and 2 * 1024 * 1024 = 2097152 bytes.
    options.timeoutMs = 15000;
    options.maxResponseBytes = 2 * 1024 * 1024;
    options.allowInsecureLocalhost = false;
    options.allowCredentialInstallation = true;
    return options;
}

void loadCadDictionary(CadLocalDictionary &dictionary, const QString &path, const QString &defaultPath)
{
    // The paths are compared as text, so the default is not tried twice when it was the path
    // given. The error is logged before the second load, which may replace it.
    if (!dictionary.load(path) && path != defaultPath) {
        qWarning().noquote() << QStringLiteral("CAD dictionary override rejected: %1; falling back to bundled dictionary")
                                    .arg(dictionary.lastError());
        dictionary.load(defaultPath);
    }
    // Asks for the final state, which covers both a failed default and a failed fallback.
    if (!dictionary.isLoaded())
        qWarning().noquote() << QStringLiteral("CAD dictionary disabled: %1").arg(dictionary.lastError());
}

void applyTranslatorSettings(QSettings &settings, DeepSeekTranslator &translator, ConfidenceEvaluator &evaluator)
{
    translator.setApiUrl(
        settings.value(QStringLiteral("api/url"), DeepSeekTranslator::defaultApiUrl().toString()).toString());
    const QString model = settings.value(QStringLiteral("api/model"), QStringLiteral("deepseek-v4-flash")).toString();
    const QString normalized = DeepSeekTranslator::normalizedModelName(model);
    // Written back only on a difference, so a missing key is not stored as long as the default is
    // already in normal form.
    if (normalized != model)
        settings.setValue(QStringLiteral("api/model"), normalized);
    translator.setModel(normalized);
    // The defaults 3 and 30 stand in for a missing key only; stored text that is no number arrives
    // as 0.
    translator.setMaxConcurrent(settings.value(QStringLiteral("api/concurrency"), 3).toInt());
    translator.setBatchSize(settings.value(QStringLiteral("api/batchSize"), 30).toInt());
    evaluator.setThreshold(settings.value(QStringLiteral("quality/threshold"), 0.6).toDouble());
}

void applyDocumentSettings(QSettings &settings, DocumentScheduler &scheduler)
{
    scheduler.setMaxConcurrentTasks(settings.value(QStringLiteral("document/concurrentFiles"), 2).toInt());
}

} // namespace StartupSteps
