// The start-up of the whole application against the stand-ins: the trace,
// the sign-in dialog on the next turn, the sign-in and the calls it makes,
// a close that asks nothing, and a second start that restores the session.

#include "E2eHarness.h"
#include "support/ui/UiTestKeychain.h"

#include "app/window/MainWindow.h"
#include "commerce/services/PlatformSecretStore.h"
#include "support/ui/UiTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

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
};

std::unique_ptr<QObject> makeStartupScenarioTest()
{
    return std::make_unique<StartupScenarioTest>();
}

#include "tst_Startup.moc"
