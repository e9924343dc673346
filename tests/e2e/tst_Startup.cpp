// The start-up of the whole application against the stand-ins: the trace,
// the sign-in dialog on the next turn, the sign-in and the calls it makes,
// a close that asks nothing, a second start that restores the session, and a
// close while a drawing task waits on the translation service.

#include "E2eHarness.h"
#include "support/ui/UiTestKeychain.h"

#include "app/window/MainWindow.h"
#include "cad/pipeline/Scheduler.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/PlatformSecretStore.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/views/TaskActivityGuard.h"
#include "ui/views/TranslationPageView.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>

namespace {

const QStringList kStartTrace{
    QStringLiteral("process start"),
    QStringLiteral("QApplication initialized"),
    QStringLiteral("startup try block entered"),
    QStringLiteral("commerce backend initialized"),
    QStringLiteral("constructing core services"),
    QStringLiteral("protection rules loaded"),
    QStringLiteral("dictionary initialized"),
    QStringLiteral("constructing main window"),
};

// The events of a complete start, in order; the window's own lines
// ("MainWindow: ", "MainWindow event: ") may come between the later ones, and
// the parameterised ones are checked by their start.
void verifyStartTrace(const QStringList &events)
{
    qsizetype at = 0;
    for (const QString &expected : kStartTrace) {
        QVERIFY2(at < events.size(), qPrintable(QStringLiteral("trace ends before '%1'").arg(expected)));
        QCOMPARE(events.at(at), expected);
        ++at;
    }
    while (at < events.size() && events.at(at).startsWith(QLatin1String("MainWindow: ")))
        ++at;
    const QStringList tail{QStringLiteral("main window constructed"), QStringLiteral("main window shown: visible=1 hidden=0"),
                           QStringLiteral("main window shown"), QStringLiteral("entering event loop")};
    for (const QString &expected : tail) {
        // The window's own event lines come in between.
        while (at < events.size() && events.at(at).startsWith(QLatin1String("MainWindow event: ")))
            ++at;
        QVERIFY2(at < events.size(), qPrintable(QStringLiteral("trace ends before '%1'").arg(expected)));
        QVERIFY2(events.at(at).startsWith(expected), qPrintable(events.at(at) + QStringLiteral(" / ") + expected));
        ++at;
    }
}

} // namespace

class StartupScenarioTest : public QObject
{
    Q_OBJECT

    E2e::Standins m_standins;
    QString m_keychainId;

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_standins.start(&error), qPrintable(error));
        QVERIFY2(TelvoCommerce::PlatformSecretStore().isAvailable(),
                 "no keyring: run in the private D-Bus session of scripts/test");
        m_keychainId = UiTest::useOwnKeychainIdentifier(QStringLiteral("e2e"));
    }

    void signInThenRestart()
    {
        // First start: sign-in on the next turn, typed in, then a close.
        {
            E2e::TraceReader trace;
            UiTest::ModalAnswerer answerer;
            E2e::Driver driver;
            answerer.answerWith(&E2e::signInAsDemo);
            const auto signedIn = [this] {
                const QStringList paths = m_standins.commercePaths();
                const qsizetype login = paths.indexOf(QStringLiteral("POST /auth/login"));
                if (login < 0)
                    return false;
                const QStringList after = paths.mid(login + 1);
                return after.contains(QStringLiteral("GET /translation-billing/profile"))
                    && after.contains(QStringLiteral("GET /translation-billing/account-records"))
                    && after.contains(QStringLiteral("GET /app-messages/latest"))
                    && !E2e::visibleTopLevel(QStringLiteral("commerceAuthDialog"));
            };
            MainWindow *shown = nullptr;
            driver.step(QStringLiteral("sign-in dialog"), [] { return E2e::visibleTopLevel(QStringLiteral("commerceAuthDialog")); });
            driver.step(QStringLiteral("signed in, profile, ledger and messages"), signedIn,
                        [&shown] { shown->close(); });
            ApplicationRunHooks hooks;
            hooks.windowShown = [&](MainWindow &window) {
                shown = &window;
                driver.start();
            };
            const int code = runApplication(E2e::configFor(m_standins, m_keychainId), hooks);
            QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join(QLatin1Char('\n'))));
            QCOMPARE(code, 0);
            QCOMPARE(answerer.records().size(), 1);
            const QStringList events = trace.events();
            verifyStartTrace(events);
            QCOMPARE(events.last(), QStringLiteral("event loop exited: 0"));
        }
        // Second start with the same home: the session comes back from the
        // keyring and no dialog shows; then a close.
        {
            E2e::TraceReader trace;
            UiTest::ModalAnswerer answerer; // fails the test on any modal
            E2e::Driver driver;
            const qsizetype before = m_standins.commercePaths().size();
            MainWindow *shown = nullptr;
            driver.step(QStringLiteral("session restored"), [&] {
                return m_standins.commercePaths().mid(before).contains(QStringLiteral("GET /translation-billing/profile"));
            });
            // A moment longer, in which a sign-in dialog would have come.
            driver.step(QStringLiteral("settled"), [] { return true; }, [&shown] {
                QTimer::singleShot(300, shown, [&shown] { shown->close(); });
            });
            ApplicationRunHooks hooks;
            hooks.windowShown = [&](MainWindow &window) {
                shown = &window;
                driver.start();
            };
            const int code = runApplication(E2e::configFor(m_standins, m_keychainId), hooks);
            QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join(QLatin1Char('\n'))));
            QCOMPARE(code, 0);
            QVERIFY(answerer.records().isEmpty());
            QVERIFY(!m_standins.commercePaths().mid(before).contains(QStringLiteral("POST /auth/login")));
            QCOMPARE(trace.events().last(), QStringLiteral("event loop exited: 0"));
        }
    }

    // A drawing task started from the start button, its translation held at
    // the chat stand-in, when the window closes: the close question is
    // answered Yes, the held request goes on, and the tear-down ends the run
    // with code 0 (the run the address-sanitizer build checks).
    void closeWithATaskRunning()
    {
        ZVK_REQUIRE_FIXTURES(fixtures);
        auto dir = TestSupport::makeTempDir();
        const QString input = dir->filePath(QStringLiteral("held.dxf"));
        QVERIFY(QFile::copy(fixtures + QStringLiteral("/cad/example_r12.dxf"), input));
        // DXF runs go on without the converter's one-time prompt.
        QSettings().setValue(QStringLiteral("translation/odaEducationPromptVersion"), 1);
        QSettings().sync();

        // Once the task is with the scheduler, every request to the chat
        // stand-in waits for the gate (never longer than 30 s).
        struct Hold
        {
            std::atomic<bool> on{false};
            std::atomic<int> held{0};
            QSemaphore gate;
        };
        auto hold = std::make_shared<Hold>();
        m_standins.chat.setHandler([hold](const ChatCompletionsServer::Request &request) {
            if (hold->on.load()) {
                ++hold->held;
                hold->gate.tryAcquire(1, 30000);
            }
            return ChatCompletionsServer::pseudoTranslation(request);
        });
        const auto restore = qScopeGuard([this, hold] {
            hold->gate.release(1000);
            m_standins.chat.setHandler(&ChatCompletionsServer::pseudoTranslation);
        });

        E2e::TraceReader trace;
        UiTest::ModalAnswerer answerer;
        QStringList closeQuestions;
        // The sign-in dialog only when the session was not kept; then the close question.
        const auto answer = [&closeQuestions](QWidget *modal) {
            if (modal->objectName() == QLatin1String("commerceAuthDialog")) {
                E2e::signInAsDemo(modal);
                return;
            }
            auto *box = qobject_cast<QMessageBox *>(modal);
            QVERIFY2(box, qPrintable(modal->windowTitle()));
            closeQuestions << box->windowTitle() + QStringLiteral(" | ") + box->text();
            QVERIFY(UiTest::clickButton(box, QStringLiteral("Yes")));
        };
        answerer.answerWith(answer);
        answerer.answerWith(answer);
        E2e::Driver driver;
        MainWindow *shown = nullptr;
        Scheduler *scheduler = nullptr;
        driver.step(QStringLiteral("signed in"), [&shown] {
            TelvoCommerce::AccountService *account = shown->coordinator()->accountService();
            return account->isAuthenticated() && !account->isBusy() && !shown->currentAccountScope().isEmpty()
                && !E2e::visibleTopLevel(QStringLiteral("commerceAuthDialog"));
        }, [&] {
            QObject::connect(scheduler, &Scheduler::taskSubmitted, shown, [hold] { hold->on = true; });
            shown->setInputPath(input);
            shown->drawingView()->startButton()->click();
        });
        driver.step(QStringLiteral("task held at the chat stand-in"), [&] {
            return hold->held.load() > 0 && shown->activityGuard()->activeTaskCount() > 0;
        }, [&] {
            shown->close(); // asks, and is answered Yes
            hold->gate.release(1000);
        }, 60000);
        ApplicationRunHooks hooks;
        hooks.servicesBuilt = [&scheduler](const ApplicationRunServices &services) { scheduler = services.scheduler; };
        hooks.windowShown = [&](MainWindow &window) {
            shown = &window;
            driver.start();
        };
        const int code = runApplication(E2e::configFor(m_standins, m_keychainId), hooks);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join(QLatin1Char('\n'))));
        QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join(QLatin1Char('\n'))));
        QCOMPARE(closeQuestions,
                 QStringList{QStringLiteral("翻译任务正在运行 | 当前有 1 个任务未结束。是否取消这些任务并退出 App？")});
        QCOMPARE(code, 0);
        QCOMPARE(trace.events().last(), QStringLiteral("event loop exited: 0"));
    }
};

std::unique_ptr<QObject> makeStartupScenarioTest()
{
    return std::make_unique<StartupScenarioTest>();
}

#include "tst_Startup.moc"
