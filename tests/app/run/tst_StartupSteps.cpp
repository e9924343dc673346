// The steps of the start-up that stand alone: the embedded browser's
// variables over a fake bundle, the self-test switch, the commerce options,
// the dictionary fallback and its warnings, and the settings clamp table.

#include "product/AppIdentity.h"
#include "app/run/RunApplication.h"
#include "app/run/StartupSteps_p.h"
#include "office/DocumentScheduler.h"
#include "support/TestSupport.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/CadLocalDictionary.h"
#include "translation/rules/ConfidenceEvaluator.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTest>

#include <cmath>

using namespace StartupSteps;

namespace {

const char *const kWebEngineVariables[] = {"QTWEBENGINEPROCESS_PATH", "QTWEBENGINE_RESOURCES_PATH",
                                           "QTWEBENGINE_LOCALES_PATH"};

void touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QVERIFY(TestSupport::writeFile(path, "x"));
}

// Warnings written while it lives.
class WarningCatcher
{
public:
    WarningCatcher() { s_lines.clear(); s_previous = qInstallMessageHandler(&WarningCatcher::handle); }
    ~WarningCatcher() { qInstallMessageHandler(s_previous); }
    QStringList lines() const { return s_lines; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        if (type == QtWarningMsg)
            s_lines << message;
    }
    static inline QStringList s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};

} // namespace

class StartupStepsTest : public QObject
{
    Q_OBJECT

    QByteArray m_saved[3];

private Q_SLOTS:
    void init()
    {
        for (int i = 0; i < 3; ++i) {
            m_saved[i] = qgetenv(kWebEngineVariables[i]);
            qunsetenv(kWebEngineVariables[i]);
        }
    }

    void cleanup()
    {
        for (int i = 0; i < 3; ++i) {
            if (m_saved[i].isNull())
                qunsetenv(kWebEngineVariables[i]);
            else
                qputenv(kWebEngineVariables[i], m_saved[i]);
        }
    }

    void webEngineEnvironment_data()
    {
        QTest::addColumn<QStringList>("files");       // made below the bundle's Contents
        QTest::addColumn<QString>("presetHelper");    // QTWEBENGINEPROCESS_PATH before
        QTest::addColumn<QList<bool>>("expectSet");   // helper, resources, locales
        const QString fw = QStringLiteral("Frameworks/QtWebEngineCore.framework/");
        const QString helper = fw + QStringLiteral("Helpers/QtWebEngineProcess.app/Contents/MacOS/QtWebEngineProcess");
        const QString pak = fw + QStringLiteral("Resources/qtwebengine_resources.pak");
        const QString zh = fw + QStringLiteral("Resources/qtwebengine_locales/zh-CN.pak");
        const QString en = fw + QStringLiteral("Resources/qtwebengine_locales/en-US.pak");
        QTest::newRow("complete bundle") << QStringList{helper, pak, zh} << QString() << QList<bool>{true, true, true};
        QTest::newRow("helper preset") << QStringList{helper, pak, zh} << QStringLiteral("/elsewhere/helper")
                                       << QList<bool>{false, true, true};
        QTest::newRow("no resources pak") << QStringList{helper, zh} << QString() << QList<bool>{true, false, true};
        QTest::newRow("locales without zh-CN") << QStringList{helper, pak, en} << QString()
                                               << QList<bool>{true, true, false};
        QTest::newRow("nothing") << QStringList{} << QString() << QList<bool>{false, false, false};
    }

    void webEngineEnvironment()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, presetHelper);
        QFETCH(QList<bool>, expectSet);
        const auto dir = TestSupport::makeTempDir();
        const QString contents = dir->path() + QStringLiteral("/Telvo.app/Contents/");
        for (const QString &file : files)
            touch(contents + file);
        if (!presetHelper.isEmpty())
            qputenv("QTWEBENGINEPROCESS_PATH", presetHelper.toUtf8());

        prepareWebEngineEnvironment(contents + QStringLiteral("MacOS/telvocad"));

        const WebEnginePaths paths = webEnginePaths(contents + QStringLiteral("MacOS/telvocad"));
        const QString expected[3] = {paths.helper, paths.resources, paths.locales};
        for (int i = 0; i < 3; ++i) {
            const QString value = qEnvironmentVariable(kWebEngineVariables[i]);
            if (expectSet[i])
                QCOMPARE(value, expected[i]);
            else if (i == 0 && !presetHelper.isEmpty())
                QCOMPARE(value, presetHelper);
            else
                QVERIFY2(value.isEmpty(), kWebEngineVariables[i]);
        }
        QCOMPARE(paths.resources,
                 QDir::cleanPath(contents + QStringLiteral("Frameworks/QtWebEngineCore.framework/Resources")));
    }

    void smokeTestSwitch_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("selected");
        QTest::newRow("exact") << QStringList{"telvocad", "--webengine-smoke-test"} << true;
        QTest::newRow("anywhere") << QStringList{"telvocad", "-x", "--webengine-smoke-test", "y"} << true;
        QTest::newRow("other case") << QStringList{"telvocad", "--WebEngine-Smoke-Test"} << false;
        QTest::newRow("prefix only") << QStringList{"telvocad", "--webengine-smoke-test=1"} << false;
        QTest::newRow("longer word") << QStringList{"telvocad", "--webengine-smoke-testing"} << false;
        QTest::newRow("none") << QStringList{"telvocad"} << false;
    }

    void smokeTestSwitch()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, selected);
        QCOMPARE(wantsSmokeTest(arguments), selected);
    }

    void commerceOptions()
    {
        ApplicationRunConfig config;
        config.commerceBaseUrl = QStringLiteral("  https://svc.example.com/relayhub/proxy  ");
        config.appKey = QStringLiteral(" %1 ").arg(QString(64, QLatin1Char('a')));
        config.settings.paymentMainHost = QStringLiteral("pay.example.com");
        config.settings.paymentStaticHost = QStringLiteral("static.pay.example.com");
        const auto options = commerceBackendOptions(config);
        QCOMPARE(options.baseUrl, QUrl(QStringLiteral("https://svc.example.com/relayhub/proxy")));
        QCOMPARE(options.appKey, QString(64, QLatin1Char('a')));
        QCOMPARE(options.clientApp, QStringLiteral("telvocad"));
        QCOMPARE(options.clientAppName, QStringLiteral("Telvo CAD Translator"));
        QCOMPARE(options.clientVersion, QStringLiteral("0.9.025"));
        QCOMPARE(options.allowedPaymentHosts, QStringList({"pay.example.com", "static.pay.example.com"}));
        QCOMPARE(options.timeoutMs, 15000);
        QCOMPARE(options.maxResponseBytes, 2097152);
        QVERIFY(!options.allowInsecureLocalhost);
        QVERIFY(options.allowCredentialInstallation);
    }

    // The override falls back to the default; a refused default disables the
    // dictionary; naming the default itself loads it once.
    void dictionaryFallback_data()
    {
        QTest::addColumn<bool>("overrideGood");
        QTest::addColumn<bool>("defaultGood");
        QTest::addColumn<bool>("overrideIsDefault");
        QTest::addColumn<QStringList>("warnings"); // starts of the warning lines
        QTest::addColumn<bool>("loaded");
        const QString rejected = QStringLiteral("CAD dictionary override rejected: Invalid CAD dictionary JSON");
        const QString disabled = QStringLiteral("CAD dictionary disabled: Invalid CAD dictionary JSON");
        QTest::newRow("good override") << true << false << false << QStringList() << true;
        QTest::newRow("broken override") << false << true << false << QStringList{rejected} << true;
        QTest::newRow("both broken") << false << false << false << QStringList{rejected, disabled} << false;
        QTest::newRow("default named, broken") << false << false << true << QStringList{disabled} << false;
    }

    void dictionaryFallback()
    {
        QFETCH(bool, overrideGood);
        QFETCH(bool, defaultGood);
        QFETCH(bool, overrideIsDefault);
        QFETCH(QStringList, warnings);
        QFETCH(bool, loaded);
        const QByteArray good = TestSupport::readFile(TestSupport::sourceDir()
                                                      + QStringLiteral("/resources/rules/cad-dictionary.json"));
        QVERIFY(!good.isEmpty());
        const auto dir = TestSupport::makeTempDir();
        const QString defaultPath = dir->filePath(QStringLiteral("cad-dictionary.json"));
        const QString overridePath = overrideIsDefault ? defaultPath : dir->filePath(QStringLiteral("override.json"));
        QVERIFY(TestSupport::writeFile(defaultPath, defaultGood ? good : QByteArray("{ broken")));
        if (!overrideIsDefault)
            QVERIFY(TestSupport::writeFile(overridePath, overrideGood ? good : QByteArray("{ broken")));

        CadLocalDictionary dictionary;
        WarningCatcher catcher;
        loadCadDictionary(dictionary, overridePath, defaultPath);
        const QStringList lines = catcher.lines();
        QCOMPARE(lines.size(), warnings.size());
        for (qsizetype i = 0; i < lines.size(); ++i) {
            QVERIFY2(lines[i].startsWith(warnings[i]), qPrintable(lines[i]));
            QVERIFY2(!lines[i].startsWith(QLatin1Char('"')), qPrintable(lines[i]));
        }
        if (warnings.size() == 2 || (!warnings.isEmpty() && !loaded))
            QVERIFY(lines.constLast().endsWith(dictionary.lastError()));
        if (!warnings.isEmpty() && warnings.first() == QStringLiteral("CAD dictionary override rejected: Invalid CAD dictionary JSON"))
            QVERIFY(lines.first().endsWith(QStringLiteral("; falling back to bundled dictionary")));
        QCOMPARE(dictionary.isLoaded(), loaded);
    }

    void translatorSettings_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("stored");   // invalid: nothing stored
        QTest::addColumn<QVariant>("applied");  // what the receiver holds
        QTest::addColumn<QVariant>("writtenModel"); // "api/model" afterwards; invalid: absent
        QTest::newRow("concurrency 0") << "api/concurrency" << QVariant(0) << QVariant(1) << QVariant();
        QTest::newRow("concurrency text") << "api/concurrency" << QVariant("many") << QVariant(1) << QVariant();
        QTest::newRow("concurrency 50") << "api/concurrency" << QVariant(50) << QVariant(16) << QVariant();
        QTest::newRow("concurrency missing") << "api/concurrency" << QVariant() << QVariant(3) << QVariant();
        QTest::newRow("batch 500") << "api/batchSize" << QVariant(500) << QVariant(100) << QVariant();
        QTest::newRow("batch missing") << "api/batchSize" << QVariant() << QVariant(30) << QVariant();
        QTest::newRow("threshold 1.5") << "quality/threshold" << QVariant(1.5) << QVariant(1.0) << QVariant();
        QTest::newRow("threshold missing") << "quality/threshold" << QVariant() << QVariant(0.6) << QVariant();
        QTest::newRow("files 20") << "document/concurrentFiles" << QVariant(20) << QVariant(8) << QVariant();
        QTest::newRow("files missing") << "document/concurrentFiles" << QVariant() << QVariant(2) << QVariant();
        QTest::newRow("pro in other case") << "api/model" << QVariant(" DeepSeek-V4-PRO ")
                                           << QVariant("deepseek-v4-pro") << QVariant("deepseek-v4-pro");
        QTest::newRow("pro as is") << "api/model" << QVariant("deepseek-v4-pro") << QVariant("deepseek-v4-pro")
                                   << QVariant("deepseek-v4-pro");
        QTest::newRow("other model") << "api/model" << QVariant("gpt-4o") << QVariant("deepseek-v4-flash")
                                     << QVariant("deepseek-v4-flash");
        QTest::newRow("model missing") << "api/model" << QVariant() << QVariant("deepseek-v4-flash") << QVariant();
    }

    void translatorSettings()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, stored);
        QFETCH(QVariant, applied);
        QFETCH(QVariant, writtenModel);
        const auto dir = TestSupport::makeTempDir();
        QSettings settings(dir->filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
        if (stored.isValid())
            settings.setValue(key, stored);
        DeepSeekTranslator translator;
        ConfidenceEvaluator evaluator;
        DocumentScheduler documents;
        applyTranslatorSettings(settings, translator, evaluator);
        applyDocumentSettings(settings, documents);
        const DeepSeekTranslator::Settings s = translator.settings();
        if (key == QLatin1String("api/concurrency"))
            QCOMPARE(s.maxConcurrent, applied.toInt());
        else if (key == QLatin1String("api/batchSize"))
            QCOMPARE(s.batchSize, applied.toInt());
        else if (key == QLatin1String("quality/threshold"))
            QVERIFY(std::abs(evaluator.getThreshold() - applied.toDouble()) < 1e-9);
        else if (key == QLatin1String("document/concurrentFiles"))
            QCOMPARE(documents.maxConcurrentTasks(), applied.toInt());
        else
            QCOMPARE(s.model, applied.toString());
        QCOMPARE(settings.value(QStringLiteral("api/model")), writtenModel);
    }
};

std::unique_ptr<QObject> makeStartupStepsTest()
{
    return std::make_unique<StartupStepsTest>();
}

#include "tst_StartupSteps.moc"
