// Whole runs of runApplication in the test process: the start-up failures
// with their trace and "Fatal error" box, the settings and the dictionary as
// a real start applies them, the loop's exit code, and a tear-down that waits
// for the global pool's jobs before it releases the translator.

#include "E2eHarness.h"
#include "support/ui/UiTestKeychain.h"

#include "app/run/RunApplication.h"
#include "app/window/MainWindow.h"
#include "office/DocumentScheduler.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/CadLocalDictionary.h"

#include <QApplication>
#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <atomic>

namespace {

struct Box
{
    QString title;
    QString text;
};

// Answers the next modal, a message box, with OK and keeps its title and text.
void answerBox(UiTest::ModalAnswerer &answerer, QList<Box> *boxes)
{
    answerer.answerWith([boxes](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        QVERIFY(box);
        boxes->append({box->windowTitle(), box->text()});
        QVERIFY(UiTest::clickButton(box, QStringLiteral("OK")));
    });
}

// Closes a sign-in dialog, should one come before the run ends.
void dismissSignIn(UiTest::ModalAnswerer &answerer)
{
    answerer.answerWith([](QWidget *modal) {
        QCOMPARE(modal->objectName(), QStringLiteral("commerceAuthDialog"));
        modal->close();
    });
}

// Ends the event loop with `code` as soon as it runs.
ApplicationRunHooks exitAtOnce(int code)
{
    ApplicationRunHooks hooks;
    hooks.windowShown = [code](MainWindow &window) {
        QTimer::singleShot(0, &window, [code] { QCoreApplication::exit(code); });
    };
    return hooks;
}

} // namespace

class RunApplicationTest : public QObject
{
    Q_OBJECT

    E2e::Standins m_standins;
    QString m_keychainId;

    ApplicationRunConfig standinConfig() const { return E2e::configFor(m_standins, m_keychainId); }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_standins.start(&error), qPrintable(error));
        m_keychainId = UiTest::useOwnKeychainIdentifier(QStringLiteral("app-run"));
    }

    void badConfiguration_data()
    {
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<QString>("appKey");
        QTest::addColumn<QString>("reason");
        const QString key(64, QLatin1Char('c'));
        QTest::newRow("plain http") << "http://svc.example.com/relayhub/proxy" << key
                                    << QStringLiteral("账户后台必须使用 HTTPS");
        QTest::newRow("no key") << "https://svc.example.com/relayhub/proxy" << "   "
                                << QStringLiteral("账户后台 App Key 未配置");
        QTest::newRow("user info") << "https://user:secret@svc.example.com/relayhub/proxy" << key
                                   << QStringLiteral("账户后台地址无效");
    }

    // The last three trace lines, the box, exit 1, and no service built.
    void badConfiguration()
    {
        QFETCH(QString, baseUrl);
        QFETCH(QString, appKey);
        QFETCH(QString, reason);
        ApplicationRunConfig config = standinConfig();
        config.commerceBaseUrl = baseUrl;
        config.appKey = appKey;
        UiTest::ModalAnswerer answerer;
        QList<Box> boxes;
        answerBox(answerer, &boxes);
        E2e::TraceReader trace;
        QCOMPARE(runApplication(config), 1);
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QStringLiteral("Fatal error"));
        QCOMPARE(boxes[0].text, reason);
        const QStringList events = trace.events();
        QVERIFY(events.size() >= 3);
        QCOMPARE(events.mid(events.size() - 3),
                 QStringList({QStringLiteral("commerce backend invalid: ") + reason,
                              QStringLiteral("fatal std exception: ") + reason,
                              QStringLiteral("returning startup failure")}));
        QVERIFY(!events.contains(QStringLiteral("constructing core services")));
    }

    // A rule file named in the environment that is missing stops the start,
    // although the one in the resources is intact.
    void missingProtectionRules()
    {
        const QByteArray saved = qgetenv("ZVK_PROTECTION_RULES");
        const auto restore = qScopeGuard([&saved] { qputenv("ZVK_PROTECTION_RULES", saved); });
        const auto dir = TestSupport::makeTempDir();
        const QString missing = dir->filePath(QStringLiteral("no-such-rules.json"));
        qputenv("ZVK_PROTECTION_RULES", QFile::encodeName(missing));
        QVERIFY(QFile::exists(TestSupport::binDir() + QStringLiteral("/../Resources/rules/cad-protection.json")));

        UiTest::ModalAnswerer answerer;
        QList<Box> boxes;
        answerBox(answerer, &boxes);
        E2e::TraceReader trace;
        QCOMPARE(runApplication(standinConfig()), 1);
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QStringLiteral("Fatal error"));
        QVERIFY2(boxes[0].text.startsWith(QStringLiteral("Cannot open protection rules: ")), qPrintable(boxes[0].text));
        const QStringList events = trace.events();
        QCOMPARE(events.mid(events.size() - 3),
                 QStringList({QStringLiteral("protection rules failed: ") + boxes[0].text,
                              QStringLiteral("fatal std exception: ") + boxes[0].text,
                              QStringLiteral("returning startup failure")}));
        QVERIFY(!events.contains(QStringLiteral("constructing main window")));
    }

    // A real start reads the stored settings (clamped, the model rewritten),
    // falls back from a broken dictionary override with one warning, and
    // returns whatever the event loop returns.
    void startAppliesSettingsAndReturnsLoopCode()
    {
        const auto dir = TestSupport::makeTempDir();
        const QString broken = dir->filePath(QStringLiteral("broken-dictionary.json"));
        QVERIFY(TestSupport::writeFile(broken, "[]"));
        const QByteArray saved = qgetenv("ZVK_CAD_DICTIONARY");
        const auto restore = qScopeGuard([&saved] {
            qputenv("ZVK_CAD_DICTIONARY", saved);
            QSettings settings;
            settings.remove(QStringLiteral("api"));
            settings.remove(QStringLiteral("document"));
        });
        qputenv("ZVK_CAD_DICTIONARY", QFile::encodeName(broken));
        {
            QSettings settings;
            settings.setValue(QStringLiteral("api/concurrency"), 50);
            settings.setValue(QStringLiteral("api/batchSize"), 500);
            settings.setValue(QStringLiteral("api/model"), QStringLiteral(" DeepSeek-V4-Pro "));
            settings.setValue(QStringLiteral("document/concurrentFiles"), 20);
        }

        UiTest::ModalAnswerer answerer;
        dismissSignIn(answerer);
        QStringList warnings;
        static QStringList *sink = nullptr;
        sink = &warnings;
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &,
                                                                    const QString &message) {
            if (type == QtWarningMsg && message.startsWith(QLatin1String("CAD dictionary")))
                sink->append(message);
        });
        ApplicationRunHooks hooks = exitAtOnce(7);
        const auto exitHook = hooks.windowShown;
        BuildSettings windowSettings;
        int boxWidth = 0;
        hooks.windowShown = [&](MainWindow &window) {
            windowSettings = window.buildSettings();
            // A short question in the application's sheet: wide enough to keep a count by its unit.
            QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("待恢复 13 个。"),
                            QMessageBox::Yes | QMessageBox::No, &window);
            box.show();
            boxWidth = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))->width();
            box.hide();
            exitHook(window);
        };
        QSize iconSize;
        QStringList buttonTexts;
        hooks.applicationCreated = [&iconSize, &buttonTexts](QApplication &) {
            iconSize = QApplication::windowIcon().availableSizes().value(0);
            QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("t"),
                            QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok | QMessageBox::Cancel);
            for (const QMessageBox::StandardButton which :
                 {QMessageBox::Yes, QMessageBox::No, QMessageBox::Ok, QMessageBox::Cancel})
                buttonTexts << box.button(which)->text().remove(QRegularExpression(QStringLiteral("\\(?&.\\)?")));
        };
        DeepSeekTranslator::Settings applied;
        int documentFiles = 0;
        bool dictionaryLoaded = false;
        hooks.servicesBuilt = [&](const ApplicationRunServices &services) {
            applied = services.translator->settings();
            documentFiles = services.documentScheduler->maxConcurrentTasks();
            dictionaryLoaded = services.dictionary->isLoaded();
        };
        E2e::TraceReader trace;
        const int code = runApplication(standinConfig(), hooks);
        qInstallMessageHandler(previous);

        QCOMPARE(code, 7);
        // The window's update check asks the run's commerce service.
        QCOMPARE(windowSettings.commerceBaseUrl, QUrl(standinConfig().commerceBaseUrl));
        QCOMPARE(windowSettings.commerceAppKey, standinConfig().appKey);
        QCOMPARE(iconSize, QSize(256, 256)); // ":/app/telvocad-icon.png"
        QVERIFY2(boxWidth >= 360, qPrintable(QString::number(boxWidth)));
        // Qt's own texts in Chinese, as the rest of the window.
        QCOMPARE(buttonTexts, QStringList({QStringLiteral("是"), QStringLiteral("否"), QStringLiteral("确定"),
                                           QStringLiteral("取消")}));
        QCOMPARE(trace.events().last(), QStringLiteral("event loop exited: 7"));
        QCOMPARE(applied.maxConcurrent, 16);
        QCOMPARE(applied.batchSize, 100);
        QCOMPARE(applied.model, QStringLiteral("deepseek-v4-pro"));
        QCOMPARE(QSettings().value(QStringLiteral("api/model")).toString(), QStringLiteral("deepseek-v4-pro"));
        QCOMPARE(documentFiles, 8);
        QVERIFY(dictionaryLoaded);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings[0].startsWith(QStringLiteral("CAD dictionary override rejected: ")), qPrintable(warnings[0]));
        QVERIFY(warnings[0].endsWith(QStringLiteral("; falling back to bundled dictionary")));
    }

    // A global-pool job that uses the translator (as the output-name
    // translation does) still runs when the loop ends: the tear-down waits
    // for it before the translator goes.
    void tearDownWaitsForGlobalPool()
    {
        UiTest::ModalAnswerer answerer;
        dismissSignIn(answerer);
        DeepSeekTranslator *translator = nullptr;
        std::atomic<bool> jobDone{false};
        bool jobDoneWhenTranslatorWent = false;
        ApplicationRunHooks hooks;
        hooks.servicesBuilt = [&](const ApplicationRunServices &services) {
            translator = services.translator;
            QObject::connect(translator, &QObject::destroyed, [&] { jobDoneWhenTranslatorWent = jobDone.load(); });
        };
        hooks.windowShown = [&](MainWindow &window) {
            QThreadPool::globalInstance()->start([&] {
                QThread::msleep(400);
                jobDone = translator->settings().maxConcurrent > 0;
            });
            QTimer::singleShot(0, &window, [] { QCoreApplication::exit(0); });
        };
        QCOMPARE(runApplication(standinConfig(), hooks), 0);
        QVERIFY(jobDone.load());
        QVERIFY(jobDoneWhenTranslatorWent);
    }
};

std::unique_ptr<QObject> makeRunApplicationTest()
{
    return std::make_unique<RunApplicationTest>();
}

#include "tst_RunApplication.moc"
